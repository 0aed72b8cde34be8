// Every test process of this binary runs in its own mount namespace with a
// private tmpfs on /dev/shm, so pool tests never touch the machine's device
// pool and can run in parallel. Done before main, while the process has one
// thread; a process that cannot isolate itself stops rather than run against
// the real /dev/shm.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/mount.h>

__attribute__((constructor)) static void enter_private_shm(void)
{
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m") != 0)
  {
    fprintf(stderr, "cannot enter a private mount namespace for /dev/shm: %s\n", strerror(errno));
    exit(2);
  }
}
