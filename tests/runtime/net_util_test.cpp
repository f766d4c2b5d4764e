// Interface, gateway and host-name operations on a simulated unit: its own eth0 (a veth
// pair made here, in the unit's network namespace), routing table and host name.
#include "net_util.h"

#include "dbg.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <unistd.h>

namespace {

std::string output_of(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string dotted(const uint8_t a[4])
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "."
        + std::to_string(a[3]);
}

// A fresh eth0 on 10.1.2.3/24 for each test, in this unit only.
class Eth0 : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::system("ip link del eth0 2>/dev/null; ip link del eth1 2>/dev/null; ip link del br0 2>/dev/null");
        sh("ip link add eth0 type veth peer name eth0-peer && ip link set eth0-peer up && ip addr add 10.1.2.3/24 dev eth0 && ip link set eth0 up");
    }
};

// The routing table as get_gateway's shell tools see it. They are the machine's own programs
// and print each address as an integer in the order of the processor that they run on. On
// the unit and in a native build that is also the order of this program. Under the cross
// build's emulator (a big-endian program on a little-endian machine) it is not: the emulator
// rewrites /proc/net/route for the programs it runs itself, but the shell tools run outside
// it, so the gateway that this program reads back is the address with its bytes reversed.
bool route_tools_print_in_our_order()
{
    // The mask of eth0's /24 route, as the tools print it.
    std::string line = output_of("grep '^eth0' /proc/net/route | awk '$2 != \"00000000\" {print $8}'");
    const uint8_t mask[4] = {255, 255, 255, 0};
    uint32_t ours;
    memcpy(&ours, mask, 4);
    char text[16];
    snprintf(text, sizeof text, "%08X\n", ours);
    return line == text;
}

} // namespace

TEST_F(Eth0, AddressNetmaskAndHardwareAddress)
{
    uint8_t a[4] = {};
    ASSERT_EQ(get_if_addr("eth0", a), 1);
    EXPECT_EQ(dotted(a), "10.1.2.3");
    ASSERT_EQ(get_eth0_netmask(a), 1);
    EXPECT_EQ(dotted(a), "255.255.255.0");

    const uint8_t addr[4] = {192, 168, 7, 9};
    const uint8_t mask[4] = {255, 255, 0, 0};
    EXPECT_EQ(set_eth0_addr(addr), 1);
    EXPECT_EQ(set_if_netmask("eth0", mask), 1);
    EXPECT_NE(output_of("ip -4 addr show dev eth0").find("inet 192.168.7.9/16 "), std::string::npos)
        << output_of("ip -4 addr show dev eth0");
    ASSERT_EQ(get_eth0_addr(a), 1);
    EXPECT_EQ(dotted(a), "192.168.7.9");
    ASSERT_EQ(get_if_netmask("eth0", a), 1);
    EXPECT_EQ(dotted(a), "255.255.0.0");

    sh("ip link set eth0 address 02:11:22:33:44:5a");
    uint8_t hw[6] = {};
    ASSERT_EQ(get_eth0_hwaddr(hw), 1);
    const uint8_t expect_hw[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x5a};
    EXPECT_EQ(memcmp(hw, expect_hw, 6), 0);

    // The second fixed interface.
    sh("ip link add br0 type bridge");
    const uint8_t br_addr[4] = {172, 16, 0, 1};
    const uint8_t br_mask[4] = {255, 240, 0, 0};
    EXPECT_EQ(set_br0_addr(br_addr), 1);
    EXPECT_EQ(set_br0_netmask(br_mask), 1);
    ASSERT_EQ(get_br0_addr(a), 1);
    EXPECT_EQ(dotted(a), "172.16.0.1");
    ASSERT_EQ(get_br0_netmask(a), 1);
    EXPECT_EQ(dotted(a), "255.240.0.0");
}

