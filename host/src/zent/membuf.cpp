/*
 * A stream buffer that collects output in one growing block of memory. Writes go straight into the
 * free part; when it runs out, the block grows and the put position is restored. Growth can move
 * the block, so pointers into it do not survive a write.
 */
#include "zent/membuf.h"

#include <algorithm>
#include <cstring>

namespace zent {

membuf_t::membuf_t() { grow(256); }

membuf_t::~membuf_t() = default;

// Rewinds the put position but keeps the storage for reuse.
void membuf_t::clear() { setp(buf_.data(), buf_.data() + buf_.size()); }

void membuf_t::grow(std::size_t min_free) {
  const std::size_t used = buf_.empty() ? 0 : size();
  // Doubling keeps repeated small writes cheap. With 250 of 256 bytes used, a 300-byte write needs
  // 550, more than the doubled 512.
  const std::size_t want = std::max(buf_.size() * 2, used + min_free);
  buf_.resize(want);
  setp(buf_.data(), buf_.data() + buf_.size());
  // setp puts the write position back at the start, so it is moved past the bytes kept.
  advance(used);
}

void membuf_t::advance(std::size_t n) {
  // pbump takes an int; larger moves go in steps.
  while (n > 0) {
    const int step = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
    pbump(step);
    n -= static_cast<std::size_t>(step);
  }
}

membuf_t::int_type membuf_t::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  grow(1);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize membuf_t::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const auto count = static_cast<std::size_t>(n);
  if (static_cast<std::size_t>(epptr() - pptr()) < count) grow(count);
  std::memcpy(pptr(), s, count);
  advance(count);
  return n;
}

}  // namespace zent
