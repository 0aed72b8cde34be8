// Round trips through the loop device and the simulator: a one-block command, a 3 MiB write,
// and the command rate with several client threads on sessions of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "simulator.h"

namespace {

using zovoro::test::Simulator;
using Clock = std::chrono::steady_clock;

// The low nine bits of the session id land at bit 22 of a block number, above every offset added
// here. Id 3 gives 0xC00000; adding 0xA0200 gives block 0xCA0200, and callers multiply by 4096 for
// the byte offset.
constexpr uint32_t S(uint32_t id) { return (id & 0x1FF) << 22; }

struct Rig {
  Simulator sim;
  std::string why;
  Rig() {
    why = Simulator::unusable();
    if (why.empty()) why = sim.start();
  }
};

// The static is built on the first call, once even with several threads, so all benchmarks share
// one running simulator or one reason to skip.
Rig& rig() {
  static Rig r;
  return r;
}

// Page-aligned, zeroed memory, because O_DIRECT transfers need an aligned buffer.
struct Block {
  void* p = nullptr;
  explicit Block(size_t n) {
    if (posix_memalign(&p, 4096, n) == 0) memset(p, 0, n);
  }
  ~Block() { free(p); }
  uint8_t* get() const { return static_cast<uint8_t*>(p); }
};

struct Client {
  int fd = -1;
  uint16_t id = 0xFFFF;
  Block b{4096};
  explicit Client(uint32_t kind) {
    fd = open(rig().sim.cards()[0].node.c_str(), O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC);
    if (fd < 0) return;
    b.get()[0] = b.get()[1] = 0xFF;
    // Kind 1 reads block 0xA0000. The id is little-endian: bytes 05 01 give 0x0105. After a short
    // read it stays 0xFFFF.
    if (pread(fd, b.get(), 4096, off_t(0x20000 + (kind << 19)) * 4096) == 4096) id = uint16_t(b.get()[0] | b.get()[1] << 8);
    // A long keep-alive timeout: the benchmark does not ping.
    memset(b.get(), 0, 4096);
    // One hour in microseconds, 3,600,000,000, does not fit a 32-bit int, hence the ull.
    const uint64_t us = 3600ull * 1000000;
    memcpy(b.get(), &us, 8);
    (void)!pwrite(fd, b.get(), 4096, off_t(S(id) + 0x20603) * 4096);
  }
  ~Client() {
    if (fd >= 0) {
      (void)!pread(fd, b.get(), 4096, off_t(S(id) + 0xA0100) * 4096);
      // Comes last, since the read that addresses this session still needs the descriptor.
      close(fd);
    }
  }
  // Reads one block at the session's own address and overwrites b; a short read counts as failure.
  bool stats() { return pread(fd, b.get(), 4096, off_t(S(id) + 0xA0200) * 4096) == 4096; }
};

void report_median(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  // Partial ordering is enough for a median and reorders the caller's vector. With an even count
  // the upper middle is taken: of four samples, the third smallest.
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  state.counters["median_us"] = us[us.size() / 2];
}

void BM_OneBlockCommand(benchmark::State& state) {
  if (!rig().why.empty()) return state.SkipWithError(rig().why.c_str());
  Client c(1);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!c.stats()) return state.SkipWithError("statistics read failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_median(state, us);
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the client mostly waits for another thread, which its CPU time would not
// show.
BENCHMARK(BM_OneBlockCommand)->UseRealTime();

void BM_Write3MiB(benchmark::State& state) {
  if (!rig().why.empty()) return state.SkipWithError(rig().why.c_str());
  Client c(1);
  const size_t n = 3u << 20;
  Block frame(n);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // 3 MiB is 768 blocks of 4096 bytes in a single call.
    if (pwrite(c.fd, frame.get(), n, off_t(S(c.id) + 0xB8000) * 4096) != ssize_t(n))
      return state.SkipWithError("frame write failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // This read falls after the sample is taken, so it is outside the median but still inside the
    // loop time behind the bytes per second.
    if (!c.stats()) return state.SkipWithError("statistics read failed");
  }
  report_median(state, us);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Write3MiB)->UseRealTime();

// Several client threads, each on its own session: what the single serving thread sustains.
void BM_CommandRate(benchmark::State& state) {
  if (!rig().why.empty()) return state.SkipWithError(rig().why.c_str());
  // The function runs once in each thread, so every thread gets its own descriptor, session and
  // buffer.
  Client c(1);
  for (auto _ : state)
    if (!c.stats()) return state.SkipWithError("statistics read failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRate)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
