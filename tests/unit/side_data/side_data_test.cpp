// Side data: byte-exact SEI messages, their independent reading by ffprobe,
// the reconfiguration record and the layout behind the frame metadata.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "ni_bitstream.h"
#include "ni_device_api_priv.h"
#include "ni_side_data.h"

// The test binary links with --wrap=malloc: while a malloc_failure lives,
// every malloc of the client's code (and of this file) fails.
std::atomic<bool> g_malloc_fails{false};

// With --wrap=malloc the linker sends calls of malloc to __wrap_malloc and resolves __real_malloc
// to the library's own function. Calling malloc inside the wrapper instead would recurse.
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
  return g_malloc_fails.load() ? nullptr : __real_malloc(size);
}

namespace {

using bytes = std::vector<uint8_t>;

// The flag is cleared on every way out of the scope. Copying is deleted because the copy's
// destructor would end the failure while the first object still lives.
struct malloc_failure
{
  malloc_failure() { g_malloc_fails = true; }
  ~malloc_failure() { g_malloc_fails = false; }
  malloc_failure(const malloc_failure &) = delete;
  malloc_failure &operator=(const malloc_failure &) = delete;
};

TEST(EmulationPrevention, Table)
{
  // The whole result is listed beside the count. Six zeros take two insertions, since the inserted
  // 03 ends the run and the count of zeros starts again. In the last row the closing 00 00 gets
  // nothing, as no byte follows it.
  struct row
  {
    bytes in, out;
    int inserted;
  } rows[] = {
      {{0, 0, 1}, {0, 0, 3, 1}, 1},
      {{0, 0, 0, 1}, {0, 0, 3, 0, 1}, 1},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}, 1},
      {{0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0, 0}, 2},
      {{0, 0, 3}, {0, 0, 3, 3}, 1},
      {{0, 0, 4}, {0, 0, 4}, 0},
      {{1, 0, 0, 2, 0, 0}, {1, 0, 0, 3, 2, 0, 0}, 1},
  };
  for (const row &r : rows)
  {
    bytes buf = r.in;
    // An insertion needs two zeros before it, so n bytes grow by at most n / 2. The 0xEE filler
    // shows when fewer bytes were moved or inserted than expected.
    buf.resize(r.in.size() + r.in.size() / 2 + 1, 0xEE);
    EXPECT_EQ(r.inserted, ni_insert_emulation_prevent_bytes(buf.data(), static_cast<int>(r.in.size())));
    buf.resize(r.out.size());
    EXPECT_EQ(r.out, buf);
  }
}

