// Request decoder fuzzing: random addresses, lengths and payloads straight into the device model
// (no FUSE), and random control lines. Deterministic seeds, so CTest replays the same cases.
#include <gtest/gtest.h>

#include <random>

#include "control.h"
#include "device.h"

namespace {

using namespace zsim;

// Addresses near the ones that mean something, plus noise.
uint64_t pick_offset(std::mt19937_64& rng, const Device& dev) {
  static const uint32_t fields[] = {kOpen, kOpen + 1, kOpen + 4, kClose, kStats, kBufInfo + 9,
                                    kBufInfo + 10, kBufInfo + 7, kStatInfo, kStreamInfo, kLoad,
                                    kKeepAlive, kKeepAliveTimeout, kLibraryRevision, kDdrPriority,
                                    kStartOfStream, kEndOfStream, kConfig, kRoiMap, kWriteLength,
                                    kIdentify, kReadWindow, kReadWindow + 5, kWriteWindow,
                                    kWriteWindow + 77, kMetaWindow | (1u << 18)};
  switch (rng() % 64) {
    case 0: return rng();  // anything, aligned or not
    // Any block: a third of them fall in a window, at offsets up to its end (costly to receive).
    case 1: return (rng() % (kCardBytes / kBlock)) * kBlock;
    default: {
      uint32_t session = rng() % 4 == 0 ? uint32_t(rng() % 512) : 0;
      if (!dev.sessions().empty() && rng() % 2) {
        auto it = dev.sessions().begin();
        std::advance(it, rng() % dev.sessions().size());
        session = it->first;
      }
      const uint32_t kind = rng() % 8 == 0 ? uint32_t(rng() % 8) : uint32_t(rng() % 2);
      const uint32_t addr = address(session, kind, fields[rng() % std::size(fields)]) |
                            (rng() % 16 == 0 ? (1u << 18) : 0);
      return uint64_t(addr) * kBlock;
    }
  }
}

size_t pick_length(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return rng() % 20000;                         // often misaligned
    case 1: return (1 + rng() % 300) * kBlock;
    default: return kBlock;
  }
}

// The daemon's log lines go to `sink` while it lives (also when an assertion returns early).
struct LogTo {
  explicit LogTo(std::function<void(const std::string&)> sink) { set_log(std::move(sink)); }
  ~LogTo() { set_log([](const std::string&) {}); }
};

// One test per seed, so that CTest runs the seeds in parallel.
class SimRequestFuzzSeed : public testing::TestWithParam<uint64_t> {};

TEST_P(SimRequestFuzzSeed, SurvivesRandomTransfersAndKeepsItsInvariants) {
  size_t logged = 0;
  LogTo log([&](const std::string&) { ++logged; });
  const uint64_t seed = GetParam();
  std::mt19937_64 rng(seed);
  Trace trace;
  Device dev(0, 0, "6t1r2", &trace);
  std::vector<std::unique_ptr<Device>> cards;
  std::vector<uint8_t> buf;
  for (int i = 0; i < 6000; ++i) {
    const uint64_t off = pick_offset(rng, dev);
    const size_t len = pick_length(rng);
    buf.resize(len);
    const size_t logged_before = logged;
    int rc;
    if (rng() % 2) {
      rc = dev.read(off, len, buf.data());
    } else {
      std::fill(buf.begin(), buf.end(), uint8_t(rng() % 4 ? 0 : rng()));
      for (size_t k = 0; k < std::min<size_t>(len, 64); ++k) buf[k] = uint8_t(rng() % 4 ? 0 : rng());
      // Sometimes a plausible keep-alive timeout or length in the first bytes.
      if (len >= 8 && rng() % 3 == 0) put32(buf.data(), 0, uint32_t(rng() % 5000000));
      rc = dev.write(off, buf.data(), len);
    }
    ASSERT_TRUE(rc == 0 || rc == -EIO) << "seed " << seed << " step " << i;
    if (off % kBlock || len % kBlock || len == 0) {
      ASSERT_EQ(rc, -EIO);
      ASSERT_GT(logged, logged_before) << "a refused request leaves a log line";
    }
    ASSERT_LE(dev.sessions().size(), kMaxSessions);
    for (const auto& [id, s] : dev.sessions()) ASSERT_LT(id, kMaxSessions);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimRequestFuzzSeed, testing::Range<uint64_t>(1, 25));

// Bytes held for unfinished window transfers stay under the card's limit, and come back once
// a transfer ends (by the session's next command, a new transfer, or a close).
TEST(SimRequestFuzz, UnfinishedWindowDataIsBounded) {
  std::vector<std::string> logged;
  LogTo log([&](const std::string& l) { logged.push_back(l); });
  Trace trace;
  Device dev(0, 0, "6t1r2", &trace);
  constexpr uint64_t kLimit = 64 * kBlock;
  dev.set_receive_limit(kLimit);
  std::vector<uint8_t> b(32 * kBlock, 0x5A);
  auto open = [&] {
    std::vector<uint8_t> r(kBlock);
    EXPECT_EQ(dev.read(uint64_t(address(0, 1, kOpen)) * kBlock, kBlock, r.data()), 0);
    return unsigned(r[0] | r[1] << 8);
  };
  auto frame = [&](unsigned id, uint64_t at, size_t len) {
    return dev.write((uint64_t(address(id, 1, kWriteWindow)) * kBlock) + at, b.data(), len);
  };
  auto stats = [&](unsigned id) {
    std::vector<uint8_t> r(kBlock);
    return dev.read(uint64_t(address(id, 1, kStats)) * kBlock, kBlock, r.data());
  };
  const unsigned a = open(), c = open(), d = open();
  ASSERT_EQ(frame(a, 0, 32 * kBlock), 0);
  ASSERT_EQ(frame(c, 0, 32 * kBlock), 0);
  EXPECT_EQ(frame(a, 32 * kBlock, kBlock), -EIO) << "over the limit";
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("unfinished window transfers"), std::string::npos) << logged.back();
  EXPECT_EQ(frame(d, 0, kBlock), -EIO) << "the limit is the card's, not the session's";
  ASSERT_EQ(stats(c), 0);  // ends c's transfer
  EXPECT_EQ(frame(d, 0, 32 * kBlock), 0);
  EXPECT_EQ(frame(a, 0, 32 * kBlock), 0) << "a new transfer of a gives back the failed one's bytes";
  std::vector<uint8_t> r(kBlock);
  ASSERT_EQ(dev.read(uint64_t(address(d, 1, kClose)) * kBlock, kBlock, r.data()), 0);
  EXPECT_EQ(frame(c, 0, 32 * kBlock), 0) << "a close gives back the session's bytes";
}

