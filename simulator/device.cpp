/*
 * Answers block-device requests for one simulated card. Device::read and Device::write first pass
 * each request through locate, which checks alignment, drops silent sessions and decodes the
 * address; it then goes either to a window transfer or to a one-block command. Window requests
 * gather in the session's current Transfer, and finish delivers it, either when the expected bytes
 * are complete or when the session's next command arrives. begin_command sets the status that a
 * command starts with, so it has to run before the code that may raise an error. Engine output
 * reaches the read queue and the counters through sync, which the replies depending on them call
 * first.
 */
#include "device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <time.h>

#include "dec_config_block.h"
#include "enc_config_block.h"

namespace zsim {

namespace {

std::function<void(const std::string&)> g_log = [](const std::string& s) {
  std::cerr << s << std::endl;
};

// Wall-clock time can step backwards, so it serves only as the seed of session timestamps; idle
// times are measured with the steady Clock.
uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

bool codec_supported(Kind k, uint32_t codec) {
  // H.264 0, H.265 1; AV1 4 encodes only.
  return codec == 0 || codec == 1 || (k == Kind::encoder && codec == 4);
}

}  // namespace

// 64-bit FNV-1a: xor the byte in, then multiply, with overflow wrapping modulo 2^64. An empty
// range returns the starting value.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// The daemon's card threads log at the same time.
static std::mutex g_log_m;

// An empty function silences the log, since log_line tests the sink before it calls it.
void set_log(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> l(g_log_m);
  g_log = std::move(sink);
}
// The sink runs while the lock is held, which keeps lines from different threads apart. A sink
// must therefore not call log_line or set_log itself, as the mutex is not recursive.
void log_line(const std::string& line) {
  std::lock_guard<std::mutex> l(g_log_m);
  if (g_log) g_log(line);
}

// Ranges are half-open, and cover keeps them disjoint, so only the last range starting at or
// before b and the first one after it need a look. With 0->4096 covered, asking for 4096..8192 is
// no overlap, while asking for 0..4096 again is one.
bool Transfer::overlaps(uint64_t b, uint64_t e) const {
  auto it = cov.upper_bound(b);
  if (it != cov.begin()) {
    auto p = std::prev(it);
    if (p->second > b) return true;
  }
  return it != cov.end() && it->first < e;
}

// Merges the new range with every range it overlaps or touches, which keeps the map disjoint and
// without adjacent entries. With 0->4096 and 8192->12288 present, adding 4096..8192 first takes in
// the left neighbour (b becomes 0), then the right one (e becomes 12288), and leaves the single
// entry 0->12288.
void Transfer::cover(uint64_t b, uint64_t e) {
  auto it = cov.upper_bound(b);
  if (it != cov.begin()) {
    auto p = std::prev(it);
    if (p->second >= b) {
      b = p->first;
      e = std::max(e, p->second);
      it = cov.erase(p);
    }
  }
  while (it != cov.end() && it->first <= e) {
    e = std::max(e, it->second);
    it = cov.erase(it);
  }
  cov.emplace(b, e);
}

// Since cover joins touching ranges, the first entry is the whole gapless run, provided it starts
// at 0.
uint64_t Transfer::contiguous() const {
  if (cov.empty() || cov.begin()->first != 0) return 0;
  return cov.begin()->second;
}

// Counts bytes behind gaps too: 0->4096 and 8192->12288 give 8192 here, but 4096 from contiguous.
uint64_t Transfer::covered() const {
  uint64_t n = 0;
  for (const auto& [b, e] : cov) n += e - b;
  return n;
}

Device::Device(unsigned index, int guid, std::string firmware_api, Trace* trace)
    : index_(index), guid_(guid), fw_api_(std::move(firmware_api)), trace_(trace) {}

// The pointer stays valid until this session is erased, because map nodes do not move when others
// come and go. Code that may call drop or expire has to look the session up again.
Session* Device::session(unsigned id) {
  auto it = sessions_.find(static_cast<uint16_t>(id));
  return it == sessions_.end() ? nullptr : &it->second;
}

void Device::drop(unsigned id, const char* why) {
  auto it = sessions_.find(static_cast<uint16_t>(id));
  if (it == sessions_.end()) return;
  // Delivers what the open transfer holds and gives its bytes back to receiving_; erasing the
  // session without this would shrink the card's receive budget for good.
  finish(it->second);
  char buf[96];
  snprintf(buf, sizeof buf, "card %u: session %u dropped (%s)", index_, id, why);
  log_line(buf);
  sessions_.erase(it);
}

void Device::expire() {
  const auto now = Clock::now();
  // Ids are gathered first because drop erases from the map that the loop walks.
  std::vector<uint16_t> gone;
  for (auto& [id, s] : sessions_) {
    // In microseconds: the timeout comes from the client and may be as large as a u64 goes.
    const auto idle = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_heard).count();
    // The test for a positive value comes before the cast, as a negative count would turn into a
    // huge unsigned one. An idle time exactly equal to the timeout still keeps the session.
    if (idle > 0 && static_cast<uint64_t>(idle) > s.keepalive_us) gone.push_back(id);
  }
  for (auto id : gone) drop(id, "keep-alive timeout");
}

