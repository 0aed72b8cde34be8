// The HEVC encoder adapter: profile, level and tier from the hvcC record, and the device's VPS, SPS
// and PPS into the record's arrays (complete for hvc1 and dvh1; for hev1 and dvhe also at the start
// of the first sample).
#include <ios>
#include <limits>
#include <vector>

#include "plova/codec/bitstream.h"
#include "plova/codec/startcode.h"
#include "plova/hvc/hvc_syntax.h"
#include "zovoro_factories.h"
#include "zovoro_encoder.h"

namespace plova::video {

namespace {

constexpr const char* hvc_source = "zovoro_utils/video_encoder_hvc_zovoro";

// Works like the AVC adapter with a third kind of parameter set, the VPS. The constructor fills
// the output record from the device's header packet; afterwards write_frame feeds frames and
// queues their durations, and make_sample pairs each finished packet with one of them.
class zovoro_hvc_encoder_t final : public zovoro_encoder_t {
  ZOVORO_ENCODER_OPERATIONS

 public:
  zovoro_hvc_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                       const hvc::hevc_sample_entry_t& hevc_sample_entry);

  static uint32_t check_width(uint32_t frame_width, uint32_t hvc_width);
  static uint32_t check_height(uint32_t frame_height, uint32_t hvc_height);

 private:
  static const encoder_codec_t codec;

  // read_parameter_sets checks that the arrays are empty before it adds its own, so this has to
  // run on the output entry first.
  static void clear_configuration(sample_entry_t& entry) {
    auto& hvcC = dynamic_cast<hvc::hevc_sample_entry_t&>(entry).hvcC_;
    hvcC.arrays_.clear();
    // The samples are written with 4-byte lengths, whatever the request named.
    hvcC.lengthSizeMinusOne_ = 3;
  }

  encoder_settings_t settings(const hvc::hevc_sample_entry_t& entry) const;
  void read_parameter_sets(const check_site_t& site, const unsigned char* first,
                           const unsigned char* last, uint32_t fourcc);

  // Start codes are turned into 4-byte lengths on the way to the bucket. Returning true closes the
  // sample after each packet, so no packet is held back for a later one.
  bool append_payload(const unsigned char* first, const unsigned char* last,
                      const wrap_ni_packet_t&) override {
    hvc::write_annexb_sample_data(log_context(), first, last, bucket_writer(),
                                  get_sample_entry(trak_, sample_description_index_).get_original_fourcc());
    return true;
  }
};

// The entries are matched to encoder_codec_t by position. The checks are static so that they can
// be called without an encoder object.
const encoder_codec_t zovoro_hvc_encoder_t::codec = {
    hvc_source, "video_encoder_hvc_zovoro: ", NI_CODEC_FORMAT_H265, false,
    &zovoro_hvc_encoder_t::check_width, &zovoro_hvc_encoder_t::check_height, 2, 128,
    &zovoro_hvc_encoder_t::clear_configuration};

// Compares with the sample entry after the inclusive device limits, so an unsupported width is
// reported as such even if the entry names the same one.
uint32_t zovoro_hvc_encoder_t::check_width(uint32_t frame_width, uint32_t hvc_width) {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, frame_width >= NI_PARAM_MIN_WIDTH);
  ZOVORO_CHECK(site, frame_width <= NI_PARAM_MAX_WIDTH);
  ZOVORO_CHECK(site, frame_width == hvc_width);
  return frame_width;
}

// The same rule as for the width, against the device's height limits.
uint32_t zovoro_hvc_encoder_t::check_height(uint32_t frame_height, uint32_t hvc_height) {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, frame_height >= NI_PARAM_MIN_HEIGHT);
  ZOVORO_CHECK(site, frame_height <= NI_PARAM_MAX_HEIGHT);
  ZOVORO_CHECK(site, frame_height == hvc_height);
  return frame_height;
}

