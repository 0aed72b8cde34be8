// plova/video/y4m.h: a frame source reading YUV4MPEG2 (4:2:0, 8 or 10 bits) and a writer of it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plova/api.h"
#include "plova/sample_entry.h"
#include "plova/video/frame_source.h"

namespace plova::video {

struct y4m_header_t {
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  framerate_t framerate_;
  bool ten_bit_ = false;
};

// Colour spaces 420jpeg, 420paldv, 420mpeg2, 420 (8-bit, planar_8bit or, when asked,
// semi_planar_8bit) and 420p10 (planar_16bit). Picture n has pts_ n x rate denominator in the
// timescale of the rate numerator; the first is a key picture. After the last, empty pictures with
// one more duration. Malformed or truncated input throws plova::exception (92) naming what is wrong.
class PLOVA_API y4m_frame_source_t : public frame_source_t {
 public:
  explicit y4m_frame_source_t(std::unique_ptr<std::istream> in, bool semi_planar = false);
  ~y4m_frame_source_t() override;

  frame_t operator()() override;
  const y4m_header_t& header() const noexcept { return header_; }

  static constexpr uint32_t max_dimension = 16384;

 private:
  void read_picture(std::vector<uint8_t>& data, std::size_t size);

  std::unique_ptr<std::istream> in_;
  y4m_header_t header_;
  frame_t::format_t format_;
  uint64_t count_ = 0;
  bool ended_ = false;
  bool whole_picture_seen_ = false;
  std::vector<uint8_t> chroma_;  // semi-planar reading: the planar chroma, reused
};

// Opens path; a file that cannot be opened throws plova::exception (92).
PLOVA_API std::unique_ptr<y4m_frame_source_t> open_y4m(const std::string& path,
                                                       bool semi_planar = false);

// Writes the header with the first picture; every later picture must have its size and format.
// semi_planar_8bit pictures are written planar.
class PLOVA_API y4m_writer_t {
 public:
  y4m_writer_t(std::ostream& out, framerate_t framerate);
  void write(const frame_t& frame);
  uint64_t frames_written() const noexcept { return frames_; }

 private:
  std::ostream& out_;
  framerate_t framerate_;
  bool header_written_ = false;
  uint32_t width_ = 0, height_ = 0;
  frame_t::format_t format_ = frame_t::format_t::planar_8bit;
  uint64_t frames_ = 0;
  std::vector<uint8_t> planes_;  // semi-planar writing: the planar chroma, reused
};

}  // namespace plova::video
