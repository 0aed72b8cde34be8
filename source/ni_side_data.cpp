// Encoder side data: SEI builders, reconfiguration record, side-data area.
#include "ni_side_data.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ni_bitstream.h"
#include "ni_device_api_priv.h"
#include "ni_encoder_session.h"

// Turns per-frame extras and pending session requests into the bytes placed behind a frame for the
// encoder. ni_enc_prep_aux_data runs first: it builds SEI messages in the caller's buffers, the QP
// map in the context and the change record in enc_change_params, and notes their lengths in the
// frame. ni_enc_copy_aux_data then lays the pieces out behind the frame metadata, going by those
// lengths. The session context carries state from frame to frame: HDR data to repeat, the ROI map
// and one-shot requests. The record is copied as raw memory, so these asserts pin its size and
// field offsets.
static_assert(sizeof(ni_encoder_change_params_t) == NI_ENC_CHANGE_PARAMS_SIZE, "reconfiguration record");
static_assert(offsetof(ni_encoder_change_params_t, bitRate) == 4, "bit rate");
static_assert(offsetof(ni_encoder_change_params_t, vbvBufferSize) == 16, "VBV size");
static_assert(offsetof(ni_encoder_change_params_t, minQpI) == 24, "QP limits");
static_assert(offsetof(ni_encoder_change_params_t, maxQpPB) == 40, "QP limits");
static_assert(offsetof(ni_encoder_change_params_t, intraPeriod) == 48, "intra period");
static_assert(offsetof(ni_encoder_change_params_t, colorDescPresent) == 56, "VUI");
static_assert(offsetof(ni_encoder_change_params_t, videoFullRange) == 64, "VUI");
static_assert(offsetof(ni_encoder_change_params_t, sliceArg) == 70, "slice argument");
static_assert(offsetof(ni_encoder_change_params_t, vbvMaxRate) == 72, "VBV rate");
static_assert(offsetof(ni_encoder_change_params_t, crfDecimal) == 76, "CRF");
static_assert(offsetof(ni_encoder_change_params_t, maxFrameSize) == 78, "maximum frame size");
static_assert(offsetof(ni_encoder_change_params_t, invalidFrameNum) == 80, "invalid reference");
static_assert(offsetof(ni_encoder_change_params_t, frameRateNum) == 88, "frame rate");

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kRbspStop = 0x80;

// Start code and SEI NAL header; the length written.
size_t nal_head(uint8_t *dst, uint32_t codec_format)
{
  memcpy(dst, kStartCode, 4);
  if (codec_format == NI_CODEC_FORMAT_H265)
  {
    dst[4] = 0x4e;
    dst[5] = 0x01;
    return 6;
  }
  dst[4] = 0x06;
  return 5;
}

// Emulation prevention from src into dst (not overlapping); the length
// written, or -1 when dst is too small.
long prevent_copy(uint8_t *dst, size_t capacity, const uint8_t *src, size_t len)
{
  size_t out = 0;
  int zeros = 0;
  for (size_t i = 0; i < len; i++)
  {
    // A start code pattern must not appear inside the payload, so a 3 goes in front of a byte of 0
    // to 3 that follows two zeros: 00 00 01 becomes 00 00 03 01. The zero count restarts after the
    // insertion, so four zeros become 00 00 03 00 00.
    if (zeros >= 2 && src[i] <= 3)
    {
      if (out >= capacity)
        return -1;
      dst[out++] = 3;
      zeros = 0;
    }
    if (out >= capacity)
      return -1;
    dst[out++] = src[i];
    zeros = src[i] == 0 ? zeros + 1 : 0;
  }
  return static_cast<long>(out);
}

// SEI fields are big-endian whatever the host's byte order; bits above the low 16 are dropped, so
// callers clamp first.
void put_be16(uint8_t *p, uint32_t v)
{
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// round(num / den x scale) clamped to [0, max]; a zero denominator gives 0.
uint32_t scaled(int32_t num, int32_t den, double scale, double max)
{
  if (den == 0)
    return 0;
  const double v = std::round(static_cast<double>(num) / den * scale);
  // Clamping comes before the cast because converting a negative or too large double to an
  // unsigned integer is undefined. A numerator of -1 gives 0, and 1000/1 at scale 10000 gives
  // 10000000.
  return static_cast<uint32_t>(std::clamp(v, 0.0, max));
}

// Head, payload type and size bytes, payload with emulation prevention, stop
// byte. The length, or -1.
int build_sei(uint8_t *dst, size_t capacity, uint32_t codec_format, uint8_t type, const uint8_t *payload, size_t m)
{
  // Eight bytes cover the longest head (6) and the type byte, so those two writes need no check of
  // their own.
  if (!dst || capacity < 8)
    return -1;
  size_t at = nal_head(dst, codec_format);
  dst[at++] = type;
  // SEI sizes are written as a run of 255s plus a remainder: 300 becomes FF 2D, and 255 becomes FF
  // 00. The size counts the payload before emulation prevention, since a decoder removes the
  // inserted bytes before it parses.
  for (size_t left = m; left >= 255; left -= 255)
  {
    if (at >= capacity)
      return -1;
    dst[at++] = 0xFF;
  }
  if (at >= capacity)
    return -1;
  dst[at++] = static_cast<uint8_t>(m % 255);
  const long body = prevent_copy(dst + at, capacity - at, payload, m);
  // Uses >= rather than > so that one byte is left for the stop byte.
  if (body < 0 || at + static_cast<size_t>(body) >= capacity)
    return -1;
  at += static_cast<size_t>(body);
  dst[at++] = kRbspStop;
  return static_cast<int>(at);
}

// A view of the context's raw buffer, not a copy: writes go straight into the record that
// ni_enc_copy_aux_data sends. Null when the context has no buffer.
ni_encoder_change_params_t *record(ni_session_context_t *p_ctx)
{
  return reinterpret_cast<ni_encoder_change_params_t *>(p_ctx->enc_change_params);
}

// The entry's data when it holds at least `need` bytes.
const uint8_t *entry(const ni_frame_t *p_src, uint32_t kind, size_t need, int32_t *p_size = nullptr)
{
  const ni_frame_aux_data_t *aux = ni_frame_get_aux_data(p_src, kind);
  if (!aux || !aux->data || aux->size < 0 || static_cast<size_t>(aux->size) < need)
    return nullptr;
  if (p_size)
    *p_size = aux->size;
  return aux->data;
}

// Reads the i-th 32-bit integer in host order. memcpy is used because entry data need not be
// aligned; the caller has already checked the size through entry().
int32_t read_i32(const uint8_t *p, int i)
{
  int32_t v;
  memcpy(&v, p + 4 * i, 4);
  return v;
}

// The flag is ORed in so that several changes in one frame share a record. Setting reconf_len is
// what makes the copy step send the record; without it the changed fields would go out as zeros.
void mark(ni_frame_t *p_frame, ni_encoder_change_params_t *rec, uint32_t flag)
{
  rec->enable_option |= flag;
  p_frame->reconf_len = NI_ENC_CHANGE_PARAMS_SIZE;
}

// The QP map from the cached regions: one byte per 16x16 (AVC) or 64x64 block
// in raster order at the start of the context's roi_len bytes, the first
// region winning where regions overlap. false when no map could be made.
bool set_roi_map(ni_session_context_t *p_ctx, const ni_xcoder_params_t *P, uint32_t codec_format)
{
  // Width and height round up to whole blocks: 1920x1080 gives 120 x 68 blocks of 16 for AVC, and
  // 30 x 17 blocks of 64 otherwise. AV1 first trims both sides down to a multiple of 8.
  const int bs = codec_format == NI_CODEC_FORMAT_H264 ? 16 : 64;
  int64_t w = std::max(P->source_width, 0), h = std::max(P->source_height, 0);
  if (codec_format == NI_CODEC_FORMAT_AV1)
  {
    w &= ~int64_t{7};
    h &= ~int64_t{7};
  }
  const int64_t bw = (w + bs - 1) / bs, bh = (h + bs - 1) / bs;
  const uint64_t blocks = static_cast<uint64_t>(bw * bh);
  // A map larger than roi_len would overrun the buffer allocated below; an empty picture has no
  // blocks to average over.
  if (!blocks || blocks > p_ctx->roi_len)
    return false;
  if (!p_ctx->roi_map)
    p_ctx->roi_map = malloc(p_ctx->roi_len);
  if (!p_ctx->roi_map)
    return false;
  uint8_t *map = static_cast<uint8_t *>(p_ctx->roi_map);
  // Blocks outside the regions keep 0, the neutral value, and bytes past the last block are
  // cleared as well.
  memset(map, 0, p_ctx->roi_len);
  // Signed offsets are kept apart from the map, because the map bytes are shifted and tagged and
  // could not be averaged directly.
  std::vector<int8_t> qp(blocks, 0);
  const bool levels = P->cfg_enc_params.customize_roi_qp_level == 1;
  const uint8_t *rois = reinterpret_cast<const uint8_t *>(p_ctx->av_rois);
  // Recovers the stride of an entry from the stored total. The caller sets nb_rois to size /
  // self_size, which is at least 1, so this does not divide by zero and gives back self_size
  // exactly.
  const size_t self_size = static_cast<size_t>(p_ctx->roi_side_data_size / p_ctx->nb_rois);
  // Runs from last to first so that earlier regions overwrite later ones, which is how the first
  // region wins an overlap.
  for (int i = p_ctx->nb_rois - 1; i >= 0; i--)
  {
    ni_region_of_interest_t r;
    memcpy(&r, rois + static_cast<size_t>(i) * self_size, sizeof r);
    if (r.qoffset.den == 0)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ni_region_of_interest_t.qoffset.den must not be zero.\n");
      continue;
    }
    const double ratio = static_cast<double>(r.qoffset.num) / r.qoffset.den;
    int q;
    uint8_t value;
    if (levels)
    {
      // Level mode: the ratio times ten, cut to a whole number, must lie in 1 to 10 or the region
      // is skipped. 1/2 gives level 5 and the byte 5 * 2 | 1 = 11; the low bit marks a level as
      // opposed to an offset.
      const double level = std::trunc(ratio * 10);
      if (!(level >= 1 && level <= 10))
        continue;
      q = static_cast<int>(level);
      value = static_cast<uint8_t>(q * 2 | 1);
    } else
    {
      // Offset mode: the sign is turned and the result limited to 25 either way. 1/5 gives -5,
      // stored as -10 in one byte (246); -1/2 gives 12.5, which rounds away from zero to 13 and is
      // stored as 26.
      q = static_cast<int>(std::clamp(-std::round(ratio * 25), -25.0, 25.0));
      value = static_cast<uint8_t>(q * 2);
    }
    // Edges are clamped to the picture, so the block loops below stay inside the map; a region
    // that lies outside ends up empty and is skipped.
    const int64_t left = std::clamp<int64_t>(r.left, 0, w), right = std::clamp<int64_t>(r.right, 0, w);
    const int64_t top = std::clamp<int64_t>(r.top, 0, h), bottom = std::clamp<int64_t>(r.bottom, 0, h);
    if (left >= right || top >= bottom)
      continue;
    // A block counts as soon as the region touches it. The right and bottom edges are exclusive,
    // hence the - 1: left 10 and right 17 with 16-sample blocks cover columns 0 and 1, while right
    // 16 covers column 0 alone.
    for (int64_t y = top / bs; y <= (bottom - 1) / bs; y++)
      for (int64_t x = left / bs; x <= (right - 1) / bs; x++)
      {
        map[y * bw + x] = value;
        qp[static_cast<size_t>(y * bw + x)] = static_cast<int8_t>(q);
      }
  }
  int64_t sum = 0;
  for (int8_t v : qp)
    sum += v;
  // The mean runs over the whole map, untouched blocks included. With 4 blocks and a sum of -10
  // the mean is -2.5, rounded to -3, and the stored value is 19.
  const int64_t mean = std::llround(static_cast<double>(sum) / static_cast<double>(blocks));
  // A mean offset below -22 would wrap the unsigned field the device reads.
  p_ctx->roi_avg_qp = static_cast<uint32_t>(std::max<int64_t>(mean + 22, 0));
  return true;
}

} // namespace

