/*
 * Encoder side data: SEI messages built from a frame's side-data entries,
 * the reconfiguration record, and their layout behind the frame metadata.
 */
#ifndef NI_SIDE_DATA_H
#define NI_SIDE_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Side-data kinds. */
enum
{
  NI_FRAME_AUX_DATA_CLOSED_CAPTIONS = 1,
  NI_FRAME_AUX_DATA_MASTERING_DISPLAY_METADATA = 2,
  NI_FRAME_AUX_DATA_CONTENT_LIGHT_LEVEL = 3,
  NI_FRAME_AUX_DATA_HDR_PLUS = 4,
  NI_FRAME_AUX_DATA_REGIONS_OF_INTEREST = 5,
  NI_FRAME_AUX_DATA_UDU_SEI = 6,
  NI_FRAME_AUX_DATA_BITRATE = 8,
  NI_FRAME_AUX_DATA_INTRAPERIOD = 9,
  NI_FRAME_AUX_DATA_VUI = 10,
  NI_FRAME_AUX_DATA_LONG_TERM_REF = 11,
  NI_FRAME_AUX_DATA_LTR_INTERVAL = 12,
  NI_FRAME_AUX_DATA_INVALID_REF_FRAME = 13,
  NI_FRAME_AUX_DATA_FRAMERATE = 14,
  NI_FRAME_AUX_DATA_MAX_FRAME_SIZE = 15,
  NI_FRAME_AUX_DATA_MAX_MIN_QP = 16,
  NI_FRAME_AUX_DATA_CRF = 17,
  NI_FRAME_AUX_DATA_CRF_FLOAT = 18,
  NI_FRAME_AUX_DATA_VBV_MAX_RATE = 19,
  NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE = 20,
  NI_FRAME_AUX_DATA_SLICE_ARG = 21,
};

#define NI_MAX_SEI_DATA 1024
#define NI_ENC_CHANGE_PARAMS_SIZE 96

/* Change flags of the reconfiguration record. */
#define NI_SET_CHANGE_PARAM_RC_TARGET_RATE 0x00000100u
#define NI_SET_CHANGE_PARAM_RC_MIN_MAX_QP 0x00000400u
#define NI_SET_CHANGE_PARAM_SLICE_ARG 0x00001000u
#define NI_SET_CHANGE_PARAM_VUI_HRD_PARAM 0x01000000u
#define NI_SET_CHANGE_PARAM_INVALID_REF_FRAME 0x02000000u
#define NI_SET_CHANGE_PARAM_LTR_INTERVAL 0x04000000u
#define NI_SET_CHANGE_PARAM_RC_FRAMERATE 0x08000000u
#define NI_SET_CHANGE_PARAM_MAX_FRAME_SIZE 0x10000000u
#define NI_SET_CHANGE_PARAM_CRF 0x20000000u
#define NI_SET_CHANGE_PARAM_VBV 0x40000000u
#define NI_SET_CHANGE_PARAM_INTRA_PERIOD 0x80000000u

/* Reconfiguration record, host to device, little-endian; records never
 * reorder. Flags accumulate for the whole session: a later change re-sends
 * every earlier one, which also carries a change past a refused write. */
