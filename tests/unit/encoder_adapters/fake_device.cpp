/*
 * Keeps one global device_t and plays the session calls from it. A successful open copies the
 * session's settings into it, the first read hands out the scripted header, and each accepted
 * picture write runs on_picture, which can queue packets for later reads to pop. With nothing to
 * hand out, a read returns 0 bytes and reports the end of stream once the null-buffer write has
 * arrived. Because this state is shared, a test scripts it after reset() and before the encoder
 * makes the calls concerned.
 */
#include "fake_device.h"

#include <cstring>

namespace fake {

namespace {
device_t g_device;
}

device_t& device() { return g_device; }
void reset() { g_device = device_t{}; }

void in_order(device_t& d, const write_t& w, uint64_t index) {
  packet_t p;
  p.payload = {0, 0, 0, 1, 0x65, static_cast<uint8_t>(index), 0x80};
  p.dts = p.pts = w.pts;
  p.frame_type = index == 0 ? 0 : 1;
  d.packets.push_back(p);
}

}  // namespace fake


extern "C" {

int __wrap_ni_device_session_open(ni_session_context_t* ctx, ni_device_type_t type) {
  fake::device_t& d = fake::device();
  ++d.opens;
  // A scripted open_rc wins over the type check, and a wrong type with open_rc 0 gives -1. Either
  // way the attempt is counted but no settings are recorded.
  if (type != NI_DEVICE_TYPE_ENCODER || d.open_rc != 0) return d.open_rc ? d.open_rc : -1;
  d.params = *ctx->p_session_config;
  d.codec_format = static_cast<int32_t>(ctx->codec_format);
  d.pixel_format = ctx->pixel_format;
  d.src_bit_depth = ctx->src_bit_depth;
  d.bit_depth_factor = ctx->bit_depth_factor;
  d.ori_width = ctx->ori_width;
  d.ori_height = ctx->ori_height;
  d.aligned_width = static_cast<uint32_t>(ctx->ori_width);
  ctx->session_id = 7;
  ctx->meta_size = d.meta_size;
  return 0;
}

int __wrap_ni_device_session_close(ni_session_context_t* ctx, int, ni_device_type_t) {
  ++fake::device().closes;
  ctx->session_id = NI_INVALID_SESSION_ID;
  return 0;
}

int __wrap_ni_device_session_read(ni_session_context_t* ctx, ni_session_io_t* io, ni_device_type_t) {
  fake::device_t& d = fake::device();
  ni_packet_t& pkt = io->data.packet;
  std::optional<fake::packet_t> next;
  if (!d.header_read) {
    // Set even when no header is scripted, so a missing header uses up the first read as 0 bytes
    // instead of letting a queued packet take its place.
    d.header_read = true;
    next = d.header;
  } else if (!d.packets.empty()) {
    next = d.packets.front();
    d.packets.pop_front();
  }
  if (!next) {
    pkt.data_len = 0;
    pkt.end_of_stream = d.eos_written && !d.never_flush ? 1 : 0;
    return 0;
  }
  const uint32_t size = ctx->meta_size + static_cast<uint32_t>(next->payload.size());
  auto* bytes = static_cast<uint8_t*>(pkt.p_buffer);
  std::memset(bytes, 0, ctx->meta_size);
  if (!next->payload.empty()) std::memcpy(bytes + ctx->meta_size, next->payload.data(), next->payload.size());
  pkt.p_data = pkt.p_buffer;
  // With the default meta_size of 48, a 7-byte payload gives 55 for result and data_len alike. A
  // scripted result carries over to data_len unless that is scripted too.
  const int result = next->result ? *next->result : static_cast<int>(size);
  pkt.data_len = next->data_len ? *next->data_len : static_cast<uint32_t>(result);
  pkt.dts = next->dts;
  pkt.pts = next->pts;
  pkt.frame_type = next->frame_type;
  pkt.av1_show_frame = next->show_frame;
  pkt.end_of_stream = 0;
  return result;
}

int __wrap_ni_enc_write_from_yuv_buffer(ni_session_context_t*, ni_frame_t* frame, uint8_t* buffer) {
  fake::device_t& d = fake::device();
  fake::write_t w{frame->pts, frame->start_of_stream, frame->force_key_frame, frame->ni_pict_type,
                  frame->video_width, frame->video_height, buffer == nullptr, {}};
  if (buffer) w.luma_row0.assign(buffer, buffer + d.aligned_width);
  d.writes.push_back(w);
  int result;
  if (!d.write_results.empty()) {
    result = d.write_results.front();
    d.write_results.pop_front();
  } else {
    result = buffer ? 1000 : 0;
  }
  if (!buffer) {
    d.eos_written = true;
  } else if (result > 0) {
    // Runs before the count goes up, so the first picture has index 0. A refused write, result 0,
    // does not get here.
    if (d.on_picture) d.on_picture(d, w, d.pictures);
    ++d.pictures;
  }
  return result;
}

int __wrap_ni_encoder_frame_zerocopy_check(ni_session_context_t*, ni_xcoder_params_t*, int, int,
                                           const int line_sizes[3], bool) {
  fake::device_t& d = fake::device();
  d.zerocopy_line_sizes.assign(line_sizes, line_sizes + 3);
  return d.zerocopy_rc;
}

}  // extern "C"
