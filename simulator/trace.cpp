/*
 * Appends one text line per transfer to a trace file, with the leading bytes turned into hex.
 * Trace owns its FILE handle: open installs it, line writes nothing while none is set, and close,
 * which the destructor also calls, releases it.
 */
#include "trace.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zsim {

// Two digits per byte, high nibble first: 0x3F gives "3f".
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

int Trace::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -errno;
  FILE* f = fdopen(fd, "a");
  if (!f) {
    // Saved first, since closing fd may change errno.
    int e = errno;
    ::close(fd);
    return -e;
  }
  // The old trace is closed only now, so a failed open leaves it running.
  close();
  f_ = f;
  path_ = path;
  return 0;
}

void Trace::close() {
  if (f_) fclose(f_);
  f_ = nullptr;
  path_.clear();
}

void Trace::line(unsigned card, int session, unsigned kind, const std::string& what, char dir,
                 uint64_t len, const uint8_t* head, size_t head_len) {
  if (!f_) return;
  char sess[16];
  if (session < 0)
    snprintf(sess, sizeof sess, "-");
  else
    snprintf(sess, sizeof sess, "%d", session);
  // Flushed per line: tests read the trace right after their transfer returned.
  fprintf(f_, "card=%u session=%s kind=%u op=%s dir=%c len=%llu data=%s\n", card, sess, kind,
          what.c_str(), dir, static_cast<unsigned long long>(len), hex(head, head_len).c_str());
  fflush(f_);
}

}  // namespace zsim
