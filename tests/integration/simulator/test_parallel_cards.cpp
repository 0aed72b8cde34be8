// Cards served at the same time: encodes on every card at once, several on each card, while the
// control file changes the cards' reply delay and the trace under them. Every encode gets each of
// its packets, in order; the trace holds whole lines of every card. Run under TSan, this is where
// the card threads, the receiving threads and the control file meet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ni_device_api.h"
#include "client_encoder.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

constexpr int kWidth = 320, kHeight = 240, kPictures = 12;

struct EncodeResult {
  bool opened = false;
  int written = 0;
  int packets = 0;  // after the stream header
  bool in_order = true;
  bool ended = false;   // the end of the stream came back
};

EncodeResult encode(int guid) {
  EncodeResult r;
  ClientEncoder enc(kWidth, kHeight, NI_CODEC_FORMAT_H264, 500000, guid);
  ni_session_context_t* ctx = enc.ctx;
  r.opened = enc.opened;
  auto* io = static_cast<ni_session_io_t*>(calloc(1, sizeof(ni_session_io_t)));
  ni_packet_buffer_alloc(&io->data.packet, 4 << 20);
  int64_t last_pts = -1;
  auto drain = [&] {
    while (r.opened && !io->data.packet.end_of_stream && ni_device_session_read(ctx, io, NI_DEVICE_TYPE_ENCODER) > 0) {
      if (ctx->pkt_num == 0) {
        ctx->pkt_num = 1;  // the stream header
        continue;
      }
      if (io->data.packet.end_of_stream) break;
      if (io->data.packet.pts <= last_pts) r.in_order = false;
      last_pts = io->data.packet.pts;
      r.packets++;
    }
  };
  std::vector<uint8_t> src(size_t(kWidth) * kHeight * 3 / 2, 0x80);
  drain();
  for (int n = 0; r.opened && n < kPictures; ++n) {
    ni_frame_t f{};
    f.video_width = kWidth;
    f.video_height = kHeight;
    f.pts = f.dts = n;
    f.start_of_stream = n == 0 ? 1 : 0;
    int rc;
    while ((rc = ni_enc_write_from_yuv_buffer(ctx, &f, src.data())) == 0) drain();
    ni_frame_buffer_free(&f);
    if (rc < 0) break;
    r.written++;
    drain();
  }
  ni_frame_t end{};
  end.video_width = kWidth;
  end.video_height = kHeight;
  if (r.opened && ni_enc_write_from_yuv_buffer(ctx, &end, nullptr) == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!io->data.packet.end_of_stream && std::chrono::steady_clock::now() < until) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  r.ended = io->data.packet.end_of_stream;
  ni_packet_buffer_free(&io->data.packet);
  free(io);
  return r;
}

class SimParallelCards : public SimTest {
 protected:
  SimOptions options() const override { return SimOptions(3, {}, "synthetic"); }
};

TEST_F(SimParallelCards, EncodesOnEveryCardWhileTheControlFileChangesThem) {
  ni_log_set_level(NI_LOG_ERROR);
  const std::string trace = state_dir() + "/trace";
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; !stop; ++i) {
      ctl(i % 2 ? "delay all 0" : "delay all 300");
      ctl(i % 3 ? "trace " + trace : "trace off");
    }
  });
  const int per_card = 2;
  std::vector<EncodeResult> results(cards().size() * per_card);
  std::vector<std::thread> encodes;
  for (size_t i = 0; i < results.size(); ++i)
    encodes.emplace_back([&, i] { results[i] = encode(guid(unsigned(i % cards().size()))); });
  for (auto& t : encodes) t.join();
  stop = true;
  control.join();
  ASSERT_EQ(ctl("trace off"), "ok");
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("encode " + std::to_string(i) + " on card " + std::to_string(i % cards().size()));
    EXPECT_TRUE(results[i].opened);
    EXPECT_EQ(results[i].written, kPictures);
    EXPECT_EQ(results[i].packets, kPictures);
    EXPECT_TRUE(results[i].in_order);
    EXPECT_TRUE(results[i].ended);
  }
  std::ifstream in(trace);
  std::vector<int> per_card_lines(cards().size());
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.rfind("card=", 0), 0u) << line;
    ASSERT_NE(line.find(" data="), std::string::npos) << line;
    const unsigned card = unsigned(std::stoul(line.substr(5)));
    ASSERT_LT(card, cards().size()) << line;
    per_card_lines[card]++;
  }
  for (size_t c = 0; c < cards().size(); ++c) EXPECT_GT(per_card_lines[c], 0) << "card " << c;
}

