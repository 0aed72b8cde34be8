// Decoder frame-buffer pool, queue-node pool, timestamp queues and tables.
#include "ni_buffer_pool.h"

#include "ni_device_api.h"
#include "ni_frame_buffer.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

// Serialises a pool's detach (at free) against entry returns from any thread:
// a return reads the entry's owner under it, so it never sees a freed pool.
pthread_mutex_t g_pool_owner_mutex = PTHREAD_MUTEX_INITIALIZER;

// Alignment for the frame buffers. sysconf returns -1 when it can't tell, and a cast of that to
// size_t would be a huge alignment, so any result that isn't positive falls back to 4096.
size_t page_size()
{
  long sz = sysconf(_SC_PAGESIZE);
  return sz > 0 ? static_cast<size_t>(sz) : 4096;
}

// Adds an entry at the tail. It overwrites both links, so the entry must not be on a list at this
// point; callers unlink it first. An empty list has head and tail null, and then both end up
// pointing to the new entry.
void buf_list_append(ni_buf_t **pp_head, ni_buf_t **pp_tail, ni_buf_t *p)
{
  p->p_next = nullptr;
  p->p_prev = *pp_tail;
  if (*pp_tail)
    (*pp_tail)->p_next = p;
  else
    *pp_head = p;
  *pp_tail = p;
}

// Removes an entry from the list whose head and tail are passed in. A missing neighbour is read as
// "this is the end", so naming the wrong list would overwrite that list's head or tail. Removing
// the sole entry sets both ends to null.
void buf_list_unlink(ni_buf_t **pp_head, ni_buf_t **pp_tail, ni_buf_t *p)
{
  if (p->p_prev)
    p->p_prev->p_next = p->p_next;
  else
    *pp_head = p->p_next;
  if (p->p_next)
    p->p_next->p_prev = p->p_prev;
  else
    *pp_tail = p->p_prev;
  p->p_prev = p->p_next = nullptr;
}

// Same scheme as buf_list_append, but on the p_next_buffer and p_prev_buffer links. A queue node
// carries two independent pairs of links: these place it on the pool's free or used list, while
// p_next and p_prev place it in a timestamp queue.
void node_list_append(ni_queue_buffer_t **pp_head, ni_queue_buffer_t **pp_tail,
                      ni_queue_buffer_t *p)
{
  p->p_next_buffer = nullptr;
  p->p_prev_buffer = *pp_tail;
  if (*pp_tail)
    (*pp_tail)->p_next_buffer = p;
  else
    *pp_head = p;
  *pp_tail = p;
}

void node_list_unlink(ni_queue_buffer_t **pp_head, ni_queue_buffer_t **pp_tail,
                      ni_queue_buffer_t *p)
{
  if (p->p_prev_buffer)
    p->p_prev_buffer->p_next_buffer = p->p_next_buffer;
  else
    *pp_head = p->p_next_buffer;
  if (p->p_next_buffer)
    p->p_next_buffer->p_prev_buffer = p->p_prev_buffer;
  else
    *pp_tail = p->p_prev_buffer;
  p->p_prev_buffer = p->p_next_buffer = nullptr;
}

// Works on the queue links only and lowers the count, so the node stays on its pool's used list.
// Callers follow it with ni_buffer_pool_return_buffer, otherwise the node would belong to no queue
// and still not be reusable.
void queue_unlink(ni_queue_t *p_queue, ni_queue_buffer_t *p)
{
  if (p->p_prev)
    p->p_prev->p_next = p->p_next;
  else
    p_queue->p_first = p->p_next;
  if (p->p_next)
    p->p_next->p_prev = p->p_prev;
  else
    p_queue->p_last = p->p_prev;
  p->p_prev = p->p_next = nullptr;
  p_queue->count--;
}

// Releases the data buffer and then the entry that points to it. It doesn't touch list links, so
// the entry must be off every list that will be walked again.
void free_buf_entry(ni_buf_t *p)
{
  std::free(p->buf);
  std::free(p);
}

} // namespace

// ---- decoder frame-buffer pool --------------------------------------------

