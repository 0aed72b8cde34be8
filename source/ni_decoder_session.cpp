// Decoder session: open, packet write, picture read with its metadata
// trailer and SEI list, close.
#include "ni_decoder_session.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "ni_dec_config.h"
#include "ni_device_api_priv.h"
#include "ni_frame_buffer.h"
#include "ni_nvme.h"
#include "ni_timestamp.h"
#include "ni_util.h"

// Runs one decoder session on the device: configures it, sends packets, reads pictures back and
// closes it. Each written packet leaves its pts, flags, position and byte range in a ring and its
// dts in a queue; a picture read later names a stream offset in its trailer, which leads back to
// the ring slot, while the next queued dts becomes its decode time. Write, read and close hold the
// context's xcoder_mutex, and the polling loops let it go while they sleep so that the other side
// can move on. An open must come first, since it clears the counters that the ring and the waits
// compare.
static_assert(sizeof(ni_metadata_dec_frame_t) == NI_DEC_METADATA_SIZE, "frame metadata trailer layout");
// Two readers use raw byte offsets instead of the struct: read_metadata_only() takes the packet
// delay from byte 23 and read_picture() the SEI size from bytes 30 and 31. Pinning the layout here
// makes a moved field fail the build instead of those reads.
static_assert(offsetof(ni_metadata_dec_frame_t, frame_offset) == 8 &&
                  offsetof(ni_metadata_dec_frame_t, frame_width) == 16 &&
                  offsetof(ni_metadata_dec_frame_t, pict_type) == 20 &&
                  offsetof(ni_metadata_dec_frame_t, num_frame_dropped) == 21 &&
                  offsetof(ni_metadata_dec_frame_t, pkt_delay_cnt) == 23 &&
                  offsetof(ni_metadata_dec_frame_t, ui32SeiHeader) == 24 &&
                  offsetof(ni_metadata_dec_frame_t, ui16SeiNumber) == 28 &&
                  offsetof(ni_metadata_dec_frame_t, ui16SeiSize) == 30,
              "frame metadata trailer layout");

