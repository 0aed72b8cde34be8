// The engines' worker: jobs run in order off the caller's thread, their output and counter
// changes arrive in order through collect, and a worker goes without waiting for its job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <thread>

#include "engine.h"

using namespace zsim;
using namespace std::chrono_literals;

namespace {

// Posts small jobs to a Worker and watches them from the calling thread. A job writes items and
// counter changes to its Outbox, and nothing reaches the caller's own queue and counters until
// collect() is called. post() returns a ticket for done(), and input_bytes() tracks the input size
// given with each job. Atomics used as gates keep a job running while the test looks at the state
// around it.
Item bytes(uint8_t v) { return std::make_shared<const std::vector<uint8_t>>(1, v); }

// Waits up to 2000 rounds of at least 1 ms and then returns a last call of f. Since f may run
// again after it was true, it must be repeatable.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  return f();
}

// The allocator trim a worker runs once its session has ended, held here while a test asks. Never
// destroyed: the threads of earlier tests' workers may still trim while the program exits.
struct TrimGate {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, entered = false;
};
TrimGate& trim_gate() {
  static TrimGate* g = new TrimGate;
  return *g;
}

void hold_trim(bool hold) {
  TrimGate& g = trim_gate();
  {
    std::lock_guard<std::mutex> l(g.m);
    g.hold = hold;
    g.entered = false;
  }
  g.cv.notify_all();
}

}  // namespace

extern "C" int malloc_trim(size_t) noexcept {
  TrimGate& g = trim_gate();
  std::unique_lock<std::mutex> l(g.m);
  if (!g.hold) return 0;
  g.entered = true;
  g.cv.notify_all();
  g.cv.wait(l, [&] { return !g.hold; });
  return 0;
}

TEST(Worker, JobsRunInOrderAndHandBackItemsAndCounters) {
  std::atomic<int> wakes{0};
  Worker w([&] { ++wakes; });
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  uint64_t last = 0;
  for (uint8_t i = 0; i < 5; ++i)
    last = w.post(
        [i, caller, &elsewhere](Outbox& o) {
          elsewhere = std::this_thread::get_id() != caller;
          o.emit(bytes(i), i % 2 == 0);
          o.add(frames_completed, 1);
        },
        100);
  // Jobs run in posting order, so the last ticket being done means that all five are.
  ASSERT_TRUE(eventually([&] { return w.done(last); }));
  EXPECT_TRUE(elsewhere);
  EXPECT_EQ(w.input_bytes(), 0u) << "input is released once its job ran";
  EXPECT_TRUE(w.idle());
  // Read right after the wait, so a job's wake must come no later than its ticket counts as done.
  EXPECT_EQ(wakes.load(), 5);
  std::deque<OutItem> out;
  std::array<uint32_t, counter_count> counters{};
  counters[frames_completed] = 2;
  w.note(frames_input, 3);
  w.collect(out, counters);
  ASSERT_EQ(out.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*out[i].data)[0], i);
    EXPECT_EQ(out[i].counted, i % 2 == 0);
  }
  // Collecting adds to what the caller already had, 2 + 5 = 7. The second collect below must leave
  // the 7 alone.
  EXPECT_EQ(counters[frames_completed], 7u);
  EXPECT_EQ(counters[frames_input], 3u);
  w.collect(out, counters);
  EXPECT_EQ(out.size(), 5u) << "collected items are not handed out twice";
  EXPECT_EQ(counters[frames_completed], 7u);
}

TEST(Worker, HeldInputCountsUntilTheJobRan) {
  std::atomic<bool> release{false};
  Worker w({});
  // Holds the worker inside this job until release is set, so the sum below, 4096 + 8192 = 12288,
  // covers both the running job and the queued one.
  const uint64_t a = w.post([&](Outbox&) { while (!release) std::this_thread::sleep_for(1ms); }, 4096);
  w.post([](Outbox& o) { o.set(lookahead_delay, 9); }, 8192);
  EXPECT_EQ(w.input_bytes(), 12288u);
  EXPECT_FALSE(w.done(a));
  release = true;
  ASSERT_TRUE(eventually([&] { return w.idle(); }));
  EXPECT_EQ(w.input_bytes(), 0u);
  std::deque<OutItem> out;
  std::array<uint32_t, counter_count> counters{};
  counters[lookahead_delay] = 4;
  w.collect(out, counters);
  EXPECT_EQ(counters[lookahead_delay], 9u) << "a gauge replaces the value";
}

TEST(Worker, GoingAwayDoesNotWaitForTheRunningJobAndDropsTheQueue) {
  std::atomic<bool> release{false}, second_ran{false};
  auto w = std::make_unique<Worker>(std::function<void()>{});
  w->post([&](Outbox& o) {
    while (!release) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(o.cancelled());
  });
  w->post([&](Outbox&) { second_ran = true; });
  const auto t0 = std::chrono::steady_clock::now();
  // The first job still spins on release here, so a destructor that joined the thread would never
  // return.
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  release = true;
  // The job refers to locals of this function, so it has to be finished before they go out of
  // scope.
  reap_workers(true);
  EXPECT_FALSE(second_ran);
}

// Threads of ended sessions are joined on the daemon's main loop: one that is still giving memory
// back to the system is not ended yet, so that the loop never waits for it.
TEST(Worker, JoiningEndedWorkersDoesNotWaitForTheirTrim) {
  hold_trim(true);
  struct Release {
    ~Release() { hold_trim(false); }
  } release;
  auto w = std::make_unique<Worker>(std::function<void()>{});
  w->post([](Outbox&) {});
  w.reset();
  {
    TrimGate& g = trim_gate();
    std::unique_lock<std::mutex> l(g.m);
    ASSERT_TRUE(g.cv.wait_for(l, 10s, [&] { return g.entered; })) << "the ended worker never trimmed";
  }
  std::atomic<bool> reaped{false};
  std::thread reaper([&] {
    reap_workers(false);
    reaped = true;
  });
  const bool returned = eventually([&] { return reaped.load(); });
  hold_trim(false);
  reaper.join();
  EXPECT_TRUE(returned) << "joining ended workers waited for a trim";
  reap_workers(true);
}
