// Must not build: the intercom's board window and environment lookups do not see its start-up.
#include "startup.h"
