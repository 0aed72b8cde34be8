// Annex B splitting, NAL headers, sample-data conversion both ways, and the Annex B sample source
// (slice headers, order counts) over arbitrary bytes.
#include <cstdint>
#include <vector>

#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/sample_data.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"

// Every stage has its own try block, so input rejected by one still reaches the next. Only
// plova::exception counts as a normal rejection; another exception type escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const uint8_t* last = data + size;
  plova::for_each_nal_unit(data, last, [](const uint8_t* s, const uint8_t* e) {
    try {
      (void)plova::avc::nal_t(s, e).rbsp().more_rbsp_data();
      // An HEVC unit header takes two bytes, so one-byte units go to the AVC reader only.
      if (e - s >= 2) (void)plova::hvc::nal_t(s, e).rbsp().bits_left();
    } catch (const plova::exception&) {
    }
  });
  plova::log_context_t quiet(0);
  for (const uint32_t fourcc : {plova::FOURCC_avc1, plova::FOURCC_hev1}) {
    try {
      auto chain = plova::buckets_create();
      plova::bucket_writer_t writer(*chain);
      if (plova::is_avc_like(fourcc)) plova::avc::write_annexb_sample_data(quiet, data, last, 0, writer, fourcc);
      else plova::hvc::write_annexb_sample_data(quiet, data, last, writer, fourcc);
      std::vector<uint8_t> annexb;
      const auto sample = plova::buckets_flatten(*chain);
      // Feeds the sample just written back through the reverse conversion, with four-byte length
      // prefixes.
      plova::append_annexb_from_length_prefixed(sample.data(), sample.data() + sample.size(), 4, annexb);
    } catch (const plova::exception&) {
    }
    try {
      plova::annexb_sample_source_t source(std::vector<uint8_t>(data, last), fourcc);
      while (source()) {
      }
    } catch (const plova::exception&) {
    }
  }
  // Here the raw input itself is taken as length-prefixed data, so the lengths are arbitrary: with
  // size 2, the bytes 00 05 announce a five-byte unit whether or not five bytes follow.
  for (unsigned length_size : {1u, 2u, 4u}) {
    try {
      std::vector<uint8_t> annexb;
      plova::append_annexb_from_length_prefixed(data, last, length_size, annexb);
    } catch (const plova::exception&) {
    }
  }
  return 0;
}
