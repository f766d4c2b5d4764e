// The receiver table: rows, SSRCs, the tags of command 1 and the removal commands.
#include "delivery_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <utility>

using ReceiverTable = DeliveryTest;

TEST_F(ReceiverTable, SsrcBaseComesFromTheSeed)
{
    EXPECT_EQ(g_ssrc_base, 0x12345680u);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(Add_ARClist(("10.0.0." + std::to_string(i + 1)).c_str(), 5004, 5005, nullptr, 0, 1), i);
    EXPECT_EQ(g_receivers[5].ssrc, 0x12345685u);
}

TEST_F(ReceiverTable, ThirtyTwoRowsThenRefusalAndARemovedRowIsReusedFresh)
{
    int fds = open_fd_count();
    for (int i = 0; i < kMaxReceivers; ++i)
        ASSERT_EQ(Add_ARClist("127.0.0.1", static_cast<uint16_t>(6000 + 2 * i), 7000, nullptr, 0, 0), i);
    EXPECT_EQ(g_receiver_count, 32);
    EXPECT_EQ(open_fd_count(), fds + 64);
    EXPECT_EQ(Add_ARClist("127.0.0.1", 6100, 7000, nullptr, 0, 0), -1);
    EXPECT_EQ(open_fd_count(), fds + 64) << "a refused add keeps no socket";

    // Row 3 has carried traffic; its replacement starts clean with the same SSRC.
    g_receivers[3].seq = 999;
    g_receivers[3].packet_count = 7;
    g_receivers[3].octet_count = 7000;
    g_receivers[3].send_failed = 1;
    g_receivers[3].skip_count = 4;
    g_receivers[3].rtcp_ticks = 2;
    EXPECT_EQ(Remove_ARClist("127.0.0.1", 6006), 3);
    EXPECT_EQ(g_receiver_count, 31);
    EXPECT_EQ(open_fd_count(), fds + 62);
    EXPECT_EQ(Remove_ARClist("127.0.0.1", 6006), -1);
    ASSERT_EQ(Add_ARClist("127.0.0.2", 5004, 5005, nullptr, RECEIVER_TS, 0), 3);
    const ReceiverEntry& r = g_receivers[3];
    EXPECT_EQ(r.ssrc, g_ssrc_base | 3);
    EXPECT_EQ(r.seq, 0);
    EXPECT_EQ(r.packet_count, 0u);
    EXPECT_EQ(r.octet_count, 0u);
    EXPECT_EQ(r.send_failed, 0);
    EXPECT_EQ(r.skip_count, 0u);
    EXPECT_EQ(r.rtcp_ticks, 0u);
    EXPECT_EQ(r.kind, RECEIVER_TS);
}

TEST_F(ReceiverTable, CommandOneClassifiesTheTagAndKeepsAnExistingRow)
{
    struct Case {
        const char* tag;
        int kind;
        bool receive_only;
    };
    const Case cases[] = {
        {"", RECEIVER_OTHER, false},      {"RTSP", RECEIVER_RTSP, false},
        {"RTSP-7", RECEIVER_RTSP, false}, {"TSout", RECEIVER_TS, false},
        {"pcmtap1", RECEIVER_OTHER, true}, {"kelo", RECEIVER_OTHER, false},
        {"rtsp", RECEIVER_OTHER, false},
    };
    uint16_t port = 5004;
    for (const Case& c : cases) {
        add_decoder("127.0.0.1", port, static_cast<uint16_t>(port + 1), c.tag);
        int row = find_receiver("127.0.0.1", port);
        ASSERT_GE(row, 0) << c.tag;
        EXPECT_EQ(g_receivers[row].kind, c.kind) << c.tag;
        EXPECT_EQ(g_receivers[row].rtp_socket == -1, c.receive_only) << c.tag;
        EXPECT_EQ(g_receivers[row].rtcp_socket == -1, c.receive_only) << c.tag;
        port = static_cast<uint16_t>(port + 2);
    }
    // The same address and RTP port again: one row, its RTCP port and kind unchanged.
    int count = g_receiver_count;
    add_decoder("127.0.0.1", 5006, 9999, "TS");
    EXPECT_EQ(g_receiver_count, count);
    int row = find_receiver("127.0.0.1", 5006);
    EXPECT_EQ(g_receivers[row].rtcp_port, 5007);
    EXPECT_EQ(g_receivers[row].kind, RECEIVER_RTSP);
}

