// Sessions on a simulated card through raw transfers on its loop node.
#include <chrono>
#include <set>
#include <sys/wait.h>
#include <thread>

#include "raw.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

// Gives each test a raw client on the simulated card's node. The client is opened after the base
// fixture is up and released before that fixture is taken down.
class SimSessions : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before node() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    dev = std::make_unique<RawDevice>(node());
    ASSERT_TRUE(dev->ok()) << strerror(errno);
  }
  void TearDown() override {
    // The client goes first so that it no longer holds the node during the base teardown.
    dev.reset();
    SimTest::TearDown();
  }
  std::unique_ptr<RawDevice> dev;
};

TEST_F(SimSessions, OpenRepliesCarryUniqueIdsAndFreshTimestamps) {
  std::set<uint16_t> ids;
  std::set<uint64_t> stamps;
  for (int i = 0; i < 40; ++i) {
    const uint32_t kind = i % 2;
    // Decoders open with codec 1. Encoders use codec 4 when i is also a multiple of 3 (3, 9, 15)
    // and codec 1 otherwise.
    const auto o = dev->open(kind, kind ? (i % 3 == 0 ? 4 : 1) : 1);
    ASSERT_EQ(o.err, 0);
    ASSERT_NE(o.id, 0xFFFF);
    EXPECT_LT(o.id, 512);
    // No session is closed in the loop, so all 40 ids are live together and must differ; insert
    // reports false for a repeated one.
    EXPECT_TRUE(ids.insert(o.id).second) << "id " << o.id << " handed out twice";
    EXPECT_TRUE(stamps.insert(o.timestamp).second);
    const auto s = dev->stats(o.id, kind);
    ASSERT_EQ(s.err, 0);
    EXPECT_EQ(s.id, o.id);
    EXPECT_EQ(s.timestamp, o.timestamp);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.inst_error, 0u);
  }
  // Only the start is compared because the reply goes on after the count.
  EXPECT_EQ(ctl("sessions 0").substr(0, 5), "ok 40");
}

TEST_F(SimSessions, UnsupportedCodecAndRefusedOpenAnswerNoSession) {
  EXPECT_EQ(dev->open(0, 4).id, 0xFFFF) << "AV1 decoding is not offered";
  EXPECT_EQ(dev->open(1, 7).id, 0xFFFF);
  // The refusal is used up by the next open of either kind, so the second identical open succeeds.
  ASSERT_EQ(ctl("refuse 0"), "ok");
  EXPECT_EQ(dev->open(1, 0).id, 0xFFFF);
  EXPECT_NE(dev->open(1, 0).id, 0xFFFF) << "only the next open is refused";
}

TEST_F(SimSessions, KeepAliveCarriesKindOneForADecoderSession) {
  const auto o = dev->open(0);
  ASSERT_EQ(ctl("status 0 " + std::to_string(o.id) + " 775"), "ok");
  // Pings go to this same address for both kinds of session. The injected status shows that the
  // decoder session received this one.
  ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0600), 0);
  const auto s = dev->stats(o.id, 0);
  EXPECT_EQ(s.id, o.id);
  EXPECT_EQ(s.status, 775u) << "the ping is a command of the decoder session";
}

struct StatusCase { uint32_t status; };
class SimStatus : public SimSessions, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SimStatus, AppliesToTheNextCommandOnly) {
  const uint32_t status = GetParam();
  // Each injected value is tried on a decoder and an encoder session.
  for (uint32_t kind : {0u, 1u}) {
    const auto o = dev->open(kind);
    const std::string id = std::to_string(o.id);
    ASSERT_EQ(ctl("status 0 " + id + " " + std::to_string(status)), "ok");
    EXPECT_EQ(dev->stats(o.id, kind).status, 0u) << "a statistics read is not a command";
    // Setting the keep-alive timeout is the first real command after the injection, so it takes
    // the status.
    ASSERT_EQ(dev->write_u64(S(o.id) + 0x20603, 3000000), 0);
    auto s = dev->stats(o.id, kind);
    EXPECT_EQ(s.id, o.id);
    EXPECT_EQ(s.status, status);
    EXPECT_EQ(s.errors, 1);
    EXPECT_EQ(s.timestamp, o.timestamp);
    // A second, ordinary command: it resets the status to 0, while the error count is cumulative
    // and stays at 1.
    std::vector<uint8_t> rev(4096, 0);
    memcpy(rev.data(), "5706t1r2", 8);
    ASSERT_EQ(dev->write(S(o.id) + 0x20604, rev), 0);
    s = dev->stats(o.id, kind);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.errors, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Injected, SimStatus, ::testing::Values(774u, 775u, 776u, 1022u, 5u));

TEST_F(SimSessions, StatusCanWaitForOneCommand) {
  const auto o = dev->open(0);
  const std::string id = std::to_string(o.id);
  ASSERT_EQ(ctl("status 0 " + id + " 774 config"), "ok");
  ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0600), 0);
  EXPECT_EQ(dev->stats(o.id, 0).status, 0u) << "a ping is not the configuration";
  // This write is the configuration the status was waiting for; the ping before it must leave the
  // injection pending.
  ASSERT_EQ(dev->write_zero(S(o.id) + 0x20615), 0);
  EXPECT_EQ(dev->stats(o.id, 0).status, 774u);
  EXPECT_EQ(ctl("status 0 " + id + " 774 nonsense").substr(0, 7), "error: ");
  // Waiting for one command and being sticky cannot be combined, and the request is rejected.
  EXPECT_EQ(ctl("status 0 " + id + " 774 config sticky").substr(0, 7), "error: ");
}

