// Encoder picture submission, copy path, against a warm memcpy of the picture's bytes in one run.
// The session has no device behind it, so the write stops at its session check: what is timed
// is everything the host does per picture before the transfer (frame buffer, plane copy with
// edge replication, metadata record). Counter "in_warm_memcpys" is submission time / memcpy time.
// "fresh" builds a new frame record per picture, as the encoder adapters do; "reused" keeps one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ni_device_api.h"
#include "warm_memcpy.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct aligned_buffer {
  explicit aligned_buffer(size_t n) : size(n), p(static_cast<uint8_t*>(aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 31 + 7);
  }
  ~aligned_buffer() { free(p); }
  size_t size;
  uint8_t* p;
};

void run(benchmark::State& state, int w, int h, int factor, bool fresh) {
  ni_log_set_level(NI_LOG_NONE);
  ni_session_context_t* ctx = ni_device_session_context_alloc_init();
  auto* p = static_cast<ni_xcoder_params_t*>(calloc(1, sizeof(ni_xcoder_params_t)));
  ni_encoder_init_default_params(p, 30, 1, 5000000, w, h, NI_CODEC_FORMAT_H265);
  ctx->p_session_config = p;
  ctx->codec_format = NI_CODEC_FORMAT_H265;
  ctx->pixel_format = factor == 2 ? NI_PIX_FMT_YUV420P10LE : NI_PIX_FMT_YUV420P;
  ctx->bit_depth_factor = factor;
  aligned_buffer src(size_t(w) * h * 3 / 2 * factor);
  // As the encoder open does: one large block freed raises the allocator's mmap threshold, so
  // that frame buffers of this size come from the heap instead of fresh mappings.
  {
    void* volatile probe = malloc(src.size * 5 / 4 + 65536);
    free(probe);
  }
  zovoro::bench::warm_copy_t copy(src.size);
  ni_frame_t kept{};
  double submit_s = 0, memcpy_s = 0;
  for (auto _ : state) {
    ni_frame_t local{};
    ni_frame_t& f = fresh ? local : kept;
    f.video_width = uint32_t(w);
    f.video_height = uint32_t(h);
    f.pixel_format = ctx->pixel_format;
    f.start_of_stream = 1;
    const auto t0 = clock_type::now();
    benchmark::DoNotOptimize(ni_enc_write_from_yuv_buffer(ctx, &f, src.p));
    if (fresh) ni_frame_buffer_free(&f);
    benchmark::ClobberMemory();
    const auto t1 = clock_type::now();
    submit_s += std::chrono::duration<double>(t1 - t0).count();
    memcpy_s += copy.once();
  }
  ni_frame_buffer_free(&kept);
  const double n = double(state.iterations());
  state.counters["submit_ms"] = submit_s / n * 1e3;
  state.counters["in_warm_memcpys"] = memcpy_s > 0 ? submit_s / memcpy_s : 0;
  zovoro::bench::report_unit(state, memcpy_s / n, src.size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size));
  ni_device_session_context_free(ctx);
  free(p);
}

void register_all() {
  struct size_row {
    const char* name;
    int w, h, factor;
  } sizes[] = {{"1920x1080", 1920, 1080, 1}, {"3840x2160", 3840, 2160, 1}, {"1920x1080_10bit", 1920, 1080, 2}};
  for (const size_row& s : sizes)
    for (bool fresh : {true, false}) {
      const std::string name = std::string("submit_copy/") + s.name + (fresh ? "/fresh" : "/reused");
      benchmark::RegisterBenchmark(name.c_str(), [s, fresh](benchmark::State& st) { run(st, s.w, s.h, s.factor, fresh); })
          ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
