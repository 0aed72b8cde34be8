// Pictures through an encoder plug-in and back through a decoder plug-in, on a simulated card with
// real codecs: the decoder reads the encoder's own track (entry, durations, composition offsets),
// as it would read it from a file, and must return every picture at its time, in order, close to
// the source.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plova/avc/avc_sample_entry.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/plugin.h"
#include "plova/sample_source.h"
#include "plova/trak.h"
#include "plova/video/generated_frame_source.h"
#include "sim_fixture.h"

namespace zovoro::test {
namespace {

using plova::video::frame_t;

// Replays recorded samples of a track.
class replay_source_t : public plova::sample_source_t {
 public:
  // Takes both by value and moves them in, so the source owns its samples and does not depend on
  // the encoder that made them.
  replay_source_t(plova::trak_t trak, std::vector<plova::full_sample_t> samples)
      : trak_(std::move(trak)), samples_(std::move(samples)) {}
  plova::trak_t& get_trak() override { return trak_; }
  // Hands the samples out in stored order. Each is moved out, so one object can be replayed only
  // once; after the last, every call returns nullopt.
  std::optional<plova::full_sample_t> operator()() override {
    if (next_ == samples_.size()) return std::nullopt;
    return std::move(samples_[next_++]);
  }

 private:
  plova::trak_t trak_;
  std::vector<plova::full_sample_t> samples_;
  std::size_t next_ = 0;
};

// Pools the squared error over all samples of all planes. The format of a decides how both are
// read, so b must have the same format and at least as many bytes. With 8-bit data and every
// sample off by 8, the mean is 64 and the result 10 * log10(65025 / 64), about 30.1; off by 9
// gives about 29.1.
double psnr(const frame_t& a, const frame_t& b) {
  const unsigned bytes = a.format_ == frame_t::format_t::planar_16bit ? 2 : 1;
  const double peak = bytes == 2 ? 1023.0 : 255.0;
  double sum = 0;
  const std::size_t n = a.data_.size() / bytes;
  for (std::size_t i = 0; i < n; ++i) {
    // Sixteen-bit samples are stored low byte first: bytes 0x34, 0x02 give 0x234, or 564.
    const int x = bytes == 2 ? a.data_[2 * i] | a.data_[2 * i + 1] << 8 : a.data_[i];
    const int y = bytes == 2 ? b.data_[2 * i] | b.data_[2 * i + 1] << 8 : b.data_[i];
    sum += double(x - y) * (x - y);
  }
  // Equal pictures have no error to divide by, so they get a fixed 99, well above the floor the
  // test uses.
  return sum == 0 ? 99.0 : 10 * std::log10(peak * peak / (sum / static_cast<double>(n)));
}

// The name ends up in the test name and the codec in the library file name, so both are limited to
// what those allow.
struct trip_t {
  const char* name;
  const char* codec;  // avc or hvc
  bool ten_bit;
  uint32_t width, height;
};

void PrintTo(const trip_t& t, std::ostream* os) { *os << t.name; }

std::string plugin(const std::string& direction, const std::string& codec) {
  return std::string(ZOVORO_PLUGIN_DIR) + "/libplova_video_" + direction + "_" + codec + "_zovoro_1_15_28.so";
}

std::unique_ptr<plova::video_sample_entry_t> requested_entry(const trip_t& t) {
  std::unique_ptr<plova::video_sample_entry_t> entry;
  if (std::string(t.codec) == "avc") {
    auto avc = std::make_unique<plova::avc::avc_sample_entry_t>(plova::FOURCC_avc1, t.width, t.height);
    // The profile follows the bit depth: High 10 or High here, Main 10 or Main for HEVC below. It
    // has to agree with the picture format the test generates.
    avc->avcC_.AVCProfileIndication_ = t.ten_bit ? 110 : 100;
    avc->avcC_.AVCLevelIndication_ = 30;
    entry = std::move(avc);
  } else {
    auto hevc = std::make_unique<plova::hvc::hevc_sample_entry_t>(plova::FOURCC_hvc1, t.width, t.height);
    hevc->hvcC_.general_profile_idc_ = t.ten_bit ? 2 : 1;
    hevc->hvcC_.general_level_idc_ = 90;
    entry = std::move(hevc);
  }
  // Must match the generated pictures, which last 1 tick of a timescale of 30.
  entry->framerate_ = plova::framerate_t{30, 1};
  entry->bitrate_ = 600000;
  return entry;
}

class RoundTrip : public SimTest, public ::testing::WithParamInterface<trip_t> {};

TEST_P(RoundTrip, EveryPictureAtItsTimeInOrderAboveThePsnrFloor) {
  const trip_t& t = GetParam();
  plova::video::generated_frames_t g;
  g.width_ = t.width;
  g.height_ = t.height;
  g.count_ = 16;
  g.timescale_ = 30;
  g.duration_ = 1;
  g.format_ = t.ten_bit ? frame_t::format_t::planar_16bit : frame_t::format_t::planar_8bit;

  plova::capture_log_t log(2);
  plova::plugin_context_t context(log);
  plova::plugin_library_t encoder_library(plugin("encoder", t.codec));
  plova::plugin_library_t decoder_library(plugin("decoder", t.codec));

  std::vector<plova::full_sample_t> samples;
  // Declared outside the block because the encoder is destroyed at its end, while the decoder
  // still needs the track.
  std::optional<plova::trak_t> trak;
  {
    std::unique_ptr<plova::video::frame_source_t> source = std::make_unique<plova::video::generated_frame_source_t>(g);
    const auto entry = requested_entry(t);
    auto encoder = encoder_library.encoder_factory().create(context, std::move(source), *entry, plova::plugin_options_t());
    while (auto sample = (*encoder)()) samples.push_back(std::move(*sample));
    trak = encoder->get_trak();
  }
  // One sample per picture, so nothing was dropped or left inside the encoder when it signalled
  // the end.
  ASSERT_EQ(samples.size(), g.count_);
  const uint32_t timescale = trak->mdhd_.timescale_;
  // With a timescale of 0, the time check below would compare against 0 for every picture and
  // prove nothing.
  ASSERT_GT(timescale, 0u);

  std::unique_ptr<plova::sample_source_t> upstream = std::make_unique<replay_source_t>(*trak, std::move(samples));
  auto decoder = decoder_library.decoder_factory().create(context, std::move(upstream), plova::plugin_options_t());
  std::vector<frame_t> pictures;
  for (;;) {
    frame_t f = (*decoder)();
    // An empty frame marks the end of the stream. It is checked but not stored, so it does not
    // count as a picture.
    if (f.empty()) {
      ASSERT_FALSE(pictures.empty());
      EXPECT_EQ(f.width_, 0u);
      EXPECT_EQ(f.height_, 0u);
      EXPECT_EQ(f.format_, g.format_) << "the end picture has the stream's format";
      EXPECT_GT(f.pts_, pictures.back().pts_) << "the end picture follows the last one";
      break;
    }
    // Keeps the loop from running on if the decoder never signals its end; the exact count is
    // checked after the loop.
    ASSERT_LE(pictures.size(), g.count_) << "more pictures than samples";
    pictures.push_back(std::move(f));
  }
  ASSERT_EQ(pictures.size(), g.count_);
  for (uint32_t n = 0; n < g.count_; ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    const frame_t& p = pictures[n];
    EXPECT_EQ(p.width_, t.width);
    EXPECT_EQ(p.height_, t.height);
    EXPECT_EQ(p.format_, g.format_);
    EXPECT_EQ(p.timescale_, timescale);
    // The picture's time in the source's terms: n durations of 1/30 s.
    EXPECT_EQ(p.pts_ * g.timescale_, uint64_t{n} * g.duration_ * timescale);
    if (n == 0) {
      EXPECT_TRUE(p.key_frame_);
    }
    // The encoder consumed the original pictures, so picture n is generated again from the same
    // settings.
    const frame_t source = plova::video::generated_frame_source_t::make_frame(g, n);
    // Fatal, because psnr() indexes both pictures by the size of the first.
    ASSERT_EQ(p.data_.size(), source.data_.size());
    EXPECT_GT(psnr(p, source), 30.0);
  }
}

// The ten-bit row is the one that exercises the 16-bit picture format and the two-byte path of
// psnr().
const trip_t trips[] = {
    {"avc_high_176x144", "avc", false, 176, 144},
    {"hevc_main_176x144", "hvc", false, 176, 144},
    {"hevc_main10_352x288", "hvc", true, 352, 288},
};

INSTANTIATE_TEST_SUITE_P(Plugins, RoundTrip, ::testing::ValuesIn(trips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zovoro::test
