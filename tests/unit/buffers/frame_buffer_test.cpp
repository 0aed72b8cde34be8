// Frame records: decoded-frame layout, encoder copy frames and the frees.
#include "alloc_failure.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A pooled session context, freed with its pools.
struct ctx_holder
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ~ctx_holder()
  {
    // The pool goes first, because its pointer is read from the context that the next line frees.
    ni_dec_fme_buffer_pool_free(ctx->dec_fme_buf_pool);
    ni_device_session_context_free(ctx);
  }
};

bool page_aligned(const void *p)
{
  return reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) == 0;
}

// One picture size with the sizes the decoder frame must get. The tests with and without memory
// share these rows, so both paths must agree.
struct dec_layout_row
{
  // factor is the bytes per sample, 1 or 2; planar chooses two chroma planes over one interleaved
  // plane.
  int w, h, factor, planar;
  // Counted in samples: 257 wide with 2 bytes is 514 bytes, rounded up to 640, which gives 320.
  uint32_t stride;              // video_width afterwards
  uint32_t len0, len1, len2;    // data_len[0..2]
  uint32_t buffer_size;
};

// Typed from the layout rules: strides rounded up to 128 bytes, trailer
// reserve 1128 rounded to a page, then 12288.
const dec_layout_row k_dec_layouts[] = {
  {1920, 1080, 1, 1, 1920, 2073600, 552960, 552960, 3194880},
  {1920, 1080, 1, 0, 1920, 2073600, 1036800, 0, 3125248},
  {1920, 1080, 2, 1, 1920, 4147200, 1036800, 1036800, 6238208},
  {1920, 1080, 2, 0, 1920, 4147200, 2073600, 0, 6238208},
  {1280, 720, 1, 0, 1280, 921600, 460800, 0, 1396736},
  {1280, 720, 1, 1, 1280, 921600, 230400, 230400, 1396736},
  {176, 144, 1, 1, 256, 36864, 9216, 9216, 69632},
  {257, 144, 1, 1, 384, 55296, 9216, 9216, 90112},
  {257, 144, 1, 0, 384, 55296, 27648, 0, 98304},
  {257, 144, 2, 1, 320, 92160, 18432, 18432, 143360},
  {257, 144, 2, 0, 320, 92160, 46080, 0, 155648},
  {33, 33, 2, 1, 64, 4224, 2048, 2048, 24576},
  {33, 33, 1, 0, 128, 4224, 2048, 0, 20480},
  {1, 1, 1, 1, 128, 128, 0, 0, 16384},
};

TEST(DecoderFrameLayout, WithoutMemorySetsSizesOnly)
{
  // Row one: luma 1920 * 1080 = 2073600; chroma stride 960 rounds up to 1024, times 540 is 552960.
  // The planes total 3179520; adding 1128 and rounding to a page gives 3182592, and 12288 more
  // makes 3194880.
  for (const dec_layout_row &r : k_dec_layouts)
  {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " f" << r.factor << " planar " << r.planar);
    ni_frame_t f{};
    // Without a pool and with the memory argument 0 the call computes sizes and leaves the
    // pointers null.
    ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(nullptr, &f, 0, r.w, r.h, 1, r.factor, r.planar));
    EXPECT_EQ(r.stride, f.video_width);
    EXPECT_EQ(static_cast<uint32_t>(r.h), f.video_height);
    EXPECT_EQ(r.len0, f.data_len[0]);
    EXPECT_EQ(r.len1, f.data_len[1]);
    EXPECT_EQ(r.len2, f.data_len[2]);
    EXPECT_EQ(0u, f.data_len[3]);
    EXPECT_EQ(r.buffer_size, f.buffer_size);
    EXPECT_EQ(nullptr, f.p_buffer);
    EXPECT_EQ(nullptr, f.dec_buf);
    EXPECT_EQ(nullptr, f.p_data[0]);
    EXPECT_EQ(nullptr, f.p_data[1]);
    EXPECT_EQ(nullptr, f.p_data[2]);
  }
}

