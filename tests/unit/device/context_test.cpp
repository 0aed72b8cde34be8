// Session context: record layouts, init postconditions, kept values and the lifecycle.
#include "ni_device_api.h"
#include "ni_util.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>

// The binary is linked with --wrap for these, so a test can make the nth creation fail and see
// which objects get destroyed. By default every call goes straight through.
namespace {
// The number of calls that still succeed before one fails: 0 fails the next call, 1 the one after
// it.
std::atomic<int> g_mutex_inits_until_failure{-1}; // -1: never fail
std::atomic<int> g_cond_inits_until_failure{-1};
// Destroyed addresses are collected only while this is set, so other tests leave g_destroyed
// alone.
std::atomic<bool> g_record_destroys{false};
std::set<const void *> g_destroyed;

// Counts one call and tells whether it is the one to fail. Starting from 1, the first call returns
// false and leaves 0, the second returns true and leaves -1, and from then on calls pass. A failed
// exchange reloads n, so no call is lost between threads.
bool due(std::atomic<int> &countdown)
{
    int n = countdown.load();
    while (n >= 0 && !countdown.compare_exchange_weak(n, n - 1)) {
    }
    return n == 0;
}
} // namespace

extern "C" {
// The linker's --wrap option binds the __real_ names to the pthread functions and sends the
// program's calls to the __wrap_ versions.
int __real_pthread_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *);
int __real_pthread_mutex_destroy(pthread_mutex_t *);
int __real_pthread_cond_init(pthread_cond_t *, const pthread_condattr_t *);
int __real_pthread_cond_destroy(pthread_cond_t *);

int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
    // On a forced failure the mutex is not touched, so there is nothing to destroy afterwards.
    // EAGAIN is an error the real call can return too.
    return due(g_mutex_inits_until_failure) ? EAGAIN : __real_pthread_mutex_init(m, a);
}
int __wrap_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a)
{
    return due(g_cond_inits_until_failure) ? EAGAIN : __real_pthread_cond_init(c, a);
}
int __wrap_pthread_mutex_destroy(pthread_mutex_t *m)
{
    // The address is noted first, then the object is really destroyed, so recording changes
    // nothing for the code under test.
    if (g_record_destroys)
        g_destroyed.insert(m);
    return __real_pthread_mutex_destroy(m);
}
int __wrap_pthread_cond_destroy(pthread_cond_t *c)
{
    if (g_record_destroys)
        g_destroyed.insert(c);
    return __real_pthread_cond_destroy(c);
}
}

namespace {

// Gives back the memory and nothing else. A test has to call ni_device_session_context_clear()
// itself before the pointer goes away, or the mutexes and the condition are never destroyed.
struct raw_deleter
{
    void operator()(ni_session_context_t *p) const { free(p); }
};
using raw_ctx = std::unique_ptr<ni_session_context_t, raw_deleter>;

// Makes a record without running init. Each byte, padding included, gets the value fill, so a test
// decides what init finds there.
raw_ctx raw_alloc(int fill)
{
    raw_ctx p(static_cast<ni_session_context_t *>(malloc(sizeof(ni_session_context_t))));
    memset(static_cast<void *>(p.get()), fill, sizeof(ni_session_context_t));
    return p;
}

TEST(ContextLayout, StatisticInfoRecordFollowsTheTeamOffsets)
{
    // The total size is fixed at compile time. The offsets below jump from 34 to 40 and stop at
    // 56, so a field put into one of these gaps is noticed only if it changes the size or moves a
    // later field.
    static_assert(sizeof(ni_session_statistic_t) == 96);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32WrBufAvailSize), 0u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32RdBufAvailSize), 4u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesInput), 8u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesBuffered), 12u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesCompleted), 16u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesOutput), 20u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesDropped), 24u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesError), 28u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui16SessionId), 32u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui16ErrorCount), 34u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32LastTransactionCompletionStatus), 40u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32LastErrorStatus), 44u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32InstErrNum), 48u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32FramesCorrupted), 52u);
    EXPECT_EQ(offsetof(ni_session_statistic_t, ui32LookAheadDelay), 56u);
}

