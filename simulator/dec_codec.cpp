/*
 * Turns H.264 or H.265 access units into decoder replies: picture bytes in the layout the session
 * asked for, followed by a trailer. make_picture_decoder chooses between libavcodec and canned
 * pictures, and either decoder passes its planes and metadata to its own ReplyBuilder, which
 * crops, converts and appends to the caller's list. A unit that is damaged or refused gives no
 * picture but raises a count that the next picture's trailer carries. Nothing here locks, so a
 * decoder must be used by one thread at a time.
 */
#include "dec_codec.h"

#include <algorithm>
#include <cstring>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "wire.h"

namespace zsim {

namespace {

void put64(uint8_t* p, size_t at, uint64_t v) {
  put32(p, at, uint32_t(v));
  put32(p, at + 4, uint32_t(v >> 32));
}

void put_trailer(uint8_t* t, const StreamInfo& g, const ReplyBuilder::Meta& m) {
  // Cleared first, so fields not set below read as zero; with left and top at zero the crop
  // rectangle covers the whole picture.
  memset(t, 0, trailer::size);
  put16(t, trailer::crop_right, g.width);
  put16(t, trailer::crop_bottom, g.height);
  // The host keeps packet offsets within 32 bits (plus one packet): so does the card.
  put64(t, trailer::frame_offset, m.offset & 0xFFFFFFFFull);
  put16(t, trailer::width, g.width);
  put16(t, trailer::height, g.height);
  t[trailer::pict_type] = m.pict_type;
  t[trailer::frames_dropped] = m.dropped;
  t[trailer::has_b_frames] = m.has_b_frames;
  t[trailer::pkt_delay] = m.pkt_delay;
}

// One row of samples from the decoder's depth to the output's: 8-bit rows copy, deeper rows
// stay 16-bit (semi-planar 16-bit output keeps its samples in the high bits) or round to 8 bits.
void convert_row(const uint8_t* src, unsigned n, unsigned depth, unsigned out_bytes, bool msb,
                 uint8_t* dst, size_t dst_step) {
  // dst_step counts output samples, not bytes: 1 fills a plane, 2 fills every other place of an
  // interleaved chroma row.
  if (depth <= 8) {
    if (dst_step == 1) {
      memcpy(dst, src, n);
    } else {
      for (unsigned i = 0; i < n; ++i) dst[i * dst_step] = src[i];
    }
    return;
  }
  // Source and planar 16-bit output both hold little-endian samples in the low bits, so the row
  // can be copied whole.
  if (out_bytes == 2 && !msb && dst_step == 1) {
    memcpy(dst, src, 2 * size_t(n));
    return;
  }
  const unsigned shift = depth - 8;
  for (unsigned i = 0; i < n; ++i) {
    unsigned v = unsigned(src[2 * i]) | unsigned(src[2 * i + 1]) << 8;
    if (out_bytes == 1) {
      // Rounds to nearest. From 10 bits the shift is 2: 514 gives 516 >> 2 = 129, while 1023 would
      // give 256 and is held at 255.
      dst[i * dst_step] = uint8_t(std::min(255u, (v + (1u << (shift - 1))) >> shift));
    } else {
      // Moves the sample to the top of its 16 bits: a 10-bit 1023 is shifted by 6 and becomes
      // 0xFFC0.
      if (msb) v <<= 16 - depth;
      dst[i * dst_step * 2] = uint8_t(v);
      dst[i * dst_step * 2 + 1] = uint8_t(v >> 8);
    }
  }
}

}  // namespace

// The frame rate is rounded to a whole number: 30000/1001 gives (30000 + 500) / 1001 = 30. A zero
// denominator gives 0.
ReplyBuilder::ReplyBuilder(const DecoderSettings& s)
    : out_(s.out[0]),
      frame_rate_(static_cast<uint16_t>(
          s.fps_den ? std::min<uint64_t>((uint64_t(s.fps_num) + s.fps_den / 2) / s.fps_den, 65535) : 0)) {}

StreamInfo ReplyBuilder::geometry_for(unsigned width, unsigned height, unsigned depth) const {
  const unsigned f = depth > 8 && !out_.force_8bit ? 2 : 1;
  const bool semi = out_.semi_planar == 1;
  StreamInfo g;
  g.width = static_cast<uint16_t>(width);
  g.height = static_cast<uint16_t>(height);
  g.transfer_width = static_cast<uint16_t>(line_bytes(width, f));
  g.transfer_height = static_cast<uint16_t>(height);
  // Bit 0 means two bytes per sample and 2 is added for semi-planar, so 10-bit semi-planar is 3.
  // picture() reads its layout back from this value.
  g.pixel_format = static_cast<uint8_t>((semi ? 2 : 0) + (f == 2 ? 1 : 0));
  g.frame_rate = frame_rate_;
  return g;
}

void ReplyBuilder::picture(const Planes& p, const Meta& m, std::vector<DecoderReply>& out) {
  Planes src = p;
  // A caller's crop rectangle, clipped to the picture and kept on even samples.
  if (out_.crop_mode == 2) {
    const unsigned x = std::min<unsigned>(out_.crop_x & ~1u, p.width);
    const unsigned y = std::min<unsigned>(out_.crop_y & ~1u, p.height);
    // The size is cut to what is left beyond the corner: with width 176, crop_x 101 and crop_w
    // 100, x becomes 100 and w becomes 76. If nothing remains in either direction, the whole
    // picture is kept.
    const unsigned w = std::min<unsigned>(out_.crop_w, p.width - x) & ~1u;
    const unsigned h = std::min<unsigned>(out_.crop_h, p.height - y) & ~1u;
    if (w && h) {
      const unsigned bps = p.bit_depth > 8 ? 2 : 1;
      src.data[0] = p.data[0] + y * p.line[0] + x * bps;
      // Only the pointers move; nothing is copied. Chroma has half the resolution, so the even x
      // and y halve without a remainder.
      for (int c = 1; c < 3; ++c) src.data[c] = p.data[c] + y / 2 * p.line[c] + x / 2 * bps;
      src.width = w;
      src.height = h;
    }
  }
  const unsigned w = std::min(src.width, 65535u), h = std::min(src.height, 65535u);
  const StreamInfo g = geometry_for(w, h, src.bit_depth);
  if (any_ && g != last_) {
    // The geometry changes: a metadata-only reply first, read before the new pictures.
    auto marker = std::make_shared<std::vector<uint8_t>>(trailer::size);
    Meta mm = m;
    // The drop count is left to the picture that follows, so the same losses are not reported
    // twice.
    mm.dropped = 0;
    put_trailer(marker->data(), g, mm);
    out.push_back({std::move(marker), g, false});
  }
  any_ = true;
  last_ = g;

  const unsigned f = g.pixel_format & 1 ? 2 : 1;
  const bool semi = g.pixel_format >= 2;
  const size_t luma_line = g.transfer_width;
  // Semi-planar chroma interleaves both planes in one row as long as a luma row; planar chroma has
  // a shorter row for each plane.
  const size_t chroma_line = semi ? luma_line : line_bytes(w / 2, f);
  const size_t luma = luma_line * h;
  const size_t chroma = chroma_line * (h / 2);
  // The vector starts zeroed, so padding at the end of rows stays zero.
  auto bytes = std::make_shared<std::vector<uint8_t>>(luma + (semi ? chroma : 2 * chroma) + trailer::size);
  uint8_t* b = bytes->data();
  for (unsigned r = 0; r < h; ++r)
    convert_row(src.data[0] + r * src.line[0], w, src.bit_depth, f, semi, b + r * luma_line, 1);
  for (unsigned r = 0; r < h / 2; ++r) {
    for (int c = 1; c < 3; ++c) {
      const uint8_t* s = src.data[c] + r * src.line[c];
      // In semi-planar output the second chroma plane starts one sample, f bytes, after the first
      // and both advance two samples at a time.
      if (semi)
        convert_row(s, w / 2, src.bit_depth, f, true, b + luma + r * chroma_line + (c - 1) * f, 2);
      else
        convert_row(s, w / 2, src.bit_depth, f, false, b + luma + (c - 1) * chroma + r * chroma_line, 1);
    }
  }
  put_trailer(b + bytes->size() - trailer::size, g, m);
  out.push_back({std::move(bytes), g, true});
}

namespace {

// libavcodec's H.264 or H.265 decoder.
class LibavDecoder final : public PictureDecoder {
 public:
  LibavDecoder(const DecoderSettings& settings) : builder_(settings) {}
  ~LibavDecoder() override {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }

  // Must succeed before decode is called. An empty string means success; after a failure the
  // destructor frees whatever was allocated.
  std::string open(uint32_t codec) {
    const AVCodec* c = avcodec_find_decoder(codec == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!c) return "libavcodec has no decoder for codec " + std::to_string(codec);
    ctx_ = avcodec_alloc_context3(c);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!ctx_ || !pkt_ || !frame_) return "out of memory";
    // One thread: sessions decode side by side, and frame threads would only add delay.
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, c, nullptr) < 0) return "the decoder does not open";
    return {};
  }

  void decode(const AccessUnit& au, std::vector<DecoderReply>& out) override {
    if (au.bytes.empty()) return;
    // The key travels through the decoder as the timestamp, so a picture that comes out later, in
    // display order, can be matched to its packet. Keys only grow, which makes begin() the oldest
    // entry.
    const int64_t key = next_++;
    packets_[key] = {au.offset, au.damaged};
    // Packets that never give a picture (parameter sets alone, say) must not pile up.
    while (packets_.size() > kMaxHeld) packets_.erase(packets_.begin());
    if (av_new_packet(pkt_, static_cast<int>(au.bytes.size())) < 0) {
      refused(key);
      return;
    }
    memcpy(pkt_->data, au.bytes.data(), au.bytes.size());
    pkt_->pts = key;
    const int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc < 0) refused(key);
    // Taking out every ready frame now keeps the decoder able to accept the next packet. It
    // happens after a refusal too.
    receive(out);
  }

  void drain(std::vector<DecoderReply>& out) override {
    // The null packet makes the decoder give up frames held for reordering; it accepts new packets
    // only after the flush. Packets without a picture by then will not get one.
    avcodec_send_packet(ctx_, nullptr);
    receive(out);
    avcodec_flush_buffers(ctx_);
    packets_.clear();
  }

 private:
  static constexpr size_t kMaxHeld = 4096;
  static constexpr int kMaxSide = 8192;
  struct Packet {
    uint64_t offset;
    bool damaged;
  };

  void refused(int64_t key) {
    packets_.erase(key);
    ++counts_.errors;
    lost();
  }
  void lost() {
    ++counts_.dropped;
    // Stops at 255 because the trailer's field is one byte; counts_.dropped goes on counting.
    if (dropped_since_ < 255) ++dropped_since_;
  }

  void receive(std::vector<DecoderReply>& out) {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      emit(out);
      av_frame_unref(frame_);
    }
  }

  void emit(std::vector<DecoderReply>& out) {
    // A packet's entry is gone after its first picture, so a second picture from it, or one with
    // an unknown timestamp, takes the offset of the picture before.
    Packet src{last_offset_, false};
    if (auto it = packets_.find(frame_->pts); it != packets_.end()) {
      src = it->second;
      packets_.erase(it);
    }
    last_offset_ = src.offset;
    // A damaged unit was still decoded, so later pictures can refer to it; only its own picture is
    // withheld.
    if (src.damaged) {
      ++counts_.errors;
      lost();
      return;
    }
    unsigned depth = 0;
    switch (frame_->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P: depth = 8; break;
      case AV_PIX_FMT_YUV420P10LE: depth = 10; break;
      default: break;
    }
    if (!depth || frame_->width < 2 || frame_->height < 2 || frame_->width > kMaxSide ||
        frame_->height > kMaxSide) {
      // Only 4:2:0 in 8 or 10 bits, at most 8192 x 8192, comes out of this card.
      ++counts_.errors;
      lost();
      return;
    }
    // Such a picture is counted but still delivered.
    if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) ++counts_.corrupted;
    ReplyBuilder::Planes p;
    for (int c = 0; c < 3; ++c) {
      p.data[c] = frame_->data[c];
      p.line[c] = static_cast<size_t>(frame_->linesize[c]);
    }
    p.width = static_cast<unsigned>(frame_->width);
    p.height = static_cast<unsigned>(frame_->height);
    p.bit_depth = depth;
    ReplyBuilder::Meta m;
    m.offset = src.offset;
    m.pict_type = frame_->key_frame                              ? kPictKey
                  : frame_->pict_type == AV_PICTURE_TYPE_I      ? kPictI
                  : frame_->pict_type == AV_PICTURE_TYPE_B      ? kPictB
                                                                : kPictP;
    m.has_b_frames = ctx_->has_b_frames > 0;
    m.pkt_delay = static_cast<uint8_t>(std::min(ctx_->has_b_frames, 255));
    m.dropped = dropped_since_;
    builder_.picture(p, m, out);
    dropped_since_ = 0;
    ++counts_.completed;
  }

  ReplyBuilder builder_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::map<int64_t, Packet> packets_;
  int64_t next_ = 0;
  uint64_t last_offset_ = 0;
  uint8_t dropped_since_ = 0;
};

