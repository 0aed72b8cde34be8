// Lifecycle of the session context.
#include "ni_device_api.h"

#include "ni_log.h"
#include "ni_util.h"

#include <cstdlib>
#include <cstring>

namespace {

// A bitrate carried over a re-init is held to this range. A stored 0 becomes 10000 and a stored
// 900000000 becomes 800000000.
constexpr int32_t kMinKeptBitrate = 10000;
constexpr int32_t kMaxKeptBitrate = 800000000;

// mutex_initialized is read as a byte: a record the caller forgot to clear
// must not be taken for one with live objects.
bool has_sync_objects(const ni_session_context_t *p_ctx)
{
    uint8_t flag;
    memcpy(&flag, &p_ctx->mutex_initialized, 1);
    return flag == 1;
}

void destroy_sync_objects(ni_session_context_t *p_ctx)
{
    ni_pthread_mutex_destroy(&p_ctx->xcoder_mutex);
    ni_pthread_mutex_destroy(&p_ctx->xcoder_low_delay_sync_mutex);
    ni_pthread_cond_destroy(&p_ctx->xcoder_low_delay_sync_cond);
}

} // namespace

extern "C" {

// Reads the run state, the kept rates and the sync flag out of the old record before wiping it, so
// the record must hold readable values on entry. No thread may still hold or wait on the old sync
// objects, because a re-init destroys them.
int ni_device_session_context_init(ni_session_context_t *p_ctx)
{
    if (!p_ctx)
        return NI_RETCODE_INVALID_PARAM;

    int32_t bitrate = 0;
    ni_framerate_t framerate = {0, 0};
    // Only a record whose run state is 1 hands its rates on; otherwise both restart at zero.
    if (p_ctx->session_run_state == 1) {
        bitrate = p_ctx->last_bitrate;
        if (bitrate > kMaxKeptBitrate)
            bitrate = kMaxKeptBitrate;
        if (bitrate < kMinKeptBitrate)
            bitrate = kMinKeptBitrate;
        framerate = p_ctx->last_framerate;
    }

    // Re-init after a close: the old objects must not be wiped alive.
    if (has_sync_objects(p_ctx))
        destroy_sync_objects(p_ctx);

    memset(static_cast<void *>(p_ctx), 0, sizeof(*p_ctx));
    p_ctx->last_bitrate = bitrate;
    p_ctx->last_framerate = framerate;

    if (ni_pthread_mutex_init(&p_ctx->xcoder_mutex) != 0) {
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): init xcoder_mutex fail, return\n", __func__);
        return NI_RETCODE_FAILURE;
    }
    // This points into the record itself, so a byte copy of the context would still refer to the
    // mutex of the source record.
    p_ctx->pext_mutex = &p_ctx->xcoder_mutex;

    if (ni_pthread_mutex_init(&p_ctx->xcoder_low_delay_sync_mutex) != 0) {
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): init xcoder_low_delay_sync_mutex fail return\n",
                __func__);
        // Each failure path undoes just what was built before it, in reverse order. The flag is
        // still zero from the memset, so a later clear or free does not destroy these objects
        // twice.
        ni_pthread_mutex_destroy(&p_ctx->xcoder_mutex);
        p_ctx->pext_mutex = nullptr;
        return NI_RETCODE_FAILURE;
    }

    if (ni_pthread_cond_init(&p_ctx->xcoder_low_delay_sync_cond, nullptr) != 0) {
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR %s(): init xcoder_low_delay_sync_cond fail return\n",
                __func__);
        ni_pthread_mutex_destroy(&p_ctx->xcoder_low_delay_sync_mutex);
        ni_pthread_mutex_destroy(&p_ctx->xcoder_mutex);
        p_ctx->pext_mutex = nullptr;
        return NI_RETCODE_FAILURE;
    }

    // Set only once all three objects exist, since clear and re-init take this flag as proof that
    // they can be destroyed.
    p_ctx->mutex_initialized = true;
    p_ctx->max_nvme_io_size = 0;
    // Zero can be a real descriptor, so the wiped handles need -1 to read as not open.
    p_ctx->hw_id = -1;
    p_ctx->device_handle = -1;
    p_ctx->blk_io_handle = -1;
    p_ctx->event_handle = -1;
    p_ctx->thread_event_handle = -1;
    p_ctx->session_run_state = 0;
    p_ctx->session_id = NI_INVALID_SESSION_ID;
    p_ctx->xcoder_state = 0;
    p_ctx->keep_alive_thread = 0;
    p_ctx->keep_alive_timeout = 3;
    p_ctx->decoder_low_delay = 0;
    p_ctx->enable_low_delay_check = 0;
    p_ctx->async_mode = 0;
    p_ctx->low_delay_sync_flag = 0;
    p_ctx->pixel_format = NI_PIX_FMT_YUV420P;
    p_ctx->buffered_frame_index = 0;
    p_ctx->ppu_reconfig_pkt_pos = 0;
    p_ctx->header_payload_bytes = 0;
    ni_strncpy(p_ctx->dev_xcoder_name, sizeof p_ctx->dev_xcoder_name, "bestmodelload",
               sizeof p_ctx->dev_xcoder_name - 1);
    return NI_RETCODE_SUCCESS;
}

// Releases the sync objects only. Run state and last rates stay in the record, where a following
// init can pick them up.
void ni_device_session_context_clear(ni_session_context_t *p_ctx)
{
    if (!p_ctx || !has_sync_objects(p_ctx))
        return;
    destroy_sync_objects(p_ctx);
    // Makes a second clear, or a free after a clear, skip the destroy calls.
    p_ctx->mutex_initialized = false;
}

// The record itself goes to free(), so it must come from the heap, as in
// ni_device_session_context_alloc_init.
void ni_device_session_context_free(ni_session_context_t *p_ctx)
{
    if (!p_ctx)
        return;
    ni_device_session_context_clear(p_ctx);
    free(p_ctx);
}

ni_session_context_t *ni_device_session_context_alloc_init(void)
{
    // Zeroed memory matters here: init then finds no live objects to destroy and no rates to keep.
    auto *p_ctx = static_cast<ni_session_context_t *>(calloc(1, sizeof(ni_session_context_t)));
    if (!p_ctx) {
        ni_log(NI_LOG_ERROR, "ERROR: %s() Failed to allocate memory for session context\n",
               __func__);
        return nullptr;
    }
    if (ni_device_session_context_init(p_ctx) != NI_RETCODE_SUCCESS) {
        ni_log(NI_LOG_ERROR, "ERROR: %s() Failed to init session context\n", __func__);
        // A failed init has already torn down its objects and left the flag at zero, so this only
        // releases the memory.
        ni_device_session_context_free(p_ctx);
        return nullptr;
    }
    return p_ctx;
}

} // extern "C"
