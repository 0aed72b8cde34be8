/*
 * Parses HEVC parameter sets from an unescaped NAL payload into plain structs and prints those
 * structs. A nal_t checks the unit and hands out a bit reader placed behind the two-byte header;
 * one of the three top-level readers then consumes the fields strictly in syntax order, calling
 * helpers for nested structures. Many fields decide whether or how later ones are present, so even
 * values nobody keeps must be decoded or skipped at their exact length. Values outside their range
 * throw, and so no partly filled struct is returned.
 */
#include "plova/hvc/hvc_syntax.h"

#include <ostream>
#include <sstream>

#include "codec_error.h"
#include "printer.h"
#include "vui_common.h"

namespace plova::hvc {
namespace {

using codec::in_range;

// The general part takes 2 + 1 + 5 + 32 + 48 + 8 = 96 bits. Callers limit max_sub_layers_minus1 to
// 6, which keeps the padding calculation below from wrapping. The highest sub-layer has no entry
// in sub_layers_, as the general values describe it.
profile_tier_level_t read_profile_tier_level(nal_bitstream_t& bs, unsigned max_sub_layers_minus1)
{
  profile_tier_level_t ptl;
  ptl.general_profile_space_ = static_cast<uint8_t>(bs.read_bits(2));
  ptl.general_tier_flag_ = static_cast<uint8_t>(bs.read_bits(1));
  ptl.general_profile_idc_ = static_cast<uint8_t>(bs.read_bits(5));
  ptl.general_profile_compatibility_flags_ = static_cast<uint32_t>(bs.read_bits(32));
  ptl.general_constraint_indicator_flags_ = bs.read_bits(48);
  ptl.general_level_idc_ = static_cast<uint8_t>(bs.read_bits(8));
  ptl.sub_layers_.resize(max_sub_layers_minus1);
  // The presence flags of all sub-layers come before any sub-layer data, so two passes are needed.
  for (auto& sub : ptl.sub_layers_) {
    sub.sub_layer_profile_present_flag_ = bs.read_bit();
    sub.sub_layer_level_present_flag_ = bs.read_bit();
  }
  // Flags and padding together fill 16 bits: with two sub-layers, 4 flag bits are followed by 2 *
  // 6 = 12 reserved bits. With none, neither is sent.
  if (max_sub_layers_minus1 > 0) bs.skip_bits(2 * (8 - max_sub_layers_minus1));  // reserved_zero_2bits
  for (auto& sub : ptl.sub_layers_) {
    if (sub.sub_layer_profile_present_flag_) {
      // Skips the profile space and tier, then after the profile the compatibility and constraint
      // flags, 88 bits in all with the profile itself.
      bs.skip_bits(3);
      sub.sub_layer_profile_idc_ = static_cast<uint8_t>(bs.read_bits(5));
      bs.skip_bits(32 + 48);
    }
    if (sub.sub_layer_level_present_flag_) sub.sub_layer_level_idc_ = static_cast<uint8_t>(bs.read_bits(8));
  }
  return ptl;
}

// Without all_present only the highest sub-layer's values are sent and apply to the lower ones
// too. The result then has a single entry, so its index is not the sub-layer number: for
// max_sub_layers_minus1 = 2 the loop runs just for i = 2.
std::vector<sub_layer_ordering_t> read_sub_layer_ordering(nal_bitstream_t& bs, bool all_present,
                                                          unsigned max_sub_layers_minus1)
{
  std::vector<sub_layer_ordering_t> out;
  for (unsigned i = all_present ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    sub_layer_ordering_t o;
    o.max_dec_pic_buffering_minus1_ = in_range(bs.read_ue(), 0u, 15u, "max_dec_pic_buffering_minus1");
    // A picture waiting to be reordered occupies the decoded picture buffer, so the buffer size
    // just read is the upper bound.
    o.max_num_reorder_pics_ = in_range(bs.read_ue(), 0u, o.max_dec_pic_buffering_minus1_, "max_num_reorder_pics");
    o.max_latency_increase_plus1_ = bs.read_ue();
    out.push_back(o);
  }
  return out;
}

// Nothing is stored, but the codes have variable length, so each must be decoded to find where the
// next field begins.
void skip_scaling_list_data(nal_bitstream_t& bs)
{
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    // The largest size sends lists only for matrix 0 and 3, one intra and one inter; the smaller
    // sizes send all six. That makes 6 + 6 + 6 + 2 = 20 lists.
    const unsigned step = size_id == 3 ? 3 : 1;
    for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += step) {
      if (!bs.read_bit()) {
        // A list that isn't sent is predicted from an earlier one of the same size, or from the
        // default for delta 0. Dividing by step counts the lists before it: matrix 3 of the
        // largest size can go back by 1 at most.
        in_range(bs.read_ue(), 0u, matrix_id / step, "scaling_list_pred_matrix_id_delta");
        continue;
      }
      // Sizes above 8x8 are still sent as 64 coefficients that get upsampled, with a separate DC
      // value.
      const unsigned coef_num = size_id == 0 ? 16 : 64;
      if (size_id > 1) in_range(bs.read_se(), -7, 247, "scaling_list_dc_coef_minus8");
      for (unsigned i = 0; i < coef_num; ++i) in_range(bs.read_se(), -128, 127, "scaling_list_delta_coef");
    }
  }
}

