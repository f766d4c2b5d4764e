// RTCP sender reports: the compound packet and when reports go out.
#include "delivery_fixture.h"
#include "rtcp.h"
#include "rtp_sender.h"

#include "byte_io.h"

#include <array>

TEST(RtcpPacket, GoldenBytes)
{
    // 12:00:00.5 UTC on 1 January 2000.
    std::array<uint8_t, kRtcpCompoundSize> out{};
    ASSERT_EQ(build_rtcp_sr(out.data(), 0x12345685, 946728000, 500000, 0x01020304, 10, 14720), 52);
    const std::array<uint8_t, kRtcpCompoundSize> golden = {
        0x80, 200,  0x00, 0x06, 0x12, 0x34, 0x56, 0x85, // SR, length 6, SSRC
        0xBC, 0x18, 0x6A, 0xC0, 0x80, 0x00, 0x00, 0x00, // NTP 3155716800 s and 2^31
        0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0A, // RTP time, packets
        0x00, 0x00, 0x39, 0x80,                         // octets 14720
        0x81, 202,  0x00, 0x05, 0x12, 0x34, 0x56, 0x85, // SDES, length 5, SSRC
        0x01, 10,   'k',  'e',  'l',  'o',  '_',  'a',  'u', 'd', 'i', 'o',
        0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(out, golden);
}

TEST(RtcpPacket, NtpFractionRoundsToNearest)
{
    struct Case {
        int64_t usec;
        uint32_t frac;
    };
    for (Case c : {Case{0, 0}, Case{1, 4295}, Case{250000, 0x40000000}, Case{999999, 4294963001}}) {
        std::array<uint8_t, kRtcpCompoundSize> out{};
        build_rtcp_sr(out.data(), 0, 0, c.usec, 0, 0, 0);
        EXPECT_EQ(load_be32(&out[12]), c.frac) << c.usec;
    }
    // Seconds wrap modulo 2^32 in 2036.
    std::array<uint8_t, kRtcpCompoundSize> out{};
    build_rtcp_sr(out.data(), 0, 2085978496, 0, 0, 0, 0);
    EXPECT_EQ(load_be32(&out[8]), 0u);
}

class RtcpReports : public DeliveryTest {
protected:
    struct Report {
        uint32_t rtp_time, packets, octets;
    };
    static std::vector<Report> reports(UdpPeer& peer)
    {
        std::vector<Report> all;
        for (auto& d : peer.drain()) {
            EXPECT_EQ(d.size(), 52u);
            all.push_back({load_be32(&d[16]), load_be32(&d[20]), load_be32(&d[24])});
        }
        return all;
    }
};

TEST_F(RtcpReports, FirstPacketBringsTwoReportsWithZeroCountsThenCountsCoverEarlierPackets)
{
    UdpPeer rtp, rtcp;
    ASSERT_EQ(add_peer(rtp, rtcp), 0);
    rtcp_after_rtp(0, 1472, 1000);
    auto first = reports(rtcp);
    ASSERT_EQ(first.size(), 2u);
    for (const Report& r : first) {
        EXPECT_EQ(r.rtp_time, 1000u);
        EXPECT_EQ(r.packets, 0u);
        EXPECT_EQ(r.octets, 0u);
    }
    for (int i = 1; i < 10; ++i)
        rtcp_after_rtp(0, 1472, 1000 + 365 * i);
    EXPECT_TRUE(reports(rtcp).empty());

    // Three ticks of the timer, then the next packet brings a report.
    for (int i = 0; i < 3; ++i)
        rtcp_timer_tick();
    EXPECT_TRUE(reports(rtcp).empty());
    rtcp_after_rtp(0, 1472, 99999);
    auto next = reports(rtcp);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].packets, 10u);
    EXPECT_EQ(next[0].octets, 14720u);
    EXPECT_EQ(next[0].rtp_time, 99999u);
    EXPECT_EQ(g_receivers[0].rtcp_ticks, 0u);
}