// The rule as a plain copy, to compare the in-place version with.
bytes prevented(const bytes &in)
{
  bytes out;
  int zeros = 0;
  for (uint8_t b : in)
  {
    // Two zeros in a row followed by 0, 1, 2 or 3 is the pattern that must not appear in the
    // payload. A following 4 or more passes as it is.
    if (zeros >= 2 && b <= 3)
    {
      out.push_back(3);
      // The inserted 03 breaks the run, and the byte behind it is counted afresh below. For 00 00
      // 00 00 the third zero triggers the insertion and counts as one, the fourth makes two, and
      // the result is 00 00 03 00 00 with a single 03.
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Mostly zeros and bytes of 1 to 4, so that runs of every length and parity
// meet every kind of byte behind them, at both ends of the buffer too.
TEST(EmulationPrevention, InPlaceMatchesTheRuleOnRandomData)
{
  // A fixed seed, so a failing round comes back on the next run with the same C library.
  srand(20);
  for (int round = 0; round < 3000; round++)
  {
    bytes in(static_cast<size_t>(1 + rand() % 40));
    for (uint8_t &b : in)
      b = rand() % 3 ? 0 : static_cast<uint8_t>(rand() % 5);
    const bytes want = prevented(in);
    bytes buf = in;
    buf.resize(in.size() + in.size() / 2 + 1, 0xEE);
    // Checked first: the count tells how many bytes the next comparison may rely on. ASSERT stops
    // at the first bad round instead of reporting thousands.
    ASSERT_EQ(static_cast<int>(want.size() - in.size()),
              ni_insert_emulation_prevent_bytes(buf.data(), static_cast<int>(in.size())));
    ASSERT_EQ(want, bytes(buf.begin(), buf.begin() + static_cast<long>(want.size())));
    // The index exists for every input: want.size() is at most n + n / 2, and the buffer has one
    // byte more than that.
    ASSERT_EQ(0xEE, buf[want.size()]) << "written past the inserted bytes";
  }
}

// No allocation stands between a payload and its emulation prevention: with
// the allocator failing, the start code inside still gets its 03.
TEST(EmulationPrevention, DoneWithoutAnAllocation)
{
  bytes buf = {0x11, 0, 0, 1, 0x22, 0, 0, 0, 0xEE, 0xEE, 0xEE};
  // Declared outside the scope so that the checks run after malloc works again; the vectors and
  // messages they build may need it.
  int inserted;
  {
    malloc_failure failing;
    inserted = ni_insert_emulation_prevent_bytes(buf.data(), 8);
  }
  EXPECT_EQ(2, inserted);
  // The 8 payload bytes become 10. One 03 goes before the 01 and one before the third zero of the
  // closing run, and the last 0xEE shows that nothing was written behind them.
  EXPECT_EQ((bytes{0x11, 0, 0, 3, 1, 0x22, 0, 0, 3, 0, 0xEE}), buf);
}

TEST(BitWriter, BitsBytesAndChunks)
{
  ni_bitstream_writer_t w;
  ni_bitstream_writer_init(&w);
  // Values go in with the most significant bit first: 5 in three bits is 101, 1 in five bits is
  // 00001, together 10100001 or 0xA1. tell() counts bits, so it gives 8 here.
  ni_bs_writer_put(&w, 5, 3);
  ni_bs_writer_put(&w, 1, 5);
  EXPECT_EQ(8u, ni_bs_writer_tell(&w));
  ni_bs_writer_put(&w, 1, 1);
  // The single 1 bit is filled up with seven zeros to 0x80, which puts the 32-bit value below on a
  // byte boundary.
  ni_bs_writer_align_zero(&w);
  {
    log_capture logs;
    ni_bs_writer_put(&w, 0xFFFFFFFF, 33); // refused: nothing written
    EXPECT_NE(std::string::npos, logs.joined().find("ni_bs_writer_put error: too many bits to write: 33"));
  }
  ni_bs_writer_put(&w, 0x12345678, 32);
  uint8_t out[8] = {};
  ASSERT_EQ(6u, ni_bs_writer_copy(out, sizeof out, &w));
  // 0x12 right behind 0x80 also proves that the refused 33-bit write left no bits in the stream.
  EXPECT_EQ((bytes{0xA1, 0x80, 0x12, 0x34, 0x56, 0x78}), bytes(out, out + 6));
  // Copying does not consume the stream: the second call starts again from the first byte and
  // stops at the given capacity.
  EXPECT_EQ(2u, ni_bs_writer_copy(out, 2, &w)); // never past the caller's capacity
  ni_bs_writer_clear(&w);
  EXPECT_EQ(0u, ni_bs_writer_tell(&w));

  // The writer is used again after a clear without a new init. The count is one past 4096, and i
  // runs beyond 255, so just its low 8 bits are expected back.
  for (int i = 0; i < 4097; i++)
    ni_bs_writer_put(&w, static_cast<uint32_t>(i), 8);
  ni_bs_writer_put(&w, 1, 3); // pending bits are not copied
  bytes big(5000);
  ASSERT_EQ(4097u, ni_bs_writer_copy(big.data(), big.size(), &w));
  for (int i = 0; i < 4097; i++)
    ASSERT_EQ(static_cast<uint8_t>(i), big[static_cast<size_t>(i)]) << i;
  // Proves that the bytes were spread over more than one chunk, so the comparison above has
  // crossed a chunk border.
  ASSERT_NE(nullptr, w.first->next);
  ni_bs_writer_clear(&w); // LSan sees every chunk freed
  EXPECT_EQ(nullptr, w.first);
  EXPECT_EQ(1u << 31, ni_bit_set_mask[31]);
}

// Mastering display primaries as the entry holds them: red, green, blue,
// white (x, y each), minimum and maximum luminance.
std::vector<int32_t> bt2020_display()
{
  // Twenty integers forming ten fractions, each numerator before its denominator: red x is 35400 /
  // 50000 = 0.708, the minimum luminance 50 / 10000 = 0.005, the maximum 1000 / 1. They take 80
  // bytes, the part store_hdr() copies into its entry.
  return {35400, 50000, 14600, 50000, 8500, 50000, 39850, 50000, 6550, 50000,
          2300,  50000, 15635, 50000, 16450, 50000, 50, 10000, 1000, 1};
}

TEST(SeiMessages, ByteExact)
{
  uint8_t buf[NI_MAX_SEI_DATA];
  const std::vector<int32_t> r = bt2020_display();
  // 34 bytes are 4 of start code, 2 of NAL header, type, size, 24 of payload, one inserted 03 and
  // the closing 0x80. The message has the primaries as green, blue, red, while the input starts
  // with red, so the order has to be changed on the way.
  ASSERT_EQ(34, ni_sei_build_mastering_display(buf, sizeof buf, NI_CODEC_FORMAT_H265, r.data()));
  EXPECT_EQ((bytes{0, 0, 0, 1, 0x4e, 0x01, 0x89, 0x18,
                   0x21, 0x34, 0x9b, 0xaa,  // green 8500, 39850
                   0x19, 0x96, 0x08, 0xfc,  // blue 6550, 2300
                   0x8a, 0x48, 0x39, 0x08,  // red 35400, 14600
                   0x3d, 0x13, 0x40, 0x42,  // white 15635, 16450
                   0x00, 0x98, 0x96, 0x80,  // max 1000 x 10000
                   0x00, 0x00, 0x03, 0x00, 0x32,  // min 0.005 x 10000, with its inserted 03
                   0x80}),
            bytes(buf, buf + 34));
  // An H.264 NAL header is one byte instead of two, which makes every message here one byte
  // shorter than its H.265 form.
  EXPECT_EQ(33, ni_sei_build_mastering_display(buf, sizeof buf, NI_CODEC_FORMAT_H264, r.data()));

  // 4 + 2 + 2 + 4 + 1 bytes. The two levels are 16-bit values, high byte first: 1000 is 03 e8 and
  // 400 is 01 90.
  ASSERT_EQ(13, ni_sei_build_content_light_level(buf, sizeof buf, NI_CODEC_FORMAT_H265, 1000, 400));
  EXPECT_EQ((bytes{0, 0, 0, 1, 0x4e, 0x01, 0x90, 0x04, 0x03, 0xe8, 0x01, 0x90, 0x80}), bytes(buf, buf + 13));
  EXPECT_EQ(12, ni_sei_build_content_light_level(buf, sizeof buf, NI_CODEC_FORMAT_H264, 1000, 400));
  // A light level of 0/0 forms 00 00 00 00 and gets its 03.
  EXPECT_EQ(13, ni_sei_build_content_light_level(buf, sizeof buf, NI_CODEC_FORMAT_H264, 0, 0));
  // The size byte stays 4 although five bytes follow it before the 0x80: it counts the payload
  // before emulation prevention. Offset 5 skips the start code and the one-byte header.
  EXPECT_EQ((bytes{0x90, 0x04, 0, 0, 3, 0, 0, 0x80}), bytes(buf + 5, buf + 13));

  ASSERT_EQ(10, ni_sei_build_alt_transfer(buf, sizeof buf, NI_CODEC_FORMAT_H265, 18));
  EXPECT_EQ((bytes{0, 0, 0, 1, 0x4e, 0x01, 0x93, 0x01, 18, 0x80}), bytes(buf, buf + 10));
  EXPECT_EQ(9, ni_sei_build_alt_transfer(buf, sizeof buf, NI_CODEC_FORMAT_H264, 18));
}

TEST(SeiMessages, UserDataSizeBytes)
{
  // The size is coded as one ff for each full 255 and then a last byte below 255. 300 is ff 2d
  // (255 + 45), and 255 needs the closing 00, since a lone ff would announce another size byte.
  struct row
  {
    size_t m;
    bytes size;
  } rows[] = {{300, {0xff, 0x2d}}, {255, {0xff, 0x00}}, {254, {0xfe}}, {16, {0x10}}};
  uint8_t buf[NI_MAX_SEI_DATA];
  for (const row &r : rows)
  {
    bytes payload(r.m, 0x41);
    const int len = ni_sei_build_user_data_unregistered(buf, sizeof buf, NI_CODEC_FORMAT_H265, payload.data(), r.m);
    // Besides payload and size bytes there are 8 more: start code 4, NAL header 2, type 1 and the
    // closing 0x80. The payload of 0x41 needs no inserted bytes, so the sum is exact.
    ASSERT_EQ(static_cast<int>(r.m + r.size.size() + 8), len);
    EXPECT_EQ(0x05, buf[6]);
    EXPECT_EQ(r.size, bytes(buf + 7, buf + 7 + r.size.size()));
    EXPECT_EQ(0x80, buf[len - 1]);
  }
  // A payload too long for the buffer must give -1, not a message cut short.
  bytes payload(1100, 0x41);
  EXPECT_EQ(-1, ni_sei_build_user_data_unregistered(buf, sizeof buf, NI_CODEC_FORMAT_H265, payload.data(),
                                                    payload.size()));
}

// An encoder context set up by hand, with no device behind it. Tests change ctx and p after
// construction and before ni_enc_prep_aux_data, and read the reconfiguration result from change.
// The context points into this object, so it must not be copied.
struct context_holder
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ni_xcoder_params_t *p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
  ni_encoder_change_params_t change{};
  explicit context_holder(const char *fw = "6rc", ni_codec_format_t codec = NI_CODEC_FORMAT_H265)
  {
    // Runs before a test touches p, as the defaults would overwrite its settings. The session is
    // 352x288 at 30/1 and 5 Mbit/s, the figures the limits in the tables below are computed from.
    ni_encoder_init_default_params(p, 30, 1, 5000000, 352, 288, codec);
    ctx->p_session_config = p;
    ctx->codec_format = codec;
    memset(ctx->fw_rev, 0, sizeof ctx->fw_rev);
    // The firmware string decides the size of the metadata record behind the planes: "6rc" gives
    // 72 bytes, "6Q" 64 and "6P" 56. At most 5 characters are copied, without a terminator.
    memcpy(ctx->fw_rev + NI_XCODER_REVISION_API_VER_IDX, fw, strnlen(fw, 5));
    // A template whose size and count bytes are raised for each message. Size 0x0b covers the 11
    // fixed bytes, and 0xc0 receives the number of triplets in its low bits. In the H.264 form
    // both sit one byte earlier.
    static const uint8_t cc_hevc[18] = {0, 0, 0, 1, 0x4e, 0x01, 0x04, 0x0b, 0xb5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xc0, 0xff};
    static const uint8_t cc_avc[17] = {0, 0, 0, 1, 0x06, 0x04, 0x0b, 0xb5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xc0, 0xff};
    memcpy(ctx->itu_t_t35_cc_sei_hdr_hevc, cc_hevc, sizeof cc_hevc);
    memcpy(ctx->itu_t_t35_cc_sei_hdr_h264, cc_avc, sizeof cc_avc);
    // The size byte is 0 here and must be set by the builder once the payload length is known. The
    // 0xb5 behind it already belongs to the payload.
    static const uint8_t hdrp_hevc[9] = {0, 0, 0, 1, 0x4e, 0x01, 0x04, 0x00, 0xb5};
    static const uint8_t hdrp_avc[8] = {0, 0, 0, 1, 0x06, 0x04, 0x00, 0xb5};
    memcpy(ctx->itu_t_t35_hdr10p_sei_hdr_hevc, hdrp_hevc, sizeof hdrp_hevc);
    memcpy(ctx->itu_t_t35_hdr10p_sei_hdr_h264, hdrp_avc, sizeof hdrp_avc);
    ctx->sei_trailer[0] = 0xff;
    ctx->sei_trailer[1] = 0x80;
    ctx->enc_change_params = &change;
    // -1 stands for no pending request in these fields. Zero would not do for all of them:
    // InvalidReferenceZero shows that frame 0 can be named as an invalid reference.
    ctx->reconfig_intra_period = -1;
    ctx->reconfig_crf = -1;
    ctx->target_bitrate = -1;
    ctx->ltr_interval = -1;
    ctx->ltr_frame_ref_invalid = -1;
  }
  ~context_holder()
  {
    // This points to a member, not to a heap block, so it is detached before the context is freed.
    // The blocks below are freed and set to null here, so that the call after them finds no stale
    // pointer.
    ctx->enc_change_params = nullptr;
    free(ctx->p_master_display_meta_data);
    ctx->p_master_display_meta_data = nullptr;
    free(ctx->roi_map);
    ctx->roi_map = nullptr;
    free(ctx->av_rois);
    ctx->av_rois = nullptr;
    ni_device_session_context_free(ctx);
    // Freed after the context, which refers to it through p_session_config until then.
    free(p);
  }
};

TEST(SeiMessages, CaptionsCappedAtThirtyOneTriplets)
{
  context_holder h;
  uint8_t buf[NI_MAX_SEI_DATA];
  bytes cc(93, 0xfc);
  // 18 template bytes, 93 caption bytes and the 2 trailer bytes make 113. The size byte becomes 11
  // + 93 = 104 = 0x68, and the count byte 0xc0 + 31 = 0xDF.
  ASSERT_EQ(93 + 20, ni_sei_build_captions(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H265, cc.data(), cc.size()));
  EXPECT_EQ(0x68, buf[7]);
  EXPECT_EQ(0xDF, buf[16]);
  EXPECT_EQ((bytes{0xff, 0x80}), bytes(buf + 111, buf + 113));
  // 32 triplets are cut to 31 without an error: 17 + 93 + 2 = 112 bytes for H.264, with the same
  // size and count bytes as before.
  bytes more(96, 0xfc);
  EXPECT_EQ(93 + 19, ni_sei_build_captions(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H264, more.data(), more.size()));
  EXPECT_EQ(0x68, buf[6]);
  EXPECT_EQ(0xDF, buf[15]);
}

// The figures the ffprobe test looks for, such as 400, 3000, 1234, 5000, 7, 200 and 600, differ
// from one another, so a value read from the wrong bit position shows. Fields not set stay 0,
// which leaves the peak luminance tables out.
ni_dynamic_hdr_plus_t hdr_plus_sample()
{
  ni_dynamic_hdr_plus_t h{};
  h.application_version = 1;
  h.num_windows = 1;
  h.targeted_system_display_maximum_luminance = 400;
  ni_hdr_plus_window_t &w = h.params[0];
  w.maxscl[0] = 1000;
  w.maxscl[1] = 2000;
  w.maxscl[2] = 3000;
  w.average_maxrgb = 1234;
  w.num_distribution_maxrgb_percentiles = 2;
  w.distribution_maxrgb_percentage[0] = 1;
  w.distribution_maxrgb_percentile[0] = 100;
  w.distribution_maxrgb_percentage[1] = 99;
  w.distribution_maxrgb_percentile[1] = 5000;
  w.fraction_bright_pixels = 7;
  w.tone_mapping_flag = 1;
  w.knee_point_x = 100;
  w.knee_point_y = 200;
  w.num_bezier_curve_anchors = 2;
  w.bezier_curve_anchors[0] = 300;
  w.bezier_curve_anchors[1] = 600;
  return h;
}

TEST(SeiMessages, HdrPlusHeadAndBounds)
{
  context_holder h;
  uint8_t buf[NI_MAX_SEI_DATA];
  ni_dynamic_hdr_plus_t hdr = hdr_plus_sample();
  const int len = ni_sei_build_hdr_plus(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H265, &hdr);
  ASSERT_GT(len, 16);
  EXPECT_EQ((bytes{0, 0, 0, 1, 0x4e, 0x01, 0x04}), bytes(buf, buf + 7));
  EXPECT_EQ((bytes{0xb5, 0x00, 0x3c, 0x00, 0x01, 0x04, 0x01}), bytes(buf + 8, buf + 15));
  EXPECT_EQ(0x80, buf[len - 1]);
  // Eight bytes stand before the payload and one behind it, so buf[7] must be len - 9. The check
  // holds while no 03 is inserted, because the size byte does not count inserted bytes.
  EXPECT_EQ(len - 10, static_cast<int>(buf[7]) - 1); // size byte b + 1, no insertion in this payload
  // Counts out of range give -1 rather than a shortened message. The sample is built anew before
  // each case, so one field alone is the reason for the refusal.
  hdr.num_windows = 4;
  EXPECT_EQ(-1, ni_sei_build_hdr_plus(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H265, &hdr));
  hdr = hdr_plus_sample();
  hdr.params[0].num_bezier_curve_anchors = 16;
  EXPECT_EQ(-1, ni_sei_build_hdr_plus(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H265, &hdr));
  hdr = hdr_plus_sample();
  // A full peak luminance table does not fit one size byte: refused.
  hdr.targeted_system_display_actual_peak_luminance_flag = 1;
  hdr.num_rows_targeted_system_display_actual_peak_luminance = 25;
  hdr.num_cols_targeted_system_display_actual_peak_luminance = 25;
  EXPECT_EQ(-1, ni_sei_build_hdr_plus(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H265, &hdr));
  // The assignment inside the argument restores the valid sample before its address is taken.
  // H.264 then gives the same payload behind a header one byte shorter.
  EXPECT_EQ(len - 1, ni_sei_build_hdr_plus(h.ctx, buf, sizeof buf, NI_CODEC_FORMAT_H264, &(hdr = hdr_plus_sample())));
}

// ffprobe reads the messages out of a real stream: libx265 codes one small
// picture without SEI of its own, ours go in front of its first slice.
std::string run(const std::string &cmd)
{
  // Collects the standard output of the command until it ends. If the command cannot be started
  // the result is empty, and the searches in it then fail.
  std::string out;
  if (FILE *f = popen(cmd.c_str(), "r"))
  {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
      out.append(chunk, n);
    pclose(f);
  }
  return out;
}

// Checks the builders against an independent parser: the messages are placed in a stream coded by
// libx265 and ffprobe must give back the values that went in. Without the two tools the test is
// skipped.
TEST(SeiMessages, FfprobeReadsThemFromACodedStream)
{
  if (system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  char dir[] = "/tmp/zovoro_sei_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string base = dir;
  // The filter drops NAL type 39, the prefix SEI, so whatever SEI ffprobe reports in the end comes
  // from the builders under test.
  ASSERT_EQ(0, system(("ffmpeg -v error -f lavfi -i color=gray:s=176x144 -frames:v 1 -c:v libx265 -x265-params log-level=error:info=0 -bsf:v filter_units=remove_types=39 -f hevc " +
                       base + "/in.h265")
                          .c_str()));
  std::ifstream in(base + "/in.h265", std::ios::binary);
  bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(stream.size(), 8u);

  context_holder h("6rc", NI_CODEC_FORMAT_H265);
  // Room for five messages of the largest size. Each builder writes at the running offset and its
  // returned length moves that offset on, so the messages lie end to end.
  bytes sei(5 * NI_MAX_SEI_DATA);
  size_t at = 0;
  const std::vector<int32_t> r = bt2020_display();
  at += static_cast<size_t>(ni_sei_build_mastering_display(sei.data() + at, NI_MAX_SEI_DATA, NI_CODEC_FORMAT_H265, r.data()));
  at += static_cast<size_t>(ni_sei_build_content_light_level(sei.data() + at, NI_MAX_SEI_DATA, NI_CODEC_FORMAT_H265, 1000, 400));
  const bytes cc = {0xfc, 0x94, 0x20, 0xfc, 0x94, 0xae};
  at += static_cast<size_t>(ni_sei_build_captions(h.ctx, sei.data() + at, NI_MAX_SEI_DATA, NI_CODEC_FORMAT_H265, cc.data(), cc.size()));
  // A user data message begins with a 16-byte identifier; the three bytes behind it are the text.
  bytes udu(16 + 3, 0);
  for (int i = 0; i < 16; i++)
    udu[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  udu[16] = 'z';
  udu[17] = 'o';
  udu[18] = 0;
  const ni_dynamic_hdr_plus_t hdr = hdr_plus_sample();
  at += static_cast<size_t>(ni_sei_build_hdr_plus(h.ctx, sei.data() + at, NI_MAX_SEI_DATA, NI_CODEC_FORMAT_H265, &hdr));
  at += static_cast<size_t>(ni_sei_build_user_data_unregistered(sei.data() + at, NI_MAX_SEI_DATA, NI_CODEC_FORMAT_H265, udu.data(), udu.size()));
  // The unused tail has to go before the insertion, or its zeros would end up in the stream in
  // front of the slice.
  sei.resize(at);

  // In front of the first coded slice (NAL types 0 to 31).
  size_t slice = 0;
  // The NAL type is in bits 1 to 6 of the byte behind 00 00 01. Parameter sets have types from 32
  // up and are passed over, so the SEI lands behind them. Emulation prevention keeps 00 00 01 out
  // of the payloads, so each match is a real start code.
  for (size_t i = 0; i + 4 < stream.size(); i++)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] >> 1) & 0x3f) < 32)
    {
      // A start code may have a leading zero. Stepping back over it keeps the four bytes together
      // instead of splitting them with the inserted messages.
      slice = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
      break;
    }
  // Parameter sets come first in the stream, so 0 can just mean that no slice was found.
  ASSERT_GT(slice, 0u);
  stream.insert(stream.begin() + static_cast<long>(slice), sei.begin(), sei.end());
  {
    // The inner scope closes the file, and so flushes it, before ffprobe opens it.
    std::ofstream out(base + "/out.h265", std::ios::binary);
    out.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const std::string probe = run("ffprobe -v error -show_frames -of flat " + base + "/out.h265");
  system(("rm -rf " + base).c_str());
  EXPECT_NE(std::string::npos, probe.find("Mastering display metadata")) << probe;
  EXPECT_NE(std::string::npos, probe.find("red_x=\"35400/50000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("green_y=\"39850/50000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("white_point_x=\"15635/50000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("min_luminance=\"50/10000\"")) << probe;
  // The input was 1000 / 1. The message holds luminance in units of 1 / 10000, so the same value
  // returns as 10000000 / 10000.
  EXPECT_NE(std::string::npos, probe.find("max_luminance=\"10000000/10000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("max_content=1000")) << probe;
  EXPECT_NE(std::string::npos, probe.find("max_average=400")) << probe;
  EXPECT_NE(std::string::npos, probe.find("A53 Part 4 Closed Captions")) << probe;
  EXPECT_NE(std::string::npos, probe.find("User Data Unregistered SEI message")) << probe;
  EXPECT_NE(std::string::npos, probe.find("SMPTE2094-40")) << probe;
  EXPECT_NE(std::string::npos, probe.find("targeted_system_display_maximum_luminance=\"400/1\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("maxscl=\"3000/100000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("average_maxrgb=\"1234/100000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("distribution_maxrgb_percentile=\"5000/100000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("fraction_bright_pixels=\"7/1000\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("knee_point_y=\"200/4095\"")) << probe;
  EXPECT_NE(std::string::npos, probe.find("bezier_curve_anchors=\"600/1023\"")) << probe;
}

// A frame whose planes of 2000, 500 and 500 bytes fill the first 3000 bytes of the buffer; the
// side data goes behind them. The 0xCC filler reveals each byte the client wrote there. f points
// into buffer, so the holder must not be copied.
struct frame_holder
{
  ni_frame_t f{};
  bytes buffer;
  explicit frame_holder(size_t planes = 3000, size_t extra = 2048) : buffer(planes + extra, 0xCC)
  {
    f.p_buffer = buffer.data();
    f.buffer_size = static_cast<uint32_t>(buffer.size());
    f.p_data[0] = buffer.data();
    f.data_len[0] = 2000;
    f.p_data[1] = buffer.data() + 2000;
    f.data_len[1] = 500;
    f.p_data[2] = buffer.data() + 2500;
    f.data_len[2] = 500;
  }
  ~frame_holder() { ni_frame_wipe_aux_data(&f); }
  void add(uint32_t kind, const void *data, size_t size)
  {
    // The entry and its data are heap blocks that belong to the frame from here on; the destructor
    // releases them through ni_frame_wipe_aux_data.
    auto *e = static_cast<ni_frame_aux_data_t *>(calloc(1, sizeof(ni_frame_aux_data_t)));
    e->type = kind;
    e->data = static_cast<uint8_t *>(malloc(size));
    // The payload is copied, so callers may pass locals. The size is taken as given, which lets a
    // test plant an entry shorter than its kind needs.
    memcpy(e->data, data, size);
    e->size = static_cast<int32_t>(size);
    f.aux_data[f.nb_aux_data++] = e;
  }
};

// One buffer for each message kind. ni_enc_prep_aux_data fills them and ni_enc_copy_aux_data reads
// them, so both calls for a frame need the same object. They start uninitialised; the lengths in
// the frame tell which parts count.
struct sei_buffers
{
  uint8_t mdcv[NI_MAX_SEI_DATA], cll[NI_MAX_SEI_DATA], cc[NI_MAX_SEI_DATA], udu[NI_MAX_SEI_DATA],
      hdrp[NI_MAX_SEI_DATA];
};

TEST(SideData, FrameWithoutEntriesCarriesNothing)
{
  context_holder h;
  frame_holder fr;
  fr.f.reconf_len = 96; // left from a previous frame of a reused record
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(0u, fr.f.sei_total_len);
  EXPECT_EQ(0u, fr.f.reconf_len);
  EXPECT_EQ(0u, fr.f.preferred_characteristics_data_len);
  EXPECT_EQ(0, s);
  EXPECT_EQ(0, ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 0, 0));
  // With no change and no SEI not even an empty record is written: everything behind the planes
  // keeps its filler.
  for (size_t i = 3000; i < fr.buffer.size(); i++)
    ASSERT_EQ(0xCC, fr.buffer[i]) << i;
}

// A new period of 60 that arrives at frame 25 gives the offset 60 - 25 = 35. The change also fills
// the 96-byte record and turns the SEI decision from 0 to 1.
TEST(SideData, IntraPeriodOnFrame25)
{
  context_holder h;
  h.ctx->frame_num = 25;
  frame_holder fr;
  const int32_t period = 60;
  fr.add(NI_FRAME_AUX_DATA_INTRAPERIOD, &period, sizeof period);
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(35u, h.ctx->force_idr_intra_offset);
  EXPECT_EQ(NI_SET_CHANGE_PARAM_INTRA_PERIOD, h.change.enable_option);
  EXPECT_EQ(60, h.change.intraPeriod);
  EXPECT_EQ(96u, fr.f.reconf_len);
  EXPECT_EQ(1, s);
}

// Every row is an entry the session must turn down, for a value out of range, a mode that is not
// on or too few bytes. A refusal has to leave no flag in the record and no record length on the
// frame.
TEST(SideData, RefusedChangesLeaveTheRecordUntouched)
{
  struct row
  {
    uint32_t kind;
    bytes data;
  };
  auto i32 = [](std::initializer_list<int32_t> v) {
    bytes b;
    for (int32_t x : v)
      b.insert(b.end(), reinterpret_cast<const uint8_t *>(&x), reinterpret_cast<const uint8_t *>(&x) + 4);
    return b;
  };
  const row rows[] = {
      {NI_FRAME_AUX_DATA_INTRAPERIOD, i32({1025})},
      {NI_FRAME_AUX_DATA_FRAMERATE, i32({0, 1})},
      {NI_FRAME_AUX_DATA_FRAMERATE, i32({70000, 1})},
      {NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, i32({5})},
      {NI_FRAME_AUX_DATA_CRF, i32({23})}, // not in CRF mode
      {NI_FRAME_AUX_DATA_SLICE_ARG, {4, 0}}, // slice_mode 0
      {NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, i32({100000})}, // no low delay
      {NI_FRAME_AUX_DATA_VUI, i32({2, 1, 1, 1, 1, 1, 0})},
      {NI_FRAME_AUX_DATA_BITRATE, {1, 2}}, // shorter than its payload
  };
  // Context and frame are new for each row, so a flag that slipped through in one row cannot show
  // up in the next.
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.kind);
    log_capture logs;
    context_holder h;
    frame_holder fr;
    fr.add(r.kind, r.data.data(), r.data.size());
    sei_buffers b;
    int s = 0;
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(0u, h.change.enable_option);
    EXPECT_EQ(0u, fr.f.reconf_len);
  }
}

