// Annex B to length-prefixed sample data and back, with the parameter-set rule per entry type.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/sample_data.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// NAL types of length-prefixed data (4-byte lengths).
std::vector<unsigned> types_of(const bytes_t& data, bool hevc, unsigned length_size = 4)
{
  std::vector<unsigned> types;
  size_t p = 0;
  while (p < data.size()) {
    size_t n = 0;
    // The length is big-endian, so the bytes 0, 0, 0, 2 give 2. at() throws when the data ends
    // inside a length or before a unit's first byte.
    for (unsigned i = 0; i < length_size; ++i) n = (n << 8) | data.at(p++);
    // HEVC keeps the type in bits 1 to 6 of the first byte (0x42 >> 1 = 33), AVC in the low five
    // bits (0x65 & 0x1f = 5).
    types.push_back(hevc ? (data.at(p) >> 1) & 0x3f : data.at(p) & 0x1f);
    p += n;
  }
  // A last length that runs past the data leaves p beyond the end and fails here.
  EXPECT_EQ(p, data.size());
  return types;
}

// The first access unit of a clip (everything up to the second picture's first NAL unit).
bytes_t first_access_unit(const std::string& file, bool hevc)
{
  const auto es = codec_test::read_file(codec_test::fixture_path(file));
  int pictures = 0;
  const uint8_t* end = es.data() + es.size();
  plova::for_each_nal_unit(es.data(), es.data() + es.size(), [&](const uint8_t* s, const uint8_t*) {
    const unsigned type = hevc ? (s[0] >> 1) & 0x3f : s[0] & 0x1f;
    // HEVC types below 32 are slice data; in AVC, 1 is a non-IDR slice and 5 an IDR slice.
    const bool picture = hevc ? type < 32 : (type == 1 || type == 5);
    // This counts slice units, so the clips used here need one slice per picture. s points behind
    // the start code, and s - 3 steps back over 00 00 01 so that the cut leaves no empty unit at
    // the end.
    if (picture && ++pictures == 2 && end == es.data() + es.size()) end = s - 3;
  });
  return bytes_t(es.data(), end);
}

// With length_size left at 0 the sample comes out with four-byte lengths, which is what types_of()
// reads by default.
bytes_t write_avc(const bytes_t& au, uint32_t fourcc, unsigned length_size = 0)
{
  plova::log_context_t log;
  auto chain = plova::buckets_create();
  plova::bucket_writer_t writer(*chain);
  plova::avc::write_annexb_sample_data(log, au.data(), au.data() + au.size(), length_size, writer, fourcc);
  // The writer's own count has to agree with what reached the chain.
  EXPECT_EQ(writer.bytes_written(), plova::buckets_size(*chain));
  return plova::buckets_flatten(*chain);
}

bytes_t write_hevc(const bytes_t& au, uint32_t fourcc)
{
  plova::log_context_t log;
  auto chain = plova::buckets_create();
  plova::bucket_writer_t writer(*chain);
  plova::hvc::write_annexb_sample_data(log, au.data(), au.data() + au.size(), writer, fourcc);
  return plova::buckets_flatten(*chain);
}

TEST(SampleData, AvcParameterSetsDependOnTheEntryType)
{
  const bytes_t au = first_access_unit("avc_high_bt709.h264", false);
  struct {
    uint32_t fourcc;
    // True when the SPS and PPS stay in the sample, false when they are dropped because the sample
    // entry carries them.
    bool keeps;
  } const cases[] = {{plova::FOURCC_avc1, false}, {plova::FOURCC_dva1, false},
                     {plova::FOURCC_avc3, true},  {plova::FOURCC_dvav, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(plova::fourcc_to_string(c.fourcc));
    const auto types = types_of(write_avc(au, c.fourcc), false);
    // back() and front() below need at least one unit.
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), 5u);  // the IDR slice is always there
    const bool has_sps = std::count(types.begin(), types.end(), 7u) == 1;
    const bool has_pps = std::count(types.begin(), types.end(), 8u) == 1;
    EXPECT_EQ(has_sps, c.keeps);
    EXPECT_EQ(has_pps, c.keeps);
    if (c.keeps) {
      // Decoding starts with the SPS, so where the sets are kept it has to come before the PPS and
      // the slice.
      EXPECT_EQ(types.front(), 7u);
    }
  }
}

TEST(SampleData, HevcParameterSetsDependOnTheEntryType)
{
  const bytes_t au = first_access_unit("hevc_main.h265", true);
  for (uint32_t fourcc : {plova::FOURCC_hvc1, plova::FOURCC_dvh1, plova::FOURCC_hev1, plova::FOURCC_dvhe}) {
    SCOPED_TRACE(plova::fourcc_to_string(fourcc));
    const auto types = types_of(write_hevc(au, fourcc), true);
    const bool keeps = fourcc == plova::FOURCC_hev1 || fourcc == plova::FOURCC_dvhe;
    // 32, 33 and 34 are VPS, SPS and PPS. The count must be exactly one or zero, so a doubled set
    // fails too.
    for (unsigned ps : {32u, 33u, 34u}) EXPECT_EQ(std::count(types.begin(), types.end(), ps), keeps ? 1 : 0) << ps;
    EXPECT_TRUE(types.back() == 19u || types.back() == 20u);  // IDR
  }
}

