// Timestamp recovery and low-delay pacing.
#include "ni_timestamp.h"

#include <cerrno>
#include <ctime>

// Maps a byte offset to the packet slot holding it, settles the presentation time of a decoded
// picture, and paces a sender against the reader of its session. The offset search keeps no state,
// while guess_correct_pts carries last times and fault counts in the session context, so the order
// of its calls affects the result. low_delay_wait and low_delay_signal meet through
// low_delay_sync_flag, which both change under xcoder_low_delay_sync_mutex.
int find_offset_slot(const uint64_t *starts, const uint64_t *ends, uint64_t offset)
{
  // Signed bounds: hi = mid - 1 at mid 0 has to end the search.
  int lo = 0;
  int hi = NI_FIFO_SZ - 1;
  while (lo <= hi)
  {
    const int mid = lo + (hi - lo) / 2;
    const uint64_t s = starts[mid];
    const uint64_t e = ends[mid];
    if (e == 0)
    {
      // Slots fill from index 0 upwards, so everything after an unwritten slot is unwritten too.
      hi = mid - 1;
    }
    else if (s <= offset && offset < e)
    {
      return mid;
    }
    else if (offset >= e)
    {
      // After a wrap the low slots hold newer, larger offsets than the high ones. An end not below
      // ends[lo] means lo to mid is still ascending. With four slots covering 40-50, 50-60, 20-30
      // and 30-40, offset 25 probes slot 1, lies below starts[0], moves right and is found in slot
      // 2.
      if (e >= ends[lo])
        lo = mid + 1;
      else if (offset >= ends[hi])
        hi = mid - 1;
      else
        lo = mid + 1;
    }
    else // offset < s
    {
      if (e >= ends[lo])
      {
        if (offset >= starts[lo])
          hi = mid - 1;
        else
          lo = mid + 1;
      }
      else
      {
        // Here mid is in the older run, whose later slots start even higher, so only the left side
        // can match.
        hi = mid - 1;
      }
    }
  }
  return -1;
}

int64_t guess_correct_pts(ni_session_context_t *p_ctx, int64_t reordered_pts, int64_t dts)
{
  static const char *const fn = "guess_correct_pts";
  if (dts == NI_NOPTS_VALUE)
  {
    if (reordered_pts == NI_NOPTS_VALUE)
    {
      ni_log2(p_ctx, NI_LOG_DEBUG, "%s: (dts) pts %ld\n", fn, static_cast<long>(NI_NOPTS_VALUE));
      return NI_NOPTS_VALUE;
    }
    // The presentation time stands in for the missing decode time, so the next real dts is
    // compared with it.
    p_ctx->pts_correction_last_dts = reordered_pts;
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: pts_correction_last_dts %ld\n", fn,
            static_cast<long>(p_ctx->pts_correction_last_dts));
    if (reordered_pts <= p_ctx->pts_correction_last_pts)
      p_ctx->pts_correction_num_faulty_pts += 1;
    p_ctx->pts_correction_last_pts = reordered_pts;
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: pts_correction_last_pts %ld pts_correction_num_faulty_pts %d\n",
            fn, static_cast<long>(p_ctx->pts_correction_last_pts),
            p_ctx->pts_correction_num_faulty_pts);
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: (reordered_pts) pts %ld\n", fn,
            static_cast<long>(reordered_pts));
    return reordered_pts;
  }

  // A repeated time counts as faulty, just like one that runs backwards.
  if (dts <= p_ctx->pts_correction_last_dts)
    p_ctx->pts_correction_num_faulty_dts += 1;
  p_ctx->pts_correction_last_dts = dts;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: pts_correction_last_dts %ld pts_correction_num_faulty_dts %d\n",
          fn, static_cast<long>(p_ctx->pts_correction_last_dts),
          p_ctx->pts_correction_num_faulty_dts);

  if (reordered_pts == NI_NOPTS_VALUE)
  {
    p_ctx->pts_correction_last_pts = dts;
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: pts_correction_last_pts %ld\n", fn,
            static_cast<long>(p_ctx->pts_correction_last_pts));
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: (dts) pts %ld\n", fn, static_cast<long>(dts));
    return dts;
  }

  if (reordered_pts <= p_ctx->pts_correction_last_pts)
    p_ctx->pts_correction_num_faulty_pts += 1;
  p_ctx->pts_correction_last_pts = reordered_pts;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: pts_correction_last_pts %ld pts_correction_num_faulty_pts %d\n",
          fn, static_cast<long>(p_ctx->pts_correction_last_pts),
          p_ctx->pts_correction_num_faulty_pts);

  // A tie favours the presentation time.
  if (p_ctx->pts_correction_num_faulty_pts <= p_ctx->pts_correction_num_faulty_dts)
  {
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: (reordered_pts) pts %ld\n", fn,
            static_cast<long>(reordered_pts));
    return reordered_pts;
  }
  // The decode time is used only if it does not fall behind last_pts. With last_pts 100, a dts of
  // 120 is returned, but a dts of 90 yields reordered_pts.
  const int64_t pts = (p_ctx->last_pts <= dts) ? dts : reordered_pts;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: (dts) pts %ld\n", fn, static_cast<long>(pts));
  return pts;
}

