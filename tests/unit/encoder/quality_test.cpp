// Quality figures of picture packets, the reconstruction byte-order helpers
// and the kept source copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ni_device_api.h"
#include "ni_quality.h"

namespace {

// The context finds its encoder parameters through p_session_config, so the two are built and
// wired together here. The raw context is released in the destructor body, and the parameters,
// being a member, go only after it, so the pointer stays valid throughout.
struct quality_ctx
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  std::unique_ptr<ni_xcoder_params_t> p{new ni_xcoder_params_t};
  quality_ctx()
  {
    EXPECT_EQ(0, ni_encoder_init_default_params(p.get(), 30, 1, 1000000, 256, 128, NI_CODEC_FORMAT_H264));
    ctx->p_session_config = p.get();
    // Header length used by the packets below: payload starts at byte 112, and the bounds of the
    // appended sizes are counted from there.
    ctx->meta_size = 112;
    ctx->bit_depth_factor = 1;
  }
  ~quality_ctx()
  {
    // Kept copies are C allocations hanging off the context, so a test that fills p_buffer itself
    // must use malloc or calloc. Entries that were never filled hold null, which free accepts.
    for (auto &e : ctx->input_frame_fifo)
      free(e.p_buffer);
    ni_device_session_context_free(ctx);
  }
};

// A packet of len bytes whose header carries the device figure and sizes.
struct packet
{
  std::vector<uint8_t> bytes;
  ni_packet_t pkt{};
  // The header fields reach up to byte 79, so len must be at least 80. pkt points into bytes: a
  // copy of this object would still refer to the original's storage.
  packet(uint32_t len, uint16_t psnr, uint32_t luma, uint32_t chroma) : bytes(len, 0)
  {
    // The figure is in thousandths of a dB: 35123 reads as 35.123. memcpy writes the fields
    // without relying on the alignment of the byte buffer.
    memcpy(&bytes[70], &psnr, 2);
    memcpy(&bytes[72], &luma, 4);
    memcpy(&bytes[76], &chroma, 4);
    pkt.p_data = bytes.data();
    pkt.data_len = len;
  }
};

TEST(CalculatePsnr, DeviceFigureAndSizes)
{
  struct row
  {
    const char *what;
    int mode;
    uint16_t psnr;
    uint32_t luma, chroma, len;
    double pkt_y, ctx_y, ctx_avg;
    uint32_t data_len;
    int rc;
  };
  // The expected value passes through float as well, because 35.123 rounded to float differs from
  // the double by far more than EXPECT_DOUBLE_EQ tolerates.
  const double v = static_cast<float>(35123 / 1000.0);
  // An accepted packet loses both reconstruction parts: 8192 - (4096 + 2048) leaves 2048. The
  // rejected rows return -1 and leave length and figures alone. Two of them need a sum wider than
  // 32 bits: 0xFFFFFF00 + 0x200 would wrap to 256 and 0xFFFFFFFF + 2 to 1, both of which seem to
  // fit. The last asks for 8081 bytes where 8080 follow the header.
  const row rows[] = {
    {"no figure", 3, 0, 0, 0, 4096, 0, 0, 0, 4096, 0},
    {"device figure", 3, 35123, 0, 0, 4096, v, v, v, 4096, 0},
    {"reconstruction removed", 3, 35123, 4096, 2048, 8192, v, v, 0, 8192 - 6144, 0}, // chroma: average kept
    {"reconstruction removed, mode 7", 7, 0, 4096, 2048, 8192, 0, 0, 0, 8192 - 6144, 0},
    {"sizes larger than the payload", 3, 35123, 0xFFFFFF00u, 0x200u, 8192, 0, 0, 0, 8192, -1},
    {"sizes that wrap 32 bits", 3, 35123, 0xFFFFFFFFu, 2u, 8192, 0, 0, 0, 8192, -1},
    {"one byte past the payload", 3, 35123, 8192 - 112, 1, 8192, 0, 0, 0, 8192, -1},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    // A new context for each row, since figures left in it by one packet can influence the next.
    quality_ctx q;
    q.p->cfg_enc_params.get_psnr_mode = r.mode;
    packet pk(r.len, r.psnr, r.luma, r.chroma);
    EXPECT_EQ(r.rc, calculate_psnr(q.ctx, &pk.pkt));
    EXPECT_DOUBLE_EQ(r.pkt_y, pk.pkt.psnr_y);
    EXPECT_DOUBLE_EQ(r.ctx_y, q.ctx->psnr_y);
    EXPECT_DOUBLE_EQ(r.ctx_avg, q.ctx->average_psnr);
    EXPECT_EQ(r.data_len, pk.pkt.data_len);
    EXPECT_EQ(0.0, pk.pkt.psnr_u);
    EXPECT_EQ(0.0, pk.pkt.average_psnr);
  }
}

