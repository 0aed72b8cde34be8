#pragma once
// Conversions between the length-prefixed NAL units of AVC and HEVC samples and Annex B byte
// streams, for the decoder bases and the elementary-stream writers.
#include <cstdint>
#include <vector>

#include "plova/api.h"
#include "plova/sample_entry.h"

namespace plova {

// Appends each NAL unit of the length-prefixed sample data [first, last) to out behind a 4-byte
// start code. A length that runs past the end, or a length field cut off, throws plova::exception
// (code 92) and leaves out as it was; nal_length_size must be 1, 2 or 4 (code 13 otherwise).
PLOVA_API void append_annexb_from_length_prefixed(const uint8_t* first, const uint8_t* last,
                                                  unsigned nal_length_size, std::vector<uint8_t>& out);

// The parameter sets of an AVC entry (SPS, then PPS) or an HEVC entry (its arrays in order), each
// behind a 4-byte start code; empty for any other entry.
PLOVA_API std::vector<uint8_t> annexb_parameter_sets(const sample_entry_t& entry);

// The NAL length size of an AVC or HEVC entry's configuration record; 0 for any other entry.
PLOVA_API unsigned nal_length_size(const sample_entry_t& entry);

}  // namespace plova
