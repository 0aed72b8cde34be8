// Private device layer: queries, the status check, stream control, the
// keep-alive thread and the encoder session's open and close.
#include "ni_device_api_priv.h"

#include <errno.h>
#include <execinfo.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

#include "ni_enc_config.h"
#include "ni_nvme.h"
#include "ni_util.h"

// Talks to the device by reading or writing fixed-size blocks at addresses that encode session,
// device kind and operation, and copies replies into packed records. A transfer that succeeds can
// still carry a device-side error, so configuration steps read the session statistics back through
// check_err_rc. ni_encoder_session_open chains request, reply, configuration, parameters and a
// bounded wait for input space, and ni_encoder_session_close undoes a failure after the request.
// The keep-alive thread runs beside this on a private context, sharing a mutex, a last-access time
// and a close flag with the session's owner. A foreign session id in a statistics reply resets the
// context's id to the invalid value, after which the queries refuse to send.
static_assert(sizeof(ni_load_record_t) == 32, "load record layout");
// Replies are copied over these structs byte for byte, so a moved field would still compile and
// silently read the wrong value. These asserts turn such a change into a build error.
static_assert(offsetof(ni_load_record_t, model_load) == 4 && offsetof(ni_load_record_t, current_load_hi) == 15 &&
                  offsetof(ni_load_record_t, overall_model_load) == 20 &&
                  offsetof(ni_load_record_t, overall_valid) == 24 && offsetof(ni_load_record_t, further) == 28,
              "load record layout");
static_assert(sizeof(ni_stream_info_record_t) == 16 && offsetof(ni_stream_info_record_t, pix_format) == 12,
              "stream-info record layout");
static_assert(sizeof(ni_session_stats_t) == 32, "statistics record layout");
// The timestamp halves at 20 and 24 sit at the same offsets that ni_session_open_reply reads by
// hand from the open reply, so a change here has to be made there too.
static_assert(offsetof(ni_session_stats_t, ui32LastTransactionCompletionStatus) == 8 &&
                  offsetof(ni_session_stats_t, ui32InstErrNo) == 16 &&
                  offsetof(ni_session_stats_t, ui32Session_timestamp_high) == 20 &&
                  offsetof(ni_session_stats_t, ui32Session_timestamp_low) == 24,
              "statistics record layout");
static_assert(sizeof(ni_session_statistic_t) == 96, "statistic-info record layout");
// The keep-alive thread receives this block through a void pointer, so the compiler cannot check
// that both sides agree on it beyond what these offsets pin down.
static_assert(offsetof(ni_keep_alive_args_t, close_thread) == 16 && offsetof(ni_keep_alive_args_t, p_buffer) == 32 &&
                  offsetof(ni_keep_alive_args_t, plast_access_time) == 56,
              "keep-alive argument block layout");

namespace {

// Session ids arrive as 16-bit values and are widened before they are compared with this one.
// Buffers are primed with 0xFFFF before a read so that an unanswered read looks like this id.
constexpr uint32_t kNoSession = NI_INVALID_SESSION_ID;
// Printed as the line number in the keep-alive thread's failure message. It is a fixed number and
// does not follow the position of the code in this source.
constexpr int kKeepAliveLine = 14429;

int alloc_block(void **p)
{
  return ni_alloc_zeroed_page_buffer(p, NI_DATA_BUFFER_LEN);
}

const char *kind_word(uint32_t kind)
{
  return ni_device_kind_word(kind);
}

// Waits and deadlines here use the monotonic clock, so a change of the system time can neither
// stretch nor cut them short.
uint64_t mono_ns()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool fw_at_least(const ni_session_context_t *ctx, const char *ver)
{
  return ni_fw_api_at_least(ctx, ver);
}

// Reports a gap of more than one second since the last recorded access, as a hint why the device
// may have dropped the session. The test for now > last comes first because both are unsigned: a
// last time newer than now would otherwise wrap to a huge delay.
void log_long_delay(ni_session_context_t *ctx, const char *fn)
{
  const uint64_t last = ni_atomic_load_u64(&ctx->last_access_time);
  const uint64_t now = ni_gettime_ns();
  if (now > last && now - last > 1000000000ull)
    ni_log2(ctx, NI_LOG_ERROR, "%s():long delay between last command dt = %ld ns, process was possibly blocked.\n",
            fn, static_cast<long>(now - last));
}

} // namespace

extern "C" {

// Returns string literals, so callers must not free them. Kinds 1 and 4 share one word, matching
// ni_query_session_stats, which maps 4 to the encoder kind before it builds an address.
const char *ni_device_kind_word(uint32_t device_type)
{
  switch (device_type)
  {
    case 0: return "decoder";
    case 1:
    case 4: return "encoder";
    case 2: return "scaler";
    case 3: return "AI";
    default: return "Invalid device type";
  }
}

// Gives a page-aligned block that the caller releases with free(). On failure *pp is set to null,
// which lets callers run one common free(buf) on their error paths. The zero fill matters for
// writes: callers set a few leading bytes and send the whole block, so the rest must not be stale
// heap data.
int ni_alloc_zeroed_page_buffer(void **pp, size_t size)
{
  if (ni_posix_memalign(pp, static_cast<size_t>(sysconf(_SC_PAGESIZE)), size) != 0)
  {
    *pp = nullptr;
    return -1;
  }
  memset(*pp, 0, size);
  return 0;
}

/* ---------------------------------------------------------------------- */
/* queries                                                                 */

int ni_query_general_status(ni_session_context_t *p_ctx, uint32_t device_type, ni_load_record_t *p_gen_status)
{
  // The device kind alone selects the address, so this query needs an open block handle but no
  // session. The output record is written after a successful read and stays untouched on every
  // error return.
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_gen_status)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // The kind goes into the command address, so an unknown value has to be stopped before it can
  // form an address for something else.
  if (device_type > NI_DEVICE_TYPE_AI)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  void *buf = nullptr;
  if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  int rc = NI_RETCODE_SUCCESS;
  if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                            ni_addr_load(device_type)) != 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "%s(): NVME command Failed\n", fn);
    rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
  } else
  {
    memcpy(p_gen_status, buf, sizeof(*p_gen_status));
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): model_load:%u qc:%d percent:%d\n", fn, p_gen_status->model_load,
            p_gen_status->qc, p_gen_status->current_load_lo);
  }
  free(buf);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

// Reads the load record into a local first and fills p_ctx->load_query field by field after
// success. A failed query therefore leaves the previous load figures in the context as they were.
int ni_xcoder_session_query(ni_session_context_t *p_ctx, int device_type)
{
  const char *fn = __func__;
  if (!p_ctx)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): device_type %d:%s; enter\n", fn, device_type,
          kind_word(static_cast<uint32_t>(device_type)));
  ni_load_record_t rec;
  int rc = ni_query_general_status(p_ctx, static_cast<uint32_t>(device_type), &rec);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  ni_load_query_t *lq = &p_ctx->load_query;
  // The current load is split over two bytes that are not adjacent in the record. With a low byte
  // of 44 and a high byte of 1 the result is 44 + 256 = 300.
  lq->current_load = static_cast<uint32_t>(rec.current_load_lo) + 256u * rec.current_load_hi;
  lq->model_load = rec.model_load;
  lq->fw_load = rec.fw_load;
  // With no instance running, a firmware load of exactly 1 is reported as 0, so an idle device
  // reads as idle. A load of 2 or more is passed on unchanged even when the instance count is 0.
  if ((device_type == 0 || device_type == 1 || device_type == 4) && rec.overall_instance_count == 0 &&
      rec.fw_load == 1)
    lq->fw_load = 0;
  lq->total_contexts = rec.total_contexts;
  lq->fw_video_mem_usage = rec.fw_video_mem_usage;
  lq->fw_video_shared_mem_usage = rec.fw_video_shared_mem_usage;
  lq->fw_share_mem_usage = rec.fw_share_mem_usage;
  lq->fw_p2p_mem_usage = rec.fw_p2p_mem_usage;
  lq->active_hwuploaders = rec.active_hwuploaders;
  lq->ui32Reserved = rec.further;
  lq->overall_load = rec.overall_load;
  lq->overall_model_load = rec.overall_model_load;
  lq->overall_instance_count = rec.overall_instance_count;
  lq->overall_valid = rec.overall_valid;
  ni_log2(p_ctx, NI_LOG_DEBUG,
          "%s blk_dev %s blk_xcoder %s dev_xcoder %s current_load:%u model_load:%u fw_load:%u "
          "total_contexts:%u fw_video_mem_usage:%u fw_video_shared_mem_usage:%u fw_share_mem_usage:%u "
          "fw_p2p_mem_usage:%u active_hwuploaders:%u\n",
          fn, p_ctx->blk_dev_name, p_ctx->blk_xcoder_name, p_ctx->dev_xcoder_name, lq->current_load,
          lq->model_load, lq->fw_load, lq->total_contexts, lq->fw_video_mem_usage,
          lq->fw_video_shared_mem_usage, lq->fw_share_mem_usage, lq->fw_p2p_mem_usage,
          lq->active_hwuploaders);
  // The overall figures are copied in any case, but they are logged only when the record marks
  // them as valid; readers of load_query should look at overall_valid in the same way.
  if (lq->overall_valid)
    ni_log2(p_ctx, NI_LOG_DEBUG, "Overall load %u, model load %u, instance count %u\n", lq->overall_load,
            lq->overall_model_load, lq->overall_instance_count);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return NI_RETCODE_SUCCESS;
}

