// Collects the device client's log lines through its callback hook.
#pragma once

#include "ni_device_api.h"
#include "ni_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

// Routes the client's log output into one static list of formatted lines that tests search by
// substring. The constructor saves the current callback and level, empties the list and installs
// collect; the destructor puts both back. As the list is shared, a second capture discards what an
// earlier one gathered.
struct log_line
{
  int level;
  std::string text;
};

class log_capture
{
public:
  log_capture() : saved_(ni_log_get_callback()), saved_level_(ni_log_get_level())
  {
    lines().clear();
    ni_log_set_callback(&log_capture::collect);
  }
  ~log_capture()
  {
    ni_log_set_callback(saved_);
    ni_log_set_level(saved_level_);
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  // Lines at or below max_level, in order.
  std::vector<std::string> texts(int max_level = NI_LOG_TRACE) const
  {
    std::vector<std::string> out;
    for (const auto &l : lines())
      if (l.level <= max_level)
        out.push_back(l.text);
    return out;
  }
  bool contains(const std::string &needle) const
  {
    for (const auto &l : lines())
      if (l.text.find(needle) != std::string::npos)
        return true;
    return false;
  }
  // Counts matching lines, so a line holding the needle twice adds one.
  size_t count(const std::string &needle) const
  {
    size_t n = 0;
    for (const auto &l : lines())
      n += l.text.find(needle) != std::string::npos;
    return n;
  }
  void clear() { lines().clear(); }

private:
  static std::vector<log_line> &lines()
  {
    static std::vector<log_line> v;
    return v;
  }
  // Static because the hook passes no object pointer. Text beyond 4095 characters is cut by
  // vsnprintf.
  static void collect(int level, const char *fmt, va_list vl)
  {
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    lines().push_back({level, buf});
  }
  ni_log_callback_t saved_;
  int saved_level_;
};
