// Encoder construction against the scripted device: checks and their order, the parameters the
// device sees, the output entry and the header packet.
#include "encoder_support.h"

namespace enc_test {
namespace {

// Builds encoders from a requested sample entry and a frame source, then reads back what the
// scripted device recorded: parameters, context fields, line sizes and the counts of opens and
// closes. Together the tests fix the order of construction: size, fourcc and bitrate checks,
// profile and picture format, the zero-copy query, the open, and last the header packet that fills
// the output entry. Device state is global and is reset before each test, so tests that build
// several encoders reset it again and supply a new header packet in between.
class Construction : public EncoderTest {};

// Checks before any device work, in their order, for every codec.
struct check_case {
  const char* name;
  int codec;  // 0 AVC, 1 HEVC, 2 AV1
  // Size of the pictures from the source. The entry's size is separate so that a row can make the
  // two disagree.
  uint32_t width, height;
  uint16_t entry_width, entry_height;
  uint32_t fourcc;  // 0: the codec's own
  uint32_t bitrate;
  const char* condition;
  const char* function;  // end of the failing operation's signature
};

class ConstructionChecks : public Construction, public ::testing::WithParamInterface<check_case> {};

// Builds the source and the entry from the row and expects the factory to throw. The common checks
// after the catch block then show that the source was released and no session was opened.
TEST_P(ConstructionChecks, FailInOrderBeforeTheDeviceIsTouched) {
  const check_case& c = GetParam();
  // Declared outside the try block because the source sets it while the exception unwinds, and it
  // is read afterwards.
  bool destroyed = false;
  try {
    auto src = source(c.width, c.height, format_t::planar_8bit, {0}, 1, &destroyed);
    if (c.codec == 0) {
      auto e = avc_entry(c.fourcc ? c.fourcc : FOURCC_avc1, c.entry_width, c.entry_height);
      e.bitrate_ = c.bitrate;
      create_zovoro_avc_encoder(log, std::move(src), e);
    } else if (c.codec == 1) {
      auto e = hevc_entry(c.fourcc ? c.fourcc : FOURCC_hvc1, c.entry_width, c.entry_height);
      e.bitrate_ = c.bitrate;
      create_zovoro_hvc_encoder(log, std::move(src), e);
    } else {
      auto e = av1_entry(c.entry_width, c.entry_height);
      // The AV1 entry helper takes no fourcc, so a row's value is written over the one it sets.
      if (c.fourcc) e.fourcc_ = c.fourcc;
      e.bitrate_ = c.bitrate;
      create_zovoro_av1_encoder(log, std::move(src), e);
    }
    FAIL() << "constructed";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.condition(), c.condition);
    // The order follows the codec numbers of the table: 0 AVC, 1 HEVC, 2 AV1.
    const char* sources[] = {"zovoro_utils/video_encoder_avc_zovoro", "zovoro_utils/video_encoder_hvc_zovoro",
                             "zovoro_utils/video_encoder_av1_zovoro"};
    EXPECT_EQ(e.source(), sources[c.codec]);
    // Comparing the end alone leaves the return type and the enclosing namespace open, so one
    // suffix serves the size checks of all three codecs.
    EXPECT_TRUE(e.function().ends_with(c.function)) << e.function();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(dev().opens, 0);
}

constexpr const char* cw = "::check_width(uint32_t, uint32_t)";
constexpr const char* ch = "::check_height(uint32_t, uint32_t)";
// The fourcc and bitrate checks sit in the constructors themselves, so these suffixes carry the
// full parameter lists, which differ in the entry type.
constexpr const char* avc_c = "_t::zovoro_avc_encoder_t(plova::log_context_t&, std::unique_ptr<plova::video::frame_source_t>, const plova::avc::avc_sample_entry_t&)";
constexpr const char* hvc_c = "_t::zovoro_hvc_encoder_t(plova::log_context_t&, std::unique_ptr<plova::video::frame_source_t>, const plova::hvc::hevc_sample_entry_t&)";
constexpr const char* av1_c = "_t::zovoro_av1_encoder_t(plova::log_context_t&, std::unique_ptr<plova::video::frame_source_t>, const plova::av1::av1_sample_entry_t&)";

// Limit rows give the source and the entry the same size, so the equality check cannot be what
// fails: 31 against 31 breaks the minimum alone. Entry rows keep the source valid and change the
// entry, as 176 against 178. Rows with a wrong fourcc also have bitrate 0, which proves that the
// fourcc is checked first. The AVC and HEVC bitrate rows use avc3 and dvhe, so they also show that
// these fourccs are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ConstructionChecks,
    ::testing::Values(
        check_case{"avc_narrow", 0, 31, 144, 31, 144, 0, 1, "frame_width >= NI_PARAM_MIN_WIDTH", cw},
        check_case{"avc_wide", 0, 8193, 144, 8193, 144, 0, 1, "frame_width <= NI_PARAM_MAX_WIDTH", cw},
        check_case{"avc_entry_w", 0, 176, 144, 178, 144, 0, 1, "frame_width == avc_width", cw},
        check_case{"avc_low", 0, 176, 31, 176, 31, 0, 1, "frame_height >= NI_PARAM_MIN_HEIGHT", ch},
        check_case{"avc_high", 0, 176, 8193, 176, 8193, 0, 1, "frame_height <= NI_PARAM_MAX_HEIGHT", ch},
        check_case{"avc_entry_h", 0, 176, 144, 176, 146, 0, 1, "frame_height == avc_height", ch},
        check_case{"avc_fourcc_first", 0, 176, 144, 176, 144, FOURCC_hvc1, 0, "is_avc_like(fourcc)", avc_c},
        check_case{"avc_bitrate", 0, 176, 144, 176, 144, FOURCC_avc3, 0, "bitrate > 0", avc_c},
        check_case{"hvc_narrow", 1, 31, 144, 31, 144, 0, 1, "frame_width >= NI_PARAM_MIN_WIDTH", cw},
        check_case{"hvc_entry_h", 1, 176, 144, 176, 146, 0, 1, "frame_height == hvc_height", ch},
        check_case{"hvc_fourcc", 1, 176, 144, 176, 144, FOURCC_avc1, 0, "is_hvc_like(fourcc)", hvc_c},
        check_case{"hvc_bitrate", 1, 176, 144, 176, 144, FOURCC_dvhe, 0, "bitrate > 0", hvc_c},
        check_case{"av1_143", 2, 143, 144, 143, 144, 0, 1, "frame_width >= NI_PARAM_AV1_MIN_WIDTH", cw},
        check_case{"av1_4097", 2, 4097, 144, 4097, 144, 0, 1, "frame_width <= NI_PARAM_AV1_MAX_WIDTH", cw},
        check_case{"av1_127", 2, 176, 127, 176, 127, 0, 1, "frame_height >= NI_PARAM_AV1_MIN_HEIGHT", ch},
        check_case{"av1_4353", 2, 176, 4353, 176, 4353, 0, 1, "frame_height <= NI_PARAM_AV1_MAX_HEIGHT", ch},
        check_case{"av1_entry_w", 2, 176, 144, 180, 144, 0, 1, "frame_width == av1_width", cw},
        check_case{"av1_fourcc", 2, 176, 144, 176, 144, FOURCC_avc1, 0, "fourcc == FOURCC_av01", av1_c},
        check_case{"av1_bitrate", 2, 176, 144, 176, 144, 0, 0, "bitrate > 0", av1_c}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Construction, LimitsAreInclusive) {
  // The smallest and largest sizes pass the limit checks and reach the device.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{32, 32}, {8192, 32}, {32, 8192}}) {
    fake::reset();
    // The open is made to fail on purpose. Reaching that error proves that the size checks passed,
    // and no header packet is needed.
    dev().open_rc = NI_RETCODE_FAILURE;
    expect_error([&] { create_zovoro_hvc_encoder(log, source(w, h, format_t::planar_8bit, {0}, 1), hevc_entry(FOURCC_hvc1, w, h)); },
                 92, std::string("failed to open encoder device session: ") + ni_get_rc_txt(NI_RETCODE_FAILURE));
    EXPECT_EQ(dev().opens, 1);
  }
  // Each maximum is paired with the other side's minimum. That keeps the area small, 4096 x 128 =
  // 524288, so the separate area limit tested below does not interfere.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{144, 128}, {4096, 128}, {144, 4352}}) {
    fake::reset();
    dev().open_rc = NI_RETCODE_FAILURE;
    expect_error([&] { create_zovoro_av1_encoder(log, source(w, h, format_t::planar_8bit, {0}, 1), av1_entry(w, h)); },
                 92, std::string("failed to open encoder device session: ") + ni_get_rc_txt(NI_RETCODE_FAILURE));
  }
}

