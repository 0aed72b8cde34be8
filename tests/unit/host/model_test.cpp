/*
 * Checks the data model that samples, tracks and pictures are built from. Flags must pack into
 * fixed bit positions, samples must have both of their chains, and a track must own copies of the
 * entries put into it. Entries are numbered from 1, and each one points to a data reference that
 * is shared when an equal one is already stored. Picture formats are checked for their names and
 * packed sizes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "plova/exception.h"
#include "plova/sample.h"
#include "plova/trak.h"
#include "plova/video/frame.h"

namespace {

using plova::video::frame_t;

TEST(HostModel, SampleFlagsBitLayout) {
  plova::sample_flags_t intra;
  intra.depends_on_ = 2;
  intra.is_depended_on_ = 1;
  intra.degradation_priority_ = 64;
  // The priority sits at bit 12, is_depended_on_ at bit 4 and depends_on_ at bit 2: 64 << 12 is
  // 0x40000, 1 << 4 is 0x10 and 2 << 2 is 8, together 0x00040018.
  EXPECT_EQ(intra.value(), 0x00040018u);
  plova::sample_flags_t predicted;
  predicted.depends_on_ = 1;
  predicted.is_non_sync_ = 1;
  predicted.degradation_priority_ = 192;
  // Here 192 << 12 is 0xC0000, the non-sync bit at position 11 adds 0x800 and depends_on_ adds 1
  // << 2.
  EXPECT_EQ(predicted.value(), 0x000C0804u);
  // The in-memory word is the same value: callers may copy the record as a 32-bit integer.
  uint32_t raw;
  std::memcpy(&raw, &predicted, 4);
  EXPECT_EQ(raw, 0x000C0804u);
  for (uint32_t v : {0x00040018u, 0x000C0804u, 0xffffffffu, 0x12345678u})
    EXPECT_EQ(plova::sample_flags_t::from_value(v).value(), v);
  EXPECT_TRUE(intra == plova::sample_flags_t::from_value(0x00040018u));
}

TEST(HostModel, FullSampleRefusesNullChains) {
  const plova::full_sample_t ok(1, -2, 1, {}, std::nullopt, plova::buckets_create(),
                                plova::buckets_create());
  EXPECT_EQ(ok.composition_offset_, -2);
  EXPECT_TRUE(ok.is_sync());
  // The first pass leaves out the first chain and the second pass the other, so each is shown to
  // be required by itself.
  for (int which = 0; which < 2; ++which) {
    try {
      plova::full_sample_t bad(1, 0, 1, {}, std::nullopt,
                               which == 0 ? nullptr : plova::buckets_create(),
                               which == 1 ? nullptr : plova::buckets_create());
      FAIL();
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 13);
    }
  }
}

TEST(HostModel, UpsertAndLookupReachTheSameClone) {
  plova::trak_t trak(0, plova::FOURCC_vide);
  plova::video_sample_entry_t requested(plova::FOURCC_avc1, 1920, 1080);
  const uint32_t first = plova::upsert(trak, requested, plova::dref_t::value_type());
  EXPECT_EQ(first, 1u);
  auto& stored = dynamic_cast<plova::video_sample_entry_t&>(trak.stsd_[first]);
  EXPECT_EQ(&stored, &plova::get_sample_entry(trak, first));
  EXPECT_NE(&stored, &requested);
  // Written through the reference into the track, so the copy made at the end must show 1936 and
  // not the requested 1920.
  stored.width_ = 1936;
  EXPECT_EQ(requested.width_, 1920) << "upsert stores a copy";
  EXPECT_EQ(stored.data_reference_index_, 1);

  plova::data_entry_t other;
  other.flags_ = 0;
  other.location_ = "media.bin";
  const uint32_t second =
      plova::upsert(trak, plova::video_sample_entry_t(plova::FOURCC_hvc1, 8, 8), other);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(plova::get_sample_entry(trak, 2).data_reference_index_, 2);
  // The first stored entry is now 1936 wide, so this request differs from both stored entries and
  // gets number 3. Its default data reference equals the first one, so no third reference is
  // added.
  EXPECT_EQ(plova::upsert(trak, requested, {}), 3u);
  EXPECT_EQ(plova::get_sample_entry(trak, 3).data_reference_index_, 1) << "equal dref reused";
  EXPECT_EQ(trak.dref_.size(), 2u);

  // With three entries, 0 lies just below the valid range and 4 just above it.
  for (uint32_t bad : {0u, 4u}) {
    EXPECT_THROW(plova::get_sample_entry(trak, bad), plova::exception);
    EXPECT_THROW(trak.stsd_[bad], plova::exception);
  }

  const plova::trak_t copy = trak;
  EXPECT_NE(&copy.stsd_[1], &trak.stsd_[1]) << "a copied track owns its entries";
  EXPECT_EQ(dynamic_cast<const plova::video_sample_entry_t&>(copy.stsd_[1]).width_, 1936);
}

TEST(HostModel, FramesAndFormats) {
  const frame_t none;
  EXPECT_TRUE(none.empty());
  // A 4x2 picture has 8 luma and 4 chroma samples; at two bytes each that makes 24.
  const frame_t f(4, 2, frame_t::format_t::planar_16bit, 90, 1000, std::vector<uint8_t>(24), true);
  EXPECT_FALSE(f.empty());
  EXPECT_EQ(f.data_.size(), 24u);
  EXPECT_TRUE(f.key_frame_);
  EXPECT_EQ(sizeof(frame_t::format_t), 1u);

  EXPECT_EQ(plova::video::to_string(frame_t::format_t::semi_planar_8bit), "semi_planar_8bit");
  EXPECT_EQ(plova::video::to_string(frame_t::format_t::planar_8bit), "planar_8bit");
  EXPECT_EQ(plova::video::to_string(frame_t::format_t::planar_16bit), "planar_16bit");
  // An unknown value still gets a printable name, so it can be used in error messages.
  EXPECT_EQ(plova::video::to_string(frame_t::format_t(7)), "format 7");
  EXPECT_EQ(plova::video::packed_frame_size(frame_t::format_t::planar_8bit, 1920, 1080),
            1920u * 1080 * 3 / 2);
  // The chroma planes are 17x17, which gives 1156 + 578 samples, or 3468 bytes.
  EXPECT_EQ(plova::video::packed_frame_size(frame_t::format_t::planar_16bit, 34, 34),
            (34u * 34 + 2 * 17 * 17) * 2);
  try {
    plova::video::invalid_frame_format(frame_t::format_t(3));
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_NE(e.text().find('3'), std::string::npos);
  }
}

}  // namespace
