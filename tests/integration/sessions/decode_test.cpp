// Real decodes through simulated cards: the pictures, their order and times
// equal what ffmpeg's own software decoder makes of the same streams, at
// sizes whose line is not the width; plus faults during a decode.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "decode_driver.h"
#include "ni_device_api.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

using dec_driver::count_entries;

// Builds the session from the stream's own codec, size and sample factor, so a test cannot open a
// decoder that disagrees with the packets it feeds.
struct decoder : dec_driver::decoder
{
  explicit decoder(const dec_driver::stream &s) : dec_driver::decoder(s.codec, s.width, s.height, s.factor) {}
};

class Decode : public SimTest
{
protected:
  SimOptions options() const override { return SimOptions(1, {}, "real"); }
  void SetUp() override
  {
    SimTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ni_log_set_level(NI_LOG_ERROR);
  }
  // Streams are made once per test process.
  const dec_driver::stream &stream_of(ni_codec_format_t codec, int w, int h, bool ten_bit, int frames = 24)
  {
    static std::map<std::string, dec_driver::stream> made;
    const std::string key = std::to_string(codec) + "/" + std::to_string(w) + "x" + std::to_string(h) +
                            (ten_bit ? "/10" : "/8");
    auto it = made.find(key);
    if (it == made.end())
    {
      // The stream is kept in memory; its files go as soon as it is made.
      char dir[] = "/tmp/zovoro_dec_streams.XXXXXX";
      dec_driver::stream s;
      if (mkdtemp(dir))
      {
        EXPECT_EQ("", dec_driver::make_stream(dir, codec, w, h, frames, ten_bit, &s));
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << dir << ": " << ec.message();
      } else
      {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
      }
      it = made.emplace(key, std::move(s)).first;
    }
    return it->second;
  }
  void expect_decoded_like_ffmpeg(const dec_driver::stream &s)
  {
    ASSERT_FALSE(s.aus.empty());
    const int fds = count_entries("/proc/self/fd");
    {
      decoder d(s);
      ASSERT_EQ(0, ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER));
      dec_driver::result r = dec_driver::decode(d.ctx, s, true);
      EXPECT_EQ(0, r.rc);
      EXPECT_TRUE(r.end_of_stream);
      ASSERT_EQ(s.aus.size(), r.pictures.size());
      const size_t n = s.picture_bytes();
      for (size_t i = 0; i < r.pictures.size(); i++)
      {
        SCOPED_TRACE(i);
        const dec_driver::picture &p = r.pictures[i];
        EXPECT_EQ((int64_t)i, p.pts); // presentation order, the packets' own times
        EXPECT_EQ((uint32_t)s.width, p.width);
        EXPECT_EQ((uint32_t)s.height, p.height);
        ASSERT_EQ(n, p.planes.size());
        EXPECT_TRUE(std::equal(p.planes.begin(), p.planes.end(), s.reference.begin() + (long)(i * n)))
            << "picture " << i << " differs from the software decode";
      }
      EXPECT_EQ(0, ni_device_session_close(d.ctx, 0, NI_DEVICE_TYPE_DECODER));
    }
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
  }
};

TEST_F(Decode, AvcHighWithBFrames)
{
  expect_decoded_like_ffmpeg(stream_of(NI_CODEC_FORMAT_H264, 176, 144, false));
}

TEST_F(Decode, AvcHighAt720x576)
{
  expect_decoded_like_ffmpeg(stream_of(NI_CODEC_FORMAT_H264, 720, 576, false, 8));
}

TEST_F(Decode, HevcMain10)
{
  expect_decoded_like_ffmpeg(stream_of(NI_CODEC_FORMAT_H265, 176, 144, true));
}

