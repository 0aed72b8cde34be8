// Encoder session write and read against a sparse-file device: the frame
// metadata record, the transfers of a picture, the space wait, the packet
// metadata header in each firmware form and the read's waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ni_device_api_priv.h"
#include "ni_encoder_session.h"
#include "ni_nvme.h"
#include "sparse_device.h"

namespace {

// The tests drive the encoder session's write and read calls against a sparse file that stands for
// the device. The fixture plants the records that the library's queries read, the call under test
// does its transfers on the same file, and the test then inspects the file, the return code and
// the context's counters. A block is marked before a call so that a transfer to it shows
// afterwards. Packet header tests skip the transfers and hand ni_enc_take_packet a header built in
// memory. Each test makes its own fixture, so counters, queued decode times and planted records do
// not carry over.
constexpr uint32_t kSid = 0x13;
// The two halves differ (5 high, 7 low), so a query that mixed them up would not match what
// stats() plants.
constexpr uint64_t kTs = 0x0000000500000007ull;
constexpr uint32_t kEnc = NI_DEVICE_TYPE_ENCODER;

// Copies the bytes out instead of casting the pointer, so an offset needs no alignment. T decides
// how many bytes are compared, so it must be the width of the field in the record.
template <typename T> T at(const uint8_t *p, size_t off)
{
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

// Counterpart of at(). Callers spell T out because a plain literal would otherwise be written at
// its own width: the 8-byte pts field needs set<int64_t>.
template <typename T> void set(uint8_t *p, size_t off, T v)
{
  memcpy(p + off, &v, sizeof v);
}

// An open encoder session on a sparse device: statistics that match the
// session, and the session's timestamp tables.
struct enc_session
{
  // Must stay declared ahead of ctx: members are initialised in declaration order, and ctx is
  // copied out of b.
  bound_context b;
  ni_session_context_t *ctx;
  std::unique_ptr<ni_xcoder_params_t> p{new ni_xcoder_params_t};

  // The defaults give an H.264 session of 256x128, the size of struct picture, on firmware that
  // takes the newest branch of each form. Tests of the older forms pass another firmware string.
  explicit enc_session(const char *fw = "5706sT", int codec = NI_CODEC_FORMAT_H264)
    : b(kSid, kTs, fw), ctx(b.ctx)
  {
    EXPECT_EQ(0, ni_encoder_init_default_params(p.get(), 30, 1, 1000000, 256, 128,
                                                 static_cast<ni_codec_format_t>(codec)));
    ctx->p_session_config = p.get();
    ctx->device_type = kEnc;
    ctx->codec_format = static_cast<uint32_t>(codec);
    ctx->pixel_format = NI_PIX_FMT_YUV420P;
    ctx->bit_depth_factor = 1;
    ctx->src_bit_depth = 8;
    // Tested from newest to oldest, because a newer firmware also satisfies the older conditions.
    // "5706sT" gets 112, "57062" gets 48 and "57061" falls through to 32.
    ctx->meta_size = ni_fw_api_at_least(ctx, "6rc") ? 112 : ni_fw_api_at_least(ctx, "6p") ? 88
                     : ni_fw_api_at_least(ctx, "62")                                       ? 48
                                                                                           : 32;
    void *zero = nullptr;
    EXPECT_EQ(0, ni_alloc_zeroed_page_buffer(&zero, NI_DATA_BUFFER_LEN));
    ctx->p_all_zero_buf = static_cast<uint8_t *>(zero);
    EXPECT_EQ(0, ni_timestamp_init(ctx, &ctx->pts_table, "enc_pts"));
    EXPECT_EQ(0, ni_timestamp_init(ctx, &ctx->dts_queue, "enc_dts"));
    // The starting state is an idle, healthy device: status 0, 128 MiB of write space and nothing
    // to read. Tests change only the part they are about.
    stats(0);
    space(128u << 20, 0);
  }
  // The body runs before the members are destroyed, so the close still finds the parameters and
  // the bound device alive.
  ~enc_session()
  {
    ctx->session_id = NI_INVALID_SESSION_ID; // no close command to answer
    ni_encoder_session_close(ctx, 0);
  }

  // The record stays at kSid's address whatever sid is; only the id inside it changes. Passing
  // kSid + 1 therefore plays a card that no longer knows the session.
  void stats(uint32_t status, uint32_t sid = kSid)
  {
    ni_session_stats_t s;
    memset(&s, 0, sizeof s);
    s.ui16SessionId = static_cast<uint16_t>(sid);
    s.ui32LastTransactionCompletionStatus = status;
    s.ui32Session_timestamp_high = static_cast<uint32_t>(kTs >> 32);
    s.ui32Session_timestamp_low = static_cast<uint32_t>(kTs);
    b.dev.put(ni_addr_session_stats(kSid, kEnc), s);
  }
  // Write space and bytes ready, in the statistic-info record and the
  // buffer-info replies alike; status is the record's completion status.
  void space(uint32_t write, uint32_t ready, uint32_t status = 0)
  {
    // Both query forms are planted so that a test need not care which one its firmware uses. The
    // buffer-info replies hold only a size, so a failure in that form has to be planted through
    // stats() instead.
    ni_session_statistic_t st;
    memset(&st, 0, sizeof st);
    st.ui32WrBufAvailSize = write;
    st.ui32RdBufAvailSize = ready;
    st.ui32LastTransactionCompletionStatus = status;
    st.ui16SessionId = kSid;
    b.dev.put(ni_addr_statistic_info(kSid, kEnc), st);
    b.dev.put(ni_addr_buffer_info(kSid, kEnc, NI_BUF_INFO_WRITE), write);
    b.dev.put(ni_addr_buffer_info(kSid, kEnc, NI_BUF_INFO_WRITE_BY_EP), write);
    b.dev.put(ni_addr_buffer_info(kSid, kEnc, NI_BUF_INFO_READ), ready);
  }
  void flushed(bool on)
  {
    ni_stream_info_record_t si;
    memset(&si, 0, sizeof si);
    si.is_flushed = on ? 1 : 0;
    b.dev.put(ni_addr_stream_info(kSid, kEnc), si);
  }
  // Fills the block with a value the tests' transfers do not start with, which is what written()
  // relies on. Call it after any setup write whose transfer should not be counted.
  void mark(uint32_t lba)
  {
    std::vector<uint8_t> ff(NI_DATA_BUFFER_LEN, 0xFF);
    b.dev.put(lba, ff.data(), ff.size());
  }
  // Looks at the first byte only, so it needs a mark() beforehand: an untouched hole in a sparse
  // file reads as zero and would pass for written.
  bool written(uint32_t lba) const { return b.dev.get(lba)[0] != 0xFF; }
  // Reads the file directly at the block's byte offset, so the length is free to span many blocks.
  // A short read fails the expectation.
  std::vector<uint8_t> read_back(uint32_t lba, size_t n) const
  {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(ssize_t(n), pread(b.dev.fd(), v.data(), n, off_t(ni_addr_byte_offset(lba))));
    return v;
  }
  // Writes raw bytes of any length from the block's start, used to lay a whole packet where the
  // read will fetch it.
  void plant(uint32_t lba, const std::vector<uint8_t> &bytes)
  {
    EXPECT_EQ(ssize_t(bytes.size()), pwrite(b.dev.fd(), bytes.data(), bytes.size(), off_t(ni_addr_byte_offset(lba))));
  }
};

// A packed 256x128 8-bit planar picture in a page-aligned buffer.
struct picture
{
  static constexpr int w = 256, h = 128;
  static constexpr size_t size = w * h * 3 / 2;
  // aligned_alloc wants a size that is a multiple of the alignment: 53248 is 13 pages, while the
  // picture's 49152 bytes fill exactly 12.
  uint8_t *bytes = static_cast<uint8_t *>(aligned_alloc(4096, 53248));
  explicit picture(uint8_t seed = 0)
  {
    // Neighbouring bytes differ, so a shifted copy fails a comparison, and the seed tells one
    // picture from the next. The seeds used here also keep the first byte away from the 0xFF of
    // mark().
    for (size_t i = 0; i < size; i++)
      bytes[i] = uint8_t(i * 7 + seed);
  }
  ~picture() { free(bytes); }
};

// Lines of the captured log that hold the text.
size_t lines_with(const log_capture &logs, const std::string &text)
{
  // Counts messages, not occurrences: a message that holds the text twice still adds one.
  size_t n = 0;
  for (const std::string &t : logs.texts())
    n += t.find(text) != std::string::npos;
  return n;
}

// Leaves the plane pointers and buffer empty, so the write has to set up the frame's own buffer. A
// test that lets a write allocate one frees it with ni_frame_buffer_free.
ni_frame_t frame_for(int64_t pts, bool first)
{
  ni_frame_t f{};
  f.video_width = picture::w;
  f.video_height = picture::h;
  f.pixel_format = NI_PIX_FMT_YUV420P;
  f.pts = f.dts = pts;
  f.start_of_stream = first ? 1 : 0;
  return f;
}

// Every field gets a distinct or recognisable value and the record is then checked by byte offset,
// because the layout is a contract with the firmware and not just a C struct.
TEST(FrameMetadata, RecordBytesByFirmware)
{
  struct row
  {
    const char *fw;
    uint32_t len;
  };
  for (const row r : {row{"5706P", 56}, row{"5706Q", 64}, row{"5706rc", 72}, row{"5706sT", 72}})
  {
    SCOPED_TRACE(r.fw);
    enc_session s(r.fw);
    EXPECT_EQ(r.len, ni_enc_frame_metadata_size(s.ctx));
    s.ctx->roi_avg_qp = 0x11223344;
    // At 10 bits the horizontal offset of 40 set below must come out as 20 in the 72-byte record.
    s.ctx->src_bit_depth = 10;
    s.ctx->frame_num = 4;
    ni_frame_t f{};
    f.pts = 0x0102030405060708;
    f.roi_len = 5;
    f.sei_total_len = 6;
    f.reconf_len = 96;
    f.force_key_frame = 1;
    f.ni_pict_type = 3;
    f.force_pic_qp = 33;
    f.use_cur_src_as_long_term_pic = 1;
    f.use_long_term_ref = 2;
    f.separate_start = 1;
    f.total_start_len = 9;
    f.start_len[0] = 4;
    f.start_len[1] = 5;
    f.inconsecutive_transfer = 1;
    f.horizontal_adjust_offset = 40;
    // Eight bytes longer than the longest record (72), so that a write past the end lands in the
    // filler and is seen at bytes 72 and 79.
    uint8_t m[80];
    // Filler that none of the expected values uses, so a field the call skips differs from a field
    // it sets to zero.
    memset(m, 0xAA, sizeof m);
    ni_enc_fill_frame_metadata(s.ctx, &f, m);
    for (int i : {0, 7, 16, 23, 66, 71, 72, 79})
      EXPECT_EQ(0xAA, m[i]) << "host does not write byte " << i;
    EXPECT_EQ(f.pts, at<int64_t>(m, 8));
    EXPECT_EQ(0x11223344u, at<uint32_t>(m, 24));
    EXPECT_EQ(5u, at<uint32_t>(m, 28));
    EXPECT_EQ(6u, at<uint32_t>(m, 32));
    EXPECT_EQ(96u, at<uint32_t>(m, 36));
    EXPECT_EQ(1, at<uint16_t>(m, 40));
    EXPECT_EQ(3, at<uint16_t>(m, 42));
    EXPECT_EQ(1, at<uint16_t>(m, 44));
    // The one forced QP is repeated in three 16-bit slots; the value 1 at offset 44 marks it as
    // present.
    for (int o : {46, 48, 50})
      EXPECT_EQ(33, at<uint16_t>(m, o));
    EXPECT_EQ(0, at<uint16_t>(m, 52));
    EXPECT_EQ(1, m[54]);
    EXPECT_EQ(2, m[55]);
    // Bytes 56 to 63 belong to the record only from the 64-byte form on. For the 56-byte form they
    // must keep the filler, since the host would otherwise write behind the record.
    if (r.len >= 64)
    {
      EXPECT_EQ(4, at<uint16_t>(m, 56));
      EXPECT_EQ(5, at<uint16_t>(m, 58));
      EXPECT_EQ(0, at<uint16_t>(m, 60));
      EXPECT_EQ(1, m[62]);
      EXPECT_EQ(3, m[63]);
    } else
    {
      for (int i = 56; i < 64; i++)
        EXPECT_EQ(0xAA, m[i]) << "past a 56-byte record: " << i;
    }
    if (r.len >= 72)
      EXPECT_EQ(20, at<uint16_t>(m, 64)) << "halved at 10 bits";
    else
      EXPECT_EQ(0xAAAA, at<uint16_t>(m, 64));
  }
}

// A forced picture needs both a request and a picture type. The request alone leaves offsets 40
// and 42 at zero; with type 3, the session-wide force_frame_type is enough even though the frame
// asks for nothing.
TEST(FrameMetadata, ForcedTypeNeedsAType)
{
  enc_session s;
  uint8_t m[72];
  ni_frame_t f{};
  f.force_key_frame = 1;
  memset(m, 0xAA, sizeof m);
  ni_enc_fill_frame_metadata(s.ctx, &f, m);
  EXPECT_EQ(0, at<uint16_t>(m, 40));
  EXPECT_EQ(0, at<uint16_t>(m, 42));
  EXPECT_EQ(0, at<uint16_t>(m, 44)) << "no forced QP";
  f.force_key_frame = 0;
  f.ni_pict_type = 3;
  s.ctx->force_frame_type = 1;
  ni_enc_fill_frame_metadata(s.ctx, &f, m);
  EXPECT_EQ(1, at<uint16_t>(m, 40));
  EXPECT_EQ(3, at<uint16_t>(m, 42));
  // Picture 5 is on an interval of 1, so the configured mode 1 is expected rather than the 3 that
  // pictures off the interval get.
  s.p->interval_of_psnr = 0;
  s.p->cfg_enc_params.get_psnr_mode = 1;
  s.ctx->frame_num = 5;
  ni_enc_fill_frame_metadata(s.ctx, &f, m);
  EXPECT_EQ(1, m[63]) << "an interval of 0 counts as 1";
}

// The configured mode applies when frame_num is a multiple of the interval, and 3 is sent
// otherwise: 4 of interval 2 gives 1, 3 of interval 2 gives 3, and picture 0 counts as a multiple.
TEST(FrameMetadata, ReconstructionModeOnlyOnTheIntervalsPictures)
{
  struct row
  {
    int32_t interval;
    uint64_t frame_num;
    uint8_t mode;
  };
  enc_session s;
  s.p->cfg_enc_params.get_psnr_mode = 1;
  ni_frame_t f{};
  for (const row r : {row{2, 4, 1}, row{2, 3, 3}, row{5, 0, 1}, row{5, 7, 3}, row{1, 7, 1}})
  {
    SCOPED_TRACE(std::to_string(r.frame_num) + " of interval " + std::to_string(r.interval));
    s.p->interval_of_psnr = r.interval;
    s.ctx->frame_num = r.frame_num;
    uint8_t m[72];
    memset(m, 0xAA, sizeof m);
    ni_enc_fill_frame_metadata(s.ctx, &f, m);
    EXPECT_EQ(r.mode, m[63]);
  }
}

TEST(EncoderWrite, CopyFrameGoesInOneTransferAfterStartOfStream)
{
  // One firmware for each form of the space query; the transfer itself must come out the same.
  for (const char *fw : {"5706sT", "57061"})
  {
    SCOPED_TRACE(fw);
    enc_session s(fw);
    const uint32_t window = ni_addr_frame_write_window(kSid);
    s.mark(ni_addr_start_of_stream(kSid, kEnc));
    // The transfer covers blocks 0 to 12 of the window, so block 13 is the first that must stay
    // untouched.
    s.mark(window + 13);
    picture pic;
    ni_frame_t f = frame_for(1000, true);
    // Luma 32768, two chroma planes of 8192 each and the 72-byte record make 49224 bytes, which
    // round up to 13 blocks of 4096.
    const int expect = 256 * 128 + 2 * 128 * 64 + 72;
    ASSERT_EQ(expect, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
    EXPECT_TRUE(s.written(ni_addr_start_of_stream(kSid, kEnc)));
    EXPECT_EQ(0u, f.start_of_stream);
    EXPECT_EQ(1u, s.ctx->frame_num);
    EXPECT_EQ(0, s.ctx->status);
    EXPECT_EQ(1u, s.ctx->dts_queue->list.count);
    EXPECT_EQ(0, f.separate_metadata);
    const std::vector<uint8_t> sent = s.read_back(window, 13 * 4096);
    EXPECT_EQ(0, memcmp(sent.data(), pic.bytes, 256 * 128)) << "luma rows as they are";
    EXPECT_EQ(0, memcmp(sent.data() + 256 * 128, pic.bytes + 256 * 128, 128)) << "first Cb row";
    // The planes end at 49152, where the record starts; its pts is 8 bytes in.
    EXPECT_EQ(1000, at<int64_t>(sent.data(), 49152 + 8)) << "record right behind the planes";
    EXPECT_FALSE(s.written(window + 13)) << "rounded up to whole blocks, no more";
    EXPECT_EQ(256u, s.ctx->active_video_width);
    EXPECT_EQ(128u, s.ctx->active_video_height);

    // The same record again: the buffer is reused, no start of stream.
    s.mark(ni_addr_start_of_stream(kSid, kEnc));
    // The first write allocated this buffer and cleared start_of_stream. Keeping the pointer lets
    // the test see that a second picture of the same size allocates nothing.
    void *buf = f.p_buffer;
    f.pts = f.dts = 2000;
    picture next(9);
    ASSERT_EQ(expect, ni_enc_write_from_yuv_buffer(s.ctx, &f, next.bytes));
    EXPECT_EQ(buf, f.p_buffer);
    EXPECT_FALSE(s.written(ni_addr_start_of_stream(kSid, kEnc)));
    EXPECT_EQ(2000, at<int64_t>(s.read_back(window, 13 * 4096).data(), 49152 + 8));
    ni_frame_buffer_free(&f);
  }
}

// A null plane pointer is the signal for the end of the stream here: the frame itself does not
// carry the flag. No picture is counted and no decode time queued.
TEST(EncoderWrite, EndOfStreamWithoutPlanes)
{
  enc_session s("57061");
  s.space(0, 0); // a space query would give up with status 512
  s.mark(ni_addr_end_of_stream(kSid, kEnc));
  s.mark(ni_addr_frame_write_window(kSid));
  ni_frame_t f = frame_for(0, false);
  EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(s.ctx, &f, nullptr));
  EXPECT_EQ(1u, s.ctx->ready_to_close);
  EXPECT_EQ(0u, f.end_of_stream);
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_TRUE(s.written(ni_addr_end_of_stream(kSid, kEnc)));
  EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
  EXPECT_EQ(0u, s.ctx->frame_num);
  EXPECT_EQ(0u, s.ctx->dts_queue->list.count);
}

// The picture needs 49224 bytes and the device offers 1000. Giving up returns 0, not an error, and
// the reason is left in ctx->status, so the caller can offer the same frame again.
TEST(EncoderWrite, NoRoomGivesUpThenTheSamePictureGoes)
{
  enc_session s;
  s.space(1000, 0);
  s.mark(ni_addr_frame_write_window(kSid));
  picture pic;
  ni_frame_t f = frame_for(5, true);
  log_capture logs;
  // The retry lines are only captured at trace level. The level goes back to info before the
  // second write.
  ni_log_set_level(NI_LOG_TRACE);
  EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
  EXPECT_EQ(5001u, lines_with(logs, "Enc write query retry ")) << "retries 0 to 5000";
  EXPECT_EQ(1u, lines_with(logs, "Enc write query retry 5000. "));
  EXPECT_EQ(1u, lines_with(logs, "exceeded max retries: 5000, rc=0. Available buf size 1000"));
  ni_log_set_level(NI_LOG_INFO);
  EXPECT_EQ(NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL, s.ctx->status);
  EXPECT_EQ(0u, s.ctx->frame_num);
  EXPECT_EQ(1u, f.start_of_stream) << "nothing sent, not even the start of stream";
  EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
  s.space(128u << 20, 0);
  EXPECT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes), 0);
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_EQ(1u, s.ctx->frame_num);
  ni_frame_buffer_free(&f);
}

