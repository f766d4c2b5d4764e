// Refused receivers: the line that names each and says why. The line has a repeat limit, so
// these cases run in a process of their own.
#include "delivery_fixture.h"

#include <string>
#include <sys/resource.h>

using ReceiverRefusal = DeliveryTest;

// A refused receiver gets a line beside "fail to Add_ARClist" that names it and says why.
TEST_F(ReceiverRefusal, EachRefusalSaysWhy)
{
    struct Case {
        const char* what;
        const char* address;
        uint16_t rtp_port;
        const char* line;
    };
    const Case cases[] = {
        {"no dotted quad", "127.1", 5004, "[Audio RTSP] receiver 127.1:5004 refused: the address is no dotted quad\n"},
        {"port 0", "127.0.0.1", 0, "[Audio RTSP] receiver 127.0.0.1:0 refused: RTP port 0\n"},
        {"no descriptor left", "127.0.0.1", 5004,
         "[Audio RTSP] receiver 127.0.0.1:5004 refused: sockTxOpen: Too many open files\n"},
        {"table full", "127.0.0.2", 6000, "[Audio RTSP] receiver 127.0.0.2:6000 refused: the table is full (32 receivers)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        if (std::string(c.what) == "table full") {
            for (int i = 0; i < kMaxReceivers; ++i)
                ASSERT_EQ(Add_ARClist("10.0.0.1", static_cast<uint16_t>(7000 + i), 0, nullptr, 0, 1), i);
        }
        testing::internal::CaptureStdout();
        if (std::string(c.what) == "no descriptor left") {
            int lowest_free = dup(0);
            close(lowest_free);
            rlimit tight{static_cast<rlim_t>(lowest_free), old.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        }
        add_decoder(c.address, c.rtp_port, 5005, "RTSP");
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        std::string out = testing::internal::GetCapturedStdout();
        size_t failed = out.find("fail to Add_ARClist\n");
        EXPECT_NE(failed, std::string::npos) << out;
        EXPECT_NE(out.find(c.line, failed), std::string::npos) << out;
    }
}
