// The AV1 encoder adapter: profile, level and tier from the av1C record, the zero-copy check, and
// the device's one sequence header (checked against the record) with its metadata OBUs into the
// output record; the whole header packet also leads the first sample. Packets of frames that are
// not shown join the sample of the next shown frame.
#include <limits>
#include <vector>

#include "plova/av1/av1_syntax.h"
#include "plova/codec/bitstream.h"
#include "zovoro_factories.h"
#include "zovoro_encoder.h"

// A field check of the sequence header: the mismatch text stands where a check names its function.
#define AV1_FIELD_CHECK(mismatch, ...)                                                            \
  do {                                                                                            \
    if (!(__VA_ARGS__)) ::plova::throw_check_failed(av1_source, __LINE__, mismatch, #__VA_ARGS__); \
  } while (false)

namespace plova::video {

namespace {

constexpr const char* av1_source = "zovoro_utils/video_encoder_av1_zovoro";

// The constructor does the whole set-up: it opens the session and reads the device's header before
// a frame is sent. After that the work is in the pull operations, declared by the macro and
// defined below. They share durations_: write_frame queues one entry per accepted frame,
// make_sample takes one per sample, and make_eos requires the queue to be empty.
class zovoro_av1_encoder_t final : public zovoro_encoder_t {
  ZOVORO_ENCODER_OPERATIONS

 public:
  zovoro_av1_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                       const av1::av1_sample_entry_t& av1_sample_entry);

  static uint32_t check_width(uint32_t frame_width, uint32_t av1_width);
  static uint32_t check_height(uint32_t frame_height, uint32_t av1_height);

 private:
  static const encoder_codec_t codec;

  // Reaches the core through the codec table. Both lists must be empty before read_sequence_header
  // appends to them, or its count of exactly one header would fail on a requested one. The other
  // av1C fields stay, because they are what the device's header is compared with. An entry of
  // another type makes the reference cast throw std::bad_cast.
  static void clear_configuration(sample_entry_t& entry) {
    auto& av1C = dynamic_cast<av1::av1_sample_entry_t&>(entry).av1C_;
    av1C.sequence_headers_.clear();
    av1C.metadata_.clear();
  }

  encoder_settings_t settings(const av1::av1_sample_entry_t& entry) const;
  void read_sequence_header(const check_site_t& site, const unsigned char* first,
                            const unsigned char* last);

  // The bytes are copied as they come, with no start code or length conversion. The result says
  // whether the packet completes a sample: packets with av1_show_frame 0, 0, 1 return false,
  // false, true, and their three payloads form one sample.
  bool append_payload(const unsigned char* first, const unsigned char* last,
                      const wrap_ni_packet_t& packet) override {
    bucket_writer().write(first, static_cast<std::size_t>(last - first));
    return packet->av1_show_frame != 0;
  }
};

// The values are positional, so their order must follow encoder_codec_t. The two size checks and
// the clearing function are static because the table holds plain function pointers, with no
// encoder object bound to them.
const encoder_codec_t zovoro_av1_encoder_t::codec = {
    av1_source, "video_encoder_av1_zovoro: ", NI_CODEC_FORMAT_AV1, true,
    &zovoro_av1_encoder_t::check_width, &zovoro_av1_encoder_t::check_height,
    NI_PARAM_AV1_ALIGN_WIDTH_HEIGHT, 0, &zovoro_av1_encoder_t::clear_configuration};

// Both limits are inclusive. The frame must already have the width named by the sample entry, as
// nothing here scales or crops; the width is handed back unchanged.
uint32_t zovoro_av1_encoder_t::check_width(uint32_t frame_width, uint32_t av1_width) {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, frame_width >= NI_PARAM_AV1_MIN_WIDTH);
  ZOVORO_CHECK(site, frame_width <= NI_PARAM_AV1_MAX_WIDTH);
  ZOVORO_CHECK(site, frame_width == av1_width);
  return frame_width;
}

uint32_t zovoro_av1_encoder_t::check_height(uint32_t frame_height, uint32_t av1_height) {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  ZOVORO_CHECK(site, frame_height >= NI_PARAM_AV1_MIN_HEIGHT);
  ZOVORO_CHECK(site, frame_height <= NI_PARAM_AV1_MAX_HEIGHT);
  ZOVORO_CHECK(site, frame_height == av1_height);
  return frame_height;
}

// The order matters: the base class is built first and supplies the frame sizes checked here, the
// session is prepared before it is opened, and the header can be read only from an open session.
zovoro_av1_encoder_t::zovoro_av1_encoder_t(log_context_t& log, std::unique_ptr<frame_source_t> source,
                                           const av1::av1_sample_entry_t& av1_sample_entry)
    : zovoro_encoder_t(log, std::move(source), av1_sample_entry, codec) {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  const uint32_t fourcc = av1_sample_entry.get_original_fourcc();
  ZOVORO_CHECK(site, fourcc == FOURCC_av01);
  const uint32_t bitrate = av1_sample_entry.bitrate_;
  // A request without a bitrate is refused here, before a session is prepared.
  ZOVORO_CHECK(site, bitrate > 0);
  ZOVORO_CHECK(site, av1_sample_entry.width_ == frame_width_);
  ZOVORO_CHECK(site, av1_sample_entry.height_ == frame_height_);

  // settings() runs first, being an argument, and logs the frame and aligned sizes, so the base
  // constructor must have set them by then.
  prepare_session(av1_sample_entry, settings(av1_sample_entry));
  // The check takes the aligned size, not the frame size, and sits between preparing and opening,
  // so a layout that fails it stops construction before the session opens.
  const bool is_zerocopy = params_->zerocopy_check(ni_context_->get(), current_frame().format_,
                                                   aligned_width_, aligned_height_);
  ZOVORO_CHECK(site, is_zerocopy);
  open_session();

  // The payload is just a pointer and a length obtained from this packet, so the packet has to
  // stay in scope until read_sequence_header has parsed and copied the bytes.
  wrap_ni_packet_t header(packet_size);
  const payload_t payload = get_payload(
      read_header(header, "failed to read configuration OBUs, unexpected end of stream"), header);
  read_sequence_header(site, payload.first, payload.first + payload.second);
}

encoder_settings_t zovoro_av1_encoder_t::settings(const av1::av1_sample_entry_t& entry) const {
  const av1::av1C_t& av1C = entry.av1C_;
  const av1::sequence_header_t* requested =
      av1C.sequence_headers_.empty() ? nullptr : &av1C.sequence_headers_.front();
  const bool colour = requested && requested->color_description_present_flag_;
  // The level is tested first so that the line is not built when it would not be logged.
  if (log_context().level() >= 2) {
    log_message_t line(log_context(), 2);
    line << std::boolalpha << log_prefix() << "encoding to av1 profile="
         << av1::profile_to_string(av1C.seq_profile_)
         << " level=" << av1::level_to_string(av1C.seq_level_idx_0_)
         << " tier=" << (av1C.seq_tier_0_ != 0) << " bitrate=" << entry.bitrate_
         << " size=" << frame_width_ << "x" << frame_height_ << " (" << aligned_width_ << "x"
         << aligned_height_ << ")";
    if (av1C.high_bitdepth_) line << " high_bitdepth";
    if (av1C.twelve_bit_) line << " twelve_bit";
    if (av1C.monochrome_) line << " monochrome";
    // The record stores the delay minus one, so a stored 9 is logged as 10.
    if (av1C.initial_presentation_delay_present_)
      line << " initial_presentation_delay=" << av1C.initial_presentation_delay_minus_one_ + 1;
    if (colour)
      line << " color_primaries=" << requested->color_primaries_
           << " transfer_characteristics=" << requested->transfer_characteristics_
           << " matrix_coefficients=" << requested->matrix_coefficients_;
  }

  encoder_settings_t settings;
  if (colour)
    settings.colour = encoder_settings_t::colour_t{requested->color_primaries_,
                                                   requested->transfer_characteristics_,
                                                   requested->matrix_coefficients_};
  settings.profile = av1C.seq_profile_;
  // The record holds an index, not a level number: in AV1, index 8 stands for level 4.0. Hence the
  // conversion, which the profile and tier do not need.
  settings.level_idc = av1::level_to_int(av1C.seq_level_idx_0_);
  settings.high_tier = av1C.seq_tier_0_;
  return settings;
}

// Parses the device's header packet into the output record, compares the result with the requested
// fields, and last copies the packet's bytes to the bucket.
void zovoro_av1_encoder_t::read_sequence_header(const check_site_t& site, const unsigned char* first,
                                                const unsigned char* last) {
  av1::av1C_t& new_config = output_entry<av1::av1_sample_entry_t>().av1C_;
  const av1::obu_reader obus(first, last);
  for (const av1::obu_t& obu : obus) {
    // The type is in bits 3 to 6 of the first header byte, and the mask drops the top bit. For
    // example 0x0A >> 3 is 1, a sequence header, and 0x12 >> 3 is 2, a temporal delimiter.
    const auto type = static_cast<av1::obu_t::type_t>((obu.first_byte() >> 3) & 15);
    const std::size_t obu_size = obu.size() - obu.obu_header_bytes();
    // The bit reader starts after the OBU header, so the parsers below see payload bits from their
    // first read.
    bitstream_t bs(obu.data() + obu.obu_header_bytes(), obu.data() + obu.size());
    switch (type) {
      case av1::obu_t::OBU_TEMPORAL_DELIMITER:
        ZOVORO_CHECK(site, obu_size == 0);
        log(4, "temporal delimiter");
        break;
      case av1::obu_t::OBU_METADATA:
        new_config.metadata_.push_back(av1::metadata_obu(bs));
        log(4, "metadata: ", new_config.metadata_.back());
        break;
      case av1::obu_t::OBU_SEQUENCE_HEADER:
        new_config.sequence_headers_.push_back(av1::sequence_header_obu(bs));
        log(4, "sequence header: ", new_config.sequence_headers_.back());
        break;
      default:
        // The header packet may carry nothing but configuration; a frame OBU here, for instance,
        // is an error and not something to skip.
        raise_stream_error("unexpected OBU type ", type, " while reading sequence headers");
    }
  }
  // This must come before front(), which is undefined on an empty vector. Two headers are refused
  // as well, since the checks below compare with one.
  if (new_config.sequence_headers_.size() != 1) raise_stream_error("expected exactly one sequence header");

  const av1::sequence_header_t& sequence_header = new_config.sequence_headers_.front();
  // From here new_config still holds the requested values while sequence_header holds what the
  // device chose. A difference stops the encoder, because the output record would otherwise
  // describe another stream.
  AV1_FIELD_CHECK("AV1 seq_profile field mismatch",
                  new_config.seq_profile_ == sequence_header.seq_profile_);
  AV1_FIELD_CHECK("AV1 seq_level_idx_0 field mismatch",
                  new_config.seq_level_idx_0_ == sequence_header.seq_level_idx_[0]);
  AV1_FIELD_CHECK("AV1 seq_tier_0 field mismatch",
                  new_config.seq_tier_0_ == sequence_header.seq_tier_[0]);
  // The two flags together encode the bit depth: 8 gives false and false, 10 gives true and false,
  // 12 gives true and true.
  AV1_FIELD_CHECK("AV1 high_bitdepth field mismatch",
                  new_config.high_bitdepth_ == (sequence_header.bit_depth_ >= 10));
  AV1_FIELD_CHECK("AV1 twelve_bit field mismatch",
                  new_config.twelve_bit_ == (sequence_header.bit_depth_ == 12));
  AV1_FIELD_CHECK("AV1 monochrome field mismatch",
                  new_config.monochrome_ == sequence_header.mono_chrome_);
  AV1_FIELD_CHECK("AV1 chroma_subsampling_x field mismatch",
                  new_config.chroma_subsampling_x_ == sequence_header.subsampling_x_);
  AV1_FIELD_CHECK("AV1 chroma_subsampling_y field mismatch",
                  new_config.chroma_subsampling_y_ == sequence_header.subsampling_y_);
  // Unlike the fields above, this one is not compared: the device's value replaces the requested
  // one.
  new_config.chroma_sample_position_ = sequence_header.chroma_sample_position_;

  // Reached when the checks have passed, so a rejected header leaves nothing in the bucket.
  bucket_writer().write(first, static_cast<std::size_t>(last - first));
}

// The operations of the pull, with their checks; the core does the work between them.
void zovoro_av1_encoder_t::write_frame() {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  const std::vector<uint8_t>& data = current_frame().data_;
  // An empty frame marks the end of the input and has no picture data, so the size check does not
  // apply to it.
  if (!current_frame().empty()) ZOVORO_CHECK(site, data.size() == frame_size_);
  const int32_t write_result = send_current_frame();
  // The end marker carries no data, so the device must report 0. Returning here also keeps the
  // source from being pulled again after its end.
  if (current_frame().empty()) {
    ZOVORO_CHECK(site, write_result == 0);
    eos_sent_ = true;
    return;
  }
  // If the device did not take the frame, it stays current and can be offered again; no duration
  // is queued and the source is not pulled.
  if (!took_current_frame(write_result)) return;
  frame_t next_frame = upstream()();
  ZOVORO_CHECK(site, next_frame.empty() || next_frame.width_ == frame_width_);
  ZOVORO_CHECK(site, next_frame.empty() || next_frame.height_ == frame_height_);
  // Format, timescale and pts are checked for the empty end frame too, so the source must fill
  // them in. Its pts gives the last frame its duration: last frame at 9000, end at 12000, duration
  // 3000.
  ZOVORO_CHECK(site, next_frame.format_ == current_frame().format_);
  ZOVORO_CHECK(site, next_frame.timescale_ == timescale_);
  ZOVORO_CHECK(site, next_frame.pts_ > current_frame().pts_);
  const uint64_t duration64 = next_frame.pts_ - current_frame().pts_;
  ZOVORO_CHECK(site, duration64 <= std::numeric_limits<uint32_t>::max());
  durations_.push_back(static_cast<uint32_t>(duration64));
  // Done last, because the duration needs the pts of both frames.
  current_frame() = std::move(next_frame);
}

// The byte count read must agree with the packet's own length and exceed the metadata size, so at
// least one payload byte remains: with 32 bytes of metadata, 33 passes and 32 fails.
std::pair<const unsigned char*, long unsigned int> zovoro_av1_encoder_t::get_payload(
    uint32_t result, const wrap_ni_packet_t& packet) {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  const uint32_t meta_size = (*ni_context_)->meta_size;
  ZOVORO_CHECK(site, result == packet->data_len);
  ZOVORO_CHECK(site, result > meta_size);
  return payload_of(result, packet);
}

std::optional<full_sample_t> zovoro_av1_encoder_t::make_sample(const wrap_ni_packet_t& packet) {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  // An empty queue would mean more samples than accepted frames.
  ZOVORO_CHECK(site, !durations_.empty());
  const uint32_t duration = take_duration();
  const wrap_ni_packet_t& ni_packet = packet;
  ZOVORO_CHECK(site, ni_packet->dts >= 0);
  ZOVORO_CHECK(site, ni_packet->pts >= 0);
  const int64_t cto = ni_packet->pts - ni_packet->dts;
  // Decode and presentation time must be equal here. Frames that are not shown are folded into a
  // later sample, so samples follow one another in display order and the offset passed on is 0.
  ZOVORO_CHECK(site, cto == 0);
  return sample_of(packet, duration, 0);
}

std::optional<full_sample_t> zovoro_av1_encoder_t::make_eos() {
  const check_site_t site{av1_source, __PRETTY_FUNCTION__};
  log(3, "no packet read and at eos, returning");
  // A duration left over would mean that an accepted frame never became a sample.
  ZOVORO_CHECK(site, durations_.empty());
  return end_of_stream();
}

}  // namespace

// The library's log level is set first because the constructor already calls into the library. The
// returned encoder has an open session, and its configuration has been read.
std::unique_ptr<sample_source_t> create_zovoro_av1_encoder(log_context_t& log,
                                                           std::unique_ptr<frame_source_t> source,
                                                           const av1::av1_sample_entry_t& entry) {
  ni_log_set_level(NI_LOG_ERROR);
  return std::make_unique<zovoro_av1_encoder_t>(log, std::move(source), entry);
}

}  // namespace plova::video
