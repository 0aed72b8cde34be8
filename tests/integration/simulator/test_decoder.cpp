// The card's decoder through raw transfers, as the device client drives it: the configuration
// block, access units counted by their write lengths, pictures and their trailers from the frame
// read window, stream info, end of stream, sequence changes and faults. Streams are made with the
// ffmpeg command line at test time, and its software decode is the reference.
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "raw.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

using Bytes = std::vector<uint8_t>;

// The low half comes first in memory, so the bytes 01 00 00 00 02 00 00 00 read as 0x200000001.
uint64_t u64(const Bytes& b, size_t at) { return uint64_t(u32(b, at)) | uint64_t(u32(b, at + 4)) << 32; }
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Works for any non-zero step, not just powers of two, as long as v + to - 1 fits 32 bits: 176 to
// 128 is 303 / 128 = 2 steps, so 256. A value already on a step stays as it is.
uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// A file that cannot be opened gives an empty result and no error, so callers have to treat empty
// as failure.
Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The decoder configuration block the client sends for a stream of W x H at a frame rate and
// with a maximum packet size, with its defaults otherwise (built from the block's documented
// layout, independently of the simulator's own description).
Bytes default_block(uint16_t w, uint16_t h, uint32_t fps_num = 25, uint32_t fps_den = 1,
                    uint32_t max_packet = 0) {
  Bytes b(4096, 0);
  put16(b, 2, 1024);
  put32(b, 4, fps_num);
  put32(b, 8, fps_den);
  b[15] = 255;
  // Without a stated packet size the limit starts from half the bytes of an 8-bit 4:2:0 picture:
  // 1920 x 1080 gives 1555200.
  const uint32_t size = max_packet ? max_packet : uint32_t(w) * h * 3 / 4;
  // Rounds down to a multiple of 131072 and then adds one more step, so the result is strictly
  // above the size asked for, even when that was a multiple already. 1555200 holds 11 steps and
  // becomes 12 x 131072 = 1572864; 2000000 holds 15 and becomes 2097152. The tests below expect
  // these figures as write space.
  put32(b, 16, (size & ~0x1FFFFu) + 131072);
  // Three output records of 20 bytes start at bytes 20, 40 and 60. Tests that poke single bytes
  // rely on this: byte 21 is the second byte of output 0's record, byte 40 the enable flag of
  // output 1.
  for (int k = 0; k < 3; ++k) {
    const size_t r = 20 + 20 * size_t(k);
    b[r] = k == 0;
    b[r + 2] = 1;                 // crop mode
    b[r + 7] = 2;                 // scale resolution ceiling
    // Odd sizes are cut to even ones, since a 4:2:0 chroma sample covers two luma columns and two
    // rows.
    put16(b, r + 12, w & ~1);     // crop w, h
    put16(b, r + 14, h & ~1);
  }
  // Bytes 80, 81 and 92 come back in the settings line as ec_policy=4, advanced_ec=1 and
  // err_ratio_threshold=10, and the sizes at 84 and 88 as the source.
  b[80] = 4;
  b[81] = 1;
  put32(b, 84, w);
  put32(b, 88, h);
  put32(b, 92, 10);
  return b;
}

// One stream made by the ffmpeg command line, split into access units by ffprobe.
struct Stream {
  std::string path;
  Bytes bytes;
  std::vector<std::pair<size_t, size_t>> units;  // offset, size
};

// Success is the empty string, so a test that compares the result with "" prints the program's own
// output when it fails.
std::string run(const std::vector<std::string>& args) {
  const RunResult r = run_program(args);
  return r.status == 0 ? std::string() : "failed: " + args[0] + ": " + r.output;
}

// Splits by the packets ffprobe's parser finds.
std::string split(Stream& s) {
  const RunResult r = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "packet=pos,size",
                                   "-of", "compact=p=0", s.path});
  if (r.status != 0) return "ffprobe failed: " + r.output;
  std::istringstream in(r.output);
  // ffprobe prints the fields in its own order, size before pos, whatever order the command names
  // them in, and the scan depends on that. A line without both numbers, such as one with pos=N/A,
  // is skipped.
  for (std::string l; std::getline(in, l);) {
    size_t size = 0, pos = 0;
    if (sscanf(l.c_str(), "size=%zu|pos=%zu", &size, &pos) == 2) s.units.emplace_back(pos, size);
  }
  s.bytes = slurp(s.path);
  return s.units.empty() ? "no packets in " + s.path : std::string();
}

// Where the packet of each picture starts, in presentation order, as ffprobe sees it.
std::vector<uint64_t> picture_positions(const std::string& path) {
  const RunResult r = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "frame=pkt_pos",
                                   "-of", "compact=p=0", path});
  std::vector<uint64_t> out;
  std::istringstream in(r.output);
  // One entry per decoded picture. With B pictures the offsets do not simply rise, because a
  // picture shown earlier can lie later in the file. Frames without a numeric position are left
  // out, so callers compare the count with the number of frames they expect.
  for (std::string l; std::getline(in, l);) {
    unsigned long long pos = 0;
    if (sscanf(l.c_str(), "pkt_pos=%llu", &pos) == 1) out.push_back(pos);
  }
  return out;
}

// Software decode of the whole stream: packed planes, one picture after the other.
Bytes software_decode(const std::string& path, bool ten_bit, const std::string& out) {
  // Passthrough timing keeps ffmpeg from repeating or dropping pictures to hold a frame rate;
  // nth() cuts the output at fixed sizes and would otherwise compare the wrong pictures. A failed
  // run gives an empty result, which later shows up as a pixel mismatch.
  if (!run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
            "-pix_fmt", ten_bit ? "yuv420p10le" : "yuv420p", out})
           .empty())
    return {};
  return slurp(out);
}

