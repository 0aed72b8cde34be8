// Encoder sessions on a card that codes: pictures come back as packets that
// the ffmpeg command line decodes, the card rebuilds every written picture
// bit-exactly (copy and zero copy), and the packet metadata header in each
// firmware form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder_fixture.h"
#include "ni_device_api.h"
#include "sim_fixture.h"

using namespace zovoro::test;
using namespace std::chrono;

namespace {

// A packed 4:2:0 picture (8 or 16-bit samples) in a page-aligned buffer of
// whole blocks: a gradient that moves with t.
struct picture
{
  // f is the number of bytes per sample: 1 for 8-bit pictures, 2 for 10-bit ones.
  int w, h, f;
  size_t size;
  uint8_t *bytes;
  picture(int w_, int h_, int t, int f_ = 1) : w(w_), h(h_), f(f_), size(size_t(w_) * h_ * 3 / 2 * f_)
  {
    bytes = static_cast<uint8_t *>(aligned_alloc(4096, (size + 4095) / 4096 * 4096));
    // Clears the rounding bytes behind the samples, which would otherwise be undefined.
    memset(bytes, 0, (size + 4095) / 4096 * 4096);
    size_t at = 0;
    auto put = [&](int v) {
      if (f == 1)
        bytes[at++] = uint8_t(v);
      else
      {
        // at is even here, so at / 2 is the sample's index. Sample 1 with v = 16 becomes 65 and is
        // stored low byte first as 0x41, 0x00. The largest v, 215, gives at most 862, which fits
        // in 10 bits.
        const int v10 = v * 4 + (at / 2) % 3; // 10-bit values that use the low bits too
        bytes[at++] = uint8_t(v10 & 0xFF);
        bytes[at++] = uint8_t(v10 >> 8);
      }
    };
    // Luma stays within 16 to 215: x = 10, y = 5, t = 2 gives 16 + 33 = 49. One step of t adds as
    // much as two columns do, so the gradient moves sideways by 2 samples per picture.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        put(16 + (2 * x + y + 4 * t) % 200);
    for (int y = 0; y < h / 2; y++)
      for (int x = 0; x < w / 2; x++)
        put(120 + (x / 4 + t) % 16);
    // The second chroma plane does not depend on t; its values run from 136 down to 121.
    for (int y = 0; y < h / 2; y++)
      for (int x = 0; x < w / 2; x++)
        put(136 - (y / 4) % 16);
  }
  ~picture() { free(bytes); }
  picture(const picture &) = delete;
  picture &operator=(const picture &) = delete;
  // FNV-1a 64 over the samples, plane after plane, as the card sums a rebuilt picture.
  uint64_t fnv() const
  {
    uint64_t v = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; i++)
      v = (v ^ bytes[i]) * 0x100000001b3ull;
    return v;
  }
};

// Holds a copy of the payload, because the read buffer is used again for the next packet.
struct packet_seen
{
  int64_t pts, dts;
  uint32_t type;
  std::vector<uint8_t> payload;
};

// Reads whatever is ready; the header packet is marked as read the way the
// adapters do it.
int read_ready(encoder &e, ni_session_io_t *io, std::vector<packet_seen> &out)
{
  // Returns the number of packets taken, 0 if none was ready, or the negative code of a failed
  // read. Packets read before such a failure are in out all the same.
  int n = 0;
  for (;;)
  {
    const int rc = ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER);
    if (rc <= 0)
      return rc < 0 ? rc : n;
    const ni_packet_t &p = io->data.packet;
    EXPECT_EQ(uint32_t(rc), p.data_len);
    EXPECT_GT(uint32_t(rc), e.ctx->meta_size);
    const uint8_t *d = static_cast<const uint8_t *>(p.p_data);
    // The packet starts with meta_size bytes of metadata; what follows them is the coded data.
    out.push_back({p.pts, p.dts, p.frame_type, std::vector<uint8_t>(d + e.ctx->meta_size, d + rc)});
    if (e.ctx->pkt_num == 0)
      e.ctx->pkt_num = 1;
    n++;
  }
}

