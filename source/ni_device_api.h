/*
 * ZOVORO Zadedo device client: public C API.
 *
 * Records, constants and prototypes only; every function is exported under
 * its ni_ name by libplova_zovoro_utils_1_15_28. Internal helpers live in the
 * per-module headers beside this file.
 *
 * Sections (each module keeps to its own, in this order):
 *   1. return codes, limits and device constants
 *   2. logging
 *   3. utilities and firmware API versions
 *   4. frame and packet records, buffer pools, timestamp queues
 *   5. session parameters
 *   6. session context
 *   7. device transport
 *   8. session API, device pool, queries, encoder configuration
 */
#ifndef NI_DEVICE_API_H
#define NI_DEVICE_API_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NI_API __attribute__((visibility("default")))

/* ==== 1. return codes, limits and device constants ==================== */

/* ==== 2. logging ======================================================= */

/* ==== 3. utilities and firmware API versions =========================== */

/* ==== 4. frame and packet records, buffer pools, timestamp queues ===== */

/* ==== 5. session parameters ============================================ */

/* ==== 6. session context =============================================== */

/* ==== 7. device transport ============================================== */

/* ==== 8. session API, device pool, queries, encoder configuration ====== */

#ifdef __cplusplus
}
#endif

#endif /* NI_DEVICE_API_H */
