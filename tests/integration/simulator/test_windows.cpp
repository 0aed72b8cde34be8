// Data windows and stream commands: reassembly of kernel-split transfers, the trace, write
// space, write length, configuration capture, stream info.
#include <chrono>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

#include "raw.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

// 64-bit FNV-1a: each byte is XORed in before the multiply. Order and constants have to match the
// hash behind the daemon's fnv= field, or the comparisons with `ctl last` fail.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Zero-padded to 16 lower-case digits, because callers compare it as text inside a whole reply
// line.
std::string fnv_hex(const std::vector<uint8_t>& v) {
  char h[32];
  snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(fnv1a(v.data(), v.size())));
  return h;
}

// The bytes of an item queued with `ctl queue`.
std::vector<uint8_t> pattern(unsigned session, uint64_t len) {
  std::vector<uint8_t> v(len);
  // The block index i >> 12 keeps neighbouring blocks apart: i * 7 alone repeats every 256 bytes,
  // so swapped blocks would go unnoticed. For session 3, byte 0 is 3 and byte 4096 is 0 ^ 1 ^ 3 =
  // 2.
  for (uint64_t i = 0; i < len; ++i) v[i] = uint8_t((i * 7) ^ (i >> 12) ^ session);
  return v;
}

// A file that cannot be opened gives an empty list, so a missing trace or log shows up as a failed
// count or search in the caller.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Value of the first "key=" in a space-separated line: "op=write len=4096" with key "len" gives
// "4096". The match is plain text, so a key that ends a longer key earlier in the line would be
// found there. A missing key gives an empty string.
std::string field(const std::string& line, const std::string& key) {
  const auto p = line.find(key + "=");
  if (p == std::string::npos) return {};
  const auto b = p + key.size() + 1;
  // For the last field, find returns npos; the count is then huge and substr stops at the end of
  // the line.
  return line.substr(b, line.find(' ', b) - b);
}

// Gives each test its own raw handle on the simulated card and a trace file in the fixture's state
// directory, switched on before the test sends its first command.
class SimWindows : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the node is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    dev = std::make_unique<RawDevice>(node());
    ASSERT_TRUE(dev->ok());
    trace = state_dir() + "/trace";
    ASSERT_EQ(ctl("trace " + trace), "ok");
  }
  void TearDown() override {
    // The handle goes first, while the node it was opened on is still there; the base class then
    // tears down the rest.
    dev.reset();
    SimTest::TearDown();
  }
  std::string id(uint16_t s) const { return std::to_string(s); }
  std::unique_ptr<RawDevice> dev;
  std::string trace;
};

TEST_F(SimWindows, BigTransfersSplitByTheKernelArriveWholeAndInOrder) {
  const auto o = dev->open(1);
  ASSERT_NE(o.id, 0xFFFF);
  // Building and moving 64 MiB twice takes seconds on a loaded machine or under a sanitizer,
  // with no command in between: more than the default keep-alive timeout.
  ASSERT_EQ(dev->write_u64(S(o.id) + 0x20603, 600000000), 0);
  const size_t n = 64u << 20;
  std::vector<uint8_t> frame(n);
  // The block number times 13 makes each block start differently from its neighbours (block 1
  // starts with 13), so reordered pieces change the hash. The first four bytes are 0, 1, 2, 3,
  // which the trace check at the end relies on.
  for (size_t i = 0; i < n; ++i) frame[i] = uint8_t(i / 4096 * 13 + i);
  ASSERT_EQ(dev->write(S(o.id) + 0xB8000, frame), 0);
  (void)dev->stats(o.id, 1);
  EXPECT_EQ(ctl("last 0 " + id(o.id)), "ok op=write len=" + std::to_string(n) + " fnv=" + fnv_hex(frame));

  ASSERT_EQ(ctl("queue 0 " + id(o.id) + " " + std::to_string(n)), "ok");
  EXPECT_EQ(u32(dev->read(S(o.id) + 0xA0219), 0), n) << "buffer-info: bytes ready";
  std::vector<uint8_t> got;
  ASSERT_EQ(dev->read(S(o.id) + 0xA8000, n, got), 0);
  EXPECT_TRUE(got == pattern(o.id, n));
  EXPECT_EQ(u32(dev->read(S(o.id) + 0xA0219), 0), 0u) << "the item was consumed";

  const auto t = lines(trace);
  std::vector<std::string> ops;
  // Each 64 MiB transfer must appear as a single entry with its full length, however many requests
  // the kernel made of it. The open is not among this session's entries, so the list starts with
  // the keep-alive timeout.
  for (const auto& l : t)
    if (field(l, "session") == id(o.id)) ops.push_back(field(l, "op") + " " + field(l, "len"));
  const std::vector<std::string> want = {
      "kat 4096", "write " + std::to_string(n), "stats 4096", "bufinfo:9 4096", "read " + std::to_string(n),
      "bufinfo:9 4096"};
  EXPECT_EQ(ops, want);
  for (const auto& l : t) {
    if (field(l, "op") == "write") {
      EXPECT_EQ(field(l, "data").substr(0, 8), "00010203");
    }
  }
}

