// A raw RTSP client for the server tests: sends requests exactly as given, one after another
// on one connection, and prints each reply, so that a test can speak what real clients
// never would (malformed requests, huge headers, dropped connections).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: rtspreq [--port PORT] [--repeat N] [--drop] [--wait MS] REQUEST...\n"
            "Connects to 127.0.0.1:PORT (default 8554) and sends each REQUEST verbatim, reading\n"
            "its reply (up to MS, default 2000) before the next; \"$SESSION\" in a request\n"
            "becomes the session of the last reply that named one. Prints every reply, then\n"
            "CLOSED when the server closed the connection. --drop closes right after the last\n"
            "request without reading; --repeat does it all N times, each on a new connection.\n");
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

} // namespace

int main(int argc, char** argv)
{
    int port = 8554, repeat = 1, wait_ms = 2000;
    bool drop = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--help") {
            usage(stdout);
            return 0;
        }
        if (opt == "--drop") {
            drop = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        int v = atoi(argv[++i]);
        if (opt == "--port")
            port = v;
        else if (opt == "--repeat")
            repeat = v;
        else if (opt == "--wait")
            wait_ms = v;
        else {
            usage(stderr);
            return 2;
        }
    }
    std::string session;
    for (int r = 0; r < repeat; ++r) {
        int fd = connect_to(port);
        if (fd < 0)
            return 1;
        std::string pending;
        bool open = true;
        for (int k = i; k < argc && open; ++k) {
            std::string req = argv[k];
            for (size_t at; (at = req.find("$SESSION")) != std::string::npos;)
                req.replace(at, 8, session);
            if (!send_all(fd, req)) {
                printf("SEND FAILED\n");
                open = false;
                break;
            }
            if (drop && k + 1 == argc)
                break;
            std::string reply;
            open = read_reply(fd, pending, reply, wait_ms);
            if (repeat == 1 && !reply.empty())
                printf("%s\n", reply.c_str());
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
