// Start-code rewriting against a warm memcpy of the same bytes, in one run: Annex B access units to
// length-prefixed sample data (encoders) and back (decoders, elementary-stream writers).
// Counter "in_warm_memcpys" is conversion time / memcpy time (1.0 = as fast as a plain copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/sample_data.h"
#include "warm_memcpy.h"

namespace {

using clock_type = std::chrono::steady_clock;

// An access unit of `slices` NAL units of about `bytes` in total, payload free of start codes.
std::vector<uint8_t> annexb_access_unit(size_t bytes, size_t slices)
{
  std::vector<uint8_t> au;
  uint32_t x = 12345;
  for (size_t s = 0; s < slices; ++s) {
    au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>(s == 0 ? 0x65 : 0x41)});
    for (size_t i = 0; i < bytes / slices; ++i) {
      x = x * 1103515245u + 12345u;
      au.push_back(static_cast<uint8_t>((x >> 16) | 0x04));  // never 00, 01, 02 or 03
    }
  }
  return au;
}

template <typename Convert>
void compare(benchmark::State& state, size_t bytes, Convert&& convert)
{
  double convert_s = 0, memcpy_s = 0;
  zovoro::bench::warm_copy_t copy(bytes);
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    convert();
    benchmark::ClobberMemory();
    const auto t1 = clock_type::now();
    convert_s += std::chrono::duration<double>(t1 - t0).count();
    memcpy_s += copy.once();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["convert_us"] = convert_s / n * 1e6;
  state.counters["in_warm_memcpys"] = memcpy_s > 0 ? convert_s / memcpy_s : 0;
  zovoro::bench::report_unit(state, memcpy_s / n, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void annexb_to_samples(benchmark::State& state)
{
  const auto au = annexb_access_unit(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  plova::log_context_t log(0);
  compare(state, au.size(), [&] {
    auto chain = plova::buckets_create();
    plova::bucket_writer_t writer(*chain);
    plova::avc::write_annexb_sample_data(log, au.data(), au.data() + au.size(), 0, writer, plova::FOURCC_avc1);
    benchmark::DoNotOptimize(chain.get());
  });
}

void samples_to_annexb(benchmark::State& state)
{
  const auto au = annexb_access_unit(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  plova::log_context_t log(0);
  auto chain = plova::buckets_create();
  plova::bucket_writer_t writer(*chain);
  plova::avc::write_annexb_sample_data(log, au.data(), au.data() + au.size(), 0, writer, plova::FOURCC_avc1);
  const auto sample = plova::buckets_flatten(*chain);
  std::vector<uint8_t> out;
  out.reserve(sample.size() + 64);
  compare(state, sample.size(), [&] {
    out.clear();
    plova::append_annexb_from_length_prefixed(sample.data(), sample.data() + sample.size(), 4, out);
    benchmark::DoNotOptimize(out.data());
  });
}

// An intra picture of 1080p and 2160p streams (about 200 KB and 800 KB), in 1 and 8 slices.
BENCHMARK(annexb_to_samples)->Args({200'000, 1})->Args({200'000, 8})->Args({800'000, 8});
BENCHMARK(samples_to_annexb)->Args({200'000, 1})->Args({200'000, 8})->Args({800'000, 8});

}  // namespace

BENCHMARK_MAIN();
