// Pictures and packets of encoder sessions on a simulated card: what goes
// over the wire, back-pressure, and faults injected through ctl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "encoder_fixture.h"
#include "ni_device_api.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

// Yields the sum that the card's "last" answer prints after fnv=, so a test can compare a transfer
// without fetching its bytes. The product wraps at 64 bits by design, and an empty input gives the
// start value.
uint64_t fnv1a(const uint8_t *p, size_t n)
{
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++)
    h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// A packed 8-bit 4:2:0 picture in a page-aligned buffer, whole blocks long.
struct picture
{
  int w, h;
  size_t size;
  uint8_t *bytes;
  picture(int w_, int h_, uint8_t seed) : w(w_), h(h_), size(size_t(w_) * h_ * 3 / 2)
  {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 256x144
    // takes 55296 bytes, which becomes 14 blocks or 57344. Only the first size bytes are filled
    // below; the tail stays unset.
    bytes = static_cast<uint8_t *>(aligned_alloc(4096, (size + 4095) / 4096 * 4096));
    // Values wrap at 256, and two pictures of one size with different seeds differ in every byte,
    // so a stale picture cannot pass for the current one.
    for (size_t i = 0; i < size; i++)
      bytes[i] = uint8_t(i * 11 + seed);
  }
  ~picture() { free(bytes); }
  // The destructor frees bytes, so a copy would free the same block twice.
  picture(const picture &) = delete;
  picture &operator=(const picture &) = delete;
};

// A frame record for one write of a picture, freed with what it holds.
struct frame
{
  ni_frame_t f{};
  // Takes only the dimensions from pic and keeps no pointer to it, so the picture may be gone
  // before the frame is. The samples are handed over separately at the write.
  frame(const picture &pic, int64_t pts, bool first)
  {
    f.video_width = uint32_t(pic.w);
    f.video_height = uint32_t(pic.h);
    f.pts = f.dts = pts;
    f.start_of_stream = first ? 1 : 0;
  }
  ~frame() { ni_frame_buffer_free(&f); }
};

std::vector<std::string> trace_ops(const std::string &path)
{
  std::vector<std::string> ops;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
  {
    const size_t at = line.find(" op=");
    // Skips the four characters of " op=" and takes the text up to the next space: "x op=write
    // len=5" has at = 1 and the space at 10, so 5 characters, "write". With no later space the
    // count becomes huge and substr stops at the end of the line.
    if (at != std::string::npos)
      ops.push_back(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
  }
  return ops;
}

class EncoderData : public SimTest
{
protected:
  void SetUp() override
  {
    SimTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here.
    if (IsSkipped() || HasFatalFailure())
      return;
    ni_log_set_level(NI_LOG_NONE);
  }
  // Puts the session id between the verb and its arguments: for session 5, on(e, "hold", "on")
  // sends "hold 0 5 on". The id is read at each call, so the session must be open.
  std::string on(const encoder &e, const std::string &verb, const std::string &rest = "")
  {
    return ctl(verb + " 0 " + std::to_string(e.ctx->session_id) + (rest.empty() ? "" : " " + rest));
  }
};

TEST_F(EncoderData, PicturesGoInOneTransferEach)
{
  // Taken before the encoder exists; the inner block destroys it before the counts are compared.
  const snapshot before = snapshot::now();
  {
    encoder e(NI_CODEC_FORMAT_H264, 352, 288);
    ASSERT_EQ(0, e.open());
    const std::string path = state_dir() + "/trace.txt";
    ASSERT_EQ("ok", ctl("trace " + path));
    int ls[3], hs[3];
    ni_get_hw_yuv420p_dim(352, 288, 1, 0, ls, hs);
    // The planes count with the strides and heights the library reports, not the packed 352x288
    // size. The write returns this sum, while the card receives it rounded up to whole 4096-byte
    // blocks.
    const int size = ls[0] * hs[0] + ls[1] * hs[1] + ls[2] * hs[2] + 72;
    for (int i = 0; i < 3; i++)
    {
      picture pic(352, 288, uint8_t(i));
      frame fr(pic, 1000 * i, i == 0);
      ASSERT_EQ(size, ni_enc_write_from_yuv_buffer(e.ctx, &fr.f, pic.bytes)) << "picture " << i;
      const size_t sent = (size_t(size) + 4095) / 4096 * 4096;
      // The hash covers the library's own buffer, padding included, rather than pic.bytes. It
      // proves that the buffer arrived unchanged, not that the picture was copied into it
      // correctly.
      char want[64];
      snprintf(want, sizeof want, "ok op=write len=%zu fnv=%016llx", sent,
               static_cast<unsigned long long>(fnv1a(static_cast<const uint8_t *>(fr.f.p_buffer), sent)));
      EXPECT_EQ(want, on(e, "last")) << "picture " << i;
    }
    EXPECT_EQ(3u, e.ctx->frame_num);
    frame end(picture(352, 288, 0), 3000, false);
    // A null source ends the stream. Here 0 is the expected result, whereas for a picture 0 means
    // that the card had no room.
    EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(e.ctx, &end.f, nullptr));
    EXPECT_EQ(1u, e.ctx->ready_to_close);
    ctl("trace off");

    // Start of stream before the first picture only; one window write per
    // picture; end of stream last.
    std::vector<std::string> seen;
    // "meta" is kept so that a separate metadata transfer would break the expected list; other
    // operations are ignored.
    for (const std::string &op : trace_ops(path))
      if (op == "sos" || op == "eos" || op == "write" || op == "meta")
        seen.push_back(op);
    EXPECT_EQ((std::vector<std::string>{"sos", "write", "write", "write", "eos"}), seen);
    EXPECT_EQ(0, e.close());
  }
  EXPECT_EQ(before.fds, snapshot::now().fds);
  EXPECT_EQ(before.threads, library_threads_when(before.threads));
}

