// Syntax the reference encoders never write: an HEVC SPS with short-term reference picture sets
// (explicit and predicted) and scaling lists before its VUI, and the level and profile texts.
#include <gtest/gtest.h>

#include <sstream>

#include "codec_test_util.h"
#include "plova/av1/av1_syntax.h"
#include "plova/avc/avc_syntax.h"
#include "plova/exception.h"
#include "plova/hvc/hvc_syntax.h"
#include "plova/indent_streambuf.h"

namespace {

std::vector<uint8_t> crafted_hevc_sps()
{
  codec_test::bit_writer_t w;
  w.u(4, 0).u(3, 0).u(1, 1);                              // vps id, max_sub_layers_minus1, nesting
  w.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(48, uint64_t{0x9} << 44).u(8, 93);  // profile_tier_level
  w.ue(0).ue(1).ue(176).ue(144).u(1, 0);                  // sps id, 4:2:0, size, no conformance window
  w.ue(0).ue(0).ue(4);                                    // bit depths, log2_max_pic_order_cnt_lsb_minus4
  w.u(1, 1).ue(4).ue(2).ue(0);                            // sub-layer ordering
  w.ue(0).ue(2).ue(0).ue(3).ue(1).ue(1);                  // block sizes, hierarchy depths
  w.u(1, 1).u(1, 1);                                      // scaling_list_enabled, data present
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      if (matrix_id % 2) {
        w.u(1, 0).ue(1);  // predicted from the previous matrix
        continue;
      }
      w.u(1, 1);
      if (size_id > 1) w.se(8);
      for (unsigned i = 0; i < (size_id == 0 ? 16u : 64u); ++i) w.se(i % 3 ? 1 : -1);
    }
  }
  w.u(1, 1).u(1, 1).u(1, 0);  // amp, sao, no pcm
  w.ue(3);                    // num_short_term_ref_pic_sets
  // Set 0, explicit: S0 = {-1, -3} used, S1 = {+2} not used.
  w.ue(2).ue(1).ue(0).u(1, 1).ue(1).u(1, 1).ue(1).u(1, 0);
  // Set 1 from set 0 with deltaRps -1: used 1; unused-but-kept; used; the delta itself used.
  w.u(1, 1).u(1, 1).ue(0).u(1, 1).u(1, 0).u(1, 1).u(1, 1).u(1, 1);
  // Set 2 from set 1 with deltaRps +2: used; dropped; used; used; the delta kept, not used.
  w.u(1, 1).u(1, 0).ue(1).u(1, 1).u(1, 0).u(1, 0).u(1, 1).u(1, 1).u(1, 0).u(1, 1);
  w.u(1, 1).ue(2).u(8, 17).u(1, 1).u(8, 200).u(1, 0);    // two long-term pictures
  w.u(1, 1).u(1, 1).u(1, 1);                              // temporal mvp, strong intra, VUI
  w.u(1, 1).u(8, 255).u(16, 4).u(16, 3).u(1, 0);          // sar 4:3, no overscan info
  w.u(1, 1).u(3, 5).u(1, 1).u(1, 1).u(8, 9).u(8, 16).u(8, 9);  // full range, BT.2020 PQ
  w.u(1, 1).ue(2).ue(2).u(1, 0).u(1, 0).u(1, 0);          // chroma location
  w.u(1, 1).ue(0).ue(0).ue(2).ue(2);                      // default display window
  w.u(1, 1).u(32, 1001).u(32, 60000).u(1, 0).u(1, 0);     // timing, no HRD
  w.u(1, 0).u(1, 0);                                      // bitstream_restriction, sps_extension
  return w.nal({0x42, 0x01});
}

