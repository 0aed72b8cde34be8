// Queries, the status checks and the stream control commands against a
// sparse-file device.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "ni_device_api_priv.h"
#include "ni_nvme.h"
#include "sparse_device.h"

namespace {

// Checks how queries and control commands turn session state into device addresses and replies
// into return codes, and which replies alter the session. A device test binds a context to a
// sparse file, plants a record where the call will read or inspects the block it wrote, then
// compares the result, the decoded fields and the context. An unusable descriptor separates early
// refusals from failed transfers, which give -4. The decoder loop and encoder buffer tests at the
// end use no device. The loop is driven by stand-alone read functions that count calls in a static
// member, which has to be reset before each run.
constexpr uint32_t kSid = 0x13;
// The halves differ, 5 high and 7 low, so swapping them would show. Adding 1 changes only the low
// half.
constexpr uint64_t kTs = 0x0000000500000007ull;

// Builds a reply that a session with this id and timestamp accepts. Everything else is zero, so it
// reports no error until a test sets one.
ni_session_stats_t good_stats(uint32_t sid = kSid, uint64_t ts = kTs)
{
  ni_session_stats_t s;
  memset(&s, 0, sizeof s);
  s.ui16SessionId = (uint16_t)sid;
  s.ui32Session_timestamp_high = (uint32_t)(ts >> 32);
  s.ui32Session_timestamp_low = (uint32_t)ts;
  return s;
}

TEST(LoadQuery, DecodesTheLoadRecord)
{
  bound_context b;
  uint8_t rec[32] = {0};
  rec[0] = 3;    // total contexts
  rec[1] = 0x34; // current load, low byte
  // The current load is split over two bytes, with byte 15 as the high one: 0x01 * 256 + 0x34 =
  // 308.
  rec[15] = 0x01;
  rec[4] = 0x2A; // model load 42
  rec[13] = 1;   // fw load
  rec[17] = 0;   // overall instance count
  b.dev.put(ni_addr_load(1), rec, sizeof rec);
  ASSERT_EQ(0, ni_xcoder_session_query(b.ctx, 1));
  EXPECT_EQ(308u, b.ctx->load_query.current_load);
  EXPECT_EQ(42u, b.ctx->load_query.model_load);
  EXPECT_EQ(3u, b.ctx->load_query.total_contexts);
  // Query 1 reports a firmware load of 0 while the overall instance count in byte 17 is 0,
  // although byte 13 holds 1.
  EXPECT_EQ(0u, b.ctx->load_query.fw_load);

  b.dev.put(ni_addr_load(2), rec, sizeof rec);
  ASSERT_EQ(0, ni_xcoder_session_query(b.ctx, 2));
  // Query 2 takes byte 13 even with that count at 0.
  EXPECT_EQ(1u, b.ctx->load_query.fw_load);

  // With a count of 1, query 1 takes the firmware load as well.
  rec[17] = 1;
  b.dev.put(ni_addr_load(1), rec, sizeof rec);
  ASSERT_EQ(0, ni_xcoder_session_query(b.ctx, 1));
  EXPECT_EQ(1u, b.ctx->load_query.fw_load);
}

TEST(LoadQuery, OverallLineOnlyWhenValid)
{
  bound_context b;
  log_capture logs;
  // Raised to debug so that a missing line means it was not produced, rather than filtered out by
  // level.
  ni_log_set_level(NI_LOG_DEBUG);
  uint8_t rec[32] = {0};
  b.dev.put(ni_addr_load(1), rec, sizeof rec);
  ASSERT_EQ(0, ni_xcoder_session_query(b.ctx, 1));
  EXPECT_EQ(std::string::npos, logs.joined().find("Overall load"));
  // Byte 24 marks the overall figures as valid and byte 16 carries the load. The all-zero record
  // above had the mark clear.
  rec[24] = 1;
  rec[16] = 9;
  b.dev.put(ni_addr_load(1), rec, sizeof rec);
  ASSERT_EQ(0, ni_xcoder_session_query(b.ctx, 1));
  EXPECT_NE(std::string::npos, logs.joined().find("Overall load 9"));
}

TEST(LoadQuery, FailedReadStoresNothing)
{
  bound_context b;
  // A pattern instead of zeros, so that even a partial store by the failing query shows up in the
  // comparison.
  memset(&b.ctx->load_query, 0x5A, sizeof b.ctx->load_query);
  ni_load_query_t before = b.ctx->load_query;
  b.ctx->blk_io_handle = -1;
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, ni_xcoder_session_query(b.ctx, 1));
  EXPECT_EQ(0, memcmp(&before, &b.ctx->load_query, sizeof before));
  // Kind 4 is refused here, while the session statistics query accepts it as an encoder. With the
  // descriptor at -1, this code also shows that no transfer was tried.
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_xcoder_session_query(b.ctx, 4));
}

