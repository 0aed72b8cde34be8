// The simulator's encoder engine, driven by raw transfers: the header packet, one packet per
// picture with its metadata header in every firmware form, forced IDR pictures, streams that
// ffmpeg decodes, bit-exact reconstruction of copy and zero-copy frames, refused frame data,
// and coding that never holds up another session.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "enc_raw.h"
#include "plova/av1/av1_syntax.h"
#include "plova/codec/bitstream.h"
#include "sim_fixture.h"

using namespace zovoro::test;
using namespace std::chrono_literals;

namespace {

const char* kFfmpeg = "/usr/bin/ffmpeg";

// The padding to 16 digits matters because the result is compared as text with the "fnv" field of
// a reply: 0xAB must come out as 00000000000000ab.
std::string hex64(uint64_t v) {
  char b[20];
  snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Cuts the value of key=value out of a space-separated reply. In "ok pts=40 fnv=ab" the key "pts"
// is found at 3, the value starts at 7 and ends at the next space, giving "40". For the last field
// there is no space: find returns npos, the count becomes huge and substr stops at the end of the
// string. A missing key gives an empty string.
std::string field(const std::string& reply, const std::string& key) {
  const auto p = reply.find(key + "=");
  if (p == std::string::npos) return {};
  const auto b = p + key.size() + 1;
  return reply.substr(b, reply.find(' ', b) - b);
}

// NAL unit types of an Annex B stream (AVC: 5 bits, HEVC: 6 bits after the forbidden bit).
std::vector<unsigned> nal_types(const std::vector<uint8_t>& b, bool hevc) {
  std::vector<unsigned> t;
  // The bound keeps the byte after the start code readable, and writing it as i + 3 < size avoids
  // unsigned underflow on input shorter than four bytes. Four-byte start codes need no case of
  // their own, since their last three bytes match.
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The AVC header byte 0x65 gives 0x65 & 0x1F = 5, an IDR slice; the HEVC byte 0x26 gives
      // 0x26 >> 1 = 19, also an IDR slice.
      t.push_back(hevc ? (b[i + 3] >> 1) & 0x3F : b[i + 3] & 0x1F);
      i += 2;
    }
  return t;
}

// AV1 OBU types of a temporal unit (every OBU carries its size).
std::vector<unsigned> obu_types(const std::vector<uint8_t>& b) {
  std::vector<unsigned> t;
  for (size_t i = 0; i < b.size();) {
    const uint8_t h = b[i];
    // Skips the header byte and, when bit 2 is set, the extension byte behind it, so p stands on
    // the first size byte.
    size_t p = i + 1 + ((h >> 2) & 1);
    uint64_t size = 0;
    for (unsigned k = 0; p < b.size(); ++k) {
      // The size is LEB128: seven bits a byte, lowest group first, with the top bit set while more
      // bytes follow. Bytes 0x80 0x01 give 0 + (1 << 7) = 128.
      size |= uint64_t(b[p] & 0x7F) << (7 * k);
      if (!(b[p++] & 0x80)) break;
    }
    t.push_back((h >> 3) & 0xF);
    // The size counts only the payload, so the next header lies that far beyond the size field.
    // For bytes 0x0A 0x0B at 0 the type is 1, p is 2 and the next OBU starts at 13.
    i = p + size;
  }
  return t;
}

// Tells a key picture by unit type alone: 5 for AVC (codec 0), 19 or 20, the two IDR types, for
// HEVC (codec 1), and OBU type 1, a sequence header, for AV1 (codec 4).
bool is_key(uint32_t codec, const std::vector<uint8_t>& payload) {
  const auto t = codec == 4 ? obu_types(payload) : nal_types(payload, codec == 1);
  if (codec == 0) return std::count(t.begin(), t.end(), 5u) > 0;
  if (codec == 1) return std::count(t.begin(), t.end(), 19u) + std::count(t.begin(), t.end(), 20u) > 0;
  return std::count(t.begin(), t.end(), 1u) > 0;  // key frames repeat the sequence header
}

// Peak signal-to-noise ratio of 8-bit samples in dB; b must hold at least as many samples as a.
// Equal planes would divide by zero, so they score a fixed 99, which keeps the averages taken by
// the callers finite. A mean squared error of 1 gives about 48.1 dB.
double psnr_y(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sse = 0;
  for (size_t i = 0; i < a.size(); ++i) sse += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sse);
}

