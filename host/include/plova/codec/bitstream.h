#pragma once
// Bit readers over untrusted bytes. Every read is bounds-checked and throws plova::exception
// (code 92) when it would run past the end of the input; nothing is read outside [first, last).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plova/api.h"

namespace plova {

// Plain MSB-first bit reader (AV1 syntax: f(n), uvlc(), leb128(), su(n), ns(n)).
class PLOVA_API bitstream_t {
public:
  bitstream_t() = default;
  bitstream_t(const uint8_t* first, const uint8_t* last);

  bool read_bit();
  uint64_t read_bits(unsigned n);  // n <= 64
  uint32_t read_uvlc();
  uint64_t read_leb128();
  int64_t read_su(unsigned n);
  uint32_t read_ns(uint32_t n);
  void skip_bits(uint64_t n);
  void byte_alignment();

  uint64_t position() const { return pos_; }
  uint64_t bits_left() const { return size_ * 8 - pos_; }
  const uint8_t* data() const { return first_; }
  size_t size() const { return size_; }

private:
  const uint8_t* first_ = nullptr;
  size_t size_ = 0;
  uint64_t pos_ = 0;
};

// Reader of the RBSP of one AVC or HEVC NAL unit: emulation-prevention bytes are removed, the raw
// NAL unit (header included, as it was in the stream) is kept for re-emitting parameter sets.
class PLOVA_API nal_bitstream_t {
public:
  nal_bitstream_t(const uint8_t* nal_first, const uint8_t* nal_last, size_t header_bytes);

  bool read_bit();
  uint64_t read_bits(unsigned n);  // n <= 64
  uint32_t read_ue();              // ue(v), at most 32 bits of value
  int32_t read_se();               // se(v)
  void skip_bits(uint64_t n);
  // True while payload bits remain before the rbsp_stop_one_bit.
  bool more_rbsp_data() const;

  uint64_t position() const { return pos_; }
  uint64_t bits_left() const { return rbsp_.size() * 8 - pos_; }
  const std::vector<uint8_t>& nal_unit() const { return nal_; }
  const std::vector<uint8_t>& rbsp_bytes() const { return rbsp_; }

private:
  std::vector<uint8_t> nal_;
  std::vector<uint8_t> rbsp_;
  uint64_t pos_ = 0;
  uint64_t stop_bit_ = 0;  // bit position of the rbsp_stop_one_bit (0 when there is none)
};

// Reverses the order of the 32 bits.
PLOVA_API uint32_t mp4_bits_reverse(uint32_t value);

}  // namespace plova