// One statistics reply and the outcome it must lead to. The reply fields and status are planted on
// the device, caller_rc is the result of the command being checked, and sid_after is the session
// id left in the context.
struct check_case
{
  const char *name;
  uint32_t reply_sid;
  uint64_t reply_ts;
  uint32_t status;
  int caller_rc;
  int expected;
  uint32_t sid_after;
};

TEST(CheckErrRc, MapsTheStatisticsReply)
{
  // Only the foreign id costs the context its session. A timestamp mismatch and the error statuses
  // fail the call but keep the id, and a failed command fails even though the planted reply is
  // good.
  const check_case cases[] = {
      {"good", kSid, kTs, 0, 0, 0, kSid},
      {"foreign id", 0x12, kTs, 0, 0, NI_RETCODE_FAILURE, NI_INVALID_SESSION_ID},
      {"timestamp mismatch", kSid, kTs + 1, 0, 0, NI_RETCODE_FAILURE, kSid},
      {"775", kSid, kTs, 775, 0, NI_RETCODE_ERROR_STREAM_ERROR, kSid},
      {"776", kSid, kTs, 776, 0, NI_RETCODE_ERROR_STREAM_ERROR, kSid},
      {"1022", kSid, kTs, 1022, 0, NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE, kSid},
      {"774", kSid, kTs, 774, 0, NI_RETCODE_INVALID_PARAM, kSid},
      {"5", kSid, kTs, 5, 0, NI_RETCODE_FAILURE, kSid},
      {"failed command", kSid, kTs, 0, NI_RETCODE_ERROR_NVME_CMD_FAILED, NI_RETCODE_FAILURE, kSid},
  };
  for (const check_case &c : cases)
  {
    SCOPED_TRACE(c.name);
    bound_context b;
    log_capture logs;
    ni_session_stats_t st = good_stats(c.reply_sid, c.reply_ts);
    st.ui32LastTransactionCompletionStatus = c.status;
    // The record sits at the address of kSid in every row, including the one whose reply names
    // another session.
    b.dev.put(ni_addr_session_stats(kSid, 1), st);
    // The session id goes in by pointer because the check may invalidate it. The function name and
    // line number are there for the log.
    EXPECT_EQ(c.expected, check_err_rc(b.ctx, c.caller_rc, NI_NVME_OP_CONFIG, 1, 0, &b.ctx->session_id, 1,
                                       "test_fn", 77));
    EXPECT_EQ(c.sid_after, b.ctx->session_id);
    if (c.caller_rc != 0)
    {
      // A failed command is logged with a call stack and its own code, a bad reply with the
      // caller's name and line.
      EXPECT_NE(std::string::npos, logs.joined().find("Call stack:"));
      EXPECT_NE(std::string::npos, logs.joined().find("Query for statistics failed with -4"));
    } else if (c.expected != 0)
    {
      EXPECT_NE(std::string::npos, logs.joined().find("test_fn() line-77"));
    }
  }
}

TEST(SessionStats, RecordsTheRewrites)
{
  bound_context b;
  ni_session_stats_t st = good_stats(kSid, kTs + 1);
  // This timestamp is off by one and would fail as in the mismatch case above, but the error
  // number 65533 turns the comparison off.
  st.ui32InstErrNo = 65533; // no timestamp to compare
  b.dev.put(ni_addr_session_stats(kSid, 1), st);
  ni_session_stats_t out;
  ASSERT_EQ(0, ni_query_session_stats(b.ctx, 4, &out, 0, NI_NVME_OP_QUERY)); // kind 4 reads as encoder
  EXPECT_EQ(65533u, out.ui32InstErrNo);

  st = good_stats();
  b.dev.put(ni_addr_session_stats(kSid, 1), st);
  // The stored reply is healthy, yet the caller's -4 wins: it is returned and written over both
  // error fields, so a reader of the record sees the failure too.
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, ni_query_session_stats(b.ctx, 1, &out, -4, NI_NVME_OP_QUERY));
  EXPECT_EQ((uint32_t)-4, out.ui32LastTransactionCompletionStatus);
  EXPECT_EQ((uint32_t)-4, out.ui32InstErrNo);
}

