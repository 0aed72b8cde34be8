// The AVC encoder adapter: profile and level from the avcC record, and the device's SPS and PPS
// into the output record (avc1, dva1) or at the start of the first sample (avc3, dvav).
#include <ios>
#include <limits>
#include <vector>

#include "plova/avc/avc_syntax.h"
#include "plova/codec/startcode.h"
#include "zovoro_factories.h"
#include "zovoro_encoder.h"

namespace plova::video {

namespace {

constexpr const char* avc_source = "zovoro_utils/video_encoder_avc_zovoro";

// Follows the same scheme as the other adapters, but the device delivers NAL units behind start
// codes, which are rewritten as length-prefixed units. The constructor reads the SPS and PPS
// before a frame is sent; durations_ then links write_frame, which adds an entry per accepted
// frame, to make_sample, which takes one per sample.
class zovoro_avc_encoder_t final : public zovoro_encoder_t {
  ZOVORO_ENCODER_OPERATIONS

 public:
  zovoro_avc_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                       const avc::avc_sample_entry_t& avc_sample_entry);

  static uint32_t check_width(uint32_t frame_width, uint32_t avc_width);
  static uint32_t check_height(uint32_t frame_height, uint32_t avc_height);

 private:
  static const encoder_codec_t codec;

  // The lists must be empty before read_parameter_sets appends the device's sets, since it insists
  // on exactly one of each.
  static void clear_configuration(sample_entry_t& entry) {
    auto& avcC = dynamic_cast<avc::avc_sample_entry_t&>(entry).avcC_;
    avcC.sps_.clear();
    avcC.pps_.clear();
    // The samples are written with 4-byte lengths, whatever the request named.
    avcC.lengthSizeMinusOne_ = 3;
  }

  encoder_settings_t settings(const avc::avc_sample_entry_t& entry) const;
  void read_parameter_sets(const check_site_t& site, const unsigned char* first,
                           const unsigned char* last, uint32_t fourcc);

  // Replaces start codes with lengths: a unit of 5 bytes is preceded by 00 00 00 05. The fourcc
  // comes from the track's sample entry, so the writer sees the same kind of entry as in
  // read_parameter_sets. The result is true for each packet, so one packet makes one sample.
  bool append_payload(const unsigned char* first, const unsigned char* last,
                      const wrap_ni_packet_t&) override {
    avc::write_annexb_sample_data(log_context(), first, last, 0, bucket_writer(),
                                  get_sample_entry(trak_, sample_description_index_).get_original_fourcc());
    return true;
  }
};

// Positional like the AV1 table, so a new field in encoder_codec_t has to be matched here at the
// same place.
const encoder_codec_t zovoro_avc_encoder_t::codec = {
    avc_source, "video_encoder_avc_zovoro: ", NI_CODEC_FORMAT_H264, false,
    &zovoro_avc_encoder_t::check_width, &zovoro_avc_encoder_t::check_height, 2, 128,
    &zovoro_avc_encoder_t::clear_configuration};

// A width outside the inclusive device limits, or different from the sample entry's, is refused;
// there is no scaling to reconcile the two.
uint32_t zovoro_avc_encoder_t::check_width(uint32_t frame_width, uint32_t avc_width) {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, frame_width >= NI_PARAM_MIN_WIDTH);
  ZOVORO_CHECK(site, frame_width <= NI_PARAM_MAX_WIDTH);
  ZOVORO_CHECK(site, frame_width == avc_width);
  return frame_width;
}

uint32_t zovoro_avc_encoder_t::check_height(uint32_t frame_height, uint32_t avc_height) {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, frame_height >= NI_PARAM_MIN_HEIGHT);
  ZOVORO_CHECK(site, frame_height <= NI_PARAM_MAX_HEIGHT);
  ZOVORO_CHECK(site, frame_height == avc_height);
  return frame_height;
}

// The base class takes ownership of the source and must be complete before the checks, which read
// its frame sizes. The parameter sets can be read only after open_session.
zovoro_avc_encoder_t::zovoro_avc_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                                           const avc::avc_sample_entry_t& avc_sample_entry)
    : zovoro_encoder_t(log, std::move(source), avc_sample_entry, codec) {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  const uint32_t fourcc = avc_sample_entry.get_original_fourcc();
  // The fourcc is kept for read_parameter_sets, where it decides whether the sets go into the
  // record or into the first sample.
  ZOVORO_CHECK(site, is_avc_like(fourcc));
  const uint32_t bitrate = avc_sample_entry.bitrate_;
  ZOVORO_CHECK(site, bitrate > 0);
  ZOVORO_CHECK(site, avc_sample_entry.width_ == frame_width_);
  ZOVORO_CHECK(site, avc_sample_entry.height_ == frame_height_);

  prepare_session(avc_sample_entry, settings(avc_sample_entry));
  open_session();

  // Declared before the payload and kept until the end of the constructor, because the payload is
  // only a pointer and a length obtained from it.
  wrap_ni_packet_t header(packet_size);
  const payload_t payload =
      get_payload(read_header(header, "failed to read parameter sets, unexpected end of stream"), header);
  read_parameter_sets(site, payload.first, payload.first + payload.second, fourcc);
}