// Unlike the load query this one is addressed to a session, so it needs a valid session id. Kinds
// above the encoder are refused, and p_stream_info is written only when the read succeeds.
int ni_query_stream_info(ni_session_context_t *p_ctx, uint32_t device_type, ni_stream_info_record_t *p_stream_info)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_stream_info)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (device_type > NI_DEVICE_TYPE_ENCODER)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  void *buf = nullptr;
  if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  int rc = NI_RETCODE_SUCCESS;
  if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                            ni_addr_stream_info(p_ctx->session_id, device_type)) != 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "%s(): NVME command Failed\n", fn);
    rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
  } else
  {
    memcpy(p_stream_info, buf, sizeof(*p_stream_info));
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): pix_format = %d\n", fn, p_stream_info->pix_format);
  }
  free(buf);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

// Reads the status of the session and also judges the command that ran before it, whose result
// comes in as rc. A non-zero rc makes the call fail even when this read succeeds. Problems found
// in the reply itself, a foreign timestamp or session id, are stored in p_stats->ui32InstErrNo
// while the call returns success, so callers must pass the record's fields to
// ni_nvme_check_error_code as well.
int ni_query_session_stats(ni_session_context_t *p_ctx, uint32_t device_type, ni_session_stats_t *p_stats, int rc,
                           uint32_t opcode)
{
  (void)opcode; // named by the caller's check, not here
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_stats)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // Must run before the range check below, so that kind 4 is queried as an encoder and not refused
  // as unknown.
  if (device_type == 4)
    device_type = NI_DEVICE_TYPE_ENCODER;
  if (device_type > NI_DEVICE_TYPE_AI)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  void *buf = nullptr;
  if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  // Primes the place of the session id in the reply. If the device reports success without writing
  // the block, the id reads 0xFFFF and fails the comparison below; a zeroed block would pass for a
  // reply from session 0.
  static_cast<uint16_t *>(buf)[0] = 0xFFFF;
  if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                            ni_addr_session_stats(p_ctx->session_id, device_type)) != 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "%s(): read command Failed\n", fn);
    free(buf);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return NI_RETCODE_ERROR_NVME_CMD_FAILED;
  }
  memcpy(p_stats, buf, sizeof(*p_stats));
  free(buf);

  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  const uint64_t ts = (static_cast<uint64_t>(p_stats->ui32Session_timestamp_high) << 32) |
                      p_stats->ui32Session_timestamp_low;
  // Session ids can be reused, so the id alone does not prove that the reply belongs to this
  // session; the timestamp saved at open does. The comparison is skipped when the record itself
  // says it carries no timestamp.
  if (p_stats->ui32InstErrNo != NI_INST_ERR_NO_TIMESTAMP && ts != p_ctx->session_timestamp)
  {
    p_stats->ui32InstErrNo = NI_INST_ERR_TIMESTAMP_MISMATCH;
    ni_log2(p_ctx, NI_LOG_DEBUG, "instance id invalid:%u, timestamp:%lu, query timestamp:%lu\n",
            p_stats->ui32InstErrNo, (unsigned long)p_ctx->session_timestamp, (unsigned long)ts);
  }

  int ret = NI_RETCODE_SUCCESS;
  // The earlier command's failure takes precedence over a wrong session id in the reply. In this
  // branch the context keeps its session id, which lets a later close still address the session.
  if (rc != NI_RETCODE_SUCCESS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "%s():last command Failed: rc %d\n", fn, rc);
    ni_log2(p_ctx, NI_LOG_ERROR,
            "%s(): session id %u ts %lu hw_id %d device_type %u codec_format %u frame_num %lu pkt_num %lu "
            "ready_to_close %u session_run_state %d active_video_width %u active_video_height %u\n",
            fn, p_ctx->session_id, (unsigned long)p_ctx->session_timestamp, p_ctx->hw_id, p_ctx->device_type,
            p_ctx->codec_format, (unsigned long)p_ctx->frame_num, (unsigned long)p_ctx->pkt_num,
            p_ctx->ready_to_close, p_ctx->session_run_state, p_ctx->active_video_width,
            p_ctx->active_video_height);
    ni_print_backtrace();
    // Both status fields are overwritten so that a caller looking at the record alone sees the
    // failed transfer and not an older, possibly clean, status from the device.
    p_stats->ui32LastTransactionCompletionStatus = static_cast<uint32_t>(NI_RETCODE_ERROR_NVME_CMD_FAILED);
    p_stats->ui32InstErrNo = static_cast<uint32_t>(NI_RETCODE_ERROR_NVME_CMD_FAILED);
    ret = NI_RETCODE_ERROR_NVME_CMD_FAILED;
  } else if (p_stats->ui16SessionId != p_ctx->session_id)
  {
    ni_log2(p_ctx, NI_LOG_ERROR,
            "%s(): device 0x%lx last command Failed due to wrong session ID. Expected 0x%x, got 0x%x keep "
            "alive last access time %lu, current %lu\n",
            fn, (long)p_ctx->blk_io_handle, p_ctx->session_id, p_stats->ui16SessionId,
            (unsigned long)ni_atomic_load_u64(&p_ctx->last_access_time), (unsigned long)ni_gettime_ns());
    log_long_delay(p_ctx, fn);
    p_stats->ui32InstErrNo = static_cast<uint32_t>(NI_RETCODE_ERROR_INVALID_SESSION);
    // Forgetting the id stops further commands from this context to a session it no longer owns.
    // It also means a later close sends nothing to the device. The return value stays a success
    // here; the error travels in ui32InstErrNo.
    p_ctx->session_id = kNoSession;
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): error count %u last rc 0x%x inst_err_no 0x%x\n", fn,
          p_stats->ui16ErrorCount, p_stats->ui32LastTransactionCompletionStatus, p_stats->ui32InstErrNo);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return ret;
}

// Fetches the larger statistics record and stores a copy in the context on success. It is stricter
// than ni_query_session_stats: a reply with a wrong session id makes the call itself fail.
// check_err_rc_info can then judge the record without another trip to the device.
int ni_query_session_statistic_info(ni_session_context_t *p_ctx, uint32_t device_type,
                                    ni_session_statistic_t *p_statistic)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_statistic)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // Asked before anything is sent, because older firmware does not offer this record. The version
  // string "65" stands for 6.5, as the message below spells it.
  if (!fw_at_least(p_ctx, "65"))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() not supported on device with FW api version < 6.5\n", fn);
    return NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION;
  }
  if (device_type != NI_DEVICE_TYPE_DECODER && device_type != NI_DEVICE_TYPE_ENCODER &&
      device_type != NI_DEVICE_TYPE_AI)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  void *buf = nullptr;
  if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  // In this record the primed id sits 32 bytes in, not at the start as in the shorter statistics
  // record. The purpose is the same: a block the device left unwritten must not pass the id
  // comparison.
  reinterpret_cast<uint16_t *>(static_cast<uint8_t *>(buf) + 32)[0] = 0xFFFF;
  if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                            ni_addr_statistic_info(p_ctx->session_id, device_type)) != 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): NVME command Failed\n", fn);
    // The caller's record is marked as failed too, so code that checks the record and ignores the
    // return value still sees an error.
    p_statistic->ui32LastTransactionCompletionStatus = static_cast<uint32_t>(NI_RETCODE_ERROR_NVME_CMD_FAILED);
    p_statistic->ui32InstErrNum = static_cast<uint32_t>(NI_RETCODE_ERROR_NVME_CMD_FAILED);
    free(buf);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return NI_RETCODE_ERROR_NVME_CMD_FAILED;
  }
  memcpy(p_statistic, buf, sizeof(*p_statistic));
  free(buf);
  if (p_statistic->ui16SessionId != p_ctx->session_id)
  {
    ni_log2(p_ctx, NI_LOG_ERROR,
            "%s(): %s device 0x%lx last command Failed due to wrong session ID. Expected 0x%x, got 0x%x w_r <%u "
            "%u> keep alive last access time %lu, current %lu\n",
            "ni_parse_session_statistic_info", kind_word(device_type), (long)p_ctx->device_handle,
            p_ctx->session_id, p_statistic->ui16SessionId, p_statistic->ui32WrBufAvailSize,
            p_statistic->ui32RdBufAvailSize, (unsigned long)ni_atomic_load_u64(&p_ctx->last_access_time),
            (unsigned long)ni_gettime_ns());
    log_long_delay(p_ctx, "ni_parse_session_statistic_info");
    p_statistic->ui32InstErrNum = static_cast<uint32_t>(NI_RETCODE_ERROR_INVALID_SESSION);
    p_ctx->session_id = kNoSession;
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): error count %u last rc 0x%x inst_err_no 0x%x\n", fn,
          p_statistic->ui16ErrorCount, p_statistic->ui32LastTransactionCompletionStatus,
          p_statistic->ui32InstErrNum);
  // The mismatch branch above has just cleared the id, and this test turns that into an error
  // return. It precedes the copy into the context, so counters from a foreign session do not
  // replace the last good ones.
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, %s return.\n", fn, kind_word(device_type));
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  p_ctx->session_statistic = *p_statistic;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return NI_RETCODE_SUCCESS;
}

