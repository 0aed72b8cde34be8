#pragma once
// The AVC sample entry (avc1, avc3, dva1, dvav) with its configuration record, and the writing of
// Annex B NAL units as length-prefixed sample data.
#include <cstdint>
#include <memory>
#include <vector>

#include "plova/api.h"
#include "plova/avc/avc_syntax.h"
#include "plova/buckets.h"
#include "plova/log.h"
#include "plova/sample_entry.h"

namespace plova::avc {

// AVCDecoderConfigurationRecord.
struct PLOVA_API avcC_t {
  uint8_t configurationVersion_ = 1;
  uint8_t AVCProfileIndication_ = 0;
  uint8_t profile_compatibility_ = 0;
  uint8_t AVCLevelIndication_ = 0;
  uint8_t lengthSizeMinusOne_ = 3;
  std::vector<sequence_parameter_set_t> sps_;
  std::vector<picture_parameter_set_t> pps_;
  // Written for the High profiles (profile indication 100 and above).
  uint8_t chroma_format_ = 1;
  uint8_t bit_depth_luma_minus8_ = 0;
  uint8_t bit_depth_chroma_minus8_ = 0;

  unsigned nal_length_size() const { return lengthSizeMinusOne_ + 1u; }
};

// A record for these parameter sets: profile, compatibility, level, chroma format and bit depths
// from the first SPS (all zero without one).
PLOVA_API avcC_t make_avcC(std::vector<sequence_parameter_set_t> sps, std::vector<picture_parameter_set_t> pps);

class PLOVA_API avc_sample_entry_t : public video_sample_entry_t {
public:
  explicit avc_sample_entry_t(uint32_t fourcc = FOURCC_avc1, uint16_t width = 0, uint16_t height = 0);
  avc_sample_entry_t(const avc_sample_entry_t&) = default;
  avc_sample_entry_t& operator=(const avc_sample_entry_t&) = default;
  ~avc_sample_entry_t() override;

  std::unique_ptr<sample_entry_t> clone() const override;

  avcC_t avcC_;
};

// Appends the NAL units of the Annex B bytes [first, last) to writer, each behind a big-endian
// length of nal_length_size bytes (1, 2 or 4; 0 means 4). For avc1 and dva1 the parameter sets
// (SPS, PPS, SPS extension) are left out, since the configuration record carries them; avc3 and dvav
// keep them in band. Empty NAL units are skipped. fourcc must be AVC-like (code 13 otherwise).
PLOVA_API void write_annexb_sample_data(log_context_t& log, const unsigned char* first, const unsigned char* last,
                                        unsigned int nal_length_size, bucket_writer_t& writer, unsigned int fourcc);

}  // namespace plova::avc
