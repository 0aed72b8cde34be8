// zovoro-tool: the host program. Loads a plug-in the way the host does (dlopen and its entry
// point), encodes Y4M or generated pictures into Annex B (AVC, HEVC) or IVF (AV1), and decodes
// Annex B into Y4M. "-" names standard input or output. Progress goes to standard error; the
// last line, "pictures N seconds S rate R", goes to standard output unless the stream goes there,
// then to standard error. Any failure, a decode that lost pictures among them, is one line on
// standard error and exit status 1, with no output file left behind. The device client's and the
// adapters' log lines show only with --verbose.
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/avc/avc_syntax.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/es_writer.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/hvc/hvc_syntax.h"
#include "plova/plugin.h"
#include "plova/trak.h"
#include "plova/video/generated_frame_source.h"
#include "plova/video/y4m.h"

namespace {

constexpr const char* usage_text =
    "usage: zovoro-tool encode --codec avc|hevc|av1 [--entry avc1|avc3|hvc1|hev1|av01]\n"
    "                          [--bitrate BPS] [--10bit]\n"
    "                          (--input FILE.y4m | --generate WxH[@FPS]:COUNT) --output FILE\n"
    "                          [--plugins DIR] [--verbose]\n"
    "       zovoro-tool decode --codec avc|hevc --input FILE --output FILE.y4m [--plugins DIR]\n"
    "                          [--verbose]\n"
    "encode writes Annex B for AVC and HEVC, IVF for AV1; decode writes Y4M.\n"
    "FILE - is standard input or output. FPS is N or N/D (default 25). With --input the Y4M's\n"
    "own bit depth decides; --10bit makes generated pictures 10-bit. --plugins defaults to\n"
    "../plugins beside the program. --verbose (-v) shows the device client's and the\n"
    "plug-ins' log lines.\n";

// What the user got wrong; reported as one line, exit status 1.
struct usage_error {
  // The message without program name or help hint, which report_failure adds. The struct has no
  // base class, so a handler for std::exception does not catch it.
  std::string text;
};

enum class codec_t { avc, hevc, av1 };

struct options_t {
  std::string command;
  std::optional<codec_t> codec;
  std::optional<uint32_t> entry;
  std::optional<uint32_t> bitrate;
  bool ten_bit = false;
  bool verbose = false;
  bool report_to_stderr = false;  // the output is "-" or standard output's file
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

options_t parse_options(int argc, char** argv) {
  options_t o;
  if (argc < 2) throw usage_error{"no command (encode or decode)"};
  o.command = argv[1];
  if (o.command != "encode" && o.command != "decode")
    throw usage_error{"unknown command '" + o.command + "' (encode or decode)"};
  const bool encode = o.command == "encode";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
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
      o.plugins = value();
    } else if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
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
    if (o.input.empty() == o.generate.empty())
      throw usage_error{"give either --input FILE.y4m or --generate WxH[@FPS]:COUNT"};
    const uint32_t fourcc = o.entry.value_or(0);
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
  const auto slash = rate.find('/');
  const auto num = parse_number<uint32_t>(std::string_view(rate).substr(0, slash));
  const auto den = slash == std::string::npos ? std::optional<uint32_t>(1)
                                              : parse_number<uint32_t>(std::string_view(rate).substr(slash + 1));
  constexpr uint32_t max_size = plova::video::y4m_frame_source_t::max_dimension;
  if (!w || !h || !count || !num || !den || *w == 0 || *h == 0 || *w > max_size || *h > max_size ||
      *count == 0 || *num == 0 || *den == 0)
    throw bad;
  if (*w % 2 || *h % 2)
    throw usage_error{"odd picture size " + std::to_string(*w) + "x" + std::to_string(*h) + " (--generate takes even sizes)"};
  plova::video::generated_frames_t g;
  g.width_ = *w;
  g.height_ = *h;
  g.count_ = *count;
  g.timescale_ = *num;
  g.duration_ = *den;
  g.format_ = ten_bit ? plova::video::frame_t::format_t::planar_16bit
                      : plova::video::frame_t::format_t::planar_8bit;
  return g;
}

// The output file is written under a temporary name beside it and renamed when complete, so that
// a failure or an interruption leaves nothing behind. "-" is standard output, and an output that
// exists and is no regular file (a device such as /dev/null, a pipe) is written in place: renaming
// over it would replace it.
char pending_path[PATH_MAX];

// Signal handler, limited to calls that POSIX allows in one; that is why the path is a plain
// character array. Restoring the default action and raising the signal again makes the process end
// by that signal, which the parent process can see.
void remove_pending_and_die(int sig) {
  if (pending_path[0] != '\0') unlink(pending_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Whether path names the file standard output is open on.
bool is_standard_output(const std::string& path) {
  if (path == "-") return true;
  struct stat out {}, named {};
  return fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &named) == 0 && out.st_dev == named.st_dev &&
         out.st_ino == named.st_ino;
}

class output_file_t {
 public:
  explicit output_file_t(const std::string& path) : path_(path), target_(path) {
    if (path == "-") {
      out_ = &std::cout;
      return;
    }
    out_ = &file_;
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw usage_error{"--output names a directory: '" + path + "'"};
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      file_.open(path, std::ios::binary);
      if (!file_) fail("cannot open");
      return;
    }
    // A new file gets the mode the umask leaves of 0666; a replaced one keeps its own.
    mode_t mode = 0;
    if (exists) {
      mode = st.st_mode & 07777;
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    // A symbolic link (say /dev/stdout redirected to a file) stays: the file it names is replaced,
    // or created when the link names none yet.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* real = realpath(path.c_str(), nullptr)) {
        target_ = real;
        free(real);
      } else {
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0) target_ = link[0] == '/' ? std::string(link, n) : dir + "/" + std::string(link, n);
      }
      slash = target_.rfind('/');
      dir = slash == std::string::npos ? "." : target_.substr(0, slash);
      base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    }
    std::string temp = dir + "/." + base + ".partial-XXXXXX";
    if (temp.size() >= sizeof pending_path) throw usage_error{"--output path is too long"};
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw plova::exception(plova::result_stream_error, "cannot write " + path + ": " + strerror(errno));
    const int chmod_rc = fchmod(fd, mode);
    const int chmod_errno = errno;
    close(fd);
    temp_ = temp;
    memcpy(pending_path, temp_.c_str(), temp_.size() + 1);
    if (chmod_rc != 0) {
      errno = chmod_errno;
      fail("cannot set the mode of");
    }
    file_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!file_) fail("cannot open");
  }
  output_file_t(const output_file_t&) = delete;
  output_file_t& operator=(const output_file_t&) = delete;
  ~output_file_t() {
    if (!temp_.empty()) {
      file_.close();
      unlink(temp_.c_str());
      pending_path[0] = '\0';
    }
  }

  std::ostream& stream() { return *out_; }

  void commit() {
    out_->flush();
    if (!*out_) fail("cannot write");
    if (out_ != &file_) return;
    file_.close();
    if (file_.fail()) fail("cannot write");
    if (temp_.empty()) return;
    if (rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot rename the output to");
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
  std::ofstream file_;
  std::ostream* out_ = nullptr;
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

// The smallest level whose picture size, sample rate and bit rate hold the stream, from the level
// limits of each standard (AVC in macroblocks, HEVC and AV1 in luma samples). Rows: size limit,
// rate limit, bit-rate limit in kbit/s (AVC: the base value, AV1 and HEVC: main tier), level code
// of the configuration record.
struct level_row_t {
  uint64_t max_size;
  uint64_t max_rate;
  uint64_t max_kbps;
  uint8_t code;
};

uint8_t pick_level(const std::vector<level_row_t>& rows, uint64_t size, uint64_t rate, double kbps) {
  for (const auto& row : rows)
    if (size <= row.max_size && rate <= row.max_rate && kbps <= static_cast<double>(row.max_kbps)) return row.code;
  return rows.back().code;
}

// level_idc: the level times 10 (High profiles have no level 1b of their own).
const std::vector<level_row_t> avc_levels = {
    {99, 1485, 64, 10},           {396, 3000, 192, 11},         {396, 6000, 384, 12},
    {396, 11880, 768, 13},        {396, 11880, 2000, 20},       {792, 19800, 4000, 21},
    {1620, 20250, 4000, 22},      {1620, 40500, 10000, 30},     {3600, 108000, 14000, 31},
    {5120, 216000, 20000, 32},    {8192, 245760, 20000, 40},    {8192, 245760, 50000, 41},
    {8704, 522240, 50000, 42},    {22080, 589824, 135000, 50},  {36864, 983040, 240000, 51},
    {36864, 2073600, 240000, 52}, {139264, 4177920, 240000, 60}, {139264, 8355840, 480000, 61},
    {139264, 16711680, 800000, 62}};

// general_level_idc: the level times 30.
const std::vector<level_row_t> hevc_levels = {
    {36864, 552960, 350, 30},          {122880, 3686400, 1500, 60},        {245760, 7372800, 3000, 63},
    {552960, 16588800, 6000, 90},      {983040, 33177600, 10000, 93},      {2228224, 66846720, 12000, 120},
    {2228224, 133693440, 20000, 123},  {8912896, 267386880, 25000, 150},   {8912896, 534773760, 40000, 153},
    {8912896, 1069547520, 60000, 156}, {35651584, 1069547520, 60000, 180}, {35651584, 2139095040, 120000, 183},
    {35651584, 4278190080ull, 240000, 186}};

// seq_level_idx: (major - 2) x 4 + minor.
const std::vector<level_row_t> av1_levels = {
    {147456, 5529600, 1500, 0},          {278784, 10454400, 3000, 1},         {665856, 24969600, 6000, 4},
    {1065024, 39938400, 10000, 5},       {2359296, 77856768, 12000, 8},       {2359296, 155713536, 20000, 9},
    {8912896, 273715200, 30000, 12},     {8912896, 547430400, 40000, 13},     {8912896, 1094860800, 60000, 14},
    {8912896, 1176502272, 60000, 15},    {35651584, 1176502272, 60000, 16},   {35651584, 2189721600ull, 100000, 17},
    {35651584, 4379443200ull, 160000, 18}, {35651584, 4706009088ull, 160000, 19}};

// 1920x1080 at 25 gives 0.1 * 2073600 * 25 = 5184000 bit/s; 320x240 at 25 gives 192000 and is
// raised to 200000. The upper cap keeps the result within uint32_t.
uint32_t default_bitrate(uint32_t w, uint32_t h, plova::framerate_t rate) {
  // About 0.1 bit per pixel, at least 200 kbit/s.
  const double bps = 0.1 * w * h * rate.numerator_ / rate.denominator_;
  return bps < 200000 ? 200000u : bps > 4e9 ? 4000000000u : static_cast<uint32_t>(bps);
}

std::unique_ptr<plova::video_sample_entry_t> make_entry(const options_t& o, uint32_t w, uint32_t h,
                                                        plova::framerate_t rate, bool ten_bit) {
  // The level must hold the picture the card codes: the encoder adapters pad it to even sizes
  // (AV1: multiples of 8), at least 144 samples wide and, for AVC and HEVC, 128 high.
  const uint32_t align = *o.codec == codec_t::av1 ? 8 : 2;
  const uint32_t coded_w = std::max((w + align - 1) / align * align, 144u);
  const uint32_t coded_h = std::max((h + align - 1) / align * align, *o.codec == codec_t::av1 ? 0u : 128u);
  const uint64_t size = uint64_t{coded_w} * coded_h;
  const uint64_t luma_rate = size * rate.numerator_ / rate.denominator_;
  const uint32_t bitrate = o.bitrate.value_or(default_bitrate(w, h, rate));
  const double kbps = bitrate / 1000.0;
  std::unique_ptr<plova::video_sample_entry_t> entry;
  switch (*o.codec) {
    case codec_t::avc: {
      auto avc = std::make_unique<plova::avc::avc_sample_entry_t>(o.entry.value_or(plova::FOURCC_avc1), w, h);
      avc->avcC_.AVCProfileIndication_ = ten_bit ? 110 : 100;
      const uint64_t mbs = ((coded_w + 15) / 16) * uint64_t{(coded_h + 15) / 16};
      // The High profiles' bit-rate limits are the base values times 1.25, High 10's times 3.
      avc->avcC_.AVCLevelIndication_ =
          pick_level(avc_levels, mbs, mbs * rate.numerator_ / rate.denominator_, kbps / (ten_bit ? 3.0 : 1.25));
      avc->avcC_.bit_depth_luma_minus8_ = avc->avcC_.bit_depth_chroma_minus8_ = ten_bit ? 2 : 0;
      entry = std::move(avc);
      break;
    }
    case codec_t::hevc: {
      auto hevc = std::make_unique<plova::hvc::hevc_sample_entry_t>(o.entry.value_or(plova::FOURCC_hvc1), w, h);
      hevc->hvcC_.general_profile_idc_ = ten_bit ? 2 : 1;
      hevc->hvcC_.general_profile_compatibility_flags_ = 1u << (31 - hevc->hvcC_.general_profile_idc_);
      hevc->hvcC_.general_level_idc_ = pick_level(hevc_levels, size, luma_rate, kbps);
      hevc->hvcC_.bitDepthLumaMinus8_ = hevc->hvcC_.bitDepthChromaMinus8_ = ten_bit ? 2 : 0;
      entry = std::move(hevc);
      break;
    }
    case codec_t::av1: {
      auto av1 = std::make_unique<plova::av1::av1_sample_entry_t>(w, h);
      av1->av1C_.seq_profile_ = 0;
      av1->av1C_.seq_level_idx_0_ = pick_level(av1_levels, size, luma_rate, kbps);
      av1->av1C_.high_bitdepth_ = ten_bit;
      entry = std::move(av1);
      break;
    }
  }
  entry->framerate_ = rate;
  entry->bitrate_ = bitrate;
  return entry;
}

// The last line; it never goes where the stream went.
void report(const options_t& o, const progress_t& progress, uint64_t pictures) {
  char line[128];
  snprintf(line, sizeof line, "pictures %llu seconds %.3f rate %.1f\n",
           static_cast<unsigned long long>(pictures), progress.seconds(),
           progress.seconds() > 0 ? static_cast<double>(pictures) / progress.seconds() : 0.0);
  (o.report_to_stderr ? std::cerr : std::cout) << line << std::flush;
}

// The log sink of the plug-ins: quiet unless --verbose.
int adapter_log_level(const options_t& o) { return o.verbose ? 2 : 0; }

// The device client writes its log lines to the C library's standard error stream; unless
// --verbose, that stream is pointed at /dev/null before any plug-in loads. This program's own
// lines go through std::cerr, which stays on the real standard error.
void quiet_device_client(const options_t& o) {
  if (o.verbose) return;
  if (FILE* null = fopen("/dev/null", "w")) stderr = null;
}

// Passes the pictures on and counts them.
class counted_frames_t : public plova::video::frame_source_t {
 public:
  explicit counted_frames_t(std::unique_ptr<plova::video::frame_source_t> in) : in_(std::move(in)) {}
  plova::video::frame_t operator()() override {
    plova::video::frame_t frame = (*in_)();
    if (!frame.empty()) ++count_;
    return frame;
  }
  uint64_t count() const { return count_; }

 private:
  std::unique_ptr<plova::video::frame_source_t> in_;
  uint64_t count_ = 0;
};

void encode(const options_t& o) {
  std::unique_ptr<plova::video::frame_source_t> source;
  uint32_t w = 0, h = 0;
  plova::framerate_t rate;
  bool ten_bit = o.ten_bit;
  uint64_t total = 0;
  if (!o.generate.empty()) {
    const auto g = parse_generate(o.generate, o.ten_bit);
    w = g.width_;
    h = g.height_;
    rate = {g.timescale_, g.duration_};
    total = g.count_;
    source = std::make_unique<plova::video::generated_frame_source_t>(g);
  } else {
    auto y4m = o.input == "-" ? std::make_unique<plova::video::y4m_frame_source_t>(
                                    std::make_unique<std::istream>(std::cin.rdbuf()))
                              : plova::video::open_y4m(o.input);
    const auto& header = y4m->header();
    if (o.ten_bit && !header.ten_bit_) throw usage_error{"--10bit needs a 10-bit input (C420p10)"};
    w = header.width_;
    h = header.height_;
    rate = header.framerate_;
    ten_bit = header.ten_bit_;
    source = std::move(y4m);
  }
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

  plova::log_context_t log(adapter_log_level(o));
  plova::plugin_context_t context(log);
  progress_t progress(total);
  uint64_t count = 0;
  uint64_t pictures_in = 0;
  {
    auto counted = std::make_unique<counted_frames_t>(std::move(source));
    const counted_frames_t& input = *counted;
    std::unique_ptr<plova::video::frame_source_t> upstream = std::move(counted);
    auto encoder = factory->create(context, std::move(upstream), *entry, plova::plugin_options_t("zovoro-tool"));
    plova::trak_t& trak = encoder->get_trak();
    const auto& out_entry = dynamic_cast<const plova::video_sample_entry_t&>(plova::get_sample_entry(trak, 1));
    if (*o.codec == codec_t::av1) {
      plova::ivf_writer_t ivf(output.stream(), out_entry, trak.mdhd_.timescale_);
      uint64_t dts = encoder->get_base_value();
      while (auto sample = (*encoder)()) {
        const int64_t pts = static_cast<int64_t>(dts) + sample->composition_offset_;
        ivf.write(*sample, pts < 0 ? 0 : static_cast<uint64_t>(pts));
        dts += sample->duration_;
        progress.update(++count);
      }
      ivf.finish();
    } else {
      plova::annexb_writer_t annexb(output.stream());
      while (auto sample = (*encoder)()) {
        annexb.write(trak, *sample);
        progress.update(++count);
      }
    }
    pictures_in = input.count();
  }
  if (count == 0) throw plova::exception(plova::result_stream_error, "the encoder produced no picture");
  if (count < pictures_in)
    throw plova::exception(plova::result_stream_error,
                           "encoded " + std::to_string(count) + " of " + std::to_string(pictures_in) + " pictures");
  output.commit();
  progress.finish();
  report(o, progress, count);
}

// What the input is not, said before the decoder meets it: a stream must open with a start code,
// and its first parameter set must be one of the codec asked for.
void check_stream_kind(const std::vector<uint8_t>& stream, codec_t codec) {
  size_t zeros = 0;
  while (zeros < stream.size() && stream[zeros] == 0) ++zeros;
  if (zeros < 2 || zeros == stream.size() || stream[zeros] != 1)
    throw plova::exception(plova::result_stream_error, "not an Annex B stream (no start code at its beginning)");
  // The walk stops at the first parameter set; the rest of the stream is the decoder's.
  const char* verdict = nullptr;
  const uint8_t* const end = stream.data() + stream.size();
  for (const uint8_t* p = stream.data(); !verdict;) {
    const uint8_t* s = plova::find_startcode(p, end);
    if (s == end) break;
    const uint8_t* e = plova::find_endcode(s, end);
    p = e;
    if (e == s || s[0] & 0x80) continue;
    // AVC: nal_ref_idc set, type 7 or 8. HEVC: types 32 to 34 of layer 0, temporal id 0.
    const bool avc = (s[0] & 0x60) && ((s[0] & 0x1f) == 7 || (s[0] & 0x1f) == 8);
    const bool hevc = e - s >= 2 && !(s[0] & 1) && s[1] == 1 && (s[0] >> 1) >= 32 && (s[0] >> 1) <= 34;
    if (avc) verdict = codec == codec_t::avc ? "" : "input looks like AVC, not HEVC";
    if (hevc) verdict = codec == codec_t::hevc ? "" : "input looks like HEVC, not AVC";
  }
  if (verdict && *verdict) throw plova::exception(plova::result_stream_error, verdict);
}

// Whether the slice [first, last) ends before its header does.
bool avc_slice_header_cut(const uint8_t* first, const uint8_t* last,
                          const std::map<uint32_t, plova::avc::sequence_parameter_set_t>& sps_by_id,
                          const std::map<uint32_t, plova::avc::picture_parameter_set_t>& pps_by_id) {
  struct spoilt_t {};  // syntax no encoder writes: the unit is damaged, not cut
  try {
    auto bs = plova::avc::nal_t(first, last).rbsp();
    const bool idr = (first[0] & 0x1f) == 5;
    bs.read_ue();  // first_mb_in_slice
    const uint32_t coded_type = bs.read_ue();
    if (coded_type > 9) throw spoilt_t{};
    const uint32_t slice_type = coded_type % 5;
    const bool p = slice_type == 0 || slice_type == 3, b = slice_type == 1;
    const auto pps_at = pps_by_id.find(bs.read_ue());
    if (pps_at == pps_by_id.end()) return false;
    const auto& pps = pps_at->second;
    const auto sps_at = sps_by_id.find(pps.seq_parameter_set_id_);
    if (sps_at == sps_by_id.end()) return false;
    const auto& sps = sps_at->second;
    if (pps.num_slice_groups_minus1_ > 0) return true;  // not read here: taken as the decoder takes it
    if (sps.separate_colour_plane_flag_) bs.skip_bits(2);
    bs.skip_bits(sps.log2_max_frame_num_minus4_ + 4);
    const bool field = !sps.frame_mbs_only_flag_ && bs.read_bit();
    if (field) bs.read_bit();
    if (idr) bs.read_ue();
    if (sps.pic_order_cnt_type_ == 0) {
      bs.skip_bits(sps.log2_max_pic_order_cnt_lsb_minus4_ + 4);
      if (pps.bottom_field_pic_order_in_frame_present_flag_ && !field) bs.read_se();
    } else if (sps.pic_order_cnt_type_ == 1 && !sps.delta_pic_order_always_zero_flag_) {
      bs.read_se();
      if (pps.bottom_field_pic_order_in_frame_present_flag_ && !field) bs.read_se();
    }
    if (pps.redundant_pic_cnt_present_flag_) bs.read_ue();
    if (b) bs.read_bit();  // direct_spatial_mv_pred_flag
    uint32_t l0 = pps.num_ref_idx_l0_default_active_minus1_ + 1, l1 = pps.num_ref_idx_l1_default_active_minus1_ + 1;
    if ((p || b) && bs.read_bit()) {
      l0 = bs.read_ue() + 1;
      if (b) l1 = bs.read_ue() + 1;
    }
    if (l0 > 32 || l1 > 32) throw spoilt_t{};
    const auto list_modification = [&] {
      if (bs.read_bit())
        for (uint32_t n = 0, idc; (idc = bs.read_ue()) != 3; ++n) {
          if (idc > 5 || n > 32) throw spoilt_t{};
          bs.read_ue();
        }
    };
    if (p || b) list_modification();
    if (b) list_modification();
    if ((pps.weighted_pred_flag_ && p) || (pps.weighted_bipred_idc_ == 1 && b)) {
      const bool chroma = !sps.separate_colour_plane_flag_ && sps.chroma_format_idc_ != 0;
      bs.read_ue();
      if (chroma) bs.read_ue();
      const auto table = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
          if (bs.read_bit()) bs.read_se(), bs.read_se();
          if (chroma && bs.read_bit())
            for (int j = 0; j < 4; ++j) bs.read_se();
        }
      };
      table(l0);
      if (b) table(l1);
    }
    if (first[0] & 0x60) {  // dec_ref_pic_marking
      if (idr) {
        bs.skip_bits(2);
      } else if (bs.read_bit()) {
        for (uint32_t n = 0, op; (op = bs.read_ue()) != 0; ++n) {
          if (op > 6 || n > 66) throw spoilt_t{};
          if (op == 1 || op == 2 || op == 3 || op == 4 || op == 6) bs.read_ue();
          if (op == 3) bs.read_ue();
        }
      }
    }
    if (pps.entropy_coding_mode_flag_ && (p || b)) bs.read_ue();  // cabac_init_idc
    bs.read_se();                                                // slice_qp_delta
    if (slice_type == 3) bs.read_bit();
    if (slice_type == 3 || slice_type == 4) bs.read_se();
    if (pps.deblocking_filter_control_present_flag_ && bs.read_ue() != 1) bs.read_se(), bs.read_se();
    return !bs.more_rbsp_data();  // no slice data follows the header
  } catch (const spoilt_t&) {
    return false;
  } catch (const plova::exception&) {
    return true;  // the header runs past the end of the stream
  }
}