// Both sides are within their own limits, 4096 and 4352, but the product of 9441280 is too large.
// The refusal comes from setting up the default parameters, which happens before the open.
TEST_F(Construction, AreaBeyondTheDeviceClientsLimitIsRefusedByTheDefaults) {
  expect_error([&] { create_zovoro_av1_encoder(log, source(4096, 2305, format_t::planar_8bit, {0}, 1), av1_entry(4096, 2305)); },
               92, std::string("failed to initialize default zovoro encoder parameters: ") +
                       ni_get_rc_txt(NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG));
  EXPECT_EQ(dev().opens, 0);
}

TEST_F(Construction, UnsupportedProfilesAreRefusedBeforeAnythingIsLoggedOrOpened) {
  // Only the profile differs from the default entry, so the refusal can have no other cause. No
  // header packet is set, since construction must not get that far.
  for (uint8_t profile : {88, 122}) {
    auto e = avc_entry();
    e.avcC_.AVCProfileIndication_ = profile;
    expect_error([&] { create_zovoro_avc_encoder(log, source(), e); }, 92,
                 "video_encoder_avc_zovoro: unsupported AVC profile " +
                     str(static_cast<avc::profile_t>(profile)));
  }
  for (uint8_t profile : {3, 4}) {
    auto e = hevc_entry();
    e.hvcC_.general_profile_idc_ = profile;
    expect_error([&] { create_zovoro_hvc_encoder(log, source(), e); }, 92,
                 "video_encoder_hvc_zovoro: unsupported HEVC profile " +
                     str(static_cast<hvc::profile_t>(profile)));
  }
  EXPECT_EQ(dev().opens, 0);
  // The summary line must come after the profile check, or a refused request would leave a line in
  // the log.
  EXPECT_EQ(log.text(), "");
}

