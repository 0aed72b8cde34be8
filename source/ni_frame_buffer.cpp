// Frame and packet records: data buffers and their release.
#include "ni_frame_buffer.h"

#include "ni_device_api.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Packet buffers are sized in whole units of this many bytes, so packets of similar size land on
// the same buffer size and the alloc can keep the buffer it has.
constexpr uint64_t NI_PACKET_UNIT = 131072;
// Packet metadata that may arrive in front of the payload.
constexpr uint64_t NI_PACKET_META_RESERVE = 104;
// Added on top of the copy frame size after that has been rounded up to 4096, so at least one full
// page follows the planes and the extra data.
constexpr uint64_t NI_ENC_FRAME_TAIL_PAGE = 4096;

// Alignment for the heap buffers. sysconf returns -1 on failure, which would turn into a huge
// size_t, so anything not positive falls back to 4096.
size_t page_size()
{
  long sz = sysconf(_SC_PAGESIZE);
  return sz > 0 ? static_cast<size_t>(sz) : 4096;
}

// Aligns the row to 128 bytes, not pixels, and then converts back to pixels. For width 1000 and
// factor 2, 2000 bytes round up to 2048, which gives a stride of 1024 pixels. The factor is the
// byte count of a sample and must not be 0.
uint32_t stride_pixels(uint64_t width, uint64_t factor)
{
  return static_cast<uint32_t>(((width * factor + 127) & ~uint64_t(127)) / factor);
}

// The two per-picture fields that a decoder read does not set on every
// picture: it only ever sets end_of_stream, and takes flags only from a packet
// it finds. Times, crop, picture type and SEI fields the read's metadata step
// sets itself, so they keep their values here.
void clear_decoded_picture_fields(ni_frame_t *p_frame)
{
  p_frame->end_of_stream = 0;
  p_frame->flags = 0;
}

// Does nothing for a frame without a pool entry. Otherwise the plane pointers are dropped together
// with the entry, because the pool may hand the same memory to another frame as soon as it is
// returned.
void give_back_dec_buf(ni_frame_t *p_frame)
{
  if (!p_frame->dec_buf)
    return;
  // The return reads the entry's owner under the pools' lock; reading it here
  // would race a pool free on another thread.
  ni_buf_pool_return_buffer(p_frame->dec_buf, nullptr);
  p_frame->dec_buf = nullptr;
  p_frame->p_buffer = nullptr;
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
    p_frame->p_data[i] = nullptr;
}

void free_frame_data_buffer(ni_frame_t *p_frame)
{
  // A decoded frame's buffer is a pool entry, never heap memory.
  if (p_frame->dec_buf)
  {
    give_back_dec_buf(p_frame);
    p_frame->buffer_size = 0;
  }
  else if (p_frame->buffer_size)
  {
    // For heap frames a nonzero buffer_size is the sign that p_buffer is owned, so both are reset
    // together; a second call then finds nothing to free.
    std::free(p_frame->p_buffer);
    p_frame->p_buffer = nullptr;
    p_frame->buffer_size = 0;
  }
}

