// Time per validation of the adapters' road block (one 512-byte allocation,
// no I/O), and per SEI message built, against a copy of the block.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "ni_device_api_priv.h"
#include "ni_enc_config.h"
#include "ni_enc_validate.h"
#include "ni_side_data.h"

namespace {

// Holds one block mapped from a fixed set of encoder parameters. The benchmarks copy mapped and
// leave the original unchanged.
struct road
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ni_xcoder_params_t *p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
  ni_enc_config_t mapped{};
  road()
  {
    ctx->codec_format = NI_CODEC_FORMAT_H265;
    ctx->src_bit_depth = 8;
    ctx->bit_depth_factor = 1;
    // Exactly three characters are copied, without a terminator, so the neighbouring bytes of
    // fw_rev keep their values.
    memcpy(ctx->fw_rev + NI_XCODER_REVISION_API_VER_IDX, "6sT", 3);
    ni_encoder_init_default_params(p, 30, 1, 5000000, 1920, 1080, NI_CODEC_FORMAT_H265);
    p->cfg_enc_params.rc.enable_rate_control = 1;
    p->cfg_enc_params.level_idc = 41;
    // Has to follow the assignments above: the block is filled from ctx and p as they are now, and
    // later changes would not reach it.
    ni_set_custom_template(ctx, &mapped, p);
  }
  ~road()
  {
    ni_device_session_context_free(ctx);
    free(p);
  }
};

// Measures the copy alone, the share to subtract from BM_ValidateRoadBlock.
void BM_CopyBlock(benchmark::State &state)
{
  road r;
  ni_enc_config_t b;
  for (auto _ : state)
  {
    memcpy(&b, &r.mapped, sizeof b);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_CopyBlock);

void BM_ValidateRoadBlock(benchmark::State &state)
{
  road r;
  ni_enc_config_t b;
  char msg[512];
  for (auto _ : state)
  {
    // A fresh copy each pass, so nothing validation may write into b carries over to the next one.
    memcpy(&b, &r.mapped, sizeof b);
    benchmark::DoNotOptimize(ni_validate_custom_template(r.ctx, &b, r.p, msg, sizeof msg));
  }
}
BENCHMARK(BM_ValidateRoadBlock);

void BM_UserDataSei(benchmark::State &state)
{
  // The payload counts from 0 to 255, so each byte value occurs once and no two zero bytes are
  // adjacent.
  uint8_t payload[256], out[NI_MAX_SEI_DATA];
  for (size_t i = 0; i < sizeof payload; i++)
    payload[i] = static_cast<uint8_t>(i);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ni_sei_build_user_data_unregistered(out, sizeof out, NI_CODEC_FORMAT_H265, payload, sizeof payload));
}
BENCHMARK(BM_UserDataSei);

} // namespace

BENCHMARK_MAIN();
