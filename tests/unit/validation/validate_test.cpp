// Validation rules as tables of (change, expected code, expected message),
// each case one change to the adapters' road block.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "log_capture.h"
#include "validate_fixture.h"

namespace {

// One row of a rule table. A row starts from a known passing block, makes one change and states
// the outcome, so a failure points at a single rule. Rows are aggregate-initialised in member
// order; a new member belongs at the end with a default, or the existing rows would fill the wrong
// members.
struct rule_case
{
  // Becomes the last part of the test's name through case_name, so it may hold only letters,
  // digits and underscores and must be unique within its table. Two tables may share a name, as
  // HevcRefuses does, because the suite prefix keeps them apart.
  const char *name;
  // Handed to the constructor of validation. An empty {} gives the default road, which the
  // expected messages show to be 1920 x 1080 at 30 fps and 5000000 bit/s; the helpers below vary
  // the codec, firmware, bit depth or size.
  road_setup setup;
  // Runs after the block has been built and before the validation, on that test's own objects, so
  // whatever it overwrites stays local to the row.
  mutation change;
  // 0 when nothing is reported, 256 when the run ends with a warning, negative when a rule
  // refuses. Rules share codes (-2 and -64 come up often), so the code alone doesn't identify the
  // rule; the text does.
  int code;
  const char *text; // exact message left in the caller's buffer
  // Optional because most rows stop at code and message. The empty default lets those rows end
  // early, and the test body checks for it before calling.
  std::function<void(const validation &)> then = {}; // what the rule left in the block
};

// Lets GoogleTest print a row by its name in failure output instead of dumping its raw bytes. It
// has to sit in the same namespace as rule_case, since that is where the lookup for the argument's
// type finds it.
std::ostream &operator<<(std::ostream &os, const rule_case &c) { return os << c.name; }

// Default road with another codec. It's called while the tables are being initialised, before any
// test runs, so it must not rely on anything a test sets up.
road_setup codec(int format)
{
  road_setup s;
  s.codec = format;
  return s;
}

// Default road on a given firmware API version, for the gates. A gate is tested with the versions
// on both sides of it, such as "6d" refused and "6e" accepted. The codec defaults to HEVC; rows
// for another codec name it, as in fw("6sC", AV1).
road_setup fw(const char *version, int format = HEVC)
{
  road_setup s = codec(format);
  s.fw = version;
  return s;
}

// Head of the lambda for a row's change; the row supplies the body in braces. C is the session
// context, B the encoder config block and P the caller's parameters. Because the macro takes no
// arguments, commas in the body, as in custom_gop(B, {picture(1)}), need no extra parentheses.
#define CHANGE [](ni_session_context_t * C, ni_enc_config_t * B, ni_xcoder_params_t * P)
// A change usually touches just one of the three arguments. Naming all of them here keeps
// unused-parameter warnings away, so each body starts with it whether or not it uses them.
#define UNUSED_ARGS (void)C, (void)B, (void)P

// Empty on purpose: each test builds its own validation, so no state passes from one row to the
// next. It exists to tie the single test body below to the tables that are instantiated on it.
class Rules : public ::testing::TestWithParam<rule_case>
{
};

// The order is fixed: build the block, apply the change, validate, then read the message and the
// block. The change has to fall between construction and run, as the constructor would overwrite
// an earlier one and the rules would miss a later one.
TEST_P(Rules, CodeAndMessage)
{
  const rule_case &c = GetParam();
  validation v(c.setup);
  c.change(v.ctx, v.b, v.p);
  // EXPECT rather than ASSERT, so that after a wrong code the message is still compared and
  // printed; it usually tells which other rule fired first.
  EXPECT_EQ(c.code, v.run());
  // Compares the whole text, including a trailing newline where the rule writes one. Rows that
  // expect code 0 give "", so they also fail if a passing run leaves any text behind.
  EXPECT_EQ(c.text, v.message());
  // Calling an empty std::function throws std::bad_function_call, hence the test. It must come
  // after run, because it looks at the corrections the validation made in the block.
  if (c.then)
    c.then(v);
}

// Without this generator GoogleTest would number the rows, and inserting one would rename those
// after it. With it a test reads as FrameRateBitRateSize/Rules.CodeAndMessage/ZeroRate, which can
// be used as a filter.
std::string case_name(const ::testing::TestParamInfo<rule_case> &info) { return info.param.name; }

// Step 1: frame rate, bit rate and picture size.
const rule_case kBounds[] = {
    {"RoadBaseline", {}, CHANGE { UNUSED_ARGS; }, 0, ""},
    {"ZeroRate", {}, CHANGE { UNUSED_ARGS; B->i32frameRateInfo = 0; }, -9, "Invalid frame_rate of 0 value"},
    {"ZeroDenominator", {}, CHANGE { UNUSED_ARGS; B->i32frameRateDenominator = 0; }, -9,
     "Invalid frame_rate of 0 value"},
    {"RateTooBig", {}, CHANGE { UNUSED_ARGS; B->i32frameRateInfo = 65536; }, -9, "Invalid i32frameRateInfo: too big"},
    {"RateAtLimit", {}, CHANGE { UNUSED_ARGS; B->i32frameRateInfo = 65535; B->i32bitRate = 700000000; }, 0, ""},
    {"BitRateEqualsRate", {}, CHANGE { UNUSED_ARGS; B->i32bitRate = 30; }, -10,
     "Invalid i32bitRate: smaller than or equal to frame rate"},
    {"NtscRoundsUp", {}, CHANGE { UNUSED_ARGS; B->i32frameRateInfo = 30000; B->i32frameRateDenominator = 1001;
                                  B->i32bitRate = 30; }, -10,
     "Invalid i32bitRate: smaller than or equal to frame rate"},
    {"BitRateTooLow", {}, CHANGE { UNUSED_ARGS; B->i32bitRate = 9999; }, -10, "Invalid i32bitRate: too low"},
    {"BitRateLowest", {}, CHANGE { UNUSED_ARGS; B->i32bitRate = 10000; }, 0, ""},
    {"BitRateTooBig", {}, CHANGE { UNUSED_ARGS; B->i32bitRate = 800000001; }, -10, "Invalid i32bitRate: too big"},
    {"WidthTooSmall", {}, CHANGE { UNUSED_ARGS; P->source_width = 143; }, -36, "Invalid Picture Width: too small"},
    {"WidthSmallest", {}, CHANGE { UNUSED_ARGS; P->source_width = 144; }, 0, ""},
    {"WidthTooBig", {}, CHANGE { UNUSED_ARGS; P->source_width = 8193; }, -36, "Invalid Picture Width: too big"},
    {"HeightTooSmall", {}, CHANGE { UNUSED_ARGS; P->source_height = 127; }, -37, "Invalid Picture Height: too small"},
    {"HeightTooBig", {}, CHANGE { UNUSED_ARGS; P->source_height = 8193; }, -37, "Invalid Picture Height: too big"},
};
// The rows sit on the edges: bit rate 9999 is refused and 10000 passes, width 143 is refused and
// 144 passes. NtscRoundsUp shows that the rate is rounded up before the comparison: 30000 / 1001
// is 29.97, and a bit rate of 30 is still refused as equal to 30. With truncation to 29 it would
// get past this rule and fail as too low instead.
INSTANTIATE_TEST_SUITE_P(FrameRateBitRateSize, Rules, ::testing::ValuesIn(kBounds), case_name);

// Step 2: AV1 picture limits and the crop window.
const rule_case kCrop[] = {
    {"Av1WidthExceeds", codec(AV1), CHANGE { UNUSED_ARGS; P->source_width = 4097; }, -46,
     "Invalid Picture Width: exceeds 4096"},
    {"Av1TallestPasses", codec(AV1), CHANGE { UNUSED_ARGS; P->source_width = 1920; P->source_height = 4352; }, 0, ""},
    {"Av1HeightExceeds", codec(AV1), CHANGE { UNUSED_ARGS; P->source_width = 1920; P->source_height = 4353; }, -48,
     "Invalid Picture Height: exceeds 4352"},
    {"Av1LargestArea", codec(AV1), CHANGE { UNUSED_ARGS; P->source_width = 4096; P->source_height = 2304; }, 0, ""},
    {"Av1AreaExceeds", codec(AV1), CHANGE { UNUSED_ARGS; P->source_width = 4096; P->source_height = 2306; }, -50,
     "Invalid Picture Width x Height: exceeds 9437184"},
    {"OnlyOneSize", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 640; }, -2,
     "Invalid Crop Width x Height (640 x 0): both need to be specified"},
    {"OddSize", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 641; B->ui32cropHeight = 480; }, -2,
     "Invalid Crop Width x Height (641 x 480u): must be even"},
    {"CropTooNarrow", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 142; B->ui32cropHeight = 480; }, -47,
     "Invalid Crop Width: less than 144"},
    {"CropTooLow", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 640; B->ui32cropHeight = 126; }, -49,
     "Invalid Crop Height: less than 128"},
    {"CropTooWide", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 8194; B->ui32cropHeight = 480; }, -46,
     "Invalid Crop Width: exceeds 8192"},
    {"Av1CropTooWide", codec(AV1), CHANGE { UNUSED_ARGS; B->ui32cropWidth = 4098; B->ui32cropHeight = 480; }, -46,
     "Invalid Crop Width: exceeds 4096"},
    {"OddOffset", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 640; B->ui32cropHeight = 480; B->ui32verOffset = 3; },
     -2, "Invalid Crop horOffset 0 and/or verOffset 3: must be even"},
    {"CropPastWidth", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 1280; B->ui32cropHeight = 480;
                                   B->ui32horOffset = 642; }, -36,
     "Invalid Crop Width: offset 642 + crop width 1280 too big > 1920"},
    // An offset of -2 from the parameters must not wrap around the sum.
    {"OffsetWraps", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 144; B->ui32cropHeight = 480;
                                 B->ui32horOffset = 0xFFFFFFFEu; }, -36,
     "Invalid Crop Width: offset 4294967294 + crop width 144 too big > 1920"},
    {"CropPastHeight", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 640; B->ui32cropHeight = 1080;
                                    B->ui32verOffset = 2; }, -37,
     "Invalid Crop Height: offset 2 + crop height 1080 too big > 1080"},
    {"CropFits", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 640; B->ui32cropHeight = 480; B->ui32horOffset = 2;
                              B->ui32verOffset = 600; }, 0, ""},
    {"CropWithRoi", {}, CHANGE { UNUSED_ARGS; B->ui32cropWidth = 640; B->ui32cropHeight = 480;
                                 P->cfg_enc_params.roi_enable = 1; }, -2,
     "roiEnable must disabled when Crop Width > 0 || Crop Height > 0"},
};
// The AV1 area limit is met exactly by 4096 x 2304 = 9437184, and two more rows break it although
// both sides are within their own limits. For the window, 600 + 480 = 1080 just fits, while 642 +
// 1280 = 1922 doesn't. In OffsetWraps a 32-bit sum of 4294967294 and 144 would come out as 142 and
// pass, so the sum has to be formed in a wider type.
INSTANTIATE_TEST_SUITE_P(Crop, Rules, ::testing::ValuesIn(kCrop), case_name);

