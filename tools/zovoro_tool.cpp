// zovoro-tool: the host program. Loads a plug-in the way the host does (dlopen and its entry
// point), encodes Y4M or generated pictures into Annex B (AVC, HEVC) or IVF (AV1), and decodes
// Annex B into Y4M. Progress goes to standard error; the last line on standard output is
// "pictures N seconds S rate R". Any failure is one line on standard error and exit status 1,
// with no output file left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/es_writer.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/plugin.h"
#include "plova/trak.h"
#include "plova/video/generated_frame_source.h"
#include "plova/video/y4m.h"

namespace {

constexpr const char* usage_text =
    "usage: zovoro-tool encode --codec avc|hevc|av1 [--entry avc1|avc3|hvc1|hev1|av01]\n"
    "                          [--bitrate BPS] [--10bit]\n"
    "                          (--input FILE.y4m | --generate WxH[@FPS]:COUNT) --output FILE\n"
    "                          [--plugins DIR]\n"
    "       zovoro-tool decode --codec avc|hevc --input FILE --output FILE.y4m [--plugins DIR]\n"
    "encode writes Annex B for AVC and HEVC, IVF for AV1; decode writes Y4M.\n"
    "FPS is N or N/D (default 25). --plugins defaults to ../plugins beside the program.\n";

// What the user got wrong; reported as one line, exit status 1.
struct usage_error {
  // The message without program name or help hint, which report_failure adds. The struct has no
  // base class, so a handler for std::exception does not catch it.
  std::string text;
};

enum class codec_t { avc, hevc, av1 };

// An empty optional or an empty string means that the option was not given.
struct options_t {
  std::string command;
  std::optional<codec_t> codec;
  std::optional<uint32_t> entry;
  std::optional<uint32_t> bitrate;
  bool ten_bit = false;
  std::string input;
  std::string generate;
  std::string output;
  std::string plugins;
};

// The whole text must be one number that fits T. For uint32_t, "30x" fails because parsing stops
// at the x, 4294967296 fails as out of range, and a leading space or sign is refused too.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

codec_t parse_codec(const std::string& text) {
  if (text == "avc") return codec_t::avc;
  if (text == "hevc") return codec_t::hevc;
  if (text == "av1") return codec_t::av1;
  throw usage_error{"unknown codec '" + text + "' (avc, hevc or av1)"};
}

uint32_t parse_entry(const std::string& text) {
  for (uint32_t fourcc : {plova::FOURCC_avc1, plova::FOURCC_avc3, plova::FOURCC_hvc1,
                          plova::FOURCC_hev1, plova::FOURCC_av01}) {
    if (text == plova::fourcc_to_string(fourcc)) return fourcc;
  }
  throw usage_error{"unknown sample entry '" + text + "' (avc1, avc3, hvc1, hev1 or av01)"};
}

// Reads the options first and checks how they fit together afterwards, so their order on the
// command line does not matter. A repeated option overrides the earlier one.
options_t parse_options(int argc, char** argv) {
  options_t o;
  if (argc < 2) throw usage_error{"no command (encode or decode)"};
  o.command = argv[1];
  if (o.command != "encode" && o.command != "decode")
    throw usage_error{"unknown command '" + o.command + "' (encode or decode)"};
  const bool encode = o.command == "encode";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so the value is not read again as an option. It is taken as
    // it stands, even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw usage_error{arg + " needs a value"};
      return argv[++i];
    };
    if (arg == "--codec") {
      o.codec = parse_codec(value());
    } else if (arg == "--input") {
      o.input = value();
    } else if (arg == "--output") {
      o.output = value();
    } else if (arg == "--plugins") {
      // The encode flag guards the branches that follow, so decode with --10bit ends in the
      // unknown option error.
      o.plugins = value();
    } else if (encode && arg == "--entry") {
      o.entry = parse_entry(value());
    } else if (encode && arg == "--bitrate") {
      const std::string text = value();
      o.bitrate = parse_number<uint32_t>(text);
      if (!o.bitrate || *o.bitrate == 0)
        throw usage_error{"--bitrate takes bits per second, 1 to 4294967295: '" + text + "'"};
    } else if (encode && arg == "--10bit") {
      o.ten_bit = true;
    } else if (encode && arg == "--generate") {
      o.generate = value();
    } else {
      throw usage_error{"unknown option '" + arg + "' for " + o.command};
    }
  }
  if (!o.codec) throw usage_error{"--codec is required"};
  if (o.output.empty()) throw usage_error{"--output is required"};
  if (encode) {
    // The two emptiness tests are equal when both sources are given or both are missing; exactly
    // one is accepted.
    if (o.input.empty() == o.generate.empty())
      throw usage_error{"give either --input FILE.y4m or --generate WxH[@FPS]:COUNT"};
    const uint32_t fourcc = o.entry.value_or(0);
    // Without --entry the first test already decides, so the substitute 0 is not compared with any
    // codec.
    const bool fits = !o.entry || (*o.codec == codec_t::avc && plova::is_avc_like(fourcc)) ||
                      (*o.codec == codec_t::hevc && plova::is_hvc_like(fourcc)) ||
                      (*o.codec == codec_t::av1 && fourcc == plova::FOURCC_av01);
    if (!fits) throw usage_error{"--entry does not belong to --codec"};
  } else {
    if (*o.codec == codec_t::av1) throw usage_error{"decode takes --codec avc or hevc"};
    if (o.input.empty()) throw usage_error{"--input is required"};
  }
  return o;
}

