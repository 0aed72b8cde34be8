// Decoder configuration block: template, validation and the configuration
// command.
#include "ni_dec_config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "ni_device_api_priv.h"
#include "ni_nvme.h"
#include "ni_util.h"

// Builds the decoder configuration block from the session's parameters, checks it and writes it to
// the device. ni_config_instance_set_decoder_params drives this: it allocates a zeroed payload,
// has ni_set_custom_dec_template fill it, has ni_validate_custom_dec_template judge the result,
// and sends it only if no error was found. The template step replaces some settings that the
// firmware is too old for, so validation sees the values that would be sent. The asserts pin the
// byte layout of the block, since it goes out as raw memory.
static_assert(sizeof(ni_decoder_output_config_t) == 20, "decoder output record layout");
// The crop rectangle takes four 16-bit values from byte 8 to 15, and the output size two more from
// 16 to 19, which makes the 20 bytes asserted above. In the size record height comes before width,
// the reverse of the order in the input parameters.
static_assert(offsetof(ni_decoder_output_config_t, ui8Force8Bit) == 1 &&
                  offsetof(ni_decoder_output_config_t, ui8CropMode) == 2 &&
                  offsetof(ni_decoder_output_config_t, ui8ScaleEnabled) == 3 &&
                  offsetof(ni_decoder_output_config_t, ui8SemiPlanarEnabled) == 4 &&
                  offsetof(ni_decoder_output_config_t, ui8EnablePpuScaleAdapt) == 5 &&
                  offsetof(ni_decoder_output_config_t, ui8EnablePpuScaleLimit) == 6 &&
                  offsetof(ni_decoder_output_config_t, ui8ScaleResCeil) == 7 &&
                  offsetof(ni_decoder_output_config_t, sCroppingRectable) == 8 &&
                  offsetof(ni_decoder_output_config_t, sOutputPictureSize) == 16 &&
                  offsetof(ni_decoder_output_picture_size_t, i16Height) == 0 &&
                  offsetof(ni_decoder_output_picture_size_t, i16Width) == 2,
              "decoder output record layout");
// Three output records of 20 bytes starting at 20 end at 80, which is where ui8EcPolicy must
// follow. A new field in the middle or another output count would shift everything behind it and
// stop the build here.
static_assert(offsetof(ni_dec_config_t, ui8UduSeiEnabled) == 1 &&
                  offsetof(ni_dec_config_t, ui16MaxSeiDataSize) == 2 &&
                  offsetof(ni_dec_config_t, ui32FrameRateNum) == 4 &&
                  offsetof(ni_dec_config_t, ui32FrameRateDen) == 8 && offsetof(ni_dec_config_t, ui8MCMode) == 12 &&
                  offsetof(ni_dec_config_t, ui8DisablePictureReordering) == 13 &&
                  offsetof(ni_dec_config_t, ui8EnablelowDelayCheck) == 14 &&
                  offsetof(ni_dec_config_t, ui8MaxExtraHwFrameCnt) == 15 &&
                  offsetof(ni_dec_config_t, ui32MaxPktSize) == 16 &&
                  offsetof(ni_dec_config_t, asOutputConfig) == 20 &&
                  offsetof(ni_dec_config_t, ui8EcPolicy) == 80 &&
                  offsetof(ni_dec_config_t, ui8EnableAdvancedEc) == 81 &&
                  offsetof(ni_dec_config_t, ui8DisableAdaptiveBuffers) == 82 &&
                  offsetof(ni_dec_config_t, ui8ReduceDpbDelay) == 83 &&
                  offsetof(ni_dec_config_t, ui32SourceWidth) == 84 &&
                  offsetof(ni_dec_config_t, ui32SourceHeight) == 88 &&
                  offsetof(ni_dec_config_t, ui32ErrRatioThreshold) == 92 &&
                  offsetof(ni_dec_config_t, ui8SurviveStreamErr) == 96,
              "decoder configuration block layout");
// The configuration command sends NI_DATA_BUFFER_LEN bytes and the block is written at the start
// of that buffer, so a larger block would run past the allocation.
static_assert(sizeof(ni_dec_config_t) <= NI_DATA_BUFFER_LEN, "decoder configuration block fits its payload");

