/*
 * ZOVORO Zadedo device client: public C API.
 *
 * Records, constants and prototypes only; every function is exported under
 * its ni_ name by libplova_zovoro_utils_1_15_28. Internal helpers live in the
 * per-module headers beside this file.
 *
 * Sections (each module keeps to its own, in this order):
 *   1. return codes, limits and device constants
 *   2. logging
 *   3. utilities and firmware API versions
 *   4. frame and packet records, buffer pools, timestamp queues
 *   5. session parameters
 *   6. session context
 *   7. device transport
 *   8. session API, device pool, queries, encoder configuration
 */
#ifndef NI_DEVICE_API_H
#define NI_DEVICE_API_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NI_API __attribute__((visibility("default")))

/* ==== 1. return codes, limits and device constants ==================== */

/*
 * Result codes of the device client. Functions return 0 or one of the
 * negative codes; reads and writes return byte counts instead. 256 is the
 * warning-only result of parameter validation; 512 and 769..1023 are device
 * status values. ni_get_rc_txt() names every code of this table.
 */
typedef int ni_rc_t;

typedef enum _ni_retcode
{
    NI_RETCODE_SUCCESS = 0,
    NI_RETCODE_FAILURE = -1,
    NI_RETCODE_INVALID_PARAM = -2,
    NI_RETCODE_ERROR_MEM_ALOC = -3,
    NI_RETCODE_ERROR_NVME_CMD_FAILED = -4,
    NI_RETCODE_ERROR_INVALID_SESSION = -5,
    NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE = -6,
    NI_RETCODE_PARAM_INVALID_NAME = -7,
    NI_RETCODE_PARAM_INVALID_VALUE = -8,
    NI_RETCODE_PARAM_ERROR_FRATE = -9,
    NI_RETCODE_PARAM_ERROR_BRATE = -10,
    NI_RETCODE_PARAM_ERROR_TRATE = -11,
    NI_RETCODE_PARAM_ERROR_VBV_BUFFER_SIZE = -12,
    NI_RETCODE_PARAM_ERROR_INTRA_PERIOD = -13,
    NI_RETCODE_PARAM_ERROR_INTRA_QP = -14,
    NI_RETCODE_PARAM_ERROR_GOP_PRESET = -15,
    NI_RETCODE_PARAM_ERROR_CU_SIZE_MODE = -16,
    NI_RETCODE_PARAM_ERROR_MX_NUM_MERGE = -17,
    NI_RETCODE_PARAM_ERROR_DY_MERGE_8X8_EN = -18,
    NI_RETCODE_PARAM_ERROR_DY_MERGE_16X16_EN = -19,
    NI_RETCODE_PARAM_ERROR_DY_MERGE_32X32_EN = -20,
    NI_RETCODE_PARAM_ERROR_CU_LVL_RC_EN = -21,
    NI_RETCODE_PARAM_ERROR_HVS_QP_EN = -22,
    NI_RETCODE_PARAM_ERROR_HVS_QP_SCL = -23,
    NI_RETCODE_PARAM_ERROR_MN_QP = -24,
    NI_RETCODE_PARAM_ERROR_MX_QP = -25,
    NI_RETCODE_PARAM_ERROR_MX_DELTA_QP = -26,
    NI_RETCODE_PARAM_ERROR_CONF_WIN_TOP = -27,
    NI_RETCODE_PARAM_ERROR_CONF_WIN_BOT = -28,
    NI_RETCODE_PARAM_ERROR_CONF_WIN_L = -29,
    NI_RETCODE_PARAM_ERROR_CONF_WIN_R = -30,
    NI_RETCODE_PARAM_ERROR_USR_RMD_ENC_PARAM = -31,
    NI_RETCODE_PARAM_ERROR_BRATE_LT_TRATE = -32,
    NI_RETCODE_PARAM_ERROR_RCENABLE = -33,
    NI_RETCODE_PARAM_ERROR_MAXNUMMERGE = -34,
    NI_RETCODE_PARAM_ERROR_CUSTOM_GOP = -35,
    NI_RETCODE_PARAM_ERROR_PIC_WIDTH = -36,
    NI_RETCODE_PARAM_ERROR_PIC_HEIGHT = -37,
    NI_RETCODE_PARAM_ERROR_DECODING_REFRESH_TYPE = -38,
    NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_8X8_EN = -39,
    NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_16X16_EN = -40,
    NI_RETCODE_PARAM_ERROR_CUSIZE_MODE_32X32_EN = -41,
    NI_RETCODE_PARAM_ERROR_TOO_BIG = -42,
    NI_RETCODE_PARAM_ERROR_TOO_SMALL = -43,
    NI_RETCODE_PARAM_ERROR_ZERO = -44,
    NI_RETCODE_PARAM_ERROR_OOR = -45,
    NI_RETCODE_PARAM_ERROR_WIDTH_TOO_BIG = -46,
    NI_RETCODE_PARAM_ERROR_WIDTH_TOO_SMALL = -47,
    NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_BIG = -48,
    NI_RETCODE_PARAM_ERROR_HEIGHT_TOO_SMALL = -49,
    NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG = -50,
    NI_RETCODE_ERROR_EXCEED_MAX_NUM_SESSIONS = -51,
    NI_RETCODE_ERROR_GET_DEVICE_POOL = -52,
    NI_RETCODE_ERROR_LOCK_DOWN_DEVICE = -53,
    NI_RETCODE_ERROR_UNLOCK_DEVICE = -54,
    NI_RETCODE_ERROR_OPEN_DEVICE = -55,
    NI_RETCODE_ERROR_INVALID_HANDLE = -56,
    NI_RETCODE_ERROR_INVALID_ALLOCATION_METHOD = -57,
    NI_RETCODE_ERROR_VPU_RECOVERY = -58,
    NI_RETCODE_ERROR_STREAM_ERROR = -66,
    NI_RETCODE_PARAM_WARNING_DEPRECATED = -59,
    NI_RETCODE_PARAM_ERROR_LOOK_AHEAD_DEPTH = -60,
    NI_RETCODE_PARAM_ERROR_FILLER = -61,
    NI_RETCODE_PARAM_ERROR_PICSKIP = -62,
    NI_RETCODE_PARAM_WARN = 256,
    NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL = 512,
    NI_RETCODE_NVME_SC_RESOURCE_UNAVAILABLE = 769,
    NI_RETCODE_NVME_SC_RESOURCE_IS_EMPTY = 770,
    NI_RETCODE_NVME_SC_RESOURCE_NOT_FOUND = 771,
    NI_RETCODE_NVME_SC_REQUEST_NOT_COMPLETED = 772,
    NI_RETCODE_NVME_SC_REQUEST_IN_PROGRESS = 773,
    NI_RETCODE_NVME_SC_INVALID_PARAMETER = 774,
    NI_RETCODE_NVME_SC_STREAM_ERROR = 775,
    NI_RETCODE_NVME_SC_INTERLACED_NOT_SUPPORTED = 776,
    NI_RETCODE_NVME_SC_VPU_RECOVERY = 1021,
    NI_RETCODE_NVME_SC_VPU_RSRC_INSUFFICIENT = 1022,
    NI_RETCODE_NVME_SC_VPU_GENERAL_ERROR = 1023,
    /* Returned but not named by ni_get_rc_txt() ("rc not supported"). */
    NI_RETCODE_ERROR_UNSUPPORTED_FW_VERSION = -63, /* firmware API too old */
    NI_RETCODE_ERROR_LINESIZE_CHANGED = -64,       /* zero-copy line sizes changed */
} ni_retcode_t;

typedef enum _ni_device_type
{
    NI_DEVICE_TYPE_DECODER = 0,
    NI_DEVICE_TYPE_ENCODER = 1,
    NI_DEVICE_TYPE_SCALER = 2, /* known to the device pool, never used */
    NI_DEVICE_TYPE_AI = 3,     /* known to the device pool, never used */
} ni_device_type_t;

