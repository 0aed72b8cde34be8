#pragma once
// The VUI fields that AVC and HEVC share, from aspect_ratio_info_present_flag to the chroma sample
// location, except the matrix coefficients, which the two codecs' VUI records name differently.
#include <cstdint>

#include "plova/api.h"
#include "plova/codec/colour.h"

namespace plova {

struct PLOVA_API vui_signal_t {
  bool aspect_ratio_info_present_flag_ = false;
  uint8_t aspect_ratio_idc_ = 0;
  uint16_t sar_width_ = 0;
  uint16_t sar_height_ = 0;
  bool overscan_info_present_flag_ = false;
  bool overscan_appropriate_flag_ = false;
  bool video_signal_type_present_flag_ = false;
  uint8_t video_format_ = 5;
  bool video_full_range_flag_ = false;
  bool colour_description_present_flag_ = false;
  colour_primaries_t colour_primaries_ = CP_UNSPECIFIED;
  transfer_characteristics_t transfer_characteristics_ = TC_UNSPECIFIED;
  bool chroma_loc_info_present_flag_ = false;
  uint32_t chroma_sample_loc_type_top_field_ = 0;
  uint32_t chroma_sample_loc_type_bottom_field_ = 0;
};

}  // namespace plova
