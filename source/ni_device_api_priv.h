// Private device layer: queries and the status check, stream control, the
// keep-alive thread and the encoder session's open and close.
#ifndef NI_DEVICE_API_PRIV_H
#define NI_DEVICE_API_PRIV_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Load record, the first 32 bytes of the load query's reply. */
typedef struct _ni_load_record
{
  uint8_t total_contexts;         /* 0 */
  uint8_t current_load_lo;        /* 1 */
  uint8_t reserved_2[2];
  uint32_t model_load;            /* 4 */
  uint8_t qc;                     /* 8, logged only */
  uint8_t fw_video_mem_usage;     /* 9 */
  uint8_t fw_share_mem_usage;     /* 10 */
  uint8_t fw_p2p_mem_usage;       /* 11 */
  uint8_t active_hwuploaders;     /* 12 */
  uint8_t fw_load;                /* 13 */
  uint8_t fw_video_shared_mem_usage; /* 14 */
  uint8_t current_load_hi;        /* 15 */
  uint8_t overall_load;           /* 16 */
  uint8_t overall_instance_count; /* 17 */
  uint8_t reserved_18[2];
  uint32_t overall_model_load;    /* 20 */
  uint8_t overall_valid;          /* 24 */
  uint8_t reserved_25[3];
  uint32_t further;               /* 28, kept, not used */
} ni_load_record_t;

/* Stream-information record, the first 16 bytes of the stream-info reply. */
typedef struct _ni_stream_info_record
{
  uint16_t picture_width;
  uint16_t picture_height;
  uint16_t transfer_frame_stride; /* line size in bytes */
  uint16_t transfer_frame_height;
  uint16_t frame_rate;
  uint16_t is_flushed;
  uint8_t pix_format;
  uint8_t reserved[3];
} ni_stream_info_record_t;

/* Session statistics record, the first 32 bytes of the statistics reply. */
typedef struct _ni_session_stats
{
  uint16_t ui16SessionId;   /* 0, preset 65535 by the host */
  uint16_t ui16ErrorCount;  /* 2 */
  uint32_t ui32Reserved0;
  uint32_t ui32LastTransactionCompletionStatus; /* 8 */
  uint32_t ui32Reserved1;
  uint32_t ui32InstErrNo;   /* 16; 65533: no timestamp to compare */
  uint32_t ui32Session_timestamp_high; /* 20 */
  uint32_t ui32Session_timestamp_low;  /* 24 */
  uint32_t ui32Reserved2;
} ni_session_stats_t;

#define NI_INST_ERR_NO_TIMESTAMP 65533
#define NI_INST_ERR_TIMESTAMP_MISMATCH 769
#define NI_STAT_INFO_CHECK_DECODER 65535

/* Argument block of a keep-alive thread; allocated and freed by the session
 * open and close. close_thread is written by both sides: access it only
 * through the atomic helpers of ni_util.h. */
typedef struct _ni_keep_alive_args
{
  int32_t hw_id;
  uint32_t session_id;
  uint64_t session_timestamp;
  uint8_t close_thread;
  uint32_t device_type;
  int32_t blk_io_handle;
  int32_t event_handle;
  uint8_t *p_buffer; /* 4096 zeros, the payload of every ping */
  pthread_mutex_t *p_mutex;
  uint32_t keep_alive_timeout; /* seconds */
  uint64_t *plast_access_time;
} ni_keep_alive_args_t;

/* ---- queries and checks ---- */
int ni_query_general_status(ni_session_context_t *p_ctx, uint32_t device_type, ni_load_record_t *p_gen_status);
int ni_xcoder_session_query(ni_session_context_t *p_ctx, int device_type);
int ni_query_stream_info(ni_session_context_t *p_ctx, uint32_t device_type, ni_stream_info_record_t *p_stream_info);
int ni_query_session_stats(ni_session_context_t *p_ctx, uint32_t device_type, ni_session_stats_t *p_stats,
                           int rc, uint32_t opcode);
int ni_query_session_statistic_info(ni_session_context_t *p_ctx, uint32_t device_type,
                                    ni_session_statistic_t *p_statistic);
int ni_query_instance_buf_info(ni_session_context_t *p_ctx, int query_type, uint32_t device_type,
                               uint32_t *p_value);
int check_err_rc(ni_session_context_t *p_ctx, int rc, uint32_t opcode, uint32_t xcoder_type, int32_t hw_id,
                 uint32_t *p_session_id, int mode, const char *func, int line);
