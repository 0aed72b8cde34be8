// Loop devices that present the simulator's card files as block devices.
#pragma once

#include <string>

namespace zsim {

struct Loop {
  std::string node;   // /dev/loopN
  int fd = -1;        // held open by the daemon; autoclear detaches once the last opener goes
  int backing = -1;
  bool direct_io = false;
};

int loop_attach(const std::string& file, Loop& out, std::string& err);
void loop_detach(Loop& l);
// After a crash: detaches `node` if it is still backed by `file`.
void loop_detach_stale(const std::string& node, const std::string& file);
std::string loop_backing_file(const std::string& node);

}  // namespace zsim