// Reads one 32-bit number from the start of the reply. *p_value is left alone on failure, so
// callers such as wait_for_input_space set it beforehand. Just the transfer is checked here; the
// device-side status needs a following statistics query.
int ni_query_instance_buf_info(ni_session_context_t *p_ctx, int query_type, uint32_t device_type, uint32_t *p_value)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx || !p_value)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (device_type > NI_DEVICE_TYPE_AI)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  // A negative kind would index the option table as well as one above 7.
  if (query_type < 0 || query_type >= NI_BUF_INFO_KINDS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown query type %d, return\n", fn, query_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  // This kind exists from firmware 6.5 on. The return is silent and has its own code, so a caller
  // can tell lack of support from a real failure.
  if (query_type == NI_BUF_INFO_WRITE_BY_EP && !fw_at_least(p_ctx, "65"))
    return NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION;
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  void *buf = nullptr;
  if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  int rc = NI_RETCODE_SUCCESS;
  if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                            ni_addr_buffer_info(p_ctx->session_id, device_type,
                                                static_cast<uint32_t>(query_type))) != 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "%s(): NVME command Failed\n", fn);
    rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
  } else
  {
    memcpy(p_value, buf, sizeof(*p_value));
  }
  free(buf);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

// Reads back the device's view of the command that just ended with rc and folds both into one
// result. A failed transfer comes back as NI_RETCODE_FAILURE, not as the NVMe code: the statistics
// query returns an error for a non-zero rc, and the early return below translates it. The query
// may also invalidate p_ctx->session_id, which callers here pass as p_session_id, so the id must
// be read afresh after this call.
int check_err_rc(ni_session_context_t *p_ctx, int rc, uint32_t opcode, uint32_t xcoder_type, int32_t hw_id,
                 uint32_t *p_session_id, int mode, const char *func, int line)
{
  (void)mode; // every caller checks the statistics the same way
  ni_session_stats_t st;
  memset(&st, 0, sizeof(st));
  int q = ni_query_session_stats(p_ctx, xcoder_type, &st, rc, opcode);
  if (q != NI_RETCODE_SUCCESS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "Query for statistics failed with %d!\n", q);
    return NI_RETCODE_FAILURE;
  }
  int code = ni_nvme_check_error_code(static_cast<int32_t>(st.ui32LastTransactionCompletionStatus), opcode,
                                      static_cast<int32_t>(xcoder_type), static_cast<uint32_t>(hw_id),
                                      p_session_id);
  // The instance error is looked at after the last completion status has passed. This is where a
  // timestamp or session mismatch found by the statistics query surfaces, since that query reports
  // them in ui32InstErrNo alone.
  if (code == NI_RETCODE_SUCCESS)
    code = ni_nvme_check_error_code(static_cast<int32_t>(st.ui32InstErrNo), opcode, static_cast<int32_t>(xcoder_type),
                                    static_cast<uint32_t>(hw_id), p_session_id);
  if (code != NI_RETCODE_SUCCESS)
    ni_log2(p_ctx, NI_LOG_ERROR,
            "Persistent failures detected, %s() line-%d: session_no 0x%x sess_err_count %u inst_err_no %u\n", func,
            line, p_session_id ? *p_session_id : kNoSession, st.ui16ErrorCount, st.ui32InstErrNo);
  return code;
}

// Judges a record already fetched by ni_query_session_statistic_info and sends nothing itself.
// query_rc is the result of that fetch and is tested first, because the record's contents mean
// little if the fetch failed.
int check_err_rc_info(ni_session_context_t *p_ctx, int query_rc, const ni_session_statistic_t *p_statistic,
                      uint32_t xcoder_type, int32_t hw_id, uint32_t *p_session_id, const char *func, int line)
{
  if (query_rc != NI_RETCODE_SUCCESS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "Query for statistics failed with %d!\n", query_rc);
    return NI_RETCODE_FAILURE;
  }
  if (!p_statistic)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): passed parameters are null!, return\n", "check_err_rc");
    return NI_RETCODE_INVALID_PARAM;
  }
  int code = ni_nvme_check_error_code(static_cast<int32_t>(p_statistic->ui32LastTransactionCompletionStatus),
                                      NI_NVME_OP_QUERY, static_cast<int32_t>(xcoder_type),
                                      static_cast<uint32_t>(hw_id), p_session_id);
  // The instance error counts in one case only: a decoder session whose record asks for this check
  // through ui32LastErrorStatus and whose error count is not 0. For an encoder the completion
  // status alone decides.
  if (code == NI_RETCODE_SUCCESS && p_statistic->ui32LastErrorStatus == NI_STAT_INFO_CHECK_DECODER &&
      p_statistic->ui16ErrorCount != 0 && xcoder_type == NI_DEVICE_TYPE_DECODER)
    code = ni_nvme_check_error_code(static_cast<int32_t>(p_statistic->ui32InstErrNum), NI_NVME_OP_QUERY,
                                    NI_DEVICE_TYPE_DECODER, static_cast<uint32_t>(hw_id), p_session_id);
  if (code != NI_RETCODE_SUCCESS)
    ni_log2(p_ctx, NI_LOG_ERROR,
            "Persistent failures detected, %s() line-%d: session_no 0x%x sess_err_count %u inst_err_no %u\n", func,
            line, p_session_id ? *p_session_id : kNoSession, p_statistic->ui16ErrorCount,
            p_statistic->ui32InstErrNum);
  return code;
}

// Sends the open as a read, since the new session's id and timestamp come back in the same block.
// p_buf must hold NI_DATA_BUFFER_LEN bytes, and ni_session_open_reply has to be called on it
// before it is used for another command.
int ni_session_open_request(ni_session_context_t *p_ctx, void *p_buf, uint32_t lba)
{
  // An invalid session id stays in the reply when the device writes nothing.
  auto *reply = static_cast<uint8_t *>(p_buf);
  reply[0] = reply[1] = 0xFF;
  return ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, p_buf, NI_DATA_BUFFER_LEN, lba);
}

// Takes id and timestamp out of the reply and stores both in the context before judging them, so
// after a failure the context holds the invalid id. The format strings come from the caller and
// must match the arguments: invalid_fmt gets a string, a long and two ints, opened_fmt an unsigned
// int and an unsigned long. The compiler cannot check this here.
int ni_session_open_reply(ni_session_context_t *p_ctx, const void *p_reply, const char *fn, const char *invalid_fmt,
                          const char *opened_fmt)
{
  const auto *reply = static_cast<const uint8_t *>(p_reply);
  uint16_t sid;
  uint32_t ts_hi, ts_lo;
  memcpy(&sid, reply, 2);
  memcpy(&ts_hi, reply + 20, 4);
  memcpy(&ts_lo, reply + 24, 4);
  p_ctx->session_id = sid;
  // Later statistics replies are compared with this value to notice that the id now belongs to
  // somebody else.
  p_ctx->session_timestamp = (static_cast<uint64_t>(ts_hi) << 32) | ts_lo;
  if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, invalid_fmt, fn, (long)p_ctx->device_handle, p_ctx->hw_id,
            (int)p_ctx->session_id);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  ni_log2(p_ctx, NI_LOG_DEBUG, opened_fmt, p_ctx->session_id, (unsigned long)p_ctx->session_timestamp);
  return NI_RETCODE_SUCCESS;
}

// Tells the device in microseconds how long it may go without a ping. A timeout of 3 s is sent as
// 3000000 in the first 8 bytes of the block. The keep-alive thread derives its ping interval from
// the same setting, so the two should be given the same number.
int ni_config_session_keep_alive_timeout(ni_session_context_t *p_ctx, void *p_buf, uint32_t device_type,
                                         const char *fn, int line)
{
  // In 64 bits: the product passes 2^32 above 4294 s.
  memset(p_buf, 0, NI_DATA_BUFFER_LEN);
  const uint64_t timeout_us = static_cast<uint64_t>(p_ctx->keep_alive_timeout) * 1000000ull;
  memcpy(p_buf, &timeout_us, sizeof(timeout_us));
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s keep_alive_timeout %lx\n", fn, (unsigned long)timeout_us);
  int rc = ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, p_buf, NI_DATA_BUFFER_LEN,
                                  ni_addr_keep_alive_timeout(p_ctx->session_id));
  return check_err_rc(p_ctx, rc, NI_NVME_OP_CONFIG, device_type, p_ctx->hw_id, &p_ctx->session_id, 1, fn, line);
}

