// Reading and writing 1080p Y4M pictures with the host stand-in, from and to memory, so that the
// figure is the reader's (writer's) own cost: wall time per picture in warm memcpys of the
// picture's bytes measured in the same run ("in_warm_memcpys"), both medians, the copies timed between the pictures. Reading ends in a copy of the
// picture into its buffer, so 1.0 is the floor. Argument: 0 planar, 1 semi-planar.
#include <benchmark/benchmark.h>

#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "plova/video/frame.h"
#include "plova/video/y4m.h"
#include "warm_memcpy.h"

namespace {

using plova::video::frame_t;
using zovoro::bench::clock_kind;
using zovoro::bench::now_seconds;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

// An endless Y4M stream held in memory: the header, then the same picture again and again.
class endless_y4m_t : public std::streambuf {
 public:
  explicit endless_y4m_t(std::size_t picture) : header_("YUV4MPEG2 W1920 H1080 F25:1 Ip A1:1 C420jpeg\n") {
    chunk_.assign(6 + picture, 0);
    std::memcpy(chunk_.data(), "FRAME\n", 6);
    for (std::size_t i = 6; i < chunk_.size(); ++i) chunk_[i] = char(i * 13);
    setg(header_.data(), header_.data(), header_.data() + header_.size());
  }

 protected:
  int_type underflow() override {
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string header_;
  std::vector<char> chunk_;
};

class endless_stream_t : public std::istream {
 public:
  explicit endless_stream_t(std::size_t picture) : std::istream(nullptr), buf_(picture) { rdbuf(&buf_); }

 private:
  endless_y4m_t buf_;
};

// Swallows what is written.
class sink_t : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    benchmark::DoNotOptimize(s);
    return n;
  }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Median seconds of `once` and of a warm memcpy of `bytes` timed between its runs, as counters.
template <typename F>
void against_memcpy(benchmark::State& state, std::size_t bytes, const char* name, F&& once) {
  zovoro::bench::warm_copy_t copy(bytes);
  std::vector<double> op_s, memcpy_s;
  for (auto _ : state) {
    const double t0 = now_seconds(clock_kind::wall);
    once();
    op_s.push_back(now_seconds(clock_kind::wall) - t0);
    memcpy_s.push_back(copy.once());
  }
  const double one = zovoro::bench::median(std::move(op_s));
  const double unit = zovoro::bench::median(std::move(memcpy_s));
  state.counters[name] = one * 1e6;
  state.counters["in_warm_memcpys"] = one / unit;
  zovoro::bench::report_unit(state, unit, bytes);
}

void BM_Y4mRead1080p(benchmark::State& state) {
  const bool semi = state.range(0) != 0;
  const std::size_t picture = plova::video::packed_frame_size(frame_t::format_t::planar_8bit, kWidth, kHeight);
  plova::video::y4m_frame_source_t reader(std::make_unique<endless_stream_t>(picture), semi);
  benchmark::DoNotOptimize(reader());  // the first picture proves the size; later ones are the figure
  against_memcpy(state, picture, "read_us", [&] {
    frame_t f = reader();
    benchmark::DoNotOptimize(f.data_.data());
    // The consumer lets go of each picture before the next, as an encoder does.
  });
}

void BM_Y4mWrite1080p(benchmark::State& state) {
  const auto format = state.range(0) != 0 ? frame_t::format_t::semi_planar_8bit : frame_t::format_t::planar_8bit;
  const std::size_t picture = plova::video::packed_frame_size(format, kWidth, kHeight);
  frame_t f(kWidth, kHeight, format, 0, 25, std::vector<uint8_t>(picture, 0x5a), true);
  sink_t sink;
  std::ostream out(&sink);
  plova::video::y4m_writer_t writer(out, {25, 1});
  writer.write(f);
  against_memcpy(state, picture, "write_us", [&] { writer.write(f); });
}

BENCHMARK(BM_Y4mRead1080p)->Arg(0)->Arg(1);
BENCHMARK(BM_Y4mWrite1080p)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
