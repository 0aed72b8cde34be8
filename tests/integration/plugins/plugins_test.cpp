// The plug-ins loaded from the staged tree as the host loads them: one factory object per library,
// refusals that leave the source with the caller and reach no card, adapter errors unchanged.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/plugin.h"
#include "plova/video/generated_frame_source.h"
#include "sim_fixture.h"

namespace zovoro::test {
namespace {

// One plug-in, with everything derived from its name: "encoder_avc" gives direction encoder, codec
// "avc" and the library libplova_video_encoder_avc_zovoro_1_15_28.so. The version is fixed in
// path(), so it has to follow the staged file names.
struct plugin_case_t {
  std::string name;  // e.g. "encoder_avc"
  bool encoder() const { return name.rfind("encoder_", 0) == 0; }
  std::string codec() const { return name.substr(name.find('_') + 1); }
  std::string path() const { return std::string(ZOVORO_PLUGIN_DIR) + "/libplova_video_" + name + "_zovoro_1_15_28.so"; }
};

void PrintTo(const plugin_case_t& c, std::ostream* os) { *os << c.name; }

std::vector<plugin_case_t> built_plugins() {
  std::vector<plugin_case_t> out;
  std::istringstream in(ZOVORO_PLUGIN_TARGETS);
  for (std::string t; std::getline(in, t, ',');) {
    const std::string prefix = "plova_video_", suffix = "_zovoro";
    // Cuts by length, without checking the text, so every target must have both parts:
    // plova_video_encoder_avc_zovoro loses 12 characters in front and 7 behind, which leaves
    // encoder_avc.
    out.push_back({t.substr(prefix.size(), t.size() - prefix.size() - suffix.size())});
  }
  return out;
}

std::vector<uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(ZOVORO_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A requested entry the codec's encoder takes.
std::unique_ptr<plova::video_sample_entry_t> entry_of(const std::string& codec) {
  // The level set for each codec is 3.0 in its own scale: 30 for AVC, 90 for HEVC and index 4 for
  // AV1.
  std::unique_ptr<plova::video_sample_entry_t> entry;
  if (codec == "avc") {
    auto avc = std::make_unique<plova::avc::avc_sample_entry_t>(plova::FOURCC_avc1, 176, 144);
    avc->avcC_.AVCProfileIndication_ = 100;
    avc->avcC_.AVCLevelIndication_ = 30;
    entry = std::move(avc);
  } else if (codec == "hvc") {
    auto hevc = std::make_unique<plova::hvc::hevc_sample_entry_t>(plova::FOURCC_hvc1, 176, 144);
    hevc->hvcC_.general_profile_idc_ = 1;
    hevc->hvcC_.general_level_idc_ = 90;
    entry = std::move(hevc);
  } else {
    auto av1 = std::make_unique<plova::av1::av1_sample_entry_t>(176, 144);
    av1->av1C_.seq_level_idx_0_ = 4;
    entry = std::move(av1);
  }
  entry->framerate_ = plova::framerate_t{25, 1};
  entry->bitrate_ = 500000;
  return entry;
}
// Goes round avc, hvc, av1 and back to avc, so the result always differs from the argument.
std::string other_codec(const std::string& codec) { return codec == "avc" ? "hvc" : codec == "hvc" ? "av1" : "avc"; }

// Any codec but "avc" gets the HEVC track, so this fits only AVC and HEVC decoders.
std::unique_ptr<plova::sample_source_t> track_of(const std::string& codec) {
  return codec == "avc" ? std::make_unique<plova::annexb_sample_source_t>(read_fixture("avc_main.h264"), plova::FOURCC_avc1)
                        : std::make_unique<plova::annexb_sample_source_t>(read_fixture("hevc_main.h265"), plova::FOURCC_hvc1);
}

std::unique_ptr<plova::video::frame_source_t> pictures() {
  plova::video::generated_frames_t g;
  g.width_ = 176;
  g.height_ = 144;
  g.count_ = 3;
  return std::make_unique<plova::video::generated_frame_source_t>(g);
}

class Plugins : public SimTest, public ::testing::WithParamInterface<plugin_case_t> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // tested here before the card is spoken to.
    if (IsSkipped() || HasFatalFailure()) return;
    trace_ = state_dir() + "/plugins.trace";
    // The trace starts after the card is set up, so it shows what the test itself causes.
    ASSERT_EQ(ctl("trace " + trace_).rfind("ok", 0), 0u);
  }

  // Whether the card saw a device choice or an open since the trace began.
  bool card_was_used() const {
    // A trace that cannot be opened reads as no use. AdapterErrorsPassThroughUnchanged expects a
    // use, and so shows that the trace does record one.
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);)
      if (line.find("op=load") != std::string::npos || line.find("op=open") != std::string::npos) return true;
    return false;
  }

  // Must stay declared before context_, which is initialized from it.
  plova::capture_log_t log_{2};
  plova::plugin_context_t context_{log_};
  std::string trace_;
};

TEST_P(Plugins, OneFactoryObjectOfItsDirection) {
  plova::plugin_library_t library(GetParam().path());
  plova::plugin_t* const first = library.plugin();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(library.plugin(), first);
  // The dynamic loader maps a library once per process, so a second handle to the same path has to
  // reach the same object.
  plova::plugin_library_t again(GetParam().path());
  EXPECT_EQ(again.plugin(), first) << "one object per loaded library";
  if (GetParam().encoder()) {
    EXPECT_NO_THROW(library.encoder_factory());
    // Asking for the other direction must fail as a cast, not return a factory of the wrong kind.
    EXPECT_THROW(library.decoder_factory(), std::bad_cast);
  } else {
    EXPECT_NO_THROW(library.decoder_factory());
    EXPECT_THROW(library.encoder_factory(), std::bad_cast);
  }
}

