#pragma once
// Dumps of parsed records: one "name: value" line per field, nested records indented by two
// blanks, no newline after the last line (the caller's log line ends there).
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

namespace plova::codec {

// "name (value)" for a named code point, the bare number otherwise.
inline std::ostream& print_named(std::ostream& os, const char* name, unsigned value)
{
  if (name) return os << name << " (" << value << ')';
  return os << value;
}

class record_printer_t {
public:
  explicit record_printer_t(std::ostream& os) : os_(os) {}

  template <typename T>
  record_printer_t& field(const char* name, const T& value)
  {
    start_line();
    os_ << name << ": ";
    if constexpr (std::is_same_v<T, bool>) {
      os_ << (value ? 1 : 0);
    } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
      os_ << static_cast<int>(value);
    } else {
      os_ << value;
    }
    return *this;
  }

  // Opens a nested record; close it with end().
  record_printer_t& begin(const char* name)
  {
    start_line();
    os_ << name << ":";
    indent_ += 2;
    return *this;
  }
  record_printer_t& end()
  {
    indent_ -= 2;
    return *this;
  }

private:
  void start_line()
  {
    if (!first_) os_ << '\n';
    first_ = false;
    for (int i = 0; i < indent_; ++i) os_ << ' ';
  }

  std::ostream& os_;
  int indent_ = 0;
  bool first_ = true;
};

}  // namespace plova::codec
