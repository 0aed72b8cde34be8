// Device pool reader and its cross-process locks.
#include "ni_rsrc_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Maps the shared-memory queue and device records, and takes the file locks that guard them. A
// handle is made by formatting the names, taking the lock file, opening or creating the object,
// mapping it and unlocking again; the handle then keeps the mapping and the open, unlocked
// descriptor until its free function runs. lockf keeps processes apart, while a registry of flags
// keyed by lock path keeps threads apart. The flag is taken before the file lock and given back
// after it. The retry locks follow the same scheme but stay held between two public calls.
static_assert(NI_MAX_INSTANCE_ENTRIES == NI_MAX_CONTEXTS_PER_HW_INSTANCE, "instance entries");
// Other processes map the same bytes, so a field that moved would be read from the wrong place.
// These checks stop the build instead.
static_assert(sizeof(ni_device_queue_t) == NI_DEVICE_QUEUE_SIZE, "device queue layout");
static_assert(offsetof(ni_device_queue_t, xcoders) == 16, "device queue layout");
static_assert(sizeof(ni_device_info_t) == NI_DEVICE_INFO_SIZE, "device record layout");
static_assert(offsetof(ni_device_info_t, blk_name) == 32, "device record layout");
static_assert(offsetof(ni_device_info_t, hw_id) == 64, "device record layout");
static_assert(offsetof(ni_device_info_t, guid) == 68, "device record layout");
static_assert(offsetof(ni_device_info_t, load) == 72, "device record layout");
static_assert(offsetof(ni_device_info_t, model_load) == 76, "device record layout");
static_assert(offsetof(ni_device_info_t, fw_rev) == 116, "device record layout");
static_assert(offsetof(ni_device_info_t, active_instances) == 800, "device record layout");
// The entries fill 128 x 24 = 3072 bytes from 2188 to 5260, and the 12 reserved bytes after them
// complete the 5272-byte record.
static_assert(offsetof(ni_device_info_t, instances) == 2188, "device record layout");
static_assert(sizeof(ni_device_instance_entry_t) == 24, "instance entry layout");
static_assert(sizeof(ni_device_pool_t) == 16, "pool handle layout");
static_assert(sizeof(ni_device_context_t) == 48, "device handle layout");

