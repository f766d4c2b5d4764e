// Display protocol library: frames on the line, the reading of replies, the retrying
// forms, raw mode and the read-outs, against a scripted board on a pseudo-terminal.
#include "panel_peer.h"

#include <array>
#include <chrono>
#include <termios.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long ms_since(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

Bytes iota_bytes(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

} // namespace

TEST(PanelFrames, GoldenBytes)
{
    struct Case {
        const char* what;
        uint8_t cmd;
        Bytes data;
        int len;
        bool null_data;
        Bytes golden;
    };
    Bytes page = iota_bytes(93);
    Bytes page_frame{0x12, 0x34, 0x12, 0x00, 0x5D};
    page_frame.insert(page_frame.end(), page.begin(), page.end());
    page_frame.insert(page_frame.end(), {0x00, 0x00});
    const Case cases[] = {
        {"versions", 0x10, {}, 0, true, {0x12, 0x34, 0x10, 0x00, 0x00, 0x00, 0x00}},
        {"upgrade start", 0x11, {0xEE, 0x6E}, 2, false, {0x12, 0x34, 0x11, 0x00, 0x02, 0xEE, 0x6E, 0x00, 0x00}},
        {"93-byte page", 0x12, page, 93, false, page_frame},
        {"data with length 0", 0x12, {0x55}, 0, false, {0x12, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00}},
        {"no data but a length", 0x03, {}, 5, true, {0x12, 0x34, 0x03, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        PanelPeer peer;
        vk_display_ctx ctx;
        std::string log;
        connect_to(ctx, peer, log);
        EXPECT_EQ(_send_cmd(&ctx, c.cmd, c.null_data ? nullptr : c.data.data(), c.len, nullptr, nullptr, 1000), 0)
            << c.what;
        ASSERT_EQ(peer.frames().size(), 1u) << c.what;
        EXPECT_EQ(peer.frames()[0], c.golden) << c.what;
    }
    EXPECT_EQ(page_frame.size(), 100u);

    // Level 3 traces both directions byte by byte.
    PanelPeer peer;
    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log, 3);
    ASSERT_EQ(_send_cmd(&ctx, 0x00, nullptr, 0, nullptr, nullptr, 1000), 0);
    EXPECT_EQ(log, "Send: 0x12 0x34 0x00 0x00 0x00 0x00 0x00 \nReceive: 0x12 0x34 0x00 0x00 0x00 0x00 0x00 \n");
}

// How a reply to command 0x10 is read, whatever shape it arrives in.
TEST(PanelReplies, AreJoinedCheckedAndCutToTheCapacity)
{
    const Bytes reply = reply_frame(0x10, {0x05, 0x07});
    struct Case {
        const char* what;
        Answer answer;
        int capacity;
        int result;
        Bytes got; // the first `capacity` bytes of the caller's buffer afterwards
        int announced;
    };
    const Case cases[] = {
        {"whole", {reply}, 7, 0, {5, 7, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 2},
        {"in two pieces", {Bytes(reply.begin(), reply.begin() + 6), Bytes(reply.begin() + 6, reply.end())}, 7, 0,
         {5, 7, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 2},
        {"header byte by byte", {{0x12}, {0x34}, {0x10}, {0x00}, {0x02, 0x05, 0x07, 0x00, 0x00}}, 7, 0,
         {5, 7, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 2},
        {"after line noise", {{0x00, 0xFF, 0x12, 0x34}, reply}, 2, 0, {5, 7}, 2},
        {"announcing more than the capacity", {reply_frame(0x10, {1, 2, 3, 4, 5, 6, 7, 8, 9})}, 2, 0, {1, 2}, 9},
        {"another command byte", {reply_frame(0x11, {0x05, 0x07})}, 7, -1, Bytes(7, 0xAA), 7},
        {"shorter than it announces", {Bytes(reply.begin(), reply.begin() + 6)}, 7, -1, Bytes(7, 0xAA), 7},
        {"silence", {}, 7, -1, Bytes(7, 0xAA), 7},
    };
    for (const Case& c : cases) {
        PanelPeer peer([&c](const Bytes&, int) { return c.answer; });
        vk_display_ctx ctx;
        std::string log;
        connect_to(ctx, peer, log);
        std::array<uint8_t, 16> buf;
        buf.fill(0xAA);
        int len = c.capacity;
        auto t0 = Clock::now();
        EXPECT_EQ(_send_cmd(&ctx, 0x10, nullptr, 0, buf.data(), &len, 400), c.result) << c.what;
        long took = ms_since(t0);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.capacity), c.got) << c.what;
        EXPECT_EQ(buf[static_cast<size_t>(c.capacity)], 0xAA) << c.what << ": written past the capacity";
        EXPECT_EQ(len, c.announced) << c.what;
        if (c.result == 0)
            EXPECT_LT(took, 300) << c.what;
        else
            EXPECT_GE(took, 390) << c.what << ": gave up before the deadline";
    }

    // Without a reply buffer the header alone completes the exchange.
    PanelPeer peer([&reply](const Bytes&, int) { return Answer{reply}; });
    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log);
    EXPECT_EQ(_send_cmd(&ctx, 0x10, nullptr, 0, nullptr, nullptr, 400), 0);
}

// A whole reply left waiting in the line (a late answer to an earlier request) is dropped
// before the request goes out: the read-out takes the board's answer to this one.
TEST(PanelReplies, StaleReplyInTheLineIsDropped)
{
    PanelPeer peer([](const Bytes& f, int) { return Answer{reply_frame(f[2], {0x05, 0x07})}; });
    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log);
    peer.inject(reply_frame(0x10, {0x09, 0x09}));
    pollfd waiting{peer.line(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 1000), 1) << "the stale reply has reached the line";
    EXPECT_EQ(vk_display_read_versions(&ctx), 0);
    EXPECT_EQ(ctx.fw_major, 5);
    EXPECT_EQ(ctx.fw_minor, 7);
    EXPECT_EQ(peer.frames_of(0x10).size(), 1u);
}

