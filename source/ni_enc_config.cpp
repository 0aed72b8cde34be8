// Encoder configuration block: defaults, mapping from the session parameters, sender.
#include "ni_enc_config.h"
#include "ni_enc_validate.h"

#include <cstddef>

// Builds the encoder's configuration block from the session parameters and sends it to the device.
// ni_config_instance_set_encoder_params drives the path: it checks the context, sends a QP map
// first where one is due, has ni_set_custom_template fill a zeroed buffer, has the result
// validated and writes it out. The custom template starts from ni_set_default_template and
// overlays the parameters, with helpers for frame rate, quality mode and frame delays. It also
// writes resolved values back into parameters and context, where the last bit rate and frame rate
// outlive the call. The assertions pin the layout, since the struct's own bytes are transferred.
static_assert(sizeof(ni_enc_config_t) == NI_ENC_CONFIG_SIZE, "configuration block size");
static_assert(sizeof(ni_core_config_t) == NI_CORE_CONFIG_SIZE, "core block size");
static_assert(offsetof(ni_enc_config_t, core) == NI_ENC_CONFIG_OFFSET_CORE, "core block offset");
// The record size fixes the stride of the custom GOP array. With rps at offset 24 and 8 bytes per
// reference, 56 bytes leave room for four references: 24 + 4 * 8 = 56.
static_assert(sizeof(ni_enc_pic_param_t) == 56, "custom GOP picture record");
static_assert(sizeof(ni_enc_rps_t) == 8, "reference record");
// The reserved words run from 204 up to enable_cu_level_rate_control at 236, which is 32 bytes or
// eight 32-bit words. The default template writes them, so their place matters although they carry
// no setting.
static_assert(offsetof(ni_enc_config_t, core.reserved) == 204, "reserved words");
static_assert(offsetof(ni_enc_config_t, core.custom_gop_params.custom_gop_size) == 252, "custom GOP size");
// The picture records fill the space from 256 up to roi_enable at 704: 448 bytes, or eight records
// of 56. A change in the record count or size would move every core field behind them.
static_assert(offsetof(ni_enc_config_t, core.custom_gop_params.pic_param) == 256, "custom GOP pictures");
static_assert(offsetof(ni_enc_pic_param_t, qp_factor) == 8 && offsetof(ni_enc_pic_param_t, rps) == 24,
              "custom GOP picture record");
