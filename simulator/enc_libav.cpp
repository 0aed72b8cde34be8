// The encoder cores: libavcodec with libx264, libx265 and libsvtav1, and the canned core of
// the synthetic mode.
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "enc_engine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace zsim {

namespace {

std::string av_error(int rc) {
  // The buffer has the size the library names for its longest message and starts zeroed; the text
  // is copied into the returned string, so callers may hold on to it.
  char b[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, b, sizeof b);
  return b;
}

const char* profile_name(uint32_t codec, int profile, bool ten_bit) {
  if (codec == 0) {
    // Ten-bit samples override the profile in the block, because baseline, main and high cannot
    // carry them. A null result leaves the profile option unset and the choice to the codec.
    if (ten_bit) return "high10";
    switch (profile) {
      case 1: return "baseline";
      case 2: return "main";
      case 4: return "high";
      case 5: return "high10";
      default: return nullptr;
    }
  }
  if (codec == 1) return ten_bit || profile == 2 ? "main10" : "main";
  return nullptr;
}

// The AV1 encoder library's set-up and tear-down share state across its encoders: sessions
// opening and closing side by side take turns.
std::mutex& av1_setup_mutex() {
  // Built on first use and shared by every session; both avcodec_open2 and avcodec_free_context
  // run under it when the codec is 4.
  static std::mutex m;
  return m;
}

// AV1 levels as the block carries them: major x 10 + minor, 2.0 to 7.3.
bool av1_level(int level) { return level / 10 >= 2 && level / 10 <= 7 && level % 10 <= 3; }

// Reads the bits of a sequence header up to seq_tier[0].
struct BitReader {
  const uint8_t* p;
  size_t bits;
  size_t at = 0;
  // Cleared by the first read past the end and not set again. Reads return 0 from then on, so a
  // caller can run through a whole header and check once.
  bool ok = true;
  uint64_t get(unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at >= bits) {
        ok = false;
        return 0;
      }
      // Bits come most significant first: with at = 10 this takes byte 1 and shifts it right by 5.
      v = v << 1 | ((p[at / 8] >> (7 - at % 8)) & 1);
      ++at;
    }
    return v;
  }
  void uvlc() {
    unsigned zeros = 0;
    while (ok && !get(1)) ++zeros;
    // The code is a run of zeros, a one, then as many value bits as there were zeros: 00101 takes
    // five bits. The value is dropped; only the position matters. The ok test in the loop above
    // ends it on truncated data, where get keeps returning 0.
    if (zeros < 32) get(zeros);
  }
};

// Sets seq_tier[0] to 1 in every sequence header OBU of data (low-overhead form, every OBU with
// its size) whose first operating point has a level of 4.0 or more; the codec writes main tier
// whatever it is told.
void set_high_tier(std::vector<uint8_t>& data) {
  for (size_t i = 0; i < data.size();) {
    const uint8_t h = data[i];
    // The OBU header is one byte, plus an extension byte when bit 2 is set. Bit 1 says that a size
    // field follows; without it the next OBU cannot be found, so the walk stops there.
    size_t p = i + 1 + ((h >> 2) & 1);
    uint64_t size = 0;
    if (!(h & 2)) return;
    for (unsigned k = 0; p < data.size() && k < 8; ++k) {
      // The size comes in groups of seven bits, lowest first, with the top bit meaning that more
      // follow: 0x8A 0x01 is 10 + (1 << 7) = 138. Eight bytes at most are read.
      size |= uint64_t(data[p] & 0x7F) << (7 * k);
      if (!(data[p++] & 0x80)) break;
    }
    // Compared by subtraction, after p is known to be within the data, so that a huge size cannot
    // wrap the sum and pass.
    if (p > data.size() || size > data.size() - p) return;
    if (((h >> 3) & 0xF) == 1) {
      BitReader r{data.data() + p, size_t(size) * 8};
      r.get(3);  // seq_profile
      r.get(1);  // still_picture
      if (!r.get(1)) {  // reduced_still_picture_header: no tier
        bool decoder_model = false;
        if (r.get(1)) {  // timing_info_present_flag
          r.get(64);
          if (r.get(1)) r.uvlc();
          decoder_model = r.get(1);
          // The decoder model fields are 5 + 32 + 5 + 5 bits. They have to be skipped exactly,
          // since the tier bit is found by position alone.
          if (decoder_model) r.get(47);
        }
        r.get(1);   // initial_display_delay_present_flag
        r.get(5);   // operating_points_cnt_minus_1
        r.get(12);  // operating_point_idc[0]
        // Level index 8 is level 4.0, and the tier bit exists only above index 7; setting a bit
        // for a lower level would overwrite another field. Without timing info the reads add up to
        // 29 bits, so the tier is in byte 3 under mask 0x04.
        if (r.get(5) > 7 && r.ok && r.at < r.bits) data[p + r.at / 8] |= uint8_t(0x80 >> (r.at % 8));
      }
    }
    i = p + size;
  }
}