int ni_config_session_library_revision(ni_session_context_t *p_ctx, void *p_buf, uint32_t device_type,
                                       const char *fn, int line)
{
  char ours[5] = {0}, theirs[5] = {0};
  ni_fmt_fw_api_ver_str(NI_XCODER_LIB_FW_API_VER, ours);
  ni_fmt_fw_api_ver_str(ni_ctx_fw_api_ver(p_ctx), theirs);
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s client FW API ver %s, FW FW API ver %s\n", fn, ours, theirs);
  memset(p_buf, 0, NI_DATA_BUFFER_LEN);
  // Copies exactly 8 characters without a terminator, so NI_XCODER_REVISION must be at least that
  // long. The zeroed block supplies the bytes after it.
  memcpy(p_buf, NI_XCODER_REVISION, 8);
  int rc = ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, p_buf, NI_DATA_BUFFER_LEN,
                                  ni_addr_library_revision(p_ctx->session_id));
  return check_err_rc(p_ctx, rc, NI_NVME_OP_CONFIG, device_type, p_ctx->hw_id, &p_ctx->session_id, 1, fn, line);
}

// Sends the mode as a 32-bit value at the start of the block. The open calls this for modes of 0
// and above; a negative mode would be sent as a large unsigned number.
int ni_config_session_ddr_priority(ni_session_context_t *p_ctx, void *p_buf, uint32_t device_type, int32_t mode,
                                   const char *fn, int line)
{
  memset(p_buf, 0, NI_DATA_BUFFER_LEN);
  const uint32_t v = static_cast<uint32_t>(mode);
  memcpy(p_buf, &v, sizeof(v));
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s ddr priority mode %d\n", fn, mode);
  // errno is cleared before the write and saved right after it, because check_err_rc sends a
  // command and logs, either of which may change errno. The message below should describe the
  // write and not what followed.
  errno = 0;
  int rc = ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, p_buf, NI_DATA_BUFFER_LEN,
                                  ni_addr_ddr_priority(p_ctx->session_id));
  const int err = errno;
  rc = check_err_rc(p_ctx, rc, NI_NVME_OP_CONFIG, device_type, p_ctx->hw_id, &p_ctx->session_id, 1, fn, line);
  if (rc != NI_RETCODE_SUCCESS)
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): ddr priority setting failure for %s\n", fn, strerror(err));
  return rc;
}

// Prints at most 128 frames. backtrace_symbols returns one allocated block holding both the array
// and its strings, so the array is freed once and the strings are not. If that allocation fails,
// just the heading appears.
void ni_print_backtrace(void)
{
  void *frames[128];
  int n = backtrace(frames, 128);
  char **symbols = backtrace_symbols(frames, n);
  ni_log(NI_LOG_ERROR, "Call stack:\n");
  if (symbols)
  {
    for (int i = 0; i < n; i++)
      ni_log(NI_LOG_ERROR, "%s\n", symbols[i]);
    free(symbols);
  }
}

/* ---------------------------------------------------------------------- */
/* stream control                                                          */

namespace {

// Common body of start and end of stream. The meaning of the command lies wholly in the address;
// the payload is the context's zero block, which the session open must have allocated. Kinds from
// the scaler up are refused. Success means that the transfer went through, as the session
// statistics are not read here.
int stream_command(ni_session_context_t *p_ctx, uint32_t device_type, const char *fn, bool eos)
{
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  int rc = NI_RETCODE_SUCCESS;
  if (!p_ctx)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    rc = NI_RETCODE_INVALID_PARAM;
  } else if (device_type >= NI_DEVICE_TYPE_SCALER)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    rc = NI_RETCODE_INVALID_PARAM;
  } else if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    rc = NI_RETCODE_ERROR_INVALID_SESSION;
  } else
  {
    const uint32_t lba = eos ? ni_addr_end_of_stream(p_ctx->session_id, device_type)
                             : ni_addr_start_of_stream(p_ctx->session_id, device_type);
    if (ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, p_ctx->p_all_zero_buf,
                               NI_DATA_BUFFER_LEN, lba) != 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "%s(): NVME command Failed\n", fn);
      rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
    }
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

} // namespace

int ni_config_instance_sos(ni_session_context_t *p_ctx, uint32_t device_type)
{
  return stream_command(p_ctx, device_type, __func__, false);
}

int ni_config_instance_eos(ni_session_context_t *p_ctx, uint32_t device_type)
{
  return stream_command(p_ctx, device_type, __func__, true);
}

// The length travels in the first 4 bytes of a zeroed block and its range is not examined here. As
// with the stream commands, a success says nothing about the device-side status.
int ni_config_instance_set_write_len(ni_session_context_t *p_ctx, uint32_t device_type, uint32_t len)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  int rc = NI_RETCODE_SUCCESS;
  void *buf = nullptr;
  if (!p_ctx)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    rc = NI_RETCODE_INVALID_PARAM;
  } else if (device_type >= NI_DEVICE_TYPE_SCALER)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unknown device type %d, return\n", fn, (int)device_type);
    rc = NI_RETCODE_INVALID_PARAM;
  } else if (p_ctx->session_id == kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): Invalid session ID, return.\n", fn);
    rc = NI_RETCODE_ERROR_INVALID_SESSION;
  } else if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer\n", errno, fn);
    rc = NI_RETCODE_ERROR_MEM_ALOC;
  } else
  {
    memcpy(buf, &len, sizeof(len));
    if (ni_nvme_send_write_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, buf, NI_DATA_BUFFER_LEN,
                               ni_addr_write_length(p_ctx->session_id, device_type)) != 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "%s(): NVME command Failed\n", fn);
      rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
    }
    // Reached only when the allocation succeeded, since the earlier branches of the chain leave
    // without a buffer.
    free(buf);
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

// Derives the memory configuration from one byte of the identify data and the firmware version and
// stores it in p_ctx->ddr_config. It needs an open block handle but no session, and the field
// keeps its former value on failure.
int ni_device_get_ddr_configuration(ni_session_context_t *p_ctx)
{
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  int rc = NI_RETCODE_SUCCESS;
  void *buf = nullptr;
  if (!p_ctx || p_ctx->blk_io_handle == -1)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): invalid passed parameters\n", fn);
    rc = NI_RETCODE_INVALID_PARAM;
  } else if (alloc_block(&buf))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate buffer.\n", errno, fn);
    rc = NI_RETCODE_ERROR_MEM_ALOC;
  } else if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, -1, buf, NI_DATA_BUFFER_LEN, ni_addr_identify()) != 0)
  {
    rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
  } else
  {
    const uint8_t b = static_cast<uint8_t *>(buf)[3816];
    uint8_t cfg;
    // The same byte means different things to different firmware, so versions are tested from
    // newest to oldest; the other way round the older rule would catch newer firmware. A byte of 3
    // gives 6 regardless of version. A byte of 2 gives 5 from "6rJ" on, 4 from "6rD" on and 2
    // before that; a byte of 1 gives 3, 3 and 1.
    if (b == 3)
      cfg = 6;
    else if (fw_at_least(p_ctx, "6rJ"))
      cfg = b == 1 ? 3 : (b == 0 ? 4 : 5);
    else if (fw_at_least(p_ctx, "6rD"))
      cfg = b == 1 ? 3 : 4;
    else
      cfg = b == 1 ? 1 : 2;
    p_ctx->ddr_config = cfg;
    ni_log2(p_ctx, NI_LOG_DEBUG, "Memory configuration %d\n", cfg);
  }
  // Runs on every path: buf is still null after a bad parameter or a failed allocation, and free
  // accepts null.
  free(buf);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): retval: %d\n", fn, rc);
  return rc;
}

/* ---------------------------------------------------------------------- */
/* keep-alive                                                              */

uint64_t ni_keep_alive_interval_ns(uint32_t keep_alive_timeout)
{
  return static_cast<uint64_t>(keep_alive_timeout) * 330000000ull;
}

// Takes plain handles instead of a context. p_data must hold NI_DATA_BUFFER_LEN bytes. A
// successful return means the write went through; the thread reads the session statistics
// afterwards to learn whether the device still knows the session.
int ni_send_session_keep_alive(uint32_t session_id, int32_t device_handle, int32_t event_handle, void *p_data)
{
  const char *fn = __func__;
  if (session_id == kNoSession)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): Invalid session ID!, return\n", fn);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  if (device_handle == -1)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): xcoder instance id < 0, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (ni_nvme_send_write_cmd(device_handle, event_handle, p_data, NI_DATA_BUFFER_LEN,
                             ni_addr_keep_alive(session_id)) != 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s(): device_handle=%lx , session_id=%d\n", fn, (long)device_handle,
           (int)session_id);
    return NI_RETCODE_FAILURE;
  }
  ni_log(NI_LOG_TRACE, "SUCCESS %s(): device_handle=%lx , session_id=%d\n", fn, (long)device_handle,
         (int)session_id);
  return NI_RETCODE_SUCCESS;
}

