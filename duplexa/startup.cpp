// Start-up of the intercom daemon: parameter file, board decisions, then the hardware and the
// two channels; the main thread ends as the receiving loop.
#include "startup.h"

#include "board_facts.h"
#include "board_window.h"
#include "dbg.h"
#include "env_store.h"
#include "hardware.h"
#include "instance_lock.h"
#include "network_audio.h"
#include "para_file.h"
#include "status.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

char g_out_dest[kParaValueSize];
char g_out_src[kParaValueSize];
char g_in_dest[kParaValueSize];
char g_in_src[kParaValueSize];
char g_wait[kParaValueSize];

udp_channel g_send_channel;
udp_channel g_recv_channel;
pthread_t g_sender;

// A supervisor must still see the daemon running where it may not work.
[[noreturn]] void idle_forever(unsigned seconds)
{
    for (;;)
        sleep(seconds);
}

bool valid_address(const char* text) { return intercom_address(text) != INADDR_NONE; }

// A required address key that is missing or no address ends the start-up.
void require_address(const char* key, const char* value, bool found)
{
    if (found && valid_address(value))
        return;
    dbg_printf("%s/%s : %s, invalid\n", kParaFile, key, value);
    fprintf(stderr, "duplexa: %s in %s is missing or no address: not started\n", key, kParaFile);
    exit(0);
}

} // namespace

int duplexa_main(int /*argc*/, char** argv)
{
    dbg_setup_from_name(argv[0], kDuplexaLogPath);
    // Before anything is attached: two daemons would share the codecs and the port.
    hold_instance_lock(kInstanceLockDir, kDuplexaLockName, "duplexa");
    env_cache_setup(1);
    map_board_banks();

    memset(g_out_dest, 0, sizeof g_out_dest);
    memset(g_out_src, 0, sizeof g_out_src);
    memset(g_in_dest, 0, sizeof g_in_dest);
    memset(g_in_src, 0, sizeof g_in_src);
    memset(g_wait, 0, sizeof g_wait);

    if (access(kParaFile, F_OK) != 0 || access(kParaFile, R_OK) != 0) {
        dbg_printf("no %s\n", kParaFile);
        // Idling looks like a hang to whoever started it by hand.
        fprintf(stderr, "duplexa: waiting: no parameter file %s (a restart reads it)\n", kParaFile);
        idle_forever(10);
    }
    if (para_get(kParaFile, "WAIT", g_wait) && strcmp(g_wait, "on") == 0) {
        dbg_printf("WAIT is on\n");
        fprintf(stderr, "duplexa: waiting: WAIT=on in %s\n", kParaFile);
        idle_forever(10);
    }

    require_address("OUT_DEST", g_out_dest, para_get(kParaFile, "OUT_DEST", g_out_dest));
    require_address("OUT_SRC", g_out_src, para_get(kParaFile, "OUT_SRC", g_out_src));
    require_address("IN_DEST", g_in_dest, para_get(kParaFile, "IN_DEST", g_in_dest));
    bool in_src_found = para_get(kParaFile, "IN_SRC", g_in_src);
    if (is_transmitter()) {
        // A transmitter may play any sender.
        if (!in_src_found || !valid_address(g_in_src))
            memset(g_in_src, 0, sizeof g_in_src);
    } else {
        require_address("IN_SRC", g_in_src, in_src_found);
    }

    build_conversion_tables();

    int revision = get_hw_revision();
    if (revision == 0x100)
        idle_forever(100);
    char intercomm[32];
    memset(intercomm, 0, sizeof intercomm);
    if (env_get("INTERCOMM", intercomm) && strcmp(intercomm, "0") == 0)
        idle_forever(100);

    if (revision == 0x101 || (revision > 0x101 && is_transmitter()))
        g_dac_address = kDacAddressAlt;

    g_audio_fd = open_audio_device();
    if (g_audio_fd < 0) {
        dbg_printf("Error! open %s\r\n", "fd_audioDev");
        fprintf(stderr, "duplexa: cannot open the audio device %s: not started\n", kAudioDevicePath);
        exit(0);
    }

    if (revision > 0x101)
        reg_write16(kRegCodecControl, reg_read16(kRegCodecControl) | kCodecEnableBit);
    else
        gpio_set(is_transmitter() ? kGpioCodecEnableTx : kGpioCodecEnableOther, 1);

    dbg_printf("init Receiver !!!!!\n");
    for (int i = 0; i < 3; ++i) {
        adc_setup(kAk5701SpiPort, 8000, 1);
        if (i < 2)
            sleep(2);
    }

    open_send_channel(g_out_dest, g_out_src, &g_send_channel, kIntercomPortUnicast);
    intercom_status_setup(g_out_dest, g_out_src, g_in_dest, g_in_src);
    int err = pthread_create(&g_sender, nullptr, sender_thread, &g_send_channel);
    if (err != 0) {
        DBG_HERE();
        dbg_printf("pthread_create : %s\n", strerror(err));
        fprintf(stderr, "duplexa: cannot start the sending thread: %s\n", strerror(err));
        // Receiving alone, the daemon would look alive to a supervisor that never restarts it.
        exit(1);
    }
    dac_setup(8000);
    audio_control(kAudioCtl11);
    open_recv_channel(g_in_dest, g_in_src, g_out_src, &g_recv_channel);
    receive_loop(&g_recv_channel);
}