class LibavCore : public EncoderCore {
  // Codec timestamps count up from 0, so -1 cannot belong to a real picture.
  static constexpr int64_t kPrimer = -1;

 public:
  // quick selects the faster set-up CannedCore uses for its two pictures: no B pictures, automatic
  // threading and, for AV1, a low-delay structure.
  LibavCore(uint32_t codec, bool quick) : codec_(codec), quick_(quick) {}
  ~LibavCore() override {
    // Closing the AV1 encoder before its end of stream never returns; drain it first.
    if (ctx_ && avcodec_is_open(ctx_) && !flushed_ && pkt_) {
      std::vector<CodedPacket> rest;
      std::string why;
      drain(rest, why);
    }
    {
      // A default-constructed lock holds nothing, so the other codecs pass without waiting.
      std::unique_lock<std::mutex> turn;
      if (codec_ == 4) turn = std::unique_lock<std::mutex>(av1_setup_mutex());
      avcodec_free_context(&ctx_);
    }
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
  }

  bool open(const EncoderSettings& s, const PlaneLayout& layout, std::vector<uint8_t>& header,
            std::string& why) override {
    layout_ = layout;
    const char* name = codec_ == 0 ? "libx264" : codec_ == 1 ? "libx265" : "libsvtav1";
    const AVCodec* c = avcodec_find_encoder_by_name(name);
    if (!c) {
      why = std::string(name) + " is not available in this libavcodec";
      return false;
    }
    ctx_ = avcodec_alloc_context3(c);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    // On this and the later failures the members stay as they are; the destructor releases
    // whatever was allocated and drains only a context that was really opened.
    if (!ctx_ || !frame_ || !pkt_) {
      why = "out of memory";
      return false;
    }
    ten_bit_ = layout.factor == 2;
    // 4:2:0 chroma needs even dimensions, so an odd size is rounded up: 1079 rows become 1080, and
    // fill supplies the additional row.
    ctx_->width = (layout.width + 1) / 2 * 2;
    ctx_->height = (layout.height + 1) / 2 * 2;
    ctx_->pix_fmt = ten_bit_ ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    const int num = s.fps_num > 0 ? s.fps_num : 30, den = s.fps_den > 0 ? s.fps_den : 1;
    // One tick is one picture, which is why encode can use a plain counter as the timestamp. The
    // pictures' own times do not reach the codec.
    ctx_->time_base = AVRational{den, num};
    ctx_->framerate = AVRational{num, den};
    // The device's period lives in avcIdrPeriod for AVC with refresh types 1 and 2.
    const int period = codec_ == 0 && s.avc_idr_period > 0 ? s.avc_idr_period : s.intra_period;
    ctx_->gop_size = period > 0 ? period : 100000;  // 0: key pictures only when forced
    if (s.gop_low_delay || s.low_delay || quick_) ctx_->max_b_frames = 0;
    // The global header flag puts the parameter sets into extradata, from which header is filled
    // below. The PSNR flag asks for the error sums that receive turns into psnr_y.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_PSNR;
    // One thread per session: sessions run side by side, and a run codes the same bytes each time.
    ctx_->thread_count = quick_ ? 0 : 1;
    if (s.rate_control && s.bitrate > 0) {
      ctx_->bit_rate = s.bitrate;
      if (s.vbv_ms > 0 && codec_ != 4) {
        // Multiplied in 64 bits: 8,000,000 bit/s over 500 ms is 4,000,000,000 before the division,
        // too much for an int, and 4,000,000 bits after it.
        ctx_->rc_buffer_size = static_cast<int>(int64_t(s.bitrate) * s.vbv_ms / 1000);
        ctx_->rc_max_rate = s.vbv_max_rate ? s.vbv_max_rate : s.bitrate;
      }
    }
    if (s.color_desc) {
      ctx_->color_primaries = static_cast<AVColorPrimaries>(s.color_primaries);
      ctx_->color_trc = static_cast<AVColorTransferCharacteristic>(s.color_trc);
      ctx_->colorspace = static_cast<AVColorSpace>(s.color_space);
    }
    ctx_->color_range = s.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (s.aspect_w && s.aspect_h) ctx_->sample_aspect_ratio = AVRational{int(s.aspect_w), int(s.aspect_h)};

    AVDictionary* o = nullptr;
    const bool constant_q = !(s.rate_control && s.bitrate > 0);
    // A QP outside 1 to 51, including the default 0, becomes 27. Only the constant-quality paths
    // use it, in AV1 also as the base of the crf.
    const int qp = s.intra_qp > 0 && s.intra_qp <= 51 ? s.intra_qp : 27;
    if (const char* p = profile_name(codec_, s.profile, ten_bit_)) av_dict_set(&o, "profile", p, 0);
    std::string params;
    if (codec_ == 0) {
      av_dict_set(&o, "preset", quick_ ? "ultrafast" : "veryfast", 0);
      av_dict_set(&o, "forced-idr", "1", 0);
      if (s.level >= 10 && s.level <= 62) ctx_->level = s.level;
      if (constant_q) av_dict_set_int(&o, "qp", qp, 0);
      if (s.entropy_coding_mode == 0) av_dict_set(&o, "coder", "cavlc", 0);
    } else if (codec_ == 1) {
      av_dict_set(&o, "preset", "ultrafast", 0);
      av_dict_set(&o, "forced-idr", "1", 0);
      params = "info=0:pools=none:frame-threads=1:log-level=error:open-gop=0";
      if (s.level >= 10 && s.level <= 62) {
        char b[48];
        // The block carries the level times ten, so 51 is written as 5.1.
        snprintf(b, sizeof b, ":level-idc=%d.%d", s.level / 10, s.level % 10);
        params += b;
      }
      if (s.tier) params += ":high-tier=1";
      if (constant_q) params += ":qp=" + std::to_string(qp);
      av_dict_set(&o, "x265-params", params.c_str(), 0);
    } else {
      // This encoder forces key pictures only in its constant-quality modes, so a bit rate
      // becomes a quality level of about that rate.
      ctx_->bit_rate = 0;
      ctx_->rc_buffer_size = 0;
      ctx_->rc_max_rate = 0;
      // Stretches the 0 to 51 scale to this encoder's 0 to 63: the default 27 gives 33.
      int crf = std::min(63, qp * 63 / 51);
      if (!constant_q) {
        // Bits per pixel of one picture: 4 Mbit/s for 1920x1080 at 30 pictures a second is about
        // 0.064, which selects 38 below.
        const double bpp = double(s.bitrate) * den / num / (double(ctx_->width) * ctx_->height);
        crf = bpp >= 0.3 ? 20 : bpp >= 0.15 ? 26 : bpp >= 0.08 ? 32 : bpp >= 0.04 ? 38 : 45;
      }
      av_dict_set_int(&o, "crf", crf, 0);
      av_dict_set(&o, "preset", "12", 0);
      // The sequence header carries the level and tier the block asks for.
      if (av1_level(s.level)) ctx_->level = s.level;
      // Only levels from 4.0 up have a high tier. The flag makes open patch the header and receive
      // patch each packet, so that the two agree.
      high_tier_ = s.tier == 1 && av1_level(s.level) && s.level >= 40;
      // The canned pictures come from a low-delay run: no hidden frames, one packet each.
      av_dict_set(&o, "svtav1-params", quick_ ? "pred-struct=1" : "lp=1:enable-force-key-frames=1", 0);
    }
    int rc = 0;
    {
      std::unique_lock<std::mutex> turn;
      if (codec_ == 4) turn = std::unique_lock<std::mutex>(av1_setup_mutex());
      rc = avcodec_open2(ctx_, c, &o);
    }
    av_dict_free(&o);
    if (rc < 0) {
      why = std::string(name) + " refused the settings: " + av_error(rc);
      return false;
    }
    header.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    if (high_tier_) set_high_tier(header);
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    // This one frame is reused for every picture, so its size and format must be set before the
    // buffer is allocated.
    if (av_frame_get_buffer(frame_, 0) < 0) {
      why = "out of memory";
      return false;
    }
    return true;
  }

