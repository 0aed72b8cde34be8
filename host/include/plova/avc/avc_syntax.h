#pragma once
// ITU-T H.264 syntax: NAL units, sequence and picture parameter sets (through the VUI timing info).
// Parsed parameter sets keep their raw NAL unit bytes (nal_unit_) so they can be written out again.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "plova/codec/bitstream.h"
#include "plova/codec/colour.h"
#include "plova/codec/vui.h"
#include "plova/api.h"

namespace plova::avc {

enum class nal_type_t : uint8_t {
  unspecified = 0, slice = 1, slice_data_partition_a = 2, slice_data_partition_b = 3,
  slice_data_partition_c = 4, slice_idr = 5, sei = 6, sps = 7, pps = 8, access_unit_delimiter = 9,
  end_of_sequence = 10, end_of_stream = 11, filler_data = 12, sps_extension = 13, prefix = 14,
  subset_sps = 15, dps = 16, auxiliary_slice = 19, slice_extension = 20, slice_extension_depth = 21,
};

// profile_idc values.
enum class profile_t : uint8_t {
  cavlc_444_intra = 44, baseline = 66, main = 77, extended = 88, high = 100, high_10 = 110,
  high_422 = 122, high_444_predictive = 244, scalable_baseline = 83, scalable_high = 86,
  multiview_high = 118, stereo_high = 128, multiview_depth_high = 138,
};

PLOVA_API std::ostream& operator<<(std::ostream& os, nal_type_t v);
PLOVA_API std::ostream& operator<<(std::ostream& os, profile_t v);

// Level text: level_idc / 10 with one decimal when needed ("3", "3.1"), "1b" for level_idc 9 and for
// level_idc 11 with constraint_set3_flag (0x10 of the compatibility byte), the Baseline, Main and
// Extended form of level 1b. Without the profile, an intra High profile's level 1.1 (which also
// sets that flag) reads "1b" too.
PLOVA_API std::string level_string(unsigned char level, unsigned char compatibility);

// One NAL unit [first, last) without start code; refuses an empty range (code 13). The bytes are not
// copied: they must outlive the nal_t.
class PLOVA_API nal_t {
public:
  nal_t(const uint8_t* first, const uint8_t* last);

  uint8_t nal_ref_idc() const { return (first_[0] >> 5) & 3; }
  nal_type_t nal_unit_type() const { return static_cast<nal_type_t>(first_[0] & 0x1f); }
  const uint8_t* begin() const { return first_; }
  const uint8_t* end() const { return last_; }
  size_t size() const { return static_cast<size_t>(last_ - first_); }

  // The payload behind the NAL unit header, with emulation prevention removed.
  nal_bitstream_t rbsp() const;

private:
  const uint8_t* first_;
  const uint8_t* last_;
};

// The shared fields come from vui_signal_t.
struct PLOVA_API vui_parameters_t : vui_signal_t {
  matrix_coefficients_t matrix_coefficients_ = MC_UNSPECIFIED;
  bool timing_info_present_flag_ = false;
  uint32_t num_units_in_tick_ = 0;
  uint32_t time_scale_ = 0;
  bool fixed_frame_rate_flag_ = false;
  // The HRD parameters and what follows them are not read.
};

struct PLOVA_API sequence_parameter_set_t {
  std::vector<uint8_t> nal_unit_;  // the raw NAL unit, header included
  uint8_t profile_idc_ = 0;
  uint8_t constraint_set_flags_ = 0;  // constraint_set0_flag in the top bit, as in the record
  uint8_t level_idc_ = 0;
  uint32_t seq_parameter_set_id_ = 0;
  uint32_t chroma_format_idc_ = 1;
  bool separate_colour_plane_flag_ = false;
  uint32_t bit_depth_luma_minus8_ = 0;
  uint32_t bit_depth_chroma_minus8_ = 0;
  bool qpprime_y_zero_transform_bypass_flag_ = false;
  bool seq_scaling_matrix_present_flag_ = false;
  uint32_t log2_max_frame_num_minus4_ = 0;
  uint32_t pic_order_cnt_type_ = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4_ = 0;
  bool delta_pic_order_always_zero_flag_ = false;
  int32_t offset_for_non_ref_pic_ = 0;
  int32_t offset_for_top_to_bottom_field_ = 0;
  std::vector<int32_t> offset_for_ref_frame_;
  uint32_t max_num_ref_frames_ = 0;
  bool gaps_in_frame_num_value_allowed_flag_ = false;
  uint32_t pic_width_in_mbs_minus1_ = 0;
  uint32_t pic_height_in_map_units_minus1_ = 0;
  bool frame_mbs_only_flag_ = true;
  bool mb_adaptive_frame_field_flag_ = false;
  bool direct_8x8_inference_flag_ = false;
  bool frame_cropping_flag_ = false;
  uint32_t frame_crop_left_offset_ = 0;
  uint32_t frame_crop_right_offset_ = 0;
  uint32_t frame_crop_top_offset_ = 0;
  uint32_t frame_crop_bottom_offset_ = 0;
  bool vui_parameters_present_flag_ = false;
  std::optional<vui_parameters_t> vui_parameters_;

  unsigned bit_depth_luma() const { return 8 + bit_depth_luma_minus8_; }
  unsigned bit_depth_chroma() const { return 8 + bit_depth_chroma_minus8_; }
  // Picture size after cropping.
  uint32_t width() const;
  uint32_t height() const;
};

struct PLOVA_API picture_parameter_set_t {
  std::vector<uint8_t> nal_unit_;
  uint32_t pic_parameter_set_id_ = 0;
  uint32_t seq_parameter_set_id_ = 0;
  bool entropy_coding_mode_flag_ = false;
  bool bottom_field_pic_order_in_frame_present_flag_ = false;
  uint32_t num_slice_groups_minus1_ = 0;
  uint32_t slice_group_map_type_ = 0;
  uint32_t num_ref_idx_l0_default_active_minus1_ = 0;
  uint32_t num_ref_idx_l1_default_active_minus1_ = 0;
  bool weighted_pred_flag_ = false;
  uint8_t weighted_bipred_idc_ = 0;
  int32_t pic_init_qp_minus26_ = 0;
  int32_t pic_init_qs_minus26_ = 0;
  int32_t chroma_qp_index_offset_ = 0;
  bool deblocking_filter_control_present_flag_ = false;
  bool constrained_intra_pred_flag_ = false;
  bool redundant_pic_cnt_present_flag_ = false;
  bool transform_8x8_mode_flag_ = false;
  bool pic_scaling_matrix_present_flag_ = false;
  int32_t second_chroma_qp_index_offset_ = 0;
};

// Read from the RBSP of an SPS (type 7) or PPS (type 8) NAL unit. read_pps looks up its SPS in sps
// (by id) only for the chroma format of its scaling lists and the luma bit depth that bounds
// pic_init_qp_minus26; a PPS whose SPS is not there is read as 4:2:0 of up to 14 bits. Both throw
// plova::exception (code 92) on truncated or out-of-range syntax.
PLOVA_API sequence_parameter_set_t read_sps(nal_bitstream_t& bs);
PLOVA_API picture_parameter_set_t read_pps(nal_bitstream_t& bs,
                                                    const std::vector<sequence_parameter_set_t>& sps);

PLOVA_API std::ostream& operator<<(std::ostream& os, const vui_parameters_t& vui);
PLOVA_API std::ostream& operator<<(std::ostream& os, const sequence_parameter_set_t& sps);
PLOVA_API std::ostream& operator<<(std::ostream& os, const picture_parameter_set_t& pps);

}  // namespace plova::avc