// Whatever an earlier session left in the source-copy entries, an open
// leaves every one free and waiting for a picture.
TEST_F(EncoderData, OpenEmptiesTheSourceCopies)
{
  encoder e(NI_CODEC_FORMAT_H264, 256, 144);
  // Dirties every entry first, so the check after the open cannot pass merely because the entries
  // were untouched.
  for (ni_input_frame_t &c : e.ctx->input_frame_fifo)
    c.state = NI_INPUT_FRAME_MEASURED;
  ASSERT_EQ(0, e.open());
  for (const ni_input_frame_t &c : e.ctx->input_frame_fifo)
  {
    EXPECT_EQ(nullptr, c.p_buffer);
    EXPECT_EQ(NI_INPUT_FRAME_WAITING, c.state);
  }
  EXPECT_EQ(0, e.close());
}

TEST_F(EncoderData, NoRoomThenTheSamePictureGoes)
{
  encoder e(NI_CODEC_FORMAT_H265, 256, 144);
  ASSERT_EQ(0, e.open());
  ni_packet_t pkt{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, 4096));
  auto *io = reinterpret_cast<ni_session_io_t *>(&pkt);
  ASSERT_GT(ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER), 0) << "the stream header";
  // The read leaves pkt_num for the caller to move off 0 once the header has been taken.
  e.ctx->pkt_num = 1;
  // The card keeps its output to itself, so the only way out is the wait.
  ASSERT_EQ("ok", on(e, "hold", "on"));
  picture first(256, 144, 4);
  frame one(first, 0, true);
  ASSERT_GT(ni_enc_write_from_yuv_buffer(e.ctx, &one.f, first.bytes), 0);

  picture pic(256, 144, 5);
  frame fr(pic, 40, false);
  // The card's record of its last transfer, taken before the refusal; the same text afterwards
  // shows that no new one was made.
  const std::string sent_before = on(e, "last");
  ASSERT_EQ("ok", on(e, "nospace", "hold"));
  // A full card is reported as 0, not as an error code; the reason is in status, and frame_num
  // stays at 1.
  EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(e.ctx, &fr.f, pic.bytes));
  EXPECT_EQ(NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL, e.ctx->status);
  EXPECT_EQ(1u, e.ctx->frame_num);
  EXPECT_EQ(sent_before, on(e, "last")) << "nothing of the picture was sent";

  // The blocked writer makes the read wait for output, then give up.
  EXPECT_EQ(NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE, ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER));
  ni_packet_buffer_free(&pkt);

  ASSERT_EQ("ok", on(e, "nospace", "release"));
  ASSERT_EQ("ok", on(e, "hold", "off"));
  // Offers the same frame record and samples again. Success clears status and only now counts the
  // picture.
  EXPECT_GT(ni_enc_write_from_yuv_buffer(e.ctx, &fr.f, pic.bytes), 0);
  EXPECT_EQ(0, e.ctx->status);
  EXPECT_EQ(2u, e.ctx->frame_num);
}

