// Stand-in for the unit's RTSP server programs (streamhost, streamhostM): a small RTSP/1.0
// server that announces the audio of the SDP line aucast keeps, and has each playing client
// added to and removed from aucast's receivers through the configuration segment's command
// slot, as the control application does. Messages and transport headers go through GStreamer's
// RTSP library; one GLib main loop serves every connection and never waits for aucast. Here:
// the options, the start-up and the loop.
#include "board_facts.h"
#include "cli.h"
#include "command_queue.h"
#include "host.h"
#include "rtsp_clients.h"
#include "rtsp_requests.h"
#include "rtsp_sessions.h"

#include <glib-unix.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: %s [--port PORT] [--timeout SECONDS] [--ack-timeout MS] [--idle-timeout SECONDS]\n"
            "       [--peer-clients N] [--peer-sessions N] [--order big|little]\n"
            "Stands in for the unit's RTSP server program: serves rtsp://ADDRESS:PORT%s (RTSP/1.0 over\n"
            "TCP, RTP over UDP unicast) with the audio that %s announces, read when\n"
            "the program starts, and adds each playing client to aucast's receivers through the\n"
            "configuration segment (commands 1 and 2, tag \"%s\"); at start it clears the RTSP\n"
            "receivers of an earlier run (command 3). It runs in the foreground until killed.\n"
            "\n"
            "  --port PORT          TCP port (default 8554; 8555 under the name streamhostM)\n"
            "  --timeout SECONDS    a session without a request or RTCP for this long ends (default 60)\n"
            "  --ack-timeout MS     how long a PLAY waits for aucast to take its command before it\n"
            "                       is answered 503 (default 2000); removals wait as long as it takes\n"
            "  --idle-timeout SECONDS  a connection without a complete request for this long is\n"
            "                       closed, unless it owns a playing session (default 10)\n"
            "  --peer-clients N     connections from one address at once (default 16, of %d)\n"
            "  --peer-sessions N    sessions of one address at once (default 16, of %d)\n"
            "  --order big|little   byte order of the unit's processor, for the segment\n"
            "                       (default: this machine's, %s)\n",
            g_prog, kPath, kSdpLinePath, kRtspTag, kMaxClients, kMaxSessions, std::endian::native == std::endian::big ? "big" : "little");
}

void read_sdp_line()
{
    // Anyone may have put something at this name in /tmp: a FIFO there must not hold the
    // server up before it listens, so the file is opened without waiting and read only when
    // it is a regular file.
    int fd = open(kSdpLinePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        say("no %s: nothing to announce until the next start\n", kSdpLinePath);
        return;
    }
    struct stat st {};
    FILE* f = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "r"))) {
        close(fd);
        say("%s is no regular file: nothing to announce until the next start\n", kSdpLinePath);
        return;
    }
    char line[sizeof g_offer.rtpmap + 2] = {};
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    // Only a payload-98 rtpmap of printable text goes into the description.
    bool ok = got && strncmp(line, "a=rtpmap:98 ", 12) == 0 && strlen(line) < sizeof g_offer.rtpmap;
    for (const char* p = line; ok && *p; ++p)
        ok = *p >= 0x20 && *p < 0x7f;
    if (!ok) {
        say("%s holds no rtpmap line for payload type 98: nothing to announce\n", kSdpLinePath);
        return;
    }
    snprintf(g_offer.rtpmap, sizeof g_offer.rtpmap, "%s", line);
    say("announcing %s\n", g_offer.rtpmap);
}

int open_socket(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 128) != 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// An even/odd UDP pair for the server_port of the transport: clients send their RTCP (and
// some a first packet to open their firewall) there.
bool open_server_ports(int fds[2])
{
    for (int port = 6970; port < 7970; port += 2) {
        fds[0] = open_socket(SOCK_DGRAM, port);
        if (fds[0] < 0)
            continue;
        fds[1] = open_socket(SOCK_DGRAM, port + 1);
        if (fds[1] >= 0) {
            g_offer.server_ports[0] = port;
            g_offer.server_ports[1] = port + 1;
            return true;
        }
        close(fds[0]);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    bool second = strcmp(g_prog, "streamhostM") == 0;
    g_opt.port = second ? 8555 : 8554;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc)
            die("%s needs a value or is unknown (see --help)", a);
        const char* v = argv[++i];
        if (!strcmp(a, "--port")) {
            long port = parse_long(v);
            if (port < 1 || port > 65535)
                die("bad port %s", v);
            g_opt.port = static_cast<int>(port);
        } else if (!strcmp(a, "--timeout")) {
            long t = parse_long(v);
            if (t < 1 || t > 86400)
                die("bad timeout %s", v);
            g_opt.timeout_s = static_cast<int>(t);
        } else if (!strcmp(a, "--ack-timeout")) {
            long t = parse_long(v);
            if (t < 1 || t > 60000)
                die("bad acknowledgement timeout %s", v);
            g_opt.ack_ms = static_cast<int>(t);
        } else if (!strcmp(a, "--idle-timeout")) {
            long t = parse_long(v);
            if (t < 1 || t > 86400)
                die("bad idle timeout %s", v);
            g_opt.idle_s = static_cast<int>(t);
        } else if (!strcmp(a, "--peer-clients")) {
            long n = parse_long(v);
            if (n < 1 || n > kMaxClients)
                die("--peer-clients takes 1 to %d: %s", kMaxClients, v);
            g_opt.peer_clients = static_cast<int>(n);
        } else if (!strcmp(a, "--peer-sessions")) {
            long n = parse_long(v);
            if (n < 1 || n > kMaxSessions)
                die("--peer-sessions takes 1 to %d: %s", kMaxSessions, v);
            g_opt.peer_sessions = static_cast<int>(n);
        } else if (!strcmp(a, "--order")) {
            bool big = !strcmp(v, "big");
            if (!big && strcmp(v, "little") != 0)
                die("--order takes big or little: %s", v);
            g_opt.order = big == (std::endian::native == std::endian::big) ? SegmentOrder::Native : SegmentOrder::Swapped;
        } else {
            die("unknown option %s (see --help)", a);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    g_offer.started = static_cast<int64_t>(time(nullptr));

    read_sdp_line();
    // A server started while an earlier one still holds the port waits for it to go.
    int listen_fd;
    bool told = false;
    while ((listen_fd = open_socket(SOCK_STREAM, g_opt.port)) < 0) {
        if (errno != EADDRINUSE) {
            fail_errno("cannot listen on TCP port %d", g_opt.port);
        }
        if (!told)
            say("TCP port %d is in use; trying again every second\n", g_opt.port);
        told = true;
        sleep(1);
    }
    int udp[2];
    if (!open_server_ports(udp))
        fail("no free UDP port pair for RTP and RTCP");
    say("serving rtsp://0.0.0.0:%d%s (server ports %d-%d, session timeout %d s, idle connections closed after %d s)\n",
        g_opt.port, kPath, g_offer.server_ports[0], g_offer.server_ports[1], g_opt.timeout_s, g_opt.idle_s);
    sessions_start();
    // Rows left by clients of an earlier run, before a kill, would be sent to for ever.
    queue_command(CMD_REMOVE_RTSP);
    kick_command_slot();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    listen_for_clients(listen_fd, handle_request);
    g_unix_fd_add(udp[0], G_IO_IN, on_udp, nullptr);
    g_unix_fd_add(udp[1], G_IO_IN, on_udp, nullptr);
    g_timeout_add_seconds(1, on_tick, nullptr);
    g_main_loop_run(loop);
    return 0;
}