typedef enum _ni_codec_format
{
    NI_CODEC_FORMAT_H264 = 0,
    NI_CODEC_FORMAT_H265 = 1,
    NI_CODEC_FORMAT_JPEG = 3,
    NI_CODEC_FORMAT_AV1 = 4,
} ni_codec_format_t;

/* Device pixel formats (host formats 0, 1, 2 map to 2, 0, 1). */
typedef enum _ni_pix_fmt
{
    NI_PIX_FMT_YUV420P = 0,
    NI_PIX_FMT_YUV420P10LE = 1,
    NI_PIX_FMT_NV12 = 2,
    NI_PIX_FMT_P010LE = 3,
} ni_pix_fmt_t;

/* Most device list entries per kind in the device pool. */
#define NI_MAX_DEVICE_CNT 128

/* Every transfer moves whole blocks of this many bytes, page aligned. */
#define NI_DATA_BUFFER_LEN 4096
#define NI_MEM_PAGE_ALIGNMENT 4096

/* No session on the context; also the refused answer of an open. */
#define NI_INVALID_SESSION_ID 0xFFFF

/* The library's revision, sent to newer firmware; its API version starts at
 * NI_XCODER_REVISION_API_VER_IDX. */
#define NI_XCODER_REVISION "5706t1r2"
#define NI_XCODER_REVISION_API_VER_IDX 3
#define NI_XCODER_LIB_FW_API_VER "6t1r2"

/* ==== 2. logging ======================================================= */

typedef enum _ni_log_level
{
    NI_LOG_NONE = 0,
    NI_LOG_FATAL = 1,
    NI_LOG_ERROR = 2,
    NI_LOG_INFO = 3,
    NI_LOG_DEBUG = 4,
    NI_LOG_TRACE = 5,
} ni_log_level_t;

struct _ni_session_context;
struct timeval;

/*
 * Hands level, format and arguments to the process-wide log callback (the
 * default one writes to standard error when level does not exceed the
 * process-wide level). ni_log() itself does not filter.
 */
NI_API void ni_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/*
 * Session logger: drops messages above the process-wide level, then prefixes
 * "[SID=%x, TS=%lu]||" (level 2) or "[SID=%x]||" for a context, "[TS=%lu]"
 * without one at level 2, nothing otherwise. p_ctx may be null.
 */
NI_API void ni_log2(const struct _ni_session_context *p_ctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

NI_API void ni_log_default_callback(int level, const char *fmt, va_list vl)
    __attribute__((format(printf, 2, 0)));

/* Process-wide level, 3 (NI_LOG_INFO) at load; not checked. */
NI_API void ni_log_set_level(int level);

/* Wall-clock time in microseconds. */
NI_API uint64_t ni_log_get_utime(void);

/* The system's time-of-day call; p_tzp is a struct timezone pointer or null. */
NI_API int ni_log_gettimeofday(struct timeval *p_tp, void *p_tzp);

/* ==== 3. utilities and firmware API versions =========================== */

/* Name of a result code, or "rc not supported"; static text. */
NI_API const char *ni_get_rc_txt(int rc);

/*
 * Compares two firmware API versions: -1, 0 or 1. The third character counts
 * only after "6r" and later; nothing beyond it counts.
 */
NI_API int ni_cmp_fw_api_ver(const char ver1[], const char ver2[]);

/* Printable form of a firmware API version ("65" -> "6.5", "6rh" -> "6.rh")
 * into fmt_str (at least 5 bytes). Null arguments do nothing. */
NI_API void ni_fmt_fw_api_ver_str(const char ver_str[], char fmt_str[]);

/*
 * Bounded text functions; dmax is the destination size, terminator included.
 * ni_strcpy, ni_strncpy, ni_strcat: 0; -2 for a null pointer or dmax 0; -1
 * (destination emptied) when the text does not fit or the areas overlap.
 */
NI_API int ni_strcpy(char *dest, size_t dmax, const char *src);
NI_API int ni_strncpy(char *dest, size_t dmax, const char *src, size_t count);
NI_API int ni_strcat(char *dest, size_t dmax, const char *src);
/* The system's text for errnum; 0, or -2 for a null dest or a bad dmax. */
NI_API int ni_strerror(char *dest, size_t dmax, int errnum);
/* Characters written, or -1 (null, size 0, format error, truncated: then the
 * text is cut and terminated). */
NI_API int ni_vsprintf(char *dest, size_t dmax, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
NI_API int ni_sprintf(char *dest, size_t dmax, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* 0 and *fp; -2 for a null argument; -1 (and *fp null) when it cannot open. */
NI_API int ni_fopen(FILE **fp, const char *filename, const char *mode);

/* Local time of *timer, into *dest (thread-safe); null for a null pointer
 * or a negative time. */
NI_API struct tm *ni_localtime(struct tm *dest, const time_t *timer);

/* Wall-clock (realtime) time in nanoseconds. Not for deadlines. */
NI_API uint64_t ni_gettime_ns(void);

/* posix_memalign(); 0 on success. */
NI_API int ni_posix_memalign(void **memptr, size_t alignment, size_t size);

/* Sleeps usec microseconds (through signals). */
NI_API void ni_usleep(uint64_t usec);

/* Thread wrappers: the thread library's result. ni_pthread_mutex_init makes
 * a recursive mutex; lock and unlock give -1 for a null mutex. */
NI_API int ni_pthread_mutex_init(pthread_mutex_t *mutex);
NI_API int ni_pthread_mutex_destroy(pthread_mutex_t *mutex);
NI_API int ni_pthread_mutex_lock(pthread_mutex_t *mutex);
NI_API int ni_pthread_mutex_unlock(pthread_mutex_t *mutex);
NI_API int ni_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                             void *(*start_routine)(void *), void *arg);
NI_API int ni_pthread_join(pthread_t thread, void **value_ptr);
NI_API int ni_pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);
NI_API int ni_pthread_cond_destroy(pthread_cond_t *cond);
NI_API int ni_pthread_cond_signal(pthread_cond_t *cond);
NI_API int ni_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                     const struct timespec *abstime);
/* sigset_t is glibc's __sigset_t; spelled so that strict ISO C sees it too. */
NI_API int ni_pthread_sigmask(int how, const __sigset_t *set, __sigset_t *oldset);

/* ==== 4. frame and packet records, buffer pools, timestamp queues ===== */

/* Time value meaning "no time"; the most negative 64-bit value. */
#define NI_NOPTS_VALUE ((int64_t)UINT64_C(0x8000000000000000))

#define NI_MAX_NUM_DATA_POINTERS 4
#define NI_MAX_NUM_AUX_DATA_PER_FRAME 16
#define NI_MAX_AV1_HELD_PACKETS 8

/* Side-data entry of an encoder input frame; the entry owns data. */
typedef struct _ni_frame_aux_data
{
  uint32_t type;
  uint8_t *data;
  int32_t size;
} ni_frame_aux_data_t;

/* One raw picture. Owns p_buffer when buffer_size is nonzero, the metadata
 * and start buffers when their sizes are nonzero, and its aux_data entries;
 * a decoded frame owns its pool entry dec_buf until it gives it back. */
