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
