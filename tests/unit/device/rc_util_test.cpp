// Result-code names, firmware API versions, bounded text and small utilities.
#include <sys/time.h>
#include "ni_device_api.h"
#include "ni_util.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Exercises the small helpers of the device library by calling each one directly and comparing its
// return code and output with fixed expectations. The text helpers that copy or append return 0 on
// success, -1 when the result does not fit or the ranges overlap, and -2 for bad arguments;
// ni_sprintf instead returns a length, or -1 for both kinds of failure. Within a test, successive
// calls often reuse one buffer, so a later check can depend on what an earlier call left there.
// The thread tests run lock, signal, join and destroy in the order that pthreads needs.
TEST(RcText, NamesCodesOfTheTable)
{
    const struct
    {
        int rc;
        const char *name;
    } cases[] = {
        {0, "SUCCESS"},
        {-1, "FAILURE"},
        {-2, "INVALID_PARAM"},
        {-4, "ERROR_NVME_CMD_FAILED"},
        {-55, "ERROR_OPEN_DEVICE"},
        {-58, "ERROR_VPU_RECOVERY"},
        {-66, "ERROR_STREAM_ERROR"},
        {-59, "PARAM_WARNING_DEPRECATED"},
        {-62, "PARAM_ERROR_PICSKIP"},
        {256, "PARAM_WARN"},
        {512, "NVME_SC_WRITE_BUFFER_FULL"},
        {769, "NVME_SC_RESOURCE_UNAVAILABLE"},
        {776, "NVME_SC_INTERLACED_NOT_SUPPORTED"},
        {1021, "NVME_SC_VPU_RECOVERY"},
        {1023, "NVME_SC_VPU_GENERAL_ERROR"},
        {-63, "rc not supported"},
        {-64, "rc not supported"},
        {-65, "rc not supported"},
        {-67, "rc not supported"},
        {1, "rc not supported"},
        {513, "rc not supported"},
        {INT_MIN, "rc not supported"},
    };
    // Many rows share the fallback text, so the code itself is streamed to tell which row failed.
    for (const auto &c : cases)
        EXPECT_STREQ(ni_get_rc_txt(c.rc), c.name) << c.rc;
}

TEST(RcText, TableHasExactly77DistinctNames)
{
    std::set<std::string> names;
    int named = 0;
    // Every code in the range is asked for its text, and anything but the fallback counts as
    // named. Comparing the plain count with the set size exposes duplicates: two codes sharing one
    // text would leave named at 77 but the set at 76.
    for (int rc = -5000; rc <= 5000; ++rc) {
        const std::string t = ni_get_rc_txt(rc);
        if (t != "rc not supported") {
            ++named;
            names.insert(t);
        }
    }
    EXPECT_EQ(named, 77);
    EXPECT_EQ(names.size(), 77u);
}