namespace {

// With 10 ms per try this gives 900 x 10 ms = 9 s of patience, used for the process-local flag and
// then again for the file lock.
constexpr int kShmLockTries = 900;
// Counts calls, not sleeps: the retry loops give up right after the last failed call.
constexpr int kRetryLockCalls = 6001;
constexpr unsigned kRetrySleepUs = 10000;
// Indexed by pool kind: 0 d, 1 e, 2 s, 3 a. Device type 4 must be folded to 1 by pool_kind first,
// or the index would hit the terminator.
constexpr const char *kKindLetters = "desa";

// lockf locks do not exclude threads of one process, and closing any
// descriptor of a lock file drops every lock the process holds on it. A
// process-local lock per file, held alongside the file lock and around every
// close of one of its descriptors, covers both. It is a flag rather than a
// std::mutex because a retry lock may be released by another thread.
struct local_lock
{
  // Guards held; it is locked just long enough to test or change the flag, not for as long as the
  // lock is owned.
  std::mutex m;
  std::condition_variable cv;
  // True from a successful local_acquire to the matching local_release, whichever threads make the
  // two calls.
  bool held = false;
};

// Creates the entry on first use. References into a std::map survive later insertions and entries
// are not removed, so the result stays usable after registry_mutex is dropped. The map is
// deliberately not destroyed, which keeps it usable by threads still running at exit.
local_lock &local_lock_for(const std::string &path)
{
  static std::mutex registry_mutex;
  static std::map<std::string, local_lock> *registry = new std::map<std::string, local_lock>();
  std::lock_guard<std::mutex> g(registry_mutex);
  return (*registry)[path];
}

// A negative limit waits without end and so returns true; otherwise false means the limit ran out
// and nothing was taken. The flag knows no owner: a thread that asks twice for the same path waits
// for itself.
bool local_acquire(const std::string &path, std::chrono::milliseconds limit)
{
  local_lock &l = local_lock_for(path);
  std::unique_lock<std::mutex> g(l.m);
  if (limit.count() < 0)
  {
    l.cv.wait(g, [&] { return !l.held; });
  } else if (!l.cv.wait_for(g, limit, [&] { return !l.held; }))
  {
    return false;
  }
  l.held = true;
  return true;
}

void local_release(const std::string &path)
{
  local_lock &l = local_lock_for(path);
  {
    // The scope ends before the notify, so the woken thread does not run straight into a mutex
    // that is still locked.
    std::lock_guard<std::mutex> g(l.m);
    l.held = false;
  }
  // One waiter is enough, since a single thread can take the flag.
  l.cv.notify_one();
}

// Closes a lock-file descriptor without dropping a lock that another thread
// of this process holds on the same file.
void close_lock_fd(const std::string &path, int fd)
{
  if (fd < 0)
    return;
  // Waits without limit, so the caller must have released its own hold on this path before
  // closing, or it would block on itself.
  local_acquire(path, std::chrono::milliseconds(-1));
  close(fd);
  local_release(path);
}

// Gives up a lock taken by ni_rsrc_try_get_shm_lock.
void release_shm_lock(const std::string &path, int fd)
{
  // The file lock goes first. Were the flag cleared earlier, another thread could pass lockf,
  // which does not block within one process, and this unlock would then drop the lock it relies
  // on. The descriptor stays open.
  if (lockf(fd, F_ULOCK, 0) < 0)
    ni_log(NI_LOG_ERROR, "ERROR %s() lockf() %s unlock fail: %s\n", __func__, path.c_str(),
           strerror(errno));
  local_release(path);
}

// Types 1 and 4 share one file, so they exclude each other. An unknown type gives null, which the
// callers test.
const char *retry_lock_name(int device_type)
{
  switch (device_type)
  {
    case 0: return CODERS_RETRY_LCK_NAME_DECODERS;
    case 1:
    case 4: return CODERS_RETRY_LCK_NAME_ENCODERS;
    case 2: return CODERS_RETRY_LCK_NAME_SCALERS;
    case 3: return CODERS_RETRY_LCK_NAME_AI;
    default: return nullptr;
  }
}

// Leaves other values untouched, so valid_kind has to pass before the result is used as an index.
int pool_kind(int device_type)
{
  return device_type == 4 ? 1 : device_type;
}

bool valid_kind(int device_type)
{
  return device_type >= 0 && device_type <= 4;
}

// The shared objects are opened, locked and mapped the same way for the queue
// and for a record; only the names and the size differ. fn is the public
// function the failure lines name.
void *map_locked_object(const char *fn, const char *lck_name, const char *shm_name, size_t size,
                        int32_t *p_lock_fd)
{
  int32_t lock_fd = -1;
  // There is no O_CREAT in the flags, so a missing lock file is a failure and the mode has no
  // effect.
  if (ni_rsrc_try_get_shm_lock(lck_name, O_RDWR | O_CLOEXEC, 0660, &lock_fd) < 0)
  {
    ni_log(NI_LOG_ERROR, "%s: Failed to get lock\n", fn);
    return nullptr;
  }
  int exists = 0;
  int32_t shm_fd = -1;
  void *addr = nullptr;
  // Opening runs under the lock because a new object has size zero until ftruncate; a second
  // process taking the same lock cannot see it half made.
  if (ni_rsrc_open_shm(shm_name, size, &exists, &shm_fd) < 0)
  {
    ni_log(NI_LOG_ERROR, "%s: Failed to ni_rsrc_open_shm\n", fn);
  } else
  {
    if (ni_rsrc_mmap_shm(shm_name, shm_fd, size, &addr) < 0)
    {
      ni_log(NI_LOG_ERROR, "%s(): Failed to ni_rsrc_mmap_shm\n", fn);
      addr = nullptr;
    }
    // The mapping outlives its descriptor, so the descriptor is closed whether or not mmap worked.
    close(shm_fd);
  }
  release_shm_lock(lck_name, lock_fd);
  // A null address covers both a failed open and a failed mapping. The lock is already released
  // here, as close_lock_fd requires.
  if (!addr)
  {
    close_lock_fd(lck_name, lock_fd);
    return nullptr;
  }
  *p_lock_fd = lock_fd;
  return addr;
}

} // namespace