// The request of 3000000 and the entry of 1000000 differ, so the record tells which one won.
// Setting the request back to -1 is what keeps it from being applied to the following frame.
TEST(SideData, PendingRequestWinsOverTheEntryAndIsReset)
{
  context_holder h;
  h.ctx->target_bitrate = 3000000;
  frame_holder fr;
  const int32_t entry = 1000000;
  fr.add(NI_FRAME_AUX_DATA_BITRATE, &entry, sizeof entry);
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(3000000, h.change.bitRate);
  EXPECT_EQ(-1, h.ctx->target_bitrate);
  EXPECT_EQ(3000000, h.ctx->last_bitrate); // what a sequence change reopens with
  EXPECT_EQ(NI_SET_CHANGE_PARAM_RC_TARGET_RATE, h.change.enable_option);
}

// The VBV rate and buffer requests are two: each wins over its own entry
// only, and an invalid buffer size leaves the rate standing.
TEST(SideData, PendingVbvRequestsStandApart)
{
  log_capture logs;
  sei_buffers b;
  int s = 0;
  {
    // The rate is valid and the buffer size of 5000 is not. The VBV flag is still set for the
    // rate, the buffer field stays 0, and both requests are used up, the refused one included.
    context_holder h;
    h.ctx->reconfig_vbv_max_rate = 6000000;
    h.ctx->reconfig_vbv_buffer_size = 5000;
    frame_holder fr;
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(NI_SET_CHANGE_PARAM_VBV, h.change.enable_option);
    EXPECT_EQ(6000000u, h.change.vbvMaxRate);
    EXPECT_EQ(0, h.change.vbvBufferSize);
    EXPECT_EQ(0, h.ctx->reconfig_vbv_max_rate);
    EXPECT_EQ(0, h.ctx->reconfig_vbv_buffer_size);
    EXPECT_NE(std::string::npos, logs.joined().find("invalid frame aux data vbvBufferSize 5000"));
  }
  context_holder h;
  // Just the buffer size is pending now. It replaces the entry of 500, while the entry's rate of
  // 7000000 stands because no rate was requested.
  h.ctx->reconfig_vbv_buffer_size = 2000;
  frame_holder fr;
  const int32_t rate = 7000000, buffer = 500;
  fr.add(NI_FRAME_AUX_DATA_VBV_MAX_RATE, &rate, sizeof rate);
  fr.add(NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, &buffer, sizeof buffer);
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(7000000u, h.change.vbvMaxRate);
  EXPECT_EQ(2000, h.change.vbvBufferSize);
}

