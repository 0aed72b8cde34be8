// Decoder session pieces against a sparse-file device: the write's space
// decisions, give-ups and grows, the offset ring, the read's size guards,
// end of stream and metadata-only replies, and the trailer and SEI parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ni_decoder_session.h"
#include "ni_device_api_priv.h"
#include "ni_nvme.h"
#include "sparse_device.h"

namespace {

// Drives the decoder session's write, read and reply parsing against a file that stands in for the
// device. dec_session prepares a context as if it had been opened and plants the replies the
// session reads: statistics, buffer space and stream information. Write tests look at the length
// and data windows and at the offset ring; read tests plant planes followed by a trailer and check
// the frame; the last tests call ni_create_frame on a plain buffer. Packets have to be written
// before a picture is read, because the read takes its times from what the writes recorded.
constexpr uint32_t kSid = 0x13;
constexpr uint64_t kTs = 0x0000000500000007ull;
constexpr uint32_t kDec = NI_DEVICE_TYPE_DECODER;

// The id and timestamp match the ones given to the bound context, and the zero completion status
// means success.
ni_session_stats_t good_stats()
{
  ni_session_stats_t s;
  memset(&s, 0, sizeof s);
  s.ui16SessionId = kSid;
  s.ui32Session_timestamp_high = (uint32_t)(kTs >> 32);
  s.ui32Session_timestamp_low = (uint32_t)kTs;
  return s;
}

// A decoder session as the open leaves it, on a sparse-file device whose
// replies the tests plant.
struct dec_session
{
  bound_context b;
  std::unique_ptr<ni_xcoder_params_t> P{new ni_xcoder_params_t()};
  // Declared after b because the constructor initialises it from b.ctx.
  ni_session_context_t *ctx;

  explicit dec_session(const char *fw = "5706sT") : b(kSid, kTs, fw), ctx(b.ctx)
  {
    EXPECT_EQ(0, ni_decoder_init_default_params(P.get(), 25, 1, 0, 176, 144));
    ctx->p_session_config = P.get();
    ctx->device_type = kDec;
    ctx->codec_format = NI_CODEC_FORMAT_H264;
    ctx->p_all_zero_buf = static_cast<uint8_t *>(aligned_alloc(4096, 4096));
    memset(ctx->p_all_zero_buf, 0, 4096);
    ni_timestamp_init(ctx, &ctx->pts_table, "dec_pts");
    ni_timestamp_init(ctx, &ctx->dts_queue, "dec_dts");
    ctx->is_first_frame = 1;
    // Marks the last times as unset; 0 would be a valid time.
    ctx->last_pts = ctx->last_dts = NI_NOPTS_VALUE;
    ctx->pts_correction_last_pts = ctx->pts_correction_last_dts = NI_NOPTS_VALUE;
    b.dev.put(ni_addr_session_stats(kSid, kDec), good_stats());
    // Neither room nor data at first. Tests that need either call space again.
    space(0, 0);
  }
  // The body runs before the members are destroyed, so the session closes while its context,
  // device and parameters still exist. One test has a session that is closed already, and closing
  // it again must also return 0.
  ~dec_session() { EXPECT_EQ(0, ni_decoder_session_close(ctx, 0)); }

