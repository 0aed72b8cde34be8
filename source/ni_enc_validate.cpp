// Encoder parameter validation and the codec level tables.
#include "ni_enc_validate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ni_device_api_priv.h"

namespace {

// Level limits. AVC in Table A-1 units (macroblocks, kbit/s, kbit), HEVC and
// AV1 in samples; bit rates of HEVC and AV1 in kbit/s.
struct avc_level
{
  // Ten times the level number, so 41 is level 4.1.
  int level;
  // Macroblocks per second; the accessors multiply by 256 to compare with luma samples.
  uint32_t max_mbps;
  uint32_t max_fs;
  uint32_t max_br;
  // Returned in place of max_br when ni_enc_level_max_bitrate is asked for the buffer limit.
  uint32_t max_cpb;
};

// Rows are addressed by position as well as by level: ni_enc_level_index turns level 41 into index
// 11 here, and the limit accessors take that index. Adding a row shifts the indexes behind it, so
// an index must come from the same table it is used with.
constexpr avc_level kAvcLevels[] = {
    {10, 1485, 99, 64, 175},
    {11, 3000, 396, 192, 500},
    {12, 6000, 396, 384, 1000},
    {13, 11880, 396, 768, 2000},
    {20, 11880, 396, 2000, 2000},
    {21, 19800, 792, 4000, 4000},
    {22, 20250, 1620, 4000, 4000},
    {30, 40500, 1620, 10000, 10000},
    {31, 108000, 3600, 14000, 14000},
    {32, 216000, 5120, 20000, 20000},
    {40, 245760, 8192, 20000, 25000},
    {41, 245760, 8192, 50000, 62500},
    {42, 522240, 8704, 50000, 62500},
    {50, 589824, 22080, 135000, 135000},
    {51, 983040, 36864, 240000, 240000},
    {52, 2073600, 36864, 240000, 240000},
    {60, 4177920, 139264, 240000, 240000},
    {61, 8355840, 139264, 480000, 480000},
    {62, 16711680, 139264, 800000, 800000},
};

// Row for codecs with two tiers. It has no separate buffer limit, so rate and buffer queries give
// the same figure.
struct tiered_level
{
  int level;
  uint32_t max_picture_size;
  // 64 bits wide because the highest AV1 rates, such as 4706009088, do not fit in 32.
  uint64_t max_sample_rate;
  uint32_t main_kbps;
  uint32_t high_kbps; // 0: no high tier, the main tier applies
};

// The same level number has a different position in each table: level 41 is index 6 here, 5 in the
// AV1 table and 11 in the AVC table.
constexpr tiered_level kHevcLevels[] = {
    {10, 36864, 552960, 350, 0},
    {20, 122880, 3686400, 1500, 0},
    {21, 245760, 7372800, 3000, 0},
    {30, 552960, 16588800, 6000, 0},
    {31, 983040, 33177600, 10000, 0},
    {40, 2228224, 66846720, 12000, 30000},
    {41, 2228224, 133693440, 20000, 50000},
    {50, 8912896, 267386880, 25000, 100000},
    {51, 8912896, 534773760, 40000, 160000},
    {52, 8912896, 1069547520, 60000, 240000},
    {60, 35651584, 1069547520, 60000, 240000},
    {61, 35651584, 2139095040, 120000, 480000},
    {62, 35651584, 4278190080ull, 240000, 800000},
};

constexpr tiered_level kAv1Levels[] = {
    {20, 147456, 5529600, 1500, 0},
    {21, 278784, 10454400, 3000, 0},
    {30, 665856, 24969600, 6000, 0},
    {31, 1065024, 39938400, 10000, 0},
    {40, 2359296, 77856768, 12000, 30000},
    {41, 2359296, 155713536, 20000, 50000},
    {50, 8912896, 273715200, 30000, 100000},
    {51, 8912896, 547430400, 40000, 160000},
    {52, 8912896, 1094860800, 60000, 240000},
    {53, 8912896, 1176502272, 60000, 240000},
    {60, 35651584, 1176502272, 60000, 240000},
    {61, 35651584, 2189721600ull, 100000, 480000},
    {62, 35651584, 4379443200ull, 160000, 800000},
    {63, 35651584, 4706009088ull, 160000, 800000},
};

// Counts follow the arrays, so the bounds tests below need no change when a row is added.
constexpr int kAvcCount = static_cast<int>(sizeof kAvcLevels / sizeof kAvcLevels[0]);
constexpr int kHevcCount = static_cast<int>(sizeof kHevcLevels / sizeof kHevcLevels[0]);
constexpr int kAv1Count = static_cast<int>(sizeof kAv1Levels / sizeof kAv1Levels[0]);

// Finds the row for an HEVC or AV1 index and returns null for other codecs, so that the public
// accessors can try the AVC row first, then this one, and fall back to 0.
const tiered_level *tiered_row(uint32_t codec_format, int index)
{
  if (index < 0)
    return nullptr;
  if (codec_format == NI_CODEC_FORMAT_H265)
    return index < kHevcCount ? &kHevcLevels[index] : nullptr;
  // Unlike HEVC, an index past the end is pulled back to the last row, level 63, instead of giving
  // null. Negative indexes were turned away above.
  if (codec_format == NI_CODEC_FORMAT_AV1)
    return &kAv1Levels[std::min(index, kAv1Count - 1)];
  return nullptr;
}

// Checks the codec as well as the index, which is what lets the accessors call it without knowing
// the codec. An index of -1 from a failed lookup gives null.
const avc_level *avc_row(uint32_t codec_format, int index)
{
  if (codec_format != NI_CODEC_FORMAT_H264 || index < 0 || index >= kAvcCount)
    return nullptr;
  return &kAvcLevels[index];
}

// Negation of the firmware test, so the rules below read as the condition for refusing a feature.
bool fw_below(const ni_session_context_t *ctx, const char *ver)
{
  return !ni_fw_api_at_least(ctx, ver);
}

// Copies a formatted message into a buffer of len bytes, truncated and
// terminated.
__attribute__((format(printf, 3, 0))) void vput(char *buf, uint32_t len, const char *fmt, va_list ap)
{
  // A null buffer or zero length drops the message. This keeps a judge usable when it was built
  // with a null warning buffer, as the two common checks do.
  if (!buf || !len)
    return;
  vsnprintf(buf, len, fmt, ap);
}

// Variadic front of vput, used to copy the final warning into the caller's buffer.
__attribute__((format(printf, 3, 4))) void put(char *buf, uint32_t len, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vput(buf, len, fmt, ap);
  va_end(ap);
}

// One validation: the caller's buffer for errors, the private text for the
// last warning.
struct judge
{
  // Borrowed from the caller, with len as its size. The judge releases neither buffer.
  char *err;
  uint32_t len;
  // Must hold NI_ENC_VALIDATE_WARN_LEN bytes, since warning() formats with that size and not with
  // len.
  char *warn;
  // Stays set once a warning was given; the validator reads it at the end to choose between
  // success and the warning code.
  int warned = 0;

  // Writes the error and hands the code back, so that a rule can end with a single return
  // statement. In the format attribute the implicit object counts as argument 1, which puts the
  // format string at 3.
  __attribute__((format(printf, 3, 4))) int fail(int code, const char *fmt, ...)
  {
    va_list ap;
    va_start(ap, fmt);
    vput(err, len, fmt, ap);
    va_end(ap);
    return code;
  }
  // Records the text and lets validation go on. A later warning overwrites an earlier one, so only
  // the last reaches the caller.
  __attribute__((format(printf, 2, 3))) void warning(const char *fmt, ...)
  {
    va_list ap;
    va_start(ap, fmt);
    vput(warn, NI_ENC_VALIDATE_WARN_LEN, fmt, ap);
    va_end(ap);
    warned = 1;
  }
};

// The depth range the rules treat as 2-pass encoding. Depth 1, which CRF without lookahead
// receives later, is outside it.
bool lookahead_2pass(int L)
{
  return L >= 4 && L <= 40;
}

// Must run first: it proves the frame rate numerator and denominator non-zero and bounds the
// picture size, and later rules divide by the former and multiply the latter. The bit rate ends up
// between 10000 and 800000000.
int check_frame_rate_and_size(judge &j, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  if (B->i32frameRateInfo == 0)
    return j.fail(NI_RETCODE_PARAM_ERROR_FRATE, "Invalid frame_rate of 0 value");
  // A zero denominator would divide by zero below; no frame rate is defined.
  if (B->i32frameRateDenominator == 0)
    return j.fail(NI_RETCODE_PARAM_ERROR_FRATE, "Invalid frame_rate of 0 value");
  // Widened to 64 bits so that adding den - 1 to a large numerator cannot overflow.
  const int64_t den = B->i32frameRateDenominator;
  // Rounded up, so 30000/1001 gives 31000 / 1001 = 30 rather than 29.
  const int64_t fps = (static_cast<int64_t>(B->i32frameRateInfo) + den - 1) / den;
  if (fps > 65535)
    return j.fail(NI_RETCODE_PARAM_ERROR_FRATE, "Invalid i32frameRateInfo: too big");
  // Ensures more than one bit per frame before the absolute limits are looked at, so a very low
  // rate is reported against the frame rate first.
  if (fps >= B->i32bitRate)
    return j.fail(NI_RETCODE_PARAM_ERROR_BRATE, "Invalid i32bitRate: smaller than or equal to frame rate");
  if (B->i32bitRate > 800000000)
    return j.fail(NI_RETCODE_PARAM_ERROR_BRATE, "Invalid i32bitRate: too big");
  if (B->i32bitRate <= 9999)
    return j.fail(NI_RETCODE_PARAM_ERROR_BRATE, "Invalid i32bitRate: too low");
  if (P->source_width < 144)
    return j.fail(NI_RETCODE_PARAM_ERROR_PIC_WIDTH, "Invalid Picture Width: too small");
  if (P->source_width > 8192)
    return j.fail(NI_RETCODE_PARAM_ERROR_PIC_WIDTH, "Invalid Picture Width: too big");
  if (P->source_height < 128)
    return j.fail(NI_RETCODE_PARAM_ERROR_PIC_HEIGHT, "Invalid Picture Height: too small");
  if (P->source_height > 8192)
    return j.fail(NI_RETCODE_PARAM_ERROR_PIC_HEIGHT, "Invalid Picture Height: too big");
  return 0;
}

// Applies the size limits to what is actually encoded: the crop window if there is one, otherwise
// the whole picture. Crop sizes of 0 by 0 mean no crop; one zero alone is an error.
int check_crop(judge &j, const ni_session_context_t *C, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const bool av1 = C->codec_format == NI_CODEC_FORMAT_AV1;
  const uint32_t cw = B->ui32cropWidth, ch = B->ui32cropHeight;
  const uint32_t ho = B->ui32horOffset, vo = B->ui32verOffset;
  // Sizes were bounded by the previous rule, so they are positive here.
  const int W = P->source_width, H = P->source_height;
  if (!cw && !ch)
  {
    if (av1 && W > 4096)
      return j.fail(NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG, "Invalid Picture Width: exceeds %d", 4096);
    if (av1 && H > 4352)
      return j.fail(NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG, "Invalid Picture Height: exceeds %d", 4352);
    // The area limit is stricter than the two side limits together: 4096 x 2304 is exactly 9437184
    // and passes, while 4096 x 4352 passes both side tests and fails here. The product is taken in
    // 64 bits.
    if (av1 && static_cast<int64_t>(W) * H > 9437184)
      return j.fail(NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG, "Invalid Picture Width x Height: exceeds %d", 9437184);
    return 0;
  }
  if (!cw || !ch)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid Crop Width x Height (%u x %u): both need to be specified", cw,
                  ch);
  // Odd sizes are refused before the range tests, so 143 is reported as odd and not as too small.
  if ((cw & 1) || (ch & 1))
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid Crop Width x Height (%u x %uu): must be even", cw, ch);
  if (cw < 144)
    return j.fail(NI_RETCODE_PARAM_ERROR_WIDTH_TOO_SMALL, "Invalid Crop Width: less than %d", 144);
  if (ch < 128)
    return j.fail(NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_SMALL, "Invalid Crop Height: less than %d", 128);
  if (cw > 8192)
    return j.fail(NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG, "Invalid Crop Width: exceeds %d", 8192);
  if (ch > 8192)
    return j.fail(NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG, "Invalid Crop Height: exceeds %d", 8192);
  if (av1 && cw > 4096)
    return j.fail(NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG, "Invalid Crop Width: exceeds %d", 4096);
  if (av1 && ch > 4352)
    return j.fail(NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG, "Invalid Crop Height: exceeds %d", 4352);
  if (av1 && static_cast<uint64_t>(cw) * ch > 9437184)
    return j.fail(NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG, "Invalid Crop Width x Height: exceeds %d", 9437184);
  // With 4:2:0 input a chroma sample covers two luma columns and two rows, so a window cannot
  // start on an odd one.
  if ((ho & 1) || (vo & 1))
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid Crop horOffset %u and/or verOffset %u: must be even", ho, vo);
  // In 64 bits: a huge offset must not wrap past the picture size.
  if (static_cast<uint64_t>(W) < static_cast<uint64_t>(cw) + ho)
    return j.fail(NI_RETCODE_PARAM_ERROR_PIC_WIDTH, "Invalid Crop Width: offset %u + crop width %u too big > %d", ho,
                  cw, W);
  // The window may touch the picture edge: with height 1080, crop 720 and offset 360 pass, and
  // offset 362 fails.
  if (static_cast<uint64_t>(H) < static_cast<uint64_t>(ch) + vo)
    return j.fail(NI_RETCODE_PARAM_ERROR_PIC_HEIGHT, "Invalid Crop Height: offset %u + crop height %u too big > %d",
                  vo, ch, H);
  // Reached only with a crop window set; region of interest and cropping exclude each other.
  if (P->cfg_enc_params.roi_enable)
    return j.fail(NI_RETCODE_INVALID_PARAM, "roiEnable must disabled when Crop Width > 0 || Crop Height > 0");
  return 0;
}

