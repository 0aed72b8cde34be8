// Encoder sessions on simulated cards: device choice, open, keep-alive,
// close, and what every failing open leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "enc_config_golden.h"
#include "encoder_fixture.h"
#include "ni_device_api.h"
#include "ni_device_api_priv.h"
#include "ni_enc_config.h"
#include "ni_rsrc_api.h"
#include "pool_fixture.h"
#include "sim_fixture.h"

using namespace std::chrono;
using namespace zovoro::test;
using pool_fixture::lock_is_free;

namespace {

// The mapped road block as the card receives it: the validation turns new
// rate control off for a GOP that is not low delay.
golden::block validated(golden::block b)
{
  b[offsetof(ni_enc_config_t, ui8NewRCEnable)] = 0;
  // The zero fill brings a shorter golden block up to the size of the payload, so bytes the card
  // receives past the block's own end are compared too and must be 0.
  b.resize(4096, 0);
  return b;
}

// The trylock runs on a thread of its own because the caller might itself hold the mutex, and a
// recursive mutex would let its owner lock it again and look free. The join before the read makes
// the plain bool enough.
bool mutex_is_free(pthread_mutex_t *m)
{
  bool free_ = false;
  std::thread t([&] {
    if (pthread_mutex_trylock(m) == 0)
    {
      free_ = true;
      pthread_mutex_unlock(m);
    }
  });
  t.join();
  return free_;
}

// The session list of a card: id -> its line.
std::map<unsigned, std::string> card_sessions(const std::string &reply)
{
  std::map<unsigned, std::string> out;
  std::istringstream in(reply);
  std::string line;
  // The reply's first line is a heading and is dropped. In every later line stoul reads the
  // leading digits and stops at the first other character, so each line has to begin with the
  // session id.
  std::getline(in, line);
  while (std::getline(in, line))
    out[(unsigned)std::stoul(line)] = line;
  return out;
}

// Reads the digit pairs that follow "hex=". A reply without that marker gives an empty vector,
// which the callers' size check then reports. The loop needs two characters per byte, so a lone
// last one is ignored: "hex=0aff\n" gives 0a and ff, and the newline is left over.
std::vector<uint8_t> unhex(const std::string &reply)
{
  std::vector<uint8_t> out;
  size_t at = reply.find("hex=");
  if (at == std::string::npos)
    return out;
  for (size_t i = at + 4; i + 1 < reply.size(); i += 2)
    out.push_back((uint8_t)std::stoul(reply.substr(i, 2), nullptr, 16));
  return out;
}


// Fixture with two cards, so that the library has a choice to make. Its helpers compare three
// views of one session: the context's fields, the card's own list fetched through ctl, and the
// device record in the shared pool.
class Sessions : public SimTest
{
protected:
  SimOptions options() const override
  {
    SimOptions o;
    o.cards = 2;
    return o;
  }
  void SetUp() override
  {
    SimTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so this one has
    // to check for it before going on.
    if (IsSkipped() || HasFatalFailure())
      return;
    // Error messages have to stay on, because several tests capture stderr and search it for the
    // library's text.
    ni_log_set_level(NI_LOG_ERROR);
  }
  std::map<unsigned, std::string> sessions(unsigned card) { return card_sessions(ctl("sessions " + std::to_string(card))); }
  // The card a context's session runs on, by its node.
  int card_of(const ni_session_context_t *ctx)
  {
    for (const SimCard &c : cards())
      if (c.node == ctx->dev_xcoder_name)
        return (int)c.index;
    // No card has this node. Since card indexes start at 0, -1 fails any comparison with an
    // expected card.
    return -1;
  }
  // Returns a copy, because the device context it is read from is freed here. If the lookup fails
  // the copy is all zeros, so a test that expects a measured load fails on the value instead of
  // reading through null.
  ni_device_info_t record(unsigned card)
  {
    ni_device_context_t *d = ni_rsrc_get_device_context(1, guid(card));
    ni_device_info_t copy{};
    if (d)
    {
      copy = *d->p_device_info;
      ni_rsrc_free_device_context(d);
    }
    return copy;
  }
  // Checks that a failed open has given everything back while the context itself still exists. The
  // callers take the snapshot before they build the encoder, so a context without a session must
  // not hold a descriptor or thread either. Both cards are checked because the ranking may have
  // tried either one.
  void expect_released(const encoder &e, const snapshot &before)
  {
    EXPECT_EQ(before.fds, snapshot::now().fds);
    EXPECT_EQ(before.threads, library_threads_when(before.threads));
    EXPECT_TRUE(lock_is_free(CODERS_RETRY_LCK_NAME_ENCODERS));
    EXPECT_TRUE(mutex_is_free(&e.ctx->xcoder_mutex));
    EXPECT_EQ(0u, e.ctx->xcoder_state & NI_XCODER_OPEN_STATE);
    EXPECT_EQ(NI_INVALID_SESSION_ID, e.ctx->session_id);
    EXPECT_EQ(-1, e.ctx->device_handle);
    EXPECT_EQ(-1, e.ctx->blk_io_handle);
    EXPECT_TRUE(sessions(0).empty());
    EXPECT_TRUE(sessions(1).empty());
  }
};

// Follows one session through its whole life, with the context and the card's view checked side by
// side. The encoder sits in an inner scope so that the last two checks run after its destructor
// has closed and freed the context.
TEST_F(Sessions, OpenStaysAliveAndCloses)
{
  const snapshot before = snapshot::now();
  {
    encoder e;
    ASSERT_EQ(0, e.open());
    EXPECT_NE(NI_INVALID_SESSION_ID, e.ctx->session_id);
    const int card = card_of(e.ctx);
    ASSERT_GE(card, 0);
    EXPECT_EQ(guid(card), e.ctx->hw_id);
    auto s = sessions(card);
    ASSERT_EQ(1u, s.count(e.ctx->session_id));
    // The context's default timeout is 3 seconds, which the card lists in microseconds: 3 *
    // 1000000.
    EXPECT_NE(std::string::npos, s[e.ctx->session_id].find("keepalive_us=3000000"));
    EXPECT_NE(std::string::npos, s[e.ctx->session_id].find("configured=1"));
    // An open session holds two descriptors, device_handle and blk_io_handle, and one thread,
    // which sends the keep-alive pings.
    EXPECT_EQ(before.fds + 2, snapshot::now().fds);
    EXPECT_EQ(before.threads + 1, library_threads_when(before.threads + 1));
    EXPECT_EQ(112u, e.ctx->meta_size);

    // The whole 4096-byte payload as the card received it.
    std::vector<uint8_t> got = unhex(ctl("config " + std::to_string(card) + " " + std::to_string(e.ctx->session_id)));
    ASSERT_EQ(4096u, got.size());
    golden::block want = validated(golden::hevc_1080p30_5mbps(e.p->cfg_enc_params.planar));
    golden::expect_same(want, got.data());

    // The card's reading of it.
    const std::string settings = ctl("settings " + std::to_string(card) + " " + std::to_string(e.ctx->session_id));
    // Each item ends in a space so that it matches a whole value: "level=41 " is not found in
    // "level=410 ".
    for (const char *item : {"format=12 ", "size=1920x1080 ", "fps=30/1 ", "bitrate=5000000 ", "rc=1 ", "vbv_ms=3000 ",
                             "level=41 ", "profile=1 ", "forced_header=2 ", "repeat_headers=1 ", "bit_depth=8 "})
      EXPECT_NE(std::string::npos, settings.find(item)) << item << " in " << settings;

    // Outlives the keep-alive timeout only through the pings.
    std::this_thread::sleep_for(milliseconds(3500));
    EXPECT_EQ(1u, sessions(card).count(e.ctx->session_id));
    // The close resets the id in the context, so the old one is kept to look it up in the card's
    // list afterwards.
    const uint32_t sid = e.ctx->session_id;
    EXPECT_EQ(0, e.close());
    EXPECT_EQ(0u, sessions(card).count(sid));
    EXPECT_EQ(NI_INVALID_SESSION_ID, e.ctx->session_id);
    EXPECT_EQ(-1, e.ctx->blk_io_handle);
    EXPECT_EQ(0, e.close()) << "a second close is harmless";
    ni_session_io_t io{};
    // With a real packet buffer in place, the closed session is the reason left for the read to be
    // refused.
    ASSERT_EQ(0, ni_packet_buffer_alloc(&io.data.packet, 4096));
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_device_session_read(e.ctx, &io, NI_DEVICE_TYPE_ENCODER));
    ni_packet_buffer_free(&io.data.packet);
    // The context has no session here either, yet the answer is the parameter error: the device
    // type is checked before the session.
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_session_write(e.ctx, &io, (ni_device_type_t)2));
    // The context takes a new session.
    ASSERT_EQ(0, e.open());
    EXPECT_EQ(0, e.close());
  }
  EXPECT_EQ(before.fds, snapshot::now().fds);
  EXPECT_EQ(before.threads, library_threads_when(before.threads));
}

