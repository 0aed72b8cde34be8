// Decoder sessions on simulated cards through the session API: open, the
// configuration block as the card receives it, packet framing on the wire,
// refusals and faults, and what each leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dec_config_golden.h"
#include "decode_driver.h"
#include "ni_decoder_session.h"
#include "ni_device_api.h"
#include "ni_device_api_priv.h"
#include "sim_fixture.h"

using namespace std::chrono;
using namespace zovoro::test;

namespace {

using dec_driver::count_entries;

struct decoder : dec_driver::decoder
{
  explicit decoder(ni_codec_format_t codec = NI_CODEC_FORMAT_H264, int w = 176, int h = 144)
      : dec_driver::decoder(codec, w, h)
  {
  }
};

struct packet
{
  ni_packet_t p{};
  explicit packet(uint32_t size, uint8_t fill = 0x47)
  {
    // Size 0 allocates nothing and leaves data_len at 0, which is how the end-of-stream packet is
    // made.
    if (size)
    {
      // EXPECT and not ASSERT, because a constructor cannot use the returning form.
      EXPECT_EQ(0, ni_packet_buffer_alloc(&p, (int)size));
      memset(p.p_data, fill, size);
      p.data_len = size;
    }
  }
  ~packet() { ni_packet_buffer_free(&p); }
};

// Opens the session and sends a first packet of 1000 bytes with the start of stream.
void open_and_start(decoder &d)
{
  ASSERT_EQ(0, d.open());
  packet first(1000);
  first.p.start_of_stream = 1;
  ASSERT_EQ(1000, d.write(&first.p));
}

// Turns the digits after "hex=" into bytes: "hex=0aff" gives 0x0A, 0xFF. A reply without that
// field gives an empty vector, which the caller's size check catches. A single character left over
// at the end is ignored.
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

// One trace line taken apart. The data stays as the hex text of the trace; le32 reads a number
// from it.
struct wire_line
{
  std::string op;
  uint64_t len;
  std::string data;
};

// Finds " name=" with its leading space, so "len" does not match inside a longer field name. A
// field that is absent, or that begins the line without a space, gives an empty string.
std::string field(const std::string &line, const std::string &name)
{
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos)
    return {};
  // Steps over the space, the name and the equals sign: 5 characters for "len". For the last field
  // of a line the search for a space finds nothing, and substr then stops at the end of the line.
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// The trace lines of one session, keep-alives and statistics left out.
std::vector<wire_line> session_wire(const std::string &path, uint32_t sid)
{
  std::vector<wire_line> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
  {
    // A line without a session field is dropped here as well, before stoull would throw on a
    // missing length.
    if (field(line, "session") != std::to_string(sid))
      continue;
    wire_line w{field(line, "op"), std::stoull(field(line, "len")), field(line, "data")};
    // These come from the keep-alive thread at times of its own, so keeping them would make the
    // order of operations differ from run to run.
    if (w.op == "keepalive" || w.op == "stats")
      continue;
    out.push_back(w);
  }
  return out;
}

// Reads the first eight hex digits as a little-endian number, beginning with the highest byte:
// "e8030000" becomes 0x000003E8, which is 1000.
uint32_t le32(const std::string &hex)
{
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | (uint32_t)std::stoul(hex.substr(i * 2, 2), nullptr, 16);
  return v;
}

class DecoderSessions : public SimTest
{
protected:
  void SetUp() override
  {
    SimTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ni_log_set_level(NI_LOG_ERROR);
  }
  std::string sessions() { return ctl("sessions 0"); }
  bool no_sessions() { return sessions().find('\n') == std::string::npos; }
  std::string sid_arg(const decoder &d) { return "0 " + std::to_string(d.ctx->session_id); }
  // A joined keep-alive thread can still be listed for a moment after the
  // join returns: its count is waited for, not taken at once.
  void expect_released(const decoder &d, const snapshot &before)
  {
    EXPECT_EQ(before.fds, snapshot::now().fds);
    EXPECT_EQ(before.threads, library_threads_when(before.threads));
    EXPECT_EQ(NI_INVALID_SESSION_ID, d.ctx->session_id);
    EXPECT_EQ(-1, d.ctx->device_handle);
    EXPECT_EQ(nullptr, d.ctx->p_all_zero_buf);
    EXPECT_EQ(nullptr, d.ctx->p_leftover);
    EXPECT_EQ(nullptr, d.ctx->dts_queue);
    EXPECT_EQ(nullptr, d.ctx->buffer_pool);
    EXPECT_TRUE(no_sessions()) << sessions();
  }
};

TEST_F(DecoderSessions, OpenSendsTheGoldenBlockAndCloses)
{
  const std::string path = state_dir() + "/trace.txt";
  ASSERT_EQ("ok", ctl("trace " + path));
  const snapshot before = snapshot::now();
  uint32_t sid;
  {
    decoder d(NI_CODEC_FORMAT_H264, 1920, 1080);
    ASSERT_EQ(0, d.open());
    // Kept outside the decoder's scope, because the close resets the id and the trace is read only
    // afterwards.
    sid = d.ctx->session_id;
    std::vector<uint8_t> got = unhex(ctl("config " + sid_arg(d)));
    ASSERT_EQ(4096u, got.size());
    // The golden block is given without its tail; the padding demands that the remaining bytes up
    // to 4096 are zero.
    std::vector<uint8_t> golden = dec_golden::block_1080p25();
    golden.resize(4096, 0);
    EXPECT_EQ(golden, got);
    EXPECT_EQ(0, d.close());
    EXPECT_EQ(0, d.close()); // a second close is harmless
    expect_released(d, before);
  }
  ctl("trace off");
  std::string ops, settings;
  for (const wire_line &w : session_wire(path, sid))
  {
    // The settings entry carries its values inside the operation name, so it is recognised by its
    // prefix and kept apart from the list of operations.
    if (w.op.rfind("settings,", 0) == 0)
      settings = w.op;
    else
      ops += w.op + " ";
  }
  // The card's own reading of the block.
  for (const char *s : {"fps=25/1", "max_packet_size=1572864", "out0=on", "out1=off", "source=1920x1080",
                        "out0_crop=1:1920x1080+0+0", "ec_policy=4"})
    EXPECT_NE(std::string::npos, settings.find(s)) << s << " in " << settings;
  // Firmware from "62" on gets one more message between the keep-alive timeout and the
  // configuration, so the expected list depends on the card under test.
  const bool librev = ni_cmp_fw_api_ver(cards().at(0).fw.c_str(), "62") >= 0;
  EXPECT_EQ(std::string("kat ") + (librev ? "librev " : "") + "config close ", ops);
}

TEST_F(DecoderSessions, FailedOpensLeaveNothingBehind)
{
  struct row
  {
    const char *name, *ctl;
    int want;
  } rows[] = {
      {"refused", "refuse 0", NI_RETCODE_ERROR_INVALID_SESSION},
      {"open transfer fails", "fail 0 open", NI_RETCODE_ERROR_NVME_CMD_FAILED},
      {"keep-alive timeout fails", "fail 0 kat", NI_RETCODE_FAILURE},
      {"library revision fails", "fail 0 librev", NI_RETCODE_FAILURE},
      {"configuration write fails", "fail 0 config", NI_RETCODE_ERROR_INVALID_SESSION},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    const snapshot before = snapshot::now();
    decoder d;
    ASSERT_EQ("ok", ctl(r.ctl));
    EXPECT_EQ(r.want, d.open());
    expect_released(d, before);
    ctl("refuse 0 0");
  }
}

// A DDR priority of 0 or more goes to the card after the configuration, as
// a u32 at byte 0; -1, the default, sends nothing. A failed command fails the
// open like its other commands. Firmware below "6e" refuses the mode in the
// configuration, before any of it.
TEST_F(DecoderSessions, DdrPriorityIsSentWhenSet)
{
  const bool supported = ni_cmp_fw_api_ver(cards().at(0).fw.c_str(), "6e") >= 0;
  for (int mode : {-1, 0, 3})
  {
    SCOPED_TRACE(mode);
    const std::string path = state_dir() + "/trace" + std::to_string(mode) + ".txt";
    ASSERT_EQ("ok", ctl("trace " + path));
    decoder d;
    d.p->ddr_priority_mode = mode;
    const int rc = d.open();
    EXPECT_EQ(0, d.close());
    ctl("trace off");
    std::string ops;
    uint32_t sent = 0xFFFFFFFFu;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
    {
      const std::string op = field(line, "op");
      if (op == "kat" || op == "librev" || op == "config" || op == "ddr" || op == "close")
        ops += op + " ";
      if (op == "ddr")
        sent = le32(field(line, "data"));
    }
    if (mode >= 0 && !supported)
    {
      EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, rc);
      EXPECT_EQ(std::string::npos, ops.find("ddr")) << ops;
      continue;
    }
    ASSERT_EQ(0, rc);
    const bool librev = ni_cmp_fw_api_ver(cards().at(0).fw.c_str(), "62") >= 0;
    EXPECT_EQ(std::string("kat ") + (librev ? "librev " : "") + "config " + (mode >= 0 ? "ddr " : "") + "close ",
              ops);
    EXPECT_EQ(mode >= 0 ? (uint32_t)mode : 0xFFFFFFFFu, sent);
  }
  if (!supported)
    return;
  const snapshot before = snapshot::now();
  decoder d;
  d.p->ddr_priority_mode = 1;
  ASSERT_EQ("ok", ctl("fail 0 ddr"));
  EXPECT_EQ(NI_RETCODE_FAILURE, d.open());
  expect_released(d, before);
}