TEST(ContextLayout, SubRecordSizes)
{
    EXPECT_EQ(sizeof(ni_instance_load_t), 12u);
    // 40 bytes of head, 128 load entries of 12 bytes and 16 bytes at the end: 1592 in all.
    // overall_load starts right behind the entries, at 1576.
    EXPECT_EQ(sizeof(ni_load_query_t), 10 * 4 + 128 * 12 + 4 * 4u);
    EXPECT_EQ(offsetof(ni_load_query_t, overall_load), 40 + 128 * 12u);
    EXPECT_EQ(sizeof(ni_input_frame_t), 32u);
    EXPECT_EQ(sizeof(ni_long_term_ref_t), 2u);
    EXPECT_EQ(sizeof(ni_framerate_t), 8u);
    EXPECT_EQ(sizeof(ni_vui_hrd_t), 28u);
    // sizeof does not evaluate its operand, so the null pointer is never followed.
    EXPECT_EQ(sizeof(((ni_session_context_t *)nullptr)->input_frame_fifo) /
                  sizeof(ni_input_frame_t),
              120u);
    // Shared with the keep-alive thread through atomics.
    EXPECT_EQ(offsetof(ni_session_context_t, last_access_time) % alignof(uint64_t), 0u);
}

TEST(ContextInit, NullIsRefusedSilently)
{
    log_capture cap;
    EXPECT_EQ(ni_device_session_context_init(nullptr), NI_RETCODE_INVALID_PARAM);
    // Clear and free take null as well, and none of the three calls may log.
    ni_device_session_context_clear(nullptr);
    ni_device_session_context_free(nullptr);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(ContextInit, ClearsEveryFieldAndSetsTheDefaults)
{
    // With a nonzero pattern, a byte that init forgets shows up in the comparison below.
    raw_ctx ctx = raw_alloc(0xA5);
    // These two are set by hand because they carry meaning into init: the record holds no live
    // mutexes, and no resolution change is under way. A nonzero session_run_state could make init
    // keep the pattern in the bitrate and framerate.
    ctx->mutex_initialized = false;
    ctx->session_run_state = 0;
    ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);

    EXPECT_EQ(ctx->hw_id, -1);
    EXPECT_EQ(ctx->device_handle, -1);
    EXPECT_EQ(ctx->blk_io_handle, -1);
    EXPECT_EQ(ctx->event_handle, -1);
    EXPECT_EQ(ctx->thread_event_handle, -1);
    EXPECT_EQ(ctx->session_id, 65535u);
    EXPECT_EQ(ctx->keep_alive_timeout, 3u);
    EXPECT_STREQ(ctx->dev_xcoder_name, "bestmodelload");
    EXPECT_TRUE(ctx->mutex_initialized);
    EXPECT_EQ(ctx->pext_mutex, &ctx->xcoder_mutex);
    EXPECT_EQ(ctx->xcoder_state, 0u);
    EXPECT_EQ(ctx->max_nvme_io_size, 0u);
    EXPECT_EQ(ctx->last_bitrate, 0);
    EXPECT_EQ(ctx->last_framerate.framerate_num, 0);
    EXPECT_EQ(ctx->last_framerate.framerate_denom, 0);

    // Every other byte is zero: blank out what has another value and compare.
    raw_ctx expect = raw_alloc(0);
    ni_session_context_t *e = expect.get();
    e->hw_id = e->device_handle = e->blk_io_handle = -1;
    e->event_handle = e->thread_event_handle = -1;
    e->session_id = 65535;
    e->keep_alive_timeout = 3;
    strcpy(e->dev_xcoder_name, "bestmodelload");
    e->mutex_initialized = true;
    // The pointer leads into ctx itself, so the expected value is the address in ctx and not the
    // one in e.
    e->pext_mutex = &ctx->xcoder_mutex;
    // What pthread puts into its objects is not known here, so the bytes are copied over to
    // compare equal. The copies are never locked or destroyed.
    memcpy(&e->xcoder_mutex, &ctx->xcoder_mutex, sizeof e->xcoder_mutex);
    memcpy(&e->xcoder_low_delay_sync_mutex, &ctx->xcoder_low_delay_sync_mutex,
           sizeof e->xcoder_low_delay_sync_mutex);
    memcpy(&e->xcoder_low_delay_sync_cond, &ctx->xcoder_low_delay_sync_cond,
           sizeof e->xcoder_low_delay_sync_cond);
    const auto *a = reinterpret_cast<const uint8_t *>(ctx.get());
    const auto *b = reinterpret_cast<const uint8_t *>(e);
    // The size of the record stands for "no difference"; otherwise this is the offset of the first
    // wrong byte, to be looked up in the struct.
    size_t first_diff = sizeof(ni_session_context_t);
    for (size_t i = 0; i < sizeof(ni_session_context_t); ++i)
        if (a[i] != b[i]) {
            first_diff = i;
            break;
        }
    EXPECT_EQ(first_diff, sizeof(ni_session_context_t)) << "byte " << first_diff << " not cleared";
    ni_device_session_context_clear(ctx.get());
}

