// The state file in the state directory: what a running (or killed) daemon made, so that
// `stop` can undo it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zsim {

struct StateCard {
  unsigned index = 0;
  int guid = -1;
  std::string node;
  std::string fw;
  std::string file;
};

struct StateFile {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  pid_t reaper = 0;  // the daemon's reaper (see reaper.h), 0 when none was started
  unsigned long long reaper_start_time = 0;
  std::string mount;
  std::vector<StateCard> cards;
  std::vector<std::string> created;
};

bool write_state(const std::string& dir, const StateFile& st);
bool read_state(const std::string& dir, StateFile& st);
void remove_state(const std::string& dir);
unsigned long long process_start_time(pid_t pid);  // 0 when there is no such process
bool same_process(pid_t pid, unsigned long long start_time);

}  // namespace zsim
