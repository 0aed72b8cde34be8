// Picture copy with padding against a warm memcpy of the same destination bytes, in one run.
// Counter "in_warm_memcpys" is blit time / memcpy time (1.0 = as fast as a plain copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "plova/memory.h"
#include "warm_memcpy.h"
#include "zovoro_blit.h"

namespace {

using plova::video::frame_t;
using clock_type = std::chrono::steady_clock;

// Page-aligned block, released by the destructor. Filling it here touches every page, so first-use
// page faults fall before the timed loop.
struct buffer_t {
  explicit buffer_t(std::size_t n) : size(n), p(static_cast<uint8_t*>(plova::aligned_malloc(n, 4096))) {
    std::memset(p, 0x5a, n);
  }
  ~buffer_t() { plova::aligned_free(p); }
  std::size_t size;
  uint8_t* p;
};

void run(benchmark::State& state, frame_t::format_t format, uint32_t in_w, uint32_t in_h,
         uint32_t out_w, uint32_t out_h) {
  // Bytes per sample: 2 for planar_16bit, 1 for both 8-bit layouts.
  const std::size_t bps = format == frame_t::format_t::planar_16bit ? 2 : 1;
  buffer_t in(std::size_t(in_w) * in_h * 3 / 2 * bps);
  // A luma plane plus two quarter-size chroma planes: 1920x1080 at 8 bits gives 3110400 bytes, at
  // 16 bits 6220800.
  buffer_t out(std::size_t(out_w) * out_h * 3 / 2 * bps);
  zovoro::bench::warm_copy_t copy(out.size);
  double blit_s = 0, memcpy_s = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    plova::video::blit(format, in.p, in_w, in_h, out.p, out_w, out_h);
    // These two calls make the compiler treat the output as read, so the blit's stores can't be
    // dropped or moved past the second clock reading.
    benchmark::DoNotOptimize(out.p);
    benchmark::ClobberMemory();
    const auto t1 = clock_type::now();
    blit_s += std::chrono::duration<double>(t1 - t0).count();
    // memcpy of the destination's byte count (the source is smaller only by the border).
    memcpy_s += copy.once();
  }
  const double n = double(state.iterations());
  state.counters["blit_ms"] = blit_s / n * 1e3;
  // Both sums cover the same iterations, so the count cancels out; a zero memcpy time reports 0
  // instead of dividing by it.
  state.counters["in_warm_memcpys"] = memcpy_s > 0 ? blit_s / memcpy_s : 0;
  zovoro::bench::report_unit(state, memcpy_s / n, out.size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size));
}

void register_all() {
  struct size_t_ {
    const char* name;
    uint32_t in_w, in_h, out_w, out_h;
  } sizes[] = {
      {"1920x1080", 1920, 1080, 1920, 1080},
      {"1916x1076_in_1920x1080", 1916, 1076, 1920, 1080},
      {"3840x2160", 3840, 2160, 3840, 2160},
  };
  struct format_name_t {
    const char* name;
    frame_t::format_t format;
  } formats[] = {
      {"semi_planar_8bit", frame_t::format_t::semi_planar_8bit},
      {"planar_8bit", frame_t::format_t::planar_8bit},
      {"planar_16bit", frame_t::format_t::planar_16bit},
  };
  // Nine benchmarks, with names such as blit/planar_8bit/3840x2160. The lambda captures f and s by
  // value because both arrays are gone when the benchmarks run.
  for (const auto& f : formats)
    for (const auto& s : sizes)
      benchmark::RegisterBenchmark((std::string("blit/") + f.name + "/" + s.name).c_str(),
                                   [=](benchmark::State& st) {
                                     run(st, f.format, s.in_w, s.in_h, s.out_w, s.out_h);
                                   })
          ->Unit(benchmark::kMicrosecond);
}

// Initialising this constant registers the benchmarks before main starts.
const int registered = (register_all(), 0);

}  // namespace

BENCHMARK_MAIN();
