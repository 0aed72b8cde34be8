// plova/video/video_encoder_base.h: plova::video::video_encoder_base_t, the base of encoders: a
// sample source fed by a frame source.
//
// The constructor pulls the first picture into current_frame() and makes no virtual call. The
// derived encoder builds each sample's bytes with bucket_writer() and splits them off chain().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plova/api.h"
#include "plova/buckets.h"
#include "plova/log.h"
#include "plova/sample_source.h"
#include "plova/video/frame_source.h"

namespace plova::video {

class PLOVA_API video_encoder_base_t : public sample_source_t {
 public:
  // source must not be null (failed check).
  video_encoder_base_t(log_context_t& log, std::unique_ptr<frame_source_t> source);
  ~video_encoder_base_t() override;

  // Starts every log line and stream error text of the encoder.
  virtual std::string log_prefix() const = 0;

 protected:
  log_context_t& log_context() const noexcept { return log_; }
  frame_source_t& upstream() const noexcept { return *source_; }
  frame_t& current_frame() noexcept { return current_frame_; }
  const frame_t& current_frame() const noexcept { return current_frame_; }
  // Samples returned so far; the encoder counts them.
  uint64_t& sample_count() noexcept { return sample_count_; }
  unique_buckets_ptr_t& chain() noexcept { return chain_; }
  bucket_writer_t& bucket_writer() noexcept { return writer_; }
  // Once, at end of stream: a level-2 summary line.
  void report_summary(std::optional<unsigned> sample_description_index);

 private:
  log_context_t& log_;
  // Destroyed in reverse: the writer, the chain, the current picture, then the upstream source.
  std::unique_ptr<frame_source_t> source_;
  frame_t current_frame_;
  uint64_t sample_count_ = 0;
  unique_buckets_ptr_t chain_;
  bucket_writer_t writer_;
};

}  // namespace plova::video