namespace {

constexpr uint32_t kNoSession = NI_INVALID_SESSION_ID;
// A size query can answer with this value instead of a size. It has to be tested before any
// comparison, because as a number it would pass for nearly 4 GiB of room.
constexpr uint32_t kBadSize = 0xFFFFFFFFu;
// Indexing with a mask instead of a modulo holds only while NI_FIFO_SZ is a power of two.
constexpr uint32_t kRingMask = NI_FIFO_SZ - 1;
constexpr uint64_t k4G = 0x100000000ull;
constexpr int32_t kDtsThreshold = 100;
// At 25 microseconds of sleep per round this is about 12.5 ms of waiting for an outstanding
// picture, queries not counted.
constexpr uint32_t kLowDelayMaxRounds = 499;
// At 25 microseconds of sleep per round this is about 50 ms before the expected packet delay is
// raised.
constexpr uint32_t kMinPktDelayMaxRounds = 2000;

bool fw_at_least(const ni_session_context_t *ctx, const char *ver)
{
  return ni_fw_api_at_least(ctx, ver);
}

// Call it with the mutex held; it returns with the mutex held again. Another thread may have
// written, read or closed in between, so whatever was learned from the device or the context
// before the sleep has to be asked again afterwards.
void nap(ni_session_context_t *ctx, uint64_t us)
{
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
  ni_usleep(us);
  ni_pthread_mutex_lock(&ctx->xcoder_mutex);
}

bool low_delay(const ni_session_context_t *ctx)
{
  return ctx->decoder_low_delay > 0;
}

// Buffer space of the session: the statistic-info record from firmware API
// "65" on, else one buffer-info kind and the status check. 0 or the check's
// code.
struct space
{
  // On the older query path one of the two fields is filled and the other keeps this 0, so a 0 can
  // also mean "not asked". The write path therefore checks the firmware level before it trusts the
  // read figure.
  uint32_t write = 0;
  uint32_t read = 0;
};

// old_kind matters on the older path alone; the statistic record answers both directions in one
// query. On an error the output is left as it was, so callers must test the code first. fn and
// line name the caller in the status check.
int query_space(ni_session_context_t *ctx, int old_kind, space *out, const char *fn, int line)
{
  if (fw_at_least(ctx, "65"))
  {
    ni_session_statistic_t st;
    memset(&st, 0, sizeof(st));
    int rc = ni_query_session_statistic_info(ctx, NI_DEVICE_TYPE_DECODER, &st);
    rc = check_err_rc_info(ctx, rc, &st, NI_DEVICE_TYPE_DECODER, ctx->hw_id, &ctx->session_id, fn, line);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
    out->write = st.ui32WrBufAvailSize;
    out->read = st.ui32RdBufAvailSize;
    return NI_RETCODE_SUCCESS;
  }
  uint32_t v = 0;
  int rc = ni_query_instance_buf_info(ctx, old_kind, NI_DEVICE_TYPE_DECODER, &v);
  rc = check_err_rc(ctx, rc, NI_NVME_OP_QUERY, NI_DEVICE_TYPE_DECODER, ctx->hw_id, &ctx->session_id, 1, fn, line);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  // Both read kinds, the plain one and the low-delay one, end up in the read field.
  if (old_kind == NI_BUF_INFO_WRITE)
    out->write = v;
  else
    out->read = v;
  return NI_RETCODE_SUCCESS;
}

int checked_stream_info(ni_session_context_t *ctx, ni_stream_info_record_t *si, const char *fn, int line)
{
  // Cleared first, so that a query which fails or fills in part leaves zeros and not stack
  // contents.
  memset(si, 0, sizeof(*si));
  int rc = ni_query_stream_info(ctx, NI_DEVICE_TYPE_DECODER, si);
  return check_err_rc(ctx, rc, NI_NVME_OP_QUERY, NI_DEVICE_TYPE_DECODER, ctx->hw_id, &ctx->session_id, 1, fn, line);
}

// Unsigned arithmetic: times near NOPTS must wrap, not overflow.
int64_t ts_add(int64_t a, int64_t b)
{
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t ts_sub(int64_t a, int64_t b)
{
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The list entries go back through buffer_pool, so this has to run while that pool still exists.
// Tables that were never created are skipped, which lets a half-finished open use it too.
void free_timestamp_tables(ni_session_context_t *ctx)
{
  for (ni_timestamp_table_t **pp : {&ctx->pts_table, &ctx->dts_queue})
  {
    if (*pp)
    {
      ni_queue_free(&(*pp)->list, ctx->buffer_pool);
      free(*pp);
      *pp = nullptr;
      ni_log2(ctx, NI_LOG_DEBUG, "ni_timestamp_done: success\n");
    }
  }
}

// Can run any number of times, on a context in any state of completion, because each pointer is
// cleared once its memory is gone. The timestamp tables go before buffer_pool, which they need for
// their entries.
void release_host_state(ni_session_context_t *ctx)
{
  free(ctx->p_all_zero_buf);
  ctx->p_all_zero_buf = nullptr;
  free(ctx->p_leftover);
  ctx->p_leftover = nullptr;
  free_timestamp_tables(ctx);
  if (ctx->buffer_pool)
    ni_buffer_pool_free(ctx->buffer_pool);
  ctx->buffer_pool = nullptr;
  if (ctx->dec_fme_buf_pool)
    ni_dec_fme_buffer_pool_free(ctx->dec_fme_buf_pool);
  ctx->dec_fme_buf_pool = nullptr;
  // What is still in the ring here belongs to packets whose picture never claimed it; a claimed
  // set was handed to its frame and its slot cleared, so nothing is freed twice.
  for (auto &sei : ctx->pkt_custom_sei_set)
  {
    free(sei);
    sei = nullptr;
  }
}

// Common way out for a write that fails while holding the mutex. It unlocks, so the caller must
// return straight away and touch no shared state after it.
int write_exit(ni_session_context_t *ctx, const char *fn, int rc)
{
  ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): exit: returnErr: %d, p_ctx->status: %d\n", fn, rc, ctx->status);
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
  return rc;
}

// The write gave up for lack of input space: 0 (nothing sent), or -1 once it
// has given up too often in a row.
int give_up_write(ni_session_context_t *ctx, const char *fn, uint32_t size)
{
  // This pair tells the read side that a write is waiting: read_nothing() then polls until the
  // device has more free room than required_buf_size or a picture turns up. The packet itself is
  // left unchanged, so the same one can be offered again.
  ctx->status = NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL;
  ctx->required_buf_size = size;
  // The counter rises once per write that used up its rounds and returns to 0 as soon as a write
  // finds room, so it measures consecutive failures.
  if (ctx->max_retry_fail_count[0] > NI_DEC_WRITE_MAX_GIVE_UPS)
    return write_exit(ctx, fn, NI_RETCODE_FAILURE);
  ni_log2(ctx, NI_LOG_TRACE, "%s(): exit: packets: %lu offset %lx sent_size = %u, status=%d\n", fn,
          (unsigned long)ctx->pkt_num, 0ul, 0u, ctx->status);
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
  return 0;
}

// Older firmware takes a new input size only through the whole configuration block; from "66" on a
// write-length command does it. A 200000-byte packet asks for 262144, two units of 128 KiB. The
// space decision never asks to grow for a size of 0, so the default size does not come into play
// here.
int grow_input(ni_session_context_t *ctx, uint32_t size, const char *fn)
{
  int rc;
  if (!fw_at_least(ctx, "66"))
  {
    rc = ni_config_instance_set_decoder_params(ctx, size);
  } else
  {
    rc = ni_config_instance_set_write_len(ctx, NI_DEVICE_TYPE_DECODER, ni_dec_max_pkt_size(size, 0, 0));
    rc = check_err_rc(ctx, rc, NI_NVME_OP_DEC_WRITE_LEN, NI_DEVICE_TYPE_DECODER, ctx->hw_id, &ctx->session_id, 1,
                      fn, __LINE__);
  }
  if (rc != NI_RETCODE_SUCCESS)
    ni_log2(ctx, NI_LOG_ERROR, "%s(): failed to reallocate bitstream\n", fn);
  return rc;
}

int send_checked(ni_session_context_t *ctx, int rc, uint32_t opcode, const char *fn, int line)
{
  return check_err_rc(ctx, rc, opcode, NI_DEVICE_TYPE_DECODER, ctx->hw_id, &ctx->session_id, 1, fn, line);
}

// True unless the packet's data starts inside its own buffer (or right at
// its end) and size bytes from there run past the buffer's end. Data lent
// from elsewhere (no buffer, or outside it) is the caller's to size.
bool packet_fits_its_buffer(const ni_packet_t *pkt, uint32_t size)
{
  const uint8_t *data = static_cast<const uint8_t *>(pkt->p_data);
  const uint8_t *buf = static_cast<const uint8_t *>(pkt->p_buffer);
  if (!buf || pkt->buffer_size == 0 || data < buf || data > buf + pkt->buffer_size)
    return true;
  // With a 4096-byte buffer and data starting at byte 4000, 96 bytes fit and 100 do not, since
  // 4000 + 100 = 4100. The sum is taken in 64 bits so that a huge size cannot wrap and pass.
  return static_cast<uint64_t>(data - buf) + size <= pkt->buffer_size;
}

// Sends the packet's bytes, rounded up to whole blocks. Straight from the
// packet's own buffer when it holds the rounding; otherwise through a padded
// copy, so no byte past the caller's data is read.
int send_packet_data(ni_session_context_t *ctx, const ni_packet_t *pkt, uint32_t size)
{
  // Transfers are in whole 4 KiB blocks: 5000 bytes go out as 8192. The true length reaches the
  // device separately, through the write-length command sent before.
  const uint64_t xfer = ni_round_up_4k(size);
  // All three conditions are needed to skip the copy: the data starts the packet's own buffer,
  // that buffer also covers the padding, and the address is page aligned.
  const bool direct = pkt->p_data == pkt->p_buffer && xfer <= pkt->buffer_size &&
                      reinterpret_cast<uintptr_t>(pkt->p_data) % NI_MEM_PAGE_ALIGNMENT == 0;
  const void *src = pkt->p_data;
  void *copy = nullptr;
  if (!direct)
  {
    // The copy starts zeroed, so the padding sent is zeros: for 5000 bytes, the last 3192 of 8192.
    if (ni_alloc_zeroed_page_buffer(&copy, xfer))
    {
      ni_log2(ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate packet buffer\n", errno, "ni_decoder_session_write");
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    memcpy(copy, pkt->p_data, size);
    src = copy;
  }
  int rc = ni_nvme_send_write_cmd(ctx->blk_io_handle, ctx->event_handle, src, static_cast<uint32_t>(xfer),
                                  ni_addr_packet_write_window(ctx->session_id));
  // Still null when the data went out directly, which free() accepts.
  free(copy);
  return rc;
}

} // namespace

extern "C" {

// size_for_stream() multiplies the picture width by this factor to get the smallest believable row
// stride: 1920 pixels at factor 2 need 3840 bytes. An unknown format gives -1, and callers must
// refuse it before using it as a size.
int ni_get_bitdepth_factor_from_pixfmt(int pixel_format)
{
  switch (pixel_format)
  {
    case 0:
    case 2:
    case 13: return 1;
    case 1:
    case 3:
    case 14: return 2;
    default:
      ni_log(NI_LOG_ERROR, "ERROR: %s() non applicable format %d\n", __func__, pixel_format);
      return -1;
  }
}

// The largest free space ever seen stands in for the size of the device's input buffer. Say it is
// 0, 100000 bytes are free and the packet has 150000: the peak becomes 100000 and the answer is
// GROW. After the grow 262144 are free, the peak follows and the packet goes. Later, with 50000
// free and a packet of 60000, the buffer is big enough but occupied, so the answer is RETRY.
ni_dec_space_action_t ni_dec_write_space_decision(uint32_t *p_biggest, uint32_t avail, uint32_t size)
{
  if (*p_biggest < avail)
  {
    *p_biggest = avail;
    return avail >= size ? NI_DEC_SPACE_SEND : NI_DEC_SPACE_GROW;
  }
  // The packet would not fit even an empty buffer. Growing waits until the free space is back at
  // its peak, the sign that the buffer has drained; until then the caller retries.
  if (*p_biggest < size)
    return avail == *p_biggest ? NI_DEC_SPACE_GROW : NI_DEC_SPACE_RETRY;
  return avail >= size ? NI_DEC_SPACE_SEND : NI_DEC_SPACE_RETRY;
}

// Records a packet and returns its slot. The byte ranges join end to end and count the true sizes,
// not the padded transfers, because the offsets a picture reports are compared with them. Sizes of
// 1000 and 500 give the ranges 0 to 1000 and 1000 to 1500. The oldest slot is overwritten without
// a check, so callers ask ni_dec_ring_full() first.
int ni_dec_ring_add(ni_session_context_t *p_ctx, int64_t pts, int32_t flags, uint64_t pkt_pos, uint32_t size)
{
  const char *fn = "ni_decoder_session_write";
  const uint32_t index = static_cast<uint32_t>(p_ctx->pkt_index);
  const uint32_t i = index & kRingMask;
  p_ctx->pts_offsets[i] = pts;
  p_ctx->flags_array[i] = flags;
  p_ctx->pkt_pos[i] = pkt_pos;
  // The first packet has no predecessor to continue from, so the stream offsets begin at 0 here.
  if (index == 0)
  {
    p_ctx->pkt_offsets_index_min[0] = 0;
    p_ctx->pkt_offsets_index[0] = size;
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "%s: (first packet) pkt_index %d i %u pkt_offsets_index_min %lu pkt_offsets_index %lu pts_offsets %ld\n",
            fn, p_ctx->pkt_index, i, (unsigned long)p_ctx->pkt_offsets_index_min[i],
            (unsigned long)p_ctx->pkt_offsets_index[i], (long)pts);
  } else
  {
    // The slot before this one, going round the ring: for slot 0 the sum is kRingMask itself, the
    // last slot.
    const uint32_t prev = (i + kRingMask) & kRingMask;
    p_ctx->pkt_offsets_index_min[i] = p_ctx->pkt_offsets_index[prev];
    p_ctx->pkt_offsets_index[i] = p_ctx->pkt_offsets_index_min[i] + size;
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "%s: pkt_index %d i %u pkt_offsets_index_min %lu pkt_offsets_index %lu pts_offsets %ld\n", fn,
            p_ctx->pkt_index, i, (unsigned long)p_ctx->pkt_offsets_index_min[i],
            (unsigned long)p_ctx->pkt_offsets_index[i], (long)pts);
    // Starts are kept below 2^32, and the end is moved along with its start. A packet of 0x200
    // bytes at 0xFFFFFF00 ends at 0x100000100 and stays so, since its start still fits; the next
    // packet would start at 0x100000100 and is moved to 0x100.
    if (p_ctx->pkt_offsets_index_min[i] > 0xFFFFFFFFull)
    {
      p_ctx->pkt_offsets_index_min[i] -= k4G;
      p_ctx->pkt_offsets_index[i] -= k4G;
      ni_log2(p_ctx, NI_LOG_DEBUG,
              "%s: (wrap) pkt_index %d i %u pkt_offsets_index_min %lu pkt_offsets_index %lu pts_offsets %ld\n", fn,
              p_ctx->pkt_index, i, (unsigned long)p_ctx->pkt_offsets_index_min[i],
              (unsigned long)p_ctx->pkt_offsets_index[i], (long)pts);
    }
  }
  p_ctx->pkt_index = static_cast<int32_t>(index + 1);
  return static_cast<int>(i);
}

// Nonzero when a further packet could overwrite a slot whose picture is still to come. The reserve
// makes it report full before the last slots are taken.
int ni_dec_ring_full(const ni_session_context_t *p_ctx)
{
  // In 64 bits: more pictures than packets (never expected) is no fullness.
  // Packets behind the newest one a picture came from are done too, whether
  // or not the device reported their pictures dropped (it does not below
  // "65") or they held no picture at all: else each would keep a slot for
  // the rest of the session.
  const uint64_t written = static_cast<uint32_t>(p_ctx->pkt_index);
  // The larger of two counts: pictures delivered or dropped, and packets up to the newest one that
  // gave a picture. With 10 packets written, 4 pictures out, 1 dropped and packet 7 the newest
  // passed, the counts are 5 and 7, so 3 packets are still waiting.
  const uint64_t done =
      std::max<uint64_t>(p_ctx->frame_num + p_ctx->session_statistic.ui32FramesDropped, p_ctx->pkt_index_passed);
  return written > done && written - done >= NI_FIFO_SZ - NI_DEC_RING_RESERVE;
}

void ni_dec_ring_passed(ni_session_context_t *p_ctx, uint32_t slot)
{
  // The newest packet index that used the slot: the ring holds the last
  // NI_FIFO_SZ packets.
  const uint32_t last = static_cast<uint32_t>(p_ctx->pkt_index) - 1;
  // Steps back from the newest packet by the distance between the two slots. If the newest index
  // is NI_FIFO_SZ + 1, it sits in slot 1; slot kRingMask is 2 steps behind, which gives index
  // NI_FIFO_SZ - 1.
  const uint32_t index = last - ((last - slot) & kRingMask);
  // Pictures may come out in another order than their packets went in, so the mark moves forward
  // only. It holds a count, one more than the index, to match pkt_index.
  if (index + 1 > p_ctx->pkt_index_passed)
    p_ctx->pkt_index_passed = index + 1;
}

// Works in two ways. Without a session it resets the host state and asks the device for an
// instance; with a session id already set it skips that part and configures the existing session
// again. Both ways then rebuild the timing state and the leftover buffer.
int ni_decoder_session_open(ni_session_context_t *p_ctx)
{
  const char *fn = __func__;
  if (!p_ctx || !p_ctx->p_session_config)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_xcoder_params_t *P = p_ctx->p_session_config;
  ni_params_print(P);
  if (P->enableCpuAffinity)
    ni_log2(p_ctx, NI_LOG_INFO,
            "Warning %s(): not support enableCpuAffinity parameter, enable with [./build.sh -c] on linux\n", fn);

  // One command buffer serves every step below. It stays null when the session already existed,
  // and both exits can free it in either case.
  void *cmd = nullptr;
  // Whatever the open took is given back on a failure, and an instance the
  // device opened is closed: the callers never close after a failed open.
  auto fail = [&](int code) {
    free(cmd);
    // The result of this close is ignored, so the caller gets the code of the step that failed
    // first. Without a session id the close sends no command and just releases host memory.
    ni_decoder_session_close(p_ctx, 0);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return code;
  };

  if (p_ctx->session_id == kNoSession)
  {
    p_ctx->device_type = NI_DEVICE_TYPE_DECODER;
    // A context reused after a close holds nothing any more; freeing here
    // covers one whose earlier session was never closed.
    release_host_state(p_ctx);
    p_ctx->prev_size = 0;
    p_ctx->sent_size = 0;
    p_ctx->status = 0;
    p_ctx->key_frame_type = 0;
    p_ctx->ready_to_close = 0;
    p_ctx->max_retry_fail_count[0] = p_ctx->max_retry_fail_count[1] = 0;
    p_ctx->rc_error_count = 0;
    // The packet index, the passed mark, frame_num and the dropped count must start from 0
    // together: ni_dec_ring_full() subtracts them from each other, and index 0 is what makes
    // ni_dec_ring_add() restart the offsets.
    p_ctx->pkt_index = 0;
    p_ctx->pkt_index_passed = 0;
    p_ctx->session_timestamp = 0;
    p_ctx->is_dec_pkt_512_aligned = 0;
    p_ctx->frames_dropped_total = 0;
    p_ctx->decoder_write_buffer_full = 0;
    p_ctx->frame_num = 0;
    p_ctx->pkt_num = 0;
    p_ctx->last_pkt_pos = 0;
    p_ctx->last_frame_offset = 0;
    // The peak belongs to one device instance. A stale 262144 against a new buffer with 100000
    // free would make a 150000-byte packet wait for room that cannot come, instead of growing the
    // buffer.
    p_ctx->biggest_bitstream_buffer_allocated = 0;
    p_ctx->required_buf_size = 0;
    p_ctx->decoder_last_drop_frame_num = 0;
    p_ctx->pic_reorder_delay = 0;
    p_ctx->pts_correction_num_faulty_dts = 0;
    p_ctx->pts_correction_num_faulty_pts = 0;
    memset(p_ctx->pkt_offsets_index, 0, sizeof(p_ctx->pkt_offsets_index));
    memset(p_ctx->pkt_offsets_index_min, 0, sizeof(p_ctx->pkt_offsets_index_min));
    memset(&p_ctx->session_statistic, 0, sizeof(p_ctx->session_statistic));

    void *zero = nullptr;
    if (ni_alloc_zeroed_page_buffer(&zero, NI_DATA_BUFFER_LEN))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() alloc decoder all zero buffer failed\n", errno, fn);
      // Nothing has been taken yet at this point, neither host memory nor an instance, so the
      // cleanup in fail() is not needed.
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    p_ctx->p_all_zero_buf = static_cast<uint8_t *>(zero);
    if (ni_alloc_zeroed_page_buffer(&cmd, NI_DATA_BUFFER_LEN))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() alloc data buffer failed\n", errno, fn);
      return fail(NI_RETCODE_ERROR_MEM_ALOC);
    }

    int rc = ni_session_open_request(p_ctx, cmd, ni_addr_open_decoder(p_ctx->codec_format, 0));
    if (rc != NI_RETCODE_SUCCESS)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR ni_nvme_send_read_cmd\n");
      return fail(rc);
    }
    rc = ni_session_open_reply(p_ctx, cmd, fn,
                               "ERROR %s(): p_ctx->device_handle=0x%lx, p_ctx->hw_id=%d, p_ctx->session_id=%d\n",
                               "Decoder open session ID:0x%x, timestamp:%lu\n");
    if (rc != NI_RETCODE_SUCCESS)
      return fail(rc);

    rc = ni_config_session_keep_alive_timeout(p_ctx, cmd, NI_DEVICE_TYPE_DECODER, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return fail(rc);
    if (fw_at_least(p_ctx, "62"))
    {
      rc = ni_config_session_library_revision(p_ctx, cmd, NI_DEVICE_TYPE_DECODER, fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        return fail(rc);
    }
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): p_ctx->device_handle=0x%lx, p_ctx->hw_id=%d, p_ctx->session_id=%d\n", fn,
            (long)p_ctx->device_handle, p_ctx->hw_id, (int)p_ctx->session_id);
  }