// Step 3: input format, with the firmware gates on both sides.
const rule_case kInput[] = {
    {"PlanarOutOfRange", {}, CHANGE { UNUSED_ARGS; B->ui8planarFormat = 3; }, -45,
     "Invalid input planar format: out of range"},
    {"TiledOldFirmware", fw("67"), CHANGE { UNUSED_ARGS; B->ui8planarFormat = 2; }, -63,
     "Invalid input planar format for device with FW api version < 6.8"},
    {"TiledOtherDevice", {}, CHANGE { UNUSED_ARGS; B->ui8planarFormat = 2; C->auto_dl_handle = 5; }, -56,
     "Invalid Encoder Selected: Tiled format must be on same device"},
    {"TiledHeight", {}, CHANGE { UNUSED_ARGS; B->ui8planarFormat = 2; P->source_height = 1082; }, -37,
     "Invalid Picture Height: tiled format only supports multiples of 4"},
    {"TiledWidth", {}, CHANGE { UNUSED_ARGS; B->ui8planarFormat = 2; P->source_width = 1922; }, -36,
     "Invalid Picture Width: tiled format only supports multiples of 4"},
    {"RgbaNeedsZeroCopy", {}, CHANGE { UNUSED_ARGS; B->ui8PixelFormat = 6; P->zerocopy_mode = 0; }, -2,
     "zeroCopyMode must not be disabled for RGBA / BGRA / ABGR / ARGB pixel formats"},
    {"RgbaOldFirmware", fw("6X"), CHANGE { UNUSED_ARGS; B->ui8PixelFormat = 4; P->zerocopy_mode = 1; }, -63,
     "RGBA / BGRA pixel formats not supported on device with FW api version < 6.Y"},
    {"UnsupportedPixelFormat", {}, CHANGE { UNUSED_ARGS; B->ui8PixelFormat = 9; }, -2,
     "Unsupported pixel format 9 in encoder"},
    {"PixelFormatAboveRange", {}, CHANGE { UNUSED_ARGS; B->ui8PixelFormat = 15; }, -2,
     "Unsupported pixel format 15 in encoder"},
    {"DdrPriorityOldFirmware", fw("6d"), CHANGE { UNUSED_ARGS; P->ddr_priority_mode = 0; }, -63,
     "ddr_priority_mode not supported on device with FW api version < 6.e"},
    {"DdrPriorityNewFirmware", fw("6e"), CHANGE { UNUSED_ARGS; P->ddr_priority_mode = 0; }, 0, ""},
};
// The tiled sizes 1082 and 1922 are even and within the general limits, but leave a remainder of 2
// when divided by 4, so it's the tiled rule that refuses them. Firmware versions are compared by
// character, where upper case sorts before lower case: "6X" lies below "6Y", and "6d" below "6e".
INSTANTIATE_TEST_SUITE_P(InputFormat, Rules, ::testing::ValuesIn(kInput), case_name);

// Step 4 and the level check.
const rule_case kLevel[] = {
    {"Hevc41Fits", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 41; }, 0, ""},
    {"Hevc41PictureTooLarge", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 41; P->source_width = 3840;
                                           P->source_height = 2160; }, -2,
     "Invalid Encoder Level (4.1): picture size 8294400 exceeds supported limits 2228224"},
    {"Hevc41TooFast", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 41; B->i32frameRateInfo = 120; }, -2,
     "Invalid Encoder Level (4.1): picture sample rate 248832000 exceeds supported limits 133693440"},
    {"Hevc41BitRateClamped", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 41; B->i32bitRate = 30000000; },
     256, "Level (4.1): bitrate 30000000 exceeds supported limit. Changed it to maximum 20000000"},
    {"Hevc41HighTierKeeps", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 41; B->core.tier = 1;
                                         B->i32bitRate = 30000000; }, 0, ""},
    {"Av1NoLevel22", codec(AV1), CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 22; }, -45,
     "Invalid Encoder Level: out of range"},
    {"HevcNoLevel11", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 11; }, -45,
     "Invalid Encoder Level: out of range"},
    {"VbvMaxRateClamped", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.level_idc = 40; B->i32vbvBufferSize = 3000;
                                       B->ui32vbvMaxRate = 15000000; B->i32bitRate = 10000000; }, 256,
     "Level (4.0): vbvMaxRate 15000000 exceeds supported limit. Changed it to maximum 12000000"},
};
// A level is given as ten times its number, so 41 is 4.1. Picture size and sample rate are
// refused: 3840 x 2160 = 8294400 samples, and 1920 x 1080 x 120 = 248832000 per second. Bit rates
// are lowered to the limit with a warning instead. VbvMaxRateClamped keeps the bit rate at
// 10000000, below the 12000000 limit, so that only the maximum rate is changed.
INSTANTIATE_TEST_SUITE_P(Level, Rules, ::testing::ValuesIn(kLevel), case_name);

// One entry of a custom GOP that passes the checks by itself, so that a case can spoil a single
// member. The tables use type 2 where a rule is about B pictures; the default of 1 doesn't trigger
// those rules.
ni_enc_pic_param_t picture(int poc, int type = 1, int temporal_id = 0)
{
  // Value initialisation zeroes every member, so the reference slots after the first are empty.
  // Left uninitialised, they could trip the reference checks at random.
  ni_enc_pic_param_t p{};
  p.poc_offset = poc;
  p.pic_type = type;
  p.temporal_id = temporal_id;
  p.num_ref_pics = 1;
  // The distance must not be 0, since a zero distance in a counted reference is refused;
  // ZeroRefDelta sets exactly that. The used flag goes with it, because a distance without its
  // flag is refused as well.
  p.rps[0].ref_pic = 1;
  p.rps[0].ref_pic_used = 1;
  return p;
}

// Puts a list of pictures into the block as its custom GOP. It sets the preset and the size
// itself, so a change that wants another value for either must assign it after this call, as
// PresetWithCustomGop and GopSize9 do.
void custom_gop(ni_enc_config_t *B, std::vector<ni_enc_pic_param_t> pics)
{
  // -1 stands for no preset. A real one next to a custom GOP is refused, as the row with preset 5
  // shows, and would hide the rule a case is after.
  B->core.gop_preset_index = -1;
  // Takes the length of the list as it is, even if the loop below copies less, so the size rule
  // sees the number the case asked for.
  B->core.custom_gop_params.custom_gop_size = static_cast<int>(pics.size());
  // The second bound keeps a list that is too long from writing past the block's fixed array.
  // Entries after the list keep what the block held before.
  for (size_t i = 0; i < pics.size() && i < NI_MAX_GOP_PIC_PARAMS; i++)
    B->core.custom_gop_params.pic_param[i] = pics[i];
}

// Step 5, step 8 and the custom GOP checks of ni_check_common_params.
const rule_case kGop[] = {
    {"RefreshModeOutOfRange", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.intra_mb_refresh_mode = 5; }, -45,
     "Invalid intra_mb_refresh_mode: out of range"},
    {"RefreshMode4Avc", codec(AVC), CHANGE { UNUSED_ARGS; P->cfg_enc_params.intra_mb_refresh_mode = 4; }, -45,
     "Invalid intra_mb_refresh_mode: out of range"},
    {"PresetWithCustomGop", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1)}); B->core.gop_preset_index = 5; },
     -35, "Invalid custom GOP paramaters: selected gopPresetIdx is not compatible with custom gop"},
    {"CustomPresetWithoutGop", {}, CHANGE { UNUSED_ARGS; B->core.gop_preset_index = 0; }, -35,
     "Invalid custom GOP paramaters: custom gop size must > 0"},
    {"NegativeGopSize", {}, CHANGE { UNUSED_ARGS; B->core.custom_gop_params.custom_gop_size = -1; }, -35,
     "Invalid custom GOP paramaters: custom_gop_size too small"},
    {"GopSize9", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1)}); B->core.custom_gop_params.custom_gop_size = 9; },
     -35, "Invalid custom GOP paramaters: custom_gop_size too big"},
    {"PocAboveSize", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(3), picture(1)}); }, -35,
     "Invalid custom gop parameters: poc_offset larger than GOP size"},
    {"PocReordered", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(2), picture(1)}); }, 0, ""},
    {"PocRepeated", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1), picture(1)}); }, -35,
     "Invalid custom gop parameters: poc_offset is invalid"},
    {"TemporalId7", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1, 1, 7)}); }, -35,
     "Invalid custom gop parameters: temporal_id larger than 7"},
    {"TemporalIdNegative", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1, 1, -1)}); }, -35,
     "Invalid custom gop parameters: temporal_id is negative"},
    {"ZeroRefDelta", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1)});
                                  B->core.custom_gop_params.pic_param[0].rps[0].ref_pic = 0; }, -35,
     "Invalid custom gop parameters: ref pic delta cannot be 0"},
    // The sender logs the buffer, so it carries the reason the log line gives.
    {"RefWithoutUsedFlag", {}, CHANGE { UNUSED_ARGS; custom_gop(B, {picture(1)});
                                        B->core.custom_gop_params.pic_param[0].rps[2].ref_pic = 3;
                                        B->core.custom_gop_params.pic_param[0].rps[2].ref_pic_used = -1; }, -35,
     "g0refPic2 specified without g0refPic2Used specified!"},
    {"Preset2Obsolete", {}, CHANGE { UNUSED_ARGS; B->core.gop_preset_index = 2; }, -15,
     "gopPresetIdx 2 is obsolete, suggest to use gopPresetIdx 9 instead"},
    {"Preset6Obsolete", {}, CHANGE { UNUSED_ARGS; B->core.gop_preset_index = 6; }, -15,
     "gopPresetIdx 6 is obsolete, suggest to use gopPresetIdx 7 instead"},
};
// Every offset from 1 to the GOP size must occur once, in any order: {2, 1} passes, {1, 1} repeats
// an offset, and {3, 1} has one above its size of 2. In RefWithoutUsedFlag the expected text names
// the place, picture 0 and reference slot 2, so it changes if the indices in the change do.
INSTANTIATE_TEST_SUITE_P(CustomGop, Rules, ::testing::ValuesIn(kGop), case_name);

