// RTP packets: the header written in front of the payload, timestamps, sequence numbers,
// cutting of frames into payloads and the back-off for a receiver that cannot be sent to.
#include "delivery_fixture.h"
#include "rtp_sender.h"

#include "byte_io.h"

#include <array>
#include <csignal>
#include <set>

namespace {

// Room for a header in front of the payload, as in the main loop's buffer.
struct PacketBuf {
    std::array<uint8_t, kRtpHeaderSize + 4000> bytes{};
    uint8_t* packet() { return bytes.data(); }
    uint8_t* payload() { return bytes.data() + kRtpHeaderSize; }
};

uint16_t seq_of(const std::vector<uint8_t>& d) { return load_be16(&d[2]); }
uint32_t ts_of(const std::vector<uint8_t>& d) { return load_be32(&d[4]); }

// Every datagram already queued at the peer: loopback delivers within the send.
void take_queued(UdpPeer& peer, std::vector<std::vector<uint8_t>>& into)
{
    for (std::vector<uint8_t> d = peer.recv(0); !d.empty(); d = peer.recv(0))
        into.push_back(std::move(d));
}

// What three receivers got from a run of frames, and the rows' counters after it.
struct RowsOutcome {
    std::vector<std::vector<uint8_t>> got[3];
    uint16_t seq[3];
    uint32_t skip_count[3];
    int send_failed[3];
    uint32_t packet_count[3];
    uint32_t octet_count[3];
    std::vector<uint32_t> report_times[3]; // the RTP time of each sender report
    bool operator==(const RowsOutcome&) const = default;
};

const AudioFormat kStereo16{0, 16, 1, 2, 48000};
constexpr int kFrameBytes = 3000;

} // namespace

class RtpSender : public DeliveryTest {
protected:
    void SetUp() override
    {
        DeliveryTest::SetUp();
        set_rtp_clock_rate(0);
    }
};