  // A size of 0 asks for the default input buffer, worked out from the picture size. The same call
  // also sets force_low_delay, which is looked at again further down.
  int rc = ni_config_instance_set_decoder_params(p_ctx, 0);
  if (rc != NI_RETCODE_SUCCESS)
  {
    // -5 whatever the cause; the cause is in the log and param_err_msg.
    ni_log2(p_ctx, NI_LOG_ERROR,
            "ERROR: calling ni_config_instance_set_decoder_params(): p_ctx->device_handle=%lx, p_ctx->hw_id=%d, "
            "p_ctx->session_id=%d\n",
            (long)p_ctx->device_handle, p_ctx->hw_id, (int)p_ctx->session_id);
    ni_log2(p_ctx, NI_LOG_ERROR, "%s(): configuration returned %d\n", fn, rc);
    return fail(NI_RETCODE_ERROR_INVALID_SESSION);
  }

  // Makes the first picture line up the dts queue with the pictures that were dropped or held back
  // before it.
  p_ctx->is_first_frame = 1;
  // "No time yet" has to be distinct from 0, which is a valid time: give_times() computes an
  // interval once a real previous time exists.
  p_ctx->last_pts = p_ctx->last_dts = NI_NOPTS_VALUE;
  p_ctx->pts_correction_last_pts = p_ctx->pts_correction_last_dts = NI_NOPTS_VALUE;
  p_ctx->last_pts_interval = p_ctx->last_dts_interval = 0;

  // The leftover buffer holds two of the largest transfers, with a fixed default when the context
  // has no transfer limit of its own.
  const uint32_t io = p_ctx->max_nvme_io_size ? p_ctx->max_nvme_io_size : NI_MAX_TX_SZ;
  // An earlier open of the same session may have left one, as the release above runs just for a
  // new session.
  free(p_ctx->p_leftover);
  p_ctx->p_leftover = static_cast<uint8_t *>(malloc(static_cast<size_t>(io) * 2));
  if (!p_ctx->p_leftover)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Cannot allocate leftover buffer.\n", fn);
    return fail(NI_RETCODE_ERROR_MEM_ALOC);
  }
  ni_timestamp_init(p_ctx, &p_ctx->pts_table, "dec_pts");
  ni_timestamp_init(p_ctx, &p_ctx->dts_queue, "dec_dts");
  // Neither table may be missing: every write queues a decode time.
  if (!p_ctx->pts_table || !p_ctx->dts_queue || !p_ctx->buffer_pool)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Cannot allocate timestamp tables.\n", fn);
    return fail(NI_RETCODE_ERROR_MEM_ALOC);
  }
  // A negative mode means that no priority was asked for, and no command is sent.
  if (P->ddr_priority_mode >= 0)
  {
    // The buffer is missing here if the session already existed and the opening part was skipped.
    if (!cmd && ni_alloc_zeroed_page_buffer(&cmd, NI_DATA_BUFFER_LEN))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() alloc data buffer failed\n", errno, fn);
      return fail(NI_RETCODE_ERROR_MEM_ALOC);
    }
    rc = ni_config_session_ddr_priority(p_ctx, cmd, NI_DEVICE_TYPE_DECODER, P->ddr_priority_mode, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return fail(rc);
  }
  // Must stay after the configuration step, which sets this flag from the parameters and would
  // undo the correction.
  if (p_ctx->force_low_delay && !fw_at_least(p_ctx, "6r3"))
  {
    p_ctx->force_low_delay = false;
    ni_log2(p_ctx, NI_LOG_INFO, "Warn %s(): forceLowDelay is not available for fw < 6r3\n", fn);
  }
  // A zero active width or height is how read_picture() knows that the stream has not been sized
  // yet; it then queries the stream information and sets up the buffer pool.
  p_ctx->active_video_width = 0;
  p_ctx->active_video_height = 0;
  p_ctx->actual_video_width = 0;
  p_ctx->pixel_format_changed = 0;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): p_ctx->device_handle=0x%lx, p_ctx->hw_id=%d, p_ctx->session_id=%d\n", fn,
          (long)p_ctx->device_handle, p_ctx->hw_id, (int)p_ctx->session_id);
  if (P->dec_input_params.nb_save_pkt)
    ni_log2(p_ctx, NI_LOG_INFO, "%s(): packet dump is not available, nb_save_pkt %d ignored\n", fn,
            P->dec_input_params.nb_save_pkt);
  free(cmd);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return NI_RETCODE_SUCCESS;
}

// Returns the number of bytes sent, 0 or a negative code. With status at WRITE_BUFFER_FULL a 0
// means that nothing was sent and the same packet should be offered again; a packet without bytes
// gives 0 as well. The order is fixed: wait for room, announce the length, start of stream, data,
// end of stream, then the ring slot and the dts. A sent packet comes back with data_len 0 and its
// stream flags cleared.
int ni_decoder_session_write(ni_session_context_t *p_ctx, ni_packet_t *p_packet)
{
  const char *fn = __func__;
  if (!p_ctx || !p_packet)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  // Kept aside because data_len is zeroed once the data has gone, while the ring still needs the
  // size.
  const uint32_t size = p_packet->data_len;
  // Announcing bytes that never come would shift every later picture's
  // offset against the device's.
  if (size > 0 && !p_packet->p_data)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() packet of %u bytes without data\n", fn, size);
    return write_exit(p_ctx, fn, NI_RETCODE_INVALID_PARAM);
  }
  // Data inside the packet's own buffer is bounded by it: bytes announced
  // past its end would go to the device from someone else's memory.
  if (size > 0 && !packet_fits_its_buffer(p_packet, size))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() packet of %u bytes exceeds its buffer of %u bytes\n", fn, size,
            p_packet->buffer_size);
    return write_exit(p_ctx, fn, NI_RETCODE_INVALID_PARAM);
  }
  low_delay_wait(p_ctx);

  uint32_t rounds = 0;
  uint32_t grows = 0;
  uint32_t offered = 0;
  for (;;)
  {
    // In async mode each round sleeps before its query, which gives a reader the mutex even when
    // the packet could go at once.
    if (p_ctx->async_mode)
      nap(p_ctx, 100);
    space sp;
    int rc = query_space(p_ctx, NI_BUF_INFO_WRITE, &sp, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return write_exit(p_ctx, fn, rc);
    if (sp.write == kBadSize)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "%s(): Bad available buffer size %u\n", fn, sp.write);
      return write_exit(p_ctx, fn, NI_RETCODE_FAILURE);
    }
    offered = sp.write;
    // A packet of bytes while every ring slot waits for its picture: the
    // device has no room for it either. (A packet without bytes goes, but
    // takes no slot then.)
    const bool ring_full = size > 0 && ni_dec_ring_full(p_ctx);
    // With the ring full the decision is not asked at all, so the peak is not updated in that
    // round either.
    ni_dec_space_action_t act =
        ring_full ? NI_DEC_SPACE_RETRY
                  : ni_dec_write_space_decision(&p_ctx->biggest_bitstream_buffer_allocated, sp.write, size);
    // Raised while no free space seen so far would hold this packet, and lowered again after a
    // successful grow.
    if (p_ctx->biggest_bitstream_buffer_allocated < size)
      p_ctx->decoder_write_buffer_full = 1;
    // A device that takes every grow but never offers more would keep the
    // loop going with the mutex held: after a few grows the write waits like
    // any other.
    if (act == NI_DEC_SPACE_GROW && grows >= NI_DEC_WRITE_MAX_GROWS)
      act = NI_DEC_SPACE_RETRY;
    if (act == NI_DEC_SPACE_SEND)
      break;
    if (act == NI_DEC_SPACE_GROW)
    {
      // A grow starts a new round without counting one.
      grows++;
      rc = grow_input(p_ctx, size, fn);
      if (rc != NI_RETCODE_SUCCESS)
        return write_exit(p_ctx, fn, rc);
      p_ctx->decoder_write_buffer_full = 0;
      continue;
    }
    rounds++;
    ni_log2(p_ctx, NI_LOG_TRACE,
            "Warning: dec write query fail rc %d or available buf size %u < pkt size %u , retry: %d "
            "max_retry_fail_count %d\n",
            rc, sp.write, size, (int)rounds, (int)p_ctx->max_retry_fail_count[0]);
    // The one place where a give-up is counted. The early return for waiting pictures further down
    // does not count, since the device is working normally then.
    if (rounds > NI_DEC_WRITE_MAX_ROUNDS)
    {
      p_ctx->max_retry_fail_count[0]++;
      return give_up_write(p_ctx, fn, size);
    }
    // Decoded pictures wait to be read: give the call back at once, without
    // counting it as a give-up, so that the caller reads first.
    if (fw_at_least(p_ctx, "65") && sp.read != 0 && p_ctx->required_buf_size == 0)
      return give_up_write(p_ctx, fn, size);
    nap(p_ctx, 100);
    if (p_ctx->async_mode)
      nap(p_ctx, 100);
  }

  // Room was found, so the run of consecutive give-ups ends here.
  p_ctx->max_retry_fail_count[0] = 0;
  ni_log2(p_ctx, NI_LOG_DEBUG, "Info dec write query success, available buf size %u >= pkt size %u !\n", offered,
          size);
  // Announces the exact length before the data, which then moves in whole 4 KiB blocks. Without it
  // the device could not tell the packet's bytes from the padding.
  int rc = ni_config_instance_set_write_len(p_ctx, NI_DEVICE_TYPE_DECODER, size);
  rc = send_checked(p_ctx, rc, NI_NVME_OP_DEC_WRITE_LEN, fn, __LINE__);
  if (rc != NI_RETCODE_SUCCESS)
    return write_exit(p_ctx, fn, rc);
  if (p_packet->start_of_stream)
  {
    rc = ni_config_instance_sos(p_ctx, NI_DEVICE_TYPE_DECODER);
    rc = send_checked(p_ctx, rc, NI_NVME_OP_CONFIG, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return write_exit(p_ctx, fn, rc);
    // Cleared as soon as the command was accepted, so that offering the same packet again after a
    // later error does not start the stream twice.
    p_packet->start_of_stream = 0;
  }
  int result = 0;
  // The test is for a data pointer, not for a size: an empty packet with a pointer still counts as
  // sent, while a bare end-of-stream packet without one leaves pkt_num alone.
  if (p_packet->p_data)
  {
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "%s() had data to send: packet_size=%u, p_packet->sent_size=%d, p_packet->data_len=%u, "
            "p_packet->start_of_stream=%u, p_packet->end_of_stream=%u, p_packet->video_width=%u, "
            "p_packet->video_height=%u\n",
            fn, size, p_packet->sent_size, p_packet->data_len, p_packet->start_of_stream, p_packet->end_of_stream,
            p_packet->video_width, p_packet->video_height);
    // A packet of no bytes moves no block, but counts like any other.
    if (size > 0)
    {
      rc = send_packet_data(p_ctx, p_packet, size);
      rc = send_checked(p_ctx, rc, NI_NVME_OP_WRITE, fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        return write_exit(p_ctx, fn, rc);
    }
    // Tells the read side that no write is waiting any more, and re-arms the early return for
    // waiting pictures, which needs required_buf_size to be 0.
    p_ctx->status = 0;
    p_ctx->required_buf_size = 0;
    result = static_cast<int>(size);
    p_packet->data_len = 0;
    // Not the same count as pkt_index, which rises with each ring slot taken, also for packets
    // without data. The low-delay and minimum-delay waits of the read compare pictures with this
    // one.
    p_ctx->pkt_num++;
    p_ctx->low_delay_sync_flag = 1;
  }
  // Comes after the data, because this packet's own bytes still belong to the stream.
  if (p_packet->end_of_stream)
  {
    rc = ni_config_instance_eos(p_ctx, NI_DEVICE_TYPE_DECODER);
    rc = send_checked(p_ctx, rc, NI_NVME_OP_CONFIG, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return write_exit(p_ctx, fn, rc);
    p_packet->end_of_stream = 0;
    // From now on a read that finds nothing asks whether the device has flushed, instead of
    // returning or waiting for more packets.
    p_ctx->ready_to_close = 1;
  }

  // A packet without bytes holds no offset a picture could report: with the
  // ring full it takes no slot, so that no live one is overwritten.
  const int slot = size == 0 && ni_dec_ring_full(p_ctx)
                       ? -1
                       : ni_dec_ring_add(p_ctx, p_packet->pts, p_packet->flags, p_packet->pkt_pos, size);
  if (slot >= 0)
  {
    // The slot's previous packet may have ended without a picture to claim its set; it is freed
    // here before the slot is used again.
    free(p_ctx->pkt_custom_sei_set[slot]);
    p_ctx->pkt_custom_sei_set[slot] = nullptr;
  }
  if (slot >= 0 && p_packet->p_custom_sei_set)
  {
    // The caller keeps its own set. This copy belongs to the ring until give_times() passes it to
    // the picture found in the slot. If the allocation fails the packet still counts as written,
    // just without its custom SEI.
    void *copy = malloc(NI_DEC_CUSTOM_SEI_SET_SIZE);
    if (copy)
    {
      memcpy(copy, p_packet->p_custom_sei_set, NI_DEC_CUSTOM_SEI_SET_SIZE);
      p_ctx->pkt_custom_sei_set[slot] = static_cast<struct _ni_custom_sei_set *>(copy);
    } else
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "Error %s: failed to allocate custom SEI buffer for pkt.\n", fn);
    }
  }
  // A decode time that cannot be queued would give every later picture the
  // next packet's: the caller learns of it, although the packet was sent.
  rc = ni_timestamp_register(p_ctx->buffer_pool, p_ctx->dts_queue, p_packet->dts, 0);
  if (rc != NI_RETCODE_SUCCESS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): ni_timestamp_register() for dts returned %d\n", fn, rc);
    return write_exit(p_ctx, fn, rc);
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit: packets: %lu offset %lx sent_size = %u, status=%d\n", fn,
          (unsigned long)p_ctx->pkt_num, (unsigned long)p_packet->pos, (unsigned)result, p_ctx->status);
  ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);
  return result;
}

