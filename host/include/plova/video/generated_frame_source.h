// plova/video/generated_frame_source.h: a frame source of generated pictures, for tests and the
// host program.
#pragma once

#include <cstdint>

#include "plova/api.h"
#include "plova/video/frame_source.h"

namespace plova::video {

struct generated_frames_t {
  uint32_t width_ = 64;
  uint32_t height_ = 48;
  frame_t::format_t format_ = frame_t::format_t::planar_8bit;
  uint32_t count_ = 10;
  uint32_t timescale_ = 25;
  uint32_t duration_ = 1;     // pts step between pictures
  uint64_t first_pts_ = 0;
  uint32_t key_interval_ = 0; // every n-th picture is a key picture; 0: only the first
};

// count_ pictures of a moving pattern, then empty pictures whose pts_ is one duration after the
// last picture's, with the same format and timescale. Sizes may be odd: chroma planes are
// (width / 2) x (height / 2), as packed host pictures are.
class PLOVA_API generated_frame_source_t : public frame_source_t {
 public:
  explicit generated_frame_source_t(const generated_frames_t& config);
  ~generated_frame_source_t() override;

  frame_t operator()() override;

  // The sample the n-th picture holds at (x, y) of plane (0 luma, 1 Cb, 2 Cr).
  static uint16_t sample_value(const generated_frames_t& config, uint32_t n, int plane,
                               uint32_t x, uint32_t y);
  static frame_t make_frame(const generated_frames_t& config, uint32_t n);

 private:
  generated_frames_t config_;
  uint32_t next_ = 0;
};

}  // namespace plova::video