// Each refusal happens before any transfer: with the descriptor -1 a
// transfer would have given -4.
TEST(Queries, RefusalsComeBeforeAnyTransfer)
{
  bound_context b;
  b.ctx->blk_io_handle = -1;
  ni_stream_info_record_t si;
  ni_session_statistic_t info;
  ni_session_stats_t st;
  uint32_t v = 0;
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_query_stream_info(nullptr, 0, &si));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_query_stream_info(b.ctx, 2, &si));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_query_session_statistic_info(b.ctx, 2, &info));
  // 8 and -1 lie just outside the accepted buffer info kinds, 0 to 7.
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_query_instance_buf_info(b.ctx, 8, 1, &v));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_query_instance_buf_info(b.ctx, -1, 1, &v));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_query_session_stats(b.ctx, 5, &st, 0, 0));
  // Kind 3 passes the argument check that kind 2 fails: the -4 shows that the transfer was tried.
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, ni_query_session_statistic_info(b.ctx, 3, &info));

  b.ctx->session_id = NI_INVALID_SESSION_ID;
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_query_stream_info(b.ctx, 0, &si));
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_query_session_statistic_info(b.ctx, 1, &info));
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_query_instance_buf_info(b.ctx, 1, 1, &v));
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_query_session_stats(b.ctx, 1, &st, 0, 0));
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, ni_xcoder_session_query(b.ctx, 1)); // needs no session

  bound_context old(kSid, kTs, "5706sT");
  memcpy(old.ctx->fw_rev, "570064", 6); // API "64"
  old.ctx->blk_io_handle = -1;
  log_capture logs;
  EXPECT_EQ(NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION, ni_query_session_statistic_info(old.ctx, 1, &info));
  // Cleared so that the check for an empty log covers the next call alone, whose refusal has to be
  // silent.
  logs.clear();
  EXPECT_EQ(NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION, ni_query_instance_buf_info(old.ctx, 6, 1, &v));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Queries, BufferInfoAndStreamInfoAddresses)
{
  bound_context b(7);
  uint32_t v = 0;
  const uint32_t avail = 123456;
  // The session id starts at bit 22 and the device type sits at bit 19. For session 7 and a
  // decoder the sum is 0x1C00000 + 0x2021A = 0x1C2021A.
  b.dev.put((7u << 22) + 0x2021A, &avail, 4); // kind 1 -> option 10
  ASSERT_EQ(0, ni_query_instance_buf_info(b.ctx, 1, 0, &v));
  EXPECT_EQ(avail, v);
  const uint32_t ready = 4097;
  // The encoder bit adds 0x80000, giving 0x1CA0219. The value 4097 would reveal any rounding to
  // whole 4096-byte blocks.
  b.dev.put((7u << 22) + (1u << 19) + 0x20219, &ready, 4); // kind 0 -> option 9, encoder
  ASSERT_EQ(0, ni_query_instance_buf_info(b.ctx, 0, 1, &v));
  EXPECT_EQ(ready, v);

  ni_stream_info_record_t si{1920, 1080, 2048, 1080, 30, 1, 2, {0, 0, 0}};
  b.dev.put((7u << 22) + 0x20214, si);
  ni_stream_info_record_t out;
  ASSERT_EQ(0, ni_query_stream_info(b.ctx, 0, &out));
  EXPECT_EQ(0, memcmp(&si, &out, sizeof si));
}

TEST(StatisticInfo, KeepsTheRecordOrDropsTheSession)
{
  bound_context b;
  ni_session_statistic_t rec;
  memset(&rec, 0, sizeof rec);
  rec.ui16SessionId = kSid;
  rec.ui32WrBufAvailSize = 8192;
  rec.ui32FramesInput = 5;
  b.dev.put(ni_addr_statistic_info(kSid, 1), rec);
  ni_session_statistic_t out;
  ASSERT_EQ(0, ni_query_session_statistic_info(b.ctx, 1, &out));
  // A good reply is also kept in the context, byte for byte.
  EXPECT_EQ(0, memcmp(&rec, &b.ctx->session_statistic, sizeof rec));

  ni_session_statistic_t kept = b.ctx->session_statistic;
  rec.ui16SessionId = 0x44;
  // The count changes along with the id, so a refused record that still reached the context would
  // be noticed.
  rec.ui32FramesInput = 99;
  b.dev.put(ni_addr_statistic_info(kSid, 1), rec);
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_query_session_statistic_info(b.ctx, 1, &out));
  EXPECT_EQ(NI_INVALID_SESSION_ID, b.ctx->session_id);
  EXPECT_EQ(0, memcmp(&kept, &b.ctx->session_statistic, sizeof kept));

  bound_context f;
  f.ctx->blk_io_handle = 0x7FFF; // not open
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, ni_query_session_statistic_info(f.ctx, 1, &out));
  // Even without a transfer the output record is marked with -4 in both fields, so it does not
  // pass for a clean reply.
  EXPECT_EQ((uint32_t)-4, out.ui32LastTransactionCompletionStatus);
  EXPECT_EQ((uint32_t)-4, out.ui32InstErrNum);
}

