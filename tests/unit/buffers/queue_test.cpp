// Queue-node pool, timestamp queues and tables.
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// A context with its two tables; closes them in the session close's order.
struct tables
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  tables()
  {
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // Once both calls are done, the context also has its node pool.
    EXPECT_EQ(0, ni_timestamp_init(ctx, &ctx->pts_table, "dec_pts"));
    EXPECT_EQ(0, ni_timestamp_init(ctx, &ctx->dts_queue, "dec_dts"));
  }
  ~tables()
  {
    for (ni_timestamp_table_t **pp : {&ctx->pts_table, &ctx->dts_queue})
    {
      // Freeing a queue hands its nodes back to the node pool, so both queues must be emptied
      // while the pool still exists. The context goes last because the pool and table pointers
      // live in it.
      ni_queue_free(&(*pp)->list, ctx->buffer_pool);
      std::free(*pp);
      *pp = nullptr;
    }
    ni_buffer_pool_free(ctx->buffer_pool);
    ctx->buffer_pool = nullptr;
    ni_device_session_context_free(ctx);
  }
  ni_queue_t *q() { return &ctx->dts_queue->list; }
  ni_buffer_pool_t *pool() { return ctx->buffer_pool; }
  // Takes the info first, while ni_timestamp_register takes the timestamp first. A failed ASSERT
  // leaves only this helper, not the calling test.
  void push(uint64_t info, int64_t ts) { ASSERT_EQ(0, ni_timestamp_register(pool(), ctx->dts_queue, ts, info)); }
};

// Lists the timestamps from oldest to newest along p_next.
std::vector<int64_t> forward(const ni_queue_t *q)
{
  std::vector<int64_t> v;
  for (const ni_queue_buffer_t *p = q->p_first; p; p = p->p_next)
    v.push_back(p->timestamp);
  return v;
}

// Walks from the newest entry along p_prev but inserts at the front, so the result equals
// forward() when both link directions agree.
std::vector<int64_t> backward(const ni_queue_t *q)
{
  std::vector<int64_t> v;
  for (const ni_queue_buffer_t *p = q->p_last; p; p = p->p_prev)
    v.insert(v.begin(), p->timestamp);
  return v;
}

// Follows p_next_buffer, the pool's own link. A queued node is on the pool's used list through it
// and in its queue through p_next at the same time.
size_t pool_list_length(const ni_queue_buffer_t *p)
{
  size_t n = 0;
  for (; p; p = p->p_next_buffer)
    n++;
  return n;
}

TEST(TimestampTables, InitMakesNamedEmptyTablesSharingOneNodePool)
{
  tables t;
  EXPECT_STREQ("dec_pts", t.ctx->pts_table->list.name);
  EXPECT_STREQ("dec_dts", t.q()->name);
  EXPECT_EQ(0u, t.q()->count);
  ASSERT_NE(nullptr, t.pool());
  EXPECT_EQ(300u, t.pool()->number_of_buffers);
  // All 300 nodes are free, since empty tables hold none.
  EXPECT_EQ(300u, pool_list_length(t.pool()->p_free_head));
}

TEST(TimestampTables, LongNamesAreCutToTheField)
{
  tables t;
  // This queue never receives an entry, so it has no nodes to give back.
  ni_queue_t q{};
  EXPECT_EQ(0, ni_queue_init(t.ctx, &q, "a_name_that_is_much_longer_than_thirty_one"));
  // The name keeps 31 characters plus the terminator.
  EXPECT_EQ(31u, std::strlen(q.name));
  EXPECT_EQ(-2, ni_queue_init(t.ctx, nullptr, "x"));
  EXPECT_EQ(-2, ni_queue_init(t.ctx, &q, nullptr));
}

TEST(TimestampTables, ReinitReplacesTheTableWithoutLeaking)
{
  tables t;
  // The two entries give the re-initialization nodes to return. An empty used list at the end
  // shows that neither stayed behind with the old table.
  t.push(0, 10);
  t.push(0, 20);
  log_capture logs;
  ASSERT_EQ(0, ni_timestamp_init(t.ctx, &t.ctx->dts_queue, "enc_dts"));
  EXPECT_TRUE(logs.contains("ni_timestamp_init: previously allocated, reallocating now\n"));
  EXPECT_STREQ("enc_dts", t.q()->name);
  EXPECT_EQ(0u, t.q()->count);
  EXPECT_EQ(nullptr, t.pool()->p_used_head);
}