// Checks the request against the frame sizes found by the base class, then prepares and opens the
// session, and finally reads the parameter sets, which need the open session.
zovoro_hvc_encoder_t::zovoro_hvc_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                                           const hvc::hevc_sample_entry_t& hevc_sample_entry)
    : zovoro_encoder_t(log, std::move(source), hevc_sample_entry, codec) {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  const uint32_t fourcc = hevc_sample_entry.get_original_fourcc();
  // Kept in a local because read_parameter_sets later uses it to choose the array flag and whether
  // the sets are repeated in the sample.
  ZOVORO_CHECK(site, is_hvc_like(fourcc));
  const uint32_t bitrate = hevc_sample_entry.bitrate_;
  ZOVORO_CHECK(site, bitrate > 0);
  ZOVORO_CHECK(site, hevc_sample_entry.width_ == frame_width_);
  ZOVORO_CHECK(site, hevc_sample_entry.height_ == frame_height_);

  // settings() is evaluated before prepare_session is entered, so an unsupported profile is
  // reported before the session is prepared.
  prepare_session(hevc_sample_entry, settings(hevc_sample_entry));
  open_session();

  // This packet must outlive the payload taken from it, which is a pointer and a length and not a
  // copy.
  wrap_ni_packet_t header(packet_size);
  const payload_t payload =
      get_payload(read_header(header, "failed to read parameter sets, unexpected end of stream"), header);
  read_parameter_sets(site, payload.first, payload.first + payload.second, fourcc);
}

encoder_settings_t zovoro_hvc_encoder_t::settings(const hvc::hevc_sample_entry_t& entry) const {
  const hvc::hvcC_t& hvcC = entry.hvcC_;
  const auto profile = static_cast<hvc::profile_t>(hvcC.general_profile_idc_);
  encoder_settings_t settings;
  // The two accepted values, 1 (Main) and 2 (Main 10), have the same numbers on the device. The
  // switch is there to refuse the rest.
  switch (hvcC.general_profile_idc_) {
    case 1: settings.profile = 1; break;
    case 2: settings.profile = 2; break;
    default: raise_stream_error("unsupported HEVC profile ", profile);
  }
  // HEVC stores thirty times the level, while the setting is ten times the level as in AVC: 120
  // becomes 40 for level 4.0, and 93 becomes 31 for level 3.1.
  settings.level_idc = hvcC.general_level_idc_ / 3;
  settings.high_tier = hvcC.general_tier_flag_;
  // The compatibility flags are logged with their bits reversed, the way HEVC codec strings write
  // them: flags 0x60000000 appear as 6. std::dec then restores decimal for the numbers that
  // follow.
  log(2, "encoding to hevc profile=", profile, " compatibility=0x", std::hex,
      mp4_bits_reverse(hvcC.general_profile_compatibility_flags_), std::dec,
      " tier=", hvcC.general_tier_flag_ != 0,
      " level=", static_cast<hvc::level_idc_t>(hvcC.general_level_idc_), " bitrate=", entry.bitrate_,
      " width=", frame_width_, " height=", frame_height_, " format=", to_string(current_frame().format_));

  // The SPS is looked up in the requested arrays and may be absent. Colour is passed on only if
  // the SPS has a VUI with both flags set; otherwise the default stays.
  if (const std::optional<hvc::seq_parameter_set_t> sps = hvc::get_sps(hvcC); sps && sps->vui_parameters_) {
    const hvc::vui_parameters_t& vui = *sps->vui_parameters_;
    if (vui.video_signal_type_present_flag_ && vui.colour_description_present_flag_)
      settings.colour = encoder_settings_t::colour_t{vui.colour_primaries_, vui.transfer_characteristics_,
                                                     vui.matrix_coeffs_};
  }
  return settings;
}

