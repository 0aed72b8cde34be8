// The encoder adapters through their factories on a simulated card with real codecs: the samples
// of a variable-rate source (count, durations, composition offsets, flags), the output entry's
// configuration against what ffprobe reads from the elementary stream we write, and the stream as
// ffmpeg decodes it against the padded source. Then failures and back-pressure through ctl.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "ni_device_api.h"
#include "plova/codec/es_writer.h"
#include "plova/exception.h"
#include "progress_clock.h"
#include "sim_fixture.h"
#include "test_frames.h"
#include "zovoro_blit.h"
#include "zovoro_factories.h"

// The device client's short sleeps, wrapped at link time: a test may skip them on its own thread
// (the keep-alive thread and the simulator keep theirs), so that a wait of many polls for room on
// the card costs its polls only.
namespace {
thread_local bool skip_sleeps = false;

// Turns the sleeps off for its scope and on again even when the scope is left by an exception. It
// does not nest: the end of an inner guard turns them on for the outer one too.
struct skipped_sleeps_t {
  skipped_sleeps_t() { skip_sleeps = true; }
  ~skipped_sleeps_t() { skip_sleeps = false; }
};
}  // namespace

extern "C" void __real_ni_usleep(uint64_t usec);
extern "C" void __wrap_ni_usleep(uint64_t usec) {
  if (!skip_sleeps) __real_ni_usleep(usec);
}

