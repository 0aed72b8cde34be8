// Session API: device choice, session open and close, the read and write
// dispatch and the decoder's read loop.
#include "ni_device_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "ni_decoder_session.h"
#include "ni_device_api_priv.h"
#include "ni_encoder_session.h"
#include "ni_rsrc_api.h"
#include "ni_side_data.h"
#include "ni_util.h"

namespace {

// A context holding this value has no session. Open refuses any other value, and both close and a
// failed per-kind open put it back so that the context can be opened again.
constexpr uint32_t kNoSession = NI_INVALID_SESSION_ID;
constexpr size_t kEncChangeParamsSize = 96;
// The first read is not counted, so one call of the read loop runs the read function at most three
// times.
constexpr int kMaxReReads = 2;

// Descriptors that a session open opened itself, by context, so that close
// releases exactly those and leaves caller-supplied ones to the caller.
std::mutex g_owned_mutex;
// The map is allocated once and never deleted, so a close that runs during static destruction
// still finds it usable. Callers hold g_owned_mutex for as long as they use the returned
// reference.
std::map<const ni_session_context_t *, std::pair<int32_t, int32_t>> &owned_fds()
{
  static auto *m = new std::map<const ni_session_context_t *, std::pair<int32_t, int32_t>>();
  return *m;
}

// Stores both descriptors under the context's address and replaces any older entry for it. Because
// the address is the key, the context must not move in memory between open and close.
void remember_owned(const ni_session_context_t *ctx)
{
  std::lock_guard<std::mutex> g(g_owned_mutex);
  owned_fds()[ctx] = {ctx->device_handle, ctx->blk_io_handle};
}

// Closes the context's descriptors when its own open opened them.
void release_owned(ni_session_context_t *ctx)
{
  bool owned = false;
  {
    std::lock_guard<std::mutex> g(g_owned_mutex);
    auto it = owned_fds().find(ctx);
    if (it != owned_fds().end())
    {
      // Both handles must still be the recorded ones. If the caller has since put other
      // descriptors in the context, nothing is closed here and they stay with the caller.
      owned = it->second.first == ctx->device_handle && it->second.second == ctx->blk_io_handle;
      // The entry goes whether or not it matched, so a second close finds none and cannot close a
      // descriptor number that the system has meanwhile handed out again.
      owned_fds().erase(it);
    }
  }
  if (!owned)
    return;
  if (ctx->device_handle != -1)
    ni_device_close(ctx->device_handle);
  // The two handles may be the same descriptor, which must be closed only once.
  if (ctx->blk_io_handle != -1 && ctx->blk_io_handle != ctx->device_handle)
    ni_device_close(ctx->blk_io_handle);
  ctx->device_handle = -1;
  ctx->blk_io_handle = -1;
}

const char *kind_word(uint32_t kind)
{
  return ni_device_kind_word(kind);
}

// These two names in dev_xcoder_name ask for a way of choosing a device and are not device names,
// so open replaces them with the chosen device's real name.
bool is_method(const char *name)
{
  return strcmp(name, "bestload") == 0 || strcmp(name, "bestmodelload") == 0;
}

// The destination needs room for 32 bytes. A source of 32 characters without a terminator gives 31
// copied characters and a terminator at index 31.
void bounded_copy(char *dst, const char *src)
{
  // Both sides are 32-byte fields; a record's name may lack its terminator.
  size_t n = strnlen(src, 31);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Opens a device path twice; on failure nothing stays open.
bool open_twice(const char *path, int32_t *fd1, int32_t *fd2)
{
  *fd1 = ni_device_open2(path, 3);
  if (*fd1 < 0)
    return false;
  *fd2 = ni_device_open2(path, 3);
  if (*fd2 < 0)
  {
    // The first descriptor is closed and its variable set back to -1, so a caller that gets false
    // has nothing to release.
    ni_device_close(*fd1);
    *fd1 = -1;
    return false;
  }
  return true;
}

// The best candidate seen so far. It holds a copy of the device record because each device context
// is freed before the next one is examined; best means something only while found is true.
struct ranking
{
  bool found = false;
  ni_device_info_t best;
};

// Opens each listed device in turn, queries its load through the probe context and keeps the
// lowest. A device that cannot be looked up, opened or queried is logged and skipped, so one bad
// device does not end the search; if all fail, found stays false.
void rank_devices(ni_session_context_t *probe, const ni_device_queue_t *queue, int kind, bool by_model_load,
                  ranking *out)
{
  int count = queue->xcoder_cnt[kind];
  // The count comes from the shared pool and is capped, so the loop below stays within
  // NI_MAX_DEVICE_CNT entries.
  if (count > NI_MAX_DEVICE_CNT)
    count = NI_MAX_DEVICE_CNT;
  int32_t best_value = 0;
  uint32_t best_instances = 0;
  for (int i = 0; i < count; i++)
  {
    const int guid = queue->xcoders[kind][i];
    ni_device_context_t *dev = ni_rsrc_get_device_context(kind, guid);
    if (!dev)
    {
      ni_log(NI_LOG_ERROR, "ERROR: %s() ni_rsrc_get_device_context() failed\n", "ni_device_session_open");
      continue;
    }
    ni_device_info_t *info = dev->p_device_info;
    char path[NI_MAX_DEVICE_NAME_LEN];
    bounded_copy(path, info->dev_name);
    int32_t fd = ni_device_open2(path, 3);
    if (fd < 0)
    {
      ni_log(NI_LOG_ERROR, "Error open device");
      ni_rsrc_free_device_context(dev);
      continue;
    }
    // A query needs only one descriptor, so both handles of the probe share it. They go back to -1
    // after the close below, so the probe never keeps a closed descriptor for the next device or
    // for its own release.
    probe->device_handle = probe->blk_io_handle = fd;
    probe->hw_id = info->hw_id;
    int rc = ni_device_session_query(probe, static_cast<ni_device_type_t>(kind));
    ni_device_close(fd);
    probe->device_handle = probe->blk_io_handle = -1;
    if (rc != NI_RETCODE_SUCCESS)
    {
      ni_log(NI_LOG_ERROR, "Error query %s %s.%d\n", kind_word(static_cast<uint32_t>(kind)), path, info->hw_id);
      ni_rsrc_free_device_context(dev);
      continue;
    }
    // The query's results are in the probe, while the comparison below reads the device's own
    // record, so the record has to be updated first.
    ni_rsrc_update_record(dev, probe);
    // Peers that share the pool compare the same way, so a figure at or
    // above 2^31 still ranks as negative; it is only worth a note.
    const int32_t value = static_cast<int32_t>(by_model_load ? info->model_load : info->load);
    if (value < 0)
      ni_log(NI_LOG_DEBUG, "%s reports a load of %u, ranked as %d\n", path, static_cast<uint32_t>(value), value);
    // The lowest load wins, then the fewest active instances; on a full tie the earlier device
    // stays. With load and instances of 30/1, 10/4 and 10/2, the first is taken because nothing
    // was found yet, the second for 10 < 30, and the third for equal load with 2 < 4.
    if (!out->found || value < best_value || (value == best_value && info->active_instances < best_instances))
    {
      out->found = true;
      memcpy(&out->best, info, sizeof(out->best));
      best_value = value;
      best_instances = info->active_instances;
    }
    ni_rsrc_free_device_context(dev);
  }
}

// Puts the per-session fields at their starting values. Pointers are overwritten without being
// freed, so this may run only on a context without an open session; close is what frees those
// buffers.
void reset_per_session_fields(ni_session_context_t *c)
{
  c->p_hdr_buf = nullptr;
  c->hdr_buf_size = 0;
  c->roi_side_data_size = 0;
  c->av_rois = nullptr;
  c->nb_rois = 0;
  c->roi_map = nullptr;
  c->avc_roi_map = nullptr;
  c->hevc_sub_ctu_roi_buf = nullptr;
  c->hevc_roi_map = nullptr;
  c->p_master_display_meta_data = nullptr;
  ni_side_data_reset_session(c);
  c->enc_change_params = nullptr;
  c->target_bitrate = -1;
  c->force_idr_frame = 0;
  c->ltr_to_set.use_cur_src_as_long_term_pic = 0;
  c->ltr_to_set.use_long_term_ref = 0;
  c->ltr_interval = -1;
  c->ltr_frame_ref_invalid = -1;
  c->framerate.framerate_num = 0;
  c->framerate.framerate_denom = 0;
  c->vui.colorDescPresent = 0;
  c->vui.colorPrimaries = 2;
  c->vui.colorTrc = 2;
  c->vui.colorSpace = 2;
  c->vui.aspectRatioWidth = 0;
  c->vui.aspectRatioHeight = 0;
  c->vui.videoFullRange = 0;
  c->reconfig_crf = -1;
  c->reconfig_crf_decimal = 0;
  c->reconfig_vbv_buffer_size = 0;
  c->reconfig_vbv_max_rate = 0;
  c->reconfig_intra_period = -1;
  c->reconfig_slice_arg = 0;
  c->last_gop_size = 0;
  c->initial_frame_delay = 0;
  c->current_frame_delay = 0;
  c->max_frame_delay = 0;
  c->max_frame_size = 0;
  c->av1_pkt_num = 0;
  c->pool_type = -1;
  c->force_low_delay_cnt = 0;
  c->pkt_delay_cnt = 0;
  memset(c->input_frame_fifo, 0, sizeof(c->input_frame_fifo));
  // The state is set explicitly after the memset, so a waiting entry does not depend on the
  // numeric value of the enumerator.
  for (ni_input_frame_t &e : c->input_frame_fifo)
    e.state = NI_INPUT_FRAME_WAITING;
}

// Everything an open holds until it returns, released on every exit.
struct open_scope
{
  ni_session_context_t *ctx;
  ni_session_context_t *probe = nullptr;
  ni_device_pool_t *pool = nullptr;
  int retry_kind = -1;
  // -1 means that no lock is held. retry_kind has a meaning only while this is something else.
  int32_t retry_lock = -1;
  // Set only when this open opened the descriptors itself. Handles supplied by the caller leave it
  // false, so they are neither closed on failure nor recorded for a later close.
  bool fds_ours = false;
  bool succeeded = false;

  // Gives up the retry lock; NI_RETCODE_ERROR_UNLOCK_DEVICE when that fails.
  int unlock()
  {
    if (retry_lock == -1)
      return NI_RETCODE_SUCCESS;
    int rc = ni_rsrc_unlock(retry_kind, retry_lock);
    // Cleared even when the unlock failed, so the lock is given up at most once and the later call
    // from the destructor does nothing and returns success.
    retry_lock = -1;
    return rc == NI_RETCODE_SUCCESS ? rc : NI_RETCODE_ERROR_UNLOCK_DEVICE;
  }

  // The code to return for a failure, after releasing the retry lock.
  int fail(int rc)
  {
    // A failed unlock outranks the original error. For example, a failed device open returns
    // NI_RETCODE_ERROR_OPEN_DEVICE if the unlock works and NI_RETCODE_ERROR_UNLOCK_DEVICE if it
    // does not.
    int u = unlock();
    return u != NI_RETCODE_SUCCESS ? u : rc;
  }

  // Runs on every return from open. The context mutex is released last, because the handles, the
  // ownership record and the state bit must be settled before another thread can take the context.
  ~open_scope()
  {
    unlock();
    if (!succeeded && fds_ours)
    {
      if (ctx->device_handle != -1)
        ni_device_close(ctx->device_handle);
      if (ctx->blk_io_handle != -1)
        ni_device_close(ctx->blk_io_handle);
      ctx->device_handle = ctx->blk_io_handle = -1;
    }
    // Ownership is recorded only for a successful open; after a failure the descriptors are
    // already closed and a record would name dead ones.
    if (succeeded && fds_ours)
      remember_owned(ctx);
    ni_device_session_context_free(probe);
    ni_rsrc_free_device_pool(pool);
    ctx->xcoder_state &= ~static_cast<uint32_t>(NI_XCODER_OPEN_STATE);
    ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
  }
};

// Open has already refused every kind except decoder and encoder, so whatever is not an encoder is
// a decoder here.
int per_kind_open(ni_session_context_t *ctx, uint32_t kind)
{
  if (kind == NI_DEVICE_TYPE_ENCODER)
    return ni_encoder_session_open(ctx);
  return ni_decoder_session_open(ctx);
}

int per_kind_close(ni_session_context_t *ctx, uint32_t kind, int eos)
{
  if (kind == NI_DEVICE_TYPE_ENCODER)
    return ni_encoder_session_close(ctx, eos);
  if (kind == NI_DEVICE_TYPE_DECODER)
    return ni_decoder_session_close(ctx, eos);
  ni_log2(ctx, NI_LOG_ERROR, "ERROR: %s() Unrecognized device type: %d", "ni_device_session_close", (int)kind);
  return NI_RETCODE_INVALID_PARAM;
}

// Builds the arguments, the I/O buffer and the encoder change parameters, then starts the thread.
// A failure frees what the thread would have owned, and the caller then closes the session that is
// already open on the device.
int start_keep_alive(ni_session_context_t *ctx, uint32_t kind)
{
  // Everything is allocated before the thread exists: a late failure must
  // not join a thread that waits for the mutex this open holds.
  auto *args = static_cast<ni_keep_alive_args_t *>(calloc(1, sizeof(ni_keep_alive_args_t)));
  if (!args)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: thread_args allocation failed!\n");
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  void *buf = nullptr;
  // The buffer is page aligned because it goes with a block handle, and ni_device_open2 opens
  // devices with O_DIRECT, which demands aligned memory.
  if (ni_posix_memalign(&buf, static_cast<size_t>(sysconf(_SC_PAGESIZE)), NI_DATA_BUFFER_LEN) != 0)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: keep alive p_buffer allocation failed!\n");
    free(args);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  memset(buf, 0, NI_DATA_BUFFER_LEN);
  void *change = calloc(1, kEncChangeParamsSize);
  if (!change)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: enc_change_params allocation failed!\n");
    free(buf);
    free(args);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  args->hw_id = ctx->hw_id;
  args->session_id = ctx->session_id;
  args->session_timestamp = ctx->session_timestamp;
  args->close_thread = 0;
  args->device_type = kind;
  args->blk_io_handle = ctx->blk_io_handle;
  args->event_handle = ctx->event_handle;
  args->p_buffer = static_cast<uint8_t *>(buf);
  // The thread receives pointers to the mutex and the access time inside the context, not copies,
  // so the context must stay in place until close has joined the thread.
  args->p_mutex = &ctx->xcoder_mutex;
  args->keep_alive_timeout = ctx->keep_alive_timeout;
  args->plast_access_time = &ctx->last_access_time;
  ctx->keep_alive_thread_args = args;
  // The access time is set before the thread starts, so the thread never sees a value left from an
  // earlier session.
  ni_atomic_store_u64(&ctx->last_access_time, ni_gettime_ns());
  // From here the context owns this block. If the thread cannot be created it is not freed below,
  // because the session close that follows in open frees it.
  ctx->enc_change_params = static_cast<struct _ni_encoder_change_params *>(change);
  if (ni_pthread_create(&ctx->keep_alive_thread, nullptr, ni_session_keep_alive_thread, args) != 0)
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: failed to create keep alive thread\n");
    // POSIX leaves the thread id undefined when creation fails, and close joins whenever the id is
    // nonzero and arguments exist, so both are cleared.
    ctx->keep_alive_thread = 0;
    free(args->p_buffer);
    free(args);
    ctx->keep_alive_thread_args = nullptr;
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  ni_log2(ctx, NI_LOG_DEBUG, "Enabled keep alive thread\n");
  return NI_RETCODE_SUCCESS;
}

} // namespace

extern "C" {

// Returns a descriptor, or a negative code with nothing left open. Mode 1 is read only, mode 2
// write only, and every other value, such as the 3 passed in this file, is read and write.
int32_t ni_device_open2(const char *p_dev, int mode)
{
  const char *fn = __func__;
  if (!p_dev)
  {
    ni_log(NI_LOG_ERROR, "ERROR: passed parameters are null!, return\n");
    return NI_RETCODE_INVALID_PARAM;
  }
  int flags = O_DIRECT | O_SYNC;
  switch (mode)
  {
    case 1: flags |= O_RDONLY; break;
    case 2: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
  }
  ni_log(NI_LOG_DEBUG, "%s: opening regular-io enabled %s\n", fn, p_dev);
  int fd = open(p_dev, flags);
  if (fd < 0)
  {
    // errno is saved before logging, since the logging itself may change it.
    int err = errno;
    ni_log(NI_LOG_ERROR, "ERROR: %d %s open() failed on %s\n", err, strerror(err), p_dev);
    ni_log(NI_LOG_ERROR, "ERROR: %s() failed!\n", fn);
    return NI_RETCODE_FAILURE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
  {
    ni_log(NI_LOG_ERROR, "ERROR: fstat() failed on %s\n", p_dev);
    ni_log(NI_LOG_ERROR, "ERROR: %s() failed!\n", fn);
    close(fd);
    return NI_RETCODE_FAILURE;
  }
  // A path can name a regular file, which would open without error, so anything that is not a
  // device node is closed again and refused.
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s is not a block or character device\n", p_dev);
    ni_log(NI_LOG_ERROR, "ERROR: %s() failed!\n", fn);
    close(fd);
    return NI_RETCODE_FAILURE;
  }
  ni_log(NI_LOG_DEBUG, "%s: success, fd=%d\n", fn, fd);
  return fd;
}

void ni_device_close(int32_t device_handle)
{
  const char *fn = __func__;
  if (device_handle == -1)
  {
    ni_log(NI_LOG_ERROR, "ERROR %s: null parameter passed %x\n", fn, device_handle);
    return;
  }
  // Descriptor 0 is normally standard input, and it is also what a zeroed context would hold, so
  // it is reported and left open.
  if (device_handle == 0)
  {
    ni_log(NI_LOG_ERROR, "%s close fd=0 is not as expected", fn);
    return;
  }
  ni_log(NI_LOG_DEBUG, "%s(): closing fd %d\n", fn, device_handle);
  // Called once and not repeated after EINTR: on Linux the descriptor is already released then,
  // and a retry could close one that another thread has just received.
  const int rc = close(device_handle);
  if (rc != 0)
  {
    int err = errno;
    ni_log(NI_LOG_ERROR, "%s\n", strerror(err));
    switch (err)
    {
      case EIO: ni_log(NI_LOG_ERROR, "ERROR: %s(): EIO\n", fn); break;
      case EBADF: ni_log(NI_LOG_ERROR, "ERROR: %s(): EBADF\n", fn); break;
      case EINTR: ni_log(NI_LOG_ERROR, "ERROR: %s(): EINTR\n", fn); break;
      default: ni_log(NI_LOG_ERROR, "ERROR: %s(): Unknown error %d\n", fn, rc); break;
    }
  }
}

// Chooses a device, opens two descriptors on it, reads its memory configuration, opens the
// per-kind session and finally starts the keep-alive thread. The context mutex is held throughout,
// and open_scope undoes the unfinished steps on every return.
int ni_device_session_open(ni_session_context_t *p_ctx, ni_device_type_t device_type)
{
  const char *fn = __func__;
  if (!p_ctx)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  const uint32_t kind = static_cast<uint32_t>(device_type);
  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  p_ctx->xcoder_state |= NI_XCODER_OPEN_STATE;
  // Created only after the mutex is locked and the state bit set, because its destructor clears
  // the one and unlocks the other.
  open_scope scope{p_ctx};

  scope.probe = ni_device_session_context_alloc_init();
  if (!scope.probe)
    return NI_RETCODE_ERROR_MEM_ALOC;
  // This check has to come before the reset below, which would drop the buffers of a session that
  // is still open.
  if (p_ctx->session_id != kNoSession)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: trying to overwrite existing session, device_type %d, session id %d\n",
            (int)kind, (int)p_ctx->session_id);
    return NI_RETCODE_INVALID_PARAM;
  }
  reset_per_session_fields(p_ctx);
  // Only decoders and encoders have sessions; the other kinds have no lock
  // name or pool list to choose from.
  if (kind > NI_DEVICE_TYPE_ENCODER)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unrecognized device type: %d", fn, (int)kind);
    return NI_RETCODE_INVALID_PARAM;
  }
  const int pool_kind = static_cast<int>(kind);
  ni_log2(p_ctx, NI_LOG_DEBUG, "%s: device type %d hw_id %d blk_dev_name: %s dev_xcoder_name: %s.\n", fn, (int)kind,
          p_ctx->hw_id, p_ctx->blk_dev_name, p_ctx->dev_xcoder_name);

  // Device choice.
  p_ctx->blk_dev_name[sizeof(p_ctx->blk_dev_name) - 1] = '\0';
  p_ctx->dev_xcoder_name[sizeof(p_ctx->dev_xcoder_name) - 1] = '\0';
  // A block device name outranks the hw_id that was passed in: its guid replaces hw_id, and the
  // choice below then works with that.
  if (p_ctx->blk_dev_name[0] != '\0')
  {
    int guid = ni_rsrc_get_device_by_block_name(p_ctx->blk_dev_name, pool_kind);
    if (guid < 0)
    {
      ni_log2(p_ctx, NI_LOG_INFO, "%s: block device name %s type %d NOT found ..\n", fn, p_ctx->blk_dev_name,
              (int)kind);
      return NI_RETCODE_ERROR_OPEN_DEVICE;
    }
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s: block device name %s type %d guid %d is to override passed in guid %d\n", fn,
            p_ctx->blk_dev_name, (int)kind, guid, p_ctx->hw_id);
    p_ctx->hw_id = guid;
  }
  // Three routes in order of priority: handles from the caller, a device given by hw_id, or a
  // ranking by load. Handles count only as a pair; one without the other is an error.
  if (p_ctx->device_handle != -1 || p_ctx->blk_io_handle != -1)
  {
    if (p_ctx->device_handle == -1 || p_ctx->blk_io_handle == -1)
      return NI_RETCODE_ERROR_INVALID_HANDLE;
  } else if (p_ctx->hw_id >= 0)
  {
    ni_device_context_t *dev = ni_rsrc_allocate_simple_direct(pool_kind, p_ctx->hw_id);
    if (!dev)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "Error XCoder resource allocation: inst %d\n", p_ctx->hw_id);
      return NI_RETCODE_ERROR_OPEN_DEVICE;
    }
    ni_log2(p_ctx, NI_LOG_DEBUG, "device %p\n", static_cast<void *>(dev));
    char path[NI_MAX_DEVICE_NAME_LEN];
    bounded_copy(path, dev->p_device_info->dev_name);
    int32_t fd1, fd2;
    if (!open_twice(path, &fd1, &fd2))
    {
      ni_rsrc_free_device_context(dev);
      return NI_RETCODE_ERROR_OPEN_DEVICE;
    }
    p_ctx->device_handle = fd1;
    p_ctx->blk_io_handle = fd2;
    scope.fds_ours = true;
    bounded_copy(p_ctx->dev_xcoder_name, dev->p_device_info->dev_name);
    bounded_copy(p_ctx->blk_xcoder_name, dev->p_device_info->blk_name);
    // The context is freed only after its names have been copied, since they live in its device
    // record.
    ni_rsrc_free_device_context(dev);
  } else
  {
    // Without handles or an hw_id, the device name must be one of the two selection words; any
    // other text, including none, is refused.
    const bool by_model_load = strcmp(p_ctx->dev_xcoder_name, "bestmodelload") == 0;
    if (!by_model_load && strcmp(p_ctx->dev_xcoder_name, "bestload") != 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s unrecognized option: %s.\n", fn, p_ctx->dev_xcoder_name);
      return NI_RETCODE_INVALID_PARAM;
    }
    // The lock is held from before the ranking until the per-kind open has finished. Another
    // opener waiting for the same lock therefore ranks the devices only after this session exists,
    // instead of choosing from the same figures.
    if (ni_rsrc_lock_and_open(pool_kind, &scope.retry_lock, 0) != NI_RETCODE_SUCCESS)
      return NI_RETCODE_ERROR_LOCK_DOWN_DEVICE;
    // Set only once the lock is held, so that unlock has the matching kind.
    scope.retry_kind = pool_kind;
    scope.pool = ni_rsrc_get_device_pool();
    if (!scope.pool)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: Error calling ni_rsrc_get_device_pool()\n");
      return scope.fail(NI_RETCODE_ERROR_GET_DEVICE_POOL);
    }
    // calloc runs no constructor; the zeroed memory is what makes found start as false.
    auto *r = static_cast<ranking *>(calloc(1, sizeof(ranking)));
    if (!r)
      return scope.fail(NI_RETCODE_ERROR_MEM_ALOC);
    rank_devices(scope.probe, scope.pool->p_device_queue, pool_kind, by_model_load, r);
    int32_t fd1 = -1, fd2 = -1;
    // Without a candidate the path stays empty and its open fails, which
    // is what reports that no device was chosen.
    char path[NI_MAX_DEVICE_NAME_LEN] = {0};
    if (r->found)
      bounded_copy(path, r->best.dev_name);
    if (!open_twice(path, &fd1, &fd2))
    {
      free(r);
      return scope.fail(NI_RETCODE_ERROR_OPEN_DEVICE);
    }
    p_ctx->device_handle = fd1;
    p_ctx->blk_io_handle = fd2;
    scope.fds_ours = true;
    // The ranked record is valid here: had no device been found, the empty path would have failed
    // to open above.
    p_ctx->hw_id = r->best.guid;
    bounded_copy(p_ctx->dev_xcoder_name, r->best.dev_name);
    bounded_copy(p_ctx->blk_xcoder_name, r->best.blk_name);
    free(r);
  }

  ni_log2(p_ctx, NI_LOG_DEBUG, "Finish open the session dev:%s guid:%d handle:%p handle1:%p\n",
          p_ctx->dev_xcoder_name, p_ctx->hw_id, (void *)(intptr_t)p_ctx->device_handle,
          (void *)(intptr_t)p_ctx->blk_io_handle);
  if (p_ctx->max_nvme_io_size == 0)
    p_ctx->max_nvme_io_size = NI_MAX_TX_SZ;

  // All three routes need this record for the firmware revision, and for the name when the caller
  // supplied handles. An hw_id that the pool does not know therefore fails here even if the
  // handles work.
  ni_device_context_t *dev = ni_rsrc_get_device_context(pool_kind, p_ctx->hw_id);
  if (!dev)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() ni_rsrc_get_device_context() failed\n", fn);
    return scope.fail(NI_RETCODE_ERROR_OPEN_DEVICE);
  }
  // A real name already in the context is kept; only an empty one or a selection word is replaced
  // by the device's name.
  if (p_ctx->dev_xcoder_name[0] == '\0' || is_method(p_ctx->dev_xcoder_name))
    bounded_copy(p_ctx->dev_xcoder_name, dev->p_device_info->dev_name);
  memcpy(p_ctx->fw_rev, dev->p_device_info->fw_rev, sizeof(p_ctx->fw_rev));
  ni_rsrc_free_device_context(dev);

  int rc = ni_device_get_ddr_configuration(p_ctx);
  if (rc != NI_RETCODE_SUCCESS)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() cannot retrieve DDR configuration\n", fn);
    return scope.fail(rc);
  }
  if (p_ctx->keep_alive_timeout == 0)
  {
    ni_log2(p_ctx, NI_LOG_ERROR,
            "ERROR: %s() keep_alive_timeout was 0, should be between 1-100. Setting to default of %u\n", fn, 3u);
    p_ctx->keep_alive_timeout = 3;
  }

  rc = per_kind_open(p_ctx, kind);
  // Unlocked before either result is examined, so the lock is given up whether or not the per-kind
  // open worked. Without a ranking no lock is held and this returns success.
  const int unlock_rc = scope.unlock();
  if (unlock_rc != NI_RETCODE_SUCCESS || rc != NI_RETCODE_SUCCESS)
  {
    // Both opens close their instance on their own failures; after a
    // successful one, a failed unlock must not leave it open either.
    if (rc == NI_RETCODE_SUCCESS)
      per_kind_close(p_ctx, kind, 0);
    // Without this a later open of the same context would be refused as overwriting a session.
    p_ctx->session_id = kNoSession;
    return unlock_rc != NI_RETCODE_SUCCESS ? unlock_rc : rc;
  }

  rc = start_keep_alive(p_ctx, kind);
  if (rc != NI_RETCODE_SUCCESS)
  {
    // From here the close releases the descriptors, as for an open session.
    if (scope.fds_ours)
      remember_owned(p_ctx);
    // The descriptors now belong to the close on the next line, so the scope must not close them a
    // second time.
    scope.fds_ours = false;
    ni_device_session_close(p_ctx, 0, device_type);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  scope.succeeded = true;
  return NI_RETCODE_SUCCESS;
}