// Steps 6 and 7: codec-only settings, look-ahead and CRF.
const rule_case kLookAhead[] = {
    {"EntropyOnlyAvc", {}, CHANGE { UNUSED_ARGS; B->core.entropy_coding_mode = 0; }, -64,
     "entropyCodingMode is only supported for H.264."},
    {"ErrResilientOnlyAv1", {}, CHANGE { UNUSED_ARGS; B->ui8av1ErrResilientMode = 1; }, -64,
     "av1ErrorResilientMode is only supported for AV1."},
    {"QLevelOnlyJpeg", {}, CHANGE { UNUSED_ARGS; B->ui32QLevel = 5; }, -64, "qLevel is only supported for JPEG."},
    {"SliceArgZero", codec(AVC), CHANGE { UNUSED_ARGS; B->core.slice_mode = 1; B->core.slice_arg = 0; }, -8,
     "Invalid number of rows per slice: should be between 1 and 68"},
    {"SliceArgAboveRows", {}, CHANGE { UNUSED_ARGS; B->core.slice_mode = 1; B->core.slice_arg = 18; }, -8,
     "Invalid number of rows per slice: should be between 1 and 17"},
    {"SliceArgRows", {}, CHANGE { UNUSED_ARGS; B->core.slice_mode = 1; B->core.slice_arg = 17; }, 0, ""},
    {"SliceOnAv1", codec(AV1), CHANGE { UNUSED_ARGS; B->core.slice_mode = 1; B->core.slice_arg = 1; }, -64,
     "sliceMode/sliceArg is only supported for H.264 or H.265."},
    {"LowDelayPocOnlyAvc", {}, CHANGE { UNUSED_ARGS; P->use_low_delay_poc_type = 1; }, -64,
     "useLowDelayPocType is only supported for H.264."},
    // G -1 is the adapters' value: the preset bit test must not shift by it.
    {"LookAheadDefaultPreset", {}, CHANGE { UNUSED_ARGS; B->ui8LookAheadDepth = 16; }, 0, ""},
    {"LookAheadLowDelayPreset", {}, CHANGE { UNUSED_ARGS; B->ui8LookAheadDepth = 16; B->core.gop_preset_index = 3; },
     -15, "this gopPreset is not supported for lookahead and/or CRF"},
    {"LookAheadIntraOnly", {}, CHANGE { UNUSED_ARGS; B->ui8LookAheadDepth = 16; B->core.gop_preset_index = 1; },
     -15, "this gopPreset is not supported for lookahead and/or CRF"},
    {"CrfLowDelayPreset", {}, CHANGE { UNUSED_ARGS; B->i8crf = 23; B->core.gop_preset_index = 7; }, -15,
     "this gopPreset is not supported for lookahead and/or CRF"},
    {"LookAheadBLowDelayGop", {}, CHANGE { UNUSED_ARGS; B->ui8LookAheadDepth = 16;
                                           custom_gop(B, {picture(1, 2), picture(2, 2)}); }, -2,
     "B-frames low delay custom gop is not supported for lookahead and/or CRF"},
    {"LookAheadBitrateMode", {}, CHANGE { UNUSED_ARGS; B->ui8LookAheadDepth = 16; P->cfg_enc_params.bitrateMode = 0; },
     -36, "bitrateMode is invalid when lookahead is enabled (or in CRF mode)"},
    {"CuTreeWithoutLookAhead", {}, CHANGE { UNUSED_ARGS; B->ui8totalCuTreeDepth = 8; }, -60,
     "totalCuTreeDepth is invalid without lookahead"},
    {"CuTreeNotDeeper", {}, CHANGE { UNUSED_ARGS; B->ui8totalCuTreeDepth = 8; B->ui8LookAheadDepth = 16; }, 256,
     "totalCuTreeDepth does not take effects when its value <= lookahead depth"},
    {"QpScaleWithoutCrf", {}, CHANGE { UNUSED_ARGS; B->ui8qpScaleEnable = 1; B->ui8LookAheadDepth = 16; }, -2,
     "qpScaleEnable is only supported in CRF or Capped CRF modes"},
    {"LookAheadOutOfRange", {}, CHANGE { UNUSED_ARGS; B->ui8LookAheadDepth = 41; }, -60,
     "Invalid LookAheadDepth: out of range. <[4-40]>"},
};
// The slice limits are the picture height in coding rows, rounded up: 1080 / 16 = 67.5 gives 68
// for AVC, and 1080 / 64 = 16.9 gives 17 for HEVC, where 17 passes and 18 doesn't. For the tree
// depth, 8 without look-ahead is an error, but 8 with a look-ahead of 16 is just a warning, as the
// value has no effect there.
INSTANTIATE_TEST_SUITE_P(LookAheadCrf, Rules, ::testing::ValuesIn(kLookAhead), case_name);

// Builds on codec and changes the bit depth alone. With HEVC and profile 1 it gives a warning that
// is easy to provoke, which the message tests further down use as well.
road_setup depth10(int format)
{
  road_setup s = codec(format);
  s.bit_depth = 10;
  return s;
}

// Step 14: per codec profiles and settings.
const rule_case kCodec[] = {
    {"HevcProfile3", {}, CHANGE { UNUSED_ARGS; B->core.profile = 3; }, -2,
     "Invalid profile: must be 1 (main) or 2 (main10)"},
    {"HevcMain10Bit", depth10(HEVC), CHANGE { UNUSED_ARGS; B->core.profile = 1; }, 256,
     "HEVC Main Profile does not support 10-bit, auto convert to 8-bit"},
    {"HevcSpatialLayers", {}, CHANGE { UNUSED_ARGS; B->ui8disableAv1TimingInfo = 1; }, -64,
     "disableAv1TimingInfo is not supported for h.265"},
    {"AvcProfile3", codec(AVC), CHANGE { UNUSED_ARGS; B->core.profile = 3; }, -2,
     "Invalid profile: must be 1 (baseline), 2 (main), 4 (high), or 5 (high10)"},
    {"AvcBaselineDefaultGop", codec(AVC), CHANGE { UNUSED_ARGS; B->core.profile = 1; }, 0, ""},
    {"AvcBaselineBPreset", codec(AVC), CHANGE { UNUSED_ARGS; B->core.profile = 1; B->core.gop_preset_index = 5; }, -2,
     "Must use gopPresetIdx 1,9,10 (no B frames) for profile 1"},
    {"AvcBaselineBPictures", codec(AVC), CHANGE { UNUSED_ARGS; B->core.profile = 1;
                                                  custom_gop(B, {picture(1, 2)}); }, -2,
     "H.264 baseline profile: custom GOP can not have B frames"},
    {"AvcTier", codec(AVC), CHANGE { UNUSED_ARGS; B->core.tier = 1; }, -2, "Tier is not supported for H.264"},
    {"Av1Profile2", codec(AV1), CHANGE { UNUSED_ARGS; B->core.profile = 2; }, -2, "Invalid profile: must be 1 (main)"},
    {"Av1Hrd", codec(AV1), CHANGE { UNUSED_ARGS; B->ui8hrdEnable = 1; }, -64,
     "hrdEnable is not supported on av1 encoder"},
    {"Av1RepeatHeadersWarns", codec(AV1), CHANGE { UNUSED_ARGS; B->ui8repeatHeaders = 1; }, 256,
     "repeatHeaders is not supported on av1 encoder"},
    {"Av1PpsInitQp", codec(AV1), CHANGE { UNUSED_ARGS; B->i8ppsInitQp = 20; }, -64,
     "ppsInitQp is not supported for av1 encoder"},
    {"Av1BitstreamFeatures", codec(AV1), CHANGE { UNUSED_ARGS; P->cfg_enc_params.getBitstreamFeatures = 1; }, -64,
     "getBitstreamFeatures is not supported for av1 encoder"},
};
// Settings a codec lacks are not all treated alike. On AV1, HRD and the initial PPS QP are refused
// with -64, while repeated headers give a warning and the run goes on with 256.
// AvcBaselineDefaultGop and AvcBaselineBPreset differ only in the preset: -1 is accepted for
// baseline, and 5 is refused for its B pictures.
INSTANTIATE_TEST_SUITE_P(PerCodec, Rules, ::testing::ValuesIn(kCodec), case_name);