// What the decode needs of an AVC stream, found in one walk over it.
struct avc_stream_facts_t {
  // Pictures that are the second field of a pair: the decoder gives one frame for both.
  uint64_t second_fields = 0;
  // Whether the stream ends before the header of its last slice does: only then can the stream
  // end inside its last access unit so early that no picture comes of it. A last slice whose
  // header is whole and is followed by slice data is no cut, and a picture missing for it is lost.
  bool last_slice_header_cut = false;
};

avc_stream_facts_t avc_stream_facts(const std::vector<uint8_t>& stream) {
  std::map<uint32_t, plova::avc::sequence_parameter_set_t> sps_by_id;
  std::map<uint32_t, plova::avc::picture_parameter_set_t> pps_by_id;
  avc_stream_facts_t facts;
  int open_field = -1;  // parity of a field still waiting for its pair
  const uint8_t* first = nullptr;
  const uint8_t* last = nullptr;
  plova::for_each_nal_unit(stream.data(), stream.data() + stream.size(), [&](const uint8_t* s, const uint8_t* e) {
    const plova::avc::nal_t nal(s, e);
    const auto type = nal.nal_unit_type();
    try {
      if (type == plova::avc::nal_type_t::sps) {
        auto bs = nal.rbsp();
        auto sps = plova::avc::read_sps(bs);
        sps_by_id[sps.seq_parameter_set_id_] = std::move(sps);
      } else if (type == plova::avc::nal_type_t::pps) {
        std::vector<plova::avc::sequence_parameter_set_t> known;
        for (const auto& [id, sps] : sps_by_id) known.push_back(sps);
        auto bs = nal.rbsp();
        auto pps = plova::avc::read_pps(bs, known);
        pps_by_id[pps.pic_parameter_set_id_] = std::move(pps);
      }
    } catch (const plova::exception&) {
    }
    if (type != plova::avc::nal_type_t::slice && type != plova::avc::nal_type_t::slice_idr) return;
    first = s;
    last = e;
    // The fields up to bottom_field_flag lie well within the first 64 bytes read.
    auto bs = plova::avc::nal_t(s, e - s > 64 ? s + 64 : e).rbsp();
    if (bs.read_ue() != 0) return;  // a later slice of the same picture
    bs.read_ue();                   // slice_type
    const auto pps = pps_by_id.find(bs.read_ue());
    if (pps == pps_by_id.end()) return;
    const auto sps = sps_by_id.find(pps->second.seq_parameter_set_id_);
    if (sps == sps_by_id.end()) return;
    if (sps->second.separate_colour_plane_flag_) bs.skip_bits(2);
    bs.skip_bits(sps->second.log2_max_frame_num_minus4_ + 4);
    const bool field = !sps->second.frame_mbs_only_flag_ && bs.read_bit();
    const int parity = field ? bs.read_bit() : -1;
    if (field && open_field >= 0 && open_field != parity) {
      ++facts.second_fields;
      open_field = -1;
    } else {
      open_field = parity;
    }
  });
  if (first) facts.last_slice_header_cut = avc_slice_header_cut(first, last, sps_by_id, pps_by_id);
  return facts;
}