// Checks the memory layout first, then the pixel format, then the options tied to the device
// firmware. Results of -63 stand for a feature the firmware API is too old for.
int check_input_format(judge &j, const ni_session_context_t *C, const ni_enc_config_t *B,
                       const ni_xcoder_params_t *P)
{
  if (B->ui8planarFormat > 2)
    return j.fail(NI_RETCODE_PARAM_ERROR_OOR, "Invalid input planar format: out of range");
  // Layout 2 is the tiled one. It needs both sides to be multiples of 4 because the tiles are 4x4,
  // so a height of 1082 is refused.
  if (B->ui8planarFormat == 2)
  {
    if (fw_below(C, "68"))
      return j.fail(-63, "Invalid input planar format for device with FW api version < 6.8");
    // A non-zero handle here means the tiled frames would have to come from another device.
    if (C->auto_dl_handle != 0)
      return j.fail(NI_RETCODE_ERROR_INVALID_HANDLE, "Invalid Encoder Selected: Tiled format must be on same device");
    if (P->source_height % 4)
      return j.fail(NI_RETCODE_PARAM_ERROR_PIC_HEIGHT,
                    "Invalid Picture Height: tiled format only supports multiples of 4");
    if (P->source_width % 4)
      return j.fail(NI_RETCODE_PARAM_ERROR_PIC_WIDTH, "Invalid Picture Width: tiled format only supports multiples of 4");
  }
  const int pf = B->ui8PixelFormat;
  // Formats 4 to 7 are the packed RGB ones. Only an explicit 0 counts as zero copy disabled; other
  // values of the parameter pass.
  if (pf >= 4 && pf <= 7 && P->zerocopy_mode == 0)
    return j.fail(NI_RETCODE_INVALID_PARAM,
                  "zeroCopyMode must not be disabled for RGBA / BGRA / ABGR / ARGB pixel formats");
  if ((pf == 4 || pf == 5) && fw_below(C, "6Y"))
    return j.fail(-63, "RGBA / BGRA pixel formats not supported on device with FW api version < 6.Y");
  // Leaves 0 to 7, 13 and 14 as accepted formats.
  if ((pf >= 8 && pf <= 12) || pf > 14)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Unsupported pixel format %d in encoder", pf);
  // A negative mode means not requested, so older firmware is refused only when a mode was given.
  if (P->ddr_priority_mode >= 0 && fw_below(C, "6e"))
    return j.fail(-63, "ddr_priority_mode not supported on device with FW api version < 6.e");
  return 0;
}

// Bounds the loops over pic_param to the array even if the size is negative or above 8. A size of
// 12 gives 8, and -1 gives 0.
int first_pictures(const ni_core_config_t &core)
{
  return std::clamp(core.custom_gop_params.custom_gop_size, 0, NI_MAX_GOP_PIC_PARAMS);
}

// An absent custom GOP has no B picture by this test; callers that need a custom GOP test the size
// themselves.
bool any_b_picture(const ni_core_config_t &core)
{
  for (int i = 0; i < first_pictures(core); i++)
    if (core.custom_gop_params.pic_param[i].pic_type == 2)
      return true;
  return false;
}

// Every picture refers forward only: poc_offset equals its position.
bool forward_only(const ni_core_config_t &core)
{
  // Offsets 1, 2, 3, 4 pass, while 4, 2, 1, 3 fails at the first picture, which is coded first but
  // shown last. With size 0 the result is true.
  for (int i = 0; i < first_pictures(core); i++)
    if (core.custom_gop_params.pic_param[i].poc_offset != i + 1)
      return false;
  return true;
}

// Settles how preset and custom GOP combine, so that later rules can rely on a custom size of 0 or
// 1 to 8. The finer checks on the pictures follow at the end in ni_check_common_params.
int check_gop(judge &j, const ni_session_context_t *C, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const ni_core_config_t &core = B->core;
  const int mode = P->cfg_enc_params.intra_mb_refresh_mode;
  // Mode 4 exists for the other codecs but not for H.264.
  if (mode > 4 || (mode == 4 && C->codec_format == NI_CODEC_FORMAT_H264))
    return j.fail(NI_RETCODE_PARAM_ERROR_OOR, "Invalid intra_mb_refresh_mode: out of range");
  const int G = core.gop_preset_index, S = core.custom_gop_params.custom_gop_size;
  // A preset or -1 without a custom GOP is the ordinary case and has nothing further to check
  // here.
  if (G != 0 && S == 0)
    return 0;
  // A custom size together with a real preset is contradictory; only -1 and 0 may accompany it.
  if (G != -1 && G != 0)
    return j.fail(NI_RETCODE_PARAM_ERROR_CUSTOM_GOP,
                  "Invalid custom GOP paramaters: selected gopPresetIdx is not compatible with custom gop");
  if (G == 0 && S == 0)
    return j.fail(NI_RETCODE_PARAM_ERROR_CUSTOM_GOP, "Invalid custom GOP paramaters: custom gop size must > 0");
  if (S < 1)
    return j.fail(NI_RETCODE_PARAM_ERROR_CUSTOM_GOP, "Invalid custom GOP paramaters: custom_gop_size too small");
  if (S > NI_MAX_GOP_PIC_PARAMS)
    return j.fail(NI_RETCODE_PARAM_ERROR_CUSTOM_GOP, "Invalid custom GOP paramaters: custom_gop_size too big");
  // Tests the upper bound only. That the offsets are distinct and without gaps is established by
  // ni_check_common_params.
  for (int i = 0; i < S; i++)
    if (core.custom_gop_params.pic_param[i].poc_offset > S)
      return j.fail(NI_RETCODE_PARAM_ERROR_CUSTOM_GOP,
                    "Invalid custom gop parameters: poc_offset larger than GOP size");
  return 0;
}

// Refuses or switches off options that belong to another codec. Options that can be dropped
// without changing what was asked of the stream's format raise a warning and are cleared in the
// block; the others fail with -64.
int check_codec_only(judge &j, const ni_session_context_t *C, ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const uint32_t codec = C->codec_format;
  const bool avc = codec == NI_CODEC_FORMAT_H264, av1 = codec == NI_CODEC_FORMAT_AV1;
  const bool jpeg = codec == NI_CODEC_FORMAT_JPEG;
  ni_core_config_t &core = B->core;
  // Clears the block's copy only. A non-zero session parameter for the same option is still
  // refused further down.
  if (B->ui8useLowDelayPocType && !avc)
  {
    j.warning("useLowDelayPocType is only supported for H.264. Change useLowDelayPocType to 0");
    B->ui8useLowDelayPocType = 0;
  }
  // 1 is the neutral value for codecs other than H.264, so 0 is an error there and not an unset
  // field.
  if (core.entropy_coding_mode != 1 && !avc)
    return j.fail(-64, "entropyCodingMode is only supported for H.264.");
  if (B->ui8av1ErrResilientMode && !av1)
    return j.fail(-64, "av1ErrorResilientMode is only supported for AV1.");
  if (core.entropy_coding_mode == 1 && !B->ui8av1ErrResilientMode && P->enable_ai_enhance && jpeg)
    return j.fail(-64, "%s is not supported for JPEG.",
                  P->enable_ai_enhance == 2 ? "enableHVSPlus" : "enableAIEnhance");
  // For JPEG the level may be given only without AI enhancement; for other codecs it has to stay
  // at the not-given value.
  if (B->ui32QLevel != 0xFFFFFFFFu && (P->enable_ai_enhance || !jpeg))
    return j.fail(-64, "qLevel is only supported for JPEG.");
  // AV1 has the statistic cleared here, before check_av1 would turn the same field into an error.
  if (B->enableSSIM && (fw_below(C, "62") || av1))
  {
    j.warning("enableSSIM only supported on device with FW api version < 6.2 and the encoder is not "
              "zi1_ra_doruda_ziv. Reported ssim will be 0.");
    B->enableSSIM = 0;
  }
  if (core.slice_mode && (jpeg || av1))
    return j.fail(-64, "sliceMode/sliceArg is only supported for H.264 or H.265.");
  if (core.slice_mode)
  {
    // Height of a block row: a macroblock of 16 lines or a coding tree unit of 64.
    const int unit = avc ? 16 : 64;
    // Rounded up so that a partial last row counts: 1080 lines give 68 rows for H.264 and 17 for
    // HEVC. The allowed argument then ends at 68 or 17, and at 127 for taller pictures.
    const int rows = (P->source_height + unit - 1) / unit;
    if (core.slice_arg < 1 || core.slice_arg > 127 || core.slice_arg > rows)
      return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "Invalid number of rows per slice: should be between 1 and %d",
                    std::min(rows, 127));
  }
  // A leftover argument without a mode is tolerated for H.264 and HEVC but not for the two codecs
  // without slice support.
  if (!core.slice_mode && core.slice_arg && (jpeg || av1))
    return j.fail(-64, "sliceMode/sliceArg is only supported for H.264 or H.265.");
  if (P->use_low_delay_poc_type && !avc)
    return j.fail(-64, "useLowDelayPocType is only supported for H.264.");
  // Compensation works against a frame size limit, so it is dropped when none is set. This looks
  // at the limit as given, before check_max_frame_size fills in a value for low delay.
  if (B->ui8enableCompensateQp && (fw_below(C, "6ru") || av1 || B->ui16maxFrameSize == 0))
  {
    j.warning("ui8enableCompensateQp only supported when device with FW api version < 6rt and the encoder is not "
              "zi1_ra_doruda_ziv and ui16maxFrameSize > 0. Reported enableCompensateQp will be 0.");
    B->ui8enableCompensateQp = 0;
  }
  // HEVC gets its own warning because time code is inserted there through a separate call; for AV1
  // and JPEG the option has no equivalent here.
  if (B->ui8enableTimecode && codec == NI_CODEC_FORMAT_H265)
  {
    j.warning("enableTimecode does not need to be set for H.265. Use ni_enc_insert_timecode API from the device "
              "client directly to insert time code SEI");
    B->ui8enableTimecode = 0;
  } else if (B->ui8enableTimecode && (av1 || jpeg))
  {
    j.warning("enableTimecode not supported for the codec used. Forcing value to 0.");
    B->ui8enableTimecode = 0;
  }
  return 0;
}