// A decoded picture as the frame read window served it.
struct Picture {
  Bytes reply;            // planes, trailer
  uint16_t width = 0, height = 0, transfer_width = 0, transfer_height = 0, frame_rate = 0;
  uint8_t pixel_format = 0;
  // The trailer is the last 32 bytes of the reply, so the reply must hold at least that many. The
  // pointer is good only while the reply is left unchanged.
  const uint8_t* trailer() const { return reply.data() + reply.size() - 32; }
  Bytes trailer_bytes() const { return Bytes(trailer(), trailer() + 32); }
  // Bit 0 of the format marks two-byte samples: formats 0 and 2 have one byte per sample, format 1
  // has two.
  unsigned factor() const { return pixel_format & 1 ? 2 : 1; }
  // The picture's samples without the line padding, as the software decode packs them.
  Bytes packed() const {
    // For planar replies only; semi-planar ones go through from_semi_planar(). The transfer width
    // is in bytes and already includes the sample size, while the chroma line has to be worked out
    // here: a 10-bit picture 176 wide has luma lines of 384 bytes (352 rounded up) and chroma
    // lines of 256 (176 rounded up).
    Bytes out;
    const size_t f = factor(), luma_line = transfer_width, chroma_line = round_up(uint32_t(width / 2 * f), 128);
    for (unsigned y = 0; y < height; ++y)
      out.insert(out.end(), reply.begin() + y * luma_line, reply.begin() + y * luma_line + width * f);
    // Plane starts follow the transfer height, whereas the loops copy only the visible rows, so
    // padding rows below a plane would be skipped as well.
    const size_t luma = luma_line * transfer_height, chroma = chroma_line * (transfer_height / 2);
    for (int c = 0; c < 2; ++c)
      for (unsigned y = 0; y < height / 2u; ++y) {
        const size_t at = luma + c * chroma + y * chroma_line;
        out.insert(out.end(), reply.begin() + at, reply.begin() + at + width / 2 * f);
      }
    return out;
  }
};

class SimDecoder : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A fatal failure or a skip in the base class only returns from the base's own SetUp, so it
    // has to be checked here before the node is used.
    if (IsSkipped() || HasFatalFailure()) return;
    dev = std::make_unique<RawDevice>(node());
    ASSERT_TRUE(dev->ok());
    trace = state_dir() + "/trace";
    ASSERT_EQ(ctl("trace " + trace), "ok");
  }
  void TearDown() override {
    // The device was opened on the base fixture's node, so it goes before the base is torn down,
    // in the reverse order of SetUp.
    dev.reset();
    SimTest::TearDown();
  }

  std::string sid() const { return std::to_string(id); }

  // Opens a decoder session and configures it.
  void open(uint32_t codec, const Bytes& block) {
    // Direction 0 is a decoder session and 1 an encoder session; an id of 0xFFFF means that none
    // was given.
    const auto o = dev->open(0, codec);
    ASSERT_NE(o.id, 0xFFFF);
    id = o.id;
    ASSERT_EQ(dev->write(S(id) + 0x20615, block), 0);
    // The write of a block succeeds even when its settings are refused; the refusal shows only in
    // the status read afterwards. A failed assertion here leaves just this helper, not the test
    // that called it.
    ASSERT_EQ(dev->stats(id, 0).status, 0u);
  }

  // The 32-bit fields used below are write space at byte 0, bytes ready to read at 4, frames input
  // at 8, completed at 16, output at 20, dropped at 24 and in error at 28.
  Bytes statinfo() { return dev->read(S(id) + 0x20213); }
  uint32_t ready() { return u32(statinfo(), 4); }

  // One packet: its write length, the start of stream before the first, its data; the rest of
  // the last block is junk, as the client's packet buffer leaves it.
  void send(const Bytes& au, bool first, uint32_t announced = UINT32_MAX) {
    Bytes wl(4096, 0);
    // UINT32_MAX stands for the real size, because 0 is a length that a test announces on purpose.
    // Any other value lets a test announce a length that differs from the data it sends.
    put32(wl, 0, announced == UINT32_MAX ? uint32_t(au.size()) : announced);
    ASSERT_EQ(dev->write(S(id) + 0x2061C, wl), 0);
    if (first) {
      ASSERT_EQ(dev->write_zero(S(id) + 0x20610), 0);
    }
    Bytes padded = au;
    // Data goes out in whole 4096-byte blocks: 5000 bytes are sent as 8192. The card can tell the
    // access unit from the filler only by the write length sent before it.
    padded.resize(round_up(uint32_t(au.size()), 4096), 0xA5);
    ASSERT_EQ(dev->write(S(id) + 0x38000, padded), 0);
    ASSERT_EQ(dev->stats(id, 0).status, 0u);
  }
  void send_stream(const Stream& s) {
    for (size_t i = 0; i < s.units.size(); ++i) {
      const auto [at, n] = s.units[i];
      send(Bytes(s.bytes.begin() + at, s.bytes.begin() + at + n), i == 0);
      // An assertion that fails inside send() ends that call alone, so the loop checks for it and
      // stops.
      if (HasFatalFailure()) return;
    }
  }
  void end_of_stream() {
    // The end is a write length of 0 followed by the end command. read_all() depends on it, since
    // by default it stops when the stream is reported flushed.
    ASSERT_EQ(dev->write(S(id) + 0x2061C, Bytes(4096, 0)), 0);
    ASSERT_EQ(dev->write_zero(S(id) + 0x20611), 0);
  }
  // Stream info holds 16-bit fields: width and height at bytes 0 and 2, transfer width and height
  // at 4 and 6, frame rate at 8 and the flushed flag at 10. Byte 12 is the pixel format.
  bool flushed() { return u16(dev->read(S(id) + 0x20214), 10) != 0; }

  // Reads what the window offers: pictures, and the 32-byte markers of geometry changes, until
  // the stream is flushed (or nothing came for a long while).
  struct Read {
    std::vector<Picture> pictures;
    std::vector<Bytes> markers;
    std::vector<size_t> marker_at;  // pictures read before each marker
    bool flushed_early = false;     // stream info said flushed while output was still to come
  };
  // With until_flushed off, the loop ends once nothing is ready and at least the given number of
  // pictures has been read.
  Read read_all(bool until_flushed = true, size_t pictures = 0) {
    Read r;
    auto idle_since = std::chrono::steady_clock::now();
    // The 20 seconds count from the last output, not from the start, so a long stream that keeps
    // delivering is not cut off.
    while (std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(20)) {
      const uint32_t n = ready();
      if (n == 0) {
        // The flag is looked at only while nothing is ready, so output still waiting is read
        // before the loop can end.
        if (until_flushed ? flushed() : r.pictures.size() >= pictures) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      idle_since = std::chrono::steady_clock::now();
      // Stream info is read before the frame window, so that the sizes and format stored with a
      // picture are those announced for the bytes about to be read.
      const Bytes info = dev->read(S(id) + 0x20214);
      r.flushed_early = r.flushed_early || u16(info, 10) != 0;
      Bytes got;
      // The window is read in whole 4096-byte blocks and the reply then cut to the announced size,
      // which puts the trailer at its very end. A failed read ends the loop with what was
      // collected so far.
      if (dev->read(S(id) + 0x28000, round_up(n, 4096), got) != 0) break;
      got.resize(n);
      // 32 bytes are a trailer with no planes before it, which is how a geometry change arrives.
      // Its place is kept as the number of pictures read so far.
      if (n == 32) {
        r.markers.push_back(got);
        r.marker_at.push_back(r.pictures.size());
        continue;
      }
      Picture p;
      p.reply = std::move(got);
      p.width = u16(info, 0);
      p.height = u16(info, 2);
      p.transfer_width = u16(info, 4);
      p.transfer_height = u16(info, 6);
      p.frame_rate = u16(info, 8);
      p.pixel_format = info[12];
      r.pictures.push_back(std::move(p));
    }
    return r;
  }

  Stream make(const std::string& name, const std::vector<std::string>& args) {
    Stream s;
    s.path = state_dir() + "/" + name;
    std::vector<std::string> cmd = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(s.path);
    const std::string err = run(cmd);
    // A function that returns a value cannot use the fatal assertions, so a failure leaves the
    // stream without units. Tests check for that before they use it.
    EXPECT_EQ(err, "");
    if (err.empty()) {
      EXPECT_EQ(split(s), "");
    }
    return s;
  }

  std::unique_ptr<RawDevice> dev;
  std::string trace;
  uint16_t id = 0xFFFF;
};

