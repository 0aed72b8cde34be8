/*
 * Interprets one-line text commands that inject faults into simulated cards and sessions, change
 * their behaviour or report their state. A line is split into words, the first selects a branch,
 * and small helpers consume the remaining words from left to right through a shared cursor. Each
 * branch uses up its words before it changes anything, so a command with a missing or surplus word
 * has no effect. Failures travel as exceptions and become a reply that starts with "error:".
 */
#include "control.h"

#include "dec_config_block.h"
#include "enc_config_block.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

namespace zsim {

namespace {

// Thrown for any refused command; apply() turns the text into the reply, so it should read well
// after "error: ".
struct Bad {
  std::string why;
};

// Accepts decimal, or hexadecimal after 0x, and requires the whole word to be used. "0x1F" gives
// 31; "12a", "-1" and a bare "0x" are refused, as is a value past 64 bits.
bool number(std::string_view s, uint64_t& v) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at white space with no quoting, so an argument such as a file name cannot contain a
// space.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

const char kHelp[] =
    "commands:\n"
    "  fail CARD command|query|read|write|any|OP [SESSION] [count N]\n"
    "  status CARD SESSION VALUE [OP|sticky] | status CARD SESSION clear\n"
    "  foreign CARD SESSION id|timestamp\n"
    "  refuse CARD [N]\n"
    "  keepalive CARD SESSION ignore|obey\n"
    "  drop CARD SESSION\n"
    "  nospace CARD SESSION N|hold|release\n"
    "  insterr CARD SESSION VALUE [flag]\n"
    "  hold CARD SESSION on|off\n"
    "  neverflush CARD SESSION on|off\n"
    "  streamerr CARD SESSION N\n"
    "  picdelay CARD SESSION MICROSECONDS\n"
    "  load CARD CURRENT MODEL INSTANCES | load CARD auto\n"
    "  ddr CARD BYTE\n"
    "  delay CARD|all MICROSECONDS\n"
    "  queue CARD SESSION LENGTH\n"
    "  config CARD SESSION\n"
    "  last CARD SESSION\n"
    "  settings CARD SESSION\n"
    "  picture CARD SESSION\n"
    "  split CARD SESSION on|off\n"
    "  sessions CARD\n"
    "  trace FILE | trace off\n"
    "OP: open close stats bufinfo statinfo streaminfo load identify kat librev keepalive ddr sos "
    "eos config roi writelen read write meta";

}  // namespace

// Builds bytes that depend only on session and offset, so a reader can verify them. For session 3
// the first bytes are 3, 4, 13. The i * 7 part repeats every 256 bytes; the shifted part changes
// every 4096, so offset 4096 holds 2 rather than 3.
std::vector<uint8_t> pattern(unsigned session, uint64_t len) {
  std::vector<uint8_t> v(len);
  for (uint64_t i = 0; i < len; ++i) v[i] = uint8_t((i * 7) ^ (i >> 12) ^ session);
  return v;
}

// The card list holds unique pointers and cannot be copied, so the caller's list is used and must
// outlive this object.
Control::Control(std::vector<std::unique_ptr<Device>>& cards, Trace& trace)
    : cards_(cards), trace_(trace) {}

// Turns a refused command or a failed allocation, such as a large queue request, into a reply.
// Other exceptions pass through to the caller.
std::string Control::apply(const std::string& line) {
  try {
    return run(words(line));
  } catch (const Bad& b) {
    return "error: " + b.why;
  } catch (const std::bad_alloc&) {
    return "error: out of memory";
  }
}

// Compares the verb with each known command in turn; a branch that matches either returns a reply
// or throws.
std::string Control::run(const std::vector<std::string>& w) {
  if (w.empty()) throw Bad{"empty command (try help)"};
  const std::string& verb = w[0];
  size_t pos = 1;
  // Consumes the next word and returns a reference into w, which stays valid for the whole call.
  auto need = [&](const char* what) -> const std::string& {
    if (pos >= w.size()) throw Bad{std::string("missing ") + what};
    return w[pos++];
  };
  // The limit is inclusive and is tested before callers cast to a narrower type, so those casts
  // lose nothing.
  auto num = [&](const char* what, uint64_t max) {
    const std::string& s = need(what);
    uint64_t v = 0;
    if (!number(s, v) || v > max) throw Bad{std::string("bad ") + what + ": " + s};
    return v;
  };
  auto card = [&]() -> Device& {
    const uint64_t c = num("card", UINT32_MAX);
    if (c >= cards_.size()) throw Bad{"no card " + std::to_string(c)};
    return *cards_[c];
  };
  // Must follow card() in the word order. It looks up an existing session and never opens one.
  auto session = [&](Device& d) -> Session& {
    const uint64_t id = num("session", kMaxSessions - 1);
    Session* s = d.session(static_cast<unsigned>(id));
    if (!s) throw Bad{"card " + std::to_string(d.index()) + " has no session " + std::to_string(id)};
    return *s;
  };
  // Call it once the arguments are read and before any change, so that a surplus word rejects the
  // command.
  auto done = [&]() {
    if (pos != w.size()) throw Bad{"unexpected argument: " + w[pos]};
  };
  // The last word, one of two: true for the first.
  auto either = [&](const char* yes, const char* no) {
    // The joined text is a temporary, but need() uses it only for its error message and returns a
    // word of the command.
    const std::string& what = need((std::string(yes) + "|" + no).c_str());
    done();
    if (what != yes && what != no) throw Bad{verb + " takes " + yes + " or " + no + ", not " + what};
    return what == yes;
  };

  if (verb == "help") {
    done();
    return std::string("ok\n") + kHelp;
  }
  if (verb == "ping") {
    done();
    return "ok";
  }
  if (verb == "fail") {
    Device& d = card();
    const std::string& what = need("class");
    Fault f;
    // Class names are tested before command names, so "read" and "write" select the class here.
    if (what == "any") f.any = true;
    else if (what == "command") f.cls = Class::command;
    else if (what == "query") f.cls = Class::query;
    else if (what == "read") f.cls = Class::read;
    else if (what == "write") f.cls = Class::write;
    else if (op_from_name(what, f.op)) f.by_op = true;
    else throw Bad{"unknown class or command: " + what};
    // The session and the count may come in either order. "fail 0 read 3 count 2" limits the fault
    // to session 3 and sets its count to 2.
    while (pos < w.size()) {
      if (w[pos] == "count") {
        ++pos;
        f.count = static_cast<unsigned>(num("count", 1000000));
        if (f.count == 0) throw Bad{"count must be at least 1"};
      } else {
        f.session = static_cast<int>(num("session", kMaxSessions - 1));
      }
    }
    d.add_fault(f);
    return "ok";
  }
  if (verb == "status") {
    Device& d = card();
    Session& s = session(d);
    const std::string& v = need("status value");
    if (v == "clear") {
      done();
      // Removes the one-time and the sticky value together.
      s.next_status.reset();
      s.sticky_status.reset();
      return "ok";
    }
    uint64_t value = 0;
    if (!number(v, value) || value > UINT32_MAX) throw Bad{"bad status value: " + v};
    bool sticky = false;
    Op only = Op::unknown;
    // The optional word is either a command name or "sticky", not both: "status 0 2 5 open sticky"
    // is refused in the next block.
    if (pos < w.size() && w[pos] != "sticky") {
      if (!op_from_name(w[pos], only)) throw Bad{"unknown command: " + w[pos]};
      ++pos;
    }
    if (pos < w.size()) {
      if (w[pos] != "sticky" || only != Op::unknown) throw Bad{"unexpected argument: " + w[pos]};
      sticky = true;
      ++pos;
    }
    done();
    if (sticky) {
      s.sticky_status = static_cast<uint32_t>(value);
    } else {
      s.next_status = static_cast<uint32_t>(value);
      // Op::unknown stands for no particular command when none was named.
      s.next_status_op = only;
    }
    return "ok";
  }
  if (verb == "foreign") {
    Device& d = card();
    Session& s = session(d);
    (either("id", "timestamp") ? s.foreign_id : s.foreign_ts) = true;
    return "ok";
  }
  if (verb == "refuse") {
    Device& d = card();
    unsigned n = 1;
    if (pos < w.size()) n = static_cast<unsigned>(num("count", 1000000));
    done();
    d.refuse_opens(n);
    return "ok";
  }
  if (verb == "keepalive") {
    Device& d = card();
    Session& s = session(d);
    // "ignore" stores true, "obey" stores false.
    s.ignore_keepalive = either("ignore", "obey");
    return "ok";
  }
  if (verb == "drop") {
    Device& d = card();
    Session& s = session(d);
    done();
    d.drop(s.id, "dropped by control");
    return "ok";
  }
  if (verb == "nospace") {
    Device& d = card();
    Session& s = session(d);
    const std::string& what = need("N|hold|release");
    done();
    if (what == "hold") {
      s.nospace_hold = true;
    } else if (what == "release") {
      s.nospace_hold = false;
      // Release also drops a query count set earlier, whereas setting a count leaves an existing
      // hold in place.
      s.nospace_queries = 0;
    } else {
      uint64_t n = 0;
      if (!number(what, n) || n > UINT32_MAX) throw Bad{"bad query count: " + what};
      s.nospace_queries = static_cast<uint32_t>(n);
    }
    return "ok";
  }
  if (verb == "hold" || verb == "neverflush") {
    Device& d = card();
    Session& s = session(d);
    (verb == "hold" ? s.hold_output : s.never_flush) = either("on", "off");
    return "ok";
  }
  // Refuses the switches below for encoder sessions. It is called after done(), so argument errors
  // are reported first.
  auto decoder = [&](Session& s) {
    if (s.kind != Kind::decoder) throw Bad{verb + " applies to decoder sessions"};
  };
  if (verb == "streamerr") {
    Device& d = card();
    Session& s = session(d);
    const uint64_t n = num("access unit count", 1000000);
    done();
    decoder(s);
    s.switches->stream_errors = static_cast<uint32_t>(n);
    return "ok";
  }
  if (verb == "picdelay") {
    Device& d = card();
    Session& s = session(d);
    const uint64_t us = num("microseconds", 60'000'000);
    done();
    decoder(s);
    s.switches->picture_delay_us = static_cast<uint32_t>(us);
    return "ok";
  }
  if (verb == "insterr") {
    Device& d = card();
    Session& s = session(d);
    const uint64_t v = num("instance error", UINT32_MAX);
    bool flag = false;
    if (pos < w.size()) {
      if (w[pos] != "flag") throw Bad{"unexpected argument: " + w[pos]};
      flag = true;
      ++pos;
    }
    done();
    // Both fields are written each time, so repeating the command without "flag" clears the check
    // word again.
    s.inst_error = static_cast<uint32_t>(v);
    s.check_word = flag;
    return "ok";
  }
  if (verb == "load") {
    Device& d = card();
    if (pos < w.size() && w[pos] == "auto") {
      ++pos;
      done();
      // An empty optional removes the fixed figures set by the other form.
      d.set_load(std::nullopt);
      return "ok";
    }
    LoadFigures f;
    // Each limit matches the field's width: 16, 32 and 8 bits.
    f.current = static_cast<uint16_t>(num("current load", 0xFFFF));
    f.model = static_cast<uint32_t>(num("model load", UINT32_MAX));
    f.instances = static_cast<uint8_t>(num("instance count", 0xFF));
    done();
    d.set_load(f);
    return "ok";
  }
  if (verb == "ddr") {
    Device& d = card();
    const uint64_t b = num("identify byte", 0xFF);
    done();
    d.set_ddr(static_cast<uint8_t>(b));
    return "ok";
  }
  if (verb == "delay") {
    // Read as a plain word, since card() would refuse "all"; the index is therefore checked by
    // hand below.
    const std::string& which = need("card");
    const uint64_t us = num("microseconds", 60'000'000);
    done();
    if (which == "all") {
      for (auto& c : cards_) c->set_delay_us(static_cast<uint32_t>(us));
      return "ok";
    }
    uint64_t c = 0;
    if (!number(which, c) || c >= cards_.size()) throw Bad{"no card " + which};
    cards_[c]->set_delay_us(static_cast<uint32_t>(us));
    return "ok";
  }
  if (verb == "queue") {
    Device& d = card();
    Session& s = session(d);
    const uint64_t len = num("length", (kReadWindowEnd - kReadWindow) * kBlock);
    done();
    if (len == 0) throw Bad{"length must be at least 1"};
    // Sums the queued bytes of every session on the card, as the limit applies to the card and not
    // to one session. The test comes before the pattern is allocated.
    uint64_t queued = 0;
    for (const auto& [id, other] : d.sessions())
      for (const auto& item : other.output)
        if (item.data) queued += item.data->size();
    if (queued + len > queue_limit_)
      throw Bad{"card " + std::to_string(d.index()) + " holds " + std::to_string(queued) +
                " bytes of queued output; " + std::to_string(len) + " more would pass its limit of " +
                std::to_string(queue_limit_)};
    // Ahead of what the engine coded, behind earlier injected items and an item being read, so
    // that the next reads see it whatever the engine has ready.
    d.sync(s);
    // With a queue of A being read, an injected B and a coded C, the new item lands between B and
    // C. The front item is skipped only if it is the very one being read.
    auto at = s.output.begin();
    if (s.cur.active && s.cur.item && at != s.output.end() && at->data == s.cur.item) ++at;
    while (at != s.output.end() && at->injected) ++at;
    s.output.insert(at, OutItem{std::make_shared<const std::vector<uint8_t>>(pattern(s.id, len)), false, true, std::nullopt});
    return "ok";
  }
  if (verb == "config") {
    Device& d = card();
    Session& s = session(d);
    done();
    if (s.config_block.empty()) return "ok len=0";
    return "ok len=" + std::to_string(s.config_block.size()) +
           " hex=" + hex(s.config_block.data(), s.config_block.size());
  }
  if (verb == "last") {
    Device& d = card();
    Session& s = session(d);
    done();
    if (s.last_window_op == Op::unknown) return "ok none";
    // The dash remains when a window was recorded without a digest; 16 hex digits and the
    // terminator fit easily.
    char h[32] = "-";
    if (s.last_window_digest)
      snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(*s.last_window_digest));
    return std::string("ok op=") + op_name(s.last_window_op) +
           " len=" + std::to_string(s.last_window_len) + " fnv=" + h;
  }
  if (verb == "settings") {
    Device& d = card();
    Session& s = session(d);
    done();
    return s.kind == Kind::decoder ? decoder_settings_reply(s) : settings_reply(s);
  }
  if (verb == "picture") {
    Device& d = card();
    Session& s = session(d);
    done();
    // Brings the session up to date first, so the reply does not describe an older state.
    d.sync(s);
    return s.engine ? s.engine->last_picture() : "ok none";
  }
  if (verb == "split") {
    Device& d = card();
    Session& s = session(d);
    s.switches->av1_split = either("on", "off");
    return "ok";
  }
  if (verb == "sessions") {
    Device& d = card();
    done();
    // Expires sessions before counting, so the count and the lines below agree.
    d.expire();
    std::string r = "ok " + std::to_string(d.sessions().size());
    for (const auto& [id, s] : d.sessions())
      r += "\n" + std::to_string(id) + (s.kind == Kind::encoder ? " encoder" : " decoder") +
           " codec=" + std::to_string(s.codec) + " timestamp=" + std::to_string(s.timestamp) +
           " status=" + std::to_string(s.last_status) + " errors=" + std::to_string(s.error_count) +
           " keepalive_us=" + std::to_string(s.keepalive_us) +
           " configured=" + (s.configured ? "1" : "0");
    return r;
  }
  if (verb == "trace") {
    const std::string& what = need("file or off");
    done();
    if (what == "off") {
      trace_.close();
      return "ok";
    }
    // A relative path would depend on the working directory of this process.
    if (what.empty() || what[0] != '/') throw Bad{"trace needs an absolute path"};
    const int rc = trace_.open(what);
    // open() reports failure as a negative error number, so the sign is flipped for strerror.
    if (rc < 0) throw Bad{"cannot open " + what + ": " + std::string(strerror(-rc))};
    return "ok";
  }
  throw Bad{"unknown command: " + verb + " (try help)"};
}

}  // namespace zsim
