#include "device_hooks.h"

namespace hooks {
hooks_t& get() {
  static hooks_t h;
  return h;
}
}  // namespace hooks

extern "C" {

int __real_ni_device_session_context_init(ni_session_context_t* ctx);
void __real_ni_device_session_context_clear(ni_session_context_t* ctx);
int __real_ni_device_session_open(ni_session_context_t* ctx, ni_device_type_t type);
int __real_ni_decoder_frame_buffer_alloc(ni_buf_pool_t* pool, ni_frame_t* frame, int alloc_mem, int width,
                                         int height, int alignment, int factor, int planar);

int __real_ni_encoder_frame_zerocopy_check(ni_session_context_t* ctx, ni_xcoder_params_t* params, int width,
                                           int height, const int line_sizes[3], bool set_linesize);

int __wrap_ni_encoder_frame_zerocopy_check(ni_session_context_t* ctx, ni_xcoder_params_t* params, int width,
                                           int height, const int line_sizes[3], bool set_linesize) {
  hooks::get().zerocopy_line_sizes.assign(line_sizes, line_sizes + 3);
  return __real_ni_encoder_frame_zerocopy_check(ctx, params, width, height, line_sizes, set_linesize);
}

int __wrap_ni_device_session_context_init(ni_session_context_t* ctx) {
  if (hooks::get().context_init_rc) return *hooks::get().context_init_rc;
  return __real_ni_device_session_context_init(ctx);
}

void __wrap_ni_device_session_context_clear(ni_session_context_t* ctx) {
  ++hooks::get().clears;
  hooks::get().last_cleared = ctx;
  __real_ni_device_session_context_clear(ctx);
}

int __wrap_ni_device_session_open(ni_session_context_t* ctx, ni_device_type_t type) {
  if (hooks::get().session_open_rc) return *hooks::get().session_open_rc;
  return __real_ni_device_session_open(ctx, type);
}

int __wrap_ni_decoder_frame_buffer_alloc(ni_buf_pool_t* pool, ni_frame_t* frame, int alloc_mem, int width,
                                         int height, int alignment, int factor, int planar) {
  if (hooks::get().frame_alloc_rc) return *hooks::get().frame_alloc_rc;
  return __real_ni_decoder_frame_buffer_alloc(pool, frame, alloc_mem, width, height, alignment, factor, planar);
}

}  // extern "C"
