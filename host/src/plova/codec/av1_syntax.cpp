/*
 * Splits a byte range into AV1 OBUs, decodes sequence header and metadata payloads, builds OBUs
 * and prints the results. The iterator finds where each OBU starts and ends; sequence_header_obu()
 * and metadata_obu() then work on a bitstream_t over the payload alone and keep a raw copy of it,
 * which make_obu() can wrap again. Fields are coded back to back without markers, so even values
 * nobody stores must be consumed at their exact width and in coded order, or everything after them
 * is misread.
 */
#include "plova/av1/av1_syntax.h"

#include <ostream>

#include "codec_error.h"
#include "printer.h"

namespace plova::av1 {
namespace {

using codec::syntax_error;

// 2 stands for "decided per frame"; 0 and 1 are the values the explicit one-bit field can give.
constexpr unsigned SELECT_SCREEN_CONTENT_TOOLS = 2;
constexpr unsigned SELECT_INTEGER_MV = 2;

// Depends on seq_profile_ being set already, since the profile decides which bits exist. It must
// consume exactly the coded bits, because the film grain flag follows directly.
void read_color_config(bitstream_t& bs, sequence_header_t& sh)
{
  const bool high_bitdepth = bs.read_bit();
  // Only profile 2 codes a second depth bit, choosing 12 or 10. In the other profiles the first
  // bit alone chooses 10 or 8.
  if (sh.seq_profile_ == 2 && high_bitdepth) {
    sh.bit_depth_ = bs.read_bit() ? 12 : 10;
  } else {
    sh.bit_depth_ = high_bitdepth ? 10 : 8;
  }
  // Profile 1 has no monochrome bit, so none may be read here.
  sh.mono_chrome_ = sh.seq_profile_ == 1 ? false : bs.read_bit();
  sh.color_description_present_flag_ = bs.read_bit();
  if (sh.color_description_present_flag_) {
    sh.color_primaries_ = static_cast<colour_primaries_t>(bs.read_bits(8));
    sh.transfer_characteristics_ = static_cast<transfer_characteristics_t>(bs.read_bits(8));
    sh.matrix_coefficients_ = static_cast<matrix_coefficients_t>(bs.read_bits(8));
  }
  // Monochrome ends the section early: neither a chroma position nor the separate_uv_delta_q bit
  // is coded, so both are set by hand.
  if (sh.mono_chrome_) {
    sh.color_range_ = bs.read_bit();
    sh.subsampling_x_ = sh.subsampling_y_ = true;
    sh.chroma_sample_position_ = 0;
    sh.separate_uv_delta_q_ = false;
    return;
  }
  // sRGB with identity matrix implies full range and 4:4:4, so no range or subsampling bits
  // follow. Without a colour description the comparison uses the initial values of
  // sequence_header_t.
  if (sh.color_primaries_ == CP_BT_709 && sh.transfer_characteristics_ == TC_SRGB &&
      sh.matrix_coefficients_ == MC_IDENTITY) {
    sh.color_range_ = true;
    sh.subsampling_x_ = sh.subsampling_y_ = false;
  } else {
    sh.color_range_ = bs.read_bit();
    if (sh.seq_profile_ == 0) {
      sh.subsampling_x_ = sh.subsampling_y_ = true;
    } else if (sh.seq_profile_ == 1) {
      // Subsampling follows from the profile except at 12 bits in profile 2, where it is coded.
      // Profile 0 is 4:2:0, profile 1 is 4:4:4, and profile 2 at 8 or 10 bits is 4:2:2.
      sh.subsampling_x_ = sh.subsampling_y_ = false;
    } else if (sh.bit_depth_ == 12) {
      sh.subsampling_x_ = bs.read_bit();
      // The vertical bit is coded only after a set horizontal bit, so vertical-only subsampling
      // cannot occur.
      sh.subsampling_y_ = sh.subsampling_x_ ? bs.read_bit() : false;
    } else {
      sh.subsampling_x_ = true;
      sh.subsampling_y_ = false;
    }
    if (sh.subsampling_x_ && sh.subsampling_y_) sh.chroma_sample_position_ = static_cast<uint8_t>(bs.read_bits(2));
  }
  sh.separate_uv_delta_q_ = bs.read_bit();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, obu_t::type_t v)
{
  const char* name = nullptr;
  switch (v) {
    case obu_t::OBU_SEQUENCE_HEADER: name = "OBU_SEQUENCE_HEADER"; break;
    case obu_t::OBU_TEMPORAL_DELIMITER: name = "OBU_TEMPORAL_DELIMITER"; break;
    case obu_t::OBU_FRAME_HEADER: name = "OBU_FRAME_HEADER"; break;
    case obu_t::OBU_TILE_GROUP: name = "OBU_TILE_GROUP"; break;
    case obu_t::OBU_METADATA: name = "OBU_METADATA"; break;
    case obu_t::OBU_FRAME: name = "OBU_FRAME"; break;
    case obu_t::OBU_REDUNDANT_FRAME_HEADER: name = "OBU_REDUNDANT_FRAME_HEADER"; break;
    case obu_t::OBU_TILE_LIST: name = "OBU_TILE_LIST"; break;
    case obu_t::OBU_PADDING: name = "OBU_PADDING"; break;
  }
  // The switch has no default: a type without a case leaves name null, and the number is passed
  // along with it.
  return codec::print_named(os, name, static_cast<unsigned>(v));
}

// Parses at once, so creating an iterator on a malformed OBU already raises the error, before any
// dereference.
obu_reader::const_iterator::const_iterator(const uint8_t* pos, const uint8_t* last) : pos_(pos), last_(last)
{
  parse();
}

obu_reader::const_iterator& obu_reader::const_iterator::operator++()
{
  // size() spans header, size field and payload, so this lands on the next header byte. It is at
  // least 1, which keeps the walk moving forward.
  pos_ += obu_.size();
  parse();
  return *this;
}

void obu_reader::const_iterator::parse()
{
  // The end position holds an empty obu_t and reads no memory. A range with both pointers null
  // also ends here, ahead of the null check.
  if (pos_ == last_) {
    obu_ = obu_t();
    return;
  }
  // The reads below rely on syntax_error() not returning.
  if (!pos_ || pos_ > last_) syntax_error("OBU reader over an invalid range");
  const size_t left = static_cast<size_t>(last_ - pos_);
  const uint8_t header = pos_[0];
  if (header & 0x80) syntax_error("OBU with obu_forbidden_bit set");
  // Bits 3 to 6 hold the type, bit 2 announces an extension byte and bit 1 a size field. For
  // example 0x0A is type 1 with a size field and no extension.
  const bool extension = (header >> 2) & 1;
  const bool has_size_field = (header >> 1) & 1;
  size_t header_bytes = extension ? 2 : 1;
  // At least one byte is left here, so this catches an extension flag on the very last byte.
  if (header_bytes > left) syntax_error("OBU header truncated");
  size_t payload_size = 0;
  if (has_size_field) {
    bitstream_t bs(pos_ + header_bytes, last_);
    payload_size = static_cast<size_t>(bs.read_leb128());
    // position() counts bits, and LEB128 uses whole bytes, so the division is exact. From here
    // header_bytes includes the size field.
    header_bytes += static_cast<size_t>(bs.position() / 8);
    // Comparing with the remaining bytes avoids adding a huge coded size to header_bytes, which
    // could wrap and pass the test.
    if (payload_size > left - header_bytes) {
      syntax_error("OBU size " + std::to_string(payload_size) + " runs past the end of its buffer (" +
                   std::to_string(left - header_bytes) + " bytes left)");
    }
  } else {
    // Without a size field the OBU takes the rest of the buffer, so it is necessarily the last one
    // in the walk.
    payload_size = left - header_bytes;
  }
  obu_ = obu_t(pos_, header_bytes + payload_size, header_bytes);
}

// Expects bs to cover the payload without its OBU header. Fields absent from the stream keep the
// initial values of sequence_header_t.
sequence_header_t sequence_header_obu(bitstream_t& bs)
{
  sequence_header_t sh;
  // Copied whole before parsing, so av1C_t::config_obus() can reproduce the header, including the
  // fields skipped below.
  sh.payload_.assign(bs.data(), bs.data() + bs.size());
  sh.seq_profile_ = static_cast<uint8_t>(bs.read_bits(3));
  if (sh.seq_profile_ > 2) syntax_error("seq_profile out of range: " + std::to_string(sh.seq_profile_));
  sh.still_picture_ = bs.read_bit();
  sh.reduced_still_picture_header_ = bs.read_bit();
  bool decoder_model_info_present = false;
  unsigned buffer_delay_length = 0;
  if (sh.reduced_still_picture_header_) {
    // The reduced form codes one level and nothing about timing, tiers or further operating
    // points.
    sh.seq_level_idx_[0] = static_cast<uint8_t>(bs.read_bits(5));
  } else {
    sh.timing_info_present_flag_ = bs.read_bit();
    if (sh.timing_info_present_flag_) {
      sh.num_units_in_display_tick_ = static_cast<uint32_t>(bs.read_bits(32));
      sh.time_scale_ = static_cast<uint32_t>(bs.read_bits(32));
      sh.equal_picture_interval_ = bs.read_bit();
      if (sh.equal_picture_interval_) sh.num_ticks_per_picture_minus_1_ = bs.read_uvlc();
      decoder_model_info_present = bs.read_bit();
      if (decoder_model_info_present) {
        // Coded as length minus one, so the result is 1 to 32. The loop over operating points
        // needs it to know how much to skip.
        buffer_delay_length = static_cast<unsigned>(bs.read_bits(5)) + 1;
        bs.skip_bits(32);  // num_units_in_decoding_tick
        bs.skip_bits(5);   // buffer_removal_time_length_minus_1
        bs.skip_bits(5);   // frame_presentation_time_length_minus_1
      }
    }
    sh.decoder_model_info_present_flag_ = decoder_model_info_present;
    sh.initial_display_delay_present_flag_ = bs.read_bit();
    sh.operating_points_cnt_minus_1_ = static_cast<uint8_t>(bs.read_bits(5));
    // The count field has 5 bits, so the loop runs 1 to 32 times and the per-point arrays need 32
    // entries.
    for (unsigned i = 0; i <= sh.operating_points_cnt_minus_1_; ++i) {
      sh.operating_point_idc_[i] = static_cast<uint16_t>(bs.read_bits(12));
      sh.seq_level_idx_[i] = static_cast<uint8_t>(bs.read_bits(5));
      // A tier bit exists only above index 7, that is from level 4.0 on; reading it for lower
      // levels would shift all later fields.
      sh.seq_tier_[i] = sh.seq_level_idx_[i] > 7 ? static_cast<uint8_t>(bs.read_bits(1)) : 0;
      // The short circuit matters: the per-point bit is present only when the sequence announced
      // decoder model info.
      if (decoder_model_info_present && bs.read_bit()) {  // decoder_model_present_for_this_op
        // Two delays of equal length plus one flag: a length of 10 skips 21 bits.
        bs.skip_bits(2 * uint64_t{buffer_delay_length} + 1);  // decoder/encoder_buffer_delay, low_delay_mode_flag
      }
      if (sh.initial_display_delay_present_flag_ && bs.read_bit()) bs.skip_bits(4);
    }
  }
  // These give the widths of the next two fields. A value of 10 makes the width field 11 bits,
  // enough for 1919, meaning 1920 pixels.
  sh.frame_width_bits_minus_1_ = static_cast<uint8_t>(bs.read_bits(4));
  sh.frame_height_bits_minus_1_ = static_cast<uint8_t>(bs.read_bits(4));
  sh.max_frame_width_minus_1_ = static_cast<uint32_t>(bs.read_bits(sh.frame_width_bits_minus_1_ + 1u));
  sh.max_frame_height_minus_1_ = static_cast<uint32_t>(bs.read_bits(sh.frame_height_bits_minus_1_ + 1u));
  if (!sh.reduced_still_picture_header_) sh.frame_id_numbers_present_flag_ = bs.read_bit();
  // Two frame id length fields, of 4 and 3 bits.
  if (sh.frame_id_numbers_present_flag_) bs.skip_bits(4 + 3);
  sh.use_128x128_superblock_ = bs.read_bit();
  bs.skip_bits(2);  // enable_filter_intra, enable_intra_edge_filter
  if (!sh.reduced_still_picture_header_) {
    bs.skip_bits(4);  // enable_interintra_compound, enable_masked_compound, enable_warped_motion, enable_dual_filter
    sh.enable_order_hint_ = bs.read_bit();
    if (sh.enable_order_hint_) bs.skip_bits(2);  // enable_jnt_comp, enable_ref_frame_mvs
    unsigned force_screen_content_tools = SELECT_SCREEN_CONTENT_TOOLS;
    // A set first bit keeps the value 2; a clear one is followed by the explicit 0 or 1.
    if (!bs.read_bit()) force_screen_content_tools = bs.read_bit();  // seq_choose_screen_content_tools
    // The integer motion vector choice is coded only if screen content tools may be used. Its
    // value is dropped, but its one or two bits must be consumed.
    if (force_screen_content_tools > 0) {
      unsigned force_integer_mv = SELECT_INTEGER_MV;
      if (!bs.read_bit()) force_integer_mv = bs.read_bit();  // seq_choose_integer_mv
      (void)force_integer_mv;
    }
    // Tested a second time because these bits come after the screen content fields, not beside the
    // earlier order hint bits.
    if (sh.enable_order_hint_) bs.skip_bits(3);  // order_hint_bits_minus_1
  }
  sh.enable_superres_ = bs.read_bit();
  sh.enable_cdef_ = bs.read_bit();
  sh.enable_restoration_ = bs.read_bit();
  read_color_config(bs, sh);
  sh.film_grain_params_present_ = bs.read_bit();
  return sh;
}

metadata_t metadata_obu(bitstream_t& bs)
{
  metadata_t md;
  // The copy starts with the type field, so it can go to make_obu() unchanged and an unhandled
  // type loses nothing.
  md.payload_.assign(bs.data(), bs.data() + bs.size());
  md.metadata_type_ = static_cast<uint32_t>(bs.read_leb128());
  switch (md.metadata_type_) {
    case metadata_t::METADATA_TYPE_HDR_CLL:
      md.max_cll_ = static_cast<uint16_t>(bs.read_bits(16));
      md.max_fall_ = static_cast<uint16_t>(bs.read_bits(16));
      break;
    case metadata_t::METADATA_TYPE_HDR_MDCV:
      for (int i = 0; i < 3; ++i) {
        md.primary_chromaticity_x_[i] = static_cast<uint16_t>(bs.read_bits(16));
        md.primary_chromaticity_y_[i] = static_cast<uint16_t>(bs.read_bits(16));
      }
      md.white_point_chromaticity_x_ = static_cast<uint16_t>(bs.read_bits(16));
      md.white_point_chromaticity_y_ = static_cast<uint16_t>(bs.read_bits(16));
      md.luminance_max_ = static_cast<uint32_t>(bs.read_bits(32));
      md.luminance_min_ = static_cast<uint32_t>(bs.read_bits(32));
      break;
    case metadata_t::METADATA_TYPE_ITUT_T35:
      // Only the country code is decoded; the rest of the message stays in payload_.
      md.itu_t_t35_country_code_ = static_cast<uint8_t>(bs.read_bits(8));
      break;
    default:
      break;  // kept as raw payload
  }
  return md;
}

// Writes the form that the iterator's parse() reads back: header byte, LEB128 size, payload.
std::vector<uint8_t> make_obu(obu_t::type_t type, const std::vector<uint8_t>& payload)
{
  std::vector<uint8_t> out;
  // 0x02 sets the size flag, and the extension flag stays clear, so the header is one byte.
  out.push_back(static_cast<uint8_t>((type << 3) | 0x02));
  uint64_t size = payload.size();
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. The loop body runs at least once, so an empty payload still gets its 0x00 size.
  do {
    uint8_t byte = size & 0x7f;
    size >>= 7;
    if (size) byte |= 0x80;
    out.push_back(byte);
  } while (size);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Gives ten times the level: index 13 is (2 + 3) * 10 + 1 = 51, for level 5.1. Index 31 has no
// number and gives 0, where level_to_string() gives "max".
int level_to_int(uint8_t seq_level_idx)
{
  if (seq_level_idx == 31) return 0;
  return (2 + seq_level_idx / 4) * 10 + seq_level_idx % 4;
}

std::string level_to_string(uint8_t seq_level_idx)
{
  if (seq_level_idx == 31) return "max";
  return std::to_string(2 + seq_level_idx / 4) + "." + std::to_string(seq_level_idx % 4);
}

std::string profile_to_string(uint8_t seq_profile)
{
  switch (seq_profile) {
    case 0: return "main";
    case 1: return "high";
    case 2: return "professional";
    default: return std::to_string(seq_profile);
  }
}

// Shows level and tier of operating point 0 only, and the three colour codes only if they were in
// the stream.
std::ostream& operator<<(std::ostream& os, const sequence_header_t& sh)
{
  codec::record_printer_t p(os);
  p.field("seq_profile", profile_to_string(sh.seq_profile_))
      .field("still_picture", sh.still_picture_)
      .field("reduced_still_picture_header", sh.reduced_still_picture_header_)
      .field("operating_points_cnt_minus_1", sh.operating_points_cnt_minus_1_)
      .field("seq_level_idx[0]", level_to_string(sh.seq_level_idx_[0]))
      .field("seq_tier[0]", sh.seq_tier_[0])
      .field("max_frame_width_minus_1", sh.max_frame_width_minus_1_)
      .field("max_frame_height_minus_1", sh.max_frame_height_minus_1_)
      .field("bit_depth", sh.bit_depth_)
      .field("mono_chrome", sh.mono_chrome_)
      .field("color_description_present_flag", sh.color_description_present_flag_);
  if (sh.color_description_present_flag_) {
    p.field("color_primaries", sh.color_primaries_)
        .field("transfer_characteristics", sh.transfer_characteristics_)
        .field("matrix_coefficients", sh.matrix_coefficients_);
  }
  p.field("color_range", sh.color_range_)
      .field("subsampling_x", sh.subsampling_x_)
      .field("subsampling_y", sh.subsampling_y_)
      .field("chroma_sample_position", sh.chroma_sample_position_)
      .field("film_grain_params_present", sh.film_grain_params_present_);
  return os;
}

std::ostream& operator<<(std::ostream& os, const metadata_t& md)
{
  codec::record_printer_t p(os);
  p.field("metadata_type", md.metadata_type_);
  switch (md.metadata_type_) {
    case metadata_t::METADATA_TYPE_HDR_CLL:
      p.field("max_cll", md.max_cll_).field("max_fall", md.max_fall_);
      break;
    case metadata_t::METADATA_TYPE_HDR_MDCV:
      p.field("luminance_max", md.luminance_max_).field("luminance_min", md.luminance_min_);
      break;
    case metadata_t::METADATA_TYPE_ITUT_T35:
      p.field("itu_t_t35_country_code", md.itu_t_t35_country_code_);
      break;
    default:
      break;
  }
  // Includes the bytes of the type field, since payload_ holds the complete payload.
  p.field("payload_size", md.payload_.size());
  return os;
}

}  // namespace plova::av1
