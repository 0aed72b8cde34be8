// An encoder session of the device client with the defaults the simulator-backed benchmarks and
// tests use: 8-bit 4:2:0 at 30/1 with rate control, on the card `guid` (-1: the best one).
#pragma once

#include <cstdlib>

#include "ni_device_api.h"

namespace zovoro::test {

struct ClientEncoder {
  ClientEncoder(int width, int height, ni_codec_format_t codec, int bitrate, int guid = -1) {
    params = static_cast<ni_xcoder_params_t*>(calloc(1, sizeof(ni_xcoder_params_t)));
    ni_encoder_init_default_params(params, 30, 1, bitrate, width, height, codec);
    params->cfg_enc_params.rc.enable_rate_control = 1;
    ctx = ni_device_session_context_alloc_init();
    ctx->p_session_config = params;
    ctx->codec_format = codec;
    ctx->src_bit_depth = 8;
    ctx->bit_depth_factor = 1;
    ctx->hw_id = guid;
    opened = ni_device_session_open(ctx, NI_DEVICE_TYPE_ENCODER) == 0;
  }
  ~ClientEncoder() {
    if (opened) ni_device_session_close(ctx, 0, NI_DEVICE_TYPE_ENCODER);
    ni_device_session_context_free(ctx);
    free(params);
  }
  ClientEncoder(const ClientEncoder&) = delete;
  ClientEncoder& operator=(const ClientEncoder&) = delete;

  ni_xcoder_params_t* params = nullptr;
  ni_session_context_t* ctx = nullptr;
  bool opened = false;
};

}  // namespace zovoro::test
