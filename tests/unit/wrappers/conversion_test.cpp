// Pixel-format maps and the conversion of decoded device pictures, on hand-built records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plova/exception.h"
#include "zovoro_utils.h"

using plova::video::frame_t;
using plova::video::wrap_ni_decoder_frame_t;
using format_t = frame_t::format_t;

namespace {

// Compared as a whole with e.function() in the refusal cases, so changing the namespace, a
// parameter type or the constness of to_frame means changing this text as well.
constexpr const char* to_frame_signature =
    "plova::video::frame_t plova::video::wrap_ni_decoder_frame_t::to_frame(uint32_t, uint32_t, "
    "uint64_t, uint32_t) const";

// A decoded picture as the device client hands it over: three planes in one buffer, luma rows
// aligned_width bytes apart, chroma rows the chroma row rounded up to 128 bytes apart. Every byte
// holds a value that depends on its plane, row and column.
struct device_picture_t {
  device_picture_t(uint32_t w, uint32_t h, uint32_t f, uint32_t aw, uint32_t ah)
      : width(w), height(h), factor(f), aligned_width(aw), aligned_height(ah) {}
  uint32_t width, height, factor, aligned_width, aligned_height;
  // Row bytes of one chroma plane: half the width times the bytes per sample, rounded up with
  // integer division. For 720 wide at factor 1, (360 + 127) / 128 = 3, giving 384.
  uint32_t chroma_stride() const { return ((width / 2) * factor + 127) / 128 * 128; }
  // aligned_width is already in bytes, so factor must not be applied again; the 10-bit 1920-wide
  // case passes 3840.
  uint32_t luma_size() const { return aligned_width * aligned_height; }
  uint32_t chroma_size() const { return chroma_stride() * (aligned_height / 2); }

  // The cast keeps the sum modulo 256; value(1, 2, 3) is 83 + 14 + 39 = 136. Since 7 and 13 are
  // odd, a copy that slips by one row or one column changes every byte it yields.
  static uint8_t value(int plane, uint32_t row, uint32_t col) {
    return static_cast<uint8_t>(plane * 83 + row * 7 + col * 13);
  }

  // Backing store for the plane pointers that fill() hands out. The picture must outlive every use
  // of the filled record, and a second fill() may leave earlier pointers dangling.
  std::vector<uint8_t> bytes;
  uint8_t spare = 0;

