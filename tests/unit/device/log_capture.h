// Captures the device client's log lines through its callback hook.
#pragma once

#include "ni_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct log_line
{
    int level;
    std::string fmt;  // the format the callback received
    std::string text; // the formatted message
};

// Installs a hook that stores lines whatever their level, so a test sees what reached the callback
// before any filter in it. Only one instance may live at a time: the hook finds it through a
// single static pointer, which the destructor sets to null.
class log_capture
{
public:
    log_capture() : saved_level_(ni_log_get_level()), saved_cb_(ni_log_get_callback())
    {
        // Set before the hook is installed, so a line that arrives at once already has an owner.
        current() = this;
        ni_log_set_callback(&log_capture::callback);
    }
    ~log_capture()
    {
        // The hook goes first, so that new lines reach the old callback before the pointer is
        // cleared.
        ni_log_set_callback(saved_cb_);
        ni_log_set_level(saved_level_);
        current() = nullptr;
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Returns a copy made under the lock, so a caller can walk it while more lines arrive.
    std::vector<log_line> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines at or below the given level, as the default callback would print them.
    std::vector<std::string> texts(int max_level = 5) const
    {
        std::vector<std::string> out;
        for (const log_line &l : lines())
            if (l.level <= max_level)
                out.push_back(l.text);
        return out;
    }
    std::string joined(int max_level = 5) const
    {
        std::string s;
        for (const std::string &t : texts(max_level))
            s += t;
        return s;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static log_capture *&current()
    {
        static log_capture *p = nullptr;
        return p;
    }
    static void callback(int level, const char *fmt, va_list vl)
    {
        log_capture *self = current();
        if (!self)
            return;
        // Text is cut at 4095 characters plus the terminator.
        char buf[4096];
        va_list copy;
        va_copy(copy, vl);
        vsnprintf(buf, sizeof buf, fmt, copy);
        va_end(copy);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, fmt, buf});
    }

    int saved_level_;
    ni_log_callback_t saved_cb_;
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
};