// Canned pictures at next to no cost: one per access unit, in decoding order, of the size the
// configuration names and the bit depth the stream's parameter sets announce.
class SyntheticDecoder final : public PictureDecoder {
 public:
  SyntheticDecoder(uint32_t codec, const DecoderSettings& settings)
      : codec_(codec), builder_(settings),
        width_(std::clamp<uint32_t>(settings.source_width & ~1u, 2, 8192)),
        height_(std::clamp<uint32_t>(settings.source_height & ~1u, 2, 8192)) {
    // Tests the settings and not the members, because the clamp has already raised a zero to 2. If
    // either side is missing, both are replaced.
    if (!settings.source_width || !settings.source_height) {
      width_ = 176;
      height_ = 144;
    }
  }

  void decode(const AccessUnit& au, std::vector<DecoderReply>& out) override {
    if (au.bytes.empty()) return;
    // Comes before the damage check, so even a damaged unit can change the bit depth of later
    // pictures.
    const bool key = scan(au.bytes);
    if (au.damaged) {
      ++counts_.errors;
      ++counts_.dropped;
      if (dropped_since_ < 255) ++dropped_since_;
      return;
    }
    if (planes_.empty() || planes_depth_ != depth_) make_planes();
    ReplyBuilder::Planes p;
    const size_t bps = depth_ > 8 ? 2 : 1;
    // In bytes; each chroma plane takes a quarter of it. For 176 x 144 in 8 bits that is 25344 and
    // twice 6336.
    const size_t luma = size_t(width_) * height_ * bps;
    p.data[0] = planes_.data();
    p.data[1] = planes_.data() + luma;
    p.data[2] = p.data[1] + luma / 4;
    p.line[0] = width_ * bps;
    p.line[1] = p.line[2] = width_ / 2 * bps;
    p.width = width_;
    p.height = height_;
    p.bit_depth = depth_;
    ReplyBuilder::Meta m;
    m.offset = au.offset;
    // The first picture is reported as a key picture even if the stream showed none.
    m.pict_type = key || !counts_.completed ? kPictKey : kPictP;
    m.dropped = dropped_since_;
    builder_.picture(p, m, out);
    dropped_since_ = 0;
    ++counts_.completed;
  }