// st_ref_pic_set(idx) of an SPS: sets holds the sets 0 .. idx-1 already read.
st_ref_pic_set_t read_st_ref_pic_set(nal_bitstream_t& bs, size_t idx, const std::vector<st_ref_pic_set_t>& sets)
{
  st_ref_pic_set_t rps;
  // Set 0 has no predecessor to predict from, so its flag isn't sent.
  if (idx != 0) rps.inter_ref_pic_set_prediction_flag_ = bs.read_bit();
  if (rps.inter_ref_pic_set_prediction_flag_) {
    const st_ref_pic_set_t& ref = sets[idx - 1];  // delta_idx_minus1 is only sent in slice headers
    const bool sign = bs.read_bit();
    const int32_t abs_delta = static_cast<int32_t>(in_range(bs.read_ue(), 0u, 32767u, "abs_delta_rps_minus1")) + 1;
    // The code holds the magnitude less one, so delta_rps is never 0: a coded 1 with the sign bit
    // set gives -2.
    const int32_t delta_rps = sign ? -abs_delta : abs_delta;
    const size_t n = ref.num_delta_pocs();
    // One slot for each picture of the reference set, negatives first at 0 .. num_neg - 1, then
    // positives from num_neg. The extra slot n is for the reference set's own picture, whose
    // distance is delta_rps itself.
    std::vector<bool> used(n + 1), use_delta(n + 1);
    for (size_t j = 0; j <= n; ++j) {
      used[j] = bs.read_bit();
      // A picture used by the current one is necessarily kept, so the second flag is only sent for
      // unused pictures.
      use_delta[j] = used[j] ? true : bs.read_bit();
    }
    const size_t num_neg = ref.delta_poc_s0_.size();
    const size_t num_pos = ref.delta_poc_s1_.size();
    // Shifts every distance by delta_rps and sorts the result by sign, nearest picture first.
    // Walking the positives backwards, then delta_rps, then the negatives forwards keeps that
    // order. With negatives {-1, -3}, positives {1}, delta_rps = -2 and all flags set, s0 becomes
    // {-1, -2, -3, -5}. A distance that lands on 0 is the current picture and goes into neither
    // list.
    for (size_t j = num_pos; j-- > 0;) {
      const int32_t d = ref.delta_poc_s1_[j] + delta_rps;
      if (d < 0 && use_delta[num_neg + j]) {
        rps.delta_poc_s0_.push_back(d);
        rps.used_by_curr_pic_s0_.push_back(used[num_neg + j]);
      }
    }
    if (delta_rps < 0 && use_delta[n]) {
      rps.delta_poc_s0_.push_back(delta_rps);
      rps.used_by_curr_pic_s0_.push_back(used[n]);
    }
    for (size_t j = 0; j < num_neg; ++j) {
      const int32_t d = ref.delta_poc_s0_[j] + delta_rps;
      if (d < 0 && use_delta[j]) {
        rps.delta_poc_s0_.push_back(d);
        rps.used_by_curr_pic_s0_.push_back(used[j]);
      }
    }
    // The mirror image for positive distances, nearest first again. The same reference set with
    // delta_rps = 2 gives s1 = {1, 2, 3}, while -3 + 2 = -1 went to s0 above.
    for (size_t j = num_neg; j-- > 0;) {
      const int32_t d = ref.delta_poc_s0_[j] + delta_rps;
      if (d > 0 && use_delta[j]) {
        rps.delta_poc_s1_.push_back(d);
        rps.used_by_curr_pic_s1_.push_back(used[j]);
      }
    }
    if (delta_rps > 0 && use_delta[n]) {
      rps.delta_poc_s1_.push_back(delta_rps);
      rps.used_by_curr_pic_s1_.push_back(used[n]);
    }
    for (size_t j = 0; j < num_pos; ++j) {
      const int32_t d = ref.delta_poc_s1_[j] + delta_rps;
      if (d > 0 && use_delta[num_neg + j]) {
        rps.delta_poc_s1_.push_back(d);
        rps.used_by_curr_pic_s1_.push_back(used[num_neg + j]);
      }
    }
    // A predicted set can have one picture more than its reference, so a chain of sets could keep
    // growing. The limit matches the 16 + 16 pictures an explicitly coded set may hold.
    if (rps.num_delta_pocs() > 32) codec::syntax_error("short-term reference picture set with more than 32 pictures");
    return rps;
  }
  const uint32_t num_negative = in_range(bs.read_ue(), 0u, 16u, "num_negative_pics");
  const uint32_t num_positive = in_range(bs.read_ue(), 0u, 16u, "num_positive_pics");
  // Each code is the gap to the previous picture less one, so distances accumulate: codes 0 and 1
  // give -1 and -3. The sum starts again at 0 for the positive side.
  int32_t poc = 0;
  for (uint32_t i = 0; i < num_negative; ++i) {
    poc -= static_cast<int32_t>(in_range(bs.read_ue(), 0u, 32767u, "delta_poc_s0_minus1")) + 1;
    rps.delta_poc_s0_.push_back(poc);
    rps.used_by_curr_pic_s0_.push_back(bs.read_bit());
  }
  poc = 0;
  for (uint32_t i = 0; i < num_positive; ++i) {
    poc += static_cast<int32_t>(in_range(bs.read_ue(), 0u, 32767u, "delta_poc_s1_minus1")) + 1;
    rps.delta_poc_s1_.push_back(poc);
    rps.used_by_curr_pic_s1_.push_back(bs.read_bit());
  }
  return rps;
}

