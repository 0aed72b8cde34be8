// Helpers of the decoder adapter tests: fixture tracks recorded and replayed, draining a decoder.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plova/codec/annexb_sample_source.h"
#include "plova/exception.h"
#include "plova/trak.h"
#include "plova/video/frame.h"
#include "test_sources.h"
#include "zovoro_factories.h"

namespace zovoro::test {

using plova::video::frame_t;

// Turns an elementary stream fixture into a track and a sample list held in memory, feeds them to
// a decoder adapter and collects what it returns. The usual path is record, an optional change to
// the recorded track or samples, replay, create and drain. The file name decides the codec
// throughout, both when recording and when choosing the factory.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string fixture(const std::string& name) { return std::string(ZOVORO_FIXTURES) + "/" + name; }

inline bool is_avc(const std::string& file) { return file.find(".h264") != std::string::npos; }

inline std::unique_ptr<plova::video::frame_source_t> create(plova::log_context_t& log, const std::string& file,
                                                     std::unique_ptr<plova::sample_source_t> source) {
  return is_avc(file) ? plova::video::create_zovoro_avc_decoder(log, std::move(source))
                      : plova::video::create_zovoro_hvc_decoder(log, std::move(source));
}

// A fixture's track and samples, to replay changed.
struct recorded_t {
  // A placeholder that lets the struct be default-constructed; record replaces it with the
  // source's own track.
  plova::trak_t trak{1, plova::FOURCC_vide};
  std::vector<host_test::memory_sample_t> samples;
};

inline recorded_t record(const std::string& file) {
  plova::annexb_sample_source_t source(read_file(fixture(file)), is_avc(file) ? plova::FOURCC_avc1 : plova::FOURCC_hvc1);
  recorded_t r;
  r.trak = source.get_trak();
  while (auto s = source()) r.samples.push_back({plova::buckets_flatten(*s->data_), s->duration_, s->composition_offset_, 1});
  return r;
}

inline std::unique_ptr<plova::sample_source_t> replay(const recorded_t& r) {
  return std::make_unique<host_test::memory_sample_source_t>(r.trak, r.samples);
}

// Every picture until the end picture, which is returned last.
inline std::vector<frame_t> drain(plova::video::frame_source_t& decoder, std::size_t limit = 1000) {
  std::vector<frame_t> out;
  // The limit stops a decoder that never delivers an end picture. In that case the last frame
  // returned is not empty, which callers can test.
  while (out.size() < limit) {
    out.push_back(decoder());
    if (out.back().empty()) break;
  }
  return out;
}

// Expects a code-13 check of the adapter at line with this condition.
inline void expect_check(const plova::exception& e, const std::string& codec, int line, const std::string& condition) {
  EXPECT_EQ(e.code(), 13) << e.what();
  EXPECT_EQ(e.source(), "zovoro_utils/video_decoder_" + codec + "_zovoro") << e.what();
  // The line number is compared exactly, so moving code in the adapter means updating the numbers
  // in the tests.
  EXPECT_EQ(e.line(), line) << e.what();
  EXPECT_EQ(e.condition(), condition) << e.what();
}

}  // namespace zovoro::test