TEST(CalculatePsnr, ChromaFiguresCarryOverWhileChromaComes)
{
  quality_ctx q;
  q.ctx->psnr_u = 40;
  q.ctx->psnr_v = 42;
  q.ctx->average_psnr = 39;
  // A chroma size without a luma size or device figure: the stored 40 and 42 survive, and their
  // mean 41 replaces the old average of 39.
  packet with_chroma(8192, 0, 0, 2048);
  calculate_psnr(q.ctx, &with_chroma.pkt);
  EXPECT_EQ(40, q.ctx->psnr_u);
  EXPECT_EQ(42, q.ctx->psnr_v);
  EXPECT_EQ(0, q.ctx->psnr_y);
  EXPECT_EQ(41, q.ctx->average_psnr) << "no luma at all: the chroma mean";
  // With no chroma part the stored chroma figures are cleared and the average is the luma figure
  // alone, 30000 / 1000.
  packet without(4096, 30000, 0, 0);
  calculate_psnr(q.ctx, &without.pkt);
  EXPECT_EQ(0, q.ctx->psnr_u);
  EXPECT_EQ(0, q.ctx->psnr_v);
  EXPECT_DOUBLE_EQ(30.0, q.ctx->average_psnr);
}

TEST(ByteSwaps, ReverseEverySixteenByteBlock)
{
  std::vector<uint8_t> b(32);
  std::iota(b.begin(), b.end(), 0);
  // Only the combined effect of the four passes is checked: b[0] becomes 15, b[15] becomes 0,
  // b[16] becomes 31. Blocks do not mix.
  SwapSWBytes(b.data(), 32);
  SwapSW16(b.data(), 32);
  SwapSW32(b.data(), 32);
  SwapSW64(b.data(), 32);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ((i / 16) * 16 + 15 - i % 16, b[size_t(i)]) << i;
}

TEST(ByteSwaps, StayInsideTheirRange)
{
  // Lengths that are not whole 16-byte blocks, including ones shorter than a wide swap unit and
  // one a single byte past a block. Only the 16 guard bytes behind the range are checked, not how
  // the tail itself is arranged.
  for (uint32_t len : {1u, 3u, 6u, 12u, 17u})
  {
    SCOPED_TRACE(len);
    std::vector<uint8_t> b(len + 16, 0xAB);
    std::iota(b.begin(), b.begin() + len, 1);
    SwapSWBytes(b.data(), len);
    SwapSW16(b.data(), len);
    SwapSW32(b.data(), len);
    SwapSW64(b.data(), len);
    for (size_t i = len; i < b.size(); i++)
      ASSERT_EQ(0xAB, b[i]) << "guard byte " << i;
  }
}

