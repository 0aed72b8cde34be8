// The pull loop against the scripted device: samples, durations, composition offsets, flags,
// back-pressure, the end of stream and the packet-metadata faults.
#include <deque>
#include <functional>

#include "encoder_support.h"
#include "progress_clock.h"

namespace enc_test {
namespace {

// The sample flags expected for frame types 0 and 3 (intra) and for 1 and 2 (predicted).
constexpr uint32_t intra = 0x00040018;
constexpr uint32_t predicted = 0x000C0804;

class Pull : public EncoderTest {
 protected:
  // By default three pictures 3000 apart, the last lasting until end. The header is scripted first
  // because construction reads it. A test that resets the device must do so before this call, and
  // has to set its hook before it pulls.
  std::unique_ptr<sample_source_t> avc(std::vector<uint64_t> pts = {0, 3000, 6000}, uint64_t end = 9000,
                                       uint32_t w = 176, uint32_t h = 144) {
    avc_header();
    return create_zovoro_avc_encoder(log, source(w, h, format_t::planar_8bit, std::move(pts), end),
                                     avc_entry(FOURCC_avc1, static_cast<uint16_t>(w), static_cast<uint16_t>(h)));
  }
  // The size is fixed here; only the times can be chosen.
  std::unique_ptr<sample_source_t> av1(std::vector<uint64_t> pts = {0, 3000, 6000}, uint64_t end = 9000) {
    av1_header();
    return create_zovoro_av1_encoder(log, source(176, 144, format_t::planar_8bit, std::move(pts), end), av1_entry());
  }
};

// Separates the two time lines: durations must follow decode order, while the composition offset
// carries the reorder.
TEST_F(Pull, VariableRateWithReorderedPictures) {
  // Input times 0, 1000, 4000, 4500, 9000, end 12000. After the first picture the device holds four
  // and then codes them as P B B P, presenting picture 3 before pictures 1 and 2.
  const std::vector<uint64_t> pts = {0, 1000, 4000, 4500, 9000};
  std::vector<fake::write_t> taken;
  dev().on_picture = [&](fake::device_t& d, const fake::write_t& w, uint64_t index) {
    taken.push_back(w);
    // Decode times are the input times in write order; presentation follows the reorder.
    static const int order[] = {0, 3, 1, 2, 4};
    // Frame types in coded order, matching order[] entry by entry: I, then P B B P.
    static const uint32_t types[] = {0, 1, 2, 2, 1};
    // Pictures 1 to 3 produce nothing, so the encoder has to keep feeding without output. The
    // fifth picture then releases four packets at once. For k = 1 the decode time is 1000 and the
    // presentation time that of picture 3, 4500.
    if (index == 4) {
      for (int k = 1; k < 5; ++k) {
        fake::packet_t p;
        p.payload = annexb({{0x41, static_cast<uint8_t>(k)}});
        p.dts = taken[k].pts;
        p.pts = taken[order[k]].pts;
        p.frame_type = types[k];
        d.packets.push_back(p);
      }
    } else if (index == 0) {
      d.packets.push_back({annexb({{0x65, 0}}), 0, 0, 0});
    }
  };
  auto encoder = avc(pts, 12000);
  const std::vector<sample_t> samples = drain(*encoder);
  ASSERT_EQ(samples.size(), 5u);
  // Differences between successive input times, 1000 - 0, 4000 - 1000 and so on; the last is 12000
  // - 9000. Reordering does not change them.
  const uint32_t durations[] = {1000, 3000, 500, 4500, 3000};
  // Presentation minus decode time. The B pictures give negative offsets, -3000 and -500, which
  // must be kept as they are.
  const int32_t ctos[] = {0, 4500 - 1000, 1000 - 4000, 4000 - 4500, 0};
  const uint32_t flags[] = {intra, predicted, predicted, predicted, predicted};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(samples[i].duration, durations[i]) << i;
    EXPECT_EQ(samples[i].cto, ctos[i]) << i;
    EXPECT_EQ(samples[i].flags, flags[i]) << i;
    EXPECT_EQ(samples[i].sdi, 1u);
  }
  // Start of stream only on the first picture; the end of stream goes last with a null buffer.
  ASSERT_EQ(dev().writes.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(dev().writes[i].start_of_stream, i == 0 ? 1u : 0u);
    EXPECT_EQ(dev().writes[i].pts, static_cast<int64_t>(pts[i]));
    EXPECT_EQ(dev().writes[i].video_width, 176u);
    EXPECT_EQ(dev().writes[i].force_key_frame, i == 0 ? 1 : 0);
    EXPECT_EQ(dev().writes[i].ni_pict_type, i == 0 ? 3 : 0);
  }
  // The sixth write is the end of stream; the five before it match the pictures one to one, as
  // none was refused.
  EXPECT_TRUE(dev().writes[5].end_of_stream);
  EXPECT_TRUE(log.contains("video_encoder_avc_zovoro: encoded 5 samples with sample description 1")) << log.text();
}

// A write result of 0 means that the device took nothing, so the picture is kept and written
// again. Until it is taken, each attempt must carry start of stream too, or the device would never
// see the flag.
TEST_F(Pull, RefusedPicturesAreOfferedAgainWithStartOfStream) {
  dev().on_picture = fake::in_order;
  // Two refusals and a success for the first picture, one refusal and a success for the second.
  // The queue is then empty, and the end of stream gets its default 0.
  dev().write_results = {0, 0, 1000, 0, 1000};
  log.set_level(3);
  auto encoder = avc({0, 3000}, 6000, 144, 128);
  const std::vector<sample_t> samples = drain(*encoder);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].duration, 3000u);
  EXPECT_EQ(samples[1].duration, 3000u);
  // Attempts: first picture three times, second twice, then the end of stream.
  ASSERT_EQ(dev().writes.size(), 6u);
  const int64_t pts[] = {0, 0, 0, 3000, 3000};
  const uint32_t sos[] = {1, 1, 1, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dev().writes[i].pts, pts[i]) << i;
    EXPECT_EQ(dev().writes[i].start_of_stream, sos[i]) << i;
  }
  // Each attempt copies the same picture again.
  EXPECT_EQ(dev().writes[0].luma_row0, dev().writes[2].luma_row0);
  EXPECT_TRUE(log.contains("no frame sent, keeping existing frame"));
}