// Returns the result of the close command, or 0 if there was no session. Host memory is released
// in both cases and also when the command fails, so the tables, pools and ring sets are gone
// afterwards whatever the code says.
int ni_decoder_session_close(ni_session_context_t *p_ctx, int flag_unused)
{
  (void)flag_unused;
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  int rc = NI_RETCODE_SUCCESS;
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): Invalid session ID, return.\n", fn);
  } else
  {
    // The counters are those already held in the context; no new query is made for this log line.
    const ni_session_statistic_t &s = p_ctx->session_statistic;
    if (fw_at_least(p_ctx, "6rg"))
      ni_log2(p_ctx, NI_LOG_INFO,
              "Decoder_complete_info:session_id 0x%x, total frames input:%u buffered: %u completed: %u output: %u "
              "dropped: %u error: %u corrupted: %u\n",
              p_ctx->session_id, s.ui32FramesInput, s.ui32FramesBuffered, s.ui32FramesCompleted, s.ui32FramesOutput,
              s.ui32FramesDropped, s.ui32FramesError, s.ui32FramesCorrupted);
    else
      ni_log2(p_ctx, NI_LOG_INFO,
              "Decoder_complete_info:session_id 0x%x, total frames input:%u buffered: %u completed: %u output: %u "
              "dropped: %u error: %u\n",
              p_ctx->session_id, s.ui32FramesInput, s.ui32FramesBuffered, s.ui32FramesCompleted, s.ui32FramesOutput,
              s.ui32FramesDropped, s.ui32FramesError);
    rc = ni_session_send_close(p_ctx, NI_DEVICE_TYPE_DECODER, fn,
                               "ERROR %d: malloc decoder close data buffer failed\n", "ERROR %s(): command failed!\n");
  }
  release_host_state(p_ctx);
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s():  CTX[Card:%lx / HW:%d / INST:%d]\n", fn, (long)p_ctx->device_handle,
          p_ctx->hw_id, (int)p_ctx->session_id);
  low_delay_signal(p_ctx);
  ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

} // extern "C"

/* ---------------------------------------------------------------------- */
/* frame metadata                                                          */

