/*
 * Builds the avcC_t configuration from parsed parameter sets and writes sample data as
 * length-prefixed NAL units. The sample entry's fourcc decides whether parameter sets inside the
 * samples are singled out by a predicate or treated like other units.
 */
#include "plova/avc/avc_sample_entry.h"

#include "codec_error.h"
#include "nal_writer.h"

namespace plova::avc {
namespace {

bool is_parameter_set(const uint8_t* nal)
{
  // The low five bits of the first byte are the type, so 0x67 gives 7, an SPS. The unit must have
  // at least one byte.
  const auto type = static_cast<nal_type_t>(nal[0] & 0x1f);
  return type == nal_type_t::sps || type == nal_type_t::pps || type == nal_type_t::sps_extension;
}

// Answers no for every unit, so no parameter set is singled out.
bool keep(const uint8_t*) { return false; }

}  // namespace

avcC_t make_avcC(std::vector<sequence_parameter_set_t> sps, std::vector<picture_parameter_set_t> pps)
{
  avcC_t c;
  if (!sps.empty()) {
    // The first SPS alone describes the stream. It is a reference into sps, so these reads must
    // come before the move below; with an empty list the fields keep their initial values.
    const auto& s = sps.front();
    c.AVCProfileIndication_ = s.profile_idc_;
    c.profile_compatibility_ = s.constraint_set_flags_;
    c.AVCLevelIndication_ = s.level_idc_;
    c.chroma_format_ = static_cast<uint8_t>(s.chroma_format_idc_);
    c.bit_depth_luma_minus8_ = static_cast<uint8_t>(s.bit_depth_luma_minus8_);
    c.bit_depth_chroma_minus8_ = static_cast<uint8_t>(s.bit_depth_chroma_minus8_);
  }
  c.sps_ = std::move(sps);
  c.pps_ = std::move(pps);
  return c;
}

avc_sample_entry_t::avc_sample_entry_t(uint32_t fourcc, uint16_t width, uint16_t height)
    : video_sample_entry_t(fourcc, width, height)
{
}

avc_sample_entry_t::~avc_sample_entry_t() = default;

std::unique_ptr<sample_entry_t> avc_sample_entry_t::clone() const { return std::make_unique<avc_sample_entry_t>(*this); }

void write_annexb_sample_data(log_context_t& /*log*/, const unsigned char* first, const unsigned char* last,
                              unsigned int nal_length_size, bucket_writer_t& writer, unsigned int fourcc)
{
  PLOVA_CODEC_CHECK(is_avc_like(fourcc));
  // A length size of 0 selects the 4-byte default.
  codec::write_length_prefixed(first, last, nal_length_size == 0 ? 4 : nal_length_size, writer,
                               has_inband_parameter_sets(fourcc) ? keep : is_parameter_set);
}

}  // namespace plova::avc
