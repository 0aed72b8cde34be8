// Session parameter defaults and the encoder picture-size limits.
#include "ni_device_api.h"

#include <cstring>

namespace {

// Fills a parameter record with the defaults of an encoder or a decoder session, and checks an
// encoder picture against the limits of its codec. Both entry points refuse a null record, zero
// the whole record, store the caller's rate and size, and then add the shared defaults followed by
// those of their own section. The zeroing has to come first, because the later steps write little
// besides values that differ from zero. The encoder path ends with the size check, so a size error
// comes back with a record that is already filled.
int check_encoder_size(int32_t width, int32_t height, ni_codec_format_t codec_format)
{
  // The first failed test decides the result, and the order differs by codec. A picture that is
  // too wide and also too low gives "height too small" for AV1 and JPEG, which test both minimums
  // first, but "width too big" in the default branch, which finishes the width before it looks at
  // the height.
  switch (codec_format)
  {
    case NI_CODEC_FORMAT_AV1:
      if (width < NI_PARAM_AV1_MIN_WIDTH)
        return NI_RETCODE_PARAM_ERROR_WIDTH_TOO_SMALL;
      if (height < NI_PARAM_AV1_MIN_HEIGHT)
        return NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_SMALL;
      if (width > NI_PARAM_AV1_MAX_WIDTH)
        return NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG;
      if (height > NI_PARAM_AV1_MAX_HEIGHT)
        return NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG;
      // Both factors are bounded above, so the product fits in 32 bits.
      if (width * height > NI_PARAM_AV1_MAX_AREA)
        return NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG;
      // A misaligned size is only logged and the function still returns success, so the caller
      // learns of the cropping from the log alone.
      if (width % NI_PARAM_AV1_ALIGN_WIDTH_HEIGHT)
        ni_log(NI_LOG_ERROR, "AV1 Picture Width not aligned to %d - picture will be cropped\n",
               NI_PARAM_AV1_ALIGN_WIDTH_HEIGHT);
      if (height % NI_PARAM_AV1_ALIGN_WIDTH_HEIGHT)
        ni_log(NI_LOG_ERROR, "AV1 Picture Height not aligned to %d - picture will be cropped\n",
               NI_PARAM_AV1_ALIGN_WIDTH_HEIGHT);
      return NI_RETCODE_SUCCESS;
    case NI_CODEC_FORMAT_JPEG:
      if (width < NI_PARAM_JPEG_MIN_WIDTH)
        return NI_RETCODE_PARAM_ERROR_WIDTH_TOO_SMALL;
      if (height < NI_PARAM_JPEG_MIN_HEIGHT)
        return NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_SMALL;
      if (width > NI_PARAM_JPEG_MAX_WIDTH)
        return NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG;
      if (height > NI_PARAM_JPEG_MAX_HEIGHT)
        return NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG;
      return NI_RETCODE_SUCCESS;
    // Any format without a case of its own, including a value outside the enum, is held to the
    // general limits.
    default:
      if (width > NI_PARAM_MAX_WIDTH)
        return NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG;
      if (width < NI_PARAM_MIN_WIDTH)
        return NI_RETCODE_PARAM_ERROR_WIDTH_TOO_SMALL;
      if (height > NI_PARAM_MAX_HEIGHT)
        return NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG;
      if (height < NI_PARAM_MIN_HEIGHT)
        return NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_SMALL;
      return NI_RETCODE_SUCCESS;
  }
}

// Writes just the shared values that differ from zero, so it must run after the record has been
// cleared; run before, its work would be wiped.
void set_common_defaults(ni_xcoder_params_t *p)
{
  p->padding = 1;
  p->color_primaries = 2;
  p->color_transfer_characteristic = 2;
  p->color_space = 2;
  p->sar_denom = 1;
  p->video_full_range_flag = -1;
  p->ddr_priority_mode = -1;
}

} // namespace