// From here each field is checked for offset and for size. The offset alone is not enough: this
// field is one byte at 0 and the next starts at 4, so widening it to four bytes would use up the
// padding, move nothing and still change what the device reads.
static_assert(offsetof(ni_enc_config_t, ui8bitstreamFormat) == 0 && sizeof(((ni_enc_config_t *)0)->ui8bitstreamFormat) == 1, "ui8bitstreamFormat");
static_assert(offsetof(ni_enc_config_t, i32picWidth) == 4 && sizeof(((ni_enc_config_t *)0)->i32picWidth) == 4, "i32picWidth");
static_assert(offsetof(ni_enc_config_t, i32picHeight) == 8 && sizeof(((ni_enc_config_t *)0)->i32picHeight) == 4, "i32picHeight");
static_assert(offsetof(ni_enc_config_t, i32meBlkMode) == 12 && sizeof(((ni_enc_config_t *)0)->i32meBlkMode) == 4, "i32meBlkMode");
static_assert(offsetof(ni_enc_config_t, ui8sliceMode) == 16 && sizeof(((ni_enc_config_t *)0)->ui8sliceMode) == 1, "ui8sliceMode");
static_assert(offsetof(ni_enc_config_t, i32frameRateInfo) == 20 && sizeof(((ni_enc_config_t *)0)->i32frameRateInfo) == 4, "i32frameRateInfo");
static_assert(offsetof(ni_enc_config_t, i32vbvBufferSize) == 24 && sizeof(((ni_enc_config_t *)0)->i32vbvBufferSize) == 4, "i32vbvBufferSize");
static_assert(offsetof(ni_enc_config_t, i32userQpMax) == 28 && sizeof(((ni_enc_config_t *)0)->i32userQpMax) == 4, "i32userQpMax");
static_assert(offsetof(ni_enc_config_t, i32maxIntraSize) == 32 && sizeof(((ni_enc_config_t *)0)->i32maxIntraSize) == 4, "i32maxIntraSize");
static_assert(offsetof(ni_enc_config_t, i32userMaxDeltaQp) == 36 && sizeof(((ni_enc_config_t *)0)->i32userMaxDeltaQp) == 4, "i32userMaxDeltaQp");
static_assert(offsetof(ni_enc_config_t, i32userMinDeltaQp) == 40 && sizeof(((ni_enc_config_t *)0)->i32userMinDeltaQp) == 4, "i32userMinDeltaQp");
static_assert(offsetof(ni_enc_config_t, i32userQpMin) == 44 && sizeof(((ni_enc_config_t *)0)->i32userQpMin) == 4, "i32userQpMin");
static_assert(offsetof(ni_enc_config_t, i32bitRate) == 48 && sizeof(((ni_enc_config_t *)0)->i32bitRate) == 4, "i32bitRate");
static_assert(offsetof(ni_enc_config_t, i32bitRateBL) == 52 && sizeof(((ni_enc_config_t *)0)->i32bitRateBL) == 4, "i32bitRateBL");
static_assert(offsetof(ni_enc_config_t, ui8rcEnable) == 56 && sizeof(((ni_enc_config_t *)0)->ui8rcEnable) == 1, "ui8rcEnable");
static_assert(offsetof(ni_enc_config_t, i32srcBitDepth) == 60 && sizeof(((ni_enc_config_t *)0)->i32srcBitDepth) == 4, "i32srcBitDepth");
static_assert(offsetof(ni_enc_config_t, ui8enablePTS) == 64 && sizeof(((ni_enc_config_t *)0)->ui8enablePTS) == 1, "ui8enablePTS");
static_assert(offsetof(ni_enc_config_t, ui8lowLatencyMode) == 65 && sizeof(((ni_enc_config_t *)0)->ui8lowLatencyMode) == 1, "ui8lowLatencyMode");
// Core fields are checked through the outer struct, so their offsets count from the start of the
// whole block and not from the start of the core block. The first of them sits at 68, after three
// padding bytes behind ui8lowLatencyMode at 65.
static_assert(offsetof(ni_enc_config_t, core.profile) == 68 && sizeof(((ni_enc_config_t *)0)->core.profile) == 4, "profile");
static_assert(offsetof(ni_enc_config_t, core.level) == 72 && sizeof(((ni_enc_config_t *)0)->core.level) == 4, "level");
static_assert(offsetof(ni_enc_config_t, core.tier) == 76 && sizeof(((ni_enc_config_t *)0)->core.tier) == 4, "tier");
static_assert(offsetof(ni_enc_config_t, core.internalBitDepth) == 80 && sizeof(((ni_enc_config_t *)0)->core.internalBitDepth) == 4, "internalBitDepth");
static_assert(offsetof(ni_enc_config_t, core.losslessEnable) == 84 && sizeof(((ni_enc_config_t *)0)->core.losslessEnable) == 4, "losslessEnable");
static_assert(offsetof(ni_enc_config_t, core.constIntraPredFlag) == 88 && sizeof(((ni_enc_config_t *)0)->core.constIntraPredFlag) == 4, "constIntraPredFlag");
static_assert(offsetof(ni_enc_config_t, core.gop_preset_index) == 92 && sizeof(((ni_enc_config_t *)0)->core.gop_preset_index) == 4, "gop_preset_index");
static_assert(offsetof(ni_enc_config_t, core.decoding_refresh_type) == 96 && sizeof(((ni_enc_config_t *)0)->core.decoding_refresh_type) == 4, "decoding_refresh_type");
static_assert(offsetof(ni_enc_config_t, core.intra_qp) == 100 && sizeof(((ni_enc_config_t *)0)->core.intra_qp) == 4, "intra_qp");
static_assert(offsetof(ni_enc_config_t, core.intra_period) == 104 && sizeof(((ni_enc_config_t *)0)->core.intra_period) == 4, "intra_period");
static_assert(offsetof(ni_enc_config_t, core.conf_win_top) == 108 && sizeof(((ni_enc_config_t *)0)->core.conf_win_top) == 4, "conf_win_top");
static_assert(offsetof(ni_enc_config_t, core.conf_win_bottom) == 112 && sizeof(((ni_enc_config_t *)0)->core.conf_win_bottom) == 4, "conf_win_bottom");
static_assert(offsetof(ni_enc_config_t, core.conf_win_left) == 116 && sizeof(((ni_enc_config_t *)0)->core.conf_win_left) == 4, "conf_win_left");
static_assert(offsetof(ni_enc_config_t, core.conf_win_right) == 120 && sizeof(((ni_enc_config_t *)0)->core.conf_win_right) == 4, "conf_win_right");
static_assert(offsetof(ni_enc_config_t, core.independSliceMode) == 124 && sizeof(((ni_enc_config_t *)0)->core.independSliceMode) == 4, "independSliceMode");
static_assert(offsetof(ni_enc_config_t, core.independSliceModeArg) == 128 && sizeof(((ni_enc_config_t *)0)->core.independSliceModeArg) == 4, "independSliceModeArg");
static_assert(offsetof(ni_enc_config_t, core.dependSliceMode) == 132 && sizeof(((ni_enc_config_t *)0)->core.dependSliceMode) == 4, "dependSliceMode");
static_assert(offsetof(ni_enc_config_t, core.dependSliceModeArg) == 136 && sizeof(((ni_enc_config_t *)0)->core.dependSliceModeArg) == 4, "dependSliceModeArg");
static_assert(offsetof(ni_enc_config_t, core.intraRefreshMode) == 140 && sizeof(((ni_enc_config_t *)0)->core.intraRefreshMode) == 4, "intraRefreshMode");
static_assert(offsetof(ni_enc_config_t, core.intraRefreshArg) == 144 && sizeof(((ni_enc_config_t *)0)->core.intraRefreshArg) == 4, "intraRefreshArg");
static_assert(offsetof(ni_enc_config_t, core.use_recommend_enc_params) == 148 && sizeof(((ni_enc_config_t *)0)->core.use_recommend_enc_params) == 4, "use_recommend_enc_params");
static_assert(offsetof(ni_enc_config_t, core.scalingListEnable) == 152 && sizeof(((ni_enc_config_t *)0)->core.scalingListEnable) == 4, "scalingListEnable");
static_assert(offsetof(ni_enc_config_t, core.cu_size_mode) == 156 && sizeof(((ni_enc_config_t *)0)->core.cu_size_mode) == 4, "cu_size_mode");
static_assert(offsetof(ni_enc_config_t, core.tmvpEnable) == 160 && sizeof(((ni_enc_config_t *)0)->core.tmvpEnable) == 4, "tmvpEnable");
static_assert(offsetof(ni_enc_config_t, core.wppEnable) == 164 && sizeof(((ni_enc_config_t *)0)->core.wppEnable) == 4, "wppEnable");
static_assert(offsetof(ni_enc_config_t, core.max_num_merge) == 168 && sizeof(((ni_enc_config_t *)0)->core.max_num_merge) == 4, "max_num_merge");
static_assert(offsetof(ni_enc_config_t, core.disableDeblk) == 172 && sizeof(((ni_enc_config_t *)0)->core.disableDeblk) == 4, "disableDeblk");
static_assert(offsetof(ni_enc_config_t, core.lfCrossSliceBoundaryEnable) == 176 && sizeof(((ni_enc_config_t *)0)->core.lfCrossSliceBoundaryEnable) == 4, "lfCrossSliceBoundaryEnable");
static_assert(offsetof(ni_enc_config_t, core.betaOffsetDiv2) == 180 && sizeof(((ni_enc_config_t *)0)->core.betaOffsetDiv2) == 4, "betaOffsetDiv2");
static_assert(offsetof(ni_enc_config_t, core.tcOffsetDiv2) == 184 && sizeof(((ni_enc_config_t *)0)->core.tcOffsetDiv2) == 4, "tcOffsetDiv2");
static_assert(offsetof(ni_enc_config_t, core.skipIntraTrans) == 188 && sizeof(((ni_enc_config_t *)0)->core.skipIntraTrans) == 4, "skipIntraTrans");
static_assert(offsetof(ni_enc_config_t, core.saoEnable) == 192 && sizeof(((ni_enc_config_t *)0)->core.saoEnable) == 4, "saoEnable");
static_assert(offsetof(ni_enc_config_t, core.intraNxNEnable) == 196 && sizeof(((ni_enc_config_t *)0)->core.intraNxNEnable) == 4, "intraNxNEnable");
static_assert(offsetof(ni_enc_config_t, core.bitAllocMode) == 200 && sizeof(((ni_enc_config_t *)0)->core.bitAllocMode) == 4, "bitAllocMode");
static_assert(offsetof(ni_enc_config_t, core.enable_cu_level_rate_control) == 236 && sizeof(((ni_enc_config_t *)0)->core.enable_cu_level_rate_control) == 4, "enable_cu_level_rate_control");
static_assert(offsetof(ni_enc_config_t, core.enable_hvs_qp) == 240 && sizeof(((ni_enc_config_t *)0)->core.enable_hvs_qp) == 4, "enable_hvs_qp");
static_assert(offsetof(ni_enc_config_t, core.hvs_qp_scale) == 244 && sizeof(((ni_enc_config_t *)0)->core.hvs_qp_scale) == 4, "hvs_qp_scale");
static_assert(offsetof(ni_enc_config_t, core.max_delta_qp) == 248 && sizeof(((ni_enc_config_t *)0)->core.max_delta_qp) == 4, "max_delta_qp");
static_assert(offsetof(ni_enc_config_t, core.roi_enable) == 704 && sizeof(((ni_enc_config_t *)0)->core.roi_enable) == 4, "roi_enable");
static_assert(offsetof(ni_enc_config_t, core.numUnitsInTick) == 708 && sizeof(((ni_enc_config_t *)0)->core.numUnitsInTick) == 4, "numUnitsInTick");
static_assert(offsetof(ni_enc_config_t, core.timeScale) == 712 && sizeof(((ni_enc_config_t *)0)->core.timeScale) == 4, "timeScale");
static_assert(offsetof(ni_enc_config_t, core.numTicksPocDiffOne) == 716 && sizeof(((ni_enc_config_t *)0)->core.numTicksPocDiffOne) == 4, "numTicksPocDiffOne");
static_assert(offsetof(ni_enc_config_t, core.chromaCbQpOffset) == 720 && sizeof(((ni_enc_config_t *)0)->core.chromaCbQpOffset) == 4, "chromaCbQpOffset");
static_assert(offsetof(ni_enc_config_t, core.chromaCrQpOffset) == 724 && sizeof(((ni_enc_config_t *)0)->core.chromaCrQpOffset) == 4, "chromaCrQpOffset");
static_assert(offsetof(ni_enc_config_t, core.initialRcQp) == 728 && sizeof(((ni_enc_config_t *)0)->core.initialRcQp) == 4, "initialRcQp");
static_assert(offsetof(ni_enc_config_t, core.nrYEnable) == 732 && sizeof(((ni_enc_config_t *)0)->core.nrYEnable) == 4, "nrYEnable");
static_assert(offsetof(ni_enc_config_t, core.nrCbEnable) == 736 && sizeof(((ni_enc_config_t *)0)->core.nrCbEnable) == 4, "nrCbEnable");
static_assert(offsetof(ni_enc_config_t, core.nrCrEnable) == 740 && sizeof(((ni_enc_config_t *)0)->core.nrCrEnable) == 4, "nrCrEnable");
static_assert(offsetof(ni_enc_config_t, core.nrIntraWeightY) == 744 && sizeof(((ni_enc_config_t *)0)->core.nrIntraWeightY) == 4, "nrIntraWeightY");
static_assert(offsetof(ni_enc_config_t, core.nrIntraWeightCb) == 748 && sizeof(((ni_enc_config_t *)0)->core.nrIntraWeightCb) == 4, "nrIntraWeightCb");
static_assert(offsetof(ni_enc_config_t, core.nrIntraWeightCr) == 752 && sizeof(((ni_enc_config_t *)0)->core.nrIntraWeightCr) == 4, "nrIntraWeightCr");
static_assert(offsetof(ni_enc_config_t, core.nrInterWeightY) == 756 && sizeof(((ni_enc_config_t *)0)->core.nrInterWeightY) == 4, "nrInterWeightY");
static_assert(offsetof(ni_enc_config_t, core.nrInterWeightCb) == 760 && sizeof(((ni_enc_config_t *)0)->core.nrInterWeightCb) == 4, "nrInterWeightCb");
static_assert(offsetof(ni_enc_config_t, core.nrInterWeightCr) == 764 && sizeof(((ni_enc_config_t *)0)->core.nrInterWeightCr) == 4, "nrInterWeightCr");
static_assert(offsetof(ni_enc_config_t, core.nrNoiseEstEnable) == 768 && sizeof(((ni_enc_config_t *)0)->core.nrNoiseEstEnable) == 4, "nrNoiseEstEnable");
static_assert(offsetof(ni_enc_config_t, core.nrNoiseSigmaY) == 772 && sizeof(((ni_enc_config_t *)0)->core.nrNoiseSigmaY) == 4, "nrNoiseSigmaY");
static_assert(offsetof(ni_enc_config_t, core.nrNoiseSigmaCb) == 776 && sizeof(((ni_enc_config_t *)0)->core.nrNoiseSigmaCb) == 4, "nrNoiseSigmaCb");
static_assert(offsetof(ni_enc_config_t, core.nrNoiseSigmaCr) == 780 && sizeof(((ni_enc_config_t *)0)->core.nrNoiseSigmaCr) == 4, "nrNoiseSigmaCr");
static_assert(offsetof(ni_enc_config_t, core.useLongTerm) == 784 && sizeof(((ni_enc_config_t *)0)->core.useLongTerm) == 4, "useLongTerm");
static_assert(offsetof(ni_enc_config_t, core.monochromeEnable) == 788 && sizeof(((ni_enc_config_t *)0)->core.monochromeEnable) == 4, "monochromeEnable");
static_assert(offsetof(ni_enc_config_t, core.strongIntraSmoothEnable) == 792 && sizeof(((ni_enc_config_t *)0)->core.strongIntraSmoothEnable) == 4, "strongIntraSmoothEnable");
static_assert(offsetof(ni_enc_config_t, core.weightPredEnable) == 796 && sizeof(((ni_enc_config_t *)0)->core.weightPredEnable) == 4, "weightPredEnable");
static_assert(offsetof(ni_enc_config_t, core.bgDetectEnable) == 800 && sizeof(((ni_enc_config_t *)0)->core.bgDetectEnable) == 4, "bgDetectEnable");
static_assert(offsetof(ni_enc_config_t, core.bgThrDiff) == 804 && sizeof(((ni_enc_config_t *)0)->core.bgThrDiff) == 4, "bgThrDiff");
static_assert(offsetof(ni_enc_config_t, core.bgThrMeanDiff) == 808 && sizeof(((ni_enc_config_t *)0)->core.bgThrMeanDiff) == 4, "bgThrMeanDiff");
static_assert(offsetof(ni_enc_config_t, core.bgLambdaQp) == 812 && sizeof(((ni_enc_config_t *)0)->core.bgLambdaQp) == 4, "bgLambdaQp");
static_assert(offsetof(ni_enc_config_t, core.bgDeltaQp) == 816 && sizeof(((ni_enc_config_t *)0)->core.bgDeltaQp) == 4, "bgDeltaQp");
static_assert(offsetof(ni_enc_config_t, core.customLambdaEnable) == 820 && sizeof(((ni_enc_config_t *)0)->core.customLambdaEnable) == 4, "customLambdaEnable");
static_assert(offsetof(ni_enc_config_t, core.customMDEnable) == 824 && sizeof(((ni_enc_config_t *)0)->core.customMDEnable) == 4, "customMDEnable");
static_assert(offsetof(ni_enc_config_t, core.pu04DeltaRate) == 828 && sizeof(((ni_enc_config_t *)0)->core.pu04DeltaRate) == 4, "pu04DeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu08DeltaRate) == 832 && sizeof(((ni_enc_config_t *)0)->core.pu08DeltaRate) == 4, "pu08DeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu16DeltaRate) == 836 && sizeof(((ni_enc_config_t *)0)->core.pu16DeltaRate) == 4, "pu16DeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu32DeltaRate) == 840 && sizeof(((ni_enc_config_t *)0)->core.pu32DeltaRate) == 4, "pu32DeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu04IntraPlanarDeltaRate) == 844 && sizeof(((ni_enc_config_t *)0)->core.pu04IntraPlanarDeltaRate) == 4, "pu04IntraPlanarDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu04IntraDcDeltaRate) == 848 && sizeof(((ni_enc_config_t *)0)->core.pu04IntraDcDeltaRate) == 4, "pu04IntraDcDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu04IntraAngleDeltaRate) == 852 && sizeof(((ni_enc_config_t *)0)->core.pu04IntraAngleDeltaRate) == 4, "pu04IntraAngleDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu08IntraPlanarDeltaRate) == 856 && sizeof(((ni_enc_config_t *)0)->core.pu08IntraPlanarDeltaRate) == 4, "pu08IntraPlanarDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu08IntraDcDeltaRate) == 860 && sizeof(((ni_enc_config_t *)0)->core.pu08IntraDcDeltaRate) == 4, "pu08IntraDcDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu08IntraAngleDeltaRate) == 864 && sizeof(((ni_enc_config_t *)0)->core.pu08IntraAngleDeltaRate) == 4, "pu08IntraAngleDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu16IntraPlanarDeltaRate) == 868 && sizeof(((ni_enc_config_t *)0)->core.pu16IntraPlanarDeltaRate) == 4, "pu16IntraPlanarDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu16IntraDcDeltaRate) == 872 && sizeof(((ni_enc_config_t *)0)->core.pu16IntraDcDeltaRate) == 4, "pu16IntraDcDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu16IntraAngleDeltaRate) == 876 && sizeof(((ni_enc_config_t *)0)->core.pu16IntraAngleDeltaRate) == 4, "pu16IntraAngleDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu32IntraPlanarDeltaRate) == 880 && sizeof(((ni_enc_config_t *)0)->core.pu32IntraPlanarDeltaRate) == 4, "pu32IntraPlanarDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu32IntraDcDeltaRate) == 884 && sizeof(((ni_enc_config_t *)0)->core.pu32IntraDcDeltaRate) == 4, "pu32IntraDcDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.pu32IntraAngleDeltaRate) == 888 && sizeof(((ni_enc_config_t *)0)->core.pu32IntraAngleDeltaRate) == 4, "pu32IntraAngleDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu08IntraDeltaRate) == 892 && sizeof(((ni_enc_config_t *)0)->core.cu08IntraDeltaRate) == 4, "cu08IntraDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu08InterDeltaRate) == 896 && sizeof(((ni_enc_config_t *)0)->core.cu08InterDeltaRate) == 4, "cu08InterDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu08MergeDeltaRate) == 900 && sizeof(((ni_enc_config_t *)0)->core.cu08MergeDeltaRate) == 4, "cu08MergeDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu16IntraDeltaRate) == 904 && sizeof(((ni_enc_config_t *)0)->core.cu16IntraDeltaRate) == 4, "cu16IntraDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu16InterDeltaRate) == 908 && sizeof(((ni_enc_config_t *)0)->core.cu16InterDeltaRate) == 4, "cu16InterDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu16MergeDeltaRate) == 912 && sizeof(((ni_enc_config_t *)0)->core.cu16MergeDeltaRate) == 4, "cu16MergeDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu32IntraDeltaRate) == 916 && sizeof(((ni_enc_config_t *)0)->core.cu32IntraDeltaRate) == 4, "cu32IntraDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu32InterDeltaRate) == 920 && sizeof(((ni_enc_config_t *)0)->core.cu32InterDeltaRate) == 4, "cu32InterDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.cu32MergeDeltaRate) == 924 && sizeof(((ni_enc_config_t *)0)->core.cu32MergeDeltaRate) == 4, "cu32MergeDeltaRate");
static_assert(offsetof(ni_enc_config_t, core.coefClearDisable) == 928 && sizeof(((ni_enc_config_t *)0)->core.coefClearDisable) == 4, "coefClearDisable");
static_assert(offsetof(ni_enc_config_t, core.minQpI) == 932 && sizeof(((ni_enc_config_t *)0)->core.minQpI) == 4, "minQpI");
static_assert(offsetof(ni_enc_config_t, core.maxQpI) == 936 && sizeof(((ni_enc_config_t *)0)->core.maxQpI) == 4, "maxQpI");
static_assert(offsetof(ni_enc_config_t, core.minQpP) == 940 && sizeof(((ni_enc_config_t *)0)->core.minQpP) == 4, "minQpP");
static_assert(offsetof(ni_enc_config_t, core.maxQpP) == 944 && sizeof(((ni_enc_config_t *)0)->core.maxQpP) == 4, "maxQpP");
static_assert(offsetof(ni_enc_config_t, core.minQpB) == 948 && sizeof(((ni_enc_config_t *)0)->core.minQpB) == 4, "minQpB");
static_assert(offsetof(ni_enc_config_t, core.maxQpB) == 952 && sizeof(((ni_enc_config_t *)0)->core.maxQpB) == 4, "maxQpB");
static_assert(offsetof(ni_enc_config_t, core.avcIdrPeriod) == 956 && sizeof(((ni_enc_config_t *)0)->core.avcIdrPeriod) == 4, "avcIdrPeriod");
static_assert(offsetof(ni_enc_config_t, core.rdoSkip) == 960 && sizeof(((ni_enc_config_t *)0)->core.rdoSkip) == 4, "rdoSkip");
static_assert(offsetof(ni_enc_config_t, core.lambdaScalingEnable) == 964 && sizeof(((ni_enc_config_t *)0)->core.lambdaScalingEnable) == 4, "lambdaScalingEnable");
static_assert(offsetof(ni_enc_config_t, core.enable_transform_8x8) == 968 && sizeof(((ni_enc_config_t *)0)->core.enable_transform_8x8) == 4, "enable_transform_8x8");
static_assert(offsetof(ni_enc_config_t, core.slice_mode) == 972 && sizeof(((ni_enc_config_t *)0)->core.slice_mode) == 4, "slice_mode");
static_assert(offsetof(ni_enc_config_t, core.slice_arg) == 976 && sizeof(((ni_enc_config_t *)0)->core.slice_arg) == 4, "slice_arg");
static_assert(offsetof(ni_enc_config_t, core.intra_mb_refresh_mode) == 980 && sizeof(((ni_enc_config_t *)0)->core.intra_mb_refresh_mode) == 4, "intra_mb_refresh_mode");
static_assert(offsetof(ni_enc_config_t, core.intra_mb_refresh_arg) == 984 && sizeof(((ni_enc_config_t *)0)->core.intra_mb_refresh_arg) == 4, "intra_mb_refresh_arg");
static_assert(offsetof(ni_enc_config_t, core.enable_mb_level_rc) == 988 && sizeof(((ni_enc_config_t *)0)->core.enable_mb_level_rc) == 4, "enable_mb_level_rc");
static_assert(offsetof(ni_enc_config_t, core.entropy_coding_mode) == 992 && sizeof(((ni_enc_config_t *)0)->core.entropy_coding_mode) == 4, "entropy_coding_mode");
static_assert(offsetof(ni_enc_config_t, core.forcedHeaderEnable) == 996 && sizeof(((ni_enc_config_t *)0)->core.forcedHeaderEnable) == 4, "forcedHeaderEnable");
// Back in the outer struct. The last core field checked starts at 996 and takes four bytes, so
// this one follows at 1000 with no gap; a field appended to the core block would push it away.
static_assert(offsetof(ni_enc_config_t, ui32sourceEndian) == 1000 && sizeof(((ni_enc_config_t *)0)->ui32sourceEndian) == 4, "ui32sourceEndian");
static_assert(offsetof(ni_enc_config_t, hdrEnableVUI) == 1004 && sizeof(((ni_enc_config_t *)0)->hdrEnableVUI) == 4, "hdrEnableVUI");
// The previous field ends at 1008 and this one starts at 1016, so the eight bytes between are held
// in place only by the assertions on either side.
static_assert(offsetof(ni_enc_config_t, i32hwframes) == 1016 && sizeof(((ni_enc_config_t *)0)->i32hwframes) == 4, "i32hwframes");
static_assert(offsetof(ni_enc_config_t, ui8EnableAUD) == 1020 && sizeof(((ni_enc_config_t *)0)->ui8EnableAUD) == 1, "ui8EnableAUD");
static_assert(offsetof(ni_enc_config_t, ui8LookAheadDepth) == 1021 && sizeof(((ni_enc_config_t *)0)->ui8LookAheadDepth) == 1, "ui8LookAheadDepth");
static_assert(offsetof(ni_enc_config_t, ui8rdoLevel) == 1022 && sizeof(((ni_enc_config_t *)0)->ui8rdoLevel) == 1, "ui8rdoLevel");
static_assert(offsetof(ni_enc_config_t, i8crf) == 1023 && sizeof(((ni_enc_config_t *)0)->i8crf) == 1, "i8crf");
static_assert(offsetof(ni_enc_config_t, ui16HDR10MaxLight) == 1024 && sizeof(((ni_enc_config_t *)0)->ui16HDR10MaxLight) == 2, "ui16HDR10MaxLight");
static_assert(offsetof(ni_enc_config_t, ui16HDR10AveLight) == 1026 && sizeof(((ni_enc_config_t *)0)->ui16HDR10AveLight) == 2, "ui16HDR10AveLight");
static_assert(offsetof(ni_enc_config_t, ui8HDR10CLLEnable) == 1028 && sizeof(((ni_enc_config_t *)0)->ui8HDR10CLLEnable) == 1, "ui8HDR10CLLEnable");
static_assert(offsetof(ni_enc_config_t, ui8EnableRdoQuant) == 1029 && sizeof(((ni_enc_config_t *)0)->ui8EnableRdoQuant) == 1, "ui8EnableRdoQuant");
static_assert(offsetof(ni_enc_config_t, ui8repeatHeaders) == 1030 && sizeof(((ni_enc_config_t *)0)->ui8repeatHeaders) == 1, "ui8repeatHeaders");
static_assert(offsetof(ni_enc_config_t, ui8ctbRcMode) == 1031 && sizeof(((ni_enc_config_t *)0)->ui8ctbRcMode) == 1, "ui8ctbRcMode");
static_assert(offsetof(ni_enc_config_t, ui8gopSize) == 1032 && sizeof(((ni_enc_config_t *)0)->ui8gopSize) == 1, "ui8gopSize");
static_assert(offsetof(ni_enc_config_t, ui8useLowDelayPocType) == 1033 && sizeof(((ni_enc_config_t *)0)->ui8useLowDelayPocType) == 1, "ui8useLowDelayPocType");
static_assert(offsetof(ni_enc_config_t, ui8gopLowdelay) == 1034 && sizeof(((ni_enc_config_t *)0)->ui8gopLowdelay) == 1, "ui8gopLowdelay");
static_assert(offsetof(ni_enc_config_t, ui16gdrDuration) == 1036 && sizeof(((ni_enc_config_t *)0)->ui16gdrDuration) == 2, "ui16gdrDuration");
static_assert(offsetof(ni_enc_config_t, ui8hrdEnable) == 1038 && sizeof(((ni_enc_config_t *)0)->ui8hrdEnable) == 1, "ui8hrdEnable");
static_assert(offsetof(ni_enc_config_t, ui8colorDescPresent) == 1039 && sizeof(((ni_enc_config_t *)0)->ui8colorDescPresent) == 1, "ui8colorDescPresent");
static_assert(offsetof(ni_enc_config_t, ui8colorPrimaries) == 1040 && sizeof(((ni_enc_config_t *)0)->ui8colorPrimaries) == 1, "ui8colorPrimaries");
static_assert(offsetof(ni_enc_config_t, ui8colorTrc) == 1041 && sizeof(((ni_enc_config_t *)0)->ui8colorTrc) == 1, "ui8colorTrc");
static_assert(offsetof(ni_enc_config_t, ui8colorSpace) == 1042 && sizeof(((ni_enc_config_t *)0)->ui8colorSpace) == 1, "ui8colorSpace");
static_assert(offsetof(ni_enc_config_t, ui16aspectRatioWidth) == 1044 && sizeof(((ni_enc_config_t *)0)->ui16aspectRatioWidth) == 2, "ui16aspectRatioWidth");
static_assert(offsetof(ni_enc_config_t, ui16aspectRatioHeight) == 1046 && sizeof(((ni_enc_config_t *)0)->ui16aspectRatioHeight) == 2, "ui16aspectRatioHeight");
static_assert(offsetof(ni_enc_config_t, ui16rootBufId) == 1048 && sizeof(((ni_enc_config_t *)0)->ui16rootBufId) == 2, "ui16rootBufId");
static_assert(offsetof(ni_enc_config_t, ui8planarFormat) == 1050 && sizeof(((ni_enc_config_t *)0)->ui8planarFormat) == 1, "ui8planarFormat");
static_assert(offsetof(ni_enc_config_t, ui8PixelFormat) == 1051 && sizeof(((ni_enc_config_t *)0)->ui8PixelFormat) == 1, "ui8PixelFormat");
static_assert(offsetof(ni_enc_config_t, i32frameRateDenominator) == 1052 && sizeof(((ni_enc_config_t *)0)->i32frameRateDenominator) == 4, "i32frameRateDenominator");
static_assert(offsetof(ni_enc_config_t, i8intraQpDelta) == 1056 && sizeof(((ni_enc_config_t *)0)->i8intraQpDelta) == 1, "i8intraQpDelta");
static_assert(offsetof(ni_enc_config_t, ui8fillerEnable) == 1057 && sizeof(((ni_enc_config_t *)0)->ui8fillerEnable) == 1, "ui8fillerEnable");
static_assert(offsetof(ni_enc_config_t, ui8picSkipEnable) == 1058 && sizeof(((ni_enc_config_t *)0)->ui8picSkipEnable) == 1, "ui8picSkipEnable");
static_assert(offsetof(ni_enc_config_t, ui32ltrRefInterval) == 1060 && sizeof(((ni_enc_config_t *)0)->ui32ltrRefInterval) == 4, "ui32ltrRefInterval");
static_assert(offsetof(ni_enc_config_t, i32ltrRefQpOffset) == 1064 && sizeof(((ni_enc_config_t *)0)->i32ltrRefQpOffset) == 4, "i32ltrRefQpOffset");
static_assert(offsetof(ni_enc_config_t, ui32ltrFirstGap) == 1068 && sizeof(((ni_enc_config_t *)0)->ui32ltrFirstGap) == 4, "ui32ltrFirstGap");
static_assert(offsetof(ni_enc_config_t, ui32ltrNextInterval) == 1072 && sizeof(((ni_enc_config_t *)0)->ui32ltrNextInterval) == 4, "ui32ltrNextInterval");
static_assert(offsetof(ni_enc_config_t, ui8multicoreJointMode) == 1076 && sizeof(((ni_enc_config_t *)0)->ui8multicoreJointMode) == 1, "ui8multicoreJointMode");
static_assert(offsetof(ni_enc_config_t, ui8videoFullRange) == 1077 && sizeof(((ni_enc_config_t *)0)->ui8videoFullRange) == 1, "ui8videoFullRange");
static_assert(offsetof(ni_enc_config_t, setLongTermInterval) == 1080 && sizeof(((ni_enc_config_t *)0)->setLongTermInterval) == 4, "setLongTermInterval");
static_assert(offsetof(ni_enc_config_t, ui32QLevel) == 1084 && sizeof(((ni_enc_config_t *)0)->ui32QLevel) == 4, "ui32QLevel");
static_assert(offsetof(ni_enc_config_t, i8chromaQpOffset) == 1088 && sizeof(((ni_enc_config_t *)0)->i8chromaQpOffset) == 1, "i8chromaQpOffset");
static_assert(offsetof(ni_enc_config_t, i32tolCtbRcInter) == 1092 && sizeof(((ni_enc_config_t *)0)->i32tolCtbRcInter) == 4, "i32tolCtbRcInter");
static_assert(offsetof(ni_enc_config_t, i32tolCtbRcIntra) == 1096 && sizeof(((ni_enc_config_t *)0)->i32tolCtbRcIntra) == 4, "i32tolCtbRcIntra");
static_assert(offsetof(ni_enc_config_t, i16bitrateWindow) == 1100 && sizeof(((ni_enc_config_t *)0)->i16bitrateWindow) == 2, "i16bitrateWindow");
static_assert(offsetof(ni_enc_config_t, ui8inLoopDSRatio) == 1102 && sizeof(((ni_enc_config_t *)0)->ui8inLoopDSRatio) == 1, "ui8inLoopDSRatio");
static_assert(offsetof(ni_enc_config_t, ui8blockRCSize) == 1103 && sizeof(((ni_enc_config_t *)0)->ui8blockRCSize) == 1, "ui8blockRCSize");
static_assert(offsetof(ni_enc_config_t, ui8rcQpDeltaRange) == 1104 && sizeof(((ni_enc_config_t *)0)->ui8rcQpDeltaRange) == 1, "ui8rcQpDeltaRange");
static_assert(offsetof(ni_enc_config_t, ui8LowDelay) == 1105 && sizeof(((ni_enc_config_t *)0)->ui8LowDelay) == 1, "ui8LowDelay");
static_assert(offsetof(ni_enc_config_t, setLongTermCount) == 1106 && sizeof(((ni_enc_config_t *)0)->setLongTermCount) == 1, "setLongTermCount");
static_assert(offsetof(ni_enc_config_t, ui16maxFrameSize) == 1108 && sizeof(((ni_enc_config_t *)0)->ui16maxFrameSize) == 2, "ui16maxFrameSize");
static_assert(offsetof(ni_enc_config_t, enableSSIM) == 1110 && sizeof(((ni_enc_config_t *)0)->enableSSIM) == 1, "enableSSIM");
static_assert(offsetof(ni_enc_config_t, ui8hdr10_enable) == 1111 && sizeof(((ni_enc_config_t *)0)->ui8hdr10_enable) == 1, "ui8hdr10_enable");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_dx0) == 1112 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_dx0) == 2, "ui16hdr10_dx0");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_dy0) == 1114 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_dy0) == 2, "ui16hdr10_dy0");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_dx1) == 1116 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_dx1) == 2, "ui16hdr10_dx1");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_dy1) == 1118 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_dy1) == 2, "ui16hdr10_dy1");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_dx2) == 1120 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_dx2) == 2, "ui16hdr10_dx2");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_dy2) == 1122 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_dy2) == 2, "ui16hdr10_dy2");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_wx) == 1124 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_wx) == 2, "ui16hdr10_wx");
static_assert(offsetof(ni_enc_config_t, ui16hdr10_wy) == 1126 && sizeof(((ni_enc_config_t *)0)->ui16hdr10_wy) == 2, "ui16hdr10_wy");
static_assert(offsetof(ni_enc_config_t, ui32hdr10_maxluma) == 1128 && sizeof(((ni_enc_config_t *)0)->ui32hdr10_maxluma) == 4, "ui32hdr10_maxluma");
static_assert(offsetof(ni_enc_config_t, ui32hdr10_minluma) == 1132 && sizeof(((ni_enc_config_t *)0)->ui32hdr10_minluma) == 4, "ui32hdr10_minluma");
static_assert(offsetof(ni_enc_config_t, ui8skipFrameEnable) == 1136 && sizeof(((ni_enc_config_t *)0)->ui8skipFrameEnable) == 1, "ui8skipFrameEnable");
static_assert(offsetof(ni_enc_config_t, ui8maxSkipFrameNum) == 1137 && sizeof(((ni_enc_config_t *)0)->ui8maxSkipFrameNum) == 1, "ui8maxSkipFrameNum");
static_assert(offsetof(ni_enc_config_t, i8enableipRatio) == 1138 && sizeof(((ni_enc_config_t *)0)->i8enableipRatio) == 1, "i8enableipRatio");
static_assert(offsetof(ni_enc_config_t, ui8skipFrameInterval) == 1139 && sizeof(((ni_enc_config_t *)0)->ui8skipFrameInterval) == 1, "ui8skipFrameInterval");
static_assert(offsetof(ni_enc_config_t, ui16iFrameSizeRatio) == 1140 && sizeof(((ni_enc_config_t *)0)->ui16iFrameSizeRatio) == 2, "ui16iFrameSizeRatio");
static_assert(offsetof(ni_enc_config_t, ui8compressor) == 1142 && sizeof(((ni_enc_config_t *)0)->ui8compressor) == 1, "ui8compressor");
static_assert(offsetof(ni_enc_config_t, ui8fixedFrameRate) == 1143 && sizeof(((ni_enc_config_t *)0)->ui8fixedFrameRate) == 1, "ui8fixedFrameRate");
static_assert(offsetof(ni_enc_config_t, ui8av1ErrResilientMode) == 1144 && sizeof(((ni_enc_config_t *)0)->ui8av1ErrResilientMode) == 1, "ui8av1ErrResilientMode");
static_assert(offsetof(ni_enc_config_t, ui8intraResetRefresh) == 1145 && sizeof(((ni_enc_config_t *)0)->ui8intraResetRefresh) == 1, "ui8intraResetRefresh");
static_assert(offsetof(ni_enc_config_t, i16ctbRowQpStep) == 1146 && sizeof(((ni_enc_config_t *)0)->i16ctbRowQpStep) == 2, "i16ctbRowQpStep");
static_assert(offsetof(ni_enc_config_t, ui8NewRCEnable) == 1148 && sizeof(((ni_enc_config_t *)0)->ui8NewRCEnable) == 1, "ui8NewRCEnable");
static_assert(offsetof(ni_enc_config_t, ui8temporalLayersEnable) == 1149 && sizeof(((ni_enc_config_t *)0)->ui8temporalLayersEnable) == 1, "ui8temporalLayersEnable");
static_assert(offsetof(ni_enc_config_t, ui8enableAIEnhance) == 1150 && sizeof(((ni_enc_config_t *)0)->ui8enableAIEnhance) == 1, "ui8enableAIEnhance");
static_assert(offsetof(ni_enc_config_t, ui8enable2PassGopPattern) == 1151 && sizeof(((ni_enc_config_t *)0)->ui8enable2PassGopPattern) == 1, "ui8enable2PassGopPattern");
static_assert(offsetof(ni_enc_config_t, ui32lumaLinesize) == 1152 && sizeof(((ni_enc_config_t *)0)->ui32lumaLinesize) == 4, "ui32lumaLinesize");
static_assert(offsetof(ni_enc_config_t, ui32chromaLinesize) == 1156 && sizeof(((ni_enc_config_t *)0)->ui32chromaLinesize) == 4, "ui32chromaLinesize");
static_assert(offsetof(ni_enc_config_t, ui32cropWidth) == 1160 && sizeof(((ni_enc_config_t *)0)->ui32cropWidth) == 4, "ui32cropWidth");
static_assert(offsetof(ni_enc_config_t, ui32cropHeight) == 1164 && sizeof(((ni_enc_config_t *)0)->ui32cropHeight) == 4, "ui32cropHeight");
static_assert(offsetof(ni_enc_config_t, ui32horOffset) == 1168 && sizeof(((ni_enc_config_t *)0)->ui32horOffset) == 4, "ui32horOffset");
static_assert(offsetof(ni_enc_config_t, ui32verOffset) == 1172 && sizeof(((ni_enc_config_t *)0)->ui32verOffset) == 4, "ui32verOffset");
static_assert(offsetof(ni_enc_config_t, ui8AIEnhanceLevel) == 1176 && sizeof(((ni_enc_config_t *)0)->ui8AIEnhanceLevel) == 1, "ui8AIEnhanceLevel");
static_assert(offsetof(ni_enc_config_t, i8crfMax) == 1177 && sizeof(((ni_enc_config_t *)0)->i8crfMax) == 1, "i8crfMax");
static_assert(offsetof(ni_enc_config_t, i32qcomp) == 1180 && sizeof(((ni_enc_config_t *)0)->i32qcomp) == 4, "i32qcomp");
static_assert(offsetof(ni_enc_config_t, ui8noMbtree) == 1184 && sizeof(((ni_enc_config_t *)0)->ui8noMbtree) == 1, "ui8noMbtree");
static_assert(offsetof(ni_enc_config_t, ui8noHWMultiPassSupport) == 1185 && sizeof(((ni_enc_config_t *)0)->ui8noHWMultiPassSupport) == 1, "ui8noHWMultiPassSupport");
static_assert(offsetof(ni_enc_config_t, i8cuTreeFactor) == 1186 && sizeof(((ni_enc_config_t *)0)->i8cuTreeFactor) == 1, "i8cuTreeFactor");
static_assert(offsetof(ni_enc_config_t, i32ipRatio) == 1188 && sizeof(((ni_enc_config_t *)0)->i32ipRatio) == 4, "i32ipRatio");
static_assert(offsetof(ni_enc_config_t, i32pbRatio) == 1192 && sizeof(((ni_enc_config_t *)0)->i32pbRatio) == 4, "i32pbRatio");
static_assert(offsetof(ni_enc_config_t, i32cplxDecay) == 1196 && sizeof(((ni_enc_config_t *)0)->i32cplxDecay) == 4, "i32cplxDecay");
static_assert(offsetof(ni_enc_config_t, ui32vbvMaxRate) == 1200 && sizeof(((ni_enc_config_t *)0)->ui32vbvMaxRate) == 4, "ui32vbvMaxRate");
static_assert(offsetof(ni_enc_config_t, i8ppsInitQp) == 1204 && sizeof(((ni_enc_config_t *)0)->i8ppsInitQp) == 1, "i8ppsInitQp");
static_assert(offsetof(ni_enc_config_t, ui8bitrateMode) == 1205 && sizeof(((ni_enc_config_t *)0)->ui8bitrateMode) == 1, "ui8bitrateMode");
static_assert(offsetof(ni_enc_config_t, i8pass1Qp) == 1206 && sizeof(((ni_enc_config_t *)0)->i8pass1Qp) == 1, "i8pass1Qp");
static_assert(offsetof(ni_enc_config_t, i8crfDecimal) == 1207 && sizeof(((ni_enc_config_t *)0)->i8crfDecimal) == 1, "i8crfDecimal");
static_assert(offsetof(ni_enc_config_t, i8hvsBaseMbComplexity) == 1208 && sizeof(((ni_enc_config_t *)0)->i8hvsBaseMbComplexity) == 1, "i8hvsBaseMbComplexity");
static_assert(offsetof(ni_enc_config_t, ui8statisticOutputLevel) == 1209 && sizeof(((ni_enc_config_t *)0)->ui8statisticOutputLevel) == 1, "ui8statisticOutputLevel");
static_assert(offsetof(ni_enc_config_t, ui8crfMaxIframeEnable) == 1210 && sizeof(((ni_enc_config_t *)0)->ui8crfMaxIframeEnable) == 1, "ui8crfMaxIframeEnable");
static_assert(offsetof(ni_enc_config_t, ui32vbvMinRate) == 1212 && sizeof(((ni_enc_config_t *)0)->ui32vbvMinRate) == 4, "ui32vbvMinRate");
static_assert(offsetof(ni_enc_config_t, ui8disableBframeRDOQ) == 1216 && sizeof(((ni_enc_config_t *)0)->ui8disableBframeRDOQ) == 1, "ui8disableBframeRDOQ");
static_assert(offsetof(ni_enc_config_t, i32forceBframeQpFactor) == 1220 && sizeof(((ni_enc_config_t *)0)->i32forceBframeQpFactor) == 4, "i32forceBframeQpFactor");
static_assert(offsetof(ni_enc_config_t, ui8tuneBframeVisual) == 1224 && sizeof(((ni_enc_config_t *)0)->ui8tuneBframeVisual) == 1, "ui8tuneBframeVisual");
static_assert(offsetof(ni_enc_config_t, ui8EnableAcqLimit) == 1225 && sizeof(((ni_enc_config_t *)0)->ui8EnableAcqLimit) == 1, "ui8EnableAcqLimit");
static_assert(offsetof(ni_enc_config_t, u8customizeRoiQpLevel) == 1226 && sizeof(((ni_enc_config_t *)0)->u8customizeRoiQpLevel) == 1, "u8customizeRoiQpLevel");
static_assert(offsetof(ni_enc_config_t, ui8motionConstrainedMode) == 1227 && sizeof(((ni_enc_config_t *)0)->ui8motionConstrainedMode) == 1, "ui8motionConstrainedMode");
static_assert(offsetof(ni_enc_config_t, ui8stillImageDetectLevel) == 1228 && sizeof(((ni_enc_config_t *)0)->ui8stillImageDetectLevel) == 1, "ui8stillImageDetectLevel");
static_assert(offsetof(ni_enc_config_t, ui8sceneChangeDetectLevel) == 1229 && sizeof(((ni_enc_config_t *)0)->ui8sceneChangeDetectLevel) == 1, "ui8sceneChangeDetectLevel");
static_assert(offsetof(ni_enc_config_t, ui8mallocStrategy) == 1230 && sizeof(((ni_enc_config_t *)0)->ui8mallocStrategy) == 1, "ui8mallocStrategy");
static_assert(offsetof(ni_enc_config_t, ui8enableSmoothCrf) == 1231 && sizeof(((ni_enc_config_t *)0)->ui8enableSmoothCrf) == 1, "ui8enableSmoothCrf");
static_assert(offsetof(ni_enc_config_t, ui8enableCompensateQp) == 1232 && sizeof(((ni_enc_config_t *)0)->ui8enableCompensateQp) == 1, "ui8enableCompensateQp");
static_assert(offsetof(ni_enc_config_t, ui8spatialLayersMinusOne) == 1233 && sizeof(((ni_enc_config_t *)0)->ui8spatialLayersMinusOne) == 1, "ui8spatialLayersMinusOne");
static_assert(offsetof(ni_enc_config_t, ui8enableTimecode) == 1234 && sizeof(((ni_enc_config_t *)0)->ui8enableTimecode) == 1, "ui8enableTimecode");
static_assert(offsetof(ni_enc_config_t, ui8avccHvcc) == 1235 && sizeof(((ni_enc_config_t *)0)->ui8avccHvcc) == 1, "ui8avccHvcc");
static_assert(offsetof(ni_enc_config_t, ui8spatialLayersRefBaseLayer) == 1236 && sizeof(((ni_enc_config_t *)0)->ui8spatialLayersRefBaseLayer) == 1, "ui8spatialLayersRefBaseLayer");
static_assert(offsetof(ni_enc_config_t, ui8vbvBufferReencode) == 1237 && sizeof(((ni_enc_config_t *)0)->ui8vbvBufferReencode) == 1, "ui8vbvBufferReencode");
static_assert(offsetof(ni_enc_config_t, ui8totalCuTreeDepth) == 1238 && sizeof(((ni_enc_config_t *)0)->ui8totalCuTreeDepth) == 1, "ui8totalCuTreeDepth");
static_assert(offsetof(ni_enc_config_t, ui8adaptiveCuTree) == 1239 && sizeof(((ni_enc_config_t *)0)->ui8adaptiveCuTree) == 1, "ui8adaptiveCuTree");
static_assert(offsetof(ni_enc_config_t, ui8preIntraHandling) == 1240 && sizeof(((ni_enc_config_t *)0)->ui8preIntraHandling) == 1, "ui8preIntraHandling");
static_assert(offsetof(ni_enc_config_t, ui8baseLayerOnly) == 1241 && sizeof(((ni_enc_config_t *)0)->ui8baseLayerOnly) == 1, "ui8baseLayerOnly");
static_assert(offsetof(ni_enc_config_t, ui8pastFrameMaxIntraRatio) == 1242 && sizeof(((ni_enc_config_t *)0)->ui8pastFrameMaxIntraRatio) == 1, "ui8pastFrameMaxIntraRatio");
static_assert(offsetof(ni_enc_config_t, ui8linkFrameMaxIntraRatio) == 1243 && sizeof(((ni_enc_config_t *)0)->ui8linkFrameMaxIntraRatio) == 1, "ui8linkFrameMaxIntraRatio");
// Four 32-bit layer rates, 16 bytes in all, ending exactly at 1260 where the next field starts.
// The copy loop in ni_set_custom_template runs over the same four entries.
static_assert(offsetof(ni_enc_config_t, i32spatialLayerBitrate) == 1244 && sizeof(((ni_enc_config_t *)0)->i32spatialLayerBitrate) == 16, "i32spatialLayerBitrate");
static_assert(offsetof(ni_enc_config_t, ui8disableAv1TimingInfo) == 1260 && sizeof(((ni_enc_config_t *)0)->ui8disableAv1TimingInfo) == 1, "ui8disableAv1TimingInfo");
// Four single bytes may start at the odd offset 1261 because byte arrays need no alignment. A
// wider element type would be aligned upward and shift the fields after it.
static_assert(offsetof(ni_enc_config_t, ui8av1OpLevel) == 1261 && sizeof(((ni_enc_config_t *)0)->ui8av1OpLevel) == 4, "ui8av1OpLevel");
static_assert(offsetof(ni_enc_config_t, ui8adaptiveLamdaMode) == 1265 && sizeof(((ni_enc_config_t *)0)->ui8adaptiveLamdaMode) == 1, "ui8adaptiveLamdaMode");
static_assert(offsetof(ni_enc_config_t, ui8getCuInfo) == 1266 && sizeof(((ni_enc_config_t *)0)->ui8getCuInfo) == 1, "ui8getCuInfo");
static_assert(offsetof(ni_enc_config_t, ui8adaptiveCrfMode) == 1267 && sizeof(((ni_enc_config_t *)0)->ui8adaptiveCrfMode) == 1, "ui8adaptiveCrfMode");
static_assert(offsetof(ni_enc_config_t, ui8intraCompensateMode) == 1268 && sizeof(((ni_enc_config_t *)0)->ui8intraCompensateMode) == 1, "ui8intraCompensateMode");
static_assert(offsetof(ni_enc_config_t, ui8customMinCoeffDiv) == 1269 && sizeof(((ni_enc_config_t *)0)->ui8customMinCoeffDiv) == 1, "ui8customMinCoeffDiv");
static_assert(offsetof(ni_enc_config_t, ui8cutreeFlushIframe) == 1270 && sizeof(((ni_enc_config_t *)0)->ui8cutreeFlushIframe) == 1, "ui8cutreeFlushIframe");
static_assert(offsetof(ni_enc_config_t, ui8qpScaleEnable) == 1271 && sizeof(((ni_enc_config_t *)0)->ui8qpScaleEnable) == 1, "ui8qpScaleEnable");

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "ni_device_api_priv.h"
#include "ni_nvme.h"
#include "ni_util.h"

