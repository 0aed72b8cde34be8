// Logger: level filter, session prefixes, the prefix bound, callback and default output.
#include "ni_device_api.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// Lets ctx_ptr release the context through the library's own free call, also when an ASSERT leaves
// the test early.
struct ctx_deleter
{
    void operator()(ni_session_context_t *p) const { ni_device_session_context_free(p); }
};
using ctx_ptr = std::unique_ptr<ni_session_context_t, ctx_deleter>;

ctx_ptr make_ctx(uint32_t session_id)
{
    ctx_ptr ctx(ni_device_session_context_alloc_init());
    ctx->session_id = session_id;
    return ctx;
}

// Runs fn with standard error redirected into a pipe; returns what was written.
template <class Fn> std::string capture_stderr(Fn fn)
{
    // Text already buffered must go to the real standard error, or it would turn up in the
    // captured result.
    fflush(stderr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 is now the only write end held here, so restoring it below closes the pipe for
    // writing and the reader can reach its end. Nothing is read until fn returns, so its output
    // must fit in the pipe's buffer.
    close(fds[1]);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // If some other process still holds the write end, read fails at once instead of waiting for
    // ever.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// Holds in whatever order the tests run because log_capture puts back both the level and the
// callback.
TEST(Log, StartsAtInfoWithTheDefaultCallback)
{
    EXPECT_EQ(ni_log_get_level(), NI_LOG_INFO);
    EXPECT_EQ(ni_log_get_callback(), &ni_log_default_callback);
}

// The session number is printed in hexadecimal, so 42 becomes 2a. A time stamp appears on the two
// error lines only, and without a context the SID part is left out. The two bars enclose the
// E2EID, which is empty in a new context.
TEST(Log2, PrefixesBySessionAndLevel)
{
    log_capture cap;
    ni_log_set_level(NI_LOG_TRACE);
    ctx_ptr ctx = make_ctx(42);

    ni_log2(ctx.get(), NI_LOG_ERROR, "msg %d\n", 7);
    ni_log2(ctx.get(), NI_LOG_INFO, "msg %d\n", 8);
    ni_log2(nullptr, NI_LOG_ERROR, "msg %s\n", "x");
    ni_log2(nullptr, NI_LOG_DEBUG, "plain %s\n", "y");

    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(\[SID=2a, TS=\d+\]\|\| msg 7\n)")))
        << lines[0].text;
    EXPECT_EQ(lines[1].text, "[SID=2a]|| msg 8\n");
    EXPECT_TRUE(std::regex_match(lines[2].text, std::regex(R"(\[TS=\d+\] msg x\n)")))
        << lines[2].text;
    EXPECT_EQ(lines[3].fmt, "plain %s\n"); // passed through unchanged
    EXPECT_EQ(lines[3].text, "plain y\n");
    EXPECT_EQ(lines[0].level, NI_LOG_ERROR);
    EXPECT_EQ(lines[1].level, NI_LOG_INFO);
}

TEST(Log2, TimeIsMicrosecondsNow)
{
    log_capture cap;
    ctx_ptr ctx = make_ctx(1);
    // Reading the same clock on both sides brackets the stamp, so no tolerance is needed. stoull
    // stops at the character after the digits.
    const uint64_t before = ni_log_get_utime();
    ni_log2(ctx.get(), NI_LOG_ERROR, "x");
    const uint64_t after = ni_log_get_utime();
    const std::string t = cap.lines().at(0).text;
    const uint64_t ts = std::stoull(t.substr(t.find("TS=") + 3));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

// ni_log2 compares the level itself, while ni_log hands the line on and leaves filtering to the
// callback.
TEST(Log2, DropsMessagesAboveTheLevelButLogDoesNot)
{
    log_capture cap;
    ni_log_set_level(NI_LOG_ERROR);
    ctx_ptr ctx = make_ctx(3);
    ni_log2(ctx.get(), NI_LOG_INFO, "dropped\n");
    ni_log2(nullptr, NI_LOG_INFO, "dropped\n");
    EXPECT_TRUE(cap.lines().empty());
    ni_log(NI_LOG_INFO, "reaches the callback\n");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].level, NI_LOG_INFO);
}

TEST(Log2, PrefixBoundIs511Characters)
{
    log_capture cap;
    ni_log_set_level(NI_LOG_TRACE);
    ctx_ptr ctx = make_ctx(0x2a);
    // "[SID=2a]|| " is 11 characters.
    const std::string fits(500, 'a'), too_long(501, 'b');
    // 11 + 500 = 511 characters still fit, and 11 + 501 = 512 do not. The second call therefore
    // yields two lines: an error report, then the message without its prefix. The trailing 0 is
    // consumed by no conversion.
    ni_log2(ctx.get(), NI_LOG_INFO, fits.c_str(), 0);
    ni_log2(ctx.get(), NI_LOG_INFO, too_long.c_str(), 0);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "[SID=2a]|| " + fits);
    EXPECT_EQ(lines[1].text, "ni_log2: too many characters for output\n");
    EXPECT_EQ(lines[1].level, NI_LOG_ERROR);
    EXPECT_EQ(lines[2].text, too_long);
}

