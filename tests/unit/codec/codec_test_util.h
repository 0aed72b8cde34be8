#pragma once
// Helpers of the codec tests: fixture files and their expected values.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace codec_test {

inline std::string fixture_path(const std::string& name) { return std::string(CODEC_FIXTURE_DIR) + "/" + name; }

inline std::vector<uint8_t> read_file(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct clip_t {
  std::string file;
  std::map<std::string, std::string> values;
};

// expected.txt: one clip per line, the file name then key=value pairs.
inline std::vector<clip_t> expected_clips()
{
  std::vector<clip_t> clips;
  std::ifstream in(fixture_path("expected.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    clip_t clip;
    words >> clip.file;
    for (std::string kv; words >> kv;) {
      const auto eq = kv.find('=');
      clip.values[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (!clip.file.empty()) clips.push_back(clip);
  }
  return clips;
}

template <typename T>
std::string str(const T& v)
{
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace codec_test

namespace codec_test {

// Writes RBSP syntax for crafted parameter sets; nal() adds the header and emulation prevention.
class bit_writer_t {
public:
  bit_writer_t& u(unsigned n, uint64_t v)
  {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    return *this;
  }
  bit_writer_t& ue(uint32_t v)
  {
    const uint64_t x = uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    return u(len + 1, x);
  }
  bit_writer_t& se(int32_t v) { return ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
  // An AV1 OBU payload: the bits, then trailing_bits(); no emulation prevention.
  std::vector<uint8_t> obu_payload()
  {
    bit(1);
    while (bits_ % 8) bit(0);
    return bytes_;
  }
  std::vector<uint8_t> nal(std::vector<uint8_t> header)
  {
    bit(1);  // rbsp_stop_one_bit
    while (bits_ % 8) bit(0);
    std::vector<uint8_t> out = std::move(header);
    unsigned zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

private:
  void bit(unsigned b)
  {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

}  // namespace codec_test
