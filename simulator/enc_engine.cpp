/*
 * Turns the window transfers of one encoding session into coded packets. The calling thread
 * assembles transfers into pictures and posts a job per complete picture; the worker codes it,
 * puts waiting SEI units in front of its slices and emits the result behind a metadata header.
 * Both threads share an EncodeState, whose counters and failure flag are atomic while the rest is
 * either set before the opening job is posted or used by the worker alone. configure has to come
 * first, since window relies on the state it makes. The end of stream posts a drain job, and that
 * job's number tells when the session has drained.
 */
#include "enc_engine.h"

#include <atomic>
#include <map>
#include <cstdio>

#include "device.h"
#include "enc_packet.h"

namespace zsim {

namespace {

constexpr uint32_t kStreamError = 775;
// At this many waiting entries the one with the lowest pts is thrown away to make room.
constexpr size_t kMaxWaitingSei = 256;

// Annex B NAL units: [start, end) of each unit's bytes behind its start code.
std::vector<std::pair<size_t, size_t>> nal_units(const std::vector<uint8_t>& b) {
  std::vector<std::pair<size_t, size_t>> out;
  // npos means no start code seen yet, so bytes ahead of the first one belong to no unit.
  size_t i = 0, start = std::string::npos;
  while (i + 2 < b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start != std::string::npos) {
        // In 00 00 01 67 AA 00 00 00 01 68 the second match is at 6; stepping back over the zero
        // at 5 gives the unit [3, 5).
        size_t e = i;
        while (e > start && b[e - 1] == 0) --e;  // trailing zeros belong to the next start code
        out.emplace_back(start, e);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code behind it and keeps its trailing zeros; a start code at the
  // very end gives no unit.
  if (start != std::string::npos && start < b.size()) out.emplace_back(start, b.size());
  return out;
}

// Where the first coded slice of an AVC or HEVC access unit starts (its start code), or the end.
size_t first_slice(uint32_t codec, const std::vector<uint8_t>& b) {
  for (auto [start, end] : nal_units(b)) {
    // Two start codes in a row give an empty unit, which has no header byte to read.
    if (start >= end) continue;
    // HEVC keeps the type in six bits above the lowest one, AVC in the low five: 0x26 is HEVC type
    // 19, 0x65 is AVC type 5.
    const unsigned type = codec == 1 ? (b[start] >> 1) & 0x3f : b[start] & 0x1f;
    const bool vcl = codec == 1 ? type < 32 : (type >= 1 && type <= 5);
    if (!vcl) continue;
    // A unit begins behind a three-byte start code, so start is at least 3. The extra zero of a
    // four-byte code is taken too, so that an insertion here does not split it.
    size_t at = start - 3;
    if (at > 0 && b[at - 1] == 0) --at;
    return at;
  }
  return b.size();
}

// AV1 OBUs: type, [begin of the whole OBU, end), offset of the payload. Stops at a malformed one.
struct Obu { unsigned type; size_t begin, end, payload; };
std::vector<Obu> obus(const std::vector<uint8_t>& b, size_t from = 0) {
  std::vector<Obu> out;
  size_t i = from;
  while (i < b.size()) {
    const uint8_t h = b[i];
    // The header byte 0x0A reads as type 1, no extension byte, size field present.
    const unsigned type = (h >> 3) & 0xF;
    size_t p = i + 1 + ((h >> 2) & 1);  // extension byte
    if (!((h >> 1) & 1) || p > b.size()) break;  // every OBU of ours carries its size
    uint64_t size = 0;
    unsigned k = 0;
    // The size comes seven bits per byte, lowest first, until a byte without its top bit: 0x96
    // 0x01 is 22 + 128 = 150. A ninth byte is refused.
    for (;; ++k) {
      if (p >= b.size() || k == 8) return out;
      size |= uint64_t(b[p] & 0x7F) << (7 * k);
      if (!(b[p++] & 0x80)) break;
    }
    // Compared with the bytes left rather than added to p, so a huge size cannot wrap around.
    if (size > b.size() - p) break;
    out.push_back({type, i, p + size, p});
    i = p + size;
  }
  return out;
}

constexpr unsigned kObuSequenceHeader = 1, kObuFrameHeader = 3, kObuFrame = 6;

// show_existing_frame, or show_frame of a frame header (streams without a reduced still
// picture header, which is all an encoder of ours writes for moving pictures).
bool obu_shows(const std::vector<uint8_t>& b, const Obu& o) {
  // A frame without payload counts as shown, so no cut is made behind it.
  if (o.payload >= o.end) return true;
  const uint8_t v = b[o.payload];
  if (v & 0x80) return true;  // show_existing_frame
  return (v >> 4) & 1;        // frame_type (2 bits), then show_frame
}

}  // namespace

// Takes the first set of each wanted type and writes them in a fixed order with four-byte start
// codes, whatever their order in the header. An empty result makes the opening job fail the
// configuration.
std::vector<uint8_t> header_parameter_sets(uint32_t codec, const std::vector<uint8_t>& header) {
  std::vector<uint8_t> out;
  if (codec == 4) {
    // An av1C record (marker bit set) carries the OBUs behind its 4 bytes.
    const size_t from = !header.empty() && (header[0] & 0x80) ? 4 : 0;
    for (const Obu& o : obus(header, from))
      if (o.type == kObuSequenceHeader) {
        out.assign(header.begin() + long(o.begin), header.begin() + long(o.end));
        break;
      }
    return out;
  }
  // AVC: SPS 7, PPS 8. HEVC: VPS 32, SPS 33, PPS 34.
  const std::vector<unsigned> want = codec == 0 ? std::vector<unsigned>{7, 8} : std::vector<unsigned>{32, 33, 34};
  std::vector<std::vector<uint8_t>> found(want.size());
  for (auto [b, e] : nal_units(header)) {
    if (b >= e) continue;
    const unsigned type = codec == 0 ? header[b] & 0x1F : (header[b] >> 1) & 0x3F;
    for (size_t k = 0; k < want.size(); ++k)
      if (type == want[k] && found[k].empty()) found[k].assign(header.begin() + long(b), header.begin() + long(e));
  }
  for (const auto& f : found) {
    if (f.empty()) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<Av1Piece> split_temporal_unit(const std::vector<uint8_t>& tu) {
  std::vector<Av1Piece> out;
  // End of the last piece. OBUs ahead of a hidden frame travel with it: sequence header, hidden
  // frame, shown frame become a hidden piece of two OBUs and a shown piece of one.
  size_t cut = 0;
  for (const Obu& o : obus(tu)) {
    if ((o.type == kObuFrame || o.type == kObuFrameHeader) && !obu_shows(tu, o)) {
      // The hidden frame's tile groups follow a frame header OBU; a frame OBU holds them.
      size_t end = o.end;
      out.push_back({std::vector<uint8_t>(tu.begin() + long(cut), tu.begin() + long(end)), false});
      cut = end;
    }
  }
  // The rest, including bytes behind a malformed OBU, becomes a shown piece. A unit ending in a
  // hidden frame leaves no rest, and an empty unit still gives one empty piece.
  if (cut < tu.size() || out.empty())
    out.push_back({std::vector<uint8_t>(tu.begin() + long(cut), tu.end()), true});
  return out;
}

namespace {

// Worker-side state of one session's encoder; jobs hold it, so it outlives the engine if need be.
struct EncodeState {
  unsigned card = 0;
  uint16_t session = 0;
  uint32_t codec = 0;
  std::string api;
  std::shared_ptr<EngineSwitches> switches;
  EncoderSettings settings;
  PlaneLayout layout;
  // Made on the configuring thread, but opened, used and destroyed in worker jobs.
  std::unique_ptr<EncoderCore> core;
  std::vector<uint8_t> parameter_sets;
  std::map<int64_t, std::vector<uint8_t>> sei_by_pts;  // worker only: SEI units waiting for their packet
  // Set by configure for an unusable block and by the worker for a failed open; window reads it
  // from the other side.
  std::atomic<bool> failed{false};
  bool drained = false;                // worker only
  std::atomic<uint32_t> received{0}, finished{0};

  void log(const std::string& what) const {
    char b[64];
    snprintf(b, sizeof b, "card %u: session %u: ", card, session);
    log_line(b + what);
  }
  // The core is gone after a failed open, so the delay then reads zero.
  void gauges(Outbox& o) const {
    o.set(frames_buffered, received.load() - finished.load());
    o.set(lookahead_delay, core ? core->delayed() : 0);
  }
  // Builds a packet's payload as parameter sets, units ahead of the first slice, SEI, slices.
  // `packets` is left empty.
  void emit(std::vector<CodedPacket>& packets, Outbox& o) {
    for (CodedPacket& p : packets) {
      PacketInfo info;
      info.pts = p.pts;
      info.frame_type = p.frame_type > 2 ? 1 : p.frame_type;
      info.avg_qp = p.avg_qp;
      info.psnr_y = p.psnr_y;
      // The header field is one byte: a GOP size of 300 is sent as 255, a negative one as 0.
      info.gop = static_cast<uint8_t>(std::min(255, std::max(0, settings.gop_size)));
      std::vector<uint8_t> payload;
      // The core asks for a global header, so key packets come without their parameter sets and
      // get them here.
      if (codec != 4 && p.key && settings.repeat_headers) payload = parameter_sets;
      // The SEI units the picture brought go in front of its slices.
      auto sei = sei_by_pts.find(p.pts);
      if (sei != sei_by_pts.end()) {
        const size_t at = first_slice(codec, p.data);
        payload.insert(payload.end(), p.data.begin(), p.data.begin() + long(at));
        payload.insert(payload.end(), sei->second.begin(), sei->second.end());
        payload.insert(payload.end(), p.data.begin() + long(at), p.data.end());
        sei_by_pts.erase(sei);
      } else {
        payload.insert(payload.end(), p.data.begin(), p.data.end());
      }
      if (codec == 4 && switches && switches->av1_split.load()) {
        for (Av1Piece& piece : split_temporal_unit(payload)) {
          info.show = piece.show;
          o.emit(std::make_shared<const std::vector<uint8_t>>(
                     make_packet(api, info, piece.data.data(), piece.data.size())),
                 piece.show);
        }
      } else {
        o.emit(std::make_shared<const std::vector<uint8_t>>(make_packet(api, info, payload.data(), payload.size())),
               true);
      }
      // Counted once per coded packet and not per piece, so a split AV1 unit still finishes one
      // picture.
      o.add(frames_completed, 1);
      finished.fetch_add(1);
    }
    packets.clear();
  }
};

class EncoderEngine : public Engine {
 public:
  EncoderEngine(EngineEnv env, uint32_t codec) : Engine(std::move(env)), codec_(codec) {}
  ~EncoderEngine() override { release_on_worker(); }

  std::optional<uint64_t> configure(const std::vector<uint8_t>& block) override {
    release_on_worker();
    auto st = std::make_shared<EncodeState>();
    st->card = env_.card;
    st->session = env_.session;
    st->codec = codec_;
    st->api = env_.firmware_api;
    st->switches = env_.switches;
    // Stored before the block is parsed, so that window has a state to log with even when the
    // configuration is refused.
    state_ = st;
    // Drops a half-received picture of the previous configuration. It stays null if the new one is
    // refused, which makes window refuse picture data.
    assembler_.reset();
    drain_seq_.reset();
    const auto s = parse_encoder_settings(block);
    std::string why;
    const auto layouts = s ? frame_layouts(*s, why) : std::nullopt;
    if (!s) why = "configuration block too short";
    if (!layouts) {
      st->failed = true;
      st->log("configuration not coded: " + why);
      return std::nullopt;
    }
    st->settings = *s;
    st->layout = layouts->copy;
    assembler_ = std::make_unique<FrameAssembler>(*layouts, env_.firmware_api);
    st->core = make_libav_core(codec_, env_.mode == CodecMode::synthetic);
    // Opening runs as a job, so configure returns before its outcome is known; a failure shows
    // later through `failed`.
    return worker_.post([st](Outbox& o) {
      std::string why;
      std::vector<uint8_t> header;
      if (!st->core || !st->core->open(st->settings, st->layout, header, why)) {
        if (why.empty()) why = "no encoder for codec " + std::to_string(st->codec);
      } else {
        st->parameter_sets = header_parameter_sets(st->codec, header);
        if (st->parameter_sets.empty()) why = "the encoder's stream header lacks its parameter sets";
      }
      // `why` doubles as the failure flag. The core is destroyed here, on the worker, and later
      // picture jobs must check `failed` before touching it.
      if (!why.empty()) {
        st->failed = true;
        st->core.reset();
        st->log("configuration not coded: " + why);
        return;
      }
      // The parameter sets go out as a packet of their own, with default picture fields.
      PacketInfo info;
      o.emit(std::make_shared<const std::vector<uint8_t>>(
                 make_packet(st->api, info, st->parameter_sets.data(), st->parameter_sets.size())),
             false);
    });
  }


  uint32_t window(Op op, std::vector<uint8_t>&& data, uint64_t) override {
    if (!assembler_ || state_->failed) {
      worker_.note(frames_error, 1);
      state_->log("picture data refused: the session has no usable configuration");
      return kStreamError;
    }
    auto r = op == Op::meta_window ? assembler_->meta_window(std::move(data))
                                   : assembler_->frame_window(std::move(data));
    // A reason can come with status 0: new metadata that replaces an incomplete zero-copy picture
    // is accepted, while the lost picture is logged and counted.
    if (!r.why.empty()) {
      state_->log("frame data refused: " + r.why);
      worker_.note(frames_error, 1);
    }
    // Status 0 without a frame means the transfer was taken and the picture needs more.
    if (r.status || !r.frame) return r.status;
    last_ = r.frame;
    ++pictures_;
    auto st = state_;
    // Counted before the job is posted, so the worker cannot finish this picture first and make
    // the unsigned difference in gauges wrap.
    st->received.fetch_add(1);
    worker_.note(frames_input, 1);
    std::shared_ptr<const ReceivedFrame> f = std::move(r.frame);
    worker_.post(
        [st, f](Outbox& o) {
          // A dropped picture still counts as finished, or the buffered gauge would stay too high.
          if (st->drained || st->failed) {
            o.add(frames_dropped, 1);
            st->finished.fetch_add(1);
            st->log(st->drained ? "picture after the end of stream dropped" : "picture dropped");
          } else {
            std::vector<CodedPacket> packets;
            std::string why;
            if (st->codec != 4) {
              // AV1 carries no Annex-B SEI; a picture that never comes out must not pile up.
              std::vector<uint8_t> sei = f->sei();
              if (!sei.empty()) {
                if (st->sei_by_pts.size() >= kMaxWaitingSei) st->sei_by_pts.erase(st->sei_by_pts.begin());
                // Keyed by pts because the packet may come out several pictures later; a second
                // picture with the same pts replaces the entry.
                st->sei_by_pts[f->record.pts] = std::move(sei);
              }
            }
            if (!st->core->encode(*f, packets, why)) {
              o.add(frames_error, 1);
              st->finished.fetch_add(1);
              st->log("picture not coded: " + why);
            }
            st->emit(packets, o);
          }
          st->gauges(o);
        },
        f->bytes);
    return 0;
  }

  void start_of_stream() override {}

  void end_of_stream() override {
    if (assembler_ && assembler_->pending()) {
      assembler_->reset();
      state_->log("end of stream inside a zero-copy picture; the picture is lost");
      worker_.note(frames_error, 1);
    }
    auto st = state_;
    if (!st) return;
    drain_seq_ = worker_.post([st](Outbox& o) {
      // Sets `drained` even with nothing to drain, so pictures posted after this job are dropped.
      if (st->drained || !st->core || st->failed) {
        st->drained = true;
        return;
      }
      std::vector<CodedPacket> packets;
      std::string why;
      // After a failure, packets received before it are still emitted below.
      if (!st->core->drain(packets, why)) st->log("drain failed: " + why);
      st->emit(packets, o);
      st->drained = true;
      st->gauges(o);
    });
  }

  bool drained() const override { return drain_seq_ && worker_.done(*drain_seq_); }

  // The codec's close (a drain, for the AV1 encoder) must not run on the FUSE thread.
  void release_on_worker() {
    // The empty job takes over this reference, so the state outlives the call and the engine is
    // left with none.
    if (state_) worker_.post([st = std::move(state_)](Outbox&) {});
    state_.reset();
  }

  std::string last_picture() const override {
    if (!last_) return "ok none";
    char b[160];
    snprintf(b, sizeof b, "ok pictures=%llu pts=%lld size=%dx%d fnv=%016llx",
             static_cast<unsigned long long>(pictures_), static_cast<long long>(last_->record.pts),
             last_->layout.width, last_->layout.height, static_cast<unsigned long long>(last_->checksum()));
    return b;
  }

 private:
  uint32_t codec_;
  std::shared_ptr<EncodeState> state_;
  std::unique_ptr<FrameAssembler> assembler_;
  std::optional<uint64_t> drain_seq_;
  // configure leaves this and the picture count alone, so last_picture keeps answering across
  // configurations. It also keeps the picture's transfer buffers in memory.
  std::shared_ptr<const ReceivedFrame> last_;
  uint64_t pictures_ = 0;
};

}  // namespace

std::unique_ptr<Engine> make_encoder_engine(EngineEnv env, uint32_t codec) {
  if (codec != 0 && codec != 1 && codec != 4) return nullptr;
  return std::make_unique<EncoderEngine>(std::move(env), codec);
}

}  // namespace zsim