// Steps 15 to 24.
const rule_case kStructure[] = {
    {"ForceFrameType", {}, CHANGE { UNUSED_ARGS; P->force_frame_type = 2; }, -2, "Invalid forceFrameType: out of range"},
    {"ForcedHeader", {}, CHANGE { UNUSED_ARGS; B->core.forcedHeaderEnable = 3; }, -8,
     "Invalid forcedHeaderEnable: out of range"},
    {"RefreshType", {}, CHANGE { UNUSED_ARGS; B->core.decoding_refresh_type = 3; }, -38,
     "Invalid decoding_refresh_type: out of range"},
    {"PicSkipNeedsLowDelayGop", {}, CHANGE { UNUSED_ARGS; B->ui8picSkipEnable = 1; }, -15,
     "Must use low delay GOP (gopPresetIdx 1,3,7,9,10) when picSkip is enabled"},
    {"LowDelayNeedsLowDelayGop", {}, CHANGE { UNUSED_ARGS; P->low_delay_mode = 1; }, -15,
     "Must use low delay GOP (gopPresetIdx 1,3,7,9,10) when lowDelay is enabled"},
    {"LowDelayMulticore", {}, CHANGE { UNUSED_ARGS; P->low_delay_mode = 1; B->core.gop_preset_index = 9;
                                       B->ui8multicoreJointMode = 1; }, -2,
     "Cannot use multicoreJointMode when lowDelay is enabled"},
    {"LowDelayBackwardGop", {}, CHANGE { UNUSED_ARGS; P->low_delay_mode = 1;
                                         custom_gop(B, {picture(2), picture(1)}); }, -2,
     "Custom GOP must not include backward prediction when lowDelay is enabled"},
    {"MaxFrameSizeWithoutLowDelay", {}, CHANGE { UNUSED_ARGS; B->ui16maxFrameSize = 100; }, -2,
     "maxFrameSize can only be used when lowDelay is enabled"},
    {"GdrPresetNotP", {}, CHANGE { UNUSED_ARGS; B->ui16gdrDuration = 10; B->core.gop_preset_index = 5; }, -2,
     "Must use gopPresetIdx 9 (consecutive P frame) for intra refresh"},
    {"GdrForcesPGop", {}, CHANGE { UNUSED_ARGS; B->ui16gdrDuration = 10; }, 256,
     "GOP size forced to 1 and low delay GOP force disabled (no B frames) for intra refresh"},
    {"GdrOne", {}, CHANGE { UNUSED_ARGS; B->ui16gdrDuration = 1; B->core.gop_preset_index = 9; }, -2,
     "intra refresh cycle (height / intraRefreshArg MB or CTU) must > 1"},
    {"GdrLongerThanPeriod", {}, CHANGE { UNUSED_ARGS; B->ui16gdrDuration = 200; B->core.gop_preset_index = 9; }, 256,
     "intraPeriod forced to match intra refersh cycle (intraPeriod must >= intra refersh cycle)"},
    {"HrdTemporalLayers", {}, CHANGE { UNUSED_ARGS; B->ui8hrdEnable = 1; B->ui8temporalLayersEnable = 1; }, -8,
     "HRD conformance with multiple temporal layers is currently not supported"},
    {"VbvMaxRateBelowBitRate", {}, CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 1000; B->ui32vbvMaxRate = 4000000; },
     -8, "vbvMaxRate 4000000 cannot be smaller than bitrate 5000000"},
    {"VbvMinRateAboveBitRate", {}, CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 1000; B->ui32vbvMinRate = 6000000; },
     -8, "vbvMinRate 6000000 cannot be larger than bitrate 5000000"},
    {"VbvRatesWithoutBuffer", {}, CHANGE { UNUSED_ARGS; B->ui32vbvMaxRate = 6000000; B->i32vbvBufferSize = 0; }, 256,
     "vbvMaxRate 6000000 vbvMinRate 0 does not take effect when vbvBufferSize is 0, force vbvMaxRate vbvMinRate to 0"},
    {"VbvBufferBelowMaxRateFrame", {}, CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 40; B->ui32vbvMaxRate = 10000000; },
     256, "vbvBufferSize cannot be smaller than one frame size based on vbvMaxRate, force vbvBufferSize to 66 msec "
          "for bitrate 5000000 vbvMaxRate 10000000 and framerate 30 fps"},
    {"LtrBoth", {}, CHANGE { UNUSED_ARGS; B->ui32ltrRefInterval = 5; B->core.useLongTerm = 1; }, -2,
     "Can't enable ltrRefInterval and longTermReferenceEnable at same time"},
    {"LtrIntervalAlone", {}, CHANGE { UNUSED_ARGS; B->setLongTermInterval = 5; }, -2,
     "Must set longTermReferenceEnable for longTermReferenceInterval"},
    {"LtrForcesGop1", {}, CHANGE { UNUSED_ARGS; B->core.useLongTerm = 1; }, 256,
     "GOP size forced to 1 for long term reference"},
    {"LtrWithCrf", {}, CHANGE { UNUSED_ARGS; B->core.useLongTerm = 1; B->core.gop_preset_index = 9; B->i8crf = 23;
                                B->ui8rcEnable = 0; }, -2, "crf must < 0 for long term reference"},
    {"MotionConstrainedRdo", {}, CHANGE { UNUSED_ARGS; B->ui8motionConstrainedMode = 1; B->ui8rdoLevel = 2; }, -2,
     "rdoLevel must be 1 for Motion Constrained mode 1 or 2"},
    // 1080 rows are not a multiple of 64: either dimension refuses.
    {"MotionConstrainedAlignment", {}, CHANGE { UNUSED_ARGS; B->ui8motionConstrainedMode = 2; B->ui8rdoLevel = 1; },
     -2, "input resolution (or cropping window) must be 64x64 aligned for Motion Constrained mode 2"},
    {"MotionConstrainedAvcWarns", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8motionConstrainedMode = 1; }, 256,
     "Motion Constrained mode force disabled for codecs other than HEVC"},
    {"FeaturesPreset", {}, CHANGE { UNUSED_ARGS; P->cfg_enc_params.getBitstreamFeatures = 1; }, -64,
     "getBitstreamFeatures is not supported for h.265 encoder"},
    {"FeaturesOldFirmwareAvc", fw("6sL", AVC), CHANGE { UNUSED_ARGS; P->cfg_enc_params.getBitstreamFeatures = 1;
                                                        B->core.gop_preset_index = 9; }, -2,
     "getBitstreamFeatures is not supported in FW API version < 6sM\n"},
    {"FeaturesAvcPreset", codec(AVC), CHANGE { UNUSED_ARGS; P->cfg_enc_params.getBitstreamFeatures = 1; }, -15,
     "getBitstreamFeatures is only supported for gopPresetIndex 1, 3, 7, 9"},
};
// Many rows set a second member just to get past an earlier rule: GdrOne takes preset 9 so that
// the cycle rule is the one that answers, and LtrWithCrf turns rate control off because CRF
// demands it. In VbvBufferBelowMaxRateFrame the 40 ms are above the 33 ms for an average frame,
// but a frame at the maximum rate has 10000000 / 30 = 333333 bits, which take 66 ms at 5000000
// bit/s. For the alignment row, 1920 is 30 x 64, while 1080 leaves 56.
INSTANTIATE_TEST_SUITE_P(GopStructureAndRate, Rules, ::testing::ValuesIn(kStructure), case_name);

// Road with a given frame rate numerator and a fixed 640 x 480 picture. The two VBV cases built
// with it therefore differ in frame rate alone, and so does the rule that catches them.
road_setup rate(uint32_t num)
{
  road_setup s;
  s.num = num;
  s.width = 640;
  s.height = 480;
  return s;
}

