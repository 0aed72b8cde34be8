/*
 * Builds and reads the HEVC decoder configuration of an MP4 sample entry, and converts Annex B
 * input to length-prefixed samples. Parsed parameter sets carry their original NAL bytes, which go
 * unchanged into the configuration's arrays, while the profile, chroma and bit depth fields are
 * copied from the first SPS. The sample entry's fourcc decides whether parameter sets also stay in
 * the samples.
 */
#include "plova/hvc/hevc_sample_entry.h"

#include "codec_error.h"
#include "nal_writer.h"

namespace plova::hvc {
namespace {

// The type is the six bits below the top bit of the first header byte: 0x42 >> 1 is 33, an SPS.
// Needs at least one byte.
bool is_parameter_set(const uint8_t* nal)
{
  const auto type = static_cast<nal_type_t>((nal[0] >> 1) & 0x3f);
  return type == nal_type_t::vps || type == nal_type_t::sps || type == nal_type_t::pps;
}

// Stands in for is_parameter_set where no NAL unit is to be dropped, hence false for every unit.
bool keep(const uint8_t*) { return false; }

template <typename T>
hvcC_array_t array_of(bool completeness, nal_type_t type, const std::vector<T>& sets)
{
  hvcC_array_t a;
  a.array_completeness_ = completeness;
  a.nal_unit_type_ = static_cast<uint8_t>(type);
  for (const auto& s : sets) a.nal_units_.push_back(s.nal_unit_);
  return a;
}

}  // namespace

hvcC_array_t make_array(bool array_completeness, const std::vector<video_parameter_set_t>& vps)
{
  return array_of(array_completeness, nal_type_t::vps, vps);
}

hvcC_array_t make_array(bool array_completeness, const std::vector<seq_parameter_set_t>& sps)
{
  return array_of(array_completeness, nal_type_t::sps, sps);
}

hvcC_array_t make_array(bool array_completeness, const std::vector<pic_parameter_set_t>& pps)
{
  return array_of(array_completeness, nal_type_t::pps, pps);
}

// Parses the first SPS found and ignores later ones; arrays without units are passed over. Without
// an SPS the result is nullopt, but a malformed one throws.
std::optional<seq_parameter_set_t> get_sps(const hvcC_t& hvcC)
{
  for (const auto& array : hvcC.arrays_) {
    if (array.nal_unit_type_ != static_cast<uint8_t>(nal_type_t::sps)) continue;
    for (const auto& bytes : array.nal_units_) {
      const nal_t nal(bytes.data(), bytes.data() + bytes.size());
      auto bs = nal.rbsp();
      return read_seq_parameter_set(bs);
    }
  }
  return std::nullopt;
}

hvcC_t make_hvcC(bool array_completeness, const std::vector<video_parameter_set_t>& vps,
                 const std::vector<seq_parameter_set_t>& sps, const std::vector<pic_parameter_set_t>& pps)
{
  hvcC_t c;
  // Without an SPS the stream-dependent fields keep their initial values.
  if (!sps.empty()) {
    const auto& s = sps.front();
    const auto& ptl = s.profile_tier_level_;
    c.general_profile_space_ = ptl.general_profile_space_;
    c.general_tier_flag_ = ptl.general_tier_flag_;
    c.general_profile_idc_ = ptl.general_profile_idc_;
    c.general_profile_compatibility_flags_ = ptl.general_profile_compatibility_flags_;
    c.general_constraint_indicator_flags_ = ptl.general_constraint_indicator_flags_;
    c.general_level_idc_ = ptl.general_level_idc_;
    c.chromaFormat_ = static_cast<uint8_t>(s.chroma_format_idc_);
    c.bitDepthLumaMinus8_ = static_cast<uint8_t>(s.bit_depth_luma_minus8_);
    c.bitDepthChromaMinus8_ = static_cast<uint8_t>(s.bit_depth_chroma_minus8_);
    // The SPS codes the count less one, so 0 means one temporal layer.
    c.numTemporalLayers_ = static_cast<uint8_t>(s.sps_max_sub_layers_minus1_ + 1);
    c.temporalIdNested_ = s.sps_temporal_id_nesting_flag_;
  }
  // An empty list still adds its array, with no units in it.
  c.arrays_.push_back(make_array(array_completeness, vps));
  c.arrays_.push_back(make_array(array_completeness, sps));
  c.arrays_.push_back(make_array(array_completeness, pps));
  return c;
}

hevc_sample_entry_t::hevc_sample_entry_t(uint32_t fourcc, uint16_t width, uint16_t height)
    : video_sample_entry_t(fourcc, width, height)
{
}

hevc_sample_entry_t::~hevc_sample_entry_t() = default;

std::unique_ptr<sample_entry_t> hevc_sample_entry_t::clone() const { return std::make_unique<hevc_sample_entry_t>(*this); }

void write_annexb_sample_data(log_context_t& /*log*/, const unsigned char* first, const unsigned char* last,
                              bucket_writer_t& writer, unsigned int fourcc)
{
  PLOVA_CODEC_CHECK(is_hvc_like(fourcc));
  // The 4-byte prefix must agree with the length size the configuration record declares, because
  // readers split samples by it.
  codec::write_length_prefixed(first, last, 4, writer, has_inband_parameter_sets(fourcc) ? keep : is_parameter_set);
}

}  // namespace plova::hvc