  bool encode(const ReceivedFrame& f, std::vector<CodedPacket>& out, std::string& why) override {
    // The codec may still hold a reference to the previous picture's buffer; this gives the frame
    // a buffer of its own before fill overwrites the samples.
    if (av_frame_make_writable(frame_) < 0) {
      why = "out of memory";
      return false;
    }
    fill(f);
    frame_->pts = next_;
    frame_->pict_type = f.record.force_idr() ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Stored before sending, since receive looks the time up by codec timestamp. A refused picture
    // takes its entry and its count back below, but its number is not used again.
    times_[next_++] = f.record.pts;
    ++delayed_;
    const int rc = avcodec_send_frame(ctx_, frame_);
    if (rc < 0) {
      --delayed_;
      times_.erase(next_ - 1);
      why = "the encoder refused the picture: " + av_error(rc);
      return false;
    }
    // Fetching every ready packet after each picture keeps the codec's output empty, so the next
    // send is not turned away for unread packets.
    return receive(out, why);
  }

  bool drain(std::vector<CodedPacket>& out, std::string& why) override {
    if (flushed_) return true;
    // Set before anything is sent, so a second call, such as the one in the destructor, returns at
    // once even if this one fails.
    flushed_ = true;
    // The AV1 encoder never ends a stream without a picture: give it one that codes to nothing
    // of ours (its packet is dropped below).
    if (codec_ == 4 && next_ == 0 && av_frame_make_writable(frame_) >= 0) {
      for (int p = 0; p < 3; ++p)
        memset(frame_->data[p], 0, size_t(frame_->linesize[p]) * (p ? ctx_->height / 2 : ctx_->height));
      frame_->pts = kPrimer;
      frame_->pict_type = AV_PICTURE_TYPE_NONE;
      (void)avcodec_send_frame(ctx_, frame_);
    }
    // A null frame marks the end of the stream; the codec then gives out the pictures it was
    // holding, which receive collects.
    const int rc = avcodec_send_frame(ctx_, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) {
      why = av_error(rc);
      return false;
    }
    return receive(out, why);
  }