// Marks the context as closing, stops the keep-alive thread, closes the device session, releases
// the descriptors and then frees the buffers. A failing step does not stop the later ones; the
// result of the per-kind close is kept and returned at the end.
int ni_device_session_close(ni_session_context_t *p_ctx, int eos_received, ni_device_type_t device_type)
{
  const char *fn = __func__;
  if (!p_ctx)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  const uint32_t kind = static_cast<uint32_t>(device_type);
  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  p_ctx->xcoder_state |= NI_XCODER_CLOSE_STATE;
  // The mutex is released before the join below. The keep-alive thread has a pointer to it, and
  // joining while holding it could wait forever for a thread that wants the lock.
  ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);

  ni_keep_alive_args_t *args = p_ctx->keep_alive_thread_args;
  // A context whose open failed, or that is closed a second time, has no thread; that is only
  // logged and the rest of the close still runs.
  if (p_ctx->keep_alive_thread && args)
  {
    ni_atomic_store_u8(&args->close_thread, 1);
    int jrc = ni_pthread_join(p_ctx->keep_alive_thread, nullptr);
    if (jrc != 0)
      ni_log2(p_ctx, NI_LOG_ERROR, "join keep alive thread fail! : sid %u ret %d\n", p_ctx->session_id, jrc);
    free(args->p_buffer);
    free(args);
    p_ctx->keep_alive_thread_args = nullptr;
    p_ctx->keep_alive_thread = 0;
  } else
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "invalid keep alive thread: %u\n", p_ctx->session_id);
  }

  // Comes after the join, so the thread no longer uses the session, and before release_owned,
  // because closing the session on the device still needs the descriptors.
  int rc = per_kind_close(p_ctx, kind, eos_received);
  release_owned(p_ctx);

  ni_pthread_mutex_lock(&p_ctx->xcoder_mutex);
  p_ctx->session_id = kNoSession;
  // Freeing a null pointer does nothing, and each pointer is nulled after its free, so a repeated
  // close does not free anything twice.
  free(p_ctx->p_hdr_buf);
  p_ctx->p_hdr_buf = nullptr;
  p_ctx->hdr_buf_size = 0;
  free(p_ctx->av_rois);
  p_ctx->av_rois = nullptr;
  free(p_ctx->roi_map);
  p_ctx->roi_map = nullptr;
  free(p_ctx->avc_roi_map);
  p_ctx->avc_roi_map = nullptr;
  free(p_ctx->hevc_roi_map);
  p_ctx->hevc_roi_map = nullptr;
  free(p_ctx->hevc_sub_ctu_roi_buf);
  p_ctx->hevc_sub_ctu_roi_buf = nullptr;
  free(p_ctx->p_master_display_meta_data);
  p_ctx->p_master_display_meta_data = nullptr;
  ni_side_data_reset_session(p_ctx);
  free(p_ctx->enc_change_params);
  p_ctx->enc_change_params = nullptr;
  // Cleared under the same lock as the cleanup around it, so a read or write arriving during the
  // close is refused until the fields are consistent again.
  p_ctx->xcoder_state &= ~static_cast<uint32_t>(NI_XCODER_CLOSE_STATE);
  p_ctx->target_bitrate = -1;
  p_ctx->force_idr_frame = 0;
  p_ctx->roi_side_data_size = 0;
  p_ctx->nb_rois = 0;
  p_ctx->ltr_to_set.use_cur_src_as_long_term_pic = 0;
  p_ctx->ltr_to_set.use_long_term_ref = 0;
  p_ctx->ltr_interval = -1;
  p_ctx->ltr_frame_ref_invalid = -1;
  p_ctx->max_frame_size = 0;
  p_ctx->av1_pkt_num = 0;
  p_ctx->reconfig_intra_period = -1;
  p_ctx->reconfig_slice_arg = 0;
  p_ctx->reconfig_crf = -1;
  p_ctx->reconfig_crf_decimal = 0;
  p_ctx->reconfig_vbv_buffer_size = 0;
  p_ctx->reconfig_vbv_max_rate = 0;
  p_ctx->last_gop_size = 0;
  p_ctx->initial_frame_delay = 0;
  p_ctx->current_frame_delay = 0;
  p_ctx->max_frame_delay = 0;
  ni_pthread_mutex_unlock(&p_ctx->xcoder_mutex);
  if (kind > 4)
    return NI_RETCODE_INVALID_PARAM;
  return rc;
}

} // extern "C"

