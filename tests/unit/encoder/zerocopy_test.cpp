// Zero-copy decision and frame preparation, and the stream-header decision.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log_capture.h"
#include "ni_device_api.h"

namespace {

// Checks when the encoder may read the caller's planes in place, how a frame record is prepared
// for that, and when stream headers go out with a frame. A small fixture pairs a session context
// with AV1 parameters and frees the context first, since it points at them. The zero-copy decision
// and the header decision both keep state between calls, line sizes in the parameters and an
// offset in the context, so the order of calls within a test matters. Frame preparation is tested
// separately on planes placed at chosen offsets in one aligned block.
struct enc
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  std::unique_ptr<ni_xcoder_params_t> p{new ni_xcoder_params_t};
  explicit enc(const char *fw = "5706sT", int pix_fmt = NI_PIX_FMT_YUV420P)
  {
    EXPECT_EQ(0, ni_encoder_init_default_params(p.get(), 30, 1, 1000000, 1920, 1080, NI_CODEC_FORMAT_AV1));
    // Cleared first because memcpy brings no terminator: at most 8 bytes are copied, and a shorter
    // string has to be followed by zeros.
    memset(ctx->fw_rev, 0, sizeof ctx->fw_rev);
    memcpy(ctx->fw_rev, fw, strnlen(fw, 8));
    ctx->pixel_format = pix_fmt;
    ctx->p_session_config = p.get();
  }
  ~enc() { ni_device_session_context_free(ctx); }
};

TEST(ZeroCopyCheck, DecisionByFirmwareFormatAndMode)
{
  struct row
  {
    const char *fw;
    int fmt, mode, expect;
  };
  // The comparison is case-sensitive: format 2 is refused with -63 for \"5706Q\" but accepted for
  // \"5706q\". Refusals by firmware or format give -63, while mode 0 gives -64 even for a pair
  // that mode 1 accepts.
  const row rows[] = {
    {"", 0, 1, 0},       {"5706P", 0, 1, -63}, {"5706Q", 0, 1, 0},   {"5706q", 0, 1, 0},
    {"", 2, 1, 0},       {"5706P", 2, 1, -63}, {"5706Q", 2, 1, -63}, {"5706q", 2, 1, 0},
    {"5706Q", 8, 1, -63}, {"", 8, 1, -63},     {"5706Q", 1, 0, -64}, {"5706q", 2, 0, -64},
    {"5706Q", 5, 1, 0},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(std::string("fw '") + r.fw + "' fmt " + std::to_string(r.fmt) + " mode " + std::to_string(r.mode));
    enc e(r.fw, r.fmt);
    e.p->zerocopy_mode = r.mode;
    const int ls[3] = {1920, 960, 960};
    EXPECT_EQ(r.expect, ni_encoder_frame_zerocopy_check(e.ctx, e.p.get(), 1920, 1080, ls, true));
  }
}

TEST(ZeroCopyCheck, PreparedLineSizesAndTheirChange)
{
  enc e;
  log_capture logs;
  ni_log_set_level(NI_LOG_ERROR);
  const int ls[3] = {1920, 960, 960};
  // The last argument chooses between recording the line sizes (true) and comparing with the
  // recorded ones (false). Nothing has been recorded yet, so the comparison fails.
  EXPECT_EQ(-64, ni_encoder_frame_zerocopy_check(e.ctx, e.p.get(), 1920, 1080, ls, false)) << "not prepared";
  ASSERT_EQ(0, ni_encoder_frame_zerocopy_check(e.ctx, e.p.get(), 1920, 1080, ls, true));
  EXPECT_EQ(1920, e.p->luma_linesize);
  EXPECT_EQ(960, e.p->chroma_linesize);
  EXPECT_EQ(0, ni_encoder_frame_zerocopy_check(e.ctx, e.p.get(), 1920, 1080, ls, false));
  const int other[3] = {1280, 640, 640};
  // 1280x720 would be a plausible layout by itself; it is refused because the recorded sizes are
  // 1920 and 960. The message has to come out at error level, the level set above.
  EXPECT_EQ(-64, ni_encoder_frame_zerocopy_check(e.ctx, e.p.get(), 1280, 720, other, false));
  EXPECT_NE(std::string::npos, logs.joined().find("linesize changed from 1920 960 to 1280 640"));
}