// Step 25 and the conformance window and rate control checks: signedness,
// and the order trap of the VBV size (step 21 runs before step 25).
const rule_case kFinal[] = {
    {"CuSizeModeNegative", {}, CHANGE { UNUSED_ARGS; B->core.cu_size_mode = -1; }, -16,
     "Invalid cu_size_mode: out of range"},
    {"IntraQpNotGiven", {}, CHANGE { UNUSED_ARGS; B->core.intra_qp = -1; }, 0, ""},
    {"IntraQpMinus2", {}, CHANGE { UNUSED_ARGS; B->core.intra_qp = -2; }, -14, "Invalid intra_qp: out of range"},
    {"IntraQp52", {}, CHANGE { UNUSED_ARGS; B->core.intra_qp = 52; }, -14, "Invalid intra_qp: out of range"},
    {"MaxMerge", {}, CHANGE { UNUSED_ARGS; B->core.use_recommend_enc_params = 0; B->core.max_num_merge = 4; }, -34,
     "Invalid max_num_merge: out of range"},
    {"CrfNeedsRcOff", {}, CHANGE { UNUSED_ARGS; B->i8crf = 23; B->ui8LookAheadDepth = 16; B->ui8rcEnable = 1; }, -33,
     "CRF requires RcEnable 0"},
    {"CrfOldFirmwareNeedsLookAhead", fw("6W"), CHANGE { UNUSED_ARGS; B->i8crf = 23; B->ui8rcEnable = 0; }, -60,
     "CRF requres LookAheadDepth <[4-40]>"},
    {"CrfNewFirmwareOneFrame", fw("6X"), CHANGE { UNUSED_ARGS; B->i8crf = 23; B->ui8rcEnable = 0; }, 256,
     "enable lookahead of current frame"},
    {"MinQpI", {}, CHANGE { UNUSED_ARGS; B->core.minQpI = 52; }, -24, "Invalid min_qp: out of range"},
    {"HvsQpMaxDelta", {}, CHANGE { UNUSED_ARGS; B->core.enable_hvs_qp = 1; B->core.max_delta_qp = -1; }, -26,
     "Invalid max_delta_qp: out of range"},
    {"VbvTooSmallAt30", rate(30), CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 9; }, -8,
     "vbvBufferSize must be greater than the average frame size. Minimum is 33 msec for framerate 30 fps"},
    {"VbvTooSmallAt120", rate(120), CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 9; }, -12,
     "Invalid i32vbvBufferSize: out of range"},
    {"VbvTooLarge", {}, CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 3001; }, -12, "Invalid i32vbvBufferSize: out of range"},
    {"VbvNegative", {}, CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = -5; }, -8,
     "vbvBufferSize must be greater than the average frame size. Minimum is 33 msec for framerate 30 fps"},
    {"VbvZero", {}, CHANGE { UNUSED_ARGS; B->i32vbvBufferSize = 0; }, 0, ""},
    {"ConfWinTopLargest", {}, CHANGE { UNUSED_ARGS; B->core.conf_win_top = 8192; }, 0, ""},
    {"ConfWinTopOutOfRange", {}, CHANGE { UNUSED_ARGS; B->core.conf_win_top = 8194; }, -27,
     "Invalid conf_win_top: out of range"},
    {"ConfWinTopOdd", {}, CHANGE { UNUSED_ARGS; B->core.conf_win_top = 3; }, -27,
     "Invalid conf_win_top: not multiple of 2"},
    {"ConfWinRightNegative", {}, CHANGE { UNUSED_ARGS; B->core.conf_win_right = -2; }, -30,
     "Invalid conf_win_right: out of range"},
    {"Cu8Alignment", {}, CHANGE { UNUSED_ARGS; B->core.use_recommend_enc_params = 0; B->core.cu_size_mode = 0;
                                  P->source_width = 1916; }, -39,
     "Invalid use_recommend_enc_params and cu_size_mode: picture width and height must be aligned with 8 pixels when "
     "enable CU8x8 of cu_size_mode. Recommend to set cu_size_mode |= 0x1 (CU8x8)"},
    {"Cu32Alignment", {}, CHANGE { UNUSED_ARGS; B->core.use_recommend_enc_params = 0; B->core.cu_size_mode = 0;
                                   P->source_height = 1072; }, -41,
     "Invalid use_recommend_enc_params and cu_size_mode: picture width and height must be aligned with 32 pixels "
     "when enable CU32x32 of cu_size_mode. Recommend to set cu_size_mode |= 0x4 (CU32x32)"},
    {"RoiEnable2", {}, CHANGE { UNUSED_ARGS; B->core.roi_enable = 2; }, -8, "Invalid roiEnable: out of range"},
    {"RoiEnableNegative", {}, CHANGE { UNUSED_ARGS; B->core.roi_enable = -1; }, -8, "Invalid roiEnable: out of range"},
    {"RoiWithHvs", {}, CHANGE { UNUSED_ARGS; B->core.roi_enable = 1; B->core.enable_hvs_qp = 1; }, -8,
     "hvsQPEnable and roiEnable: not mutually exclusive"},
    {"MinQpAboveMax", {}, CHANGE { UNUSED_ARGS; B->ui8rcEnable = 1; B->core.minQpP = 40; B->core.maxQpP = 30; }, -25,
     "Invalid min_qp(P/B) and max_qp(P/B): min_qp cannot be larger than max_qp"},
};
// A buffer of 9 ms shows the order of the steps. At 30 fps it's below the frame time of 1000 / 30
// = 33 ms and step 21 answers with -8; at 120 fps the frame time is 8 ms, so it gets through to
// the range check and -12. A size of -5 must be compared as signed, or it would look huge and miss
// the first rule. Height 1072 is a multiple of 8 and 16 but not of 32, so it reaches the last
// alignment rule.
INSTANTIATE_TEST_SUITE_P(FinalRanges, Rules, ::testing::ValuesIn(kFinal), case_name);

// Head of the lambda for a row's last member, the counterpart of CHANGE. It receives the
// validation after the run, and what it checks is the corrected block, not the message.
#define AFTER [](const validation &v)

// Step 10: still image and scene change detection need preset 9 on "6rm" or
// later; otherwise both are switched off with a warning.
const rule_case kStillImage[] = {
    {"StillImageDefaultPreset", {}, CHANGE { UNUSED_ARGS; B->ui8stillImageDetectLevel = 2; }, 256,
     "StillImageDetect or SceneChangeDetect only support gopPresetIdx=9 with FW > 6rm\n",
     AFTER { EXPECT_EQ(0, v.b->ui8stillImageDetectLevel); }},
    {"SceneChangeClearsBoth", {}, CHANGE { UNUSED_ARGS; B->ui8sceneChangeDetectLevel = 1;
                                           B->ui8stillImageDetectLevel = 1; B->core.gop_preset_index = 5; }, 256,
     "StillImageDetect or SceneChangeDetect only support gopPresetIdx=9 with FW > 6rm\n",
     AFTER { EXPECT_EQ(0, v.b->ui8stillImageDetectLevel); EXPECT_EQ(0, v.b->ui8sceneChangeDetectLevel); }},
    {"Preset9OnOldFirmware", fw("6rl"), CHANGE { UNUSED_ARGS; B->ui8sceneChangeDetectLevel = 1;
                                                 B->core.gop_preset_index = 9; }, 256,
     "StillImageDetect or SceneChangeDetect only support gopPresetIdx=9 with FW > 6rm\n",
     AFTER { EXPECT_EQ(0, v.b->ui8sceneChangeDetectLevel); }},
    {"Preset9On6rm", fw("6rm"), CHANGE { UNUSED_ARGS; B->ui8sceneChangeDetectLevel = 1;
                                         B->ui8stillImageDetectLevel = 3; B->core.gop_preset_index = 9; }, 0, "",
     AFTER { EXPECT_EQ(1, v.b->ui8sceneChangeDetectLevel); EXPECT_EQ(3, v.b->ui8stillImageDetectLevel); }},
};
// These rows need the block check: a warning alone wouldn't show that the levels were really
// reset. SceneChangeClearsBoth sets both and expects both at 0. The last two rows mark the gate,
// "6rl" being switched off and "6rm" keeping its levels 1 and 3 unchanged.
INSTANTIATE_TEST_SUITE_P(StillImageSceneChange, Rules, ::testing::ValuesIn(kStillImage), case_name);

// Sets the number of spatial layers and, separately, bit rates for them. The two are deliberately
// not tied together, since several cases need a list shorter or longer than the layer count.
// Entries past the list keep their value from the block. Nothing here checks the length, so the
// list must fit the block's array.
void layers(ni_enc_config_t *B, int n, std::initializer_list<int32_t> bitrates = {})
{
  // The block stores the count less one: two layers become 1, and one layer becomes 0. n must be
  // at least 1, because 0 would wrap to 255 in the 8-bit member.
  B->ui8spatialLayersMinusOne = static_cast<uint8_t>(n - 1);
  int i = 0;
  for (int32_t r : bitrates)
    B->i32spatialLayerBitrate[i++] = r;
}

// Expected both for two layers with a preset and for a single layer with its own bit rate and a
// preset. Keeping the text in one place means a change of wording is made once.
constexpr const char *kLayerPreset =
    "currently do not support gop preset in multi spatial layers encode or spatial layer separated rate control mode";
// Expected for too few and for too many bit rates alike; the rule doesn't distinguish the
// direction.
constexpr const char *kLayerCount =
    "number of values specified in spatialLayerBitrate must match the total number of spatial layers";

// Step 11 on AV1, the codec that has spatial layers; the other codecs refuse
// them in step 14.
const rule_case kSpatialLayers[] = {
    {"TwoLayers", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 2); }, 0, "",
     AFTER { EXPECT_EQ(2, v.b->ui8gopSize); EXPECT_EQ(0, v.b->ui8gopLowdelay); }},
    {"LayersWithPreset", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 2); B->core.gop_preset_index = 9; }, -15,
     kLayerPreset},
    {"SecondBitRateMissing", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 2, {2000000}); }, -2, kLayerCount},
    {"TwoBitRatesTwoLayers", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 2, {2000000, 3000000}); }, 0, ""},
    {"TwoBitRatesThreeLayers", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 3, {2000000, 3000000}); }, -2,
     kLayerCount},
    {"ThreeBitRatesThreeLayers", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 3, {2000000, 3000000, 4000000}); }, 0,
     "", AFTER { EXPECT_EQ(3, v.b->ui8gopSize); }},
    {"FourBitRatesThreeLayers", codec(AV1),
     CHANGE { UNUSED_ARGS; layers(B, 3, {2000000, 3000000, 4000000, 5000000}); }, -2, kLayerCount},
    // One layer with its own bit rate: separated rate control, a P-only GOP.
    {"OneLayerBitRate", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 1, {2000000}); }, 0, "",
     AFTER { EXPECT_EQ(1, v.b->ui8gopSize); EXPECT_EQ(0, v.b->ui8gopLowdelay); }},
    {"OneLayerBitRateWithPreset", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 1, {2000000});
                                                       B->core.gop_preset_index = 9; }, -15, kLayerPreset},
    // Two bit rates are no count of their own for one layer: only a third is.
    {"OneLayerTwoBitRates", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 1, {2000000, 3000000}); }, 0, "",
     AFTER { EXPECT_EQ(1, v.b->ui8gopSize); }},
    {"OneLayerThreeBitRates", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 1, {2000000, 3000000, 4000000}); }, -2,
     kLayerCount},
    {"OneLayerThreeBitRatesRefBase", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 1, {2000000, 3000000, 4000000});
                                                          B->ui8spatialLayersRefBaseLayer = 1; }, -15,
     "higher spatial layers referencing base layer is only supported in multi spatial layers encode"},
    {"OneLayerRefBase", codec(AV1), CHANGE { UNUSED_ARGS; B->ui8spatialLayersRefBaseLayer = 1; }, -15,
     "higher spatial layers referencing base layer is only supported in multi spatial layers encode"},
    {"MulticoreOldFirmware", fw("6sC", AV1), CHANGE { UNUSED_ARGS; layers(B, 2, {2000000, 3000000});
                                                      B->ui8multicoreJointMode = 1; }, -64,
     "spatialLayerBitrate is not supported in multicoreJointMode for FW api version < 6sD"},
    {"Multicore6sD", fw("6sD", AV1), CHANGE { UNUSED_ARGS; layers(B, 2, {2000000, 3000000});
                                              B->ui8multicoreJointMode = 1; }, 0, ""},
    {"HevcRefuses", {}, CHANGE { UNUSED_ARGS; layers(B, 2); }, -64, "spatialLayers is not supported for h.265 encode"},
    {"AvcRefuses", codec(AVC), CHANGE { UNUSED_ARGS; layers(B, 2); }, -64,
     "spatialLayers is not supported for h.264 encode"},
};
// The GOP size follows the layers: 2 for two, 3 for three, and 1 for a single layer with its own
// bit rate. OneLayerThreeBitRatesRefBase breaks two rules at once and expects -15, which fixes
// that the base layer rule runs ahead of the count rule with its -2. HEVC and AVC get through this
// step with two layers and are refused by their codec checks.
INSTANTIATE_TEST_SUITE_P(SpatialLayers, Rules, ::testing::ValuesIn(kSpatialLayers), case_name);