// card0 and card1 are control commands that set up each card before the open; expected is the
// index of the card that must be chosen.
struct rank_row
{
  const char *card0, *card1;
  int expected;
};

TEST_F(Sessions, RanksByModelLoadThenInstances)
{
  // The numbers after "load" are card, load, model load and instances. Row one ties at model load
  // 30, so 2 instances beat 4. Row two ties on both and goes to the lower index. In row three
  // model load 20 beats 50 although that card has 9 instances. In row four card 0 cannot answer
  // the load query and drops out.
  const rank_row rows[] = {
      {"load 0 0 30 4", "load 1 0 30 2", 1},
      {"load 0 0 30 2", "load 1 0 30 2", 0},
      {"load 0 0 50 0", "load 1 0 20 9", 1},
      {"fail 0 load", "load 1 0 50 0", 1},
  };
  for (const rank_row &r : rows)
  {
    SCOPED_TRACE(std::string(r.card0) + " / " + r.card1);
    ASSERT_EQ("ok", ctl(r.card0));
    ASSERT_EQ("ok", ctl(r.card1));
    encoder e;
    ASSERT_EQ(0, e.open());
    EXPECT_EQ(r.expected, card_of(e.ctx));
    ni_device_info_t rec = record(1);
    // Characters 9 and 10 of "load 1 0 30 2" are the model load, "30". This holds only while the
    // card and load fields have one digit and the model load has two, so new rows must keep that
    // shape.
    EXPECT_EQ(rec.model_load, (uint32_t)std::stoul(std::string(r.card1).substr(9, 2)));
  }
  // The records hold what was measured.
  ASSERT_EQ("ok", ctl("load 0 77 30 4"));
  encoder e;
  ASSERT_EQ(0, e.open());
  ni_device_info_t rec = record(0);
  // The three values differ from one another, so a mix-up of fields in the record would show.
  EXPECT_EQ(77u, rec.load);
  EXPECT_EQ(30u, rec.model_load);
  EXPECT_EQ(4u, rec.active_instances);
}

