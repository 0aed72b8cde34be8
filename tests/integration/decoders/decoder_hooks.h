// Device-client calls of the decoder adapters, wrapped at link time so that a test can give the
// adapter answers a simulated card does not: an end-of-stream write that reports bytes, or a read
// that reports the end of the stream early. Without a setting the device client's calls run.
#pragma once

#include <optional>

namespace zovoro::test::hooks {

struct decoder_hooks_t {
  std::optional<int> eos_write_result;  // returned for the end-of-stream packet once it went out
  int eos_after_reads = -1;             // reads after this many report the end of the stream
  int reads = 0;
};

decoder_hooks_t& get();

}  // namespace zovoro::test::hooks