TEST_F(EncoderData, FaultsGiveTheirCodesAndLeakNothing)
{
  const snapshot before = snapshot::now();
  {
    encoder e(NI_CODEC_FORMAT_H264, 256, 144);
    // A keep-alive check between an armed fault and the write would take the statistics fault:
    // wait for the first check, which follows the open, and leave 33 s to the next.
    e.ctx->keep_alive_timeout = 100;
    const std::string trace = state_dir() + "/keepalive.trace";
    ASSERT_EQ("ok", ctl("trace " + trace));
    ASSERT_EQ(0, e.open());
    const std::string sid = std::to_string(e.ctx->session_id);
    // Rereads the trace from its start on each call and wants a keepalive line of this session
    // followed by a stats line. A stats line before the ping does not count.
    auto checked = [&] {
      std::ifstream in(trace);
      bool pinged = false;
      for (std::string l; std::getline(in, l);)
      {
        // The spaces on both sides keep session 5 from matching session 51.
        if (l.find(" session=" + sid + " ") == std::string::npos)
          continue;
        if (l.find(" op=keepalive ") != std::string::npos)
          pinged = true;
        else if (pinged && l.find(" op=stats ") != std::string::npos)
          return true;
      }
      return false;
    };
    // Polls for at least two seconds in all before giving up, since the check runs on another
    // thread.
    for (int i = 0; i < 1000 && !checked(); ++i)
      usleep(2000);
    ASSERT_TRUE(checked()) << "the keep-alive thread's first check";
    ASSERT_EQ("ok", ctl("trace off"));

    // Reads first, while the stream header is all the card has queued.
    ni_packet_t pkt{};
    ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, 4096));
    auto *io = reinterpret_cast<ni_session_io_t *>(&pkt);
    // The fault hits one read and does not consume the header, so the next read still returns it.
    ASSERT_EQ("ok", ctl("fail 0 read " + sid));
    EXPECT_EQ(NI_RETCODE_FAILURE, ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER)) << "EIO on the packet window";
    EXPECT_GT(ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER), 0) << "the header is still there";
    e.ctx->pkt_num = 1;
    // Output that is no packet: its header sizes do not fit.
    ASSERT_EQ("ok", on(e, "queue", "5000"));
    EXPECT_EQ(NI_RETCODE_FAILURE, ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER)) << "patterned output";

    picture pic(256, 144, 9);
    struct row
    {
      const char *what;
      std::string verb, rest;
      int expect;
    };
    // The two verbs order their arguments differently: "fail" takes the operation and then the
    // session, "status" the session first. Each row therefore spells out everything after the card
    // number.
    const row rows[] = {
      {"EIO on the frame window", "fail", "write " + sid, NI_RETCODE_FAILURE},
      {"EIO on a statistics read", "fail", "stats " + sid, NI_RETCODE_FAILURE},
      {"stream error after the transfer", "status", sid + " 775 write", NI_RETCODE_ERROR_STREAM_ERROR},
      {"resources short after the transfer", "status", sid + " 1022 write", NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE},
    };
    bool first = true;
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      ASSERT_EQ("ok", ctl(r.verb + " 0 " + r.rest));
      frame fr(pic, 7, first);
      const uint64_t frames = e.ctx->frame_num;
      // Both counts are taken before the failing write, because a refused picture must change
      // neither; a dts left behind would have no picture to belong to.
      const uint32_t queued = e.ctx->dts_queue->list.count;
      EXPECT_EQ(r.expect, ni_enc_write_from_yuv_buffer(e.ctx, &fr.f, pic.bytes));
      EXPECT_EQ(frames, e.ctx->frame_num);
      EXPECT_EQ(queued, e.ctx->dts_queue->list.count) << "no dts for a picture the caller keeps";
      // The failed write may already have dealt with the start of stream, so the next frame takes
      // over whatever flag was left in the record.
      first = fr.f.start_of_stream != 0;
      // The session goes on.
      frame again(pic, 8, first);
      EXPECT_GT(ni_enc_write_from_yuv_buffer(e.ctx, &again.f, pic.bytes), 0);
      first = false;
    }

    // This has to come last: the failing write sets the session id to invalid, after which ctl can
    // no longer address the session and reads are refused.
    ASSERT_EQ("ok", on(e, "drop"));
    frame fr(pic, 9, false);
    EXPECT_EQ(NI_RETCODE_FAILURE, ni_enc_write_from_yuv_buffer(e.ctx, &fr.f, pic.bytes));
    EXPECT_EQ(NI_INVALID_SESSION_ID, e.ctx->session_id);
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_device_session_read(e.ctx, io, NI_DEVICE_TYPE_ENCODER));
    ni_packet_buffer_free(&pkt);
    // The result is not compared, unlike after a normal end of stream, as the session is already
    // gone. Descriptors and threads must still return to their earlier counts.
    e.close();
  }
  EXPECT_EQ(before.fds, snapshot::now().fds);
  EXPECT_EQ(before.threads, library_threads_when(before.threads));
}

} // namespace
