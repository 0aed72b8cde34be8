// Reconstruction quality of encoded pictures: the device's luma figure, and
// the host measurement against kept source copies.
#ifndef NI_QUALITY_H
#define NI_QUALITY_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Quality figures of a coded-picture packet: takes the device's luma figure
 * from the packet metadata header, measures against the kept source copy
 * when the session's mode asks for it, and removes the reconstructed
 * picture from the packet's data_len. 0, or -1 (nothing changed) when the
 * header announces more reconstruction than the packet's payload holds. */
int calculate_psnr(ni_session_context_t *p_ctx, ni_packet_t *p_packet);

/* Keeps a packed copy of a picture in host memory for the measurement of
 * its packet; dropped silently when every entry is waiting or memory is
 * short. */
void enqueue_ni_frame(ni_session_context_t *p_ctx, ni_frame_t *p_frame, uint32_t width, uint32_t height);

/* get_psnr_mode and interval_of_psnr as the data path uses them: the mode
 * of a context without parameters is 3 (off); an interval below 1 counts
 * as 1. */
int ni_quality_mode(const ni_session_context_t *p_ctx);
uint64_t ni_quality_interval(const ni_session_context_t *p_ctx);

#ifdef __cplusplus
}
#endif

#endif // NI_QUALITY_H
