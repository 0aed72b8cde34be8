/*
 * Drives a decoder from a source of samples, keeping one sample read ahead. Each read_input() call
 * consumes the pending sample, announces a changed sample description, derives the decode and
 * presentation times, lets the subclass process the data and then pulls the next sample. An empty
 * pending_ means the input has ended. Subclasses with length-prefixed input set a configuration
 * first and then deliver samples through the Annex B helper here.
 */
#include "plova/video/video_decoder_base.h"

#include "plova/codec/sample_data.h"
#include "plova/exception.h"
#include "plova/trak.h"
#include "zent/exception_builder.h"

namespace plova::video {

video_decoder_base_t::video_decoder_base_t(log_context_t& log,
                                           std::unique_ptr<sample_source_t> source)
    : log_(log), source_(std::move(source)) {
  // Must come before the source is used; the first sample is pulled right away so that its
  // composition offset can be read before any decoding.
  PLOVA_CHECK(source_ != nullptr);
  next_dts_ = source_->get_base_value();
  pending_ = (*source_)();
}

video_decoder_base_t::~video_decoder_base_t() = default;

void video_decoder_base_t::ignored_hook_1(const full_sample_t&) {}

void video_decoder_base_t::ignored_hook_2(const full_sample_t&) {}

int32_t video_decoder_base_t::pending_composition_offset() const {
  PLOVA_CHECK(pending_.has_value());
  return pending_->composition_offset_;
}

void video_decoder_base_t::read_input() {
  PLOVA_CHECK(pending_.has_value());
  // Moving out of the optional leaves it engaged, hence the explicit reset.
  full_sample_t sample = std::move(*pending_);
  pending_.reset();

  if (sample.sample_description_index_ != entry_index_) {
    const sample_entry_t& entry = get_sample_entry(input_trak(), sample.sample_description_index_);
    log_new_sample_entry(entry);
    on_sample_entry_change(entry);
    // Recorded only after both hooks return, so an entry they refuse is not taken as current.
    entry_index_ = sample.sample_description_index_;
  }

  const uint64_t dts = next_dts_;
  // A negative presentation time cannot be handed on as an unsigned time.
  if (sample.composition_offset_ < 0 &&
      uint64_t(-int64_t(sample.composition_offset_)) > dts) {
    zent::exception_builder_t<exception> error(result_stream_error);
    error << log_prefix() << "sample " << samples_consumed_ << " has composition offset "
          << sample.composition_offset_ << " before its decode time " << dts;
    error.raise();
  }
  // Example: at decode time 1000 an offset of -1000 gives 0, while -1200 has been refused above.
  const uint64_t pts = uint64_t(int64_t(dts) + sample.composition_offset_);

  ignored_hook_1(sample);
  // Times are set before processing, so the subclass can use them while it handles the sample.
  set_dts(dts);
  set_pts(pts);
  process_sample(sample);
  ignored_hook_2(sample);

  next_dts_ = dts + sample.duration_;
  const uint64_t shown_until = pts + sample.duration_;
  // Samples can arrive out of presentation order, so the maximum is kept. With duration 10 and
  // offsets 10, 30, 0 the end goes 20, 50, 50 and end_offset_ goes 10, 30, 20.
  if (samples_consumed_ == 0 || shown_until > presentation_end_) presentation_end_ = shown_until;
  // Every earlier sample ended its decode by next_dts_, so this lies between the last sample's
  // composition offset and the largest one.
  end_offset_ = int32_t(int64_t(presentation_end_ - next_dts_));
  ++samples_consumed_;
  pending_ = (*source_)();
}

// Leaves the time as it is and only counts the picture for the summary.
void video_decoder_base_t::check_output_pts(uint64_t&) { ++pictures_returned_; }

void video_decoder_base_t::log_decoded_sample_count() {
  if (log_.level() < 2) return;
  log_message_t(log_, 2) << log_prefix() << "decoded " << samples_consumed_ << " samples into "
                         << pictures_returned_ << " pictures";
}

void video_decoder_base_t::set_annexb_config(annexb_config_t config) {
  PLOVA_CHECK(config.nal_length_size == 1 || config.nal_length_size == 2 ||
              config.nal_length_size == 4);
  annexb_ = std::move(config);
  parameter_sets_due_ = true;
}

void video_decoder_base_t::deliver_annexb(const full_sample_t& sample) {
  const std::vector<uint8_t>& data = sample.data_->bytes_;
  std::vector<uint8_t> units;
  // Conversion runs before anything is appended: if it throws, the parameter sets are still due.
  append_annexb_from_length_prefixed(data.data(), data.data() + data.size(),
                                     annexb_.nal_length_size, units);
  if (parameter_sets_due_) {
    if (!annexb_.parameter_sets.empty())
      append_bitstream(annexb_.parameter_sets.data(), annexb_.parameter_sets.size());
    parameter_sets_due_ = false;
  }
  if (!units.empty()) append_bitstream(units.data(), units.size());
}

}  // namespace plova::video
