// The daemon: serves the card files and the control file over FUSE (low-level API; a few threads
// receive the requests, so that the kernel's copies of request data run in parallel, and answer
// the control file; a thread per card serves that card's requests in the order received; replies
// deferred when a delay is asked for), attaches the loop devices and sets up the pool.
#define FUSE_USE_VERSION 314
#include "daemon.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "card_thread.h"
#include "control.h"
#include "device.h"
#include "engine.h"
#include "loopdev.h"
#include "pool.h"
#include "reaper.h"
#include "state.h"

namespace zsim {

namespace {

// Inode 1 is FUSE's root. Card i has inode 3 + i, so card2 is inode 5, and subtracting kCardIno0
// gives the index into Server::cards again.
constexpr fuse_ino_t kRootIno = 1, kCtlIno = 2, kCardIno0 = 3;
constexpr std::chrono::seconds kLongestWait{60};
constexpr const char* kCtlName = "ctl";

// One per open of the control file: a write leaves its reply here and reads on the same descriptor
// fetch it, so a client must keep that descriptor open between the two.
struct CtlHandle {
  std::string reply;
};

// An answer that is ready but may be sent later. A nonzero err, a positive errno, wins; otherwise
// is_write chooses between the byte count and the data.
struct Deferred {
  fuse_req_t req;
  int err;
  std::vector<uint8_t> data;
  size_t written;
  bool is_write;
};

// A reply held until a session's engine has run a job (see engine.h).
struct Waiting {
  // Not owned. Server::cards keeps the device until the waiting replies have been answered.
  Device* card;
  Device::Wait wait;
  Deferred d;
  Clock::time_point until;             // a codec that never gets ready must not hold the client
};

// Receive buffers handed back by the card threads, for the next receive (libfuse allocates them
// all of one size); a few are kept, so that no request pays for fresh pages.
class ReceiveBuffers {
 public:
  ReceiveBuffers() = default;
  ReceiveBuffers(const ReceiveBuffers&) = delete;
  ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;
  ~ReceiveBuffers() {
    for (void* p : kept_) free(p);
  }
  void* take() {
    std::lock_guard<std::mutex> l(m_);
    if (kept_.empty()) return nullptr;
    void* p = kept_.back();
    kept_.pop_back();
    return p;
  }
  void give(void* p) {
    if (!p) return;
    {
      std::lock_guard<std::mutex> l(m_);
      if (kept_.size() < 32) {
        kept_.push_back(p);
        return;
      }
    }
    free(p);
  }

