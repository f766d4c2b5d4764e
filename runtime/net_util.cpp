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

// Where an interface operation stands, for its fault reports ("[DBG] function:line ").
struct Here {
    const char* func;
    int line;
};

// One fault text; with_errno adds the error as dbg_perror does. No text: nothing reported.
struct Report {
    const char* text;
    bool with_errno;
};

constexpr Report kSilent{nullptr, false};
constexpr Report kSocketErrno{"socket", true};
constexpr Report kSocketFailed{"socket(2) failed\n", false};

constexpr Report errno_report(const char* text) { return {text, true}; }

void report(const Here& at, const Report& r)
{
    if (!r.text)
        return;
    dbg_printf("[DBG] %s:%d ", at.func, at.line);
    if (r.with_errno)
        dbg_perror(r.text);
    else
        dbg_printf("%s", r.text);
}

void name_request(ifreq* req, const char* ifname)
{
    memset(req, 0, sizeof *req);
    copy_text(req->ifr_name, ifname, sizeof req->ifr_name);
}

// A datagram socket for interface requests, or -1 (reported as the operation words it).
int open_request_socket(const Here& at, const Report& on_fail)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        report(at, on_fail);
    return s;
}

bool request(const Here& at, int s, unsigned long code, ifreq* req, const Report& on_fail)
{
    bool ok = ioctl(s, code, req) == 0;
    if (!ok)
        report(at, on_fail);
    return ok;
}

// One request on a socket of its own, closed on every path: 1 on success, else 0.
int if_ioctl(const Here& at, unsigned long code, ifreq* req, const Report& socket_fail,
             const Report& ioctl_fail)
{
    int s = open_request_socket(at, socket_fail);
    if (s < 0)
        return 0;
    int ok = request(at, s, code, req, ioctl_fail);
    close(s);
    return ok;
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
    name_request(&req, ifname);
    int ok = if_ioctl({__func__, __LINE__}, SIOCGIFADDR, &req, kSocketErrno, kSilent);
    if (ok)
        get_inet(&req.ifr_addr, out);
    return ok;
}

int set_if_addr(const char* ifname, const uint8_t addr[4])
{
    ifreq req;
    name_request(&req, ifname);
    put_inet(&req.ifr_addr, addr);
    return if_ioctl({__func__, __LINE__}, SIOCSIFADDR, &req, kSocketErrno,
                    errno_report("SIOCSIFADDR"));
}

int get_if_netmask(const char* ifname, uint8_t out[4])
{
    ifreq req;
    name_request(&req, ifname);
    int ok = if_ioctl({__func__, __LINE__}, SIOCGIFNETMASK, &req, kSocketFailed,
                      errno_report("NETMASK Error"));
    if (ok)
        get_inet(&req.ifr_netmask, out);
    return ok;
}

int set_if_netmask(const char* ifname, const uint8_t mask[4])
{
    ifreq req;
    name_request(&req, ifname);
    put_inet(&req.ifr_netmask, mask);
    return if_ioctl({__func__, __LINE__}, SIOCSIFNETMASK, &req, kSocketFailed,
                    errno_report("SIOCSIFNETMASK"));
}

int get_if_hwaddr(const char* ifname, uint8_t out[6])
{
    ifreq req;
    name_request(&req, ifname);
    int ok = if_ioctl({__func__, __LINE__}, SIOCGIFHWADDR, &req, kSocketErrno, kSilent);
    if (ok)
        memcpy(out, req.ifr_hwaddr.sa_data, 6);
    return ok;
}

int get_if_flags(const char* ifname, uint16_t* out)
{
    ifreq req;
    name_request(&req, ifname);
    int ok = if_ioctl({__func__, __LINE__}, SIOCGIFFLAGS, &req, kSocketErrno, kSilent);
    if (ok)
        *out = static_cast<uint16_t>(req.ifr_flags);
    return ok;
}

int get_if_flags32(const char* ifname, uint32_t* out)
{
    ifreq req;
    name_request(&req, ifname);
    int ok = if_ioctl({__func__, __LINE__}, SIOCGIFFLAGS, &req, kSocketErrno,
                      errno_report("SIOCGIFFLAGS"));
    if (ok)
        *out = static_cast<uint16_t>(req.ifr_flags);
    return ok;
}

int set_if_flags(const char* ifname, uint16_t flags)
{
    ifreq req;
    name_request(&req, ifname);
    req.ifr_flags = static_cast<short>(flags);
    return if_ioctl({__func__, __LINE__}, SIOCSIFFLAGS, &req, kSocketErrno, kSilent);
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
    name_request(&req, ifname);
    int ok = if_ioctl({__func__, __LINE__}, SIOCGIFMTU, &req, kSocketErrno,
                      errno_report("SIOCGIFMTU"));
    if (ok) {
        *out = req.ifr_mtu;
        dbg_printf("MTU : %d\n", req.ifr_mtu);
    }
    return ok;
}

// Reads the MTU, then sets it, on one socket.
int set_if_mtu(const char* ifname, int mtu)
{
    ifreq req;
    name_request(&req, ifname);
    int s = open_request_socket({__func__, __LINE__}, kSocketErrno);
    if (s < 0)
        return 0;
    int ok = request({__func__, __LINE__}, s, SIOCGIFMTU, &req, errno_report("SIOCGIFMTU"));
    if (ok) {
        req.ifr_mtu = mtu;
        ok = request({__func__, __LINE__}, s, SIOCSIFMTU, &req, errno_report("SIOCSIFMTU"));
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
    // A default route that will not go (logged there) must not keep the new one out.
    del_gateway();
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
