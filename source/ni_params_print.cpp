// Debug printout of a session parameter record.
#include "ni_device_api.h"

// Writes a parameter record to the log at debug level, one field per line, without changing it.
// The general fields come first, then the encoder section, and last the custom GOP table, which
// appears only when a custom GOP size is set. A null record is ignored without a message. The
// function reads the values as they stand and checks none of them, so it can be called on a record
// at any stage after it has been initialised.
extern "C" NI_API void ni_params_print(ni_xcoder_params_t *p_param)
{
  if (!p_param)
    return;

  // For a decoder record the lines from profile on show the shared storage
  // read as the encoder section; that is what the printout has always shown.
  const ni_encoder_cfg_params_t *p_enc = &p_param->cfg_enc_params;

  ni_log(NI_LOG_DEBUG, "XCoder Params:\n");
  ni_log(NI_LOG_DEBUG, "preset=%d\n", p_param->preset);
  // The ratio is printed as stored, unreduced, and the unsigned format matches the type of the two
  // fields.
  ni_log(NI_LOG_DEBUG, "fps_number / fps_denominator=%u / %u\n", p_param->fps_number,
         p_param->fps_denominator);
  ni_log(NI_LOG_DEBUG, "source_width x source_height=%dx%d\n", p_param->source_width,
         p_param->source_height);
  ni_log(NI_LOG_DEBUG, "bitrate=%d\n", p_param->bitrate);

  ni_log(NI_LOG_DEBUG, "profile=%d\n", p_enc->profile);
  ni_log(NI_LOG_DEBUG, "level_idc=%d\n", p_enc->level_idc);
  ni_log(NI_LOG_DEBUG, "high_tier=%d\n", p_enc->high_tier);
  ni_log(NI_LOG_DEBUG, "frame_rate=%d\n", p_enc->frame_rate);
  ni_log(NI_LOG_DEBUG, "use_recommend_enc_params=%d\n", p_enc->use_recommend_enc_params);
  ni_log(NI_LOG_DEBUG, "cu_size_mode=%d\n", p_enc->cu_size_mode);
  ni_log(NI_LOG_DEBUG, "max_num_merge=%d\n", p_enc->max_num_merge);
  ni_log(NI_LOG_DEBUG, "enable_dynamic_8x8_merge=%d\n", p_enc->enable_dynamic_8x8_merge);
  ni_log(NI_LOG_DEBUG, "enable_dynamic_16x16_merge=%d\n", p_enc->enable_dynamic_16x16_merge);
  ni_log(NI_LOG_DEBUG, "enable_dynamic_32x32_merge=%d\n", p_enc->enable_dynamic_32x32_merge);
  // The rate control values live in the nested rc structure but are mixed in with the others here;
  // intra_qp and enable_mb_level_rc follow further down, after the conformance window.
  ni_log(NI_LOG_DEBUG, "enable_rate_control=%d\n", p_enc->rc.enable_rate_control);
  ni_log(NI_LOG_DEBUG, "enable_cu_level_rate_control=%d\n",
         p_enc->rc.enable_cu_level_rate_control);
  ni_log(NI_LOG_DEBUG, "enable_hvs_qp=%d\n", p_enc->rc.enable_hvs_qp);
  ni_log(NI_LOG_DEBUG, "enable_hvs_qp_scale=%d\n", p_enc->rc.enable_hvs_qp_scale);
  ni_log(NI_LOG_DEBUG, "hvs_qp_scale=%d\n", p_enc->rc.hvs_qp_scale);
  ni_log(NI_LOG_DEBUG, "min_qp=%d\n", p_enc->rc.min_qp);
  ni_log(NI_LOG_DEBUG, "max_qp=%d\n", p_enc->rc.max_qp);
  ni_log(NI_LOG_DEBUG, "max_delta_qp=%d\n", p_enc->rc.max_delta_qp);
  ni_log(NI_LOG_DEBUG, "vbv_buffer_size=%d\n", p_enc->rc.vbv_buffer_size);
  ni_log(NI_LOG_DEBUG, "enable_filler=%d\n", p_enc->rc.enable_filler);
  ni_log(NI_LOG_DEBUG, "enable_pic_skip=%d\n", p_enc->rc.enable_pic_skip);
  // The label differs from the field name forced_header_enable, so a search of the log has to use
  // the label.
  ni_log(NI_LOG_DEBUG, "forcedHeaderEnable=%d\n", p_enc->forced_header_enable);
  ni_log(NI_LOG_DEBUG, "roi_enable=%d\n", p_enc->roi_enable);
  ni_log(NI_LOG_DEBUG, "long_term_ref_enable=%d\n", p_enc->long_term_ref_enable);
  ni_log(NI_LOG_DEBUG, "long_term_ref_interval=%d\n", p_enc->long_term_ref_interval);
  ni_log(NI_LOG_DEBUG, "long_term_ref_count=%d\n", p_enc->long_term_ref_count);
  ni_log(NI_LOG_DEBUG, "conf_win_top=%d\n", p_enc->conf_win_top);
  ni_log(NI_LOG_DEBUG, "conf_win_bottom=%d\n", p_enc->conf_win_bottom);
  ni_log(NI_LOG_DEBUG, "conf_win_left=%d\n", p_enc->conf_win_left);
  ni_log(NI_LOG_DEBUG, "conf_win_right=%d\n", p_enc->conf_win_right);
  ni_log(NI_LOG_DEBUG, "intra_qp=%d\n", p_enc->rc.intra_qp);
  ni_log(NI_LOG_DEBUG, "enable_mb_level_rc=%d\n", p_enc->rc.enable_mb_level_rc);
  ni_log(NI_LOG_DEBUG, "intra_period=%d\n", p_enc->intra_period);
  ni_log(NI_LOG_DEBUG, "decoding_refresh_type=%d\n", p_enc->decoding_refresh_type);
  ni_log(NI_LOG_DEBUG, "enable_transform_8x8=%d\n", p_enc->enable_transform_8x8);
  ni_log(NI_LOG_DEBUG, "slice_mode=%d\n", p_enc->slice_mode);
  ni_log(NI_LOG_DEBUG, "slice_arg=%d\n", p_enc->slice_arg);
  ni_log(NI_LOG_DEBUG, "entropy_coding_mode=%d\n", p_enc->entropy_coding_mode);
  ni_log(NI_LOG_DEBUG, "intra_mb_refresh_mode=%d\n", p_enc->intra_mb_refresh_mode);
  ni_log(NI_LOG_DEBUG, "intra_mb_refresh_arg=%d\n", p_enc->intra_mb_refresh_arg);
  ni_log(NI_LOG_DEBUG, "intra_reset_refresh=%d\n", p_enc->intra_reset_refresh);
  ni_log(NI_LOG_DEBUG, "gop_preset_index=%d\n", p_enc->gop_preset_index);

  const ni_custom_gop_params_t *p_gop = &p_enc->custom_gop_params;
  // ni_encoder_init_default_params leaves this size at 0, so a default record ends here. A line
  // added below this return is printed only for records with a custom GOP.
  if (p_gop->custom_gop_size == 0)
    return;
  ni_log(NI_LOG_DEBUG, "custom_gop_params.custom_gop_size=%d\n", p_gop->custom_gop_size);
  // Runs over the full table and not just custom_gop_size entries, so entries past the configured
  // size show what initialisation left in them, such as a qp_factor of 0.300000. Each entry takes
  // six lines plus two for each reference slot.
  for (int i = 0; i < NI_MAX_GOP_NUM; i++)
  {
    const ni_gop_params_t *p_pic = &p_gop->pic_param[i];
    ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].poc_offset=%d\n", i,
           p_pic->poc_offset);
    ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].qp_offset=%d\n", i,
           p_pic->qp_offset);
    // A float passed through variable arguments becomes a double anyway; the cast makes that
    // visible and matches the format.
    ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].qp_factor=%lf\n", i,
           static_cast<double>(p_pic->qp_factor));
    ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].temporal_id=%d\n", i,
           p_pic->temporal_id);
    ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].pic_type=%d\n", i,
           p_pic->pic_type);
    ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].num_ref_pics=%d\n", i,
           p_pic->num_ref_pics);
    // All slots are listed whatever num_ref_pics says. After default initialisation an unset slot
    // shows ref_pic 0 and ref_pic_used -1.
    for (int j = 0; j < NI_MAX_REF_PIC; j++)
    {
      ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].rps[%d].ref_pic=%d\n", i, j,
             p_pic->rps[j].ref_pic);
      ni_log(NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].rps[%d].ref_pic_used=%d\n", i,
             j, p_pic->rps[j].ref_pic_used);
    }
  }
}
