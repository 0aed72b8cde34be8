// Encoder session data path: picture write with its frame metadata record,
// packet read with its packet metadata header.
#include "ni_encoder_session.h"

#include <atomic>
#include <cstring>

#include "ni_buffer_pool.h"
#include "ni_device_api_priv.h"
#include "ni_frame_buffer.h"
#include "ni_nvme.h"
#include "ni_quality.h"
#include "ni_timestamp.h"
#include "ni_util.h"

namespace {

constexpr uint32_t kNoSession = NI_INVALID_SESSION_ID;
constexpr uint32_t kEncoder = NI_DEVICE_TYPE_ENCODER;

// Shared by every encoder session of the process; paces logging only.
std::atomic<uint64_t> g_packets_read{0};

// The copy goes through memcpy, so the offset needs no alignment. Callers name T explicitly,
// because T alone decides how many bytes of the record are overwritten.
template <typename T> void put(uint8_t *p, size_t off, T v)
{
  memcpy(p + off, &v, sizeof v);
}

template <typename T> T get(const uint8_t *p, size_t off)
{
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

bool fw_at_least(const ni_session_context_t *ctx, const char *ver)
{
  return ni_fw_api_at_least(ctx, ver);
}

// Null when the session has no configuration; callers test the result before they use it.
const ni_xcoder_params_t *params_of(const ni_session_context_t *ctx)
{
  return ctx->p_session_config;
}

void unlock(ni_session_context_t *ctx)
{
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
}

void lock(ni_session_context_t *ctx)
{
  ni_pthread_mutex_lock(&ctx->xcoder_mutex);
}

// Sleeps without the session mutex, so that the keep-alive thread can ping.
void sleep_unlocked(ni_session_context_t *ctx, uint64_t us)
{
  // The caller must hold the mutex on entry and holds it again on return. Other threads can change
  // the context during the gap, so the polling loops query the device again after each sleep.
  unlock(ctx);
  ni_usleep(us);
  lock(ctx);
}

// fn and line are passed in by the caller, so they identify the device call that was made and not
// this helper.
int check(ni_session_context_t *ctx, int rc, uint32_t opcode, const char *fn, int line)
{
  return check_err_rc(ctx, rc, opcode, kEncoder, ctx->hw_id, &ctx->session_id, 1, fn, line);
}

// Free bytes for a write (read side false) or bytes ready (true), checked.
int query_space(ni_session_context_t *ctx, int buf_info_kind, bool read_side, uint32_t *p_value, const char *fn)
{
  // From "65" on, both directions are answered by the session statistics and buf_info_kind is
  // ignored. It selects the query only on the older path below. *p_value is written on success
  // only, so a failed query leaves the caller's value as it was.
  if (fw_at_least(ctx, "65"))
  {
    ni_session_statistic_t st;
    memset(&st, 0, sizeof st);
    int q = ni_query_session_statistic_info(ctx, kEncoder, &st);
    int rc = check_err_rc_info(ctx, q, &st, kEncoder, ctx->hw_id, &ctx->session_id, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
    *p_value = read_side ? st.ui32RdBufAvailSize : st.ui32WrBufAvailSize;
    if (read_side && params_of(ctx) && params_of(ctx)->cfg_enc_params.lookAheadDepth && fw_at_least(ctx, "6rX"))
    {
      // The sum is formed in 64 bits and the stored delay only ever grows here. With an initial
      // delay of 3, a reported 8 gives 11 and replaces a stored 10; a later report of 5 gives 8
      // and leaves the 11 in place.
      const int64_t delay = int64_t(st.ui32LookAheadDelay) + ctx->initial_frame_delay;
      if (delay > ctx->current_frame_delay && delay <= INT32_MAX)
        ctx->current_frame_delay = static_cast<int32_t>(delay);
    }
    return NI_RETCODE_SUCCESS;
  }
  uint32_t v = 0;
  int q = ni_query_instance_buf_info(ctx, buf_info_kind, kEncoder, &v);
  int rc = check(ctx, q, NI_NVME_OP_QUERY, fn, __LINE__);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  *p_value = v;
  return NI_RETCODE_SUCCESS;
}

// The record's place: the separate metadata buffer, or right behind the
// last plane inside the frame's own buffer. Null when there is none or when
// the record would not fit where it goes.
uint8_t *metadata_place(const ni_frame_t *f, bool *p_misplaced)
{
  *p_misplaced = false;
  if (f->separate_metadata)
  {
    if (!f->p_metadata_buffer)
      return nullptr;
    // The full reserve is demanded, not just the 56, 64 or 72 bytes of the current record, so the
    // test does not depend on the firmware.
    if (f->metadata_buffer_size < NI_ENC_FRAME_METADATA_RESERVE)
    {
      *p_misplaced = true;
      return nullptr;
    }
    return static_cast<uint8_t *>(f->p_metadata_buffer);
  }
  // Without a third plane there is no position to derive. That counts as "no record", not as
  // misplaced, so the write goes on without one.
  if (!f->p_data[2])
    return nullptr;
  uint8_t *rec = f->p_data[2] + f->data_len[2];
  const auto *lo = static_cast<const uint8_t *>(f->p_buffer);
  // Planes that do not lie in the frame's own buffer fail here, since the bound is meaningful only
  // inside it. The addition is done in 64 bits and cannot wrap; a reserve that ends exactly at
  // buffer_size still fits.
  if (!lo || rec < lo || uint64_t(rec - lo) + NI_ENC_FRAME_METADATA_RESERVE > f->buffer_size)
  {
    *p_misplaced = true;
    return nullptr;
  }
  return rec;
}

bool separate_start(const ni_frame_t *f)
{
  return f->separate_start && f->total_start_len != 0;
}

// Sends whole 4096-byte blocks: 5000 bytes go out as 8192. The source must therefore be readable
// up to the rounded length, not just up to len.
int write_window(ni_session_context_t *ctx, const void *p, uint64_t len, uint32_t lba, const char *fn, int line)
{
  const uint64_t n = ni_round_up_4k(len);
  // Tested before the narrowing below: 4294967295 bytes round up to 4294967296, which would become
  // a length of 0 in 32 bits.
  if (n > UINT32_MAX)
    return NI_RETCODE_INVALID_PARAM;
  int rc = ni_nvme_send_write_cmd(ctx->blk_io_handle, ctx->event_handle, p, static_cast<uint32_t>(n), lba);
  return check(ctx, rc, NI_NVME_OP_WRITE, fn, line);
}

// Steps of the write from the data transfers on; 0 or the first failure.
int send_frame_data(ni_session_context_t *ctx, ni_frame_t *f, uint64_t frame_size, const char *fn)
{
  // The start data, the single planes and the contiguous frame all use this one address. The start
  // data goes first, then what remains of the planes in ascending order.
  const uint32_t frame_lba = ni_addr_frame_write_window(ctx->session_id);
  if (f->separate_metadata)
  {
    ni_log2(ctx, NI_LOG_DEBUG, "%s: p_metadata_buffer = %p, metadata_buffer_size = %u, p_ctx->frame_num = %lu, LBA = 0x%x\n",
            fn, f->p_metadata_buffer, f->metadata_buffer_size, (unsigned long)ctx->frame_num,
            ni_addr_metadata_write_window(ctx->session_id));
    int rc = write_window(ctx, f->p_metadata_buffer, f->metadata_buffer_size,
                          ni_addr_metadata_write_window(ctx->session_id), fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
  }
  const bool start = separate_start(f);
  if (start)
  {
    ni_log2(ctx, NI_LOG_DEBUG, "%s: p_start_buffer = %p, p_frame->start_buffer_size = %u, p_ctx->frame_num = %lu, LBA = 0x%x\n",
            fn, f->p_start_buffer, f->start_buffer_size, (unsigned long)ctx->frame_num, frame_lba);
    int rc = write_window(ctx, f->p_start_buffer, f->start_buffer_size, frame_lba, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return rc;
  }
  if (f->inconsecutive_transfer)
  {
    for (int i = 0; i < 3; i++)
    {
      // An empty plane is passed over before its pointer is looked at, so it may be null.
      if (!f->data_len[i])
        continue;
      // The first start_len bytes of the plane have already gone out with the start buffer. A skip
      // longer than the plane is refused, as the unsigned subtraction below would wrap to a huge
      // length.
      const uint32_t skip = start ? f->start_len[i] : 0;
      if (!f->p_data[i] || skip > f->data_len[i])
        return NI_RETCODE_INVALID_PARAM;
      ni_log2(ctx, NI_LOG_DEBUG, "%s: p_data = %p, p_frame->buffer_size = %u, p_ctx->frame_num = %lu, LBA = 0x%x\n",
              fn, static_cast<void *>(f->p_data[i] + skip), f->data_len[i] - skip, (unsigned long)ctx->frame_num,
              frame_lba);
      int rc = write_window(ctx, f->p_data[i] + skip, f->data_len[i] - skip, frame_lba, fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        return rc;
    }
    return NI_RETCODE_SUCCESS;
  }
  // Takes off what has already been sent. For a 1920x1080 8-bit 4:2:0 picture with 8192 extra
  // bytes, frame_size is 3118592; separate metadata leaves 3110400, and a start part of 12288
  // leaves 3098112. The extra length is one of the summands of frame_size, so the first
  // subtraction cannot go below zero.
  uint64_t len = frame_size;
  if (f->separate_metadata)
    len -= f->extra_data_len;
  if (start)
    len = len >= f->total_start_len ? len - f->total_start_len : 0;
  const uint8_t *p = static_cast<const uint8_t *>(f->p_buffer);
  if (!p)
    return NI_RETCODE_INVALID_PARAM;
  p += f->total_start_len;
  // A buffer the frame owns bounds the transfer; planes lent by the caller
  // are the caller's to size (whole 4096-byte blocks).
  if (f->buffer_size && uint64_t(f->total_start_len) + ni_round_up_4k(len) > f->buffer_size)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): frame of %lu bytes does not fit its buffer of %u\n", fn,
            (unsigned long)len, f->buffer_size);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_log2(ctx, NI_LOG_DEBUG, "%s: p_data = %p, p_frame->buffer_size = %u, p_ctx->frame_num = %lu, LBA = 0x%x\n", fn,
          static_cast<const void *>(p), f->buffer_size, (unsigned long)ctx->frame_num, frame_lba);
  return write_window(ctx, p, len, frame_lba, fn, __LINE__);
}

} // namespace

extern "C" {

// Counts the non-empty packets of all encoder sessions in the process, stream headers included.
// Relaxed order is enough because no other data is published through this counter.
uint64_t ni_enc_packets_read_total(void)
{
  return g_packets_read.load(std::memory_order_relaxed);
}

// The first match wins, so the longest record is tested first. The base record ends with the
// long-term reference flags at byte 55, 64 adds the start lengths and quality mode, and 72 adds
// the horizontal offset.
uint32_t ni_enc_frame_metadata_size(const ni_session_context_t *p_ctx)
{
  if (fw_at_least(p_ctx, "6rc"))
    return 72;
  if (fw_at_least(p_ctx, "6Q"))
    return 64;
  return 56;
}

// Writes the fields at fixed offsets into m, which must have room for the length
// ni_enc_frame_metadata_size gives. Bytes 0 to 7 and 16 to 23 are not touched and keep what the
// buffer held.
void ni_enc_fill_frame_metadata(ni_session_context_t *p_ctx, const ni_frame_t *f, uint8_t *m)
{
  const char *fn = "ni_encoder_session_write";
  const uint32_t rec_len = ni_enc_frame_metadata_size(p_ctx);
  put<int64_t>(m, 8, f->pts);
  put<uint32_t>(m, 24, p_ctx->roi_avg_qp);
  put<uint32_t>(m, 28, f->roi_len);
  put<uint32_t>(m, 32, f->sei_total_len);
  put<uint32_t>(m, 36, f->reconf_len);
  // The force flag and type are zeroed first, so that a reused buffer does not carry over a type
  // forced for an earlier picture.
  put<uint16_t>(m, 40, 0);
  put<uint16_t>(m, 42, 0);
  // Either the session or the frame can ask for a forced type, but a picture type of 0 cancels the
  // request.
  if ((p_ctx->force_frame_type == 1 || f->force_key_frame) && f->ni_pict_type)
  {
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): ctx->force_frame_type %d frame->force_key_frame %d force frame_num %lu type to %d\n",
            fn, p_ctx->force_frame_type, f->force_key_frame, (unsigned long)p_ctx->frame_num, f->ni_pict_type);
    put<uint16_t>(m, 40, 1);
    put<uint16_t>(m, 42, static_cast<uint16_t>(f->ni_pict_type));
  }
  // One QP fills all three slots, and 0 means that none is forced. A QP of 30 is stored as flag 1
  // followed by 30, 30, 30.
  const uint16_t qp = f->force_pic_qp;
  put<uint16_t>(m, 44, qp ? 1 : 0);
  put<uint16_t>(m, 46, qp);
  put<uint16_t>(m, 48, qp);
  put<uint16_t>(m, 50, qp);
  put<uint16_t>(m, 52, 0);
  m[54] = f->use_cur_src_as_long_term_pic;
  m[55] = f->use_long_term_ref;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: p_meta use_cur_src_as_long_term_pic %d use_long_term_ref %d\n", fn,
          f->use_cur_src_as_long_term_pic, f->use_long_term_ref);
  // Bytes past the firmware's record length belong to the side data that
  // follows it, so each field is written only where the record has it.
  if (rec_len >= 64)
  {
    const bool start = separate_start(f);
    for (int i = 0; i < 3; i++)
      put<uint16_t>(m, 56 + 2 * i, start ? static_cast<uint16_t>(f->start_len[i]) : 0);
    m[62] = f->inconsecutive_transfer;
    const int mode = ni_quality_mode(p_ctx);
    // With an interval of 10, pictures 0, 10 and 20 carry the configured mode and those between
    // carry 3. The interval must not be 0. ni_encoder_session_write uses the same modulo to choose
    // the pictures it queues, so the two must be changed together.
    m[63] = (p_ctx->frame_num % ni_quality_interval(p_ctx)) ? 3 : static_cast<uint8_t>(mode & 0xFF);
  }
  uint16_t hadj = 0;
  if (rec_len >= 72)
  {
    hadj = f->horizontal_adjust_offset;
    // At 10 bits the offset is halved before it is stored: 64 becomes 32, and an odd value rounds
    // down.
    if (p_ctx->src_bit_depth == 10)
      hadj = static_cast<uint16_t>(hadj / 2);
    put<uint16_t>(m, 64, hadj);
  }
  ni_log2(p_ctx, NI_LOG_DEBUG, "### %s(): p_meta->hor_adjust_offset %d src_bit_depth %d\n", fn, hadj,
          p_ctx->src_bit_depth);
  ni_log2(p_ctx, NI_LOG_DEBUG,
          "%s: frame_num %lu pts %ld roi_avg_qp %u roi_len %u sei_size %u reconf_len %u force_pic_type %u/%u "
          "force_pic_qp %u/%u ltr %u/%u start_len %u/%u/%u inconsecutive %u psnr_mode %u record %u bytes\n",
          fn, (unsigned long)p_ctx->frame_num, (long)f->pts, p_ctx->roi_avg_qp, f->roi_len, f->sei_total_len,
          f->reconf_len, get<uint16_t>(m, 40), get<uint16_t>(m, 42), get<uint16_t>(m, 44), qp, m[54], m[55],
          rec_len >= 64 ? get<uint16_t>(m, 56) : 0, rec_len >= 64 ? get<uint16_t>(m, 58) : 0,
          rec_len >= 64 ? get<uint16_t>(m, 60) : 0, rec_len >= 64 ? m[62] : 0, rec_len >= 64 ? m[63] : 0, rec_len);
}

// Sends one picture, or the end-of-stream request, under the session mutex. A sent picture returns
// its size in bytes; a negative code is an error. When the device has no space the result is 0
// with p_ctx->status set to NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL, and the caller offers the same
// picture again.
int ni_encoder_session_write(ni_session_context_t *p_ctx, ni_frame_t *p_frame)
{
  const char *fn = __func__;
  if (!p_ctx || !p_frame)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter hw=%d\n", fn, p_ctx->hw_action & 1);
  // This return and the one above come before the lock, so they must not go through done, which
  // unlocks.
  if ((p_ctx->hw_action & 1) && !p_frame->end_of_stream)
  {
    // Device surfaces as input are not supported by this client.
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() hw input frame is null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }

  lock(p_ctx);
  int rc = NI_RETCODE_SUCCESS;
  ni_frame_t *f = p_frame;
  uint64_t frame_size = 0;

  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    rc = NI_RETCODE_ERROR_INVALID_SESSION;
    goto done;
  }
  low_delay_wait(p_ctx);