TEST(ContextInit, KeepsTheClampedBitrateAndFramerateAfterAResolutionChange)
{
    // Kept bitrates are clamped to 10000 through 800000000: 5000 rises to 10000, 900000000 falls
    // to 800000000, and the limits themselves stay. Negative values, down to INT32_MIN, end at the
    // lower limit.
    const struct
    {
        int32_t in, out;
    } cases[] = {{5000, 10000},          {-5, 10000},  {900000000, 800000000},
                 {800000000, 800000000}, {10000, 10000}, {500000, 500000},
                 {INT32_MIN, 10000}};
    for (const auto &c : cases) {
        raw_ctx ctx = raw_alloc(0);
        // State 1 is what makes init carry the bitrate and framerate over.
        ctx->session_run_state = 1;
        ctx->last_bitrate = c.in;
        ctx->last_framerate = {30000, 1001};
        ctx->hw_id = 7;
        ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);
        EXPECT_EQ(ctx->last_bitrate, c.out) << c.in;
        EXPECT_EQ(ctx->last_framerate.framerate_num, 30000);
        EXPECT_EQ(ctx->last_framerate.framerate_denom, 1001);
        // The state goes back to 0, so the values are carried over once; a further init would
        // clear them.
        EXPECT_EQ(ctx->session_run_state, 0);
        // Just the rate values are kept. Other fields such as hw_id return to their defaults.
        EXPECT_EQ(ctx->hw_id, -1);
        ni_device_session_context_clear(ctx.get());
    }

    // The same with state 0: even a bitrate within the limits is dropped.
    raw_ctx ctx = raw_alloc(0);
    ctx->session_run_state = 0;
    ctx->last_bitrate = 500000;
    ctx->last_framerate = {25, 1};
    ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);
    EXPECT_EQ(ctx->last_bitrate, 0);
    EXPECT_EQ(ctx->last_framerate.framerate_num, 0);
    EXPECT_EQ(ctx->last_framerate.framerate_denom, 0);
    ni_device_session_context_clear(ctx.get());
}

