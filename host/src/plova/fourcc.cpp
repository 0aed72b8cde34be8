/*
 * Turns a 32-bit code into four characters, highest byte first, with dots for unprintable bytes:
 * 0x61766331 gives "avc1".
 */
#include "plova/fourcc.h"

namespace plova {

std::string fourcc_to_string(uint32_t fourcc) {
  std::string s(4, '.');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(fourcc >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7f) s[i] = static_cast<char>(c);
  }
  return s;
}

}  // namespace plova
