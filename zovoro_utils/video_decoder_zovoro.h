// The decoder core shared by the AVC and HEVC decoder adapters: a frame source on the host's codec
// decoder base that sends each access unit to a device decoder session as one packet and reads
// decoded pictures back.
//
// A codec file supplies its traits (host base, sample entry type, codec format, the 10-bit rule,
// log prefix, source name) and a final class that defines operator() and send_packet itself, so
// that failed checks name that class's own functions.
#pragma once

#include <sched.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ni_device_api.h"
#include "plova/exception.h"
#include "plova/log.h"
#include "plova/sample_entry.h"
#include "plova/sample_source.h"
#include "plova/trak.h"
#include "plova/video/frame.h"
#include "zovoro_dump.h"
#include "zovoro_utils.h"

// A failed check naming the codec's source, a fixed line and the caller's signature.
#define ZOVORO_DECODER_CHECK(line, function, ...)                                          \
  do {                                                                                     \
    if (!(__VA_ARGS__)) ::plova::throw_check_failed(Traits::source, line, function, #__VA_ARGS__); \
  } while (false)

namespace plova::video {
namespace {

template <typename Derived, typename Traits>
class zovoro_decoder_core_t : public Traits::base_t {
  using base_t = typename Traits::base_t;

 public:
  std::string log_prefix() const override { return Traits::prefix; }
  void set_dts(uint64_t dts) override { au_dts_ = dts; }
  void set_pts(uint64_t pts) override { au_pts_ = pts; }
  uint64_t get_dts() const override { return au_dts_; }
  uint64_t get_pts() const override { return au_pts_; }
  void append_bitstream(const uint8_t* data, std::size_t size) override {
    // Appends, so an access unit may arrive in several pieces. The size test keeps a possibly null
    // pointer out of the range insert.
    if (size != 0) bitstream_.insert(bitstream_.end(), data, data + size);
  }
  bool bitstream_empty() const override { return bitstream_.empty(); }
  void ignored_hook_1(const full_sample_t&) override {}
  void ignored_hook_2(const full_sample_t&) override {}

 protected:
  // Opens the session; the derived constructor then sends the first access unit.
  zovoro_decoder_core_t(log_context_t& log, std::unique_ptr<sample_source_t> source)
      : base_t(log, std::move(source)) {
    // The cast is to a reference, so a sample entry of another codec throws std::bad_cast instead
    // of yielding null.
    const auto& entry =
        dynamic_cast<const typename Traits::entry_t&>(get_sample_entry(this->input_trak(), 1));
    // A sample entry without a frame rate is configured as 25/1.
    const framerate_t rate = get_framerate(entry).value_or(framerate_t{25, 1});
    width_ = get_width(entry);
    height_ = get_height(entry);
    params_ = std::make_unique<wrap_ni_decoder_params_t>(
        static_cast<int32_t>(rate.numerator_), static_cast<int32_t>(rate.denominator_),
        static_cast<int32_t>(width_), static_cast<int32_t>(height_));
    log_dump(4, "params: ", **params_, false);
    // Decided once from the sample entry; the context's bit depths, the frame pixel format and the
    // format of the closing frame all follow it.
    ten_bit_ = Traits::ten_bit(entry);
    // The context keeps a raw pointer to the parameters, so params_ has to exist first and stay
    // alive as long as the context is used. The session in turn takes the filled context.
    ni_context_ = std::make_unique<wrap_ni_session_context_t>();
    (*ni_context_)->codec_format = Traits::codec_format;
    (*ni_context_)->src_bit_depth = ten_bit_ ? 10 : 8;
    (*ni_context_)->bit_depth_factor = ten_bit_ ? 2 : 1;
    (*ni_context_)->p_session_config = params_->get();
    log_dump(4, "session_context: ", *ni_context_->get());
    session_ = std::make_unique<wrap_ni_decoder_session_t>(ni_context_->get());
  }

  frame_t pull(const char* function) {
    for (;;) {
      // Each pass builds a new frame object, so one that came back without a picture is dropped
      // before the next packet is sent.
      wrap_ni_decoder_frame_t ni_frame(ten_bit_ ? NI_PIX_FMT_YUV420P10LE : NI_PIX_FMT_YUV420P);
      ni_session_context_t* ctx = ni_context_->get();
      // Both active dimensions must be nonzero for the flag to be 1. The buffer size itself comes
      // from the sample entry either way.
      const bool sized = ctx->active_video_width != 0 && ctx->active_video_height != 0;
      ni_frame.alloc_buffer(ctx->dec_fme_buf_pool, sized ? 1 : 0, static_cast<int32_t>(width_),
                            static_cast<int32_t>(height_), 1, ctx->bit_depth_factor, 1);
      const int32_t result = session_->read_frame(ni_frame);
      if (level(4)) log_message_t(this->log_context(), 4) << Traits::prefix << "frame read resulted in " << result << " bytes";
      // A positive byte count is a picture. Zero ends the stream only together with the frame's
      // end flag; zero alone means the decoder wants more input, and the loop sends some.
      if (result > 0) return picture(ni_frame, function);
      if (result == 0 && ni_frame->end_of_stream != 0) return end_picture();
      if (level(3)) log_message_t(this->log_context(), 3) << Traits::prefix << "no frame yet, sending next packet";
      // Goes through the derived class so that a failed check in send reports that class's
      // signature.
      static_cast<Derived*>(this)->send_packet(false);
    }
  }

  void send(bool start_of_stream, const char* function) {
    if (eos_sent_) {
      if (level(3)) log_message_t(this->log_context(), 3) << Traits::prefix << "eos was already sent, draining frames only";
      sched_yield();
      return;
    }
    if (this->has_pending_sample()) {
      bitstream_.clear();
      this->read_input();
      ZOVORO_DECODER_CHECK(198, function, !bitstream_.empty());
      // The largest access unit a packet buffer holds; a larger one would otherwise wrap the
      // signed 32-bit size or be refused by the allocation as a device error.
      PLOVA_CHECK_AT("zovoro_utils/video_decoder_zovoro.h", __LINE__,
                     bitstream_.size() <= std::size_t{wrap_ni_packet_t::max_size});
      wrap_ni_packet_t packet(static_cast<int32_t>(bitstream_.size()));
      packet->dts = static_cast<int64_t>(au_dts_);
      packet->pts = static_cast<int64_t>(au_pts_);
      packet->end_of_stream = 0;
      packet->start_of_stream = start_of_stream ? 1 : 0;
      packet->video_width = width_;
      packet->video_height = height_;
      std::memcpy(packet->p_data, bitstream_.data(), bitstream_.size());
      packet->data_len = static_cast<uint32_t>(bitstream_.size());
      log_dump(4, "sending packet: ", *packet);
      const std::size_t result = static_cast<std::size_t>(session_->write_packet(packet));
      if (level(4)) log_message_t(this->log_context(), 4) << Traits::prefix << "packet write resulted in " << result << " bytes";
      ZOVORO_DECODER_CHECK(220, function, result == bitstream_.size());
    } else {
      wrap_ni_packet_t packet(0);
      packet->end_of_stream = 1;
      packet->start_of_stream = 0;
      packet->video_width = width_;
      packet->video_height = height_;
      log_dump(4, "sending EOS packet: ", *packet);
      const int32_t result = session_->write_packet(packet);
      if (level(4)) log_message_t(this->log_context(), 4) << Traits::prefix << "packet write resulted in " << result << " bytes";
      ZOVORO_DECODER_CHECK(238, function, result == 0);
      eos_sent_ = true;
    }
  }

 private:
  bool level(int at) const { return this->log_context().level() >= at; }

  // One log line: the label, then the record's dump.
  template <typename Record, typename... Extra>
  void log_dump(int at, const char* label, const Record& record, Extra... extra) const {
    // Leaves before the message object exists, so a record is not formatted when its level is off.
    if (!level(at)) return;
    log_message_t line(this->log_context(), at);
    line << Traits::prefix << label;
    zovoro_dump(line, record, extra...);
  }

  frame_t picture(const wrap_ni_decoder_frame_t& ni_frame, const char* function) {
    log_dump(3, "got a frame: ", *ni_frame);
    // Must precede the cast below, where a negative timestamp would turn into an enormous unsigned
    // one.
    ZOVORO_DECODER_CHECK(109, function, ni_frame->pts >= 0);
    const uint64_t pts = static_cast<uint64_t>(ni_frame->pts) + this->output_time_offset();
    if (level(3))
      log_message_t(this->log_context(), 3) << Traits::prefix << "out [" << frame_count_ << "] pts=" << pts << " (" << ni_frame->pts << ")";
    ++frame_count_;
    // The decoded size may exceed the sample entry's but not fall short of it: 1088 active rows
    // pass for an entry of 1080, 1072 do not. The active size is what to_frame receives.
    ZOVORO_DECODER_CHECK(120, function, (*ni_context_)->active_video_width >= width_);
    ZOVORO_DECODER_CHECK(121, function, (*ni_context_)->active_video_height >= height_);
    frame_t frame = ni_frame.to_frame((*ni_context_)->active_video_width, (*ni_context_)->active_video_height,
                                      pts, this->input_timescale());
    this->check_output_pts(frame.pts_);
    return frame;
  }

  frame_t end_picture() {
    const int64_t offset = this->has_pending_sample() ? this->pending_composition_offset() : this->end_offset();
    // The offset may be negative. Unsigned addition wraps, so an end time of 9000 with an offset
    // of -1000 still gives 8000.
    const uint64_t pts = this->end_time() + static_cast<uint64_t>(offset);
    if (level(3)) log_message_t(this->log_context(), 3) << Traits::prefix << "flush [" << frame_count_ << "] pts=" << pts;
    this->log_decoded_sample_count();
    // The closing frame is 0 by 0 with no planes, and carries the end time of the stream as its
    // timestamp.
    frame_t frame(0, 0, ten_bit_ ? frame_t::format_t::planar_16bit : frame_t::format_t::planar_8bit, pts,
                  this->input_timescale(), {}, false);
    this->check_output_pts(frame.pts_);
    return frame;
  }

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool ten_bit_ = false;
  // Declaration order matters for these three: members are destroyed in reverse, so the session
  // goes before the context it was given, and the context before the parameters it points to.
  std::unique_ptr<wrap_ni_decoder_params_t> params_;
  std::unique_ptr<wrap_ni_session_context_t> ni_context_;
  std::unique_ptr<wrap_ni_decoder_session_t> session_;
  bool eos_sent_ = false;
  uint32_t frame_count_ = 0;
  uint64_t au_dts_ = 0;
  uint64_t au_pts_ = 0;
  // Holds one access unit at a time; clear keeps the capacity, so later units of similar size need
  // no new allocation.
  std::vector<uint8_t> bitstream_;
};

}  // namespace
}  // namespace plova::video
