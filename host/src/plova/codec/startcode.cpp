/*
 * Finds where NAL units start and end in Annex B bytes. Both searches return last when nothing is
 * found.
 */
#include "plova/codec/startcode.h"

#include <cstring>

namespace plova {
namespace {

// Position of the first 00 00 01 at or after p, or last.
const unsigned char* find_startcode_begin(const unsigned char* p, const unsigned char* last)
{
  if (!p || last - p < 3) return last;
  const unsigned char* q = p + 2;
  while (q < last) {
    // Looks for the 01 byte, then checks the two bytes before it; starting at p + 2 keeps those
    // reads inside the range.
    q = static_cast<const unsigned char*>(std::memchr(q, 1, static_cast<size_t>(last - q)));
    if (!q) return last;
    if (q[-1] == 0 && q[-2] == 0) return q - 2;
    ++q;
  }
  return last;
}

}  // namespace

const unsigned char* find_startcode(const unsigned char* p, const unsigned char* last)
{
  const unsigned char* b = find_startcode_begin(p, last);
  return b == last ? last : b + 3;
}

const unsigned char* find_endcode(const unsigned char* s, const unsigned char* last)
{
  if (!s || s >= last) return last;
  // Zeros before the next start code, such as the first of 00 00 00 01, are trimmed from the unit,
  // but never past s.
  const unsigned char* e = find_startcode_begin(s, last);
  while (e > s && e[-1] == 0) --e;
  return e;
}

}  // namespace plova
