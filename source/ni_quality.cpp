// Reconstruction quality of encoded pictures: the device's luma figure, and
// the host measurement against kept source copies.
#include "ni_quality.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ni_encoder_session.h"

namespace {

// Rates how close an encoded picture is to its source, in decibels. enqueue_ni_frame packs a copy
// of the source into an entry of the session's fifo. When the coded packet arrives, calculate_psnr
// reads its metadata header, takes the device's luma figure and, if the mode asks for it, has
// host_measure untile the reconstruction at the end of the packet and compare it with the copy of
// equal pts. Results go to the packet and the session context. The copy must be enqueued before
// its packet is measured, and both sides depend on the packed layout that layout_of computes.
constexpr int kModeOff = 3;
constexpr double kPeak2 = 65025.0; // 255 x 255

// Reads through memcpy because header fields may sit at offsets that are not aligned for T. The
// value is taken in host byte order and the caller must know that off + sizeof(T) lies inside the
// buffer.
template <typename T> T get(const uint8_t *p, size_t off)
{
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

// Exchanges neighbouring units of N bytes in place. With N = 1 and len = 5, bytes 0/1 and 2/3
// trade places and byte 4 stays as it is.
template <size_t N> void swap_units(uint8_t *p, uint64_t len)
{
  // Only pairs that lie wholly inside the range; the unit after it is not ours.
  uint8_t t[N];
  for (uint64_t i = 0; (i + 2) * N <= len; i += 2)
  {
    memcpy(t, p + i * N, N);
    memcpy(p + i * N, p + (i + 1) * N, N);
    memcpy(p + (i + 1) * N, t, N);
  }
}

// Packed layout of a kept source copy: Y, then U, then V, each chroma plane
// as many rows as the copy takes.
struct copy_layout
{
  uint64_t luma, chroma_rows, chroma_row, chroma, total;
};

// Chroma rows round up while chroma row width rounds down. For w = 5, h = 5, f = 1: luma 25, 3
// chroma rows of 2 bytes, chroma 6, total 37. The 64-bit casts come first so that the products
// cannot wrap in 32 bits.
copy_layout layout_of(uint32_t w, uint32_t h, uint32_t f)
{
  copy_layout l;
  l.luma = uint64_t(f) * w * h;
  l.chroma_rows = h >= 1 ? (h - 1) / 2 + 1 : 0;
  l.chroma_row = uint64_t(f) * (w / 2);
  l.chroma = l.chroma_rows * l.chroma_row;
  l.total = l.luma + 2 * l.chroma;
  return l;
}

uint64_t sse(const uint8_t *a, const uint8_t *b, uint64_t n)
{
  uint64_t s = 0;
  for (uint64_t i = 0; i < n; i++)
  {
    const int d = int(a[i]) - int(b[i]);
    s += uint64_t(d * d);
  }
  return s;
}

// The denominator is raised to at least 1, so identical planes (error 0) give a large finite
// figure instead of a division by zero.
double figure(double num, double den)
{
  return 10.0 * std::log10(num / (den < 1.0 ? 1.0 : den));
}

// The reconstruction behind the payload: luma in bands of four rows of 4x4
// tiles (16 bytes, rows one after the other); chroma Cb/Cr interleaved in
// bands of two rows of tiles of four Cb/Cr pairs; every 16-byte block stored
// byte-reversed. 8-bit only. Fills the measured figures; false when the
// reconstruction does not cover the picture.
struct recon_info
{
  uint32_t luma_size, chroma_size, luma_width, chroma_width, top, left;
};

bool extract_planes(const ni_session_context_t *ctx, uint8_t *recon, const recon_info &ri, uint32_t w, uint32_t h,
                    uint8_t *y, uint8_t *u, uint8_t *v)
{
  const uint64_t T = ri.top, L = ri.left;
  // Bytes of the bands that the picture touches, rounded up to whole bands. With h = 1080 and T =
  // 0 this is 1083 / 4 = 270 bands of luma_width * 4 bytes. The top and left offsets count chroma
  // samples, which is why luma uses them doubled.
  const uint64_t lum_sz = ((h + 2 * T + 3) / 4) * uint64_t(ri.luma_width) * 4;
  const uint64_t chr_sz = ((T + h / 2 + 1) / 2) * uint64_t(ri.chroma_width) * 4;
  ni_log2(ctx, NI_LOG_DEBUG, "lum_sz %d reconLumaSize %d width %d reconLumaWidth %d\n", (int)lum_sz,
          (int)ri.luma_size, (int)w, (int)ri.luma_width);
  ni_log2(ctx, NI_LOG_DEBUG, "chr_sz %d reconChromaSize %d reconChromaWidth %d\n", (int)chr_sz, (int)ri.chroma_size,
          (int)ri.chroma_width);
  // Whole tiles only: a row width that is no multiple of 4 would put the
  // last tile of a band past the band.
  if (ri.luma_width % 4 || ri.chroma_width % 4 || lum_sz > ri.luma_size || chr_sz > ri.chroma_size ||
      2 * L + w > ri.luma_width || L + w / 2 > ri.chroma_width)
    return false;
  uint8_t *lum = recon;
  uint8_t *chr = recon + ri.luma_size;
  // Swapping units of 1, 2, 4 and then 8 bytes reverses each 16-byte block: 0 1 2 3 becomes 1 0 3
  // 2, then 3 2 1 0, and so on up to 16. This rewrites the reconstruction inside the packet
  // buffer, so a second pass over the same packet would undo it.
  for (uint8_t *part : {lum, chr})
  {
    const uint64_t n = part == lum ? lum_sz : chr_sz;
    const uint64_t whole = n / 16 * 16;
    SwapSWBytes(part, static_cast<uint32_t>(whole));
    SwapSW16(part, static_cast<uint32_t>(whole));
    SwapSW32(part, static_cast<uint32_t>(whole));
    SwapSW64(part, whole);
  }
  const uint64_t lw = ri.luma_width, cw = ri.chroma_width;
  for (uint64_t r = 0; r < h; r++)
    for (uint64_t c = 0; c < w; c++)
    {
      const uint64_t yy = r + 2 * T, xx = c + 2 * L;
      // Band start, tile start, row in the tile, column in the tile. For yy = 5, xx = 6 and lw =
      // 16 the index is 64 + 16 + 4 + 2 = 86.
      y[r * w + c] = lum[(yy / 4) * lw * 4 + (xx / 4) * 16 + (yy % 4) * 4 + xx % 4];
    }
  for (uint64_t r = 0; r < h / 2; r++)
    for (uint64_t c = 0; c < w / 2; c++)
    {
      const uint64_t yy = r + T, xx = c + L;
      // A 16-byte chroma tile holds two rows of four Cb/Cr pairs. For yy = 3, xx = 5 and cw = 8
      // the index is 32 + 16 + 8 + 2 = 58, so Cb is read at 58 and Cr at 59.
      const uint64_t at = (yy / 2) * cw * 4 + (xx / 4) * 16 + (yy % 2) * 8 + (xx % 4) * 2;
      u[r * (w / 2) + c] = chr[at];
      v[r * (w / 2) + c] = chr[at + 1];
    }
  return true;
}

void host_measure(ni_session_context_t *ctx, ni_packet_t *pkt, const uint8_t *h, int mode)
{
  recon_info ri{get<uint32_t>(h, 72), get<uint32_t>(h, 76), get<uint16_t>(h, 80), get<uint16_t>(h, 82),
                get<uint16_t>(h, 84), get<uint16_t>(h, 86)};
  const uint32_t w = ctx->actual_video_width, ht = ctx->active_video_height;
  // The reconstruction is the last bytes of the packet data (its size was
  // checked against the payload by the caller).
  const uint64_t recon_len = uint64_t(ri.luma_size) + ri.chroma_size;
  if (ctx->bit_depth_factor != 1 || w == 0 || ht == 0)
    return;
  // Found by counting back from data_len, so this must run before calculate_psnr takes the
  // reconstruction off that length.
  uint8_t *recon = static_cast<uint8_t *>(pkt->p_data) + (pkt->data_len - recon_len);
  const uint64_t n = uint64_t(w) * ht, nc = uint64_t(w / 2) * (ht / 2);
  auto *y = static_cast<uint8_t *>(malloc(n));
  // One byte is requested when the chroma plane is empty (a picture one sample wide or high),
  // because malloc(0) may return null and would look like a failed allocation.
  auto *u = static_cast<uint8_t *>(malloc(nc ? nc : 1));
  auto *v = static_cast<uint8_t *>(malloc(nc ? nc : 1));
  if (y && u && v && extract_planes(ctx, recon, ri, w, ht, y, u, v) && mode >= 0 && mode <= 2)
  {
    const int64_t pts = get<int64_t>(h, 8);
    ni_input_frame_t *src = nullptr;
    int at = -1;
    for (int i = 0; i < NI_INPUT_FRAME_FIFO_SIZE; i++)
    {
      // The pts ties a packet to its source copy; entries without a buffer are passed over, and
      // the first match ends the search.
      ni_input_frame_t &e = ctx->input_frame_fifo[i];
      if (e.p_buffer && static_cast<int64_t>(e.pts) == pts)
      {
        src = &e;
        at = i;
        break;
      }
    }
    if (src && (src->width != w || src->height != ht))
    {
      // Kept for a picture of another size: it can never be measured, and
      // left waiting it would hold its entry for the rest of the session.
      src->state = NI_INPUT_FRAME_MEASURED;
      ni_log2(ctx, NI_LOG_INFO, "WARNING %s(): source copy %d of pts %lld is %ux%u, the picture %ux%u: not measured\n",
              "calculate_psnr", at, (long long)pts, src->width, src->height, w, ht);
    } else if (src)
    {
      src->state = NI_INPUT_FRAME_MEASURED;
      ni_log2(ctx, NI_LOG_DEBUG, "%s %d i %d pkt_num %ld frame_num %ld frame_tstamp %lld\n", "calculate_psnr", 677, at,
              (long)ctx->pkt_num, (long)ctx->frame_num, (long long)pts);
      // Must be the layout that enqueue_ni_frame used for the copy. With an odd height the copy
      // has one chroma row more than is compared; l.chroma steps over it to reach V, and nc stops
      // short of it.
      const copy_layout l = layout_of(w, ht, 1);
      const uint8_t *sy = src->p_buffer, *su = sy + l.luma, *sv = su + l.chroma;
      const double sse_u = ri.chroma_size ? double(sse(su, u, nc)) : 0.0;
      const double sse_v = ri.chroma_size ? double(sse(sv, v, nc)) : 0.0;
      double psnr_y = 0.0, sse_y = 0.0;
      if (ri.luma_size)
      {
        sse_y = double(sse(sy, y, n));
        psnr_y = figure(kPeak2 * double(n), sse_y);
      } else if (get<uint16_t>(h, 70))
      {
        psnr_y = ctx->psnr_y;
        sse_y = kPeak2 * double(n) / std::pow(10.0, psnr_y / 10.0);
      }
      const double psnr_u = ri.chroma_size ? figure(kPeak2 * double(n) * 0.25, sse_u) : 0.0;
      const double psnr_v = ri.chroma_size ? figure(kPeak2 * double(n) * 0.25, sse_v) : 0.0;
      // The average is taken from the summed error over 1.5 samples per pixel, so it is not the
      // mean of the three plane figures.
      const double avg = figure(kPeak2 * double(n) * 1.5, sse_y + sse_u + sse_v);
      pkt->psnr_y = ctx->psnr_y = psnr_y;
      pkt->psnr_u = ctx->psnr_u = psnr_u;
      pkt->psnr_v = ctx->psnr_v = psnr_v;
      pkt->average_psnr = ctx->average_psnr = avg;
    }
  }
  free(y);
  free(u);
  free(v);
}

} // namespace

extern "C" {

void SwapSWBytes(uint8_t *buf, uint32_t len)
{
  if (buf)
    swap_units<1>(buf, len);
}

void SwapSW16(void *buf, uint32_t len)
{
  if (buf)
    swap_units<2>(static_cast<uint8_t *>(buf), len);
}

void SwapSW32(void *buf, uint32_t len)
{
  if (buf)
    swap_units<4>(static_cast<uint8_t *>(buf), len);
}

void SwapSW64(void *buf, uint64_t len)
{
  if (buf)
    swap_units<8>(static_cast<uint8_t *>(buf), len);
}

int ni_quality_mode(const ni_session_context_t *p_ctx)
{
  return p_ctx->p_session_config ? p_ctx->p_session_config->cfg_enc_params.get_psnr_mode : kModeOff;
}

uint64_t ni_quality_interval(const ni_session_context_t *p_ctx)
{
  const int32_t n = p_ctx->p_session_config ? p_ctx->p_session_config->interval_of_psnr : 1;
  return n >= 1 ? static_cast<uint64_t>(n) : 1;
}

// Order matters: check the announced sizes, take the device figure, measure on the host, settle
// the figures for absent planes, and only then shorten data_len.
int calculate_psnr(ni_session_context_t *p_ctx, ni_packet_t *p_packet)
{
  if (!p_ctx || !p_packet || !p_packet->p_data)
    return NI_RETCODE_INVALID_PARAM;
  uint8_t h[NI_ENC_PACKET_META_MAX];
  memset(h, 0, sizeof h);
  // The buffer was zeroed first, so header fields beyond the end of a short packet read as 0,
  // which means no reconstruction and no device figure.
  memcpy(h, p_packet->p_data, p_packet->data_len < sizeof h ? p_packet->data_len : sizeof h);
  const uint16_t dev_y = get<uint16_t>(h, 70);
  const uint32_t luma_size = get<uint32_t>(h, 72), chroma_size = get<uint32_t>(h, 76);
  // A reconstruction the payload cannot hold: counting what is left as
  // payload would hand reconstruction bytes to the caller as the stream.
  const uint64_t recon = uint64_t(luma_size) + chroma_size;
  const uint64_t payload = p_packet->data_len >= p_ctx->meta_size ? p_packet->data_len - p_ctx->meta_size : 0;
  if (recon > payload)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): reconstruction of %lu bytes exceeds the packet payload of %lu bytes\n",
            "calculate_psnr", (unsigned long)recon, (unsigned long)payload);
    return NI_RETCODE_FAILURE;
  }
  // The header carries thousandths of a decibel: 42137 becomes 42.137.
  const double psnr_y = static_cast<float>(dev_y / 1000.0);
  p_packet->psnr_y = psnr_y;
  p_ctx->psnr_y = psnr_y;

  const int mode = ni_quality_mode(p_ctx);
  if (mode != kModeOff && (luma_size || chroma_size))
    host_measure(p_ctx, p_packet, h, mode);

  if (chroma_size == 0)
  {
    p_ctx->psnr_u = 0;
    p_ctx->psnr_v = 0;
    p_ctx->average_psnr = p_ctx->psnr_y;
  }
  if (luma_size == 0 && dev_y == 0)
  {
    p_ctx->psnr_y = 0;
    p_ctx->average_psnr = (p_ctx->psnr_u + p_ctx->psnr_v) * 0.5;
  }
  ni_log2(p_ctx, NI_LOG_DEBUG,
          "pkt_num %d psnr_y %.4f psnr_u %.4f psnr_v %.4f psnr_yuv %.4f reconLumaWidth %d width %d height %d "
          "reconLumaSize 0x%x reconChromaSize 0x%x\n",
          (int)p_ctx->pkt_num, p_ctx->psnr_y, p_ctx->psnr_u, p_ctx->psnr_v, p_ctx->average_psnr,
          (int)get<uint16_t>(h, 80), (int)p_ctx->actual_video_width, (int)p_ctx->active_video_height, luma_size,
          chroma_size);
  p_packet->data_len -= static_cast<uint32_t>(recon);
  return NI_RETCODE_SUCCESS;
}

