// Owning wrappers of device-client records and sessions, the pixel-format maps and the conversion
// of decoded device pictures into host pictures.
//
// Every wrapper acquires in its constructor and releases in its non-throwing destructor. A failing
// device-client call throws plova::exception with code 92: the operation's text followed by the
// text of the return code (ni_get_rc_txt). Initialisation, allocation and open calls fail on any
// result other than 0; session reads and writes only on a negative result, 0 meaning that nothing
// moved yet. Nothing is logged and nothing is released on the error path.
//
// Order of use: context wrapper, session wrapper (opens), reads and writes, session wrapper
// destroyed (closes), context wrapper destroyed (clears), parameter wrapper destroyed. The context's
// p_session_config points into the parameter record, so the parameters must outlive the context.
#pragma once

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

#include "ni_device_api.h"
#include "plova/video/frame.h"

namespace plova::video {

// Text of ni_get_rc_txt(code).
std::string rc_text(int32_t code);

// Host layouts 0, 1, 2 (semi_planar_8bit, planar_8bit, planar_16bit) are the device's NV12 (2),
// YUV420P (0) and YUV420P10LE (1). to_ni_pixel_format refuses other host values through
// invalid_frame_format; from_ni_pixel_format refuses device values of 3 or more with code 92.
uint32_t to_ni_pixel_format(frame_t::format_t format);
frame_t::format_t from_ni_pixel_format(uint32_t ni_format);

// One ni_frame_t, embedded in the session I/O record that the session read and write take.
class wrap_ni_frame_t {
 public:
  // Zero-filled record with this device pixel format.
  explicit wrap_ni_frame_t(uint32_t pixel_format);
  wrap_ni_frame_t(const wrap_ni_frame_t&) = delete;
  wrap_ni_frame_t& operator=(const wrap_ni_frame_t&) = delete;
  virtual ~wrap_ni_frame_t();

  ni_frame_t& operator*() noexcept { return io_.data.frame; }
  const ni_frame_t& operator*() const noexcept { return io_.data.frame; }
  ni_frame_t* operator->() noexcept { return &io_.data.frame; }
  const ni_frame_t* operator->() const noexcept { return &io_.data.frame; }
  ni_session_io_t* io() noexcept { return &io_; }
  // The record's text dump (zovoro_dump.h).
  void dump(std::ostream& os) const;

 private:
  ni_session_io_t io_;
};

// A decoded picture. Its buffer comes from the session's decoder frame pool and goes back to it
// when the wrapper is destroyed.
class wrap_ni_decoder_frame_t : public wrap_ni_frame_t {
 public:
  // NI_PIX_FMT_YUV420P10LE for a 10-bit stream, NI_PIX_FMT_YUV420P otherwise.
  explicit wrap_ni_decoder_frame_t(uint32_t pixel_format);
  ~wrap_ni_decoder_frame_t() override;

  // ni_decoder_frame_buffer_alloc(pool, record, alloc_mem, width, height, alignment, factor,
  // planar); code 92 "failed to allocate decoder frame buffer: " on any result but 0.
  void alloc_buffer(ni_buf_pool_t* pool, int32_t alloc_mem, int32_t width, int32_t height,
                    int32_t alignment, int32_t factor, int32_t planar);

  // A new packed host picture from the decoded planes: luma rows aligned_width bytes apart,
  // aligned_height rows; chroma rows the chroma row length rounded up to 128 bytes apart. The
  // record is checked first (code 13 naming zovoro_utils/zovoro_utils); pts and timescale go into
  // the picture unchanged; ni_pict_type 16 marks a key picture.
  frame_t to_frame(uint32_t aligned_width, uint32_t aligned_height, uint64_t pts,
                   uint32_t timescale) const;
};

// A picture to encode. It describes the caller's padded buffer, which travels separately to
// write_yuv; the wrapper frees whatever frame buffer the device client attached during the write.
class wrap_ni_encoder_frame_t : public wrap_ni_frame_t {
 public:
  explicit wrap_ni_encoder_frame_t(uint32_t pixel_format);
  // Device pixel format of the picture's layout (another layout ends in invalid_frame_format),
  // the picture's size, dts = pts = pts_, and for a key picture force_key_frame 1 and
  // ni_pict_type 3. Copies no picture bytes.
  explicit wrap_ni_encoder_frame_t(const frame_t& frame);
  ~wrap_ni_encoder_frame_t() override;
};

// One ni_xcoder_params_t (more than 2 MB: keep it on the heap).
class wrap_ni_xcoder_params_t {
 public:
  // A zero-filled record.
  wrap_ni_xcoder_params_t();
  wrap_ni_xcoder_params_t(const wrap_ni_xcoder_params_t&) = delete;
  wrap_ni_xcoder_params_t& operator=(const wrap_ni_xcoder_params_t&) = delete;
  virtual ~wrap_ni_xcoder_params_t();

  ni_xcoder_params_t& operator*() noexcept { return params_; }
  const ni_xcoder_params_t& operator*() const noexcept { return params_; }
  ni_xcoder_params_t* operator->() noexcept { return &params_; }
  const ni_xcoder_params_t* operator->() const noexcept { return &params_; }
  ni_xcoder_params_t* get() noexcept { return &params_; }
  // With the encoder section when encoder is true, else the decoder section.
  void dump(std::ostream& os, bool encoder) const;

 protected:
  struct uninitialised_t {};
  // For the derived classes, whose default-parameter functions fill the whole record.
  explicit wrap_ni_xcoder_params_t(uninitialised_t) {}

