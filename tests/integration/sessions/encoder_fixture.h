// One encoder context with its parameters, as an adapter sets them up, and a
// count of the process's descriptors and threads to show nothing leaked.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "ni_device_api.h"
#include "proc_entries.h"

using zovoro::test::count_entries;
using zovoro::test::snapshot;

struct encoder
{
  ni_session_context_t *ctx;
  ni_xcoder_params_t *p;
  explicit encoder(ni_codec_format_t codec = NI_CODEC_FORMAT_H265, int w = 1920, int h = 1080)
  {
    ctx = ni_device_session_context_alloc_init();
    p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
    EXPECT_EQ(0, ni_encoder_init_default_params(p, 30, 1, 5000000, w, h, codec));
    p->cfg_enc_params.rc.enable_rate_control = 1;
    p->cfg_enc_params.level_idc = 41;
    ctx->p_session_config = p;
    ctx->codec_format = codec;
    ctx->src_bit_depth = 8;
    ctx->bit_depth_factor = 1;
    ctx->pixel_format = 0;
  }
  ~encoder()
  {
    ni_device_session_close(ctx, 0, NI_DEVICE_TYPE_ENCODER);
    ni_device_session_context_free(ctx);
    free(p);
  }
  encoder(const encoder &) = delete;
  encoder &operator=(const encoder &) = delete;
  int open() { return ni_device_session_open(ctx, NI_DEVICE_TYPE_ENCODER); }
  int close() { return ni_device_session_close(ctx, 0, NI_DEVICE_TYPE_ENCODER); }
};