// Rules that tie lookahead and CRF to the GOP. It reads the preset index itself, because
// expand_gop_preset has not filled in the GOP size yet.
int check_lookahead(judge &j, ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const ni_core_config_t &core = B->core;
  const int L = B->ui8LookAheadDepth, G = core.gop_preset_index, S = core.custom_gop_params.custom_gop_size;
  // CRF 0 is a valid quality, so the test is for a non-negative value and not for a non-zero one.
  const bool crf = B->i8crf >= 0;
  // Presets 3, 7, 10 and 15; the shift is guarded for -1 and large values.
  const bool low_delay_preset = G >= 0 && G <= 15 && ((1u << G) & 0x8488u);
  // Preset 1 is refused with lookahead only; CRF alone may use it, as the next test leaves it out.
  if (L && (G == 1 || low_delay_preset))
    return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "this gopPreset is not supported for lookahead and/or CRF");
  if (!L && crf && low_delay_preset)
    return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "this gopPreset is not supported for lookahead and/or CRF");
  // From here on lookahead and CRF are handled alike, since CRF is later given a lookahead of one
  // frame.
  if (L || crf)
  {
    bool b_low_delay = S < 0;
    if (S > 0)
    {
      // Assume a low delay B GOP and let one picture disprove it. Offsets 1, 2 with type 2 for
      // both are refused; a single P picture or a reordered offset makes the GOP acceptable.
      b_low_delay = true;
      for (int i = 0; i < first_pictures(core); i++)
        if (core.custom_gop_params.pic_param[i].pic_type != 2 || core.custom_gop_params.pic_param[i].poc_offset != i + 1)
          b_low_delay = false;
    }
    if (b_low_delay)
      return j.fail(NI_RETCODE_INVALID_PARAM, "B-frames low delay custom gop is not supported for lookahead and/or CRF");
    // -1 is the value for a mode that was not given, so 0 is refused here as well.
    if (P->cfg_enc_params.bitrateMode != -1)
      return j.fail(NI_RETCODE_PARAM_ERROR_PIC_WIDTH, "bitrateMode is invalid when lookahead is enabled (or in CRF mode)");
  }
  if (B->ui8totalCuTreeDepth)
  {
    // Depth 1 is no real lookahead for this purpose, so the cut tree depth needs at least 2 here
    // and the general range test later raises that to 4.
    if (L <= 1)
      return j.fail(NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH, "totalCuTreeDepth is invalid without lookahead");
    // A tree no deeper than the lookahead adds nothing: with lookahead 20, a depth of 20 is
    // cleared with a warning, and 21 is kept unless multicore joint mode is on.
    if (B->ui8totalCuTreeDepth <= L)
    {
      j.warning("totalCuTreeDepth does not take effects when its value <= lookahead depth");
      B->ui8totalCuTreeDepth = 0;
    } else if (B->ui8multicoreJointMode)
      return j.fail(-64, "totalCuTreeDepth is not supported in multicoreJointMode");
  }
  // Needs three things at once: lookahead, CRF and no adaptive CRF. With CRF the lookahead must
  // come from the caller, as the automatic depth of 1 is set much later.
  if (B->ui8qpScaleEnable)
  {
    if (L <= 1)
      return j.fail(NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH, "qpScaleEnable is invalid without lookahead");
    if (!crf)
      return j.fail(NI_RETCODE_INVALID_PARAM, "qpScaleEnable is only supported in CRF or Capped CRF modes");
    if (B->ui8adaptiveCrfMode)
      return j.fail(NI_RETCODE_INVALID_PARAM, "adaptiveCrfMode is invalid when qpScaleEnable");
  }
  return 0;
}

// Turns the preset into a GOP size and a low delay flag, which most later GOP rules read in place
// of the preset. It must run before them, and before new_rate_control. The index is kept, because
// some rules still need to tell a chosen preset from -1.
int expand_gop_preset(judge &j, ni_enc_config_t *B)
{
  ni_core_config_t &core = B->core;
  // Writes both fields together, so a preset cannot inherit the flag of an earlier setting.
  auto set = [B](int size, int low_delay) {
    B->ui8gopSize = static_cast<uint8_t>(size);
    B->ui8gopLowdelay = static_cast<uint8_t>(low_delay);
  };
  switch (core.gop_preset_index)
  {
    // Intra only. Both periods are set because H.264 reads a different one from HEVC and AV1, and
    // the refresh cycle is cleared since there are no predicted pictures to refresh.
    case 1:
      core.intra_period = 1;
      core.avcIdrPeriod = 1;
      B->ui8gopSize = 1;
      B->ui16gdrDuration = 0;
      break;
    case 2:
      return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "gopPresetIdx 2 is obsolete, suggest to use gopPresetIdx 9 instead");
    case 3: set(1, 1); break;
    case 4: set(2, 0); break;
    case 5:
    // Presets 5 and 10 look the same afterwards: size 4 and no low delay flag. Rules that allow
    // preset 10 therefore have to test the index, as check_avc and check_low_delay do.
    case 10: set(4, 0); break;
    case 6:
      return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "gopPresetIdx 6 is obsolete, suggest to use gopPresetIdx 7 instead");
    case 7: set(4, 1); break;
    case 8: set(8, 0); break;
    case 9: set(1, 0); break;
    case 15: set(16, 0); break;
    // -1, 0 and unlisted numbers leave size and flag as they came in.
    default: break;
  }
  return 0;
}

// Decides the new rate control in two stages: some settings switch it off even if the caller asked
// for it, the rest only settle an undecided value. It changes the block and logs, but raises no
// warning and cannot fail.
void new_rate_control(const ni_session_context_t *C, ni_enc_config_t *B)
{
  const ni_core_config_t &core = B->core;
  // Overrides an explicit request too, since none of these modes work with it.
  if (B->ui8LookAheadDepth || B->ui8bitrateMode == 1 || B->ui32vbvMaxRate || B->ui32vbvMinRate ||
      B->i8enableipRatio)
  {
    B->ui8NewRCEnable = 0;
    ni_log2(C, NI_LOG_DEBUG,
            "Force newRcEnable to 0 in 2-pass encode or in 1-pass average bitrate mode, with ipRatio, VbvMaxRate, "
            "or VbvMinRate\n");
    return;
  }
  // Any value other than 255 was chosen by the caller and is kept.
  if (B->ui8NewRCEnable != 255)
    return;
  // A single-picture GOP counts as low delay here even without the flag. If none of the three
  // cases applies, the field stays at 255.
  if (B->ui8gopSize != 1 && B->ui8gopLowdelay == 0)
  {
    B->ui8NewRCEnable = 0;
    ni_log2(C, NI_LOG_DEBUG, "Set newRcEnable to 0 in non low delay gop preset\n");
  } else if (B->i32spatialLayerBitrate[0] > 0)
  {
    B->ui8NewRCEnable = 0;
    ni_log2(C, NI_LOG_DEBUG, "Set newRcEnable to 0 in spatial layer separated rate control mode\n");
  } else if (core.intra_period == 1 || core.avcIdrPeriod == 1)
  {
    B->ui8NewRCEnable = 0;
    ni_log2(C, NI_LOG_DEBUG, "Set newRcEnable to 0 in intra only mode\n");
  }
}

// The field holds the count less one, so a zeroed block means one layer.
int spatial_layers(const ni_enc_config_t *B)
{
  return B->ui8spatialLayersMinusOne + 1;
}

// Checks the layer count against the preset and the list of layer bit rates, and replaces the GOP
// by one picture per layer. It overwrites the size and flag from expand_gop_preset, which is
// harmless because both branches that do so require preset -1.
int check_spatial_layers(judge &j, const ni_session_context_t *C, ni_enc_config_t *B)
{
  const int n = spatial_layers(B), G = B->core.gop_preset_index;
  const int32_t *br = B->i32spatialLayerBitrate;
  // Number of leading bit rates given, read from the third entry on, so 2 is the smallest answer.
  // Rates a, b, 0, 0 give 2 and a, b, c, 0 give 3; whether the second is present is tested
  // separately below.
  const int given = br[2] == 0 ? 2 : (br[3] == 0 ? 3 : 4);
  constexpr const char *kPreset =
      "currently do not support gop preset in multi spatial layers encode or spatial layer separated rate control mode";
  constexpr const char *kCount =
      "number of values specified in spatialLayerBitrate must match the total number of spatial layers";
  if (n > 1)
  {
    if (G != -1)
      return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "%s", kPreset);
    B->ui8gopLowdelay = 0;
    // One GOP position per layer, so three layers give a size of 3. The low delay rules later make
    // an exception for this.
    B->ui8gopSize = static_cast<uint8_t>(n);
    // The list is optional: a zero first entry skips the test. If it is used, three layers need
    // exactly three rates.
    if (br[0] && (br[1] == 0 || given != n))
      return j.fail(NI_RETCODE_INVALID_PARAM, "%s", kCount);
  } else
  {
    // A bit rate for a single layer still selects separate rate control, hence the same ban on
    // presets and a GOP of one picture.
    if (br[0] > 0)
    {
      if (G != -1)
        return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "%s", kPreset);
      B->ui8gopSize = 1;
      B->ui8gopLowdelay = 0;
      if (B->ui8spatialLayersRefBaseLayer == 0 && br[1] && br[2])
        return j.fail(NI_RETCODE_INVALID_PARAM, "%s", kCount);
    }
    if (B->ui8spatialLayersRefBaseLayer)
      return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET,
                    "higher spatial layers referencing base layer is only supported in multi spatial layers encode");
  }
  // Joint multicore encoding can split rates per layer only with newer firmware; without a list
  // the combination is not restricted.
  if (br[0] && B->ui8multicoreJointMode && fw_below(C, "6sD"))
    return j.fail(-64, "spatialLayerBitrate is not supported in multicoreJointMode for FW api version < 6sD");
  return 0;
}

// Checks one level per spatial layer. The list ends at its first zero, so 40, 41, 0, 0 holds two
// levels and fits two layers. It runs for other codecs as well; their own checks refuse the option
// afterwards.
int check_av1_op_levels(judge &j, ni_session_context_t *C, ni_enc_config_t *B, ni_xcoder_params_t *P)
{
  int given = 0;
  for (int i = 0; i < 4 && B->ui8av1OpLevel[i]; i++)
  {
    int idx = -1;
    // The index has to be found first, because the compliance check takes the limits from the
    // table position and uses the level itself only for messages.
    if (ni_enc_level_index(B->ui8av1OpLevel[i], C->codec_format, &idx))
      return j.fail(NI_RETCODE_PARAM_ERROR_OOR, "Invalid av1OpLevel: out of range");
    // May lower the bit rate or enable rate control in the block, as for the general level, so
    // each level works on the result of the one before. The error text is already written when it
    // fails.
    if (ni_check_level_tier_compliance(B->ui8av1OpLevel[i], C, B, P, j.err, j.warn, j.len, &j.warned, idx))
      return NI_RETCODE_INVALID_PARAM;
    given++;
  }
  if (!given)
    return 0;
  // Both would limit the same stream, so only one way of giving a level is accepted.
  if (B->core.level)
    return j.fail(NI_RETCODE_INVALID_PARAM, "av1OpLevel and level cannot be both specified");
  if (given != spatial_layers(B))
    return j.fail(NI_RETCODE_INVALID_PARAM,
                  "number of values specified in av1OpLevel must match the total number of spatial layers");
  return 0;
}

// HEVC only verifies; it corrects nothing in the block. The profile must be 1 or 2, and the
// options after it belong to AV1 or H.264.
int check_hevc(judge &j, const ni_session_context_t *C, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const int profile = B->core.profile;
  if (profile != 1 && profile != 2)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid profile: must be 1 (main) or 2 (main10)");
  // Not an error: 10-bit input is accepted and the stream is 8-bit, as the profile asks.
  if (C->src_bit_depth == 10 && profile == 1)
    j.warning("HEVC Main Profile does not support 10-bit, auto convert to 8-bit");
  if (B->ui8spatialLayersMinusOne)
    return j.fail(-64, "spatialLayers is not supported for h.265 encode");
  if (B->ui8disableAv1TimingInfo)
    return j.fail(-64, "disableAv1TimingInfo is not supported for h.265");
  if (B->ui8av1OpLevel[0])
    return j.fail(-64, "av1OpLevel is not supported for h.265");
  if (P->cfg_enc_params.getBitstreamFeatures)
    return j.fail(-64, "getBitstreamFeatures is not supported for h.265 encoder");
  return 0;
}

