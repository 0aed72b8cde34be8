// The decoder adapters through their factories on a simulated card: pictures equal to a software
// decode, in presentation order at the samples' times; the stream framing on the wire; the 10-bit
// decision; the failures of the adapter's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/sample_data.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/trak.h"
#include "plova/video/frame.h"
#include "decoder_hooks.h"
#include "decoder_test_support.h"
#include "ni_device_api.h"
#include "proc_entries.h"
#include "sim_fixture.h"

namespace zovoro::test {
namespace {

// The fixture watches the simulated card in two ways: ctl sends it text commands and returns its
// reply, and a trace file records the commands that reach it. A test that reads the trace calls
// trace_on before it creates the decoder, and lets the decoder go out of scope before it calls
// decoder_ops, because the close is written only then.
class Decoder : public SimTest {
 protected:
  // rfind with position 0 tests for a prefix, so any reply that starts with "ok" passes. A failed
  // ASSERT returns from this helper only, and the calling test goes on.
  void trace_on() { ASSERT_EQ(ctl("trace " + trace_path()).rfind("ok", 0), 0u); }
  std::string trace_path() const { return state_dir() + "/decoder.trace"; }
  std::vector<std::string> trace_lines() const {
    // A file that cannot be opened yields an empty list, not an error, so callers assert that they
    // got some operations before they judge them.
    std::ifstream in(trace_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The leading space in the search keeps a name from matching the tail of a longer one, so a
  // field at the very start of a line is not found. In "1 op=write len=5" the name "op" is found
  // at 1, the value starts at 1 + 2 + 2 = 5 and ends at the space at 10. For the last field the
  // end is npos, and substr stops at the end of the line. A missing field gives an empty string.
  static std::string field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  }
  // The decoder's stream commands and windows as the trace shows them, with the write lengths.
  std::vector<std::string> decoder_ops(std::vector<std::size_t>* lengths) const {
    std::vector<std::string> ops;
    for (const auto& line : trace_lines()) {
      // The kind may be given as a number or as a word, and both forms are accepted. A line
      // without a kind gives an empty string and is skipped too.
      if (field(line, "kind") != "0" && field(line, "kind") != "decoder") continue;
      const std::string op = field(line, "op");
      if (op == "sos" || op == "eos" || op == "write" || op == "close" || op == "open") ops.push_back(op);
      if (op == "writelen") {
        // u32 little-endian at the start of the command's data
        const std::string hex = field(line, "data");
        std::size_t v = 0;
        // The loop starts at the most significant byte, which comes last in the text. Data
        // "10020000" runs through 0, 0, 2 and then 2 * 256 + 16 = 528. Data too short to hold the
        // fourth byte makes substr or stoul throw, which fails the test.
        for (int i = 3; i >= 0; --i) v = v * 256 + std::stoul(hex.substr(2 * i, 2), nullptr, 16);
        lengths->push_back(v);
        ops.push_back("writelen");
      }
    }
    return ops;
  }
  // The id of the card's decoder session with the highest id.
  std::string session() const {
    // The reply and the expression are named locals because the regex iterators refer to both
    // while the loop runs. The pattern needs a newline before the id, so the first line of the
    // reply never matches. Each match overwrites the one before, so the result is the highest id
    // as long as the card lists ids in ascending order. With no decoder session the result is
    // empty.
    const std::string reply = ctl("sessions 0");
    const std::regex line("\n([0-9]+) decoder");
    std::string id;
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), line); it != std::sregex_iterator(); ++it)
      id = (*it)[1].str();
    return id;
  }
};

TEST_F(Decoder, StreamFramingOnTheWire) {
  const recorded_t rec = record("avc_main.h264");
  trace_on();
  // The access units as the adapter sends them: the parameter sets in front of the first.
  std::vector<std::size_t> au_sizes;
  for (std::size_t n = 0; n < rec.samples.size(); ++n) {
    std::vector<uint8_t> annexb = n == 0 ? plova::annexb_parameter_sets(plova::get_sample_entry(rec.trak, 1))
                                         : std::vector<uint8_t>{};
    const auto& bytes = rec.samples[n].bytes;
    // The samples are appended to what annexb already holds, so the first size covers the
    // parameter sets and the first access unit together, as one write.
    plova::append_annexb_from_length_prefixed(bytes.data(), bytes.data() + bytes.size(), 4, annexb);
    au_sizes.push_back(annexb.size());
  }
  {
    // The inner block destroys the decoder before the trace is read, otherwise the close expected
    // below would not be there yet.
    plova::capture_log_t log(2);
    auto decoder = plova::video::create_zovoro_avc_decoder(log, replay(rec));
    EXPECT_TRUE(drain(*decoder).back().empty());
  }
  std::vector<std::size_t> lengths;
  const std::vector<std::string> ops = decoder_ops(&lengths);
  ASSERT_FALSE(ops.empty()) << "no decoder traffic traced";
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "sos"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "eos"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "close"), 1);
  const auto first_write = std::find(ops.begin(), ops.end(), "write");
  EXPECT_LT(std::find(ops.begin(), ops.end(), "sos"), first_write) << "start of stream before the first packet";
  std::vector<std::size_t> expected = au_sizes;
  // The end of stream is a write of length 0, so three access units give four lengths. Comparing
  // the whole list also catches a split, repeated or reordered write.
  expected.push_back(0);  // end of stream
  EXPECT_EQ(lengths, expected);
}

