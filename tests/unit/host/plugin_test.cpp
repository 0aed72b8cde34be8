/*
 * Loads a real plug-in library, gets its factory and creates an encoder through it, then checks
 * the errors for a missing file and for a library without the expected entry point. The main
 * concern is who holds the picture source when a create is refused and when it succeeds.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "plova/exception.h"
#include "plova/plugin.h"
#include "plova/video/generated_frame_source.h"

#ifndef TEST_PLUGIN_PATH
#error TEST_PLUGIN_PATH must name the test plug-in
#endif

namespace {

TEST(HostPlugin, LoadCastAndCreate) {
  // Being declared first, the library is destroyed last. The encoder made below runs code from it,
  // its destructor included, so this order must stay.
  plova::plugin_library_t library(TEST_PLUGIN_PATH);
  EXPECT_EQ(library.plugin(), library.plugin());
  EXPECT_THROW(library.decoder_factory(), std::bad_cast);
  plova::video_encoder_factory_t& factory = library.encoder_factory();

  plova::capture_log_t log;
  plova::plugin_context_t context(log);
  const plova::video_sample_entry_t entry(plova::FOURCC_avc1, 64, 48);
  std::unique_ptr<plova::video::frame_source_t> source =
      std::make_unique<plova::video::generated_frame_source_t>(plova::video::generated_frames_t{});

  const plova::plugin_options_t refused("test options", {{"speed", "1"}, {"other", "2"}});
  try {
    // std::move is just a cast here. The parameter is an rvalue reference, so the source stays
    // with the caller until the factory really moves from it.
    factory.create(context, std::move(source), entry, refused);
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
    // Of the two unknown attributes, the first one is named.
    EXPECT_EQ(e.text(), "test options: unknown attribute 'speed'");
  }
  ASSERT_NE(source, nullptr) << "a refused create leaves the source with the caller";

  auto encoder = factory.create(context, std::move(source), entry, plova::plugin_options_t());
  EXPECT_NE(encoder, nullptr);
  EXPECT_EQ(source, nullptr);
}

TEST(HostPlugin, LoadFailuresAreClear) {
  try {
    plova::plugin_library_t missing("/nonexistent/libnothing.so");
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    EXPECT_NE(e.text().find("/nonexistent/libnothing.so"), std::string::npos);
  }
  try {
    plova::plugin_library_t not_a_plugin(BOUNDARY_PEER_PATH);
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_NE(e.text().find("mp4_get_plugin_impl_1_15_28"), std::string::npos);
  }
}

}  // namespace