// Seven entries, as many as kPresets has rows, and matching the index range 0 to 6 that
// ni_set_custom_template accepts. Adding or reordering a name calls for the same change in that
// table and in the range check, or name and settings part ways.
const char *const g_xcoder_preset_names[7] = {"veryfast", "faster", "fast",    "medium",
                                              "slow",     "slower", "veryslow"};

namespace {

// Codec codes as they stand in ui8bitstreamFormat. They are separate from the host's
// NI_CODEC_FORMAT_ values, so a context's codec_format has to pass through bitstream_format before
// it is compared with one of these.
constexpr uint8_t kFormatAvc = 0;
constexpr uint8_t kFormatHevc = 12;
constexpr uint8_t kFormatAv1 = 16;
constexpr uint8_t kFormatJpeg = 17;

// One row of encoder settings that a preset brings along. Not all columns are applied alike: some
// replace the session's value outright, others fill in only where the session still holds its "not
// set" value. ni_set_custom_template makes that distinction, not the table.
struct preset_row
{
  // Replaces the session's value unconditionally, but for AVC it is set to 1 again right after the
  // row has been applied.
  int rdo_level;
  // Also replaces the session's value. A non-zero depth later selects the second row of kGopSize
  // and the longer delay formula in frame_delay_figures.
  int look_ahead_depth;
  // Taken only where the session's index is -2, so an explicit choice, including -1, wins over the
  // preset.
  int gop_preset_index;
  // Taken only where the session's size is -1; an explicit 0 is kept.
  int vbv_buffer_size;
  // Replaces the session's value unconditionally and thereby also feeds the later choice of
  // ui8ctbRcMode.
  int cu_level_rc;
  // The two tolerances are looked at for the first three presets only, and only where the session
  // still has 0.1. They go to the block in thousandths, so the -1.0 of the intra column arrives as
  // -1000.
  float tol_ctb_rc_inter;
  float tol_ctb_rc_intra;
};

// Indexed by preset_index. Rows 0 to 2 run without look-ahead and use GOP preset 9; rows 3 to 6
// use a look-ahead depth of 16, or 40 in the last row, and GOP preset -1.
constexpr preset_row kPresets[7] = {
    {1, 0, 9, 1000, 1, 0.0f, -1.0f},  {2, 0, 9, 1000, 1, 0.0f, -1.0f},
    {3, 0, 9, 1000, 1, 0.0f, -1.0f},  {1, 16, -1, 3000, 0, 0.0f, 0.0f},
    {2, 16, -1, 3000, 0, 0.0f, 0.0f}, {3, 16, -1, 3000, 0, 0.0f, 0.0f},
    {3, 40, -1, 3000, 0, 0.0f, 0.0f},
};

// GOP size by gop_preset_index -1..16, without and with look-ahead.
constexpr int kGopSize[2][18] = {
    {8, 0, 1, -1, 1, 2, 4, -1, 4, 8, 1, 4, -1, -1, -1, -1, 16, 0},
    {8, 0, -1, -1, -1, 2, 4, -1, -1, 8, 1, -1, -1, -1, -1, -1, -1, 0},
};

// The comparison includes equality, so a feature gated on "6rh" is on for API version 6rh itself
// and for later ones.
bool fw_at_least(const ni_session_context_t *ctx, const char *ver)
{
  return ni_fw_api_at_least(ctx, ver);
}

// Float settings go to the device as value x 1000 in single precision,
// truncated toward zero.
int32_t milli(float v)
{
  // Storing the product in a float rounds it before the cast truncates. With 0.7f, which is
  // slightly below 0.7, the exact product is 699.99999; rounded to single precision it is 700, and
  // the result is 700. The same sum done in double would be cut to 699.
  float scaled = v * 1000.0f;
  return static_cast<int32_t>(scaled);
}

// Maps the host's codec value to the code used in the block. 0xFF marks an unknown codec; it
// cannot clash with a real code, as those are 0, 12, 16 and 17. Zero would not do as the marker
// because it stands for AVC.
uint8_t bitstream_format(uint32_t codec_format)
{
  switch (codec_format)
  {
    case NI_CODEC_FORMAT_H264: return kFormatAvc;
    case NI_CODEC_FORMAT_H265: return kFormatHevc;
    case NI_CODEC_FORMAT_JPEG: return kFormatJpeg;
    case NI_CODEC_FORMAT_AV1: return kFormatAv1;
    default: return 0xFF;
  }
}

// Lets the sender turn down a codec with an error code before ni_set_default_template gets to its
// assertion. A codec added to bitstream_format is accepted here without further change.
bool known_codec(uint32_t codec_format)
{
  return bitstream_format(codec_format) != 0xFF;
}

// Derives how many frames of delay the session has to expect from look-ahead depth, GOP size and
// multicore mode, and stores the figures in the context. It reads the finished block, so it has to
// run after the look-ahead depth, GOP preset, custom GOP size and multicore flag have been written
// there.
void frame_delay_figures(ni_session_context_t *C, const ni_enc_config_t *B)
{
  const ni_core_config_t &core = B->core;
  const int L = B->ui8LookAheadDepth;
  const int G = core.gop_preset_index;
  // Stays 0 for a preset index outside -1 to 16, which the table has no column for. The table's 18
  // columns start at index -1, hence the + 1 in the lookup.
  int S = 0;
  if (G >= -1 && G <= 16)
    S = kGopSize[L ? 1 : 0][G + 1];
  // Index 0 selects the custom GOP. The table holds 0 in that column, and the real length comes
  // from the custom GOP parameters already copied into the block.
  if (G == 0)
    S = core.custom_gop_params.custom_gop_size;
  const bool multicore = B->ui8multicoreJointMode != 0;
  // Multicore mode enters twice: M is part of the terms below, while A is added once to the
  // finished look-ahead figures. Without multicore both are 0 and drop out.
  const int M = multicore ? 3 : 0;
  const int A = multicore ? 4 : 0;
  if (!L)
  {
    // Without look-ahead the three delays are the same. A GOP of 8 gives 8, or 8 + 3 = 11 with
    // multicore; A plays no part on this path.
    C->last_gop_size = S;
    C->initial_frame_delay = C->current_frame_delay = C->max_frame_delay = S + M;
  } else
  {
    // F counts one frame past the first GOP. E, below, is the smallest multiple of S plus one that
    // lies above the look-ahead depth: with S = 8 and no multicore, L = 16 gives 16 + 8 - 15 % 8 =
    // 17, and L = 17 gives 17 + 8 - 0 = 25.
    const int F = S + 1 + M;
    int E;
    // A GOP of size 0 has no remainder to take; the formula then reduces to
    // the look-ahead depth alone.
    if (S == 0)
      E = multicore ? L + 3 : L;
    else
      E = multicore ? L + 3 + S - ((L + 2) % S) : L + S - ((L - 1) % S);
    // Worked through for L = 16, S = 8 without multicore: F = 9 and E = 17, so I = 17, X = 16 + 4
    // + 1 = 21 and Q = 17 + 8 - 1 = 24. The initial delay is 17 and the maximum 24. With
    // multicore, F = 12, E = 25, X = 24 and Q = 35; adding A gives 29 and 39.
    const int I = std::max(E, F);
    const int X = L + S / 2 + 1 + M;
    const int Q = I + S - 1 + M;
    C->initial_frame_delay = I + A;
    C->max_frame_delay = std::max(X, Q) + A;
    C->last_gop_size = S;
    // The shorter initial delay is used as the current one only if three things hold together:
    // firmware API 6rX or later, a GOP preset other than -1, and no multicore. In the other cases
    // the session starts from the maximum.
    C->current_frame_delay = (fw_at_least(C, "6rX") && G != -1 && !multicore) ? C->initial_frame_delay
                                                                             : C->max_frame_delay;
    // These are the terms before A is added, so with multicore the initial and maximum figures
    // here are lower than the delays stored in the context; the next message prints the stored
    // ones.
    ni_log2(C, NI_LOG_DEBUG,
            "%s: firstGopEnd %d lookaheadGopEnd %d initialDelayNum %d maxDelayNum %d "
            "maxLookaheadQueue %d\n",
            "ni_set_custom_template", F, E, I, X, Q);
  }
  // The function name is spelled out because __func__ would print this helper's name; the helpers
  // in this namespace log under the name of the template function that calls them.
  ni_log2(C, NI_LOG_DEBUG,
          "%s: preset %d lookAheadDepth %d gopSize %d mulitcoreDelay %d last_gop_size %d "
          "linitial_frame_delay %d current_frame_delay %d max_frame_delay %d\n",
          "ni_set_custom_template", G, L, S, M, C->last_gop_size, C->initial_frame_delay,
          C->current_frame_delay, C->max_frame_delay);
}

// Turns the session's frame rate into the numerator and denominator of the block and remembers the
// result in the context. It relies on the block still holding the default 30/1 and must therefore
// run after ni_set_default_template and before anything else touches the rate. If an earlier run
// left a rate in the context, that rate replaces the one in the parameters.
void frame_rate_rule(ni_session_context_t *C, ni_enc_config_t *B, ni_xcoder_params_t *P)
{
  ni_encoder_cfg_params_t *E = &P->cfg_enc_params;
  // A non-zero numerator means that this rule has already run for the context, since the only
  // assignment in this code is the one at the end of this function.
  const bool kept = C->last_framerate.framerate_num != 0;
  if (kept)
  {
    ni_log2(C, NI_LOG_DEBUG,
            "### %s: Slow sequence happened retain last_framerate num %d den %d. assigned num %d den "
            "%d\n",
            "ni_set_custom_template", C->last_framerate.framerate_num, C->last_framerate.framerate_denom,
            B->i32frameRateInfo, B->i32frameRateDenominator);
    // The kept rate is written into the caller's parameters and not just used locally, so the
    // parameters agree with the block afterwards. With variable frame rate on, frame_rate is left
    // alone; a zero denominator is skipped to avoid dividing by it.
    P->fps_number = static_cast<uint32_t>(C->last_framerate.framerate_num);
    P->fps_denominator = static_cast<uint32_t>(C->last_framerate.framerate_denom);
    if (!P->enable_vfr && P->fps_denominator)
      E->frame_rate = static_cast<int32_t>(P->fps_number / P->fps_denominator);
  }
  // Read after the kept rate has been put back, so the branches below handle a first open and a
  // re-open with the same code.
  const uint32_t N = P->fps_number;
  const uint32_t D = P->fps_denominator;
  const int32_t R = E->frame_rate;
  // The block holds 30 at this point, so the test asks whether the whole frame rate is 30. If so,
  // the fraction in N and D is not looked at.
  if (R == B->i32frameRateInfo)
  {
    // 30/1 stays 30/1.
  } else if (D == 0)
  {
    // No fraction was given. This has to be settled before the next branch, which takes the
    // remainder by D.
    B->i32frameRateInfo = R;
    B->i32frameRateDenominator = 1;
  } else if (N % D != 0)
  {
    // A fraction that does not divide evenly is expressed over 1001.
    B->i32frameRateDenominator = 1001;
    // A kept rate comes back as N/1001 already; rebuilding it from the whole
    // frames per second would move it by a frame on every re-open.
    uint64_t info;
    // A first open with 30000/1001 has a whole rate of 29 and gives (29 + 1) * 1000 = 30000. The
    // kept case matters for a rate such as 23976/1001: the whole rate is 23, so rebuilding would
    // give 24000, while taking N returns 23976 again. The arithmetic is done in 64 bits, as N *
    // 1000 passes the 32-bit range once N exceeds 4294967.
    if (D == 1001)
      info = kept ? N : (static_cast<uint64_t>(static_cast<uint32_t>(R)) + 1) * 1000u;
    else
      info = static_cast<uint64_t>(N) * 1000u / D;
    // The field is a signed 32-bit integer, so larger results are held at its maximum instead of
    // turning negative in the cast.
    B->i32frameRateInfo = info > INT32_MAX ? INT32_MAX : static_cast<int32_t>(info);
  } else if (N < D)
  {
    // Only N = 0 gets here: a non-zero N below D leaves a remainder and was handled by the branch
    // before. A zero rate thus becomes 1/1.
    B->i32frameRateInfo = 1;
    B->i32frameRateDenominator = 1;
  } else
  {
    // The fraction is a whole number, such as 60/1 or 50/2, and the block takes the session's
    // whole rate over 1.
    B->i32frameRateInfo = R;
    B->i32frameRateDenominator = 1;
  }
  // Stored on every path, also for the untouched 30/1. The next template run on this context finds
  // a non-zero numerator here and keeps the rate, whatever the parameters say by then.
  C->last_framerate.framerate_num = B->i32frameRateInfo;
  C->last_framerate.framerate_denom = B->i32frameRateDenominator;
}

// Settles get_psnr_mode and the block's ui8compressor together and falls back to 3 in both where
// the mode does not fit the pixel format or a crop is set. It reads the pixel format from the
// block, so that field must be written first.
void quality_rule(ni_session_context_t *C, ni_enc_config_t *B, ni_xcoder_params_t *P)
{
  ni_encoder_cfg_params_t *E = &P->cfg_enc_params;
  // Parameter and block are reset as a pair; changing only one would leave the session asking for
  // a measurement that the block does not enable.
  auto reset = [&] {
    E->get_psnr_mode = 3;
    B->ui8compressor = 3;
  };
  // One non-zero side is enough to count as cropped here, whereas the crop itself goes into the
  // block only if both sides are non-zero.
  const bool cropped = E->crop_width || E->crop_height;
  const int mode = E->get_psnr_mode;
  // 3 is also the compressor value set by the default template, so there is nothing to change.
  if (mode == 3)
    return;
  // Mode 2 on H.265 is a case of its own. It admits pixel formats 0 to 3, leaves ui8compressor at
  // its default 3 and is not affected by a crop. For another codec, mode 2 goes on to the general
  // rule at the end.
  if (mode == 2 && C->codec_format == NI_CODEC_FORMAT_H265)
  {
    if (B->ui8PixelFormat > 3)
    {
      ni_log2(C, NI_LOG_INFO,
              "Warning h.265 psnr_y is only supported for YUV420P, YUV420P10LE, NV12, and P010LE\n");
      E->get_psnr_mode = 3;
    }
    return;
  }
  // Mode 4 stores 0 as the compressor value, not the mode number, and admits pixel formats 0 and
  // 2. Both checks run, so a session that breaks both rules gets both warnings.
  if (mode == 4)
  {
    B->ui8compressor = 0;
    if (B->ui8PixelFormat != 0 && B->ui8PixelFormat != 2)
    {
      reset();
      ni_log2(C, NI_LOG_INFO, "Warning reconstructed frames only supported for YUV420P, NV12\n");
    }
    if (cropped)
    {
      reset();
      ni_log2(C, NI_LOG_INFO,
              "Warning reconstructed frames feature is not supported when cropWidth x cropHeight are "
              "set\n");
    }
    return;
  }
  // What is left are modes other than 3 and 4, and mode 2 for codecs other than H.265. They need
  // pixel format 0, and then the mode number itself becomes the compressor value.
  if (B->ui8PixelFormat != 0)
  {
    reset();
    ni_log2(C, NI_LOG_INFO, "Warning get psnr feature only support YUV420P (except for h.265 psnr_y)\n");
  } else
  {
    B->ui8compressor = static_cast<uint8_t>(mode);
  }
  // Tested last so that it overrides the value just stored: with format 0 and a crop, the
  // compressor first takes the mode and is then put back to 3.
  if (cropped)
  {
    reset();
    ni_log2(C, NI_LOG_INFO,
            "Warning get psnr feature is not supported when cropWidth x cropHeight are set\n");
  }
}

// Declared early because ni_set_custom_template calls it while the body stands at the end. The
// unnamed namespace reopened there is the same one within this translation unit, so declaration
// and definition match.
void print_block(ni_session_context_t *C, const ni_enc_config_t *B, const ni_xcoder_params_t *P);

} // namespace