// AV1 clears the conformance window with a warning and refuses most other options of the older
// codecs. The error for getBitstreamFeatures comes last, so earlier conflicts are reported first.
int check_av1(judge &j, ni_enc_config_t *B, ni_xcoder_params_t *P)
{
  ni_core_config_t &core = B->core;
  ni_encoder_cfg_params_t &E = P->cfg_enc_params;
  if (B->ui8tuneBframeVisual == 1)
    return j.fail(NI_RETCODE_INVALID_PARAM, "TuneBframeVisual MEDIUM is not supported for AV1");
  if (core.profile != 1)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid profile: must be 1 (main)");
  // Pairs each field of the block with its session parameter so that both are cleared together and
  // cannot disagree afterwards.
  struct
  {
    int32_t *block;
    int32_t *param;
    const char *text;
  } windows[] = {
      {&core.conf_win_top, &E.conf_win_top, "confWinTop is not supported in AV1"},
      {&core.conf_win_bottom, &E.conf_win_bottom, "confWinBottom is not supported in AV1"},
      {&core.conf_win_left, &E.conf_win_left, "confWinLeft is not supported in AV1"},
      {&core.conf_win_right, &E.conf_win_right, "confWinRight is not supported in AV1"},
  };
  // More than one offset may be set; all are cleared, but only the text for the last one survives.
  for (auto &w : windows)
    if (*w.block)
    {
      j.warning("%s", w.text);
      *w.block = 0;
      *w.param = 0;
    }
  // Warns and leaves the flag set, unlike the window offsets above.
  if (B->ui8hdr10_enable)
    j.warning("masterDisplay not supported for AV1");
  if (B->ui8hrdEnable)
    return j.fail(-64, "hrdEnable is not supported on av1 encoder");
  if (B->ui8EnableAUD)
    return j.fail(-64, "enableAUD is not supported on av1 encoder");
  if (B->ui8HDR10CLLEnable)
    return j.fail(-64, "maxCLL is not supported on av1 encoder");
  if (B->ui8repeatHeaders)
    j.warning("repeatHeaders is not supported on av1 encoder");
  if (B->enableSSIM)
    return j.fail(-64, "enableSSIM is not supported on av1 encoder");
  if (B->ui8EnableRdoQuant)
    return j.fail(-64, "EnableRdoQuant is not supported on av1 encoder");
  if (B->ui8fillerEnable)
    return j.fail(-64, "fillerEnable is not supported on av1 encoder");
  if (B->i8ppsInitQp)
    return j.fail(-64, "ppsInitQp is not supported for av1 encoder");
  if (B->ui8vbvBufferReencode && B->ui8multicoreJointMode)
    return j.fail(-64, "vbvBufferReencode is not supported for av1 multicoreJointMode");
  if (E.getBitstreamFeatures)
    return j.fail(-64, "getBitstreamFeatures is not supported for av1 encoder");
  return 0;
}

// The H.264 rules centre on profile 1, which has no B pictures, so preset, expanded GOP and custom
// GOP are each tested for them.
int check_avc(judge &j, const ni_session_context_t *C, ni_enc_config_t *B)
{
  ni_core_config_t &core = B->core;
  const int profile = core.profile, S = core.custom_gop_params.custom_gop_size, G = core.gop_preset_index;
  if (profile != 1 && profile != 2 && profile != 4 && profile != 5)
    return j.fail(NI_RETCODE_INVALID_PARAM,
                  "Invalid profile: must be 1 (baseline), 2 (main), 4 (high), or 5 (high10)");
  if (C->src_bit_depth == 10 && profile != 5)
    j.warning("AVC Baseline/Main/High Profile do not support 10-bit, auto convert to 8-bit");
  // Without a custom GOP there are three ways to be free of B pictures: consecutive P pictures
  // (size 1, no low delay flag), intra only, or preset 10, which is indistinguishable from preset
  // 5 by its size.
  if (profile == 1 && S == 0 &&
      !((B->ui8gopSize == 1 && B->ui8gopLowdelay == 0) || core.intra_period == 1 || G == 10))
  {
    // With nothing chosen at all, size 0 and preset -1, the GOP is set to single P pictures
    // silently. If the caller chose a preset with B pictures, it is refused and not replaced.
    if (B->ui8gopSize == 0 && G == -1 && B->ui8gopLowdelay == 0)
      B->ui8gopSize = 1;
    else
      return j.fail(NI_RETCODE_INVALID_PARAM, "Must use gopPresetIdx 1,9,10 (no B frames) for profile 1");
  }
  // A custom GOP is judged by the types of its pictures, because the expanded size says nothing
  // about it.
  if (profile == 1 && S > 0 && any_b_picture(core))
    return j.fail(NI_RETCODE_INVALID_PARAM, "H.264 baseline profile: custom GOP can not have B frames");
  if (core.tier)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Tier is not supported for H.264");
  if (B->ui8spatialLayersMinusOne)
    return j.fail(-64, "spatialLayers is not supported for h.264 encode");
  if (B->ui8disableAv1TimingInfo)
    return j.fail(-64, "disableAv1TimingInfo is not supported for h.264");
  if (B->ui8av1OpLevel[0])
    return j.fail(-64, "av1OpLevel is not supported for h.264");
  return 0;
}

// JPEG shares the block with the video codecs but uses little of it, so nearly each video option
// must still hold its neutral value. The first rule that is hit decides the message, which makes
// the order of the lists visible to callers.
int check_jpeg(judge &j, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const ni_core_config_t &core = B->core;
  const ni_encoder_cfg_params_t &E = P->cfg_enc_params;
  // The conditions are evaluated when an array is built, before the loop runs, so a rule must not
  // depend on an earlier one having passed.
  struct rule
  {
    bool hit;
    const char *text;
  };
  const rule before_warning[] = {
      {B->ui32cropWidth || B->ui32cropHeight || B->ui32horOffset || B->ui32verOffset,
       "crop Parameters not supported for JPEG"},
      {core.tier != 0, "Tier is not supported for JPEG"},
      {B->ui8tuneBframeVisual != 0, "TuneBframeVisual is not supported for JPEG"},
  };
  for (const rule &r : before_warning)
    if (r.hit)
      return j.fail(-64, "%s", r.text);
  // Mastering data is only warned about; the flag stays in the block.
  if (B->ui8hdr10_enable)
    j.warning("masterDisplay not supported for jpeg");
  // Neutral is not the same as zero: colour fields must be 2, the intra period 120, the tolerances
  // 100, the delta range 10 and the bit rate window -255. If a default of this kind changes
  // elsewhere, the matching rule here has to change too, or plain JPEG sessions fail.
  const rule rules[] = {
      {core.conf_win_top != 0, "confWinTop is not supported in jpeg"},
      {core.conf_win_bottom != 0, "confWinBottom is not supported in jpeg"},
      {core.conf_win_left != 0, "confWinLeft is not supported in jpeg"},
      {core.conf_win_right != 0, "confWinRight is not supported in jpeg"},
      {B->ui8hrdEnable != 0, "hrdEnable is not supported on jpeg encoder"},
      {B->ui8EnableAUD != 0, "enableAUD is not supported on jpeg encoder"},
      {B->ui8repeatHeaders != 0, "repeatHeaders is not supported on jpeg encoder"},
      {E.preferred_transfer_characteristics != -1, "prefTRC is not supported on jpeg encoder"},
      {B->ui8HDR10CLLEnable != 0, "maxCLL is not supported on jpeg encoder"},
      {B->ui8colorPrimaries != 2, "colorPri is not supported on jpeg encoder"},
      {B->ui8colorTrc != 2, "colorTrc is not supported on jpeg encoder"},
      {B->ui8colorSpace != 2, "colorSpc is not supported on jpeg encoder"},
      {P->sar_num != 0, "sarNum is not supported on jpeg encoder"},
      {P->sar_denom != 1, "sarDenom is not supported on jpeg encoder"},
      {P->video_full_range_flag != -1, "videoFullRangeFlag is not supported on jpeg encoder"},
      {B->ui8temporalLayersEnable != 0, "temporalLayersEnable is not supported on jpeg encoder"},
      {B->ui8spatialLayersMinusOne != 0, "spatialLayers is not supported for jpeg encode"},
      {B->ui8LowDelay != 0, "LowDelay is not supported on jpeg encoder"},
      {B->ui8rdoLevel != 0, "rdoLevel is not supported on jpeg encoder"},
      {B->ui8EnableRdoQuant != 0, "EnableRdoQuant is not supported on jpeg encoder"},
      {B->ui8enable2PassGopPattern != 0, "enable2PassGop is not supported on jpeg encoder"},
      {B->ui8LookAheadDepth != 0, "lookAheadDepth is not supported on jpeg encoder"},
      {core.gop_preset_index != -1, "gopPresetIdx is not supported on jpeg encoder"},
      {core.roi_enable != 0, "roiEnable is not supported on jpeg encoder"},
      {P->roi_demo_mode != 0, "RoiDemoMode is not supported on jpeg encoder"},
      {P->cacheRoi != 0, "cacheRoi is not supported on jpeg encoder"},
      {P->reconf_demo_mode != 0, "ReconfDemoMode is not supported on jpeg encoder"},
      {core.intraRefreshMode != 0, "intraRefreshMode is not supported on jpeg encoder"},
      {core.intraRefreshArg != 0, "intraRefreshArg is not supported on jpeg encoder"},
      {core.intra_period != 120, "intraPeriod is not supported on jpeg encoder"},
      {B->ui8intraResetRefresh != 0, "IntraRefreshResetOnForceIDR is not supported on jpeg encoder"},
      {core.useLongTerm != 0, "longTermReferenceEnable is not supported on jpeg encoder"},
      {B->setLongTermInterval != 0, "longTermReferenceInterval is not supported on jpeg encoder"},
      {B->setLongTermCount != 2, "longTermReferenceCount is not supported on jpeg encoder"},
      {B->ui8multicoreJointMode != 0, "multicoreJointMode is not supported on jpeg encoder"},
      {B->enableSSIM != 0, "enableSSIM is not supported on jpeg encoder"},
      {E.rc.vbv_buffer_size != -1, "vbvBufferSize is not supported on jpeg encoder"},
      {B->ui8fillerEnable != 0, "fillerEnable is not supported on jpeg encoder"},
      {B->ui8picSkipEnable != 0, "picSkip is not supported on jpeg encoder"},
      {B->ui16maxFrameSize != 0, "maxFrameSize is not supported on jpeg encoder"},
      {core.enable_cu_level_rate_control != 0, "cuLevelRCEnable is not supported on jpeg encoder"},
      {core.enable_hvs_qp != 0, "hvsQPEnable is not supported on jpeg encoder"},
      {core.profile != 0, "profile is not supported on jpeg encoder"},
      {core.intra_mb_refresh_mode != 0 || core.intra_mb_refresh_arg != 0,
       "intraRefreshMode or intraRefreshArg is not supported on jpeg encoder"},
      {B->i8crf >= 0, "crf is not supported on jpeg encoder"},
      {B->i32tolCtbRcInter != 100, "tolCtbRcInter is not supported on jpeg encoder"},
      {B->i32tolCtbRcIntra != 100, "tolCtbRcIntra is not supported on jpeg encoder"},
      {B->ui8rcQpDeltaRange != 10, "rcQpDeltaRange is not supported on jpeg encoder"},
      {B->i16bitrateWindow != -255, "bitrateWindow is not supported on jpeg encoder"},
      {B->i16ctbRowQpStep != 0, "ctbRowQpStep is not supported on jpeg encoder"},
      {B->ui8enableAIEnhance != 0, "enableAIEnhance is not supported on jpeg encoder"},
      {B->i8ppsInitQp != 0, "ppsInitQp is not supported for jpeg encoder"},
      {B->i8pass1Qp != 0, "pass1Qp is not supported for jpeg encoder"},
      {E.bitrateMode != -1, "bitrateMode is not supported for jpeg encoder"},
      {B->ui8vbvBufferReencode != 0, "vbvBufferReencode is not supported on jpeg encoder"},
      {E.get_psnr_mode != 3, "getPsnrMode or getReconstructedMode is not supported on jpeg encoder"},
      {B->ui8disableAv1TimingInfo != 0, "disableAv1TimingInfo is not supported for Jpeg"},
      {B->ui8av1OpLevel[0] != 0, "av1OpLevel is not supported for Jpeg"},
      {E.getBitstreamFeatures != 0, "getBitstreamFeatures is not supported for jpeg encoder"},
  };
  for (const rule &r : rules)
    if (r.hit)
      return j.fail(-64, "%s", r.text);
  return 0;
}