// A status the card gives the configuration makes the open fail with -5,
// whatever the status; the instance is closed again.
TEST_F(DecoderSessions, RefusedConfigurationFailsTheOpen)
{
  for (uint32_t status : {774u, 1022u})
  {
    SCOPED_TRACE(status);
    const snapshot before = snapshot::now();
    decoder d;
    // The fault must be armed between the moment the session gets its id and the configuration
    // write. Slowing the card leaves time for that, while the open runs in a thread of its own.
    ASSERT_EQ("ok", ctl("delay 0 20000"));
    // Starts at a value the test does not expect, so an open that stored nothing cannot pass.
    std::atomic<int> rc{1};
    std::thread opener([&] { rc = d.open(); });
    bool armed = false;
    auto t0 = steady_clock::now();
    // The time limit ends the loop if the session never appears, and the ASSERT below then reports
    // it.
    while (!armed && steady_clock::now() - t0 < seconds(3))
    {
      std::istringstream in(sessions());
      std::string line;
      std::getline(in, line);
      // The heading has been read off; the other lines begin with the session id, where stoul
      // stops at the first character that is no digit.
      while (std::getline(in, line))
        armed = ctl("status 0 " + std::to_string(std::stoul(line)) + " " + std::to_string(status) + " config") == "ok";
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Comes before the ASSERT, because leaving the test with a joinable thread would terminate the
    // process. It also makes sure the result has been stored.
    opener.join();
    ctl("delay 0 0");
    ASSERT_TRUE(armed);
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, rc.load());
    expect_released(d, before);
  }
}