typedef struct _ni_frame
{
  uint32_t src_codec;
  int64_t dts;
  int64_t pts;
  uint32_t end_of_stream;
  uint32_t start_of_stream;
  uint32_t video_width;
  uint32_t video_height;
  uint32_t crop_top;
  uint32_t crop_bottom;
  uint32_t crop_left;
  uint32_t crop_right;
  uint16_t force_headers;
  uint8_t use_cur_src_as_long_term_pic;
  uint8_t use_long_term_ref;
  int32_t force_key_frame;
  int32_t ni_pict_type;
  uint32_t sei_total_len;
  uint32_t sei_cc_offset;
  uint32_t sei_cc_len;
  uint32_t sei_hdr_mastering_display_color_vol_offset;
  uint32_t sei_hdr_mastering_display_color_vol_len;
  uint32_t sei_hdr_content_light_level_info_offset;
  uint32_t sei_hdr_content_light_level_info_len;
  uint32_t sei_hdr_plus_offset;
  uint32_t sei_hdr_plus_len;
  uint32_t sei_user_data_unreg_offset;
  uint32_t sei_user_data_unreg_len;
  uint32_t sei_alt_transfer_characteristics_offset;
  uint32_t sei_alt_transfer_characteristics_len;
  uint32_t vui_offset;
  uint32_t vui_len;
  uint32_t roi_len;
  uint32_t reconf_len;
  uint32_t extra_data_len;
  uint16_t force_pic_qp;
  uint32_t frame_chunk_idx;
  uint8_t *p_data[NI_MAX_NUM_DATA_POINTERS];
  uint32_t data_len[NI_MAX_NUM_DATA_POINTERS];
  void *p_buffer;
  uint32_t buffer_size;
  struct _ni_buf *dec_buf;
  uint32_t preferred_characteristics_data_len;
  int32_t pixel_format;
  void *p_custom_sei_set;
  ni_frame_aux_data_t *aux_data[NI_MAX_NUM_AUX_DATA_PER_FRAME];
  int32_t nb_aux_data;
  uint8_t color_primaries;
  uint8_t color_trc;
  uint8_t color_space;
  int32_t video_full_range_flag;
  uint8_t aspect_ratio_idc;
  uint16_t sar_width;
  uint16_t sar_height;
  uint32_t vui_num_units_in_tick;
  uint32_t vui_time_scale;
  int32_t flags;
  void *p_metadata_buffer;
  uint32_t metadata_buffer_size;
  uint8_t separate_metadata;
  uint64_t pkt_pos;
  void *p_start_buffer;
  uint32_t start_buffer_size;
  uint32_t start_len[NI_MAX_NUM_DATA_POINTERS];
  uint32_t total_start_len;
  uint8_t separate_start;
  uint8_t inconsecutive_transfer;
  int64_t orignal_pts;
  uint32_t error_ratio;
  uint32_t iovec_num;
  void *iovec;
  uint16_t horizontal_adjust_offset;
} ni_frame_t;

/* One compressed packet; owns p_buffer when buffer_size is nonzero. */
typedef struct _ni_packet
{
  int64_t dts;
  int64_t pts;
  int64_t pos;
  uint64_t pkt_pos;
  uint32_t end_of_stream;
  uint32_t start_of_stream;
  uint32_t video_width;
  uint32_t video_height;
  uint32_t frame_type;
  int32_t recycle_index;
  void *p_data;
  uint32_t data_len;
  int32_t sent_size;
  void *p_buffer;
  uint32_t buffer_size;
  uint32_t avg_frame_qp;
  void *av1_p_buffer[NI_MAX_AV1_HELD_PACKETS];
  void *av1_p_data[NI_MAX_AV1_HELD_PACKETS];
  uint32_t av1_buffer_size[NI_MAX_AV1_HELD_PACKETS];
  uint32_t av1_data_len[NI_MAX_AV1_HELD_PACKETS];
  int32_t av1_buffer_index;
  int32_t av1_show_frame;
  int32_t flags;
  void *p_custom_sei_set;
  double psnr_y;
  double psnr_u;
  double psnr_v;
  double average_psnr;
  double ssim_y;
  double ssim_u;
  double ssim_v;
  uint8_t still_image_detected;
  uint8_t scene_change_detected;
} ni_packet_t;

/* What a session read or write moves: a frame or a packet. */
typedef struct _ni_session_io
{
  union
  {
    ni_frame_t frame;
    ni_packet_t packet;
  } data;
} ni_session_io_t;

/* Decoder frame-buffer pool: page-aligned entries of one size that decoded
 * frames borrow. An entry whose pool was freed frees itself on return. */
typedef struct _ni_buf
{
  void *buf;
  struct _ni_buf_pool *pool;
  struct _ni_buf *p_prev;
  struct _ni_buf *p_next;
} ni_buf_t;

typedef struct _ni_buf_pool
{
  pthread_mutex_t mutex;
  uint32_t number_of_buffers;
  uint32_t buf_size;
  ni_buf_t *p_free_head;
  ni_buf_t *p_free_tail;
  ni_buf_t *p_used_head;
  ni_buf_t *p_used_tail;
} ni_buf_pool_t;

/* Node pool of the timestamp queues; no lock of its own (callers hold the
 * session mutex). Nodes sitting in a queue stay on the used list. */
typedef struct _ni_queue_buffer
{
  int64_t timestamp;
  uint64_t frame_info;
  time_t check_timestamp;
  struct _ni_queue_buffer *p_prev;
  struct _ni_queue_buffer *p_next;
  struct _ni_queue_buffer *p_prev_buffer;
  struct _ni_queue_buffer *p_next_buffer;
} ni_queue_buffer_t;

typedef struct _ni_buffer_pool
{
  uint32_t number_of_buffers;
  ni_queue_buffer_t *p_free_head;
  ni_queue_buffer_t *p_free_tail;
  ni_queue_buffer_t *p_used_head;
  ni_queue_buffer_t *p_used_tail;
} ni_buffer_pool_t;

/* Named FIFO of (timestamp, frame_info) pairs, oldest first. */
typedef struct _ni_queue
{
  char name[32];
  uint32_t count;
  ni_queue_buffer_t *p_first;
  ni_queue_buffer_t *p_last;
} ni_queue_t;

typedef struct _ni_timestamp_table
{
  ni_queue_t list;
} ni_timestamp_table_t;

#define NI_MAX_QUEUE_ENTRIES 6000
#define NI_QUEUE_POOL_INITIAL_NODES 300
#define NI_QUEUE_POOL_GROW_NODES 200
#define NI_DEC_FRAME_BUF_POOL_GROW 20
#define NI_DEC_FRAME_BUF_POOL_SIZE 20

/* Frame and packet buffers. Every function returns 0 or a negative code. */
NI_API int ni_decoder_frame_buffer_alloc(ni_buf_pool_t *p_pool, ni_frame_t *p_frame,
                                         int alloc_mem, int video_width, int video_height,
                                         int alignment, int factor, int is_planar);
NI_API int ni_decoder_frame_buffer_free(ni_frame_t *p_frame);
NI_API int ni_encoder_frame_buffer_alloc(ni_frame_t *p_frame, int video_width,
                                         int video_height, const uint32_t linesize[3],
                                         int alignment, int extra_len,
                                         bool alignment_2pass_wa);
NI_API int ni_frame_buffer_alloc_nv(ni_frame_t *p_frame, int video_width, int video_height,
                                    const uint32_t linesize[3], int extra_len,
                                    bool alignment_2pass_wa);
NI_API int ni_encoder_sw_frame_buffer_alloc(bool planar, ni_frame_t *p_frame,
                                            int video_width, int video_height,
                                            const uint32_t linesize[3], int alignment,
                                            int extra_len, bool alignment_2pass_wa);
NI_API int ni_frame_buffer_free(ni_frame_t *p_frame);
NI_API int ni_packet_buffer_alloc(ni_packet_t *p_packet, int packet_size);
NI_API int ni_packet_buffer_free(ni_packet_t *p_packet);
/* Frees every side-data entry and its data; nb_aux_data becomes 0. */
NI_API void ni_frame_wipe_aux_data(ni_frame_t *p_frame);

/* Decoder frame-buffer pool (the context's dec_fme_buf_pool). */
NI_API int ni_dec_fme_buffer_pool_initialize(struct _ni_session_context *p_ctx,
                                             int32_t number_of_buffers, int width,
                                             int height, int codec_flag, int factor);
