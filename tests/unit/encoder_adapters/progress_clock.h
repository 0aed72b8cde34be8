// A clock for the encoders' bound on a pull without progress that moves on by a step at every
// reading, so that the 30 s bound passes within a few turns of the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "plova/sample_source.h"
#include "zovoro_encoder.h"

namespace enc_test {

inline void step_progress_clock(plova::sample_source_t& encoder, std::chrono::nanoseconds step) {
  auto now = std::make_shared<uint64_t>(0);
  dynamic_cast<plova::video::zovoro_encoder_t&>(encoder).set_progress_clock(
      [now, step] { return *now += static_cast<uint64_t>(step.count()); });
}

}  // namespace enc_test
