/*
 * Turns the samples of an MP4 track into a raw stream: AV1 goes into an IVF container, NAL-based
 * video into Annex B with start codes. The first sample entry decides the format for the whole
 * track. Samples are pulled from the source one by one and written as they come, and the IVF frame
 * count is patched in at the end.
 */
#include "plova/codec/es_writer.h"

#include <vector>

#include "codec_error.h"
#include "plova/codec/sample_data.h"
#include "plova/trak.h"

namespace plova {
namespace {

// Lowest byte first: 0x0102 in 2 bytes is written 02 01. bytes must not exceed 8, the size of b.
void put_le(std::ostream& out, uint64_t value, unsigned bytes)
{
  char b[8];
  for (unsigned i = 0; i < bytes; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.write(b, bytes);
}

void write_ivf_header(std::ostream& out, uint16_t width, uint16_t height, uint32_t timescale, uint32_t frames)
{
  out.write("DKIF", 4);
  put_le(out, 0, 2);   // version
  put_le(out, 32, 2);  // header size
  out.write("AV01", 4);
  put_le(out, width, 2);
  put_le(out, height, 2);
  put_le(out, timescale, 4);  // time base: 1 / timescale
  put_le(out, 1, 4);
  put_le(out, frames, 4);
  put_le(out, 0, 4);
}

}  // namespace

void annexb_writer_t::write(const trak_t& trak, const full_sample_t& sample)
{
  const sample_entry_t& entry = get_sample_entry(trak, sample.sample_description_index_);
  const unsigned length_size = nal_length_size(entry);
  PLOVA_CODEC_CHECK(length_size != 0);
  std::vector<uint8_t> out;
  // Parameter sets go before the first sample of each run that shares a description, so a decoder
  // sees them before the data that needs them.
  if (sample.sample_description_index_ != entry_index_) out = annexb_parameter_sets(entry);
  const auto data = buckets_flatten(*sample.data_);
  append_annexb_from_length_prefixed(data.data(), data.data() + data.size(), length_size, out);
  // Updated only after the conversion, so if that throws, the next sample still brings the
  // parameter sets.
  entry_index_ = sample.sample_description_index_;
  out_.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

ivf_writer_t::ivf_writer_t(std::ostream& out, const video_sample_entry_t& entry, uint32_t timescale)
    : out_(out), header_pos_(out.tellp())
{
  write_ivf_header(out_, entry.width_, entry.height_, timescale, 0);
}

void ivf_writer_t::write(const full_sample_t& sample, uint64_t pts)
{
  const auto data = buckets_flatten(*sample.data_);
  if (data.size() > UINT32_MAX) codec::syntax_error("sample too large for an IVF frame");
  put_le(out_, data.size(), 4);
  put_le(out_, pts, 8);
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ++frames_;
}

void ivf_writer_t::finish()
{
  if (header_pos_ == std::streampos(-1)) return;
  const std::streampos end = out_.tellp();
  // The frame count lies after 4 + 2 + 2 + 4 + 2 + 2 + 4 + 4 = 24 header bytes.
  out_.seekp(header_pos_ + std::streamoff(24));
  if (!out_) {
    out_.clear();
    return;
  }
  put_le(out_, frames_, 4);
  out_.seekp(end);
}

uint64_t write_elementary_stream(sample_source_t& source, std::ostream& out)
{
  trak_t& trak = source.get_trak();
  // Sample description indices start at 1.
  const auto& first = get_sample_entry(trak, 1);
  uint64_t count = 0;
  if (first.get_fourcc() == FOURCC_av01) {
    ivf_writer_t ivf(out, dynamic_cast<const video_sample_entry_t&>(first), trak.mdhd_.timescale_);
    uint64_t dts = source.get_base_value();
    while (auto sample = source()) {
      const int64_t pts = static_cast<int64_t>(dts) + sample->composition_offset_;
      // IVF timestamps are unsigned, so a composition offset that leads below zero is clamped: dts
      // 0 with offset -512 gives 0.
      ivf.write(*sample, pts < 0 ? 0 : static_cast<uint64_t>(pts));
      dts += sample->duration_;
      ++count;
    }
    ivf.finish();
    return count;
  }
  PLOVA_CODEC_CHECK(nal_length_size(first) != 0);
  annexb_writer_t annexb(out);
  while (auto sample = source()) {
    annexb.write(trak, *sample);
    ++count;
  }
  return count;
}

}  // namespace plova
