// Requested entries and frame sources of the encoder tests.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/video/generated_frame_source.h"

namespace enc_test {

using namespace plova;
using namespace plova::video;
using format_t = frame_t::format_t;

// Fills in the bitrate and the profile, compatibility and level fields and adds no parameter sets
// to avcC_. A test that needs an SPS or PPS must add it itself.
inline avc::avc_sample_entry_t avc_entry(uint32_t fourcc = FOURCC_avc1, uint16_t w = 176, uint16_t h = 144) {
  avc::avc_sample_entry_t e(fourcc, w, h);
  e.bitrate_ = 500000;
  e.avcC_.AVCProfileIndication_ = 77;
  e.avcC_.profile_compatibility_ = 0x40;
  e.avcC_.AVCLevelIndication_ = 30;
  return e;
}

inline hvc::hevc_sample_entry_t hevc_entry(uint32_t fourcc = FOURCC_hvc1, uint16_t w = 176, uint16_t h = 144) {
  hvc::hevc_sample_entry_t e(fourcc, w, h);
  e.bitrate_ = 500000;
  e.hvcC_.general_profile_idc_ = 1;
  e.hvcC_.general_profile_compatibility_flags_ = 0x60000000;
  e.hvcC_.general_level_idc_ = 93;
  return e;
}

inline av1::av1_sample_entry_t av1_entry(uint16_t w = 176, uint16_t h = 144) {
  av1::av1_sample_entry_t e(w, h);
  e.bitrate_ = 500000;
  return e;
}

// Pictures of the generated pattern with the given times, then empty pictures at end_pts.
class test_source_t : public frame_source_t {
 public:
  // destroyed may be null. Otherwise the flag must outlive the source, because the destructor
  // writes through the pointer.
  test_source_t(generated_frames_t config, std::vector<uint64_t> pts, uint64_t end_pts,
                bool* destroyed = nullptr)
      : config_(config), pts_(std::move(pts)), end_pts_(end_pts), destroyed_(destroyed) {}
  ~test_source_t() override {
    if (destroyed_) *destroyed_ = true;
  }
  // Called with the index of each picture before it is handed out.
  std::function<void(std::size_t)> on_pull;

  frame_t operator()() override {
    // Runs on end pulls too, where the index stays at pts_.size(): with three times the calls see
    // 0, 1, 2, 3, 3. If the callback throws, next_ has not moved, so the next pull offers the same
    // picture.
    if (on_pull) on_pull(next_);
    if (next_ < pts_.size()) {
      // The index selects the generated picture, while its time comes from pts_ and may be spaced
      // unevenly.
      frame_t f = generated_frame_source_t::make_frame(config_, next_);
      f.pts_ = pts_[next_];
      f.key_frame_ = next_ == 0;
      ++next_;
      return f;
    }
    // next_ stays put here, so every further pull returns the same end picture, with the format
    // and timescale of the real ones.
    frame_t end;
    end.format_ = config_.format_;
    end.timescale_ = config_.timescale_;
    end.pts_ = end_pts_;
    return end;
  }

 private:
  generated_frames_t config_;
  std::vector<uint64_t> pts_;
  uint64_t end_pts_;
  bool* destroyed_;
  std::size_t next_ = 0;
};

// By default three pictures 3000 ticks apart at 90000 per second, so 1/30 s each, and an end one
// interval after the last: 6000 + 3000 = 9000. Pass end_pts along with longer pts, since the
// default does not follow them.
inline std::unique_ptr<frame_source_t> source(uint32_t w = 176, uint32_t h = 144,
                                              format_t format = format_t::planar_8bit,
                                              std::vector<uint64_t> pts = {0, 3000, 6000},
                                              uint64_t end_pts = 9000, bool* destroyed = nullptr) {
  generated_frames_t config;
  config.width_ = w;
  config.height_ = h;
  config.format_ = format;
  config.timescale_ = 90000;
  return std::make_unique<test_source_t>(config, std::move(pts), end_pts, destroyed);
}

}  // namespace enc_test