// Whether an HEVC stream ends before the header of its last slice segment does (as for AVC
// above). Range extension fields are not read (the decoders take Main and Main 10); a stream whose
// SPS lists long-term pictures is taken as cut, as before.
bool hevc_last_slice_header_cut(const std::vector<uint8_t>& stream) {
  std::map<uint32_t, plova::hvc::seq_parameter_set_t> sps_by_id;
  std::map<uint32_t, plova::hvc::pic_parameter_set_t> pps_by_id;
  const uint8_t* first = nullptr;
  const uint8_t* last = nullptr;
  plova::for_each_nal_unit(stream.data(), stream.data() + stream.size(), [&](const uint8_t* s, const uint8_t* e) {
    if (e - s < 2) return;
    const plova::hvc::nal_t nal(s, e);
    const unsigned type = (s[0] >> 1) & 0x3f;
    try {
      if (type == 33) {
        auto bs = nal.rbsp();
        auto sps = plova::hvc::read_seq_parameter_set(bs);
        sps_by_id[sps.sps_seq_parameter_set_id_] = std::move(sps);
      } else if (type == 34) {
        auto bs = nal.rbsp();
        auto pps = plova::hvc::read_pic_parameter_set(bs);
        pps_by_id[pps.pps_pic_parameter_set_id_] = std::move(pps);
      }
    } catch (const plova::exception&) {
    }
    if (type < 32) {
      first = s;
      last = e;
    }
  });
  if (!first) return false;
  struct spoilt_t {};  // syntax no encoder writes: the unit is damaged, not cut
  const auto ceil_log2 = [](uint64_t n) {
    unsigned bits = 0;
    while ((uint64_t{1} << bits) < n) ++bits;
    return bits;
  };
  try {
    auto bs = plova::hvc::nal_t(first, last).rbsp();
    const unsigned type = (first[0] >> 1) & 0x3f;
    const bool first_segment = bs.read_bit();
    if (type >= 16 && type <= 23) bs.read_bit();
    const auto pps_at = pps_by_id.find(bs.read_ue());
    if (pps_at == pps_by_id.end()) return false;
    const auto& pps = pps_at->second;
    const auto sps_at = sps_by_id.find(pps.pps_seq_parameter_set_id_);
    if (sps_at == sps_by_id.end()) return false;
    const auto& sps = sps_at->second;
    const unsigned ctb_log2 =
        sps.log2_min_luma_coding_block_size_minus3_ + 3 + sps.log2_diff_max_min_luma_coding_block_size_;
    const uint64_t ctbs = ((sps.pic_width_in_luma_samples_ + (1u << ctb_log2) - 1) >> ctb_log2) *
                          uint64_t{(sps.pic_height_in_luma_samples_ + (1u << ctb_log2) - 1) >> ctb_log2};
    bool dependent = false;
    if (!first_segment) {
      if (pps.dependent_slice_segments_enabled_flag_) dependent = bs.read_bit();
      bs.skip_bits(ceil_log2(ctbs));
    }
    const bool chroma = !sps.separate_colour_plane_flag_ && sps.chroma_format_idc_ != 0;
    if (!dependent) {
      bs.skip_bits(pps.num_extra_slice_header_bits_);
      const uint32_t slice_type = bs.read_ue();
      if (slice_type > 2) throw spoilt_t{};
      const bool b = slice_type == 0, p = slice_type == 1;
      if (pps.output_flag_present_flag_) bs.read_bit();
      if (sps.separate_colour_plane_flag_) bs.skip_bits(2);
      uint32_t used = 0;  // NumPicTotalCurr
      bool temporal_mvp = false;
      if (type != 19 && type != 20) {
        bs.skip_bits(sps.log2_max_pic_order_cnt_lsb_minus4_ + 4);
        const auto& sets = sps.short_term_ref_pic_sets_;
        if (!bs.read_bit()) {
          if (!sets.empty() && bs.read_bit()) {  // predicted from an earlier set
            const uint32_t back = bs.read_ue() + 1;
            if (back > sets.size()) throw spoilt_t{};
            bs.read_bit();
            bs.read_ue();
            const auto& ref = sets[sets.size() - back];
            for (size_t j = 0; j <= ref.delta_poc_s0_.size() + ref.delta_poc_s1_.size(); ++j) {
              if (bs.read_bit())
                ++used;
              else
                bs.read_bit();
            }
          } else {
            const uint32_t negative = bs.read_ue(), positive = bs.read_ue();
            if (negative > 16 || positive > 16) throw spoilt_t{};
            for (uint32_t i = 0; i < negative + positive; ++i) {
              bs.read_ue();
              used += bs.read_bit();
            }
          }
        } else if (sets.size() > 1) {
          const uint64_t index = bs.read_bits(ceil_log2(sets.size()));
          if (index >= sets.size()) throw spoilt_t{};
          for (bool u : sets[index].used_by_curr_pic_s0_) used += u;
          for (bool u : sets[index].used_by_curr_pic_s1_) used += u;
        } else if (sets.size() == 1) {
          for (bool u : sets[0].used_by_curr_pic_s0_) used += u;
          for (bool u : sets[0].used_by_curr_pic_s1_) used += u;
        }
        if (sps.long_term_ref_pics_present_flag_) {
          if (sps.num_long_term_ref_pics_sps_ > 0) return true;
          const uint32_t pictures = bs.read_ue();
          if (pictures > 32) throw spoilt_t{};
          for (uint32_t i = 0; i < pictures; ++i) {
            bs.skip_bits(sps.log2_max_pic_order_cnt_lsb_minus4_ + 4);
            used += bs.read_bit();
            if (bs.read_bit()) bs.read_ue();
          }
        }
        if (sps.sps_temporal_mvp_enabled_flag_) temporal_mvp = bs.read_bit();
      }
      bool sao = false;
      if (sps.sample_adaptive_offset_enabled_flag_) {
        sao = bs.read_bit();
        if (chroma) sao = bs.read_bit() || sao;
      }
      if (p || b) {
        uint32_t l0 = pps.num_ref_idx_l0_default_active_minus1_ + 1, l1 = pps.num_ref_idx_l1_default_active_minus1_ + 1;
        if (bs.read_bit()) {
          l0 = bs.read_ue() + 1;
          if (b) l1 = bs.read_ue() + 1;
        }
        if (l0 > 16 || l1 > 16) throw spoilt_t{};
        if (pps.lists_modification_present_flag_ && used > 1) {
          if (bs.read_bit()) bs.skip_bits(uint64_t{l0} * ceil_log2(used));
          if (b && bs.read_bit()) bs.skip_bits(uint64_t{l1} * ceil_log2(used));
        }
        if (b) bs.read_bit();
        if (pps.cabac_init_present_flag_) bs.read_bit();
        if (temporal_mvp) {
          const bool from_l0 = !b || bs.read_bit();
          if ((from_l0 && l0 > 1) || (!from_l0 && l1 > 1)) bs.read_ue();
        }
        if ((pps.weighted_pred_flag_ && p) || (pps.weighted_bipred_flag_ && b)) {
          bs.read_ue();
          if (chroma) bs.read_se();
          const auto table = [&](uint32_t n) {
            std::vector<bool> luma(n), chroma_weights(n);
            for (uint32_t i = 0; i < n; ++i) luma[i] = bs.read_bit();
            if (chroma)
              for (uint32_t i = 0; i < n; ++i) chroma_weights[i] = bs.read_bit();
            for (uint32_t i = 0; i < n; ++i) {
              if (luma[i]) bs.read_se(), bs.read_se();
              if (chroma_weights[i])
                for (int j = 0; j < 4; ++j) bs.read_se();
            }
          };
          table(l0);
          if (b) table(l1);
        }
        bs.read_ue();  // five_minus_max_num_merge_cand
      }
      bs.read_se();  // slice_qp_delta
      if (pps.pps_slice_chroma_qp_offsets_present_flag_) bs.read_se(), bs.read_se();
      bool disabled = pps.pps_deblocking_filter_disabled_flag_;
      if (pps.deblocking_filter_override_enabled_flag_ && bs.read_bit()) {
        disabled = bs.read_bit();
        if (!disabled) bs.read_se(), bs.read_se();
      }
      if (pps.pps_loop_filter_across_slices_enabled_flag_ && (sao || !disabled)) bs.read_bit();
    }
    if (pps.tiles_enabled_flag_ || pps.entropy_coding_sync_enabled_flag_) {
      const uint32_t offsets = bs.read_ue();
      if (offsets > ctbs) throw spoilt_t{};
      if (offsets > 0) {
        const uint32_t bits = bs.read_ue() + 1;
        if (bits > 32) throw spoilt_t{};
        bs.skip_bits(uint64_t{offsets} * bits);
      }
    }
    if (pps.slice_segment_header_extension_present_flag_) bs.skip_bits(uint64_t{bs.read_ue()} * 8);
    if (!bs.read_bit()) throw spoilt_t{};  // byte_alignment()
    while (bs.position() % 8) bs.read_bit();
    return !bs.more_rbsp_data();  // no slice data follows the header
  } catch (const spoilt_t&) {
    return false;
  } catch (const plova::exception&) {
    return true;  // the header runs past the end of the stream
  }
}