extern "C" NI_API ni_buf_t *ni_buf_pool_allocate_buffer(ni_buf_pool_t *p_buffer_pool,
                                                       int buffer_size)
{
  // A size of zero or below is refused here, before the cast to size_t would turn a negative value
  // into a very large request.
  if (!p_buffer_pool || buffer_size <= 0)
    return nullptr;
  auto *p_buf = static_cast<ni_buf_t *>(std::calloc(1, sizeof(ni_buf_t)));
  if (!p_buf)
    return nullptr;
  void *p_data = nullptr;
  if (ni_posix_memalign(&p_data, page_size(), static_cast<size_t>(buffer_size)) != 0 || !p_data)
  {
    std::free(p_buf);
    return nullptr;
  }
  p_buf->buf = p_data;
  // The owner link is what ni_buf_pool_return_buffer relies on later to find the lists, and what
  // the pool's free clears for entries still in use.
  p_buf->pool = p_buffer_pool;
  ni_pthread_mutex_lock(&p_buffer_pool->mutex);
  // The new entry starts on the free list. number_of_buffers is left alone: the initializer sets
  // it before its loop and ni_buf_pool_expand raises it after a whole batch.
  buf_list_append(&p_buffer_pool->p_free_head, &p_buffer_pool->p_free_tail, p_buf);
  ni_pthread_mutex_unlock(&p_buffer_pool->mutex);
  ni_log(NI_LOG_DEBUG, "%s ptr %p  buf %p\n", __func__, p_buf->buf, static_cast<void *>(p_buf));
  return p_buf;
}

// Adds NI_DEC_FRAME_BUF_POOL_GROW entries of the pool's own buf_size. ni_buf_pool_get_buffer calls
// it with the pool mutex held, and each allocation locks that mutex again on the same thread, so
// the mutex has to allow nested locking.
extern "C" NI_API ni_buf_t *ni_buf_pool_expand(ni_buf_pool_t *p_buffer_pool)
{
  if (!p_buffer_pool)
    return nullptr;
  for (int i = 0; i < NI_DEC_FRAME_BUF_POOL_GROW; i++)
  {
    if (!ni_buf_pool_allocate_buffer(p_buffer_pool, static_cast<int>(p_buffer_pool->buf_size)))
    {
      ni_log(NI_LOG_FATAL, "FATAL: Failed to expand ni_buf_pool buffer: %p, current size: %u\n",
             static_cast<void *>(p_buffer_pool), p_buffer_pool->number_of_buffers);
      return nullptr;
    }
  }
  p_buffer_pool->number_of_buffers += NI_DEC_FRAME_BUF_POOL_GROW;
  // The returned entry is still on the free list. It tells the caller that the growth worked and
  // must not be used as a buffer until it has been taken through ni_buf_pool_get_buffer.
  return p_buffer_pool->p_free_head;
}

extern "C" NI_API ni_buf_t *ni_buf_pool_get_buffer(ni_buf_pool_t *p_buffer_pool)
{
  if (!p_buffer_pool)
    return nullptr;
  // The test for an empty list, the growth and the move to the used list all happen under one
  // lock, so two threads can't be handed the same entry.
  ni_pthread_mutex_lock(&p_buffer_pool->mutex);
  if (!p_buffer_pool->p_free_head)
  {
    ni_log(NI_LOG_INFO, "Expanding dec fme buffer_pool from %u to %u\n",
           p_buffer_pool->number_of_buffers,
           p_buffer_pool->number_of_buffers + NI_DEC_FRAME_BUF_POOL_GROW);
    if (!ni_buf_pool_expand(p_buffer_pool))
    {
      ni_pthread_mutex_unlock(&p_buffer_pool->mutex);
      return nullptr;
    }
  }
  // Entries leave at the head and come back at the tail, so the one that has been free longest is
  // reused first.
  ni_buf_t *p_buf = p_buffer_pool->p_free_head;
  buf_list_unlink(&p_buffer_pool->p_free_head, &p_buffer_pool->p_free_tail, p_buf);
  buf_list_append(&p_buffer_pool->p_used_head, &p_buffer_pool->p_used_tail, p_buf);
  ni_pthread_mutex_unlock(&p_buffer_pool->mutex);
  ni_log(NI_LOG_DEBUG, "%s ptr %p  buf %p\n", __func__, p_buf->buf, static_cast<void *>(p_buf));
  return p_buf;
}