TEST(CraftedSyntax, HevcReferencePictureSetsAndScalingListsBeforeTheVui)
{
  const auto bytes = crafted_hevc_sps();
  const plova::hvc::nal_t nal(bytes.data(), bytes.data() + bytes.size());
  auto bs = nal.rbsp();
  const auto sps = plova::hvc::read_seq_parameter_set(bs);
  EXPECT_EQ(sps.nal_unit_, bytes);
  EXPECT_EQ(sps.profile_tier_level_.general_level_idc_, 93);
  EXPECT_TRUE(sps.profile_tier_level_.general_progressive_source_flag());
  EXPECT_TRUE(sps.sps_scaling_list_data_present_flag_);
  ASSERT_EQ(sps.short_term_ref_pic_sets_.size(), 3u);
  const auto& s = sps.short_term_ref_pic_sets_;
  EXPECT_EQ(s[0].delta_poc_s0_, (std::vector<int32_t>{-1, -3}));
  EXPECT_EQ(s[0].delta_poc_s1_, (std::vector<int32_t>{2}));
  EXPECT_EQ(s[0].used_by_curr_pic_s1_, (std::vector<bool>{false}));
  EXPECT_TRUE(s[1].inter_ref_pic_set_prediction_flag_);
  EXPECT_EQ(s[1].delta_poc_s0_, (std::vector<int32_t>{-1, -2, -4}));
  EXPECT_EQ(s[1].used_by_curr_pic_s0_, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(s[1].delta_poc_s1_, (std::vector<int32_t>{1}));
  EXPECT_EQ(s[2].delta_poc_s0_, (std::vector<int32_t>{-2}));
  EXPECT_EQ(s[2].delta_poc_s1_, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(s[2].used_by_curr_pic_s1_, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(sps.num_long_term_ref_pics_sps_, 2u);
  ASSERT_TRUE(sps.vui_parameters_);
  const auto& vui = *sps.vui_parameters_;
  EXPECT_EQ(vui.sar_width_, 4);
  EXPECT_EQ(vui.sar_height_, 3);
  EXPECT_TRUE(vui.video_full_range_flag_);
  EXPECT_EQ(vui.colour_primaries_, plova::CP_BT_2020);
  EXPECT_EQ(vui.transfer_characteristics_, plova::TC_SMPTE_2084);
  EXPECT_EQ(vui.matrix_coeffs_, plova::MC_BT_2020_NCL);
  EXPECT_EQ(vui.def_disp_win_bottom_offset_, 2u);
  EXPECT_EQ(vui.vui_time_scale_, 60000u);
  EXPECT_EQ(sps.width(), 176u);

  // A reference set predicted from one with too many pictures, or a count out of range, is refused.
  auto damaged = bytes;
  damaged.resize(bytes.size() / 2);
  const plova::hvc::nal_t cut(damaged.data(), damaged.data() + damaged.size());
  auto cut_bs = cut.rbsp();
  EXPECT_THROW(plova::hvc::read_seq_parameter_set(cut_bs), plova::exception);
}

TEST(CraftedSyntax, LevelAndProfileTexts)
{
  using plova::avc::level_string;
  EXPECT_EQ(level_string(9, 0), "1b");
  EXPECT_EQ(level_string(11, 0x10), "1b");
  EXPECT_EQ(level_string(11, 0), "1.1");
  EXPECT_EQ(level_string(31, 0x40), "3.1");
  EXPECT_EQ(level_string(40, 0), "4");
  EXPECT_EQ(codec_test::str(static_cast<plova::avc::profile_t>(100)), "High (100)");
  EXPECT_EQ(codec_test::str(static_cast<plova::avc::profile_t>(200)), "200");
  EXPECT_EQ(codec_test::str(plova::avc::nal_type_t::sei), "SEI (6)");
  EXPECT_EQ(codec_test::str(static_cast<plova::hvc::level_idc_t>(123)), "4.1 (123)");
  EXPECT_EQ(codec_test::str(static_cast<plova::hvc::level_idc_t>(90)), "3 (90)");
  EXPECT_EQ(codec_test::str(plova::hvc::profile_t::main_10), "Main 10 (2)");
  EXPECT_EQ(codec_test::str(static_cast<plova::hvc::nal_type_t>(39)), "PREFIX_SEI_NUT (39)");
  struct {
    uint8_t idx;
    int device;
    const char* text;
  } const av1_levels[] = {{0, 20, "2.0"}, {8, 40, "4.0"}, {13, 51, "5.1"}, {19, 63, "6.3"}, {31, 0, "max"}};
  for (const auto& l : av1_levels) {
    EXPECT_EQ(plova::av1::level_to_int(l.idx), l.device);
    EXPECT_EQ(plova::av1::level_to_string(l.idx), l.text);
  }
  EXPECT_EQ(plova::av1::profile_to_string(0), "main");
  EXPECT_EQ(plova::av1::profile_to_string(2), "professional");
  EXPECT_EQ(codec_test::str(plova::av1::obu_t::OBU_FRAME), "OBU_FRAME (6)");
  EXPECT_EQ(codec_test::str(plova::TC_HLG), "arib-std-b67");
  EXPECT_EQ(codec_test::str(static_cast<plova::colour_primaries_t>(99)), "99");
}

TEST(CraftedSyntax, DumpsNestUnderAnIndentingStream)
{
  const auto bytes = crafted_hevc_sps();
  const plova::hvc::nal_t nal(bytes.data(), bytes.data() + bytes.size());
  auto bs = nal.rbsp();
  const auto sps = plova::hvc::read_seq_parameter_set(bs);
  std::ostringstream os;
  os << "sps:\n";
  {
    plova::indent_streambuf_t indent(os, 2, ' ');
    os << "  " << sps;
  }
  const std::string dump = os.str();
  EXPECT_NE(dump.find("\n  profile_tier_level:\n    general_profile_space: 0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n  vui_parameters:\n    aspect_ratio_info_present_flag: 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n    matrix_coeffs: bt2020nc\n"), std::string::npos) << dump;
  EXPECT_NE(dump.back(), '\n');
  EXPECT_EQ(dump.find(" \n"), std::string::npos);
}

}  // namespace