TEST_F(Pull, EmptyInputFailsAtTheFirstPictureCheck) {
  // The first picture decides the session's size, so an input without pictures has none.
  avc_header();
  expect_error([&] { create_zovoro_avc_encoder(log, source(176, 144, format_t::planar_8bit, {}, 0), avc_entry()); },
               13, "frame_width >= NI_PARAM_MIN_WIDTH");
  // The size check comes before the session is opened, so there is nothing to close either.
  EXPECT_EQ(dev().opens, 0);
}

// A hidden packet makes no sample and uses up no duration. Its bytes wait and go in front of the
// next shown frame's, here AA before picture 1's own packet.
TEST_F(Pull, Av1HiddenFramesJoinTheNextShownSample) {
  dev().on_picture = [](fake::device_t& d, const fake::write_t& w, uint64_t index) {
    if (index == 1) d.packets.push_back({{0x32, 0x01, 0xAA}, w.pts, w.pts, 1, 0});  // hidden
    d.packets.push_back({{0x32, 0x01, static_cast<uint8_t>(index)}, w.pts, w.pts, index == 0 ? 0u : 1u, 1});
  };
  auto encoder = av1({0, 3000, 7000}, 9000);
  const std::vector<sample_t> samples = drain(*encoder);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].data, concat({av1_td(), av1_sequence_header(), {0x32, 0x01, 0x00}}));
  EXPECT_EQ(samples[1].data, (std::vector<uint8_t>{0x32, 0x01, 0xAA, 0x32, 0x01, 0x01}));
  // 7000 - 3000 and then 9000 - 7000: the extra packet has not shifted the durations.
  EXPECT_EQ(samples[1].duration, 4000u);
  EXPECT_EQ(samples[2].duration, 2000u);
  for (const sample_t& s : samples) EXPECT_EQ(s.cto, 0);
}

