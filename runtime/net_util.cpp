// Network interface settings, the default gateway and the host name of the unit.
#include "net_util.h"

#include "dbg.h"
#include "sys_util.h"
#include "udp_sock.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kRouteFlagsCmd =
    "more /proc/net/route | sed s/\"[[:space:]]\"/\" \"/g | grep \"eth0 00000000\" | awk -F'[ ]' '{print $4}'";
constexpr const char* kRouteGatewayCmd =
    "more /proc/net/route | sed s/\"[[:space:]]\"/\" \"/g | grep \"eth0 00000000\" | awk -F'[ ]' '{print $3}'";

// A datagram socket for one interface request, with the name in place; -1 when the socket
// cannot be had (the caller reports that in its own words).
int if_request(const char* ifname, ifreq* req)
{
    memset(req, 0, sizeof *req);
    copy_text(req->ifr_name, ifname, sizeof req->ifr_name);
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void put_inet(sockaddr* sa, const uint8_t addr[4])
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, addr, 4);
    memcpy(sa, &sin, sizeof sin);
}

void get_inet(const sockaddr* sa, uint8_t out[4])
{
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    memcpy(out, &sin.sin_addr, 4);
}

// First line of a shell pipeline's output; false when there is none.
bool first_output_line(const char* cmd, char* line, int size)
{
    line[0] = '\0';
    FILE* p = popen(cmd, "r");
    if (!p)
        return false;
    bool got = fgets(line, size, p) != nullptr;
    // Drain, so that the pipeline never blocks on a full pipe.
    char rest[128];
    while (fgets(rest, sizeof rest, p)) {
    }
    pclose(p);
    return got;
}

void report_route_failure(const char* func, int line)
{
    int err = errno;
    dbg_printf("%s:%d ", func, line);
    dbg_printf("%s:%d Error %d:%s\n\r", func, line, err, strerror(err));
}

} // namespace

int get_if_addr(const char* ifname, uint8_t out[4])
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFADDR, &req) == 0;
    if (ok)
        get_inet(&req.ifr_addr, out);
    close(s);
    return ok;
}

int set_if_addr(const char* ifname, const uint8_t addr[4])
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    put_inet(&req.ifr_addr, addr);
    int ok = ioctl(s, SIOCSIFADDR, &req) == 0;
    if (!ok) {
        DBG_HERE();
        dbg_perror("SIOCSIFADDR");
    }
    close(s);
    return ok;
}

int get_if_netmask(const char* ifname, uint8_t out[4])
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_printf("socket(2) failed\n");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFNETMASK, &req) == 0;
    if (ok) {
        get_inet(&req.ifr_netmask, out);
    } else {
        DBG_HERE();
        dbg_perror("NETMASK Error");
    }
    close(s);
    return ok;
}

int set_if_netmask(const char* ifname, const uint8_t mask[4])
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_printf("socket(2) failed\n");
        return 0;
    }
    put_inet(&req.ifr_netmask, mask);
    int ok = ioctl(s, SIOCSIFNETMASK, &req) == 0;
    if (!ok) {
        DBG_HERE();
        dbg_perror("SIOCSIFNETMASK");
    }
    close(s);
    return ok;
}

int get_if_hwaddr(const char* ifname, uint8_t out[6])
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFHWADDR, &req) == 0;
    if (ok)
        memcpy(out, req.ifr_hwaddr.sa_data, 6);
    close(s);
    return ok;
}

int get_if_flags(const char* ifname, uint16_t* out)
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    if (ok)
        *out = static_cast<uint16_t>(req.ifr_flags);
    close(s);
    return ok;
}

int get_if_flags32(const char* ifname, uint32_t* out)
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        *out = static_cast<uint16_t>(req.ifr_flags);
    } else {
        DBG_HERE();
        dbg_perror("SIOCGIFFLAGS");
    }
    close(s);
    return ok;
}

int set_if_flags(const char* ifname, uint16_t flags)
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    req.ifr_flags = static_cast<short>(flags);
    int ok = ioctl(s, SIOCSIFFLAGS, &req) == 0;
    close(s);
    return ok;
}

