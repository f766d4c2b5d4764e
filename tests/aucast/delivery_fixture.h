// A configuration segment in memory, an empty receiver table and loopback peers that
// receive what the delivery path sends.
#pragma once

#include "receiver_table.h"
#include "shared_config.h"
#include "test_support.h"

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