// Profile, level and tier maps, as the device sees them at open.
TEST_F(Construction, ProfileLevelAndTierMaps) {
  struct avc_row { uint8_t profile, level; int32_t device_profile; };
  // The profile is translated to the device's own numbering, such as 100 to 4, while the level
  // passes through unchanged.
  for (const avc_row& r : {avc_row{66, 31, 1}, {77, 41, 2}, {100, 51, 4}, {110, 30, 5}}) {
    fake::reset();
    avc_header();
    auto e = avc_entry();
    e.avcC_.AVCProfileIndication_ = r.profile;
    e.avcC_.AVCLevelIndication_ = r.level;
    create_zovoro_avc_encoder(log, source(), e);
    // The encoder returned above is a temporary and is already destroyed here, so the checks read
    // the parameters kept by the scripted device. The fatal assertion guards the dereferences
    // below.
    ASSERT_TRUE(dev().params);
    EXPECT_EQ(dev().params->cfg_enc_params.profile, r.device_profile);
    EXPECT_EQ(dev().params->cfg_enc_params.level_idc, r.level);
  }
  struct hevc_row { uint8_t profile, level, tier; int32_t device_profile, device_level; };
  // HEVC states a level as 30 times its number and the device wants 10 times, so the value is
  // divided by 3: 123 / 3 = 41. The row with 124 shows that the remainder is dropped, giving 41
  // again. The tier flag is copied.
  for (const hevc_row& r : {hevc_row{1, 123, 0, 1, 41}, {2, 153, 1, 2, 51}, {1, 124, 1, 1, 41}, {2, 186, 0, 2, 62}}) {
    fake::reset();
    hevc_header();
    auto e = hevc_entry();
    e.hvcC_.general_profile_idc_ = r.profile;
    e.hvcC_.general_level_idc_ = r.level;
    e.hvcC_.general_tier_flag_ = r.tier;
    create_zovoro_hvc_encoder(log, source(), e);
    ASSERT_TRUE(dev().params);
    EXPECT_EQ(dev().params->cfg_enc_params.profile, r.device_profile);
    EXPECT_EQ(dev().params->cfg_enc_params.level_idc, r.device_level);
    EXPECT_EQ(dev().params->cfg_enc_params.high_tier, r.tier);
  }
  fake::reset();
  av1_header();
  auto e = av1_entry();
  // Index 0 is a real AV1 level, 2.0, so it has to be converted like the others and not taken as
  // unset.
  e.av1C_.seq_level_idx_0_ = 0;
  create_zovoro_av1_encoder(log, source(), e);
  EXPECT_EQ(dev().params->cfg_enc_params.profile, 0);
  EXPECT_EQ(dev().params->cfg_enc_params.level_idc, av1::level_to_int(0));
  EXPECT_EQ(dev().params->cfg_enc_params.high_tier, 0);
}

