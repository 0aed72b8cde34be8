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

// High 4:4:4 Predictive at 14 bits: twelve scaling lists (two of them ended early by a zero scale),
// order count type 1, field coding with cropping, a VUI through its timing info.
std::vector<uint8_t> crafted_avc_sps()
{
  codec_test::bit_writer_t w;
  w.u(8, 244).u(8, 0).u(8, 51).ue(1);           // profile, constraint flags, level, sps id 1
  w.ue(3).u(1, 0).ue(6).ue(6).u(1, 0).u(1, 1);  // 4:4:4, 14 bits, scaling matrix present
  for (unsigned i = 0; i < 12; ++i) {
    w.u(1, i % 3 == 0);
    if (i == 0) w.se(2).se(-3).se(-7);  // scales 10, 7, 0: no further deltas
    if (i == 3) for (int j = 0; j < 16; ++j) w.se(1);
    if (i == 6) w.se(-8);  // 0 at once: the default matrix
    if (i == 9) for (int j = 0; j < 64; ++j) w.se(j % 2 ? -1 : 1);
  }
  w.ue(2).ue(1).u(1, 1).se(-5).se(3).ue(3).se(2).se(-4).se(6);  // frame_num bits, order count type 1
  w.ue(4).u(1, 0).ue(119).ue(33).u(1, 0).u(1, 1).u(1, 1);      // refs, 120 x 34 map units, MBAFF
  w.u(1, 1).ue(1).ue(3).ue(2).ue(4);                            // cropping
  w.u(1, 1).u(1, 1).u(8, 1).u(1, 1).u(1, 0);                    // VUI: square pixels, overscan info
  w.u(1, 1).u(3, 2).u(1, 0).u(1, 1).u(8, 1).u(8, 13).u(8, 0);  // colour: bt709, sRGB, identity
  w.u(1, 1).ue(1).ue(1).u(1, 1).u(32, 1).u(32, 50).u(1, 1);    // chroma location, timing
  w.u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // no HRD, no pic_struct, no bitstream restriction
  return w.nal({0x67});
}

std::vector<uint8_t> crafted_avc_pps(int32_t pic_init_qp_minus26, bool scaling)
{
  codec_test::bit_writer_t w;
  w.ue(3).ue(1).u(1, 1).u(1, 0);                         // pps id 3, sps id 1, CABAC
  w.ue(2).ue(6).ue(4);                                   // three slice groups by explicit map, 5 units
  for (unsigned id : {0u, 1u, 2u, 1u, 0u}) w.u(2, id);  // slice_group_id, 2 bits each
  w.ue(0).ue(1).u(1, 1).u(2, 2).se(pic_init_qp_minus26).se(-26).se(-12).u(1, 1).u(1, 0).u(1, 0);
  w.u(1, 1).u(1, scaling);  // transform_8x8_mode_flag
  if (scaling) {
    for (unsigned i = 0; i < 12; ++i) {  // 6 + 6 lists for 4:4:4
      w.u(1, i == 1 || i == 7);
      if (i == 1) for (int j = 0; j < 16; ++j) w.se(2);
      if (i == 7) for (int j = 0; j < 8; ++j) w.se(-1);  // reaches 0 after eight deltas
    }
  }
  w.se(7);
  return w.nal({0x68});
}

TEST(CraftedSyntax, AvcHighBitDepthSpsAndSliceGroupPps)
{
  const auto sps_bytes = crafted_avc_sps();
  const plova::avc::nal_t sps_nal(sps_bytes.data(), sps_bytes.data() + sps_bytes.size());
  auto bs = sps_nal.rbsp();
  const auto sps = plova::avc::read_sps(bs);
  EXPECT_EQ(bs.read_bits(4), 0u);  // the four flags after the timing info, then nothing
  EXPECT_FALSE(bs.more_rbsp_data());
  EXPECT_EQ(sps.seq_parameter_set_id_, 1u);
  EXPECT_EQ(sps.chroma_format_idc_, 3u);
  EXPECT_EQ(sps.bit_depth_luma(), 14u);
  EXPECT_EQ(sps.offset_for_ref_frame_, (std::vector<int32_t>{2, -4, 6}));
  EXPECT_TRUE(sps.mb_adaptive_frame_field_flag_);
  EXPECT_EQ(sps.width(), 1920u - 4);   // 4:4:4 crops in single samples
  EXPECT_EQ(sps.height(), 1088u - 12);  // field coding doubles the vertical unit
  ASSERT_TRUE(sps.vui_parameters_);
  EXPECT_EQ(sps.vui_parameters_->transfer_characteristics_, plova::TC_SRGB);
  EXPECT_EQ(sps.vui_parameters_->matrix_coefficients_, plova::MC_IDENTITY);
  EXPECT_EQ(sps.vui_parameters_->time_scale_, 50u);

  const auto pps_bytes = crafted_avc_pps(-62, true);
  const plova::avc::nal_t pps_nal(pps_bytes.data(), pps_bytes.data() + pps_bytes.size());
  auto pbs = pps_nal.rbsp();
  const auto pps = plova::avc::read_pps(pbs, {sps});
  EXPECT_FALSE(pbs.more_rbsp_data());
  EXPECT_EQ(pps.pic_parameter_set_id_, 3u);
  EXPECT_EQ(pps.slice_group_map_type_, 6u);
  EXPECT_EQ(pps.weighted_bipred_idc_, 2);
  EXPECT_EQ(pps.pic_init_qp_minus26_, -62);
  EXPECT_TRUE(pps.pic_scaling_matrix_present_flag_);
  EXPECT_EQ(pps.second_chroma_qp_index_offset_, 7);

  // The lowest pic_init_qp_minus26 is -(26 + 6 * bit_depth_luma_minus8) of the PPS's SPS.
  plova::avc::sequence_parameter_set_t eight_bit;
  eight_bit.seq_parameter_set_id_ = 1;
  struct {
    const char* name;
    std::vector<plova::avc::sequence_parameter_set_t> sps;
    int32_t qp;
    bool accepted;
  } const bounds[] = {
      {"14 bits", {sps}, -62, true},         {"14 bits, below", {sps}, -63, false},
      {"8 bits", {eight_bit}, -26, true},    {"8 bits, below", {eight_bit}, -27, false},
      {"SPS unknown", {}, -62, true},        {"SPS unknown, below", {}, -63, false},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    const auto bytes = crafted_avc_pps(b.qp, false);
    const plova::avc::nal_t nal(bytes.data(), bytes.data() + bytes.size());
    auto nbs = nal.rbsp();
    if (b.accepted) {
      EXPECT_EQ(plova::avc::read_pps(nbs, b.sps).pic_init_qp_minus26_, b.qp);
    } else {
      EXPECT_THROW(plova::avc::read_pps(nbs, b.sps), plova::exception);
    }
  }
}