  // Replaces the whole statistics record, so a value planted in another of its fields before, such
  // as a count of dropped frames, goes back to 0.
  void space(uint32_t write, uint32_t read)
  {
    ni_session_statistic_t st;
    memset(&st, 0, sizeof st);
    st.ui16SessionId = kSid;
    st.ui32WrBufAvailSize = write;
    st.ui32RdBufAvailSize = read;
    b.dev.put(ni_addr_statistic_info(kSid, kDec), st);
    // Below firmware "65" the buffer-info kinds answer instead.
    b.dev.put(ni_addr_buffer_info(kSid, kDec, NI_BUF_INFO_WRITE), write);
    b.dev.put(ni_addr_buffer_info(kSid, kDec, NI_BUF_INFO_READ), read);
  }
  void stream_info(uint16_t w, uint16_t h, uint8_t fmt, uint16_t flushed = 0)
  {
    ni_stream_info_record_t si;
    memset(&si, 0, sizeof si);
    const uint32_t f = fmt == 1 || fmt == 3 ? 2 : 1;
    si.picture_width = w;
    si.picture_height = h;
    // Width times bytes per sample, rounded up to 128: a width of 176 gives 256 at one byte and
    // 352 becomes 384 at two.
    si.transfer_frame_stride = (uint16_t)((w * f + 127) / 128 * 128);
    si.transfer_frame_height = h;
    si.is_flushed = flushed;
    si.pix_format = fmt;
    b.dev.put(ni_addr_stream_info(kSid, kDec), si);
  }
  // Plants bytes at a window of any length.
  void plant(uint32_t lba, const std::vector<uint8_t> &bytes)
  {
    // The file is written in whole 4096-byte blocks padded with zeros: 55328 bytes become 14
    // blocks, or 57344 bytes.
    std::vector<uint8_t> blocks((bytes.size() + 4095) / 4096 * 4096, 0);
    memcpy(blocks.data(), bytes.data(), bytes.size());
    ASSERT_EQ((ssize_t)blocks.size(),
              pwrite(b.dev.fd(), blocks.data(), blocks.size(), (off_t)ni_addr_byte_offset(lba)));
  }
  uint32_t u32_at(uint32_t lba, size_t off = 0)
  {
    std::vector<uint8_t> blk = b.dev.get(lba);
    uint32_t v;
    memcpy(&v, blk.data() + off, 4);
    return v;
  }
};

size_t occurrences(const std::string &text, const std::string &needle)
{
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

struct packet
{
  ni_packet_t p{};
  explicit packet(uint32_t size, uint8_t fill = 0x5A)
  {
    // Size 0 allocates nothing and leaves p_data null, the shape of an end of stream without data.
    if (size)
    {
      EXPECT_EQ(0, ni_packet_buffer_alloc(&p, (int)size));
      memset(p.p_data, fill, size);
      p.data_len = size;
    }
  }
  ~packet() { ni_packet_buffer_free(&p); }
};

TEST(DecBitDepthFactor, Table)
{
  // The factor is the number of bytes per sample. A format outside the known ones gives -1, which
  // a caller has to catch before it multiplies a size by it.
  struct row
  {
    int fmt, want;
  } rows[] = {{0, 1}, {2, 1}, {13, 1}, {1, 2}, {3, 2}, {14, 2}, {4, -1}, {-1, -1}};
  for (const row &r : rows)
    EXPECT_EQ(r.want, ni_get_bitdepth_factor_from_pixfmt(r.fmt)) << r.fmt;
}

TEST(DecWriteSpace, DecisionTable)
{
  // big is the largest write space seen so far; at 0 the first avail replaces it. A packet that
  // does not fit is retried while the buffer is partly full (100 free of 131072). A grow is chosen
  // when the whole buffer is free and still too small (131072 free for 200000). A packet of
  // exactly the free size is sent.
  struct row
  {
    uint32_t big, avail, size;
    ni_dec_space_action_t want;
    uint32_t big_after;
  } rows[] = {
      {0, 1048576, 5000, NI_DEC_SPACE_SEND, 1048576},
      {0, 131072, 200000, NI_DEC_SPACE_GROW, 131072},
      {131072, 131072, 200000, NI_DEC_SPACE_GROW, 131072},
      {131072, 100, 200000, NI_DEC_SPACE_RETRY, 131072},
      {1048576, 100, 5000, NI_DEC_SPACE_RETRY, 1048576},
      {1048576, 5000, 5000, NI_DEC_SPACE_SEND, 1048576},
      {5000, 0, 0, NI_DEC_SPACE_SEND, 5000}, // end of stream without data
  };
  for (const row &r : rows)
  {
    uint32_t big = r.big;
    EXPECT_EQ(r.want, ni_dec_write_space_decision(&big, r.avail, r.size)) << r.big << " " << r.avail << " " << r.size;
    EXPECT_EQ(r.big_after, big);
  }
}

TEST(DecOffsetRing, RangesSlotsAndLowering)
{
  dec_session s;
  ni_session_context_t *c = s.ctx;
  // Returns the slot used. A slot covers a range of stream bytes from its minimum up to its end:
  // the first 5000 bytes take 0 to 5000, the next 300 take 5000 to 5300.
  EXPECT_EQ(0, ni_dec_ring_add(c, 100, 1, 7, 5000));
  EXPECT_EQ(1, ni_dec_ring_add(c, 200, 0, 8, 300));
  EXPECT_EQ(0u, c->pkt_offsets_index_min[0]);
  EXPECT_EQ(5000u, c->pkt_offsets_index[0]);
  EXPECT_EQ(5000u, c->pkt_offsets_index_min[1]);
  EXPECT_EQ(5300u, c->pkt_offsets_index[1]);
  EXPECT_EQ(200, c->pts_offsets[1]);
  EXPECT_EQ(8u, c->pkt_pos[1]);
  // Fills the remaining slots, so that the next add has to wrap around.
  for (int i = 2; i < NI_FIFO_SZ; i++)
    ni_dec_ring_add(c, i, 0, 0, 10);
  EXPECT_EQ(0, ni_dec_ring_add(c, 9999, 0, 0, 10)); // the 1025th reuses slot 0
  // The reused slot goes on where the last slot ended; the byte count does not restart with the
  // ring.
  EXPECT_EQ(c->pkt_offsets_index[NI_FIFO_SZ - 1], c->pkt_offsets_index_min[0]);

  // Starts stay within 32 bits: one that would pass it is lowered by 2^32.
  c->pkt_offsets_index[0] = 0xFFFFFF00ull;
  // 0xFFFFFF00 + 0x200 = 0x100000100. The end may pass 2^32 as long as the start does not.
  EXPECT_EQ(1, ni_dec_ring_add(c, 1, 0, 0, 0x200));
  EXPECT_EQ(0xFFFFFF00ull, c->pkt_offsets_index_min[1]);
  EXPECT_EQ(0x100000100ull, c->pkt_offsets_index[1]);
  // This range would start at 0x100000100. Less 2^32 that is 0x100, and 0x10 more bytes end it at
  // 0x110.
  EXPECT_EQ(2, ni_dec_ring_add(c, 2, 0, 0, 0x10));
  EXPECT_EQ(0x100ull, c->pkt_offsets_index_min[2]);
  EXPECT_EQ(0x110ull, c->pkt_offsets_index[2]);
}

TEST(DecWrite, FirstPacketAndEndOfStream)
{
  dec_session s;
  s.space(1048576, 0);
  packet p(5000);
  p.p.start_of_stream = 1;
  p.p.pts = 100;
  p.p.dts = 90;
  EXPECT_EQ(5000, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(0u, p.p.data_len);
  EXPECT_EQ(0u, p.p.start_of_stream);
  EXPECT_EQ(5000u, s.u32_at(ni_addr_write_length(kSid, kDec)));
  std::vector<uint8_t> data = s.b.dev.get(ni_addr_packet_write_window(kSid));
  EXPECT_EQ(0x5A, data[0]);
  EXPECT_EQ(0x5A, data[4095]);
  EXPECT_EQ(0x5A, s.b.dev.get(ni_addr_packet_write_window(kSid) + 1)[903]);
  EXPECT_EQ(1u, s.ctx->pkt_num);
  EXPECT_EQ(5000u, s.ctx->pkt_offsets_index[0]);
  EXPECT_EQ(1u, s.ctx->dts_queue->list.count);

  // An end of stream without data still announces its length, 0; the log
  // names the space offered now, not the largest ever offered.
  s.b.dev.put(ni_addr_write_length(kSid, kDec), 0xFFFFFFFFu);
  s.space(65536, 0);
  packet eos(0);
  eos.p.end_of_stream = 1;
  {
    log_capture logs;
    ni_log_set_level(NI_LOG_DEBUG);
    EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &eos.p));
    EXPECT_NE(std::string::npos, logs.joined().find("available buf size 65536 >= pkt size 0 !")) << logs.joined();
  }
  EXPECT_EQ(0u, s.u32_at(ni_addr_write_length(kSid, kDec)));
  EXPECT_EQ(1u, s.ctx->ready_to_close);
  EXPECT_EQ(0u, eos.p.end_of_stream);
  EXPECT_EQ(5000u, s.ctx->pkt_offsets_index_min[1]);
  EXPECT_EQ(5000u, s.ctx->pkt_offsets_index[1]);
  EXPECT_EQ(2u, s.ctx->dts_queue->list.count);
  EXPECT_EQ(1u, s.ctx->pkt_num);

  // A packet with data of length 0 moves no block but is taken like any
  // other: the write side's wait ends, the packet is counted.
  packet empty(100);
  empty.p.data_len = 0;
  s.ctx->status = 512;
  s.ctx->required_buf_size = 5000;
  s.b.dev.put(ni_addr_packet_write_window(kSid), 0xFFFFFFFFu);
  EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &empty.p));
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_EQ(0u, s.ctx->required_buf_size);
  EXPECT_EQ(2u, s.ctx->pkt_num);
  EXPECT_EQ(0xFFFFFFFFu, s.u32_at(ni_addr_packet_write_window(kSid)));
  EXPECT_EQ(3, s.ctx->pkt_index);
}

