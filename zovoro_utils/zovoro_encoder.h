// The encoder core: what the AVC, HEVC and AV1 encoder adapters share. Construction steps, the
// pull loop that alternates packet reads and picture writes, samples with their durations,
// composition offsets and sync flags, and the end of stream.
//
// A codec adapter derives from zovoro_encoder_t, names its codec in an encoder_codec_t and drives
// its own construction: the core constructor builds the output track and the device buffer, then
// the codec's constructor checks its entry, chooses profile and level, calls prepare_session,
// open_session and read_header, and puts the header packet into the output entry. A failed check
// names the source and line that hold it: each codec's source writes the checks of its operations
// write_frame, get_payload, make_sample and make_eos (declared by ZOVORO_ENCODER_OPERATIONS), and
// the core does the work between them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ni_device_api.h"
#include "plova/exception.h"
#include "plova/indent_streambuf.h"
#include "plova/log.h"
#include "plova/sample.h"
#include "plova/sample_entry.h"
#include "plova/trak.h"
#include "plova/video/video_encoder_base.h"
#include "zent/exception_builder.h"
#include "zovoro_utils.h"

namespace plova::video {

// Where a failed check reports: the adapter's source and the signature of the operation.
struct check_site_t {
  const char* source;
  const char* function;
};

// Code 13 naming the site's source, this line and the condition as written.
#define ZOVORO_CHECK(site, ...)                                                                   \
  do {                                                                                            \
    if (!(__VA_ARGS__))                                                                           \
      ::plova::throw_check_failed((site).source, __LINE__, (site).function, #__VA_ARGS__);        \
  } while (false)

struct encoder_codec_t {
  const char* source;  // "zovoro_utils/video_encoder_avc_zovoro"
  const char* prefix;  // "video_encoder_avc_zovoro: "
  ni_codec_format_t codec_format;
  bool av1;  // packets of hidden frames join the next sample; composition offsets are 0
  uint32_t (*check_width)(uint32_t frame_width, uint32_t entry_width);
  uint32_t (*check_height)(uint32_t frame_height, uint32_t entry_height);
  uint32_t alignment;           // of the device picture's width and height: 2 or 8
  uint32_t min_aligned_height;  // the device picture's width is at least 144 for every codec
  // Empties the codec configuration of the output entry (a std::bad_cast for another entry type).
  void (*clear_configuration)(sample_entry_t& output_entry);
};

// What the codec takes from the requested entry's configuration record for the parameters.
struct encoder_settings_t {
  struct colour_t {
    int32_t primaries, transfer, matrix;
  };
  int32_t profile = 0;
  int32_t level_idc = 0;
  std::optional<int32_t> high_tier;  // AVC keeps the default
  std::optional<colour_t> colour;
};

class zovoro_encoder_t : public video_encoder_base_t {
 public:
  trak_t& get_trak() override { return trak_; }
  std::optional<full_sample_t> operator()() override;
  ~zovoro_encoder_t() override;
  std::string log_prefix() const override { return codec_.prefix; }

  // For tests only: the clock (nanoseconds) of the bound on a pull without progress, so that the
  // bound passes without its wait. The steady clock otherwise.
  void set_progress_clock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 protected:
  // get_payload declares this type written out, not by this name: failed checks carry GCC's text
  // of the declaration.
  using payload_t = std::pair<const unsigned char*, long unsigned int>;

  static constexpr int32_t packet_size = 10485760;

  // Steps up to the device buffer: picture limits, device size, the output track with a copy of
  // the requested entry (codec configuration emptied, device size), the device buffer.
  zovoro_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                   const video_sample_entry_t& entry, const encoder_codec_t& codec);

  template <typename Entry>
  Entry& output_entry() {
    return dynamic_cast<Entry&>(trak_.stsd_[sample_description_index_]);
  }

  // One line at level, starting with the log prefix; nothing is built below the context's level.
  template <typename... Parts>
  void log(int level, const Parts&... parts) const {
    if (log_context().level() < level) return;
    log_message_t line(log_context(), level);
    line << std::boolalpha << codec_.prefix;
    (line << ... << parts);
  }

  // A level-4 line: the prefix, the label, then the record with every line indented by two blanks.
  template <typename Record>
  void log_indented(const char* label, const Record& record) const {
    if (log_context().level() < 4) return;
    log_message_t line(log_context(), 4);
    line << codec_.prefix << label;
    indent_streambuf_t indent(line, 2, ' ');
    line << '\n' << record;
  }

  // Code 92: the log prefix followed by parts.
  template <typename... Parts>
  [[noreturn]] void raise_stream_error(const Parts&... parts) const {
    zent::exception_builder_t<plova::exception> builder(result_stream_error);
    builder << codec_.prefix;
    (builder << ... << parts);
    builder.raise();
  }

  // Frame rate, parameters, session context, with their level-4 dumps.
  void prepare_session(const video_sample_entry_t& entry, const encoder_settings_t& settings);
  void open_session();
  // Reads the one header packet into packet; code 92 with the prefix and eos_text when the device
  // has none. Returns the byte count for get_payload.
  uint32_t read_header(wrap_ni_packet_t& packet, const char* eos_text);

  // The work of the codec's operations between their checks.
  // get_payload: the payload behind the packet metadata header.
  payload_t payload_of(uint32_t result, const wrap_ni_packet_t& packet) const;
  // write_frame: the current picture (blitted unless it ends the input) to the device; the result
  // of write_yuv. Then, for a picture: true when the device took it (counted), false to keep it.
  int32_t send_current_frame();
  bool took_current_frame(int32_t write_result);
  // make_sample: the oldest duration, taken; then the sample with its log line and flags.
  uint32_t take_duration();
  std::optional<full_sample_t> sample_of(const wrap_ni_packet_t& ni_packet, uint32_t duration, int32_t offset);
  // make_eos: the summary, and the empty result.
  std::optional<full_sample_t> end_of_stream();

  // Appends a packet's payload to the sample being built; true when the sample is complete.
  virtual bool append_payload(const unsigned char* first, const unsigned char* last,
                              const wrap_ni_packet_t& packet) = 0;

  const encoder_codec_t& codec_;

  uint32_t frame_width_;
  uint32_t frame_height_;
  uint32_t aligned_width_;
  uint32_t aligned_height_;
  uint32_t timescale_;
  trak_t trak_;
  uint32_t sample_description_index_;
  std::unique_ptr<wrap_ni_encoder_params_t> params_;
  std::unique_ptr<wrap_ni_session_context_t> ni_context_;
  std::unique_ptr<wrap_ni_encoder_session_t> session_;
  bool eos_sent_ = false;
  uint64_t frames_sent_ = 0;
  std::list<uint32_t> durations_;
  uint64_t frame_size_;
  uint64_t device_buffer_size_;

 private:
  struct aligned_deleter_t {
    void operator()(uint8_t* p) const noexcept;
  };

  virtual void do_write_frame() = 0;
  virtual payload_t do_get_payload(uint32_t result, const wrap_ni_packet_t& packet) = 0;
  virtual std::optional<full_sample_t> do_make_sample(const wrap_ni_packet_t& packet) = 0;
  virtual std::optional<full_sample_t> do_make_eos() = 0;

  // Code 92 once the device has made no progress since progress_ns for too long.
  void check_progress(uint64_t progress_ns) const;
  // Counts a packet of a frame that is not shown into the sample being built; code 92 past the
  // bounds, so that a device answering only such packets cannot grow a sample for good.
  void count_hidden(uint64_t bytes);

  std::function<uint64_t()> clock_;
  uint32_t hidden_packets_ = 0;
  uint64_t hidden_bytes_ = 0;

 protected:
  // Last, so that it goes first: the buffer is released before the session closes.
  std::unique_ptr<uint8_t, aligned_deleter_t> device_buffer_;
};

// In the class body of each adapter: its operations, which the codec's source defines with their
// checks, and the core's hooks that call them.
#define ZOVORO_ENCODER_OPERATIONS                                                                 \
 public:                                                                                          \
  void write_frame();                                                                             \
  std::pair<const unsigned char*, long unsigned int> get_payload(uint32_t result,                 \
                                                                 const wrap_ni_packet_t& packet); \
  std::optional<full_sample_t> make_sample(const wrap_ni_packet_t& packet);                       \
  std::optional<full_sample_t> make_eos();                                                        \
                                                                                                  \
 private:                                                                                         \
  void do_write_frame() override { write_frame(); }                                               \
  payload_t do_get_payload(uint32_t result, const wrap_ni_packet_t& packet) override {            \
    return get_payload(result, packet);                                                           \
  }                                                                                               \
  std::optional<full_sample_t> do_make_sample(const wrap_ni_packet_t& packet) override {          \
    return make_sample(packet);                                                                   \
  }                                                                                               \
  std::optional<full_sample_t> do_make_eos() override { return make_eos(); }

}  // namespace plova::video
