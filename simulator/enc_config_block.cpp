#include "enc_config_block.h"

namespace zsim {

// The block's fields are not interpreted yet; the raw bytes are kept by the caller.
void on_encoder_config_block(Device&, Session&, const std::vector<uint8_t>&) {}

}  // namespace zsim
