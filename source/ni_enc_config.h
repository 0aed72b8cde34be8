/*
 * Encoder configuration block: the 1272-byte device format sent with the
 * encoder configuration command, its defaults and the mapping from the
 * session parameters. All fields little-endian; records never reorder.
 */
#ifndef NI_ENC_CONFIG_H
#define NI_ENC_CONFIG_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Total size of ni_enc_config_t: 68 bytes ahead of the core, 932 bytes of core and 272 bytes after
   it. Fields and reserved gaps add up to it with no implicit padding, so widening a field has to
   be paid for out of the reserved bytes next to it. */
#define NI_ENC_CONFIG_SIZE 1272
/* 233 four-byte words: 120 plain or reserved words and the 113 words of the custom GOP record. */
#define NI_CORE_CONFIG_SIZE 932
#define NI_ENC_CONFIG_OFFSET_CORE 68
#define NI_CUSTOMIZE_ROI_QP_MAP_SIZE 640
#define NI_CUSTOMIZE_ROI_QP_LEVEL_OFFSET 64
/* Length of pic_param and the highest custom_gop_size the validator accepts; raising it also moves
   the core fields behind the GOP record. */
#define NI_MAX_GOP_PIC_PARAMS 8
#define NI_MAX_REF_PIC 4

/* One reference slot of a GOP picture. The validator refuses a slot with a non-zero ref_pic whose
   ref_pic_used is still -1, and a zero ref_pic within the first num_ref_pics slots. */
typedef struct _ni_enc_rps
{
  int32_t ref_pic;
  int32_t ref_pic_used;
} ni_enc_rps_t;

typedef struct _ni_enc_pic_param
{
  /* Position in output order within the GOP. The offsets of a GOP must be distinct and
     consecutive: 4, 2, 1, 3 is accepted for size 4, while 1, 1, 2, 3 is not. */
  int32_t poc_offset;
  int32_t qp_offset;
  float qp_factor;
  /* Accepted range is 0 to 6. */
  int32_t temporal_id;
  /* The validator treats the value 2 as a B picture. */
  int32_t pic_type;
  int32_t num_ref_pics;
  ni_enc_rps_t rps[NI_MAX_REF_PIC];
} ni_enc_pic_param_t;

typedef struct _ni_enc_custom_gop_params
{
  /* 0 means no custom GOP; otherwise 1 to 8, and only the first custom_gop_size entries of
     pic_param are checked. */
  int32_t custom_gop_size;
  ni_enc_pic_param_t pic_param[NI_MAX_GOP_PIC_PARAMS];
} ni_enc_custom_gop_params_t;

