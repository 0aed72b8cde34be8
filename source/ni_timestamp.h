// Internal: timestamp recovery of decoded pictures and the low-delay pacing
// between a session's sender and reader.
#ifndef NI_TIMESTAMP_H
#define NI_TIMESTAMP_H

#include "ni_device_api.h"

#include <cstdint>

// Slot of the packet-offset ring of NI_FIFO_SZ slots (written in order, wrapping) whose
// range [starts[i], ends[i]) holds offset, or -1. A slot with end 0 was never
// written.
int find_offset_slot(const uint64_t *starts, const uint64_t *ends, uint64_t offset);

// Picks the presentation time of a decoded picture from the one found for it
// and its decode time, by how often each ran backwards so far.
int64_t guess_correct_pts(ni_session_context_t *p_ctx, int64_t reordered_pts, int64_t dts);

// Low-delay mode only (async_mode and decoder_low_delay > 0); otherwise both
// return at once. The waiter holds xcoder_mutex once and holds it again on
// return.
void low_delay_wait(ni_session_context_t *p_ctx);
void low_delay_signal(ni_session_context_t *p_ctx);

#endif
