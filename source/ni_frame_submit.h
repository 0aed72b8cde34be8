// Encoder picture submission: source and device plane layouts, the plane
// copy with edge replication, zero copy, and the side-data steps.
#ifndef NI_FRAME_SUBMIT_H
#define NI_FRAME_SUBMIT_H

#include "ni_device_api.h"

/* The five 1024-byte scratch buffers that the side-data preparation fills
 * and the side-data layout copies behind the frame metadata record. */
#define NI_ENC_SEI_SCRATCH_SIZE 1024
struct ni_enc_side_data_scratch
{
  uint8_t mdcv[NI_ENC_SEI_SCRATCH_SIZE];
  uint8_t cll[NI_ENC_SEI_SCRATCH_SIZE];
  uint8_t cc[NI_ENC_SEI_SCRATCH_SIZE];
  uint8_t udu[NI_ENC_SEI_SCRATCH_SIZE];
  uint8_t hdrp[NI_ENC_SEI_SCRATCH_SIZE];
};

/* The caller's packed picture: plane starts, line sizes and heights. */
struct ni_enc_source_layout
{
  uint8_t *planes[3];
  int line_size[3];
  int height[3];
};

/* Splits a packed buffer of a w x h picture with f bytes per sample. */
ni_enc_source_layout ni_enc_source_layout_of(uint8_t *p_buffer, int width, int height, int factor, bool planar);

#endif // NI_FRAME_SUBMIT_H