TEST_F(ReceiverTable, CommandThreeRemovesOnlyRtspRows)
{
    add_decoder("127.0.0.1", 5000, 5001, "RTSP");
    add_decoder("127.0.0.1", 5002, 5003, "");
    add_decoder("127.0.0.1", 5004, 5005, "RTSPx");
    add_decoder("127.0.0.1", 5006, 5007, "TS");
    add_decoder("127.0.0.1", 5008, 5009, "pcmtap0");
    remove_rtsp_receivers();
    EXPECT_EQ(g_receiver_count, 3);
    EXPECT_EQ(find_receiver("127.0.0.1", 5000), -1);
    EXPECT_EQ(find_receiver("127.0.0.1", 5004), -1);
    EXPECT_EQ(find_receiver("127.0.0.1", 5002), 1);
    EXPECT_EQ(find_receiver("127.0.0.1", 5006), 3);
    EXPECT_EQ(find_receiver("127.0.0.1", 5008), 4);
}

TEST_F(ReceiverTable, CommandAddressIsReadAsAtMostFifteenCharacters)
{
    // The command's field is 16 bytes; a longer text runs into the ports behind it.
    const char* longer = "127.000.000.001:5004";
    add_decoder(longer, 5004, 5005, "");
    int row = find_receiver("127.000.000.001", 5004);
    ASSERT_GE(row, 0);
    EXPECT_GT(g_receivers[row].rtp_socket, 0);
    add_decoder(longer, 5004, 5005, "");
    EXPECT_EQ(g_receiver_count, 1) << "the same receiver again";
    del_decoder(longer, 5004);
    EXPECT_EQ(g_receiver_count, 0);
}

// Texts the socket layer would read as 127.0.0.1 are no dotted quads; the spellings of one
// dotted quad name one receiver, for adding and for removing.
TEST_F(ReceiverTable, CommandsNameAReceiverByItsDottedQuad)
{
    int fds = open_fd_count();
    for (const char* odd : {"127.1", "127.0.0.1 junk", "0x7f.0.0.1", "2130706433", "127.0.0."})
        add_decoder(odd, 5004, 5005, "");
    add_decoder("127.1", 5006, 5007, "pcmtap1");
    EXPECT_EQ(g_receiver_count, 0);
    EXPECT_EQ(open_fd_count(), fds);

    add_decoder("127.000.000.001", 5004, 5005, "RTSP");
    add_decoder("127.0.0.1", 5004, 5005, "RTSP");
    EXPECT_EQ(g_receiver_count, 1) << "one receiver, two spellings";
    EXPECT_EQ(find_receiver("127.000.000.001", 5004), 0);
    del_decoder("127.0.0.1", 5004);
    EXPECT_EQ(g_receiver_count, 0);
    EXPECT_EQ(open_fd_count(), fds);
}

// A row's sockets go to the address as the table read it ("010" is ten, never octal eight),
// so that what the log shows, where the audio goes and what a delete finds agree; a
// sending row needs both its ports, a receive-only row neither.
TEST_F(ReceiverTable, RowsSendToTheAddressTheTableRead)
{
    struct Case {
        const char* text;
        uint16_t rtp, rtcp;
        const char* tag;
        const char* sends_to; // nullptr: refused; "" a receive-only row
    };
    const Case cases[] = {
        {"127.0.0.010", 5004, 5005, "", "127.0.0.10"},
        {"127.0.0.8", 5004, 5005, "", "127.0.0.8"},
        {"127.000.000.001", 5004, 5005, "RTSP", "127.0.0.1"},
        {"127.0.0.011", 5006, 5007, "TS", "127.0.0.11"},
        {"127.0.0.2", 0, 5005, "", nullptr},
        {"127.0.0.2", 5004, 0, "RTSP", nullptr},
        {"127.0.0.2", 0, 0, "", nullptr},
        {"127.0.0.3", 0, 0, "pcmtap1", ""},
    };
    int fds = open_fd_count();
    int rows = 0;
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        add_decoder(c.text, c.rtp, c.rtcp, c.tag);
        std::string out = testing::internal::GetCapturedStdout();
        std::string what = std::string(c.text) + ":" + std::to_string(c.rtp) + "-" + std::to_string(c.rtcp);
        int row = find_receiver(c.text, c.rtp);
        if (!c.sends_to) {
            EXPECT_EQ(row, -1) << what;
            EXPECT_NE(out.find("fail to Add_ARClist\n"), std::string::npos) << what << "\n" << out;
            continue;
        }
        ++rows;
        ASSERT_GE(row, 0) << what << "\n" << out;
        const ReceiverEntry& r = g_receivers[row];
        if (*c.sends_to == '\0') {
            EXPECT_EQ(r.rtp_socket, -1) << what;
            continue;
        }
        for (auto [sock, port] : {std::pair{r.rtp_socket, c.rtp}, std::pair{r.rtcp_socket, c.rtcp}}) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len), 0) << what;
            EXPECT_EQ(peer.sin_addr.s_addr, inet_addr(c.sends_to)) << what;
            EXPECT_EQ(ntohs(peer.sin_port), port) << what;
        }
    }
    EXPECT_EQ(g_receiver_count, rows);
    EXPECT_EQ(open_fd_count(), fds + 2 * (rows - 1)) << "a refused row keeps no socket";

    // Deleting .10 removes the row spelt .010, never the one that sends to .8.
    del_decoder("127.0.0.10", 5004);
    EXPECT_EQ(find_receiver("127.0.0.010", 5004), -1);
    EXPECT_GE(find_receiver("127.0.0.8", 5004), 0);
    EXPECT_EQ(g_receiver_count, rows - 1);
}