extern "C" {

// Type 4 with guid 3 gives "NI_shm_e3". A buffer that is too short gets a truncated, terminated
// name and still counts as success.
int ni_rsrc_get_shm_name(int device_type, int guid, char *p_name, size_t max_name_len)
{
  if (!p_name || max_name_len == 0)
    return NI_RETCODE_INVALID_PARAM;
  if (!valid_kind(device_type))
  {
    p_name[0] = '\0';
    return NI_RETCODE_FAILURE;
  }
  snprintf(p_name, max_name_len, "NI_shm_%c%d", kKindLetters[pool_kind(device_type)], guid);
  return NI_RETCODE_SUCCESS;
}

// Type 4 with guid 3 gives "/dev/shm/NI_lck_e3". ni_rsrc_free_device_context rebuilds this name by
// itself, so a change of the pattern has to be made in both places.
int ni_rsrc_get_lock_name(int device_type, int guid, char *p_name, size_t max_name_len)
{
  if (!p_name || max_name_len == 0)
    return NI_RETCODE_INVALID_PARAM;
  if (!valid_kind(device_type))
  {
    p_name[0] = '\0';
    return NI_RETCODE_FAILURE;
  }
  snprintf(p_name, max_name_len, "%s/NI_lck_%c%d", LOCK_DIR, kKindLetters[pool_kind(device_type)],
           guid);
  return NI_RETCODE_SUCCESS;
}

// On success both the file lock and the process-local flag are held, and release_shm_lock gives
// back the two together. On failure neither is held and *lck_fd is not written.
int ni_rsrc_try_get_shm_lock(const char *lck_name, int flags, mode_t mode, int32_t *lck_fd)
{
  if (!lck_name || !lck_fd)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() input params is invalid\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  // The process-local lock is taken with the same patience as the file lock.
  if (!local_acquire(lck_name, std::chrono::milliseconds(kShmLockTries * (kRetrySleepUs / 1000))))
  {
    ni_log(NI_LOG_ERROR, "ERROR %s() lockf() %s fail: %s\n", __func__, lck_name, strerror(EAGAIN));
    ni_log(NI_LOG_ERROR, "ERROR %s() If persists, stop traffic and run rm /dev/shm/NI_*\n", __func__);
    return NI_RETCODE_FAILURE;
  }
  int fd = open(lck_name, flags, mode);
  if (fd < 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() open() %s fail: %s\n", __func__, lck_name, strerror(errno));
    local_release(lck_name);
    return NI_RETCODE_FAILURE;
  }
  for (int tries = 0;; tries++)
  {
    // F_TLOCK returns at once, so the patience comes from this loop. Every error is retried, not
    // just contention.
    if (lockf(fd, F_TLOCK, 0) == 0)
      break;
    // Saved before usleep, which may overwrite errno, so that the message names the lockf failure.
    int err = errno;
    usleep(kRetrySleepUs);
    if (tries + 1 >= kShmLockTries)
    {
      ni_log(NI_LOG_ERROR, "ERROR %s() lockf() %s fail: %s\n", __func__, lck_name, strerror(err));
      ni_log(NI_LOG_ERROR, "ERROR %s() If persists, stop traffic and run rm /dev/shm/NI_*\n",
             __func__);
      close(fd);
      local_release(lck_name);
      return NI_RETCODE_FAILURE;
    }
  }
  *lck_fd = fd;
  return NI_RETCODE_SUCCESS;
}

// p_exists is optional and tells a found object from one created here. A created object is filled
// with zeros by ftruncate, so a new queue lists no devices.
int ni_rsrc_open_shm(const char *shm_name, size_t shm_size, int *p_exists, int32_t *p_shm_fd)
{
  if (!shm_name || !p_shm_fd)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() input params is invalid\n", "linux_open_shm");
    return NI_RETCODE_INVALID_PARAM;
  }
  if (p_exists)
    *p_exists = 0;
  // O_EXCL makes exactly one opener the creator, who alone sets the size; an existing object is
  // not resized.
  int fd = shm_open(shm_name, O_CREAT | O_EXCL | O_RDWR, 0660);
  if (fd >= 0)
  {
    if (ftruncate(fd, (off_t)shm_size) < 0)
    {
      ni_log(NI_LOG_ERROR, "ERROR: %s() %s ftruncate() fail: %s\n", "linux_open_shm", shm_name,
             strerror(errno));
      close(fd);
      // An object left behind with the wrong size would make later openers fail the size check
      // below.
      shm_unlink(shm_name);
      return NI_RETCODE_FAILURE;
    }
  } else if (errno == EEXIST)
  {
    if (p_exists)
      *p_exists = 1;
    fd = shm_open(shm_name, O_RDWR, 0660);
  }
  // Reached with a bad descriptor when the first open failed for a reason other than EEXIST, or
  // when the object vanished before the second open.
  if (fd < 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() %s shm_open() fail: %s\n", "linux_open_shm", shm_name,
           strerror(errno));
    return NI_RETCODE_FAILURE;
  }
  // An existing object shorter than its layout would fault on first access.
  struct stat st;
  if (fstat(fd, &st) < 0 || st.st_size < (off_t)shm_size)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() %s is too small: %lld bytes, need %zu\n", "linux_open_shm",
           shm_name, (long long)st.st_size, shm_size);
    close(fd);
    return NI_RETCODE_FAILURE;
  }
  *p_shm_fd = fd;
  return NI_RETCODE_SUCCESS;
}