TEST(SideData, AreaLayoutFollowsTheRecordSizeOfTheFirmware)
{
  // Behind the planes come the metadata record, the 96-byte reconfiguration record and the SEI. A
  // wrong record size would shift everything the device reads after it, so each of the three sizes
  // is checked byte by byte.
  for (auto [fw, record] : {std::pair<const char *, size_t>{"6rc", 72}, {"6Q", 64}, {"6P", 56}})
  {
    SCOPED_TRACE(fw);
    context_holder h(fw);
    frame_holder fr;
    const bytes payload(20, 0x41);
    fr.add(NI_FRAME_AUX_DATA_UDU_SEI, payload.data(), payload.size());
    sei_buffers b;
    int s = 0;
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    // 20 payload bytes, one size byte and the 8 fixed bytes of an H.265 message.
    ASSERT_EQ(29u, fr.f.sei_total_len);
    ASSERT_EQ(0, ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 0, 0));
    const size_t area = 3000 + record;
    for (size_t i = 3000; i < area; i++)
      ASSERT_EQ(0xCC, fr.buffer[i]) << i; // the metadata record is not ours
    // No change was asked for, yet the place of the reconfiguration record is kept and zeroed,
    // because the SEI has its fixed position behind it.
    for (size_t i = area; i < area + 96; i++)
      ASSERT_EQ(0, fr.buffer[i]) << i;
    EXPECT_EQ(bytes(b.udu, b.udu + 29), bytes(fr.buffer.begin() + static_cast<long>(area + 96),
                                              fr.buffer.begin() + static_cast<long>(area + 96 + 29)));
    for (size_t i = area + 96 + 29; i < fr.buffer.size(); i++)
      ASSERT_EQ(0xCC, fr.buffer[i]) << i;
  }
}

