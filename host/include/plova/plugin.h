// plova/plugin.h: the plug-in protocol.
//
// A plug-in library exports `extern "C" plova::plugin_t* mp4_get_plugin_impl_1_15_28()`; the host
// dynamic_casts the result to the factory type of the direction it wants and calls create. create
// takes the upstream source by rvalue reference: a create that refuses before taking it leaves the
// source with the caller.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plova/api.h"
#include "plova/log.h"
#include "plova/sample_entry.h"
#include "plova/sample_source.h"
#include "plova/video/frame_source.h"

namespace plova {

inline constexpr const char* plugin_entry_point_name = "mp4_get_plugin_impl_1_15_28";

class PLOVA_API plugin_t {
 public:
  plugin_t() = default;
  plugin_t(const plugin_t&) = delete;
  plugin_t& operator=(const plugin_t&) = delete;
  virtual ~plugin_t();
};

using plugin_entry_point_t = plugin_t* (*)();

// What the host hands to create: the log context that the created object logs to (it must outlive
// the object).
class PLOVA_API plugin_context_t {
 public:
  explicit plugin_context_t(log_context_t& log);
  virtual ~plugin_context_t();
  log_context_t& log_context() const noexcept { return log_; }

 private:
  log_context_t& log_;
};

// One named setting for a transcoder implementation.
struct attribute_t {
  std::string name_;
  std::string value_;
};

// Writes a description of a set of options, used in error texts.
class PLOVA_API options_describer_t {
 public:
  virtual void describe(std::ostream& os) const = 0;
  virtual ~options_describer_t();
};

class PLOVA_API attribute_handler_t {
 public:
  virtual void handle(const attribute_t& attribute) = 0;
  virtual ~attribute_handler_t();
};

// A factory's table of the attributes it knows, sorted by name.
using attribute_handlers_t = std::vector<std::pair<std::string, std::shared_ptr<attribute_handler_t>>>;

class PLOVA_API plugin_options_t {
 public:
  // description is what the describer writes, e.g. the name of the transcoder being configured.
  explicit plugin_options_t(std::string description = "transcoder options",
                            std::vector<attribute_t> attributes = {});
  plugin_options_t(std::shared_ptr<const options_describer_t> describer,
                   std::vector<attribute_t> attributes);
  virtual ~plugin_options_t();

  const options_describer_t& describer() const noexcept { return *describer_; }
  const std::vector<attribute_t>& attributes() const noexcept { return attributes_; }

 private:
  std::shared_ptr<const options_describer_t> describer_;
  std::vector<attribute_t> attributes_;
};

class PLOVA_API video_encoder_factory_t : public plugin_t {
 public:
  virtual std::unique_ptr<sample_source_t> create(plugin_context_t& context,
                                                  std::unique_ptr<video::frame_source_t>&& source,
                                                  const video_sample_entry_t& entry,
                                                  const plugin_options_t& options) = 0;
  ~video_encoder_factory_t() override;
};

class PLOVA_API video_decoder_factory_t : public plugin_t {
 public:
  virtual std::unique_ptr<video::frame_source_t> create(plugin_context_t& context,
                                                        std::unique_ptr<sample_source_t>&& source,
                                                        const plugin_options_t& options) = 0;
  ~video_decoder_factory_t() override;
};

// The host's side of loading: keeps the library open while it lives.
class PLOVA_API plugin_library_t {
 public:
  // dlopen(path) and look up the entry point; failures throw plova::exception (92) with the
  // loader's message.
  explicit plugin_library_t(const std::string& path);
  plugin_library_t(const plugin_library_t&) = delete;
  plugin_library_t& operator=(const plugin_library_t&) = delete;
  ~plugin_library_t();

  // The plug-in's object, as the entry point returns it (owned by the plug-in).
  plugin_t* plugin() const;
  video_encoder_factory_t& encoder_factory() const;  // std::bad_cast when it is not one
  video_decoder_factory_t& decoder_factory() const;

 private:
  void* handle_ = nullptr;
  plugin_entry_point_t entry_ = nullptr;
};

}  // namespace plova