class SimEncoder : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before a device is opened on a node that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    dev = std::make_unique<RawDevice>(node());
    ASSERT_TRUE(dev->ok());
  }
  void TearDown() override {
    // The device is closed before the base fixture is torn down. Sessions hold on to it too, but
    // they are locals of the test body and are gone by now.
    dev.reset();
    SimTest::TearDown();
  }
  std::string on(const EncSession& e, const std::string& verb, const std::string& rest = "") {
    return ctl(verb + " 0 " + std::to_string(e.id) + (rest.empty() ? "" : " " + rest));
  }
  std::unique_ptr<RawDevice> dev;
};

class SimEncoderSynthetic : public SimEncoder {
 protected:
  // Tests that ask for the "picture" reply run on this fixture and compare the hash in it with
  // that of the source.
  SimOptions options() const override { return {1, {}, "synthetic"}; }
};

// Short clips per codec: the header first, then one packet per picture (AV1 split into hidden
// and shown packets), times and types as coded, the forced key picture an IDR, the stream
// flushed only once read, counters, and ffmpeg's decode close to the source.
TEST_F(SimEncoder, ShortClipsDecodeCloseToTheirSource) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command line";
  for (uint32_t codec : {0u, 1u, 4u}) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    EncSession e(*dev, codec);
    ASSERT_NE(e.id, 0xFFFF);
    if (codec == 4) {
      ASSERT_EQ(on(e, "split", "on"), "ok");
    }
    EncSettings st;
    // The forced picture, number 5, is not a multiple of 12, so an IDR there comes from the
    // request and not from the regular period.
    st.intra_period = 12;
    ASSERT_EQ(e.configure(st), 0);
    EXPECT_EQ(e.stats().status, 0u);

    Packet header;
    ASSERT_TRUE(e.read(header)) << "the header packet is ready once the configuration is answered";
    EXPECT_EQ(header.meta, 112u);
    const auto hp = header.payload();
    if (codec == 0) {
      // 7 and 8 are the AVC sequence and picture parameter sets. The HEVC check below expects
      // video, sequence and picture parameter sets (32, 33, 34), the AV1 one a lone sequence
      // header.
      EXPECT_EQ(nal_types(hp, false), (std::vector<unsigned>{7, 8}));
    }
    if (codec == 1) {
      EXPECT_EQ(nal_types(hp, true), (std::vector<unsigned>{32, 33, 34}));
    }
    if (codec == 4) {
      EXPECT_EQ(obu_types(hp), (std::vector<unsigned>{1}));
    }

    const int n = 16, forced = 5;
    std::vector<Picture> src;
    ASSERT_EQ(e.start(), 0);
    for (int i = 0; i < n; ++i) {
      src.push_back(make_picture(st, i));
      // Times run 1000, 1010, ... 1150 and never equal the picture index, so a packet that
      // returned an index instead of the time would be caught. The forced picture has time 1050.
      ASSERT_EQ(e.write_copy(st, src.back(), 1000 + 10 * i, i == forced), 0u);
    }
    EXPECT_EQ(u32(e.info(), 8), uint32_t(n)) << "frames input";
    ASSERT_EQ(e.end(), 0);
    EXPECT_FALSE(e.flushed()) << "not flushed while output waits";
    // The end was already signalled above, unlike in the tests that call drain() without an
    // argument.
    std::vector<Packet> pk = e.drain(false);
    ASSERT_TRUE(e.flushed());

    std::set<int64_t> shown_pts;
    // An Annex B stream needs the parameter sets from the header packet in front. AV1 starts empty
    // because its key frames bring their own sequence header.
    std::vector<uint8_t> stream = codec == 4 ? std::vector<uint8_t>{} : hp;
    std::vector<uint8_t> tu;
    std::vector<std::vector<uint8_t>> units;
    unsigned hidden = 0;
    for (const Packet& p : pk) {
      EXPECT_EQ(p.meta, 112u);
      EXPECT_LE(p.type, 2u) << "I, P or B only";
      EXPECT_EQ(u32(p.bytes, 72) + u32(p.bytes, 76), 0u) << "no reconstructed picture";
      EXPECT_EQ(u32(p.bytes, 96), 0u) << "no coding-unit block";
      const auto pl = p.payload();
      if (codec == 4) {
        // Payloads pile up until a shown packet closes the temporal unit, as a unit holds exactly
        // one shown frame. Hidden frames thus land in the same unit as the shown frame that
        // follows them, and they skip the per-picture checks below.
        tu.insert(tu.end(), pl.begin(), pl.end());
        if (!p.show) {
          ++hidden;
          continue;
        }
        units.push_back(tu);
        tu.clear();
      } else {
        stream.insert(stream.end(), pl.begin(), pl.end());
      }
      // insert reports false for a time already seen, so a duplicate fails here. The set also
      // sorts, which lets the first and last times be checked below even if B pictures make
      // packets arrive out of display order.
      EXPECT_TRUE(shown_pts.insert(p.pts).second) << "one packet per picture";
      if (p.pts == 1000 + 10 * forced) {
        EXPECT_EQ(p.type, 0u);
        EXPECT_TRUE(is_key(codec, pl)) << "the forced picture is an IDR; units " << ::testing::PrintToString(codec == 4 ? obu_types(pl) : nal_types(pl, codec == 1));
      }
    }
    // Sixteen distinct times with 1000 as the lowest and 1150 as the highest: together with the
    // duplicate check this shows that no picture was lost or sent twice.
    EXPECT_EQ(shown_pts.size(), size_t(n));
    EXPECT_EQ(*shown_pts.begin(), 1000);
    EXPECT_EQ(*shown_pts.rbegin(), 1000 + 10 * (n - 1));
    if (codec == 4) {
      EXPECT_GT(hidden, 0u) << "the split gives hidden frames packets of their own";
    }
    const auto info = e.info();
    EXPECT_EQ(u32(info, 16), uint32_t(n)) << "frames completed";
    EXPECT_EQ(u32(info, 20), uint32_t(n)) << "frames output";
    EXPECT_EQ(u32(info, 12), 0u) << "frames buffered";

    // IVF for AV1, Annex B otherwise.
    const std::string file = state_dir() + "/clip" + std::to_string(codec) + (codec == 4 ? ".ivf" : codec == 1 ? ".hevc" : ".h264");
    if (codec == 4) {
      // The 32-byte IVF file header, little-endian: signature, version left at 0, header length,
      // codec tag, width, height, time base 30 over 1, and the number of frames.
      std::vector<uint8_t> h(32, 0);
      memcpy(h.data(), "DKIF", 4);
      put_le(h, 6, 32, 2);
      memcpy(h.data() + 8, "AV01", 4);
      put_le(h, 12, uint32_t(st.width), 2);
      put_le(h, 14, uint32_t(st.height), 2);
      put_le(h, 16, 30, 4);
      put_le(h, 20, 1, 4);
      put_le(h, 24, units.size(), 4);
      stream = h;
      for (size_t i = 0; i < units.size(); ++i) {
        // Each unit gets a 12-byte frame header: its size in 4 bytes, then its timestamp in 8. The
        // unit's index serves as the timestamp, since the time base counts frames.
        std::vector<uint8_t> fh(12, 0);
        put_le(fh, 0, units[i].size(), 4);
        put_le(fh, 4, i, 8);
        stream.insert(stream.end(), fh.begin(), fh.end());
        stream.insert(stream.end(), units[i].begin(), units[i].end());
      }
    }
    // The stream object is a temporary, destroyed at the end of this statement, so the file is
    // flushed and closed before ffmpeg opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), long(stream.size()));
    const std::string yuv = file + ".yuv";
    const auto r = run_program({kFfmpeg, "-v", "error", "-y", "-i", file, "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv});
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(yuv, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    // Planar 4:2:0 with 8-bit samples: full-size luma plus two quarter-size chroma planes, so
    // width * height * 1.5 bytes. The size check that follows also keeps the slices taken in the
    // loop within the buffer.
    const size_t frame = size_t(st.width) * st.height * 3 / 2;
    ASSERT_EQ(all.size(), frame * n) << "ffmpeg decodes every picture";
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      // Takes only the luma at the front of decoded frame i. ffmpeg writes frames in display
      // order, so frame i pairs with source i whatever the coding order was.
      std::vector<uint8_t> y(all.begin() + long(frame * i), all.begin() + long(frame * i + size_t(st.width) * st.height));
      sum += psnr_y(src[i].plane[0], y);
    }
    EXPECT_GE(sum / n, 35.0);
  }
}