TEST_F(Construction, ParametersAndContextFromTheEntryAndTheFirstPicture) {
  struct row { format_t format; int32_t planar, pixel_format, depth, factor; };
  // The 16-bit layout is announced to the device as 10-bit samples with a factor of 2, the 8-bit
  // layouts with a factor of 1.
  for (const row& r : {row{format_t::semi_planar_8bit, 0, NI_PIX_FMT_NV12, 8, 1},
                       row{format_t::planar_8bit, 1, NI_PIX_FMT_YUV420P, 8, 1},
                       row{format_t::planar_16bit, 1, NI_PIX_FMT_YUV420P10LE, 10, 2}}) {
    fake::reset();
    avc_header();
    // 33 passes the AVC minimum of 32 yet is smaller than what the device is given, so the
    // requested size and the device size can be told apart.
    auto e = avc_entry(FOURCC_avc1, 33, 33);
    e.framerate_ = framerate_t{30000, 1001};
    e.pasp_ = pasp_t{4, 3};
    e.bitrate_ = 1234567;
    create_zovoro_avc_encoder(log, source(33, 33, r.format, {0}, 1), e);
    const ni_xcoder_params_t& p = *dev().params;
    EXPECT_EQ(p.fps_number, 30000);
    EXPECT_EQ(p.fps_denominator, 1001);
    EXPECT_EQ(p.bitrate, 1234567);
    EXPECT_EQ(p.source_width, 144);  // 33 x 33 goes to the device as 144 x 128
    EXPECT_EQ(p.source_height, 128);
    EXPECT_EQ(p.sar_num, 4);
    EXPECT_EQ(p.sar_denom, 3);
    EXPECT_EQ(p.cfg_enc_params.planar, r.planar);
    EXPECT_EQ(p.cfg_enc_params.rc.enable_rate_control, 1);
    EXPECT_EQ(dev().codec_format, NI_CODEC_FORMAT_H264);
    EXPECT_EQ(dev().pixel_format, r.pixel_format);
    EXPECT_EQ(dev().src_bit_depth, r.depth);
    EXPECT_EQ(dev().bit_depth_factor, r.factor);
    EXPECT_EQ(dev().ori_width, 144);
    EXPECT_EQ(dev().ori_height, 128);
  }
  // Without a frame rate: 25/1; without an aspect ratio the defaults stay.
  fake::reset();
  hevc_header();
  // Built from the values the encoder should arrive at by itself, so the aspect ratio and colour
  // defaults are compared with the library's own and not with fixed numbers.
  wrap_ni_encoder_params_t defaults(25, 1, 500000, 176, 144, NI_CODEC_FORMAT_H265);
  create_zovoro_hvc_encoder(log, source(), hevc_entry());
  EXPECT_EQ(dev().params->fps_number, 25);
  EXPECT_EQ(dev().params->fps_denominator, 1);
  EXPECT_EQ(dev().params->sar_num, defaults->sar_num);
  EXPECT_EQ(dev().params->sar_denom, defaults->sar_denom);
  EXPECT_EQ(dev().params->color_primaries, defaults->color_primaries);
  EXPECT_EQ(dev().codec_format, NI_CODEC_FORMAT_H265);
}