TEST(ContextLifecycle, ClearReinitAndFree)
{
    raw_ctx ctx = raw_alloc(0);
    ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);

    // The session mutex is recursive: open holds it while its steps take it again.
    ASSERT_EQ(ni_pthread_mutex_lock(ctx->pext_mutex), 0);
    ASSERT_EQ(ni_pthread_mutex_lock(&ctx->xcoder_mutex), 0);
    EXPECT_EQ(ni_pthread_mutex_unlock(&ctx->xcoder_mutex), 0);
    EXPECT_EQ(ni_pthread_mutex_unlock(ctx->pext_mutex), 0);
    ASSERT_EQ(ni_pthread_mutex_lock(&ctx->xcoder_low_delay_sync_mutex), 0);
    // The low-delay mutex has to be recursive too; with a plain one this second lock by the same
    // thread would hang.
    ASSERT_EQ(ni_pthread_mutex_lock(&ctx->xcoder_low_delay_sync_mutex), 0);
    ni_pthread_mutex_unlock(&ctx->xcoder_low_delay_sync_mutex);
    ni_pthread_mutex_unlock(&ctx->xcoder_low_delay_sync_mutex);

    // Re-init over live objects (a new session after a close).
    ctx->session_id = 12;
    // mutex_initialized is still true here, so init meets live objects and has to leave usable
    // ones behind.
    ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);
    EXPECT_EQ(ctx->session_id, 65535u);
    EXPECT_EQ(ni_pthread_mutex_lock(&ctx->xcoder_mutex), 0);
    EXPECT_EQ(ni_pthread_mutex_unlock(&ctx->xcoder_mutex), 0);

    ctx->hw_id = 4;
    ni_device_session_context_clear(ctx.get());
    EXPECT_FALSE(ctx->mutex_initialized);
    EXPECT_EQ(ctx->hw_id, 4); // clear touches nothing else
    // A second clear must do nothing: destroying a pthread mutex twice is undefined, and
    // mutex_initialized is what tells clear that the objects are gone.
    ni_device_session_context_clear(ctx.get());
    EXPECT_FALSE(ctx->mutex_initialized);

    // A cleared record can be initialised again.
    ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);
    EXPECT_TRUE(ctx->mutex_initialized);
    ni_device_session_context_clear(ctx.get());
}

// The steps of init that can be made to fail, in the order in which init takes them. arm() and the
// expected set of destroyed objects rely on this order.
enum class failing
{
    xcoder_mutex,
    low_delay_mutex,
    low_delay_cond
};

struct init_failure
{
    failing step;
    const char *message;
};

// The texts are compared character by character, including the comma that only the first one has
// before "return".
const init_failure kInitFailures[] = {
    {failing::xcoder_mutex, "ERROR ni_device_session_context_init(): init xcoder_mutex fail, return\n"},
    {failing::low_delay_mutex,
     "ERROR ni_device_session_context_init(): init xcoder_low_delay_sync_mutex fail return\n"},
    {failing::low_delay_cond,
     "ERROR ni_device_session_context_init(): init xcoder_low_delay_sync_cond fail return\n"},
};

// Sets the counters so that the given step fails. For low_delay_mutex the mutex counter is 1:
// xcoder_mutex is created, the next mutex fails. For the condition both mutexes succeed and the
// first condition fails.
void arm(failing step)
{
    g_mutex_inits_until_failure = step == failing::xcoder_mutex      ? 0
                                  : step == failing::low_delay_mutex ? 1
                                                                     : -1;
    g_cond_inits_until_failure = step == failing::low_delay_cond ? 0 : -1;
}

// Puts back the pass-through state. It empties g_destroyed too, so a test has to copy the set
// first.
void disarm()
{
    g_mutex_inits_until_failure = -1;
    g_cond_inits_until_failure = -1;
    g_record_destroys = false;
    g_destroyed.clear();
}