// Output queued with `ctl queue` is bounded per card, across its sessions; what is read gives
// its room back.
TEST(SimRequestFuzz, QueuedOutputIsBoundedPerCard) {
  Trace trace;
  std::vector<std::unique_ptr<Device>> cards;
  for (unsigned i = 0; i < 2; ++i) cards.push_back(std::make_unique<Device>(i, int(i), "6t1r2", &trace));
  Control ctl(cards, trace);
  ctl.set_queue_limit(3 * kBlock);
  auto open = [&](Device& d) {
    std::vector<uint8_t> r(kBlock);
    EXPECT_EQ(d.read(uint64_t(address(0, 1, kOpen)) * kBlock, kBlock, r.data()), 0);
    return std::to_string(r[0] | r[1] << 8);
  };
  const std::string a = open(*cards[0]), b = open(*cards[0]), c = open(*cards[1]);
  EXPECT_EQ(ctl.apply("queue 0 " + a + " 8192"), "ok");
  const std::string refused = ctl.apply("queue 0 " + b + " 8192");
  EXPECT_EQ(refused.rfind("error: card 0 holds 8192 bytes of queued output", 0), 0u) << refused;
  EXPECT_EQ(ctl.apply("queue 1 " + c + " 12288"), "ok") << "the limit is per card";
  EXPECT_EQ(ctl.apply("queue 0 " + b + " 4096"), "ok") << "up to the limit";
  EXPECT_EQ(ctl.apply("queue 0 " + b + " 1").rfind("error: ", 0), 0u);
  std::vector<uint8_t> r(2 * kBlock);
  ASSERT_EQ(cards[0]->read(uint64_t(address(unsigned(std::stoul(a)), 1, kReadWindow)) * kBlock, 2 * kBlock, r.data()), 0);
  ASSERT_EQ(cards[0]->read(uint64_t(address(unsigned(std::stoul(a)), 1, kStats)) * kBlock, kBlock, r.data()), 0);
  EXPECT_EQ(ctl.apply("queue 0 " + b + " 8192"), "ok") << "the item read gave its bytes back";
}

TEST(SimRequestFuzz, ControlLinesNeverApplyHalfway) {
  Trace trace;
  std::vector<std::unique_ptr<Device>> cards;
  cards.push_back(std::make_unique<Device>(0, 0, "6t1r2", &trace));
  Control ctl(cards, trace);
  std::vector<uint8_t> b(kBlock);
  ASSERT_EQ(cards[0]->read(uint64_t(address(0, 1, kOpen)) * kBlock, kBlock, b.data()), 0);
  const unsigned id = b[0] | b[1] << 8;
  // No transfer refreshes the session while the lines run, which takes seconds under a sanitizer.
  std::fill(b.begin(), b.end(), 0);
  put32(b.data(), 0, 600'000'000);
  ASSERT_EQ(cards[0]->write(uint64_t(address(id, 0, kKeepAliveTimeout)) * kBlock, b.data(), kBlock), 0);
  ASSERT_NE(ctl.apply("sessions 0").find("keepalive_us=600000000"), std::string::npos);
  const std::vector<std::string> words = {"fail", "status", "foreign", "refuse", "keepalive", "drop",
                                          "nospace", "insterr", "load", "ddr", "delay", "queue",
                                          "config", "last", "sessions", "trace", "0", "1",
                                          std::to_string(id), "774", "sticky", "clear", "id",
                                          "timestamp", "hold", "release", "auto", "count", "-1",
                                          "0x10", "99999999999999999999", "query", "open", "all"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int n = 1 + int(rng() % 6);
    for (int k = 0; k < n; ++k) line += words[rng() % words.size()] + (k + 1 < n ? " " : "");
    if (line.rfind("drop", 0) == 0 || line.rfind("trace", 0) == 0) continue;
    const std::string r = ctl.apply(line);
    ASSERT_TRUE(r.rfind("ok", 0) == 0 || r.rfind("error: ", 0) == 0) << line << " -> " << r;
  }
  EXPECT_NE(cards[0]->session(id), nullptr);
}

}  // namespace