TEST_F(DecoderSessions, FramingOnTheWire)
{
  const std::string path = state_dir() + "/trace.txt";
  ASSERT_EQ("ok", ctl("trace " + path));
  decoder d;
  ASSERT_EQ(0, d.open());
  const uint32_t sid = d.ctx->session_id;
  // The length message carries the exact size, while the data goes in whole 4096-byte blocks: 1000
  // is sent as 4096, 5000 as 8192, and 4096 stays as it is.
  const uint32_t sizes[] = {1000, 5000, 4096};
  for (size_t i = 0; i < 3; i++)
  {
    packet p(sizes[i]);
    p.p.start_of_stream = i == 0;
    EXPECT_EQ((int)sizes[i], d.write(&p.p));
  }
  // No data: the wire shows a length of 0 followed by the end-of-stream message, and no write.
  packet eos(0);
  eos.p.end_of_stream = 1;
  EXPECT_EQ(0, d.write(&eos.p));
  EXPECT_EQ(1u, d.ctx->ready_to_close);
  EXPECT_EQ(0, d.close());
  ctl("trace off");

  std::vector<std::string> seen;
  std::vector<uint32_t> lengths;
  std::vector<uint64_t> data_lens;
  for (const wire_line &w : session_wire(path, sid))
  {
    if (w.op == "writelen")
      lengths.push_back(le32(w.data));
    if (w.op == "write")
      data_lens.push_back(w.len);
    if (w.op == "sos" || w.op == "eos" || w.op == "write" || w.op == "writelen")
      seen.push_back(w.op);
  }
  // Start of stream goes between the first length and its data; later packets are just a length
  // and the data.
  const std::vector<std::string> want_ops = {"writelen", "sos", "write", "writelen", "write",
                                             "writelen", "write", "writelen", "eos"};
  EXPECT_EQ(want_ops, seen);
  EXPECT_EQ((std::vector<uint32_t>{1000, 5000, 4096, 0}), lengths);
  EXPECT_EQ((std::vector<uint64_t>{4096, 8192, 4096}), data_lens);
}

