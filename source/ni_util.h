// Utility internals of the device client.
#ifndef NI_UTIL_H
#define NI_UTIL_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fields that a session's caller and its keep-alive thread share are plain
// members of C records; every access to them goes through these.
static inline uint64_t ni_atomic_load_u64(const uint64_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline void ni_atomic_store_u64(uint64_t *p, uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static inline uint8_t ni_atomic_load_u8(const uint8_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline void ni_atomic_store_u8(uint8_t *p, uint8_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// The firmware API version of a context: fw_rev from its fourth character.
// fw_rev may be unterminated; the comparisons read at most three characters.
static inline const char *ni_ctx_fw_api_ver(const ni_session_context_t *p_ctx)
{
    return &p_ctx->fw_rev[NI_XCODER_REVISION_API_VER_IDX];
}

#ifdef __cplusplus
}
#endif

#endif // NI_UTIL_H
