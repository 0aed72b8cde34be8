// Field names in order, as the record dump lists them (frame without side-data
// entries, packet without AV1 parts; nested records by their field name).
#pragma once

#include <vector>
#include <string>

// Holds the expected field names of the record dumps as ordered lists, which the tests compare
// whole with the names parsed at one indentation depth. Order, count and spelling all matter, so a
// field added, moved or removed in a dump needs the same edit here, and "orignal_pts" must stay as
// the dump prints it. Arrays printed by element have one entry per index, interleaved where the
// dump alternates them, as with p_data[0] and data_len[0]. Being const at namespace scope, the
// vectors have internal linkage, so several sources can include the header without clashing
// definitions.
const std::vector<std::string> kFrameFields = {
    "src_codec", "dts", "pts", "end_of_stream", "start_of_stream", "video_width", "video_height", "crop_top",
    "crop_bottom", "crop_left", "crop_right", "force_headers", "use_cur_src_as_long_term_pic",
    "use_long_term_ref", "force_key_frame", "ni_pict_type", "sei_total_len", "sei_cc_offset", "sei_cc_len",
    "sei_hdr_mastering_display_color_vol_offset", "sei_hdr_mastering_display_color_vol_len",
    "sei_hdr_content_light_level_info_offset", "sei_hdr_content_light_level_info_len", "sei_hdr_plus_offset",
    "sei_hdr_plus_len", "sei_user_data_unreg_offset", "sei_user_data_unreg_len",
    "sei_alt_transfer_characteristics_offset", "sei_alt_transfer_characteristics_len", "vui_offset",
    "vui_len", "roi_len", "reconf_len", "extra_data_len", "force_pic_qp", "frame_chunk_idx", "p_data[0]",
    "data_len[0]", "p_data[1]", "data_len[1]", "p_data[2]", "data_len[2]", "p_data[3]", "data_len[3]",
    "p_buffer", "buffer_size", "dec_buf", "preferred_characteristics_data_len", "pixel_format",
    "p_custom_sei_set", "nb_aux_data", "color_primaries", "color_trc", "color_space",
    "video_full_range_flag", "aspect_ratio_idc", "sar_width", "sar_height", "vui_num_units_in_tick",
    "vui_time_scale", "flags", "p_metadata_buffer", "metadata_buffer_size", "separate_metadata", "pkt_pos",
    "p_start_buffer", "start_buffer_size", "start_len[0]", "start_len[1]", "start_len[2]", "start_len[3]",
    "total_start_len", "separate_start", "inconsecutive_transfer", "orignal_pts", "error_ratio", "iovec_num",
    "iovec",
};

// The list describes a packet whose AV1 lengths are all zero. For a packet with one length set,
// the test copies the list and inserts the extra name, for example "av1_data_len[3]", directly
// before "av1_buffer_index". That entry therefore has to stay in the list: if the search did not
// find it, the new name would land at the end and the comparison would fail on order.
const std::vector<std::string> kPacketFields = {
    "dts", "pts", "pos", "pkt_pos", "end_of_stream", "start_of_stream", "video_width", "video_height",
    "frame_type", "recycle_index", "p_data", "data_len", "sent_size", "p_buffer", "buffer_size",
    "avg_frame_qp", "av1_buffer_index", "av1_show_frame", "flags", "p_custom_sei_set", "psnr_y", "psnr_u",
    "psnr_v", "average_psnr", "ssim_y", "ssim_u", "ssim_v", "still_image_detected", "scene_change_detected",
};