TEST_F(DecoderSessions, FaultsAfterAWrite)
{
  // A status after the write length, and EIO on the packet window.
  struct row
  {
    const char *name;
    // A plain function pointer, which the lambdas convert to because they capture nothing. They
    // get the "card session" text as an argument; the row that fails a whole card's window takes
    // just its first character, the card number.
    std::string (*arm)(const std::string &sid);
    int want;
  } rows[] = {
      {"status 774 on the write length", [](const std::string &s) { return "status " + s + " 774 writelen"; },
       NI_RETCODE_INVALID_PARAM},
      {"status 775 on the data", [](const std::string &s) { return "status " + s + " 775 write"; },
       NI_RETCODE_ERROR_STREAM_ERROR},
      {"EIO on the packet window", [](const std::string &s) { return "fail " + s.substr(0, 1) + " write"; },
       NI_RETCODE_FAILURE},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    const snapshot before = snapshot::now();
    decoder d;
    ASSERT_EQ(0, d.open());
    packet p(3000);
    p.p.start_of_stream = 1;
    ASSERT_EQ("ok", ctl(r.arm(sid_arg(d))));
    EXPECT_EQ(r.want, d.write(&p.p));
    // A write that failed must leave a session that still closes normally.
    EXPECT_EQ(0, d.close());
    expect_released(d, before);
  }
}

// A start- or end-of-stream command that fails fails the write with the
// check's code; the packet takes no ring slot and no decode time.
TEST_F(DecoderSessions, FailedStreamMarksTakeNoSlot)
{
  struct row
  {
    const char *name;
    const char *verb, *what; // "fail 0 <what>" or "status <card session> 774 <what>"
    bool eos;
    int want;
  } rows[] = {
      {"EIO on start of stream", "fail", "sos", false, NI_RETCODE_FAILURE},
      {"status 774 on start of stream", "status", "sos", false, NI_RETCODE_INVALID_PARAM},
      {"EIO on end of stream", "fail", "eos", true, NI_RETCODE_FAILURE},
      {"status 774 on end of stream", "status", "eos", true, NI_RETCODE_INVALID_PARAM},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    decoder d;
    ASSERT_EQ(0, d.open());
    if (r.eos)
    {
      packet first(1000);
      first.p.start_of_stream = 1;
      ASSERT_EQ(1000, d.write(&first.p));
    }
    const int32_t slots = d.ctx->pkt_index;
    const uint32_t times = d.ctx->dts_queue->list.count;
    packet p(r.eos ? 0 : 2000);
    p.p.start_of_stream = !r.eos;
    p.p.end_of_stream = r.eos;
    const std::string arm = std::string(r.verb) == "fail" ? std::string("fail 0 ") + r.what
                                                          : "status " + sid_arg(d) + " 774 " + r.what;
    ASSERT_EQ("ok", ctl(arm));
    EXPECT_EQ(r.want, d.write(&p.p));
    EXPECT_EQ(slots, d.ctx->pkt_index);
    EXPECT_EQ(times, d.ctx->dts_queue->list.count);
    EXPECT_EQ(0u, d.ctx->ready_to_close);
    EXPECT_EQ(0, d.close());
  }
}