TEST(DecWrite, Refusals)
{
  dec_session s;
  s.space(1048576, 0);
  packet p(100);
  EXPECT_EQ(-2, ni_decoder_session_write(nullptr, &p.p));
  EXPECT_EQ(-2, ni_decoder_session_write(s.ctx, nullptr));

  // Bytes announced without data would shift every later offset.
  s.b.dev.put(ni_addr_write_length(kSid, kDec), 0xFFFFFFFFu);
  ni_packet_t bare{};
  bare.data_len = 100;
  EXPECT_EQ(-2, ni_decoder_session_write(s.ctx, &bare));
  EXPECT_EQ(0xFFFFFFFFu, s.u32_at(ni_addr_write_length(kSid, kDec)));
  EXPECT_EQ(0, s.ctx->pkt_index);

  // More bytes announced than the packet's own buffer holds from its data
  // on: refused before anything is sent, whatever room the device offers.
  for (uint32_t at : {0u, 4096u})
  {
    SCOPED_TRACE(at);
    packet big(100);
    big.p.p_data = static_cast<uint8_t *>(big.p.p_buffer) + at;
    big.p.data_len = big.p.buffer_size - at + 1;
    EXPECT_EQ(-2, ni_decoder_session_write(s.ctx, &big.p));
    big.p.data_len = 1048576;
    EXPECT_EQ(-2, ni_decoder_session_write(s.ctx, &big.p));
    EXPECT_EQ(1048576u, big.p.data_len);
    EXPECT_EQ(0xFFFFFFFFu, s.u32_at(ni_addr_write_length(kSid, kDec)));
    EXPECT_EQ(0, s.ctx->pkt_index);
    EXPECT_EQ(0u, s.ctx->dts_queue->list.count);
  }
  // Data that starts right at the buffer's end has no byte of it.
  {
    packet end(100);
    end.p.p_data = static_cast<uint8_t *>(end.p.p_buffer) + end.p.buffer_size;
    end.p.data_len = 1;
    EXPECT_EQ(-2, ni_decoder_session_write(s.ctx, &end.p));
    EXPECT_EQ(0, s.ctx->pkt_index);
  }

  s.space(0xFFFFFFFFu, 0);
  EXPECT_EQ(-1, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(100u, p.p.data_len);

  s.ctx->session_id = NI_INVALID_SESSION_ID;
  EXPECT_EQ(-5, ni_decoder_session_write(s.ctx, &p.p));
  s.ctx->session_id = kSid;
}

// A decode time that cannot be queued fails the write with the queue's code,
// although the packet went out.
TEST(DecWrite, FailedDecodeTimeFailsTheWrite)
{
  dec_session s;
  s.space(1048576, 0);
  ni_buffer_pool_t *pool = s.ctx->buffer_pool;
  s.ctx->buffer_pool = nullptr; // no entry to queue the time in
  packet p(100);
  EXPECT_EQ(NI_RETCODE_ERROR_MEM_ALOC, ni_decoder_session_write(s.ctx, &p.p));
  s.ctx->buffer_pool = pool;
  EXPECT_EQ(1, s.ctx->pkt_index);
  EXPECT_EQ(0u, s.ctx->dts_queue->list.count);
  packet q(100);
  EXPECT_EQ(100, ni_decoder_session_write(s.ctx, &q.p)); // the mutex was given back
}

TEST(DecWrite, PacketOutsideItsOwnBufferGoesThroughAPaddedCopy)
{
  dec_session s;
  s.space(1048576, 0);
  // 100 bytes at the end of a heap block: a whole-block read from here would
  // run past it (ASan).
  std::unique_ptr<uint8_t[]> heap(new uint8_t[100]);
  memset(heap.get(), 0x33, 100);
  // Just the data pointer and length are set, so nothing tells the write that the memory reaches
  // to the end of a block.
  ni_packet_t p{};
  p.p_data = heap.get();
  p.data_len = 100;
  EXPECT_EQ(100, ni_decoder_session_write(s.ctx, &p));
  std::vector<uint8_t> data = s.b.dev.get(ni_addr_packet_write_window(kSid));
  EXPECT_EQ(0x33, data[99]);
  // Byte 100 comes from the zero padding of the copy, not from whatever follows the heap block.
  EXPECT_EQ(0, data[100]);
}

TEST(DecWrite, GiveUpsAreCountedAndEndInFailure)
{
  dec_session s;
  s.space(100, 0);
  // With 1048576 seen before, 100 free bytes mean a buffer that is partly full, so the write waits
  // instead of asking for a larger one.
  s.ctx->biggest_bitstream_buffer_allocated = 1048576;
  // 23 earlier give-ups leave room for one more: the first write makes it 24 and returns 0, the
  // second is the 25th and fails with -1.
  s.ctx->max_retry_fail_count[0] = 23;
  packet p(5000);
  EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(512, s.ctx->status);
  EXPECT_EQ(5000u, s.ctx->required_buf_size);
  EXPECT_EQ(24u, s.ctx->max_retry_fail_count[0]);
  EXPECT_EQ(5000u, p.p.data_len);
  EXPECT_EQ(-1, ni_decoder_session_write(s.ctx, &p.p)); // the 25th in a row
  EXPECT_EQ(0, s.ctx->pkt_index);

  s.space(1048576, 0);
  // The same packet goes through once there is room, even after the -1. Success clears the count,
  // the status and the required size.
  EXPECT_EQ(5000, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(0u, s.ctx->max_retry_fail_count[0]);
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_EQ(0u, s.ctx->required_buf_size);
}

TEST(DecWrite, PicturesWaitingGiveTheCallBackAtOnce)
{
  dec_session s;
  // Write space is short while 65536 bytes wait on the read side. The caller has to read before
  // more room can appear, so the write returns without counting a give-up.
  s.space(100, 65536);
  s.ctx->biggest_bitstream_buffer_allocated = 1048576;
  packet p(5000);
  EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(512, s.ctx->status);
  EXPECT_EQ(5000u, s.ctx->required_buf_size);
  EXPECT_EQ(0u, s.ctx->max_retry_fail_count[0]); // not counted
}

TEST(DecWrite, GrowAsksForTheNextUnitAndStaysBounded)
{
  // A device that takes every grow but never offers more: the write ends.
  for (const char *fw : {"5706sT", "57065"})
  {
    SCOPED_TRACE(fw);
    dec_session s(fw);
    s.space(131072, 0);
    packet p(200000);
    log_capture logs;
    ni_log_set_level(NI_LOG_TRACE);
    EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &p.p));
    // The grows start new rounds without counting: every one of the rounds
    // is a wait.
    EXPECT_EQ((size_t)NI_DEC_WRITE_MAX_ROUNDS + 1, occurrences(logs.joined(), "Warning: dec write query fail"));
    EXPECT_EQ(512, s.ctx->status);
    EXPECT_EQ(1u, s.ctx->decoder_write_buffer_full);
    if (std::string(fw) == "5706sT")
      EXPECT_EQ(262144u, s.u32_at(ni_addr_write_length(kSid, kDec)));
    else // below "66" the configuration goes again, sized for the packet
      EXPECT_EQ(262144u, s.u32_at(ni_addr_config(kSid, kDec), 16));
  }
}

