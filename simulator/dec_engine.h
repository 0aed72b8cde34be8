// The decoder engine: access units from the packet window in, pictures (and the markers of
// geometry changes) out for the frame read window; the decoding itself behind PictureDecoder
// (dec_codec.h), on the session's worker.
#pragma once

#include <memory>

#include "engine.h"

namespace zsim {

std::unique_ptr<Engine> make_decoder_engine(EngineEnv env, uint32_t codec);

}  // namespace zsim