extern "C" {

// Stops HDR metadata of an earlier stream from being repeated in a new one. The stored mastering
// display buffer stays allocated; its zeroed message length is what keeps ni_enc_prep_aux_data
// from using it until a new entry arrives.
void ni_side_data_reset_session(ni_session_context_t *p_ctx)
{
  if (!p_ctx)
    return;
  p_ctx->light_level_data_len = 0;
  memset(p_ctx->ui8_light_level_data, 0, sizeof p_ctx->ui8_light_level_data);
  p_ctx->sei_hdr_content_light_level_info_len = 0;
  p_ctx->mdcv_max_min_lum_data_len = 0;
  memset(p_ctx->ui8_mdcv_max_min_lum_data, 0, sizeof p_ctx->ui8_mdcv_max_min_lum_data);
  p_ctx->sei_hdr_mastering_display_color_vol_len = 0;
  p_ctx->roi_avg_qp = 0;
}

// The count is clamped to the array, so a negative or oversized nb_aux_data cannot lead outside
// it, and null slots are skipped. With duplicates the first entry wins. The result still belongs
// to the frame.
ni_frame_aux_data_t *ni_frame_get_aux_data(const ni_frame_t *p_frame, uint32_t kind)
{
  if (!p_frame)
    return nullptr;
  const int count = std::clamp(p_frame->nb_aux_data, 0, NI_MAX_NUM_AUX_DATA_PER_FRAME);
  for (int i = 0; i < count; i++)
    if (p_frame->aux_data[i] && p_frame->aux_data[i]->type == kind)
      return p_frame->aux_data[i];
  return nullptr;
}

// Returns the number of bytes inserted, not the new length. The caller must provide room behind
// len for the growth: a buffer of n zeros grows by (n - 1) / 2, so 5 zeros need 2 more bytes. A
// null buffer or a length of 0 or less returns 0.
int ni_insert_emulation_prevent_bytes(uint8_t *buf, int len)
{
  ni_log(NI_LOG_TRACE, "%s: enter\n", __func__);
  if (!buf || len <= 0)
    return 0;
  // In place, without a temporary copy. Within a run of zeros that follows a
  // non-zero byte (or the start), a 03 goes before its 3rd, 5th, 7th... zero;
  // a byte of 1 to 3 right behind a run of even length (2 or more) gets one
  // too. First count the insertions, then move the bytes on from the end.
  const size_t n = static_cast<size_t>(len);
  size_t inserted = 0;
  int zeros = 0;
  for (size_t i = 0; i < n; i++)
  {
    // The same rule as in prevent_copy, run here only to count. The total fixes where the last
    // byte lands, so it has to be known before the first move.
    if (zeros >= 2 && buf[i] <= 3)
    {
      inserted++;
      zeros = 0;
    }
    zeros = buf[i] == 0 ? zeros + 1 : 0;
  }
  // Both positions reach 0 together, because the backward pass inserts exactly as many bytes as
  // were counted.
  size_t src = n, dst = n + inserted;
  while (src > 0)
  {
    // The last byte not yet moved when it is not zero, and the run of zeros
    // in front of it. Everything below `dst` that is still unread lies below
    // the run, so no unread byte is overwritten.
    const bool last_nonzero = buf[src - 1] != 0;
    const uint8_t last = buf[src - 1];
    const size_t run_end = last_nonzero ? src - 1 : src;
    size_t run_start = run_end;
    while (run_start > 0 && buf[run_start - 1] == 0)
      run_start--;
    const size_t run = run_end - run_start;
    if (last_nonzero)
    {
      buf[--dst] = last;
      // Going backwards, the forward zero count is not at hand, so parity stands in for it. After
      // an insertion the count starts again, and an even run leaves two zeros directly before this
      // byte: 00 00 01 gets a 03 before the 01, while 00 00 00 01 becomes 00 00 03 00 01 with none
      // there.
      if (last <= 3 && run >= 2 && run % 2 == 0)
        buf[--dst] = 3;
    }
    // p is the position of the zero within its run, counted from 0. Positions 2, 4, 6 and so on
    // get a 03 in front of them.
    for (size_t p = run; p-- > 0;)
    {
      buf[--dst] = 0;
      if (p >= 2 && p % 2 == 0)
        buf[--dst] = 3;
    }
    src = run_start;
  }
  ni_log(NI_LOG_TRACE, "%s: %d, exit\n", __func__, static_cast<int>(inserted));
  return static_cast<int>(inserted);
}

// r holds ten numerator/denominator pairs: x and y of red, green and blue, then the white point,
// minimum and maximum luminance. Chromaticities are sent in steps of 1/50000 (34000/50000 becomes
// 34000) and luminance in steps of 1/10000. Returns the message length, or -1 when it does not
// fit.
int ni_sei_build_mastering_display(uint8_t *dst, size_t capacity, uint32_t codec_format, const int32_t r[20])
{
  // Display primaries in the entry: red, green, blue; in the message: G, B, R.
  const int order[3] = {1, 2, 0};
  uint8_t payload[24];
  for (int i = 0; i < 3; i++)
  {
    const int c = order[i];
    put_be16(payload + 4 * i, scaled(r[4 * c], r[4 * c + 1], 50000, 65535));
    put_be16(payload + 4 * i + 2, scaled(r[4 * c + 2], r[4 * c + 3], 50000, 65535));
  }
  put_be16(payload + 12, scaled(r[12], r[13], 50000, 65535));
  put_be16(payload + 14, scaled(r[14], r[15], 50000, 65535));
  // The message carries the maximum before the minimum, the reverse of the entry, so index 18 is
  // read ahead of 16.
  put_be32(payload + 16, scaled(r[18], r[19], 10000, 4294967295.0));
  put_be32(payload + 20, scaled(r[16], r[17], 10000, 4294967295.0));
  return build_sei(dst, capacity, codec_format, 137, payload, sizeof payload);
}

// Takes host-order values and writes them big-endian. The H.265 message is 13 bytes before
// emulation prevention: 6 head, type, size, 4 payload, stop. Two zero values add one inserted
// byte.
int ni_sei_build_content_light_level(uint8_t *dst, size_t capacity, uint32_t codec_format, uint16_t max_cll,
                                     uint16_t max_fall)
{
  uint8_t payload[4];
  put_be16(payload, max_cll);
  put_be16(payload + 2, max_fall);
  return build_sei(dst, capacity, codec_format, 144, payload, sizeof payload);
}

// The one-byte payload can never need an inserted byte, so the length is fixed at 10 for H.265 and
// 9 otherwise. ni_enc_prep_aux_data announces these lengths without building the message.
int ni_sei_build_alt_transfer(uint8_t *dst, size_t capacity, uint32_t codec_format, uint8_t value)
{
  return build_sei(dst, capacity, codec_format, 147, &value, 1);
}

int ni_sei_build_captions(ni_session_context_t *p_ctx, uint8_t *dst, size_t capacity, uint32_t codec_format,
                          const uint8_t *cc, size_t n)
{
  if (!p_ctx || !dst || !cc)
    return -1;
  // cc_count has 5 bits: more than 31 triplets would spill into the flags.
  if (n > 93 || n % 3)
  {
    ni_log(NI_LOG_INFO, "%s: captions %zu bytes, kept %zu\n", __func__, n, std::min<size_t>(n, 93) / 3 * 3);
    // Cuts to whole triplets of at most 93 bytes: 95 becomes 93 and 7 becomes 6. This also keeps
    // the size written below at 104 or less, so a single size byte is enough.
    n = std::min<size_t>(n, 93) / 3 * 3;
  }
  const bool hevc = codec_format == NI_CODEC_FORMAT_H265;
  uint8_t *tmpl = hevc ? p_ctx->itu_t_t35_cc_sei_hdr_hevc : p_ctx->itu_t_t35_cc_sei_hdr_h264;
  const size_t tmpl_len = hevc ? sizeof p_ctx->itu_t_t35_cc_sei_hdr_hevc : sizeof p_ctx->itu_t_t35_cc_sei_hdr_h264;
  // Patches the context's own template, so the context is changed by each call. For n = 6 the size
  // byte becomes 17 and the count byte 0xC2 (two triplets under the flag bits). H.265 positions
  // are one higher because its NAL header is a byte longer.
  tmpl[hevc ? 7 : 6] = static_cast<uint8_t>(n + 11);
  tmpl[hevc ? 16 : 15] = static_cast<uint8_t>(0xC0 | (n / 3));
  if (capacity < tmpl_len + 2)
    return -1;
  memcpy(dst, tmpl, tmpl_len);
  // Two bytes are held back for the trailer copied below, so a body that fits leaves room for it.
  const long body = prevent_copy(dst + tmpl_len, capacity - tmpl_len - 2, cc, n);
  if (body < 0)
    return -1;
  size_t at = tmpl_len + static_cast<size_t>(body);
  memcpy(dst + at, p_ctx->sei_trailer, 2);
  return static_cast<int>(at + 2);
}

int ni_sei_build_hdr_plus(const ni_session_context_t *p_ctx, uint8_t *dst, size_t capacity, uint32_t codec_format,
                          const ni_dynamic_hdr_plus_t *h)
{
  if (!p_ctx || !dst || !h)
    return -1;
  // Counts are checked before the writer is set up. They bound the array loops below and keep the
  // values within their bit fields, and an early return here has no writer to release.
  if (h->num_windows < 1 || h->num_windows > NI_HDR_PLUS_MAX_WINDOWS)
    return -1;
  auto peak_ok = [](uint8_t flag, uint8_t rows, uint8_t cols) {
    return !flag || (rows <= NI_HDR_PLUS_MAX_PEAK_SIZE && cols <= NI_HDR_PLUS_MAX_PEAK_SIZE);
  };
  if (!peak_ok(h->targeted_system_display_actual_peak_luminance_flag,
               h->num_rows_targeted_system_display_actual_peak_luminance,
               h->num_cols_targeted_system_display_actual_peak_luminance) ||
      !peak_ok(h->mastering_display_actual_peak_luminance_flag, h->num_rows_mastering_display_actual_peak_luminance,
               h->num_cols_mastering_display_actual_peak_luminance))
    return -1;
  for (int w = 0; w < h->num_windows; w++)
    if (h->params[w].num_distribution_maxrgb_percentiles > NI_HDR_PLUS_MAX_PERCENTILES ||
        h->params[w].num_bezier_curve_anchors > NI_HDR_PLUS_MAX_ANCHORS)
      return -1;

  ni_bitstream_writer_t bw;
  ni_bitstream_writer_init(&bw);
  ni_bs_writer_put(&bw, 0x003C, 16); // terminal provider code
  ni_bs_writer_put(&bw, 0x0001, 16); // terminal provider oriented code
  ni_bs_writer_put(&bw, 4, 8);       // application identifier
  ni_bs_writer_put(&bw, h->application_version, 8);
  ni_bs_writer_put(&bw, h->num_windows, 2);
  // Starts at 1: the first window has no geometry in the message, while its brightness and tone
  // values are written by the later loops that start at 0.
  for (int w = 1; w < h->num_windows; w++)
  {
    const ni_hdr_plus_window_t &p = h->params[w];
    ni_bs_writer_put(&bw, p.window_upper_left_corner_x, 16);
    ni_bs_writer_put(&bw, p.window_upper_left_corner_y, 16);
    ni_bs_writer_put(&bw, p.window_lower_right_corner_x, 16);
    ni_bs_writer_put(&bw, p.window_lower_right_corner_y, 16);
    ni_bs_writer_put(&bw, p.center_of_ellipse_x, 16);
    ni_bs_writer_put(&bw, p.center_of_ellipse_y, 16);
    ni_bs_writer_put(&bw, p.rotation_angle, 8);
    ni_bs_writer_put(&bw, p.semimajor_axis_internal_ellipse, 16);
    ni_bs_writer_put(&bw, p.semimajor_axis_external_ellipse, 16);
    ni_bs_writer_put(&bw, p.semiminor_axis_external_ellipse, 16);
    ni_bs_writer_put(&bw, p.overlap_process_option, 1);
  }
  ni_bs_writer_put(&bw, h->targeted_system_display_maximum_luminance, 27);
  // Writes one flag bit and, if it is set, rows and columns in 5 bits each followed by 4 bits per
  // cell, row by row. Used for both the target and the mastering display table.
  auto peak = [&bw](uint8_t flag, uint8_t rows, uint8_t cols, const uint8_t (*v)[NI_HDR_PLUS_MAX_PEAK_SIZE]) {
    ni_bs_writer_put(&bw, flag ? 1 : 0, 1);
    if (!flag)
      return;
    ni_bs_writer_put(&bw, rows, 5);
    ni_bs_writer_put(&bw, cols, 5);
    for (int i = 0; i < rows; i++)
      for (int k = 0; k < cols; k++)
        ni_bs_writer_put(&bw, v[i][k], 4);
  };
  peak(h->targeted_system_display_actual_peak_luminance_flag, h->num_rows_targeted_system_display_actual_peak_luminance,
       h->num_cols_targeted_system_display_actual_peak_luminance, h->targeted_system_display_actual_peak_luminance);
  // The windows are gone through separately here and for tone mapping below, because the mastering
  // display table sits between the two groups in the message. Merging the loops would change the
  // bit order.
  for (int w = 0; w < h->num_windows; w++)
  {
    const ni_hdr_plus_window_t &p = h->params[w];
    for (uint32_t v : p.maxscl)
      ni_bs_writer_put(&bw, v, 17);
    ni_bs_writer_put(&bw, p.average_maxrgb, 17);
    ni_bs_writer_put(&bw, p.num_distribution_maxrgb_percentiles, 4);
    for (int i = 0; i < p.num_distribution_maxrgb_percentiles; i++)
    {
      ni_bs_writer_put(&bw, p.distribution_maxrgb_percentage[i], 7);
      ni_bs_writer_put(&bw, p.distribution_maxrgb_percentile[i], 17);
    }
    ni_bs_writer_put(&bw, p.fraction_bright_pixels, 10);
  }
  peak(h->mastering_display_actual_peak_luminance_flag, h->num_rows_mastering_display_actual_peak_luminance,
       h->num_cols_mastering_display_actual_peak_luminance, h->mastering_display_actual_peak_luminance);
  for (int w = 0; w < h->num_windows; w++)
  {
    const ni_hdr_plus_window_t &p = h->params[w];
    ni_bs_writer_put(&bw, p.tone_mapping_flag ? 1 : 0, 1);
    if (p.tone_mapping_flag)
    {
      ni_bs_writer_put(&bw, p.knee_point_x, 12);
      ni_bs_writer_put(&bw, p.knee_point_y, 12);
      ni_bs_writer_put(&bw, p.num_bezier_curve_anchors, 4);
      for (int i = 0; i < p.num_bezier_curve_anchors; i++)
        ni_bs_writer_put(&bw, p.bezier_curve_anchors[i], 10);
    }
    ni_bs_writer_put(&bw, p.color_saturation_mapping_flag ? 1 : 0, 1);
    if (p.color_saturation_mapping_flag)
      ni_bs_writer_put(&bw, p.color_saturation_weight, 6);
  }
  // Pads the last byte with zero bits, so that bw.bytes below counts whole bytes.
  ni_bs_writer_align_zero(&bw);

  const bool hevc = codec_format == NI_CODEC_FORMAT_H265;
  const uint8_t *tmpl = hevc ? p_ctx->itu_t_t35_hdr10p_sei_hdr_hevc : p_ctx->itu_t_t35_hdr10p_sei_hdr_h264;
  const size_t tmpl_len = hevc ? sizeof p_ctx->itu_t_t35_hdr10p_sei_hdr_hevc : sizeof p_ctx->itu_t_t35_hdr10p_sei_hdr_h264;
  const size_t b = bw.bytes;
  // One size byte in the template: the payload (country code included) must
  // stay below 255.
  if (b + 1 >= 255 || capacity < tmpl_len + 1)
  {
    ni_bs_writer_clear(&bw);
    return -1;
  }
  uint8_t payload[256];
  ni_bs_writer_copy(payload, sizeof payload, &bw);
  ni_bs_writer_clear(&bw);
  memcpy(dst, tmpl, tmpl_len);
  // The size byte is the second to last of the template, with the country code after it; the + 1
  // counts that code. It is patched in the output, so the context's template stays as it was.
  dst[tmpl_len - 2] = static_cast<uint8_t>(b + 1);
  const long body = prevent_copy(dst + tmpl_len, capacity - tmpl_len - 1, payload, b);
  if (body < 0)
    return -1;
  const size_t at = tmpl_len + static_cast<size_t>(body);
  dst[at] = kRbspStop;
  return static_cast<int>(at + 1);
}

// The payload is sent as given, with no check of its contents. A null payload or a message that
// does not fit returns -1.
int ni_sei_build_user_data_unregistered(uint8_t *dst, size_t capacity, uint32_t codec_format, const uint8_t *payload,
                                        size_t m)
{
  if (!payload)
    return -1;
  return build_sei(dst, capacity, codec_format, 5, payload, m);
}

// Each data buffer must have room for NI_MAX_SEI_DATA bytes, since the builders are given that as
// their capacity. hdrp_data alone may be null, which drops HDR10+ without a message. For most
// settings a pending request in the context is used before the frame's entry and then cleared, so
// it acts on one frame. *p_sei_send is read to decide whether HDR messages go out and is set when
// the intra period changes.
void ni_enc_prep_aux_data(ni_session_context_t *p_ctx, ni_frame_t *p_frame, const ni_frame_t *p_src,
                          uint32_t codec_format, int *p_sei_send, uint8_t *mdcv_data, uint8_t *cll_data,
                          uint8_t *cc_data, uint8_t *udu_data, uint8_t *hdrp_data)
{
  if (!p_ctx || !p_frame || !p_src || !p_sei_send || !mdcv_data || !cll_data || !cc_data || !udu_data)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", __func__);
    return;
  }
  const char *fn = __func__;
  ni_xcoder_params_t *P = p_ctx->p_session_config;
  ni_encoder_change_params_t *rec = record(p_ctx);

  // Clearing comes before the early return, so that a context without parameters or change record
  // yields a frame with no side data instead of old lengths.
  p_frame->sei_total_len = 0;
  p_frame->sei_cc_offset = p_frame->sei_cc_len = 0;
  p_frame->sei_hdr_mastering_display_color_vol_offset = p_frame->sei_hdr_mastering_display_color_vol_len = 0;
  p_frame->sei_hdr_content_light_level_info_offset = p_frame->sei_hdr_content_light_level_info_len = 0;
  p_frame->sei_hdr_plus_offset = p_frame->sei_hdr_plus_len = 0;
  p_frame->sei_user_data_unreg_offset = p_frame->sei_user_data_unreg_len = 0;
  p_frame->preferred_characteristics_data_len = 0;
  p_frame->use_cur_src_as_long_term_pic = 0;
  p_frame->use_long_term_ref = 0;
  // A reused frame record must not re-send the previous frame's changes.
  p_frame->reconf_len = 0;
  if (!P || !rec)
    return;
  ni_encoder_cfg_params_t *E = &P->cfg_enc_params;

  // Intra period: a pending request wins over an entry.
  {
    int32_t value = -1;
    bool have = false;
    if (p_ctx->reconfig_intra_period >= 0)
    {
      value = p_ctx->reconfig_intra_period;
      have = true;
      // The request is cleared before it is validated, so a refused value is reported once and not
      // tried again on the next frame.
      p_ctx->reconfig_intra_period = -1;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_INTRAPERIOD, 4))
    {
      value = read_i32(d, 0);
      have = true;
    }
    if (have)
    {
      if (value < 0 || value > 1024)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): invalid intraperiod in aux data %d\n", fn, value);
      else if (E->intra_mb_refresh_mode || E->gop_preset_index == 1)
        ni_log2(p_ctx, NI_LOG_ERROR,
                "ERROR: %s(): NOT allowed to reconfig intraPeriod %d in intra_mb_refresh_mode %d or gop_preset_index "
                "%d\n",
                fn, value, E->intra_mb_refresh_mode, E->gop_preset_index);
      else
      {
        E->intra_period = value;
        // Distance from the current frame to the next multiple of the new period: frame 130 with
        // period 60 gives 60 - 10 = 50. A period of 0 would divide by zero and is given offset 0.
        p_ctx->force_idr_intra_offset =
            value ? static_cast<uint32_t>(value - static_cast<int64_t>(p_ctx->frame_num % static_cast<uint64_t>(value)))
                  : 0;
        rec->intraPeriod = value;
        mark(p_frame, rec, NI_SET_CHANGE_PARAM_INTRA_PERIOD);
        *p_sei_send = 1;
        ni_log2(p_ctx, NI_LOG_INFO, "%s(): set intraPeriod %d on frame %u, update intra offset %u\n", fn, value,
                static_cast<unsigned>(p_ctx->frame_num), p_ctx->force_idr_intra_offset);
      }
    }
  }

  // Mastering display: stored in the context, repeated while s selects frames.
  if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_MASTERING_DISPLAY_METADATA, 88))
  {
    if (!p_ctx->p_master_display_meta_data)
      p_ctx->p_master_display_meta_data = malloc(88);
    if (!p_ctx->p_master_display_meta_data)
      ni_log2(p_ctx, NI_LOG_ERROR, "Error mem alloc for mastering display color vol\n");
    else
    {
      memcpy(p_ctx->p_master_display_meta_data, d, 88);
      uint8_t lum[8];
      // The same two luminance values as in the message, with their own emulation prevention, kept
      // in the context apart from the full SEI. The maximum comes first.
      put_be32(lum, scaled(read_i32(d, 18), read_i32(d, 19), 10000, 4294967295.0));
      put_be32(lum + 4, scaled(read_i32(d, 16), read_i32(d, 17), 10000, 4294967295.0));
      const long n = prevent_copy(p_ctx->ui8_mdcv_max_min_lum_data, sizeof p_ctx->ui8_mdcv_max_min_lum_data, lum, 8);
      p_ctx->mdcv_max_min_lum_data_len = static_cast<int32_t>(n);
      int32_t r[20];
      memcpy(r, d, sizeof r);
      p_ctx->sei_hdr_mastering_display_color_vol_len =
          std::max(ni_sei_build_mastering_display(mdcv_data, NI_MAX_SEI_DATA, codec_format, r), 0);
    }
  }
  // Rebuilt from the stored copy because mdcv_data is the caller's buffer and may hold nothing
  // when this frame brought no entry. The stored length acts as the switch:
  // ni_side_data_reset_session zeroes it to end the repetition.
  if (*p_sei_send && p_ctx->sei_hdr_mastering_display_color_vol_len && p_ctx->p_master_display_meta_data)
  {
    int32_t r[20];
    memcpy(r, p_ctx->p_master_display_meta_data, sizeof r);
    const int len = ni_sei_build_mastering_display(mdcv_data, NI_MAX_SEI_DATA, codec_format, r);
    if (len > 0)
    {
      p_ctx->sei_hdr_mastering_display_color_vol_len = len;
      p_frame->sei_hdr_mastering_display_color_vol_len = static_cast<uint32_t>(len);
      p_frame->sei_total_len += static_cast<uint32_t>(len);
      ni_log2(p_ctx, NI_LOG_DEBUG,
              "mastering display color volume, primaries %u/%u/%u/%u/%u/%u white_point_x/y %u/%u max/min_lumi "
              "%u/%u\n",
              scaled(r[0], r[1], 50000, 65535), scaled(r[2], r[3], 50000, 65535), scaled(r[4], r[5], 50000, 65535),
              scaled(r[6], r[7], 50000, 65535), scaled(r[8], r[9], 50000, 65535), scaled(r[10], r[11], 50000, 65535),
              scaled(r[12], r[13], 50000, 65535), scaled(r[14], r[15], 50000, 65535),
              scaled(r[18], r[19], 10000, 4294967295.0), scaled(r[16], r[17], 10000, 4294967295.0));
    }
  }

  // Content light level, stored likewise.
  if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_CONTENT_LIGHT_LEVEL, 4))
  {
    memcpy(p_ctx->ui8_light_level_data, d, 4);
    p_ctx->light_level_data_len = 4;
    uint16_t cll, fall;
    memcpy(&cll, d, 2);
    memcpy(&fall, d + 2, 2);
    p_ctx->sei_hdr_content_light_level_info_len =
        std::max(ni_sei_build_content_light_level(cll_data, NI_MAX_SEI_DATA, codec_format, cll, fall), 0);
  }
  // The frame's length is set here and not where the entry is stored, so a light level that
  // arrives on a frame without *p_sei_send waits for the next frame that has it.
  if (*p_sei_send && p_ctx->light_level_data_len == 4)
  {
    uint16_t cll, fall;
    memcpy(&cll, p_ctx->ui8_light_level_data, 2);
    memcpy(&fall, p_ctx->ui8_light_level_data + 2, 2);
    const int len = ni_sei_build_content_light_level(cll_data, NI_MAX_SEI_DATA, codec_format, cll, fall);
    if (len > 0)
    {
      p_ctx->sei_hdr_content_light_level_info_len = len;
      p_frame->sei_hdr_content_light_level_info_len = static_cast<uint32_t>(len);
      p_frame->sei_total_len += static_cast<uint32_t>(len);
      ni_log2(p_ctx, NI_LOG_DEBUG, "content light level info, MaxCLL %u MaxFALL %u\n", cll, fall);
    }
  }

  int32_t size = 0;
  // Captions belong to this frame only: they are neither stored for repetition nor tied to
  // *p_sei_send. The builder reduces the bytes further, to whole triplets and at most 93.
  if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_CLOSED_CAPTIONS, 1, &size))
  {
    int n = size;
    if (n > NI_MAX_SEI_DATA)
    {
      ni_log2(p_ctx, NI_LOG_INFO, "ni_enc_prep_aux_data sei_cc_len %d > MAX %d !\n", n, NI_MAX_SEI_DATA);
      n = NI_MAX_SEI_DATA;
    }
    const int len = ni_sei_build_captions(p_ctx, cc_data, NI_MAX_SEI_DATA, codec_format, d, static_cast<size_t>(n));
    if (len > 0)
    {
      p_frame->sei_cc_len = static_cast<uint32_t>(len);
      p_frame->sei_total_len += static_cast<uint32_t>(len);
    }
  }
  if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_HDR_PLUS, sizeof(ni_dynamic_hdr_plus_t)))
  {
    if (codec_format != NI_CODEC_FORMAT_H264 && codec_format != NI_CODEC_FORMAT_H265)
      ni_log2(p_ctx, NI_LOG_INFO, "ni_enc_prep_aux_data: codec %d not supported for HDR10+ SEI !\n", codec_format);
    else if (hdrp_data)
    {
      // Copied to a local record because the entry's bytes need not be aligned for the structure.
      ni_dynamic_hdr_plus_t hdr;
      memcpy(&hdr, d, sizeof hdr);
      const int len = ni_sei_build_hdr_plus(p_ctx, hdrp_data, NI_MAX_SEI_DATA, codec_format, &hdr);
      if (len < 0)
        ni_log2(p_ctx, NI_LOG_ERROR, "%s: HDR10+ metadata out of range, no SEI\n", fn);
      else
      {
        p_frame->sei_hdr_plus_len = static_cast<uint32_t>(len);
        p_frame->sei_total_len += static_cast<uint32_t>(len);
      }
    }
  }
  if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_UDU_SEI, 1, &size))
  {
    const int len = ni_sei_build_user_data_unregistered(udu_data, NI_MAX_SEI_DATA, codec_format, d,
                                                        static_cast<size_t>(size));
    // The check covers the built message, size and inserted bytes included.
    if (len < 0 || p_frame->sei_total_len + static_cast<uint32_t>(len) > NI_MAX_SEI_DATA)
      ni_log2(p_ctx, NI_LOG_INFO,
              "ni_enc_prep_aux_data sei total length %u + sei_len %d exceeds maximum sei size %u, discarding it !\n",
              p_frame->sei_total_len, size, NI_MAX_SEI_DATA);
    else
    {
      p_frame->sei_user_data_unreg_len = static_cast<uint32_t>(len);
      p_frame->sei_total_len += static_cast<uint32_t>(len);
    }
  }

  // ROI: the device reads a map of the context's roi_len bytes whenever ROI
  // is on; a frame without a map of its own (or a kept one) sends a neutral
  // (zero) map.
  if (E->roi_enable)
  {
    const ni_frame_aux_data_t *aux = ni_frame_get_aux_data(p_src, NI_FRAME_AUX_DATA_REGIONS_OF_INTEREST);
    bool have_map = false;
    if (aux && aux->data && aux->size > 0)
    {
      uint32_t self_size = 0;
      if (aux->size >= 4)
        memcpy(&self_size, aux->data, 4);
      // The entry states its own record size in its first four bytes. It must be at least as large
      // as the structure read here and divide the entry evenly, or the regions could not be told
      // apart. An entry shorter than four bytes leaves self_size at 0 and is refused as well.
      if (self_size < sizeof(ni_region_of_interest_t) || static_cast<uint32_t>(aux->size) % self_size)
        ni_log2(p_ctx, NI_LOG_ERROR, "Invalid ni_region_of_interest_t.self_size, aux_data size %d self_size %u\n",
                aux->size, self_size);
      else
      {
        // The region buffer is reused while the entry size stays the same. When allocation fails,
        // size and count are zeroed with it, so the three fields stay in step.
        if (p_ctx->roi_side_data_size != aux->size || !p_ctx->av_rois)
        {
          free(p_ctx->av_rois);
          p_ctx->av_rois = static_cast<ni_region_of_interest_t *>(malloc(static_cast<size_t>(aux->size)));
          p_ctx->roi_side_data_size = p_ctx->av_rois ? aux->size : 0;
          p_ctx->nb_rois = 0;
        }
        if (!p_ctx->av_rois)
          ni_log2(p_ctx, NI_LOG_ERROR, "malloc ROI aux_data failed.\n");
        else
        {
          memcpy(p_ctx->av_rois, aux->data, static_cast<size_t>(aux->size));
          // Must be set before set_roi_map, which divides the stored size by it to find the
          // stride.
          p_ctx->nb_rois = static_cast<int32_t>(static_cast<uint32_t>(aux->size) / self_size);
          have_map = set_roi_map(p_ctx, P, codec_format);
          if (!have_map)
          {
            ni_log2(p_ctx, NI_LOG_ERROR, "set_roi_map failed\n");
            // A stale map must not stand in for this frame's regions.
            free(p_ctx->roi_map);
            p_ctx->roi_map = nullptr;
          }
        }
      }
    }
    // Reuses the map of an earlier frame when caching is on. After a failed build the map is null,
    // so the cache cannot bring back old regions.
    if (!have_map && P->cacheRoi && p_ctx->roi_map)
      have_map = true;
    // A length of 0 tells ni_enc_copy_aux_data to write a zero map. extra_data_len grows by the
    // full size either way, because the space is taken in both cases; it is added to, so it must
    // hold its base value before this call.
    p_frame->roi_len = have_map ? p_ctx->roi_len : 0;
    p_frame->extra_data_len += p_ctx->roi_len;
    ni_log2(p_ctx, NI_LOG_DEBUG,
            "ni_enc_prep_aux_data: supply QP map, cacheRoi %d aux_data %d ctx->roi_map %d frame->roi_len %u "
            "ctx->roi_len %u\n",
            P->cacheRoi, aux != nullptr, p_ctx->roi_map != nullptr, p_frame->roi_len, p_ctx->roi_len);
  }

  // Long-term reference flags.
  if (p_ctx->ltr_to_set.use_cur_src_as_long_term_pic)
  {
    p_frame->use_cur_src_as_long_term_pic = p_ctx->ltr_to_set.use_cur_src_as_long_term_pic;
    p_frame->use_long_term_ref = p_ctx->ltr_to_set.use_long_term_ref;
    p_ctx->ltr_to_set.use_cur_src_as_long_term_pic = 0;
    p_ctx->ltr_to_set.use_long_term_ref = 0;
  } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_LONG_TERM_REF, 2))
  {
    p_frame->use_cur_src_as_long_term_pic = d[0];
    p_frame->use_long_term_ref = d[1];
  }

  if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_MAX_MIN_QP, 20))
  {
    if (read_i32(d, 1) > 0)
    {
      rec->minQpI = read_i32(d, 0);
      rec->maxQpI = read_i32(d, 1);
      rec->maxDeltaQp = read_i32(d, 2);
      rec->minQpPB = read_i32(d, 3);
      rec->maxQpPB = read_i32(d, 4);
      mark(p_frame, rec, NI_SET_CHANGE_PARAM_RC_MIN_MAX_QP);
    }
  }
  {
    int32_t bitrate = -1;
    if (p_ctx->target_bitrate > 0)
    {
      bitrate = p_ctx->target_bitrate;
      p_ctx->target_bitrate = -1;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_BITRATE, 4))
      bitrate = read_i32(d, 0);
    // Zero and negative rates count as no change and are ignored without a message. The frame size
    // check further down reads the new rate from the record, so this has to come before it.
    if (bitrate > 0)
    {
      rec->bitRate = bitrate;
      p_ctx->last_bitrate = bitrate;
      mark(p_frame, rec, NI_SET_CHANGE_PARAM_RC_TARGET_RATE);
      ni_log2(p_ctx, NI_LOG_INFO, "%s: bitrate %d updated for reconfig\n", fn, bitrate);
    }
  }
  // A one-shot request: the flag is cleared here, so that just this frame is forced to be a key
  // frame.
  if (p_ctx->force_idr_frame)
  {
    p_frame->force_key_frame = 1;
    p_frame->ni_pict_type = 3;
    p_ctx->force_idr_frame = 0;
    ni_log2(p_ctx, NI_LOG_DEBUG, "%s(): API force IDR frame\n", fn);
  }
  {
    ni_vui_hrd_t vui{};
    bool have = false;
    // The aspect ratio width doubles as the mark of a pending request, so the whole structure is
    // zeroed once it has been taken.
    if (p_ctx->vui.aspectRatioWidth > 0)
    {
      vui = p_ctx->vui;
      have = true;
      memset(&p_ctx->vui, 0, sizeof p_ctx->vui);
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_VUI, 28))
    {
      memcpy(&vui, d, sizeof vui);
      have = true;
    }
    if (have)
    {
      if (vui.colorDescPresent < 0 || vui.colorDescPresent > 1)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): invalid colorDescPresent in aux data %d\n", fn,
                vui.colorDescPresent);
      else if (vui.aspectRatioWidth < 0 || vui.aspectRatioWidth > 65535 || vui.aspectRatioHeight < 0 ||
               vui.aspectRatioHeight > 65535)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): invalid aspect ratio in aux data %dx%d\n", fn,
                vui.aspectRatioWidth, vui.aspectRatioHeight);
      else if (vui.videoFullRange < 0 || vui.videoFullRange > 1)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): invalid videoFullRange in aux data %d\n", fn, vui.videoFullRange);
      else
      {
        rec->colorDescPresent = static_cast<uint8_t>(vui.colorDescPresent);
        rec->colorPrimaries = static_cast<uint8_t>(vui.colorPrimaries);
        rec->colorTrc = static_cast<uint8_t>(vui.colorTrc);
        rec->colorSpace = static_cast<uint8_t>(vui.colorSpace);
        rec->aspectRatioWidth = static_cast<uint16_t>(vui.aspectRatioWidth);
        rec->aspectRatioHeight = static_cast<uint16_t>(vui.aspectRatioHeight);
        rec->videoFullRange = static_cast<uint8_t>(vui.videoFullRange);
        mark(p_frame, rec, NI_SET_CHANGE_PARAM_VUI_HRD_PARAM);
      }
    }
  }
  {
    int32_t interval = 0;
    if (p_ctx->ltr_interval > 0)
    {
      interval = p_ctx->ltr_interval;
      p_ctx->ltr_interval = -1;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_LTR_INTERVAL, 4))
      interval = read_i32(d, 0);
    // A value below 1, including the initial 0 when neither source has one, leaves the record
    // unchanged.
    if (interval >= 1)
    {
      rec->ltrInterval = static_cast<uint32_t>(interval);
      mark(p_frame, rec, NI_SET_CHANGE_PARAM_LTR_INTERVAL);
    }
  }
  {
    ni_framerate_t fr{};
    bool have = false;
    if (p_ctx->framerate.framerate_num > 0)
    {
      fr = p_ctx->framerate;
      have = true;
      p_ctx->framerate.framerate_num = p_ctx->framerate.framerate_denom = 0;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_FRAMERATE, 8))
    {
      fr.framerate_num = read_i32(d, 0);
      fr.framerate_denom = read_i32(d, 1);
      have = true;
    }
    if (have)
    {
      int64_t num = fr.framerate_num, den = fr.framerate_denom;
      // A rate that is not whole is replaced by the next whole rate times 1000/1001: 2997/100
      // gives 29 + 1 = 30 and so 30000/1001, and 30000/1001 maps to itself. Whole rates such as
      // 25/1 pass unchanged. Working in 64 bits keeps the factor of 1000 from overflowing.
      if (num >= 1 && den >= 1 && num % den)
      {
        num = (num / den + 1) * 1000;
        den = 1001;
      }
      if (num < 1 || den < 1 || num / den >= 65536)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): invalid framerate in aux data (%d/%d)\n", fn, fr.framerate_num,
                fr.framerate_denom);
      else
      {
        rec->frameRateNum = static_cast<uint32_t>(num);
        rec->frameRateDenom = static_cast<uint32_t>(den);
        p_ctx->last_framerate.framerate_num = static_cast<int32_t>(num);
        p_ctx->last_framerate.framerate_denom = static_cast<int32_t>(den);
        mark(p_frame, rec, NI_SET_CHANGE_PARAM_RC_FRAMERATE);
        ni_log2(p_ctx, NI_LOG_INFO, "%s: framerate num %d denom %d updated for reconfig\n", fn,
                static_cast<int>(num), static_cast<int>(den));
      }
    }
  }
  {
    // -1 stands for no request, because frame number 0 is a valid value in an entry.
    int32_t invalid = -1;
    if (p_ctx->ltr_frame_ref_invalid > 0)
    {
      invalid = p_ctx->ltr_frame_ref_invalid;
      p_ctx->ltr_frame_ref_invalid = -1;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_INVALID_REF_FRAME, 4))
      invalid = read_i32(d, 0);
    if (invalid >= 0)
    {
      rec->invalidFrameNum = static_cast<uint32_t>(invalid);
      mark(p_frame, rec, NI_SET_CHANGE_PARAM_INVALID_REF_FRAME);
    }
  }

  if (E->preferred_transfer_characteristics >= 0 && *p_sei_send)
  {
    p_ctx->preferred_characteristics_data = static_cast<uint8_t>(E->preferred_transfer_characteristics);
    // Has to match what ni_sei_build_alt_transfer produces: head (6 or 5), type, size, value and
    // stop byte. The message itself is built later, in the copy step, which drops it if it comes
    // out shorter than announced.
    p_frame->preferred_characteristics_data_len = codec_format == NI_CODEC_FORMAT_H265 ? 10 : 9;
    p_frame->sei_total_len += p_frame->preferred_characteristics_data_len;
  }

  {
    int32_t max_size = 0;
    if (p_ctx->max_frame_size > 0)
    {
      max_size = p_ctx->max_frame_size;
      p_ctx->max_frame_size = 0;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_MAX_FRAME_SIZE, 4))
      max_size = read_i32(d, 0);
    if (max_size > 0)
    {
      if (!P->low_delay_mode)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): max_frame_size %d is valid only when lowDelay mode is enabled\n",
                fn, max_size);
      else
      {
        // A rate or frame rate flagged in the record takes precedence over the session's
        // configured value, so this step must follow the bit rate and frame rate steps.
        const bool rate_pending = rec->enable_option & NI_SET_CHANGE_PARAM_RC_TARGET_RATE;
        const bool fps_pending = rec->enable_option & NI_SET_CHANGE_PARAM_RC_FRAMERATE;
        const int64_t bitrate = rate_pending ? rec->bitRate : P->bitrate;
        const int64_t num = fps_pending ? rec->frameRateNum : P->fps_number;
        const int64_t den = fps_pending ? rec->frameRateDenom : P->fps_denominator;
        // A zero numerator leaves no minimum to compare with.
        const int64_t least = num > 0 ? bitrate / num * den / 16000 : 0;
        // The cap makes the stored value at most 99532800 / 2000 = 49766, which fits the 16-bit
        // field.
        const int64_t capped = std::min<int64_t>(max_size, 99532800);
        if (capped / 2000 < least)
          ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): max_frame_size %d is too small (invalid)\n", fn, max_size);
        else
        {
          rec->maxFrameSize = static_cast<uint16_t>(capped / 2000);
          mark(p_frame, rec, NI_SET_CHANGE_PARAM_MAX_FRAME_SIZE);
        }
      }
    }
  }
  {
    bool have = false;
    double crf = 0;
    bool float_entry = false;
    if (p_ctx->reconfig_crf >= 0 || p_ctx->reconfig_crf_decimal > 0)
    {
      crf = p_ctx->reconfig_crf + p_ctx->reconfig_crf_decimal / 100.0;
      have = true;
      // Both halves of the request, or the hundredths keep it pending.
      p_ctx->reconfig_crf = -1;
      p_ctx->reconfig_crf_decimal = 0;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_CRF, 4))
    {
      crf = read_i32(d, 0);
      have = true;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_CRF_FLOAT, 4))
    {
      float f;
      memcpy(&f, d, 4);
      crf = f;
      have = true;
      float_entry = true;
    }
    if (have)
    {
      // A float entry is accepted according to crfFloat; a pending request and an integer entry go
      // by crf.
      const bool crf_mode = float_entry ? E->crfFloat >= 0 : E->crf >= 0;
      if (!crf_mode && float_entry)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): reconfigure crf value %f is valid only in CRF mode\n", fn, crf);
      else if (!crf_mode)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): reconfigure crf value %d is valid only in CRF mode\n", fn,
                static_cast<int>(crf));
      else if (!(crf >= 0 && crf <= 51) && float_entry)
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): crf value %f is invalid (valid range in [0..51])\n", fn, crf);
      else if (!(crf >= 0 && crf <= 51))
        ni_log2(p_ctx, NI_LOG_ERROR, "ERROR: %s(): crf value %d is invalid (valid range in [0..51])\n", fn,
                static_cast<int>(crf));
      else
      {
        // Rounds to hundredths before splitting, so a carry reaches the whole part: 23.45 gives 23
        // and 45, and 22.999 gives 2300, hence 23 and 0 rather than 22 and 100.
        const long hundredths = std::lround(crf * 100);
        rec->crf = static_cast<uint8_t>(hundredths / 100);
        rec->crfDecimal = static_cast<uint8_t>(hundredths % 100);
        mark(p_frame, rec, NI_SET_CHANGE_PARAM_CRF);
      }
    }
  }
  {
    // The maximum rate and the buffer size are separate changes (each pending
    // request wins over its own entry): an invalid buffer size is dropped
    // alone, as "no change" (0), and never takes a valid rate with it.
    int32_t max_rate = 0, buffer = 0;
    if (p_ctx->reconfig_vbv_max_rate > 0)
    {
      max_rate = p_ctx->reconfig_vbv_max_rate;
      p_ctx->reconfig_vbv_max_rate = 0;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_VBV_MAX_RATE, 4))
      max_rate = read_i32(d, 0);
    if (p_ctx->reconfig_vbv_buffer_size > 0)
    {
      buffer = p_ctx->reconfig_vbv_buffer_size;
      p_ctx->reconfig_vbv_buffer_size = 0;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_VBV_BUFFER_SIZE, 4))
      buffer = read_i32(d, 0);
    if (buffer && (buffer < 10 || buffer > 3000))
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "%s(): invalid frame aux data vbvBufferSize %d\n", fn, buffer);
      buffer = 0;
    }
    // Both fields are written together under one flag, so the one that was not requested is set to
    // 0 and does not keep the value of an earlier change.
    if (max_rate || buffer)
    {
      rec->vbvMaxRate = static_cast<uint32_t>(max_rate);
      rec->vbvBufferSize = buffer;
      mark(p_frame, rec, NI_SET_CHANGE_PARAM_VBV);
    }
  }
  {
    int32_t arg = 0;
    if (p_ctx->reconfig_slice_arg > 0)
    {
      arg = p_ctx->reconfig_slice_arg;
      p_ctx->reconfig_slice_arg = 0;
    } else if (const uint8_t *d = entry(p_src, NI_FRAME_AUX_DATA_SLICE_ARG, 2))
    {
      uint16_t v;
      memcpy(&v, d, 2);
      arg = v;
    }
    if (arg > 0)
    {
      const bool avc = codec_format == NI_CODEC_FORMAT_H264;
      const int unit = avc ? 16 : 64;
      // Coding block rows, rounded up: a height of 1080 has 68 rows of 16 for H.264 and 17 rows of
      // 64 otherwise. A slice argument above that is refused, while one above 127 that passes is
      // reduced to 127.
      const int rows = (P->source_height + unit - 1) / unit;
      if (!E->slice_mode)
        ni_log2(p_ctx, NI_LOG_ERROR, "%s():not support to reconfig slice_arg when slice_mode disable.\n", fn);
      else if (!avc && codec_format != NI_CODEC_FORMAT_H265)
        ni_log2(p_ctx, NI_LOG_ERROR, "%s():sliceArg is only supported for H.264 or H.265.\n", fn);
      else if (arg > rows)
        ni_log2(p_ctx, NI_LOG_ERROR, "%s(): invalid frame aux data sliceArg %d\n", fn, arg);
      else
      {
        if (arg > 127)
        {
          ni_log2(p_ctx, NI_LOG_INFO, "%s(): slice arg > NI_MAX_SLICE_SIZE, change from %d to %d\n", fn, arg, 127);
          arg = 127;
        }
        rec->sliceArg = static_cast<uint16_t>(arg);
        mark(p_frame, rec, NI_SET_CHANGE_PARAM_SLICE_ARG);
      }
    }
  }
}

