// Damaged input: every prefix of real parameter sets and sequence headers is either read or refused
// with plova::exception; nothing is read outside the input (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <functional>

#include "codec_test_util.h"
#include "plova/av1/av1_syntax.h"
#include "plova/avc/avc_syntax.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"
#include "plova/hvc/hvc_syntax.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Cuts real streams and small hand-made units short and checks that the parsers refuse them with
// the expected error codes. The fixture is split into NAL units, and each parameter set goes to a
// helper that replays it at every length through a callback and counts the refusals. For most sets
// a minimum count is required, so a parser that accepted everything would fail. The AV1 tests
// drive the OBU reader directly, because a cut can already break the walk from one OBU to the
// next.
std::vector<bytes_t> nal_units(const std::string& file)
{
  const auto es = codec_test::read_file(codec_test::fixture_path(file));
  std::vector<bytes_t> out;
  plova::for_each_nal_unit(es.data(), es.data() + es.size(),
                           [&](const uint8_t* s, const uint8_t* e) { out.emplace_back(s, e); });
  return out;
}

// Runs parse over every prefix of unit (each in its own exact-size buffer) and counts refusals.
size_t refusals_over_prefixes(const bytes_t& unit, const std::function<void(const uint8_t*, const uint8_t*)>& parse)
{
  size_t refused = 0;
  // The full length is included, so a unit of n bytes gives n + 1 attempts, and the last one may
  // well succeed.
  for (size_t n = 0; n <= unit.size(); ++n) {
    // Parsing in place would let a read beyond the cut land in the rest of the unit and go
    // unnoticed. For length 0 one byte is allocated, but parse still gets an empty range.
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    std::copy(unit.begin(), unit.begin() + n, copy.get());
    try {
      parse(copy.get(), copy.get() + n);
    } catch (const plova::exception& e) {
      // A different code is reported without ending the loop, while an exception of another type
      // is not caught here and fails the test.
      EXPECT_TRUE(e.code() == 92 || e.code() == 13) << e.what();
      ++refused;
    }
  }
  return refused;
}

TEST(CorruptInput, TruncatedAvcParameterSets)
{
  for (const char* file : {"avc_baseline.h264", "avc_high_bt709.h264", "avc_high10_pq.h264"}) {
    SCOPED_TRACE(file);
    for (const auto& unit : nal_units(file)) {
      // The type is the low five bits: 0x67 & 0x1f = 7, an SPS. Reading unit[0] is valid because
      // empty units are never passed on by the splitter.
      const auto type = static_cast<plova::avc::nal_type_t>(unit[0] & 0x1f);
      if (type == plova::avc::nal_type_t::sps) {
        const size_t refused = refusals_over_prefixes(unit, [](const uint8_t* s, const uint8_t* e) {
          const plova::avc::nal_t nal(s, e);
          // The NAL object is built inside the callback, so a prefix too short for its header
          // counts as a refusal too.
          auto bs = nal.rbsp();
          plova::avc::read_sps(bs);
        });
        // Only half is required, since a cut near the end can leave every field that the reader
        // needs intact.
        EXPECT_GE(refused, unit.size() / 2);
      } else if (type == plova::avc::nal_type_t::pps) {
        refusals_over_prefixes(unit, [](const uint8_t* s, const uint8_t* e) {
          const plova::avc::nal_t nal(s, e);
          auto bs = nal.rbsp();
          // The empty list means no SPS is known, so the PPS is read without the one it refers to.
          plova::avc::read_pps(bs, {});
        });
      }
    }
  }
}

TEST(CorruptInput, TruncatedHevcParameterSets)
{
  for (const char* file : {"hevc_main.h265", "hevc_main10_pq_high_tier.h265"}) {
    SCOPED_TRACE(file);
    for (const auto& unit : nal_units(file)) {
      // HEVC keeps the type in the six bits above the lowest one: 0x42 >> 1 = 33, an SPS.
      const auto type = static_cast<plova::hvc::nal_type_t>((unit[0] >> 1) & 0x3f);
      std::function<void(plova::nal_bitstream_t&)> read;
      if (type == plova::hvc::nal_type_t::vps) read = [](auto& bs) { plova::hvc::read_video_parameter_set(bs); };
      if (type == plova::hvc::nal_type_t::sps) read = [](auto& bs) { plova::hvc::read_seq_parameter_set(bs); };
      if (type == plova::hvc::nal_type_t::pps) read = [](auto& bs) { plova::hvc::read_pic_parameter_set(bs); };
      // An empty function marks a unit that is not a parameter set.
      if (!read) continue;
      const size_t refused = refusals_over_prefixes(unit, [&](const uint8_t* s, const uint8_t* e) {
        const plova::hvc::nal_t nal(s, e);
        auto bs = nal.rbsp();
        read(bs);
      });
      EXPECT_GE(refused, unit.size() / 2);
    }
  }
}

