// Logging internals shared by the device client's modules and its tests.
#ifndef NI_LOG_H
#define NI_LOG_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ni_log_callback_t)(int level, const char *fmt, va_list vl);

// Not exported: the library offers no way to replace the callback, but the
// tests link the modules directly and capture lines through it.
void ni_log_set_callback(ni_log_callback_t callback);
ni_log_callback_t ni_log_get_callback(void);
int ni_log_get_level(void);
void ni_log_set_mutex_mode(int mode);

#ifdef __cplusplus
}
#endif

#endif // NI_LOG_H
