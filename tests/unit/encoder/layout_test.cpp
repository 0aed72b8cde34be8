// Device plane layout and the plane copy with edge replication. Planes live in
// vectors of exactly their size, so a copy that strays is caught under ASan.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ni_device_api.h"
#include "ni_frame_submit.h"

namespace {

struct dim_row
{
  int w, h, f, semi;
  int ls[3], hs[3];
};

TEST(HwDim, LayoutTable)
{
  const dim_row rows[] = {
    {1920, 1080, 1, 0, {1920, 1024, 1024}, {1080, 540, 540}},
    {100, 100, 1, 0, {256, 128, 128}, {128, 64, 64}},
    {144, 128, 1, 0, {256, 128, 128}, {128, 64, 64}}, // 144 lays out like 143 and below
    {143, 127, 1, 0, {256, 128, 128}, {128, 64, 64}},
    {200, 200, 2, 0, {512, 256, 256}, {200, 100, 100}},
    {1280, 720, 1, 1, {1280, 1280, 0}, {720, 360, 360}},
    {1921, 1081, 1, 0, {2048, 1024, 1024}, {1082, 541, 541}},
    {176, 144, 2, 0, {384, 256, 256}, {144, 72, 72}},
    {3840, 2160, 1, 0, {3840, 1920, 1920}, {2160, 1080, 1080}},
  };
  for (const dim_row &r : rows)
  {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " f" + std::to_string(r.f));
    int ls[3], hs[3];
    ni_get_hw_yuv420p_dim(r.w, r.h, r.f, r.semi, ls, hs);
    for (int i = 0; i < 3; i++)
    {
      EXPECT_EQ(r.ls[i], ls[i]) << "line size " << i;
      EXPECT_EQ(r.hs[i], hs[i]) << "height " << i;
    }
  }
  // Sizes near INT_MAX are computed without overflow; the chroma figures
  // still fit 32 bits (the luma ones, 2^31, do not).
  int ls[3], hs[3];
  ni_get_hw_yuv420p_dim(INT32_MAX, INT32_MAX, 1, 0, ls, hs);
  EXPECT_EQ(1 << 30, ls[1]);
  EXPECT_EQ(1 << 30, ls[2]);
  EXPECT_EQ(1 << 30, hs[1]);
  EXPECT_EQ(1 << 30, hs[2]);
}

TEST(HwDim, PlanarFromPixelFormat)
{
  const int expect[] = {1, 1, 0, 0, 1, 1, 1, 1};
  for (int fmt = 0; fmt < 8; fmt++)
    EXPECT_EQ(expect[fmt], ni_get_planar_from_pixfmt(fmt)) << fmt;
  EXPECT_EQ(-1, ni_get_planar_from_pixfmt(8));
  EXPECT_EQ(-1, ni_get_planar_from_pixfmt(-1));
}

// A packed source picture whose every row ends in a value of its own, and the
// destination planes in the device layout.
struct picture
{
  int w, h, f;
  bool planar;
  std::vector<uint8_t> src;
  ni_enc_source_layout sl{};
  int dls[3], dh[3];
  std::vector<uint8_t> dst[3];

  picture(int w_, int h_, int f_, bool planar_) : w(w_), h(h_), f(f_), planar(planar_)
  {
    const ni_enc_source_layout probe = ni_enc_source_layout_of(nullptr, w, h, f, planar);
    size_t total = 0;
    for (int i = 0; i < 3; i++)
      total += size_t(probe.line_size[i]) * probe.height[i];
    src.resize(total);
    sl = ni_enc_source_layout_of(src.data(), w, h, f, planar);
    for (int p = 0; p < 3; p++)
      for (int r = 0; r < sl.height[p]; r++)
        for (int b = 0; b < sl.line_size[p]; b++)
          sl.planes[p][size_t(r) * sl.line_size[p] + b] = uint8_t(p * 70 + r * 3 + b * 5 + 1);
    ni_get_hw_yuv420p_dim(w, h, f, planar ? 0 : 1, dls, dh);
    for (int i = 0; i < 3; i++)
      dst[i].assign(size_t(dls[i]) * dh[i], 0xEE);
  }

  void copy(int conf_win_right = 0)
  {
    uint8_t *d[3] = {dst[0].data(), dst[1].data(), dst[2].empty() ? nullptr : dst[2].data()};
    ni_copy_hw_yuv420p(d, sl.planes, w, h, f, planar ? 0 : 1, conf_win_right, dls, dh, sl.line_size, sl.height);
  }