  // Writes the format, size, plane pointers and plane lengths. Timestamps, crop values and
  // ni_pict_type stay as they were, so tests set those separately.
  void fill(ni_frame_t& f) {
    // Sized before any pointer is taken, because assign may reallocate. A 64x32 8-bit picture
    // needs 2048 luma bytes plus twice 128 * 16, 6144 in all.
    bytes.assign(luma_size() + 2 * chroma_size(), 0);
    uint8_t* planes[3] = {bytes.data(), bytes.data() + luma_size(),
                          bytes.data() + luma_size() + chroma_size()};
    // The pattern runs through the row padding too, so padding bytes copied by mistake show up as
    // mismatches instead of as harmless zeros.
    for (uint32_t r = 0; r < aligned_height; ++r)
      for (uint32_t c = 0; c < aligned_width; ++c) planes[0][r * aligned_width + c] = value(0, r, c);
    for (int p = 1; p < 3; ++p)
      for (uint32_t r = 0; r < aligned_height / 2; ++r)
        for (uint32_t c = 0; c < chroma_stride(); ++c)
          planes[p][r * chroma_stride() + c] = value(p, r, c);
    f.pixel_format = factor == 1 ? NI_PIX_FMT_YUV420P : NI_PIX_FMT_YUV420P10LE;
    f.video_width = width;
    f.video_height = height;
    for (int p = 0; p < 3; ++p) f.p_data[p] = planes[p];
    // The conversion requires a non-null fourth pointer together with a zero fourth length,
    // although the picture has only three planes.
    f.p_data[3] = &spare;
    f.data_len[0] = luma_size();
    f.data_len[1] = f.data_len[2] = chroma_size();
    f.data_len[3] = 0;
  }
};

struct conversion_case {
  const char* name;
  uint32_t width, height, factor, aligned_width, aligned_height;
  // Written out by hand so that the rounding in device_picture_t is checked against an independent
  // number.
  uint32_t expected_chroma_stride;
};

// The instantiated tests run as Layouts/ToFrame, so the plain TEST cases named ToFrame form a
// separate suite and do not clash with this fixture.
class ToFrame : public ::testing::TestWithParam<conversion_case> {};

TEST_P(ToFrame, CopiesEveryRowOfEveryPlaneIntoOnePackedBuffer) {
  const conversion_case& c = GetParam();
  device_picture_t pic{c.width, c.height, c.factor, c.aligned_width, c.aligned_height};
  // Stops here if the source layout is wrong, since the byte comparison below would then prove
  // nothing.
  ASSERT_EQ(pic.chroma_stride(), c.expected_chroma_stride);
  wrap_ni_decoder_frame_t frame(c.factor == 1 ? NI_PIX_FMT_YUV420P : NI_PIX_FMT_YUV420P10LE);
  pic.fill(*frame);
  frame->ni_pict_type = 16;

  // The timestamp needs more than 32 bits, so a narrowing on the way to pts_ would be noticed.
  const frame_t out = frame.to_frame(c.aligned_width, c.aligned_height, 123456789012ull, 90000);
  EXPECT_EQ(out.width_, c.width);
  EXPECT_EQ(out.height_, c.height);
  EXPECT_EQ(out.format_, c.factor == 1 ? format_t::planar_8bit : format_t::planar_16bit);
  EXPECT_EQ(out.pts_, 123456789012ull);
  EXPECT_EQ(out.timescale_, 90000u);
  EXPECT_TRUE(out.key_frame_);
  // Both quarter-size chroma planes add half the luma size. For hd10, 1920 * 1080 * 2 = 4147200
  // luma bytes and 6220800 in total. The size check is fatal because the loops below read exactly
  // that many bytes.
  const std::size_t luma = std::size_t{c.width} * c.height * c.factor;
  ASSERT_EQ(out.data_.size(), luma * 3 / 2);
  EXPECT_EQ(out.data_.capacity(), out.data_.size());  // one allocation of the final size

  // Mismatches are counted so that a broken copy gives one failure instead of one per byte.
  std::size_t mismatches = 0;
  const uint8_t* p = out.data_.data();
  // p moves on without gaps while the expected value uses the source row and column, which proves
  // that the padding was dropped.
  for (uint32_t r = 0; r < c.height; ++r)
    for (uint32_t col = 0; col < c.width * c.factor; ++col)
      mismatches += *p++ != device_picture_t::value(0, r, col);
  // The rows compared are the unpadded ones: sd8 keeps 360 of every 384 bytes, over 288 rows per
  // plane.
  for (int plane = 1; plane < 3; ++plane)
    for (uint32_t r = 0; r < c.height / 2; ++r)
      for (uint32_t col = 0; col < (c.width / 2) * c.factor; ++col)
        mismatches += *p++ != device_picture_t::value(plane, r, col);
  EXPECT_EQ(mismatches, 0u);
}

// hd10 has no padding in any plane, hd8 and sd8 pad only chroma, and the last two pad luma as
// well: small10 uses 352 of 384 luma bytes and 176 of 256 chroma bytes. The names become test name
// suffixes and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ToFrame,
    ::testing::Values(conversion_case{"hd8", 1920, 1080, 1, 1920, 1080, 1024},
                      conversion_case{"hd10", 1920, 1080, 2, 3840, 1080, 1920},
                      conversion_case{"sd8", 720, 576, 1, 720, 576, 384},
                      conversion_case{"wide_rows8", 176, 144, 1, 256, 144, 128},
                      conversion_case{"small10", 176, 144, 2, 384, 144, 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToFrame, KeyPictureOnlyForPictureType16) {
  // 17 also has the bit of value 16 set, so a bit test in place of an equality would fail here.
  for (int type : {0, 1, 3, 16, 17}) {
    device_picture_t pic{64, 32, 1, 64, 32};
    wrap_ni_decoder_frame_t frame(NI_PIX_FMT_YUV420P);
    pic.fill(*frame);
    frame->ni_pict_type = type;
    EXPECT_EQ(frame.to_frame(64, 32, 0, 1).key_frame_, type == 16) << type;
  }
}

TEST(ToFrame, CropOfBottomAndRightEdgeIsAcceptedAndNotApplied) {
  device_picture_t pic{64, 32, 1, 64, 32};
  wrap_ni_decoder_frame_t frame(NI_PIX_FMT_YUV420P);
  pic.fill(*frame);
  // Equal to the height, the largest value accepted; the refusal cases use 33 and 65, one past
  // each limit.
  frame->crop_bottom = 32;
  frame->crop_right = 60;
  const frame_t out = frame.to_frame(64, 32, 0, 1);
  EXPECT_EQ(out.width_, 64u);
  EXPECT_EQ(out.height_, 32u);
}

// One refused record per line of the conversion's checks.
struct refusal_case {
  // Expected from e.line(). Adding or removing source lines above a check in the conversion shifts
  // this number, so both must change together.
  int line;
  // Compared character for character with the reported condition, spacing included.
  const char* condition;
  // Applied after fill(), which would otherwise overwrite most of the damage. A plain function
  // pointer suffices because the lambdas capture nothing.
  void (*spoil)(ni_frame_t&);
  // The defaults fit the 64x32 picture exactly; only the case with surplus rows overrides them.
  uint32_t aligned_width = 64, aligned_height = 32;
};

class ToFrameRefuses : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ToFrameRefuses, NamesTheFailedLine) {
  const refusal_case& c = GetParam();
  device_picture_t pic{64, 32, 1, c.aligned_width, c.aligned_height};
  wrap_ni_decoder_frame_t frame(NI_PIX_FMT_YUV420P);
  pic.fill(*frame);
  c.spoil(*frame);
  try {
    (void)frame.to_frame(c.aligned_width, c.aligned_height, 0, 1);
    FAIL() << "accepted";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.source(), "zovoro_utils/zovoro_utils");
    EXPECT_EQ(e.line(), c.line);
    EXPECT_EQ(e.function(), to_frame_signature);
    EXPECT_EQ(e.condition(), c.condition);
  }
}

