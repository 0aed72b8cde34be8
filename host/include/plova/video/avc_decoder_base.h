// plova/video/avc_decoder_base.h: plova::video::avc_decoder_base_t, the decoder base of AVC
// tracks (avc1, avc3, dva1, dvav).
//
// Implements the three codec hooks of video_decoder_base_t: a new sample entry must be a
// plova::avc::avc_sample_entry_t (std::bad_cast otherwise); its SPS and PPS go in front of the next
// sample; every sample is delivered as start-code delimited NAL units.
#pragma once

#include <memory>

#include "plova/api.h"
#include "plova/video/video_decoder_base.h"

namespace plova::video {

class PLOVA_API avc_decoder_base_t : public video_decoder_base_t {
 public:
  avc_decoder_base_t(log_context_t& log, std::unique_ptr<sample_source_t> source);
  ~avc_decoder_base_t() override;

  void log_new_sample_entry(const sample_entry_t& entry) override;
  void on_sample_entry_change(const sample_entry_t& entry) override;
  void process_sample(const full_sample_t& sample) override;
};

}  // namespace plova::video