// Reads up to the HRD presence flag and leaves the reader there, inside the VUI, so no later
// syntax can be read from bs afterwards.
vui_parameters_t read_vui(nal_bitstream_t& bs)
{
  vui_parameters_t vui;
  codec::read_vui_signal(bs, vui, vui.matrix_coeffs_);
  vui.neutral_chroma_indication_flag_ = bs.read_bit();
  vui.field_seq_flag_ = bs.read_bit();
  vui.frame_field_info_present_flag_ = bs.read_bit();
  vui.default_display_window_flag_ = bs.read_bit();
  if (vui.default_display_window_flag_) {
    vui.def_disp_win_left_offset_ = bs.read_ue();
    vui.def_disp_win_right_offset_ = bs.read_ue();
    vui.def_disp_win_top_offset_ = bs.read_ue();
    vui.def_disp_win_bottom_offset_ = bs.read_ue();
  }
  vui.vui_timing_info_present_flag_ = bs.read_bit();
  // The HRD flag belongs to the timing block and isn't sent without it.
  if (vui.vui_timing_info_present_flag_) {
    vui.vui_num_units_in_tick_ = static_cast<uint32_t>(bs.read_bits(32));
    vui.vui_time_scale_ = static_cast<uint32_t>(bs.read_bits(32));
    vui.vui_poc_proportional_to_timing_flag_ = bs.read_bit();
    if (vui.vui_poc_proportional_to_timing_flag_) vui.vui_num_ticks_poc_diff_one_minus1_ = bs.read_ue();
    vui.vui_hrd_parameters_present_flag_ = bs.read_bit();
  }
  return vui;
}

// Formats in a stream of its own because std::hex would stick to the caller's stream and change
// later numbers.
std::string hex(uint64_t v)
{
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Writes into the caller's open record, so the fields can stand alone or nested in a parameter
// set. The casts to profile_t and level_idc_t select the operators below that print names and
// level numbers.
void print_ptl(codec::record_printer_t& p, const profile_tier_level_t& ptl)
{
  p.field("general_profile_space", ptl.general_profile_space_)
      .field("general_tier_flag", ptl.general_tier_flag_)
      .field("general_profile_idc", static_cast<profile_t>(ptl.general_profile_idc_))
      .field("general_profile_compatibility_flags", hex(ptl.general_profile_compatibility_flags_))
      .field("general_constraint_indicator_flags", hex(ptl.general_constraint_indicator_flags_))
      .field("general_level_idc", static_cast<level_idc_t>(ptl.general_level_idc_));
}

// Tick and time scale are printed only when they were read, so initial values don't pass for
// stream data.
void print_vui(codec::record_printer_t& p, const vui_parameters_t& vui)
{
  codec::print_vui_signal(p, vui, vui.matrix_coeffs_, "matrix_coeffs");
  p.field("default_display_window_flag", vui.default_display_window_flag_);
  p.field("vui_timing_info_present_flag", vui.vui_timing_info_present_flag_);
  if (vui.vui_timing_info_present_flag_) {
    p.field("vui_num_units_in_tick", vui.vui_num_units_in_tick_).field("vui_time_scale", vui.vui_time_scale_);
  }
}

}  // namespace

