// Test support: entries of a /proc directory (open descriptors, the library's threads),
// to show that an operation left nothing behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

// The threads the library started: keep-alive threads, which name themselves "KAT...". Counting
// every task would count a sanitizer's own helper threads too.
inline int library_threads()
{
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d)
    return -1;
  while (dirent *e = readdir(d))
  {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name) && name.rfind("KAT", 0) == 0)
      n++;
  }
  closedir(d);
  return n;
}

// A keep-alive thread names itself once it runs, which may be just after the open returned; a
// joined one can still be listed for a moment after the join returned.
inline int library_threads_when(int expected)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n;
  while ((n = library_threads()) != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return n;
}

// Descriptors and library threads of this process at one moment.
struct snapshot
{
  int fds, threads;
  static snapshot now() { return {count_entries("/proc/self/fd"), library_threads()}; }
};

} // namespace zovoro::test