TEST_F(Sessions, NoListedDeviceFailsAndFreesTheRetryLock)
{
  // The pool's queue is mapped shared, so the edit below is visible to the library through its own
  // mapping. The mapping outlives the descriptor, which is closed before the snapshot and so does
  // not count in it.
  int fd = shm_open(CODERS_SHM_NAME, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  auto *q = static_cast<ni_device_queue_t *>(mmap(nullptr, sizeof(ni_device_queue_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  const int saved = q->xcoder_cnt[1];
  // A count of 0 leaves the ranking without a candidate. The real count is put back before the
  // second half, where the failure has to come from the load queries instead.
  q->xcoder_cnt[1] = 0;
  const snapshot before = snapshot::now();
  {
    encoder e;
    // No device chosen: the open of the empty path is what fails.
    testing::internal::CaptureStderr();
    EXPECT_EQ(NI_RETCODE_ERROR_OPEN_DEVICE, e.open());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("open() failed on \n")) << err;
    EXPECT_NE(std::string::npos, err.find("ERROR: ni_device_open2() failed!\n")) << err;
    expect_released(e, before);
  }
  // Every listed device failing its load query is the same.
  q->xcoder_cnt[1] = saved;
  ASSERT_EQ("ok", ctl("fail 0 load"));
  ASSERT_EQ("ok", ctl("fail 1 load"));
  {
    encoder e;
    EXPECT_EQ(NI_RETCODE_ERROR_OPEN_DEVICE, e.open());
    expect_released(e, before);
  }
  munmap(q, sizeof(*q));
}

// Each block has its own encoder, whose destructor closes whatever the block opened, so no session
// carries over. Card loads set through ctl are not tied to that scope.
TEST_F(Sessions, Guards)
{
  {
    encoder e;
    ASSERT_EQ(0, e.open());
    const uint32_t sid = e.ctx->session_id;
    const int fd = e.ctx->blk_io_handle;
    // Opening an open context is refused and must leave the running session alone: same id, same
    // descriptor.
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, e.open());
    EXPECT_EQ(sid, e.ctx->session_id);
    EXPECT_EQ(fd, e.ctx->blk_io_handle);
  }
  {
    encoder e;
    // Only one of the two descriptors is given, which is refused. A caller supplies both, as a
    // later block does, or neither.
    e.ctx->device_handle = 7;
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_HANDLE, e.open());
    EXPECT_EQ(7, e.ctx->device_handle);
    // 7 is a made-up number, so it is removed before the destructor's close can see it.
    e.ctx->device_handle = -1;
  }
  {
    encoder e;
    snprintf(e.ctx->dev_xcoder_name, sizeof e.ctx->dev_xcoder_name, "worstload");
    testing::internal::CaptureStderr();
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, e.open());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("unrecognized option: worstload"));
  }
  {
    encoder e;
    snprintf(e.ctx->blk_dev_name, sizeof e.ctx->blk_dev_name, "/dev/nothing");
    EXPECT_EQ(NI_RETCODE_ERROR_OPEN_DEVICE, e.open());
  }
  {
    // Pinned by block name: the pin wins over the loads.
    ASSERT_EQ("ok", ctl("load 1 0 90 9"));
    encoder e;
    snprintf(e.ctx->blk_dev_name, sizeof e.ctx->blk_dev_name, "%s", node(1).c_str());
    ASSERT_EQ(0, e.open());
    EXPECT_EQ(1, card_of(e.ctx));
    EXPECT_EQ(guid(1), e.ctx->hw_id);
  }
  {
    encoder e;
    e.ctx->hw_id = guid(0);
    ASSERT_EQ(0, e.open());
    EXPECT_EQ(0, card_of(e.ctx));
  }
  {
    // Descriptors the caller opened are used as they are and stay the caller's.
    const int fd1 = ni_device_open2(node(1).c_str(), 3), fd2 = ni_device_open2(node(1).c_str(), 3);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    {
      // The inner scope ends before the fcntl calls, so they show that neither close() nor the
      // destructor closed the caller's descriptors. F_GETFD returns -1 for a descriptor that is no
      // longer open.
      encoder e;
      e.ctx->hw_id = guid(1);
      e.ctx->device_handle = fd1;
      e.ctx->blk_io_handle = fd2;
      ASSERT_EQ(0, e.open());
      EXPECT_EQ(1u, sessions(1).count(e.ctx->session_id));
      EXPECT_EQ(0, e.close());
      EXPECT_EQ(fd1, e.ctx->device_handle);
      EXPECT_EQ(fd2, e.ctx->blk_io_handle);
    }
    EXPECT_NE(-1, fcntl(fd1, F_GETFD));
    EXPECT_NE(-1, fcntl(fd2, F_GETFD));
    ni_device_close(fd1);
    ni_device_close(fd2);
  }
  {
    encoder e;
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_session_open(e.ctx, (ni_device_type_t)5));
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_session_open(e.ctx, (ni_device_type_t)2));
    // A refused device type must not leave the retry lock held, or the next opener would be kept
    // waiting.
    EXPECT_TRUE(lock_is_free(CODERS_RETRY_LCK_NAME_ENCODERS));
  }
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_session_open(nullptr, NI_DEVICE_TYPE_ENCODER));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_device_session_close(nullptr, 0, NI_DEVICE_TYPE_ENCODER));
}

