// Host side of encoding 1080p pictures on a simulated card with the synthetic codec: client
// process CPU per picture (write with copy, then read whatever packets are ready), as a
// multiple of the CPU of one warm memcpy of the picture measured in the same run, apart from the
// device I/O that would leave its caches cold ("cpu_in_warm_memcpys"), and device
// commands per picture ("commands", every transfer the card saw, from its trace). Argument 0
// builds a fresh frame record per picture, as the encoder adapters do; 1 reuses one record.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ni_device_api.h"
#include "client_encoder.h"
#include "simulator.h"
#include "warm_memcpy.h"

namespace {

using zovoro::bench::clock_kind;
using zovoro::bench::now_seconds;

size_t count_lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

// Reads every packet that is ready; the first one of the session is the stream header.
int drain(ni_session_context_t* ctx, ni_session_io_t* io) {
  int packets = 0;
  for (int rc; (rc = ni_device_session_read(ctx, io, NI_DEVICE_TYPE_ENCODER)) > 0;) {
    if (ctx->pkt_num == 0) ctx->pkt_num = 1;
    packets++;
  }
  return packets;
}

void BM_EncodeHostCpu(benchmark::State& state) {
  const int w = 1920, h = 1080;
  zovoro::test::Simulator sim;
  std::string why = zovoro::test::Simulator::unusable();
  if (why.empty()) why = sim.start(zovoro::test::SimOptions(1, {}, "synthetic"));
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  ni_log_set_level(NI_LOG_ERROR);
  zovoro::test::ClientEncoder enc(w, h, NI_CODEC_FORMAT_H265, 5000000);
  ni_session_context_t* ctx = enc.ctx;
  if (!enc.opened) {
    state.SkipWithError("open failed");
    return;
  }
  auto* pkt_io = static_cast<ni_session_io_t*>(calloc(1, sizeof(ni_session_io_t)));
  ni_packet_buffer_alloc(&pkt_io->data.packet, 10485760);
  drain(ctx, pkt_io);

  const size_t size = size_t(w) * h * 3 / 2;
  auto* src = static_cast<uint8_t*>(aligned_alloc(4096, (size + 4095) / 4096 * 4096));
  for (size_t i = 0; i < size; i++) src[i] = uint8_t(i * 13);
  const std::string trace = sim.state_dir() + "/bench_trace.txt";
  sim.ctl("trace " + trace);
  const bool reuse = state.range(0) != 0;
  ni_frame_t kept{};
  double enc_s = 0;
  uint64_t pictures = 0, packets = 0;
  for (auto _ : state) {
    const double t0 = now_seconds(clock_kind::process_cpu);
    ni_frame_t fresh{};
    ni_frame_t& f = reuse ? kept : fresh;
    f.video_width = uint32_t(w);
    f.video_height = uint32_t(h);
    f.pts = f.dts = int64_t(pictures) * 1000;
    f.start_of_stream = pictures == 0 ? 1 : 0;
    int rc;
    while ((rc = ni_enc_write_from_yuv_buffer(ctx, &f, src)) == 0) packets += uint64_t(drain(ctx, pkt_io));
    if (!reuse) ni_frame_buffer_free(&f);
    if (rc < 0) {
      state.SkipWithError("write failed");
      break;
    }
    pictures++;
    packets += uint64_t(drain(ctx, pkt_io));
    enc_s += now_seconds(clock_kind::process_cpu) - t0;
  }
  sim.ctl("trace off");
  ni_frame_buffer_free(&kept);
  const double n = pictures ? double(pictures) : 1.0;
  state.counters["cpu_ms_per_picture"] = enc_s / n * 1e3;
  const double memcpy_s = zovoro::bench::warm_memcpy_seconds(size, clock_kind::process_cpu);
  state.counters["cpu_in_warm_memcpys"] = memcpy_s > 0 ? enc_s / n / memcpy_s : 0;
  zovoro::bench::report_unit(state, memcpy_s, size);
  state.counters["commands"] = double(count_lines(trace)) / n;
  state.counters["packets"] = double(packets) / n;
  free(src);
  ni_packet_buffer_free(&pkt_io->data.packet);
  free(pkt_io);
}

BENCHMARK(BM_EncodeHostCpu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