TEST_F(ReceiverTable, UnusableAddressesAreRefusedAndLeaveNoSocket)
{
    int fds = open_fd_count();
    add_decoder("", 5004, 5005, "");
    add_decoder("", 5006, 5007, "pcmtap1");
    // The simulated unit has no route but loopback: the connect fails.
    add_decoder("10.0.0.5", 5004, 5005, "");
    EXPECT_EQ(g_receiver_count, 0);
    EXPECT_EQ(open_fd_count(), fds);

    // A delete naming nobody must not match a free row and count down a real receiver.
    add_decoder("127.0.0.1", 5004, 5005, "RTSP");
    del_decoder("", 0);
    del_decoder("", 0);
    EXPECT_EQ(g_receiver_count, 1);
    EXPECT_EQ(find_receiver("", 0), -1);
}

// The RTCP socket cannot be had when the descriptors run out: the report names the failing
// call, the row stays free and the RTP socket made before is closed again.
TEST_F(ReceiverTable, RtcpSocketBeyondTheDescriptorLimit)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The capture holds a descriptor of its own: taken before the count.
    testing::internal::CaptureStdout();
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    int fds = open_fd_count();
    // One more descriptor fits: the RTP socket's.
    rlimit tight{static_cast<rlim_t>(lowest_free + 1), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int row = Add_ARClist("127.0.0.1", 5004, 5005, nullptr, RECEIVER_OTHER, 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    int after = open_fd_count();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(row, -1);
    EXPECT_EQ(g_receiver_count, 0);
    EXPECT_EQ(find_receiver("127.0.0.1", 5004), -1);
    EXPECT_EQ(after, fds) << "the RTP socket leaked";
    EXPECT_NE(out.find("[DBG] Add_ARClist:117 sockTxOpen() ::: Too many open files\n"), std::string::npos) << out;
}

// The dump prints SSRCs with all eight digits, also where the seed's top byte is 0.
TEST_F(ReceiverTable, DumpKeepsLeadingZerosOfTheSsrc)
{
    cfg->ssrc_seed[0] = 0x00;
    cfg->ssrc_seed[1] = 0x00;
    cfg->ssrc_seed[2] = 0x12;
    init_receiver_table();
    UdpPeer rtp, rtcp;
    ASSERT_EQ(add_peer(rtp, rtcp), 0);
    ASSERT_EQ(Add_ARClist("10.0.0.9", 5004, 5005, nullptr, RECEIVER_OTHER, 1), 1);
    testing::internal::CaptureStdout();
    dump_receivers();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Audio RTSP] 0 : 127.0.0.1:" + std::to_string(rtp.port()) + "-" + std::to_string(rtcp.port())
                       + " RTSP sock:"), std::string::npos) << out;
    EXPECT_NE(out.find(" 00001280\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Audio RTSP] 1 : 10.0.0.9:5004-5005 00001281 RX\n"), std::string::npos) << out;
}

// A receiver on a multicast address gets the multicast options: the segment's TTL, no loop.
TEST_F(ReceiverTable, MulticastReceiverSocketOptions)
{
    ASSERT_EQ(system("ip route replace 224.0.0.0/4 dev lo"), 0);
    cfg->mcast_ttl = 7;
    testing::internal::CaptureStdout();
    int row = Add_ARClist("239.1.1.3", 5004, 5005, nullptr, RECEIVER_OTHER, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(row, 0);
    for (int s : {g_receivers[row].rtp_socket, g_receivers[row].rtcp_socket}) {
        int ttl = 0;
        unsigned char loop = 1;
        socklen_t len = sizeof ttl;
        ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
        len = sizeof loop;
        ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
        EXPECT_EQ(ttl, 7);
        EXPECT_EQ(loop, 0);
        sockaddr_in peer{};
        len = sizeof peer;
        ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len), 0);
        EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("239.1.1.3"));
    }
}