TEST_F(RtpSender, HeaderBytesInFrontOfThePayloadPerReceiver)
{
    UdpPeer rtp0, rtcp0, rtp1, rtcp1;
    ASSERT_EQ(add_peer(rtp0, rtcp0), 0);
    ASSERT_EQ(add_peer(rtp1, rtcp1), 1);
    g_receivers[1].seq = 0xFFFF;

    PacketBuf buf;
    for (int i = 0; i < 8; ++i)
        buf.payload()[i] = static_cast<uint8_t>(0xA0 + i);
    send_audio_RTP(buf.packet(), 8, 4);
    send_audio_RTP(buf.packet(), 8, 4);

    // The clock rate is 0 until a format is applied: timestamps advance by samples alone,
    // so they show where the first packet started.
    std::vector<uint8_t> a = rtp0.recv();
    ASSERT_EQ(a.size(), 20u);
    uint32_t t0 = ts_of(a);
    uint8_t ts[4] = {static_cast<uint8_t>(t0 >> 24), static_cast<uint8_t>(t0 >> 16),
                     static_cast<uint8_t>(t0 >> 8), static_cast<uint8_t>(t0)};
    const std::vector<uint8_t> golden = {0x80, 0x62, 0x00, 0x00, ts[0], ts[1], ts[2], ts[3],
                                         0x12, 0x34, 0x56, 0x80, 0xA0, 0xA1, 0xA2, 0xA3,
                                         0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(a, golden);
    std::vector<uint8_t> b = rtp0.recv();
    EXPECT_EQ(seq_of(b), 1);
    EXPECT_EQ(ts_of(b), t0 + 2) << "contiguous: 8 bytes of 16-bit stereo are 2 samples";

    std::vector<uint8_t> c = rtp1.recv();
    std::vector<uint8_t> d = rtp1.recv();
    EXPECT_EQ(seq_of(c), 0xFFFF);
    EXPECT_EQ(seq_of(d), 0) << "wraps";
    EXPECT_EQ(load_be32(&c[8]), 0x12345681u);
    EXPECT_EQ(ts_of(c), t0) << "one timestamp for every receiver";
}

TEST_F(RtpSender, NoReceiversLeavesTheTimestampAlone)
{
    // A stopped clock leaves the timestamp to the samples sent.
    set_rtp_clock_rate(0);
    PacketBuf buf;
    UdpPeer rtp, rtcp;
    int row = add_peer(rtp, rtcp);
    ASSERT_GE(row, 0);
    send_audio_RTP(buf.packet(), 160, 1);
    uint32_t t0 = ts_of(rtp.recv());
    ASSERT_EQ(Remove_ARClist("127.0.0.1", rtp.port()), row);
    send_audio_RTP(buf.packet(), 1460, 4);
    send_audio_RTP(buf.packet(), 1460, 4);
    ASSERT_GE(add_peer(rtp, rtcp), 0);
    send_audio_RTP(buf.packet(), 160, 1);
    EXPECT_EQ(ts_of(rtp.recv()), t0 + 160) << "frames sent to nobody advanced the timestamp";
}

TEST_F(RtpSender, TimestampFollowsTheClockButNeverRunsBackwards)
{
    UdpPeer rtp, rtcp;
    add_peer(rtp, rtcp);
    set_rtp_clock_rate(48000);
    PacketBuf buf;
    uint64_t before;
    rtp_clock_now(48000, &before);
    send_audio_RTP(buf.packet(), 1460, 4);
    send_audio_RTP(buf.packet(), 1460, 4);
    uint64_t after;
    rtp_clock_now(48000, &after);
    uint32_t t0 = ts_of(rtp.recv());
    uint32_t t1 = ts_of(rtp.recv());
    EXPECT_GE(t1 - t0, 365u);
    // A packet that comes later than its predecessor's end starts at the clock.
    usleep(20000);
    send_audio_RTP(buf.packet(), 1460, 4);
    uint32_t t2 = ts_of(rtp.recv());
    EXPECT_GE(t2 - t1, 365u);
    EXPECT_GE(t2 - t0, 48000u * 20 / 1000);
    EXPECT_LE(static_cast<uint32_t>(t0 - static_cast<uint32_t>(before)), static_cast<uint32_t>(after - before) + 365);
}

TEST_F(RtpSender, ClockIsSecondsTimesRatePlusTheFraction)
{
    uint64_t zero = 1;
    rtp_clock_now(0, &zero);
    EXPECT_EQ(zero, 0u);
    uint64_t at_8k;
    rtp_clock_now(8000, &at_8k);
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t expect = static_cast<uint64_t>(tv.tv_sec) * 8000 + static_cast<uint64_t>(tv.tv_usec) * 8000 / 1000000;
    EXPECT_LE(at_8k, expect);
    EXPECT_GE(at_8k + 80, expect) << "within 10 ms";
}

TEST_F(RtpSender, FrameIsCutIntoPayloadsOfTheMtuLimit)
{
    struct Case {
        int32_t mtu;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {1500, {1472, 1472, 92}},
        {1502, {1472, 1472, 92}},
        {40, {3012}},
        {43, {3012}},
        {-5, {3012}},
    };
    const AudioFormat stereo16{0, 16, 1, 2, 48000};
    for (const Case& c : cases) {
        UdpPeer rtp, rtcp;
        ASSERT_EQ(add_peer(rtp, rtcp), 0);
        PacketBuf buf;
        for (int i = 0; i < 3000; ++i)
            buf.payload()[i] = static_cast<uint8_t>(i * 7 + i / 256);
        const std::vector<uint8_t> sent(buf.payload(), buf.payload() + 3000);
        send_rtp_frame(buf.payload(), 3000, c.mtu, stereo16);

        std::vector<size_t> sizes;
        std::vector<uint8_t> joined;
        uint32_t first_ts = 0;
        for (auto& d : rtp.drain()) {
            if (sizes.empty())
                first_ts = ts_of(d);
            EXPECT_EQ(ts_of(d) - first_ts, (joined.size()) / 4) << "mtu " << c.mtu;
            sizes.push_back(d.size());
            joined.insert(joined.end(), d.begin() + kRtpHeaderSize, d.end());
        }
        EXPECT_EQ(sizes, c.sizes) << "mtu " << c.mtu;
        EXPECT_EQ(joined, sent) << "mtu " << c.mtu << ": a later header must not spoil an earlier payload";
        Remove_ARClist("127.0.0.1", rtp.port());
    }
}

TEST_F(RtpSender, FailingReceiverIsRetriedEveryTenthPacketWhileOthersGetAll)
{
    signal(SIGPIPE, SIG_IGN);
    UdpPeer rtp0, rtcp0, rtp1, rtcp1;
    ASSERT_EQ(add_peer(rtp0, rtcp0), 0);
    ASSERT_EQ(add_peer(rtp1, rtcp1), 1);
    // Every send on a socket shut for writing fails.
    shutdown(g_receivers[0].rtp_socket, SHUT_WR);

    PacketBuf buf;
    std::vector<int> attempts;
    for (int i = 0; i < 31; ++i) {
        uint16_t before = g_receivers[0].seq;
        send_audio_RTP(buf.packet(), 160, 2);
        if (g_receivers[0].seq != before)
            attempts.push_back(i);
        EXPECT_EQ(g_receivers[0].seq - before, g_receivers[0].seq != before ? 1 : 0);
    }
    EXPECT_EQ(attempts, (std::vector<int>{0, 10, 20, 30}));
    EXPECT_EQ(g_receivers[0].send_failed, 1);
    EXPECT_EQ(g_receivers[0].packet_count, 0u) << "no RTCP bookkeeping for failed sends";

    auto got = rtp1.drain();
    ASSERT_EQ(got.size(), 31u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(seq_of(got[i]), i);
    EXPECT_EQ(g_receivers[1].packet_count, 31u);
    EXPECT_EQ(g_receivers[1].octet_count, 31u * 172);
}

TEST_F(RtpSender, ReceiveOnlyRowsGetNothing)
{
    UdpPeer rtp, rtcp;
    ASSERT_EQ(Add_ARClist("127.0.0.1", rtp.port(), rtcp.port(), nullptr, 0, 1), 0);
    PacketBuf buf;
    send_audio_RTP(buf.packet(), 160, 1);
    EXPECT_TRUE(rtp.recv(100).empty());
    EXPECT_TRUE(rtcp.recv(0).empty());
    EXPECT_EQ(g_receivers[0].seq, 0);
}

// A frame's payloads go to each receiver in one call where the kernel segments UDP (the
// native run) and packet by packet where it cannot (under the emulator): either way every
// receiver must see what sending each payload through send_audio_RTP gives, also a
// receiver that fails for some frames and comes back, with its retries every tenth packet
// falling inside frames and trains. Every frame follows three timer ticks, so that each row's
// first packet of a frame brings a sender report, which must carry that packet's own time.
class RtpFrames : public RtpSender {
protected:
    // Row 1's sends fail during the frames of `bad` (a socket shut for writing stands in).
    RowsOutcome run(int32_t mtu, int frames, const std::set<int>& bad, bool whole_frames)
    {
        RowsOutcome out{};
        UdpPeer rtp[3], rtcp[3];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(add_peer(rtp[i], rtcp[i]), i);
        int good = g_receivers[1].rtp_socket;
        int broken = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(rtp[1].port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(broken, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        shutdown(broken, SHUT_WR);
        int limit = rtp_payload_limit(mtu);
        PacketBuf buf;
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < kFrameBytes; ++i)
                buf.payload()[i] = static_cast<uint8_t>(f * 31 + i * 7 + i / 256);
            g_receivers[1].rtp_socket = bad.count(f) ? broken : good;
            for (int i = 0; i < 3; ++i)
                g_receivers[i].rtcp_ticks = 3;
            if (whole_frames) {
                send_rtp_frame(buf.payload(), kFrameBytes, mtu, kStereo16);
            } else {
                for (int off = 0; off < kFrameBytes; off += limit) {
                    int n = kFrameBytes - off < limit ? kFrameBytes - off : limit;
                    send_audio_RTP(buf.payload() + off - kRtpHeaderSize, n, 4);
                }
            }
            for (int i = 0; i < 3; ++i) {
                take_queued(rtp[i], out.got[i]);
                std::vector<std::vector<uint8_t>> reports;
                take_queued(rtcp[i], reports);
                for (const std::vector<uint8_t>& d : reports)
                    out.report_times[i].push_back(load_be32(&d[16]));
            }
        }
        g_receivers[1].rtp_socket = good;
        close(broken);
        // Timestamps counted from the run's first packet.
        uint32_t t0 = out.got[0].empty() ? 0 : ts_of(out.got[0][0]);
        for (int i = 0; i < 3; ++i) {
            for (std::vector<uint8_t>& d : out.got[i]) {
                uint8_t* p = &d[4];
                put_be32(p, ts_of(d) - t0);
            }
            for (uint32_t& t : out.report_times[i])
                t -= t0;
            const ReceiverEntry& r = g_receivers[i];
            out.seq[i] = r.seq;
            out.skip_count[i] = r.skip_count;
            out.send_failed[i] = r.send_failed;
            out.packet_count[i] = r.packet_count;
            out.octet_count[i] = r.octet_count;
        }
        for (int i = 0; i < 3; ++i)
            Remove_ARClist("127.0.0.1", rtp[i].port());
        return out;
    }
};

TEST_F(RtpFrames, SameDatagramsAndCountsAsPacketByPacket)
{
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        int32_t mtu;
        int frames;
        std::set<int> bad;
        size_t per_frame;
    };
    const Case cases[] = {
        // 3 payloads: the retry after frame 3 lands on a frame's second payload.
        {1500, 12, {1, 2, 3}, 3},
        // The retries fail again, and the one that succeeds sends a frame's last payload alone.
        {1500, 12, {1, 2, 3, 4, 5, 6}, 3},
        // 75 payloads of 40 bytes: two trains per frame, retries in the middle of them.
        {80, 4, {0, 2}, 75},
        {1500, 4, {}, 3},
    };
    for (const Case& c : cases) {
        RowsOutcome frames = run(c.mtu, c.frames, c.bad, true);
        RowsOutcome packets = run(c.mtu, c.frames, c.bad, false);
        EXPECT_EQ(frames.got[1], packets.got[1]) << "mtu " << c.mtu;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(frames.report_times[i], packets.report_times[i]) << "mtu " << c.mtu << ", row " << i;
        EXPECT_TRUE(frames == packets) << "mtu " << c.mtu;
        for (int i : {0, 2}) {
            ASSERT_EQ(frames.got[i].size(), c.frames * c.per_frame) << "mtu " << c.mtu;
            for (size_t k = 0; k < frames.got[i].size(); ++k)
                ASSERT_EQ(seq_of(frames.got[i][k]), k) << "mtu " << c.mtu;
        }
        EXPECT_EQ(frames.got[1].size() < c.frames * c.per_frame, !c.bad.empty()) << "mtu " << c.mtu;
    }
}

// Last in the file, as it turns the process to packet-by-packet sending for good: a socket
// without UDP checksums refuses a train as a kernel without the option would. The frame of
// the refusal still reaches every receiver, and the refusal counts as no failed send.
// (Under the emulator trains were never on, and this is plain packet-by-packet sending.)
TEST_F(RtpFrames, RefusedTrainTurnsToPacketsWithoutLosingTheFrame)
{
    UdpPeer rtp[3], rtcp[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(add_peer(rtp[i], rtcp[i]), i);
    int one = 1;
    ASSERT_EQ(setsockopt(g_receivers[1].rtp_socket, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    PacketBuf buf;
    std::vector<uint8_t> sent;
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < kFrameBytes; ++i)
            buf.payload()[i] = static_cast<uint8_t>(f * 31 + i * 7 + i / 256);
        sent.insert(sent.end(), buf.payload(), buf.payload() + kFrameBytes);
        send_rtp_frame(buf.payload(), kFrameBytes, 1500, kStereo16);
    }
    for (int i = 0; i < 3; ++i) {
        std::vector<std::vector<uint8_t>> got;
        take_queued(rtp[i], got);
        ASSERT_EQ(got.size(), 6u) << "row " << i;
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(seq_of(got[k]), k) << "row " << i;
            joined.insert(joined.end(), got[k].begin() + kRtpHeaderSize, got[k].end());
        }
        EXPECT_EQ(joined, sent) << "row " << i;
        EXPECT_EQ(g_receivers[i].send_failed, 0);
        EXPECT_EQ(g_receivers[i].packet_count, 6u);
        EXPECT_EQ(g_receivers[i].octet_count, 2u * (1472 + 1472 + 92));
    }
}