// Names follow the HEVC specification. Reserved and unspecified types match no case and leave name
// null for print_named, which also gets the number.
std::ostream& operator<<(std::ostream& os, nal_type_t v)
{
  const char* name = nullptr;
  switch (v) {
    case nal_type_t::trail_n: name = "TRAIL_N"; break;
    case nal_type_t::trail_r: name = "TRAIL_R"; break;
    case nal_type_t::tsa_n: name = "TSA_N"; break;
    case nal_type_t::tsa_r: name = "TSA_R"; break;
    case nal_type_t::stsa_n: name = "STSA_N"; break;
    case nal_type_t::stsa_r: name = "STSA_R"; break;
    case nal_type_t::radl_n: name = "RADL_N"; break;
    case nal_type_t::radl_r: name = "RADL_R"; break;
    case nal_type_t::rasl_n: name = "RASL_N"; break;
    case nal_type_t::rasl_r: name = "RASL_R"; break;
    case nal_type_t::bla_w_lp: name = "BLA_W_LP"; break;
    case nal_type_t::bla_w_radl: name = "BLA_W_RADL"; break;
    case nal_type_t::bla_n_lp: name = "BLA_N_LP"; break;
    case nal_type_t::idr_w_radl: name = "IDR_W_RADL"; break;
    case nal_type_t::idr_n_lp: name = "IDR_N_LP"; break;
    case nal_type_t::cra_nut: name = "CRA_NUT"; break;
    case nal_type_t::vps: name = "VPS_NUT"; break;
    case nal_type_t::sps: name = "SPS_NUT"; break;
    case nal_type_t::pps: name = "PPS_NUT"; break;
    case nal_type_t::aud: name = "AUD_NUT"; break;
    case nal_type_t::eos: name = "EOS_NUT"; break;
    case nal_type_t::eob: name = "EOB_NUT"; break;
    case nal_type_t::fd: name = "FD_NUT"; break;
    case nal_type_t::prefix_sei: name = "PREFIX_SEI_NUT"; break;
    case nal_type_t::suffix_sei: name = "SUFFIX_SEI_NUT"; break;
  }
  return codec::print_named(os, name, static_cast<unsigned>(v));
}

std::ostream& operator<<(std::ostream& os, profile_t v)
{
  const char* name = nullptr;
  switch (v) {
    case profile_t::main: name = "Main"; break;
    case profile_t::main_10: name = "Main 10"; break;
    case profile_t::main_still_picture: name = "Main Still Picture"; break;
    case profile_t::range_extensions: name = "Range Extensions"; break;
    case profile_t::high_throughput: name = "High Throughput"; break;
    case profile_t::multiview_main: name = "Multiview Main"; break;
    case profile_t::scalable_main: name = "Scalable Main"; break;
    case profile_t::main_3d: name = "3D Main"; break;
    case profile_t::screen_content: name = "Screen Content Coding"; break;
    case profile_t::scalable_range_extensions: name = "Scalable Range Extensions"; break;
    case profile_t::high_throughput_screen_content: name = "High Throughput Screen Content Coding"; break;
  }
  return codec::print_named(os, name, static_cast<unsigned>(v));
}

// The code is 30 times the level, so a step of 3 is one tenth: 93 prints as "3.1 (93)" and 120 as
// "4 (120)".
std::ostream& operator<<(std::ostream& os, level_idc_t v)
{
  const unsigned level = static_cast<unsigned>(v);
  os << level / 30;
  if ((level % 30) / 3) os << '.' << (level % 30) / 3;
  return os << " (" << level << ')';
}

// Requires the full two-byte header, given without a start code or length prefix. A null or
// shorter range throws as a failed check, not as a syntax error.
nal_t::nal_t(const uint8_t* first, const uint8_t* last) : first_(first), last_(last)
{
  PLOVA_CODEC_CHECK(first != nullptr && last - first >= 2);
}

// The reader copies the bytes, so it stays valid after the buffer behind this nal_t is gone.
nal_bitstream_t nal_t::rbsp() const { return nal_bitstream_t(first_, last_, 2); }

// Window offsets count chroma samples, so they are doubled where chroma has half the horizontal
// resolution, in 4:2:0 and 4:2:2. Separately coded colour planes count as monochrome. A 4:2:2
// picture 1928 wide with a right offset of 4 gives 1928 - 8 = 1920. A window that crops everything
// gives 0 instead of wrapping, and the 64-bit sum can't overflow.
uint32_t seq_parameter_set_t::width() const
{
  const uint32_t sub_width_c = (chroma_format_idc_ == 1 || chroma_format_idc_ == 2) && !separate_colour_plane_flag_ ? 2 : 1;
  const uint64_t crop = uint64_t{sub_width_c} * (uint64_t{conf_win_left_offset_} + conf_win_right_offset_);
  return crop < pic_width_in_luma_samples_ ? static_cast<uint32_t>(pic_width_in_luma_samples_ - crop) : 0;
}

// Only 4:2:0 halves chroma vertically. The common coded height 1088 with a bottom offset of 4
// gives 1088 - 2 * 4 = 1080.
uint32_t seq_parameter_set_t::height() const
{
  const uint32_t sub_height_c = chroma_format_idc_ == 1 && !separate_colour_plane_flag_ ? 2 : 1;
  const uint64_t crop = uint64_t{sub_height_c} * (uint64_t{conf_win_top_offset_} + conf_win_bottom_offset_);
  return crop < pic_height_in_luma_samples_ ? static_cast<uint32_t>(pic_height_in_luma_samples_ - crop) : 0;
}

