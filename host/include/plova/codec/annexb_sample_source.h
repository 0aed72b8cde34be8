#pragma once
// A sample source over an AVC or HEVC Annex B elementary stream, as an MP4 demuxer would deliver
// it: one sample per access unit (length-prefixed NAL units, parameter sets kept in band only for
// avc3/dvav/hev1/dvhe), sync flags from IDR/IRAP pictures, composition offsets from the pictures'
// order counts, and a track whose one sample entry carries the stream's first parameter sets.
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <vector>

#include "plova/api.h"
#include "plova/sample_entry.h"
#include "plova/sample_source.h"
#include "plova/trak.h"

namespace plova {

class PLOVA_API annexb_sample_source_t : public sample_source_t {
public:
  // fourcc picks the codec and the sample entry type (avc1, avc3, dva1, dvav, hvc1, hev1, dvh1,
  // dvhe). The picture rate is framerate when given, else the stream's VUI timing, else 25/1; the
  // track's timescale is its numerator and every sample lasts its denominator. Throws
  // plova::exception: 13 for another fourcc, 92 for a stream without SPS/PPS (and VPS) or pictures,
  // or parameter sets the readers refuse.
  annexb_sample_source_t(std::vector<uint8_t> stream, uint32_t fourcc,
                         std::optional<framerate_t> framerate = std::nullopt);
  ~annexb_sample_source_t() override;

  trak_t& get_trak() override;
  std::optional<full_sample_t> operator()() override;

  size_t sample_count() const noexcept { return units_.size(); }

private:
  struct access_unit_t {
    size_t first = 0;  // byte range in stream_
    size_t last = 0;
    bool sync = false;
    int32_t composition_offset = 0;
  };

  struct splitter_t;
  void read_avc();
  void read_hevc();
  void assign_times(const splitter_t& split);

  std::vector<uint8_t> stream_;
  uint32_t fourcc_;
  uint32_t duration_ = 1;
  trak_t trak_;
  std::vector<access_unit_t> units_;
  size_t next_ = 0;
};

// Reads a whole stream, e.g. a file opened in binary mode.
PLOVA_API std::vector<uint8_t> read_all(std::istream& in);

}  // namespace plova
