// plova/video/frame_source.h: plova::video::frame_source_t, a pull source of raw pictures.
//
// A frame source ends with an empty picture whose pts_ is later than the last picture's, with the
// same format_ and timescale_.
#pragma once

#include "plova/api.h"
#include "plova/video/frame.h"

namespace plova::video {

class PLOVA_API frame_source_t {
 public:
  frame_source_t() = default;
  frame_source_t(const frame_source_t&) = delete;
  frame_source_t& operator=(const frame_source_t&) = delete;
  virtual ~frame_source_t();

  virtual frame_t operator()() = 0;
};

}  // namespace plova::video