// Writes the pictures (offering one again while the card has no room), ends
// the stream and drains it. The first packet is the stream header.
std::vector<packet_seen> encode(encoder &e, int w, int h, int count, int factor = 1, int key_at = -1)
{
  // Zeroed memory, so that the end-of-stream flag the drain loop tests starts out as 0.
  auto *io = static_cast<ni_session_io_t *>(calloc(1, sizeof(ni_session_io_t)));
  EXPECT_EQ(0, ni_packet_buffer_alloc(&io->data.packet, 1 << 20));
  std::vector<packet_seen> seen;
  EXPECT_EQ(1, read_ready(e, io, seen)) << "the header is ready after the open";
  for (int i = 0; i < count; i++)
  {
    picture pic(w, h, i, factor);
    ni_frame_t f{};
    f.video_width = uint32_t(w);
    f.video_height = uint32_t(h);
    f.pixel_format = e.ctx->pixel_format;
    f.pts = f.dts = 1000 * i;
    f.start_of_stream = i == 0;
    // The default of -1 matches no picture, so nothing is forced unless the caller asks for it.
    if (i == key_at)
    {
      f.force_key_frame = 1;
      f.ni_pict_type = 3;
    }
    int rc;
    const auto until = steady_clock::now() + seconds(20);
    // A return of 0 means there is no room. Reading packets out is what makes room, and the limit
    // of 20 seconds keeps a stuck card from hanging the test.
    while ((rc = ni_enc_write_from_yuv_buffer(e.ctx, &f, pic.bytes)) == 0 && steady_clock::now() < until)
      read_ready(e, io, seen);
    EXPECT_GT(rc, 0) << "picture " << i;
    ni_frame_buffer_free(&f);
    EXPECT_GE(read_ready(e, io, seen), 0);
  }
  ni_frame_t end{};
  // A record with no pixels ends the stream. Packets may still be on their way after it, hence the
  // drain below.
  end.video_width = uint32_t(w);
  end.video_height = uint32_t(h);
  EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(e.ctx, &end, nullptr));
  const auto until = steady_clock::now() + seconds(30);
  // The flag is set in the packet that is reused for all reads, so it is looked at after
  // read_ready has emptied the queue. The loop gives up after 30 seconds.
  while (!io->data.packet.end_of_stream && steady_clock::now() < until)
  {
    EXPECT_GE(read_ready(e, io, seen), 0);
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(io->data.packet.end_of_stream) << "drained";
  ni_packet_buffer_free(&io->data.packet);
  free(io);
  return seen;
}

