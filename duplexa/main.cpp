// Entry of the intercom daemon; it takes no options.
#include "startup.h"

int main(int argc, char** argv) { return duplexa_main(argc, argv); }
