// plova/indent_streambuf.h: plova::indent_streambuf_t indents every line after the first.
//
// Constructed over a stream, it takes the stream's current buffer as its target and installs
// itself; destruction puts the previous buffer back. After each '\n' it passes, it writes `indent`
// fill characters before the next character (never before another '\n', so no trailing blanks).
// Instances nest: one built while another is installed indents by the sum. Destroy in reverse order
// of construction.
#pragma once

#include <ostream>
#include <streambuf>

#include "plova/api.h"

namespace plova {

class PLOVA_API indent_streambuf_t : public std::streambuf {
 public:
  indent_streambuf_t(std::ostream& os, int indent = 2, char fill = ' ');
  indent_streambuf_t(const indent_streambuf_t&) = delete;
  indent_streambuf_t& operator=(const indent_streambuf_t&) = delete;
  ~indent_streambuf_t() override;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::ostream& os_;
  std::streambuf* target_;
  int indent_;
  char fill_;
  bool at_line_start_ = false;
};

}  // namespace plova
