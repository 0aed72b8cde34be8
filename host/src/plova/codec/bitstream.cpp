/*
 * Reads bit fields and variable-length codes from memory, most significant bit first, through two
 * readers that share the same bounds-checked helpers. The plain reader works directly on the
 * caller's bytes, while the NAL reader first copies the unit and strips its emulation prevention
 * bytes. Each read moves the position past what it used, so calls must follow the syntax order,
 * and a read beyond the end throws.
 */
#include "plova/codec/bitstream.h"

#include <string>

#include "codec_error.h"

namespace plova {
namespace {

[[noreturn]] void overrun(uint64_t pos, uint64_t n, uint64_t size_bits)
{
  codec::syntax_error("truncated bitstream: " + std::to_string(n) + " bits wanted at bit " +
                      std::to_string(pos) + " of " + std::to_string(size_bits));
}

// Takes at most the rest of one byte per round: five bits at position 6 come as 2 bits from byte 0
// and 3 from byte 1. n = 0 returns 0 without touching data.
uint64_t read_bits_at(const uint8_t* data, size_t size, uint64_t& pos, unsigned n)
{
  if (n > 64) codec::syntax_error("bit read of more than 64 bits");
  if (n > size * 8 - pos) overrun(pos, n, size * 8);
  uint64_t value = 0;
  while (n > 0) {
    const unsigned bit = static_cast<unsigned>(pos & 7);
    const unsigned take = n < 8 - bit ? n : 8 - bit;
    const unsigned byte = data[pos >> 3];
    value = (value << take) | ((byte >> (8 - bit - take)) & ((1u << take) - 1));
    pos += take;
    n -= take;
  }
  return value;
}

void skip_bits_at(size_t size, uint64_t& pos, uint64_t n)
{
  // Comparing with the bits left avoids pos + n, which could wrap for a huge n.
  if (n > size * 8 - pos) overrun(pos, n, size * 8);
  pos += n;
}

}  // namespace

bitstream_t::bitstream_t(const uint8_t* first, const uint8_t* last)
    : first_(first), size_(first && last > first ? static_cast<size_t>(last - first) : 0)
{
}

bool bitstream_t::read_bit() { return read_bits_at(first_, size_, pos_, 1) != 0; }

uint64_t bitstream_t::read_bits(unsigned n) { return read_bits_at(first_, size_, pos_, n); }

void bitstream_t::skip_bits(uint64_t n) { skip_bits_at(size_, pos_, n); }

// Counts z zeros up to the first 1 bit, then adds 2^z - 1 to the next z bits: 00101 gives 1 + 3 =
// 4.
uint32_t bitstream_t::read_uvlc()
{
  unsigned leading_zeros = 0;
  while (!read_bit()) {
    if (++leading_zeros >= 32) codec::syntax_error("uvlc() code longer than 32 bits");
  }
  return static_cast<uint32_t>(read_bits(leading_zeros) + ((uint64_t{1} << leading_zeros) - 1));
}

uint64_t bitstream_t::read_leb128()
{
  uint64_t value = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const uint64_t byte = read_bits(8);
    // The lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= (byte & 0x7f) << (i * 7);
    if (!(byte & 0x80)) {
      if (value > UINT32_MAX) codec::syntax_error("leb128() value above 2^32 - 1");
      return value;
    }
  }
  codec::syntax_error("leb128() longer than 8 bytes");
}

int64_t bitstream_t::read_su(unsigned n)
{
  if (n == 0 || n > 32) codec::syntax_error("su() of an invalid width");
  const uint64_t value = read_bits(n);
  // Two's complement in n bits: for n = 4, 1101 is 13 and becomes 13 - 16 = -3.
  const uint64_t sign = uint64_t{1} << (n - 1);
  return (value & sign) ? static_cast<int64_t>(value) - static_cast<int64_t>(sign << 1)
                        : static_cast<int64_t>(value);
}

// Codes 0 .. n-1 so that the first m values save a bit. For n = 5, w = 3 and m = 3: two bits give
// 0, 1 or 2 directly, and 11 takes a third bit for 6 - 3 + 0 = 3 or 4.
uint32_t bitstream_t::read_ns(uint32_t n)
{
  if (n == 0) codec::syntax_error("ns(0)");
  unsigned w = 0;
  for (uint32_t x = n; x != 0; x >>= 1) ++w;
  const uint64_t m = (uint64_t{1} << w) - n;
  const uint64_t v = read_bits(w - 1);
  if (v < m) return static_cast<uint32_t>(v);
  const uint64_t extra_bit = read_bits(1);
  return static_cast<uint32_t>((v << 1) - m + extra_bit);
}

// The outer mask turns 8 into 0 when already aligned; position 13 skips 3 bits to 16.
void bitstream_t::byte_alignment() { skip_bits((8 - (pos_ & 7)) & 7); }

nal_bitstream_t::nal_bitstream_t(const uint8_t* nal_first, const uint8_t* nal_last, size_t header_bytes)
{
  const size_t size = nal_first && nal_last > nal_first ? static_cast<size_t>(nal_last - nal_first) : 0;
  if (size < header_bytes) {
    codec::syntax_error("NAL unit of " + std::to_string(size) + " bytes, shorter than its " +
                        std::to_string(header_bytes) + "-byte header");
  }
  // The whole unit is kept with its header and escapes; only rbsp_ is unescaped.
  nal_.assign(nal_first, nal_first + size);
  rbsp_.reserve(size - header_bytes);
  unsigned zeros = 0;
  for (size_t i = header_bytes; i < size; ++i) {
    const uint8_t b = nal_[i];
    // In 00 00 03 the 03 is an escape, not payload; the zero count restarts after it.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    rbsp_.push_back(b);
  }
  // The last 1 bit of the payload is the stop bit, so zero bytes behind it are passed over. A
  // final byte 0x80 puts it at that byte's first bit.
  size_t last = rbsp_.size();
  while (last > 0 && rbsp_[last - 1] == 0) --last;
  if (last > 0) {
    const uint8_t b = rbsp_[last - 1];
    unsigned trailing = 0;
    while (!((b >> trailing) & 1)) ++trailing;
    stop_bit_ = (last - 1) * 8 + (7 - trailing);
  }
}

bool nal_bitstream_t::read_bit() { return read_bits_at(rbsp_.data(), rbsp_.size(), pos_, 1) != 0; }

uint64_t nal_bitstream_t::read_bits(unsigned n) { return read_bits_at(rbsp_.data(), rbsp_.size(), pos_, n); }

void nal_bitstream_t::skip_bits(uint64_t n) { skip_bits_at(rbsp_.size(), pos_, n); }

uint32_t nal_bitstream_t::read_ue()
{
  unsigned leading_zeros = 0;
  while (!read_bit()) {
    if (++leading_zeros >= 32) codec::syntax_error("Exp-Golomb code longer than 32 bits");
  }
  return static_cast<uint32_t>(read_bits(leading_zeros) + ((uint64_t{1} << leading_zeros) - 1));
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2. The 64-bit k keeps k + 1 from wrapping.
int32_t nal_bitstream_t::read_se()
{
  const uint64_t k = read_ue();
  const int64_t magnitude = static_cast<int64_t>((k + 1) / 2);
  return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

bool nal_bitstream_t::more_rbsp_data() const { return pos_ < stop_bit_; }

uint32_t mp4_bits_reverse(uint32_t value)
{
  uint32_t out = 0;
  for (int i = 0; i < 32; ++i) {
    out = (out << 1) | (value & 1);
    value >>= 1;
  }
  return out;
}

}  // namespace plova
