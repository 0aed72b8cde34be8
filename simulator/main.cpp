// zovoro-sim: virtual ZOVORO cards as real block devices.
//   zovoro-sim start --state DIR [--cards N] [--fw API[,API...]] [--codec real|synthetic]
//   zovoro-sim stop --state DIR
//   zovoro-sim ctl --state DIR COMMAND...
//   zovoro-sim probe NODE
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon.h"
#include "loopdev.h"
#include "ownership.h"
#include "pool.h"
#include "state.h"
#include "wire.h"

using namespace zsim;

namespace {

// The usage text: on standard output with exit status 0 when asked for (--help), else on
// standard error with exit status 2.
int usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage:\n"
          "  zovoro-sim start --state DIR [--cards N] [--fw API[,API...]] [--codec real|synthetic]\n"
          "                   [--exit-with PID]\n"
          "  zovoro-sim stop --state DIR\n"
          "  zovoro-sim ctl --state DIR COMMAND...   (ctl --state DIR help lists the commands)\n"
          "  zovoro-sim probe NODE\n");
  return asked ? 0 : 2;
}

// The length limit is pool::kFwRevBytes less three, while the message in cmd_start spells it out
// as 1 to 5, so both must change together. An empty name fails too, which is how a stray comma in
// --fw gets refused.
bool valid_api(const std::string& a) {
  if (a.empty() || a.size() > pool::kFwRevBytes - 3) return false;
  for (char c : a)
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Keeps empty fields: a,,b gives a, an empty string and b, and an empty input gives one empty
// field, so the result never has zero elements.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

bool is_mounted(const std::string& path) { return mount_at(path).has_value(); }

// Empty when nothing is mounted at `mnt` or a simulator's mount is; else what is.
std::string foreign_mount(const std::string& mnt) {
  const auto m = mount_at(mnt);
  if (!m || is_simulator_mount(*m)) return {};
  return mnt + " holds " + describe(*m) + ", not a simulator's";
}

// Whether a daemon still answers on the mount (a dead one leaves it unconnected).
bool served(const std::string& mnt) {
  // A ctl file in a plain directory would pass as well, so the callers make sure first that
  // something is mounted at the path.
  struct stat st{};
  return stat((mnt + "/ctl").c_str(), &st) == 0;
}

// Unmounts the simulator mounts at `mnt`, and nothing below them.
void unmount_own(const std::string& mnt) {
  // Each pass takes off the top mount and looks again, so stacked simulator mounts all go until a
  // foreign one shows. A failed umount2 has to end the loop, or it would find the same mount
  // forever. MNT_DETACH works on a busy mount too.
  while (const auto m = mount_at(mnt)) {
    if (!is_simulator_mount(*m) || umount2(mnt.c_str(), MNT_DETACH) != 0) break;
  }
}

// A reaper ends by itself once its daemon is gone, after removing the daemon's records; the
// loops it holds stay attached until then. Callers remove those records first all the same, so
// that none is left naming a loop once a reaper that did not end is killed.
void wait_for_reaper(pid_t pid, unsigned long long start_time) {
  // Up to 500 pauses of 10 ms, about 5 s. The start time goes along with the pid, because a pid
  // alone may have passed to a new process.
  for (int i = 0; i < 500 && same_process(pid, start_time); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!same_process(pid, start_time) || !is_simulator_process(pid)) return;
  fprintf(stderr, "zovoro-sim: reaper %d did not end; killing it\n", pid);
  kill(pid, SIGKILL);
  for (int i = 0; i < 500 && same_process(pid, start_time); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Undoes what a daemon that can no longer do it left behind.
void cleanup(const std::string& dir, const StateFile& st) {
  // The order counts: the pool records go before the wait for the reaper, the loops are detached
  // after it, and the state file goes last, so a cleanup cut short can be repeated from it by the
  // next start or stop.
  std::vector<int> guids;
  for (const auto& c : st.cards)
    if (c.guid >= 0) guids.push_back(c.guid);
  // A daemon that started a reaper named itself in its records; one of a version before that (its
  // state file names no reaper) left them without a name.
  pool_teardown(guids, st.created, st.reaper > 0 ? pool_owner(st.pid, st.start_time, st.mount) : std::string());
  if (st.reaper > 0) wait_for_reaper(st.reaper, st.reaper_start_time);
  for (const auto& c : st.cards) loop_detach_stale(c.node, c.file);
  if (!st.mount.empty()) unmount_own(st.mount);
  remove_state(dir);
}

// Gives one spelling for a directory reached through links or a relative path, since mounts and
// state files are compared as plain text. realpath needs the path to exist; otherwise it comes
// back as given.
std::string absolute(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf)) return buf;
  return p;
}

// Works in three stages: the arguments are checked, leftovers of an earlier run are cleared, and a
// child is forked to be the daemon while the parent waits on a pipe for its report. Nothing on
// disk changes before the argument and access checks have passed.
int cmd_start(int argc, char** argv) {
  std::string dir, fw, codec = "real";
  bool fw_given = false;
  int cards = -1;
  pid_t owner = 0;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "zovoro-sim: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--state") dir = value();
    else if (a == "--fw") {
      fw = value();
      fw_given = true;
    }
    else if (a == "--codec") codec = value();
    else if (a == "--exit-with") {
      std::string v = value();
      char* end = nullptr;
      long p = strtol(v.c_str(), &end, 10);
      // Signal 0 delivers nothing and only tests that the process exists and may be signalled.
      // Text after the number, as in 12x, leaves *end non-zero; an empty value parses as 0 and
      // fails p <= 0.
      if (!end || *end || p <= 0 || kill(static_cast<pid_t>(p), 0) != 0) {
        fprintf(stderr, "zovoro-sim: --exit-with needs a running process, not %s\n", v.c_str());
        return 2;
      }
      owner = static_cast<pid_t>(p);
    }
    else if (a == "--cards") {
      std::string v = value();
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (!end || *end || n < 1 || n > 64) {
        fprintf(stderr, "zovoro-sim: --cards takes 1 to 64, not %s\n", v.c_str());
        return 2;
      }
      cards = static_cast<int>(n);
    } else {
      fprintf(stderr, "zovoro-sim: unknown option %s\n", a.c_str());
      return usage();
    }
  }
  if (dir.empty()) return usage();
  // The state file is line- and word-based.
  if (dir.find_first_of(" \t\n\r") != std::string::npos) {
    fprintf(stderr, "zovoro-sim: the state directory's path may not contain white space\n");
    return 2;
  }
  if (codec != "real" && codec != "synthetic") {
    fprintf(stderr, "zovoro-sim: --codec takes real or synthetic, not %s\n", codec.c_str());
    return 2;
  }
  std::vector<std::string> apis = fw_given ? split(fw, ',') : std::vector<std::string>{kDefaultFirmwareApi};
  for (const auto& a : apis)
    if (!valid_api(a)) {
      fprintf(stderr, "zovoro-sim: bad firmware API version '%s' (1 to 5 letters or digits)\n", a.c_str());
      return 2;
    }
  // With --fw 7,8 and no --cards this makes 2 cards; --cards 3 --fw 7 repeats the 7 for all three;
  // --cards 3 --fw 7,8 leaves 2 names for 3 cards and is refused below.
  if (cards < 0) cards = apis.size() > 1 ? static_cast<int>(apis.size()) : 1;
  if (apis.size() == 1) apis.resize(static_cast<size_t>(cards), apis[0]);
  if (apis.size() != static_cast<size_t>(cards)) {
    fprintf(stderr, "zovoro-sim: --fw names %zu versions for %d cards\n", apis.size(), cards);
    return 2;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/dev/loop-control", R_OK | W_OK) != 0) {
    fprintf(stderr, "zovoro-sim: needs root with usable /dev/fuse and /dev/loop-control\n");
    return 1;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "zovoro-sim: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  // Resolved only now, because realpath needs the directory that mkdir has just made sure of. The
  // mount path built from it must equal what a later start or stop computes.
  dir = absolute(dir);
  const std::string mnt = mount_dir_of(dir);
  StateFile old;
  const bool had_state = read_state(dir, old);
  // Has to come before cleanup, which removes, detaches and kills on the word of the state file.
  // Without a state file only the mount can be checked.
  if (const std::string why = had_state ? foreign_state(dir, old) : foreign_mount(mnt); !why.empty()) {
    fprintf(stderr, "zovoro-sim: %s is not a simulator's: %s; nothing changed\n", dir.c_str(), why.c_str());
    return 1;
  }
  if (had_state) {
    if (same_process(old.pid, old.start_time)) {
      fprintf(stderr, "zovoro-sim: a simulator already runs on %s (pid %d)\n", dir.c_str(), old.pid);
      return 1;
    }
    cleanup(dir, old);
  } else if (is_mounted(mnt) && served(mnt)) {
    fprintf(stderr, "zovoro-sim: a simulator still serves %s, though its state file is gone: stop it first\n",
            mnt.c_str());
    return 1;
  }
  unmount_own(mnt);
  if (mkdir(mnt.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "zovoro-sim: cannot create %s: %s\n", mnt.c_str(), strerror(errno));
    return 1;
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return 1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(pipefd[0]);
    setsid();
    const int null = open("/dev/null", O_RDONLY);
    // This must stay the directory's log on descriptors 1 and 2: logs_to in ownership.cpp knows a
    // daemon of this directory by it. O_APPEND keeps the text of earlier runs.
    const int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // Nothing inherited may keep the caller's pipes open (ctest waits for them).
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipefd[1]) close(fd);
    DaemonConfig cfg{dir, mnt, apis, codec, owner};
    _exit(run_daemon(cfg, pipefd[1]));
  }
  // As long as the parent held a write end of its own, read would never report end of file after
  // the daemon is done.
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  // One limit for the whole start: the time left is worked out anew in each pass, so a daemon that
  // reports in small pieces gains no extra time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipefd[0], POLLIN, 0};
    // The test for no time left comes first, because poll takes a negative timeout as no limit at
    // all.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      // A daemon that cannot get ready in this time is stuck (a mount or loop that hangs).
      kill(pid, SIGKILL);
      // Replaces what was read so far, so a ready line already received does not turn a killed
      // daemon into a success.
      msg = "error: the daemon did not get ready within 30 s (see " + dir + "/log)\n";
      break;
    }
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    msg.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (msg.rfind("ready\n", 0) != 0) {
    if (msg.empty()) msg = "error: the daemon ended without a word (see " + dir + "/log)\n";
    fprintf(stderr, "zovoro-sim: %s", msg.c_str());
    StateFile st;
    if (read_state(dir, st) && !same_process(st.pid, st.start_time)) cleanup(dir, st);
    return 1;
  }
  fputs(msg.c_str() + 6, stdout);
  return 0;
}