// Range checks for the codecs together, placed after the GOP has been expanded and after the codec
// rules may have changed it.
int check_general_ranges(judge &j, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const int L = B->ui8LookAheadDepth;
  if (P->force_frame_type > 1)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid forceFrameType: out of range");
  if (B->core.forcedHeaderEnable > 2)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "Invalid forcedHeaderEnable: out of range");
  if (B->core.decoding_refresh_type > 2)
    return j.fail(NI_RETCODE_PARAM_ERROR_DECODING_REFRESH_TYPE, "Invalid decoding_refresh_type: out of range");
  // 16 is what preset 15 expands to, the largest size a preset gives.
  if (B->ui8gopSize > 16)
    return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "Invalid gopSize out of range");
  if (B->ui8gopLowdelay && B->ui8gopSize > 4)
    return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "GOP size must be <= 4 for low delay GOP");
  // Two passes need pictures to be analysed ahead of time, which a low delay GOP rules out.
  if (B->ui8gopLowdelay && lookahead_2pass(L))
    return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "2-pass encode does not support low delay GOP");
  // Refuses 1 to 3 and anything above 40. It has to stay ahead of check_final_ranges, which sets
  // depth 1 itself for CRF.
  if (L && !lookahead_2pass(L))
    return j.fail(NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH, "Invalid LookAheadDepth: out of range. <[4-40]>");
  if (!B->ui8gopLowdelay && lookahead_2pass(L) && B->ui8planarFormat == 2)
    return j.fail(NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH, "2-pass encode does not support tile4x4 format");
  if (!B->ui8gopLowdelay && lookahead_2pass(L) && B->ui8spatialLayersMinusOne)
    return j.fail(NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH,
                  "currently do not support lookahead encode with multi spatial layers");
  return 0;
}

// Enforces that low delay and picture skipping use a GOP without reordering and nothing else that
// adds delay. Along the way it scales the intra period for spatial layers, so it must run exactly
// once per block.
int check_low_delay(judge &j, ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  ni_core_config_t &core = B->core;
  const int S = core.custom_gop_params.custom_gop_size;
  if (P->low_delay_mode || B->ui8picSkipEnable)
  {
    const bool low_delay = P->low_delay_mode != 0;
    // The two options share the rules and differ only in the name shown; if both are on, lowDelay
    // is named.
    const char *name = low_delay ? "lowDelay" : "picSkip";
    // Acceptable without a custom GOP are the low delay flag, size 1, intra only, and preset 10,
    // which has to be named because it expands to size 4 without the flag.
    if (S == 0 && B->ui8gopLowdelay == 0 && B->ui8gopSize != 1 && core.intra_period != 1 &&
        core.gop_preset_index != 10)
    {
      // With spatial layers the size is the layer count and the flag is 0, which looks like a
      // reordering GOP but is not. Low delay is therefore let through in that case, picture
      // skipping is not.
      if (!low_delay || B->ui8spatialLayersMinusOne == 0)
        return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET,
                      "Must use low delay GOP (gopPresetIdx 1,3,7,9,10) when %s is enabled", name);
      if (B->ui8multicoreJointMode)
        return j.fail(NI_RETCODE_INVALID_PARAM, "Cannot use multicoreJointMode when lowDelay is enabled");
      if (P->minFramesDelay)
        return j.fail(NI_RETCODE_INVALID_PARAM, "Cannot enable minFramesDelay when lowDelay is enabled");
    }
    // Lookahead delays output. It is let through only with a custom GOP or when the low delay
    // picture order type is in use.
    if (S == 0 && B->ui8LookAheadDepth && B->ui8useLowDelayPocType == 0)
      return j.fail(NI_RETCODE_INVALID_PARAM, "lookAheadDepth must be 0 when %s is enabled", name);
    // A backward reference would make a picture wait for one that is shown later.
    if (S > 0 && !forward_only(core))
      return j.fail(NI_RETCODE_INVALID_PARAM, "Custom GOP must not include backward prediction when %s is enabled",
                    name);
    if (B->ui8multicoreJointMode)
      return j.fail(NI_RETCODE_INVALID_PARAM, "Cannot use multicoreJointMode when %s is enabled", name);
    if (P->minFramesDelay)
      return j.fail(NI_RETCODE_INVALID_PARAM, "Cannot enable minFramesDelay when %s is enabled", name);
  }
  const int n = spatial_layers(B);
  if (n > 1)
  {
    // The device counts layer pictures, so a period of 120 with three layers becomes 360. The
    // tests for intra only above need the unscaled value, while check_intra_refresh afterwards
    // compares with the scaled one.
    core.intra_period = n * core.intra_period;
    core.avcIdrPeriod = core.intra_period;
  }
  if (B->ui8useLowDelayPocType)
  {
    // This order type needs output order to equal coding order, with each picture usable as a
    // reference. A custom GOP of one picture meets that by itself.
    if (S > 1)
      return j.fail(NI_RETCODE_INVALID_PARAM, "Custom GOP size must be 1 when useLowDelayPocType is enabled");
    if (B->ui8gopSize != 1 && B->ui8gopLowdelay == 0 && core.intra_period != 1)
      return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET,
                    "Must use GOP with all frames as reference frames (gopPresetIdx 1,3,7,9) when "
                    "useLowDelayPocType is enabled");
  }
  return 0;
}

// Converts bytes to the field's unit of 2000 bytes, rounding down and capping at 65535 instead of
// wrapping. 16666 bytes give 8, and anything from 131070000 bytes gives 65535.
uint16_t frame_size_units(int64_t bytes)
{
  return static_cast<uint16_t>(std::clamp<int64_t>(bytes / 2000, 0, 65535));
}

// Outside low delay mode a limit is an error. Within it the limit comes from the caller, from a
// ratio, or from the picture size, and is then raised to at least one average frame, since a lower
// limit could not hold the bit rate.
int check_max_frame_size(judge &j, const ni_session_context_t *C, ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const char *fn = "ni_validate_custom_template";
  const int ratio = P->cfg_enc_params.maxFrameSizeRatio;
  // Asks the session parameter and not the block, so picture skipping alone does not allow a frame
  // size limit.
  if (!P->low_delay_mode)
  {
    if (B->ui16maxFrameSize || ratio > 0)
      return j.fail(NI_RETCODE_INVALID_PARAM, "maxFrameSize can only be used when lowDelay is enabled");
    return 0;
  }
  // 64-bit steps: 800 Mbit/s at a small rate numerator overflows 32 bits.
  const int64_t m = static_cast<int64_t>(B->i32bitRate) / B->i32frameRateInfo * B->i32frameRateDenominator / 8;
  if (B->ui16maxFrameSize == 0)
  {
    // A ratio below 1 means none was given.
    if (ratio < 1)
    {
      // Half of an uncompressed 4:2:0 frame, which has 3/2 samples per luma sample;
      // bit_depth_factor scales samples to bytes. For 1920 x 1080 at factor 1 this is 1555200
      // bytes, stored as 777.
      const int64_t half = static_cast<int64_t>(P->source_width) * P->source_height * 3 / 4 * C->bit_depth_factor;
      B->ui16maxFrameSize = frame_size_units(half);
      ni_log2(C, NI_LOG_DEBUG,
              "%s: maxFrameSize is not set in low delay mode. Set it to half of the maximum frame size %d bytes\n", fn,
              B->ui16maxFrameSize * 2000);
    } else
    {
      // The ratio counts average frames: 4 Mbit/s at 30 frames per second gives m = 16666 bytes,
      // so ratio 2 yields 33332 bytes, stored as 16.
      int64_t r = ratio * m;
      // Above this cap the limit is set to 49766 units, and r is recomputed so that the log shows
      // the stored 99532000 bytes.
      if (r > 99532800)
      {
        B->ui16maxFrameSize = 99532800 / 2000;
        r = B->ui16maxFrameSize * 2000;
      } else
        B->ui16maxFrameSize = frame_size_units(r);
      ni_log2(C, NI_LOG_DEBUG, "%s: Set maxFrameSize to %d times the minimum frame size %d bytes in low delay mode\n",
              fn, ratio, static_cast<int>(r));
    }
  }
  // Compared in stored units, so remainders do not count: with m = 16666 a limit of 8 is kept and
  // 7 is raised to 8.
  if (B->ui16maxFrameSize < m / 2000)
  {
    const unsigned old = B->ui16maxFrameSize * 2000u;
    B->ui16maxFrameSize = frame_size_units(m);
    ni_log2(C, NI_LOG_DEBUG,
            "%s: maxFrameSize %u is too small. Changed to minimum value (bitrate/framerate in byte): %u\n", fn, old,
            static_cast<unsigned>(m));
  }
  return 0;
}

// Intra refresh spreads intra blocks over gdr pictures in place of full intra pictures. It needs
// consecutive P pictures, no lookahead, and an intra period no shorter than one refresh cycle. A
// duration of 0 means the feature is off.
int check_intra_refresh(judge &j, const ni_session_context_t *C, ni_enc_config_t *B)
{
  ni_core_config_t &core = B->core;
  const int gdr = B->ui16gdrDuration, S = core.custom_gop_params.custom_gop_size;
  if (!gdr)
    return 0;
  // Without a custom GOP, only size 1 without the low delay flag qualifies. A chosen preset that
  // differs is an error; with -1 the GOP is corrected and a warning tells the caller.
  if (S == 0 && !(B->ui8gopSize == 1 && B->ui8gopLowdelay == 0))
  {
    if (core.gop_preset_index != -1)
      return j.fail(NI_RETCODE_INVALID_PARAM, "Must use gopPresetIdx 9 (consecutive P frame) for intra refresh");
    j.warning("GOP size forced to 1 and low delay GOP force disabled (no B frames) for intra refresh");
    B->ui8gopSize = 1;
    B->ui8gopLowdelay = 0;
  }
  if (S > 0 && any_b_picture(core))
    return j.fail(NI_RETCODE_INVALID_PARAM, "Custom GOP can not have B frames for intra refresh");
  // A cycle of one picture would refresh everything at once, which is just an intra picture.
  if (gdr == 1)
    return j.fail(NI_RETCODE_INVALID_PARAM, "intra refresh cycle (height / intraRefreshArg MB or CTU) must > 1");
  if (B->ui8LookAheadDepth)
    return j.fail(NI_RETCODE_INVALID_PARAM, "lookaheadDepth must be 0 for intra refresh");
  // Points at the period that governs the codec in use, and stays null for JPEG and other formats,
  // for which nothing is adjusted.
  int32_t *period = nullptr;
  if (C->codec_format == NI_CODEC_FORMAT_H264)
    period = &core.avcIdrPeriod;
  else if (C->codec_format == NI_CODEC_FORMAT_H265 || C->codec_format == NI_CODEC_FORMAT_AV1)
    period = &core.intra_period;
  // A shorter period would start a new intra picture before the cycle is complete: with period 30
  // and a cycle of 68 the period becomes 68.
  if (period && *period < gdr)
  {
    j.warning("intraPeriod forced to match intra refersh cycle (intraPeriod must >= intra refersh cycle)");
    *period = gdr;
  }
  return 0;
}

// HRD conformance and filler data only make sense with a rate-controlled stream and a buffer, so
// both are supplied when missing. It runs before check_vbv, so that the supplied buffer is checked
// like a given one.
int check_hrd_filler(judge &j, ni_enc_config_t *B, ni_xcoder_params_t *P)
{
  if (B->ui8multicoreJointMode && B->ui8hrdEnable)
    j.warning("HRD conformance is not guaranteed in multicoreJointMode");
  if (B->ui8temporalLayersEnable && B->ui8hrdEnable)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "HRD conformance with multiple temporal layers is currently not supported");
  if (B->ui8hrdEnable || B->ui8fillerEnable)
  {
    // Written to block and session parameters alike to keep them in step. With CRF this leads to
    // an error later, because check_final_ranges refuses CRF together with rate control.
    if (B->ui8rcEnable == 0)
    {
      B->ui8rcEnable = 1;
      P->cfg_enc_params.rc.enable_rate_control = 1;
    }
    // 3000 milliseconds, the largest buffer the final range check accepts.
    if (B->i32vbvBufferSize == 0)
      B->i32vbvBufferSize = 3000;
  }
  return 0;
}