TEST_F(SimSessions, StickyStatusHoldsUntilCleared) {
  const auto o = dev->open(1);
  const std::string id = std::to_string(o.id);
  ASSERT_EQ(ctl("status 0 " + id + " 775 sticky"), "ok");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0600), 0);
    EXPECT_EQ(dev->stats(o.id, 1).status, 775u);
  }
  ASSERT_EQ(ctl("status 0 " + id + " clear"), "ok");
  // The reported status is that of the last command, so a fresh ping is sent before checking that
  // the clear worked.
  ASSERT_EQ(dev->write_zero(S(o.id) + 0xA0600), 0);
  EXPECT_EQ(dev->stats(o.id, 1).status, 0u);
}

TEST_F(SimSessions, ForeignIdAndTimestampAnswerOnce) {
  const auto o = dev->open(0);
  const std::string id = std::to_string(o.id);
  // Each form falsifies one field of one statistics reply and leaves the other field correct. The
  // last read shows that nothing lingers.
  ASSERT_EQ(ctl("foreign 0 " + id + " id"), "ok");
  auto s = dev->stats(o.id, 0);
  EXPECT_NE(s.id, o.id);
  EXPECT_EQ(s.timestamp, o.timestamp);
  ASSERT_EQ(ctl("foreign 0 " + id + " timestamp"), "ok");
  s = dev->stats(o.id, 0);
  EXPECT_EQ(s.id, o.id);
  EXPECT_NE(s.timestamp, o.timestamp);
  s = dev->stats(o.id, 0);
  EXPECT_EQ(s.id, o.id);
  EXPECT_EQ(s.timestamp, o.timestamp);
}

TEST_F(SimSessions, ClosedAndDroppedSessionsAnswerWithAnotherId) {
  const auto a = dev->open(0), b = dev->open(1);
  ASSERT_EQ(dev->close_session(a.id, 0), 0);
  EXPECT_EQ(dev->stats(a.id, 0).id, 0xFFFF);
  ASSERT_EQ(ctl("drop 0 " + std::to_string(b.id)), "ok");
  EXPECT_EQ(dev->stats(b.id, 1).id, 0xFFFF);
  // The session is already gone, so a second drop is an error and not a silent success.
  EXPECT_EQ(ctl("drop 0 " + std::to_string(b.id)).substr(0, 6), "error:");
}

TEST_F(SimSessions, KeepAliveTimeoutDropsASilentSession) {
  // Three sessions with the same timeout: one sends no commands, one is pinged, and one is pinged
  // while the card is told to disregard it.
  const auto quiet = dev->open(1), pinged = dev->open(0), ignored = dev->open(0);
  // One second: the pinged session survives unless a 100 ms sleep overshoots by 900 ms.
  for (auto id : {quiet.id, pinged.id, ignored.id}) ASSERT_EQ(dev->write_u64(S(id) + 0x20603, 1000000), 0);
  // The ignored pings still succeed as transfers; they just do not extend the session's life.
  ASSERT_EQ(ctl("keepalive 0 " + std::to_string(ignored.id) + " ignore"), "ok");
  // 15 rounds of 100 ms make at least 1.5 s, past the 1 s timeout, while the pinged session is
  // renewed about every 100 ms.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(dev->write_zero(S(pinged.id) + 0xA0600), 0);
    ASSERT_EQ(dev->write_zero(S(ignored.id) + 0xA0600), 0);
    // Statistics reads alone do not keep a session alive.
    (void)dev->stats(quiet.id, 1);
  }
  EXPECT_EQ(dev->stats(pinged.id, 0).id, pinged.id);
  EXPECT_EQ(dev->stats(quiet.id, 1).id, 0xFFFF);
  EXPECT_EQ(dev->stats(ignored.id, 0).id, 0xFFFF);
}

