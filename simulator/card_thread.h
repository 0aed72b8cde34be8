// One thread per card that serves the card's requests in the order they arrived, so that a slow
// request of one card never holds another card's, while the requests of a card (and so of each
// of its sessions) keep their order: a job runs only after every job posted before it, whether
// this thread or the receiving one (run_here) runs it. Jobs take the card's lock around their use of the card;
// whoever else touches the card (the control file, the daemon's reply bookkeeping) takes the
// same lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zsim {

class CardThread {
 public:
  using Job = std::function<void()>;
  CardThread();
  // Runs what is queued, then joins.
  ~CardThread();
  CardThread(const CardThread&) = delete;
  CardThread& operator=(const CardThread&) = delete;

  void post(Job job);
  // Runs `job` on the calling thread when nothing of the card is queued or running (true), so
  // that a card without a backlog costs no hand-over; false: the caller posts it.
  template <typename F>
  bool run_here(F&& job) {
    if (!claim()) return false;
    struct Release {
      CardThread* t;
      ~Release() { t->release(); }
    } release{this};
    job();
    return true;
  }
  // The lock of the card this thread serves; its jobs take it around their use of the card.
  std::mutex& card_lock() { return card_m_; }

 private:
  bool claim();
  void release();
  void run();

  std::mutex card_m_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool running_ = false;               // this thread runs a job
  bool in_place_ = false;              // another thread runs one (run_here)
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zsim
