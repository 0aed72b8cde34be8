// A scripted encoder device behind the device client's session calls. The test binary links with
// --wrap for ni_device_session_open, _close, _read, ni_enc_write_from_yuv_buffer and
// ni_encoder_frame_zerocopy_check, so the adapters run unchanged against it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "ni_device_api.h"

namespace fake {

struct packet_t {
  packet_t(std::vector<uint8_t> bytes = {}, int64_t d = 0, int64_t p = 0, uint32_t type = 0, int32_t show = 1,
           std::optional<int> r = std::nullopt, std::optional<uint32_t> len = std::nullopt)
      : payload(std::move(bytes)), dts(d), pts(p), frame_type(type), show_frame(show), result(r), data_len(len) {}
  std::vector<uint8_t> payload;
  int64_t dts = 0;
  int64_t pts = 0;
  uint32_t frame_type = 0;
  int32_t show_frame = 1;
  std::optional<int> result;         // the read's result when not meta_size + payload size
  std::optional<uint32_t> data_len;  // the packet's data_len when not the result
};

struct write_t {
  int64_t pts;
  uint32_t start_of_stream;
  int32_t force_key_frame, ni_pict_type;
  uint32_t video_width, video_height;
  bool end_of_stream;              // null buffer
  std::vector<uint8_t> luma_row0;  // first aligned_width bytes of the buffer
};

struct device_t {
  // Open.
  int open_rc = 0;
  uint32_t meta_size = 48;
  int opens = 0, closes = 0;
  std::optional<ni_xcoder_params_t> params;  // the parameters at open
  int32_t codec_format = -1, pixel_format = -1, src_bit_depth = -1, bit_depth_factor = -1;
  int32_t ori_width = -1, ori_height = -1;
  // Zero-copy check: its result and the line sizes asked.
  int zerocopy_rc = 0;
  std::vector<int> zerocopy_line_sizes;

  // The first read returns the header (none: 0 bytes); later reads return queued packets.
  std::optional<packet_t> header;
  std::deque<packet_t> packets;
  bool header_read = false;
  bool never_flush = false;

  // Writes: every attempt is recorded; results are taken from write_results while it holds any,
  // else a picture is taken (result 1000) and end of stream gives 0.
  std::vector<write_t> writes;
  std::deque<int> write_results;
  // Called for each picture taken, with its index; pushes the packets it makes.
  std::function<void(device_t&, const write_t&, uint64_t index)> on_picture;
  uint64_t pictures = 0;
  bool eos_written = false;
  uint32_t aligned_width = 0;
};

// The device the wrapped calls use; reset for each test by the fixture.
device_t& device();
void reset();

// One packet per picture: dts = pts = the picture's pts, I for the first, P after.
void in_order(device_t& d, const write_t& w, uint64_t index);

}  // namespace fake