 private:
  std::mutex m_;
  std::vector<void*> kept_;
};

struct Server {
  DaemonConfig cfg;
  Trace trace;
  std::vector<std::unique_ptr<Device>> cards;
  ReceiveBuffers buffers;
  // After the cards, so that they go first: their jobs use the cards.
  std::vector<std::unique_ptr<CardThread>> threads;
  std::unique_ptr<Control> control;
  // Replies held back, filled by the card threads and the receiving thread; lock before any card.
  std::mutex replies_m;
  std::multimap<Clock::time_point, Deferred> deferred;
  std::vector<Waiting> waiting;
  int wake_fd = -1;                    // the main thread looks at the held replies again
  std::mutex ctl_m;                    // the control file's handles; before any card
  fuse_session* se = nullptr;
  std::atomic<bool> mount_gone{false};  // a receiving thread found the FUSE device closed
};

// The receive buffer of the request this thread handles; a card write takes it over.
thread_local fuse_buf* t_receiving = nullptr;
thread_local bool t_buffer_taken = false;

Server* server(fuse_req_t req) { return static_cast<Server*>(fuse_req_userdata(req)); }

// Adds one to an eventfd, which any thread may do. Several calls before the loop reads merge into
// one wake-up, so the reader must look at all the state and not count events.
void notify(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

std::string card_name(size_t i) { return "card" + std::to_string(i); }

bool fill_attr(Server* s, fuse_ino_t ino, struct stat& st) {
  st = {};
  st.st_ino = ino;
  st.st_uid = 0;
  st.st_gid = 0;
  st.st_atime = st.st_mtime = st.st_ctime = time(nullptr);
  if (ino == kRootIno) {
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
    return true;
  }
  if (ino == kCtlIno) {
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    return true;
  }
  // The lower bound is tested first because inodes are unsigned: for a smaller number the
  // subtraction would wrap round to a huge index.
  if (ino >= kCardIno0 && ino - kCardIno0 < s->cards.size()) {
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(kCardBytes);
    st.st_blksize = 4096;
    st.st_blocks = 0;  // sparse
    return true;
  }
  return false;
}

void op_init(void*, fuse_conn_info* conn) {
  conn->max_write = 1u << 20;
  // The loop devices' direct I/O reaches us as background requests, of which the kernel keeps
  // only this many outstanding per mount, across every card: enough for many sessions on each.
  conn->max_background = 256;
  conn->congestion_threshold = 192;
  conn->want &= ~FUSE_CAP_SPLICE_READ;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server* s = server(req);
  fuse_entry_param e{};
  fuse_ino_t ino = 0;
  if (parent == kRootIno) {
    if (strcmp(name, kCtlName) == 0) ino = kCtlIno;
    for (size_t i = 0; i < s->cards.size() && !ino; ++i)
      if (card_name(i) == name) ino = kCardIno0 + i;
  }
  if (!ino) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  e.ino = ino;
  // In seconds. The set of cards, their names and their sizes stay fixed while the daemon serves,
  // so the kernel may keep these answers for an hour.
  e.attr_timeout = e.entry_timeout = 3600;
  fill_attr(s, ino, e.attr);
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (!fill_attr(server(req), ino, st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 3600);
}

// Truncation of the control file (shell redirection) is accepted and means nothing.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
  struct stat st;
  // Card files are treated the same way: nothing is changed, and the reply carries the fixed
  // attributes again, full size included.
  if (!fill_attr(server(req), ino, st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 3600);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  Server* s = server(req);
  if (ino != kRootIno) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", kRootIno}, {"..", kRootIno}, {kCtlName, kCtlIno}};
  for (size_t i = 0; i < s->cards.size(); ++i) names.emplace_back(card_name(i), kCardIno0 + i);
  std::vector<char> buf(size);
  size_t used = 0;
  // The offset is the index of the entry to resume at, and each entry carries the index after its
  // own. With two cards there are five names, and offset 3 resumes at card0.
  for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
    struct stat st{};
    fill_attr(s, names[i].second, st);
    size_t n = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(), &st,
                                 static_cast<off_t>(i + 1));
    // fuse_add_direntry returns the space an entry needs even when it does not fit and was not
    // stored, so such an entry is left for the next call. Once the offset is past the last name,
    // the empty reply marks the end of the directory.
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Server* s = server(req);
  struct stat st;
  if (!fill_attr(s, ino, st) || ino == kRootIno) {
    fuse_reply_err(req, ino == kRootIno ? EISDIR : ENOENT);
    return;
  }
  // Every reply must come from the device model, never from a cache.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // A close must never wait for this daemon: it may be the daemon itself, dying.
  fi->noflush = 1;
  fi->fh = 0;
  if (ino == kCtlIno) fi->fh = reinterpret_cast<uint64_t>(new CtlHandle);
  // When the open reply cannot be delivered no release follows, so the handle has to be freed
  // here.
  if (fuse_reply_open(req, fi) != 0 && fi->fh) delete reinterpret_cast<CtlHandle*>(fi->fh);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == kCtlIno && fi->fh) delete reinterpret_cast<CtlHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// O_SYNC makes the kernel ask; after the first ENOSYS it stops asking.
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, ENOSYS); }

// Answers the request, which FUSE allows once only; callers drop the Deferred afterwards.
void reply_now(Deferred& d) {
  if (d.err) fuse_reply_err(d.req, d.err);
  else if (d.is_write) fuse_reply_write(d.req, d.written);
  else fuse_reply_buf(d.req, reinterpret_cast<const char*>(d.data.data()), d.data.size());
}

// `us`: the card's reply delay, read under its lock. With replies_m held.
void finish_locked(Server* s, Deferred d, uint32_t us) {
  if (us == 0) {
    reply_now(d);
    return;
  }
  s->deferred.emplace(Clock::now() + std::chrono::microseconds(us), std::move(d));
}

// On a card thread, without the card's lock.
void finish_request(Server* s, Deferred d, uint32_t us) {
  if (us == 0) {
    reply_now(d);
    return;
  }
  {
    std::lock_guard<std::mutex> l(s->replies_m);
    finish_locked(s, std::move(d), us);
  }
  notify(s->wake_fd);
}

// A control line sees every card at rest.
std::string apply_control(Server* s, const std::string& line) {
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(s->threads.size());
  for (auto& t : s->threads) held.emplace_back(t->card_lock());
  return s->control->apply(line);
}

// An allocation that fails fails its request, never the daemon.
void out_of_memory(fuse_req_t req, const char* what, off_t off, size_t size) {
  // Building the message allocates too. If that fails as well, the log line is lost but the client
  // still gets its ENOMEM.
  try {
    log_line(std::string("out of memory for a ") + what + " of " + std::to_string(size) + " bytes at " +
             std::to_string(off));
  } catch (const std::bad_alloc&) {
  }
  fuse_reply_err(req, ENOMEM);
}

// One request of a card, on its thread or in place (CardThread::run_here).
void serve_read(Server* s, fuse_req_t req, size_t index, off_t off, size_t size) {
  Device& card = *s->cards[index];
  Deferred d{req, 0, {}, 0, false};
  uint32_t us = 0;
  try {
    d.data.resize(size);
    std::lock_guard<std::mutex> l(s->threads[index]->card_lock());
    const int rc = card.read(static_cast<uint64_t>(off), size, d.data.data());
    if (rc < 0) d.err = -rc;
    us = card.delay_us();
  } catch (const std::bad_alloc&) {
    out_of_memory(req, "read", off, size);
    return;
  }
  finish_request(s, std::move(d), us);
}

void serve_write(Server* s, fuse_req_t req, size_t index, off_t off, const uint8_t* data, size_t size) {
  Device& card = *s->cards[index];
  std::unique_lock<std::mutex> l(s->threads[index]->card_lock());
  int rc;
  try {
    rc = card.write(static_cast<uint64_t>(off), data, size);
  } catch (const std::bad_alloc&) {
    l.unlock();
    out_of_memory(req, "write", off, size);
    return;
  }
  Deferred d{req, rc < 0 ? -rc : 0, {}, size, true};
  const auto w = card.take_wait();
  const bool over = !w || card.wait_over(*w);
  const uint32_t us = card.delay_us();
  l.unlock();
  if (!over) {
    {
      std::lock_guard<std::mutex> r(s->replies_m);
      s->waiting.push_back({&card, *w, std::move(d), Clock::now() + kLongestWait});
    }
    notify(s->wake_fd);
    return;
  }
  finish_request(s, std::move(d), us);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Server* s = server(req);
  if (ino == kCtlIno) {
    auto* h = reinterpret_cast<CtlHandle*>(fi->fh);
    std::lock_guard<std::mutex> l(s->ctl_m);
    const std::string& r = h ? h->reply : std::string();
    if (off < 0 || static_cast<size_t>(off) >= r.size()) {
      fuse_reply_buf(req, nullptr, 0);
      return;
    }
    fuse_reply_buf(req, r.data() + off, std::min(size, r.size() - static_cast<size_t>(off)));
    return;
  }
  if (ino < kCardIno0 || ino - kCardIno0 >= s->cards.size() || off < 0) {
    fuse_reply_err(req, EIO);
    return;
  }
  // Past the card's end a block device reads nothing, across it up to the end.
  if (static_cast<uint64_t>(off) >= kCardBytes) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  size = static_cast<size_t>(std::min<uint64_t>(size, kCardBytes - static_cast<uint64_t>(off)));
  const size_t index = ino - kCardIno0;
  CardThread& t = *s->threads[index];
  auto serve = [s, req, index, size, off] { serve_read(s, req, index, off, size); };
  if (t.run_here(serve)) return;
  try {
    t.post(serve);
  } catch (const std::bad_alloc&) {
    out_of_memory(req, "read", off, size);
  }
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info* fi) {
  Server* s = server(req);
  if (ino == kCtlIno) {
    auto* h = reinterpret_cast<CtlHandle*>(fi->fh);
    std::lock_guard<std::mutex> l(s->ctl_m);
    std::string text(buf, size);
    std::string reply;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.find_first_not_of(" \t\r") != std::string::npos) {
        if (!reply.empty()) reply += "\n";
        reply += apply_control(s, line);
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (reply.empty()) reply = apply_control(s, "");
    if (h) h->reply = reply + "\n";
    fuse_reply_write(req, size);
    return;
  }
  if (ino < kCardIno0 || ino - kCardIno0 >= s->cards.size() || off < 0) {
    fuse_reply_err(req, EIO);
    return;
  }
  const size_t index = ino - kCardIno0;
  CardThread& t = *s->threads[index];
  if (t.run_here([&] { serve_write(s, req, index, off, reinterpret_cast<const uint8_t*>(buf), size); })) return;
  // Queued: the data stays where it was received, the card thread takes over the receive buffer
  // (when the data lies in it) and hands it back.
  fuse_buf* in = t_receiving;
  const char* mem = in ? static_cast<const char*>(in->mem) : nullptr;
  const bool inside = mem && buf >= mem && size <= in->size && buf - mem <= static_cast<ptrdiff_t>(in->size - size);
  void* owned = inside ? in->mem : nullptr;
  std::vector<uint8_t> copy;
  try {
    if (!inside) {
      copy.assign(buf, buf + size);
      buf = reinterpret_cast<const char*>(copy.data());
    }
    t.post([s, req, index, size, off, buf, owned, copy = std::move(copy)] {
      struct Received {
        Server* s;
        void* p;
        ~Received() { s->buffers.give(p); }
      } received{s, owned};
      serve_write(s, req, index, off, reinterpret_cast<const uint8_t*>(buf), size);
    });
    if (inside) t_buffer_taken = true;
  } catch (const std::bad_alloc&) {
    out_of_memory(req, "write", off, size);
  }
}

// A worker ran a job: the replies that waited for one may go.
void engines_moved(Server* s) {
  {
    std::lock_guard<std::mutex> r(s->replies_m);
    const auto now = Clock::now();
    for (auto it = s->waiting.begin(); it != s->waiting.end();) {
      bool over;
      uint32_t us;
      {
        std::lock_guard<std::mutex> l(s->threads[it->card->index()]->card_lock());
        over = it->card->wait_over(it->wait);
        us = it->card->delay_us();
      }
      if (!over && now >= it->until)
        log_line("card " + std::to_string(it->card->index()) + ": session " + std::to_string(it->wait.session) +
                 ": its engine is not ready after " + std::to_string(kLongestWait.count()) +
                 " s; the command is answered anyway");
      if (over || now >= it->until) {
        Deferred d = std::move(it->d);
        it = s->waiting.erase(it);
        finish_locked(s, std::move(d), us);
      } else {
        ++it;
      }
    }
  }
  reap_workers(false);
}

enum class Received { one, none, gone };

// Takes one request off the FUSE device (non-blocking) and handles it.
Received receive_one(Server* s, fuse_buf& buf) {
  if (!buf.mem) buf.mem = s->buffers.take();
  const int res = fuse_session_receive_buf(s->se, &buf);
  if (res == -EAGAIN || res == -EINTR) return Received::none;
  if (res <= 0) return Received::gone;
  t_receiving = &buf;
  t_buffer_taken = false;
  fuse_session_process_buf(s->se, &buf);
  t_receiving = nullptr;
  if (t_buffer_taken) buf.mem = nullptr;  // a card thread hands it back
  return Received::one;
}

// What a receiving thread waits on: the FUSE device, watched exclusively, and `stop_fd`. The
// exclusive watch makes a request wake one thread waiting in epoll_wait instead of every one
// (a thread waiting in poll on the epoll descriptor would be woken all the same); -1 when it
// cannot be set up.
int receive_watch(int fuse_fd, int stop_fd) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  epoll_event dev{}, stop{};
  dev.events = EPOLLIN | EPOLLEXCLUSIVE;
  dev.data.fd = fuse_fd;
  stop.events = EPOLLIN;
  stop.data.fd = stop_fd;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fuse_fd, &dev) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
    close(ep);
    return -1;
  }
  return ep;
}

