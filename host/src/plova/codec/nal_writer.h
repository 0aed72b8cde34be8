#pragma once
// Shared by the AVC and HEVC sample-data writers.
#include <cstdint>

#include "plova/buckets.h"

namespace plova::codec {

// Writes each non-empty NAL unit of the Annex B bytes [first, last) behind a big-endian length of
// length_size bytes, leaving out the units for which drop(first byte of the unit) is true.
void write_length_prefixed(const uint8_t* first, const uint8_t* last, unsigned length_size,
                           bucket_writer_t& writer, bool (*drop)(const uint8_t* nal));

}  // namespace plova::codec
