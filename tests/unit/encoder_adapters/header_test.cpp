// The device's header packet into the output entry and the first sample, per codec and entry type.
#include "encoder_support.h"

namespace enc_test {
namespace {

// Adds nothing to EncoderTest. It gives the plain tests here their suite name and is the common
// base of the parameterised refusal suites below, so both kinds run with the same set-up.
class Header : public EncoderTest {};

// Builds the bytes a sample is expected to hold: each unit behind its size as four big-endian
// bytes, with no start codes. The three bytes 65 88 80 become 00 00 00 03 65 88 80. An empty list
// gives an empty vector.
std::vector<uint8_t> length_prefixed(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    const auto n = static_cast<uint32_t>(u.size());
    // The casts keep the low eight bits of each shift, so the most significant byte comes first
    // whatever the host's byte order.
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The low five bits of 0x65 are 5, an IDR slice in AVC. HEVC keeps the type in bits 1 to 6 of a
// two-byte header, so 0x26 0x01 is type 19, also an IDR picture.
const std::vector<uint8_t> picture_nal = {0x65, 0x88, 0x80};
const std::vector<uint8_t> hevc_picture_nal = {0x26, 0x01, 0xAF, 0x80};

// One picture whose packet is picture_nal (hevc_picture_nal for HEVC).
void one_picture(fake::device_t& d, bool hevc) {
  // The hook is stored in the device and runs after this function has returned, so hevc is
  // captured by value.
  d.on_picture = [hevc](fake::device_t& dev, const fake::write_t& w, uint64_t) {
    fake::packet_t p;
    p.payload = annexb({hevc ? hevc_picture_nal : picture_nal});
    // Equal times give a composition offset of 0, so only the sample's bytes are of interest to
    // the callers.
    p.dts = p.pts = w.pts;
    dev.packets.push_back(p);
  };
}

// The device's SPS and PPS must end up in exactly one place. With in-band fourccs the record's
// lists stay empty and the first sample starts with both sets; otherwise the record holds them and
// the sample is the picture alone.
TEST_F(Header, AvcRecordOrFirstSample) {
  for (uint32_t fourcc : {FOURCC_avc1, FOURCC_dva1, FOURCC_avc3, FOURCC_dvav}) {
    SCOPED_TRACE(fourcc_to_string(fourcc));
    // The device is shared by all turns of the loop, so it is cleared for each fourcc. The reset
    // has to come before the header and the hook are set, or it would wipe them.
    fake::reset();
    avc_header();
    one_picture(dev(), false);
    auto requested = avc_entry(fourcc);
    // Asks for two-byte lengths. The entry must still come out with 4, because the samples are
    // written with four-byte lengths and a reader takes the length size from the record.
    requested.avcC_.lengthSizeMinusOne_ = 1;
    auto encoder = create_zovoro_avc_encoder(log, source(176, 144, format_t::planar_8bit, {0}, 1), requested);
    const auto& out = dynamic_cast<const avc::avc_sample_entry_t&>(get_sample_entry(encoder->get_trak(), 1));
    const std::vector<sample_t> samples = drain(*encoder);
    // A fatal check, since samples[0] is read below and must not be touched when the vector is
    // empty.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(out.avcC_.nal_length_size(), 4u);
    if (has_inband_parameter_sets(fourcc)) {
      EXPECT_TRUE(out.avcC_.sps_.empty());
      EXPECT_TRUE(out.avcC_.pps_.empty());
      EXPECT_EQ(samples[0].data, length_prefixed({avc_sps(), avc_pps(), picture_nal}));
    } else {
      ASSERT_EQ(out.avcC_.sps_.size(), 1u);
      ASSERT_EQ(out.avcC_.pps_.size(), 1u);
      EXPECT_EQ(out.avcC_.sps_[0].nal_unit_, avc_sps());
      EXPECT_EQ(out.avcC_.pps_[0].nal_unit_, avc_pps());
      EXPECT_EQ(samples[0].data, length_prefixed({picture_nal}));
    }
    // The record keeps what was asked for, whatever the device's SPS says (main, level 1.1).
    EXPECT_EQ(out.avcC_.AVCProfileIndication_, 77);
    // The AVC level field is ten times the level, so 30 is level 3.0, where the SPS carries 11.
    EXPECT_EQ(out.avcC_.AVCLevelIndication_, 30);
  }
}

// Unlike the AVC record, the HEVC one lists the parameter sets for all four fourccs. In-band
// entries differ in two ways: their arrays are marked as not complete, and the sets are repeated
// at the start of the first sample.
TEST_F(Header, HevcArraysAndFirstSample) {
  for (uint32_t fourcc : {FOURCC_hvc1, FOURCC_dvh1, FOURCC_hev1, FOURCC_dvhe}) {
    SCOPED_TRACE(fourcc_to_string(fourcc));
    fake::reset();
    hevc_header();
    one_picture(dev(), true);
    auto requested = hevc_entry(fourcc);
    // Asks for one-byte lengths; as with AVC, the result has to be 4.
    requested.hvcC_.lengthSizeMinusOne_ = 0;
    auto encoder = create_zovoro_hvc_encoder(log, source(176, 144, format_t::planar_8bit, {0}, 1), requested);
    const auto& out = dynamic_cast<const hvc::hevc_sample_entry_t&>(get_sample_entry(encoder->get_trak(), 1));
    const std::vector<sample_t> samples = drain(*encoder);
    ASSERT_EQ(samples.size(), 1u);
    const bool inband = has_inband_parameter_sets(fourcc);
    EXPECT_EQ(out.hvcC_.nal_length_size(), 4u);
    ASSERT_EQ(out.hvcC_.arrays_.size(), 3u);
    // NAL unit types 32, 33 and 34 are VPS, SPS and PPS. The arrays must appear in this order, and
    // units has to stay in step with it because both are indexed by i.
    const uint8_t types[] = {32, 33, 34};
    const std::vector<uint8_t> units[] = {hevc_vps(), hevc_sps(), hevc_pps()};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out.hvcC_.arrays_[i].nal_unit_type_, types[i]);
      // A complete array promises that no further sets of its type are found in the samples. That
      // would be false for in-band entries, so the flag is the inverse of inband.
      EXPECT_EQ(out.hvcC_.arrays_[i].array_completeness_, !inband);
      ASSERT_EQ(out.hvcC_.arrays_[i].nal_units_.size(), 1u);
      EXPECT_EQ(out.hvcC_.arrays_[i].nal_units_[0], units[i]);
    }
    EXPECT_EQ(samples[0].data, inband ? length_prefixed({hevc_vps(), hevc_sps(), hevc_pps(), hevc_picture_nal})
                                      : length_prefixed({hevc_picture_nal}));
    // The HEVC level field is thirty times the level: 93 is level 3.1.
    EXPECT_EQ(out.hvcC_.general_level_idc_, 93);
  }
}

// One refused header. The name becomes the suffix of the generated test's name, so it must be
// unique within its table and hold only letters, digits and underscores. The payload is the whole
// header packet; code and text go to expect_error.
struct payload_case {
  const char* name;
  std::vector<uint8_t> payload;
  int code;
  std::string text;
};

// Each codec has its own suite because the create call and the entry differ, while the row type is
// shared.
class AvcHeaderRefused : public Header, public ::testing::WithParamInterface<payload_case> {};

// The header is read while the encoder is being constructed, so the error comes out of the create
// call itself and no picture has to be pulled.
TEST_P(AvcHeaderRefused, WithTheCodeAndText) {
  header(GetParam().payload);
  expect_error([&] { create_zovoro_avc_encoder(log, source(), avc_entry()); }, GetParam().code, GetParam().text);
  // The session was already open when the header was refused, and the caller gets no encoder that
  // could close it later. The failed construction must therefore have closed it, and only once.
  EXPECT_EQ(dev().closes, 1);
}

// An SPS or PPS with a parameter-set id of 1 instead of 0: the id ue(v) "1" becomes "010".
std::vector<uint8_t> with_id_1(const std::vector<uint8_t>& nal, unsigned header_bytes, unsigned bit);

// An HEVC VPS or SPS whose leading 4-bit video parameter set id is 1 instead of 0.
inline std::vector<uint8_t> with_u4_id_1(std::vector<uint8_t> nal) {
  // Byte 2 is the first after the two-byte NAL header, and its high four bits are the id. Setting
  // a bit gives 1 only if they were 0: 0x01 becomes 0x11, but 0x21 would become id 3. A unit
  // shorter than three bytes makes at() throw.
  if ((nal.at(2) & 0xF0) != 0) throw std::runtime_error("the id is not 0");
  nal[2] |= 0x10;
  return nal;
}

// Bit positions given to with_id_1 count from the end of the one-byte header. The SPS id follows
// three fixed bytes (profile, constraint flags, level), hence bit 24. The PPS starts with its own
// id at bit 0; as an id of 0 takes a single bit, the SPS id it refers to is at bit 1. In empty_nal
// two start codes stand directly after each other, which makes a unit of no bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, AvcHeaderRefused,
    ::testing::Values(
        payload_case{"sei", annexb({avc_sps(), {0x06, 0x05, 0x01, 0x00, 0x80}, avc_pps()}), 92,
                     "video_encoder_avc_zovoro: unexpected NAL unit type " + str(avc::nal_type_t::sei) +
                         " while reading parameter sets"},
        payload_case{"two_sps", annexb({avc_sps(), avc_sps(), avc_pps()}), 92,
                     "video_encoder_avc_zovoro: expected exactly one Sequence Parameter Set"},
        payload_case{"no_pps", annexb({avc_sps()}), 92,
                     "video_encoder_avc_zovoro: expected exactly one Picture Parameter Set"},
        payload_case{"no_sps", annexb({avc_pps()}), 92,
                     "video_encoder_avc_zovoro: expected exactly one Sequence Parameter Set"},
        payload_case{"empty_nal", concat({{0, 0, 1, 0, 0, 1}, annexb({avc_sps(), avc_pps()})}), 28, ""},
        payload_case{"sps_id", annexb({with_id_1(avc_sps(), 1, 24), avc_pps()}), 13,
                     "sps.seq_parameter_set_id_ == 0"},
        payload_case{"pps_id", annexb({avc_sps(), with_id_1(avc_pps(), 1, 0)}), 13,
                     "pps.pic_parameter_set_id_ == 0"},
        payload_case{"pps_sps_id", annexb({avc_sps(), with_id_1(avc_pps(), 1, 1)}), 13,
                     "pps.seq_parameter_set_id_ == 0"}),
    [](const auto& info) { return std::string(info.param.name); });