// Relates peak rate, minimum rate, average rate and buffer to each other. A rate of 0 means not
// given. It relies on the non-zero frame rate and bit rate proved at the start.
int check_vbv(judge &j, ni_enc_config_t *B)
{
  // Signed 64 bits, so that comparing it with the unsigned rates does not convert the signed bit
  // rate to unsigned.
  const int64_t bitrate = B->i32bitRate;
  if (B->ui32vbvMaxRate && B->ui32vbvMaxRate < bitrate)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "vbvMaxRate %u cannot be smaller than bitrate %d", B->ui32vbvMaxRate,
                  B->i32bitRate);
  if (B->ui32vbvMinRate && B->ui32vbvMinRate > bitrate)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "vbvMinRate %u cannot be larger than bitrate %d", B->ui32vbvMinRate,
                  B->i32bitRate);
  // The two rates have no meaning without a buffer, so both are dropped with a warning; the tests
  // against the bit rate have already been applied to them.
  if ((B->ui32vbvMaxRate || B->ui32vbvMinRate) && B->i32vbvBufferSize == 0)
  {
    j.warning("vbvMaxRate %u vbvMinRate %u does not take effect when vbvBufferSize is 0, force vbvMaxRate vbvMinRate "
              "to 0",
              B->ui32vbvMaxRate, B->ui32vbvMinRate);
    B->ui32vbvMaxRate = 0;
    B->ui32vbvMinRate = 0;
  }
  // Average duration of one frame in milliseconds, rounded down: 1001 * 1000 / 30000 = 33. At more
  // than 1000 frames per second it is 0 and the buffer tests below have no effect.
  const int64_t frame_ms = static_cast<int64_t>(B->i32frameRateDenominator) * 1000 / B->i32frameRateInfo;
  const int fps = B->i32frameRateInfo / B->i32frameRateDenominator;
  if (B->i32vbvBufferSize && B->i32vbvBufferSize < frame_ms)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE,
                  "vbvBufferSize must be greater than the average frame size. Minimum is %d msec for framerate %d fps",
                  static_cast<int>(frame_ms), fps);
  if (B->ui32vbvMaxRate)
  {
    // Frame duration scaled by peak over average rate: 33 ms with a peak of 8 Mbit/s and an
    // average of 4 Mbit/s needs 66 ms. A smaller buffer is raised to that, and the result must
    // still pass the 3000 ms limit later.
    const int64_t least = frame_ms * B->ui32vbvMaxRate / bitrate;
    if (B->i32vbvBufferSize < least)
    {
      B->i32vbvBufferSize = static_cast<int32_t>(least);
      j.warning("vbvBufferSize cannot be smaller than one frame size based on vbvMaxRate, force vbvBufferSize to %d "
                "msec for bitrate %d vbvMaxRate %u and framerate %d fps",
                B->i32vbvBufferSize, B->i32bitRate, B->ui32vbvMaxRate, fps);
    }
  } else if (B->ui32vbvMinRate)
  {
    const int64_t least = frame_ms * B->ui32vbvMinRate / bitrate;
    if (B->i32vbvBufferSize < least)
    {
      B->i32vbvBufferSize = static_cast<int32_t>(least);
      j.warning("vbvBufferSize cannot be smaller than one frame size based on vbvMinRate, force vbvBufferSize to %d "
                "msec for bitrate %d vbvMinRate %u and framerate %d fps",
                B->i32vbvBufferSize, B->i32bitRate, B->ui32vbvMinRate, fps);
    }
  }
  return 0;
}

// There are two ways to use long term references, a fixed interval and references marked on
// request, and only one may be active. Both need pictures coded in output order and exclude
// lookahead and CRF.
int check_long_term(judge &j, ni_enc_config_t *B)
{
  const ni_core_config_t &core = B->core;
  const bool interval = B->ui32ltrRefInterval != 0, enable = core.useLongTerm != 0;
  const int S = core.custom_gop_params.custom_gop_size;
  if (interval && enable)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Can't enable ltrRefInterval and longTermReferenceEnable at same time");
  // A marking interval alone does nothing, so it is refused before the early exit that covers
  // sessions without long term references.
  if (!interval && !enable && B->setLongTermInterval)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Must set longTermReferenceEnable for longTermReferenceInterval");
  if (!interval && !enable)
    return 0;
  if (S > 1)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Custom GOP size can not be > 1 for long term reference");
  // Size 1, the low delay flag and intra only are fine. For other GOPs the rule is the same as for
  // intra refresh: correct the size if no preset was chosen, otherwise fail.
  if (S == 0 && !(B->ui8gopSize == 1 || B->ui8gopLowdelay || core.intra_period == 1))
  {
    if (core.gop_preset_index != -1)
      return j.fail(NI_RETCODE_INVALID_PARAM, "Must use low delay GOP (gopPresetIdx 1,3,7,9) for long term reference");
    j.warning("GOP size forced to 1 for long term reference");
    B->ui8gopSize = 1;
  }
  if (B->ui8LookAheadDepth)
    return j.fail(NI_RETCODE_INVALID_PARAM, "lookaheadDepth must be 0 for long term reference");
  // Has to see the CRF value itself, because the lookahead CRF will be given is not in the block
  // yet.
  if (B->i8crf >= 0)
    return j.fail(NI_RETCODE_INVALID_PARAM, "crf must < 0 for long term reference");
  if (B->setLongTermInterval && !enable)
    return j.fail(NI_RETCODE_INVALID_PARAM, "Must set longTermReferenceEnable for longTermReferenceInterval");
  return 0;
}

// Resets options that do not apply to the codec, then checks motion constrained mode, which
// remains for HEVC only.
int check_codec_corrections(judge &j, const ni_session_context_t *C, ni_enc_config_t *B,
                            const ni_xcoder_params_t *P)
{
  const uint32_t codec = C->codec_format;
  if (B->ui8av1ErrResilientMode && codec != NI_CODEC_FORMAT_AV1)
  {
    j.warning("AV1 err resilient mode forced to 0 when using other codecs");
    B->ui8av1ErrResilientMode = 0;
  }
  if (B->ui8motionConstrainedMode && codec != NI_CODEC_FORMAT_H265)
  {
    j.warning("Motion Constrained mode force disabled for codecs other than HEVC");
    B->ui8motionConstrainedMode = 0;
  }
  // Both modes demand rate distortion level 1; mode 2 adds the ban on multicore joint mode and the
  // alignment rule.
  if (codec == NI_CODEC_FORMAT_H265 && B->ui8motionConstrainedMode)
  {
    if (B->ui8rdoLevel != 1)
      return j.fail(NI_RETCODE_INVALID_PARAM, "rdoLevel must be 1 for Motion Constrained mode 1 or 2");
    if (B->ui8motionConstrainedMode == 2)
    {
      if (B->ui8multicoreJointMode)
        return j.fail(NI_RETCODE_INVALID_PARAM, "multicoreJointMode must be 0 for Motion Constrained mode 2");
      // The encoded area is the crop window when one is set, so a source that is not aligned can
      // be made to fit by cropping.
      const bool crop = B->ui32cropWidth && B->ui32cropHeight;
      const uint64_t w = crop ? B->ui32cropWidth : static_cast<uint32_t>(P->source_width);
      const uint64_t h = crop ? B->ui32cropHeight : static_cast<uint32_t>(P->source_height);
      // 64 is the HEVC coding tree unit. 1920 x 1088 passes, while 1920 x 1080 leaves a remainder
      // of 56 lines and fails.
      if (w % 64 || h % 64)
        return j.fail(NI_RETCODE_INVALID_PARAM,
                      "input resolution (or cropping window) must be 64x64 aligned for Motion Constrained mode 2");
    }
  }
  // These length-prefixed stream formats are defined for H.264 and HEVC only.
  if (B->ui8avccHvcc && codec != NI_CODEC_FORMAT_H264 && codec != NI_CODEC_FORMAT_H265)
  {
    j.warning("AVCC HVCC forced to 0 for codecs other than AVC HEVC");
    B->ui8avccHvcc = 0;
  }
  return 0;
}

// In practice an H.264 rule: the HEVC, AV1 and JPEG checks have refused the option by now. It
// needs one of the presets that keep coding order equal to output order, no cropping, and recent
// firmware.
int check_bitstream_features(judge &j, const ni_session_context_t *C, const ni_enc_config_t *B,
                             const ni_xcoder_params_t *P)
{
  if (!P->cfg_enc_params.getBitstreamFeatures)
    return 0;
  const int G = B->core.gop_preset_index;
  if (G != 1 && G != 3 && G != 7 && G != 9)
    return j.fail(NI_RETCODE_PARAM_ERROR_GOP_PRESET, "getBitstreamFeatures is only supported for gopPresetIndex 1, 3, 7, 9");
  if (B->ui32cropWidth || B->ui32cropHeight)
    return j.fail(NI_RETCODE_INVALID_PARAM, "getBitstreamFeatures is not supported when Crop Width > 0 || Crop Height > 0");
  if (fw_below(C, "6sM"))
    return j.fail(NI_RETCODE_INVALID_PARAM, "getBitstreamFeatures is not supported in FW API version < 6sM\n");
  return 0;
}

// Last pass over single fields, run after earlier steps have stopped changing them. It also
// settles CRF without lookahead, which is why it must follow the lookahead range check.
int check_final_ranges(judge &j, const ni_session_context_t *C, ni_enc_config_t *B)
{
  ni_core_config_t &core = B->core;
  // Makes a negative value huge, so one comparison covers both ends of the range. Fields for which
  // -1 is valid must not go through it.
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  if (u(core.cu_size_mode) > 7)
    return j.fail(NI_RETCODE_PARAM_ERROR_CU_SIZE_MODE, "Invalid cu_size_mode: out of range");
  if (u(core.use_recommend_enc_params) > 3)
    return j.fail(NI_RETCODE_PARAM_ERROR_USR_RMD_ENC_PARAM, "Invalid use_recommend_enc_params: out of range");
  // The merge count is the caller's own choice only in modes 0 and 2, so it is not examined in 1
  // and 3.
  if ((core.use_recommend_enc_params == 0 || core.use_recommend_enc_params == 2) && u(core.max_num_merge) > 3)
    return j.fail(NI_RETCODE_PARAM_ERROR_MAXNUMMERGE, "Invalid max_num_merge: out of range");
  // Signed: -1 (not given) is valid.
  if (core.intra_qp < -1 || core.intra_qp > 51)
    return j.fail(NI_RETCODE_PARAM_ERROR_INTRA_QP, "Invalid intra_qp: out of range");
  if (B->i8crf >= 0 && B->i8crf <= 51)
  {
    // With real lookahead CRF works on older firmware too; only the absence of rate control is
    // required.
    if (lookahead_2pass(B->ui8LookAheadDepth))
    {
      if (B->ui8rcEnable == 1)
        return j.fail(NI_RETCODE_PARAM_ERROR_RCENABLE, "CRF requires RcEnable 0");
    } else if (fw_below(C, "6X"))
      return j.fail(NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH, "CRF requres LookAheadDepth <[4-40]>");
    else
    {
      // CRF without lookahead becomes a lookahead of the current frame alone, and the macroblock
      // tree is turned off because there are no later frames for it to follow. The caller learns
      // of it through the warning.
      j.warning("enable lookahead of current frame");
      B->ui8LookAheadDepth = 1;
      B->ui8noMbtree = 1;
      if (B->ui8rcEnable == 1)
        return j.fail(NI_RETCODE_PARAM_ERROR_RCENABLE, "CRF requires RcEnable 0");
    }
  }
  // Placed after the CRF step, so that the depth of 1 set there satisfies it.
  if (B->ui8tuneBframeVisual == 1 && B->ui8LookAheadDepth == 0)
    return j.fail(NI_RETCODE_PARAM_ERROR_RCENABLE, "tuneBframeVisual level 1 (medium) requires lookahead or crf encode");
  if (u(core.enable_mb_level_rc) > 1)
    return j.fail(NI_RETCODE_PARAM_ERROR_RCENABLE, "Invalid enable_mb_level_rc: out of range");
  if (u(core.minQpI) > 51)
    return j.fail(NI_RETCODE_PARAM_ERROR_MN_QP, "Invalid min_qp: out of range");
  if (u(core.maxQpI) > 51)
    return j.fail(NI_RETCODE_PARAM_ERROR_MX_QP, "Invalid max_qp: out of range");
  if (u(core.enable_cu_level_rate_control) > 1)
    return j.fail(NI_RETCODE_PARAM_ERROR_CU_LVL_RC_EN, "Invalid enable_cu_level_rate_control: out of range");
  if (u(core.enable_hvs_qp) > 1)
    return j.fail(NI_RETCODE_PARAM_ERROR_HVS_QP_EN, "Invalid enable_hvs_qp: out of range");
  // The delta is only used by the HVS mode, so a stray value is ignored while that is off.
  if (core.enable_hvs_qp && u(core.max_delta_qp) > 51)
    return j.fail(NI_RETCODE_PARAM_ERROR_MX_DELTA_QP, "Invalid max_delta_qp: out of range");
  const int32_t vbv = B->i32vbvBufferSize;
  // 0 means no buffer and is fine; 1 to 9 is too short. This also bounds sizes raised in
  // check_vbv.
  if ((vbv >= 1 && vbv <= 9) || vbv < 0 || vbv > 3000)
    return j.fail(NI_RETCODE_PARAM_ERROR_VBV_BUFFER_SIZE, "Invalid i32vbvBufferSize: out of range");
  return 0;
}

