// A plug-in as the host sees one: one exported entry point handing out a static factory.
#include "plova/exception.h"
#include "plova/plugin.h"
#include "plova/video/video_encoder_base.h"
#include "zent/exception_builder.h"

namespace {

// Produces no samples; it exists to be created and destroyed by the host. With the inherited
// constructor, the base still takes the log and the source.
class passthrough_encoder_t : public plova::video::video_encoder_base_t {
 public:
  using video_encoder_base_t::video_encoder_base_t;
  std::string log_prefix() const override { return "test_plugin: "; }
  plova::trak_t& get_trak() override { return trak_; }
  std::optional<plova::full_sample_t> operator()() override { return std::nullopt; }

 private:
  // Initialized in place, since the inherited constructor has no argument for it.
  plova::trak_t trak_{0, plova::FOURCC_vide};
};

class factory_t : public plova::video_encoder_factory_t {
 public:
  std::unique_ptr<plova::sample_source_t> create(plova::plugin_context_t& context,
                                                 std::unique_ptr<plova::video::frame_source_t>&& source,
                                                 const plova::video_sample_entry_t& entry,
                                                 const plova::plugin_options_t& options) override {
    // Options are checked before the source is touched, so a refusal leaves the caller's pointer
    // as it was.
    if (!options.attributes().empty()) {
      zent::exception_builder_t<plova::exception> error(13);
      // The describer writes the name of the option set first, giving "test options: unknown
      // attribute 'speed'".
      options.describer().describe(error);
      error << ": unknown attribute '" << options.attributes().front().name_ << "'";
      error.raise();
    }
    (void)dynamic_cast<const plova::video_sample_entry_t&>(entry);
    // From here on the caller's pointer is null.
    std::unique_ptr<plova::video::frame_source_t> taken = std::move(source);
    return std::make_unique<passthrough_encoder_t>(context.log_context(), std::move(taken));
  }
};

factory_t factory;

}  // namespace

// C linkage keeps the name unmangled, so the host can look it up as a plain string, and default
// visibility exports it even in a build that hides symbols. The factory is a static object, so the
// host must not delete it.
extern "C" __attribute__((visibility("default"))) plova::plugin_t* mp4_get_plugin_impl_1_15_28() {
  return &factory;
}