namespace {

// Refuses a read or write that must not start; 0 when it may.
int io_gate(ni_session_context_t *ctx, const char *fn, uint32_t bit)
{
  ni_keep_alive_args_t *args = ctx->keep_alive_thread_args;
  if (ctx->keep_alive_thread && args && ni_atomic_load_u8(&args->close_thread))
  {
    ni_log2(ctx, NI_LOG_ERROR, "ERROR: %s() keep alive thread has been closed, hw:%d, session:%d\n", fn, ctx->hw_id,
            (int)ctx->session_id);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  ni_pthread_mutex_lock(&ctx->xcoder_mutex);
  if (ctx->xcoder_state & NI_XCODER_CLOSE_STATE)
  {
    ni_log2(ctx, NI_LOG_DEBUG, "%s close state, return\n", fn);
    ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
    ni_usleep(100);
    return NI_RETCODE_ERROR_INVALID_SESSION;
  }
  // Set under the same lock as the check of the close bit. Either the close came first and this
  // call is refused, or the bit is already visible when the close marks the context.
  ctx->xcoder_state |= bit;
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
  return NI_RETCODE_SUCCESS;
}

void io_done(ni_session_context_t *ctx, uint32_t bit)
{
  ni_pthread_mutex_lock(&ctx->xcoder_mutex);
  ctx->xcoder_state &= ~bit;
  ni_pthread_mutex_unlock(&ctx->xcoder_mutex);
}

// The gate, the per-kind operation and the state bit of a read or a write.
int session_io(ni_session_context_t *ctx, ni_session_io_t *io, ni_device_type_t kind, const char *fn, uint32_t bit)
{
  if (!ctx || !io)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  int rc = io_gate(ctx, fn, bit);
  if (rc != NI_RETCODE_SUCCESS)
    return rc;
  // The direction is derived from the state bit, so the bit must be the read or the write one. A
  // decoder takes packets and returns frames, an encoder the reverse, which decides the member of
  // io that is used.
  const bool write = bit == NI_XCODER_WRITE_STATE;
  switch (kind)
  {
    case NI_DEVICE_TYPE_DECODER:
      rc = write ? ni_decoder_session_write(ctx, &io->data.packet)
                 : ni_decoder_read_loop(ctx, &io->data.frame, ni_decoder_session_read);
      break;
    case NI_DEVICE_TYPE_ENCODER:
      rc = write ? ni_encoder_session_write(ctx, &io->data.frame) : ni_encoder_session_read(ctx, &io->data.packet);
      break;
    default:
      ni_log2(ctx, NI_LOG_ERROR, "ERROR: %s() Unrecognized device type: %d", fn, (int)kind);
      rc = NI_RETCODE_INVALID_PARAM;
      break;
  }
  // Reached only after the gate has set the bit, including for an unknown kind, so a refused call
  // never clears the bit of another one.
  io_done(ctx, bit);
  return rc;
}

} // namespace

extern "C" {

// Repeats the read while the picture's size or pixel format differs from what the context has as
// active, so the caller normally receives a picture that matches the stream information. Errors
// are returned at once.
int ni_decoder_read_loop(ni_session_context_t *p_ctx, ni_frame_t *p_frame, ni_decoder_read_fn read_fn)
{
  const char *fn = "ni_device_session_read";
  p_frame->src_codec = p_ctx->codec_format;
  int rereads = 0;
  for (;;)
  {
    int rc = read_fn(p_ctx, p_frame);
    // An empty read after a detected change means the new picture is not ready yet. The active
    // sizes are zeroed and 0 is returned, so the caller reads again later. An empty first read
    // goes on to the checks below instead.
    if (rc == 0 && rereads > 0)
    {
      ni_log2(p_ctx, NI_LOG_DEBUG, "%s (decoder): seq change NO data, next time.\n", fn);
      p_ctx->active_video_width = 0;
      p_ctx->active_video_height = 0;
      p_ctx->actual_video_width = 0;
      return 0;
    }
    if (rc < 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "%s (decoder): failure ret %d, return ..\n", fn, rc);
      return rc;
    }
    // Until the context has counted a picture there is no earlier size to compare with, so the
    // result goes straight back.
    if (p_ctx->frame_num == 0)
      return rc;
    // The active width is compared as a line length in bytes, rounded up to a multiple of 128. A
    // width of 720 at one byte per sample gives (720 + 127) / 128 = 6, so 768; 1280 at two bytes
    // is 2560, already a multiple.
    const uint32_t stride = (p_frame->video_width * static_cast<uint32_t>(p_ctx->bit_depth_factor) + 127) / 128 * 128;
    // A changed pixel format forces another read even at equal size. Otherwise a frame without
    // dimensions, or one that matches the active size, is returned as it is.
    if (!p_ctx->pixel_format_changed &&
        (p_frame->video_width == 0 || p_frame->video_height == 0 ||
         (p_ctx->active_video_width == stride && p_ctx->active_video_height == p_frame->video_height)))
      return rc;
    // Inconsistent stream information would make every picture look like a
    // size change; after a few re-reads the picture is delivered as it is.
    if (rereads >= kMaxReReads)
      return rc;
    rereads++;
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "%s (decoder): resolution change, frame size %ux%u -> %ux%u, width %u bit %d, pix_fromat_changed %d, "
            "actual_video_width %d, continue read ...\n",
            fn, p_ctx->active_video_width, p_ctx->active_video_height, p_frame->video_width, p_frame->video_height,
            p_frame->video_width, p_ctx->bit_depth_factor, p_ctx->pixel_format_changed,
            (int)p_ctx->actual_video_width);
    // Zero sizes cannot match a picture with real dimensions, so the next round accepts one by
    // size only if the read function has filled them in again.
    p_ctx->active_video_width = 0;
    p_ctx->active_video_height = 0;
    p_ctx->actual_video_width = 0;
  }
}