// WxH[@FPS]:COUNT with FPS N or N/D.
plova::video::generated_frames_t parse_generate(const std::string& text, bool ten_bit) {
  // For "1920x1080@30000/1001:60" the size is "1920x1080", the rate "30000/1001" and the count 60.
  // Built once, as several checks below throw the same error.
  const usage_error bad{"--generate takes WxH[@FPS]:COUNT, e.g. 1920x1080@30:60: '" + text + "'"};
  const auto colon = text.rfind(':');
  const auto x = text.find('x');
  if (colon == std::string::npos || x == std::string::npos || x > colon) throw bad;
  const auto at = text.find('@');
  const std::string size = text.substr(0, at != std::string::npos && at < colon ? at : colon);
  std::string rate = at != std::string::npos && at < colon ? text.substr(at + 1, colon - at - 1) : "25";
  const auto w = parse_number<uint32_t>(std::string_view(size).substr(0, x));
  const auto h = parse_number<uint32_t>(std::string_view(size).substr(x + 1));
  const auto count = parse_number<uint32_t>(std::string_view(text).substr(colon + 1));
  // Without a slash, find gives npos and substr takes the whole rate as numerator; the denominator
  // is then 1.
  const auto slash = rate.find('/');
  const auto num = parse_number<uint32_t>(std::string_view(rate).substr(0, slash));
  const auto den = slash == std::string::npos ? std::optional<uint32_t>(1)
                                              : parse_number<uint32_t>(std::string_view(rate).substr(slash + 1));
  constexpr uint32_t max_size = plova::video::y4m_frame_source_t::max_dimension;
  if (!w || !h || !count || !num || !den || *w == 0 || *h == 0 || *w > max_size || *h > max_size ||
      *count == 0 || *num == 0 || *den == 0)
    throw bad;
  plova::video::generated_frames_t g;
  g.width_ = *w;
  g.height_ = *h;
  g.count_ = *count;
  // The rate becomes a tick count: with 30000/1001 each picture lasts 1001 ticks of a clock with
  // 30000 ticks a second.
  g.timescale_ = *num;
  g.duration_ = *den;
  g.format_ = ten_bit ? plova::video::frame_t::format_t::planar_16bit
                      : plova::video::frame_t::format_t::planar_8bit;
  return g;
}

// The output file is written under a temporary name beside it and renamed when complete, so that
// a failure or an interruption leaves nothing behind. An output that exists and is no regular file
// (a device such as /dev/null, a pipe) is written in place: renaming over it would replace it.
char pending_path[PATH_MAX];

