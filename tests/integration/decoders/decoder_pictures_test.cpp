// Decoded pictures through the adapters' factories on a simulated card: equal to a software
// decode, in presentation order at the samples' times, closed by the end picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "plova/exception.h"
#include "sim_fixture.h"

namespace zovoro::test {
namespace {

// ffmpeg's software decode, planar, in presentation order.
std::vector<uint8_t> reference_decode(const std::string& file, bool ten_bit) {
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's reference.
  const std::string out = std::string(getenv("ZOVORO_SIM_ROOT") ? getenv("ZOVORO_SIM_ROOT") : "/tmp") + "/ref." +
                          std::to_string(getpid()) + ".yuv";
  const RunResult r = run_program({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", fixture(file), "-f", "rawvideo",
                                   "-pix_fmt", ten_bit ? "yuv420p10le" : "yuv420p", out});
  // A failed ffmpeg run gives an empty vector, which cannot equal the decoded pixels, so the
  // comparison fails instead of passing on a stale file.
  std::vector<uint8_t> bytes = r.status == 0 ? read_file(out) : std::vector<uint8_t>{};
  unlink(out.c_str());
  return bytes;
}

struct stream_case_t {
  const char* file;
  bool ten_bit;
};

// gtest finds this by its name and uses it to show the parameter in failure output.
void PrintTo(const stream_case_t& c, std::ostream* os) { *os << c.file; }

class DecoderStreams : public SimTest, public ::testing::WithParamInterface<stream_case_t> {};

TEST_P(DecoderStreams, PicturesEqualASoftwareDecodeAtTheSampleTimes) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is needed for the reference decode";
  const stream_case_t& c = GetParam();
  const recorded_t rec = record(c.file);
  const uint32_t timescale = rec.trak.mdhd_.timescale_;
  // Presentation times of the samples, sorted.
  std::vector<uint64_t> times;
  uint64_t dts = 0;
  for (const auto& s : rec.samples) {
    // The signed step lets a negative offset subtract through unsigned wrap-around: dts 3000 with
    // an offset of -1000 gives 2000.
    times.push_back(dts + static_cast<uint64_t>(static_cast<int64_t>(s.cto)));
    dts += s.duration;
  }
  // Samples are stored in decoding order but pictures come out in presentation order, so only the
  // sorted times can be compared by index.
  std::sort(times.begin(), times.end());

  plova::capture_log_t log(3);
  auto decoder = create(log, c.file, replay(rec));
  const std::vector<frame_t> frames = drain(*decoder);
  // One more than the samples, for the end picture. It must be an ASSERT because the loop below
  // indexes frames by sample number.
  ASSERT_EQ(frames.size(), rec.samples.size() + 1) << log.text();
  const auto format = c.ten_bit ? frame_t::format_t::planar_16bit : frame_t::format_t::planar_8bit;
  std::vector<uint8_t> pixels;
  for (std::size_t n = 0; n < rec.samples.size(); ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    EXPECT_EQ(frames[n].width_, 176u);
    EXPECT_EQ(frames[n].height_, 144u);
    EXPECT_EQ(frames[n].format_, format);
    EXPECT_EQ(frames[n].timescale_, timescale);
    EXPECT_EQ(frames[n].pts_, times[n]);
    // The pictures are joined without gaps, as ffmpeg writes its raw output, so one comparison
    // covers them all.
    pixels.insert(pixels.end(), frames[n].data_.begin(), frames[n].data_.end());
  }
  EXPECT_TRUE(frames[0].key_frame_);
  // The end picture has no size but keeps the stream's format, and its time lies after the last
  // picture's.
  const frame_t& end = frames.back();
  EXPECT_EQ(end.width_, 0u);
  EXPECT_EQ(end.height_, 0u);
  EXPECT_EQ(end.format_, format);
  EXPECT_GT(end.pts_, times.back());
  // Compared as a plain bool so that a mismatch does not make gtest print both pixel buffers.
  EXPECT_TRUE(pixels == reference_decode(c.file, c.ten_bit)) << "pixels differ from ffmpeg's decode";
  const std::string prefix = is_avc(c.file) ? "video_decoder_avc_zovoro: " : "video_decoder_hvc_zovoro: ";
  EXPECT_TRUE(log.contains(prefix + "out [0] pts=")) << log.text();
  // Pictures are numbered from 0, so with N samples the last is N-1 and the flush line carries N.
  EXPECT_TRUE(log.contains(prefix + "flush [" + std::to_string(rec.samples.size()) + "] pts=" + std::to_string(end.pts_)))
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecoderStreams,
                         ::testing::Values(stream_case_t{"avc_main.h264", false}, stream_case_t{"avc_high10_pq.h264", true},
                                           stream_case_t{"hevc_main.h265", false},
                                           stream_case_t{"hevc_main10_pq_high_tier.h265", true}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the name
                           // is cut at the first dot: avc_main.h264 becomes avc_main.
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

class DecoderPictures : public SimTest {};

TEST_F(DecoderPictures, ANegativeTimeFailsThePicture) {
  const recorded_t rec = record("avc_main.h264");
  // Times past 2^63 travel to the device as negative signed times and come back so.
  const uint64_t base = uint64_t{1} << 63 | 4096;
  plova::capture_log_t log(2);
  auto decoder = plova::video::create_zovoro_avc_decoder(
      log, std::make_unique<host_test::memory_sample_source_t>(rec.trak, rec.samples, base));
  try {
    drain(*decoder);
    FAIL() << "a picture with a negative time was returned";
  } catch (const plova::exception& e) {
    expect_check(e, "avc", 109, "ni_frame->pts >= 0");
    // The whole signature is compared, and {anonymous} is GCC's spelling of an unnamed namespace;
    // another compiler may spell it differently.
    EXPECT_EQ(e.function(), "virtual plova::video::frame_t plova::video::{anonymous}::zovoro_avc_decoder_t::operator()()");
  }
}

TEST_F(DecoderPictures, PicturesSmallerThanTheEntryFailTheCheck) {
  // The entry promises more columns or rows than the stream's pictures have (luma rows of the
  // 176-wide stream are 256 bytes apart).
  struct row {
    uint16_t width, height;
    int line;
    const char* condition;
  };
  // Each row breaks one dimension only, so that it reaches its own check: 272 exceeds even the
  // 256-byte row distance, while 160 exceeds the 144 rows with the width left right.
  for (const row& r : {row{272, 144, 120, "(*ni_context_)->active_video_width >= width_"},
                       row{176, 160, 121, "(*ni_context_)->active_video_height >= height_"}}) {
    SCOPED_TRACE(r.condition);
    recorded_t rec = record("hevc_main.h265");
    // Changes the entry inside this round's own recording, before replay hands it to the decoder;
    // rec is made anew for each row, so the rows do not affect each other.
    auto& entry = dynamic_cast<plova::video_sample_entry_t&>(plova::get_sample_entry(rec.trak, 1));
    entry.width_ = r.width;
    entry.height_ = r.height;
    plova::capture_log_t log(2);
    auto decoder = plova::video::create_zovoro_hvc_decoder(log, replay(rec));
    try {
      drain(*decoder);
      ADD_FAILURE() << "pictures of another size were returned";
    } catch (const plova::exception& e) {
      expect_check(e, "hvc", r.line, r.condition);
    }
  }
}

}  // namespace
}  // namespace zovoro::test
