#include "zovoro_encoder.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "plova/buckets.h"
#include "plova/memory.h"
#include "zovoro_blit.h"
#include "zovoro_dump.h"

namespace plova::video {

namespace {

constexpr uint32_t min_aligned_width = 144;
// Serves both as the address alignment of the device buffer and as the step its size is rounded up
// to.
constexpr uint32_t device_unit = 4096;

// A device that neither takes pictures nor delivers packets, or never reports the end of the
// stream, would otherwise keep a pull spinning for good.
constexpr auto stall_timeout = std::chrono::seconds(30);

// Packets of frames that are not shown, which the device may send ahead of a shown frame: at most
// one per reference slot of the format, and 40 MiB, well above the largest coded picture: an AV1
// picture has at most NI_PARAM_AV1_MAX_AREA pixels, 27 MiB uncompressed at 10 bits. (A read alone
// bounds nothing here: it grows the packet to whatever the packet window holds, 256 MiB.)
constexpr uint32_t max_hidden_packets = 8;
constexpr uint64_t max_hidden_bytes = uint64_t{40} << 20;
static_assert(max_hidden_bytes > uint64_t{NI_PARAM_AV1_MAX_AREA} * 3 / 2 * 2);

// The mask works only for an alignment that is a power of two: 1082 with 8 gives 1089 & ~7 = 1088,
// while 1080 stays 1080.
uint32_t align_up(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The steady clock keeps changes of the wall clock from triggering or hiding a stall.
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constexpr uint32_t intra_flags = 0x00040018;      // depends on none, depended on, priority 64
constexpr uint32_t predicted_flags = 0x000C0804;  // depends on others, non-sync, priority 192

}  // namespace

void zovoro_encoder_t::aligned_deleter_t::operator()(uint8_t* p) const noexcept {
  plova::aligned_free(p);
}

zovoro_encoder_t::zovoro_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                                   const video_sample_entry_t& entry, const encoder_codec_t& codec)
    : video_encoder_base_t(log, std::move(source)),
      codec_(codec),
      frame_width_(codec.check_width(current_frame().width_, get_width(entry))),
      frame_height_(codec.check_height(current_frame().height_, get_height(entry))),
      aligned_width_(std::max(align_up(frame_width_, codec.alignment), min_aligned_width)),
      aligned_height_(std::max(align_up(frame_height_, codec.alignment), codec.min_aligned_height)),
      timescale_(current_frame().timescale_),
      trak_(0, FOURCC_vide),
      sample_description_index_(0),
      frame_size_(0),
      device_buffer_size_(0),
      clock_(now_ns) {
  trak_.tkhd_.width_ = aligned_width_ << 16;
  trak_.tkhd_.height_ = aligned_height_ << 16;
  trak_.tkhd_.track_id_ = 1;
  trak_.mdhd_.timescale_ = timescale_;
  get_display_resolution(entry, trak_.tkhd_.width_, trak_.tkhd_.height_);

  sample_description_index_ = upsert(trak_, entry, dref_t::value_type{});
  sample_entry_t& output = trak_.stsd_[sample_description_index_];
  codec_.clear_configuration(output);
  auto& video_output = dynamic_cast<video_sample_entry_t&>(output);
  video_output.width_ = static_cast<uint16_t>(aligned_width_);
  video_output.height_ = static_cast<uint16_t>(aligned_height_);

  const uint32_t bytes_per_sample = current_frame().format_ == frame_t::format_t::planar_16bit ? 2 : 1;
  frame_size_ = (frame_width_ * frame_height_ * 3) / 2 * bytes_per_sample;
  const uint32_t planes_size = (aligned_width_ * aligned_height_ * 3) / 2 * bytes_per_sample;
  device_buffer_size_ = align_up(planes_size, device_unit);
  device_buffer_.reset(static_cast<uint8_t*>(plova::aligned_malloc(device_buffer_size_, device_unit)));
  if (!device_buffer_) throw std::bad_alloc();
  // The device reads whole units: the bytes behind the planes must not carry stale memory.
  std::memset(device_buffer_.get() + planes_size, 0, device_buffer_size_ - planes_size);
}

// Members go in reverse order of declaration: after the buffer the session closes, then its
// context is cleared, then the parameters go. The session's destructor still uses the context, so
// that order must hold.
zovoro_encoder_t::~zovoro_encoder_t() = default;

void zovoro_encoder_t::prepare_session(const video_sample_entry_t& entry,
                                       const encoder_settings_t& settings) {
  // An entry without a frame rate is encoded as 25/1.
  const std::optional<framerate_t> framerate = get_framerate(entry);
  const uint32_t fps_num = framerate ? framerate->numerator_ : 25;
  const uint32_t fps_denom = framerate ? framerate->denominator_ : 1;
  // Loads the library's defaults first; the assignments further down override single fields, and
  // an absent colour or tier leaves the default in place.
  params_ = std::make_unique<wrap_ni_encoder_params_t>(
      fps_num, fps_denom, int64_t{entry.bitrate_}, static_cast<int32_t>(aligned_width_),
      static_cast<int32_t>(aligned_height_), codec_.codec_format);
  if (log_context().level() >= 4) {
    log_message_t line(log_context(), 4);
    line << codec_.prefix << "initial params: ";
    zovoro_dump(line, **params_, true);
  }

  // The 16-bit host format is announced as 10-bit video with a factor of 2; both other formats are
  // 8-bit with a factor of 1.
  const frame_t::format_t format = current_frame().format_;
  const uint32_t pixel_format = to_ni_pixel_format(format);
  const int32_t planar = format != frame_t::format_t::semi_planar_8bit ? 1 : 0;
  const bool ten_bit = format == frame_t::format_t::planar_16bit;
  const int32_t bit_depth = ten_bit ? 10 : 8;
  const int32_t factor = ten_bit ? 2 : 1;

  ni_xcoder_params_t& params = **params_;
  params.source_width = static_cast<int32_t>(aligned_width_);
  params.source_height = static_cast<int32_t>(aligned_height_);
  if (settings.colour) {
    params.color_primaries = settings.colour->primaries;
    params.color_transfer_characteristic = settings.colour->transfer;
    params.color_space = settings.colour->matrix;
  }
  if (entry.pasp_) {
    params.sar_num = static_cast<int32_t>(entry.pasp_->h_spacing_);
    params.sar_denom = static_cast<int32_t>(entry.pasp_->v_spacing_);
  }
  params.cfg_enc_params.planar = planar;
  params.cfg_enc_params.profile = settings.profile;
  params.cfg_enc_params.level_idc = settings.level_idc;
  if (settings.high_tier) params.cfg_enc_params.high_tier = *settings.high_tier;
  params.cfg_enc_params.rc.enable_rate_control = 1;
  if (log_context().level() >= 4) {
    log_message_t line(log_context(), 4);
    line << codec_.prefix << "adjusted params: ";
    zovoro_dump(line, params, true);
  }

  ni_context_ = std::make_unique<wrap_ni_session_context_t>();
  ni_session_context_t& ctx = *ni_context_->get();
  // The context keeps a raw pointer into params_, so params_ must not be replaced or released
  // while the context is in use.
  ctx.p_session_config = params_->get();
  ctx.codec_format = codec_.codec_format;
  ctx.src_bit_depth = bit_depth;
  ctx.src_endian = 0;
  ctx.bit_depth_factor = factor;
  // The original size is given as the aligned one too, because write_frame_at hands over pictures
  // already laid out at that size.
  ctx.ori_width = static_cast<int32_t>(aligned_width_);
  ctx.ori_height = static_cast<int32_t>(aligned_height_);
  ctx.ori_bit_depth_factor = factor;
  ctx.ori_pix_fmt = static_cast<int32_t>(pixel_format);
  ctx.pixel_format = static_cast<int32_t>(pixel_format);
  if (log_context().level() >= 4) {
    log_message_t line(log_context(), 4);
    line << codec_.prefix << "session_context: ";
    zovoro_dump(line, ctx);
  }
}

// Needs the context from prepare_session; a failed open throws and leaves session_ empty.
void zovoro_encoder_t::open_session() {
  session_ = std::make_unique<wrap_ni_encoder_session_t>(ni_context_->get());
  log(3, "successfully opened encoder session");
}

// Reads once without retrying, so an empty read is an error here, whereas the pull loop takes it
// as a reason to try again.
uint32_t zovoro_encoder_t::read_header(wrap_ni_packet_t& packet, const char* eos_text) {
  const auto n = static_cast<uint32_t>(session_->read_packet(packet));
  if (n == 0) {
    raise_stream_error(eos_text);
  }
  return n;
}

std::optional<full_sample_t> zovoro_encoder_t::operator()() {
  // Within one pull; the host may take its time between pulls.
  uint64_t progress_ns = clock_();
  for (;;) {
    wrap_ni_packet_t packet(packet_size);
    const auto n = static_cast<uint32_t>(session_->read_packet(packet));
    log(4, "packet read resulted in ", n, " bytes");
    if (n != 0) {
      const payload_t payload = do_get_payload(n, packet);
      log(3, "read packet with dts ", packet->dts, " and pts ", packet->pts);
      if (append_payload(payload.first, payload.first + payload.second, packet)) {
        hidden_packets_ = 0;
        hidden_bytes_ = 0;
        return do_make_sample(packet);
      }
      // A frame that is not shown is no progress: it makes no sample.
      count_hidden(payload.second);
    } else {
      if (eos_sent_ && packet->end_of_stream != 0) return do_make_eos();
      check_progress(progress_ns);
      log(3, "no packet read yet, retrying");
      sched_yield();
    }
    if (eos_sent_) {
      log(3, "eos was already sent, draining packets only");
      continue;
    }
    const uint64_t sent = frames_sent_;
    do_write_frame();
    if (frames_sent_ != sent || eos_sent_) progress_ns = clock_();
  }
}

void zovoro_encoder_t::count_hidden(uint64_t bytes) {
  ++hidden_packets_;
  hidden_bytes_ += bytes;
  if (hidden_packets_ > max_hidden_packets)
    raise_stream_error("more than ", max_hidden_packets,
                       " packets of frames that are not shown before a shown frame");
  if (hidden_bytes_ > max_hidden_bytes)
    raise_stream_error("more than ", max_hidden_bytes,
                       " bytes of frames that are not shown before a shown frame");
}

void zovoro_encoder_t::check_progress(uint64_t progress_ns) const {
  constexpr auto limit = std::chrono::nanoseconds(stall_timeout).count();
  if (clock_() - progress_ns <= static_cast<uint64_t>(limit)) return;
  const auto seconds = std::chrono::seconds(stall_timeout).count();
  if (eos_sent_)
    raise_stream_error("end of stream not reached: no packet from the device for ", seconds, " s");
  raise_stream_error("the device took no picture and gave no packet for ", seconds, " s");
}

zovoro_encoder_t::payload_t zovoro_encoder_t::payload_of(uint32_t result, const wrap_ni_packet_t& packet) const {
  const uint32_t meta_size = (*ni_context_)->meta_size;
  return {static_cast<const unsigned char*>(packet->p_data) + meta_size, result - meta_size};
}

int32_t zovoro_encoder_t::send_current_frame() {
  const frame_t& current = current_frame();
  uint8_t* buffer = nullptr;
  if (!current.empty()) {
    blit(current.format_, current.data_.data(), frame_width_, frame_height_, device_buffer_.get(),
         aligned_width_, aligned_height_);
    buffer = device_buffer_.get();
  }

  wrap_ni_encoder_frame_t frame(current);
  frame->start_of_stream = frames_sent_ == 0 ? 1 : 0;
  frame->video_width = aligned_width_;
  frame->video_height = aligned_height_;
  if (codec_.av1)
    log(3, "sending frame with pts ", frame->pts, " keyframe=", frame->force_key_frame,
        " type=", frame->ni_pict_type, " sos=", frame->start_of_stream, " eos=", current.empty());
  else
    log(3, "sending frame with dts ", frame->dts, " pts ", frame->pts,
        " keyframe=", frame->force_key_frame, " type=", frame->ni_pict_type,
        " sos=", frame->start_of_stream, " eos=", current.empty());

  const int32_t write_result = session_->write_yuv(frame, buffer);
  log(4, "frame send resulted in ", write_result, " bytes");
  return write_result;
}

bool zovoro_encoder_t::took_current_frame(int32_t write_result) {
  if (write_result == 0) {
    log(3, "no frame sent, keeping existing frame");
    return false;
  }
  log(3, "frame ", frames_sent_, " sent, going to read new frame");
  ++frames_sent_;
  return true;
}

uint32_t zovoro_encoder_t::take_duration() {
  const uint32_t duration = durations_.front();
  durations_.pop_front();
  return duration;
}

std::optional<full_sample_t> zovoro_encoder_t::sample_of(const wrap_ni_packet_t& ni_packet, uint32_t duration,
                                                         int32_t offset) {
  log(3, "[", sample_count(), "]", " dts=", ni_packet->dts, " pts=", ni_packet->pts, " cto=", offset,
      " duration=", duration, " size=", bucket_writer().bytes_written(),
      " frame_type=", ni_packet->frame_type);
  ++sample_count();

  sample_flags_t flags;
  switch (ni_packet->frame_type) {
    case 0:
    case 3:
      flags = sample_flags_t::from_value(intra_flags);
      break;
    case 1:
    case 2:
      flags = sample_flags_t::from_value(predicted_flags);
      break;
    default:
      raise_stream_error("expected I, P or B frame, got ", ni_packet->frame_type);
  }

  unique_buckets_ptr_t data = buckets_split(chain(), bucket_writer().bytes_written());
  bucket_writer().reset();
  return full_sample_t(duration, offset, sample_description_index_, flags, std::nullopt,
                       std::move(data), buckets_create());
}

std::optional<full_sample_t> zovoro_encoder_t::end_of_stream() {
  report_summary(sample_description_index_);
  return std::nullopt;
}

}  // namespace plova::video