extern "C" NI_API void ni_buf_pool_return_buffer(ni_buf_t *buf, ni_buf_pool_t *p_buffer_pool)
{
  // The entry's own owner link decides: a caller's copy of the pool pointer
  // may be stale once the pool has been freed.
  (void)p_buffer_pool;
  // A null entry is ignored, so callers needn't test for it.
  if (!buf)
    return;
  ni_log(NI_LOG_DEBUG, "%s ptr %p  buf %p\n", __func__, buf->buf, static_cast<void *>(buf));
  // The owner mutex is taken before the pool mutex, the same order as in
  // ni_dec_fme_buffer_pool_free. Swapping the order in one of the two could leave both threads
  // waiting on each other.
  pthread_mutex_lock(&g_pool_owner_mutex);
  ni_buf_pool_t *p_pool = buf->pool;
  if (p_pool)
  {
    ni_pthread_mutex_lock(&p_pool->mutex);
    // The entry has to be on the used list here, which means it came from ni_buf_pool_get_buffer
    // and has been returned once only. Nothing checks this.
    buf_list_unlink(&p_pool->p_used_head, &p_pool->p_used_tail, buf);
    buf_list_append(&p_pool->p_free_head, &p_pool->p_free_tail, buf);
    ni_pthread_mutex_unlock(&p_pool->mutex);
  }
  else
  {
    ni_log(NI_LOG_DEBUG, "%s: pool already freed, self destroy\n", __func__);
    // The pool went away while this entry was still out. Its list links are stale by now and
    // aren't read; the last holder simply frees the memory.
    free_buf_entry(buf);
  }
  pthread_mutex_unlock(&g_pool_owner_mutex);
}

// Frees the pool and its free entries at once, but leaves entries in use to their holders. With 20
// entries of which 3 are still out, 17 are freed here and the other 3 are freed one by one in
// ni_buf_pool_return_buffer.
extern "C" NI_API void ni_dec_fme_buffer_pool_free(ni_buf_pool_t *p_buffer_pool)
{
  if (!p_buffer_pool)
  {
    ni_log(NI_LOG_INFO, "%s: NOT allocated\n", __func__);
    return;
  }
  pthread_mutex_lock(&g_pool_owner_mutex);
  ni_pthread_mutex_lock(&p_buffer_pool->mutex);
  // Clearing the owner link detaches each used entry. This must be done before the pool is
  // released, as a later return decides by that link alone whether there are still lists to
  // update.
  for (ni_buf_t *p = p_buffer_pool->p_used_head; p; p = p->p_next)
  {
    ni_log(NI_LOG_DEBUG, "Release ownership of ptr %p buf %p\n", p->buf, static_cast<void *>(p));
    p->pool = nullptr;
  }
  p_buffer_pool->p_used_head = p_buffer_pool->p_used_tail = nullptr;
  ni_pthread_mutex_unlock(&p_buffer_pool->mutex);
  pthread_mutex_unlock(&g_pool_owner_mutex);

  int count = 0;
  // The free list is walked without a lock. Returns can no longer reach this pool, but no other
  // thread may still be taking entries from it.
  ni_buf_t *p = p_buffer_pool->p_free_head;
  while (p)
  {
    // The next link is read first because the entry is gone after the call.
    ni_buf_t *p_next = p->p_next;
    free_buf_entry(p);
    count++;
    p = p_next;
  }
  // A lower count is normal when entries are still in use, so both outcomes are logged at debug
  // level only.
  if (static_cast<uint32_t>(count) == p_buffer_pool->number_of_buffers)
    ni_log(NI_LOG_DEBUG, "%s all buffers freed: %d.\n", __func__, count);
  else
    ni_log(NI_LOG_DEBUG, "%s free %d  != number_of_buffers %u\n", __func__, count,
           p_buffer_pool->number_of_buffers);
  ni_pthread_mutex_destroy(&p_buffer_pool->mutex);
  std::free(p_buffer_pool);
}