// Semi-planar and 10-bit pictures reach the codec as the samples they are: ffmpeg's decode of
// the stream matches the source's luma.
TEST_F(SimEncoder, SemiPlanarAndTenBitPicturesCodeTheirSamples) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg command line";
  struct Case {
    uint32_t codec;
    int depth;
    unsigned fmt;
  } cases[] = {{0, 8, 2}, {1, 10, 1}, {1, 10, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("codec " + std::to_string(c.codec) + " format " + std::to_string(c.fmt));
    EncSession e(*dev, c.codec);
    EncSettings st;
    st.bit_depth = c.depth;
    st.pixel_format = c.fmt;
    ASSERT_EQ(e.configure(st), 0);
    Packet header;
    ASSERT_TRUE(e.read(header));
    std::vector<uint8_t> stream = header.payload();
    const int n = 6;
    std::vector<Picture> src;
    for (int i = 0; i < n; ++i) {
      src.push_back(make_picture(st, i));
      ASSERT_EQ(e.write_copy(st, src.back(), i, i == 0), 0u);
    }
    for (const Packet& p : e.drain()) {
      const auto pl = p.payload();
      stream.insert(stream.end(), pl.begin(), pl.end());
    }
    const std::string file = state_dir() + "/layout" + std::to_string(c.fmt) + (c.codec ? ".hevc" : ".h264");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), long(stream.size()));
    const bool ten = c.depth == 10;
    const auto r = run_program({kFfmpeg, "-v", "error", "-y", "-i", file, "-f", "rawvideo", "-pix_fmt",
                                ten ? "yuv420p10le" : "yuv420p", file + ".yuv"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(file + ".yuv", std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    const size_t samples = size_t(st.width) * st.height, bytes = ten ? 2 : 1;
    ASSERT_EQ(all.size(), samples * 3 / 2 * bytes * n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      double sse = 0;
      for (size_t k = 0; k < samples; ++k) {
        const uint8_t* a = src[i].plane[0].data() + k * bytes;
        // Steps over i whole frames of luma and chroma, then k samples into the luma of this one.
        const uint8_t* b = all.data() + samples * 3 / 2 * bytes * i + k * bytes;
        // Two-byte samples are put together low byte first on both sides: bytes 0x34 0x02 give
        // 0x234 = 564.
        unsigned va = ten ? unsigned(a[0] | a[1] << 8) : a[0], vb = ten ? unsigned(b[0] | b[1] << 8) : b[0];
        // Format 3 keeps its ten bits at the top of the 16-bit word, while ffmpeg's output has
        // them at the bottom: 0xFFC0 >> 6 = 1023.
        if (c.fmt == 3) va >>= 6;
        sse += (double(va) - vb) * (double(va) - vb);
      }
      // The peak must follow the depth; with 255 for 10-bit samples the result would come out
      // about 12 dB too low.
      const double peak = ten ? 1023.0 : 255.0;
      sum += sse == 0 ? 99.0 : 10 * std::log10(peak * peak * double(samples) / sse);
    }
    EXPECT_GE(sum / n, 35.0);
  }
}

// The packet metadata header in the form of each firmware API version.
class SimEncoderFirmware : public SimEncoder {
 protected:
  SimOptions options() const override { return {5, {"61", "62", "6p", "6rc", "6t1r2"}, "synthetic"}; }
};

TEST_F(SimEncoderFirmware, PacketHeaderFollowsTheFirmwareVersion) {
  // Indexed by card, in the same order as the firmware list in options(); adding a version means
  // extending both and the loop bound.
  const uint32_t sizes[] = {32, 48, 88, 112, 112};
  for (unsigned card = 0; card < 5; ++card) {
    SCOPED_TRACE(cards()[card].fw);
    RawDevice d(node(card));
    ASSERT_TRUE(d.ok());
    EncSession e(d, 0);
    EncSettings st;
    ASSERT_EQ(e.configure(st), 0);
    Packet p;
    ASSERT_TRUE(e.read(p));
    EXPECT_EQ(p.meta, sizes[card]) << "header packet";
    // Below "6Q" the record counts 56 bytes: the card reads nothing beyond it.
    ASSERT_EQ(e.write_copy(st, make_picture(st, 0), -77, false), 0u);
    // The two times probe the width of the field: -77 is lost if the sign is dropped, and 1 << 40
    // is lost if only 32 bits are kept.
    ASSERT_EQ(e.write_copy(st, make_picture(st, 1), 1ll << 40, false), 0u);
    std::vector<Packet> pk = e.drain();
    // The header packet was already read above, so just the two pictures remain.
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0].meta, sizes[card]);
    EXPECT_EQ(pk[0].pts, -77);
    EXPECT_EQ(pk[0].type, 0u);
    EXPECT_EQ(pk[1].pts, 1ll << 40);
    EXPECT_EQ(pk[1].type, 1u);
    EXPECT_EQ(pk[1].show, 1u);
    EXPECT_TRUE(nal_types(pk[0].payload(), false).size() > 0) << "payload right behind the header";
  }
}