// With two or more entries, the scan starts at the oldest and takes the first whose low 32 info
// bits differ from the key by at most the threshold. A lone entry is taken without that
// comparison.
TEST(Queue, PopSemantics)
{
  struct row
  {
    const char *what;
    std::vector<uint64_t> infos; // pushed with timestamps 100, 101, ...
    uint32_t key;
    int32_t threshold;
    int expected_rc;
    // Compared only when the pop succeeds; failing rows carry a 0 that is not checked.
    int64_t expected_ts;
    std::vector<int64_t> left;
  };
  // For {50, 3, 4} with key 4 and threshold 1, 50 is 46 away and 3 is 1 away, so 101 is taken
  // although the exact match comes later. 0xFFFFFFFF and key 1 are 2 apart after wrapping.
  // 0x80000000 against key 0 has magnitude 2147483648, above INT32_MAX, so it is passed over,
  // while 0x80000001 has magnitude 2147483647 and just fits.
  const row rows[] = {
    {"one entry is taken whatever its key", {1000}, 3, 0, 0, 100, {}},
    {"one entry, negative threshold", {1000}, 3, -1, 0, 100, {}},
    {"two entries none within", {10, 20}, 100, 5, -1, 0, {100, 101}},
    {"two entries, negative threshold", {0, 0}, 0, -1, -1, 0, {100, 101}},
    {"low 32 bits only", {7, (uint64_t(1) << 32) + 5}, 3, 2, 0, 101, {100}},
    {"first match from the oldest", {50, 3, 4}, 4, 1, 0, 101, {100, 102}},
    {"take the first", {3, 9, 9}, 3, 0, 0, 100, {101, 102}},
    {"take the last", {9, 9, 3}, 3, 0, 0, 102, {100, 101}},
    {"difference wraps in 32 bits", {0xFFFFFFFFu, 9}, 1, 2, 0, 100, {101}},
    {"INT32_MIN difference", {0x80000000u, 0x80000001u}, 0, INT32_MAX, 0, 101, {100}},
    {"plain FIFO with key 0", {0, 0, 0}, 0, 100, 0, 100, {101, 102}},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    tables t;
    for (size_t i = 0; i < r.infos.size(); i++)
      t.push(r.infos[i], 100 + static_cast<int64_t>(i));
    int64_t ts = 0;
    EXPECT_EQ(r.expected_rc, ni_timestamp_get_with_threshold(t.ctx->dts_queue, r.key, &ts, r.threshold, 0, t.pool()));
    if (r.expected_rc == 0)
    {
      EXPECT_EQ(r.expected_ts, ts);
    }
    EXPECT_EQ(r.left, forward(t.q()));
    // The backward walk catches a removal that mends p_next but not p_prev, which matters for the
    // first, middle and last positions alike.
    EXPECT_EQ(r.left, backward(t.q()));
    EXPECT_EQ(r.left.size(), t.q()->count);
    // A popped node must leave the used list too, or the pool would slowly run dry.
    EXPECT_EQ(r.left.size(), pool_list_length(t.pool()->p_used_head));
  }
}

// The codes differ by cause: -1 for an empty queue, -2 for a null queue or result pointer, -3 for
// a missing node pool. Freeing or printing a null queue counts as success.
TEST(Queue, NullAndEmpty)
{
  tables t;
  int64_t ts = 0;
  log_capture logs;
  EXPECT_EQ(-1, ni_queue_pop_threshold(t.q(), 0, &ts, 100, 0, t.pool()));
  EXPECT_TRUE(logs.contains("ni_queue_pop_threshold: queue is empty...\n"));
  EXPECT_EQ(-2, ni_queue_pop_threshold(nullptr, 0, &ts, 100, 0, t.pool()));
  EXPECT_EQ(-2, ni_queue_pop_threshold(t.q(), 0, nullptr, 100, 0, t.pool()));
  EXPECT_EQ(-2, ni_queue_push(t.pool(), nullptr, 0, 0));
  EXPECT_EQ(-3, ni_queue_push(nullptr, t.q(), 0, 0));
  EXPECT_EQ(-3, ni_timestamp_register(nullptr, t.ctx->dts_queue, 0, 0));
  EXPECT_TRUE(logs.contains("ERROR: ni_timestamp_register: FAILED\n"));
  EXPECT_EQ(0, ni_queue_free(nullptr, t.pool()));
  EXPECT_EQ(0, ni_queue_print(nullptr));
}

TEST(Queue, PrintFlagCountsThePassedEntries)
{
  tables t;
  for (uint64_t info : {10, 20, 30})
    t.push(info, static_cast<int64_t>(info));
  log_capture logs;
  int64_t ts = 0;
  // Threshold 0 asks for an exact match, so 10 and 20 are passed before 30 is taken, hence 2
  // iterations.
  EXPECT_EQ(0, ni_queue_pop_threshold(t.q(), 30, &ts, 0, 1, t.pool()));
  EXPECT_TRUE(logs.contains("ni_queue_pop_threshold dec_dts 2 iterations ..\n"));
  EXPECT_EQ(-1, ni_queue_pop_threshold(t.q(), 99, &ts, 0, 1, t.pool()));
  EXPECT_TRUE(logs.contains("ni_queue_pop_threshold dec_dts 2 iterations ..\n"));
}

