#include "plova/video/y4m.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <vector>

#include "plova/exception.h"
#include "zent/exception_builder.h"

namespace plova::video {

namespace {

// Bounds the memory a stream without line breaks can make the reader use.
constexpr std::size_t max_line = 4096;

// Marked noreturn so that functions can end in a call to it without a return value.
[[noreturn]] void fail(const std::string& what) {
  zent::exception_builder_t<exception> error(result_stream_error);
  error << "y4m: " << what;
  error.raise();
}

// One line without its '\n'; false at a clean end of input (nothing read).
bool read_line(std::istream& in, std::string& line) {
  line.clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    // Reached only when a further byte arrives, so a line of exactly 4096 bytes plus its line
    // break is still accepted.
    if (line.size() == max_line) fail("line longer than " + std::to_string(max_line) + " bytes");
    line += c;
  }
  // A read error also ends the loop, and has to be told apart from the end of input before an
  // empty line counts as a clean end.
  if (in.bad()) fail("read error");
  if (line.empty()) return false;
  fail("input ends inside a header line");
}

uint32_t parse_number(std::string_view text, const char* what) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole text to be digits: "25x" stops early, "-1" does not parse and a value past
  // 32 bits reports a range error.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    fail(std::string("bad ") + what + " '" + std::string(text) + "'");
  return value;
}

// Separate pointers the compiler may assume apart, so that the loops vectorise.
void interleave(const uint8_t* __restrict cb, const uint8_t* __restrict cr, uint8_t* __restrict uv,
                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    uv[2 * i] = cb[i];
    uv[2 * i + 1] = cr[i];
  }
}

void deinterleave(const uint8_t* __restrict uv, uint8_t* __restrict cb, uint8_t* __restrict cr,
                  std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    cb[i] = uv[2 * i];
    cr[i] = uv[2 * i + 1];
  }
}

y4m_header_t parse_header(const std::string& line) {
  static constexpr std::string_view magic = "YUV4MPEG2";
  if (line.compare(0, magic.size(), magic) != 0) fail("not a YUV4MPEG2 stream");
  y4m_header_t h;
  bool have_w = false, have_h = false, have_f = false;
  // Used when the header has no C tag.
  std::string colour = "420jpeg";
  std::string_view rest(line);
  rest.remove_prefix(magic.size());
  while (!rest.empty()) {
    if (rest.front() == ' ') {
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view tag = rest.substr(0, end);
    rest.remove_prefix(end);
    // A tag is never empty here because spaces were skipped above, so dropping its first letter is
    // valid. A repeated tag overrides the earlier one.
    const std::string_view value = tag.substr(1);
    switch (tag.front()) {
      case 'W': h.width_ = parse_number(value, "width"); have_w = true; break;
      case 'H': h.height_ = parse_number(value, "height"); have_h = true; break;
      case 'F': {
        const std::size_t colon = value.find(':');
        if (colon == std::string_view::npos) fail("bad frame rate '" + std::string(value) + "'");
        // "F30000:1001" becomes numerator 30000 and denominator 1001.
        h.framerate_.numerator_ = parse_number(value.substr(0, colon), "frame rate");
        h.framerate_.denominator_ = parse_number(value.substr(colon + 1), "frame rate");
        have_f = true;
        break;
      }
      case 'C': colour = std::string(value); break;
      default: break;  // interlacing, aspect and extensions do not change the samples
    }
  }
  if (!have_w || !have_h || !have_f) fail("header lacks W, H or F");
  // Checked before any picture is read, which bounds the size computed for each one.
  if (h.width_ == 0 || h.height_ == 0 || h.width_ > y4m_frame_source_t::max_dimension ||
      h.height_ > y4m_frame_source_t::max_dimension)
    fail("picture size " + std::to_string(h.width_) + "x" + std::to_string(h.height_) +
         " out of range");
  // Chroma planes have half the width and height, so both must be even for the plane sizes to work
  // out.
  if (h.width_ % 2 != 0 || h.height_ % 2 != 0)
    fail("odd picture size " + std::to_string(h.width_) + "x" + std::to_string(h.height_));
  if (h.framerate_.numerator_ == 0 || h.framerate_.denominator_ == 0) fail("zero frame rate");
  if (colour == "420p10")
    h.ten_bit_ = true;
  else if (colour != "420jpeg" && colour != "420paldv" && colour != "420mpeg2" && colour != "420")
    fail("unsupported colour space '" + colour + "'");
  return h;
}

}  // namespace

