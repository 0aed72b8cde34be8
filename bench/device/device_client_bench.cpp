// Cost of log calls the level drops (most calls on the adapter path), and of one 4096-byte
// command round trip on a direct-I/O file.
#include "ni_device_api.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

void BM_Log2Filtered(benchmark::State &state)
{
    ni_session_context_t *ctx = ni_device_session_context_alloc_init();
    ctx->session_id = 42;
    ni_log_set_level(NI_LOG_ERROR);
    for (auto _ : state)
        ni_log2(ctx, NI_LOG_DEBUG, "%s(): frame %d\n", __func__, 7);
    ni_log_set_level(NI_LOG_INFO);
    ni_device_session_context_free(ctx);
}
BENCHMARK(BM_Log2Filtered);

// ni_log does not filter itself: the call reaches the default callback, which drops it.
void BM_LogDroppedByCallback(benchmark::State &state)
{
    ni_log_set_level(NI_LOG_ERROR);
    for (auto _ : state)
        ni_log(NI_LOG_DEBUG, "%s(): frame %d\n", __func__, 7);
    ni_log_set_level(NI_LOG_INFO);
}
BENCHMARK(BM_LogDroppedByCallback);

void BM_CommandRoundTrip(benchmark::State &state)
{
    char path[] = "/tmp/ni_bench_XXXXXX";
    const int tmp = mkstemp(path);
    const int fd = open(path, O_RDWR | O_DIRECT);
    unlink(path);
    close(tmp);
    void *buf = nullptr;
    if (fd < 0 || ni_posix_memalign(&buf, 4096, 4096) != 0) {
        state.SkipWithError("no direct-I/O file under /tmp");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ni_nvme_send_write_cmd(fd, -1, buf, 4096, 0x00CA0610));
        benchmark::DoNotOptimize(ni_nvme_send_read_cmd(fd, -1, buf, 4096, 0x00CA0610));
    }
    free(buf);
    close(fd);
}
BENCHMARK(BM_CommandRoundTrip);

} // namespace

BENCHMARK_MAIN();