// Shared tail of the two copy-frame allocs: makes p_buffer hold `size` bytes.
int ensure_copy_frame_buffer(ni_frame_t *p_frame, uint64_t size, const char *func)
{
  // Reuse needs an exact size match on a heap buffer. A larger buffer is replaced too, and a pool
  // entry is always given back, since copy frames own their memory.
  if (p_frame->dec_buf || p_frame->buffer_size != size)
  {
    // Only the data buffer and the planes in it go: side data, metadata and
    // start buffers that the caller prepared before this alloc stay with the
    // frame. A failed alloc below leaves no pointer into the freed buffer.
    if (p_frame->dec_buf || p_frame->buffer_size)
    {
      free_frame_data_buffer(p_frame);
      for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
      {
        p_frame->p_data[i] = nullptr;
        p_frame->data_len[i] = 0;
      }
    }
    void *p_buffer = nullptr;
    int err = ni_posix_memalign(&p_buffer, page_size(), size);
    if (err != 0 || !p_buffer)
    {
      ni_log(NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate p_frame buffer.\n", err ? err : ENOMEM,
             func);
      p_frame->p_buffer = nullptr;
      p_frame->buffer_size = 0;
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    // Only a fresh buffer is zeroed. A reused one keeps the bytes of the previous picture, so
    // callers cannot count on cleared planes or padding.
    std::memset(p_buffer, 0, size);
    p_frame->p_buffer = p_buffer;
    // The narrowing loses nothing: with line sizes up to 16384 and heights up to 8192 the planes
    // take at most 268435456 bytes, and even the largest int extra_len on top stays below 4 GiB.
    p_frame->buffer_size = static_cast<uint32_t>(size);
    ni_log(NI_LOG_DEBUG, "%s: allocated new p_frame buffer\n", func);
  }
  else
  {
    ni_log(NI_LOG_DEBUG, "%s: reuse p_frame buffer\n", func);
  }
  return NI_RETCODE_SUCCESS;
}

// Argument checks shared by the copy-frame allocators; a refusal is logged in the caller's name.
// `planar` also checks the two chroma line sizes.
bool copy_frame_args_ok(const char *fn, const ni_frame_t *p_frame, const uint32_t *linesize,
                        int width, int height, int extra_len, bool planar)
{
  bool ok = p_frame && linesize && linesize[0] >= 1 && linesize[0] <= NI_MAX_ENC_LINESIZE &&
            width >= 1 && width <= NI_MAX_FRAME_DIMENSION && height >= 1 &&
            height <= NI_MAX_FRAME_DIMENSION;
  // Testing ok first keeps linesize from being read when it is null. The semi-planar caller skips
  // this step because its chroma rows use linesize[0].
  if (ok && planar)
    ok = linesize[1] >= 1 && linesize[1] <= NI_MAX_ENC_LINESIZE && linesize[2] >= 1 &&
         linesize[2] <= NI_MAX_ENC_LINESIZE;
  if (!ok)
  {
    ni_log(NI_LOG_ERROR,
           "ERROR: %s passed parameters are null or not supported, p_frame %p, linesize %p, "
           "video_width %d, video_height %d\n",
           fn, static_cast<const void *>(p_frame), static_cast<const void *>(linesize), width,
           height);
    return false;
  }
  if (extra_len < 0)
  {
    // Dropping the buffer's size here would lose track of the buffer itself.
    ni_log(NI_LOG_ERROR, "ERROR: %s invalid extra_len %d\n", fn, extra_len);
    return false;
  }
  return true;
}

// Rounds the height up to an even number so that it halves exactly for chroma, and never goes
// below 128 rows: 1079 becomes 1080, 100 becomes 128.
uint64_t aligned_height(int height)
{
  uint64_t h = (static_cast<uint64_t>(height) + 1) & ~uint64_t(1);
  return h < 128 ? 128 : h;
}

} // namespace

// Computes the sizes only and touches no frame. For 1920x1080, factor 1, planar, the luma plane is
// 1920 * 1080 = 2073600 bytes and each chroma plane 1024 * 540 = 552960. The sum plus the 1128
// byte trailer rounds up to 3182592, and the slack brings buffer_size to 3194880.
ni_dec_frame_layout ni_dec_frame_compute_layout(int width, int height, int factor,
                                                bool planar)
{
  // Zero initialisation matters for the semi-planar case, which never sets chroma_stride or
  // plane_len[2]; both are expected to read 0 there.
  ni_dec_frame_layout l{};
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  const uint64_t f = static_cast<uint64_t>(factor);
  l.luma_stride = stride_pixels(w, f);
  l.plane_len[0] = h * l.luma_stride * f;
  if (planar)
  {
    // The chroma stride is aligned on its own and is not half the luma stride: width 1920 gives
    // 960, which rounds up to 1024. Odd widths and heights are halved downwards.
    l.chroma_stride = stride_pixels(w / 2, f);
    l.plane_len[1] = l.plane_len[2] = uint64_t(l.chroma_stride) * (h / 2) * f;
  }
  else
  {
    l.plane_len[1] = (h / 2) * l.luma_stride * f;
  }
  l.buffer_size =
    ni_round_up_4k(l.plane_len[0] + l.plane_len[1] + l.plane_len[2] + NI_DEC_FRAME_TRAILER_RESERVE) +
    NI_DEC_FRAME_TAIL_SLACK;
  return l;
}

