// One simulated card: its sessions and the answers to every transfer on its block device.
// Pure request handling, no I/O of its own: the FUSE front end and the tests feed it requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "trace.h"
#include "wire.h"

namespace zsim {

using Clock = std::chrono::steady_clock;

// Encoder input space once configured: the whole frame write window.
inline constexpr uint32_t kEncoderInputSpace = (kWriteWindowEnd - kWriteWindow) * kBlock;
// Decoder input capacity when the configuration names none.
inline constexpr uint32_t kDefaultDecoderInput = 1u << 20;
// Decoder input capacity at most: the packet write window.
inline constexpr uint32_t kMaxDecoderInput = kEncoderInputSpace;
// The status of a refused configuration.
inline constexpr uint32_t kStatusInvalidParameter = 774;
// The status of input the card cannot take.
inline constexpr uint32_t kStatusStreamError = 775;
inline constexpr uint64_t kDefaultKeepAliveUs = 3'000'000;
// Bytes of unfinished write-window transfers a card holds at most (a window alone is 128 MiB).
inline constexpr uint64_t kMaxReceiving = 1ull << 30;
// Bytes of queued output items a card holds at most through `ctl queue`.
inline constexpr uint64_t kMaxQueuedOutput = 1ull << 30;


// A window transfer being received or served; the kernel may split one transfer into several
// requests in any order.
struct Transfer {
  bool active = false;
  bool failed = false;
  Op op = Op::unknown;
  uint64_t expected = 0;               // 0: unknown, ends with the session's next other command
  std::map<uint64_t, uint64_t> cov;    // covered byte ranges, start -> end
  std::vector<uint8_t> data;           // bytes received (write windows)
  std::shared_ptr<const std::vector<uint8_t>> item; // item served (read windows)
  bool overlaps(uint64_t b, uint64_t e) const;
  void cover(uint64_t b, uint64_t e);
  uint64_t contiguous() const;         // covered bytes from 0 without a gap
  uint64_t covered() const;
};

struct Session {
  uint16_t id = 0;
  Kind kind = Kind::decoder;
  uint32_t codec = 0;
  uint64_t timestamp = 0;
  uint32_t last_status = 0;
  uint16_t error_count = 0;
  uint32_t inst_error = 0;
  bool check_word = false;             // statistic info byte 44 reads 65535
  uint64_t keepalive_us = kDefaultKeepAliveUs;
  Clock::time_point last_heard{};
  bool ignore_keepalive = false;

  std::optional<uint32_t> next_status, sticky_status;
  Op next_status_op = Op::unknown;     // the command the next status waits for; unknown: any
  bool foreign_id = false, foreign_ts = false;
  uint32_t nospace_queries = 0;
  bool nospace_hold = false;
  bool never_flush = false;
  bool hold_output = false;            // output items stay queued and unannounced

  bool configured = false;
  uint32_t input_capacity = 0;
  uint32_t pending_length = 0;         // last write length, applies to the next packet write
  bool length_pending = false;
  uint64_t input_offset = 0;           // sum of announced packet lengths received
  bool started = false, ended = false;
  std::vector<uint8_t> config_block;
  std::string library_revision;
  std::deque<OutItem> output;          // the read window's items, in order
  std::unique_ptr<Engine> engine;      // once configured, when the simulator codes the kind
  std::shared_ptr<EngineSwitches> switches = std::make_shared<EngineSwitches>();
  // The last complete window transfer, for `ctl last`; its digest only while tracing, so that
  // untraced runs pay nothing for it.
  Op last_window_op = Op::unknown;
  uint64_t last_window_len = 0;
  std::optional<uint64_t> last_window_digest;
  StreamInfo stream;                   // of the last item read that carried one
  std::array<uint32_t, counter_count> counters{};
  Transfer cur;
};

struct Fault {
  bool any = false;                    // any transfer
  bool by_op = false;
  Class cls = Class::other;
  Op op = Op::unknown;
  int session = -1;                    // -1: any transfer of the card
  unsigned count = 1;
};

struct LoadFigures { uint16_t current = 0; uint32_t model = 0; uint8_t instances = 0; };

class Device {
 public:
  Device(unsigned index, int guid, std::string firmware_api, Trace* trace);

