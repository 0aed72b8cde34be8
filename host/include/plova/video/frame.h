// plova/video/frame.h: plova::video::frame_t (one raw 4:2:0 picture), its format_t, to_string and
// invalid_frame_format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plova/api.h"

namespace plova::video {

// Samples are packed plane after plane, rows without gaps: luma width x height, then chroma.
class PLOVA_API frame_t {
 public:
  enum class format_t : uint8_t {
    semi_planar_8bit = 0,  // 8-bit luma, then one plane of interleaved Cb/Cr
    planar_8bit = 1,       // three 8-bit planes
    planar_16bit = 2,      // three planes of little-endian 16-bit samples holding 10-bit values
  };

  frame_t() = default;
  frame_t(uint32_t width, uint32_t height, format_t format, uint64_t pts, uint32_t timescale,
          std::vector<uint8_t> data, bool key_frame);

  // A picture without bytes ends a stream.
  bool empty() const noexcept { return data_.empty(); }

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  format_t format_ = format_t::planar_8bit;
  uint64_t pts_ = 0;
  uint32_t timescale_ = 0;
  std::vector<uint8_t> data_;
  bool key_frame_ = false;
};

// "semi_planar_8bit", "planar_8bit", "planar_16bit"; another value gives "format <n>".
PLOVA_API std::string to_string(frame_t::format_t format);
// Throws plova::exception with result_check_failed, naming the value.
[[noreturn]] PLOVA_API void invalid_frame_format(frame_t::format_t format);

// Bytes per sample (1 or 2) and the packed size of a width x height picture: luma plus two chroma
// planes of (width / 2) x (height / 2). Other formats end in invalid_frame_format.
PLOVA_API unsigned bytes_per_sample(frame_t::format_t format);
PLOVA_API std::size_t packed_frame_size(frame_t::format_t format, uint32_t width, uint32_t height);

}  // namespace plova::video