TEST_F(Construction, ColourDescriptionFromTheRequestedParameterSets) {
  // The bt709 fixture's SPS carries colour description 1/1/1.
  const auto bt709 = fixture_nals("avc_high_bt709.h264");
  nal_bitstream_t bs(bt709.at(0).data(), bt709.at(0).data() + bt709.at(0).size(), 1);
  // The requested entry carries the colours here. The header packet comes from another fixture and
  // is read after the open, too late to affect these parameters.
  auto e = avc_entry();
  e.avcC_.sps_.push_back(avc::read_sps(bs));
  avc_header();
  create_zovoro_avc_encoder(log, source(), e);
  EXPECT_EQ(dev().params->color_primaries, 1);
  EXPECT_EQ(dev().params->color_transfer_characteristic, 1);
  EXPECT_EQ(dev().params->color_space, 1);

  fake::reset();
  const auto pq = fixture_nals("hevc_main10_pq_high_tier.h265");
  auto h = hevc_entry();
  // 33 is the NAL unit type of an HEVC SPS. The colour description lies in the SPS, so no VPS or
  // PPS is added.
  h.hvcC_.arrays_.push_back({true, 33, {pq.at(1)}});
  hevc_header();
  create_zovoro_hvc_encoder(log, source(), h);
  // 9, 16 and 9 stand for BT.2020 primaries, the PQ transfer function and the BT.2020 non-constant
  // luminance matrix.
  EXPECT_EQ(dev().params->color_primaries, 9);
  EXPECT_EQ(dev().params->color_transfer_characteristic, 16);
  EXPECT_EQ(dev().params->color_space, 9);
}

TEST_F(Construction, OutputEntryAndTrackCarryTheDeviceSize) {
  avc_header();
  auto requested = avc_entry(FOURCC_avc1, 33, 33);
  auto encoder = create_zovoro_avc_encoder(log, source(33, 33, format_t::semi_planar_8bit, {0}, 1), requested);
  trak_t& trak = encoder->get_trak();
  // Track header sizes are 16.16 fixed-point numbers, so 144 is stored as 144 << 16. The sample
  // entry below holds plain integers.
  EXPECT_EQ(trak.tkhd_.width_, 144u << 16);
  EXPECT_EQ(trak.tkhd_.height_, 128u << 16);
  EXPECT_EQ(trak.tkhd_.track_id_, 1u);
  EXPECT_EQ(trak.mdhd_.timescale_, 90000u);
  ASSERT_EQ(trak.stsd_.size(), 1u);
  // The cast to a reference throws if the entry has another type, so the type is checked as well.
  const auto& out = dynamic_cast<const avc::avc_sample_entry_t&>(get_sample_entry(trak, 1));
  EXPECT_EQ(out.width_, 144);
  EXPECT_EQ(out.height_, 128);
  // The device size goes into the encoder's own entry, and the caller's entry keeps its 33.
  EXPECT_EQ(requested.width_, 33);
  EXPECT_EQ(out.avcC_.AVCProfileIndication_, 77);
  EXPECT_EQ(out.avcC_.AVCLevelIndication_, 30);

  fake::reset();
  av1_header();
  auto av1 = create_zovoro_av1_encoder(log, source(150, 130, format_t::planar_8bit, {0}, 1), av1_entry(150, 130));
  const auto& out1 = dynamic_cast<const video_sample_entry_t&>(get_sample_entry(av1->get_trak(), 1));
  // AV1 sizes are rounded up to multiples of 8: 150 becomes 19 x 8 = 152 and 130 becomes 17 x 8 =
  // 136.
  EXPECT_EQ(out1.width_, 152);
  EXPECT_EQ(out1.height_, 136);
  // One byte per luma sample gives 152, and each chroma plane is half as wide, 76.
  EXPECT_EQ(dev().zerocopy_line_sizes, (std::vector<int>{152, 76, 76}));
}