  // The active width is the number of bytes per luma line, padding included: 2211840 luma bytes
  // over 1080 lines give 2048 even if the picture is 1920 wide. If only the width is known, the
  // height is derived the other way round and the write continues. An end-of-stream frame passes
  // here too, so it also needs one non-zero dimension.
  if (f->video_height)
  {
    p_ctx->active_video_width = f->data_len[0] / f->video_height;
    p_ctx->active_video_height = f->video_height;
  } else if (f->video_width)
  {
    ni_log2(p_ctx, NI_LOG_DEBUG, "WARNING: passed video_height is not valid!, return\n");
    p_ctx->active_video_height = f->data_len[0] / f->video_width;
    p_ctx->active_video_width = f->video_width;
  } else
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: passed video_height and video_width are not valid!, return\n");
    rc = NI_RETCODE_PARAM_INVALID_VALUE;
    goto done;
  }
  p_ctx->actual_video_width = f->video_width;

  // The first cast makes the whole sum 64 bits wide, so five 32-bit lengths cannot wrap. The limit
  // of INT32_MAX below exists because the size is handed back as an int.
  frame_size = uint64_t(f->data_len[0]) + f->data_len[1] + f->data_len[2] + f->data_len[3] + f->extra_data_len;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: data_len[0] %u data_len[1] %u data_len[2] %u extra_data_len %u frame_size_bytes %u\n",
          fn, f->data_len[0], f->data_len[1], f->data_len[2], f->extra_data_len, static_cast<uint32_t>(frame_size));
  if (frame_size > INT32_MAX)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): frame size %lu too large\n", fn, (unsigned long)frame_size);
    rc = NI_RETCODE_INVALID_PARAM;
    goto done;
  }

  // An end-of-stream frame transfers no picture data, so it does not wait for buffer space.
  if (!f->end_of_stream)
  {
    for (int r = 0;; r++)
    {
      if (p_ctx->async_mode)
        sleep_unlocked(p_ctx, 100);
      uint32_t space = 0;
      rc = query_space(p_ctx, NI_BUF_INFO_WRITE, false, &space, fn);
      if (rc != NI_RETCODE_SUCCESS)
        goto done;
      if (space >= frame_size)
      {
        ni_log2(p_ctx, NI_LOG_DEBUG, "Info enc write query success, available buf size %u >= frame size %u !\n",
                space, static_cast<uint32_t>(frame_size));
        break;
      }
      ni_log2(p_ctx, NI_LOG_TRACE, "Enc write query retry %d. rc=%d. Available buf size %u < frame size %u\n", r, 0,
              space, static_cast<uint32_t>(frame_size));
      // r starts at 0, so this is reached after NI_ENC_WRITE_SPACE_RETRIES + 1 queries without
      // enough space.
      if (r == NI_ENC_WRITE_SPACE_RETRIES)
      {
        // This last query serves the log line only and does not reopen the attempt, whatever it
        // reports. Firmware that lacks the query is tolerated; another failure ends the write with
        // its code.
        uint32_t last = space;
        int q = ni_query_instance_buf_info(p_ctx, NI_BUF_INFO_WRITE_BY_EP, kEncoder, &last);
        if (q != NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION)
        {
          rc = check(p_ctx, q, NI_NVME_OP_QUERY, fn, __LINE__);
          if (rc != NI_RETCODE_SUCCESS)
            goto done;
        }
        ni_log2(p_ctx, NI_LOG_DEBUG,
                "Enc write query buf info exceeded max retries: %d, rc=%d. Available buf size %u < frame size %u\n",
                NI_ENC_WRITE_SPACE_RETRIES, 0, last, static_cast<uint32_t>(frame_size));
        // ni_encoder_session_read looks at this status: while it is set, the reader keeps polling
        // for output instead of returning at the first empty query. It is cleared once a picture
        // has been sent.
        p_ctx->status = NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL;
        rc = 0;
        goto done;
      }
      sleep_unlocked(p_ctx, 100);
    }
  }

  {
    // The record must be complete before any transfer starts, because it may lie inside the frame
    // buffer and travel with the planes.
    bool misplaced = false;
    uint8_t *meta = metadata_place(f, &misplaced);
    if (misplaced)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): no room for the frame metadata behind the planes\n", fn);
      rc = NI_RETCODE_INVALID_PARAM;
      goto done;
    }
    if (meta)
      ni_enc_fill_frame_metadata(p_ctx, f, meta);
  }

  // The stream is opened before its first data. The flag is cleared as soon as that worked, so if
  // a later step fails and the frame is offered again, the stream is not opened a second time.
  if (f->start_of_stream)
  {
    rc = ni_config_instance_sos(p_ctx, kEncoder);
    rc = check(p_ctx, rc, NI_NVME_OP_CONFIG, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      goto done;
    f->start_of_stream = 0;
  }
  // Ends the stream without sending data, so frame_num does not move. The flag is cleared only on
  // success, which lets the caller repeat a failed request. ready_to_close then tells the reader
  // that it may ask whether the device has flushed.
  if (f->end_of_stream)
  {
    rc = ni_config_instance_eos(p_ctx, kEncoder);
    rc = check(p_ctx, rc, NI_NVME_OP_CONFIG, fn, __LINE__);
    if (rc == NI_RETCODE_SUCCESS)
    {
      f->end_of_stream = 0;
      p_ctx->ready_to_close = 1;
    }
    goto done;
  }

  {
    // A failed registration is logged and the picture is still sent. The result is kept because
    // the rollback below may remove only an entry that this call has added.
    const int t = ni_timestamp_register(p_ctx->buffer_pool, p_ctx->dts_queue, f->dts, 0);
    if (t != NI_RETCODE_SUCCESS)
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): ni_timestamp_register() for dts returned: %d\n", fn, t);
    rc = send_frame_data(p_ctx, f, frame_size, fn);
    if (rc != NI_RETCODE_SUCCESS)
    {
      // The picture is offered again: its dts must not stay queued twice.
      if (t == NI_RETCODE_SUCCESS)
        ni_queue_drop_last(p_ctx->dts_queue ? &p_ctx->dts_queue->list : nullptr, p_ctx->buffer_pool);
      goto done;
    }
  }

  if (fw_at_least(p_ctx, "6rc"))
  {
    // Must run before frame_num is advanced, so that it judges the same number as the mode byte in
    // the metadata. Mode 2 queues the picture for codecs other than H.265 only.
    const int mode = ni_quality_mode(p_ctx);
    const bool picked = p_ctx->frame_num == 0 || p_ctx->frame_num % ni_quality_interval(p_ctx) == 0;
    if (picked && (mode == 0 || mode == 1 || (mode == 2 && p_ctx->codec_format != NI_CODEC_FORMAT_H265)))
      enqueue_ni_frame(p_ctx, f, f->video_width, f->video_height);
  }

  // Reached only after the whole picture went out. The reader compares this count with pkt_num to
  // tell how many pictures are still in the encoder.
  p_ctx->frame_num++;
  p_ctx->status = 0;
  p_ctx->low_delay_sync_flag = 1;
  rc = static_cast<int>(frame_size);

