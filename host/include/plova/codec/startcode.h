#pragma once
// Annex B start codes (00 00 01, also with leading zero bytes).
#include <cstdint>

#include "plova/api.h"

namespace plova {

// First byte after the next start code at or after p, or last when there is none.
PLOVA_API const unsigned char* find_startcode(const unsigned char* p, const unsigned char* last);

// End of the NAL unit that begins at s: where the next start code, with the zero bytes in front of
// it, begins; trailing zero bytes at last are not part of the unit either. Returns s itself when a
// start code (or nothing but zero bytes) follows at s, so an empty NAL unit shows as e == s.
PLOVA_API const unsigned char* find_endcode(const unsigned char* s, const unsigned char* last);

// Calls f(first, last) for each non-empty NAL unit of an Annex B byte stream.
template <typename F>
void for_each_nal_unit(const unsigned char* first, const unsigned char* last, F&& f)
{
  for (const unsigned char* p = first;;) {
    const unsigned char* s = find_startcode(p, last);
    if (s == last) return;
    const unsigned char* e = find_endcode(s, last);
    if (e != s) f(s, e);
    p = e;
  }
}

}  // namespace plova
