/*
 * Splits H.265 NAL headers and models the three parameter sets as plain structs, with readers that
 * fill them and stream operators that print them. A nal_t views one unit: its type selects the
 * reader, and rbsp() supplies the bit stream that the reader takes. The sets are linked by id
 * alone, a PPS naming its SPS and an SPS its VPS, so matching them is up to the caller. Fields
 * start at defaults, so a presence flag has to be checked before the values it governs are used.
 */
#pragma once
// ITU-T H.265 syntax: NAL units, video, sequence and picture parameter sets. The SPS is read through
// its VUI timing info (short-term reference picture sets included, as they come before it); HRD
// parameters and extensions are not read. Parsed parameter sets keep their raw NAL unit bytes.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "plova/api.h"
#include "plova/codec/bitstream.h"
#include "plova/codec/colour.h"
#include "plova/codec/vui.h"

namespace plova::hvc {

// nal_unit_type() casts whatever six bits it finds, so values without an enumerator, such as 22 or
// 41, can occur and a switch needs a default. Values below 32 are slice data, the rest are not.
enum class nal_type_t : uint8_t {
  trail_n = 0, trail_r = 1, tsa_n = 2, tsa_r = 3, stsa_n = 4, stsa_r = 5, radl_n = 6, radl_r = 7,
  rasl_n = 8, rasl_r = 9, bla_w_lp = 16, bla_w_radl = 17, bla_n_lp = 18, idr_w_radl = 19,
  idr_n_lp = 20, cra_nut = 21, vps = 32, sps = 33, pps = 34, aud = 35, eos = 36, eob = 37, fd = 38,
  prefix_sei = 39, suffix_sei = 40,
};

// general_profile_idc values.
enum class profile_t : uint8_t {
  main = 1, main_10 = 2, main_still_picture = 3, range_extensions = 4, high_throughput = 5,
  multiview_main = 6, scalable_main = 7, main_3d = 8, screen_content = 9, scalable_range_extensions = 10,
  high_throughput_screen_content = 11,
};

// general_level_idc: thirty times the level number.
enum class level_idc_t : uint8_t {};

PLOVA_API std::ostream& operator<<(std::ostream& os, nal_type_t v);
PLOVA_API std::ostream& operator<<(std::ostream& os, profile_t v);
// A type of its own because a plain uint8_t would print as a character. The level is the value
// divided by 30: 123 / 30 = 4.1.
PLOVA_API std::ostream& operator<<(std::ostream& os, level_idc_t v);  // "4.1 (123)"

// One NAL unit [first, last) without start code; refuses a unit shorter than its two-byte header
// (code 13). The bytes are not copied.
class PLOVA_API nal_t {
public:
  // The two-byte minimum is what lets the header accessors read first_[0] and first_[1] without
  // checks of their own.
  nal_t(const uint8_t* first, const uint8_t* last);

  // The shift drops the layer id's top bit and the mask drops the forbidden zero bit: 0x42 gives
  // 0x21 = 33, an SPS.
  nal_type_t nal_unit_type() const { return static_cast<nal_type_t>((first_[0] >> 1) & 0x3f); }
  // The six bits straddle both header bytes, the top one being the lowest bit of the first: 0x43
  // 0x09 gives (1 << 5) | 1 = 33.
  uint8_t nuh_layer_id() const { return static_cast<uint8_t>(((first_[0] & 1) << 5) | (first_[1] >> 3)); }
  // The temporal id is this minus one; H.265 forbids 0 here, but the accessor returns it as found.
  uint8_t nuh_temporal_id_plus1() const { return first_[1] & 7; }
  const uint8_t* begin() const { return first_; }
  const uint8_t* end() const { return last_; }
  size_t size() const { return static_cast<size_t>(last_ - first_); }