TEST(DecoderFrameLayout, FromThePoolPlanesAndTrailerFollowEachOther)
{
  for (const dec_layout_row &r : k_dec_layouts)
  {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " f" << r.factor << " planar " << r.planar);
    ctx_holder h;
    // The pool is told size and factor but not the plane layout, so an entry must fit whichever
    // layout needs more.
    ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 2, r.w, r.h, 0, r.factor));
    ni_buf_pool_t *pool = h.ctx->dec_fme_buf_pool;
    // The entry holds the picture in whichever layout the frame uses.
    EXPECT_GE(pool->buf_size, r.buffer_size);

    ni_frame_t f{};
    ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(pool, &f, 1, r.w, r.h, 1, r.factor, r.planar));
    ASSERT_NE(nullptr, f.dec_buf);
    // The frame borrows the entry's memory; dec_buf records which entry has to go back.
    EXPECT_EQ(f.dec_buf->buf, f.p_buffer);
    EXPECT_TRUE(page_aligned(f.p_buffer));
    auto *base = static_cast<uint8_t *>(f.p_buffer);
    EXPECT_EQ(base, f.p_data[0]);
    EXPECT_EQ(base + r.len0, f.p_data[1]);
    EXPECT_EQ(base + r.len0 + r.len1, f.p_data[2]);
    // The metadata trailer arrives right behind the last plane.
    EXPECT_EQ(base + r.len0 + r.len1 + r.len2, f.p_data[3]);
    // The whole computed size is writable (ASan sees an overrun).
    std::memset(f.p_buffer, 0xab, f.buffer_size);
    // The entry returns to the pool here, before ctx_holder frees the pool.
    EXPECT_EQ(0, ni_decoder_frame_buffer_free(&f));
  }
}

TEST(DecoderFrameLayout, PoolEntryCoversEveryLayoutOnAGrid)
{
  // Widths on both sides of multiples of 64 and 128, where a rounded stride jumps, up to the limit
  // of 8192.
  for (int w : {1, 2, 63, 64, 127, 128, 129, 255, 256, 257, 513, 1023, 1920, 3839, 4096, 8191, 8192})
    for (int h : {1, 2, 3, 31, 144, 1079})
      for (int factor : {1, 2})
      {
        ctx_holder ch;
        ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(ch.ctx, 1, w, h, 0, factor));
        for (int planar : {0, 1})
        {
          ni_frame_t f{};
          // Used as a size calculator: the needed size is compared with the pool's entry size
          // without taking an entry.
          ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(nullptr, &f, 0, w, h, 1, factor, planar));
          ASSERT_GE(ch.ctx->dec_fme_buf_pool->buf_size, f.buffer_size)
            << w << "x" << h << " f" << factor << " planar " << planar;
        }
      }
}

TEST(DecoderFrameLayout, BadArgumentsLeaveTheRecordUnchanged)
{
  struct row
  {
    int w, h, factor;
  };
  // Each row has one bad value. Accepted are widths and heights from 1 to 8192 and factors 1 and
  // 2.
  for (const row r : {row{8193, 64, 1}, row{0, 64, 1}, row{64, 0, 1}, row{64, 8193, 1},
                      row{64, 64, 3}, row{64, 64, 0}, row{-5, 64, 1}})
  {
    ni_frame_t f;
    // A nonzero pattern in the whole record, so that even clearing a field would show in the
    // memcmp.
    std::memset(&f, 0x3c, sizeof(f));
    ni_frame_t before = f;
    log_capture logs;
    EXPECT_EQ(-2, ni_decoder_frame_buffer_alloc(nullptr, &f, 0, r.w, r.h, 1, r.factor, 1));
    EXPECT_EQ(0, std::memcmp(&before, &f, sizeof(f)));
    EXPECT_TRUE(logs.contains("ERROR: ni_decoder_frame_buffer_alloc passed parameters are null or not supported"));
  }
  EXPECT_EQ(-2, ni_decoder_frame_buffer_alloc(nullptr, nullptr, 0, 64, 64, 1, 1, 1));
}