TEST_F(Eth0, FlagsUpDownAndMtu)
{
    uint16_t flags = 0;
    ASSERT_EQ(get_if_flags("eth0", &flags), 1);
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_FALSE(flags & IFF_NOARP);

    sh("ip link set eth0 arp off");
    EXPECT_EQ(set_if_up("eth0", 0), 1);
    uint32_t flags32 = 0;
    ASSERT_EQ(get_if_flags32("eth0", &flags32), 1);
    EXPECT_FALSE(flags32 & IFF_UP);
    EXPECT_TRUE(flags32 & IFF_NOARP) << "the other flags are kept";
    EXPECT_EQ(output_of("ip -o link show dev eth0").find(",UP"), std::string::npos);

    EXPECT_EQ(set_if_up("eth0", 1), 1);
    ASSERT_EQ(get_if_flags("eth0", &flags), 1);
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_TRUE(flags & IFF_NOARP);

    EXPECT_EQ(set_if_flags("eth0", static_cast<uint16_t>(flags & ~IFF_NOARP)), 1);
    ASSERT_EQ(get_if_flags("eth0", &flags), 1);
    EXPECT_FALSE(flags & IFF_NOARP);

    int mtu = 0;
    std::string log = logged([&] { EXPECT_EQ(get_if_mtu("eth0", &mtu), 1); });
    EXPECT_EQ(mtu, 1500);
    EXPECT_EQ(log, "MTU : 1500\n");
    EXPECT_EQ(set_if_mtu("eth0", 1400), 1);
    EXPECT_NE(output_of("ip -o link show dev eth0").find(" mtu 1400 "), std::string::npos);
    logged([&] { EXPECT_EQ(get_if_mtu("eth0", &mtu), 1); });
    EXPECT_EQ(mtu, 1400);
}

TEST_F(Eth0, MissingInterfaceAndRefusedRequests)
{
    uint8_t a[4];
    uint16_t flags;
    uint32_t flags32;
    int mtu;
    std::string log = logged([&] {
        EXPECT_EQ(get_if_addr("eth9", a), 0);
        EXPECT_EQ(get_if_flags("eth9", &flags), 0);
        EXPECT_EQ(set_if_up("eth9", 1), 0);
    });
    EXPECT_EQ(log, "") << "these report only a socket failure";

    log = logged([&] { EXPECT_EQ(get_if_netmask("eth9", a), 0); });
    EXPECT_NE(log.find("NETMASK Error ::: "), std::string::npos) << log;
    log = logged([&] { EXPECT_EQ(get_if_flags32("eth9", &flags32), 0); });
    EXPECT_NE(log.find("SIOCGIFFLAGS ::: "), std::string::npos) << log;
    log = logged([&] { EXPECT_EQ(get_if_mtu("eth9", &mtu), 0); });
    EXPECT_NE(log.find("SIOCGIFMTU ::: "), std::string::npos) << log;
    log = logged([&] { EXPECT_EQ(set_if_mtu("eth0", 10), 0); });
    EXPECT_NE(log.find("[DBG] set_if_mtu:"), std::string::npos) << log;
    EXPECT_NE(log.find("SIOCSIFMTU ::: "), std::string::npos) << log;
    log = logged([&] { EXPECT_EQ(set_if_addr("eth9", a), 0); });
    EXPECT_NE(log.find("SIOCSIFADDR ::: "), std::string::npos) << log;

    // A name longer than the request's field is cut to its 15 characters, never overrun:
    // the interface of the cut name answers.
    sh("ip link add ethlongname0123 type veth peer name ethlong-peer && ip addr add 10.7.7.7/24 dev ethlongname0123");
    ASSERT_EQ(get_if_addr("ethlongname0123-and-then-some", a), 1);
    EXPECT_EQ(dotted(a), "10.7.7.7");
    sh("ip link del ethlongname0123");
    EXPECT_EQ(get_if_addr("ethlongname0123-and-then-some", a), 0);
}