int set_if_up(const char* ifname, int on)
{
    uint16_t flags = 0;
    if (!get_if_flags(ifname, &flags))
        return 0;
    if (on)
        flags = static_cast<uint16_t>(flags | IFF_UP);
    else
        flags = static_cast<uint16_t>(flags & ~IFF_UP);
    return set_if_flags(ifname, flags);
}

int get_if_mtu(const char* ifname, int* out)
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFMTU, &req) == 0;
    if (ok) {
        *out = req.ifr_mtu;
        dbg_printf("MTU : %d\n", req.ifr_mtu);
    } else {
        DBG_HERE();
        dbg_perror("SIOCGIFMTU");
    }
    close(s);
    return ok;
}

int set_if_mtu(const char* ifname, int mtu)
{
    ifreq req;
    int s = if_request(ifname, &req);
    if (s < 0) {
        DBG_HERE();
        dbg_perror("socket");
        return 0;
    }
    int ok = ioctl(s, SIOCGIFMTU, &req) == 0;
    if (!ok) {
        DBG_HERE();
        dbg_perror("SIOCGIFMTU");
    } else {
        req.ifr_mtu = mtu;
        ok = ioctl(s, SIOCSIFMTU, &req) == 0;
        if (!ok) {
            DBG_HERE();
            dbg_perror("SIOCSIFMTU");
        }
    }
    close(s);
    return ok;
}

int get_eth0_addr(uint8_t out[4]) { return get_if_addr("eth0", out); }
int set_eth0_addr(const uint8_t addr[4]) { return set_if_addr("eth0", addr); }
int get_eth0_netmask(uint8_t out[4]) { return get_if_netmask("eth0", out); }
int set_eth0_netmask(const uint8_t mask[4]) { return set_if_netmask("eth0", mask); }
int get_eth0_hwaddr(uint8_t out[6]) { return get_if_hwaddr("eth0", out); }
int get_br0_addr(uint8_t out[4]) { return get_if_addr("br0", out); }
int set_br0_addr(const uint8_t addr[4]) { return set_if_addr("br0", addr); }
int get_br0_netmask(uint8_t out[4]) { return get_if_netmask("br0", out); }
int set_br0_netmask(const uint8_t mask[4]) { return set_if_netmask("br0", mask); }

int get_gateway(uint8_t out[4])
{
    char line[64];
    uint32_t flags = 0;
    if (!first_output_line(kRouteFlagsCmd, line, sizeof line) || !str_to_u32(line, &flags, 16)
        || !(flags & 1))
        return 0;

    if (!first_output_line(kRouteGatewayCmd, line, sizeof line) || strlen(line) != 9
        || line[8] != '\n')
        return 0;
    for (int i = 0; i < 8; ++i) {
        if (!isxdigit(static_cast<unsigned char>(line[i]))) {
            dbg_printf("Invalid IP [%s]\n\r", line);
            return 0;
        }
    }
    uint32_t gw = 0;
    str_to_u32(line, &gw, 16);
    // The kernel prints the address as its own integer: held in the processor's order it
    // is the address's bytes as they stand in memory, the dotted order on any board.
    memcpy(out, &gw, 4);
    return 1;
}

int del_gateway()
{
    uint8_t gw[4];
    while (get_gateway(gw)) {
        if (system("/sbin/route del default") != 0) {
            report_route_failure("del_gateway", __LINE__);
            return 0;
        }
    }
    return 1;
}

int set_gateway(const uint8_t gw[4])
{
    if (!del_gateway())
        return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "/sbin/route add default gw %d.%d.%d.%d", gw[0], gw[1], gw[2], gw[3]);
    if (system(cmd) != 0) {
        report_route_failure("set_gateway", __LINE__);
        return 0;
    }
    uint8_t now[4];
    return get_gateway(now) && memcmp(now, gw, 4) == 0;
}

int set_hostname(const char* name)
{
    size_t len = name ? strlen(name) : 0;
    if (len == 0 || len > kHostnameMax)
        return 0;
    if (sethostname(name, len) != 0) {
        DBG_HERE();
        dbg_perror("sethostname : ");
        return 0;
    }
    return 1;
}