TEST(EncoderWrite, EndOfWaitQueryFailureEndsTheWrite)
{
  enc_session s; // statistic-info space queries; the last buffer-info query is checked by the statistics
  s.space(1000, 0);
  // Only the session statistics fail. The statistic-info record still says status 0, so the
  // queries of the wait succeed and the failure appears in the closing buffer-info query.
  s.stats(775);
  s.mark(ni_addr_frame_write_window(kSid));
  picture pic;
  ni_frame_t f = frame_for(5, true);
  log_capture logs;
  ni_log_set_level(NI_LOG_TRACE);
  EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
  EXPECT_EQ(1u, lines_with(logs, "Enc write query retry 5000. ")) << "after the whole wait";
  EXPECT_EQ(0, s.ctx->status) << "no give-up";
  EXPECT_EQ(1u, f.start_of_stream);
  EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
  ni_frame_buffer_free(&f);
}

// The write's space query and the read's availability query, in either
// firmware form, end the call with the device's status.
TEST(EncoderSession, FailedSpaceQueriesEndTheCall)
{
  for (const char *fw : {"5706sT", "57061"})
  {
    SCOPED_TRACE(fw);
    enc_session s(fw);
    // From "65" on the status comes with the statistic-info record; older firmware needs it in the
    // session statistics. Planting just the one that applies shows that each form checks its own
    // source.
    if (ni_fw_api_at_least(s.ctx, "65"))
      s.space(128u << 20, 5000, 775);
    else
      s.stats(775);
    s.mark(ni_addr_frame_write_window(kSid));
    s.mark(ni_addr_start_of_stream(kSid, kEnc));
    picture pic;
    ni_frame_t f = frame_for(5, true);
    EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
    EXPECT_FALSE(s.written(ni_addr_start_of_stream(kSid, kEnc))) << "ended at the space query";
    EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
    EXPECT_EQ(0u, s.ctx->frame_num);
    // The read needs a packet with a buffer, or it would be refused for that before asking the
    // device.
    ni_packet_t pkt{};
    ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, 100));
    EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, ni_encoder_session_read(s.ctx, &pkt));
    EXPECT_EQ(0u, pkt.data_len);
    ni_packet_buffer_free(&pkt);
    ni_frame_buffer_free(&f);
  }
}

