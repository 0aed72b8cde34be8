/*
 * Encoder parameter validation: judges the configuration block after the
 * mapping, corrects what the device can take in another form (warnings) and
 * refuses what it cannot encode (errors), including the codec level limits.
 */
#ifndef NI_ENC_VALIDATE_H
#define NI_ENC_VALIDATE_H

#include <stdint.h>

#include "ni_enc_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the validator's private warning text. */
#define NI_ENC_VALIDATE_WARN_LEN 512

/* Judges and corrects the block. Returns 0, NI_RETCODE_PARAM_WARN (the last
 * warning's text in p_param_err) or a negative code (its message in
 * p_param_err, at most max_err_len - 1 characters, always terminated);
 * NI_RETCODE_ERROR_MEM_ALOC when the warning text cannot be allocated.
 * Corrections made before an error stay in the block. */
NI_API int ni_validate_custom_template(struct _ni_session_context *p_ctx, ni_enc_config_t *p_config,
                                       struct _ni_xcoder_params *p_param, char *p_param_err,
                                       uint32_t max_err_len);

/* Sets *p_index to -1, then to the level's position in the codec's level list
 * (level x 10; AVC's list for every format other than HEVC and AV1). 0, or -1
 * for a level not in the list. */
int ni_enc_level_index(int level, uint32_t codec_format, int *p_index);

/* The level's bit rate limit (which 0) or CPB limit (which 1) in bit/s, for
 * the block's profile and tier; 0 for another codec format or an index
 * outside the codec's table. 64 bits: AVC high10 at level 6.2 exceeds
 * INT32_MAX. */
uint64_t ni_enc_level_max_bitrate(uint32_t codec_format, int index, int profile, int tier, int which);

/* The level's maximum luma picture size and sample rate; 0 for another codec
 * format or an index outside the codec's table. */
uint32_t ni_enc_level_max_picture_size(uint32_t codec_format, int index);
uint64_t ni_enc_level_max_sample_rate(uint32_t codec_format, int index);

/* Checks picture size and rate against level v (x 10) at index level_index,
 * clamps bit rate and VBV max rate with a warning in p_warn (sets *p_warned);
 * an error is written into p_err. 0 or NI_RETCODE_INVALID_PARAM. */
int ni_check_level_tier_compliance(int v, struct _ni_session_context *p_ctx, ni_enc_config_t *p_config,
                                   struct _ni_xcoder_params *p_param, char *p_err, char *p_warn,
                                   uint32_t max_err_len, int *p_warned, int level_index);

/* Custom GOP, CU size alignment and conformance window of the codec core.
 * 0 or a negative code with its message in p_param_err. */
int ni_check_common_params(ni_core_config_t *p_core, struct _ni_xcoder_params *p_param, char *p_param_err,
                           uint32_t max_err_len);

/* ROI and QP ranges of the block. 0 or a negative code. */
int ni_check_ratecontrol_params(ni_enc_config_t *p_config, char *p_param_err, uint32_t max_err_len);

#ifdef __cplusplus
}
#endif

#endif /* NI_ENC_VALIDATE_H */
