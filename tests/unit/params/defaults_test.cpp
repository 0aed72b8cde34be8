// Defaults of the session parameters and the encoder's picture-size limits.
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Checks the encoder and decoder default initialisers by comparing whole parameter records byte
// for byte. The golden tests run the initialiser on a record full of 0x5a garbage, build the
// expected record from zeroed memory and look for the first differing byte, so a field left
// unwritten shows up as well as a wrong one. Other tests cover the return codes of the size
// limits, the 32-bit bit rate, the logged texts and null records.
struct params_deleter
{
  // The record comes from malloc, so it has to go back through free; the default delete of
  // unique_ptr would not match.
  void operator()(ni_xcoder_params_t *p) const { std::free(p); }
};
using params_ptr = std::unique_ptr<ni_xcoder_params_t, params_deleter>;

// About 2 MB: heap only. Filled with garbage so that "cleared" is observable.
params_ptr make_params(int fill = 0x5a)
{
  auto *p = static_cast<ni_xcoder_params_t *>(std::malloc(sizeof(ni_xcoder_params_t)));
  // Fills the padding bytes along with the fields. first_difference compares raw bytes, so the
  // initialiser has to clear the padding too, or the garbage left there would count as a
  // difference.
  std::memset(p, fill, sizeof(*p));
  return params_ptr(p);
}

// The encoder defaults, typed from the parameter table.
params_ptr golden_encoder(uint32_t num, uint32_t den, int32_t bitrate, int32_t w, int32_t h,
                          int codec)
{
  // Starting from zeros, the code below lists what differs from 0; a field not assigned here is
  // expected to be 0 after the initialiser has run.
  params_ptr g = make_params(0);
  ni_xcoder_params_t &p = *g;
  ni_encoder_cfg_params_t &e = p.cfg_enc_params;
  p.fps_number = num;
  p.fps_denominator = den;
  p.source_width = w;
  p.source_height = h;
  p.bitrate = bitrate;
  p.padding = 1;
  p.color_primaries = p.color_transfer_characteristic = p.color_space = 2;
  p.sar_denom = 1;
  p.video_full_range_flag = -1;
  // Integer division drops the fraction: 30000/1001 gives 29. If either part is 0 the rate falls
  // back to 30, as for 60/0 and 0/1, while fps_number and fps_denominator keep the values passed
  // in.
  e.frame_rate = (num && den) ? static_cast<int32_t>(num / den) : 30;
  e.aspectRatioHeight = 1;
  e.gop_preset_index = -2;
  // The picture and reference slots are all expected to be filled, although the custom GOP size
  // itself stays 0.
  for (auto &pic : e.custom_gop_params.pic_param)
  {
    pic.qp_factor = 0.3f;
    for (auto &r : pic.rps)
      r.ref_pic_used = -1;
  }
  // The codec changes two fields in the whole record, this one and rdoLevel: codec 3 clears both,
  // codec 4 clears just this one.
  e.forced_header_enable = (codec == 3 || codec == 4) ? 0 : 1;
  e.intra_period = 120;
  e.preferred_transfer_characteristics = -1;
  e.rdoLevel = codec == 3 ? 0 : 1;
  e.crf = -1;
  e.ltrNextInterval = 1;
  e.long_term_ref_count = 2;
  e.EnableRdoQuant = -1;
  e.entropy_coding_mode = 1;
  e.colorPrimaries = e.colorTrc = e.colorSpace = 2;
  e.qlevel = -1;
  e.tolCtbRcInter = e.tolCtbRcIntra = 0.1f;
  e.bitrateWindow = -255;
  e.inLoopDSRatio = 1;
  e.rcQpDeltaRange = 10;
  e.cu_size_mode = 7;
  e.max_num_merge = 2;
  e.enable_dynamic_8x8_merge = e.enable_dynamic_16x16_merge = e.enable_dynamic_32x32_merge = 1;
  e.enable_transform_8x8 = 1;
  e.decoding_refresh_type = 1;
  e.rc.min_qp = 8;
  e.rc.max_qp = 51;
  e.rc.intra_qp = 22;
  e.rc.intra_qp_delta = -2;
  e.rc.hvs_qp_scale = 2;
  e.rc.vbv_buffer_size = -1;
  e.rc.enable_hvs_qp_scale = 1;
  e.rc.max_delta_qp = 10;
  e.keep_alive_timeout = 3;
  e.newRcEnable = -1;
  e.crfMax = -1;
  e.qcomp = 0.6f;
  e.cuTreeFactor = 5;
  e.ipRatio = 1.4f;
  e.pbRatio = 1.3f;
  e.cplxDecay = 0.5f;
  e.pps_init_qp = e.bitrateMode = e.pass1_qp = -1;
  e.crfFloat = -1.0f;
  e.hvsBaseMbComplexity = 15;
  e.max_consecutive_skip_num = 1;
  e.iframe_size_ratio = 100;
  e.forceBframeQpfactor = -1.0f;
  e.get_psnr_mode = 3;
  e.spatial_layers = 1;
  e.preIntraHandling = 1;
  e.pastFrameMaxIntraRatio = 20;
  e.linkFrameMaxIntraRatio = 40;
  e.preset_index = -1;
  e.preset_aux_flag = 1;
  p.zerocopy_mode = 1;
  p.ddr_priority_mode = -1;
  p.interval_of_psnr = 1;
  std::memset(p.customize_roi_qp_map, 127, sizeof(p.customize_roi_qp_map));
  return g;
}