// Ends a daemon; false when it still runs.
bool end_daemon(pid_t pid, unsigned long long start_time) {
  if (!same_process(pid, start_time)) return true;
  kill(pid, SIGTERM);
  // The daemon gets 2000 pauses of 10 ms, about 20 s, to shut down in order; after SIGKILL about 5
  // s more.
  for (int i = 0; i < 2000 && same_process(pid, start_time); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (same_process(pid, start_time)) {
    fprintf(stderr, "zovoro-sim: daemon %d did not stop; killing it\n", pid);
    kill(pid, SIGKILL);
    for (int i = 0; i < 500 && same_process(pid, start_time); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (same_process(pid, start_time)) {
    fprintf(stderr, "zovoro-sim: daemon %d still runs\n", pid);
    return false;
  }
  return true;
}

// A state directory whose state file is gone while its mount stays (the directory was removed
// under a daemon): the daemon is found through the loop devices its card files back.
int stop_without_state(const std::string& dir, const std::string& mnt) {
  // Read before the daemon is ended, because the loops lead to its pid and may be detached when it
  // goes.
  const auto loops = loops_backed_in(mnt);
  std::vector<std::string> nodes;
  for (const auto& l : loops) nodes.push_back(l.first);
  if (const pid_t pid = daemon_holding(nodes)) {
    if (!end_daemon(pid, process_start_time(pid))) return 1;
    unmount_own(mnt);
    rmdir(mnt.c_str());
    return 0;
  }
  if (served(mnt)) {
    fprintf(stderr, "zovoro-sim: a simulator serves %s, but its state file is gone and its daemon was not "
                    "found; nothing changed\n", mnt.c_str());
    return 1;
  }
  // Its reaper removes its records unless it was killed too; what is left names its mount.
  pool_remove_owned([&](const std::string& owner) {
    // A record goes only if its owner text can be parsed, names this very mount and belongs to a
    // process that no longer runs, so the records of simulators on other mounts stay.
    pid_t pid = 0;
    unsigned long long start_time = 0;
    std::string mount;
    return parse_pool_owner(owner, pid, start_time, mount) && mount == mnt && !same_process(pid, start_time);
  });
  if (const pid_t reaper = reaper_holding(nodes)) wait_for_reaper(reaper, process_start_time(reaper));
  for (const auto& [node, file] : loops) loop_detach_stale(node, file);
  unmount_own(mnt);
  rmdir(mnt.c_str());
  // Builds the longest owner text this mount can give, from the largest pid and start time. If
  // even that is shorter than kOwnerBytes, the removal above could match the records by name;
  // otherwise some may remain and the status is 1.
  if (pool_owner(INT_MAX, ULLONG_MAX, mnt).size() < pool::kOwnerBytes) return 0;
  fprintf(stderr, "zovoro-sim: the daemon of %s had ended and its state file is gone: the device pool "
                  "objects it made could not be named and may stay\n", dir.c_str());
  return 1;
}

int cmd_stop(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[0], "--state") != 0) return usage();
  const std::string dir = absolute(argv[1]);
  const std::string mnt = mount_dir_of(dir);
  StateFile st;
  const bool had_state = read_state(dir, st);
  if (const std::string why = had_state ? foreign_state(dir, st) : foreign_mount(mnt); !why.empty()) {
    fprintf(stderr, "zovoro-sim: %s is not a simulator's: %s; nothing changed\n", dir.c_str(), why.c_str());
    return 1;
  }
  if (!had_state) return is_mounted(mnt) ? stop_without_state(dir, mnt) : 0;
  if (!end_daemon(st.pid, st.start_time)) return 1;
  StateFile left;
  // Read again because st dates from before the daemon ended; a file that is still there lists
  // things left to clear.
  if (read_state(dir, left)) cleanup(dir, left);
  unmount_own(mnt);
  rmdir(mnt.c_str());
  return 0;
}

int cmd_ctl(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[0], "--state") != 0) return usage();
  const std::string dir = argv[1];
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (strchr(argv[i], '\n')) {
      fprintf(stderr, "zovoro-sim: a control command is one line\n");
      return 2;
    }
    if (i > 2) line += ' ';
    line += argv[i];
  }
  const std::string path = dir + "/mnt/ctl";
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "zovoro-sim: no simulator answers on %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  line += '\n';
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "zovoro-sim: cannot send the command: %s\n", strerror(errno));
    close(fd);
    return 1;
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    // The write moved the descriptor's position, so the reply is read by explicit offset: the
    // bytes gathered so far tell where the next piece starts, from 0 on.
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(reply.size()));
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  fputs(reply.c_str(), stdout);
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// One raw exchange per kind, as a client would send it: open, statistics, close.
int cmd_probe(int argc, char** argv) {
  if (argc != 1) return usage();
  // O_DIRECT bypasses the page cache, so each pread reaches the device instead of being answered
  // with old data. It needs aligned memory, hence posix_memalign below.
  const int fd = open(argv[0], O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "zovoro-sim: cannot open %s: %s\n", argv[0], strerror(errno));
    return 1;
  }
  void* mem = nullptr;
  if (posix_memalign(&mem, kBlock, kBlock) != 0) return 1;
  auto* b = static_cast<uint8_t*>(mem);
  int rc = 0;
  for (uint32_t kind = 0; kind < 2 && rc == 0; ++kind) {
    const char* word = kind ? "encoder" : "decoder";
    memset(b, 0, kBlock);
    put16(b, 0, kNoSession);
    // The command is in the address: session, kind and operation make a block number, and reading
    // that block carries it out. pread wants bytes, hence the factor kBlock.
    if (pread(fd, b, kBlock, off_t(address(0, kind, kOpen)) * off_t(kBlock)) != off_t(kBlock)) {
      fprintf(stderr, "%s open: %s\n", word, strerror(errno));
      rc = 1;
      break;
    }
    const unsigned id = b[0] | b[1] << 8;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // Halves 1 and 2 give 4294967298.
    const uint64_t ts = uint64_t(get32(b, open_reply::ts_hi)) << 32 | get32(b, open_reply::ts_lo);
    printf("%s open: session %u timestamp %llu\n", word, id, static_cast<unsigned long long>(ts));
    // No session was opened, so there is nothing to query or close; this is no failure, and the
    // loop goes on.
    if (id == kNoSession) continue;
    memset(b, 0, kBlock);
    put16(b, 0, kNoSession);
    // A failed statistics read is noted but does not leave the loop here, so the session opened
    // above still gets its close.
    if (pread(fd, b, kBlock, off_t(address(id, kind, kStats)) * off_t(kBlock)) != off_t(kBlock)) rc = 1;
    printf("%s statistics: session %u errors %u status %u instance error %u timestamp %llu\n", word,
           b[0] | b[1] << 8, b[2] | b[3] << 8, get32(b, stats_rec::last_status),
           get32(b, stats_rec::inst_error),
           static_cast<unsigned long long>(uint64_t(get32(b, stats_rec::ts_hi)) << 32 |
                                           get32(b, stats_rec::ts_lo)));
    memset(b, 0, kBlock);
    if (pread(fd, b, kBlock, off_t(address(id, kind, kClose)) * off_t(kBlock)) != off_t(kBlock)) rc = 1;
    printf("%s close: %s\n", word, rc ? strerror(errno) : "done");
  }
  free(mem);
  close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (argc == 2 && (cmd == "--help" || cmd == "-h")) return usage(true);
  if (cmd == "start") return cmd_start(argc - 2, argv + 2);
  if (cmd == "stop") return cmd_stop(argc - 2, argv + 2);
  if (cmd == "ctl") return cmd_ctl(argc - 2, argv + 2);
  if (cmd == "probe") return cmd_probe(argc - 2, argv + 2);
  return usage();
}
