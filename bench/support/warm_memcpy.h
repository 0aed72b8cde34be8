// The unit of the benchmarks' ratios: one memcpy of the same number of bytes between two buffers
// that are mapped and in the cache, measured in the same run as the figure it divides. A copy
// timed right after I/O or into fresh pages would be slower and make every ratio look smaller.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zovoro::bench {

enum class clock_kind { wall, process_cpu };

inline double now_seconds(clock_kind c) {
  timespec ts;
  clock_gettime(c == clock_kind::wall ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> t) {
  if (t.empty()) return 0;
  std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(t.size() / 2), t.end());
  return t[t.size() / 2];
}

// Two page-aligned buffers of `bytes`, written and copied a few times before any timing.
class warm_copy_t {
 public:
  explicit warm_copy_t(std::size_t bytes) : bytes_(bytes) {
    const std::size_t padded = (std::max<std::size_t>(bytes, 1) + 4095) / 4096 * 4096;
    src_ = static_cast<unsigned char*>(std::aligned_alloc(4096, padded));
    dst_ = static_cast<unsigned char*>(std::aligned_alloc(4096, padded));
    for (std::size_t i = 0; i < padded; ++i) src_[i] = static_cast<unsigned char>(i * 31 + 7);
    std::memset(dst_, 0, padded);
    for (int i = 0; i < 3; ++i) std::memcpy(dst_, src_, bytes_);
  }
  ~warm_copy_t() {
    std::free(src_);
    std::free(dst_);
  }
  warm_copy_t(const warm_copy_t&) = delete;
  warm_copy_t& operator=(const warm_copy_t&) = delete;

  // Seconds of one memcpy.
  double once(clock_kind c = clock_kind::wall) {
    const double t0 = now_seconds(c);
    std::memcpy(dst_, src_, bytes_);
    benchmark::DoNotOptimize(dst_);
    benchmark::ClobberMemory();
    return now_seconds(c) - t0;
  }

 private:
  std::size_t bytes_;
  unsigned char* src_;
  unsigned char* dst_;
};

// Median seconds of one warm memcpy of `bytes`, over `rounds` copies.
inline double warm_memcpy_seconds(std::size_t bytes, clock_kind c = clock_kind::wall, int rounds = 41) {
  warm_copy_t copy(bytes);
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) t.push_back(copy.once(c));
  return median(std::move(t));
}

// Names the unit in the output: counter "warm_memcpy_us" and the label.
inline void report_unit(benchmark::State& state, double memcpy_s, std::size_t bytes) {
  state.counters["warm_memcpy_us"] = memcpy_s * 1e6;
  state.SetLabel("ratios in warm memcpys of " + std::to_string(bytes) + " bytes, same run");
}

}  // namespace zovoro::bench