typedef struct _ni_encoder_change_params
{
  uint32_t enable_option; /* 0 */
  int32_t bitRate;        /* 4 */
  uint8_t reserved_8[8];
  int32_t vbvBufferSize; /* 16 */
  uint8_t reserved_20[4];
  int32_t minQpI;     /* 24 */
  int32_t maxQpI;     /* 28 */
  int32_t maxDeltaQp; /* 32 */
  int32_t minQpPB;    /* 36 */
  int32_t maxQpPB;    /* 40 */
  uint8_t reserved_44[4];
  int32_t intraPeriod; /* 48 */
  uint8_t reserved_52[4];
  uint8_t colorDescPresent; /* 56 */
  uint8_t colorPrimaries;
  uint8_t colorTrc;
  uint8_t colorSpace;
  uint16_t aspectRatioWidth;  /* 60 */
  uint16_t aspectRatioHeight; /* 62 */
  uint8_t videoFullRange;     /* 64 */
  uint8_t reserved_65[5];
  uint16_t sliceArg;        /* 70 */
  uint32_t vbvMaxRate;      /* 72 */
  uint8_t crfDecimal;       /* 76: hundredths */
  uint8_t crf;              /* 77 */
  uint16_t maxFrameSize;    /* 78: bytes / 2000 */
  uint32_t invalidFrameNum; /* 80 */
  uint32_t ltrInterval;     /* 84 */
  uint32_t frameRateNum;    /* 88 */
  uint32_t frameRateDenom;  /* 92 */
} ni_encoder_change_params_t;

/* HDR10+ dynamic metadata (SMPTE ST 2094-40, application 4), every value in
 * the unit and width of its coded field. */
#define NI_HDR_PLUS_MAX_WINDOWS 3
#define NI_HDR_PLUS_MAX_PERCENTILES 15
#define NI_HDR_PLUS_MAX_ANCHORS 15
#define NI_HDR_PLUS_MAX_PEAK_SIZE 25

typedef struct _ni_hdr_plus_window
{
  uint16_t window_upper_left_corner_x;
  uint16_t window_upper_left_corner_y;
  uint16_t window_lower_right_corner_x;
  uint16_t window_lower_right_corner_y;
  uint16_t center_of_ellipse_x;
  uint16_t center_of_ellipse_y;
  uint8_t rotation_angle;
  uint16_t semimajor_axis_internal_ellipse;
  uint16_t semimajor_axis_external_ellipse;
  uint16_t semiminor_axis_external_ellipse;
  uint8_t overlap_process_option;
  uint32_t maxscl[3];
  uint32_t average_maxrgb;
  uint8_t num_distribution_maxrgb_percentiles;
  uint8_t distribution_maxrgb_percentage[NI_HDR_PLUS_MAX_PERCENTILES];
  uint32_t distribution_maxrgb_percentile[NI_HDR_PLUS_MAX_PERCENTILES];
  uint16_t fraction_bright_pixels;
  uint8_t tone_mapping_flag;
  uint16_t knee_point_x;
  uint16_t knee_point_y;
  uint8_t num_bezier_curve_anchors;
  uint16_t bezier_curve_anchors[NI_HDR_PLUS_MAX_ANCHORS];
  uint8_t color_saturation_mapping_flag;
  uint8_t color_saturation_weight;
} ni_hdr_plus_window_t;

typedef struct _ni_dynamic_hdr_plus
{
  uint8_t application_version;
  uint8_t num_windows; /* 1 to 3 */
  ni_hdr_plus_window_t params[NI_HDR_PLUS_MAX_WINDOWS];
  uint32_t targeted_system_display_maximum_luminance;
  uint8_t targeted_system_display_actual_peak_luminance_flag;
  uint8_t num_rows_targeted_system_display_actual_peak_luminance;
  uint8_t num_cols_targeted_system_display_actual_peak_luminance;
  uint8_t targeted_system_display_actual_peak_luminance[NI_HDR_PLUS_MAX_PEAK_SIZE][NI_HDR_PLUS_MAX_PEAK_SIZE];
  uint8_t mastering_display_actual_peak_luminance_flag;
  uint8_t num_rows_mastering_display_actual_peak_luminance;
  uint8_t num_cols_mastering_display_actual_peak_luminance;
  uint8_t mastering_display_actual_peak_luminance[NI_HDR_PLUS_MAX_PEAK_SIZE][NI_HDR_PLUS_MAX_PEAK_SIZE];
} ni_dynamic_hdr_plus_t;

/* A region of interest (kind 5 entries are arrays of these). The rectangle is
 * in pixels, right and bottom exclusive; the QP offset num/den lies in -1..1
 * (or, with customize_roi_qp_level 1, gives a level of num/den x 10). */