// A receiving thread, until `stop_fd` is signalled or the mount goes; the main thread hears of
// the latter through `s->mount_gone` and its wake-up descriptor.
void receive_loop(Server* s, int fuse_fd, int stop_fd) {
  fuse_buf buf{};
  const int watch = receive_watch(fuse_fd, stop_fd);
  for (;;) {
    bool request = false, stop = false, broken = false;
    if (watch >= 0) {
      epoll_event ev[2];
      const int n = epoll_wait(watch, ev, 2, -1);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (ev[i].data.fd == stop_fd) stop = true;
        else request = true;  // readable, or the device's error, which the read reports
      }
    } else {
      pollfd fds[2] = {{fuse_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      stop = fds[1].revents & POLLIN;
      request = fds[0].revents & POLLIN;
      broken = fds[0].revents & (POLLERR | POLLHUP | POLLNVAL);
    }
    if (stop) break;
    if (broken || (request && receive_one(s, buf) == Received::gone)) {
      s->mount_gone = true;
      notify(s->wake_fd);
      break;
    }
  }
  if (watch >= 0) close(watch);
  free(buf.mem);
}

// Operations left null here are answered by libfuse itself.
const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops o{};
  o.init = op_init;
  o.lookup = op_lookup;
  o.getattr = op_getattr;
  o.setattr = op_setattr;
  o.readdir = op_readdir;
  o.open = op_open;
  o.release = op_release;
  o.flush = op_flush;
  o.fsync = op_fsync;
  o.read = op_read;
  o.write = op_write;
  return o;
}();

}  // namespace

