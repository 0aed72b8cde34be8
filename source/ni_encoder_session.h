// Encoder session data path: picture write with its frame metadata record,
// packet read with its packet metadata header.
#ifndef NI_ENCODER_SESSION_H
#define NI_ENCODER_SESSION_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the frame submission reserves behind the planes for the record. */
#define NI_ENC_FRAME_METADATA_RESERVE 72
/* Largest packet metadata header this client decodes ("6rc" and later). */
#define NI_ENC_PACKET_META_MAX 112
/* Rounds of the write's space wait and of the read's output wait. */
#define NI_ENC_WRITE_SPACE_RETRIES 5000
#define NI_ENC_READ_OUTPUT_RETRIES 5000

/* The frame size (> 0) when the device took the frame; 0 when it had no
 * room (status 512, nothing sent) or when end of stream was sent; a negative
 * code on failure. Locks xcoder_mutex itself. */
int ni_encoder_session_write(ni_session_context_t *p_ctx, ni_frame_t *p_frame);

/* Bytes read (> 0), 0 when nothing was ready (end_of_stream set once the
 * device flushed after end of stream), or a negative code. The packet must
 * have a buffer. Locks xcoder_mutex itself. */
int ni_encoder_session_read(ni_session_context_t *p_ctx, ni_packet_t *p_packet);

/* Bytes of the frame metadata record for the context's firmware: 56 below
 * "6Q", 64 below "6rc", 72 from "6rc". */
uint32_t ni_enc_frame_metadata_size(const ni_session_context_t *p_ctx);

/* Fills the frame metadata record at p_meta (NI_ENC_FRAME_METADATA_RESERVE
 * bytes) for the frame; bytes the host does not own are left alone. */
void ni_enc_fill_frame_metadata(ni_session_context_t *p_ctx, const ni_frame_t *p_frame, uint8_t *p_meta);

/* Decodes the packet metadata header of the size bytes at p_packet->p_data
 * into the packet and the context, and does the per-packet bookkeeping (the
 * header packet rule, decode times, packet counts). 0, or -1 for a header
 * whose sizes do not fit the packet (nothing counted). Caller holds the
 * session mutex. */
int ni_enc_take_packet(ni_session_context_t *p_ctx, ni_packet_t *p_packet, uint32_t size);

/* The process-wide count of packets read with data, across sessions. */
uint64_t ni_enc_packets_read_total(void);

#ifdef __cplusplus
}
#endif

#endif // NI_ENCODER_SESSION_H