// A transfer that fails leaves the picture with the caller, and its dts with
// it: a retry must not queue it twice.
TEST(EncoderWrite, FailedTransferTakesBackItsDts)
{
  enc_session s;
  picture pic;
  ni_frame_t f = frame_for(1, true);
  ASSERT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes), 0);
  ASSERT_EQ(1u, s.ctx->dts_queue->list.count);
  // The same device, read-only: queries answer, transfers to it fail.
  const int rw = s.ctx->blk_io_handle;
  // Opening through /proc gives a new file description with its own access mode. A dup would share
  // the read-write one and the transfer would succeed.
  const int ro = open(("/proc/self/fd/" + std::to_string(rw)).c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  s.ctx->blk_io_handle = ro;
  f.pts = f.dts = 2;
  EXPECT_EQ(NI_RETCODE_FAILURE, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
  EXPECT_EQ(1u, s.ctx->dts_queue->list.count);
  EXPECT_EQ(1u, s.ctx->frame_num);
  // The writable handle goes back before the read-only one is closed, so the context does not hold
  // a closed descriptor for the retry or the fixture's close.
  s.ctx->blk_io_handle = rw;
  close(ro);
  ASSERT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes), 0);
  // Packet 0 counts as the stream header and takes no decode time, so the count starts at 1 to
  // have these packets treated as pictures.
  s.ctx->pkt_num = 1;
  // Two pictures went through, so a third packet must find the queue empty. Had the failed write
  // left its entry behind, the third would get 2 again instead of NI_NOPTS_VALUE.
  for (int64_t expect : {int64_t(1), int64_t(2), NI_NOPTS_VALUE})
  {
    std::vector<uint8_t> v(500, 0);
    set<uint32_t>(v.data(), 0, 112);
    ni_packet_t q{};
    q.p_data = v.data();
    ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &q, 500));
    EXPECT_EQ(expect, q.dts);
  }
  ni_frame_buffer_free(&f);
}

