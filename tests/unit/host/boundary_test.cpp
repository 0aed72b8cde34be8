/*
 * Checks that exceptions and sample entries keep their C++ type when they pass between the test
 * binary, the peer library and libplova. Objects go in both directions: the test hands its own
 * entries to the peer for casting, and casts and clones an entry that the peer created. Wrong
 * types are passed as well, because a cast that accepted everything would satisfy the positive
 * checks alone.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "boundary_peer.h"
#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/hvc/hevc_sample_entry.h"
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
    // Reached only if the call returned without throwing.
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
    // The whole signature is compared, so a change to the name, namespace, return type or
    // parameters of fail_check breaks this line.
    EXPECT_EQ(e.function(), "void boundary_peer::fail_check()");
    EXPECT_EQ(e.condition(), "value == 4");
  }
  EXPECT_TRUE(boundary_peer::catches_host_exception());
}

TEST(HostBoundary, DynamicCastOfSampleEntriesWorksBothWays) {
  const plova::video_sample_entry_t mine(plova::FOURCC_hvc1, 640, 360);
  EXPECT_EQ(boundary_peer::width_by_cast(mine), 640);
  // Both types derive from sample_entry_t, so the call compiles and only the runtime type can
  // refuse it.
  EXPECT_THROW(boundary_peer::width_by_cast(other_entry_t()), std::bad_cast);

  const auto theirs = boundary_peer::make_video_entry(320, 240);
  const auto* video = dynamic_cast<const plova::video_sample_entry_t*>(theirs.get());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->height_, 240);
  EXPECT_EQ(dynamic_cast<const other_entry_t*>(theirs.get()), nullptr);
  const auto copy = theirs->clone();
  // typeid on the dereferenced pointer gives the dynamic type, so a clone cut down to the base
  // class would fail here.
  EXPECT_EQ(typeid(*copy), typeid(plova::video_sample_entry_t));
}

// The plug-ins cast the host's requested entry to their codec's entry type.
TEST(HostBoundary, CodecEntriesCastOnlyToTheirOwnType) {
  plova::avc::avc_sample_entry_t avc(plova::FOURCC_avc1, 16, 16);
  avc.avcC_.AVCProfileIndication_ = 100;
  plova::hvc::hevc_sample_entry_t hevc(plova::FOURCC_hvc1, 16, 16);
  hevc.hvcC_.general_profile_idc_ = 2;
  plova::av1::av1_sample_entry_t av1(16, 16);
  av1.av1C_.seq_profile_ = 1;
  const plova::video_sample_entry_t plain(plova::FOURCC_avc1, 16, 16);

  EXPECT_EQ(boundary_peer::avc_profile_by_cast(avc), 100);
  EXPECT_EQ(boundary_peer::hevc_profile_by_cast(hevc), 2);
  EXPECT_EQ(boundary_peer::av1_profile_by_cast(av1), 1);
  // The plain entry carries the avc1 fourcc and is still refused: the C++ type decides, not the
  // code in the entry.
  for (const plova::video_sample_entry_t* wrong :
       std::initializer_list<const plova::video_sample_entry_t*>{&hevc, &av1, &plain})
    EXPECT_THROW(boundary_peer::avc_profile_by_cast(*wrong), std::bad_cast);
  EXPECT_THROW(boundary_peer::hevc_profile_by_cast(avc), std::bad_cast);
  EXPECT_THROW(boundary_peer::av1_profile_by_cast(hevc), std::bad_cast);
  // A clone made in libplova keeps its dynamic type here.
  const auto copy = avc.clone();
  EXPECT_EQ(boundary_peer::avc_profile_by_cast(
                dynamic_cast<const plova::video_sample_entry_t&>(*copy)),
            100);
}

}  // namespace