TEST_F(SimSessions, LoadFollowsSessionsUnlessSet) {
  auto load = [&](uint32_t kind) { return dev->read(K(kind) + 0x20222); };
  auto b = load(1);
  EXPECT_EQ(b[0], 0);
  const auto o1 = dev->open(0), o2 = dev->open(1);
  (void)o1;
  b = load(0);
  // The count covers the whole card: one decoder and one encoder session read as 2 through either
  // kind.
  EXPECT_EQ(b[0], 2);
  EXPECT_GT(u32(b, 4), 0u);
  ASSERT_EQ(ctl("load 0 308 4242 7"), "ok");
  b = load(1);
  EXPECT_EQ(b[0], 7);
  // The load is split over two bytes that are not adjacent. 308 is 1 * 256 + 52, so byte 1 holds
  // 52 and byte 15 holds 1.
  EXPECT_EQ(b[1] | b[15] << 8, 308);
  EXPECT_EQ(u32(b, 4), 4242u);
  ASSERT_EQ(ctl("load 0 auto"), "ok");
  ASSERT_EQ(dev->close_session(o2.id, 1), 0);
  // Back in automatic mode the count follows the sessions again: two were open and one was closed.
  EXPECT_EQ(load(1)[0], 1);
}

TEST_F(SimSessions, IdentifyPageCarriesTheMemoryConfiguration) {
  for (int v : {0, 1, 2, 3}) {
    ASSERT_EQ(ctl("ddr 0 " + std::to_string(v)), "ok");
    const auto page = dev->read(0x20910);
    ASSERT_EQ(dev->last_err, 0);
    EXPECT_EQ(page[3816], v);
  }
}

TEST_F(SimSessions, FailedTransfersGetEioAndChangeNothing) {
  const auto o = dev->open(1);
  const std::string id = std::to_string(o.id);
  ASSERT_EQ(ctl("fail 0 command " + id), "ok");
  ASSERT_EQ(ctl("status 0 " + id + " 1022"), "ok");
  EXPECT_EQ(dev->write_u64(S(o.id) + 0x20603, 3000000), EIO);
  // The injected status is still pending after the failed write, so the retry below receives it.
  EXPECT_EQ(dev->stats(o.id, 1).status, 0u) << "the failed command did not take the status";
  ASSERT_EQ(dev->write_u64(S(o.id) + 0x20603, 3000000), 0);
  EXPECT_EQ(dev->stats(o.id, 1).status, 1022u);

  ASSERT_EQ(ctl("fail 0 open"), "ok");
  EXPECT_EQ(dev->open(0).err, EIO);
  // The identify page counts as a query too, so one statistics read and one identify read use up
  // both failures and the third query succeeds.
  ASSERT_EQ(ctl("fail 0 query count 2"), "ok");
  EXPECT_EQ(dev->stats(o.id, 1).err, EIO);
  std::vector<uint8_t> b;
  EXPECT_EQ(dev->read(0x20910, 4096, b), EIO);
  EXPECT_EQ(dev->stats(o.id, 1).err, 0);
  EXPECT_EQ(ctl("sessions 0").substr(0, 4), "ok 1") << "the failed open made no session";
}

}  // namespace

namespace {

TEST_F(SimSessions, ACrashedClientsSessionsGoAtTheirTimeout) {
  const auto mine = dev->open(1);
  // A timeout of 60 s keeps this session alive through the wait without any pings.
  ASSERT_EQ(dev->write_u64(S(mine.id) + 0x20603, 60000000), 0);
  pid_t kid = fork();
  if (kid == 0) {
    RawDevice d(node());
    const auto o = d.open(0);
    (void)d.write_u64(S(o.id) + 0x20603, 1000000);
    // abort runs no destructors, so the child's session is left open on the card, as after a real
    // crash.
    abort();
  }
  int st = 0;
  ASSERT_EQ(waitpid(kid, &st, 0), kid);
  // The card does not notice the client's death; both sessions remain until the timeout.
  EXPECT_EQ(ctl("sessions 0").substr(0, 4), "ok 2");
  // Longer than the child's 1 s timeout, much shorter than the 60 s of the other session.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(dev->stats(mine.id, 1).id, mine.id);
  EXPECT_EQ(ctl("sessions 0").substr(0, 4), "ok 1");
}

}  // namespace

namespace {

TEST_F(SimSessions, CardsRunTheRequestedFirmware) {
  const char* env = getenv("ZOVORO_SIM_FW");
  // An empty variable counts as unset, and the default firmware is expected.
  const std::string fw = env && *env ? env : "6t1r2";
  EXPECT_EQ(cards()[0].fw, fw);
  const auto page = dev->read(0x20910);
  // The page stores the revision at byte 64 with "570" in front, so "6t1r2" is compared as the 3 +
  // 5 = 8 bytes "5706t1r2".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data()) + 64, 3 + fw.size()), "570" + fw);
}

}  // namespace
