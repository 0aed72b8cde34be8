/*
 * Decides whether the mounts, loop devices and processes tied to a state directory belong to a
 * simulator, so that callers can leave others alone. The evidence comes from the kernel: mountinfo
 * for mounts, /sys/block for loops, the exe and fd links in /proc for processes. foreign_state
 * holds a state file against it and returns the first mismatch as text, or an empty string.
 * Without a state file the search runs the other way: loops_backed_in finds the loops of a mount,
 * and daemon_holding or reaper_holding the process that has them open.
 */
#include "ownership.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "loopdev.h"
#include "wire.h"

namespace zsim {

namespace {

// Serves as both the mount source and the executable's base name; under another binary name,
// is_simulator_process would not know a running daemon.
constexpr const char* kProgram = "zovoro-sim";

bool octal(char c) { return c >= '0' && c <= '7'; }

// Mount points in mountinfo escape white space and the backslash in octal.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with three octal digits becomes one byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a
    // blank. Anything else is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool all_of_chars(const std::string& s, size_t from) {
  // A bare prefix is refused, and so are dots and slashes, so a name like NI_../x cannot lead out
  // of the lock directory.
  if (s.size() <= from) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_') return false;
  return true;
}

// A name pool_setup makes: a shared-memory object or a lock file of the pool.
bool pool_object(const std::string& f) {
  const std::string lock_prefix = std::string(pool::kLockDir) + "/NI_";
  if (f.rfind("shm:NI_", 0) == 0) return all_of_chars(f, 7);
  if (f.rfind(lock_prefix, 0) == 0) return all_of_chars(f, lock_prefix.size());
  return false;
}

bool loop_node(const std::string& n) {
  const std::string prefix = "/dev/loop";
  if (n.rfind(prefix, 0) != 0 || n.size() == prefix.size()) return false;
  // Only digits may follow, so /dev/loop7 passes while /dev/loop7p1 and /dev/loop-control do not.
  for (size_t i = prefix.size(); i < n.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

// The daemon writes its output to its state directory's log from the moment it is forked: what
// ties a simulator process to one directory.
bool logs_to(pid_t pid, const std::string& log) {
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  for (const char* n : {"1", "2"}) {
    std::string t = link_target(fd + n);
    const std::string deleted = " (deleted)";
    // The kernel adds this ending to the link of a removed file; without cutting it, a daemon
    // whose log was deleted would not be recognised.
    if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
      t.resize(t.size() - deleted.size());
    if (t == log) return true;
  }
  return false;
}

}  // namespace

std::string mount_dir_of(const std::string& dir) { return (dir == "/" ? std::string() : dir) + "/mnt"; }

std::optional<MountEntry> mount_at(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<MountEntry> top;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root point options [optional fields...] - fstype source super-options
    std::istringstream l(line);
    std::string id, parent, dev, root, point;
    if (!(l >> id >> parent >> dev >> root >> point)) continue;
    if (unescape(point) != path) continue;
    std::string w;
    // The number of optional fields varies, so the reading goes on to the lone dash; type and
    // source follow it.
    while (l >> w && w != "-") {
    }
    MountEntry m;
    m.point = path;
    l >> m.fstype >> m.source;
    m.fstype = unescape(m.fstype);
    m.source = unescape(m.source);
    top = m;  // later lines are mounted over earlier ones
  }
  return top;
}

bool is_simulator_mount(const MountEntry& m) { return m.fstype == "fuse.zovoro" && m.source == kProgram; }

std::string describe(const MountEntry& m) { return "a " + m.fstype + " mount of " + m.source; }

bool is_simulator_process(pid_t pid) {
  std::string exe = link_target("/proc/" + std::to_string(pid) + "/exe");
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  const auto slash = exe.rfind('/');
  // The directory of the executable does not matter, and an unreadable exe link counts as no
  // simulator.
  return !exe.empty() && exe.substr(slash == std::string::npos ? 0 : slash + 1) == kProgram;
}

std::string foreign_state(const std::string& dir, const StateFile& st) {
  const std::string mnt = mount_dir_of(dir);
  if (st.mount != mnt) return "its state file names the mount '" + st.mount + "', not " + mnt;
  if (const auto m = mount_at(mnt); m && !is_simulator_mount(*m))
    return mnt + " holds " + describe(*m) + ", not a simulator's";
  for (const auto& c : st.cards) {
    // cleanup acts on the names listed in the state file, so they must have the exact expected
    // form: index 2 has to be card2 in this mount.
    if (c.file != mnt + "/card" + std::to_string(c.index))
      return "its state file names the card file '" + c.file + "', which is not in " + mnt;
    if (!loop_node(c.node)) return "its state file names '" + c.node + "', which is not a loop node";
  }
  for (const auto& f : st.created)
    if (!pool_object(f)) return "its state file names '" + f + "', which is not a device pool object";
  // A recorded process that has ended, or whose pid passed to another, is no mismatch; the process
  // checks apply only where the start time matches too.
  if (same_process(st.pid, st.start_time) && !is_simulator_process(st.pid))
    return "its state file names process " + std::to_string(st.pid) + ", which is not a simulator";
  if (same_process(st.pid, st.start_time) && !logs_to(st.pid, (dir == "/" ? std::string() : dir) + "/log"))
    return "its state file names process " + std::to_string(st.pid) + ", a simulator of another directory";
  if (same_process(st.reaper, st.reaper_start_time) &&
      (!is_simulator_process(st.reaper) || !logs_to(st.reaper, (dir == "/" ? std::string() : dir) + "/log")))
    return "its state file names the reaper " + std::to_string(st.reaper) + ", which is not this simulator's";
  return {};
}

std::vector<std::pair<std::string, std::string>> loops_backed_in(const std::string& mount) {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* d = opendir("/sys/block");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    std::string file = loop_backing_file("/dev/" + name);
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
      file.resize(file.size() - deleted.size());
    // With the slash, /a/mnt does not take in /a/mnt2/card0.
    if (file.rfind(mount + "/", 0) == 0) out.emplace_back("/dev/" + name, file);
  }
  closedir(d);
  return out;
}

namespace {

pid_t simulator_holding(const std::vector<std::string>& nodes, bool with_fuse) {
  if (nodes.empty()) return 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* p = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(p->d_name, &end, 10);
    // Entries that are not numbers are no processes. The calling process is left out, as it runs
    // the same program.
    if (!end || *end || pid <= 0 || pid == getpid()) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    bool fuse = false, loop = false;
    while (dirent* e = readdir(d)) {
      const std::string t = link_target(fds + "/" + e->d_name);
      if (t == "/dev/fuse") fuse = true;
      for (const auto& n : nodes) loop = loop || t == n;
    }
    closedir(d);
    // Daemon and reaper both hold loops, but /dev/fuse is open in the daemon alone, so the two
    // flags must agree; the program check then rules out other openers of the node.
    if (fuse == with_fuse && loop && is_simulator_process(static_cast<pid_t>(pid))) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

pid_t daemon_holding(const std::vector<std::string>& nodes) { return simulator_holding(nodes, true); }
pid_t reaper_holding(const std::vector<std::string>& nodes) { return simulator_holding(nodes, false); }

}  // namespace zsim
