// Host side of the decoder adapter at 1080p on a simulated card with the synthetic codec (the
// card's cost runs in another process): pictures per second, and CPU of this process per picture
// as a multiple of one warm picture memcpy measured in the same run ("cpu_in_warm_memcpys"). The adapter adds to the device
// client one copy of each access unit and one conversion of each picture into a host picture.
#include <benchmark/benchmark.h>

#include <string.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "plova/avc/avc_sample_entry.h"
#include "plova/trak.h"
#include "simulator.h"
#include "warm_memcpy.h"
#include "test_sources.h"
#include "zovoro_factories.h"

namespace {

constexpr uint16_t kWidth = 1920, kHeight = 1080;

using zovoro::bench::clock_kind;
using zovoro::bench::now_seconds;

// One sample per picture, a key picture every 12: one slice NAL unit of 20000 bytes.
std::vector<host_test::memory_sample_t> samples(int pictures) {
  std::vector<host_test::memory_sample_t> out;
  for (int i = 0; i < pictures; ++i) {
    std::vector<uint8_t> nal(20000, 0x5A);
    nal[0] = i % 12 == 0 ? 0x65 : 0x41;
    nal[1] = 0x88;
    out.push_back({host_test::length_prefixed({nal}), 1, 0, 1});
  }
  return out;
}

plova::trak_t track() {
  plova::trak_t trak(1, plova::FOURCC_vide);
  trak.mdhd_.timescale_ = 30;
  plova::avc::avc_sample_entry_t entry(plova::FOURCC_avc1, kWidth, kHeight);
  entry.avcC_.AVCProfileIndication_ = 100;
  entry.framerate_ = plova::framerate_t{30, 1};
  plova::upsert(trak, entry, plova::data_entry_t{});
  return trak;
}

void BM_DecoderAdapter1080p(benchmark::State& state) {
  const int pictures = static_cast<int>(state.range(0));
  zovoro::test::Simulator sim;
  std::string why = zovoro::test::Simulator::unusable();
  if (why.empty()) why = sim.start(zovoro::test::SimOptions(1, {}, "synthetic"));
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const size_t picture = size_t{kWidth} * kHeight * 3 / 2;
  const double copy_ns =
      zovoro::bench::warm_memcpy_seconds(picture, clock_kind::process_cpu) * 1e9;

  const plova::trak_t trak = track();
  const auto input = samples(pictures);
  plova::log_context_t log(1);
  double cpu_ns = 0, wall_s = 0;
  size_t decoded = 0;
  for (auto _ : state) {
    const double t0 = now_seconds(clock_kind::process_cpu);
    const auto w0 = std::chrono::steady_clock::now();
    auto decoder = plova::video::create_zovoro_avc_decoder(
        log, std::make_unique<host_test::memory_sample_source_t>(trak, input));
    size_t n = 0;
    for (;;) {
      const plova::video::frame_t frame = (*decoder)();
      if (frame.empty()) break;
      benchmark::DoNotOptimize(frame.data_.data());
      ++n;
    }
    decoder.reset();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu_ns += (now_seconds(clock_kind::process_cpu) - t0) * 1e9;
    if (n != static_cast<size_t>(pictures)) {
      state.SkipWithError("the decoder lost pictures");
      return;
    }
    decoded += n;
  }
  const double per_picture = decoded ? cpu_ns / decoded : 0;
  state.counters["pictures_per_second"] = wall_s > 0 ? decoded / wall_s : 0;
  state.counters["cpu_us_per_picture"] = per_picture / 1e3;
  state.counters["cpu_in_warm_memcpys"] = copy_ns > 0 ? per_picture / copy_ns : 0;
  zovoro::bench::report_unit(state, copy_ns / 1e9, picture);
}

BENCHMARK(BM_DecoderAdapter1080p)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