// Fills a 256x128 8-bit planar copy frame's planes in the device layout.
struct source_frame
{
  std::vector<uint8_t> planes[3];
  ni_frame_t f{};
  // The frame borrows its planes from this object, which must therefore outlive the enqueue call.
  // The seed and plane index shift the pattern, so that a copy taken from the wrong plane shows
  // up.
  explicit source_frame(int64_t pts, uint8_t seed)
  {
    int ls[3], hs[3];
    ni_get_hw_yuv420p_dim(256, 128, 1, 0, ls, hs);
    for (int i = 0; i < 3; i++)
    {
      planes[i].resize(size_t(ls[i]) * hs[i]);
      for (size_t k = 0; k < planes[i].size(); k++)
        planes[i][k] = uint8_t(k * 3 + seed + i);
      f.p_data[i] = planes[i].data();
      f.data_len[i] = uint32_t(planes[i].size());
    }
    f.pts = pts;
  }
};

TEST(SourceCopies, SlotChoiceAndOwnership)
{
  quality_ctx q;
  q.ctx->pixel_format = NI_PIX_FMT_YUV420P;
  // The entries are marked waiting while they have no buffer; the first frame must still land in
  // entry 0, so a missing buffer is enough to make an entry available.
  for (auto &e : q.ctx->input_frame_fifo)
    e.state = NI_INPUT_FRAME_WAITING;
  source_frame a(5, 1);
  enqueue_ni_frame(q.ctx, &a.f, 256, 128);
  ni_input_frame_t &first = q.ctx->input_frame_fifo[0];
  ASSERT_NE(nullptr, first.p_buffer);
  EXPECT_EQ(5u, first.pts);
  EXPECT_EQ(NI_INPUT_FRAME_WAITING, first.state);
  EXPECT_EQ(0, memcmp(first.p_buffer, a.planes[0].data(), 256)) << "first luma row";
  // The kept copy is packed, so Cb begins directly after 256 * 128 = 32768 luma bytes.
  EXPECT_EQ(0, memcmp(first.p_buffer + 256 * 128, a.planes[1].data(), 128)) << "first Cb row";

  source_frame b(6, 2);
  enqueue_ni_frame(q.ctx, &b.f, 256, 128);
  EXPECT_EQ(6u, q.ctx->input_frame_fifo[1].pts) << "a waiting entry is skipped";
  uint8_t *kept = first.p_buffer;
  first.state = NI_INPUT_FRAME_MEASURED;
  source_frame c(7, 3);
  enqueue_ni_frame(q.ctx, &c.f, 256, 128);
  EXPECT_EQ(kept, first.p_buffer) << "a measured entry of the same size is reused";
  EXPECT_EQ(7u, first.pts);

  // Occupies the remaining entries with dummy one-byte buffers, so that the next frame finds
  // neither an empty nor a measured one.
  for (auto &e : q.ctx->input_frame_fifo)
    if (!e.p_buffer)
    {
      e.p_buffer = static_cast<uint8_t *>(malloc(1));
      e.state = NI_INPUT_FRAME_WAITING;
    }
  source_frame d(8, 4);
  enqueue_ni_frame(q.ctx, &d.f, 256, 128);
  for (auto &e : q.ctx->input_frame_fifo)
    ASSERT_NE(8u, e.pts) << "every entry waiting: not kept";
}

} // namespace