  unsigned delayed() const override { return delayed_; }

 private:
  // The picture as the codec wants it: planar 4:2:0, even size, samples in the low bits.
  void fill(const ReceivedFrame& f) {
    const PlaneLayout& L = f.layout;
    // The frame's bytes per sample must match the layout given to open, because the destination
    // format was fixed from that one.
    const unsigned fb = L.factor;
    std::vector<uint8_t> row;
    for (unsigned p = 0; p < 3; ++p) row.reserve(L.line[p]);
    const int cw = ctx_->width / 2, ch = ctx_->height / 2;
    auto sample = [&](const uint8_t* r, size_t i) -> uint16_t {
      // Two-byte samples are put together low byte first.
      return fb == 2 ? uint16_t(r[2 * i] | r[2 * i + 1] << 8) : r[i];
    };
    // MSB-aligned 10-bit (semi-planar 16-bit samples) comes down to the low bits.
    const unsigned shift = (!L.planar && fb == 2) ? 6 : 0;
    auto put = [&](uint8_t* dst, size_t i, uint16_t v) {
      v = static_cast<uint16_t>(v >> shift);
      if (fb == 2) {
        reinterpret_cast<uint16_t*>(dst)[i] = v;
      } else {
        dst[i] = static_cast<uint8_t>(v);
      }
    };
    auto src_row = [&](unsigned p, int r) {
      // One buffer serves all rows, so the returned pointer is good only until the next src_row
      // call.
      row.resize(L.line[p]);
      const uint32_t last = L.rows[p] ? L.rows[p] - 1 : 0;
      // Rows past the end repeat the last one: with 1079 luma rows, row 1079 is read from row
      // 1078.
      f.row(p, std::min<uint32_t>(static_cast<uint32_t>(r), last), row.data());
      return row.data();
    };
    const size_t yw = L.line[0] / fb;
    for (int r = 0; r < ctx_->height; ++r) {
      const uint8_t* s = src_row(0, r);
      uint8_t* d = frame_->data[0] + size_t(r) * frame_->linesize[0];
      // Columns are clamped in the same way, to the number of samples the line holds.
      for (int x = 0; x < ctx_->width; ++x) put(d, x, sample(s, std::min<size_t>(x, yw - 1)));
    }
    for (int r = 0; r < ch; ++r) {
      uint8_t* du = frame_->data[1] + size_t(r) * frame_->linesize[1];
      uint8_t* dv = frame_->data[2] + size_t(r) * frame_->linesize[2];
      if (L.planar) {
        for (unsigned p = 1; p < 3; ++p) {
          const uint8_t* s = src_row(p, r);
          const size_t w = L.line[p] / fb;
          for (int x = 0; x < cw; ++x) put(p == 1 ? du : dv, x, sample(s, std::min<size_t>(x, w - 1)));
        }
      } else {
        const uint8_t* s = src_row(1, r);
        // Semi-planar chroma interleaves U and V in one plane: a 3840-byte line of two-byte
        // samples holds 960 pairs, with U at 2i and V at 2i + 1.
        const size_t pairs = L.line[1] / fb / 2;
        for (int x = 0; x < cw; ++x) {
          const size_t i = std::min<size_t>(x, pairs - 1);
          put(du, x, sample(s, 2 * i));
          put(dv, x, sample(s, 2 * i + 1));
        }
      }
    }
  }