// Packets of frames that are not shown (av1_show_frame 0) collect for the next shown frame, at
// most eight of them and 40 MiB, both while pictures go in and after the end of the input.
TEST_F(Pull, Av1HiddenPacketsAreBoundedPerSample) {
  const fake::packet_t hidden{{0x32, 0x01, 0xAA}, 0, 0, 1, 0};
  // Five of 9 MiB make 45 MiB and pass the 40 MiB bound, while four, 36 MiB, do not. Five is also
  // below the bound of eight packets, so only the size can cause the error.
  const fake::packet_t big_hidden{std::vector<uint8_t>(9u << 20, 0x55), 0, 0, 1, 0};
  const std::string too_many = "video_encoder_av1_zovoro: more than 8 packets of frames that are not shown before a shown frame";
  const std::string too_large =
      "video_encoder_av1_zovoro: more than 41943040 bytes of frames that are not shown before a shown frame";
  using hook_t = std::function<void(fake::device_t&, const fake::write_t&, uint64_t)>;
  struct row {
    const char* name;
    unsigned pictures;
    hook_t on_picture;
    std::string error;  // empty: one sample per picture
  };
  // The first row sits exactly on the packet bound and must pass; the second is one above it. In
  // the third, each picture gives only a hidden packet, so the ninth arrives while some of the
  // twelve pictures are still to be written. The hooks refer to hidden and big_hidden, which must
  // outlive the encoders.
  const row rows[] = {
      {"eight_then_shown", 1,
       [&](fake::device_t& d, const fake::write_t& w, uint64_t) {
         d.packets.insert(d.packets.end(), 8, hidden);
         d.packets.push_back({{0x32, 0x01, 0x00}, w.pts, w.pts, 0, 1});
       },
       ""},
      {"nine_after_the_last_picture", 1,
       [&](fake::device_t& d, const fake::write_t&, uint64_t) { d.packets.insert(d.packets.end(), 9, hidden); },
       too_many},
      {"one_per_picture_while_feeding", 12,
       [&](fake::device_t& d, const fake::write_t&, uint64_t) { d.packets.push_back(hidden); }, too_many},
      {"bytes", 1,
       [&](fake::device_t& d, const fake::write_t&, uint64_t) { d.packets.insert(d.packets.end(), 5, big_hidden); },
       too_large},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake::reset();
    dev().on_picture = r.on_picture;
    std::vector<uint64_t> pts;
    for (unsigned i = 0; i < r.pictures; ++i) pts.push_back(3000 * i);
    auto encoder = av1(pts, 3000 * r.pictures);
    if (r.error.empty()) {
      const std::vector<sample_t> samples = drain(*encoder);
      ASSERT_EQ(samples.size(), 1u);
      // The header OBUs come first, then the eight hidden payloads, then the shown frame, all in
      // one sample.
      std::vector<uint8_t> expected = concat({av1_td(), av1_sequence_header()});
      for (int i = 0; i < 8; ++i) expected.insert(expected.end(), hidden.payload.begin(), hidden.payload.end());
      expected.insert(expected.end(), {0x32, 0x01, 0x00});
      EXPECT_EQ(samples[0].data, expected);
    } else {
      expect_error([&] { drain(*encoder); }, 92, r.error);
    }
  }
}

// One packet per picture with a fault in its metadata.
struct fault_case {
  // Becomes the test's name, so it has to be unique and free of spaces and punctuation.
  const char* name;
  // Only 0 is compared; any other value selects AV1.
  int codec;  // 0 AVC, 2 AV1
  fake::packet_t packet;
  int code;
  std::string text;
};

class PacketFaults : public Pull, public ::testing::WithParamInterface<fault_case> {};

TEST_P(PacketFaults, GiveTheError) {
  const fault_case& c = GetParam();
  // The packet replaces what the picture would have produced, and its times are the row's own, not
  // the picture's. It is first read during the drain, so construction succeeds in every row.
  dev().on_picture = [&](fake::device_t& d, const fake::write_t&, uint64_t) { d.packets.push_back(c.packet); };
  auto encoder = c.codec == 0 ? avc({0}, 3000) : av1({0}, 3000);
  expect_error([&] { drain(*encoder); }, c.code, c.text);
}