/* Codec core, bytes 68-999 of the block. */
typedef struct _ni_core_config
{
  int32_t profile;
  int32_t level;
  int32_t tier;
  int32_t internalBitDepth;
  int32_t losslessEnable;
  int32_t constIntraPredFlag;
  /* -1 selects no preset and 0 selects the custom GOP, which then needs a non-zero size. Other
     presets are expanded by the validator into ui8gopSize and ui8gopLowdelay. */
  int32_t gop_preset_index;
  int32_t decoding_refresh_type;
  int32_t intra_qp;
  /* Counted in coded pictures of all spatial layers once validated: the validator multiplies it by
     the layer count. */
  int32_t intra_period;
  /* The four window offsets must be even and between 0 and 8192; for AV1 the validator resets them
     to 0. */
  int32_t conf_win_top;
  int32_t conf_win_bottom;
  int32_t conf_win_left;
  int32_t conf_win_right;
  int32_t independSliceMode;
  int32_t independSliceModeArg;
  int32_t dependSliceMode;
  int32_t dependSliceModeArg;
  int32_t intraRefreshMode;
  int32_t intraRefreshArg;
  int32_t use_recommend_enc_params;
  int32_t scalingListEnable;
  /* Bit mask, 0 to 7. Bits 1, 2 and 4 stand for 8x8, 16x16 and 32x32 units, and a clear low bit
     makes the picture size subject to alignment rules. */
  int32_t cu_size_mode;
  int32_t tmvpEnable;
  int32_t wppEnable;
  int32_t max_num_merge;
  int32_t disableDeblk;
  int32_t lfCrossSliceBoundaryEnable;
  int32_t betaOffsetDiv2;
  int32_t tcOffsetDiv2;
  int32_t skipIntraTrans;
  int32_t saoEnable;
  int32_t intraNxNEnable;
  int32_t bitAllocMode;
  int32_t reserved[8];
  int32_t enable_cu_level_rate_control;
  int32_t enable_hvs_qp;
  int32_t hvs_qp_scale;
  int32_t max_delta_qp;
  ni_enc_custom_gop_params_t custom_gop_params;
  int32_t roi_enable;
  uint32_t numUnitsInTick;
  uint32_t timeScale;
  uint32_t numTicksPocDiffOne;
  int32_t chromaCbQpOffset;
  int32_t chromaCrQpOffset;
  int32_t initialRcQp;
  uint32_t nrYEnable;
  uint32_t nrCbEnable;
  uint32_t nrCrEnable;
  uint32_t nrIntraWeightY;
  uint32_t nrIntraWeightCb;
  uint32_t nrIntraWeightCr;
  uint32_t nrInterWeightY;
  uint32_t nrInterWeightCb;
  uint32_t nrInterWeightCr;
  uint32_t nrNoiseEstEnable;
  uint32_t nrNoiseSigmaY;
  uint32_t nrNoiseSigmaCb;
  uint32_t nrNoiseSigmaCr;
  uint32_t useLongTerm;
  uint32_t monochromeEnable;
  uint32_t strongIntraSmoothEnable;
  uint32_t weightPredEnable;
  uint32_t bgDetectEnable;
  uint32_t bgThrDiff;
  uint32_t bgThrMeanDiff;
  uint32_t bgLambdaQp;
  int32_t bgDeltaQp;
  uint32_t customLambdaEnable;
  uint32_t customMDEnable;
  int32_t pu04DeltaRate;
  int32_t pu08DeltaRate;
  int32_t pu16DeltaRate;
  int32_t pu32DeltaRate;
  int32_t pu04IntraPlanarDeltaRate;
  int32_t pu04IntraDcDeltaRate;
  int32_t pu04IntraAngleDeltaRate;
  int32_t pu08IntraPlanarDeltaRate;
  int32_t pu08IntraDcDeltaRate;
  int32_t pu08IntraAngleDeltaRate;
  int32_t pu16IntraPlanarDeltaRate;
  int32_t pu16IntraDcDeltaRate;
  int32_t pu16IntraAngleDeltaRate;
  int32_t pu32IntraPlanarDeltaRate;
  int32_t pu32IntraDcDeltaRate;
  int32_t pu32IntraAngleDeltaRate;
  int32_t cu08IntraDeltaRate;
  int32_t cu08InterDeltaRate;
  int32_t cu08MergeDeltaRate;
  int32_t cu16IntraDeltaRate;
  int32_t cu16InterDeltaRate;
  int32_t cu16MergeDeltaRate;
  int32_t cu32IntraDeltaRate;
  int32_t cu32InterDeltaRate;
  int32_t cu32MergeDeltaRate;
  int32_t coefClearDisable;
  int32_t minQpI;
  int32_t maxQpI;
  int32_t minQpP;
  int32_t maxQpP;
  int32_t minQpB;
  int32_t maxQpB;
  /* The H.264 counterpart of intra_period; intra refresh stretches this one for H.264 and
     intra_period for HEVC and AV1. */
  int32_t avcIdrPeriod;
  int32_t rdoSkip;
  int32_t lambdaScalingEnable;
  int32_t enable_transform_8x8;
  int32_t slice_mode;
  /* Rows per slice when slice_mode is set, in 16-line rows for H.264 and 64-line rows for HEVC. */
  int32_t slice_arg;
  int32_t intra_mb_refresh_mode;
  int32_t intra_mb_refresh_arg;
  int32_t enable_mb_level_rc;
  int32_t entropy_coding_mode;
  uint32_t forcedHeaderEnable;
} ni_core_config_t;

/* The whole block. A gap named reserved_N starts at byte N, which gives a quick check of the
   layout: reserved_1035 follows the byte at 1034. Keep that true when a field is added. */
