/*
 * Builds and removes a device pool in POSIX shared memory: a queue object with lists of guids, a
 * record per kind and guid, and lock files beside them. pool_setup picks free guids, fills the
 * records and publishes the lists last, noting what it made in `created`. pool_teardown and
 * pool_remove_owned both end in remove_locked, which goes by the owner text inside a record to
 * decide whether it may be removed. These entry points take QueueLock first, because separate
 * processes share the pool. A marker file passes the names of the shared files on to whichever
 * simulator leaves last.
 */
#include "pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wire.h"

namespace zsim {

namespace {

using namespace pool;

std::string record_name(char letter, int guid) {
  return std::string("NI_shm_") + letter + std::to_string(guid);
}
std::string record_lock(char letter, int guid) {
  return std::string(kLockDir) + "/NI_lck_" + letter + std::to_string(guid);
}
// The guid of a decoder or encoder record named `name` (record_name); -1 when it names none.
int record_guid(const std::string& name) {
  const std::string prefix = "NI_shm_";
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0) return -1;
  const char letter = name[prefix.size()];
  if (letter != kKindLetter[0] && letter != kKindLetter[1]) return -1;
  const std::string digits = name.substr(prefix.size() + 1);
  // "NI_shm_d12" gives 12. The limit of three digits also keeps std::stoi from overflowing on a
  // stray file name.
  if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

// Creates a lock file unless it exists; notes it when it was ours.
int ensure_file(const std::string& path, std::vector<std::string>& created) {
  // O_EXCL makes the open fail on an existing file, so only a file made here enters `created`; one
  // that was there already still counts as success.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd >= 0) {
    created.push_back(path);
    ::close(fd);
    return 0;
  }
  if (errno != EEXIST) return -errno;
  return 0;
}

// Holds the pool's lock from construction to the end of the scope. With `created` null a missing
// lock file is not made, and ok() is then false. lockf locks belong to the process: they do not
// exclude its other threads, and closing any other descriptor of the file would drop them.
class QueueLock {
 public:
  explicit QueueLock(std::vector<std::string>* created) {
    // The last simulator to leave removes the lock file while holding it: a lock won on a file
    // that is no longer the one at the path guards nothing, so take the new one.
    for (;;) {
      fd_ = ::open(kQueueLock, O_RDWR | O_CLOEXEC);
      if (fd_ < 0 && created) {
        if (ensure_file(kQueueLock, *created) < 0) return;
        fd_ = ::open(kQueueLock, O_RDWR | O_CLOEXEC);
      }
      if (fd_ < 0) return;
      struct stat held{}, named{};
      if (lockf(fd_, F_LOCK, 0) != 0 || fstat(fd_, &held) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      if (stat(kQueueLock, &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
        return;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~QueueLock() {
    if (fd_ >= 0) {
      lockf(fd_, F_ULOCK, 0);
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Unmaps on leaving scope; what was written stays in the shared object. Pass it by reference,
// since a copy would unmap the same range twice.
struct Mapped {
  uint8_t* p = nullptr;
  size_t n = 0;
  ~Mapped() {
    if (p) munmap(p, n);
  }
};

// Opens (creating if asked) a shared-memory object of exactly `size` bytes and maps it.
int map_object(const std::string& name, size_t size, bool create, bool* was_created, Mapped& m) {
  int fd = -1;
  bool made = false;
  if (create) {
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = shm_open(name.c_str(), O_RDWR, 0);
  } else {
    fd = shm_open(name.c_str(), O_RDWR, 0);
  }
  if (fd < 0) return -errno;
  if (was_created) *was_created = made;
  struct stat st{};
  // A new object has size 0 and is grown here, which fills it with zeros; an existing one of
  // another size is resized.
  if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) != size && ftruncate(fd, off_t(size)) != 0)) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close, which may overwrite errno. The mapping outlives the descriptor.
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return -e;
  m.p = static_cast<uint8_t*>(p);
  m.n = size;
  return 0;
}

int32_t count_of(const uint8_t* q, int kind) {
  int32_t c;
  memcpy(&c, q + kQueueCounts + 4 * kind, 4);
  // Other processes write this memory too, so the count is clamped: 128 entries of 4 bytes are
  // exactly the 512 bytes of one list, and guid_at stays inside it.
  return std::clamp<int32_t>(c, 0, int32_t(kMaxDevices));
}
int32_t guid_at(const uint8_t* q, int kind, int i) {
  int32_t g;
  // Entry 2 of the encoder list (kind 1) lies at 16 + 512 + 8 = 536.
  memcpy(&g, q + kQueueLists + kListBytes * kind + 4 * i, 4);
  return g;
}
// `guids` may hold at most kMaxDevices entries, or the copy would run into the next list.
// pool_setup checks this beforehand, and remove_locked only shrinks a list.
void set_list(uint8_t* q, int kind, const std::vector<int32_t>& guids) {
  const int32_t n = int32_t(guids.size());
  memcpy(q + kQueueCounts + 4 * kind, &n, 4);
  memset(q + kQueueLists + kListBytes * kind, 0, kListBytes);
  memcpy(q + kQueueLists + kListBytes * kind, guids.data(), 4 * guids.size());
}
std::vector<int32_t> list_of(const uint8_t* q, int kind) {
  std::vector<int32_t> v;
  for (int i = 0; i < count_of(q, kind); ++i) v.push_back(guid_at(q, kind, i));
  return v;
}

// Shared pool files that some simulator created; the last simulator to leave removes them.
constexpr const char* kMarker = "/dev/shm/zovoro-sim.pool";

// True for the queue object, the queue lock and the retry locks. A record ("shm:NI_shm_d3") or its
// lock file (".../NI_lck_d3") belongs to one card and gives false.
bool shared_entry(const std::string& f) {
  return f == std::string("shm:") + kQueueName ||
         (f.rfind("shm:", 0) != 0 && f.find("/NI_lck_") == std::string::npos);
}

void note_shared(const std::vector<std::string>& created) {
  std::string text;
  for (const auto& f : created)
    if (shared_entry(f)) text += f + "\n";
  if (text.empty()) return;
  const int fd = ::open(kMarker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::vector<std::string> noted_shared() {
  std::vector<std::string> out;
  const int fd = ::open(kMarker, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t b = 0;
  // Takes only lines that end in a newline, so an incomplete last line is never used as a path to
  // unlink.
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(text.substr(b, e - b));
  return out;
}

bool object_exists(const std::string& name) {
  return access((std::string("/dev/shm/") + name).c_str(), F_OK) == 0;
}

// Read through the file, never mapped: a record of another size is not ours to resize.
std::string owner_of(const std::string& name) {
  const int fd = ::open((std::string(kLockDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[kOwnerBytes] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, off_t(kOwner));
  ::close(fd);
  // The text ends at the first zero byte. A record that cannot be opened, is too short or has no
  // owner gives an empty string.
  return n > 0 ? std::string(buf, strnlen(buf, static_cast<size_t>(n))) : std::string();
}

// Under the queue lock: removes the records of `guids` that `mine` accepts, their lock files and
// queue entries; a record that is gone already loses its queue entries and, when it was ours, its
// lock file. Once the queue lists no device the shared files go too, before the lock is released,
// so that a simulator starting meanwhile finds either the whole pool or none.
int remove_locked(const std::vector<int>& guids, const std::vector<std::string>& created,
                  const std::function<bool(const std::string&)>& mine) {
  int removed = 0;
  Mapped q;
  // Opened without creating, so that a removal does not bring back a queue that is gone.
  const bool have_queue = map_object(kQueueName, kQueueSize, false, nullptr, q) == 0;
  for (int kind = 0; kind < 2; ++kind) {
    const char letter = kKindLetter[kind];
    std::vector<int32_t> gone;
    for (const int g : guids) {
      const std::string name = record_name(letter, g), lock_file = record_lock(letter, g);
      if (object_exists(name)) {
        // The guid now belongs to another owner, so its lock file and queue entry must stay as
        // well.
        if (!mine(owner_of(name))) continue;
        shm_unlink(name.c_str());
        unlink(lock_file.c_str());
        ++removed;
      } else if (std::count(created.begin(), created.end(), lock_file)) {
        unlink(lock_file.c_str());
      }
      gone.push_back(g);
    }
    if (have_queue) {
      std::vector<int32_t> v = list_of(q.p, kind);
      std::erase_if(v, [&](int32_t g) { return std::count(gone.begin(), gone.end(), g) > 0; });
      set_list(q.p, kind, v);
    }
  }
  bool empty = true;
  // All four lists are checked, although only the first two are edited here: an entry in either of
  // the others also keeps the shared files. Without a queue, `empty` stays true.
  for (int kind = 0; have_queue && kind < 4; ++kind) empty = empty && count_of(q.p, kind) == 0;
  if (!empty) return removed;
  std::vector<std::string> shared = noted_shared();
  shared.insert(shared.end(), created.begin(), created.end());
  for (const std::string& f : shared) {
    if (!shared_entry(f)) continue;
    if (f == std::string("shm:") + kQueueName) shm_unlink(kQueueName);
    else unlink(f.c_str());
  }
  unlink(kMarker);
  return removed;
}

}  // namespace

// Leaves room for the closing zero byte: at most 639 of the 640 bytes. Compare owner_of results
// with this form, since a longer original would never match.
std::string pool_stored_owner(const std::string& owner) { return owner.substr(0, kOwnerBytes - 1); }

std::string pool_owner(pid_t pid, unsigned long long start_time, const std::string& mount) {
  return "zovoro-sim " + std::to_string(pid) + " " + std::to_string(start_time) + " " + mount;
}

// `pid` is set only on success, but `start_time` and `mount` may have changed even when this
// returns false.
bool parse_pool_owner(const std::string& owner, pid_t& pid, unsigned long long& start_time, std::string& mount) {
  std::istringstream in(owner);
  std::string word;
  long long p = 0;
  if (!(in >> word >> p >> start_time >> mount) || word != "zovoro-sim" || p <= 0) return false;
  pid = static_cast<pid_t>(p);
  return true;
}

// On failure `created` still names what was made up to then; pass it to pool_teardown to undo it.
int pool_setup(std::vector<PoolCard>& cards, const std::string& owner, std::vector<std::string>& created,
               std::string& err) {
  QueueLock lock(&created);
  if (!lock.ok()) {
    err = std::string("cannot lock ") + kQueueLock + ": " + strerror(errno);
    return -1;
  }
  Mapped q;
  bool made = false;
  if (int rc = map_object(kQueueName, kQueueSize, true, &made, q); rc < 0) {
    err = std::string("cannot set up ") + kQueueName + ": " + strerror(-rc);
    return -1;
  }
  if (made) created.push_back(std::string("shm:") + kQueueName);
  std::vector<int32_t> dec = list_of(q.p, 0), enc = list_of(q.p, 1);
  // Checked before any record exists: with 127 decoders listed, two more cards would make 129 and
  // are refused.
  if (dec.size() + cards.size() > kMaxDevices || enc.size() + cards.size() > kMaxDevices) {
    err = "the device pool is full";
    return -1;
  }
  for (const char* path : kRetryLocks)
    if (ensure_file(path, created) < 0) {
      err = std::string("cannot create ") + path + ": " + strerror(errno);
      return -1;
    }
  int next = 0;
  for (PoolCard& c : cards) {
    // A guid must be free in both lists and have no record of either kind, listed or not. If 0 is
    // listed and a leftover "NI_shm_e1" exists, the first card gets 2. `next` only grows, so cards
    // of one call never share a guid.
    auto used = [&](int g) {
      return std::count(dec.begin(), dec.end(), g) || std::count(enc.begin(), enc.end(), g) ||
             object_exists(record_name('d', g)) || object_exists(record_name('e', g));
    };
    while (used(next)) ++next;
    c.guid = next++;
    for (int kind = 0; kind < 2; ++kind) {
      const char letter = kKindLetter[kind];
      Mapped r;
      if (int rc = map_object(record_name(letter, c.guid), kRecordSize, true, nullptr, r); rc < 0) {
        err = "cannot create " + record_name(letter, c.guid) + ": " + strerror(-rc);
        return -1;
      }
      created.push_back("shm:" + record_name(letter, c.guid));
      memset(r.p, 0, kRecordSize);
      // The owner first: a daemon killed half-way through leaves no record naming a node that its
      // reaper would not know as its own.
      const std::string tag = pool_stored_owner(owner);
      memcpy(r.p + kOwner, tag.data(), tag.size());
      // At most 31 characters are copied; the memset above supplies the closing zero. Both names
      // hold the same node.
      strncpy(reinterpret_cast<char*>(r.p + kDevName), c.node.c_str(), kNameBytes - 1);
      strncpy(reinterpret_cast<char*>(r.p + kBlkName), c.node.c_str(), kNameBytes - 1);
      const int32_t g = c.guid;
      memcpy(r.p + kHwId, &g, 4);
      memcpy(r.p + kGuid, &g, 4);
      memcpy(r.p + kFwRev, c.fw_rev.data(), std::min(c.fw_rev.size(), kFwRevBytes));
      if (ensure_file(record_lock(letter, c.guid), created) < 0) {
        err = "cannot create " + record_lock(letter, c.guid) + ": " + strerror(errno);
        return -1;
      }
    }
    dec.push_back(c.guid);
    enc.push_back(c.guid);
  }
  // Published only once every record is complete, so a failure above leaves the queue's lists as
  // they were.
  set_list(q.p, 0, dec);
  set_list(q.p, 1, enc);
  note_shared(created);
  return 0;
}

void pool_teardown(const std::vector<int>& guids, const std::vector<std::string>& created, const std::string& owner) {
  const std::string mine = pool_stored_owner(owner);
  // A set-up that failed half-way named no guid yet, only what it made.
  std::vector<int> all = guids;
  for (const std::string& f : created) {
    // "shm:NI_shm_d3" yields 3, while the queue object and lock file paths yield -1 and are passed
    // over.
    const int g = f.rfind("shm:", 0) == 0 ? record_guid(f.substr(4)) : -1;
    if (g >= 0 && !std::count(all.begin(), all.end(), g)) all.push_back(g);
  }
  QueueLock lock(nullptr);
  remove_locked(all, created, [&](const std::string& o) { return o == mine; });
}

int pool_remove_owned(const std::function<bool(const std::string& owner)>& mine) {
  QueueLock lock(nullptr);
  std::vector<int> guids;
  if (DIR* d = opendir(kLockDir)) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      const int g = record_guid(n);
      // Decoder and encoder records share a guid, so it is collected once. remove_locked asks
      // `mine` again for each record, so a guid found through one kind does not condemn a foreign
      // record of the other.
      if (g >= 0 && mine(owner_of(n)) && !std::count(guids.begin(), guids.end(), g)) guids.push_back(g);
    }
    closedir(d);
  }
  return remove_locked(guids, {}, mine);
}

}  // namespace zsim