// Repeats num and den as given. For an unset rate the caller therefore passes 30 and 1, the values
// the initialiser is expected to put in their place.
params_ptr golden_decoder(int32_t num, int32_t den, int32_t bitrate, int32_t w, int32_t h)
{
  params_ptr g = make_params(0);
  ni_xcoder_params_t &p = *g;
  ni_dec_input_params_t &d = p.dec_input_params;
  p.fps_number = static_cast<uint32_t>(num);
  p.fps_denominator = static_cast<uint32_t>(den);
  p.source_width = w;
  p.source_height = h;
  p.bitrate = bitrate;
  p.padding = 1;
  p.color_primaries = p.color_transfer_characteristic = p.color_space = 2;
  p.sar_denom = 1;
  p.video_full_range_flag = -1;
  // Each of the three outputs starts with a crop window over the whole picture: width and height
  // at indexes 0 and 1, while the offsets at 2 and 3 stay 0 from the fill.
  for (int i = 0; i < 3; i++)
  {
    d.crop_mode[i] = 1;
    d.crop_whxy[i][0] = w;
    d.crop_whxy[i][1] = h;
    d.scale_resolution_ceil[i] = 2;
    d.scale_round[i] = -1;
  }
  d.keep_alive_timeout = 3;
  d.custom_sei_passthru = -1;
  d.svct_decoding_layer = -1;
  d.ec_policy = 4;
  d.enable_advanced_ec = 1;
  d.max_extra_hwframe_cnt = 255;
  d.error_ratio_threshold = 10;
  p.ddr_priority_mode = -1;
  return g;
}

// First differing byte offset, or -1; padding bytes of both records are zero.
long first_difference(const ni_xcoder_params_t &a, const ni_xcoder_params_t &b)
{
  // Comparing bytes instead of fields covers a newly added field without a change here. Floats
  // have to match bit for bit, which is why the golden values are float literals such as 0.3f and
  // not doubles. The offset returned can be looked up in the record's layout to find the field.
  const auto *pa = reinterpret_cast<const unsigned char *>(&a);
  const auto *pb = reinterpret_cast<const unsigned char *>(&b);
  for (size_t i = 0; i < sizeof(a); i++)
    if (pa[i] != pb[i])
      return static_cast<long>(i);
  return -1;
}

TEST(EncoderDefaults, MatchTheGoldenRecordPerCodec)
{
  struct row
  {
    int codec;
    uint32_t num, den;
    int64_t bitrate;
    int32_t w, h;
  };
  // One row for each codec, with a fractional rate, a whole rate, a zero denominator and a zero
  // numerator. The sizes lie inside the limits, since the call has to return 0.
  const row rows[] = {
    {NI_CODEC_FORMAT_H264, 30000, 1001, 4000000, 1920, 1080},
    {NI_CODEC_FORMAT_H265, 25, 1, 8000000, 3840, 2160},
    {NI_CODEC_FORMAT_AV1, 60, 0, 2000000, 1280, 720},
    {NI_CODEC_FORMAT_JPEG, 0, 1, 0, 640, 480},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(testing::Message() << "codec " << r.codec);
    auto p = make_params();
    ASSERT_EQ(0, ni_encoder_init_default_params(p.get(), r.num, r.den, r.bitrate, r.w, r.h,
                                                static_cast<ni_codec_format_t>(r.codec)));
    auto g = golden_encoder(r.num, r.den, static_cast<int32_t>(r.bitrate), r.w, r.h, r.codec);
    EXPECT_EQ(-1, first_difference(*p, *g));
  }
}