int run_daemon(const DaemonConfig& cfg, int ready_fd) {
  // The AV1 encoder logs at start-up unless told otherwise; set while only this thread runs.
  setenv("SVT_LOG", "1", 0);
  const std::string owner = pool_owner(getpid(), process_start_time(getpid()), cfg.mount_dir);
  Reaper reaper;
  std::string reaper_error;
  const bool reaper_started = reaper.start(owner, reaper_error);
  Server srv;
  srv.cfg = cfg;
  for (size_t i = 0; i < cfg.firmware.size(); ++i)
    srv.cards.push_back(std::make_unique<Device>(static_cast<unsigned>(i), -1, cfg.firmware[i], &srv.trace));
  srv.control = std::make_unique<Control>(srv.cards, srv.trace);
  const int engine_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  srv.wake_fd = engine_fd;
  CodecMode mode = CodecMode::real;
  codec_mode_from_name(cfg.codec, mode);
  for (auto& card : srv.cards)
    card->engine_factory = [mode, engine_fd](Device& d, Session& s) {
      EngineEnv e;
      e.card = d.index();
      e.session = s.id;
      e.firmware_api = d.firmware_api();
      e.mode = mode;
      e.wake = [engine_fd] { notify(engine_fd); };
      e.switches = s.switches;
      return make_engine(std::move(e), s.kind, s.codec);
    };

  auto fail_ready = [&](const std::string& msg) {
    const std::string m = "error: " + msg + "\n";
    (void)!::write(ready_fd, m.data(), m.size());
    close(ready_fd);
    return 1;
  };

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  // Started with the signals blocked, as every thread must be (they arrive on sig_fd).
  for (size_t i = 0; i < srv.cards.size(); ++i) srv.threads.push_back(std::make_unique<CardThread>());
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int owner_fd = cfg.owner > 0 ? static_cast<int>(syscall(SYS_pidfd_open, cfg.owner, 0)) : -1;

  // Nothing of the state directory's name goes into the mount options.
  std::vector<std::string> argv_s = {"zovoro-sim", "-o", "fsname=zovoro-sim,subtype=zovoro,default_permissions"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  if (!reaper_started) return fail_ready(reaper_error);
  srv.se = fuse_session_new(&args, &kOps, sizeof kOps, &srv);
  if (!srv.se) return fail_ready("cannot create the FUSE session");
  if (fuse_session_mount(srv.se, cfg.mount_dir.c_str()) != 0) {
    fuse_session_destroy(srv.se);
    return fail_ready("cannot mount " + cfg.mount_dir + " (is /dev/fuse usable?)");
  }

  StateFile st;
  st.pid = getpid();
  st.start_time = process_start_time(st.pid);
  st.reaper = reaper.pid();
  st.reaper_start_time = process_start_time(st.reaper);
  st.mount = cfg.mount_dir;
  write_state(cfg.state_dir, st);

  std::vector<Loop> loops(srv.cards.size());
  std::vector<PoolCard> pool_cards;
  std::string setup_error;
  // Attaching opens the card files, which this thread has to serve: set up beside the loop.
  std::thread setup([&] {
    for (size_t i = 0; i < srv.cards.size(); ++i) {
      const std::string file = cfg.mount_dir + "/" + card_name(i);
      if (loop_attach(file, loops[i], setup_error) != 0) break;
      if (!reaper.hold(loops[i].fd)) {
        setup_error = "the reaper took no reference to " + loops[i].node;
        break;
      }
      pool_cards.push_back({loops[i].node, firmware_revision(cfg.firmware[i]), -1});
      st.cards.push_back({static_cast<unsigned>(i), -1, loops[i].node, cfg.firmware[i], file});
      write_state(cfg.state_dir, st);
    }
    if (setup_error.empty() && pool_setup(pool_cards, owner, st.created, setup_error) == 0) {
      for (size_t i = 0; i < pool_cards.size(); ++i) st.cards[i].guid = pool_cards[i].guid;
    }
    write_state(cfg.state_dir, st);
    notify(wake_fd);
  });

  enum class Phase { setting_up, running, tearing_down } phase = Phase::setting_up;
  std::thread teardown;
  // The records first, then the reaper, which lets the loops go only after them, then the loops.
  auto release_pool = [&] {
    std::vector<int> guids;
    for (const auto& c : st.cards)
      if (c.guid >= 0) guids.push_back(c.guid);
    pool_teardown(guids, st.created, owner);
    reaper.release();
    for (auto& l : loops) loop_detach(l);
  };
  auto start_teardown = [&] {
    phase = Phase::tearing_down;
    teardown = std::thread([&] {
      release_pool();
      notify(wake_fd);
    });
  };

  const int fuse_fd = fuse_session_fd(srv.se);
  fcntl(fuse_fd, F_SETFL, fcntl(fuse_fd, F_GETFL) | O_NONBLOCK);
  // One receiving thread per card and one more, at most 8: a card served in place by one of them
  // leaves another to take the next request. This thread receives nothing, so that the held
  // replies' times and the engines' wake-ups never wait for a card's request.
  const int stop_receiving = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<std::thread> receivers;
  for (size_t i = 0; i < std::min<size_t>(srv.cards.size() + 1, 8); ++i)
    receivers.emplace_back(receive_loop, &srv, fuse_fd, stop_receiving);
  bool stop_asked = cfg.owner > 0 && owner_fd < 0;  // the owner is gone already
  bool done = false;
  while (!done && !fuse_session_exited(srv.se) && !srv.mount_gone) {
    int timeout_ms = -1;
    auto next = Clock::time_point::max();
    bool any_waiting;
    {
      std::lock_guard<std::mutex> r(srv.replies_m);
      if (!srv.deferred.empty()) next = srv.deferred.begin()->first;
      for (const auto& w : srv.waiting) next = std::min(next, w.until);
      any_waiting = !srv.waiting.empty();
    }
    if (next != Clock::time_point::max()) {
      auto wait = next - Clock::now();
      timeout_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(wait).count() / 1000));
    }
    pollfd fds[5] = {{-1, 0, 0}, {sig_fd, POLLIN, 0}, {wake_fd, POLLIN, 0},
                     {engine_fd, POLLIN, 0}, {owner_fd, POLLIN, 0}};
    const int n = poll(fds, owner_fd >= 0 ? 5 : 4, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (srv.mount_gone) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo si;
      (void)!::read(sig_fd, &si, sizeof si);
      stop_asked = true;
      if (phase == Phase::running) start_teardown();
    }
    if (n > 0 && (fds[3].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(engine_fd, &v, sizeof v);
      engines_moved(&srv);
    } else if (any_waiting) {
      engines_moved(&srv);
    }
    if (n > 0 && owner_fd >= 0 && (fds[4].revents & POLLIN) && !stop_asked) {
      log_line("owner process ended; stopping");
      close(owner_fd);
      owner_fd = -1;
      stop_asked = true;
      if (phase == Phase::running) start_teardown();
    }
    if (n > 0 && (fds[2].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_fd, &v, sizeof v);
      if (phase == Phase::setting_up) {
        setup.join();
        phase = Phase::running;
        for (const auto& c : st.cards) {
          std::lock_guard<std::mutex> l(srv.threads[c.index]->card_lock());
          srv.cards[c.index]->set_guid(c.guid);
        }
        if (!setup_error.empty()) {
          fail_ready(setup_error);
          ready_fd = -1;
          start_teardown();
        } else {
          std::string lines = "ready\n";
          for (const auto& c : st.cards)
            lines += "card " + std::to_string(c.index) + " guid " + std::to_string(c.guid) + " node " +
                     c.node + " fw " + c.fw + "\n";
          (void)!::write(ready_fd, lines.data(), lines.size());
          close(ready_fd);
          ready_fd = -1;
          if (stop_asked) start_teardown();
        }
      } else if (phase == Phase::tearing_down) {
        teardown.join();
        done = true;
      }
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> r(srv.replies_m);
    while (!srv.deferred.empty() && srv.deferred.begin()->first <= now) {
      reply_now(srv.deferred.begin()->second);
      srv.deferred.erase(srv.deferred.begin());
    }
  }
  notify(stop_receiving);
  for (auto& t : receivers) t.join();
  close(stop_receiving);
  // The card threads answer what they hold, then end; what they parked is answered below.
  srv.threads.clear();
  for (auto& w : srv.waiting) reply_now(w.d);
  srv.waiting.clear();
  for (auto& [t, d] : srv.deferred) reply_now(d);
  srv.deferred.clear();
  if (setup.joinable()) setup.join();
  if (teardown.joinable()) {
    teardown.join();
  } else if (phase != Phase::tearing_down) {
    // The mount went away under us: nothing is served any more, so nothing can block here.
    release_pool();
  }
  // The sessions' engines go with the cards; their threads end with their running jobs.
  srv.cards.clear();
  reap_workers(true);
  fuse_session_unmount(srv.se);
  fuse_session_destroy(srv.se);
  remove_state(cfg.state_dir);
  if (ready_fd >= 0) fail_ready("the daemon ended before it was ready");
  return 0;
}

}  // namespace zsim