TEST_F(SimWindows, DecoderInputFollowsConfigurationAndWriteLength) {
  const auto o = dev->open(0, 1);
  auto space = [&] { return u32(dev->read(S(o.id) + 0x2021A), 0); };
  auto info_space = [&] { return u32(dev->read(S(o.id) + 0x20213), 0); };
  EXPECT_EQ(space(), 0u) << "no input before the configuration";
  std::vector<uint8_t> cfg(4096, 0);
  cfg[1] = 0xAB;
  // The capacity is little-endian from byte 16: 0x40 + (0x0D << 8) + (0x03 << 16) = 64 + 3328 +
  // 196608 = 200000. Both space queries must then report it.
  cfg[16] = 0x40;  // 200000 = 0x30D40
  cfg[17] = 0x0D;
  cfg[18] = 0x03;
  ASSERT_EQ(dev->write(S(o.id) + 0x20615, cfg), 0);
  EXPECT_EQ(space(), 200000u);
  EXPECT_EQ(info_space(), 200000u);
  const std::string c = ctl("config 0 " + id(o.id));
  // 50 characters are the 16 of "ok len=4096 hex=" plus 34 hex digits, which cover bytes 0 to 16:
  // 00 ab, fourteen zero bytes, then 40.
  EXPECT_EQ(c.substr(0, 50), "ok len=4096 hex=00ab" + std::string(28, '0') + "40");
  bool traced = false;
  for (const auto& l : lines(trace))
    traced = traced || (field(l, "op") == "config" && field(l, "session") == id(o.id) &&
                        field(l, "data") == "00ab" + std::string(28, '0') + "400d0300" + std::string(24, '0'));
  EXPECT_TRUE(traced) << "the configuration block's leading bytes are in the trace";

  // A write length above the capacity grows it; the next packet write carries that many bytes.
  std::vector<uint8_t> wl(4096, 0);
  wl[0] = 0xE0;
  wl[1] = 0x93;
  wl[2] = 0x04;  // 300000
  ASSERT_EQ(dev->write(S(o.id) + 0x2061C, wl), 0);
  EXPECT_EQ(space(), 300000u);
  std::vector<uint8_t> pkt(300000, 0x5A);
  ASSERT_EQ(dev->write(S(o.id) + 0x38000, pkt), 0);
  // The packet travels in whole blocks: 300000 bytes need 74 blocks of 4096, or 303104 bytes. The
  // hash covers the zero padding too, so the expected data is extended before hashing.
  pkt.resize(303104, 0);
  // Complete by its announced length, before any further command.
  EXPECT_EQ(ctl("last 0 " + id(o.id)), "ok op=write len=303104 fnv=" + fnv_hex(pkt));
  // The decoder takes the packet on its own thread; the space is whole again once it has.
  for (int i = 0; i < 5000 && space() != 300000u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(space(), 300000u);

  // The count is shared by both ways of asking: space() uses up the first refusal and info_space()
  // the second, so the third query sees the real value again.
  ASSERT_EQ(ctl("nospace 0 " + id(o.id) + " 2"), "ok");
  EXPECT_EQ(space(), 0u);
  EXPECT_EQ(info_space(), 0u);
  EXPECT_EQ(space(), 300000u);
  ASSERT_EQ(ctl("nospace 0 " + id(o.id) + " hold"), "ok");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(space(), 0u);
  ASSERT_EQ(ctl("nospace 0 " + id(o.id) + " release"), "ok");
  EXPECT_EQ(space(), 300000u);
}

TEST_F(SimWindows, EncoderSpaceAndStatisticInfoRecord) {
  const auto o = dev->open(1);
  EXPECT_EQ(u32(dev->read(S(o.id) + 0xA021A), 0), 0u);
  ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0615), 0);
  EXPECT_GT(u32(dev->read(S(o.id) + 0xA021A), 0), 0u);
  EXPECT_GT(u32(dev->read(S(o.id) + 0xA0217), 0), 0u) << "buffer-info kind 6";
  // Set right before the info read, with no device command in between, since a planted status is
  // reported for one command only.
  ASSERT_EQ(ctl("status 0 " + id(o.id) + " 1022"), "ok");
  ASSERT_EQ(ctl("insterr 0 " + id(o.id) + " 9 flag"), "ok");
  const auto info = dev->read(S(o.id) + 0xA0213);
  EXPECT_EQ(u16(info, 32), o.id);
  EXPECT_EQ(u16(info, 34), 1) << "error count";
  EXPECT_EQ(u32(info, 40), 1022u) << "the query is the command whose status it reports";
  EXPECT_EQ(u32(info, 44), 65535u);
  EXPECT_EQ(u32(info, 48), 9u);
  EXPECT_EQ(u16(dev->read(S(o.id + 1) + 0xA0213), 32), 0xFFFF) << "no such session";
}

