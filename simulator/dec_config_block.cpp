/*
 * Turns the raw configuration block into a DecoderSettings and judges and prints the result.
 * parse_decoder_settings checks the length once and then reads fixed offsets, using output for
 * each of the three channel records. unsupported and describe work on the parsed struct alone, so
 * the byte layout is known only to the offset tables and the parser. decoder_settings_reply joins
 * the parser and describe to answer a settings query from the block stored in a session.
 */
#include "dec_config_block.h"

#include <sstream>

#include "device.h"

namespace zsim {

namespace {

// Offsets as the documents lay the block out.
namespace at {
// Record i starts at outputs + i * output_size, so at 20, 40 and 60, and the third ends at 80
// where ec_policy begins. The highest offset, 96, must stay below kDecoderBlockUsed, the one bound
// the parser checks.
constexpr size_t hw_frame = 0, user_data_sei = 1, max_sei_size = 2, fps_num = 4, fps_den = 8,
                 mc_mode = 12, disable_reordering = 13, low_delay_check = 14,
                 max_extra_hw_frames = 15, max_packet_size = 16, outputs = 20, output_size = 20,
                 ec_policy = 80, advanced_ec = 81, disable_adaptive_buffers = 82,
                 reduce_dpb_delay = 83, source_width = 84, source_height = 88,
                 err_ratio_threshold = 92, survive_stream_err = 96;
}
// Within an output record.
namespace out_at {
constexpr size_t enabled = 0, force_8bit = 1, crop_mode = 2, scale_enabled = 3, semi_planar = 4,
                 scale_adapt = 5, scale_limit = 6, scale_res_ceil = 7, crop_x = 8, crop_y = 10,
                 crop_w = 12, crop_h = 14, scale_h = 16, scale_w = 18;
}

// Low byte first, whatever the host's byte order: bytes 0x80 0x07 give 0x0780, which is 1920.
uint16_t u16(const uint8_t* p, size_t off) { return uint16_t(p[off] | p[off + 1] << 8); }

// Needs 20 readable bytes at r. Apart from enabled, the flag bytes keep their raw value instead of
// becoming bool, because unsupported has to tell a semi_planar of 2 from 1.
DecoderOutput output(const uint8_t* r) {
  DecoderOutput o;
  o.enabled = r[out_at::enabled] != 0;
  o.force_8bit = r[out_at::force_8bit];
  o.crop_mode = r[out_at::crop_mode];
  o.scale_enabled = r[out_at::scale_enabled];
  o.semi_planar = r[out_at::semi_planar];
  o.scale_adapt = r[out_at::scale_adapt];
  o.scale_limit = r[out_at::scale_limit];
  o.scale_res_ceil = r[out_at::scale_res_ceil];
  o.crop_x = u16(r, out_at::crop_x);
  o.crop_y = u16(r, out_at::crop_y);
  o.crop_w = u16(r, out_at::crop_w);
  o.crop_h = u16(r, out_at::crop_h);
  // The scale sizes are signed: the bytes 0xFF 0xFF become -1, not 65535.
  o.scale_h = static_cast<int16_t>(u16(r, out_at::scale_h));
  o.scale_w = static_cast<int16_t>(u16(r, out_at::scale_w));
  return o;
}

}  // namespace

// This one size test covers the fixed reads below, the last of which is byte 96. A block of 96
// bytes is refused and one of 97 is enough; further bytes are ignored.
std::optional<DecoderSettings> parse_decoder_settings(const std::vector<uint8_t>& block) {
  if (block.size() < kDecoderBlockUsed) return std::nullopt;
  const uint8_t* b = block.data();
  DecoderSettings s;
  s.hw_frame = b[at::hw_frame];
  s.user_data_sei = b[at::user_data_sei];
  s.max_sei_size = u16(b, at::max_sei_size);
  s.fps_num = get32(b, at::fps_num);
  s.fps_den = get32(b, at::fps_den);
  s.mc_mode = b[at::mc_mode];
  s.disable_reordering = b[at::disable_reordering];
  s.low_delay_check = b[at::low_delay_check];
  s.max_extra_hw_frames = b[at::max_extra_hw_frames];
  s.max_packet_size = get32(b, at::max_packet_size);
  for (size_t i = 0; i < 3; ++i) s.out[i] = output(b + at::outputs + i * at::output_size);
  s.ec_policy = b[at::ec_policy];
  s.advanced_ec = b[at::advanced_ec];
  s.disable_adaptive_buffers = b[at::disable_adaptive_buffers];
  s.reduce_dpb_delay = b[at::reduce_dpb_delay];
  s.source_width = get32(b, at::source_width);
  s.source_height = get32(b, at::source_height);
  s.err_ratio_threshold = get32(b, at::err_ratio_threshold);
  s.survive_stream_err = b[at::survive_stream_err];
  return s;
}

// The single-byte fields are cast to unsigned because a stream would print a uint8_t as a
// character. A crop comes out as mode, size and position, for example out0_crop=2:1280x720+16+8,
// and a scale with its width first although the record stores the height first.
std::string describe(const DecoderSettings& s) {
  std::ostringstream o;
  o << "hwframe=" << unsigned(s.hw_frame) << " user_data_sei=" << unsigned(s.user_data_sei)
    << " max_sei=" << s.max_sei_size << " fps=" << s.fps_num << "/" << s.fps_den
    << " mcmode=" << unsigned(s.mc_mode) << " disable_reordering=" << unsigned(s.disable_reordering)
    << " low_delay_check=" << unsigned(s.low_delay_check)
    << " max_extra_hwframes=" << unsigned(s.max_extra_hw_frames)
    << " max_packet_size=" << s.max_packet_size;
  for (int i = 0; i < 3; ++i) {
    const DecoderOutput& x = s.out[i];
    o << " out" << i << "=" << (x.enabled ? "on" : "off") << " out" << i
      << "_force8bit=" << unsigned(x.force_8bit) << " out" << i << "_semi_planar=" << unsigned(x.semi_planar)
      << " out" << i << "_crop=" << unsigned(x.crop_mode) << ":" << x.crop_w << "x" << x.crop_h << "+"
      << x.crop_x << "+" << x.crop_y << " out" << i << "_scale=" << unsigned(x.scale_enabled) << ":"
      << x.scale_w << "x" << x.scale_h << " out" << i << "_scale_adapt=" << unsigned(x.scale_adapt)
      << " out" << i << "_scale_limit=" << unsigned(x.scale_limit) << " out" << i
      << "_scale_res_ceil=" << unsigned(x.scale_res_ceil);
  }
  o << " ec_policy=" << unsigned(s.ec_policy) << " advanced_ec=" << unsigned(s.advanced_ec)
    << " disable_adaptive_buffers=" << unsigned(s.disable_adaptive_buffers)
    << " reduce_dpb_delay=" << unsigned(s.reduce_dpb_delay) << " source=" << s.source_width << "x"
    << s.source_height << " err_ratio_threshold=" << s.err_ratio_threshold
    << " survive_stream_err=" << unsigned(s.survive_stream_err);
  return o.str();
}

// The first obstacle found is the one reported. Cropping is not an obstacle, and neither is
// semi_planar 1; the value 2 is.
std::string unsupported(const DecoderSettings& s) {
  if (s.hw_frame) return "device-side frames";
  if (s.out[1].enabled || s.out[2].enabled) return "outputs 1 and 2";
  const DecoderOutput& o = s.out[0];
  if (o.semi_planar > 1) return "tiled output";
  // A scale size left in the record counts as scaling even when the enable byte is 0.
  if (o.scale_enabled || o.scale_w || o.scale_h) return "scaling";
  return {};
}

// Parses the stored block afresh, so it shows the block received last, including one that
// configure_decoder refused.
std::string decoder_settings_reply(const Session& session) {
  if (session.config_block.empty()) return "ok none";
  const auto s = parse_decoder_settings(session.config_block);
  if (!s) return "error: configuration block of " + std::to_string(session.config_block.size()) + " bytes";
  return "ok " + describe(*s);
}

}  // namespace zsim