namespace {

constexpr const char *kTemplateFn = "ni_set_custom_dec_template";
constexpr const char *kValidateFn = "ni_validate_custom_dec_template";
constexpr size_t kWarnLen = 512;

bool below(const ni_session_context_t *ctx, const char *ver)
{
  return !ni_fw_api_at_least(ctx, ver);
}

// Saturates instead of wrapping: -2 becomes 0 and 70000 becomes 65535. Callers pass 64-bit values
// so that the sums before it can't overflow.
uint16_t clamp_u16(int64_t v)
{
  return static_cast<uint16_t>(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));
}

// The signed counterpart, where 40000 becomes 32767. Negative values survive, as scaled_dimension
// may need them.
int16_t clamp_i16(int64_t v)
{
  return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : (v > INT16_MAX ? INT16_MAX : v));
}

// A crop origin moved inside the picture when the rectangle would run past it.
uint16_t crop_origin(int32_t given, int32_t extent, int32_t limit)
{
  // Offsets are rounded down to even, so 101 becomes 100. With a limit of 1920 and an extent of
  // 1280, an origin of 700 would end at 1980 and is moved to 640. The test reads the origin as an
  // unsigned 16-bit value, so -1 counts as 65535 and is moved in the same way. An extent above the
  // limit gives origin 0.
  const int64_t even = static_cast<int64_t>(given) & ~int64_t(1);
  if (static_cast<int64_t>(static_cast<uint16_t>(given)) + extent > limit)
    return clamp_u16(static_cast<int64_t>(limit) - extent);
  return clamp_u16(even);
}

// Rounds away from zero to an even number: 1279 becomes 1280, and -3 becomes -4 where negative
// values are accepted. Otherwise a negative value turns into 0, which fill_output reads as not
// set.
int16_t scaled_dimension(int32_t v, bool signed_ok)
{
  if (v >= 0)
    return clamp_i16((static_cast<int64_t>(v) + 1) & ~int64_t(1));
  return signed_ok ? clamp_i16(static_cast<int64_t>(v) & ~int64_t(1)) : 0;
}

// Fills one output record from the parameters of output k. The record and k can differ, because
// the caller may have swapped outputs 1 and 2. The values are only converted and adjusted here;
// rejecting them is left to judge_output.
void fill_output(ni_decoder_output_config_t *o, const ni_dec_input_params_t *d, int k, int32_t W, int32_t H,
                 bool signed_scale)
{
  o->ui8Force8Bit = static_cast<uint8_t>(d->force_8_bit[k]);
  o->ui8SemiPlanarEnabled = static_cast<uint8_t>(d->semi_planar[k]);
  o->ui8CropMode = static_cast<uint8_t>(d->crop_mode[k]);
  // Width and height are rounded down to even first, as the origins below are fitted to the
  // rounded size. The parameters are in the order width, height, x, y, while the record wants x,
  // y, width, height.
  const int32_t cw = d->crop_whxy[k][0] & ~1;
  const int32_t ch = d->crop_whxy[k][1] & ~1;
  o->sCroppingRectable.ui16XYWH[0] = crop_origin(d->crop_whxy[k][2], cw, W);
  o->sCroppingRectable.ui16XYWH[1] = crop_origin(d->crop_whxy[k][3], ch, H);
  o->sCroppingRectable.ui16XYWH[2] = clamp_u16(cw);
  o->sCroppingRectable.ui16XYWH[3] = clamp_u16(ch);
  // The general setting wins over the per-output edge setting. Only when it is 0 do the edge
  // values 1 and 2 select modes 3 and 4.
  if (d->enable_ppu_scale_adapt)
    o->ui8EnablePpuScaleAdapt = static_cast<uint8_t>(d->enable_ppu_scale_adapt);
  else if (d->scale_long_short_edge[k] == 1)
    o->ui8EnablePpuScaleAdapt = 3;
  else if (d->scale_long_short_edge[k] == 2)
    o->ui8EnablePpuScaleAdapt = 4;
  else
    o->ui8EnablePpuScaleAdapt = 0;
  o->ui8EnablePpuScaleLimit = static_cast<uint8_t>(d->enable_ppu_scale_limit);
  const int32_t round = d->scale_round[k];
  // Decides whether the ceiling is sent reduced by one. A rounding setting other than 0 and -1
  // always reduces it, 0 never does, and -1 leaves it to the adapt mode, where 1 and 2 reduce. A
  // ceiling of 16 is thus sent as 15 with a setting of 1, and as 16 with 0.
  const bool ceil_less = (round != -1 && round != 0) ||
                         (round == -1 && (d->enable_ppu_scale_adapt == 1 || d->enable_ppu_scale_adapt == 2));
  o->ui8ScaleResCeil = static_cast<uint8_t>(ceil_less ? d->scale_resolution_ceil[k] - 1 : d->scale_resolution_ceil[k]);
  o->sOutputPictureSize.i16Width = scaled_dimension(d->scale_wh[k][0], signed_scale);
  o->sOutputPictureSize.i16Height = scaled_dimension(d->scale_wh[k][1], signed_scale);
  // Tested on the converted sizes, so a negative size that was turned into 0 doesn't switch
  // scaling on. One side different from 0 is enough.
  o->ui8ScaleEnabled = (o->sOutputPictureSize.i16Width != 0 || o->sOutputPictureSize.i16Height != 0) ? 1 : 0;
}