// The warning text of one call; released on every exit.
struct warn_text
{
  // Owned by this object and freed in its destructor, so an instance must not be copied. The
  // allocation can fail; the validator tests p before using it.
  char *p = static_cast<char *>(calloc(1, NI_ENC_VALIDATE_WARN_LEN));
  ~warn_text() { free(p); }
};

} // namespace

// Looks a level up by its number, such as 41 for 4.1, and returns its table position for the limit
// functions. On failure it returns -1, and the index is -1 as well, which those functions answer
// with 0.
int ni_enc_level_index(int level, uint32_t codec_format, int *p_index)
{
  if (!p_index)
    return -1;
  *p_index = -1;
  // Generic because the AVC table and the tiered tables have different row types; both have a
  // level field.
  auto find = [&](const auto &table) {
    int i = 0;
    for (const auto &row : table)
    {
      if (row.level == level)
      {
        *p_index = i;
        return 0;
      }
      i++;
    }
    return -1;
  };
  if (codec_format == NI_CODEC_FORMAT_H265)
    return find(kHevcLevels);
  if (codec_format == NI_CODEC_FORMAT_AV1)
    return find(kAv1Levels);
  // Formats other than HEVC and AV1 land here, so a level given for JPEG is looked up in the AVC
  // table. The compliance check then refuses it, having no limits for that format.
  return find(kAvcLevels);
}

// Returns bits, not kilobits. A non-zero which asks for the buffer size in place of the rate, and
// this matters for AVC only. An unknown codec or index gives 0, which callers must read as nothing
// allowed, not as unlimited.
uint64_t ni_enc_level_max_bitrate(uint32_t codec_format, int index, int profile, int tier, int which)
{
  if (const avc_level *row = avc_row(codec_format, index))
  {
    // Profiles 4 and 5 scale the table value by 1.25 and 3: level 41 has 50000, which gives
    // 50000000, 62500000 for profile 4 and 150000000 for profile 5.
    const uint64_t base = (which ? row->max_cpb : row->max_br) * 1000ull;
    // Single precision, truncated, as the device's tables are scaled.
    if (profile == 4)
      return static_cast<uint64_t>(static_cast<float>(base) * 1.25f);
    if (profile == 5)
      return static_cast<uint64_t>(static_cast<float>(base) * 3.0f);
    return base;
  }
  if (const tiered_level *row = tiered_row(codec_format, index))
  {
    // Asking for the high tier below level 4 quietly uses the main tier: level 31 gives 10000 in
    // both tiers, HEVC level 41 gives 20000 or 50000.
    const uint32_t kbps = (tier == 1 && row->high_kbps) ? row->high_kbps : row->main_kbps;
    return kbps * 1000ull;
  }
  return 0;
}

uint32_t ni_enc_level_max_picture_size(uint32_t codec_format, int index)
{
  // A macroblock covers 16 x 16 = 256 luma samples: level 40 allows 8192 of them, or 2097152
  // samples, enough for the 2073600 of 1920 x 1080.
  if (const avc_level *row = avc_row(codec_format, index))
    return row->max_fs * 256u;
  if (const tiered_level *row = tiered_row(codec_format, index))
    return row->max_picture_size;
  return 0;
}

// Luma samples per second, with the same conversion and the same 0 for an unknown row as the
// picture size.
uint64_t ni_enc_level_max_sample_rate(uint32_t codec_format, int index)
{
  // The 64-bit factor is needed: level 62 gives 16711680 * 256, just under 2 to the power of 32,
  // and higher rows would pass it.
  if (const avc_level *row = avc_row(codec_format, index))
    return row->max_mbps * 256ull;
  if (const tiered_level *row = tiered_row(codec_format, index))
    return row->max_sample_rate;
  return 0;
}

// Tests picture size and sample rate against the level, which are errors if exceeded, and lowers
// bit rate and peak rate, which are warnings. It also makes sure that some rate limit is active.
// Called once for the general level and once for each AV1 operating point, it shares the caller's
// text buffers and may change the block and the parameters before it fails.
int ni_check_level_tier_compliance(int v, ni_session_context_t *p_ctx, ni_enc_config_t *p_config,
                                   ni_xcoder_params_t *p_param, char *p_err, char *p_warn, uint32_t max_err_len,
                                   int *p_warned, int level_index)
{
  const char *fn = "ni_check_level_tier_compliance";
  if (!p_ctx || !p_config || !p_param || !p_err || !p_warn)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_enc_config_t *B = p_config;
  const uint32_t codec = p_ctx->codec_format;
  // Other formats have no table: every limit is 0 and every picture too large.
  const bool tabled = codec == NI_CODEC_FORMAT_H264 || codec == NI_CODEC_FORMAT_H265 || codec == NI_CODEC_FORMAT_AV1;
  const uint32_t max_pic = tabled ? ni_enc_level_max_picture_size(codec, level_index) : 0;
  const uint64_t max_rate = tabled ? ni_enc_level_max_sample_rate(codec, level_index) : 0;
  const uint64_t max_br = ni_enc_level_max_bitrate(codec, level_index, B->core.profile, B->core.tier, 0);
  const uint64_t max_cpb = ni_enc_level_max_bitrate(codec, level_index, B->core.profile, B->core.tier, 1);

  // Uses the source size even when a crop window is set. The sides are at most 8192 once
  // validated, so the product fits in 32 bits.
  const uint32_t samples = static_cast<uint32_t>(p_param->source_width) * static_cast<uint32_t>(p_param->source_height);
  const uint64_t den = static_cast<uint32_t>(B->i32frameRateDenominator);
  // Multiplied before dividing to keep precision: 1920 x 1080 at 30000/1001 gives 62145854, within
  // the 66846720 of HEVC level 4. A zero denominator gives 0 here and does not divide.
  const uint64_t rate = den ? static_cast<uint32_t>(B->i32frameRateInfo) * static_cast<uint64_t>(samples) / den : 0;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): sample_per_picture %u sample_per_second %lu fr num %d den %d level_index %d\n", fn,
          samples, static_cast<unsigned long>(rate), B->i32frameRateInfo, B->i32frameRateDenominator, level_index);
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): max_pic_size %d max_sample_rate_second %lu max_bitrate %u\n", fn,
          static_cast<int>(max_pic), static_cast<unsigned long>(max_rate), static_cast<unsigned>(max_br));
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): i8crf %d i32bitRate %d ui32vbvMaxRate %u i32vbvBufferSize %d\n", fn, B->i8crf,
          B->i32bitRate, B->ui32vbvMaxRate, B->i32vbvBufferSize);

  const double level = static_cast<float>(v) / 10.0f;
  // Limits above the field's range never clamp it.
  const int32_t br_field = static_cast<int32_t>(std::min<uint64_t>(max_br, INT32_MAX));
  // Used as the replacement value and in the message. The rate counterpart matters in practice:
  // AVC level 62 with profile 5 allows 2.4 billion, more than a signed 32-bit field can hold.
  const uint32_t cpb_field = static_cast<uint32_t>(std::min<uint64_t>(max_cpb, UINT32_MAX));
  // A judge of its own over the caller's buffers. Texts arrive directly, but its warned flag is
  // local and has to be passed on through p_warned.
  judge j{p_err, max_err_len, p_warn};
  // Pure CRF has no upper rate, so it could exceed any level. It is capped by setting average and
  // peak to the level's limit with a one second buffer; for HEVC level 41 in the main tier that is
  // 20000000 bits per second.
  if (B->i8crf != -1 && B->i32vbvBufferSize == 0)
  {
    j.warning("Level (%.1f): Switched crf to capped crf to be compliant with the level", level);
    B->i32bitRate = br_field;
    B->ui32vbvMaxRate = static_cast<uint32_t>(std::min<uint64_t>(max_br, UINT32_MAX));
    B->i32vbvBufferSize = 1000;
  } else if (B->i8crf == -1 && B->ui8rcEnable == 0)
  {
    j.warning("Enabled rate control because level parameter is used");
    B->ui8rcEnable = 1;
    p_param->cfg_enc_params.rc.enable_rate_control = 1;
    B->i32vbvBufferSize = 1000;
  }
  // Passed on here because the two limits below can return early, and again at the end for
  // warnings raised after them.
  if (p_warned && j.warned)
    *p_warned = 1;
  if (samples > max_pic)
  {
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid Encoder Level (%.1f): picture size %u exceeds supported limits %u", level,
        samples, max_pic);
  }
  if (rate > max_rate)
  {
    return j.fail(NI_RETCODE_INVALID_PARAM, "Invalid Encoder Level (%.1f): picture sample rate %lu exceeds supported limits %lu",
        level, static_cast<unsigned long>(rate), static_cast<unsigned long>(max_rate));
  }
  // Compared in 64 bits because the limit may be above the range of the signed field.
  if (static_cast<int64_t>(B->i32bitRate) > static_cast<int64_t>(max_br))
  {
    j.warning("Level (%.1f): bitrate %d exceeds supported limit. Changed it to maximum %u", level, B->i32bitRate,
         static_cast<unsigned>(br_field));
    B->i32bitRate = br_field;
  }
  if (B->ui32vbvMaxRate > max_cpb)
  {
    j.warning("Level (%.1f): vbvMaxRate %u exceeds supported limit. Changed it to maximum %u", level, B->ui32vbvMaxRate,
         cpb_field);
    B->ui32vbvMaxRate = cpb_field;
  }
  // Only sets the flag and leaves it alone otherwise, so a warning from before the call is not
  // lost.
  if (p_warned && j.warned)
    *p_warned = 1;
  return 0;
}

