// The floor of the live bench: the least a relay can do with the capture process's frames.
// It receives each 16-bit little-endian frame, swaps it into network order and sends it to
// every receiver in payloads of the mtu's limit behind a 12-byte header, on connected
// sockets with MSG_DONTWAIT, one system call per packet. No tables, no RTCP, no checks.
//
// usage: relay_floor [--listen PORT] [--payload BYTES] ADDR:PORT...
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kHeader = 12;
constexpr int kMaxOut = 32;

[[noreturn]] void usage(int status)
{
    fprintf(status ? stderr : stdout,
            "usage: relay_floor [--listen PORT] [--payload BYTES] ADDR:PORT...\n"
            "Relays 16-bit frames from UDP PORT (default 18005) to up to 32 receivers,\n"
            "byte-swapped, in payloads of BYTES (default 1472) behind a 12-byte header.\n");
    exit(status);
}

bool parse_dest(const char* text, sockaddr_in* a)
{
    std::string s(text);
    size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        return false;
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(atoi(s.c_str() + colon + 1)));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a->sin_addr) == 1 && a->sin_port != 0;
}

std::array<uint8_t, kHeader + 65536> g_in;
std::array<uint8_t, kHeader + 65536> g_out;

} // namespace

int main(int argc, char** argv)
{
    int port = 18005;
    int payload = 1472;
    std::array<int, kMaxOut> out{};
    int n_out = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help")
            usage(0);
        if ((a == "--listen" || a == "--payload") && i + 1 < argc) {
            (a == "--listen" ? port : payload) = atoi(argv[++i]);
            continue;
        }
        sockaddr_in dest;
        if (n_out == kMaxOut || !parse_dest(argv[i], &dest))
            usage(2);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
            perror("relay_floor: connect");
            return 1;
        }
        out[static_cast<size_t>(n_out++)] = s;
    }
    if (n_out == 0 || payload <= 0)
        usage(2);

    int in = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (in < 0 || bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("relay_floor: bind");
        return 1;
    }
    uint16_t seq = 0;
    uint32_t ts = 0;
    for (;;) {
        ssize_t n = recv(in, g_in.data(), g_in.size(), 0);
        if (n <= 0)
            continue;
        uint8_t* pcm = g_out.data() + kHeader;
        for (ssize_t i = 0; i + 1 < n; i += 2) {
            pcm[i] = g_in[static_cast<size_t>(i) + 1];
            pcm[i + 1] = g_in[static_cast<size_t>(i)];
        }
        for (ssize_t off = 0; off < n; off += payload) {
            size_t len = static_cast<size_t>(n - off < payload ? n - off : payload);
            uint8_t* h = pcm + off - kHeader;
            // The header overwrites the previous payload's tail, which has been sent already.
            h[0] = 0x80;
            h[1] = 98;
            h[2] = static_cast<uint8_t>(seq >> 8);
            h[3] = static_cast<uint8_t>(seq);
            h[4] = static_cast<uint8_t>(ts >> 24);
            h[5] = static_cast<uint8_t>(ts >> 16);
            h[6] = static_cast<uint8_t>(ts >> 8);
            h[7] = static_cast<uint8_t>(ts);
            memset(h + 8, 0, 4);
            for (int k = 0; k < n_out; ++k)
                send(out[static_cast<size_t>(k)], h, len + kHeader, MSG_DONTWAIT);
            ++seq;
            ts += static_cast<uint32_t>(len / 4);
        }
    }
}