namespace {

// The offsets count from the start of the frame's buffer, and a length of 0 means that the item is
// absent. Stale values would make a consumer read the bytes of a new picture as old SEI data.
void clear_sei_fields(ni_frame_t *f)
{
  f->sei_total_len = 0;
  f->sei_cc_offset = f->sei_cc_len = 0;
  f->sei_hdr_mastering_display_color_vol_offset = f->sei_hdr_mastering_display_color_vol_len = 0;
  f->sei_hdr_content_light_level_info_offset = f->sei_hdr_content_light_level_info_len = 0;
  f->sei_hdr_plus_offset = f->sei_hdr_plus_len = 0;
  f->sei_user_data_unreg_offset = f->sei_user_data_unreg_len = 0;
  // Beyond the documented range, but a reused record would carry them over.
  f->sei_alt_transfer_characteristics_offset = f->sei_alt_transfer_characteristics_len = 0;
  f->vui_offset = f->vui_len = 0;
}

// Built from single bytes, since payloads can start at any address and the data is little-endian
// whatever the host: 0x34 0x12 gives 0x1234.
uint16_t rd16(const uint8_t *p)
{
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift; a top byte of 0x80 or more shifted by 24 as a plain int
// would not fit.
uint32_t rd32(const uint8_t *p)
{
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Meant for empty payloads. A zero status means that the payload did not fit and was left out, and
// walk_sei() then counts it as empty; a nonzero status with no bytes means that the payload itself
// is missing.
const char *drop_reason(uint8_t status)
{
  return status ? "missing payload" : "payload size exceeded SEI buffer size";
}

// One SEI entry whose payload of s bytes lies inside the reply at buffer
// offset at. True when it was accepted.
bool take_sei(ni_frame_t *f, const uint8_t *buf, uint32_t at, uint32_t s, uint8_t status, uint8_t type,
              uint32_t planes)
{
  const char *fn = "ni_create_frame";
  const uint8_t *p = buf + at;
  // Nothing is copied out of the reply: an accepted entry is stored as an offset into the frame's
  // buffer and a length, and is therefore valid as long as that buffer is.
  switch (type)
  {
    case 4:
      if (s == 0)
      {
        ni_log(NI_LOG_ERROR, "Error %s: T35 SEI dropped due to %s; type %u size %u status %u offset %u\n", fn,
               drop_reason(status), type, s, status, at);
        return false;
      }
      // The length test comes first so that the six bytes compared lie inside the payload.
      if (s >= 6 && p[0] == 0xB5 && p[1] == 0x00 && p[2] == 0x3C && p[3] == 0x00 && p[4] == 0x01 && p[5] == 0x04)
      {
        f->sei_hdr_plus_offset = at;
        f->sei_hdr_plus_len = s;
        f->sei_total_len += s;
        ni_log(NI_LOG_DEBUG, "%s: hdr10+ size=%u hdr10+ offset=%u\n", fn, s, at);
        return true;
      }
      // Ten bytes are needed before the captions: eight to recognise them, one with the count and
      // one more. The test also keeps the s - 10 below from wrapping.
      if (s >= 10 && p[0] == 0xB5 && p[1] == 0x00 && p[2] == 0x31 && p[3] == 'G' && p[4] == 'A' && p[5] == '9' &&
          p[6] == '4' && p[7] == 0x03)
      {
        // The low five bits count caption units of 3 bytes. A count byte of 0x54 means 20 units or
        // 60 bytes, so the payload must have at least 70.
        const uint32_t cc_len = static_cast<uint32_t>(p[8] & 0x1F) * 3;
        if (cc_len > s - 10)
        {
          ni_log(NI_LOG_ERROR, "Error %s: T35 SEI dropped due to %s; type %u size %u status %u offset %u\n", fn,
                 "caption data past its payload", type, s, status, at);
          return false;
        }
        f->sei_cc_len = cc_len;
        f->sei_cc_offset = at + 10;
        f->sei_total_len += cc_len;
        ni_log(NI_LOG_DEBUG,
               "%s: close caption size %u ,offset %u = video size %u meta size %d off  %u + 10\n", fn, cc_len,
               at + 10, planes, NI_DEC_METADATA_SIZE, at);
        return true;
      }
      ni_log(NI_LOG_DEBUG, "%s: unsupported T35; type %u size %u status %u offset %u\n", fn, type, s, status, at);
      return false;
    case 5:
      // Set before the size is looked at; for an empty payload the length of 0 marks the entry as
      // absent.
      f->sei_user_data_unreg_offset = at;
      if (s == 0)
      {
        f->sei_user_data_unreg_len = 0;
        ni_log(NI_LOG_ERROR, "Error %s: User Data Unreg dropped due to %s; type %u size %u status %u offset %u\n", fn,
               drop_reason(status), type, s, status, at);
        return false;
      }
      f->sei_user_data_unreg_len = s;
      f->sei_total_len += s;
      ni_log(NI_LOG_DEBUG, "User Data Unreg size = %u\n", s);
      return true;
    case 137:
      // 24 bytes are read below: three primaries with x and y (12), the white point (4) and two
      // 32-bit luminances (8).
      if (s < 24)
      {
        ni_log(NI_LOG_ERROR,
               "Error %s: mastering display info dropped due to %s; type %u size %u status %u offset %u\n", fn,
               s == 0 ? drop_reason(status) : "short payload", type, s, status, at);
        return false;
      }
      f->sei_hdr_mastering_display_color_vol_offset = at;
      f->sei_hdr_mastering_display_color_vol_len = s;
      f->sei_total_len += s;
      for (int i = 0; i < 3; i++)
        ni_log(NI_LOG_DEBUG, "Display Primaries x[%d]=%u y[%d]=%u\n", i, rd16(p + 4 * i), i, rd16(p + 4 * i + 2));
      ni_log(NI_LOG_DEBUG, "White Point x=%u y=%u\n", rd16(p + 12), rd16(p + 14));
      ni_log(NI_LOG_DEBUG, "Display Mastering Lum, Max=%u Min=%u\n", rd32(p + 16), rd32(p + 20));
      return true;
    case 144:
      // Two 16-bit values are read below, so anything under 4 bytes is refused.
      if (s < 4)
      {
        ni_log(NI_LOG_ERROR,
               "Error %s: content light level info dropped due to %s; type %u size %u status %u offset %u\n", fn,
               s == 0 ? drop_reason(status) : "short payload", type, s, status, at);
        return false;
      }
      f->sei_hdr_content_light_level_info_offset = at;
      f->sei_hdr_content_light_level_info_len = s;
      f->sei_total_len += s;
      ni_log(NI_LOG_DEBUG, "Max Content Light level=%u Max Pic Avg Light Level=%u\n", rd16(p), rd16(p + 2));
      return true;
    case 200:
      if (s == 0)
        return false;
      f->vui_offset = at;
      f->vui_len = s;
      f->sei_total_len += s;
      return true;
    case 206:
      ni_log(NI_LOG_DEBUG, "Custom SEI PPU_RECONFIG dropped");
      return false;
    default:
      ni_log(NI_LOG_ERROR,
             "Warning %s: SEI message dropped (unsupported - check decoder SEI bitmap settings); type %u size %u "
             "status %u offset %u payload bytes %u\n",
             fn, type, s, status, at, s);
      return false;
  }
}

// Walks the SEI list of len bytes at buffer offset base; the first entry's
// header sits in the trailer.
void walk_sei(ni_frame_t *f, const uint8_t *buf, uint32_t base, uint32_t len, uint32_t first_header, uint16_t number,
              uint32_t planes)
{
  const char *fn = "ni_create_frame";
  // Each header describes the payload right after it, apart from the first, which comes from the
  // trailer. With two entries of 24 and 4 bytes, payload 1 fills bytes 0 to 23, header 2 bytes 24
  // to 27 and payload 2 bytes 28 to 31, 32 bytes in all.
  uint32_t header = first_header;
  uint32_t o = 0;
  uint32_t processed = 0;
  bool any = false;
  for (uint32_t n = 0; n < number; n++)
  {
    // The header packs status, size and type from the low byte up: 0x89001801 is status 1, size 24
    // and type 137.
    const uint8_t status = static_cast<uint8_t>(header & 0xFF);
    const uint16_t size = static_cast<uint16_t>((header >> 8) & 0xFFFF);
    const uint8_t type = static_cast<uint8_t>(header >> 24);
    // An entry without its payload takes no room in the list, so the next header follows at once
    // even though a size is given.
    const uint32_t s = status ? size : 0;
    ni_log(NI_LOG_DEBUG, "SEI #%x st %d size %d ty %d sz/of %u/%u 0x%02x%02x\n", n, status, size, type, len, o,
           o < len ? buf[base + o] : 0, o + 1 < len ? buf[base + o + 1] : 0);
    // An entry that runs past the SEI data the reply holds ends the walk.
    if (static_cast<uint64_t>(o) + s > len)
    {
      ni_log(NI_LOG_ERROR, "Error %s: SEI #%u of %u bytes at %u runs past the SEI data (%u)\n", fn, n, s, o, len);
      break;
    }
    // Counts each entry that could be walked, also those take_sei() turns down; a mismatch below
    // thus means a list that was cut short, not an unsupported type.
    processed++;
    if (take_sei(f, buf, base + o, s, status, type, planes))
      any = true;
    if (n + 1 == number)
      break;
    // The next header right after this payload, its payload 4 bytes on.
    if (static_cast<uint64_t>(o) + s + 4 > len)
      break;
    // Read before o moves on, as both lines measure from the end of the current payload.
    header = rd32(buf + base + o + s);
    o += s + 4;
  }
  if (processed != number)
    ni_log(NI_LOG_ERROR, "Error %s: number of SEI messages reported %u != processed %u\n", fn, number, processed);
  if (!any)
    ni_log(NI_LOG_DEBUG, "Warning retrieved 0 supported SEI !\n");
}

} // namespace

// Splits a reply into planes, trailer and SEI data and returns the number of picture bytes, 0 for
// metadata alone or a negative code. Planes of 3110400 bytes with 40 bytes of SEI data arrive as
// 3110472, and 3110400 comes back. The frame's data_len must hold the expected plane sizes on
// entry, since they give the trailer's position.
extern "C" int ni_create_frame(ni_frame_t *p_frame, uint32_t rx_size, uint64_t *p_frame_offset,
                               uint32_t *p_frames_dropped, int add_4th_plane)
{
  const char *fn = __func__;
  if (!p_frame || !p_frame_offset)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): Null pointer parameters passed\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  *p_frame_offset = 0;
  if (p_frames_dropped)
    *p_frames_dropped = 0;
  // Summed in 64 bits, so that large plane sizes cannot wrap to a small trailer position.
  uint64_t planes = static_cast<uint64_t>(p_frame->data_len[0]) + p_frame->data_len[1] + p_frame->data_len[2];
  if (add_4th_plane)
    planes += p_frame->data_len[3];
  ni_log(NI_LOG_DEBUG, "%s: rx_size = %d metadataSize = %d\n", fn, (int)rx_size, NI_DEC_METADATA_SIZE);
  // The pointer is cleared, not freed. give_times() sets it again if the packet behind this
  // picture carried a custom set.
  p_frame->p_custom_sei_set = nullptr;

  int rc;
  uint64_t meta_at = planes;
  // Tested before the comparison with the planes: a lone trailer is normally smaller than they are
  // and would otherwise be taken for a reply without one.
  if (rx_size == NI_DEC_METADATA_SIZE)
    meta_at = 0;
  else if (rx_size <= planes)
    meta_at = UINT64_MAX;
  if (meta_at == UINT64_MAX)
  {
    // The reply ends within the planes, so there is no trailer to parse and its size is returned
    // as the picture size; the frame offset stays 0.
    rc = static_cast<int>(rx_size);
  } else if (!p_frame->p_buffer || meta_at + NI_DEC_METADATA_SIZE > rx_size ||
             meta_at + NI_DEC_METADATA_SIZE > p_frame->buffer_size)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): reply of %u bytes holds no whole trailer after %lu plane bytes\n", fn, rx_size,
           (unsigned long)planes);
    return NI_RETCODE_FAILURE;
  } else
  {
    const uint8_t *buf = static_cast<const uint8_t *>(p_frame->p_buffer);
    ni_metadata_dec_frame_t m;
    // Copied out because the trailer follows the planes and need not be aligned for the struct.
    memcpy(&m, buf + meta_at, sizeof(m));
    // The picture bytes are what the reply holds before the trailer and the
    // announced SEI data: a reply too short for that has no count.
    if (rx_size != NI_DEC_METADATA_SIZE && rx_size - meta_at - NI_DEC_METADATA_SIZE < m.ui16SeiSize)
    {
      ni_log(NI_LOG_ERROR, "ERROR: %s(): reply of %u bytes holds no SEI data of %u bytes after %lu plane bytes\n",
             fn, rx_size, m.ui16SeiSize, (unsigned long)planes);
      return NI_RETCODE_FAILURE;
    }
    *p_frame_offset = m.frame_offset;
    p_frame->video_width = m.frame_width;
    p_frame->video_height = m.frame_height;
    p_frame->crop_top = m.cropTop;
    p_frame->crop_bottom = m.cropBottom;
    p_frame->crop_left = m.cropLeft;
    p_frame->crop_right = m.cropRight;
    p_frame->ni_pict_type = m.pict_type;
    if (p_frames_dropped)
      *p_frames_dropped = m.num_frame_dropped;
    ni_log(NI_LOG_DEBUG,
           "%s: [metadata] cropRight=%u, cropLeft=%u, cropBottom=%u, cropTop=%u, frame_offset=%lu, pic=%ux%u, "
           "pict_type=%d, crop=%ux%u, sei header: 0x%0x  number %u size %u num_frame_dropped %u\n",
           fn, m.cropRight, m.cropLeft, m.cropBottom, m.cropTop, (unsigned long)m.frame_offset, m.frame_width,
           m.frame_height, m.pict_type, (unsigned)(m.cropRight - m.cropLeft), (unsigned)(m.cropBottom - m.cropTop),
           m.ui32SeiHeader, m.ui16SeiNumber, m.ui16SeiSize, m.num_frame_dropped);
    clear_sei_fields(p_frame);
    // Only SEI bytes inside both the reply and the buffer are walked.
    const uint64_t sei_base = meta_at + NI_DEC_METADATA_SIZE;
    uint64_t sei_len = m.ui16SeiSize;
    // For a metadata-only reply this leaves 0, so no byte after the trailer is read whatever SEI
    // size it announces.
    if (sei_len > rx_size - sei_base)
      sei_len = rx_size - sei_base;
    if (sei_len > p_frame->buffer_size - sei_base)
      sei_len = p_frame->buffer_size - sei_base;
    if (rx_size == NI_DEC_METADATA_SIZE)
      rc = 0;
    else
      rc = static_cast<int>(rx_size - NI_DEC_METADATA_SIZE - m.ui16SeiSize);
    if (m.ui16SeiNumber)
    {
      ni_log(NI_LOG_DEBUG, "ui32SeiHeader 0x%x ui16SeiNumber %d ui16SeiSize %d SEI 0x%02x%02x\n", m.ui32SeiHeader,
             m.ui16SeiNumber, m.ui16SeiSize, sei_len > 0 ? buf[sei_base] : 0, sei_len > 1 ? buf[sei_base + 1] : 0);
      walk_sei(p_frame, buf, static_cast<uint32_t>(sei_base), static_cast<uint32_t>(sei_len), m.ui32SeiHeader,
               m.ui16SeiNumber, static_cast<uint32_t>(planes));
    }
  }
  p_frame->start_of_stream = 0;
  // Both times start out unset. give_times() fills them for a real picture; a metadata-only reply
  // keeps them unset.
  p_frame->dts = NI_NOPTS_VALUE;
  p_frame->pts = NI_NOPTS_VALUE;
  // With no picture bytes the plane lengths must not go on describing the previous picture.
  if (rc == 0)
    for (uint32_t &l : p_frame->data_len)
      l = 0;
  ni_log(NI_LOG_DEBUG, "received [0x%08x] data size: %d, end of stream=%u\n", 0u, rc, p_frame->end_of_stream);
  return rc;
}

/* ---------------------------------------------------------------------- */
/* picture read                                                            */

