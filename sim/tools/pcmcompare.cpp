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

void usage(FILE* out)
{
    fprintf(out,
            "usage: pcmcompare SENT RECEIVED BYTES_PER_SECOND\n"
            "Judges audio that came back through the network: the received bytes must be a\n"
            "contiguous, identical part of the sent bytes (a receiver may start late).\n"
            "BYTES_PER_SECOND (no default) only turns positions into seconds.\n"
            "Exit status 0 on MATCH, 1 on MISMATCH or an unreadable file, 2 on a usage error.\n");
}

} // namespace

const char* const g_prog = "pcmcompare";

int main(int argc, char** argv)
{
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        usage(stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] == '-')
            die("unknown option: %s (see --help)", argv[i]);
    if (argc != 4) {
        usage(stderr);
        return kExitUsage;
    }
    std::vector<unsigned char> sent, got;
    if (!load(argv[1], sent))
        fail("cannot read %s", argv[1]);
    if (!load(argv[2], got))
        fail("cannot read %s", argv[2]);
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
