// The device protocol as the simulated card sees it: addresses, commands and record layouts.
// Written from the protocol's own description; deliberately independent of the device client's
// headers, so that a layout mistake on one side cannot cancel out on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zsim {

inline constexpr uint64_t kBlock = 4096;
inline constexpr unsigned kMaxSessions = 512;      // only 9 bits of the id travel in an address
inline constexpr uint16_t kNoSession = 0xFFFF;
inline constexpr uint64_t kCardBytes = 16ull << 40; // 16 TiB, covers every 31-bit block address

// Block address fields.
inline constexpr uint32_t session_of(uint32_t a) { return (a >> 22) & 0x1FF; }
inline constexpr uint32_t kind_of(uint32_t a) { return (a >> 19) & 0x7; }
inline constexpr uint32_t field_of(uint32_t a) { return a & 0x3FFFF; }
inline constexpr bool extension_of(uint32_t a) { return (a >> 18) & 1; }
inline constexpr uint32_t address(uint32_t session, uint32_t kind, uint32_t field) {
  return ((session & 0x1FF) << 22) | ((kind & 7) << 19) | (field & 0x3FFFF);
}
inline constexpr uint32_t control(uint32_t op, uint32_t subtype, uint32_t option) {
  return 0x20000 + ((op - 0xD0) << 8) + (subtype << 4) + option;
}

// Control command fields (bits 0-17), option included where it is fixed.
inline constexpr uint32_t kOpen = control(0xD0, 0, 0);          // + codec format
inline constexpr uint32_t kClose = control(0xD1, 0, 0);
inline constexpr uint32_t kStats = control(0xD2, 0, 0);
inline constexpr uint32_t kBufInfo = control(0xD2, 1, 0);       // + option
inline constexpr uint32_t kStatInfo = control(0xD2, 1, 3);
inline constexpr uint32_t kStreamInfo = control(0xD2, 1, 4);
inline constexpr uint32_t kLoad = control(0xD2, 2, 2);
inline constexpr uint32_t kKeepAlive = control(0xD6, 0, 0);     // always sent with kind 1
inline constexpr uint32_t kKeepAliveTimeout = control(0xD6, 0, 3);
inline constexpr uint32_t kLibraryRevision = control(0xD6, 0, 4);
// DDR priority (write, kind 0 for both session kinds): u32 at byte 0, the session's priority
// mode (0 or more), the rest of the block zero. The card accepts any value and keeps no state.
inline constexpr uint32_t kDdrPriority = control(0xD6, 0, 6);
inline constexpr uint32_t kStartOfStream = control(0xD6, 1, 0);
inline constexpr uint32_t kEndOfStream = control(0xD6, 1, 1);
inline constexpr uint32_t kConfig = control(0xD6, 1, 5);
inline constexpr uint32_t kRoiMap = control(0xD6, 1, 11);
inline constexpr uint32_t kWriteLength = control(0xD6, 1, 12);
inline constexpr uint32_t kIdentify = control(0xD9, 1, 0);

// Data windows, relative to the field. The metadata window also has the extension bit.
inline constexpr uint32_t kReadWindow = 0x28000, kReadWindowEnd = 0x38000;
inline constexpr uint32_t kWriteWindow = 0x38000, kWriteWindowEnd = 0x40000;
inline constexpr uint32_t kMetaWindow = 0x10000, kMetaWindowEnd = 0x20000;

// Buffer-info options (address option) and what they report.
inline constexpr uint32_t kBufReadReady = 9;       // kind 0
inline constexpr uint32_t kBufWriteSpace = 10;     // kind 1
inline constexpr uint32_t kBufReadLowDelay = 14;   // kind 3
inline constexpr uint32_t kBufEncoderWrite = 7;    // kind 6

enum class Kind : uint8_t { decoder = 0, encoder = 1 };

enum class Op : uint8_t {
  unknown, open, close, stats, buffer_info, statistic_info, stream_info, load, identify,
  keep_alive_timeout, library_revision, keep_alive, ddr_priority, start_of_stream, end_of_stream,
  config, roi_map, write_length, read_window, write_window, meta_window,
};

// What a fault can be aimed at.
enum class Class : uint8_t { command, query, read, write, other };

