/*
 * Covers the building blocks that media code shares: four-character codes, video sample entries,
 * byte chains with their writer, and aligned memory. The chain test is one running sequence in
 * which later expectations depend on the bytes that earlier writes and splits left behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "plova/buckets.h"
#include "plova/exception.h"
#include "plova/fourcc.h"
#include "plova/memory.h"
#include "plova/sample_entry.h"

namespace {

TEST(HostMedia, FourccFamilies) {
  // The first character lands in the highest byte: 'a' is 0x61, 'v' 0x76, 'c' 0x63 and '1' 0x31.
  EXPECT_EQ(plova::FOURCC_avc1, 0x61766331u);
  EXPECT_EQ(plova::fourcc_to_string(plova::FOURCC_hev1), "hev1");
  for (auto f : {plova::FOURCC_avc1, plova::FOURCC_avc3, plova::FOURCC_dva1, plova::FOURCC_dvav}) {
    EXPECT_TRUE(plova::is_avc_like(f));
    EXPECT_FALSE(plova::is_hvc_like(f));
  }
  for (auto f : {plova::FOURCC_hvc1, plova::FOURCC_hev1, plova::FOURCC_dvh1, plova::FOURCC_dvhe}) {
    EXPECT_TRUE(plova::is_hvc_like(f));
    EXPECT_FALSE(plova::is_avc_like(f));
  }
  EXPECT_FALSE(plova::is_avc_like(plova::FOURCC_av01));
  EXPECT_FALSE(plova::is_hvc_like(plova::FOURCC_av01));
}

TEST(HostMedia, VideoEntryAccessorsAndClone) {
  plova::video_sample_entry_t entry(plova::FOURCC_avc1, 1920, 1080);
  entry.bitrate_ = 4000000;
  EXPECT_EQ(plova::get_width(entry), 1920u);
  EXPECT_EQ(plova::get_height(entry), 1080u);
  EXPECT_FALSE(plova::get_framerate(entry));
  entry.framerate_ = plova::framerate_t{30000, 1001};
  ASSERT_TRUE(plova::get_framerate(entry));
  EXPECT_EQ(plova::get_framerate(entry)->numerator_, 30000u);
  entry.framerate_ = plova::framerate_t{25, 0};
  EXPECT_FALSE(plova::get_framerate(entry)) << "a zero denominator is no frame rate";

  const auto copy = entry.clone();
  // The cast to a reference throws if clone() had returned something other than a video entry, so
  // it also checks the dynamic type.
  auto& video = dynamic_cast<plova::video_sample_entry_t&>(*copy);
  EXPECT_EQ(video.get_original_fourcc(), plova::FOURCC_avc1);
  EXPECT_EQ(video.bitrate_, 4000000u);
  video.width_ = 16;
  EXPECT_EQ(entry.width_, 1920) << "a clone is independent";
}

TEST(HostMedia, DisplayResolutionFollowsPixelAspect) {
  // Widths are 16.16 fixed point. For 16:11, 47185920 * 16 / 11 gives 68634065, about 1047.27
  // pixels. A missing, square or zero-spacing aspect leaves 720 as it was.
  struct case_t {
    std::optional<plova::pasp_t> pasp;
    uint32_t width;
  } cases[] = {
      {std::nullopt, 720u << 16},
      {plova::pasp_t{1, 1}, 720u << 16},
      {plova::pasp_t{16, 11}, uint32_t(uint64_t(720u << 16) * 16 / 11)},
      {plova::pasp_t{0, 1}, 720u << 16},
  };
  for (const auto& c : cases) {
    plova::video_sample_entry_t entry(plova::FOURCC_avc1, 720, 576);
    entry.pasp_ = c.pasp;
    // Both values are input and output: they go in as the coded size, and the call scales the
    // width while the height stays.
    uint32_t w = 720u << 16, h = 576u << 16;
    plova::get_display_resolution(entry, w, h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, 576u << 16);
  }
}

TEST(HostMedia, WriterCountsAndSplitTakesExactlyThoseBytes) {
  auto chain = plova::buckets_create();
  plova::bucket_writer_t writer(*chain);
  std::vector<uint8_t> bytes(10);
  std::iota(bytes.begin(), bytes.end(), 0);
  writer.write(bytes.data(), 4);
  EXPECT_EQ(writer.bytes_written(), 4u);
  // The split empties the chain but leaves it in place, so the writer bound to it can go on after
  // its count is reset.
  auto first = plova::buckets_split(chain, writer.bytes_written());
  writer.reset();
  EXPECT_EQ(plova::buckets_flatten(*first), std::vector<uint8_t>({0, 1, 2, 3}));
  EXPECT_EQ(plova::buckets_size(*chain), 0u);

  writer.write(bytes.data() + 4, 6);
  // Two bytes, high one first: 1, then 2. With the 6 before and the empty write after, the count
  // is 8.
  writer.write_be(0x0102, 2);
  writer.write(nullptr, 0);
  EXPECT_EQ(writer.bytes_written(), 8u);
  auto part = plova::buckets_split(*chain, 3);
  EXPECT_EQ(plova::buckets_flatten(*part), std::vector<uint8_t>({4, 5, 6}));
  EXPECT_EQ(plova::buckets_flatten(*chain), std::vector<uint8_t>({7, 8, 9, 1, 2}));
  // Five bytes are left after taking 3 of 8, so asking for 6 must throw.
  EXPECT_THROW(plova::buckets_split(*chain, 6), plova::exception);
  EXPECT_EQ(plova::buckets_size(*chain), 5u) << "a refused split loses nothing";
  EXPECT_THROW(writer.write_be(1, 5), plova::exception);
}

TEST(HostMedia, AlignedMalloc) {
  // 12345 is a multiple of none of these alignments, so a size need not be rounded up by the
  // caller.
  for (std::size_t align : {8u, 64u, 4096u}) {
    void* p = plova::aligned_malloc(12345, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    plova::aligned_free(p);
  }
  // An alignment that is not a power of two yields null, whereas a zero size still yields a
  // pointer that can be freed.
  EXPECT_EQ(plova::aligned_malloc(16, 24), nullptr);
  void* empty = plova::aligned_malloc(0, 4096);
  EXPECT_NE(empty, nullptr);
  plova::aligned_free(empty);
  plova::aligned_free(nullptr);
}

}  // namespace