NI_API void ni_dec_fme_buffer_pool_free(ni_buf_pool_t *p_buffer_pool);
NI_API ni_buf_t *ni_buf_pool_get_buffer(ni_buf_pool_t *p_buffer_pool);
/* The entry's own owner link decides where it goes (p_buffer_pool is not
 * read): back to its pool's free list, or freed when that pool is gone. Safe
 * from any thread, also while the pool is being freed. */
NI_API void ni_buf_pool_return_buffer(ni_buf_t *buf, ni_buf_pool_t *p_buffer_pool);
NI_API ni_buf_t *ni_buf_pool_allocate_buffer(ni_buf_pool_t *p_buffer_pool, int buffer_size);
NI_API ni_buf_t *ni_buf_pool_expand(ni_buf_pool_t *p_buffer_pool);

/* Node pool (the context's buffer_pool) and queues. */
NI_API int ni_buffer_pool_initialize(struct _ni_session_context *p_ctx,
                                     int number_of_buffers);
NI_API void ni_buffer_pool_free(ni_buffer_pool_t *p_buffer_pool);
NI_API ni_queue_buffer_t *ni_buffer_pool_allocate_buffer(ni_buffer_pool_t *p_buffer_pool);
NI_API ni_queue_buffer_t *ni_buffer_pool_expand(ni_buffer_pool_t *p_buffer_pool);
NI_API ni_queue_buffer_t *ni_buffer_pool_get_queue_buffer(ni_buffer_pool_t *p_buffer_pool);
NI_API void ni_buffer_pool_return_buffer(ni_queue_buffer_t *buf,
                                         ni_buffer_pool_t *p_buffer_pool);
NI_API int ni_queue_init(struct _ni_session_context *p_ctx, ni_queue_t *p_queue,
                         const char *name);
NI_API int ni_queue_push(ni_buffer_pool_t *p_buffer_pool, ni_queue_t *p_queue,
                         uint64_t frame_info, int64_t timestamp);
NI_API int ni_queue_pop_threshold(ni_queue_t *p_queue, uint32_t frame_info,
                                  int64_t *p_timestamp, int32_t threshold,
                                  int32_t print, ni_buffer_pool_t *p_buffer_pool);
NI_API int ni_queue_print(ni_queue_t *p_queue);
NI_API int ni_queue_free(ni_queue_t *p_queue, ni_buffer_pool_t *p_buffer_pool);

/* Timestamp tables: a table is released by ni_queue_free of its list, then
 * free() of the table. */
NI_API int ni_timestamp_init(struct _ni_session_context *p_ctx,
                             ni_timestamp_table_t **pp_table, const char *name);
NI_API int ni_timestamp_register(ni_buffer_pool_t *p_buffer_pool,
                                 ni_timestamp_table_t *p_table, int64_t timestamp,
                                 uint64_t data_info);
NI_API int ni_timestamp_get_with_threshold(ni_timestamp_table_t *p_table,
                                           uint32_t frame_info, int64_t *p_timestamp,
                                           int32_t threshold, int32_t print,
                                           ni_buffer_pool_t *p_buffer_pool);
NI_API void ni_timestamp_scan_cleanup(ni_timestamp_table_t *pts_list,
                                      ni_timestamp_table_t *dts_list,
                                      ni_buffer_pool_t *p_buffer_pool);


/* ==== 5. session parameters ============================================ */

#define NI_MAX_VUI_SIZE 32
#define NI_MAX_GOP_NUM 8
#define NI_MAX_REF_PIC 4
#define NI_MAX_NUM_OF_DECODER_OUTPUTS 3
#define NI_MAX_PPU_PARAM_EXPR_CHAR 200
#define NI_MAX_SPATIAL_LAYERS 4
#define NI_BITRATE_RECONFIG_FILE_MAX_LINES 50000
#define NI_BITRATE_RECONFIG_FILE_MAX_ENTRIES_PER_LINE 10
#define NI_CUSTOMIZE_ROI_QPOFFSET_LEVEL 10
#define NI_CUSTOMIZE_ROI_QP_NUM 64

/* Picture-size limits checked by the encoder defaults (inclusive). */
#define NI_PARAM_MIN_WIDTH 32
#define NI_PARAM_MAX_WIDTH 8192
#define NI_PARAM_MIN_HEIGHT 32
#define NI_PARAM_MAX_HEIGHT 8192
#define NI_PARAM_AV1_MIN_WIDTH 144
#define NI_PARAM_AV1_MAX_WIDTH 4096
#define NI_PARAM_AV1_MIN_HEIGHT 128
#define NI_PARAM_AV1_MAX_HEIGHT 4352
#define NI_PARAM_AV1_MAX_AREA (4096 * 2304)
#define NI_PARAM_AV1_ALIGN_WIDTH_HEIGHT 8
#define NI_PARAM_JPEG_MIN_WIDTH 144
#define NI_PARAM_JPEG_MAX_WIDTH 8192
#define NI_PARAM_JPEG_MIN_HEIGHT 128
#define NI_PARAM_JPEG_MAX_HEIGHT 8192

typedef struct _ni_gop_rps
{
  int32_t ref_pic;
  int32_t ref_pic_used;
} ni_gop_rps_t;

typedef struct _ni_gop_params
{
  int32_t poc_offset;
  int32_t qp_offset;
  float qp_factor;
  int32_t temporal_id;
  int32_t pic_type;
  int32_t num_ref_pics;
  ni_gop_rps_t rps[NI_MAX_REF_PIC];
} ni_gop_params_t;

typedef struct _ni_custom_gop_params
{
  int32_t custom_gop_size;
  ni_gop_params_t pic_param[NI_MAX_GOP_NUM];
} ni_custom_gop_params_t;

