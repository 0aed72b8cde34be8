// The HEVC decoder adapter.
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/video/hvc_decoder_base.h"
#include "video_decoder_zovoro.h"
#include "zovoro_factories.h"

namespace plova::video {
namespace {

// Plugs H.265 into the shared decoder core by naming the host base, sample entry type and device
// codec, and adds the final class whose two entry points hand their own signature to the core's
// pull and send.
struct hvc_traits_t {
  using base_t = hvc_decoder_base_t;
  using entry_t = hvc::hevc_sample_entry_t;
  static constexpr const char* source = "zovoro_utils/video_decoder_hvc_zovoro";
  static constexpr const char* prefix = "video_decoder_hvc_zovoro: ";
  static constexpr ni_codec_format_t codec_format = NI_CODEC_FORMAT_H265;
  // Main 10 only; the stream's own bit depth is not looked at.
  static bool ten_bit(const entry_t& entry) { return entry.hvcC_.general_profile_idc_ == 2; }
};

class zovoro_hvc_decoder_t final : public zovoro_decoder_core_t<zovoro_hvc_decoder_t, hvc_traits_t> {
 public:
  zovoro_hvc_decoder_t(log_context_t& log, std::unique_ptr<sample_source_t> source)
      : zovoro_decoder_core_t(log, std::move(source)) {
    // Submits the first access unit with the start flag set, so that pull begins by reading and
    // sends more input only when no picture is ready. It needs the session that the core's
    // constructor opened.
    send_packet(true);
  }

  frame_t operator()() override { return pull(__PRETTY_FUNCTION__); }
  void send_packet(bool start_of_stream) { send(start_of_stream, __PRETTY_FUNCTION__); }
};

}  // namespace

std::unique_ptr<frame_source_t> create_zovoro_hvc_decoder(log_context_t& log,
                                                          std::unique_ptr<sample_source_t> source) {
  ni_log_set_level(NI_LOG_ERROR);
  return std::make_unique<zovoro_hvc_decoder_t>(log, std::move(source));
}

}  // namespace plova::video
