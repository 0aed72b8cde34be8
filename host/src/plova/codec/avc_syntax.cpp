/*
 * Decodes H.264 parameter sets, derives the picture size from them and prints them. A nal_t
 * supplies the bitstream behind the NAL header through rbsp(); read_sps() and read_pps() then take
 * fields in coded order and pass most variable-length values through in_range(). SPS data comes
 * first in practice, because read_pps() looks up the referenced SPS for limits and list counts
 * that the PPS does not carry itself. The printers work from the filled structs and never touch
 * the bitstream.
 */
#include "plova/avc/avc_syntax.h"

#include <ostream>
#include <sstream>

#include "codec_error.h"
#include "printer.h"
#include "vui_common.h"

namespace plova::avc {
namespace {

using codec::in_range;

// The list length in bits is not coded, so the scale values have to be tracked just to know when
// deltas stop.
void skip_scaling_list(nal_bitstream_t& bs, int size)
{
  int last_scale = 8;
  int next_scale = 8;
  for (int j = 0; j < size; ++j) {
    // Once next_scale reaches 0 no further deltas are coded. A first delta of -8 gives (8 - 8 +
    // 256) % 256 = 0, and the remaining entries read nothing.
    if (next_scale != 0) {
      const int32_t delta = in_range(bs.read_se(), -128, 127, "delta_scale");
      // Adding 256 keeps the sum positive before the modulo: last_scale is at least 1 and delta at
      // least -128.
      next_scale = (last_scale + delta + 256) % 256;
    }
    last_scale = next_scale == 0 ? last_scale : next_scale;
  }
}

void skip_scaling_matrix(nal_bitstream_t& bs, int lists)
{
  for (int i = 0; i < lists; ++i) {
    // Each list has its own presence bit. The first six are 4x4 lists with 16 entries, those after
    // them 8x8 lists with 64.
    if (bs.read_bit()) skip_scaling_list(bs, i < 6 ? 16 : 64);
  }
}

// Tells whether the SPS carries the chroma format, bit depth and scaling section. A wrong answer
// makes read_sps() misread everything after the SPS id.
bool is_high_profile(uint8_t profile_idc)
{
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Stops after the timing fields, leaving the rest of the VUI unread. That works because the VUI is
// the last thing read_sps() reads.
vui_parameters_t read_vui(nal_bitstream_t& bs)
{
  vui_parameters_t vui;
  codec::read_vui_signal(bs, vui, vui.matrix_coefficients_);
  vui.timing_info_present_flag_ = bs.read_bit();
  if (vui.timing_info_present_flag_) {
    vui.num_units_in_tick_ = static_cast<uint32_t>(bs.read_bits(32));
    vui.time_scale_ = static_cast<uint32_t>(bs.read_bits(32));
    vui.fixed_frame_rate_flag_ = bs.read_bit();
  }
  return vui;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, nal_type_t v)
{
  const char* name = nullptr;
  switch (v) {
    case nal_type_t::unspecified: name = "unspecified"; break;
    case nal_type_t::slice: name = "slice"; break;
    case nal_type_t::slice_data_partition_a: name = "slice data partition A"; break;
    case nal_type_t::slice_data_partition_b: name = "slice data partition B"; break;
    case nal_type_t::slice_data_partition_c: name = "slice data partition C"; break;
    case nal_type_t::slice_idr: name = "IDR slice"; break;
    case nal_type_t::sei: name = "SEI"; break;
    case nal_type_t::sps: name = "SPS"; break;
    case nal_type_t::pps: name = "PPS"; break;
    case nal_type_t::access_unit_delimiter: name = "access unit delimiter"; break;
    case nal_type_t::end_of_sequence: name = "end of sequence"; break;
    case nal_type_t::end_of_stream: name = "end of stream"; break;
    case nal_type_t::filler_data: name = "filler data"; break;
    case nal_type_t::sps_extension: name = "SPS extension"; break;
    case nal_type_t::prefix: name = "prefix NAL unit"; break;
    case nal_type_t::subset_sps: name = "subset SPS"; break;
    case nal_type_t::dps: name = "DPS"; break;
    case nal_type_t::auxiliary_slice: name = "auxiliary slice"; break;
    case nal_type_t::slice_extension: name = "slice extension"; break;
    case nal_type_t::slice_extension_depth: name = "depth slice extension"; break;
  }
  // Types without a case arrive here with a null name and are passed on by number.
  return codec::print_named(os, name, static_cast<unsigned>(v));
}

std::ostream& operator<<(std::ostream& os, profile_t v)
{
  const char* name = nullptr;
  switch (v) {
    case profile_t::cavlc_444_intra: name = "CAVLC 4:4:4 Intra"; break;
    case profile_t::baseline: name = "Baseline"; break;
    case profile_t::main: name = "Main"; break;
    case profile_t::extended: name = "Extended"; break;
    case profile_t::high: name = "High"; break;
    case profile_t::high_10: name = "High 10"; break;
    case profile_t::high_422: name = "High 4:2:2"; break;
    case profile_t::high_444_predictive: name = "High 4:4:4 Predictive"; break;
    case profile_t::scalable_baseline: name = "Scalable Baseline"; break;
    case profile_t::scalable_high: name = "Scalable High"; break;
    case profile_t::multiview_high: name = "Multiview High"; break;
    case profile_t::stereo_high: name = "Stereo High"; break;
    case profile_t::multiview_depth_high: name = "Multiview Depth High"; break;
  }
  return codec::print_named(os, name, static_cast<unsigned>(v));
}

// Levels are stored times ten: 31 gives "3.1" and 40 gives "4". Level 1b has two codings, either 9
// or 11 with bit 0x10 of the constraint flags; 11 without that bit is "1.1".
std::string level_string(unsigned char level, unsigned char compatibility)
{
  if (level == 9 || (level == 11 && (compatibility & 0x10))) return "1b";
  std::string s = std::to_string(level / 10);
  if (level % 10) s += "." + std::to_string(level % 10);
  return s;
}

nal_t::nal_t(const uint8_t* first, const uint8_t* last) : first_(first), last_(last)
{
  // Requires at least one byte, so the NAL header can be read.
  PLOVA_CODEC_CHECK(first != nullptr && last > first);
}

// Starts the bitstream after the NAL header, which is one byte, or four for the types that carry a
// three-byte extension.
nal_bitstream_t nal_t::rbsp() const
{
  size_t header = 1;
  switch (nal_unit_type()) {
    case nal_type_t::prefix:
    case nal_type_t::slice_extension:
    case nal_type_t::slice_extension_depth:
      header = 4;
      break;
    default:
      break;
  }
  // A cut extension header leaves an empty payload, so the caller can still refuse the type itself.
  if (header > size()) header = size();
  return nal_bitstream_t(first_, last_, header);
}

// Coded width less cropping. With 86 macroblocks and a right offset of 5 in 4:2:0, it is 1376 - 2
// * 5 = 1366.
uint32_t sequence_parameter_set_t::width() const
{
  const uint32_t sub_width_c = (chroma_format_idc_ == 1 || chroma_format_idc_ == 2) ? 2 : 1;
  // Offsets count chroma samples, so a unit is two luma columns when chroma is halved
  // horizontally. Monochrome and separately coded planes count single columns.
  const uint32_t crop_unit_x = (chroma_format_idc_ == 0 || separate_colour_plane_flag_) ? 1 : sub_width_c;
  const uint64_t w = uint64_t{pic_width_in_mbs_minus1_ + 1} * 16;
  const uint64_t crop = uint64_t{crop_unit_x} * (uint64_t{frame_crop_left_offset_} + frame_crop_right_offset_);
  // Cropping that removes the whole picture gives 0 instead of wrapping to a huge unsigned width.
  return crop < w ? static_cast<uint32_t>(w - crop) : 0;
}

// Same method as width(), with 4:2:0 as the one format that halves chroma vertically.
uint32_t sequence_parameter_set_t::height() const
{
  const uint32_t sub_height_c = chroma_format_idc_ == 1 ? 2 : 1;
  // If field coding is allowed, a map unit covers two macroblock rows, so both height and crop
  // unit double. 34 units make 34 * 16 * 2 = 1088 rows, and a bottom offset of 2 in 4:2:0 removes
  // 2 * 2 * 2 = 8, leaving 1080.
  const uint32_t frame_factor = frame_mbs_only_flag_ ? 1 : 2;
  const uint32_t crop_unit_y =
      ((chroma_format_idc_ == 0 || separate_colour_plane_flag_) ? 1 : sub_height_c) * frame_factor;
  const uint64_t h = uint64_t{pic_height_in_map_units_minus1_ + 1} * 16 * frame_factor;
  const uint64_t crop = uint64_t{crop_unit_y} * (uint64_t{frame_crop_top_offset_} + frame_crop_bottom_offset_);
  return crop < h ? static_cast<uint32_t>(h - crop) : 0;
}

// Expects bs to begin right after the NAL header, as rbsp() delivers it. Fields that the stream
// omits keep their initial values.
sequence_parameter_set_t read_sps(nal_bitstream_t& bs)
{
  sequence_parameter_set_t sps;
  sps.nal_unit_ = bs.nal_unit();
  sps.profile_idc_ = static_cast<uint8_t>(bs.read_bits(8));
  sps.constraint_set_flags_ = static_cast<uint8_t>(bs.read_bits(8));
  sps.level_idc_ = static_cast<uint8_t>(bs.read_bits(8));
  sps.seq_parameter_set_id_ = in_range(bs.read_ue(), 0u, 31u, "seq_parameter_set_id");
  // For other profiles the chroma format and depths stay at their initial values, which width(),
  // height() and read_pps() then use.
  if (is_high_profile(sps.profile_idc_)) {
    sps.chroma_format_idc_ = in_range(bs.read_ue(), 0u, 3u, "chroma_format_idc");
    if (sps.chroma_format_idc_ == 3) sps.separate_colour_plane_flag_ = bs.read_bit();
    sps.bit_depth_luma_minus8_ = in_range(bs.read_ue(), 0u, 6u, "bit_depth_luma_minus8");
    sps.bit_depth_chroma_minus8_ = in_range(bs.read_ue(), 0u, 6u, "bit_depth_chroma_minus8");
    sps.qpprime_y_zero_transform_bypass_flag_ = bs.read_bit();
    sps.seq_scaling_matrix_present_flag_ = bs.read_bit();
    // Six 4x4 lists plus two 8x8 lists, or plus six in 4:4:4, where chroma has its own 8x8 lists.
    if (sps.seq_scaling_matrix_present_flag_) skip_scaling_matrix(bs, sps.chroma_format_idc_ != 3 ? 8 : 12);
  }
  sps.log2_max_frame_num_minus4_ = in_range(bs.read_ue(), 0u, 12u, "log2_max_frame_num_minus4");
  sps.pic_order_cnt_type_ = in_range(bs.read_ue(), 0u, 2u, "pic_order_cnt_type");
  // Type 2 has no fields of its own, so neither branch runs for it.
  if (sps.pic_order_cnt_type_ == 0) {
    sps.log2_max_pic_order_cnt_lsb_minus4_ = in_range(bs.read_ue(), 0u, 12u, "log2_max_pic_order_cnt_lsb_minus4");
  } else if (sps.pic_order_cnt_type_ == 1) {
    sps.delta_pic_order_always_zero_flag_ = bs.read_bit();
    sps.offset_for_non_ref_pic_ = bs.read_se();
    sps.offset_for_top_to_bottom_field_ = bs.read_se();
    // The limit is applied before the loop, so a corrupt count cannot make the vector grow past
    // 255 entries.
    const uint32_t n = in_range(bs.read_ue(), 0u, 255u, "num_ref_frames_in_pic_order_cnt_cycle");
    for (uint32_t i = 0; i < n; ++i) sps.offset_for_ref_frame_.push_back(bs.read_se());
  }
  sps.max_num_ref_frames_ = in_range(bs.read_ue(), 0u, 16u, "max_num_ref_frames");
  sps.gaps_in_frame_num_value_allowed_flag_ = bs.read_bit();
  // The cap of 1023 bounds the coded width at 1024 * 16 = 16384 and keeps the + 1 in width() from
  // wrapping.
  sps.pic_width_in_mbs_minus1_ = in_range(bs.read_ue(), 0u, 1023u, "pic_width_in_mbs_minus1");
  sps.pic_height_in_map_units_minus1_ = in_range(bs.read_ue(), 0u, 1023u, "pic_height_in_map_units_minus1");
  sps.frame_mbs_only_flag_ = bs.read_bit();
  if (!sps.frame_mbs_only_flag_) sps.mb_adaptive_frame_field_flag_ = bs.read_bit();
  sps.direct_8x8_inference_flag_ = bs.read_bit();
  sps.frame_cropping_flag_ = bs.read_bit();
  // Each offset is limited on its own and not against the picture size; width() and height() deal
  // with excessive sums.
  if (sps.frame_cropping_flag_) {
    sps.frame_crop_left_offset_ = in_range(bs.read_ue(), 0u, 8192u, "frame_crop_left_offset");
    sps.frame_crop_right_offset_ = in_range(bs.read_ue(), 0u, 8192u, "frame_crop_right_offset");
    sps.frame_crop_top_offset_ = in_range(bs.read_ue(), 0u, 8192u, "frame_crop_top_offset");
    sps.frame_crop_bottom_offset_ = in_range(bs.read_ue(), 0u, 8192u, "frame_crop_bottom_offset");
  }
  sps.vui_parameters_present_flag_ = bs.read_bit();
  if (sps.vui_parameters_present_flag_) sps.vui_parameters_ = read_vui(bs);
  return sps;
}

// sps_list may lack the SPS this PPS refers to; parsing then goes on with the widest QP range and
// 4:2:0 chroma.
picture_parameter_set_t read_pps(nal_bitstream_t& bs, const std::vector<sequence_parameter_set_t>& sps_list)
{
  picture_parameter_set_t pps;
  pps.nal_unit_ = bs.nal_unit();
  pps.pic_parameter_set_id_ = in_range(bs.read_ue(), 0u, 255u, "pic_parameter_set_id");
  pps.seq_parameter_set_id_ = in_range(bs.read_ue(), 0u, 31u, "seq_parameter_set_id");
  pps.entropy_coding_mode_flag_ = bs.read_bit();
  pps.bottom_field_pic_order_in_frame_present_flag_ = bs.read_bit();
  pps.num_slice_groups_minus1_ = in_range(bs.read_ue(), 0u, 7u, "num_slice_groups_minus1");
  if (pps.num_slice_groups_minus1_ > 0) {
    pps.slice_group_map_type_ = in_range(bs.read_ue(), 0u, 6u, "slice_group_map_type");
    // How much data follows depends on the map type. Type 1 has none and falls to the default
    // case.
    const uint32_t groups = pps.num_slice_groups_minus1_ + 1;
    switch (pps.slice_group_map_type_) {
      case 0:
        for (uint32_t i = 0; i < groups; ++i) bs.read_ue();  // run_length_minus1
        break;
      case 2:
        // One rectangle for each group but the last, which takes whatever the rectangles leave
        // over.
        for (uint32_t i = 0; i < groups - 1; ++i) {
          bs.read_ue();  // top_left
          bs.read_ue();  // bottom_right
        }
        break;
      case 3: case 4: case 5:
        bs.read_bit();  // slice_group_change_direction_flag
        bs.read_ue();   // slice_group_change_rate_minus1
        break;
      case 6: {
        // Widened before adding 1, so the largest coded value cannot wrap to zero units.
        const uint64_t units = uint64_t{bs.read_ue()} + 1;
        // Finds the smallest width that can number all groups: 2 groups need 1 bit, 3 need 2 and 8
        // need 3.
        unsigned bits = 0;
        while ((1u << bits) < groups) ++bits;
        // Checked before skipping, because the unit count comes straight from the stream. With at
        // most 3 bits per unit the 64-bit product cannot overflow.
        if (units * bits > bs.bits_left()) codec::syntax_error("slice_group_id list longer than the PPS");
        bs.skip_bits(units * bits);
        break;
      }
      default:
        break;
    }
  }
  pps.num_ref_idx_l0_default_active_minus1_ = in_range(bs.read_ue(), 0u, 31u, "num_ref_idx_l0_default_active_minus1");
  pps.num_ref_idx_l1_default_active_minus1_ = in_range(bs.read_ue(), 0u, 31u, "num_ref_idx_l1_default_active_minus1");
  pps.weighted_pred_flag_ = bs.read_bit();
  // Two bits can also hold 3, which is rejected.
  pps.weighted_bipred_idc_ = in_range(static_cast<uint8_t>(bs.read_bits(2)), uint8_t{0}, uint8_t{2}, "weighted_bipred_idc");
  // The lower bound is -(26 + QpBdOffsetY): it grows with the luma bit depth of the SPS (up to 14
  // bits, -62, when the SPS is not known).
  const sequence_parameter_set_t* sps = nullptr;
  // There is no break, so if several SPSs share the id, the last in the list is used.
  for (const auto& s : sps_list) {
    if (s.seq_parameter_set_id_ == pps.seq_parameter_set_id_) sps = &s;
  }
  // Each extra luma bit lowers the bound by 6: 8-bit video gives -26, 10-bit gives -26 - 6 * 2 =
  // -38. The cast keeps the arithmetic signed.
  const int32_t min_qp = -26 - 6 * static_cast<int32_t>(sps ? sps->bit_depth_luma_minus8_ : 6);
  pps.pic_init_qp_minus26_ = in_range(bs.read_se(), min_qp, 25, "pic_init_qp_minus26");
  pps.pic_init_qs_minus26_ = in_range(bs.read_se(), -26, 25, "pic_init_qs_minus26");
  pps.chroma_qp_index_offset_ = in_range(bs.read_se(), -12, 12, "chroma_qp_index_offset");
  // The second offset equals the first unless the optional tail below replaces it, so this copy
  // must come before that read.
  pps.second_chroma_qp_index_offset_ = pps.chroma_qp_index_offset_;
  pps.deblocking_filter_control_present_flag_ = bs.read_bit();
  pps.constrained_intra_pred_flag_ = bs.read_bit();
  pps.redundant_pic_cnt_present_flag_ = bs.read_bit();
  // No flag announces the tail; its presence shows only in payload data remaining before the
  // trailing bits.
  if (bs.more_rbsp_data()) {
    pps.transform_8x8_mode_flag_ = bs.read_bit();
    pps.pic_scaling_matrix_present_flag_ = bs.read_bit();
    if (pps.pic_scaling_matrix_present_flag_) {
      const uint32_t chroma_format_idc = sps ? sps->chroma_format_idc_ : 1;
      // 8x8 lists count only when the 8x8 transform is on: 6 lists without it, 8 with it, and 12
      // with it in 4:4:4.
      skip_scaling_matrix(bs, 6 + (pps.transform_8x8_mode_flag_ ? (chroma_format_idc != 3 ? 2 : 6) : 0));
    }
    pps.second_chroma_qp_index_offset_ = in_range(bs.read_se(), -12, 12, "second_chroma_qp_index_offset");
  }
  return pps;
}

namespace {

// Takes the caller's printer so the same fields can stand alone or nest inside an SPS record.
void print_vui(codec::record_printer_t& p, const vui_parameters_t& vui)
{
  codec::print_vui_signal(p, vui, vui.matrix_coefficients_, "matrix_coefficients");
  p.field("timing_info_present_flag", vui.timing_info_present_flag_);
  if (vui.timing_info_present_flag_) {
    p.field("num_units_in_tick", vui.num_units_in_tick_)
        .field("time_scale", vui.time_scale_)
        .field("fixed_frame_rate_flag", vui.fixed_frame_rate_flag_);
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const vui_parameters_t& vui)
{
  codec::record_printer_t p(os);
  print_vui(p, vui);
  return os;
}

std::ostream& operator<<(std::ostream& os, const sequence_parameter_set_t& sps)
{
  codec::record_printer_t p(os);
  p.field("profile_idc", static_cast<profile_t>(sps.profile_idc_));
  // A separate stream keeps std::hex from sticking to os and changing later numbers.
  std::ostringstream flags;
  // The cast is needed because a uint8_t would be printed as a character.
  flags << "0x" << std::hex << static_cast<unsigned>(sps.constraint_set_flags_);
  p.field("constraint_set_flags", flags.str());
  p.field("level_idc", level_string(sps.level_idc_, sps.constraint_set_flags_));
  p.field("seq_parameter_set_id", sps.seq_parameter_set_id_);
  p.field("chroma_format_idc", sps.chroma_format_idc_);
  p.field("bit_depth_luma", sps.bit_depth_luma()).field("bit_depth_chroma", sps.bit_depth_chroma());
  p.field("log2_max_frame_num_minus4", sps.log2_max_frame_num_minus4_);
  p.field("pic_order_cnt_type", sps.pic_order_cnt_type_);
  p.field("max_num_ref_frames", sps.max_num_ref_frames_);
  p.field("pic_width_in_mbs_minus1", sps.pic_width_in_mbs_minus1_);
  p.field("pic_height_in_map_units_minus1", sps.pic_height_in_map_units_minus1_);
  p.field("frame_mbs_only_flag", sps.frame_mbs_only_flag_);
  p.field("frame_cropping_flag", sps.frame_cropping_flag_);
  // Computed after cropping, unlike the raw macroblock counts above.
  p.field("width", sps.width()).field("height", sps.height());
  p.field("vui_parameters_present_flag", sps.vui_parameters_present_flag_);
  if (sps.vui_parameters_) {
    // begin() and end() must stay paired around the nested fields.
    p.begin("vui_parameters");
    print_vui(p, *sps.vui_parameters_);
    p.end();
  }
  return os;
}

// Prints a selection: the slice group map type, the QS value and several flags are left out. The
// second chroma offset is meaningful even without the optional tail, since read_pps() copies the
// first one into it.
std::ostream& operator<<(std::ostream& os, const picture_parameter_set_t& pps)
{
  codec::record_printer_t p(os);
  p.field("pic_parameter_set_id", pps.pic_parameter_set_id_)
      .field("seq_parameter_set_id", pps.seq_parameter_set_id_)
      .field("entropy_coding_mode_flag", pps.entropy_coding_mode_flag_)
      .field("num_slice_groups_minus1", pps.num_slice_groups_minus1_)
      .field("num_ref_idx_l0_default_active_minus1", pps.num_ref_idx_l0_default_active_minus1_)
      .field("num_ref_idx_l1_default_active_minus1", pps.num_ref_idx_l1_default_active_minus1_)
      .field("weighted_pred_flag", pps.weighted_pred_flag_)
      .field("weighted_bipred_idc", pps.weighted_bipred_idc_)
      .field("pic_init_qp_minus26", pps.pic_init_qp_minus26_)
      .field("chroma_qp_index_offset", pps.chroma_qp_index_offset_)
      .field("deblocking_filter_control_present_flag", pps.deblocking_filter_control_present_flag_)
      .field("transform_8x8_mode_flag", pps.transform_8x8_mode_flag_)
      .field("second_chroma_qp_index_offset", pps.second_chroma_qp_index_offset_);
  return os;
}

}  // namespace plova::avc