namespace zovoro::test {
namespace {

using namespace enc_test;

// The two flag words a sample may carry in these tests; is_sync() must agree with the first.
constexpr uint32_t intra = 0x00040018;
constexpr uint32_t predicted = 0x000C0804;

// One encoder setup. The codec number picks the entry type and the checks, while fourcc picks the
// kind of entry within a codec. Tests that do not use it as a gtest parameter leave the name
// empty.
struct e2e_case {
  const char* name;
  int codec;  // 0 AVC, 1 HEVC, 2 AV1
  uint32_t fourcc;
  bool ten_bit;
  uint32_t width, height;
};

void PrintTo(const e2e_case& c, std::ostream* os) { *os << c.name; }

struct encoded_t {
  std::unique_ptr<sample_source_t> encoder;
  std::vector<full_sample_t> samples;
};

// Builds the entry a caller would ask for. Bit depth is requested in a different field for each
// codec: the AVC profile (110 or 100), the HEVC profile (2 or 1) and the AV1 high_bitdepth_ flag.
std::unique_ptr<video_sample_entry_t> requested(const e2e_case& c) {
  std::unique_ptr<video_sample_entry_t> e;
  if (c.codec == 0) {
    auto avc = std::make_unique<avc::avc_sample_entry_t>(avc_entry(c.fourcc, c.width, c.height));
    avc->avcC_.AVCProfileIndication_ = c.ten_bit ? 110 : 100;
    avc->avcC_.profile_compatibility_ = 0;
    e = std::move(avc);
  } else if (c.codec == 1) {
    auto hevc = std::make_unique<hvc::hevc_sample_entry_t>(hevc_entry(c.fourcc, c.width, c.height));
    hevc->hvcC_.general_profile_idc_ = c.ten_bit ? 2 : 1;
    e = std::move(hevc);
  } else {
    auto av1 = std::make_unique<av1::av1_sample_entry_t>(av1_entry(c.width, c.height));
    av1->av1C_.high_bitdepth_ = c.ten_bit;
    e = std::move(av1);
  }
  e->framerate_ = framerate_t{30, 1};
  e->bitrate_ = 800000;
  return e;
}

std::unique_ptr<sample_source_t> create(log_context_t& log, std::unique_ptr<frame_source_t> src,
                                        const video_sample_entry_t& entry) {
  // The entry's dynamic type picks the factory, and src is moved in the chosen branch only. The
  // last line casts a reference, so an entry of none of the three types throws std::bad_cast.
  if (auto* a = dynamic_cast<const avc::avc_sample_entry_t*>(&entry)) return create_zovoro_avc_encoder(log, std::move(src), *a);
  if (auto* h = dynamic_cast<const hvc::hevc_sample_entry_t*>(&entry)) return create_zovoro_hvc_encoder(log, std::move(src), *h);
  return create_zovoro_av1_encoder(log, std::move(src), dynamic_cast<const av1::av1_sample_entry_t&>(entry));
}

// A variable frame rate in a 90 kHz timescale.
std::vector<uint64_t> vfr_times(unsigned count, uint64_t& end) {
  const uint64_t steps[] = {3000, 4500, 3000, 1500, 6000};
  std::vector<uint64_t> pts;
  uint64_t t = 9000;
  // n is raised before the step is looked up, so the first gap is steps[1]. For a count of 3 the
  // times are 9000, 13500 and 16500, and end becomes 18000, the time at which the last picture
  // stops being shown.
  for (unsigned n = 0; n < count; ++n, t += steps[n % 5]) pts.push_back(t);
  end = t;
  return pts;
}

generated_frames_t pattern(const e2e_case& c) {
  generated_frames_t g;
  g.width_ = c.width;
  g.height_ = c.height;
  g.format_ = c.ten_bit ? format_t::planar_16bit : format_t::planar_8bit;
  // Must stay the timescale in which vfr_times counts.
  g.timescale_ = 90000;
  return g;
}

// Turns ffprobe's key=value lines into a map, splitting at the first equals sign. A key that
// ffprobe did not print reads as an empty string through operator[], so a comparison with it fails
// rather than throws.
std::map<std::string, std::string> probe(const std::string& path) {
  const RunResult r = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                   "stream=codec_name,profile,level,pix_fmt,width,height", "-of", "default=nw=1", path});
  std::map<std::string, std::string> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the peak signal-to-noise ratio in dB over all planes together. The limit of 30 dB used
// below allows a mean squared error of about 65 in 8 bits (65025 / 65 is about 1000), or roughly 8
// levels per sample.
double psnr(const uint8_t* a, const uint8_t* b, std::size_t bytes, bool ten_bit) {
  double sum = 0;
  const std::size_t n = ten_bit ? bytes / 2 : bytes;
  for (std::size_t i = 0; i < n; ++i) {
    // Ten-bit samples are two bytes, low byte first, and the shift binds before the bar: bytes
    // 0x34 0x02 give 0x234, or 564.
    const int x = ten_bit ? a[2 * i] | a[2 * i + 1] << 8 : a[i];
    const int y = ten_bit ? b[2 * i] | b[2 * i + 1] << 8 : b[i];
    sum += double(x - y) * (x - y);
  }
  const double peak = ten_bit ? 1023.0 : 255.0;
  // Identical pictures have no error to divide by, so they get a fixed high value.
  return sum == 0 ? 99.0 : 10 * std::log10(peak * peak / (sum / static_cast<double>(n)));
}

// The count includes the two dot entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class EncoderSim : public SimTest {
 protected:
  // The card's one open session.
  std::string session() const {
    // The match points into the searched string, so the part after the first line is kept in a
    // named variable until m[1] is copied out. The result is the number at the start of that part,
    // or an empty string if there is none.
    std::smatch m;
    const std::string reply = ctl("sessions 0");
    const std::string rest = reply.substr(reply.find('\n') + 1);
    return std::regex_search(rest, m, std::regex("^([0-9]+)")) ? m[1].str() : "";
  }
  std::string scratch(const std::string& name) const { return state_dir() + "/" + name; }
  capture_log_t log{2};
};

class EndToEnd : public EncoderSim, public ::testing::WithParamInterface<e2e_case> {};

