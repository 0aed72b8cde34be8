#pragma once
// A separate shared library (hidden visibility, like the bridge) that makes and casts entries.
#include <memory>

#include "plova/sample_entry.h"

#define ENTRY_PEER_API __attribute__((visibility("default")))

namespace entry_peer {

// 0 AVC, 1 HEVC, 2 AV1.
ENTRY_PEER_API std::unique_ptr<plova::sample_entry_t> make_entry(int kind);
// dynamic_cast to the kind's reference type; returns the fourcc, throws std::bad_cast on a mismatch.
ENTRY_PEER_API uint32_t cast_entry(const plova::sample_entry_t& entry, int kind);

}  // namespace entry_peer
