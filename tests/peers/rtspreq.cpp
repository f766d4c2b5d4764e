// A raw RTSP client for the server tests: sends requests exactly as given, one after another
// on one connection, and prints each reply, so that a test can speak what real clients
// never would (malformed requests, huge headers, dropped connections).
#include "time_units.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: rtspreq [--port PORT] [--from ADDR] [--repeat N] [--drop] [--wait MS] [--gap MS]\n"
            "               [--timing] REQUEST...\n"
            "       rtspreq [--port PORT] [--from ADDR] [--wait MS] --hold N\n"
            "Connects to 127.0.0.1:PORT (default 8554) and sends each REQUEST verbatim, reading\n"
            "its reply (up to MS, default 2000) before the next; \"$SESSION\" in a request\n"
            "becomes the session of the last reply that named one, \"$REPEAT\" the number of the\n"
            "repetition in two digits (00 to 99). Prints every reply, then\n"
            "CLOSED when the server closed the connection. --drop closes right after the last\n"
            "request without reading; --repeat does it all N times, each on a new connection;\n"
            "--timing prints SENT and the method as each request goes, and TIME and the\n"
            "milliseconds each reply took; --gap waits MS before the last request.\n"
            "--from connects from a local address of 127.0.0.0/8.\n"
            "--hold opens N connections that say nothing, prints HELD, then waits up to MS for\n"
            "the server to close them and prints how many it closed and when the last went.\n");
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return msec_of(ts);
}

int connect_to(int port, const char* from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            perror("rtspreq: bind");
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    perror("rtspreq: connect");
    if (fd >= 0)
        close(fd);
    return -1;
}

bool send_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One reply: the head up to the blank line and as much body as Content-Length says.
// Returns false when the connection ended first.
bool read_reply(int fd, std::string& pending, std::string& reply, int wait_ms)
{
    for (;;) {
        size_t head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t body = 0;
            size_t at = pending.find("Content-Length:");
            if (at != std::string::npos && at < head_end)
                body = strtoul(pending.c_str() + at + 15, nullptr, 10);
            if (pending.size() >= head_end + 4 + body) {
                reply = pending.substr(0, head_end + 4 + body);
                pending.erase(0, reply.size());
                return true;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) {
            reply = pending;
            pending.clear();
            return true; // silence: whatever came is the reply
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            reply = pending;
            pending.clear();
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

std::string session_of(const std::string& reply)
{
    size_t at = reply.find("\r\nSession: ");
    if (at == std::string::npos)
        return "";
    at += 11;
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// Silent connections: how many the server closes within wait_ms, and when the last one went.
int hold(int port, const char* from, int count, int wait_ms)
{
    std::vector<pollfd> fds;
    for (int k = 0; k < count; ++k) {
        int fd = connect_to(port, from);
        if (fd < 0)
            break;
        fds.push_back({fd, POLLIN, 0});
    }
    printf("HELD %zu\n", fds.size());
    fflush(stdout);
    const int64_t start = now_ms();
    int64_t last = -1;
    size_t closed = 0;
    while (closed < fds.size() && now_ms() - start < wait_ms) {
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !p.revents)
                continue;
            char buf[512];
            if (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                continue; // whatever the server said before it closed
            close(p.fd);
            p.fd = -1;
            ++closed;
            last = now_ms() - start;
        }
    }
    printf("CLOSED %zu OF %zu, THE LAST AFTER %lld MS\n", closed, fds.size(), static_cast<long long>(last));
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 8554, repeat = 1, wait_ms = 2000, held = 0, gap_ms = 0;
    bool drop = false, timing = false;
    const char* from = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--help") {
            usage(stdout);
            return 0;
        }
        if (opt == "--drop" || opt == "--timing") {
            (opt == "--drop" ? drop : timing) = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        if (opt == "--from") {
            from = argv[++i];
            continue;
        }
        int v = atoi(argv[++i]);
        if (opt == "--hold")
            held = v;
        else if (opt == "--port")
            port = v;
        else if (opt == "--repeat")
            repeat = v;
        else if (opt == "--wait")
            wait_ms = v;
        else if (opt == "--gap")
            gap_ms = v;
        else {
            usage(stderr);
            return 2;
        }
    }
    if (held > 0)
        return hold(port, from, held, wait_ms);
    std::string session;
    for (int r = 0; r < repeat; ++r) {
        int fd = connect_to(port, from);
        if (fd < 0)
            return 1;
        std::string pending;
        bool open = true;
        for (int k = i; k < argc && open; ++k) {
            if (k + 1 == argc && k > i && gap_ms > 0)
                usleep(static_cast<useconds_t>(gap_ms) * 1000);
            std::string req = argv[k];
            for (size_t at; (at = req.find("$SESSION")) != std::string::npos;)
                req.replace(at, 8, session);
            char number[16];
            snprintf(number, sizeof number, "%02d", r % 100);
            for (size_t at; (at = req.find("$REPEAT")) != std::string::npos;)
                req.replace(at, 7, number);
            const int64_t sent = now_ms();
            if (!send_all(fd, req)) {
                printf("SEND FAILED\n");
                open = false;
                break;
            }
            if (timing) {
                printf("SENT %s\n", req.substr(0, req.find(' ')).c_str());
                fflush(stdout);
            }
            if (drop && k + 1 == argc)
                break;
            std::string reply;
            open = read_reply(fd, pending, reply, wait_ms);
            if (repeat == 1 && !reply.empty())
                printf("%s\n", reply.c_str());
            if (timing)
                printf("TIME %lld\n", static_cast<long long>(now_ms() - sent));
            fflush(stdout);
            if (!session_of(reply).empty())
                session = session_of(reply);
        }
        if (open && !drop && repeat == 1) {
            // Whether the server keeps the connection: a short look for its end.
            std::string rest;
            if (!read_reply(fd, pending, rest, 200))
                open = false;
        }
        if (!open && repeat == 1)
            printf("CLOSED\n");
        close(fd);
    }
    return 0;
}