// Follows one short stream all the way: timing and flags of the samples, then the output entry
// against ffprobe's reading, then the pixels as ffmpeg decodes them.
TEST_P(EndToEnd, SamplesEntryAndStreamMatchTheSource) {
  const e2e_case& c = GetParam();
  constexpr unsigned count = 12;
  uint64_t end = 0;
  const std::vector<uint64_t> pts = vfr_times(count, end);
  const generated_frames_t g = pattern(c);
  const auto entry = requested(c);
  auto encoder = create(log, std::make_unique<test_source_t>(g, pts, end), *entry);
  // The session number exists only once the encoder is created, and the switch must be set before
  // the first pull so that it covers the whole stream.
  if (c.codec == 2) {
    // Hidden frames as packets of their own: their bytes must join the next shown sample.
    ASSERT_EQ(ctl("split 0 " + session() + " on"), "ok");
  }
  std::vector<full_sample_t> samples;
  while (auto s = (*encoder)()) samples.push_back(std::move(*s));
  // The checks below index samples by input picture, so a wrong count has to stop the test here.
  ASSERT_EQ(samples.size(), count);

  // Decode times are the input times in order; each sample's duration reaches the next input time.
  std::vector<uint64_t> presented;
  // Decode time starts at the first input time and advances by the durations, as a player would
  // rebuild it.
  uint64_t dts = pts[0];
  bool reordered = false;
  for (unsigned n = 0; n < count; ++n) {
    const full_sample_t& s = samples[n];
    EXPECT_EQ(s.duration_, (n + 1 < count ? pts[n + 1] : end) - pts[n]) << n;
    EXPECT_EQ(s.sample_description_index_, 1u);
    EXPECT_TRUE(s.flags_.value() == intra || s.flags_.value() == predicted) << std::hex << s.flags_.value();
    EXPECT_EQ(s.is_sync(), s.flags_.value() == intra);
    // Samples come in coding order. If inputs 9000, 13500, 16500 are coded first, third, second,
    // the offsets are 0, 3000 and -3000, and the presented times are 9000, 16500, 13500.
    presented.push_back(dts + s.composition_offset_);
    reordered |= s.composition_offset_ != 0;
    dts += s.duration_;
  }
  EXPECT_EQ(samples[0].flags_.value(), intra);
  // Once sorted, the presented times must be the input times exactly, which shows that no picture
  // was lost, doubled or moved.
  std::sort(presented.begin(), presented.end());
  EXPECT_EQ(presented, pts);
  // In AV1 the hidden frames travel inside the sample of a shown one, so samples are already in
  // display order and need no offset.
  if (c.codec == 2) {
    EXPECT_FALSE(reordered);
  } else {
    EXPECT_TRUE(reordered) << "B pictures expected";
  }

  // The elementary stream we write, read by ffprobe and decoded by ffmpeg.
  const trak_t& trak = encoder->get_trak();
  // A reference into the encoder's own track, so the encoder has to stay alive while it is used.
  const auto& out = dynamic_cast<const video_sample_entry_t&>(get_sample_entry(trak, 1));
  const std::string es = scratch(c.codec == 2 ? "out.ivf" : "out.es");
  {
    // The stream lives in a block of its own so that it is flushed and closed before ffprobe and
    // ffmpeg open the file.
    std::ofstream f(es, std::ios::binary);
    if (c.codec == 2) {
      ivf_writer_t w(f, out, trak.mdhd_.timescale_);
      // IVF stores a time with each frame. The decode time serves, since the AV1 offsets were just
      // found to be zero.
      uint64_t t = pts[0];
      for (const full_sample_t& s : samples) {
        w.write(s, t);
        t += s.duration_;
      }
      w.finish();
    } else {
      annexb_writer_t w(f);
      for (const full_sample_t& s : samples) w.write(trak, s);
    }
  }
  // The size the encoder declares, which may be larger than the requested one; everything decoded
  // is measured in it.
  const uint32_t aw = out.width_, ah = out.height_;
  std::map<std::string, std::string> p = probe(es);
  EXPECT_EQ(p["width"], std::to_string(aw));
  EXPECT_EQ(p["height"], std::to_string(ah));
  EXPECT_EQ(p["pix_fmt"], c.ten_bit ? "yuv420p10le" : "yuv420p");
  if (c.codec == 0) {
    const auto& avcC = dynamic_cast<const avc::avc_sample_entry_t&>(out).avcC_;
    EXPECT_EQ(p["codec_name"], "h264");
    EXPECT_EQ(p["profile"], avcC.AVCProfileIndication_ == 110 ? "High 10" : "High");
    EXPECT_EQ(p["level"], std::to_string(avcC.AVCLevelIndication_));
    // avc1 keeps its parameter sets in the sample entry, while avc3 carries them in the stream, so
    // there the list is empty and the loop below checks nothing.
    EXPECT_EQ(avcC.sps_.size(), c.fourcc == FOURCC_avc1 ? 1u : 0u);
    for (const auto& sps : avcC.sps_) {
      EXPECT_EQ(sps.profile_idc_, avcC.AVCProfileIndication_);
      EXPECT_EQ(sps.level_idc_, avcC.AVCLevelIndication_);
    }
  } else if (c.codec == 1) {
    const auto& hvcC = dynamic_cast<const hvc::hevc_sample_entry_t&>(out).hvcC_;
    EXPECT_EQ(p["codec_name"], "hevc");
    EXPECT_EQ(p["profile"], hvcC.general_profile_idc_ == 2 ? "Main 10" : "Main");
    EXPECT_EQ(p["level"], std::to_string(hvcC.general_level_idc_));
    // Unlike avc3 above, hev1 has to provide a parameter set here as well as hvc1. The ASSERT
    // guards the dereference that follows.
    const auto sps = hvc::get_sps(hvcC);
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->bit_depth_luma_minus8_, c.ten_bit ? 2u : 0u);
  } else {
    const auto& av1C = dynamic_cast<const av1::av1_sample_entry_t&>(out).av1C_;
    EXPECT_EQ(p["codec_name"], "av1");
    EXPECT_EQ(p["profile"], "Main");
    // An ASSERT, because the next check reads element 0.
    ASSERT_EQ(av1C.sequence_headers_.size(), 1u);
    EXPECT_EQ(av1C.sequence_headers_[0].bit_depth_, c.ten_bit ? 10 : 8);
    EXPECT_EQ(p["level"], std::to_string(av1C.seq_level_idx_0_));
  }

  const std::string raw = scratch("out.yuv");
  // Passthrough writes each decoded picture once. With the uneven times of this source ffmpeg
  // might otherwise repeat or drop pictures to even out the rate, and the size check would fail.
  const RunResult r = run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", es, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                                   c.ten_bit ? "yuv420p10le" : "yuv420p", "-y", raw});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> decoded = read_all(raw);
  // 4:2:0 takes one and a half samples per pixel and ten-bit samples take two bytes: 352 by 288 in
  // ten bits is 304128 bytes. The cast makes the product size_t from the start.
  const std::size_t picture = std::size_t{aw} * ah * 3 / 2 * (c.ten_bit ? 2 : 1);
  ASSERT_EQ(decoded.size(), picture * count);
  std::vector<uint8_t> padded(picture);
  for (unsigned n = 0; n < count; ++n) {
    // The source picture is generated again from its number. ffmpeg writes in presentation order,
    // so picture n of the file is input n even when the encoder reordered.
    const frame_t f = generated_frame_source_t::make_frame(g, n);
    // The source is brought to the coded size first, so the padding at the edges is compared as
    // well.
    blit(f.format_, f.data_.data(), c.width, c.height, padded.data(), aw, ah);
    EXPECT_GT(psnr(decoded.data() + n * picture, padded.data(), picture, c.ten_bit), 30.0) << "picture " << n;
  }
}