TEST(EncoderDefaults, SpotChecksOfTheTable)
{
  auto p = make_params();
  ASSERT_EQ(0, ni_encoder_init_default_params(p.get(), 30000, 1001, 5000000, 1920, 1080,
                                              NI_CODEC_FORMAT_H264));
  const ni_encoder_cfg_params_t &e = p->cfg_enc_params;
  EXPECT_EQ(30000u, p->fps_number);
  EXPECT_EQ(1001u, p->fps_denominator);
  EXPECT_EQ(29, e.frame_rate);
  EXPECT_EQ(1, e.forced_header_enable);
  // Index 7 is the last picture and index 3 its last reference, so a loop that stops early is
  // caught.
  EXPECT_EQ(0.3f, e.custom_gop_params.pic_param[7].qp_factor);
  EXPECT_EQ(-1, e.custom_gop_params.pic_param[7].rps[3].ref_pic_used);
  EXPECT_EQ(1.4f, e.ipRatio);
  EXPECT_EQ(0.1f, e.tolCtbRcIntra);
  // These held 0x5a bytes before the call, so a zero or null here proves that the initialiser
  // cleared them.
  EXPECT_EQ(0, p->reconf_hash[NI_BITRATE_RECONFIG_FILE_MAX_LINES - 1][9]);
  EXPECT_EQ(0, p->luma_linesize);
  EXPECT_EQ(nullptr, p->p_first_frame);
  for (const auto &row : p->customize_roi_qp_map)
    for (int8_t v : row)
      ASSERT_EQ(127, v);
}

TEST(EncoderDefaults, BitRateKeepsItsLow32Bits)
{
  auto p = make_params();
  // 2^32 + 7 has 7 in its low 32 bits. The part above is dropped and the call still returns 0.
  ASSERT_EQ(0, ni_encoder_init_default_params(p.get(), 30, 1, (int64_t(1) << 32) + 7, 64, 64,
                                              NI_CODEC_FORMAT_H265));
  EXPECT_EQ(7, p->bitrate);
}

TEST(EncoderDefaults, SizeLimitsInTheirOrder)
{
  struct row
  {
    int codec;
    int32_t w, h;
    int expected;
  };
  // The codes are -46 too wide, -47 too narrow, -48 too high and -49 too low. Sizes sit on each
  // side of a limit: AV1 accepts a width of 144 but not 143, and 4096 but not 4097. AV1 also
  // limits the two together: 4096x2305 lies within both ranges, since a height of 4352 passes at
  // width 144, yet it gives -50.
  const row rows[] = {
    {NI_CODEC_FORMAT_AV1, 143, 128, -47},
    {NI_CODEC_FORMAT_AV1, 144, 127, -49},
    {NI_CODEC_FORMAT_AV1, 4097, 128, -46},
    {NI_CODEC_FORMAT_AV1, 144, 4353, -48},
    {NI_CODEC_FORMAT_AV1, 4096, 2305, -50},
    {NI_CODEC_FORMAT_AV1, 4096, 2304, 0},
    {NI_CODEC_FORMAT_AV1, 144, 4352, 0},
    {NI_CODEC_FORMAT_AV1, 100, 9000, -47}, // width first
    {NI_CODEC_FORMAT_H264, 31, 64, -47},
    {NI_CODEC_FORMAT_H264, 8193, 64, -46},
    {NI_CODEC_FORMAT_H264, 8193, 10, -46}, // the upper width limit comes first
    {NI_CODEC_FORMAT_H264, 64, 8193, -48},
    {NI_CODEC_FORMAT_H264, 64, 31, -49},
    {NI_CODEC_FORMAT_H264, 32, 32, 0},
    {NI_CODEC_FORMAT_H264, 8192, 8192, 0},
    {NI_CODEC_FORMAT_H265, 31, 31, -47},
    {NI_CODEC_FORMAT_H265, 64, 8193, -48},
    {NI_CODEC_FORMAT_H265, 8192, 8192, 0},
    {2, 8193, 64, -46},
    {NI_CODEC_FORMAT_JPEG, 143, 200, -47},
    {NI_CODEC_FORMAT_JPEG, 200, 127, -49},
    {NI_CODEC_FORMAT_JPEG, 8193, 200, -46},
    {NI_CODEC_FORMAT_JPEG, 200, 8193, -48},
    {NI_CODEC_FORMAT_JPEG, 144, 128, 0},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(testing::Message() << "codec " << r.codec << " " << r.w << "x" << r.h);
    auto p = make_params();
    EXPECT_EQ(r.expected, ni_encoder_init_default_params(p.get(), 25, 1, 1000000, r.w, r.h,
                                                         static_cast<ni_codec_format_t>(r.codec)));
    // The record is fully defaulted whatever the check found.
    auto g = golden_encoder(25, 1, 1000000, r.w, r.h, r.codec);
    EXPECT_EQ(-1, first_difference(*p, *g));
  }
}

