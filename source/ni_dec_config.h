/*
 * Decoder configuration block: the payload of the decoder configuration
 * command (4096 bytes, only the first 97 meaningful, the rest zero), built
 * from the session parameters, judged, and sent. Little-endian; records
 * never reorder. Field names are the device's own, misspellings included:
 * the log lines print them.
 */
#ifndef NI_DEC_CONFIG_H
#define NI_DEC_CONFIG_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NI_DEC_CONFIG_MEANINGFUL_BYTES 97
#define NI_DEC_MAX_SEI_DATA_SIZE 1024
#define NI_DEC_PKT_SIZE_UNIT 131072u
#define NI_DEC_CROP_MIN_WINDOW 48
#define NI_DEC_MAX_EXTRA_HWFRAME_UNSET 255

typedef struct _ni_decoder_output_picture_size
{
  int16_t i16Height; /* height first */
  int16_t i16Width;
} ni_decoder_output_picture_size_t;

typedef struct _ni_decoder_crop
{
  uint16_t ui16XYWH[4]; /* x, y, width, height */
} ni_decoder_crop_t;

/* One of the three output channels, 20 bytes. */
typedef struct _ni_decoder_output_config
{
  uint8_t ui8Enabled;
  uint8_t ui8Force8Bit;
  uint8_t ui8CropMode;           /* 2: rectangle given by the caller */
  uint8_t ui8ScaleEnabled;
  uint8_t ui8SemiPlanarEnabled;  /* 2: tiled 4x4 */
  uint8_t ui8EnablePpuScaleAdapt;
  uint8_t ui8EnablePpuScaleLimit;
  uint8_t ui8ScaleResCeil;
  ni_decoder_crop_t sCroppingRectable;
  ni_decoder_output_picture_size_t sOutputPictureSize;
} ni_decoder_output_config_t;

typedef struct _ni_dec_config
{
  uint8_t ui8HWFrame;                  /*  0 */
  uint8_t ui8UduSeiEnabled;            /*  1 */
  uint16_t ui16MaxSeiDataSize;         /*  2 */
  uint32_t ui32FrameRateNum;           /*  4 */
  uint32_t ui32FrameRateDen;           /*  8 */
  uint8_t ui8MCMode;                   /* 12 */
  uint8_t ui8DisablePictureReordering; /* 13 */
  uint8_t ui8EnablelowDelayCheck;      /* 14 */
  uint8_t ui8MaxExtraHwFrameCnt;       /* 15, 255: not set */
  uint32_t ui32MaxPktSize;             /* 16, the device's input buffer */
  ni_decoder_output_config_t asOutputConfig[NI_MAX_NUM_OF_DECODER_OUTPUTS]; /* 20, 40, 60 */
  uint8_t ui8EcPolicy;                 /* 80 */
  uint8_t ui8EnableAdvancedEc;         /* 81 */
  uint8_t ui8DisableAdaptiveBuffers;   /* 82 */
  uint8_t ui8ReduceDpbDelay;           /* 83 */
  uint32_t ui32SourceWidth;            /* 84 */
  uint32_t ui32SourceHeight;           /* 88 */
  uint32_t ui32ErrRatioThreshold;      /* 92 */
  uint8_t ui8SurviveStreamErr;         /* 96 */
} ni_dec_config_t;

/* The block's input buffer size for a largest packet of pkt_size bytes (0:
 * the default from the picture size): the next 128 KiB multiple above it,
 * saturating below 2^32. */
uint32_t ni_dec_max_pkt_size(uint32_t pkt_size, int32_t width, int32_t height);

/* Fills a cleared block from the parameters; also sets the context's
 * force_low_delay and may clear the parameters' reduce_dpb_delay. Never
 * fails; null arguments are logged and ignored. */
NI_API void ni_set_custom_dec_template(ni_session_context_t *p_ctx, ni_dec_config_t *p_config,
                                       ni_xcoder_params_t *p_param, uint32_t max_pkt_size);
/* Judges a block: 0, NI_RETCODE_PARAM_WARN (the last warning in p_param_err)
 * or a negative code (its message in p_param_err); at most max_err_len bytes
 * are written, terminator included. */
NI_API int ni_validate_custom_dec_template(ni_xcoder_params_t *p_param, ni_session_context_t *p_ctx,
                                           ni_dec_config_t *p_config, char *p_param_err,
                                           uint32_t max_err_len);
/* Builds, judges and sends the block with the configuration command: 0, the
 * status check's code, -2 (null context or parameters, or a block that failed
 * validation: nothing sent), -3, or -5 without a session. */
NI_API ni_rc_t ni_config_instance_set_decoder_params(ni_session_context_t *p_ctx, uint32_t max_pkt_size);

#ifdef __cplusplus
}
#endif

#endif /* NI_DEC_CONFIG_H */
