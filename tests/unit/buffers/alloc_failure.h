// Makes the client's page-aligned allocations fail on demand. The test binary
// links with --wrap=ni_posix_memalign, so calls between the client's own
// modules go through the hook below.
#pragma once

#include <cstddef>

class alloc_failure
{
public:
  // While it lives, the first `succeed_first` allocations go through and every
  // later one fails with ENOMEM.
  explicit alloc_failure(int succeed_first = 0);
  ~alloc_failure();
  alloc_failure(const alloc_failure &) = delete;
  alloc_failure &operator=(const alloc_failure &) = delete;
};