void print_block(const ni_session_context_t *ctx, const ni_dec_config_t *b)
{
  ni_log2(ctx, NI_LOG_DEBUG, "ui8HWFrame = %d\n", b->ui8HWFrame);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8MCMode = %d\n", b->ui8MCMode);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8UduSeiEnabled = %d\n", b->ui8UduSeiEnabled);
  ni_log2(ctx, NI_LOG_DEBUG, "ui16MaxSeiDataSize = %d\n", b->ui16MaxSeiDataSize);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8DisablePictureReordering = %d\n", b->ui8DisablePictureReordering);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8Enabled0 = %d\n", b->asOutputConfig[0].ui8Enabled);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8Enabled1 = %d\n", b->asOutputConfig[1].ui8Enabled);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8Enabled2 = %d\n", b->asOutputConfig[2].ui8Enabled);
  ni_log2(ctx, NI_LOG_DEBUG, "ui32MaxPktSize = %u\n", b->ui32MaxPktSize);
  for (int i = 0; i < NI_MAX_NUM_OF_DECODER_OUTPUTS; i++)
  {
    const ni_decoder_output_config_t &o = b->asOutputConfig[i];
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8Force8Bit %d\n", i, o.ui8Force8Bit);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8SemiPlanarEnabled %d\n", i, o.ui8SemiPlanarEnabled);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8CropMode %d\n", i, o.ui8CropMode);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] sCroppingRectable.ui16XYWH %d,%d - %d x %d\n", i,
            o.sCroppingRectable.ui16XYWH[0], o.sCroppingRectable.ui16XYWH[1], o.sCroppingRectable.ui16XYWH[2],
            o.sCroppingRectable.ui16XYWH[3]);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] sOutputPictureSize.i16Width x height %d x %d\n", i,
            o.sOutputPictureSize.i16Width, o.sOutputPictureSize.i16Height);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8ScaleEnabled %d\n", i, o.ui8ScaleEnabled);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8EnablePpuScaleAdapt %u\n", i, o.ui8EnablePpuScaleAdapt);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8EnablePpuScaleLimit %u\n", i, o.ui8EnablePpuScaleLimit);
    ni_log2(ctx, NI_LOG_DEBUG, "[%d] ui8ScaleResCeil %u\n", i, o.ui8ScaleResCeil);
  }
  ni_log2(ctx, NI_LOG_DEBUG, "ui8MaxExtraHwFrameCnt %u\n", b->ui8MaxExtraHwFrameCnt);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8EcPolicy = %u\n", b->ui8EcPolicy);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8EnableAdvancedEc = %u\n", b->ui8EnableAdvancedEc);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8EnablelowDelayCheck = %u\n", b->ui8EnablelowDelayCheck);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8DisableAdaptiveBuffers = %u\n", b->ui8DisableAdaptiveBuffers);
  ni_log2(ctx, NI_LOG_DEBUG, "ui32ErrRatioThreshold = %u\n", b->ui32ErrRatioThreshold);
  ni_log2(ctx, NI_LOG_DEBUG, "ui8ReduceDpbDelay = %u\n", b->ui8ReduceDpbDelay);
}