// Checks the parts of the core that do not depend on the codec: the custom GOP pictures, the
// picture alignment that coding unit sizes need, and the conformance window. It clears the
// caller's buffer first, so warnings must be kept elsewhere until it has run.
int ni_check_common_params(ni_core_config_t *p_core, ni_xcoder_params_t *p_param, char *p_param_err,
                           uint32_t max_err_len)
{
  if (!p_core || !p_param || !p_param_err)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", "ni_check_common_params");
    return NI_RETCODE_INVALID_PARAM;
  }
  // The length is tested because subtracting 1 from 0 would wrap to a huge count.
  if (max_err_len)
    memset(p_param_err, 0, max_err_len - 1);
  // No warning buffer, since the checks below only fail or pass.
  judge j{p_param_err, max_err_len, nullptr};
  const ni_enc_custom_gop_params_t &gop = p_core->custom_gop_params;
  const int S = gop.custom_gop_size;
  constexpr int kGop = NI_RETCODE_PARAM_ERROR_CUSTOM_GOP;
  // Size 0 means no custom GOP, in which case the picture entries are not looked at.
  if (S != 0)
  {
    // Beyond the record's pictures no value can be checked.
    if (S < 0 || S > NI_MAX_GOP_PIC_PARAMS)
      return j.fail(kGop, "Invalid custom gop parameters: poc_offset is invalid");
    for (int i = 0; i < S; i++)
    {
      const ni_enc_pic_param_t &pic = gop.pic_param[i];
      if (pic.temporal_id > 6)
        return j.fail(kGop, "Invalid custom gop parameters: temporal_id larger than 7");
      if (pic.temporal_id < 0)
        return j.fail(kGop, "Invalid custom gop parameters: temporal_id is negative");
      // The count is limited to the four slots of the array. A negative count makes the loop run
      // zero times.
      const int n = std::min(pic.num_ref_pics, NI_MAX_REF_PIC);
      for (int r = 0; r < n; r++)
        if (pic.rps[r].ref_pic == 0)
          return j.fail(kGop, "Invalid custom gop parameters: ref pic delta cannot be 0");
      // Covers slots beyond num_ref_pics too, so a reference filled in past the count still has to
      // be complete.
      for (int r = 0; r < NI_MAX_REF_PIC; r++)
      {
        const bool tested = pic.rps[r].ref_pic != 0 || (r == 0 && pic.num_ref_pics > 0);
        if (tested && pic.rps[r].ref_pic_used == -1)
        {
          ni_log(NI_LOG_ERROR, "g%drefPic%d specified without g%drefPic%dUsed specified!\n", i, r, i, r);
          // The sender logs the buffer; leave it the reason rather than nothing.
          return j.fail(kGop, "g%drefPic%d specified without g%drefPic%dUsed specified!", i, r, i, r);
        }
      }
    }
    // The offsets are judged relative to their smallest value, so the test is for a gapless run
    // and not for a particular start.
    int lowest = gop.pic_param[0].poc_offset;
    for (int i = 1; i < S; i++)
      lowest = std::min(lowest, gop.pic_param[i].poc_offset);
    bool seen[NI_MAX_GOP_PIC_PARAMS] = {};
    for (int i = 0; i < S; i++)
    {
      // Distance from the smallest offset, used as a slot number. For 4, 2, 1, 3 the slots are 3,
      // 1, 0, 2 and each is taken once; 1, 2, 2, 4 hits slot 1 twice and fails. The 64-bit
      // difference keeps extreme offsets from overflowing, and the bound is tested before the
      // array is read.
      const int64_t k = static_cast<int64_t>(gop.pic_param[i].poc_offset) - lowest;
      if (k >= S || seen[k])
        return j.fail(kGop, "Invalid custom gop parameters: poc_offset is invalid");
      seen[k] = true;
    }
  }
  // Alignment matters only when the caller picks the coding tools; the recommended settings are
  // not tested against it.
  if (p_core->use_recommend_enc_params == 0)
  {
    const int W = p_param->source_width, H = p_param->source_height;
    const int mode = p_core->cu_size_mode;
    // The smallest enabled unit decides the alignment. With 8x8 enabled nothing is required; each
    // smaller size that is off raises the demand to 8, then 16, then 32. Mode 4 with 1920 x 1080
    // passes the test for 8 and fails at 16, as 1080 leaves a remainder of 8.
    if (!(mode & 1))
    {
      if (W % 8 || H % 8)
        return j.fail(NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_8X8_EN,
                      "Invalid use_recommend_enc_params and cu_size_mode: picture width and height must be aligned "
                      "with 8 pixels when enable CU8x8 of cu_size_mode. Recommend to set cu_size_mode |= 0x1 (CU8x8)");
      if (!(mode & 2))
      {
        if (W % 16 || H % 16)
          return j.fail(NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_16X16_EN,
                        "Invalid use_recommend_enc_params and cu_size_mode: picture width and height must be aligned "
                        "with 16 pixels when enable CU16x16 of cu_size_mode. Recommend to set cu_size_mode |= 0x2 "
                        "(CU16x16)");
        // Reached with both smaller sizes off. If 32x32 is off too, the mask is empty and the
        // strictest alignment applies.
        if (!(mode & 4) && (W % 32 || H % 32))
          return j.fail(NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_32X32_EN,
                        "Invalid use_recommend_enc_params and cu_size_mode: picture width and height must be aligned "
                        "with 32 pixels when enable CU32x32 of cu_size_mode. Recommend to set cu_size_mode |= 0x4 "
                        "(CU32x32)");
      }
    }
  }
  struct
  {
    int32_t value;
    int code;
    const char *range;
    const char *odd;
  } windows[] = {
      {p_core->conf_win_top, NI_RETCODE_PARAM_ERROR_CONF_WIN_TOP, "Invalid conf_win_top: out of range",
       "Invalid conf_win_top: not multiple of 2"},
      {p_core->conf_win_bottom, NI_RETCODE_PARAM_ERROR_CONF_WIN_BOT, "Invalid conf_win_bottom: out of range",
       "Invalid conf_win_bottom: not multiple of 2"},
      {p_core->conf_win_left, NI_RETCODE_PARAM_ERROR_CONF_WIN_L, "Invalid conf_win_left: out of range",
       "Invalid conf_win_left: not multiple of 2"},
      {p_core->conf_win_right, NI_RETCODE_PARAM_ERROR_CONF_WIN_R, "Invalid conf_win_right: out of range",
       "Invalid conf_win_right: not multiple of 2"},
  };
  // Range comes before parity, so a negative odd value is reported as out of range. The table
  // order fixes which side is reported first.
  for (const auto &w : windows)
  {
    // The cast turns negative offsets into values far above 8192.
    if (static_cast<uint32_t>(w.value) > 8192)
      return j.fail(w.code, "%s", w.range);
    if (w.value & 1)
      return j.fail(w.code, "%s", w.odd);
  }
  return 0;
}

// Final consistency test of the rate control fields. It changes nothing in the block and, like the
// common check, clears the caller's buffer before testing.
int ni_check_ratecontrol_params(ni_enc_config_t *p_config, char *p_param_err, uint32_t max_err_len)
{
  if (!p_config || !p_param_err)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", "ni_check_ratecontrol_params");
    return NI_RETCODE_INVALID_PARAM;
  }
  if (max_err_len)
    memset(p_param_err, 0, max_err_len - 1);
  judge j{p_param_err, max_err_len, nullptr};
  const ni_core_config_t &core = p_config->core;
  if (static_cast<uint32_t>(core.roi_enable) > 1)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "Invalid roiEnable: out of range");
  // Both features steer the QP within a picture, so only one of them may be active.
  if (core.roi_enable == 1 && core.enable_hvs_qp)
    return j.fail(NI_RETCODE_PARAM_INVALID_VALUE, "hvsQPEnable and roiEnable: not mutually exclusive");
  // The limits are only used by rate control, so crossed values do not matter while it is off.
  // Equal limits are allowed and pin the QP.
  if (p_config->ui8rcEnable == 1 && (core.minQpP > core.maxQpP || core.minQpB > core.maxQpB))
    return j.fail(NI_RETCODE_PARAM_ERROR_MX_QP,
                  "Invalid min_qp(P/B) and max_qp(P/B): min_qp cannot be larger than max_qp");
  return 0;
}

// Runs the rules in a fixed order, stopping at the first error with its text in p_param_err. Rules
// also correct the block and the parameters as they go, so both may have changed even when an
// error is returned. A warning result means that the block is usable and that the buffer holds the
// last warning.
int ni_validate_custom_template(ni_session_context_t *p_ctx, ni_enc_config_t *p_config, ni_xcoder_params_t *p_param,
                                char *p_param_err, uint32_t max_err_len)
{
  if (!p_ctx || !p_config || !p_param || !p_param_err)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", "ni_validate_custom_template");
    return NI_RETCODE_INVALID_PARAM;
  }
  if (max_err_len)
    memset(p_param_err, 0, max_err_len);
  warn_text text;
  if (!text.p)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Cannot allocate the warning text\n", "ni_validate_custom_template");
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  // Errors go straight to the caller's buffer, while warnings wait in the private text; otherwise
  // a later error or a clearing check would mix with them.
  judge j{p_param_err, max_err_len, text.p};
  ni_session_context_t *C = p_ctx;
  ni_enc_config_t *B = p_config;
  ni_xcoder_params_t *P = p_param;
  int rc;

  // These three come first because the rest depends on a non-zero frame rate and a bounded picture
  // size.
  if ((rc = check_frame_rate_and_size(j, B, P)) || (rc = check_crop(j, C, B, P)) ||
      (rc = check_input_format(j, C, B, P)))
    return rc;
  // Level 0 means not given. The check may turn on rate control or a buffer, so it has to precede
  // the rules on CRF, rate control and VBV that read them.
  if (P->cfg_enc_params.level_idc != 0)
  {
    int idx = -1;
    if (ni_enc_level_index(P->cfg_enc_params.level_idc, C->codec_format, &idx))
      return j.fail(NI_RETCODE_PARAM_ERROR_OOR, "Invalid Encoder Level: out of range");
    if (ni_check_level_tier_compliance(P->cfg_enc_params.level_idc, C, B, P, j.err, j.warn, j.len, &j.warned, idx))
      return NI_RETCODE_INVALID_PARAM;
  }
  // check_lookahead works on the preset index and the expansion on its result, so expanding comes
  // last in this chain.
  if ((rc = check_gop(j, C, B, P)) || (rc = check_codec_only(j, C, B, P)) || (rc = check_lookahead(j, B, P)) ||
      (rc = expand_gop_preset(j, B)))
    return rc;
  // Needs the GOP size and low delay flag just filled in, and sees them before spatial layers
  // replace them.
  new_rate_control(C, B);
  // Both detectors depend on consecutive P pictures from preset 9 and on newer firmware. They are
  // switched off together, even if only one was requested.
  if (B->ui8stillImageDetectLevel || B->ui8sceneChangeDetectLevel)
  {
    if (!(B->core.gop_preset_index == 9 && ni_fw_api_at_least(C, "6rm")))
    {
      j.warning("StillImageDetect or SceneChangeDetect only support gopPresetIdx=9 with FW > 6rm\n");
      B->ui8stillImageDetectLevel = 0;
      B->ui8sceneChangeDetectLevel = 0;
    }
  }
  // Outside the condition above on purpose of order: the layer count must be accepted before the
  // number of operating levels is compared with it.
  if ((rc = check_spatial_layers(j, C, B)) || (rc = check_av1_op_levels(j, C, B, P)))
    return rc;
  // Capped CRF means CRF with a buffer. The lookahead must be set by the caller, since the depth
  // CRF receives by default comes later; a buffer supplied by the level check does count.
  if (B->ui8crfMaxIframeEnable && !(B->i8crf >= 0 && B->i32vbvBufferSize != 0 && B->ui8LookAheadDepth))
    return j.fail(NI_RETCODE_INVALID_PARAM, "crfMaxIframeEnable is only supported in Capped CRF mode with lookahead enabled");
  // An unlisted format has no rules of its own and goes on to the common ones.
  switch (C->codec_format)
  {
    case NI_CODEC_FORMAT_H265: rc = check_hevc(j, C, B, P); break;
    case NI_CODEC_FORMAT_AV1: rc = check_av1(j, B, P); break;
    case NI_CODEC_FORMAT_H264: rc = check_avc(j, C, B); break;
    case NI_CODEC_FORMAT_JPEG: rc = check_jpeg(j, B, P); break;
    default: rc = 0; break;
  }
  if (rc)
    return rc;
  // The order carries dependencies: low delay scales the intra period before intra refresh
  // compares it, the HRD step supplies a buffer before check_vbv tests it, and the final ranges
  // see the corrected values.
  if ((rc = check_general_ranges(j, B, P)) || (rc = check_low_delay(j, B, P)) ||
      (rc = check_max_frame_size(j, C, B, P)) || (rc = check_intra_refresh(j, C, B)) ||
      (rc = check_hrd_filler(j, B, P)) || (rc = check_vbv(j, B)) || (rc = check_long_term(j, B)) ||
      (rc = check_codec_corrections(j, C, B, P)) || (rc = check_bitstream_features(j, C, B, P)) ||
      (rc = check_final_ranges(j, C, B)))
    return rc;
  // Both calls clear the caller's buffer again, which loses nothing because no error has been
  // written at this point and warnings are still in the private text.
  if ((rc = ni_check_common_params(&B->core, P, p_param_err, max_err_len)) ||
      (rc = ni_check_ratecontrol_params(B, p_param_err, max_err_len)))
    return rc;
  if (j.warned)
  {
    // Copied last, and through a fixed format so that percent signs in the text are not
    // interpreted. The shorter of the two buffer sizes limits the copy.
    put(p_param_err, std::min<uint32_t>(max_err_len, NI_ENC_VALIDATE_WARN_LEN), "%s", j.warn);
    return NI_RETCODE_PARAM_WARN;
  }
  return NI_RETCODE_SUCCESS;
}
