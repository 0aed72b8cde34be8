/*
 * Derives plane layouts from the settings, decodes metadata records and assembles pictures from
 * window transfers. Without a zero-copy picture in progress, a frame transfer is read as a whole
 * copy picture. meta_window starts a zero-copy picture in zc_, later frame_window calls add its
 * start buffer and planes, and the call that completes it hands the frame over and clears zc_.
 * Planes are not copied: a picture shares the transfer buffers and lists pieces of them, from
 * which row gathers bytes on demand.
 */
#include "enc_frame.h"

#include <algorithm>
#include <cstring>

#include "device.h"
#include "wire.h"

namespace zsim {

namespace {

constexpr uint64_t kReconfigRecordBytes = 96;

// Rounds up to a multiple of 128: 1920 stays, 1921 becomes 2048.
uint32_t up128(uint64_t v) { return static_cast<uint32_t>((v + 127) / 128 * 128); }
uint16_t get16(const uint8_t* p, size_t at) { return uint16_t(p[at] | p[at + 1] << 8); }

}  // namespace

int compare_fw_api(const std::string& a, const std::string& b) {
  // A missing character counts as 0, so "6" sorts below "6a".
  auto at = [](const std::string& s, size_t i) { return static_cast<signed char>(i < s.size() ? s[i] : 0); };
  for (size_t i = 0; i < 2; ++i)
    if (at(a, i) != at(b, i)) return at(a, i) > at(b, i) ? 1 : -1;
  // The first two characters are equal from here on, so looking at `a` is enough. "6Qa" and "6Qb"
  // compare equal, while "6rc" is above "6rb".
  if (at(a, 0) <= '5') return 0;
  if (at(a, 0) == '6' && at(a, 1) <= 'q') return 0;
  if (at(a, 2) != at(b, 2)) return at(a, 2) > at(b, 2) ? 1 : -1;
  return 0;
}

size_t frame_record_size(const std::string& api) {
  // The highest version is tested first, because it would also pass the test for "6Q". "6rb" gets
  // 64 bytes, "5z" gets 56.
  if (fw_at_least(api, "6rc")) return 72;
  if (fw_at_least(api, "6Q")) return 64;
  return 56;
}

// Semi-planar chroma shares plane 1. At width 5 and one byte per sample, luma shows 5 bytes,
// planar chroma 3 per plane, and semi-planar chroma 6 in plane 1 and 0 in plane 2.
uint32_t PlaneLayout::visible_bytes(unsigned p) const {
  if (p == 0) return static_cast<uint32_t>(width) * factor;
  const uint32_t c = static_cast<uint32_t>((width + 1) / 2) * factor;
  if (planar) return c;
  return p == 1 ? 2 * c : 0;
}

uint32_t PlaneLayout::visible_rows(unsigned p) const {
  if (p == 0) return static_cast<uint32_t>(height);
  if (!planar && p == 2) return 0;
  return static_cast<uint32_t>((height + 1) / 2);
}

std::optional<FrameLayouts> frame_layouts(const EncoderSettings& s, std::string& why) {
  if (s.width < 1 || s.width > 8192 || s.height < 1 || s.height > 8192) {
    why = "picture size " + std::to_string(s.width) + "x" + std::to_string(s.height) + " outside 1..8192";
    return std::nullopt;
  }
  if (s.pixel_format > 3) {
    why = "pixel format " + std::to_string(s.pixel_format) + " is not coded";
    return std::nullopt;
  }
  PlaneLayout c;
  c.planar = s.pixel_format == 0 || s.pixel_format == 1;
  c.factor = (s.pixel_format == 1 || s.pixel_format == 3 || s.bit_depth == 10) ? 2 : 1;
  c.width = s.width;
  c.height = s.height;
  // Chroma bytes per row, with a floor of 72 samples for narrow pictures.
  const uint64_t chroma = s.width > 143 ? uint64_t((s.width + 1) / 2) * c.factor : 72ull * c.factor;
  const uint32_t L = up128(2 * chroma);
  c.line = c.planar ? std::array<uint32_t, 3>{L, up128(chroma), up128(chroma)}
                    : std::array<uint32_t, 3>{L, L, 0};
  // Heights from 128 up are rounded to even, so 135 gives 136, 68 and 68 rows; lower pictures get
  // fixed counts.
  if (s.height > 127) {
    const uint32_t h = static_cast<uint32_t>(s.height);
    c.rows = {(h + 1) / 2 * 2, (h + 1) / 2, (h + 1) / 2};
  } else {
    c.rows = {128, 64, 64};
  }
  if (!c.planar) c.rows[2] = 0;
  PlaneLayout z = c;
  // The configuration's line sizes describe the caller's own planes; they hold for copy
  // frames too (the client lays those out with the same line sizes).
  const uint32_t luma = s.luma_linesize & 0xFFFF, chr = s.chroma_linesize & 0xFFFF;
  // Only the low 16 bits count, and both must be nonzero; otherwise both layouts keep the computed
  // lines and rows.
  if (luma && chr) {
    c.line = {luma, chr, c.planar ? chr : 0};
    z.line = c.line;
    const uint32_t h = static_cast<uint32_t>(s.height);
    // Zero-copy planes drop the row padding, while the copy layout keeps its computed rows.
    z.rows = {h, h / 2, c.planar ? h / 2 : 0};
  }
  // Readers such as checksum take the visible bytes out of a buffer of one line, so a shorter line
  // would be overrun. An absent plane passes with zero on both sides.
  for (unsigned p = 0; p < 3; ++p) {
    if (c.line[p] < c.visible_bytes(p) || z.line[p] < z.visible_bytes(p)) {
      why = "line size " + std::to_string(c.line[p]) + " of plane " + std::to_string(p) +
            " below the picture width";
      return std::nullopt;
    }
  }
  return FrameLayouts{c, z};
}

std::optional<FrameRecord> parse_frame_record(const uint8_t* p, size_t len, const std::string& api) {
  if (len < frame_record_size(api)) return std::nullopt;
  FrameRecord r;
  r.pts = static_cast<int64_t>(get64(p, 8));
  r.roi_len = get32(p, 28);
  r.sei_len = get32(p, 32);
  r.reconf_len = get32(p, 36);
  r.force_type = get16(p, 40) == 1;
  r.type = get16(p, 42);
  // The older record ends at byte 56, just where these fields begin.
  if (fw_at_least(api, "6Q")) {
    r.start_len = {get16(p, 56), get16(p, 58), get16(p, 60)};
    r.inconsecutive = p[62] != 0;
  }
  return r;
}

// Skips whole pieces, then copies across borders. With 64-byte lines and pieces of 100 and 900
// bytes, row 1 takes 36 bytes from the first and 28 from the second.
void ReceivedFrame::row(unsigned p, uint32_t r, uint8_t* out) const {
  uint64_t want = uint64_t(r) * layout.line[p];
  uint64_t n = layout.line[p];
  for (const Piece& pc : planes[p]) {
    if (n == 0) break;
    if (want >= pc.len) {
      want -= pc.len;
      continue;
    }
    const uint64_t k = std::min(n, pc.len - want);
    memcpy(out, pc.buf->data() + pc.at + want, k);
    out += k;
    n -= k;
    want = 0;
  }
  if (n) memset(out, 0, n);  // the assembler never leaves a plane short; keep rows defined anyway
}

// Padding is left out, so the same visible samples give the same value under different line sizes.
uint64_t ReceivedFrame::checksum() const {
  uint64_t h = 0xcbf29ce484222325ull;
  std::vector<uint8_t> buf;
  for (unsigned p = 0; p < 3; ++p) {
    buf.resize(layout.line[p]);
    const uint32_t vis = layout.visible_bytes(p);
    for (uint32_t r = 0; r < layout.visible_rows(p); ++r) {
      row(p, r, buf.data());
      for (uint32_t i = 0; i < vis; ++i) h = (h ^ buf[i]) * 0x100000001b3ull;
    }
  }
  return h;
}

uint64_t side_data_size(const FrameRecord& r) {
  const bool any = r.reconf_len || r.roi_len || r.sei_len;
  // A lone SEI unit of 20 bytes makes 116. reconf_len counts by being nonzero, not by its value,
  // and the 64-bit sum cannot wrap.
  return (any ? kReconfigRecordBytes : 0) + uint64_t(r.roi_len) + r.sei_len;
}

std::vector<uint8_t> ReceivedFrame::sei() const {
  if (!record.sei_len) return {};
  const uint64_t at = kReconfigRecordBytes + uint64_t(record.roi_len);
  if (at + record.sei_len > side_data.size()) return {};
  return std::vector<uint8_t>(side_data.begin() + long(at), side_data.begin() + long(at + record.sei_len));
}

FrameAssembler::Result FrameAssembler::refuse(std::string why) {
  // Until new metadata arrives, the next frame transfer is then read as a copy frame.
  zc_.reset();
  Result r;
  r.status = 775;
  r.why = std::move(why);
  return r;
}

FrameAssembler::Result FrameAssembler::frame_window(std::vector<uint8_t>&& data) {
  // The pieces share ownership of this buffer, so it lives as long as a picture that uses it.
  auto buf = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  const uint64_t len = buf->size();
  if (!zc_) {
    // A copy frame: planes, record and side data in one transfer.
    const PlaneLayout& L = layouts_.copy;
    const uint64_t rec_at = L.total();
    const size_t rec_len = frame_record_size(api_);
    if (len < rec_at + rec_len)
      return refuse("frame of " + std::to_string(len) + " bytes, the layout needs " +
                    std::to_string(rec_at + rec_len));
    auto rec = parse_frame_record(buf->data() + rec_at, rec_len, api_);
    const uint64_t side = side_data_size(*rec);
    // The length check above keeps this subtraction from going below zero.
    if (side > len - rec_at - rec_len)
      return refuse("side data of " + std::to_string(side) + " bytes past the frame's end");
    auto f = std::make_shared<ReceivedFrame>();
    f->record = *rec;
    f->layout = L;
    f->side_data.assign(buf->begin() + long(rec_at + rec_len), buf->begin() + long(rec_at + rec_len + side));
    uint64_t at = 0;
    for (unsigned p = 0; p < 3; ++p) {
      // Plane 2 of a semi-planar picture has no bytes and gets no piece.
      if (L.size(p)) f->planes[p].push_back({buf, at, L.size(p)});
      at += L.size(p);
    }
    f->bytes = len;
    Result r;
    r.frame = std::move(f);
    return r;
  }
  ZeroCopy& z = *zc_;
  ReceivedFrame& f = *z.frame;
  const PlaneLayout& L = f.layout;
  const auto& sl = f.record.start_len;
  const uint64_t total_start = uint64_t(sl[0]) + sl[1] + sl[2];
  // When the metadata announced start bytes, the first transfer is the start buffer and completes
  // nothing.
  if (z.want_start) {
    if (len < total_start) return refuse("start buffer of " + std::to_string(len) + " bytes");
    z.start = buf;
    z.want_start = false;
    f.bytes += len;
    return {};
  }
  auto start_piece = [&](unsigned p, uint64_t at) {
    if (sl[p] && z.start) f.planes[p].push_back({z.start, at, sl[p]});
  };
  if (!f.record.inconsecutive) {
    // meta_window held each start length to its plane's size, so the difference cannot wrap.
    if (len < L.total() - total_start)
      return refuse("zero-copy planes of " + std::to_string(len) + " bytes, the layout needs " +
                    std::to_string(L.total() - total_start));
    // The start bytes and the transfer together are the planes back to back.
    uint64_t logical = 0;
    for (unsigned p = 0; p < 3; ++p) {
      // With 100 start bytes and planes of 80, 40 and 40, plane 0 lies wholly in the start buffer,
      // plane 1 takes 20 bytes from there and 20 from the transfer, and plane 2 begins at transfer
      // offset 20.
      uint64_t b = logical, e = logical + L.size(p);
      if (b < total_start && z.start) {
        const uint64_t k = std::min(e, total_start) - b;
        f.planes[p].push_back({z.start, b, k});
        b += k;
      }
      if (b < e) f.planes[p].push_back({buf, b - total_start, e - b});
      logical = e;
    }
    f.bytes += len;
  } else {
    unsigned p = z.next_plane;
    while (p < 3 && L.size(p) == 0) ++p;
    if (p == 3) return refuse("a plane transfer more than the layout has");
    // The transfer carries a plane without its start bytes; those lie in the start buffer, back to
    // back in plane order.
    const uint64_t need = L.size(p) - sl[p];
    if (len < need)
      return refuse("zero-copy plane " + std::to_string(p) + " of " + std::to_string(len) +
                    " bytes, the layout needs " + std::to_string(need));
    start_piece(p, uint64_t(p > 0 ? sl[0] : 0) + (p > 1 ? sl[1] : 0));
    f.planes[p].push_back({buf, 0, need});
    f.bytes += len;
    z.next_plane = p + 1;
    // Looks ahead past empty planes, so a semi-planar picture is complete after plane 1.
    unsigned q = z.next_plane;
    while (q < 3 && L.size(q) == 0) ++q;
    if (q < 3) return {};
  }
  Result r;
  // Moved out before zc_ is reset; the references z, f, L and sl must not be used after that.
  r.frame = std::move(z.frame);
  zc_.reset();
  return r;
}

FrameAssembler::Result FrameAssembler::meta_window(std::vector<uint8_t>&& data) {
  std::string pending;
  if (zc_) pending = "; the zero-copy picture before it was incomplete";
  // New metadata ends the picture before it, even if the new record is then refused.
  zc_.reset();
  const size_t rec_len = frame_record_size(api_);
  auto rec = parse_frame_record(data.data(), data.size(), api_);
  if (!rec) return refuse("metadata of " + std::to_string(data.size()) + " bytes" + pending);
  const uint64_t side = side_data_size(*rec);
  if (side > data.size() - rec_len) return refuse("side data past the metadata's end" + pending);
  const PlaneLayout& L = layouts_.zero_copy;
  // A start length above its plane's size would make the remaining length in frame_window wrap.
  for (unsigned p = 0; p < 3; ++p)
    if (rec->start_len[p] > L.size(p))
      return refuse("start length " + std::to_string(rec->start_len[p]) + " of plane " +
                    std::to_string(p) + " above the plane's size" + pending);
  const uint64_t total_start = uint64_t(rec->start_len[0]) + rec->start_len[1] + rec->start_len[2];
  if (total_start > kStartBufferBytes)
    return refuse("start lengths of " + std::to_string(total_start) + " bytes" + pending);
  zc_ = std::make_unique<ZeroCopy>();
  zc_->frame = std::make_shared<ReceivedFrame>();
  zc_->frame->record = *rec;
  zc_->frame->layout = L;
  zc_->frame->side_data.assign(data.begin() + long(rec_len), data.begin() + long(rec_len + side));
  zc_->frame->bytes = data.size();
  // Without start bytes the next transfer already carries plane data.
  zc_->want_start = total_start != 0;
  Result r;
  if (!pending.empty()) {
    // This transfer starts a picture of its own; the broken one is only reported.
    r.why = pending.substr(2);
  }
  return r;
}

}  // namespace zsim