TEST(DecWrite, ARefusedGrowFailsTheWriteWithItsStatus)
{
  // The write length (or, below "66", the configuration) sized for the packet
  // is answered with 774: the write ends with that code and takes nothing.
  for (const char *fw : {"5706sT", "57065"})
  {
    SCOPED_TRACE(fw);
    dec_session s(fw);
    s.space(131072, 0);
    ni_session_stats_t st = good_stats();
    st.ui32LastTransactionCompletionStatus = NI_RETCODE_NVME_SC_INVALID_PARAMETER;
    s.b.dev.put(ni_addr_session_stats(kSid, kDec), st);
    log_capture logs;
    packet p(200000);
    EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_decoder_session_write(s.ctx, &p.p));
    EXPECT_NE(std::string::npos, logs.joined().find("ni_decoder_session_write(): failed to reallocate bitstream"));
    EXPECT_EQ(200000u, p.p.data_len);
    EXPECT_EQ(0, s.ctx->pkt_index);
    EXPECT_EQ(0u, s.ctx->dts_queue->list.count);
    // Good statistics again, so that the close in the fixture's destructor is not answered with
    // the same failure.
    s.b.dev.put(ni_addr_session_stats(kSid, kDec), good_stats());
  }
}

// A frame prepared for a 176x144 8-bit planar picture with pool memory.
struct dec_frame
{
  ni_frame_t f{};
  // Tests declare the frame after the session, so it is destroyed first and gives its buffer back
  // while the session's pool still exists.
  ~dec_frame() { ni_decoder_frame_buffer_free(&f); }
};

// Builds the trailer that follows the planes. offset is a position in the written stream, by which
// the read finds the ring slot of the packet. Fields not set here are 0; tests that need others
// patch the returned bytes.
std::vector<uint8_t> trailer(uint64_t offset, uint16_t w, uint16_t h, uint16_t sei_size = 0)
{
  ni_metadata_dec_frame_t m;
  memset(&m, 0, sizeof m);
  m.cropRight = w;
  m.cropBottom = h;
  m.frame_offset = offset;
  m.frame_width = w;
  m.frame_height = h;
  m.pkt_delay_cnt = 3;
  m.ui16SeiSize = sei_size;
  std::vector<uint8_t> v(sizeof m);
  memcpy(v.data(), &m, sizeof m);
  return v;
}

// Every ring slot but the reserve holds a packet whose picture is due: a
// packet of bytes is treated as one the device has no room for, one without
// bytes (end of stream) goes but takes no slot; the read waits for a picture
// instead of sending the caller back to the write.
TEST(DecWrite, FullOffsetRingIsADeviceWithoutRoom)
{
  dec_session s;
  s.space(1048576, 65536); // room, and a picture ready
  const int32_t full = NI_FIFO_SZ - NI_DEC_RING_RESERVE;
  s.ctx->pkt_index = full;
  s.ctx->pts_offsets[full % NI_FIFO_SZ] = 4242;
  s.b.dev.put(ni_addr_write_length(kSid, kDec), 0xFFFFFFFFu);
  packet p(100);
  EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(512, s.ctx->status);
  EXPECT_EQ(100u, s.ctx->required_buf_size);
  EXPECT_EQ(100u, p.p.data_len);
  EXPECT_EQ(full, s.ctx->pkt_index);
  EXPECT_EQ(0xFFFFFFFFu, s.u32_at(ni_addr_write_length(kSid, kDec)));
  EXPECT_EQ(0u, s.ctx->dts_queue->list.count);

  s.space(1048576, 0);
  dec_frame f;
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(512, s.ctx->status) << "the write still cannot go";

  packet eos(0);
  eos.p.end_of_stream = 1;
  EXPECT_EQ(0, ni_decoder_session_write(s.ctx, &eos.p));
  EXPECT_EQ(1u, s.ctx->ready_to_close);
  EXPECT_EQ(full, s.ctx->pkt_index);
  EXPECT_EQ(4242, s.ctx->pts_offsets[full % NI_FIFO_SZ]);
  EXPECT_EQ(1u, s.ctx->dts_queue->list.count);

  // One picture delivered frees a slot.
  s.ctx->ready_to_close = 0;
  s.ctx->frame_num = 1;
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_EQ(100, ni_decoder_session_write(s.ctx, &p.p));
  EXPECT_EQ(full + 1, s.ctx->pkt_index);
}

