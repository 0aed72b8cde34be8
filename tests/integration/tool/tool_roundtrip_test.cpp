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

// Pictures are generated, coded by the tool on a simulated card, and the results judged by ffprobe
// and ffmpeg, so the tool is not its own witness. Small helpers write the inputs, run the programs
// and boil their output down to a string or a number that a test can compare. The fixture adds a
// scratch directory to the simulator setup, and most tests compare that directory's listing or the
// written file afterwards. Others damage a stream or an input on purpose and check the status, the
// last output line and what is left on disk.
constexpr const char* ffprobe = "/usr/bin/ffprobe";
constexpr const char* ffmpeg = "/usr/bin/ffmpeg";

// A Y4M file of generated pictures.
void write_y4m(const std::string& path, uint32_t w, uint32_t h, uint32_t count, bool ten_bit) {
  plova::video::generated_frames_t g;
  g.width_ = w;
  g.height_ = h;
  g.count_ = count;
  g.timescale_ = 25;
  g.format_ = ten_bit ? plova::video::frame_t::format_t::planar_16bit : plova::video::frame_t::format_t::planar_8bit;
  plova::video::generated_frame_source_t source(g);
  std::ofstream out(path, std::ios::binary);
  // The writer is given 25/1 to match the source's timescale of 25; the round trip later expects
  // that rate back from the decoded file.
  plova::video::y4m_writer_t writer(out, {25, 1});
  for (uint32_t n = 0; n < count; ++n) writer.write(source());
}

// codec,width,height,pix_fmt,r_frame_rate,nb_read_frames as ffprobe reads them.
std::string probe(const std::string& path) {
  // Counting frames makes ffprobe decode the stream, so the last field is the number of pictures
  // really read, not one claimed by a header.
  const RunResult r = run_program({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_read_frames",
                                   "-of", "csv=p=0", path});
  // A failure comes back as text, so the caller's comparison fails and shows ffprobe's own
  // message.
  return r.status == 0 ? lines(r.output).back() : "ffprobe failed: " + r.output;
}

// Average PSNR of a file against a reference, as ffmpeg's psnr filter computes it.
double psnr(const std::string& path, const std::string& reference) {
  // No "-v error" here, unlike in the probe: the filter reports its average as an ordinary log
  // line, which that option would silence.
  const RunResult r = run_program({ffmpeg, "-hide_banner", "-nostats", "-i", path, "-i", reference, "-lavfi",
                                   "psnr", "-f", "null", "-"});
  std::smatch m;
  const std::regex average("average:([0-9.]+|inf)");
  // The value -1 lies below any threshold the tests use, so a failed run or a missing average
  // counts as bad quality.
  if (r.status != 0 || !std::regex_search(r.output, m, average)) return -1;
  // Identical pictures have an infinite PSNR, printed as "inf"; 99.0 stands in for it and passes
  // the comparisons.
  return m[1] == "inf" ? 99.0 : std::stod(m[1]);
}

class ToolRoundTrip : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The base setup may have skipped or failed, and a return there ends only that function, so
    // its outcome has to be asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {ffprobe, ffmpeg})
      if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is needed to check the outputs";
  }

  // The program path goes in front of the arguments, which are taken by value for that reason. The
  // default is the tool under test; the install test passes another path.
  RunResult tool(std::vector<std::string> args, const std::string& program = ZOVORO_TOOL) {
    args.insert(args.begin(), program);
    return run_program(args);
  }

  // The last line of a successful run.
  static void expect_report(const RunResult& r, unsigned pictures) {
    // An ASSERT leaves only this helper, not the calling test; here it keeps the report from being
    // looked for in a failed run's output.
    ASSERT_EQ(r.status, 0) << r.output;
    // The pattern has to match the whole last line, for example "pictures 12 seconds 0.431 rate
    // 27.8".
    const std::regex report("pictures " + std::to_string(pictures) + " seconds [0-9]+\\.[0-9]{3} rate [0-9]+\\.[0-9]");
    EXPECT_TRUE(std::regex_match(lines(r.output).back(), report)) << r.output;
    EXPECT_NE(r.output.find("pictures/s"), std::string::npos) << "progress on standard error: " << r.output;
  }

  scratch_dir_t dir_;
};

