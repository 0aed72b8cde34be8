// Sample and frame sources built in memory, for the tests of the bases.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "plova/sample_source.h"
#include "plova/trak.h"

namespace host_test {

// Feeds hand-made samples to code that pulls from a plova sample source, and builds
// length-prefixed NAL data to put in them. The samples wait in a deque and each call of the source
// moves the front one out, so a source can be drained once and then keeps returning nullopt.
struct memory_sample_t {
  std::vector<uint8_t> bytes;
  uint32_t duration = 1;
  int32_t cto = 0;
  uint32_t index = 1;
};

class memory_sample_source_t : public plova::sample_source_t {
 public:
  memory_sample_source_t(plova::trak_t trak, std::vector<memory_sample_t> samples,
                         uint64_t base = 0, int* pulls = nullptr)
      : trak_(std::move(trak)), samples_(samples.begin(), samples.end()), base_(base),
        pulls_(pulls) {}
  plova::trak_t& get_trak() override { return trak_; }
  uint64_t get_base_value() const override { return base_; }
  std::optional<plova::full_sample_t> operator()() override {
    // Counted before the empty check, so the pull that returns nullopt counts too: two samples
    // read to the end give 3.
    if (pulls_) ++*pulls_;
    if (samples_.empty()) return std::nullopt;
    memory_sample_t s = std::move(samples_.front());
    samples_.pop_front();
    auto data = plova::buckets_create();
    data->bytes_ = std::move(s.bytes);
    return plova::full_sample_t(s.duration, s.cto, s.index, {}, std::nullopt, std::move(data),
                                plova::buckets_create());
  }

 private:
  plova::trak_t trak_;
  std::deque<memory_sample_t> samples_;
  uint64_t base_;
  int* pulls_;
};

// Length-prefixed sample data from NAL units.
inline std::vector<uint8_t> length_prefixed(const std::vector<std::vector<uint8_t>>& units,
                                            unsigned size_bytes = 4) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    // The length goes out high byte first: 300 bytes (0x012C) with a prefix of 4 give 00 00 01 2C.
    // A prefix of 1 would keep just 2C.
    for (unsigned i = 0; i < size_bytes; ++i)
      out.push_back(uint8_t(u.size() >> (8 * (size_bytes - 1 - i))));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace host_test