TEST(Log2, LongErrorFormatGoesOutWithoutPrefix)
{
    log_capture cap;
    ni_log_set_level(NI_LOG_ERROR);
    ctx_ptr ctx = make_ctx(0x2a);
    // 500 characters fit behind the 11-character prefix, but an error prefix also holds ", TS="
    // and digits. That makes at least 516 before the digits, which is over 511. The argument is
    // still formatted on the way out.
    const std::string fmt = std::string(496, 'c') + " %d\n"; // 500 characters
    ni_log2(ctx.get(), NI_LOG_ERROR, fmt.c_str(), 5);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ni_log2: too many characters for output\n");
    EXPECT_EQ(lines[1].text, std::string(496, 'c') + " 5\n");
}

TEST(Log2, UnterminatedE2EIDIsBounded)
{
    log_capture cap;
    ni_log_set_level(NI_LOG_TRACE);
    ctx_ptr ctx = make_ctx(5);
    memset(ctx->E2EID, 'e', sizeof ctx->E2EID); // no terminator; next field follows
    ni_log2(ctx.get(), NI_LOG_INFO, "m");
    // Exactly 128 characters are expected, so the copy must stop by count and not by looking for a
    // zero byte.
    EXPECT_EQ(cap.lines().at(0).text, "[SID=5]|" + std::string(128, 'e') + "| m");
}

TEST(Log, NullCallbackDropsEverything)
{
    // Captures nothing here, as its hook is replaced on the next line; it serves to restore the
    // callback and level at the end.
    log_capture cap;
    ni_log_set_callback(nullptr);
    ni_log_set_level(NI_LOG_TRACE);
    ctx_ptr ctx = make_ctx(1);
    const std::string err = capture_stderr([&] {
        ni_log(NI_LOG_ERROR, "nothing %d\n", 1);
        ni_log2(ctx.get(), NI_LOG_ERROR, "nothing\n");
    });
    EXPECT_EQ(err, "");
}

TEST(Log, DefaultCallbackWritesStandardErrorUpToTheLevel)
{
    log_capture cap;
    ni_log_set_callback(ni_log_default_callback);
    ni_log_set_level(NI_LOG_ERROR);
    std::string err = capture_stderr([] {
        ni_log(NI_LOG_ERROR, "shown %d\n", 1);
        ni_log(NI_LOG_INFO, "hidden %d\n", 2);
        ni_log2(nullptr, NI_LOG_DEBUG, "hidden\n");
    });
    EXPECT_EQ(err, "shown 1\n");

    // At this level even the fatal message must stay silent, through both entry points.
    ni_log_set_level(NI_LOG_NONE);
    err = capture_stderr([] {
        for (int level = NI_LOG_FATAL; level <= NI_LOG_TRACE; ++level) {
            ni_log(level, "x\n");
            ni_log2(nullptr, level, "y\n");
        }
    });
    EXPECT_EQ(err, "");
}

// In this mode one prefixed message reaches the callback as two calls, first the prefix and then
// the text. Without a context an info line has no prefix and stays a single call.
TEST(Log, MutexModeLogsThePrefixSeparately)
{
    log_capture cap;
    ni_log_set_level(NI_LOG_TRACE);
    ni_log_set_mutex_mode(1);
    ctx_ptr ctx = make_ctx(0x10);
    ni_log2(ctx.get(), NI_LOG_INFO, "m %d\n", 1);
    ni_log2(nullptr, NI_LOG_INFO, "n\n");
    // log_capture does not restore this mode, so it is reset before the ASSERT, which could leave
    // the test early.
    ni_log_set_mutex_mode(0);
    const auto texts = cap.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "[SID=10]|| ");
    EXPECT_EQ(texts[1], "m 1\n");
    EXPECT_EQ(texts[2], "n\n");
}

} // namespace
