// Helpers of the encoder tests: requested entries, frame sources, header payloads cut from the
// codec fixtures, and a drain of the encoder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "test_frames.h"
#include "ni_log.h"
#include "plova/av1/av1_syntax.h"
#include "plova/avc/avc_syntax.h"
#include "plova/hvc/hvc_syntax.h"
#include "plova/buckets.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"
#include "plova/log.h"
#include "plova/video/generated_frame_source.h"
#include "zovoro_factories.h"
#include "zovoro_utils.h"

namespace enc_test {

using namespace plova;
using namespace plova::video;
using format_t = frame_t::format_t;

template <typename T>
std::string str(const T& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

inline std::vector<uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(CODEC_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The NAL units of an Annex B fixture, without start codes.
inline std::vector<std::vector<uint8_t>> fixture_nals(const std::string& name) {
  const std::vector<uint8_t> bytes = read_fixture(name);
  std::vector<std::vector<uint8_t>> units;
  for_each_nal_unit(bytes.data(), bytes.data() + bytes.size(),
                    [&](const unsigned char* s, const unsigned char* e) { units.emplace_back(s, e); });
  return units;
}

inline std::vector<uint8_t> annexb(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Parameter sets of the 176x144 fixtures: AVC SPS, PPS; HEVC VPS, SPS, PPS.
inline std::vector<uint8_t> avc_sps() { return fixture_nals("avc_main.h264").at(0); }
inline std::vector<uint8_t> avc_pps() { return fixture_nals("avc_main.h264").at(1); }
inline std::vector<uint8_t> hevc_vps() { return fixture_nals("hevc_main.h265").at(0); }
inline std::vector<uint8_t> hevc_sps() { return fixture_nals("hevc_main.h265").at(1); }
inline std::vector<uint8_t> hevc_pps() { return fixture_nals("hevc_main.h265").at(2); }

// AV1 OBUs: the fixture's temporal delimiter and 8-bit sequence header, and a crafted HDR_CLL
// metadata OBU.
inline std::vector<uint8_t> av1_td() { return {0x12, 0x00}; }
inline std::vector<uint8_t> av1_sequence_header() {
  const std::vector<uint8_t> stream = read_fixture("av1_8bit.obu");
  return {stream.begin() + 2, stream.begin() + 4 + stream[3]};
}
inline std::vector<uint8_t> av1_metadata() { return {0x2A, 0x06, 0x01, 0x03, 0xE8, 0x01, 0x90, 0x80}; }

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct sample_t {
  uint32_t duration;
  int32_t cto;
  uint32_t flags;
  uint32_t sdi;
  std::vector<uint8_t> data;
};

// Pulls until the end, or until an exception, which is rethrown after the samples so far.
inline std::vector<sample_t> drain(sample_source_t& encoder) {
  std::vector<sample_t> out;
  while (std::optional<full_sample_t> s = encoder()) {
    out.push_back({s->duration_, s->composition_offset_, s->flags_.value(), s->sample_description_index_,
                   buckets_flatten(*s->data_)});
  }
  return out;
}

// f must throw plova::exception with this code and text (for code 13, the condition).
template <typename F>
void expect_error(F&& f, int code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(code == 13 ? e.condition() : e.text(), text) << e.what();
  }
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  fake::device_t& dev() { return fake::device(); }
  void header(std::vector<uint8_t> payload) { dev().header = fake::packet_t{std::move(payload)}; }
  void avc_header() { header(annexb({avc_sps(), avc_pps()})); }
  void hevc_header() { header(annexb({hevc_vps(), hevc_sps(), hevc_pps()})); }
  void av1_header() { header(concat({av1_td(), av1_sequence_header()})); }
  capture_log_t log{2};
};

}  // namespace enc_test
