/*
 * Exercises the codec-independent decoder base through a subclass that records each hook call and
 * every delivered byte. The base holds one sample read ahead; read_input passes that sample
 * through the hooks and fetches the next one. A change of sample entry is announced before the
 * sample that uses it, which lets the subclass install the matching Annex B configuration in time.
 * The tests compare hook order, times and bytes, then cover corrupt input, refused times and
 * entries, and the end time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plova/exception.h"
#include "plova/video/video_decoder_base.h"
#include "test_sources.h"

namespace {

using host_test::length_prefixed;
using host_test::memory_sample_source_t;
using plova::video::frame_t;

// A decoder of the test's own codec: the entry's width selects its parameter sets.
class recording_decoder_t : public plova::video::video_decoder_base_t {
 public:
  // nal_length_size must equal the size the test gave length_prefixed, because it is what the base
  // uses to split the samples.
  recording_decoder_t(plova::log_context_t& log, std::unique_ptr<plova::sample_source_t> source,
                      unsigned nal_length_size = 4)
      : video_decoder_base_t(log, std::move(source)), nal_length_size_(nal_length_size) {}

  frame_t operator()() override { return {}; }
  std::string log_prefix() const override { return "test_decoder: "; }
  // Logging the value along with the call lets one comparison cover both hook order and time
  // arithmetic.
  void set_dts(uint64_t v) override { events.push_back("dts " + std::to_string(v)); dts_ = v; }
  void set_pts(uint64_t v) override { events.push_back("pts " + std::to_string(v)); pts_ = v; }
  uint64_t get_dts() const override { return dts_; }
  uint64_t get_pts() const override { return pts_; }
  void append_bitstream(const uint8_t* p, std::size_t n) override {
    bitstream.insert(bitstream.end(), p, p + n);
  }
  bool bitstream_empty() const override { return bitstream.empty(); }
  void ignored_hook_1(const plova::full_sample_t&) override { events.push_back("begin"); }
  void ignored_hook_2(const plova::full_sample_t&) override { events.push_back("end"); }
  void log_new_sample_entry(const plova::sample_entry_t& e) override {
    events.push_back("log entry " + plova::fourcc_to_string(e.get_fourcc()));
  }
  void on_sample_entry_change(const plova::sample_entry_t& e) override {
    const auto& video = dynamic_cast<const plova::video_sample_entry_t&>(e);
    events.push_back("entry " + std::to_string(video.width_));
    annexb_config_t config;
    config.nal_length_size = nal_length_size_;
    // Already in Annex B form, start codes included. The low byte of the width marks which entry
    // the sets came from: width 0x11 gives 0x67, 0x11.
    config.parameter_sets = {0, 0, 0, 1, 0x67, uint8_t(video.width_ & 0xff), 0, 0, 0, 1, 0x68, 0xce};
    set_annexb_config(std::move(config));
  }
  void process_sample(const plova::full_sample_t& s) override {
    events.push_back("sample");
    // Conversion and delivery are left to the base, which puts pending parameter sets in front of
    // the sample.
    deliver_annexb(s);
  }

  using video_decoder_base_t::end_offset;
  using video_decoder_base_t::end_time;
  using video_decoder_base_t::has_pending_sample;
  using video_decoder_base_t::input_timescale;
  using video_decoder_base_t::log_decoded_sample_count;
  using video_decoder_base_t::output_time_offset;
  using video_decoder_base_t::pending_composition_offset;
  using video_decoder_base_t::read_input;

  std::vector<std::string> events;
  std::vector<uint8_t> bitstream;

 private:
  unsigned nal_length_size_;
  uint64_t dts_ = 0, pts_ = 0;
};

// Samples refer to these entries by a number starting at 1: entry 1 has width 17 (0x11) and entry
// 2 has width 34 (0x22).
plova::trak_t two_entry_track() {
  plova::trak_t trak(1, plova::FOURCC_vide);
  trak.mdhd_.timescale_ = 90000;
  plova::upsert(trak, plova::video_sample_entry_t(plova::FOURCC_avc1, 0x11, 16), {});
  plova::upsert(trak, plova::video_sample_entry_t(plova::FOURCC_avc1, 0x22, 16), {});
  return trak;
}

const std::vector<uint8_t> sc = {0, 0, 0, 1};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HostDecoderBase, HookSequenceWithParameterSetsFirstAndAfterEntryChange) {
  plova::capture_log_t log;
  // Counts reads of the source, to show how far ahead the decoder fetches.
  int pulls = 0;
  auto source = std::make_unique<memory_sample_source_t>(
      two_entry_track(),
      std::vector<host_test::memory_sample_t>{
          {length_prefixed({{0x65, 1, 2}, {0x06, 9}}), 3000, 6000, 1},
          {length_prefixed({{0x41, 3}}), 3000, -3000, 1},
          {length_prefixed({{0x41, 4}, {}}), 3000, 0, 2},
      },
      1000, &pulls);
  recording_decoder_t decoder(log, std::move(source));
  EXPECT_TRUE(decoder.events.empty()) << "no hook runs during construction";
  // The constructor has already fetched the first sample, which is why its composition offset is
  // known before any read_input.
  EXPECT_EQ(pulls, 1);
  ASSERT_TRUE(decoder.has_pending_sample());
  EXPECT_EQ(decoder.pending_composition_offset(), 6000);
  EXPECT_EQ(decoder.input_timescale(), 90000u);
  EXPECT_EQ(decoder.output_time_offset(), 0u);

  decoder.read_input();
  // The source starts at 1000, so the first sample has dts 1000 and pts 1000 + 6000 = 7000. The
  // entry hooks come before "begin".
  EXPECT_EQ(decoder.events, (std::vector<std::string>{"log entry avc1", "entry 17", "begin",
                                                      "dts 1000", "pts 7000", "sample", "end"}));
  EXPECT_EQ(decoder.bitstream,
            cat({sc, {0x67, 0x11}, sc, {0x68, 0xce}, sc, {0x65, 1, 2}, sc, {0x06, 9}}));
  // Now describes the second sample, fetched during the read that delivered the first.
  EXPECT_EQ(decoder.pending_composition_offset(), -3000);

  decoder.events.clear();
  decoder.bitstream.clear();
  decoder.read_input();
  // dts is 1000 + 3000 = 4000, and the negative offset puts pts at 4000 - 3000 = 1000, earlier
  // than dts. No entry hooks run, as the entry is the same.
  EXPECT_EQ(decoder.events,
            (std::vector<std::string>{"begin", "dts 4000", "pts 1000", "sample", "end"}));
  EXPECT_EQ(decoder.bitstream, cat({sc, {0x41, 3}})) << "parameter sets only once per entry";

  decoder.events.clear();
  decoder.bitstream.clear();
  decoder.read_input();
  EXPECT_EQ(decoder.events.front(), "log entry avc1");
  EXPECT_EQ(decoder.events[1], "entry 34");
  // The third sample's empty unit still gets a start code, hence the bare one at the end.
  EXPECT_EQ(decoder.bitstream, cat({sc, {0x67, 0x22}, sc, {0x68, 0xce}, sc, {0x41, 4}, sc}));
  EXPECT_FALSE(decoder.has_pending_sample());
  // The start time plus all durations: 1000 + 3 * 3000.
  EXPECT_EQ(decoder.end_time(), 10000u);
  EXPECT_EQ(decoder.end_offset(), 0);
  // With nothing pending, reading on and asking for the pending offset both throw, so callers have
  // to check has_pending_sample first.
  EXPECT_THROW(decoder.read_input(), plova::exception);
  EXPECT_THROW(decoder.pending_composition_offset(), plova::exception);

  decoder.log_decoded_sample_count();
  EXPECT_TRUE(log.contains("test_decoder: decoded 3 samples"));
}

TEST(HostDecoderBase, TwoByteLengths) {
  plova::capture_log_t log;
  auto source = std::make_unique<memory_sample_source_t>(
      two_entry_track(), std::vector<host_test::memory_sample_t>{
                             {length_prefixed({{0x65, 7}, {0x41}}, 2), 1, 0, 1}});
  recording_decoder_t decoder(log, std::move(source), 2);
  decoder.read_input();
  EXPECT_EQ(decoder.bitstream, cat({sc, {0x67, 0x11}, sc, {0x68, 0xce}, sc, {0x65, 7}, sc, {0x41}}));
}

TEST(HostDecoderBase, CorruptSamplesAreRefusedBeforeAnyByteIsDelivered) {
  // All three are read with four-byte lengths. The second starts with a valid unit, so it shows
  // that the whole sample is checked before delivery. In the third, adding the length to the
  // offset in 32 bits would wrap: 4 + 0xffffffff = 3.
  const std::vector<std::vector<uint8_t>> corrupt = {
      {0, 0, 0, 9, 0x65, 1},          // length past the end
      {0, 0, 0, 1, 0x65, 0, 0},       // two bytes left, less than a length field
      {0xff, 0xff, 0xff, 0xff, 0x65}, // huge length
  };
  for (const auto& bytes : corrupt) {
    plova::capture_log_t log;
    auto source = std::make_unique<memory_sample_source_t>(
        two_entry_track(), std::vector<host_test::memory_sample_t>{{bytes, 1, 0, 1}});
    recording_decoder_t decoder(log, std::move(source));
    try {
      decoder.read_input();
      ADD_FAILURE() << "accepted";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92);
    }
    // Not even the parameter sets may have gone out, although this is the first sample of its
    // entry.
    EXPECT_TRUE(decoder.bitstream.empty());
  }
}

TEST(HostDecoderBase, RefusesNegativeTimesAndUnknownEntries) {
  {
    plova::capture_log_t log;
    auto source = std::make_unique<memory_sample_source_t>(
        two_entry_track(),
        std::vector<host_test::memory_sample_t>{{length_prefixed({{0x65}}), 1, -1, 1}});
    recording_decoder_t decoder(log, std::move(source));
    // The sample decodes at 0 with offset -1, which would give a pts below zero.
    EXPECT_THROW(decoder.read_input(), plova::exception);
  }
  {
    plova::capture_log_t log;
    auto source = std::make_unique<memory_sample_source_t>(
        two_entry_track(),
        std::vector<host_test::memory_sample_t>{{length_prefixed({{0x65}}), 1, 0, 3}});
    recording_decoder_t decoder(log, std::move(source));
    // The sample names entry 3, but the track has two.
    EXPECT_THROW(decoder.read_input(), plova::exception);
  }
  plova::capture_log_t log;
  // A null source is refused by the constructor itself, not at the first read.
  EXPECT_THROW(recording_decoder_t(log, nullptr), plova::exception);
}

// The decoders time their end picture as end_time() plus the pending sample's composition offset,
// or plus end_offset() when nothing is pending; an encoder downstream needs that time to lie after
// every picture, also when the last sample in decode order is not the last one shown.
TEST(HostDecoderBase, EndPictureTimeFollowsEveryPresentedSample) {
  // Each expected end is the largest dts + offset + duration. In "reordered" that is P3 with 10 +
  // 30 + 10 = 50, although the durations add up to only 40.
  struct case_t {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> samples;  // duration, composition offset
    uint64_t end;                                        // end_time() + end_offset()
  } cases[] = {
      {"in order", {{10, 0}, {10, 0}, {10, 0}}, 30},
      // Decode order I0 P3 B1 B2 with non-negative offsets: P3 is shown last, at 40.
      {"reordered", {{10, 10}, {10, 30}, {10, 0}, {10, 0}}, 50},
      // The same with the offsets moved down by one picture.
      {"negative offsets", {{10, 0}, {10, 20}, {10, -10}, {10, -10}}, 40},
      {"one sample", {{7, 5}}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<host_test::memory_sample_t> samples;
    for (const auto& [duration, cto] : c.samples)
      samples.push_back({length_prefixed({{0x41}}), duration, cto, 1});
    plova::capture_log_t log;
    recording_decoder_t decoder(
        log, std::make_unique<memory_sample_source_t>(two_entry_track(), samples));
    uint64_t dts = 0, last_shown = 0;
    for (const auto& [duration, cto] : c.samples) {
      // While a sample is pending, end_time() is its dts, the sum of the durations already
      // delivered.
      EXPECT_EQ(decoder.end_time() + int64_t(decoder.pending_composition_offset()),
                dts + int64_t(cto))
          << "with a sample pending: that sample's time";
      decoder.read_input();
      // The signed offset is converted to unsigned for the sum, and wraparound still gives the
      // right result: 20 + (-10) = 10.
      last_shown = std::max<uint64_t>(last_shown, dts + int64_t(cto));
      dts += duration;
    }
    ASSERT_FALSE(decoder.has_pending_sample());
    const uint64_t end = decoder.end_time() + int64_t(decoder.end_offset());
    EXPECT_EQ(end, c.end);
    // Strictly greater, because an end time equal to the last picture's would give two pictures
    // the same time.
    EXPECT_GT(end, last_shown);
  }
}

TEST(HostDecoderBase, EmptyInputHasNothingPending) {
  plova::capture_log_t log;
  recording_decoder_t decoder(
      log, std::make_unique<memory_sample_source_t>(two_entry_track(),
                                                    std::vector<host_test::memory_sample_t>{}));
  // The read-ahead in the constructor found no sample, and the end time stays at the source's
  // start, 0.
  EXPECT_FALSE(decoder.has_pending_sample());
  EXPECT_EQ(decoder.end_time(), 0u);
}

}  // namespace