namespace {

// Packs a 16x8 8-bit picture the way the device appends its reconstruction:
// luma in bands of four rows of 4x4 tiles, chroma Cb/Cr pairs in bands of
// two rows of four-pair tiles, every 16-byte block byte-reversed.
std::vector<uint8_t> reconstruction(const std::vector<uint8_t> &y, const std::vector<uint8_t> &u,
                                    const std::vector<uint8_t> &v, int w, int h)
{
  // Band counts round up, and w must be a multiple of 8 so that luma and chroma rows both divide
  // into whole tiles. A 16x8 picture gives 128 luma and 64 chroma bytes.
  std::vector<uint8_t> lum(size_t((h + 3) / 4) * w * 4), chr(size_t((h / 2 + 1) / 2) * (w / 2) * 4);
  // Offset = band + tile + row in tile + column in tile. For w = 16, sample r = 5, c = 6 goes to
  // 64 + 16 + 4 + 2 = 86, and the later reversal of block 80..95 moves it to 89.
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++)
      lum[size_t((r / 4) * w * 4 + (c / 4) * 16 + (r % 4) * 4 + c % 4)] = y[size_t(r * w + c)];
  const int cw = w / 2;
  for (int r = 0; r < h / 2; r++)
    for (int c = 0; c < cw; c++)
    {
      // The same scheme with two bytes per pair: for cw = 8, r = 3, c = 5 gives 32 + 16 + 8 + 2 =
      // 58 for Cb and 59 for Cr. Reversing the block puts them at 53 and 52, so Cr then comes
      // first.
      const size_t at = size_t((r / 2) * cw * 4 + (c / 4) * 16 + (r % 2) * 8 + (c % 4) * 2);
      chr[at] = u[size_t(r * cw + c)];
      chr[at + 1] = v[size_t(r * cw + c)];
    }
  for (std::vector<uint8_t> *part : {&lum, &chr})
    for (size_t b = 0; b + 16 <= part->size(); b += 16)
      std::reverse(part->begin() + long(b), part->begin() + long(b) + 16);
  lum.insert(lum.end(), chr.begin(), chr.end());
  return lum;
}

// A picture packet of the given pts: header, 50 payload bytes, and the
// reconstruction of the planes.
struct recon_packet
{
  // Declaration order matters: pk is sized from rec and luma_size, so both must be initialised
  // before it.
  std::vector<uint8_t> rec;
  uint32_t luma_size;
  packet pk;
  recon_packet(int64_t pts, const std::vector<uint8_t> &y, const std::vector<uint8_t> &u,
               const std::vector<uint8_t> &v, int w, int h)
    : rec(reconstruction(y, u, v, w, h)), luma_size(uint32_t((h + 3) / 4 * w * 4)),
      pk(uint32_t(112 + 50 + rec.size()), 0, luma_size, uint32_t(rec.size()) - luma_size)
  {
    // The pts in the header is what pairs the packet with its kept copy. The device figure stays
    // 0, so any luma figure has to come from the measurement.
    memcpy(&pk.bytes[8], &pts, 8);
    const uint16_t widths[4] = {uint16_t(w), uint16_t(w / 2), 0, 0};
    memcpy(&pk.bytes[80], widths, sizeof widths);
    memcpy(&pk.bytes[112 + 50], rec.data(), rec.size());
  }
};

