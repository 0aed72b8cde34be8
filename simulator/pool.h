// The device pool set-up that real installations run before use: the queue, one decoder and one
// encoder record per card naming the card's loop node, and every lock file.
#pragma once

#include <string>
#include <vector>

namespace zsim {

struct PoolCard {
  std::string node;    // loop device path
  std::string fw_rev;  // eight-byte firmware revision text
  int guid = -1;       // chosen by pool_setup: the lowest guids nobody uses
};

// `created` lists what this call made (shm:NAME or a lock file path), for pool_teardown.
int pool_setup(std::vector<PoolCard>& cards, std::vector<std::string>& created, std::string& err);
void pool_teardown(const std::vector<int>& guids, const std::vector<std::string>& created);

}  // namespace zsim
