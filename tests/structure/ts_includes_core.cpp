// Must not build: the multiplexer sees neither the service core nor the delivery.
#include "service.h"