int check_err_rc_info(ni_session_context_t *p_ctx, int query_rc, const ni_session_statistic_t *p_statistic,
                      uint32_t xcoder_type, int32_t hw_id, uint32_t *p_session_id, const char *func, int line);
void ni_print_backtrace(void);

/* ---- session open steps shared by the encoder and decoder opens ---- */
/* Sends the open command (lba) into p_buf, a block of NI_DATA_BUFFER_LEN; the
 * transfer's code. */
int ni_session_open_request(ni_session_context_t *p_ctx, void *p_buf, uint32_t lba);
/* Takes the session id (byte 0) and timestamp (bytes 20, 24) of the open reply.
 * invalid_fmt takes fn, device handle, hw id and session id; opened_fmt the
 * session id and timestamp. 0, or NI_RETCODE_ERROR_INVALID_SESSION. */
int ni_session_open_reply(ni_session_context_t *p_ctx, const void *p_reply, const char *fn, const char *invalid_fmt,
                          const char *opened_fmt);
/* Keep-alive timeout and library revision commands, through p_buf, each with
 * the status check; 0 or the check's code. */
int ni_config_session_keep_alive_timeout(ni_session_context_t *p_ctx, void *p_buf, uint32_t device_type,
                                         const char *fn, int line);
int ni_config_session_library_revision(ni_session_context_t *p_ctx, void *p_buf, uint32_t device_type,
                                       const char *fn, int line);
/* DDR-priority command with the parameters' mode (0 or more) as a u32 at
 * byte 0, rest zero, through p_buf, with the status check; 0 or the check's
 * code, a failure logged in fn's name. */
int ni_config_session_ddr_priority(ni_session_context_t *p_ctx, void *p_buf, uint32_t device_type, int32_t mode,
                                   const char *fn, int line);
/* Sends the close command of an open session and forgets its id; a buffer that
 * cannot be had and a failed command are logged in the caller's words
 * (alloc_failed_fmt takes errno and fn, cmd_failed_fmt fn). */
int ni_session_send_close(ni_session_context_t *p_ctx, uint32_t device_type, const char *fn,
                          const char *alloc_failed_fmt, const char *cmd_failed_fmt);

/* ---- stream control ---- */
int ni_config_instance_sos(ni_session_context_t *p_ctx, uint32_t device_type);
int ni_config_instance_eos(ni_session_context_t *p_ctx, uint32_t device_type);
int ni_config_instance_set_write_len(ni_session_context_t *p_ctx, uint32_t device_type, uint32_t len);
int ni_device_get_ddr_configuration(ni_session_context_t *p_ctx);

/* ---- keep-alive ---- */
void *ni_session_keep_alive_thread(void *arguments);
int ni_send_session_keep_alive(uint32_t session_id, int32_t device_handle, int32_t event_handle, void *p_data);
/* The ping interval for a timeout in seconds, in nanoseconds (64 bits). */
uint64_t ni_keep_alive_interval_ns(uint32_t keep_alive_timeout);

/* ---- encoder session ---- */
int ni_encoder_session_open(ni_session_context_t *p_ctx);
int ni_encoder_session_close(ni_session_context_t *p_ctx, int eos_received);
int ni_encoder_metadata_buffer_alloc(struct _ni_frame *p_frame, int extra_len);
int ni_encoder_start_buffer_alloc(struct _ni_frame *p_frame);

/* ---- shared helpers ---- */
/* "decoder", "encoder" (kinds 1 and 4), "scaler", "AI" or "Invalid device type". */
const char *ni_device_kind_word(uint32_t device_type);
/* A zero-filled page-aligned buffer of size bytes; 0, or -1 (then *pp is null). */
int ni_alloc_zeroed_page_buffer(void **pp, size_t size);
/* True when the context's firmware API version is at least ver. */
static inline bool ni_fw_api_at_least(const ni_session_context_t *p_ctx, const char *ver)
{
  return ni_cmp_fw_api_ver(&p_ctx->fw_rev[NI_XCODER_REVISION_API_VER_IDX], ver) >= 0;
}

/* ---- session API internals ---- */
typedef int (*ni_decoder_read_fn)(ni_session_context_t *p_ctx, struct _ni_frame *p_frame);
/* The decoder read with its re-reads after a size or format change. */
int ni_decoder_read_loop(ni_session_context_t *p_ctx, struct _ni_frame *p_frame, ni_decoder_read_fn read_fn);

/* Gives up the encoder open's wait for input space after this long. */
#define NI_ENC_OPEN_SPACE_WAIT_US 5000000ull

#ifdef __cplusplus
}
#endif

#endif // NI_DEVICE_API_PRIV_H
