// Text dumps of the device client's records for the adapters' detailed log
// lines: "{type at address:", one "name=value" line per field two blanks
// deeper, then "}" on its own line; nested records likewise, one level deeper.
#pragma once

#include <cstdint>
#include <ostream>

#include "ni_device_api.h"

namespace plova::video {

// A codec format value printed by name ("H264", "H265", "VP9", "JPEG",
// "AV1", else "Unknown codec format value N").
struct zovoro_codec_format
{
  uint32_t value;
};

std::ostream& operator<<(std::ostream& os, zovoro_codec_format format);
std::ostream& operator<<(std::ostream& os, const ni_framerate_t& rate);

// None of them changes the record or the stream's format flags.
void zovoro_dump(std::ostream& os, const ni_frame_t& frame);
void zovoro_dump(std::ostream& os, const ni_packet_t& packet);
void zovoro_dump(std::ostream& os, const ni_session_context_t& context);
// With the encoder section when encoder is true, else the decoder section.
void zovoro_dump(std::ostream& os, const ni_xcoder_params_t& params, bool encoder);

}  // namespace plova::video