// A close command that fails: -4, and the session is forgotten and its host
// state released all the same.
TEST_F(DecoderSessions, FailedCloseCommandStillReleases)
{
  const snapshot before = snapshot::now();
  decoder d;
  ASSERT_NO_FATAL_FAILURE(open_and_start(d));
  ASSERT_EQ("ok", ctl("fail 0 close"));
  EXPECT_EQ(NI_RETCODE_ERROR_NVME_CMD_FAILED, d.close());
  EXPECT_EQ(before.fds, snapshot::now().fds);
  EXPECT_EQ(before.threads, library_threads_when(before.threads));
  EXPECT_EQ(NI_INVALID_SESSION_ID, d.ctx->session_id);
  EXPECT_EQ(nullptr, d.ctx->p_all_zero_buf);
  EXPECT_EQ(nullptr, d.ctx->p_leftover);
  EXPECT_EQ(nullptr, d.ctx->dts_queue);
  EXPECT_EQ(nullptr, d.ctx->buffer_pool);
  EXPECT_EQ(0, d.close()); // nothing left to close
}

// A stream error the card reports on the read's query fails the read with
// -66 (the statistic-info query from firmware "65", buffer info below).
TEST_F(DecoderSessions, StreamErrorOnTheReadsQuery)
{
  decoder d;
  ASSERT_NO_FATAL_FAILURE(open_and_start(d));
  const bool statinfo = ni_cmp_fw_api_ver(cards().at(0).fw.c_str(), "65") >= 0;
  ASSERT_EQ("ok", ctl("status " + sid_arg(d) + " 775 " + (statinfo ? "statinfo" : "bufinfo")));
  ni_session_io_t io{};
  EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, ni_device_session_read(d.ctx, &io, NI_DEVICE_TYPE_DECODER));
  EXPECT_EQ(0u, d.ctx->frame_num);
  EXPECT_EQ(0, d.close());
}

TEST_F(DecoderSessions, StalledInputGivesUpThenFails)
{
  const snapshot before = snapshot::now();
  decoder d;
  ASSERT_NO_FATAL_FAILURE(open_and_start(d));
  ASSERT_EQ("ok", ctl("nospace " + sid_arg(d) + " hold"));
  packet p(2000);
  EXPECT_EQ(0, d.write(&p.p));
  EXPECT_EQ(512, d.ctx->status);
  EXPECT_EQ(2000u, d.ctx->required_buf_size);
  EXPECT_EQ(1u, d.ctx->max_retry_fail_count[0]);
  EXPECT_EQ(2000u, p.p.data_len); // not taken
  d.ctx->max_retry_fail_count[0] = NI_DEC_WRITE_MAX_GIVE_UPS;
  EXPECT_EQ(NI_RETCODE_FAILURE, d.write(&p.p));
  ASSERT_EQ("ok", ctl("nospace " + sid_arg(d) + " release"));
  EXPECT_EQ(2000, d.write(&p.p));
  EXPECT_EQ(0u, d.ctx->max_retry_fail_count[0]);
  EXPECT_EQ(0, d.ctx->status);
  EXPECT_EQ(0, d.close());
  expect_released(d, before);
}

TEST_F(DecoderSessions, DroppedSessionFailsTheWriteAndCloses)
{
  const snapshot before = snapshot::now();
  decoder d;
  ASSERT_NO_FATAL_FAILURE(open_and_start(d));
  ASSERT_EQ("ok", ctl("drop " + sid_arg(d)));
  packet q(1000);
  // Whether the write or the keep-alive thread notices first, the write fails.
  EXPECT_LT(d.write(&q.p), 0);
  d.close();
  expect_released(d, before);
}

// A reply larger than the frame buffer is refused before a byte moves.
TEST_F(DecoderSessions, OversizedReplyFailsTheRead)
{
  decoder d;
  ASSERT_NO_FATAL_FAILURE(open_and_start(d));
  // As after a first picture of 176x144.
  d.ctx->actual_video_width = 176;
  d.ctx->active_video_width = 256;
  d.ctx->active_video_height = 144;
  d.ctx->bit_depth_factor = 1;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(d.ctx, 2, 176, 144, 1, 1));
  ni_session_io_t io{};
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(d.ctx->dec_fme_buf_pool, &io.data.frame, 1, 176, 144, 1, 1, 1));
  ASSERT_EQ("ok", ctl("queue " + sid_arg(d) + " 8000000"));
  EXPECT_EQ(NI_RETCODE_FAILURE, ni_device_session_read(d.ctx, &io, NI_DEVICE_TYPE_DECODER));
  ni_decoder_frame_buffer_free(&io.data.frame);
  EXPECT_EQ(0, d.close());
}

} // namespace
