// Real clips through the Annex B sample source and the host's codec decoder bases: what the bases
// hand to a decoder is the original stream again, with the source's times.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/startcode.h"
#include "plova/video/avc_decoder_base.h"
#include "plova/video/hvc_decoder_base.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Stands in for a real decoder by implementing the virtual hooks of either base and recording what
// arrives, so the test can compare it once the input has run out. Nothing is decoded, and
// operator() returns an empty frame.
template <typename Base>
class collecting_decoder_t : public Base {
public:
  using Base::Base;
  plova::video::frame_t operator()() override { return {}; }
  std::string log_prefix() const override { return "clip: "; }
  void set_dts(uint64_t v) override { dts_.push_back(v); }
  void set_pts(uint64_t v) override { pts_.push_back(v); }
  uint64_t get_dts() const override { return dts_.empty() ? 0 : dts_.back(); }
  uint64_t get_pts() const override { return pts_.empty() ? 0 : pts_.back(); }
  // Appends and never clears, so after a drain this holds the data of all samples joined in the
  // order they were handed over.
  void append_bitstream(const uint8_t* p, std::size_t n) override { bitstream_.insert(bitstream_.end(), p, p + n); }
  bool bitstream_empty() const override { return bitstream_.empty(); }

  // The this-> is required because both calls name members of a base that depends on the template
  // parameter.
  void drain()
  {
    while (this->has_pending_sample()) this->read_input();
  }

  std::vector<uint64_t> dts_, pts_;
  bytes_t bitstream_;
};

// Compares streams by their units without start codes, so a three-byte start code coming back as a
// four-byte one is no difference.
std::vector<bytes_t> nal_list(const bytes_t& es)
{
  std::vector<bytes_t> out;
  plova::for_each_nal_unit(es.data(), es.data() + es.size(), [&](auto s, auto e) { out.emplace_back(s, e); });
  return out;
}

// The times the source gives its samples: dts by durations, pts = dts + offset.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> source_times(const bytes_t& es, uint32_t fourcc)
{
  plova::annexb_sample_source_t source(es, fourcc);
  std::vector<uint64_t> dts, pts;
  uint64_t t = 0;
  while (auto s = source()) {
    // Recorded before the duration is added, so the first dts is 0. With durations 40 and 40 and
    // offsets 80 and 0, dts is 0, 40 and pts is 80, 40.
    dts.push_back(t);
    pts.push_back(t + s->composition_offset_);
    t += s->duration_;
  }
  return {dts, pts};
}

template <typename Base>
void check(const char* file, uint32_t fourcc)
{
  SCOPED_TRACE(file);
  const bytes_t es = codec_test::read_file(codec_test::fixture_path(file));
  plova::capture_log_t log(2);
  collecting_decoder_t<Base> decoder(log, std::make_unique<plova::annexb_sample_source_t>(es, fourcc));
  decoder.drain();
  EXPECT_EQ(nal_list(decoder.bitstream_), nal_list(es));
  // The decoder owns and uses up its source, so a second one over the same bytes supplies the
  // expected times. This checks that the bases pass times through unchanged, not that the source
  // picks the right ones.
  const auto [dts, pts] = source_times(es, fourcc);
  EXPECT_EQ(decoder.dts_, dts);
  EXPECT_EQ(decoder.pts_, pts);
}

TEST(DecoderBaseWithClips, AvcTracksComeBackAsTheStream)
{
  check<plova::video::avc_decoder_base_t>("avc_high_bt709.h264", plova::FOURCC_avc1);
  check<plova::video::avc_decoder_base_t>("avc_main.h264", plova::FOURCC_avc3);
  check<plova::video::avc_decoder_base_t>("avc_high_interlaced.h264", plova::FOURCC_dva1);
}

TEST(DecoderBaseWithClips, HevcTracksComeBackAsTheStream)
{
  check<plova::video::hvc_decoder_base_t>("hevc_main.h265", plova::FOURCC_hvc1);
  check<plova::video::hvc_decoder_base_t>("hevc_main10_pq_high_tier.h265", plova::FOURCC_dvh1);
}

}  // namespace
