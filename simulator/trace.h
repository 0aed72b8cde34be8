// The wire trace: one line per complete transfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zsim {

class Trace {
 public:
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace() { close(); }

  // 0 or a negative errno.
  int open(const std::string& path);
  void close();
  bool on() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }

  // card, session (-1: none), kind bits, decoded name, direction R/W, length, leading bytes.
  void line(unsigned card, int session, unsigned kind, const std::string& what, char dir,
            uint64_t len, const uint8_t* head, size_t head_len);

 private:
  FILE* f_ = nullptr;
  std::string path_;
};

std::string hex(const uint8_t* p, size_t n);

}  // namespace zsim