// Pings the session until the owner sets close_thread or an error ends the loop. The argument
// block, its mutex, its zero buffer and the time that plast_access_time points to must stay alive
// until the thread has returned. close_thread works both ways: the owner sets it to ask for the
// end, and the thread sets it to report that it stopped by itself.
void *ni_session_keep_alive_thread(void *arguments)
{
  const char *fn = __func__;
  auto *args = static_cast<ni_keep_alive_args_t *>(arguments);
  const uint64_t start_wall = ni_gettime_ns();
  const uint64_t start_mono = mono_ns();
  const uint32_t t = args->keep_alive_timeout;

  sigset_t all;
  // With all signals blocked, the process's handlers run on other threads and cannot delay a ping
  // or run under this thread's raised priority.
  sigfillset(&all);
  ni_pthread_sigmask(SIG_BLOCK, &all, nullptr);

  struct sched_param sp;
  memset(&sp, 0, sizeof(sp));
  // A late ping can cost the session, so the thread asks for the highest round-robin priority.
  // Without the needed privilege that fails, and a nice value of -20 is tried instead. A refusal
  // of both is logged and the thread goes on at normal priority.
  sp.sched_priority = sched_get_priority_max(SCHED_RR);
  int err = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  if (err != 0)
  {
    ni_log(NI_LOG_DEBUG, "%s cannot set scheduler: %s\n", fn, strerror(err));
    if (setpriority(PRIO_PROCESS, 0, -20) != 0)
      ni_log(NI_LOG_DEBUG, "%s cannot set nice value: %s\n", fn, strerror(errno));
  }

  // Linux keeps 15 characters and a terminator for a thread name. Card 0 and session 0x12 give
  // "KAT000012", and snprintf cuts off anything longer.
  char name[16];
  snprintf(name, sizeof(name), "%s%.2x%.4x", "KAT", static_cast<unsigned>(args->hw_id),
           static_cast<unsigned>(args->session_id));
  prctl(PR_SET_NAME, name, 0, 0, 0);

  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  if (!ctx)
  {
    ni_log(NI_LOG_ERROR, "%s abnormal closed:%d\n", fn, NI_RETCODE_ERROR_MEM_ALOC);
    // Without this the owner would believe that the session is still being pinged.
    ni_atomic_store_u8(&args->close_thread, 1);
    ni_log(NI_LOG_DEBUG, "%s(): exit\n", fn);
    return nullptr;
  }
  // The thread works on its own context, so the id that a statistics query may reset belongs to
  // the thread and not to the owner. The handles and the zero block are borrowed from the argument
  // block.
  ctx->hw_id = args->hw_id;
  ctx->session_id = args->session_id;
  ctx->session_timestamp = args->session_timestamp;
  ctx->device_type = args->device_type;
  ctx->blk_io_handle = args->blk_io_handle;
  ctx->event_handle = args->event_handle;
  ctx->p_all_zero_buf = args->p_buffer;
  ctx->keep_alive_timeout = t;
  ni_atomic_store_u64(&ctx->last_access_time, start_wall);

  const uint64_t timeout_ns = static_cast<uint64_t>(t) * 1000000000ull;
  const uint64_t opened_at = ni_atomic_load_u64(args->plast_access_time);
  // Starting the thread may already have used up the whole timeout, in which case the device may
  // have dropped the session before the first ping. It is only logged; the first status query
  // decides. The order test keeps the unsigned difference from wrapping.
  if (start_wall >= opened_at && start_wall - opened_at >= timeout_ns)
    ni_log(NI_LOG_ERROR,
           "%s creation timeout. session_id=0x%X requested timeout: %luns, ping time delta: %luns\n ", fn,
           ctx->session_id, (unsigned long)timeout_ns, (unsigned long)(start_wall - opened_at));
  ni_log(NI_LOG_DEBUG, "%s ctx.keep_alive_timeout: %us.\n", fn, t);

  const uint64_t interval = ni_keep_alive_interval_ns(t);
  uint64_t deadline = start_mono;
  uint64_t prev_mono = start_mono;
  ni_session_stats_t st;
  int end_rc = NI_RETCODE_SUCCESS;
  bool failed = false;

  for (;;)
  {
    // Cleared for each round so that the failure report after the loop does not show values from
    // an earlier ping.
    memset(&st, 0, sizeof(st));
    // Ping and status query share one lock. The statistics describe the last command of the
    // session, so a command from another thread in between would replace the status that belongs
    // to the ping.
    ni_pthread_mutex_lock(args->p_mutex);
    int rc = ni_send_session_keep_alive(ctx->session_id, ctx->blk_io_handle, ctx->event_handle,
                                        ctx->p_all_zero_buf);
    rc = ni_query_session_stats(ctx, ctx->device_type, &st, rc, NI_NVME_OP_CONFIG);
    if (rc != NI_RETCODE_SUCCESS)
    {
      ni_pthread_mutex_unlock(args->p_mutex);
      end_rc = rc;
      failed = true;
      break;
    }
    rc = ni_nvme_check_error_code(static_cast<int32_t>(st.ui32LastTransactionCompletionStatus), NI_NVME_OP_CONFIG,
                                  static_cast<int32_t>(ctx->device_type), static_cast<uint32_t>(ctx->hw_id),
                                  &ctx->session_id);
    ni_pthread_mutex_unlock(args->p_mutex);
    if (rc != NI_RETCODE_SUCCESS)
    {
      end_rc = rc;
      failed = true;
      break;
    }

    const uint64_t now_mono = mono_ns();
    // A ping normally follows the last one after about one interval. Two or more mean that the
    // thread did not get to run, for example 1.98 s with a 3 s timeout. This is a log entry, not
    // an error.
    if (now_mono - prev_mono >= 2 * interval)
      ni_log(NI_LOG_INFO,
             "%s was possibly blocked. session_id=0x%X requested timeout: %luns, ping time delta: %luns\n ", fn,
             ctx->session_id, (unsigned long)timeout_ns, (unsigned long)(now_mono - prev_mono));
    prev_mono = now_mono;
    const uint64_t now_wall = ni_gettime_ns();
    ni_atomic_store_u64(&ctx->last_access_time, now_wall);
    // The owner reads this time through the shared pointer, hence the atomic store. It is written
    // after the status check, so it marks the last ping that was answered without a completion
    // error.
    ni_atomic_store_u64(args->plast_access_time, now_wall);

    // A wrong session id in the reply does not make the statistics query fail; it just clears the
    // id in this context. Without this test the loop would wait a full interval before the next
    // ping is refused.
    if (ctx->session_id == kNoSession)
    {
      ni_log(NI_LOG_ERROR, "%s abnormal closed:%d\n", fn, NI_RETCODE_ERROR_INVALID_SESSION);
      ni_atomic_store_u8(&args->close_thread, 1);
      break;
    }

    // The deadline moves on from the previous deadline and not from the current time, so the time
    // spent on the commands does not add up into a drift. After a long block the deadline already
    // lies in the past, the wait is skipped and the next ping goes out at once.
    deadline += interval;
    bool closing = false;
    while (mono_ns() < deadline)
    {
      if (ni_atomic_load_u8(&args->close_thread))
      {
        closing = true;
        break;
      }
      // Sleeping in steps of 10 ms bounds how long a close request goes unnoticed, where one sleep
      // over the whole interval would make the owner wait that long to join the thread.
      ni_usleep(10000);
    }
    if (closing || ni_atomic_load_u8(&args->close_thread))
      break;
  }

  if (failed)
  {
    uint32_t reported = st.ui32LastTransactionCompletionStatus;
    // A zero completion status although the round failed means that the cause is not in that
    // field, so the instance error is reported in its place.
    if (reported == 0)
    {
      ni_log(NI_LOG_ERROR, "session_no 0x%x inst_err_no may be overwrited!\n", ctx->session_id);
      reported = st.ui32InstErrNo;
      ni_nvme_check_error_code(static_cast<int32_t>(reported), NI_NVME_OP_CONFIG,
                               static_cast<int32_t>(ctx->device_type), static_cast<uint32_t>(ctx->hw_id),
                               &ctx->session_id);
    }
    ni_log(NI_LOG_ERROR,
           "Persistent failures detected, %s() line-%d: session_no 0x%x sess_err_no %u inst_err_no %u\n", fn,
           kKeepAliveLine, ctx->session_id, st.ui16ErrorCount, reported);
    ni_log(NI_LOG_ERROR, "%s abnormal closed:%d\n", fn, end_rc);
    ni_atomic_store_u8(&args->close_thread, 1);
  }

  // The zero block belongs to the argument block; the context must not free it.
  ctx->p_all_zero_buf = nullptr;
  ni_device_session_context_free(ctx);
  ni_log(NI_LOG_DEBUG, "%s(): exit\n", fn);
  return nullptr;
}

} // extern "C"