// Reads through the HRD parameter count and stops before the HRD structures and extensions.
video_parameter_set_t read_video_parameter_set(nal_bitstream_t& bs)
{
  video_parameter_set_t vps;
  // Keeps the raw unit with the parsed fields, so it can later be written to a configuration
  // record byte for byte.
  vps.nal_unit_ = bs.nal_unit();
  vps.vps_video_parameter_set_id_ = static_cast<uint8_t>(bs.read_bits(4));
  vps.vps_base_layer_internal_flag_ = bs.read_bit();
  vps.vps_base_layer_available_flag_ = bs.read_bit();
  vps.vps_max_layers_minus1_ = static_cast<uint8_t>(bs.read_bits(6));
  // Three bits could give 7, but HEVC allows seven sub-layers at most. The bounds are uint8_t
  // because in_range needs one type for all its arguments.
  vps.vps_max_sub_layers_minus1_ = in_range(static_cast<uint8_t>(bs.read_bits(3)), uint8_t{0}, uint8_t{6}, "vps_max_sub_layers_minus1");
  vps.vps_temporal_id_nesting_flag_ = bs.read_bit();
  bs.skip_bits(16);  // vps_reserved_0xffff_16bits
  vps.profile_tier_level_ = read_profile_tier_level(bs, vps.vps_max_sub_layers_minus1_);
  vps.vps_sub_layer_ordering_info_present_flag_ = bs.read_bit();
  vps.sub_layer_ordering_ =
      read_sub_layer_ordering(bs, vps.vps_sub_layer_ordering_info_present_flag_, vps.vps_max_sub_layers_minus1_);
  vps.vps_max_layer_id_ = static_cast<uint8_t>(bs.read_bits(6));
  vps.vps_num_layer_sets_minus1_ = in_range(bs.read_ue(), 0u, 1023u, "vps_num_layer_sets_minus1");
  // One bit for each layer id 0 .. vps_max_layer_id in each set but the first, which is implied.
  // One additional set and a highest id of 0 make a single bit.
  bs.skip_bits(uint64_t{vps.vps_num_layer_sets_minus1_} * (vps.vps_max_layer_id_ + 1u));  // layer_id_included_flag
  vps.vps_timing_info_present_flag_ = bs.read_bit();
  if (vps.vps_timing_info_present_flag_) {
    vps.vps_num_units_in_tick_ = static_cast<uint32_t>(bs.read_bits(32));
    vps.vps_time_scale_ = static_cast<uint32_t>(bs.read_bits(32));
    vps.vps_poc_proportional_to_timing_flag_ = bs.read_bit();
    if (vps.vps_poc_proportional_to_timing_flag_) vps.vps_num_ticks_poc_diff_one_minus1_ = bs.read_ue();
    vps.vps_num_hrd_parameters_ = in_range(bs.read_ue(), 0u, vps.vps_num_layer_sets_minus1_ + 1, "vps_num_hrd_parameters");
  }
  return vps;
}

