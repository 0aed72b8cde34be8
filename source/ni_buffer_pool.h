// Internal: limits of the buffer pools and timestamp queues.
#ifndef NI_BUFFER_POOL_H
#define NI_BUFFER_POOL_H

#include <ctime>

#include "ni_device_api.h"

// Queue nodes taken longer ago than this are dropped by the cleanup scan.
constexpr time_t NI_TIMESTAMP_MAX_AGE_SECONDS = 30;

// Takes back the newest entry of a queue: one pushed for a transfer that then
// failed.
void ni_queue_drop_last(ni_queue_t *p_queue, ni_buffer_pool_t *p_buffer_pool);

#endif
