// Must not build: the delivery does not see the service core above it.
#include "format_monitor.h"