encoder_settings_t zovoro_avc_encoder_t::settings(const avc::avc_sample_entry_t& entry) const {
  const avc::avcC_t& avcC = entry.avcC_;
  const auto profile = static_cast<avc::profile_t>(avcC.AVCProfileIndication_);
  encoder_settings_t settings;
  // The device numbers its profiles differently from the standard's profile_idc: 66 (Baseline)
  // becomes 1, 77 (Main) 2, 100 (High) 4 and 110 (High 10) 5. Other values, such as 122, raise an
  // error instead of falling back to a near profile.
  switch (avcC.AVCProfileIndication_) {
    case 66: settings.profile = 1; break;
    case 77: settings.profile = 2; break;
    case 100: settings.profile = 4; break;
    case 110: settings.profile = 5; break;
    default: raise_stream_error("unsupported AVC profile ", profile);
  }
  // Passed on as it stands: level_idc is ten times the level, so level 4.0 is 40.
  settings.level_idc = avcC.AVCLevelIndication_;
  // std::dec must follow the compatibility byte, or the bitrate and sizes would be printed in hex.
  // The level text needs that byte too, because level 1b can share level_idc 11 with level 1.1 and
  // differ only in a constraint flag.
  log(2, "encoding to avc profile=", profile, " compatibility=0x", std::hex,
      unsigned{avcC.profile_compatibility_}, std::dec,
      " level=", avc::level_string(avcC.AVCLevelIndication_, avcC.profile_compatibility_),
      " bitrate=", entry.bitrate_, " width=", frame_width_, " height=", frame_height_,
      " format=", to_string(current_frame().format_));

  // The VUI is optional, and the colour values count only if both flags are set, since the syntax
  // nests the colour description inside the video signal type. Otherwise settings.colour keeps its
  // default.
  if (!avcC.sps_.empty() && avcC.sps_.front().vui_parameters_) {
    const avc::vui_parameters_t& vui = *avcC.sps_.front().vui_parameters_;
    if (vui.video_signal_type_present_flag_ && vui.colour_description_present_flag_)
      settings.colour = encoder_settings_t::colour_t{vui.colour_primaries_, vui.transfer_characteristics_,
                                                     vui.matrix_coefficients_};
  }
  return settings;
}

// Splits the header packet into NAL units, parses them into the output record, checks counts and
// ids, and then settles by fourcc where the sets are stored.
void zovoro_avc_encoder_t::read_parameter_sets(const check_site_t& site, const unsigned char* first,
                                               const unsigned char* last, uint32_t fourcc) {
  auto& new_config = output_entry<avc::avc_sample_entry_t>().avcC_;
  // s is the first byte after a start code and e the end of that unit. The next search starts at
  // e, and the loop ends when no further start code is found.
  for (const unsigned char* p = first;;) {
    const unsigned char* s = find_startcode(p, last);
    if (s == last) break;
    const unsigned char* e = find_endcode(s, last);
    // Two start codes with nothing between them give an empty unit, which has no header byte for
    // the type test below to read.
    if (e == s) throw plova::exception(result_empty_unit);
    const avc::nal_t nal(s, e);
    nal_bitstream_t bs = nal.rbsp();
    // The type is in the low five bits of the first byte: 0x67 gives 7, an SPS, and 0x68 gives 8,
    // a PPS.
    const auto type = static_cast<avc::nal_type_t>(*s & 0x1F);
    if (type == avc::nal_type_t::sps) {
      new_config.sps_.push_back(avc::read_sps(bs));
      log_indented("sps:", new_config.sps_.back());
    } else if (type == avc::nal_type_t::pps) {
      // The parser needs the SPS list, because parts of the PPS syntax depend on the SPS it names.
      // The SPS therefore has to come first in the packet.
      new_config.pps_.push_back(avc::read_pps(bs, new_config.sps_));
      log_indented("pps:", new_config.pps_.back());
    } else {
      raise_stream_error("unexpected NAL unit type ", type, " while reading parameter sets");
    }
    p = e;
  }

  if (new_config.sps_.size() != 1) raise_stream_error("expected exactly one Sequence Parameter Set");
  const avc::sequence_parameter_set_t& sps = new_config.sps_.front();
  // With one set of each kind and all ids 0, the PPS can refer only to this SPS.
  ZOVORO_CHECK(site, sps.seq_parameter_set_id_ == 0);
  if (new_config.pps_.size() != 1) raise_stream_error("expected exactly one Picture Parameter Set");
  const avc::picture_parameter_set_t& pps = new_config.pps_.front();
  ZOVORO_CHECK(site, pps.pic_parameter_set_id_ == 0);
  ZOVORO_CHECK(site, pps.seq_parameter_set_id_ == 0);

  // For these two types the sets travel in the samples, so the record is emptied and the original
  // bytes are written to the bucket. For the others the record keeps them and the bucket gets
  // nothing. The references sps and pps point into the cleared lists and must not be used from
  // here on.
  if (fourcc == FOURCC_avc3 || fourcc == FOURCC_dvav) {
    new_config.sps_.clear();
    new_config.pps_.clear();
    log(4, "starting first sample with parameter sets");
    avc::write_annexb_sample_data(log_context(), first, last, 0, bucket_writer(), fourcc);
  }
}

