#pragma once
// AV1 syntax: OBUs of a low-overhead bitstream, the sequence header OBU and metadata OBUs.
// Parsed sequence headers and metadata keep their raw OBU payload bytes (payload_).
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "plova/api.h"
#include "plova/codec/bitstream.h"
#include "plova/codec/colour.h"

namespace plova::av1 {

// One OBU inside a buffer the caller keeps alive.
class PLOVA_API obu_t {
public:
  enum type_t : uint8_t {
    OBU_SEQUENCE_HEADER = 1, OBU_TEMPORAL_DELIMITER = 2, OBU_FRAME_HEADER = 3, OBU_TILE_GROUP = 4,
    OBU_METADATA = 5, OBU_FRAME = 6, OBU_REDUNDANT_FRAME_HEADER = 7, OBU_TILE_LIST = 8, OBU_PADDING = 15,
  };

  obu_t() = default;
  obu_t(const uint8_t* data, size_t size, size_t obu_header_bytes)
      : data_(data), size_(size), obu_header_bytes_(obu_header_bytes) {}

  const uint8_t* data() const { return data_; }
  // Whole OBU: header, extension, size field and payload.
  size_t size() const { return size_; }
  // Bytes before the payload: header, extension and size field.
  size_t obu_header_bytes() const { return obu_header_bytes_; }
  uint8_t first_byte() const { return data_[0]; }
  type_t type() const { return static_cast<type_t>((data_[0] >> 3) & 15); }
  bool has_extension() const { return (data_[0] >> 2) & 1; }
  uint8_t temporal_id() const { return has_extension() ? data_[1] >> 5 : 0; }
  uint8_t spatial_id() const { return has_extension() ? (data_[1] >> 3) & 3 : 0; }
  const uint8_t* payload() const { return data_ + obu_header_bytes_; }
  size_t payload_size() const { return size_ - obu_header_bytes_; }

private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t obu_header_bytes_ = 0;
};

PLOVA_API std::ostream& operator<<(std::ostream& os, obu_t::type_t v);

// Walks the OBUs of [first, last). Every OBU header and leb128 size is checked against the input;
// an OBU without size field runs to the end. A malformed OBU throws plova::exception (code 92) from
// begin() or operator++.
class PLOVA_API obu_reader {
public:
  obu_reader(const uint8_t* first, const uint8_t* last) : first_(first), last_(last) {}

  class PLOVA_API const_iterator {
  public:
    const_iterator() = default;
    const obu_t& operator*() const { return obu_; }
    const obu_t* operator->() const { return &obu_; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return pos_ == other.pos_; }
    bool operator!=(const const_iterator& other) const { return pos_ != other.pos_; }

  private:
    friend class obu_reader;
    const_iterator(const uint8_t* pos, const uint8_t* last);
    void parse();

    const uint8_t* pos_ = nullptr;
    const uint8_t* last_ = nullptr;
    obu_t obu_;
  };

  const_iterator begin() const { return const_iterator(first_, last_); }
  const_iterator end() const { return const_iterator(last_, last_); }

private:
  const uint8_t* first_;
  const uint8_t* last_;
};

struct PLOVA_API sequence_header_t {
  std::vector<uint8_t> payload_;  // the OBU payload as read
  uint8_t seq_profile_ = 0;
  bool still_picture_ = false;
  bool reduced_still_picture_header_ = false;
  bool timing_info_present_flag_ = false;
  uint32_t num_units_in_display_tick_ = 0;
  uint32_t time_scale_ = 0;
  bool equal_picture_interval_ = false;
  uint32_t num_ticks_per_picture_minus_1_ = 0;
  bool decoder_model_info_present_flag_ = false;
  bool initial_display_delay_present_flag_ = false;
  uint8_t operating_points_cnt_minus_1_ = 0;
  std::array<uint16_t, 32> operating_point_idc_{};
  std::array<uint8_t, 32> seq_level_idx_{};
  std::array<uint8_t, 32> seq_tier_{};
  uint8_t frame_width_bits_minus_1_ = 0;
  uint8_t frame_height_bits_minus_1_ = 0;
  uint32_t max_frame_width_minus_1_ = 0;
  uint32_t max_frame_height_minus_1_ = 0;
  bool frame_id_numbers_present_flag_ = false;
  bool use_128x128_superblock_ = false;
  bool enable_order_hint_ = false;
  bool enable_superres_ = false;
  bool enable_cdef_ = false;
  bool enable_restoration_ = false;
  // color_config()
  uint8_t bit_depth_ = 8;
  bool mono_chrome_ = false;
  bool color_description_present_flag_ = false;
  colour_primaries_t color_primaries_ = CP_UNSPECIFIED;
  transfer_characteristics_t transfer_characteristics_ = TC_UNSPECIFIED;
  matrix_coefficients_t matrix_coefficients_ = MC_UNSPECIFIED;
  bool color_range_ = false;
  bool subsampling_x_ = true;
  bool subsampling_y_ = true;
  uint8_t chroma_sample_position_ = 0;
  bool separate_uv_delta_q_ = false;
  bool film_grain_params_present_ = false;
};

struct PLOVA_API metadata_t {
  enum type_t : uint32_t {
    METADATA_TYPE_HDR_CLL = 1, METADATA_TYPE_HDR_MDCV = 2, METADATA_TYPE_SCALABILITY = 3,
    METADATA_TYPE_ITUT_T35 = 4, METADATA_TYPE_TIMECODE = 5,
  };
  std::vector<uint8_t> payload_;  // the OBU payload as read, metadata_type included
  uint32_t metadata_type_ = 0;
  // HDR_CLL
  uint16_t max_cll_ = 0;
  uint16_t max_fall_ = 0;
  // HDR_MDCV
  std::array<uint16_t, 3> primary_chromaticity_x_{};
  std::array<uint16_t, 3> primary_chromaticity_y_{};
  uint16_t white_point_chromaticity_x_ = 0;
  uint16_t white_point_chromaticity_y_ = 0;
  uint32_t luminance_max_ = 0;
  uint32_t luminance_min_ = 0;
  // ITUT_T35
  uint8_t itu_t_t35_country_code_ = 0;
};

// Parse an OBU payload (bs over payload() .. payload() + payload_size()). They throw plova::exception
// (code 92) on truncated or invalid syntax.
PLOVA_API sequence_header_t sequence_header_obu(bitstream_t& bs);
PLOVA_API metadata_t metadata_obu(bitstream_t& bs);

// Writes type, size field and payload as one OBU (no extension).
PLOVA_API std::vector<uint8_t> make_obu(obu_t::type_t type, const std::vector<uint8_t>& payload);

// seq_level_idx to the device's level code, ten times the level number (8 -> 40 for level 4.0);
// 31 (no level constraint) gives 0, the device's "not given".
PLOVA_API int level_to_int(uint8_t seq_level_idx);
PLOVA_API std::string level_to_string(uint8_t seq_level_idx);  // "4.0", "max"
PLOVA_API std::string profile_to_string(uint8_t seq_profile);   // "main", "high", "professional"

PLOVA_API std::ostream& operator<<(std::ostream& os, const sequence_header_t& sh);
PLOVA_API std::ostream& operator<<(std::ostream& os, const metadata_t& md);

}  // namespace plova::av1