int ni_rsrc_mmap_shm(const char *shm_name, int32_t shm_fd, size_t shm_size, void **p_addr)
{
  if (!shm_name || !p_addr || shm_fd < 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() input params is invalid\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  // MAP_SHARED makes stores visible to the other processes that map the object; a private mapping
  // would keep the load updates to this process.
  void *addr = mmap(nullptr, shm_size, PROT_READ | PROT_WRITE, MAP_SHARED, shm_fd, 0);
  if (addr == MAP_FAILED)
  {
    ni_log(NI_LOG_ERROR, "%s(): %s mmap() fail: %s\n", __func__, shm_name, strerror(errno));
    return NI_RETCODE_FAILURE;
  }
  *p_addr = addr;
  return NI_RETCODE_SUCCESS;
}

// shm_size has to be the size given at mapping time, or part of the range stays mapped.
void ni_rsrc_munmap_shm(void *addr, size_t shm_size)
{
  if (!addr)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() input params is invalid\n", __func__);
    return;
  }
  munmap(addr, shm_size);
}

ni_device_pool_t *ni_rsrc_get_device_pool(void)
{
  int32_t lock_fd = -1;
  // The queue lock is free again when this returns, so a reader that needs a stable list locks
  // pool->lock_fd itself, as ni_rsrc_get_device_by_block_name does.
  void *addr =
      map_locked_object(__func__, CODERS_LCK_NAME, CODERS_SHM_NAME, sizeof(ni_device_queue_t), &lock_fd);
  if (!addr)
    return nullptr;
  auto *pool = static_cast<ni_device_pool_t *>(malloc(sizeof(ni_device_pool_t)));
  if (!pool)
  {
    ni_log(NI_LOG_ERROR, "ERROR %s() malloc() ni_device_pool_t: %s\n", __func__, strerror(errno));
    ni_rsrc_munmap_shm(addr, sizeof(ni_device_queue_t));
    close_lock_fd(CODERS_LCK_NAME, lock_fd);
    return nullptr;
  }
  pool->lock_fd = lock_fd;
  pool->p_device_queue = static_cast<ni_device_queue_t *>(addr);
  return pool;
}

// Must not be called with the process-local queue lock held, because closing the descriptor waits
// for it. A descriptor of -1 or a null queue is skipped.
void ni_rsrc_free_device_pool(ni_device_pool_t *p_device_pool)
{
  if (!p_device_pool)
    return;
  if (p_device_pool->lock_fd != -1)
    close_lock_fd(CODERS_LCK_NAME, p_device_pool->lock_fd);
  if (p_device_pool->p_device_queue)
    ni_rsrc_munmap_shm(p_device_pool->p_device_queue, sizeof(ni_device_queue_t));
  ni_log(NI_LOG_DEBUG, "in %s do munmap for %s\n", __func__, CODERS_SHM_NAME);
  free(p_device_pool);
}

