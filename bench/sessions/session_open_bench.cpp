// Session open and close of an encoder against 1, 4 and 16 simulated cards:
// device ranking opens and queries every listed card, so the cost grows with
// the number of cards.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "ni_device_api.h"
#include "simulator.h"

namespace {

void BM_SessionOpenClose(benchmark::State &state)
{
  // The value comes from the Arg calls at the registration: 1, 4 or 16.
  const unsigned cards = static_cast<unsigned>(state.range(0));
  zovoro::test::Simulator sim;
  // An empty string means no obstacle. The simulator starts only if the first check leaves it
  // empty, and the first reason found skips the run.
  std::string why = zovoro::test::Simulator::unusable();
  if (why.empty())
  {
    zovoro::test::SimOptions o;
    o.cards = cards;
    o.codec = "synthetic";
    why = sim.start(o);
  }
  if (!why.empty())
  {
    state.SkipWithError(why.c_str());
    return;
  }
  ni_log_set_level(NI_LOG_ERROR);
  ni_xcoder_params_t *p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
  ni_encoder_init_default_params(p, 30, 1, 5000000, 1920, 1080, NI_CODEC_FORMAT_H265);
  p->cfg_enc_params.rc.enable_rate_control = 1;
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  for (auto _ : state)
  {
    // Each pass sets the context up afresh, fields after the init, so no open depends on what the
    // previous close left behind.
    ni_device_session_context_init(ctx);
    // The context only holds a pointer, so p has to stay allocated until the last session is
    // closed.
    ctx->p_session_config = p;
    ctx->codec_format = NI_CODEC_FORMAT_H265;
    ctx->src_bit_depth = 8;
    ctx->bit_depth_factor = 1;
    if (ni_device_session_open(ctx, NI_DEVICE_TYPE_ENCODER) != 0)
    {
      state.SkipWithError("open failed");
      // Leaves the loop instead of returning, so the context and p are still freed below.
      break;
    }
    ni_device_session_close(ctx, 0, NI_DEVICE_TYPE_ENCODER);
  }
  state.counters["cards"] = cards;
  ni_device_session_context_free(ctx);
  free(p);
}

BENCHMARK(BM_SessionOpenClose)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
