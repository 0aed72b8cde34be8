// A session context, parameters and configuration block as the encoder open
// builds them on the adapters' road, ready for one mutation and a validation.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "ni_device_api_priv.h"
#include "ni_enc_config.h"
#include "ni_enc_validate.h"

// Prepares what one validation call needs, with short codec names for the tests. A road_setup
// holds the inputs; constructing a validation allocates the three blocks, fills the parameters
// with defaults and then sets up the configuration block. A test edits the blocks, calls run and
// then reads message. The configuration is set up once, so a later edit to p does not reach b.
enum
{
  AVC = NI_CODEC_FORMAT_H264,
  HEVC = NI_CODEC_FORMAT_H265,
  JPEG = NI_CODEC_FORMAT_JPEG,
  AV1 = NI_CODEC_FORMAT_AV1,
};

struct road_setup
{
  int codec = HEVC;
  int width = 1920, height = 1080;
  uint32_t num = 30, den = 1;
  int bitrate = 5000000;
  int bit_depth = 8;
  const char *fw = "6sT";
};

using mutation = std::function<void(ni_session_context_t *, ni_enc_config_t *, ni_xcoder_params_t *)>;

struct validation
{
  ni_session_context_t *ctx = nullptr;
  ni_xcoder_params_t *p = nullptr;
  ni_enc_config_t *b = nullptr;
  char err[512];

  explicit validation(const road_setup &s = {}) { setup(s); }
  ~validation()
  {
    ni_device_session_context_free(ctx);
    free(p);
    free(b);
  }
  // The destructor frees all three blocks, so a copy would free them twice.
  validation(const validation &) = delete;
  validation &operator=(const validation &) = delete;

  void setup(const road_setup &s)
  {
    ctx = ni_device_session_context_alloc_init();
    ctx->codec_format = static_cast<uint32_t>(s.codec);
    ctx->src_bit_depth = s.bit_depth;
    ctx->bit_depth_factor = s.bit_depth > 8 ? 2 : 1;
    memset(ctx->fw_rev, 0, sizeof ctx->fw_rev);
    memcpy(ctx->fw_rev, "570", 3);
    // No terminator is copied; the memset above leaves zero bytes after a short version such as
    // "67".
    memcpy(ctx->fw_rev + NI_XCODER_REVISION_API_VER_IDX, s.fw, strnlen(s.fw, 5));
    p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
    b = static_cast<ni_enc_config_t *>(calloc(1, sizeof(ni_enc_config_t)));
    ni_encoder_init_default_params(p, s.num, s.den, s.bitrate, s.width, s.height,
                                   static_cast<ni_codec_format_t>(s.codec));
    p->cfg_enc_params.rc.enable_rate_control = 1;
    ni_set_custom_template(ctx, b, p);
    // The non-zero fill shows which bytes a run wrote.
    memset(err, 0x55, sizeof err);
  }
  int run(uint32_t len = sizeof(char[512])) { return ni_validate_custom_template(ctx, b, p, err, len); }
  std::string message() const { return std::string(err, strnlen(err, sizeof err)); }
};
