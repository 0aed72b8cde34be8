/*
 * Builds one encoded packet as a zero-filled, version-sized header followed directly by the
 * payload bytes.
 */
#include "enc_packet.h"

#include <cstring>

#include "enc_frame.h"
#include "wire.h"

namespace zsim {

size_t packet_header_size(const std::string& api) {
  // Newest version first, since a later version passes the older tests too.
  if (fw_at_least(api, "6rc")) return 112;
  if (fw_at_least(api, "6p")) return 88;
  if (fw_at_least(api, "62")) return 48;
  return 32;
}

std::vector<uint8_t> make_packet(const std::string& api, const PacketInfo& info, const uint8_t* payload,
                                 size_t len) {
  const size_t hs = packet_header_size(api);
  std::vector<uint8_t> v(hs + len, 0);
  uint8_t* h = v.data();
  put32(h, 0, static_cast<uint32_t>(hs));
  put32(h, 4, info.frame_type);
  // Low word first: a pts of 0x100000002 stores 2 here and 1 at offset 12.
  put32(h, 8, static_cast<uint32_t>(uint64_t(info.pts)));
  put32(h, 12, static_cast<uint32_t>(uint64_t(info.pts) >> 32));
  put32(h, 20, info.avg_qp);
  put32(h, 24, info.recycle_index);
  put32(h, 28, info.show ? 1 : 0);
  // Offset 66 lies past a 48-byte header, where it would overwrite payload.
  if (hs >= 88 && fw_at_least(api, "6r2")) h[66] = info.gop;
  if (hs >= 112) put16(h, 70, info.psnr_y);
  if (len) memcpy(h + hs, payload, len);
  return v;
}

}  // namespace zsim