TEST(SideData, AreaThatDoesNotFitIsRefused)
{
  log_capture logs;
  context_holder h;
  // 100 bytes are left behind the planes, while 72 for the metadata, 96 for the record and 209 for
  // the message are needed.
  frame_holder fr(3000, 100);
  const bytes payload(200, 0x41);
  fr.add(NI_FRAME_AUX_DATA_UDU_SEI, payload.data(), payload.size());
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM,
            ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 0, 0));
  // The size must be checked before the first byte is written, so a refused frame keeps its filler
  // right up to the end of the buffer.
  for (size_t i = 3000; i < fr.buffer.size(); i++)
    ASSERT_EQ(0xCC, fr.buffer[i]) << i;
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM,
            ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 2, 0));
}

// One frame with the BT.2020 mastering display and a light level of
// 1000/400, prepared with the SEI decision s; the frame's SEI total.
uint32_t store_hdr(context_holder &h, sei_buffers &b, int s)
{
  const std::vector<int32_t> r = bt2020_display();
  // The entry is 88 bytes long; the 80 bytes of fractions go first and the last 8 stay zero.
  bytes md(88, 0);
  memcpy(md.data(), r.data(), 80);
  const uint16_t cll[2] = {1000, 400};
  // The frame and its entries end with this function. What later frames can repeat is what the
  // context and the buffers b have kept.
  frame_holder fr;
  fr.add(NI_FRAME_AUX_DATA_MASTERING_DISPLAY_METADATA, md.data(), md.size());
  fr.add(NI_FRAME_AUX_DATA_CONTENT_LIGHT_LEVEL, cll, sizeof cll);
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  return fr.f.sei_total_len;
}