TEST(SampleData, RoundTripThroughStartCodes)
{
  const bytes_t au = first_access_unit("avc_main.h264", false);
  for (unsigned length_size : {2u, 4u}) {
    // avc3 keeps the parameter sets in the sample; with avc1 they would be dropped and the two
    // unit lists could not match.
    const bytes_t sample = write_avc(au, plova::FOURCC_avc3, length_size);
    bytes_t annexb;
    plova::append_annexb_from_length_prefixed(sample.data(), sample.data() + sample.size(), length_size, annexb);
    std::vector<bytes_t> in, out;
    // Units are compared without their start codes, because the clip may use three-byte codes
    // where the rebuilt stream has four.
    plova::for_each_nal_unit(au.data(), au.data() + au.size(), [&](auto s, auto e) { in.emplace_back(s, e); });
    plova::for_each_nal_unit(annexb.data(), annexb.data() + annexb.size(), [&](auto s, auto e) { out.emplace_back(s, e); });
    EXPECT_EQ(in, out);
    // Each length field turns into a four-byte start code. With two-byte lengths the stream grows
    // by 2 per unit, with four-byte lengths the size stays the same.
    EXPECT_EQ(annexb.size(), sample.size() + in.size() * (4 - length_size));
  }
}

TEST(SampleData, RefusedInputs)
{
  const bytes_t big_nal = [] {
    bytes_t b = {0, 0, 1, 0x65};
    // 300 bytes in all, of which 3 are the start code, so the unit itself has 297.
    b.resize(300, 0x11);
    return b;
  }();
  EXPECT_THROW(write_avc(big_nal, plova::FOURCC_avc1, 1), plova::exception);  // 297 bytes > 255
  {
    // A unit that fits, then the one that does not: the sample gets neither.
    bytes_t two = {0, 0, 1, 0x65, 0x22};
    two.insert(two.end(), big_nal.begin(), big_nal.end());
    plova::log_context_t log;
    auto chain = plova::buckets_create();
    plova::bucket_writer_t writer(*chain);
    // With one-byte lengths the first unit (2 bytes) fits and the second (297) does not, so the
    // sizes have to be checked before the first byte is written.
    EXPECT_THROW(plova::avc::write_annexb_sample_data(log, two.data(), two.data() + two.size(), 1, writer,
                                                      plova::FOURCC_avc1),
                 plova::exception);
    EXPECT_EQ(writer.bytes_written(), 0u);
    EXPECT_EQ(plova::buckets_size(*chain), 0u);
  }
  try {
    // An HEVC entry type handed to the AVC writer is refused with code 13.
    write_avc(big_nal, plova::FOURCC_hvc1);
    FAIL() << "no exception";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
  }
  EXPECT_THROW(write_hevc(big_nal, plova::FOURCC_avc1), plova::exception);
  // Three is not accepted as a length size, though 297 would fit in three bytes.
  EXPECT_THROW(write_avc(big_nal, plova::FOURCC_avc1, 3), plova::exception);

  // Length-prefixed data that lies: out keeps what it had.
  const bytes_t cases[] = {{0, 0, 0, 9, 0x65, 1, 2}, {0, 0, 0}, {0, 0, 0, 1, 0x65, 0, 0xff}};
  for (const auto& c : cases) {
    bytes_t out = {0xaa};
    try {
      plova::append_annexb_from_length_prefixed(c.data(), c.data() + c.size(), 4, out);
      FAIL() << "no exception";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92);
    }
    EXPECT_EQ(out, bytes_t{0xaa});
  }
}

TEST(SampleData, EntryParameterSetsInStartCodeForm)
{
  plova::hvc::hevc_sample_entry_t hevc;
  // Each array holds its completeness flag, the NAL type and the units. The first bytes agree with
  // the types: 0x40 >> 1 = 32, 0x42 >> 1 = 33, 0x44 >> 1 = 34.
  hevc.hvcC_.arrays_ = {{true, 32, {{0x40, 1, 0xaa}}}, {true, 33, {{0x42, 1, 0xbb}}}, {true, 34, {{0x44, 1, 0xcc}}}};
  EXPECT_EQ(plova::annexb_parameter_sets(hevc),
            (bytes_t{0, 0, 0, 1, 0x40, 1, 0xaa, 0, 0, 0, 1, 0x42, 1, 0xbb, 0, 0, 0, 1, 0x44, 1, 0xcc}));
  // Nothing set a length size on this entry, so 4 is the default.
  EXPECT_EQ(plova::nal_length_size(hevc), 4u);
  plova::avc::avc_sample_entry_t avc;
  // The field stores the size less one, so 1 means two-byte lengths, as checked below.
  avc.avcC_.lengthSizeMinusOne_ = 1;
  avc.avcC_.sps_.resize(1);
  avc.avcC_.sps_[0].nal_unit_ = {0x67, 0x42};
  avc.avcC_.pps_.resize(1);
  avc.avcC_.pps_[0].nal_unit_ = {0x68, 0xce};
  EXPECT_EQ(plova::annexb_parameter_sets(avc), (bytes_t{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce}));
  EXPECT_EQ(plova::nal_length_size(avc), 2u);
  // An AV1 entry has no NAL parameter sets; the answer is an empty buffer, not an exception.
  EXPECT_TRUE(plova::annexb_parameter_sets(plova::video_sample_entry_t(plova::FOURCC_av01)).empty());
}

}  // namespace