TEST(CheckErrRcInfo, DecoderInstanceErrorOnlyForDecoders)
{
  bound_context b;
  ni_session_statistic_t rec;
  memset(&rec, 0, sizeof rec);
  // The record is all zero and would pass by itself; the failed command alone turns the result
  // into a failure.
  EXPECT_EQ(NI_RETCODE_FAILURE, check_err_rc_info(b.ctx, -4, &rec, 0, 0, &b.ctx->session_id, "f", 1));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, check_err_rc_info(b.ctx, 0, nullptr, 0, 0, &b.ctx->session_id, "f", 1));
  rec.ui32LastTransactionCompletionStatus = 775;
  EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, check_err_rc_info(b.ctx, 0, &rec, 1, 0, &b.ctx->session_id, "f", 1));
  rec.ui32LastTransactionCompletionStatus = 0;
  // The completion status is clean now. For a decoder, a last error status of 65535 with an error
  // count of 1 brings the instance error 775 into play; an encoder with the same record gets 0.
  rec.ui32LastErrorStatus = 65535;
  rec.ui16ErrorCount = 1;
  rec.ui32InstErrNum = 775;
  EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, check_err_rc_info(b.ctx, 0, &rec, 0, 0, &b.ctx->session_id, "f", 1));
  EXPECT_EQ(0, check_err_rc_info(b.ctx, 0, &rec, 1, 0, &b.ctx->session_id, "f", 1));
  // Without the 65535 the instance error is ignored for a decoder too, although it still holds
  // 775.
  rec.ui32LastErrorStatus = 0;
  EXPECT_EQ(0, check_err_rc_info(b.ctx, 0, &rec, 0, 0, &b.ctx->session_id, "f", 1));
}

TEST(StreamControl, PayloadsAndAddresses)
{
  bound_context b(7);
  ASSERT_EQ(0, ni_config_instance_set_write_len(b.ctx, 0, 1000));
  std::vector<uint8_t> blk = b.dev.get((7u << 22) + 0x2061C);
  // 1000 is 0x03E8, stored with the low byte first: E8, 03, 00, 00. The rest of the block must be
  // zero.
  EXPECT_EQ(0xE8, blk[0]);
  EXPECT_EQ(0x03, blk[1]);
  EXPECT_EQ(0, blk[2] | blk[3]);
  for (size_t i = 4; i < blk.size(); i++)
    ASSERT_EQ(0, blk[i]);

  bound_context e(5);
  // Non-zero filler, so that zeros found later at the start and end of stream addresses must come
  // from the commands.
  std::vector<uint8_t> marker(4096, 0xEE);
  e.dev.put((5u << 22) + (1u << 19) + 0x20610, marker.data(), marker.size());
  e.dev.put((5u << 22) + (1u << 19) + 0x20611, marker.data(), marker.size());
  uint8_t *zero = nullptr;
  ASSERT_EQ(0, ni_posix_memalign((void **)&zero, 4096, 4096));
  memset(zero, 0, 4096);
  // Both commands send the context's zero buffer as their payload, so the test has to supply one.
  e.ctx->p_all_zero_buf = zero;
  ASSERT_EQ(0, ni_config_instance_sos(e.ctx, 1));
  EXPECT_TRUE(e.dev.untouched((5u << 22) + (1u << 19) + 0x20610));
  ASSERT_EQ(0, ni_config_instance_eos(e.ctx, 1));
  EXPECT_TRUE(e.dev.untouched((5u << 22) + (1u << 19) + 0x20611));

  // Only 9 bits of the session id travel: 512 is session 0.
  bound_context a(512);
  ASSERT_EQ(0, ni_config_instance_set_write_len(a.ctx, 0, 77));
  // 512 needs a tenth bit, so its low 9 bits are 0; with the decoder type adding nothing either,
  // the address is the bare 0x2061C.
  EXPECT_EQ(77, a.dev.get(0x2061C)[0]);
  free(zero);
  // Cleared together with the free, so the context does not keep a pointer to released memory.
  e.ctx->p_all_zero_buf = nullptr;
}