typedef struct _ni_region_of_interest
{
  uint32_t self_size; /* sizeof(ni_region_of_interest_t) */
  int32_t top;
  int32_t bottom;
  int32_t left;
  int32_t right;
  struct
  {
    int32_t num;
    int32_t den;
  } qoffset;
} ni_region_of_interest_t;

/* First entry of the kind among the frame's first nb_aux_data entries. */
NI_API ni_frame_aux_data_t *ni_frame_get_aux_data(const ni_frame_t *p_frame, uint32_t kind);

/* Emulation prevention in place over len bytes; returns the number of bytes
 * inserted. The buffer must have room for len + len / 2 bytes. */
NI_API int ni_insert_emulation_prevent_bytes(uint8_t *buf, int len);

/* SEI builders: an Annex-B SEI NAL unit for the codec into dst of capacity
 * bytes; the length written, or -1 when it does not fit. */
int ni_sei_build_mastering_display(uint8_t *dst, size_t capacity, uint32_t codec_format, const int32_t rationals[20]);
int ni_sei_build_content_light_level(uint8_t *dst, size_t capacity, uint32_t codec_format, uint16_t max_cll,
                                     uint16_t max_fall);
int ni_sei_build_alt_transfer(uint8_t *dst, size_t capacity, uint32_t codec_format, uint8_t value);
/* Captions: whole cc_data triplets, at most 31 (the 5-bit cc_count); the
 * template's size and flag bytes are written into the context. */
int ni_sei_build_captions(ni_session_context_t *p_ctx, uint8_t *dst, size_t capacity, uint32_t codec_format,
                          const uint8_t *cc, size_t n);
/* HDR10+: the context's T.35 template, the ST 2094-40 payload from the bit
 * writer with emulation prevention, the stop byte. -1 also for counts out of
 * range or a payload of 254 bytes or more (one size byte). */
int ni_sei_build_hdr_plus(const ni_session_context_t *p_ctx, uint8_t *dst, size_t capacity, uint32_t codec_format,
                          const ni_dynamic_hdr_plus_t *hdr);
int ni_sei_build_user_data_unregistered(uint8_t *dst, size_t capacity, uint32_t codec_format, const uint8_t *payload,
                                        size_t m);

/* Builds the frame's SEI messages into the five NI_MAX_SEI_DATA buffers and
 * its reconfiguration from the entries of p_src and the context's pending
 * requests; *p_sei_send decides whether stored HDR data is repeated and is
 * set by an intra-period change. */
NI_API void ni_enc_prep_aux_data(ni_session_context_t *p_ctx, ni_frame_t *p_frame, const ni_frame_t *p_src,
                                 uint32_t codec_format, int *p_sei_send, uint8_t *mdcv_data, uint8_t *cll_data,
                                 uint8_t *cc_data, uint8_t *udu_data, uint8_t *hdrp_data);

/* Forgets what side data a session stored in the context: the light-level
 * and mastering-display values and lengths (not the mastering-display copy,
 * which the close frees) and the ROI average QP. Session open and close call
 * it, so that a context used again starts without the old session's data. */
void ni_side_data_reset_session(ni_session_context_t *p_ctx);

/* Lays the side data out behind the frame's metadata record, never past the
 * frame's buffer. 0, or NI_RETCODE_INVALID_PARAM (nothing written). */
NI_API int ni_enc_copy_aux_data(ni_session_context_t *p_ctx, ni_frame_t *p_frame, const ni_frame_t *p_src,
                                uint32_t codec_format, const uint8_t *mdcv_data, const uint8_t *cll_data,
                                const uint8_t *cc_data, const uint8_t *udu_data, const uint8_t *hdrp_data,
                                int is_hwframe, int is_semiplanar);

#ifdef __cplusplus
}
#endif

#endif /* NI_SIDE_DATA_H */
