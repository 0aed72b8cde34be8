// Hook for the encoder configuration block: called with the raw block each time an encoder
// session receives one (the block is also kept raw in the session and shown by `ctl config`).
#pragma once

#include <cstdint>
#include <vector>

namespace zsim {

class Device;
struct Session;

void on_encoder_config_block(Device& card, Session& session, const std::vector<uint8_t>& block);

}  // namespace zsim