// Reads the SPS through the part of the VUI that read_vui covers; extension data behind it isn't
// read. Several fields are needed later in the same parse: the sub-layer count for the profile and
// ordering tables, the POC length for the long-term pictures.
seq_parameter_set_t read_seq_parameter_set(nal_bitstream_t& bs)
{
  seq_parameter_set_t sps;
  sps.nal_unit_ = bs.nal_unit();
  sps.sps_video_parameter_set_id_ = static_cast<uint8_t>(bs.read_bits(4));
  sps.sps_max_sub_layers_minus1_ = in_range(static_cast<uint8_t>(bs.read_bits(3)), uint8_t{0}, uint8_t{6}, "sps_max_sub_layers_minus1");
  sps.sps_temporal_id_nesting_flag_ = bs.read_bit();
  sps.profile_tier_level_ = read_profile_tier_level(bs, sps.sps_max_sub_layers_minus1_);
  sps.sps_seq_parameter_set_id_ = in_range(bs.read_ue(), 0u, 15u, "sps_seq_parameter_set_id");
  sps.chroma_format_idc_ = in_range(bs.read_ue(), 0u, 3u, "chroma_format_idc");
  // Only 4:4:4 can code its planes separately, so the flag exists just for format 3.
  if (sps.chroma_format_idc_ == 3) sps.separate_colour_plane_flag_ = bs.read_bit();
  // These are coded sizes, before cropping; width() and height() apply the window. Zero is
  // refused.
  sps.pic_width_in_luma_samples_ = in_range(bs.read_ue(), 1u, 65535u, "pic_width_in_luma_samples");
  sps.pic_height_in_luma_samples_ = in_range(bs.read_ue(), 1u, 65535u, "pic_height_in_luma_samples");
  sps.conformance_window_flag_ = bs.read_bit();
  if (sps.conformance_window_flag_) {
    sps.conf_win_left_offset_ = in_range(bs.read_ue(), 0u, 65535u, "conf_win_left_offset");
    sps.conf_win_right_offset_ = in_range(bs.read_ue(), 0u, 65535u, "conf_win_right_offset");
    sps.conf_win_top_offset_ = in_range(bs.read_ue(), 0u, 65535u, "conf_win_top_offset");
    sps.conf_win_bottom_offset_ = in_range(bs.read_ue(), 0u, 65535u, "conf_win_bottom_offset");
  }
  sps.bit_depth_luma_minus8_ = in_range(bs.read_ue(), 0u, 8u, "bit_depth_luma_minus8");
  sps.bit_depth_chroma_minus8_ = in_range(bs.read_ue(), 0u, 8u, "bit_depth_chroma_minus8");
  sps.log2_max_pic_order_cnt_lsb_minus4_ = in_range(bs.read_ue(), 0u, 12u, "log2_max_pic_order_cnt_lsb_minus4");
  sps.sps_sub_layer_ordering_info_present_flag_ = bs.read_bit();
  sps.sub_layer_ordering_ =
      read_sub_layer_ordering(bs, sps.sps_sub_layer_ordering_info_present_flag_, sps.sps_max_sub_layers_minus1_);
  sps.log2_min_luma_coding_block_size_minus3_ = in_range(bs.read_ue(), 0u, 3u, "log2_min_luma_coding_block_size_minus3");
  sps.log2_diff_max_min_luma_coding_block_size_ = in_range(bs.read_ue(), 0u, 3u, "log2_diff_max_min_luma_coding_block_size");
  sps.log2_min_luma_transform_block_size_minus2_ = in_range(bs.read_ue(), 0u, 3u, "log2_min_luma_transform_block_size_minus2");
  sps.log2_diff_max_min_luma_transform_block_size_ = in_range(bs.read_ue(), 0u, 3u, "log2_diff_max_min_luma_transform_block_size");
  sps.max_transform_hierarchy_depth_inter_ = in_range(bs.read_ue(), 0u, 4u, "max_transform_hierarchy_depth_inter");
  sps.max_transform_hierarchy_depth_intra_ = in_range(bs.read_ue(), 0u, 4u, "max_transform_hierarchy_depth_intra");
  sps.scaling_list_enabled_flag_ = bs.read_bit();
  if (sps.scaling_list_enabled_flag_) {
    sps.sps_scaling_list_data_present_flag_ = bs.read_bit();
    // The enabled flag without data means the default lists, so there is nothing to skip then.
    if (sps.sps_scaling_list_data_present_flag_) skip_scaling_list_data(bs);
  }
  sps.amp_enabled_flag_ = bs.read_bit();
  sps.sample_adaptive_offset_enabled_flag_ = bs.read_bit();
  sps.pcm_enabled_flag_ = bs.read_bit();
  if (sps.pcm_enabled_flag_) {
    sps.pcm_sample_bit_depth_luma_minus1_ = static_cast<uint8_t>(bs.read_bits(4));
    sps.pcm_sample_bit_depth_chroma_minus1_ = static_cast<uint8_t>(bs.read_bits(4));
    sps.log2_min_pcm_luma_coding_block_size_minus3_ = in_range(bs.read_ue(), 0u, 2u, "log2_min_pcm_luma_coding_block_size_minus3");
    sps.log2_diff_max_min_pcm_luma_coding_block_size_ = in_range(bs.read_ue(), 0u, 2u, "log2_diff_max_min_pcm_luma_coding_block_size");
    sps.pcm_loop_filter_disabled_flag_ = bs.read_bit();
  }
  const uint32_t num_sets = in_range(bs.read_ue(), 0u, 64u, "num_short_term_ref_pic_sets");
  for (uint32_t i = 0; i < num_sets; ++i) {
    // The set is read completely before it is appended, so during the call the vector holds
    // exactly i sets, and a predicted set finds its reference at i - 1.
    sps.short_term_ref_pic_sets_.push_back(read_st_ref_pic_set(bs, i, sps.short_term_ref_pic_sets_));
  }
  sps.long_term_ref_pics_present_flag_ = bs.read_bit();
  if (sps.long_term_ref_pics_present_flag_) {
    sps.num_long_term_ref_pics_sps_ = in_range(bs.read_ue(), 0u, 32u, "num_long_term_ref_pics_sps");
    // Each entry is a POC value of log2_max_pic_order_cnt_lsb_minus4 + 4 bits and one used flag.
    // With a coded 4 that is 8 + 1 = 9 bits per picture.
    bs.skip_bits(uint64_t{sps.num_long_term_ref_pics_sps_} * (sps.log2_max_pic_order_cnt_lsb_minus4_ + 4 + 1));
  }
  sps.sps_temporal_mvp_enabled_flag_ = bs.read_bit();
  sps.strong_intra_smoothing_enabled_flag_ = bs.read_bit();
  sps.vui_parameters_present_flag_ = bs.read_bit();
  // vui_parameters_ is only assigned here, so it stays empty without a VUI, which the printer
  // relies on.
  if (sps.vui_parameters_present_flag_) sps.vui_parameters_ = read_vui(bs);
  return sps;
}

