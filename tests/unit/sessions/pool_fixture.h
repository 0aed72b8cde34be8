// Builds a device pool in /dev/shm the way the device initialisation step
// does (test binaries run in a private mount namespace, see private_shm.sh).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ni_rsrc_api.h"

namespace pool_fixture {

inline void touch(const std::string &path)
{
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0660);
  if (fd >= 0)
    close(fd);
}

inline void create_lock_files()
{
  touch(CODERS_LCK_NAME);
  touch(CODERS_RETRY_LCK_NAME_DECODERS);
  touch(CODERS_RETRY_LCK_NAME_ENCODERS);
  touch(CODERS_RETRY_LCK_NAME_SCALERS);
  touch(CODERS_RETRY_LCK_NAME_AI);
}

// Maps (creating or resizing) a shared-memory object of exactly size bytes.
inline void *map_object(const char *name, size_t size)
{
  int fd = shm_open(name, O_CREAT | O_RDWR, 0660);
  if (fd < 0)
    return nullptr;
  if (ftruncate(fd, (off_t)size) != 0)
  {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

struct device
{
  int guid;
  std::string dev_name;
  std::string blk_name;
  std::string fw_rev = "5706sT";
  int hw_id = -1; // -1: same as guid
};

// Writes the queue of one kind and one record per device, with lock files.
inline void write_pool(int kind, const std::vector<device> &devices, int count_override = -1)
{
  create_lock_files();
  auto *q = static_cast<ni_device_queue_t *>(map_object(CODERS_SHM_NAME, sizeof(ni_device_queue_t)));
  q->xcoder_cnt[kind] = count_override >= 0 ? count_override : (int)devices.size();
  for (size_t i = 0; i < devices.size(); i++)
    q->xcoders[kind][i] = devices[i].guid;
  munmap(q, sizeof(*q));
  for (const device &d : devices)
  {
    char shm[32], lck[32];
    ni_rsrc_get_shm_name(kind, d.guid, shm, sizeof shm);
    ni_rsrc_get_lock_name(kind, d.guid, lck, sizeof lck);
    touch(lck);
    auto *rec = static_cast<ni_device_info_t *>(map_object(shm, sizeof(ni_device_info_t)));
    memset(rec, 0, sizeof(*rec));
    snprintf(rec->dev_name, sizeof rec->dev_name, "%s", d.dev_name.c_str());
    snprintf(rec->blk_name, sizeof rec->blk_name, "%s", d.blk_name.c_str());
    rec->hw_id = d.hw_id >= 0 ? d.hw_id : d.guid;
    rec->guid = d.guid;
    memcpy(rec->fw_rev, d.fw_rev.data(), std::min<size_t>(8, d.fw_rev.size()));
    munmap(rec, sizeof(*rec));
  }
}

inline void clear_pool()
{
  for (const char *n : {CODERS_LCK_NAME, CODERS_RETRY_LCK_NAME_DECODERS, CODERS_RETRY_LCK_NAME_ENCODERS,
                        CODERS_RETRY_LCK_NAME_SCALERS, CODERS_RETRY_LCK_NAME_AI})
    unlink(n);
  shm_unlink(CODERS_SHM_NAME);
  for (int k = 0; k < 4; k++)
    for (int g = 0; g < 16; g++)
    {
      char shm[32], lck[32];
      ni_rsrc_get_shm_name(k, g, shm, sizeof shm);
      ni_rsrc_get_lock_name(k, g, lck, sizeof lck);
      shm_unlink(shm);
      unlink(lck);
    }
}

// True when another process could take the file's lock right now.
inline bool lock_is_free(const char *path)
{
  pid_t pid = fork();
  if (pid == 0)
  {
    int fd = open(path, O_RDWR);
    _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace pool_fixture
