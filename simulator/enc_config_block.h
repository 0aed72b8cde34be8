// The encoder configuration block as the card reads it: the simulator's own
// description of the layout (offsets, sizes, signedness), independent of the
// client's headers so that a layout error on either side cannot cancel out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zsim {

class Device;
struct Session;

// The settings the card's encoder works from.
struct EncoderSettings {
  uint32_t bitstream_format = 0;  // 0 AVC, 12 HEVC, 16 AV1, 17 JPEG
  int32_t width = 0, height = 0;
  int32_t fps_num = 0, fps_den = 0;
  int32_t bitrate = 0;
  bool rate_control = false;
  int32_t vbv_ms = 0;
  uint32_t vbv_max_rate = 0;
  int32_t intra_qp = 0;
  int32_t crf = -1, crf_decimal = 0;
  int32_t min_qp = 0, max_qp = 0;
  int32_t intra_period = 0, avc_idr_period = 0, refresh_type = 0;
  int32_t gop_preset = -1, gop_size = 0;
  bool gop_low_delay = false;
  int32_t profile = 0, level = 0, tier = 0, bit_depth = 0;
  uint32_t forced_header = 0;
  bool repeat_headers = false;
  int32_t entropy_coding_mode = 1, transform_8x8 = 1;
  bool aud = false;
  bool color_desc = false;
  uint32_t color_primaries = 0, color_trc = 0, color_space = 0;
  bool full_range = false;
  uint32_t aspect_w = 0, aspect_h = 0;
  uint32_t planar = 0, pixel_format = 0;
  uint32_t luma_linesize = 0, chroma_linesize = 0;
  uint32_t crop_w = 0, crop_h = 0, crop_x = 0, crop_y = 0;
  bool low_delay = false;
  int32_t hwframes = 0;
  uint32_t look_ahead = 0;
};

// Decodes a received block; nothing when it is shorter than the layout.
std::optional<EncoderSettings> parse_encoder_settings(const std::vector<uint8_t>& block);

// One line "key=value ..." for ctl and the trace.
std::string describe(const EncoderSettings& s);

// ctl "settings CARD SESSION": the settings of the session's last block.
std::string settings_reply(const Session& session);

// Called with the raw block each time an encoder session receives one; writes
// the decoded settings to the trace.
void on_encoder_config_block(Device& card, Session& session, const std::vector<uint8_t>& block);

}  // namespace zsim