// Passes the samples on and keeps the presentation time of each.
class timed_source_t : public plova::sample_source_t {
 public:
  explicit timed_source_t(std::unique_ptr<plova::sample_source_t> in) : in_(std::move(in)) {}
  plova::trak_t& get_trak() override { return in_->get_trak(); }
  uint64_t get_base_value() const override { return in_->get_base_value(); }
  std::optional<plova::full_sample_t> operator()() override {
    auto sample = (*in_)();
    if (sample) {
      times_.push_back(static_cast<int64_t>(dts_) + sample->composition_offset_);
      dts_ += sample->duration_;
    }
    return sample;
  }
  const std::vector<int64_t>& times() const { return times_; }

 private:
  std::unique_ptr<plova::sample_source_t> in_;
  uint64_t dts_ = 0;
  std::vector<int64_t> times_;
};

// Whether the decoded pictures are those of every access unit but the last one.
bool only_last_missing(const std::vector<int64_t>& unit_times, std::vector<int64_t> decoded) {
  if (unit_times.size() != decoded.size() + 1 || decoded.empty()) return false;
  std::vector<int64_t> expected(unit_times.begin(), unit_times.end() - 1);
  std::sort(expected.begin(), expected.end());
  std::sort(decoded.begin(), decoded.end());
  const int64_t offset = decoded.front() - expected.front();
  for (size_t i = 0; i < expected.size(); ++i)
    if (decoded[i] != expected[i] + offset) return false;
  return true;
}

