// Our readers against clips encoded by the ffmpeg command line: every value that ffmpeg's own
// readers (trace_headers, ffprobe) reported when the clips were made must come out the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "codec_test_util.h"
#include "plova/av1/av1_syntax.h"
#include "plova/avc/avc_syntax.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/startcode.h"
#include "plova/hvc/hvc_syntax.h"

namespace {

using codec_test::str;
using values_t = std::map<std::string, std::string>;

// Builds the pixel format name ffmpeg uses: chroma 1 at 8 bits gives yuv420p, and at 10 bits
// yuv420p10le.
std::string pix_fmt(unsigned chroma_format_idc, unsigned bit_depth)
{
  static const char* const chroma[] = {"gray", "yuv420p", "yuv422p", "yuv444p"};
  // The mask keeps the index inside the four-entry table; an idc of 5 would read entry 1.
  std::string s = chroma[chroma_format_idc & 3];
  if (bit_depth > 8) s += std::to_string(bit_depth) + "le";
  return s;
}

// The template accepts each codec's own field types. When present is false the three values are
// ignored, so callers without a colour description can pass zeros.
template <typename P, typename T, typename M>
void colour_names(values_t& out, bool present, P primaries, T transfer, M matrix)
{
  out["probe.color_primaries"] = present ? str(primaries) : "unknown";
  out["probe.color_transfer"] = present ? str(transfer) : "unknown";
  out["probe.color_space"] = present ? str(matrix) : "unknown";
}

values_t read_avc(const std::vector<uint8_t>& es)
{
  std::vector<plova::avc::sequence_parameter_set_t> sps;
  std::vector<plova::avc::picture_parameter_set_t> pps;
  plova::for_each_nal_unit(es.data(), es.data() + es.size(), [&](const uint8_t* s, const uint8_t* e) {
    const plova::avc::nal_t nal(s, e);
    auto bs = nal.rbsp();
    if (nal.nal_unit_type() == plova::avc::nal_type_t::sps) sps.push_back(plova::avc::read_sps(bs));
    // The PPS reader gets the SPSs collected so far, since parsing a PPS can depend on its SPS. An
    // SPS therefore has to come before the PPS that uses it.
    if (nal.nal_unit_type() == plova::avc::nal_type_t::pps) pps.push_back(plova::avc::read_pps(bs, sps));
  });
  EXPECT_FALSE(sps.empty());
  EXPECT_FALSE(pps.empty());
  // EXPECT_FALSE records a failure but does not stop, so this return is what keeps front() off an
  // empty vector.
  if (sps.empty()) return {};
  const auto& s = sps.front();
  // Plain keys are syntax element names, and the probe. prefix marks values in the form ffprobe
  // reports. The unsigned casts make the fields print as numbers whatever their own type, while
  // colour_names receives them uncast.
  values_t v{{"profile_idc", str(unsigned(s.profile_idc_))},
             {"level_idc", str(unsigned(s.level_idc_))},
             {"chroma_format_idc", str(s.chroma_format_idc_)},
             {"bit_depth_luma_minus8", str(s.bit_depth_luma_minus8_)},
             {"probe.width", str(s.width())},
             {"probe.height", str(s.height())},
             {"probe.pix_fmt", pix_fmt(s.chroma_format_idc_, s.bit_depth_luma())}};
  // The order matters: the optional VUI must be known to exist before its flags are read.
  const bool colour = s.vui_parameters_ && s.vui_parameters_->video_signal_type_present_flag_ &&
                      s.vui_parameters_->colour_description_present_flag_;
  // Set even when there is no VUI, so "0" covers every way the colour description can be absent.
  v["colour_description_present_flag"] = colour ? "1" : "0";
  if (colour) {
    v["colour_primaries"] = str(unsigned(s.vui_parameters_->colour_primaries_));
    v["transfer_characteristics"] = str(unsigned(s.vui_parameters_->transfer_characteristics_));
    v["matrix_coefficients"] = str(unsigned(s.vui_parameters_->matrix_coefficients_));
    colour_names(v, true, s.vui_parameters_->colour_primaries_, s.vui_parameters_->transfer_characteristics_,
                 s.vui_parameters_->matrix_coefficients_);
  } else {
    colour_names(v, false, 0, 0, 0);
  }
  // Ties the two readers together: the first PPS has to name the first SPS.
  EXPECT_EQ(pps.front().seq_parameter_set_id_, s.seq_parameter_set_id_);
  return v;
}

values_t read_hevc(const std::vector<uint8_t>& es)
{
  std::vector<plova::hvc::video_parameter_set_t> vps;
  std::vector<plova::hvc::seq_parameter_set_t> sps;
  std::vector<plova::hvc::pic_parameter_set_t> pps;
  plova::for_each_nal_unit(es.data(), es.data() + es.size(), [&](const uint8_t* s, const uint8_t* e) {
    const plova::hvc::nal_t nal(s, e);
    auto bs = nal.rbsp();
    switch (nal.nal_unit_type()) {
      case plova::hvc::nal_type_t::vps: vps.push_back(plova::hvc::read_video_parameter_set(bs)); break;
      case plova::hvc::nal_type_t::sps: sps.push_back(plova::hvc::read_seq_parameter_set(bs)); break;
      case plova::hvc::nal_type_t::pps: pps.push_back(plova::hvc::read_pic_parameter_set(bs)); break;
      default: break;
    }
  });
  EXPECT_FALSE(vps.empty());
  EXPECT_FALSE(pps.empty());
  EXPECT_FALSE(sps.empty());
  // Both lists are read through front() below, so an empty one ends here after the failures above
  // are recorded.
  if (sps.empty() || vps.empty()) return {};
  const auto& s = sps.front();
  const auto& ptl = s.profile_tier_level_;
  // The VPS and the SPS each carry a profile, tier and level structure, so two separate readers
  // must agree on the profile.
  EXPECT_EQ(vps.front().profile_tier_level_.general_profile_idc_, ptl.general_profile_idc_);
  values_t v{{"general_profile_idc", str(unsigned(ptl.general_profile_idc_))},
             {"general_tier_flag", str(unsigned(ptl.general_tier_flag_))},
             {"general_level_idc", str(unsigned(ptl.general_level_idc_))},
             {"chroma_format_idc", str(s.chroma_format_idc_)},
             {"bit_depth_luma_minus8", str(s.bit_depth_luma_minus8_)},
             {"probe.width", str(s.width())},
             {"probe.height", str(s.height())},
             {"probe.pix_fmt", pix_fmt(s.chroma_format_idc_, s.bit_depth_luma())}};
  const auto& vui = s.vui_parameters_;
  const bool colour = vui && vui->video_signal_type_present_flag_ && vui->colour_description_present_flag_;
  // Unlike in read_avc, the key exists only when the video signal type is present, because
  // otherwise the flag is not in the bitstream. An expected value for it would then fail the
  // lookup in the test.
  if (vui && vui->video_signal_type_present_flag_) v["colour_description_present_flag"] = colour ? "1" : "0";
  if (colour) {
    v["colour_primaries"] = str(unsigned(vui->colour_primaries_));
    v["transfer_characteristics"] = str(unsigned(vui->transfer_characteristics_));
    v["matrix_coefficients"] = str(unsigned(vui->matrix_coeffs_));
    colour_names(v, true, vui->colour_primaries_, vui->transfer_characteristics_, vui->matrix_coeffs_);
  } else {
    colour_names(v, false, 0, 0, 0);
  }
  return v;
}

values_t read_av1(const std::vector<uint8_t>& obus)
{
  std::vector<plova::av1::sequence_header_t> headers;
  values_t metadata;
  const plova::av1::obu_reader reader(obus.data(), obus.data() + obus.size());
  for (auto it = reader.begin(); it != reader.end(); ++it) {
    plova::bitstream_t bs(it->payload(), it->payload() + it->payload_size());
    if (it->type() == plova::av1::obu_t::OBU_SEQUENCE_HEADER) headers.push_back(plova::av1::sequence_header_obu(bs));
    if (it->type() != plova::av1::obu_t::OBU_METADATA) continue;
    const auto md = plova::av1::metadata_obu(bs);  // the first of each type counts
    if (md.metadata_type_ == plova::av1::metadata_t::METADATA_TYPE_HDR_CLL) {
      // emplace leaves an existing key alone, so a later OBU of the same type cannot replace these
      // values.
      metadata.emplace("max_cll", str(md.max_cll_));
      metadata.emplace("max_fall", str(md.max_fall_));
    }
    if (md.metadata_type_ == plova::av1::metadata_t::METADATA_TYPE_HDR_MDCV) {
      metadata.emplace("luminance_max", str(md.luminance_max_));
      metadata.emplace("luminance_min", str(md.luminance_min_));
    }
  }
  EXPECT_FALSE(headers.empty());
  if (headers.empty()) return {};
  const auto& h = headers.front();
  // Bit depth is turned back into the two flags: 8 gives 0 and 0, 10 gives 1 and 0, 12 gives 1 and
  // 1. Frame sizes are coded minus one. For the pixel format, monochrome maps to index 0,
  // subsampling in both directions to 1 (4:2:0), horizontal only to 2 (4:2:2), and none to 3
  // (4:4:4).
  values_t v{{"seq_profile", str(unsigned(h.seq_profile_))},
             {"seq_level_idx[0]", str(unsigned(h.seq_level_idx_[0]))},
             {"seq_tier[0]", str(unsigned(h.seq_tier_[0]))},
             {"high_bitdepth", h.bit_depth_ >= 10 ? "1" : "0"},
             {"twelve_bit", h.bit_depth_ == 12 ? "1" : "0"},
             {"mono_chrome", str(h.mono_chrome_)},
             {"color_description_present_flag", str(h.color_description_present_flag_)},
             {"chroma_sample_position", str(unsigned(h.chroma_sample_position_))},
             {"probe.width", str(h.max_frame_width_minus_1_ + 1)},
             {"probe.height", str(h.max_frame_height_minus_1_ + 1)},
             {"probe.pix_fmt", pix_fmt(h.mono_chrome_ ? 0 : h.subsampling_x_ && h.subsampling_y_ ? 1 : h.subsampling_x_ ? 2 : 3,
                                       h.bit_depth_)}};
  if (h.color_description_present_flag_) {
    v["color_primaries"] = str(unsigned(h.color_primaries_));
    v["transfer_characteristics"] = str(unsigned(h.transfer_characteristics_));
    v["matrix_coefficients"] = str(unsigned(h.matrix_coefficients_));
  }
  colour_names(v, h.color_description_present_flag_, h.color_primaries_, h.transfer_characteristics_,
               h.matrix_coefficients_);
  // insert keeps keys already in v, so metadata can add values but not override those from the
  // sequence header.
  v.insert(metadata.begin(), metadata.end());
  return v;
}

// Decode indexes in presentation order, as the sample source times the access units.
std::string presentation_order(const std::vector<uint8_t>& es, uint32_t fourcc)
{
  plova::annexb_sample_source_t source(es, fourcc);
  std::vector<std::pair<int64_t, size_t>> pts;
  int64_t dts = 0;
  while (auto sample = source()) {
    // The size before the insertion is the decode index of this sample. With durations of 1 and
    // offsets 1, 2, 0, the pairs are (1,0), (3,1), (2,2), which sort to the order 0,2,1.
    pts.emplace_back(dts + sample->composition_offset_, pts.size());
    // A negative offset would present a sample before its decode time.
    EXPECT_GE(sample->composition_offset_, 0);
    dts += sample->duration_;
  }
  // Pairs compare by time first, so samples with equal times stay in decode order.
  std::sort(pts.begin(), pts.end());
  std::string s;
  for (const auto& [t, index] : pts) s += (s.empty() ? "" : ",") + std::to_string(index);
  return s;
}

TEST(ReferenceClips, ParsersReadWhatFfmpegReads)
{
  const auto clips = codec_test::expected_clips();
  // Without a minimum, an empty list of clips would skip the loop and pass.
  ASSERT_GE(clips.size(), 8u);
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.file);
    const auto bytes = codec_test::read_file(codec_test::fixture_path(clip.file));
    ASSERT_FALSE(bytes.empty());
    values_t ours;
    // The file name ending picks the reader. Anything that is neither .h264 nor .h265 is read as
    // AV1 OBUs, and gets no presentation order because the sample source takes Annex B streams.
    if (clip.file.ends_with(".h264")) {
      ours = read_avc(bytes);
      ours["presentation_order"] = presentation_order(bytes, plova::FOURCC_avc1);
    } else if (clip.file.ends_with(".h265")) {
      ours = read_hevc(bytes);
      ours["presentation_order"] = presentation_order(bytes, plova::FOURCC_hvc1);
    } else {
      ours = read_av1(bytes);
    }
    // Driven by the expected values, so extra keys of ours are ignored while a missing one is an
    // error.
    for (const auto& [key, expected] : clip.values) {
      // Checked before the comparison because ours[key] would insert an empty string for a missing
      // key. As an ASSERT it ends the whole test, leaving later clips unchecked.
      ASSERT_TRUE(ours.count(key)) << "no value of ours for " << key;
      EXPECT_EQ(ours[key], expected) << key;
    }
  }
}

}  // namespace