// The flush counter at byte 10 must stay 0 while queued output is unread, even after the end of
// stream, and become 1 once the item has been read.
TEST_F(SimWindows, EndOfStreamFlushesOnceOutputIsRead) {
  const auto o = dev->open(0);
  auto flushed = [&] { return u16(dev->read(S(o.id) + 0x20214), 10); };
  ASSERT_EQ(dev->write_zero(S(o.id) + 0x20610), 0);
  EXPECT_EQ(flushed(), 0);
  ASSERT_EQ(ctl("queue 0 " + id(o.id) + " 5000"), "ok");
  ASSERT_EQ(dev->write_zero(S(o.id) + 0x20611), 0);
  EXPECT_EQ(flushed(), 0) << "output still pending";
  std::vector<uint8_t> got;
  // 5000 bytes do not fill two blocks, but reads are made in whole blocks, so 8192 are asked for
  // and only the first 5000 compared.
  ASSERT_EQ(dev->read(S(o.id) + 0x28000, 8192, got), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5000, pattern(o.id, 5000).begin()));
  EXPECT_EQ(flushed(), 1);
}

TEST_F(SimWindows, HeldOutputAndNeverFlush) {
  const auto o = dev->open(1);
  auto ready = [&] { return u32(dev->read(S(o.id) + 0xA0219), 0); };
  ASSERT_EQ(ctl("hold 0 " + id(o.id) + " on"), "ok");
  ASSERT_EQ(ctl("queue 0 " + id(o.id) + " 100"), "ok");
  EXPECT_EQ(ready(), 0u);
  std::vector<uint8_t> got;
  ASSERT_EQ(dev->read(S(o.id) + 0xA8000, 4096, got), 0);
  // The pattern's first two bytes are session and session ^ 7, which cannot both be 0, so an OR of
  // zero proves that no queued data came through.
  EXPECT_EQ(got[0] | got[1] | got[2], 0) << "nothing is served while held";
  ASSERT_EQ(ctl("neverflush 0 " + id(o.id) + " on"), "ok");
  ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0611), 0);
  ASSERT_EQ(ctl("hold 0 " + id(o.id) + " off"), "ok");
  // The read made during the hold consumed nothing: all 100 bytes are still there.
  EXPECT_EQ(ready(), 100u);
  ASSERT_EQ(dev->read(S(o.id) + 0xA8000, 4096, got), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, pattern(o.id, 100).begin()));
  EXPECT_EQ(ready(), 0u);
  EXPECT_EQ(u16(dev->read(S(o.id) + 0xA0214), 10), 0);
  ASSERT_EQ(ctl("neverflush 0 " + id(o.id) + " off"), "ok");
  // The end of stream sent earlier is remembered, so lifting neverflush is enough for the flush to
  // be reported; no second one is sent.
  EXPECT_EQ(u16(dev->read(S(o.id) + 0xA0214), 10), 1);
}

