/*
 * Replaces the aligned allocation at link time with a hook that counts down one atomic counter and
 * fails at zero; the guard object sets the counter and its destructor switches the failures off
 * again.
 */
#include "alloc_failure.h"

#include <atomic>
#include <cerrno>

extern "C" int __real_ni_posix_memalign(void **memptr, size_t alignment, size_t size);

namespace {
// Allocations left before the failures start; negative: no failures.
std::atomic<int> g_left{-1};
} // namespace

extern "C" int __wrap_ni_posix_memalign(void **memptr, size_t alignment, size_t size)
{
  int left = g_left.load();
  while (left >= 0)
  {
    if (left == 0)
    {
      *memptr = nullptr;
      return ENOMEM;
    }
    // A failed exchange reloads left, so two threads cannot both use up the same remaining
    // allocation.
    if (g_left.compare_exchange_weak(left, left - 1))
      break;
  }
  return __real_ni_posix_memalign(memptr, alignment, size);
}

alloc_failure::alloc_failure(int succeed_first)
{
  g_left = succeed_first;
}

alloc_failure::~alloc_failure()
{
  g_left = -1;
}