  // One request of the block device; 0 or a negative errno. `out` receives `len` bytes.
  int read(uint64_t offset, size_t len, uint8_t* out);
  int write(uint64_t offset, const uint8_t* data, size_t len);

  unsigned index() const { return index_; }
  int guid() const { return guid_; }
  void set_guid(int guid) { guid_ = guid; }  // known once the pool is written
  const std::string& firmware_api() const { return fw_api_; }
  Trace* trace_sink() const { return trace_; }

  Session* session(unsigned id);
  const std::map<uint16_t, Session>& sessions() const { return sessions_; }
  void drop(unsigned id, const char* why);
  void expire();                       // drop sessions whose keep-alive timeout has passed

  // Control.
  void add_fault(const Fault& f) { faults_.push_back(f); }
  void refuse_opens(unsigned n) { refuse_ += n; }
  void set_load(std::optional<LoadFigures> f) { load_override_ = f; }
  void set_ddr(uint8_t b) { ddr_ = b; }
  void set_delay_us(uint32_t us) { delay_us_ = us; }
  void set_receive_limit(uint64_t bytes) { receive_limit_ = bytes; }
  uint32_t delay_us() const { return delay_us_; }
  LoadFigures load() const;

  // Called with a complete window transfer (write windows), before the session's engine.
  std::function<void(Device&, Session&, Op, const std::vector<uint8_t>&)> on_window_data;

  // Makes the engine of a session that is being configured; unset: nothing is coded.
  std::function<std::unique_ptr<Engine>(Device&, Session&)> engine_factory;
  // Takes the session's engine output into its read queue and counters.
  void sync(Session& s);
  // After a request: the reply must wait for this session's job (see engine.h).
  struct Wait { uint16_t session; uint64_t seq; };
  std::optional<Wait> take_wait() {
    auto w = wait_;
    wait_.reset();
    return w;
  }
  // True once the reply may go (the job ran, or the session is gone).
  bool wait_over(const Wait& w);

 private:
  bool take_fault(const Decoded& d);
  void finish(Session& s);
  void configure_decoder(Session& s);
  bool counts_as_packet(const Session& s);
  void begin_command(Session& s, Op op, bool refresh = true);
  uint32_t write_space(Session& s);
  uint32_t read_ready(const Session& s) const;
  uint16_t answered_id(Session& s);
  void do_open(const Decoded& d, uint8_t* out);
  void do_query(const Decoded& d, Session* s, uint8_t* out);
  int do_command(const Decoded& d, Session* s, const uint8_t* data);
  bool locate(uint64_t offset, size_t len, bool write, Decoded& d);
  Transfer& window_request(Session& s, const Decoded& d, uint64_t b, uint64_t e);
  int window_read(const Decoded& d, uint64_t len, uint8_t* out);
  int window_write(const Decoded& d, const uint8_t* data, uint64_t len);
  void trace(const Decoded& d, int session, char dir, uint64_t len, const uint8_t* head, size_t head_len);
  void fault_log(const char* what, uint64_t offset, size_t len);
  void configure_engine(Session& s);
  void apply_config_status(Session& s);

  unsigned index_;
  int guid_;
  std::string fw_api_;
  Trace* trace_;
  std::map<uint16_t, Session> sessions_;
  unsigned next_id_ = 1;
  uint64_t last_timestamp_ = 0;
  std::vector<Fault> faults_;
  unsigned refuse_ = 0;
  std::optional<LoadFigures> load_override_;
  uint8_t ddr_ = 1;
  uint32_t delay_us_ = 0;
  uint64_t receiving_ = 0;             // sum of the sessions' write-transfer buffers
  uint64_t receive_limit_ = kMaxReceiving;
  std::optional<Wait> wait_;
};

uint64_t fnv1a(const uint8_t* p, size_t n);

// Log sink of the daemon (standard error by default; tests may silence it).
void set_log(std::function<void(const std::string&)> sink);
void log_line(const std::string& line);

}  // namespace zsim