int ni_device_session_write(ni_session_context_t *p_ctx, ni_session_io_t *p_data, ni_device_type_t device_type)
{
  return session_io(p_ctx, p_data, device_type, __func__, NI_XCODER_WRITE_STATE);
}

int ni_device_session_read(ni_session_context_t *p_ctx, ni_session_io_t *p_data, ni_device_type_t device_type)
{
  return session_io(p_ctx, p_data, device_type, __func__, NI_XCODER_READ_STATE);
}

// Accepts more kinds than open does, up to NI_DEVICE_TYPE_AI, and needs handles in the context but
// no open session: the device ranking calls it with a probe context that has only a descriptor and
// an hw_id.
int ni_device_session_query(ni_session_context_t *p_ctx, ni_device_type_t device_type)
{
  const char *fn = __func__;
  if (!p_ctx)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s passed parameters are null, return\n", fn);
    return NI_RETCODE_INVALID_PARAM;
  }
  // The unsigned cast turns a negative kind into a very large number, so this one comparison
  // refuses both ends of the range.
  if (static_cast<uint32_t>(device_type) > NI_DEVICE_TYPE_AI)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s() Unrecognized device type: %d", fn, (int)device_type);
    return NI_RETCODE_INVALID_PARAM;
  }
  return ni_xcoder_session_query(p_ctx, static_cast<int>(device_type));
}

} // extern "C"
