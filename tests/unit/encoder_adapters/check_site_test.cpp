// Failed checks of the pull loop name the codec's source, the line of that source that holds the
// check with its condition, and the signature of the codec's operation.
#include <fstream>

#include "encoder_support.h"

namespace enc_test {
namespace {

// Drives each of the three encoders into a failed check and compares what the exception reports
// with the codec's source text on disk. A table row scripts the device so that one operation
// fails, the test builds the encoder and drains it, and the catch block compares code, condition,
// source, function and line. The scripted device is shared state, so it is reset and given a valid
// header before each row's script changes it.
class CheckSites : public EncoderTest {};

// A file that cannot be opened gives an empty vector, which the caller must rule out before it
// indexes by line number.
std::vector<std::string> source_lines(const std::string& file) {
  std::ifstream in(std::string(ZOVORO_SOURCE_DIR) + "/" + file + ".cpp");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CheckSites, NameTheCodecsSourceLineAndOperation) {
  // Three payload bytes follow 48 bytes of metadata, so the read returns 51 and cannot equal the
  // claimed 60.
  const fake::packet_t long_data_len{{0x32, 0x01, 0}, 0, 0, 0, 1, std::nullopt, 60u};
  struct row {
    const char* operation;
    std::function<void(fake::device_t&)> script;
    const char* condition;
    std::string signature;  // after "plova::video::{anonymous}::zovoro_<codec>_encoder_t::"
    const char* result;     // text before the class
  };
  const row rows[] = {
      {"header", [&](fake::device_t& d) { d.header->data_len = 40u; }, "result == packet->data_len",
       "get_payload(uint32_t, const plova::video::wrap_ni_packet_t&)",
       "std::pair<const unsigned char*, long unsigned int> "},
      {"packet",
       [&](fake::device_t& d) {
         d.on_picture = [&](fake::device_t& dd, const fake::write_t&, uint64_t) { dd.packets.push_back(long_data_len); };
       },
       "result == packet->data_len", "get_payload(uint32_t, const plova::video::wrap_ni_packet_t&)",
       "std::pair<const unsigned char*, long unsigned int> "},
      {"write", [](fake::device_t& d) { d.write_results = {1000, 7}; }, "write_result == 0", "write_frame()",
       "void "},
      {"sample",
       [](fake::device_t& d) {
         // Two packets answer the single picture. The first takes its queued duration and the
         // second finds the queue empty. The "eos" row is the reverse: no packet arrives, so the
         // duration is still queued at the end.
         d.on_picture = [](fake::device_t& dd, const fake::write_t& w, uint64_t) {
           dd.packets.push_back({{0x32, 0x01, 0}, w.pts, w.pts, 0, 1});
           dd.packets.push_back({{0x32, 0x01, 1}, w.pts, w.pts, 1, 1});
         };
       },
       "!durations_.empty()", "make_sample(const plova::video::wrap_ni_packet_t&)",
       "std::optional<plova::full_sample_t> "},
      {"eos", [](fake::device_t&) {}, "durations_.empty()", "make_eos()", "std::optional<plova::full_sample_t> "},
  };
  for (const char* codec : {"avc", "hvc", "av1"}) {
    const std::string file = std::string("zovoro_utils/video_encoder_") + codec + "_zovoro";
    const std::vector<std::string> lines = source_lines(file);
    ASSERT_FALSE(lines.empty()) << file;
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(codec) + " " + r.operation);
      fake::reset();
      const std::string c = codec;
      if (c == "avc") avc_header();
      if (c == "hvc") hevc_header();
      if (c == "av1") av1_header();
      // Must follow the header set-up, because the "header" row changes the packet stored there.
      r.script(dev());
      try {
        auto one_picture = [] { return source(176, 144, format_t::planar_8bit, {0}, 3000); };
        std::unique_ptr<sample_source_t> encoder =
            c == "avc"   ? create_zovoro_avc_encoder(log, one_picture(), avc_entry())
            : c == "hvc" ? create_zovoro_hvc_encoder(log, one_picture(), hevc_entry())
                         : create_zovoro_av1_encoder(log, one_picture(), av1_entry());
        drain(*encoder);
        ADD_FAILURE() << "no failed check";
      } catch (const plova::exception& e) {
        EXPECT_EQ(e.code(), 13) << e.what();
        EXPECT_EQ(e.condition(), r.condition);
        EXPECT_EQ(e.source(), file);
        EXPECT_EQ(e.function(),
                  r.result + ("plova::video::{anonymous}::zovoro_" + c + "_encoder_t::") + r.signature);
        // Line numbers start at 1. Both bounds are fatal assertions, so the index below stays
        // inside the vector.
        ASSERT_GE(e.line(), 1);
        ASSERT_LE(static_cast<std::size_t>(e.line()), lines.size());
        // The whole check has to stand on one source line to be found.
        const std::string check = std::string("ZOVORO_CHECK(site, ") + r.condition + ");";
        EXPECT_NE(lines[e.line() - 1].find(check), std::string::npos) << lines[e.line() - 1];
      }
    }
  }
}

}  // namespace
}  // namespace enc_test