TEST_F(SimWindows, ProbesAndUnknownAddressesChangeNothing) {
  std::vector<uint8_t> b;
  for (uint32_t addr : {0u, 0x20000u, 0xA0000u, 0x7FFFFFF0u, 0x20910u}) {
    ASSERT_EQ(dev->read(addr, 8 * 4096, b), 0) << addr;
  }
  ASSERT_EQ(dev->read(0x12345, 4096, b), 0);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(dev->write_zero(0x12345), 0);
  // Refused outright, each with a line in the daemon's log.
  struct Refused { const char* what; uint32_t addr; bool write; const char* logged; };
  // The window cases start on the last block of their window and send two blocks, so the first
  // block fits and the second crosses the end. The whole transfer must be refused.
  const Refused refused[] = {
      {"a command is one block", 0x20603, true, "multi-block write outside a write window"},
      {"past the packet write window", 0x38000 + 0x7FFF, true, "write beyond its window"},
      {"past the metadata write window", 0xD0000 + 0xFFFF, true, "write beyond its window"},
      {"past the frame read window", 0x28000 + 0xFFFF, false, "read beyond its window"},
  };
  const std::string log = state_dir() + "/log";
  for (const Refused& r : refused) {
    // Counting first proves that the last line, checked below, was written for this request and is
    // not left from the one before.
    const size_t before = lines(log).size();
    EXPECT_EQ(r.write ? dev->write(r.addr, std::vector<uint8_t>(8192, 1)) : dev->read(r.addr, 8192, b), EIO)
        << r.what;
    const auto after = lines(log);
    ASSERT_GT(after.size(), before) << r.what << ": no log line";
    EXPECT_NE(after.back().find(r.logged), std::string::npos) << r.what << ": " << after.back();
  }
  // None of the probes, accepted or refused, may have opened a session.
  EXPECT_EQ(ctl("sessions 0"), "ok 0");
}

TEST_F(SimWindows, ABurstOfCommandsIsAnsweredInOrder) {
  const auto o = dev->open(1);
  for (int i = 0; i < 10000; ++i) {
    if (i % 1000 == 999) {
      // The planted status belongs to the next command, the write below; the stats read then
      // reports it, and the following round must be back to 0.
      ASSERT_EQ(ctl("status 0 " + id(o.id) + " " + std::to_string(i)), "ok");
    }
    ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0600), 0);
    const auto s = dev->stats(o.id, 1);
    ASSERT_EQ(s.id, o.id);
    ASSERT_EQ(s.status, i % 1000 == 999 ? uint32_t(i) : 0u) << i;
  }
  // 10000 writes and 10000 stats reads, plus the open. Control commands leave no trace line.
  EXPECT_EQ(lines(trace).size(), 20001u);
}

TEST_F(SimWindows, DelayedRepliesLeaveTheControlFileResponsive) {
  const auto o = dev->open(0);
  // In microseconds: 300000 is the 300 ms checked at the end.
  ASSERT_EQ(ctl("delay 0 300000"), "ok");
  const auto t0 = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    RawDevice d(node());
    // _exit keeps the forked child from running the test framework's exit handlers and the
    // fixture's cleanup, which belong to the parent. The result travels back as the exit code.
    _exit(d.stats(o.id, 0).id == o.id ? 0 : 1);
  }
  // Gives the child time to get its request waiting, so that the ping is sent during the delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ctl("ping"), "ok");
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  ASSERT_EQ(ctl("delay 0 0"), "ok");
}

