// zovoro-tool end to end on a simulated card with real codecs: encode, decode, and ffprobe and
// ffmpeg (which no one here wrote) reading every file; failures during coding leave no output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plova/video/generated_frame_source.h"
#include "plova/video/y4m.h"
#include "sim_fixture.h"
#include "tool_support.h"

namespace zovoro::test {
namespace {

constexpr const char* ffprobe = "/usr/bin/ffprobe";
constexpr const char* ffmpeg = "/usr/bin/ffmpeg";

// A Y4M file of generated pictures.
void write_y4m(const std::string& path, uint32_t w, uint32_t h, uint32_t count, bool ten_bit) {
  plova::video::generated_frames_t g;
  g.width_ = w;
  g.height_ = h;
  g.count_ = count;
  // The writer below gets the same 25 pictures per second, which the round trip test later expects
  // as 25/1 in the decoded file.
  g.timescale_ = 25;
  g.format_ = ten_bit ? plova::video::frame_t::format_t::planar_16bit : plova::video::frame_t::format_t::planar_8bit;
  plova::video::generated_frame_source_t source(g);
  std::ofstream out(path, std::ios::binary);
  plova::video::y4m_writer_t writer(out, {25, 1});
  for (uint32_t n = 0; n < count; ++n) writer.write(source());
}

// codec,width,height,pix_fmt,r_frame_rate,nb_read_frames as ffprobe reads them.
std::string probe(const std::string& path) {
  // With -count_frames ffprobe decodes the stream, so nb_read_frames counts pictures that could
  // really be read instead of repeating a header value.
  const RunResult r = run_program({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_read_frames",
                                   "-of", "csv=p=0", path});
  // A failed run gives back a text instead of stopping the test, so the caller's comparison fails
  // and shows what ffprobe printed.
  return r.status == 0 ? lines(r.output).back() : "ffprobe failed: " + r.output;
}

// Average PSNR of a file against a reference, as ffmpeg's psnr filter computes it.
double psnr(const std::string& path, const std::string& reference) {
  // The filter writes its summary to the log on standard error, which run_program captures too;
  // "-f null -" throws the decoded pictures away.
  const RunResult r = run_program({ffmpeg, "-hide_banner", "-nostats", "-i", path, "-i", reference, "-lavfi",
                                   "psnr", "-f", "null", "-"});
  std::smatch m;
  const std::regex average("average:([0-9.]+|inf)");
  // -1 lies below the 30 dB the tests ask for, so a run that failed or printed no average fails
  // the caller's check.
  if (r.status != 0 || !std::regex_search(r.output, m, average)) return -1;
  // Identical pictures have an infinite PSNR, printed as "inf"; 99.0 stands in for it.
  // "average:41.25" gives 41.25.
  return m[1] == "inf" ? 99.0 : std::stod(m[1]);
}

// Gives each test a running simulator and its own scratch directory. TearDown stops the simulator
// before the directory member is destroyed and its files go.
class ToolRoundTrip : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A skip or a fatal failure in SimTest::SetUp returns from that function only, so it has to be
    // looked up here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {ffprobe, ffmpeg})
      if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is needed to check the outputs";
  }

  // The program's path becomes args[0], which run_program both starts and passes as argv[0]. args
  // is taken by value, so the caller's list keeps its contents.
  RunResult tool(std::vector<std::string> args, const std::string& program = ZOVORO_TOOL) {
    args.insert(args.begin(), program);
    return run_program(args);
  }

  // The last line of a successful run.
  static void expect_report(const RunResult& r, unsigned pictures) {
    // ASSERT leaves this helper only; the calling test carries on with its next line.
    ASSERT_EQ(r.status, 0) << r.output;
    // For 12 pictures a line such as "pictures 12 seconds 0.431 rate 27.8" matches. regex_match
    // needs the whole line to fit, so extra text fails.
    const std::regex report("pictures " + std::to_string(pictures) + " seconds [0-9]+\\.[0-9]{3} rate [0-9]+\\.[0-9]");
    EXPECT_TRUE(std::regex_match(lines(r.output).back(), report)) << r.output;
    EXPECT_NE(r.output.find("pictures/s"), std::string::npos) << "progress on standard error: " << r.output;
  }

  scratch_dir_t dir_;
};

// One codec of the round trip: the tool's name for it, the output's extension and the name ffprobe
// reports, which differs for avc (h264).
struct codec_case_t {
  const char* codec;
  const char* ext;
  const char* probe_codec;
  bool ten_bit;
  // False where the tool's decode step is left out; ffmpeg then decodes the coded file for the
  // quality check.
  bool decodes;
};

