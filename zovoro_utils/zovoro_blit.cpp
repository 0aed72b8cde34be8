/*
 * Centres a packed 4:2:0 picture in an output of equal or larger size and fills the border with
 * black. blit checks the sizes, then picks the semi-planar or planar template from the format.
 * Both templates split the spare width and height into even paddings and write the output once,
 * front to back, through a cursor that fill and copy advance, while a second cursor steps through
 * the input by its stride. Planes follow one another without gaps, so the order of fills and
 * copies alone decides where a sample lands. The checks between steps compare both cursors with
 * positions computed afresh from row and stride.
 */
#include "zovoro_blit.h"

#include <cstddef>
#include <cstring>

#include "plova/exception.h"

// The number is handed to PLOVA_CHECK_AT in place of this file's own line number, so it stays the
// same when lines are added or removed here.
#define BLIT_CHECK(line, ...) PLOVA_CHECK_AT("zovoro_utils/zovoro_blit", line, __VA_ARGS__)

namespace plova::video {

namespace {

// A position in a packed picture, counted in samples of Elem over raw bytes: 16-bit pictures need
// not be 2-byte aligned, so samples are only ever moved with memcpy.
template <typename Byte, typename Elem>
struct sample_ptr_t {
  Byte* bytes;

  // Offsets are scaled by the sample size: adding 3 moves 3 bytes for uint8_t and 6 bytes for
  // uint16_t.
  sample_ptr_t operator+(std::size_t samples) const { return {bytes + samples * sizeof(Elem)}; }
  sample_ptr_t& operator+=(std::size_t samples) {
    bytes += samples * sizeof(Elem);
    return *this;
  }
  friend bool operator==(sample_ptr_t a, sample_ptr_t b) { return a.bytes == b.bytes; }
};

template <typename Elem>
using in_ptr_t = sample_ptr_t<const uint8_t, Elem>;
template <typename Elem>
using out_ptr_t = sample_ptr_t<uint8_t, Elem>;

// Writes count samples of value and advances out.
template <typename Elem>
void fill(out_ptr_t<Elem>& out, std::size_t count, Elem value) {
  // A zero padding must leave the output untouched. Without this return the 16-bit branch would
  // still write its first sample, past the buffer when the cursor is already at the end.
  if (count == 0) return;
  if constexpr (sizeof(Elem) == 1) {
    std::memset(out.bytes, value, count);
  } else {
    // Little-endian sample bytes, then doubling copies of what is already written.
    const std::size_t total = count * sizeof(Elem);
    // Luma 64 becomes the bytes 64, 0 and chroma 512 becomes 0, 2, whatever the byte order of the
    // host.
    for (std::size_t i = 0; i < sizeof(Elem); ++i)
      out.bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    std::size_t done = sizeof(Elem);
    while (done < total) {
      // The step never exceeds what is already written, so source and destination do not overlap,
      // as memcpy requires. For 5 samples of 2 bytes, done goes 2, 4, 8 and the last step is cut
      // to 2 to end at 10.
      const std::size_t step = done < total - done ? done : total - done;
      std::memcpy(out.bytes + done, out.bytes, step);
      done += step;
    }
  }
  out += count;
}

// Takes the input position by value and advances only out, so the caller has to move its own input
// cursor after each row. The two ranges must not overlap.
template <typename Elem>
void copy(out_ptr_t<Elem>& out, in_ptr_t<Elem> in, std::size_t count) {
  std::memcpy(out.bytes, in.bytes, count * sizeof(Elem));
  out += count;
}

// Left undefined on purpose of lookup: a sample type without a specialisation below fails to
// compile.
template <typename Elem>
struct black_t;
template <>
struct black_t<uint8_t> {
  static constexpr uint8_t luma = 16;
  static constexpr uint8_t chroma = 128;
};
template <>
struct black_t<uint16_t> {
  // Both values are four times the 8-bit ones, which is the scale of 10-bit samples and not of the
  // full 16-bit range.
  static constexpr uint16_t luma = 64;
  static constexpr uint16_t chroma = 512;
};

// Handles one luma plane followed by one plane of interleaved chroma pairs. A chroma row holds
// in_width / 2 pairs, hence in_width samples, so it shares the luma stride and only the number of
// rows is halved.
template <typename Elem>
void blit_semiplanar(const uint8_t* in_bytes, uint32_t in_width, uint32_t in_height,
                     uint8_t* out_bytes, uint32_t out_width, uint32_t out_height) {
  const in_ptr_t<Elem> in_data{in_bytes};
  const out_ptr_t<Elem> out_data{out_bytes};
  const uint32_t in_stride_y = in_width;
  const uint32_t out_stride_y = out_width;
  const uint32_t in_stride_uv = in_width;
  const uint32_t out_stride_uv = out_width;
  const uint32_t in_height_2 = in_height / 2;
  const uint32_t out_height_2 = out_height / 2;

  // The padding is split in chroma units and then doubled, which keeps the picture on an even
  // column. For widths 1918 in 1928, w2 is 5, split into 2 and 3, giving 4 samples on the left and
  // 6 on the right.
  const uint32_t w2 = out_width / 2 - in_width / 2;
  const uint32_t pad_left_2 = w2 / 2;
  const uint32_t pad_right_2 = w2 - pad_left_2;
  const uint32_t pad_left = 2 * pad_left_2;
  const uint32_t pad_right = 2 * pad_right_2;
  // Holds because blit has already required even widths; halving an odd width would lose a sample
  // and the row would no longer add up.
  BLIT_CHECK(64, pad_right == (out_width - in_width) - pad_left);
  const uint32_t h2 = out_height / 2 - in_height / 2;
  const uint32_t pad_top_2 = h2 / 2;
  const uint32_t pad_bottom_2 = h2 - pad_top_2;
  const uint32_t pad_top = 2 * pad_top_2;
  const uint32_t pad_bottom = 2 * pad_bottom_2;
  BLIT_CHECK(71, pad_bottom == (out_height - in_height) - pad_top);

  // These cursors are never repositioned. Each fill or copy has to account for exactly its own
  // samples, or everything after it shifts.
  in_ptr_t<Elem> first_in = in_data;
  out_ptr_t<Elem> first_out = out_data;

  // Stride equals width, so a block of whole border rows can be written as one run.
  fill<Elem>(first_out, std::size_t(pad_top) * out_stride_y, black_t<Elem>::luma);
  for (uint32_t row = 0; row != in_height; ++row) {
    BLIT_CHECK(95, first_in == in_data + row * in_stride_y);
    BLIT_CHECK(96, first_out == out_data + (pad_top + row) * out_stride_y);
    fill<Elem>(first_out, pad_left, black_t<Elem>::luma);
    copy<Elem>(first_out, first_in, in_width);
    first_in += in_stride_y;
    fill<Elem>(first_out, pad_right, black_t<Elem>::luma);
  }
  BLIT_CHECK(118, first_in == in_data + in_height * in_stride_y);
  BLIT_CHECK(119, first_out == out_data + (pad_top + in_height) * out_stride_y);
  fill<Elem>(first_out, std::size_t(pad_bottom) * out_stride_y, black_t<Elem>::luma);
  BLIT_CHECK(131, first_out == out_data + out_height * out_stride_y);

  // Cb and Cr black are the same value, so the interleaved border is one run.
  fill<Elem>(first_out, std::size_t(pad_top_2) * out_stride_uv, black_t<Elem>::chroma);
  BLIT_CHECK(150, first_out == out_data + out_height * out_stride_y + pad_top_2 * out_stride_uv);
  for (uint32_t row_2 = 0; row_2 != in_height_2; ++row_2) {
    BLIT_CHECK(156, first_in == in_data + in_height * in_stride_y + row_2 * in_stride_uv);
    BLIT_CHECK(158, first_out == out_data + out_height * out_stride_y +
                                     (pad_top_2 + row_2) * out_stride_uv);
    // pad_left is even, so the border ends on a whole pair and the copied row keeps its Cb and Cr
    // positions.
    fill<Elem>(first_out, pad_left, black_t<Elem>::chroma);
    copy<Elem>(first_out, first_in, in_width);
    first_in += in_stride_uv;
    fill<Elem>(first_out, pad_right, black_t<Elem>::chroma);
  }
  BLIT_CHECK(187, first_in == in_data + in_height * in_stride_y + in_height_2 * in_stride_uv);
  BLIT_CHECK(189, first_out == out_data + out_height * out_stride_y +
                                   (pad_top_2 + in_height_2) * out_stride_uv);
  fill<Elem>(first_out, std::size_t(pad_bottom_2) * out_stride_uv, black_t<Elem>::chroma);
  BLIT_CHECK(206, first_out == out_data + out_height * out_stride_y + out_height_2 * out_stride_uv);
}

// Handles a luma plane followed by two separate chroma planes, each half as wide and half as high.
// For a 4x2 picture in 8x6, luma takes 48 output samples, the first chroma plane starts at 48, the
// second at 60, and the end is at 72.
template <typename Elem>
void blit_planar(const uint8_t* in_bytes, uint32_t in_width, uint32_t in_height,
                 uint8_t* out_bytes, uint32_t out_width, uint32_t out_height) {
  const in_ptr_t<Elem> in_data{in_bytes};
  const out_ptr_t<Elem> out_data{out_bytes};
  const uint32_t in_stride_y = in_width;
  const uint32_t out_stride_y = out_width;
  const uint32_t in_stride_u = in_width / 2;
  const uint32_t out_stride_u = out_width / 2;
  const uint32_t in_stride_v = in_width / 2;
  const uint32_t out_stride_v = out_width / 2;
  const uint32_t in_height_2 = in_height / 2;
  const uint32_t out_height_2 = out_height / 2;

  const uint32_t w2 = out_width / 2 - in_width / 2;
  const uint32_t pad_left_2 = w2 / 2;
  const uint32_t pad_right_2 = w2 - pad_left_2;
  const uint32_t pad_left = 2 * pad_left_2;
  const uint32_t pad_right = 2 * pad_right_2;
  BLIT_CHECK(228, pad_right == (out_width - in_width) - pad_left);
  const uint32_t h2 = out_height / 2 - in_height / 2;
  const uint32_t pad_top_2 = h2 / 2;
  const uint32_t pad_bottom_2 = h2 - pad_top_2;
  const uint32_t pad_top = 2 * pad_top_2;
  const uint32_t pad_bottom = 2 * pad_bottom_2;
  BLIT_CHECK(235, pad_bottom == (out_height - in_height) - pad_top);

  in_ptr_t<Elem> first_in = in_data;
  out_ptr_t<Elem> first_out = out_data;

  fill<Elem>(first_out, std::size_t(pad_top) * out_stride_y, black_t<Elem>::luma);
  // The 8-bit instantiation has no check here; its first one is in the loop, where row 0 compares
  // the same output position.
  if constexpr (sizeof(Elem) == 2) BLIT_CHECK(254, first_out == out_data + pad_top * out_stride_y);
  for (uint32_t row = 0; row != in_height; ++row) {
    BLIT_CHECK(259, first_in == in_data + row * in_stride_y);
    BLIT_CHECK(260, first_out == out_data + (pad_top + row) * out_stride_y);
    fill<Elem>(first_out, pad_left, black_t<Elem>::luma);
    copy<Elem>(first_out, first_in, in_width);
    first_in += in_stride_y;
    fill<Elem>(first_out, pad_right, black_t<Elem>::luma);
  }
  BLIT_CHECK(282, first_in == in_data + in_height * in_stride_y);
  BLIT_CHECK(283, first_out == out_data + (pad_top + in_height) * out_stride_y);
  fill<Elem>(first_out, std::size_t(pad_bottom) * out_stride_y, black_t<Elem>::luma);
  BLIT_CHECK(295, first_out == out_data + out_height * out_stride_y);

  fill<Elem>(first_out, std::size_t(pad_top_2) * out_stride_u, black_t<Elem>::chroma);
  BLIT_CHECK(311, first_out == out_data + out_height * out_stride_y + pad_top_2 * out_stride_u);
  for (uint32_t row_2 = 0; row_2 != in_height_2; ++row_2) {
    BLIT_CHECK(317, first_in == in_data + in_height * in_stride_y + row_2 * in_stride_u);
    BLIT_CHECK(319, first_out == out_data + out_height * out_stride_y +
                                     (pad_top_2 + row_2) * out_stride_u);
    // A chroma plane is half as wide, so the undoubled paddings apply: 4 luma samples on the left
    // match 2 here.
    fill<Elem>(first_out, pad_left_2, black_t<Elem>::chroma);
    copy<Elem>(first_out, first_in, in_width / 2);
    first_in += in_stride_u;
    fill<Elem>(first_out, pad_right_2, black_t<Elem>::chroma);
  }
  BLIT_CHECK(342, first_in == in_data + in_height * in_stride_y + in_height_2 * in_stride_u);
  BLIT_CHECK(344, first_out == out_data + out_height * out_stride_y +
                                   (pad_top_2 + in_height_2) * out_stride_u);
  fill<Elem>(first_out, std::size_t(pad_bottom_2) * out_stride_u, black_t<Elem>::chroma);
  BLIT_CHECK(358, first_out == out_data + out_height * out_stride_y + out_height_2 * out_stride_u);

  // Both cursors now stand at the start of the second chroma plane, in input and output alike, so
  // the same sequence repeats without any repositioning.
  fill<Elem>(first_out, std::size_t(pad_top_2) * out_stride_v, black_t<Elem>::chroma);
  BLIT_CHECK(376, first_out == out_data + out_height * out_stride_y + out_height_2 * out_stride_u +
                                   pad_top_2 * out_stride_v);
  for (uint32_t row_2 = 0; row_2 != in_height_2; ++row_2) {
    BLIT_CHECK(382, first_in == in_data + in_height * in_stride_y + in_height_2 * in_stride_u +
                                    row_2 * in_stride_v);
    BLIT_CHECK(384, first_out == out_data + out_height * out_stride_y +
                                     out_height_2 * out_stride_u +
                                     (pad_top_2 + row_2) * out_stride_v);
    fill<Elem>(first_out, pad_left_2, black_t<Elem>::chroma);
    copy<Elem>(first_out, first_in, in_width / 2);
    first_in += in_stride_v;
    fill<Elem>(first_out, pad_right_2, black_t<Elem>::chroma);
  }
  BLIT_CHECK(407, first_in == in_data + in_height * in_stride_y + in_height_2 * in_stride_u +
                                  in_height_2 * in_stride_v);
  BLIT_CHECK(409, first_out == out_data + out_height * out_stride_y + out_height_2 * out_stride_u +
                                   (pad_top_2 + in_height_2) * out_stride_v);
  fill<Elem>(first_out, std::size_t(pad_bottom_2) * out_stride_v, black_t<Elem>::chroma);
  BLIT_CHECK(423, first_out == out_data + out_height * out_stride_y + out_height_2 * out_stride_u +
                                   out_height_2 * out_stride_v);
}

}  // namespace

void blit(frame_t::format_t format, const uint8_t* in_data, uint32_t in_width, uint32_t in_height,
          uint8_t* out_data, uint32_t out_width, uint32_t out_height) {
  // The upper bounds must hold before the templates run, since they subtract the input size from
  // the output size in unsigned arithmetic and a larger input would wrap to a huge padding. Equal
  // sizes are allowed and give a plain copy.
  BLIT_CHECK(433, in_width > 0 && in_width <= out_width);
  BLIT_CHECK(434, in_height > 0 && in_height <= out_height);
  // Half-size chroma needs even dimensions; the padding sums and the plane sizes in both templates
  // rely on this.
  BLIT_CHECK(435, in_width % 2 == 0);
  BLIT_CHECK(436, in_height % 2 == 0);
  BLIT_CHECK(437, out_width % 2 == 0);
  BLIT_CHECK(438, out_height % 2 == 0);
  switch (format) {
    case frame_t::format_t::semi_planar_8bit:
      return blit_semiplanar<uint8_t>(in_data, in_width, in_height, out_data, out_width,
                                      out_height);
    case frame_t::format_t::planar_8bit:
      return blit_planar<uint8_t>(in_data, in_width, in_height, out_data, out_width, out_height);
    case frame_t::format_t::planar_16bit:
      return blit_planar<uint16_t>(in_data, in_width, in_height, out_data, out_width, out_height);
  }
  // Reached only by a value that matches none of the cases, because each case returns.
  invalid_frame_format(format);
}

}  // namespace plova::video