  // Syntax has to be read from here rather than from begin(): in the raw bytes, the 03 of a 00 00
  // 03 sequence is an escape, not payload.
  nal_bitstream_t rbsp() const;

private:
  // Borrowed pointers: the buffer must outlive this object and its copies.
  const uint8_t* first_;
  const uint8_t* last_;
};

struct PLOVA_API profile_tier_level_t {
  uint8_t general_profile_space_ = 0;
  uint8_t general_tier_flag_ = 0;
  uint8_t general_profile_idc_ = 0;
  // general_profile_compatibility_flag[j] at bit 31 - j, as the configuration record holds them.
  uint32_t general_profile_compatibility_flags_ = 0;
  // The 48 bits from general_progressive_source_flag on, as in the configuration record.
  uint64_t general_constraint_indicator_flags_ = 0;
  uint8_t general_level_idc_ = 0;
  struct sub_layer_t {
    bool sub_layer_profile_present_flag_ = false;
    bool sub_layer_level_present_flag_ = false;
    uint8_t sub_layer_profile_idc_ = 0;
    uint8_t sub_layer_level_idc_ = 0;
  };
  // H.265 codes an entry for each sub-layer below the highest, which the general fields describe;
  // a stream with one temporal layer codes none.
  std::vector<sub_layer_t> sub_layers_;

  // The first of the 48 bits sits at bit 47: 0x900000000000 gives progressive 1 and, from bit 46,
  // interlaced 0.
  bool general_progressive_source_flag() const { return (general_constraint_indicator_flags_ >> 47) & 1; }
  bool general_interlaced_source_flag() const { return (general_constraint_indicator_flags_ >> 46) & 1; }
};

struct PLOVA_API sub_layer_ordering_t {
  uint32_t max_dec_pic_buffering_minus1_ = 0;
  uint32_t max_num_reorder_pics_ = 0;
  // 0 means no latency limit. Otherwise the limit in pictures is max_num_reorder_pics_ plus this
  // minus 1: 2 + 3 - 1 = 4.
  uint32_t max_latency_increase_plus1_ = 0;
};

struct PLOVA_API video_parameter_set_t {
  // Independent of the parsed fields: assigning to a field does not change these bytes.
  std::vector<uint8_t> nal_unit_;
  uint8_t vps_video_parameter_set_id_ = 0;
  bool vps_base_layer_internal_flag_ = false;
  bool vps_base_layer_available_flag_ = false;
  uint8_t vps_max_layers_minus1_ = 0;
  uint8_t vps_max_sub_layers_minus1_ = 0;
  bool vps_temporal_id_nesting_flag_ = false;
  profile_tier_level_t profile_tier_level_;
  bool vps_sub_layer_ordering_info_present_flag_ = false;
  // When the flag above is false, H.265 codes one set of values, for the highest sub-layer, and it
  // holds for the lower ones too.
  std::vector<sub_layer_ordering_t> sub_layer_ordering_;
  uint8_t vps_max_layer_id_ = 0;
  uint32_t vps_num_layer_sets_minus1_ = 0;
  bool vps_timing_info_present_flag_ = false;
  // Ticks per second are vps_time_scale_ / vps_num_units_in_tick_, e.g. 30000 / 1001, about 29.97.
  // The default of 0 makes the presence flag check necessary before dividing.
  uint32_t vps_num_units_in_tick_ = 0;
  uint32_t vps_time_scale_ = 0;
  bool vps_poc_proportional_to_timing_flag_ = false;
  uint32_t vps_num_ticks_poc_diff_one_minus1_ = 0;
  uint32_t vps_num_hrd_parameters_ = 0;
};

// Each used_by_curr_pic vector runs parallel to its delta_poc vector. A picture at order count 8
// with references 6, 4 and 12 has S0 = {-2, -4} and S1 = {4}.
struct PLOVA_API st_ref_pic_set_t {
  bool inter_ref_pic_set_prediction_flag_ = false;
  std::vector<int32_t> delta_poc_s0_;  // DeltaPocS0, negative, closest first
  std::vector<bool> used_by_curr_pic_s0_;
  std::vector<int32_t> delta_poc_s1_;  // DeltaPocS1, positive, closest first
  std::vector<bool> used_by_curr_pic_s1_;