// A queue holds at most 6000 entries. Pushing 0 to 6000 makes 6001, so timestamp 0 is dropped and
// the queue runs from 1 to 6000.
TEST(Queue, OverflowDropsTheOldestOnce)
{
  tables t;
  log_capture logs;
  for (int i = 0; i < 6001; i++)
    t.push(0, i);
  EXPECT_EQ(6000u, t.q()->count);
  EXPECT_EQ(1, t.q()->p_first->timestamp);
  EXPECT_EQ(6000, t.q()->p_last->timestamp);
  // The logged count is 6001 because the new entry is counted before the oldest is removed.
  EXPECT_EQ(1u, logs.count("ni_queue_push: queue overflow, remove oldest entry, count=6001\n"));
  // The dropped entry's node must go back to the pool as well.
  EXPECT_EQ(6000u, pool_list_length(t.pool()->p_used_head));
  EXPECT_EQ(6000u, forward(t.q()).size());
  EXPECT_EQ(6000u, backward(t.q()).size());
}

TEST(NodePool, GrowsBy200WhenDryAndStaysPutInSteadyState)
{
  tables t;
  log_capture logs;
  // Exactly uses up the initial 300 nodes, so the pool has no reason to grow until the next push.
  for (int i = 0; i < 300; i++)
    t.push(0, i);
  EXPECT_EQ(300u, t.pool()->number_of_buffers);
  t.push(0, 300);
  EXPECT_EQ(500u, t.pool()->number_of_buffers);
  EXPECT_TRUE(logs.contains("Expanding p_buffer_pool from 300 to 500 \n"));

  tables steady;
  int64_t ts = 0;
  for (int i = 0; i < 10000; i++)
  {
    steady.push(0, i);
    // From the 251st push on, each push is followed by a pop. The queue peaks at 251 entries,
    // below the 300 nodes, so the pool must never expand.
    if (i >= 250)
    {
      ASSERT_EQ(0, ni_queue_pop_threshold(steady.q(), 0, &ts, 0, 0, steady.pool()));
    }
  }
  EXPECT_EQ(300u, steady.pool()->number_of_buffers);
  EXPECT_EQ(250u, steady.q()->count);
}

// Uses a bare context instead of the tables fixture, so that the teardown can be run and checked
// step by step.
TEST(NodePool, FreeCountsEveryNodeAfterTheTables)
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ASSERT_EQ(0, ni_timestamp_init(ctx, &ctx->pts_table, "enc_pts"));
  ASSERT_EQ(0, ni_timestamp_init(ctx, &ctx->dts_queue, "enc_dts"));
  EXPECT_EQ(-1, ni_buffer_pool_initialize(ctx, 10)); // already there
  // Alternates between the tables, 200 entries each. The 400 nodes needed exceed 300, so the pool
  // grows once to the 500 reported when it is freed.
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(0, ni_timestamp_register(ctx->buffer_pool, i % 2 ? ctx->pts_table : ctx->dts_queue, i, 0));
  log_capture logs;
  for (ni_timestamp_table_t **pp : {&ctx->pts_table, &ctx->dts_queue})
  {
    EXPECT_EQ(0, ni_queue_free(&(*pp)->list, ctx->buffer_pool));
    EXPECT_EQ(0u, (*pp)->list.count);
    std::free(*pp);
    *pp = nullptr;
  }
  // Both queues log the same text, so two matches mean one line per table.
  EXPECT_EQ(2u, logs.count("Entries cleaned up at ni_queue_free: 200, count: 200\n"));
  ni_buffer_pool_free(ctx->buffer_pool);
  ctx->buffer_pool = nullptr;
  EXPECT_TRUE(logs.contains("p_buffer_pool freed 500 buffers.\n"));
  ni_buffer_pool_free(nullptr);
  EXPECT_TRUE(logs.contains("ni_buffer_pool_free: NOT allocated\n"));
  ni_device_session_context_free(ctx);
}

// The scan drops decode entries older than 30 seconds from the front and stops at the first
// younger one, so an old entry behind it stays. Ages are set by hand through check_timestamp,
// which spares the test any waiting.
TEST(ScanCleanup, DropsOnlyOldDecodeTimesFromTheFront)
{
  tables t;
  for (int i = 0; i < 4; i++)
  {
    t.push(0, i);
    ASSERT_EQ(0, ni_timestamp_register(t.pool(), t.ctx->pts_table, i, 0));
  }
  const time_t now = time(nullptr);
  ni_queue_buffer_t *p = t.q()->p_first;
  p->check_timestamp = now - 31;            // dropped
  p->p_next->check_timestamp = now - 30;    // kept: the scan stops here
  p->p_next->p_next->check_timestamp = now - 100; // older, but behind a younger one
  // The presentation entries are made far older than the limit to show that the scan leaves that
  // table alone.
  for (ni_queue_buffer_t *q = t.ctx->pts_table->list.p_first; q; q = q->p_next)
    q->check_timestamp = now - 1000;

  ni_timestamp_scan_cleanup(t.ctx->pts_table, t.ctx->dts_queue, t.pool());
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), forward(t.q()));
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), backward(t.q()));
  EXPECT_EQ(4u, t.ctx->pts_table->list.count);

  // With either table missing the call changes nothing, so three decode entries remain.
  ni_timestamp_scan_cleanup(nullptr, t.ctx->dts_queue, t.pool());
  ni_timestamp_scan_cleanup(t.ctx->pts_table, nullptr, t.pool());
  EXPECT_EQ(3u, t.q()->count);
}

} // namespace