// One codec's row: the name given to --codec, the file extension, the name ffprobe uses, and the
// two switches. Where decodes is false the coded file is compared with the source directly, since
// the tool's decode takes only avc and hevc.
struct codec_case_t {
  const char* codec;
  const char* ext;
  const char* probe_codec;
  bool ten_bit;
  bool decodes;
};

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
    // The 8 is the length of ",176,144"; for "h264" the first 12 characters are compared. The
    // fields after the size are checked separately.
    EXPECT_EQ(probe(coded).substr(0, std::string(c.probe_codec).size() + 8), std::string(c.probe_codec) + ",176,144");
    EXPECT_NE(probe(coded).find("," + depth + ","), std::string::npos) << probe(coded);
    // The picture count is the last field, so everything from the last comma on must be ",12".
    EXPECT_EQ(probe(coded).substr(probe(coded).rfind(',')), ",12");
    if (!c.decodes) {
      EXPECT_GT(psnr(coded, source), 30.0);
      continue;
    }
    const std::string decoded = dir_ / (std::string("decoded.") + c.codec + ".y4m");
    expect_report(tool({"decode", "--codec", c.codec, "--input", coded, "--output", decoded}), 12);
    // ffprobe reports the pictures of a Y4M as rawvideo. This line also shows that size, bit depth
    // and the 25/1 rate survived both directions.
    EXPECT_EQ(probe(decoded), "rawvideo,176,144," + depth + ",25/1,12");
    EXPECT_GT(psnr(decoded, source), 30.0);
  }
}

TEST_F(ToolRoundTrip, GeneratedPicturesAndEntryTypes) {
  const std::string coded = dir_ / "gen.h265";
  // In "176x144@30:9" the part after @ is the rate and the part after the colon the picture count.
  // Without a rate, as in the next encode, the other tests here see 25/1.
  expect_report(tool({"encode", "--codec", "hevc", "--entry", "hev1", "--bitrate", "300000", "--generate",
                      "176x144@30:9", "--output", coded}),
                9);
  EXPECT_EQ(probe(coded), "hevc,176,144,yuv420p,30/1,9");
  const std::string avc = dir_ / "gen.h264";
  expect_report(tool({"encode", "--codec", "avc", "--entry", "avc3", "--10bit", "--generate", "176x144:5",
                      "--output", avc}),
                5);
  EXPECT_NE(probe(avc).find("h264,176,144,yuv420p10le"), std::string::npos) << probe(avc);
}

TEST_F(ToolRoundTrip, AnOutputThatIsNoRegularFileIsWrittenInPlace) {
  // Renaming a finished output over a pipe or a device (say /dev/null) would replace it.
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits for a reader, and the other way round, so the reading end
  // needs its own thread, started before the tool runs.
  std::thread reader([&] {
    std::ifstream in(pipe, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const RunResult r = tool({"encode", "--codec", "avc", "--generate", "176x144:3", "--output", pipe});
  // The reader finishes at end of file, once the tool has closed its end. Only after the join may
  // the string be read here.
  reader.join();
  expect_report(r, 3);
  struct stat st {};
  // Unlike stat, lstat does not follow links, so it describes the very entry at that path.
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The length 4 is given because a plain C string would end at the first zero byte, leaving an
  // empty prefix that matches everything.
  EXPECT_EQ(received.rfind(std::string("\0\0\0\1", 4), 0), 0u) << "an Annex B stream came through";
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"pipe"});
}

TEST_F(ToolRoundTrip, AnOutputThatIsASymbolicLinkKeepsTheLink) {
  // As /dev/stdout does when standard output is redirected to a file.
  const std::string target = dir_ / "target.h264";
  const std::string link = dir_ / "link.h264";
  { std::ofstream(target) << "old"; }
  // 0604 is an unlikely mode for a newly made file: the usual umask 022 would give 0644. A file
  // that had been swapped for a new one would show it.
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  std::filesystem::create_symlink(target, link);
  expect_report(tool({"encode", "--codec", "avc", "--generate", "176x144:3", "--output", link}), 3);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st {};
  // This stat follows links, but it is given the target's path, so the mode is that of the file
  // behind the link.
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u) << "the named file keeps its mode";
  EXPECT_EQ(probe(target), "h264,176,144,yuv420p,25/1,3");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"link.h264", "target.h264"}));

  // A link that names no file yet: the file is made where it points, the link stays.
  std::filesystem::create_symlink("new.h264", dir_ / "dangling.h264");
  expect_report(tool({"encode", "--codec", "avc", "--generate", "176x144:3", "--output", dir_ / "dangling.h264"}), 3);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "dangling.h264"));
  // The link's target is relative, and such a target is resolved from the directory of the link,
  // not from the working directory of the tool.
  EXPECT_EQ(probe(dir_ / "new.h264"), "h264,176,144,yuv420p,25/1,3");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"dangling.h264", "link.h264", "new.h264", "target.h264"}));
}

