// The codec sample entries: configuration records from parsed parameter sets, copies through the
// track, and casts across a library boundary.
#include <gtest/gtest.h>

#include <typeinfo>

#include "codec_test_util.h"
#include "entry_peer.h"
#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/startcode.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/trak.h"

namespace {

// Calls f with the start and end of each NAL unit of a fixture. The file's bytes live in es and
// are gone on return, so f must copy or parse what it needs and keep no pointers.
template <typename F>
void each_nal(const std::string& file, F&& f)
{
  const auto es = codec_test::read_file(codec_test::fixture_path(file));
  plova::for_each_nal_unit(es.data(), es.data() + es.size(), f);
}

TEST(SampleEntries, HvcCFromParameterSetsAndBack)
{
  std::vector<plova::hvc::video_parameter_set_t> vps;
  std::vector<plova::hvc::seq_parameter_set_t> sps;
  std::vector<plova::hvc::pic_parameter_set_t> pps;
  each_nal("hevc_main10_pq_high_tier.h265", [&](const uint8_t* s, const uint8_t* e) {
    const plova::hvc::nal_t nal(s, e);
    // One reader serves the three checks below. A unit has a single type, so at most one parser
    // consumes it.
    auto bs = nal.rbsp();
    if (nal.nal_unit_type() == plova::hvc::nal_type_t::vps) vps.push_back(plova::hvc::read_video_parameter_set(bs));
    if (nal.nal_unit_type() == plova::hvc::nal_type_t::sps) sps.push_back(plova::hvc::read_seq_parameter_set(bs));
    if (nal.nal_unit_type() == plova::hvc::nal_type_t::pps) pps.push_back(plova::hvc::read_pic_parameter_set(bs));
  });
  // sps[0] is used below, so a wrong count has to stop the test here.
  ASSERT_EQ(sps.size(), 1u);
  // The false comes back as array_completeness_ in the arrays: the sets may also occur in the
  // samples.
  const auto c = plova::hvc::make_hvcC(false, vps, sps, pps);
  // Profile 2 is Main 10 and tier 1 is High. The level is 30 times its number, so 123 means 4.1.
  EXPECT_EQ(c.general_profile_idc_, 2);
  EXPECT_EQ(c.general_tier_flag_, 1);
  EXPECT_EQ(c.general_level_idc_, 123);
  // The record holds the flags in the opposite bit order. Once reversed, bit n stands for profile
  // n, and Main 10 is 1 << 2 = 0x4.
  EXPECT_EQ(plova::mp4_bits_reverse(c.general_profile_compatibility_flags_) & 0x4, 0x4u);  // Main 10 flag
  ASSERT_EQ(c.arrays_.size(), 3u);
  EXPECT_EQ(c.arrays_[0].nal_unit_type_, 32);
  EXPECT_EQ(c.arrays_[1].nal_unit_type_, 33);
  EXPECT_EQ(c.arrays_[2].nal_unit_type_, 34);
  EXPECT_FALSE(c.arrays_[1].array_completeness_);
  // The record stores the unit as it stood in the stream, header included, not a re-encoded form.
  EXPECT_EQ(c.arrays_[1].nal_units_.at(0), sps[0].nal_unit_);
  // Parses the SPS again from the bytes in the record, so the colour data has to survive the way
  // through hvcC.
  const auto again = plova::hvc::get_sps(c);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->vui_parameters_);
  EXPECT_EQ(again->vui_parameters_->matrix_coeffs_, plova::MC_BT_2020_NCL);
  // A record without an SPS gives an empty result and does not throw.
  EXPECT_FALSE(plova::hvc::get_sps(plova::hvc::hvcC_t{}));
}

