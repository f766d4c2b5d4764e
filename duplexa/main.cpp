// Entry of the intercom daemon; it takes no options but --help and --version.
#include "board_facts.h"
#include "info_option.h"
#include "startup.h"
#include "unit_version.h"

#include <cstdio>

namespace {

void print_usage()
{
    printf("usage: duplexa [--help | --version]\n"
           "The unit's intercom daemon; it takes no other options and runs until killed.\n"
           "  reads   its parameter file %s (OUT_DEST, OUT_SRC, IN_DEST, IN_SRC, WAIT),\n"
           "          waiting while it is missing or WAIT=on, the board's registers and\n"
           "          environment store, and the codecs' capture through %s\n"
           "  sends   the captured speech as G.711 A-law datagrams to OUT_DEST, and plays\n"
           "          what arrives at IN_DEST from IN_SRC\n"
           "  writes  its log %s (one .bak beside it), and its status\n"
           "          %s/%s (JSON, rewritten every second while it runs)\n"
           "Started under a name containing _to_screen, it logs to standard output instead.\n",
           kParaFile, kAudioDevicePath, kDuplexaLogPath, kStatusDir, kDuplexaStatusName);
}

} // namespace

int main(int argc, char** argv)
{
    if (answer_info_option(argc, argv, "duplexa", kUnitVersion, print_usage))
        return 0;
    return duplexa_main(argc, argv);
}