// Only the names at depth 2 belong here. A nested record such as framerate or vui is a single
// entry, and its members are checked separately at depth 4, so adding a member there changes the
// test and not this list. The test also looks up ddr_config, hw_id and fw_rev by name and uses the
// result at once, so those three have to remain in the dump. It further expects the text to end
// with ppu_reconfig_pkt_pos=0 and the closing brace, so a field appended after it needs both
// places changed.
const std::vector<std::string> kContextFields = {
    "frame_time_q", "prev_read_frame_time", "itu_t_t35_cc_sei_hdr_hevc", "itu_t_t35_cc_sei_hdr_h264",
    "itu_t_t35_hdr10p_sei_hdr_hevc", "itu_t_t35_hdr10p_sei_hdr_h264", "sei_trailer",
    "sei_hdr_content_light_level_info_len", "light_level_data_len", "ui8_light_level_data",
    "sei_hdr_mastering_display_color_vol_len", "mdcv_max_min_lum_data_len", "ui8_mdcv_max_min_lum_data",
    "p_master_display_meta_data", "preferred_characteristics_data", "is_first_frame", "last_pts", "last_dts",
    "enc_pts_list", "enc_pts_r_idx", "enc_pts_w_idx", "pts_correction_num_faulty_dts",
    "pts_correction_last_dts", "pts_correction_num_faulty_pts", "pts_correction_last_pts", "start_dts_offset",
    "pts_offsets", "pkt_index", "pkt_offsets_index", "pkt_offsets_index_min", "pkt_pos", "last_pkt_pos",
    "last_frame_offset", "pkt_custom_sei_set", "is_dec_pkt_512_aligned", "device_handle", "blk_io_handle",
    "sender_handle", "auto_dl_handle", "is_auto_dl", "template_config_id", "p_session_config",
    "max_nvme_io_size", "hw_id", "session_id", "session_timestamp", "device_type", "codec_format",
    "dev_xcoder_name", "blk_xcoder_name", "src_bit_depth", "src_endian", "bit_depth_factor", "roi_len",
    "roi_avg_qp", "p_leftover", "prev_size", "sent_size", "p_hdr_buf", "hdr_buf_size", "pts_table",
    "dts_queue", "keep_alive_timeout", "status", "key_frame_type", "p_dump", "param_err_msg",
    "keyframe_factor", "frame_num", "pkt_num", "rc_error_count", "hwd_Frame_Idx", "hwd_src_cpu",
    "hwd_minor_offset", "hwd_chunk_offset", "hwd_Inst_ID", "force_frame_type", "ready_to_close",
    "session_run_state", "active_video_width", "active_video_height", "actual_video_width",
    "biggest_bitstream_buffer_allocated", "keep_alive_thread", "keep_alive_thread_args", "buffer_pool",
    "dec_fme_buf_pool", "ori_width", "ori_height", "ori_bit_depth_factor", "ori_pix_fmt", "xcoder_state",
    "p_all_zero_buf", "event_handle", "thread_event_handle", "roi_side_data_size", "av_rois", "nb_rois",
    "roi_map", "avc_roi_map", "hevc_sub_ctu_roi_buf", "hevc_roi_map", "enc_change_params",
    "decoder_low_delay", "enable_low_delay_check", "target_bitrate", "force_idr_frame", "ltr_to_set",
    "ltr_interval", "ltr_frame_ref_invalid", "framerate", "vui", "stream_dir_name", "hw_action",
    "scaler_operation", "enable_user_data_sei_passthru", "burst_control", "pixel_format", "isP2P",
    "zovoro_fd", "domain", "bus", "dev", "fn", "fw_rev", "ddr_config", "prev_fps", "prev_pts",
    "last_change_framenum", "fps_change_detect_count", "meta_size", "last_dts_interval", "last_pts_interval",
    "pic_reorder_delay", "flags_array", "frame_pkt_offset", "force_idr_intra_offset",
    "count_frame_num_in_sec", "passed_time_in_timebase_unit", "max_frame_size", "blk_dev_name", "async_mode",
    "low_delay_sync_flag", "pext_mutex", "mutex_initialized", "last_bitrate", "last_framerate",
    "network_data", "ori_luma_linesize", "ori_chroma_linesize", "last_access_time", "reconfig_crf",
    "reconfig_crf_decimal", "reconfig_vbv_buffer_size", "reconfig_vbv_max_rate", "last_gop_size",
    "initial_frame_delay", "current_frame_delay", "max_frame_delay", "av1_pkt_num", "pool_type",
    "reconfigCount", "force_low_delay", "force_low_delay_cnt", "max_retry_fail_count", "pkt_delay_cnt",
    "E2EID", "reconfig_intra_period", "pixel_format_changed", "reconfig_slice_arg", "input_frame_fifo",
    "psnr_y", "psnr_u", "psnr_v", "average_psnr", "hvsplus_level", "buffered_frame_index",
    "required_buf_size", "decoder_last_drop_frame_num", "aio_context", "iocbs", "io_event",
    "ppu_reconfig_pkt_pos",
};

