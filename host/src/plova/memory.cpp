/*
 * Allocates aligned memory, returning null on failure or when the alignment is not a power of two.
 */
#include "plova/memory.h"

#include <cstdlib>

namespace plova {

void* aligned_malloc(std::size_t size, std::size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // posix_memalign accepts no alignment below the pointer size.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

void aligned_free(void* p) { std::free(p); }

}  // namespace plova
