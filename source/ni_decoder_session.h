// Decoder session: open, packet write, picture read with its metadata
// trailer, close.
#ifndef NI_DECODER_SESSION_H
#define NI_DECODER_SESSION_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame metadata trailer, right after the planes of a decoded picture (or
 * alone, in a sequence-change reply). */
typedef struct _ni_metadata_dec_frame
{
  uint16_t cropLeft;          /*  0 */
  uint16_t cropRight;         /*  2 */
  uint16_t cropTop;           /*  4 */
  uint16_t cropBottom;        /*  6 */
  uint64_t frame_offset;      /*  8, start of the source packet in the written byte stream */
  uint16_t frame_width;       /* 16 */
  uint16_t frame_height;      /* 18 */
  uint8_t pict_type;          /* 20 */
  uint8_t num_frame_dropped;  /* 21 */
  uint8_t has_b_frames;       /* 22 */
  uint8_t pkt_delay_cnt;      /* 23 */
  uint32_t ui32SeiHeader;     /* 24: status u8, size u16, type u8 of the first entry */
  uint16_t ui16SeiNumber;     /* 28 */
  uint16_t ui16SeiSize;       /* 30, SEI bytes after the trailer */
} ni_metadata_dec_frame_t;

#define NI_DEC_METADATA_SIZE 32
#define NI_DEC_CUSTOM_SEI_SET_SIZE 164084
#define NI_DEC_WRITE_MAX_ROUNDS 1000
#define NI_DEC_WRITE_MAX_GIVE_UPS 24
#define NI_DEC_WRITE_MAX_GROWS 4
#define NI_DEC_EOS_MAX_ROUNDS 15000
#define NI_DEC_WRITE_WAIT_MAX_ROUNDS 499
/* Offset-ring slots kept free of packets whose pictures are still due:
 * pictures leave the device in presentation order, so up to a reorder depth
 * of newer packets may have their pictures before the oldest one. */
#define NI_DEC_RING_RESERVE 64

/* Bytes per sample of a device pixel format: 1 (0, 2, 13), 2 (1, 3, 14), or
 * -1 with a log line. */
int ni_get_bitdepth_factor_from_pixfmt(int pixel_format);

int ni_decoder_session_open(ni_session_context_t *p_ctx);
int ni_decoder_session_write(ni_session_context_t *p_ctx, ni_packet_t *p_packet);
int ni_decoder_session_read(ni_session_context_t *p_ctx, ni_frame_t *p_frame);
/* Idempotent: a second close, or one after a failed open, only releases what
 * is still held. */
int ni_decoder_session_close(ni_session_context_t *p_ctx, int flag_unused);

/* Parses the trailer and SEI list of a reply of rx_size bytes in the frame's
 * buffer: picture bytes, 0 for a metadata-only reply, rx_size when it holds no
 * trailer, -2 for null arguments. Reads nothing outside the reply and the
 * frame's buffer. */
int ni_create_frame(ni_frame_t *p_frame, uint32_t rx_size, uint64_t *p_frame_offset,
                    uint32_t *p_frames_dropped, int add_4th_plane);

/* What a round of the write's space loop does with the offered space. */
typedef enum
{
  NI_DEC_SPACE_SEND,
  NI_DEC_SPACE_GROW,
  NI_DEC_SPACE_RETRY,
} ni_dec_space_action_t;

/* The decision of one round; raises *p_biggest to avail when avail is more. */
ni_dec_space_action_t ni_dec_write_space_decision(uint32_t *p_biggest, uint32_t avail, uint32_t size);

/* Records a sent packet of size bytes in the next slot of the offset ring;
 * the slot index. */
int ni_dec_ring_add(ni_session_context_t *p_ctx, int64_t pts, int32_t flags, uint64_t pkt_pos, uint32_t size);
/* True when the ring holds as many packets whose pictures are still due
 * (written, less delivered and dropped, or less those up to the newest one a
 * picture came from) as it may: a further packet would overwrite one of
 * them. */
int ni_dec_ring_full(const ni_session_context_t *p_ctx);
/* A delivered picture came from the packet in ring slot `slot`: it and the
 * packets before it no longer hold the ring (see NI_DEC_RING_RESERVE). */
void ni_dec_ring_passed(ni_session_context_t *p_ctx, uint32_t slot);

#ifdef __cplusplus
}
#endif

#endif // NI_DECODER_SESSION_H
