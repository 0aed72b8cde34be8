// Golden decoder configuration block, written out from the block's table
// (not from the client's structures), shared by the unit and simulator tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dec_golden {

// 1920x1080 at 25/1 with the decoder defaults, field by field: no output but
// 0, crop mode 1 over the whole picture, scale-size granularity 2, error
// concealment 4 / advanced 1, error ratio 10, input buffer twelve 128 KiB
// units. Bytes 97..4095 are zero.
inline const char *const kHex1080p25 =
    "00 00 0004 19000000 01000000 00 00 00 ff 00001800"     // 0..19
    "01 00 01 00 00 00 00 02 0000 0000 8007 3804 0000 0000" // output 0
    "00 00 01 00 00 00 00 02 0000 0000 8007 3804 0000 0000" // output 1
    "00 00 01 00 00 00 00 02 0000 0000 8007 3804 0000 0000" // output 2
    "04 01 00 00 80070000 38040000 0a000000 00";            // 80..96

inline std::vector<uint8_t> from_hex(const char *hex)
{
  std::vector<uint8_t> out;
  for (const char *p = hex; *p;)
  {
    if (*p == ' ')
    {
      p++;
      continue;
    }
    out.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

inline std::vector<uint8_t> block_1080p25()
{
  return from_hex(kHex1080p25);
}

} // namespace dec_golden
