/*
 * Throws, catches, creates and casts host types from inside another library, so that a caller in a
 * different binary can see whether their type identity holds across the boundary. The functions
 * share no state and each can be called alone.
 */
#include "boundary_peer.h"

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/buckets.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/exception.h"

namespace boundary_peer {

void throw_plova_exception(int code, const char* text) { throw plova::exception(code, text); }

void fail_check() {
  const int value = 3;
  // Fails on every call, as 3 is not 4. Source name and line are fixed arguments, so the caller
  // can compare them whatever this file looks like.
  PLOVA_CHECK_AT("peer/source", 77, value == 4);
}

uint16_t width_by_cast(const plova::sample_entry_t& entry) {
  return dynamic_cast<const plova::video_sample_entry_t&>(entry).width_;
}

bool catches_host_exception() {
  auto chain = plova::buckets_create();
  try {
    // The split of a fresh chain is expected to throw; if it returns, the function reports false.
    plova::buckets_split(*chain, 1);
  } catch (const plova::exception& e) {
    return e.code() == plova::result_check_failed;
  }
  return false;
}

std::unique_ptr<plova::sample_entry_t> make_video_entry(uint16_t w, uint16_t h) {
  return std::make_unique<plova::video_sample_entry_t>(plova::FOURCC_avc1, w, h);
}

uint8_t avc_profile_by_cast(const plova::video_sample_entry_t& entry) {
  return dynamic_cast<const plova::avc::avc_sample_entry_t&>(entry).avcC_.AVCProfileIndication_;
}

uint8_t hevc_profile_by_cast(const plova::video_sample_entry_t& entry) {
  return dynamic_cast<const plova::hvc::hevc_sample_entry_t&>(entry).hvcC_.general_profile_idc_;
}

uint8_t av1_profile_by_cast(const plova::video_sample_entry_t& entry) {
  return dynamic_cast<const plova::av1::av1_sample_entry_t&>(entry).av1C_.seq_profile_;
}

}  // namespace boundary_peer