// Runs source to coded file to decoded file for each codec and checks both results with ffprobe.
// Quality is measured against the source, so losses of the whole chain count.
TEST_F(ToolRoundTrip, EncodeThenDecodeKeepsPicturesRateAndQuality) {
  const codec_case_t cases[] = {
      {"avc", "h264", "h264", false, true},
      {"hevc", "h265", "hevc", true, true},
      {"av1", "ivf", "av1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string source = dir_ / (std::string(c.codec) + ".y4m");
    write_y4m(source, 176, 144, 12, c.ten_bit);
    const std::string coded = dir_ / (std::string("out.") + c.ext);
    expect_report(tool({"encode", "--codec", c.codec, "--input", source, "--output", coded}), 12);
    const std::string depth = c.ten_bit ? "yuv420p10le" : "yuv420p";
    // The 8 is the length of ",176,144": for hevc the first 12 characters must be "hevc,176,144".
    EXPECT_EQ(probe(coded).substr(0, std::string(c.probe_codec).size() + 8), std::string(c.probe_codec) + ",176,144");
    // The commas on both sides keep "yuv420p" from matching inside "yuv420p10le".
    EXPECT_NE(probe(coded).find("," + depth + ","), std::string::npos) << probe(coded);
    // From the last comma on stands the picture count, so a lost or doubled picture shows here.
    EXPECT_EQ(probe(coded).substr(probe(coded).rfind(',')), ",12");
    if (!c.decodes) {
      EXPECT_GT(psnr(coded, source), 30.0);
      continue;
    }
    const std::string decoded = dir_ / (std::string("decoded.") + c.codec + ".y4m");
    expect_report(tool({"decode", "--codec", c.codec, "--input", coded, "--output", decoded}), 12);
    // Here the whole line is compared, which also proves that the rate of 25/1 came through the
    // coded stream.
    EXPECT_EQ(probe(decoded), "rawvideo,176,144," + depth + ",25/1,12");
    EXPECT_GT(psnr(decoded, source), 30.0);
  }
}

TEST_F(ToolRoundTrip, GeneratedPicturesAndEntryTypes) {
  const std::string coded = dir_ / "gen.h265";
  // In "176x144@30:9" the size comes first, then the rate and the picture count; the probe below
  // must read back 30/1 and 9.
  expect_report(tool({"encode", "--codec", "hevc", "--entry", "hev1", "--bitrate", "300000", "--generate",
                      "176x144@30:9", "--output", coded}),
                9);
  EXPECT_EQ(probe(coded), "hevc,176,144,yuv420p,30/1,9");
  const std::string avc = dir_ / "gen.h264";
  expect_report(tool({"encode", "--codec", "avc", "--entry", "avc3", "--10bit", "--generate", "176x144:5",
                      "--output", avc}),
                5);
  // Without --input the depth comes from --10bit. Rate and count are left out of this comparison;
  // expect_report has checked the 5 pictures.
  EXPECT_NE(probe(avc).find("h264,176,144,yuv420p10le"), std::string::npos) << probe(avc);
}

TEST_F(ToolRoundTrip, AnOutputThatIsNoRegularFileIsWrittenInPlace) {
  // Renaming a finished output over a pipe or a device (say /dev/null) would replace it.
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread
  // while the tool runs. It reads until the tool closes its end.
  std::thread reader([&] {
    std::ifstream in(pipe, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const RunResult r = tool({"encode", "--codec", "avc", "--generate", "176x144:3", "--output", pipe});
  // Joined before any check: received is complete only then, and leaving the test with a joinable
  // thread would end the whole process.
  reader.join();
  expect_report(r, 3);
  struct stat st {};
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The length 4 is given because the literal starts with zero bytes and would otherwise make an
  // empty string. rfind at position 0 tests the beginning only.
  EXPECT_EQ(received.rfind(std::string("\0\0\0\1", 4), 0), 0u) << "an Annex B stream came through";
  // entries() lists hidden names as well, so a temporary file left beside the pipe would show.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"pipe"});
}

TEST_F(ToolRoundTrip, AnOutputThatIsASymbolicLinkKeepsTheLink) {
  // As /dev/stdout does when standard output is redirected to a file.
  const std::string target = dir_ / "target.h264";
  const std::string link = dir_ / "link.h264";
  { std::ofstream(target) << "old"; }
  std::filesystem::create_symlink(target, link);
  expect_report(tool({"encode", "--codec", "avc", "--generate", "176x144:3", "--output", link}), 3);
  // is_symlink looks at the link itself, so a regular file renamed over it would fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Three readable pictures in the target show that "old" was replaced through the link.
  EXPECT_EQ(probe(target), "h264,176,144,yuv420p,25/1,3");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"link.h264", "target.h264"}));
}

TEST_F(ToolRoundTrip, FailuresDuringCodingLeaveNoOutput) {
  // A Y4M cut off in its third picture.
  const std::string whole = dir_ / "whole.y4m";
  write_y4m(whole, 176, 144, 4, false);
  const std::string cut = dir_ / "cut.y4m";
  std::filesystem::copy_file(whole, cut);
  // A picture takes 176 * 144 * 3 / 2 = 38016 bytes. Cutting 50688 removes the fourth and about a
  // third of the third.
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) - 176 * 144 * 2);
  const std::string good = dir_ / "good.h264";
  ASSERT_EQ(tool({"encode", "--codec", "avc", "--input", whole, "--output", good}).status, 0);

  struct failure_t {
    std::vector<std::string> args;
    const char* message;
  } failures[] = {
      {{"encode", "--codec", "avc", "--input", cut, "--output", dir_ / "a.h264"}, "y4m: "},
      // Odd sizes are refused with the first picture.
      {{"encode", "--codec", "hevc", "--generate", "175x144:3", "--output", dir_ / "b.h265"}, "check failed"},
            // An AVC stream read as HEVC.
      {{"decode", "--codec", "hevc", "--input", good, "--output", dir_ / "c.y4m"}, "zovoro-tool: "},
  };
  // Taken after the inputs exist, so any difference later comes from the failing run.
  const auto before = dir_.entries();
  for (const auto& f : failures) {
    const RunResult r = tool(f.args);
    // Exactly 1: run_program reports -1 for a run killed by a signal, so a crash does not pass as
    // a refusal.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(lines(r.output).back().find(f.message), std::string::npos) << r.output;
    EXPECT_EQ(lines(r.output).back().rfind("zovoro-tool: ", 0), 0u) << r.output;
    EXPECT_EQ(dir_.entries(), before) << r.output;
  }
}

