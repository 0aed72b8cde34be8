// zovoro_factories.h: the adapter factories the bridge library exports, one per codec and
// direction. The caller owns the result; the adapter owns the source it was given; the log
// context must outlive the adapter. Failures leave as exceptions (plova::exception, std::bad_cast,
// std::bad_alloc); nothing is created then.
#pragma once

#include <memory>

#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/hvc/hevc_sample_entry.h"
#include "plova/log.h"
#include "plova/sample_source.h"
#include "plova/video/frame_source.h"

#define ZOVORO_API __attribute__((visibility("default")))

namespace plova::video {

ZOVORO_API std::unique_ptr<sample_source_t> create_zovoro_av1_encoder(
    log_context_t& log, std::unique_ptr<frame_source_t> source, const av1::av1_sample_entry_t& entry);
ZOVORO_API std::unique_ptr<sample_source_t> create_zovoro_avc_encoder(
    log_context_t& log, std::unique_ptr<frame_source_t> source, const avc::avc_sample_entry_t& entry);
ZOVORO_API std::unique_ptr<sample_source_t> create_zovoro_hvc_encoder(
    log_context_t& log, std::unique_ptr<frame_source_t> source, const hvc::hevc_sample_entry_t& entry);

// The decoders take their sample entry (entry 1 of the source's track) from the source.
ZOVORO_API std::unique_ptr<frame_source_t> create_zovoro_avc_decoder(
    log_context_t& log, std::unique_ptr<sample_source_t> source);
ZOVORO_API std::unique_ptr<frame_source_t> create_zovoro_hvc_decoder(
    log_context_t& log, std::unique_ptr<sample_source_t> source);

}  // namespace plova::video