extern "C" {

// Fills the block with defaults that depend on nothing but the context's codec, source bit depth
// and endianness. ni_set_custom_template calls it first and in many places copies a parameter only
// when it differs from the default, so a default changed here has to be changed in the matching
// test there as well.
void ni_set_default_template(ni_session_context_t *p_ctx, ni_enc_config_t *p_config)
{
  if (!p_ctx || !p_config)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", "ni_set_default_template");
    return;
  }
  ni_enc_config_t *B = p_config;
  ni_core_config_t *core = &B->core;
  // Clears padding and reserved space along with the fields, so no stale memory reaches the
  // device. It also means that the assignments below need to list only values other than zero, or
  // zeros that are chosen by a condition.
  memset(B, 0, sizeof(*B));

  const uint8_t fmt = bitstream_format(p_ctx->codec_format);
  // An unknown codec fails this assertion: H.265 has a code of its own, so the condition cannot
  // hold once fmt is 0xFF. In a build with NDEBUG the check vanishes and the next line treats the
  // codec as HEVC.
  if (fmt == 0xFF)
    assert(NI_CODEC_FORMAT_H265 == p_ctx->codec_format);
  B->ui8bitstreamFormat = fmt == 0xFF ? kFormatHevc : fmt;
  // Tested on the block's code and not on the context's codec, so the choices below agree with
  // what was stored, the HEVC fallback included.
  const bool avc = B->ui8bitstreamFormat == kFormatAvc;
  const bool ten_bit = p_ctx->src_bit_depth == 10;

  B->i32picWidth = 720;
  B->i32picHeight = 480;
  B->i32frameRateInfo = 30;
  B->i32userQpMax = 51;
  // These four are given non-zero defaults for AVC alone; for other codecs they stay 0 from the
  // memset.
  if (avc)
  {
    B->i32maxIntraSize = 8000000;
    B->i32userMaxDeltaQp = 51;
    B->i32userMinDeltaQp = 51;
    B->i32userQpMin = 8;
  }
  B->i32srcBitDepth = p_ctx->src_bit_depth;

  // The default profile follows codec and bit depth: AVC takes 5 for 10 bits and otherwise 4, HEVC
  // 2 or 1, AV1 takes 1 and JPEG 0. A non-zero profile in the parameters replaces it later, and
  // the final value is written back to them.
  switch (B->ui8bitstreamFormat)
  {
    case kFormatAvc: core->profile = ten_bit ? 5 : 4; break;
    case kFormatHevc: core->profile = ten_bit ? 2 : 1; break;
    case kFormatAv1: core->profile = 1; break;
    default: core->profile = 0; break;
  }
  core->internalBitDepth = p_ctx->src_bit_depth;
  // -1 is a real index with a GOP size of 8 in kGopSize, not a sign for "unset"; the parameters
  // use -2 for that.
  core->gop_preset_index = -1;
  core->decoding_refresh_type = 1;
  core->intra_qp = 22;
  // The period appears twice, here and in avcIdrPeriod below. The custom template overwrites both
  // with the session's period and then clears the one that the codec and refresh type do not use.
  core->intra_period = 120;
  core->cu_size_mode = 7;
  core->tmvpEnable = 1;
  core->max_num_merge = 2;
  core->lfCrossSliceBoundaryEnable = 1;
  core->skipIntraTrans = 1;
  core->saoEnable = 1;
  core->intraNxNEnable = 1;
  // The reserved words go out as 1 and not as 0, so the memset does not cover them.
  for (int &w : core->reserved)
    w = 1;
  core->hvs_qp_scale = 2;
  core->max_delta_qp = 10;
  // Gives unused pictures and references defined contents. The custom template overwrites only as
  // many entries as the custom GOP has, and the rest reach the device with a factor of 0.3 and
  // ref_pic_used at -1.
  for (auto &pic : core->custom_gop_params.pic_param)
  {
    pic.qp_factor = 0.3f;
    for (auto &r : pic.rps)
      r.ref_pic_used = -1;
  }
  core->numUnitsInTick = 1000;
  // H.264 timing counts two ticks to a frame, so the default 30 frames per second need 60000 /
  // 1000 = 60 ticks per second there and 30000 / 1000 = 30 elsewhere.
  core->timeScale = avc ? 60000 : 30000;
  core->initialRcQp = 63;
  core->nrIntraWeightY = core->nrIntraWeightCb = core->nrIntraWeightCr = 7;
  core->nrInterWeightY = core->nrInterWeightCb = core->nrInterWeightCr = 4;
  core->strongIntraSmoothEnable = 1;
  core->bgThrDiff = 8;
  core->bgThrMeanDiff = 1;
  core->bgLambdaQp = 32;
  core->bgDeltaQp = 3;
  // The six QP limits are replaced by the session's single minimum and maximum in the custom
  // template; these values hold for a caller that uses the default template alone.
  core->minQpI = core->minQpP = core->minQpB = 8;
  core->maxQpI = core->maxQpP = core->maxQpB = 51;
  core->avcIdrPeriod = 120;
  core->enable_transform_8x8 = 1;
  core->entropy_coding_mode = 1;

  B->ui32sourceEndian = static_cast<uint32_t>(p_ctx->src_endian);
  // JPEG starts at level 0. The custom template copies the session's level only if it is not 1, so
  // a JPEG session with the level at 1 keeps this 0.
  B->ui8rdoLevel = B->ui8bitstreamFormat == kFormatJpeg ? 0 : 1;
  // -1 means that no CRF is set, the same marker that the crf and crfFloat parameters use.
  B->i8crf = -1;
  // In the colour code points shared by the video standards, 2 stands for "unspecified". The three
  // values are replaced together if the session supplies a colour description.
  B->ui8colorPrimaries = 2;
  B->ui8colorTrc = 2;
  B->ui8colorSpace = 2;
  B->ui8planarFormat = 1;
  B->i32frameRateDenominator = 1;
  B->ui32ltrNextInterval = 1;
  // All bits set, which is what -1 turns into when it is stored in an unsigned field. The custom
  // template copies the session's qlevel over it without a test.
  B->ui32QLevel = 0xFFFFFFFFu;
  // The parameters' default tolerance of 0.1 in thousandths. The custom template skips the copy
  // for exactly 0.1f and relies on this number being there.
  B->i32tolCtbRcInter = 100;
  B->i32tolCtbRcIntra = 100;
  // The same -255 is tested for in the custom template, where it means that the session has no
  // window of its own.
  B->i16bitrateWindow = -255;
  B->ui8inLoopDSRatio = 1;
  B->ui8rcQpDeltaRange = 10;
  B->setLongTermCount = 2;
  B->ui16iFrameSizeRatio = 100;
  B->ui8compressor = 3;
  B->ui8fixedFrameRate = 1;
  // The byte form of -1. The custom template leaves it in place when newRcEnable is -1, so 255
  // tells the device something other than an explicit 0.
  B->ui8NewRCEnable = 255;
  // Ratios are stored as thousandths plus 1000, so this stands for 0.6 * 1000 + 1000. The three
  // ratios below follow the same pattern: 1.4 gives 2400, 1.3 gives 2300 and 0.5 gives 1500. The
  // custom template adds the same 1000 when it replaces one.
  B->i32qcomp = 1600;
  B->i8cuTreeFactor = 5;
  B->i32ipRatio = 2400;
  B->i32pbRatio = 2300;
  B->i32cplxDecay = 1500;
}