// Parses without looking up the SPS it refers to, so only limits that hold for any SPS are
// checked. Reading ends at the slice header extension flag, before the PPS extensions.
pic_parameter_set_t read_pic_parameter_set(nal_bitstream_t& bs)
{
  pic_parameter_set_t pps;
  pps.nal_unit_ = bs.nal_unit();
  pps.pps_pic_parameter_set_id_ = in_range(bs.read_ue(), 0u, 63u, "pps_pic_parameter_set_id");
  pps.pps_seq_parameter_set_id_ = in_range(bs.read_ue(), 0u, 15u, "pps_seq_parameter_set_id");
  pps.dependent_slice_segments_enabled_flag_ = bs.read_bit();
  pps.output_flag_present_flag_ = bs.read_bit();
  pps.num_extra_slice_header_bits_ = static_cast<uint8_t>(bs.read_bits(3));
  pps.sign_data_hiding_enabled_flag_ = bs.read_bit();
  pps.cabac_init_present_flag_ = bs.read_bit();
  pps.num_ref_idx_l0_default_active_minus1_ = in_range(bs.read_ue(), 0u, 14u, "num_ref_idx_l0_default_active_minus1");
  pps.num_ref_idx_l1_default_active_minus1_ = in_range(bs.read_ue(), 0u, 14u, "num_ref_idx_l1_default_active_minus1");
  // -(26 + QpBdOffsetY) with the SPS's bit depth, which the PPS does not give: 16 bits at most.
  pps.init_qp_minus26_ = in_range(bs.read_se(), -74, 25, "init_qp_minus26");
  pps.constrained_intra_pred_flag_ = bs.read_bit();
  pps.transform_skip_enabled_flag_ = bs.read_bit();
  pps.cu_qp_delta_enabled_flag_ = bs.read_bit();
  if (pps.cu_qp_delta_enabled_flag_) pps.diff_cu_qp_delta_depth_ = in_range(bs.read_ue(), 0u, 3u, "diff_cu_qp_delta_depth");
  pps.pps_cb_qp_offset_ = in_range(bs.read_se(), -12, 12, "pps_cb_qp_offset");
  pps.pps_cr_qp_offset_ = in_range(bs.read_se(), -12, 12, "pps_cr_qp_offset");
  pps.pps_slice_chroma_qp_offsets_present_flag_ = bs.read_bit();
  pps.weighted_pred_flag_ = bs.read_bit();
  pps.weighted_bipred_flag_ = bs.read_bit();
  pps.transquant_bypass_enabled_flag_ = bs.read_bit();
  pps.tiles_enabled_flag_ = bs.read_bit();
  pps.entropy_coding_sync_enabled_flag_ = bs.read_bit();
  if (pps.tiles_enabled_flag_) {
    pps.num_tile_columns_minus1_ = in_range(bs.read_ue(), 0u, 63u, "num_tile_columns_minus1");
    pps.num_tile_rows_minus1_ = in_range(bs.read_ue(), 0u, 63u, "num_tile_rows_minus1");
    pps.uniform_spacing_flag_ = bs.read_bit();
    if (!pps.uniform_spacing_flag_) {
      // The last column and row aren't sent, as they take what remains: three columns send two
      // widths. The values are dropped but must be decoded to reach the next flag.
      for (uint32_t i = 0; i < pps.num_tile_columns_minus1_; ++i) bs.read_ue();  // column_width_minus1
      for (uint32_t i = 0; i < pps.num_tile_rows_minus1_; ++i) bs.read_ue();     // row_height_minus1
    }
    pps.loop_filter_across_tiles_enabled_flag_ = bs.read_bit();
  }
  pps.pps_loop_filter_across_slices_enabled_flag_ = bs.read_bit();
  pps.deblocking_filter_control_present_flag_ = bs.read_bit();
  if (pps.deblocking_filter_control_present_flag_) {
    pps.deblocking_filter_override_enabled_flag_ = bs.read_bit();
    pps.pps_deblocking_filter_disabled_flag_ = bs.read_bit();
    // The filter offsets are sent only while the filter is on.
    if (!pps.pps_deblocking_filter_disabled_flag_) {
      pps.pps_beta_offset_div2_ = in_range(bs.read_se(), -6, 6, "pps_beta_offset_div2");
      pps.pps_tc_offset_div2_ = in_range(bs.read_se(), -6, 6, "pps_tc_offset_div2");
    }
  }
  pps.pps_scaling_list_data_present_flag_ = bs.read_bit();
  if (pps.pps_scaling_list_data_present_flag_) skip_scaling_list_data(bs);
  pps.lists_modification_present_flag_ = bs.read_bit();
  pps.log2_parallel_merge_level_minus2_ = in_range(bs.read_ue(), 0u, 4u, "log2_parallel_merge_level_minus2");
  pps.slice_segment_header_extension_present_flag_ = bs.read_bit();
  return pps;
}