  // Counts both directions. A set predicted from an earlier one needs this total, as its syntax
  // has one entry per delta of that set plus one.
  size_t num_delta_pocs() const { return delta_poc_s0_.size() + delta_poc_s1_.size(); }
};

// The shared fields come from vui_signal_t.
struct PLOVA_API vui_parameters_t : vui_signal_t {
  matrix_coefficients_t matrix_coeffs_ = MC_UNSPECIFIED;
  bool neutral_chroma_indication_flag_ = false;
  bool field_seq_flag_ = false;
  bool frame_field_info_present_flag_ = false;
  bool default_display_window_flag_ = false;
  // Like the conformance window offsets, these count chroma units, so in 4:2:0 an offset of 1
  // means two luma samples.
  uint32_t def_disp_win_left_offset_ = 0;
  uint32_t def_disp_win_right_offset_ = 0;
  uint32_t def_disp_win_top_offset_ = 0;
  uint32_t def_disp_win_bottom_offset_ = 0;
  bool vui_timing_info_present_flag_ = false;
  uint32_t vui_num_units_in_tick_ = 0;
  uint32_t vui_time_scale_ = 0;
  bool vui_poc_proportional_to_timing_flag_ = false;
  uint32_t vui_num_ticks_poc_diff_one_minus1_ = 0;
  bool vui_hrd_parameters_present_flag_ = false;
  // The HRD parameters and what follows them are not read.
};

struct PLOVA_API seq_parameter_set_t {
  std::vector<uint8_t> nal_unit_;
  uint8_t sps_video_parameter_set_id_ = 0;
  uint8_t sps_max_sub_layers_minus1_ = 0;
  bool sps_temporal_id_nesting_flag_ = false;
  profile_tier_level_t profile_tier_level_;
  uint32_t sps_seq_parameter_set_id_ = 0;
  uint32_t chroma_format_idc_ = 1;
  // Coded just for chroma_format_idc_ 3 (4:4:4); when true, the three planes are coded separately,
  // each like monochrome.
  bool separate_colour_plane_flag_ = false;
  uint32_t pic_width_in_luma_samples_ = 0;
  uint32_t pic_height_in_luma_samples_ = 0;
  bool conformance_window_flag_ = false;
  uint32_t conf_win_left_offset_ = 0;
  uint32_t conf_win_right_offset_ = 0;
  uint32_t conf_win_top_offset_ = 0;
  uint32_t conf_win_bottom_offset_ = 0;
  uint32_t bit_depth_luma_minus8_ = 0;
  uint32_t bit_depth_chroma_minus8_ = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4_ = 0;
  bool sps_sub_layer_ordering_info_present_flag_ = false;
  std::vector<sub_layer_ordering_t> sub_layer_ordering_;
  // Block sizes are stored as base-2 logarithms: 0 here means 8x8, and a difference of 3 on the
  // next line makes the largest block 64x64.
  uint32_t log2_min_luma_coding_block_size_minus3_ = 0;
  uint32_t log2_diff_max_min_luma_coding_block_size_ = 0;
  uint32_t log2_min_luma_transform_block_size_minus2_ = 0;
  uint32_t log2_diff_max_min_luma_transform_block_size_ = 0;
  uint32_t max_transform_hierarchy_depth_inter_ = 0;
  uint32_t max_transform_hierarchy_depth_intra_ = 0;
  bool scaling_list_enabled_flag_ = false;
  // When scaling lists are enabled but this is false, H.265's default lists apply unless the PPS
  // brings its own.
  bool sps_scaling_list_data_present_flag_ = false;
  bool amp_enabled_flag_ = false;
  bool sample_adaptive_offset_enabled_flag_ = false;
  bool pcm_enabled_flag_ = false;
  uint8_t pcm_sample_bit_depth_luma_minus1_ = 0;
  uint8_t pcm_sample_bit_depth_chroma_minus1_ = 0;
  uint32_t log2_min_pcm_luma_coding_block_size_minus3_ = 0;
  uint32_t log2_diff_max_min_pcm_luma_coding_block_size_ = 0;
  bool pcm_loop_filter_disabled_flag_ = false;
  // Order matters: slices pick a set by index, and a predicted set is derived from an earlier
  // entry.
  std::vector<st_ref_pic_set_t> short_term_ref_pic_sets_;  // num_short_term_ref_pic_sets entries
  bool long_term_ref_pics_present_flag_ = false;
  uint32_t num_long_term_ref_pics_sps_ = 0;
  bool sps_temporal_mvp_enabled_flag_ = false;
  bool strong_intra_smoothing_enabled_flag_ = false;
  bool vui_parameters_present_flag_ = false;
  std::optional<vui_parameters_t> vui_parameters_;

