// plova/fourcc.h: four-character codes as 32-bit values (first character in the top byte), the
// constants the media model uses and the codec-family predicates.
#pragma once

#include <cstdint>
#include <string>

#include "plova/api.h"

namespace plova {

constexpr uint32_t make_fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

inline constexpr uint32_t FOURCC_avc1 = make_fourcc("avc1");
inline constexpr uint32_t FOURCC_avc3 = make_fourcc("avc3");
inline constexpr uint32_t FOURCC_dva1 = make_fourcc("dva1");
inline constexpr uint32_t FOURCC_dvav = make_fourcc("dvav");
inline constexpr uint32_t FOURCC_hvc1 = make_fourcc("hvc1");
inline constexpr uint32_t FOURCC_hev1 = make_fourcc("hev1");
inline constexpr uint32_t FOURCC_dvh1 = make_fourcc("dvh1");
inline constexpr uint32_t FOURCC_dvhe = make_fourcc("dvhe");
inline constexpr uint32_t FOURCC_av01 = make_fourcc("av01");
inline constexpr uint32_t FOURCC_avcC = make_fourcc("avcC");
inline constexpr uint32_t FOURCC_hvcC = make_fourcc("hvcC");
inline constexpr uint32_t FOURCC_av1C = make_fourcc("av1C");
inline constexpr uint32_t FOURCC_vide = make_fourcc("vide");
inline constexpr uint32_t FOURCC_url_ = make_fourcc("url ");

constexpr bool is_avc_like(uint32_t fourcc) {
  return fourcc == FOURCC_avc1 || fourcc == FOURCC_avc3 || fourcc == FOURCC_dva1 ||
         fourcc == FOURCC_dvav;
}

constexpr bool is_hvc_like(uint32_t fourcc) {
  return fourcc == FOURCC_hvc1 || fourcc == FOURCC_hev1 || fourcc == FOURCC_dvh1 ||
         fourcc == FOURCC_dvhe;
}

// Parameter sets travel in the sample data rather than only in the configuration record.
constexpr bool has_inband_parameter_sets(uint32_t fourcc) {
  return fourcc == FOURCC_avc3 || fourcc == FOURCC_dvav || fourcc == FOURCC_hev1 ||
         fourcc == FOURCC_dvhe;
}

// "avc1"; a character outside printable ASCII shows as '.'.
PLOVA_API std::string fourcc_to_string(uint32_t fourcc);

}  // namespace plova
