#pragma once
// Colour description code points (ISO/IEC 23091-2), shared by the AVC and HEVC VUI and the AV1
// colour config. Unscoped so that the values convert to the integers of the device parameters.
#include <cstdint>
#include <iosfwd>

#include "plova/api.h"

namespace plova {

enum colour_primaries_t : uint8_t {
  CP_BT_709 = 1, CP_UNSPECIFIED = 2, CP_BT_470_M = 4, CP_BT_470_B_G = 5, CP_BT_601 = 6,
  CP_SMPTE_240 = 7, CP_GENERIC_FILM = 8, CP_BT_2020 = 9, CP_XYZ = 10, CP_SMPTE_431 = 11,
  CP_SMPTE_432 = 12, CP_EBU_3213 = 22,
};

enum transfer_characteristics_t : uint8_t {
  TC_BT_709 = 1, TC_UNSPECIFIED = 2, TC_BT_470_M = 4, TC_BT_470_B_G = 5, TC_BT_601 = 6,
  TC_SMPTE_240 = 7, TC_LINEAR = 8, TC_LOG_100 = 9, TC_LOG_100_SQRT10 = 10, TC_IEC_61966 = 11,
  TC_BT_1361 = 12, TC_SRGB = 13, TC_BT_2020_10_BIT = 14, TC_BT_2020_12_BIT = 15,
  TC_SMPTE_2084 = 16, TC_SMPTE_428 = 17, TC_HLG = 18,
};

enum matrix_coefficients_t : uint8_t {
  MC_IDENTITY = 0, MC_BT_709 = 1, MC_UNSPECIFIED = 2, MC_FCC = 4, MC_BT_470_B_G = 5, MC_BT_601 = 6,
  MC_SMPTE_240 = 7, MC_SMPTE_YCGCO = 8, MC_BT_2020_NCL = 9, MC_BT_2020_CL = 10, MC_SMPTE_2085 = 11,
  MC_CHROMAT_NCL = 12, MC_CHROMAT_CL = 13, MC_ICTCP = 14,
};

// Print the usual short name ("bt709", "smpte2084", ...), or the number when it has none.
PLOVA_API std::ostream& operator<<(std::ostream& os, colour_primaries_t v);
PLOVA_API std::ostream& operator<<(std::ostream& os, transfer_characteristics_t v);
PLOVA_API std::ostream& operator<<(std::ostream& os, matrix_coefficients_t v);

}  // namespace plova
