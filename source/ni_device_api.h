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

/* ==== 5. session parameters ============================================ */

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

#ifdef __cplusplus
}
#endif

#endif /* NI_DEVICE_API_H */