// A changed picture is not sent: the write returns 0, sends the end of stream and sets
// session_run_state to 1.
TEST(EncoderWrite, SizeOrFormatChangeEndsTheStream)
{
  struct row
  {
    const char *what;
    int32_t configured_h;
    uint32_t first_h, w, h;
    int fmt;
  };
  // Whole pictures of up to 320x1080, whatever the row's size.
  uint8_t *pic = static_cast<uint8_t *>(aligned_alloc(4096, 520192));
  memset(pic, 0x40, 520192);
  // The last three rows show what is compared. 1080 and 1079 share one layout, as do 120 and 100,
  // yet both are changes; and returning to the configured 240 is a change when the stream has been
  // running at 128.
  const row rows[] = {
    {"size", 128, 128, 320, 240, 0},
    {"format", 128, 128, 256, 128, 1},
    {"one row less in the same layout", 1080, 1080, 256, 1079, 0},
    {"smaller, both at the device minimum", 120, 120, 256, 100, 0},
    {"the configured height after a picture of another", 240, 128, 256, 240, 0},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    enc_session s;
    s.p->source_height = r.configured_h;
    ni_frame_t f = frame_for(1, true);
    f.video_height = r.first_h;
    ASSERT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic), 0);
    // Marked after the first picture, so whatever shows here was sent by the second write.
    s.mark(ni_addr_end_of_stream(kSid, kEnc));
    s.mark(ni_addr_frame_write_window(kSid));
    ni_frame_t g = frame_for(2, false);
    g.video_width = r.w;
    g.video_height = r.h;
    g.pixel_format = r.fmt;
    EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(s.ctx, &g, pic));
    EXPECT_EQ(1, s.ctx->session_run_state);
    EXPECT_TRUE(s.written(ni_addr_end_of_stream(kSid, kEnc)));
    EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
    ni_frame_buffer_free(&f);
    ni_frame_buffer_free(&g);
  }
  free(pic);
}

