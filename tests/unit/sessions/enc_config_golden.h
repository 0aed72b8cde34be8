// An encoder configuration block written independently of the client's
// struct, from a table of offsets, sizes and defaults kept as test data.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef ENC_CONFIG_FIELDS_CSV
#error "ENC_CONFIG_FIELDS_CSV must name the field table"
#endif

namespace golden {

// golden_default checks that the field sizes in the table add up to this, so the two must change
// together.
constexpr int kBlockSize = 1272;

struct field_row
{
  // Both are in bytes. dflt stays text because a row may hold "*" instead of a number.
  int offset, size;
  std::string type, name, dflt;
};

// Reads the table again on each call. Columns split at every comma, so no field may contain one,
// and std::stoi throws if offset or size is not a number. A file that cannot be opened gives no
// rows, which the row count check in golden_default reports.
inline std::vector<field_row> load_rows()
{
  std::vector<field_row> rows;
  std::ifstream in(ENC_CONFIG_FIELDS_CSV);
  for (std::string line; std::getline(in, line);)
  {
    if (line.empty() || line[0] == '#')
      continue;
    std::stringstream ss(line);
    field_row r;
    std::string off, size;
    std::getline(ss, off, ',');
    std::getline(ss, size, ',');
    std::getline(ss, r.type, ',');
    std::getline(ss, r.name, ',');
    std::getline(ss, r.dflt, ',');
    r.offset = std::stoi(off);
    r.size = std::stoi(size);
    rows.push_back(r);
  }
  return rows;
}

using block = std::vector<uint8_t>;

// Writes the low size bytes of v, least significant first, whatever the host order: 1920 (0x780)
// in four bytes becomes 80 07 00 00. Higher bytes are dropped, and -1 fills the field with FF. The
// size must not exceed 8.
inline void put_le(block &b, int off, int size, int64_t v)
{
  for (int i = 0; i < size; i++)
    b[off + i] = (uint8_t)((uint64_t)v >> (8 * i));
}

inline void put_f32(block &b, int off, float f)
{
  memcpy(&b[off], &f, 4);
}

// The values are compared with and cast to the library's codec numbers, so they must not be
// renumbered. The gap at 2 is used by the sender test as a codec that does not exist.
enum codec
{
  AVC = 0,
  HEVC = 1,
  JPEG = 3,
  AV1 = 4
};

// The default column, written independently of the struct.
inline block golden_default(int codec_format, int bit_depth, int endian = 0)
{
  block b(kBlockSize, 0);
  std::vector<field_row> rows = load_rows();
  EXPECT_EQ(249u, rows.size());
  int pos = 0;
  for (const field_row &r : rows)
  {
    // Each row must start where the previous one ended, so a gap or overlap is reported with the
    // field's name.
    EXPECT_EQ(pos, r.offset) << r.name;
    pos += r.size;
    // Rows with "*" or an 'x' in the type stay zero here; any other value they need is written by
    // the fixed offsets below.
    if (r.dflt != "*" && r.type.find('x') == std::string::npos)
      put_le(b, r.offset, r.size, std::stoll(r.dflt));
  }
  EXPECT_EQ(kBlockSize, pos);
  const bool avc = codec_format == AVC;
  b[0] = avc ? 0 : codec_format == HEVC ? 12 : codec_format == AV1 ? 16 : 17;
  put_le(b, 32, 4, avc ? 8000000 : 0);
  put_le(b, 36, 4, avc ? 51 : 0);
  put_le(b, 40, 4, avc ? 51 : 0);
  put_le(b, 44, 4, avc ? 8 : 0);
  put_le(b, 60, 4, bit_depth);
  put_le(b, 80, 4, bit_depth);
  int profile = codec_format == AVC ? (bit_depth == 10 ? 5 : 4) : codec_format == HEVC ? (bit_depth == 10 ? 2 : 1)
                : codec_format == AV1 ? 1
                                      : 0;
  put_le(b, 68, 4, profile);
  for (int w = 0; w < 8; w++)
    put_le(b, 204 + 4 * w, 4, 1);
  for (int i = 0; i < 8; i++)
  {
    // Eight records of 56 bytes start at 256. Each has a float at 8 and four pairs of words from
    // 24 to its end, the second word being -1. For i = 1, j = 0 that word is at 256 + 56 + 24 + 4
    // = 340.
    put_f32(b, 256 + 56 * i + 8, 0.3f);
    for (int j = 0; j < 4; j++)
      put_le(b, 256 + 56 * i + 24 + 8 * j + 4, 4, -1);
  }
  put_le(b, 712, 4, avc ? 60000 : 30000);
  put_le(b, 1000, 4, endian);
  b[1022] = codec_format == JPEG ? 0 : 1;
  return b;
}

inline std::string name_at(int off)
{
  for (const field_row &r : load_rows())
    if (off >= r.offset && off < r.offset + r.size)
      return r.name;
  return "?";
}

// got must hold at least want.size() bytes. Failures are not fatal, and the loop stops after ten
// so that one shifted field does not flood the log.
inline void expect_same(const block &want, const uint8_t *got)
{
  int bad = 0;
  for (size_t i = 0; i < want.size() && bad < 10; i++)
    if (want[i] != got[i])
    {
      ADD_FAILURE() << "byte " << i << " (" << name_at((int)i) << "): want " << (int)want[i] << " got "
                    << (int)got[i];
      bad++;
    }
}


// The adapters' road: 1920x1080, 30/1, 5 Mbit/s, rate control on, 8-bit,
// pixel format 0, level 4.1, planar as given. AVC keeps its IDR period and
// drops the intra period; AV1 has no forced headers.
inline block road_1080p30_5mbps(int codec_format, int planar)
{
  block want = golden_default(codec_format, 8);
  put_le(want, 4, 4, 1920);
  put_le(want, 8, 4, 1080);
  put_le(want, 24, 4, 3000);
  put_le(want, 48, 4, 5000000);
  want[56] = 1;
  put_le(want, 72, 4, 41);
  if (codec_format == AVC)
    put_le(want, 104, 4, 0);
  else
    put_le(want, 956, 4, 0);
  if (codec_format != AV1)
  {
    put_le(want, 996, 4, 2);
    want[1030] = 1;
  }
  put_le(want, 1046, 2, 1);
  want[1050] = (uint8_t)planar;
  want[1056] = 0xFE;
  want[1137] = 1;
  want[1176] = 1;
  return want;
}

inline block hevc_1080p30_5mbps(int planar)
{
  return road_1080p30_5mbps(HEVC, planar);
}

} // namespace golden
