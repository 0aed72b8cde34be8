// plova/exception.h: result codes, plova::exception and the check macros.
//
// plova::exception is what every host, bridge and plug-in error throws. It carries a result code
// and a text; exceptions of failed checks also keep the source name, line, function and condition.
//
// PLOVA_CHECK_AT(source, line, cond) throws plova::exception(result_check_failed, source, line,
// __PRETTY_FUNCTION__, #cond) when cond is false. The source name and line are given explicitly
// where error texts must name a fixed location; PLOVA_CHECK(cond) uses __FILE__ and __LINE__.
#pragma once

#include <exception>
#include <string>

#include "plova/api.h"

using plova_result = int;

namespace plova {

inline constexpr plova_result result_check_failed = 13;  // an internal check failed
inline constexpr plova_result result_empty_unit = 28;    // an empty unit where data was required
inline constexpr plova_result result_stream_error = 92;  // a device or stream error

class PLOVA_API exception : public std::exception {
 public:
  explicit exception(plova_result code);
  exception(plova_result code, std::string text);
  // A failed check: the text is composed from the location and the condition.
  exception(plova_result code, std::string source, int line, std::string function,
            std::string condition);
  exception(const exception&) = default;
  exception& operator=(const exception&) = default;
  ~exception() override;

  const char* what() const noexcept override;

  plova_result code() const noexcept { return code_; }
  // The text given or composed; empty for an exception built from a code alone.
  const std::string& text() const noexcept { return text_; }
  // Location of a failed check; empty and 0 otherwise.
  const std::string& source() const noexcept { return source_; }
  int line() const noexcept { return line_; }
  const std::string& function() const noexcept { return function_; }
  const std::string& condition() const noexcept { return condition_; }

 private:
  plova_result code_;
  std::string text_;
  std::string source_;
  int line_ = 0;
  std::string function_;
  std::string condition_;
  std::string what_;
};

[[noreturn]] PLOVA_API void throw_check_failed(const char* source, int line, const char* function,
                                               const char* condition);

}  // namespace plova

#define PLOVA_CHECK_AT(source, line, ...)                                                  \
  do {                                                                                     \
    if (!(__VA_ARGS__)) ::plova::throw_check_failed(source, line, __PRETTY_FUNCTION__, #__VA_ARGS__); \
  } while (false)

#define PLOVA_CHECK(...) PLOVA_CHECK_AT(__FILE__, __LINE__, __VA_ARGS__)
