#include <gtest/gtest.h>

#include <typeinfo>

#include "boundary_peer.h"
#include "plova/exception.h"

namespace {

// A sample entry type that only the test binary knows.
class other_entry_t : public plova::sample_entry_t {
 public:
  other_entry_t() : sample_entry_t(plova::make_fourcc("mp4a")) {}
  std::unique_ptr<plova::sample_entry_t> clone() const override {
    return std::make_unique<other_entry_t>(*this);
  }
};

TEST(HostBoundary, ExceptionsThrownInAnotherLibraryAreCaughtByType) {
  try {
    boundary_peer::throw_plova_exception(92, "stream broke");
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    EXPECT_EQ(e.text(), "stream broke");
  }
  try {
    boundary_peer::fail_check();
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.source(), "peer/source");
    EXPECT_EQ(e.line(), 77);
    EXPECT_EQ(e.function(), "void boundary_peer::fail_check()");
    EXPECT_EQ(e.condition(), "value == 4");
  }
  EXPECT_TRUE(boundary_peer::catches_host_exception());
}

TEST(HostBoundary, DynamicCastOfSampleEntriesWorksBothWays) {
  const plova::video_sample_entry_t mine(plova::FOURCC_hvc1, 640, 360);
  EXPECT_EQ(boundary_peer::width_by_cast(mine), 640);
  EXPECT_THROW(boundary_peer::width_by_cast(other_entry_t()), std::bad_cast);

  const auto theirs = boundary_peer::make_video_entry(320, 240);
  const auto* video = dynamic_cast<const plova::video_sample_entry_t*>(theirs.get());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->height_, 240);
  EXPECT_EQ(dynamic_cast<const other_entry_t*>(theirs.get()), nullptr);
  const auto copy = theirs->clone();
  EXPECT_EQ(typeid(*copy), typeid(plova::video_sample_entry_t));
}

}  // namespace
