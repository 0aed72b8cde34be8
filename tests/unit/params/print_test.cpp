// The parameter printout.
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

struct params_deleter
{
  void operator()(ni_xcoder_params_t *p) const { std::free(p); }
};

std::unique_ptr<ni_xcoder_params_t, params_deleter> encoder_defaults()
{
  // calloc pairs with the free in the deleter. The arguments below reappear in the expected list:
  // 25 / 1, 1920x1080 and 4000000.
  auto *p = static_cast<ni_xcoder_params_t *>(std::calloc(1, sizeof(ni_xcoder_params_t)));
  EXPECT_EQ(0, ni_encoder_init_default_params(p, 25, 1, 4000000, 1920, 1080,
                                              NI_CODEC_FORMAT_H264));
  return std::unique_ptr<ni_xcoder_params_t, params_deleter>(p);
}

const std::vector<std::string> k_encoder_default_lines = {
  "XCoder Params:\n",
  "preset=0\n",
  "fps_number / fps_denominator=25 / 1\n",
  "source_width x source_height=1920x1080\n",
  "bitrate=4000000\n",
  "profile=0\n",
  "level_idc=0\n",
  "high_tier=0\n",
  "frame_rate=25\n",
  "use_recommend_enc_params=0\n",
  "cu_size_mode=7\n",
  "max_num_merge=2\n",
  "enable_dynamic_8x8_merge=1\n",
  "enable_dynamic_16x16_merge=1\n",
  "enable_dynamic_32x32_merge=1\n",
  "enable_rate_control=0\n",
  "enable_cu_level_rate_control=0\n",
  "enable_hvs_qp=0\n",
  "enable_hvs_qp_scale=1\n",
  "hvs_qp_scale=2\n",
  "min_qp=8\n",
  "max_qp=51\n",
  "max_delta_qp=10\n",
  "vbv_buffer_size=-1\n",
  "enable_filler=0\n",
  "enable_pic_skip=0\n",
  "forcedHeaderEnable=1\n",
  "roi_enable=0\n",
  "long_term_ref_enable=0\n",
  "long_term_ref_interval=0\n",
  "long_term_ref_count=2\n",
  "conf_win_top=0\n",
  "conf_win_bottom=0\n",
  "conf_win_left=0\n",
  "conf_win_right=0\n",
  "intra_qp=22\n",
  "enable_mb_level_rc=0\n",
  "intra_period=120\n",
  "decoding_refresh_type=1\n",
  "enable_transform_8x8=1\n",
  "slice_mode=0\n",
  "slice_arg=0\n",
  "entropy_coding_mode=1\n",
  "intra_mb_refresh_mode=0\n",
  "intra_mb_refresh_arg=0\n",
  "intra_reset_refresh=0\n",
  "gop_preset_index=-2\n",
};

TEST(ParamsPrint, EncoderDefaultsAtDebugLevel)
{
  auto p = encoder_defaults();
  log_capture logs;
  ni_params_print(p.get());
  EXPECT_EQ(k_encoder_default_lines, logs.texts());
  EXPECT_EQ(logs.texts(), logs.texts(NI_LOG_DEBUG));
}

TEST(ParamsPrint, CustomGopPrintsAllEightPictures)
{
  auto p = encoder_defaults();
  ni_custom_gop_params_t &gop = p->cfg_enc_params.custom_gop_params;
  // With size 0 no GOP lines are printed, as the default list shows. Size 2 brings out all eight
  // pictures, not just two.
  gop.custom_gop_size = 2;
  gop.pic_param[0].poc_offset = 1;
  gop.pic_param[0].qp_factor = 0.5f;
  gop.pic_param[7].rps[3].ref_pic = -4;
  log_capture logs;
  ni_params_print(p.get());
  const std::vector<std::string> lines = logs.texts();
  // One line for the size, then 14 for each of 8 pictures: six fields and four references of two
  // lines each. That makes 113 extra lines.
  ASSERT_EQ(k_encoder_default_lines.size() + 1 + 8 * 14, lines.size());
  // lines[i] is the size line, so picture n starts at i + 1 + 14 * n. The qp_factor is the third
  // line of a picture: i + 3 for picture 0, i + 17 for picture 1.
  size_t i = k_encoder_default_lines.size();
  EXPECT_EQ("custom_gop_params.custom_gop_size=2\n", lines[i]);
  EXPECT_EQ("custom_gop_params.pic_param[0].poc_offset=1\n", lines[i + 1]);
  EXPECT_EQ("custom_gop_params.pic_param[0].qp_factor=0.500000\n", lines[i + 3]);
  EXPECT_EQ("custom_gop_params.pic_param[1].qp_factor=0.300000\n", lines[i + 14 + 3]);
  EXPECT_EQ("custom_gop_params.pic_param[0].rps[0].ref_pic=0\n", lines[i + 7]);
  EXPECT_EQ("custom_gop_params.pic_param[0].rps[0].ref_pic_used=-1\n", lines[i + 8]);
  EXPECT_EQ("custom_gop_params.pic_param[7].rps[3].ref_pic=-4\n", lines[lines.size() - 2]);
  EXPECT_EQ("custom_gop_params.pic_param[7].rps[3].ref_pic_used=-1\n", lines.back());
}

TEST(ParamsPrint, DefaultCallbackWritesNothingBelowDebugLevel)
{
  auto p = encoder_defaults();
  // No log_capture here, so that the default callback does the writing. At info level the debug
  // lines have to be held back.
  ni_log_set_level(NI_LOG_INFO);
  testing::internal::CaptureStderr();
  ni_params_print(p.get());
  ni_params_print(nullptr);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  ni_log_set_level(NI_LOG_DEBUG);
  testing::internal::CaptureStderr();
  ni_params_print(p.get());
  const std::string out = testing::internal::GetCapturedStderr();
  // Back to info level, so that later tests do not print debug lines to stderr.
  ni_log_set_level(NI_LOG_INFO);
  std::string expected;
  for (const auto &l : k_encoder_default_lines)
    expected += l;
  EXPECT_EQ(expected, out);
}

TEST(ParamsPrint, NullRecordPrintsNothing)
{
  log_capture logs;
  ni_params_print(nullptr);
  EXPECT_TRUE(logs.texts().empty());
}

} // namespace