ni_device_context_t *ni_rsrc_get_device_context(int device_type, int guid)
{
  char shm_name[NI_MAX_DEVICE_NAME_LEN] = {0};
  char lck_name[NI_MAX_DEVICE_NAME_LEN] = {0};
  if (ni_rsrc_get_shm_name(device_type, guid, shm_name, sizeof(shm_name)) != 0 ||
      ni_rsrc_get_lock_name(device_type, guid, lck_name, sizeof(lck_name)) != 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Unknown device type %d\n", __func__, device_type);
    return nullptr;
  }
  int32_t lock_fd = -1;
  void *addr = map_locked_object(__func__, lck_name, shm_name, sizeof(ni_device_info_t), &lock_fd);
  if (!addr)
    return nullptr;
  auto *ctx = static_cast<ni_device_context_t *>(malloc(sizeof(ni_device_context_t)));
  if (!ctx)
  {
    ni_log(NI_LOG_ERROR, "ERROR %s() malloc() ni_device_context_t: %s\n", __func__, strerror(errno));
    ni_rsrc_munmap_shm(addr, sizeof(ni_device_info_t));
    close_lock_fd(lck_name, lock_fd);
    return nullptr;
  }
  memset(ctx, 0, sizeof(*ctx));
  // Copies 31 of 32 bytes; the last one stays zero from the memset and ends the string. The name
  // must stay intact, since the free function derives the lock path from it.
  memcpy(ctx->shm_name, shm_name, sizeof(ctx->shm_name) - 1);
  ctx->lock_fd = lock_fd;
  ctx->p_device_info = static_cast<ni_device_info_t *>(addr);
  return ctx;
}

ni_device_context_t *ni_rsrc_allocate_simple_direct(int device_type, int guid)
{
  return ni_rsrc_get_device_context(device_type, guid);
}

void ni_rsrc_free_device_context(ni_device_context_t *p_device_context)
{
  if (!p_device_context)
    return;
  // The prefix "NI_shm_" is 7 characters long, so the suffix starts at index 7. A shorter shm_name
  // would make substr throw.
  if (p_device_context->lock_fd != -1)
  {
    // The lock file's name follows from the object's name: NI_shm_e3 -> NI_lck_e3.
    std::string lck = std::string(LOCK_DIR) + "/NI_lck_" +
                      std::string(p_device_context->shm_name).substr(sizeof("NI_shm_") - 1);
    close_lock_fd(lck, p_device_context->lock_fd);
  }
  if (p_device_context->p_device_info)
    ni_rsrc_munmap_shm(p_device_context->p_device_info, sizeof(ni_device_info_t));
  ni_log(NI_LOG_DEBUG, "in %s do munmap for %s\n", __func__, p_device_context->shm_name);
  free(p_device_context);
}

// Compares against dev_name, and the first match in queue order wins. Locks nest in one order: the
// queue lock is held while each record's lock is taken and released.
int ni_rsrc_get_device_by_block_name(const char *blk_name, int device_type)
{
  if (!blk_name || !valid_kind(device_type))
    return -1;
  ni_device_pool_t *pool = ni_rsrc_get_device_pool();
  if (!pool)
  {
    ni_log(NI_LOG_ERROR, "ERROR: cannot get p_device_pool\n");
    return -1;
  }
  int guid = -1;
  local_acquire(CODERS_LCK_NAME, std::chrono::milliseconds(-1));
  if (lockf(pool->lock_fd, F_LOCK, 0) < 0)
    ni_log(NI_LOG_ERROR, "ERROR %s() lockf() %s fail: %s\n", __func__, CODERS_LCK_NAME,
           strerror(errno));
  const int kind = pool_kind(device_type);
  // The count comes from shared memory and is capped at the array length; zero or a negative count
  // skips the loop.
  int count = pool->p_device_queue->xcoder_cnt[kind];
  if (count > NI_MAX_DEVICE_CNT)
    count = NI_MAX_DEVICE_CNT;
  for (int i = 0; i < count && guid < 0; i++)
  {
    ni_device_context_t *dev = ni_rsrc_get_device_context(kind, pool->p_device_queue->xcoders[kind][i]);
    if (!dev)
      continue;
    // The comparison covers 31 characters. Without the length test a name of 32 or more characters
    // could match a record that shares just its first 31.
    if (strncmp(dev->p_device_info->dev_name, blk_name, NI_MAX_DEVICE_NAME_LEN - 1) == 0 &&
        strnlen(blk_name, NI_MAX_DEVICE_NAME_LEN) < NI_MAX_DEVICE_NAME_LEN)
      guid = dev->p_device_info->guid;
    ni_rsrc_free_device_context(dev);
  }
  // Both holds on the queue lock end before the pool is freed, because the free takes the
  // process-local one again.
  lockf(pool->lock_fd, F_ULOCK, 0);
  local_release(CODERS_LCK_NAME);
  ni_rsrc_free_device_pool(pool);
  ni_log(NI_LOG_DEBUG, "%s %s got guid: %d\n", __func__, blk_name, guid);
  return guid;
}