TEST(EncoderDefaults, Av1AlignmentWarningsWidthFirst)
{
  const char *width_msg = "AV1 Picture Width not aligned to 8 - picture will be cropped\n";
  const char *height_msg = "AV1 Picture Height not aligned to 8 - picture will be cropped\n";
  struct row
  {
    int32_t w, h;
    std::vector<std::string> expected;
  };
  // 1080 is 135 * 8 and raises no message; 1082 leaves 2 over and 1921 leaves 1. The size is still
  // accepted, so the call returns 0 even though the text goes out at error level.
  const row rows[] = {
    {1920, 1080, {}},
    {1920, 1082, {height_msg}},
    {1921, 1080, {width_msg}},
    {1921, 1081, {width_msg, height_msg}},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
    auto p = make_params();
    log_capture logs;
    EXPECT_EQ(0, ni_encoder_init_default_params(p.get(), 30, 1, 1000000, r.w, r.h,
                                                NI_CODEC_FORMAT_AV1));
    EXPECT_EQ(r.expected, logs.texts(NI_LOG_ERROR));
  }
}

TEST(EncoderDefaults, SizeFailuresLogNothing)
{
  auto p = make_params();
  log_capture logs;
  EXPECT_EQ(-46, ni_encoder_init_default_params(p.get(), 30, 1, 0, 9000, 64,
                                                NI_CODEC_FORMAT_H264));
  EXPECT_TRUE(logs.texts(NI_LOG_INFO).empty());
  // The one debug line is the function's own name, so at the levels checked here the return code
  // alone tells the caller about the size.
  EXPECT_EQ(std::vector<std::string>{"ni_encoder_init_default_params()\n"},
            logs.texts(NI_LOG_DEBUG));
}

TEST(DecoderDefaults, MatchTheGoldenRecord)
{
  auto p = make_params();
  log_capture logs;
  ASSERT_EQ(0, ni_decoder_init_default_params(p.get(), 30, 1, 0, 1920, 1080));
  auto g = golden_decoder(30, 1, 0, 1920, 1080);
  EXPECT_EQ(-1, first_difference(*p, *g));
  EXPECT_EQ(std::vector<std::string>{"ni_decoder_init_default_params\n"}, logs.texts());
}

TEST(DecoderDefaults, UnsetFrameRateBecomes30With1AndSaysSo)
{
  const char *msg = "ni_decoder_init_default_params(): FPS is not set, setting the default FPS to 30\n";
  struct row
  {
    int32_t num, den;
  };
  // Zero and negative both count as unset, in either part. One bad part replaces both: 0/1001
  // becomes 30/1, not 30/1001.
  for (const row r : {row{0, 1001}, row{-1, 1}, row{30, 0}, row{30, -5}})
  {
    SCOPED_TRACE(testing::Message() << r.num << "/" << r.den);
    auto p = make_params();
    log_capture logs;
    ASSERT_EQ(0, ni_decoder_init_default_params(p.get(), r.num, r.den, 0, 1, 1));
    EXPECT_EQ(30u, p->fps_number);
    EXPECT_EQ(1u, p->fps_denominator);
    EXPECT_EQ(std::vector<std::string>{msg}, logs.texts(NI_LOG_INFO));
    auto g = golden_decoder(30, 1, 0, 1, 1); // no size check either
    EXPECT_EQ(-1, first_difference(*p, *g));
  }
}

TEST(Defaults, NullRecordIsRefusedWithItsOwnMessage)
{
  log_capture logs;
  EXPECT_EQ(-2, ni_encoder_init_default_params(nullptr, 30, 1, 0, 64, 64, NI_CODEC_FORMAT_H264));
  EXPECT_EQ(-2, ni_decoder_init_default_params(nullptr, 30, 1, 0, 64, 64));
  // The two texts differ in more than the function name: "parameters" for the encoder, "parameter"
  // for the decoder. One capture spans both calls, so their order is checked as well.
  const std::vector<std::string> expected = {
    "ERROR: ni_encoder_init_default_params(): null pointer parameters passed\n",
    "ERROR: ni_decoder_init_default_params(): null pointer parameter passed\n",
  };
  EXPECT_EQ(expected, logs.texts(NI_LOG_ERROR));
}

} // namespace