// A stream whose picture size grows half-way: the card announces the change,
// the client re-reads the stream information and sizes its pool again.
TEST_F(Decode, SequenceChangeMidStream)
{
  const dec_driver::stream &a = stream_of(NI_CODEC_FORMAT_H264, 176, 144, false, 12);
  const dec_driver::stream &b = stream_of(NI_CODEC_FORMAT_H264, 352, 288, false, 12);
  ASSERT_FALSE(a.aus.empty());
  ASSERT_FALSE(b.aus.empty());
  // A copy, because the cached stream is shared with other tests. It keeps the size of the first
  // part, and the session is opened with that size too.
  dec_driver::stream both = a;
  for (dec_driver::access_unit u : b.aus)
  {
    // The times of the second part start again at 0. Moving them by the 12 pictures of the first
    // part makes them 12 to 23, so that a picture's time equals its index in the result.
    u.pts += 12;
    u.dts += 12;
    both.aus.push_back(std::move(u));
  }
  decoder d(a);
  ASSERT_EQ(0, ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER));
  dec_driver::result r = dec_driver::decode(d.ctx, both, true);
  EXPECT_EQ(0, r.rc);
  EXPECT_TRUE(r.end_of_stream);
  ASSERT_EQ(24u, r.pictures.size());
  for (size_t i = 0; i < 24; i++)
  {
    SCOPED_TRACE(i);
    // Picture 15, for example, belongs to the second part: k is 3, the expected time is still 15,
    // the width is 352 and the reference starts at 3 * n of that part.
    const dec_driver::stream &part = i < 12 ? a : b;
    const size_t n = part.picture_bytes();
    const size_t k = i % 12;
    EXPECT_EQ((int64_t)i, r.pictures[i].pts);
    EXPECT_EQ((uint32_t)part.width, r.pictures[i].width);
    ASSERT_EQ(n, r.pictures[i].planes.size());
    EXPECT_TRUE(std::equal(r.pictures[i].planes.begin(), r.pictures[i].planes.end(),
                           part.reference.begin() + (long)(k * n)));
  }
}

TEST_F(Decode, EioOnTheFrameWindowFailsTheRead)
{
  const dec_driver::stream &s = stream_of(NI_CODEC_FORMAT_H264, 176, 144, false);
  ASSERT_FALSE(s.aus.empty());
  decoder d(s);
  ASSERT_EQ(0, ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER));
  // Armed after the open, so that the fault meets the decode and not the session's setup.
  ASSERT_EQ("ok", ctl("fail 0 read"));
  dec_driver::result r = dec_driver::decode(d.ctx, s, false, 20);
  EXPECT_EQ(NI_RETCODE_FAILURE, r.rc);
  EXPECT_TRUE(r.pictures.empty());
}

// A card that never reports the stream flushed: the read gives end of
// stream after its round limit, each round one stream-info query.
TEST_F(Decode, NeverFlushedEndsAfterTheRoundLimit)
{
  const dec_driver::stream &s = stream_of(NI_CODEC_FORMAT_H264, 176, 144, false);
  ASSERT_FALSE(s.aus.empty());
  const std::string path = state_dir() + "/trace.txt";
  decoder d(s);
  ASSERT_EQ(0, ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER));
  const uint32_t sid = d.ctx->session_id;
  ASSERT_EQ("ok", ctl("neverflush 0 " + std::to_string(sid) + " on"));
  // Tracing starts after the open and stops before the file is read, so the count covers the
  // decode alone.
  ASSERT_EQ("ok", ctl("trace " + path));
  dec_driver::result r = dec_driver::decode(d.ctx, s, false);
  ctl("trace off");
  EXPECT_EQ(0, r.rc);
  EXPECT_TRUE(r.end_of_stream);
  // Only the end of the stream is withheld; the pictures themselves must all arrive.
  EXPECT_EQ(s.aus.size(), r.pictures.size());
  std::ifstream in(path);
  size_t queries = 0;
  // The spaces on both sides keep session 5 from matching session 51.
  const std::string tag = " session=" + std::to_string(sid) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find(tag) != std::string::npos && line.find(" op=streaminfo ") != std::string::npos)
      queries++;
  // The drain accounts for 15000 queries. The upper bound leaves at most 99 for the rest of the
  // decode, so a drain that ran twice would fail here.
  EXPECT_GE(queries, (size_t)15000);
  EXPECT_LT(queries, (size_t)15100);
}

// Pictures the card drops take their decode times with them; the others
// keep the times of their own packets.
class DecodeSynthetic : public Decode
{
protected:
  SimOptions options() const override { return SimOptions(1, {}, "synthetic"); }
};