/* ---------------------------------------------------------------------- */
/* encoder session open and close                                          */

namespace {

const uint8_t kCcSeiHevc[18] = {0x00, 0x00, 0x00, 0x01, 0x4e, 0x01, 0x04, 0x0b, 0xb5,
                                0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xc0, 0xff};
const uint8_t kCcSeiH264[17] = {0x00, 0x00, 0x00, 0x01, 0x06, 0x04, 0x0b, 0xb5, 0x00,
                                0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xc0, 0xff};
const uint8_t kHdr10pSeiHevc[9] = {0x00, 0x00, 0x00, 0x01, 0x4e, 0x01, 0x04, 0x00, 0xb5};
const uint8_t kHdr10pSeiH264[8] = {0x00, 0x00, 0x00, 0x01, 0x06, 0x04, 0x00, 0xb5};
const uint8_t kSeiTrailer[2] = {0xff, 0x80};

constexpr int64_t kMmapThresholdMax = 33554432; // 0x2000000

// Uses division and not a bit mask, so the alignment need not be a power of two, but it must not
// be 0. For 1080 and 64: 1143 / 64 = 17, times 64 = 1088.
uint32_t align_up(uint32_t v, uint32_t a)
{
  return (v + a - 1) / a * a;
}

// Size of the region-of-interest map: one byte per 8x8 block of the aligned picture, rounded up to
// 64 bytes. H.264 aligns to 16 and the others to 64. AV1 first drops a remainder below 8, so a
// width of 1921 counts as 1920 there but grows to 1984 for HEVC. H.264 at 1366x768 gives 1376 *
// 768 / 64 = 16512.
uint32_t roi_map_len(uint32_t codec_format, int32_t width, int32_t height)
{
  uint32_t w = static_cast<uint32_t>(width);
  uint32_t h = static_cast<uint32_t>(height);
  if (codec_format == NI_CODEC_FORMAT_H264)
  {
    w = align_up(w, 16);
    h = align_up(h, 16);
  } else if (codec_format == NI_CODEC_FORMAT_AV1)
  {
    w = align_up(w / 8 * 8, 64);
    h = align_up(h / 8 * 8, 64);
  } else
  {
    w = align_up(w, 64);
    h = align_up(h, 64);
  }
  return align_up(w * h / 64, 64);
}

// The first rounds of the space wait, then the bounded remainder.
int wait_for_input_space(ni_session_context_t *ctx, const char *fn)
{
  // The limit is a point in monotonic time and not a count of rounds, because the two device
  // queries in a round take time of their own on top of the sleep.
  const uint64_t give_up = mono_ns() + NI_ENC_OPEN_SPACE_WAIT_US * 1000ull;
  for (;;)
  {
    uint32_t avail = 0;
    int rc = ni_query_instance_buf_info(ctx, NI_BUF_INFO_WRITE, NI_DEVICE_TYPE_ENCODER, &avail);
    ni_session_stats_t st;
    memset(&st, 0, sizeof(st));
    // The result of the buffer query goes in as rc, so a failed transfer ends the wait here and is
    // not mistaken for a buffer that is still full.
    int q = ni_query_session_stats(ctx, NI_DEVICE_TYPE_ENCODER, &st, rc, NI_NVME_OP_CONFIG);
    if (q != NI_RETCODE_SUCCESS)
    {
      ni_log2(ctx, NI_LOG_ERROR, "Query for statistics failed with %d!\n", q);
      return NI_RETCODE_FAILURE;
    }
    int code = ni_nvme_check_error_code(static_cast<int32_t>(st.ui32LastTransactionCompletionStatus),
                                        NI_NVME_OP_CONFIG, NI_DEVICE_TYPE_ENCODER,
                                        static_cast<uint32_t>(ctx->hw_id), &ctx->session_id);
    if (code == NI_RETCODE_SUCCESS)
      code = ni_nvme_check_error_code(static_cast<int32_t>(st.ui32InstErrNo), NI_NVME_OP_CONFIG,
                                      NI_DEVICE_TYPE_ENCODER, static_cast<uint32_t>(ctx->hw_id), &ctx->session_id);
    if (code != NI_RETCODE_SUCCESS)
    {
      ni_log2(ctx, NI_LOG_ERROR,
              "Persistent failures detected, %s() line-%d: session_no 0x%x sess_err_count %u inst_err_no %u\n", fn,
              __LINE__, ctx->session_id, st.ui16ErrorCount, st.ui32InstErrNo);
      return code;
    }
    // Any free space is enough. The test comes after the status checks, so a size reported by a
    // session in error does not count.
    if (avail != 0)
    {
      ni_log2(ctx, NI_LOG_DEBUG, "%s(): buf_avail_size %u\n", fn, avail);
      ni_log2(ctx, NI_LOG_DEBUG, "%s(): p_ctx->device_handle=%lx, p_ctx->hw_id=%d, p_ctx->session_id=%d\n", fn,
              (long)ctx->device_handle, ctx->hw_id, (int)ctx->session_id);
      return NI_RETCODE_SUCCESS;
    }
    // The open holds the session mutex and the kind's retry lock; a device
    // that never offers space must not hold every other opener with it.
    if (mono_ns() >= give_up)
    {
      ni_log2(ctx, NI_LOG_ERROR, "ERROR %s(): no input space after %llu ms, giving up\n", fn,
              NI_ENC_OPEN_SPACE_WAIT_US / 1000ull);
      return NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE;
    }
    ni_usleep(1000);
  }
}

// Raises glibc's allocation thresholds without fixing them. When a block obtained by mmap is
// freed, glibc lifts its mmap threshold to that size and the trim threshold with it, so later
// frame buffers come from the heap and are not mapped and unmapped each time. The extra quarter
// puts the probe above the frame size: 3112960 becomes 3891200.
void tune_allocator_probe(ni_session_context_t *ctx, int64_t threshold)
{
  // A pointer the compiler must assume is used keeps the malloc/free pair.
  void *volatile p = malloc(static_cast<size_t>(static_cast<int>(threshold * 1.25)));
  ni_log2(ctx, NI_LOG_TRACE, "trigger a pre-mature increase in mmap&trim threshold: 0x%p = malloc(%d)\n", p,
          static_cast<int>(threshold * 1.25));
  free(p);
}

} // namespace

