// Test support: entries of a /proc directory (open descriptors, threads),
// to show that an operation left nothing behind.
#pragma once

#include <dirent.h>

namespace zovoro::test {

inline int count_entries(const char *dir)
{
  int n = 0;
  DIR *d = opendir(dir);
  if (!d)
    return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      n++;
  closedir(d);
  return n;
}

// Descriptors and threads of this process at one moment.
struct snapshot
{
  int fds, threads;
  static snapshot now() { return {count_entries("/proc/self/fd"), count_entries("/proc/self/task")}; }
};

} // namespace zovoro::test