extern "C" NI_API int ni_dec_fme_buffer_pool_initialize(ni_session_context_t *p_ctx,
                                                        int32_t number_of_buffers, int width,
                                                        int height, int codec_flag, int factor)
{
  (void)codec_flag;
  // Sizes come from the device's stream information: bound them before they
  // size some twenty page-aligned buffers.
  if (!p_ctx || number_of_buffers < 1 || (factor != 1 && factor != 2) || width < 1 ||
      width > NI_MAX_FRAME_DIMENSION || height < 1 || height > NI_MAX_FRAME_DIMENSION)
  {
    ni_log(NI_LOG_ERROR,
           "ERROR: %s(): invalid parameters, entries %d, resolution %dx%d, factor %d\n",
           __func__, number_of_buffers, width, height, factor);
    return NI_RETCODE_FAILURE;
  }
  const uint32_t entry_size =
    static_cast<uint32_t>(ni_dec_frame_pool_entry_size(width, height, factor));

  if (p_ctx->dec_fme_buf_pool)
  {
    ni_buf_pool_t *p_old = p_ctx->dec_fme_buf_pool;
    ni_log(NI_LOG_DEBUG, "Warning init dec_fme Buf pool already with size %u\n",
           p_old->number_of_buffers);
    // A pool whose buffers are large enough is kept as it is, even if the requested number of
    // entries differs. Only a larger entry size leads to a new pool, so a drop in resolution costs
    // no allocation.
    if (p_old->buf_size >= entry_size)
    {
      ni_log(NI_LOG_INFO,
             "INFO resolution %dx%d memory buffer size %u <= %u (existing buffer size), "
             "continue !\n",
             width, height, entry_size, p_old->buf_size);
      return NI_RETCODE_SUCCESS;
    }
    ni_log(NI_LOG_INFO,
           "Warning resolution %dx%d memory buffer size %u > %u (existing buffer size), "
           "re-allocating !\n",
           width, height, entry_size, p_old->buf_size);
    // The context forgets the old pool before it is freed. If an allocation below fails, the
    // context then holds null and not a pointer to released memory. Entries of the old pool that
    // are still in use remain valid for their holders.
    p_ctx->dec_fme_buf_pool = nullptr;
    ni_dec_fme_buffer_pool_free(p_old);
  }

  // Zeroed memory gives empty free and used lists, as the append helpers expect.
  auto *p_pool = static_cast<ni_buf_pool_t *>(std::calloc(1, sizeof(ni_buf_pool_t)));
  if (!p_pool)
  {
    ni_log(NI_LOG_ERROR, "Error alloc for dec fme buf pool\n");
    return NI_RETCODE_FAILURE;
  }
  if (ni_pthread_mutex_init(&p_pool->mutex) != 0)
  {
    ni_log(NI_LOG_ERROR, "Error alloc for dec fme buf pool\n");
    std::free(p_pool);
    return NI_RETCODE_FAILURE;
  }
  p_ctx->dec_fme_buf_pool = p_pool;
  p_pool->number_of_buffers = static_cast<uint32_t>(number_of_buffers);
  p_pool->buf_size = entry_size;
  ni_log(NI_LOG_DEBUG, "ni_dec_fme_buffer_pool_initialize: entries %d  entry size %d\n",
         number_of_buffers, static_cast<int>(entry_size));

  for (int i = 0; i < number_of_buffers; i++)
  {
    if (!ni_buf_pool_allocate_buffer(p_pool, static_cast<int>(entry_size)))
    {
      // A partly filled pool is withdrawn from the context and freed. No entry has been handed out
      // yet, so all those made so far are on the free list and go with it.
      p_ctx->dec_fme_buf_pool = nullptr;
      ni_dec_fme_buffer_pool_free(p_pool);
      return NI_RETCODE_FAILURE;
    }
  }
  return NI_RETCODE_SUCCESS;
}

// ---- queue-node pool ------------------------------------------------------

extern "C" NI_API ni_queue_buffer_t *ni_buffer_pool_allocate_buffer(
  ni_buffer_pool_t *p_buffer_pool)
{
  if (!p_buffer_pool)
    return nullptr;
  auto *p = static_cast<ni_queue_buffer_t *>(std::calloc(1, sizeof(ni_queue_buffer_t)));
  if (!p)
    return nullptr;
  // Unlike the frame-buffer pool, this one takes no lock in any of its functions, so callers have
  // to keep threads from using the same pool at the same time.
  node_list_append(&p_buffer_pool->p_free_head, &p_buffer_pool->p_free_tail, p);
  return p;
}