extern "C" {

// Opens the device session if the context has none, and in either case sets the parameters and
// waits for input space. A context that already holds a valid id skips the first part and keeps
// its counters and tables. After a failure past the first allocations the session is closed and
// the id is invalid, so the caller may start again from the beginning.
int ni_encoder_session_open(ni_session_context_t *p_ctx)
{
  const char *fn = __func__;
  if (!p_ctx || !p_ctx->p_session_config)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_xcoder_params_t *P = p_ctx->p_session_config;
  // Pixel formats 4 to 7 are the RGB kinds and have limits of their own: width 144 to 7040 and
  // height 128 to 7040. This is tested before the context is changed, so a refusal leaves it as it
  // was.
  if (p_ctx->pixel_format >= 4 && p_ctx->pixel_format <= 7 &&
      (P->source_width < 144 || P->source_width > 7040 || P->source_height < 128 || P->source_height > 7040))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() RGBA / BGRA / ARGB / AGBR resolution invalid, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter hwframes = %d\n", fn, P->hwframes);
  if (P->enableCpuAffinity)
    ni_log2(p_ctx, NI_LOG_INFO,
            "Warning %s(): not support enableCpuAffinity parameter, enable with [./build.sh -c] on linux\n", fn);
  p_ctx->roi_len = roi_map_len(p_ctx->codec_format, P->source_width, P->source_height);
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): finish init\n", fn);

  void *cmd = nullptr;
  int rc = NI_RETCODE_SUCCESS;
  // Every failure once the device knows the instance closes it again, so a
  // failed open leaves nothing behind on either side.
  auto fail = [&](int code) {
    ni_encoder_session_close(p_ctx, 0);
    free(cmd);
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
    return code;
  };

  if (p_ctx->session_id == NI_INVALID_SESSION_ID)
  {
    p_ctx->device_type = NI_DEVICE_TYPE_ENCODER;
    // These pointers are overwritten, not freed, so whatever an earlier session left in them must
    // have been released by a close before the context is opened again.
    p_ctx->buffer_pool = nullptr;
    p_ctx->pts_table = nullptr;
    p_ctx->dts_queue = nullptr;
    p_ctx->p_all_zero_buf = nullptr;
    p_ctx->status = 0;
    p_ctx->key_frame_type = 0;
    p_ctx->av1_pkt_num = 0;
    p_ctx->rc_error_count = 0;
    p_ctx->force_frame_type = 0;
    p_ctx->ready_to_close = 0;
    p_ctx->auto_dl_handle = 0;
    p_ctx->active_video_width = 0;
    p_ctx->active_video_height = 0;
    p_ctx->actual_video_width = 0;
    p_ctx->session_timestamp = 0;
    p_ctx->frame_num = 0;
    p_ctx->pkt_num = 0;
    p_ctx->enc_pts_r_idx = 0;
    p_ctx->enc_pts_w_idx = 0;
    p_ctx->keyframe_factor = 1;
    memset(p_ctx->pkt_custom_sei_set, 0, sizeof(p_ctx->pkt_custom_sei_set));
    memset(p_ctx->param_err_msg, 0, sizeof(p_ctx->param_err_msg));
    // A run state of 1 survives the reset, while other values go back to 0.
    if (p_ctx->session_run_state != 1)
      p_ctx->session_run_state = 0;

    void *zero = nullptr;
    if (alloc_block(&zero))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() alloc all zero buffer failed\n", errno, fn);
      // A plain return is right here and in the next branch: nothing has been sent to the device
      // yet, so there is no session to close, and the buffers can be released by hand.
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    p_ctx->p_all_zero_buf = static_cast<uint8_t *>(zero);
    if (alloc_block(&cmd))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %d: %s() alloc data buffer failed\n", errno, fn);
      free(p_ctx->p_all_zero_buf);
      p_ctx->p_all_zero_buf = nullptr;
      return NI_RETCODE_ERROR_MEM_ALOC;
    }

    // Open: the reply decides, whatever the transfer said.
    (void)ni_session_open_request(p_ctx, cmd, ni_addr_open_encoder(p_ctx->codec_format));
    rc = ni_session_open_reply(p_ctx, cmd, fn,
                               "ERROR %s(): p_ctx->device_handle=%lx, p_ctx->hw_id=%d, p_ctx->session_id=%d\n",
                               "Encoder open session ID:0x%x timestamp:%lu\n");
    if (rc != NI_RETCODE_SUCCESS)
      return fail(rc);

    // Sent directly after the open, so the device applies this session's own timeout during the
    // remaining and possibly slow steps.
    rc = ni_config_session_keep_alive_timeout(p_ctx, cmd, NI_DEVICE_TYPE_ENCODER, fn, __LINE__);
    if (rc != NI_RETCODE_SUCCESS)
      return fail(rc);

    p_ctx->meta_size = 32;
    // The metadata size follows the firmware version: 32 below "62", 48 from there, 88 from "6p"
    // and 112 from "6rc". The newest version is tested first, since a newer firmware also meets
    // the older conditions.
    if (fw_at_least(p_ctx, "62"))
    {
      rc = ni_config_session_library_revision(p_ctx, cmd, NI_DEVICE_TYPE_ENCODER, fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        return fail(rc);
      if (fw_at_least(p_ctx, "6rc"))
        p_ctx->meta_size = 112;
      else if (fw_at_least(p_ctx, "6p"))
        p_ctx->meta_size = 88;
      else
        p_ctx->meta_size = 48;
    }

    if (P->enable_ai_enhance)
    {
      const int w = P->source_width, h = P->source_height;
      const bool size_ok = (w == 1280 && h == 720) || (w == 1920 && h == 1080) || (w == 3840 && h == 2160) ||
                           (w == 720 && h == 1280) || (w == 768 && h == 1280) || (w == 1080 && h == 1920) ||
                           (w == 2496 && h == 1080);
      // Only the listed sizes at a bit depth factor of 1 can be enhanced. Other input does not
      // fail the open: the setting is cleared in the caller's configuration and encoding goes on
      // without it.
      if (size_ok && p_ctx->bit_depth_factor == 1)
      {
        ni_log2(p_ctx, NI_LOG_DEBUG, "Adding ai enhance session to encoder\n");
        memset(cmd, 0, NI_DATA_BUFFER_LEN);
        // The address carries the encoder's own session id together with the AI kind, so this open
        // adds to the existing session. The reply's id is not taken over, and the status is
        // checked against the encoder session.
        const uint32_t lba = ni_addr_session_bits(p_ctx->session_id) + ni_addr_kind_bits(NI_DEVICE_TYPE_AI) +
                             ni_addr_ctrl_field(NI_NVME_OP_OPEN, 1, 0);
        rc = ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, cmd, NI_DATA_BUFFER_LEN, lba);
        rc = check_err_rc(p_ctx, rc, NI_NVME_OP_OPEN, NI_DEVICE_TYPE_ENCODER, p_ctx->hw_id, &p_ctx->session_id,
                          1, fn, __LINE__);
        if (rc != NI_RETCODE_SUCCESS)
          return fail(rc);
      } else
      {
        ni_log2(p_ctx, NI_LOG_ERROR, "Resoultion=%dx%d,depth=%d\n", w, h, p_ctx->bit_depth_factor);
        ni_log2(p_ctx, NI_LOG_ERROR, "The bit depth or resoultion is not supported on ai enhance mode\n");
        P->enable_ai_enhance = 0;
      }
    }

    // A negative mode means no preference, and nothing is sent.
    if (P->ddr_priority_mode >= 0)
    {
      rc = ni_config_session_ddr_priority(p_ctx, cmd, NI_DEVICE_TYPE_ENCODER, P->ddr_priority_mode, fn, __LINE__);
      if (rc != NI_RETCODE_SUCCESS)
        return fail(rc);
    }
    ni_log2(p_ctx, NI_LOG_DEBUG, "Open session completed\n");
  }

  // Allocator threshold, in 64 bits before the cap.
  int64_t t = static_cast<int64_t>(P->source_width) * P->source_height * 3 / 2 * p_ctx->bit_depth_factor + 64;
  // Size of one 4:2:0 frame, rounded up to a full 4096 bytes. 1920x1080 at factor 1 gives 3110400
  // + 64 = 3110464, rounded to 3112960. 7680x4320 gives more than 49 million and runs into the cap
  // below.
  t = (t + 4095) / 4096 * 4096;
  if (t > kMmapThresholdMax)
  {
    ni_log2(p_ctx, NI_LOG_INFO,
            "Warning: m_threshold (%d) is bigger than DEFAULT_MMAP_THRESHOLD_MAX, use default value (%d)\n",
            static_cast<int>(t > INT32_MAX ? INT32_MAX : t), static_cast<int>(kMmapThresholdMax));
    t = kMmapThresholdMax;
  }
  if (t < 0)
    t = 0;
  if (P->staticMmapThreshold)
  {
    // mallopt acts on the whole process, not just this session, and setting a threshold also
    // switches off glibc's own adjustment. It returns 0 on failure. Three times the capped
    // threshold is 100663296, which still fits an int.
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(t)) == 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "Error: could not set M_MMAP_THRESHOLD to %d\n", static_cast<int>(t));
      return fail(NI_RETCODE_ERROR_MEM_ALOC);
    }
    if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(3 * t)) == 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "Error: could not set M_TRIM_THRESHOLD to %ds\n", static_cast<int>(3 * t));
      return fail(NI_RETCODE_ERROR_MEM_ALOC);
    }
  } else
  {
    tune_allocator_probe(p_ctx, t);
  }

  rc = ni_config_instance_set_encoder_params(p_ctx);
  if (rc != NI_RETCODE_SUCCESS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR,
            "ERROR: calling ni_config_instance_set_encoder_params(): p_ctx->device_handle=%lx, p_ctx->hw_id=%d, "
            "p_ctx->session_id=%d\n",
            (long)p_ctx->device_handle, p_ctx->hw_id, (int)p_ctx->session_id);
    return fail(rc);
  }

  // Created after the parameters were accepted. From here on a failure must go through the close,
  // which frees both tables.
  ni_timestamp_init(p_ctx, &p_ctx->pts_table, "enc_pts");
  ni_timestamp_init(p_ctx, &p_ctx->dts_queue, "enc_dts");

  // The lengths come from the source arrays, so the arrays in the context must be at least as
  // large.
  memcpy(p_ctx->itu_t_t35_cc_sei_hdr_hevc, kCcSeiHevc, sizeof(kCcSeiHevc));
  memcpy(p_ctx->itu_t_t35_cc_sei_hdr_h264, kCcSeiH264, sizeof(kCcSeiH264));
  memcpy(p_ctx->itu_t_t35_hdr10p_sei_hdr_hevc, kHdr10pSeiHevc, sizeof(kHdr10pSeiHevc));
  memcpy(p_ctx->itu_t_t35_hdr10p_sei_hdr_h264, kHdr10pSeiH264, sizeof(kHdr10pSeiH264));
  memcpy(p_ctx->sei_trailer, kSeiTrailer, sizeof(kSeiTrailer));

  // Comes last because the device can offer input space only after it has its parameters. A
  // success therefore means that the first frame can be written.
  rc = wait_for_input_space(p_ctx, fn);
  if (rc != NI_RETCODE_SUCCESS)
    return fail(rc);
  free(cmd);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return NI_RETCODE_SUCCESS;
}

