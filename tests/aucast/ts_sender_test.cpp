// The TS socket and how packets are grouped into datagrams, against a loopback receiver.
#include "packetizer.h"
#include "psi.h"
#include "shared_config.h"
#include "test_support.h"
#include "ts_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class TsSender : public ::testing::Test {
protected:
    std::unique_ptr<SharedConfig> cfg = std::make_unique<SharedConfig>();
    UdpPeer rx{kTsDestPort};
    int ts_sock = 0;

    static void SetUpTestSuite()
    {
        initTSMux();
        initPESHeader();
    }
    void SetUp() override
    {
        memset(cfg.get(), 0, sizeof *cfg);
        g_cfg = cfg.get();
        strcpy(cfg->ts_dest_addr, "127.0.0.1");
        strcpy(cfg->local_addr, "127.0.0.1");
        cfg->mtu = 1500;
        ASSERT_EQ(rx.port(), kTsDestPort);
    }
    void TearDown() override
    {
        if (ts_sock > 0)
            close(ts_sock);
        g_cfg = nullptr;
    }

    // Sizes of the datagrams waiting at the receiver.
    std::vector<int> received()
    {
        std::vector<int> sizes;
        for (const std::vector<uint8_t>& d : rx.drain())
            sizes.push_back(static_cast<int>(d.size()));
        return sizes;
    }

    std::string remake_log()
    {
        testing::internal::CaptureStdout();
        remake_ts_sock(ts_sock);
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

// A frame's datagrams leave as one train where the kernel segments UDP (the native run) and
// one by one where it cannot (under the emulator); the receiver sees the same datagrams.
// The second round takes UDP checksums off the socket, which makes the kernel refuse trains
// as one without the option would: the first refused frame must still arrive whole, and
// every frame after it goes datagram by datagram.
TEST_F(TsSender, AudioDatagramsFollowTheMtu)
{
    struct Case {
        int32_t mtu;
        int packets;
        std::vector<int> datagrams; // packets per datagram
    };
    const std::vector<Case> cases = {
        {1500, 18, {7, 7, 4}}, {1500, 7, {7}},          {216, 3, {1, 1, 1}},
        {215, 2, {1, 1}},      {0, 2, {1, 1}},          {-100, 2, {1, 1}},
        {1532, 18, {8, 8, 2}}, {1720, 18, {8, 8, 2}},   {9000, 9, {8, 1}},
    };
    testing::internal::CaptureStdout();
    remake_ts_sock(ts_sock);
    ASSERT_GT(ts_sock, 0);
    std::vector<uint8_t> packets(18 * 188);
    for (size_t i = 0; i < packets.size(); ++i)
        packets[i] = static_cast<uint8_t>(i / 188 * 13 + i);
    for (int no_check : {0, 1}) {
        ASSERT_EQ(setsockopt(ts_sock, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
        for (const Case& c : cases) {
            cfg->mtu = c.mtu;
            uint16_t total = static_cast<uint16_t>(c.packets * 188);
            EXPECT_EQ(send_audio_TS(ts_sock, packets.data(), total), total);
            std::vector<int> want, sizes;
            for (int k : c.datagrams)
                want.push_back(k * 188);
            std::vector<uint8_t> joined;
            for (const std::vector<uint8_t>& d : rx.drain()) {
                sizes.push_back(static_cast<int>(d.size()));
                joined.insert(joined.end(), d.begin(), d.end());
            }
            EXPECT_EQ(sizes, want) << "mtu " << c.mtu << ", no checksums " << no_check;
            EXPECT_TRUE(std::equal(joined.begin(), joined.end(), packets.begin(), packets.begin() + total) &&
                        joined.size() == total)
                << "mtu " << c.mtu << ", no checksums " << no_check;
        }
    }
    testing::internal::GetCapturedStdout();
}

// One pass's datagrams in one call: the frame's (as send_audio_TS cuts them), then the
// tables, then the clock reference, which carries the frame's PTS. A frame of a format that
// stays out of the stream leaves the tables and the clock reference alone; without trains
// (no checksums on the socket makes the kernel refuse them) the datagrams are the same.
TEST_F(TsSender, OnePassFrameTablesAndClockReference)
{
    struct Case {
        const char* what;
        AudioFormat fmt;
        bool tables;
        bool pcr;
        std::vector<int> datagrams; // bytes
    };
    const AudioFormat stereo{AUDIO_SRC_ADC_I2S, 16, AUDIO_CODEC_LPCM, 2, 48000};
    const AudioFormat cd{AUDIO_SRC_ADC_I2S, 16, AUDIO_CODEC_LPCM, 2, 44100};
    const std::vector<Case> cases = {
        {"frame, tables, clock reference", stereo, true, true, {1316, 1316, 752, 376, 188}},
        {"frame and clock reference", stereo, false, true, {1316, 1316, 752, 188}},
        {"frame alone", stereo, false, false, {1316, 1316, 752}},
        {"44.1 kHz frame dropped", cd, true, true, {376, 188}},
    };
    testing::internal::CaptureStdout();
    remake_ts_sock(ts_sock);
    ASSERT_GT(ts_sock, 0);
    std::vector<uint8_t> pcm(3080);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<uint8_t>(i * 7);
    const int64_t now = 1'800'000'000'123'456;
    for (int no_check : {0, 1}) {
        ASSERT_EQ(setsockopt(ts_sock, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
        for (const Case& c : cases) {
            std::string what = std::string(c.what) + (no_check ? ", no checksums" : "");
            send_ts_pass(ts_sock, now, c.fmt, pcm.data(), static_cast<int>(pcm.size()), c.tables, c.pcr);
            std::vector<std::vector<uint8_t>> got = rx.drain();
            std::vector<int> sizes;
            for (const std::vector<uint8_t>& d : got)
                sizes.push_back(static_cast<int>(d.size()));
            ASSERT_EQ(sizes, c.datagrams) << what;
            // PIDs in order: audio, PAT and PMT, PCR; the PCR base is the PTS of the frame.
            std::vector<unsigned> pids;
            for (const std::vector<uint8_t>& d : got)
                for (size_t at = 0; at + 188 <= d.size(); at += 188)
                    if (pids.empty() || pids.back() != ((d[at + 1] & 0x1Fu) << 8 | d[at + 2]))
                        pids.push_back((d[at + 1] & 0x1Fu) << 8 | d[at + 2]);
            std::vector<unsigned> want;
            if (c.fmt.rate == 48000)
                want.push_back(0x164);
            if (c.tables)
                want.insert(want.end(), {0x000, 0x042});
            if (c.pcr)
                want.push_back(0x022);
            EXPECT_EQ(pids, want) << what;
            if (c.pcr) {
                const std::vector<uint8_t>& p = got.back();
                uint64_t base = static_cast<uint64_t>(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
                EXPECT_EQ(base, ts_clock_90k(now)) << what;
            }
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(TsSender, TablesAndClockReference)
{
    testing::internal::CaptureStdout();
    remake_ts_sock(ts_sock);
    testing::internal::GetCapturedStdout();
    uint8_t pat_cc = g_pat_section.cc;
    EXPECT_EQ(send_PAT_PMT(ts_sock), 376);
    EXPECT_EQ(send_PCR(ts_sock, ts_clock_90k(1'000'000)), 188);
    EXPECT_EQ(received(), (std::vector<int>{376, 188}));
    EXPECT_EQ(g_pat_section.cc, (pat_cc + 1) & 15);
    // 90 kHz of the wall clock modulo 2^33: one second is 90000 ticks.
    EXPECT_EQ(ts_clock_90k(1'000'000), 90000u);
    EXPECT_EQ(ts_clock_90k(1'800'000'000'000'000), 18'000'000'000'000ULL * 9 % (uint64_t{1} << 33));
    EXPECT_EQ(ts_clock_90k(50'000'000'000), 4'500'000'000u) << "past 2^32";
}

TEST_F(TsSender, DestinationsWithoutASocket)
{
    struct Case {
        const char* what;
        int32_t select;
        const char* dest;
        const char* alt;
    };
    for (const Case& c : {Case{"empty", 0, "", "127.0.0.1"}, Case{"three numbers", 0, "1.2.3", ""},
                          Case{"alternative empty", 1, "127.0.0.1", ""},
                          Case{"not an address", 0, "localhost", ""}}) {
        cfg->ts_dest_select = c.select;
        strcpy(cfg->ts_dest_addr, c.dest);
        strcpy(cfg->ts_dest_addr_alt, c.alt);
        std::string log = remake_log();
        EXPECT_EQ(ts_sock, 0) << c.what;
        std::string dest = c.select == 1 ? c.alt : c.dest;
        EXPECT_EQ(log, "[DBG] remake_ts_sock:1066 peer_ip-" + dest + " my_ip-127.0.0.1\n") << c.what;
    }
}

TEST_F(TsSender, RemakeReplacesTheSocketAndFollowsTheSelector)
{
    remake_log();
    int first = ts_sock;
    ASSERT_GT(first, 0);
    cfg->ts_dest_select = 1;
    strcpy(cfg->ts_dest_addr_alt, "127.0.0.1");
    strcpy(cfg->ts_dest_addr, "");
    std::string log = remake_log();
    EXPECT_GT(ts_sock, 0);
    EXPECT_NE(log.find("peer_ip-127.0.0.1"), std::string::npos) << log;
    // The old descriptor was closed, so the new one may take its number, but never two open.
    EXPECT_EQ(fcntl(first, F_GETFD) >= 0, first == ts_sock);
    EXPECT_EQ(send_PCR(ts_sock, 0), 188);
    EXPECT_EQ(received(), std::vector<int>{188});
}

// What the TS socket takes from the segment: a multicast destination leaves through
// local_addr with mcast_ttl and no loop; a local_addr that is not on the unit gives no
// socket there, while a unicast destination does not use it. Both addresses are read in
// decimal, as parse_ipv4 checked them: "010" is ten.
TEST_F(TsSender, DestinationAndLocalAddressOfTheSegment)
{
    ASSERT_EQ(system("ip route replace 224.0.0.0/4 dev lo"), 0);
    struct Case {
        const char* dest;
        const char* local;
        bool socket;
        const char* peer;
        const char* iface;
    };
    cfg->mcast_ttl = 9;
    for (Case c : {Case{"239.1.1.4", "127.0.0.1", true, "239.1.1.4", "127.0.0.1"},
                   Case{"239.1.1.4", "192.0.2.1", false, "", ""},
                   Case{"127.0.0.1", "192.0.2.1", true, "127.0.0.1", ""},
                   Case{"127.0.0.010", "127.0.0.1", true, "127.0.0.10", ""},
                   Case{"239.001.001.010", "127.000.000.010", true, "239.1.1.10", "127.0.0.10"}}) {
        strcpy(cfg->ts_dest_addr, c.dest);
        strcpy(cfg->local_addr, c.local);
        std::string log = remake_log();
        std::string what = std::string(c.dest) + " from " + c.local;
        ASSERT_EQ(ts_sock > 0, c.socket) << what << "\n" << log;
        if (!c.socket) {
            EXPECT_NE(log.find("fail to setsockopt IP_MULTICAST_IF\n"), std::string::npos) << log;
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ASSERT_EQ(getpeername(ts_sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
        EXPECT_EQ(peer.sin_addr.s_addr, inet_addr(c.peer)) << what;
        EXPECT_EQ(ntohs(peer.sin_port), kTsDestPort) << what;
        if (*c.iface == '\0')
            continue;
        int ttl = 0;
        unsigned char loop = 1;
        in_addr ifa{};
        len = sizeof ttl;
        ASSERT_EQ(getsockopt(ts_sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
        len = sizeof loop;
        ASSERT_EQ(getsockopt(ts_sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
        len = sizeof ifa;
        ASSERT_EQ(getsockopt(ts_sock, IPPROTO_IP, IP_MULTICAST_IF, &ifa, &len), 0);
        EXPECT_EQ(ttl, 9);
        EXPECT_EQ(loop, 0);
        EXPECT_EQ(ifa.s_addr, inet_addr(c.iface)) << what;
    }
}
