// Device pool reader: names, locks, record updates, block-name lookup and
// objects that do not match their layout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.h"
#include "ni_device_api.h"
#include "ni_rsrc_api.h"
#include "pool_fixture.h"

using namespace std::chrono;
using namespace pool_fixture;

namespace {

// Checks that the pool reader derives the right object and lock names, takes and releases its
// locks, copies load figures into device records and copes with missing or undersized objects. The
// fixture tests lay out lock files, queue and records with the pool_fixture helpers, call the
// reader, then look at return codes, mapped records and whether the locks are free again. They
// share fixed names under /dev/shm, so the fixture wipes these before and after each test. That
// cleanup reaches kinds 0 to 3 and guids 0 to 15; a test using a higher guid has to remove its own
// files.
class Pool : public ::testing::Test
{
protected:
  void SetUp() override { clear_pool(); }
  void TearDown() override { clear_pool(); }
};

TEST(PoolNames, KindLetterGuidAndRefusals)
{
  // Kind 4 gives the same names as kind 1, so both lead to one encoder object and one lock.
  struct row
  {
    int kind, guid;
    const char *shm, *lck;
  } rows[] = {
      {1, 3, "NI_shm_e3", "/dev/shm/NI_lck_e3"}, {4, 3, "NI_shm_e3", "/dev/shm/NI_lck_e3"},
      {0, 12, "NI_shm_d12", "/dev/shm/NI_lck_d12"}, {2, 1, "NI_shm_s1", "/dev/shm/NI_lck_s1"},
      {3, 0, "NI_shm_a0", "/dev/shm/NI_lck_a0"},
  };
  for (const row &r : rows)
  {
    char shm[32], lck[32];
    EXPECT_EQ(0, ni_rsrc_get_shm_name(r.kind, r.guid, shm, sizeof shm));
    EXPECT_EQ(0, ni_rsrc_get_lock_name(r.kind, r.guid, lck, sizeof lck));
    EXPECT_STREQ(r.shm, shm);
    EXPECT_STREQ(r.lck, lck);
  }
  for (int bad : {5, -1})
  {
    // The buffers start as "x" so that the empty strings checked below must come from the refused
    // calls.
    char shm[32] = "x", lck[32] = "x";
    EXPECT_NE(0, ni_rsrc_get_shm_name(bad, 1, shm, sizeof shm));
    EXPECT_NE(0, ni_rsrc_get_lock_name(bad, 1, lck, sizeof lck));
    EXPECT_STREQ("", shm);
    EXPECT_STREQ("", lck);
    EXPECT_EQ(nullptr, ni_rsrc_get_device_context(bad, 1));
    int32_t fd = -1;
    EXPECT_EQ(NI_RETCODE_ERROR_LOCK_DOWN_DEVICE, ni_rsrc_lock_and_open(bad, &fd, 0));
  }
  EXPECT_NE(0, ni_rsrc_get_shm_name(1, 1, nullptr, 32));
}

TEST_F(Pool, MissingRetryLockFailsAtOnce)
{
  int32_t fd = -1;
  auto t0 = steady_clock::now();
  // SetUp removed the lock files and none is created here. The 100 ms limit shows that a file that
  // cannot be opened is not waited for like a lock that is held.
  EXPECT_EQ(NI_RETCODE_ERROR_LOCK_DOWN_DEVICE, ni_rsrc_lock_and_open(1, &fd, 0));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(NI_RETCODE_FAILURE, ni_rsrc_unlock(1, -1));
}

TEST_F(Pool, RetryLockBlocksWhileHeldAndIsTakenRightAfter)
{
  create_lock_files();
  // The child reports through the pipe once it holds the lock. Without that, the parent could get
  // there first and never wait.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  if (pid == 0)
  {
    int fd = open(CODERS_RETRY_LCK_NAME_ENCODERS, O_RDWR);
    lockf(fd, F_LOCK, 0);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    usleep(300000);
    _exit(0); // exit releases the lock
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  int32_t fd = -1;
  auto t0 = steady_clock::now();
  ASSERT_EQ(0, ni_rsrc_lock_and_open(1, &fd, 0));
  auto waited = steady_clock::now() - t0;
  // The child holds the lock for 300 ms after its signal. The lower limit is 200 ms because the
  // parent may start its clock late.
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, milliseconds(1500));
  // The probe forks because lockf locks belong to a process: tried from this one, the lock would
  // look free.
  EXPECT_FALSE(lock_is_free(CODERS_RETRY_LCK_NAME_ENCODERS));
  EXPECT_EQ(0, ni_rsrc_unlock(1, fd));
  EXPECT_TRUE(lock_is_free(CODERS_RETRY_LCK_NAME_ENCODERS));
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// lockf does not exclude threads of one process; the retry lock must.
TEST_F(Pool, RetryLockExcludesThreadsOfOneProcess)
{
  create_lock_files();
  int32_t fd = -1;
  ASSERT_EQ(0, ni_rsrc_lock_and_open(1, &fd, 0));
  std::atomic<bool> taken{false};
  std::thread other([&] {
    int32_t fd2 = -1;
    if (ni_rsrc_lock_and_open(1, &fd2, 0) == 0)
    {
      taken = true;
      ni_rsrc_unlock(1, fd2);
    }
  });
  // Gives the other thread time to reach the lock while it is still held here.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_FALSE(taken.load());
  EXPECT_EQ(0, ni_rsrc_unlock(1, fd));
  // Joined before the last check, so the thread's pending call has finished and its result is
  // final.
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST_F(Pool, RecordUpdateCopiesMeasuredLoad)
{
  write_pool(1, {{3, "/dev/null", "/dev/null"}});
  ni_device_context_t *dev = ni_rsrc_get_device_context(1, 3);
  ASSERT_NE(nullptr, dev);
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ASSERT_NE(nullptr, ctx);

  ctx->load_query.current_load = 77;
  ctx->load_query.model_load = 41;
  // With no contexts the load is stored as 0 despite the measured 77, while the model load of 41
  // still goes through.
  ctx->load_query.total_contexts = 0;
  ni_rsrc_update_record(dev, ctx);
  EXPECT_EQ(0u, dev->p_device_info->load);
  EXPECT_EQ(41u, dev->p_device_info->model_load);
  EXPECT_EQ(0u, dev->p_device_info->active_instances);

  ctx->load_query.total_contexts = 3;
  for (int i = 0; i < 3; i++)
  {
    ni_instance_load_t &e = ctx->load_query.context_status[i];
    e.ui8Field0 = (uint8_t)(10 + i);
    e.ui8Field1 = 0xFF;
    e.ui8Field2 = 3;
    // Values near the top of their width would expose sign extension on the way to the record:
    // 0xFFFE must arrive as 65534 and 0x80 as 128.
    e.ui16Field0 = 0xFFFE;
    e.ui16Field1 = (uint16_t)(1000 + i);
    e.ui8Field3 = 0x80;
  }
  ni_rsrc_update_record(dev, ctx);
  EXPECT_EQ(77u, dev->p_device_info->load);
  EXPECT_EQ(3u, dev->p_device_info->active_instances);
  for (int i = 0; i < 3; i++)
  {
    const ni_device_instance_entry_t &e = dev->p_device_info->instances[i];
    EXPECT_EQ((uint32_t)(10 + i), e.member[0]);
    EXPECT_EQ(0xFFu, e.member[1]);
    EXPECT_EQ(3u, e.member[2]);
    EXPECT_EQ(0xFFFEu, e.member[3]);
    EXPECT_EQ((uint32_t)(1000 + i), e.member[4]);
    EXPECT_EQ(0x80u, e.member[5]);
  }
  // The entry after the last reported one keeps the zero that write_pool gave it.
  EXPECT_EQ(0u, dev->p_device_info->instances[3].member[0]);
  ni_device_session_context_free(ctx);
  ni_rsrc_free_device_context(dev);
}

// A device may report up to 255 instances; only 128 entries exist on
// either side, and the record's tail bytes belong to someone else.
TEST_F(Pool, RecordUpdateWithTooManyInstancesStaysInBounds)
{
  write_pool(1, {{3, "/dev/null", "/dev/null"}});
  ni_device_context_t *dev = ni_rsrc_get_device_context(1, 3);
  ASSERT_NE(nullptr, dev);
  // A guard pattern: a copy that ran past the instance array into these bytes would change it.
  memset(dev->p_device_info->reserved_5260, 0xA5, sizeof dev->p_device_info->reserved_5260);
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ctx->load_query.total_contexts = 200;
  ctx->load_query.current_load = 5;
  for (auto &e : ctx->load_query.context_status)
    e.ui8Field0 = 9;
  ni_rsrc_update_record(dev, ctx);
  // The reported count of 200 is stored as it is; only the copying stops at 128 entries, the last
  // being index 127.
  EXPECT_EQ(200u, dev->p_device_info->active_instances);
  EXPECT_EQ(9u, dev->p_device_info->instances[127].member[0]);
  for (uint8_t b : dev->p_device_info->reserved_5260)
    EXPECT_EQ(0xA5, b);
  ni_device_session_context_free(ctx);
  ni_rsrc_free_device_context(dev);
  ni_rsrc_update_record(nullptr, nullptr);
}

TEST_F(Pool, BlockNameLookup)
{
  // The second device has hw_id 2 and guid 7, so an answer of 7 shows that the lookup returns the
  // guid. The names searched for are the dev_name values.
  write_pool(1, {{0, "/dev/loopA", "/dev/a"}, {7, "/dev/loopB", "/dev/b", "5706sT", 2}});
  EXPECT_EQ(7, ni_rsrc_get_device_by_block_name("/dev/loopB", 1));
  EXPECT_EQ(7, ni_rsrc_get_device_by_block_name("/dev/loopB", 4));
  EXPECT_EQ(-1, ni_rsrc_get_device_by_block_name("/dev/loopC", 1));
  // The device is listed under kind 1 only, so the same name is not found in the queue of kind 0.
  EXPECT_EQ(-1, ni_rsrc_get_device_by_block_name("/dev/loopA", 0));
  EXPECT_TRUE(lock_is_free(CODERS_LCK_NAME));

  // A count beyond the list is clamped to the 128 entries that exist.
  write_pool(1, {{0, "/dev/loopA", "/dev/a"}}, 500);
  // A miss makes the search walk the whole list, which is where an unclamped count of 500 would
  // leave this kind's entries.
  EXPECT_EQ(-1, ni_rsrc_get_device_by_block_name("/dev/nothing", 1));
  EXPECT_EQ(0, ni_rsrc_get_device_by_block_name("/dev/loopA", 1));
}

TEST_F(Pool, MissingObjectsAreCreatedEmpty)
{
  create_lock_files();
  ni_device_pool_t *pool = ni_rsrc_get_device_pool();
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(0, pool->p_device_queue->xcoder_cnt[1]);
  ni_rsrc_free_device_pool(pool);
  // The device's own lock file is needed too; create_lock_files makes only the shared ones.
  touch("/dev/shm/NI_lck_e5");
  ni_device_context_t *dev = ni_rsrc_get_device_context(1, 5);
  ASSERT_NE(nullptr, dev);
  EXPECT_STREQ("NI_shm_e5", dev->shm_name);
  EXPECT_EQ(0, dev->p_device_info->guid);
  ni_rsrc_free_device_context(dev);
  shm_unlink("NI_shm_e5");
  unlink("/dev/shm/NI_lck_e5");
}

TEST_F(Pool, MissingLockFilesFail)
{
  log_capture logs;
  EXPECT_EQ(nullptr, ni_rsrc_get_device_pool());
  EXPECT_EQ(nullptr, ni_rsrc_get_device_context(1, 0));
  // The failure lines name the function the caller called.
  const std::string text = logs.joined();
  EXPECT_NE(std::string::npos, text.find("ni_rsrc_get_device_pool: Failed to get lock\n")) << text;
  EXPECT_NE(std::string::npos, text.find("ni_rsrc_get_device_context: Failed to get lock\n")) << text;
}

// An existing object shorter than its layout fails cleanly, not with SIGBUS.
TEST_F(Pool, ShortObjectsFailCleanly)
{
  create_lock_files();
  // Without ftruncate the new object has size 0, and touching a mapping beyond its end would raise
  // SIGBUS.
  int fd = shm_open(CODERS_SHM_NAME, O_CREAT | O_RDWR, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  log_capture logs;
  EXPECT_EQ(nullptr, ni_rsrc_get_device_pool());
  EXPECT_NE(std::string::npos, logs.joined().find("ni_rsrc_get_device_pool: Failed to ni_rsrc_open_shm\n"));

  touch("/dev/shm/NI_lck_e1");
  void *p = map_object("NI_shm_e1", 4096);
  munmap(p, 4096);
  EXPECT_EQ(nullptr, ni_rsrc_get_device_context(1, 1));
  // The failure path has to give back both locks, or the next process to ask for them would block.
  EXPECT_TRUE(lock_is_free("/dev/shm/NI_lck_e1"));
  EXPECT_TRUE(lock_is_free(CODERS_LCK_NAME));
  shm_unlink("NI_shm_e1");
  unlink("/dev/shm/NI_lck_e1");
}

} // namespace
