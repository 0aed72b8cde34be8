// The card's reading of block addresses, checked against the examples the protocol gives.
#include <gtest/gtest.h>

#include "wire.h"

namespace {

using namespace zsim;

// Runs decode() over a table of block addresses and directions and compares the operation and the
// fields it extracts. The session sits from bit 22 up, the kind at bit 19 (0 decoder, 1 encoder),
// and the low bits choose the operation or a block inside a window. The direction is part of the
// key, since one address can be a write window and mean nothing when read. A separate test checks
// the firmware revision text.
struct Case {
  const char* what;
  uint32_t addr;
  bool write;
  Op op;
  uint32_t session, kind, option;
  uint64_t window_offset;
};

TEST(SimWire, DecodesTheDocumentedAddresses) {
  // Take (7 << 22) + 0x2021A: session 7, bit 19 clear so kind 0, and 0x21A - 0x210 = 10 as the
  // option. The codes 0x213 and 0x214 lie in the same range but are operations of their own with
  // option 0. Window offsets are in bytes: 0x38000 + 3 is the fourth block, 3 * 4096 = 12288.
  const Case cases[] = {
      {"AVC decoder open", 0x20000, false, Op::open, 0, 0, 0, 0},
      {"HEVC decoder open", 0x20000 + 1, false, Op::open, 0, 0, 1, 0},
      {"AV1 encoder open", 0xA0000 + 4, false, Op::open, 0, 1, 4, 0},
      {"decoder close", (9u << 22) + 0x20100, false, Op::close, 9, 0, 0, 0},
      {"encoder close", (9u << 22) + 0xA0100, false, Op::close, 9, 1, 0, 0},
      {"statistics", (511u << 22) + 0xA0200, false, Op::stats, 511, 1, 0, 0},
      {"buffer-info kind 1, decoder 7", (7u << 22) + 0x2021A, false, Op::buffer_info, 7, 0, 10, 0},
      {"buffer-info kind 0", (7u << 22) + 0x20219, false, Op::buffer_info, 7, 0, 9, 0},
      {"buffer-info kind 3", (7u << 22) + 0x2021E, false, Op::buffer_info, 7, 0, 14, 0},
      {"buffer-info kind 6", (7u << 22) + 0x20217, false, Op::buffer_info, 7, 0, 7, 0},
      {"statistic info", (3u << 22) + 0xA0213, false, Op::statistic_info, 3, 1, 0, 0},
      {"stream info", (3u << 22) + 0x20214, false, Op::stream_info, 3, 0, 0, 0},
      {"load", 0xA0222, false, Op::load, 0, 1, 0, 0},
      {"identify", 0x20910, false, Op::identify, 0, 0, 0, 0},
      {"keep-alive timeout", (2u << 22) + 0x20603, true, Op::keep_alive_timeout, 2, 0, 0, 0},
      {"library revision", (2u << 22) + 0x20604, true, Op::library_revision, 2, 0, 0, 0},
      {"keep-alive of a decoder session", (2u << 22) + 0xA0600, true, Op::keep_alive, 2, 1, 0, 0},
      {"start of stream, encoder 5", (5u << 22) + (1u << 19) + 0x20610, true, Op::start_of_stream, 5, 1, 0, 0},
      {"end of stream", (5u << 22) + 0x20611, true, Op::end_of_stream, 5, 0, 0, 0},
      {"decoder configuration", (5u << 22) + 0x20615, true, Op::config, 5, 0, 0, 0},
      {"encoder configuration", (5u << 22) + 0xA0615, true, Op::config, 5, 1, 0, 0},
      {"ROI map", (5u << 22) + 0xA061B, true, Op::roi_map, 5, 1, 0, 0},
      {"write length, decoder 7", (7u << 22) + 0x2061C, true, Op::write_length, 7, 0, 0, 0},
      {"packet write window", (7u << 22) + 0x38000 + 3, true, Op::write_window, 7, 0, 0, 3 * 4096},
      {"frame write window", (7u << 22) + 0xB8000, true, Op::write_window, 7, 1, 0, 0},
      {"metadata write window", (7u << 22) + 0xD0000 + 1, true, Op::meta_window, 7, 1, 0, 4096},
      {"frame read window", (7u << 22) + 0x28000, false, Op::read_window, 7, 0, 0, 0},
      {"packet read window", (7u << 22) + 0xA8000 + 2, false, Op::read_window, 7, 1, 0, 2 * 4096},
      {"session 512 is session 0", (512u << 22) & 0x7FFFFFFF, false, Op::unknown, 0, 0, 0, 0},
      {"a read at a write window", (7u << 22) + 0x38000, false, Op::unknown, 7, 0, 0, 0},
      {"a write at the open address", 0x20000, true, Op::unknown, 0, 0, 0, 0},
      {"load with session bits", (1u << 22) + 0x20222, false, Op::unknown, 1, 0, 0, 0},
      {"bit 31", 0x80000000u + 0x20200, false, Op::unknown, 0, 0, 0, 0},
      {"kind 3 statistics", (3u << 19) + 0x20200, false, Op::unknown, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.addr, c.write);
    EXPECT_EQ(d.op, c.op) << c.what << ": " << op_name(d.op);
    // An unknown address promises nothing about the other fields, so the values in those rows are
    // not compared.
    if (d.op == Op::unknown) continue;
    EXPECT_EQ(d.session, c.session) << c.what;
    EXPECT_EQ(d.kind, c.kind) << c.what;
    EXPECT_EQ(d.option, c.option) << c.what;
    EXPECT_EQ(d.window_offset, c.window_offset) << c.what;
  }
}

TEST(SimWire, FirmwareRevisionCarriesTheApiVersionFromItsFourthCharacter) {
  // The revision is appended to a fixed three-character prefix, so its own first character becomes
  // the fourth of the result.
  EXPECT_EQ(firmware_revision("6t1r2"), "5706t1r2");
  EXPECT_EQ(firmware_revision("6sT"), "5706sT");
  EXPECT_EQ(firmware_revision("62").substr(3), "62");
}

}  // namespace
