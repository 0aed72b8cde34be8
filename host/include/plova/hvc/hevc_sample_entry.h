#pragma once
// The HEVC sample entry (hvc1, hev1, dvh1, dvhe) with its configuration record, and the writing of
// Annex B NAL units as length-prefixed sample data.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plova/api.h"
#include "plova/buckets.h"
#include "plova/hvc/hvc_syntax.h"
#include "plova/log.h"
#include "plova/sample_entry.h"

namespace plova::hvc {

// One array of the record: NAL units of one type, kept as raw bytes (header included).
struct PLOVA_API hvcC_array_t {
  bool array_completeness_ = false;
  uint8_t nal_unit_type_ = 0;
  std::vector<std::vector<uint8_t>> nal_units_;
};

// HEVCDecoderConfigurationRecord.
struct PLOVA_API hvcC_t {
  uint8_t configurationVersion_ = 1;
  uint8_t general_profile_space_ = 0;
  uint8_t general_tier_flag_ = 0;
  uint8_t general_profile_idc_ = 0;
  // general_profile_compatibility_flag[j] at bit 31 - j, as in the record.
  uint32_t general_profile_compatibility_flags_ = 0;
  uint64_t general_constraint_indicator_flags_ = 0;  // 48 bits
  uint8_t general_level_idc_ = 0;
  uint16_t min_spatial_segmentation_idc_ = 0;
  uint8_t parallelismType_ = 0;
  uint8_t chromaFormat_ = 1;
  uint8_t bitDepthLumaMinus8_ = 0;
  uint8_t bitDepthChromaMinus8_ = 0;
  uint16_t avgFrameRate_ = 0;
  uint8_t constantFrameRate_ = 0;
  uint8_t numTemporalLayers_ = 1;
  uint8_t temporalIdNested_ = 0;
  uint8_t lengthSizeMinusOne_ = 3;
  std::vector<hvcC_array_t> arrays_;

  unsigned nal_length_size() const { return lengthSizeMinusOne_ + 1u; }
};

PLOVA_API hvcC_array_t make_array(bool array_completeness, const std::vector<video_parameter_set_t>& vps);
PLOVA_API hvcC_array_t make_array(bool array_completeness, const std::vector<seq_parameter_set_t>& sps);
PLOVA_API hvcC_array_t make_array(bool array_completeness, const std::vector<pic_parameter_set_t>& pps);

// The first SPS of the record's SPS arrays, read again from its bytes; none when there is none.
// A damaged SPS throws as read_seq_parameter_set does.
PLOVA_API std::optional<seq_parameter_set_t> get_sps(const hvcC_t& hvcC);

// A record with the three arrays, its header fields from the SPS's profile_tier_level and format.
PLOVA_API hvcC_t make_hvcC(bool array_completeness, const std::vector<video_parameter_set_t>& vps,
                           const std::vector<seq_parameter_set_t>& sps, const std::vector<pic_parameter_set_t>& pps);

class PLOVA_API hevc_sample_entry_t : public video_sample_entry_t {
public:
  explicit hevc_sample_entry_t(uint32_t fourcc = FOURCC_hvc1, uint16_t width = 0, uint16_t height = 0);
  hevc_sample_entry_t(const hevc_sample_entry_t&) = default;
  hevc_sample_entry_t& operator=(const hevc_sample_entry_t&) = default;
  ~hevc_sample_entry_t() override;

  std::unique_ptr<sample_entry_t> clone() const override;

  hvcC_t hvcC_;
};

// Appends the NAL units of the Annex B bytes [first, last) to writer, each behind a 4-byte
// big-endian length. For hvc1 and dvh1 the parameter sets (VPS, SPS, PPS) are left out; hev1 and
// dvhe keep them in band. Empty NAL units are skipped. fourcc must be HEVC-like (code 13 otherwise).
PLOVA_API void write_annexb_sample_data(log_context_t& log, const unsigned char* first, const unsigned char* last,
                                        bucket_writer_t& writer, unsigned int fourcc);

}  // namespace plova::hvc