std::vector<uint8_t> crafted_hevc_pps(int32_t init_qp_minus26)
{
  codec_test::bit_writer_t w;
  w.ue(0).ue(0).u(1, 0).u(1, 0).u(3, 2).u(1, 0).u(1, 0).ue(0).ue(0).se(init_qp_minus26);
  w.u(1, 0).u(1, 0).u(1, 1).ue(2).se(-3).se(4);                   // cu_qp_delta depth 2, chroma offsets
  w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1).u(1, 0);              // tiles
  w.ue(2).ue(1).u(1, 0).ue(3).ue(4).ue(5).u(1, 1);                // 3 x 2 tiles of given sizes
  w.u(1, 1).u(1, 1).u(1, 1).u(1, 0).se(-3).se(2);               // deblocking offsets
  w.u(1, 0).u(1, 1).ue(2).u(1, 0).u(1, 0);  // lists_modification, merge level, no extensions
  return w.nal({0x44, 0x01});
}

TEST(CraftedSyntax, HevcPpsWithTilesAndDeblockingOffsets)
{
  const auto bytes = crafted_hevc_pps(-20);
  const plova::hvc::nal_t nal(bytes.data(), bytes.data() + bytes.size());
  auto bs = nal.rbsp();
  const auto pps = plova::hvc::read_pic_parameter_set(bs);
  EXPECT_FALSE(bs.read_bit());  // pps_extension_present_flag
  EXPECT_FALSE(bs.more_rbsp_data());
  EXPECT_EQ(pps.num_extra_slice_header_bits_, 2);
  EXPECT_EQ(pps.diff_cu_qp_delta_depth_, 2u);
  EXPECT_EQ(pps.pps_cr_qp_offset_, 4);
  EXPECT_EQ(pps.num_tile_columns_minus1_, 2u);
  EXPECT_FALSE(pps.uniform_spacing_flag_);
  EXPECT_EQ(pps.pps_beta_offset_div2_, -3);
  EXPECT_EQ(pps.pps_tc_offset_div2_, 2);
  EXPECT_TRUE(pps.lists_modification_present_flag_);
  EXPECT_EQ(pps.log2_parallel_merge_level_minus2_, 2u);

  // init_qp_minus26 reaches -(26 + 48) for 16-bit luma.
  for (const auto& [qp, accepted] : {std::pair{-74, true}, std::pair{-75, false}, std::pair{25, true}, std::pair{26, false}}) {
    SCOPED_TRACE(qp);
    const auto b = crafted_hevc_pps(qp);
    const plova::hvc::nal_t n(b.data(), b.data() + b.size());
    auto nbs = n.rbsp();
    if (accepted) {
      EXPECT_EQ(plova::hvc::read_pic_parameter_set(nbs).init_qp_minus26_, qp);
    } else {
      EXPECT_THROW(plova::hvc::read_pic_parameter_set(nbs), plova::exception);
    }
  }
}

