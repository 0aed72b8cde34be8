/*
 * Builds the library's exception, composing the message once in the constructor so that what()
 * only hands out a stored string. Without a text the message falls back to the numeric result
 * code.
 */
#include "plova/exception.h"

#include <utility>

namespace plova {

namespace {

std::string compose_what(plova_result code, const std::string& text) {
  if (text.empty()) return "plova error " + std::to_string(code);
  return text;
}

}  // namespace

exception::exception(plova_result code) : code_(code), what_(compose_what(code, text_)) {}

// what_ is composed from text_, since text has been moved from by then; text_ must stay declared
// before what_.
exception::exception(plova_result code, std::string text)
    : code_(code), text_(std::move(text)), what_(compose_what(code_, text_)) {}

exception::exception(plova_result code, std::string source, int line, std::string function,
                     std::string condition)
    : code_(code),
      source_(std::move(source)),
      line_(line),
      function_(std::move(function)),
      condition_(std::move(condition)) {
  // Uses the members because the parameters are moved from; the result reads like "a.cpp:12: f:
  // check failed: n > 0".
  text_ = source_ + ":" + std::to_string(line_) + ": " + function_ + ": check failed: " + condition_;
  what_ = compose_what(code_, text_);
}

exception::~exception() = default;

const char* exception::what() const noexcept { return what_.c_str(); }

void throw_check_failed(const char* source, int line, const char* function,
                        const char* condition) {
  throw exception(result_check_failed, source, line, function, condition);
}

}  // namespace plova
