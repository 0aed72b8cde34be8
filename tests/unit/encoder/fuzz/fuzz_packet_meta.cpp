// Packet metadata header and quality figures over arbitrary packet bytes. The first byte picks
// the firmware form, the codec, whether the header was read and the quality mode; two more give
// the picture size the reconstruction is measured at; the rest is the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ni_device_api.h"
#include "ni_encoder_session.h"
#include "ni_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const char* const kFirmware[] = {"57061", "57062", "5706p", "5706rc", "5706rm", "5706sM", "5706sT", "5706t1r2"};
  if (size < 3) return 0;
  ni_log_set_level(NI_LOG_NONE);
  ni_session_context_t* ctx = ni_device_session_context_alloc_init();
  auto* p = static_cast<ni_xcoder_params_t*>(calloc(1, sizeof(ni_xcoder_params_t)));
  ni_encoder_init_default_params(p, 30, 1, 1000000, 256, 128, NI_CODEC_FORMAT_H264);
  const uint8_t sel = data[0];
  const char* fw = kFirmware[sel & 7];
  memcpy(ctx->fw_rev, fw, strlen(fw));
  ctx->codec_format = (sel & 8) ? NI_CODEC_FORMAT_AV1 : NI_CODEC_FORMAT_H265;
  ctx->pkt_num = (sel & 16) ? 1 : 0;
  p->cfg_enc_params.get_psnr_mode = (sel >> 5) & 3;
  ctx->p_session_config = p;
  ctx->bit_depth_factor = 1;
  ctx->meta_size = 32;
  ctx->actual_video_width = data[1];
  ctx->active_video_height = data[2];
  ni_timestamp_init(ctx, &ctx->dts_queue, "enc_dts");
  ni_timestamp_register(ctx->buffer_pool, ctx->dts_queue, 5, 0);
  // A kept source copy for any pts, so that the measurement runs to its end.
  const size_t n = size_t(data[1]) * (data[2] + 1) * 2 + 1;
  ctx->input_frame_fifo[0].p_buffer = static_cast<uint8_t*>(calloc(1, n));
  ctx->input_frame_fifo[0].width = data[1];
  ctx->input_frame_fifo[0].height = data[2];
  if (size >= 19) memcpy(&ctx->input_frame_fifo[0].pts, data + 11, 8);

  // The packet in an exact-size heap buffer that the read may rewrite in place.
  std::vector<uint8_t> packet(data + 3, data + size);
  ni_packet_t pkt{};
  pkt.p_data = packet.data();
  const int rc = ni_enc_take_packet(ctx, &pkt, static_cast<uint32_t>(packet.size()));
  if (rc == 0 && pkt.data_len > packet.size()) __builtin_trap();
  if (rc == 0 && ctx->meta_size > packet.size() && ni_cmp_fw_api_ver(&ctx->fw_rev[3], "62") >= 0) __builtin_trap();

  free(ctx->input_frame_fifo[0].p_buffer);
  ctx->input_frame_fifo[0].p_buffer = nullptr;
  ni_queue_free(&ctx->dts_queue->list, ctx->buffer_pool);
  free(ctx->dts_queue);
  ctx->dts_queue = nullptr;
  ni_buffer_pool_free(ctx->buffer_pool);
  ctx->buffer_pool = nullptr;
  ni_device_session_context_free(ctx);
  free(p);
  return 0;
}
