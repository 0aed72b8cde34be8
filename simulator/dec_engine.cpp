#include "dec_engine.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "dec_codec.h"
#include "device.h"
#include "dec_config_block.h"

namespace zsim {

namespace {

// What the session's jobs share; a job may outlive its session.
struct DecodeState {
  std::shared_ptr<EngineSwitches> switches;
  std::unique_ptr<PictureDecoder> decoder;
  DecoderCounts reported;              // what the outbox has been told already
  uint32_t taken = 0;                  // access units decoded so far
};

// Waits the picture delay asked for with ctl, in slices, so that a session's end cuts it short
// and a new delay (0: at once) applies to the picture already waiting.
void delay_picture(const DecodeState& st, const Outbox& o) {
  const auto from = std::chrono::steady_clock::now();
  while (!o.cancelled() &&
         std::chrono::steady_clock::now() - from < std::chrono::microseconds(st.switches->picture_delay_us.load()))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void hand_over(DecodeState& st, std::vector<DecoderReply>& replies, Outbox& o) {
  for (auto& r : replies) {
    if (r.picture && st.switches->picture_delay_us.load()) delay_picture(st, o);
    OutItem item;
    item.data = std::move(r.bytes);
    item.counted = r.picture;
    item.stream = r.geometry;
    o.emit(std::move(item));
  }
  const DecoderCounts& c = st.decoder->counts();
  o.add(frames_completed, int64_t(c.completed) - st.reported.completed);
  o.add(frames_dropped, int64_t(c.dropped) - st.reported.dropped);
  o.add(frames_error, int64_t(c.errors) - st.reported.errors);
  o.add(frames_corrupted, int64_t(c.corrupted) - st.reported.corrupted);
  st.reported = c;
  // Access units in the decoder that gave no picture yet (its reordering delay).
  const int64_t held = int64_t(st.taken) - c.completed - c.dropped;
  o.set(frames_buffered, static_cast<uint32_t>(std::max<int64_t>(held, 0)));
}

class DecoderEngine final : public Engine {
 public:
  DecoderEngine(EngineEnv env, uint32_t codec) : Engine(std::move(env)), codec_(codec) {}

  // The first block makes the decoder; a later one (the client's grow path) only changes the
  // input capacity, which the device keeps, and the decoder goes on with its stream.
  std::optional<uint64_t> configure(const std::vector<uint8_t>& block) override {
    if (state_) return std::nullopt;
    const auto s = parse_decoder_settings(block);
    std::string why = s ? std::string() : "configuration block too short";
    auto st = std::make_shared<DecodeState>();
    st->switches = env_.switches;
    if (s) st->decoder = make_picture_decoder(env_.mode == CodecMode::synthetic, codec_, *s, why);
    if (!st->decoder) {
      status_ = kStatusInvalidParameter;
      log_line("card " + std::to_string(env_.card) + ": session " + std::to_string(env_.session) +
               ": decoder configuration refused: " + why);
      return std::nullopt;
    }
    state_ = std::move(st);
    return std::nullopt;
  }

  uint32_t configure_status() const override { return status_; }

  uint32_t window(Op op, std::vector<uint8_t>&& data, uint64_t offset) override {
    if (op != Op::write_window || data.empty()) return 0;
    if (!state_) return kStatusStreamError;
    AccessUnit au;
    au.bytes = std::move(data);
    au.offset = offset;
    // An injected stream error spoils the next access unit.
    for (uint32_t n = env_.switches->stream_errors.load(); n > 0;)
      if (env_.switches->stream_errors.compare_exchange_weak(n, n - 1)) {
        au.damaged = true;
        break;
      }
    const uint64_t bytes = au.bytes.size();
    worker_.post(
        [st = state_, au = std::move(au)](Outbox& o) {
          std::vector<DecoderReply> replies;
          o.add(frames_input, 1);
          ++st->taken;
          st->decoder->decode(au, replies);
          hand_over(*st, replies, o);
        },
        bytes);
    return 0;
  }

  void end_of_stream() override {
    if (!state_) return;
    drain_seq_ = worker_.post([st = state_](Outbox& o) {
      std::vector<DecoderReply> replies;
      st->decoder->drain(replies);
      hand_over(*st, replies, o);
    });
  }

  bool drained() const override { return !state_ || (drain_seq_ && worker_.done(*drain_seq_)); }

 private:
  uint32_t codec_;
  uint32_t status_ = 0;
  std::shared_ptr<DecodeState> state_;
  std::optional<uint64_t> drain_seq_;
};

}  // namespace

std::unique_ptr<Engine> make_decoder_engine(EngineEnv env, uint32_t codec) {
  return std::make_unique<DecoderEngine>(std::move(env), codec);
}

}  // namespace zsim
