// The main loop's decisions: payload limit, profile settings, timers and the mailbox.
#include "service.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

TEST(RtpPayloadLimit, Table)
{
    struct Case {
        int32_t mtu;
        int32_t limit;
    };
    for (Case c : {Case{1500, 1460}, Case{1502, 1460}, Case{1503, 1460}, Case{1504, 1464},
                   Case{40, 0}, Case{0, -40}, Case{-5, -44}, Case{INT32_MIN + 4, INT32_MIN}})
        EXPECT_EQ(rtp_payload_limit(c.mtu), c.limit) << c.mtu;
}

TEST(Timers, ThresholdsAndAClockSteppedBack)
{
    EXPECT_FALSE(timer_due(1999999, 0, kFormatCheckUs));
    EXPECT_TRUE(timer_due(2000000, 0, kFormatCheckUs));
    EXPECT_FALSE(timer_due(1099999, 100000, kRtcpUs));
    EXPECT_TRUE(timer_due(1100000, 100000, kRtcpUs));
    // An hour back: every timer is due at once.
    const int64_t last = 1'800'000'000'000'000;
    EXPECT_TRUE(timer_due(last - 3'600'000'000LL, last, kPcrUs));
    // Seconds times 1,000,000 in 32 bits would wrap far below today's clock.
    EXPECT_GT(now_usec(), 1'700'000'000'000'000);
}

// The gates of the delivery timers, each case on a pass where every threshold has passed.
TEST(Timers, GatesOfTheDeliveryTimers)
{
    struct Case {
        const char* what;
        DeliverySettings ds;
        bool ts_sock;
        DueTimers due;
    };
    const Case cases[] = {
        {"RTP with reports", {1, 1, 1, 1}, true, {true, false, false}},
        {"RTP, reports gated off", {1, 0, 1, 1}, true, {false, false, false}},
        {"RTP, audio off", {1, 1, 3, 1}, true, {false, false, false}},
        {"TS", {2, 1, 1, 1}, true, {false, true, true}},
        {"TS, audio off, tables kept", {2, 1, 3, 1}, true, {false, true, true}},
        {"TS, audio off, table gate 0", {2, 1, 3, 0}, true, {false, false, false}},
        {"TS, table gate 0, audio on", {2, 1, 2, 0}, true, {false, true, true}},
        {"TS without a socket", {2, 1, 1, 1}, false, {false, false, false}},
        {"delivery mode 3", {3, 1, 1, 1}, true, {false, false, false}},
    };
    const int64_t now = 1'800'000'000'000'000;
    const LoopTimers long_ago{now - 3'000'000, now - 3'000'000, now - 3'000'000, now - 3'000'000};
    for (const Case& c : cases) {
        DueTimers d = timers_due(c.ds, c.ts_sock, now, long_ago);
        EXPECT_EQ(d.rtcp, c.due.rtcp) << c.what;
        EXPECT_EQ(d.psi, c.due.psi) << c.what;
        EXPECT_EQ(d.pcr, c.due.pcr) << c.what;
    }
    // Each timer keeps its own threshold.
    const LoopTimers recent{now, now - 200'000, now - 200'000, now - 200'000};
    DueTimers ts = timers_due({2, 1, 1, 1}, true, now, recent);
    EXPECT_FALSE(ts.psi);
    EXPECT_TRUE(ts.pcr);
    EXPECT_FALSE(timers_due({1, 1, 1, 1}, true, now, recent).rtcp);
}

// The wait for a frame ends when the next timer whose conditions hold comes due, so that
// an idle loop serves its timers on time; 100 ms at the most.
TEST(Timers, WaitEndsWhenTheNextTimerIsDue)
{
    const int64_t now = 1'800'000'000'000'000;
    struct Case {
        const char* what;
        DeliverySettings ds;
        bool ts_sock;
        LoopTimers t; // last check, tables, clock reference, report
        int64_t wait;
    };
    const Case cases[] = {
        {"TS: clock reference 10 ms ago", {2, 1, 1, 1}, true, {now, now - 100'000, now - 10'000, 0}, 10'000},
        {"TS, frames flowing: clock reference 10 ms ago", {2, 1, 1, 1}, true,
         {now, now - 100'000, now - 10'000, 0, now - 5'000}, 10'000},
        {"TS: tables due in 5 ms", {2, 1, 1, 1}, true, {now, now - 395'000, now, 0}, 5'000},
        {"TS: clock reference overdue", {2, 1, 1, 1}, true, {now, now, now - 40'000, 0}, 0},
        {"TS without a socket", {2, 1, 1, 1}, false, {now, now - 395'000, now - 40'000, 0}, 100'000},
        {"TS, audio off, table gate 0", {2, 1, 3, 0}, true, {now, now - 395'000, now - 40'000, 0}, 100'000},
        {"RTP: report due in 30 ms", {1, 1, 1, 1}, true, {now, 0, 0, now - 970'000}, 30'000},
        {"RTP, reports gated off", {1, 0, 1, 1}, true, {now, 0, 0, now - 970'000}, 100'000},
        {"format check due in 1 ms", {3, 1, 1, 1}, true, {now - 1'999'000, 0, 0, 0}, 1'000},
        {"a check after now", {3, 1, 1, 1}, true, {now + 5'000'000, 0, 0, 0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loop_wait_usec(c.ds, c.ts_sock, now, c.t), c.wait) << c.what;
}

// A pass with a frame serves the timers that would come due before the next frame, one gap
// later while frames flow: the clock reference goes with every frame of 16 ms and the loop
// wakes for no timer between them. After a pause the first frame looks no further.
// Each case is a pass with a frame, as the loop makes it.
TEST(Timers, FramesCarryTheTimersDueBeforeTheNext)
{
    const int64_t now = 1'800'000'000'000'000;
    struct Case {
        const char* what;
        int64_t last_frame;
        int64_t last_pcr;
        bool pcr_due;
    };
    const Case cases[] = {
        {"frame 16 ms after the last, clock reference 16 ms ago", now - 16'040, now - 16'040, true},
        {"frame 16 ms after the last, clock reference 32 ms ago", now - 16'040, now - 32'080, true},
        {"frame 32 ms after the last, clock reference 32 ms ago", now - 32'080, now - 32'080, true},
        {"first frame after a pause, clock reference 15 ms ago", now - 2'000'000, now - 15'000, false},
        {"first frame after a pause, clock reference 32 ms ago", now - 2'000'000, now - 32'000, true},
        {"first frame after a pause, clock reference 19 ms ago", now - 2'000'000, now - 19'000, false},
        {"first frame ever, clock reference 15 ms ago", 0, now - 15'000, false},
    };
    for (const Case& c : cases) {
        LoopTimers t{now, now, c.last_pcr, now, now};
        EXPECT_EQ(timers_due({2, 1, 1, 1}, true, now + timer_horizon(now, c.last_frame), t).pcr, c.pcr_due)
            << c.what;
    }
    EXPECT_EQ(timer_horizon(now, now - 35'000), 35'000);
    EXPECT_EQ(timer_horizon(now, now - 35'001), 0);
}

class Segment : public ::testing::Test {
protected:
    std::unique_ptr<SharedConfig> cfg = std::make_unique<SharedConfig>();
    void SetUp() override { memset(cfg.get(), 0, sizeof *cfg); }
};

TEST_F(Segment, DeliverySettingsFollowTheProfile)
{
    cfg->delivery_mode = 2;
    cfg->rtcp_enable = 1;
    cfg->channel_mode = 3;
    cfg->ts_table_gate = 0;
    cfg->fixed_delivery_mode = 1;
    cfg->fixed_rtcp_enable = 0;
    DeliverySettings p0 = read_delivery_settings(*cfg);
    EXPECT_EQ(p0.delivery_mode, 2);
    EXPECT_EQ(p0.rtcp_gate, 1);
    EXPECT_EQ(p0.channel_mode, 3);
    EXPECT_EQ(p0.table_gate, 0);
    cfg->fixed_format = 1;
    DeliverySettings fixed = read_delivery_settings(*cfg);
    EXPECT_EQ(fixed.delivery_mode, 1);
    EXPECT_EQ(fixed.rtcp_gate, 0);
    EXPECT_EQ(fixed.channel_mode, 1);
    EXPECT_EQ(fixed.table_gate, 1);
}

TEST_F(Segment, MailboxServesOnlyFlagOne)
{
    g_force_check = 0;
    cfg->cmd_flag = 2;
    cfg->cmd_code = CMD_CHECK_FORMAT;
    serve_command_slot(*cfg);
    EXPECT_EQ(cfg->cmd_flag, 2);
    EXPECT_EQ(g_force_check, 0);

    cfg->cmd_flag = 1;
    serve_command_slot(*cfg);
    EXPECT_EQ(cfg->cmd_flag, 0);
    EXPECT_EQ(g_force_check, 1);

    g_force_check = 0;
    for (int32_t code : {0, 6, 1000, -1}) {
        cfg->cmd_flag = 1;
        cfg->cmd_code = code;
        serve_command_slot(*cfg);
        EXPECT_EQ(cfg->cmd_flag, 0) << code;
    }
    EXPECT_EQ(g_force_check, 0);
}
