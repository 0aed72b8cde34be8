// Encoder picture submission: source and device plane layouts, the plane
// copy with edge replication, zero copy, and the side-data steps.
#include "ni_frame_submit.h"
#include "ni_side_data.h"

#include <cstdlib>
#include <cstring>

#include "ni_device_api_priv.h"
#include "ni_encoder_session.h"
#include "ni_frame_buffer.h"

// Carries one picture from the caller's single buffer to ni_device_session_write. Zero copy points
// the frame at the caller's planes when the line sizes recorded in the parameters match the
// picture's; otherwise the planes are copied into a frame buffer laid out for the device.
// Side-data sizes are settled before either way allocates, because both reserve room for them, and
// the payloads are written after the planes are in place. A null buffer, or a picture whose size
// or format no longer fits the session, is turned into end of stream. The frame, the session
// context and the parameters hold the state that the steps share.
static_assert(NI_ENC_SEI_SCRATCH_SIZE == NI_MAX_SEI_DATA, "SEI buffers");

namespace {

constexpr uint32_t kReconfigRecordSize = 96;
constexpr int kMaxZeroCopyLinesize = 16384;
constexpr int kMaxZeroCopyPackedLinesize = 28160;

// Rounds a non-negative x up to a multiple of a by integer division, so a need not be a power of
// two: 300 with 128 gives 427 / 128 = 3, then 384.
int64_t round_up64(int64_t x, int64_t a)
{
  return (x + a - 1) / a * a;
}

// ni_get_planar_from_pixfmt answers 1 for these same formats, so code that must keep packed
// pictures out of the plane paths has to ask here as well.
bool is_packed(int pix_fmt)
{
  return pix_fmt >= 4 && pix_fmt <= 7;
}

// Bytes from p up to the next page boundary, 0 when p is already on one. With 4096-byte pages, an
// address 100 bytes into a page gives 3996.
uint32_t distance_to_page(const uint8_t *p)
{
  const uintptr_t r = reinterpret_cast<uintptr_t>(p) % NI_MEM_PAGE_ALIGNMENT;
  return r ? static_cast<uint32_t>(NI_MEM_PAGE_ALIGNMENT - r) : 0;
}

// Nothing of an earlier zero-copy submission may survive into this one.
void clear_start_state(ni_frame_t *f)
{
  for (uint32_t &s : f->start_len)
    s = 0;
  f->total_start_len = 0;
  f->separate_start = 0;
  f->inconsecutive_transfer = 0;
}

// The caller's planes are only lent for the duration of the write.
void forget_lent_planes(ni_frame_t *f)
{
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
  {
    f->p_data[i] = nullptr;
    f->data_len[i] = 0;
  }
  // A buffer_size of 0 marks p_buffer as not owned: the zero-copy allocation frees p_buffer only
  // when the size is non-zero, so the caller's memory is not released through the frame.
  f->p_buffer = nullptr;
  f->buffer_size = 0;
}

// Side data of the frame (SEI payloads, reconfiguration record): built
// before the layout is chosen, copied behind the frame metadata record once
// the frame is laid out.
void prepare_side_data(ni_session_context_t *ctx, ni_frame_t *f, int send_sei, ni_enc_side_data_scratch *scratch)
{
  // send_sei is passed as the address of this function's own parameter, so a change made through
  // it does not reach the caller.
  ni_enc_prep_aux_data(ctx, f, f, ctx->codec_format, &send_sei, scratch->mdcv, scratch->cll, scratch->cc,
                       scratch->udu, scratch->hdrp);
}

// Bytes behind the planes: the metadata record (already in extra_data_len),
// the SEI payloads and, whenever the side-data layout will write it, the
// reconfiguration record.
void reserve_side_data(const ni_xcoder_params_t *P, ni_frame_t *f)
{
  // Starting from the 72 reserved bytes, 40 bytes of SEI give 72 + 40 + 96 = 208. The record's
  // room is added for SEI or ROI even when reconf_len is 0.
  f->extra_data_len += f->sei_total_len;
  if (f->sei_total_len || f->reconf_len || (P && P->cfg_enc_params.roi_enable))
    f->extra_data_len += kReconfigRecordSize;
}

// Needs the same scratch buffers that prepare_side_data was given, and a frame whose planes are
// already allocated. A non-zero result is treated as failure by the caller.
int lay_out_side_data(ni_session_context_t *ctx, ni_frame_t *f, ni_enc_side_data_scratch *scratch, bool planar)
{
  return ni_enc_copy_aux_data(ctx, f, f, ctx->codec_format, scratch->mdcv, scratch->cll, scratch->cc, scratch->udu,
                              scratch->hdrp, 0, planar ? 0 : 1);
}

// Has to agree with plane_height[0] from ni_get_hw_yuv420p_dim: odd heights go up to the next even
// one and small ones to 128, so 1079 gives 1080 and 100 gives 128.
uint32_t laid_out_height(uint32_t h)
{
  return h > 127 ? (h + 1) / 2 * 2 : 128u;
}

// A copy frame goes out with its height laid out for the device (the last
// write's height is in that form), and a frame record may come back with it;
// neither is a change. Within one layout, a height that is neither the
// session's configured height nor that height laid out is one.
bool height_changed(const ni_session_context_t *ctx, const ni_xcoder_params_t *P, uint32_t h)
{
  // Heights that lay out differently are a change at once. With an active height of 1080, a frame
  // of 720 stops here, while 1079 and 1080 both go on to the finer test below.
  if (laid_out_height(h) != laid_out_height(ctx->active_video_height))
    return true;
  // Without a configured height there is nothing finer to compare, so equal laid-out heights count
  // as no change.
  if (P->source_height <= 0)
    return false;
  const uint32_t session_h = static_cast<uint32_t>(P->source_height);
  // With 1079 configured, both 1079 and 1080 are accepted. With 1080 configured, 1079 is a change
  // although it lays out to the same 1080 rows.
  return h != session_h && h != laid_out_height(session_h);
}

} // namespace