// Packets whose pictures never come and are not reported dropped (below
// "65" no drop is reported; a packet may hold no picture at all) stop holding
// the ring once a newer packet's picture came; the reserve still keeps the
// slots of pictures due from before that one.
TEST(DecWrite, PacketsBehindADeliveredPictureFreeTheRing)
{
  for (const char *fw : {"5706sT", "57062"})
  {
    SCOPED_TRACE(fw);
    dec_session s(fw);
    s.space(1048576, 0);
    const int full = NI_FIFO_SZ - NI_DEC_RING_RESERVE;
    auto write = [&](int i) {
      packet p(100);
      p.p.pts = 100000 + i;
      p.p.dts = i;
      return ni_decoder_session_write(s.ctx, &p.p);
    };
    for (int i = 0; i < full; i++)
      ASSERT_EQ(100, write(i)) << i;
    EXPECT_EQ(0, write(full));

    const uint32_t planes = 256 * 144 + 2 * 128 * 72;
    auto deliver = [&](int from) {
      std::vector<uint8_t> reply(planes, 1);
      std::vector<uint8_t> t = trailer(100u * from + 50, 176, 144);
      reply.insert(reply.end(), t.begin(), t.end());
      s.plant(ni_addr_frame_read_window(kSid), reply);
      s.space(1048576, (uint32_t)reply.size());
      dec_frame f;
      if (s.ctx->dec_fme_buf_pool)
      {
        EXPECT_EQ(0, ni_decoder_frame_buffer_alloc(s.ctx->dec_fme_buf_pool, &f.f, 1, 176, 144, 1, 1, 1));
      }
      EXPECT_EQ((int)planes, ni_decoder_session_read(s.ctx, &f.f));
      s.space(1048576, 0);
      return f.f.pts;
    };
    s.stream_info(176, 144, 0);
    EXPECT_EQ(100000 + full - 1, deliver(full - 1));
    EXPECT_EQ(1u, s.ctx->frame_num);
    for (int i = full; i < 2 * full; i++)
      ASSERT_EQ(100, write(i)) << i;
    EXPECT_EQ(0, write(2 * full)) << "the ring is full again";
    EXPECT_EQ(100000 + full - 5, deliver(full - 5)) << "a picture due from before keeps its slot";
  }
}

TEST(DecRead, DeliversAPictureWithTheTimesOfItsPacket)
{
  dec_session s;
  s.space(1048576, 0);
  packet a(5000), b(300);
  a.p.pts = 100;
  a.p.dts = 0;
  b.p.pts = 200;
  b.p.dts = 40;
  // The first packet covers stream bytes 0 to 5000 and the second 5000 to 5300, so the trailer's
  // offset of 5000 belongs to the second.
  ASSERT_EQ(5000, ni_decoder_session_write(s.ctx, &a.p));
  ASSERT_EQ(300, ni_decoder_session_write(s.ctx, &b.p));

  s.stream_info(176, 144, 0);
  // Luma lines of 176 are padded to 256 and chroma lines of 88 to 128: 36864 + 2 * 9216 = 55296
  // bytes.
  const uint32_t planes = 256 * 144 + 2 * 128 * 72;
  std::vector<uint8_t> reply(planes);
  for (size_t i = 0; i < reply.size(); i++)
    reply[i] = (uint8_t)(i * 7);
  std::vector<uint8_t> t = trailer(5000, 176, 144);
  reply.insert(reply.end(), t.begin(), t.end());
  s.plant(ni_addr_frame_read_window(kSid), reply);
  s.space(1048576, (uint32_t)reply.size());

  dec_frame f;
  EXPECT_EQ((int)planes, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(176u, f.f.video_width);
  EXPECT_EQ(144u, f.f.video_height);
  EXPECT_EQ(200, f.f.pts); // the packet at offset 5000
  // The decode time is the first one queued, that of packet a, although the presentation time is
  // taken from packet b.
  EXPECT_EQ(0, f.f.dts);
  EXPECT_EQ(256u * 144, f.f.data_len[0]);
  EXPECT_EQ(0, memcmp(f.f.p_data[0], reply.data(), planes));
  EXPECT_EQ(1u, s.ctx->frame_num);
  // The active width is the padded line of 256, the actual width the 176 of the picture.
  EXPECT_EQ(256u, s.ctx->active_video_width);
  EXPECT_EQ(176u, s.ctx->actual_video_width);
  EXPECT_NE(nullptr, s.ctx->dec_fme_buf_pool);

  // An offset in no slot, with both last times set: pts follows dts.
  std::vector<uint8_t> t2 = trailer(999999, 176, 144);
  memcpy(reply.data() + planes, t2.data(), t2.size());
  s.plant(ni_addr_frame_read_window(kSid), reply);
  dec_frame g;
  // The first read created the pool, so this frame can be given its buffer beforehand.
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(s.ctx->dec_fme_buf_pool, &g.f, 1, 176, 144, 1, 1, 1));
  EXPECT_EQ((int)planes, ni_decoder_session_read(s.ctx, &g.f));
  EXPECT_EQ(40, g.f.dts);
  EXPECT_EQ(240, g.f.pts); // last pts 200 + (40 - 0)
}

// A picture for which no decode time is left (read while the write side
// waits for room, which opens the gate) gets the last one plus the last step
// and raises the reorder gate: the next picture waits until two decode times
// are queued, and is not read before.
TEST(DecRead, PaddedDecodeTimeRaisesTheReorderGate)
{
  dec_session s;
  s.space(1048576, 0);
  s.stream_info(176, 144, 0);
  const uint32_t planes = 256 * 144 + 2 * 128 * 72;
  std::vector<uint8_t> reply(planes, 3);
  std::vector<uint8_t> t = trailer(0, 176, 144);
  reply.insert(reply.end(), t.begin(), t.end());
  auto write = [&](int64_t dts) {
    packet p(100);
    p.p.pts = p.p.dts = dts;
    ASSERT_EQ(100, ni_decoder_session_write(s.ctx, &p.p));
  };
  auto read = [&](uint64_t offset) {
    std::vector<uint8_t> tt = trailer(offset, 176, 144);
    memcpy(reply.data() + planes, tt.data(), tt.size());
    s.plant(ni_addr_frame_read_window(kSid), reply);
    s.space(1048576, (uint32_t)reply.size());
    dec_frame f;
    if (s.ctx->dec_fme_buf_pool)
    {
      EXPECT_EQ(0, ni_decoder_frame_buffer_alloc(s.ctx->dec_fme_buf_pool, &f.f, 1, 176, 144, 1, 1, 1));
    }
    const int rc = ni_decoder_session_read(s.ctx, &f.f);
    return std::make_pair(rc, f.f.dts);
  };
  write(0);
  write(40);
  EXPECT_EQ(std::make_pair((int)planes, (int64_t)0), read(0));
  EXPECT_EQ(std::make_pair((int)planes, (int64_t)40), read(100));
  // No decode time left, read while the write side waits for room: padded,
  // and the gate rises to one.
  s.ctx->status = 512;
  EXPECT_EQ(std::make_pair((int)planes, (int64_t)80), read(150));
  EXPECT_EQ(1, s.ctx->pic_reorder_delay);
  EXPECT_EQ(3u, s.ctx->frame_num);
  write(120); // taken: the wait is over
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_EQ(0, read(200).first) << "one decode time queued is not enough now";
  EXPECT_EQ(3u, s.ctx->frame_num);
  write(160);
  EXPECT_EQ(std::make_pair((int)planes, (int64_t)120), read(200));
}