extern "C" NI_API ni_queue_buffer_t *ni_buffer_pool_expand(ni_buffer_pool_t *p_buffer_pool)
{
  if (!p_buffer_pool)
    return nullptr;
  for (int i = 0; i < NI_QUEUE_POOL_GROW_NODES; i++)
  {
    if (!ni_buffer_pool_allocate_buffer(p_buffer_pool))
    {
      ni_log(NI_LOG_FATAL, "FATAL ERROR: Failed to allocate pool buffer for pool :%p\n",
             static_cast<void *>(p_buffer_pool));
      return nullptr;
    }
  }
  p_buffer_pool->number_of_buffers += NI_QUEUE_POOL_GROW_NODES;
  // As in ni_buf_pool_expand, the node returned is still on the free list and serves as a sign of
  // success.
  return p_buffer_pool->p_free_head;
}

extern "C" NI_API ni_queue_buffer_t *ni_buffer_pool_get_queue_buffer(
  ni_buffer_pool_t *p_buffer_pool)
{
  if (!p_buffer_pool)
    return nullptr;
  // Growth happens on demand, so a pool created with zero nodes also works: its first request adds
  // NI_QUEUE_POOL_GROW_NODES.
  if (!p_buffer_pool->p_free_head)
  {
    ni_log(NI_LOG_INFO, "Expanding p_buffer_pool from %u to %u \n",
           p_buffer_pool->number_of_buffers,
           p_buffer_pool->number_of_buffers + NI_QUEUE_POOL_GROW_NODES);
    if (!ni_buffer_pool_expand(p_buffer_pool))
      return nullptr;
  }
  ni_queue_buffer_t *p = p_buffer_pool->p_free_head;
  node_list_unlink(&p_buffer_pool->p_free_head, &p_buffer_pool->p_free_tail, p);
  // The time of taking the node is the age that ni_timestamp_scan_cleanup measures. It is set on
  // each reuse, so a recycled node doesn't appear old.
  p->check_timestamp = time(nullptr);
  node_list_append(&p_buffer_pool->p_used_head, &p_buffer_pool->p_used_tail, p);
  return p;
}

extern "C" NI_API void ni_buffer_pool_return_buffer(ni_queue_buffer_t *buf,
                                                    ni_buffer_pool_t *p_buffer_pool)
{
  if (!buf || !p_buffer_pool)
    return;
  // The node must already be out of its queue, because only the pool links change here. A node
  // still queued would be handed out again and have its queue links overwritten.
  node_list_unlink(&p_buffer_pool->p_used_head, &p_buffer_pool->p_used_tail, buf);
  node_list_append(&p_buffer_pool->p_free_head, &p_buffer_pool->p_free_tail, buf);
}

extern "C" NI_API void ni_buffer_pool_free(ni_buffer_pool_t *p_buffer_pool)
{
  ni_log(NI_LOG_TRACE, "%s: enter.\n", __func__);
  if (!p_buffer_pool)
  {
    ni_log(NI_LOG_INFO, "%s: NOT allocated\n", __func__);
    return;
  }
  int count = 0;
  // Used nodes are freed as well, unlike in the frame-buffer pool. Queues still holding nodes of
  // this pool would point to freed memory, so they have to be emptied with ni_queue_free first.
  for (ni_queue_buffer_t *p_head : {p_buffer_pool->p_free_head, p_buffer_pool->p_used_head})
  {
    while (p_head)
    {
      ni_queue_buffer_t *p_next = p_head->p_next_buffer;
      std::free(p_head);
      count++;
      p_head = p_next;
    }
  }
  if (static_cast<uint32_t>(count) == p_buffer_pool->number_of_buffers)
    ni_log(NI_LOG_DEBUG, "p_buffer_pool freed %d buffers.\n", count);
  else
    ni_log(NI_LOG_ERROR, "??? freed %d != number_of_buffers %u\n", count,
           p_buffer_pool->number_of_buffers);
  std::free(p_buffer_pool);
}