// Neither a height laid out for the device (the minimum of 128, even rows)
// nor the frame record coming back with that laid-out height is a change.
TEST(EncoderWrite, LaidOutHeightIsNoSizeChange)
{
  struct row
  {
    uint32_t h, laid_out;
  };
  // Room for the laid-out picture: the record that comes back asks for it.
  std::vector<uint8_t> pic(176 * 1080 * 3 / 2, 50);
  for (const row r : {row{100, 128}, row{1079, 1080}})
  {
    SCOPED_TRACE(std::to_string(r.h) + " rows");
    enc_session s;
    s.p->source_width = 176;
    s.p->source_height = int32_t(r.h);
    ni_frame_t f{};
    f.video_width = 176;
    f.video_height = r.h;
    f.start_of_stream = 1;
    ASSERT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.data()), 0);
    EXPECT_EQ(r.laid_out, s.ctx->active_video_height);
    // The second write passes the caller's own height again, such as 100, and the third passes the
    // laid-out 128 that the second left in the record. Both must be taken as the same size.
    f.video_height = r.h;
    EXPECT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.data()), 0);
    EXPECT_EQ(r.laid_out, f.video_height) << "the record comes back laid out";
    EXPECT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.data()), 0);
    EXPECT_EQ(0, s.ctx->session_run_state);
    EXPECT_EQ(3u, s.ctx->frame_num);
    ni_frame_buffer_free(&f);
  }
}

TEST(EncoderWrite, DeviceStatusAndLostSession)
{
  {
    enc_session s;
    // There is plenty of space, so the write gets past the space check and fails on the status in
    // the session statistics.
    s.stats(775);
    s.mark(ni_addr_frame_write_window(kSid));
    picture pic;
    ni_frame_t f = frame_for(1, true);
    EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
    EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
    EXPECT_EQ(0u, s.ctx->frame_num);
    ni_frame_buffer_free(&f);
  }
  {
    // A session that lost its id on the card, in the middle of the stream.
    enc_session s("57061");
    picture pic;
    ni_frame_t f = frame_for(1, true);
    ASSERT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes), 0);
    // The record now names another session. The write that notices fails and invalidates
    // ctx->session_id, which is why the next call is refused with a different code.
    s.stats(0, kSid + 1);
    s.mark(ni_addr_frame_write_window(kSid));
    f.pts = f.dts = 2;
    EXPECT_EQ(NI_RETCODE_FAILURE, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
    EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
    EXPECT_EQ(1u, s.ctx->frame_num);
    EXPECT_EQ(NI_INVALID_SESSION_ID, s.ctx->session_id);
    EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
    ni_frame_buffer_free(&f);
  }
}