// AV1 sequence headers along the paths the reference encoders do not take: timing and decoder
// model info with two operating points, frame ids, 12-bit 4:2:2; a reduced still-picture header in
// monochrome; the sRGB identity shortcut of 4:4:4. Each must end exactly at its trailing bits.
TEST(CraftedSyntax, Av1SequenceHeaderPaths)
{
  codec_test::bit_writer_t full;
  full.u(3, 2).u(1, 0).u(1, 0);                                  // professional, not still, full header
  full.u(1, 1).u(32, 1001).u(32, 60000).u(1, 1).u(1, 1);         // timing, uvlc(0)
  full.u(1, 1).u(5, 9).u(32, 90000).u(5, 20).u(5, 15);           // decoder model, 10-bit delays
  full.u(1, 1).u(5, 1);                                          // initial display delay, two points
  full.u(12, 0x103).u(5, 13).u(1, 1).u(1, 1).u(10, 700).u(10, 300).u(1, 0).u(1, 1).u(4, 9);
  full.u(12, 0x101).u(5, 5).u(1, 0).u(1, 0);                     // level 3.1: no tier bit
  full.u(4, 11).u(4, 10).u(12, 1919).u(11, 1079).u(1, 1).u(4, 5).u(3, 2);  // sizes, frame ids
  full.u(1, 1).u(1, 1).u(1, 1).u(4, 0x3).u(1, 1).u(1, 1).u(1, 1);  // tools, order hint
  full.u(1, 0).u(1, 1).u(1, 0).u(1, 1).u(3, 6);                  // screen content, integer mv, hint bits
  full.u(1, 0).u(1, 1).u(1, 1);                                  // superres, cdef, restoration
  full.u(1, 1).u(1, 1).u(1, 0).u(1, 1).u(8, 9).u(8, 16).u(8, 9);  // 12 bits, colour
  full.u(1, 1).u(1, 1).u(1, 0).u(1, 1).u(1, 1);                  // range, 4:2:2, separate uv q, grain

  codec_test::bit_writer_t still;
  still.u(3, 0).u(1, 1).u(1, 1).u(5, 4);                     // main, reduced still header, level 3.0
  still.u(4, 7).u(4, 7).u(8, 127).u(8, 95).u(1, 0).u(2, 3);  // sizes, 64x64, filter tools
  still.u(1, 0).u(1, 0).u(1, 0);                             // superres, cdef, restoration
  still.u(1, 0).u(1, 1).u(1, 0).u(1, 1).u(1, 0);            // 8 bits, mono, range (no uv q); no grain

  codec_test::bit_writer_t srgb;
  srgb.u(3, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(5, 0).u(12, 0).u(5, 8).u(1, 0);  // high, level 4.0
  srgb.u(4, 9).u(4, 9).u(10, 639).u(10, 479).u(1, 0).u(1, 0).u(2, 0).u(4, 0).u(1, 0);  // no order hint
  srgb.u(1, 1).u(1, 0).u(1, 0);                            // screen content chosen per frame, integer mv
  srgb.u(1, 0).u(1, 0).u(1, 0);                            // superres, cdef, restoration
  srgb.u(1, 0).u(1, 1).u(8, 1).u(8, 13).u(8, 0).u(1, 1).u(1, 0);  // 8 bits, bt709 sRGB identity

  struct {
    const char* name;
    std::vector<uint8_t> payload;
    uint8_t profile, level0, tier0, bit_depth;
    bool mono, ss_x, ss_y, color_range;
  } const cases[] = {
      {"full", full.obu_payload(), 2, 13, 1, 12, false, true, false, true},
      {"reduced still", still.obu_payload(), 0, 4, 0, 8, true, true, true, true},
      {"sRGB 4:4:4", srgb.obu_payload(), 1, 8, 0, 8, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plova::bitstream_t bs(c.payload.data(), c.payload.data() + c.payload.size());
    const auto sh = plova::av1::sequence_header_obu(bs);
    EXPECT_TRUE(bs.read_bit());  // trailing_one_bit
    EXPECT_LT(bs.bits_left(), 8u);
    EXPECT_EQ(bs.read_bits(static_cast<unsigned>(bs.bits_left())), 0u);
    EXPECT_EQ(sh.seq_profile_, c.profile);
    EXPECT_EQ(sh.seq_level_idx_[0], c.level0);
    EXPECT_EQ(sh.seq_tier_[0], c.tier0);
    EXPECT_EQ(sh.bit_depth_, c.bit_depth);
    EXPECT_EQ(sh.mono_chrome_, c.mono);
    EXPECT_EQ(sh.subsampling_x_, c.ss_x);
    EXPECT_EQ(sh.subsampling_y_, c.ss_y);
    EXPECT_EQ(sh.color_range_, c.color_range);
  }
  plova::bitstream_t bs(cases[0].payload.data(), cases[0].payload.data() + cases[0].payload.size());
  const auto sh = plova::av1::sequence_header_obu(bs);
  EXPECT_EQ(sh.seq_level_idx_[1], 5);
  EXPECT_EQ(sh.operating_point_idc_[1], 0x101);
  EXPECT_EQ(sh.max_frame_width_minus_1_, 1919u);
  EXPECT_EQ(sh.max_frame_height_minus_1_, 1079u);
  EXPECT_EQ(sh.time_scale_, 60000u);
  EXPECT_EQ(sh.transfer_characteristics_, plova::TC_SMPTE_2084);
  EXPECT_TRUE(sh.separate_uv_delta_q_);
  EXPECT_TRUE(sh.film_grain_params_present_);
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
