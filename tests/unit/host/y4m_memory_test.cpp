// What the Y4M reader allocates before the input has shown that a picture of the header's size
// exists. A binary of its own: it replaces the global operator new to see every allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "plova/exception.h"
#include "plova/video/y4m.h"

namespace {
std::atomic<std::size_t> g_largest{0};
std::atomic<unsigned> g_large{0};  // allocations of 1 MiB or more
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (n >= (std::size_t{1} << 20)) g_large.fetch_add(1);
  for (std::size_t seen = g_largest.load(); n > seen && !g_largest.compare_exchange_weak(seen, n);) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Reads until the reader throws; the message and the largest allocation on the way.
std::pair<std::string, std::size_t> read_failing(const std::string& input) {
  plova::video::y4m_frame_source_t reader(std::make_unique<std::istringstream>(input));
  g_largest = 0;
  try {
    for (int n = 0; n < 4 && !reader().empty(); ++n) {
    }
  } catch (const plova::exception& e) {
    return {e.text(), g_largest.load()};
  }
  return {"accepted", g_largest.load()};
}

TEST(HostY4mMemory, AHeaderAloneBuysNoLargeBuffer) {
  // 16384x16384 10-bit: 768 MiB a picture.
  const std::string header = "YUV4MPEG2 W16384 H16384 F1:1 C420p10\nFRAME\n";
  const struct {
    std::size_t bytes;
    std::size_t at_most;
  } cases[] = {{0, 2 * MiB}, {100, 2 * MiB}, {3 * MiB, 9 * MiB}, {20 * MiB + 5, 48 * MiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string input = header + std::string(c.bytes, 'x');
    // The input itself is held by the stream; only the reader's allocations count.
    const auto [text, largest] = read_failing(input);
    EXPECT_NE(text.find("picture 0 truncated: " + std::to_string(c.bytes) + " of 805306368"), std::string::npos)
        << text;
    EXPECT_LE(largest, c.at_most);
  }
}

// Once a whole picture has been read, each later one is read into one buffer of the picture's
// size, and a truncated one still fails cleanly.
TEST(HostY4mMemory, LaterPicturesTakeOneBufferOfTheirSize) {
  const std::size_t picture = 1920 * 1080 * 3 / 2;
  const std::string input = "YUV4MPEG2 W1920 H1080 F25:1\nFRAME\n" + std::string(picture, 'a') + "FRAME\n" +
                            std::string(picture, 'b') + "FRAME\n" + std::string(10, 'c');
  plova::video::y4m_frame_source_t reader(std::make_unique<std::istringstream>(input));
  g_largest = 0;
  EXPECT_EQ(reader().data_.size(), picture);
  EXPECT_LE(g_largest.load(), picture);  // grown with the input, never past the picture
  g_largest = 0;
  g_large = 0;
  const plova::video::frame_t second = reader();
  EXPECT_EQ(second.data_.size(), picture);
  EXPECT_EQ(second.data_[picture - 1], 'b');
  EXPECT_EQ(g_large.load(), 1u);
  EXPECT_EQ(g_largest.load(), picture);
  try {
    reader();
    ADD_FAILURE() << "accepted";
  } catch (const plova::exception& e) {
    EXPECT_NE(e.text().find("picture 2 truncated: 10 of 3110400"), std::string::npos) << e.text();
  }
}

}  // namespace