// Overlays the session parameters on the default block. It is more than a copy: presets, kept
// rates and rules between settings are resolved here, and results such as bit rate, frame rate,
// profile, quality mode, zero-copy mode and line sizes are written back into p_param and p_ctx.
// Later steps read what earlier ones resolved, so their order is part of the logic. A null
// argument is logged and the block left untouched; there is no return value to tell the caller.
void ni_set_custom_template(ni_session_context_t *p_ctx, ni_enc_config_t *p_config,
                            ni_xcoder_params_t *p_param)
{
  if (!p_ctx || !p_config || !p_param)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", "ni_set_custom_template");
    return;
  }
  ni_session_context_t *C = p_ctx;
  ni_enc_config_t *B = p_config;
  ni_core_config_t *core = &B->core;
  ni_xcoder_params_t *P = p_param;
  ni_encoder_cfg_params_t *E = &P->cfg_enc_params;
  const char *fn = "ni_set_custom_template";

  // Has to come first, as it clears the whole block. The conditional copies further down depend on
  // the defaults being in place.
  ni_set_default_template(C, B);

  // First copies.
  B->i32picWidth = P->source_width;
  B->i32picHeight = P->source_height;
  core->tier = E->high_tier;
  core->use_recommend_enc_params = E->use_recommend_enc_params;
  core->cu_size_mode = E->cu_size_mode;
  core->max_num_merge = E->max_num_merge;
  B->ui8enableAIEnhance = static_cast<uint8_t>(P->enable_ai_enhance);
  B->ui8enable2PassGopPattern = static_cast<uint8_t>(P->enable2PassGop);
  // Level 1 is stored even with the enhancement off. A session level outside 1 to 3 is dropped in
  // favour of this 1 and not reported.
  B->ui8AIEnhanceLevel = 1;
  if (P->enable_ai_enhance && P->ai_enhance_level >= 1 && P->ai_enhance_level <= 3)
    B->ui8AIEnhanceLevel = static_cast<uint8_t>(P->ai_enhance_level);
  B->ui8statisticOutputLevel = static_cast<uint8_t>(E->statistic_output_level);
  B->ui8skipFrameEnable = static_cast<uint8_t>(E->skip_frame_enable);
  B->ui8maxSkipFrameNum = static_cast<uint8_t>(E->max_consecutive_skip_num);
  B->ui8skipFrameInterval = static_cast<uint8_t>(E->skip_frame_interval);
  B->ui16iFrameSizeRatio = static_cast<uint16_t>(E->iframe_size_ratio);
  B->ui8EnableAcqLimit = static_cast<uint8_t>(E->enable_acq_limit);
  B->ui8stillImageDetectLevel = static_cast<uint8_t>(E->still_image_detect_level);
  B->ui8sceneChangeDetectLevel = static_cast<uint8_t>(E->scene_change_detect_level);
  // Smooth CRF makes no sense without a CRF, so the request is withdrawn in the parameters before
  // it is copied. The test looks at crfFloat and not at the integer crf.
  if (E->crfFloat == -1.0f && E->enable_smooth_crf == 1)
    E->enable_smooth_crf = 0;
  B->ui8enableSmoothCrf = static_cast<uint8_t>(E->enable_smooth_crf);
  B->ui8enableCompensateQp = static_cast<uint8_t>(E->enable_compensate_qp);
  B->ui8adaptiveLamdaMode = static_cast<uint8_t>(E->adaptiveLamdaMode);
  B->ui8adaptiveCrfMode = static_cast<uint8_t>(E->adaptiveCrfMode);
  B->ui8intraCompensateMode = static_cast<uint8_t>(E->intraCompensateMode);
  B->ui8customMinCoeffDiv = static_cast<uint8_t>(E->customMinCoeffDiv);
  // Drops the two lowest bits of minFramesDelay and stores the rest: 4 gives 1, while 0 to 3 give
  // 0.
  B->ui8cutreeFlushIframe = static_cast<uint8_t>(P->minFramesDelay >> 2);

  // Preset rule.
  ni_log2(C, NI_LOG_TRACE,
          "### %s: b preset_index %d bitrate %d rcEnable %d %d EnableRdoQuant %d lookAheadDepth %d "
          "gop_preset_index %d rdoLevel %d vbv_buffer_size %d crf %d %f\n",
          fn, E->preset_index, P->bitrate, B->ui8rcEnable, E->rc.enable_rate_control, E->EnableRdoQuant,
          E->lookAheadDepth, E->gop_preset_index, E->rdoLevel, E->rc.vbv_buffer_size, E->crf,
          (double)E->crfFloat);
  // The preset is applied once per parameter set. On a re-open with the same parameters the flag
  // is already 1, and values that were adjusted since then are not overwritten by the table again.
  if (E->preset_applied == 0 && E->preset_index != -1)
  {
    E->preset_applied = 1;
    E->preset_aux_flag = 1;
    // A preset implies rate control. That is why CRF is cleared below, and it also makes the later
    // VBV rule pick its non-zero default for a size still at -1.
    E->rc.enable_rate_control = 1;
    // Exactly 200000 is raised to 1000000; another bit rate is left as it is. The kept bit rate of
    // an earlier open is applied after this and wins.
    if (P->bitrate == 200000)
      P->bitrate = 1000000;
    // AV1 has RDOQ switched off even if the session asked for it. For the other codecs only the
    // unset -1 becomes 1, so an explicit 0 survives the preset.
    if (B->ui8bitstreamFormat == kFormatAv1)
      E->EnableRdoQuant = 0;
    else if (E->EnableRdoQuant == -1)
      E->EnableRdoQuant = 1;
    // Either form of CRF is enough to clear both. Leaving one set would bring CRF back, because
    // crf and crfFloat are each copied into i8crf later on.
    if (E->crf != -1 || E->crfFloat != -1.0f)
    {
      E->crf = -1;
      E->crfFloat = -1.0f;
      ni_log2(C, NI_LOG_INFO, "Warning %s(): CRF disabled due to preset enabled\n", fn);
    }
    // The cast folds the lower bound into the same test, since a negative index turns into a very
    // large unsigned number. An index above 6 gets rate control and the flags from above but no
    // table row.
    if (static_cast<unsigned>(E->preset_index) <= 6)
    {
      const preset_row &row = kPresets[E->preset_index];
      E->rdoLevel = row.rdo_level;
      E->lookAheadDepth = row.look_ahead_depth;
      // -2 says that the session did not choose a GOP preset. If no preset runs, the same -2 is
      // turned into -1 after this block.
      if (E->gop_preset_index == -2)
        E->gop_preset_index = row.gop_preset_index;
      if (E->rc.vbv_buffer_size == -1)
        E->rc.vbv_buffer_size = row.vbv_buffer_size;
      E->rc.enable_cu_level_rate_control = row.cu_level_rc;
      // The float comparison with 0.1f is exact on purpose: it detects the untouched default and
      // not a value near it. For preset 0 with both at 0.1, the block ends up with 0 for inter and
      // -1000 for intra.
      if (E->preset_index <= 2)
      {
        if (E->tolCtbRcInter == 0.1f)
          E->tolCtbRcInter = row.tol_ctb_rc_inter;
        if (E->tolCtbRcIntra == 0.1f)
          E->tolCtbRcIntra = row.tol_ctb_rc_intra;
      }
    }
    // Overrides the row just applied, so AVC with preset 5 gets level 1 although the row says 3.
    if (B->ui8bitstreamFormat == kFormatAvc)
      E->rdoLevel = 1;
  }
  // Without a preset the unset -1 is still there. Left alone, it would pass the non-zero test at
  // the copy and land in the unsigned byte as 255.
  if (E->EnableRdoQuant == -1)
    E->EnableRdoQuant = 0;
  // The block has no meaning for -2: frame_delay_figures and the custom GOP rule know indexes from
  // -1 upward.
  if (E->gop_preset_index == -2)
    E->gop_preset_index = -1;

  // Bit rate.
  if (C->last_bitrate != 0)
  {
    ni_log2(C, NI_LOG_DEBUG, "### %s: Slow sequence happened retain last_bitrate %d. assigned bitrate %d\n",
            fn, C->last_bitrate, P->bitrate);
    // A bit rate stored by an earlier run on this context wins over the parameters and over the
    // preset. Like the kept frame rate, it is also written back to the caller's parameters.
    P->bitrate = C->last_bitrate;
  }
  // With a bit rate of 0 the block keeps the 0 of the default template, and the line that stores
  // last_bitrate then leaves nothing to be kept for the next open.
  if (P->bitrate)
    B->i32bitRate = P->bitrate;
  B->ui8rcEnable = static_cast<uint8_t>(E->rc.enable_rate_control);
  ni_log2(C, NI_LOG_TRACE,
          "### %s: a bitrate %d rcEnable %d %d EnableRdoQuant %d lookAheadDepth %d gop_preset_index %d "
          "rdoLevel %d vbv_buffer_size %d enable_cu_level_rate_control %d\n",
          fn, P->bitrate, B->ui8rcEnable, E->rc.enable_rate_control, E->EnableRdoQuant, E->lookAheadDepth,
          E->gop_preset_index, E->rdoLevel, E->rc.vbv_buffer_size, E->rc.enable_cu_level_rate_control);
  // From here on the context carries the rate. The next template run reads it at the top of the
  // bit rate rule.
  C->last_bitrate = B->i32bitRate;

  // Rate control and GOP.
  core->gop_preset_index = E->gop_preset_index;
  core->enable_cu_level_rate_control = E->rc.enable_cu_level_rate_control;
  core->enable_hvs_qp = E->rc.enable_hvs_qp;
  core->hvs_qp_scale = E->rc.hvs_qp_scale;
  core->max_delta_qp = E->rc.max_delta_qp;
  // The session has one QP range for all picture types, so the I, P and B limits of the block are
  // set alike.
  core->minQpI = core->minQpP = core->minQpB = E->rc.min_qp;
  core->maxQpI = core->maxQpP = core->maxQpB = E->rc.max_qp;
  // -1 means that no size was given: it becomes 3000 with rate control and 0 without. The test
  // uses the parameter that a preset may have set to 1 above. An explicit size, 0 included, is
  // passed on.
  if (E->rc.vbv_buffer_size == -1)
    B->i32vbvBufferSize = E->rc.enable_rate_control ? 3000 : 0;
  else
    B->i32vbvBufferSize = E->rc.vbv_buffer_size;
  B->ui32vbvMaxRate = static_cast<uint32_t>(E->rc.vbv_max_rate);
  B->i8intraQpDelta = static_cast<int8_t>(E->rc.intra_qp_delta);
  B->ui8fillerEnable = static_cast<uint8_t>(E->rc.enable_filler);
  B->ui8picSkipEnable = static_cast<uint8_t>(E->rc.enable_pic_skip);
  // The field counts in units of 2000 so that it fits into 16 bits: a maxFrameSize of 100000
  // becomes 50. The integer division drops a remainder, so sizes below 2000 become 0.
  B->ui16maxFrameSize = static_cast<uint16_t>(E->maxFrameSize / 2000);
  core->roi_enable = E->roi_enable;
  core->useLongTerm = static_cast<uint32_t>(E->long_term_ref_enable);
  B->setLongTermInterval = static_cast<uint32_t>(E->long_term_ref_interval);
  B->setLongTermCount = static_cast<uint8_t>(E->long_term_ref_count);
  core->intra_period = E->intra_period;
  core->conf_win_top = E->conf_win_top;
  core->conf_win_bottom = E->conf_win_bottom;
  core->conf_win_left = E->conf_win_left;
  core->conf_win_right = E->conf_win_right;
  // Both period fields get the session's value here. The refresh type rule below clears one of
  // them for AVC, HEVC and AV1; JPEG passes through with both.
  core->avcIdrPeriod = E->intra_period;

  // Depends on the block's rate still being the default 30/1, which it compares against.
  frame_rate_rule(C, B, P);

  core->intra_qp = E->rc.intra_qp;
  // The parameter's 1 becomes a 2 in the core block and also turns on header repetition. Another
  // value leaves both at 0.
  if (E->forced_header_enable == 1)
  {
    core->forcedHeaderEnable = 2;
    B->ui8repeatHeaders = 1;
  }

  // Refresh type.
  core->decoding_refresh_type = E->decoding_refresh_type;
  // HEVC and AV1 take their key picture distance from intra_period alone. For AVC the refresh type
  // decides: with a period of 120, type 0 keeps intra_period at 120 and clears avcIdrPeriod, while
  // types 1 and 2 do the reverse. Another type is logged as an error, but the function goes on
  // with both periods set.
  if (B->ui8bitstreamFormat == kFormatHevc || B->ui8bitstreamFormat == kFormatAv1)
  {
    core->avcIdrPeriod = 0;
  } else if (B->ui8bitstreamFormat == kFormatAvc)
  {
    if (core->decoding_refresh_type == 0)
      core->avcIdrPeriod = 0;
    else if (core->decoding_refresh_type == 1 || core->decoding_refresh_type == 2)
      core->intra_period = 0;
    else
      ni_log2(C, NI_LOG_ERROR, "ERROR: %s() unknown value for p_core->decoding_refresh_type: %d\n", fn,
              core->decoding_refresh_type);
  }

  // These copies have to precede the profile rule, which may switch the 8x8 transform and the
  // entropy coding mode off again.
  core->enable_transform_8x8 = E->enable_transform_8x8;
  core->slice_mode = E->slice_mode;
  core->entropy_coding_mode = E->entropy_coding_mode;
  core->slice_arg = E->slice_arg;
  // The block's field is still 0 from the default template, so this asks for a non-zero mode.
  // Whatever that mode is, 1 is stored, and a request other than 1 is noted in the debug log.
  if (E->intra_mb_refresh_mode != core->intra_mb_refresh_mode)
  {
    core->intra_mb_refresh_mode = 1;
    if (E->intra_mb_refresh_mode != 1)
      ni_log2(C, NI_LOG_DEBUG, "force intraRefreshMode to 1 because zadedo only supports intra refresh by rows\n");
  }
  // Runs after the mode has been settled because the duration is worked out only for mode 1. The
  // argument differs from the block's 0 here, so the division below cannot be by zero.
  if (E->intra_mb_refresh_arg != core->intra_mb_refresh_arg)
  {
    core->intra_mb_refresh_arg = E->intra_mb_refresh_arg;
    if (core->intra_mb_refresh_mode == 1)
    {
      // Block rows are 16 lines high for AVC and 64 for the other codecs, and both divisions round
      // up. At 1080 lines with an argument of 4, HEVC has 17 rows and a duration of 5, and AVC has
      // 68 rows and a duration of 17. An explicit gdrDuration in the parameters replaces this
      // further down.
      const int64_t unit = B->ui8bitstreamFormat == kFormatAvc ? 16 : 64;
      const int64_t rows = (static_cast<int64_t>(B->i32picHeight) + unit - 1) / unit;
      const int64_t arg = core->intra_mb_refresh_arg;
      B->ui16gdrDuration = static_cast<uint16_t>((rows + arg - 1) / arg);
    }
  }
  B->ui8intraResetRefresh = static_cast<uint8_t>(E->intra_reset_refresh);
  core->enable_mb_level_rc = E->rc.enable_mb_level_rc;

  // Profile and level.
  if (E->profile)
    core->profile = E->profile;
  // The profile is replaced only by a non-zero parameter, while the level is copied as it is, so 0
  // reaches the block as 0.
  core->level = E->level_idc;
  if (B->ui8bitstreamFormat == kFormatAvc)
  {
    // H.264 offers the 8x8 transform only from the High profiles up, and CABAC not in Baseline or
    // Extended. The tools are therefore cut down to fit the profile; the profile is not raised to
    // fit the tools.
    if (core->profile == 2)
    {
      core->enable_transform_8x8 = 0;
      ni_log2(C, NI_LOG_DEBUG, "enable_transform_8x8 set to 0 for profile 2 (main)\n");
    } else if (core->profile == 1 || core->profile == 3)
    {
      core->enable_transform_8x8 = 0;
      core->entropy_coding_mode = 0;
      ni_log2(C, NI_LOG_DEBUG,
              "entropy_coding_mode and enable_transform_8x8 set to 0 for profile 3 (extended) or 1 "
              "(baseline)\n");
    }
  }
  // Puts the profile in effect back into the parameters, so a session that left it at 0 can read
  // which default was used. On a re-open the value then counts as an explicit choice.
  E->profile = core->profile;
  // Checked after the profile rule so that Baseline and Extended, which have just lost CABAC, are
  // caught too. It changes the parameter, which is copied into the block further down.
  if (core->entropy_coding_mode == 0 && E->EnableRdoQuant == 1)
  {
    ni_log2(C, NI_LOG_DEBUG,
            "RDOQ does not support entropy_coding_mode 0 (CAVLC) force EnableRdoQuant 0 to accommodate "
            "HW limiation\n");
    E->EnableRdoQuant = 0;
  }

  // Custom GOP.
  if (E->custom_gop_params.custom_gop_size && (core->gop_preset_index == -1 || core->gop_preset_index == 0))
  {
    // Reached only for a non-zero custom size with GOP index -1 or 0. The delay figures use this
    // size for index 0 alone; with -1 they take 8 from the table.
    core->custom_gop_params.custom_gop_size = E->custom_gop_params.custom_gop_size;
    // The clamp bounds the loop to the array, and a negative size gives no rounds at all. The size
    // field itself was copied above without the clamp.
    const int n = std::clamp(E->custom_gop_params.custom_gop_size, 0, NI_MAX_GOP_PIC_PARAMS);
    for (int i = 0; i < n; i++)
    {
      const auto &src = E->custom_gop_params.pic_param[i];
      auto &dst = core->custom_gop_params.pic_param[i];
      dst.poc_offset = src.poc_offset;
      dst.qp_offset = src.qp_offset;
      dst.qp_factor = src.qp_factor;
      dst.temporal_id = src.temporal_id;
      dst.pic_type = src.pic_type;
      dst.num_ref_pics = src.num_ref_pics;
      // The same precaution for the references: num_ref_pics goes into the block unchanged, while
      // the copying stays within NI_MAX_REF_PIC. References past the count keep the default -1 in
      // ref_pic_used.
      const int refs = std::clamp(src.num_ref_pics, 0, NI_MAX_REF_PIC);
      for (int j = 0; j < refs; j++)
      {
        dst.rps[j].ref_pic = src.rps[j].ref_pic;
        dst.rps[j].ref_pic_used = src.rps[j].ref_pic_used;
      }
    }
  }

  // Remembers the session's refresh type in the context; forcing frame types below does not change
  // it.
  C->key_frame_type = core->decoding_refresh_type;
  // With forced frame types no key pictures come from a period, so both periods are cleared. This
  // must stay after the refresh type rule, which copies the periods, and before the delay figures,
  // which then work with index 8 and its GOP size of 8.
  if (P->force_frame_type == 1)
  {
    core->intra_period = 0;
    core->avcIdrPeriod = 0;
    core->gop_preset_index = 8;
    C->force_frame_type = 1;
  }
  B->hdrEnableVUI = static_cast<uint32_t>(P->hdrEnableVUI);
  // A context with a positive auto_dl_handle reports no hardware frames, whatever the parameters
  // ask for.
  B->i32hwframes = C->auto_dl_handle > 0 ? 0 : P->hwframes;
  B->ui16rootBufId = static_cast<uint16_t>(P->rootBufId);
  // The block has the opposite sense of the parameter: variable frame rate on means fixed frame
  // rate 0.
  B->ui8fixedFrameRate = P->enable_vfr ? 0 : 1;

  // Copies from AUD to the new rate control.
  if (E->EnableAUD)
    B->ui8EnableAUD = static_cast<uint8_t>(E->EnableAUD);
  // Like many copies below, this one is made only for a value other than the default, which is
  // otherwise already in the block. The depth has to be in place before frame_delay_figures reads
  // it.
  if (E->lookAheadDepth)
    B->ui8LookAheadDepth = static_cast<uint8_t>(E->lookAheadDepth);
  if (E->rdoLevel != 1)
    B->ui8rdoLevel = static_cast<uint8_t>(E->rdoLevel);
  // The integer CRF is stored first; crfFloat, if set, overwrites it further down.
  if (E->crf != -1)
    B->i8crf = static_cast<int8_t>(E->crf);
  if (E->HDR10MaxLight)
    B->ui16HDR10MaxLight = static_cast<uint16_t>(E->HDR10MaxLight);
  if (E->HDR10AveLight)
    B->ui16HDR10AveLight = static_cast<uint16_t>(E->HDR10AveLight);
  if (E->HDR10CLLEnable)
    B->ui8HDR10CLLEnable = static_cast<uint8_t>(E->HDR10CLLEnable);
  // The mastering display values travel together with their enable flag; without it they stay 0
  // and a value present in the parameters is not sent.
  if (E->HDR10Enable)
  {
    B->ui8hdr10_enable = static_cast<uint8_t>(E->HDR10Enable);
    B->ui16hdr10_dx0 = static_cast<uint16_t>(E->HDR10dx0);
    B->ui16hdr10_dy0 = static_cast<uint16_t>(E->HDR10dy0);
    B->ui16hdr10_dx1 = static_cast<uint16_t>(E->HDR10dx1);
    B->ui16hdr10_dy1 = static_cast<uint16_t>(E->HDR10dy1);
    B->ui16hdr10_dx2 = static_cast<uint16_t>(E->HDR10dx2);
    B->ui16hdr10_dy2 = static_cast<uint16_t>(E->HDR10dy2);
    B->ui16hdr10_wx = static_cast<uint16_t>(E->HDR10wx);
    B->ui16hdr10_wy = static_cast<uint16_t>(E->HDR10wy);
    B->ui32hdr10_maxluma = static_cast<uint32_t>(E->HDR10maxluma);
    B->ui32hdr10_minluma = static_cast<uint32_t>(E->HDR10minluma);
  }
  // By now the parameter has been through the preset, the unset -1 and the entropy mode rule, so
  // it is 0 or an intended value.
  if (E->EnableRdoQuant)
    B->ui8EnableRdoQuant = static_cast<uint8_t>(E->EnableRdoQuant);
  if (E->ctbRcMode)
    B->ui8ctbRcMode = static_cast<uint8_t>(E->ctbRcMode);
  if (E->gopSize)
    B->ui8gopSize = static_cast<uint8_t>(E->gopSize);
  if (P->use_low_delay_poc_type)
    B->ui8useLowDelayPocType = static_cast<uint8_t>(P->use_low_delay_poc_type);
  if (E->gopLowdelay)
    B->ui8gopLowdelay = static_cast<uint8_t>(E->gopLowdelay);
  // An explicit duration wins over the one computed from the refresh argument above.
  if (E->gdrDuration)
    B->ui16gdrDuration = static_cast<uint16_t>(E->gdrDuration);
  if (E->hrdEnable)
    B->ui8hrdEnable = static_cast<uint8_t>(E->hrdEnable);
  // The flag is stored as 1 whatever non-zero value it has. Without a description the three codes
  // stay at 2, unspecified.
  if (E->colorDescPresent)
  {
    B->ui8colorDescPresent = 1;
    B->ui8colorPrimaries = static_cast<uint8_t>(E->colorPrimaries);
    B->ui8colorTrc = static_cast<uint8_t>(E->colorTrc);
    B->ui8colorSpace = static_cast<uint8_t>(E->colorSpace);
  }
  B->ui16aspectRatioWidth = static_cast<uint16_t>(E->aspectRatioWidth);
  B->ui16aspectRatioHeight = static_cast<uint16_t>(E->aspectRatioHeight);
  B->ui8planarFormat = static_cast<uint8_t>(E->planar);
  // The long-term settings are copied as a group that hangs on the interval. With an interval of 0
  // the others are ignored, and ui32ltrNextInterval keeps its default of 1.
  if (E->ltrRefInterval)
  {
    B->ui32ltrRefInterval = static_cast<uint32_t>(E->ltrRefInterval);
    B->i32ltrRefQpOffset = E->ltrRefQpOffset;
    B->ui32ltrFirstGap = static_cast<uint32_t>(E->ltrFirstGap);
    B->ui32ltrNextInterval = static_cast<uint32_t>(E->ltrNextInterval);
  }
  // Must be written before frame_delay_figures, which adds its extra frames for this flag.
  if (E->multicoreJointMode)
    B->ui8multicoreJointMode = static_cast<uint8_t>(E->multicoreJointMode);
  // Full range can be signalled without a colour description, which is why it is handled outside
  // the group above.
  if (E->colorDescPresent || E->videoFullRange)
    B->ui8videoFullRange = static_cast<uint8_t>(E->videoFullRange);
  B->ui32QLevel = static_cast<uint32_t>(E->qlevel);
  if (E->chromaQpOffset)
    B->i8chromaQpOffset = static_cast<int8_t>(E->chromaQpOffset);
  // 0.1 is skipped because the default template has already stored it as 100. Other values are
  // converted: 0.0 gives 0 and 0.25 gives 250.
  if (E->tolCtbRcInter != 0.1f)
    B->i32tolCtbRcInter = milli(E->tolCtbRcInter);
  if (E->tolCtbRcIntra != 0.1f)
    B->i32tolCtbRcIntra = milli(E->tolCtbRcIntra);
  if (E->bitrateWindow != -255)
    B->i16bitrateWindow = static_cast<int16_t>(E->bitrateWindow);
  if (E->inLoopDSRatio != 1)
    B->ui8inLoopDSRatio = static_cast<uint8_t>(E->inLoopDSRatio);
  if (E->blockRCSize)
    B->ui8blockRCSize = static_cast<uint8_t>(E->blockRCSize);
  if (E->rcQpDeltaRange != 10)
    B->ui8rcQpDeltaRange = static_cast<uint8_t>(E->rcQpDeltaRange);
  if (E->ctbRowQpStep)
    B->i16ctbRowQpStep = static_cast<int16_t>(E->ctbRowQpStep);
  // -1 leaves the default 255 in place, so "not set" and an explicit 0 stay distinct.
  if (E->newRcEnable != -1)
    B->ui8NewRCEnable = static_cast<uint8_t>(E->newRcEnable);

  // HVS rule.
  if (B->ui8ctbRcMode == 0)
  {
    // Applies only if the session gave no ctbRcMode. Block-level rate control counts as 2 and HVS
    // QP as 1, so both together give 3 and neither leaves 0. The macroblock and CU switches are
    // treated alike.
    if (core->enable_mb_level_rc || core->enable_cu_level_rate_control)
      B->ui8ctbRcMode = core->enable_hvs_qp ? 3 : 2;
    else if (core->enable_hvs_qp)
      B->ui8ctbRcMode = 1;
    // Strong intra smoothing is switched off only inside this rule; a session that sets ctbRcMode
    // itself keeps it at 1 even with HVS QP on.
    if (core->enable_hvs_qp)
    {
      core->strongIntraSmoothEnable = 0;
      ni_log2(C, NI_LOG_INFO,
              "Turning off strongIntraSmoothing because hvsQPEnable=1 for better subjective VQ\n");
    }
  }

  if (P->low_delay_mode)
    B->ui8LowDelay = 1;
  if (E->enable_ssim)
    B->enableSSIM = static_cast<uint8_t>(E->enable_ssim);
  if (E->avcc_hvcc)
    B->ui8avccHvcc = static_cast<uint8_t>(E->avcc_hvcc);
  if (E->av1_error_resilient_mode)
    B->ui8av1ErrResilientMode = static_cast<uint8_t>(E->av1_error_resilient_mode);
  if (E->temporal_layers_enable)
    B->ui8temporalLayersEnable = static_cast<uint8_t>(E->temporal_layers_enable);
  // The block counts the layers beyond the first: 3 layers are stored as 2, and a count of 1 or
  // less leaves 0. Older firmware brings a warning only; the value is sent all the same.
  if (E->spatial_layers > 1)
  {
    B->ui8spatialLayersMinusOne = static_cast<uint8_t>(E->spatial_layers - 1);
    if (!fw_at_least(C, "6rw"))
      ni_log2(C, NI_LOG_INFO, "Warning %s(): spatialLayers is not supported for FW < 6rw\n", fn);
  }
  if (E->spatial_layers_ref_base_layer)
  {
    B->ui8spatialLayersRefBaseLayer = static_cast<uint8_t>(E->spatial_layers_ref_base_layer);
    if (!fw_at_least(C, "6s0"))
      ni_log2(C, NI_LOG_INFO, "Warning %s(): spatialLayers is not supported for FW < 6s0\n", fn);
  }
  // The pixel format comes from the context and not from the parameters. It has to be in the block
  // before the quality rule, which decides by it.
  if (C->pixel_format)
    B->ui8PixelFormat = static_cast<uint8_t>(C->pixel_format);

  // May change both get_psnr_mode in the parameters and ui8compressor in the block, and needs the
  // pixel format from the line above.
  quality_rule(C, B, P);

  // Zero-copy rule.
  if (P->zerocopy_mode == -1)
  {
    // Resolves the automatic mode -1 in order: pixel formats 4 to 7 switch zero-copy on regardless
    // of size and firmware; firmware before API 6Q switches it off; otherwise the picture area
    // decides. The limit 2073600 is 1920 * 1080, so that size gets 1, while 1280 * 720 = 921600
    // gets 0. The product is taken in 64 bits so that large sides cannot overflow.
    if (C->pixel_format >= 4 && C->pixel_format <= 7)
      P->zerocopy_mode = 1;
    else if (!fw_at_least(C, "6Q"))
      P->zerocopy_mode = 0;
    else
      P->zerocopy_mode = static_cast<int64_t>(P->source_width) * P->source_height >= 2073600 ? 1 : 0;
  }
  // The mode is resolved by now. Without zero-copy the line sizes are cleared in the parameters
  // too, so that the copies kept in the context just below are 0 as well.
  if (P->zerocopy_mode)
  {
    B->ui32lumaLinesize = static_cast<uint32_t>(P->luma_linesize);
    B->ui32chromaLinesize = static_cast<uint32_t>(P->chroma_linesize);
  } else
  {
    P->luma_linesize = P->chroma_linesize = 0;
    B->ui32lumaLinesize = B->ui32chromaLinesize = 0;
  }
  // The context keeps the full line sizes. The sender later cuts the block's copies to 16 bits, so
  // the two may differ.
  C->ori_luma_linesize = P->luma_linesize;
  C->ori_chroma_linesize = P->chroma_linesize;

  // Reads the look-ahead depth, GOP index, custom GOP size and multicore flag from the block, so
  // it may not move above any of those copies.
  frame_delay_figures(C, B);

  // Remaining copies.
  if (E->crop_width && E->crop_height)
  {
    // A crop is sent only if width and height are both non-zero; otherwise the offsets are left
    // out with it.
    B->ui32cropWidth = static_cast<uint32_t>(E->crop_width);
    B->ui32cropHeight = static_cast<uint32_t>(E->crop_height);
    B->ui32horOffset = static_cast<uint32_t>(E->hor_offset);
    B->ui32verOffset = static_cast<uint32_t>(E->ver_offset);
  }
  // Stored plus one, so that 0 in the block means "not set" and a real maximum of 0 can still be
  // expressed as 1.
  if (E->crfMax != -1)
    B->i8crfMax = static_cast<int8_t>(E->crfMax + 1);
  // Skipped for the default 0.6, which the block already holds as 1600. A value of 0.8 gives 800 +
  // 1000 = 1800.
  if (E->qcomp != 0.6f)
    B->i32qcomp = milli(E->qcomp) + 1000;
  if (E->noMbtree)
    B->ui8noMbtree = static_cast<uint8_t>(E->noMbtree);
  if (E->noHWMultiPassSupport)
    B->ui8noHWMultiPassSupport = static_cast<uint8_t>(E->noHWMultiPassSupport);
  if (E->cuTreeFactor != 5)
    B->i8cuTreeFactor = static_cast<int8_t>(E->cuTreeFactor);
  // The three ratios from here on use the same thousandths plus 1000. A ratio of 1.5 becomes 2500.
  if (E->ipRatio != 1.4f)
    B->i32ipRatio = milli(E->ipRatio) + 1000;
  if (E->pbRatio != 1.3f)
    B->i32pbRatio = milli(E->pbRatio) + 1000;
  if (E->cplxDecay != 0.5f)
    B->i32cplxDecay = milli(E->cplxDecay) + 1000;
  // Shifted by one like the CRF maximum: -1 leaves 0 for "not set", and a QP of 26 is stored as
  // 27.
  if (E->pps_init_qp != -1)
    B->i8ppsInitQp = static_cast<int8_t>(E->pps_init_qp + 1);
  if (E->bitrateMode != -1)
    B->ui8bitrateMode = static_cast<uint8_t>(E->bitrateMode);
  // The same shift by one as for the initial QP above.
  if (E->pass1_qp != -1)
    B->i8pass1Qp = static_cast<int8_t>(E->pass1_qp + 1);
  // Splits the CRF into a whole part and hundredths, both cut and not rounded: 23.5 gives 23 and
  // 50. It comes after the integer crf copy and overrides it.
  if (E->crfFloat != -1.0f)
  {
    const int whole = static_cast<int>(E->crfFloat);
    const float frac = (E->crfFloat - static_cast<float>(whole)) * 100.0f;
    B->i8crf = static_cast<int8_t>(whole);
    B->i8crfDecimal = static_cast<int8_t>(static_cast<int>(frac));
  }
  // The block holds the distance from the default 15, so 15 is sent as 0, 20 as 5 and 10 as -5;
  // the field is signed for that reason.
  if (E->hvsBaseMbComplexity != 15)
    B->i8hvsBaseMbComplexity = static_cast<int8_t>(E->hvsBaseMbComplexity - 15);
  // Has an effect only with a VBV buffer, so it tests the block's size, which includes the 3000
  // chosen for an unset one.
  if (E->enableipRatio && B->i32vbvBufferSize)
    B->i8enableipRatio = static_cast<int8_t>(E->enableipRatio);
  if (E->crf_max_iframe_enable)
    B->ui8crfMaxIframeEnable = static_cast<uint8_t>(E->crf_max_iframe_enable);
  if (E->vbv_min_rate)
    B->ui32vbvMinRate = static_cast<uint32_t>(E->vbv_min_rate);
  if (E->disableBframeRdoq)
    B->ui8disableBframeRDOQ = static_cast<uint8_t>(E->disableBframeRdoq);
  // -1.0 means that no factor is forced and leaves 0. A forced factor is never stored as that 0 by
  // accident for values from 0 up, because 1000 is added: 0.5 gives 1500.
  if (E->forceBframeQpfactor != -1.0f)
    B->i32forceBframeQpFactor = milli(E->forceBframeQpfactor) + 1000;
  if (E->tune_bframe_visual)
    B->ui8tuneBframeVisual = static_cast<uint8_t>(E->tune_bframe_visual);
  if (E->customize_roi_qp_level)
    B->u8customizeRoiQpLevel = static_cast<uint8_t>(E->customize_roi_qp_level);
  if (E->motionConstrainedMode)
    B->ui8motionConstrainedMode = static_cast<uint8_t>(E->motionConstrainedMode);
  if (E->encMallocStrategy)
    B->ui8mallocStrategy = static_cast<uint8_t>(E->encMallocStrategy);
  if (E->enable_timecode)
    B->ui8enableTimecode = static_cast<uint8_t>(E->enable_timecode);
  if (E->vbvBufferReencode)
    B->ui8vbvBufferReencode = static_cast<uint8_t>(E->vbvBufferReencode);
  if (E->totalCuTreeDepth)
    B->ui8totalCuTreeDepth = static_cast<uint8_t>(E->totalCuTreeDepth);
  if (E->adaptiveCuTree)
    B->ui8adaptiveCuTree = static_cast<uint8_t>(E->adaptiveCuTree);
  // The default 1 is stored as 0 and 2 as 1. The field is unsigned, so a parameter of 0 wraps to
  // 255.
  if (E->preIntraHandling != 1)
    B->ui8preIntraHandling = static_cast<uint8_t>(E->preIntraHandling - 1);
  if (E->baseLayerOnly)
    B->ui8baseLayerOnly = static_cast<uint8_t>(E->baseLayerOnly);
  // This ratio and the next are stored as their distance from the defaults 20 and 40: a past-frame
  // ratio of 30 is sent as 10. Ratios below the default wrap in the unsigned byte, for example 10
  // as 246.
  if (E->pastFrameMaxIntraRatio != 20)
    B->ui8pastFrameMaxIntraRatio = static_cast<uint8_t>(E->pastFrameMaxIntraRatio - 20);
  if (E->linkFrameMaxIntraRatio != 40)
    B->ui8linkFrameMaxIntraRatio = static_cast<uint8_t>(E->linkFrameMaxIntraRatio - 40);
  // Four entries, the size of both arrays in the block. Each is copied on its own, so a gap
  // between used entries simply stays 0.
  for (int i = 0; i < 4; i++)
  {
    if (E->spatialLayerBitrate[i])
      B->i32spatialLayerBitrate[i] = E->spatialLayerBitrate[i];
    if (E->av1OpLevel[i])
      B->ui8av1OpLevel[i] = static_cast<uint8_t>(E->av1OpLevel[i]);
  }
  if (E->disableAv1TimingInfo)
    B->ui8disableAv1TimingInfo = static_cast<uint8_t>(E->disableAv1TimingInfo);
  if (E->qpScaleEnable)
    B->ui8qpScaleEnable = static_cast<uint8_t>(E->qpScaleEnable);
  // Only the fact that features are wanted goes to the device; the parameter's own value is
  // reduced to 1.
  if (E->getBitstreamFeatures)
    B->ui8getCuInfo = 1;

  // Comes last so that the log shows the block after all rules. The sender's masking of the line
  // sizes happens later and is not visible in it.
  print_block(C, B, P);
}