TEST(DecoderFrameLayout, MissingPoolOrTooSmallEntryGivesMemoryError)
{
  // A stale buffer pointer never survives the failure; the plane lengths do.
  static uint8_t stale[16];
  ni_frame_t f{};
  f.p_buffer = stale;
  f.data_len[0] = 5;
  // Memory is asked for but there is no pool. buffer_size is already computed by then, while the
  // plane lengths wait for an entry, so the 5 stays.
  EXPECT_EQ(-3, ni_decoder_frame_buffer_alloc(nullptr, &f, 1, 1920, 1080, 1, 1, 1));
  EXPECT_EQ(3194880u, f.buffer_size);
  EXPECT_EQ(nullptr, f.dec_buf);
  EXPECT_EQ(nullptr, f.p_buffer);
  EXPECT_EQ(5u, f.data_len[0]);

  ctx_holder h;
  // Entries made for 1280x720 are too small for the 1920x1080 picture asked for next.
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 1, 1280, 720, 0, 1));
  ni_frame_t g{};
  g.p_buffer = stale;
  EXPECT_EQ(-3, ni_decoder_frame_buffer_alloc(h.ctx->dec_fme_buf_pool, &g, 1, 1920, 1080, 1, 1, 1));
  EXPECT_EQ(nullptr, g.dec_buf);
  EXPECT_EQ(nullptr, g.p_buffer);

  // A pool that cannot grow any more yields nothing.
  ni_frame_t held{};
  // Takes the pool's only entry, so the next request can succeed only if the pool grows.
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(h.ctx->dec_fme_buf_pool, &held, 1, 1280, 720, 1, 1, 1));
  {
    // Lets no allocation through, so growing fails; the block ends before held is given back.
    alloc_failure fail;
    ni_frame_t e{};
    e.p_buffer = stale;
    EXPECT_EQ(-3, ni_decoder_frame_buffer_alloc(h.ctx->dec_fme_buf_pool, &e, 1, 1280, 720, 1, 1, 1));
    EXPECT_EQ(nullptr, e.dec_buf);
    EXPECT_EQ(nullptr, e.p_buffer);
  }
  EXPECT_EQ(0, ni_decoder_frame_buffer_free(&held));
}

TEST(DecoderFrameLayout, AllocOnAHeldEntryGivesItBackFirst)
{
  ctx_holder h;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 2, 640, 480, 0, 1));
  ni_buf_pool_t *pool = h.ctx->dec_fme_buf_pool;
  ni_frame_t f{};
  // The same record is used each time and never freed in between. If its old entry were not
  // returned first, the pool of 2 would have to grow by the third round.
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(pool, &f, 1, 640, 480, 1, 1, 1));
  EXPECT_EQ(2u, pool->number_of_buffers); // never ran dry
  // Asking for no memory also gives the held entry back, which leaves the used list empty.
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(pool, &f, 0, 640, 480, 1, 1, 1));
  EXPECT_EQ(nullptr, f.dec_buf);
  EXPECT_EQ(nullptr, pool->p_used_head);
}

// The read's metadata step rewrites times, crop and SEI fields of every
// picture; end of stream and flags it does not, so only those two go.
TEST(DecoderFrameLayout, ReusedRecordForgetsOnlyWhatTheReadDoesNotRewrite)
{
  ni_frame_t f{};
  f.end_of_stream = 1;
  // Any nonzero value would do; the check below wants it cleared.
  f.flags = 0x10;
  f.sei_cc_offset = 100;
  f.sei_total_len = 41;
  f.crop_right = 1920;
  f.pts = 1234;
  f.dts = 1200;
  f.error_ratio = 3;
  f.pkt_pos = 77;
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(nullptr, &f, 0, 1920, 1080, 1, 1, 1));
  EXPECT_EQ(0u, f.end_of_stream);
  EXPECT_EQ(0, f.flags);
  EXPECT_EQ(100u, f.sei_cc_offset);
  EXPECT_EQ(41u, f.sei_total_len);
  EXPECT_EQ(1920u, f.crop_right);
  EXPECT_EQ(1234, f.pts);
  EXPECT_EQ(1200, f.dts);
  EXPECT_EQ(3u, f.error_ratio);
  EXPECT_EQ(77u, f.pkt_pos);
}

// One encoder copy frame: the request, then the sizes expected from it.
struct enc_row
{
  bool planar;
  int w, h;
  // Line sizes in bytes as the caller gives them; they are used as they are, not rounded.
  uint32_t l0, l1, l2;
  int extra;
  // Makes the last chroma plane taller: 544 rows instead of 540 for a height of 1080, so 960 * 544
  // = 522240.
  bool two_pass;
  // Heights below 128 are raised to 128, as for 101 and 33, and 1079 becomes 1080.
  uint32_t height;            // video_height afterwards
  uint32_t len0, len1, len2;
  uint32_t buffer_size;
};