// seq_level_idx[0] and seq_tier[0] of the first sequence header in an AV1 temporal unit, as the
// host's reader takes them; -1 for both without one.
std::pair<int, int> av1_level_tier(const std::vector<uint8_t>& tu) {
  const plova::av1::obu_reader obus(tu.data(), tu.data() + tu.size());
  for (const plova::av1::obu_t& obu : obus) {
    if (((obu.first_byte() >> 3) & 15) != 1) continue;
    // Parsing starts behind the OBU header, since sequence_header_obu expects the payload. Index 0
    // in the result is the first operating point.
    plova::bitstream_t bs(obu.data() + obu.obu_header_bytes(), obu.data() + obu.size());
    const auto header = plova::av1::sequence_header_obu(bs);
    return {header.seq_level_idx_[0], header.seq_tier_[0]};
  }
  return {-1, -1};
}

// The AV1 sequence header, in the header packet and in the key picture that repeats it, carries
// the level and tier of the configuration block.
void expect_av1_level_and_tier(RawDevice& dev) {
  struct {
    int level, tier, seq_level_idx;
  } cases[] = {{21, 0, 1}, {31, 0, 5}, {40, 1, 8}, {51, 1, 13}, {50, 0, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " tier " + std::to_string(c.tier));
    EncSession e(dev, 4);
    ASSERT_NE(e.id, 0xFFFF);
    EncSettings st;
    st.level = c.level;
    st.tier = c.tier;
    ASSERT_EQ(e.configure(st), 0);
    Packet header;
    ASSERT_TRUE(e.read(header));
    EXPECT_EQ(av1_level_tier(header.payload()), std::make_pair(c.seq_level_idx, c.tier));
    ASSERT_EQ(e.start(), 0);
    ASSERT_EQ(e.write_copy(st, make_picture(st, 0), 0, false), 0u);
    const std::vector<Packet> pk = e.drain();
    ASSERT_FALSE(pk.empty());
    // With the header packet read before, the front packet is the first picture, which is coded as
    // a key picture without being forced.
    EXPECT_EQ(av1_level_tier(pk.front().payload()), std::make_pair(c.seq_level_idx, c.tier));
  }
}

