// The AV1 encoder plug-in.
#include "zovoro_plugin.h"

namespace plova {
namespace {

class video_encoder_av1_zovoro_factory_t final
    : public zovoro_encoder_factory_t<av1::av1_sample_entry_t, video::create_zovoro_av1_encoder> {};

video_encoder_av1_zovoro_factory_t factory;

}  // namespace
}  // namespace plova

ZOVORO_PLUGIN_ENTRY_POINT(plova::factory)
