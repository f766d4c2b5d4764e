// Writes starting inputs for the parser's fuzz harness: the service's own stream, and
// packets whose adaptation field fills the packet up to an extension length in its last byte.
#include "packetizer.h"
#include "psi.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_seed(const std::string& path, const std::vector<uint8_t>& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

// Adaptation field of 183 bytes: flags, 180 bytes of private data, then the extension's
// length as the packet's last byte.
std::vector<uint8_t> extension_at_the_end(uint16_t pid, uint8_t ext_len)
{
    std::vector<uint8_t> p(kTsPacketSize, 0x5A);
    p[0] = kTsSyncByte;
    p[1] = static_cast<uint8_t>(0x40 | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = 0x30;
    p[4] = 183;
    p[5] = 0x03;
    p[6] = 180;
    p[kTsPacketSize - 1] = ext_len;
    return p;
}

} // namespace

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
            if (!write_seed(dir + "/seed" + std::to_string(n++), b))
                return 1;
        }
    }
    for (uint8_t mode : {0, 1, 2, 3}) {
        for (uint16_t pid : {kPatPid, kPmtPid, kAudioPid}) {
            std::vector<uint8_t> b{mode};
            for (uint8_t ext_len : {1, 5, 255}) {
                std::vector<uint8_t> p = extension_at_the_end(pid, ext_len);
                b.insert(b.end(), p.begin(), p.end());
            }
            if (!write_seed(dir + "/seed" + std::to_string(n++), b))
                return 1;
        }
    }
    return 0;
}
