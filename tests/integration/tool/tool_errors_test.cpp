// zovoro-tool's refusals: one line on standard error naming the fault, exit status 1, and no
// output file, partial or temporary, left in the output's directory.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_support.h"

namespace zovoro::test {
namespace {

// Each row of a table of bad command lines becomes one run of the tool in a fresh scratch
// directory holding the same three planted entries. A single test body fills in the row's
// placeholders, runs the program, then checks the exit status, the message and the directory
// listing, so a new refusal needs only a new row. Two further tests cover the usage texts of the
// tool and of the simulator program. Runs share no state, as every one builds its own arguments
// and directory.
struct refusal_t {
  const char* what;
  std::vector<std::string> args;  // "@OUT" is the output path, "@DIR" the scratch directory
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// refusal_t. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const refusal_t& r, std::ostream* os) { *os << r.what; }

class ToolErrors : public ::testing::TestWithParam<refusal_t> {};

TEST_P(ToolErrors, OneLineExitOneNothingLeft) {
  scratch_dir_t dir;
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool can open it.
    std::ofstream(dir.path() + "/garbage.bin") << "not a stream at all";
    // The header promises 16x16 pictures in 8-bit 4:2:0, that is 256 + 64 + 64 = 384 bytes each,
    // but only three bytes follow. The --10bit row needs no more than the header.
    std::ofstream(dir.path() + "/short.y4m") << "YUV4MPEG2 W16 H16 F25:1 C420jpeg\nFRAME\nabc";
    std::filesystem::create_directory(dir.path() + "/fake_plugins");
    // A library that is no plug-in, under the name the tool loads.
    std::filesystem::copy_file(ZOVORO_STAGE_LIB "/libzent_1_15_28.so",
                               dir.path() + "/fake_plugins/libplova_video_encoder_avc_zovoro_1_15_28.so");
  }
  std::vector<std::string> args = {ZOVORO_TOOL};
  // Copied by value because the placeholders are replaced in place, while the parameter itself is
  // const.
  for (std::string a : GetParam().args) {
    if (a == "@OUT") a = dir.path() + "/out.bin";
    // A prefix test: "@DIR/garbage.bin" loses its first four characters and becomes the scratch
    // path followed by "/garbage.bin".
    if (a.rfind("@DIR", 0) == 0) a = dir.path() + a.substr(4);
    args.push_back(a);
  }
  const RunResult r = run_program(args);
  EXPECT_EQ(r.status, 1) << r.output;
  // With exactly one line of output, the two searches below must both match in that same line.
  EXPECT_EQ(lines(r.output).size(), 1u) << r.output;
  EXPECT_NE(r.output.find("zovoro-tool: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  // The whole listing is compared, so a leftover under any name fails the test, and so does a lost
  // input.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fake_plugins", "garbage.bin", "short.y4m"}));
}

// Some rows also pin the order of checks: output_in_missing_dir names the fake plug-in folder yet
// expects "cannot write", so the output must be refused before the plug-in is. In
// bitrate_too_large, 4294967296 is 2^32, one more than 32 bits hold.
const refusal_t refusals[] = {
    {"no_command", {}, "no command"},
    {"unknown_command", {"transcode"}, "unknown command 'transcode'"},
    {"unknown_codec", {"encode", "--codec", "vp9", "--generate", "16x16:1", "--output", "@OUT"}, "unknown codec 'vp9'"},
    {"no_codec", {"encode", "--generate", "16x16:1", "--output", "@OUT"}, "--codec is required"},
    {"no_output", {"encode", "--codec", "avc", "--generate", "16x16:1"}, "--output is required"},
    {"missing_value", {"encode", "--codec", "avc", "--output"}, "--output needs a value"},
    {"unknown_option", {"encode", "--codec", "avc", "--speed", "3", "--output", "@OUT"}, "unknown option '--speed'"},
    {"encode_option_for_decode", {"decode", "--codec", "avc", "--bitrate", "1000", "--input", "@DIR/garbage.bin", "--output", "@OUT"}, "unknown option '--bitrate' for decode"},
    {"two_inputs", {"encode", "--codec", "avc", "--input", "@DIR/short.y4m", "--generate", "16x16:1", "--output", "@OUT"}, "either --input"},
    {"no_input", {"encode", "--codec", "avc", "--output", "@OUT"}, "either --input"},
    {"entry_of_other_codec", {"encode", "--codec", "av1", "--entry", "hvc1", "--generate", "16x16:1", "--output", "@OUT"}, "--entry does not belong to --codec"},
    {"unknown_entry", {"encode", "--codec", "avc", "--entry", "mp4v", "--generate", "16x16:1", "--output", "@OUT"}, "unknown sample entry 'mp4v'"},
    {"zero_bitrate", {"encode", "--codec", "avc", "--bitrate", "0", "--generate", "16x16:1", "--output", "@OUT"}, "--bitrate takes"},
    {"bitrate_too_large", {"encode", "--codec", "avc", "--bitrate", "4294967296", "--generate", "16x16:1", "--output", "@OUT"}, "--bitrate takes"},
    {"generate_malformed", {"encode", "--codec", "avc", "--generate", "16x16", "--output", "@OUT"}, "--generate takes"},
    {"generate_zero_count", {"encode", "--codec", "avc", "--generate", "16x16@25:0", "--output", "@OUT"}, "--generate takes"},
    {"generate_zero_rate", {"encode", "--codec", "avc", "--generate", "16x16@0/1:3", "--output", "@OUT"}, "--generate takes"},
    {"generate_too_large", {"encode", "--codec", "avc", "--generate", "99999x16:3", "--output", "@OUT"}, "--generate takes"},
    {"generate_odd_size", {"encode", "--codec", "avc", "--generate", "641x361:3", "--output", "@OUT"}, "odd picture size 641x361"},
    {"decode_av1", {"decode", "--codec", "av1", "--input", "@DIR/garbage.bin", "--output", "@OUT"}, "decode takes --codec avc or hevc"},
    {"unreadable_y4m", {"encode", "--codec", "avc", "--input", "@DIR/missing.y4m", "--output", "@OUT"}, "cannot open"},
    {"ten_bit_of_8bit_input", {"encode", "--codec", "avc", "--10bit", "--input", "@DIR/short.y4m", "--output", "@OUT"}, "--10bit needs a 10-bit input"},
    {"unreadable_stream", {"decode", "--codec", "avc", "--input", "@DIR/missing.h264", "--output", "@OUT"}, "cannot read"},
    {"garbage_stream", {"decode", "--codec", "hevc", "--input", "@DIR/garbage.bin", "--output", "@OUT"}, "not an Annex B stream"},
    {"missing_plugin", {"encode", "--codec", "avc", "--generate", "16x16:1", "--plugins", "@DIR/nowhere", "--output", "@OUT"}, "cannot load plug-in"},
    {"not_a_plugin", {"encode", "--codec", "avc", "--generate", "16x16:1", "--plugins", "@DIR/fake_plugins", "--output", "@OUT"}, "has no entry point"},
    {"output_in_missing_dir", {"encode", "--codec", "avc", "--generate", "16x16:1", "--plugins", "@DIR/fake_plugins", "--output", "@DIR/no/such/dir/out.h264"}, "cannot write"},
};

// The name becomes the last part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Refusals, ToolErrors, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ToolUsage, HelpGoesToStandardOutput) {
  const RunResult r = run_program({ZOVORO_TOOL, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("zovoro-tool encode --codec avc|hevc|av1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("zovoro-tool decode --codec avc|hevc"), std::string::npos) << r.output;
}

// A request for help ends with 0; no command, an unknown one, or "stop" with nothing after it ends
// with 2. The usage text is expected in all five cases.
TEST(ToolUsage, SimulatorHelpSucceedsABadCommandLineDoesNot) {
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{}, 2}, {{"frobnicate"}, 2}, {{"stop"}, 2}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {sim_binary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find("zovoro-sim start --state DIR"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace zovoro::test