TEST_P(Plugins, AttributesAreRefusedByTheFirstName) {
  plova::plugin_library_t library(GetParam().path());
  // In the second list zeta comes before alpha, so naming zeta shows that the order given decides,
  // not the alphabet.
  for (const std::vector<plova::attribute_t>& attributes :
       {std::vector<plova::attribute_t>{{"zeta", "1"}},
        std::vector<plova::attribute_t>{{"zeta", "1"}, {"alpha", "2"}}}) {
    const plova::plugin_options_t options("transcoder 'zovoro'", attributes);
    try {
      if (GetParam().encoder()) {
        // Declared outside the inner try so that the handler can still look at it. std::move only
        // offers the pointer; it stays here unless create takes it.
        auto source = pictures();
        const auto entry = entry_of(GetParam().codec());
        try {
          library.encoder_factory().create(context_, std::move(source), *entry, options);
        } catch (...) {
          EXPECT_NE(source, nullptr) << "the refused create took the source";
          // Passed on to the outer handler, which checks the code and the text.
          throw;
        }
      } else {
        auto source = track_of(GetParam().codec());
        try {
          library.decoder_factory().create(context_, std::move(source), options);
        } catch (...) {
          EXPECT_NE(source, nullptr) << "the refused create took the source";
          throw;
        }
      }
      ADD_FAILURE() << "attributes accepted";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 13);
      EXPECT_EQ(e.text(), "transcoder 'zovoro': unknown attribute 'zeta' for this transcoder implementation.");
    }
  }
  EXPECT_FALSE(card_was_used());
}

TEST_P(Plugins, AnEntryOfAnotherCodecIsABadCastBeforeAnyDeviceWork) {
  plova::plugin_library_t library(GetParam().path());
  if (GetParam().encoder()) {
    auto source = pictures();
    const auto entry = entry_of(other_codec(GetParam().codec()));
    EXPECT_THROW(library.encoder_factory().create(context_, std::move(source), *entry, plova::plugin_options_t()),
                 std::bad_cast);
    // Checked for encoders only: the entry is an argument of its own, so it can be refused before
    // the source is taken.
    EXPECT_NE(source, nullptr) << "the refused create took the source";
  } else {
    // A decoder takes its entry from the track: the adapter refuses it, after taking the source.
    auto source = track_of(GetParam().codec() == "avc" ? "hvc" : "avc");
    EXPECT_THROW(library.decoder_factory().create(context_, std::move(source), plova::plugin_options_t()),
                 std::bad_cast);
  }
  EXPECT_FALSE(card_was_used());
}

TEST_P(Plugins, AdapterErrorsPassThroughUnchanged) {
  plova::plugin_library_t library(GetParam().path());
  ASSERT_EQ(ctl("refuse 0 5").rfind("ok", 0), 0u);
  try {
    if (GetParam().encoder()) {
      auto source = pictures();
      const auto entry = entry_of(GetParam().codec());
      library.encoder_factory().create(context_, std::move(source), *entry, plova::plugin_options_t());
    } else {
      auto source = track_of(GetParam().codec());
      library.decoder_factory().create(context_, std::move(source), plova::plugin_options_t());
    }
    ADD_FAILURE() << "created on a card that refuses every open";
  } catch (const plova::exception& e) {
    // The adapter's code and text must arrive as they are, neither wrapped nor reworded by the
    // plug-in layer.
    EXPECT_EQ(e.code(), 92) << e.what();
    const std::string opening = GetParam().encoder() ? "failed to open encoder device session: "
                                                     : "failed to decoder open device session: ";
    EXPECT_EQ(e.text().rfind(opening, 0), 0u) << e.text();
  }
  // Unlike the refusals above, this failure comes from the card, so the trace must show that it
  // was reached.
  EXPECT_TRUE(card_was_used()) << "the trace shows the refused open";
}

// The host may unload a plug-in once its adapters are gone and load it again: the library goes
// (its factory object is destroyed with it) and the new load serves a session as the first did.
TEST_P(Plugins, UnloadedAfterASessionAndLoadedAgain) {
  const std::string path = GetParam().path();
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    {
      // The block ends the library's life before the dlopen check. The encoder or decoder is
      // declared after the library and so is destroyed before it, while its code is still loaded.
      plova::plugin_library_t library(path);
      unsigned outputs = 0;
      if (GetParam().encoder()) {
        const auto entry = entry_of(GetParam().codec());
        auto encoder = library.encoder_factory().create(context_, pictures(), *entry, plova::plugin_options_t());
        while ((*encoder)()) ++outputs;
      } else {
        auto decoder = library.decoder_factory().create(context_, track_of(GetParam().codec()), plova::plugin_options_t());
        while (!(*decoder)().empty()) ++outputs;
      }
      EXPECT_GT(outputs, 0u);
    }
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is still in the process.
    // Such a handle counts as one more reference, hence the dlclose below.
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the plug-in stayed loaded";
    if (still) dlclose(still);
  }
  // Neither round may leave its session open on the card.
  EXPECT_EQ(ctl("sessions 0").find('\n'), std::string::npos) << ctl("sessions 0");
}

INSTANTIATE_TEST_SUITE_P(Staged, Plugins, ::testing::ValuesIn(built_plugins()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zovoro::test