class HevcHeaderRefused : public Header, public ::testing::WithParamInterface<payload_case> {};

TEST_P(HevcHeaderRefused, WithTheCodeAndText) {
  header(GetParam().payload);
  expect_error([&] { create_zovoro_hvc_encoder(log, source(), hevc_entry()); }, GetParam().code, GetParam().text);
  EXPECT_EQ(dev().closes, 1);
}

// HEVC units have a two-byte header. The SPS id is at bit 104: 8 bits for the VPS id, sub-layer
// count and nesting flag, then 96 bits of profile, tier and level when there is one sub-layer. The
// PPS ids are at bits 0 and 1, as in AVC. 0x4E is type 39, a prefix SEI. In one_byte_nal the SPS
// is cut to the first half of its header, so it fails before its type can be acted on.
INSTANTIATE_TEST_SUITE_P(
    Table, HevcHeaderRefused,
    ::testing::Values(
        payload_case{"prefix_sei", annexb({hevc_vps(), hevc_sps(), hevc_pps(), {0x4E, 0x01, 0x05, 0x01, 0x00, 0x80}}),
                     92, "video_encoder_hvc_zovoro: unexpected NAL unit type " + str(hvc::nal_type_t(39)) +
                             " while reading parameter sets"},
        // Counts come after the whole payload, VPS first.
        payload_case{"two_vps_no_pps", annexb({hevc_vps(), hevc_vps(), hevc_sps()}), 92,
                     "video_encoder_hvc_zovoro: expected exactly one Video Parameter Set"},
        payload_case{"no_pps", annexb({hevc_vps(), hevc_sps()}), 92,
                     "video_encoder_hvc_zovoro: expected exactly one Picture Parameter Set"},
        payload_case{"two_sps", annexb({hevc_vps(), hevc_sps(), hevc_sps(), hevc_pps()}), 92,
                     "video_encoder_hvc_zovoro: expected exactly one Sequence Parameter Set"},
        // Ids fail at the parameter set that carries them, before the counts.
        payload_case{"sps_id", annexb({hevc_vps(), hevc_vps(), with_id_1(hevc_sps(), 2, 104)}), 13,
                     "sps.sps_seq_parameter_set_id_ == 0"},
        payload_case{"pps_id", annexb({hevc_vps(), hevc_sps(), with_id_1(hevc_pps(), 2, 0)}), 13,
                     "pps.pps_pic_parameter_set_id_ == 0"},
        payload_case{"pps_sps_id", annexb({hevc_vps(), hevc_sps(), with_id_1(hevc_pps(), 2, 1)}), 13,
                     "pps.pps_seq_parameter_set_id_ == 0"},
        payload_case{"vps_id", annexb({with_u4_id_1(hevc_vps()), hevc_sps(), hevc_pps()}), 13,
                     "vps.vps_video_parameter_set_id_ == 0"},
        payload_case{"sps_vps_id", annexb({hevc_vps(), with_u4_id_1(hevc_sps()), hevc_pps()}), 13,
                     "sps.sps_video_parameter_set_id_ == 0"},
        payload_case{"empty_nal", concat({annexb({hevc_vps()}), {0, 0, 1}, annexb({hevc_sps(), hevc_pps()})}), 28, ""},
        payload_case{"one_byte_nal", annexb({hevc_vps(), {0x42}, hevc_pps()}), 13, "first != nullptr && last - first >= 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Used by the TEST_P below only; the AV1 tests without a table stay on Header, because a
// value-parameterised suite runs just through its instantiation.
class Av1Header : public Header, public ::testing::WithParamInterface<payload_case> {};

// The three orders are rotations, so each OBU is first, in the middle and last once. The sample
// must keep the payload in the order it arrived, not in a fixed one.
TEST_F(Header, Av1OrdersOfTheConfigurationObusPass) {
  const std::vector<std::vector<uint8_t>> orders[] = {
      {av1_td(), av1_sequence_header(), av1_metadata()},
      {av1_sequence_header(), av1_metadata(), av1_td()},
      {av1_metadata(), av1_td(), av1_sequence_header()},
  };
  for (const auto& order : orders) {
    fake::reset();
    std::vector<uint8_t> payload;
    for (const auto& obu : order) payload.insert(payload.end(), obu.begin(), obu.end());
    header(payload);
    // The packet is a temporal delimiter of size 0 (12 00) and a frame OBU with one byte of
    // payload (32 01 10). The expected sample keeps this delimiter even though the header payload
    // before it already has one.
    dev().on_picture = [](fake::device_t& d, const fake::write_t& w, uint64_t) {
      d.packets.push_back({{0x12, 0x00, 0x32, 0x01, 0x10}, w.pts, w.pts, 0, 1});
    };
    auto encoder = create_zovoro_av1_encoder(log, source(176, 144, format_t::planar_8bit, {0}, 1), av1_entry());
    const auto& out = dynamic_cast<const av1::av1_sample_entry_t&>(get_sample_entry(encoder->get_trak(), 1));
    ASSERT_EQ(out.av1C_.sequence_headers_.size(), 1u);
    ASSERT_EQ(out.av1C_.metadata_.size(), 1u);
    // Looks at a parsed value, so that a metadata entry which is merely counted but not read would
    // fail.
    EXPECT_EQ(out.av1C_.metadata_[0].max_cll_, 1000);
    const std::vector<sample_t> samples = drain(*encoder);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].data, concat({payload, {0x12, 0x00, 0x32, 0x01, 0x10}}));
  }
}

TEST_P(Av1Header, RefusedWithTheCodeAndText) {
  header(GetParam().payload);
  expect_error([&] { create_zovoro_av1_encoder(log, source(), av1_entry()); }, GetParam().code, GetParam().text);
  EXPECT_EQ(dev().closes, 1);
}

// The OBU type is in bits 3 to 6 of the first byte: 0x32 is a frame (6), 0x7A padding (15) and
// 0x12 a temporal delimiter (2). The last row gives the delimiter a size of 1, where it must have
// no payload. No sequence header and two of them share one text, as a single count check covers
// both.
INSTANTIATE_TEST_SUITE_P(
    Table, Av1Header,
    ::testing::Values(
        payload_case{"no_sequence_header", concat({av1_td(), av1_metadata()}), 92,
                     "video_encoder_av1_zovoro: expected exactly one sequence header"},
        payload_case{"two_sequence_headers", concat({av1_sequence_header(), av1_sequence_header()}), 92,
                     "video_encoder_av1_zovoro: expected exactly one sequence header"},
        payload_case{"frame_obu", concat({av1_sequence_header(), {0x32, 0x01, 0x10}}), 92,
                     "video_encoder_av1_zovoro: unexpected OBU type " + str(av1::obu_t::OBU_FRAME) +
                         " while reading sequence headers"},
        payload_case{"padding_obu", concat({av1_sequence_header(), {0x7A, 0x01, 0x00}}), 92,
                     "video_encoder_av1_zovoro: unexpected OBU type " + str(av1::obu_t::OBU_PADDING) +
                         " while reading sequence headers"},
        payload_case{"td_with_payload", concat({{0x12, 0x01, 0x00}, av1_sequence_header()}), 13, "obu_size == 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row changes one field of the requested av1C, which then disagrees with the sequence header
// the device sends. A new row has to pick a value that differs from what av1_entry() asks for, or
// construction succeeds.
TEST_F(Header, Av1FieldMismatchesNameTheField) {
  struct row { void (*spoil)(av1::av1C_t&); const char* mismatch; const char* condition; };
  const row rows[] = {
      {[](av1::av1C_t& c) { c.seq_profile_ = 1; }, "AV1 seq_profile field mismatch",
       "new_config.seq_profile_ == sequence_header.seq_profile_"},
      {[](av1::av1C_t& c) { c.seq_level_idx_0_ = 8; }, "AV1 seq_level_idx_0 field mismatch",
       "new_config.seq_level_idx_0_ == sequence_header.seq_level_idx_[0]"},
      {[](av1::av1C_t& c) { c.seq_tier_0_ = 1; }, "AV1 seq_tier_0 field mismatch",
       "new_config.seq_tier_0_ == sequence_header.seq_tier_[0]"},
      {[](av1::av1C_t& c) { c.high_bitdepth_ = true; }, "AV1 high_bitdepth field mismatch",
       "new_config.high_bitdepth_ == (sequence_header.bit_depth_ >= 10)"},
      {[](av1::av1C_t& c) { c.twelve_bit_ = true; }, "AV1 twelve_bit field mismatch",
       "new_config.twelve_bit_ == (sequence_header.bit_depth_ == 12)"},
      {[](av1::av1C_t& c) { c.monochrome_ = true; }, "AV1 monochrome field mismatch",
       "new_config.monochrome_ == sequence_header.mono_chrome_"},
      {[](av1::av1C_t& c) { c.chroma_subsampling_x_ = false; }, "AV1 chroma_subsampling_x field mismatch",
       "new_config.chroma_subsampling_x_ == sequence_header.subsampling_x_"},
      {[](av1::av1C_t& c) { c.chroma_subsampling_y_ = false; }, "AV1 chroma_subsampling_y field mismatch",
       "new_config.chroma_subsampling_y_ == sequence_header.subsampling_y_"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mismatch);
    fake::reset();
    av1_header();
    auto e = av1_entry();
    r.spoil(e.av1C_);
    // The field's name arrives in function() and the comparison in condition(), so the exception
    // is caught here and its parts are compared one by one.
    try {
      create_zovoro_av1_encoder(log, source(), e);
      // Needed because an encoder that was constructed would be destroyed at once and close its
      // session, so the check on closes after the catch would pass as well.
      ADD_FAILURE() << "constructed";
    } catch (const plova::exception& ex) {
      EXPECT_EQ(ex.code(), 13);
      EXPECT_EQ(ex.source(), "zovoro_utils/video_encoder_av1_zovoro");
      EXPECT_EQ(ex.function(), r.mismatch);
      EXPECT_EQ(ex.condition(), r.condition);
    }
    EXPECT_EQ(dev().closes, 1);
  }
}

// RBSP bits of a NAL unit, with the ue(v) at bit (counted after the header) replaced by the code of
// 1, written back with emulation prevention.
std::vector<uint8_t> with_id_1(const std::vector<uint8_t>& nal, unsigned header_bytes, unsigned bit) {
  // Positions are counted in the payload without emulation prevention, so the 3 in each 00 00 03
  // is dropped first. Dropping it also restarts the count of zeros.
  std::vector<uint8_t> rbsp;
  for (std::size_t i = header_bytes, zeros = 0; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  // Works on single bits because the longer code moves everything behind it by two bits. The
  // padding zeros and the stop bit are taken off here and made anew below; left in place, the old
  // stop bit would read as data. The payload needs at least one set bit.
  std::vector<bool> bits;
  for (uint8_t b : rbsp)
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  while (!bits.back()) bits.pop_back();
  bits.pop_back();  // rbsp_stop_one_bit
  // An id of 0 is coded as a single 1 bit. A 0 here means another id or a wrong position, and
  // replacing one bit would then corrupt the unit. A position past the end throws from at().
  if (!bits.at(bit)) throw std::runtime_error("the id at that bit is not 0");
  bits.erase(bits.begin() + bit);
  bits.insert(bits.begin() + bit, {false, true, false});
  bits.push_back(true);
  while (bits.size() % 8) bits.push_back(false);
  // The header is copied unchanged and the count of zeros starts after it, which relies on its
  // last byte not being zero.
  std::vector<uint8_t> out(nal.begin(), nal.begin() + header_bytes);
  unsigned zeros = 0;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | bits[i + k]);
    // After two zero bytes, a byte of 0 to 3 would look like a start code or an escape, so a 3
    // goes in first: 00 00 01 is written as 00 00 03 01. The byte itself is then counted afresh.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace
}  // namespace enc_test