// The two paths leave different state in a frame record: zero copy sets a separate start buffer
// and sends its metadata through a window of its own. A later copy write on the same record must
// clear that state.
TEST(EncoderWrite, CopyAfterZeroCopyOnTheSameRecord)
{
  enc_session s("5706sT", NI_CODEC_FORMAT_AV1);
  const int ls[3] = {256, 128, 128};
  ASSERT_EQ(0, ni_encoder_frame_zerocopy_check(s.ctx, s.p.get(), 256, 128, ls, true));
  // Plane 0 off a page boundary: the zero-copy frame carries a start buffer.
  uint8_t *block = static_cast<uint8_t *>(aligned_alloc(4096, 65536));
  memset(block, 0, 65536);
  // 100 bytes off the page boundary; the 49152 bytes of planes still end well inside the
  // 65536-byte block.
  uint8_t *planes = block + 100;
  for (size_t i = 0; i < picture::size; i++)
    planes[i] = uint8_t(i * 5 + 1);
  ni_frame_t f = frame_for(1, true);
  const uint32_t meta = ni_addr_metadata_write_window(kSid);
  s.mark(meta);
  ASSERT_GT(ni_enc_write_from_yuv_buffer(s.ctx, &f, planes), 0);
  EXPECT_TRUE(s.written(meta));
  EXPECT_EQ(1, at<int64_t>(s.read_back(meta, 4096).data(), 8)) << "the record in the metadata window";
  EXPECT_EQ(nullptr, f.p_buffer) << "the caller's planes are not kept";
  EXPECT_EQ(0u, f.buffer_size);
  EXPECT_EQ(1, f.separate_start);

  // Switches the same session to the copy path. The frame is deliberately not reset, since its
  // leftovers are what is tested.
  s.p->zerocopy_mode = 0;
  picture pic(3);
  f.pts = f.dts = 2;
  ASSERT_EQ(256 * 128 + 2 * 128 * 64 + 72, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
  EXPECT_EQ(0, f.separate_start);
  EXPECT_EQ(0u, f.total_start_len);
  EXPECT_EQ(0, f.separate_metadata);
  const std::vector<uint8_t> sent = s.read_back(ni_addr_frame_write_window(kSid), 13 * 4096);
  EXPECT_EQ(0, memcmp(sent.data(), pic.bytes, 256 * 128)) << "the copy starts at its first byte";
  ni_frame_buffer_free(&f);
  free(block);
}

// Semi-planar copy frames lay their chroma out at the luma line size; line
// sizes prepared with a wider chroma row must not make the copy overrun it.
TEST(EncoderWrite, SemiPlanarCopyRefusesAChromaLineSizeItsFrameCannotHold)
{
  enc_session s("5706sT", NI_CODEC_FORMAT_AV1);
  s.ctx->pixel_format = NI_PIX_FMT_NV12;
  // A chroma row of 512 bytes against a luma row of 256: the frame's chroma rows are laid out at
  // 256, so copying 512 per row would run past them.
  const int ls[3] = {256, 512, 0};
  ASSERT_EQ(0, ni_encoder_frame_zerocopy_check(s.ctx, s.p.get(), 256, 128, ls, true));
  s.mark(ni_addr_frame_write_window(kSid));
  picture pic;
  ni_frame_t f = frame_for(1, true);
  f.pixel_format = NI_PIX_FMT_NV12;
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
  EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
  EXPECT_EQ(0u, s.ctx->frame_num);
  ni_frame_buffer_free(&f);

  // Chroma rows no wider than the luma rows fit.
  const int same[3] = {256, 256, 0};
  ASSERT_EQ(0, ni_encoder_frame_zerocopy_check(s.ctx, s.p.get(), 256, 128, same, true));
  // Forces the copy path, so that the accepted case exercises the same copy as the refused one.
  s.p->zerocopy_mode = 0;
  ni_frame_t g = frame_for(1, true);
  g.pixel_format = NI_PIX_FMT_NV12;
  EXPECT_EQ(256 * 128 * 3 / 2 + 72, ni_enc_write_from_yuv_buffer(s.ctx, &g, pic.bytes));
  ni_frame_buffer_free(&g);
}

TEST(EncoderWrite, RefusalsLeaveTheSessionUntouched)
{
  enc_session s;
  s.mark(ni_addr_frame_write_window(kSid));
  picture pic;
  struct row
  {
    const char *what;
    int pix_fmt;
    uint32_t w, h;
  };
  for (const row &r : {row{"unknown pixel format", 9, 256, 128}, row{"packed format", 4, 256, 128},
                       row{"no width", 0, 0, 128}, row{"too wide", 0, 8193, 128}})
  {
    SCOPED_TRACE(r.what);
    // The session is given the same format as the frame, so the refusal is about the format itself
    // and not about a change from the session's format.
    s.ctx->pixel_format = r.pix_fmt;
    ni_frame_t f = frame_for(1, true);
    f.pixel_format = r.pix_fmt;
    f.video_width = r.w;
    f.video_height = r.h;
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_enc_write_from_yuv_buffer(s.ctx, &f, pic.bytes));
    EXPECT_EQ(nullptr, f.p_buffer);
  }
  s.ctx->pixel_format = NI_PIX_FMT_YUV420P;
  ni_frame_t f = frame_for(1, true);
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_enc_write_from_yuv_buffer(nullptr, &f, pic.bytes));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_enc_write_from_yuv_buffer(s.ctx, nullptr, pic.bytes));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_encoder_session_write(nullptr, &f));
  {
    // A frame with no size at all is refused under another code than the parameter errors above,
    // and it keeps its start_of_stream flag for a later try.
    ni_frame_t none = frame_for(1, true);
    none.video_width = none.video_height = 0;
    EXPECT_EQ(NI_RETCODE_PARAM_INVALID_VALUE, ni_encoder_session_write(s.ctx, &none)) << "no size at all";
    EXPECT_EQ(1u, none.start_of_stream);
  }
  // Planes the frame does not own: no place for the metadata record.
  std::vector<uint8_t> lent(256 * 128 * 3 / 2);
  // The plane lengths add up to a full picture of 49152 bytes and extra_data_len asks for the
  // 72-byte record, but p_buffer stays null, so only the missing ownership is at fault.
  f.p_data[0] = lent.data();
  f.p_data[1] = lent.data() + 256 * 128;
  f.p_data[2] = f.p_data[1] + 128 * 64;
  f.data_len[0] = 256 * 128;
  f.data_len[1] = f.data_len[2] = 128 * 64;
  f.extra_data_len = 72;
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_encoder_session_write(s.ctx, &f));
  EXPECT_EQ(1u, f.start_of_stream);
  EXPECT_FALSE(s.written(ni_addr_frame_write_window(kSid)));
  EXPECT_EQ(0u, s.ctx->frame_num);
}

// ---- packet metadata header ----

// At least a whole header of bytes, whatever size the packet claims.
std::vector<uint8_t> header(uint32_t meta, uint32_t type, int64_t pts, uint32_t size)
{
  // Padding to 112 keeps the header fields readable when a test claims a shorter packet; the
  // claimed size is passed to ni_enc_take_packet separately.
  std::vector<uint8_t> v(size < 112 ? 112 : size, 0);
  set<uint32_t>(v.data(), 0, meta);
  set<uint32_t>(v.data(), 4, type);
  set<int64_t>(v.data(), 8, pts);
  set<uint32_t>(v.data(), 20, 27);
  set<uint32_t>(v.data(), 24, 4);
  set<uint32_t>(v.data(), 28, 1);
  return v;
}

// Every row gets the same planted fields, and the firmware decides which of them count. "57061"
// must ignore the header's own size of 48 and stay at 32, and older rows must ignore the scene
// flag and the coding-unit size.
TEST(PacketHeader, FieldsByFirmware)
{
  struct row
  {
    const char *fw;
    uint32_t meta_in, raw_type;
    uint32_t meta_after, type_after;
    double ssim_y;
    uint8_t scene;
    uint32_t data_len;
  };
  // Computed in float and only then widened, as the expected value must be: the double 0.9876
  // would differ from it by more than EXPECT_DOUBLE_EQ allows.
  const double ssim = static_cast<float>(9876) / 10000.0f;
  const row rows[] = {
    {"57061", 48, 0, 32, 0, 0, 0, 1000},
    {"57062", 48, 0, 48, 3, ssim, 0, 1000},
    {"57062", 48, 3, 48, 6, ssim, 0, 1000},
    {"57062", 48, 2, 48, 2, ssim, 0, 1000},
    {"5706p", 88, 1, 88, 1, ssim, 0, 1000},
    {"5706rm", 88, 1, 88, 1, ssim, 1, 1000},
    {"5706rc", 112, 1, 112, 1, ssim, 0, 1000}, // detection flags come with "6rm"
    {"5706sM", 112, 1, 112, 1, ssim, 1, 1000 - 256},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(std::string(r.fw) + " raw type " + std::to_string(r.raw_type));
    enc_session s(r.fw);
    s.ctx->pkt_num = 1;
    std::vector<uint8_t> v = header(r.meta_in, r.raw_type, 77, 1000);
    // Offsets 32, 88 and 96 hold the raw SSIM, the scene-change flag and the size of a coding-unit
    // block. That block is taken off the data length only in the "5706sM" row: 1000 - 256 = 744.
    set<uint32_t>(v.data(), 32, 9876);
    v[88] = 1;
    set<uint32_t>(v.data(), 96, 256);
    ni_packet_t pkt{};
    pkt.p_data = v.data();
    ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &pkt, 1000));
    EXPECT_EQ(r.meta_after, s.ctx->meta_size);
    EXPECT_EQ(r.type_after, pkt.frame_type);
    EXPECT_EQ(77, pkt.pts);
    EXPECT_EQ(27u, pkt.avg_frame_qp);
    EXPECT_EQ(4, pkt.recycle_index);
    EXPECT_EQ(1, pkt.av1_show_frame);
    EXPECT_DOUBLE_EQ(r.ssim_y, pkt.ssim_y);
    EXPECT_EQ(r.scene, pkt.scene_change_detected);
    EXPECT_EQ(r.data_len, pkt.data_len);
    EXPECT_EQ(2u, s.ctx->pkt_num);
  }
}