// Row one: 2073600 + 2 * 518400 = 3110400 bytes, rounded up to 760 pages, plus one page is
// 3117056. An extra of 72 still fits the rounding; 4096 costs one page more and gives 3121152.
const enc_row k_enc_layouts[] = {
  {true, 1920, 1080, 1920, 960, 960, 0, false, 1080, 2073600, 518400, 518400, 3117056},
  {true, 1920, 1080, 1920, 960, 960, 0, true, 1080, 2073600, 518400, 522240, 3121152},
  {true, 1920, 1080, 1920, 960, 960, 72, false, 1080, 2073600, 518400, 518400, 3117056},
  {true, 1920, 1080, 1920, 960, 960, 4096, false, 1080, 2073600, 518400, 518400, 3121152},
  {true, 1920, 1080, 1920, 960, 1024, 0, false, 1080, 2073600, 518400, 552960, 3149824},
  {true, 1920, 1080, 1920, 960, 1024, 0, true, 1080, 2073600, 518400, 557056, 3153920},
  {true, 100, 101, 128, 64, 64, 0, false, 128, 16384, 4096, 4096, 28672},
  {true, 1920, 1079, 1920, 960, 960, 0, false, 1080, 2073600, 518400, 518400, 3117056},
  {true, 33, 33, 64, 32, 32, 0, false, 128, 8192, 2048, 2048, 16384},
  {false, 1920, 1080, 1920, 1920, 0, 0, false, 1080, 2073600, 1036800, 0, 3117056},
  {false, 1920, 1080, 1920, 1920, 0, 0, true, 1080, 2073600, 1044480, 0, 3125248},
  {false, 176, 144, 256, 256, 0, 0, false, 144, 36864, 18432, 0, 61440},
};

TEST(EncoderCopyFrame, LayoutTable)
{
  for (const enc_row &r : k_enc_layouts)
  {
    SCOPED_TRACE(testing::Message() << (r.planar ? "planar " : "nv12 ") << r.w << "x" << r.h
                                    << " extra " << r.extra << " 2pass " << r.two_pass);
    ni_frame_t f{};
    // A marker for the fourth length: the planar path clears it, the nv12 path leaves it alone.
    f.data_len[3] = 77;
    const uint32_t ls[3] = {r.l0, r.l1, r.l2};
    // The first argument picks the layout; both paths take the same line size array, and nv12 rows
    // pass 0 for the third.
    ASSERT_EQ(0, ni_encoder_sw_frame_buffer_alloc(r.planar, &f, r.w, r.h, ls, 1, r.extra, r.two_pass));
    EXPECT_EQ(static_cast<uint32_t>(r.w), f.video_width);
    EXPECT_EQ(r.height, f.video_height);
    EXPECT_EQ(r.len0, f.data_len[0]);
    EXPECT_EQ(r.len1, f.data_len[1]);
    EXPECT_EQ(r.len2, f.data_len[2]);
    EXPECT_EQ(r.planar ? 0u : 77u, f.data_len[3]);
    EXPECT_EQ(r.buffer_size, f.buffer_size);
    ASSERT_NE(nullptr, f.p_buffer);
    EXPECT_TRUE(page_aligned(f.p_buffer));
    auto *base = static_cast<uint8_t *>(f.p_buffer);
    EXPECT_EQ(base, f.p_data[0]);
    EXPECT_EQ(base + r.len0, f.p_data[1]);
    EXPECT_EQ(base + r.len0 + r.len1, f.p_data[2]);
    // Looks at one byte in 997. The step shares no factor with the page size, so the probes fall
    // on different places within the pages.
    for (uint32_t i = 0; i < f.buffer_size; i += 997)
      ASSERT_EQ(0, base[i]) << "a new buffer is cleared";
    EXPECT_EQ(0, ni_frame_buffer_free(&f));
  }
}

