// plova/buckets.h: bucket chains (the owned byte storage of samples) and plova::bucket_writer_t.
//
// A chain is a sequence of bytes. buckets_split takes its first n bytes off into a new chain; the
// rest stays. A writer appends to one chain and counts the bytes written since its last reset, so
//   data = buckets_split(*chain, writer.bytes_written()); writer.reset();
// takes exactly the bytes of one sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "plova/api.h"

namespace plova {

class buckets_t {
 public:
  std::vector<uint8_t> bytes_;
};

PLOVA_API void buckets_exit(buckets_t* chain) noexcept;

struct buckets_deleter_t {
  void operator()(buckets_t* chain) const noexcept { buckets_exit(chain); }
};
using unique_buckets_ptr_t = std::unique_ptr<buckets_t, buckets_deleter_t>;

// A new, empty chain.
PLOVA_API unique_buckets_ptr_t buckets_create();
// Moves the first n bytes of chain into a new chain. n above the chain's size is a failed check.
PLOVA_API unique_buckets_ptr_t buckets_split(buckets_t& chain, std::size_t n);
PLOVA_API unique_buckets_ptr_t buckets_split(const unique_buckets_ptr_t& chain, std::size_t n);
PLOVA_API std::size_t buckets_size(const buckets_t& chain) noexcept;
PLOVA_API std::vector<uint8_t> buckets_flatten(const buckets_t& chain);

class PLOVA_API bucket_writer_t {
 public:
  explicit bucket_writer_t(buckets_t& chain);
  bucket_writer_t(const bucket_writer_t&) = delete;
  bucket_writer_t& operator=(const bucket_writer_t&) = delete;

  void write(const uint8_t* data, std::size_t n);
  void write(std::span<const uint8_t> bytes) { write(bytes.data(), bytes.size()); }
  // Big-endian unsigned integer of `bytes` bytes (1 to 4), as length prefixes are written.
  void write_be(uint32_t value, unsigned bytes);

  std::size_t bytes_written() const noexcept { return written_; }
  void reset() noexcept { written_ = 0; }

  buckets_t& chain() noexcept { return *chain_; }

 private:
  buckets_t* chain_;
  std::size_t written_ = 0;
};

}  // namespace plova