extern "C" NI_API int ni_buffer_pool_initialize(ni_session_context_t *p_ctx,
                                                int number_of_buffers)
{
  if (!p_ctx || number_of_buffers < 0)
    return NI_RETCODE_FAILURE;
  // An existing pool is left untouched and reported as a failure. ni_queue_init depends on this
  // when several queues share the pool of one session, and ignores the result.
  if (p_ctx->buffer_pool)
  {
    ni_log(NI_LOG_DEBUG, "Warn init Buf pool already with size %u\n",
           p_ctx->buffer_pool->number_of_buffers);
    return NI_RETCODE_FAILURE;
  }
  auto *p_pool = static_cast<ni_buffer_pool_t *>(std::calloc(1, sizeof(ni_buffer_pool_t)));
  if (!p_pool)
  {
    ni_log(NI_LOG_ERROR, "Error alloc for pool\n");
    return NI_RETCODE_FAILURE;
  }
  p_ctx->buffer_pool = p_pool;
  p_pool->number_of_buffers = static_cast<uint32_t>(number_of_buffers);
  for (int i = 0; i < number_of_buffers; i++)
  {
    if (!ni_buffer_pool_allocate_buffer(p_pool))
    {
      p_ctx->buffer_pool = nullptr;
      ni_buffer_pool_free(p_pool);
      return NI_RETCODE_FAILURE;
    }
  }
  return NI_RETCODE_SUCCESS;
}

// ---- queues ---------------------------------------------------------------

extern "C" NI_API int ni_queue_init(ni_session_context_t *p_ctx, ni_queue_t *p_queue,
                                    const char *name)
{
  if (!p_queue || !name)
    return NI_RETCODE_INVALID_PARAM;
  // At most size minus one characters are requested, which leaves room for the terminator.
  ni_strncpy(p_queue->name, sizeof(p_queue->name), name, sizeof(p_queue->name) - 1);
  // The second table of a session finds the node pool already made.
  ni_buffer_pool_initialize(p_ctx, NI_QUEUE_POOL_INITIAL_NODES);
  p_queue->count = 0;
  p_queue->p_first = nullptr;
  p_queue->p_last = nullptr;
  return NI_RETCODE_SUCCESS;
}