// A stop while every card has requests queued, parked for a delay and in the kernel: the daemon
// answers or drops them and ends by itself (a stop that must kill it says so), and the clients'
// calls return.
TEST_F(SimParallelCards, StopsWhileEveryCardHasRequestsInFlight) {
  ni_log_set_level(NI_LOG_NONE);
  ASSERT_EQ(ctl("delay all 2000"), "ok");
  const int per_card = 2;
  const size_t streams = cards().size() * per_card;
  std::atomic<int> written{0};
  std::atomic<bool> give_up{false};
  std::vector<std::thread> encodes;
  for (size_t i = 0; i < streams; ++i)
    encodes.emplace_back([&, i] {
      ClientEncoder enc(kWidth, kHeight, NI_CODEC_FORMAT_H264, 500000, guid(unsigned(i % cards().size())));
      if (!enc.opened) return;
      auto* io = static_cast<ni_session_io_t*>(calloc(1, sizeof(ni_session_io_t)));
      ni_packet_buffer_alloc(&io->data.packet, 4 << 20);
      std::vector<uint8_t> src(size_t(kWidth) * kHeight * 3 / 2, 0x80);
      // Until the device is gone; a client that keeps being told "no room" gives up when asked.
      for (int n = 0; !give_up; ++n) {
        ni_frame_t f{};
        f.video_width = kWidth;
        f.video_height = kHeight;
        f.pts = f.dts = n;
        f.start_of_stream = n == 0 ? 1 : 0;
        const int rc = ni_enc_write_from_yuv_buffer(enc.ctx, &f, src.data());
        ni_frame_buffer_free(&f);
        if (rc < 0) break;
        if (rc > 0) written++;
        if (ni_device_session_read(enc.ctx, io, NI_DEVICE_TYPE_ENCODER) < 0) break;
      }
      ni_packet_buffer_free(&io->data.packet);
      free(io);
    });
  // Every stream under way before the stop.
  for (int i = 0; i < 20000 && written < int(4 * streams); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(written.load(), int(4 * streams));
  const RunResult stop = run_program({sim_binary(), "stop", "--state", state_dir()});
  give_up = true;
  for (auto& t : encodes) t.join();
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(stop.output, "");
}

// Voluntary context switches of every thread of a process: how often its threads slept and woke.
long wake_ups(const std::string& pid) {
  long sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(24));
  }
  return sum;
}

// One request at a time wakes one of the daemon's receiving threads, not each of them (and not
// the thread that times the held replies).
TEST_F(SimParallelCards, ARequestWakesOneReceivingThread) {
  std::ifstream state(state_dir() + "/state");
  std::string key, pid;
  while (state >> key && key != "pid") state.ignore(1 << 20, '\n');
  ASSERT_EQ(key, "pid");
  state >> pid;
  const int fd = ::open((state_dir() + "/mnt/card0").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* block = aligned_alloc(4096, 4096);
  constexpr int kReads = 2000;  // addresses of no command: zeros, and no side effect
  const long before = wake_ups(pid);
  for (int i = 0; i < kReads; ++i) ASSERT_EQ(pread(fd, block, 4096, off_t(i % 64) * 4096), 4096);
  const long woken = wake_ups(pid) - before;
  ::close(fd);
  free(block);
  // Each receiving thread woken for every request would make this about 4 (or 5) per read.
  EXPECT_LT(woken, 2 * kReads);
}

}  // namespace
