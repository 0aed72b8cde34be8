// Decoded-frame metadata over arbitrary reply bytes: the trailer and the SEI
// list that follow the planes. Byte 0 sets the plane bytes before the
// trailer (x 8), byte 1 how much shorter than the reply the announced size
// is; the rest is the reply, in an exact-size buffer that is the frame's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ni_decoder_session.h"
#include "ni_device_api.h"

namespace {

void within(uint32_t offset, uint32_t len, size_t size)
{
  if (len && (uint64_t)offset + len > size)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  ni_log_set_level(NI_LOG_NONE);
  std::vector<uint8_t> reply(data + 2, data + size);
  ni_frame_t f{};
  f.p_buffer = reply.empty() ? nullptr : reply.data();
  f.buffer_size = static_cast<uint32_t>(reply.size());
  f.data_len[0] = data[0] * 8u;
  const uint32_t rx = reply.size() > data[1] ? static_cast<uint32_t>(reply.size() - data[1]) : 0;
  uint64_t offset = 0;
  uint32_t dropped = 0;
  const int rc = ni_create_frame(&f, rx, &offset, &dropped, 0);
  if (rc > (int64_t)rx)
    __builtin_trap();
  within(f.sei_cc_offset, f.sei_cc_len, reply.size());
  within(f.sei_hdr_plus_offset, f.sei_hdr_plus_len, reply.size());
  within(f.sei_user_data_unreg_offset, f.sei_user_data_unreg_len, reply.size());
  within(f.sei_hdr_mastering_display_color_vol_offset, f.sei_hdr_mastering_display_color_vol_len, reply.size());
  within(f.sei_hdr_content_light_level_info_offset, f.sei_hdr_content_light_level_info_len, reply.size());
  within(f.vui_offset, f.vui_len, reply.size());
  return 0;
}