  unsigned bit_depth_luma() const { return 8 + bit_depth_luma_minus8_; }
  unsigned bit_depth_chroma() const { return 8 + bit_depth_chroma_minus8_; }
  // Picture size inside the conformance window.
  uint32_t width() const;
  // The window offsets are in chroma units: in 4:2:0, a coded height of 1088 with a bottom offset
  // of 4 gives 1088 - 2 * 4 = 1080.
  uint32_t height() const;
};

struct PLOVA_API pic_parameter_set_t {
  std::vector<uint8_t> nal_unit_;
  uint32_t pps_pic_parameter_set_id_ = 0;
  uint32_t pps_seq_parameter_set_id_ = 0;
  bool dependent_slice_segments_enabled_flag_ = false;
  bool output_flag_present_flag_ = false;
  uint8_t num_extra_slice_header_bits_ = 0;
  bool sign_data_hiding_enabled_flag_ = false;
  bool cabac_init_present_flag_ = false;
  uint32_t num_ref_idx_l0_default_active_minus1_ = 0;
  uint32_t num_ref_idx_l1_default_active_minus1_ = 0;
  // Signed, as the starting QP is 26 plus this: -4 gives 22. A slice adds its own delta.
  int32_t init_qp_minus26_ = 0;
  bool constrained_intra_pred_flag_ = false;
  bool transform_skip_enabled_flag_ = false;
  bool cu_qp_delta_enabled_flag_ = false;
  uint32_t diff_cu_qp_delta_depth_ = 0;
  int32_t pps_cb_qp_offset_ = 0;
  int32_t pps_cr_qp_offset_ = 0;
  bool pps_slice_chroma_qp_offsets_present_flag_ = false;
  bool weighted_pred_flag_ = false;
  bool weighted_bipred_flag_ = false;
  bool transquant_bypass_enabled_flag_ = false;
  bool tiles_enabled_flag_ = false;
  bool entropy_coding_sync_enabled_flag_ = false;
  uint32_t num_tile_columns_minus1_ = 0;
  uint32_t num_tile_rows_minus1_ = 0;
  // True is the value H.265 infers when tiles are off, and likewise for the next flag.
  bool uniform_spacing_flag_ = true;
  bool loop_filter_across_tiles_enabled_flag_ = true;
  bool pps_loop_filter_across_slices_enabled_flag_ = false;
  bool deblocking_filter_control_present_flag_ = false;
  bool deblocking_filter_override_enabled_flag_ = false;
  bool pps_deblocking_filter_disabled_flag_ = false;
  // Stored halved, as is the tc offset: 3 stands for an offset of 6.
  int32_t pps_beta_offset_div2_ = 0;
  int32_t pps_tc_offset_div2_ = 0;
  bool pps_scaling_list_data_present_flag_ = false;
  bool lists_modification_present_flag_ = false;
  uint32_t log2_parallel_merge_level_minus2_ = 0;
  bool slice_segment_header_extension_present_flag_ = false;
};

// Read from the RBSP of a VPS (32), SPS (33) or PPS (34) NAL unit; throw plova::exception (code 92)
// on truncated or out-of-range syntax.
PLOVA_API video_parameter_set_t read_video_parameter_set(nal_bitstream_t& bs);
PLOVA_API seq_parameter_set_t read_seq_parameter_set(nal_bitstream_t& bs);
// Takes no SPS, so a PPS can be read before the one it names; pps_seq_parameter_set_id_ serves to
// find it later.
PLOVA_API pic_parameter_set_t read_pic_parameter_set(nal_bitstream_t& bs);

PLOVA_API std::ostream& operator<<(std::ostream& os, const profile_tier_level_t& ptl);
PLOVA_API std::ostream& operator<<(std::ostream& os, const vui_parameters_t& vui);
PLOVA_API std::ostream& operator<<(std::ostream& os, const video_parameter_set_t& vps);
PLOVA_API std::ostream& operator<<(std::ostream& os, const seq_parameter_set_t& sps);
PLOVA_API std::ostream& operator<<(std::ostream& os, const pic_parameter_set_t& pps);

}  // namespace plova::hvc
