// Judges audio that came back through the network against what the capture stand-in sent:
// finds where the received bytes start in the sent ones (a receiver may start late) and
// requires every received byte to be the sent one, in order.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool load(const char* path, std::vector<unsigned char>& out)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + got);
    fclose(f);
    return true;
}

} // namespace

const char* const g_prog = "pcmcompare";

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr,
                "usage: pcmcompare SENT RECEIVED BYTES_PER_SECOND\n"
                "Exit status 0 when the received audio is a contiguous, identical part of\n"
                "the sent audio, 1 when it is not, 2 on a usage or file error.\n");
        return 2;
    }
    std::vector<unsigned char> sent, got;
    if (!load(argv[1], sent) || !load(argv[2], got)) {
        fprintf(stderr, "pcmcompare: cannot read %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    double rate = parse_num(argv[3]);
    if (rate <= 0)
        die("bad byte rate %s", argv[3]);
    printf("sent %zu bytes (%.2f s), received %zu bytes (%.2f s)\n", sent.size(), sent.size() / rate,
           got.size(), got.size() / rate);
    if (got.empty() || got.size() > sent.size()) {
        printf("RESULT: MISMATCH (%s)\n", got.empty() ? "nothing arrived" : "more arrived than was sent");
        return 1;
    }
    // Anchor on the start of what arrived, then demand the whole of it.
    size_t anchor = got.size() < 256 ? got.size() : 256;
    size_t best_len = 0, best_at = 0;
    for (size_t at = 0; at + got.size() <= sent.size(); ++at) {
        if (memcmp(&sent[at], got.data(), anchor) != 0)
            continue;
        size_t same = 0;
        while (same < got.size() && sent[at + same] == got[same])
            ++same;
        if (same == got.size()) {
            printf("received audio is identical to the sent audio from %.3f s to %.3f s\n", at / rate,
                   (at + got.size()) / rate);
            printf("RESULT: MATCH: %.2f s of the %.2f s sent arrived, sample-identical and in order\n",
                   got.size() / rate, sent.size() / rate);
            return 0;
        }
        if (same > best_len) {
            best_len = same;
            best_at = at;
        }
    }
    if (best_len > 0)
        printf("identical from %.3f s for %zu bytes, then differs at received byte %zu\n", best_at / rate,
               best_len, best_len);
    printf("RESULT: MISMATCH\n");
    return 1;
}
