// AV1 OBU reader, sequence header and metadata OBUs over arbitrary bytes.
#include <cstdint>
#include <sstream>

#include "plova/av1/av1_sample_entry.h"
#include "plova/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::ostringstream sink;
  try {
    const plova::av1::obu_reader reader(data, data + size);
    for (auto it = reader.begin(); it != reader.end(); ++it) {
      // A trap rather than an exception, because the handlers below would swallow an exception and
      // hide an OBU that reaches past the input.
      if (it->data() + it->size() > data + size) __builtin_trap();
      plova::bitstream_t bs(it->payload(), it->payload() + it->payload_size());
      // The inner try drops just the payload that failed, and the walk goes on to the next OBU.
      try {
        if (it->type() == plova::av1::obu_t::OBU_SEQUENCE_HEADER) {
          const auto sh = plova::av1::sequence_header_obu(bs);
          sink << sh << plova::av1::make_av1C(sh).config_obus().size();
        } else if (it->type() == plova::av1::obu_t::OBU_METADATA) {
          sink << plova::av1::metadata_obu(bs);
        }
      } catch (const plova::exception&) {
      }
    }
  } catch (const plova::exception&) {
  }
  // Gives the whole input to each payload parser directly, so they are exercised even when the
  // bytes do not form valid OBU framing.
  for (int kind = 0; kind < 2; ++kind) {
    try {
      plova::bitstream_t bs(data, data + size);
      if (kind == 0) sink << plova::av1::sequence_header_obu(bs);
      else sink << plova::av1::metadata_obu(bs);
    } catch (const plova::exception&) {
    }
  }
  return 0;
}