// Already has its start code, so the rows use it without annexb().
const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x65, 0x80};

// The offset rows lie just outside or well beyond 32 bits: 2^31 - 0 is one more than the largest
// int32, and 1 - 2^32 is far below the smallest. In cu_block the read returns 48 + 6 = 54 bytes
// while the packet says 60. In meta_too_large both say 40, so the length comparison passes and the
// check against the 48 bytes of metadata is reached. An offset of 3000 is refused for AV1 only
// because it must be 0 there.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketFaults,
    ::testing::Values(
        fault_case{"type4", 0, {slice, 0, 0, 4}, 92, "video_encoder_avc_zovoro: expected I, P or B frame, got 4"},
        fault_case{"type6", 2, {{0x32, 0x01, 0}, 0, 0, 6}, 92, "video_encoder_av1_zovoro: expected I, P or B frame, got 6"},
        fault_case{"negative_dts", 0, {slice, -1, 0, 0}, 13, "ni_packet->dts >= 0"},
        fault_case{"negative_pts", 0, {slice, 0, NI_NOPTS_VALUE, 0}, 13, "ni_packet->pts >= 0"},
        fault_case{"cto_high", 0, {slice, 0, int64_t{1} << 31, 0}, 13, "cto <= std::numeric_limits<int32_t>::max()"},
        fault_case{"cto_low", 0, {slice, int64_t{1} << 32, 1, 0}, 13, "cto >= std::numeric_limits<int32_t>::min()"},
        fault_case{"av1_reorder", 2, {{0x32, 0x01, 0}, 0, 3000, 0}, 13, "cto == 0"},
        fault_case{"cu_block", 0, {slice, 0, 0, 0, 1, std::nullopt, 60u}, 13, "result == packet->data_len"},
        fault_case{"meta_too_large", 0, {slice, 0, 0, 0, 1, 40, 40u}, 92, "read 40 bytes, <= metadata size 48"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pull, FrameType3IsIntra) {
  dev().on_picture = [](fake::device_t& d, const fake::write_t& w, uint64_t) {
    d.packets.push_back({{0, 0, 1, 0x65, 0x80}, w.pts, w.pts, 3});
  };
  auto encoder = avc({0}, 3000);
  const auto samples = drain(*encoder);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].flags, intra);
}

// Each picture taken queues one duration and each sample removes one. A surplus packet finds the
// queue empty; a missing one leaves an entry behind, which is noticed only at the end of the
// stream.
TEST_F(Pull, PacketCountsMustMatchThePictures) {
  dev().on_picture = [](fake::device_t& d, const fake::write_t& w, uint64_t index) {
    fake::in_order(d, w, index);
    if (index == 0) fake::in_order(d, w, 1);
  };
  auto extra = avc({0}, 3000);
  expect_error([&] { drain(*extra); }, 13, "!durations_.empty()");

  fake::reset();
  dev().on_picture = [](fake::device_t& d, const fake::write_t& w, uint64_t index) {
    // Picture 1 gives no packet: three durations, two samples, one entry left.
    if (index != 1) fake::in_order(d, w, index);
  };
  auto missing = avc({0, 3000, 6000}, 9000);
  expect_error([&] { drain(*missing); }, 13, "durations_.empty()");
}

