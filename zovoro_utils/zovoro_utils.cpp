#include "zovoro_utils.h"

#include <cstring>
#include <utility>
#include <vector>

#include "plova/exception.h"
#include "zovoro_dump.h"
#include "zent/exception_builder.h"

// The system's texts fix these checks' lines in this source.
#define UTILS_CHECK(line, ...) PLOVA_CHECK_AT("zovoro_utils/zovoro_utils", line, __VA_ARGS__)

namespace plova::video {

namespace {

// Indexed by the numeric value of frame_t::format_t, so the order of the entries must follow that
// enumeration.
constexpr uint32_t host_to_ni_format[] = {NI_PIX_FMT_NV12, NI_PIX_FMT_YUV420P,
                                          NI_PIX_FMT_YUV420P10LE};
// Indexed by the device's format number: 0 gives host format 1, 1 gives 2 and 2 gives 0. It has to
// stay the inverse of the table above.
constexpr uint8_t ni_to_host_format[] = {1, 2, 0};

// Appends the library's own text for rc to the message; the exception carries the stream error
// code.
[[noreturn]] void raise_device_error(const char* what, int rc) {
  zent::exception_builder_t<plova::exception> builder(result_stream_error);
  builder << what << ni_get_rc_txt(rc);
  builder.raise();
}

}  // namespace

std::string rc_text(int32_t code) { return ni_get_rc_txt(code); }

uint32_t to_ni_pixel_format(frame_t::format_t format) {
  // As unsigned, a negative value becomes large, so the one comparison guards both ends of the
  // table.
  const auto value = static_cast<unsigned>(format);
  if (value > 2) invalid_frame_format(format);
  return host_to_ni_format[value];
}

frame_t::format_t from_ni_pixel_format(uint32_t ni_format) {
  // The bound is the length of the table. The message prints the value as signed, so 0xFFFFFFFF
  // shows up as -1.
  if (ni_format >= 3) {
    zent::exception_builder_t<plova::exception> builder(result_stream_error);
    builder << "Unexpected zovoro pixel format " << static_cast<int32_t>(ni_format);
    builder.raise();
  }
  return static_cast<frame_t::format_t>(ni_to_host_format[ni_format]);
}

// ---- frames ----------------------------------------------------------------------------------

wrap_ni_frame_t::wrap_ni_frame_t(uint32_t pixel_format) {
  // Clears the whole record, so the destructors of derived classes pass zeroed buffer fields to
  // the free calls when nothing was allocated.
  std::memset(&io_, 0, sizeof io_);
  io_.data.frame.pixel_format = static_cast<int32_t>(pixel_format);
}

wrap_ni_frame_t::~wrap_ni_frame_t() = default;

void wrap_ni_frame_t::dump(std::ostream& os) const { zovoro_dump(os, **this); }

wrap_ni_decoder_frame_t::wrap_ni_decoder_frame_t(uint32_t pixel_format)
    : wrap_ni_frame_t(pixel_format) {}

// Pairs with the allocation in alloc_buffer and also runs when that was never called. The result
// is dropped because a destructor must not throw.
wrap_ni_decoder_frame_t::~wrap_ni_decoder_frame_t() { (void)ni_decoder_frame_buffer_free(&**this); }

void wrap_ni_decoder_frame_t::alloc_buffer(ni_buf_pool_t* pool, int32_t alloc_mem, int32_t width,
                                           int32_t height, int32_t alignment, int32_t factor,
                                           int32_t planar) {
  const int rc = ni_decoder_frame_buffer_alloc(pool, &**this, alloc_mem, width, height, alignment,
                                               factor, planar);
  if (rc != 0) raise_device_error("failed to allocate decoder frame buffer: ", rc);
}

// Copies the three planes row by row without their padding into one block, luma first, then the
// two chroma planes. The device's record is checked before any byte is read; aligned_width counts
// bytes, not pixels. The time stamp comes from the caller, not from the record.
frame_t wrap_ni_decoder_frame_t::to_frame(uint32_t aligned_width, uint32_t aligned_height,
                                          uint64_t pts, uint32_t timescale) const {
  const ni_frame_t& ni_frame = **this;
  UTILS_CHECK(236, ni_frame.dts >= 0);
  UTILS_CHECK(237, ni_frame.pts >= 0);
  UTILS_CHECK(238, ni_frame.video_width > 0);
  UTILS_CHECK(239, ni_frame.video_height > 0);
  // Chroma has half the width and height, so odd sizes would not divide evenly.
  UTILS_CHECK(240, ni_frame.video_width % 2 == 0);
  UTILS_CHECK(241, ni_frame.video_height % 2 == 0);
  UTILS_CHECK(242, ni_frame.crop_top == 0);
  UTILS_CHECK(243, ni_frame.crop_bottom <= ni_frame.video_height);
  UTILS_CHECK(244, ni_frame.crop_left == 0);
  UTILS_CHECK(245, ni_frame.crop_right <= ni_frame.video_width);
  UTILS_CHECK(246, ni_frame.pixel_format == NI_PIX_FMT_YUV420P ||
                       ni_frame.pixel_format == NI_PIX_FMT_YUV420P10LE);
  // 64-bit sizes: device-supplied dimensions whose products wrap would otherwise pass the plane
  // size checks below and let the row copies run past the planes.
  const uint64_t factor = ni_frame.pixel_format == NI_PIX_FMT_YUV420P ? 1 : 2;
  // The row must fit the stride in bytes: a 10-bit picture 1280 wide needs an aligned_width of at
  // least 2560.
  UTILS_CHECK(249, ni_frame.video_width * factor <= aligned_width);
  UTILS_CHECK(250, ni_frame.video_height <= aligned_height);
  UTILS_CHECK(251, ni_frame.p_data[0] != nullptr);
  UTILS_CHECK(252, ni_frame.p_data[1] != nullptr);
  UTILS_CHECK(253, ni_frame.p_data[2] != nullptr);
  UTILS_CHECK(254, ni_frame.p_data[3] != nullptr);

  const uint64_t width = ni_frame.video_width;
  const uint64_t height = ni_frame.video_height;
  const uint64_t src_luma_size = uint64_t{aligned_width} * aligned_height;
  // At 8 bits and a width of 1920 a chroma row has 960 bytes, and its stride rounds up to the next
  // multiple of 128, 1024.
  const uint64_t chroma_row = (width / 2) * factor;
  const uint64_t chroma_stride = (chroma_row + 127) / 128 * 128;
  const uint64_t src_chroma_size = chroma_stride * (aligned_height / 2);
  // An 8-bit 1280x720 picture gives 921600 bytes of luma and 230400 for each chroma plane, 1382400
  // in all; 10 bits double that.
  const uint64_t dst_luma_size = width * height * factor;
  const uint64_t dst_chroma_size = dst_luma_size / 4;
  const uint64_t dst_total_size = dst_luma_size + 2 * dst_chroma_size;
  // The plane lengths must match the computed layout exactly, since the copies below step through
  // the planes by these strides.
  UTILS_CHECK(259, ni_frame.data_len[0] == src_luma_size);
  UTILS_CHECK(260, ni_frame.data_len[1] == src_chroma_size);
  UTILS_CHECK(261, ni_frame.data_len[2] == src_chroma_size);
  UTILS_CHECK(262, ni_frame.data_len[3] == 0);

  std::vector<uint8_t> data;
  // Reserving the full size up front keeps the row inserts from reallocating.
  data.reserve(dst_total_size);

  const uint64_t luma_row = width * factor;
  const uint8_t* src = ni_frame.p_data[0];
  for (uint64_t row = 0; row < height; ++row, src += aligned_width)
    data.insert(data.end(), src, src + luma_row);
  // The source pointer moves by whole strides, so it ends exactly at the plane's end only when the
  // picture height equals aligned_height.
  UTILS_CHECK(283, src == ni_frame.p_data[0] + ni_frame.data_len[0]);
  UTILS_CHECK(284, data.size() == dst_luma_size);

  src = ni_frame.p_data[1];
  for (uint64_t row = 0; row < height / 2; ++row, src += chroma_stride)
    data.insert(data.end(), src, src + chroma_row);
  // The same test for chroma: height / 2 strides must use up the plane completely.
  UTILS_CHECK(297, src == ni_frame.p_data[1] + ni_frame.data_len[1]);
  UTILS_CHECK(298, data.size() == dst_luma_size + dst_chroma_size);

  src = ni_frame.p_data[2];
  for (uint64_t row = 0; row < height / 2; ++row, src += chroma_stride)
    data.insert(data.end(), src, src + chroma_row);
  UTILS_CHECK(311, src == ni_frame.p_data[2] + ni_frame.data_len[2]);
  UTILS_CHECK(312, data.size() == dst_total_size);

  return frame_t(ni_frame.video_width, ni_frame.video_height,
                 factor == 1 ? frame_t::format_t::planar_8bit : frame_t::format_t::planar_16bit,
                 pts, timescale, std::move(data), ni_frame.ni_pict_type == 16);
}

wrap_ni_encoder_frame_t::wrap_ni_encoder_frame_t(uint32_t pixel_format)
    : wrap_ni_frame_t(pixel_format) {}

// Builds the record for one picture but attaches no pixels; those go to write_yuv separately. A
// key frame sets both the force flag and the picture type, otherwise both stay 0 from the cleared
// record. The size is the picture's own, which a caller with an aligned buffer has to overwrite.
wrap_ni_encoder_frame_t::wrap_ni_encoder_frame_t(const frame_t& frame)
    : wrap_ni_frame_t(to_ni_pixel_format(frame.format_)) {
  ni_frame_t& record = **this;
  if (frame.key_frame_) {
    record.force_key_frame = 1;
    record.ni_pict_type = 3;
  }
  record.video_width = frame.width_;
  record.video_height = frame.height_;
  // Both times start equal, as pictures are handed over in display order.
  record.dts = record.pts = static_cast<int64_t>(frame.pts_);
}

// Uses the general free call, unlike the decoder frame, which has its own.
wrap_ni_encoder_frame_t::~wrap_ni_encoder_frame_t() { (void)ni_frame_buffer_free(&**this); }

// ---- parameters ------------------------------------------------------------------------------

wrap_ni_xcoder_params_t::wrap_ni_xcoder_params_t() { std::memset(&params_, 0, sizeof params_); }

wrap_ni_xcoder_params_t::~wrap_ni_xcoder_params_t() = default;

void wrap_ni_xcoder_params_t::dump(std::ostream& os, bool encoder) const {
  zovoro_dump(os, params_, encoder);
}

// The values come from the library's defaults instead of a cleared record; if that call fails the
// constructor throws, so no object with unset parameters is left.
wrap_ni_decoder_params_t::wrap_ni_decoder_params_t(int32_t fps_num, int32_t fps_denom,
                                                   int32_t width, int32_t height)
    : wrap_ni_xcoder_params_t(uninitialised_t{}) {
  const int rc = ni_decoder_init_default_params(get(), fps_num, fps_denom, 0, width, height);
  if (rc != 0) raise_device_error("failed to initialize default zovoro decoder parameters: ", rc);
}

wrap_ni_decoder_params_t::~wrap_ni_decoder_params_t() = default;

// The rate is a fraction, 25 and 1 for 25 pictures per second, and the size is the one the device
// will be given.
wrap_ni_encoder_params_t::wrap_ni_encoder_params_t(uint32_t fps_num, uint32_t fps_denom,
                                                   int64_t bitrate, int32_t width, int32_t height,
                                                   ni_codec_format_t codec_format)
    : wrap_ni_xcoder_params_t(uninitialised_t{}) {
  const int rc =
      ni_encoder_init_default_params(get(), fps_num, fps_denom, bitrate, width, height, codec_format);
  if (rc != 0) raise_device_error("failed to initialize default zovoro encoder parameters: ", rc);
}

wrap_ni_encoder_params_t::~wrap_ni_encoder_params_t() = default;

// Asks the library whether it can take pictures of this layout without a copy; every result other
// than 0 counts as no, and none is thrown.
bool wrap_ni_encoder_params_t::zerocopy_check(ni_session_context_t* ctx, frame_t::format_t format,
                                              uint32_t width, uint32_t height) {
  const int w = static_cast<int>(width);
  int line_sizes[3];
  // Row lengths in bytes for each plane. For a width of 1920: 1920, 1920, 0 when semi-planar,
  // 1920, 960, 960 when planar with 8 bits, and 3840, 1920, 1920 with 16 bits.
  switch (format) {
    case frame_t::format_t::semi_planar_8bit:
      line_sizes[0] = w, line_sizes[1] = w, line_sizes[2] = 0;
      break;
    case frame_t::format_t::planar_8bit:
      line_sizes[0] = w, line_sizes[1] = w / 2, line_sizes[2] = w / 2;
      break;
    case frame_t::format_t::planar_16bit:
      line_sizes[0] = 2 * w, line_sizes[1] = w, line_sizes[2] = w;
      break;
    default:
      invalid_frame_format(format);
  }
  return ni_encoder_frame_zerocopy_check(ctx, get(), static_cast<int>(width),
                                         static_cast<int>(height), line_sizes, true) == 0;
}

// ---- packets ---------------------------------------------------------------------------------

wrap_ni_packet_t::wrap_ni_packet_t(int32_t size) {
  std::memset(&io_, 0, sizeof io_);
  // A size of 0 or less leaves the record cleared and without a buffer.
  if (size > 0) {
    const int rc = ni_packet_buffer_alloc(&io_.data.packet, size);
    if (rc != 0) raise_device_error("failed to allocate packet buffer: ", rc);
  }
}

wrap_ni_packet_t::~wrap_ni_packet_t() { (void)ni_packet_buffer_free(&io_.data.packet); }

void wrap_ni_packet_t::dump(std::ostream& os) const { zovoro_dump(os, **this); }

// ---- sessions --------------------------------------------------------------------------------

wrap_ni_session_context_t::wrap_ni_session_context_t() {
  // Cleared before the library's own initialisation, which then sets what must not be 0.
  std::memset(&context_, 0, sizeof context_);
  const int rc = ni_device_session_context_init(&context_);
  if (rc != 0) raise_device_error("failed to initialize zovoro device session context: ", rc);
}

void wrap_ni_session_context_t::dump(std::ostream& os) const { zovoro_dump(os, context_); }

// Descriptors in the context belong to whoever put them there: a session close releases those
// its open opened, and a caller's stay with the caller.
wrap_ni_session_context_t::~wrap_ni_session_context_t() { ni_device_session_context_clear(&context_); }

// When the open fails the constructor throws, so the destructor with its close never runs; handles
// left open are then closed by the context's destructor.
wrap_ni_decoder_session_t::wrap_ni_decoder_session_t(ni_session_context_t* ctx) : ctx_(ctx) {
  const int rc = ni_device_session_open(ctx_, NI_DEVICE_TYPE_DECODER);
  if (rc != 0) raise_device_error("failed to decoder open device session: ", rc);
}

wrap_ni_decoder_session_t::~wrap_ni_decoder_session_t() {
  (void)ni_device_session_close(ctx_, 0, NI_DEVICE_TYPE_DECODER);
}

// Negative results become exceptions, so the caller sees only 0 or a positive count.
int32_t wrap_ni_decoder_session_t::read_frame(wrap_ni_decoder_frame_t& frame) {
  const int n = ni_device_session_read(ctx_, frame.io(), NI_DEVICE_TYPE_DECODER);
  if (n < 0) raise_device_error("failed to read frame from device: ", n);
  return n;
}

// A result of 0 is passed on rather than treated as an error, leaving the caller to decide whether
// to offer the packet again.
int32_t wrap_ni_decoder_session_t::write_packet(wrap_ni_packet_t& packet) {
  const int n = ni_device_session_write(ctx_, packet.io(), NI_DEVICE_TYPE_DECODER);
  if (n < 0) raise_device_error("failed to write packet to device: ", n);
  return n;
}

wrap_ni_encoder_session_t::wrap_ni_encoder_session_t(ni_session_context_t* ctx) : ctx_(ctx) {
  const int rc = ni_device_session_open(ctx_, NI_DEVICE_TYPE_ENCODER);
  if (rc != 0) raise_device_error("failed to open encoder device session: ", rc);
}

wrap_ni_encoder_session_t::~wrap_ni_encoder_session_t() {
  (void)ni_device_session_close(ctx_, 0, NI_DEVICE_TYPE_ENCODER);
}

// The encoder passes null data for the frame that ends the stream. A result of 0 for a picture
// means it was not taken and must be offered again.
int32_t wrap_ni_encoder_session_t::write_yuv(wrap_ni_encoder_frame_t& frame, uint8_t* data) {
  const int n = ni_enc_write_from_yuv_buffer(ctx_, &*frame, data);
  if (n < 0) raise_device_error("failed to write frame to device: ", n);
  return n;
}

// Returns 0 when there is no packet, otherwise a count that includes the metadata and at least one
// byte of payload.
int32_t wrap_ni_encoder_session_t::read_packet(wrap_ni_packet_t& packet) {
  const int n = ni_device_session_read(ctx_, packet.io(), NI_DEVICE_TYPE_ENCODER);
  if (n < 0) raise_device_error("failed to read packet from device: ", n);
  const uint32_t meta_size = ctx_->meta_size;
  // The subtraction lets 0 through, as it wraps to the largest value. With a meta_size of 64,
  // results from 1 to 64 are rejected and 65 is the first accepted.
  if (static_cast<uint32_t>(n) - 1 < meta_size) {
    zent::exception_builder_t<plova::exception> builder(result_stream_error);
    builder << "read " << static_cast<uint32_t>(n) << " bytes, <= metadata size " << meta_size;
    builder.raise();
  }
  // Also runs after an empty read, so the count is never 0 once a read has succeeded.
  if (ctx_->pkt_num == 0) ctx_->pkt_num = 1;
  return n;
}

}  // namespace plova::video