// These are input options and have to stand first in the sum with an encoder's options, because
// ffmpeg applies options to the file named next and make() puts the output path last.
std::vector<std::string> testsrc(const std::string& size, int frames) {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames)};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Two B pictures between references make decoding order differ from presentation order, which the
// offset checks need. The explicit raw format lets a file have any name, such as a.es.
const std::vector<std::string> kAvcHigh = {"-c:v", "libx264", "-profile:v", "high", "-bf", "2", "-g", "8",
                                           "-pix_fmt", "yuv420p", "-f", "h264"};
const std::vector<std::string> kHevcMain10 = {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                                              "log-level=error:bframes=2:keyint=8", "-f", "hevc"};

TEST_F(SimDecoder, ConfigurationBlockReadAsSettings) {
  open(0, default_block(1920, 1080));
  const std::string off = " out%d=off out%d_force8bit=0 out%d_semi_planar=0 out%d_crop=1:1920x1080+0+0"
                          " out%d_scale=0:0x0 out%d_scale_adapt=0 out%d_scale_limit=0 out%d_scale_res_ceil=2";
  auto output = [&](int k, bool on) {
    std::string o = off;
    // Each %d becomes the output's number. The first "=off" in the string is then the enable
    // field, so switching an output on changes nothing else.
    for (size_t p; (p = o.find("%d")) != std::string::npos;) o.replace(p, 2, std::to_string(k));
    if (on) o.replace(o.find("=off"), 4, "=on");
    return o;
  };
  EXPECT_EQ(ctl("settings 0 " + sid()),
            "ok hwframe=0 user_data_sei=0 max_sei=1024 fps=25/1 mcmode=0 disable_reordering=0 low_delay_check=0"
            " max_extra_hwframes=255 max_packet_size=1572864" +
                output(0, true) + output(1, false) + output(2, false) +
                " ec_policy=4 advanced_ec=1 disable_adaptive_buffers=0 reduce_dpb_delay=0 source=1920x1080"
                " err_ratio_threshold=10 survive_stream_err=0");
  EXPECT_EQ(u32(statinfo(), 0), 1572864u) << "write space: the block's maximum packet size";

  // A second block (the grow path of older firmware) replaces the first.
  ASSERT_EQ(dev->write(S(id) + 0x20615, default_block(1920, 1080, 30000, 1001, 2000000)), 0);
  // 2000000 rounds up to 16 x 131072.
  EXPECT_EQ(u32(statinfo(), 0), 2097152u);
  EXPECT_NE(ctl("settings 0 " + sid()).find(" fps=30000/1001 "), std::string::npos);
  bool traced = false;
  for (const auto& l : lines(trace)) traced = traced || l.find("settings,hwframe=0,") != std::string::npos;
  EXPECT_TRUE(traced) << "the decoded settings are in the trace";
}