// Takes no lock itself. active_instances keeps the reported number even when fewer entries are
// copied: with 200 reported, 200 is stored and 128 entries are written.
void ni_rsrc_update_record(ni_device_context_t *p_device_context,
                           struct _ni_session_context *p_session_context)
{
  if (!p_device_context || !p_session_context || !p_device_context->p_device_info)
    return;
  ni_device_info_t *info = p_device_context->p_device_info;
  const auto &lq = p_session_context->load_query;
  info->load = lq.current_load;
  info->active_instances = lq.total_contexts;
  info->model_load = lq.model_load;
  if (info->active_instances)
  {
    // The device reports up to 255 instances; only 128 entries exist on
    // either side.
    uint32_t n = info->active_instances;
    if (n > NI_MAX_INSTANCE_ENTRIES)
      n = NI_MAX_INSTANCE_ENTRIES;
    for (uint32_t i = 0; i < n; i++)
    {
      // The order differs from the field names: the two 16-bit fields go to members 3 and 4, and
      // ui8Field3 goes last, to member 5.
      const ni_instance_load_t &src = lq.context_status[i];
      uint32_t *dst = info->instances[i].member;
      dst[0] = src.ui8Field0;
      dst[1] = src.ui8Field1;
      dst[2] = src.ui8Field2;
      dst[3] = src.ui16Field0;
      dst[4] = src.ui16Field1;
      dst[5] = src.ui8Field3;
    }
  } else
  {
    // With no instance the load is forced to 0, while the entries keep their earlier contents;
    // readers have to go by active_instances.
    info->load = 0;
  }
  if (msync(info, sizeof(ni_device_info_t), MS_SYNC | MS_INVALIDATE) < 0)
    ni_log(NI_LOG_ERROR, "ERROR %s() msync() p_device_context->p_device_info: %s\n", __func__,
           strerror(errno));
}

// On success the process-local flag stays held until ni_rsrc_unlock is called with the same kind
// and this descriptor. The mode argument is ignored.
int ni_rsrc_lock_and_open(int device_type, int32_t *p_lock, int mode)
{
  (void)mode;
  const char *name = retry_lock_name(device_type);
  if (!p_lock || !name)
  {
    ni_log(NI_LOG_ERROR, "Can not lock down the file lock. Error: %s\n", strerror(EINVAL));
    return NI_RETCODE_ERROR_LOCK_DOWN_DEVICE;
  }
  // Opened before the flag is taken, so a failure here has nothing to undo.
  int fd = open(name, O_RDWR | O_CLOEXEC);
  if (fd < 0)
  {
    ni_log(NI_LOG_ERROR, "Can not lock down the file lock. Error: %s\n", strerror(errno));
    return NI_RETCODE_ERROR_LOCK_DOWN_DEVICE;
  }
  local_acquire(name, std::chrono::milliseconds(-1));
  for (int calls = 1;; calls++)
  {
    // F_LOCK itself waits for other processes; the loop handles calls that return an error, such
    // as one interrupted by a signal.
    if (lockf(fd, F_LOCK, 0) == 0)
      break;
    if (calls >= kRetryLockCalls)
    {
      ni_log(NI_LOG_ERROR, "Can not put down the lock after 6s");
      close(fd);
      local_release(name);
      return NI_RETCODE_ERROR_LOCK_DOWN_DEVICE;
    }
    usleep(kRetrySleepUs);
  }
  *p_lock = fd;
  return NI_RETCODE_SUCCESS;
}

// device_type must name the same lock file as at locking time, because it selects the
// process-local flag that is cleared.
int ni_rsrc_unlock(int device_type, int32_t lock)
{
  if (lock == -1)
    return NI_RETCODE_FAILURE;
  const char *name = retry_lock_name(device_type);
  int rc = NI_RETCODE_SUCCESS;
  for (int tries = 1;; tries++)
  {
    if (lockf(lock, F_ULOCK, 0) == 0)
      break;
    if (tries >= kRetryLockCalls)
    {
      ni_log(NI_LOG_ERROR, "Can not unlock the lock after 6s");
      rc = NI_RETCODE_ERROR_UNLOCK_DEVICE;
      break;
    }
    usleep(kRetrySleepUs);
  }
  // Closing also drops the file lock if the unlock calls failed. It comes before local_release,
  // otherwise it could drop a lock another thread had just taken.
  close(lock);
  if (name)
    local_release(name);
  return rc;
}

} // extern "C"
