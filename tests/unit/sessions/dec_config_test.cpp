// The decoder configuration block: golden bytes of the defaults, the
// template's rules, validation and the sender against a sparse-file device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dec_config_golden.h"
#include "log_capture.h"
#include "ni_dec_config.h"
#include "ni_device_api_priv.h"
#include "ni_nvme.h"
#include "sparse_device.h"

namespace {

constexpr uint32_t kSid = 0x13;
// The two halves differ (5 and 7), so a reply with the halves exchanged would not carry this time
// stamp.
constexpr uint64_t kTs = 0x0000000500000007ull;

// A statistics reply that matches the bound context: same session, the time stamp split into its
// 32-bit halves, and zero elsewhere, including the last completion status. Failure tests start
// from it and change one field.
ni_session_stats_t good_stats()
{
  ni_session_stats_t s;
  memset(&s, 0, sizeof s);
  s.ui16SessionId = kSid;
  s.ui32Session_timestamp_high = (uint32_t)(kTs >> 32);
  s.ui32Session_timestamp_low = (uint32_t)kTs;
  return s;
}

struct params_holder
{
  std::unique_ptr<ni_xcoder_params_t> p{new ni_xcoder_params_t()};
  params_holder(int w = 1920, int h = 1080, int num = 25, int den = 1)
  {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function in a way a
    // constructor does not allow.
    EXPECT_EQ(0, ni_decoder_init_default_params(p.get(), num, den, 0, w, h));
  }
  ni_xcoder_params_t *get() { return p.get(); }
  ni_dec_input_params_t &dec() { return p->dec_input_params; }
};

// A context with a firmware API version and a codec, without a device.
struct ctx_holder
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  explicit ctx_holder(const char *api = "6t1", uint32_t codec = NI_CODEC_FORMAT_H264)
  {
    // The revision is the three bytes 570 followed by the API version, the same form as the 5706t1
    // given to bound_context. At most five characters of api are copied, and the memset leaves
    // zeros after a shorter one.
    memset(ctx->fw_rev, 0, sizeof ctx->fw_rev);
    memcpy(ctx->fw_rev, "570", 3);
    memcpy(ctx->fw_rev + 3, api, strnlen(api, 5));
    ctx->codec_format = codec;
  }
  ~ctx_holder() { ni_device_session_context_free(ctx); }
};

// A zeroed, 4096-aligned buffer seen as a configuration through cfg(). Starting from zero lets a
// test check that nothing was written past the meaningful bytes.
struct block
{
  alignas(4096) uint8_t bytes[NI_DATA_BUFFER_LEN] = {0};
  ni_dec_config_t *cfg() { return reinterpret_cast<ni_dec_config_t *>(bytes); }
};

// Runs the whole sender, which builds the block from the parameters, validates it and writes it to
// the configuration address. The statistics must be on the device before the call, because the
// sender checks that the reply names its own session.
TEST(DecConfigBlock, DefaultsAt1080p25MatchTheGoldenBytes)
{
  bound_context b(kSid, kTs, "5706t1");
  params_holder P;
  b.ctx->p_session_config = P.get();
  b.ctx->device_type = NI_DEVICE_TYPE_DECODER;
  b.ctx->codec_format = NI_CODEC_FORMAT_H264;
  b.dev.put(ni_addr_session_stats(kSid, NI_DEVICE_TYPE_DECODER), good_stats());
  ASSERT_EQ(0, ni_config_instance_set_decoder_params(b.ctx, 0));
  EXPECT_STREQ("", b.ctx->param_err_msg);

  std::vector<uint8_t> sent = b.dev.get(ni_addr_config(kSid, NI_DEVICE_TYPE_DECODER));
  std::vector<uint8_t> golden = dec_golden::block_1080p25();
  // Ties the constant to the 97 golden bytes, 0..96. Whatever was sent after them must be zero, so
  // a stray write beyond the known fields also shows.
  ASSERT_EQ((size_t)NI_DEC_CONFIG_MEANINGFUL_BYTES, golden.size());
  EXPECT_EQ(golden, std::vector<uint8_t>(sent.begin(), sent.begin() + golden.size()));
  for (size_t i = golden.size(); i < sent.size(); i++)
    ASSERT_EQ(0, sent[i]) << "byte " << i;
}