TEST_F(Decoder, AnEmptyTrackSendsEndOfStreamAtOnceAndEndsWithItsFormat) {
  struct profile_case_t {
    bool avc;
    uint8_t profile;
    frame_t::format_t end_format;
  } cases[] = {
      {true, 66, frame_t::format_t::planar_8bit},  {true, 77, frame_t::format_t::planar_8bit},
      {true, 100, frame_t::format_t::planar_8bit}, {true, 110, frame_t::format_t::planar_16bit},
      {true, 122, frame_t::format_t::planar_16bit}, {false, 1, frame_t::format_t::planar_8bit},
      {false, 4, frame_t::format_t::planar_8bit},  {false, 2, frame_t::format_t::planar_16bit},
  };
  for (const auto& c : cases) {
    // to_string promotes the uint8_t to int, so profile 66 reads "66" and not the character with
    // that code.
    SCOPED_TRACE((c.avc ? "avc profile " : "hevc profile ") + std::to_string(c.profile));
    recorded_t rec = record(c.avc ? "avc_main.h264" : "hevc_main.h265");
    auto& entry = plova::get_sample_entry(rec.trak, 1);
    if (c.avc)
      dynamic_cast<plova::avc::avc_sample_entry_t&>(entry).avcC_.AVCProfileIndication_ = c.profile;
    else
      dynamic_cast<plova::hvc::hevc_sample_entry_t&>(entry).hvcC_.general_profile_idc_ = c.profile;
    // With no samples left, the profile set in the sample entry is what tells the cases of one
    // codec apart, and construction has only the end of stream to send.
    rec.samples.clear();
    plova::capture_log_t log(4);
    auto decoder = create(log, c.avc ? "x.h264" : "x.h265", replay(rec));
    const std::string prefix = c.avc ? "video_decoder_avc_zovoro: " : "video_decoder_hvc_zovoro: ";
    // Each dump is followed by an address that changes from run to run, so the comparison stops at
    // "at ".
    for (const char* dump : {"params: {ni_xcoder_params_t at ", "session_context: {ni_session_context_t at ",
                             "sending EOS packet: {ni_packet_t at "})
      EXPECT_TRUE(log.contains(prefix + dump)) << dump;
    EXPECT_TRUE(log.contains(prefix + "packet write resulted in 0 bytes"));
    const frame_t end = (*decoder)();
    EXPECT_TRUE(end.empty());
    EXPECT_EQ(end.width_, 0u);
    EXPECT_EQ(end.format_, c.end_format);
    EXPECT_TRUE(log.contains("flush [0] pts=")) << log.text();
  }
}

TEST_F(Decoder, AnEmptyAccessUnitFailsTheSend) {
  recorded_t rec = record("hevc_main.h265");
  // The second sample is emptied, not the first: construction sends the first access unit outside
  // the try block, and the failure has to come from drain.
  rec.samples.at(1).bytes.clear();
  plova::capture_log_t log(2);
  auto decoder = plova::video::create_zovoro_hvc_decoder(log, replay(rec));
  try {
    drain(*decoder);
    FAIL() << "an empty access unit was sent";
  } catch (const plova::exception& e) {
    expect_check(e, "hvc", 198, "!bitstream_.empty()");
    EXPECT_EQ(e.function(), "void plova::video::{anonymous}::zovoro_hvc_decoder_t::send_packet(bool)");
  }
}

TEST_F(Decoder, AFullDeviceFailsTheWriteWithoutRetry) {
  const recorded_t rec = record("avc_main.h264");
  plova::capture_log_t log(2);
  auto decoder = plova::video::create_zovoro_avc_decoder(log, replay(rec));
  const std::string id = session();
  ASSERT_FALSE(id.empty());
  // The hold is set once construction has sent the first access unit, so the first write it meets
  // is one made by drain.
  ASSERT_EQ(ctl("nospace 0 " + id + " hold").rfind("ok", 0), 0u);
  try {
    drain(*decoder);
    FAIL() << "decoded while the device had no room";
  } catch (const plova::exception& e) {
    expect_check(e, "avc", 220, "result == bitstream_.size()");
    EXPECT_EQ(e.function(), "void plova::video::{anonymous}::zovoro_avc_decoder_t::send_packet(bool)");
  }
}