// Expects a frame that ni_enc_prep_aux_data has prepared, with the same codec format and buffers.
// The order written is: change record, ROI map, mastering display, light level, transfer
// characteristics, captions, HDR10+, user data. The sizes are added up and checked before the
// first write, so a frame that is too small is refused with its buffer unchanged. Unlike the
// preparation, this call requires hdrp_data.
int ni_enc_copy_aux_data(ni_session_context_t *p_ctx, ni_frame_t *p_frame, const ni_frame_t *p_src,
                         uint32_t codec_format, const uint8_t *mdcv_data, const uint8_t *cll_data,
                         const uint8_t *cc_data, const uint8_t *udu_data, const uint8_t *hdrp_data, int is_hwframe,
                         int is_semiplanar)
{
  (void)p_src;
  if (!p_ctx || !p_frame || !mdcv_data || !cll_data || !cc_data || !udu_data || !hdrp_data)
  {
    ni_log(NI_LOG_ERROR, "ERROR: %s() Null pointer parameters passed\n", __func__);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (is_hwframe > 1 || is_semiplanar > 1)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ni_enc_copy_aux_data: error, illegal hwframe or nv12frame\n");
    return NI_RETCODE_INVALID_PARAM;
  }
  uint8_t *base;
  const uint8_t *limit;
  if (p_frame->separate_metadata)
  {
    base = static_cast<uint8_t *>(p_frame->p_metadata_buffer);
    limit = base ? base + p_frame->metadata_buffer_size : nullptr;
  } else
  {
    // Without a separate buffer the metadata follows the last plane: index 3 for hardware frames,
    // 1 for semi-planar and 2 for planar pictures. The end of the whole frame buffer is then the
    // limit.
    const int plane = is_hwframe == 1 ? 3 : (is_semiplanar ? 1 : 2);
    base = p_frame->p_data[plane] ? p_frame->p_data[plane] + p_frame->data_len[plane] : nullptr;
    limit = p_frame->p_buffer ? static_cast<uint8_t *>(p_frame->p_buffer) + p_frame->buffer_size : nullptr;
  }
  const bool roi = p_ctx->p_session_config && p_ctx->p_session_config->cfg_enc_params.roi_enable;
  // The record's space is taken whenever an ROI map or SEI follows, even if no setting changed,
  // because the later parts are placed behind it.
  const bool with_record = p_frame->reconf_len || roi || p_frame->sei_total_len;
  const size_t sei_lens[] = {p_frame->sei_hdr_mastering_display_color_vol_len,
                             p_frame->sei_hdr_content_light_level_info_len,
                             p_frame->preferred_characteristics_data_len, p_frame->sei_cc_len,
                             p_frame->sei_hdr_plus_len, p_frame->sei_user_data_unreg_len};
  // Must add up the same parts under the same conditions as the writes below; a part added to one
  // side alone would break the bounds check.
  size_t need = (with_record ? NI_ENC_CHANGE_PARAMS_SIZE : 0) + (roi ? p_ctx->roi_len : 0);
  for (size_t len : sei_lens)
  {
    // Each message was built into a buffer of NI_MAX_SEI_DATA bytes.
    if (len > NI_MAX_SEI_DATA)
    {
      ni_log2(p_ctx, NI_LOG_ERROR, "ni_enc_copy_aux_data: SEI length %zu exceeds %d\n", len, NI_MAX_SEI_DATA);
      return NI_RETCODE_INVALID_PARAM;
    }
    need += len;
  }
  if (!need)
    return NI_RETCODE_SUCCESS;
  const size_t record_size = static_cast<size_t>(ni_enc_frame_metadata_size(p_ctx));
  // base > limit is tested before the subtraction, since a negative distance cast to size_t would
  // look like plenty of room. record_size is included because the frame metadata sits in front of
  // the side data.
  if (!base || !limit || base > limit || static_cast<size_t>(limit - base) < record_size + need)
  {
    ni_log2(p_ctx, NI_LOG_ERROR, "ni_enc_copy_aux_data: side data of %zu bytes does not fit the frame\n", need);
    return NI_RETCODE_INVALID_PARAM;
  }
  if (p_frame->separate_metadata)
    ni_log2(p_ctx, NI_LOG_DEBUG, "ni_enc_copy_aux_data: p_metadata_buffer %p frame_metadata_size %u dst %p\n",
            p_frame->p_metadata_buffer, static_cast<unsigned>(record_size), static_cast<void *>(base + record_size));
  uint8_t *dst = base + record_size;
  if (with_record)
  {
    // Zeroed first, so that a record reserved just to hold the position carries no enabled
    // options.
    memset(dst, 0, NI_ENC_CHANGE_PARAMS_SIZE);
    if (p_frame->reconf_len && p_ctx->enc_change_params)
      memcpy(dst, p_ctx->enc_change_params, std::min<size_t>(p_frame->reconf_len, NI_ENC_CHANGE_PARAMS_SIZE));
    ni_log2(p_ctx, NI_LOG_DEBUG, "ni_enc_copy_aux_data: keep reconfig space: %ld to %p\n",
            static_cast<long>(NI_ENC_CHANGE_PARAMS_SIZE), static_cast<void *>(dst));
    dst += NI_ENC_CHANGE_PARAMS_SIZE;
  }
  if (roi)
  {
    const uint32_t len = p_ctx->roi_len;
    // The map is copied if the preparation noted one of the full length; otherwise the same number
    // of zero bytes is written, which keeps the SEI messages behind it at the expected position.
    if (p_frame->roi_len && p_ctx->roi_map && p_frame->roi_len == len)
    {
      ni_log2(p_ctx, NI_LOG_DEBUG, "ni_enc_copy_aux_data: ROI size: %u to %p\n", len, static_cast<void *>(dst));
      memcpy(dst, p_ctx->roi_map, len);
    } else
    {
      ni_log2(p_ctx, NI_LOG_DEBUG, "ni_enc_copy_aux_data: zeroed ROI size: %u to %p\n", len,
              static_cast<void *>(dst));
      memset(dst, 0, len);
    }
    // From here on the frame reports the bytes really written, also for a zero map, where the
    // preparation had left 0.
    p_frame->roi_len = len;
    dst += len;
  }
  // Copies one part and moves dst on. A length of 0 writes nothing, so absent messages leave no
  // gap.
  auto put = [&](const uint8_t *src, size_t len, const char *fmt) {
    if (!len)
      return;
    ni_log2(p_ctx, NI_LOG_DEBUG, fmt, static_cast<unsigned>(len), static_cast<void *>(dst));
    memcpy(dst, src, len);
    dst += len;
  };
  put(mdcv_data, sei_lens[0], "ni_enc_copy_aux_data: HDR SEI mdcv size: %u to %p\n");
  put(cll_data, sei_lens[1], "ni_enc_copy_aux_data: HDR SEI cll size: %u to %p\n");
  if (sei_lens[2])
  {
    uint8_t alt[16];
    const int len = ni_sei_build_alt_transfer(alt, sizeof alt, codec_format, p_ctx->preferred_characteristics_data);
    // The announced length is the one that was counted into need. A build that failed or came out
    // shorter is left out, as copying would send uninitialised bytes of the local buffer.
    put(alt, static_cast<size_t>(std::max(len, 0)) < sei_lens[2] ? 0 : sei_lens[2],
        "ni_enc_copy_aux_data: preferred characteristics size: %u to %p\n");
  }
  put(cc_data, sei_lens[3], "ni_enc_copy_aux_data: close caption size: %u to %p\n");
  put(hdrp_data, sei_lens[4], "ni_enc_copy_aux_data: HDR10+ size: %u to %p\n");
  put(udu_data, sei_lens[5], "ni_enc_copy_aux_data: UDU size: %u to %p\n");
  return NI_RETCODE_SUCCESS;
}

} // extern "C"
