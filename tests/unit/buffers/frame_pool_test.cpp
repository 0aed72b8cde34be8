// Decoder frame-buffer pool: sizing, lending, growth and release.
#include "alloc_failure.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Exercises the decoder frame-buffer pool through a session context: it is made by
// ni_dec_fme_buffer_pool_initialize, lent from directly or through frames, then freed. Entries
// move between the lists at p_free_head and p_used_head, and the tests compare list lengths with
// number_of_buffers and with the captured log lines. A holder owns the context and whatever pool
// the context points to at scope end. A test that frees the pool itself must therefore null
// dec_fme_buf_pool, or the holder would free it twice.
struct ctx_holder
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ~ctx_holder()
  {
    // The pool pointer is read out of the context, so the pool goes before the context. Null is
    // accepted here, which covers tests where no pool was made.
    ni_dec_fme_buffer_pool_free(ctx->dec_fme_buf_pool);
    ni_device_session_context_free(ctx);
  }
};

// Counts by following p_next to null, so an empty list gives 0.
size_t list_length(const ni_buf_t *p)
{
  size_t n = 0;
  for (; p; p = p->p_next)
    n++;
  return n;
}

// One context goes through three sizes: a first pool, a smaller picture that keeps it, and a
// larger one that replaces it.
TEST(FramePool, EntrySizeFollowsThePictureAndSequenceChanges)
{
  ctx_holder h;
  log_capture logs;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 20, 1920, 1080, 0, 1));
  ni_buf_pool_t *pool = h.ctx->dec_fme_buf_pool;
  ASSERT_NE(nullptr, pool);
  // The bare 4:2:0 picture would be 1920 x 1080 x 3/2 = 3110400 bytes, so an entry is larger than
  // the picture alone.
  EXPECT_EQ(3194880u, pool->buf_size);
  EXPECT_EQ(20u, pool->number_of_buffers);
  EXPECT_EQ(20u, list_length(pool->p_free_head));
  EXPECT_TRUE(logs.contains("ni_dec_fme_buffer_pool_initialize: entries 20  entry size 3194880\n"));

  // 1280x720 needs 1396736 bytes, which fits the existing 3194880, so the same pool object must
  // stay.
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 20, 1280, 720, 0, 1));
  EXPECT_EQ(pool, h.ctx->dec_fme_buf_pool);
  EXPECT_TRUE(logs.contains("INFO resolution 1280x720 memory buffer size 1396736 <= 3194880 (existing buffer size), continue !\n"));

  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 20, 3840, 2160, 0, 1));
  // The new pointer is not compared with the old one, because the allocator may hand out the same
  // address again. The new buf_size shows the replacement.
  EXPECT_NE(nullptr, h.ctx->dec_fme_buf_pool);
  EXPECT_EQ(12455936u, h.ctx->dec_fme_buf_pool->buf_size);
  EXPECT_TRUE(logs.contains("re-allocating !\n"));
}

TEST(FramePool, SizesFromTheDeviceAreBoundedFirst)
{
  struct row
  {
    int entries, w, h, factor;
  };
  // Each row spoils one argument of the valid request 20, 1920, 1080, 1, so a refusal can be
  // pinned to that argument.
  for (const row r : {row{20, 0, 1080, 1}, row{20, 1920, 0, 1}, row{20, 8193, 1080, 1},
                      row{20, 1920, 65535, 1}, row{20, 1920, 1080, 3}, row{0, 1920, 1080, 1},
                      row{-1, 1920, 1080, 1}})
  {
    ctx_holder h;
    EXPECT_EQ(-1, ni_dec_fme_buffer_pool_initialize(h.ctx, r.entries, r.w, r.h, 0, r.factor));
    EXPECT_EQ(nullptr, h.ctx->dec_fme_buf_pool);
  }
  EXPECT_EQ(-1, ni_dec_fme_buffer_pool_initialize(nullptr, 20, 64, 64, 0, 1));
}

TEST(FramePool, FailedCreationLeavesNoPool)
{
  struct row
  {
    const char *what;
    int existing_width; // 0: no pool before
    // Number of allocations let through before they start to fail.
    int succeed_first;
  };
  const row rows[] = {
    {"first entry fails", 0, 0},
    {"a later entry fails", 0, 3},
    {"the larger replacement fails", 640, 0},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    ctx_holder h;
    if (r.existing_width)
    {
      ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 2, r.existing_width, 360, 0, 1));
    }
    // Set up after the optional 640x360 pool so that its creation succeeds. In that third case the
    // old pool must be gone too, not left behind at its smaller size.
    alloc_failure fail(r.succeed_first);
    EXPECT_EQ(-1, ni_dec_fme_buffer_pool_initialize(h.ctx, 20, 1920, 1080, 0, 1));
    EXPECT_EQ(nullptr, h.ctx->dec_fme_buf_pool);
  }
}

// The pool's single entry is lent, so the next request has to expand. Five new entries succeed and
// the sixth fails.
TEST(FramePool, PartialExpansionYieldsNothingAndKeepsWhatItMade)
{
  ctx_holder h;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 1, 64, 64, 0, 1));
  ni_buf_pool_t *pool = h.ctx->dec_fme_buf_pool;
  ni_buf_t *held = ni_buf_pool_get_buffer(pool);
  ASSERT_NE(nullptr, held);
  log_capture logs;
  {
    alloc_failure fail(5);
    // The caller gets null even though five new entries now sit on the free list.
    EXPECT_EQ(nullptr, ni_buf_pool_get_buffer(pool));
  }
  EXPECT_EQ(1u, logs.count("FATAL: Failed to expand ni_buf_pool buffer: "));
  // The count is raised only by a full expansion, so it stays 1 while the free list holds 5, then
  // 6 once the lent entry is back.
  EXPECT_EQ(1u, pool->number_of_buffers);
  EXPECT_EQ(5u, list_length(pool->p_free_head));
  ni_buf_pool_return_buffer(held, pool);
  EXPECT_EQ(6u, list_length(pool->p_free_head));
}

