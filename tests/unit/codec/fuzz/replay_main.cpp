// Runs a fuzz target over a seed corpus without a fuzzing engine (GCC has none): every seed as it
// is, every prefix of it, and a fixed set of byte mutations, each in an exact-size heap buffer so
// the sanitizer build sees any read outside the input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::vector<uint8_t>& input)
{
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

void replay(const std::vector<uint8_t>& seed)
{
  for (size_t n = 0; n <= seed.size() && n <= 512; ++n) run(std::vector<uint8_t>(seed.begin(), seed.begin() + n));
  run(seed);
  uint32_t state = 0x9e3779b9u ^ static_cast<uint32_t>(seed.size());
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int i = 0; i < 256 && !seed.empty(); ++i) {
    std::vector<uint8_t> m = seed;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < edits; ++k) {
      const size_t at = next() % m.size();
      switch (next() % 4) {
        case 0: m[at] ^= static_cast<uint8_t>(1u << (next() % 8)); break;
        case 1: m[at] = static_cast<uint8_t>(next()); break;
        case 2: m[at] = (next() & 1) ? 0xff : 0x00; break;
        default: m.resize(at + 1); break;
      }
    }
    run(m);
  }
}

std::vector<uint8_t> read_file(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv)
{
  size_t seeds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      replay(read_file(f));
      ++seeds;
    }
  }
  std::printf("replayed %zu seeds\n", seeds);
  return seeds > 0 ? 0 : 1;
}
