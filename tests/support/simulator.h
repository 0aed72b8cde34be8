// A running zovoro-sim for tests and benchmarks (no test framework needed); see sim_fixture.h.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// run_program hands this process's environment on unchanged, so variables set for the tests reach
// the programs too.
extern char** environ;

namespace zovoro::test {

#ifdef ZOVORO_SIM_BIN
inline const char* sim_binary() {
  const char* env = getenv("ZOVORO_SIM");
  return env && *env ? env : ZOVORO_SIM_BIN;
}
#else
inline const char* sim_binary() {
  const char* env = getenv("ZOVORO_SIM");
  return env && *env ? env : "zovoro-sim";
}
#endif

// What start() asks the simulator for. The defaults allow short forms such as {2, {"6sP"}}: two
// cards, both with that version.
struct SimOptions {
  SimOptions(unsigned n = 1, std::vector<std::string> versions = {}, std::string codec_mode = {})
      : cards(n), fw(std::move(versions)), codec(std::move(codec_mode)) {}
  // start() fails unless exactly this many card lines are printed.
  unsigned cards;
  // One version for all cards, or one per card; empty: $ZOVORO_SIM_FW, else the simulator's default.
  std::vector<std::string> fw;
  std::string codec;            // "real" or "synthetic"; empty: the simulator's default
};

// One card as read from a line that the simulator's start command prints.
struct SimCard {
  unsigned index = 0;
  int guid = -1;
  std::string node;  // loop device, e.g. /dev/loop7
  std::string fw;    // firmware API version, e.g. "6t1r2"
};

struct RunResult {
  int status = -1;   // exit status, -1 when it did not exit normally
  std::string output; // standard output and error
};

// Runs a program, capturing its output.
inline RunResult run_program(const std::vector<std::string>& args) {
  RunResult r;
  int p[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies made on descriptors 1 and 2
  // stay open there.
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes args[0] as a path and does not search PATH.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process holds the write end, the read loop below would never see the end of the
  // output.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    r.output = std::string("cannot run ") + args[0] + ": " + strerror(rc);
    return r;
  }
  char buf[4096];
  // The output is read to its end before waitpid: a child with more output than the pipe holds
  // would otherwise block, and both would wait forever.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// One running simulator; stopped by stop() or the destructor.
class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() { stop(); }

  // Empty when simulator-backed tests can run here, else the reason.
  static std::string unusable() {
    // A reason found outside the process takes precedence over the checks made here.
    if (const char* why = getenv("ZOVORO_SIM_UNUSABLE"); why && *why) return why;
    if (geteuid() != 0) return "the device simulator needs root";
    for (const char* dev : {"/dev/fuse", "/dev/loop-control"}) {
      const int fd = ::open(dev, O_RDWR | O_CLOEXEC);
      if (fd < 0) return std::string(dev) + " is not usable: " + strerror(errno);
      ::close(fd);
    }
    const char* iso = getenv("ZOVORO_SIM_ISOLATED");
    const char* shared = getenv("ZOVORO_SIM_ALLOW_SHARED_SHM");
    // The pool is written to /dev/shm, so a private one is required unless sharing is allowed
    // explicitly.
    if (!(iso && std::string(iso) == "1") && !(shared && std::string(shared) == "1"))
      return "not in a private mount namespace: run through ctest, or set ZOVORO_SIM_ALLOW_SHARED_SHM=1";
    if (access(sim_binary(), X_OK) != 0) return std::string(sim_binary()) + " is not built";
    return {};
  }

  // Empty on success, else what went wrong.
  std::string start(const SimOptions& o = {}) {
    // A second start replaces the running simulator instead of losing track of it.
    stop();
    const char* root = getenv("ZOVORO_SIM_ROOT");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/sim.XXXXXX";
    if (!mkdtemp(tmpl.data())) return std::string("mkdtemp: ") + strerror(errno);
    dir_ = tmpl;
    std::vector<std::string> args = {sim_binary(), "start", "--state", dir_, "--cards",
                                     std::to_string(o.cards), "--exit-with", std::to_string(getpid())};
    std::string fw;
    // Versions are joined with commas: "6sP" and "6t1r2" become "6sP,6t1r2".
    for (const auto& f : o.fw) fw += (fw.empty() ? "" : ",") + f;
    // The environment counts only when the options name no version.
    if (const char* env = getenv("ZOVORO_SIM_FW"); fw.empty() && env && *env) fw = env;
    if (!fw.empty()) args.insert(args.end(), {"--fw", fw});
    if (!o.codec.empty()) args.insert(args.end(), {"--codec", o.codec});
    const RunResult r = run_program(args);
    if (r.status != 0) {
      const std::string out = r.output;
      // stop() also clears dir_, so the object can be started again after a failure.
      stop();
      return "zovoro-sim start failed: " + out;
    }
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string w;
      SimCard c;
      // A card line alternates words and values: word, index, word, guid, word, node, word,
      // version. The words are read into w and not compared.
      l >> w >> c.index >> w >> c.guid >> w >> c.node >> w >> c.fw;
      // Lines of another shape fail to parse and are passed over; the count below notices a
      // missing card.
      if (!l.fail()) cards_.push_back(c);
    }
    if (cards_.size() != o.cards) {
      stop();
      return "zovoro-sim start printed no card lines: " + r.output;
    }
    return {};
  }

  // An empty dir_ means there is nothing to stop, so start(), TearDown and the destructor may all
  // call this. The daemon is stopped before its state directory is removed.
  void stop() {
    if (dir_.empty()) return;
    run_program({sim_binary(), "stop", "--state", dir_});
    run_program({"/bin/rm", "-rf", dir_});
    dir_.clear();
    cards_.clear();
  }

  // Tells whether start() succeeded without a later stop(); the daemon itself is not asked.
  bool running() const { return !dir_.empty(); }
  const std::string& state_dir() const { return dir_; }
  const std::vector<SimCard>& cards() const { return cards_; }

  // Sends one control command; returns the reply without its final newline ("ok ..." or
  // "error: ...").
  std::string ctl(const std::string& command) const {
    const std::string path = dir_ + "/mnt/ctl";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("error: cannot open ") + path + ": " + strerror(errno);
    const std::string line = command + "\n";
    std::string reply;
    // The command goes out in one write; a short write counts as a failure.
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[65536];
      // Each pread starts at the number of bytes already received, so the position moved by the
      // write does not matter and long replies arrive in pieces.
      for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(reply.size()))) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    } else {
      reply = std::string("error: cannot send: ") + strerror(errno);
    }
    ::close(fd);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

 private:
  // State directory of the running simulator; empty when there is none.
  std::string dir_;
  std::vector<SimCard> cards_;
};

}  // namespace zovoro::test
