// The level tables: lookups, the figures the system names, and a monotony
// property that catches a transcription slip without a second copy.
#include <gtest/gtest.h>

#include "validate_fixture.h"

namespace {

// Checks the per-codec level tables through the index lookup and the limit functions. kLevels
// lists the levels of three formats in table order, so a level's position in its list is the index
// that the lookup must return, and that index is what the limit functions take. The tests first
// tie levels to indices, then pin single figures, then compare neighbouring entries, and last pass
// indices beyond the tables.
struct codec_levels
{
  int format;
  std::vector<int> levels;
};

const codec_levels kLevels[] = {
    {AVC, {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62}},
    {HEVC, {10, 20, 21, 30, 31, 40, 41, 50, 51, 52, 60, 61, 62}},
    {AV1, {20, 21, 30, 31, 40, 41, 50, 51, 52, 53, 60, 61, 62, 63}},
};

TEST(LevelTables, LookupFindsEveryLevelInOrderAndNothingElse)
{
  for (const codec_levels &c : kLevels)
  {
    SCOPED_TRACE(c.format);
    for (size_t i = 0; i < c.levels.size(); i++)
    {
      // The start value 99 is no position in the lists and not -1, so a lookup that leaves idx
      // unwritten fails the comparison below.
      int idx = 99;
      EXPECT_EQ(0, ni_enc_level_index(c.levels[i], c.format, &idx));
      EXPECT_EQ(static_cast<int>(i), idx);
    }
    // These values are absent from the three lists and lie below, between and above the levels: 23
    // falls in the gap after 22, and 64 is one past AV1's 63.
    for (int missing : {0, 9, 14, 23, 43, 54, 64, 255})
    {
      int idx = 99;
      EXPECT_EQ(-1, ni_enc_level_index(missing, c.format, &idx));
      EXPECT_EQ(-1, idx);
    }
  }
  int idx = -1;
  EXPECT_EQ(0, ni_enc_level_index(13, JPEG, &idx)); // other formats use AVC's list
  // Of the three lists only AVC's holds 13, at position 3 after 10, 11 and 12, so this index shows
  // which list was searched.
  EXPECT_EQ(3, idx);
}

TEST(LevelTables, FiguresTheSystemNames)
{
  int i = -1;
  ASSERT_EQ(0, ni_enc_level_index(10, AVC, &i));
  EXPECT_EQ(25344u, ni_enc_level_max_picture_size(AVC, i));
  EXPECT_EQ(380160u, ni_enc_level_max_sample_rate(AVC, i));
  // The last argument selects between two limits of the same level: 0 gives 64000 here and 1 gives
  // 175000.
  EXPECT_EQ(64000u, ni_enc_level_max_bitrate(AVC, i, 2, 0, 0));
  EXPECT_EQ(175000u, ni_enc_level_max_bitrate(AVC, i, 2, 0, 1));
  ASSERT_EQ(0, ni_enc_level_index(51, AVC, &i));
  EXPECT_EQ(9437184u, ni_enc_level_max_picture_size(AVC, i));
  EXPECT_EQ(251658240u, ni_enc_level_max_sample_rate(AVC, i));
  EXPECT_EQ(240000000u, ni_enc_level_max_bitrate(AVC, i, 2, 0, 0));
  // For AVC the profile scales the limit: 240000000 for profile 2 becomes 300000000 for profile 4,
  // a factor of 1.25.
  EXPECT_EQ(300000000u, ni_enc_level_max_bitrate(AVC, i, 4, 0, 0));
  EXPECT_EQ(720000000u, ni_enc_level_max_bitrate(AVC, i, 5, 0, 1));
  ASSERT_EQ(0, ni_enc_level_index(41, AVC, &i));
  EXPECT_EQ(78125000u, ni_enc_level_max_bitrate(AVC, i, 4, 0, 1));

  ASSERT_EQ(0, ni_enc_level_index(40, HEVC, &i));
  EXPECT_EQ(2228224u, ni_enc_level_max_picture_size(HEVC, i));
  EXPECT_EQ(66846720u, ni_enc_level_max_sample_rate(HEVC, i));
  EXPECT_EQ(12000000u, ni_enc_level_max_bitrate(HEVC, i, 1, 0, 0));
  EXPECT_EQ(30000000u, ni_enc_level_max_bitrate(HEVC, i, 1, 1, 1));
  ASSERT_EQ(0, ni_enc_level_index(31, HEVC, &i));
  EXPECT_EQ(10000000u, ni_enc_level_max_bitrate(HEVC, i, 1, 1, 0)); // no high tier below 4
  ASSERT_EQ(0, ni_enc_level_index(62, HEVC, &i));
  EXPECT_EQ(4278190080ull, ni_enc_level_max_sample_rate(HEVC, i));

  ASSERT_EQ(0, ni_enc_level_index(40, AV1, &i));
  EXPECT_EQ(2359296u, ni_enc_level_max_picture_size(AV1, i));
  EXPECT_EQ(77856768u, ni_enc_level_max_sample_rate(AV1, i));
  EXPECT_EQ(12000000u, ni_enc_level_max_bitrate(AV1, i, 1, 0, 0));
  EXPECT_EQ(30000000u, ni_enc_level_max_bitrate(AV1, i, 1, 1, 0));
  ASSERT_EQ(0, ni_enc_level_index(20, AV1, &i));
  EXPECT_EQ(1500000u, ni_enc_level_max_bitrate(AV1, i, 1, 1, 0));
  ASSERT_EQ(0, ni_enc_level_index(63, AV1, &i));
  // This figure is above 4294967295, so a 32-bit result would wrap to 411041792.
  EXPECT_EQ(4706009088ull, ni_enc_level_max_sample_rate(AV1, i));
}

TEST(LevelTables, LimitsNeverDecreaseAndHighTierIsAtLeastMain)
{
  for (const codec_levels &c : kLevels)
    for (int profile : {1, 2, 4, 5})
    {
      SCOPED_TRACE(std::to_string(c.format) + " profile " + std::to_string(profile));
      for (size_t i = 1; i < c.levels.size(); i++)
      {
        // Comparing each neighbouring pair proves the whole column non-decreasing; equal
        // neighbours pass.
        const int a = static_cast<int>(i) - 1, b = static_cast<int>(i);
        EXPECT_LE(ni_enc_level_max_picture_size(c.format, a), ni_enc_level_max_picture_size(c.format, b)) << i;
        EXPECT_LE(ni_enc_level_max_sample_rate(c.format, a), ni_enc_level_max_sample_rate(c.format, b)) << i;
        for (int tier : {0, 1})
          for (int which : {0, 1})
            EXPECT_LE(ni_enc_level_max_bitrate(c.format, a, profile, tier, which),
                      ni_enc_level_max_bitrate(c.format, b, profile, tier, which))
                << i;
      }
      for (size_t i = 0; i < c.levels.size(); i++)
      {
        const int idx = static_cast<int>(i);
        EXPECT_GE(ni_enc_level_max_bitrate(c.format, idx, profile, 1, 0),
                  ni_enc_level_max_bitrate(c.format, idx, profile, 0, 0));
        EXPECT_LE(ni_enc_level_max_bitrate(c.format, idx, profile, 0, 0),
                  ni_enc_level_max_bitrate(c.format, idx, profile, 0, 1));
      }
    }
}

// Indices outside a table read nothing; AV1 counts any index above 13 as 13.
TEST(LevelTables, IndicesOutsideTheTables)
{
  // 13 and 19 are the lengths of the HEVC and AVC lists, so each is the first index past its
  // table.
  EXPECT_EQ(0u, ni_enc_level_max_bitrate(HEVC, 13, 1, 0, 0));
  EXPECT_EQ(0u, ni_enc_level_max_bitrate(AVC, 19, 1, 0, 0));
  EXPECT_EQ(0u, ni_enc_level_max_bitrate(AVC, -1, 1, 0, 0));
  // The lookup gives JPEG index 3 for level 13, yet there is no bit rate limit for that format and
  // the result is 0.
  EXPECT_EQ(0u, ni_enc_level_max_bitrate(JPEG, 3, 1, 0, 0));
  EXPECT_EQ(ni_enc_level_max_sample_rate(AV1, 13), ni_enc_level_max_sample_rate(AV1, 40));
}

} // namespace
