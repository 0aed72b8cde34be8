/*
 * Converts coded video between Annex B, where start codes separate NAL units, and the sample form
 * that puts a big-endian length before each unit. Writing takes two passes over the units, one to
 * measure and one to copy; reading checks each length against the bytes left before it copies. Two
 * helpers take what a reader needs from a sample entry: the parameter sets as Annex B bytes and
 * the size of the length field. They tell AVC from HEVC by the entry's dynamic type.
 */
#include "plova/codec/sample_data.h"

#include <string>

#include "codec_error.h"
#include "nal_writer.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/startcode.h"
#include "plova/hvc/hevc_sample_entry.h"

namespace plova {
namespace {

constexpr uint8_t start_code[] = {0, 0, 0, 1};

void append_unit(std::vector<uint8_t>& out, const std::vector<uint8_t>& nal)
{
  out.insert(out.end(), start_code, start_code + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

namespace codec {

void write_length_prefixed(const uint8_t* first, const uint8_t* last, unsigned length_size,
                           bucket_writer_t& writer, bool (*drop)(const uint8_t* nal))
{
  PLOVA_CODEC_CHECK(length_size == 1 || length_size == 2 || length_size == 4);
  // One length byte allows units up to 255 bytes, two allow 65535.
  const uint64_t max_length = length_size == 4 ? UINT32_MAX : (uint64_t{1} << (8 * length_size)) - 1;
  // Every unit is measured before the first is written, so a refused payload leaves the sample as it was.
  for_each_nal_unit(first, last, [&](const uint8_t* s, const uint8_t* e) {
    const uint64_t n = static_cast<uint64_t>(e - s);
    if (!drop(s) && n > max_length) {
      syntax_error("NAL unit of " + std::to_string(n) + " bytes does not fit a " + std::to_string(length_size) +
                   "-byte length");
    }
  });
  // drop is asked again here, so it must give the same answer for a unit in both passes.
  for_each_nal_unit(first, last, [&](const uint8_t* s, const uint8_t* e) {
    if (drop(s)) return;
    // The cast loses nothing, since the first pass refused units longer than max_length.
    const auto n = static_cast<uint32_t>(e - s);
    writer.write_be(n, length_size);
    writer.write(s, n);
  });
}

}  // namespace codec

void append_annexb_from_length_prefixed(const uint8_t* first, const uint8_t* last, unsigned nal_length_size,
                                        std::vector<uint8_t>& out)
{
  PLOVA_CODEC_CHECK(nal_length_size == 1 || nal_length_size == 2 || nal_length_size == 4);
  // A null first is accepted only together with a null last; that empty range appends nothing.
  PLOVA_CODEC_CHECK(first <= last && (first || !last));
  const size_t old_size = out.size();
  const uint8_t* p = first;
  while (p != last) {
    if (static_cast<size_t>(last - p) < nal_length_size) {
      // Units already appended by this call are cut off again, so the caller gets out back at its
      // old length.
      out.resize(old_size);
      codec::syntax_error("sample data ends inside a NAL unit length");
    }
    size_t n = 0;
    // Big-endian: the bytes 01 02 give 1 * 256 + 2 = 258. A length of 0 is accepted and leaves a
    // bare start code in out.
    for (unsigned i = 0; i < nal_length_size; ++i) n = (n << 8) | *p++;
    if (n > static_cast<size_t>(last - p)) {
      out.resize(old_size);
      codec::syntax_error("NAL unit length " + std::to_string(n) + " runs past the end of the sample (" +
                          std::to_string(last - p) + " bytes left)");
    }
    out.insert(out.end(), start_code, start_code + 4);
    out.insert(out.end(), p, p + n);
    p += n;
  }
}

std::vector<uint8_t> annexb_parameter_sets(const sample_entry_t& entry)
{
  std::vector<uint8_t> out;
  if (const auto* avc = dynamic_cast<const avc::avc_sample_entry_t*>(&entry)) {
    for (const auto& sps : avc->avcC_.sps_) append_unit(out, sps.nal_unit_);
    for (const auto& pps : avc->avcC_.pps_) append_unit(out, pps.nal_unit_);
  } else if (const auto* hevc = dynamic_cast<const hvc::hevc_sample_entry_t*>(&entry)) {
    for (const auto& array : hevc->hvcC_.arrays_) {
      for (const auto& nal : array.nal_units_) append_unit(out, nal);
    }
  }
  return out;
}

unsigned nal_length_size(const sample_entry_t& entry)
{
  if (const auto* avc = dynamic_cast<const avc::avc_sample_entry_t*>(&entry)) return avc->avcC_.nal_length_size();
  if (const auto* hevc = dynamic_cast<const hvc::hevc_sample_entry_t*>(&entry)) return hevc->hvcC_.nal_length_size();
  // 0 marks an entry of neither kind; append_annexb_from_length_prefixed refuses it as a length
  // size, so test for it first.
  return 0;
}

}  // namespace plova