TEST(SampleEntries, AvcCAndAv1CFromParsedRecords)
{
  std::vector<plova::avc::sequence_parameter_set_t> sps;
  std::vector<plova::avc::picture_parameter_set_t> pps;
  each_nal("avc_high10_pq.h264", [&](const uint8_t* s, const uint8_t* e) {
    const plova::avc::nal_t nal(s, e);
    auto bs = nal.rbsp();
    if (nal.nal_unit_type() == plova::avc::nal_type_t::sps) sps.push_back(plova::avc::read_sps(bs));
    // A PPS is read against the SPSs collected so far, so the stream has to carry its SPS first.
    if (nal.nal_unit_type() == plova::avc::nal_type_t::pps) pps.push_back(plova::avc::read_pps(bs, sps));
  });
  const auto c = plova::avc::make_avcC(sps, pps);
  // 110 is the High 10 profile, and its ten-bit luma is stored as 10 - 8 = 2.
  EXPECT_EQ(c.AVCProfileIndication_, 110);
  EXPECT_EQ(c.bit_depth_luma_minus8_, 2);
  EXPECT_EQ(c.nal_length_size(), 4u);
  ASSERT_EQ(c.sps_.size(), 1u);
  EXPECT_EQ(c.sps_[0].nal_unit_[0] & 0x1f, 7);

  const auto obus = codec_test::read_file(codec_test::fixture_path("av1_10bit_pq.obu"));
  const plova::av1::obu_reader reader(obus.data(), obus.data() + obus.size());
  for (const auto& obu : reader) {
    if (obu.type() != plova::av1::obu_t::OBU_SEQUENCE_HEADER) continue;
    // The parser gets the payload without the OBU header, while the configOBUs check below
    // compares the whole OBU with its header.
    plova::bitstream_t bs(obu.payload(), obu.payload() + obu.payload_size());
    const auto av1C = plova::av1::make_av1C(plova::av1::sequence_header_obu(bs));
    EXPECT_TRUE(av1C.high_bitdepth_);
    EXPECT_FALSE(av1C.twelve_bit_);
    EXPECT_TRUE(av1C.chroma_subsampling_x_ && av1C.chroma_subsampling_y_);
    // The configOBUs are the stream's sequence header OBU, byte for byte.
    EXPECT_EQ(av1C.config_obus(), std::vector<uint8_t>(obu.data(), obu.data() + obu.size()));
    // The first sequence header is enough; repeats later in the stream are not looked at.
    break;
  }
}

TEST(SampleEntries, TrackKeepsAClonedCodecEntry)
{
  plova::trak_t trak(1, plova::FOURCC_vide);
  plova::hvc::hevc_sample_entry_t entry(plova::FOURCC_hvc1, 176, 144);
  entry.hvcC_.general_level_idc_ = 93;
  entry.hvcC_.arrays_.push_back({true, 33, {{0x42, 0x01}}});
  const uint32_t index = plova::upsert(trak, entry, plova::dref_t::value_type{});
  // Emptying the original after the insert shows that the track holds its own copy of the arrays.
  entry.hvcC_.arrays_.clear();
  // A reference cast throws std::bad_cast if the track had kept just the base part of the entry.
  auto& stored = dynamic_cast<plova::hvc::hevc_sample_entry_t&>(plova::get_sample_entry(trak, index));
  // The returned index works for get_sample_entry() and for stsd_ alike, and both lead to the same
  // object.
  EXPECT_EQ(&stored, &trak.stsd_[index]);
  EXPECT_EQ(stored.hvcC_.general_level_idc_, 93);
  EXPECT_EQ(stored.hvcC_.arrays_.size(), 1u);
  EXPECT_EQ(stored.width_, 176);
  EXPECT_THROW((void)dynamic_cast<plova::avc::avc_sample_entry_t&>(plova::get_sample_entry(trak, index)), std::bad_cast);
}

TEST(SampleEntries, CastsAcrossTheLibraryBoundary)
{
  // The kinds are 0 for AVC, 1 for HEVC and 2 for AV1, as the switch below shows.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    // The object is created on the peer's side. The casts work only if both sides agree on the
    // type information of the entry classes.
    const auto made_there = entry_peer::make_entry(kind);
    plova::trak_t trak(1, plova::FOURCC_vide);
    const uint32_t index = plova::upsert(trak, *made_there, plova::dref_t::value_type{});
    const auto& stored = plova::get_sample_entry(trak, index);
    // First direction: an entry stored here is cast by the peer, which hands back the fourcc it
    // found.
    EXPECT_EQ(entry_peer::cast_entry(stored, kind), made_there->fourcc_);
    for (int other = 0; other < 3; ++other) {
      if (other != kind) {
        // The exception is thrown on the peer's side and caught here by type, so std::bad_cast has
        // to match across the boundary as well.
        EXPECT_THROW(entry_peer::cast_entry(stored, other), std::bad_cast);
      }
    }
    // Second direction: the cast is done in this binary on a copy of the peer's entry.
    switch (kind) {
      case 0: EXPECT_NO_THROW((void)dynamic_cast<const plova::avc::avc_sample_entry_t&>(stored)); break;
      case 1: EXPECT_NO_THROW((void)dynamic_cast<const plova::hvc::hevc_sample_entry_t&>(stored)); break;
      default:
        EXPECT_NO_THROW((void)dynamic_cast<const plova::av1::av1_sample_entry_t&>(stored));
        EXPECT_THROW((void)dynamic_cast<const plova::avc::avc_sample_entry_t&>(stored), std::bad_cast);
    }
  }
}

}  // namespace