TEST(EncoderCopyFrame, SameSizeReusesWithoutClearingOtherSizeReallocates)
{
  ni_frame_t f{};
  const uint32_t ls[3] = {1920, 960, 960};
  ASSERT_EQ(0, ni_encoder_frame_buffer_alloc(&f, 1920, 1080, ls, 1, 0, false));
  void *first = f.p_buffer;
  // Marks a byte, so that a cleared or replaced buffer can be told from a reused one.
  static_cast<uint8_t *>(f.p_buffer)[100] = 0xee;
  // The extra size changes from 0 to 72, but the total stays 3117056 as in the layout table, so
  // the buffer is kept with its old contents.
  ASSERT_EQ(0, ni_encoder_frame_buffer_alloc(&f, 1920, 1080, ls, 1, 72, false));
  EXPECT_EQ(first, f.p_buffer);
  EXPECT_EQ(0xee, static_cast<uint8_t *>(f.p_buffer)[100]);

  const uint32_t small[3] = {640, 320, 320};
  // Another total size means a new buffer, which starts cleared: the mark is gone.
  ASSERT_EQ(0, ni_encoder_frame_buffer_alloc(&f, 640, 480, small, 1, 0, false));
  EXPECT_EQ(0, static_cast<uint8_t *>(f.p_buffer)[100]);
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
}

TEST(EncoderCopyFrame, FailedReallocLeavesNoBufferAndNoPointerIntoIt)
{
  for (bool planar : {true, false})
  {
    SCOPED_TRACE(planar ? "planar" : "nv12");
    ni_frame_t f{};
    const uint32_t ls[3] = {1920, 960, 960};
    ASSERT_EQ(0, ni_encoder_sw_frame_buffer_alloc(planar, &f, 1920, 1080, ls, 1, 0, false));
    log_capture logs;
    {
      // The new size forces a reallocation, and this makes it fail after the frame already owned a
      // buffer.
      alloc_failure fail;
      const uint32_t other[3] = {1280, 640, 640};
      EXPECT_EQ(-3, ni_encoder_sw_frame_buffer_alloc(planar, &f, 1280, 720, other, 1, 0, false));
    }
    // The message names the function that ran, which shows that the flag led to the intended
    // layout path.
    EXPECT_TRUE(logs.contains(planar ? "ERROR 12: ni_encoder_frame_buffer_alloc() Cannot allocate p_frame buffer.\n"
                                     : "ERROR 12: ni_frame_buffer_alloc_nv() Cannot allocate p_frame buffer.\n"));
    EXPECT_EQ(nullptr, f.p_buffer);
    EXPECT_EQ(0u, f.buffer_size);
    // Lengths and pointers must go together with the buffer, or a later user would read through an
    // address that no longer belongs to the frame.
    for (int i = 0; i < 4; i++)
    {
      EXPECT_EQ(nullptr, f.p_data[i]);
      EXPECT_EQ(0u, f.data_len[i]);
    }
    EXPECT_EQ(0, ni_frame_buffer_free(&f));
  }
}

TEST(EncoderCopyFrame, DecodedFrameGivesItsEntryBackInsteadOfFreeingIt)
{
  ctx_holder h;
  // A single entry is enough for both rounds only because each round gives it back.
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 1, 320, 240, 0, 1));
  for (bool planar : {true, false})
  {
    ni_frame_t f{};
    ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(h.ctx->dec_fme_buf_pool, &f, 1, 320, 240, 1, 1, 1));
    // Kept for comparison: the copy frame needs memory of its own and must not go on using the
    // pool's.
    void *entry_memory = f.p_buffer;
    const uint32_t ls[3] = {320, 160, 160};
    ASSERT_EQ(0, ni_encoder_sw_frame_buffer_alloc(planar, &f, 320, 240, ls, 1, 0, false));
    EXPECT_EQ(nullptr, f.dec_buf);
    EXPECT_NE(entry_memory, f.p_buffer);
    // An empty used list shows that the entry went back to the pool during the allocation, not at
    // the free below.
    EXPECT_EQ(nullptr, h.ctx->dec_fme_buf_pool->p_used_head);
    EXPECT_EQ(0, ni_frame_buffer_free(&f));
  }
}

