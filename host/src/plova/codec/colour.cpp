/*
 * Prints colour description codes as short lowercase names. The three operators work alike: a
 * switch picks a name for a known code, and a shared helper prints that name, or the plain number
 * when none was picked. A code the enums don't list is therefore still readable in the output
 * instead of being an error.
 */
#include "plova/codec/colour.h"

#include <ostream>

namespace plova {
namespace {

// A null name means the code was not recognised; the number then follows the stream's current
// base.
std::ostream& print_name(std::ostream& os, const char* name, unsigned value)
{
  if (name) return os << name;
  return os << value;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, colour_primaries_t v)
{
  // The switch has no default, so an unlisted code leaves name null and reaches the numeric
  // fallback.
  const char* name = nullptr;
  switch (v) {
    case CP_BT_709: name = "bt709"; break;
    case CP_UNSPECIFIED: name = "unspecified"; break;
    case CP_BT_470_M: name = "bt470m"; break;
    case CP_BT_470_B_G: name = "bt470bg"; break;
    case CP_BT_601: name = "smpte170m"; break;
    case CP_SMPTE_240: name = "smpte240m"; break;
    case CP_GENERIC_FILM: name = "film"; break;
    case CP_BT_2020: name = "bt2020"; break;
    case CP_XYZ: name = "smpte428"; break;
    case CP_SMPTE_431: name = "smpte431"; break;
    case CP_SMPTE_432: name = "smpte432"; break;
    case CP_EBU_3213: name = "ebu3213"; break;
  }
  return print_name(os, name, v);
}

std::ostream& operator<<(std::ostream& os, transfer_characteristics_t v)
{
  const char* name = nullptr;
  switch (v) {
    case TC_BT_709: name = "bt709"; break;
    case TC_UNSPECIFIED: name = "unspecified"; break;
    // The two BT.470 transfer curves are printed by their gamma, unlike the primaries and matrix
    // of the same systems, which print as bt470m or bt470bg.
    case TC_BT_470_M: name = "gamma22"; break;
    case TC_BT_470_B_G: name = "gamma28"; break;
    case TC_BT_601: name = "smpte170m"; break;
    case TC_SMPTE_240: name = "smpte240m"; break;
    case TC_LINEAR: name = "linear"; break;
    case TC_LOG_100: name = "log100"; break;
    case TC_LOG_100_SQRT10: name = "log316"; break;
    case TC_IEC_61966: name = "iec61966-2-4"; break;
    case TC_BT_1361: name = "bt1361e"; break;
    case TC_SRGB: name = "iec61966-2-1"; break;
    case TC_BT_2020_10_BIT: name = "bt2020-10"; break;
    case TC_BT_2020_12_BIT: name = "bt2020-12"; break;
    case TC_SMPTE_2084: name = "smpte2084"; break;
    case TC_SMPTE_428: name = "smpte428"; break;
    case TC_HLG: name = "arib-std-b67"; break;
  }
  return print_name(os, name, v);
}

std::ostream& operator<<(std::ostream& os, matrix_coefficients_t v)
{
  const char* name = nullptr;
  switch (v) {
    // Identity means that no matrix is applied and the planes hold G, B and R, hence the name.
    case MC_IDENTITY: name = "gbr"; break;
    case MC_BT_709: name = "bt709"; break;
    case MC_UNSPECIFIED: name = "unspecified"; break;
    case MC_FCC: name = "fcc"; break;
    case MC_BT_470_B_G: name = "bt470bg"; break;
    case MC_BT_601: name = "smpte170m"; break;
    case MC_SMPTE_240: name = "smpte240m"; break;
    case MC_SMPTE_YCGCO: name = "ycgco"; break;
    case MC_BT_2020_NCL: name = "bt2020nc"; break;
    case MC_BT_2020_CL: name = "bt2020c"; break;
    case MC_SMPTE_2085: name = "smpte2085"; break;
    case MC_CHROMAT_NCL: name = "chroma-derived-nc"; break;
    case MC_CHROMAT_CL: name = "chroma-derived-c"; break;
    case MC_ICTCP: name = "ictcp"; break;
  }
  return print_name(os, name, v);
}

}  // namespace plova
