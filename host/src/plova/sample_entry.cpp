/*
 * Holds the sample entry base and its video form, with free functions that read size, frame rate
 * and display width from a video entry. Unusable optional values, such as a zero in a ratio, are
 * treated as absent.
 */
#include "plova/sample_entry.h"

namespace plova {

sample_entry_t::sample_entry_t(uint32_t fourcc) : fourcc_(fourcc) {}

sample_entry_t::~sample_entry_t() = default;

video_sample_entry_t::video_sample_entry_t(uint32_t fourcc, uint16_t width, uint16_t height)
    : sample_entry_t(fourcc), width_(width), height_(height) {}

video_sample_entry_t::~video_sample_entry_t() = default;

// Copies through the concrete type, so a caller that holds only the base class still gets the
// whole video entry.
std::unique_ptr<sample_entry_t> video_sample_entry_t::clone() const {
  return std::make_unique<video_sample_entry_t>(*this);
}

uint32_t get_width(const video_sample_entry_t& entry) { return entry.width_; }

uint32_t get_height(const video_sample_entry_t& entry) { return entry.height_; }

std::optional<framerate_t> get_framerate(const video_sample_entry_t& entry) {
  // A zero on either side counts as no frame rate, which spares callers a division by zero.
  if (entry.framerate_ && entry.framerate_->numerator_ != 0 && entry.framerate_->denominator_ != 0)
    return entry.framerate_;
  return std::nullopt;
}

void get_display_resolution(const video_sample_entry_t& entry, uint32_t& tkhd_width,
                            uint32_t& /*tkhd_height: pixels are only ever widened*/) {
  if (!entry.pasp_) return;
  const auto [h, v] = *entry.pasp_;
  if (h == 0 || v == 0 || h == v) return;
  // Multiplies in 64 bits before dividing, as the product can pass 32 bits. A width of 1440 with
  // ratio 4:3 becomes 1920; fractions are cut off, and a result too large for 32 bits is clamped.
  const uint64_t scaled = uint64_t(tkhd_width) * h / v;
  tkhd_width = scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

}  // namespace plova
