// Translation unit that anchors the bridge library while its modules arrive.
#include "ni_device_api.h"
