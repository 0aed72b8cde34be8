// Raw encoder sessions on a simulated card: configuration blocks, pictures in the frame window
// (copy layout, or zero copy through the metadata window), packets out of the packet window.
// Layouts and record offsets are written here from the protocol's description, independently
// of the simulator's code.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "raw.h"

namespace zovoro::test {

inline void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct EncSettings {
  int width = 176, height = 144;
  int fps = 30;
  int bitrate = 2'000'000;
  int bit_depth = 8;
  unsigned pixel_format = 0;  // 0 planar, 1 planar 10-bit, 2 NV12, 3 P010
  int intra_period = 0;
  int level = 0, tier = 0;  // as the block carries them (AV1: 31 for level 3.1)
  uint32_t luma_linesize = 0, chroma_linesize = 0;

  bool planar() const { return pixel_format < 2; }
  unsigned factor() const { return bit_depth == 10 || pixel_format == 1 || pixel_format == 3 ? 2 : 1; }

  std::vector<uint8_t> block(uint32_t codec) const {
    std::vector<uint8_t> b(4096, 0);
    b[0] = codec == 0 ? 0 : codec == 1 ? 12 : 16;
    put_le(b, 4, uint32_t(width), 4);
    put_le(b, 8, uint32_t(height), 4);
    put_le(b, 20, uint32_t(fps), 4);
    put_le(b, 1052, 1, 4);
    put_le(b, 48, uint32_t(bitrate), 4);
    b[56] = 1;  // rate control
    put_le(b, 60, uint32_t(bit_depth), 4);
    put_le(b, 72, uint32_t(level), 4);
    put_le(b, 76, uint32_t(tier), 4);
    put_le(b, 104, uint32_t(intra_period), 4);
    b[1050] = planar() ? 1 : 0;
    b[1051] = uint8_t(pixel_format);
    put_le(b, 1152, luma_linesize, 4);
    put_le(b, 1156, chroma_linesize, 4);
    return b;
  }
};

// Plane layout of a copy frame: line sizes rounded up to 128, heights even and at least 128,
// pictures narrower than 144 laid out as 144 wide.
struct Layout {
  std::array<uint32_t, 3> line{}, rows{};
  uint64_t size(unsigned p) const { return uint64_t(line[p]) * rows[p]; }
  uint64_t total() const { return size(0) + size(1) + size(2); }
};

inline uint32_t up128(uint64_t v) { return uint32_t((v + 127) / 128 * 128); }

inline Layout copy_layout(const EncSettings& s) {
  Layout l;
  const unsigned f = s.factor();
  const uint64_t c = s.width > 143 ? uint64_t((s.width + 1) / 2) * f : 72ull * f;
  const uint32_t L = up128(2 * c);
  l.line = s.planar() ? std::array<uint32_t, 3>{L, up128(c), up128(c)} : std::array<uint32_t, 3>{L, L, 0};
  if (s.height > 127) {
    const uint32_t h = uint32_t(s.height);
    l.rows = {(h + 1) / 2 * 2, (h + 1) / 2, s.planar() ? (h + 1) / 2 : 0};
  } else {
    l.rows = {128, 64, s.planar() ? 64u : 0u};
  }
  if (s.luma_linesize && s.chroma_linesize)
    l.line = {s.luma_linesize, s.chroma_linesize, s.planar() ? s.chroma_linesize : 0};
  return l;
}

// A picture's visible samples, plane by plane, row by row (bytes, little-endian samples).
struct Picture {
  std::array<std::vector<uint8_t>, 3> plane;
  std::array<uint32_t, 3> row_bytes{}, rows{};
};

// A moving gradient, easy to code well.
inline Picture make_picture(const EncSettings& s, int index) {
  Picture p;
  const unsigned f = s.factor();
  const uint32_t w = uint32_t(s.width), h = uint32_t(s.height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  const unsigned max = f == 2 ? 1023 : 255;
  auto store = [&](std::vector<uint8_t>& v, size_t i, unsigned value) {
    value &= max;
    if (s.pixel_format == 3) value <<= 6;  // P010 keeps its samples in the high bits
    if (f == 2) {
      v[2 * i] = uint8_t(value);
      v[2 * i + 1] = uint8_t(value >> 8);
    } else {
      v[i] = uint8_t(value);
    }
  };
  const unsigned scale = f == 2 ? 4 : 1;
  p.row_bytes[0] = w * f;
  p.rows[0] = h;
  p.plane[0].resize(size_t(w) * h * f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) store(p.plane[0], size_t(y) * w + x, scale * ((x + 2 * y + 3 * index) % 200 + 20));
  auto chroma = [&](uint32_t x, uint32_t y, int which) {
    return scale * (which ? 128 + (x + y + index) % 24 : 110 + (2 * x + y) % 30);
  };
  if (s.planar()) {
    for (unsigned c = 1; c < 3; ++c) {
      p.row_bytes[c] = cw * f;
      p.rows[c] = ch;
      p.plane[c].resize(size_t(cw) * ch * f);
      for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) store(p.plane[c], size_t(y) * cw + x, chroma(x, y, c - 1));
    }
  } else {
    p.row_bytes[1] = 2 * cw * f;
    p.rows[1] = ch;
    p.plane[1].resize(size_t(2) * cw * ch * f);
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x) {
        store(p.plane[1], size_t(y) * 2 * cw + 2 * x, chroma(x, y, 0));
        store(p.plane[1], size_t(y) * 2 * cw + 2 * x + 1, chroma(x, y, 1));
      }
  }
  return p;
}