TEST_F(ToolRoundTrip, FailuresDuringCodingLeaveNoOutput) {
  // A Y4M cut off in its third picture.
  const std::string whole = dir_ / "whole.y4m";
  write_y4m(whole, 176, 144, 4, false);
  const std::string cut = dir_ / "cut.y4m";
  std::filesystem::copy_file(whole, cut);
  // An 8-bit picture takes 176 * 144 * 3 / 2 = 38016 bytes plus its short frame line. Removing
  // 50688 bytes therefore takes all of the fourth picture and about a third of the third.
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) - 176 * 144 * 2);
  const std::string good = dir_ / "good.h264";
  ASSERT_EQ(tool({"encode", "--codec", "avc", "--input", whole, "--output", good}).status, 0);
  const std::string good_hevc = dir_ / "good.h265";
  ASSERT_EQ(tool({"encode", "--codec", "hevc", "--input", whole, "--output", good_hevc}).status, 0);

  struct failure_t {
    std::vector<std::string> args;
    const char* message;
  } failures[] = {
      {{"encode", "--codec", "avc", "--input", cut, "--output", dir_ / "a.h264"}, "y4m: "},
      {{"encode", "--codec", "hevc", "--generate", "175x144:3", "--output", dir_ / "b.h265"}, "odd picture size 175x144"},
      {{"decode", "--codec", "hevc", "--input", good, "--output", dir_ / "c.y4m"}, "input looks like AVC, not HEVC"},
      {{"decode", "--codec", "avc", "--input", good_hevc, "--output", dir_ / "d.y4m"}, "input looks like HEVC, not AVC"},
  };
  // Taken after the inputs and both good streams exist, so that anything more in a later listing
  // comes from a failed run.
  const auto before = dir_.entries();
  for (const auto& f : failures) {
    const RunResult r = tool(f.args);
    EXPECT_EQ(r.status, 1) << r.output;
    // Only the last line is checked, as progress may come before a failure that happens in the
    // middle of coding.
    EXPECT_NE(lines(r.output).back().find(f.message), std::string::npos) << r.output;
    EXPECT_EQ(lines(r.output).back().rfind("zovoro-tool: ", 0), 0u) << r.output;
    EXPECT_EQ(dir_.entries(), before) << r.output;
  }
}

TEST_F(ToolRoundTrip, APlugInOfTheWrongDirectionIsRefused) {
  // A plug-in folder beside a lib folder, as the staged tree has them.
  std::filesystem::create_directory(dir_ / "plugins");
  std::filesystem::create_directory_symlink(ZOVORO_STAGE_LIB, dir_ / "lib");
  std::filesystem::copy_file(std::string(ZOVORO_PLUGIN_DIR) + "/libplova_video_encoder_avc_zovoro_1_15_28.so",
                             dir_ / "plugins/libplova_video_decoder_avc_zovoro_1_15_28.so");
  // This stream is made with the default plug-ins, so the input is a proper AVC stream and the
  // decode below has only its plug-in to object to.
  const std::string good = dir_ / "good.h264";
  ASSERT_EQ(tool({"encode", "--codec", "avc", "--generate", "176x144:2", "--output", good}).status, 0);
  const RunResult r = tool({"decode", "--codec", "avc", "--plugins", dir_ / "plugins", "--input", good,
                            "--output", dir_ / "x.y4m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("is not a decoder"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.y4m"));
}