// With look-ahead, firmware before "6rX" reports no look-ahead delay: a GOP
// that shrinks puts the frame delay back to its maximum.
TEST(PacketHeader, ShrinkingGopResetsTheFrameDelayOnOlderFirmware)
{
  struct row
  {
    const char *fw;
    uint8_t gop;
    int32_t delay;
    bool logged;
  };
  // The last GOP size is 8, so only 4 is a shrink; an equal or larger one keeps the delay at 12.
  // "5706rX" keeps it even on a shrink.
  const row rows[] = {
    {"5706r2", 4, 30, true},
    {"5706r2", 8, 12, false},
    {"5706r2", 16, 12, false},
    {"5706rX", 4, 12, false},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(std::string(r.fw) + " gop " + std::to_string(r.gop));
    enc_session s(r.fw);
    s.p->cfg_enc_params.lookAheadDepth = 10;
    s.ctx->pkt_num = 1;
    s.ctx->last_gop_size = 8;
    s.ctx->initial_frame_delay = 12;
    s.ctx->current_frame_delay = 12;
    s.ctx->max_frame_delay = 30;
    std::vector<uint8_t> v = header(s.ctx->meta_size, 1, 5, 1000);
    // Byte 66 of the header carries the GOP size, which becomes last_gop_size in each of these
    // rows.
    v[66] = r.gop;
    ni_packet_t pkt{};
    pkt.p_data = v.data();
    log_capture logs;
    ni_log_set_level(NI_LOG_DEBUG);
    ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &pkt, 1000));
    EXPECT_EQ(r.delay, s.ctx->current_frame_delay);
    EXPECT_EQ(r.gop, s.ctx->last_gop_size);
    char want[200];
    // The expected text runs through the newline, so the current delay must be printed in full,
    // and it is the value after the reset (30).
    snprintf(want, sizeof want,
             "ni_encoder_session_read: current gop_size %u last_gop_size 8 initial_frame_delay 12 max_frame_delay 30 "
             "current_frame_delay 30\n",
             r.gop);
    EXPECT_EQ(r.logged ? 1u : 0u, lines_with(logs, want));
  }
  // Without look-ahead the GOP size is not followed at all.
  enc_session s("5706r2");
  s.ctx->pkt_num = 1;
  s.ctx->last_gop_size = 8;
  s.ctx->current_frame_delay = 12;
  s.ctx->max_frame_delay = 30;
  std::vector<uint8_t> v = header(s.ctx->meta_size, 1, 5, 1000);
  v[66] = 4;
  ni_packet_t pkt{};
  pkt.p_data = v.data();
  ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &pkt, 1000));
  EXPECT_EQ(12, s.ctx->current_frame_delay);
  EXPECT_EQ(8, s.ctx->last_gop_size);
}

// Sizes in the header come from the device and must be checked before they are used as offsets or
// lengths. A refused packet must not advance pkt_num.
TEST(PacketHeader, HostileSizesAreRefused)
{
  struct row
  {
    const char *what;
    uint32_t meta, cu, size, recon_luma, recon_chroma;
  };
  // Several rows miss by a single byte. The payload is 1000 - 112 = 888: a block of 889 and a
  // reconstruction of 800 + 89 are one too many, and with a 100-byte block 700 + 89 exceeds the
  // remaining 788. In the last row the sum would wrap to 1 in 32 bits.
  const row rows[] = {
    {"meta size all ones", 0xFFFFFFFFu, 0, 1000, 0, 0},
    {"meta size beyond the packet", 2000, 0, 1000, 0, 0},
    {"meta size below any header", 8, 0, 1000, 0, 0},
    {"coding-unit block beyond the payload", 112, 1000 - 112 + 1, 1000, 0, 0},
    {"coding-unit block all ones", 112, 0xFFFFFFFFu, 1000, 0, 0},
    {"reconstruction beyond the payload", 112, 0, 1000, 800, 89},
    {"reconstruction beyond what the coding-unit block leaves", 112, 100, 1000, 700, 89},
    {"reconstruction sizes that wrap 32 bits", 112, 0, 1000, 0xFFFFFFFFu, 2},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    enc_session s("5706sM");
    s.ctx->pkt_num = 1;
    std::vector<uint8_t> v = header(r.meta, 1, 5, r.size);
    set<uint32_t>(v.data(), 96, r.cu);
    set<uint32_t>(v.data(), 72, r.recon_luma);
    set<uint32_t>(v.data(), 76, r.recon_chroma);
    ni_packet_t pkt{};
    pkt.p_data = v.data();
    EXPECT_EQ(NI_RETCODE_FAILURE, ni_enc_take_packet(s.ctx, &pkt, r.size));
    EXPECT_EQ(1u, s.ctx->pkt_num) << "nothing counted";
  }
  // A header packet shorter than the header adds nothing.
  enc_session old("57061");
  // This firmware's header is 32 bytes and the packet claims 20. The unsigned difference would be
  // huge, so the payload count must stay at 0.
  std::vector<uint8_t> v = header(0, 0, 0, 20);
  ni_packet_t pkt{};
  pkt.p_data = v.data();
  EXPECT_EQ(0, ni_enc_take_packet(old.ctx, &pkt, 20));
  EXPECT_EQ(0u, old.ctx->header_payload_bytes);
}

TEST(PacketHeader, HeaderPacketThenDecodeTimesInWriteOrder)
{
  enc_session s;
  for (int64_t dts : {10, 20, 30})
    ASSERT_EQ(0, ni_timestamp_register(s.ctx->buffer_pool, s.ctx->dts_queue, dts, 0));
  // The counter takes no session, so only its growth is checked: the header packet and four
  // pictures make five.
  const uint64_t before = ni_enc_packets_read_total();
  std::vector<uint8_t> v = header(112, 0, 0, 150);
  ni_packet_t pkt{};
  pkt.p_data = v.data();
  ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &pkt, 150));
  EXPECT_EQ(0u, s.ctx->pkt_num);
  EXPECT_EQ(0, pkt.dts);
  // 150 bytes less the 112-byte header. The packet leaves pkt_num at 0 and the three queued times
  // untouched.
  EXPECT_EQ(38u, s.ctx->header_payload_bytes);
  s.ctx->pkt_num = 1;
  for (int64_t expect : {int64_t(10), int64_t(20), int64_t(30), NI_NOPTS_VALUE})
  {
    std::vector<uint8_t> p = header(112, 1, 0, 500);
    ni_packet_t q{};
    q.p_data = p.data();
    ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &q, 500));
    EXPECT_EQ(expect, q.dts);
  }
  EXPECT_EQ(5u, s.ctx->pkt_num);
  EXPECT_GE(ni_enc_packets_read_total() - before, 5u);
}

