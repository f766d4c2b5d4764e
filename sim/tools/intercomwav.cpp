// Turns the blocks an intercom unit played (the board simulator's played file: 1544-byte
// blocks, 4 header bytes and then samples in the processor's order) into a WAV file of the
// 768 audio samples of each block, 16-bit mono at 8000 Hz.
#include "cli.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

const char* const g_prog = "intercomwav";

namespace {

constexpr size_t kBlock = 1544;
constexpr int kSamples = 768;
constexpr uint32_t kRate = 8000;

void put_le16(uint8_t*& p, uint16_t v)
{
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t*& p, uint32_t v)
{
    put_le16(p, static_cast<uint16_t>(v));
    put_le16(p, static_cast<uint16_t>(v >> 16));
}

void wav_header(uint8_t* h, uint32_t data_bytes)
{
    uint8_t* p = h;
    memcpy(p, "RIFF", 4), p += 4;
    put_le32(p, 36 + data_bytes);
    memcpy(p, "WAVEfmt ", 8), p += 8;
    put_le32(p, 16);
    put_le16(p, 1); // PCM
    put_le16(p, 1); // mono
    put_le32(p, kRate);
    put_le32(p, kRate * 2);
    put_le16(p, 2);
    put_le16(p, 16);
    memcpy(p, "data", 4), p += 4;
    put_le32(p, data_bytes);
}

void usage(FILE* out)
{
    fprintf(out,
            "usage: %s PLAYED OUT.wav\n"
            "PLAYED holds the 1544-byte blocks a unit played (boardsim --played), samples in\n"
            "this machine's byte order. OUT.wav gets the 768 samples of every block, 16-bit\n"
            "mono at 8000 Hz. Exit status 1 when PLAYED cannot be read or holds no whole block.\n",
            g_prog);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        usage(stdout);
        return 0;
    }
    if (argc != 3) {
        usage(stderr);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in)
        fail_errno("cannot read %s", argv[1]);
    FILE* out = fopen(argv[2], "wb");
    if (!out)
        fail_errno("cannot write %s", argv[2]);
    uint8_t header[44] = {};
    fwrite(header, 1, sizeof header, out);
    uint8_t block[kBlock];
    uint32_t blocks = 0;
    while (fread(block, 1, kBlock, in) == kBlock) {
        uint8_t pcm[kSamples * 2];
        uint8_t* p = pcm;
        for (int n = 0; n < kSamples; ++n) {
            int16_t s;
            memcpy(&s, block + 4 + 2 * n, sizeof s);
            put_le16(p, static_cast<uint16_t>(s));
        }
        fwrite(pcm, 1, sizeof pcm, out);
        ++blocks;
    }
    fclose(in);
    wav_header(header, blocks * kSamples * 2);
    bool ok = fseek(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == sizeof header;
    ok = fclose(out) == 0 && ok;
    if (!ok)
        fail_errno("cannot write %s", argv[2]);
    printf("%u blocks, %.2f s of audio\n", blocks, blocks * kSamples / double(kRate));
    return blocks > 0 ? 0 : 1;
}