extern "C" NI_API int ni_encoder_init_default_params(ni_xcoder_params_t *p_param,
                                                     uint32_t fps_num, uint32_t fps_denom,
                                                     int64_t bit_rate, int32_t width,
                                                     int32_t height,
                                                     ni_codec_format_t codec_format)
{
  ni_log(NI_LOG_DEBUG, "%s()\n", __func__);
  if (!p_param)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): null pointer parameters passed\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }

  // Every field not assigned below stays 0. A new field whose neutral value is something else
  // needs its own line after this one.
  std::memset(p_param, 0, sizeof(*p_param));
  ni_encoder_cfg_params_t *p_enc = &p_param->cfg_enc_params;

  p_param->fps_number = fps_num;
  p_param->fps_denominator = fps_denom;
  p_param->source_width = width;
  p_param->source_height = height;
  // The record holds the rate in 32 bits, so the caller's 64-bit value has to fit an int32_t.
  p_param->bitrate = static_cast<int32_t>(bit_rate);
  set_common_defaults(p_param);

  // The quotient is truncated: 30000/1001 gives 29 here, while fps_number and fps_denominator keep
  // the exact ratio. A zero in either part gives 30 and avoids the division, though the two ratio
  // fields still hold the zero.
  p_enc->frame_rate = (fps_num && fps_denom) ? static_cast<int32_t>(fps_num / fps_denom) : 30;
  p_enc->aspectRatioHeight = 1;
  p_enc->gop_preset_index = -2;
  // Covers the whole table, since custom_gop_size is still 0 and cannot bound the loop. The -1
  // must be written out because the clearing left 0 there.
  for (int i = 0; i < NI_MAX_GOP_NUM; i++)
  {
    p_enc->custom_gop_params.pic_param[i].qp_factor = 0.3f;
    for (int j = 0; j < NI_MAX_REF_PIC; j++)
      p_enc->custom_gop_params.pic_param[i].rps[j].ref_pic_used = -1;
  }
  p_enc->forced_header_enable =
    (codec_format == NI_CODEC_FORMAT_JPEG || codec_format == NI_CODEC_FORMAT_AV1) ? 0 : 1;
  p_enc->intra_period = 120;
  p_enc->preferred_transfer_characteristics = -1;
  p_enc->rdoLevel = (codec_format == NI_CODEC_FORMAT_JPEG) ? 0 : 1;
  p_enc->crf = -1;
  p_enc->ltrNextInterval = 1;
  p_enc->long_term_ref_count = 2;
  p_enc->EnableRdoQuant = -1;
  p_enc->entropy_coding_mode = 1;
  // These three repeat the values that set_common_defaults gave the record-level colour fields.
  // The two sets are separate storage, so a changed default has to be made in both places to keep
  // them equal.
  p_enc->colorPrimaries = 2;
  p_enc->colorTrc = 2;
  p_enc->colorSpace = 2;
  p_enc->qlevel = -1;
  p_enc->tolCtbRcInter = 0.1f;
  p_enc->tolCtbRcIntra = 0.1f;
  p_enc->bitrateWindow = -255;
  p_enc->inLoopDSRatio = 1;
  p_enc->rcQpDeltaRange = 10;
  p_enc->cu_size_mode = 7;
  p_enc->max_num_merge = 2;
  p_enc->enable_dynamic_8x8_merge = 1;
  p_enc->enable_dynamic_16x16_merge = 1;
  p_enc->enable_dynamic_32x32_merge = 1;
  p_enc->enable_transform_8x8 = 1;
  p_enc->decoding_refresh_type = 1;
  p_enc->rc.min_qp = 8;
  p_enc->rc.max_qp = 51;
  p_enc->rc.intra_qp = 22;
  p_enc->rc.intra_qp_delta = -2;
  p_enc->rc.hvs_qp_scale = 2;
  p_enc->rc.vbv_buffer_size = -1;
  p_enc->rc.enable_hvs_qp_scale = 1;
  p_enc->rc.max_delta_qp = 10;
  p_enc->keep_alive_timeout = 3;
  p_enc->newRcEnable = -1;
  p_enc->crfMax = -1;
  p_enc->qcomp = 0.6f;
  p_enc->cuTreeFactor = 5;
  p_enc->ipRatio = 1.4f;
  p_enc->pbRatio = 1.3f;
  p_enc->cplxDecay = 0.5f;
  p_enc->pps_init_qp = -1;
  p_enc->bitrateMode = -1;
  p_enc->pass1_qp = -1;
  p_enc->crfFloat = -1.0f;
  p_enc->hvsBaseMbComplexity = 15;
  p_enc->max_consecutive_skip_num = 1;
  p_enc->iframe_size_ratio = 100;
  p_enc->forceBframeQpfactor = -1.0f;
  p_enc->get_psnr_mode = 3;
  p_enc->spatial_layers = 1;
  p_enc->preIntraHandling = 1;
  p_enc->pastFrameMaxIntraRatio = 20;
  p_enc->linkFrameMaxIntraRatio = 40;
  p_enc->preset_index = -1;
  p_enc->preset_aux_flag = 1;

  p_param->zerocopy_mode = 1;
  p_param->interval_of_psnr = 1;
  // memset puts 127 into each byte of the map, so an entry reads as 127 only if it is one byte
  // wide.
  std::memset(p_param->customize_roi_qp_map, 127, sizeof(p_param->customize_roi_qp_map));

  return check_encoder_size(width, height, codec_format);
}

