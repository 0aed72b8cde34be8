/*
 * Drives a small encoder built on the shared encoder base to pin down when pictures are pulled,
 * who owns the source and what is logged at the end. The base pulls one picture while it is being
 * constructed, so a call of the encoder works on a picture already held, turns it into a sample
 * and then pulls the next. An empty picture means end of stream: the encoder reports its summary
 * and returns nothing.
 */
#include <gtest/gtest.h>

#include "plova/exception.h"
#include "plova/video/generated_frame_source.h"
#include "plova/video/video_encoder_base.h"

namespace {

using plova::video::frame_t;

// The counter and the flag are references to locals of the test, because the source is moved into
// the encoder and the flag must still be readable once the source is gone.
class counting_source_t : public plova::video::frame_source_t {
 public:
  counting_source_t(int& pulls, bool& destroyed) : pulls_(pulls), destroyed_(destroyed) {}
  ~counting_source_t() override { destroyed_ = true; }
  frame_t operator()() override {
    ++pulls_;
    // A 2x2 planar picture takes 4 luma and 2 chroma bytes. All 6 hold the pull number, so the
    // second picture is six bytes of 2 and a sample shows which pull it came from.
    return frame_t(2, 2, frame_t::format_t::planar_8bit, uint64_t(pulls_), 10,
                   std::vector<uint8_t>(6, uint8_t(pulls_)), false);
  }

 private:
  int& pulls_;
  bool& destroyed_;
};

// Makes one sample per picture: the picture's bytes.
class test_encoder_t : public plova::video::video_encoder_base_t {
 public:
  test_encoder_t(plova::log_context_t& log, std::unique_ptr<plova::video::frame_source_t> source)
      : video_encoder_base_t(log, std::move(source)), trak_(0, plova::FOURCC_vide) {}
  std::string log_prefix() const override { return "test_encoder: "; }
  plova::trak_t& get_trak() override { return trak_; }
  std::optional<plova::full_sample_t> operator()() override {
    if (current_frame().empty()) {
      report_summary(1u);
      return std::nullopt;
    }
    bucket_writer().write(current_frame().data_.data(), current_frame().data_.size());
    auto data = plova::buckets_split(chain(), bucket_writer().bytes_written());
    // Without the reset, the second split would ask for 12 bytes from a chain holding 6.
    bucket_writer().reset();
    ++sample_count();
    current_frame() = upstream()();
    return plova::full_sample_t(1, 0, 1, {}, std::nullopt, std::move(data),
                                plova::buckets_create());
  }

 private:
  plova::trak_t trak_;
};

TEST(HostEncoderBase, FirstPictureIsPulledAtConstruction) {
  plova::capture_log_t log;
  int pulls = 0;
  bool destroyed = false;
  {
    test_encoder_t encoder(log, std::make_unique<counting_source_t>(pulls, destroyed));
    EXPECT_EQ(pulls, 1);
    auto s1 = encoder();
    ASSERT_TRUE(s1);
    EXPECT_EQ(plova::buckets_flatten(*s1->data_), std::vector<uint8_t>(6, 1));
    EXPECT_EQ(pulls, 2);
    auto s2 = encoder();
    EXPECT_EQ(plova::buckets_flatten(*s2->data_), std::vector<uint8_t>(6, 2));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed) << "the base owns the upstream source";
}

TEST(HostEncoderBase, SummaryAtEndOfStream) {
  plova::capture_log_t log(2);
  plova::video::generated_frames_t config;
  config.count_ = 3;
  test_encoder_t encoder(log, std::make_unique<plova::video::generated_frame_source_t>(config));
  // Three calls give samples; the fourth meets the empty picture, which logs the summary and ends
  // the loop.
  int samples = 0;
  while (encoder()) ++samples;
  EXPECT_EQ(samples, 3);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text_, "test_encoder: encoded 3 samples with sample description 1");
  plova::capture_log_t log1(1);
  EXPECT_THROW(test_encoder_t(log1, nullptr), plova::exception);
}

}  // namespace