// Sends the encoder configuration of an open session. It needs session parameters, a known codec
// and a valid session id, and returns NI_RETCODE_SUCCESS or the first error. Up to two transfers
// take place: the QP map, if one is requested, and then the block. Each has its own buffer, which
// is freed before the function returns, and each result goes through check_err_rc.
int ni_config_instance_set_encoder_params(ni_session_context_t *p_ctx)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  // The context is tested before its member, so a null context does not get as far as being read.
  if (!p_ctx || !p_ctx->p_session_config)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // The default template has no block for other codecs; refusing here keeps
  // its invariant from stopping the host process.
  if (!known_codec(p_ctx->codec_format))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() unknown codec format %u, return\n", fn, p_ctx->codec_format);
    return NI_RETCODE_INVALID_PARAM;
  }
  // The device addresses of both transfers are built from the session id, so without an open
  // session there is nowhere to send to.
  if (p_ctx->session_id == NI_INVALID_SESSION_ID)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  ni_xcoder_params_t *P = p_ctx->p_session_config;
  ni_encoder_cfg_params_t *E = &P->cfg_enc_params;
  // Both addresses use this copy, because check_err_rc is handed a pointer to the id in the
  // context.
  const uint32_t sid = p_ctx->session_id;
  void *buf = nullptr;
  int rc = NI_RETCODE_SUCCESS;

  // Older firmware gets no map, and the level is then left as the session set it, offset included.
  if (fw_at_least(p_ctx, "6rh"))
  {
    // A level above the offset is the request to send a map along with it. The map has to go out
    // before the block, and the offset has to be off again before the template copies the level:
    // offset + 2 ends up as 2 in the block.
    if (E->customize_roi_qp_level > NI_CUSTOMIZE_ROI_QP_LEVEL_OFFSET)
    {
      if (ni_alloc_zeroed_page_buffer(&buf, NI_DATA_BUFFER_LEN))
      {
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
        ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
        return NI_RETCODE_ERROR_MEM_ALOC;
      }
      // The whole buffer length is transferred although the map may fill only the first part of
      // it; the remainder is zero from the allocation.
      memcpy(buf, P->customize_roi_qp_map, NI_CUSTOMIZE_ROI_QP_MAP_SIZE);
      rc = ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                                  ni_addr_roi_map(sid));
      // Translates the transfer's result into a session return code; the plain result of the write
      // is not used beyond this call.
      rc = check_err_rc(p_ctx, rc, NI_NVME_OP_CONFIG, p_ctx->device_type, p_ctx->hw_id, &p_ctx->session_id, 1,
                        fn, __LINE__);
      // Freed before the result is examined, so the error return below needs no cleanup of its
      // own. The pointer is cleared because the same variable receives the next buffer.
      free(buf);
      buf = nullptr;
      if (rc != NI_RETCODE_SUCCESS)
      {
        ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
        return rc;
      }
      // Changes the caller's parameters, and only after the map has been accepted. A later call
      // sees the plain level and does not send the map a second time.
      E->customize_roi_qp_level -= NI_CUSTOMIZE_ROI_QP_LEVEL_OFFSET;
    } else if (E->customize_roi_qp_level == NI_CUSTOMIZE_ROI_QP_LEVEL_OFFSET)
    {
      // A level of exactly the offset means a map file was given with level 0. The map is not
      // sent, and the level becomes a plain 0.
      ni_log2(p_ctx, NI_LOG_INFO, "customizeQpMapFile is ignored since customizeQpLevel=0");
      E->customize_roi_qp_level = 0;
    }
  }

  // A fresh zeroed buffer is needed for the block, so nothing of the QP map can show up behind or
  // inside it.
  if (ni_alloc_zeroed_page_buffer(&buf, NI_DATA_BUFFER_LEN))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  // The block is built in place in the transfer buffer, which saves a copy and is the reason why
  // the struct's layout has to match the device's byte for byte.
  auto *B = static_cast<ni_enc_config_t *>(buf);
  ni_set_custom_template(p_ctx, B, P);
  // Checks the finished block together with the parameters, after the template has resolved both.
  // The explanation is left in the context's param_err_msg, where the caller can read it after a
  // failure.
  rc = ni_validate_custom_template(p_ctx, B, P, p_ctx->param_err_msg, sizeof(p_ctx->param_err_msg));
  // A warning does not stop the configuration: it is logged, and rc is then overwritten by the
  // result of the transfer.
  if (rc == NI_RETCODE_PARAM_WARN)
  {
    ni_log2(p_ctx, NI_LOG_INFO, "WARNING: ni_validate_custom_template() . %s\n", p_ctx->param_err_msg);
    fflush(stdout);
  } else if (rc != NI_RETCODE_SUCCESS)
  {
    // Every other validation result is returned as NI_RETCODE_INVALID_PARAM, with the details in
    // the message only. The template has already stored last_bitrate and last_framerate by now, so
    // another call on this context starts from those rates.
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: ni_validate_custom_template() failed. %s\n", p_ctx->param_err_msg);
    fflush(stdout);
    free(buf);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // Only the low 16 bits of the line sizes go to the device. It is done after validation, so the
  // validator saw the full values, and the context still has them.
  B->ui32lumaLinesize &= 0xFFFFu;
  B->ui32chromaLinesize &= 0xFFFFu;
  // The address is built for the encoder device type as a constant, while the check below gets the
  // type from the context.
  rc = ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                              ni_addr_config(sid, NI_DEVICE_TYPE_ENCODER));
  rc = check_err_rc(p_ctx, rc, NI_NVME_OP_CONFIG, p_ctx->device_type, p_ctx->hw_id, &p_ctx->session_id, 1, fn,
                    __LINE__);
  free(buf);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

} // extern "C"

