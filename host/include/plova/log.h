// plova/log.h: plova::log_context_t (the log sink with its level), plova::capture_log_t (a sink
// that keeps its lines, for tests) and plova::log_message_t (one log line).
//
// Levels grow with detail: 1 errors, 2 summaries, 3 progress, 4 record dumps. A caller builds a
// log_message_t only when level() is at least the line's level:
//
//   if (log.level() >= 3) plova::log_message_t(log, 3) << prefix << "progress";
//
// The line goes to the sink, whole, when the log_message_t is destroyed.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "plova/api.h"
#include "zent/membuf.h"

namespace plova {

class PLOVA_API log_context_t {
 public:
  explicit log_context_t(int level = 2);
  log_context_t(const log_context_t&) = delete;
  log_context_t& operator=(const log_context_t&) = delete;
  virtual ~log_context_t();

  int level() const noexcept { return level_; }
  void set_level(int level) noexcept { level_ = level; }

  // Receives one whole line without its line break. The default writes it to standard error.
  virtual void write(int level, std::string_view text);

 private:
  int level_;
};

// Keeps every line; thread-safe.
class PLOVA_API capture_log_t : public log_context_t {
 public:
  struct line_t {
    int level_;
    std::string text_;
  };

  explicit capture_log_t(int level = 4);
  ~capture_log_t() override;

  void write(int level, std::string_view text) override;

  std::vector<line_t> lines() const;
  // Every line's text joined with '\n'.
  std::string text() const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<line_t> lines_;
};

class PLOVA_API log_message_t : public std::ostream {
 public:
  log_message_t(log_context_t& context, int level);
  log_message_t(const log_message_t&) = delete;
  log_message_t& operator=(const log_message_t&) = delete;
  ~log_message_t() override;

 private:
  log_context_t& context_;
  int level_;
  zent::membuf_t buf_;
};

}  // namespace plova