// Sends the close and forgets the session id even if the command failed, so a second close is not
// sent for an id the device may have given to someone else. A failed allocation is the exception:
// nothing was sent, and the id is kept. Both format strings must match their arguments, an int and
// a string for the first and a string for the second.
int ni_session_send_close(ni_session_context_t *p_ctx, uint32_t device_type, const char *fn,
                          const char *alloc_failed_fmt, const char *cmd_failed_fmt)
{
  void *cmd = nullptr;
  if (alloc_block(&cmd))
  {
    ni_log2(p_ctx, NI_LOG_ERROR, alloc_failed_fmt, errno, fn);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  int rc = NI_RETCODE_SUCCESS;
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): p_ctx->blk_io_handle=%lx, p_ctx->hw_id=%d, p_ctx->session_id=%d, close_mode=1\n",
          fn, (long)p_ctx->blk_io_handle, p_ctx->hw_id, (int)p_ctx->session_id);
  if (ni_nvme_send_read_cmd(p_ctx->blk_io_handle, p_ctx->event_handle, cmd, NI_DATA_BUFFER_LEN,
                            ni_addr_close(p_ctx->session_id, device_type)) < 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, cmd_failed_fmt, fn);
    rc = NI_RETCODE_ERROR_NVME_CMD_FAILED;
  }
  p_ctx->session_id = NI_INVALID_SESSION_ID;
  free(cmd);
  return rc;
}

// Ends the device session if there is one and then releases what the context owns, whatever the
// device answered; the return value reports the device part alone. Called again, it finds the id
// invalid and the pointers null and sends nothing, which lets a failed open use it at any stage.
int ni_encoder_session_close(ni_session_context_t *p_ctx, int eos_received)
{
  (void)eos_received;
  const char *fn = __func__;
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): enter\n", fn);
  if (!p_ctx)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() passed parameters are null!, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  int rc = NI_RETCODE_SUCCESS;
  if (p_ctx->session_id != NI_INVALID_SESSION_ID)
  {
    if (p_ctx->device_type == NI_DEVICE_TYPE_ENCODER)
    {
      // These counters are the copy from the last successful ni_query_session_statistic_info and
      // are not fetched now, so they may lag behind the real totals.
      const ni_session_statistic_t &s = p_ctx->session_statistic;
      ni_log2(p_ctx, NI_LOG_INFO,
              "Encoder_complete_info:session_id 0x%x, total frames input:%u buffered: %u completed: %u output: "
              "%u dropped: %u error: %u\n",
              p_ctx->session_id, s.ui32FramesInput, s.ui32FramesBuffered, s.ui32FramesCompleted,
              s.ui32FramesOutput, s.ui32FramesDropped, s.ui32FramesError);
    }
    rc = ni_session_send_close(p_ctx, NI_DEVICE_TYPE_ENCODER, fn, "ERROR %d: %s() alloc data buffer failed\n",
                               "ERROR %s(): command failed\n");
  } else
  {
    ni_log2(p_ctx, NI_LOG_TRACE, "%s(): Invalid session ID, return.\n", fn);
  }

  free(p_ctx->p_all_zero_buf);
  p_ctx->p_all_zero_buf = nullptr;
  p_ctx->active_video_width = 0;
  p_ctx->active_video_height = 0;
  p_ctx->actual_video_width = 0;
  // Both tables hand their entries to ni_queue_free together with the buffer pool, so the pool
  // must still exist here and is freed after the loop.
  for (ni_timestamp_table_t **pp : {&p_ctx->pts_table, &p_ctx->dts_queue})
  {
    if (*pp)
    {
      ni_queue_free(&(*pp)->list, p_ctx->buffer_pool);
      free(*pp);
      *pp = nullptr;
      ni_log2(p_ctx, NI_LOG_DEBUG, "ni_timestamp_done: success\n");
    }
  }
  ni_buffer_pool_free(p_ctx->buffer_pool);
  p_ctx->buffer_pool = nullptr;
  for (auto &sei : p_ctx->pkt_custom_sei_set)
  {
    free(sei);
    sei = nullptr;
  }
  for (auto &f : p_ctx->input_frame_fifo)
  {
    free(f.p_buffer);
    f.p_buffer = nullptr;
  }

  ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): CTX[Card:%lx / HW:%d / INST:%d]\n", fn, (long)p_ctx->device_handle, p_ctx->hw_id,
          (int)p_ctx->session_id);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  // A send thread may be asleep waiting for the low-delay signal that will not come any more. The
  // flag is cleared under the same mutex as the signal, so a waiter that checks it again sees the
  // change. The sync mutex is taken while xcoder_mutex is held; code that needs both must keep
  // this order or risk a deadlock.
  if (p_ctx->async_mode && p_ctx->decoder_low_delay > 0)
  {
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: wake up %s send thread\n", fn,
            p_ctx->device_type == NI_DEVICE_TYPE_ENCODER ? "encoder" : "decoder");
    ni_pthread_mutex_lock(&p_ctx->xcoder_low_delay_sync_mutex);
    p_ctx->low_delay_sync_flag = 0;
    ni_pthread_cond_signal(&p_ctx->xcoder_low_delay_sync_cond);
    ni_pthread_mutex_unlock(&p_ctx->xcoder_low_delay_sync_mutex);
  }
  ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);
  ni_log2(p_ctx, NI_LOG_TRACE, "%s(): exit\n", fn);
  return rc;
}

// Makes the frame's metadata buffer exactly extra_len rounded up to a multiple of
// NI_DATA_BUFFER_LEN. A buffer of the same size is reused with its old contents, while a new one
// is zeroed. A different size, larger or smaller, replaces the buffer and loses its data.
int ni_encoder_metadata_buffer_alloc(ni_frame_t *p_frame, int extra_len)
{
  const char *fn = __func__;
  if (!p_frame || extra_len <= 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null or not supported, p_frame %p, extra_len %d", fn,
           static_cast<void *>(p_frame), extra_len);
    return NI_RETCODE_INVALID_PARAM;
  }
  const uint32_t size = align_up(static_cast<uint32_t>(extra_len), NI_DATA_BUFFER_LEN);
  if (p_frame->p_metadata_buffer && p_frame->metadata_buffer_size != size)
  {
    ni_log(NI_LOG_DEBUG, "%s: free current p_frame metadata buffer, p_frame->buffer_size=%u\n", fn,
           p_frame->metadata_buffer_size);
    free(p_frame->p_metadata_buffer);
    p_frame->p_metadata_buffer = nullptr;
    // Pointer and size are reset together before the new allocation, so if that fails the frame
    // holds no buffer and a size of 0 and not a dangling pointer.
    p_frame->metadata_buffer_size = 0;
  }
  if (p_frame->p_metadata_buffer && p_frame->metadata_buffer_size == size)
  {
    ni_log(NI_LOG_DEBUG, "%s: reuse metadata buffer\n", fn);
  } else
  {
    void *buf = nullptr;
    if (ni_alloc_zeroed_page_buffer(&buf, size))
    {
      ni_log(NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate metadata buffer.\n", errno, fn);
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    p_frame->p_metadata_buffer = buf;
    p_frame->metadata_buffer_size = size;
    ni_log(NI_LOG_DEBUG, "%s: allocated new metadata buffer\n", fn);
  }
  ni_log(NI_LOG_DEBUG, "%s: success: p_frame->p_metadata_buffer %p p_frame->metadata_buffer_size=%u\n", fn,
         p_frame->p_metadata_buffer, p_frame->metadata_buffer_size);
  return NI_RETCODE_SUCCESS;
}

int ni_encoder_start_buffer_alloc(ni_frame_t *p_frame)
{
  const char *fn = __func__;
  constexpr uint32_t kStartBufferSize = 12288;
  if (!p_frame)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null or not supported, p_frame %p\n", fn,
           static_cast<void *>(p_frame));
    return NI_RETCODE_INVALID_PARAM;
  }
  // Reuse is decided by the size field alone. Code that frees the start buffer must therefore set
  // start_buffer_size to 0, or the next call will report success with a buffer that is gone. A
  // reused buffer is not cleared.
  if (p_frame->start_buffer_size != 0)
  {
    ni_log(NI_LOG_DEBUG, "%s: reuse start buffer\n", fn);
  } else
  {
    void *buf = nullptr;
    if (ni_alloc_zeroed_page_buffer(&buf, kStartBufferSize))
    {
      ni_log(NI_LOG_ERROR, "ERROR %d: %s() Cannot allocate start buffer.\n", errno, fn);
      return NI_RETCODE_ERROR_MEM_ALOC;
    }
    p_frame->p_start_buffer = buf;
    p_frame->start_buffer_size = kStartBufferSize;
    ni_log(NI_LOG_DEBUG, "%s: allocated new start buffer\n", fn);
  }
  ni_log(NI_LOG_DEBUG, "%s: success: p_frame->p_start_buffer %p p_frame->start_buffer_size=%u\n", fn,
         p_frame->p_start_buffer, p_frame->start_buffer_size);
  return NI_RETCODE_SUCCESS;
}

} // extern "C"
