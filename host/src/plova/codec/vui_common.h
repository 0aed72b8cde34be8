/*
 * Moves the shared VUI fields from the bitstream into a record and from the record to a printer.
 * Optional groups sit behind present flags: the reader takes a group's bits only when its flag is
 * set, and the printer tests the same flags before showing a group. The order of the reads is the
 * bitstream layout, so moving one shifts every field after it.
 */
#pragma once
// Reading and printing the VUI fields that AVC and HEVC share (plova::vui_signal_t); the matrix
// coefficients come in between and go to the codec's own field.
#include "codec_error.h"
#include "plova/codec/bitstream.h"
#include "plova/codec/colour.h"
#include "plova/codec/vui.h"
#include "printer.h"

namespace plova::codec {

// Fields of an absent group are not assigned, so vui and matrix keep what the caller put there;
// set defaults before the call.
inline void read_vui_signal(nal_bitstream_t& bs, vui_signal_t& vui, matrix_coefficients_t& matrix)
{
  vui.aspect_ratio_info_present_flag_ = bs.read_bit();
  if (vui.aspect_ratio_info_present_flag_) {
    vui.aspect_ratio_idc_ = static_cast<uint8_t>(bs.read_bits(8));
    // 255 means the ratio is not from the predefined table but follows as an explicit width and
    // height of 16 bits each.
    if (vui.aspect_ratio_idc_ == 255) {
      vui.sar_width_ = static_cast<uint16_t>(bs.read_bits(16));
      vui.sar_height_ = static_cast<uint16_t>(bs.read_bits(16));
    }
  }
  vui.overscan_info_present_flag_ = bs.read_bit();
  if (vui.overscan_info_present_flag_) vui.overscan_appropriate_flag_ = bs.read_bit();
  vui.video_signal_type_present_flag_ = bs.read_bit();
  if (vui.video_signal_type_present_flag_) {
    vui.video_format_ = static_cast<uint8_t>(bs.read_bits(3));
    vui.video_full_range_flag_ = bs.read_bit();
    vui.colour_description_present_flag_ = bs.read_bit();
    if (vui.colour_description_present_flag_) {
      // The bytes are cast unchecked, so code that uses these enums can meet values without an
      // enumerator.
      vui.colour_primaries_ = static_cast<colour_primaries_t>(bs.read_bits(8));
      vui.transfer_characteristics_ = static_cast<transfer_characteristics_t>(bs.read_bits(8));
      matrix = static_cast<matrix_coefficients_t>(bs.read_bits(8));
    }
  }
  vui.chroma_loc_info_present_flag_ = bs.read_bit();
  if (vui.chroma_loc_info_present_flag_) {
    // An Exp-Golomb code is not limited to the six defined positions, hence the check against 0 to
    // 5.
    vui.chroma_sample_loc_type_top_field_ = in_range(bs.read_ue(), 0u, 5u, "chroma_sample_loc_type_top_field");
    vui.chroma_sample_loc_type_bottom_field_ =
        in_range(bs.read_ue(), 0u, 5u, "chroma_sample_loc_type_bottom_field");
  }
}

// The matrix and its label are passed in because each codec keeps that field itself and names it
// its own way.
inline void print_vui_signal(record_printer_t& p, const vui_signal_t& vui, matrix_coefficients_t matrix,
                             const char* matrix_name)
{
  p.field("aspect_ratio_info_present_flag", vui.aspect_ratio_info_present_flag_);
  if (vui.aspect_ratio_info_present_flag_) {
    p.field("aspect_ratio_idc", vui.aspect_ratio_idc_);
    if (vui.aspect_ratio_idc_ == 255) p.field("sar_width", vui.sar_width_).field("sar_height", vui.sar_height_);
  }
  p.field("video_signal_type_present_flag", vui.video_signal_type_present_flag_);
  if (vui.video_signal_type_present_flag_) {
    p.field("video_format", vui.video_format_).field("video_full_range_flag", vui.video_full_range_flag_);
    p.field("colour_description_present_flag", vui.colour_description_present_flag_);
    if (vui.colour_description_present_flag_) {
      p.field("colour_primaries", vui.colour_primaries_)
          .field("transfer_characteristics", vui.transfer_characteristics_)
          .field(matrix_name, matrix);
    }
  }
}

}  // namespace plova::codec