namespace {

// Lives for one read call and is shared by the steps below. The rounds add up over all waits and
// start-overs of the call, so the limits bound the call as a whole and not each wait.
struct read_state
{
  ni_session_context_t *ctx;
  ni_frame_t *frame;
  const char *fn;
  uint32_t rounds = 0;
  bool seq_change = false;
  int restarts = 0;
  uint64_t frame_num_on_entry = 0;
  // Lets a forced low-delay read notice that a picture was dropped while it waited.
  uint32_t dropped_at_entry = 0;
};

int64_t pop_dts(ni_session_context_t *ctx, int64_t *ts, int print)
{
  return ni_timestamp_get_with_threshold(ctx->dts_queue, 0, ts, kDtsThreshold, print, ctx->buffer_pool);
}

uint32_t queued_dts(const ni_session_context_t *ctx)
{
  return ctx->dts_queue ? ctx->dts_queue->list.count : 0;
}

// Decode and presentation times of a delivered picture.
void give_times(ni_session_context_t *ctx, ni_frame_t *f, uint64_t frame_offset, uint32_t trailer_dropped)
{
  // Each picture, delivered or dropped, uses up one queued dts, so the drops are settled before
  // this picture takes its own. The pts then comes from the ring slot that covers the frame
  // offset, or is estimated from the previous times, and the last times are stored for the next
  // picture. The order matters throughout: later steps use what the earlier ones left in the
  // context.
  const char *fn = "ni_decoder_session_read";
  ni_session_statistic_t &st = ctx->session_statistic;
  ni_log2(ctx, NI_LOG_DEBUG, "%s(): s-state %d first_frame %d\n", fn, ctx->session_run_state, ctx->is_first_frame);
  if (fw_at_least(ctx, "6sP"))
  {
    // The trailer counts the drops since the previous picture and so gives the exact total for
    // this one. With 3 dropped so far and 2 in the trailer, a queried count of 4 is corrected to
    // 5.
    const uint32_t expected = ctx->frames_dropped_total + trailer_dropped;
    if (st.ui32FramesDropped != expected)
    {
      ni_log2(ctx, NI_LOG_DEBUG, "### %s(): Warning: ui32FramesDropped %u should be %u + %u\n", fn,
              st.ui32FramesDropped, ctx->frames_dropped_total, trailer_dropped);
      st.ui32FramesDropped = expected;
    }
    ctx->frames_dropped_total = st.ui32FramesDropped;
  }

  int64_t avg_step = 0;
  if (ctx->is_first_frame)
  {
    ni_log2(ctx, NI_LOG_DEBUG,
            "%s(): First frame : session_id 0x%x, pic_reorder_delay: %d total frames input:%u buffered: %u "
            "completed: %u output: %u dropped: %u (%u %u) error: %u\n",
            fn, ctx->session_id, ctx->pic_reorder_delay, st.ui32FramesInput, st.ui32FramesBuffered,
            st.ui32FramesCompleted, st.ui32FramesOutput, st.ui32FramesDropped, st.ui32FramesCorrupted,
            st.ui32LookAheadDelay, st.ui32FramesError);
    int64_t prev = NI_NOPTS_VALUE;
    int64_t sum = 0;
    int64_t diffs = 0;
    // Bounded by the queue: a take fails once it is empty.
    for (uint32_t i = 0; i < st.ui32FramesDropped; i++)
    {
      int64_t t = NI_NOPTS_VALUE;
      if (pop_dts(ctx, &t, 0) != NI_RETCODE_SUCCESS)
      {
        ni_log2(ctx, NI_LOG_ERROR, "%s(): FramesDropped pop decoder dts queue %d %ld failed !\n", fn, (int)i,
                (long)t);
        break;
      }
      ni_log2(ctx, NI_LOG_DEBUG, "%s(): FramesDropped pop decoder dts queue %d %ld success !\n", fn, (int)i,
              (long)t);
      if (prev != NI_NOPTS_VALUE)
      {
        const int64_t d = ts_sub(t, prev);
        // The distance is taken without its sign, so queued times that go backwards still add to
        // the average.
        sum = ts_add(sum, d < 0 ? ts_sub(0, d) : d);
        diffs++;
      }
      prev = t;
    }
    // Dropped pictures with the times 0, 40 and 80 give two differences, a sum of 80 and a step of
    // 40. A single difference is its own average, and none leaves 0, which switches off the
    // catch-up below.
    avg_step = diffs > 1 ? sum / diffs : sum;
    // Later pictures discard only the drops beyond this number.
    ctx->decoder_last_drop_frame_num = st.ui32FramesDropped;
    ni_log2(ctx, NI_LOG_DEBUG, "%s(): FramesDropped pop dts average diff: %ld\n", fn, (long)avg_step);
  } else if (st.ui32FramesDropped > ctx->decoder_last_drop_frame_num)
  {
    for (uint32_t i = ctx->decoder_last_drop_frame_num; i < st.ui32FramesDropped; i++)
    {
      int64_t t = NI_NOPTS_VALUE;
      if (pop_dts(ctx, &t, 0) != NI_RETCODE_SUCCESS)
      {
        ni_log2(ctx, NI_LOG_ERROR, "%s(): FramesDropped pop decoder dts queue %d %ld failed !\n", fn, (int)i,
                (long)t);
        break;
      }
    }
    // Moves to the full count even if the queue ran dry, so the same drops are not charged again
    // to later packets.
    ctx->decoder_last_drop_frame_num = st.ui32FramesDropped;
    ni_log2(ctx, NI_LOG_DEBUG, "%s(): FramesDropped pop dts %d\n", fn, (int)ctx->decoder_last_drop_frame_num);
  }

  int64_t dts = NI_NOPTS_VALUE;
  if (pop_dts(ctx, &dts, 0) != NI_RETCODE_SUCCESS)
  {
    // There is nothing to extrapolate from before the first dts, and after the end of the stream
    // no made-up time is wanted.
    if (ctx->last_dts == NI_NOPTS_VALUE || ctx->ready_to_close)
    {
      dts = NI_NOPTS_VALUE;
    } else
    {
      // The queue is empty in mid-stream, so the time continues at the last pace: 1000 with an
      // interval of 40 gives 1040. The raised delay also makes the read ask for more queued
      // packets before it fetches a picture.
      dts = ts_add(ctx->last_dts, ctx->last_dts_interval);
      ctx->pic_reorder_delay++;
      ni_log2(ctx, NI_LOG_DEBUG, "Padding DTS: %ld\n", (long)dts);
    }
  }
  f->dts = dts;

  if (ctx->is_first_frame)
  {
    // The first picture skips as many further decode times as the reorder delay says and keeps the
    // last one taken. If the queue runs out it is left without a dts.
    for (int32_t i = 0; i < ctx->pic_reorder_delay; i++)
    {
      // pts is still NOPTS here, so the documented window test holds exactly
      // when dts is NOPTS; tested that way, no time arithmetic near NOPTS.
      if (ctx->last_pts == NI_NOPTS_VALUE && ctx->last_dts == NI_NOPTS_VALUE && f->dts == NI_NOPTS_VALUE)
        break;
      int64_t t = NI_NOPTS_VALUE;
      if (pop_dts(ctx, &t, (ctx->frame_num % 500) == 0) == NI_RETCODE_SUCCESS)
        ni_log2(ctx, NI_LOG_DEBUG, "%s(): pic_reorder_delay pop decoder dts queue %d %ld success !\n", fn, (int)i,
                (long)t);
      else
        t = NI_NOPTS_VALUE;
      f->dts = t;
    }
    // The delay has been used up by the first picture and must not be applied again.
    ctx->pic_reorder_delay = 0;
  }

  if (ctx->codec_format == NI_CODEC_FORMAT_JPEG)
  {
    // JPEG pictures are matched by count, not by offset: picture n takes the times of packet n,
    // which relies on one picture per packet.
    const uint32_t j = static_cast<uint32_t>(ctx->frame_num) & kRingMask;
    f->pts = ctx->pts_offsets[j];
    f->flags = ctx->flags_array[j];
    f->pkt_pos = ctx->pkt_pos[j];
    ni_log2(ctx, NI_LOG_DEBUG, "p_frame->pts = %u, frame_num = %d, p_frame->dts = %u\n", (unsigned)f->pts,
            (int)ctx->frame_num, (unsigned)f->dts);
  } else
  {
    ni_log2(ctx, NI_LOG_DEBUG, "%s: frame_offset %lu\n", fn, (unsigned long)frame_offset);
    // Finds the packet whose byte range covers the offset in the trailer. This is what gives
    // reordered pictures their own pts, and it is why the ring ranges must follow the device's
    // count exactly.
    const int j = find_offset_slot(ctx->pkt_offsets_index_min, ctx->pkt_offsets_index, frame_offset);
    if (j >= 0)
    {
      f->pts = ctx->pts_offsets[j];
      f->flags = ctx->flags_array[j];
      f->pkt_pos = ctx->pkt_pos[j];
      ni_log2(ctx, NI_LOG_DEBUG,
              "%s: (found pts) dts %ld pts %ld frame_offset %lu j %d pkt_offsets_index_min %lu pkt_offsets_index "
              "%lu pkt_pos %lu \n",
              fn, (long)f->dts, (long)f->pts, (unsigned long)frame_offset, j,
              (unsigned long)ctx->pkt_offsets_index_min[j], (unsigned long)ctx->pkt_offsets_index[j],
              (unsigned long)f->pkt_pos);
      if (ctx->is_first_frame && f->dts != NI_NOPTS_VALUE && f->pts != NI_NOPTS_VALUE && f->ni_pict_type == 0 &&
          st.ui32FramesDropped > 0 && avg_step > 0)
      {
        // After drops the first picture's dts can lag far behind its pts. With a step of 40, a pts
        // of 200 and a dts of 80, the times 120 and 160 are taken; at 160 the gap is 40, no longer
        // above the step, and the loop ends.
        while (f->dts < f->pts && ts_sub(f->pts, f->dts) > avg_step)
        {
          ni_log2(ctx, NI_LOG_DEBUG, "%s: First I frame pts %lld dts %lld diff. %lld > ts_diff %lld\n", fn,
                  (long long)f->pts, (long long)f->dts, (long long)ts_sub(f->pts, f->dts), (long long)avg_step);
          int64_t t = NI_NOPTS_VALUE;
          if (pop_dts(ctx, &t, 0) != NI_RETCODE_SUCCESS)
          {
            ni_log2(ctx, NI_LOG_ERROR, "%s(): First I frame pop decoder dts queue error.\n", fn);
            break;
          }
          f->dts = t;
        }
      }
      // The set changes owner here. Clearing the slot keeps the ring from freeing it later, and a
      // second picture from the same packet gets none.
      f->p_custom_sei_set = ctx->pkt_custom_sei_set[j];
      ctx->pkt_custom_sei_set[j] = nullptr;
      ni_dec_ring_passed(ctx, static_cast<uint32_t>(j));
    } else
    {
      ni_log2(ctx, NI_LOG_ERROR, "ERROR: Frame pts %ld not found for offset %lu\n", (long)f->pts,
              (unsigned long)frame_offset);
      const ni_xcoder_params_t *P = ctx->p_session_config;
      // With guessing switched off the pts moves on by the last interval, or by 1 if that is not
      // positive, so it still increases.
      if (P && P->dec_input_params.skip_pts_guess && ctx->last_pts != NI_NOPTS_VALUE)
        f->pts = ts_add(ctx->last_pts, ctx->last_pts_interval > 0 ? ctx->last_pts_interval : 1);
      else
        f->pts = ts_add(ctx->last_pts, ts_sub(f->dts, ctx->last_dts));
      // Moves the last known position on by the distance between the two frame offsets.
      f->pkt_pos = ctx->last_pkt_pos + frame_offset - ctx->last_frame_offset;
      ni_log2(ctx, NI_LOG_DEBUG, "%s: (not found use default) dts %ld pts %ld\n", fn, (long)f->dts, (long)f->pts);
    }
  }
  ctx->is_first_frame = 0;
  // Keeps the time as matched or estimated, before guess_correct_pts() may replace it.
  f->orignal_pts = f->pts;
  ctx->last_pkt_pos = f->pkt_pos;
  ctx->last_frame_offset = frame_offset;
  const ni_xcoder_params_t *P = ctx->p_session_config;
  if (!P || !P->dec_input_params.skip_pts_guess)
    f->pts = guess_correct_pts(ctx, f->pts, f->dts);
  // The last times follow every set time; the intervals need two of them.
  if (f->pts != NI_NOPTS_VALUE)
  {
    if (ctx->last_pts != NI_NOPTS_VALUE)
      ctx->last_pts_interval = ts_sub(f->pts, ctx->last_pts);
    ctx->last_pts = f->pts;
  }
  if (f->dts != NI_NOPTS_VALUE)
  {
    if (ctx->last_dts != NI_NOPTS_VALUE)
      ctx->last_dts_interval = ts_sub(f->dts, ctx->last_dts);
    ctx->last_dts = f->dts;
  }
  ni_log2(ctx, NI_LOG_DEBUG, "%s: (best_effort_timestamp) pts %ld\n", fn, (long)f->pts);
  // Raised at the end, since the JPEG slot above is picked with the count before this picture.
  ctx->frame_num++;
  // The statistic-info record carries no error ratio.
  f->error_ratio = 0;
}

// Every return from a read after the mutex was taken goes through here; a bare return would leave
// the session locked.
int read_exit(read_state &s, int rc)
{
  if (rc < 0)
  {
    ni_log2(s.ctx, NI_LOG_ERROR, "%s(): bad exit, retval = %d\n", s.fn, rc);
    if (rc == NI_RETCODE_ERROR_VPU_RECOVERY)
      low_delay_signal(s.ctx);
  }
  ni_pthread_mutex_unlock(&s.ctx->xcoder_mutex);
  return rc;
}

// A 32-byte reply: metadata only. 0 with the frame's size fields set, a
// negative code, or 1 when the read starts over.
int read_metadata_only(read_state &s)
{
  ni_session_context_t *ctx = s.ctx;
  ni_frame_t *f = s.frame;
  ni_log2(ctx, NI_LOG_DEBUG, "Info only metadata hdr is available, seq change?\n");
  // Remembered until the end of the call, where the read decides whether the pixel format changed.
  // A picture read in the same call clears it.
  s.seq_change = true;
  // Before the first picture, or with a frame that has no buffer, the reply is read into a
  // temporary page for its packet delay alone, and the read then starts over. Otherwise it goes
  // into the frame, whose new size fields are what the caller gets.
  const bool to_temp = fw_at_least(ctx, "6rE") && (ctx->frame_num == 0 || !f->p_buffer);
  if (to_temp)
  {
    // A device that answers 32 again and again must not keep the read in
    // here with the mutex held: one start-over per call.
    if (s.restarts >= 1)
      return 0;
    void *tmp = nullptr;
    if (ni_alloc_zeroed_page_buffer(&tmp, NI_DATA_BUFFER_LEN))
    {
      ni_log2(ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate metadata buffer.\n", errno, s.fn);
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    int rc = ni_nvme_send_read_cmd(ctx->blk_io_handle, ctx->event_handle, tmp, NI_DATA_BUFFER_LEN,
                                   ni_addr_frame_read_window(ctx->session_id));
    rc = send_checked(ctx, rc, NI_NVME_OP_READ, s.fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
    {
      free(tmp);
      return rc;
    }
    // Byte 23 of the trailer is pkt_delay_cnt, as the layout check at the top of the file
    // guarantees.
    const uint8_t delay = static_cast<const uint8_t *>(tmp)[23];
    ni_log2(ctx, NI_LOG_DEBUG, "Got first pkt_delay_cnt %u\n", delay);
    // The delay is only ever raised, so a smaller figure in a later reply does not shorten the
    // wait.
    if (ctx->pkt_delay_cnt < delay)
      ctx->pkt_delay_cnt = delay;
    free(tmp);
    s.restarts++;
    if (ctx->session_id == kNoSession)
    {
      ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): xcoder instance id < 0, return\n", s.fn);
      return NI_RETCODE_ERROR_INVALID_SESSION;
    }
    return 1;
  }
  // The transfer moves a whole data buffer although just 32 bytes of it matter, so the frame's
  // buffer must hold all of it.
  if (!f->p_buffer || f->buffer_size < NI_DATA_BUFFER_LEN)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: data buffer is null!, return\n");
    return NI_RETCODE_INVALID_PARAM;
  }
  int rc = ni_nvme_send_read_cmd(ctx->blk_io_handle, ctx->event_handle, f->p_buffer, NI_DATA_BUFFER_LEN,
                                 ni_addr_frame_read_window(ctx->session_id));
  rc = send_checked(ctx, rc, NI_NVME_OP_READ, s.fn, __LINE__);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  const ni_metadata_dec_frame_t *m = static_cast<const ni_metadata_dec_frame_t *>(f->p_buffer);
  if (fw_at_least(ctx, "6rE"))
  {
    ni_log2(ctx, NI_LOG_DEBUG, "Got pkt_delay_cnt %u\n", m->pkt_delay_cnt);
    if (ctx->pkt_delay_cnt < m->pkt_delay_cnt)
      ctx->pkt_delay_cnt = m->pkt_delay_cnt;
  }
  const bool has_b = m->has_b_frames == 1;
  uint64_t offset = 0;
  (void)ni_create_frame(f, NI_DEC_METADATA_SIZE, &offset, nullptr, 0);
  // A picture that refers to later ones cannot come out before their packets are in, so waiting
  // for one picture per packet would stall; the mode is switched off for the session.
  if (low_delay(ctx) && ctx->enable_low_delay_check && has_b)
  {
    ni_log2(ctx, NI_LOG_TRACE, "Low delay mode amd check header if has b frame\n");
    ni_log2(ctx, NI_LOG_ERROR, "Warning: session 0x%x decoder lowDelay mode is cancelled due to has_b_frames, "
            "frame_num %u\n", ctx->session_id, (unsigned)ctx->frame_num);
    ctx->decoder_low_delay = 0;
  }
  return 0;
}

// Nothing to read: 0 to give the call back (with end_of_stream possibly
// set), 1 for another round, or a negative code.
int read_nothing(read_state &s, const space &sp)
{
  // The cases are tried in order: after the end of stream wait for the flush, then serve a write
  // that is waiting for room, then the low-delay wait, then the minimum packet delay. If none
  // applies, the call goes back empty.
  ni_session_context_t *ctx = s.ctx;
  if (ctx->ready_to_close)
  {
    ni_log2(ctx, NI_LOG_TRACE, "Info dec query, ready_to_close %u, query eos\n", ctx->ready_to_close);
    ni_stream_info_record_t si;
    int rc = checked_stream_info(ctx, &si, s.fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
    if (si.is_flushed)
    {
      ni_log2(ctx, NI_LOG_DEBUG, "Dec eos reached. is_flushed=%u try=%d.\n", si.is_flushed, (int)s.rounds);
      s.frame->end_of_stream = 1;
      return 0;
    }
    // A device that never reports its flush must not keep the caller draining for good, so after
    // this many rounds the end of stream is reported anyway.
    if (s.rounds >= NI_DEC_EOS_MAX_ROUNDS)
    {
      ni_log2(ctx, NI_LOG_ERROR,
              "WARNING: Dec eos reached but also exceeded max dec read query retries. is_flushed=%u try=%d.\n",
              si.is_flushed, (int)s.rounds);
      s.frame->end_of_stream = 1;
      return 0;
    }
    ni_log2(ctx, NI_LOG_TRACE, "Dec read available buf size == 0, query try %d, retrying ..\n", (int)s.rounds);
    nap(ctx, 200);
    return 1;
  }
  ni_log2(ctx, NI_LOG_TRACE, "Dec read available buf size == 0. retry=%d, eos=%d\n", (int)s.rounds,
          s.frame->end_of_stream);
  // A write gave up earlier, and this read was most likely called to make room for it. It polls
  // until a picture arrives or the room is there, for a limited number of rounds. Forced low delay
  // has its own wait below.
  if (ctx->status == NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL && s.rounds <= NI_DEC_WRITE_WAIT_MAX_ROUNDS &&
      !(low_delay(ctx) && ctx->force_low_delay))
  {
    // With every ring slot waiting for its picture, room on the device does
    // not let the packet go: wait for a picture instead.
    if (sp.write > ctx->required_buf_size && !ni_dec_ring_full(ctx))
    {
      ni_log2(ctx, NI_LOG_TRACE, "Info dec write buffer is enough, available buf size %u >= required size %u !\n",
              sp.write, ctx->required_buf_size);
      // Clearing both fields ends the waiting state, and the next write starts as if it had never
      // given up.
      ctx->status = 0;
      ctx->required_buf_size = 0;
      return 0;
    }
    nap(ctx, 25);
    return 1;
  }
  if (low_delay(ctx))
  {
    const uint32_t dropped = ctx->session_statistic.ui32FramesDropped;
    // True while some sent packet has neither a picture nor a counted drop. With 10 packets sent,
    // 8 pictures and 1 counted drop, one is still outstanding.
    const bool outstanding = ctx->force_low_delay_cnt + ctx->frame_num < ctx->pkt_num;
    // The picture this call was waiting for may have been dropped, so it returns at once instead
    // of using up its rounds.
    if (ctx->force_low_delay && dropped > s.dropped_at_entry)
    {
      ctx->force_low_delay_cnt++;
      low_delay_signal(ctx);
      return 0;
    }
    if (outstanding && s.rounds <= kLowDelayMaxRounds)
    {
      nap(ctx, 25);
      return 1;
    }
    if (outstanding)
    {
      if (ctx->force_low_delay)
      {
        // Forced mode stays on after a timeout: the missing picture is counted as done, so that
        // the next packet can be waited for. Without force the mode is given up instead.
        ctx->force_low_delay_cnt++;
      } else
      {
        ni_log2(ctx, NI_LOG_ERROR,
                "Warning: ceased using low delay decoding mode after excessively long decoder read query.\n");
        ctx->decoder_low_delay = 0;
      }
      low_delay_signal(ctx);
    }
  }
  const ni_xcoder_params_t *P = ctx->p_session_config;
  if (P && P->dec_input_params.min_packets_delay && ctx->pkt_delay_cnt)
  {
    // The packets the device may hold before it owes a picture. With 10 pictures out, none dropped
    // and a delay of 2, this is 12: at 11 packets the call returns empty, at 12 it waits.
    const uint64_t held = ctx->frame_num + ctx->session_statistic.ui32FramesDropped + ctx->pkt_delay_cnt;
    if (ctx->pkt_num >= held)
    {
      if (s.rounds <= kMinPktDelayMaxRounds)
      {
        nap(ctx, 25);
        return 1;
      }
      // The picture did not come in time, so the assumed delay was too short; later reads expect
      // one more packet before they wait.
      ctx->pkt_delay_cnt++;
      ni_log2(ctx, NI_LOG_ERROR, "Warning: decoder pkt_num %u frame_num %u timeout, increasing pkt_delay_cnt to %u\n",
              (unsigned)ctx->pkt_num, (unsigned)ctx->frame_num, ctx->pkt_delay_cnt);
    }
  }
  ni_log2(ctx, NI_LOG_DEBUG, "Warning: dec read failed %d retries. rc=%d; eos=%d\n", (int)s.rounds, ctx->status,
          s.frame->end_of_stream);
  return 0;
}

// First picture, or the first after a change: the stream information sizes
// the pool and the frame. 0 or a negative code.
int size_for_stream(read_state &s, uint64_t *p_total)
{
  // Asks the device for the real picture and transfer sizes, stores them in the context, and
  // replaces the frame's buffer by one from a pool of that size. The total is written on success
  // alone and then covers the new planes plus the trailer.
  ni_session_context_t *ctx = s.ctx;
  ni_frame_t *f = s.frame;
  ni_stream_info_record_t si;
  int rc = checked_stream_info(ctx, &si, s.fn, __LINE__);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  ni_log2(ctx, NI_LOG_DEBUG, "Info dec YUV query, pic size %ux%u xfer frame size %ux%u frame-rate %u is_flushed %u\n",
          si.picture_width, si.picture_height, si.transfer_frame_stride, si.transfer_frame_height, si.frame_rate,
          si.is_flushed);
  const int factor = ni_get_bitdepth_factor_from_pixfmt(si.pix_format);
  // The device's figures size twenty buffers and the reply: refuse ones that
  // cannot describe a picture.
  if (factor < 0 || si.picture_width == 0 || si.transfer_frame_height == 0 ||
      si.transfer_frame_stride < si.picture_width * static_cast<uint32_t>(factor))
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): bad stream info: pic %ux%u xfer %ux%u format %u\n", s.fn,
            si.picture_width, si.picture_height, si.transfer_frame_stride, si.transfer_frame_height, si.pix_format);
    return NI_RETCODE_FAILURE;
  }
  ctx->pixel_format = si.pix_format;
  ctx->actual_video_width = si.picture_width;
  ctx->active_video_width = si.transfer_frame_stride;
  ctx->active_video_height = si.transfer_frame_height;
  ctx->bit_depth_factor = factor;
  // The timing is lined up again as for a first picture, because the stream may have changed.
  ctx->is_first_frame = 1;
  ctx->pixel_format_changed = 0;
  ni_log2(ctx, NI_LOG_DEBUG, "Info dec YUV, adjust frame size from %ux%u to %ux%u format = %d\n", f->video_width,
          f->video_height, ctx->active_video_width, ctx->active_video_height, ctx->pixel_format);
  // The old buffer is given up first, as it was sized for the previous picture and the pool is
  // about to be set up for the new one.
  ni_decoder_frame_buffer_free(f);
  // The pool takes the picture's width but the transfer height, which can be larger than the
  // visible height; the frame allocation below must use the same figures.
  rc = ni_dec_fme_buffer_pool_initialize(ctx, NI_DEC_FRAME_BUF_POOL_SIZE, static_cast<int>(ctx->actual_video_width),
                                         static_cast<int>(ctx->active_video_height),
                                         ctx->codec_format == NI_CODEC_FORMAT_H264, ctx->bit_depth_factor);
  if (rc != NI_RETCODE_SUCCESS)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): Cannot allocate fme buf pool.\n", s.fn);
    ni_decoder_session_close(ctx, 0);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  const int planar = ctx->pixel_format == NI_PIX_FMT_YUV420P || ctx->pixel_format == NI_PIX_FMT_YUV420P10LE;
  rc = ni_decoder_frame_buffer_alloc(ctx->dec_fme_buf_pool, f, 1, static_cast<int>(ctx->actual_video_width),
                                     static_cast<int>(ctx->active_video_height), 1, ctx->bit_depth_factor, planar);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  *p_total = static_cast<uint64_t>(f->data_len[0]) + f->data_len[1] + f->data_len[2] + NI_DEC_METADATA_SIZE;
  return NI_RETCODE_SUCCESS;
}