// What each codec's card receives, all 4096 bytes, against the road golden.
TEST_F(Sessions, EachCodecsBlockAsReceived)
{
  for (ni_codec_format_t codec : {NI_CODEC_FORMAT_H264, NI_CODEC_FORMAT_H265, NI_CODEC_FORMAT_AV1})
  {
    SCOPED_TRACE(codec);
    // The golden blocks describe 1080p at 30 fps and 5 Mbps, which the encoder gets from its
    // constructor's defaults. A change to those defaults breaks this comparison.
    encoder e(codec);
    ASSERT_EQ(0, e.open());
    const int card = card_of(e.ctx);
    std::vector<uint8_t> got = unhex(ctl("config " + std::to_string(card) + " " + std::to_string(e.ctx->session_id)));
    ASSERT_EQ(4096u, got.size());
    golden::block want = validated(golden::road_1080p30_5mbps(codec, e.p->cfg_enc_params.planar));
    golden::expect_same(want, got.data());
  }
}

TEST_F(Sessions, TraceShowsTheOpenAndTheSettings)
{
  const std::string path = state_dir() + "/trace.txt";
  ASSERT_EQ("ok", ctl("trace " + path));
  {
    encoder e(NI_CODEC_FORMAT_H264, 1280, 720);
    // The short timeout makes the pings frequent enough for one to fall within the 400 ms of
    // idling below. The end of the scope then closes the session, so the close is traced before
    // tracing stops.
    e.ctx->keep_alive_timeout = 1;
    ASSERT_EQ(0, e.open());
    std::this_thread::sleep_for(milliseconds(400));
  }
  ctl("trace off");
  std::ifstream in(path);
  std::vector<std::string> ops;
  for (std::string line; std::getline(in, line);)
  {
    // The operation is the text from after " op=" up to the next space. If it ends the line, find
    // returns npos and substr takes the rest of the line.
    size_t at = line.find(" op=");
    if (at != std::string::npos)
      ops.push_back(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
  }
  // Index of the first operation at or after from that begins with prefix, or ops.size() if there
  // is none. rfind with position 0 compares at the start only.
  auto find_from = [&](size_t from, const std::string &prefix) {
    for (size_t i = from; i < ops.size(); i++)
      if (ops[i].rfind(prefix, 0) == 0)
        return i;
    return ops.size();
  };
  // Open, keep-alive timeout, library revision, configuration, space, pings, close.
  size_t at = 0;
  std::string all;
  for (const std::string &op : ops)
    all += op.substr(0, 40) + " ";
  for (const char *op : {"open", "kat", "librev", "settings,format=0,size=1280x720", "config", "bufinfo", "keepalive", "close"})
  {
    // The search resumes at the operation just matched, not after it. That works because no name
    // in the list is a prefix of another, so one operation cannot match two of them. Once a name
    // is missing, at is ops.size() and the later ones fail as well.
    size_t next = find_from(at, op);
    EXPECT_LT(next, ops.size()) << op << " missing or out of order in " << all;
    at = next;
  }
}

TEST_F(Sessions, KeepAliveTimeoutIsSent)
{
  // A timeout of 0 is replaced by 3 seconds with a warning, and the context is updated to match.
  // 200 is sent as given, 200 * 1000000 microseconds, without a warning.
  for (auto [given, sent] : {std::pair<uint32_t, const char *>{0, "keepalive_us=3000000"}, {200, "keepalive_us=200000000"}})
  {
    encoder e;
    e.ctx->keep_alive_timeout = given;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, e.open());
    std::string err = testing::internal::GetCapturedStderr();
    const bool warned = err.find("keep_alive_timeout was 0") != std::string::npos;
    EXPECT_EQ(given == 0, warned);
    EXPECT_EQ(given == 0 ? 3u : given, e.ctx->keep_alive_timeout);
    EXPECT_NE(std::string::npos, sessions(card_of(e.ctx))[e.ctx->session_id].find(sent));
  }
}