// Results are whole units of 131072 bytes, always one more than the full units contained: 200000
// gives 2, and an exact 131072 also gives 2. With argument 0 the rows fit w * h * 3 / 4 bytes:
// 1920x1080 makes 1555200, or 11 full units, hence 12. Negative products give one unit. The top is
// 32767 units, 0xFFFE0000, since 32768 units would no longer fit 32 bits.
TEST(DecConfigBlock, MaximumPacketSize)
{
  struct row
  {
    uint32_t arg;
    int w, h;
    uint32_t want;
  } rows[] = {
      {0, 1920, 1080, 12 * 131072u},
      {200000, 1920, 1080, 262144},
      {131072, 1920, 1080, 262144},
      {0, 176, 144, 131072},
      {0, 65535, 65535, 3221225472u}, // beyond 32 bits before the division
      {0xFFFFFFFFu, 16, 16, (uint32_t)0xFFFE0000u},
      {0, -5, 100, 131072},
      {0, INT32_MAX, INT32_MAX, (uint32_t)0xFFFE0000u}, // beyond 64 bits before the division
      {0, INT32_MIN, INT32_MIN, (uint32_t)0xFFFE0000u},
      {0, INT32_MIN, 1, 131072},
  };
  for (const row &r : rows)
    EXPECT_EQ(r.want, ni_dec_max_pkt_size(r.arg, r.w, r.h)) << r.arg << " " << r.w << "x" << r.h;
}

TEST(DecConfigBlock, TemplateCropScaleAndShift)
{
  ctx_holder c("6sP");
  params_holder P;
  ni_dec_input_params_t &d = P.dec();
  d.crop_whxy[0][0] = 1001; // width, odd
  d.crop_whxy[0][1] = 500;
  d.crop_whxy[0][2] = 1200; // x: 1200 + 1000 > 1920
  d.crop_whxy[0][3] = 11;   // y: kept, made even
  d.scale_wh[0][0] = 1279;
  d.scale_wh[0][1] = 719;
  d.enable_out1 = 0;
  d.enable_out2 = 1;
  d.scale_wh[2][0] = -1;
  d.scale_wh[2][1] = 720;
  // This flag is set for output 2 and semi_planar below for output 1, so the flag found in a
  // record tells which output filled it.
  d.force_8_bit[2] = 1;
  d.semi_planar[1] = 1;
  block b;
  ni_set_custom_dec_template(c.ctx, b.cfg(), P.get(), 0);
  const ni_decoder_output_config_t *o = b.cfg()->asOutputConfig;
  // Crop sizes and offsets round down to even, scale sizes round up. Width 1001 becomes 1000, and
  // as 1200 + 1000 passes 1920, x moves back to 1920 - 1000 = 920. Offset y is just rounded, 11 to
  // 10, because 10 + 500 stays within 1080.
  EXPECT_EQ(920, o[0].sCroppingRectable.ui16XYWH[0]);
  EXPECT_EQ(10, o[0].sCroppingRectable.ui16XYWH[1]);
  EXPECT_EQ(1000, o[0].sCroppingRectable.ui16XYWH[2]);
  EXPECT_EQ(500, o[0].sCroppingRectable.ui16XYWH[3]);
  EXPECT_EQ(1280, o[0].sOutputPictureSize.i16Width);
  EXPECT_EQ(720, o[0].sOutputPictureSize.i16Height);
  EXPECT_EQ(1, o[0].ui8ScaleEnabled);
  // Height first in the record.
  EXPECT_EQ(720, b.bytes[20 + 16] | (b.bytes[20 + 17] << 8));
  // Output records start at byte 20 and take 20 bytes each. The picture size fills the last four,
  // so the first record has its height in bytes 36 and 37 and its width in 38 and 39, low byte
  // first.
  EXPECT_EQ(1280, b.bytes[20 + 18] | (b.bytes[20 + 19] << 8));
  // Output 2 before output 1: output 1 takes index 2, output 2 index 1.
  EXPECT_EQ(1, o[1].ui8Enabled);
  EXPECT_EQ(0, o[2].ui8Enabled);
  EXPECT_EQ(1, o[1].ui8Force8Bit);
  EXPECT_EQ(0, o[1].sOutputPictureSize.i16Width); // -1 below "6sT"
  EXPECT_EQ(720, o[1].sOutputPictureSize.i16Height);
  EXPECT_EQ(1, o[2].ui8SemiPlanarEnabled);
  for (size_t i = NI_DEC_CONFIG_MEANINGFUL_BYTES; i < sizeof b.bytes; i++)
    ASSERT_EQ(0, b.bytes[i]);

  // The same parameters with a later API version: the -1 width now arrives as -2, an even negative
  // value, where 6sP turned it into 0.
  ctx_holder newer("6sT");
  block b2;
  ni_set_custom_dec_template(newer.ctx, b2.cfg(), P.get(), 0);
  EXPECT_EQ(-2, b2.cfg()->asOutputConfig[1].sOutputPictureSize.i16Width);
}