TEST(EncoderCopyFrame, BadArgumentsLeaveTheRecordUnchanged)
{
  struct row
  {
    bool planar;
    int w, h;
    uint32_t l0, l1, l2;
    int extra;
  };
  // Line sizes may be 1 to 16384, widths and heights 1 to 8192, and the extra size must not be
  // negative. 0xFFFFFFFF also covers a line size that would be -1 as a signed number.
  const row rows[] = {
    {true, 64, 64, 0, 32, 32, 0},     {true, 64, 64, 16385, 32, 32, 0},
    {true, 64, 64, 64, 0, 32, 0},     {true, 64, 64, 64, 32, 0, 0},
    {true, 64, 64, 64, 16385, 32, 0}, {true, 64, 64, 64, 32, 0xFFFFFFFFu, 0},
    {true, 0, 64, 64, 32, 32, 0},     {true, 8193, 64, 64, 32, 32, 0},
    {true, 64, 0, 64, 32, 32, 0},     {true, 64, 8193, 64, 32, 32, 0},
    {true, 64, 64, 64, 32, 32, -1},   {false, 64, 64, 0, 0, 0, 0},
    {false, 64, 64, 16385, 0, 0, 0},  {false, 64, -1, 64, 0, 0, 0},
    {false, 64, 64, 64, 0, 0, -100},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(testing::Message() << r.planar << " " << r.w << "x" << r.h << " " << r.l0 << "/"
                                    << r.l1 << "/" << r.l2 << " extra " << r.extra);
    ni_frame_t f{};
    const uint32_t ok[3] = {128, 64, 64};
    // The record holds a real buffer first, so the comparison below also shows that a refused call
    // neither replaced it nor dropped its pointer.
    ASSERT_EQ(0, ni_encoder_sw_frame_buffer_alloc(r.planar, &f, 128, 128, ok, 1, 0, false));
    ni_frame_t before = f;
    const uint32_t ls[3] = {r.l0, r.l1, r.l2};
    EXPECT_EQ(-2, ni_encoder_sw_frame_buffer_alloc(r.planar, &f, r.w, r.h, ls, 1, r.extra, false));
    EXPECT_EQ(0, std::memcmp(&before, &f, sizeof(f)));
    EXPECT_EQ(0, ni_frame_buffer_free(&f));
  }
  ni_frame_t f{};
  // The array of line sizes itself may not be null, and neither may the record in the last call.
  EXPECT_EQ(-2, ni_encoder_frame_buffer_alloc(&f, 64, 64, nullptr, 1, 0, false));
  const uint32_t ls[3] = {64, 32, 32};
  EXPECT_EQ(-2, ni_frame_buffer_alloc_nv(nullptr, 64, 64, ls, 0, false));
}

// Side data owned by the frame, as a caller would attach it.
void attach_side_data(ni_frame_t *f)
{
  for (int i = 0; i < 2; i++)
  {
    // Allocated one by one on the heap, because ownership passes to the frame, whose free or wipe
    // releases the entry and its data.
    auto *aux = static_cast<ni_frame_aux_data_t *>(std::calloc(1, sizeof(ni_frame_aux_data_t)));
    aux->type = 6;
    aux->size = 32;
    aux->data = static_cast<uint8_t *>(std::malloc(32));
    // The count is also the next free slot, so the entries stay without gaps from index 0.
    f->aux_data[f->nb_aux_data++] = aux;
  }
  f->metadata_buffer_size = 4096;
  ASSERT_EQ(0, ni_posix_memalign(&f->p_metadata_buffer, 4096, 4096));
  // The flag, size and pointer describe one buffer together; the free has to reset all three. The
  // same holds for the start buffer below.
  f->separate_metadata = 1;
  f->start_buffer_size = 4096;
  ASSERT_EQ(0, ni_posix_memalign(&f->p_start_buffer, 4096, 4096));
  f->separate_start = 1;
  f->start_len[0] = 10;
  f->total_start_len = 10;
  f->inconsecutive_transfer = 1;
}

