// Must not build: the service does not see the stream parser, which it never calls.
#include "ts_parser.h"