// One way to make an open fail. Both cards get a command because the ranking may pick either.
struct failing_open
{
  const char *name;
  const char *ctl0, *ctl1;
  int expected;
};

TEST_F(Sessions, FailedOpensLeaveNothingBehind)
{
  const failing_open cases[] = {
      {"refused", "refuse 0", "refuse 1", NI_RETCODE_ERROR_INVALID_SESSION},
      {"identify fails", "fail 0 identify", "fail 1 identify", NI_RETCODE_ERROR_NVME_CMD_FAILED},
      {"configuration write fails", "fail 0 config", "fail 1 config", NI_RETCODE_FAILURE},
      {"keep-alive timeout write fails", "fail 0 kat", "fail 1 kat", NI_RETCODE_FAILURE},
  };
  for (const failing_open &c : cases)
  {
    SCOPED_TRACE(c.name);
    const snapshot before = snapshot::now();
    encoder e;
    ASSERT_EQ("ok", ctl(c.ctl0));
    ASSERT_EQ("ok", ctl(c.ctl1));
    EXPECT_EQ(c.expected, e.open());
    expect_released(e, before);
    ctl("refuse 0 0");
  }
  // Missing lock files: the retry lock's, and the pool's once the retry lock is held.
  const std::pair<const char *, int> missing[] = {{CODERS_RETRY_LCK_NAME_ENCODERS, NI_RETCODE_ERROR_LOCK_DOWN_DEVICE},
                                                  {CODERS_LCK_NAME, NI_RETCODE_ERROR_GET_DEVICE_POOL}};
  for (auto [file, code] : missing)
  {
    SCOPED_TRACE(file);
    // The lock file is moved aside for one open and moved back after the inner scope, so that the
    // next case, and other users of the pool, find it again.
    ASSERT_EQ(0, rename(file, "/dev/shm/lock.saved"));
    {
      const snapshot before = snapshot::now();
      encoder e;
      EXPECT_EQ(code, e.open());
      EXPECT_EQ(before.fds, snapshot::now().fds);
      EXPECT_TRUE(mutex_is_free(&e.ctx->xcoder_mutex));
      EXPECT_EQ(0u, e.ctx->xcoder_state & NI_XCODER_OPEN_STATE);
      // The retry lock can be tested only while its file is in place, and in the other case that
      // is the file moved aside. This is also why expect_released, which tests the lock, is not
      // used here.
      if (code == NI_RETCODE_ERROR_GET_DEVICE_POOL)
      {
        EXPECT_TRUE(lock_is_free(CODERS_RETRY_LCK_NAME_ENCODERS));
      }
    }
    ASSERT_EQ(0, rename("/dev/shm/lock.saved", file));
  }
}

