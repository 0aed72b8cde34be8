/*
 * Turns a 32-bit block address plus direction into a Decoded record, and maps operations to names
 * and classes. decode splits the address into session, kind and field, then tries the data windows
 * before the control commands; whatever matches nothing keeps Op::unknown but still carries the
 * address, session and kind. The name and class lookups share the table kNames.
 */
#include "wire.h"

namespace zsim {

namespace {

struct Name { Op op; const char* name; Class cls; };

// Has a row for every Op value; one added to the enum without a row here would come back as
// "unknown" and Class::other.
constexpr Name kNames[] = {
    {Op::unknown, "unknown", Class::other},
    {Op::open, "open", Class::command},
    {Op::close, "close", Class::command},
    {Op::stats, "stats", Class::query},
    {Op::buffer_info, "bufinfo", Class::query},
    {Op::statistic_info, "statinfo", Class::query},
    {Op::stream_info, "streaminfo", Class::query},
    {Op::load, "load", Class::query},
    {Op::identify, "identify", Class::query},
    {Op::keep_alive_timeout, "kat", Class::command},
    {Op::library_revision, "librev", Class::command},
    {Op::keep_alive, "keepalive", Class::command},
    {Op::ddr_priority, "ddr", Class::command},
    {Op::start_of_stream, "sos", Class::command},
    {Op::end_of_stream, "eos", Class::command},
    {Op::config, "config", Class::command},
    {Op::roi_map, "roi", Class::command},
    {Op::write_length, "writelen", Class::command},
    {Op::read_window, "read", Class::read},
    {Op::write_window, "write", Class::write},
    {Op::meta_window, "meta", Class::write},
};

}  // namespace

Decoded decode(uint32_t addr, bool write) {
  Decoded d;
  d.addr = addr;
  d.session = session_of(addr);
  d.kind = kind_of(addr);
  // Bit 31 lies above the session bits, so an address that sets it names no operation.
  if (addr >> 31) return d;
  const uint32_t f = field_of(addr);
  if (extension_of(addr)) {
    if (write && d.kind == 1 && f >= kMetaWindow && f < kMetaWindowEnd) {
      d.op = Op::meta_window;
      // Field 0x10002 gives 2 * 4096 = 8192 bytes into the window.
      d.window_offset = uint64_t(f - kMetaWindow) * kBlock;
      d.window_bytes = uint64_t(kMetaWindowEnd - kMetaWindow) * kBlock;
    }
    return d;
  }
  // A write into the read window ends here as unknown and isn't tried as a command.
  if (f >= kReadWindow && f < kReadWindowEnd) {
    if (!write) {
      d.op = Op::read_window;
      d.window_offset = uint64_t(f - kReadWindow) * kBlock;
      d.window_bytes = uint64_t(kReadWindowEnd - kReadWindow) * kBlock;
    }
    return d;
  }
  // No upper check is needed: field_of keeps 18 bits, so f is at most 0x3FFFF, just below
  // kWriteWindowEnd.
  if (f >= kWriteWindow) {
    if (write) {
      d.op = Op::write_window;
      d.window_offset = uint64_t(f - kWriteWindow) * kBlock;
      d.window_bytes = uint64_t(kWriteWindowEnd - kWriteWindow) * kBlock;
    }
    return d;
  }
  // Control commands: the session bits route; the kind bits are the caller's and only some
  // commands carry a meaningful one, so they are not used to route.
  const bool k01 = d.kind <= 1;
  // kStatInfo (0x20213) and kStreamInfo (0x20214) also match the masked kBufInfo test (0x20210),
  // so they must be tried first; otherwise they would decode as buffer_info with option 3 or 4.
  if (!write) {
    if ((f & ~0xFu) == kOpen && k01) {
      d.op = Op::open;
      d.option = f & 0xF;
    } else if (f == kClose && k01) {
      d.op = Op::close;
    } else if (f == kStats && d.kind <= 1) {
      d.op = Op::stats;
    } else if (f == kStatInfo && k01) {
      d.op = Op::statistic_info;
    } else if (f == kStreamInfo && k01) {
      d.op = Op::stream_info;
    } else if ((f & ~0xFu) == kBufInfo && k01) {
      d.op = Op::buffer_info;
      d.option = f & 0xF;
    } else if (f == kLoad && d.session == 0 && k01) {
      d.op = Op::load;
    } else if (f == kIdentify && d.session == 0 && d.kind == 0) {
      d.op = Op::identify;
    }
    return d;
  }
  // Some commands always carry one kind, whatever the session's: another kind is no command.
  switch (f) {
    case kKeepAliveTimeout: if (d.kind == 0) d.op = Op::keep_alive_timeout; break;
    case kLibraryRevision: if (d.kind == 0) d.op = Op::library_revision; break;
    case kDdrPriority: if (d.kind == 0) d.op = Op::ddr_priority; break;
    case kKeepAlive: if (d.kind == 1) d.op = Op::keep_alive; break;
    case kStartOfStream: d.op = Op::start_of_stream; break;
    case kEndOfStream: d.op = Op::end_of_stream; break;
    case kConfig: d.op = Op::config; break;
    case kRoiMap: if (d.kind == 1) d.op = Op::roi_map; break;
    case kWriteLength: d.op = Op::write_length; break;
    default: break;
  }
  // Catches the cases above that set no kind limit, such as kConfig: kinds 0 and 1 pass, 2 to 7
  // don't.
  if (d.op != Op::unknown && d.kind > 1) d.op = Op::unknown;
  return d;
}

Class class_of(Op op) {
  for (const auto& n : kNames)
    if (n.op == op) return n.cls;
  return Class::other;
}

const char* op_name(Op op) {
  for (const auto& n : kNames)
    if (n.op == op) return n.name;
  return "unknown";
}

// Refuses "unknown" as a name, and leaves out untouched on failure.
bool op_from_name(std::string_view name, Op& out) {
  for (const auto& n : kNames)
    if (name == n.name && n.op != Op::unknown) {
      out = n.op;
      return true;
    }
  return false;
}

// Keeps at most five characters of api, so the result fits the eight bytes: "6t1r2" gives
// "5706t1r2".
std::string firmware_revision(std::string_view api) {
  std::string rev = "570";
  rev.append(api.substr(0, pool::kFwRevBytes - 3));
  return rev;
}

}  // namespace zsim
