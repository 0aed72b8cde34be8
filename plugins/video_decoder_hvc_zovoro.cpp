// The HEVC decoder plug-in.
#include "zovoro_plugin.h"

namespace plova {
namespace {

class video_decoder_hvc_zovoro_factory_t final
    : public zovoro_decoder_factory_t<video::create_zovoro_hvc_decoder> {};

video_decoder_hvc_zovoro_factory_t factory;

}  // namespace
}  // namespace plova

ZOVORO_PLUGIN_ENTRY_POINT(plova::factory)