// Stream information that cannot describe a picture fails the read before
// it sizes anything; one beyond what the pool takes closes the session.
TEST(DecRead, UnusableStreamInformation)
{
  // Format 1 needs two bytes a sample, so a row of 176 takes 352 bytes and does not fit a stride
  // of 128. In the last row 9088 is 9000 rounded up to 128, so the stride is in order and the size
  // is left for the pool to refuse.
  struct row
  {
    const char *name;
    uint16_t w, h, stride;
    uint8_t fmt;
    int want;
  } rows[] = {
      {"unknown pixel format", 176, 144, 256, 7, -1},
      {"zero width", 0, 144, 256, 0, -1},
      {"zero height", 176, 0, 256, 0, -1},
      {"line shorter than a row", 176, 144, 128, 1, -1},
      {"wider than the pool takes", 9000, 144, 9088, 0, NI_RETCODE_ERROR_MEM_ALOC},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    dec_session s;
    s.space(1048576, 0);
    packet a(5000);
    // A read with no decode time queued returns 0 without going further, so a packet has to be
    // written first.
    ASSERT_EQ(5000, ni_decoder_session_write(s.ctx, &a.p));
    // Filled by hand, because stream_info would work out a stride that fits.
    ni_stream_info_record_t si;
    memset(&si, 0, sizeof si);
    si.picture_width = r.w;
    si.picture_height = r.h;
    si.transfer_frame_stride = r.stride;
    si.transfer_frame_height = r.h;
    si.pix_format = r.fmt;
    s.b.dev.put(ni_addr_stream_info(kSid, kDec), si);
    s.space(1048576, 65536);
    log_capture logs;
    dec_frame f;
    EXPECT_EQ(r.want, ni_decoder_session_read(s.ctx, &f.f));
    EXPECT_EQ(nullptr, s.ctx->dec_fme_buf_pool);
    EXPECT_EQ(nullptr, f.f.p_buffer);
    EXPECT_EQ(0u, s.ctx->frame_num);
    if (r.want == NI_RETCODE_ERROR_MEM_ALOC)
    {
      EXPECT_NE(std::string::npos, logs.joined().find("ni_decoder_session_read(): Cannot allocate fme buf pool."));
      EXPECT_EQ((uint32_t)NI_INVALID_SESSION_ID, s.ctx->session_id); // closed; the fixture closes again
      EXPECT_EQ(nullptr, s.ctx->dts_queue);
      EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_decoder_session_read(s.ctx, &f.f));
    } else
    {
      EXPECT_EQ(kSid, s.ctx->session_id);
    }
  }
}

// Frames the card dropped before the first picture take their decode times
// with them; a key picture then skips decode times more than one average
// step behind its presentation time.
TEST(DecRead, DroppedFramesBeforeTheFirstPicture)
{
  dec_session s("5706sP");
  s.space(1048576, 0);
  // Packet i starts at stream byte 100 * i. The trailer's offset of 400 is therefore packet 4,
  // with decode time 160 and presentation time 200.
  for (int i = 0; i < 5; i++)
  {
    packet p(100);
    p.p.dts = 40 * i;
    p.p.pts = i == 4 ? 200 : 40 * i;
    ASSERT_EQ(100, ni_decoder_session_write(s.ctx, &p.p));
  }
  s.stream_info(176, 144, 0);
  const uint32_t planes = 256 * 144 + 2 * 128 * 72;
  std::vector<uint8_t> reply(planes, 9);
  std::vector<uint8_t> t = trailer(400, 176, 144);
  t[20] = 0; // picture type I
  t[21] = 2; // dropped before it
  reply.insert(reply.end(), t.begin(), t.end());
  s.plant(ni_addr_frame_read_window(kSid), reply);
  // space() would leave the dropped count at 0, so this record is planted directly.
  ni_session_statistic_t st;
  memset(&st, 0, sizeof st);
  st.ui16SessionId = kSid;
  st.ui32WrBufAvailSize = 1048576;
  st.ui32RdBufAvailSize = (uint32_t)reply.size();
  st.ui32FramesDropped = 2;
  s.b.dev.put(ni_addr_statistic_info(kSid, kDec), st);

  dec_frame f;
  EXPECT_EQ((int)planes, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(200, f.f.pts);
  // The decode times are 40 apart. Against the presentation time of 200, 80 is 120 behind and 120
  // is 80 behind, both more than one step; 160 is exactly one step behind and is kept.
  EXPECT_EQ(160, f.f.dts); // 0 and 40 dropped; 80 and 120 skipped
  EXPECT_EQ(2u, s.ctx->frames_dropped_total);
  EXPECT_EQ(2u, s.ctx->decoder_last_drop_frame_num);
  EXPECT_EQ(0u, s.ctx->dts_queue->list.count);
}

TEST(DecRead, SizeGuards)
{
  dec_session s;
  packet a(5000);
  s.space(1048576, 0);
  ASSERT_EQ(5000, ni_decoder_session_write(s.ctx, &a.p));
  s.stream_info(176, 144, 0);
  const uint32_t total = 256 * 144 + 2 * 128 * 72 + 32;

  struct row
  {
    const char *name;
    uint32_t avail;
    int want;
  } rows[] = {
      {"bad size", 0xFFFFFFFFu, -1},
      {"less than picture and trailer", total - 1, -1},
      {"more than the buffer holds", 0x7FFFF001u, -1},
      {"rounding near 2^32", 0xFFFFF001u, -1},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    dec_frame f;
    const bool prefilled = s.ctx->dec_fme_buf_pool != nullptr;
    if (prefilled)
    {
      ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(s.ctx->dec_fme_buf_pool, &f.f, 1, 176, 144, 1, 1, 1));
      memset(f.f.p_buffer, 0xEE, f.f.buffer_size);
    }
    s.space(1048576, r.avail);
    EXPECT_EQ(r.want, ni_decoder_session_read(s.ctx, &f.f));
    if (prefilled)
    {
      EXPECT_EQ(0xEE, static_cast<uint8_t *>(f.f.p_buffer)[0]) << "nothing read";
    }
    EXPECT_EQ(0u, s.ctx->frame_num);
  }
  // SEI data past the bytes transferred (the offer rounded up to whole
  // blocks) is refused; SEI data past the offer but inside the transfer is
  // the picture's.
  std::vector<uint8_t> reply(total - 32, 1);
  std::vector<uint8_t> t = trailer(0, 176, 144, 4000);
  reply.insert(reply.end(), t.begin(), t.end());
  s.plant(ni_addr_frame_read_window(kSid), reply);
  s.space(1048576, total + 100);
  dec_frame f;
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(s.ctx->dec_fme_buf_pool, &f.f, 1, 176, 144, 1, 1, 1));
  EXPECT_EQ(-1, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(0u, s.ctx->frame_num);
  t = trailer(0, 176, 144, 1000);
  memcpy(reply.data() + total - 32, t.data(), t.size());
  s.plant(ni_addr_frame_read_window(kSid), reply);
  EXPECT_EQ((int)(total - 32), ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(1u, s.ctx->frame_num);
}

TEST(DecRead, ReorderGateAndEndOfStream)
{
  dec_session s;
  dec_frame f;
  s.space(1048576, 65536);
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f)); // no decode time queued yet
  EXPECT_EQ(0u, f.f.end_of_stream);

  s.space(1048576, 0);
  // The state an end-of-stream write leaves behind. With nothing left to read and the stream
  // information marked as flushed, the read reports the end on the frame.
  s.ctx->ready_to_close = 1;
  s.stream_info(176, 144, 0, 1);
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(1u, f.f.end_of_stream);
}

