// Device-client calls of the wrappers, wrapped at link time: a test can make them return a given
// result, and the context clears are counted. Otherwise the device client's own functions run.
#pragma once

#include <optional>
#include <vector>

#include "ni_device_api.h"

namespace hooks {

struct hooks_t {
  std::optional<int> context_init_rc;
  std::optional<int> session_open_rc;
  std::optional<int> frame_alloc_rc;
  int clears = 0;
  std::vector<int> zerocopy_line_sizes;  // of the last zero-copy check
  const ni_session_context_t* last_cleared = nullptr;
};

// Reset by each test that uses it.
hooks_t& get();

}  // namespace hooks