TEST(FwApiVersion, Compare)
{
    // Characters compare by byte value, so '5' (53) sorts below 'Q' (81) and "65" is older than
    // "6Q". The third character decides in the 6r, 6s and 7a rows, but is ignored in the 6q and 5a
    // rows, and text after the third is ignored in "6t1r2" against "6t1". A missing character
    // sorts lowest, as "6r" against "6rh" shows.
    const struct
    {
        const char *a, *b;
        int expect;
    } cases[] = {
        {"6rh", "6rh", 0},  {"6rX", "6rh", -1}, {"6ri", "6rh", 1},  {"65", "6Q", -1},
        {"6Q", "65", 1},    {"6t1r2", "6t1", 0}, {"6q1", "6q9", 0}, {"5a1", "5a2", 0},
        {"6r5", "6rD", -1}, {"65", "6rD", -1},  {"7a1", "7a2", -1}, {"6sT", "6sM", 1},
        {"62", "62", 0},    {"6rc", "62", 1},   {"5", "6", -1},     {"6r", "6rh", -1},
        {"", "", 0},        {"", "6", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ni_cmp_fw_api_ver(c.a, c.b), c.expect) << c.a << " vs " << c.b;
}

TEST(FwApiVersion, ComparesSignedCharacters)
{
    // As a signed char 0xC8 is -56, which is below 'h' (104), hence -1. An unsigned comparison
    // would see 200 and return 1.
    const char high[] = {'6', 'r', static_cast<char>(0xC8), 0};
    EXPECT_EQ(ni_cmp_fw_api_ver(high, "6rh"), -1);
}

TEST(FwApiVersion, Format)
{
    const struct
    {
        const char *ver, *expect;
    } cases[] = {
        {"65", "6.5"}, {"6rh", "6.rh"}, {"6qh", "6.q"}, {"5a1", "5.a"},
        {"7a1", "7.a1"}, {"6t1r2", "6.t1"}, {"6", "6"}, {"", ""},
    };
    for (const auto &c : cases) {
        // Five bytes are exactly enough for the longest result here, "7.a1" plus its terminator.
        char out[5];
        // The filler makes a missing terminator visible, because stale 'x' characters would then
        // follow the expected text.
        memset(out, 'x', sizeof out);
        ni_fmt_fw_api_ver_str(c.ver, out);
        EXPECT_STREQ(out, c.expect) << c.ver;
    }
    char out[5] = "keep";
    ni_fmt_fw_api_ver_str(nullptr, out);
    EXPECT_STREQ(out, "keep");
    // There is no output to compare; the call only has to return.
    ni_fmt_fw_api_ver_str("65", nullptr);
}

TEST(FwApiVersion, ReadsAnUnterminatedRevisionSafely)
{
    // fw_rev holds eight raw bytes; the version starts at its fourth.
    auto *ctx = static_cast<ni_session_context_t *>(calloc(1, sizeof(ni_session_context_t)));
    // The eight characters fill fw_rev without a terminator, so the version "6t1r2" runs to the
    // very last byte of the array.
    memcpy(ctx->fw_rev, "5706t1r2", 8);
    EXPECT_EQ(ni_cmp_fw_api_ver(ni_ctx_fw_api_ver(ctx), "6sT"), 1);
    // The bytes copied above must stay equivalent to the library's version constant, so a change
    // of that constant needs a matching change there.
    EXPECT_EQ(ni_cmp_fw_api_ver(ni_ctx_fw_api_ver(ctx), NI_XCODER_LIB_FW_API_VER), 0);
    free(ctx);
}

TEST(BoundedText, Strcpy)
{
    char dst[32];
    // 31 characters plus the terminator fill dst exactly, while 32 would need 33 bytes. The failed
    // copy leaves an empty string, not a truncated one.
    const std::string s31(31, 'a'), s32(32, 'b');
    EXPECT_EQ(ni_strcpy(dst, sizeof dst, s31.c_str()), 0);
    EXPECT_EQ(s31, dst);
    EXPECT_EQ(ni_strcpy(dst, sizeof dst, s32.c_str()), -1);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(ni_strcpy(dst, 0, "x"), -2);
    EXPECT_EQ(ni_strcpy(nullptr, 4, "x"), -2);
    EXPECT_EQ(ni_strcpy(dst, 4, nullptr), -2);
    strcpy(dst, "same");
    // Identical source and destination pointers are accepted as a no-op, unlike the partial
    // overlaps below.
    EXPECT_EQ(ni_strcpy(dst, sizeof dst, dst), 0);
    EXPECT_STREQ(dst, "same");

    char buf[32] = "abcdefgh";
    EXPECT_EQ(ni_strcpy(buf + 2, 30, buf), -1); // src before dst, overlapping
    char buf2[32] = "abcdefgh";
    EXPECT_EQ(ni_strcpy(buf2, 32, buf2 + 2), -1); // dst before src, overlapping
    EXPECT_EQ(buf2[0], '\0');
}

TEST(BoundedText, Strncpy)
{
    char dst[8];
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(ni_strncpy(dst, sizeof dst, "abcdef", 0), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(ni_strncpy(dst, sizeof dst, "abcdef", 3), 0);
    EXPECT_STREQ(dst, "abc");
    // The count is only an upper limit: the copy ends at the source's terminator after three
    // characters.
    EXPECT_EQ(ni_strncpy(dst, sizeof dst, "abc", 100), 0);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(ni_strncpy(dst, sizeof dst, "abcdefg", 7), 0);
    EXPECT_STREQ(dst, "abcdefg");
    // Eight characters need nine bytes, so the call fails and empties dst instead of cutting the
    // text.
    EXPECT_EQ(ni_strncpy(dst, sizeof dst, "abcdefgh", 8), -1);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(ni_strncpy(dst, sizeof dst, "abcdefghij", 20), -1);
    EXPECT_STREQ(dst, "");
    char buf[16] = "abcdefgh";
    // The five source bytes at 0 to 4 overlap a destination starting at 2. The size passed is 14
    // because two of the 16 bytes lie before it.
    EXPECT_EQ(ni_strncpy(buf + 2, 14, buf, 5), -1); // overlapping
    EXPECT_EQ(buf[2], '\0');
    EXPECT_EQ(ni_strncpy(dst, 0, "a", 1), -2);
    EXPECT_EQ(ni_strncpy(nullptr, 8, "a", 1), -2);
    EXPECT_EQ(ni_strncpy(dst, 8, nullptr, 1), -2);
}

TEST(BoundedText, Strcat)
{
    char dst[8] = "abc";
    EXPECT_EQ(ni_strcat(dst, sizeof dst, "defg"), 0);
    EXPECT_STREQ(dst, "abcdefg");
    // dst already holds seven characters, so one more cannot fit. The failure also discards the
    // text that was there before.
    EXPECT_EQ(ni_strcat(dst, sizeof dst, "h"), -1);
    EXPECT_STREQ(dst, "");
    char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within dmax
    EXPECT_EQ(ni_strcat(full, sizeof full, ""), -1);
    EXPECT_EQ(full[0], '\0');
    char buf[16] = "abc";
    EXPECT_EQ(ni_strcat(buf, sizeof buf, buf + 1), -1); // appending part of itself
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ni_strcat(dst, 0, "a"), -2);
    EXPECT_EQ(ni_strcat(nullptr, 4, "a"), -2);
    EXPECT_EQ(ni_strcat(dst, 4, nullptr), -2);
}

TEST(BoundedText, Sprintf)
{
    char dst[8];
    // Unlike the copy helpers, ni_sprintf keeps what fits: ten digits give the first seven plus a
    // terminator, and -1 reports the truncation.
    EXPECT_EQ(ni_sprintf(dst, sizeof dst, "%d", 1234567890), -1);
    EXPECT_STREQ(dst, "1234567");
    EXPECT_EQ(ni_sprintf(dst, sizeof dst, "%s", "abc"), 3);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(ni_sprintf(dst, sizeof dst, "%s", "abcdefg"), 7);
    EXPECT_EQ(ni_sprintf(dst, sizeof dst, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(dst, "abcdefg");
    // A formatting error: no multibyte form for this character in the C locale.
    EXPECT_EQ(ni_sprintf(dst, sizeof dst, "%lc", static_cast<wint_t>(0x20AC)), -1);
    EXPECT_EQ(ni_sprintf(dst, 0, "x"), -1);
    EXPECT_EQ(ni_sprintf(nullptr, 8, "x"), -1);
}

TEST(BoundedText, Strerror)
{
    char dst[64];
    EXPECT_EQ(ni_strerror(dst, sizeof dst, ENOENT), 0);
    EXPECT_STREQ(dst, strerror(ENOENT));
    char tiny[4];
    EXPECT_EQ(ni_strerror(tiny, sizeof tiny, ENOENT), 0); // copy failed, still 0
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(ni_strerror(dst, 0, ENOENT), -2);
    // An oversized length is rejected as an argument error, just like zero.
    EXPECT_EQ(ni_strerror(dst, SIZE_MAX, ENOENT), -2);
    EXPECT_EQ(ni_strerror(nullptr, 8, ENOENT), -2);
}

TEST(Utilities, Fopen)
{
    log_capture cap;
    // A non-null start value lets the check after the failed open prove that ni_fopen itself reset
    // the pointer.
    FILE *fp = reinterpret_cast<FILE *>(0x1);
    EXPECT_EQ(ni_fopen(nullptr, "/dev/null", "r"), -2);
    EXPECT_EQ(ni_fopen(&fp, nullptr, "r"), -2);
    EXPECT_EQ(ni_fopen(&fp, "/dev/null", nullptr), -2);
    EXPECT_EQ(ni_fopen(&fp, "/nonexistent-dir/x", "r"), -1);
    EXPECT_EQ(fp, nullptr);
    // The match is exact, so the three rejected calls above must not have added any text to the
    // capture.
    EXPECT_EQ(cap.joined(), "Failed to open file /nonexistent-dir/x with mode r\n");
    ASSERT_EQ(ni_fopen(&fp, "/dev/null", "r"), 0);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
}

TEST(Utilities, Localtime)
{
    struct tm out;
    time_t t = 86400 * 365;
    EXPECT_EQ(ni_localtime(&out, &t), &out);
    struct tm ref;
    // Taking the reference from localtime_r keeps the expectation independent of the machine's
    // time zone.
    localtime_r(&t, &ref);
    EXPECT_EQ(out.tm_year, ref.tm_year);
    EXPECT_EQ(out.tm_yday, ref.tm_yday);
    // A time before the epoch is refused with null, although localtime_r itself can convert one.
    time_t neg = -1;
    EXPECT_EQ(ni_localtime(&out, &neg), nullptr);
    EXPECT_EQ(ni_localtime(nullptr, &t), nullptr);
    EXPECT_EQ(ni_localtime(&out, nullptr), nullptr);
}

TEST(Utilities, ClockAndSleep)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    const uint64_t t0 = ni_gettime_ns();
    EXPECT_GE(t0, before);
    ni_usleep(1000);
    // 1000 microseconds are 1,000,000 nanoseconds. Only the lower bound is checked because a sleep
    // may overrun.
    EXPECT_GE(ni_gettime_ns() - t0, 1000000u);
    // time() reads a coarse clock that may still show the previous second, so bracket the
    // microsecond clock with the same wall clock instead.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t lo = static_cast<uint64_t>(tv.tv_sec) * 1000000u + tv.tv_usec;
    const uint64_t u = ni_log_get_utime();
    gettimeofday(&tv, nullptr);
    const uint64_t hi = static_cast<uint64_t>(tv.tv_sec) * 1000000u + tv.tv_usec;
    EXPECT_GE(u, lo);
    EXPECT_LE(u, hi);
}

TEST(Utilities, PosixMemalign)
{
    for (size_t align : {size_t{4096}, static_cast<size_t>(sysconf(_SC_PAGESIZE))}) {
        void *p = nullptr;
        ASSERT_EQ(ni_posix_memalign(&p, align, 4096 * 3), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        // The block is released with plain free, as memory from posix_memalign may be.
        free(p);
    }
}

TEST(ThreadWrappers, RecursiveMutexAndNullChecks)
{
    pthread_mutex_t m;
    ASSERT_EQ(ni_pthread_mutex_init(&m), 0);
    EXPECT_EQ(ni_pthread_mutex_lock(&m), 0);
    // The same thread locks again, which would deadlock on a normal mutex. Each lock needs its own
    // unlock before the mutex is destroyed.
    EXPECT_EQ(ni_pthread_mutex_lock(&m), 0);
    EXPECT_EQ(ni_pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(ni_pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(ni_pthread_mutex_destroy(&m), 0);
    EXPECT_EQ(ni_pthread_mutex_lock(nullptr), -1);
    EXPECT_EQ(ni_pthread_mutex_unlock(nullptr), -1);
}

TEST(ThreadWrappers, CreateJoinAndCondition)
{
    struct shared
    {
        pthread_mutex_t m;
        pthread_cond_t c;
        // Guarded by m; it records that the signal was sent, even if nobody was waiting yet.
        int flag = 0;
    } s;
    ASSERT_EQ(ni_pthread_mutex_init(&s.m), 0);
    ASSERT_EQ(ni_pthread_cond_init(&s.c, nullptr), 0);
    pthread_t th;
    // The lambda captures nothing, so it converts to the plain function pointer pthreads expects.
    // It reaches s through arg, so s must outlive the thread.
    ASSERT_EQ(ni_pthread_create(
                  &th, nullptr,
                  [](void *arg) -> void * {
                      auto *sh = static_cast<shared *>(arg);
                      ni_pthread_mutex_lock(&sh->m);
                      sh->flag = 1;
                      ni_pthread_cond_signal(&sh->c);
                      ni_pthread_mutex_unlock(&sh->m);
                      return arg;
                  },
                  &s),
              0);
    ni_pthread_mutex_lock(&s.m);
    // The loop covers spurious wakeups, and skips the wait altogether when the thread has already
    // set the flag.
    while (!s.flag) {
        struct timespec deadline;
        // The deadline is an absolute time on the realtime clock, which a condition variable with
        // default attributes uses.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 5;
        ASSERT_EQ(ni_pthread_cond_timedwait(&s.c, &s.m, &deadline), 0);
    }
    ni_pthread_mutex_unlock(&s.m);
    void *ret = nullptr;
    EXPECT_EQ(ni_pthread_join(th, &ret), 0);
    EXPECT_EQ(ret, &s);
    EXPECT_EQ(ni_pthread_cond_destroy(&s.c), 0);
    EXPECT_EQ(ni_pthread_mutex_destroy(&s.m), 0);
}

TEST(ThreadWrappers, Sigmask)
{
    sigset_t set, old, now;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    ASSERT_EQ(ni_pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    // With a null set the mask is only read, and the first argument has no effect.
    ASSERT_EQ(ni_pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
    EXPECT_TRUE(sigismember(&now, SIGUSR2));
    // Restores the earlier mask so that SIGUSR2 does not stay blocked for later tests on this
    // thread.
    EXPECT_EQ(ni_pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

} // namespace