inline uint64_t fnv_picture(const Picture& p) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& v : p.plane)
    for (uint8_t b : v) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Planes laid out with `l`, padding filled with a byte no visible sample depends on.
inline std::vector<uint8_t> lay_out(const Picture& p, const Layout& l) {
  std::vector<uint8_t> out(l.total(), 0xEE);
  uint64_t at = 0;
  for (unsigned c = 0; c < 3; ++c) {
    for (uint32_t r = 0; r < p.rows[c]; ++r)
      std::copy_n(p.plane[c].begin() + long(size_t(r) * p.row_bytes[c]), p.row_bytes[c], out.begin() + long(at + uint64_t(r) * l.line[c]));
    at += l.size(c);
  }
  return out;
}

// The 72-byte frame metadata record: pts, and the forced picture type (3: IDR).
inline std::vector<uint8_t> record(int64_t pts, bool idr) {
  std::vector<uint8_t> r(72, 0);
  put_le(r, 8, uint64_t(pts), 8);
  if (idr) {
    put_le(r, 40, 1, 2);
    put_le(r, 42, 3, 2);
  }
  return r;
}

struct Packet {
  std::vector<uint8_t> bytes;  // header and payload
  uint32_t meta = 0, type = 0, show = 0;
  int64_t pts = 0;
  std::vector<uint8_t> payload() const { return {bytes.begin() + meta, bytes.end()}; }
};

class EncSession {
 public:
  EncSession(RawDevice& dev, uint32_t codec) : dev_(dev), codec_(codec) {
    const auto o = dev.open(1, codec);
    id = o.id;
  }
  ~EncSession() {
    if (id != 0xFFFF) dev_.close_session(id, 1);
  }
  uint32_t s() const { return S(id) + K(1); }
  int configure(const EncSettings& st) { return dev_.write(s() + 0x20615, st.block(codec_)); }
  int start() { return dev_.write_zero(s() + 0x20610); }
  int end() { return dev_.write_zero(s() + 0x20611); }
  RawDevice::Stats stats() { return dev_.stats(id, 1); }
  std::vector<uint8_t> info() { return dev_.read(s() + 0x20213); }
  uint32_t ready() { return u32(info(), 4); }
  bool flushed() { return u16(dev_.read(s() + 0x20214), 10) != 0; }
  // A copy frame in one transfer, then the statistics check; the status it reports.
  uint32_t write_copy(const EncSettings& st, const Picture& p, int64_t pts, bool idr) {
    const Layout l = copy_layout(st);
    std::vector<uint8_t> data = lay_out(p, l);
    const auto r = record(pts, idr);
    data.insert(data.end(), r.begin(), r.end());
    return transfer(0x38000, data);
  }
  uint32_t transfer(uint32_t window, const std::vector<uint8_t>& data) {
    if (dev_.write(S(id) + K(1) + window, data) != 0) return ~0u;
    return stats().status;
  }
  // The next packet, or none when nothing is ready.
  bool read(Packet& p) {
    const uint32_t n = ready();
    if (!n) return false;
    std::vector<uint8_t> b;
    if (dev_.read(s() + 0x28000, (n + 4095) / 4096 * 4096, b, 0) != 0) return false;
    (void)stats();
    b.resize(n);
    p.bytes = b;
    p.meta = u32(b, 0);
    p.type = u32(b, 4);
    p.pts = int64_t(uint64_t(u32(b, 8)) | uint64_t(u32(b, 12)) << 32);
    p.show = u32(b, 28);
    return true;
  }
  // End of stream (unless sent already), then every packet until the card reports the stream
  // flushed.
  std::vector<Packet> drain(bool send_end = true, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<Packet> out;
    if (send_end) (void)end();
    const auto until = std::chrono::steady_clock::now() + limit;
    for (Packet p; std::chrono::steady_clock::now() < until;) {
      if (read(p)) {
        out.push_back(p);
        continue;
      }
      if (flushed()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }

  uint16_t id = 0xFFFF;

 private:
  RawDevice& dev_;
  uint32_t codec_;
};

}  // namespace zovoro::test