/* Encoder section of the parameters. */
typedef struct _ni_encoder_cfg_params
{
  int32_t frame_rate;
  int32_t aspectRatioWidth;
  int32_t aspectRatioHeight;
  int32_t planar;
  int32_t maxFrameSize;
  int32_t maxFrameSizeRatio;
  int32_t profile;
  int32_t level_idc;
  int32_t gop_preset_index;
  ni_custom_gop_params_t custom_gop_params;
  int32_t roi_enable;
  int32_t forced_header_enable;
  int32_t long_term_ref_enable;
  int32_t intra_period;
  int32_t intra_mb_refresh_mode;
  int32_t intra_mb_refresh_arg;
  int32_t preferred_transfer_characteristics;
  int32_t lookAheadDepth;
  int32_t rdoLevel;
  int32_t crf;
  int32_t HDR10MaxLight;
  int32_t HDR10AveLight;
  int32_t HDR10CLLEnable;
  int32_t HDR10Enable;
  int32_t HDR10dx0;
  int32_t HDR10dy0;
  int32_t HDR10dx1;
  int32_t HDR10dy1;
  int32_t HDR10dx2;
  int32_t HDR10dy2;
  int32_t HDR10wx;
  int32_t HDR10wy;
  int32_t HDR10maxluma;
  int32_t HDR10minluma;
  int32_t gdrDuration;
  int32_t ltrRefInterval;
  int32_t ltrRefQpOffset;
  int32_t ltrFirstGap;
  int32_t ltrNextInterval;
  int32_t multicoreJointMode;
  int32_t videoFullRange;
  int32_t long_term_ref_interval;
  int32_t long_term_ref_count;
  int32_t conf_win_top;
  int32_t conf_win_bottom;
  int32_t conf_win_left;
  int32_t conf_win_right;
  int32_t EnableAUD;
  int32_t EnableRdoQuant;
  int32_t hrdEnable;
  int32_t entropy_coding_mode;
  int32_t colorDescPresent;
  int32_t colorPrimaries;
  int32_t colorTrc;
  int32_t colorSpace;
  int32_t qlevel;
  int32_t ctbRcMode;
  int32_t gopSize;
  int32_t gopLowdelay;
  int32_t chromaQpOffset;
  float tolCtbRcInter;
  float tolCtbRcIntra;
  int32_t bitrateWindow;
  int32_t inLoopDSRatio;
  int32_t blockRCSize;
  int32_t rcQpDeltaRange;
  int32_t high_tier;
  int32_t use_recommend_enc_params;
  int32_t cu_size_mode;
  int32_t max_num_merge;
  int32_t enable_dynamic_8x8_merge;
  int32_t enable_dynamic_16x16_merge;
  int32_t enable_dynamic_32x32_merge;
  int32_t enable_transform_8x8;
  int32_t slice_mode;
  int32_t slice_arg;
  int32_t decoding_refresh_type;
  struct
  {
    int32_t enable_rate_control;
    int32_t min_qp;
    int32_t max_qp;
    int32_t intra_qp;
    int32_t intra_qp_delta;
    int32_t enable_pic_skip;
    int32_t enable_cu_level_rate_control;
    int32_t enable_hvs_qp;
    int32_t hvs_qp_scale;
    int32_t enable_filler;
    int32_t vbv_buffer_size; /* milliseconds */
    int32_t vbv_max_rate;
    int32_t enable_hvs_qp_scale;
    int32_t max_delta_qp;
    int32_t trans_rate;
    int32_t enable_mb_level_rc;
  } rc;
  int32_t keep_alive_timeout;
  int32_t enable_ssim;
  int32_t av1_error_resilient_mode;
  int32_t intra_reset_refresh;
  int32_t ctbRowQpStep;
  int32_t newRcEnable;
  int32_t temporal_layers_enable;
  int32_t enable_ai_enhance;
  int32_t ai_enhance_level;
  int32_t crop_width;
  int32_t crop_height;
  int32_t hor_offset;
  int32_t ver_offset;
  int32_t crfMax;
  float qcomp;
  int32_t noMbtree;
  int32_t noHWMultiPassSupport;
  int32_t cuTreeFactor;
  float ipRatio;
  float pbRatio;
  float cplxDecay;
  int32_t pps_init_qp;
  int32_t bitrateMode;
  int32_t pass1_qp;
  float crfFloat;
  int32_t hvsBaseMbComplexity;
  int32_t statistic_output_level;
  int32_t skip_frame_enable;
  int32_t max_consecutive_skip_num;
  int32_t skip_frame_interval;
  int32_t enableipRatio;
  bool enable_all_sei_passthru;
  int32_t iframe_size_ratio;
  int32_t crf_max_iframe_enable;
  int32_t vbv_min_rate;
  bool disable_adaptive_buffers;
  int32_t disableBframeRdoq;
  float forceBframeQpfactor;
  int32_t tune_bframe_visual;
  int32_t enable_acq_limit;
  int32_t get_psnr_mode;
  int32_t customize_roi_qp_level;
  int32_t motionConstrainedMode;
  int32_t still_image_detect_level;
  int32_t scene_change_detect_level;
  int32_t encMallocStrategy;
  int32_t enable_smooth_crf;
  int32_t enable_compensate_qp;
  int32_t spatial_layers;
  int32_t enable_timecode;
  int32_t avcc_hvcc;
  int32_t spatial_layers_ref_base_layer;
  int32_t vbvBufferReencode;
  int32_t totalCuTreeDepth;
  int32_t adaptiveCuTree;
  int32_t preIntraHandling;
  int32_t baseLayerOnly;
  int32_t pastFrameMaxIntraRatio;
  int32_t linkFrameMaxIntraRatio;
  int32_t spatialLayerBitrate[NI_MAX_SPATIAL_LAYERS];
  int32_t disableAv1TimingInfo;
  int32_t av1OpLevel[4];
  int32_t preset_applied;
  int32_t preset_index;
  int32_t preset_aux_flag;
  int32_t adaptiveLamdaMode;
  int32_t adaptiveCrfMode;
  int32_t intraCompensateMode;
  int32_t customMinCoeffDiv;
  int32_t qpScaleEnable;
  int32_t getBitstreamFeatures;
} ni_encoder_cfg_params_t;

/* Decoder section of the parameters. */
typedef struct _ni_dec_input_params
{
  int32_t hwframes;
  int32_t enable_out1;
  int32_t enable_out2;
  int32_t mcmode;
  int32_t nb_save_pkt;
  int32_t force_8_bit[NI_MAX_NUM_OF_DECODER_OUTPUTS];
  int32_t semi_planar[NI_MAX_NUM_OF_DECODER_OUTPUTS];
  int32_t crop_mode[NI_MAX_NUM_OF_DECODER_OUTPUTS];
  int32_t crop_whxy[NI_MAX_NUM_OF_DECODER_OUTPUTS][4];
  char cr_expr[NI_MAX_NUM_OF_DECODER_OUTPUTS][4][NI_MAX_PPU_PARAM_EXPR_CHAR + 1];
  int32_t scale_wh[NI_MAX_NUM_OF_DECODER_OUTPUTS][2];
  char sc_expr[NI_MAX_NUM_OF_DECODER_OUTPUTS][2][NI_MAX_PPU_PARAM_EXPR_CHAR + 1];
  int32_t keep_alive_timeout;
  int32_t decoder_low_delay;
  bool force_low_delay;
  int32_t enable_low_delay_check;
  int32_t enable_user_data_sei_passthru;
  int32_t custom_sei_passthru;
  int32_t svct_decoding_layer;
  int32_t ec_policy;
  int32_t enable_advanced_ec;
  int32_t enable_ppu_scale_adapt;
  int32_t enable_ppu_scale_limit;
  int32_t max_extra_hwframe_cnt;
  int32_t skip_pts_guess;
  int32_t pkt_pts_unchange;
  bool enable_all_sei_passthru;
  bool min_packets_delay;
  int32_t scale_long_short_edge[NI_MAX_NUM_OF_DECODER_OUTPUTS];
  int32_t scale_resolution_ceil[NI_MAX_NUM_OF_DECODER_OUTPUTS];
  int32_t scale_round[NI_MAX_NUM_OF_DECODER_OUTPUTS];
  int32_t enable_follow_iframe;
  int32_t disable_adaptive_buffers;
  int32_t error_ratio_threshold;
  int32_t survive_stream_err;
  int32_t reduce_dpb_delay;
  int32_t skip_extra_headers;
} ni_dec_input_params_t;

/* Parameters of one session, about 2 MB: allocate on the heap. Filled by one
 * of the two default functions; a record filled by the encoder defaults is
 * read only through cfg_enc_params, one filled by the decoder defaults only
 * through dec_input_params. */