TEST(SideData, StoredHdrDataRepeatsWhileSelected)
{
  context_holder h;
  sei_buffers b;
  EXPECT_EQ(34u + 13u, store_hdr(h, b, 1));
  // This frame has no entries of its own, so lengths of 34 and 13 can come from the stored data
  // alone.
  frame_holder next;
  int s = 1;
  ni_enc_prep_aux_data(h.ctx, &next.f, &next.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(34u, next.f.sei_hdr_mastering_display_color_vol_len);
  EXPECT_EQ(13u, next.f.sei_hdr_content_light_level_info_len);
  frame_holder unselected;
  // The same stored data with the SEI decision at 0: the frame must carry nothing, although the
  // context still holds both messages.
  s = 0;
  ni_enc_prep_aux_data(h.ctx, &unselected.f, &unselected.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(0u, unselected.f.sei_total_len);
}

// An entry on a frame the SEI decision leaves out is stored with the lengths
// of its messages, and sent with the next selected frame.
TEST(SideData, StoredHdrDataWaitsForASelectedFrame)
{
  context_holder h;
  sei_buffers b;
  // The messages are left out of this frame, but their lengths are worked out all the same. The 9
  // below is the 8 bytes of maximum and minimum luminance plus the inserted 03.
  EXPECT_EQ(0u, store_hdr(h, b, 0));
  EXPECT_EQ(34, h.ctx->sei_hdr_mastering_display_color_vol_len);
  EXPECT_EQ(9, h.ctx->mdcv_max_min_lum_data_len); // minimum luminance 00 00 00 32 gets its 03
  EXPECT_EQ(13, h.ctx->sei_hdr_content_light_level_info_len);
  frame_holder next;
  int s = 1;
  ni_enc_prep_aux_data(h.ctx, &next.f, &next.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  // The next selected frame has no entry and still carries both messages at full length, 34 + 13.
  EXPECT_EQ(34u + 13u, next.f.sei_total_len);
}

} // namespace

namespace {

// AV1 gets a log line and no HDR10+ message. For the other two codecs it is the only message on
// the frame, so its length equals the SEI total.
TEST(SideData, HdrPlusEntryOnlyForAvcAndHevc)
{
  for (auto codec : {NI_CODEC_FORMAT_H265, NI_CODEC_FORMAT_H264, NI_CODEC_FORMAT_AV1})
  {
    SCOPED_TRACE(codec);
    log_capture logs;
    context_holder h("6rc", codec);
    frame_holder fr;
    const ni_dynamic_hdr_plus_t hdr = hdr_plus_sample();
    fr.add(NI_FRAME_AUX_DATA_HDR_PLUS, &hdr, sizeof hdr);
    sei_buffers b;
    int s = 0;
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, codec, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    if (codec == NI_CODEC_FORMAT_AV1)
    {
      EXPECT_EQ(0u, fr.f.sei_hdr_plus_len);
      EXPECT_NE(std::string::npos, logs.joined().find("ni_enc_prep_aux_data: codec 4 not supported for HDR10+ SEI !\n"));
    } else
    {
      EXPECT_GT(fr.f.sei_hdr_plus_len, 10u);
      EXPECT_EQ(fr.f.sei_hdr_plus_len, fr.f.sei_total_len);
    }
  }
}

} // namespace

namespace {

// With ROI on, the area holds the record and a neutral map of the context's
// length between the record and the SEI, and the frame reserves it.
TEST(SideData, RoiOnReservesAZeroMap)
{
  context_holder h;
  h.p->cfg_enc_params.roi_enable = 1;
  h.ctx->roi_len = 64;
  frame_holder fr;
  // The caller has already reserved the 72-byte metadata record of this firmware. The preparation
  // adds the map's 64 bytes to that figure instead of replacing it.
  fr.f.extra_data_len = 72;
  const bytes payload(10, 0x41);
  fr.add(NI_FRAME_AUX_DATA_UDU_SEI, payload.data(), payload.size());
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  // The two calls divide the work: the preparation reserves the space and leaves roi_len at 0,
  // then the copy writes the zero map and announces its length.
  EXPECT_EQ(0u, fr.f.roi_len); // no map of its own
  EXPECT_EQ(72u + 64u, fr.f.extra_data_len);
  ASSERT_EQ(0, ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 0, 0));
  EXPECT_EQ(64u, fr.f.roi_len); // the zero map the device reads
  const size_t area = 3000 + 72;
  // 96 bytes of empty record and 64 bytes of neutral map, both zero. That puts the SEI at area +
  // 160.
  for (size_t i = area; i < area + 96 + 64; i++)
    ASSERT_EQ(0, fr.buffer[i]) << i;
  EXPECT_EQ(bytes(b.udu, b.udu + fr.f.sei_user_data_unreg_len),
            bytes(fr.buffer.begin() + long(area + 160), fr.buffer.begin() + long(area + 160 + fr.f.sei_user_data_unreg_len)));
  EXPECT_EQ(0xCC, fr.buffer[area + 160 + fr.f.sei_user_data_unreg_len]);
}

// Edges are in pixels and the quantiser offset is the fraction num / den. self_size is the stride
// through an array of regions, so it has to be the real record size; the refusal cases overwrite
// it.
ni_region_of_interest_t region(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t num, int32_t den)
{
  ni_region_of_interest_t r{};
  r.self_size = sizeof r;
  r.left = left;
  r.top = top;
  r.right = right;
  r.bottom = bottom;
  r.qoffset.num = num;
  r.qoffset.den = den;
  return r;
}

// Runs the preparation and the copy of one frame; the map bytes behind the
// record (empty when the copy was refused).
bytes roi_frame(context_holder &h, const std::vector<ni_region_of_interest_t> &rois, bool with_entry = true)
{
  // The default of 2048 spare bytes would be too few: 72 + 96 + a map of 1920 already makes 2088.
  frame_holder fr(3000, 4096);
  fr.f.extra_data_len = 72;
  if (with_entry)
    fr.add(NI_FRAME_AUX_DATA_REGIONS_OF_INTEREST, rois.data(), rois.size() * sizeof(ni_region_of_interest_t));
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, h.ctx->codec_format, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(72u + h.ctx->roi_len, fr.f.extra_data_len);
  if (ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, h.ctx->codec_format, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 0, 0))
    return {};
  const size_t map = 3000 + 72 + 96;
  // No SEI is on this frame, so the byte right behind the map must still be filler.
  EXPECT_EQ(0xCC, fr.buffer[map + h.ctx->roi_len]);
  return bytes(fr.buffer.begin() + long(map), fr.buffer.begin() + long(map + h.ctx->roi_len));
}

// 352x288 HEVC: 6x5 blocks of 64x64 in raster order; the first region wins
// where two overlap, a block touched by a region belongs to it.
TEST(SideData, RoiMapFromRegions)
{
  context_holder h;
  h.p->cfg_enc_params.roi_enable = 1;
  // 6 x 5 = 30 blocks at 64 bytes each. One byte per block is used, at the front, and the rest
  // stays zero.
  h.ctx->roi_len = 1920;
  const bytes map = roi_frame(h, {region(0, 0, 64, 64, -1, 1), region(32, 0, 200, 100, 1, 5)});
  ASSERT_EQ(1920u, map.size());
  bytes want(1920, 0);
  want[0] = 50; // -(-1 x 25) = 25, times 2
  // The region from (32, 0) to (200, 100) touches columns 0 to 3 of rows 0 and 1. Block 0 already
  // belongs to the first region, which leaves 1 to 3 and 6 to 9. An offset of 1/5 gives -(0.2 x
  // 25) = -5, doubled to -10 or 0xF6.
  for (size_t i : {1, 2, 3, 6, 7, 8, 9})
    want[i] = 0xF6; // -5 x 2
  EXPECT_EQ(want, map);
  // 22 is the starting QP to which the mean offset is added. One block at 25 and seven at -5 sum
  // to -10 over 30 blocks, which rounds to nothing.
  EXPECT_EQ(22u, h.ctx->roi_avg_qp); // mean (25 - 35) / 30 rounds to 0

  // A region that passes the picture is clamped to it; one offset clamps to 25.
  h.ctx->roi_avg_qp = 0;
  // The offset of -3 is clamped to -1, so all 30 blocks get 25, doubled to 50, and the average QP
  // is 22 + 25 = 47. The bytes behind block 29 stay zero.
  const bytes whole = roi_frame(h, {region(-500, -500, 100000, 100000, -3, 1)});
  ASSERT_EQ(1920u, whole.size());
  EXPECT_EQ(bytes(30, 50), bytes(whole.begin(), whole.begin() + 30));
  EXPECT_EQ(bytes(1890, 0), bytes(whole.begin() + 30, whole.end()));
  EXPECT_EQ(47u, h.ctx->roi_avg_qp);

  // Negative offsets: the average stays a QP, never wraps below 0.
  const bytes negative = roi_frame(h, {region(0, 0, 352, 288, 1, 1)});
  // Block 29 is the last of the picture, so the region has reached the lower right corner. The
  // average would be 22 - 25 = -3 and is held at 0.
  EXPECT_EQ(static_cast<uint8_t>(-50), negative[29]);
  EXPECT_EQ(0u, h.ctx->roi_avg_qp);
}

TEST(SideData, RoiMapLevelsAvcBlocksAndRefusals)
{
  context_holder h("6rc", NI_CODEC_FORMAT_H264);
  // The context was built for 352x288. This call resets the parameters for the smaller picture, so
  // the ROI switches have to be set after it.
  ni_encoder_init_default_params(h.p, 30, 1, 5000000, 176, 144, NI_CODEC_FORMAT_H264);
  h.p->cfg_enc_params.roi_enable = 1;
  h.p->cfg_enc_params.customize_roi_qp_level = 1;
  h.ctx->roi_len = 448; // 176x144 / 64, up to a multiple of 64
  // Levels: 1/2 gives 5 with the mode bit; 3/2 (15) is out of range and
  // skipped; a zero denominator is skipped with its message.
  {
    log_capture logs;
    const bytes map = roi_frame(h, {region(16, 16, 32, 32, 1, 2), region(0, 0, 176, 144, 3, 2),
                                    region(0, 0, 176, 144, 1, 0)});
    ASSERT_EQ(448u, map.size());
    bytes want(448, 0);
    // The region from 16 to 32 covers a single block, since its right and lower edges are
    // exclusive. Level 5 is doubled and the mode bit added: 5 x 2 + 1 = 11.
    want[11 + 1] = 11; // row 1 of 11 blocks of 16x16, column 1
    EXPECT_EQ(want, map);
    EXPECT_NE(std::string::npos, logs.joined().find("ni_region_of_interest_t.qoffset.den must not be zero."));
  }
  // Without an entry the map is neutral, unless cacheRoi keeps the last one.
  EXPECT_EQ(bytes(448, 0), roi_frame(h, {}, false));
  h.p->cacheRoi = 1;
  // The frame just before had a neutral map, yet the level returns: a frame without an entry does
  // not wipe the map kept from the last one that had regions.
  EXPECT_EQ(11, roi_frame(h, {}, false)[12]);
  h.p->cacheRoi = 0;

  // A self_size of 0, smaller than the record, or not dividing the size
  // gives no map, never a division by zero.
  for (uint32_t self_size : {0u, 4u, 100u})
  {
    SCOPED_TRACE(self_size);
    log_capture logs;
    ni_region_of_interest_t r = region(0, 0, 176, 144, -1, 1);
    // The record is 28 bytes long. 0 would be the divisor, 4 is shorter than a record, and 100
    // does not divide 28. The offset of -1 would mark every block if one of them were accepted.
    r.self_size = self_size;
    EXPECT_EQ(bytes(448, 0), roi_frame(h, {r}));
    EXPECT_NE(std::string::npos, logs.joined().find("Invalid ni_region_of_interest_t.self_size, aux_data size 28 self_size"));
  }
}

// The record carries the CRF as whole part and hundredths, rounded to the
// nearest hundredth (a float just below a whole value must not lose it).
TEST(SideData, CrfWholeAndHundredths)
{
  // Rounding can carry into the whole part: 25.999 is 25 and 99.9 hundredths, which must become 26
  // and 0, not 25 and 100 or 25 and 99.
  struct row
  {
    float crf;
    uint8_t whole, hundredths;
  } rows[] = {{23.45f, 23, 45}, {25.999f, 26, 0}, {50.996f, 51, 0}, {0.5f, 0, 50}, {51.0f, 51, 0}};
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.crf);
    context_holder h;
    // The session has to be in CRF mode, or the entry is refused as in the table of refusals. Here
    // the float parameter turns the mode on, further down the integer one does.
    h.p->cfg_enc_params.crfFloat = 20;
    frame_holder fr;
    fr.add(NI_FRAME_AUX_DATA_CRF_FLOAT, &r.crf, sizeof r.crf);
    sei_buffers b;
    int s = 0;
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(NI_SET_CHANGE_PARAM_CRF, h.change.enable_option);
    EXPECT_EQ(r.whole, h.change.crf);
    EXPECT_EQ(r.hundredths, h.change.crfDecimal);
  }
  // A pending request: whole part plus hundredths.
  context_holder h;
  h.p->cfg_enc_params.crf = 28;
  h.ctx->reconfig_crf = 30;
  // The decimal part counts hundredths, so 30 and 7 mean 30.07, not 30.7.
  h.ctx->reconfig_crf_decimal = 7;
  frame_holder fr;
  sei_buffers b;
  int s = 0;
  ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(30, h.change.crf);
  EXPECT_EQ(7, h.change.crfDecimal);
  EXPECT_EQ(-1, h.ctx->reconfig_crf);
  EXPECT_EQ(0, h.ctx->reconfig_crf_decimal);

  // The request is used once: the next frame's own entry is not shadowed by
  // what is left of it, and no stale value is judged and refused.
  log_capture logs;
  // h.change still holds 30 and 7 from the frame before. The integer entry of 25 must replace both
  // parts, so the hundredths have to go back to 0.
  frame_holder next;
  const int32_t crf = 25;
  next.add(NI_FRAME_AUX_DATA_CRF, &crf, sizeof crf);
  ni_enc_prep_aux_data(h.ctx, &next.f, &next.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(25, h.change.crf);
  EXPECT_EQ(0, h.change.crfDecimal);
  EXPECT_EQ(std::string::npos, logs.joined().find("crf value")) << logs.joined();
}

// Gives the values as they lie in memory. The expected fields below are written low byte first, so
// the tables count on a little-endian host.
bytes le(std::initializer_list<int32_t> v)
{
  bytes b;
  for (int32_t x : v)
    b.insert(b.end(), reinterpret_cast<const uint8_t *>(&x), reinterpret_cast<const uint8_t *>(&x) + 4);
  return b;
}