  void drain(std::vector<DecoderReply>&) override {}

 private:
  // Looks for a key picture and for the sequence parameter set's profile (10-bit profiles:
  // H.264 above 109, H.265 Main 10).
  bool scan(const std::vector<uint8_t>& b) {
    bool key = false;
    for (size_t i = 0; i + 3 < b.size(); ++i) {
      // Looks for the start code 00 00 01; the loop's bound ensures that the header byte after it
      // exists. A unit without a parameter set leaves depth_ as it was.
      if (b[i] || b[i + 1] || b[i + 2] != 1) continue;
      const size_t n = i + 3;
      if (codec_ == 0) {
        const unsigned type = b[n] & 0x1F;
        if (type == 5) key = true;
        if (type == 7 && n + 1 < b.size()) depth_ = b[n + 1] > 109 ? 10 : 8;
      } else {
        const unsigned type = (b[n] >> 1) & 0x3F;
        if (type >= 16 && type <= 23) key = true;
        // The H.265 header is two bytes and one more precedes the profile, whose number is in the
        // low five bits.
        if (type == 33 && n + 3 < b.size()) depth_ = (b[n + 3] & 0x1F) == 2 ? 10 : 8;
      }
      i = n - 1;
    }
    return key;
  }

  void make_planes() {
    const size_t bps = depth_ > 8 ? 2 : 1;
    const size_t luma = size_t(width_) * height_;
    planes_.assign((luma + luma / 2) * bps, 0);
    const unsigned top = (1u << depth_) - 1;
    for (size_t i = 0; i < luma + luma / 2; ++i) {
      // Luma is a diagonal ramp that wraps, so in 8 bits column 200 of row 100 gives 300 % 256 =
      // 44. Chroma is the neutral middle value, 128 or 512.
      const unsigned v = i < luma ? unsigned((i % width_ + i / width_) % (top + 1)) : (top + 1) / 2;
      planes_[i * bps] = uint8_t(v);
      if (bps == 2) planes_[i * bps + 1] = uint8_t(v >> 8);
    }
    planes_depth_ = depth_;
  }

  uint32_t codec_;
  ReplyBuilder builder_;
  uint32_t width_, height_;
  // A planes_depth_ of 0 means that no planes have been made yet.
  unsigned depth_ = 8, planes_depth_ = 0;
  std::vector<uint8_t> planes_;
  uint8_t dropped_since_ = 0;
};

}  // namespace

// Returns null with the reason in why on failure. The decoders take 0 as H.264 and anything else
// as H.265, so other codes must be turned away here.
std::unique_ptr<PictureDecoder> make_picture_decoder(bool synthetic, uint32_t codec,
                                                   const DecoderSettings& settings, std::string& why) {
  if (codec != 0 && codec != 1) {
    why = "no decoder for codec " + std::to_string(codec);
    return nullptr;
  }
  if (synthetic) return std::make_unique<SyntheticDecoder>(codec, settings);
  auto d = std::make_unique<LibavDecoder>(settings);
  why = d->open(codec);
  if (!why.empty()) return nullptr;
  return d;
}

}  // namespace zsim