namespace {

// Writes the block to the debug log, field by field and under the field names; it changes nothing.
// The low-delay and zero-copy modes are taken from the parameters, since the block does not hold
// them in that form.
void print_block(ni_session_context_t *C, const ni_enc_config_t *B, const ni_xcoder_params_t *P)
{
  const ni_core_config_t *c = &B->core;
// The macros turn the field name into the log label, so the two cannot drift apart when a field is
// renamed. The casts bring narrow and unsigned types to what the format expects. They use the
// local names C, B and c and are therefore undefined again at the end of the function.
#define PD(field) ni_log2(C, NI_LOG_DEBUG, #field "=%d\n", (int)B->field)
#define PU(field) ni_log2(C, NI_LOG_DEBUG, #field "=%u\n", (unsigned)B->field)
// For the tolerances, which may be negative: -1000 appears as 0xfffffc18.
#define PX(field) ni_log2(C, NI_LOG_DEBUG, #field "=0x%x\n", (unsigned)B->field)
// This macro and the next read from the core block through c; the three above read from the outer
// block through B.
#define CD(field) ni_log2(C, NI_LOG_DEBUG, #field "=%d\n", (int)c->field)
#define CU(field) ni_log2(C, NI_LOG_DEBUG, #field "=%u\n", (unsigned)c->field)
  // Prints the session's own value, while ui8LowDelay further down shows the 0 or 1 that is sent.
  ni_log2(C, NI_LOG_DEBUG, "lowDelay=%d\n", P->low_delay_mode);
  PU(ui8bitstreamFormat); PD(i32picWidth); PD(i32picHeight); PD(i32meBlkMode); PU(ui8sliceMode);
  PD(i32frameRateInfo); PD(i32vbvBufferSize); PD(i32userQpMax); PU(enableSSIM); PD(i32maxIntraSize);
  PD(i32userMaxDeltaQp); PD(i32userMinDeltaQp); PD(i32userQpMin); PD(i32bitRate); PD(i32bitRateBL);
  PU(ui8rcEnable); PD(i32srcBitDepth); PU(ui8enablePTS); PU(ui8lowLatencyMode); PU(ui32sourceEndian);
  PU(hdrEnableVUI);
  ni_log2(C, NI_LOG_DEBUG, "i32hwframes=%i\n", B->i32hwframes);
  ni_log2(C, NI_LOG_DEBUG, "** ni_core_config_t: \n");
  CD(profile); CD(level); CD(tier); CD(internalBitDepth); CD(losslessEnable); CD(constIntraPredFlag);
  CD(decoding_refresh_type); CD(intra_qp); CD(intra_period); CD(roi_enable); CU(useLongTerm);
  PU(setLongTermInterval); PU(setLongTermCount); CD(conf_win_top); CD(conf_win_bottom); CD(conf_win_left);
  CD(conf_win_right); CD(independSliceMode); CD(independSliceModeArg); CD(dependSliceMode);
  CD(dependSliceModeArg); CD(intraRefreshMode); CD(intraRefreshArg); CD(use_recommend_enc_params);
  CD(scalingListEnable); CD(cu_size_mode); CD(tmvpEnable); CD(wppEnable); CD(max_num_merge);
  CD(disableDeblk); CD(lfCrossSliceBoundaryEnable); CD(betaOffsetDiv2); CD(tcOffsetDiv2);
  CD(skipIntraTrans); CD(saoEnable); CD(intraNxNEnable); CD(bitAllocMode);
  CD(enable_cu_level_rate_control); CD(enable_hvs_qp); CD(hvs_qp_scale); CD(max_delta_qp);
  CD(gop_preset_index);
  const ni_enc_custom_gop_params_t *g = &c->custom_gop_params;
  // The custom GOP is skipped if it has no size. Otherwise all picture slots are printed, not just
  // the used ones, so unused slots show up with their defaults of 0.3 and -1.
  if (g->custom_gop_size)
  {
    ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.custom_gop_size=%d\n", g->custom_gop_size);
    for (int i = 0; i < NI_MAX_GOP_PIC_PARAMS; i++)
    {
      const ni_enc_pic_param_t *p = &g->pic_param[i];
      ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].poc_offset=%d\n", i, p->poc_offset);
      ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].qp_offset=%d\n", i, p->qp_offset);
      ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].qp_factor=%f\n", i, (double)p->qp_factor);
      ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].temporal_id=%d\n", i, p->temporal_id);
      ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].pic_type=%d\n", i, p->pic_type);
      ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].num_ref_pics=%d\n", i, p->num_ref_pics);
      for (int j = 0; j < NI_MAX_REF_PIC; j++)
      {
        ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].rps[%d].ref_pic=%d\n", i, j,
                p->rps[j].ref_pic);
        ni_log2(C, NI_LOG_DEBUG, "custom_gop_params.pic_param[%d].rps[%d].ref_pic_used=%d\n", i, j,
                p->rps[j].ref_pic_used);
      }
    }
  }
  ni_log2(C, NI_LOG_DEBUG, "roiEnable=%d\n", c->roi_enable);
  CU(numUnitsInTick); CU(timeScale); CU(numTicksPocDiffOne); CD(chromaCbQpOffset); CD(chromaCrQpOffset);
  CD(initialRcQp); CU(nrYEnable); CU(nrCbEnable); CU(nrCrEnable); CU(nrIntraWeightY); CU(nrIntraWeightCb);
  CU(nrIntraWeightCr); CU(nrInterWeightY); CU(nrInterWeightCb); CU(nrInterWeightCr); CU(nrNoiseEstEnable);
  CU(nrNoiseSigmaY); CU(nrNoiseSigmaCb); CU(nrNoiseSigmaCr); CU(useLongTerm); CU(monochromeEnable);
  CU(strongIntraSmoothEnable); CU(weightPredEnable); CU(bgDetectEnable); CU(bgThrDiff); CU(bgThrMeanDiff);
  CU(bgLambdaQp); CD(bgDeltaQp); CU(customLambdaEnable); CU(customMDEnable); CD(pu04DeltaRate);
  CD(pu08DeltaRate); CD(pu16DeltaRate); CD(pu32DeltaRate); CD(pu04IntraPlanarDeltaRate);
  CD(pu04IntraDcDeltaRate); CD(pu04IntraAngleDeltaRate); CD(pu08IntraPlanarDeltaRate);
  CD(pu08IntraDcDeltaRate); CD(pu08IntraAngleDeltaRate); CD(pu16IntraPlanarDeltaRate);
  CD(pu16IntraDcDeltaRate); CD(pu16IntraAngleDeltaRate); CD(pu32IntraPlanarDeltaRate);
  CD(pu32IntraDcDeltaRate); CD(pu32IntraAngleDeltaRate); CD(cu08IntraDeltaRate); CD(cu08InterDeltaRate);
  CD(cu08MergeDeltaRate); CD(cu16IntraDeltaRate); CD(cu16InterDeltaRate); CD(cu16MergeDeltaRate);
  CD(cu32IntraDeltaRate); CD(cu32InterDeltaRate); CD(cu32MergeDeltaRate); CD(coefClearDisable);
  CD(minQpI); CD(maxQpI); CD(minQpP); CD(maxQpP); CD(minQpB); CD(maxQpB); CD(avcIdrPeriod); CD(rdoSkip);
  CD(lambdaScalingEnable); CD(enable_transform_8x8); CD(slice_mode); CD(slice_arg);
  CD(intra_mb_refresh_mode); CD(intra_mb_refresh_arg); CD(enable_mb_level_rc); CD(entropy_coding_mode);
  CU(forcedHeaderEnable);
  PU(ui8EnableAUD); PU(ui8LookAheadDepth); PU(ui8rdoLevel); PD(i8crf); PD(i8crfDecimal);
  PU(ui16HDR10MaxLight); PU(ui16HDR10AveLight); PU(ui8HDR10CLLEnable); PU(ui8EnableRdoQuant);
  PU(ui8ctbRcMode); PU(ui8gopSize); PU(ui8useLowDelayPocType); PU(ui8gopLowdelay); PU(ui16gdrDuration);
  PU(ui8hrdEnable); PU(ui8colorDescPresent); PU(ui8colorPrimaries); PU(ui8colorTrc); PU(ui8colorSpace);
  PU(ui16aspectRatioWidth); PU(ui16aspectRatioHeight); PU(ui16rootBufId); PU(ui8planarFormat);
  PU(ui8PixelFormat); PU(ui32ltrRefInterval); PD(i32ltrRefQpOffset); PU(ui32ltrFirstGap);
  PU(ui32ltrNextInterval); PU(ui8multicoreJointMode); PU(ui8videoFullRange); PU(ui32QLevel);
  PD(i8chromaQpOffset); PX(i32tolCtbRcInter); PX(i32tolCtbRcIntra); PD(i16bitrateWindow);
  PU(ui8inLoopDSRatio); PU(ui8blockRCSize); PU(ui8rcQpDeltaRange); PD(i16ctbRowQpStep); PU(ui8NewRCEnable);
  PU(ui8LowDelay); PU(ui8hdr10_enable); PU(ui16hdr10_dx0); PU(ui16hdr10_dy0); PU(ui16hdr10_dx1);
  PU(ui16hdr10_dy1); PU(ui16hdr10_dx2); PU(ui16hdr10_dy2); PU(ui16hdr10_wx); PU(ui16hdr10_wy);
  PU(ui32hdr10_maxluma); PU(ui32hdr10_minluma); PU(ui8avccHvcc); PU(ui8av1ErrResilientMode);
  PU(ui8intraResetRefresh); PU(ui8temporalLayersEnable); PU(ui8enable2PassGopPattern);
  // Shows the mode after the zero-copy rule has replaced an automatic -1, and so explains the line
  // sizes printed next.
  ni_log2(C, NI_LOG_DEBUG, "zerocopy_mode=%d\n", P->zerocopy_mode);
  PU(ui32lumaLinesize); PU(ui32chromaLinesize); PU(ui32cropWidth); PU(ui32cropHeight); PU(ui32horOffset);
  PU(ui32verOffset); PD(i8crfMax); PD(i32qcomp); PU(ui8noMbtree); PU(ui8noHWMultiPassSupport);
  PD(i8cuTreeFactor); PD(i32ipRatio); PD(i32pbRatio); PD(i32cplxDecay); PD(i8ppsInitQp); PU(ui8bitrateMode);
  PD(i8pass1Qp); PD(i8crfDecimal); PD(i8hvsBaseMbComplexity); PD(i8enableipRatio); PU(ui16iFrameSizeRatio);
  PU(ui8crfMaxIframeEnable); PU(ui32vbvMinRate); PU(ui8disableBframeRDOQ); PD(i32forceBframeQpFactor);
  PU(ui8tuneBframeVisual); PU(ui8EnableAcqLimit); PU(ui8compressor); PU(u8customizeRoiQpLevel);
  PU(ui8motionConstrainedMode); PU(ui8mallocStrategy); PU(ui8spatialLayersMinusOne); PU(ui8enableTimecode);
  PU(ui8spatialLayersRefBaseLayer); PU(ui8vbvBufferReencode); PU(ui8totalCuTreeDepth); PU(ui8adaptiveCuTree);
  PU(ui8preIntraHandling); PU(ui8baseLayerOnly); PU(ui8pastFrameMaxIntraRatio); PU(ui8linkFrameMaxIntraRatio);
  // Arrays are written out by hand because the macros take one scalar field; a fifth layer would
  // need a change here as well as in the copy loop.
  ni_log2(C, NI_LOG_DEBUG, "i32spatialLayerBitrate=%d,%d,%d,%d\n", B->i32spatialLayerBitrate[0],
          B->i32spatialLayerBitrate[1], B->i32spatialLayerBitrate[2], B->i32spatialLayerBitrate[3]);
  PU(ui8disableAv1TimingInfo);
  ni_log2(C, NI_LOG_DEBUG, "ui8av1OpLevel=%u,%u,%u,%u\n", B->ui8av1OpLevel[0], B->ui8av1OpLevel[1],
          B->ui8av1OpLevel[2], B->ui8av1OpLevel[3]);
  PU(ui8adaptiveLamdaMode); PU(ui8getCuInfo); PU(ui8adaptiveCrfMode); PU(ui8cutreeFlushIframe);
  PU(ui8qpScaleEnable);
#undef PD
#undef PU
#undef PX
#undef CD
#undef CU
}

} // namespace
