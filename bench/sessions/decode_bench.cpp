// Host side of decoding at 1080p on a simulated card with the synthetic
// codec (the card's own cost is near zero and runs in another process): CPU
// of this process per decoded picture as a multiple of one warm picture memcpy
// measured in the same run ("cpu_in_warm_memcpys"), and device commands per
// picture from the card's trace.
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "ni_device_api.h"
#include "simulator.h"
#include "warm_memcpy.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

using zovoro::bench::clock_kind;
using zovoro::bench::now_seconds;

// User and system CPU of this process, in nanoseconds.
void user_system_ns(double *user, double *sys)
{
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  *user = u.ru_utime.tv_sec * 1e9 + u.ru_utime.tv_usec * 1e3;
  *sys = u.ru_stime.tv_sec * 1e9 + u.ru_stime.tv_usec * 1e3;
}

// Access units the synthetic codec turns into one picture each: a start
// code and a slice of the key-picture type, then filler.
dec_driver::stream synthetic_stream(int pictures)
{
  dec_driver::stream s;
  s.codec = NI_CODEC_FORMAT_H264;
  s.width = kWidth;
  s.height = kHeight;
  for (int i = 0; i < pictures; i++)
  {
    dec_driver::access_unit a;
    a.bytes.assign(20000, 0x5A);
    const uint8_t head[] = {0, 0, 0, 1, (uint8_t)(i % 12 == 0 ? 0x65 : 0x41), 0x88};
    memcpy(a.bytes.data(), head, sizeof head);
    a.pts = a.dts = i;
    s.aus.push_back(std::move(a));
  }
  return s;
}

struct decoder : dec_driver::decoder
{
  decoder() : dec_driver::decoder(NI_CODEC_FORMAT_H264, kWidth, kHeight) {}
};

size_t count_session_lines(const std::string &path, uint32_t sid)
{
  std::ifstream in(path);
  const std::string tag = " session=" + std::to_string(sid) + " ";
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(tag) != std::string::npos && line.find(" op=keepalive ") == std::string::npos)
      n++;
  return n;
}

void BM_Decode1080pHostSide(benchmark::State &state)
{
  const int pictures = static_cast<int>(state.range(0));
  zovoro::test::Simulator sim;
  std::string why = zovoro::test::Simulator::unusable();
  if (why.empty())
    why = sim.start(zovoro::test::SimOptions(1, {}, "synthetic"));
  if (!why.empty())
  {
    state.SkipWithError(why.c_str());
    return;
  }
  ni_log_set_level(NI_LOG_ERROR);
  const dec_driver::stream s = synthetic_stream(pictures);

  // One warm picture memcpy, the unit of the result.
  const size_t picture = (size_t)kWidth * kHeight * 3 / 2;
  const double copy_ns =
      zovoro::bench::warm_memcpy_seconds(picture, clock_kind::process_cpu) * 1e9;

  double cpu_ns = 0, user_ns = 0, sys_ns = 0;
  size_t decoded = 0;
  for (auto _ : state)
  {
    decoder d;
    if (ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER) != 0)
    {
      state.SkipWithError("decoder open failed");
      return;
    }
    double u0, s0, u1, s1;
    user_system_ns(&u0, &s0);
    const double t0 = now_seconds(clock_kind::process_cpu);
    dec_driver::result r = dec_driver::decode(d.ctx, s, false);
    cpu_ns += (now_seconds(clock_kind::process_cpu) - t0) * 1e9;
    user_system_ns(&u1, &s1);
    user_ns += u1 - u0;
    sys_ns += s1 - s0;
    if (r.rc != 0 || !r.end_of_stream)
    {
      state.SkipWithError("decode failed");
      return;
    }
    decoded += r.pictures.size();
  }

  // Commands per picture, from a traced run of its own.
  const std::string trace = sim.state_dir() + "/decode_trace.txt";
  size_t commands = 0;
  {
    decoder d;
    if (ni_device_session_open(d.ctx, NI_DEVICE_TYPE_DECODER) == 0 && sim.ctl("trace " + trace) == "ok")
    {
      dec_driver::result r = dec_driver::decode(d.ctx, s, false);
      sim.ctl("trace off");
      if (r.rc == 0 && !r.pictures.empty())
        commands = count_session_lines(trace, d.ctx->session_id);
    }
  }
  const double per_picture = decoded ? cpu_ns / decoded : 0;
  state.counters["cpu_us_per_picture"] = per_picture / 1e3;
  state.counters["user_us_per_picture"] = decoded ? user_ns / decoded / 1e3 : 0;
  state.counters["system_us_per_picture"] = decoded ? sys_ns / decoded / 1e3 : 0;
  state.counters["cpu_in_warm_memcpys"] = copy_ns > 0 ? per_picture / copy_ns : 0;
  zovoro::bench::report_unit(state, copy_ns / 1e9, picture);
  state.counters["transfers_per_picture"] = pictures ? double(commands) / pictures : 0;
}

BENCHMARK(BM_Decode1080pHostSide)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