// A first picture of a layout the device has no format for: refused before any session opens.
TEST_F(Construction, AnInvalidFirstPictureFormatOpensNoSession) {
  class bad_format_source_t : public frame_source_t {
   public:
    frame_t operator()() override {
      frame_t f;
      f.width_ = 176;
      f.height_ = 144;
      f.format_ = static_cast<format_t>(3);
      f.timescale_ = 90000;
      // 176 x 144 x 3 / 2 = 38016 bytes, the right amount for an 8-bit 4:2:0 picture, so the
      // format is the only thing wrong with the frame.
      f.data_.assign(176 * 144 * 3 / 2, 0);
      return f;
    }
  };
  for (int codec : {0, 1, 2}) {
    SCOPED_TRACE(codec);
    fake::reset();
    // Caught by hand because expect_error compares the condition for code 13, while here the
    // message text matters.
    try {
      auto src = std::make_unique<bad_format_source_t>();
      if (codec == 0) create_zovoro_avc_encoder(log, std::move(src), avc_entry());
      if (codec == 1) create_zovoro_hvc_encoder(log, std::move(src), hevc_entry());
      if (codec == 2) create_zovoro_av1_encoder(log, std::move(src), av1_entry());
      ADD_FAILURE() << "constructed";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 13);
      EXPECT_EQ(e.text(), "invalid frame format 3") << e.what();
    }
    EXPECT_EQ(dev().opens, 0);
    // The format is refused even before the device is asked about zero-copy line sizes.
    EXPECT_TRUE(dev().zerocopy_line_sizes.empty());
  }
}

// Non-default values, so that a mapping left out shows: profile, level and tier, the colour
// description of the requested sequence header (parameters and summary line), and the device's
// chroma_sample_position in the output record.
TEST_F(Construction, Av1ProfileTierColourAndChromaSamplePosition) {
  av1_header();
  auto e = av1_entry();
  e.av1C_.seq_profile_ = 2;
  e.av1C_.seq_level_idx_0_ = 13;
  e.av1C_.seq_tier_0_ = 1;
  av1::sequence_header_t requested;
  requested.color_description_present_flag_ = true;
  requested.color_primaries_ = static_cast<colour_primaries_t>(9);
  requested.transfer_characteristics_ = static_cast<transfer_characteristics_t>(16);
  requested.matrix_coefficients_ = static_cast<matrix_coefficients_t>(9);
  e.av1C_.sequence_headers_.push_back(requested);
  // The device's header is profile 0, so construction ends at the field check after the open.
  expect_error([&] { create_zovoro_av1_encoder(log, source(), e); }, 13,
               "new_config.seq_profile_ == sequence_header.seq_profile_");
  // The parameters were recorded at the open, so they can be read although construction failed
  // later.
  ASSERT_TRUE(dev().params);
  EXPECT_EQ(dev().params->cfg_enc_params.profile, 2);
  EXPECT_EQ(dev().params->cfg_enc_params.level_idc, av1::level_to_int(13));
  EXPECT_EQ(dev().params->cfg_enc_params.high_tier, 1);
  EXPECT_EQ(dev().params->color_primaries, 9);
  EXPECT_EQ(dev().params->color_transfer_characteristic, 16);
  EXPECT_EQ(dev().params->color_space, 9);
  EXPECT_TRUE(log.contains(" color_primaries=" + str(requested.color_primaries_) +
                           " transfer_characteristics=" + str(requested.transfer_characteristics_) +
                           " matrix_coefficients=" + str(requested.matrix_coefficients_)))
      << log.text();
  EXPECT_TRUE(log.contains("encoding to av1 profile=" + av1::profile_to_string(2) +
                           " level=" + av1::level_to_string(13) + " tier=true"))
      << log.text();

  fake::reset();
  av1_header();
  auto plain = av1_entry();
  // Asks for a position that the device's sequence header does not have, so the source of the
  // output value can be seen.
  plain.av1C_.chroma_sample_position_ = 3;
  auto encoder = create_zovoro_av1_encoder(log, source(), plain);
  const auto& out = dynamic_cast<const av1::av1_sample_entry_t&>(get_sample_entry(encoder->get_trak(), 1));
  ASSERT_EQ(out.av1C_.sequence_headers_.size(), 1u);
  // Guards the next check: if the device's header also held 3, a value copied from the request
  // would pass unnoticed.
  EXPECT_NE(out.av1C_.sequence_headers_[0].chroma_sample_position_, 3);
  EXPECT_EQ(out.av1C_.chroma_sample_position_, out.av1C_.sequence_headers_[0].chroma_sample_position_);
}