// Signal handler, limited to calls that POSIX allows in one; that is why the path is a plain
// character array. Restoring the default action and raising the signal again makes the process end
// by that signal, which the parent process can see.
void remove_pending_and_die(int sig) {
  if (pending_path[0] != '\0') unlink(pending_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A non-empty temp_ means an uncommitted temporary file that the destructor must remove.
// pending_path holds the same name for the signal handler. There is one such buffer for the
// process, so two pending outputs at a time would overwrite each other's entry.
class output_file_t {
 public:
  explicit output_file_t(const std::string& path) : path_(path), target_(path) {
    auto slash = path.rfind('/');
    // A file in the root directory gives an empty dir, and the slash added later makes the name
    // right again: "/out" leads to "/.out.partial-" plus six characters.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw usage_error{"--output names a directory: '" + path + "'"};
    struct stat st {};
    // stat follows symbolic links, so a link to a device also counts as a device. temp_ stays
    // empty on this path, which tells commit and the destructor that there is nothing to rename or
    // remove.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      stream_.open(path, std::ios::binary);
      if (!stream_) fail("cannot open");
      return;
    }
    // A symbolic link (say /dev/stdout redirected to a file) stays: the file it names is replaced.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // realpath allocates its result with malloc, hence the free. It returns null when the link
      // leads nowhere; target_ then stays the given path.
      if (char* real = realpath(path.c_str(), nullptr)) {
        target_ = real;
        free(real);
        slash = target_.rfind('/');
        dir = target_.substr(0, slash);
        base = target_.substr(slash + 1);
      }
    }
    // The temporary file is in the target's directory because rename cannot move a file between
    // file systems.
    std::string temp = dir + "/." + base + ".partial-XXXXXX";
    if (temp.size() >= sizeof pending_path) throw usage_error{"--output path is too long"};
    // mkstemp replaces the six X characters in temp itself and creates the file. Its descriptor is
    // closed at once, since the stream opens the file by name.
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw plova::exception(plova::result_stream_error, "cannot write " + path + ": " + strerror(errno));
    close(fd);
    temp_ = temp;
    memcpy(pending_path, temp_.c_str(), temp_.size() + 1);
    stream_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!stream_) fail("cannot open");
  }
  output_file_t(const output_file_t&) = delete;
  output_file_t& operator=(const output_file_t&) = delete;
  // After a successful commit temp_ is empty and the finished file stays. If an exception ends the
  // caller's scope first, the partial file goes.
  ~output_file_t() {
    if (!temp_.empty()) {
      stream_.close();
      unlink(temp_.c_str());
      pending_path[0] = '\0';
    }
  }

  std::ostream& stream() { return stream_; }

  // Buffered data may fail to reach the disk as late as the flush or the close, so both are
  // checked before the rename makes the file visible under its final name. Without this call a
  // temporary output is discarded.
  void commit() {
    stream_.flush();
    if (!stream_) fail("cannot write");
    stream_.close();
    if (stream_.fail()) fail("cannot write");
    if (temp_.empty()) return;
    if (rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot rename the output to");
    // Cleared after the rename has succeeded; if it fails, temp_ still names the file and the
    // destructor removes it.
    temp_.clear();
    pending_path[0] = '\0';
  }

 private:
  [[noreturn]] void fail(const char* what) {
    // errno is saved before anything else, because building the message can change it. A value of
    // 0 adds no reason to the text.
    const int e = errno;
    throw plova::exception(plova::result_stream_error,
                           std::string(what) + " " + path_ + (e ? std::string(": ") + strerror(e) : ""));
  }

  std::string path_;
  std::string target_;
  std::string temp_;
  std::ofstream stream_;
};

// A bar left on standard error without its line break, which an error line must not continue.
bool bar_open = false;

// Pictures done and pictures per second on standard error: a bar on a terminal, a line a second
// otherwise.
class progress_t {
 public:
  // A total of 0 means that the number of pictures is not known; a plain counter then replaces the
  // bar.
  explicit progress_t(uint64_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1) {}

