// plova/sample_entry.h: plova::sample_entry_t, plova::video_sample_entry_t and their accessors.
//
// Sample entries are polymorphic and copied through clone(). A derived entry (the AVC, HEVC and AV1
// entries) must carry PLOVA_API, override clone() and define its destructor out of line in libplova,
// so that dynamic_cast to it works, or throws std::bad_cast, in every library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "plova/api.h"
#include "plova/fourcc.h"

namespace plova {

class PLOVA_API sample_entry_t {
 public:
  explicit sample_entry_t(uint32_t fourcc);
  sample_entry_t(const sample_entry_t&) = default;
  sample_entry_t& operator=(const sample_entry_t&) = default;
  virtual ~sample_entry_t();

  virtual std::unique_ptr<sample_entry_t> clone() const = 0;

  uint32_t get_fourcc() const noexcept { return fourcc_; }
  // The coding name before any protection scheme; the stand-in has none, so it is the fourcc.
  uint32_t get_original_fourcc() const noexcept { return fourcc_; }

  uint32_t fourcc_;
  uint16_t data_reference_index_ = 1;
};

struct framerate_t {
  uint32_t numerator_ = 0;
  uint32_t denominator_ = 1;
  friend bool operator==(const framerate_t&, const framerate_t&) = default;
};

// Pixel aspect ratio: a pixel is h_spacing_ wide for every v_spacing_ of height.
struct pasp_t {
  uint32_t h_spacing_ = 1;
  uint32_t v_spacing_ = 1;
  friend bool operator==(const pasp_t&, const pasp_t&) = default;
};

class PLOVA_API video_sample_entry_t : public sample_entry_t {
 public:
  explicit video_sample_entry_t(uint32_t fourcc, uint16_t width = 0, uint16_t height = 0);
  video_sample_entry_t(const video_sample_entry_t&) = default;
  video_sample_entry_t& operator=(const video_sample_entry_t&) = default;
  ~video_sample_entry_t() override;

  std::unique_ptr<sample_entry_t> clone() const override;

  uint16_t width_;
  uint16_t height_;
  uint32_t bitrate_ = 0;  // average bit rate in bits per second; 0 when unknown
  std::optional<framerate_t> framerate_;
  std::optional<pasp_t> pasp_;
};

PLOVA_API uint32_t get_width(const video_sample_entry_t& entry);
PLOVA_API uint32_t get_height(const video_sample_entry_t& entry);
PLOVA_API std::optional<framerate_t> get_framerate(const video_sample_entry_t& entry);
// Track header size in 16.16 fixed point: with a pixel aspect ratio the width is scaled by
// h_spacing / v_spacing; otherwise the two stay as they are.
PLOVA_API void get_display_resolution(const video_sample_entry_t& entry, uint32_t& tkhd_width,
                                      uint32_t& tkhd_height);

}  // namespace plova