// Every 500th picture count, also before the first picture, a read that got
// past its queries clears decode times that aged in the queue, even without a
// picture.
TEST(DecRead, AgedDecodeTimesAreClearedWithoutAPicture)
{
  dec_session s;
  s.space(1048576, 0);
  packet a(100), b(100);
  ASSERT_EQ(100, ni_decoder_session_write(s.ctx, &a.p));
  ASSERT_EQ(100, ni_decoder_session_write(s.ctx, &b.p));
  s.ctx->dts_queue->list.p_first->check_timestamp = 0; // long ago
  dec_frame f;
  // A read that finds nothing to read returns before the clean-up...
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(2u, s.ctx->dts_queue->list.count);
  // ...one that read a metadata-only reply runs it.
  s.space(1048576, 32);
  s.plant(ni_addr_frame_read_window(kSid), trailer(0, 176, 144));
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(0u, s.ctx->frame_num);
  EXPECT_EQ(1u, s.ctx->dts_queue->list.count);
}

TEST(DecRead, WriteSideWaitEndsWhenSpaceReturns)
{
  dec_session s;
  dec_frame f;
  // A write that gave up leaves this status and the size it needed. 6000 free bytes cover the
  // 5000, so a read clears the wait even though it finds no picture.
  s.ctx->status = 512;
  s.ctx->required_buf_size = 5000;
  s.space(6000, 0);
  EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
  EXPECT_EQ(0, s.ctx->status);
  EXPECT_EQ(0u, s.ctx->required_buf_size);
}

TEST(DecRead, MetadataOnlyReplies)
{
  // Before the first picture: the delay count is taken and the read starts
  // over once; a device that answers 32 for ever still ends the call.
  {
    dec_session s;
    // 32 bytes are just a trailer, with no planes before it.
    s.space(1048576, 32);
    s.plant(ni_addr_frame_read_window(kSid), trailer(0, 176, 144));
    dec_frame f;
    EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
    // trailer() writes 3 into pkt_delay_cnt.
    EXPECT_EQ(3u, s.ctx->pkt_delay_cnt);
    EXPECT_EQ(0, s.ctx->pixel_format_changed);
  }
  // Older firmware puts it in the frame's buffer, which must exist.
  {
    dec_session s("5706rD");
    s.space(1048576, 32);
    dec_frame f;
    EXPECT_EQ(-2, ni_decoder_session_read(s.ctx, &f.f));
  }
  // After pictures, with the same size: a format change.
  {
    dec_session s;
    s.space(1048576, 32);
    s.plant(ni_addr_frame_read_window(kSid), trailer(0, 176, 144));
    // A count above 0 says that pictures were delivered before. The sizes below agree with the
    // trailer, which leaves the pixel format as the thing that changed.
    s.ctx->frame_num = 4;
    s.ctx->actual_video_width = 176;
    s.ctx->active_video_width = 256;
    s.ctx->active_video_height = 144;
    // Made by hand, because no picture has been read in this session to create the pool.
    ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(s.ctx, 2, 176, 144, 1, 1));
    dec_frame f;
    ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(s.ctx->dec_fme_buf_pool, &f.f, 1, 176, 144, 1, 1, 1));
    EXPECT_EQ(0, ni_decoder_session_read(s.ctx, &f.f));
    EXPECT_EQ(1, s.ctx->pixel_format_changed);
    EXPECT_EQ(0u, f.f.data_len[0]);
    EXPECT_EQ(176u, f.f.video_width);
  }
}

// ---- trailer and SEI list -------------------------------------------------

constexpr uint32_t kPlanes = 1000;
// The trailer takes bytes 1000 to 1031 and the SEI bytes start at 1032. The expected SEI offsets
// count from the start of the buffer.
constexpr uint32_t kSeiBase = kPlanes + 32;

struct parsed
{
  alignas(4096) uint8_t buf[8192] = {0};
  ni_frame_t f{};
  parsed()
  {
    f.p_buffer = buf;
    f.buffer_size = sizeof buf;
    f.p_data[0] = buf;
    // A single plane is enough here: the trailer is placed directly after its 1000 bytes.
    f.data_len[0] = kPlanes;
  }
  // The trailer with the first entry's header and the SEI bytes after it.
  void set(uint16_t number, uint16_t sei_size, uint8_t st, uint16_t size, uint8_t type,
           const std::vector<uint8_t> &sei)
  {
    std::vector<uint8_t> t = trailer(4096, 176, 144, sei_size);
    // Bytes 24 to 29 hold the status, the size, the type and the number of entries; the two-byte
    // values have their low byte first.
    t[24] = st;
    t[25] = (uint8_t)size;
    t[26] = (uint8_t)(size >> 8);
    t[27] = type;
    t[28] = (uint8_t)number;
    t[29] = (uint8_t)(number >> 8);
    memcpy(buf + kPlanes, t.data(), t.size());
    if (!sei.empty())
      memcpy(buf + kSeiBase, sei.data(), std::min(sei.size(), sizeof buf - kSeiBase));
  }
};

