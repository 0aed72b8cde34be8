/*
 * Turns the raw bytes of an encoder configuration block into named settings and renders those as
 * text. A table of offsets, sizes and signedness drives one small reader, the parser fills a
 * settings struct through it, and a single formatter serves both the control reply and the trace.
 * The reply decodes the block stored in the session on each request, while the trace hook decodes
 * the block handed to it. Nothing here changes the session, and values are passed on as found,
 * without range checks.
 */
#include "enc_config_block.h"

#include <cstring>
#include <sstream>

#include "device.h"

namespace zsim {

namespace {

// Least block size in bytes that is decoded; longer blocks pass and their tail is ignored. It must
// stay at or above the end of the last field in the table, now 1207 + 1 = 1208, because the reader
// does no bounds check.
constexpr size_t kLayoutSize = 1272;

// Where each setting sits in the block, as the documents lay it out.
struct Field {
  size_t offset;
  size_t size;
  // Decides whether the top bit is extended: a one-byte 0xFF reads as -1 when set and as 255 when
  // clear.
  bool is_signed;
};

// Entries run in ascending offset order, and bytes between them are not read. Min and max QP come
// from the entries at 932 and 936.
constexpr Field kFormat{0, 1, false}, kWidth{4, 4, true}, kHeight{8, 4, true}, kFpsNum{20, 4, true},
    kVbv{24, 4, true}, kBitrate{48, 4, true}, kRcEnable{56, 1, false}, kSrcBitDepth{60, 4, true},
    kProfile{68, 4, true}, kLevel{72, 4, true}, kTier{76, 4, true}, kGopPreset{92, 4, true},
    kRefreshType{96, 4, true}, kIntraQp{100, 4, true}, kIntraPeriod{104, 4, true}, kMinQpI{932, 4, true},
    kMaxQpI{936, 4, true}, kAvcIdrPeriod{956, 4, true}, kTransform8x8{968, 4, true},
    kEntropy{992, 4, true}, kForcedHeader{996, 4, false}, kHwFrames{1016, 4, true}, kAud{1020, 1, false},
    kLookAhead{1021, 1, false}, kCrf{1023, 1, true}, kRepeatHeaders{1030, 1, false},
    kGopSize{1032, 1, false}, kGopLowDelay{1034, 1, false}, kColorDesc{1039, 1, false},
    kPrimaries{1040, 1, false}, kTrc{1041, 1, false}, kSpace{1042, 1, false}, kAspectW{1044, 2, false},
    kAspectH{1046, 2, false}, kPlanar{1050, 1, false}, kPixelFormat{1051, 1, false},
    kFpsDen{1052, 4, true}, kFullRange{1077, 1, false}, kLowDelay{1105, 1, false},
    kLumaLinesize{1152, 4, false}, kChromaLinesize{1156, 4, false}, kCropW{1160, 4, false},
    kCropH{1164, 4, false}, kCropX{1168, 4, false}, kCropY{1172, 4, false}, kVbvMaxRate{1200, 4, false},
    kCrfDecimal{1207, 1, true};

// Assembles the value byte by byte, lowest first, so the result depends on neither host byte order
// nor alignment. Bytes 80 07 00 00 give 0x780 = 1920. The caller must have checked the block size.
int64_t get(const std::vector<uint8_t>& b, const Field& f) {
  uint64_t v = 0;
  for (size_t i = 0; i < f.size; ++i) v |= uint64_t(b[f.offset + i]) << (8 * i);
  // Fills the bits above the field with ones when its sign bit is set. The size test comes first
  // because shifting a 64-bit value by 64 is undefined.
  if (f.is_signed && f.size < 8 && (v >> (8 * f.size - 1)) & 1) v |= ~uint64_t(0) << (8 * f.size);
  return int64_t(v);
}

}  // namespace

// The size check covers every later read. Each member is then overwritten from the block, so the
// struct's defaults never show in a returned result.
std::optional<EncoderSettings> parse_encoder_settings(const std::vector<uint8_t>& b) {
  if (b.size() < kLayoutSize) return std::nullopt;
  EncoderSettings s;
  s.bitstream_format = uint32_t(get(b, kFormat));
  s.width = int32_t(get(b, kWidth));
  s.height = int32_t(get(b, kHeight));
  s.fps_num = int32_t(get(b, kFpsNum));
  s.fps_den = int32_t(get(b, kFpsDen));
  s.bitrate = int32_t(get(b, kBitrate));
  s.rate_control = get(b, kRcEnable) != 0;
  s.vbv_ms = int32_t(get(b, kVbv));
  s.vbv_max_rate = uint32_t(get(b, kVbvMaxRate));
  s.intra_qp = int32_t(get(b, kIntraQp));
  // A single signed byte, so 0xFF yields -1 while 23 stays 23.
  s.crf = int32_t(get(b, kCrf));
  s.crf_decimal = int32_t(get(b, kCrfDecimal));
  s.min_qp = int32_t(get(b, kMinQpI));
  s.max_qp = int32_t(get(b, kMaxQpI));
  s.intra_period = int32_t(get(b, kIntraPeriod));
  s.avc_idr_period = int32_t(get(b, kAvcIdrPeriod));
  s.refresh_type = int32_t(get(b, kRefreshType));
  s.gop_preset = int32_t(get(b, kGopPreset));
  // A single unsigned byte, so the range is 0 to 255.
  s.gop_size = int32_t(get(b, kGopSize));
  s.gop_low_delay = get(b, kGopLowDelay) != 0;
  s.profile = int32_t(get(b, kProfile));
  s.level = int32_t(get(b, kLevel));
  s.tier = int32_t(get(b, kTier));
  s.bit_depth = int32_t(get(b, kSrcBitDepth));
  s.forced_header = uint32_t(get(b, kForcedHeader));
  s.repeat_headers = get(b, kRepeatHeaders) != 0;
  s.entropy_coding_mode = int32_t(get(b, kEntropy));
  s.transform_8x8 = int32_t(get(b, kTransform8x8));
  s.aud = get(b, kAud) != 0;
  s.color_desc = get(b, kColorDesc) != 0;
  s.color_primaries = uint32_t(get(b, kPrimaries));
  s.color_trc = uint32_t(get(b, kTrc));
  s.color_space = uint32_t(get(b, kSpace));
  s.full_range = get(b, kFullRange) != 0;
  s.aspect_w = uint32_t(get(b, kAspectW));
  s.aspect_h = uint32_t(get(b, kAspectH));
  s.planar = uint32_t(get(b, kPlanar));
  s.pixel_format = uint32_t(get(b, kPixelFormat));
  s.luma_linesize = uint32_t(get(b, kLumaLinesize));
  s.chroma_linesize = uint32_t(get(b, kChromaLinesize));
  s.crop_w = uint32_t(get(b, kCropW));
  s.crop_h = uint32_t(get(b, kCropH));
  s.crop_x = uint32_t(get(b, kCropX));
  s.crop_y = uint32_t(get(b, kCropY));
  s.low_delay = get(b, kLowDelay) != 0;
  s.hwframes = int32_t(get(b, kHwFrames));
  s.look_ahead = uint32_t(get(b, kLookAhead));
  return s;
}

// Flags print as 0 or 1. The two crf parts are separate integers joined by a dot, so -1 and 0
// print as "-1.0".
std::string describe(const EncoderSettings& s) {
  std::ostringstream o;
  o << "format=" << s.bitstream_format << " size=" << s.width << "x" << s.height << " fps=" << s.fps_num
    << "/" << s.fps_den << " bitrate=" << s.bitrate << " rc=" << s.rate_control << " vbv_ms=" << s.vbv_ms
    << " vbv_max_rate=" << s.vbv_max_rate << " intra_qp=" << s.intra_qp << " crf=" << s.crf << "."
    << s.crf_decimal << " qp=" << s.min_qp << ".." << s.max_qp << " intra_period=" << s.intra_period
    << " avc_idr_period=" << s.avc_idr_period << " refresh=" << s.refresh_type << " gop_preset=" << s.gop_preset
    << " gop_size=" << s.gop_size << " gop_low_delay=" << s.gop_low_delay << " profile=" << s.profile
    << " level=" << s.level << " tier=" << s.tier << " bit_depth=" << s.bit_depth
    << " forced_header=" << s.forced_header << " repeat_headers=" << s.repeat_headers
    << " entropy=" << s.entropy_coding_mode << " transform_8x8=" << s.transform_8x8 << " aud=" << s.aud
    << " color=" << s.color_desc << ":" << s.color_primaries << "/" << s.color_trc << "/" << s.color_space
    << " full_range=" << s.full_range << " aspect=" << s.aspect_w << ":" << s.aspect_h
    << " planar=" << s.planar << " pixel_format=" << s.pixel_format << " linesize=" << s.luma_linesize << "/"
    << s.chroma_linesize << " crop=" << s.crop_w << "x" << s.crop_h << "+" << s.crop_x << "+" << s.crop_y
    << " low_delay=" << s.low_delay << " hwframes=" << s.hwframes << " look_ahead=" << s.look_ahead;
  return o.str();
}

// An empty stored block counts as success with nothing to show; a short one is an error that names
// its size.
std::string settings_reply(const Session& session) {
  if (session.config_block.empty()) return "ok none";
  const auto s = parse_encoder_settings(session.config_block);
  if (!s) return "error: configuration block of " + std::to_string(session.config_block.size()) + " bytes";
  return "ok " + describe(*s);
}

void on_encoder_config_block(Device& card, Session& session, const std::vector<uint8_t>& block) {
  Trace* t = card.trace_sink();
  // Leaving before the parse spares untraced runs the decoding and string building.
  if (!t || !t->on()) return;
  const auto s = parse_encoder_settings(block);
  // The trace is one space-separated line per event.
  std::string what = s ? "settings," + describe(*s) : std::string("settings,short-block");
  // Spaces would split the settings into several trace fields, so "format=0 size=1920x1080"
  // becomes "format=0,size=1920x1080".
  for (char& c : what)
    if (c == ' ') c = ',';
  t->line(card.index(), session.id, 1, what, '-', 0, nullptr, 0);
}

}  // namespace zsim
