// Writes starting inputs for the parser's fuzz harness: the service's own stream.
#include "packetizer.h"
#include "psi.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    initTSMux();
    initPESHeader();
    std::string dir = argv[1];
    int n = 0;
    for (int mode : {0, 1, 2, 3}) {
        for (int channels : {1, 2}) {
            std::vector<uint8_t> b(1 + 376 + kTsBufSize);
            b[0] = static_cast<uint8_t>(mode);
            uint32_t off = 0;
            if (!(mode & 1))
                makePSIPackets(b.data() + 1, off);
            std::vector<uint8_t> pcm(channels * 300, 0x11);
            setPESPTS(90000);
            off += static_cast<uint32_t>(audio2TS(channels, pcm.data(), static_cast<int>(pcm.size()), b.data() + 1 + off));
            b.resize(1 + off);
            std::string path = dir + "/seed" + std::to_string(n++);
            FILE* f = fopen(path.c_str(), "wb");
            if (!f || fwrite(b.data(), 1, b.size(), f) != b.size())
                return 1;
            fclose(f);
        }
    }
    return 0;
}
