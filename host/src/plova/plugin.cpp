/*
 * Loads a plug-in from a shared library and reaches its encoder and decoder factories. The
 * constructor opens the library and looks up the entry point; the accessors call that entry point
 * each time and cast the result to the factory asked for. Plug-in code is mapped only while the
 * library is open, so nothing obtained from it may be used after the plugin_library_t is gone.
 */
#include "plova/plugin.h"

#include <dlfcn.h>

#include "plova/exception.h"

namespace plova {

namespace {

// Lets a fixed text serve wherever a describer is expected, so plugin_options_t has just one kind
// to hold.
class text_describer_t : public options_describer_t {
 public:
  explicit text_describer_t(std::string text) : text_(std::move(text)) {}
  void describe(std::ostream& os) const override { os << text_; }

 private:
  std::string text_;
};

}  // namespace

plugin_t::~plugin_t() = default;

plugin_context_t::plugin_context_t(log_context_t& log) : log_(log) {}

plugin_context_t::~plugin_context_t() = default;

options_describer_t::~options_describer_t() = default;

attribute_handler_t::~attribute_handler_t() = default;

plugin_options_t::plugin_options_t(std::string description, std::vector<attribute_t> attributes)
    : describer_(std::make_shared<text_describer_t>(std::move(description))),
      attributes_(std::move(attributes)) {}

plugin_options_t::plugin_options_t(std::shared_ptr<const options_describer_t> describer,
                                   std::vector<attribute_t> attributes)
    : describer_(std::move(describer)), attributes_(std::move(attributes)) {
  // Checked here so that later uses of describer_ need no null test.
  PLOVA_CHECK(describer_ != nullptr);
}

plugin_options_t::~plugin_options_t() = default;

video_encoder_factory_t::~video_encoder_factory_t() = default;

video_decoder_factory_t::~video_decoder_factory_t() = default;

plugin_library_t::plugin_library_t(const std::string& path) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // plug-in's symbols from resolving references in libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw exception(result_stream_error, "cannot load plug-in " + path + ": " + (why ? why : "?"));
  }
  void* symbol = dlsym(handle_, plugin_entry_point_name);
  if (symbol == nullptr) {
    // The destructor does not run when a constructor throws, so the handle is closed here.
    dlclose(handle_);
    handle_ = nullptr;
    throw exception(result_stream_error,
                    "plug-in " + path + " has no entry point " + plugin_entry_point_name);
  }
  entry_ = reinterpret_cast<plugin_entry_point_t>(symbol);
}

plugin_library_t::~plugin_library_t() {
  if (handle_ != nullptr) dlclose(handle_);
}

plugin_t* plugin_library_t::plugin() const { return entry_(); }

video_encoder_factory_t& plugin_library_t::encoder_factory() const {
  plugin_t* p = plugin();
  PLOVA_CHECK(p != nullptr);
  // A plug-in that does not implement this factory makes the reference cast throw std::bad_cast.
  return dynamic_cast<video_encoder_factory_t&>(*p);
}

video_decoder_factory_t& plugin_library_t::decoder_factory() const {
  plugin_t* p = plugin();
  PLOVA_CHECK(p != nullptr);
  return dynamic_cast<video_decoder_factory_t&>(*p);
}

}  // namespace plova