TEST_F(Decoder, AStatusAfterTheWriteIsADeviceError) {
  const recorded_t rec = record("avc_main.h264");
  plova::capture_log_t log(2);
  auto decoder = plova::video::create_zovoro_avc_decoder(log, replay(rec));
  const std::string id = session();
  ASSERT_EQ(ctl("status 0 " + id + " 775 write").rfind("ok", 0), 0u);
  try {
    drain(*decoder);
    FAIL() << "the refused write went unnoticed";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    // The expected text is built with the library's own function, so the test follows its wording
    // and pins only which return code the adapter reports.
    EXPECT_EQ(e.text(), std::string("failed to write packet to device: ") + ni_get_rc_txt(NI_RETCODE_ERROR_STREAM_ERROR));
  }
}

TEST_F(Decoder, ALostSessionIsADeviceError) {
  const recorded_t rec = record("hevc_main.h265");
  plova::capture_log_t log(2);
  auto decoder = plova::video::create_zovoro_hvc_decoder(log, replay(rec));
  ASSERT_EQ(ctl("drop 0 " + session()).rfind("ok", 0), 0u);
  try {
    drain(*decoder);
    FAIL() << "decoded on a dropped session";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    // A pull reads first: the read finds the session gone.
    EXPECT_EQ(e.text(), std::string("failed to read frame from device: ") + ni_get_rc_txt(NI_RETCODE_FAILURE));
  }
}

// A source that calls back before each pull: the second pull comes while construction sends the
// first access unit, when the session is open.
class hooked_source_t : public plova::sample_source_t {
 public:
  hooked_source_t(std::unique_ptr<plova::sample_source_t> inner, std::function<void(int)> on_pull)
      : inner_(std::move(inner)), on_pull_(std::move(on_pull)) {}
  plova::trak_t& get_trak() override { return inner_->get_trak(); }
  std::optional<plova::full_sample_t> operator()() override {
    // The count goes up before the call, so the first pull reports 1. The hook runs before the
    // inner source is asked, so what it changes on the card is in place before the pulled sample
    // can be written.
    on_pull_(++pulls_);
    return (*inner_)();
  }

 private:
  std::unique_ptr<plova::sample_source_t> inner_;
  std::function<void(int)> on_pull_;
  int pulls_ = 0;
};

TEST_F(Decoder, AFirstAccessUnitTheCardRefusesLeavesNothingBehind) {
  struct row {
    const char* name;
    std::string control;  // with <id> for the session
    int code;
    std::string text;     // for code 13: the condition
  };
  // The rows carry a placeholder because the session id does not exist until construction has
  // opened the session.
  const row rows[] = {
      {"status", "status 0 <id> 775 write", 92,
       std::string("failed to write packet to device: ") + ni_get_rc_txt(NI_RETCODE_ERROR_STREAM_ERROR)},
      {"full", "nospace 0 <id> hold", 13, "result == bitstream_.size()"},
      {"eio", "fail 0 write <id>", 92, ""},
  };
  const recorded_t rec = record("avc_main.h264");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The counts are taken before the source and decoder exist, so a descriptor or thread that
    // outlives the failed construction shows as a difference.
    const snapshot before = snapshot::now();
    plova::capture_log_t log(2);
    auto src = std::make_unique<hooked_source_t>(replay(rec), [&](int pull) {
      if (pull != 2) return;
      std::string control = r.control;
      // The four characters of the placeholder are replaced: with session 7, "fail 0 write <id>"
      // becomes "fail 0 write 7".
      control.replace(control.find("<id>"), 4, session());
      ASSERT_EQ(ctl(control).rfind("ok", 0), 0u) << control;
    });
    try {
      plova::video::create_zovoro_avc_decoder(log, std::move(src));
      // ADD_FAILURE does not return, so the checks for leftovers and the remaining rows still run.
      ADD_FAILURE() << "constructed";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), r.code) << e.what();
      if (r.code == 13) {
        expect_check(e, "avc", 220, r.text);
      } else if (!r.text.empty()) {
        EXPECT_EQ(e.text(), r.text);
      } else {
        EXPECT_EQ(e.text().rfind("failed to write packet to device: ", 0), 0u) << e.text();
      }
    }
    // An exception that leaves a constructor skips that object's own destructor, so the session
    // has to be closed by some other path. An empty id shows that no decoder session is left on
    // the card.
    EXPECT_EQ(session(), "") << ctl("sessions 0");
    EXPECT_EQ(count_entries("/proc/self/fd"), before.fds);
    EXPECT_EQ(library_threads_when(before.threads), before.threads);
  }
}