extern "C" NI_API int ni_decoder_init_default_params(ni_xcoder_params_t *p_param,
                                                     int32_t fps_num, int32_t fps_denom,
                                                     int64_t bit_rate, int32_t width,
                                                     int32_t height)
{
  ni_log(NI_LOG_DEBUG, "%s\n", __func__);
  if (!p_param)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): null pointer parameter passed\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }

  std::memset(p_param, 0, sizeof(*p_param));
  // The pair is replaced as a whole: 25/0 becomes 30/1, not 25/1. Unlike the encoder path, the
  // fallback also reaches the stored ratio.
  if (fps_num < 1 || fps_denom < 1)
  {
    ni_log(NI_LOG_INFO, "%s(): FPS is not set, setting the default FPS to 30\n", __func__);
    fps_num = 30;
    fps_denom = 1;
  }

  // Both parts are at least 1 by now, so the change to unsigned keeps their values.
  p_param->fps_number = static_cast<uint32_t>(fps_num);
  p_param->fps_denominator = static_cast<uint32_t>(fps_denom);
  p_param->source_width = width;
  p_param->source_height = height;
  p_param->bitrate = static_cast<int32_t>(bit_rate);
  set_common_defaults(p_param);

  // This section shares storage with the encoder section, as the parameter printout relies on, so
  // writing encoder defaults in this function would overwrite the ones below.
  ni_dec_input_params_t *p_dec = &p_param->dec_input_params;
  for (int i = 0; i < NI_MAX_NUM_OF_DECODER_OUTPUTS; i++)
  {
    // Each output starts with a crop window of the full source size at offset 0,0; the array order
    // is width, height, then the two offsets.
    p_dec->crop_mode[i] = 1;
    p_dec->crop_whxy[i][0] = width;
    p_dec->crop_whxy[i][1] = height;
    p_dec->crop_whxy[i][2] = 0;
    p_dec->crop_whxy[i][3] = 0;
    p_dec->scale_resolution_ceil[i] = 2;
    p_dec->scale_round[i] = -1;
  }
  p_dec->keep_alive_timeout = 3;
  p_dec->custom_sei_passthru = -1;
  p_dec->svct_decoding_layer = -1;
  p_dec->ec_policy = 4;
  p_dec->enable_advanced_ec = 1;
  p_dec->max_extra_hwframe_cnt = 255;
  p_dec->error_ratio_threshold = 10;
  return NI_RETCODE_SUCCESS;
}