namespace {

bool low_delay_active(const ni_session_context_t *p_ctx)
{
  return p_ctx->async_mode && p_ctx->decoder_low_delay > 0;
}

const char *device_word(const ni_session_context_t *p_ctx)
{
  return p_ctx->device_type == NI_DEVICE_TYPE_DECODER ? "decoder" : "encoder";
}

} // namespace

void low_delay_wait(ni_session_context_t *p_ctx)
{
  if (!low_delay_active(p_ctx))
    return;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s waiting for %s recv thread\n", __func__, device_word(p_ctx));

  // The deadline is absolute and computed once, so early wake-ups do not lengthen the wait. A
  // delay of 1500 ms adds one second and 500000000 ns.
  const uint64_t deadline_ns =
    ni_gettime_ns() + static_cast<uint64_t>(p_ctx->decoder_low_delay) * 1000000ull;
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
  deadline.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);

  ni_pthread_mutex_lock(&p_ctx->xcoder_low_delay_sync_mutex);
  // A signal sent before the wait is not remembered by the condition variable; the cleared flag is
  // what reveals it. The loop also absorbs spurious wake-ups.
  while (p_ctx->low_delay_sync_flag)
  {
    // Lock order is xcoder_mutex before the low-delay mutex: drop both around
    // the wait, take them back in that order.
    ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);
    int rc = ni_pthread_cond_timedwait(&p_ctx->xcoder_low_delay_sync_cond,
                                       &p_ctx->xcoder_low_delay_sync_mutex, &deadline);
    ni_pthread_mutex_unlock(&p_ctx->xcoder_low_delay_sync_mutex);
    ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
    ni_pthread_mutex_lock(&p_ctx->xcoder_low_delay_sync_mutex);
    if (rc == ETIMEDOUT)
    {
      // Giving up clears the flag, so a later call does not wait again for the same event.
      p_ctx->low_delay_sync_flag = 0;
      break;
    }
  }
  ni_pthread_mutex_unlock(&p_ctx->xcoder_low_delay_sync_mutex);
}

void low_delay_signal(ni_session_context_t *p_ctx)
{
  if (!low_delay_active(p_ctx))
    return;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: wake up %s send thread\n", __func__, device_word(p_ctx));
  ni_pthread_mutex_lock(&p_ctx->xcoder_low_delay_sync_mutex);
  // The flag must be cleared before the wake-up and under the mutex, or the waiter could test the
  // old value and go back to sleep.
  p_ctx->low_delay_sync_flag = 0;
  ni_pthread_cond_signal(&p_ctx->xcoder_low_delay_sync_cond);
  ni_pthread_mutex_unlock(&p_ctx->xcoder_low_delay_sync_mutex);
}