  void update(uint64_t done) {
    // The count is stored even when nothing is printed, so finish shows the final number.
    done_ = done;
    const auto now = clock::now();
    if (now - last_ < (tty_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000))) return;
    last_ = now;
    print();
  }

  void finish() {
    print();
    if (tty_) std::cerr << '\n';
    bar_open = false;
  }

  double seconds() const { return std::chrono::duration<double>(clock::now() - start_).count(); }
  // The average since construction, not the current speed.
  double rate() const {
    const double s = seconds();
    return s > 0 ? static_cast<double>(done_) / s : 0.0;
  }

 private:
  using clock = std::chrono::steady_clock;

  void print() {
    char line[160];
    if (tty_ && total_ > 0) {
      constexpr int width = 30;
      // The cap keeps filled at 30 or less; a larger value would make width - filled negative and
      // turn it into a huge size_t below. With 45 of 60 pictures, 30 * 45 / 60 gives 22 marks.
      const int filled = static_cast<int>(width * std::min<uint64_t>(done_, total_) / total_);
      snprintf(line, sizeof line, "\r[%s%s] %llu/%llu pictures %.1f pictures/s",
               std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(width - filled), ' ').c_str(),
               static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_), rate());
    } else {
      snprintf(line, sizeof line, tty_ ? "\r%llu pictures %.1f pictures/s" : "%llu pictures %.1f pictures/s\n",
               static_cast<unsigned long long>(done_), rate());
    }
    std::cerr << line << std::flush;
    // On a terminal the cursor is still on the bar's line, so report_failure has to break the line
    // first.
    bar_open = tty_;
  }

  uint64_t total_;
  bool tty_;
  uint64_t done_ = 0;
  clock::time_point start_ = clock::now();
  // Initialised from start_, which must therefore be declared before it. The first line appears
  // after one full interval.
  clock::time_point last_ = start_;
};

// The plug-in stays loaded until the program ends: the device client's process-wide state (its
// lock registry among it) lives as long as the process.
plova::plugin_library_t& load_plugin(const std::string& path) {
  static plova::plugin_library_t* library = nullptr;
  // The object is not deleted, so its destructor does not run, not even at exit. A second call
  // would load another library and drop the pointer to the first.
  library = new plova::plugin_library_t(path);
  return *library;
}

std::string program_dir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the length comes from its return value.
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The word used in plug-in file names, which differs from the command line for HEVC: "hevc" there,
// "hvc" here.
const char* codec_word(codec_t codec) {
  switch (codec) {
    case codec_t::avc: return "avc";
    case codec_t::hevc: return "hvc";
    case codec_t::av1: return "av1";
  }
  return "";
}

// Encoding HEVC gives "libplova_video_encoder_hvc_zovoro_1_15_28.so" in the plug-in directory.
std::string plugin_path(const options_t& o) {
  const std::string dir = o.plugins.empty() ? program_dir() + "/../plugins" : o.plugins;
  return dir + "/libplova_video_" + (o.command == "encode" ? "encoder_" : "decoder_") +
         codec_word(*o.codec) + "_zovoro_1_15_28.so";
}

// The device client fails a session open without a pool with log lines of its own; this says what
// is missing in one.
void require_device_pool() {
  if (access("/dev/shm/NI_SHM_CODERS", F_OK) != 0)
    throw plova::exception(plova::result_stream_error,
                           "no ZOVORO card: the device pool /dev/shm/NI_SHM_CODERS does not exist");
}

// Levels whose picture size and luma sample rate hold the stream. Rows: size limit, rate limit,
// level code of the configuration record.
struct level_row_t {
  // Both limits are inclusive. The AVC rows count macroblocks, the HEVC and AV1 rows luma samples.
  uint64_t max_size;
  uint64_t max_rate;
  uint8_t code;
};

// Takes the first row that holds both values, so the rows must be in ascending order and there
// must be at least one. A stream beyond every row gets the code of the last one and no error.
uint8_t pick_level(const std::vector<level_row_t>& rows, uint64_t size, uint64_t rate) {
  for (const auto& row : rows)
    if (size <= row.max_size && rate <= row.max_rate) return row.code;
  return rows.back().code;
}