TEST_F(ToolRoundTrip, RunsFromAnInstalledTree) {
  const std::string prefix = dir_ / "prefix";
  // Installs the build into the scratch directory. The run below passes no --plugins, so the
  // installed program has to find its plug-ins without help from the command line.
  const RunResult install = run_program({CMAKE_COMMAND, "--install", ZOVORO_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.output;
  const std::string coded = dir_ / "installed.h264";
  expect_report(tool({"encode", "--codec", "avc", "--generate", "176x144:4", "--output", coded},
                     prefix + "/bin/zovoro-tool"),
                4);
  EXPECT_EQ(probe(coded), "h264,176,144,yuv420p,25/1,4");
}

// A file that cannot be opened reads as an empty string, so comparing two missing files would
// succeed; callers that depend on content must check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command line; the tool is $T.
RunResult shell(const std::string& script) {
  // The shell reports the status of the last command, and for a pipeline that of its last member.
  return run_program({"/bin/sh", "-c", "T=" ZOVORO_TOOL "; " + script});
}

TEST_F(ToolRoundTrip, StandardInputAndOutputCarryNothingButTheStream) {
  const std::string source = dir_ / "src.y4m";
  write_y4m(source, 176, 144, 4, false);
  const std::string coded = dir_ / "good.h264";
  expect_report(tool({"encode", "--codec", "avc", "--input", source, "--output", coded}), 4);
  const std::string file = dir_ / "file.y4m";
  expect_report(tool({"decode", "--codec", "avc", "--input", coded, "--output", file}), 4);
  const RunResult chroma = run_program({ffprobe, "-v", "error", "-show_entries", "stream=chroma_location", "-of",
                                        "csv=p=0", file});
  EXPECT_EQ(lines(chroma.output), std::vector<std::string>{"left"}) << "H.264's default chroma siting";

  const std::string cd = "cd " + dir_.path() + " && ";
  // Each script must leave the same out.y4m as the plain decode above. In the last one the shell
  // has already opened out.y4m as standard output when the tool is told to write to that very
  // name.
  struct {
    const char* what;
    std::string script;
  } cases[] = {
      {"dash", "$T decode --codec avc --input - --output - < good.h264 > out.y4m 2> err"},
      {"dev_stdout_to_file", "$T decode --codec avc --input good.h264 --output /dev/stdout > out.y4m 2> err"},
      {"dev_stdout_to_pipe", "$T decode --codec avc --input good.h264 --output /dev/stdout 2> err | cat > out.y4m"},
      {"named_file_is_stdout", "$T decode --codec avc --input good.h264 --output out.y4m > out.y4m 2> err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = shell(cd + c.script);
    ASSERT_EQ(r.status, 0) << r.output << read_file(dir_ / "err");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files.
    EXPECT_TRUE(read_file(dir_ / "out.y4m") == read_file(file)) << "the stream and nothing else";
    // In the pipe case the status seen above is that of cat, so this report line is what shows
    // that the tool itself finished.
    EXPECT_EQ(lines(read_file(dir_ / "err")).back().rfind("pictures 4 seconds ", 0), 0u) << read_file(dir_ / "err");
  }

  // ffmpeg reads a piped decode as it reads the file.
  const RunResult piped = shell(cd + "set -e; $T decode --codec avc --input good.h264 --output - 2>/dev/null | " +
                                ffmpeg + " -v error -f yuv4mpegpipe -i - -f framemd5 - > piped.md5; " + ffmpeg +
                                " -v error -i file.y4m -f framemd5 - > file.md5");
  ASSERT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(read_file(dir_ / "piped.md5"), read_file(dir_ / "file.md5"));
  // Two empty files would compare equal as well, so the reference must be shown to hold something.
  EXPECT_FALSE(read_file(dir_ / "file.md5").empty());

  // A Y4M from standard input, the stream to standard output.
  const RunResult enc = shell(cd + "$T encode --codec hevc --input - --output - < src.y4m > piped.h265 2> err");
  ASSERT_EQ(enc.status, 0) << read_file(dir_ / "err");
  EXPECT_EQ(probe(dir_ / "piped.h265"), "hevc,176,144,yuv420p,25/1,4");
}

TEST_F(ToolRoundTrip, ANewOutputFollowsTheUmaskAReplacedOneKeepsItsMode) {
  const std::string cd = "cd " + dir_.path() + " && ";
  const std::string encode = "$T encode --codec avc --generate 176x144:2 --output ";
  // The umask is set inside the shell, so it ends with that process and does not reach the test or
  // the next command.
  ASSERT_EQ(shell(cd + "umask 022 && " + encode + "a.h264").status, 0);
  ASSERT_EQ(shell(cd + "umask 027 && " + encode + "b.h264").status, 0);
  { std::ofstream(dir_ / "c.h264") << "old"; }
  ASSERT_EQ(chmod((dir_ / "c.h264").c_str(), 0664), 0);
  // Under umask 077 a new file would get 0600, so finding 0664 afterwards proves that the earlier
  // mode was carried over.
  ASSERT_EQ(shell(cd + "umask 077 && " + encode + "c.h264").status, 0);
  // A new file gets 0666 without the umask's bits: 022 leaves 0644 and 027 leaves 0640.
  for (const auto& [name, mode] : {std::pair{"a.h264", 0644}, {"b.h264", 0640}, {"c.h264", 0664}}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << name;
  }
  // The file began as the text "old", so a readable stream shows that its content was replaced
  // although its mode was kept.
  EXPECT_EQ(probe(dir_ / "c.h264"), "h264,176,144,yuv420p,25/1,2");
}

// The level in the stream is the smallest that holds the coded picture's size and rate; the encoder
// adapter holds the AV1 sequence header to the requested one.
TEST_F(ToolRoundTrip, LevelsAreTheSmallestThatHoldTheStream) {
  // Two rows worked out: AVC 176x144 is 11 x 9 = 99 macroblocks, 2475 a second at 25 pictures, too
  // many for level 1 (1485) but within 1.1 (3000), hence 11. AVC 1280x720 at 60 makes 3600 x 60 =
  // 216000, exactly the limit of level 3.2, hence 32.
  struct {
    const char* codec;
    const char* generate;
    bool ten_bit;
    const char* level;  // as ffprobe reads it: AV1 seq_level_idx, AVC level x 10, HEVC level x 30
  } cases[] = {
      {"av1", "640x360:2", false, "1"},        {"av1", "640x360:2", true, "1"},
      {"av1", "854x480:2", false, "4"},        {"av1", "854x480:2", true, "4"},
      {"av1", "1280x720:2", false, "5"},       {"av1", "1280x720:2", true, "5"},
      {"av1", "3840x2160@30:2", false, "12"},  {"avc", "176x144:2", false, "11"},
      {"avc", "1280x720@60:2", false, "32"},   {"hevc", "176x144:2", false, "60"},
      {"hevc", "640x360:2", false, "63"},
      // Pictures the card pads (at least 144x128, AV1 to multiples of 8) take the padded
      // picture's level.
      {"hevc", "176x120:2", false, "60"},      {"av1", "426x346:2", false, "1"},
      {"avc", "2048x48:2", false, "30"},
  };
  // The AV1 row 426x346 shows why padding matters: its 147396 samples would fit the smallest
  // level's 147456, but padded to 432x352 it has 152064 and needs index 1.
  for (const auto& c : cases) {
    const std::string what = std::string(c.codec) + " " + c.generate + (c.ten_bit ? " 10-bit" : "");
    SCOPED_TRACE(what);
    const std::string out = dir_ / "level.out";
    std::vector<std::string> args = {"encode", "--codec", c.codec, "--generate", c.generate, "--output", out};
    if (c.ten_bit) args.push_back("--10bit");
    const RunResult r = tool(args);
    ASSERT_EQ(r.status, 0) << r.output;
    const RunResult level =
        run_program({ffprobe, "-v", "error", "-show_entries", "stream=level", "-of", "csv=p=0", out});
    // Comparing the whole list also demands that ffprobe report exactly one level, and so one
    // stream.
    EXPECT_EQ(lines(level.output), std::vector<std::string>{c.level}) << level.output;
  }
}

// NAL units of an Annex B stream: where each starts (its first byte after the start code) and
// its AVC type.
std::vector<std::pair<size_t, unsigned>> avc_units(const std::string& b) {
  std::vector<std::pair<size_t, unsigned>> out;
  // The bound keeps the byte after the start code inside the string, so a start code at the very
  // end yields no unit.
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The low five bits of the first byte are the type: 0x65 gives 5. A four-byte start code is
      // matched from its second zero, so 00 00 00 01 65 at offset 0 yields position 4.
      out.emplace_back(i + 3, static_cast<unsigned>(b[i + 3] & 0x1f));
      // Together with the loop's own increment this steps past the three bytes of the start code.
      i += 2;
    }
  return out;
}

TEST_F(ToolRoundTrip, ADecodeThatLosesPicturesFailsOneEndingInsideItsLastUnitDoesNot) {
  const std::string coded = dir_ / "good.h264";
  ASSERT_EQ(tool({"encode", "--codec", "avc", "--generate", "176x144:8", "--output", coded}).status, 0);
  const std::string good = read_file(coded);
  std::vector<size_t> slices;
  // Types 1 and 5 are the coded slices of ordinary and IDR pictures; parameter sets and other
  // units are passed over.
  for (const auto& [at, type] : avc_units(good))
    if (type == 1 || type == 5) slices.push_back(at);
  // Eight slices for eight pictures means one slice each, which lets the code below use a slice's
  // index as a picture's index.
  ASSERT_EQ(slices.size(), 8u);

  // The fourth picture spoilt past its first two bytes: the card drops it.
  std::string spoilt = good;
  // The loop stops three bytes before the next unit, so that unit's start code survives and only
  // the fourth picture is damaged. Bytes of 0xff cannot form a new start code.
  for (size_t i = slices[3] + 2; i + 3 < slices[4]; ++i) spoilt[i] = '\xff';
  { std::ofstream(dir_ / "spoilt.h264", std::ios::binary) << spoilt; }
  const auto before = dir_.entries();
  for (const bool verbose : {false, true}) {
    std::vector<std::string> args = {"decode", "--codec", "avc", "--input", dir_ / "spoilt.h264", "--output",
                                     dir_ / "spoilt.y4m"};
    if (verbose) args.push_back("--verbose");
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, 1) << r.output;
    // The exact count matters: one bad picture costs one picture, and the seven others are still
    // decoded before the run is called a failure.
    EXPECT_EQ(lines(r.output).back(), "zovoro-tool: decoded 7 of 8 pictures") << r.output;
    EXPECT_EQ(dir_.entries(), before) << "no output kept";
    if (!verbose) {
      EXPECT_EQ(lines(r.output).size(), 1u) << "the failure alone: " << r.output;
    } else {
      EXPECT_NE(r.output.find("video_decoder_avc_zovoro: "), std::string::npos) << r.output;
    }
  }

  // Cut off inside the last picture: as many pictures as ffmpeg gets, a warning when fewer than
  // the stream's, exit status 0.
  for (const size_t keep : {2u, 4u, 6u, 40u}) {
    // The lengths count from the unit's first byte, so 2 keeps its header byte and a single byte
    // of payload.
    SCOPED_TRACE("last unit cut after " + std::to_string(keep) + " bytes");
    const std::string cut = dir_ / "cut.h264";
    { std::ofstream(cut, std::ios::binary) << good.substr(0, slices.back() + keep); }
    const RunResult ref = run_program({ffmpeg, "-v", "quiet", "-i", cut, "-f", "framecrc", "-"});
    unsigned expected = 0;
    // The framecrc output has one line per picture, starting with the stream index "0,"; its
    // header lines start with "#" and add nothing.
    for (const auto& line : lines(ref.output)) expected += line.rfind("0,", 0) == 0;
    const RunResult r = tool({"decode", "--codec", "avc", "--input", cut, "--output", dir_ / "cut.y4m"});
    expect_report(r, expected);
    // The two sides must agree both ways: a warning when pictures are missing, and none when all
    // eight were decoded.
    EXPECT_EQ(r.output.find("warning") != std::string::npos, expected < 8) << r.output;
    std::filesystem::remove(dir_ / "cut.y4m");
  }
}

TEST_F(ToolRoundTrip, DeviceClientLinesShowOnlyWhenVerbose) {
  for (const bool verbose : {false, true}) {
    // The simulator is told to refuse again before each run, so the quiet and the verbose run both
    // meet the failure.
    ASSERT_EQ(ctl("refuse 0 1"), "ok");
    std::vector<std::string> args = {"encode", "--codec", "avc", "--generate", "176x144:2", "--output", dir_ / "x.h264"};
    if (verbose) args.push_back("-v");
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(lines(r.output).back().rfind("zovoro-tool: ", 0), 0u) << r.output;
    // The failure must be the last line either way; being verbose may only add lines before it.
    if (verbose) {
      EXPECT_GT(lines(r.output).size(), 1u) << r.output;
    } else {
      EXPECT_EQ(lines(r.output).size(), 1u) << r.output;
    }
  }
}

// Without a device pool (the test's private /dev/shm holds none).
TEST(ToolWithoutCards, AMissingCardIsOneLine) {
  const char* isolated = getenv("ZOVORO_SIM_ISOLATED");
  // Outside the isolated run /dev/shm is shared with the machine and could hold a pool, and then
  // the expected failure would not be certain.
  if (!isolated || std::string(isolated) != "1") GTEST_SKIP() << "needs a private /dev/shm";
  scratch_dir_t dir;
  const RunResult r = run_program({ZOVORO_TOOL, "encode", "--codec", "avc", "--generate", "176x144:2",
                                   "--output", dir / "out.h264"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.output).size(), 1u) << r.output;
  EXPECT_NE(r.output.find("no ZOVORO card"), std::string::npos) << r.output;
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace zovoro::test