// Rows come mostly in pairs on the two sides of a version limit. Error concealment policy 5 falls
// back to 4 on 6rh and is kept on 6ri; policy 6 falls back on 6rs and is kept on 6s1. In the same
// way the error ratio returns to 10 below 6ri, and advanced mode 2 becomes 1 below 6rO.
TEST(DecConfigBlock, FirmwareCorrections)
{
  struct row
  {
    const char *api;
    uint32_t codec;
    int ec_policy, advanced_ec, err_ratio, reduce_dpb;
    int want_policy, want_advanced, want_ratio, want_dpb, want_param_dpb;
  } rows[] = {
      {"6rh", 0, 5, 1, 10, 0, 4, 1, 10, 0, 0},
      {"6ri", 0, 5, 1, 10, 0, 5, 1, 10, 0, 0},
      {"6rs", 0, 6, 1, 10, 0, 4, 1, 10, 0, 0},
      {"6s1", 0, 6, 1, 10, 0, 6, 1, 10, 0, 0},
      {"6rh", 0, 4, 1, 20, 0, 4, 1, 10, 0, 0},
      {"6ri", 0, 4, 1, 20, 0, 4, 1, 20, 0, 0},
      {"6rN", 0, 4, 2, 10, 0, 4, 1, 10, 0, 0},
      {"6rO", 0, 4, 2, 10, 0, 4, 2, 10, 0, 0},
      {"6rs", 0, 4, 1, 10, 1, 4, 1, 10, 1, 1},
      {"6rr", 0, 4, 1, 10, 1, 4, 1, 10, 0, 0},
      {"6t1", 1, 4, 1, 10, 1, 4, 1, 10, 0, 0}, // HEVC: cleared in the parameters too
  };
  for (const row &r : rows)
  {
    ctx_holder c(r.api, r.codec);
    // Fresh parameters for each row, because the template call can change them.
    params_holder P;
    P.dec().ec_policy = r.ec_policy;
    P.dec().enable_advanced_ec = r.advanced_ec;
    P.dec().error_ratio_threshold = r.err_ratio;
    P.dec().reduce_dpb_delay = r.reduce_dpb;
    block b;
    ni_set_custom_dec_template(c.ctx, b.cfg(), P.get(), 0);
    SCOPED_TRACE(r.api);
    EXPECT_EQ(r.want_policy, b.cfg()->ui8EcPolicy);
    EXPECT_EQ(r.want_advanced, b.cfg()->ui8EnableAdvancedEc);
    EXPECT_EQ((uint32_t)r.want_ratio, b.cfg()->ui32ErrRatioThreshold);
    EXPECT_EQ(r.want_dpb, b.cfg()->ui8ReduceDpbDelay);
    // The correction of reduce_dpb_delay is written back to the caller's parameters as well as to
    // the block, so code that reads the parameters later sees the value actually in force.
    EXPECT_EQ(r.want_param_dpb, P.dec().reduce_dpb_delay);
  }
}

TEST(DecConfigBlock, NullArgumentsAreRefused)
{
  // The template function returns nothing, so its refusal can be seen only in the log; the capture
  // has to exist before the calls.
  log_capture logs;
  ctx_holder c;
  params_holder P;
  block b;
  ni_set_custom_dec_template(nullptr, b.cfg(), P.get(), 0);
  ni_set_custom_dec_template(c.ctx, nullptr, P.get(), 0);
  EXPECT_NE(std::string::npos,
            logs.joined().find("ERROR: ni_set_custom_dec_template() Null pointer parameters passed"));
  char msg[512];
  EXPECT_EQ(-2, ni_validate_custom_dec_template(P.get(), c.ctx, nullptr, msg, sizeof msg));
  EXPECT_EQ(-2, ni_config_instance_set_decoder_params(nullptr, 0));
  // With the parameters attached, the missing session is what remains to refuse, and it has its
  // own code, -5 instead of -2.
  c.ctx->p_session_config = P.get();
  EXPECT_EQ(-5, ni_config_instance_set_decoder_params(c.ctx, 0)); // no session
}