// 1920x1080 at 25 gives 0.1 * 2073600 * 25 = 5184000 bit/s; 320x240 at 25 gives 192000 and is
// raised to 200000. The upper cap keeps the result within uint32_t.
uint32_t default_bitrate(uint32_t w, uint32_t h, plova::framerate_t rate) {
  // About 0.1 bit per pixel, at least 200 kbit/s.
  const double bps = 0.1 * w * h * rate.numerator_ / rate.denominator_;
  return bps < 200000 ? 200000u : bps > 4e9 ? 4000000000u : static_cast<uint32_t>(bps);
}

std::unique_ptr<plova::video_sample_entry_t> make_entry(const options_t& o, uint32_t w, uint32_t h,
                                                        plova::framerate_t rate, bool ten_bit) {
  const uint64_t size = uint64_t{w} * h;
  const uint64_t luma_rate = size * rate.numerator_ / rate.denominator_;
  std::unique_ptr<plova::video_sample_entry_t> entry;
  switch (*o.codec) {
    case codec_t::avc: {
      auto avc = std::make_unique<plova::avc::avc_sample_entry_t>(o.entry.value_or(plova::FOURCC_avc1), w, h);
      avc->avcC_.AVCProfileIndication_ = ten_bit ? 110 : 100;
      // Sizes are rounded up to whole macroblocks: 1920x1080 is 120 * 68 = 8160. At 30 pictures a
      // second that makes 244800 a second, which fits the row 8192, 245760 and gives level code
      // 40.
      const uint64_t mbs = ((w + 15) / 16) * uint64_t{(h + 15) / 16};
      avc->avcC_.AVCLevelIndication_ = pick_level(
          {{1620, 40500, 30}, {3600, 108000, 31}, {8192, 245760, 40}, {8704, 522240, 42},
           {22080, 589824, 50}, {36864, 983040, 51}, {36864, 2073600, 52}},
          mbs, mbs * rate.numerator_ / rate.denominator_);
      avc->avcC_.bit_depth_luma_minus8_ = avc->avcC_.bit_depth_chroma_minus8_ = ten_bit ? 2 : 0;
      entry = std::move(avc);
      break;
    }
    case codec_t::hevc: {
      auto hevc = std::make_unique<plova::hvc::hevc_sample_entry_t>(o.entry.value_or(plova::FOURCC_hvc1), w, h);
      hevc->hvcC_.general_profile_idc_ = ten_bit ? 2 : 1;
      // Compatibility flags count from the most significant bit: profile 1 sets 0x40000000,
      // profile 2 sets 0x20000000.
      hevc->hvcC_.general_profile_compatibility_flags_ = 1u << (31 - hevc->hvcC_.general_profile_idc_);
      // The codes are thirty times the level, so 120 is level 4. 1920x1080 at 30 has 2073600
      // samples a picture and 62208000 a second, which picks that row.
      hevc->hvcC_.general_level_idc_ = pick_level(
          {{552960, 16588800, 90}, {983040, 33177600, 93}, {2228224, 66846720, 120},
           {2228224, 133693440, 123}, {8912896, 267386880, 150}, {8912896, 534773760, 153},
           {35651584, 4278190080ull, 186}},
          size, luma_rate);
      hevc->hvcC_.bitDepthLumaMinus8_ = hevc->hvcC_.bitDepthChromaMinus8_ = ten_bit ? 2 : 0;
      entry = std::move(hevc);
      break;
    }
    case codec_t::av1: {
      auto av1 = std::make_unique<plova::av1::av1_sample_entry_t>(w, h);
      av1->av1C_.seq_profile_ = 0;
      // The codes are AV1 level indexes: 1920x1080 at 30 gets 8 (level 4.0), at 60 it needs
      // 124416000 samples a second and gets 9 (level 4.1).
      av1->av1C_.seq_level_idx_0_ = pick_level(
          {{147456, 4423680, 0}, {278784, 8363520, 4}, {665856, 19975680, 5}, {2359296, 77856768, 8},
           {2359296, 155713536, 9}, {8912896, 273715200, 12}, {8912896, 547430400, 13},
           {35651584, 4706009088ull, 18}},
          size, luma_rate);
      av1->av1C_.high_bitdepth_ = ten_bit;
      entry = std::move(av1);
      break;
    }
  }
  entry->framerate_ = rate;
  entry->bitrate_ = o.bitrate.value_or(default_bitrate(w, h, rate));
  return entry;
}