done:
  // Every path that took the mutex ends here. The offset holds for one call only, so the caller
  // sets it again before the next write.
  f->horizontal_adjust_offset = 0;
  unlock(p_ctx);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

// Splits the metadata header off a packet whose p_data holds size bytes, fills the packet's fields
// and advances the session counters. The caller holds the mutex and has reset the packet, since
// dts and the SSIM values are set here only under conditions. On failure pkt_num is left
// unchanged.
int ni_enc_take_packet(ni_session_context_t *p_ctx, ni_packet_t *p_packet, uint32_t size)
{
  const char *fn = "ni_encoder_session_read";
  ni_packet_t *pkt = p_packet;
  // The fields are read from a zero-filled copy, so a short packet never
  // makes a field come from beyond the data.
  uint8_t h[NI_ENC_PACKET_META_MAX];
  memset(h, 0, sizeof h);
  if (size)
    memcpy(h, pkt->p_data, size < sizeof h ? size : sizeof h);

  pkt->pts = get<int64_t>(h, 8);
  pkt->frame_type = get<uint32_t>(h, 4);
  pkt->avg_frame_qp = get<uint32_t>(h, 20);
  pkt->recycle_index = static_cast<int32_t>(get<uint32_t>(h, 24));
  pkt->av1_show_frame = static_cast<int32_t>(get<uint32_t>(h, 28));
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s RECYCLE INDEX = %u!!!\n", fn, get<uint32_t>(h, 24));
  if (fw_at_least(p_ctx, "62"))
  {
    const uint32_t raw = pkt->frame_type;
    // Renumbers the device's type: 0 becomes 3, 3 becomes 6, and other values pass unchanged.
    pkt->frame_type = raw == 0 ? 3 : (raw == 3 ? 6 : raw);
    const uint32_t meta = get<uint32_t>(h, 0);
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s MetaDataSize %d FrameType %d AvgFrameQp %d ssim %d %d %d\n", fn, (int)meta,
            (int)pkt->frame_type, (int)pkt->avg_frame_qp, (int)get<uint32_t>(h, 32), (int)get<uint32_t>(h, 36),
            (int)get<uint32_t>(h, 40));
    // A header size the packet cannot hold would make every later length
    // computation wrap.
    if (meta < 32 || meta > size)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): packet metadata size %u does not fit the packet of %u bytes\n", fn,
              meta, size);
      return NI_RETCODE_FAILURE;
    }
    if (fw_at_least(p_ctx, "6r2"))
    {
      ni_log2(p_ctx, NI_LOG_DEBUG, "%s: current gop_size %u\n", fn, h[66]);
      const ni_xcoder_params_t *P = params_of(p_ctx);
      if (P && P->cfg_enc_params.lookAheadDepth)
      {
        // Before "6rX" the statistics carry no look-ahead delay, so a
        // shrinking GOP can only be met with the largest delay.
        if (!fw_at_least(p_ctx, "6rX") && h[66] < p_ctx->last_gop_size)
        {
          p_ctx->current_frame_delay = p_ctx->max_frame_delay;
          ni_log2(p_ctx, NI_LOG_DEBUG,
                  "%s: current gop_size %u last_gop_size %d initial_frame_delay %d max_frame_delay %d "
                  "current_frame_delay %d\n",
                  fn, h[66], p_ctx->last_gop_size, p_ctx->initial_frame_delay, p_ctx->max_frame_delay,
                  p_ctx->current_frame_delay);
        }
        p_ctx->last_gop_size = h[66];
      }
    }
    if (fw_at_least(p_ctx, "6p"))
    {
      const bool rm = fw_at_least(p_ctx, "6rm");
      pkt->scene_change_detected = rm ? h[88] : 0;
      pkt->still_image_detected = rm ? h[89] : 0;
      if (get<uint16_t>(h, 60))
        ni_log2(p_ctx, NI_LOG_DEBUG,
                "pkt_num %d max_mv x[0] %d x[1] %d y[0] %d y[1] %d min_mv x[0] %d x[1] %d y[0] %d y[1] %d frame_size "
                "%u inter_total_count %u intra_total_count %u stillImage %d scenechange %d\n",
                (int)p_ctx->pkt_num, get<int16_t>(h, 44), get<int16_t>(h, 46), get<int16_t>(h, 52),
                get<int16_t>(h, 54), get<int16_t>(h, 48), get<int16_t>(h, 50), get<int16_t>(h, 56),
                get<int16_t>(h, 58), get<uint16_t>(h, 60), get<uint16_t>(h, 62), get<uint16_t>(h, 64), h[89], h[88]);
    }
    if (fw_at_least(p_ctx, "6sC"))
    {
      const float cost = get<float>(h, 92);
      if (cost != 0.0f)
        ni_log2(p_ctx, NI_LOG_DEBUG, "pkt_num %d pass1Cost %f\n", (int)p_ctx->pkt_num, static_cast<double>(cost));
    }
    // Stored only after the range check, so on this firmware size - meta_size cannot wrap in the
    // code below.
    p_ctx->meta_size = meta;
    // The scores arrive as integers in units of 1/10000: 9876 becomes 0.9876. A luma value of 0
    // leaves all three at what the caller set.
    const uint32_t sy = get<uint32_t>(h, 32);
    if (sy)
    {
      pkt->ssim_y = static_cast<float>(sy) / 10000.0f;
      pkt->ssim_u = static_cast<float>(get<uint32_t>(h, 36)) / 10000.0f;
      pkt->ssim_v = static_cast<float>(get<uint32_t>(h, 40)) / 10000.0f;
      ni_log2(p_ctx, NI_LOG_DEBUG, "%s: pkt #%ld pts %ld ssim Y %.4f U %.4f V %.4f\n", fn, (long)p_ctx->pkt_num,
              (long)pkt->pts, pkt->ssim_y, pkt->ssim_u, pkt->ssim_v);
    }
  }

  // The length still includes the metadata header; only the coding-unit block is taken off further
  // down.
  pkt->data_len = size;
  if (size == 0)
    return NI_RETCODE_SUCCESS;
  const uint64_t before = g_packets_read.load(std::memory_order_relaxed);
  // While pkt_num is 0 the packet is taken as the stream header: its payload is added up and no
  // dts is consumed. pkt_num is not raised in this branch or in the reader, so packets count as
  // pictures only after the caller has moved it on.
  if (p_ctx->pkt_num == 0)
  {
    // Too short a header packet is the caller's to refuse; it adds nothing.
    if (size >= p_ctx->meta_size)
      p_ctx->header_payload_bytes += size - p_ctx->meta_size;
  } else
  {
    if (fw_at_least(p_ctx, "6sM") && p_ctx->meta_size >= 100)
    {
      // The length field occupies bytes 96 to 99, hence the required header size of 100. For a
      // packet of 5000 bytes with a 128-byte header, a block of 1000 is within the 4872 that
      // remain, and data_len becomes 4000.
      const uint32_t cu = get<uint32_t>(h, 96);
      if (cu > size - p_ctx->meta_size)
      {
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): coding-unit block of %u bytes exceeds the packet of %u bytes\n", fn,
                cu, size);
        return NI_RETCODE_FAILURE;
      }
      pkt->data_len -= cu;
    }
    // Runs after the coding-unit block has been taken off data_len. A failure leaves before a dts
    // is consumed or the packet is counted.
    if (fw_at_least(p_ctx, "6rc") && calculate_psnr(p_ctx, pkt) != NI_RETCODE_SUCCESS)
      return NI_RETCODE_FAILURE;
    // An AV1 packet that shows no frame takes no dts from the queue. Taking one would shift the
    // dts of every shown frame after it.
    if (!(p_ctx->codec_format == NI_CODEC_FORMAT_AV1 && pkt->av1_show_frame == 0))
    {
      if (ni_timestamp_get_with_threshold(p_ctx->dts_queue, 0, &pkt->dts, 0, before % 500 == 0,
                                          p_ctx->buffer_pool) != NI_RETCODE_SUCCESS)
        pkt->dts = NI_NOPTS_VALUE;
    }
    p_ctx->pkt_num++;
    // An index with all bits set is left out of the AV1 count.
    if (p_ctx->codec_format == NI_CODEC_FORMAT_AV1 && get<uint32_t>(h, 24) != 0xFFFFFFFFu)
      p_ctx->av1_pkt_num++;
  }
  // fetch_add returns the old value, so 1 is added to get this packet's own number. Other sessions
  // may count between the load above and this step, so the two values need not be neighbours.
  const uint64_t after = g_packets_read.fetch_add(1, std::memory_order_relaxed) + 1;
  if (after % 500 == 0)
    ni_log2(p_ctx, NI_LOG_DEBUG, "Encoder pts queue size = %u  dts queue size = %u\n\n",
            p_ctx->pts_table ? p_ctx->pts_table->list.count : 0, p_ctx->dts_queue ? p_ctx->dts_queue->list.count : 0);
  return NI_RETCODE_SUCCESS;
}

