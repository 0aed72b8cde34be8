// Codec engines: how a session's coding plugs into the device model.
//
// Threads. The device model (device.h) runs on the FUSE thread and never waits for coding.
// A configured session owns one Engine; the engine owns a Worker, a thread of its own on which
// all coding runs, so a slow picture on one session never delays another session's commands.
//
//   FUSE thread                               worker thread
//   -----------                               -------------
//   Device -> Engine::configure/window/...    jobs posted with Worker::post run in order and
//             (checks and hand-over only)     leave output items and counter changes in
//   Device <- Worker::collect (items, counts) their Outbox
//
// The FUSE thread hands an engine whole window transfers (the kernel's requests already put
// together, see Device::finish) and the session's stream commands; it takes the ready output
// items for the read window with Worker::collect whenever it answers a query of the session
// or starts serving its read window. Jobs must not touch the Session or the Device: whatever
// state they need they capture (a shared_ptr to the engine's coding state, typically), because
// a session can end while one of its jobs runs. After the last reference to an engine is gone
// its worker finishes the running job, drops the queued ones and is joined later (reap_workers),
// so ending a session does not wait for a slow encode either. Closing a codec can be slow too:
// an engine hands its last reference to the coding state to a final job, so that the state
// goes on the worker's thread.
//
// Commands that must see the result of a job (the encoder's header packet is ready when its
// configuration command is answered) make the device hold their reply: Engine::configure
// returns the sequence number of the job to wait for, the Device reports it (take_wait), the
// daemon parks the reply and answers once Worker::done says so. Workers call the wake function
// of their EngineEnv after every job so that the daemon looks again.
//
// A new engine (the decoder engine, say) implements Engine for its kind and registers in
// make_engine (engine.cpp). The contract, in short:
//   - configure: called with every configuration block; may post the codec set-up.
//   - window: a complete transfer of a data window; 0, or a device status (775, say) that the
//     session's next statistics report, when the data is refused; a refused transfer changes
//     nothing else.
//   - start_of_stream / end_of_stream: the stream commands; end_of_stream posts the drain.
//   - drained: the drain posted by end_of_stream has run (stream info then reports flushed
//     once the output is read).
//   - input_bytes: bytes handed over but not yet consumed by a job (write space shrinks by it).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace zsim {

class Device;
struct Session;

enum Counter : unsigned { frames_input, frames_buffered, frames_completed, frames_output,
                          frames_dropped, frames_error, frames_corrupted, lookahead_delay,
                          counter_count };

using Item = std::shared_ptr<const std::vector<uint8_t>>;

// What the stream-info query reports.
struct StreamInfo {
  uint16_t width = 0, height = 0, transfer_width = 0, transfer_height = 0, frame_rate = 0;
  uint8_t pixel_format = 0;
  bool operator==(const StreamInfo&) const = default;
};

// One entry of a session's read queue. `counted`: reading it whole adds to frames output;
// `injected`: put there by ctl, ahead of the coded output; `stream`: what stream info reports
// while the item is the next to read, and after it was read (a decoded picture's geometry).
struct OutItem {
  Item data;
  bool counted = false;
  bool injected = false;
  std::optional<StreamInfo> stream;
};

enum class CodecMode : uint8_t { real, synthetic };
bool codec_mode_from_name(const std::string& name, CodecMode& out);

// Switches of ctl that an engine reads; set on the FUSE thread, read by jobs.
struct EngineSwitches {
  std::atomic<bool> av1_split{false};  // AV1 temporal units as hidden and shown packets
  std::atomic<uint32_t> stream_errors{0};     // decoder: access units still to spoil
  std::atomic<uint32_t> picture_delay_us{0};  // decoder: wait before each picture
};

struct EngineEnv {
  unsigned card = 0;
  uint16_t session = 0;
  std::string firmware_api;            // the card's
  CodecMode mode = CodecMode::real;
  std::function<void()> wake;          // called on the worker after each job; may be empty
  std::shared_ptr<EngineSwitches> switches = std::make_shared<EngineSwitches>();
};

// What a job hands back. Filled on the worker, emptied by Worker::collect on the FUSE thread.
class Outbox {
 public:
  void emit(Item item, bool counted);
  void emit(OutItem item);
  void add(Counter c, int64_t delta);
  void set(Counter c, uint32_t value);
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  friend class Worker;
  std::mutex m_;
  std::deque<OutItem> items_;
  std::array<int64_t, counter_count> delta_{};
  std::array<std::optional<uint32_t>, counter_count> value_{};
  std::atomic<bool> cancelled_{false};
};

class Worker {
 public:
  using Job = std::function<void(Outbox&)>;
  explicit Worker(std::function<void()> wake);
  // Cancels: the running job finishes, queued ones are dropped on the worker's thread; does
  // not wait for either.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a job; `bytes` count as held input until it has run. Returns its sequence number.
  uint64_t post(Job job, uint64_t bytes = 0);
  bool done(uint64_t seq) const;      // that job (and every one before it) has run
  bool idle() const;                  // nothing queued or running
  uint64_t input_bytes() const;
  void note(Counter c, int64_t delta);  // a counter change made outside a job
  // FUSE thread: moves the ready items to `out` and applies the counter changes.
  void collect(std::deque<OutItem>& out, std::array<uint32_t, counter_count>& counters);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Joins the threads of workers whose engines are gone and whose last job has ended;
// `all` waits for every one (the daemon, before it ends).
void reap_workers(bool all);

class Engine {
 public:
  explicit Engine(EngineEnv env) : env_(std::move(env)), worker_(env_.wake) {}
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The sequence number of a job the configuration command's reply waits for, if any.
  virtual std::optional<uint64_t> configure(const std::vector<uint8_t>& block) = 0;
  // Once that job ran: 0, or the status the configuration command reports (774, say).
  virtual uint32_t configure_status() const { return 0; }
  // `input_offset`: the session's announced write lengths received before this transfer.
  virtual uint32_t window(Op op, std::vector<uint8_t>&& data, uint64_t input_offset) = 0;
  virtual void start_of_stream() {}
  virtual void end_of_stream() = 0;
  virtual bool drained() const = 0;
  // ctl "picture": the last picture rebuilt from the data windows, "ok ..." or "error: ...".
  virtual std::string last_picture() const { return "error: this session codes no pictures"; }

  Worker& worker() { return worker_; }
  const EngineEnv& env() const { return env_; }

 protected:
  EngineEnv env_;
  Worker worker_;
};

// An engine for the session's kind and codec; null when the simulator codes nothing for it.
std::unique_ptr<Engine> make_engine(EngineEnv env, Kind kind, uint32_t codec);

}  // namespace zsim
