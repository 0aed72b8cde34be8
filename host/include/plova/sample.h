// plova/sample.h: plova::sample_flags_t and plova::full_sample_t (one compressed sample).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "plova/api.h"
#include "plova/buckets.h"

namespace plova {

// The sample flags of the media file format as one 32-bit word, fields counted from the least
// significant bit.
struct sample_flags_t {
  uint32_t is_leading_ : 2 = 0;            // bits 0-1
  uint32_t depends_on_ : 2 = 0;            // bits 2-3: 2 depends on no other sample, 1 on others
  uint32_t is_depended_on_ : 2 = 0;        // bits 4-5: 1 others depend on it, 2 none does
  uint32_t has_redundancy_ : 2 = 0;        // bits 6-7
  uint32_t padding_value_ : 3 = 0;         // bits 8-10
  uint32_t is_non_sync_ : 1 = 0;           // bit 11
  uint32_t degradation_priority_ : 16 = 0; // bits 12-27
  uint32_t reserved_ : 4 = 0;              // bits 28-31

  PLOVA_API uint32_t value() const noexcept;
  PLOVA_API static sample_flags_t from_value(uint32_t value) noexcept;
  friend bool operator==(const sample_flags_t& a, const sample_flags_t& b) noexcept {
    return a.value() == b.value();
  }
};
static_assert(sizeof(sample_flags_t) == 4);

struct subsample_t {
  uint32_t size_ = 0;
  uint8_t priority_ = 0;
  bool discardable_ = false;
  uint32_t codec_specific_parameters_ = 0;
};
using subsamples_t = std::vector<subsample_t>;

class PLOVA_API full_sample_t {
 public:
  // A null data or aux chain is a failed check.
  full_sample_t(uint32_t duration, int32_t composition_offset, uint32_t sample_description_index,
                sample_flags_t flags, std::optional<subsamples_t> subsamples,
                unique_buckets_ptr_t data, unique_buckets_ptr_t aux);
  full_sample_t(full_sample_t&&) noexcept = default;
  full_sample_t& operator=(full_sample_t&&) noexcept = default;
  ~full_sample_t();

  bool is_sync() const noexcept { return flags_.is_non_sync_ == 0; }

  uint32_t duration_;
  int32_t composition_offset_;
  uint32_t sample_description_index_;
  sample_flags_t flags_;
  std::optional<subsamples_t> subsamples_;
  unique_buckets_ptr_t data_;
  unique_buckets_ptr_t aux_;
};

}  // namespace plova
