// What belongs to a simulator in a state directory: `stop` and `start` unmount, detach, kill or
// remove only what these checks prove to be a simulator's.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "state.h"

namespace zsim {

// Where a simulator on the state directory `dir` (absolute) mounts its cards.
std::string mount_dir_of(const std::string& dir);

struct MountEntry {
  std::string point, fstype, source;
};

// The topmost mount at `path` (an absolute path), if any.
std::optional<MountEntry> mount_at(const std::string& path);
bool is_simulator_mount(const MountEntry& m);
// "a tmpfs mount of none", for messages.
std::string describe(const MountEntry& m);

// Whether a process runs the simulator's program.
bool is_simulator_process(pid_t pid);

// Empty when what the state file of `dir` names is a simulator's own: its mount at dir/mnt,
// card files in that mount on loop nodes, pool objects of the pool's names, a simulator process;
// else why it is not.
std::string foreign_state(const std::string& dir, const StateFile& st);

// Loop devices (node, backing file) whose backing files lie in the mount at `mount`.
std::vector<std::pair<std::string, std::string>> loops_backed_in(const std::string& mount);

// The simulator daemon that holds /dev/fuse and one of `nodes` open; 0 when there is none.
pid_t daemon_holding(const std::vector<std::string>& nodes);
// A daemon's reaper: a simulator process that holds one of `nodes` open but not /dev/fuse.
pid_t reaper_holding(const std::vector<std::string>& nodes);

}  // namespace zsim