TEST(StreamControl, RefusalsWithoutTransfer)
{
  bound_context b;
  b.ctx->blk_io_handle = -1;
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_config_instance_eos(nullptr, 0));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_config_instance_sos(b.ctx, 2));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_config_instance_set_write_len(b.ctx, 2, 1));
  b.ctx->ddr_config = 99;
  // The unusable descriptor is itself the refused argument here: the result is an invalid
  // parameter, not the -4 of a failed transfer, and the 99 stays.
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_get_ddr_configuration(b.ctx));
  EXPECT_EQ(99, b.ctx->ddr_config);
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_get_ddr_configuration(nullptr));
  b.ctx->session_id = NI_INVALID_SESSION_ID;
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_config_instance_eos(b.ctx, 0));
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_config_instance_set_write_len(b.ctx, 1, 5));
}

TEST(StreamControl, DdrConfigurationTable)
{
  const char *versions[] = {"65", "6rD", "6rJ", "6s1"};
  // Rows follow the versions, columns the identify byte from 0 to 3. Byte 2 shows the version
  // steps: 2 for "65", 4 for "6rD", and 5 for "6rJ" and "6s1".
  const int expected[4][4] = {{2, 1, 2, 6}, {4, 3, 4, 6}, {4, 3, 5, 6}, {4, 3, 5, 6}};
  for (int v = 0; v < 4; v++)
    for (int byte = 0; byte < 4; byte++)
    {
      std::string fw = std::string("570") + versions[v];
      bound_context b(kSid, kTs, fw.c_str());
      std::vector<uint8_t> page(4096, 0);
      // The memory code is read from offset 3816 of the identify page; the rest can stay zero.
      page[3816] = (uint8_t)byte;
      b.dev.put(ni_addr_identify(), page.data(), page.size());
      ASSERT_EQ(0, ni_device_get_ddr_configuration(b.ctx));
      EXPECT_EQ(expected[v][byte], b.ctx->ddr_config) << versions[v] << " byte " << byte;
    }

  // A short identify read fails and keeps the previous value.
  bound_context s;
  ASSERT_EQ(0, ftruncate(s.dev.fd(), 4096));
  s.ctx->ddr_config = 99;
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, ni_device_get_ddr_configuration(s.ctx));
  EXPECT_EQ(99, s.ctx->ddr_config);
}

} // namespace

namespace {

// Decoder read loop driven by a scripted per-kind read.
struct scripted_read
{
  struct step
  {
    int rc;
    uint32_t width, height;
  };
  static std::vector<step> steps;
  static size_t calls;
  // Plays the script one step per call and repeats the last step once it runs out, so the script
  // must not be empty. A positive result counts as a picture and leaves a matching size in the
  // context, with the width rounded up to a multiple of 128 bytes: 1920 stays 1920, while 1000
  // would become 1024.
  static int read(ni_session_context_t *ctx, ni_frame_t *f)
  {
    const step s = steps[std::min(calls, steps.size() - 1)];
    calls++;
    f->video_width = s.width;
    f->video_height = s.height;
    if (s.rc > 0)
    {
      ctx->frame_num++;
      // A consistent stream info for the picture just read.
      ctx->active_video_width = (s.width * (uint32_t)ctx->bit_depth_factor + 127) / 128 * 128;
      ctx->active_video_height = s.height;
    }
    return s.rc;
  }
};
std::vector<scripted_read::step> scripted_read::steps;
size_t scripted_read::calls = 0;

TEST(DecoderReadLoop, ReReadsOnlyAfterASizeChange)
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ctx->bit_depth_factor = 1;
  // Set so that the delivered frame can be seen to carry the codec, as src_codec below.
  ctx->codec_format = 1;
  ni_frame_t frame{};

  // Consistent picture: delivered at once.
  scripted_read::steps = {{4096, 1920, 1080}};
  scripted_read::calls = 0;
  EXPECT_EQ(4096, ni_decoder_read_loop(ctx, &frame, scripted_read::read));
  EXPECT_EQ(1u, scripted_read::calls);
  EXPECT_EQ(1u, frame.src_codec);