// Writes operating levels from the first entry on, in the same notation as the level: 41 is 4.1.
// The entries after the list aren't touched, so ending the list there relies on the block holding
// 0 in them. The length isn't checked against the array.
void op_levels(ni_enc_config_t *B, std::initializer_list<uint8_t> levels)
{
  int i = 0;
  for (uint8_t l : levels)
    B->ui8av1OpLevel[i++] = l;
}

// Step 12: each operating level is looked up and checked like the level, up
// to the first 0; their count must match the spatial layers.
const rule_case kOpLevels[] = {
    {"OneLevelFits", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {41}); }, 0, ""},
    {"NotAnAv1Level", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {22}); }, -45, "Invalid av1OpLevel: out of range"},
    {"SecondNotAnAv1Level", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 2); op_levels(B, {41, 22}); }, -45,
     "Invalid av1OpLevel: out of range"},
    {"PictureTooLarge", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {30}); }, -2,
     "Invalid Encoder Level (3.0): picture size 2073600 exceeds supported limits 665856"},
    {"BitRateClamped", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {41}); B->i32bitRate = 30000000; }, 256,
     "Level (4.1): bitrate 30000000 exceeds supported limit. Changed it to maximum 20000000",
     AFTER { EXPECT_EQ(20000000, v.b->i32bitRate); }},
    {"WithLevel", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {41}); B->core.level = 41; }, -2,
     "av1OpLevel and level cannot be both specified"},
    {"MoreLevelsThanLayers", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {41, 41}); }, -2,
     "number of values specified in av1OpLevel must match the total number of spatial layers"},
    {"OneLevelPerLayer", codec(AV1), CHANGE { UNUSED_ARGS; layers(B, 2); op_levels(B, {41, 50}); }, 0, ""},
    // The list ends at its first 0: the third entry is not counted.
    {"StopsAtZero", codec(AV1), CHANGE { UNUSED_ARGS; op_levels(B, {41, 0, 22}); }, 0, ""},
    {"HevcRefuses", {}, CHANGE { UNUSED_ARGS; op_levels(B, {41}); }, -64, "av1OpLevel is not supported for h.265"},
    {"AvcRefuses", codec(AVC), CHANGE { UNUSED_ARGS; op_levels(B, {41}); }, -64,
     "av1OpLevel is not supported for h.264"},
};
// With one layer, {41, 41} counts two levels and is refused, while two layers accept {41, 50}. In
// StopsAtZero the 22, which alone would give -45, is never looked up, and the count is 1.
// HevcRefuses uses 41 since 1920 x 1080 fits that level for HEVC; a smaller one would fail on the
// picture size before the codec check is reached.
INSTANTIATE_TEST_SUITE_P(Av1OperatingLevels, Rules, ::testing::ValuesIn(kOpLevels), case_name);

// Step 13: the maximum I-frame size of capped CRF needs all three of CRF, a
// VBV buffer and look-ahead.
const rule_case kCrfMaxIframe[] = {
    {"CappedCrfWithLookAhead", {}, CHANGE { UNUSED_ARGS; B->ui8crfMaxIframeEnable = 1; B->i8crf = 23;
                                            B->i32vbvBufferSize = 1000; B->ui8LookAheadDepth = 16;
                                            B->ui8rcEnable = 0; }, 0, ""},
    {"Alone", {}, CHANGE { UNUSED_ARGS; B->ui8crfMaxIframeEnable = 1; }, -2,
     "crfMaxIframeEnable is only supported in Capped CRF mode with lookahead enabled"},
    {"WithoutCrf", {}, CHANGE { UNUSED_ARGS; B->ui8crfMaxIframeEnable = 1; B->i32vbvBufferSize = 1000;
                                B->ui8LookAheadDepth = 16; }, -2,
     "crfMaxIframeEnable is only supported in Capped CRF mode with lookahead enabled"},
    {"WithoutBuffer", {}, CHANGE { UNUSED_ARGS; B->ui8crfMaxIframeEnable = 1; B->i8crf = 23; B->i32vbvBufferSize = 0;
                                   B->ui8LookAheadDepth = 16; B->ui8rcEnable = 0; }, -2,
     "crfMaxIframeEnable is only supported in Capped CRF mode with lookahead enabled"},
    {"WithoutLookAhead", {}, CHANGE { UNUSED_ARGS; B->ui8crfMaxIframeEnable = 1; B->i8crf = 23;
                                      B->i32vbvBufferSize = 1000; B->ui8rcEnable = 0; }, -2,
     "crfMaxIframeEnable is only supported in Capped CRF mode with lookahead enabled"},
};
// Each refused row after Alone leaves out exactly one of the three conditions, so dropping any of
// them from the rule makes one row fail. The rows with CRF also turn rate control off, because CRF
// with rate control on is an error of its own.
INSTANTIATE_TEST_SUITE_P(CrfMaxIframe, Rules, ::testing::ValuesIn(kCrfMaxIframe), case_name);

// Steps 6 and 17: the block's low-delay POC type is dropped with a warning
// outside AVC; on AVC it needs a GOP whose pictures are all references.
const rule_case kLowDelayPoc[] = {
    {"HevcDropped", {}, CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; }, 256,
     "useLowDelayPocType is only supported for H.264. Change useLowDelayPocType to 0",
     AFTER { EXPECT_EQ(0, v.b->ui8useLowDelayPocType); }},
    {"Av1Dropped", codec(AV1), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; }, 256,
     "useLowDelayPocType is only supported for H.264. Change useLowDelayPocType to 0",
     AFTER { EXPECT_EQ(0, v.b->ui8useLowDelayPocType); }},
    {"AvcDefaultGop", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; }, -15,
     "Must use GOP with all frames as reference frames (gopPresetIdx 1,3,7,9) when useLowDelayPocType is enabled"},
    {"AvcBPreset", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; B->core.gop_preset_index = 5; }, -15,
     "Must use GOP with all frames as reference frames (gopPresetIdx 1,3,7,9) when useLowDelayPocType is enabled"},
    {"AvcPPreset", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; B->core.gop_preset_index = 9; }, 0,
     "", AFTER { EXPECT_EQ(1, v.b->ui8useLowDelayPocType); }},
    {"AvcLowDelayPreset", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1;
                                               B->core.gop_preset_index = 7; }, 0, ""},
    {"AvcIntraOnly", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; B->core.gop_preset_index = 1; }, 0,
     ""},
    // Intra only without a preset: every picture is a reference.
    {"AvcIntraPeriodOne", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1; B->core.intra_period = 1; },
     0, ""},
    {"AvcCustomGopOfTwo", codec(AVC), CHANGE { UNUSED_ARGS; B->ui8useLowDelayPocType = 1;
                                               custom_gop(B, {picture(1), picture(2)}); }, -2,
     "Custom GOP size must be 1 when useLowDelayPocType is enabled"},
};
// The block's member is corrected here, whereas the parameter of the same purpose,
// use_low_delay_poc_type, is refused with -64 outside AVC, as the look-ahead table shows. Without
// a preset AVC is refused with -15, unless an intra period of 1 makes every picture a reference. A
// custom GOP has its own rule and code: {1, 2} has size 2 and gives -2.
INSTANTIATE_TEST_SUITE_P(LowDelayPocType, Rules, ::testing::ValuesIn(kLowDelayPoc), case_name);

