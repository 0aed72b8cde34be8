/*
 * Adapts the common video decoder base to AVC and HEVC input. For each codec, one hook logs a new
 * sample entry, one turns that entry into the Annex B configuration, and one passes each sample on
 * for conversion. The base calls the first two when the sample description changes, before it
 * processes the sample, so the configuration is in place by the time data is delivered. The two
 * classes differ only in the entry type they expect and the fields they read from it.
 */
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/sample_data.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/video/avc_decoder_base.h"
#include "plova/video/hvc_decoder_base.h"

namespace plova::video {

namespace {

void log_entry(log_context_t& log, const std::string& prefix, const video_sample_entry_t& entry,
               const char* what, unsigned profile, unsigned level, unsigned nal_length_size) {
  // Leaves before any text is formatted when the log level is below 2.
  if (log.level() < 2) return;
  log_message_t(log, 2) << prefix << "input sample entry " << fourcc_to_string(entry.fourcc_)
                        << ' ' << entry.width_ << 'x' << entry.height_ << ' ' << what
                        << " profile=" << profile << " level=" << level
                        << " nal_length_size=" << nal_length_size;
}

}  // namespace

avc_decoder_base_t::avc_decoder_base_t(log_context_t& log, std::unique_ptr<sample_source_t> source)
    : video_decoder_base_t(log, std::move(source)) {}

avc_decoder_base_t::~avc_decoder_base_t() = default;

void avc_decoder_base_t::log_new_sample_entry(const sample_entry_t& entry) {
  // The cast is to a reference, so an entry of another codec throws std::bad_cast instead of
  // yielding null.
  const auto& avc = dynamic_cast<const avc::avc_sample_entry_t&>(entry);
  log_entry(log_context(), log_prefix(), avc, "avc", avc.avcC_.AVCProfileIndication_,
            avc.avcC_.AVCLevelIndication_, avc.avcC_.nal_length_size());
}

void avc_decoder_base_t::on_sample_entry_change(const sample_entry_t& entry) {
  const auto& avc = dynamic_cast<const avc::avc_sample_entry_t&>(entry);
  // Besides storing the length size and parameter sets, this marks the sets as due, so they go out
  // again ahead of the next sample.
  set_annexb_config({nal_length_size(avc), annexb_parameter_sets(avc)});
}

void avc_decoder_base_t::process_sample(const full_sample_t& sample) { deliver_annexb(sample); }

hvc_decoder_base_t::hvc_decoder_base_t(log_context_t& log, std::unique_ptr<sample_source_t> source)
    : video_decoder_base_t(log, std::move(source)) {}

hvc_decoder_base_t::~hvc_decoder_base_t() = default;

void hvc_decoder_base_t::log_new_sample_entry(const sample_entry_t& entry) {
  const auto& hevc = dynamic_cast<const hvc::hevc_sample_entry_t&>(entry);
  log_entry(log_context(), log_prefix(), hevc, "hevc", hevc.hvcC_.general_profile_idc_,
            hevc.hvcC_.general_level_idc_, hevc.hvcC_.nal_length_size());
}

void hvc_decoder_base_t::on_sample_entry_change(const sample_entry_t& entry) {
  // Throws std::bad_cast for an entry that is not HEVC, before the stored configuration is
  // touched.
  const auto& hevc = dynamic_cast<const hvc::hevc_sample_entry_t&>(entry);
  set_annexb_config({nal_length_size(hevc), annexb_parameter_sets(hevc)});
}

void hvc_decoder_base_t::process_sample(const full_sample_t& sample) { deliver_annexb(sample); }

}  // namespace plova::video