TEST(EncoderCopyFrame, ReallocKeepsSideDataTheCallerPrepared)
{
  ni_frame_t f{};
  attach_side_data(&f);
  const uint32_t ls[3] = {1920, 960, 960};
  ASSERT_EQ(0, ni_encoder_frame_buffer_alloc(&f, 1920, 1080, ls, 1, 0, false));
  const uint32_t other[3] = {1280, 640, 640};
  // The other size replaces the picture buffer, while the side data attached before the first
  // allocation must stay.
  ASSERT_EQ(0, ni_encoder_frame_buffer_alloc(&f, 1280, 720, other, 1, 0, false));
  EXPECT_EQ(2, f.nb_aux_data);
  EXPECT_NE(nullptr, f.p_metadata_buffer);
  EXPECT_NE(nullptr, f.p_start_buffer);
  // The free releases all of it (LSan checks).
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
  // From here on each field that the helper or the allocation set is checked to be back at zero,
  // so the record can be used again.
  EXPECT_EQ(0, f.nb_aux_data);
  EXPECT_EQ(nullptr, f.aux_data[0]);
  EXPECT_EQ(nullptr, f.p_metadata_buffer);
  EXPECT_EQ(0u, f.metadata_buffer_size);
  EXPECT_EQ(0, f.separate_metadata);
  EXPECT_EQ(nullptr, f.p_start_buffer);
  EXPECT_EQ(0u, f.start_buffer_size);
  EXPECT_EQ(0u, f.start_len[0]);
  EXPECT_EQ(0u, f.total_start_len);
  EXPECT_EQ(0, f.separate_start);
  EXPECT_EQ(0, f.inconsecutive_transfer);
  EXPECT_EQ(nullptr, f.p_buffer);
  EXPECT_EQ(0u, f.buffer_size);
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(nullptr, f.p_data[i]);
    EXPECT_EQ(0u, f.data_len[i]);
  }
}

TEST(FrameFree, EmptyRecordsAndNull)
{
  log_capture logs;
  ni_frame_t f{};
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
  // Freeing twice is allowed: the second call finds nothing, logs a warning and still returns 0.
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
  EXPECT_TRUE(logs.contains("WARN: ni_frame_buffer_free(): already freed, nothing to free\n"));
  EXPECT_EQ(0, ni_decoder_frame_buffer_free(&f));
  EXPECT_TRUE(logs.contains("ni_decoder_frame_buffer_free(): NO mem buf returned !\n"));
  EXPECT_EQ(0u, f.buffer_size);
  EXPECT_EQ(0, ni_frame_buffer_free(nullptr));
  // The two frees treat null differently: the general one returns 0, the decoder's returns the
  // bad-parameter code -2.
  EXPECT_EQ(-2, ni_decoder_frame_buffer_free(nullptr));
  // Returns nothing to check; the test only needs it to come back.
  ni_frame_wipe_aux_data(nullptr);
}

TEST(FrameFree, HardwareSurfaceFieldsCloseNothing)
{
  // A frame whose p_data[3]/data_len[3] look like a surface: the descriptor
  // stays open.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Imitates a surface record with an open descriptor in it, a real one so that a wrong close
  // would be noticed.
  struct
  {
    uint16_t frame_idx;
    int32_t fd;
  } fake{1, fds[0]};
  ni_frame_t f{};
  f.p_data[3] = reinterpret_cast<uint8_t *>(&fake);
  f.data_len[3] = sizeof(fake);
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
  // close succeeds only if the free left the descriptor open; had it been closed already, this
  // would return -1.
  EXPECT_EQ(0, close(fds[0]));
  EXPECT_EQ(0, close(fds[1]));
}

TEST(FrameFree, FrameFreeOfADecodedFrameGoesBackToThePool)
{
  ctx_holder h;
  ASSERT_EQ(0, ni_dec_fme_buffer_pool_initialize(h.ctx, 1, 320, 240, 0, 1));
  ni_frame_t f{};
  ASSERT_EQ(0, ni_decoder_frame_buffer_alloc(h.ctx->dec_fme_buf_pool, &f, 1, 320, 240, 1, 1, 1));
  // The general free is used on purpose instead of the decoder's: it must notice the pool entry
  // and return it, not release its memory.
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
  EXPECT_EQ(nullptr, f.dec_buf);
  EXPECT_EQ(nullptr, h.ctx->dec_fme_buf_pool->p_used_head);
  // The single entry is on the free list again, ready for the next frame.
  EXPECT_NE(nullptr, h.ctx->dec_fme_buf_pool->p_free_head);
}

TEST(FrameFree, WipeAuxDataFreesEveryEntry)
{
  ni_frame_t f{};
  attach_side_data(&f);
  ni_frame_wipe_aux_data(&f);
  EXPECT_EQ(0, f.nb_aux_data);
  // Index 1 is the last entry the helper attached, so the wipe did not stop after the first.
  EXPECT_EQ(nullptr, f.aux_data[1]);
  // The wipe covers the side data entries; this call releases the metadata and start buffers that
  // the helper also attached.
  EXPECT_EQ(0, ni_frame_buffer_free(&f));
}

} // namespace