// Step 14 for JPEG: one error per setting the codec does not have, in the
// order of the list, and one warning. The JPEG road block itself passes.
const rule_case kJpeg[] = {
    {"Road", codec(JPEG), CHANGE { UNUSED_ARGS; }, 0, ""},
    {"Crop", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui32horOffset = 2; }, -64, "crop Parameters not supported for JPEG"},
    {"CropBeforeTier", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui32verOffset = 2; B->core.tier = 1; }, -64,
     "crop Parameters not supported for JPEG"},
    {"Tier", codec(JPEG), CHANGE { UNUSED_ARGS; B->core.tier = 1; }, -64, "Tier is not supported for JPEG"},
    {"TuneBframeVisual", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui8tuneBframeVisual = 2; }, -64,
     "TuneBframeVisual is not supported for JPEG"},
    {"MasterDisplayWarns", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui8hdr10_enable = 1; }, 256,
     "masterDisplay not supported for jpeg"},
    {"WarningThenError", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui8hdr10_enable = 1; B->ui8EnableAUD = 1; }, -64,
     "enableAUD is not supported on jpeg encoder"},
    {"ConfWinBottom", codec(JPEG), CHANGE { UNUSED_ARGS; B->core.conf_win_bottom = 2; }, -64,
     "confWinBottom is not supported in jpeg"},
    {"PreferredTransfer", codec(JPEG), CHANGE { UNUSED_ARGS; P->cfg_enc_params.preferred_transfer_characteristics = 16; },
     -64, "prefTRC is not supported on jpeg encoder"},
    {"ColorTrc", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui8colorTrc = 1; }, -64,
     "colorTrc is not supported on jpeg encoder"},
    {"SarDenom", codec(JPEG), CHANGE { UNUSED_ARGS; P->sar_denom = 2; }, -64, "sarDenom is not supported on jpeg encoder"},
    {"FullRange", codec(JPEG), CHANGE { UNUSED_ARGS; P->video_full_range_flag = 0; }, -64,
     "videoFullRangeFlag is not supported on jpeg encoder"},
    {"GopPreset", codec(JPEG), CHANGE { UNUSED_ARGS; B->core.gop_preset_index = 9; }, -64,
     "gopPresetIdx is not supported on jpeg encoder"},
    {"CacheRoi", codec(JPEG), CHANGE { UNUSED_ARGS; P->cacheRoi = 1; }, -64, "cacheRoi is not supported on jpeg encoder"},
    {"IntraPeriod", codec(JPEG), CHANGE { UNUSED_ARGS; B->core.intra_period = 60; }, -64,
     "intraPeriod is not supported on jpeg encoder"},
    {"LongTermCount", codec(JPEG), CHANGE { UNUSED_ARGS; B->setLongTermCount = 3; }, -64,
     "longTermReferenceCount is not supported on jpeg encoder"},
    {"VbvBufferParameter", codec(JPEG), CHANGE { UNUSED_ARGS; P->cfg_enc_params.rc.vbv_buffer_size = 1000; }, -64,
     "vbvBufferSize is not supported on jpeg encoder"},
    {"MaxFrameSize", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui16maxFrameSize = 100; }, -64,
     "maxFrameSize is not supported on jpeg encoder"},
    {"Profile", codec(JPEG), CHANGE { UNUSED_ARGS; B->core.profile = 1; }, -64, "profile is not supported on jpeg encoder"},
    {"RefreshArg", codec(JPEG), CHANGE { UNUSED_ARGS; B->core.intra_mb_refresh_arg = 4; }, -64,
     "intraRefreshMode or intraRefreshArg is not supported on jpeg encoder"},
    {"Crf", codec(JPEG), CHANGE { UNUSED_ARGS; B->i8crf = 0; }, -64, "crf is not supported on jpeg encoder"},
    {"TolCtbRcIntra", codec(JPEG), CHANGE { UNUSED_ARGS; B->i32tolCtbRcIntra = 50; }, -64,
     "tolCtbRcIntra is not supported on jpeg encoder"},
    {"QpDeltaRange", codec(JPEG), CHANGE { UNUSED_ARGS; B->ui8rcQpDeltaRange = 12; }, -64,
     "rcQpDeltaRange is not supported on jpeg encoder"},
    {"BitrateWindow", codec(JPEG), CHANGE { UNUSED_ARGS; B->i16bitrateWindow = 100; }, -64,
     "bitrateWindow is not supported on jpeg encoder"},
    {"Pass1Qp", codec(JPEG), CHANGE { UNUSED_ARGS; B->i8pass1Qp = 20; }, -64, "pass1Qp is not supported for jpeg encoder"},
    {"BitrateMode", codec(JPEG), CHANGE { UNUSED_ARGS; P->cfg_enc_params.bitrateMode = 0; }, -64,
     "bitrateMode is not supported for jpeg encoder"},
    {"PsnrMode", codec(JPEG), CHANGE { UNUSED_ARGS; P->cfg_enc_params.get_psnr_mode = 0; }, -64,
     "getPsnrMode or getReconstructedMode is not supported on jpeg encoder"},
    // The operating levels are checked before the codec's list, against the
    // limits of a codec without level tables (0): they never get this far.
    {"OpLevel", codec(JPEG), CHANGE { UNUSED_ARGS; op_levels(B, {41}); }, -2,
     "Invalid Encoder Level (4.1): picture size 2073600 exceeds supported limits 0"},
    {"BitstreamFeatures", codec(JPEG), CHANGE { UNUSED_ARGS; P->cfg_enc_params.getBitstreamFeatures = 1; }, -64,
     "getBitstreamFeatures is not supported for jpeg encoder"},
};
// For several settings 0 isn't the neutral value: CRF 0, full range 0, bit rate mode 0 and PSNR
// mode 0 each count as a change from the JPEG road and are refused. CropBeforeTier and
// WarningThenError pin the order. The first shows that crop is reported ahead of the tier, the
// second that the HDR10 warning doesn't stop the list, so the AUD error after it decides the
// result.
INSTANTIATE_TEST_SUITE_P(Jpeg, Rules, ::testing::ValuesIn(kJpeg), case_name);

// What the validation leaves in the block and the parameters.
TEST(ValidateChanges, RoadBlockTurnsNewRateControlOffWithItsDebugLine)
{
  // Has to exist before the validation runs, or the line looked for at the end would not be
  // captured.
  log_capture logs;
  // The expected line is written at debug level, so the level must be raised before the run for it
  // to reach the capture.
  ni_log_set_level(NI_LOG_DEBUG);
  validation v;
  // Checks the starting point. If the road already held 0, the check after the run would pass
  // without the validation having done anything; ASSERT stops here in that case.
  ASSERT_EQ(255, v.b->ui8NewRCEnable);
  EXPECT_EQ(0, v.run());
  EXPECT_EQ(0, v.b->ui8NewRCEnable);
  // Looks for the line within all captured output, so other log lines before or after it don't
  // matter. The switch is reported in the log alone: the return code stays 0.
  EXPECT_NE(std::string::npos, logs.joined().find("Set newRcEnable to 0 in non low delay gop preset\n"));
}

// Checks what each preset is turned into: a GOP size and a low-delay flag, which the later steps
// work with. Presets 5 and 7 both give size 4 and differ only in the flag.
TEST(ValidateChanges, GopPresetExpansion)
{
  struct row
  {
    // Expected values after the run for one preset. -1 means no preset and leaves the size at 0,
    // while 15 gives the largest size in the table, 16.
    int preset, size, low_delay;
  } rows[] = {{3, 1, 1}, {4, 2, 0}, {5, 4, 0}, {7, 4, 1}, {8, 8, 0}, {9, 1, 0}, {10, 4, 0}, {15, 16, 0}, {-1, 0, 0}};
  for (const row &r : rows)
  {
    // Adds the preset to any failure in this round; without it the loop's failures would all
    // report the same lines.
    SCOPED_TRACE(r.preset);
    validation v;
    v.b->core.gop_preset_index = r.preset;
    // Accepts warnings as well as 0, because the expansion is what counts here. Errors are
    // negative and would mean the run stopped before finishing its changes.
    EXPECT_GE(v.run(), 0) << v.message();
    EXPECT_EQ(r.size, v.b->ui8gopSize);
    EXPECT_EQ(r.low_delay, v.b->ui8gopLowdelay);
  }
  // Preset 1, intra only, is kept out of the table because it changes more than size and flag: it
  // also forces both periods to 1.
  validation intra;
  intra.b->core.gop_preset_index = 1;
  // Any value other than 0 would do. It's there so that the 0 expected below proves the refresh
  // duration was cleared, not just never set.
  intra.b->ui16gdrDuration = 7;
  intra.run();
  EXPECT_EQ(1, intra.b->core.intra_period);
  EXPECT_EQ(1, intra.b->core.avcIdrPeriod);
  EXPECT_EQ(1, intra.b->ui8gopSize);
  EXPECT_EQ(0, intra.b->ui16gdrDuration);
}

// A level limit needs rate control to hold it, so a level given with rate control off switches it
// on and says so in a warning.
TEST(ValidateChanges, LevelWithRateControlOffTurnsItOn)
{
  validation v;
  v.p->cfg_enc_params.level_idc = 41;
  // The switch is held twice, in the block and in the parameters. Both are cleared first and both
  // are checked afterwards, as updating one alone would leave the two in disagreement.
  v.b->ui8rcEnable = 0;
  v.p->cfg_enc_params.rc.enable_rate_control = 0;
  EXPECT_EQ(256, v.run());
  EXPECT_EQ("Enabled rate control because level parameter is used", v.message());
  EXPECT_EQ(1, v.b->ui8rcEnable);
  EXPECT_EQ(1, v.p->cfg_enc_params.rc.enable_rate_control);
  EXPECT_EQ(1000, v.b->i32vbvBufferSize);
}

// The same level and bit rate under two AVC profiles. 60000000 lies between the two limits:
// profile 4 leaves it alone with code 0, and profile 2 cuts it to 50000000 with a warning. The
// profile must therefore be known when the limit is looked up.
TEST(ValidateChanges, AvcHighProfileRaisesTheLevelLimit)
{
  validation high(codec(AVC));
  high.p->cfg_enc_params.level_idc = 41;
  high.b->core.profile = 4;
  high.b->i32bitRate = 60000000;
  EXPECT_EQ(0, high.run()) << high.message();
  EXPECT_EQ(60000000, high.b->i32bitRate);

  validation main(codec(AVC));
  main.p->cfg_enc_params.level_idc = 41;
  main.b->core.profile = 2;
  main.b->i32bitRate = 60000000;
  EXPECT_EQ(256, main.run());
  EXPECT_EQ("Level (4.1): bitrate 60000000 exceeds supported limit. Changed it to maximum 50000000", main.message());
  EXPECT_EQ(50000000, main.b->i32bitRate);
}

// High10 at level 6.2 has a limit of 2.4e9, above every i32 bit rate: the bit
// rate stays as given instead of turning negative.
TEST(ValidateChanges, AvcHigh10Level62KeepsTheBitRate)
{
  // The limit of 2400000000 is above the largest signed 32-bit value, 2147483647. Stored in an i32
  // it would become -1894967296, and clamping to that would ruin any bit rate.
  validation v(codec(AVC));
  v.p->cfg_enc_params.level_idc = 62;
  v.b->core.profile = 5;
  // The highest bit rate the bounds check lets through; 800000001 is already refused as too big.
  v.b->i32bitRate = 800000000;
  // The maximum rate only counts with a buffer. With size 0 it would be forced to 0 with a
  // warning, and the clamp for it would not be tested.
  v.b->i32vbvBufferSize = 1000;
  v.b->ui32vbvMaxRate = 800000000;
  EXPECT_EQ(0, v.run()) << v.message();
  EXPECT_EQ(800000000, v.b->i32bitRate);
  EXPECT_EQ(800000000u, v.b->ui32vbvMaxRate);
  // Asks for the limit directly, since the run above can't show its value, only that nothing was
  // clamped. The unsigned 64-bit literal keeps the comparison free of narrowing.
  EXPECT_EQ(2400000000ull, ni_enc_level_max_bitrate(AVC, 18, 5, 0, 0));
}

