// Pictures through a whole encoder adapter (factory, pull loop, samples) on a simulated card with
// the synthetic codec, so that the figures are the host side's: pictures per second, process CPU
// per picture as a multiple of one warm memcpy of the picture measured in the same run, apart from
// the encodes ("cpu_in_warm_memcpys"), and C++ allocations per
// sample (every packet read also takes one page-aligned 10 MiB packet buffer, not counted here).
// The source hands out copies of one picture; that copy is part of the figures.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plova/log.h"
#include "plova/video/generated_frame_source.h"
#include "simulator.h"
#include "warm_memcpy.h"
#include "zovoro_factories.h"

namespace {

std::atomic<uint64_t> g_news{0};

using zovoro::bench::clock_kind;
using zovoro::bench::now_seconds;

// Copies of one picture at steady times, then the end.
class copies_t : public plova::video::frame_source_t {
 public:
  copies_t(plova::video::frame_t picture, uint32_t count) : picture_(std::move(picture)), count_(count) {}
  plova::video::frame_t operator()() override {
    plova::video::frame_t f;
    if (next_ < count_) f = picture_;
    f.format_ = picture_.format_;
    f.timescale_ = picture_.timescale_;
    f.pts_ = uint64_t{next_} * 3000;
    f.key_frame_ = next_ == 0;
    ++next_;
    return f;
  }

 private:
  plova::video::frame_t picture_;
  uint32_t count_;
  uint32_t next_ = 0;
};

void BM_EncoderAdapter(benchmark::State& state) {
  const int codec = static_cast<int>(state.range(0));
  const uint32_t w = static_cast<uint32_t>(state.range(1)), h = static_cast<uint32_t>(state.range(2));
  constexpr uint32_t pictures = 30;
  zovoro::test::Simulator sim;
  std::string why = zovoro::test::Simulator::unusable();
  if (why.empty()) why = sim.start(zovoro::test::SimOptions(1, {}, "synthetic"));
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  plova::video::generated_frames_t g;
  g.width_ = w;
  g.height_ = h;
  g.timescale_ = 90000;
  const plova::video::frame_t picture = plova::video::generated_frame_source_t::make_frame(g, 0);
  plova::log_context_t log(1);

  double encode_s = 0, wall_s = 0;
  uint64_t samples = 0, news = 0;
  for (auto _ : state) {
    auto source = std::make_unique<copies_t>(picture, pictures);
    std::unique_ptr<plova::sample_source_t> encoder;
    if (codec == 0) {
      plova::avc::avc_sample_entry_t e(plova::FOURCC_avc1, uint16_t(w), uint16_t(h));
      e.bitrate_ = 8000000;
      e.avcC_.AVCProfileIndication_ = 100;
      e.avcC_.AVCLevelIndication_ = 51;
      encoder = plova::video::create_zovoro_avc_encoder(log, std::move(source), e);
    } else if (codec == 1) {
      plova::hvc::hevc_sample_entry_t e(plova::FOURCC_hvc1, uint16_t(w), uint16_t(h));
      e.bitrate_ = 8000000;
      e.hvcC_.general_profile_idc_ = 1;
      e.hvcC_.general_level_idc_ = 153;
      encoder = plova::video::create_zovoro_hvc_encoder(log, std::move(source), e);
    } else {
      plova::av1::av1_sample_entry_t e{uint16_t(w), uint16_t(h)};
      e.bitrate_ = 8000000;
      e.av1C_.seq_level_idx_0_ = 8;
      encoder = plova::video::create_zovoro_av1_encoder(log, std::move(source), e);
    }
    timespec t0w, t1w;
    clock_gettime(CLOCK_MONOTONIC, &t0w);
    const double t0 = now_seconds(clock_kind::process_cpu);
    const uint64_t news0 = g_news.load();
    while ((*encoder)()) ++samples;
    news += g_news.load() - news0;
    const double t1 = now_seconds(clock_kind::process_cpu);
    clock_gettime(CLOCK_MONOTONIC, &t1w);
    encode_s += t1 - t0;
    wall_s += double(t1w.tv_sec - t0w.tv_sec) + double(t1w.tv_nsec - t0w.tv_nsec) * 1e-9;
  }
  const double n = samples ? double(samples) : 1.0;
  state.counters["pictures_per_s"] = wall_s > 0 ? n / wall_s : 0;
  state.counters["cpu_ms_per_picture"] = encode_s / n * 1e3;
  const double memcpy_s =
      zovoro::bench::warm_memcpy_seconds(picture.data_.size(), clock_kind::process_cpu);
  state.counters["cpu_in_warm_memcpys"] = memcpy_s > 0 ? encode_s / n / memcpy_s : 0;
  zovoro::bench::report_unit(state, memcpy_s, picture.data_.size());
  state.counters["news_per_sample"] = double(news) / n;
}

BENCHMARK(BM_EncoderAdapter)
    ->Args({0, 1920, 1080})
    ->Args({1, 1920, 1080})
    ->Args({2, 1920, 1080})
    ->Args({0, 3840, 2160})
    ->Args({1, 3840, 2160})
    // No AV1 at 2160p: the simulated card's sequence header does not carry the level asked for
    // there, and the encoder refuses the mismatch.
    ->ArgNames({"codec", "w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// Counts every C++ allocation of the process, the bridge's included.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
