/*
 * Creates sample entries behind their base pointer and casts base references back to the concrete
 * type chosen by the same kind number. Built as its own shared library, it lets a caller check
 * that dynamic_cast works on entries that cross the library boundary. Any kind other than 0 or 1
 * means AV1.
 */
#include "entry_peer.h"

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/hvc/hevc_sample_entry.h"

namespace entry_peer {

std::unique_ptr<plova::sample_entry_t> make_entry(int kind)
{
  switch (kind) {
    case 0: return std::make_unique<plova::avc::avc_sample_entry_t>(plova::FOURCC_avc3, 64, 48);
    case 1: return std::make_unique<plova::hvc::hevc_sample_entry_t>(plova::FOURCC_hev1, 64, 48);
    default: return std::make_unique<plova::av1::av1_sample_entry_t>(64, 48);
  }
}

uint32_t cast_entry(const plova::sample_entry_t& entry, int kind)
{
  switch (kind) {
    case 0: return dynamic_cast<const plova::avc::avc_sample_entry_t&>(entry).fourcc_;
    case 1: return dynamic_cast<const plova::hvc::hevc_sample_entry_t&>(entry).fourcc_;
    default: return dynamic_cast<const plova::av1::av1_sample_entry_t&>(entry).fourcc_;
  }
}

}  // namespace entry_peer
