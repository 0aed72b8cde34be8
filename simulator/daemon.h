#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zsim {

struct DaemonConfig {
  std::string state_dir;
  std::string mount_dir;
  std::vector<std::string> firmware;  // API version per card
  std::string codec = "real";
  pid_t owner = 0;                    // when set, the daemon stops once this process ends
};

// Runs until stopped; reports "ready" and the card lines, or "error: ...", on ready_fd.
int run_daemon(const DaemonConfig& cfg, int ready_fd);

}  // namespace zsim