TEST_F(Eth0, GatewayGetDeleteAndSet)
{
    const bool same_order = route_tools_print_in_our_order();
    uint8_t gw[4];
    EXPECT_EQ(get_gateway(gw), 0) << "no default route yet";
    EXPECT_EQ(del_gateway(), 1) << "nothing to delete is no failure";

    // A default route of another interface is not eth0's.
    sh("ip link add eth1 type veth peer name eth1-peer && ip link set eth1-peer up && ip addr add 10.9.9.1/24 dev eth1 && ip link set eth1 up");
    sh("ip route add default via 10.9.9.254 dev eth1 metric 50");
    EXPECT_EQ(get_gateway(gw), 0);
    sh("ip route del default via 10.9.9.254 dev eth1");

    sh("ip route add default via 10.1.2.254 dev eth0");
    ASSERT_EQ(get_gateway(gw), 1);
    EXPECT_EQ(dotted(gw), same_order ? "10.1.2.254" : "254.2.1.10");

    sh("ip route add default via 10.1.2.253 dev eth0 metric 10");
    EXPECT_EQ(del_gateway(), 1);
    EXPECT_EQ(output_of("ip route show default"), "") << "both default routes are gone";
    EXPECT_EQ(get_gateway(gw), 0);

    const uint8_t want[4] = {10, 1, 2, 1};
    // Under the emulator the read-back differs (see route_tools_print_in_our_order), so the
    // check after setting fails there although the route is in place.
    EXPECT_EQ(set_gateway(want), same_order ? 1 : 0);
    EXPECT_EQ(output_of("ip route show default"), "default via 10.1.2.1 dev eth0 \n");
    ASSERT_EQ(get_gateway(gw), 1);
    EXPECT_EQ(dotted(gw), same_order ? "10.1.2.1" : "1.2.1.10");

    const uint8_t next[4] = {10, 1, 2, 200};
    EXPECT_EQ(set_gateway(next), same_order ? 1 : 0);
    EXPECT_EQ(output_of("ip route show default"), "default via 10.1.2.200 dev eth0 \n") << "replaced";

    // A gateway off every link is refused by route.
    const uint8_t far[4] = {192, 0, 2, 1};
    std::string log = logged([&] { EXPECT_EQ(set_gateway(far), 0); });
    EXPECT_NE(log.find("set_gateway:"), std::string::npos) << log;
    EXPECT_NE(log.find(" Error "), std::string::npos) << log;
    EXPECT_EQ(output_of("ip route show default"), "");

    // A default route that route cannot delete (its type of service does not match the
    // delete's) does not keep the new gateway out; get_gateway still reads the old one first.
    sh("ip route add default via 10.1.2.254 dev eth0 tos 0x10");
    log = logged([&] { EXPECT_EQ(set_gateway(want), 0); });
    EXPECT_NE(log.find("del_gateway:"), std::string::npos) << log;
    EXPECT_EQ(output_of("ip route show default"),
              "default tos 0x10 via 10.1.2.254 dev eth0 \ndefault via 10.1.2.1 dev eth0 \n");
}

TEST(Hostname, SetInTheUnitsOwnNamespace)
{
    struct Case {
        std::string name;
        int ok;
    };
    const Case cases[] = {
        {"", 0},
        {std::string(26, 'h'), 0},
        {std::string(25, 'h'), 1},
        {"unit-b", 1},
    };
    for (const Case& c : cases) {
        char before[64] = {};
        ASSERT_EQ(gethostname(before, sizeof before), 0);
        EXPECT_EQ(set_hostname(c.name.c_str()), c.ok) << c.name;
        char now[64] = {};
        ASSERT_EQ(gethostname(now, sizeof now), 0);
        EXPECT_EQ(std::string(now), c.ok ? c.name : std::string(before)) << c.name;
    }
    EXPECT_EQ(set_hostname(nullptr), 0);
}
