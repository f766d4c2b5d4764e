// Address helpers and the socket options that the helpers set, read back from the kernel.
#include "dbg.h"
#include "udp_sock.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

int int_opt(int s, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(s, level, name, &v, &len), 0);
    return v;
}

// The kernel doubles the requested size and caps it at twice the system maximum.
int expected_buf(const char* max_path)
{
    int max = 0;
    std::ifstream(max_path) >> max;
    return 2 * std::min(kSockBufSize, max);
}

bool connected(int s)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

class Sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_to_file("/tmp/.print_udp_test");
    }
};

} // namespace

TEST(ParseIpv4, Table)
{
    struct Case {
        const char* text;
        int valid;
        uint8_t bytes[4];
    };
    const Case cases[] = {
        {"192.168.1.10", 1, {192, 168, 1, 10}},
        {"010.1.2.3", 1, {10, 1, 2, 3}},
        {"1.2.3.4\n", 1, {1, 2, 3, 4}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"0.1.2.3", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.256", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"1.2.a.4", 0, {}},
        {"1..2.3", 0, {}},
        {"\n", 0, {}},
        {"", 0, {}},
        {"1.2.3.99999999999", 0, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        EXPECT_EQ(parse_ipv4(c.text, out), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(0, memcmp(out, c.bytes, 4)) << c.text;
        }
    }
    uint8_t out[4];
    EXPECT_EQ(parse_ipv4(nullptr, out), 0);
}

TEST(IsMulticastAddr, Table)
{
    struct Case {
        const char* text;
        int multicast;
    };
    for (Case c : {Case{"224.0.0.251", 0}, Case{"224.0.0.255", 0}, Case{"224.0.1.0", 1},
                   Case{"239.255.255.255", 1}, Case{"239.1.1.1", 1}, Case{"240.0.0.0", 0},
                   Case{"223.255.255.255", 0}, Case{"127.0.0.1", 0}}) {
        EXPECT_EQ(is_multicast_addr(inet_addr(c.text)), c.multicast) << c.text;
        EXPECT_EQ(is_multicast_ipv4(c.text), c.multicast) << c.text;
    }
    EXPECT_EQ(is_unicast_ipv4("10.0.0.1"), 1);
    EXPECT_EQ(is_unicast_ipv4("255.255.255.0"), 0);
    EXPECT_EQ(is_mask_ipv4("255.255.255.0"), 1);
    uint32_t v = 0;
    EXPECT_EQ(str_to_u32("0x1F", &v, 16), 1);
    EXPECT_EQ(v, 0x1Fu);
    EXPECT_EQ(str_to_u32("zz", &v, 10), 0);
}

TEST_F(Sockets, RxSocketOptions)
{
    int s = -1;
    ASSERT_GE(sockRxOpen("127.0.0.1", 18005, nullptr, nullptr, 0, &s), 0);
    EXPECT_EQ(int_opt(s, SOL_SOCKET, SO_RCVBUF), expected_buf("/proc/sys/net/core/rmem_max"));
    EXPECT_EQ(int_opt(s, SOL_SOCKET, SO_REUSEADDR), 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 0);
    sockaddr_in local{};
    len = sizeof local;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(ntohs(local.sin_port), 18005);
    EXPECT_FALSE(connected(s));
    EXPECT_EQ(fcntl(s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(s);
}

// A receiving socket binds alone: a second bind of its address fails even for a socket that
// asks to share it, which would otherwise take its datagrams over. The receivers of one
// multicast group share their port.
TEST_F(Sockets, OnlyGroupListenersShareTheirPort)
{
    int s = -1;
    ASSERT_GE(sockRxOpen("127.0.0.1", 18008, nullptr, nullptr, 0, &s), 0);
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18008);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    int again = -1;
    EXPECT_EQ(sockRxOpen("127.0.0.1", 18008, nullptr, nullptr, 0, &again), -1);
    close(other);
    close(s);

    int g1 = -1, g2 = -1;
    ASSERT_GE(sockRxOpen(nullptr, 18009, nullptr, "239.1.1.6", 0, &g1), 0);
    EXPECT_GE(sockRxOpen(nullptr, 18009, nullptr, "239.1.1.6", 0, &g2), 0);
    close(g1);
    if (g2 >= 0)
        close(g2);
}

TEST_F(Sockets, UnicastTxSocketOptions)
{
    int s = -1;
    sockaddr_in dest{};
    ASSERT_GE(sockTxOpen(nullptr, 0, nullptr, "127.0.0.1", 5004, &s, &dest, 16), 0);
    EXPECT_EQ(int_opt(s, SOL_SOCKET, SO_SNDBUF), expected_buf("/proc/sys/net/core/wmem_max"));
    EXPECT_EQ(int_opt(s, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    EXPECT_EQ(int_opt(s, IPPROTO_IP, IP_MULTICAST_TTL), 1) << "no multicast option for unicast";
    EXPECT_TRUE(connected(s));
    EXPECT_EQ(dest.sin_family, AF_INET);
    EXPECT_EQ(ntohs(dest.sin_port), 5004);
    EXPECT_EQ(dest.sin_addr.s_addr, inet_addr("127.0.0.1"));
    close(s);
}

TEST_F(Sockets, MulticastTxSocketOptions)
{
    int s = -1;
    sockaddr_in dest{};
    ASSERT_GE(sockTxOpen(nullptr, 0, "127.0.0.1", "239.1.1.1", 1234, &s, &dest, 16), 0);
    unsigned char loop = 1;
    socklen_t len = sizeof loop;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
    EXPECT_EQ(loop, 0);
    EXPECT_EQ(int_opt(s, IPPROTO_IP, IP_MULTICAST_TTL), 16);
    in_addr ifa{};
    len = sizeof ifa;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, &len), 0);
    EXPECT_EQ(ifa.s_addr, inet_addr("127.0.0.1"));
    EXPECT_TRUE(connected(s));
    close(s);
}

// An empty interface text means none, as for the other helpers: the group is left on any
// interface and the socket closed.
TEST_F(Sockets, CloseLeavesTheGroupWithAnEmptyInterface)
{
    // Multicast needs a route in the unit's own network namespace.
    ASSERT_EQ(system("ip route replace 224.0.0.0/4 dev lo"), 0);
    for (const char* if_addr : {static_cast<const char*>(nullptr), ""}) {
        int s = -1;
        ASSERT_GE(sockRxOpen(nullptr, 5100, nullptr, nullptr, 0, &s), 0);
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = inet_addr("239.1.1.2");
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
        sockClose(s, "239.1.1.2", if_addr);
        EXPECT_EQ(fcntl(s, F_GETFD), -1) << "socket left open with interface \"" << (if_addr ? if_addr : "null") << "\"";
        if (fcntl(s, F_GETFD) != -1)
            close(s);
    }
    std::string text = slurp("/tmp/.print_udp_test");
    EXPECT_EQ(text.find("interface-\n"), std::string::npos) << text;
    EXPECT_NE(text.find("IP_DROP_MEMBERSHIP for multiaddr-239.1.1.2 interface-INADDR_ANY"), std::string::npos) << text;
}

// A socket that never joined the group cannot leave it: the failure is logged and the
// socket closed all the same.
TEST_F(Sockets, CloseClosesWhenLeavingTheGroupFails)
{
    ASSERT_EQ(system("ip route replace 224.0.0.0/4 dev lo"), 0);
    int s = -1;
    ASSERT_GE(sockRxOpen(nullptr, 5101, nullptr, nullptr, 0, &s), 0);
    sockClose(s, "239.1.1.5", "127.0.0.1");
    EXPECT_EQ(fcntl(s, F_GETFD), -1) << "socket left open";
    if (fcntl(s, F_GETFD) != -1)
        close(s);
    std::string text = slurp("/tmp/.print_udp_test");
    EXPECT_NE(text.find("setsockopt ::: "), std::string::npos) << text;
    EXPECT_EQ(text.find("IP_DROP_MEMBERSHIP for multiaddr-239.1.1.5"), std::string::npos) << text;
}

// A text the helpers turn into an address is read in decimal, as parse_ipv4 and the callers'
// checks read it: a part with a leading zero ("010") is ten, never the C library's octal eight.
TEST_F(Sockets, AddressTextsAreReadInDecimal)
{
    sockaddr_in a{};
    set_sockaddr("127.0.0.010", 5004, &a);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("127.0.0.10"));

    int tx = -1;
    sockaddr_in dest{};
    ASSERT_GE(sockTxOpen(nullptr, 0, nullptr, "127.0.0.010", 5004, &tx, &dest, 16), 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(tx, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.10"));
    EXPECT_EQ(dest.sin_addr.s_addr, inet_addr("127.0.0.10"));
    close(tx);

    int rx = -1;
    ASSERT_GE(sockRxOpen("127.0.0.011", 18008, nullptr, nullptr, 0, &rx), 0);
    sockaddr_in local{};
    len = sizeof local;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr("127.0.0.11"));
    close(rx);
}

TEST_F(Sockets, FailedOpenLeavesNoDescriptor)
{
    int first = -1;
    ASSERT_GE(sockRxOpen("127.0.0.1", 18006, nullptr, nullptr, 0, &first), 0);
    int probe = dup(0);
    close(probe);
    int s = -7;
    // Binding an address that is not local fails after the socket was made.
    EXPECT_EQ(sockRxOpen("192.0.2.1", 18007, nullptr, nullptr, 0, &s), -1);
    EXPECT_EQ(s, -7);
    int again = dup(0);
    EXPECT_EQ(again, probe) << "the failed socket was not closed";
    close(again);
    close(first);
}
