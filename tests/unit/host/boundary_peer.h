// Functions of a separate shared library that handle host types the test binary owns.
#pragma once

#include "plova/sample_entry.h"

#define BOUNDARY_PEER_API __attribute__((visibility("default")))

namespace boundary_peer {

BOUNDARY_PEER_API void throw_plova_exception(int code, const char* text);
BOUNDARY_PEER_API void fail_check();
// Reference cast to plova::video_sample_entry_t; throws std::bad_cast on another type.
BOUNDARY_PEER_API uint16_t width_by_cast(const plova::sample_entry_t& entry);
// Whether a plova::exception thrown by libplova is caught by type in this library.
BOUNDARY_PEER_API bool catches_host_exception();
BOUNDARY_PEER_API std::unique_ptr<plova::sample_entry_t> make_video_entry(uint16_t w, uint16_t h);
// Reference casts to the codec entries, as the encoder plug-ins make them.
BOUNDARY_PEER_API uint8_t avc_profile_by_cast(const plova::video_sample_entry_t& entry);
BOUNDARY_PEER_API uint8_t hevc_profile_by_cast(const plova::video_sample_entry_t& entry);
BOUNDARY_PEER_API uint8_t av1_profile_by_cast(const plova::video_sample_entry_t& entry);

}  // namespace boundary_peer
