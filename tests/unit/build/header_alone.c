/* The public header must stand alone: nothing is included before it. */
#include "ni_device_api.h"

int main(void)
{
    ni_session_context_t *ctx = ni_device_session_context_alloc_init();
    ni_device_session_context_free(ctx);
    return (int)NI_RETCODE_SUCCESS + (int)sizeof(ni_session_statistic_t) - 96;
}