std::ostream& operator<<(std::ostream& os, const profile_tier_level_t& ptl)
{
  codec::record_printer_t p(os);
  print_ptl(p, ptl);
  return os;
}

std::ostream& operator<<(std::ostream& os, const vui_parameters_t& vui)
{
  codec::record_printer_t p(os);
  print_vui(p, vui);
  return os;
}

std::ostream& operator<<(std::ostream& os, const video_parameter_set_t& vps)
{
  codec::record_printer_t p(os);
  p.field("vps_video_parameter_set_id", vps.vps_video_parameter_set_id_)
      .field("vps_max_layers_minus1", vps.vps_max_layers_minus1_)
      .field("vps_max_sub_layers_minus1", vps.vps_max_sub_layers_minus1_)
      .field("vps_temporal_id_nesting_flag", vps.vps_temporal_id_nesting_flag_);
  p.begin("profile_tier_level");
  print_ptl(p, vps.profile_tier_level_);
  p.end();
  p.field("vps_timing_info_present_flag", vps.vps_timing_info_present_flag_);
  return os;
}

// Prints both the coded size and the cropped width and height, so the effect of the conformance
// window can be seen. Bit depths appear as actual values, not in their minus8 form.
std::ostream& operator<<(std::ostream& os, const seq_parameter_set_t& sps)
{
  codec::record_printer_t p(os);
  p.field("sps_video_parameter_set_id", sps.sps_video_parameter_set_id_)
      .field("sps_max_sub_layers_minus1", sps.sps_max_sub_layers_minus1_);
  p.begin("profile_tier_level");
  print_ptl(p, sps.profile_tier_level_);
  p.end();
  p.field("sps_seq_parameter_set_id", sps.sps_seq_parameter_set_id_)
      .field("chroma_format_idc", sps.chroma_format_idc_)
      .field("pic_width_in_luma_samples", sps.pic_width_in_luma_samples_)
      .field("pic_height_in_luma_samples", sps.pic_height_in_luma_samples_)
      .field("conformance_window_flag", sps.conformance_window_flag_)
      .field("width", sps.width())
      .field("height", sps.height())
      .field("bit_depth_luma", sps.bit_depth_luma())
      .field("bit_depth_chroma", sps.bit_depth_chroma())
      .field("log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb_minus4_)
      .field("num_short_term_ref_pic_sets", sps.short_term_ref_pic_sets_.size())
      .field("long_term_ref_pics_present_flag", sps.long_term_ref_pics_present_flag_)
      .field("sps_temporal_mvp_enabled_flag", sps.sps_temporal_mvp_enabled_flag_)
      .field("vui_parameters_present_flag", sps.vui_parameters_present_flag_);
  // Tests the optional itself rather than the flag, as this is what makes the dereference valid.
  if (sps.vui_parameters_) {
    p.begin("vui_parameters");
    print_vui(p, *sps.vui_parameters_);
    p.end();
  }
  return os;
}

// Prints a selection of the fields. The QP stays in its coded form, an offset from 26: -3 stands
// for an initial QP of 23.
std::ostream& operator<<(std::ostream& os, const pic_parameter_set_t& pps)
{
  codec::record_printer_t p(os);
  p.field("pps_pic_parameter_set_id", pps.pps_pic_parameter_set_id_)
      .field("pps_seq_parameter_set_id", pps.pps_seq_parameter_set_id_)
      .field("dependent_slice_segments_enabled_flag", pps.dependent_slice_segments_enabled_flag_)
      .field("num_extra_slice_header_bits", pps.num_extra_slice_header_bits_)
      .field("sign_data_hiding_enabled_flag", pps.sign_data_hiding_enabled_flag_)
      .field("init_qp_minus26", pps.init_qp_minus26_)
      .field("cu_qp_delta_enabled_flag", pps.cu_qp_delta_enabled_flag_)
      .field("tiles_enabled_flag", pps.tiles_enabled_flag_)
      .field("entropy_coding_sync_enabled_flag", pps.entropy_coding_sync_enabled_flag_)
      .field("deblocking_filter_control_present_flag", pps.deblocking_filter_control_present_flag_)
      .field("lists_modification_present_flag", pps.lists_modification_present_flag_);
  return os;
}

}  // namespace plova::hvc