// Parses the header packet into three local lists, requires one set of each kind with id 0, and
// only then fills the record's arrays. An error on the way leaves the arrays empty.
void zovoro_hvc_encoder_t::read_parameter_sets(const check_site_t& site, const unsigned char* first,
                                               const unsigned char* last, uint32_t fourcc) {
  auto& new_config = output_entry<hvc::hevc_sample_entry_t>().hvcC_;
  // Arrays left over from the request would stand beside the device's own and describe another
  // stream.
  ZOVORO_CHECK(site, new_config.arrays_.empty());
  // Separate lists let the arrays be written in the order VPS, SPS, PPS whatever the order in the
  // packet.
  std::vector<hvc::video_parameter_set_t> vpss;
  std::vector<hvc::seq_parameter_set_t> spss;
  std::vector<hvc::pic_parameter_set_t> ppss;
  for (const unsigned char* p = first;;) {
    const unsigned char* s = find_startcode(p, last);
    if (s == last) break;
    const unsigned char* e = find_endcode(s, last);
    // An empty unit is refused before its first byte is read for the type.
    if (e == s) throw plova::exception(result_empty_unit);
    const hvc::nal_t nal(s, e);
    nal_bitstream_t bs = nal.rbsp();
    // In HEVC the type is in bits 1 to 6 of the first byte, hence the shift: 0x40 gives 32 (VPS),
    // 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
    const auto type = static_cast<hvc::nal_type_t>((*s >> 1) & 0x3F);
    switch (static_cast<unsigned>(type)) {
      case 32: {
        hvc::video_parameter_set_t vps = hvc::read_video_parameter_set(bs);
        log_indented("vps:", vps);
        // Checked before the move, after which vps must not be read.
        ZOVORO_CHECK(site, vps.vps_video_parameter_set_id_ == 0);
        vpss.push_back(std::move(vps));
        break;
      }
      case 33: {
        hvc::seq_parameter_set_t sps = hvc::read_seq_parameter_set(bs);
        log_indented("sps:", sps);
        // The SPS must name VPS 0 and itself have id 0, which ties it to the one VPS accepted
        // above.
        ZOVORO_CHECK(site, sps.sps_video_parameter_set_id_ == 0);
        ZOVORO_CHECK(site, sps.sps_seq_parameter_set_id_ == 0);
        spss.push_back(std::move(sps));
        break;
      }
      case 34: {
        // Unlike the AVC parser, this one is not given the SPS, so the PPS is tied to it only by
        // the id checks below.
        hvc::pic_parameter_set_t pps = hvc::read_pic_parameter_set(bs);
        log_indented("pps:", pps);
        ZOVORO_CHECK(site, pps.pps_pic_parameter_set_id_ == 0);
        ZOVORO_CHECK(site, pps.pps_seq_parameter_set_id_ == 0);
        ppss.push_back(std::move(pps));
        break;
      }
      default:
        raise_stream_error("unexpected NAL unit type ", type, " while reading parameter sets");
    }
    p = e;
  }
  if (vpss.size() != 1) raise_stream_error("expected exactly one Video Parameter Set");
  if (spss.size() != 1) raise_stream_error("expected exactly one Sequence Parameter Set");
  if (ppss.size() != 1) raise_stream_error("expected exactly one Picture Parameter Set");

  // The flag goes to each array and, in HEVC terms, says that no further sets of that kind appear
  // in the samples. It is true for hvc1 and dvh1 and must be false where the sets are written in
  // band as well.
  const bool complete = fourcc == FOURCC_hvc1 || fourcc == FOURCC_dvh1;
  new_config.arrays_.push_back(hvc::make_array(complete, vpss));
  new_config.arrays_.push_back(hvc::make_array(complete, spss));
  new_config.arrays_.push_back(hvc::make_array(complete, ppss));
  // The record keeps its arrays in this case too, whereas the AVC adapter clears its lists for the
  // in-band types. The bytes come from the original packet, not from the parsed sets.
  if (fourcc == FOURCC_hev1 || fourcc == FOURCC_dvhe)
    hvc::write_annexb_sample_data(log_context(), first, last, bucket_writer(), fourcc);
}