// Kinds 8 and 10 to 21 into the reconfiguration record: the whole 96 bytes
// after one frame, so that a field at the wrong offset, a missing flag or a
// stray write all show. Session 352x288 HEVC, 5 Mbit/s, 30/1.
TEST(SideData, ChangesIntoTheRecord)
{
  // Bytes expected at an offset of the record, which is zero elsewhere.
  struct patch
  {
    size_t at;
    bytes data;
  };
  struct row
  {
    // setup changes the session before the frame is prepared, entries go on the frame in the given
    // order, and flags are the expected first four bytes of the record. Flags of 0 mean that the
    // change was refused and the record stays all zero.
    const char *name;
    std::function<void(context_holder &)> setup;
    std::vector<std::pair<uint32_t, bytes>> entries;
    uint32_t flags;
    std::vector<patch> fields;
  };
  auto none = [](context_holder &) {};
  // A maximum frame size is accepted in low delay mode, a slice argument with slice mode on.
  // Without these settings the rows would be refused for the wrong reason.
  auto low_delay = [](context_holder &h) { h.p->low_delay_mode = 1; };
  auto slices = [](context_holder &h) { h.p->cfg_enc_params.slice_mode = 1; };
  // The fields are narrower than the entries in places. The seven VUI integers become nine bytes:
  // four single bytes, two 16-bit aspect values and one byte. A frame size is stored in units of
  // 2000 bytes, so 100000 gives 50 and 6000 gives 3.
  const row rows[] = {
      {"BitRate", none, {{NI_FRAME_AUX_DATA_BITRATE, le({3000000})}}, 0x100, {{4, {0xc0, 0xc6, 0x2d, 0x00}}}},
      {"Vui", none, {{NI_FRAME_AUX_DATA_VUI, le({1, 9, 16, 9, 16, 9, 1})}}, 0x01000000,
       {{56, {1, 9, 16, 9, 16, 0, 9, 0, 1}}}},
      {"VuiLargestAspect", none, {{NI_FRAME_AUX_DATA_VUI, le({0, 2, 2, 2, 65535, 1, 0})}}, 0x01000000,
       {{56, {0, 2, 2, 2, 0xff, 0xff, 1, 0, 0}}}},
      {"VuiAspectTooLarge", none, {{NI_FRAME_AUX_DATA_VUI, le({0, 2, 2, 2, 65536, 1, 0})}}, 0, {}},
      {"VuiFullRange2", none, {{NI_FRAME_AUX_DATA_VUI, le({0, 2, 2, 2, 1, 1, 2})}}, 0, {}},
      {"LtrInterval", none, {{NI_FRAME_AUX_DATA_LTR_INTERVAL, le({5})}}, 0x04000000, {{84, {5, 0, 0, 0}}}},
      {"LtrIntervalZero", none, {{NI_FRAME_AUX_DATA_LTR_INTERVAL, le({0})}}, 0, {}},
      {"InvalidReferenceZero", none, {{NI_FRAME_AUX_DATA_INVALID_REF_FRAME, le({0})}}, 0x02000000, {{80, {0, 0, 0, 0}}}},
      {"InvalidReference", none, {{NI_FRAME_AUX_DATA_INVALID_REF_FRAME, le({300})}}, 0x02000000,
       {{80, {0x2c, 0x01, 0, 0}}}},
      {"InvalidReferenceNone", none, {{NI_FRAME_AUX_DATA_INVALID_REF_FRAME, le({-1})}}, 0, {}},
      {"FrameRateWhole", none, {{NI_FRAME_AUX_DATA_FRAMERATE, le({60, 2})}}, 0x08000000,
       {{88, {60, 0, 0, 0, 2, 0, 0, 0}}}},
      // 12.5 is not whole: (12 + 1) x 1000 / 1001.
      {"FrameRateFraction", none, {{NI_FRAME_AUX_DATA_FRAMERATE, le({25, 2})}}, 0x08000000,
       {{88, {0xc8, 0x32, 0, 0, 0xe9, 0x03, 0, 0}}}},
      {"FrameRateZeroDenominator", none, {{NI_FRAME_AUX_DATA_FRAMERATE, le({30, 0})}}, 0, {}},
      // Least size: 5000000 / 30 x 1 / 16000 = 10 units of 2000 bytes.
      {"MaxFrameSize", low_delay, {{NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, le({100000})}}, 0x10000000, {{78, {50, 0}}}},
      {"MaxFrameSizeLeast", low_delay, {{NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, le({20000})}}, 0x10000000, {{78, {10, 0}}}},
      {"MaxFrameSizeTooSmall", low_delay, {{NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, le({19999})}}, 0, {}},
      {"MaxFrameSizeCapped", low_delay, {{NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, le({200000000})}}, 0x10000000,
       {{78, {0x66, 0xc2}}}},
      // The frame's own bit rate change sets the least size: 1000000 / 30 / 16000 = 2.
      {"MaxFrameSizeWithPendingBitRate", low_delay,
       {{NI_FRAME_AUX_DATA_BITRATE, le({1000000})}, {NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, le({6000})}}, 0x10000100,
       {{4, {0x40, 0x42, 0x0f, 0}}, {78, {3, 0}}}},
      {"QpLimits", none, {{NI_FRAME_AUX_DATA_MAX_MIN_QP, le({10, 40, 5, 12, 45})}}, 0x400,
       {{24, {10, 0, 0, 0, 40, 0, 0, 0, 5, 0, 0, 0, 12, 0, 0, 0, 45, 0, 0, 0}}}},
      {"QpLimitsWithoutMaxI", none, {{NI_FRAME_AUX_DATA_MAX_MIN_QP, le({10, 0, 5, 12, 45})}}, 0, {}},
      {"VbvBoth", none, {{NI_FRAME_AUX_DATA_VBV_MAX_RATE, le({6000000})}, {NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, le({1000})}},
       0x40000000, {{16, {0xe8, 0x03, 0, 0}}, {72, {0x80, 0x8d, 0x5b, 0}}}},
      {"VbvBufferAlone", none, {{NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, le({10})}}, 0x40000000, {{16, {10, 0, 0, 0}}}},
      {"VbvBufferTooLarge", none, {{NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, le({3001})}}, 0, {}},
      // An invalid buffer size is no change of its own; the rate still goes.
      {"VbvValidRateInvalidBuffer", none,
       {{NI_FRAME_AUX_DATA_VBV_MAX_RATE, le({6000000})}, {NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, le({5})}}, 0x40000000,
       {{72, {0x80, 0x8d, 0x5b, 0}}}},
      // 288 rows: 5 slices of 64 lines at most.
      {"SliceArg", slices, {{NI_FRAME_AUX_DATA_SLICE_ARG, {5, 0}}}, 0x1000, {{70, {5, 0}}}},
      {"SliceArgAboveRows", slices, {{NI_FRAME_AUX_DATA_SLICE_ARG, {6, 0}}}, 0, {}},
      {"SliceArgAv1",
       [](context_holder &h) {
         // Slice mode is on and 2 is a small argument, so the codec is the one thing left to
         // refuse.
         h.p->cfg_enc_params.slice_mode = 1;
         h.ctx->codec_format = NI_CODEC_FORMAT_AV1;
       },
       {{NI_FRAME_AUX_DATA_SLICE_ARG, {2, 0}}}, 0, {}},
      // AVC at 4096 lines: 256 rows of 16, the argument capped at 127.
      {"SliceArgCapped",
       [](context_holder &h) {
         h.p->cfg_enc_params.slice_mode = 1;
         h.p->source_height = 4096;
         h.ctx->codec_format = NI_CODEC_FORMAT_H264;
       },
       {{NI_FRAME_AUX_DATA_SLICE_ARG, {200, 0}}}, 0x1000, {{70, {127, 0}}}},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    log_capture logs;
    context_holder h;
    r.setup(h);
    frame_holder fr;
    for (const auto &[kind, data] : r.entries)
      fr.add(kind, data.data(), data.size());
    sei_buffers b;
    int s = 0;
    // The codec comes from the context because a row's setup may have changed it.
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, h.ctx->codec_format, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    // The expected record is put together from zeros, the flags and the listed fields, then
    // compared as a whole. That is how a byte written outside the fields is caught.
    bytes want(NI_ENC_CHANGE_PARAMS_SIZE, 0);
    memcpy(want.data(), &r.flags, 4);
    for (const patch &f : r.fields)
      std::copy(f.data.begin(), f.data.end(), want.begin() + static_cast<long>(f.at));
    const auto *rec = reinterpret_cast<const uint8_t *>(&h.change);
    EXPECT_EQ(want, bytes(rec, rec + NI_ENC_CHANGE_PARAMS_SIZE));
    EXPECT_EQ(r.flags ? 96u : 0u, fr.f.reconf_len);
    // What the frame carries to the device is the record as it stands.
    if (r.flags)
    {
      ASSERT_EQ(0, ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, h.ctx->codec_format, b.mdcv, b.cll, b.cc, b.udu,
                                        b.hdrp, 0, 0));
      // 72 is the metadata record of the "6rc" firmware that context_holder uses by default.
      const auto area = fr.buffer.begin() + 3000 + 72;
      EXPECT_EQ(want, bytes(area, area + NI_ENC_CHANGE_PARAMS_SIZE));
    }
  }
}