// Each row starts from a valid default block for 1920x1080 and changes what one rule looks at.
// Zero means accepted, a negative value is an error, and 256 is a warning. API version 6d is below
// 6.e, which the DDR priority row depends on.
TEST(DecConfigValidation, Rules)
{
  struct row
  {
    const char *name;
    void (*edit)(ni_dec_config_t *, ni_xcoder_params_t *);
    uint32_t codec;
    int want;
    const char *msg;
  } rows[] = {
      {"clean defaults", [](ni_dec_config_t *, ni_xcoder_params_t *) {}, 0, 0, ""},
      {"out1 without hw frames",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) { b->asOutputConfig[1].ui8Enabled = 1; }, 0, -2,
       "Incompatible output format: hw frame must be used if out1 or out2 used"},
      {"ddr priority on old firmware", [](ni_dec_config_t *, ni_xcoder_params_t *p) { p->ddr_priority_mode = 0; },
       0, -63, "ddr_priority_mode not supported on device with FW api version < 6.e"},
      {"low delay on jpeg", [](ni_dec_config_t *b, ni_xcoder_params_t *) { b->ui8DisablePictureReordering = 1; }, 3,
       -64, "LowDelay is not supported on jpeg/vp9 decoder"},
      {"crop width 46",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) {
         b->asOutputConfig[0].ui8CropMode = 2;
         b->asOutputConfig[0].sCroppingRectable.ui16XYWH[2] = 46;
       },
       0, -43, "Invalid crop w or h: must be at least 48x48 minimum window"},
      {"crop offset",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) {
         b->asOutputConfig[0].ui8CropMode = 2;
         // The smallest window no longer fits: 1900 + 48 = 1948, past the width of 1920.
         b->asOutputConfig[0].sCroppingRectable.ui16XYWH[0] = 1900;
       },
       0, -45, "Invalid crop offset: extends past 48x48 minimum window"},
      {"crop larger than input",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) {
         b->asOutputConfig[0].ui8CropMode = 2;
         b->asOutputConfig[0].sCroppingRectable.ui16XYWH[3] = 1082;
       },
       0, -45, "Invalid crop w or h: must be smaller than input"},
      {"tiled without hw frames",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) { b->asOutputConfig[0].ui8SemiPlanarEnabled = 2; }, 0, -8,
       "Invalid pairing: out=HW must be set with tiled format"},
      {"tiled scale height",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) {
         // Hardware frames are switched on so that the pairing rule of the row above passes and
         // the scale height is reached.
         b->ui8HWFrame = 1;
         b->asOutputConfig[0].ui8SemiPlanarEnabled = 2;
         b->asOutputConfig[0].ui8ScaleEnabled = 1;
         b->asOutputConfig[0].sOutputPictureSize.i16Width = 640;
         b->asOutputConfig[0].sOutputPictureSize.i16Height = 126;
       },
       0, -8, "Invalid scale height: mult of 4 only, >= 128"},
      {"scale up with the limit",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) {
         b->asOutputConfig[0].ui8ScaleEnabled = 1;
         b->asOutputConfig[0].ui8EnablePpuScaleLimit = 1;
         // One enlarged side is enough: 3840 exceeds 1920 although 720 is below 1080.
         b->asOutputConfig[0].sOutputPictureSize.i16Width = 3840;
         b->asOutputConfig[0].sOutputPictureSize.i16Height = 720;
       },
       0, -8, "Invalid scale value: downscale only"},
      {"two warnings, the second kept",
       [](ni_dec_config_t *b, ni_xcoder_params_t *) {
         // Output 1 has a crop but is not enabled, which gives the first warning; the flag on
         // disabled output 2 gives the second, and its text replaces the first.
         b->asOutputConfig[1].ui8CropMode = 2;
         b->asOutputConfig[1].sCroppingRectable.ui16XYWH[2] = 640;
         b->asOutputConfig[1].sCroppingRectable.ui16XYWH[3] = 480;
         b->asOutputConfig[2].ui8Force8Bit = 1;
       },
       0, 256, "force8bit or semiPlanar used but output not enabled!"},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    ctx_holder c("6d", r.codec);
    params_holder P;
    block b;
    ni_set_custom_dec_template(c.ctx, b.cfg(), P.get(), 0);
    // Edits come after the template has filled the block, so the validator sees them as written,
    // without the template's rounding and corrections.
    r.edit(b.cfg(), P.get());
    char msg[512];
    // The filler shows that the validator ends the message itself: for the accepted row the text
    // must be empty, not left as it was.
    memset(msg, 'x', sizeof msg);
    EXPECT_EQ(r.want, ni_validate_custom_dec_template(P.get(), c.ctx, b.cfg(), msg, sizeof msg));
    EXPECT_STREQ(r.msg, msg);
  }
}