TEST(FramePool, EmptyFreeListGrowsByTwenty)
{
  ctx_holder h;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 2, 64, 64, 0, 1));
  ni_buf_pool_t *pool = h.ctx->dec_fme_buf_pool;
  log_capture logs;
  std::vector<ni_buf_t *> held;
  // The first two requests empty the pool and the third adds 20 entries: 22 in total, 3 used and
  // 19 free.
  for (int i = 0; i < 3; i++)
    held.push_back(ni_buf_pool_get_buffer(pool));
  for (ni_buf_t *b : held)
    ASSERT_NE(nullptr, b);
  EXPECT_EQ(22u, pool->number_of_buffers);
  EXPECT_EQ(1u, logs.count("Expanding dec fme buffer_pool from 2 to 22\n"));
  EXPECT_EQ(3u, list_length(pool->p_used_head));
  EXPECT_EQ(19u, list_length(pool->p_free_head));
  // Taking and giving back reuses the same entries without growth.
  for (ni_buf_t *b : held)
    ni_buf_pool_return_buffer(b, pool);
  // With free entries at hand, a hundred take-and-return pairs must not grow the pool.
  for (int i = 0; i < 100; i++)
    ni_buf_pool_return_buffer(ni_buf_pool_get_buffer(pool), pool);
  EXPECT_EQ(22u, pool->number_of_buffers);
  EXPECT_EQ(22u, list_length(pool->p_free_head));
  EXPECT_EQ(nullptr, pool->p_used_head);
  EXPECT_EQ(nullptr, ni_buf_pool_get_buffer(nullptr));
  ni_buf_pool_return_buffer(nullptr, pool);
}

// Two of four entries are still lent when the pool is freed. Those two must outlive it and be
// destroyed when their frames are freed.
TEST(FramePool, EntriesLentAtFreeFreeThemselvesOnReturn)
{
  ctx_holder h;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 4, 640, 360, 0, 1));
  ni_buf_pool_t *pool = h.ctx->dec_fme_buf_pool;
  ni_frame_t a{}, b{};
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(pool, &a, 1, 640, 360, 1, 1, 1));
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(pool, &b, 1, 640, 360, 1, 1, 0));
  log_capture logs;
  ni_dec_fme_buffer_pool_free(pool);
  // Keeps the holder's destructor from freeing the pool a second time.
  h.ctx->dec_fme_buf_pool = nullptr;
  EXPECT_TRUE(logs.contains("ni_dec_fme_buffer_pool_free free 2  != number_of_buffers 4\n"));
  EXPECT_EQ(2u, logs.count("Release ownership of ptr"));
  // The cleared back pointer is what tells a later return that there is no pool to go back to.
  EXPECT_EQ(nullptr, a.dec_buf->pool);
  // Freed pool: the frames' entries go by themselves (ASan/LSan check).
  EXPECT_EQ(0, ni_decoder_frame_buffer_free(&a));
  EXPECT_EQ(0, ni_decoder_frame_buffer_free(&b));
  EXPECT_EQ(2u, logs.count("ni_buf_pool_return_buffer: pool already freed, self destroy\n"));
  ni_dec_fme_buffer_pool_free(nullptr);
  EXPECT_TRUE(logs.contains("ni_dec_fme_buffer_pool_free: NOT allocated\n"));
}

TEST(FramePool, AllBuffersFreedWhenNoneIsLent)
{
  ctx_holder h;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 3, 64, 64, 0, 2));
  log_capture logs;
  ni_dec_fme_buffer_pool_free(h.ctx->dec_fme_buf_pool);
  h.ctx->dec_fme_buf_pool = nullptr;
  EXPECT_TRUE(logs.contains("ni_dec_fme_buffer_pool_free all buffers freed: 3.\n"));
}

// Eight threads each return one entry while the main thread frees the pool. An entry may go back
// to the pool first or destroy itself afterwards; both orders are valid, so no outcome is
// asserted.
TEST(FramePool, ReturnsFromOtherThreadsRaceThePoolFree)
{
  for (int round = 0; round < 20; round++)
  {
    ni_session_context_t *ctx = ni_device_session_context_alloc_init();
    ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(ctx, 8, 64, 64, 0, 1));
    ni_buf_pool_t *pool = ctx->dec_fme_buf_pool;
    // The vector is never resized after this, so the references captured by the threads stay valid
    // until the joins.
    std::vector<ni_frame_t> frames(8);
    for (auto &f : frames)
      ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(pool, &f, 1, 64, 64, 1, 1, 1));
    std::vector<std::thread> threads;
    for (auto &f : frames)
      threads.emplace_back([&f] { ni_decoder_frame_buffer_free(&f); });
    ni_dec_fme_buffer_pool_free(pool);
    ctx->dec_fme_buf_pool = nullptr;
    for (auto &t : threads)
      t.join();
    ni_device_session_context_free(ctx);
  }
}

} // namespace