// AVC and HEVC run with both of their entry kinds, and each codec in 8 and 10 bits. The last case
// is the one whose size, 150 by 130, is not a multiple of 16.
INSTANTIATE_TEST_SUITE_P(
    Codecs, EndToEnd,
    ::testing::Values(e2e_case{"avc1_8bit", 0, FOURCC_avc1, false, 176, 144},
                      e2e_case{"avc3_10bit", 0, FOURCC_avc3, true, 176, 144},
                      e2e_case{"hvc1_8bit", 1, FOURCC_hvc1, false, 176, 144},
                      e2e_case{"hev1_10bit", 1, FOURCC_hev1, true, 352, 288},
                      e2e_case{"av01_8bit", 2, FOURCC_av01, false, 176, 144},
                      e2e_case{"av01_10bit_padded", 2, FOURCC_av01, true, 150, 130}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderSim, RefusedOpenLeavesNoSessionAndNoDescriptor) {
  // Counted before anything is opened for the encoder, to be compared once the failure has been
  // unwound.
  const int before = open_descriptors();
  ASSERT_EQ(ctl("refuse 0"), "ok");
  bool destroyed = false;
  const auto entry = requested({"", 1, FOURCC_hvc1, false, 176, 144});
  try {
    // vfr_times fills end in the same call that passes it on. This works because make_unique takes
    // end by reference and reads it only after all its arguments are evaluated; a constructor
    // taking it by value directly would leave the order open.
    uint64_t end = 0;
    create(log, std::make_unique<test_source_t>(pattern({"", 1, 0, false, 176, 144}), vfr_times(2, end), end, &destroyed),
           *entry);
    FAIL() << "constructed";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    // rfind at position 0 is a test for a prefix; the reason that follows the colon is left open.
    EXPECT_EQ(e.text().rfind("failed to open encoder device session: ", 0), 0u) << e.text();
  }
  // The factory had already been given the source, so the failed construction must destroy it too.
  EXPECT_TRUE(destroyed);
  // Sessions are listed on lines after the first, so a reply without a line break means that none
  // is open.
  EXPECT_EQ(ctl("sessions 0").find('\n'), std::string::npos) << ctl("sessions 0");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(EncoderSim, NoRoomForAWhileThenTheStreamGoesOn) {
  uint64_t end = 0;
  const e2e_case c{"", 0, FOURCC_avc1, false, 176, 144};
  const auto entry = requested(c);
  auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), vfr_times(6, end), end), *entry);
  // Enough refused space queries that the first write gives up once and is offered again.
  ASSERT_EQ(ctl("nospace 0 " + session() + " 6000"), "ok");
  // Set only now, so that the line looked for below is logged; the fixture's log starts at level
  // 2.
  log.set_level(3);
  unsigned n = 0;
  while ((*encoder)()) ++n;
  // The refused picture must be kept and sent later, so all six still come out, none lost and none
  // doubled.
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(log.contains("no frame sent, keeping existing frame"));
}