// The caller's pending requests: each wins over the frame's entry of its
// kind, goes into the record once and is then no longer pending, so the next
// frame (without entries) changes nothing.
TEST(SideData, PendingRequestsWinOnce)
{
  // request sets the pending value in the context and entry is the rival on the frame. then holds
  // extra checks and may be empty, so it is tested before it is called.
  struct row
  {
    const char *name;
    std::function<void(context_holder &)> request;
    std::pair<uint32_t, bytes> entry;
    uint32_t flag;
    size_t at;
    bytes field;
    std::function<void(const context_holder &)> then = {};
  };
  // Request and entry differ in every row, so the field tells which one was used. For the frame
  // size the request of 40000 gives 40000 / 2000 = 20, where the entry would have given 50.
  const row rows[] = {
      {"IntraPeriod", [](context_holder &h) { h.ctx->reconfig_intra_period = 30; },
       {NI_FRAME_AUX_DATA_INTRAPERIOD, le({60})}, 0x80000000, 48, {30, 0, 0, 0}},
      {"LtrInterval", [](context_holder &h) { h.ctx->ltr_interval = 7; }, {NI_FRAME_AUX_DATA_LTR_INTERVAL, le({5})},
       0x04000000, 84, {7, 0, 0, 0}},
      {"InvalidReference", [](context_holder &h) { h.ctx->ltr_frame_ref_invalid = 9; },
       {NI_FRAME_AUX_DATA_INVALID_REF_FRAME, le({300})}, 0x02000000, 80, {9, 0, 0, 0}},
      {"FrameRate",
       [](context_holder &h) {
         h.ctx->framerate.framerate_num = 50;
         h.ctx->framerate.framerate_denom = 1;
       },
       {NI_FRAME_AUX_DATA_FRAMERATE, le({60, 2})}, 0x08000000, 88, {50, 0, 0, 0, 1, 0, 0, 0},
       [](const context_holder &h) { // what a sequence change reopens with
         EXPECT_EQ(50, h.ctx->last_framerate.framerate_num);
         EXPECT_EQ(1, h.ctx->last_framerate.framerate_denom);
       }},
      {"Vui", [](context_holder &h) { h.ctx->vui = {1, 9, 16, 9, 4, 3, 1}; },
       {NI_FRAME_AUX_DATA_VUI, le({0, 2, 2, 2, 16, 9, 0})}, 0x01000000, 56, {1, 9, 16, 9, 4, 0, 3, 0, 1}},
      {"MaxFrameSize",
       [](context_holder &h) {
         h.p->low_delay_mode = 1;
         h.ctx->max_frame_size = 40000;
       },
       {NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, le({100000})}, 0x10000000, 78, {20, 0}},
      {"SliceArg",
       [](context_holder &h) {
         h.p->cfg_enc_params.slice_mode = 1;
         h.ctx->reconfig_slice_arg = 3;
       },
       {NI_FRAME_AUX_DATA_SLICE_ARG, {5, 0}}, 0x1000, 70, {3, 0}},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    log_capture logs;
    context_holder h;
    r.request(h);
    sei_buffers b;
    int s = 0;
    frame_holder fr;
    fr.add(r.entry.first, r.entry.second.data(), r.entry.second.size());
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    bytes want(NI_ENC_CHANGE_PARAMS_SIZE, 0);
    memcpy(want.data(), &r.flag, 4);
    std::copy(r.field.begin(), r.field.end(), want.begin() + static_cast<long>(r.at));
    const auto *rec = reinterpret_cast<const uint8_t *>(&h.change);
    EXPECT_EQ(want, bytes(rec, rec + NI_ENC_CHANGE_PARAMS_SIZE));
    EXPECT_EQ(96u, fr.f.reconf_len);
    if (r.then)
      r.then(h);

    frame_holder next;
    // The test clears the record itself, so a flag found after the second preparation can come
    // just from a request that is still pending.
    h.change = {};
    ni_enc_prep_aux_data(h.ctx, &next.f, &next.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(0u, next.f.reconf_len);
    EXPECT_EQ(0u, h.change.enable_option);
  }
}

// Kind 11 and the pending requests that act on the frame itself rather than
// on the record: the long-term reference flags and a forced IDR picture,
// each used once.
TEST(SideData, FrameFlagsAndForcedIdr)
{
  context_holder h;
  sei_buffers b;
  int s = 0;
  {
    frame_holder fr;
    // The first byte marks the current picture as a long-term reference, the second lets it use
    // one. Both are copied to the frame and no record is made for them.
    const uint8_t ltr[2] = {1, 1};
    fr.add(NI_FRAME_AUX_DATA_LONG_TERM_REF, ltr, sizeof ltr);
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(1, fr.f.use_cur_src_as_long_term_pic);
    EXPECT_EQ(1, fr.f.use_long_term_ref);
    EXPECT_EQ(0u, fr.f.reconf_len);
  }
  {
    // The request is the opposite of the entry in both flags, so a mix of the two would show as
    // well.
    h.ctx->ltr_to_set.use_cur_src_as_long_term_pic = 1;
    h.ctx->ltr_to_set.use_long_term_ref = 0;
    h.ctx->force_idr_frame = 1;
    frame_holder fr;
    const uint8_t ltr[2] = {0, 1}; // the pending request wins
    fr.add(NI_FRAME_AUX_DATA_LONG_TERM_REF, ltr, sizeof ltr);
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(1, fr.f.use_cur_src_as_long_term_pic);
    EXPECT_EQ(0, fr.f.use_long_term_ref);
    EXPECT_EQ(1, fr.f.force_key_frame);
    EXPECT_EQ(3, fr.f.ni_pict_type);
    EXPECT_EQ(0, h.ctx->force_idr_frame);
    EXPECT_EQ(0, h.ctx->ltr_to_set.use_cur_src_as_long_term_pic);
  }
  // No entries and no new requests: the flags, the key frame mark and the picture type must all be
  // back at 0.
  frame_holder next;
  ni_enc_prep_aux_data(h.ctx, &next.f, &next.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(0, next.f.force_key_frame);
  EXPECT_EQ(0, next.f.ni_pict_type);
  EXPECT_EQ(0, next.f.use_cur_src_as_long_term_pic);
  EXPECT_EQ(0u, h.change.enable_option);
}

// The alternative transfer characteristics SEI goes with every frame the SEI
// decision selects, behind the record, built from the parameter.
TEST(SideData, AlternativeTransferSei)
{
  for (auto [codec, len] : {std::pair<ni_codec_format_t, uint32_t>{NI_CODEC_FORMAT_H265, 10}, {NI_CODEC_FORMAT_H264, 9}})
  {
    SCOPED_TRACE(codec);
    context_holder h("6rc", codec);
    h.p->cfg_enc_params.preferred_transfer_characteristics = 18;
    sei_buffers b;
    frame_holder unselected;
    int s = 0;
    // The parameter is set, but with the SEI decision at 0 the frame gets neither the message nor
    // its length.
    ni_enc_prep_aux_data(h.ctx, &unselected.f, &unselected.f, codec, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(0u, unselected.f.preferred_characteristics_data_len);
    EXPECT_EQ(0u, unselected.f.sei_total_len);

    frame_holder fr;
    s = 1;
    ni_enc_prep_aux_data(h.ctx, &fr.f, &fr.f, codec, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
    EXPECT_EQ(len, fr.f.preferred_characteristics_data_len);
    EXPECT_EQ(len, fr.f.sei_total_len);
    ASSERT_EQ(0, ni_enc_copy_aux_data(h.ctx, &fr.f, &fr.f, codec, b.mdcv, b.cll, b.cc, b.udu, b.hdrp, 0, 0));
    const auto area = fr.buffer.begin() + 3000 + 72;
    // This message is not a change, so the record in front of it is all zero and the message
    // starts at byte 96 of the area.
    EXPECT_EQ(bytes(96, 0), bytes(area, area + 96));
    const bytes want = codec == NI_CODEC_FORMAT_H265 ? bytes{0, 0, 0, 1, 0x4e, 0x01, 0x93, 0x01, 18, 0x80}
                                                     : bytes{0, 0, 0, 1, 0x06, 0x93, 0x01, 18, 0x80};
    EXPECT_EQ(want, bytes(area + 96, area + 96 + len));
    // The first byte behind the message is still filler, so the copy wrote just the announced
    // length.
    EXPECT_EQ(0xCC, area[96 + len]);
  }
}

// What a session stored does not outlive it: the reset that open and close
// run forgets the light level, the mastering display lengths and the ROI
// average QP (the frame metadata carries that QP with ROI off too).
TEST(SideData, SessionResetForgetsStoredData)
{
  context_holder h;
  sei_buffers b;
  ASSERT_EQ(34u + 13u, store_hdr(h, b, 1));
  // Set by hand, since no ROI map was built in this session.
  h.ctx->roi_avg_qp = 47;
  free(h.ctx->p_master_display_meta_data); // as the close does
  h.ctx->p_master_display_meta_data = nullptr;
  ni_side_data_reset_session(h.ctx);
  EXPECT_EQ(0, h.ctx->light_level_data_len);
  EXPECT_EQ(0, h.ctx->sei_hdr_content_light_level_info_len);
  EXPECT_EQ(bytes(8, 0), bytes(h.ctx->ui8_light_level_data, h.ctx->ui8_light_level_data + 8));
  EXPECT_EQ(0, h.ctx->sei_hdr_mastering_display_color_vol_len);
  EXPECT_EQ(0, h.ctx->mdcv_max_min_lum_data_len);
  EXPECT_EQ(0u, h.ctx->roi_avg_qp);
  frame_holder next;
  // The SEI decision is 1, which would repeat stored messages as in
  // StoredHdrDataRepeatsWhileSelected. A total of 0 therefore shows that the reset has dropped
  // them.
  int s = 1;
  ni_enc_prep_aux_data(h.ctx, &next.f, &next.f, NI_CODEC_FORMAT_H265, &s, b.mdcv, b.cll, b.cc, b.udu, b.hdrp);
  EXPECT_EQ(0u, next.f.sei_total_len);
}

} // namespace