std::vector<uint8_t> caption(uint8_t byte8, size_t len)
{
  // Ten bytes come before the caption data. The low five bits of byte8 count groups of three
  // bytes: 0x43 gives 3 groups, so 9 bytes and a payload of 19. 0x5F asks for 31 groups, or 93
  // bytes, which a payload of 19 cannot hold.
  std::vector<uint8_t> v = {0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03, byte8, 0xFF};
  // resize cuts as well as pads: a length of 8 loses the last two header bytes.
  v.resize(len, 0xAB);
  return v;
}

TEST(DecCreateFrame, TrailerAndSeiTable)
{
  struct expect
  {
    uint32_t total, cc_offset, cc_len, light_offset, light_len, unreg_offset, unreg_len, mastering_len;
  };
  std::vector<uint8_t> light_then_unreg(8, 0x11);
  for (uint8_t v : {1, 5, 0, 5}) // status, size, type
    light_then_unreg.push_back(v);
  light_then_unreg.insert(light_then_unreg.end(), 5, 0x22);
  struct row
  {
    const char *name;
    uint16_t number, sei_size;
    uint8_t st;
    uint16_t size;
    uint8_t type;
    std::vector<uint8_t> sei;
    uint32_t rx;
    expect e;
  } rows[] = {
      {"content light of 8", 1, 8, 1, 8, 144, std::vector<uint8_t>(8, 1), kSeiBase + 8,
       {8, 0, 0, kSeiBase, 8, 0, 0, 0}},
      {"caption, byte 8 0x43", 1, 19, 1, 19, 4, caption(0x43, 19), kSeiBase + 19,
       {9, kSeiBase + 10, 9, 0, 0, 0, 0, 0}},
      {"caption longer than its payload", 1, 19, 1, 19, 4, caption(0x5F, 19), kSeiBase + 19, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"caption shorter than its header", 1, 8, 1, 8, 4, caption(0x43, 8), kSeiBase + 8, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"two entries", 2, 21, 1, 8, 144, light_then_unreg, kSeiBase + 21,
       {13, 0, 0, kSeiBase, 8, kSeiBase + 12, 5, 0}},
      {"payload past the SEI size", 1, 8, 1, 500, 144, std::vector<uint8_t>(8, 1), kSeiBase + 8,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"more entries announced than present", 5, 8, 1, 8, 144, std::vector<uint8_t>(8, 1), kSeiBase + 8,
       {8, 0, 0, kSeiBase, 8, 0, 0, 0}},
      {"mastering display too short", 1, 8, 1, 8, 137, std::vector<uint8_t>(8, 1), kSeiBase + 8,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"status 0: dropped, no payload", 1, 0, 0, 8, 144, {}, kSeiBase, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"SEI size past the buffer", 1, 60000, 1, 60000, 5, {}, kSeiBase + 60000, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.name);
    parsed p;
    p.f.sei_cc_len = 77; // stale values of a reused record
    p.f.vui_len = 9;
    p.set(r.number, r.sei_size, r.st, r.size, r.type, r.sei);
    uint64_t offset = 0;
    uint32_t dropped = 5;
    int rc = ni_create_frame(&p.f, r.rx, &offset, &dropped, 0);
    EXPECT_EQ((int)kPlanes, rc) << "picture bytes: the reply less trailer and announced SEI";
    EXPECT_EQ(4096u, offset);
    EXPECT_EQ(0u, dropped);
    EXPECT_EQ(176u, p.f.video_width);
    EXPECT_EQ(144u, p.f.crop_bottom);
    EXPECT_EQ(NI_NOPTS_VALUE, p.f.pts);
    EXPECT_EQ(r.e.total, p.f.sei_total_len);
    EXPECT_EQ(r.e.cc_offset, p.f.sei_cc_offset);
    EXPECT_EQ(r.e.cc_len, p.f.sei_cc_len);
    EXPECT_EQ(r.e.light_offset, p.f.sei_hdr_content_light_level_info_offset);
    EXPECT_EQ(r.e.light_len, p.f.sei_hdr_content_light_level_info_len);
    EXPECT_EQ(r.e.unreg_offset, p.f.sei_user_data_unreg_offset);
    EXPECT_EQ(r.e.unreg_len, p.f.sei_user_data_unreg_len);
    EXPECT_EQ(r.e.mastering_len, p.f.sei_hdr_mastering_display_color_vol_len);
    EXPECT_EQ(0u, p.f.vui_len);
  }
}

TEST(DecCreateFrame, SizesWithoutPictures)
{
  uint64_t offset = 1;
  EXPECT_EQ(-2, ni_create_frame(nullptr, 32, &offset, nullptr, 0));
  parsed p;
  EXPECT_EQ(-2, ni_create_frame(&p.f, 32, nullptr, nullptr, 0));
  // Not larger than the planes: no trailer.
  EXPECT_EQ(500, ni_create_frame(&p.f, 500, &offset, nullptr, 0));
  EXPECT_EQ(0u, offset);
  // Metadata only: the trailer at 0, the planes emptied.
  std::vector<uint8_t> t = trailer(77, 640, 360);
  memcpy(p.buf, t.data(), t.size());
  EXPECT_EQ(0, ni_create_frame(&p.f, 32, &offset, nullptr, 0));
  EXPECT_EQ(77u, offset);
  EXPECT_EQ(640u, p.f.video_width);
  EXPECT_EQ(0u, p.f.data_len[0]);
  // A reply shorter than planes and a whole trailer.
  parsed q;
  EXPECT_EQ(-1, ni_create_frame(&q.f, kPlanes + 16, &offset, nullptr, 0));
  // One shorter than planes, trailer and the SEI data it announces.
  parsed r;
  r.set(1, 100, 1, 100, 5, std::vector<uint8_t>(100, 1));
  EXPECT_EQ(-1, ni_create_frame(&r.f, kSeiBase + 99, &offset, nullptr, 0));
  EXPECT_EQ((int)kPlanes, ni_create_frame(&r.f, kSeiBase + 100, &offset, nullptr, 0));
}

} // namespace
