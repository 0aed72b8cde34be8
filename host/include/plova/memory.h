// plova/memory.h: plova::aligned_malloc / plova::aligned_free.
#pragma once

#include <cstddef>

#include "plova/api.h"

namespace plova {

// size bytes aligned to alignment (a power of two); null when that is impossible or memory is out.
// A size of 0 still returns a distinct pointer that aligned_free accepts.
PLOVA_API void* aligned_malloc(std::size_t size, std::size_t alignment);
// Accepts null.
PLOVA_API void aligned_free(void* p);

}  // namespace plova