TEST_F(DecodeSynthetic, DroppedPicturesKeepTheOthersTimes)
{
  dec_driver::stream s;
  s.width = 352;
  s.height = 288;
  for (int i = 0; i < 10; i++)
  {
    dec_driver::access_unit a;
    a.bytes.assign(3000, 0x5A);
    // A four-byte start code, then a NAL header: 0x65 & 0x1F is 5, an IDR slice, and 0x41 & 0x1F
    // is 1, a non-IDR slice. The 0x5A filler behind it is no coded picture, so only times and
    // counts are checked, not pixels.
    const uint8_t head[] = {0, 0, 0, 1, (uint8_t)(i == 0 ? 0x65 : 0x41), 0x88};
    memcpy(a.bytes.data(), head, sizeof head);
    a.pts = a.dts = 100 * i;
    s.aus.push_back(std::move(a));
  }
  decoder d(s);
  ASSERT_EQ(0, ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER));
  // Needs the session id, so it can be armed only after the open.
  ASSERT_EQ("ok", ctl("streamerr 0 " + std::to_string(d.ctx->session_id) + " 2"));
  dec_driver::result r = dec_driver::decode(d.ctx, s, false);
  EXPECT_EQ(0, r.rc);
  EXPECT_TRUE(r.end_of_stream);
  ASSERT_EQ(8u, r.pictures.size());
  // Older firmware reports no dropped count: the decode times then lag by
  // the two dropped pictures.
  const bool counts_drops = ni_cmp_fw_api_ver(cards().at(0).fw.c_str(), "6sP") >= 0;
  for (size_t i = 0; i < r.pictures.size(); i++)
  {
    EXPECT_EQ((int64_t)(100 * (i + 2)), r.pictures[i].pts) << i;
    // The first picture returned is packet 2, so its pts is 200. Its dts is 200 when the card
    // counts drops and 0 when it does not; for the last one, index 7, that is 900 against 700.
    EXPECT_EQ((int64_t)(100 * (counts_drops ? i + 2 : i)), r.pictures[i].dts) << i;
  }
}

// A decoder that gives no picture for now, and more access units than the
// offset ring has slots: the client stops at the ring's limit (small units),
// or the card stops it once its input holds as many undecoded bytes as it
// takes (larger units); then the pictures come and the decode runs to its
// end. Each picture keeps its own packet's time, or the decode ends with the
// full-device error; the time queue stays bounded either way.
TEST_F(DecodeSynthetic, SlowDecoderNeverWrapsTheOffsetRing)
{
  struct row
  {
    const char *name;
    size_t units, au_bytes, max_sent;
    uint32_t max_queue_nodes;
  } rows[] = {
      {"the ring stops the client", 1100, 64, NI_FIFO_SZ, NI_FIFO_SZ + NI_QUEUE_POOL_GROW_NODES},
      {"the card's input stops it", 200, 4000, 131072 / 4000 + 1, NI_QUEUE_POOL_INITIAL_NODES},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    dec_driver::stream s;
    s.width = 176;
    s.height = 144;
    for (size_t i = 0; i < r.units; i++)
    {
      dec_driver::access_unit a;
      a.bytes.assign(r.au_bytes, 0x5A);
      const uint8_t head[] = {0, 0, 0, 1, (uint8_t)(i == 0 ? 0x65 : 0x41), 0x88};
      memcpy(a.bytes.data(), head, sizeof head);
      // Presentation times no guess from the decode times would give.
      a.dts = 1000 + 7 * (int64_t)i;
      a.pts = a.dts + (int64_t)(i % 3);
      s.aus.push_back(std::move(a));
    }
    decoder d(s);
    ASSERT_EQ(0, ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER));
    const std::string picdelay = "picdelay 0 " + std::to_string(d.ctx->session_id) + " ";
    ASSERT_EQ("ok", ctl(picdelay + "60000000"));
    // Writes only, until the client or the card finds no room.
    size_t sent = 0;
    for (; sent < r.units; sent++)
    {
      ni_session_io_t io{};
      ni_packet_t &pkt = io.data.packet;
      ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, (int)r.au_bytes));
      memcpy(pkt.p_data, s.aus[sent].bytes.data(), r.au_bytes);
      pkt.data_len = (uint32_t)r.au_bytes;
      pkt.pts = s.aus[sent].pts;
      pkt.dts = s.aus[sent].dts;
      pkt.start_of_stream = sent == 0;
      const int rc = ni_device_session_write(d.ctx, &io, NI_DEVICE_TYPE_DECODER);
      ni_packet_buffer_free(&pkt);
      ASSERT_GE(rc, 0);
      if (rc == 0)
        break;
    }
    EXPECT_LE(sent, r.max_sent);
    ASSERT_EQ("ok", ctl(picdelay + "0"));
    dec_driver::result res = dec_driver::decode(d.ctx, s, false, 60, sent);
    if (res.rc == 0)
    {
      EXPECT_TRUE(res.end_of_stream);
      EXPECT_EQ(r.units, res.pictures.size());
    } else
    {
      EXPECT_EQ(NI_RETCODE_FAILURE, res.rc) << "only the full-device error may end it";
    }
    for (size_t i = 0; i < res.pictures.size(); i++)
      ASSERT_EQ(s.aus[i].pts, res.pictures[i].pts) << "picture " << i;
    EXPECT_LE(d.ctx->buffer_pool->number_of_buffers, r.max_queue_nodes);
    EXPECT_EQ(0, ni_device_session_close(d.ctx, 0, NI_DEVICE_TYPE_DECODER));
  }
}

} // namespace