TEST_F(RtcpReports, TimerReportsEveryFourthTickWithOneTimestampForAllRows)
{
    UdpPeer rtp0, rtcp0, rtp1, rtcp1, rx_rtp, rx_rtcp;
    ASSERT_EQ(add_peer(rtp0, rtcp0), 0);
    ASSERT_EQ(Add_ARClist("127.0.0.1", rx_rtp.port(), rx_rtcp.port(), nullptr, 0, 1), 1);
    ASSERT_EQ(add_peer(rtp1, rtcp1), 2);
    set_rtp_clock_rate(8000);
    std::vector<int> ticks_with_report;
    for (int tick = 1; tick <= 8; ++tick) {
        // Ticks some clock units apart, so that a time kept from an earlier tick shows.
        usleep(2000);
        uint64_t before;
        rtp_clock_now(8000, &before);
        rtcp_timer_tick();
        uint64_t now;
        rtp_clock_now(8000, &now);
        auto a = reports(rtcp0);
        auto b = reports(rtcp1);
        ASSERT_EQ(a.size(), b.size());
        if (!a.empty()) {
            ticks_with_report.push_back(tick);
            EXPECT_EQ(a[0].rtp_time, b[0].rtp_time);
            EXPECT_GE(static_cast<int32_t>(a[0].rtp_time - static_cast<uint32_t>(before)), 0) << "tick " << tick;
            EXPECT_LE(static_cast<uint32_t>(now) - a[0].rtp_time, 80u);
        }
    }
    EXPECT_EQ(ticks_with_report, (std::vector<int>{4, 8}));
    EXPECT_TRUE(rx_rtcp.recv(0).empty()) << "receive-only rows get no reports";
    set_rtp_clock_rate(0);
}

TEST_F(RtcpReports, FailedReportKeepsTheTicksCounting)
{
    UdpPeer rtp, rtcp;
    ASSERT_EQ(add_peer(rtp, rtcp), 0);
    shutdown(g_receivers[0].rtcp_socket, SHUT_WR);
    for (int i = 0; i < 5; ++i)
        rtcp_timer_tick();
    EXPECT_EQ(g_receivers[0].rtcp_ticks, 5u);
    EXPECT_LT(send_audio_RTCP_SR(0, 0), 0);
}

// After a lower rate the packets keep to the timeline that never runs backwards, far ahead
// of the plain clock at the new rate, for good. The timer's reports must carry that same
// timeline: the RTP time a packet sent now would carry, so that a receiver maps the packets
// to the time of the reports.
TEST_F(RtcpReports, TimerReportsKeepToThePacketsTimelineAfterALowerRate)
{
    UdpPeer rtp, rtcp;
    ASSERT_EQ(add_peer(rtp, rtcp), 0);
    std::vector<uint8_t> packet(kRtpHeaderSize + 960);
    set_rtp_clock_rate(48000);
    send_audio_RTP(packet.data(), 960, 4);
    set_rtp_clock_rate(8000);
    send_audio_RTP(packet.data(), 320, 2);
    auto sent = rtp.drain();
    ASSERT_EQ(sent.size(), 2u);
    uint32_t next = load_be32(&sent[1][4]) + 160;
    reports(rtcp);

    std::vector<Report> timer;
    for (int tick = 0; tick < 4 && timer.empty(); ++tick) {
        rtcp_timer_tick();
        timer = reports(rtcp);
    }
    ASSERT_EQ(timer.size(), 1u);
    uint64_t clock;
    rtp_clock_now(8000, &clock);
    printf("after 48 kHz then 8 kHz: next packet at %u, timer report at %u, plain clock %u\n", next, timer[0].rtp_time,
           static_cast<uint32_t>(clock));
    EXPECT_EQ(timer[0].rtp_time, next);
    set_rtp_clock_rate(0);
}
