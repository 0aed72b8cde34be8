// Packet buffers in whole 128 KiB units.
#include "alloc_failure.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

// Checks how packet buffers are sized, reused, refused and freed. Capacity follows (size + 104) /
// 131072 + 1 whole units, so an exact fit still moves up: 130967 gives one unit, 130968 gives two.
// Each test starts from a zeroed ni_packet_t, which the calls update in place, and ends by freeing
// it.
TEST(PacketBuffer, SizesRoundToTheNextUnitAbove)
{
  struct row
  {
    int size;
    uint32_t expected;
  };
  for (const row r : {row{1, 131072}, row{131072 - 105, 131072}, row{131072 - 104, 262144},
                      row{131072, 262144}, row{262144 - 105, 262144}, row{1000000, 1048576}})
  {
    ni_packet_t p{};
    p.data_len = 55;
    ASSERT_EQ(0, ni_packet_buffer_alloc(&p, r.size)) << r.size;
    EXPECT_EQ(r.expected, p.buffer_size) << r.size;
    EXPECT_EQ(p.p_buffer, p.p_data);
    EXPECT_EQ(55u, p.data_len);
    // The buffer has to start on a page boundary.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p.p_buffer) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)));
    // Writing the full rounded size shows that the whole capacity is usable, not just the
    // requested bytes.
    std::memset(p.p_buffer, 0, p.buffer_size);
    EXPECT_EQ(0, ni_packet_buffer_free(&p));
  }
}

TEST(PacketBuffer, SameUnitReusesAndResetsData)
{
  ni_packet_t p{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 1000));
  void *first = p.p_buffer;
  // Moves p_data off the start so that the reset by the next call can be seen.
  p.p_data = static_cast<uint8_t *>(p.p_buffer) + 104;
  // 130000 + 104 still fits one unit, so the buffer is kept, while 300000 needs three units, or
  // 393216 bytes.
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 130000));
  EXPECT_EQ(first, p.p_buffer);
  EXPECT_EQ(first, p.p_data);
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 300000));
  EXPECT_EQ(393216u, p.buffer_size);
  EXPECT_EQ(p.p_buffer, p.p_data);
  EXPECT_EQ(0, ni_packet_buffer_free(&p));
}

TEST(PacketBuffer, BadSizesAreRefusedAndLoseNothing)
{
  ni_packet_t p{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 5000));
  const ni_packet_t before = p;
  log_capture logs;
  // INT_MAX would overflow when 104 is added. INT_MAX - 104 survives that sum, but rounding up
  // gives 2147483648, one past INT_MAX.
  for (int size : {0, -1, INT_MIN, INT_MAX, INT_MAX - 104})
  {
    EXPECT_EQ(-2, ni_packet_buffer_alloc(&p, size)) << size;
    // The whole record is compared, so a refused call may not touch the pointers, the capacity or
    // the data length.
    EXPECT_EQ(0, std::memcmp(&before, &p, sizeof(p))) << size;
  }
  EXPECT_EQ(-2, ni_packet_buffer_alloc(nullptr, 100));
  EXPECT_TRUE(logs.contains("ERROR: ni_packet_buffer_alloc: null pointer parameters passed\n"));
  EXPECT_EQ(0, ni_packet_buffer_free(&p));
}

// When growth fails the old buffer is not kept: pointers and size are cleared, and the packet can
// be allocated again afterwards.
TEST(PacketBuffer, FailedReallocLeavesNoBuffer)
{
  ni_packet_t p{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 1000));
  log_capture logs;
  {
    alloc_failure fail;
    EXPECT_EQ(-3, ni_packet_buffer_alloc(&p, 300000));
  }
  // 12 is ENOMEM on Linux.
  EXPECT_TRUE(logs.contains("ERROR 12: ni_packet_buffer_alloc() Cannot allocate p_packet buffer.\n"));
  EXPECT_EQ(nullptr, p.p_buffer);
  EXPECT_EQ(nullptr, p.p_data);
  EXPECT_EQ(0u, p.buffer_size);
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 300000));
  EXPECT_EQ(393216u, p.buffer_size);
  EXPECT_EQ(0, ni_packet_buffer_free(&p));
}

// The first free clears the fields, which lets the second see that nothing is left and still
// return 0. A null packet is an error instead.
TEST(PacketBuffer, FreeClearsAndIsHarmlessTwice)
{
  log_capture logs;
  ni_packet_t p{};
  ASSERT_EQ(0, ni_packet_buffer_alloc(&p, 100));
  p.data_len = 100;
  EXPECT_EQ(0, ni_packet_buffer_free(&p));
  EXPECT_EQ(nullptr, p.p_buffer);
  EXPECT_EQ(nullptr, p.p_data);
  EXPECT_EQ(0u, p.buffer_size);
  EXPECT_EQ(0u, p.data_len);
  EXPECT_EQ(0, ni_packet_buffer_free(&p));
  EXPECT_TRUE(logs.contains("ni_packet_buffer_free(): already freed, nothing to free\n"));
  EXPECT_EQ(-1, ni_packet_buffer_free(nullptr));
  EXPECT_TRUE(logs.contains("ERROR: ni_packet_buffer_free(): p_packet is NULL\n"));
}

TEST(SessionIo, FrameAndPacketShareTheRecordStart)
{
  ni_session_io_t io{};
  EXPECT_EQ(static_cast<void *>(&io), static_cast<void *>(&io.data.frame));
  EXPECT_EQ(static_cast<void *>(&io), static_cast<void *>(&io.data.packet));
  // Equal sizes mean that the frame is the largest member and that nothing lies outside the shared
  // storage.
  EXPECT_EQ(sizeof(ni_frame_t), sizeof(ni_session_io_t));
}

} // namespace