// Times must rise strictly, and the end counts as a next picture: an end equal to the last time
// would make a duration of 0. The gap row is 2^32 long, one more than a uint32_t can hold.
TEST_F(Pull, NextPictureChecks) {
  struct row { const char* name; std::vector<uint64_t> pts; uint64_t end; std::string condition; };
  const row rows[] = {
      {"end_not_later", {0, 3000}, 3000, "next_frame.pts_ > current_frame().pts_"},
      {"backwards", {3000, 0}, 6000, "next_frame.pts_ > current_frame().pts_"},
      {"gap", {0, uint64_t{1} << 32}, (uint64_t{1} << 32) + 1, "duration64 <= std::numeric_limits<uint32_t>::max()"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake::reset();
    dev().on_picture = fake::in_order;
    auto encoder = avc(r.pts, r.end);
    expect_error([&] { drain(*encoder); }, 13, r.condition);
  }
}

// A source whose second picture (or end picture) differs from the first.
class changing_source_t : public frame_source_t {
 public:
  explicit changing_source_t(frame_t second) : second_(std::move(second)) {}
  frame_t operator()() override {
    // The first call makes the picture that fixes size, format and timescale; each later call
    // returns the same stored frame, however often it is asked.
    ++n_;
    if (n_ == 1) {
      generated_frames_t c;
      c.width_ = 176;
      c.height_ = 144;
      c.timescale_ = 90000;
      return generated_frame_source_t::make_frame(c, 0);
    }
    return second_;
  }

 private:
  frame_t second_;
  int n_ = 0;
};

// Everything is compared with the first picture. An empty frame marks the end of the input and is
// exempt from the size checks, but its timescale and format still count.
TEST_F(Pull, NextPictureMustKeepSizeFormatAndTimescale) {
  generated_frames_t c;
  c.width_ = 176;
  c.height_ = 144;
  c.timescale_ = 90000;
  struct row { frame_t next; std::string condition; };
  frame_t other_size = generated_frame_source_t::make_frame([] { generated_frames_t g; g.width_ = 160; g.height_ = 144; g.timescale_ = 90000; return g; }(), 1);
  frame_t other_height = generated_frame_source_t::make_frame([] { generated_frames_t g; g.width_ = 176; g.height_ = 128; g.timescale_ = 90000; return g; }(), 1);
  frame_t other_format = generated_frame_source_t::make_frame([] { generated_frames_t g; g.width_ = 176; g.height_ = 144; g.timescale_ = 90000; g.format_ = format_t::semi_planar_8bit; return g; }(), 1);
  frame_t end_other_timescale;
  end_other_timescale.pts_ = 10;
  end_other_timescale.timescale_ = 1000;
  frame_t end_other_format;
  end_other_format.pts_ = 10;
  end_other_format.timescale_ = 90000;
  end_other_format.format_ = format_t::planar_16bit;
  const row rows[] = {
      {other_size, "next_frame.empty() || next_frame.width_ == frame_width_"},
      {other_height, "next_frame.empty() || next_frame.height_ == frame_height_"},
      {other_format, "next_frame.format_ == current_frame().format_"},
      {end_other_timescale, "next_frame.timescale_ == timescale_"},
      {end_other_format, "next_frame.format_ == current_frame().format_"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.condition);
    fake::reset();
    avc_header();
    frame_t next = r.next;
    // Moves the generated pictures to time 10, like the end frames, so all rows pass the check for
    // rising times and fail on the property they are about.
    if (!next.empty()) next.pts_ = 10;
    auto encoder = create_zovoro_avc_encoder(log, std::make_unique<changing_source_t>(next), avc_entry());
    expect_error([&] { drain(*encoder); }, 13, r.condition);
  }
  // An end picture of another size is accepted.
  fake::reset();
  avc_header();
  dev().on_picture = fake::in_order;
  frame_t end;
  end.width_ = 7;
  end.height_ = 3;
  end.pts_ = 10;
  end.timescale_ = 90000;
  auto encoder = create_zovoro_avc_encoder(log, std::make_unique<changing_source_t>(end), avc_entry());
  EXPECT_EQ(drain(*encoder).size(), 1u);
}

TEST_F(Pull, EndOfStreamWriteMustTakeNothing) {
  dev().on_picture = fake::in_order;
  // The picture is taken, then the end of stream write reports 7. That write carries no buffer, so
  // any result but 0 is an error.
  dev().write_results = {1000, 7};
  auto encoder = avc({0}, 3000);
  expect_error([&] { drain(*encoder); }, 13, "write_result == 0");
}

TEST_F(Pull, DeviceErrorsOfTheWrite) {
  // A negative result is a device error and not a refusal: the pull ends with the library's own
  // text instead of offering the picture again.
  dev().write_results = {NI_RETCODE_ERROR_INVALID_SESSION};
  auto encoder = avc({0}, 3000);
  expect_error([&] { drain(*encoder); }, 92,
               std::string("failed to write frame to device: ") + ni_get_rc_txt(NI_RETCODE_ERROR_INVALID_SESSION));
}

TEST_F(Pull, OddPicturesConstructAndFailAtTheFirstPicture) {
  avc_header();
  auto encoder = create_zovoro_avc_encoder(log, source(33, 33, format_t::planar_8bit, {0}, 1),
                                           avc_entry(FOURCC_avc1, 33, 33));
  expect_error([&] { drain(*encoder); }, 13, "data.size() == frame_size_");
  // The byte count of the picture is checked before the write, so the device never sees a buffer
  // of the wrong size.
  EXPECT_TRUE(dev().writes.empty());
}

TEST_F(Pull, DestroyedMidStreamClosesOnce) {
  dev().on_picture = fake::in_order;
  // Declared before the encoder because the source holds a pointer to it and sets it on
  // destruction.
  bool destroyed = false;
  avc_header();
  auto encoder = create_zovoro_avc_encoder(log, source(176, 144, format_t::planar_8bit, {0, 1, 2}, 3, &destroyed),
                                           avc_entry());
  // One pull leaves pictures unread and the end of stream unsent, so the destructor has to close a
  // session that is still running.
  ASSERT_TRUE((*encoder)());
  encoder.reset();
  EXPECT_EQ(dev().closes, 1);
  EXPECT_TRUE(destroyed);
}

// The bound on a pull without progress: 30 s on a clock that moves on by a second at every
// reading. Only a picture taken, the end of stream sent or a sample made is progress.
TEST_F(Pull, ThirtySecondsWithoutProgressEndThePull) {
  using namespace std::chrono_literals;
  const std::string drain_text = "video_encoder_av1_zovoro: end of stream not reached: no packet from the device for 30 s";
  const fake::packet_t empty{{}, 0, 0, 0, 1, 0};
  const fake::packet_t hidden{{0x32, 0x01, 0xAA}, 0, 0, 1, 0};
  struct row {
    const char* name;
    std::function<void(fake::device_t&, const fake::write_t&, uint64_t)> on_picture;
    bool never_flush;
    std::deque<int> write_results;
    std::string error;  // empty: the stream ends with one sample
  };
  // In never_finishes the sample is made but the device never reports its end. 25 empty reads stay
  // under the bound. In the hidden row 42 reads pass before the shown frame, yet at most 20 empty
  // ones in a row, so it would succeed if hidden packets counted as progress. The last row needs
  // clearly more than 30 refusals, as the device takes the picture once write_results is used up.
  const row rows[] = {
      {"never_finishes", fake::in_order, true, {}, drain_text},
      {"finishes_after_25_s",
       [&](fake::device_t& d, const fake::write_t& w, uint64_t i) {
         d.packets.insert(d.packets.end(), 25, empty);
         fake::in_order(d, w, i);
       },
       false, {}, ""},
      {"hidden_packets_are_no_progress",
       [&](fake::device_t& d, const fake::write_t& w, uint64_t) {
         for (int k = 0; k < 2; ++k) {
           d.packets.push_back(hidden);
           d.packets.insert(d.packets.end(), 20, empty);
         }
         d.packets.push_back({{0x32, 0x01, 0x00}, w.pts, w.pts, 0, 1});
       },
       false, {}, drain_text},
      {"never_takes_the_picture", fake::in_order, false, std::deque<int>(64, 0),
       "video_encoder_av1_zovoro: the device took no picture and gave no packet for 30 s"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake::reset();
    dev().on_picture = r.on_picture;
    dev().never_flush = r.never_flush;
    dev().write_results = r.write_results;
    auto encoder = av1({0}, 3000);
    // Set after construction, since it acts on the finished encoder, and before the first pull, so
    // that no turn runs on the real clock.
    step_progress_clock(*encoder, 1s);
    if (r.error.empty())
      EXPECT_EQ(drain(*encoder).size(), 1u);
    else
      expect_error([&] { drain(*encoder); }, 92, r.error);
  }
}

}  // namespace
}  // namespace enc_test