// Describes planes packed back to back without row padding; line sizes are in bytes. For a planar
// 1280x720 picture at factor 1, the rows are 1280/640/640 bytes, Cb starts at 921600 and Cr at
// 1152000. A null buffer still gives sizes and heights, with null planes.
ni_enc_source_layout ni_enc_source_layout_of(uint8_t *p_buffer, int width, int height, int factor, bool planar)
{
  ni_enc_source_layout l{};
  const int row = factor * width;
  l.line_size[0] = row;
  l.height[0] = height;
  if (planar)
  {
    l.line_size[1] = l.line_size[2] = row / 2;
    l.height[1] = l.height[2] = height / 2;
  } else
  {
    l.line_size[1] = row;
    l.height[1] = height / 2;
  }
  l.planes[0] = p_buffer;
  // The offset is multiplied in 64 bits, so a large picture cannot overflow int before it is added
  // to the pointer.
  l.planes[1] = p_buffer ? p_buffer + int64_t(l.line_size[0]) * l.height[0] : nullptr;
  l.planes[2] = planar && p_buffer ? l.planes[1] + int64_t(l.line_size[1]) * l.height[1] : nullptr;
  return l;
}

extern "C" {

// Gives 1 for planar, 0 for semi-planar and -1 for anything else, so a caller must test for the
// negative value before using the result as a flag.
int ni_get_planar_from_pixfmt(int pix_fmt)
{
  switch (pix_fmt)
  {
    case NI_PIX_FMT_YUV420P:
    case NI_PIX_FMT_YUV420P10LE:
    case 4:
    case 5:
    case 6:
    case 7: return 1;
    case NI_PIX_FMT_NV12:
    case 3: return 0;
    default:
      ni_log(NI_LOG_ERROR, "ERROR: %s() non applicable format %d\n", __func__, pix_fmt);
      return -1;
  }
}

// Strides come out in bytes as multiples of 128, with the picture treated as at least 144 samples
// wide and 128 rows high. For 1920x1080 planar at factor 1 the luma stride is 1920, but chroma
// goes from 960 to 1024, so chroma is not always half of luma.
void ni_get_hw_yuv420p_dim(int width, int height, int factor, int is_semiplanar, int plane_stride[3],
                           int plane_height[3])
{
  // In 64 bits: a width or height near INT_MAX must not overflow; the
  // results keep their 32-bit form.
  const int64_t c = width > 143 ? ((int64_t(width) + 1) / 2) * factor : int64_t(72) * factor;
  const int64_t luma = round_up64(2 * c, 128);
  plane_stride[0] = static_cast<int>(luma);
  if (is_semiplanar)
  {
    // Interleaved chroma rows are as long as luma rows. The zero stride for plane 2 makes the
    // plane copy skip it, even though plane_height[2] is still filled in below.
    plane_stride[1] = static_cast<int>(luma);
    plane_stride[2] = 0;
  } else
  {
    plane_stride[1] = plane_stride[2] = static_cast<int>(round_up64(c, 128));
  }
  if (height > 127)
  {
    // Chroma rows are rounded up first and luma is twice that, which keeps the 2:1 ratio for odd
    // heights: 1079 gives 540 and 1080.
    const int64_t half = (int64_t(height) + 1) / 2;
    plane_height[0] = static_cast<int>(half * 2);
    plane_height[1] = plane_height[2] = static_cast<int>(half);
  } else
  {
    plane_height[0] = 128;
    plane_height[1] = plane_height[2] = 64;
  }
}

// Copies one plane row by row, fills the space right of the picture with the row's last sample,
// then repeats the last row down to the destination height. Strides are in bytes, width in
// samples.
void ni_copy_plane_data(uint8_t *p_dst[3], uint8_t *p_src[3], int width, int height, int factor, int is_semiplanar,
                        int conf_win_right, int dst_stride[3], int dst_height[3], int src_stride[3],
                        int src_height[3], int plane_id)
{
  (void)height;
  const char *fn = __func__;
  if (plane_id < 0 || plane_id >= 3)
  {
    ni_log(NI_LOG_ERROR, "%s: error, invalid plane index %d\n", fn, plane_id);
    return;
  }
  const int p = plane_id;
  // Equal pointers mean the plane is already in place. Two null pointers also end here, before the
  // null test below.
  if (p_dst[p] == p_src[p])
  {
    ni_log(NI_LOG_DEBUG, "%s: src and dst identical, return\n", fn);
    return;
  }
  const int64_t D = dst_stride[p], S = src_stride[p], f = factor >= 1 ? factor : 1;
  // A plane the layout does not have (semi-planar plane 2) has no rows.
  if (!p_dst[p] || !p_src[p] || D <= 0 || S <= 0)
    return;
  const bool chroma_planar = p > 0 && !is_semiplanar;
  // The padding is what the destination stride leaves after the picture's bytes. A planar chroma
  // row for width 1920 at factor 1 holds 960 bytes in a stride of 1024, so pad is 64.
  int64_t pad = chroma_planar ? D - int64_t(width / 2) * f : D - int64_t(width) * f;
  // When the picture fills the stride exactly, the samples cropped by conf_win_right are
  // overwritten instead. With a luma stride of 1920, factor 1 and a crop of 8, bytes 1912 to 1919
  // take the value of byte 1911.
  if (pad == 0 && conf_win_right > 0)
    pad = p == 0 ? int64_t(conf_win_right) * f : int64_t(conf_win_right) * f / 2;
  // The padding never reaches before the row's first sample.
  if (pad < 0)
    pad = 0;
  // Leaves at least one sample at the start of the row, because the fill reads the sample just
  // before the padding.
  if (pad > D - f)
    pad = D - f > 0 ? D - f : 0;
  const int64_t pad_samples = pad / f;
  const int64_t rows = src_height[p] < dst_height[p] ? src_height[p] : dst_height[p];
  ni_log(NI_LOG_DEBUG, "%s plane %d stride padding: %d pixel (%d bytes), copy height: %d.\n", fn, p,
         (int)pad_samples, (int)pad, (int)rows);
  // Using the shorter stride keeps the copy inside both rows. It may bring along source bytes
  // beyond the picture width; the fill then overwrites those that fall in the padding.
  const int64_t copy = D < S ? D : S;
  uint8_t *dst = p_dst[p];
  const uint8_t *src = p_src[p];
  for (int64_t r = 0; r < rows; r++, dst += D, src += S)
  {
    memcpy(dst, src, static_cast<size_t>(copy));
    if (pad_samples > 0)
    {
      uint8_t *fill = dst + (D - pad);
      const uint8_t *last = fill - f;
      // A one-byte sample can be spread with memset. A two-byte sample has to be repeated whole,
      // or its low and high bytes would be lost.
      if (f == 1)
        memset(fill, *last, static_cast<size_t>(pad));
      else
        for (int64_t i = 0; i < pad_samples; i++)
          memcpy(fill + i * f, last, static_cast<size_t>(f));
    }
  }
  // The loop leaves dst one row past the last copied one, so dst - D is that row with its right
  // padding already filled. Without a copied row it would point before the plane, hence the test
  // on rows. A 100-row plane in a 128-row destination gets 28 repeats.
  if (rows > 0 && dst_height[p] > rows)
  {
    ni_log(NI_LOG_DEBUG, "%s plane %d padding height: %d\n", fn, p, (int)(dst_height[p] - rows));
    const uint8_t *last_row = dst - D;
    for (int64_t r = rows; r < dst_height[p]; r++, dst += D)
      memcpy(dst, last_row, static_cast<size_t>(D));
  }
}

void ni_copy_hw_yuv420p(uint8_t *p_dst[3], uint8_t *p_src[3], int width, int height, int factor, int is_semiplanar,
                        int conf_win_right, int dst_stride[3], int dst_height[3], int src_stride[3],
                        int src_height[3])
{
  ni_log(NI_LOG_DEBUG, "%s dst_stride %d/%d/%d src_stride %d/%d/%d dst_height %d/%d/%d src_height %d/%d/%d\n",
         __func__, dst_stride[0], dst_stride[1], dst_stride[2], src_stride[0], src_stride[1], src_stride[2],
         dst_height[0], dst_height[1], dst_height[2], src_height[0], src_height[1], src_height[2]);
  // All three planes are tried for both layouts; a semi-planar picture's third plane drops out
  // through its null pointer or zero stride.
  for (int p = 0; p < 3; p++)
    ni_copy_plane_data(p_dst, p_src, width, height, factor, is_semiplanar, conf_win_right, dst_stride, dst_height,
                       src_stride, src_height, p);
}

// Answers 1 when headers go with the current frame_num. It also changes state: a picture of type 3
// can shift the phase of the later periodic headers, so it should be asked once per frame.
int ni_should_send_sei_with_frame(ni_session_context_t *p_enc_ctx, int pic_type, ni_xcoder_params_t *p_param)
{
  if (!p_enc_ctx || !p_param)
    return 0;
  const ni_encoder_cfg_params_t &E = p_param->cfg_enc_params;
  const uint64_t n = p_enc_ctx->frame_num;
  // A period of 0 or less has no multiples: only the first frame and forced
  // IDR pictures carry headers.
  const bool periodic = E.forced_header_enable && E.intra_period > 0;
  const uint64_t P = periodic ? static_cast<uint64_t>(E.intra_period) : 1;
  bool yes = false;
  if (n == 0)
  {
    yes = true;
  } else if (pic_type == 3)
  {
    // Restarts the period at this frame. With a period of 60 and frame 100, the offset becomes 60
    // - 40 = 20, and the next periodic hit is frame 160, where 20 + 160 = 180 divides by 60.
    if (periodic && n % P != 0)
      p_enc_ctx->force_idr_intra_offset = static_cast<uint32_t>(P - n % P);
    yes = true;
  } else if (periodic)
  {
    yes = (p_enc_ctx->force_idr_intra_offset + n) % P == 0;
  }
  if (yes)
    ni_log2(p_enc_ctx, NI_LOG_TRACE, "should send sei? %lu %d %d %d %u\n", (unsigned long)n, pic_type,
            E.forced_header_enable, E.intra_period, p_enc_ctx->force_idr_intra_offset);
  return yes ? 1 : 0;
}

// Works in two modes. With set_linesize it decides whether these line sizes suit zero copy and
// records or clears them in the parameters; without it, it only compares a picture with what was
// recorded. 0 means zero copy may be used, and the buffer write answers any other result by
// copying.
int ni_encoder_frame_zerocopy_check(ni_session_context_t *p_enc_ctx, ni_xcoder_params_t *p_enc_params, int width,
                                    int height, const int linesize[3], bool set_linesize)
{
  const char *fn = __func__;
  if (!p_enc_ctx || !p_enc_params || !linesize || linesize[0] <= 0 || width < 1 || width > NI_PARAM_MAX_WIDTH ||
      height < 1 || height > NI_PARAM_MAX_HEIGHT)
  {
    ni_log2(p_enc_ctx, NI_LOG_DEBUG,
            "%s passed parameters are null or not supported, p_enc_ctx %p, p_enc_params %p, linesize %p, width %d, "
            "height %d linesize[0] %d\n",
            fn, static_cast<void *>(p_enc_ctx), static_cast<void *>(p_enc_params),
            static_cast<const void *>(linesize), width, height, linesize ? linesize[0] : 0);
    return NI_RETCODE_INVALID_PARAM;
  }
  // A zero in this revision byte is taken as firmware not yet known, and both version tests are
  // then skipped rather than failed.
  const bool fw_known = p_enc_ctx->fw_rev[NI_XCODER_REVISION_API_VER_IDX] != 0;
  if (fw_known && !ni_fw_api_at_least(p_enc_ctx, "6Q"))
  {
    ni_log2(p_enc_ctx, NI_LOG_DEBUG, "%s: not supported on device with FW API version < 6.Q\n", fn);
    return NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION;
  }
  const int fmt = p_enc_ctx->pixel_format;
  const bool semi = fmt == NI_PIX_FMT_NV12 || fmt == 3;
  const bool packed = is_packed(fmt);
  if (semi)
  {
    if (fw_known && !ni_fw_api_at_least(p_enc_ctx, "6q"))
    {
      ni_log2(p_enc_ctx, NI_LOG_DEBUG, "%s: semi-planar not supported on device with FW API version < 6.q\n", fn);
      return NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION;
    }
  } else if (fmt != NI_PIX_FMT_YUV420P && fmt != NI_PIX_FMT_YUV420P10LE && !packed)
  {
    ni_log2(p_enc_ctx, NI_LOG_DEBUG, "%s: pixel_format %d not supported\n", fn, fmt);
    return NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION;
  }
  // With the mode off, this returns the same code as a line size mismatch, which leads the buffer
  // write to its copy path.
  if (p_enc_params->zerocopy_mode == 0)
    return NI_RETCODE_ERROR_LINESIZE_CHANGED;

  if (!set_linesize)
  {
    // Two zeros mean that no line sizes were recorded, or that an earlier setting call rejected
    // them, so there is nothing to match.
    if (p_enc_params->luma_linesize == 0 && p_enc_params->chroma_linesize == 0)
      return NI_RETCODE_ERROR_LINESIZE_CHANGED;
    ni_log2(p_enc_ctx, NI_LOG_DEBUG, "%s luma_linesize %d, chroma_linesize %d, linesize[0] %d, linesize[1] %d\n", fn,
            p_enc_params->luma_linesize, p_enc_params->chroma_linesize, linesize[0], linesize[1]);
    // A recorded chroma value of 0 is not compared, because packed formats are recorded that way.
    if (p_enc_params->luma_linesize != linesize[0] ||
        (p_enc_params->chroma_linesize && p_enc_params->chroma_linesize != linesize[1]))
    {
      ni_log2(p_enc_ctx, NI_LOG_ERROR, "%s: linesize changed from %u %u to %u %u - resolution change?\n", fn,
              p_enc_params->luma_linesize, p_enc_params->chroma_linesize, linesize[0], linesize[1]);
      return NI_RETCODE_ERROR_LINESIZE_CHANGED;
    }
    return NI_RETCODE_SUCCESS;
  }

  ni_log2(p_enc_ctx, NI_LOG_DEBUG,
          "%s  isrgba %u issemiplanar %u, ishwframe %u, p_enc_ctx %p, p_enc_params %p, linesize %p, width %d, height "
          "%d, linesize[0] %d linesize[1] %d\n",
          fn, packed, semi, p_enc_params->hwframes ? 1u : 0u, static_cast<void *>(p_enc_ctx),
          static_cast<void *>(p_enc_params), static_cast<const void *>(linesize), width, height, linesize[0],
          linesize[1]);
  const int max_ls = packed ? kMaxZeroCopyPackedLinesize : kMaxZeroCopyLinesize;
  // Zero copy cannot add padding, so sizes that the device layout would enlarge are refused: odd
  // dimensions, widths up to 143 and heights up to 127. A planar 1280x720 picture with line sizes
  // 1280/640/640 meets the size rules, while 1280x719 does not.
  bool ok = linesize[0] <= max_ls && linesize[0] % 2 == 0 && width % 2 == 0 && height % 2 == 0 &&
            linesize[1] % 2 == 0 && (!p_enc_params->enable_ai_enhance || width % 128 == 0) && width > 143 &&
            height > 127 && p_enc_params->hwframes == 0;
  if (ok && !semi && !packed)
    ok = linesize[1] == linesize[2];
  if (!ok)
  {
    // Clearing both values makes later comparing calls refuse as well, instead of matching line
    // sizes from an earlier setup.
    p_enc_params->luma_linesize = 0;
    p_enc_params->chroma_linesize = 0;
    return NI_RETCODE_ERROR_LINESIZE_CHANGED;
  }
  p_enc_params->luma_linesize = linesize[0];
  p_enc_params->chroma_linesize = packed ? 0 : linesize[1];
  return NI_RETCODE_SUCCESS;
}

// Points the frame at the caller's planes and copies just the bytes before the first page boundary
// into a start buffer, so the rest of the transfer can begin page-aligned. The planes stay the
// caller's property and must outlive the write.
int ni_encoder_frame_zerocopy_buffer_alloc(ni_frame_t *p_frame, int video_width, int video_height,
                                           const int linesize[3], const uint8_t *data[3], int extra_len)
{
  const char *fn = __func__;
  if (!p_frame || !linesize || !data)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null or not supported, p_frame %p, linesize %p, data %p\n",
           fn, static_cast<void *>(p_frame), static_cast<const void *>(linesize), static_cast<const void *>(data));
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_log(NI_LOG_DEBUG, "%s: resolution=%dx%d linesize=%d/%d/%d data=%p %p %p extra_len=%d\n", fn, video_width,
         video_height, linesize[0], linesize[1], linesize[2], static_cast<const void *>(data[0]),
         static_cast<const void *>(data[1]), static_cast<const void *>(data[2]), extra_len);
  if (linesize[0] < 0 || linesize[1] < 0 || linesize[2] < 0 || video_height < 0 || !data[0])
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null or not supported, p_frame %p, linesize %p, data %p\n",
           fn, static_cast<void *>(p_frame), static_cast<const void *>(linesize), static_cast<const void *>(data));
    return NI_RETCODE_INVALID_PARAM;
  }
  // A non-zero size means that the frame owns p_buffer from an earlier copy submission; it is
  // released before the pointer is replaced by the caller's.
  if (p_frame->buffer_size)
  {
    free(p_frame->p_buffer);
    p_frame->p_buffer = nullptr;
    p_frame->buffer_size = 0;
  }
  clear_start_state(p_frame);

  const uint64_t y = uint64_t(linesize[0]) * video_height;
  const uint64_t cb = data[1] ? uint64_t(linesize[1]) * (video_height / 2) : 0;
  const uint64_t cr = data[2] ? uint64_t(linesize[2]) * (video_height / 2) : 0;
  // The lengths are computed in 64 bits but stored in 32-bit data_len fields, so a plane that
  // would be cut short is refused here.
  if (y > UINT32_MAX || cb > UINT32_MAX || cr > UINT32_MAX)
    return NI_RETCODE_INVALID_PARAM;
  // A lone first plane counts as contiguous. Otherwise each plane must start exactly where the
  // previous one ends: with y = 921600, Cb has to sit at data[0] + 921600. Cr without Cb is
  // treated as separate.
  bool contiguous;
  if (!data[1] && !data[2])
    contiguous = true;
  else if (!data[1])
    contiguous = false;
  else
    contiguous = data[1] == data[0] + y && (!data[2] || data[2] == data[1] + cb);

  const uint64_t lens[3] = {y, cb, cr};
  uint32_t dist[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++)
    dist[i] = data[i] ? distance_to_page(data[i]) : 0;
  // One contiguous block needs a single head, at its start. Separate planes each begin at their
  // own address, so each gets its own head.
  uint32_t start[3] = {dist[0], 0, 0};
  if (!contiguous)
    for (int i = 0; i < 3; i++)
      start[i] = dist[i];
  for (int i = 0; i < 3; i++)
  {
    // The start buffer carries each plane's head; a head longer than its
    // plane would send bytes that are not the picture's.
    if (start[i] > lens[i])
    {
      ni_log(NI_LOG_ERROR, "ERROR: %s plane %d of %lu bytes shorter than its %u-byte head\n", fn, i,
             (unsigned long)lens[i], start[i]);
      p_frame->p_buffer = nullptr;
      return NI_RETCODE_INVALID_PARAM;
    }
  }

  p_frame->p_buffer = const_cast<uint8_t *>(data[0]);
  for (int i = 0; i < 3; i++)
    p_frame->p_data[i] = const_cast<uint8_t *>(data[i]);
  p_frame->p_data[3] = nullptr;
  p_frame->inconsecutive_transfer = contiguous ? 0 : 1;
  // Stored before the start buffer is allocated, since that call receives nothing but the frame.
  p_frame->total_start_len = start[0] + start[1] + start[2];
  for (int i = 0; i < 3; i++)
    p_frame->start_len[i] = start[i];

  if (ni_encoder_metadata_buffer_alloc(p_frame, extra_len) != NI_RETCODE_SUCCESS)
  {
    ni_log(NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate p_metadata_buffer buffer.\n", NI_RETCODE_ERROR_MEM_ALOC, fn);
    // The heads have not been copied yet, so their lengths must not stay in the frame. The plane
    // pointers do stay set; ni_enc_write_from_yuv_buffer drops them when this call fails.
    clear_start_state(p_frame);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  p_frame->separate_metadata = 1;

  if (p_frame->total_start_len)
  {
    if (ni_encoder_start_buffer_alloc(p_frame) != NI_RETCODE_SUCCESS)
    {
      ni_log(NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate p_start_buffer buffer.\n", NI_RETCODE_ERROR_MEM_ALOC, fn);
      clear_start_state(p_frame);
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    p_frame->separate_start = 1;
    auto *dst = static_cast<uint8_t *>(p_frame->p_start_buffer);
    // The heads are packed without gaps in plane order, matching start_len. With heads of 3996, 0
    // and 96 bytes, the third begins at offset 3996.
    for (int i = 0; i < 3; i++)
    {
      if (data[i] && start[i])
      {
        memcpy(dst, data[i], start[i]);
        dst += start[i];
      }
    }
  }

  p_frame->video_width = static_cast<uint32_t>(video_width);
  p_frame->video_height = static_cast<uint32_t>(video_height);
  // These are full plane lengths, with the bytes already copied into the start buffer still
  // counted.
  p_frame->data_len[0] = static_cast<uint32_t>(y);
  p_frame->data_len[1] = static_cast<uint32_t>(cb);
  p_frame->data_len[2] = static_cast<uint32_t>(cr);
  p_frame->data_len[3] = 0;
  ni_log(NI_LOG_DEBUG,
         "%s: success: p_metadata_buffer %p metadata_buffer_size %u p_start_buffer %p start_buffer_size %u data_len "
         "%u %u %u\n",
         fn, p_frame->p_metadata_buffer, p_frame->metadata_buffer_size, p_frame->p_start_buffer,
         p_frame->start_buffer_size, p_frame->data_len[0], p_frame->data_len[1], p_frame->data_len[2]);
  return NI_RETCODE_SUCCESS;
}

// Submits one contiguous picture and returns the result of the device write, or an error code if
// preparation fails. The buffer has to stay valid until the call returns.
int ni_enc_write_from_yuv_buffer(ni_session_context_t *p_ctx, ni_frame_t *p_frame, uint8_t *p_yuv_buffer)
{
  const char *fn = __func__;
  if (!p_ctx || !p_frame)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // The device write takes a ni_session_io_t, so the frame must sit at the very start of that type
  // for this cast to hold.
  auto *io = reinterpret_cast<ni_session_io_t *>(p_frame);
  // Tested before the configuration, so a stream can be ended even when p_session_config is null.
  if (!p_yuv_buffer)
  {
    p_frame->end_of_stream = 1;
    return ni_device_session_write(p_ctx, io, NI_DEVICE_TYPE_ENCODER);
  }
  if (reinterpret_cast<uintptr_t>(p_yuv_buffer) % NI_MEM_PAGE_ALIGNMENT)
    ni_log(NI_LOG_INFO, "WARNING: %s passed buffer ptr %p is not 4k aligned\n", fn, static_cast<void *>(p_yuv_buffer));

  ni_xcoder_params_t *P = p_ctx->p_session_config;
  if (!P)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  const ni_encoder_cfg_params_t &E = P->cfg_enc_params;
  // Assigned rather than added, so a frame that is reused does not carry over the side-data room
  // of its last submission.
  p_frame->extra_data_len = NI_ENC_FRAME_METADATA_RESERVE;

  if (!p_frame->start_of_stream &&
      (p_frame->video_width != p_ctx->actual_video_width || height_changed(p_ctx, P, p_frame->video_height) ||
       p_frame->pixel_format != p_ctx->pixel_format))
  {
    ni_log(NI_LOG_INFO, "%s: resolution change %dx%d -> %dx%d or pixel format change %d -> %d\n", fn,
           p_ctx->actual_video_width, p_ctx->active_video_height, p_frame->video_width, p_frame->video_height,
           p_ctx->pixel_format, p_frame->pixel_format);
    p_ctx->session_run_state = 1;
    ni_log(NI_LOG_DEBUG, "%s: session_run_state change to %d \n", fn, p_ctx->session_run_state);
    // The changed picture is neither laid out nor copied by this call; the frame goes out as end
    // of stream in its place.
    p_frame->end_of_stream = 1;
    return ni_device_session_write(p_ctx, io, NI_DEVICE_TYPE_ENCODER);
  }

  const int planar_fmt = ni_get_planar_from_pixfmt(p_ctx->pixel_format);
  if (planar_fmt < 0 || is_packed(p_ctx->pixel_format))
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s pixel format %d cannot be submitted from a buffer\n", fn, p_ctx->pixel_format);
    return NI_RETCODE_INVALID_PARAM;
  }
  const bool planar = planar_fmt == 1;
  // A 32-bit size above INT_MAX turns negative in this conversion and is caught by the lower bound
  // below.
  const int w = static_cast<int>(p_frame->video_width), h = static_cast<int>(p_frame->video_height);
  const int f = p_ctx->bit_depth_factor == 2 ? 2 : 1;
  if (w < 1 || w > NI_PARAM_MAX_WIDTH || h < 1 || h > NI_PARAM_MAX_HEIGHT)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s picture size %dx%d not supported\n", fn, w, h);
    return NI_RETCODE_INVALID_PARAM;
  }

  if (P->roi_demo_mode && E.roi_enable)
  {
    // The ROI data goes with frames 91 to 299. Its room is reserved for the other frames too, so
    // the space does not depend on the frame number.
    p_frame->roi_len = (p_ctx->frame_num > 90 && p_ctx->frame_num < 300) ? p_ctx->roi_len : 0;
    p_frame->extra_data_len = p_ctx->roi_len + NI_ENC_FRAME_METADATA_RESERVE;
  }
  const int send_sei = ni_should_send_sei_with_frame(p_ctx, 1, P);
  ni_enc_side_data_scratch scratch{};
  // The order matters: SEI lengths are settled here, reserve_side_data adds them to
  // extra_data_len, and both allocation paths below then use that total.
  prepare_side_data(p_ctx, p_frame, send_sei, &scratch);
  reserve_side_data(P, p_frame);

  ni_enc_source_layout src = ni_enc_source_layout_of(p_yuv_buffer, w, h, f, planar);
  int dst_ls[3], dst_h[3];
  ni_get_hw_yuv420p_dim(w, h, f, planar ? 0 : 1, dst_ls, dst_h);
  bool two_pass = false;
  // A crf of 0 counts as set; a negative one is off.
  if ((E.lookAheadDepth || E.crf >= 0 || E.crfFloat >= 0) &&
      (p_ctx->codec_format == NI_CODEC_FORMAT_H265 || p_ctx->codec_format == NI_CODEC_FORMAT_AV1))
  {
    two_pass = true;
    // Just the last chroma plane grows, so no other plane's offset moves. For 1080 rows, (1080 +
    // 31) / 32 = 34, and 34 * 16 gives 544 chroma rows instead of 540.
    if (!p_ctx->hw_action)
      dst_h[planar ? 2 : 1] = ((dst_h[0] + 31) / 32) * 16;
  }

  // Passing false compares against the recorded line sizes without changing them.
  const bool zero_copy = ni_encoder_frame_zerocopy_check(p_ctx, P, w, h, src.line_size, false) == 0;
  if (zero_copy)
  {
    const uint8_t *planes[3] = {src.planes[0], src.planes[1], src.planes[2]};
    int rc = ni_encoder_frame_zerocopy_buffer_alloc(p_frame, w, h, src.line_size, planes,
                                                    static_cast<int>(p_frame->extra_data_len));
    if (rc != NI_RETCODE_SUCCESS)
    {
      forget_lent_planes(p_frame);
      clear_start_state(p_frame);
      return rc;
    }
    ni_log(NI_LOG_TRACE, "%s: src_stride %d dst_stride %d dst_height_aligned %d src_height %d need_copy %d\n", fn,
           src.line_size[0], dst_ls[0], dst_h[0], src.height[0], 0);
  } else
  {
    // Line sizes recorded in the parameters replace the computed strides, but only when both are
    // set, so that luma and chroma come from the same source.
    if (P->luma_linesize && P->chroma_linesize)
    {
      dst_ls[0] = P->luma_linesize;
      dst_ls[1] = P->chroma_linesize;
      dst_ls[2] = planar ? P->chroma_linesize : 0;
    }
    // The frame may come back from a zero-copy submission: its p_buffer
    // then points at planes it does not own.
    if (!p_frame->buffer_size && p_frame->p_buffer)
      forget_lent_planes(p_frame);
    const uint32_t alloc_ls[3] = {static_cast<uint32_t>(dst_ls[0]), static_cast<uint32_t>(dst_ls[1]),
                                  static_cast<uint32_t>(dst_ls[2])};
    int rc = ni_encoder_sw_frame_buffer_alloc(planar, p_frame, w, dst_h[0], alloc_ls,
                                              p_ctx->codec_format == NI_CODEC_FORMAT_H264,
                                              static_cast<int>(p_frame->extra_data_len), two_pass);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
    // The semi-planar frame sizes its chroma by the luma line size; a larger
    // chroma line size from the parameters would copy past the plane.
    for (int p = 0; p < 3; p++)
    {
      if (dst_ls[p] > 0 && uint64_t(dst_ls[p]) * uint64_t(dst_h[p]) > p_frame->data_len[p])
      {
        ni_log(NI_LOG_ERROR, "ERROR: %s plane %d of %u bytes cannot hold %d rows of %d bytes\n", fn, p,
               p_frame->data_len[p], dst_h[p], dst_ls[p]);
        return NI_RETCODE_INVALID_PARAM;
      }
    }
    ni_log(NI_LOG_TRACE, "%s: src_stride %d dst_stride %d dst_height_aligned %d src_height %d need_copy %d\n", fn,
           src.line_size[0], dst_ls[0], dst_h[0], src.height[0], 1);
    ni_copy_hw_yuv420p(p_frame->p_data, src.planes, w, h, f, planar ? 0 : 1, E.conf_win_right, dst_ls, dst_h,
                       src.line_size, src.height);
    // The frame may still carry the flags of an earlier zero-copy submission. Here the side data
    // sits behind the planes in the frame's own buffer and there is no separate start buffer to
    // send.
    p_frame->separate_metadata = 0;
    clear_start_state(p_frame);
  }

  ni_log(NI_LOG_DEBUG,
         "p_dst alloc linesize = %d/%d/%d  src height=%d  dst height aligned = %d/%d/%d force_key_frame=%d, "
         "extra_data_len=%u sei_size=%u (hdr_content_light_level %u hdr_mastering_display_color_vol %u hdr10+ %u "
         "hrd %d) reconf_size=%u roi_size=%u force_pic_qp=%u udu_sei_size=%u use_cur_src_as_long_term_pic %u "
         "use_long_term_ref %u\n",
         dst_ls[0], dst_ls[1], dst_ls[2], h, dst_h[0], dst_h[1], dst_h[2], p_frame->force_key_frame,
         p_frame->extra_data_len, p_frame->sei_total_len, p_frame->sei_hdr_content_light_level_info_len,
         p_frame->sei_hdr_mastering_display_color_vol_len, p_frame->sei_hdr_plus_len, 0, p_frame->reconf_len,
         p_frame->roi_len, p_frame->force_pic_qp, p_frame->sei_user_data_unreg_len,
         p_frame->use_cur_src_as_long_term_pic, p_frame->use_long_term_ref);

  // Runs after both branches because it writes into the space they have just allocated.
  if (int rc = lay_out_side_data(p_ctx, p_frame, &scratch, planar))
  {
    if (zero_copy)
      forget_lent_planes(p_frame);
    return rc;
  }
  const int r = ni_device_session_write(p_ctx, io, NI_DEVICE_TYPE_ENCODER);
  // The planes are dropped only after the write, which still needs them, and whatever its result,
  // so a repeated attempt has to pass the buffer again.
  if (zero_copy)
    forget_lent_planes(p_frame);
  return r;
}

} // extern "C"
