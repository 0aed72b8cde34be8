// Copy of a packed host picture into a larger packed picture of the same layout, centred, with a
// black border.
#pragma once

#include <cstdint>

#include "plova/video/frame.h"

namespace plova::video {

// in_data holds in_width x in_height x 3 / 2 samples, out_data has room for
// out_width x out_height x 3 / 2 samples (16-bit samples for planar_16bit). Sizes must be even,
// at least 1 and no larger than the output; a failed check throws plova::exception (13), another
// format ends in invalid_frame_format. Allocates nothing.
void blit(frame_t::format_t format, const uint8_t* in_data, uint32_t in_width, uint32_t in_height,
          uint8_t* out_data, uint32_t out_width, uint32_t out_height);

}  // namespace plova::video
