// Receives datagrams on 127.0.0.1 ports of a simulated unit, so that the service's sends
// find a listener, and prints one line per RTP datagram: port, length, sequence number,
// timestamp.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: udpsink PORT...\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<pollfd> fds;
    std::vector<int> ports;
    for (int i = 1; i < argc; ++i) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(atoi(argv[i])));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 1 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            perror("udpsink: bind");
            return 1;
        }
        fds.push_back({s, POLLIN, 0});
        ports.push_back(atoi(argv[i]));
    }
    printf("ready\n");
    unsigned char buf[65536];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n >= 12 && buf[1] == 98)
                printf("%d %zd %u %lu\n", ports[i], n, buf[2] << 8 | buf[3],
                       static_cast<unsigned long>(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7]);
        }
    }
}