// A DDR priority of 0 or more goes to the card during the open, as a u32 at
// byte 0; a failed command fails the open like its other commands.
TEST_F(Sessions, DdrPriorityIsSentWhenSet)
{
  const std::string path = state_dir() + "/trace.txt";
  ASSERT_EQ("ok", ctl("trace " + path));
  {
    encoder e;
    e.p->ddr_priority_mode = 2;
    ASSERT_EQ(0, e.open());
  }
  ctl("trace off");
  std::ifstream in(path);
  std::vector<std::string> sent, order;
  for (std::string line; std::getline(in, line);)
  {
    if (line.find(" op=config ") != std::string::npos)
      order.push_back("config");
    if (line.find(" op=ddr ") != std::string::npos)
    {
      // Eight hex digits are the four bytes of the u32, low byte first, so priority 2 reads
      // "02000000". Comparing the whole vector also shows that the command was sent exactly once.
      order.push_back("ddr");
      sent.push_back(line.substr(line.find(" data=") + 6, 8));
    }
  }
  EXPECT_EQ(std::vector<std::string>{"02000000"}, sent);
  EXPECT_EQ((std::vector<std::string>{"ddr", "config"}), order) << "the priority goes before the configuration";

  const snapshot before = snapshot::now();
  encoder e;
  // 0 is the lowest priority that is sent. The open can fail on the ddr command only if the
  // command really went out, so this checks the boundary too.
  e.p->ddr_priority_mode = 0;
  ASSERT_EQ("ok", ctl("fail 0 ddr"));
  ASSERT_EQ("ok", ctl("fail 1 ddr"));
  EXPECT_EQ(NI_RETCODE_FAILURE, e.open());
  expect_released(e, before);
}

// Statuses the card reports during the open: the code of the check comes
// back and the instance is closed again.
TEST_F(Sessions, InjectedStatusesDuringTheOpen)
{
  // Card 1 is made the worse choice so that the session lands on card 0, the one that gets the
  // delay and the status.
  ASSERT_EQ("ok", ctl("load 1 0 99 9"));
  const std::pair<uint32_t, int> cases[] = {{774, NI_RETCODE_INVALID_PARAM},
                                            {1022, NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE},
                                            {775, NI_RETCODE_ERROR_STREAM_ERROR},
                                            {5, NI_RETCODE_FAILURE}};
  for (auto [status, code] : cases)
  {
    SCOPED_TRACE(status);
    const snapshot before = snapshot::now();
    encoder e;
    // The delay stretches the open so that the loop below has time to act. The status is bound to
    // a session id, so it can be set only after the card lists the session and must be set before
    // the open is done.
    ASSERT_EQ("ok", ctl("delay 0 20000"));
    std::atomic<int> rc{1};
    std::thread opener([&] { rc = e.open(); });
    bool armed = false;
    auto t0 = steady_clock::now();
    while (!armed && steady_clock::now() - t0 < seconds(3))
    {
      for (auto &[id, line] : sessions(0))
        armed = ctl("status 0 " + std::to_string(id) + " " + std::to_string(status) + " sticky") == "ok";
      std::this_thread::sleep_for(milliseconds(1));
    }
    // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    opener.join();
    ctl("delay 0 0");
    ASSERT_TRUE(armed);
    EXPECT_EQ(code, rc.load());
    expect_released(e, before);
  }
}

// The open's wait for input space gives up instead of holding every other
// opener behind the retry lock.
TEST_F(Sessions, NoInputSpaceGivesUpAfterFiveSeconds)
{
  ASSERT_EQ("ok", ctl("load 1 0 99 9"));
  ASSERT_EQ("ok", ctl("delay 0 20000"));
  const snapshot before = snapshot::now();
  encoder e;
  std::atomic<int> rc{1};
  auto t0 = steady_clock::now();
  std::thread opener([&] { rc = e.open(); });
  // Hold the space at 0 as soon as the session exists.
  bool held = false;
  while (!held && steady_clock::now() - t0 < seconds(3))
  {
    for (auto &[id, line] : sessions(0))
      held = ctl("nospace 0 " + std::to_string(id) + " hold") == "ok";
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(held);
  ctl("delay 0 0");
  opener.join();
  const auto took = steady_clock::now() - t0;
  EXPECT_EQ(NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE, rc.load());
  // The time runs from before the open started, so it includes creating the session. The lower
  // bound leaves 100 ms of tolerance under the five seconds, and the upper one leaves room for a
  // slow machine.
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, seconds(9));
  expect_released(e, before);
}

