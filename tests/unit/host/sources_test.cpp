/*
 * Checks the generated picture source and the Y4M reader and writer against each other and against
 * ffmpeg. A test fills a generated_frames_t, calls the source until an empty picture marks the
 * end, and writes the pictures through y4m_writer_t into a string, a file or a pipe.
 * y4m_frame_source_t reads them back, and make_frame() rebuilds an expected picture from the
 * configuration and an index, so the originals need not be kept. The reader parses the header in
 * its constructor and pictures on later calls, which decides where a test expects the
 * plova::exception for broken input.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "plova/exception.h"
#include "plova/video/generated_frame_source.h"
#include "plova/video/y4m.h"

namespace {

using plova::video::frame_t;
using plova::video::generated_frames_t;
using format_t = frame_t::format_t;

// Time stamps run from first_pts_ in steps of duration_, here 7, 1008, 2009, 3010 and 4011, and
// key_interval_ 2 makes pictures 0, 2 and 4 key frames. The 33x33 case covers a size that chroma
// subsampling cannot halve evenly.
TEST(HostSources, GeneratedPicturesAndTheirEnd) {
  struct case_t {
    uint32_t w, h;
    format_t format;
  } cases[] = {{64, 48, format_t::semi_planar_8bit},
               {33, 33, format_t::planar_8bit},
               {1920, 1080, format_t::planar_16bit}};
  for (const auto& c : cases) {
    generated_frames_t config;
    config.width_ = c.w;
    config.height_ = c.h;
    config.format_ = c.format;
    config.count_ = 5;
    config.timescale_ = 30000;
    config.duration_ = 1001;
    config.first_pts_ = 7;
    config.key_interval_ = 2;
    plova::video::generated_frame_source_t source(config);
    for (uint32_t n = 0; n < 5; ++n) {
      const frame_t f = source();
      EXPECT_EQ(f.width_, c.w);
      EXPECT_EQ(f.format_, c.format);
      EXPECT_EQ(f.pts_, 7 + n * 1001u);
      EXPECT_EQ(f.timescale_, 30000u);
      EXPECT_EQ(f.key_frame_, n % 2 == 0);
      EXPECT_EQ(f.data_.size(), plova::video::packed_frame_size(c.format, c.w, c.h));
    }
    // The end can be asked for again: both calls give an empty picture stamped 5012, where a sixth
    // picture would start, still with the format and timescale of the stream.
    for (int again = 0; again < 2; ++again) {
      const frame_t end = source();
      EXPECT_TRUE(end.empty());
      EXPECT_EQ(end.pts_, 7 + 5 * 1001u);
      EXPECT_EQ(end.format_, c.format);
      EXPECT_EQ(end.timescale_, 30000u);
    }
  }
  generated_frames_t bad;
  bad.format_ = format_t(3);
  EXPECT_THROW(plova::video::generated_frame_source_t{bad}, plova::exception);
}

// An 8x4 picture has 32 luma bytes, then 8 bytes for each 4x2 chroma plane. Planar data holds the
// first plane at 32..39 and the second at 40..47; semi-planar data alternates them from 32 on. For
// i = 7, semi-planar bytes 46 and 47 must equal planar bytes 39 and 47.
TEST(HostSources, GeneratedSemiPlanarInterleavesThePlanarChroma) {
  generated_frames_t planar;
  planar.width_ = 8;
  planar.height_ = 4;
  generated_frames_t semi = planar;
  semi.format_ = format_t::semi_planar_8bit;
  const frame_t p = plova::video::generated_frame_source_t::make_frame(planar, 3);
  const frame_t s = plova::video::generated_frame_source_t::make_frame(semi, 3);
  ASSERT_EQ(p.data_.size(), s.data_.size());
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.data_[32 + 2 * i], p.data_[32 + i]);
    EXPECT_EQ(s.data_[32 + 2 * i + 1], p.data_[40 + i]);
  }
}

// Collects pictures up to the empty one, which is dropped, so a test that checks the end's fields
// calls the source once more. An exception passes through and the pictures collected so far are
// lost with it.
std::vector<frame_t> read_all(plova::video::y4m_frame_source_t& source) {
  std::vector<frame_t> out;
  for (frame_t f = source(); !f.empty(); f = source()) out.push_back(std::move(f));
  return out;
}

TEST(HostSources, Y4mRoundTrip) {
  for (format_t format : {format_t::planar_8bit, format_t::semi_planar_8bit, format_t::planar_16bit}) {
    generated_frames_t config;
    // 18x10 gives 9x5 chroma planes, so an odd chroma size goes through the round trip.
    config.width_ = 18;
    config.height_ = 10;
    config.format_ = format;
    config.count_ = 3;
    plova::video::generated_frame_source_t source(config);
    std::ostringstream bytes;
    plova::video::y4m_writer_t writer(bytes, {30000, 1001});
    for (frame_t f = source(); !f.empty(); f = source()) writer.write(f);
    EXPECT_EQ(writer.frames_written(), 3u);

    // Y4M stores planar chroma, so the bytes cannot say that semi-planar output is wanted; the
    // second argument asks for it. The 16-bit layout has to come from the header, as the flag is
    // false for both planar formats.
    plova::video::y4m_frame_source_t reader(std::make_unique<std::istringstream>(bytes.str()),
                                            format == format_t::semi_planar_8bit);
    EXPECT_EQ(reader.header().width_, 18u);
    EXPECT_EQ(reader.header().framerate_, (plova::framerate_t{30000, 1001}));
    const auto frames = read_all(reader);
    ASSERT_EQ(frames.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
      EXPECT_EQ(frames[n].format_, format);
      EXPECT_EQ(frames[n].data_, plova::video::generated_frame_source_t::make_frame(config, n).data_);
      // The header's rate of 30000/1001 turns into timescale 30000 and 1001 ticks a picture: 0,
      // 1001, 2002, and 3003 for the end.
      EXPECT_EQ(frames[n].pts_, n * 1001u);
      EXPECT_EQ(frames[n].timescale_, 30000u);
      EXPECT_EQ(frames[n].key_frame_, n == 0);
    }
    const frame_t end = reader();
    EXPECT_TRUE(end.empty());
    EXPECT_EQ(end.pts_, 3 * 1001u);
    EXPECT_EQ(end.format_, format);
  }
}

TEST(HostSources, Y4mRefusesMalformedInput) {
  const std::string frame8(6, 'x');  // 2x2 8-bit picture
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty"},
      {"MPEG4 W2 H2 F1:1\n", "not a YUV4MPEG2"},
      {"YUV4MPEG2 W2 H2\n", "lacks"},
      {"YUV4MPEG2 W2 H2 F1:0\n", "zero frame rate"},
      {"YUV4MPEG2 W2 Hx F1:1\n", "bad height"},
      {"YUV4MPEG2 W3 H2 F1:1\n", "odd picture size"},
      {"YUV4MPEG2 W99999 H2 F1:1\n", "out of range"},
      {"YUV4MPEG2 W0 H2 F1:1\n", "out of range"},
      {"YUV4MPEG2 W2 H2 F1:1 C444\n", "unsupported colour space"},
      {"YUV4MPEG2 W2 H2 F1:1 C420p12\n", "unsupported colour space"},
      {"YUV4MPEG2 W2 H2 F25", "ends inside a header line"},
      {"YUV4MPEG2 W2 H2 F25:1 X" + std::string(5000, 'y') + "\n", "longer than"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(message);
    try {
      plova::video::y4m_frame_source_t source(std::make_unique<std::istringstream>(input));
      ADD_FAILURE() << "accepted";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92);
      // Code 92 is shared by these errors, so the text is what shows that the intended rule
      // refused the input.
      EXPECT_NE(e.text().find(message), std::string::npos) << e.text();
    }
  }
  // These headers are valid, so the source is built outside the try block and the failure must
  // come from reading. Messages count pictures from 0: a second 2x2 picture with 3 of its 4 + 2
  // bytes is picture 1, 3 of 6. In 10 bits a sample takes two bytes, so 16384 * 16384 * 3 / 2 * 2
  // = 805306368.
  const std::pair<std::string, std::string> frame_cases[] = {
      {"YUV4MPEG2 W2 H2 F1:1\nFRAME\n" + frame8 + "FRAME\nxxx", "picture 1 truncated: 3 of 6"},
      {"YUV4MPEG2 W2 H2 F1:1\nFRAMEX\n" + frame8, "does not start with FRAME"},
      {"YUV4MPEG2 W16384 H16384 F1:1 C420p10\nFRAME\nxx", "picture 0 truncated: 2 of 805306368"},
      {"YUV4MPEG2 W2 H2 F1:1\nFRAME", "ends inside a header line"},
      {"YUV4MPEG2 W2 H2 F1:1\n" + std::string(5000, 'y'), "longer than"},
  };
  for (const auto& [input, message] : frame_cases) {
    SCOPED_TRACE(message);
    plova::video::y4m_frame_source_t source(std::make_unique<std::istringstream>(input));
    try {
      read_all(source);
      ADD_FAILURE() << "accepted";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92);
      EXPECT_NE(e.text().find(message), std::string::npos) << e.text();
    }
  }
  EXPECT_THROW(plova::video::open_y4m("/nonexistent/clip.y4m"), plova::exception);
  // Interlacing, aspect and X tags are accepted in the header, and so are parameters after FRAME
  // and a space. FRAMEX in the table above is refused because no space follows the word.
  plova::video::y4m_frame_source_t ok(
      std::make_unique<std::istringstream>("YUV4MPEG2 W2 H2 F1:1 Ip A0:0 XFOO\nFRAME Ixyz\n" + frame8));
  EXPECT_EQ(read_all(ok).size(), 1u);
}

// Damaged streams either read or fail with a stream error; never anything else.
TEST(HostSources, Y4mMutationsFailCleanly) {
  generated_frames_t config;
  config.width_ = 8;
  config.height_ = 4;
  config.count_ = 2;
  plova::video::generated_frame_source_t source(config);
  std::ostringstream bytes;
  plova::video::y4m_writer_t writer(bytes, {25, 1});
  for (frame_t f = source(); !f.empty(); f = source()) writer.write(f);
  const std::string good = bytes.str();

  uint32_t seed = 12345;
  // The fixed seed makes a failing round repeatable. The low bits of this generator have short
  // periods, the lowest one simply alternating, so they are shifted out before the small moduli
  // below use the value.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  // The NUL written in the literal belongs to the alphabet; sizeof - 1 leaves out just the
  // literal's own terminator.
  const char alphabet[] = "YUV4MPEG2 WHFC:0123456789\nFRAMEp\n\0";
  for (int round = 0; round < 2000; ++round) {
    std::string input = good;
    const int edits = 1 + int(next() % 4);
    for (int e = 0; e < edits; ++e) {
      // One past the end is a valid position: an insert appends, a replacement is skipped and a
      // cut changes nothing. The + 1 also keeps the modulus above zero once a cut has emptied the
      // input.
      const std::size_t at = next() % (input.size() + 1);
      switch (next() % 3) {
        case 0: if (at < input.size()) input[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: input.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
        case 2: input.resize(at); break;
      }
    }
    try {
      plova::video::y4m_frame_source_t reader(std::make_unique<std::istringstream>(input));
      for (int n = 0; n < 10 && !reader().empty(); ++n) {
      }
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92) << e.text();
    }
  }
}

// ffmpeg reads what we write; we read what ffmpeg writes.
TEST(HostSources, Y4mAgreesWithFfmpeg) {
  if (std::system("command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("host_y4m_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (format_t format : {format_t::planar_8bit, format_t::planar_16bit}) {
    const auto ours = dir / "ours.y4m";
    {
      // This scope ends before ffprobe runs, so the stream's destructor has flushed and closed the
      // file. Otherwise the last bytes could still sit in its buffer.
      generated_frames_t config;
      config.width_ = 64;
      config.height_ = 36;
      config.format_ = format;
      config.count_ = 4;
      plova::video::generated_frame_source_t source(config);
      std::ofstream out(ours, std::ios::binary);
      plova::video::y4m_writer_t writer(out, {25, 1});
      for (frame_t f = source(); !f.empty(); f = source()) writer.write(f);
    }
    const auto probe = dir / "probe.txt";
    const std::string cmd =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,pix_fmt,nb_read_frames -of default=nw=1 '" + ours.string() + "' > '" +
        probe.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(probe);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("width=64"), std::string::npos) << text;
    EXPECT_NE(text.find("height=36"), std::string::npos) << text;
    EXPECT_NE(text.find("nb_read_frames=4"), std::string::npos) << text;
    EXPECT_NE(text.find(format == format_t::planar_16bit ? "pix_fmt=yuv420p10le" : "pix_fmt=yuv420p"),
              std::string::npos) << text;

    // ffmpeg's copy of our file reads back to the same pictures.
    const auto theirs = dir / "theirs.y4m";
    // ffmpeg wants -strict -1 before it writes 10-bit Y4M, which lies outside the basic format.
    const std::string copy = "ffmpeg -v error -y -i '" + ours.string() + "' -f yuv4mpegpipe " +
                             (format == format_t::planar_16bit ? "-strict -1 " : "") + "'" +
                             theirs.string() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    auto a = plova::video::open_y4m(ours.string());
    auto b = plova::video::open_y4m(theirs.string());
    const auto fa = read_all(*a), fb = read_all(*b);
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t i = 0; i < fa.size(); ++i) EXPECT_EQ(fa[i].data_, fb[i].data_);
  }
  std::filesystem::remove_all(dir);
}

// Standard input as the encoder reads it (a pipe through stdio): the writer hands over a few
// kilobytes at a time, so every picture arrives in many short reads. Every picture comes through
// whole; an input cut inside a picture gives the pictures before it, then the truncation.
TEST(HostSources, Y4mFromAPipeInShortPieces) {
  generated_frames_t config;
  config.width_ = 1280;  // more than 1 MiB a picture: the first picture's buffer grows in steps
  config.height_ = 720;
  config.count_ = 3;
  plova::video::generated_frame_source_t source(config);
  std::ostringstream bytes;
  plova::video::y4m_writer_t writer(bytes, {25, 1});
  for (frame_t f = source(); !f.empty(); f = source()) writer.write(f);
  const std::string whole = bytes.str();
  const std::size_t picture = std::size_t(1280) * 720 * 3 / 2;
  // A picture takes 1382400 bytes, so dropping the last 691200 cuts inside picture 2 and leaves
  // pictures 0 and 1 whole.
  const std::string cut = whole.substr(0, whole.size() - picture / 2);

  for (const bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "cut inside the last picture" : "whole");
    const std::string& input = truncated ? cut : whole;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The writer needs a thread of its own: the stream is about 4 MB, far more than a pipe holds,
    // so writing it all before reading would block. Closing the write end afterwards gives the
    // reader its end of input.
    std::thread feed([&input, fd = p[1]] {
      // A reader that gave up closes its end: the write fails instead of raising SIGPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // SIGPIPE from write() goes to the writing thread, so blocking it here is enough and leaves
      // the other threads' masks alone.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (std::size_t at = 0; at < input.size();) {
        const ssize_t n = ::write(fd, input.data() + at, std::min<std::size_t>(4099, input.size() - at));
        if (n <= 0) break;
        at += std::size_t(n);
      }
      ::close(fd);
    });
    FILE* in = fdopen(p[0], "rb");
    ASSERT_NE(in, nullptr);
    // This buffer passes reads on to the FILE and does not own it. Both must outlive the reader,
    // which is destroyed at the end of the try block, before fclose().
    __gnu_cxx::stdio_sync_filebuf<char> buf(in);
    std::vector<frame_t> frames;
    std::string error;
    try {
      plova::video::y4m_frame_source_t reader(std::make_unique<std::istream>(&buf));
      // read_all() would lose the pictures read before the exception, and the truncated run has to
      // count them.
      for (frame_t f = reader(); !f.empty(); f = reader()) frames.push_back(std::move(f));
    } catch (const plova::exception& e) {
      error = e.text();
    }
    // Closing comes before join(): if the reader stopped early, the feeder may be blocked on a
    // full pipe, and closing the read end is what makes its write fail. In the other order join()
    // could wait forever.
    fclose(in);
    feed.join();
    ASSERT_EQ(frames.size(), truncated ? 2u : 3u) << error;
    for (uint32_t n = 0; n < frames.size(); ++n)
      EXPECT_EQ(frames[n].data_, plova::video::generated_frame_source_t::make_frame(config, n).data_) << n;
    if (truncated)
      EXPECT_NE(error.find("picture 2 truncated: " + std::to_string(picture - picture / 2) + " of " +
                           std::to_string(picture)),
                std::string::npos)
          << error;
    else
      EXPECT_EQ(error, "");
  }
}

}  // namespace