TEST_F(EncoderSim, AStalledDeviceEndsThePull) {
  uint64_t end = 0;
  const e2e_case c{"", 1, FOURCC_hvc1, false, 176, 144};
  const auto entry = requested(c);
  auto src = std::make_unique<test_source_t>(pattern(c), vfr_times(30, end), end);
  // Once the device holds eight pictures it keeps its input full: it codes ahead, so some of them
  // stay inside it, and the encoder waits for output in vain.
  src->on_pull = [this](std::size_t n) {
    // Runs during a pull, when the session is already open. A failed ASSERT leaves only this
    // lambda: the failure is recorded, but the pull goes on.
    if (n == 8) {
      ASSERT_EQ(ctl("nospace 0 " + session() + " hold"), "ok");
    }
  };
  auto encoder = create(log, std::move(src), *entry);
  try {
    // Samples that come out before the stall are fine and are not counted; the loop is expected to
    // end by the exception.
    while ((*encoder)()) {
    }
    FAIL() << "the stream ended";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    EXPECT_EQ(e.text(), std::string("failed to read packet from device: ") +
                            ni_get_rc_txt(NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE));
  }
  // Destroyed here rather than at the end of the scope, so that the list of sessions can be
  // checked afterwards.
  encoder.reset();
  EXPECT_EQ(ctl("sessions 0").find('\n'), std::string::npos) << "closed";
}

