// zent/exception_builder.h: zent::exception_builder_t, an std::ostream that composes the text of an
// exception and then throws it.
//
//   zent::exception_builder_t<plova::exception> builder(92);
//   builder << "failed to read packet from device: " << text;
//   builder.raise();  // throws plova::exception(92, "failed to read packet from device: ...")
#pragma once

#include <ostream>
#include <string>

#include "zent/membuf.h"

namespace zent {

// Exception must be constructible from (int code, std::string text).
template <typename Exception>
class exception_builder_t : public std::ostream {
 public:
  explicit exception_builder_t(int code) : std::ostream(nullptr), code_(code) { rdbuf(&buf_); }
  exception_builder_t(const exception_builder_t&) = delete;
  exception_builder_t& operator=(const exception_builder_t&) = delete;

  int code() const { return code_; }
  std::string text() const { return buf_.str(); }

  [[noreturn]] void raise() const { throw Exception(code_, buf_.str()); }

 private:
  int code_;
  membuf_t buf_;
};

}  // namespace zent