TEST(PanelReadOuts, ApiVersionsAndSerial)
{
    PanelPeer peer([](const Bytes& f, int) -> Answer {
        switch (f[2]) {
        case 0x01:
            return {reply_frame(0x01, {0x04})};
        case 0x03:
            return {reply_frame(0x03, {0x01, 0x02, 0x03, 0xF4})};
        case 0x10:
            return {reply_frame(0x10, {0x05, 0x07, 0x00, 0x00})};
        default:
            return {reply_frame(f[2])};
        }
    });
    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log);
    EXPECT_EQ(vk_display_read_api_version(&ctx), 0);
    EXPECT_EQ(ctx.api_version, 4);
    EXPECT_EQ(vk_display_read_versions(&ctx), 0);
    EXPECT_EQ(ctx.fw_major, 5);
    EXPECT_EQ(ctx.fw_minor, 7);
    EXPECT_EQ(vk_display_read_serial(&ctx), 0);
    EXPECT_EQ(ctx.serial, 0x010203F4u);
    ASSERT_EQ(peer.frames().size(), 4u);
    EXPECT_EQ(peer.frames()[0][2], 0x00) << "the link check comes first";
}

// A display that does not answer: the retrying form sends three times, the read-outs store
// 0 instead of stale values, and disconnect still gives the line its settings back.
TEST(PanelSilence, RetriesReadOutsAndDisconnect)
{
    PanelPeer peer([](const Bytes&, int) { return Answer{}; });
    vk_display_ctx ctx;
    std::string log;
    termios before{};
    ASSERT_EQ(tcgetattr(peer.line(), &before), 0);
    connect_to(ctx, peer, log);
    ctx.fw_major = 9;
    ctx.fw_minor = 9;
    auto t0 = Clock::now();
    EXPECT_EQ(vk_display_read_versions(&ctx), 0);
    EXPECT_GE(ms_since(t0), 2900);
    EXPECT_EQ(ctx.fw_major, 0);
    EXPECT_EQ(ctx.fw_minor, 0);
    EXPECT_EQ(peer.frames_of(0x10).size(), 3u);

    EXPECT_EQ(vk_display_disconnect(&ctx), 0);
    EXPECT_EQ(peer.frames_of(0x02).size(), 3u);
    termios after{};
    ASSERT_EQ(tcgetattr(peer.line(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(log, "") << "the library reports nothing of its own";
}

TEST(PanelSilence, SingleShotAndRetryingFormsRecoverRawMode)
{
    // The first frame of every command goes unanswered.
    PanelPeer peer([](const Bytes& f, int nth) { return nth == 0 ? Answer{} : Answer{reply_frame(f[2], {0x42})}; });
    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log);

    // Something switched echo back on: the reconnect after a failure puts raw mode back.
    termios t{};
    tcgetattr(peer.line(), &t);
    t.c_lflag |= ECHO | ICANON;
    tcsetattr(peer.line(), TCSANOW, &t);
    EXPECT_EQ(vk_display_send_cmd_once(&ctx, 0x03, nullptr, 0, nullptr, nullptr, 200), -1);
    EXPECT_EQ(peer.frames_of(0x03).size(), 1u);
    tcgetattr(peer.line(), &t);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);

    uint8_t byte = 0;
    int len = 1;
    EXPECT_EQ(vk_display_send_cmd(&ctx, 0x01, nullptr, 0, &byte, &len, 200), 0);
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(peer.frames_of(0x01).size(), 2u);
}

TEST(PanelLine, ConnectMakesTheLineRawAndKeepsItsSpeed)
{
    PanelPeer peer;
    termios t{};
    tcgetattr(peer.line(), &t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(peer.line(), TCSANOW, &t);
    termios before = t;

    vk_display_ctx ctx;
    std::string log;
    connect_to(ctx, peer, log);
    tcgetattr(peer.line(), &t);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

    EXPECT_EQ(vk_display_disconnect(&ctx), 0);
    tcgetattr(peer.line(), &t);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);

    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_display_disconnect(nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid DISPLAY device connection\n");
}

TEST(PanelLog, DefaultCallbackHonoursTheLevel)
{
    vk_display_ctx ctx;
    vk_display_init(&ctx, -1, -1);
    testing::internal::CaptureStderr();
    vk_display_log(&ctx, 1, "hidden at level 0\n");
    vk_display_set_log_level(&ctx, 2);
    vk_display_log(&ctx, 2, "shown %d\n", 2);
    vk_display_log(&ctx, 3, "hidden at level 2\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 2\n");
}