// Polls until the device has output, reads one packet and hands it to ni_enc_take_packet. Returns
// the byte count the device reported, 0 when there is nothing to deliver yet, or a negative code.
// At the end of the stream the result is 0 with end_of_stream set on the packet, so the caller
// must check that flag as well.
int ni_encoder_session_read(ni_session_context_t *p_ctx, ni_packet_t *p_packet)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_packet || !p_packet->p_data)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  lock(p_ctx);
  ni_packet_t *pkt = p_packet;
  const ni_xcoder_params_t *P = params_of(p_ctx);
  const int low_delay = P ? P->low_delay_mode : 0;
  const int min_delay = P ? P->minFramesDelay : 0;
  int rc = NI_RETCODE_SUCCESS;
  uint32_t avail = 0;
  uint64_t read_size = 0;
  uint64_t room = 0;
  int kind = NI_BUF_INFO_READ;

  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    rc = NI_RETCODE_ERROR_INVALID_SESSION;
    goto done;
  }
  ni_log2(p_ctx, NI_LOG_DEBUG, "frame_num=%lu, pkt_num=%lu, av1_pkt_num=%lu\n", (unsigned long)p_ctx->frame_num,
          (unsigned long)p_ctx->pkt_num, (unsigned long)p_ctx->av1_pkt_num);

  if (low_delay)
  {
    // With 3 pictures sent and pkt_num at 4 nothing is outstanding, so the call returns 0 without
    // asking the device. Once the end of the stream was sent it must still poll, to find out about
    // the flush.
    if (!pkt->end_of_stream && p_ctx->frame_num < p_ctx->pkt_num)
    {
      if (!p_ctx->ready_to_close)
        goto done;
    } else
    {
      kind = NI_BUF_INFO_READ_LOW_DELAY;
    }
  }

  for (int c = 0;;)
  {
    if (p_ctx->async_mode)
      sleep_unlocked(p_ctx, 100);
    rc = query_space(p_ctx, kind, true, &avail, fn);
    if (rc != NI_RETCODE_SUCCESS)
      goto done;
    ni_log2(p_ctx, NI_LOG_TRACE, "Info enc read query rc %d, available buf size %u, frame_num=%lu, pkt_num=%lu\n", 0,
            avail, (unsigned long)p_ctx->frame_num, (unsigned long)p_ctx->pkt_num);
    if (avail)
      break;
    // An empty buffer means the end only after the end of stream was sent and the device reports
    // itself flushed. Before that it just means that no output is ready.
    if (p_ctx->ready_to_close)
    {
      ni_stream_info_record_t si;
      memset(&si, 0, sizeof si);
      int q = ni_query_stream_info(p_ctx, kEncoder, &si);
      rc = check(p_ctx, q, NI_NVME_OP_QUERY, fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        goto done;
      if (si.is_flushed)
        pkt->end_of_stream = 1;
    }
    c++;
    ni_log2(p_ctx, NI_LOG_DEBUG, "Info enc read available buf size %u, eos %u !\n", avail, pkt->end_of_stream);
    // Keeps waiting while a picture is outstanding and either the last write found the buffer full
    // or low-delay mode is on. c counts the empty queries of this call.
    if ((p_ctx->status == NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL || low_delay) && !pkt->end_of_stream &&
        p_ctx->frame_num >= p_ctx->pkt_num)
    {
      ni_log2(p_ctx, NI_LOG_DEBUG,
              "Encoder low latency mode, eos not sent, frame_num %lu >= %lu pkt_num, keep querying p_ctx->status %d\n",
              (unsigned long)p_ctx->frame_num, (unsigned long)p_ctx->pkt_num, p_ctx->status);
      sleep_unlocked(p_ctx, 200);
      // The writer cannot proceed and no output frees space either, so this case is reported as an
      // error and not as 0.
      if (c >= NI_ENC_READ_OUTPUT_RETRIES && p_ctx->status == NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL)
      {
        rc = NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE;
        goto done;
      }
      // Low-delay mode alone would keep this loop going for as long as the
      // device stays silent.
      if (c >= NI_ENC_READ_OUTPUT_RETRIES)
        goto done;
      continue;
    }
    // Polls on while at least current_frame_delay pictures are outstanding: 20 sent, 12 received
    // and a delay of 8 give 8 >= 8. The order of the tests matters, as the unsigned difference is
    // valid only once frame_num >= pkt_num is known. A negative delay counts as 0.
    if (min_delay && p_ctx->pkt_num && !pkt->end_of_stream && c < NI_ENC_READ_OUTPUT_RETRIES &&
        p_ctx->frame_num >= p_ctx->pkt_num &&
        p_ctx->frame_num - p_ctx->pkt_num >= static_cast<uint64_t>(p_ctx->current_frame_delay > 0 ? p_ctx->current_frame_delay : 0))
    {
      ni_log2(p_ctx, NI_LOG_TRACE, "%s: low delay mode 2, keep reading send frame %d receive pkt %d gop %d current_frame_delay %d\n",
              fn, (int)p_ctx->frame_num, (int)p_ctx->pkt_num, p_ctx->last_gop_size, p_ctx->current_frame_delay);
      continue;
    }
    goto done;
  }

  // Holds back output that is already available until enough pictures are in flight. With a delay
  // of 8, 10 sent and 5 received give 5 < 7, so the call returns 0 and the packet stays in the
  // device; at 12 sent it is read. After the end of stream this is off, or the last packets would
  // never be delivered. The difference is signed because pkt_num can be ahead.
  if ((min_delay & 2) && p_ctx->pkt_num && !p_ctx->ready_to_close &&
      int64_t(p_ctx->frame_num) - int64_t(p_ctx->pkt_num) < int64_t(p_ctx->current_frame_delay) - 1)
  {
    ni_log2(p_ctx, NI_LOG_TRACE, "%s: constant delay mode 3, delay reading send frame %d receive pkt %d gop %d current_frame_delay %d\n",
            fn, (int)p_ctx->frame_num, (int)p_ctx->pkt_num, p_ctx->last_gop_size, p_ctx->current_frame_delay);
    avail = 0;
    goto done;
  }

  ni_log2(p_ctx, NI_LOG_DEBUG, "Encoder read buf_avail_size %u\n", avail);
  // What the packet read window can carry; anything above is no size.
  if (uint64_t(avail) > uint64_t(ni_addr_blocks_left(ni_addr_packet_read_window(p_ctx->session_id))) * NI_DATA_BUFFER_LEN)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): device reports %u bytes ready, more than a packet can hold\n", fn, avail);
    rc = NI_RETCODE_FAILURE;
    avail = 0;
    goto done;
  }
  // The packet structure may be reused, and ni_enc_take_packet fills several of these fields only
  // in some cases. Without the reset they would show an earlier packet's values.
  pkt->data_len = 0;
  pkt->dts = 0;
  pkt->pts = NI_NOPTS_VALUE;
  pkt->psnr_y = pkt->psnr_u = pkt->psnr_v = pkt->average_psnr = 0;
  pkt->ssim_y = pkt->ssim_u = pkt->ssim_v = 0;
  read_size = ni_round_up_4k(avail);
  // Room from p_data to the end of the buffer the packet owns.
  if (pkt->p_buffer && pkt->p_data >= pkt->p_buffer &&
      static_cast<uint8_t *>(pkt->p_data) < static_cast<uint8_t *>(pkt->p_buffer) + pkt->buffer_size)
    room = pkt->buffer_size - uint64_t(static_cast<uint8_t *>(pkt->p_data) - static_cast<uint8_t *>(pkt->p_buffer));
  // Room is needed for whole blocks: 5000 bytes ready means an 8192-byte read. If p_data lies
  // outside the packet's own buffer, room stayed 0 and a buffer is allocated.
  if (room < read_size)
  {
    if (ni_packet_buffer_alloc(pkt, static_cast<int>(read_size)) != NI_RETCODE_SUCCESS)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): packet buffer size %u allocation failed\n", fn,
              static_cast<uint32_t>(read_size));
      rc = NI_RETCODE_ERROR_MEM_ALOC;
      avail = 0;
      goto done;
    }
    pkt->p_data = pkt->p_buffer;
  }
  rc = ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, pkt->p_data, static_cast<uint32_t>(read_size),
                             ni_addr_packet_read_window(p_ctx->session_id));
  rc = check(p_ctx, rc, NI_NVME_OP_READ, fn, __LINE__);
  if (rc != NI_RETCODE_SUCCESS)
  {
    avail = 0;
    goto done;
  }
  {
    // Must be noted before ni_enc_take_packet, which raises pkt_num.
    const bool picture = p_ctx->pkt_num != 0;
    rc = ni_enc_take_packet(p_ctx, pkt, avail);
    if (rc != NI_RETCODE_SUCCESS)
    {
      avail = 0;
      goto done;
    }
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "%s(): %d.%u p_packet->start_of_stream=%u, p_packet->end_of_stream=%u, p_packet->video_width=%u, "
            "p_packet->video_height=%u, p_packet->dts=0x%08x 0x%08x, p_packet->pts=0x%08x 0x%08x, type=%u, "
            "avg_frame_qp=%u, show_frame=%d\n",
            fn, p_ctx->hw_id, p_ctx->session_id, pkt->start_of_stream, pkt->end_of_stream, pkt->video_width,
            pkt->video_height, static_cast<uint32_t>(uint64_t(pkt->dts) >> 32), static_cast<uint32_t>(pkt->dts),
            static_cast<uint32_t>(uint64_t(pkt->pts) >> 32), static_cast<uint32_t>(pkt->pts), pkt->frame_type,
            pkt->avg_frame_qp, pkt->av1_show_frame);
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): p_packet->data_len=%u, size=%d\n", fn, pkt->data_len, (int)avail);
    // The mutex is released before the signal, so this path returns directly; going through done
    // would unlock twice. The header packet gives no signal, since no picture was completed.
    unlock(p_ctx);
    if (picture)
      low_delay_signal(p_ctx);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    // This is the full size with the metadata header and any coding-unit block, so it can be
    // larger than pkt->data_len.
    return static_cast<int>(avail);
  }

done:
  unlock(p_ctx);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc != NI_RETCODE_SUCCESS ? rc : 0;
}

} // extern "C"