TEST_F(SimDecoder, SettingsTheCardCannotDecodeWithAreRefused) {
  // Each case changes one byte of a good block: byte 0 is the hardware frame flag, 40 enables
  // output 1, 23 asks output 0 to scale, and 24 is its layout, where 2 is refused although 1
  // (semi-planar) is taken.
  struct Case { const char* what; size_t at; uint8_t value; };
  const Case cases[] = {
      {"device-side frames", 0, 1},
      {"outputs 1 and 2", 40, 1},
      {"tiled output", 24, 2},
      {"scaling", 23, 1},
  };
  for (const Case& c : cases) {
    // The fixture's open() insists on status 0 after the block, so a session meant to be refused
    // is opened by hand.
    const auto o = dev->open(0, 1);
    ASSERT_NE(o.id, 0xFFFF);
    Bytes b = default_block(352, 288);
    b[c.at] = c.value;
    ASSERT_EQ(dev->write(S(o.id) + 0x20615, b), 0);
    const auto st = dev->stats(o.id, 0);
    EXPECT_EQ(st.status, 774u) << c.what;
    EXPECT_EQ(u32(dev->read(S(o.id) + 0x20213), 0), 0u) << c.what << ": no input without a configuration";
    const auto log = lines(state_dir() + "/log");
    // The refusal must be the last line of the log at this point, so neither the statistics read
    // nor the statistics info read may have logged anything after it.
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(std::string("decoder configuration refused: ") + c.what), std::string::npos)
        << log.back();
    // The session goes on: a good block is taken.
    ASSERT_EQ(dev->write(S(o.id) + 0x20615, default_block(352, 288)), 0);
    EXPECT_EQ(dev->stats(o.id, 0).status, 0u) << c.what;
    EXPECT_GT(u32(dev->read(S(o.id) + 0x20213), 0), 0u) << c.what;
    ASSERT_EQ(dev->close_session(o.id, 0), 0);
  }
}

// Same options as kHevcMain10 but with 8-bit samples, so a switch between the two changes the bit
// depth alone.
const std::vector<std::string> kHevcMain = {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                                            "log-level=error:bframes=2:keyint=8", "-f", "hevc"};

std::pair<uint16_t, uint16_t> dims(const std::string& size) {
  unsigned w = 0, h = 0;
  sscanf(size.c_str(), "%ux%u", &w, &h);
  return {uint16_t(w), uint16_t(h)};
}

// The samples of picture i of a software decode of pictures of w x h.
Bytes nth(const Bytes& all, size_t i, unsigned w, unsigned h, unsigned f) {
  // A 4:2:0 picture takes one and a half samples per pixel: 176 x 144 is 38016 bytes at 8 bits and
  // 76032 at 10. A reference that is too short gives an empty result, which compares as different
  // instead of being read past its end.
  const size_t n = size_t(w) * h * 3 / 2 * f;
  if (all.size() < (i + 1) * n) return {};
  return Bytes(all.begin() + i * n, all.begin() + (i + 1) * n);
}