  // A new size: one re-read; no data on it returns 0 with the sizes cleared.
  ctx->active_video_width = 2048;
  ctx->active_video_height = 1080;
  ctx->actual_video_width = 1920;
  scripted_read::steps = {{4096, 1280, 720}};
  scripted_read::calls = 0;
  ni_decoder_read_fn changed = [](ni_session_context_t *c, ni_frame_t *f) {
    // The first call yields a 1280 wide picture while the context still says 2048, which makes the
    // loop read again. The second call has no data.
    if (scripted_read::calls++ == 0)
    {
      c->frame_num++;
      f->video_width = 1280;
      f->video_height = 720;
      return 4096; // stream info still says 1920 wide
    }
    return 0;
  };
  EXPECT_EQ(0, ni_decoder_read_loop(ctx, &frame, changed));
  EXPECT_EQ(2u, scripted_read::calls);
  EXPECT_EQ(0u, ctx->active_video_width);
  EXPECT_EQ(0u, ctx->active_video_height);
  EXPECT_EQ(0u, ctx->actual_video_width);

  // Stream information that never matches ends within the cap.
  ctx->active_video_width = 4096;
  scripted_read::calls = 0;
  ni_decoder_read_fn never = [](ni_session_context_t *c, ni_frame_t *f) {
    scripted_read::calls++;
    c->frame_num++;
    // Written on every call, so the context contradicts the 1280 wide picture however often the
    // loop reads.
    c->active_video_width = 4096;
    f->video_width = 1280;
    f->video_height = 720;
    return 4096;
  };
  EXPECT_EQ(4096, ni_decoder_read_loop(ctx, &frame, never));
  // One read and two re-reads are the cap. After that the picture is delivered with its byte count
  // although the sizes still disagree.
  EXPECT_EQ(3u, scripted_read::calls);

  // Errors and the very first read go back as they are.
  scripted_read::steps = {{-5, 0, 0}};
  scripted_read::calls = 0;
  EXPECT_EQ(-5, ni_decoder_read_loop(ctx, &frame, scripted_read::read));
  // With frame_num at 0 and a read that does not advance it, the loop skips the size comparison,
  // so 640 against the 4096 left in the context causes no re-read.
  ctx->frame_num = 0;
  ni_decoder_read_fn first = [](ni_session_context_t *, ni_frame_t *f) {
    f->video_width = 640;
    return 100;
  };
  EXPECT_EQ(100, ni_decoder_read_loop(ctx, &frame, first));
  ni_device_session_context_free(ctx);
}

TEST(EncoderBuffers, MetadataAndStartBuffers)
{
  ni_frame_t f{};
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_encoder_metadata_buffer_alloc(&f, 0));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_encoder_metadata_buffer_alloc(nullptr, 10));
  ASSERT_EQ(0, ni_encoder_metadata_buffer_alloc(&f, 1));
  // Sizes are rounded up to whole 4096-byte blocks: 1 gives 4096, 4096 stays, and 4097 gives 8192.
  EXPECT_EQ(4096u, f.metadata_buffer_size);
  void *first = f.p_metadata_buffer;
  EXPECT_EQ(0u, (uintptr_t)first % 4096);
  ASSERT_EQ(0, ni_encoder_metadata_buffer_alloc(&f, 4096));
  // A buffer that is already large enough is kept, so the pointer does not change.
  EXPECT_EQ(first, f.p_metadata_buffer);
  ASSERT_EQ(0, ni_encoder_metadata_buffer_alloc(&f, 4097));
  EXPECT_EQ(8192u, f.metadata_buffer_size);
  // After growing, the whole new buffer must be zero, not just the 4097 bytes asked for.
  for (uint32_t i = 0; i < 8192; i++)
    ASSERT_EQ(0, static_cast<uint8_t *>(f.p_metadata_buffer)[i]);

  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_encoder_start_buffer_alloc(nullptr));
  ASSERT_EQ(0, ni_encoder_start_buffer_alloc(&f));
  EXPECT_EQ(12288u, f.start_buffer_size);
  // A marker byte that shows whether the second call clears the buffer it reuses.
  static_cast<uint8_t *>(f.p_start_buffer)[5] = 9;
  void *start = f.p_start_buffer;
  ASSERT_EQ(0, ni_encoder_start_buffer_alloc(&f));
  EXPECT_EQ(start, f.p_start_buffer);
  EXPECT_EQ(9, static_cast<uint8_t *>(f.p_start_buffer)[5]) << "a reused start buffer is not cleared";
  // The frame has no destructor call here that releases these buffers, so the test frees them
  // itself.
  free(f.p_metadata_buffer);
  free(f.p_start_buffer);
}

} // namespace
