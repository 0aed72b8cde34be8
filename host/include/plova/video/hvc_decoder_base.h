// plova/video/hvc_decoder_base.h: plova::video::hvc_decoder_base_t, the decoder base of HEVC
// tracks (hvc1, hev1, dvh1, dvhe).
//
// Implements the three codec hooks of video_decoder_base_t: a new sample entry must be a
// plova::hvc::hevc_sample_entry_t (std::bad_cast otherwise); the NAL units of its arrays (VPS, SPS,
// PPS, in record order) go in front of the next sample; every sample is delivered as start-code
// delimited NAL units.
#pragma once

#include <memory>

#include "plova/api.h"
#include "plova/video/video_decoder_base.h"

namespace plova::video {

class PLOVA_API hvc_decoder_base_t : public video_decoder_base_t {
 public:
  hvc_decoder_base_t(log_context_t& log, std::unique_ptr<sample_source_t> source);
  ~hvc_decoder_base_t() override;

  void log_new_sample_entry(const sample_entry_t& entry) override;
  void on_sample_entry_change(const sample_entry_t& entry) override;
  void process_sample(const full_sample_t& sample) override;
};

}  // namespace plova::video
