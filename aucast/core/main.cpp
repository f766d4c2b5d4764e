// Entry of aucast: attaches what the service needs, in order, then runs the loop.
#include "board_facts.h"
#include "dbg.h"
#include "fpga_window.h"
#include "instance_lock.h"
#include "mailbox.h"
#include "receiver_table.h"
#include "packetizer.h"
#include "psi.h"
#include "service.h"
#include "shared_config.h"
#include "std_fds.h"
#include "udp_sock.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    ensure_std_fds();
    dbg_setup_from_name(argc > 0 ? argv[0] : nullptr, "/tmp/.print_aucast");
    // Before anything is attached: a second service would send every stream twice.
    hold_instance_lock(kInstanceLockDir, kAucastLockName, "aucast");

    map_fpga_window();
    attach_shared_config();

    int intake = -1;
    if (sockRxOpen("127.0.0.1", kIntakePort, nullptr, nullptr, 0, &intake) < 0) {
        dbg_printf("fail to sockRxOpen for pcmtap\n");
        return 1;
    }

    init_receiver_table();
    initTSMux();
    initPESHeader();

    mbx_send_values(MBX_STARTUP, {});

    open_ts_sock_at_start();
    run_main_loop(intake);
}
