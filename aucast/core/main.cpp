// Entry of aucast: attaches what the service needs, in order, then runs the loop.
#include "board_facts.h"
#include "dbg.h"
#include "fpga_window.h"
#include "info_option.h"
#include "instance_lock.h"
#include "mailbox.h"
#include "receiver_table.h"
#include "packetizer.h"
#include "psi.h"
#include "service.h"
#include "shared_config.h"
#include "std_fds.h"
#include "ts_sender.h"
#include "udp_sock.h"
#include "unit_version.h"

#include <cstdio>
#include <cstdlib>

namespace {

void print_usage()
{
    printf("usage: aucast [--help | --version]\n"
           "The unit's audio streaming daemon; it takes no other options and runs until killed.\n"
           "  reads   the control application's shared-memory segment (key %d), which must exist\n"
           "          before it starts, the board's registers, and PCM frames on udp 127.0.0.1:%u\n"
           "  sends   RTP and RTCP to the receivers the segment's commands add, or a transport\n"
           "          stream to udp port %u of the configured destination\n"
           "  writes  the SDP line %s, its log %s (one .bak beside it),\n"
           "          and its status %s/%s (JSON, rewritten every second)\n"
           "  holds   %s/%s locked while it runs: a second aucast ends with status 1\n"
           "Started under a name containing _to_screen, it logs to standard output instead.\n",
           kSharedConfigKey, kIntakePort, kTsDestPort, kSdpLinePath, kAucastLogPath, kStatusDir, kAucastStatusName,
           kInstanceLockDir, kAucastLockName);
}

} // namespace

int main(int argc, char** argv)
{
    if (answer_info_option(argc, argv, "aucast", kUnitVersion, print_usage))
        return 0;
    ensure_std_fds();
    dbg_setup_from_name(argc > 0 ? argv[0] : nullptr, kAucastLogPath);
    // Before anything is attached: a second service would send every stream twice.
    hold_instance_lock(kInstanceLockDir, kAucastLockName, "aucast");

    map_fpga_window();
    attach_shared_config();

    int intake = -1;
    if (sockRxOpen("127.0.0.1", kIntakePort, nullptr, nullptr, 0, &intake) < 0) {
        dbg_printf("fail to sockRxOpen for pcmtap\n");
        fprintf(stderr, "aucast: cannot receive frames on udp 127.0.0.1:%u (see %s)\n", kIntakePort,
                dbg_get_logfile());
        return 1;
    }

    init_receiver_table();
    initTSMux();
    initPESHeader();

    mbx_send_values(MBX_STARTUP, {});

    open_ts_sock_at_start();
    run_main_loop(intake);
}
