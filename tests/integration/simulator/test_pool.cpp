// The device pool that `zovoro-sim start` sets up and `stop` removes, also after kill -9.
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <linux/loop.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "encoder_fixture.h"
#include "raw.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

// Reads a shared memory object through its /dev/shm file. A missing object comes back as an empty
// vector, so callers assert the size before they index into it.
std::vector<uint8_t> shm_bytes(const std::string& name) {
  std::ifstream in("/dev/shm/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists what is in /dev/shm, whoever made it. Tests that expect an empty set therefore need a host
// where nothing else keeps objects there.
std::set<std::string> shm_entries() {
  std::set<std::string> out;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Reads a fixed-width text field that may fill its whole width. The eight characters of "5706t1r2"
// leave no room for a NUL in an 8-byte field; find then returns npos and all n bytes are kept. The
// caller guarantees that at + n lies within b.
std::string cstr(const std::vector<uint8_t>& b, size_t at, size_t n) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), n);
  return s.substr(0, s.find('\0'));
}

// Matches DIR as the start of a field in mountinfo, so a mount at DIR/mnt counts as well as one at
// DIR itself.
bool mounted_under(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + dir) != std::string::npos) return true;
  return false;
}

// For "/dev/loop3" this reads /sys/block/loop3/loop/backing_file. A detached loop device has no
// such file, so the result is empty, and a search for a directory in it finds nothing.
std::string loop_backing(const std::string& node) {
  std::ifstream b("/sys/block/" + node.substr(node.rfind('/') + 1) + "/loop/backing_file");
  std::string backing;
  std::getline(b, backing);
  return backing;
}

// The daemon's process, as its state file names it.
pid_t daemon_pid(const std::string& dir) {
  std::ifstream in(dir + "/state");
  std::string key;
  pid_t pid = 0;
  in >> key >> pid;
  return pid;
}

class SimPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
    // own.
    if (const std::string why = Simulator::unusable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(SimPool, ListsEveryCardForBothKindsWithItsFirmware) {
  Simulator sim;
  ASSERT_EQ(sim.start({3, {"6t1r2", "6sP", "65"}}), "");
  const auto q = shm_bytes("NI_SHM_CODERS");
  // 2064 is 16 + 4 * 512: four 32-bit card counts, then one 512-byte table of guids per kind. Only
  // kinds 0 and 1 get cards here.
  ASSERT_EQ(q.size(), 2064u);
  for (uint32_t kind = 0; kind < 4; ++kind) EXPECT_EQ(u32(q, 4 * kind), kind < 2 ? 3u : 0u);
  // The device record holds the firmware with "570" in front, so card 1, started as "6sP", reads
  // "5706sP". Cutting off the first three characters must give back the requested name.
  const char* fw_rev[] = {"5706t1r2", "5706sP", "57065"};
  for (const SimCard& c : sim.cards()) {
    for (uint32_t kind = 0; kind < 2; ++kind) {
      // Guids are 4 bytes each in card order. For kind 1 and card 2 the entry is at 16 + 512 + 8 =
      // 536.
      EXPECT_EQ(int(u32(q, 16 + 512 * kind + 4 * c.index)), c.guid);
      const std::string letter = kind ? "e" : "d";
      // Each card has one record per kind, named by letter and guid, and both records name the
      // same block device.
      const auto r = shm_bytes("NI_shm_" + letter + std::to_string(c.guid));
      ASSERT_EQ(r.size(), 5272u);
      EXPECT_EQ(cstr(r, 0, 32), c.node);
      EXPECT_EQ(cstr(r, 32, 32), c.node);
      EXPECT_EQ(int(u32(r, 64)), c.guid) << "hw_id";
      EXPECT_EQ(int(u32(r, 68)), c.guid);
      EXPECT_EQ(cstr(r, 116, 8), fw_rev[c.index]);
      EXPECT_EQ(cstr(r, 116, 8).substr(3), c.fw);
      struct stat st;
      EXPECT_EQ(stat(("/dev/shm/NI_lck_" + letter + std::to_string(c.guid)).c_str(), &st), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(c.node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
  }
  for (const char* f : {"NI_LCK_CODERS", "NI_RETRY_LCK_DECODERS", "NI_RETRY_LCK_ENCODERS",
                        "NI_RETRY_LCK_SCALERS", "NI_RETRY_LCK_AI"})
    EXPECT_TRUE(shm_entries().count(f)) << f;
  sim.stop();
  EXPECT_TRUE(shm_entries().empty());
}

TEST_F(SimPool, DefaultIsOneCardOfTheNewestFirmware) {
  Simulator sim;
  ASSERT_EQ(sim.start(), "");
  ASSERT_EQ(sim.cards().size(), 1u);
  EXPECT_EQ(sim.cards()[0].fw, "6t1r2");
}

TEST_F(SimPool, AnEmptyQueueLeftByAClientIsSizedAndFilled) {
  const int fd = shm_open("NI_SHM_CODERS", O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  Simulator sim;
  ASSERT_EQ(sim.start({1}), "");
  const auto q = shm_bytes("NI_SHM_CODERS");
  ASSERT_EQ(q.size(), 2064u);
  EXPECT_EQ(u32(q, 0), 1u);
  sim.stop();
  // The queue was not the simulator's to remove.
  EXPECT_EQ(shm_entries(), std::set<std::string>{"NI_SHM_CODERS"});
  shm_unlink("NI_SHM_CODERS");
}

TEST_F(SimPool, TwoSimulatorsShareOnePoolWithDistinctGuids) {
  Simulator a, b;
  ASSERT_EQ(a.start({2}), "");
  ASSERT_EQ(b.start({1}), "");
  // Two cards from a and one from b are counted in the one shared queue.
  EXPECT_EQ(u32(shm_bytes("NI_SHM_CODERS"), 0), 3u);
  std::set<int> guids;
  for (const auto* s : {&a, &b})
    for (const auto& c : s->cards()) guids.insert(c.guid);
  EXPECT_EQ(guids.size(), 3u);
  a.stop();
  const auto q = shm_bytes("NI_SHM_CODERS");
  EXPECT_EQ(u32(q, 0), 1u);
  // When a leaves, its entries go and the table closes up: b's guid is now in the first slot, at
  // offset 16, with no gap before it.
  EXPECT_EQ(int(u32(q, 16)), b.cards()[0].guid);
  RawDevice dev(b.cards()[0].node);
  EXPECT_NE(dev.open(0).id, 0xFFFF) << "the remaining simulator still answers";
  b.stop();
  EXPECT_TRUE(shm_entries().empty());
}

// The last simulator leaving and a new one arriving at the same moment: the newcomer ends up
// with a whole pool, whichever of the two gets the queue lock first.
TEST_F(SimPool, ASimulatorArrivingAsTheLastLeavesGetsAWholePool) {
  Simulator a, b;
  ASSERT_EQ(a.start({1}), "");
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  // lockf locks belong to a process and do not conflict within it, so a child holds the queue
  // lock. It is forked before the threads start.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open("/dev/shm/NI_LCK_CODERS", O_RDWR);
    // The child reports whether it got the lock, then blocks on the second pipe. Its exit releases
    // the lock, so the parent decides when the race begins.
    char c = fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? 'y' : 'n';
    (void)!write(held[1], &c, 1);
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string b_started;
  // b_started is written by this thread and read only after the join below.
  std::thread arrive([&] { b_started = b.start({1}); });
  std::thread leave([&] { a.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both wait for the lock
  (void)!write(go[1], "x", 1);
  int st = 0;
  waitpid(holder, &st, 0);
  arrive.join();
  leave.join();
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
  ASSERT_EQ(b_started, "");
  const auto q = shm_bytes("NI_SHM_CODERS");
  ASSERT_EQ(q.size(), 2064u);
  // Both orders must end the same way: a's card is gone and b's is the only entry, in the first
  // slot.
  EXPECT_EQ(u32(q, 0), 1u);
  EXPECT_EQ(int(u32(q, 16)), b.cards()[0].guid);
  for (const char* f : {"NI_LCK_CODERS", "NI_RETRY_LCK_DECODERS", "NI_RETRY_LCK_ENCODERS",
                        "NI_RETRY_LCK_SCALERS", "NI_RETRY_LCK_AI"})
    EXPECT_TRUE(shm_entries().count(f)) << f;
  b.stop();
  EXPECT_TRUE(shm_entries().empty());
}

TEST_F(SimPool, StopAfterKillLeavesNoMountLoopOrPoolObject) {
  Simulator sim;
  ASSERT_EQ(sim.start({2}), "");
  const std::string dir = sim.state_dir();
  const pid_t pid = daemon_pid(dir);
  ASSERT_GT(pid, 0);
  std::vector<std::string> nodes;
  for (const auto& c : sim.cards()) nodes.push_back(c.node);
  {
    // A client still holds a node when the daemon dies.
    RawDevice dev(nodes[0]);
    ASSERT_NE(dev.open(1).id, 0xFFFF);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(dev.open(1).err, 0) << "a dead card must not answer";
  }
  const RunResult r = run_program({sim_binary(), "stop", "--state", dir});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(mounted_under(dir));
  EXPECT_TRUE(shm_entries().empty());
  for (const auto& n : nodes)
    EXPECT_EQ(loop_backing(n).find(dir), std::string::npos) << n << " still backed by " << loop_backing(n);
  sim.stop();
}

std::string root_dir() { return getenv("ZOVORO_SIM_ROOT") ? getenv("ZOVORO_SIM_ROOT") : "/tmp"; }

bool file_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// Once ended, the daemon is a zombie until its parent (not this process) reaps it.
bool reaped(pid_t pid) {
  // Waits up to 5 s, because a zombie still answers signal 0.
  for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kill(pid, 0) != 0;
}

// kill -9 of a simulator's daemon alone (its reaper lives on), until it is gone.
::testing::AssertionResult kill_daemon(const std::string& dir) {
  const pid_t pid = daemon_pid(dir);
  if (pid <= 0) return ::testing::AssertionFailure() << "no daemon named in " << dir;
  if (kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "kill: " << strerror(errno);
  if (!reaped(pid)) return ::testing::AssertionFailure() << "daemon " << pid << " still runs";
  return ::testing::AssertionSuccess();
}

// Returns field 22 of /proc/PID/stat, the start time, which tells a process from a later one with
// the same id. The command name in parentheses may hold spaces, so counting starts two characters
// after the last ')', at field 3. The process must exist: on an empty line substr throws.
std::string proc_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) rest >> f;
  return f;
}

// A simulator in a mount namespace and device pool of its own, run by a child process: another
// installation, to which the kernel may give a loop node that a dead simulator let go. One-line
// requests over a pipe: "claim NODE" attaches NODE to its card, "sessions" lists the card's
// sessions; the end of the pipe stops it.
class ForeignSimulator {
 public:
  std::string start() {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return strerror(errno);
    pid_ = fork();
    if (pid_ < 0) return strerror(errno);
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    const std::string r = reply();
    return r == "ok" ? "" : r;
  }
  std::string ask(const std::string& line) {
    (void)!::write(to_, (line + "\n").data(), line.size() + 1);
    return reply();
  }
  ~ForeignSimulator() {
    if (pid_ <= 0) return;
    close(to_);
    close(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }

 private:
  std::string reply() {
    std::string r;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') r += c;
    return r;
  }
  [[noreturn]] static void serve(int in, int out) {
    auto say = [out](const std::string& s) { (void)!::write(out, (s + "\n").data(), s.size() + 1); };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zovoro-shm", "/dev/shm", "tmpfs", 0, "mode=1777,size=16m") != 0) {
      say(std::string("error: no namespace of its own: ") + strerror(errno));
      _exit(1);
    }
    Simulator sim;
    if (const std::string err = sim.start({1}); !err.empty()) {
      say("error: " + err);
      _exit(1);
    }
    say("ok");
    int claimed = -1;
    std::string line;
    for (char c; ::read(in, &c, 1) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("claim ", 0) == 0) {
        const int fd = ::open(line.substr(6).c_str(), O_RDWR | O_CLOEXEC);
        const int backing = ::open((sim.state_dir() + "/mnt/card0").c_str(), O_RDWR | O_CLOEXEC);
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(backing);
        cfg.block_size = 4096;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (fd >= 0 && backing >= 0 && ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
          claimed = fd;
          say("ok");
        } else {
          say(std::string("error: ") + strerror(errno));
          if (fd >= 0) close(fd);
        }
        if (backing >= 0) close(backing);
      } else if (line == "sessions") {
        const std::string r = sim.ctl("sessions 0");
        say(r.substr(0, r.find('\n')));
      }
      line.clear();
    }
    if (claimed >= 0) close(claimed);
    sim.stop();
    _exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// kill -9 of a daemon frees its loop nodes, which the next simulator to attach a loop may get,
// from any namespace. The dead daemon's pool must be gone before that: a client that reads it
// then fails cleanly instead of coding on the other simulator's card.
TEST_F(SimPool, AKilledDaemonsPoolNeverLeadsToAnotherSimulatorsCard) {
  ForeignSimulator other;
  ASSERT_EQ(other.start(), "");
  Simulator sim;
  ASSERT_EQ(sim.start({1}), "");
  const std::string node = sim.cards()[0].node, dir = sim.state_dir();
  ASSERT_TRUE(kill_daemon(dir));
  for (int i = 0; i < 1000 && loop_backing(node).find(dir) != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(loop_backing(node).find(dir), std::string::npos) << node << " was never let go";
  // Taken by a test running beside this one, the node is someone else's all the same.
  const std::string claimed = other.ask("claim " + node);
  {
    encoder e;
    EXPECT_LT(e.open(), 0) << "a client of the dead simulator opened a session on " << node;
    if (claimed == "ok") {
      EXPECT_EQ(other.ask("sessions"), "ok 0") << "the other simulator serves the dead one's client";
    }
  }
  const RunResult r = run_program({sim_binary(), "stop", "--state", dir});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(shm_entries().empty());
}

// kill -9, then `stop` or `start` on the dead directory: they undo what the dead daemon left, and
// leave alone the records of a simulator that was given the dead one's guids since.
TEST_F(SimPool, AfterKillStopAndStartLeaveTheGuidsTakenSinceAlone) {
  for (const std::string verb : {"stop", "start"}) {
    SCOPED_TRACE(verb);
    Simulator sim;
    ASSERT_EQ(sim.start({1}), "");
    const std::string dir = sim.state_dir();
    const int guid = sim.cards()[0].guid;
    ASSERT_TRUE(kill_daemon(dir));
    const std::string record = "NI_shm_e" + std::to_string(guid);
    for (int i = 0; i < 500 && shm_entries().count(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Simulator other;
    ASSERT_EQ(other.start({1}), "");
    ASSERT_EQ(other.cards()[0].guid, guid) << "the dead simulator's guid is free again";
    const RunResult r = run_program({sim_binary(), verb, "--state", dir});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& name : {record, "NI_shm_d" + std::to_string(guid)}) {
      const auto rec = shm_bytes(name);
      ASSERT_EQ(rec.size(), 5272u) << name << " went with the dead simulator";
      EXPECT_EQ(cstr(rec, 0, 32), other.cards()[0].node);
    }
    const auto q = shm_bytes("NI_SHM_CODERS");
    ASSERT_EQ(q.size(), 2064u);
    const uint32_t listed = verb == "start" ? 2 : 1;
    for (uint32_t kind = 0; kind < 2; ++kind) {
      EXPECT_EQ(u32(q, 4 * kind), listed);
      EXPECT_EQ(int(u32(q, 16 + 512 * kind)), guid);
    }
    RawDevice dev(other.cards()[0].node);
    EXPECT_NE(dev.open(1).id, 0xFFFF) << "the other simulator still answers";
    if (verb == "start") {
      EXPECT_NE(r.output.find(" guid "), std::string::npos) << r.output;
      EXPECT_EQ(run_program({sim_binary(), "stop", "--state", dir}).status, 0);
    }
    EXPECT_FALSE(mounted_under(dir));
    other.stop();
    EXPECT_TRUE(shm_entries().empty());
  }
}

// kill -9 of a daemon whose reaper cannot run (stopped): stop removes the dead daemon's records
// itself, before it waits for the reaper and the loops go, whatever the reaper does meanwhile.
TEST_F(SimPool, StopRemovesADeadDaemonsRecordsBeforeItsLoopsGo) {
  Simulator sim;
  ASSERT_EQ(sim.start({1}), "");
  const std::string dir = sim.state_dir(), node = sim.cards()[0].node;
  pid_t reaper = 0;
  {
    std::ifstream in(dir + "/state");
    std::string line, key;
    std::getline(in, line);
    in >> key >> reaper;
    ASSERT_EQ(key, "reaper");
  }
  ASSERT_EQ(kill(reaper, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{reaper};
  ASSERT_TRUE(kill_daemon(dir));
  const std::string record = "NI_shm_e" + std::to_string(sim.cards()[0].guid);
  ASSERT_TRUE(shm_entries().count(record)) << "the stopped reaper removed nothing";
  RunResult r;
  std::thread stop([&] { r = run_program({sim_binary(), "stop", "--state", dir}); });
  bool removed = false;
  for (int i = 0; i < 300 && !removed; ++i) {
    removed = shm_entries().empty();
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool held = loop_backing(node).find(dir) != std::string::npos;
  kill(reaper, SIGCONT);
  stop.join();
  EXPECT_TRUE(removed) << "stop left the records while it waited for the reaper";
  EXPECT_TRUE(held) << node << " was let go before the records naming it were removed";
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(mounted_under(dir));
  EXPECT_TRUE(shm_entries().empty());
}

// A dead simulator's directory as a version that named no owner in its records left it (its state
// file names no reaper): stop and start still remove its records, which name freed loop nodes.
TEST_F(SimPool, AfterKillStopAndStartRemoveTheRecordsOfASimulatorThatNamedNoOwner) {
  for (const std::string verb : {"stop", "start"}) {
    SCOPED_TRACE(verb);
    Simulator sim;
    ASSERT_EQ(sim.start({1}), "");
    const std::string dir = sim.state_dir();
    const pid_t pid = daemon_pid(dir);
    ASSERT_GT(pid, 0);
    // The daemon and its reaper at once: the records stay, as that version left them.
    ASSERT_EQ(kill(-pid, SIGKILL), 0);
    ASSERT_TRUE(reaped(pid));
    const std::string records[] = {"NI_shm_d" + std::to_string(sim.cards()[0].guid),
                                   "NI_shm_e" + std::to_string(sim.cards()[0].guid)};
    for (const std::string& name : records) {
      const int fd = shm_open(name.c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
      const std::vector<char> none(640, 0);
      EXPECT_EQ(pwrite(fd, none.data(), none.size(), 128), ssize_t(none.size()));
      close(fd);
    }
    std::string state;
    {
      std::ifstream in(dir + "/state");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("reaper ", 0) != 0) state += line + "\n";
    }
    std::ofstream(dir + "/state") << state;
    const RunResult r = run_program({sim_binary(), verb, "--state", dir});
    EXPECT_EQ(r.status, 0) << r.output;
    if (verb == "start") {
      // The new daemon's card alone, on the guid it was given back.
      const auto q = shm_bytes("NI_SHM_CODERS");
      ASSERT_EQ(q.size(), 2064u);
      EXPECT_EQ(u32(q, 0), 1u);
      EXPECT_EQ(u32(q, 4), 1u);
      EXPECT_EQ(run_program({sim_binary(), "stop", "--state", dir}).status, 0);
    }
    for (const std::string& name : records) EXPECT_EQ(shm_entries().count(name), 0u) << name << " stayed";
    EXPECT_TRUE(shm_entries().empty());
  }
}

// A directory that is not a simulator's, with someone else's tmpfs at DIR/mnt: stop and start
// refuse it whatever its state file says, and leave it as it is.
TEST_F(SimPool, StopAndStartRefuseWhatIsNotTheirOwn) {
  const std::string dir = root_dir() + "/foreign", mnt = dir + "/mnt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(mount("none", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  // The marker lives inside the tmpfs, so it disappears from view if either command unmounts it or
  // mounts over it.
  std::ofstream(mnt + "/keep") << "theirs";
  // Names a live process with its true start time, so a matching pid and start time alone must not
  // make it count as a daemon.
  const std::string pid1 = "pid 1 " + proc_start_time(1) + "\n";
  const std::string own_mount = "mount " + mnt + "\n";
  // The later cases each break one thing: a mount elsewhere, a card node that is no loop device, a
  // backing file outside the mount, a created file outside the pool, and a shared memory name that
  // climbs out of its directory.
  const std::vector<std::string> states = {
      "",  // no state file: only the mount
      pid1 + own_mount,
      "pid 999999 1\nmount /elsewhere/mnt\n",
      "pid 999999 1\n" + own_mount + "card 0 0 /dev/sda 6t1r2 " + mnt + "/card0\n",
      "pid 999999 1\n" + own_mount + "card 0 0 /dev/loop0 6t1r2 /tmp/card0\n",
      "pid 999999 1\n" + own_mount + "created /etc/hostname\n",
      "pid 999999 1\n" + own_mount + "created shm:../x\n",
  };
  for (const std::string& state : states) {
    SCOPED_TRACE(state);
    // Removed first so that the empty case really runs without a state file and no case inherits
    // the previous one's.
    unlink((dir + "/state").c_str());
    if (!state.empty()) std::ofstream(dir + "/state") << state;
    for (const char* verb : {"stop", "start"}) {
      const RunResult r = run_program({sim_binary(), verb, "--state", dir});
      EXPECT_EQ(r.status, 1) << verb << ": " << r.output;
      EXPECT_NE(r.output.find("is not a simulator's"), std::string::npos) << verb << ": " << r.output;
      EXPECT_TRUE(file_exists(mnt + "/keep")) << verb << " changed someone else's mount";
    }
  }
  EXPECT_EQ(kill(1, 0), 0);
  unlink((dir + "/state").c_str());
  EXPECT_EQ(umount(mnt.c_str()), 0);
  EXPECT_TRUE(shm_entries().empty());
}

// A state file naming another directory's running simulator: stop refuses it and that simulator
// runs on.
TEST_F(SimPool, StopRefusesAStateFileNamingAnotherSimulator) {
  Simulator sim;
  ASSERT_EQ(sim.start({1}), "");
  std::ifstream in(sim.state_dir() + "/state");
  std::string key;
  pid_t pid = 0, reaper = 0;
  unsigned long long t = 0;
  in >> key >> pid >> t >> key >> reaper;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(key, "reaper");
  const std::string dir = root_dir() + "/forged";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Its daemon, or its reaper beside a daemon that is gone.
  for (const std::string& head : {"pid " + std::to_string(pid) + " " + proc_start_time(pid) + "\n",
                                  "pid 999999 1\nreaper " + std::to_string(reaper) + " " + proc_start_time(reaper) + "\n"}) {
    SCOPED_TRACE(head);
    std::ofstream(dir + "/state") << head << "mount " << dir << "/mnt\n";
    const RunResult r = run_program({sim_binary(), "stop", "--state", dir});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("is not a simulator's"), std::string::npos) << r.output;
    EXPECT_EQ(kill(pid, 0), 0) << "another directory's daemon was ended";
    EXPECT_EQ(kill(reaper, 0), 0) << "another directory's reaper was ended";
    EXPECT_TRUE(file_exists(sim.state_dir() + "/state"));
  }
  unlink((dir + "/state").c_str());
  rmdir(dir.c_str());
  sim.stop();
}

// A state directory removed under a running daemon (rm -rf takes all but the mount): stop finds
// the daemon through the mount and ends it; when the daemon had died too, with or without its
// reaper, it cleans up what it can find: the pool records name the mount.
TEST_F(SimPool, StopFindsTheDaemonOfARemovedStateDirectory) {
  for (const char* killed : {"", "daemon", "daemon and reaper"}) {
    SCOPED_TRACE(*killed ? std::string(killed) + " killed" : "daemon running");
    Simulator sim;
    ASSERT_EQ(sim.start({2}), "");
    const std::string dir = sim.state_dir();
    const pid_t pid = daemon_pid(dir);
    ASSERT_GT(pid, 0);
    if (*killed) {
      // The daemon leads its own process group, which holds its reaper too.
      ASSERT_EQ(kill(std::string(killed) == "daemon" ? pid : -pid, SIGKILL), 0);
      ASSERT_TRUE(reaped(pid));
    }
    run_program({"/bin/rm", "-rf", dir});
    ASSERT_FALSE(file_exists(dir + "/state"));
    ASSERT_TRUE(mounted_under(dir));
    const RunResult r = run_program({sim_binary(), "stop", "--state", dir});
    EXPECT_TRUE(reaped(pid)) << "the daemon still runs";
    EXPECT_FALSE(mounted_under(dir));
    for (const auto& c : sim.cards())
      EXPECT_EQ(loop_backing(c.node).find(dir), std::string::npos) << c.node << " still backed by " << loop_backing(c.node);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(shm_entries().empty());
    sim.stop();
  }
}

TEST_F(SimPool, StartRejectsBadArguments) {
  const std::string dir = std::string(getenv("ZOVORO_SIM_ROOT") ? getenv("ZOVORO_SIM_ROOT") : "/tmp") + "/bad";
  // The first element spells out its type so that the list's element type can be deduced. The
  // cases include a zero card count, an empty firmware name, three firmwares for two cards and a
  // state path with a space.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--cards", "0"}, {"--fw", "6t1r2x"}, {"--fw", "6s;P"}, {"--fw", ""},
        {"--cards", "2", "--fw", "6sP,65,62"}, {"--codec", "fast"}, {"--bogus"},
        {"--state", dir + " x"}}) {
    std::vector<std::string> args = {sim_binary(), "start", "--state", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_program(args);
    // Bad arguments exit with 2, apart from the 1 given when a well-formed command is refused or
    // fails.
    EXPECT_EQ(r.status, 2) << extra[0] << ": " << r.output;
  }
  EXPECT_TRUE(shm_entries().empty());
}

}  // namespace

namespace {

// Two client processes, each hammering its own card of one simulator, at once.
TEST_F(SimPool, TwoProcessesOnTwoCardsAtOnce) {
  Simulator sim;
  ASSERT_EQ(sim.start({2}), "");
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      // Opened after the fork, so the two clients share no descriptor.
      RawDevice dev(sim.cards()[k].node);
      int bad = 0;
      for (int i = 0; i < 1500 && bad == 0; ++i) {
        const uint32_t kind = i % 2;
        const auto o = dev.open(kind);
        if (o.id == 0xFFFF) bad = 1;
        const auto s = dev.stats(o.id, kind);
        // The id and timestamp must be those of this client's own open, which would show replies
        // mixed up between the two cards.
        if (s.id != o.id || s.timestamp != o.timestamp) bad = 2;
        if (dev.close_session(o.id, kind) != 0) bad = 3;
      }
      // Leaves without running destructors, so the child does not tear down the parent's
      // simulator. The exit code carries bad to the parent.
      _exit(bad);
    }
  }
  for (pid_t kid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client failed with " << WEXITSTATUS(st);
  }
  // Every open was paired with a close, so neither card may have a session left.
  for (int k = 0; k < 2; ++k) EXPECT_EQ(sim.ctl("sessions " + std::to_string(k)), "ok 0");
}

}  // namespace

namespace {

TEST_F(SimPool, ControlCommandLineRepliesAndExitStatus) {
  Simulator sim;
  ASSERT_EQ(sim.start({1}), "");
  RunResult r = run_program({sim_binary(), "ctl", "--state", sim.state_dir(), "ddr", "0", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ok\n");
  // A value the daemon refuses must show both in the reply and in the exit status.
  r = run_program({sim_binary(), "ctl", "--state", sim.state_dir(), "ddr", "0", "300"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.substr(0, 7), "error: ");
  r = run_program({sim_binary(), "ctl", "--state", sim.state_dir(), "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("nospace CARD SESSION"), std::string::npos);
  // The probe is given the block device and no state directory, so it works as an ordinary client
  // of the card.
  r = run_program({sim_binary(), "probe", sim.cards()[0].node});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("encoder close: done"), std::string::npos) << r.output;
  sim.stop();
  // With no daemon to reach, ctl must fail with 1.
  r = run_program({sim_binary(), "ctl", "--state", "/nonexistent", "ping"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
