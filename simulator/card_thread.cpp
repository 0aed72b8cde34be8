#include "card_thread.h"

namespace zsim {

CardThread::CardThread() : thread_([this] { run(); }) {}

CardThread::~CardThread() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void CardThread::post(Job job) {
  {
    std::lock_guard<std::mutex> l(m_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool CardThread::claim() {
  std::lock_guard<std::mutex> l(m_);
  if (!jobs_.empty() || running_ || in_place_) return false;
  in_place_ = true;
  return true;
}

void CardThread::release() {
  bool posted;
  {
    std::lock_guard<std::mutex> l(m_);
    in_place_ = false;
    posted = !jobs_.empty();
  }
  if (posted) cv_.notify_one();  // what was posted meanwhile may run now; else no wake-up
}

void CardThread::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [&] { return (stop_ && jobs_.empty()) || (!jobs_.empty() && !in_place_); });
    if (jobs_.empty()) return;  // stopped, and nothing is left unanswered
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    l.unlock();
    job();
    job = nullptr;
    l.lock();
    running_ = false;
  }
}

}  // namespace zsim
