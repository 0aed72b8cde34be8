#include "plova/video/video_decoder_base.h"

#include <limits>

#include "plova/exception.h"
#include "plova/trak.h"
#include "zent/exception_builder.h"

namespace plova::video {

namespace {

std::unique_ptr<sample_source_t> checked(std::unique_ptr<sample_source_t> source) {
  PLOVA_CHECK(source != nullptr);
  return source;
}

constexpr uint8_t start_code[4] = {0, 0, 0, 1};

}  // namespace

video_decoder_base_t::video_decoder_base_t(log_context_t& log,
                                           std::unique_ptr<sample_source_t> source)
    : log_(log), source_(checked(std::move(source))) {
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
  full_sample_t sample = std::move(*pending_);
  pending_.reset();

  if (sample.sample_description_index_ != entry_index_) {
    const sample_entry_t& entry = get_sample_entry(input_trak(), sample.sample_description_index_);
    log_new_sample_entry(entry);
    on_sample_entry_change(entry);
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
  const uint64_t pts = uint64_t(int64_t(dts) + sample.composition_offset_);

  ignored_hook_1(sample);
  set_dts(dts);
  set_pts(pts);
  process_sample(sample);
  ignored_hook_2(sample);

  next_dts_ = dts + sample.duration_;
  end_offset_ = sample.composition_offset_;
  ++samples_consumed_;
  pending_ = (*source_)();
}

void video_decoder_base_t::check_output_pts(uint64_t&) { ++pictures_returned_; }

void video_decoder_base_t::log_decoded_sample_count() {
  if (log_.level() < 2) return;
  log_message_t(log_, 2) << log_prefix() << "decoded " << samples_consumed_ << " samples into "
                         << pictures_returned_ << " pictures";
}

void video_decoder_base_t::set_annexb_config(annexb_config_t config) {
  PLOVA_CHECK(config.nal_length_size >= 1 && config.nal_length_size <= 4);
  annexb_ = std::move(config);
  parameter_sets_due_ = true;
}

void video_decoder_base_t::deliver_annexb(const full_sample_t& sample) {
  const std::vector<uint8_t>& data = sample.data_->bytes_;
  const unsigned n = annexb_.nal_length_size;

  struct unit_t {
    std::size_t offset, size;
  };
  std::vector<unit_t> units;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < n) {
      zent::exception_builder_t<exception> error(result_stream_error);
      error << log_prefix() << "sample " << samples_consumed_ << ": " << data.size() - pos
            << " bytes left at offset " << pos << ", less than a " << n << "-byte NAL length";
      error.raise();
    }
    std::size_t size = 0;
    for (unsigned i = 0; i < n; ++i) size = size << 8 | data[pos + i];
    pos += n;
    if (size > data.size() - pos) {
      zent::exception_builder_t<exception> error(result_stream_error);
      error << log_prefix() << "sample " << samples_consumed_ << ": NAL unit of " << size
            << " bytes at offset " << pos << " overruns the sample of " << data.size() << " bytes";
      error.raise();
    }
    if (size > 0) units.push_back({pos, size});
    pos += size;
  }

  if (parameter_sets_due_) {
    for (const auto& ps : annexb_.parameter_sets) {
      if (ps.empty()) continue;
      append_bitstream(start_code, sizeof start_code);
      append_bitstream(ps.data(), ps.size());
    }
    parameter_sets_due_ = false;
  }
  for (const auto& u : units) {
    append_bitstream(start_code, sizeof start_code);
    append_bitstream(data.data() + u.offset, u.size);
  }
}

}  // namespace plova::video