  // Checks plane p: rows copied, each padding byte (or 2-byte sample) the
  // row's last visible one, rows below the picture repeating the last row.
  void expect_plane(int p) const
  {
    SCOPED_TRACE("plane " + std::to_string(p));
    const int visible = sl.line_size[p];
    const int rows = sl.height[p] < dh[p] ? sl.height[p] : dh[p];
    ASSERT_GT(rows, 0);
    for (int r = 0; r < rows; r++)
    {
      const uint8_t *d = dst[p].data() + size_t(r) * dls[p];
      const uint8_t *s = sl.planes[p] + size_t(r) * visible;
      ASSERT_EQ(0, memcmp(d, s, size_t(visible))) << "row " << r;
      for (int b = visible; b < dls[p]; b++)
        ASSERT_EQ(d[visible - f + (b - visible) % f], d[b]) << "row " << r << " byte " << b;
    }
    for (int r = rows; r < dh[p]; r++)
      ASSERT_EQ(0, memcmp(dst[p].data() + size_t(r) * dls[p], dst[p].data() + size_t(rows - 1) * dls[p],
                          size_t(dls[p])))
        << "row " << r;
  }
};

TEST(PlaneCopy, PlanarPaddingRepeatsTheEdges)
{
  for (auto [w, h] : {std::pair{150, 130}, std::pair{100, 100}, std::pair{1920, 1080}})
  {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    picture pic(w, h, 1, true);
    pic.copy();
    for (int p = 0; p < 3; p++)
      pic.expect_plane(p);
  }
}

TEST(PlaneCopy, TenBitRepeatsWholeSamples)
{
  picture pic(200, 130, 2, true);
  ASSERT_EQ(512, pic.dls[0]);
  pic.copy();
  for (int p = 0; p < 3; p++)
    pic.expect_plane(p);
  // The padding repeats the two bytes of the last sample, not its last byte.
  const uint8_t *row = pic.dst[0].data();
  EXPECT_EQ(row[398], row[400]);
  EXPECT_EQ(row[399], row[401]);
  EXPECT_NE(row[398], row[399]);
}

TEST(PlaneCopy, SemiPlanarLeavesNoThirdPlane)
{
  picture pic(176, 144, 1, false);
  ASSERT_EQ(0, pic.dls[2]);
  ASSERT_TRUE(pic.dst[2].empty());
  pic.copy();
  pic.expect_plane(0);
  pic.expect_plane(1);
}

TEST(PlaneCopy, HostileSizesStayInsideThePlane)
{
  // The conformance window asks for more padding than a row holds, a plane
  // has no source rows, and one index lies past the planes.
  picture pic(256, 128, 1, true);
  uint8_t *d[3] = {pic.dst[0].data(), pic.dst[1].data(), pic.dst[2].data()};
  ni_copy_hw_yuv420p(d, pic.sl.planes, pic.w, pic.h, 1, 0, 100000, pic.dls, pic.dh, pic.sl.line_size, pic.sl.height);
  EXPECT_EQ(pic.sl.planes[0][0], pic.dst[0][0]);
  for (int b = 1; b < pic.dls[0]; b++)
    ASSERT_EQ(pic.dst[0][0], pic.dst[0][size_t(b)]) << "padding from the first sample on";

  int no_rows[3] = {0, 0, 0};
  std::vector<uint8_t> before = pic.dst[1];
  ni_copy_plane_data(d, pic.sl.planes, pic.w, pic.h, 1, 0, 0, pic.dls, pic.dh, pic.sl.line_size, no_rows, 1);
  EXPECT_EQ(before, pic.dst[1]) << "no row to repeat, nothing written";

  ni_copy_plane_data(d, pic.sl.planes, pic.w, pic.h, 1, 0, 0, pic.dls, pic.dh, pic.sl.line_size, pic.sl.height, 3);
  int narrow[3] = {pic.dls[0], 4, pic.dls[2]};
  ni_copy_plane_data(d, pic.sl.planes, pic.w, pic.h, 1, 0, 0, narrow, pic.dh, pic.sl.line_size, pic.sl.height, 1);
  EXPECT_EQ(pic.sl.planes[1][0], pic.dst[1][0]) << "a line size below the row copies what fits";
}

} // namespace
