// The checks of what an input is before it is decoded: they refuse no valid Annex B stream
// (leading zero bytes, three-byte start codes, an access unit delimiter or an SEI message ahead of
// the parameter sets all decode, for AVC and HEVC alike), and take no spoilt last slice for a cut.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sim_fixture.h"
#include "tool_support.h"

namespace zovoro::test {
namespace {

class ToolStreamKinds : public SimTest {};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

TEST_F(ToolStreamKinds, ValidStreamsAreNotRefused) {
  scratch_dir_t dir;
  const std::string start4("\0\0\0\1", 4);
  struct {
    const char* codec;
    std::string aud;  // NAL units without start code
    std::string sei;
  } codecs[] = {
      {"avc", std::string("\x09\xf0", 2), std::string("\x06\x05\x01\x00\x80", 5)},
      {"hevc", std::string("\x46\x01\x50", 3), std::string("\x4e\x01\x05\x01\x00\x80", 6)},
  };
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.codec);
    const std::string coded = dir / "coded";
    const RunResult enc =
        run_program({ZOVORO_TOOL, "encode", "--codec", c.codec, "--generate", "176x144:3", "--output", coded});
    ASSERT_EQ(enc.status, 0) << enc.output;
    const std::string good = read_file(coded);
    ASSERT_EQ(good.rfind(start4, 0), 0u);
    const struct {
      const char* what;
      std::string stream;
    } variants[] = {
        {"leading_zero_bytes", std::string(7, '\0') + good},
        {"three_byte_start_codes", replace_all(good, start4, std::string("\0\0\1", 3))},
        {"delimiter_first", start4 + c.aud + good},
        {"sei_first", start4 + c.sei + good},
    };
    for (const auto& v : variants) {
      SCOPED_TRACE(v.what);
      const std::string in = dir / "variant";
      { std::ofstream(in, std::ios::binary) << v.stream; }
      const RunResult r =
          run_program({ZOVORO_TOOL, "decode", "--codec", c.codec, "--input", in, "--output", dir / "out.y4m"});
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(lines(r.output).back().rfind("pictures 3 seconds ", 0), 0u) << r.output;
    }
  }
}

// A whole last slice that is spoilt, not cut: the stream does not end inside it, so the picture
// it held is lost and the decode fails, as a spoilt picture anywhere else does.
TEST_F(ToolStreamKinds, ASpoiltLastSliceIsNoCutStream) {
  scratch_dir_t dir;
  std::string good[2];
  for (int hevc = 0; hevc < 2; ++hevc) {
    const std::string coded = dir / "coded";
    const RunResult enc = run_program({ZOVORO_TOOL, "encode", "--codec", hevc ? "hevc" : "avc", "--generate",
                                       "176x144:8", "--output", coded});
    ASSERT_EQ(enc.status, 0) << enc.output;
    good[hevc] = read_file(coded);
  }
  const auto last_slice = [](const std::string& stream) { return stream.rfind(std::string("\0\0\1", 3)) + 3; };
  const size_t avc = last_slice(good[0]), hevc = last_slice(good[1]);
  ASSERT_EQ(good[0][avc] & 0x1f, 1) << "the last unit is a slice";
  ASSERT_LT((good[1][hevc] >> 1) & 0x3f, 32) << "the last unit is a slice";
  ASSERT_GT(good[0].size() - avc, 100u) << "a whole picture";
  ASSERT_GT(good[1].size() - hevc, 100u) << "a whole picture";
  struct {
    const char* what;
    const char* codec;
    std::string stream;
  } cases[] = {
      // first_mb_in_slice 0, slice_type 7, then a parameter set id no stream has
      {"avc_header", "avc", good[0].substr(0, avc + 1) + std::string("\x88\x01", 2) + good[0].substr(avc + 3)},
      // the header's first bits kept, the rest what the card cannot decode
      {"avc_data", "avc", good[0].substr(0, avc + 2) + std::string(good[0].size() - avc - 2, '\xff')},
      {"hevc_data", "hevc", good[1].substr(0, hevc + 3) + std::string(good[1].size() - hevc - 3, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir / "spoilt";
    { std::ofstream(in, std::ios::binary) << c.stream; }
    const RunResult r =
        run_program({ZOVORO_TOOL, "decode", "--codec", c.codec, "--input", in, "--output", dir / "out.y4m"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(lines(r.output).size(), 1u) << r.output;
    EXPECT_EQ(lines(r.output).back().rfind("zovoro-tool: ", 0), 0u) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"coded", "spoilt"}));
  }
}

}  // namespace
}  // namespace zovoro::test
