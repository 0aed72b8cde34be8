/*
 * Defines the picture object that passes between sources, encoders and writers, and the size
 * arithmetic for its three pixel formats. Buffer sizes elsewhere come from the functions here, so
 * a new format must be added to both switches.
 */
#include "plova/video/frame.h"

#include <utility>

#include "plova/exception.h"
#include "plova/video/frame_source.h"

namespace plova::video {

// Does not compare data with the dimensions. Sources rely on this to return a frame with no data
// as their end marker.
frame_t::frame_t(uint32_t width, uint32_t height, format_t format, uint64_t pts,
                 uint32_t timescale, std::vector<uint8_t> data, bool key_frame)
    : width_(width),
      height_(height),
      format_(format),
      pts_(pts),
      timescale_(timescale),
      data_(std::move(data)),
      key_frame_(key_frame) {}

std::string to_string(frame_t::format_t format) {
  switch (format) {
    case frame_t::format_t::semi_planar_8bit: return "semi_planar_8bit";
    case frame_t::format_t::planar_8bit: return "planar_8bit";
    case frame_t::format_t::planar_16bit: return "planar_16bit";
  }
  // A value outside the enumeration still gets a printable text here, whereas bytes_per_sample
  // throws for it.
  return "format " + std::to_string(unsigned(format));
}

void invalid_frame_format(frame_t::format_t format) {
  throw exception(result_check_failed,
                  "invalid frame format " + std::to_string(unsigned(format)));
}

unsigned bytes_per_sample(frame_t::format_t format) {
  switch (format) {
    case frame_t::format_t::semi_planar_8bit:
    case frame_t::format_t::planar_8bit: return 1;
    case frame_t::format_t::planar_16bit: return 2;
  }
  invalid_frame_format(format);
}

// Counts one luma plane and two chroma planes of half width and half height, rounded down. For
// 1920x1080 that is 2073600 + 2 * 518400 = 3110400 samples, doubled to 6220800 bytes for
// planar_16bit.
std::size_t packed_frame_size(frame_t::format_t format, uint32_t width, uint32_t height) {
  const std::size_t luma = std::size_t(width) * height;
  const std::size_t chroma = std::size_t(width / 2) * (height / 2);
  return (luma + 2 * chroma) * bytes_per_sample(format);
}

frame_source_t::~frame_source_t() = default;

}  // namespace plova::video
