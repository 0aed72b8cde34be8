// The device pool set-up that real installations run before use: the queue, one decoder and one
// encoder record per card naming the card's loop node, and every lock file.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zsim {

struct PoolCard {
  std::string node;    // loop device path
  std::string fw_rev;  // eight-byte firmware revision text
  int guid = -1;       // chosen by pool_setup: the lowest guids nobody uses
};

// Names the daemon that writes records: its process, its start time and its mount. Every record
// carries it, so that a teardown removes its own records only, whoever took the same guids since.
std::string pool_owner(pid_t pid, unsigned long long start_time, const std::string& mount);
// The owner text as a record holds it.
std::string pool_stored_owner(const std::string& owner);
// The parts of an owner text; false when it is none.
bool parse_pool_owner(const std::string& owner, pid_t& pid, unsigned long long& start_time, std::string& mount);

// `created` lists what this call made (shm:NAME or a lock file path), for pool_teardown.
int pool_setup(std::vector<PoolCard>& cards, const std::string& owner, std::vector<std::string>& created,
               std::string& err);
// Removes the records of `guids` that `owner` wrote (an empty owner: records that name none), with
// their lock files and queue entries; the files shared by every simulator go once the queue lists
// no device.
void pool_teardown(const std::vector<int>& guids, const std::vector<std::string>& created, const std::string& owner);
// The same for every record whose owner text `mine` accepts; returns how many records went.
int pool_remove_owned(const std::function<bool(const std::string& owner)>& mine);

}  // namespace zsim
