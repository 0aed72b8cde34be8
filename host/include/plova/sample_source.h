// plova/sample_source.h: plova::sample_source_t, a pull source of the compressed samples of one
// track.
#pragma once

#include <cstdint>
#include <optional>

#include "plova/api.h"
#include "plova/sample.h"
#include "plova/trak.h"

namespace plova {

class PLOVA_API sample_source_t {
 public:
  sample_source_t() = default;
  sample_source_t(const sample_source_t&) = delete;
  sample_source_t& operator=(const sample_source_t&) = delete;

  virtual trak_t& get_trak() = 0;
  // Decode time of the first sample, in the track's timescale.
  virtual uint64_t get_base_value() const;
  // The next sample; empty at the end of the track.
  virtual std::optional<full_sample_t> operator()() = 0;
  virtual ~sample_source_t();
};

}  // namespace plova
