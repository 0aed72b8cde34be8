// zent/membuf.h: zent::membuf_t, a growable in-memory std::streambuf.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "zent/api.h"

namespace zent {

// Everything written is kept; nothing is ever read back through the streambuf interface.
class ZENT_API membuf_t : public std::streambuf {
 public:
  membuf_t();
  membuf_t(const membuf_t&) = delete;
  membuf_t& operator=(const membuf_t&) = delete;
  ~membuf_t() override;

  const char* data() const { return pbase(); }
  std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  void clear();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  void grow(std::size_t min_free);
  void advance(std::size_t n);

  std::vector<char> buf_;
};

}  // namespace zent
