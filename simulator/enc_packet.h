// The packet metadata header the card puts in front of every encoded packet, in the form of
// the card's firmware API version: 32 bytes below "62", 48 below "6p", 88 below "6rc", then 112.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zsim {

size_t packet_header_size(const std::string& api);

struct PacketInfo {
  int64_t pts = 0;
  uint32_t frame_type = 0;             // 0 I, 1 P, 2 B
  uint32_t avg_qp = 0;
  uint32_t recycle_index = 0;
  bool show = true;                    // AV1: clear on a hidden frame's own packet
  uint16_t psnr_y = 0;                 // luma PSNR x 1000, 0: none ("6rc" and later)
  uint8_t gop = 0;                     // "6r2" and later
};

// Header and payload, one read-window item. No reconstructed picture and no coding-unit block
// ever follow the payload: their sizes stay 0.
std::vector<uint8_t> make_packet(const std::string& api, const PacketInfo& info, const uint8_t* payload,
                                 size_t len);

}  // namespace zsim
