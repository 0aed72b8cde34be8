// Record dumps: field lists in the records' order.
#include "zovoro_dump.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "plova/indent_streambuf.h"

namespace plova::video {
namespace {

// These must stand before value(). Its call to record() finds overloads in this unnamed namespace
// only if they are declared ahead of the template, as argument-dependent lookup does not search
// here. A new record type that appears as a field needs its declaration in this list.
void record(std::ostream& os, const ni_long_term_ref_t& r);
void record(std::ostream& os, const ni_vui_hrd_t& r);
void record(std::ostream& os, const ni_gop_rps_t& r);
void record(std::ostream& os, const ni_gop_params_t& r);
void record(std::ostream& os, const ni_custom_gop_params_t& r);
void record(std::ostream& os, const ni_encoder_cfg_params_t& r);
void record(std::ostream& os, const ni_dec_input_params_t& r);
void record(std::ostream& os, const ni_framerate_t& r);

// Chooses the output form at compile time from the field's type. Enums and one-byte integers are
// promoted with unary plus so that they print as numbers and not as characters. Pointers print as
// addresses and are never followed, so even a char pointer is not read as a string. Whatever
// matches no branch goes to record(), which prints a nested block; a class type with no overload
// there does not compile.
template <class T>
void value(std::ostream& os, const T& v)
{
  if constexpr (std::is_same_v<T, bool>)
    os << (v ? 1 : 0);
  else if constexpr (std::is_enum_v<T>)
    os << +static_cast<std::underlying_type_t<T>>(v);
  else if constexpr (std::is_integral_v<T>)
    os << +v;  // one-byte fields as numbers
  else if constexpr (std::is_floating_point_v<T>)
    os << v;
  else if constexpr (std::is_pointer_v<T>)
    os << static_cast<const void*>(v);
  else if constexpr (std::is_array_v<T>)
  {
    using element = std::remove_cv_t<std::remove_extent_t<T>>;
    // Plain, signed and unsigned one-byte arrays all qualify: {65, 66, 0, 67} is written as AB. An
    // array of larger elements, or one with several dimensions, prints only its address, so
    // records that want the entries loop over them with element().
    if constexpr (std::rank_v<T> == 1 && sizeof(element) == 1 && std::is_integral_v<element>)
    {
      // Text up to the first zero byte, never past the field.
      const char* p = reinterpret_cast<const char*>(v);
      // v is a reference to the array, so sizeof v is the full field size and bounds the scan. A
      // 16-byte field with no zero byte writes all 16.
      os.write(p, static_cast<std::streamsize>(strnlen(p, sizeof v)));
    }
    else
      os << static_cast<const void*>(&v);
  }
  else if constexpr (std::is_same_v<T, zovoro_codec_format>)
    os << v;
  else
    record(os, v);
}

// The line break comes before the name, so each field starts its own line and none leaves a
// trailing break; record_scope adds the one in front of the closing brace.
template <class T>
void field(std::ostream& os, const char* name, const T& v)
{
  os << '\n' << name << '=';
  value(os, v);
}

// Same layout as field() with the index in the label, as in rps[0]=, for loops that print an array
// entry by entry.
template <class T>
void element(std::ostream& os, const char* name, int i, const T& v)
{
  os << '\n' << name << '[' << i << "]=";
  value(os, v);
}

// Prints no line at all for a zero or a null pointer. The index stays in the label, so if only
// slot 3 is set the output still shows [3].
template <class T>
void nonzero_element(std::ostream& os, const char* name, int i, const T& v)
{
  if (v)
    element(os, name, i, v);
}

// Opens "{type at address:" and indents the fields; the destructor closes
// the record, also when the stream throws.
class record_scope
{
 public:
  // The flags are saved before anything changes them. Only the integer base is altered for the
  // fields; the caller's precision and floating-point format stay in effect.
  record_scope(std::ostream& os, const char* type, const void* address) : os_(os), flags_(os.flags())
  {
    os_ << '{' << type << " at " << address << ':';
    // Integers in decimal whatever base the caller left on the stream.
    os_.setf(std::ios_base::dec, std::ios_base::basefield);
    // Installed after the heading, so the heading keeps the enclosing indentation and only the
    // fields move in. A nested record is built while the outer indentation is active and therefore
    // lands one level deeper.
    indent_.emplace(os_, 2, ' ');
  }
  ~record_scope()
  {
    // The indentation has to end before the brace is written, or the brace would line up with the
    // fields and not with the heading.
    indent_.reset();
    // A destructor is noexcept by default, so an exception leaving it would end the program. A
    // stream set to throw can do so on this write, possibly while another exception is already
    // unwinding.
    try
    {
      os_ << "\n}";
    }
    catch (...)
    {
    }
    // Done last and outside the try block, so the flags come back even if the brace could not be
    // written. For a nested record this restores the decimal setting of the enclosing one.
    os_.flags(flags_);
  }
  // A copy would write a second closing brace and restore the flags twice.
  record_scope(const record_scope&) = delete;
  record_scope& operator=(const record_scope&) = delete;

