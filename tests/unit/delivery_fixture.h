// A configuration segment in memory, an empty receiver table and loopback peers that
// receive what the delivery path sends.
#pragma once

#include "receiver_table.h"
#include "shared_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A UDP socket on 127.0.0.1 with a port of the kernel's choice.
class UdpPeer {
public:
    UdpPeer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }

    // One datagram, or an empty vector when none comes within the time.
    std::vector<uint8_t> recv(int timeout_ms = 500)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        std::vector<uint8_t> buf(65536);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    // Every datagram already queued.
    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> all;
        for (auto d = recv(50); !d.empty(); d = recv(50))
            all.push_back(std::move(d));
        return all;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class DeliveryTest : public ::testing::Test {
protected:
    std::unique_ptr<SharedConfig> cfg = std::make_unique<SharedConfig>();

    void SetUp() override
    {
        memset(cfg.get(), 0, sizeof *cfg);
        cfg->ssrc_seed[0] = 0x12;
        cfg->ssrc_seed[1] = 0x34;
        cfg->ssrc_seed[2] = 0x56;
        g_cfg = cfg.get();
        init_receiver_table();
    }

    void TearDown() override
    {
        for (int i = 0; i < kMaxReceivers; ++i)
            if (g_receivers[i].address[0])
                Remove_ARClist(g_receivers[i].address, g_receivers[i].rtp_port);
        g_cfg = nullptr;
    }

    // A sending receiver on 127.0.0.1 whose RTP and RTCP go to the two peers.
    int add_peer(UdpPeer& rtp, UdpPeer& rtcp, int kind = RECEIVER_OTHER)
    {
        return Add_ARClist("127.0.0.1", rtp.port(), rtcp.port(), nullptr, kind, 0);
    }
};

// Descriptors open in this process.
inline int open_fd_count()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}
