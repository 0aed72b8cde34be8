// Result-code names, firmware API versions and small utilities.
#include "ni_util.h"

#include "ni_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Turns result codes into names, compares and formats firmware API versions, and wraps C string,
// file, time and pthread calls for the rest of the library. The string copies either fit
// completely, terminator included, or fail and leave an empty destination, whereas formatted
// printing keeps its truncated text. Version handling goes through ver_char and third_counts, so
// comparison and display agree on when a third character matters. The time and thread wrappers
// hold no state of their own and mostly pass the system's return value on.
struct rc_name
{
    int rc;
    const char *name;
};

// First matching row wins; the order is the documented one (-66 stands
// before -59 on purpose).
constexpr rc_name kRcNames[] = {
    {NI_RETCODE_SUCCESS, "SUCCESS"},
    {NI_RETCODE_FAILURE, "FAILURE"},
    {NI_RETCODE_INVALID_PARAM, "INVALID_PARAM"},
    {NI_RETCODE_ERROR_MEM_ALOC, "ERROR_MEM_ALOC"},
    {NI_RETCODE_ERROR_NVME_CMD_FAILED, "ERROR_NVME_CMD_FAILED"},
    {NI_RETCODE_ERROR_INVALID_SESSION, "ERROR_INVALID_SESSION"},
    {NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE, "ERROR_RESOURCE_UNAVAILABLE"},
    {NI_RETCODE_PARAM_INVALID_NAME, "PARAM_INVALID_NAME"},
    {NI_RETCODE_PARAM_INVALID_VALUE, "PARAM_INVALID_VALUE"},
    {NI_RETCODE_PARAM_ERROR_FRATE, "PARAM_ERROR_FRATE"},
    {NI_RETCODE_PARAM_ERROR_BRATE, "PARAM_ERROR_BRATE"},
    {NI_RETCODE_PARAM_ERROR_TRATE, "PARAM_ERROR_TRATE"},
    {NI_RETCODE_PARAM_ERROR_VBV_BUFFER_SIZE, "PARAM_ERROR_VBV_BUFFER_SIZE"},
    {NI_RETCODE_PARAM_ERROR_INTRA_PERIOD, "PARAM_ERROR_INTRA_PERIOD"},
    {NI_RETCODE_PARAM_ERROR_INTRA_QP, "PARAM_ERROR_INTRA_QP"},
    {NI_RETCODE_PARAM_ERROR_GOP_PRESET, "PARAM_ERROR_GOP_PRESET"},
    {NI_RETCODE_PARAM_ERROR_CU_SIZE_MODE, "PARAM_ERROR_CU_SIZE_MODE"},
    {NI_RETCODE_PARAM_ERROR_MX_NUM_MERGE, "PARAM_ERROR_MX_NUM_MERGE"},
    {NI_RETCODE_PARAM_ERROR_DY_MERGE_8X8_EN, "PARAM_ERROR_DY_MERGE_8X8_EN"},
    {NI_RETCODE_PARAM_ERROR_DY_MERGE_16X16_EN, "PARAM_ERROR_DY_MERGE_16X16_EN"},
    {NI_RETCODE_PARAM_ERROR_DY_MERGE_32X32_EN, "PARAM_ERROR_DY_MERGE_32X32_EN"},
    {NI_RETCODE_PARAM_ERROR_CU_LVL_RC_EN, "PARAM_ERROR_CU_LVL_RC_EN"},
    {NI_RETCODE_PARAM_ERROR_HVS_QP_EN, "PARAM_ERROR_HVS_QP_EN"},
    {NI_RETCODE_PARAM_ERROR_HVS_QP_SCL, "PARAM_ERROR_HVS_QP_SCL"},
    {NI_RETCODE_PARAM_ERROR_MN_QP, "PARAM_ERROR_MN_QP"},
    {NI_RETCODE_PARAM_ERROR_MX_QP, "PARAM_ERROR_MX_QP"},
    {NI_RETCODE_PARAM_ERROR_MX_DELTA_QP, "PARAM_ERROR_MX_DELTA_QP"},
    {NI_RETCODE_PARAM_ERROR_CONF_WIN_TOP, "PARAM_ERROR_CONF_WIN_TOP"},
    {NI_RETCODE_PARAM_ERROR_CONF_WIN_BOT, "PARAM_ERROR_CONF_WIN_BOT"},
    {NI_RETCODE_PARAM_ERROR_CONF_WIN_L, "PARAM_ERROR_CONF_WIN_L"},
    {NI_RETCODE_PARAM_ERROR_CONF_WIN_R, "PARAM_ERROR_CONF_WIN_R"},
    {NI_RETCODE_PARAM_ERROR_USR_RMD_ENC_PARAM, "PARAM_ERROR_USR_RMD_ENC_PARAM"},
    {NI_RETCODE_PARAM_ERROR_BRATE_LT_TRATE, "PARAM_ERROR_BRATE_LT_TRATE"},
    {NI_RETCODE_PARAM_ERROR_RCENABLE, "PARAM_ERROR_RCENABLE"},
    {NI_RETCODE_PARAM_ERROR_MAXNUMMERGE, "PARAM_ERROR_MAXNUMMERGE"},
    {NI_RETCODE_PARAM_ERROR_CUSTOM_GOP, "PARAM_ERROR_CUSTOM_GOP"},
    {NI_RETCODE_PARAM_ERROR_PIC_WIDTH, "PARAM_ERROR_PIC_WIDTH"},
    {NI_RETCODE_PARAM_ERROR_PIC_HEIGHT, "PARAM_ERROR_PIC_HEIGHT"},
    {NI_RETCODE_PARAM_ERROR_DECODING_REFRESH_TYPE, "PARAM_ERROR_DECODING_REFRESH_TYPE"},
    {NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_8X8_EN, "PARAM_ERROR_CUSIZE_MODE_8X8_EN"},
    {NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_16X16_EN, "PARAM_ERROR_CUSIZE_MODE_16X16_EN"},
    {NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_32X32_EN, "PARAM_ERROR_CUSIZE_MODE_32X32_EN"},
    {NI_RETCODE_PARAM_ERROR_TOO_BIG, "PARAM_ERROR_TOO_BIG"},
    {NI_RETCODE_PARAM_ERROR_TOO_SMALL, "PARAM_ERROR_TOO_SMALL"},
    {NI_RETCODE_PARAM_ERROR_ZERO, "PARAM_ERROR_ZERO"},
    {NI_RETCODE_PARAM_ERROR_OOR, "PARAM_ERROR_OOR"},
    {NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG, "PARAM_ERROR_WIDTH_TOO_BIG"},
    {NI_RETCODE_PARAM_ERROR_WIDTH_TOO_SMALL, "PARAM_ERROR_WIDTH_TOO_SMALL"},
    {NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG, "PARAM_ERROR_HEIGHT_TOO_BIG"},
    {NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_SMALL, "PARAM_ERROR_HEIGHT_TOO_SMALL"},
    {NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG, "PARAM_ERROR_AREA_TOO_BIG"},
    {NI_RETCODE_ERROR_EXCEED_MAX_NUM_SESSIONS, "ERROR_EXCEED_MAX_NUM_SESSIONS"},
    {NI_RETCODE_ERROR_GET_DEVICE_POOL, "ERROR_GET_DEVICE_POOL"},
    {NI_RETCODE_ERROR_LOCK_DOWN_DEVICE, "ERROR_LOCK_DOWN_DEVICE"},
    {NI_RETCODE_ERROR_UNLOCK_DEVICE, "ERROR_UNLOCK_DEVICE"},
    {NI_RETCODE_ERROR_OPEN_DEVICE, "ERROR_OPEN_DEVICE"},
    {NI_RETCODE_ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {NI_RETCODE_ERROR_INVALID_ALLOCATION_METHOD, "ERROR_INVALID_ALLOCATION_METHOD"},
    {NI_RETCODE_ERROR_VPU_RECOVERY, "ERROR_VPU_RECOVERY"},
    {NI_RETCODE_ERROR_STREAM_ERROR, "ERROR_STREAM_ERROR"},
    {NI_RETCODE_PARAM_WARNING_DEPRECATED, "PARAM_WARNING_DEPRECATED"},
    {NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH, "PARAM_ERROR_LOOK_AHEAD_DEPTH"},
    {NI_RETCODE_PARAM_ERROR_FILLER, "PARAM_ERROR_FILLER"},
    {NI_RETCODE_PARAM_ERROR_PICSKIP, "PARAM_ERROR_PICSKIP"},
    {NI_RETCODE_PARAM_WARN, "PARAM_WARN"},
    {NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL, "NVME_SC_WRITE_BUFFER_FULL"},
    {NI_RETCODE_NVME_SC_RESOURCE_UNAVAILABLE, "NVME_SC_RESOURCE_UNAVAILABLE"},
    {NI_RETCODE_NVME_SC_RESOURCE_IS_EMPTY, "NVME_SC_RESOURCE_IS_EMPTY"},
    {NI_RETCODE_NVME_SC_RESOURCE_NOT_FOUND, "NVME_SC_RESOURCE_NOT_FOUND"},
    {NI_RETCODE_NVME_SC_REQUEST_NOT_COMPLETED, "NVME_SC_REQUEST_NOT_COMPLETED"},
    {NI_RETCODE_NVME_SC_REQUEST_IN_PROGRESS, "NVME_SC_REQUEST_IN_PROGRESS"},
    {NI_RETCODE_NVME_SC_INVALID_PARAMETER, "NVME_SC_INVALID_PARAMETER"},
    {NI_RETCODE_NVME_SC_STREAM_ERROR, "NVME_SC_STREAM_ERROR"},
    {NI_RETCODE_NVME_SC_INTERLACED_NOT_SUPPORTED, "NVME_SC_INTERLACED_NOT_SUPPORTED"},
    {NI_RETCODE_NVME_SC_VPU_RECOVERY, "NVME_SC_VPU_RECOVERY"},
    {NI_RETCODE_NVME_SC_VPU_RSRC_INSUFFICIENT, "NVME_SC_VPU_RSRC_INSUFFICIENT"},
    {NI_RETCODE_NVME_SC_VPU_GENERAL_ERROR, "NVME_SC_VPU_GENERAL_ERROR"},
};

// Adding or dropping a row stops the build until this count is updated. A lost row would otherwise
// show up only at run time, as the fallback text of ni_get_rc_txt.
static_assert(sizeof kRcNames / sizeof kRcNames[0] == 77);

// Character i of a version text, or 0 once the text has ended.
char ver_char(const char *s, int i)
{
    // Walking from the start keeps the read inside the string: for "6" and index 2 the loop meets
    // the terminator at position 1 and returns 0.
    for (int k = 0; k < i; ++k)
        if (s[k] == '\0')
            return '\0';
    return s[i];
}

// Whether plain char is signed depends on the platform. The casts fix the order, so bytes above
// 127 sort below the terminator everywhere.
int cmp_signed(char a, char b)
{
    const signed char x = static_cast<signed char>(a);
    const signed char y = static_cast<signed char>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Whether the third character of a version takes part in comparisons.
bool third_counts(char c0, char c1)
{
    const signed char s0 = static_cast<signed char>(c0);
    const signed char s1 = static_cast<signed char>(c1);
    // The third character counts from "6r" upwards: "5z" and "6q" ignore it, "6r" and "70" use it.
    if (s0 <= '5')
        return false;
    if (c0 == '6' && s1 <= 'q')
        return false;
    return true;
}

// Both ranges are half-open, so buffers that merely touch do not overlap. Addresses are compared
// as integers because ordering pointers into unrelated objects is not defined by the language.
bool ranges_overlap(const void *a, size_t alen, const void *b, size_t blen)
{
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y + blen && y < x + alen;
}

} // namespace

extern "C" {

// Searches the table linearly and returns a string literal, which the caller must not free.
// Unknown codes get a fixed text, never null.
const char *ni_get_rc_txt(int rc)
{
    for (const rc_name &row : kRcNames)
        if (row.rc == rc)
            return row.name;
    return "rc not supported";
}

// Returns 1, -1 or 0 from the first differing character; anything after the third is ignored.
// "6rc" against "6rb" gives 1, while "6q1" and "6q2" are equal because the third character does
// not count there.
int ni_cmp_fw_api_ver(const char ver1[], const char ver2[])
{
    // A null version is compared as one without characters.
    const char *a = ver1 ? ver1 : "";
    const char *b = ver2 ? ver2 : "";
    const char a0 = ver_char(a, 0), b0 = ver_char(b, 0);
    if (a0 != b0)
        return cmp_signed(a0, b0);
    const char a1 = ver_char(a, 1), b1 = ver_char(b, 1);
    if (a1 != b1)
        return cmp_signed(a1, b1);
    // The first two characters are known to match here, so testing one version's pair covers both.
    if (!third_counts(a0, a1))
        return 0;
    return cmp_signed(ver_char(a, 2), ver_char(b, 2));
}

// Puts a dot after the first character: "6rc" becomes "6.rc", and "521" becomes "5.2" because its
// third character does not count. The destination size is not passed in, so the caller must
// provide five bytes for the longest result. A null argument leaves the output untouched.
void ni_fmt_fw_api_ver_str(const char ver_str[], char fmt_str[])
{
    if (!ver_str || !fmt_str)
        return;
    size_t n = 0;
    // All three characters are read before anything is written, so the output may start at the
    // same address as the input.
    const char c0 = ver_char(ver_str, 0);
    const char c1 = ver_char(ver_str, 1);
    const char c2 = ver_char(ver_str, 2);
    if (c0 != '\0') {
        fmt_str[n++] = c0;
        if (c1 != '\0') {
            fmt_str[n++] = '.';
            fmt_str[n++] = c1;
            if (c2 != '\0' && third_counts(c0, c1))
                fmt_str[n++] = c2;
        }
    }
    fmt_str[n] = '\0';
}

// Copies the whole string or nothing. With dmax 4, "abc" fits and "abcd" fails.
int ni_strcpy(char *dest, size_t dmax, const char *src)
{
    if (!dest || !src || dmax == 0)
        return NI_RETCODE_INVALID_PARAM;
    // Without this exit, copying a string onto itself would count as an overlap and empty it.
    if (dest == src)
        return NI_RETCODE_SUCCESS;
    const size_t len = strnlen(src, dmax);
    // A length equal to dmax means no terminator was found within the limit, leaving no room for
    // one. Overlap is refused because memcpy requires separate ranges.
    if (len == dmax || ranges_overlap(dest, len + 1, src, len + 1)) {
        dest[0] = '\0';
        return NI_RETCODE_FAILURE;
    }
    memcpy(dest, src, len + 1);
    return NI_RETCODE_SUCCESS;
}

// Copies at most count characters and always adds a terminator on success, unlike strncpy. With
// dmax 8 and count 3, "abcdef" becomes "abc". Passing the same pointer twice is not special-cased:
// if there are characters to copy, it fails as an overlap and empties the string.
int ni_strncpy(char *dest, size_t dmax, const char *src, size_t count)
{
    if (!dest || !src || dmax == 0)
        return NI_RETCODE_INVALID_PARAM;
    if (count == 0) {
        dest[0] = '\0';
        return NI_RETCODE_SUCCESS;
    }
    // With count below dmax the length cannot reach dmax, so cutting at count succeeds. With dmax
    // 4 and count 10, "abcdef" reaches the limit and fails instead of being shortened.
    const size_t len = strnlen(src, count < dmax ? count : dmax);
    if (len == dmax || ranges_overlap(dest, len + 1, src, len)) {
        dest[0] = '\0';
        return NI_RETCODE_FAILURE;
    }
    memcpy(dest, src, len);
    dest[len] = '\0';
    return NI_RETCODE_SUCCESS;
}

// Appends all of src or fails, and failure also discards the text already in dest.
int ni_strcat(char *dest, size_t dmax, const char *src)
{
    if (!dest || !src || dmax == 0)
        return NI_RETCODE_INVALID_PARAM;
    const size_t have = strnlen(dest, dmax);
    // No terminator within dmax means dest held no valid string to append to.
    if (have == dmax) {
        dest[0] = '\0';
        return NI_RETCODE_FAILURE;
    }
    // The room includes the terminator: "abc" in a buffer of 8 leaves 5, enough for four more
    // characters.
    const size_t room = dmax - have;
    const size_t len = strnlen(src, room);
    if (len == room || ranges_overlap(dest, have + len + 1, src, len + 1)) {
        dest[0] = '\0';
        return NI_RETCODE_FAILURE;
    }
    memcpy(dest + have, src, len + 1);
    return NI_RETCODE_SUCCESS;
}

// Reports success even if the message does not fit; ni_strcpy then leaves dest empty, so a caller
// needing the text has to check for that.
int ni_strerror(char *dest, size_t dmax, int errnum)
{
    if (!dest || dmax == 0 || dmax == SIZE_MAX)
        return NI_RETCODE_INVALID_PARAM;
    char buf[256];
    // GNU strerror_r: returns the text, maybe a static one instead of buf.
    const char *text = strerror_r(errnum, buf, sizeof buf);
    (void)ni_strcpy(dest, dmax, text);
    return NI_RETCODE_SUCCESS;
}

// Returns the number of characters written, without the terminator. A null pointer or zero size
// gives NI_RETCODE_FAILURE here, not NI_RETCODE_INVALID_PARAM as in the copy functions. The caller
// still owns args and must end it.
int ni_vsprintf(char *dest, size_t dmax, const char *fmt, va_list args)
{
    if (!dest || !fmt || dmax == 0)
        return NI_RETCODE_FAILURE;
    const int n = vsnprintf(dest, dmax, fmt, args);
    // vsnprintf reports the length the full text needs, so a result equal to dmax already means
    // the last character was cut. The shortened text stays in dest.
    if (n < 0 || static_cast<size_t>(n) >= dmax) {
        dest[dmax - 1] = '\0';
        return NI_RETCODE_FAILURE;
    }
    return n;
}

int ni_sprintf(char *dest, size_t dmax, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Variable arguments can be forwarded only as a va_list, so the work is left to ni_vsprintf.
    const int n = ni_vsprintf(dest, dmax, fmt, args);
    va_end(args);
    return n;
}

// On success the caller owns the stream and must close it. A failed open stores null in *fp, but a
// null argument returns before *fp is touched.
int ni_fopen(FILE **fp, const char *filename, const char *mode)
{
    if (!fp || !filename || !mode)
        return NI_RETCODE_INVALID_PARAM;
    *fp = fopen(filename, mode);
    if (!*fp) {
        ni_log(NI_LOG_ERROR, "Failed to open file %s with mode %s\n", filename, mode);
        return NI_RETCODE_FAILURE;
    }
    return NI_RETCODE_SUCCESS;
}

struct tm *ni_localtime(struct tm *dest, const time_t *timer)
{
    // Times before the 1970 epoch are refused, so callers must handle a null result.
    if (!dest || !timer || *timer < 0)
        return nullptr;
    // The reentrant form: callers format times on their own threads.
    return localtime_r(timer, dest);
}

// Reads wall-clock time, which can jump when the system clock is set. low_delay_wait builds its
// absolute deadline from it, so changing the clock here would break that timeout.
uint64_t ni_gettime_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Returns the error number directly instead of through errno. The alignment must be a power of two
// and a multiple of the pointer size; the memory is released with free.
int ni_posix_memalign(void **memptr, size_t alignment, size_t size)
{
    return posix_memalign(memptr, alignment, size);
}

void ni_usleep(uint64_t usec)
{
    struct timespec req;
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 2500000
    // becomes 2 s and 500000000 ns.
    req.tv_sec = static_cast<time_t>(usec / 1000000u);
    req.tv_nsec = static_cast<long>((usec % 1000000u) * 1000u);
    struct timespec rem;
    // A signal handler cuts the sleep short, so it resumes with the time left. Other errors end
    // it.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

// Creates a recursive mutex: its owner may lock it again and must unlock it equally often. Code
// that releases it around a wait, as low_delay_wait does with xcoder_mutex, therefore needs it
// held exactly once.
int ni_pthread_mutex_init(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    // The attribute object is no longer needed once the mutex exists, and it is destroyed on
    // failure too.
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// The mutex must be unlocked and no longer in use by other threads.
int ni_pthread_mutex_destroy(pthread_mutex_t *mutex)
{
    return pthread_mutex_destroy(mutex);
}

int ni_pthread_mutex_lock(pthread_mutex_t *mutex)
{
    // Null gives -1, which cannot be confused with the positive error numbers of pthread calls.
    if (!mutex)
        return -1;
    return pthread_mutex_lock(mutex);
}

int ni_pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    if (!mutex)
        return -1;
    return pthread_mutex_unlock(mutex);
}

// Only the pointer arg is handed over, so what it points to must live as long as the new thread
// uses it.
int ni_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                      void *(*start_routine)(void *), void *arg)
{
    return pthread_create(thread, attr, start_routine, arg);
}

int ni_pthread_join(pthread_t thread, void **value_ptr)
{
    return pthread_join(thread, value_ptr);
}

// With null attributes the condition variable times its waits by CLOCK_REALTIME, matching
// ni_gettime_ns.
int ni_pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    return pthread_cond_init(cond, attr);
}

int ni_pthread_cond_destroy(pthread_cond_t *cond)
{
    return pthread_cond_destroy(cond);
}

// A signal with nobody waiting is lost, so callers pair it with a flag guarded by the mutex.
int ni_pthread_cond_signal(pthread_cond_t *cond)
{
    return pthread_cond_signal(cond);
}

// Takes an absolute time, not a duration, and the calling thread must hold the mutex. It is held
// again on return, including after ETIMEDOUT, which arrives as the return value and not in errno.
int ni_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                              const struct timespec *abstime)
{
    return pthread_cond_timedwait(cond, mutex, abstime);
}

// Changes the mask of the calling thread only; threads it creates afterwards inherit that mask.
int ni_pthread_sigmask(int how, const __sigset_t *set, __sigset_t *oldset)
{
    return pthread_sigmask(how, set, oldset);
}

} // extern "C"
