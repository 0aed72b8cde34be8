// What the five plug-ins share: the attribute check and the factory bodies. Each plug-in source
// names its factory class, instantiates one static object of it and exports the entry point.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plova/exception.h"
#include "plova/plugin.h"
#include "zent/exception_builder.h"
#include "zovoro_factories.h"

namespace plova {
namespace {

// Only the first attribute is looked at. std::string's order is bytewise, shorter first.
inline void check_attributes(const attribute_handlers_t& handlers, const plugin_options_t& options,
                             const std::vector<attribute_t>& attributes) {
  // No attributes means nothing to check, and the handler table is not consulted.
  if (attributes.empty()) return;
  const attribute_t& first = attributes.front();
  // A binary search, so the handlers must be ordered by name in that same order.
  const auto found = std::lower_bound(
      handlers.begin(), handlers.end(), first.name_,
      [](const attribute_handlers_t::value_type& entry, const std::string& name) { return entry.first < name; });
  // The search returns the first name not less than the one wanted. With handlers "a" and "c",
  // looking for "b" finds "c", so equality must be tested as well.
  if (found != handlers.end() && found->first == first.name_) {
    found->second->handle(first);
    return;
  }
  zent::exception_builder_t<exception> error(result_check_failed);
  // The description comes first, as the text below continues it after a colon.
  options.describer().describe(error);
  error << ": unknown attribute '" << first.name_ << "' for this transcoder implementation.";
  error.raise();
}

// Adapters are plain function pointers so that they can serve as template arguments. An encoder
// turns frames into samples and also needs the codec's entry; a decoder goes the other way and
// takes only the samples.
template <typename Entry>
using encoder_adapter_factory_t = std::unique_ptr<sample_source_t> (*)(
    log_context_t&, std::unique_ptr<video::frame_source_t>, const Entry&);
using decoder_adapter_factory_t = std::unique_ptr<video::frame_source_t> (*)(
    log_context_t&, std::unique_ptr<sample_source_t>);

template <typename Entry, encoder_adapter_factory_t<Entry> adapter_factory>
class zovoro_encoder_factory_t : public video_encoder_factory_t {
 public:
  // Checks the attributes, then the entry type, and only then takes the source and hands it to the
  // adapter.
  std::unique_ptr<sample_source_t> create(plugin_context_t& context,
                                          std::unique_ptr<video::frame_source_t>&& source,
                                          const video_sample_entry_t& entry,
                                          const plugin_options_t& options) override {
    check_attributes(attribute_handlers_, options, options.attributes());
    // An entry of another codec throws std::bad_cast here, while the caller still owns the source.
    const Entry& codec_entry = dynamic_cast<const Entry&>(entry);
    // Taken only now: a refusal above leaves the source with the caller.
    std::unique_ptr<video::frame_source_t> taken = std::move(source);
    return adapter_factory(context.log_context(), std::move(taken), codec_entry);
  }

 private:
  // Private, so handlers have to be registered from within this template.
  attribute_handlers_t attribute_handlers_;
};

template <decoder_adapter_factory_t adapter_factory>
class zovoro_decoder_factory_t : public video_decoder_factory_t {
 public:
  // Mirrors the encoder factory without a sample entry.
  std::unique_ptr<video::frame_source_t> create(plugin_context_t& context,
                                                std::unique_ptr<sample_source_t>&& source,
                                                const plugin_options_t& options) override {
    check_attributes(attribute_handlers_, options, options.attributes());
    // The rvalue reference alone moves nothing. Ownership changes on this line, after the
    // attribute check, so a refused attribute leaves the caller's pointer intact.
    std::unique_ptr<sample_source_t> taken = std::move(source);
    return adapter_factory(context.log_context(), std::move(taken));
  }

 private:
  attribute_handlers_t attribute_handlers_;
};

}  // namespace
}  // namespace plova

// The plug-in's only exported symbol.
#define ZOVORO_PLUGIN_ENTRY_POINT(factory_object)                                        \
  extern "C" __attribute__((visibility("default"))) plova::plugin_t*                     \
  mp4_get_plugin_impl_1_15_28() {                                                        \
    return &(factory_object);                                                            \
  }
