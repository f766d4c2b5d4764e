// Mailbox commands 1 to 3 against a running aucast: the table's limits, row reuse, the
// removal of RTSP rows, and descriptors over many add/remove cycles.
#include "aucast_on_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace std::chrono_literals;

namespace {

// The table as the last dump shows it: one text line per row, stamps removed.
std::string last_dump(const SimUnit& unit)
{
    std::string log = aucast_log(unit, true);
    size_t start = log.rfind("[Audio RTSP] Start\n");
    size_t end = log.find("[Audio RTSP] End\n", start);
    if (start == std::string::npos || end == std::string::npos)
        return "(no dump)";
    std::string rows;
    size_t pos = log.find('\n', start) + 1;
    while (pos < end) {
        size_t eol = log.find('\n', pos);
        std::string line = log.substr(pos, eol - pos);
        size_t tag = line.find("[Audio RTSP] ");
        line = tag == std::string::npos ? line : line.substr(tag + 13);
        if (line == "End")
            break;
        rows += line + "\n";
        pos = eol + 1;
    }
    return rows;
}

class ReceiverCommands : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string ctl = bin_path("unitctl");

    void SetUp() override
    {
        ASSERT_EQ(unit.run({ctl, "create"}).status, 0);
        ASSERT_EQ(unit.run({ctl, "set", "ssrc_seed=0x123456", "mtu=1500"}).status, 0);
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
        // Frames keep the loop's select waking, so that commands are served at once
        // instead of after its 100 ms time-out; with no channels set they are dropped
        // without a word in the log.
        unit.spawn({"/bin/bash", "-c", "exec 3< <(sleep 1000); while :; do printf '%064d' 0 >/dev/udp/127.0.0.1/18005; read -t 0.001 -u 3; done"},
                   "feed.out");
    }

    RunResult sh(const std::string& script, int timeout_ms = 60000)
    {
        RunResult r = unit.sh("U=" + ctl + "; " + script, timeout_ms);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }

    int fd_count()
    {
        RunResult r = unit.sh("ls /proc/$(pidof aucast)/fd | wc -l");
        return std::stoi(r.out);
    }
};

} // namespace

TEST_F(ReceiverCommands, TableFillsAtThirtyTwoReusesRowsAndCommandThreeTakesOnlyRtsp)
{
    // Rows 0-31 alternate tags: RTSP, TS, none, pcmtap.
    sh("tags='RTSP TS - pcmtap1'; i=0; while [ $i -lt 32 ]; do "
       "t=$(echo $tags | cut -d' ' -f$((i % 4 + 1))); [ $t = - ] && t=''; "
       "$U add 127.0.0.1 $((6000 + 2 * i)) $((6001 + 2 * i)) $t >/dev/null; i=$((i + 1)); done");
    std::string dump = last_dump(unit);
    EXPECT_NE(dump.find("0 : 127.0.0.1:6000-6001 RTSP sock:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("3 : 127.0.0.1:6006-6007 12345683 RX\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" 1234569f RX\n"), std::string::npos) << "row 31: " << dump;

    sh("$U add 127.0.0.1 7000 7001 RTSP");
    std::string log = aucast_log(unit, true);
    EXPECT_NE(log.find("fail to Add_ARClist\n"), std::string::npos);
    EXPECT_EQ(log.find("invalid audio length"), std::string::npos) << "the feed must not flood the log";

    // Row 5 freed and taken by the next receiver, with its SSRC.
    sh("$U del 127.0.0.1 6010 && $U add 127.0.0.2 7000 7001");
    log = aucast_log(unit, true);
    EXPECT_NE(log.find("del_decoder(n-31) 127.0.0.1:6010\n"), std::string::npos);
    EXPECT_NE(log.find("add_decoder(i-5, n-32) 127.0.0.2:7000\n"), std::string::npos);
    EXPECT_NE(last_dump(unit).find("5 : 127.0.0.2:7000-7001 RTSP sock:"), std::string::npos);

    // Adding a present receiver again changes nothing and names its row.
    sh("$U add 127.0.0.1 6002 9999 RTSP");
    EXPECT_NE(aucast_log(unit, true).find("add_decoder(i-1, n-32) 127.0.0.1:6002\n"), std::string::npos);
    EXPECT_NE(last_dump(unit).find("1 : 127.0.0.1:6002-6003 RTSP sock:"), std::string::npos);

    sh("$U rtsp-clear");
    dump = last_dump(unit);
    for (int row = 0; row < 32; row += 4)
        EXPECT_EQ(dump.find(std::to_string(row) + " : 127.0.0.1:" + std::to_string(6000 + 2 * row) + "-"),
                  std::string::npos) << "RTSP row " << row << " left: " << dump;
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 32 - 8) << dump;
    EXPECT_NE(dump.find("5 : 127.0.0.2:7000"), std::string::npos) << "untagged row kept: " << dump;
}

TEST_F(ReceiverCommands, ThousandAddRemoveCyclesLeaveTheDescriptorCount)
{
    // One cycle first: the emulator of the cross build settles its own descriptors early on.
    sh("$U cycle 127.0.0.1 5004 5005 RTSP 1");
    int before = fd_count();
    sh("$U cycle 127.0.0.1 5004 5005 RTSP 1000", 120000);
    // Refused adds must not keep a half-opened row either.
    sh("$U add '' 5004 5005 >/dev/null; $U add 10.0.0.5 5004 5005 >/dev/null; "
       "$U cmd 1 cmd_addr=127.0.0.1 cmd_rtp_port=5010 cmd_rtcp_port=5011 >/dev/null; $U rtsp-clear >/dev/null; "
       "$U del 127.0.0.1 5010 >/dev/null");
    EXPECT_EQ(fd_count(), before);
    std::string log = aucast_log(unit, true);
    EXPECT_NE(log.find("[DBG] Add_ARClist:111 sockTxOpen() ::: "), std::string::npos) << log;
    EXPECT_NE(log.find("del_decoder(n-0) 127.0.0.1:5010\n"), std::string::npos) << log;
}