LoadFigures Device::load() const {
  // Figures set by control replace the computed ones completely. Otherwise each session counts for
  // 10: 3 sessions give current 30 and model 30, while 12 would give current 100 (capped) and
  // model 120.
  if (load_override_) return *load_override_;
  LoadFigures f;
  const auto n = static_cast<unsigned>(sessions_.size());
  f.instances = static_cast<uint8_t>(std::min(n, 255u));
  f.current = static_cast<uint16_t>(std::min(n * 10, 100u));
  f.model = n * 10;
  return f;
}

// Only writes the log line; the caller has to return -EIO itself.
void Device::fault_log(const char* what, uint64_t offset, size_t len) {
  char buf[160];
  snprintf(buf, sizeof buf, "card %u: %s: offset %llu length %zu, answered EIO", index_, what,
           static_cast<unsigned long long>(offset), len);
  log_line(buf);
}

// Uses up one count of the first matching fault, in the order they were added. One-block commands
// ask once per request, windows once per transfer, so a count of 1 fails a whole split transfer.
bool Device::take_fault(const Decoded& d) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const Fault& f = *it;
    // A fault bound to a session skips requests that name none or decode to nothing; one with
    // session -1 can match those as well.
    if (f.session >= 0 && (d.sessionless() || d.op == Op::unknown || int(d.session) != f.session))
      continue;
    bool hit = f.any || (f.by_op ? f.op == d.op : f.cls == class_of(d.op));
    if (!hit) continue;
    // Erasing leaves f dangling, hence the immediate return.
    if (--it->count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void Device::trace(const Decoded& d, int session, char dir, uint64_t len, const uint8_t* head,
                   size_t head_len) {
  if (!trace_ || !trace_->on()) return;
  std::string what = op_name(d.op);
  if (d.op == Op::buffer_info || d.op == Op::open) what += ":" + std::to_string(d.option);
  trace_->line(index_, session, d.kind, what, dir, len, head, std::min<size_t>(head_len, 32));
}

// Ends the session's window transfer: traced once, delivered once.
void Device::finish(Session& s) {
  // Does nothing without an active transfer, so callers need not check first. Afterwards cur is a
  // blank Transfer, and references to it see that blank one.
  Transfer& t = s.cur;
  if (!t.active) return;
  Decoded d;
  d.op = t.op;
  d.kind = static_cast<uint32_t>(s.kind);
  const bool write = t.op != Op::read_window;
  const uint64_t len = t.covered();
  // Taken before the buffer is trimmed or moved to the engine, because receiving_ was raised by
  // this full size and must drop by the same amount.
  const uint64_t held = t.data.size();
  // A failed transfer is neither traced nor delivered, but its bytes are still given back below.
  if (!t.failed) {
    if (write) {
      trace(d, s.id, 'W', len, t.data.data(), t.data.size());
      // The packet's own start, read before the announced length is added: packets of 1000 and 500
      // bytes get offsets 0 and 1000, and the next one starts at 1500.
      const uint64_t offset = s.input_offset;
      const bool packet = t.op == Op::write_window && s.kind == Kind::decoder;
      // Has to be decided before length_pending is cleared below, since counts_as_packet tests
      // that flag.
      const bool take = !packet || counts_as_packet(s);
      const uint32_t announced = s.pending_length;
      if (t.op == Op::write_window && s.length_pending) {
        s.input_offset += s.pending_length;
        s.length_pending = false;
      }
      // The hook, the recorded length and the digest all see the transfer with its padding;
      // trimming and the move into the engine come after them.
      if (on_window_data) on_window_data(*this, s, t.op, t.data);
      s.last_window_op = t.op;
      s.last_window_len = t.data.size();
      s.last_window_digest.reset();
      if (trace_ && trace_->on()) s.last_window_digest = fnv1a(t.data.data(), t.data.size());
      if (s.engine && take) {
        // A decoder packet is as long as its write length: the rest of the transfer is padding
        // (a shorter transfer is taken as it came).
        if (packet && t.data.size() > announced) t.data.resize(announced);
        // A refused transfer shows in the statistics that the client reads right after it.
        if (const uint32_t st = s.engine->window(t.op, std::move(t.data), offset)) {
          s.last_status = st;
          ++s.error_count;
        }
      }
    } else {
      // Items shorter than 32 bytes, or no item at all, are traced with zeros in the remaining
      // places, as the client received them.
      std::vector<uint8_t> head(32, 0);
      if (t.item) std::copy_n(t.item->begin(), std::min<size_t>(32, t.item->size()), head.begin());
      trace(d, s.id, 'R', len, head.data(), head.size());
      s.last_window_op = t.op;
      // A read covers whole blocks, so the covered length may exceed the item; the padding is left
      // out of the length and the digest.
      s.last_window_len = t.item ? std::min<uint64_t>(len, t.item->size()) : 0;
      s.last_window_digest.reset();
      if (trace_ && trace_->on() && t.item) s.last_window_digest = fnv1a(t.item->data(), s.last_window_len);
      // The item leaves the queue only when it was read from its start to its end without a gap
      // and is still the one in front. After a partial read it stays and is served again from the
      // beginning.
      if (t.item && !s.output.empty() && s.output.front().data == t.item && t.contiguous() >= t.item->size()) {
        if (s.output.front().counted) ++s.counters[frames_output];
        if (s.output.front().stream) s.stream = *s.output.front().stream;
        s.output.pop_front();
      }
    }
  }
  receiving_ -= held;
  t = Transfer{};
}

// Decoder packet data counts only behind a write length that announced it.
bool Device::counts_as_packet(const Session& s) {
  // A pending length of 0 is refused like a missing one. The data then bypasses the engine, though
  // it has still been traced and shown to the hook.
  if (s.length_pending && s.pending_length) return true;
  log_line("card " + std::to_string(index_) + ": session " + std::to_string(s.id) + ": packet data " +
           (s.length_pending ? "after a write length of 0" : "without a write length") + " ignored");
  return false;
}

void Device::sync(Session& s) {
  if (s.engine) s.engine->worker().collect(s.output, s.counters);
}

void Device::apply_config_status(Session& s) {
  if (!s.engine) return;
  const uint32_t st = s.engine->configure_status();
  // Only a clean status is replaced, so a status injected through begin_command survives a refused
  // configuration, and the command counts as one error at most.
  if (st && s.last_status == 0) {
    s.last_status = st;
    ++s.error_count;
  }
}

// Every configuration block gets a fresh engine; what the old one had ready stays queued. A
// decoder keeps its engine, and its stream: a later block only resizes its input.
void Device::configure_engine(Session& s) {
  if (!engine_factory) return;
  // Comes before the engine is replaced, because output left in the old worker could no longer be
  // collected afterwards.
  sync(s);
  if (s.kind == Kind::decoder && s.engine) return;
  s.engine = engine_factory(*this, s);
  if (!s.engine) return;
  if (auto seq = s.engine->configure(s.config_block)) {
    // The engine gave the number of a job still to run. take_wait hands it to the caller, which
    // holds the reply back until wait_over returns true; the configuration status is read only
    // then.
    wait_ = Wait{s.id, *seq};
  } else {
    apply_config_status(s);
  }
}

bool Device::wait_over(const Wait& w) {
  // Looked up by id again, as the session may have been dropped during the wait; without it or its
  // engine there is nothing left to wait for.
  Session* s = session(w.session);
  if (!s || !s->engine) return true;
  if (!s->engine->worker().done(w.seq)) return false;
  sync(*s);
  apply_config_status(*s);
  // The client waited for this reply all along: the engine's time is not its silence.
  s->last_heard = Clock::now();
  return true;
}

void Device::begin_command(Session& s, Op op, bool refresh) {
  // Must precede the status choice: delivering the old transfer can itself set last_status, which
  // would otherwise be charged to the new command.
  finish(s);
  // A sticky status wins over a one-time one, which stays armed meanwhile. A one-time status meant
  // for another operation also stays, and this command starts with 0.
  if (s.sticky_status) {
    s.last_status = *s.sticky_status;
  } else if (s.next_status && (s.next_status_op == Op::unknown || s.next_status_op == op)) {
    s.last_status = *s.next_status;
    s.next_status.reset();
  } else {
    s.last_status = 0;
  }
  if (s.last_status != 0) ++s.error_count;
  if (refresh) s.last_heard = Clock::now();
}

uint32_t Device::write_space(Session& s) {
  if (s.nospace_hold) return 0;
  // Each call uses up one of the forced zero answers, so a reply should ask for the space only
  // once.
  if (s.nospace_queries > 0) {
    --s.nospace_queries;
    return 0;
  }
  if (!s.configured) return 0;
  if (s.kind == Kind::decoder) {
    // The capacity less what the engine holds undecoded: a slow decoder holds the client back
    // instead of collecting packets without bound.
    uint64_t space = s.input_capacity;
    // The min keeps the unsigned subtraction from wrapping: with a capacity of 1048576 and 1500000
    // bytes waiting, the answer is 0.
    if (s.engine) space -= std::min(space, s.engine->worker().input_bytes());
    return static_cast<uint32_t>(space);
  }
  uint64_t space = kEncoderInputSpace;
  // Input the engine has not consumed yet takes room, so a slow encode holds the client back.
  if (s.engine) space -= std::min(space, s.engine->worker().input_bytes());
  return static_cast<uint32_t>(space);
}

uint32_t Device::read_ready(const Session& s) const {
  // Announces the front item alone, not the sum of the queue, since a window read serves one item
  // at a time.
  if (s.output.empty() || s.hold_output) return 0;
  return static_cast<uint32_t>(std::min<size_t>(s.output.front().data->size(), UINT32_MAX));
}

void Device::do_open(const Decoded& d, uint8_t* out) {
  const Kind k = d.kind == 1 ? Kind::encoder : Kind::decoder;
  // Written first, so that each refusal below can simply return with the "no session" id in place.
  put16(out, open_reply::id, kNoSession);
  if (refuse_ > 0) {
    --refuse_;
    return;
  }
  // The limit on sessions also guarantees that the search for a free id below comes to an end.
  if (!codec_supported(k, d.option) || sessions_.size() >= kMaxSessions) return;
  // Round robin, so that a closed session's id is not handed out again at once.
  unsigned id = next_id_;
  while (sessions_.count(static_cast<uint16_t>(id))) id = (id + 1) % kMaxSessions;
  next_id_ = (id + 1) % kMaxSessions;
  Session& s = sessions_[static_cast<uint16_t>(id)];
  s.id = static_cast<uint16_t>(id);
  s.kind = k;
  s.codec = d.option;
  // Keeps timestamps strictly increasing on this card, even if the clock steps back: after 1000, a
  // clock reading of 990 gives 1001.
  s.timestamp = std::max(wall_ns(), last_timestamp_ + 1);
  last_timestamp_ = s.timestamp;
  s.last_heard = Clock::now();
  put16(out, open_reply::id, s.id);
  put32(out, open_reply::ts_hi, uint32_t(s.timestamp >> 32));
  put32(out, open_reply::ts_lo, uint32_t(s.timestamp));
}

// The id a record answers with: another one once after `foreign ... id`.
uint16_t Device::answered_id(Session& s) {
  // The flag is cleared on use, so whichever statistics reply comes first takes the wrong id and
  // the following ones are right again.
  const bool foreign = s.foreign_id;
  s.foreign_id = false;
  return foreign ? static_cast<uint16_t>((s.id + 1) % kMaxSessions) : s.id;
}

void Device::do_query(const Decoded& d, Session* s, uint8_t* out) {
  // Brings the counters and the queue up to date before the reply is built from them.
  if (s) sync(*s);
  switch (d.op) {
    case Op::load: {
      const LoadFigures f = load();
      out[load_rec::instances] = f.instances;
      out[load_rec::load_lo] = uint8_t(f.current);
      out[load_rec::load_hi] = uint8_t(f.current >> 8);
      put32(out, load_rec::model_load, f.model);
      return;
    }
    case Op::identify: {
      put16(out, identify_page::vendor, identify_page::kVendorId);
      char serial[21];
      // Four letters and sixteen digits make 20 characters, so guid 7 reads ZSIM0000000000000007;
      // the terminator is not copied into the page.
      snprintf(serial, sizeof serial, "ZSIM%016d", guid_);
      memcpy(out + identify_page::serial, serial, 20);
      static const char model[] = "ZOVORO Zadedo simulated transcoder     ";
      memcpy(out + identify_page::model, model, 40);
      const std::string rev = firmware_revision(fw_api_);
      memcpy(out + identify_page::firmware, rev.data(), rev.size());
      out[identify_page::ddr_config] = ddr_;
      return;
    }
    case Op::stats: {
      if (!s) {
        put16(out, stats_rec::id, kNoSession);
        return;
      }
      uint64_t ts = s->timestamp;
      if (s->foreign_ts) ts += 1;
      s->foreign_ts = false;
      put16(out, stats_rec::id, answered_id(*s));
      put16(out, stats_rec::error_count, s->error_count);
      put32(out, stats_rec::last_status, s->last_status);
      put32(out, stats_rec::inst_error, s->inst_error);
      put32(out, stats_rec::ts_hi, uint32_t(ts >> 32));
      put32(out, stats_rec::ts_lo, uint32_t(ts));
      return;
    }
    case Op::statistic_info: {
      if (!s) {
        put16(out, statinfo_rec::id, kNoSession);
        return;
      }
      const uint16_t id = answered_id(*s);
      put32(out, statinfo_rec::write_space, write_space(*s));
      put32(out, statinfo_rec::read_ready, read_ready(*s));
      // Entry i is the place of counters[i], so the order must follow the counter indexes. A
      // counter added without an entry here would get offset 0 and overwrite the start of the
      // record.
      static constexpr size_t at[counter_count] = {
          statinfo_rec::frames_input, statinfo_rec::frames_buffered,
          statinfo_rec::frames_completed, statinfo_rec::frames_output,
          statinfo_rec::frames_dropped, statinfo_rec::frames_error,
          statinfo_rec::frames_corrupted, statinfo_rec::lookahead_delay};
      for (unsigned i = 0; i < counter_count; ++i) put32(out, at[i], s->counters[i]);
      put16(out, statinfo_rec::id, id);
      put16(out, statinfo_rec::error_count, s->error_count);
      put32(out, statinfo_rec::last_status, s->last_status);
      put32(out, statinfo_rec::check_word, s->check_word ? 65535 : 0);
      put32(out, statinfo_rec::inst_error, s->inst_error);
      return;
    }
    case Op::buffer_info: {
      if (!s) return;
      // Options not handled below answer 0.
      uint32_t v = 0;
      switch (d.option) {
        case kBufReadReady:
        case kBufReadLowDelay: v = read_ready(*s); break;
        case kBufWriteSpace:
        case kBufEncoderWrite: v = write_space(*s); break;
        default: break;
      }
      put32(out, 0, v);
      return;
    }
    case Op::stream_info: {
      if (!s) return;
      // Drained first, then what the drain left: its pictures must not slip past the test.
      const bool drained = !s->engine || s->engine->drained();
      sync(*s);
      // Items still queued, even held ones, keep the stream from counting as flushed, and so does
      // a drain that is still running.
      const bool flushed = s->ended && drained && s->output.empty() && !s->never_flush;
      // A front item that carries a geometry is described before it is read, so the client can
      // prepare for it; otherwise the geometry of the last such item read applies.
      const StreamInfo& i =
          !s->output.empty() && s->output.front().stream ? *s->output.front().stream : s->stream;
      put16(out, streaminfo_rec::width, i.width);
      put16(out, streaminfo_rec::height, i.height);
      put16(out, streaminfo_rec::transfer_width, i.transfer_width);
      put16(out, streaminfo_rec::transfer_height, i.transfer_height);
      put16(out, streaminfo_rec::frame_rate, i.frame_rate);
      put16(out, streaminfo_rec::is_flushed, flushed);
      out[streaminfo_rec::pixel_format] = i.pixel_format;
      return;
    }
    default:
      return;
  }
}

// A decoder block the card cannot work with is answered with 774 and changes nothing; a later
// one (the client's grow path on older firmware) replaces the configuration.
void Device::configure_decoder(Session& s) {
  const auto st = parse_decoder_settings(s.config_block);
  if (trace_ && trace_->on()) {
    std::string what = "settings," + describe(*st);
    for (char& c : what)
      if (c == ' ') c = ',';
    trace_->line(index_, s.id, 0, what, '-', 0, nullptr, 0);
  }
  if (const std::string why = unsupported(*st); !why.empty()) {
    log_line("card " + std::to_string(index_) + ": session " + std::to_string(s.id) +
             ": decoder configuration refused: " + why);
    if (s.last_status == 0) {
      s.last_status = kStatusInvalidParameter;
      ++s.error_count;
    }
    return;
  }
  // A named packet size is capped at the window. With none named, the capacity is at least the
  // default but never shrinks: one already raised to 3000000 by a write length stays at 3000000.
  s.configured = true;
  s.input_capacity = st->max_packet_size ? std::min(st->max_packet_size, kMaxDecoderInput)
                                         : std::max(s.input_capacity, kDefaultDecoderInput);
}

int Device::do_command(const Decoded& d, Session* s, const uint8_t* data) {
  // Commands to an unknown session are accepted without effect rather than failed.
  if (!s) return 0;
  switch (d.op) {
    case Op::keep_alive_timeout: {
      const uint64_t us = get64(data, 0);
      // A timeout of 0 is ignored and the current one stays in force.
      if (us) s->keepalive_us = us;
      return 0;
    }
    case Op::library_revision:
      s->library_revision.assign(reinterpret_cast<const char*>(data), 8);
      return 0;
    case Op::start_of_stream:
      s->started = true;
      // Clears the end mark, so stream info stops reporting a flushed stream once a new one
      // starts.
      s->ended = false;
      if (s->engine) s->engine->start_of_stream();
      return 0;
    case Op::end_of_stream:
      s->ended = true;
      if (s->engine) s->engine->end_of_stream();
      return 0;
    case Op::config:
      // Stored before anything else, because the decoder check, the encoder hook and the engine
      // all read the block from the session.
      s->config_block.assign(data, data + kBlock);
      if (s->kind == Kind::decoder) {
        configure_decoder(*s);
      } else {
        s->configured = true;
        on_encoder_config_block(*this, *s, s->config_block);
      }
      // A refused first decoder block leaves configured false, so no engine is made for it.
      if (s->configured) configure_engine(*s);
      return 0;
    case Op::write_length: {
      const uint32_t len = get32(data, 0);
      // Takes effect when the next packet transfer finishes. A second length sent before then
      // replaces the first and is not added to it.
      s->pending_length = len;
      s->length_pending = true;
      // Never above what the packet window can take (and never the "bad size" 0xFFFFFFFF).
      if (len > s->input_capacity) s->input_capacity = std::min(len, kMaxDecoderInput);
      return 0;
    }
    default:
      return 0;
  }
}

// A request of a window: part of the session's current transfer, or the start of a new one
// (another window, or a range that the current transfer already has).
Transfer& Device::window_request(Session& s, const Decoded& d, uint64_t b, uint64_t e) {
  Transfer& t = s.cur;
  if (!t.active || t.op != d.op || t.overlaps(b, e)) {
    // The fault is drawn once, when the transfer starts; the flag then makes its later requests
    // fail too.
    const bool fail = take_fault(d);
    // Ends the previous transfer and blanks cur, which t refers to, so the fields can be set only
    // after this call.
    begin_command(s, d.op);
    t.active = true;
    t.op = d.op;
    t.failed = fail;
    // Rounds up to whole blocks, as the client transfers only those: if a block had 4096 bytes,
    // 5000 would become 8192. A size of 0 stays 0, which means the end is unknown.
    auto blocks = [](uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; };
    if (d.op == Op::read_window) sync(s);
    if (d.op == Op::read_window && !s.output.empty() && !s.hold_output) {
      // Sharing ownership keeps the bytes alive for the whole transfer, whatever happens to the
      // queue.
      t.item = s.output.front().data;
      t.expected = blocks(t.item->size());
    } else if (d.op == Op::write_window && s.kind == Kind::decoder && s.length_pending &&
               s.pending_length) {
      t.expected = blocks(s.pending_length);
    }
  }
  s.last_heard = Clock::now();
  // Requests of a failed transfer are recorded as well, so a retry of the same range overlaps and
  // starts a new transfer with a new chance to succeed.
  t.cover(b, e);
  return t;
}

int Device::window_read(const Decoded& d, uint64_t len, uint8_t* out) {
  Session* s = session(d.session);
  if (!s) {
    memset(out, 0, len);
    trace(d, -1, 'R', len, out, len);
    return 0;
  }
  const uint64_t b = d.window_offset, e = b + len;
  Transfer& t = window_request(*s, d, b, e);
  if (t.failed) return -EIO;
  // Whatever lies past the item's end, or all of it when there is no item, reads as zeros.
  memset(out, 0, len);
  if (t.item && b < t.item->size())
    std::copy_n(t.item->begin() + b, std::min<uint64_t>(len, t.item->size() - b), out);
  // Tests the gapless run and not the highest byte, because the last part of a split transfer can
  // arrive before the middle.
  if (t.expected && t.contiguous() >= t.expected) finish(*s);
  return 0;
}

int Device::window_write(const Decoded& d, const uint8_t* data, uint64_t len) {
  Session* s = session(d.session);
  if (!s) {
    trace(d, -1, 'W', len, data, len);
    return 0;
  }
  const uint64_t b = d.window_offset, e = b + len;
  Transfer& t = window_request(*s, d, b, e);
  if (t.failed) return -EIO;
  if (t.data.size() < e) {
    // Only the growth counts against the card-wide limit: a buffer of 4096 bytes and a request
    // ending at 12288 add 8192. Ranges not received yet are filled with zeros by the resize.
    if (receiving_ + (e - t.data.size()) > receive_limit_) {
      fault_log("too many bytes in unfinished window transfers", d.addr * kBlock, len);
      // Fails the remaining requests of this transfer and keeps the partial data from the engine;
      // the bytes already counted are returned by finish.
      t.failed = true;
      return -EIO;
    }
    receiving_ += e - t.data.size();
    t.data.resize(e);
  }
  std::copy_n(data, len, t.data.begin() + b);
  if (t.expected && t.contiguous() >= t.expected) finish(*s);
  return 0;
}

// Decodes a request; false when it is refused outright (misaligned, or past its window's end).
bool Device::locate(uint64_t offset, size_t len, bool write, Decoded& d) {
  if (offset % kBlock || len % kBlock || len == 0) {
    fault_log(write ? "misaligned write" : "misaligned read", offset, len);
    return false;
  }
  // Runs ahead of the session lookup, so a request that arrives after the timeout finds the
  // session gone instead of reviving it.
  expire();
  const uint64_t block = offset / kBlock;
  // Block numbers beyond 32 bits are not cut down, which could alias a real command; they count as
  // unknown.
  d = block > UINT32_MAX ? Decoded{} : decode(static_cast<uint32_t>(block), write);
  if (d.window() && d.window_offset + len > d.window_bytes) {
    fault_log(write ? "write beyond its window" : "read beyond its window", offset, len);
    return false;
  }
  return true;
}

int Device::read(uint64_t offset, size_t len, uint8_t* out) {
  Decoded d;
  if (!locate(offset, len, false, d)) return -EIO;
  if (d.window()) return window_read(d, len, out);
  memset(out, 0, len);
  // Probes (udev, blkid) read large ranges; only exact one-block reads are commands.
  if (d.op == Op::unknown || len != kBlock) {
    // Open and close are reads with side effects, so a large read that happens to start on such a
    // block must not run them.
    if (d.op != Op::unknown) {
      Decoded u = d;
      u.op = Op::unknown;
      d = u;
    }
    trace(d, -1, 'R', len, out, len);
    return 0;
  }
  Session* s = d.sessionless() ? nullptr : session(d.session);
  // Comes before any change, so a failed command leaves the session's status, transfer and idle
  // time as they were.
  if (take_fault(d)) return -EIO;
  if (d.op == Op::open) {
    do_open(d, out);
    trace(d, -1, 'R', len, out, len);
    return 0;
  }
  if (s) {
    // Statistics report the status of the command before them, so the transfer is finished but
    // last_status is not reset as begin_command would do.
    if (d.op == Op::stats)
      finish(*s);
    else
      begin_command(*s, d.op);
  }
  if (d.op == Op::close) {
    // begin_command has already delivered the open transfer and returned its bytes. The erase
    // destroys the session, hence the cleared pointer.
    if (s) sessions_.erase(s->id);
    s = nullptr;
  } else {
    do_query(d, s, out);
  }
  trace(d, d.sessionless() ? -1 : int(d.session), 'R', len, out, len);
  return 0;
}

int Device::write(uint64_t offset, const uint8_t* data, size_t len) {
  Decoded d;
  if (!locate(offset, len, true, d)) return -EIO;
  if (d.window()) return window_write(d, data, len);
  if (len != kBlock) {
    fault_log("multi-block write outside a write window", offset, len);
    return -EIO;
  }
  if (d.op == Op::unknown) {
    trace(d, -1, 'W', len, data, len);
    return 0;
  }
  if (take_fault(d)) return -EIO;
  Session* s = session(d.session);
  if (s) {
    // An ignored keep-alive is processed without renewing last_heard, which lets the session run
    // into its timeout.
    const bool refresh = !(d.op == Op::keep_alive && s->ignore_keepalive);
    begin_command(*s, d.op, refresh);
  }
  const int rc = do_command(d, s, data);
  trace(d, int(d.session), 'W', len, data, len);
  return rc;
}

}  // namespace zsim