// The operations of the pull, with their checks; the core does the work between them.
void zovoro_hvc_encoder_t::write_frame() {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  const std::vector<uint8_t>& data = current_frame().data_;
  // The size is compared for real frames only; the empty end frame has no data to measure.
  if (!current_frame().empty()) ZOVORO_CHECK(site, data.size() == frame_size_);
  const int32_t write_result = send_current_frame();
  // This branch is the end of the input: the device must report 0 for the marker, and there is no
  // next frame to fetch.
  if (current_frame().empty()) {
    ZOVORO_CHECK(site, write_result == 0);
    eos_sent_ = true;
    return;
  }
  // On refusal the frame is left in place for another attempt, with the queue and the source
  // untouched.
  if (!took_current_frame(write_result)) return;
  frame_t next_frame = upstream()();
  ZOVORO_CHECK(site, next_frame.empty() || next_frame.width_ == frame_width_);
  ZOVORO_CHECK(site, next_frame.empty() || next_frame.height_ == frame_height_);
  // An empty frame is exempt from the size checks above but not from this one or the next two, so
  // the end frame needs a format, a timescale and a pts later than the last picture's.
  ZOVORO_CHECK(site, next_frame.format_ == current_frame().format_);
  ZOVORO_CHECK(site, next_frame.timescale_ == timescale_);
  ZOVORO_CHECK(site, next_frame.pts_ > current_frame().pts_);
  const uint64_t duration64 = next_frame.pts_ - current_frame().pts_;
  // Durations are kept in 32 bits; a larger gap is refused instead of being cut off by the cast.
  ZOVORO_CHECK(site, duration64 <= std::numeric_limits<uint32_t>::max());
  durations_.push_back(static_cast<uint32_t>(duration64));
  current_frame() = std::move(next_frame);
}

// Guards the pointer arithmetic of the callers: the length is confirmed by the packet and is
// greater than the metadata, so the payload is not empty.
std::pair<const unsigned char*, long unsigned int> zovoro_hvc_encoder_t::get_payload(
    uint32_t result, const wrap_ni_packet_t& packet) {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  const uint32_t meta_size = (*ni_context_)->meta_size;
  ZOVORO_CHECK(site, result == packet->data_len);
  ZOVORO_CHECK(site, result > meta_size);
  return payload_of(result, packet);
}

// Pairs the packet with a queued duration and works out its composition offset. A packet with pts
// 2 and dts 5 gives -3, which is allowed as long as it fits in 32 signed bits.
std::optional<full_sample_t> zovoro_hvc_encoder_t::make_sample(const wrap_ni_packet_t& packet) {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, !durations_.empty());
  const uint32_t duration = take_duration();
  const wrap_ni_packet_t& ni_packet = packet;
  ZOVORO_CHECK(site, ni_packet->dts >= 0);
  ZOVORO_CHECK(site, ni_packet->pts >= 0);
  const int64_t cto = ni_packet->pts - ni_packet->dts;
  ZOVORO_CHECK(site, cto >= std::numeric_limits<int32_t>::min());
  ZOVORO_CHECK(site, cto <= std::numeric_limits<int32_t>::max());
  return sample_of(packet, duration, static_cast<int32_t>(cto));
}

std::optional<full_sample_t> zovoro_hvc_encoder_t::make_eos() {
  const check_site_t site{hvc_source, __PRETTY_FUNCTION__};
  log(3, "no packet read and at eos, returning");
  // The stream may end only when the accepted frames have been turned into samples, that is, when
  // no duration is waiting.
  ZOVORO_CHECK(site, durations_.empty());
  return end_of_stream();
}

}  // namespace

// Takes over the source and returns the encoder behind the general sample_source_t interface. The
// log level is set before construction, since that already opens a session.
std::unique_ptr<sample_source_t> create_zovoro_hvc_encoder(log_context_t& log,
                                                           std::unique_ptr<frame_source_t> source,
                                                           const hvc::hevc_sample_entry_t& entry) {
  ni_log_set_level(NI_LOG_ERROR);
  return std::make_unique<zovoro_hvc_encoder_t>(log, std::move(source), entry);
}

}  // namespace plova::video
