/*
 * Packs and unpacks the 32-bit sample flags and builds the sample object that carries a payload
 * with its timing, flags and optional subsamples. The two flag conversions share one bit layout,
 * so a change to either must be mirrored in the other. A finished sample holds non-null data and
 * aux chains, which lets later code dereference them without a test.
 */
#include "plova/sample.h"

#include <cstring>
#include <utility>

#include "plova/exception.h"
#include "plova/sample_source.h"

namespace plova {

uint32_t sample_flags_t::value() const noexcept {
  return uint32_t(is_leading_) | uint32_t(depends_on_) << 2 | uint32_t(is_depended_on_) << 4 |
         uint32_t(has_redundancy_) << 6 | uint32_t(padding_value_) << 8 |
         uint32_t(is_non_sync_) << 11 | uint32_t(degradation_priority_) << 12 |
         uint32_t(reserved_) << 28;
}

// Shifts each field down and masks it to its width. The widths 2, 2, 2, 2, 3, 1, 16 and 4 add up
// to 32, so no bit is dropped. For v = 0x10800, bit 11 gives is_non_sync_ 1 and bits 12 to 27 give
// degradation_priority_ 0x10.
sample_flags_t sample_flags_t::from_value(uint32_t v) noexcept {
  sample_flags_t f;
  f.is_leading_ = v & 3;
  f.depends_on_ = (v >> 2) & 3;
  f.is_depended_on_ = (v >> 4) & 3;
  f.has_redundancy_ = (v >> 6) & 3;
  f.padding_value_ = (v >> 8) & 7;
  f.is_non_sync_ = (v >> 11) & 1;
  f.degradation_priority_ = (v >> 12) & 0xffff;
  f.reserved_ = (v >> 28) & 0xf;
  return f;
}

full_sample_t::full_sample_t(uint32_t duration, int32_t composition_offset,
                             uint32_t sample_description_index, sample_flags_t flags,
                             std::optional<subsamples_t> subsamples, unique_buckets_ptr_t data,
                             unique_buckets_ptr_t aux)
    : duration_(duration),
      composition_offset_(composition_offset),
      sample_description_index_(sample_description_index),
      flags_(flags),
      subsamples_(std::move(subsamples)),
      data_(std::move(data)),
      aux_(std::move(aux)) {
  // Tests the members, because the parameters are already empty after the moves. A sample without
  // payload needs an empty chain, not null.
  PLOVA_CHECK(data_ != nullptr);
  PLOVA_CHECK(aux_ != nullptr);
}

full_sample_t::~full_sample_t() = default;

// Sources that do not override this start their decode times at zero.
uint64_t sample_source_t::get_base_value() const { return 0; }

sample_source_t::~sample_source_t() = default;

}  // namespace plova