// Each change must pass every earlier check to reach its own: height 34 is even, so it gets past
// the parity check and fails only against 32. In the last case fill() uses height 40 too, so all
// lengths agree at 2560 luma bytes, but 32 rows of 64 bytes end at 2048.
INSTANTIATE_TEST_SUITE_P(
    Lines, ToFrameRefuses,
    ::testing::Values(
        refusal_case{236, "ni_frame.dts >= 0", [](ni_frame_t& f) { f.dts = -1; }},
        refusal_case{237, "ni_frame.pts >= 0", [](ni_frame_t& f) { f.pts = NI_NOPTS_VALUE; }},
        refusal_case{238, "ni_frame.video_width > 0", [](ni_frame_t& f) { f.video_width = 0; }},
        refusal_case{239, "ni_frame.video_height > 0", [](ni_frame_t& f) { f.video_height = 0; }},
        refusal_case{240, "ni_frame.video_width % 2 == 0", [](ni_frame_t& f) { f.video_width = 63; }},
        refusal_case{241, "ni_frame.video_height % 2 == 0",
                     [](ni_frame_t& f) { f.video_height = 31; }},
        refusal_case{242, "ni_frame.crop_top == 0", [](ni_frame_t& f) { f.crop_top = 2; }},
        refusal_case{243, "ni_frame.crop_bottom <= ni_frame.video_height",
                     [](ni_frame_t& f) { f.crop_bottom = 33; }},
        refusal_case{244, "ni_frame.crop_left == 0", [](ni_frame_t& f) { f.crop_left = 2; }},
        refusal_case{245, "ni_frame.crop_right <= ni_frame.video_width",
                     [](ni_frame_t& f) { f.crop_right = 65; }},
        refusal_case{246,
                     "ni_frame.pixel_format == NI_PIX_FMT_YUV420P || ni_frame.pixel_format == "
                     "NI_PIX_FMT_YUV420P10LE",
                     [](ni_frame_t& f) { f.pixel_format = NI_PIX_FMT_NV12; }},
        refusal_case{246,
                     "ni_frame.pixel_format == NI_PIX_FMT_YUV420P || ni_frame.pixel_format == "
                     "NI_PIX_FMT_YUV420P10LE",
                     [](ni_frame_t& f) { f.pixel_format = -1; }},
        // An 8-bit picture that the adapter took for 10-bit: twice the row bytes.
        refusal_case{249, "ni_frame.video_width * factor <= aligned_width",
                     [](ni_frame_t& f) { f.pixel_format = NI_PIX_FMT_YUV420P10LE; }},
        refusal_case{250, "ni_frame.video_height <= aligned_height",
                     [](ni_frame_t& f) { f.video_height = 34; }},
        refusal_case{251, "ni_frame.p_data[0] != nullptr", [](ni_frame_t& f) { f.p_data[0] = nullptr; }},
        refusal_case{252, "ni_frame.p_data[1] != nullptr", [](ni_frame_t& f) { f.p_data[1] = nullptr; }},
        refusal_case{253, "ni_frame.p_data[2] != nullptr", [](ni_frame_t& f) { f.p_data[2] = nullptr; }},
        refusal_case{254, "ni_frame.p_data[3] != nullptr", [](ni_frame_t& f) { f.p_data[3] = nullptr; }},
        refusal_case{259, "ni_frame.data_len[0] == src_luma_size", [](ni_frame_t& f) { f.data_len[0] += 1; }},
        refusal_case{260, "ni_frame.data_len[1] == src_chroma_size",
                     [](ni_frame_t& f) { f.data_len[1] -= 128; }},
        refusal_case{261, "ni_frame.data_len[2] == src_chroma_size",
                     [](ni_frame_t& f) { f.data_len[2] = 0; }},
        refusal_case{262, "ni_frame.data_len[3] == 0", [](ni_frame_t& f) { f.data_len[3] = 1; }},
        // Planes with more rows than the picture (a 1088-row buffer for a 1080-row picture).
        refusal_case{283, "src == ni_frame.p_data[0] + ni_frame.data_len[0]", [](ni_frame_t&) {}, 64,
                     40}));