 private:
  // Held by reference, so the stream must outlive the scope.
  std::ostream& os_;
  std::ios_base::fmtflags flags_;
  // Optional so that the destructor can end the indentation early; a plain member would be
  // destroyed only after the destructor body had written the brace.
  std::optional<plova::indent_streambuf_t> indent_;
};

// Relies on a stream called os and a record called r in the calling function. The label is the
// member's spelling, so renaming a member changes the dump text. It expands to a single
// expression, which lets it stand as the unbraced branch of an if.
#define F(name) field(os, #name, r.name)

void record(std::ostream& os, const ni_framerate_t& r)
{
  // The scope must be a named local. As an unnamed temporary it would be destroyed at the end of
  // this statement and the brace would come before the fields. The same holds for the other
  // functions that open one.
  record_scope scope(os, "ni_framerate_t", &r);
  F(framerate_num);
  F(framerate_denom);
}

void record(std::ostream& os, const ni_long_term_ref_t& r)
{
  record_scope scope(os, "ni_long_term_ref_t", &r);
  F(use_cur_src_as_long_term_pic);
  F(use_long_term_ref);
}

void record(std::ostream& os, const ni_vui_hrd_t& r)
{
  record_scope scope(os, "ni_vui_hrd_t", &r);
  F(colorDescPresent);
  F(colorPrimaries);
  F(colorTrc);
  F(colorSpace);
  F(aspectRatioWidth);
  F(aspectRatioHeight);
  F(videoFullRange);
}

void record(std::ostream& os, const ni_gop_rps_t& r)
{
  record_scope scope(os, "ni_gop_rps_t", &r);
  F(ref_pic);
  F(ref_pic_used);
}

void record(std::ostream& os, const ni_gop_params_t& r)
{
  record_scope scope(os, "ni_gop_params_t", &r);
  F(poc_offset);
  F(qp_offset);
  F(qp_factor);
  F(temporal_id);
  F(pic_type);
  F(num_ref_pics);
  // Passing the whole array to F would print just its address; going entry by entry sends each one
  // through value() to its own form. The loop always covers NI_MAX_REF_PIC entries and does not
  // consult num_ref_pics.
  for (int j = 0; j < NI_MAX_REF_PIC; j++)
    element(os, "rps", j, r.rps[j]);
}

void record(std::ostream& os, const ni_custom_gop_params_t& r)
{
  record_scope scope(os, "ni_custom_gop_params_t", &r);
  F(custom_gop_size);
  // Every picture, whatever custom_gop_size holds.
  for (int i = 0; i < NI_MAX_GOP_NUM; i++)
    element(os, "pic_param", i, r.pic_param[i]);
}

void record(std::ostream& os, const ni_encoder_cfg_params_t& r)
{
  record_scope scope(os, "ni_encoder_cfg_params_t", &r);
  // A member whose type has a record() overload opens its own braces at this point, and the
  // remaining fields continue after it at the outer indentation.
  F(frame_rate);
  F(aspectRatioWidth);
  F(aspectRatioHeight);
  F(planar);
  F(maxFrameSize);
  F(maxFrameSizeRatio);
  F(profile);
  F(level_idc);
  F(gop_preset_index);
  F(custom_gop_params);
  F(roi_enable);
  F(forced_header_enable);
  F(long_term_ref_enable);
  F(intra_period);
  F(intra_mb_refresh_mode);
  F(intra_mb_refresh_arg);
  F(preferred_transfer_characteristics);
  F(lookAheadDepth);
  F(rdoLevel);
  F(crf);
  F(HDR10MaxLight);
  F(HDR10AveLight);
  F(HDR10CLLEnable);
  F(HDR10Enable);
  F(HDR10dx0);
  F(HDR10dy0);
  F(HDR10dx1);
  F(HDR10dy1);
  F(HDR10dx2);
  F(HDR10dy2);
  F(HDR10wx);
  F(HDR10wy);
  F(HDR10maxluma);
  F(HDR10minluma);
  F(gdrDuration);
  F(ltrRefInterval);
  F(ltrRefQpOffset);
  F(ltrFirstGap);
  F(ltrNextInterval);
  F(multicoreJointMode);
  F(videoFullRange);
  F(long_term_ref_interval);
  F(long_term_ref_count);
  F(conf_win_top);
  F(conf_win_bottom);
  F(conf_win_left);
  F(conf_win_right);
  F(EnableAUD);
  F(EnableRdoQuant);
  F(hrdEnable);
  F(entropy_coding_mode);
  F(colorDescPresent);
  F(colorPrimaries);
  F(colorTrc);
  F(colorSpace);
  F(qlevel);
  F(ctbRcMode);
  F(gopSize);
  F(gopLowdelay);
  F(chromaQpOffset);
  F(tolCtbRcInter);
  F(tolCtbRcIntra);
  F(bitrateWindow);
  F(inLoopDSRatio);
  F(blockRCSize);
  F(rcQpDeltaRange);
  F(high_tier);
  F(use_recommend_enc_params);
  F(cu_size_mode);
  F(max_num_merge);
  F(enable_dynamic_8x8_merge);
  F(enable_dynamic_16x16_merge);
  F(enable_dynamic_32x32_merge);
  F(enable_transform_8x8);
  F(slice_mode);
  F(slice_arg);
  F(decoding_refresh_type);
  // The members of rc are flattened into this record under dotted labels. Passing r.rc as a whole
  // would need a record() overload for its type and would print a nested block.
  field(os, "rc.enable_rate_control", r.rc.enable_rate_control);
  field(os, "rc.min_qp", r.rc.min_qp);
  field(os, "rc.max_qp", r.rc.max_qp);
  field(os, "rc.intra_qp", r.rc.intra_qp);
  field(os, "rc.intra_qp_delta", r.rc.intra_qp_delta);
  field(os, "rc.enable_pic_skip", r.rc.enable_pic_skip);
  field(os, "rc.enable_cu_level_rate_control", r.rc.enable_cu_level_rate_control);
  field(os, "rc.enable_hvs_qp", r.rc.enable_hvs_qp);
  field(os, "rc.hvs_qp_scale", r.rc.hvs_qp_scale);
  field(os, "rc.enable_filler", r.rc.enable_filler);
  field(os, "rc.vbv_buffer_size", r.rc.vbv_buffer_size);
  field(os, "rc.vbv_max_rate", r.rc.vbv_max_rate);
  field(os, "rc.enable_hvs_qp_scale", r.rc.enable_hvs_qp_scale);
  field(os, "rc.max_delta_qp", r.rc.max_delta_qp);
  field(os, "rc.trans_rate", r.rc.trans_rate);
  field(os, "rc.enable_mb_level_rc", r.rc.enable_mb_level_rc);
  F(keep_alive_timeout);
  F(enable_ssim);
  F(av1_error_resilient_mode);
  F(intra_reset_refresh);
  F(ctbRowQpStep);
  F(newRcEnable);
  F(temporal_layers_enable);
  F(enable_ai_enhance);
  F(ai_enhance_level);
  F(crop_width);
  F(crop_height);
  F(hor_offset);
  F(ver_offset);
  F(crfMax);
  F(qcomp);
  F(noMbtree);
  F(noHWMultiPassSupport);
  F(cuTreeFactor);
  F(ipRatio);
  F(pbRatio);
  F(cplxDecay);
  F(pps_init_qp);
  F(bitrateMode);
  F(pass1_qp);
  F(crfFloat);
  F(hvsBaseMbComplexity);
  F(statistic_output_level);
  F(skip_frame_enable);
  F(max_consecutive_skip_num);
  F(skip_frame_interval);
  F(enableipRatio);
  F(enable_all_sei_passthru);
  F(iframe_size_ratio);
  F(crf_max_iframe_enable);
  F(vbv_min_rate);
  F(disable_adaptive_buffers);
  F(disableBframeRdoq);
  F(forceBframeQpfactor);
  F(tune_bframe_visual);
  F(enable_acq_limit);
  F(get_psnr_mode);
  F(customize_roi_qp_level);
  F(motionConstrainedMode);
  F(still_image_detect_level);
  F(scene_change_detect_level);
  F(encMallocStrategy);
  F(enable_smooth_crf);
  F(enable_compensate_qp);
  F(spatial_layers);
  F(enable_timecode);
  F(avcc_hvcc);
  F(spatial_layers_ref_base_layer);
  F(vbvBufferReencode);
  F(totalCuTreeDepth);
  F(adaptiveCuTree);
  F(preIntraHandling);
  F(baseLayerOnly);
  F(pastFrameMaxIntraRatio);
  F(linkFrameMaxIntraRatio);
  F(spatialLayerBitrate);
  F(disableAv1TimingInfo);
  F(av1OpLevel);
}

// Has no public entry of its own; it is reached through value() when a dumped record has a member
// of this type, as in the decoder branch of the ni_xcoder_params_t dump.
void record(std::ostream& os, const ni_dec_input_params_t& r)
{
  record_scope scope(os, "ni_dec_input_params_t", &r);
  F(hwframes);
  F(enable_out1);
  F(enable_out2);
  F(mcmode);
  F(nb_save_pkt);
  F(force_8_bit);
  F(semi_planar);
  F(crop_mode);
  F(crop_whxy);
  F(cr_expr);
  F(scale_wh);
  F(sc_expr);
  F(keep_alive_timeout);
  F(decoder_low_delay);
  F(force_low_delay);
  F(enable_low_delay_check);
  F(enable_user_data_sei_passthru);
  F(custom_sei_passthru);
  F(svct_decoding_layer);
  F(ec_policy);
  F(enable_advanced_ec);
  F(enable_ppu_scale_adapt);
  F(enable_ppu_scale_limit);
  F(max_extra_hwframe_cnt);
  F(skip_pts_guess);
  F(pkt_pts_unchange);
  F(enable_all_sei_passthru);
  F(min_packets_delay);
  F(scale_long_short_edge);
  F(scale_resolution_ceil);
  F(scale_round);
  F(enable_follow_iframe);
  F(disable_adaptive_buffers);
  F(error_ratio_threshold);
  F(survive_stream_err);
  F(reduce_dpb_delay);
  F(skip_extra_headers);
}

}  // namespace

// Gives a name to the raw number, and value() has a branch that calls it for wrapped codec fields.
std::ostream& operator<<(std::ostream& os, zovoro_codec_format format)
{
  switch (format.value)
  {
    case 0: return os << "H264";
    case 1: return os << "H265";
    case 2: return os << "VP9";
    case 3: return os << "JPEG";
    case 4: return os << "AV1";
    // The cast makes a one-byte value print as a number and not as a character, so 7 gives
    // "Unknown codec format value 7".
    default: return os << "Unknown codec format value " << static_cast<unsigned>(format.value);
  }
}

// Writes the same braced, multi-line block that a nested frame rate gets, not a short num/denom
// form, so it is not suited to a single-line message.
std::ostream& operator<<(std::ostream& os, const ni_framerate_t& rate)
{
  record(os, rate);
  return os;
}

void zovoro_dump(std::ostream& os, const ni_frame_t& r)
{
  record_scope scope(os, "ni_frame_t", &r);
  // Wrapped so that value() prints a codec name: a stored 0 appears as src_codec=H264. The label
  // is spelled out because the wrapped expression is not a member F could name.
  field(os, "src_codec", zovoro_codec_format{r.src_codec});
  F(dts);
  F(pts);
  F(end_of_stream);
  F(start_of_stream);
  F(video_width);
  F(video_height);
  F(crop_top);
  F(crop_bottom);
  F(crop_left);
  F(crop_right);
  F(force_headers);
  F(use_cur_src_as_long_term_pic);
  F(use_long_term_ref);
  F(force_key_frame);
  F(ni_pict_type);
  F(sei_total_len);
  F(sei_cc_offset);
  F(sei_cc_len);
  F(sei_hdr_mastering_display_color_vol_offset);
  F(sei_hdr_mastering_display_color_vol_len);
  F(sei_hdr_content_light_level_info_offset);
  F(sei_hdr_content_light_level_info_len);
  F(sei_hdr_plus_offset);
  F(sei_hdr_plus_len);
  F(sei_user_data_unreg_offset);
  F(sei_user_data_unreg_len);
  F(sei_alt_transfer_characteristics_offset);
  F(sei_alt_transfer_characteristics_len);
  F(vui_offset);
  F(vui_len);
  F(roi_len);
  F(reconf_len);
  F(extra_data_len);
  F(force_pic_qp);
  F(frame_chunk_idx);
  // Pointer and length are printed in pairs, p_data[0], data_len[0], p_data[1] and so on, so that
  // each plane can be read together.
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
  {
    element(os, "p_data", i, r.p_data[i]);
    element(os, "data_len", i, r.data_len[i]);
  }
  F(p_buffer);
  F(buffer_size);
  F(dec_buf);
  F(preferred_characteristics_data_len);
  F(pixel_format);
  F(p_custom_sei_set);
  F(nb_aux_data);
  // The count comes from the record and may be out of range, so it is limited to the array: -1
  // prints no entry and an oversized count stops at NI_MAX_NUM_AUX_DATA_PER_FRAME. The line above
  // still shows the unclamped count.
  for (int i = 0; i < std::clamp(r.nb_aux_data, 0, NI_MAX_NUM_AUX_DATA_PER_FRAME); i++)
    element(os, "aux_data", i, r.aux_data[i]);
  F(color_primaries);
  F(color_trc);
  F(color_space);
  F(video_full_range_flag);
  F(aspect_ratio_idc);
  F(sar_width);
  F(sar_height);
  F(vui_num_units_in_tick);
  F(vui_time_scale);
  F(flags);
  F(p_metadata_buffer);
  F(metadata_buffer_size);
  F(separate_metadata);
  F(pkt_pos);
  F(p_start_buffer);
  F(start_buffer_size);
  // Covers all slots, zero or not, unlike the held-packet arrays in the ni_packet_t dump.
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
    element(os, "start_len", i, r.start_len[i]);
  F(total_start_len);
  F(separate_start);
  F(inconsecutive_transfer);
  F(orignal_pts);
  F(error_ratio);
  F(iovec_num);
  F(iovec);
}

void zovoro_dump(std::ostream& os, const ni_packet_t& r)
{
  record_scope scope(os, "ni_packet_t", &r);
  F(dts);
  F(pts);
  F(pos);
  F(pkt_pos);
  F(end_of_stream);
  F(start_of_stream);
  F(video_width);
  F(video_height);
  F(frame_type);
  F(recycle_index);
  F(p_data);
  F(data_len);
  F(sent_size);
  F(p_buffer);
  F(buffer_size);
  F(avg_frame_qp);
  // Each of the four arrays is tested on its own, so a slot with a buffer but zero length prints
  // only its nonzero parts. With no held packets the loop adds no lines.
  for (int i = 0; i < NI_MAX_AV1_HELD_PACKETS; i++)
  {
    nonzero_element(os, "av1_p_buffer", i, r.av1_p_buffer[i]);
    nonzero_element(os, "av1_p_data", i, r.av1_p_data[i]);
    nonzero_element(os, "av1_buffer_size", i, r.av1_buffer_size[i]);
    nonzero_element(os, "av1_data_len", i, r.av1_data_len[i]);
  }
  F(av1_buffer_index);
  F(av1_show_frame);
  F(flags);
  F(p_custom_sei_set);
  F(psnr_y);
  F(psnr_u);
  F(psnr_v);
  F(average_psnr);
  F(ssim_y);
  F(ssim_u);
  F(ssim_v);
  F(still_image_detected);
  F(scene_change_detected);
}

// Pointer members show addresses only; what they refer to is not read, so the dump is limited to
// the context itself. No lock is taken here, so the caller must keep other threads from changing r
// until this returns.
void zovoro_dump(std::ostream& os, const ni_session_context_t& r)
{
  record_scope scope(os, "ni_session_context_t", &r);
  F(frame_time_q);
  F(prev_read_frame_time);
  F(itu_t_t35_cc_sei_hdr_hevc);
  F(itu_t_t35_cc_sei_hdr_h264);
  F(itu_t_t35_hdr10p_sei_hdr_hevc);
  F(itu_t_t35_hdr10p_sei_hdr_h264);
  F(sei_trailer);
  F(sei_hdr_content_light_level_info_len);
  F(light_level_data_len);
  F(ui8_light_level_data);
  F(sei_hdr_mastering_display_color_vol_len);
  F(mdcv_max_min_lum_data_len);
  F(ui8_mdcv_max_min_lum_data);
  F(p_master_display_meta_data);
  F(preferred_characteristics_data);
  F(is_first_frame);
  F(last_pts);
  F(last_dts);
  F(enc_pts_list);
  F(enc_pts_r_idx);
  F(enc_pts_w_idx);
  F(pts_correction_num_faulty_dts);
  F(pts_correction_last_dts);
  F(pts_correction_num_faulty_pts);
  F(pts_correction_last_pts);
  F(start_dts_offset);
  F(pts_offsets);
  F(pkt_index);
  F(pkt_offsets_index);
  F(pkt_offsets_index_min);
  F(pkt_pos);
  F(last_pkt_pos);
  F(last_frame_offset);
  F(pkt_custom_sei_set);
  F(is_dec_pkt_512_aligned);
  F(device_handle);
  F(blk_io_handle);
  F(sender_handle);
  F(auto_dl_handle);
  F(is_auto_dl);
  F(template_config_id);
  F(p_session_config);
  F(max_nvme_io_size);
  F(hw_id);
  F(session_id);
  F(session_timestamp);
  F(device_type);
  // Passed as it is, without the zovoro_codec_format wrapper that src_codec gets in the ni_frame_t
  // dump, so the member's own type decides the form: an integer or enum prints as a number.
  F(codec_format);
  F(dev_xcoder_name);
  F(blk_xcoder_name);
  F(src_bit_depth);
  F(src_endian);
  F(bit_depth_factor);
  F(roi_len);
  F(roi_avg_qp);
  F(p_leftover);
  F(prev_size);
  F(sent_size);
  F(p_hdr_buf);
  F(hdr_buf_size);
  F(pts_table);
  F(dts_queue);
  F(keep_alive_timeout);
  F(status);
  F(key_frame_type);
  F(p_dump);
  F(param_err_msg);
  F(keyframe_factor);
  F(frame_num);
  F(pkt_num);
  F(rc_error_count);
  F(hwd_Frame_Idx);
  F(hwd_src_cpu);
  F(hwd_minor_offset);
  F(hwd_chunk_offset);
  F(hwd_Inst_ID);
  F(force_frame_type);
  F(ready_to_close);
  F(session_run_state);
  F(active_video_width);
  F(active_video_height);
  F(actual_video_width);
  F(biggest_bitstream_buffer_allocated);
  F(keep_alive_thread);
  F(keep_alive_thread_args);
  F(buffer_pool);
  F(dec_fme_buf_pool);
  F(ori_width);
  F(ori_height);
  F(ori_bit_depth_factor);
  F(ori_pix_fmt);
  F(xcoder_state);
  F(p_all_zero_buf);
  F(event_handle);
  F(thread_event_handle);
  F(roi_side_data_size);
  F(av_rois);
  F(nb_rois);
  F(roi_map);
  F(avc_roi_map);
  F(hevc_sub_ctu_roi_buf);
  F(hevc_roi_map);
  F(enc_change_params);
  F(decoder_low_delay);
  F(enable_low_delay_check);
  F(target_bitrate);
  F(force_idr_frame);
  F(ltr_to_set);
  F(ltr_interval);
  F(ltr_frame_ref_invalid);
  // Members like this follow the general rule of value(): a type with a record() overload appears
  // as a nested block, other types on one line.
  F(framerate);
  F(vui);
  F(stream_dir_name);
  F(hw_action);
  F(scaler_operation);
  F(enable_user_data_sei_passthru);
  F(burst_control);
  F(pixel_format);
  F(isP2P);
  F(zovoro_fd);
  F(domain);
  F(bus);
  F(dev);
  F(fn);
  F(fw_rev);
  F(ddr_config);
  F(prev_fps);
  F(prev_pts);
  F(last_change_framenum);
  F(fps_change_detect_count);
  F(meta_size);
  F(last_dts_interval);
  F(last_pts_interval);
  F(pic_reorder_delay);
  F(flags_array);
  F(frame_pkt_offset);
  F(force_idr_intra_offset);
  F(count_frame_num_in_sec);
  F(passed_time_in_timebase_unit);
  F(max_frame_size);
  F(blk_dev_name);
  F(async_mode);
  F(low_delay_sync_flag);
  F(pext_mutex);
  F(mutex_initialized);
  F(last_bitrate);
  F(last_framerate);
  F(network_data);
  F(ori_luma_linesize);
  F(ori_chroma_linesize);
  F(last_access_time);
  F(reconfig_crf);
  F(reconfig_crf_decimal);
  F(reconfig_vbv_buffer_size);
  F(reconfig_vbv_max_rate);
  F(last_gop_size);
  F(initial_frame_delay);
  F(current_frame_delay);
  F(max_frame_delay);
  F(av1_pkt_num);
  F(pool_type);
  F(reconfigCount);
  F(force_low_delay);
  F(force_low_delay_cnt);
  F(max_retry_fail_count);
  F(pkt_delay_cnt);
  F(E2EID);
  F(reconfig_intra_period);
  F(pixel_format_changed);
  F(reconfig_slice_arg);
  F(input_frame_fifo);
  F(psnr_y);
  F(psnr_u);
  F(psnr_v);
  F(average_psnr);
  F(hvsplus_level);
  F(buffered_frame_index);
  F(required_buf_size);
  F(decoder_last_drop_frame_num);
  F(aio_context);
  F(iocbs);
  F(io_event);
  F(ppu_reconfig_pkt_pos);
}

// The caller has to state whether the parameters belong to an encoder or a decoder, because
// nothing in r is consulted to find out.
void zovoro_dump(std::ostream& os, const ni_xcoder_params_t& r, bool encoder)
{
  record_scope scope(os, "ni_xcoder_params_t", &r);
  F(log);
  F(preset);
  F(fps_number);
  F(fps_denominator);
  F(source_width);
  F(source_height);
  F(bitrate);
  F(roi_demo_mode);
  F(reconf_demo_mode);
  F(force_pic_qp_demo_mode);
  F(low_delay_mode);
  F(padding);
  F(generate_enc_hdrs);
  F(use_low_delay_poc_type);
  F(dolby_vision_profile);
  F(force_frame_type);
  F(hdrEnableVUI);
  F(cacheRoi);
  F(ui32VuiDataSizeBits);
  F(ui32VuiDataSizeBytes);
  F(ui8VuiRbsp);
  F(pos_num_units_in_tick);
  F(pos_time_scale);
  F(color_primaries);
  F(color_transfer_characteristic);
  F(color_space);
  F(sar_num);
  F(sar_denom);
  F(video_full_range_flag);
  // Exactly one of the two parameter blocks is printed, and the other is not even read. The fields
  // before and after this choice are printed for both kinds.
  if (encoder)
    F(cfg_enc_params);
  else
    F(dec_input_params);
  F(reconf_hash);
  F(hwframes);
  F(rootBufId);
  F(p_first_frame);
  F(enable_vfr);
  F(staticMmapThreshold);
  F(enable_ai_enhance);
  F(enable2PassGop);
  F(zerocopy_mode);
  F(luma_linesize);
  F(chroma_linesize);
  F(ai_enhance_level);
  F(ddr_priority_mode);
  F(minFramesDelay);
  F(interval_of_psnr);
  F(customize_roi_qp_map);
  F(enableCpuAffinity);
}

}  // namespace plova::video
