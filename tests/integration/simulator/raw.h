// Raw block transfers on a simulated card, as the device client makes them: O_DIRECT and
// O_SYNC, page-aligned buffers, whole 4096-byte blocks at block address x 4096.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace zovoro::test {

// The low nine bits of an id go to bits 22 to 30 of the block address: session 3 gives 0xC00000,
// and 0xFFFF is cut to 511.
constexpr uint32_t S(uint32_t id) { return (id & 0x1FF) << 22; }
// Kind 1 adds 0x80000. The window offsets callers add, up to 0x38000, stay below that bit, so the
// parts of an address can be summed without a carry.
constexpr uint32_t K(uint32_t kind) { return kind << 19; }

inline uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

class RawDevice {
 public:
  explicit RawDevice(const std::string& node) { fd_ = ::open(node.c_str(), O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC); }
  ~RawDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;
  bool ok() const { return fd_ >= 0; }

  // 0 or an errno; `out` gets the bytes read.
  int read(uint32_t addr, size_t len, std::vector<uint8_t>& out, uint16_t preset = 0) {
    auto buf = aligned(len);
    // The preset goes in low byte first, where u16(b, 0) looks for an id. Bytes the transfer left
    // alone would then read as 0xFFFF and not as session 0.
    if (preset) {
      buf.get()[0] = uint8_t(preset);
      buf.get()[1] = uint8_t(preset >> 8);
    }
    // The address is widened before the multiplication, because a session's block address times
    // 4096 doesn't fit in 32 bits.
    const ssize_t n = pread(fd_, buf.get(), len, off_t(addr) * 4096);
    // A short transfer has no errno of its own and becomes EIO; `out` is then left as it was.
    if (n != ssize_t(len)) return n < 0 ? errno : EIO;
    out.assign(buf.get(), buf.get() + len);
    return 0;
  }
  // Failure shows as an empty vector, with the errno in last_err.
  std::vector<uint8_t> read(uint32_t addr, size_t len = 4096) {
    std::vector<uint8_t> out;
    last_err = read(addr, len, out, 0xFFFF);
    return out;
  }
  int write(uint32_t addr, const std::vector<uint8_t>& data) {
    // 5000 bytes go out as 8192; the tail is zero because aligned() clears the buffer.
    const size_t len = (data.size() + 4095) / 4096 * 4096;
    auto buf = aligned(len);
    memcpy(buf.get(), data.data(), data.size());
    const ssize_t n = pwrite(fd_, buf.get(), len, off_t(addr) * 4096);
    if (n != ssize_t(len)) return n < 0 ? errno : EIO;
    return 0;
  }
  int write_u64(uint32_t addr, uint64_t v) {
    std::vector<uint8_t> b(4096, 0);
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    return write(addr, b);
  }
  int write_zero(uint32_t addr) { return write(addr, std::vector<uint8_t>(4096, 0)); }

  struct Open { uint16_t id = 0xFFFF; uint64_t timestamp = 0; int err = 0; };
  Open open(uint32_t kind, uint32_t codec = 0) {
    Open o;
    std::vector<uint8_t> b;
    o.err = read(0x20000 + K(kind) + codec, 4096, b, 0xFFFF);
    if (o.err) return o;
    o.id = u16(b, 0);
    // The high word comes first here, at byte 20, with the low word after it.
    o.timestamp = uint64_t(u32(b, 20)) << 32 | u32(b, 24);
    return o;
  }
  struct Stats { uint16_t id = 0, errors = 0; uint32_t status = 0, inst_error = 0; uint64_t timestamp = 0; int err = 0; };
  Stats stats(uint32_t id, uint32_t kind) {
    Stats s;
    std::vector<uint8_t> b;
    s.err = read(S(id) + K(kind) + 0x20200, 4096, b, 0xFFFF);
    if (s.err) return s;
    s.id = u16(b, 0);
    s.errors = u16(b, 2);
    s.status = u32(b, 8);
    s.inst_error = u32(b, 16);
    s.timestamp = uint64_t(u32(b, 20)) << 32 | u32(b, 24);
    return s;
  }
  int close_session(uint32_t id, uint32_t kind) {
    std::vector<uint8_t> b;
    return read(S(id) + K(kind) + 0x20100, 4096, b);
  }

  int last_err = 0;

 private:
  static std::unique_ptr<uint8_t, decltype(&free)> aligned(size_t len) {
    void* p = nullptr;
    // A length of 0 still gets one block. The memory comes from posix_memalign, so the deleter has
    // to be free.
    if (posix_memalign(&p, 4096, len ? len : 4096) != 0) p = nullptr;
    if (p) memset(p, 0, len);
    return {static_cast<uint8_t*>(p), &free};
  }
  int fd_ = -1;
};

}  // namespace zovoro::test