TEST(DecConfigValidation, MessageBoundedByTheCallersLength)
{
  ctx_holder c;
  params_holder P;
  block b;
  ni_set_custom_dec_template(c.ctx, b.cfg(), P.get(), 0);
  b.cfg()->asOutputConfig[2].ui8Enabled = 1;
  char msg[16];
  memset(msg, 'x', sizeof msg);
  // A length of 10 leaves room for nine characters and the terminator, so the text stops at
  // Incompati and msg[10] keeps its filler. The return code is the same as for an unshortened
  // message.
  EXPECT_EQ(-2, ni_validate_custom_dec_template(P.get(), c.ctx, b.cfg(), msg, 10));
  EXPECT_STREQ("Incompati", msg);
  EXPECT_EQ('x', msg[10]);
}

TEST(DecConfigSender, FailuresSendNothingOrMapTheStatus)
{
  // A block that fails validation never reaches the device.
  {
    bound_context b(kSid, kTs, "5706t1");
    params_holder P;
    P.dec().enable_out1 = 1;
    b.ctx->p_session_config = P.get();
    // The statistics are good here, so the refusal can only come from validation: output 1 is
    // enabled without hardware frames.
    b.dev.put(ni_addr_session_stats(kSid, NI_DEVICE_TYPE_DECODER), good_stats());
    EXPECT_EQ(-2, ni_config_instance_set_decoder_params(b.ctx, 0));
    EXPECT_TRUE(b.dev.untouched(ni_addr_config(kSid, NI_DEVICE_TYPE_DECODER)));
    EXPECT_STREQ("Incompatible output format: hw frame must be used if out1 or out2 used", b.ctx->param_err_msg);
  }
  struct row
  {
    uint32_t status;
    int want;
  } rows[] = {{774, -2}, {775, -66}, {1022, -6}, {5, -1}};
  // Default parameters pass validation, so the result comes from the completion status in the
  // statistics reply. For example, 775 is returned as -66 and 1022 as -6. A new context for each
  // row keeps one failure from affecting the next.
  for (const row &r : rows)
  {
    bound_context b(kSid, kTs, "5706t1");
    params_holder P;
    b.ctx->p_session_config = P.get();
    ni_session_stats_t st = good_stats();
    st.ui32LastTransactionCompletionStatus = r.status;
    b.dev.put(ni_addr_session_stats(kSid, NI_DEVICE_TYPE_DECODER), st);
    EXPECT_EQ(r.want, ni_config_instance_set_decoder_params(b.ctx, 0)) << r.status;
  }
  // A statistics reply that names another session loses the session.
  bound_context b(kSid, kTs, "5706t1");
  params_holder P;
  b.ctx->p_session_config = P.get();
  ni_session_stats_t st = good_stats();
  // The reply names session 0x14 while the context holds 0x13. Besides returning -1, the sender
  // must set the context's session id to the invalid value.
  st.ui16SessionId = kSid + 1;
  b.dev.put(ni_addr_session_stats(kSid, NI_DEVICE_TYPE_DECODER), st);
  EXPECT_EQ(-1, ni_config_instance_set_decoder_params(b.ctx, 0));
  EXPECT_EQ((uint32_t)NI_INVALID_SESSION_ID, b.ctx->session_id);
}

} // namespace