void decode(const options_t& o) {
  std::vector<uint8_t> stream;
  if (o.input == "-") {
    stream = plova::read_all(std::cin);
    if (std::cin.bad()) throw plova::exception(plova::result_stream_error, "cannot read standard input");
  } else {
    std::ifstream in(o.input, std::ios::binary);
    if (!in) throw plova::exception(plova::result_stream_error, "cannot read " + o.input + ": " + strerror(errno));
    stream = plova::read_all(in);
    if (in.bad()) throw plova::exception(plova::result_stream_error, "cannot read " + o.input);
  }
  check_stream_kind(stream, *o.codec);
  const uint32_t fourcc = *o.codec == codec_t::avc ? plova::FOURCC_avc1 : plova::FOURCC_hvc1;
  // A stream cut off so early in its last NAL unit that its header cannot be read decodes without
  // that unit, as other decoders take it.
  std::unique_ptr<plova::annexb_sample_source_t> source;
  bool cut_short = false;
  try {
    source = std::make_unique<plova::annexb_sample_source_t>(stream, fourcc);
  } catch (const plova::exception&) {
    const std::exception_ptr fault = std::current_exception();
    const uint8_t* last_unit = nullptr;
    plova::for_each_nal_unit(stream.data(), stream.data() + stream.size(),
                             [&](const uint8_t* s, const uint8_t*) { last_unit = s; });
    if (!last_unit) std::rethrow_exception(fault);
    // Only a unit that reads once it goes on was cut short; one whose header is spoilt is the
    // stream's own fault, and the picture it held is lost.
    try {
      std::vector<uint8_t> longer = stream;
      longer.insert(longer.end(), 64, 0xff);
      plova::annexb_sample_source_t probe(std::move(longer), fourcc);
    } catch (const plova::exception&) {
      std::rethrow_exception(fault);
    }
    size_t at = static_cast<size_t>(last_unit - stream.data()) - 3;
    while (at > 0 && stream[at - 1] == 0) --at;
    stream.resize(at);
    try {
      source = std::make_unique<plova::annexb_sample_source_t>(stream, fourcc);
    } catch (const plova::exception&) {
      std::rethrow_exception(fault);  // the stream's own fault, not its end's
    }
    cut_short = true;
  }
  const avc_stream_facts_t facts =
      *o.codec == codec_t::avc ? avc_stream_facts(stream) : avc_stream_facts_t{0, hevc_last_slice_header_cut(stream)};
  const uint64_t second_fields = facts.second_fields;
  const bool last_header_cut = facts.last_slice_header_cut;
  stream = {};
  const uint64_t total = source->sample_count() - second_fields;
  const auto& in_entry =
      dynamic_cast<const plova::video_sample_entry_t&>(plova::get_sample_entry(source->get_trak(), 1));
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

  plova::log_context_t log(adapter_log_level(o));
  plova::plugin_context_t context(log);
  progress_t progress(total);
  uint64_t count = 0;
  bool last_unit_lost = false;
  {
    auto timed = std::make_unique<timed_source_t>(std::move(source));
    const timed_source_t& units = *timed;
    std::unique_ptr<plova::sample_source_t> upstream = std::move(timed);
    auto decoder = factory->create(context, std::move(upstream), plova::plugin_options_t("zovoro-tool"));
    plova::video::y4m_writer_t y4m(output.stream(), rate);
    std::vector<int64_t> decoded;
    for (;;) {
      const plova::video::frame_t frame = (*decoder)();
      if (frame.empty()) break;
      y4m.write(frame);
      decoded.push_back(static_cast<int64_t>(frame.pts_));
      progress.update(++count);
    }
    last_unit_lost = second_fields == 0 && last_header_cut && count + 1 == total && only_last_missing(units.times(), decoded);
  }
  if (count == 0) throw plova::exception(plova::result_stream_error, "the decoder produced no picture");
  if (count < total && !last_unit_lost)
    throw plova::exception(plova::result_stream_error,
                           "decoded " + std::to_string(count) + " of " + std::to_string(total) + " pictures");
  output.commit();
  progress.finish();
  if (cut_short)
    std::cerr << "zovoro-tool: warning: the stream ends inside the header of its last NAL unit, which was left out\n";
  if (last_unit_lost)
    std::cerr << "zovoro-tool: warning: the last access unit gave no picture; the stream may end inside it ("
              << count << " of " << total << " pictures)\n";
  report(o, progress, count);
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
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << usage_text;
    return 0;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, remove_pending_and_die);
  try {
    options_t o = parse_options(argc, argv);
    o.report_to_stderr = is_standard_output(o.output);
    quiet_device_client(o);
    if (o.command == "encode")
      encode(o);
    else
      decode(o);
    return 0;
  } catch (...) {
    report_failure();
  }
  return 1;
}
