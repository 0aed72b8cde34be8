// Steady-state cost of the per-frame containers: timestamp queue push/pop,
// decoder frame-buffer borrow/return and packet-buffer reuse. Each reports
// how many nodes or entries the pools had to make while it ran (0 expected).
#include "ni_device_api.h"

#include <benchmark/benchmark.h>

namespace {

void BM_TimestampPushPop(benchmark::State &state)
{
  ni_log_set_level(NI_LOG_ERROR);
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ni_timestamp_init(ctx, &ctx->dts_queue, "dec_dts");
  const int depth = static_cast<int>(state.range(0));
  // Filling the queue before the count below is taken keeps these first nodes out of the result.
  for (int i = 0; i < depth; i++)
    ni_timestamp_register(ctx->buffer_pool, ctx->dts_queue, i, 0);
  const uint32_t nodes_before = ctx->buffer_pool->number_of_buffers;
  int64_t ts = 0;
  for (auto _ : state)
  {
    // Whatever the get leaves in ts is registered on the next pass, so the same variable feeds the
    // queue throughout.
    ni_timestamp_register(ctx->buffer_pool, ctx->dts_queue, ts, 0);
    ni_timestamp_get_with_threshold(ctx->dts_queue, 0, &ts, 100, 0, ctx->buffer_pool);
    benchmark::DoNotOptimize(ts);
  }
  state.counters["nodes_made"] = ctx->buffer_pool->number_of_buffers - nodes_before;
  // The list is released while its pool still exists, since the call takes the pool; the pointers
  // are then cleared so that the context keeps no dangling ones.
  ni_queue_free(&ctx->dts_queue->list, ctx->buffer_pool);
  free(ctx->dts_queue);
  ctx->dts_queue = nullptr;
  ni_buffer_pool_free(ctx->buffer_pool);
  ctx->buffer_pool = nullptr;
  ni_device_session_context_free(ctx);
}
BENCHMARK(BM_TimestampPushPop)->Arg(1)->Arg(16)->Arg(250);

void BM_DecodedFrameBorrowReturn(benchmark::State &state)
{
  ni_log_set_level(NI_LOG_ERROR);
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ni_dec_fme_buffer_pool_initialize(ctx, 20, 1920, 1080, 0, 1);
  // Read after initialisation, so entries_made shows only growth during the loop.
  const uint32_t entries_before = ctx->dec_fme_buf_pool->number_of_buffers;
  ni_frame_t frame{};
  for (auto _ : state)
  {
    // Each buffer goes back before the next is borrowed, so this loop holds at most one at a time.
    ni_decoder_frame_buffer_alloc(ctx->dec_fme_buf_pool, &frame, 1, 1920, 1080, 1, 1, 1);
    benchmark::DoNotOptimize(frame.p_buffer);
    ni_decoder_frame_buffer_free(&frame);
  }
  state.counters["entries_made"] = ctx->dec_fme_buf_pool->number_of_buffers - entries_before;
  ni_dec_fme_buffer_pool_free(ctx->dec_fme_buf_pool);
  ctx->dec_fme_buf_pool = nullptr;
  ni_device_session_context_free(ctx);
}
BENCHMARK(BM_DecodedFrameBorrowReturn);

void BM_PacketBufferSameUnit(benchmark::State &state)
{
  ni_log_set_level(NI_LOG_ERROR);
  ni_packet_t packet{};
  ni_packet_buffer_alloc(&packet, 100000);
  // The address every later allocation is compared with. An iteration counts whenever its buffer
  // differs from this first one, so a single lasting move is counted again on each following pass.
  void *const first = packet.p_buffer;
  int64_t reallocated = 0;
  int size = 1000;
  for (auto _ : state)
  {
    ni_packet_buffer_alloc(&packet, size);
    reallocated += packet.p_buffer != first;
    // Sizes run 1000, 1997 and so on up to 120640, which wraps to 640 + 997 = 1637. The largest
    // possible is 119999 + 997 = 120996, below 131072.
    size = size % 120000 + 997; // stays within one 128 KiB unit
  }
  state.counters["reallocated"] = static_cast<double>(reallocated);
  ni_packet_buffer_free(&packet);
}
BENCHMARK(BM_PacketBufferSameUnit);

} // namespace

BENCHMARK_MAIN();