// The same expectations run on both fixtures, so the two kinds of encoder have to agree on the
// sequence header.
TEST_F(SimEncoder, Av1SequenceHeaderCarriesTheBlocksLevelAndTier) { expect_av1_level_and_tier(*dev); }
TEST_F(SimEncoderSynthetic, Av1SequenceHeaderCarriesTheBlocksLevelAndTier) { expect_av1_level_and_tier(*dev); }

// Copy frames: the rebuilt planes equal the source, whatever the padding held.
TEST_F(SimEncoderSynthetic, CopyFramesAreRebuiltBitExactly) {
  struct Case {
    int w, h, depth;
    unsigned fmt;
  } cases[] = {{1920, 1080, 8, 0}, {1280, 720, 8, 0}, {176, 144, 8, 0}, {100, 100, 8, 0},
               {352, 288, 10, 1}, {320, 240, 8, 2}, {320, 240, 10, 3}, {175, 143, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.fmt));
    EncSession e(*dev, 0);
    EncSettings st;
    st.width = c.w;
    st.height = c.h;
    st.bit_depth = c.depth;
    st.pixel_format = c.fmt;
    ASSERT_EQ(e.configure(st), 0);
    for (int i = 0; i < 2; ++i) {
      const Picture p = make_picture(st, i);
      ASSERT_EQ(e.write_copy(st, p, 40 + i, false), 0u);
      // Asked after each write, so the reply describes the picture just sent; the time, 40 and
      // then 41, shows that it is not the one before.
      const std::string r = on(e, "picture");
      EXPECT_EQ(field(r, "fnv"), hex64(fnv_picture(p))) << r;
      EXPECT_EQ(field(r, "pts"), std::to_string(40 + i));
    }
  }
}

