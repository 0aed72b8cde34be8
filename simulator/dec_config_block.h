// The decoder configuration block as the card reads it: the simulator's own description of the
// layout, independent of the client's headers so that a layout error on either side cannot
// cancel out. 4096 bytes, little-endian; only bytes 0-96 carry settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zsim {

struct Session;

// One of the three output channels (a 20-byte record at 20, 40 and 60).
struct DecoderOutput {
  bool enabled = false;
  uint8_t force_8bit = 0;
  uint8_t crop_mode = 0;       // 2: the rectangle below
  uint8_t scale_enabled = 0;
  uint8_t semi_planar = 0;     // 1: interleaved chroma, 2: tiled 4x4
  uint8_t scale_adapt = 0;
  uint8_t scale_limit = 0;
  uint8_t scale_res_ceil = 0;
  uint16_t crop_x = 0, crop_y = 0, crop_w = 0, crop_h = 0;
  int16_t scale_h = 0, scale_w = 0;  // the record holds the height first
};

struct DecoderSettings {
  uint8_t hw_frame = 0;
  uint8_t user_data_sei = 0;
  uint16_t max_sei_size = 0;
  uint32_t fps_num = 0, fps_den = 0;
  uint8_t mc_mode = 0;
  uint8_t disable_reordering = 0;
  uint8_t low_delay_check = 0;
  uint8_t max_extra_hw_frames = 0;
  uint32_t max_packet_size = 0;
  DecoderOutput out[3];
  uint8_t ec_policy = 0;
  uint8_t advanced_ec = 0;
  uint8_t disable_adaptive_buffers = 0;
  uint8_t reduce_dpb_delay = 0;
  uint32_t source_width = 0, source_height = 0;
  uint32_t err_ratio_threshold = 0;
  uint8_t survive_stream_err = 0;
};

inline constexpr size_t kDecoderBlockSize = 4096;
inline constexpr size_t kDecoderBlockUsed = 97;  // bytes 97-4095 are zero

// Decodes a received block; nothing when it is shorter than the layout.
std::optional<DecoderSettings> parse_decoder_settings(const std::vector<uint8_t>& block);

// One line "key=value ..." for ctl and the trace.
std::string describe(const DecoderSettings& s);

// Why the card's decoder cannot work with these settings (it answers them with status 774), or
// empty when it can.
std::string unsupported(const DecoderSettings& s);

// ctl "settings CARD SESSION" for a decoder session.
std::string decoder_settings_reply(const Session& session);

}  // namespace zsim