// Runs after the output is committed and the progress closed. The time counts from the
// construction of progress, so loading the plug-in is not part of it.
void report(const progress_t& progress, uint64_t pictures) {
  char line[128];
  snprintf(line, sizeof line, "pictures %llu seconds %.3f rate %.1f\n",
           static_cast<unsigned long long>(pictures), progress.seconds(),
           progress.seconds() > 0 ? static_cast<double>(pictures) / progress.seconds() : 0.0);
  std::cout << line << std::flush;
}

// Opens the source and settles size, rate and depth before the output file is created, so wrong
// options and unreadable input fail before a temporary file exists.
void encode(const options_t& o) {
  std::unique_ptr<plova::video::frame_source_t> source;
  uint32_t w = 0, h = 0;
  plova::framerate_t rate;
  bool ten_bit = o.ten_bit;
  // Stays 0 for Y4M input, where the number of pictures is not known beforehand.
  uint64_t total = 0;
  if (!o.generate.empty()) {
    const auto g = parse_generate(o.generate, o.ten_bit);
    w = g.width_;
    h = g.height_;
    rate = {g.timescale_, g.duration_};
    total = g.count_;
    source = std::make_unique<plova::video::generated_frame_source_t>(g);
  } else {
    auto y4m = plova::video::open_y4m(o.input);
    const auto& header = y4m->header();
    // For Y4M input the header decides the depth; the option can confirm it but not convert 8-bit
    // pictures.
    if (o.ten_bit && !header.ten_bit_) throw usage_error{"--10bit needs a 10-bit input (C420p10)"};
    w = header.width_;
    h = header.height_;
    rate = header.framerate_;
    ten_bit = header.ten_bit_;
    source = std::move(y4m);
  }
  // A sample entry stores width and height in 16 bits each.
  if (w > UINT16_MAX || h > UINT16_MAX) throw usage_error{"the picture is too large for a sample entry"};
  const auto entry = make_entry(o, w, h, rate, ten_bit);

  output_file_t output(o.output);
  const std::string path = plugin_path(o);
  plova::plugin_library_t& library = load_plugin(path);
  plova::video_encoder_factory_t* factory = nullptr;
  try {
    factory = &library.encoder_factory();
  } catch (const std::bad_cast&) {
    throw plova::exception(plova::result_stream_error, "plug-in " + path + " is not an encoder");
  }
  require_device_pool();

  // Declared ahead of the context and the encoder that use it, so it is destroyed after them.
  plova::log_context_t log(1);
  plova::plugin_context_t context(log);
  progress_t progress(total);
  uint64_t count = 0;
  {
    // The encoder takes over the source. It lives in an inner scope, so it is destroyed before the
    // output is committed.
    auto encoder = factory->create(context, std::move(source), *entry, plova::plugin_options_t("zovoro-tool"));
    plova::trak_t& trak = encoder->get_trak();
    const auto& out_entry = dynamic_cast<const plova::video_sample_entry_t&>(plova::get_sample_entry(trak, 1));
    if (*o.codec == codec_t::av1) {
      plova::ivf_writer_t ivf(output.stream(), out_entry, trak.mdhd_.timescale_);
      // Decoding time is not stored in a sample: it starts at the base value and grows by each
      // duration. Adding the composition offset gives the presentation time, and a negative result
      // is written as 0.
      uint64_t dts = encoder->get_base_value();
      while (auto sample = (*encoder)()) {
        const int64_t pts = static_cast<int64_t>(dts) + sample->composition_offset_;
        ivf.write(*sample, pts < 0 ? 0 : static_cast<uint64_t>(pts));
        dts += sample->duration_;
        progress.update(++count);
      }
      // Needs the stream still open, so it comes after the last sample and before commit.
      ivf.finish();
    } else {
      plova::annexb_writer_t annexb(output.stream());
      while (auto sample = (*encoder)()) {
        annexb.write(trak, *sample);
        progress.update(++count);
      }
    }
  }
  // Thrown before commit, so a run without pictures leaves no empty file in place of the output.
  if (count == 0) throw plova::exception(plova::result_stream_error, "the encoder produced no picture");
  output.commit();
  progress.finish();
  report(progress, count);
}

