// Process-wide logger: level, callback and the session prefix.
#include "ni_log.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <sys/time.h>

namespace {

// Static initialisation only: nothing runs when the library is loaded.
constinit std::atomic<int> g_log_level{NI_LOG_INFO};
// May be null, in which case dispatch drops the message.
constinit std::atomic<ni_log_callback_t> g_log_callback{ni_log_default_callback};
constinit std::atomic<int> g_log_mutex_mode{0};
// Taken only by ni_log2 in mutex mode; plain ni_log calls do not wait for it.
pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kPrefixedFormatMax = 512;

// Loads the callback once, so the null test and the call see the same pointer even if another
// thread replaces it in between.
void dispatch(int level, const char *fmt, va_list vl)
{
    ni_log_callback_t cb = g_log_callback.load(std::memory_order_relaxed);
    if (cb)
        cb(level, fmt, vl);
}

} // namespace

extern "C" {

void ni_log_set_callback(ni_log_callback_t callback)
{
    g_log_callback.store(callback, std::memory_order_relaxed);
}

ni_log_callback_t ni_log_get_callback(void)
{
    return g_log_callback.load(std::memory_order_relaxed);
}

int ni_log_get_level(void)
{
    return g_log_level.load(std::memory_order_relaxed);
}

void ni_log_set_mutex_mode(int mode)
{
    g_log_mutex_mode.store(mode, std::memory_order_relaxed);
}

void ni_log_set_level(int level)
{
    g_log_level.store(level, std::memory_order_relaxed);
}

void ni_log_default_callback(int level, const char *fmt, va_list vl)
{
    // The level is filtered here and not in ni_log, so a replacement callback receives ni_log
    // messages of every level.
    if (level > g_log_level.load(std::memory_order_relaxed))
        return;
    vfprintf(stderr, fmt, vl);
}

void ni_log(int level, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    dispatch(level, fmt, vl);
    va_end(vl);
}

int ni_log_gettimeofday(struct timeval *p_tp, void *p_tzp)
{
    return gettimeofday(p_tp, static_cast<struct timezone *>(p_tzp));
}

uint64_t ni_log_get_utime(void)
{
    struct timeval tv;
    ni_log_gettimeofday(&tv, nullptr);
    // Widened before the multiplication; 2 s and 5 us give 2000005.
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

void ni_log2(const ni_session_context_t *p_ctx, int level, const char *fmt, ...)
{
    // Filters before any formatting, so this level applies whichever callback is installed.
    if (level > g_log_level.load(std::memory_order_relaxed))
        return;

    // E2EID may lack a terminator; never read past the field.
    const int e2e_len = static_cast<int>(sizeof(p_ctx->E2EID));

    // Prefix and message are two separate callback calls here, and the lock keeps other ni_log2
    // calls in this mode from slipping between them. The callback must not call ni_log2 itself in
    // this mode, since the mutex is not recursive.
    if (g_log_mutex_mode.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&g_log_mutex);
        if (p_ctx && level == NI_LOG_ERROR)
            ni_log(level, "[SID=%x, TS=%lu]|%.*s| ", p_ctx->session_id,
                   static_cast<unsigned long>(ni_log_get_utime()), e2e_len, p_ctx->E2EID);
        else if (p_ctx)
            ni_log(level, "[SID=%x]|%.*s| ", p_ctx->session_id, e2e_len, p_ctx->E2EID);
        else if (level == NI_LOG_ERROR)
            ni_log(level, "[TS=%lu] ", static_cast<unsigned long>(ni_log_get_utime()));
        va_list vl;
        va_start(vl, fmt);
        dispatch(level, fmt, vl);
        va_end(vl);
        pthread_mutex_unlock(&g_log_mutex);
        return;
    }

    char prefixed[kPrefixedFormatMax];
    const char *use = fmt;
    // Marks that no prefix was requested, as opposed to the -1 that glibc's snprintf returns on
    // failure.
    int n = -2;
    // The format is inserted as text through %s, so its own conversions remain for dispatch to
    // fill from the arguments.
    if (p_ctx && level == NI_LOG_ERROR)
        n = snprintf(prefixed, sizeof prefixed, "[SID=%x, TS=%lu]|%.*s| %s", p_ctx->session_id,
                     static_cast<unsigned long>(ni_log_get_utime()), e2e_len, p_ctx->E2EID, fmt);
    else if (p_ctx)
        n = snprintf(prefixed, sizeof prefixed, "[SID=%x]|%.*s| %s", p_ctx->session_id, e2e_len,
                     p_ctx->E2EID, fmt);
    else if (level == NI_LOG_ERROR)
        n = snprintf(prefixed, sizeof prefixed, "[TS=%lu] %s",
                     static_cast<unsigned long>(ni_log_get_utime()), fmt);

    // At most 511 characters fit beside the terminator. If the prefixed format is longer or
    // snprintf fails, the message still goes out, without its prefix.
    if (n != -2) {
        if (n < 0)
            ni_log(NI_LOG_ERROR, "ni_log2: an error occurd in snprintf\n");
        else if (static_cast<size_t>(n) >= sizeof prefixed)
            ni_log(NI_LOG_ERROR, "ni_log2: too many characters for output\n");
        else
            use = prefixed;
    }

    va_list vl;
    va_start(vl, fmt);
    dispatch(level, use, vl);
    va_end(vl);
}

} // extern "C"