// Cuts the text to the caller's buffer and always terminates it. A length of 0 writes nothing. msg
// must not be null, so each failing rule has to set one.
void bounded_message(char *dst, uint32_t len, const char *msg)
{
  if (len > 0)
    snprintf(dst, len, "%s", msg);
}

// The rules of one output record: 0, a negative code with *msg set, or 0 with
// *warn set for a warning.
int judge_output(const ni_dec_config_t *b, const ni_decoder_output_config_t *o, uint32_t codec, int64_t W, int64_t H,
                 const char **msg, const char **warn)
{
  // The 16-bit fields are widened to 64 bits, so the sums and differences below can't wrap,
  // whatever the block holds.
  const int64_t x = o->sCroppingRectable.ui16XYWH[0], y = o->sCroppingRectable.ui16XYWH[1];
  const int64_t cw = o->sCroppingRectable.ui16XYWH[2], ch = o->sCroppingRectable.ui16XYWH[3];
  const int64_t sw = o->sOutputPictureSize.i16Width, sh = o->sOutputPictureSize.i16Height;
  // Crop fields are judged in mode 2 only; in other modes their content is ignored. The order of
  // the tests decides which message the user gets when several rules are broken.
  if (o->ui8CropMode == 2)
  {
    // The room right of and below the origin must hold the minimum window. With a width of 1920
    // and x at 1880 only 40 columns are left, which is refused.
    if (W - x < NI_DEC_CROP_MIN_WINDOW || H - y < NI_DEC_CROP_MIN_WINDOW)
    {
      *msg = "Invalid crop offset: extends past 48x48 minimum window";
      return NI_RETCODE_PARAM_ERROR_OOR;
    }
    if (cw < NI_DEC_CROP_MIN_WINDOW || ch < NI_DEC_CROP_MIN_WINDOW)
    {
      *msg = "Invalid crop w or h: must be at least 48x48 minimum window";
      return NI_RETCODE_PARAM_ERROR_TOO_SMALL;
    }
    if (ch > H || cw > W)
    {
      *msg = "Invalid crop w or h: must be smaller than input";
      return NI_RETCODE_PARAM_ERROR_OOR;
    }
    // fill_output already moves origins inside the picture, so this rule mainly guards a block
    // that was filled or changed in another way.
    if (x + cw > W || y + ch > H)
    {
      *msg = "Invalid crop rect: must fit in input";
      return NI_RETCODE_PARAM_ERROR_OOR;
    }
    if (!o->ui8Enabled)
      *warn = "crop param used but output not enabled!";
  }
  if (o->ui8ScaleEnabled)
  {
    // One side may be 0 as long as no adapt mode is set. With an adapt mode both sides are needed.
    if ((sw == 0 || sh == 0) && o->ui8EnablePpuScaleAdapt)
    {
      *msg = "Invalid scale dimensions: zero";
      return NI_RETCODE_PARAM_ERROR_TOO_SMALL;
    }
    // Negative sizes pass this test, since they are below any picture size.
    if (o->ui8EnablePpuScaleLimit == 1 && (sw > W || sh > H))
    {
      *msg = "Invalid scale value: downscale only";
      return NI_RETCODE_PARAM_INVALID_VALUE;
    }
    // When cropping and scaling are combined, the scaled size is measured against the crop window
    // and not the source. A 1280x720 window can't be scaled to 1920x1080 even if the source is
    // larger.
    if (o->ui8CropMode == 2 && (sh > ch || sw > cw))
    {
      *msg = "Invalid scale dimensions: downscale only after cropping";
      return NI_RETCODE_PARAM_ERROR_OOR;
    }
    if (!o->ui8Enabled)
      *warn = "scale param used but output not enabled!";
  }
  // Settings on a disabled output have no effect, so they lead to a warning and not an error. This
  // text replaces a crop or scale warning set above for the same output.
  if (!o->ui8Enabled && (o->ui8Force8Bit || o->ui8SemiPlanarEnabled))
    *warn = "force8bit or semiPlanar used but output not enabled!";
  // Tiled output has rules of its own, judged only on enabled outputs.
  if (o->ui8Enabled && o->ui8SemiPlanarEnabled == 2)
  {
    if (!b->ui8HWFrame)
    {
      *msg = "Invalid pairing: out=HW must be set with tiled format";
      return NI_RETCODE_PARAM_INVALID_VALUE;
    }
    if (codec == 2)
    {
      *msg = "Invalid pairing: VP9 not compatible with tiled format";
      return NI_RETCODE_PARAM_INVALID_VALUE;
    }
    // The size that leaves the last stage counts: the scaled size if scaling is on, otherwise the
    // crop window. With neither, no size is tested here.
    if (o->ui8ScaleEnabled)
    {
      // A height of 130 fails because it leaves a remainder of 2, and 132 passes. The lower bound
      // also refuses 0 and negative heights.
      if (sh % 4 != 0 || sh < 128)
      {
        *msg = "Invalid scale height: mult of 4 only, >= 128";
        return NI_RETCODE_PARAM_INVALID_VALUE;
      }
      if (sw % 4 != 0 || sw < 144)
      {
        *msg = "Invalid scale width: mult of 128 only, >= 144";
        return NI_RETCODE_PARAM_INVALID_VALUE;
      }
    } else if (o->ui8CropMode == 2)
    {
      if (ch % 4 != 0 || ch < 128)
      {
        *msg = "Invalid crop height: mult of 4 only, >= 128";
        return NI_RETCODE_PARAM_INVALID_VALUE;
      }
      if (cw % 4 != 0 || cw < 144)
      {
        *msg = "Invalid crop width: mult of 128 only, >= 144";
        return NI_RETCODE_PARAM_INVALID_VALUE;
      }
    }
    if (o->ui8Force8Bit)
    {
      *msg = "Force 8 bit: not supported with tiled format\n";
      return NI_RETCODE_PARAM_INVALID_VALUE;
    }
  }
  return NI_RETCODE_SUCCESS;
}

} // namespace

