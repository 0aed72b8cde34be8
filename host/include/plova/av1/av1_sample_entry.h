#pragma once
// The AV1 sample entry (av01) with its codec configuration record.
#include <cstdint>
#include <memory>
#include <vector>

#include "plova/api.h"
#include "plova/av1/av1_syntax.h"
#include "plova/sample_entry.h"

namespace plova::av1 {

// AV1CodecConfigurationRecord; the configOBUs are held parsed (each keeps its payload bytes).
struct PLOVA_API av1C_t {
  uint8_t seq_profile_ = 0;
  uint8_t seq_level_idx_0_ = 0;
  uint8_t seq_tier_0_ = 0;
  bool high_bitdepth_ = false;
  bool twelve_bit_ = false;
  bool monochrome_ = false;
  bool chroma_subsampling_x_ = true;
  bool chroma_subsampling_y_ = true;
  uint8_t chroma_sample_position_ = 0;
  bool initial_presentation_delay_present_ = false;
  uint8_t initial_presentation_delay_minus_one_ = 0;
  std::vector<sequence_header_t> sequence_headers_;
  std::vector<metadata_t> metadata_;

  // The configOBUs as bytes: the sequence headers, then the metadata OBUs.
  std::vector<uint8_t> config_obus() const;
};

// A record whose fields follow this sequence header, which it holds.
PLOVA_API av1C_t make_av1C(const sequence_header_t& sequence_header);

class PLOVA_API av1_sample_entry_t : public video_sample_entry_t {
public:
  explicit av1_sample_entry_t(uint16_t width = 0, uint16_t height = 0);
  av1_sample_entry_t(const av1_sample_entry_t&) = default;
  av1_sample_entry_t& operator=(const av1_sample_entry_t&) = default;
  ~av1_sample_entry_t() override;

  std::unique_ptr<sample_entry_t> clone() const override;

  av1C_t av1C_;
};

}  // namespace plova::av1