 private:
  ni_xcoder_params_t params_;
};

class wrap_ni_decoder_params_t : public wrap_ni_xcoder_params_t {
 public:
  // ni_decoder_init_default_params(record, fps_num, fps_denom, 0, width, height); code 92
  // "failed to initialize default zovoro decoder parameters: " on any result but 0.
  wrap_ni_decoder_params_t(int32_t fps_num, int32_t fps_denom, int32_t width, int32_t height);
  ~wrap_ni_decoder_params_t() override;
};

class wrap_ni_encoder_params_t : public wrap_ni_xcoder_params_t {
 public:
  // ni_encoder_init_default_params(record, fps_num, fps_denom, bitrate, width, height, codec);
  // code 92 "failed to initialize default zovoro encoder parameters: " on any result but 0.
  wrap_ni_encoder_params_t(uint32_t fps_num, uint32_t fps_denom, int64_t bitrate, int32_t width,
                           int32_t height, ni_codec_format_t codec_format);
  ~wrap_ni_encoder_params_t() override;

  // Whether the device client takes pictures of this host layout at this size without copying
  // them (and records their line sizes in the parameters).
  bool zerocopy_check(ni_session_context_t* ctx, frame_t::format_t format, uint32_t width,
                      uint32_t height);
};

// One ni_packet_t, embedded in the session I/O record.
class wrap_ni_packet_t {
 public:
  // The largest size the device client's packet buffer takes: the buffer, the size plus a
  // 104-byte reserve rounded up to the next 128 KiB unit, must stay within INT32_MAX.
  static constexpr int32_t max_size = INT32_MAX - (128 * 1024 + 104);

  // A zero-filled record; a size above 0 also gets a packet buffer (code 92 "failed to allocate
  // packet buffer: " on failure).
  explicit wrap_ni_packet_t(int32_t size);
  wrap_ni_packet_t(const wrap_ni_packet_t&) = delete;
  wrap_ni_packet_t& operator=(const wrap_ni_packet_t&) = delete;
  ~wrap_ni_packet_t();

  ni_packet_t& operator*() noexcept { return io_.data.packet; }
  const ni_packet_t& operator*() const noexcept { return io_.data.packet; }
  ni_packet_t* operator->() noexcept { return &io_.data.packet; }
  const ni_packet_t* operator->() const noexcept { return &io_.data.packet; }
  ni_session_io_t* io() noexcept { return &io_; }
  void dump(std::ostream& os) const;

 private:
  ni_session_io_t io_;
};

// One session context. Heap only; never copied or moved, since the keep-alive thread and the
// session wrappers hold its address.
class wrap_ni_session_context_t {
 public:
  // Zero-filled, then ni_device_session_context_init; code 92 "failed to initialize zovoro device
  // session context: " on any result but 0.
  wrap_ni_session_context_t();
  wrap_ni_session_context_t(const wrap_ni_session_context_t&) = delete;
  wrap_ni_session_context_t& operator=(const wrap_ni_session_context_t&) = delete;
  // ni_device_session_context_clear; descriptors in the context are left to their owner.
  ~wrap_ni_session_context_t();

  ni_session_context_t* operator->() noexcept { return &context_; }
  const ni_session_context_t* operator->() const noexcept { return &context_; }
  ni_session_context_t* get() noexcept { return &context_; }
  void dump(std::ostream& os) const;

 private:
  ni_session_context_t context_;
};

// An open decoder session on a context the caller keeps alive (not owned).
class wrap_ni_decoder_session_t {
 public:
  // ni_device_session_open(ctx, decoder); code 92 "failed to decoder open device session: " on any
  // result but 0, and then no session exists.
  explicit wrap_ni_decoder_session_t(ni_session_context_t* ctx);
  wrap_ni_decoder_session_t(const wrap_ni_decoder_session_t&) = delete;
  wrap_ni_decoder_session_t& operator=(const wrap_ni_decoder_session_t&) = delete;
  // ni_device_session_close(ctx, 0, decoder).
  ~wrap_ni_decoder_session_t();

  // Bytes read (0: no picture ready); code 92 "failed to read frame from device: " when negative.
  int32_t read_frame(wrap_ni_decoder_frame_t& frame);
  // Bytes written (0: no room); code 92 "failed to write packet to device: " when negative.
  int32_t write_packet(wrap_ni_packet_t& packet);

 private:
  ni_session_context_t* ctx_;
};

// An open encoder session on a context the caller keeps alive (not owned).
class wrap_ni_encoder_session_t {
 public:
  // ni_device_session_open(ctx, encoder); code 92 "failed to open encoder device session: " on
  // any result but 0, and then no session exists.
  explicit wrap_ni_encoder_session_t(ni_session_context_t* ctx);
  wrap_ni_encoder_session_t(const wrap_ni_encoder_session_t&) = delete;
  wrap_ni_encoder_session_t& operator=(const wrap_ni_encoder_session_t&) = delete;
  // ni_device_session_close(ctx, 0, encoder).
  ~wrap_ni_encoder_session_t();

  // ni_enc_write_from_yuv_buffer(ctx, frame, data); a null data pointer sends end of stream.
  // Bytes taken (0: not taken yet); code 92 "failed to write frame to device: " when negative.
  int32_t write_yuv(wrap_ni_encoder_frame_t& frame, uint8_t* data);
  // One packet, metadata header included (0: none ready). Code 92 "failed to read packet from
  // device: " when negative, and "read N bytes, <= metadata size M" for a packet no longer than
  // its metadata header. Marks the stream header as read: the context's pkt_num goes from 0 to 1.
  int32_t read_packet(wrap_ni_packet_t& packet);

 private:
  ni_session_context_t* ctx_;
};

}  // namespace plova::video
