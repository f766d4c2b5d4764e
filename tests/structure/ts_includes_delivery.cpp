// Must not build: the multiplexer does not see the delivery above it.
#include "rtp_sender.h"
