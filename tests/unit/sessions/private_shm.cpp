// Every test process of this binary runs in its own mount namespace with a
// private tmpfs on /dev/shm, so pool tests never touch the machine's device
// pool and can run in parallel. Entered before main, while the process has
// one thread; where that is impossible (not root) every test is skipped
// rather than run against the real /dev/shm.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

namespace {

// Constant-initialised: the constructor below may run before any dynamic
// initialiser of this file.
int g_isolation_errno = -1;

__attribute__((constructor)) void enter_private_shm()
{
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m") != 0)
    g_isolation_errno = errno;
  else
    g_isolation_errno = 0;
}

class isolation_guard : public ::testing::Environment
{
public:
  void SetUp() override
  {
    if (g_isolation_errno != 0)
      GTEST_SKIP() << "no private /dev/shm: " << strerror(g_isolation_errno);
  }
};

const ::testing::Environment *const g_guard = ::testing::AddGlobalTestEnvironment(new isolation_guard);

} // namespace