TEST(ZeroCopyCheck, LayoutsThatDoNotQualify)
{
  struct row
  {
    const char *what;
    int w, h, ls[3], hwframes, ai;
    int expect;
  };
  // Two kinds of refusal: -64 means a usable picture that has to be copied, -2 means arguments out
  // of range. With enhancement on, 1800 fails because 1800 = 14 * 128 + 8, while 1920 = 15 * 128
  // passes.
  const row rows[] = {
    {"narrow", 143, 128, {144, 72, 72}, 0, 0, -64},
    {"short", 144, 127, {144, 72, 72}, 0, 0, -64},
    {"odd line", 1920, 1080, {1921, 960, 960}, 0, 0, -64},
    {"long line", 8192, 1080, {16386, 8192, 8192}, 0, 0, -64},
    {"odd width", 1921, 1080, {1922, 960, 960}, 0, 0, -64},
    {"odd chroma line", 1920, 1080, {1920, 961, 961}, 0, 0, -64},
    {"hardware frames", 1920, 1080, {1920, 960, 960}, 1, 0, -64},
    {"chroma lines differ", 1920, 1080, {1920, 960, 962}, 0, 0, -64},
    {"enhance needs 128", 1800, 1080, {1800, 900, 900}, 0, 1, -64},
    {"enhance at 128", 1920, 1080, {1920, 960, 960}, 0, 1, 0},
    {"zero width", 0, 1080, {1920, 960, 960}, 0, 0, -2},
    {"too tall", 1920, 8193, {1920, 960, 960}, 0, 0, -2},
    {"no line", 1920, 1080, {0, 960, 960}, 0, 0, -2},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    enc e;
    // A nonzero start value makes the reset visible: a -64 refusal has to write 0 to both fields,
    // so that no later call compares against stale sizes.
    e.p->luma_linesize = 7;
    e.p->chroma_linesize = 7;
    e.p->hwframes = r.hwframes;
    e.p->enable_ai_enhance = r.ai;
    EXPECT_EQ(r.expect, ni_encoder_frame_zerocopy_check(e.ctx, e.p.get(), r.w, r.h, r.ls, true));
    if (r.expect == -64)
    {
      EXPECT_EQ(0, e.p->luma_linesize);
      EXPECT_EQ(0, e.p->chroma_linesize);
    }
  }
  enc e;
  EXPECT_EQ(-2, ni_encoder_frame_zerocopy_check(e.ctx, nullptr, 1920, 1080, nullptr, true));
}

// One 4096-aligned block holding the planes wherever a case puts them.
struct planes_block
{
  uint8_t *base;
  // n should be a multiple of 4096, as aligned_alloc asks under C11; 1 << 17 is 32 * 4096. The
  // object owns the block and must not be copied, or it would be freed twice.
  explicit planes_block(size_t n) : base(static_cast<uint8_t *>(aligned_alloc(4096, n)))
  {
    for (size_t i = 0; i < n; i++)
      base[i] = uint8_t(i * 13 + 7);
  }
  ~planes_block() { free(base); }
};

TEST(ZeroCopyFrame, StartLengthsByPlacement)
{
  const int w = 256, h = 128;
  const int ls[3] = {256, 128, 128};
  const uint32_t Y = 256 * 128, C = 128 * 64;
  struct row
  {
    const char *what;
    size_t off0, off1, off2; // plane starts in the block
    uint8_t inconsecutive;
    uint32_t start[3];
  };
  // A start length is the distance from a plane's start to the next 4096 boundary: 4096 - 100 =
  // 3996, 4096 - 8 = 4088, and 4096 - 32 = 4064 for the offsets 8 + 24. Contiguous planes count as
  // one transfer, so in the second row only plane 0 has a head although the others are unaligned
  // too.
  const row rows[] = {
    {"aligned, contiguous", 0, Y, Y + C, 0, {0, 0, 0}},
    {"plane 0 at +100", 100, 100 + Y, 100 + Y + C, 0, {3996, 0, 0}},
    {"gaps between planes", 0, Y + 4096 + 8, Y + 4096 + 8 + C + 4096 + 24, 1, {0, 4088, 4064}},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    planes_block blk(1 << 17);
    const uint8_t *data[3] = {blk.base + r.off0, blk.base + r.off1, blk.base + r.off2};
    ni_frame_t f{};
    // A copy buffer left from an earlier submission goes first.
    ASSERT_EQ(0, ni_encoder_sw_frame_buffer_alloc(true, &f, w, h, reinterpret_cast<const uint32_t *>(ls), 0, 72,
                                                  false));
    ASSERT_EQ(0, ni_encoder_frame_zerocopy_buffer_alloc(&f, w, h, ls, data, 72));
    EXPECT_EQ(0u, f.buffer_size);
    // The record now borrows the caller's first plane, and a buffer_size of 0 goes with that:
    // there is no copy of its own behind p_buffer.
    EXPECT_EQ(data[0], f.p_buffer);
    EXPECT_EQ(r.inconsecutive, f.inconsecutive_transfer);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(r.start[i], f.start_len[i]) << i;
    EXPECT_EQ(r.start[0] + r.start[1] + r.start[2], f.total_start_len);
    EXPECT_EQ(1, f.separate_metadata);
    EXPECT_EQ(4096u, f.metadata_buffer_size);
    EXPECT_EQ(Y, f.data_len[0]);
    EXPECT_EQ(C, f.data_len[1]);
    EXPECT_EQ(C, f.data_len[2]);
    if (f.total_start_len)
    {
      ASSERT_EQ(1, f.separate_start);
      // Room for three heads of up to one 4096-byte page, 3 * 4096, even when only one plane has a
      // head.
      ASSERT_EQ(12288u, f.start_buffer_size);
      const uint8_t *sb = static_cast<const uint8_t *>(f.p_start_buffer);
      // Heads lie back to back without padding. In the last row plane 0 adds nothing, plane 1
      // fills bytes 0 to 4087 and plane 2 follows at 4088.
      size_t at = 0;
      for (int i = 0; i < 3; i++)
      {
        EXPECT_EQ(0, memcmp(sb + at, data[i], f.start_len[i])) << "head of plane " << i;
        at += f.start_len[i];
      }
    } else
    {
      EXPECT_EQ(0, f.separate_start);
    }
    // The record must not free the caller's planes.
    f.p_buffer = nullptr;
    for (auto &pd : f.p_data)
      pd = nullptr;
    ni_frame_buffer_free(&f);
  }
}