// A hidden frame is not shown, so it must leave the queued time 40 for the next shown frame. Both
// packets still count in pkt_num, which goes from 1 to 3.
TEST(PacketHeader, HiddenAv1FramesTakeNoDecodeTime)
{
  enc_session s("5706sT", NI_CODEC_FORMAT_AV1);
  ASSERT_EQ(0, ni_timestamp_register(s.ctx->buffer_pool, s.ctx->dts_queue, 40, 0));
  s.ctx->pkt_num = 1;
  std::vector<uint8_t> hidden = header(112, 1, 0, 300);
  set<uint32_t>(hidden.data(), 28, 0);
  set<uint32_t>(hidden.data(), 24, 0xFFFFFFFFu);
  ni_packet_t a{};
  a.p_data = hidden.data();
  ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &a, 300));
  EXPECT_EQ(0, a.dts);
  EXPECT_EQ(0u, s.ctx->av1_pkt_num) << "recycle index all ones does not count";
  std::vector<uint8_t> shown = header(112, 1, 0, 300);
  ni_packet_t b{};
  b.p_data = shown.data();
  ASSERT_EQ(0, ni_enc_take_packet(s.ctx, &b, 300));
  EXPECT_EQ(40, b.dts);
  EXPECT_EQ(1u, s.ctx->av1_pkt_num);
  EXPECT_EQ(3u, s.ctx->pkt_num);
}

// ---- the read ----

TEST(EncoderRead, ReadsWholeBlocksAndGrowsTheBuffer)
{
  for (const char *fw : {"5706sT", "57061"})
  {
    SCOPED_TRACE(fw);
    enc_session s(fw);
    // 5000 bytes take two blocks of 4096, so the transfer needs room for 8192 although the packet
    // reports 5000.
    s.space(128u << 20, 5000);
    std::vector<uint8_t> pk = header(s.ctx->meta_size, 1, 9, 8192);
    set<uint32_t>(pk.data(), 0, s.ctx->meta_size);
    // The packet's last byte lies in the second block, so it arrives only if both blocks were
    // read.
    pk[4999] = 0x5A;
    s.plant(ni_addr_packet_read_window(kSid), pk);
    // A caller's buffer too small for the packet: the read gives the packet one.
    uint8_t small[16];
    ni_packet_t pkt{};
    pkt.p_data = small;
    EXPECT_EQ(5000, ni_encoder_session_read(s.ctx, &pkt));
    EXPECT_NE(static_cast<void *>(small), pkt.p_data);
    EXPECT_EQ(5000u, pkt.data_len);
    EXPECT_GE(pkt.buffer_size, 8192u);
    EXPECT_EQ(0x5A, static_cast<uint8_t *>(pkt.p_data)[4999]);
    EXPECT_EQ(0u, s.ctx->pkt_num) << "the stream header";
    ni_packet_buffer_free(&pkt);
  }
}

TEST(EncoderRead, ImpossibleReadySizesAreRefused)
{
  // Both values are above the signed 32-bit range and would turn negative as the read's return
  // value.
  for (uint32_t ready : {0xFFFFFFFFu, 0x80000000u})
  {
    enc_session s;
    s.space(0, ready);
    ni_packet_t pkt{};
    ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, 100));
    EXPECT_EQ(NI_RETCODE_FAILURE, ni_encoder_session_read(s.ctx, &pkt)) << ready;
    ni_packet_buffer_free(&pkt);
  }
}

TEST(EncoderRead, DrainEndsOnceFlushed)
{
  enc_session s;
  s.space(0, 0);
  // The state an end-of-stream write leaves behind. From here an empty answer can mean either that
  // output is still due or that the stream is over, and the stream-info record decides which.
  s.ctx->ready_to_close = 1;
  ni_packet_t pkt{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, 100));
  s.flushed(false);
  EXPECT_EQ(0, ni_encoder_session_read(s.ctx, &pkt));
  EXPECT_EQ(0u, pkt.end_of_stream);
  s.flushed(true);
  EXPECT_EQ(0, ni_encoder_session_read(s.ctx, &pkt));
  EXPECT_EQ(1u, pkt.end_of_stream);
  // The stream-info query's status ends the drain's read.
  pkt.end_of_stream = 0;
  s.stats(775);
  EXPECT_EQ(NI_RETCODE_ERROR_STREAM_ERROR, ni_encoder_session_read(s.ctx, &pkt));
  EXPECT_EQ(0u, pkt.end_of_stream);
  ni_packet_buffer_free(&pkt);
  ni_packet_t none{};
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_encoder_session_read(s.ctx, &none)) << "no buffer";
}

// When a write has given up for lack of space, the read waits for output instead of returning 0 at
// once. After 5000 empty answers it reports that the resource is unavailable.
TEST(EncoderRead, BlockedWriterWaitsForOutputThenGivesUp)
{
  enc_session s;
  s.space(0, 0);
  s.ctx->status = NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL;
  // Three pictures in and a packet count of 2: output is still outstanding, so waiting for it
  // makes sense.
  s.ctx->frame_num = 3;
  s.ctx->pkt_num = 2;
  ni_packet_t pkt{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&pkt, 100));
  log_capture logs;
  ni_log_set_level(NI_LOG_DEBUG);
  EXPECT_EQ(NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE, ni_encoder_session_read(s.ctx, &pkt));
  EXPECT_EQ(5000u, lines_with(logs, "Encoder low latency mode, eos not sent")) << "5000 empty answers";
  ni_log_set_level(NI_LOG_INFO);
  EXPECT_EQ(NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL, s.ctx->status) << "only a write clears it";
  // Without a blocked writer an empty answer returns at once.
  s.ctx->status = 0;
  EXPECT_EQ(0, ni_encoder_session_read(s.ctx, &pkt));
  ni_packet_buffer_free(&pkt);
}

} // namespace