TEST(CorruptInput, ShortNalUnitsFailTheirCheck)
{
  // An HEVC NAL header takes two bytes, so one byte fails in the constructor.
  const uint8_t one[] = {0x40};
  try {
    plova::hvc::nal_t(one, one + 1);
    FAIL() << "no exception";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
  }
  EXPECT_THROW(plova::avc::nal_t(one, one), plova::exception);
  // An extension NAL unit cut inside its header still shows its type; reading its payload fails.
  const uint8_t cut_extension[] = {0x74, 0x80};
  // 0x74 & 0x1f = 20, a type whose header has three more bytes, of which only one is present.
  const plova::avc::nal_t nal(cut_extension, cut_extension + 2);
  EXPECT_EQ(nal.nal_unit_type(), plova::avc::nal_type_t::slice_extension);
  auto bs = nal.rbsp();
  EXPECT_THROW(bs.read_ue(), plova::exception);
}

TEST(CorruptInput, Av1ObusAndSequenceHeaders)
{
  const auto obus = codec_test::read_file(codec_test::fixture_path("av1_10bit_pq.obu"));
  // Each prefix of the stream: the reader refuses the OBU that is cut, never reads past the end.
  for (size_t n = 0; n <= 64 && n <= obus.size(); ++n) {
    const bytes_t prefix(obus.begin(), obus.begin() + n);
    try {
      const plova::av1::obu_reader reader(prefix.data(), prefix.data() + prefix.size());
      for (auto it = reader.begin(); it != reader.end(); ++it) {
        // Checked before the payload is parsed, so an OBU reaching past the prefix is caught at
        // the reader.
        EXPECT_LE(it->data() + it->size(), prefix.data() + prefix.size());
        if (it->type() == plova::av1::obu_t::OBU_SEQUENCE_HEADER) {
          plova::bitstream_t bs(it->payload(), it->payload() + it->payload_size());
          plova::av1::sequence_header_obu(bs);
        }
      }
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92);
    }
  }
  // A sequence header payload cut at every length.
  const plova::av1::obu_reader reader(obus.data(), obus.data() + obus.size());
  for (auto it = reader.begin(); it != reader.end(); ++it) {
    if (it->type() != plova::av1::obu_t::OBU_SEQUENCE_HEADER) continue;
    const bytes_t payload(it->payload(), it->payload() + it->payload_size());
    const size_t refused = refusals_over_prefixes(payload, [](const uint8_t* s, const uint8_t* e) {
      plova::bitstream_t bs(s, e);
      plova::av1::sequence_header_obu(bs);
    });
    // A payload of 10 bytes is tried at 11 lengths and at least 9 must be refused, so at most two
    // lengths may parse.
    EXPECT_GE(refused, payload.size() - 1);
    break;
  }
}

TEST(CorruptInput, OversizedObuSizes)
{
  // The size in the second case decodes to 2^32 - 1, which still fits 32 bits, so it has to be
  // refused against the buffer length.
  const bytes_t cases[] = {
      {0x12, 0x05, 0x00},                    // temporal delimiter claiming 5 payload bytes
      {0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f},  // size above the buffer
      {0x0a},                                // size field missing
      {0x0e},                                // extension byte missing
      {0x8a, 0x00},                          // forbidden bit
  };
  for (const auto& c : cases) {
    const plova::av1::obu_reader reader(c.data(), c.data() + c.size());
    // Creating the reader must not throw; the first OBU is parsed by begin().
    EXPECT_THROW(reader.begin(), plova::exception);
  }
  // 0x30 is type 6 with no size field, so its payload runs to the end of the buffer, which here
  // leaves 0 bytes.
  const bytes_t ok = {0x12, 0x00, 0x0a, 0x01, 0x00, 0x30};  // TD, SH with 1 byte, then OBU without size
  const plova::av1::obu_reader reader(ok.data(), ok.data() + ok.size());
  std::vector<std::pair<unsigned, size_t>> seen;
  for (auto it = reader.begin(); it != reader.end(); ++it) seen.emplace_back(it->type(), it->payload_size());
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, size_t>>{{2, 0}, {1, 1}, {6, 0}}));
}

}  // namespace