TEST_F(EncoderSim, ADeviceThatNeverTakesThePictureEndsThePull) {
  uint64_t end = 0;
  const e2e_case c{"", 0, FOURCC_avc1, false, 176, 144};
  const auto entry = requested(c);
  auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), vfr_times(2, end), end), *entry);
  // The limit in the expected message is 30 s: one step of 16 s stays below it and two pass it.
  step_progress_clock(*encoder, std::chrono::seconds(16));
  ASSERT_EQ(ctl("nospace 0 " + session() + " hold"), "ok");
  // Made only for the pull, and undone when the test ends. Without it every poll for room would
  // really sleep.
  const skipped_sleeps_t no_sleeps;
  try {
    (void)(*encoder)();
    FAIL() << "a sample";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.text(), "video_encoder_avc_zovoro: the device took no picture and gave no packet for 30 s");
  }
}

TEST_F(EncoderSim, ADeviceThatNeverFinishesEndsTheDrain) {
  uint64_t end = 0;
  const e2e_case c{"", 2, FOURCC_av01, false, 176, 144};
  const auto entry = requested(c);
  auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), vfr_times(2, end), end), *entry);
  step_progress_clock(*encoder, std::chrono::seconds(1));
  ASSERT_EQ(ctl("neverflush 0 " + session() + " on"), "ok");
  try {
    // Pictures may still come out before the drain gets stuck, so the test pulls until the
    // exception and does not count them.
    while ((*encoder)()) {
    }
    FAIL() << "the stream ended";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.text(), "video_encoder_av1_zovoro: end of stream not reached: no packet from the device for 30 s");
  }
}

// The synthetic codec: large pictures cost the host side only.
class SyntheticEncoder : public EncoderSim {
  SimOptions options() const override { return {1, {}, "synthetic"}; }
};

TEST_F(SyntheticEncoder, LargePicturesOfEveryCodec) {
  for (int codec : {0, 1, 2}) {
    SCOPED_TRACE(codec);
    // HEVC alone runs in ten bits here, so both picture formats are covered at this size.
    const e2e_case c{"", codec, codec == 0 ? FOURCC_avc3 : codec == 1 ? FOURCC_hev1 : FOURCC_av01, codec == 1,
                     1920, 1080};
    uint64_t end = 0;
    auto entry = requested(c);
    // Levels that hold 1080p.
    if (auto* a = dynamic_cast<avc::avc_sample_entry_t*>(entry.get())) a->avcC_.AVCLevelIndication_ = 41;
    // Each codec writes levels in its own scale: HEVC uses thirty times the number, so 123 is
    // level 4.1 like AVC's 41, and AV1's index 8 is level 4.0.
    if (auto* h = dynamic_cast<hvc::hevc_sample_entry_t*>(entry.get())) h->hvcC_.general_level_idc_ = 123;
    if (auto* v = dynamic_cast<av1::av1_sample_entry_t*>(entry.get())) v->av1C_.seq_level_idx_0_ = 8;
    auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), vfr_times(30, end), end), *entry);
    unsigned n = 0;
    while (auto s = (*encoder)()) {
      // The synthetic stream is not decoded, so the test asks only that each sample has bytes and
      // that there is one per picture.
      EXPECT_FALSE(s->data_->bytes_.empty());
      ++n;
    }
    EXPECT_EQ(n, 30u);
  }
}

TEST_F(SyntheticEncoder, RepeatedEncodersLeaveNoDescriptorOrSession) {
  const int before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    // i % 3 picks the codec and i % 4 the length, 1 to 4 pictures; twenty rounds cover all twelve
    // pairs. Odd rounds have 2 or 4 pictures, so the single pull below always leaves some unread,
    // while even rounds are destroyed without any pull.
    const e2e_case c{"", i % 3, i % 3 == 0 ? FOURCC_avc1 : i % 3 == 1 ? FOURCC_hvc1 : FOURCC_av01, false, 176, 144};
    uint64_t end = 0;
    const auto entry = requested(c);
    auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), vfr_times(1 + i % 4, end), end), *entry);
    if (i % 2) (void)(*encoder)();  // destroyed mid-stream
  }
  // Compared after all the rounds, so even a leak that happens with one codec or one length only
  // shows up.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(ctl("sessions 0").find('\n'), std::string::npos) << ctl("sessions 0");
}

