/* Mismatched arguments must not compile quietly: the loggers carry printf format checking. */
#include "ni_device_api.h"

void wrong_arguments(const ni_session_context_t *ctx)
{
#ifdef CHECK_NI_LOG
    ni_log(NI_LOG_ERROR, "%s\n", 5);
#elif defined(CHECK_NI_LOG2)
    ni_log2(ctx, NI_LOG_ERROR, "%d\n", "five");
#endif
    (void)ctx;
}
