// Start codes and the bit readers.
#include <gtest/gtest.h>

#include <vector>

#include "plova/codec/bitstream.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Runs hand-built byte strings through the start-code search, the NAL reader and the plain bit
// reader, and compares results with values worked out by hand. The start-code table stores offsets
// from the buffer's first byte, and the pointer returned by the start search is the input of the
// end search. In the reader tests one object is read field by field, so each expectation relies on
// the earlier reads having consumed exactly their bits.
struct startcode_case_t {
  const char* name;
  bytes_t bytes;
  long start;  // find_startcode(begin) - begin
  long end;    // find_endcode(start) - begin
};

TEST(StartCodes, FindStartAndEnd)
{
  const startcode_case_t cases[] = {
      {"three-byte", {0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68}, 3, 5},
      {"four-byte", {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68}, 4, 6},
      {"trailing zeros before next", {0, 0, 1, 0x67, 0xaa, 0, 0, 0, 0, 1, 0x68}, 3, 5},
      {"last unit runs to the end", {0, 0, 1, 0x65, 0x88, 0x80}, 3, 6},
      {"zeros at the end are not part of it", {0, 0, 1, 0x65, 0x88, 0, 0}, 3, 5},
      {"adjacent start codes", {0, 0, 1, 0, 0, 1, 0x67}, 3, 3},
      {"adjacent four-byte start codes", {0, 0, 1, 0, 0, 0, 1, 0x67}, 3, 3},
      {"no start code", {0x67, 0x42, 0, 0x1f}, 4, 4},
      {"start code at the very end", {0x11, 0, 0, 1}, 4, 4},
      {"lone 01 without zeros", {1, 0, 1, 0, 0, 2}, 6, 6},
      {"empty", {}, 0, 0},
      {"00 00 03 is no start code", {0, 0, 1, 0x67, 0, 0, 3, 1, 0x20}, 3, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty case may give a null pointer here; first and last are then equal, so both offsets
    // must come out as 0.
    const uint8_t* b = c.bytes.data();
    const uint8_t* last = b + c.bytes.size();
    const uint8_t* s = plova::find_startcode(b, last);
    EXPECT_EQ(s - b, c.start);
    EXPECT_EQ(plova::find_endcode(s, last) - b, c.end);
  }
}

TEST(StartCodes, ForEachNalUnitSkipsEmptyUnits)
{
  // The second start code is followed directly by the third, so the unit between them is empty and
  // must not be reported. The last 0 is a trailing zero and is cut from the 0x65 unit.
  const bytes_t es = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3, 0};
  std::vector<bytes_t> units;
  plova::for_each_nal_unit(es.data(), es.data() + es.size(),
                           [&](const uint8_t* s, const uint8_t* e) { units.emplace_back(s, e); });
  EXPECT_EQ(units, (std::vector<bytes_t>{{0x67, 1}, {0x68, 2}, {0x65, 3}}));
}

TEST(NalBitstream, RemovesEmulationPreventionAndReadsExpGolomb)
{
  // header 0x67, then 00 00 03 01 -> rbsp 00 00 01; then 0xA7 = 1 010 011 1: ue 0, 1, 2, stop bit.
  const bytes_t nal = {0x67, 0, 0, 3, 1, 0xa7};
  // The last argument is the header length: one byte is skipped, so the first bit read belongs to
  // the byte after 0x67.
  plova::nal_bitstream_t bs(nal.data(), nal.data() + nal.size(), 1);
  EXPECT_EQ(bs.rbsp_bytes(), (bytes_t{0, 0, 1, 0xa7}));
  EXPECT_EQ(bs.nal_unit(), nal);
  EXPECT_EQ(bs.read_bits(24), 1u);
  EXPECT_EQ(bs.read_ue(), 0u);
  EXPECT_EQ(bs.read_se(), 1);   // code 1 -> +1
  EXPECT_EQ(bs.read_se(), -1);  // code 2 -> -1
  EXPECT_FALSE(bs.more_rbsp_data());
  EXPECT_TRUE(bs.read_bit());  // the stop bit itself can still be read
  EXPECT_THROW(bs.read_bits(8), plova::exception);
}

TEST(NalBitstream, LongExpGolombAndOverrunsThrowStreamErrors)
{
  // Without the 03 the payload is 00 00 00 01 ff ff ff fe. The value is 2^31 - 1 from the 31
  // leading zeros plus 2^31 - 1 from the suffix, giving 2^32 - 2.
  const bytes_t max_ue = {0x67, 0, 0, 3, 0, 1, 0xff, 0xff, 0xff, 0xfe};  // 31 zeros, 1, 31 ones
  plova::nal_bitstream_t a(max_ue.data(), max_ue.data() + max_ue.size(), 1);
  EXPECT_EQ(a.read_ue(), 0xfffffffeu);

  // Removing both 03 bytes leaves five zero bytes, so 40 leading zeros precede the first 1, more
  // than a 32-bit value can have.
  const bytes_t too_long = {0x67, 0, 0, 3, 0, 0, 3, 0, 0x80};
  plova::nal_bitstream_t b(too_long.data(), too_long.data() + too_long.size(), 1);
  try {
    b.read_ue();
    FAIL() << "no exception";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
  }
  const bytes_t truncated = {0x67, 0x00};  // ue with its leading zeros cut off
  plova::nal_bitstream_t c(truncated.data(), truncated.data() + truncated.size(), 1);
  EXPECT_THROW(c.read_ue(), plova::exception);
  EXPECT_THROW(plova::nal_bitstream_t(truncated.data(), truncated.data() + 1, 2), plova::exception);
}

TEST(Bitstream, Av1Descriptors)
{
  // leb128 0xE5 0x8E 0x26 = 624485; uvlc 00101 = 4; su(4) 1110 = -2; ns(5): 11 then 0 -> 3.
  const bytes_t data = {0xe5, 0x8e, 0x26, 0x2f, 0x60};
  plova::bitstream_t bs(data.data(), data.data() + data.size());
  EXPECT_EQ(bs.read_leb128(), 624485u);
  EXPECT_EQ(bs.read_uvlc(), 4u);
  EXPECT_EQ(bs.read_su(4), -2);
  EXPECT_EQ(bs.read_ns(5), 3u);
  // 36 bits are consumed, so aligning skips the last 4 and lands on the end of the data.
  EXPECT_EQ(bs.position(), 3u * 8 + 5 + 4 + 3);
  bs.byte_alignment();
  EXPECT_EQ(bs.bits_left(), 0u);
  EXPECT_THROW(bs.read_bit(), plova::exception);

  const bytes_t endless = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  plova::bitstream_t e(endless.data(), endless.data() + endless.size());
  EXPECT_THROW(e.read_leb128(), plova::exception);
  // The fifth byte adds 0x10 << 28, one more than 32 bits can hold.
  const bytes_t big = {0x80, 0x80, 0x80, 0x80, 0x10};  // 2^32
  plova::bitstream_t f(big.data(), big.data() + big.size());
  EXPECT_THROW(f.read_leb128(), plova::exception);
}

TEST(Bitstream, Mp4BitsReverse)
{
  EXPECT_EQ(plova::mp4_bits_reverse(0x60000000u), 0x6u);
  EXPECT_EQ(plova::mp4_bits_reverse(0x1u), 0x80000000u);
  EXPECT_EQ(plova::mp4_bits_reverse(0x12345678u), 0x1e6a2c48u);
}

}  // namespace