std::vector<uint8_t> slurp(const std::string &path)
{
  // A file that cannot be opened gives an empty vector, which the caller's size check reports.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Appends the n low bytes, lowest first: 32 in 2 bytes becomes 0x20, 0x00.
void put_le(std::string &s, uint64_t v, int n)
{
  for (int i = 0; i < n; i++)
    s.push_back(char((v >> (8 * i)) & 0xFF));
}

// The packets as an elementary stream ffmpeg reads: Annex B for AVC and HEVC,
// IVF for AV1 (the header packet leads the first frame).
std::string write_stream(const std::string &dir, ni_codec_format_t codec, const std::vector<packet_seen> &pk, int w,
                         int h)
{
  std::string out;
  if (codec == NI_CODEC_FORMAT_AV1)
  {
    // The IVF file header: its fields add up to the 32 bytes it states as its own length, and the
    // 30 and 1 are the time base.
    out = "DKIF";
    put_le(out, 0, 2);
    put_le(out, 32, 2);
    out += "AV01";
    put_le(out, uint64_t(w), 2);
    put_le(out, uint64_t(h), 2);
    put_le(out, 30, 4);
    put_le(out, 1, 4);
    // The first packet is the stream header and not a frame, so 13 packets make 12 frames.
    put_le(out, pk.size() - 1, 4);
    put_le(out, 0, 4);
    for (size_t i = 1; i < pk.size(); i++)
    {
      std::string data(pk[i].payload.begin(), pk[i].payload.end());
      // The sequence header has no frame of its own in the file, so it goes in front of the first
      // frame's data and is included in its length.
      if (i == 1)
        data = std::string(pk[0].payload.begin(), pk[0].payload.end()) + data;
      put_le(out, data.size(), 4);
      put_le(out, uint64_t(i - 1), 8);
      out += data;
    }
  } else
  {
    for (const packet_seen &p : pk)
      out.append(p.payload.begin(), p.payload.end());
  }
  // The file extension tells ffmpeg which format to expect.
  const std::string path = dir + (codec == NI_CODEC_FORMAT_AV1 ? "/out.ivf" : codec == NI_CODEC_FORMAT_H264 ? "/out.h264" : "/out.h265");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

double psnr_y(const uint8_t *a, const uint8_t *b, size_t n)
{
  double sse = 0;
  for (size_t i = 0; i < n; i++)
    sse += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  // The sum is a whole number, so below 1 means identical planes; 99 stands in for the division by
  // zero. A mean squared error of 20 gives about 35.1 dB, just above the limit of 35 that the test
  // sets.
  return sse < 1 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sse);
}

class EncoderEngine : public SimTest
{
protected:
  void SetUp() override
  {
    SimTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ni_log_set_level(NI_LOG_NONE);
  }
};

TEST_F(EncoderEngine, PacketsDecodeToThePictures)
{
  const int w = 176, h = 144, count = 12, key = 6;
  for (ni_codec_format_t codec : {NI_CODEC_FORMAT_H264, NI_CODEC_FORMAT_H265, NI_CODEC_FORMAT_AV1})
  {
    SCOPED_TRACE("codec " + std::to_string(codec));
    std::vector<packet_seen> pk;
    {
      // The scope ends the session before ffmpeg is run; the packets outlive it in pk.
      encoder e(codec, w, h);
      e.p->bitrate = 2000000;
      ASSERT_EQ(0, e.open());
      pk = encode(e, w, h, count, 1, key);
      EXPECT_EQ(0, e.close());
    }
    ASSERT_EQ(size_t(count + 1), pk.size()) << "the header and one packet per picture";
    // Packets need not come out in the order of the pictures, so the times are collected in a set.
    // 12 different ones from 0 to 11000 show that no picture is missing or doubled. Decode times,
    // in contrast, must rise from packet to packet.
    std::set<int64_t> pts;
    for (size_t i = 1; i < pk.size(); i++)
    {
      pts.insert(pk[i].pts);
      EXPECT_TRUE(pk[i].type == 1 || pk[i].type == 2 || pk[i].type == 3) << pk[i].type;
      if (pk[i].pts == 0 || pk[i].pts == 1000 * key)
      {
        EXPECT_EQ(3u, pk[i].type) << "pts " << pk[i].pts << " is a key picture";
      }
      if (i > 1)
      {
        EXPECT_GT(pk[i].dts, pk[i - 1].dts) << "decode times in write order";
      }
    }
    EXPECT_EQ(size_t(count), pts.size());
    EXPECT_EQ(0, *pts.begin());
    EXPECT_EQ(1000 * (count - 1), *pts.rbegin());

    const std::string stream = write_stream(state_dir(), codec, pk, w, h);
    const std::string yuv = state_dir() + "/out.yuv";
    const std::string cmd = "ffmpeg -v error -y -i " + stream + " -f rawvideo -pix_fmt yuv420p " + yuv + " 2>&1";
    // A non-zero exit of ffmpeg fails the test here, before its output is looked at.
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
    // The forced picture is a key picture (IDR, IRAP or key frame) to a decoder no one here wrote.
    const std::string keys = state_dir() + "/keys.csv";
    const std::string probe = "ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + stream + " > " + keys;
    ASSERT_EQ(0, system(probe.c_str())) << probe;
    std::vector<int> key_flags;
    {
      std::ifstream in(keys);
      for (std::string line; std::getline(in, line);)
        if (!line.empty())
          key_flags.push_back(line[0] == '1');
    }
    ASSERT_EQ(size_t(count), key_flags.size());
    EXPECT_EQ(1, key_flags[0]);
    EXPECT_EQ(1, key_flags[size_t(key)]) << "picture " << key;
    unlink(keys.c_str());
    const std::vector<uint8_t> decoded = slurp(yuv);
    const size_t frame = size_t(w) * h * 3 / 2;
    // 38016 bytes for each of 12 pictures, 456192 in all. This has to hold before the loop below
    // steps through the data.
    ASSERT_EQ(frame * count, decoded.size());
    for (int i = 0; i < count; i++)
    {
      // The source can be made again because it depends only on its size and i, and ffmpeg writes
      // in presentation order, so picture i lines up with t = i. Only luma is compared.
      picture src(w, h, i);
      EXPECT_GE(psnr_y(src.bytes, decoded.data() + frame * size_t(i), size_t(w) * h), 35.0) << "picture " << i;
    }
    unlink(stream.c_str());
    unlink(yuv.c_str());
  }
}

// zero_copy is what the test asks for and lent is what the card is expected to grant; they differ
// when its firmware is too old.
struct exact_case
{
  const char *what;
  ni_codec_format_t codec;
  int w, h, factor;
  bool zero_copy; // prepared for zero copy
  bool lent;      // planes read in place
};

class SyntheticEngine : public EncoderEngine
{
protected:
  SimOptions options() const override { return SimOptions(1, {}, "synthetic"); }
  // The card's sum of the last picture it rebuilt.
  std::string rebuilt(const encoder &e) { return ctl("picture 0 " + std::to_string(e.ctx->session_id)); }
  void expect_rebuilt_exactly(const exact_case &c);
};

// Encodes two pictures and compares the card's sum of each rebuilt picture with that of its
// source, so a wrong line size, offset or padding in the transfer shows up.
void SyntheticEngine::expect_rebuilt_exactly(const exact_case &c)
{
  encoder e(c.codec, c.w, c.h);
  // The depth and the format have to be set before the open, which configures the session from
  // them.
  if (c.factor == 2)
  {
    e.ctx->src_bit_depth = 10;
    e.ctx->bit_depth_factor = 2;
    e.ctx->pixel_format = NI_PIX_FMT_YUV420P10LE;
  }
  // Line sizes in bytes of a packed picture: 352 wide with 2 bytes per sample gives 704, 352 and
  // 352.
  const int ls[3] = {c.w * c.factor, c.w * c.factor / 2, c.w * c.factor / 2};
  // This call, with true, prepares the session before the open. Its result is ignored because the
  // firmware is not known yet; the call after the open gives the real answer, with 0 meaning yes.
  if (c.zero_copy)
    (void)ni_encoder_frame_zerocopy_check(e.ctx, e.p, c.w, c.h, ls, true);
  ASSERT_EQ(0, e.open());
  // Whether the card takes the planes in place, now that its firmware is known.
  const bool lent = c.zero_copy && ni_encoder_frame_zerocopy_check(e.ctx, e.p, c.w, c.h, ls, false) == 0;
  EXPECT_EQ(c.lent, lent);
  for (int i = 0; i < 2; i++)
  {
    picture pic(c.w, c.h, i, c.factor);
    ni_frame_t f{};
    f.video_width = uint32_t(c.w);
    f.video_height = uint32_t(c.h);
    f.pixel_format = e.ctx->pixel_format;
    f.pts = f.dts = 77 + i;
    f.start_of_stream = i == 0;
    ASSERT_GT(ni_enc_write_from_yuv_buffer(e.ctx, &f, pic.bytes), 0);
    EXPECT_EQ(lent, f.p_buffer == nullptr) << "lent planes are not kept, a copy buffer is";
    ni_frame_buffer_free(&f);
    char want[128];
    // The time, 77 or 78, ties the reply to the picture just written, so the sum of an earlier one
    // cannot pass. The reply may hold more text, hence the search for a part of it.
    snprintf(want, sizeof want, "pts=%d size=%dx%d fnv=%016llx", 77 + i, c.w, c.h,
             static_cast<unsigned long long>(pic.fnv()));
    const std::string got = rebuilt(e);
    EXPECT_NE(std::string::npos, got.find(want)) << got << " wanted " << want;
  }
  EXPECT_EQ(0, e.close());
}

TEST_F(SyntheticEngine, CardRebuildsEveryPictureExactly)
{
  // The sum covers the picture at its own size, so the padded 176x144 case must still report
  // 176x144 and must not count the padding.
  const exact_case cases[] = {
    {"1920x1080 copy", NI_CODEC_FORMAT_H265, 1920, 1080, 1, false, false},
    {"1280x720 copy", NI_CODEC_FORMAT_H264, 1280, 720, 1, false, false},
    {"176x144 padded to the device minimum", NI_CODEC_FORMAT_H264, 176, 144, 1, false, false},
    {"10-bit copy", NI_CODEC_FORMAT_H265, 352, 288, 2, false, false},
    {"1920x1080 zero copy", NI_CODEC_FORMAT_AV1, 1920, 1080, 1, true, true},
  };
  for (const exact_case &c : cases)
  {
    SCOPED_TRACE(c.what);
    expect_rebuilt_exactly(c);
  }
}

// A 1920x1080 8-bit picture lent plane by plane: each plane in a block of its
// own, starting the given number of bytes into it, readable up to the next
// 4096-byte boundary after its end.
struct lent_planes
{
  static constexpr int w = 1920, h = 1080;
  picture pic;
  uint8_t *blocks[3];
  const uint8_t *planes[3];
  lent_planes(int t, const int (&offsets)[3]) : pic(w, h, t)
  {
    const size_t len[3] = {size_t(w) * h, size_t(w) * h / 4, size_t(w) * h / 4};
    const uint8_t *src = pic.bytes;
    for (int i = 0; i < 3; i++)
    {
      const size_t block = (size_t(offsets[i]) + len[i] + 4095) / 4096 * 4096;
      blocks[i] = static_cast<uint8_t *>(aligned_alloc(4096, block));
      memset(blocks[i], 0xEE, block);
      memcpy(blocks[i] + offsets[i], src, len[i]);
      planes[i] = blocks[i] + offsets[i];
      src += len[i];
    }
  }
  ~lent_planes()
  {
    for (uint8_t *b : blocks)
      free(b);
  }
  lent_planes(const lent_planes &) = delete;
  lent_planes &operator=(const lent_planes &) = delete;
  // The frame reads the planes in place, with the metadata record apart.
  void lend(ni_frame_t &f, int64_t pts, bool first) const
  {
    const int ls[3] = {w, w / 2, w / 2};
    const uint8_t *data[3] = {planes[0], planes[1], planes[2]};
    ASSERT_EQ(0, ni_encoder_frame_zerocopy_buffer_alloc(&f, w, h, ls, data, 72));
    f.extra_data_len = 72;
    f.pts = f.dts = pts;
    f.start_of_stream = first ? 1 : 0;
  }
  static void take_back(ni_frame_t &f)
  {
    for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
    {
      f.p_data[i] = nullptr;
      f.data_len[i] = 0;
    }
    f.p_buffer = nullptr;
    f.buffer_size = 0;
    ni_frame_buffer_free(&f);
  }
};

// An AV1 session prepared for planes read in place.
struct lending_encoder : encoder
{
  lending_encoder() : encoder(NI_CODEC_FORMAT_AV1, lent_planes::w, lent_planes::h)
  {
    const int ls[3] = {lent_planes::w, lent_planes::w / 2, lent_planes::w / 2};
    (void)ni_encoder_frame_zerocopy_check(ctx, p, lent_planes::w, lent_planes::h, ls, true);
  }
};

// Planes that do not follow each other go one transfer each, from their
// first 4096-byte boundary on; the start buffer carries the bytes before it.
TEST_F(SyntheticEngine, PlanesApartComeBackExactly)
{
  lending_encoder e;
  ASSERT_EQ(0, e.open());
  lent_planes lp(3, {100, 0, 2000});
  ni_frame_t f{};
  lp.lend(f, 77, true);
  EXPECT_EQ(1, f.inconsecutive_transfer);
  EXPECT_EQ(3996u, f.start_len[0]);
  EXPECT_EQ(0u, f.start_len[1]);
  EXPECT_EQ(2096u, f.start_len[2]);
  ASSERT_GT(ni_device_session_write(e.ctx, reinterpret_cast<ni_session_io_t *>(&f), NI_DEVICE_TYPE_ENCODER), 0);
  lent_planes::take_back(f);
  char want[128];
  snprintf(want, sizeof want, "pictures=1 pts=77 size=1920x1080 fnv=%016llx",
           static_cast<unsigned long long>(lp.pic.fnv()));
  const std::string got = rebuilt(e);
  EXPECT_NE(std::string::npos, got.find(want)) << got;
  EXPECT_EQ(0, e.close());
}

// A failed metadata or start-buffer transfer leaves the picture, its count and
// its dts with the caller; the same picture then goes whole.
TEST_F(SyntheticEngine, LentPictureTransferFaultsLoseNothing)
{
  lending_encoder e;
  ASSERT_EQ(0, e.open());
  const std::string sid = std::to_string(e.ctx->session_id);
  struct row
  {
    const char *what;
    std::string fault;
    int expect;
  };
  const row rows[] = {
    {"EIO on the metadata window", "fail 0 meta " + sid, NI_RETCODE_FAILURE},
    {"stream error on the start buffer", "status 0 " + sid + " 775 write", NI_RETCODE_ERROR_STREAM_ERROR},
  };
  lent_planes lp(5, {100, 0, 0});
  int64_t pts = 10;
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    ni_frame_t f{};
    lp.lend(f, pts, pts == 10);
    ASSERT_EQ(1, f.separate_start);
    const uint64_t frames = e.ctx->frame_num;
    const uint32_t queued = e.ctx->dts_queue->list.count;
    ASSERT_EQ("ok", ctl(r.fault));
    auto *io = reinterpret_cast<ni_session_io_t *>(&f);
    EXPECT_EQ(r.expect, ni_device_session_write(e.ctx, io, NI_DEVICE_TYPE_ENCODER));
    EXPECT_EQ(frames, e.ctx->frame_num);
    EXPECT_EQ(queued, e.ctx->dts_queue->list.count);
    EXPECT_GT(ni_device_session_write(e.ctx, io, NI_DEVICE_TYPE_ENCODER), 0);
    EXPECT_EQ(queued + 1, e.ctx->dts_queue->list.count);
    lent_planes::take_back(f);
    char want[64];
    snprintf(want, sizeof want, "pts=%lld size=1920x1080 fnv=%016llx", static_cast<long long>(pts),
             static_cast<unsigned long long>(lp.pic.fnv()));
    const std::string got = rebuilt(e);
    EXPECT_NE(std::string::npos, got.find(want)) << got;
    pts += 10;
  }
  EXPECT_EQ(0, e.close());
}

