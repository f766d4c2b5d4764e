// Fuzz harness for the display exchange's reply handling: the harness plays the display on
// a pipe, handing the utility one piece of the input each time it waits for the line.
//
// Input: command byte, reply capacity byte, then pieces of [length byte][bytes].
#include "common.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

// Bounds the work of one input: the pieces and the bytes of the line.
constexpr size_t kMaxPieces = 64;
constexpr size_t kMaxLine = 4096;

int g_line[2] = {-1, -1};
const uint8_t* g_next = nullptr;
const uint8_t* g_end = nullptr;
size_t g_pieces = 0;

// Writes the next piece of the input into the line; false when none is left.
bool feed_piece()
{
    while (g_next < g_end && g_pieces < kMaxPieces) {
        size_t n = *g_next++;
        if (n > static_cast<size_t>(g_end - g_next))
            n = static_cast<size_t>(g_end - g_next);
        const uint8_t* piece = g_next;
        g_next += n;
        ++g_pieces;
        if (n == 0)
            continue;
        if (write(g_line[1], piece, n) != static_cast<ssize_t>(n))
            abort();
        return true;
    }
    return false;
}

} // namespace

// Stands in for the wait on the line: the display answers at once with its next piece, and
// when it has nothing more to say the wait ends as a time-out would, without the real delay.
extern "C" int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval*)
{
    if (nfds != g_line[0] + 1 || !readfds || writefds || exceptfds || !FD_ISSET(g_line[0], readfds))
        abort();
    int pending = 0;
    if (ioctl(g_line[0], FIONREAD, &pending) != 0)
        abort();
    if (pending > 0 || feed_piece())
        return 1;
    FD_ZERO(readfds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int sink = [] {
        if (pipe(g_line) != 0)
            abort();
        fcntl(g_line[0], F_SETFL, O_NONBLOCK);
        return open("/dev/null", O_WRONLY);
    }();
    if (size < 2)
        return 0;
    if (size > kMaxLine)
        size = kMaxLine;
    const uint8_t cmd = data[0];
    const int capacity = data[1] & 0x80 ? 0 : data[1] * 9;
    g_next = data + 2;
    g_end = data + size;
    g_pieces = 0;

    vk_display_ctx ctx;
    vk_display_init(&ctx, g_line[0], sink);
    // Exactly the capacity, on the heap, so that any write beyond it is caught.
    std::vector<uint8_t> reply(capacity > 0 ? capacity : 1, 0xEE);
    int reply_len = capacity;
    int result = _send_cmd(&ctx, cmd, nullptr, 0, capacity > 0 ? reply.data() : nullptr,
                           capacity > 0 ? &reply_len : nullptr, 50);

    // The line as the utility saw it: whatever is left unread belongs to no exchange.
    std::vector<uint8_t> line;
    for (const uint8_t* q = data + 2; q < g_next;) {
        size_t n = *q++;
        n = std::min<size_t>(n, static_cast<size_t>(g_next - q));
        line.insert(line.end(), q, q + n);
        q += n;
    }
    uint8_t rest[512];
    while (read(g_line[0], rest, sizeof rest) > 0) {
    }

    if (result == 0 && capacity > 0) {
        // The copied payload must follow a header of this command announcing reply_len.
        const size_t copied = static_cast<size_t>(std::min({reply_len, capacity, kReplyBufSize - 5}));
        bool found = false;
        for (size_t i = 0; !found && i + 5 + copied <= line.size(); ++i)
            found = line[i] == 0x12 && line[i + 1] == 0x34 && line[i + 2] == cmd
                    && (line[i + 3] << 8 | line[i + 4]) == reply_len
                    && memcmp(line.data() + i + 5, reply.data(), copied) == 0;
        if (!found)
            abort();
    } else if (result != 0 && result != -1) {
        abort();
    }
    return 0;
}
