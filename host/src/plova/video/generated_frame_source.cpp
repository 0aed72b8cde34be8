/*
 * Produces a fixed number of synthetic pictures whose samples follow from the configuration and
 * the picture number alone. Each pull builds the next picture; once the count is reached, every
 * further pull returns a frame without data. As no random or stored state enters the samples, a
 * consumer can recompute any expected value.
 */
#include "plova/video/generated_frame_source.h"

#include "plova/exception.h"

namespace plova::video {

generated_frame_source_t::generated_frame_source_t(const generated_frames_t& config)
    : config_(config) {
  bytes_per_sample(config_.format_);  // refuses another format now rather than at the first pull
}

generated_frame_source_t::~generated_frame_source_t() = default;

uint16_t generated_frame_source_t::sample_value(const generated_frames_t& config, uint32_t n,
                                                int plane, uint32_t x, uint32_t y) {
  // A diagonal ramp that moves by 3 luma samples per picture; chroma a slower cross ramp.
  uint32_t v8;
  // Luma stays within 16 to 235 and chroma within 96 to 159. For n = 2, x = 10, y = 5, luma is 16
  // + 21 = 37, plane 1 is 96 + 22 = 118 and plane 2 is 96 + 42 = 138.
  if (plane == 0)
    v8 = 16 + (x + y + 3 * n) % 220;
  else
    v8 = 96 + (x * (plane == 1 ? 1 : 3) + y * 2 + n) % 64;
  // Scales the 8-bit value to the 10-bit range, so luma 37 becomes 148.
  return config.format_ == frame_t::format_t::planar_16bit ? uint16_t(v8 * 4) : uint16_t(v8);
}

frame_t generated_frame_source_t::make_frame(const generated_frames_t& config, uint32_t n) {
  const uint32_t w = config.width_, h = config.height_, w2 = w / 2, h2 = h / 2;
  const unsigned bps = bytes_per_sample(config.format_);
  std::vector<uint8_t> data(packed_frame_size(config.format_, w, h));
  std::size_t o = 0;
  // Writes the low byte first for two-byte samples. There is no bounds test: the loops below must
  // write just as many samples as packed_frame_size counted.
  auto put = [&](uint16_t v) {
    data[o++] = uint8_t(v);
    if (bps == 2) data[o++] = uint8_t(v >> 8);
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) put(sample_value(config, n, 0, x, y));
  if (config.format_ == frame_t::format_t::semi_planar_8bit) {
    for (uint32_t y = 0; y < h2; ++y)
      for (uint32_t x = 0; x < w2; ++x) {
        // Interleaves planes 1 and 2 sample by sample, where the planar formats store them one
        // after the other.
        put(sample_value(config, n, 1, x, y));
        put(sample_value(config, n, 2, x, y));
      }
  } else {
    for (int plane = 1; plane <= 2; ++plane)
      for (uint32_t y = 0; y < h2; ++y)
        for (uint32_t x = 0; x < w2; ++x) put(sample_value(config, n, plane, x, y));
  }
  // An interval of 0 makes only the first picture a key frame; an interval of 30 marks 0, 30, 60
  // and so on.
  const bool key = n == 0 || (config.key_interval_ != 0 && n % config.key_interval_ == 0);
  return frame_t(w, h, config.format_, config.first_pts_ + uint64_t(n) * config.duration_,
                 config.timescale_, std::move(data), key);
}

frame_t generated_frame_source_t::operator()() {
  // next_ stops at count_, so repeated pulls past the end give the same frame. Its time is where
  // the last picture ends: 5 pictures of duration 100 from time 0 end at 500.
  if (next_ < config_.count_) return make_frame(config_, next_++);
  return frame_t(config_.width_, config_.height_, config_.format_,
                 config_.first_pts_ + uint64_t(config_.count_) * config_.duration_,
                 config_.timescale_, {}, false);
}

}  // namespace plova::video