TEST(HostMeasurement, ReconstructionAgainstTheKeptCopy)
{
  const int w = 16, h = 8;
  std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  for (size_t i = 0; i < y.size(); i++)
    y[i] = uint8_t(i * 3);
  for (size_t i = 0; i < u.size(); i++)
  {
    u[i] = uint8_t(100 + i);
    v[i] = uint8_t(200 - i);
  }
  // Zero error covers the exact match, where the squared error counts as 1 to keep the logarithm
  // finite; an error of 4 in one sample gives 16.
  for (int luma_error : {0, 4})
  {
    SCOPED_TRACE(luma_error);
    quality_ctx q;
    q.p->cfg_enc_params.get_psnr_mode = 0;
    q.ctx->actual_video_width = w;
    q.ctx->active_video_height = h;
    q.ctx->pixel_format = NI_PIX_FMT_YUV420P;
    // The kept copy: planes packed one after the other.
    ni_frame_t f{};
    std::vector<uint8_t> planes[3] = {y, u, v};
    int ls[3], hs[3];
    ni_get_hw_yuv420p_dim(w, h, 1, 0, ls, hs);
    std::vector<uint8_t> dev[3];
    for (int i = 0; i < 3; i++)
    {
      const int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
      // Rows lie ls[i] apart as in a device frame, so the enqueue has to drop the padding to get a
      // packed copy.
      dev[i].assign(size_t(ls[i]) * ph, 0);
      for (int r = 0; r < ph; r++)
        memcpy(&dev[i][size_t(r) * ls[i]], &planes[i][size_t(r * pw)], size_t(pw));
      f.p_data[i] = dev[i].data();
      f.data_len[i] = uint32_t(dev[i].size());
    }
    f.pts = 42;
    enqueue_ni_frame(q.ctx, &f, w, h);
    ASSERT_NE(nullptr, q.ctx->input_frame_fifo[0].p_buffer);

    std::vector<uint8_t> ry = y;
    ry[5] = uint8_t(ry[5] + luma_error);
    recon_packet rp(42, ry, u, v, w, h);
    packet &pk = rp.pk;
    ASSERT_EQ(0, calculate_psnr(q.ctx, &pk.pkt));

    // For 128 luma samples the exact match gives about 69.20 dB and the single error 57.16 dB.
    // Each chroma plane has a quarter of the samples, hence 63.18 dB, and the average pools all
    // 192 samples into one squared error instead of averaging the three figures.
    const double n = w * h;
    const double sse_y = luma_error ? double(luma_error * luma_error) : 1.0;
    EXPECT_NEAR(10 * std::log10(65025.0 * n / sse_y), pk.pkt.psnr_y, 1e-9);
    EXPECT_NEAR(10 * std::log10(65025.0 * n * 0.25), pk.pkt.psnr_u, 1e-9) << "chroma came back exactly";
    EXPECT_NEAR(10 * std::log10(65025.0 * n * 0.25), pk.pkt.psnr_v, 1e-9);
    EXPECT_NEAR(10 * std::log10(65025.0 * n * 1.5 / (luma_error ? sse_y : 0.0 + 1.0)), pk.pkt.average_psnr, 1e-9);
    EXPECT_EQ(pk.pkt.psnr_y, q.ctx->psnr_y);
    EXPECT_EQ(NI_INPUT_FRAME_MEASURED, q.ctx->input_frame_fifo[0].state);
    EXPECT_EQ(112u + 50u, pk.pkt.data_len) << "the reconstruction is no payload";
  }
}

// A copy kept for a picture of another size with the packet's pts is never
// measured; it is released so that its entry serves later pictures.
TEST(HostMeasurement, CopyOfAnotherSizeIsReleasedUnmeasured)
{
  const int w = 16, h = 8;
  const std::vector<uint8_t> y(w * h, 60), u(w * h / 4, 100), v(w * h / 4, 200);
  quality_ctx q;
  q.p->cfg_enc_params.get_psnr_mode = 0;
  q.ctx->actual_video_width = w;
  q.ctx->active_video_height = h;
  ni_input_frame_t &kept = q.ctx->input_frame_fifo[0];
  // A 16x16 copy under the same pts as the 16x8 packet: matching by pts alone would compare
  // unrelated rows.
  kept.p_buffer = static_cast<uint8_t *>(calloc(16 * 16 * 3 / 2, 1));
  kept.width = 16;
  kept.height = 16;
  kept.pts = 42;
  kept.state = NI_INPUT_FRAME_WAITING;
  recon_packet rp(42, y, u, v, w, h);
  // The capture has to exist before the call whose message it is searched for.
  log_capture logs;
  ASSERT_EQ(0, calculate_psnr(q.ctx, &rp.pk.pkt));
  EXPECT_EQ(NI_INPUT_FRAME_MEASURED, kept.state);
  EXPECT_NE(std::string::npos, logs.joined().find("source copy 0 of pts 42 is 16x16, the picture 16x8: not measured"));
  EXPECT_EQ(0.0, rp.pk.pkt.psnr_u) << "no figure from a copy of another picture";
  EXPECT_EQ(0.0, rp.pk.pkt.average_psnr);
  // Skipping the measurement is not a failure: the call returns 0 and the reconstruction is still
  // cut off the packet.
  EXPECT_EQ(112u + 50u, rp.pk.pkt.data_len);
}

} // namespace
