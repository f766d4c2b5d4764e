// The system logger's socket for a simulated unit: binds a datagram socket at PATH (such
// as /dev/log) and prints every message it receives as one line.
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        fprintf(stderr, "usage: logsink PATH\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, argv[1]);
    unlink(argv[1]);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        perror("logsink: bind");
        return 1;
    }
    printf("ready\n");
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n < 0)
            continue;
        // One line per message, whether or not it ends in a line feed.
        while (n > 0 && buf[n - 1] == '\n')
            --n;
        printf("%.*s\n", static_cast<int>(n), buf);
    }
}
