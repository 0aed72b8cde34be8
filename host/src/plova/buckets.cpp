/*
 * Creates, splits and frees a contiguous byte chain and appends to its end, so a producer can
 * write one chain and cut finished pieces off the front.
 */
#include "plova/buckets.h"

#include <iterator>

#include "plova/exception.h"

namespace plova {

void buckets_exit(buckets_t* chain) noexcept { delete chain; }

unique_buckets_ptr_t buckets_create() { return unique_buckets_ptr_t(new buckets_t); }

// n may run from 0 to the chain's size; 0 yields an empty, non-null head. The remainder stays in
// the same object, so a writer pointing at it remains usable.
unique_buckets_ptr_t buckets_split(buckets_t& chain, std::size_t n) {
  PLOVA_CHECK(n <= chain.bytes_.size());
  auto head = buckets_create();
  if (n == chain.bytes_.size()) {
    head->bytes_.swap(chain.bytes_);
  } else {
    const auto split = chain.bytes_.begin() + static_cast<std::ptrdiff_t>(n);
    head->bytes_.assign(chain.bytes_.begin(), split);
    chain.bytes_.erase(chain.bytes_.begin(), split);
  }
  return head;
}

unique_buckets_ptr_t buckets_split(const unique_buckets_ptr_t& chain, std::size_t n) {
  PLOVA_CHECK(chain != nullptr);
  return buckets_split(*chain, n);
}

std::size_t buckets_size(const buckets_t& chain) noexcept { return chain.bytes_.size(); }

std::vector<uint8_t> buckets_flatten(const buckets_t& chain) { return chain.bytes_; }

bucket_writer_t::bucket_writer_t(buckets_t& chain) : chain_(&chain) {}

void bucket_writer_t::write(const uint8_t* data, std::size_t n) {
  if (n == 0) return;
  chain_->bytes_.insert(chain_->bytes_.end(), data, data + n);
  written_ += n;
}

void bucket_writer_t::write_be(uint32_t value, unsigned bytes) {
  PLOVA_CHECK(bytes >= 1 && bytes <= 4);
  uint8_t out[4];
  // Most significant byte first: 0x1234 in 2 bytes shifts by 8, then 0, giving 12 34. Higher bits
  // are dropped.
  for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  write(out, bytes);
}

}  // namespace plova
