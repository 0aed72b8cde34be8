// How encodes scale with cards: E concurrent 1080p HEVC encodes (one thread and one session
// each, write with copy, then read what is ready, as the encoder adapters do) spread over K
// simulated cards with the synthetic codec. Counter "pictures_per_s": all pictures over the wall
// time of the slowest encode. With ZOVORO_SIM_COMPARE naming another zovoro-sim, every case also
// runs against it (argument sim:1), in the same run, so that two simulators can be compared.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni_device_api.h"
#include "client_encoder.h"
#include "simulator.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// One encode of `pictures` pictures on the card `guid`; false when anything failed.
bool encode(int guid, int pictures, uint8_t* src, std::atomic<int>& ready, int total) {
  zovoro::test::ClientEncoder enc(kWidth, kHeight, NI_CODEC_FORMAT_H265, 5000000, guid);
  ni_session_context_t* ctx = enc.ctx;
  bool ok = enc.opened;
  auto* io = static_cast<ni_session_io_t*>(calloc(1, sizeof(ni_session_io_t)));
  ni_packet_buffer_alloc(&io->data.packet, 10485760);
  // Every encode starts its pictures once all sessions are open.
  ready.fetch_add(1);
  while (ready.load() < total) std::this_thread::yield();
  auto drain = [&] {
    while (ok && ni_device_session_read(ctx, io, NI_DEVICE_TYPE_ENCODER) > 0)
      if (ctx->pkt_num == 0) ctx->pkt_num = 1;
  };
  drain();
  for (int n = 0; ok && n < pictures; ++n) {
    ni_frame_t f{};
    f.video_width = kWidth;
    f.video_height = kHeight;
    f.pts = f.dts = int64_t(n) * 1000;
    f.start_of_stream = n == 0 ? 1 : 0;
    int rc;
    while ((rc = ni_enc_write_from_yuv_buffer(ctx, &f, src)) == 0) drain();
    ni_frame_buffer_free(&f);
    ok = rc > 0;
    drain();
  }
  ni_packet_buffer_free(&io->data.packet);
  free(io);
  return ok;
}

void BM_CardScaling(benchmark::State& state) {
  const int cards = int(state.range(0)), encodes = int(state.range(1)), pictures = int(state.range(3));
  const bool other = state.range(2) != 0;
  const char* compare = getenv("ZOVORO_SIM_COMPARE");
  if (other && !(compare && *compare)) {
    state.SkipWithError("ZOVORO_SIM_COMPARE names no other simulator");
    return;
  }
  const std::string staged = zovoro::test::sim_binary();
  if (other) setenv("ZOVORO_SIM", compare, 1);
  zovoro::test::Simulator sim;
  std::string why = zovoro::test::Simulator::unusable();
  if (why.empty()) why = sim.start(zovoro::test::SimOptions(unsigned(cards), {}, "synthetic"));
  if (other) setenv("ZOVORO_SIM", staged.c_str(), 1);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  ni_log_set_level(NI_LOG_ERROR);
  const size_t size = size_t(kWidth) * kHeight * 3 / 2;
  std::vector<uint8_t> src(size);
  for (size_t i = 0; i < size; i++) src[i] = uint8_t(i * 13);
  double wall_s = 0;
  int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int e = 0; e < encodes; ++e)
      threads.emplace_back([&, e] {
        const int guid = sim.cards()[size_t(e % cards)].guid;
        if (!encode(guid, pictures, src.data(), ready, encodes)) failed = true;
      });
    // The clock starts when the last session is open.
    while (ready.load() < encodes) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) {
      state.SkipWithError("an encode failed");
      return;
    }
    done += int64_t(encodes) * pictures;
  }
  state.counters["pictures_per_s"] = wall_s > 0 ? double(done) / wall_s : 0;
}

void cases(benchmark::internal::Benchmark* b) {
  const char* env = getenv("ZOVORO_SCALING_PICTURES");
  const int pictures = env && *env ? atoi(env) : 120;
  const bool compare = getenv("ZOVORO_SIM_COMPARE") && *getenv("ZOVORO_SIM_COMPARE");
  for (int cards : {1, 2, 4})
    for (int encodes : {1, 2, 4, 8})
      for (int sim = 0; sim < (compare ? 2 : 1); ++sim) b->Args({cards, encodes, sim, pictures});
}

BENCHMARK(BM_CardScaling)
    ->Apply(cases)
    ->ArgNames({"cards", "encodes", "sim", "pictures"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
