/*
 * Routes the decoder adapters' session reads and writes through wrappers that consult one
 * process-wide settings object and otherwise forward to the device client.
 */
#include "decoder_hooks.h"

#include "ni_device_api.h"

namespace zovoro::test::hooks {
decoder_hooks_t& get() {
  static decoder_hooks_t h;
  return h;
}
}  // namespace zovoro::test::hooks

using zovoro::test::hooks::get;

extern "C" {

int __real_ni_device_session_write(ni_session_context_t* ctx, ni_session_io_t* io, ni_device_type_t type);
int __real_ni_device_session_read(ni_session_context_t* ctx, ni_session_io_t* io, ni_device_type_t type);

int __wrap_ni_device_session_write(ni_session_context_t* ctx, ni_session_io_t* io, ni_device_type_t type) {
  // Taken before the real call, so the answer does not depend on what that call leaves in the
  // packet.
  const bool eos = type == NI_DEVICE_TYPE_DECODER && io->data.packet.end_of_stream;
  const int result = __real_ni_device_session_write(ctx, io, type);
  if (eos && get().eos_write_result && result == 0)
    return *get().eos_write_result;
  return result;
}

int __wrap_ni_device_session_read(ni_session_context_t* ctx, ni_session_io_t* io, ni_device_type_t type) {
  // With eos_after_reads at 2, reads 0 and 1 go through and the third ends the stream.
  if (type == NI_DEVICE_TYPE_DECODER && get().eos_after_reads >= 0 && get().reads++ >= get().eos_after_reads) {
    io->data.frame.end_of_stream = 1;
    return 0;
  }
  return __real_ni_device_session_read(ctx, io, type);
}

}  // extern "C"
