/*
 * Indents everything written to a stream by putting itself in place of the stream's buffer for as
 * long as it lives. Characters pass on to the former buffer, with the fill written before the
 * first character of each non-empty line. Nested indents must end in reverse order, since each one
 * restores the buffer it found.
 */
#include "plova/indent_streambuf.h"

namespace plova {

indent_streambuf_t::indent_streambuf_t(std::ostream& os, int indent, char fill)
    : os_(os), target_(os.rdbuf()), indent_(indent), fill_(fill) {
  os_.rdbuf(this);
}

indent_streambuf_t::~indent_streambuf_t() {
  // rdbuf() would clear a failed stream's state; keep it.
  const auto state = os_.rdstate();
  os_.rdbuf(target_);
  os_.setstate(state);
}

indent_streambuf_t::int_type indent_streambuf_t::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (target_ == nullptr) return traits_type::eof();
  const char ch = traits_type::to_char_type(c);
  // The fill waits for the line's first real character, so blank lines get no trailing blanks.
  if (at_line_start_ && ch != '\n') {
    for (int i = 0; i < indent_; ++i)
      if (traits_type::eq_int_type(target_->sputc(fill_), traits_type::eof()))
        return traits_type::eof();
  }
  if (traits_type::eq_int_type(target_->sputc(ch), traits_type::eof())) return traits_type::eof();
  at_line_start_ = ch == '\n';
  return c;
}

std::streamsize indent_streambuf_t::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    // Only a line's first character goes through overflow, which adds the fill: "ab\ncd" goes out
    // as a, "b\n", c, "d".
    if (at_line_start_ && s[done] != '\n') {
      if (traits_type::eq_int_type(overflow(traits_type::to_int_type(s[done])), traits_type::eof()))
        break;
      ++done;
      continue;
    }
    // Forward the run up to and including the next line break in one piece.
    std::streamsize end = done;
    while (end < n && s[end] != '\n') ++end;
    if (end < n) ++end;
    const std::streamsize want = end - done;
    const std::streamsize put = target_ ? target_->sputn(s + done, want) : 0;
    // After a short write the state follows the last character the target took, not the end of the
    // run.
    if (put > 0) at_line_start_ = s[done + put - 1] == '\n';
    done += put;
    if (put < want) break;
  }
  return done;
}

int indent_streambuf_t::sync() { return target_ ? target_->pubsync() : -1; }

}  // namespace plova