typedef struct _ni_xcoder_params
{
  int32_t log;
  int32_t preset;
  uint32_t fps_number;
  uint32_t fps_denominator;
  int32_t source_width;
  int32_t source_height;
  int32_t bitrate;
  int32_t roi_demo_mode;
  int32_t reconf_demo_mode;
  int32_t force_pic_qp_demo_mode;
  int32_t low_delay_mode;
  int32_t padding;
  int32_t generate_enc_hdrs;
  int32_t use_low_delay_poc_type;
  int32_t dolby_vision_profile;
  int32_t force_frame_type;
  int32_t hdrEnableVUI;
  int32_t cacheRoi;
  uint32_t ui32VuiDataSizeBits;
  uint32_t ui32VuiDataSizeBytes;
  uint8_t ui8VuiRbsp[NI_MAX_VUI_SIZE];
  uint32_t pos_num_units_in_tick;
  uint32_t pos_time_scale;
  int32_t color_primaries;
  int32_t color_transfer_characteristic;
  int32_t color_space;
  int32_t sar_num;
  int32_t sar_denom;
  int32_t video_full_range_flag;

  union
  {
    ni_encoder_cfg_params_t cfg_enc_params;
    ni_dec_input_params_t dec_input_params;
  };

  int32_t reconf_hash[NI_BITRATE_RECONFIG_FILE_MAX_LINES]
                     [NI_BITRATE_RECONFIG_FILE_MAX_ENTRIES_PER_LINE];
  int32_t hwframes;
  int32_t rootBufId;
  struct _ni_frame *p_first_frame;
  int32_t enable_vfr;
  int32_t staticMmapThreshold;
  int32_t enable_ai_enhance;
  int32_t enable2PassGop;
  int32_t zerocopy_mode;
  int32_t luma_linesize;
  int32_t chroma_linesize;
  int32_t ai_enhance_level;
  int32_t ddr_priority_mode;
  int32_t minFramesDelay;
  int32_t interval_of_psnr;
  int8_t customize_roi_qp_map[NI_CUSTOMIZE_ROI_QPOFFSET_LEVEL][NI_CUSTOMIZE_ROI_QP_NUM];
  int32_t enableCpuAffinity;
} ni_xcoder_params_t;

/* Both clear the whole record, then set the defaults. The encoder function
 * then checks the picture size against the codec's limits (-46 .. -50, the
 * record stays defaulted); the decoder function has no size check. */
NI_API int ni_encoder_init_default_params(ni_xcoder_params_t *p_param, uint32_t fps_num,
                                          uint32_t fps_denom, int64_t bit_rate,
                                          int32_t width, int32_t height,
                                          ni_codec_format_t codec_format);
NI_API int ni_decoder_init_default_params(ni_xcoder_params_t *p_param, int32_t fps_num,
                                          int32_t fps_denom, int64_t bit_rate,
                                          int32_t width, int32_t height);
/* Writes the main fields to the log at NI_LOG_DEBUG; null prints nothing. */
NI_API void ni_params_print(ni_xcoder_params_t *p_param);


/* ==== 6. session context =============================================== */

/* Load figures of a device (load query). The per-instance entries are kept
 * for layout only and stay zero. */
typedef struct _ni_instance_load
{
    uint8_t ui8Field0;
    uint8_t ui8Field1;
    uint8_t ui8Field2;
    uint8_t ui8Reserved0;
    uint16_t ui16Field0;
    uint16_t ui16Field1;
    uint8_t ui8Field3;
    uint8_t ui8Reserved1[3];
} ni_instance_load_t;

#define NI_MAX_CONTEXTS_PER_HW_INSTANCE 128

typedef struct _ni_load_query
{
    uint32_t current_load;
    uint32_t model_load;
    uint32_t fw_load;
    uint32_t total_contexts;
    uint32_t fw_video_mem_usage;
    uint32_t fw_video_shared_mem_usage;
    uint32_t fw_share_mem_usage;
    uint32_t fw_p2p_mem_usage;
    uint32_t active_hwuploaders;
    uint32_t ui32Reserved; /* bytes 28..31 of the load record */
    ni_instance_load_t context_status[NI_MAX_CONTEXTS_PER_HW_INSTANCE];
    uint32_t overall_load;
    uint32_t overall_model_load;
    uint32_t overall_instance_count;
    uint32_t overall_valid;
} ni_load_query_t;

/*
 * Session statistic information, the 96-byte reply of the statistic-info
 * query (little-endian; byte offsets in the comments).
 */
typedef struct _ni_session_statistic
{
    uint32_t ui32WrBufAvailSize;                  /*  0 free bytes for a write */
    uint32_t ui32RdBufAvailSize;                  /*  4 bytes ready for a read */
    uint32_t ui32FramesInput;                     /*  8 */
    uint32_t ui32FramesBuffered;                  /* 12 */
    uint32_t ui32FramesCompleted;                 /* 16 */
    uint32_t ui32FramesOutput;                    /* 20 */
    uint32_t ui32FramesDropped;                   /* 24 */
    uint32_t ui32FramesError;                     /* 28 */
    uint16_t ui16SessionId;                       /* 32 */
    uint16_t ui16ErrorCount;                      /* 34 */
    uint32_t ui32Reserved0;                       /* 36 */
    uint32_t ui32LastTransactionCompletionStatus; /* 40 status of the last command */
    uint32_t ui32LastErrorStatus;                 /* 44 compared with 65535 */
    uint32_t ui32InstErrNum;                      /* 48 instance error number */
    uint32_t ui32FramesCorrupted;                 /* 52 */
    uint32_t ui32LookAheadDelay;                  /* 56 frames */
    uint32_t ui32Reserved1[9];                    /* 60..95 */
} ni_session_statistic_t;

typedef struct _ni_long_term_ref
{
    uint8_t use_cur_src_as_long_term_pic;
    uint8_t use_long_term_ref;
} ni_long_term_ref_t;

typedef struct _ni_framerate
{
    int32_t framerate_num;
    int32_t framerate_denom;
} ni_framerate_t;

typedef struct _ni_vui_hrd
{
    int32_t colorDescPresent;
    int32_t colorPrimaries;
    int32_t colorTrc;
    int32_t colorSpace;
    int32_t aspectRatioWidth;
    int32_t aspectRatioHeight;
    int32_t videoFullRange;
} ni_vui_hrd_t;

/* A copy of a submitted encoder picture, kept for quality measurement. */
typedef struct _ni_input_frame
{
    uint8_t *p_buffer; /* owned, packed planes; null = entry free */
    uint32_t width;
    uint32_t height;
    uint64_t pts;
    uint8_t state; /* NI_INPUT_FRAME_WAITING or NI_INPUT_FRAME_MEASURED */
} ni_input_frame_t;

#define NI_INPUT_FRAME_FIFO_SIZE 120
#define NI_INPUT_FRAME_WAITING 255
#define NI_INPUT_FRAME_MEASURED 1

#define NI_FIFO_SZ 1024
#define NI_MAX_TX_SZ 0x20000 /* max_nvme_io_size set by session open */

/* xcoder_state bits, set and cleared under xcoder_mutex. */
#define NI_XCODER_OPEN_STATE 2
#define NI_XCODER_WRITE_STATE 4
#define NI_XCODER_READ_STATE 8
#define NI_XCODER_CLOSE_STATE 16

/* status after write-space polling gave up. */
#define NI_XCODER_WRITE_BUFFER_FULL NI_RETCODE_NVME_SC_WRITE_BUFFER_FULL

/*
 * One device session. Clear the record to zero before the first
 * ni_device_session_context_init(); never place it on the stack (about
 * 60 KiB). Fields shared with the keep-alive thread (last_access_time) are
 * accessed atomically. The record owns the buffers its pointer fields hold
 * once the session code allocated them; p_session_config is the caller's.
 */