// A pool built with this entry size passes the size check in ni_decoder_frame_buffer_alloc for
// either layout. With width 257 and factor 1, two planar chroma rows take 2 * 128 = 256 bytes,
// while one interleaved row takes 384, so neither layout can stand in for the other.
uint64_t ni_dec_frame_pool_entry_size(int width, int height, int factor)
{
  // The semi-planar layout is larger than the planar one for some odd widths
  // (w * f not a multiple of 128 while (w / 2) * f is).
  uint64_t planar = ni_dec_frame_compute_layout(width, height, factor, true).buffer_size;
  uint64_t semi = ni_dec_frame_compute_layout(width, height, factor, false).buffer_size;
  return planar > semi ? planar : semi;
}

// Prepares a frame for one decoded picture. The sizes are always filled in; memory is attached
// only when alloc_mem is set, and it comes from p_pool rather than the heap. With alloc_mem 0 the
// caller gets the plane lengths and buffer_size with a null p_buffer, and p_pool may be null.
extern "C" NI_API int ni_decoder_frame_buffer_alloc(ni_buf_pool_t *p_pool, ni_frame_t *p_frame,
                                                    int alloc_mem, int video_width,
                                                    int video_height, int alignment,
                                                    int factor, int is_planar)
{
  (void)alignment;
  if (!p_frame || (factor != 1 && factor != 2) || video_width < 1 ||
      video_width > NI_MAX_FRAME_DIMENSION || video_height < 1 ||
      video_height > NI_MAX_FRAME_DIMENSION)
  {
    ni_log(NI_LOG_ERROR,
           "ERROR: %s passed parameters are null or not supported, factor %d, video_width %d, "
           "video_height %d\n",
           __func__, factor, video_width, video_height);
    return NI_RETCODE_INVALID_PARAM;
  }

  const ni_dec_frame_layout l =
    ni_dec_frame_compute_layout(video_width, video_height, factor, is_planar != 0);

  // An entry still held would otherwise stay on the pool's used list for good.
  give_back_dec_buf(p_frame);
  clear_decoded_picture_fields(p_frame);
  p_frame->buffer_size = static_cast<uint32_t>(l.buffer_size);

  if (alloc_mem)
  {
    if (!p_pool)
    {
      ni_log(NI_LOG_ERROR, "ERROR %s: invalid pool!\n", __func__);
      p_frame->p_buffer = nullptr;
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    // Checked before an entry is taken, so a pool whose entries are too small is refused without
    // having to give one back.
    if (p_pool->buf_size < l.buffer_size)
    {
      ni_log(NI_LOG_ERROR, "ERROR %s: pool entry size %u below frame size %u\n", __func__,
             p_pool->buf_size, static_cast<uint32_t>(l.buffer_size));
      p_frame->p_buffer = nullptr;
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    ni_buf_t *p_entry = ni_buf_pool_get_buffer(p_pool);
    if (!p_entry)
    {
      p_frame->p_buffer = nullptr;
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    // dec_buf is what marks the frame as pool backed. Both free functions test it to decide
    // whether the buffer goes back to the pool.
    p_frame->dec_buf = p_entry;
    p_frame->p_buffer = p_entry->buf;
  }
  else
  {
    p_frame->dec_buf = nullptr;
    p_frame->p_buffer = nullptr;
    ni_log(NI_LOG_DEBUG, "%s: NOT alloc mem buffer\n", __func__);
  }

  if (p_frame->p_buffer)
  {
    uint8_t *p = static_cast<uint8_t *>(p_frame->p_buffer);
    p_frame->p_data[0] = p;
    p_frame->p_data[1] = p_frame->p_data[0] + l.plane_len[0];
    p_frame->p_data[2] = p_frame->p_data[1] + l.plane_len[1];
    // Points just behind the last plane, where the trailer reserve begins; data_len[3] stays 0
    // because this is no plane. In the semi-planar layout plane_len[2] is 0, so p_data[2] and
    // p_data[3] are equal.
    p_frame->p_data[3] = p_frame->p_data[2] + l.plane_len[2];
  }
  else
  {
    p_frame->p_data[0] = p_frame->p_data[1] = p_frame->p_data[2] = nullptr;
  }
  p_frame->data_len[0] = static_cast<uint32_t>(l.plane_len[0]);
  p_frame->data_len[1] = static_cast<uint32_t>(l.plane_len[1]);
  p_frame->data_len[2] = static_cast<uint32_t>(l.plane_len[2]);
  p_frame->data_len[3] = 0;
  // Holds the aligned stride in pixels, not the requested width: 1000 is stored as 1024. The
  // height is stored as requested.
  p_frame->video_width = l.luma_stride;
  p_frame->video_height = static_cast<uint32_t>(video_height);
  ni_log(NI_LOG_DEBUG, "%s: success: p_frame->buffer_size=%u\n", __func__, p_frame->buffer_size);
  return NI_RETCODE_SUCCESS;
}

// Gives the pool entry back and clears the frame's data fields. It never calls free on p_buffer,
// so a frame with a heap buffer has to go through ni_frame_buffer_free instead.
extern "C" NI_API int ni_decoder_frame_buffer_free(ni_frame_t *p_frame)
{
  if (!p_frame)
  {
    ni_log(NI_LOG_DEBUG, "WARN: %s(): p_frame is NULL\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (p_frame->dec_buf)
  {
    // Has to log before the return, since give_back_dec_buf clears dec_buf.
    ni_log(NI_LOG_DEBUG, "%s(): Mem buf returned ptr %p buf %p !\n", __func__,
           p_frame->dec_buf->buf, static_cast<void *>(p_frame->dec_buf));
    give_back_dec_buf(p_frame);
  }
  else
  {
    ni_log(NI_LOG_DEBUG, "%s(): NO mem buf returned !\n", __func__);
  }
  p_frame->dec_buf = nullptr;
  p_frame->p_buffer = nullptr;
  p_frame->buffer_size = 0;
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
  {
    p_frame->data_len[i] = 0;
    p_frame->p_data[i] = nullptr;
  }
  ni_frame_wipe_aux_data(p_frame);
  return NI_RETCODE_SUCCESS;
}

namespace
{
// Sizes the copy frame for three planes plus the side data and the tail page, then points the
// planes into it (each plane follows the previous one).
int lay_out_copy_frame(const char *fn, ni_frame_t *p_frame, const uint64_t planes[3],
                       int extra_len, int video_width, uint64_t height)
{
  // extra_len is counted before the rounding, so that data sits directly behind the planes. Planes
  // of 3110400 bytes with extra_len 72 round up to 3112960, and the tail page makes 3117056.
  const uint64_t size = ni_round_up_4k(planes[0] + planes[1] + planes[2] + uint64_t(extra_len)) +
                        NI_ENC_FRAME_TAIL_PAGE;
  int rc = ensure_copy_frame_buffer(p_frame, size, fn);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;

  uint8_t *p = static_cast<uint8_t *>(p_frame->p_buffer);
  for (int i = 0; i < 3; i++)
  {
    p_frame->p_data[i] = p;
    p_frame->data_len[i] = static_cast<uint32_t>(planes[i]);
    p += planes[i];
  }
  p_frame->video_width = static_cast<uint32_t>(video_width);
  // This is the padded height that the planes were sized for, so a 100 row picture reports 128
  // here, while video_width stays as requested.
  p_frame->video_height = static_cast<uint32_t>(height);
  return NI_RETCODE_SUCCESS;
}
} // namespace

extern "C" NI_API int ni_encoder_frame_buffer_alloc(ni_frame_t *p_frame, int video_width,
                                                    int video_height,
                                                    const uint32_t linesize[3], int alignment,
                                                    int extra_len, bool alignment_2pass_wa)
{
  (void)alignment;
  if (!copy_frame_args_ok(__func__, p_frame, linesize, video_width, video_height, extra_len, true))
    return NI_RETCODE_INVALID_PARAM;

  const uint64_t height = aligned_height(video_height);
  const uint64_t luma = uint64_t(linesize[0]) * height;
  const uint64_t cb = (height / 2) * linesize[1];
  // The workaround sizes the last plane for a height rounded up to a multiple of 32: at height
  // 1080 it gets 34 * 16 = 544 rows instead of 540. Only the last plane grows, so the offsets of
  // the planes before it do not change.
  const uint64_t cr =
    alignment_2pass_wa ? ((height + 31) / 32) * 16 * linesize[2] : (height / 2) * linesize[2];
  ni_log(NI_LOG_DEBUG, "%s: linesize %u/%u/%u height %u\n", __func__, linesize[0], linesize[1],
         linesize[2], static_cast<uint32_t>(height));

  const uint64_t planes[3] = {luma, cb, cr};
  int rc = lay_out_copy_frame(__func__, p_frame, planes, extra_len, video_width, height);
  if (rc == NI_RETCODE_SUCCESS)
    p_frame->data_len[3] = 0;
  return rc;
}

extern "C" NI_API int ni_frame_buffer_alloc_nv(ni_frame_t *p_frame, int video_width,
                                               int video_height, const uint32_t linesize[3],
                                               int extra_len, bool alignment_2pass_wa)
{
  if (!copy_frame_args_ok(__func__, p_frame, linesize, video_width, video_height, extra_len,
                          false))
    return NI_RETCODE_INVALID_PARAM;

  const uint64_t height = aligned_height(video_height);
  const uint64_t luma = uint64_t(linesize[0]) * height;
  // Interleaved chroma rows are as long as luma rows, hence linesize[0]. The workaround rounds the
  // height to 32 as in the planar case, giving 544 rows instead of 540 at height 1080. The other
  // two line sizes are only logged, but the array must still have three entries.
  const uint64_t chroma = alignment_2pass_wa ? ((height + 31) / 32) * 16 * linesize[0] : luma / 2;
  ni_log(NI_LOG_DEBUG, "%s: linesize %u/%u/%u height %u\n", __func__, linesize[0], linesize[1],
         linesize[2], static_cast<uint32_t>(height));

  // data_len[3] is left as it is for this layout.
  const uint64_t planes[3] = {luma, chroma, 0};
  return lay_out_copy_frame(__func__, p_frame, planes, extra_len, video_width, height);
}

// Chooses the layout and passes the result through. The alignment argument has no effect on either
// path.
extern "C" NI_API int ni_encoder_sw_frame_buffer_alloc(bool planar, ni_frame_t *p_frame,
                                                       int video_width, int video_height,
                                                       const uint32_t linesize[3],
                                                       int alignment, int extra_len,
                                                       bool alignment_2pass_wa)
{
  if (planar)
    return ni_encoder_frame_buffer_alloc(p_frame, video_width, video_height, linesize,
                                         alignment, extra_len, alignment_2pass_wa);
  return ni_frame_buffer_alloc_nv(p_frame, video_width, video_height, linesize, extra_len,
                                  alignment_2pass_wa);
}

// A null frame counts as success here, unlike in ni_decoder_frame_buffer_free, which reports an
// invalid parameter. Pool-backed frames are handed to that function, and the rest of this one
// deals with heap frames.
extern "C" NI_API int ni_frame_buffer_free(ni_frame_t *p_frame)
{
  if (!p_frame)
  {
    ni_log(NI_LOG_DEBUG, "WARN: %s(): p_frame is NULL\n", __func__);
    return NI_RETCODE_SUCCESS;
  }
  // A decoded frame's buffer belongs to its pool entry, never to the heap.
  if (p_frame->dec_buf)
    return ni_decoder_frame_buffer_free(p_frame);

  if (!p_frame->p_buffer)
    ni_log(NI_LOG_DEBUG, "WARN: %s(): already freed, nothing to free\n", __func__);

  // Frames of this client never carry a hardware surface in p_data[3]; a
  // descriptor found there is not ours to close.
  free_frame_data_buffer(p_frame);
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
  {
    p_frame->data_len[i] = 0;
    p_frame->p_data[i] = nullptr;
  }
  ni_frame_wipe_aux_data(p_frame);
  // As with the data buffer, the nonzero size marks ownership for the metadata buffer and for the
  // start buffer below; each size is cleared with its pointer so that a repeated call is harmless.
  if (p_frame->metadata_buffer_size)
  {
    std::free(p_frame->p_metadata_buffer);
    p_frame->p_metadata_buffer = nullptr;
    p_frame->metadata_buffer_size = 0;
  }
  p_frame->separate_metadata = 0;
  if (p_frame->start_buffer_size)
  {
    std::free(p_frame->p_start_buffer);
    p_frame->p_start_buffer = nullptr;
    p_frame->start_buffer_size = 0;
  }
  for (int i = 0; i < NI_MAX_NUM_DATA_POINTERS; i++)
    p_frame->start_len[i] = 0;
  p_frame->total_start_len = 0;
  p_frame->separate_start = 0;
  p_frame->inconsecutive_transfer = 0;
  return NI_RETCODE_SUCCESS;
}

extern "C" NI_API void ni_frame_wipe_aux_data(ni_frame_t *p_frame)
{
  if (!p_frame)
    return;
  // The count is capped at the array's capacity so that the loop cannot run past aux_data, and a
  // negative count frees nothing.
  int count = p_frame->nb_aux_data;
  if (count > NI_MAX_NUM_AUX_DATA_PER_FRAME)
    count = NI_MAX_NUM_AUX_DATA_PER_FRAME;
  for (int i = 0; i < count; i++)
  {
    ni_frame_aux_data_t *p_aux = p_frame->aux_data[i];
    if (p_aux)
    {
      // The payload goes first because its pointer lives inside the record freed next.
      std::free(p_aux->data);
      std::free(p_aux);
    }
    p_frame->aux_data[i] = nullptr;
  }
  p_frame->nb_aux_data = 0;
}

// Sizes the buffer for the payload plus the metadata in front of it, and always ends with room to
// spare: 1 byte needs one unit of 131072, while 130968 bytes plus 104 fill a unit exactly and so
// get two.
extern "C" NI_API int ni_packet_buffer_alloc(ni_packet_t *p_packet, int packet_size)
{
  if (!p_packet || packet_size == 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s: null pointer parameters passed\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  const uint64_t needed =
    ((static_cast<uint64_t>(packet_size) + NI_PACKET_META_RESERVE) / NI_PACKET_UNIT + 1) *
    NI_PACKET_UNIT;
  // The sign needs its own test: -1 wraps around in the unsigned sum to 103 and would pass as a
  // one unit buffer. The upper limit allows at most 16383 units.
  if (packet_size < 0 || needed > INT32_MAX)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s: invalid packet size %d\n", __func__, packet_size);
    return NI_RETCODE_INVALID_PARAM;
  }

  // An equal size means the present buffer fits. p_data is set back to its start, wherever it
  // pointed before, and the old contents stay.
  if (needed == p_packet->buffer_size)
  {
    p_packet->p_data = p_packet->p_buffer;
    ni_log(NI_LOG_DEBUG, "%s: reuse current p_packet buffer\n", __func__);
    return NI_RETCODE_SUCCESS;
  }
  // Any other size, larger ones included, is released first, and its contents are not carried
  // over.
  if (p_packet->buffer_size)
    ni_packet_buffer_free(p_packet);

  void *p_buffer = nullptr;
  int err = ni_posix_memalign(&p_buffer, page_size(), needed);
  if (err != 0 || !p_buffer)
  {
    ni_log(NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate p_packet buffer.\n", err ? err : ENOMEM,
           __func__);
    p_packet->p_buffer = nullptr;
    p_packet->buffer_size = 0;
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  p_packet->buffer_size = static_cast<uint32_t>(needed);
  p_packet->p_buffer = p_buffer;
  p_packet->p_data = p_buffer;
  return NI_RETCODE_SUCCESS;
}

// Frees through p_buffer, the address that was allocated, and not through p_data. Clearing the
// fields makes a second call return success, while a null packet is reported as a failure.
extern "C" NI_API int ni_packet_buffer_free(ni_packet_t *p_packet)
{
  if (!p_packet)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): p_packet is NULL\n", __func__);
    return NI_RETCODE_FAILURE;
  }
  if (!p_packet->p_buffer)
  {
    ni_log(NI_LOG_DEBUG, "%s(): already freed, nothing to free\n", __func__);
    return NI_RETCODE_SUCCESS;
  }
  std::free(p_packet->p_buffer);
  p_packet->p_buffer = nullptr;
  p_packet->buffer_size = 0;
  p_packet->p_data = nullptr;
  p_packet->data_len = 0;
  return NI_RETCODE_SUCCESS;
}
