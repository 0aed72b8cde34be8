/*
 * Carries log lines to a sink: stderr by default, or a list in memory that can be searched. A
 * message is a stream that collects text and hands it to its context as one write when destroyed,
 * so the context must outlive it.
 */
#include "plova/log.h"

#include <cstdio>

namespace plova {

log_context_t::log_context_t(int level) : level_(level) {}

log_context_t::~log_context_t() = default;

void log_context_t::write(int, std::string_view text) {
  // The precision bounds the output, as a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

capture_log_t::capture_log_t(int level) : log_context_t(level) {}

capture_log_t::~capture_log_t() = default;

void capture_log_t::write(int level, std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({level, std::string(text)});
}

std::vector<capture_log_t::line_t> capture_log_t::lines() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller can walk it while others write.
  return lines_;
}

std::string capture_log_t::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out += '\n';
    out += line.text_;
  }
  return out;
}

bool capture_log_t::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_)
    if (line.text_.find(needle) != std::string::npos) return true;
  return false;
}

void capture_log_t::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// The base is constructed before buf_, so it starts without a buffer and gets it in the body.
log_message_t::log_message_t(log_context_t& context, int level)
    : std::ostream(nullptr), context_(context), level_(level) {
  rdbuf(&buf_);
}

log_message_t::~log_message_t() {
  try {
    context_.write(level_, buf_.view());
  } catch (...) {
    // A sink that fails loses the line; a destructor must not throw.
  }
}

}  // namespace plova
