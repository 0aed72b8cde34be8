// Timestamp recovery: the packet-offset ring search, the presentation-time
// correction and the low-delay wait.
#include "ni_timestamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct ring
{
  std::vector<uint64_t> starts = std::vector<uint64_t>(NI_FIFO_SZ, 0);
  std::vector<uint64_t> ends = std::vector<uint64_t>(NI_FIFO_SZ, 0);
  int written = 0;

  // As the decoder write fills it: slots in order, each range starting where
  // the previous one ended, lowered by 2^32 once a start passes 32 bits.
  void write(uint64_t size)
  {
    const int i = written % NI_FIFO_SZ;
    if (written == 0)
    {
      starts[i] = 0;
      ends[i] = size;
    }
    else
    {
      const int prev = (written - 1) % NI_FIFO_SZ;
      starts[i] = ends[prev];
      ends[i] = starts[i] + size;
      if (starts[i] > 0xFFFFFFFFull)
      {
        starts[i] -= uint64_t(1) << 32;
        ends[i] -= uint64_t(1) << 32;
      }
    }
    written++;
  }
  int find(uint64_t offset) const { return find_offset_slot(starts.data(), ends.data(), offset); }
  // Brute force: the only slot holding the offset, -1 for none, -2 when
  // several do (then any answer is acceptable).
  int reference(uint64_t offset) const
  {
    int found = -1;
    for (int i = 0; i < NI_FIFO_SZ; i++)
      if (ends[i] != 0 && starts[i] <= offset && offset < ends[i])
        found = found == -1 ? i : -2;
    return found;
  }
};

TEST(FindOffsetSlot, ThreePackets)
{
  ring r;
  for (uint64_t size : {100, 150, 150})
    r.write(size);
  struct row
  {
    uint64_t offset;
    int slot;
  };
  for (const row c : {row{0, 0}, row{99, 0}, row{100, 1}, row{249, 1}, row{250, 2}, row{399, 2},
                      row{400, -1}, row{1u << 20, -1}})
    EXPECT_EQ(c.slot, r.find(c.offset)) << c.offset;
}

TEST(FindOffsetSlot, EmptyRingFindsNothing)
{
  ring r;
  EXPECT_EQ(-1, r.find(0));
  EXPECT_EQ(-1, r.find(12345));
}

TEST(FindOffsetSlot, FullRingAfter1030Packets)
{
  ring r;
  for (int i = 0; i < 1030; i++)
    r.write(1000);
  // Slots 0..5 hold packets 1024..1029, slot 6 the oldest left (packet 6).
  EXPECT_EQ(5, r.find(1029 * 1000 + 10));
  EXPECT_EQ(0, r.find(1024 * 1000));
  EXPECT_EQ(6, r.find(6 * 1000 + 999));
  EXPECT_EQ(1023, r.find(1023 * 1000));
  EXPECT_EQ(-1, r.find(5 * 1000));    // overwritten
  EXPECT_EQ(-1, r.find(1030 * 1000)); // not yet written
}

TEST(FindOffsetSlot, MatchesBruteForceOverRandomRings)
{
  std::mt19937_64 rng(20261218);
  struct scenario
  {
    int packets;
    uint64_t max_size;
  };
  // Partial fills, several wraps of the ring, and streams that cross 2^32
  // several times. The search relies on the ring spanning less than 4 GiB of
  // stream (one restart near 0 at most), which packets of up to 4 MiB keep.
  const scenario scenarios[] = {{1, 5000},       {17, 5000},       {1023, 200000},
                                {1024, 1000},    {1025, 1},        {3000, 70000},
                                {1500, 4u << 20}, {3000, 4u << 20}, {5000, 4u << 20},
                                {1500, 3}};
  for (const scenario &s : scenarios)
  {
    for (int rep = 0; rep < 5; rep++)
    {
      ring r;
      for (int i = 0; i < s.packets; i++)
        r.write(1 + rng() % s.max_size);
      for (int q = 0; q < 2000; q++)
      {
        uint64_t offset;
        if (q % 2 == 0)
        {
          // Inside a written range.
          const int slot = static_cast<int>(rng() % std::min(r.written, NI_FIFO_SZ));
          offset = r.starts[slot] + rng() % (r.ends[slot] - r.starts[slot]);
        }
        else
        {
          offset = rng() % (uint64_t(1) << 33);
        }
        const int expected = r.reference(offset);
        if (expected == -2)
          continue;
        ASSERT_EQ(expected, r.find(offset))
          << "packets " << s.packets << " max size " << s.max_size << " offset " << offset;
      }
    }
  }
}

struct ctx_deleter
{
  void operator()(ni_session_context_t *p) const { ni_device_session_context_free(p); }
};
using ctx_ptr = std::unique_ptr<ni_session_context_t, ctx_deleter>;

ctx_ptr corrected_ctx()
{
  ctx_ptr ctx(ni_device_session_context_alloc_init());
  ctx->pts_correction_last_dts = NI_NOPTS_VALUE;
  ctx->pts_correction_last_pts = NI_NOPTS_VALUE;
  ctx->last_pts = NI_NOPTS_VALUE;
  return ctx;
}