typedef struct _ni_enc_config
{
  uint8_t ui8bitstreamFormat;
  uint8_t reserved_1[3];
  int32_t i32picWidth;
  int32_t i32picHeight;
  int32_t i32meBlkMode;
  uint8_t ui8sliceMode;
  uint8_t reserved_17[3];
  /* Numerator of the frame rate; the denominator sits far below in i32frameRateDenominator. 30000
     over 1001 is 29.97 frames per second. */
  int32_t i32frameRateInfo;
  /* In milliseconds: 0 for no buffer, otherwise 10 to 3000. */
  int32_t i32vbvBufferSize;
  int32_t i32userQpMax;
  int32_t i32maxIntraSize;
  int32_t i32userMaxDeltaQp;
  int32_t i32userMinDeltaQp;
  int32_t i32userQpMin;
  int32_t i32bitRate;
  int32_t i32bitRateBL;
  uint8_t ui8rcEnable;
  uint8_t reserved_57[3];
  int32_t i32srcBitDepth;
  uint8_t ui8enablePTS;
  uint8_t ui8lowLatencyMode;
  uint8_t reserved_66[2];
  ni_core_config_t core;
  uint32_t ui32sourceEndian;
  uint32_t hdrEnableVUI;
  uint8_t reserved_1008[8];
  int32_t i32hwframes;
  uint8_t ui8EnableAUD;
  /* 0, or 4 to 40 from the caller. The validator itself writes 1 for CRF without lookahead, after
     the range test that would refuse it. */
  uint8_t ui8LookAheadDepth;
  uint8_t ui8rdoLevel;
  /* Negative when CRF is off; 0 is a valid CRF value. */
  int8_t i8crf;
  uint16_t ui16HDR10MaxLight;
  uint16_t ui16HDR10AveLight;
  uint8_t ui8HDR10CLLEnable;
  uint8_t ui8EnableRdoQuant;
  uint8_t ui8repeatHeaders;
  uint8_t ui8ctbRcMode;
  uint8_t ui8gopSize;
  uint8_t ui8useLowDelayPocType;
  uint8_t ui8gopLowdelay;
  uint8_t reserved_1035;
  /* 0 means no intra refresh, and a cycle of 1 is refused. */
  uint16_t ui16gdrDuration;
  uint8_t ui8hrdEnable;
  uint8_t ui8colorDescPresent;
  uint8_t ui8colorPrimaries;
  uint8_t ui8colorTrc;
  uint8_t ui8colorSpace;
  uint8_t reserved_1043;
  uint16_t ui16aspectRatioWidth;
  uint16_t ui16aspectRatioHeight;
  uint16_t ui16rootBufId;
  uint8_t ui8planarFormat;
  uint8_t ui8PixelFormat;
  int32_t i32frameRateDenominator;
  int8_t i8intraQpDelta;
  uint8_t ui8fillerEnable;
  uint8_t ui8picSkipEnable;
  uint8_t reserved_1059;
  uint32_t ui32ltrRefInterval;
  int32_t i32ltrRefQpOffset;
  uint32_t ui32ltrFirstGap;
  uint32_t ui32ltrNextInterval;
  uint8_t ui8multicoreJointMode;
  uint8_t ui8videoFullRange;
  uint8_t reserved_1078[2];
  uint32_t setLongTermInterval;
  /* All bits set means not given. */
  uint32_t ui32QLevel;
  int8_t i8chromaQpOffset;
  uint8_t reserved_1089[3];
  int32_t i32tolCtbRcInter;
  int32_t i32tolCtbRcIntra;
  int16_t i16bitrateWindow;
  uint8_t ui8inLoopDSRatio;
  uint8_t ui8blockRCSize;
  uint8_t ui8rcQpDeltaRange;
  uint8_t ui8LowDelay;
  uint8_t setLongTermCount;
  uint8_t reserved_1107;
  /* In units of 2000 bytes, so 777 stands for 1554000 bytes. */
  uint16_t ui16maxFrameSize;
  uint8_t enableSSIM;
  uint8_t ui8hdr10_enable;
  uint16_t ui16hdr10_dx0;
  uint16_t ui16hdr10_dy0;
  uint16_t ui16hdr10_dx1;
  uint16_t ui16hdr10_dy1;
  uint16_t ui16hdr10_dx2;
  uint16_t ui16hdr10_dy2;
  uint16_t ui16hdr10_wx;
  uint16_t ui16hdr10_wy;
  uint32_t ui32hdr10_maxluma;
  uint32_t ui32hdr10_minluma;
  uint8_t ui8skipFrameEnable;
  uint8_t ui8maxSkipFrameNum;
  int8_t i8enableipRatio;
  uint8_t ui8skipFrameInterval;
  uint16_t ui16iFrameSizeRatio;
  uint8_t ui8compressor;
  uint8_t ui8fixedFrameRate;
  uint8_t ui8av1ErrResilientMode;
  uint8_t ui8intraResetRefresh;
  int16_t i16ctbRowQpStep;
  /* 255 leaves the choice to the validator, which writes 0 where another setting rules it out. */
  uint8_t ui8NewRCEnable;
  uint8_t ui8temporalLayersEnable;
  uint8_t ui8enableAIEnhance;
  uint8_t ui8enable2PassGopPattern;
  uint32_t ui32lumaLinesize;
  uint32_t ui32chromaLinesize;
  uint32_t ui32cropWidth;
  uint32_t ui32cropHeight;
  uint32_t ui32horOffset;
  uint32_t ui32verOffset;
  uint8_t ui8AIEnhanceLevel;
  int8_t i8crfMax;
  uint8_t reserved_1178[2];
  int32_t i32qcomp;
  uint8_t ui8noMbtree;
  uint8_t ui8noHWMultiPassSupport;
  int8_t i8cuTreeFactor;
  uint8_t reserved_1187;
  int32_t i32ipRatio;
  int32_t i32pbRatio;
  int32_t i32cplxDecay;
  uint32_t ui32vbvMaxRate;
  int8_t i8ppsInitQp;
  uint8_t ui8bitrateMode;
  int8_t i8pass1Qp;
  int8_t i8crfDecimal;
  int8_t i8hvsBaseMbComplexity;
  uint8_t ui8statisticOutputLevel;
  uint8_t ui8crfMaxIframeEnable;
  uint8_t reserved_1211;
  uint32_t ui32vbvMinRate;
  uint8_t ui8disableBframeRDOQ;
  uint8_t reserved_1217[3];
  int32_t i32forceBframeQpFactor;
  uint8_t ui8tuneBframeVisual;
  uint8_t ui8EnableAcqLimit;
  uint8_t u8customizeRoiQpLevel;
  uint8_t ui8motionConstrainedMode;
  uint8_t ui8stillImageDetectLevel;
  uint8_t ui8sceneChangeDetectLevel;
  uint8_t ui8mallocStrategy;
  uint8_t ui8enableSmoothCrf;
  uint8_t ui8enableCompensateQp;
  uint8_t ui8spatialLayersMinusOne;
  uint8_t ui8enableTimecode;
  uint8_t ui8avccHvcc;
  uint8_t ui8spatialLayersRefBaseLayer;
  uint8_t ui8vbvBufferReencode;
  uint8_t ui8totalCuTreeDepth;
  uint8_t ui8adaptiveCuTree;
  uint8_t ui8preIntraHandling;
  uint8_t ui8baseLayerOnly;
  uint8_t ui8pastFrameMaxIntraRatio;
  uint8_t ui8linkFrameMaxIntraRatio;
  /* Filled from the front; the first zero ends the list. */
  int32_t i32spatialLayerBitrate[4];
  uint8_t ui8disableAv1TimingInfo;
  uint8_t ui8av1OpLevel[4];
  uint8_t ui8adaptiveLamdaMode;
  uint8_t ui8getCuInfo;
  uint8_t ui8adaptiveCrfMode;
  uint8_t ui8intraCompensateMode;
  uint8_t ui8customMinCoeffDiv;
  uint8_t ui8cutreeFlushIframe;
  uint8_t ui8qpScaleEnable;
} ni_enc_config_t;

/* Clears the block and writes the defaults for the context's codec. */
NI_API void ni_set_default_template(struct _ni_session_context *p_ctx, ni_enc_config_t *p_config);
/* Defaults, then the parameters mapped onto the block; writes back into the
 * parameters and the context (preset, frame rate, frame-delay figures). */
NI_API void ni_set_custom_template(struct _ni_session_context *p_ctx, ni_enc_config_t *p_config,
                                   struct _ni_xcoder_params *p_param);
/* Sends the optional ROI QP map and the configuration block. */
NI_API int ni_config_instance_set_encoder_params(struct _ni_session_context *p_ctx);

/* Exported preset names, indexed by preset_index. */
NI_API extern const char *const g_xcoder_preset_names[7];

#ifdef __cplusplus
}
#endif

#endif /* NI_ENC_CONFIG_H */