TEST_F(SimWindows, MalformedControlCommandsAreRefusedWhole) {
  const auto o = dev->open(0);
  for (const std::string& bad : std::vector<std::string>{std::string("status 0 ") + id(o.id) + " 774 extra", "status 0 511 774", "status 1 " + id(o.id) + " 5",
        "fail 0 nothing", "fail 0 query count 0", "load 0 1 2", "load 0 70000 1 1", "ddr 0 256",
        "nospace 0 " + id(o.id) + " lots", "delay 9 10", "trace relative/path", "queue 0 " + id(o.id) + " 0",
        "foreign 0 " + id(o.id) + " name", "", "frobnicate"}) {
    const std::string r = ctl(bad);
    EXPECT_EQ(r.substr(0, 7), "error: ") << bad << " -> " << r;
  }
  // Shows that nothing was applied in part: had "774 extra" set the status before the extra word
  // was refused, this command would report 774.
  ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0600), 0);
  EXPECT_EQ(dev->stats(o.id, 0).status, 0u);
}

}  // namespace

namespace {

// The card file ends at 16 TiB as the loop node over it does: a read at the end reads nothing, a
// read across it stops there.
TEST_F(SimWindows, TheCardEndsWhereItsBlockDeviceDoes) {
  constexpr off_t kEnd = off_t(1) << 44;
  const std::string file = state_dir() + "/mnt/card0";
  struct Where {
    std::string path;
    int flags;
  };
  for (const Where& w : {Where{file, O_RDONLY}, Where{node(), O_RDONLY | O_DIRECT}}) {
    SCOPED_TRACE(w.path);
    const int fd = ::open(w.path.c_str(), w.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    void* mem = nullptr;
    // O_DIRECT needs an aligned buffer as well as aligned offsets and lengths; the same buffer
    // serves the plain file.
    ASSERT_EQ(posix_memalign(&mem, 4096, 2 * 4096), 0);
    EXPECT_EQ(pread(fd, mem, 4096, kEnd), 0);
    EXPECT_EQ(pread(fd, mem, 4096, kEnd + 4096), 0);
    // Starts one block before the end and asks for two, so exactly one block comes back.
    EXPECT_EQ(pread(fd, mem, 2 * 4096, kEnd - 4096), 4096);
    free(mem);
    ::close(fd);
  }
}

}  // namespace

namespace {

// An allocation the daemon cannot make fails the command that wanted it, not the daemon.
TEST_F(SimWindows, QueueingMoreThanTheDaemonCanHoldFailsOnlyThatCommand) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const auto o = dev->open(1);
  ASSERT_NE(o.id, 0xFFFF);
  std::ifstream st(state_dir() + "/state");
  std::string key;
  pid_t pid = 0;
  // The state file starts with a key word followed by the daemon's process id.
  st >> key >> pid;
  ASSERT_GT(pid, 0);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long vm_kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  ASSERT_GT(vm_kib, 0u);
  // VmSize is in KiB, hence the shift by 10. The daemon may grow by 64 MiB from its present size,
  // too little for the 256 MiB item but enough for 4096 bytes. Only the soft limit is lowered;
  // with the hard limit left unlimited it can be raised again without privileges.
  const rlimit tight{(vm_kib << 10) + (64ull << 20), RLIM_INFINITY}, open_ended{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << strerror(errno);
  EXPECT_EQ(ctl("queue 0 " + id(o.id) + " 268435456"), "error: out of memory");
  EXPECT_EQ(ctl("sessions 0").rfind("ok 1", 0), 0u) << "the daemon answers";
  EXPECT_EQ(ctl("queue 0 " + id(o.id) + " 4096"), "ok");
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &open_ended, nullptr), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(dev->read(S(o.id) + 0xA8000, 4096, got), 0);
  // The small item is first in the queue, so the failed command left nothing ahead of it.
  EXPECT_TRUE(got == pattern(o.id, 4096));
}

}  // namespace