struct Decoded {
  Op op = Op::unknown;
  uint32_t addr = 0;
  uint32_t session = 0;
  uint32_t kind = 0;     // kind bits of the address
  uint32_t option = 0;   // buffer-info option, open codec format
  uint64_t window_offset = 0; // bytes from the window base
  uint64_t window_bytes = 0;  // bytes the window spans from its base
  bool sessionless() const { return op == Op::open || op == Op::load || op == Op::identify; }
  bool window() const { return op == Op::read_window || op == Op::write_window || op == Op::meta_window; }
};

// Decode the block address of a transfer; `write` is the direction.
Decoded decode(uint32_t addr, bool write);
Class class_of(Op op);
const char* op_name(Op op);
bool op_from_name(std::string_view name, Op& out);

// Little-endian field access into reply and payload blocks.
inline void put16(uint8_t* p, size_t at, uint16_t v) { p[at] = uint8_t(v); p[at + 1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p, size_t at) {
  return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}
inline uint64_t get64(const uint8_t* p, size_t at) {
  return uint64_t(get32(p, at)) | uint64_t(get32(p, at + 4)) << 32;
}

// Open reply: u16 session id at 0; the timestamp as two u32 halves, high at 20, low at 24.
namespace open_reply { inline constexpr size_t id = 0, ts_hi = 20, ts_lo = 24; }

// Session statistics record (32 bytes).
namespace stats_rec {
inline constexpr size_t id = 0, error_count = 2, last_status = 8, inst_error = 16, ts_hi = 20, ts_lo = 24;
inline constexpr size_t size = 32;
}

// Statistic-information record (96 bytes). The counters sit in bytes the protocol leaves open;
// their offsets are fixed for client and simulator alike (README, device section).
namespace statinfo_rec {
inline constexpr size_t write_space = 0, read_ready = 4;
inline constexpr size_t frames_input = 8, frames_buffered = 12, frames_completed = 16,
                        frames_output = 20, frames_dropped = 24, frames_error = 28;
inline constexpr size_t id = 32, error_count = 34, last_status = 40, check_word = 44, inst_error = 48;
inline constexpr size_t frames_corrupted = 52, lookahead_delay = 56;
inline constexpr size_t size = 96;
}

// Stream-information record (16 bytes).
namespace streaminfo_rec {
inline constexpr size_t width = 0, height = 2, transfer_width = 4, transfer_height = 6,
                        frame_rate = 8, is_flushed = 10, pixel_format = 12;
}

// Load record (32 bytes).
namespace load_rec {
inline constexpr size_t instances = 0, load_lo = 1, model_load = 4, load_hi = 15;
}

// Identify page: byte 3816 carries the memory configuration. The rest follows the usual NVMe
// controller identify layout (vendor at 0, serial at 4, model at 24, firmware at 64).
namespace identify_page {
inline constexpr size_t vendor = 0, serial = 4, model = 24, firmware = 64, ddr_config = 3816;
inline constexpr uint16_t kVendorId = 0;  // a simulated card has no assigned vendor id
}

// Device pool in POSIX shared memory.
namespace pool {
inline constexpr const char* kQueueName = "NI_SHM_CODERS";
inline constexpr size_t kQueueSize = 2064;
inline constexpr size_t kQueueCounts = 0, kQueueLists = 16, kListBytes = 512, kMaxDevices = 128;
inline constexpr size_t kRecordSize = 5272;
inline constexpr size_t kDevName = 0, kBlkName = 32, kNameBytes = 32, kHwId = 64, kGuid = 68,
                        kLoad = 72, kModelLoad = 76, kFwRev = 116, kFwRevBytes = 8,
                        kActiveInstances = 800;
// Who wrote a record (a simulator daemon, see pool.h), in bytes no client reads or writes.
inline constexpr size_t kOwner = 128, kOwnerBytes = 640;
inline constexpr const char* kLockDir = "/dev/shm";
inline constexpr const char* kQueueLock = "/dev/shm/NI_LCK_CODERS";
inline constexpr const char* kRetryLocks[] = {
    "/dev/shm/NI_RETRY_LCK_DECODERS", "/dev/shm/NI_RETRY_LCK_ENCODERS",
    "/dev/shm/NI_RETRY_LCK_SCALERS", "/dev/shm/NI_RETRY_LCK_AI"};
inline constexpr char kKindLetter[] = "desa";
}

// The firmware revision text of a card: three characters, then the API version.
inline constexpr const char* kDefaultFirmwareApi = "6t1r2";
std::string firmware_revision(std::string_view api);

}  // namespace zsim