// Below "6Q" the card takes no planes in place: the same pictures go by copy.
class SyntheticEngineOldFirmware : public SyntheticEngine
{
protected:
  SimOptions options() const override { return SimOptions(1, {"6P"}, "synthetic"); }
};

TEST_F(SyntheticEngineOldFirmware, ZeroCopyFallsBackToCopy)
{
  // Asks for zero copy and expects not to get it, while the rebuilt pictures must still be exact.
  expect_rebuilt_exactly({"AV1 by copy", NI_CODEC_FORMAT_AV1, 1920, 1080, 1, true, false});
}

// The packet metadata header in each firmware form.
class HeaderForms : public EncoderEngine, public ::testing::WithParamInterface<std::pair<std::string, uint32_t>>
{
protected:
  SimOptions options() const override { return SimOptions(1, {GetParam().first}, "synthetic"); }
};

TEST_P(HeaderForms, MetaSizeTimesAndTypes)
{
  const uint32_t meta = GetParam().second;
  // The 32-byte header gives a picture type of 0, while the forms from 48 bytes on give the mapped
  // type, 3 for the intra picture that opens the stream.
  const bool mapped = meta >= 48;
  encoder e(NI_CODEC_FORMAT_H264, 352, 288);
  ASSERT_EQ(0, e.open());
  // Checked here and again after the packets, because both the open and the reads may set the
  // size, and the two must agree.
  EXPECT_EQ(meta, e.ctx->meta_size) << "from the open";
  const std::vector<packet_seen> pk = encode(e, 352, 288, 3);
  EXPECT_EQ(meta, e.ctx->meta_size) << "from the packets";
  ASSERT_EQ(4u, pk.size());
  EXPECT_EQ(e.ctx->header_payload_bytes, pk[0].payload.size());
  for (size_t i = 1; i < pk.size(); i++)
  {
    // Packet i carries picture i - 1, since packet 0 is the stream header: packet 2 has time 1000.
    // Nothing is reordered here, so both times are equal.
    EXPECT_EQ(int64_t(1000 * (i - 1)), pk[i].pts);
    EXPECT_EQ(int64_t(1000 * (i - 1)), pk[i].dts);
  }
  EXPECT_EQ(mapped ? 3u : 0u, pk[1].type) << "the first picture is intra";
  EXPECT_EQ(0, e.close());
}

// Pairs a firmware version with the header size it uses. The version also becomes part of the
// test's name, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Firmware, HeaderForms,
                         ::testing::Values(std::pair<std::string, uint32_t>{"61", 32}, std::pair<std::string, uint32_t>{"62", 48},
                                           std::pair<std::string, uint32_t>{"6p", 88}, std::pair<std::string, uint32_t>{"6rc", 112},
                                           std::pair<std::string, uint32_t>{"6t1r2", 112}),
                         [](const auto &info) { return std::string("fw") + info.param.first; });

} // namespace