// Zero-copy frames (metadata window, optional start buffer, planes in one or three transfers)
// come together bit-exactly too.
TEST_F(SimEncoderSynthetic, ZeroCopyFramesAreRebuiltBitExactly) {
  EncSettings st;
  st.width = 256;
  // Both line sizes exceed the picture, 384 against 256 for luma and 256 against 128 for chroma,
  // so every row ends in padding that must not reach the rebuilt planes.
  st.height = 144;
  st.luma_linesize = 384;
  st.chroma_linesize = 256;
  // Plane sizes in bytes with padding: 55296 for luma and 18432 for each chroma plane, which puts
  // the planes at 0, 55296 and 73728.
  const uint64_t y = 384ull * 144, c = 256ull * 72;
  struct Case {
    const char* what;
    std::array<uint16_t, 3> start;
    bool inconsecutive;
  } cases[] = {{"contiguous", {0, 0, 0}, false},
               {"plane 0 starts off a block", {3996, 0, 0}, false},
               {"three transfers", {0, 0, 0}, true},
               {"three transfers with starts", {100, 200, 300}, true}};
  EncSession e(*dev, 4);
  ASSERT_EQ(e.configure(st), 0);
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Picture p = make_picture(st, index);
    Layout l;
    l.line = {384, 256, 256};
    l.rows = {144, 72, 72};
    const std::vector<uint8_t> planes = lay_out(p, l);
    std::vector<uint8_t> meta = record(500 + index, false);
    // Three 16-bit start lengths at 56, 58 and 60, followed at 62 by the flag for planes sent in
    // separate transfers. This record goes first, as it tells how the transfers after it are to be
    // read.
    for (unsigned i = 0; i < 3; ++i) put_le(meta, 56 + 2 * i, k.start[i], 2);
    meta[62] = k.inconsecutive;
    ASSERT_EQ(e.transfer(0x50000, meta), 0u) << "metadata window";
    const uint64_t at[3] = {0, y, y + c}, len[3] = {y, c, c};
    const uint64_t total_start = uint64_t(k.start[0]) + k.start[1] + k.start[2];
    if (total_start) {
      // The start bytes of the planes are packed without gaps into a zero-filled buffer of three
      // 4096-byte blocks. Lengths 100, 200 and 300 land at 0, 100 and 300.
      std::vector<uint8_t> sb(12288, 0);
      uint64_t o = 0;
      for (unsigned i = 0; i < 3; ++i) {
        std::copy_n(planes.begin() + long(at[i]), k.start[i], sb.begin() + long(o));
        o += k.start[i];
      }
      ASSERT_EQ(e.transfer(0x38000, sb), 0u) << "start buffer";
    }
    if (!k.inconsecutive) {
      // One cut at the front is enough here because the contiguous cases have a start length for
      // plane 0 only: 92160 - 3996 = 88164 bytes remain.
      ASSERT_EQ(e.transfer(0x38000, std::vector<uint8_t>(planes.begin() + long(total_start), planes.end())), 0u);
    } else {
      for (unsigned i = 0; i < 3; ++i)
        ASSERT_EQ(e.transfer(0x38000, std::vector<uint8_t>(planes.begin() + long(at[i] + k.start[i]),
                                                            planes.begin() + long(at[i] + len[i]))),
                  0u);
    }
    const std::string r = on(e, "picture");
    // All cases share one session, so the count must grow by exactly one per case, however many
    // transfers the picture took.
    EXPECT_EQ(field(r, "pictures"), std::to_string(index + 1)) << r;
    EXPECT_EQ(field(r, "fnv"), hex64(fnv_picture(p))) << r;
    ++index;
  }
  EXPECT_EQ(e.drain().size(), std::size(cases) + 1) << "the header, then one packet per picture";
}

