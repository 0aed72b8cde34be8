/*
 * Holds what video encoders share: the frame source, a bucket chain with its writer, and a summary
 * log line. The constructor already pulls the first frame, so a subclass finds it in
 * current_frame_.
 */
#include "plova/video/video_encoder_base.h"

#include "plova/exception.h"

namespace plova::video {

video_encoder_base_t::video_encoder_base_t(log_context_t& log,
                                           std::unique_ptr<frame_source_t> source)
    : log_(log), source_(std::move(source)), chain_(buckets_create()), writer_(*chain_) {
  PLOVA_CHECK(source_ != nullptr);
  current_frame_ = (*source_)();
}

video_encoder_base_t::~video_encoder_base_t() = default;

void video_encoder_base_t::report_summary(std::optional<unsigned> sample_description_index) {
  // Nothing is written below level 2.
  if (log_.level() < 2) return;
  log_message_t line(log_, 2);
  line << log_prefix() << "encoded " << sample_count_ << " samples";
  if (sample_description_index) line << " with sample description " << *sample_description_index;
}

}  // namespace plova::video
