#pragma once
// Elementary-stream writers, so that ffmpeg can read what our sources and encoders produce:
// Annex B for AVC and HEVC tracks, IVF for AV1 tracks.
#include <cstdint>
#include <ostream>

#include "plova/api.h"
#include "plova/sample.h"
#include "plova/sample_entry.h"
#include "plova/sample_source.h"

namespace plova {

// AVC/HEVC: the entry's parameter sets before the first sample and after every change of sample
// description index, then each sample's NAL units, all behind 4-byte start codes. A sample whose
// NAL lengths do not fit its data throws plova::exception (92) before anything of it is written.
class PLOVA_API annexb_writer_t {
public:
  explicit annexb_writer_t(std::ostream& out) : out_(out) {}
  void write(const trak_t& trak, const full_sample_t& sample);

private:
  std::ostream& out_;
  uint32_t entry_index_ = 0;
};

// AV1: a 32-byte IVF header (frame count and size from the entry), then each sample as one frame
// with its presentation time in the track's timescale. finish() writes the frame count into the
// header when the stream can seek back; destruction does not.
class PLOVA_API ivf_writer_t {
public:
  ivf_writer_t(std::ostream& out, const video_sample_entry_t& entry, uint32_t timescale);
  void write(const full_sample_t& sample, uint64_t pts);
  void finish();

private:
  std::ostream& out_;
  std::streampos header_pos_;
  uint32_t frames_ = 0;
};

// Drains source into out: Annex B for AVC and HEVC entries, IVF for AV1 entries (code 13 for any
// other). Returns the number of samples written.
PLOVA_API uint64_t write_elementary_stream(sample_source_t& source, std::ostream& out);

}  // namespace plova