// Frame data that does not fit the layout is refused with a stream error; nothing else changes
// and the session, and the daemon, go on.
TEST_F(SimEncoderSynthetic, MalformedFrameDataIsRefused) {
  EncSettings st;
  st.width = 256;
  st.height = 144;
  EncSession e(*dev, 0);
  ASSERT_EQ(e.configure(st), 0);
  const Layout l = copy_layout(st);
  const Picture p = make_picture(st, 0);
  std::vector<uint8_t> side = lay_out(p, l);
  auto rec = record(1, false);
  // The record claims 1048576 bytes of side data, though nothing follows it in the transfer.
  put_le(rec, 32, 1u << 20, 4);  // SEI bytes beyond the transfer
  side.insert(side.end(), rec.begin(), rec.end());
  std::vector<uint8_t> big_start = record(2, false);
  put_le(big_start, 56, 60000, 2);  // more than plane 0 holds
  std::vector<uint8_t> zero_plane_meta = record(3, false);
  struct Case {
    const char* what;
    uint32_t window;
    std::vector<uint8_t> data;
  } cases[] = {
      {"a frame of one block", 0x38000, std::vector<uint8_t>(4096, 1)},
      {"planes without room for the record", 0x38000, std::vector<uint8_t>(l.total() - 4096, 1)},
      {"side data past the frame's end", 0x38000, side},
      {"a start length above its plane", 0x50000, big_start},
  };
  uint32_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(e.transfer(c.window, c.data), 775u);
    // The counter is compared with a running total, so each refusal must add exactly one: 1, 2, 3,
    // 4.
    EXPECT_EQ(u32(e.info(), 28), ++errors) << "frames error";
    EXPECT_EQ(on(e, "picture"), "ok none") << "no picture from it";
  }
  // A zero-copy picture whose planes transfer is short.
  ASSERT_EQ(e.transfer(0x50000, zero_plane_meta), 0u);
  EXPECT_EQ(e.transfer(0x38000, std::vector<uint8_t>(4096, 2)), 775u);
  // Still serving: a good picture goes through and comes back as a packet.
  ASSERT_EQ(e.write_copy(st, p, 9, false), 0u);
  const auto pk = e.drain();
  ASSERT_EQ(pk.size(), 2u) << "the header and the good picture";
  EXPECT_EQ(pk[1].pts, 9);
  EXPECT_EQ(u32(e.info(), 8), 1u) << "frames input: the good picture only";
}

// A slow encode on one session: another session's commands are answered meanwhile.
TEST_F(SimEncoder, ASlowEncodeDoesNotHoldUpAnotherSession) {
  EncSettings big;
  big.width = 1920;
  big.height = 1080;
  EncSession slow(*dev, 1);
  ASSERT_EQ(slow.configure(big), 0);
  const int n = 8;
  const Picture p = make_picture(big, 0);
  // The writes have to return before the coding is done; otherwise all pictures would be finished
  // before the second session opens and the check at the end would fail.
  for (int i = 0; i < n; ++i) ASSERT_EQ(slow.write_copy(big, p, i, false), 0u);

  // A whole second session, open to close, while the pictures above are being coded.
  {
    // The inner scope ends this session at its closing brace, so closing it is also part of what
    // must not wait for the slow one.
    EncSession quick(*dev, 0);
    ASSERT_NE(quick.id, 0xFFFF);
    EncSettings small;
    ASSERT_EQ(quick.configure(small), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(quick.stats().status, 0u);
    Packet h;
    EXPECT_TRUE(quick.read(h));
  }
  // Had any command above waited for the slow session's queue, all 8 pictures would be counted as
  // completed by now.
  EXPECT_LT(u32(slow.info(), 16), uint32_t(n)) << "the slow session had not finished meanwhile";
  // The slow session's header was never read, so it comes out here with the 8 pictures: 9 packets.
  EXPECT_EQ(slow.drain().size(), size_t(n) + 1);
}

}  // namespace