extern "C" {

// Uses the given packet size, or an estimate from the picture size if that is 0, and moves it up
// to a multiple of NI_DEC_PKT_SIZE_UNIT. The masks work only while the unit is a power of two.
uint32_t ni_dec_max_pkt_size(uint32_t pkt_size, int32_t width, int32_t height)
{
  // Wide enough for any two ints times 3: a 65535 x 65535 entry overflows 32
  // bits, INT_MAX x INT_MAX x 3 overflows 64, and the unit added on top could
  // wrap.
  const uint64_t cap = UINT32_MAX & ~uint64_t(NI_DEC_PKT_SIZE_UNIT - 1);
  uint64_t size = pkt_size;
  if (size == 0)
  {
    // Three quarters of a byte per pixel: 1920x1080 gives 1555200. A zero or negative area counts
    // as 0, so the result is then a single unit.
    const __int128 area = static_cast<__int128>(width) * height * 3 / 4;
    size = area <= 0 ? 0 : area > cap ? cap : static_cast<uint64_t>(area);
  }
  // Rounds down and then adds one unit, so a size that is already a multiple also grows by a full
  // unit and the result is always larger than the input, except at the cap.
  const uint64_t v = (size & ~uint64_t(NI_DEC_PKT_SIZE_UNIT - 1)) + NI_DEC_PKT_SIZE_UNIT;
  return static_cast<uint32_t>(v > cap ? cap : v);
}

// Some fields, such as ui8ReduceDpbDelay, are written only under a condition, so the block should
// come in zeroed. Besides the block, this changes the context's force_low_delay and may reset
// reduce_dpb_delay in the parameters.
void ni_set_custom_dec_template(ni_session_context_t *p_ctx, ni_dec_config_t *p_config,
                                ni_xcoder_params_t *p_param, uint32_t max_pkt_size)
{
  // Returns without any sign to the caller beyond the log, and the block stays as it was.
  if (!p_ctx || !p_config || !p_param)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", kTemplateFn);
    return;
  }
  ni_dec_input_params_t *d = &p_param->dec_input_params;
  const int32_t W = p_param->source_width, H = p_param->source_height;
  ni_dec_config_t *b = p_config;

  b->ui8HWFrame = static_cast<uint8_t>(d->hwframes);
  b->ui8MCMode = static_cast<uint8_t>(d->mcmode);
  // Either the context or the parameters can ask for user data; one of them is enough.
  b->ui8UduSeiEnabled = (p_ctx->enable_user_data_sei_passthru || d->enable_user_data_sei_passthru) ? 1 : 0;
  b->ui16MaxSeiDataSize = NI_DEC_MAX_SEI_DATA_SIZE;
  b->ui8DisablePictureReordering = d->decoder_low_delay >= 1 ? 1 : 0;
  p_ctx->force_low_delay = d->force_low_delay;
  b->ui8EnablelowDelayCheck = d->enable_low_delay_check == 1 ? 1 : 0;
  b->ui32SourceWidth = static_cast<uint32_t>(W);
  b->ui32SourceHeight = static_cast<uint32_t>(H);
  b->ui32MaxPktSize = ni_dec_max_pkt_size(max_pkt_size, W, H);

  // The rate comes from the parameters passed in; on every caller's path
  // they are the context's own record.
  b->ui32FrameRateNum = p_param->fps_number;
  b->ui32FrameRateDen = p_param->fps_denominator;
  ni_log2(p_ctx, NI_LOG_INFO, "%s height %d width %d fps_number %d fps_denominator %d\n", kTemplateFn, H, W,
          (int)p_param->fps_number, (int)p_param->fps_denominator);

  // Output 0 is always on, whatever the parameters say.
  b->asOutputConfig[0].ui8Enabled = 1;
  b->asOutputConfig[1].ui8Enabled = static_cast<uint8_t>(d->enable_out1);
  b->asOutputConfig[2].ui8Enabled = static_cast<uint8_t>(d->enable_out2);
  int index[NI_MAX_NUM_OF_DECODER_OUTPUTS] = {0, 1, 2};
  // With output 1 off and output 2 on, the enabled outputs would have a gap. The flags are swapped
  // and the index becomes {0, 2, 1}, so record 1 takes the parameters of output 2 and record 2
  // those of output 1. Only the block changes, not the parameters.
  if (!b->asOutputConfig[1].ui8Enabled && b->asOutputConfig[2].ui8Enabled)
  {
    b->asOutputConfig[1].ui8Enabled = 1;
    b->asOutputConfig[2].ui8Enabled = 0;
    index[1] = 2;
    index[2] = 1;
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "Output 2 used before output 1, Shifting output2 settings to output1 and disabling output 2\n");
  }
  // Older firmware gets 0 in place of a negative output size.
  const bool signed_scale = ni_fw_api_at_least(p_ctx, "6sT");
  for (int i = 0; i < NI_MAX_NUM_OF_DECODER_OUTPUTS; i++)
    fill_output(&b->asOutputConfig[i], d, index[i], W, H, signed_scale);

  b->ui8MaxExtraHwFrameCnt = static_cast<uint8_t>(d->max_extra_hwframe_cnt);
  // Only a warning: the value stays in the block, unlike the settings below that are replaced.
  if (b->ui8MaxExtraHwFrameCnt != NI_DEC_MAX_EXTRA_HWFRAME_UNSET && below(p_ctx, "6rB"))
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): maxExtraHwFrameCnt is not support for FW < 6rB\n", kTemplateFn);

  b->ui8EcPolicy = static_cast<uint8_t>(d->ec_policy);
  b->ui8EnableAdvancedEc = static_cast<uint8_t>(d->enable_advanced_ec);
  b->ui32ErrRatioThreshold = static_cast<uint32_t>(d->error_ratio_threshold);
  // From here on, values that older firmware doesn't support are replaced in the block by ones
  // that it does. The parameters keep the user's choice.
  if (b->ui8EnableAdvancedEc == 2 && below(p_ctx, "6rO"))
  {
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): (enableAdvancedEc == 2) is not support for FW < 6rO\n", kTemplateFn);
    b->ui8EnableAdvancedEc = 1;
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): reset enableAdvancedEc to %d\n", kTemplateFn, 1);
  }
  if (b->ui8EcPolicy == 5 && below(p_ctx, "6ri"))
  {
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): (EcPolicy == limited_error) not supported for FW < 6ri\n",
            kTemplateFn);
    b->ui8EcPolicy = 4;
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): reset EcPolicy to %d\n", kTemplateFn, 4);
  }
  // The threshold 10 is the value that older firmware is left with, so asking for exactly 10 gives
  // no warning.
  if (b->ui32ErrRatioThreshold != 10 && below(p_ctx, "6ri"))
  {
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): setting ecErrThreshold not supported for FW < 6ri\n", kTemplateFn);
    b->ui32ErrRatioThreshold = 10;
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): reset ecErrThreshold to %d\n", kTemplateFn, 10);
  }
  // Policy 6 needs newer firmware than policy 5, hence the separate test. Both fall back to 4.
  if (b->ui8EcPolicy == 6 && below(p_ctx, "6s1"))
  {
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): (EcPolicy == best_effort_out_dc) not supported for FW < 6s1\n",
            kTemplateFn);
    b->ui8EcPolicy = 4;
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): reset EcPolicy to %d\n", kTemplateFn, 4);
  }

  b->ui8DisableAdaptiveBuffers = static_cast<uint8_t>(d->disable_adaptive_buffers);
  b->ui8SurviveStreamErr = static_cast<uint8_t>(d->survive_stream_err);
  if (b->ui8SurviveStreamErr && below(p_ctx, "6rl"))
    ni_log2(p_ctx, NI_LOG_INFO, "Warning %s(): surviveStreamErr is not supported for FW < 6rl\n", kTemplateFn);

  // Sent only for H.264 on recent enough firmware. Otherwise the request is cleared in the
  // parameters themselves, so later readers see it as off, and the block's field isn't touched.
  if (d->reduce_dpb_delay)
  {
    if (p_ctx->codec_format == NI_CODEC_FORMAT_H264 && ni_fw_api_at_least(p_ctx, "6rs"))
    {
      b->ui8ReduceDpbDelay = static_cast<uint8_t>(d->reduce_dpb_delay);
    } else
    {
      ni_log2(p_ctx, NI_LOG_INFO, "Warning %s():Not support to reduce dpb delay and reset.\n", kTemplateFn);
      d->reduce_dpb_delay = 0;
    }
  }
  // Printed last, so that the log shows the values after all replacements.
  print_block(p_ctx, b);
}

