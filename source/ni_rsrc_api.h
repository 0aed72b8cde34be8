/*
 * Device pool reader: the shared-memory layouts that the device initialisation
 * step creates under /dev/shm, and the file locks that guard them.
 *
 * The device client never creates lock files; it creates only empty
 * shared-memory objects when they are missing. Every handle returned here is
 * owned by the caller and released with the matching free function.
 */
#ifndef NI_RSRC_API_H
#define NI_RSRC_API_H

#include <sys/types.h>

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef NI_MAX_DEVICE_CNT
#define NI_MAX_DEVICE_CNT 128
#endif
#define NI_DEVICE_KIND_CNT 4
#define NI_MAX_DEVICE_NAME_LEN 32
#define NI_MAX_INSTANCE_ENTRIES 128

#define CODERS_SHM_NAME "NI_SHM_CODERS"
#define CODERS_LCK_NAME "/dev/shm/NI_LCK_CODERS"
#define LOCK_DIR "/dev/shm"
#define CODERS_RETRY_LCK_NAME_DECODERS "/dev/shm/NI_RETRY_LCK_DECODERS"
#define CODERS_RETRY_LCK_NAME_ENCODERS "/dev/shm/NI_RETRY_LCK_ENCODERS"
#define CODERS_RETRY_LCK_NAME_SCALERS "/dev/shm/NI_RETRY_LCK_SCALERS"
#define CODERS_RETRY_LCK_NAME_AI "/dev/shm/NI_RETRY_LCK_AI"

#define NI_DEVICE_QUEUE_SIZE 2064
#define NI_DEVICE_INFO_SIZE 5272

/* Device queue NI_SHM_CODERS: per kind a count and up to 128 guids. A count
 * of 0 or less lists no device; counts above 128 are read as 128. */
typedef struct _ni_device_queue
{
  int32_t xcoder_cnt[NI_DEVICE_KIND_CNT];
  int32_t xcoders[NI_DEVICE_KIND_CNT][NI_MAX_DEVICE_CNT];
} ni_device_queue_t;

/* One per-instance load entry of a device record, each member widened to 32
 * bits from the load record's 12-byte entry. */
typedef struct _ni_device_instance_entry
{
  uint32_t member[6];
} ni_device_instance_entry_t;

/* Device record "NI_shm_<kind letter><guid>". Bytes not named here belong to
 * the device initialisation step and are neither read nor written. */
typedef struct _ni_device_info
{
  char dev_name[NI_MAX_DEVICE_NAME_LEN]; /* 0: node that sessions open */
  char blk_name[NI_MAX_DEVICE_NAME_LEN]; /* 32: second path of the device */
  int32_t hw_id;                         /* 64 */
  int32_t guid;                          /* 68 */
  uint32_t load;                         /* 72: written by device ranking */
  uint32_t model_load;                   /* 76: written by device ranking */
  uint8_t reserved_80[36];
  char fw_rev[8];                        /* 116 */
  uint8_t reserved_124[676];
  uint32_t active_instances;             /* 800: written by device ranking */
  uint8_t reserved_804[1384];
  ni_device_instance_entry_t instances[NI_MAX_INSTANCE_ENTRIES]; /* 2188 */
  uint8_t reserved_5260[12];
} ni_device_info_t;

typedef struct _ni_device_pool
{
  int32_t lock_fd; /* queue lock file, kept open but unlocked */
  ni_device_queue_t *p_device_queue;
} ni_device_pool_t;

typedef struct _ni_device_context
{
  char shm_name[NI_MAX_DEVICE_NAME_LEN];
  int32_t lock_fd; /* record lock file, kept open but unlocked */
  ni_device_info_t *p_device_info;
} ni_device_context_t;

/* The queue mapped and its lock file open; null on failure. */
NI_API ni_device_pool_t *ni_rsrc_get_device_pool(void);
NI_API void ni_rsrc_free_device_pool(ni_device_pool_t *p_device_pool);

/* The record of (kind, guid) mapped; null on failure or a kind outside 0-4. */
NI_API ni_device_context_t *ni_rsrc_get_device_context(int device_type, int guid);
NI_API ni_device_context_t *ni_rsrc_allocate_simple_direct(int device_type, int guid);
NI_API void ni_rsrc_free_device_context(ni_device_context_t *p_device_context);

/* Guid of the device of that kind whose dev_name is the name, or -1. */
NI_API int ni_rsrc_get_device_by_block_name(const char *blk_name, int device_type);

/* Copies the load measured in the session context into the record. */
NI_API void ni_rsrc_update_record(ni_device_context_t *p_device_context,
                                  struct _ni_session_context *p_session_context);

/* Retry lock of a kind (0-3; 4 uses the encoder's). 0 or
 * NI_RETCODE_ERROR_LOCK_DOWN_DEVICE. Blocks while another process holds it. */
NI_API int ni_rsrc_lock_and_open(int device_type, int32_t *p_lock, int mode);
/* 0, -1 for the descriptor -1, or NI_RETCODE_ERROR_UNLOCK_DEVICE. */
NI_API int ni_rsrc_unlock(int device_type, int32_t lock);

/* Name formatting; a null buffer does nothing, a kind outside 0-4 leaves the
 * buffer empty and returns -1. */
NI_API int ni_rsrc_get_shm_name(int device_type, int guid, char *p_name, size_t max_name_len);
NI_API int ni_rsrc_get_lock_name(int device_type, int guid, char *p_name, size_t max_name_len);

/* Building blocks. */
NI_API int ni_rsrc_try_get_shm_lock(const char *lck_name, int flags, mode_t mode, int32_t *lck_fd);
NI_API int ni_rsrc_open_shm(const char *shm_name, size_t shm_size, int *p_exists, int32_t *p_shm_fd);
NI_API int ni_rsrc_mmap_shm(const char *shm_name, int32_t shm_fd, size_t shm_size, void **p_addr);
NI_API void ni_rsrc_munmap_shm(void *addr, size_t shm_size);

#ifdef __cplusplus
}
#endif

#endif /* NI_RSRC_API_H */