// The operations of the pull, with their checks; the core does the work between them.
void zovoro_avc_encoder_t::write_frame() {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  const std::vector<uint8_t>& data = current_frame().data_;
  if (!current_frame().empty()) ZOVORO_CHECK(site, data.size() == frame_size_);
  const int32_t write_result = send_current_frame();
  // The empty frame tells the device that the input has ended; it must report 0, and eos_sent_
  // records that the marker went out.
  if (current_frame().empty()) {
    ZOVORO_CHECK(site, write_result == 0);
    eos_sent_ = true;
    return;
  }
  // A frame that was not taken remains current, so nothing below may run yet: it would queue a
  // duration for it and replace it.
  if (!took_current_frame(write_result)) return;
  // A frame's duration is known only from its successor's pts, so one frame is read ahead.
  frame_t next_frame = upstream()();
  ZOVORO_CHECK(site, next_frame.empty() || next_frame.width_ == frame_width_);
  ZOVORO_CHECK(site, next_frame.empty() || next_frame.height_ == frame_height_);
  ZOVORO_CHECK(site, next_frame.format_ == current_frame().format_);
  ZOVORO_CHECK(site, next_frame.timescale_ == timescale_);
  // Equal or falling times are refused, which keeps the unsigned difference below from wrapping or
  // being 0.
  ZOVORO_CHECK(site, next_frame.pts_ > current_frame().pts_);
  const uint64_t duration64 = next_frame.pts_ - current_frame().pts_;
  ZOVORO_CHECK(site, duration64 <= std::numeric_limits<uint32_t>::max());
  durations_.push_back(static_cast<uint32_t>(duration64));
  current_frame() = std::move(next_frame);
}

// The metadata in front of the coded data is counted in result, so a packet no longer than
// meta_size has no payload and is refused.
std::pair<const unsigned char*, long unsigned int> zovoro_avc_encoder_t::get_payload(
    uint32_t result, const wrap_ni_packet_t& packet) {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  const uint32_t meta_size = (*ni_context_)->meta_size;
  ZOVORO_CHECK(site, result == packet->data_len);
  ZOVORO_CHECK(site, result > meta_size);
  return payload_of(result, packet);
}

std::optional<full_sample_t> zovoro_avc_encoder_t::make_sample(const wrap_ni_packet_t& packet) {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, !durations_.empty());
  const uint32_t duration = take_duration();
  const wrap_ni_packet_t& ni_packet = packet;
  // With both times non-negative, their difference cannot overflow 64 bits.
  ZOVORO_CHECK(site, ni_packet->dts >= 0);
  ZOVORO_CHECK(site, ni_packet->pts >= 0);
  const int64_t cto = ni_packet->pts - ni_packet->dts;
  // Reordered frames may have an offset of either sign: pts 3 with dts 1 gives 2, pts 1 with dts 2
  // gives -1. The sample takes a signed 32-bit value, hence the range checks before the cast.
  ZOVORO_CHECK(site, cto >= std::numeric_limits<int32_t>::min());
  ZOVORO_CHECK(site, cto <= std::numeric_limits<int32_t>::max());
  return sample_of(packet, duration, static_cast<int32_t>(cto));
}

// By now make_sample must have used up the durations queued by write_frame; one left over means a
// frame without a sample.
std::optional<full_sample_t> zovoro_avc_encoder_t::make_eos() {
  const check_site_t site{avc_source, __PRETTY_FUNCTION__};
  log(3, "no packet read and at eos, returning");
  ZOVORO_CHECK(site, durations_.empty());
  return end_of_stream();
}

}  // namespace

// Construction can fail on an unsuitable entry or device header, so a returned encoder has passed
// these checks.
std::unique_ptr<sample_source_t> create_zovoro_avc_encoder(log_context_t& log,
                                                           std::unique_ptr<frame_source_t> source,
                                                           const avc::avc_sample_entry_t& entry) {
  ni_log_set_level(NI_LOG_ERROR);
  return std::make_unique<zovoro_avc_encoder_t>(log, std::move(source), entry);
}

}  // namespace plova::video