// Judges a filled block without changing it. Returns success, NI_RETCODE_PARAM_WARN with a text if
// something is merely pointless, or the error of the first broken rule with its text.
int ni_validate_custom_dec_template(ni_xcoder_params_t *p_param, ni_session_context_t *p_ctx,
                                    ni_dec_config_t *p_config, char *p_param_err, uint32_t max_err_len)
{
  if (!p_config || !p_param_err || !p_ctx || !p_param)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", kValidateFn);
    return NI_RETCODE_INVALID_PARAM;
  }
  char *warning = static_cast<char *>(malloc(kWarnLen));
  if (!warning)
  {
    ni_log(NI_LOG_ERROR, "ERROR %d: %s() p_param_warn malloc failure\n", errno, kValidateFn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  // Cleared up front, so a success leaves an empty message and not one from an earlier call.
  if (max_err_len > 0)
    memset(p_param_err, 0, max_err_len);
  memset(warning, 0, kWarnLen);

  const ni_dec_config_t *b = p_config;
  const char *msg = nullptr;
  const char *warn = nullptr;
  int rc = NI_RETCODE_SUCCESS;
  // These rules concern the whole block and are tried in turn, so only the first one broken is
  // reported. Outputs 1 and 2 exist for hardware frames only.
  if (!b->ui8HWFrame && (b->asOutputConfig[1].ui8Enabled || b->asOutputConfig[2].ui8Enabled))
  {
    msg = "Incompatible output format: hw frame must be used if out1 or out2 used";
    rc = NI_RETCODE_INVALID_PARAM;
  } else if (p_param->ddr_priority_mode >= 0 && !ni_fw_api_at_least(p_ctx, "6e"))
  {
    msg = "ddr_priority_mode not supported on device with FW api version < 6.e";
    rc = NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION;
  } else if ((p_ctx->codec_format == 2 || p_ctx->codec_format == NI_CODEC_FORMAT_JPEG) &&
             b->ui8DisablePictureReordering)
  {
    msg = "LowDelay is not supported on jpeg/vp9 decoder";
    rc = NI_RETCODE_ERROR_LINESIZE_CHANGED;
  }
  bool warned = false;
  // Stops at the first output with an error. If an earlier rule has already failed, the loop
  // doesn't run at all and its message is kept.
  for (int i = 0; rc == NI_RETCODE_SUCCESS && i < NI_MAX_NUM_OF_DECODER_OUTPUTS; i++)
  {
    warn = nullptr;
    rc = judge_output(b, &b->asOutputConfig[i], p_ctx->codec_format, p_param->source_width,
                      p_param->source_height, &msg, &warn);
    if (rc == NI_RETCODE_SUCCESS && warn)
    {
      // A later output's warning replaces an earlier one, so if outputs 1 and 2 both have one, the
      // caller reads that of output 2.
      snprintf(warning, kWarnLen, "%s", warn);
      warned = true;
    }
  }
  // An error outranks warnings collected from outputs before it.
  if (rc != NI_RETCODE_SUCCESS)
    bounded_message(p_param_err, max_err_len, msg);
  else if (warned)
  {
    bounded_message(p_param_err, max_err_len, warning);
    rc = NI_RETCODE_PARAM_WARN;
  }
  free(warning);
  return rc;
}

ni_rc_t ni_config_instance_set_decoder_params(ni_session_context_t *p_ctx, uint32_t max_pkt_size)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_ctx->p_session_config)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  int rc = NI_RETCODE_SUCCESS;
  void *buf = nullptr;
  if (p_ctx->session_id == NI_INVALID_SESSION_ID)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    rc = NI_RETCODE_ERROR_INVALID_SESSION;
  } else
  {
    // Older firmware is only noted in the log; the configuration goes on.
    if (!ni_fw_api_at_least(p_ctx, "6rT"))
    {
      // Three characters are copied into four zeroed bytes, so the text is terminated for the log
      // even if the source field isn't.
      char ver[4] = {0};
      memcpy(ver, ni_ctx_fw_api_ver(p_ctx), 3);
      ni_log2(p_ctx, NI_LOG_INFO, "%s() FW rev %s < 6rT-- load balancing might be affected\n", fn, ver);
    }
    // A result other than 0 means failure. The zeroed buffer matters, because fields the template
    // doesn't write, and the bytes behind the block, are sent too.
    if (ni_alloc_zeroed_page_buffer(&buf, NI_DATA_BUFFER_LEN))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate p_decoder_config buffer\n", errno, fn);
      rc = NI_RETCODE_ERROR_MEM_ALOC;
    } else
    {
      auto *b = static_cast<ni_dec_config_t *>(buf);
      ni_xcoder_params_t *P = p_ctx->p_session_config;
      ni_set_custom_dec_template(p_ctx, b, P, max_pkt_size);
      rc = ni_validate_custom_dec_template(P, p_ctx, b, p_ctx->param_err_msg, sizeof(p_ctx->param_err_msg));
      // A warning is logged and then treated as success, so that the block is still sent.
      if (rc == NI_RETCODE_PARAM_WARN)
      {
        ni_log2(p_ctx, NI_LOG_INFO, "WARNING: %s . %s\n", fn, p_ctx->param_err_msg);
        fflush(stdout);
        rc = NI_RETCODE_SUCCESS;
      } else if (rc != NI_RETCODE_SUCCESS)
      {
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s failed. %s\n", fn, p_ctx->param_err_msg);
        fflush(stdout);
        // The specific validation code is dropped here. Callers see one code for all rejected
        // settings and find the reason in param_err_msg.
        rc = NI_RETCODE_INVALID_PARAM;
      }
      if (rc == NI_RETCODE_SUCCESS)
      {
        // The target address is derived from the session id, which is why an invalid session was
        // turned away before any work was done.
        const uint32_t lba = ni_addr_config(p_ctx->session_id, NI_DEVICE_TYPE_DECODER);
        ni_log2(p_ctx, NI_LOG_DEBUG, "%s: ui32LBA  = 0x%x\n", fn, lba);
        // The whole buffer is written, not only the size of the block. The result then goes
        // through check_err_rc, whose return value becomes this function's own.
        rc = ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN, lba);
        rc = check_err_rc(p_ctx, rc, NI_NVME_OP_CONFIG, p_ctx->device_type, p_ctx->hw_id, &p_ctx->session_id, 1,
                          fn, __LINE__);
      }
      // Reached after a rejected block as well as after a sent one, so the buffer is released once
      // on each path that allocated it.
      free(buf);
    }
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

} // extern "C"