TEST(ZeroCopyFrame, Refusals)
{
  const int ls[3] = {256, 128, 128};
  planes_block blk(1 << 17);
  const uint8_t *data[3] = {blk.base, blk.base + 256 * 128, nullptr};
  ni_frame_t f{};
  EXPECT_EQ(-2, ni_encoder_frame_zerocopy_buffer_alloc(nullptr, 256, 128, ls, data, 72));
  EXPECT_EQ(-2, ni_encoder_frame_zerocopy_buffer_alloc(&f, 256, 128, nullptr, data, 72));
  EXPECT_EQ(-2, ni_encoder_frame_zerocopy_buffer_alloc(&f, 256, 128, ls, nullptr, 72));
  // A plane shorter than its head up to the next boundary.
  const int tiny[3] = {2, 2, 2};
  // Plane 0 begins one byte past a boundary, so its head would be 4095 bytes, far more than a 2x2
  // plane holds. The refusal must leave p_buffer null.
  const uint8_t *odd[3] = {blk.base + 1, blk.base + 600, blk.base + 900};
  EXPECT_EQ(-2, ni_encoder_frame_zerocopy_buffer_alloc(&f, 2, 2, tiny, odd, 72));
  EXPECT_EQ(nullptr, f.p_buffer);
  ni_frame_buffer_free(&f);
}

TEST(SeiDecision, PeriodAndForcedIdr)
{
  enc e;
  e.p->cfg_enc_params.forced_header_enable = 1;
  e.p->cfg_enc_params.intra_period = 120;
  auto ask = [&](uint64_t n, int type = 1) {
    e.ctx->frame_num = n;
    return ni_should_send_sei_with_frame(e.ctx, type, e.p.get());
  };
  for (uint64_t n : {0, 120, 240})
    EXPECT_EQ(1, ask(n)) << n;
  for (uint64_t n = 1; n < 120; n++)
    ASSERT_EQ(0, ask(n)) << n;
  // A forced IDR (type 3) restarts the period. The offset becomes 120 - 50 = 70, so headers are
  // due where (n + 70) % 120 is 0: at 170 and 290, and no longer at 120.
  EXPECT_EQ(1, ask(50, 3));
  EXPECT_EQ(70u, e.ctx->force_idr_intra_offset);
  EXPECT_EQ(1, ask(170));
  EXPECT_EQ(1, ask(290));
  EXPECT_EQ(0, ask(120));

  enc av1;
  // Without forced headers only the first frame carries them, whatever the period.
  av1.p->cfg_enc_params.forced_header_enable = 0;
  av1.p->cfg_enc_params.intra_period = 120;
  for (uint64_t n : {0, 120, 240})
  {
    av1.ctx->frame_num = n;
    EXPECT_EQ(n == 0 ? 1 : 0, ni_should_send_sei_with_frame(av1.ctx, 1, av1.p.get())) << n;
  }
  // With a period of 0 or less nothing is periodic, and there is no remainder to take. A forced
  // IDR still gets its headers, but the offset stays 0.
  for (int period : {0, -5})
  {
    enc z;
    z.p->cfg_enc_params.forced_header_enable = 1;
    z.p->cfg_enc_params.intra_period = period;
    z.ctx->frame_num = 7;
    EXPECT_EQ(0, ni_should_send_sei_with_frame(z.ctx, 1, z.p.get())) << period;
    EXPECT_EQ(1, ni_should_send_sei_with_frame(z.ctx, 3, z.p.get())) << period;
    EXPECT_EQ(0u, z.ctx->force_idr_intra_offset);
  }
}

} // namespace
