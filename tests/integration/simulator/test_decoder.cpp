// The card's decoder through raw transfers, as the device client drives it: the configuration
// block, access units counted by their write lengths, pictures and their trailers from the frame
// read window, stream info, end of stream, sequence changes and faults. Streams are made with the
// ffmpeg command line at test time, and its software decode is the reference.
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "raw.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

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
  const uint32_t size = max_packet ? max_packet : uint32_t(w) * h * 3 / 4;
  put32(b, 16, (size & ~0x1FFFFu) + 131072);
  for (int k = 0; k < 3; ++k) {
    const size_t r = 20 + 20 * size_t(k);
    b[r] = k == 0;
    b[r + 2] = 1;                 // crop mode
    b[r + 7] = 2;                 // scale resolution ceiling
    put16(b, r + 12, w & ~1);     // crop w, h
    put16(b, r + 14, h & ~1);
  }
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
  for (std::string l; std::getline(in, l);) {
    size_t size = 0, pos = 0;
    if (sscanf(l.c_str(), "size=%zu|pos=%zu", &size, &pos) == 2) s.units.emplace_back(pos, size);
  }
  s.bytes = slurp(s.path);
  return s.units.empty() ? "no packets in " + s.path : std::string();
}

// A decoded picture as the frame read window served it.
struct Picture {
  Bytes reply;            // planes, trailer
  uint16_t width = 0, height = 0, transfer_width = 0, transfer_height = 0;
  uint8_t pixel_format = 0;
  const uint8_t* trailer() const { return reply.data() + reply.size() - 32; }
  Bytes trailer_bytes() const { return Bytes(trailer(), trailer() + 32); }
  unsigned factor() const { return pixel_format & 1 ? 2 : 1; }
  // The picture's samples without the line padding, as the software decode packs them.
  Bytes packed() const {
    Bytes out;
    const size_t f = factor(), luma_line = transfer_width, chroma_line = round_up(uint32_t(width / 2 * f), 128);
    for (unsigned y = 0; y < height; ++y)
      out.insert(out.end(), reply.begin() + y * luma_line, reply.begin() + y * luma_line + width * f);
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
    if (IsSkipped() || HasFatalFailure()) return;
    dev = std::make_unique<RawDevice>(node());
    ASSERT_TRUE(dev->ok());
    trace = state_dir() + "/trace";
    ASSERT_EQ(ctl("trace " + trace), "ok");
  }
  void TearDown() override {
    dev.reset();
    SimTest::TearDown();
  }

  std::string sid() const { return std::to_string(id); }

  // Opens a decoder session and configures it.
  void open(uint32_t codec, const Bytes& block) {
    const auto o = dev->open(0, codec);
    ASSERT_NE(o.id, 0xFFFF);
    id = o.id;
    ASSERT_EQ(dev->write(S(id) + 0x20615, block), 0);
    ASSERT_EQ(dev->stats(id, 0).status, 0u);
  }

  Bytes statinfo() { return dev->read(S(id) + 0x20213); }
  uint32_t ready() { return u32(statinfo(), 4); }

  // One packet: its write length, the start of stream before the first, its data; the rest of
  // the last block is junk, as the client's packet buffer leaves it.
  void send(const Bytes& au, bool first, uint32_t announced = UINT32_MAX) {
    Bytes wl(4096, 0);
    put32(wl, 0, announced == UINT32_MAX ? uint32_t(au.size()) : announced);
    ASSERT_EQ(dev->write(S(id) + 0x2061C, wl), 0);
    if (first) {
      ASSERT_EQ(dev->write_zero(S(id) + 0x20610), 0);
    }
    Bytes padded = au;
    padded.resize(round_up(uint32_t(au.size()), 4096), 0xA5);
    ASSERT_EQ(dev->write(S(id) + 0x38000, padded), 0);
    ASSERT_EQ(dev->stats(id, 0).status, 0u);
  }
  void send_stream(const Stream& s) {
    for (size_t i = 0; i < s.units.size(); ++i) {
      const auto [at, n] = s.units[i];
      send(Bytes(s.bytes.begin() + at, s.bytes.begin() + at + n), i == 0);
      if (HasFatalFailure()) return;
    }
  }
  void end_of_stream() {
    ASSERT_EQ(dev->write(S(id) + 0x2061C, Bytes(4096, 0)), 0);
    ASSERT_EQ(dev->write_zero(S(id) + 0x20611), 0);
  }
  bool flushed() { return u16(dev->read(S(id) + 0x20214), 10) != 0; }

  // Reads what the window offers: pictures, and the 32-byte markers of geometry changes, until
  // the stream is flushed (or nothing came for a long while).
  struct Read {
    std::vector<Picture> pictures;
    std::vector<Bytes> markers;
    std::vector<size_t> marker_at;  // pictures read before each marker
    bool flushed_early = false;     // stream info said flushed while output was still to come
  };
  Read read_all(bool until_flushed = true, size_t pictures = 0) {
    Read r;
    auto idle_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(20)) {
      const uint32_t n = ready();
      if (n == 0) {
        if (until_flushed ? flushed() : r.pictures.size() >= pictures) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      idle_since = std::chrono::steady_clock::now();
      const Bytes info = dev->read(S(id) + 0x20214);
      r.flushed_early = r.flushed_early || u16(info, 10) != 0;
      Bytes got;
      if (dev->read(S(id) + 0x28000, round_up(n, 4096), got) != 0) break;
      got.resize(n);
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
  EXPECT_EQ(u32(statinfo(), 0), 2097152u);
  EXPECT_NE(ctl("settings 0 " + sid()).find(" fps=30000/1001 "), std::string::npos);
  bool traced = false;
  for (const auto& l : lines(trace)) traced = traced || l.find("settings,hwframe=0,") != std::string::npos;
  EXPECT_TRUE(traced) << "the decoded settings are in the trace";
}

TEST_F(SimDecoder, SettingsTheCardCannotDecodeWithAreRefused) {
  struct Case { const char* what; size_t at; uint8_t value; };
  const Case cases[] = {
      {"device-side frames", 0, 1},
      {"outputs 1 and 2", 40, 1},
      {"tiled output", 24, 2},
      {"scaling", 23, 1},
  };
  for (const Case& c : cases) {
    const auto o = dev->open(0, 1);
    ASSERT_NE(o.id, 0xFFFF);
    Bytes b = default_block(352, 288);
    b[c.at] = c.value;
    ASSERT_EQ(dev->write(S(o.id) + 0x20615, b), 0);
    const auto st = dev->stats(o.id, 0);
    EXPECT_EQ(st.status, 774u) << c.what;
    EXPECT_EQ(u32(dev->read(S(o.id) + 0x20213), 0), 0u) << c.what << ": no input without a configuration";
    const auto log = lines(state_dir() + "/log");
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


}  // namespace
