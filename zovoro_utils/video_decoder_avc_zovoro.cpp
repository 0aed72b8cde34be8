// The AVC decoder adapter.
#include "plova/avc/avc_sample_entry.h"
#include "plova/video/avc_decoder_base.h"
#include "video_decoder_zovoro.h"
#include "zovoro_factories.h"

namespace plova::video {
namespace {

// Plugs H.264 into the shared decoder core by naming the host base, sample entry type and device
// codec, and adds the final class whose two entry points hand their own signature to the core's
// pull and send.
struct avc_traits_t {
  using base_t = avc_decoder_base_t;
  using entry_t = avc::avc_sample_entry_t;
  static constexpr const char* source = "zovoro_utils/video_decoder_avc_zovoro";
  static constexpr const char* prefix = "video_decoder_avc_zovoro: ";
  static constexpr ni_codec_format_t codec_format = NI_CODEC_FORMAT_H264;
  // High 10 and the profiles above it; the stream's own bit depth is not looked at.
  static bool ten_bit(const entry_t& entry) { return entry.avcC_.AVCProfileIndication_ > 109; }
};

class zovoro_avc_decoder_t final : public zovoro_decoder_core_t<zovoro_avc_decoder_t, avc_traits_t> {
 public:
  zovoro_avc_decoder_t(log_context_t& log, std::unique_ptr<sample_source_t> source)
      : zovoro_decoder_core_t(log, std::move(source)) {
    // The core's constructor has opened the session by now, so the first access unit can go out,
    // marked as start of stream. The cast to the derived class in pull is likewise valid only from
    // here on.
    send_packet(true);
  }

  frame_t operator()() override { return pull(__PRETTY_FUNCTION__); }
  void send_packet(bool start_of_stream) { send(start_of_stream, __PRETTY_FUNCTION__); }
};

}  // namespace

std::unique_ptr<frame_source_t> create_zovoro_avc_decoder(log_context_t& log,
                                                          std::unique_ptr<sample_source_t> source) {
  ni_log_set_level(NI_LOG_ERROR);
  return std::make_unique<zovoro_avc_decoder_t>(log, std::move(source));
}

}  // namespace plova::video