TEST_F(SimDecoder, DecodesAsTheSoftwareDecoderDoes) {
  struct Case { const char* name; uint32_t codec; const char* size; int frames; bool ten_bit; std::vector<std::string> enc; };
  const Case cases[] = {
      {"avc_high_176.h264", 0, "176x144", 12, false, kAvcHigh},
      {"avc_high_720.h264", 0, "720x576", 6, false, kAvcHigh},
      {"hevc_main10_176.h265", 1, "176x144", 12, true, kHevcMain10},
      {"hevc_main10_720.h265", 1, "720x576", 6, true, kHevcMain10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream st = make(c.name, testsrc(c.size, c.frames) + c.enc);
    ASSERT_FALSE(st.units.empty());
    const auto [w, h] = dims(c.size);
    const unsigned f = c.ten_bit ? 2 : 1;
    const Bytes want = software_decode(st.path, c.ten_bit, st.path + ".yuv");
    const auto positions = picture_positions(st.path);
    // Guards the indexing of positions and of the reference further down: one offset per encoded
    // frame.
    ASSERT_EQ(positions.size(), size_t(c.frames));
    open(c.codec, default_block(w, h));
    send_stream(st);
    end_of_stream();
    const Read r = read_all();
    EXPECT_FALSE(r.flushed_early) << "flushed before the last picture was read";
    EXPECT_TRUE(flushed());
    EXPECT_TRUE(r.markers.empty());
    ASSERT_EQ(r.pictures.size(), positions.size());
    const uint32_t luma_line = round_up(w * f, 128), chroma_line = round_up(w / 2 * f, 128);
    int b_pictures = 0;
    for (size_t i = 0; i < r.pictures.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Picture& p = r.pictures[i];
      EXPECT_EQ(p.width, w);
      EXPECT_EQ(p.height, h);
      EXPECT_EQ(p.transfer_width, luma_line);
      EXPECT_EQ(p.transfer_height, h);
      EXPECT_EQ(p.pixel_format, c.ten_bit ? 1 : 0);
      EXPECT_EQ(p.frame_rate, 25) << "the block's";
      // Lines are padded but rows are not: 176 x 144 at 8 bits is 256 x 144 luma, twice 128 x 72
      // chroma and the 32-byte trailer, 55328 bytes in all.
      EXPECT_EQ(p.reply.size(), size_t(luma_line) * h + 2 * size_t(chroma_line) * (h / 2) + 32);
      const Bytes t = p.trailer_bytes();
      EXPECT_EQ(u16(t, 0), 0) << "crop left";
      EXPECT_EQ(u16(t, 2), w) << "crop right";
      EXPECT_EQ(u16(t, 4), 0) << "crop top";
      EXPECT_EQ(u16(t, 6), h) << "crop bottom";
      // The offsets are listed in presentation order, so this shows both that a picture carries
      // its own packet's offset and that the card put the pictures back in order.
      EXPECT_EQ(u64(t, 8), positions[i]) << "frame offset: where its packet starts";
      EXPECT_EQ(u16(t, 16), w);
      EXPECT_EQ(u16(t, 18), h);
      if (i == 0) {
        EXPECT_EQ(t[20], 16) << "key picture";
      }
      b_pictures += t[20] == 2;
      EXPECT_EQ(u16(t, 30), 0) << "no SEI";
      EXPECT_TRUE(p.packed() == nth(want, i, w, h, f)) << "pixels differ from the software decode";
    }
    // Without a B picture in the stream, the order checks above would pass even if nothing were
    // reordered.
    EXPECT_GT(b_pictures, 0);
    const Bytes info = statinfo();
    EXPECT_EQ(u32(info, 8), st.units.size()) << "frames input";
    EXPECT_EQ(u32(info, 16), positions.size()) << "frames completed";
    EXPECT_EQ(u32(info, 20), positions.size()) << "frames output";
    EXPECT_EQ(u32(info, 24), 0u) << "frames dropped";
    EXPECT_EQ(u32(info, 28), 0u) << "frames error";
    ASSERT_EQ(dev->close_session(id, 0), 0);
  }
}

TEST_F(SimDecoder, ALaterBlockResizesTheInputAndTheStreamGoesOn) {
  const Stream st = make("avc.h264", testsrc("176x144", 8) + kAvcHigh);
  ASSERT_FALSE(st.units.empty());
  const Bytes want = software_decode(st.path, false, st.path + ".yuv");
  open(0, default_block(176, 144));
  uint32_t sent = 0;
  for (size_t i = 0; i < st.units.size(); ++i) {
    // The first block allowed 131072 bytes (19008 rounded up by the rule in default_block) and
    // this one allows 655360. How much of the earlier units is still held depends on timing, so
    // the space is checked against two bounds and not one value.
    if (i == 4) {
      // The grow path of older firmware: the same settings with a larger packet size. The space
      // is the new capacity less what the decoder still holds of the units sent so far.
      ASSERT_EQ(dev->write(S(id) + 0x20615, default_block(176, 144, 25, 1, 600000)), 0);
      ASSERT_EQ(dev->stats(id, 0).status, 0u);
      const uint32_t space = u32(statinfo(), 0);
      EXPECT_LE(space, 655360u);
      EXPECT_GE(space, 655360u - sent);
    }
    const auto [at, n] = st.units[i];
    sent += uint32_t(n);
    send(Bytes(st.bytes.begin() + at, st.bytes.begin() + at + n), i == 0);
  }
  end_of_stream();
  const Read r = read_all();
  ASSERT_EQ(r.pictures.size(), 8u);
  // Every picture must match, those after the second block too, which shows that the block did not
  // restart the decoder or lose what it held.
  for (size_t i = 0; i < r.pictures.size(); ++i)
    EXPECT_TRUE(r.pictures[i].packed() == nth(want, i, 176, 144, 1)) << "picture " << i;
}

// Packed planar samples from a reference picture: 10-bit rounded to 8 bits, or a rectangle of it.
Bytes to_8bit(const Bytes& ten) {
  Bytes out(ten.size() / 2);
  // Adding 2 before the shift rounds to the nearest value: 510 becomes 128. The clamp is needed at
  // the top, where 1023 would become 256 and wrap to 0.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = uint8_t(std::min(255u, (unsigned(ten[2 * i] | ten[2 * i + 1] << 8) + 2) >> 2));
  return out;
}
// Takes 8-bit planar pictures, and a position and size that are even, since both are halved for
// chroma. In a 176 x 144 picture the rectangle at 16,8 starts at luma byte 8 x 176 + 16 = 1424
// and, in the first chroma plane, at 25344 + 4 x 88 + 8 = 25704.
Bytes rectangle(const Bytes& pic, unsigned w, unsigned h, unsigned x, unsigned y, unsigned cw, unsigned ch) {
  Bytes out;
  auto plane = [&](size_t base, unsigned pw, unsigned px, unsigned py, unsigned rw, unsigned rh) {
    for (unsigned r = 0; r < rh; ++r)
      out.insert(out.end(), pic.begin() + base + (py + r) * pw + px, pic.begin() + base + (py + r) * pw + px + rw);
  };
  plane(0, w, x, y, cw, ch);
  plane(size_t(w) * h, w / 2, x / 2, y / 2, cw / 2, ch / 2);
  plane(size_t(w) * h * 5 / 4, w / 2, x / 2, y / 2, cw / 2, ch / 2);
  return out;
}
// The planar samples of a semi-planar 8-bit reply.
Bytes from_semi_planar(const Picture& p) {
  Bytes out;
  const size_t line = p.transfer_width;
  for (unsigned r = 0; r < p.height; ++r)
    out.insert(out.end(), p.reply.begin() + r * line, p.reply.begin() + r * line + p.width);
  const size_t luma = line * p.transfer_height;
  // The two chroma components alternate byte by byte on lines as long as the luma lines, so each
  // pass picks every second byte and the result has the order of the software decode.
  for (int c = 0; c < 2; ++c)
    for (unsigned r = 0; r < p.height / 2u; ++r)
      for (unsigned i = 0; i < p.width / 2u; ++i) out.push_back(p.reply[luma + r * line + 2 * i + c]);
  return out;
}

TEST_F(SimDecoder, OutputFollowsTheBlock) {
  const Stream avc = make("avc.h264", testsrc("176x144", 4) + kAvcHigh);
  const Stream hevc = make("hevc.h265", testsrc("176x144", 4) + kHevcMain10);
  ASSERT_FALSE(avc.units.empty() || hevc.units.empty());
  const Bytes avc_ref = software_decode(avc.path, false, avc.path + ".yuv");
  const Bytes hevc_ref = software_decode(hevc.path, true, hevc.path + ".yuv");
  struct Case {
    const char* what;
    const Stream& stream;
    uint32_t codec;
    std::vector<std::pair<size_t, uint16_t>> fields;  // output 0's fields set (u16 from byte 28 on)
    uint16_t width, height;
    uint8_t pixel_format;
    std::function<Bytes(size_t)> want;
    std::function<Bytes(const Picture&)> got;
  };
  auto planar = [](const Picture& p) { return p.packed(); };
  // The want functions capture the references by reference and each case refers to its stream, so
  // all of these must outlive the table. In the crop case, byte 22 set to 2 selects a rectangle,
  // followed by x, y, width and height from byte 28.
  const Case cases[] = {
      {"force 8 bit", hevc, 1, {{21, 1}}, 176, 144, 0,
       [&](size_t i) { return to_8bit(nth(hevc_ref, i, 176, 144, 2)); }, planar},
      {"semi-planar", avc, 0, {{24, 1}}, 176, 144, 2, [&](size_t i) { return nth(avc_ref, i, 176, 144, 1); },
       from_semi_planar},
      {"crop rectangle", avc, 0, {{22, 2}, {28, 16}, {30, 8}, {32, 64}, {34, 32}}, 64, 32, 0,
       [&](size_t i) { return rectangle(nth(avc_ref, i, 176, 144, 1), 176, 144, 16, 8, 64, 32); }, planar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = default_block(176, 144);
    for (auto [at, v] : c.fields) {
      // The fields below byte 28 are one byte each; a 16-bit write there would also overwrite the
      // next one.
      if (at >= 28) {
        put16(block, at, v);
      } else {
        block[at] = uint8_t(v);
      }
    }
    open(c.codec, block);
    send_stream(c.stream);
    end_of_stream();
    const Read r = read_all();
    ASSERT_EQ(r.pictures.size(), 4u);
    for (size_t i = 0; i < r.pictures.size(); ++i) {
      const Picture& p = r.pictures[i];
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      EXPECT_EQ(p.pixel_format, c.pixel_format);
      EXPECT_EQ(p.transfer_width, round_up(c.width, 128));
      // The trailer describes the picture as it is put out, not the source: the rectangle at x =
      // 16 reports 64 as its right edge, not 80.
      EXPECT_EQ(u16(p.trailer_bytes(), 2), c.width) << "crop right";
      EXPECT_TRUE(c.got(p) == c.want(i)) << "picture " << i;
    }
    ASSERT_EQ(dev->close_session(id, 0), 0);
  }
}

TEST_F(SimDecoder, SequenceChangeComesAsAMarkerBeforeTheNewPictures) {
  struct Part { const char* size; std::vector<std::string> enc; bool ten_bit; };
  struct Case { const char* name; uint32_t codec; Part first, second; };
  const Case cases[] = {
      {"size", 0, {"176x144", kAvcHigh, false}, {"352x288", kAvcHigh, false}},
      {"bit depth", 1, {"176x144", kHevcMain, false}, {"176x144", kHevcMain10, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = 5;
    Stream a = make("a.es", testsrc(c.first.size, n) + c.first.enc);
    Stream b = make("b.es", testsrc(c.second.size, n) + c.second.enc);
    ASSERT_FALSE(a.units.empty() || b.units.empty());
    const Bytes want_a = software_decode(a.path, c.first.ten_bit, a.path + ".yuv");
    const Bytes want_b = software_decode(b.path, c.second.ten_bit, b.path + ".yuv");
    Stream both = a;
    // Offsets of the second stream are moved by the length of the first, so that they index the
    // joined bytes.
    for (auto [at, len] : b.units) both.units.emplace_back(at + a.bytes.size(), len);
    both.bytes.insert(both.bytes.end(), b.bytes.begin(), b.bytes.end());
    const auto [w1, h1] = dims(c.first.size);
    const auto [w2, h2] = dims(c.second.size);
    // The block describes only the first part; the card has to learn the second part's size and
    // depth from the stream itself.
    open(c.codec, default_block(w1, h1));
    send_stream(both);
    end_of_stream();
    const Read r = read_all();
    ASSERT_EQ(r.pictures.size(), size_t(2 * n));
    // One marker for two sequences: the first sequence brings none, and in the bit depth case the
    // change of sample size alone must cause one, as the picture size stays the same.
    ASSERT_EQ(r.markers.size(), 1u);
    EXPECT_EQ(r.marker_at[0], size_t(n)) << "the marker comes between the old and the new pictures";
    const Bytes& m = r.markers[0];
    EXPECT_EQ(u16(m, 16), w2);
    EXPECT_EQ(u16(m, 18), h2);
    EXPECT_EQ(u16(m, 30), 0);
    for (int i = 0; i < 2 * n; ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Picture& p = r.pictures[size_t(i)];
      const bool second = i >= n;
      const Part& part = second ? c.second : c.first;
      const unsigned f = part.ten_bit ? 2 : 1;
      EXPECT_EQ(p.width, second ? w2 : w1);
      EXPECT_EQ(p.height, second ? h2 : h1);
      // Planar output is format 0 for one-byte samples and 1 for two-byte samples.
      EXPECT_EQ(p.pixel_format, f - 1);
      EXPECT_EQ(p.transfer_width, round_up((second ? w2 : w1) * f, 128));
      EXPECT_EQ(u16(p.trailer_bytes(), 16), p.width) << "trailer and stream info agree";
      EXPECT_TRUE(p.packed() == nth(second ? want_b : want_a, size_t(second ? i - n : i), p.width, p.height, f));
    }
    ASSERT_EQ(dev->close_session(id, 0), 0);
  }
}

TEST_F(SimDecoder, StreamErrorsDelayAndHoldThroughControl) {
  const Stream st = make("avc.h264", testsrc("176x144", 10) + kAvcHigh);
  ASSERT_FALSE(st.units.empty());
  const Bytes want = software_decode(st.path, false, st.path + ".yuv");
  const auto positions = picture_positions(st.path);
  auto au = [&](size_t i) {
    return Bytes(st.bytes.begin() + st.units[i].first, st.bytes.begin() + st.units[i].first + st.units[i].second);
  };

  // A stream error spoils one access unit: its picture is dropped, counted, and reported with
  // the next picture; the others come out intact.
  open(0, default_block(176, 144));
  for (size_t i = 0; i < st.units.size(); ++i) {
    if (i == 3) {
      ASSERT_EQ(ctl("streamerr 0 " + sid() + " 1"), "ok");
    }
    send(au(i), i == 0);
  }
  end_of_stream();
  Read r = read_all();
  ASSERT_EQ(r.pictures.size(), positions.size() - 1);
  // Units are in decoding order and positions in presentation order, so the spoiled unit is found
  // by its file offset and need not be the fourth picture shown.
  const size_t lost = size_t(std::find(positions.begin(), positions.end(), st.units[3].first) - positions.begin());
  ASSERT_LT(lost, positions.size());
  // k walks the pictures of the reference and i those received; i stands still at the lost one, so
  // the two stay paired after it.
  for (size_t i = 0, k = 0; k < positions.size(); ++k) {
    if (k == lost) continue;
    const Picture& p = r.pictures[i++];
    const Bytes t = p.trailer_bytes();
    EXPECT_EQ(u64(t, 8), positions[k]);
    EXPECT_EQ(t[21], k == lost + 1 ? 1 : 0) << "frames dropped before picture " << k;
    EXPECT_TRUE(p.packed() == nth(want, k, 176, 144, 1)) << "picture " << k;
  }
  Bytes info = statinfo();
  EXPECT_EQ(u32(info, 24), 1u) << "frames dropped";
  EXPECT_EQ(u32(info, 28), 1u) << "frames error";
  ASSERT_EQ(dev->close_session(id, 0), 0);

  // Held pictures stay unannounced, and the stream unflushed, until released.
  open(0, default_block(176, 144));
  ASSERT_EQ(ctl("hold 0 " + sid() + " on"), "ok");
  send_stream(st);
  end_of_stream();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits on the completed count, because the ready count stays 0 during a hold. The checks after
  // it then show that the pictures are withheld and not merely late.
  while (u32(statinfo(), 16) < positions.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(u32(statinfo(), 16), positions.size()) << "all decoded";
  EXPECT_EQ(ready(), 0u);
  EXPECT_FALSE(flushed());
  ASSERT_EQ(ctl("hold 0 " + sid() + " off"), "ok");
  EXPECT_EQ(read_all().pictures.size(), positions.size());
  ASSERT_EQ(dev->close_session(id, 0), 0);

  // Delayed pictures come, later.
  open(0, default_block(176, 144));
  ASSERT_EQ(ctl("picdelay 0 " + sid() + " 300000"), "ok");
  send(au(0), true);
  end_of_stream();
  // These checks run straight after the end of stream, so they hold only while the delay is longer
  // than the few transfers before them.
  EXPECT_EQ(ready(), 0u);
  EXPECT_FALSE(flushed());
  r = read_all();
  ASSERT_EQ(r.pictures.size(), 1u);
  EXPECT_TRUE(r.pictures[0].packed() == nth(want, 0, 176, 144, 1));
  const auto enc = dev->open(1, 0);
  ASSERT_NE(enc.id, 0xFFFF);
  // In turn: a missing argument, one that is not a number, a missing delay, a delay too large, and
  // both commands aimed at an encoder session.
  for (const std::string& bad : {"streamerr 0 " + sid(), "streamerr 0 " + sid() + " x", "picdelay 0 " + sid(),
                                 "picdelay 0 " + sid() + " 99999999999", "streamerr 0 " + std::to_string(enc.id) + " 1",
                                 "picdelay 0 " + std::to_string(enc.id) + " 5"})
    EXPECT_EQ(ctl(bad).substr(0, 7), "error: ") << bad;
}

TEST_F(SimDecoder, MalformedInputIsCountedAndTheCardGoesOn) {
  // Garbage access units: no picture, no end of the daemon; the stream still ends.
  for (uint32_t codec : {0u, 1u}) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    open(codec, default_block(176, 144));
    // A fixed seed gives the same garbage on every run, and the same for both codecs.
    uint32_t x = 12345;
    for (size_t n : {1u, 100u, 5000u, 70000u}) {
      Bytes g(n);
      for (auto& v : g) v = uint8_t((x = x * 1103515245 + 12345) >> 16);
      // The 00 00 00 01 start code makes the bytes look like a real unit, so the garbage reaches
      // the parsing behind it. The single-byte unit has no room for one; it is sent first and so
      // also carries the start of stream.
      if (n > 8) {
        g[0] = g[1] = g[2] = 0;
        g[3] = 1;
      }
      send(g, n == 1);
    }
    end_of_stream();
    EXPECT_TRUE(read_all().pictures.empty());
    EXPECT_TRUE(flushed());
    ASSERT_EQ(dev->close_session(id, 0), 0);
  }
  EXPECT_EQ(ctl("ping"), "ok");

  // Write lengths that lie: the offsets count what was announced, the decoder takes what came.
  const Stream st = make("avc.h264", testsrc("176x144", 6) + kAvcHigh);
  ASSERT_FALSE(st.units.empty());
  const Bytes want = software_decode(st.path, false, st.path + ".yuv");
  const auto positions = picture_positions(st.path);
  open(0, default_block(176, 144));
  for (size_t i = 0; i < st.units.size(); ++i) {
    const auto [at, n] = st.units[i];
    send(Bytes(st.bytes.begin() + at, st.bytes.begin() + at + n), i == 0);
    // The length says 10000 while one block of 4096 arrives, so the offsets of all later units
    // move by 10000 and not by 4096.
    if (i == 0) send(Bytes(4096, 0), false, 10000);  // announces more than it sends
  }
  // Data without a write length (and after a write length of 0) counts for nothing.
  ASSERT_EQ(dev->write(S(id) + 0x38000, Bytes(8192, 0x11)), 0);
  send(Bytes(4096, 0x22), false, 0);
  end_of_stream();
  const Read r = read_all();
  ASSERT_EQ(r.pictures.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    // The packet at offset 0 went in before the false length and keeps its offset; one at 3000,
    // for example, must report 13000.
    EXPECT_EQ(u64(r.pictures[i].trailer_bytes(), 8), positions[i] ? positions[i] + 10000 : 0) << i;
    EXPECT_TRUE(r.pictures[i].packed() == nth(want, i, 176, 144, 1)) << i;
  }
  bool logged = false;
  for (const auto& l : lines(state_dir() + "/log")) logged = logged || l.find("without a write length") != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_EQ(dev->close_session(id, 0), 0);

  // A session that goes while its pictures are being decoded takes them along.
  const Stream big = make("hevc.h265", testsrc("720x576", 6) + kHevcMain10);
  open(1, default_block(720, 576));
  // Nothing is read before the session goes, so it ends with input and pictures still inside. The
  // first round closes it from the client's side, the second drops it by a control command, and
  // the ping shows that the daemon survived both.
  send_stream(big);
  ASSERT_EQ(dev->close_session(id, 0), 0);
  EXPECT_EQ(ctl("sessions 0"), "ok 0");
  open(1, default_block(720, 576));
  send_stream(big);
  ASSERT_EQ(ctl("drop 0 " + sid()), "ok");
  EXPECT_EQ(ctl("ping"), "ok");
}

class SimSyntheticDecoder : public SimDecoder {
 protected:
  SimOptions options() const override { return {1, {}, "synthetic"}; }
};

TEST_F(SimSyntheticDecoder, CannedPicturesOfTheConfiguredSize) {
  struct Case { const char* name; uint32_t codec; std::vector<std::string> enc; unsigned f; };
  const Case cases[] = {{"avc.h264", 0, kAvcHigh, 1}, {"hevc.h265", 1, kHevcMain10, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream st = make(c.name, testsrc("176x144", 6) + c.enc);
    ASSERT_FALSE(st.units.empty());
    // The block asks for 1920 x 1080 although the stream is 176 x 144, so the sizes checked below
    // can come only from the block.
    open(c.codec, default_block(1920, 1080));
    send_stream(st);
    end_of_stream();
    const Read r = read_all();
    ASSERT_EQ(r.pictures.size(), st.units.size()) << "one picture per access unit";
    for (size_t i = 0; i < r.pictures.size(); ++i) {
      const Picture& p = r.pictures[i];
      EXPECT_EQ(p.width, 1920);
      EXPECT_EQ(p.height, 1080);
      EXPECT_EQ(p.transfer_width, 1920 * c.f);
      EXPECT_EQ(p.pixel_format, c.f - 1);
      // 1920 and 3840 are multiples of 128 and need no padding, but an 8-bit chroma line grows
      // from 960 to 1024: 2073600 + 2 x 1024 x 540 + 32 = 3179552 bytes.
      EXPECT_EQ(p.reply.size(), 1920 * c.f * 1080 + 2 * round_up(960 * c.f, 128) * 540 + 32);
      const Bytes t = p.trailer_bytes();
      // Compared with the units' own offsets and not with picture_positions(), since this decoder
      // does not reorder.
      EXPECT_EQ(u64(t, 8), st.units[i].first) << "in decoding order";
      EXPECT_EQ(u16(t, 2), 1920);
      if (i == 0) {
        EXPECT_EQ(t[20], 16);
      }
    }
    ASSERT_EQ(dev->close_session(id, 0), 0);
  }
}

}  // namespace