typedef struct _ni_session_context
{
    /* encoder SEI templates and HDR side data */
    void *frame_time_q;
    uint64_t prev_read_frame_time;
    uint8_t itu_t_t35_cc_sei_hdr_hevc[18];
    uint8_t itu_t_t35_cc_sei_hdr_h264[17];
    uint8_t itu_t_t35_hdr10p_sei_hdr_hevc[9];
    uint8_t itu_t_t35_hdr10p_sei_hdr_h264[8];
    uint8_t sei_trailer[2];
    int32_t sei_hdr_content_light_level_info_len;
    int32_t light_level_data_len;
    uint8_t ui8_light_level_data[8];
    int32_t sei_hdr_mastering_display_color_vol_len;
    int32_t mdcv_max_min_lum_data_len;
    uint8_t ui8_mdcv_max_min_lum_data[16];
    void *p_master_display_meta_data;
    uint8_t preferred_characteristics_data;

    /* timestamp tracking */
    int32_t is_first_frame;
    int64_t last_pts;
    int64_t last_dts;
    int64_t enc_pts_list[NI_FIFO_SZ];
    int64_t enc_pts_r_idx;
    int64_t enc_pts_w_idx;
    int32_t pts_correction_num_faulty_dts;
    int64_t pts_correction_last_dts;
    int32_t pts_correction_num_faulty_pts;
    int64_t pts_correction_last_pts;
    int64_t start_dts_offset;
    int64_t pts_offsets[NI_FIFO_SZ];
    int32_t pkt_index;
    uint64_t pkt_offsets_index[NI_FIFO_SZ];
    uint64_t pkt_offsets_index_min[NI_FIFO_SZ];
    uint64_t pkt_pos[NI_FIFO_SZ];
    uint64_t last_pkt_pos;
    uint64_t last_frame_offset;
    struct _ni_custom_sei_set *pkt_custom_sei_set[NI_FIFO_SZ];
    int32_t is_dec_pkt_512_aligned;

    /* device binding and identity */
    int32_t device_handle;
    int32_t blk_io_handle;
    int32_t sender_handle;
    int32_t auto_dl_handle;
    uint8_t is_auto_dl;
    uint32_t template_config_id;
    struct _ni_xcoder_params *p_session_config;
    uint32_t max_nvme_io_size;
    int32_t hw_id;
    uint32_t session_id;
    uint64_t session_timestamp;
    uint32_t device_type;
    uint32_t codec_format;
    char dev_xcoder_name[32];
    char blk_xcoder_name[32];
    int32_t src_bit_depth;
    int32_t src_endian;
    int32_t bit_depth_factor;
    uint32_t roi_len;
    uint32_t roi_avg_qp;

    ni_load_query_t load_query;

    /* decoder input state, tables, status */
    uint8_t *p_leftover;
    int32_t prev_size;
    uint32_t sent_size;
    uint8_t *p_hdr_buf;
    uint8_t hdr_buf_size;
    struct _ni_timestamp_table *pts_table;
    struct _ni_timestamp_table *dts_queue;
    uint32_t keep_alive_timeout;
    int32_t status;
    int32_t key_frame_type;
    FILE *p_dump[2];
    char param_err_msg[512];
    int32_t keyframe_factor;
    uint64_t frame_num;
    uint64_t pkt_num;
    int32_t rc_error_count;
    uint32_t hwd_Frame_Idx;
    uint32_t hwd_src_cpu;
    uint32_t hwd_minor_offset;
    uint32_t hwd_chunk_offset;
    uint32_t hwd_Inst_ID;
    int32_t force_frame_type;
    uint32_t ready_to_close;
    int32_t session_run_state;
    uint32_t active_video_width;
    uint32_t active_video_height;
    uint32_t actual_video_width;
    uint32_t biggest_bitstream_buffer_allocated;

    /* keep-alive, pools, lock and state */
    pthread_t keep_alive_thread;
    struct _ni_keep_alive_args *keep_alive_thread_args;
    struct _ni_buffer_pool *buffer_pool;
    struct _ni_buf_pool *dec_fme_buf_pool;
    int32_t ori_width;
    int32_t ori_height;
    int32_t ori_bit_depth_factor;
    int32_t ori_pix_fmt;
    pthread_mutex_t xcoder_mutex;
    uint32_t xcoder_state;
    uint8_t *p_all_zero_buf;
    int32_t event_handle;
    int32_t thread_event_handle;

    /* encoder region of interest and reconfiguration */
    int32_t roi_side_data_size;
    struct _ni_region_of_interest *av_rois;
    int32_t nb_rois;
    void *roi_map;
    void *avc_roi_map;
    void *hevc_sub_ctu_roi_buf;
    void *hevc_roi_map;
    struct _ni_encoder_change_params *enc_change_params;
    int32_t decoder_low_delay;
    int32_t enable_low_delay_check;
    int32_t target_bitrate;
    int32_t force_idr_frame;
    ni_long_term_ref_t ltr_to_set;
    int32_t ltr_interval;
    int32_t ltr_frame_ref_invalid;
    ni_framerate_t framerate;
    ni_vui_hrd_t vui;

    /* device properties and decoder timing */
    char stream_dir_name[256];
    int32_t hw_action;
    uint32_t scaler_operation;
    int32_t enable_user_data_sei_passthru;
    int32_t burst_control;
    int32_t pixel_format;
    int32_t isP2P;
    int32_t zovoro_fd;
    uint16_t domain;
    uint16_t bus;
    uint16_t dev;
    uint16_t fn;
    char fw_rev[8]; /* not terminated when all 8 bytes are used */
    uint8_t ddr_config;
    uint32_t prev_fps;
    uint64_t prev_pts;
    uint32_t last_change_framenum;
    uint32_t fps_change_detect_count;
    uint32_t meta_size;
    int64_t last_dts_interval;
    int64_t last_pts_interval;
    int32_t pic_reorder_delay;
    int32_t flags_array[NI_FIFO_SZ];
    uint64_t frame_pkt_offset;
    uint32_t force_idr_intra_offset;
    ni_session_statistic_t session_statistic;
    uint32_t count_frame_num_in_sec;
    uint32_t passed_time_in_timebase_unit;
    int32_t max_frame_size;
    char blk_dev_name[32];
    int32_t async_mode;
    int32_t low_delay_sync_flag;
    pthread_mutex_t xcoder_low_delay_sync_mutex;
    pthread_cond_t xcoder_low_delay_sync_cond;
    pthread_mutex_t *pext_mutex;
    bool mutex_initialized;
    int32_t last_bitrate;
    ni_framerate_t last_framerate;
    void *network_data;
    int32_t ori_luma_linesize;
    int32_t ori_chroma_linesize;
    uint64_t last_access_time; /* atomic: written by the keep-alive thread */
    int32_t reconfig_crf;
    int32_t reconfig_crf_decimal;
    int32_t reconfig_vbv_buffer_size;
    int32_t reconfig_vbv_max_rate;
    int32_t last_gop_size;
    int32_t initial_frame_delay;
    int32_t current_frame_delay;
    int32_t max_frame_delay;
    uint64_t av1_pkt_num;
    int32_t pool_type;
    int32_t reconfigCount;
    bool force_low_delay;
    uint32_t force_low_delay_cnt;
    uint32_t max_retry_fail_count[2]; /* [0] decoder write, [1] decoder read */
    uint32_t pkt_delay_cnt;
    char E2EID[128];
    int32_t reconfig_intra_period;
    int32_t pixel_format_changed;
    int16_t reconfig_slice_arg;
    ni_input_frame_t input_frame_fifo[NI_INPUT_FRAME_FIFO_SIZE];
    double psnr_y;
    double psnr_u;
    double psnr_v;
    double average_psnr;
    int32_t hvsplus_level;
    int16_t buffered_frame_index;
    uint32_t required_buf_size;
    uint32_t decoder_last_drop_frame_num;
    uint64_t aio_context;
    void *iocbs;
    void *io_event;
    uint64_t ppu_reconfig_pkt_pos;
    uint32_t header_payload_bytes;
    uint32_t frames_dropped_total;
    uint8_t decoder_write_buffer_full;
    /* Decoder: packet index past the newest ring slot a delivered picture
     * came from; slots older than it by more than a reorder depth are free. */
    uint32_t pkt_index_passed;
} ni_session_context_t;

/* Prepares a context for a session: 0; -2 for null; -1 when a
 * synchronisation object cannot be made (nothing is left behind). A context
 * initialised before is re-initialised cleanly. */
NI_API int ni_device_session_context_init(ni_session_context_t *p_ctx);

/* Destroys the synchronisation objects when they exist; frees nothing. */
NI_API void ni_device_session_context_clear(ni_session_context_t *p_ctx);

/* Clear, then free a record from ni_device_session_context_alloc_init();
 * null is ignored. */