TEST_F(Sessions, KeepAliveEndsAndLaterWritesGetInvalidSession)
{
  // Three ways to make a ping fail. Each is a format string that takes the card and then the
  // session id, in that order.
  const char *causes[] = {"foreign %u %u id", "status %u %u 775 sticky", "fail %u keepalive %u"};
  for (const char *cause : causes)
  {
    SCOPED_TRACE(cause);
    encoder e;
    e.ctx->keep_alive_timeout = 1;
    ASSERT_EQ(0, e.open());
    char cmd[64];
    snprintf(cmd, sizeof cmd, cause, (unsigned)card_of(e.ctx), e.ctx->session_id);
    ASSERT_EQ("ok", ctl(cmd));
    auto until = steady_clock::now() + seconds(3);
    ASSERT_NE(nullptr, e.ctx->keep_alive_thread_args);
    // The keep-alive thread sets this flag when it gives up, hence the atomic load. Only after
    // that are the calls below certain to meet an ended session.
    while (!__atomic_load_n(&e.ctx->keep_alive_thread_args->close_thread, __ATOMIC_ACQUIRE))
    {
      ASSERT_LT(steady_clock::now(), until);
      std::this_thread::sleep_for(milliseconds(10));
    }
    ni_session_io_t io{};
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_device_session_write(e.ctx, &io, NI_DEVICE_TYPE_ENCODER));
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_device_session_read(e.ctx, &io, NI_DEVICE_TYPE_ENCODER));
    e.close();
    // Closing must reset the context even though the session had already failed; the close's own
    // result is not checked here.
    EXPECT_EQ(NI_INVALID_SESSION_ID, e.ctx->session_id);
  }
}

// No close is running: the test sets the state bit itself, under the mutex that guards it, to get
// the moment when a reader meets a close in progress.
TEST_F(Sessions, ReadDuringCloseIsRefused)
{
  encoder e;
  ASSERT_EQ(0, e.open());
  pthread_mutex_lock(&e.ctx->xcoder_mutex);
  e.ctx->xcoder_state |= NI_XCODER_CLOSE_STATE;
  pthread_mutex_unlock(&e.ctx->xcoder_mutex);
  ni_session_io_t io{};
  auto t0 = steady_clock::now();
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_device_session_read(e.ctx, &io, NI_DEVICE_TYPE_ENCODER));
  // The refusal takes at least 100 microseconds, which slows down a caller that reads in a loop.
  EXPECT_GE(steady_clock::now() - t0, microseconds(100));
  // The bit is cleared so that the destructor's close meets an ordinary open session.
  e.ctx->xcoder_state &= ~NI_XCODER_CLOSE_STATE;
}

// Eight processes open and close fifty sessions each against two cards.
TEST_F(Sessions, ManyProcessesShareTheCards)
{
  const snapshot before = snapshot::now();
  constexpr int kProcs = 8, kRounds = 50;
  int pipes[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; i++)
  {
    ASSERT_EQ(0, pipe(pipes[i]));
    pids[i] = fork();
    if (pids[i] == 0)
    {
      uint32_t used[2] = {0, 0};
      int failures = 0;
      // Counted inside the child, so the descriptors inherited through fork are on both sides of
      // the comparison.
      const int start_fds = count_entries("/proc/self/fd");
      for (int r = 0; r < kRounds; r++)
      {
        encoder e(NI_CODEC_FORMAT_H264, 1280, 720);
        if (e.open() != 0)
        {
          failures++;
          continue;
        }
        used[e.ctx->hw_id == guid(0) ? 0 : 1]++;
        if (e.close() != 0)
          failures++;
      }
      // No descriptor stays open, nothing of the pool stays mapped.
      if (count_entries("/proc/self/fd") != start_fds)
        failures++;
      std::ifstream maps("/proc/self/maps");
      for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm/NI_") != std::string::npos)
          failures++;
      uint32_t msg[3] = {(uint32_t)failures, used[0], used[1]};
      (void)!write(pipes[i][1], msg, sizeof msg);
      // _exit skips destructors and exit handlers, so the child does not tear down the fixture
      // that the parent still uses. Its failures travel back through the pipe, since an assertion
      // in a child would not reach the parent's results.
      _exit(0);
    }
    // The parent gives up its write end so that a child that dies without a message makes the read
    // return 0 instead of blocking.
    close(pipes[i][1]);
  }
  uint32_t used[2] = {0, 0};
  for (int i = 0; i < kProcs; i++)
  {
    uint32_t msg[3] = {1, 0, 0};
    ASSERT_EQ((ssize_t)sizeof msg, read(pipes[i][0], msg, sizeof msg));
    close(pipes[i][0]);
    int status = 0;
    waitpid(pids[i], &status, 0);
    EXPECT_EQ(0u, msg[0]) << "process " << i;
    used[0] += msg[1];
    used[1] += msg[2];
  }
  // 8 * 50 = 400 sessions, counted by the card they ran on. The sum is exact only if no open
  // failed; the two checks after it require that both cards had a share.
  EXPECT_EQ((uint32_t)(kProcs * kRounds), used[0] + used[1]);
  EXPECT_GT(used[0], 0u);
  EXPECT_GT(used[1], 0u);
  EXPECT_TRUE(lock_is_free(CODERS_RETRY_LCK_NAME_ENCODERS));
  EXPECT_TRUE(sessions(0).empty());
  EXPECT_TRUE(sessions(1).empty());
  EXPECT_EQ(before.fds, snapshot::now().fds);
}

} // namespace

