// plova/video/video_decoder_base.h: plova::video::video_decoder_base_t, the base of decoders: a
// frame source fed by a sample source, handing each access unit to the decoder through hooks.
//
// The constructor keeps the log context and the source, and pulls the first sample (pending); it
// makes no virtual call. read_input() consumes the pending sample:
//   - when its sample description index differs from the last one (the first sample included):
//     log_new_sample_entry and on_sample_entry_change with the entry;
//   - ignored_hook_1, set_dts, set_pts, process_sample, ignored_hook_2;
//   - then pulls the next sample (pending, if any).
// dts runs from the source's get_base_value() by the sample durations; pts = dts + composition
// offset. The codec bases implement process_sample with deliver_annexb: parameter sets first after
// an entry change, then the sample's NAL units, each with a 4-byte start code, via append_bitstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plova/api.h"
#include "plova/log.h"
#include "plova/sample_source.h"
#include "plova/video/frame_source.h"

namespace plova::video {

class PLOVA_API video_decoder_base_t : public frame_source_t {
 public:
  // source must not be null (failed check).
  video_decoder_base_t(log_context_t& log, std::unique_ptr<sample_source_t> source);
  ~video_decoder_base_t() override;

  virtual std::string log_prefix() const = 0;
  virtual void set_dts(uint64_t dts) = 0;
  virtual void set_pts(uint64_t pts) = 0;
  virtual uint64_t get_dts() const = 0;
  virtual uint64_t get_pts() const = 0;
  virtual void append_bitstream(const uint8_t* data, std::size_t size) = 0;
  virtual bool bitstream_empty() const = 0;
  // Before and after the hooks of one sample; a decoder may ignore them.
  virtual void ignored_hook_1(const full_sample_t& sample);
  virtual void ignored_hook_2(const full_sample_t& sample);
  virtual void log_new_sample_entry(const sample_entry_t& entry) = 0;
  virtual void on_sample_entry_change(const sample_entry_t& entry) = 0;
  virtual void process_sample(const full_sample_t& sample) = 0;

 protected:
  log_context_t& log_context() const noexcept { return log_; }
  trak_t& input_trak() const { return source_->get_trak(); }
  uint32_t input_timescale() const { return input_trak().mdhd_.timescale_; }

  bool has_pending_sample() const noexcept { return pending_.has_value(); }
  // Of the pending sample; a failed check when there is none.
  int32_t pending_composition_offset() const;
  void read_input();

  // Every returned picture's time passes here; pictures are counted. Times are left unchanged.
  void check_output_pts(uint64_t& pts);
  // Level-2 line with the samples consumed and the pictures returned.
  void log_decoded_sample_count();

  // Added to every device time: the stand-in's output times are the track's own, so 0.
  uint64_t output_time_offset() const noexcept { return 0; }
  // Decode time after the last consumed sample (with a sample pending, that sample's decode time).
  uint64_t end_time() const noexcept { return next_dts_; }
  // From end_time() to the latest presentation end (pts + duration) of the consumed samples, so
  // that end_time() + end_offset() follows every picture, also when the last sample in decode order
  // is not the last one shown. Within the range of the samples' composition offsets.
  int32_t end_offset() const noexcept { return end_offset_; }

  // For the codec bases: set by on_sample_entry_change, used by deliver_annexb.
  struct annexb_config_t {
    unsigned nal_length_size = 4;        // 1, 2 or 4
    std::vector<uint8_t> parameter_sets;  // Annex B: each NAL unit behind a start code
  };
  void set_annexb_config(annexb_config_t config);
  // Converts the whole length-prefixed sample first (a NAL length that runs past the sample, or a
  // length field cut off, is a stream error, code 92, and nothing is delivered), then appends the
  // due parameter sets and the sample's NAL units, each behind 00 00 00 01.
  void deliver_annexb(const full_sample_t& sample);

 private:
  log_context_t& log_;
  std::unique_ptr<sample_source_t> source_;
  std::optional<full_sample_t> pending_;
  uint32_t entry_index_ = 0;
  uint64_t next_dts_ = 0;
  uint64_t presentation_end_ = 0;
  int32_t end_offset_ = 0;
  uint64_t samples_consumed_ = 0;
  uint64_t pictures_returned_ = 0;
  annexb_config_t annexb_;
  bool parameter_sets_due_ = false;
};

}  // namespace plova::video
