/*
 * Checks that blit centres a smaller picture in a larger one and fills the border with black, for
 * three pixel formats. run_case fills a source picture with computed values, calls blit and
 * compares each output sample with a value worked out here independently. Separate tests pin the
 * exact border bytes and the exceptions for refused sizes. Pictures are addressed as packed
 * planes, optionally behind some lead bytes that shift their alignment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plova/exception.h"
#include "zovoro_blit.h"

namespace {

using plova::video::frame_t;
using format_t = frame_t::format_t;

struct size_case_t {
  uint32_t in_w, in_h, out_w, out_h;
};

// Plane p (0 luma, 1 and 2 chroma) sample at column x, row y of the source: distinct enough that a
// shifted, swapped or skipped sample shows.
uint32_t source_value(format_t format, int plane, uint32_t x, uint32_t y) {
  // Plane 1, x 2, y 3 gives 14 + 393 + 1009 + 1 = 1417: 396 in 16-bit and 162 in 8-bit pictures.
  // The moduli keep values within ten and eight bits.
  const uint32_t v = x * 7u + y * 131u + uint32_t(plane) * 1009u + 1u;
  return format == format_t::planar_16bit ? v % 1021u : v % 251u;
}

// A packed 4:2:0 picture in a byte vector, which lets samples lie at odd addresses.
struct picture_t {
  format_t format;
  uint32_t w, h;
  unsigned bps;
  std::vector<uint8_t> bytes;

  // lead puts unused bytes in front of the picture. 100x100 in 16 bit takes 100 * 100 * 3 / 2 * 2
  // = 30000 bytes after them.
  picture_t(format_t f, uint32_t w_, uint32_t h_, std::size_t lead = 0)
      : format(f), w(w_), h(h_), bps(f == format_t::planar_16bit ? 2 : 1),
        bytes(lead + std::size_t(w) * h * 3 / 2 * bps) {}

  // Byte offset of sample (x, y) of plane p in the packed layout; for semi-planar, plane 1 is Cb
  // and plane 2 is Cr of the interleaved plane.
  std::size_t offset(int p, uint32_t x, uint32_t y) const {
    const std::size_t luma = std::size_t(w) * h;
    if (p == 0) return (std::size_t(y) * w + x) * bps;
    // In a 4x2 picture the Cr sample (1, 0) lies at 8 + 0 + 2 + 1 = 11, the last of the first
    // chroma row.
    if (format == format_t::semi_planar_8bit) return luma + std::size_t(y) * w + 2 * x + (p - 1);
    const std::size_t chroma = std::size_t(w / 2) * (h / 2);
    return (luma + (p - 1) * chroma + std::size_t(y) * (w / 2) + x) * bps;
  }
  uint32_t get(std::size_t lead, int p, uint32_t x, uint32_t y) const {
    const std::size_t o = lead + offset(p, x, y);
    // Put together from single bytes, low byte first, so neither the alignment nor the machine's
    // byte order matters.
    return bps == 1 ? bytes[o] : uint32_t(bytes[o]) | uint32_t(bytes[o + 1]) << 8;
  }
  void set(std::size_t lead, int p, uint32_t x, uint32_t y, uint32_t v) {
    const std::size_t o = lead + offset(p, x, y);
    bytes[o] = uint8_t(v);
    if (bps == 2) bytes[o + 1] = uint8_t(v >> 8);
  }
};

// Runs one size in one format and compares every sample of the output, border included.
void run_case(format_t format, const size_case_t& c, std::size_t lead) {
  SCOPED_TRACE(plova::video::to_string(format) + " " + std::to_string(c.in_w) + "x" +
               std::to_string(c.in_h) + " -> " + std::to_string(c.out_w) + "x" +
               std::to_string(c.out_h) + " lead " + std::to_string(lead));
  picture_t in(format, c.in_w, c.in_h, lead);
  for (int p = 0; p < 3; ++p) {
    const uint32_t pw = p == 0 ? c.in_w : c.in_w / 2, ph = p == 0 ? c.in_h : c.in_h / 2;
    for (uint32_t y = 0; y < ph; ++y)
      for (uint32_t x = 0; x < pw; ++x) in.set(lead, p, x, y, source_value(format, p, x, y));
  }
  picture_t out(format, c.out_w, c.out_h, lead);
  // The filler makes samples that blit leaves out stand out; in 16 bit it reads 0xeeee, which is
  // no expected value.
  std::fill(out.bytes.begin(), out.bytes.end(), 0xee);
  plova::video::blit(format, in.bytes.data() + lead, c.in_w, c.in_h, out.bytes.data() + lead,
                     c.out_w, c.out_h);

  // Chroma border: half of the difference of the chroma widths, odd part right / bottom.
  const uint32_t left2 = (c.out_w / 2 - c.in_w / 2) / 2, top2 = (c.out_h / 2 - c.in_h / 2) / 2;
  const bool deep = format == format_t::planar_16bit;
  // Black in limited range: 16 and 128 in 8 bit, four times that in 10 bit.
  const uint32_t black[3] = {deep ? 64u : 16u, deep ? 512u : 128u, deep ? 512u : 128u};
  int mismatches = 0;
  for (int p = 0; p < 3 && mismatches < 5; ++p) {
    const uint32_t scale = p == 0 ? 2 : 1;
    const uint32_t pw = p == 0 ? c.out_w : c.out_w / 2, ph = p == 0 ? c.out_h : c.out_h / 2;
    const uint32_t iw = p == 0 ? c.in_w : c.in_w / 2, ih = p == 0 ? c.in_h : c.in_h / 2;
    const uint32_t left = left2 * scale, top = top2 * scale;
    for (uint32_t y = 0; y < ph; ++y)
      for (uint32_t x = 0; x < pw; ++x) {
        const bool inside = x >= left && x < left + iw && y >= top && y < top + ih;
        const uint32_t want = inside ? source_value(format, p, x - left, y - top) : black[p];
        const uint32_t got = out.get(lead, p, x, y);
        // Reports at most five samples, since one wrong offset would otherwise print thousands.
        if (got != want && ++mismatches <= 5)
          ADD_FAILURE() << "plane " << p << " x " << x << " y " << y << ": " << got << " != "
                        << want;
      }
  }
}

TEST(Blit, EverySampleMatchesTheOracle) {
  // Covers equal sizes without a border, borders on one or both axes, odd chroma differences and a
  // picture of a single chroma sample.
  const size_case_t sizes[] = {
      {2, 2, 2, 2},         {64, 48, 64, 48},     {100, 100, 144, 128}, {102, 100, 144, 128},
      {1918, 1080, 1920, 1080}, {2, 2, 144, 128}, {34, 34, 144, 128},  {144, 126, 144, 128},
      {30, 62, 40, 64},     {1920, 1080, 1920, 1088},
  };
  for (format_t format : {format_t::semi_planar_8bit, format_t::planar_8bit, format_t::planar_16bit})
    for (const auto& c : sizes) run_case(format, c, 0);
  // 16-bit pictures in buffers that are not 2-byte aligned.
  for (const auto& c : {size_case_t{100, 100, 144, 128}, size_case_t{102, 100, 144, 128}})
    run_case(format_t::planar_16bit, c, 1);
}

TEST(Blit, BorderBytes) {
  // 16-bit black is 64 / 512, little-endian; semi-planar chroma border is 128 in Cb and Cr.
  std::vector<uint8_t> in16(4 * 2 * 3 / 2 * 2, 0), out16(8 * 2 * 3 / 2 * 2, 0xee);
  plova::video::blit(format_t::planar_16bit, in16.data(), 4, 2, out16.data(), 8, 2);
  EXPECT_EQ(out16[0], 0x40);
  EXPECT_EQ(out16[1], 0x00);
  // The U plane follows 8 * 2 luma samples of 2 bytes, at byte 32; 512 is 0x0200, stored as 00 02.
  const std::size_t u = 8 * 2 * 2;
  EXPECT_EQ(out16[u], 0x00);
  EXPECT_EQ(out16[u + 1], 0x02);

  std::vector<uint8_t> in0(4 * 2 * 3 / 2, 0), out0(8 * 2 * 3 / 2, 0xee);
  plova::video::blit(format_t::semi_planar_8bit, in0.data(), 4, 2, out0.data(), 8, 2);
  // One chroma row of 8 bytes: two border pairs left, 4 source bytes, none right (W2 = 2).
  const std::vector<uint8_t> chroma(out0.begin() + 16, out0.end());
  // The chroma rows are 4 and 2 pairs wide, so (4 - 2) / 2 = 1 border pair stands left, the two
  // zero source pairs follow, and one pair remains right.
  EXPECT_EQ(chroma, std::vector<uint8_t>({128, 128, 0, 0, 0, 0, 128, 128}));
}

// A refused call with the line and condition its exception must carry. The lines are positions in
// blit's source, so moving its checks means changing these numbers.
struct refusal_t {
  format_t format;
  uint32_t in_w, in_h, out_w, out_h;
  int line;
  const char* condition;
};

TEST(Blit, RefusalsNameLineAndConditionAndWriteNothing) {
  // Where a case breaks two rules, the first check reports: 7 to 7 has both widths odd, but
  // in_width is named.
  const refusal_t cases[] = {
      {format_t::planar_8bit, 0, 4, 8, 8, 433, "in_width > 0 && in_width <= out_width"},
      {format_t::planar_8bit, 10, 4, 8, 8, 433, "in_width > 0 && in_width <= out_width"},
      {format_t::planar_8bit, 4, 0, 8, 8, 434, "in_height > 0 && in_height <= out_height"},
      {format_t::planar_8bit, 4, 10, 8, 8, 434, "in_height > 0 && in_height <= out_height"},
      {format_t::planar_8bit, 7, 4, 7, 8, 435, "in_width % 2 == 0"},
      {format_t::semi_planar_8bit, 4, 5, 8, 8, 436, "in_height % 2 == 0"},
      {format_t::planar_16bit, 4, 4, 9, 8, 437, "out_width % 2 == 0"},
      {format_t::planar_8bit, 4, 4, 8, 9, 438, "out_height % 2 == 0"},
  };
  std::vector<uint8_t> in(64 * 64 * 3, 1), out(64 * 64 * 3, 0xee);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      plova::video::blit(c.format, in.data(), c.in_w, c.in_h, out.data(), c.out_w, c.out_h);
      ADD_FAILURE() << "no throw";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 13);
      EXPECT_EQ(e.source(), "zovoro_utils/zovoro_blit");
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.condition(), c.condition);
      EXPECT_EQ(e.function(),
                "void plova::video::blit(frame_t::format_t, const uint8_t*, uint32_t, uint32_t, "
                "uint8_t*, uint32_t, uint32_t)");
    }
  }
  try {
    // A format value that blit has to refuse; only the code is compared here.
    plova::video::blit(format_t(3), in.data(), 4, 4, out.data(), 8, 8);
    ADD_FAILURE() << "no throw";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
  }
  // All refused calls share this output, so one look at the end shows that none of them wrote a
  // byte.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xee), std::ptrdiff_t(out.size()));
}

}  // namespace
