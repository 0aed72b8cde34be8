// One thread per card that serves the card's requests in the order they arrived, so that a slow
// request of one card never holds another card's, while the requests of a card (and so of each
// of its sessions) keep their order. Jobs take the card's lock around their use of the card;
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
  // The lock of the card this thread serves; its jobs take it around their use of the card.
  std::mutex& card_lock() { return card_m_; }

 private:
  void run();

  std::mutex card_m_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zsim