TEST_F(Decoder, AnEndOfStreamWriteThatReportsBytesFailsTheSend) {
  recorded_t rec = record("avc_main.h264");
  // Construction sends the only sample, so the next send is the end of stream, inside the try
  // block.
  rec.samples.resize(1);
  hooks::get() = {};
  hooks::get().eos_write_result = 4096;
  plova::capture_log_t log(2);
  auto decoder = plova::video::create_zovoro_avc_decoder(log, replay(rec));
  try {
    drain(*decoder);
    ADD_FAILURE() << "the end of stream went unchecked";
  } catch (const plova::exception& e) {
    expect_check(e, "avc", 238, "result == 0");
    EXPECT_EQ(e.function(), "void plova::video::{anonymous}::zovoro_avc_decoder_t::send_packet(bool)");
  }
  // The hooks outlive the test, so they must be cleared on the way out. That is why the missing
  // exception is reported with ADD_FAILURE, which lets control reach this line.
  hooks::get() = {};
}

// The end picture's time: the decode time after the consumed samples plus the pending sample's
// composition offset, or the base's end offset when none is pending; both may be negative.
TEST_F(Decoder, TheEndPictureTimeTakesTheOffsetWithItsSign) {
  constexpr uint64_t base = 90000;
  recorded_t rec = record("avc_main.h264");
  uint64_t total = 0;
  for (auto& s : rec.samples) {
    s.cto = -1000;
    total += s.duration;
  }
  {
    plova::capture_log_t log(2);
    auto decoder = plova::video::create_zovoro_avc_decoder(
        log, std::make_unique<host_test::memory_sample_source_t>(rec.trak, rec.samples, base));
    const std::vector<frame_t> pictures = drain(*decoder);
    ASSERT_TRUE(pictures.back().empty());
    // All samples are consumed here. With durations that sum to 9000 the end lies at 90000 + 9000
    // - 1000 = 98000; an offset taken as unsigned 32-bit would land far above that.
    EXPECT_EQ(pictures.back().pts_, base + total - 1000);
  }
  {
    // The card reports the end at the first read: the second sample is still pending.
    rec.samples.at(1).cto = -500;
    hooks::get() = {};
    hooks::get().eos_after_reads = 0;
    plova::capture_log_t log(2);
    auto decoder = plova::video::create_zovoro_avc_decoder(
        log, std::make_unique<host_test::memory_sample_source_t>(rec.trak, rec.samples, base));
    const frame_t end = (*decoder)();
    // The hooks are cleared before the assertions, because a failed ASSERT returns and would leave
    // them set for later tests.
    hooks::get() = {};
    ASSERT_TRUE(end.empty());
    // Only the first sample is consumed. With a duration of 3000 the end lies at 90000 + 3000 -
    // 500 = 92500. The pending sample's -500 differs from the -1000 of the others, so using the
    // wrong sample's offset would show.
    EXPECT_EQ(end.pts_, base + rec.samples.at(0).duration - 500);
  }
}

TEST_F(Decoder, TheSessionTakesTheEntrysRateOr25) {
  const struct {
    std::optional<plova::framerate_t> rate;
    const char* expected;
  } cases[] = {{std::nullopt, "fps=25/1"}, {plova::framerate_t{30000, 1001}, "fps=30000/1001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    recorded_t rec = record("avc_main.h264");
    dynamic_cast<plova::video_sample_entry_t&>(plova::get_sample_entry(rec.trak, 1)).framerate_ = c.rate;
    plova::capture_log_t log(2);
    auto decoder = plova::video::create_zovoro_avc_decoder(log, replay(rec));
    // The settings are read while the decoder is alive, since its session closes with it.
    const std::string settings = ctl("settings 0 " + session());
    EXPECT_NE(settings.find(c.expected), std::string::npos) << settings;
    EXPECT_NE(settings.find("source=176x144"), std::string::npos) << settings;
  }
}

TEST_F(Decoder, DestroyedMidStreamItClosesWithoutEndOfStream) {
  const recorded_t rec = record("avc_main.h264");
  trace_on();
  {
    // Construction sends the first access unit and nothing more.
    plova::capture_log_t log(2);
    auto decoder = plova::video::create_zovoro_avc_decoder(log, replay(rec));
  }
  std::vector<std::size_t> lengths;
  const std::vector<std::string> ops = decoder_ops(&lengths);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "eos"), 0);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "close"), 1);
  // This must stop the test when nothing was traced, because back() on an empty vector is
  // undefined.
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), "close");
  // One length means that only the first access unit was written, with no zero-length write for an
  // end of stream.
  EXPECT_EQ(lengths.size(), 1u);
}

}  // namespace
}  // namespace zovoro::test