TEST_F(Construction, ZeroCopyRefusalStopsBeforeTheOpen) {
  dev().zerocopy_rc = -64;
  expect_error([&] { create_zovoro_av1_encoder(log, source(1922, 1080, format_t::planar_16bit, {0}, 1), av1_entry(1922, 1080)); },
               13, "is_zerocopy");
  // 1922 is rounded up to 1928 samples of two bytes, 3856 bytes for luma, and chroma has half of
  // that, 1928. The sizes are recorded even though the query is refused.
  EXPECT_EQ(dev().zerocopy_line_sizes, (std::vector<int>{3856, 1928, 1928}));
  EXPECT_EQ(dev().opens, 0);
}

TEST_F(Construction, HeaderFailuresCloseTheSessionOnce) {
  struct row { const char* name; std::optional<fake::packet_t> header; int code; std::string text; };
  // The rows fail at different points of reading the header: no packet at all, a packet of nothing
  // but its 48 bytes of metadata, a claimed length of 40 that differs from the bytes read, and an
  // error code from the read. Code 13 rows hold a condition and code 92 rows a message, as
  // expect_error needs.
  const std::vector<row> rows = {
      {"none", std::nullopt, 92, "video_encoder_avc_zovoro: failed to read parameter sets, unexpected end of stream"},
      {"short", fake::packet_t{{}}, 92, "read 48 bytes, <= metadata size 48"},
      {"data_len", fake::packet_t{annexb({avc_sps(), avc_pps()}), 0, 0, 0, 1, std::nullopt, 40u}, 13,
       "result == packet->data_len"},
      {"device_error", fake::packet_t{{}, 0, 0, 0, 1, NI_RETCODE_ERROR_INVALID_SESSION}, 92,
       std::string("failed to read packet from device: ") + ni_get_rc_txt(NI_RETCODE_ERROR_INVALID_SESSION)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake::reset();
    dev().header = r.header;
    bool destroyed = false;
    expect_error([&] { create_zovoro_avc_encoder(log, source(176, 144, format_t::planar_8bit, {0}, 1, &destroyed), avc_entry()); },
                 r.code, r.text);
    EXPECT_EQ(dev().opens, 1);
    // The session is already open when the header fails, so it has to be closed exactly once
    // although the constructor never finished. The frame source must be released on the same path.
    EXPECT_EQ(dev().closes, 1);
    EXPECT_TRUE(destroyed);
  }
  fake::reset();
  dev().open_rc = NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE;
  expect_error([&] { create_zovoro_av1_encoder(log, source(), av1_entry()); }, 92,
               std::string("failed to open encoder device session: ") + ni_get_rc_txt(NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE));
  // A failed open leaves no session behind, so there must be no close.
  EXPECT_EQ(dev().closes, 0);
  fake::reset();
  // After the reset no header is set, so AV1 also meets the end of the stream, with a message of
  // its own.
  expect_error([&] { create_zovoro_av1_encoder(log, source(), av1_entry()); }, 92,
               "video_encoder_av1_zovoro: failed to read configuration OBUs, unexpected end of stream");
}

TEST_F(Construction, EveryFactoryCallSetsTheDeviceLogLevelToErrors) {
  ni_log_set_level(NI_LOG_DEBUG);
  avc_header();
  create_zovoro_avc_encoder(log, source(), avc_entry());
  EXPECT_EQ(ni_log_get_level(), NI_LOG_ERROR);
  // Set to another level again, so that the second factory call has something to change. That call
  // fails at the width check, which shows that the level is set before the arguments are checked.
  ni_log_set_level(NI_LOG_TRACE);
  expect_error([&] { create_zovoro_hvc_encoder(log, source(30, 144), hevc_entry(FOURCC_hvc1, 30, 144)); }, 13,
               "frame_width >= NI_PARAM_MIN_WIDTH");
  EXPECT_EQ(ni_log_get_level(), NI_LOG_ERROR);
}

TEST_F(Construction, SummaryLines) {
  avc_header();
  create_zovoro_avc_encoder(log, source(), avc_entry());
  EXPECT_TRUE(log.contains("video_encoder_avc_zovoro: encoding to avc profile=")) << log.text();
  EXPECT_TRUE(log.contains(" compatibility=0x40 level=3 bitrate=500000 width=176 height=144 format=planar_8bit"))
      << log.text();
  // Resetting the device does not empty the log. Without this, a later search could match a line
  // of the previous encoder.
  log.clear();
  fake::reset();
  hevc_header();
  create_zovoro_hvc_encoder(log, source(), hevc_entry());
  EXPECT_TRUE(log.contains(" compatibility=0x6 tier=false level=")) << log.text();
  log.clear();
  fake::reset();
  av1_header();
  auto e = av1_entry(150, 130);
  e.av1C_.initial_presentation_delay_present_ = true;
  // The field stores the delay minus one, so 3 has to be printed as 4.
  e.av1C_.initial_presentation_delay_minus_one_ = 3;
  create_zovoro_av1_encoder(log, source(150, 130), e);
  EXPECT_TRUE(log.contains(" tier=false bitrate=500000 size=150x130 (152x136) initial_presentation_delay=4"))
      << log.text();
  // The log was cleared before the AV1 encoder was built, so this covers its summary alone:
  // without a requested colour description the colour fields are left out.
  EXPECT_FALSE(log.contains("color_primaries"));
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

TEST_F(Construction, DetailedLoggingDumpsTheParametersAndTheContext) {
  // The fixture captures at level 2, so it has to be raised before construction for the level 4
  // records to be kept.
  log.set_level(4);
  hevc_header();
  create_zovoro_hvc_encoder(log, source(), hevc_entry());
  std::vector<std::string> labels;
  // Cuts each detailed record down to its label. The search starts at 26, the length of
  // "video_encoder_hvc_zovoro: ", to pass the colon inside that prefix, and the + 1 keeps the
  // colon or line break that ends the label. A record with neither would give an empty label,
  // because npos + 1 wraps to 0.
  for (const auto& line : log.lines())
    if (line.level_ == 4) labels.push_back(line.text_.substr(0, line.text_.find_first_of(":\n", 26) + 1));
  const std::string p = "video_encoder_hvc_zovoro: ";
  // The order matters as well: parameters before and after adjustment, then the session context,
  // then the parameter sets from the header packet.
  EXPECT_EQ(labels, (std::vector<std::string>{p + "initial params:", p + "adjusted params:",
                                               p + "session_context:", p + "vps:", p + "sps:", p + "pps:"}));
  // The records follow their labels; the parameter sets' lines stand two blanks deeper.
  EXPECT_TRUE(log.contains(p + "initial params: {ni_xcoder_params_t at "));
  EXPECT_TRUE(log.contains(p + "session_context: {ni_session_context_t at "));
  EXPECT_TRUE(log.contains(p + "sps:\n  sps_video_parameter_set_id: 0\n"));
  EXPECT_TRUE(log.contains("\n  cfg_enc_params={ni_encoder_cfg_params_t at "));
  EXPECT_TRUE(log.contains("\n  source_width=176"));
}

}  // namespace
}  // namespace enc_test