TEST_F(ToolRoundTrip, APlugInOfTheWrongDirectionIsRefused) {
  // A plug-in folder beside a lib folder, as the staged tree has them.
  std::filesystem::create_directory(dir_ / "plugins");
  std::filesystem::create_directory_symlink(ZOVORO_STAGE_LIB, dir_ / "lib");
  // The file holds an encoder but carries a decoder's name, so it is found by name and must be
  // refused for what it contains.
  std::filesystem::copy_file(std::string(ZOVORO_PLUGIN_DIR) + "/libplova_video_encoder_avc_zovoro_1_15_28.so",
                             dir_ / "plugins/libplova_video_decoder_avc_zovoro_1_15_28.so");
  const std::string good = dir_ / "good.h264";
  // This run has no --plugins option, so the input is good and the failure below belongs to the
  // prepared folder.
  ASSERT_EQ(tool({"encode", "--codec", "avc", "--generate", "176x144:2", "--output", good}).status, 0);
  const RunResult r = tool({"decode", "--codec", "avc", "--plugins", dir_ / "plugins", "--input", good,
                            "--output", dir_ / "x.y4m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("is not a decoder"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.y4m"));
}

TEST_F(ToolRoundTrip, RunsFromAnInstalledTree) {
  const std::string prefix = dir_ / "prefix";
  // The prefix lies inside dir_, so the installed tree is removed with it.
  const RunResult install = run_program({CMAKE_COMMAND, "--install", ZOVORO_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.output;
  const std::string coded = dir_ / "installed.h264";
  // Starts the installed program instead of the default ZOVORO_TOOL, so it must work from the new
  // place.
  expect_report(tool({"encode", "--codec", "avc", "--generate", "176x144:4", "--output", coded},
                     prefix + "/bin/zovoro-tool"),
                4);
  EXPECT_EQ(probe(coded), "h264,176,144,yuv420p,25/1,4");
}

// Without a device pool (the test's private /dev/shm holds none).
TEST(ToolWithoutCards, AMissingCardIsOneLine) {
  const char* isolated = getenv("ZOVORO_SIM_ISOLATED");
  // A plain TEST starts no simulator. In a shared /dev/shm another run's pool could be found, and
  // the tool would not fail.
  if (!isolated || std::string(isolated) != "1") GTEST_SKIP() << "needs a private /dev/shm";
  scratch_dir_t dir;
  const RunResult r = run_program({ZOVORO_TOOL, "encode", "--codec", "avc", "--generate", "176x144:2",
                                   "--output", dir / "out.h264"});
  EXPECT_EQ(r.status, 1);
  // A single line means no progress output or second message came before the error.
  EXPECT_EQ(lines(r.output).size(), 1u) << r.output;
  EXPECT_NE(r.output.find("no ZOVORO card"), std::string::npos) << r.output;
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace zovoro::test