// These are the depth 2 names printed before the parameter section. The test copies this list,
// adds either cfg_enc_params or dec_input_params, and then appends kParamsTail, so the split point
// matters: a field printed after the section has to go into the tail, even if it is related to the
// ones here. Moving it to the wrong list shifts the section name and fails for both the encoder
// and the decoder run.
const std::vector<std::string> kParamsHead = {
    "log", "preset", "fps_number", "fps_denominator", "source_width", "source_height", "bitrate",
    "roi_demo_mode", "reconf_demo_mode", "force_pic_qp_demo_mode", "low_delay_mode", "padding",
    "generate_enc_hdrs", "use_low_delay_poc_type", "dolby_vision_profile", "force_frame_type", "hdrEnableVUI",
    "cacheRoi", "ui32VuiDataSizeBits", "ui32VuiDataSizeBytes", "ui8VuiRbsp", "pos_num_units_in_tick",
    "pos_time_scale", "color_primaries", "color_transfer_characteristic", "color_space", "sar_num",
    "sar_denom", "video_full_range_flag",
};

// These names follow the section, back at depth 2. Some of them also occur inside a section:
// hwframes is in kDecoderFields, and enable_ai_enhance and ai_enhance_level are in kEncoderFields.
// They are not duplicates, because the depths differ (2 here, 4 there). A lookup by name alone
// returns the first match, so searching a decoder dump for hwframes yields the nested line. The
// last entry, enableCpuAffinity, is also searched for in the raw text with its two leading spaces.
const std::vector<std::string> kParamsTail = {
    "reconf_hash", "hwframes", "rootBufId", "p_first_frame", "enable_vfr", "staticMmapThreshold",
    "enable_ai_enhance", "enable2PassGop", "zerocopy_mode", "luma_linesize", "chroma_linesize",
    "ai_enhance_level", "ddr_priority_mode", "minFramesDelay", "interval_of_psnr", "customize_roi_qp_map",
    "enableCpuAffinity",
};

