// AVC SPS/PPS and HEVC VPS/SPS/PPS readers over one NAL unit (header included), with the
// printers of whatever they accept.
#include <cstdint>
#include <sstream>

#include "plova/avc/avc_syntax.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Two bytes is the size of an HEVC unit header. The AVC header needs one, but both codecs share
  // this limit.
  if (size < 2) return 0;
  std::ostringstream sink;
  try {
    const plova::avc::nal_t nal(data, data + size);
    auto sps_bs = nal.rbsp();
    const auto sps = plova::avc::read_sps(sps_bs);
    sink << sps;
  } catch (const plova::exception&) {
  }
  try {
    const plova::avc::nal_t nal(data, data + size);
    auto bs = nal.rbsp();
    // The list of known SPSs is empty, so the PPS is read with nothing to refer to.
    sink << plova::avc::read_pps(bs, {});
  } catch (const plova::exception&) {
  }
  using reader_t = void (*)(plova::nal_bitstream_t&, std::ostream&);
  // Lambdas without captures convert to plain function pointers, which lets one loop run all three
  // HEVC readers.
  const reader_t readers[] = {
      [](plova::nal_bitstream_t& bs, std::ostream& os) { os << plova::hvc::read_video_parameter_set(bs); },
      [](plova::nal_bitstream_t& bs, std::ostream& os) {
        const auto sps = plova::hvc::read_seq_parameter_set(bs);
        os << sps;
        plova::hvc::hvcC_t record;
        // An accepted SPS is also put into a configuration record and fetched back with get_sps,
        // which covers that path with unusual but parseable values.
        record.arrays_.push_back(plova::hvc::make_array(true, std::vector<plova::hvc::seq_parameter_set_t>{sps}));
        (void)plova::hvc::get_sps(record);
      },
      [](plova::nal_bitstream_t& bs, std::ostream& os) { os << plova::hvc::read_pic_parameter_set(bs); },
  };
  for (const auto read : readers) {
    try {
      // Each reader gets a new unit and bit reader, so it starts at the beginning however far the
      // previous one got.
      const plova::hvc::nal_t nal(data, data + size);
      auto bs = nal.rbsp();
      read(bs, sink);
    } catch (const plova::exception&) {
    }
  }
  return 0;
}