// A picture of avail bytes: the number of picture bytes or a negative code.
int read_picture(read_state &s, uint32_t avail, uint64_t total)
{
  ni_session_context_t *ctx = s.ctx;
  ni_frame_t *f = s.frame;
  ctx->max_retry_fail_count[1] = 0;
  if (ctx->active_video_width == 0 || ctx->active_video_height == 0)
  {
    // The total handed in was computed from the frame's earlier plane lengths and is replaced
    // here.
    int rc = size_for_stream(s, &total);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
    ni_log2(ctx, NI_LOG_DEBUG, "Info dec buf size: %u YUV frame + meta-hdr size: %u available: %u\n", f->buffer_size,
            (unsigned)total, avail);
  }
  ni_log2(ctx, NI_LOG_DEBUG, "total_bytes_to_read %u max_nvme_io_size %u ylen %u cr len %u cb len %u hdr %d\n",
          (unsigned)total, ctx->max_nvme_io_size, f->data_len[0], f->data_len[1], f->data_len[2],
          NI_DEC_METADATA_SIZE);
  // A reply must hold at least all planes and the trailer; with less, the trailer position below
  // would lie outside it.
  if (avail < total)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR %s() avaliable size(%u)less than needed (%u)\n", s.fn, avail, (unsigned)total);
    return NI_RETCODE_FAILURE;
  }
  if (!f->p_buffer)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: data buffer is null!, return\n");
    return NI_RETCODE_INVALID_PARAM;
  }
  // In 64 bits, and never more than the buffer holds: a reply larger than
  // the picture, trailer and SEI margin is refused before any byte moves.
  const uint64_t xfer = ni_round_up_4k(avail);
  if (xfer > f->buffer_size)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): reply of %u bytes exceeds the frame buffer of %u bytes\n", s.fn, avail,
            f->buffer_size);
    return NI_RETCODE_FAILURE;
  }
  int rc = ni_nvme_send_read_cmd(ctx->blk_io_handle, ctx->event_handle, f->p_buffer, static_cast<uint32_t>(xfer),
                                 ni_addr_frame_read_window(ctx->session_id));
  rc = send_checked(ctx, rc, NI_NVME_OP_READ, s.fn, __LINE__);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  const uint8_t *trailer = static_cast<const uint8_t *>(f->p_buffer) + (total - NI_DEC_METADATA_SIZE);
  // Read ahead of the full parse, because ni_create_frame() needs the exact reply size and the
  // device may announce more. Planes of 3110400 bytes give a total of 3110432 and a transfer of
  // 3112960, which leaves at most 2528 bytes for SEI data.
  const uint16_t sei = rd16(trailer + 30);
  ni_log2(ctx, NI_LOG_DEBUG, "decoder read success, size %d total_bytes_to_read include sei %u sei_size %d\n",
          (int)avail, (unsigned)(total + sei), sei);
  // The SEI data is bounded by the bytes transferred (never more than the
  // buffer), not by the announced size: the picture has left the device.
  if (sei > xfer - total)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): SEI size %u exceeds the reply (%u bytes after the trailer)\n", s.fn, sei,
            (unsigned)(xfer - total));
    return NI_RETCODE_FAILURE;
  }
  uint64_t offset = 0;
  uint32_t dropped = 0;
  // The dropped count is taken from the trailer from "6sP" on, the same level at which
  // give_times() uses it; for older firmware it stays 0.
  const int got = ni_create_frame(f, static_cast<uint32_t>(total + sei), &offset,
                                  fw_at_least(ctx, "6sP") ? &dropped : nullptr, 0);
  ctx->frame_pkt_offset = offset;
  // Times are consumed for a real picture alone, so a failed parse does not shift the dts queue.
  if (got > 0)
    give_times(ctx, f, offset, dropped);
  return got;
}

} // namespace