  bool receive(std::vector<CodedPacket>& out, std::string& why) {
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_, pkt_);
      // Neither result is an error: the codec wants more input, or has given out everything after
      // a drain.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) {
        why = "the encoder failed: " + av_error(rc);
        return false;
      }
      // Skipped before the bookkeeping below, because the primer was counted neither in times_ nor
      // in delayed_.
      if (pkt_->pts == kPrimer) {
        av_packet_unref(pkt_);
        continue;
      }
      CodedPacket p;
      p.data.assign(pkt_->data, pkt_->data + pkt_->size);
      if (high_tier_) set_high_tier(p.data);
      p.key = pkt_->flags & AV_PKT_FLAG_KEY;
      // Packets may come out in coding order when there are B pictures, so the time is found by
      // timestamp, not by position. A packet without an entry keeps pts 0.
      auto t = times_.find(pkt_->pts);
      if (t != times_.end()) {
        p.pts = t->second;
        times_.erase(t);
      }
      // A first guess from the key flag, used when the codec attaches no quality data; the picture
      // type in that data replaces it.
      p.frame_type = p.key ? 0 : 1;
      size_t n = 0;
      const uint8_t* q = av_packet_get_side_data(pkt_, AV_PKT_DATA_QUALITY_STATS, &n);
      if (q && n >= 5) {
        // The first four bytes are the quality, low byte first, scaled by FF_QP2LAMBDA (118): 3186
        // gives QP 27.
        p.avg_qp = (uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24) /
                   FF_QP2LAMBDA;
        switch (q[4]) {
          case AV_PICTURE_TYPE_I: p.frame_type = 0; break;
          case AV_PICTURE_TYPE_B: p.frame_type = 2; break;
          case AV_PICTURE_TYPE_P: p.frame_type = 1; break;
          default: break;
        }
        // Byte 5 counts the error sums; the first, for luma, takes bytes 8 to 15, hence the
        // minimum length of 16.
        if (n >= 16 && q[5] >= 1) {
          uint64_t sse = 0;
          for (int i = 0; i < 8; ++i) sse |= uint64_t(q[8 + i]) << (8 * i);
          const double peak = ten_bit_ ? 1023.0 : 255.0;
          const double samples = double(ctx_->width) * ctx_->height;
          // A mean squared error of 6.5025 on 8-bit samples is 65025 / 6.5025 = 10000, or 40 dB,
          // stored as 40000. No error at all would be infinite, so it takes the largest value the
          // 16-bit field can hold.
          const double db = sse ? 10.0 * std::log10(peak * peak * samples / double(sse)) : 65.535;
          p.psnr_y = static_cast<uint16_t>(std::clamp(db * 1000.0, 0.0, 65535.0));
        }
      }
      // The key flag has the last word, so a key packet is type 0 whatever the quality data said.
      if (p.key) p.frame_type = 0;
      if (delayed_) --delayed_;
      out.push_back(std::move(p));
      av_packet_unref(pkt_);
    }
  }

  uint32_t codec_;
  bool quick_;
  bool ten_bit_ = false;
  bool high_tier_ = false;
  PlaneLayout layout_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int64_t next_ = 0;
  bool flushed_ = false;
  std::map<int64_t, int64_t> times_;  // codec pts -> the picture's own time
  // Raised by encode for each accepted picture and lowered by receive for each packet handed out.
  unsigned delayed_ = 0;
};