extern "C" NI_API int ni_queue_push(ni_buffer_pool_t *p_buffer_pool, ni_queue_t *p_queue,
                                    uint64_t frame_info, int64_t timestamp)
{
  if (!p_queue)
  {
    ni_log(NI_LOG_ERROR, "%s: error, null pointer parameters passed\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  // A null pool also yields null here, so a session whose node pool could not be made gets the
  // memory error on its first push.
  ni_queue_buffer_t *p = ni_buffer_pool_get_queue_buffer(p_buffer_pool);
  if (!p)
  {
    ni_log(NI_LOG_ERROR, "%s: error, cannot allocate memory\n", __func__);
    return NI_RETCODE_ERROR_MEM_ALOC;
  }
  p->timestamp = timestamp;
  p->frame_info = frame_info;
  p->p_next = nullptr;
  p->p_prev = p_queue->p_last;
  if (p_queue->p_last)
    p_queue->p_last->p_next = p;
  else
    p_queue->p_first = p;
  p_queue->p_last = p;
  p_queue->count++;

  // The new entry is linked before the limit is tested, so it is the oldest one that gives way.
  // The count therefore goes one above NI_MAX_QUEUE_ENTRIES for a moment and then back to it.
  if (p_queue->count > NI_MAX_QUEUE_ENTRIES)
  {
    ni_log(NI_LOG_DEBUG, "%s: queue overflow, remove oldest entry, count=%u\n", __func__,
           p_queue->count);
    ni_queue_buffer_t *p_oldest = p_queue->p_first;
    queue_unlink(p_queue, p_oldest);
    ni_buffer_pool_return_buffer(p_oldest, p_buffer_pool);
  }
  return NI_RETCODE_SUCCESS;
}

// Undoes the latest push. An older entry which that push evicted because the queue was full
// doesn't come back.
void ni_queue_drop_last(ni_queue_t *p_queue, ni_buffer_pool_t *p_buffer_pool)
{
  ni_queue_buffer_t *last = p_queue ? p_queue->p_last : nullptr;
  if (!last)
    return;
  queue_unlink(p_queue, last);
  ni_buffer_pool_return_buffer(last, p_buffer_pool);
}

extern "C" NI_API int ni_queue_pop_threshold(ni_queue_t *p_queue, uint32_t frame_info,
                                             int64_t *p_timestamp, int32_t threshold,
                                             int32_t print, ni_buffer_pool_t *p_buffer_pool)
{
  if (!p_queue || !p_timestamp)
  {
    ni_log(NI_LOG_ERROR, "%s: error, null pointer parameters passed\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (!p_queue->p_first)
  {
    ni_log(NI_LOG_DEBUG, "%s: queue is empty...\n", __func__);
    return NI_RETCODE_FAILURE;
  }

  ni_queue_buffer_t *p_found = nullptr;
  int iterations = 0;
  // A single entry is taken whatever its key, so the threshold has no effect in this case.
  if (p_queue->count == 1)
  {
    p_found = p_queue->p_first;
  }
  else
  {
    // The first entry within the threshold wins, in order of pushing, even if a later one is
    // closer. Across a key wrap, a request for 5 against a stored 0xFFFFFFFE gives a difference of
    // 7, which matches with a threshold of 7 or more.
    for (ni_queue_buffer_t *p = p_queue->p_first; p; p = p->p_next)
    {
      // Keys wrap in 32 bits: the difference is read as a signed 32-bit value
      // and its magnitude taken in 64 bits, so INT32_MIN stays well defined.
      const int64_t diff =
        static_cast<int32_t>(frame_info - static_cast<uint32_t>(p->frame_info));
      if ((diff < 0 ? -diff : diff) <= static_cast<int64_t>(threshold))
      {
        p_found = p;
        break;
      }
      iterations++;
    }
  }
  if (print)
    ni_log(NI_LOG_DEBUG, "%s %s %d iterations ..\n", __func__, p_queue->name, iterations);
  // Without a match the queue stays as it was and *p_timestamp isn't written.
  if (!p_found)
    return NI_RETCODE_FAILURE;

  *p_timestamp = p_found->timestamp;
  queue_unlink(p_queue, p_found);
  ni_buffer_pool_return_buffer(p_found, p_buffer_pool);
  return NI_RETCODE_SUCCESS;
}

extern "C" NI_API int ni_queue_print(ni_queue_t *p_queue)
{
  if (!p_queue)
    return NI_RETCODE_SUCCESS;
  ni_log(NI_LOG_DEBUG, "Queue [%s] Count: %u\n", p_queue->name, p_queue->count);
  ni_log(NI_LOG_DEBUG, "\nForward:\n");
  ni_log(NI_LOG_DEBUG, "%s enter: p_first=%p, p_last=%p, count=%u, temp=%p\n", __func__,
         static_cast<void *>(p_queue->p_first), static_cast<void *>(p_queue->p_last),
         p_queue->count, static_cast<void *>(p_queue->p_first));
  for (ni_queue_buffer_t *p = p_queue->p_first; p; p = p->p_next)
  {
    // The format yields 19 characters for a four-digit year, which fits with its terminator. If
    // the conversion to local time fails, the text stays empty.
    char when[32] = "";
    struct tm tm_buf;
    if (ni_localtime(&tm_buf, &p->check_timestamp))
      strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm_buf);
    ni_log(NI_LOG_TRACE, " %s [%ld, %ld]", when, static_cast<long>(p->timestamp),
           static_cast<long>(p->frame_info));
  }
  ni_log(NI_LOG_TRACE, "\nBackward:");
  for (ni_queue_buffer_t *p = p_queue->p_last; p; p = p->p_prev)
    ni_log(NI_LOG_TRACE, " [%ld, %ld]\n", static_cast<long>(p->timestamp),
           static_cast<long>(p->frame_info));
  return NI_RETCODE_SUCCESS;
}

extern "C" NI_API int ni_queue_free(ni_queue_t *p_queue, ni_buffer_pool_t *p_buffer_pool)
{
  if (!p_queue)
    return NI_RETCODE_SUCCESS;
  ni_log(NI_LOG_DEBUG, "Entries before clean up: \n");
  ni_queue_print(p_queue);
  int cleaned = 0;
  ni_queue_buffer_t *p = p_queue->p_first;
  while (p)
  {
    // The successor is saved before the queue links are cleared. The pool's links are separate, so
    // clearing these doesn't disturb the return that follows.
    ni_queue_buffer_t *p_next = p->p_next;
    p->p_prev = p->p_next = nullptr;
    ni_buffer_pool_return_buffer(p, p_buffer_pool);
    cleaned++;
    p = p_next;
  }
  ni_log(NI_LOG_DEBUG, "Entries cleaned up at ni_queue_free: %d, count: %u\n", cleaned,
         p_queue->count);
  p_queue->count = 0;
  p_queue->p_first = nullptr;
  p_queue->p_last = nullptr;
  return NI_RETCODE_SUCCESS;
}

// ---- timestamp tables -----------------------------------------------------

extern "C" NI_API int ni_timestamp_init(ni_session_context_t *p_ctx,
                                        ni_timestamp_table_t **pp_table, const char *name)
{
  ni_log(NI_LOG_TRACE, "%s: enter\n", __func__);
  if (!p_ctx || !pp_table || !name)
    return NI_RETCODE_INVALID_PARAM;
  if (*pp_table)
  {
    ni_log(NI_LOG_DEBUG, "%s: previously allocated, reallocating now\n", __func__);
    // The old table's nodes go back to the session's pool before the table is freed, because the
    // queue head that leads to them lies inside the table.
    ni_queue_free(&(*pp_table)->list, p_ctx->buffer_pool);
    std::free(*pp_table);
    *pp_table = nullptr;
  }
  ni_log(NI_LOG_DEBUG, "%s: Malloc\n", __func__);
  auto *p_table =
    static_cast<ni_timestamp_table_t *>(std::calloc(1, sizeof(ni_timestamp_table_t)));
  if (!p_table)
    return NI_RETCODE_ERROR_MEM_ALOC;
  // This also creates the session's node pool if there is none yet. The result isn't looked at: a
  // missing pool shows up at the first ni_timestamp_register.
  ni_queue_init(p_ctx, &p_table->list, name);
  *pp_table = p_table;
  ni_log(NI_LOG_DEBUG, "%s: success\n", __func__);
  return NI_RETCODE_SUCCESS;
}

extern "C" NI_API int ni_timestamp_register(ni_buffer_pool_t *p_buffer_pool,
                                            ni_timestamp_table_t *p_table, int64_t timestamp,
                                            uint64_t data_info)
{
  // A null table is passed on as a null queue, which ni_queue_push rejects with its own message.
  int rc = ni_queue_push(p_buffer_pool, p_table ? &p_table->list : nullptr, data_info, timestamp);
  if (rc != NI_RETCODE_SUCCESS)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s: FAILED\n", __func__);
    return rc;
  }
  ni_log(NI_LOG_DEBUG, "%s: success\n", __func__);
  return NI_RETCODE_SUCCESS;
}

extern "C" NI_API int ni_timestamp_get_with_threshold(ni_timestamp_table_t *p_table,
                                                      uint32_t frame_info,
                                                      int64_t *p_timestamp, int32_t threshold,
                                                      int32_t print,
                                                      ni_buffer_pool_t *p_buffer_pool)
{
  return ni_queue_pop_threshold(p_table ? &p_table->list : nullptr, frame_info, p_timestamp,
                                threshold, print, p_buffer_pool);
}

extern "C" NI_API void ni_timestamp_scan_cleanup(ni_timestamp_table_t *pts_list,
                                                 ni_timestamp_table_t *dts_list,
                                                 ni_buffer_pool_t *p_buffer_pool)
{
  // Only the decode-time table collects entries of frames that never come out.
  if (!pts_list || !dts_list)
    return;
  const time_t now = time(nullptr);
  ni_queue_t *p_queue = &dts_list->list;
  // Nodes are stamped when taken and appended at the tail, so the oldest is at the front and the
  // scan can stop at the first one young enough. The comparison is strict: an age of 30 seconds
  // stays, 31 goes.
  while (p_queue->p_first && now - p_queue->p_first->check_timestamp > NI_TIMESTAMP_MAX_AGE_SECONDS)
  {
    ni_queue_buffer_t *p = p_queue->p_first;
    queue_unlink(p_queue, p);
    ni_buffer_pool_return_buffer(p, p_buffer_pool);
  }
}