// Follows the same order as encode, but reads the whole input into memory first, which makes the
// total known from the start.
void decode(const options_t& o) {
  std::ifstream in(o.input, std::ios::binary);
  if (!in) throw plova::exception(plova::result_stream_error, "cannot read " + o.input + ": " + strerror(errno));
  std::vector<uint8_t> stream = plova::read_all(in);
  // Reaching the end of the file does not set bad; a read error does.
  if (in.bad()) throw plova::exception(plova::result_stream_error, "cannot read " + o.input);
  const uint32_t fourcc = *o.codec == codec_t::avc ? plova::FOURCC_avc1 : plova::FOURCC_hvc1;
  auto source = std::make_unique<plova::annexb_sample_source_t>(std::move(stream), fourcc);
  const uint64_t total = source->sample_count();
  const auto& in_entry =
      dynamic_cast<const plova::video_sample_entry_t&>(plova::get_sample_entry(source->get_trak(), 1));
  // The rate is copied out while source still owns the track; it falls back to 25 when the stream
  // gives none.
  const plova::framerate_t rate = plova::get_framerate(in_entry).value_or(plova::framerate_t{25, 1});

  output_file_t output(o.output);
  const std::string path = plugin_path(o);
  plova::plugin_library_t& library = load_plugin(path);
  plova::video_decoder_factory_t* factory = nullptr;
  try {
    factory = &library.decoder_factory();
  } catch (const std::bad_cast&) {
    throw plova::exception(plova::result_stream_error, "plug-in " + path + " is not a decoder");
  }
  require_device_pool();

  plova::log_context_t log(1);
  plova::plugin_context_t context(log);
  progress_t progress(total);
  uint64_t count = 0;
  {
    // Ownership moves on here, so sample_count and the track must have been read from source
    // before this line.
    std::unique_ptr<plova::sample_source_t> upstream = std::move(source);
    auto decoder = factory->create(context, std::move(upstream), plova::plugin_options_t("zovoro-tool"));
    plova::video::y4m_writer_t y4m(output.stream(), rate);
    for (;;) {
      const plova::video::frame_t frame = (*decoder)();
      // An empty frame marks the end of the stream and is neither written nor counted.
      if (frame.empty()) break;
      y4m.write(frame);
      progress.update(++count);
    }
  }
  if (count == 0) throw plova::exception(plova::result_stream_error, "the decoder produced no picture");
  output.commit();
  progress.finish();
  report(progress, count);
}

// One line naming the failure.
void report_failure() {
  if (bar_open) std::cerr << '\n';
  try {
    // Throws the current exception again to sort it by type, so this function must be called from
    // inside a catch block; elsewhere the bare throw would end the program.
    throw;
  } catch (const usage_error& e) {
    std::cerr << "zovoro-tool: " << e.text << " (zovoro-tool --help)\n";
  } catch (const plova::exception& e) {
    std::cerr << "zovoro-tool: " << e.what() << "\n";
  } catch (const std::bad_cast&) {
    std::cerr << "zovoro-tool: the plug-in refused the sample entry\n";
  } catch (const std::exception& e) {
    std::cerr << "zovoro-tool: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "zovoro-tool: unknown failure\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Help is recognised as the sole argument, before parse_options, which would refuse it as an
  // unknown command.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << usage_text;
    return 0;
  }
  // Installed before any output file exists. SIGPIPE is included so that a reader closing the pipe
  // early also leads to the removal of the partial file.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, remove_pending_and_die);
  try {
    const options_t o = parse_options(argc, argv);
    if (o.command == "encode")
      encode(o);
    else
      decode(o);
    return 0;
  } catch (...) {
    // The stack is already unwound at this point, so the destructor of the output has run before
    // the error line is printed.
    report_failure();
  }
  return 1;
}