// Codes one key and one following picture at open; every picture then gets a copy of one of
// them, so that the host side can be measured without the cost of coding.
class CannedCore : public EncoderCore {
 public:
  explicit CannedCore(uint32_t codec) : codec_(codec) {}

  bool open(const EncoderSettings& s, const PlaneLayout& layout, std::vector<uint8_t>& header,
            std::string& why) override {
    // Lives only for this call: its header and packets are copied out, and no codec stays open
    // while the session runs.
    LibavCore real(codec_, true);
    if (!real.open(s, layout, header, why)) return false;
    ReceivedFrame black;
    black.layout = layout;
    auto zeros = std::make_shared<const std::vector<uint8_t>>(layout.total(), 0);
    uint64_t at = 0;
    for (unsigned p = 0; p < 3; ++p) {
      // The planes are consecutive slices of one shared zero buffer; an empty plane, such as the
      // third in a semi-planar layout, gets no piece.
      if (layout.size(p)) black.planes[p].push_back({zeros, at, layout.size(p)});
      at += layout.size(p);
    }
    std::vector<CodedPacket> got;
    black.record.force_type = true;
    // Forced to IDR so that the first packet can stand alone; the second picture is sent unforced
    // to get an ordinary following one.
    black.record.type = 3;
    if (!real.encode(black, got, why)) return false;
    black.record.force_type = false;
    black.record.pts = 1;
    if (!real.encode(black, got, why) || !real.drain(got, why)) return false;
    if (got.empty()) {
      why = "the encoder gave no packet";
      return false;
    }
    key_ = got.front();
    // If the codec gave just one packet, it answers for both kinds.
    inter_ = got.size() > 1 ? got[1] : got.front();
    const int period = codec_ == 0 && s.avc_idr_period > 0 ? s.avc_idr_period : s.intra_period;
    period_ = period > 0 ? static_cast<uint64_t>(period) : 0;
    return true;
  }

  bool encode(const ReceivedFrame& f, std::vector<CodedPacket>& out, std::string&) override {
    // With a period of 30, pictures 0, 30 and 60 are key. A forced IDR at picture 10 restarts the
    // count, which moves the next one to picture 40.
    const bool key = count_ == 0 || f.record.force_idr() || (period_ && count_ % period_ == 0);
    if (f.record.force_idr()) count_ = 0;
    ++count_;
    CodedPacket p = key ? key_ : inter_;
    // Time, key flag and type are set per picture; the bytes, QP and PSNR remain those of the
    // canned packet.
    p.pts = f.record.pts;
    p.key = key;
    p.frame_type = key ? 0 : 1;
    out.push_back(std::move(p));
    return true;
  }

  // Each encode call has already returned its packet, so nothing is left to give out.
  bool drain(std::vector<CodedPacket>&, std::string&) override { return true; }
  unsigned delayed() const override { return 0; }

 private:
  uint32_t codec_;
  CodedPacket key_, inter_;
  uint64_t period_ = 0, count_ = 0;
};

}  // namespace

std::unique_ptr<EncoderCore> make_libav_core(uint32_t codec, bool canned) {
  static std::once_flag quiet;
  // The log level is global to the process, so it is set once, however many sessions create cores.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  if (canned) return std::make_unique<CannedCore>(codec);
  return std::make_unique<LibavCore>(codec, false);
}

}  // namespace zsim