TEST(ToFrameRefuses, WrappingDeviceSizesNeverReachTheCopy) {
  // 65536 x 65537 wraps to 65536 in 32 bits; the planes hold only 65536 bytes, so a wrapped size
  // check would let the row copies run far past them.
  std::vector<uint8_t> plane(65536), chroma(128 * 32768);
  uint8_t spare = 0;
  wrap_ni_decoder_frame_t frame(NI_PIX_FMT_YUV420P);
  // Small enough to fit the huge aligned sizes, so the size limits pass and the luma length
  // decides.
  frame->video_width = 256;
  frame->video_height = 4;
  frame->p_data[0] = plane.data();
  // Sharing one buffer is enough, as the record is refused before any plane is copied.
  frame->p_data[1] = frame->p_data[2] = chroma.data();
  frame->p_data[3] = &spare;
  frame->data_len[0] = 65536;
  // The true chroma size: 128 bytes per row times 65537 / 2 = 32768 rows. With chroma correct,
  // only the luma length can cause the refusal.
  frame->data_len[1] = frame->data_len[2] = 128 * 32768;
  try {
    (void)frame.to_frame(65536, 65537, 0, 1);
    FAIL() << "accepted";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.line(), 259);
  }
}

TEST(PixelFormats, HostToDeviceAndBack) {
  EXPECT_EQ(plova::video::to_ni_pixel_format(format_t::semi_planar_8bit), NI_PIX_FMT_NV12);
  EXPECT_EQ(plova::video::to_ni_pixel_format(format_t::planar_8bit), NI_PIX_FMT_YUV420P);
  EXPECT_EQ(plova::video::to_ni_pixel_format(format_t::planar_16bit), NI_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(plova::video::from_ni_pixel_format(NI_PIX_FMT_YUV420P), format_t::planar_8bit);
  EXPECT_EQ(plova::video::from_ni_pixel_format(NI_PIX_FMT_YUV420P10LE), format_t::planar_16bit);
  EXPECT_EQ(plova::video::from_ni_pixel_format(NI_PIX_FMT_NV12), format_t::semi_planar_8bit);
}

TEST(PixelFormats, RefusedValues) {
  EXPECT_THROW(plova::video::to_ni_pixel_format(static_cast<format_t>(3)), plova::exception);
  // The second value shows that the message prints the number as signed. Spelling out the pair
  // type once lets the second braced element convert to it.
  for (auto [value, text] : {std::pair<uint32_t, const char*>{3, "3"}, {0xFFFFFFFFu, "-1"}}) {
    try {
      (void)plova::video::from_ni_pixel_format(value);
      FAIL() << value;
    } catch (const plova::exception& e) {
      // Differs from the 13 of a failed conversion check, so callers can tell an unknown format
      // from a bad record.
      EXPECT_EQ(e.code(), 92);
      EXPECT_EQ(e.text(), std::string("Unexpected zovoro pixel format ") + text);
    }
  }
}

}  // namespace
