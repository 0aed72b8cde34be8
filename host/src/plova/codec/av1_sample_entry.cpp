/*
 * Fills an av1C_t from one parsed sequence header and turns the headers and metadata it holds back
 * into OBU bytes.
 */
#include "plova/av1/av1_sample_entry.h"

namespace plova::av1 {

std::vector<uint8_t> av1C_t::config_obus() const
{
  std::vector<uint8_t> out;
  // Sequence headers go out before metadata; make_obu() puts a new header and size field in front
  // of each stored payload.
  for (const auto& sh : sequence_headers_) {
    const auto obu = make_obu(obu_t::OBU_SEQUENCE_HEADER, sh.payload_);
    out.insert(out.end(), obu.begin(), obu.end());
  }
  for (const auto& md : metadata_) {
    const auto obu = make_obu(obu_t::OBU_METADATA, md.payload_);
    out.insert(out.end(), obu.begin(), obu.end());
  }
  return out;
}

av1C_t make_av1C(const sequence_header_t& sh)
{
  av1C_t c;
  c.seq_profile_ = sh.seq_profile_;
  c.seq_level_idx_0_ = sh.seq_level_idx_[0];
  c.seq_tier_0_ = sh.seq_tier_[0];
  // The two flags together carry the depth: 8 gives false/false, 10 gives true/false, 12 gives
  // true/true.
  c.high_bitdepth_ = sh.bit_depth_ >= 10;
  c.twelve_bit_ = sh.bit_depth_ == 12;
  c.monochrome_ = sh.mono_chrome_;
  c.chroma_subsampling_x_ = sh.subsampling_x_;
  c.chroma_subsampling_y_ = sh.subsampling_y_;
  c.chroma_sample_position_ = sh.chroma_sample_position_;
  // The whole header is kept because config_obus() rebuilds the OBU from its payload_.
  c.sequence_headers_.push_back(sh);
  return c;
}

av1_sample_entry_t::av1_sample_entry_t(uint16_t width, uint16_t height)
    : video_sample_entry_t(FOURCC_av01, width, height)
{
}

av1_sample_entry_t::~av1_sample_entry_t() = default;

std::unique_ptr<sample_entry_t> av1_sample_entry_t::clone() const { return std::make_unique<av1_sample_entry_t>(*this); }

}  // namespace plova::av1