// Below firmware "6Q" AV1 pictures are copied rather than lent to the device.
class OlderFirmware : public EncoderSim {
  // The codec is left at its default instead of the synthetic one, because the test decodes the
  // stream and compares pictures.
  SimOptions options() const override { return {1, {"62"}}; }
};

TEST_F(OlderFirmware, Av1ByCopyDecodesToTheSource) {
  const e2e_case c{"", 2, FOURCC_av01, false, 176, 144};
  uint64_t end = 0;
  const std::vector<uint64_t> pts = vfr_times(6, end);
  const auto entry = requested(c);
  auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), pts, end), *entry);
  const std::string es = scratch("old.ivf");
  {
    std::ofstream f(es, std::ios::binary);
    // The writer gets the entry before the first pull, so the track must already hold a video
    // entry when the factory returns.
    ivf_writer_t w(f, dynamic_cast<const video_sample_entry_t&>(get_sample_entry(encoder->get_trak(), 1)), 90000);
    // AV1 samples come in display order, so the input time of picture n is the time of sample n.
    for (unsigned n = 0; auto s = (*encoder)(); ++n) w.write(*s, pts[n]);
    w.finish();
  }
  const std::string raw = scratch("old.yuv");
  ASSERT_EQ(run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", es, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", raw}).status, 0);
  const std::vector<uint8_t> decoded = read_all(raw);
  // No padding step here: the decoded size is taken to be the source's, 38016 bytes per picture,
  // and the size check below catches any other.
  const std::size_t picture = 176 * 144 * 3 / 2;
  ASSERT_EQ(decoded.size(), picture * 6);
  for (unsigned n = 0; n < 6; ++n) {
    const frame_t f = generated_frame_source_t::make_frame(pattern(c), n);
    EXPECT_GT(psnr(decoded.data() + n * picture, f.data_.data(), picture, false), 30.0) << n;
  }
}

}  // namespace
}  // namespace zovoro::test

namespace zovoro::test {
namespace {

// The packet metadata header and the picture transport change with the card's firmware: each
// version still gives one sample per picture.
class FirmwareVersions : public EncoderSim, public ::testing::WithParamInterface<const char*> {
  // gtest sets the parameter before it builds the fixture, so each firmware version gets a card of
  // its own.
  SimOptions options() const override { return {1, {GetParam()}, "synthetic"}; }
};

TEST_P(FirmwareVersions, OneSamplePerPictureForEveryCodec) {
  for (int codec : {0, 1, 2}) {
    SCOPED_TRACE(codec);
    const e2e_case c{"", codec, codec == 0 ? FOURCC_avc1 : codec == 1 ? FOURCC_hev1 : FOURCC_av01, codec == 2,
                     176, 144};
    uint64_t end = 0;
    const std::vector<uint64_t> pts = vfr_times(8, end);
    const auto entry = requested(c);
    auto encoder = create(log, std::make_unique<test_source_t>(pattern(c), pts, end), *entry);
    // Durations are enough to tell the pictures apart: a packet split or joined wrongly changes
    // the count or leaves a gap that does not match the uneven input times.
    std::vector<uint32_t> durations;
    while (auto s = (*encoder)()) durations.push_back(s->duration_);
    ASSERT_EQ(durations.size(), pts.size());
    for (std::size_t n = 0; n < pts.size(); ++n)
      EXPECT_EQ(durations[n], (n + 1 < pts.size() ? pts[n + 1] : end) - pts[n]) << n;
  }
}

// The versions serve directly as test names, which works while they hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cards, FirmwareVersions, ::testing::Values("5t", "62", "6p", "6rc", "6sP"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zovoro::test
