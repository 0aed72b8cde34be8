// The daemon's reaper: a child process, forked before the daemon starts any thread, that holds a
// reference of its own to every loop device of the daemon. When the daemon ends without having
// removed its device pool records (kill -9), the reaper sees its end of the socket close, removes
// every record the daemon wrote and only then lets the loops go: autoclear frees a loop node, and
// the kernel hands it to the next simulator, only once no record of ours names it any more.
#pragma once

#include <string>
#include <sys/types.h>

namespace zsim {

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper();

  // Forks the reaper of the records `owner` (pool_owner) writes. Only while one thread runs: the
  // child keeps no descriptor but its socket and standard output and error.
  bool start(const std::string& owner, std::string& err);
  pid_t pid() const { return pid_; }

  // Gives the reaper its own reference to a loop device (the caller keeps `fd`).
  bool hold(int fd);
  // The daemon has removed its records itself: the reaper lets its loops go and ends; waits for it.
  void release();

 private:
  pid_t pid_ = -1;
  int sock_ = -1;
};

}  // namespace zsim
