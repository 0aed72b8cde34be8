/*
 * Runs a child process that outlives the daemon just long enough to clean up after it. start forks
 * it with a socket pair between the two, hold sends it loop descriptors, and release tells it to
 * quit without touching the pool. If the socket closes with no release byte, reap removes the
 * daemon's records first and closes its descriptors afterwards.
 */
#include "reaper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pool.h"

namespace zsim {

namespace {

constexpr char kHold = 'h', kRelease = 'q';

// One byte with room for one descriptor.
struct Message {
  // `m` and `iov` point into the object itself, which is why copying is deleted. recvmsg
  // overwrites the lengths, so each receive needs a fresh Message.
  char c = 0;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&c, 1};
  msghdr m{};
  Message() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

[[noreturn]] void reap(int sock, const std::string& owner) {
  prctl(PR_SET_NAME, "zovoro-reaper", 0, 0, 0);
  const std::string mine = pool_stored_owner(owner);
  std::vector<int> held;
  for (;;) {
    Message msg;
    const ssize_t n = recvmsg(sock, &msg.m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* h = n > 0 ? CMSG_FIRSTHDR(&msg.m) : nullptr; h; h = CMSG_NXTHDR(&msg.m, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      int fd;
      memcpy(&fd, CMSG_DATA(h), sizeof fd);
      held.push_back(fd);
    }
    if (n == 1 && msg.c == kHold) continue;
    if (n == 1 && msg.c == kRelease) break;
    // The daemon is gone and did not say it had cleaned up.
    const int removed = pool_remove_owned([&](const std::string& o) { return o == mine; });
    fprintf(stderr, "daemon ended without stopping; its reaper removed %d device pool record(s)\n", removed);
    fflush(stderr);
    break;
  }
  for (const int fd : held) close(fd);
  // Skips the exit handlers and stdio buffers inherited from the daemon.
  _exit(0);
}

}  // namespace

// A daemon that returns has made no record or has removed its own.
Reaper::~Reaper() { release(); }

bool Reaper::start(const std::string& owner, std::string& err) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    err = std::string("cannot start the reaper: ") + strerror(errno);
    return false;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    err = std::string("cannot start the reaper: ") + strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  // The loop below also closes the child's copy of sv[0]. If that stayed open, recvmsg would never
  // report the daemon's end.
  if (pid == 0) {
    // Anything else held open here (the start command's pipe above all) would outlive the daemon.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != sv[1]) close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    reap(sv[1], owner);
  }
  close(sv[1]);
  pid_ = pid;
  sock_ = sv[0];
  return true;
}

// True means the message was queued, not yet received. MSG_NOSIGNAL turns a dead reaper into a
// false return instead of a SIGPIPE.
bool Reaper::hold(int fd) {
  if (sock_ < 0) return false;
  Message msg;
  msg.c = kHold;
  cmsghdr* h = CMSG_FIRSTHDR(&msg.m);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(h), &fd, sizeof fd);
  ssize_t n;
  while ((n = sendmsg(sock_, &msg.m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// Call it only after the pool records are removed, since the reaper then leaves them alone. A
// second call does nothing.
void Reaper::release() {
  if (sock_ >= 0) {
    const char c = kRelease;
    while (send(sock_, &c, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    close(sock_);
    sock_ = -1;
  }
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace zsim