// Returns the number of picture bytes, 0 or a negative code. A 0 has several meanings: the stream
// has ended (end_of_stream is set), the size changed (the new one is in the frame), or there is
// nothing to read yet.
extern "C" int ni_decoder_session_read(ni_session_context_t *p_ctx, ni_frame_t *p_frame)
{
  if (!p_ctx || !p_frame)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: passed parameters are null!, return\n");
    return NI_RETCODE_INVALID_PARAM;
  }
  read_state s{p_ctx, p_frame, "ni_decoder_session_read"};
  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): xcoder instance id < 0, return\n", s.fn);
    return read_exit(s, NI_RETCODE_ERROR_INVALID_SESSION);
  }
  s.frame_num_on_entry = p_ctx->frame_num;
  s.dropped_at_entry = p_ctx->session_statistic.ui32FramesDropped;
  int result = 0;
  bool nothing = false; // the call ended on an empty query

  for (;;) // one pass per start-over after a metadata-only reply
  {
    // Taken from the frame's current plane lengths, so a frame used before must come back with
    // them intact; they are replaced when the stream is sized.
    uint64_t total = static_cast<uint64_t>(p_frame->data_len[0]) + p_frame->data_len[1] + p_frame->data_len[2] +
                     NI_DEC_METADATA_SIZE;
    ni_log2(p_ctx, NI_LOG_DEBUG, "Total bytes to read %u, low_delay %u\n", (unsigned)total,
            (unsigned)p_ctx->decoder_low_delay);
    int old_kind = NI_BUF_INFO_READ;
    if (low_delay(p_ctx) && !p_ctx->ready_to_close)
    {
      ni_log2(p_ctx, NI_LOG_DEBUG, "frame_num = %lu, pkt_num = %lu\n", (unsigned long)p_ctx->frame_num,
              (unsigned long)p_ctx->pkt_num);
      // Drops the device has reported count as settled packets, so the counter never lags behind
      // them.
      if (p_ctx->force_low_delay && p_ctx->force_low_delay_cnt < p_ctx->session_statistic.ui32FramesDropped)
        p_ctx->force_low_delay_cnt = p_ctx->session_statistic.ui32FramesDropped;
      // Every packet sent already has its picture or its drop, so there is nothing to wait for and
      // the device is not asked.
      if (p_ctx->force_low_delay_cnt + p_ctx->frame_num >= p_ctx->pkt_num)
        return read_exit(s, 0);
      old_kind = NI_BUF_INFO_READ_LOW_DELAY;
    }

    int step = 0; // 0 done, 1 another round, 2 start over
    for (;;)
    {
      if (p_ctx->async_mode)
        nap(p_ctx, 100);
      space sp;
      int rc = query_space(p_ctx, old_kind, &sp, s.fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        return read_exit(s, rc);
      ni_log2(p_ctx, NI_LOG_TRACE, "Info query buf_info.size = %u\n", sp.read);
      s.rounds++;
      if (sp.read == kBadSize)
      {
        ni_log2(p_ctx, NI_LOG_ERROR, "%s(): Bad available buffer size %u\n", s.fn, sp.read);
        return read_exit(s, NI_RETCODE_FAILURE);
      }
      // Exactly the trailer's size means metadata without a picture; any other nonzero size is
      // treated as a picture.
      if (sp.read == NI_DEC_METADATA_SIZE)
      {
        rc = read_metadata_only(s);
        if (rc < 0)
          return read_exit(s, rc);
        step = rc == 1 ? 2 : 0;
        result = 0;
        break;
      }
      if (sp.read == 0)
      {
        rc = read_nothing(s, sp);
        if (rc < 0)
          return read_exit(s, rc);
        if (rc == 1)
          continue;
        result = 0;
        nothing = true;
        step = 0;
        break;
      }
      // Holds the first pictures back until more decode times are queued than the reorder delay
      // will skip: with a delay of 2, at least 3. It does not apply after the end of stream or
      // while a write is blocked, as no further packet would come then.
      if (queued_dts(p_ctx) <= static_cast<uint32_t>(p_ctx->pic_reorder_delay < 0 ? 0 : p_ctx->pic_reorder_delay) &&
          !p_ctx->ready_to_close && p_ctx->status != NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL)
      {
        ni_log2(p_ctx, NI_LOG_DEBUG, "At least %d packets should be sent before reading the first frame!\n",
                p_ctx->pic_reorder_delay + 1);
        return read_exit(s, 0);
      }
      rc = read_picture(s, sp.read, total);
      if (rc < 0)
        return read_exit(s, rc);
      result = rc;
      // A picture came through, so an earlier metadata-only reply in this call is settled and says
      // nothing about a format change.
      s.seq_change = false;
      step = 0;
      break;
    }
    if (step != 2)
      break;
  }

  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): received data: [0x%08x]\n", s.fn, (unsigned)result);
  ni_log2(p_ctx, NI_LOG_DEBUG,
          "%s(): p_frame->start_of_stream=%u, p_frame->end_of_stream=%u, p_frame->video_width=%u, "
          "p_frame->video_height=%u\n",
          s.fn, p_frame->start_of_stream, p_frame->end_of_stream, p_frame->video_width, p_frame->video_height);
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): p_frame->data_len[0/1/2]=%u/%u/%u\n", s.fn, p_frame->data_len[0],
          p_frame->data_len[1], p_frame->data_len[2]);
  // A read that found nothing to read ends before the clean-up.
  if (!nothing && p_ctx->frame_num % 500 == 0)
  {
    // Every 500 pictures the tables are scanned, so that entries no picture ever claimed do not
    // pile up over a long session.
    ni_log2(p_ctx, NI_LOG_DEBUG, "Decoder pts queue size = %u  dts queue size = %u\n\n",
            p_ctx->pts_table ? p_ctx->pts_table->list.count : 0u, queued_dts(p_ctx));
    ni_timestamp_scan_cleanup(p_ctx->pts_table, p_ctx->dts_queue, p_ctx->buffer_pool);
  }
  // Only a call that ends on a metadata-only reply judges a format change,
  // by the pictures delivered before it.
  if (s.seq_change && result == 0 && s.frame_num_on_entry != 0 && p_frame->video_width == p_ctx->actual_video_width &&
      p_frame->video_height == p_ctx->active_video_height)
  {
    // The device announced a change, yet the size equals the one in use, so what changed is the
    // pixel format. The flag is cleared again when the stream is next sized.
    p_ctx->pixel_format_changed = 1;
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): format changed\n", s.fn);
  }
  return read_exit(s, result);
}