void enqueue_ni_frame(ni_session_context_t *p_ctx, ni_frame_t *p_frame, uint32_t width, uint32_t height)
{
  if (!p_ctx || !p_frame || width == 0 || height == 0)
    return;
  const ni_xcoder_params_t *P = p_ctx->p_session_config;
  const uint32_t f = p_ctx->bit_depth_factor == 2 ? 2 : 1;
  const int planar = ni_get_planar_from_pixfmt(p_ctx->pixel_format);
  if (planar != 1 || p_ctx->pixel_format > NI_PIX_FMT_YUV420P10LE)
    return; // the copy keeps three planes; other layouts are not measured
  int ls[3], hs[3];
  // Zero-copy pictures keep the caller's line sizes; otherwise the strides are those the hardware
  // layout prescribes for this width and height.
  if (P && P->zerocopy_mode && P->luma_linesize && P->chroma_linesize)
  {
    ls[0] = P->luma_linesize;
    ls[1] = ls[2] = P->chroma_linesize;
  } else
  {
    ni_get_hw_yuv420p_dim(static_cast<int>(width), static_cast<int>(height), static_cast<int>(f), 0, ls, hs);
  }
  const copy_layout l = layout_of(width, height, f);
  const uint64_t rows[3] = {height, l.chroma_rows, l.chroma_rows};
  const uint64_t row_bytes[3] = {uint64_t(f) * width, l.chroma_row, l.chroma_row};
  // The last row needs only its visible bytes, not a full stride: 3 rows of 100 bytes at stride
  // 128 need 2 * 128 + 100 = 356. The heights are at least 1 here, so rows - 1 cannot wrap.
  for (int i = 0; i < 3; i++)
  {
    if (!p_frame->p_data[i] || ls[i] <= 0 || row_bytes[i] > uint64_t(ls[i]) ||
        (rows[i] - 1) * uint64_t(ls[i]) + row_bytes[i] > p_frame->data_len[i])
      return;
  }

  ni_input_frame_t *slot = nullptr;
  // Takes the first entry that is empty or already measured. Waiting copies are never overwritten,
  // since their packets are still to come.
  for (ni_input_frame_t &e : p_ctx->input_frame_fifo)
  {
    if (e.p_buffer && e.state == NI_INPUT_FRAME_WAITING)
      continue;
    if (uint64_t(e.width) * e.height != uint64_t(width) * height && e.p_buffer)
    {
      free(e.p_buffer);
      e.p_buffer = nullptr;
    }
    slot = &e;
    break;
  }
  if (!slot)
    return;
  if (!slot->p_buffer)
  {
    slot->p_buffer = static_cast<uint8_t *>(malloc(l.total ? l.total : 1));
    // On failure the entry keeps a null buffer, which the pts search skips and the next picture
    // can try again.
    if (!slot->p_buffer)
      return;
  }
  uint8_t *dst[3] = {slot->p_buffer, slot->p_buffer + l.luma, slot->p_buffer + l.luma + l.chroma};
  for (int i = 0; i < 3; i++)
    for (uint64_t r = 0; r < rows[i]; r++)
      memcpy(dst[i] + r * row_bytes[i], p_frame->p_data[i] + r * uint64_t(ls[i]), row_bytes[i]);
  slot->width = width;
  slot->height = height;
  slot->state = NI_INPUT_FRAME_WAITING;
  slot->pts = static_cast<uint64_t>(p_frame->pts);
}

} // extern "C"
