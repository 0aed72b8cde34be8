#include "engine.h"

#include <list>
#include <malloc.h>

#include "dec_engine.h"
#include "enc_engine.h"

namespace zsim {

bool codec_mode_from_name(const std::string& name, CodecMode& out) {
  if (name == "real") out = CodecMode::real;
  else if (name == "synthetic") out = CodecMode::synthetic;
  else return false;
  return true;
}

void Outbox::emit(Item item, bool counted) { emit(OutItem{std::move(item), counted, false, std::nullopt}); }

void Outbox::emit(OutItem item) {
  std::lock_guard<std::mutex> l(m_);
  items_.push_back(std::move(item));
}

void Outbox::add(Counter c, int64_t delta) {
  std::lock_guard<std::mutex> l(m_);
  delta_[c] += delta;
}

void Outbox::set(Counter c, uint32_t value) {
  std::lock_guard<std::mutex> l(m_);
  value_[c] = value;
  delta_[c] = 0;
}

struct Worker::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Job, uint64_t>> jobs;
  uint64_t posted = 0, finished = 0;
  uint64_t held = 0;                   // input bytes of queued and running jobs
  bool running = false, stop = false, ended = false;
  std::function<void()> wake;
  Outbox out;
};

namespace {

struct Retired {
  std::thread thread;
  std::shared_ptr<void> state;
  std::function<bool()> ended;
};

// At exit, threads nobody reaped are left to the process's end rather than joined or aborted.
struct RetiredList : std::list<Retired> {
  ~RetiredList() {
    for (auto& r : *this)
      if (r.thread.joinable()) r.ended() ? r.thread.join() : r.thread.detach();
  }
};

std::mutex g_retired_m;
// One trim at a time. Under the sanitizers the C library's allocator is never set up by an
// allocation, so the first trim sets it up, and that is not safe to do from two threads at once:
// sessions ending together (a daemon stopping with several open) crashed in the trim.
std::mutex g_trim_m;
RetiredList g_retired;

}  // namespace

Worker::Worker(std::function<void()> wake) : st_(std::make_shared<State>()) {
  st_->wake = std::move(wake);
}

Worker::~Worker() {
  if (!st_) return;
  {
    std::lock_guard<std::mutex> l(st_->m);
    st_->stop = true;
    st_->out.cancelled_.store(true, std::memory_order_relaxed);
  }
  st_->cv.notify_all();
  // The thread starts with the first job; a worker that never got one has none.
}

// The thread is started lazily and handed to the retired list when the worker goes, so that
// neither the start nor the end of a session waits for it.
uint64_t Worker::post(Job job, uint64_t bytes) {
  State& s = *st_;
  uint64_t seq;
  bool start = false;
  {
    std::lock_guard<std::mutex> l(s.m);
    seq = ++s.posted;
    s.held += bytes;
    s.jobs.emplace_back(std::move(job), bytes);
    start = seq == 1;
  }
  if (start) {
    std::shared_ptr<State> st = st_;
    std::thread t([st] {
      std::unique_lock<std::mutex> l(st->m);
      for (;;) {
        st->cv.wait(l, [&] { return st->stop || !st->jobs.empty(); });
        if (st->stop) {
          // Dropped, not run; what they hold (a codec, say) is released here, off the FUSE thread.
          auto dropped = std::move(st->jobs);
          st->jobs.clear();
          l.unlock();
          dropped.clear();
          l.lock();
          break;
        }
        auto [j, b] = std::move(st->jobs.front());
        st->jobs.pop_front();
        st->running = true;
        l.unlock();
        j(st->out);
        j = nullptr;  // what the job captured goes on this thread, not the next poster's
        l.lock();
        st->running = false;
        st->held -= b;
        ++st->finished;
        if (st->wake) {
          l.unlock();
          st->wake();
          l.lock();
        }
      }
      l.unlock();
      // The session's coding state and buffers are gone. The allocator keeps what was freed in
      // its arenas (one per thread that ever allocated) unless asked, and a daemon that serves
      // session after session would keep the peak of every arena. Trimmed before the thread
      // says it has ended: whoever joins ended threads (the daemon's main loop) never waits for it.
      {
        std::lock_guard<std::mutex> trim(g_trim_m);
        malloc_trim(0);
      }
      l.lock();
      st->ended = true;
    });
    std::lock_guard<std::mutex> l(g_retired_m);
    g_retired.push_back({std::move(t), st, [st] {
                           std::lock_guard<std::mutex> sl(st->m);
                           return st->ended;
                         }});
  } else {
    s.cv.notify_one();
  }
  return seq;
}

bool Worker::done(uint64_t seq) const {
  std::lock_guard<std::mutex> l(st_->m);
  // Jobs dropped by a stop count as done: nobody waits for them any more.
  return st_->finished >= seq || st_->stop;
}

bool Worker::idle() const {
  std::lock_guard<std::mutex> l(st_->m);
  return st_->jobs.empty() && !st_->running;
}

uint64_t Worker::input_bytes() const {
  std::lock_guard<std::mutex> l(st_->m);
  return st_->held;
}

void Worker::note(Counter c, int64_t delta) { st_->out.add(c, delta); }

void Worker::collect(std::deque<OutItem>& out, std::array<uint32_t, counter_count>& counters) {
  Outbox& o = st_->out;
  std::lock_guard<std::mutex> l(o.m_);
  for (auto& i : o.items_) out.push_back(std::move(i));
  o.items_.clear();
  for (unsigned c = 0; c < counter_count; ++c) {
    if (o.value_[c]) counters[c] = *o.value_[c];
    o.value_[c].reset();
    counters[c] = static_cast<uint32_t>(int64_t(counters[c]) + o.delta_[c]);
    o.delta_[c] = 0;
  }
}

// Only threads of workers already destroyed are in the list with a stop flag; a live worker's
// thread never ends, so it is never joined here before its worker goes.
void reap_workers(bool all) {
  std::list<Retired> done;
  {
    std::lock_guard<std::mutex> l(g_retired_m);
    for (auto it = g_retired.begin(); it != g_retired.end();) {
      if (all || it->ended()) {
        done.splice(done.end(), g_retired, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : done)
    if (r.thread.joinable()) r.thread.join();
}

std::unique_ptr<Engine> make_engine(EngineEnv env, Kind kind, uint32_t codec) {
  if (kind == Kind::encoder) return make_encoder_engine(std::move(env), codec);
  return make_decoder_engine(std::move(env), codec);
}

}  // namespace zsim