y4m_frame_source_t::y4m_frame_source_t(std::unique_ptr<std::istream> in, bool semi_planar)
    : in_(std::move(in)) {
  PLOVA_CHECK(in_ != nullptr);
  std::string line;
  if (!read_line(*in_, line)) fail("empty input");
  header_ = parse_header(line);
  // The semi-planar format has only an 8-bit form.
  if (header_.ten_bit_ && semi_planar) fail("10-bit input cannot be read as semi_planar_8bit");
  format_ = header_.ten_bit_ ? frame_t::format_t::planar_16bit
            : semi_planar    ? frame_t::format_t::semi_planar_8bit
                             : frame_t::format_t::planar_8bit;
}

y4m_frame_source_t::~y4m_frame_source_t() = default;

void y4m_frame_source_t::read_picture(std::vector<uint8_t>& data, std::size_t size) {
  // Until the input has held one whole picture, the buffer grows with what arrived (doubling from
  // 1 MiB), so that a short input with a large header costs no large allocation. Later pictures
  // are read in one piece into a buffer of the header's size.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t end = whole_picture_seen_ ? size : std::min(size, std::max(2 * at, std::size_t{1} << 20));
    data.reserve(end);  // exactly: the vector's own growth would double
    data.resize(end);
    in_->read(reinterpret_cast<char*>(data.data() + at), std::streamsize(end - at));
    const auto got = std::size_t(in_->gcount());
    if (got != end - at)
      fail("picture " + std::to_string(count_) + " truncated: " + std::to_string(at + got) + " of " +
           std::to_string(size) + " bytes");
    at = end;
  }
  whole_picture_seen_ = true;
}

frame_t y4m_frame_source_t::operator()() {
  const uint64_t pts = count_ * header_.framerate_.denominator_;
  const uint32_t timescale = header_.framerate_.numerator_;
  const uint32_t w = header_.width_, h = header_.height_;
  std::string line;
  if (ended_ || !read_line(*in_, line)) {
    ended_ = true;
    return frame_t(w, h, format_, pts, timescale, {}, false);
  }
  if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' '))
    fail("picture " + std::to_string(count_) + " does not start with FRAME");
  const std::size_t size = packed_frame_size(format_, w, h);
  std::vector<uint8_t> data;
  read_picture(data, size);
  if (format_ == frame_t::format_t::semi_planar_8bit) {
    // Planar Cb, Cr into interleaved pairs.
    const std::size_t luma = std::size_t(w) * h, quarter = luma / 4;
    chroma_.assign(data.begin() + std::ptrdiff_t(luma), data.end());
    interleave(chroma_.data(), chroma_.data() + quarter, data.data() + luma, quarter);
  }
  const bool key = count_ == 0;
  ++count_;
  return frame_t(w, h, format_, pts, timescale, std::move(data), key);
}

std::unique_ptr<y4m_frame_source_t> open_y4m(const std::string& path, bool semi_planar) {
  // Binary mode keeps the platform from translating bytes that look like line ends.
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) fail("cannot open " + path);
  return std::make_unique<y4m_frame_source_t>(std::move(in), semi_planar);
}

// Keeps a reference to the stream, which must outlive the writer.
y4m_writer_t::y4m_writer_t(std::ostream& out, framerate_t framerate)
    : out_(out), framerate_(framerate) {
  PLOVA_CHECK(framerate_.numerator_ != 0 && framerate_.denominator_ != 0);
}

void y4m_writer_t::write(const frame_t& frame) {
  PLOVA_CHECK(!frame.empty());
  if (!header_written_) {
    PLOVA_CHECK(frame.width_ % 2 == 0 && frame.height_ % 2 == 0);
    width_ = frame.width_;
    height_ = frame.height_;
    format_ = frame.format_;
    out_ << "YUV4MPEG2 W" << width_ << " H" << height_ << " F" << framerate_.numerator_ << ':'
         << framerate_.denominator_ << " Ip A1:1 C"
         << (format_ == frame_t::format_t::planar_16bit ? "420p10 XYSCSS=420P10" : "420mpeg2")
         << '\n';
    header_written_ = true;
  }
  PLOVA_CHECK(frame.width_ == width_ && frame.height_ == height_ && frame.format_ == format_);
  PLOVA_CHECK(frame.data_.size() == packed_frame_size(format_, width_, height_));
  out_ << "FRAME\n";
  const auto* p = reinterpret_cast<const char*>(frame.data_.data());
  if (format_ == frame_t::format_t::semi_planar_8bit) {
    const std::size_t luma = std::size_t(width_) * height_, quarter = luma / 4;
    out_.write(p, std::streamsize(luma));
    planes_.resize(2 * quarter);
    deinterleave(frame.data_.data() + luma, planes_.data(), planes_.data() + quarter, quarter);
    out_.write(reinterpret_cast<const char*>(planes_.data()), std::streamsize(planes_.size()));
  } else {
    out_.write(p, std::streamsize(frame.data_.size()));
  }
  if (!out_) throw exception(result_stream_error, "y4m: write error");
  ++frames_;
}

}  // namespace plova::video
