/*
 * Drives the AVC and HEVC decoder bases with samples held in memory and compares the Annex B bytes
 * they deliver. Each test puts a sample entry in a track, wraps the track and its samples in a
 * source, and calls read_input once per sample. The base turns the entry's parameter sets and the
 * length-prefixed units into start-code form, and the collecting decoder stores the result for
 * comparison.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "plova/avc/avc_sample_entry.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/video/avc_decoder_base.h"
#include "plova/video/hvc_decoder_base.h"
#include "test_sources.h"

namespace {

using host_test::length_prefixed;
using host_test::memory_sample_source_t;

// Keeps what the codec base hands over, as the adapters do.
template <typename Base>
class collecting_decoder_t : public Base {
 public:
  using Base::Base;
  // No picture is needed, since the tests call read_input directly and look at the collected
  // bytes.
  plova::video::frame_t operator()() override { return {}; }
  std::string log_prefix() const override { return "collect: "; }
  void set_dts(uint64_t v) override { dts = v; }
  void set_pts(uint64_t v) override { pts = v; }
  uint64_t get_dts() const override { return dts; }
  uint64_t get_pts() const override { return pts; }
  // Appends, so a test must clear bitstream between reads to see one sample's bytes alone.
  void append_bitstream(const uint8_t* p, std::size_t n) override {
    bitstream.insert(bitstream.end(), p, p + n);
  }
  bool bitstream_empty() const override { return bitstream.empty(); }
  using Base::read_input;

  uint64_t dts = 0, pts = 0;
  std::vector<uint8_t> bitstream;
};

const std::vector<uint8_t> sc = {0, 0, 0, 1};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The entry arrives as a base reference, but its dynamic type has to survive in the track: the
// codec bases cast it back to their own entry type.
plova::trak_t track_of(const plova::sample_entry_t& entry) {
  plova::trak_t trak(1, plova::FOURCC_vide);
  trak.mdhd_.timescale_ = 90000;
  plova::upsert(trak, entry, {});
  return trak;
}

TEST(HostCodecDecoderBase, AvcParameterSetsLeadTheFirstSample) {
  plova::avc::avc_sample_entry_t entry(plova::FOURCC_avc1, 64, 64);
  plova::avc::sequence_parameter_set_t sps;
  sps.nal_unit_ = {0x67, 0x42, 0x00, 0x1e};
  plova::avc::picture_parameter_set_t pps;
  pps.nal_unit_ = {0x68, 0xce, 0x38, 0x80};
  entry.avcC_.sps_ = {sps};
  entry.avcC_.pps_ = {pps};
  // One less than the length field's size, so 1 means two bytes. It has to agree with the 2 given
  // to length_prefixed below.
  entry.avcC_.lengthSizeMinusOne_ = 1;

  plova::capture_log_t log(2);
  collecting_decoder_t<plova::video::avc_decoder_base_t> decoder(
      log, std::make_unique<memory_sample_source_t>(
               track_of(entry), std::vector<host_test::memory_sample_t>{
                                    {length_prefixed({{0x65, 0x88}}, 2), 3000, 3000},
                                    {length_prefixed({{0x41, 0x9a}}, 2), 3000, 0}}));
  decoder.read_input();
  EXPECT_EQ(decoder.bitstream, cat({sc, sps.nal_unit_, sc, pps.nal_unit_, sc, {0x65, 0x88}}));
  // The first sample decodes at 0 and has a composition offset of 3000, hence 0 + 3000.
  EXPECT_EQ(decoder.pts, 3000u);
  EXPECT_TRUE(log.contains("collect: input sample entry avc1 64x64"));
  decoder.bitstream.clear();
  decoder.read_input();
  // The entry has not changed, so the parameter sets are not repeated before the second sample.
  EXPECT_EQ(decoder.bitstream, cat({sc, {0x41, 0x9a}}));
  EXPECT_EQ(decoder.dts, 3000u);
}

TEST(HostCodecDecoderBase, HevcArraysLeadTheFirstSample) {
  plova::hvc::hevc_sample_entry_t entry(plova::FOURCC_hvc1, 64, 64);
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01},
                             pps = {0x44, 0x01, 0xc1};
  // The numbers are HEVC NAL unit types and match the units' first bytes shifted right by one:
  // 0x40 gives 32, 0x42 gives 33 and 0x44 gives 34.
  entry.hvcC_.arrays_ = {{true, 32, {vps}}, {true, 33, {sps}}, {true, 34, {pps}}};

  plova::capture_log_t log;
  collecting_decoder_t<plova::video::hvc_decoder_base_t> decoder(
      log, std::make_unique<memory_sample_source_t>(
               track_of(entry), std::vector<host_test::memory_sample_t>{
                                    {length_prefixed({{0x26, 0x01, 0xaf}, {0x02, 0x01, 0xd0}}), 1, 0}}));
  decoder.read_input();
  EXPECT_EQ(decoder.bitstream,
            cat({sc, vps, sc, sps, sc, pps, sc, {0x26, 0x01, 0xaf}, sc, {0x02, 0x01, 0xd0}}));
}

TEST(HostCodecDecoderBase, AnEntryOfAnotherCodecIsABadCast) {
  plova::capture_log_t log;
  collecting_decoder_t<plova::video::hvc_decoder_base_t> decoder(
      log, std::make_unique<memory_sample_source_t>(
               track_of(plova::avc::avc_sample_entry_t(plova::FOURCC_avc1, 8, 8)),
               std::vector<host_test::memory_sample_t>{{length_prefixed({{0x65}}), 1, 0}}));
  // Construction with the wrong entry succeeds; the cast fails at the first read, and
  // std::bad_cast comes through unconverted.
  EXPECT_THROW(decoder.read_input(), std::bad_cast);
  EXPECT_TRUE(decoder.bitstream.empty());
}

}  // namespace