namespace {

// Older firmware: no library revision below "62", packet metadata sizes by version.
class OlderFirmware : public SimTest
{
protected:
  SimOptions options() const override
  {
    SimOptions o;
    o.cards = 4;
    o.fw = {"61", "62", "6q", "6rc"};
    return o;
  }
};

TEST_F(OlderFirmware, MetadataSizeAndLibraryRevisionByVersion)
{
  ni_log_set_level(NI_LOG_ERROR);
  const std::string path = state_dir() + "/trace.txt";
  ASSERT_EQ("ok", ctl("trace " + path));
  // One size per card, in the order of the versions in options(): "61" gives 32, "62" gives 48,
  // "6q" gives 88 and "6rc" gives 112.
  const uint32_t sizes[] = {32, 48, 88, 112};
  for (unsigned card = 0; card < 4; card++)
  {
    SCOPED_TRACE(cards()[card].fw);
    encoder e;
    // Pinning by guid opens each card exactly once, which the revision counts below rely on.
    e.ctx->hw_id = guid(card);
    ASSERT_EQ(0, e.open());
    EXPECT_EQ(sizes[card], e.ctx->meta_size);
  }
  ctl("trace off");
  std::ifstream in(path);
  int librev[4] = {0, 0, 0, 0};
  for (std::string line; std::getline(in, line);)
    if (line.find(" op=librev") != std::string::npos)
      librev[line[5] - '0']++;
  EXPECT_EQ(0, librev[0]);
  EXPECT_EQ(1, librev[1]);
  EXPECT_EQ(1, librev[2]);
  EXPECT_EQ(1, librev[3]);
}

class ThreeCards : public SimTest
{
protected:
  SimOptions options() const override
  {
    SimOptions o;
    o.cards = 3;
    return o;
  }
};

TEST_F(ThreeCards, LeastModelLoadWinsAndTiesGoToFewerInstances)
{
  ni_log_set_level(NI_LOG_ERROR);
  struct row
  {
    // m is a card's model load and i its instances. In the first row cards 1 and 2 tie at 30, and
    // card 2 wins with 2 instances against 5. In the third row all are equal and the lowest index
    // wins.
    unsigned m0, i0, m1, i1, m2, i2;
    int expected;
  } rows[] = {{40, 1, 30, 5, 30, 2, 2}, {10, 9, 30, 0, 30, 0, 0}, {20, 3, 20, 3, 20, 3, 0}, {50, 0, 20, 1, 10, 7, 2}};
  for (const row &r : rows)
  {
    ctl("load 0 0 " + std::to_string(r.m0) + " " + std::to_string(r.i0));
    ctl("load 1 0 " + std::to_string(r.m1) + " " + std::to_string(r.i1));
    ctl("load 2 0 " + std::to_string(r.m2) + " " + std::to_string(r.i2));
    encoder e;
    ASSERT_EQ(0, e.open());
    EXPECT_EQ(guid((unsigned)r.expected), e.ctx->hw_id);
  }
}

} // namespace

namespace {

// A block the validation refuses is never sent: the open fails with -2, the
// reason stays in the context, and the card sees no configuration command.
TEST_F(Sessions, RefusedBlockIsNotSent)
{
  const std::string path = state_dir() + "/refused_trace.txt";
  ASSERT_EQ("ok", ctl("trace " + path));
  std::string reason;
  int rc = 0;
  {
    // 3840 * 2160 is 8294400 luma samples, more than the 2228224 of level 4.1, which the encoder's
    // constructor sets as level_idc 41.
    encoder e(NI_CODEC_FORMAT_H265, 3840, 2160);
    rc = e.open();
    // Copied inside the scope because the context is freed at its end.
    reason = e.ctx->param_err_msg;
  }
  ctl("trace off");
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, rc);
  EXPECT_EQ("Invalid Encoder Level (4.1): picture size 8294400 exceeds supported limits 2228224", reason);
  std::ifstream in(path);
  bool opened = false;
  for (std::string line; std::getline(in, line);)
  {
    opened = opened || line.find(" op=open") != std::string::npos;
    EXPECT_EQ(std::string::npos, line.find(" op=config")) << line;
  }
  // Shows that the trace did record this open, so the absence of a configuration command means
  // something, and that the refusal comes after the instance was opened.
  EXPECT_TRUE(opened);
}

} // namespace