// AV1 has no conformance window here: a window that is set is reset with a warning, in the block
// and in the parameters alike. A copy left in either would disagree with the other.
TEST(ValidateChanges, Av1ConformanceWindowClearedInBlockAndParameters)
{
  validation v(codec(AV1));
  // Two sides are set so that two warnings arise. The message checked below belongs to the right
  // side, the later of the two, while the zeros checked after it show that the first one was
  // corrected as well.
  v.b->core.conf_win_top = 8;
  v.p->cfg_enc_params.conf_win_top = 8;
  v.b->core.conf_win_right = 4;
  v.p->cfg_enc_params.conf_win_right = 4;
  EXPECT_EQ(256, v.run());
  EXPECT_EQ("confWinRight is not supported in AV1", v.message());
  EXPECT_EQ(0, v.b->core.conf_win_top);
  EXPECT_EQ(0, v.p->cfg_enc_params.conf_win_top);
  EXPECT_EQ(0, v.b->core.conf_win_right);
  EXPECT_EQ(0, v.p->cfg_enc_params.conf_win_right);
}

// Follows the frame size limit that low delay derives from the ratio, bit rate and frame rate. The
// result is in units of 2000 bytes, rounded down, and held in 16 bits.
TEST(ValidateChanges, LowDelayMaxFrameSize)
{
  struct row
  {
    // Multiplies the average frame size. 0 means no ratio is given, and the limit comes from the
    // picture: 1555200 / 2000 = 777.6, so 777. With 4, 83332 / 2000 = 41.7 gives 41.
    int ratio;
    // With 800000000 bit/s at 30 fps an average frame has 3333333 bytes, and 1000 times that is
    // above what a signed 32-bit value holds. The product has to be formed in a wider type before
    // the cap, which then gives 99532800 / 2000 = 49766.
    int bitrate;
    // 333 / 1001 is about a third of a frame per second. One average frame then has 100000000 x
    // 1001 / 333 = 300600600 bytes, or 150300 units, which is more than the 16-bit member holds;
    // the result stays at 65535 instead of wrapping.
    uint32_t num, den;
    uint16_t expect;
  } rows[] = {
      {0, 5000000, 30, 1, 777},          // 1920 x 1080 x 3 / 4 / 2000
      {4, 5000000, 30, 1, 41},           // 4 x 20833 = 83332 bytes
      {1000, 800000000, 30, 1, 49766},   // capped at 99532800 bytes
      {1, 800000000, 333, 1001, 65535},  // the minimum alone exceeds the field
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.ratio);
    validation v;
    v.p->low_delay_mode = 1;
    // Low delay is refused with -15 unless the GOP is a low-delay one, and preset 9 is among those
    // allowed.
    v.b->core.gop_preset_index = 9;
    v.p->cfg_enc_params.maxFrameSizeRatio = r.ratio;
    v.b->i32bitRate = r.bitrate;
    v.b->i32frameRateInfo = static_cast<int32_t>(r.num);
    v.b->i32frameRateDenominator = static_cast<int32_t>(r.den);
    // Turns the buffer off so that its rules stay out of the way. In the last row a frame lasts
    // 1000 x 1001 / 333 = 3006 ms, which is more than the 3000 ms a buffer may have, so no buffer
    // size could pass.
    v.b->i32vbvBufferSize = 0;
    EXPECT_GE(v.run(), 0) << v.message();
    EXPECT_EQ(r.expect, v.b->ui16maxFrameSize);
  }
}

// Filler data is what turns rate control on here. The validation corrects the switch in both
// places and raises the buffer from 0 to 3000, the largest size the range check accepts. It does
// so without a warning: the code is 0.
TEST(ValidateChanges, HrdTurnsRateControlOnWithAFullBuffer)
{
  validation v;
  v.b->ui8rcEnable = 0;
  v.p->cfg_enc_params.rc.enable_rate_control = 0;
  v.b->i32vbvBufferSize = 0;
  // The only request made in this test. The three lines above remove rate control and the buffer,
  // so what is found afterwards must have come from the validation.
  v.b->ui8fillerEnable = 1;
  EXPECT_EQ(0, v.run()) << v.message();
  EXPECT_EQ(1, v.b->ui8rcEnable);
  EXPECT_EQ(1, v.p->cfg_enc_params.rc.enable_rate_control);
  EXPECT_EQ(3000, v.b->i32vbvBufferSize);
}

// Message handling: only the last warning survives, an error replaces every
// warning, the caller's length is honoured, and the buffer is cleared first.
TEST(ValidateMessages, TwoWarningsLeaveTheSecond)
{
  // Ten bits together with profile 1 cause the first warning, the conversion to 8 bits. The
  // refresh duration set below causes a later one, which must overwrite it instead of being
  // appended.
  validation v(depth10(HEVC));
  v.b->core.profile = 1;
  v.b->ui8repeatHeaders = 1;
  v.b->ui16gdrDuration = 10;
  EXPECT_EQ(256, v.run());
  EXPECT_EQ("GOP size forced to 1 and low delay GOP force disabled (no B frames) for intra refresh", v.message());
}

// The refresh duration causes a warning and a correction, then the QP of 60, outside -1 to 51,
// ends the run with an error. The block is not rolled back: a caller that gets an error may find
// it partly changed.
TEST(ValidateMessages, WarningThenErrorLeavesTheErrorAndTheCorrection)
{
  validation v;
  v.b->ui16gdrDuration = 10;
  v.b->core.intra_qp = 60;
  EXPECT_EQ(-14, v.run());
  EXPECT_EQ("Invalid intra_qp: out of range", v.message());
  // The GOP size forced to 1 by the earlier step is still there, although its warning was
  // replaced.
  EXPECT_EQ(1, v.b->ui8gopSize);
}

TEST(ValidateMessages, ShortBufferTruncatesAndTerminates)
{
  // Covers the error path with a length of 16: 15 characters and the terminator, so the text ends
  // at "Invalid i32bitR".
  validation err;
  err.b->i32bitRate = 9999;
  EXPECT_EQ(-10, err.run(16));
  EXPECT_EQ("Invalid i32bitR", err.message());
  // The first byte after the 16 the call was told about. Its fill value must still be there, which
  // shows that neither the clearing at entry nor the message went past the given length. The cast
  // avoids a comparison that depends on whether char is signed.
  EXPECT_EQ(0x55, static_cast<unsigned char>(err.err[16]));

  // Covers the warning path with the same length, as warnings are kept in a text of their own and
  // copied out at the end. It must cut at 15 characters too.
  validation warn(depth10(HEVC));
  warn.b->core.profile = 1;
  EXPECT_EQ(256, warn.run(16));
  EXPECT_EQ("HEVC Main Profi", warn.message());
}

// A caller's length above the 512-byte warning text: the warning still
// arrives whole and nothing past the text is read (ASan).
TEST(ValidateMessages, LongBufferTakesTheWarningWhole)
{
  validation v(depth10(HEVC));
  v.b->core.profile = 1;
  // Filled with 'x' so that a missing terminator would show up as extra text after the message.
  // The length is four times that of the warning text, so a copy by the caller's length would read
  // past its end.
  std::vector<char> big(2048, 'x');
  // Calls the validation directly, since a buffer of the test's own is needed in place of the one
  // inside validation.
  EXPECT_EQ(256, ni_validate_custom_template(v.ctx, v.b, v.p, big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_STREQ("HEVC Main Profile does not support 10-bit, auto convert to 8-bit", big.data());
}

// A passing run writes no message, so any byte other than 0 in the buffer would be left from
// before the call. The loop looks at the whole array, not just the first character.
TEST(ValidateMessages, BufferClearedAtEntry)
{
  validation v;
  EXPECT_EQ(0, v.run());
  for (char c : v.err)
    ASSERT_EQ('\0', c);
}

// Each pointer is left out in turn while the others stay valid, so a check that forgets one of
// them shows up as a crash or a wrong code.
TEST(ValidateMessages, NullArgumentsAreRefused)
{
  log_capture logs;
  validation v;
  EXPECT_EQ(-2, ni_validate_custom_template(nullptr, v.b, v.p, v.err, sizeof v.err));
  EXPECT_EQ(-2, ni_validate_custom_template(v.ctx, nullptr, v.p, v.err, sizeof v.err));
  EXPECT_EQ(-2, ni_validate_custom_template(v.ctx, v.b, nullptr, v.err, sizeof v.err));
  // Without a buffer there is nowhere to put a message, so the code and the log line are all a
  // caller gets.
  EXPECT_EQ(-2, ni_validate_custom_template(v.ctx, v.b, v.p, nullptr, sizeof v.err));
  EXPECT_NE(std::string::npos,
            logs.joined().find("ERROR: ni_validate_custom_template() Null pointer parameters passed\n"));
  // The part checks are called directly because the validation refuses null before it gets to
  // them. They must guard themselves for callers that use them on their own.
  EXPECT_EQ(-2, ni_check_common_params(nullptr, v.p, v.err, sizeof v.err));
  EXPECT_EQ(-2, ni_check_ratecontrol_params(nullptr, v.err, sizeof v.err));
  int warned = 0;
  // Valid in everything but the sixth argument, so the refusal can come only from that one.
  EXPECT_EQ(-2, ni_check_level_tier_compliance(41, v.ctx, v.b, v.p, v.err, nullptr, sizeof v.err, &warned, 6));
}

} // namespace
