// Must not build: the display utility sees the base, never the daemons' logger.
#include "dbg.h"
