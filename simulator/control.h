// One-line control commands: parsed completely before anything is applied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "trace.h"

namespace zsim {

class Control {
 public:
  Control(std::vector<std::unique_ptr<Device>>& cards, Trace& trace);
  // The reply: "ok[ ...]" or "error: ...".
  std::string apply(const std::string& line);
  // Output bytes a card holds queued at most before `queue` refuses more.
  void set_queue_limit(uint64_t bytes) { queue_limit_ = bytes; }

 private:
  std::string run(const std::vector<std::string>& words);
  std::vector<std::unique_ptr<Device>>& cards_;
  Trace& trace_;
  uint64_t queue_limit_ = kMaxQueuedOutput;
};

// The bytes of an item queued with `queue` (tests check what they read against it).
std::vector<uint8_t> pattern(unsigned session, uint64_t len);

}  // namespace zsim