constexpr int64_t N = NI_NOPTS_VALUE;

TEST(GuessCorrectPts, Sequences)
{
  struct step
  {
    int64_t reordered, dts, expected;
  };
  struct row
  {
    const char *what;
    std::vector<step> steps;
    int faulty_pts, faulty_dts;
  };
  const row rows[] = {
    {"steady rise", {{0, 0, 0}, {10, 5, 10}, {20, 15, 20}, {30, 25, 30}}, 0, 0},
    {"both unknown", {{N, N, N}, {N, N, N}}, 0, 0},
    {"no decode time", {{40, N, 40}, {30, N, 30}, {50, N, 50}}, 1, 0},
    {"no presentation time", {{N, 7, 7}, {N, 9, 9}}, 0, 0},
    // Presentation times run backwards more often than decode times: the
    // decode time wins while it is not behind the previous output.
    {"faulty pts prefer dts", {{100, 10, 100}, {50, 60, 50}, {40, 70, 70}, {30, 80, 80}}, 3, 0},
    {"dts behind the last output", {{100, 10, 100}, {90, 20, 90}, {80, 30, 80}}, 2, 0},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    ctx_ptr ctx = corrected_ctx();
    for (const step &s : r.steps)
    {
      const int64_t pts = guess_correct_pts(ctx.get(), s.reordered, s.dts);
      EXPECT_EQ(s.expected, pts) << s.reordered << "/" << s.dts;
      ctx->last_pts = pts;
    }
    EXPECT_EQ(r.faulty_pts, ctx->pts_correction_num_faulty_pts);
    EXPECT_EQ(r.faulty_dts, ctx->pts_correction_num_faulty_dts);
  }
}

TEST(GuessCorrectPts, DecodeTimeBehindTheLastOutputKeepsTheReorderedTime)
{
  ctx_ptr ctx = corrected_ctx();
  ctx->pts_correction_num_faulty_pts = 5;
  ctx->pts_correction_last_pts = 1000;
  ctx->pts_correction_last_dts = 0;
  ctx->last_pts = 500;
  EXPECT_EQ(900, guess_correct_pts(ctx.get(), 900, 400));
  EXPECT_EQ(6, ctx->pts_correction_num_faulty_pts);
  EXPECT_EQ(500, guess_correct_pts(ctx.get(), 800, 500));
}

TEST(GuessCorrectPts, NoDecodeTimeTracksThePresentationTimeAsBoth)
{
  ctx_ptr ctx = corrected_ctx();
  EXPECT_EQ(40, guess_correct_pts(ctx.get(), 40, N));
  EXPECT_EQ(40, ctx->pts_correction_last_dts);
  EXPECT_EQ(40, ctx->pts_correction_last_pts);
  EXPECT_EQ(0, ctx->pts_correction_num_faulty_pts);
}

TEST(LowDelay, OffReturnsAtOnceWhateverTheFlag)
{
  ctx_ptr ctx(ni_device_session_context_alloc_init());
  ctx->low_delay_sync_flag = 1;
  ctx->decoder_low_delay = 1000;
  ctx->async_mode = 0;
  ni_pthread_mutex_lock(&ctx->xcoder_mutex);
  const auto t0 = std::chrono::steady_clock::now();
  low_delay_wait(ctx.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(1, ctx->low_delay_sync_flag);
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
  low_delay_signal(ctx.get());
  EXPECT_EQ(1, ctx->low_delay_sync_flag);
}

TEST(LowDelay, DeadlineClearsTheFlag)
{
  ctx_ptr ctx(ni_device_session_context_alloc_init());
  ctx->async_mode = 1;
  ctx->decoder_low_delay = 10;
  ctx->low_delay_sync_flag = 1;
  ni_pthread_mutex_lock(&ctx->xcoder_mutex);
  low_delay_wait(ctx.get());
  EXPECT_EQ(0, ctx->low_delay_sync_flag);
  // Still held once by this thread: another thread cannot take it.
  std::atomic<int> got{-1};
  std::thread([&] { got = pthread_mutex_trylock(&ctx->xcoder_mutex); }).join();
  EXPECT_NE(0, got.load());
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
}

TEST(LowDelay, SignalWakesTheWaiterBeforeTheDeadline)
{
  ctx_ptr ctx(ni_device_session_context_alloc_init());
  ctx->async_mode = 1;
  ctx->decoder_low_delay = 20000;
  ctx->low_delay_sync_flag = 1;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    ni_pthread_mutex_lock(&ctx->xcoder_mutex);
    low_delay_wait(ctx.get());
    ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
    done = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The reader takes xcoder_mutex first, as the reads and closes do.
  while (!done)
  {
    ni_pthread_mutex_lock(&ctx->xcoder_mutex);
    low_delay_signal(ctx.get());
    ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(0, ctx->low_delay_sync_flag);
}

} // namespace