NI_API void ni_device_session_context_free(ni_session_context_t *p_ctx);

/* A zero-filled, initialised context on the heap, or null. */
NI_API ni_session_context_t *ni_device_session_context_alloc_init(void);

/* ==== 7. device transport ============================================== */

/*
 * One positioned read or write of data_len bytes at byte offset lba * 4096
 * (a command address, see ni_nvme.h) on a block-device descriptor. 0 when
 * all bytes moved; -2 for a null buffer, a handle of 0 or -1, or a transfer
 * that would run past its command window (no I/O); -4 for a failed or short
 * transfer. A buffer that is not 4096-byte aligned goes through a bounce
 * buffer. event_handle is not used.
 */
NI_API int ni_nvme_send_read_cmd(int32_t handle, int32_t event_handle, void *p_data,
                                 uint32_t data_len, uint32_t lba);
NI_API int ni_nvme_send_write_cmd(int32_t handle, int32_t event_handle, const void *p_data,
                                  uint32_t data_len, uint32_t lba);

/* Logs what a failed command address meant; returns 0. */
NI_API int ni_parse_lba(uint32_t lba);

/*
 * Maps a device status value to a result code and logs it: 0 -> 0 (silent),
 * 774 -> -2, 775 and 776 -> -66, 1022 -> -6, anything else -> -1. opcode and
 * *p_instance_id (may be null) appear in the messages only.
 */
NI_API int ni_nvme_check_error_code(int32_t rc, uint32_t opcode, int32_t xcoder_type,
                                    uint32_t hw_id, const uint32_t *p_instance_id);

/* ==== 8. session API, device pool, queries, encoder configuration ====== */

/*
 * Opens a device node: mode 3 read-write, 1 read-only, 2 write-only, each
 * with direct and synchronous I/O. Refuses anything that is neither a block
 * nor a character device. The descriptor, -1 on failure, -2 for null.
 */
struct _ni_session_io;
struct _ni_frame;

NI_API int32_t ni_device_open2(const char *p_dev, int mode);
/* Closes a device node; -1 and 0 are refused with a log line. */
NI_API void ni_device_close(int32_t device_handle);

/*
 * Opens a session of a kind (decoder 0, encoder 1) on the device that the
 * context names (blk_dev_name, caller descriptors, hw_id) or on the best one
 * of the pool by dev_xcoder_name ("bestmodelload" or "bestload"). 0, or a
 * negative code; a failed open leaves no descriptor, lock or device instance
 * behind and session_id at 65535. On success the session owns the two
 * descriptors it opened (not caller-supplied ones) and a keep-alive thread.
 */
NI_API int ni_device_session_open(ni_session_context_t *p_ctx, ni_device_type_t device_type);
/*
 * Stops the keep-alive thread, closes the device instance and the
 * descriptors the open opened, frees the session's buffers; session_id
 * becomes 65535 whatever the result. A second close is harmless.
 */
NI_API int ni_device_session_close(ni_session_context_t *p_ctx, int eos_received, ni_device_type_t device_type);
/* Bytes written or read, 0 when nothing moved yet, or a negative code; -5
 * while a close runs or after the keep-alive thread ended. Decoder: a packet
 * in, a frame out; encoder: a frame in, a packet out. */
NI_API int ni_device_session_write(ni_session_context_t *p_ctx, struct _ni_session_io *p_data,
                                   ni_device_type_t device_type);
NI_API int ni_device_session_read(ni_session_context_t *p_ctx, struct _ni_session_io *p_data,
                                  ni_device_type_t device_type);
/* The load query of kinds 0-3 into the context's load_query; -2 otherwise. */
NI_API int ni_device_session_query(ni_session_context_t *p_ctx, ni_device_type_t device_type);

/* ---- encoder picture submission ---- */

/*
 * Hands one picture to an encoder session. p_yuv_buffer holds the picture's
 * planes back to back without row padding in the context's pixel format
 * (video_width x video_height of the frame, bit_depth_factor bytes per
 * sample); null sends end of stream. The planes are either lent to the
 * device (zero copy: they must stay readable up to the 4096-byte boundary
 * after their end) or copied into a frame buffer with the picture's edges
 * repeated into the device's padding. Returns the session write's result:
 * the frame size, 0 when the device had no room (status 512; offer the same
 * picture again) or when end of stream was sent, or a negative code. A
 * picture whose size or format differs from the session's ends the stream
 * instead (0, session_run_state 1). The frame keeps its own buffers, never
 * the caller's planes.
 */
NI_API int ni_enc_write_from_yuv_buffer(ni_session_context_t *p_ctx, ni_frame_t *p_frame,
                                        uint8_t *p_yuv_buffer);

/* 1 for the planar device formats (0, 1, packed 4-7), 0 for the semi-planar
 * ones (2, 3), -1 for any other value. */
NI_API int ni_get_planar_from_pixfmt(int pix_fmt);

/* Device plane layout of a picture: three line sizes in bytes and three
 * heights in rows (entry 2 of the line sizes is 0 when semi-planar). */
NI_API void ni_get_hw_yuv420p_dim(int width, int height, int factor, int is_semiplanar,
                                  int plane_stride[3], int plane_height[3]);

/* Copies planes 0-2 (see ni_copy_plane_data). */
NI_API void ni_copy_hw_yuv420p(uint8_t *p_dst[3], uint8_t *p_src[3], int width, int height,
                               int factor, int is_semiplanar, int conf_win_right,
                               int dst_stride[3], int dst_height[3], int src_stride[3],
                               int src_height[3]);

/* Copies one plane row by row into the device layout, repeating each row's
 * last visible sample into the row padding and the last row into the rows
 * below the picture. Nothing is written outside dst_stride x dst_height of
 * the plane. */
NI_API void ni_copy_plane_data(uint8_t *p_dst[3], uint8_t *p_src[3], int width, int height,
                               int factor, int is_semiplanar, int conf_win_right,
                               int dst_stride[3], int dst_height[3], int src_stride[3],
                               int src_height[3], int plane_id);

/* 0 when the device can read planes of these line sizes (three entries) in
 * place; -63 when the device or format cannot; -64 when zero copy is off,
 * not prepared or the line sizes changed; -2 for bad arguments. With
 * set_linesize the layout is checked and recorded in the parameters'
 * luma_linesize and chroma_linesize (both 0 when it does not qualify). */
NI_API int ni_encoder_frame_zerocopy_check(ni_session_context_t *p_enc_ctx,
                                           ni_xcoder_params_t *p_enc_params, int width,
                                           int height, const int linesize[3],
                                           bool set_linesize);

/* Points the frame at the caller's planes (three entries; 2 may be null)
 * and prepares its metadata buffer (extra_len bytes) and, for planes that
 * do not start on a 4096-byte boundary, its start buffer. 0, -2 or -3. */
NI_API int ni_encoder_frame_zerocopy_buffer_alloc(ni_frame_t *p_frame, int video_width,
                                                  int video_height, const int linesize[3],
                                                  const uint8_t *data[3], int extra_len);

/* 1 when stream headers and SEI go with the session's next picture; a
 * picture type of 3 (forced IDR) may move force_idr_intra_offset. */
NI_API int ni_should_send_sei_with_frame(ni_session_context_t *p_enc_ctx, int pic_type,
                                         ni_xcoder_params_t *p_param);

/* Byte-order helpers of the reconstruction: swap adjacent bytes, 16-, 32-
 * or 64-bit units in pairs over len bytes (only pairs wholly inside). */
NI_API void SwapSWBytes(uint8_t *buf, uint32_t len);
NI_API void SwapSW16(void *buf, uint32_t len);
NI_API void SwapSW32(void *buf, uint32_t len);
NI_API void SwapSW64(void *buf, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif /* NI_DEVICE_API_H */
