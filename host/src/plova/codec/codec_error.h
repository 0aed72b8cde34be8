#pragma once
// How the codec readers report refused input: plova::exception with code 92 and a text naming what
// was being read.
#include <string>

namespace plova::codec {

[[noreturn]] void syntax_error(const std::string& text);

// Throws unless lo <= value <= hi; name is the syntax element.
template <typename T>
T in_range(T value, T lo, T hi, const char* name)
{
  if (value < lo || value > hi) {
    syntax_error(std::string(name) + " out of range: " + std::to_string(value));
  }
  return value;
}

}  // namespace plova::codec

namespace plova::codec {

// A failed precondition of a codec helper: code 13 with this source, line, function and condition.
[[noreturn]] void check_failed(const char* file, int line, const char* function, const char* condition);

}  // namespace plova::codec

#define PLOVA_CODEC_CHECK(cond)                                                             \
  do {                                                                                      \
    if (!(cond)) ::plova::codec::check_failed(__FILE__, __LINE__, __PRETTY_FUNCTION__, #cond); \
  } while (0)