// These names sit at depth 4, inside cfg_enc_params. The rate control members carry the prefix
// "rc." and share the depth of their neighbours instead of opening a record of their own. If they
// were nested, they would move to depth 6, where the custom GOP test expects exactly nine names,
// so that test would fail along with this list. By contrast custom_gop_params is one entry here,
// because its contents are printed deeper and checked there.
const std::vector<std::string> kEncoderFields = {
    "frame_rate", "aspectRatioWidth", "aspectRatioHeight", "planar", "maxFrameSize", "maxFrameSizeRatio",
    "profile", "level_idc", "gop_preset_index", "custom_gop_params", "roi_enable", "forced_header_enable",
    "long_term_ref_enable", "intra_period", "intra_mb_refresh_mode", "intra_mb_refresh_arg",
    "preferred_transfer_characteristics", "lookAheadDepth", "rdoLevel", "crf", "HDR10MaxLight",
    "HDR10AveLight", "HDR10CLLEnable", "HDR10Enable", "HDR10dx0", "HDR10dy0", "HDR10dx1", "HDR10dy1",
    "HDR10dx2", "HDR10dy2", "HDR10wx", "HDR10wy", "HDR10maxluma", "HDR10minluma", "gdrDuration",
    "ltrRefInterval", "ltrRefQpOffset", "ltrFirstGap", "ltrNextInterval", "multicoreJointMode",
    "videoFullRange", "long_term_ref_interval", "long_term_ref_count", "conf_win_top", "conf_win_bottom",
    "conf_win_left", "conf_win_right", "EnableAUD", "EnableRdoQuant", "hrdEnable", "entropy_coding_mode",
    "colorDescPresent", "colorPrimaries", "colorTrc", "colorSpace", "qlevel", "ctbRcMode", "gopSize",
    "gopLowdelay", "chromaQpOffset", "tolCtbRcInter", "tolCtbRcIntra", "bitrateWindow", "inLoopDSRatio",
    "blockRCSize", "rcQpDeltaRange", "high_tier", "use_recommend_enc_params", "cu_size_mode", "max_num_merge",
    "enable_dynamic_8x8_merge", "enable_dynamic_16x16_merge", "enable_dynamic_32x32_merge",
    "enable_transform_8x8", "slice_mode", "slice_arg", "decoding_refresh_type", "rc.enable_rate_control",
    "rc.min_qp", "rc.max_qp", "rc.intra_qp", "rc.intra_qp_delta", "rc.enable_pic_skip",
    "rc.enable_cu_level_rate_control", "rc.enable_hvs_qp", "rc.hvs_qp_scale", "rc.enable_filler",
    "rc.vbv_buffer_size", "rc.vbv_max_rate", "rc.enable_hvs_qp_scale", "rc.max_delta_qp", "rc.trans_rate",
    "rc.enable_mb_level_rc", "keep_alive_timeout", "enable_ssim", "av1_error_resilient_mode",
    "intra_reset_refresh", "ctbRowQpStep", "newRcEnable", "temporal_layers_enable", "enable_ai_enhance",
    "ai_enhance_level", "crop_width", "crop_height", "hor_offset", "ver_offset", "crfMax", "qcomp",
    "noMbtree", "noHWMultiPassSupport", "cuTreeFactor", "ipRatio", "pbRatio", "cplxDecay", "pps_init_qp",
    "bitrateMode", "pass1_qp", "crfFloat", "hvsBaseMbComplexity", "statistic_output_level",
    "skip_frame_enable", "max_consecutive_skip_num", "skip_frame_interval", "enableipRatio",
    "enable_all_sei_passthru", "iframe_size_ratio", "crf_max_iframe_enable", "vbv_min_rate",
    "disable_adaptive_buffers", "disableBframeRdoq", "forceBframeQpfactor", "tune_bframe_visual",
    "enable_acq_limit", "get_psnr_mode", "customize_roi_qp_level", "motionConstrainedMode",
    "still_image_detect_level", "scene_change_detect_level", "encMallocStrategy", "enable_smooth_crf",
    "enable_compensate_qp", "spatial_layers", "enable_timecode", "avcc_hvcc", "spatial_layers_ref_base_layer",
    "vbvBufferReencode", "totalCuTreeDepth", "adaptiveCuTree", "preIntraHandling", "baseLayerOnly",
    "pastFrameMaxIntraRatio", "linkFrameMaxIntraRatio", "spatialLayerBitrate", "disableAv1TimingInfo",
    "av1OpLevel",
};

// This list takes the place of kEncoderFields at depth 4 when the dump is made for a decoder.
// Names shared by the two sections, such as keep_alive_timeout, enable_all_sei_passthru and
// disable_adaptive_buffers, have to be kept in both lists, since each run compares against only
// one of them. No entry has an index, so printing a field such as crop_whxy element by element
// would change the names and break the match. Anything nested below a field is skipped at this
// depth.
const std::vector<std::string> kDecoderFields = {
    "hwframes", "enable_out1", "enable_out2", "mcmode", "nb_save_pkt", "force_8_bit", "semi_planar",
    "crop_mode", "crop_whxy", "cr_expr", "scale_wh", "sc_expr", "keep_alive_timeout", "decoder_low_delay",
    "force_low_delay", "enable_low_delay_check", "enable_user_data_sei_passthru", "custom_sei_passthru",
    "svct_decoding_layer", "ec_policy", "enable_advanced_ec", "enable_ppu_scale_adapt",
    "enable_ppu_scale_limit", "max_extra_hwframe_cnt", "skip_pts_guess", "pkt_pts_unchange",
    "enable_all_sei_passthru", "min_packets_delay", "scale_long_short_edge", "scale_resolution_ceil",
    "scale_round", "enable_follow_iframe", "disable_adaptive_buffers", "error_ratio_threshold",
    "survive_stream_err", "reduce_dpb_delay", "skip_extra_headers",
};