TEST(ContextInit, FailedSyncObjectIsReportedAndWhatWasMadeIsDestroyed)
{
    for (const init_failure &c : kInitFailures) {
        SCOPED_TRACE(c.message);
        raw_ctx ctx = raw_alloc(0);
        ctx->session_run_state = 1;
        // Lies within the clamping limits, so it has to come back unchanged.
        ctx->last_bitrate = 2000000;
        ctx->hw_id = 7;
        log_capture cap;
        g_destroyed.clear();
        g_record_destroys = true;
        arm(c.step);
        const int rc = ni_device_session_context_init(ctx.get());
        // Copied before disarm() clears it. Both come before the first ASSERT, which could leave
        // the function with the failure still armed for later tests.
        const std::set<const void *> destroyed = g_destroyed;
        disarm();

        EXPECT_EQ(rc, NI_RETCODE_FAILURE);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, NI_LOG_ERROR);
        // Through the session logger, for a record that has just been cleared.
        const std::string &text = lines[0].text;
        // The prefix shows session 0 and not 65535: the message is logged after the record is
        // cleared and before the default id is set.
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[SID=0, TS=\d+\]\|\| )"))) << text;
        EXPECT_EQ(text.substr(text.find("|| ") + 3), c.message);

        std::set<const void *> made;
        // Objects made before the failing step have to be destroyed: none, then the first mutex,
        // then both mutexes.
        if (c.step != failing::xcoder_mutex)
            made.insert(&ctx->xcoder_mutex);
        if (c.step == failing::low_delay_cond)
            made.insert(&ctx->xcoder_low_delay_sync_mutex);
        // Comparing whole sets also catches a destroy of the object whose creation failed.
        EXPECT_EQ(destroyed, made);

        // Cleared, kept values restored, nothing marked as live.
        EXPECT_FALSE(ctx->mutex_initialized);
        EXPECT_EQ(ctx->pext_mutex, nullptr);
        // Zero and not the default -1, since init gave up before setting the defaults.
        EXPECT_EQ(ctx->hw_id, 0);
        EXPECT_EQ(ctx->last_bitrate, 2000000);
        ni_device_session_context_clear(ctx.get()); // nothing left to destroy
    }
}

TEST(ContextLifecycle, AllocInitReportsAFailedInitAndFreesTheRecord)
{
    log_capture cap;
    // The last step fails, so both mutexes exist by then and have to be taken down before the
    // record is freed.
    arm(failing::low_delay_cond);
    ni_session_context_t *p = ni_device_session_context_alloc_init();
    disarm();
    EXPECT_EQ(p, nullptr);
    const auto texts = cap.texts();
    // Init logs its own reason first, then the allocating function adds its line.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("init xcoder_low_delay_sync_cond fail return\n"), std::string::npos);
    // This line is compared as a whole: it has no session prefix, unlike the one from init.
    EXPECT_EQ(texts[1], "ERROR: ni_device_session_context_alloc_init() Failed to init session "
                        "context\n");
}

TEST(ContextLifecycle, AllocInitAndFree)
{
    log_capture cap;
    for (int i = 0; i < 3; ++i) {
        ni_session_context_t *p = ni_device_session_context_alloc_init();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->mutex_initialized);
        EXPECT_EQ(p->session_id, 65535u);
        EXPECT_EQ(p->blk_io_handle, -1);
        // The caller owns the record until this call, after which p must not be used.
        ni_device_session_context_free(p);
    }
    EXPECT_TRUE(cap.lines().empty());
}

TEST(ContextAtomics, SharedFieldsGoThroughAtomicHelpers)
{
    raw_ctx ctx = raw_alloc(0);
    ASSERT_EQ(ni_device_session_context_init(ctx.get()), 0);
    // The eight bytes all differ, so a store or load that handled half the value or mixed up its
    // halves would show.
    ni_atomic_store_u64(&ctx->last_access_time, 0x1122334455667788u);
    EXPECT_EQ(ni_atomic_load_u64(&ctx->last_access_time), 0x1122334455667788u);
    uint8_t flag = 0;
    ni_atomic_store_u8(&flag, 1);
    EXPECT_EQ(ni_atomic_load_u8(&flag), 1);
    ni_device_session_context_clear(ctx.get());
}

} // namespace
