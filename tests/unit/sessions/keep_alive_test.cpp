// The keep-alive thread run directly on a sparse-file device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <thread>

#include "log_capture.h"
#include "ni_device_api_priv.h"
#include "ni_nvme.h"
#include "ni_util.h"
#include "sparse_device.h"

using namespace std::chrono;

namespace {

// The low digits reappear in the thread name PingsNamesItselfAndStopsPromptly looks for: 0x2a
// gives the "002a" of "KAT01002a", behind "01" for hardware id 1.
constexpr uint32_t kSid = 0x2a;
// The halves differ, 0x11223344 and 0x55667788, and reply() puts them into the high and low fields
// of the planted statistics.
constexpr uint64_t kTs = 0x1122334455667788ull;

// The thread works through args, which holds pointers to the rig's own mutex, buffer and
// last_access. The rig must therefore stay where it was built until the thread is joined.
struct keep_alive_rig
{
  sparse_device dev;
  pthread_mutex_t mutex;
  uint64_t last_access = 0;
  uint8_t *buffer = nullptr;
  ni_keep_alive_args_t args{};
  pthread_t thread{};

  // Everything the thread reads is in place before start(), including a reply with the matching
  // session id. A test that changes args or the reply does so between construction and start().
  keep_alive_rig(int32_t hw_id = 1)
  {
    ni_pthread_mutex_init(&mutex);
    ni_posix_memalign((void **)&buffer, 4096, 4096);
    memset(buffer, 0, 4096);
    args.hw_id = hw_id;
    args.session_id = kSid;
    args.session_timestamp = kTs;
    args.device_type = 1;
    args.blk_io_handle = dev.fd();
    args.event_handle = -1;
    args.p_buffer = buffer;
    args.p_mutex = &mutex;
    args.keep_alive_timeout = 1;
    args.plast_access_time = &last_access;
    reply(kSid, 0);
  }
  // The thread is joined first, since it uses the buffer and the mutex released next. The device
  // file closes last, when the member dev is destroyed.
  ~keep_alive_rig()
  {
    stop();
    free(buffer);
    ni_pthread_mutex_destroy(&mutex);
  }
  // The block lands at the address of session kSid whatever sid is passed, so a foreign id is read
  // by the thread as the answer to its own query.
  void reply(uint32_t sid, uint32_t status)
  {
    ni_session_stats_t s;
    memset(&s, 0, sizeof s);
    s.ui16SessionId = (uint16_t)sid;
    s.ui32LastTransactionCompletionStatus = status;
    s.ui32Session_timestamp_high = (uint32_t)(kTs >> 32);
    s.ui32Session_timestamp_low = (uint32_t)kTs;
    dev.put(ni_addr_session_stats(kSid, 1), s);
  }
  void start()
  {
    // Stamped just before the thread exists, or the start would count as late, the case
    // WarnsWhenBlockedOrStartedLate builds on purpose.
    ni_atomic_store_u64(&last_access, ni_gettime_ns());
    ASSERT_EQ(0, pthread_create(&thread, nullptr, ni_session_keep_alive_thread, &args));
  }
  void stop()
  {
    // A zero handle means never started or already joined, which lets the destructor call this
    // again after an explicit stop() or after ended_within().
    if (!thread)
      return;
    ni_atomic_store_u8(&args.close_thread, 1);
    pthread_join(thread, nullptr);
    thread = 0;
  }
  // Waits until the thread set its close flag by itself.
  bool ended_within(milliseconds limit)
  {
    auto until = steady_clock::now() + limit;
    while (steady_clock::now() < until)
    {
      if (ni_atomic_load_u8(&args.close_thread))
      {
        // The thread is joined here and its handle cleared, so stop() does not join it twice. On a
        // timeout it stays unjoined, and the destructor's stop() ends it.
        pthread_join(thread, nullptr);
        thread = 0;
        return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
};

// Reads the name of each thread of this process from /proc. An entry without a readable comm file
// adds just a space.
std::string thread_names()
{
  std::string all;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = readdir(d))
  {
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    all += n + " ";
  }
  closedir(d);
  return all;
}

// The interval is 330 ms per second of timeout. Timeouts of 14 and 100 give 4.62 s and 33 s, both
// above the 4.29 s that 32 bits of nanoseconds can hold.
TEST(KeepAlive, IntervalIsSixtyFourBit)
{
  EXPECT_EQ(990000000ull, ni_keep_alive_interval_ns(3));
  EXPECT_EQ(33000000000ull, ni_keep_alive_interval_ns(100));
  EXPECT_EQ(4620000000ull, ni_keep_alive_interval_ns(14));
}

TEST(KeepAlive, PingsNamesItselfAndStopsPromptly)
{
  keep_alive_rig rig;
  // The address must hold something other than zeros first, because untouched() merely checks for
  // zero bytes and would be true before any ping.
  std::vector<uint8_t> marker(4096, 0xEE);
  rig.dev.put(ni_addr_keep_alive(kSid), marker.data(), marker.size());
  rig.start();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_NE(std::string::npos, thread_names().find("KAT01002a"));
  EXPECT_TRUE(rig.dev.untouched(ni_addr_keep_alive(kSid))); // the zero block was written there
  const uint64_t first = ni_atomic_load_u64(&rig.last_access);
  // With pings near 0, 330 and 660 ms, the samples at about 100 and 500 ms have one ping between
  // them, hence a difference near 330 ms.
  std::this_thread::sleep_for(milliseconds(400));
  const uint64_t second = ni_atomic_load_u64(&rig.last_access);
  EXPECT_GT(second, first);
  EXPECT_NEAR((double)(second - first), 330e6, 60e6);
  // The mutex is free between pings.
  EXPECT_EQ(0, pthread_mutex_trylock(&rig.mutex));
  // A successful trylock has taken the mutex, and the rig's destructor must not destroy it while
  // it is locked.
  pthread_mutex_unlock(&rig.mutex);
}

// A stop does not wait out the interval: with 33 s between pings it returns at once, not at the
// next ping.
TEST(KeepAlive, StopDoesNotWaitForTheNextPing)
{
  keep_alive_rig rig;
  rig.args.keep_alive_timeout = 100;
  std::vector<uint8_t> marker(4096, 0xEE);
  rig.dev.put(ni_addr_keep_alive(kSid), marker.data(), marker.size());
  rig.start();
  while (!rig.dev.untouched(ni_addr_keep_alive(kSid))) // the first ping's zero block
    std::this_thread::sleep_for(milliseconds(1));
  auto t0 = steady_clock::now();
  rig.stop();
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
}

struct ending
{
  const char *name;
  uint32_t sid;
  uint32_t status;
  bool read_only_fd;
  int code;
  const char *line;
};

TEST(KeepAlive, EndsOnItsOwnAndSaysWhy)
{
  const ending endings[] = {
      {"foreign id", 0xFFFF, 0, false, -5, "abnormal closed:-5"},
      {"status 775", kSid, 775, false, -66, "line-14429"},
      {"ping write fails", kSid, 0, true, -4, "abnormal closed:-4"},
  };
  for (const ending &e : endings)
  {
    SCOPED_TRACE(e.name);
    // Declared before the rig, so it is destroyed after the thread has been joined.
    log_capture logs;
    keep_alive_rig rig(0);
    rig.reply(e.sid, e.status);
    int ro = -1;
    if (e.read_only_fd)
    {
      // Opening the /proc link gives a second descriptor on the same unlinked file. Reads still
      // find the planted reply, while the ping's write fails.
      ro = open(("/proc/self/fd/" + std::to_string(rig.dev.fd())).c_str(), O_RDONLY);
      rig.args.blk_io_handle = ro;
    }
    rig.start();
    ASSERT_TRUE(rig.ended_within(milliseconds(1000)));
    std::string text = logs.joined();
    EXPECT_NE(std::string::npos, text.find(e.line)) << text;
    EXPECT_NE(std::string::npos, text.find("abnormal closed:" + std::to_string(e.code))) << text;
    if (ro >= 0)
      close(ro);
  }
}

TEST(KeepAlive, WarnsWhenBlockedOrStartedLate)
{
  log_capture logs;
  keep_alive_rig rig;
  rig.start();
  // Opened "1.1 s ago" with a 1 s timeout: the start is late.
  std::this_thread::sleep_for(milliseconds(50));
  pthread_mutex_lock(&rig.mutex);
  std::this_thread::sleep_for(milliseconds(730)); // 2.2 x 330 ms
  pthread_mutex_unlock(&rig.mutex);
  std::this_thread::sleep_for(milliseconds(100));
  rig.stop();
  int blocked = 0;
  for (const std::string &t : logs.texts())
    blocked += t.find("was possibly blocked") != std::string::npos;
  // The lock is held from about 50 to 780 ms, across the ping due at 330 ms, and must give one
  // warning, not one for each interval that passed.
  EXPECT_EQ(1, blocked);

  log_capture late_logs;
  keep_alive_rig late;
  // start() is bypassed because it would stamp the current time. 1.1 s lies just beyond the 1 s
  // timeout.
  ni_atomic_store_u64(&late.last_access, ni_gettime_ns() - 1100000000ull);
  ASSERT_EQ(0, pthread_create(&late.thread, nullptr, ni_session_keep_alive_thread, &late.args));
  std::this_thread::sleep_for(milliseconds(50));
  late.stop();
  EXPECT_NE(std::string::npos, late_logs.joined().find("creation timeout"));
}

// Each call has one bad argument of its own, the session id or the handle. The 16-byte buffer is
// far below a 4096-byte block, so the refusal must come before any transfer.
TEST(KeepAlive, SendRefusesBadArguments)
{
  uint8_t buf[16];
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_send_session_keep_alive(0xFFFF, 3, -1, buf));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_send_session_keep_alive(1, -1, -1, buf));
}

} // namespace
