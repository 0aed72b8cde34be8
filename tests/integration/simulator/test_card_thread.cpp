// A card's serving thread: jobs of a card never overlap and never overtake one another, whether
// a receiving thread runs one in place (run_here) or the card's thread runs it, and a card thread
// that goes runs everything posted to it first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "card_thread.h"

using zsim::CardThread;

namespace {

// Keeps a job running until opened, so that a test can act while the job holds its card.
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> l(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

class Log {
 public:
  void add(int v) {
    std::lock_guard<std::mutex> l(m_);
    order_.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> l(m_);
    return order_;
  }

 private:
  std::mutex m_;
  std::vector<int> order_;
};

// Returns once every job posted to `t` before it has run.
void drain(CardThread& t) {
  std::promise<void> done;
  t.post([&] { done.set_value(); });
  done.get_future().wait();
}

// As the daemon hands a card its requests: in place when the card is idle, else queued.
template <typename F>
void serve(CardThread& t, F job) {
  if (!t.run_here(job)) t.post(job);
}

TEST(SimCardThread, ARequestWaitsForEveryEarlierOneOfItsCard) {
  CardThread t;
  Log log;
  const auto caller = std::this_thread::get_id();
  std::thread::id in_place;
  EXPECT_TRUE(t.run_here([&] { in_place = std::this_thread::get_id(); }));  // idle: no hand-over
  EXPECT_EQ(in_place, caller);

  // A request served in place holds the card: later ones queue, and run after it, in order.
  Gate first;
  std::thread receiver([&] {
    EXPECT_TRUE(t.run_here([&] {
      log.add(1);
      first.hold();
      log.add(2);
    }));
  });
  first.wait_entered();
  EXPECT_FALSE(t.run_here([&] { log.add(-1); }));
  std::thread::id queued_on;
  t.post([&] {
    queued_on = std::this_thread::get_id();
    log.add(3);
  });
  t.post([&] { log.add(4); });
  // Time for a card thread that would not wait to run them now (it must wait).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.open();
  receiver.join();
  drain(t);
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(queued_on, caller);

  // A request the card's thread runs holds the card as well.
  Gate second;
  t.post([&] { second.hold(); });
  second.wait_entered();
  EXPECT_FALSE(t.run_here([&] { log.add(-2); }));
  second.open();
  drain(t);
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 3, 4}));
}

// Several receiving threads hand one card requests as fast as they can: no two of its jobs run
// at once, and each thread's requests run in the order it handed them over.
TEST(SimCardThread, ReceiversAtOnceNeitherOverlapNorReorder) {
  constexpr int kThreads = 4, kJobs = 3000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0}, reordered{0};
  std::vector<int> last(kThreads, -1);  // touched by the card's jobs only
  std::vector<int> ran(kThreads, 0);
  {
    CardThread t;
    std::vector<std::thread> receivers;
    for (int r = 0; r < kThreads; ++r)
      receivers.emplace_back([&, r] {
        for (int n = 0; n < kJobs; ++n)
          serve(t, [&, r, n] {
            if (inside.fetch_add(1) != 0) overlaps++;
            if (last[size_t(r)] != n - 1) reordered++;
            last[size_t(r)] = n;
            ran[size_t(r)]++;
            inside.fetch_sub(1);
          });
      });
    for (auto& th : receivers) th.join();
  }  // the card thread runs what is still queued before it goes
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(reordered.load(), 0);
  for (int r = 0; r < kThreads; ++r) EXPECT_EQ(ran[size_t(r)], kJobs) << "receiver " << r;
}

TEST(SimCardThread, AStoppingCardThreadRunsWhatWasPostedFirst) {
  auto t = std::make_unique<CardThread>();
  Gate busy;
  std::atomic<int> ran{0};
  t->post([&] { busy.hold(); });
  for (int i = 0; i < 50; ++i) t->post([&] { ran++; });
  busy.wait_entered();
  // Opened while the destructor waits (most likely): the queued jobs must still run.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    busy.open();
  });
  t.reset();
  opener.join();
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
