// Internal: limits of the buffer pools and timestamp queues.
#ifndef NI_BUFFER_POOL_H
#define NI_BUFFER_POOL_H

#include <ctime>

// Queue nodes taken longer ago than this are dropped by the cleanup scan.
constexpr time_t NI_TIMESTAMP_MAX_AGE_SECONDS = 30;

#endif
