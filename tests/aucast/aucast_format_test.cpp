// The audio format monitor, the register window and the intake on a running aucast,
// driven through the control stand-in, the register file and the capture stand-in.
#include "aucast_on_unit.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

const std::string kLog = "/tmp/.print_aucast";
const std::string kSdp = "/tmp/audio_auxSDPLine";

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FormatMonitor : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    std::string log() const { return unit.read_file(kLog); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool sdp_exists() const { return access(unit.host_path(kSdp).c_str(), F_OK) == 0; }

    void ctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{bin_path("unitctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = unit.run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::string get(const std::string& field)
    {
        return unit.run({bin_path("unitctl"), "get", field}).out;
    }
    // Command 4 is acknowledged before its check runs in the same pass; the acknowledgement
    // of a following no-op command comes after that check.
    void check(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            ctl({"check"});
        ctl({"cmd", "0"});
    }
    std::string pidof(const std::string& name) { return unit.run({"pidof", name}).out; }
    // Starts an RTSP server stand-in and waits until pidof sees it.
    void start_server(const std::string& name, size_t running_after)
    {
        // The servers come from the host's build even in a cross build; the segment keeps the
        // byte order of the unit's processor, whose programs these tests are.
        const char* order = std::endian::native == std::endian::big ? "big" : "little";
        unit.spawn({bin_path(name), "--order", order}, name + ".out");
        ASSERT_TRUE(SimUnit::wait_for([&] {
            std::string p = pidof(name);
            return !p.empty() && count_of(p, " ") + 1 == running_after;
        }, 5s));
    }
    void start_aucast()
    {
        std::string why;
        ASSERT_TRUE(::start_aucast(unit, &why, "[Audio] ")) << why;
    }
};

} // namespace

TEST_F(FormatMonitor, BoardProfileAppliesAStableFormatAndRestartsTheServers)
{
    ctl({"create"});
    ctl({"set", "audio_source_select=256", "channel_mode=1", "audio_codec=1", "rate_mode=0"});
    unit.write_reg16(0x28, 0x0003);
    ASSERT_EQ(unit.sh("echo old > " + kSdp).status, 0);
    start_server("streamhost", 1);
    start_server("streamhost", 2);
    start_server("streamhostM", 1);
    std::string hosts = pidof("streamhost"), host_m = pidof("streamhostM");
    hosts.pop_back();
    host_m.pop_back();

    // First check, at start: reported at once, announced to nobody yet.
    start_aucast();
    EXPECT_TRUE(log_has("] FPGA [0x38000028] ffff => 3\n")) << log();
    EXPECT_TRUE(log_has("] [Audio] Unknown 0 0 Hz Ch-0 Bit-0 => HDSDI-I2S 1 48000 Hz Ch-2 Bit-16 \n")) << log();
    EXPECT_EQ(get("reported_format"), "source=0 bits=16 codec=1 channels=2 rate=48000\n");
    check();
    EXPECT_FALSE(log_has("[Fix Audio]")) << log();
    EXPECT_EQ(unit.read_file(kSdp), "old\n");

    // Third check, forced long before the 2 s timer: the line, the kills.
    check();
    EXPECT_TRUE(log_has("] [Fix Audio] Unknown 0 0 Hz Ch-0 => HDSDI-I2S 1 48000 Hz Ch-2\n")) << log();
    EXPECT_EQ(unit.read_file(kSdp), "a=rtpmap:98 L16/48000/2\n");
    EXPECT_TRUE(log_has("] streamhost task [" + hosts + "] killed\n")) << log();
    EXPECT_TRUE(log_has("] streamhostM task [" + host_m + "] killed\n")) << log();
    EXPECT_EQ(pidof("streamhost"), "");
    EXPECT_EQ(pidof("streamhostM"), "");

    // Frames go through the intake; only a short one is logged.
    RunResult r = unit.run({bin_path("pcmsend"), "--frame", "63", "--count", "1", "--speed", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = unit.run({bin_path("pcmsend"), "--count", "20", "--speed", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(SimUnit::wait_for([&] { return log_has("] invalid audio length(63)\n"); }, 2s)) << log();

    // Upper bits of the register: logged once, nothing else changes.
    unit.write_reg16(0x28, 0x0103);
    check(3);
    std::string text = log();
    EXPECT_EQ(count_of(text, "FPGA [0x38000028] 3 => 103\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "FPGA ["), 2u) << text;
    EXPECT_EQ(count_of(text, "[Audio]"), 1u) << text;

    // Only the source changes: applied, but no new line and no restart.
    start_server("streamhost", 1);
    ASSERT_EQ(unlink(unit.host_path(kSdp).c_str()), 0);
    unit.write_reg16(0x28, 0x0102);
    check(3);
    text = log();
    EXPECT_NE(text.find("] [Audio] HDSDI-I2S 1 48000 Hz Ch-2 Bit-16 => ADC-I2S 1 48000 Hz Ch-2 Bit-16 \n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("] [Fix Audio] HDSDI-I2S 1 48000 Hz Ch-2 => ADC-I2S 1 48000 Hz Ch-2\n"),
              std::string::npos) << text;
    EXPECT_FALSE(sdp_exists());
    EXPECT_EQ(count_of(text, " killed\n"), 2u) << text;
    EXPECT_NE(pidof("streamhost"), "");
    EXPECT_EQ(get("reported_format"), "source=3 bits=16 codec=1 channels=2 rate=48000\n");

    // rate_mode 2 turns the board's 48 kHz into 8 kHz.
    ctl({"set", "rate_mode=2"});
    check(3);
    EXPECT_TRUE(log_has("] [Fix Audio] ADC-I2S 1 48000 Hz Ch-2 => ADC-I2S 1 8000 Hz Ch-2\n")) << log();
    EXPECT_EQ(unit.read_file(kSdp), "a=rtpmap:98 L16/8000/2\n");
    EXPECT_EQ(pidof("streamhost"), "");
    EXPECT_EQ(get("reported_format"), "source=3 bits=16 codec=1 channels=2 rate=8000\n");
}

TEST_F(FormatMonitor, FixedProfileCopiesTheFixedFormatWithoutTheBoard)
{
    ctl({"create"});
    ctl({"set", "fixed_format=1", "fixed_audio=1,8,2,1,8000", "audio_source_select=256"});
    start_aucast();
    EXPECT_TRUE(log_has("] [Audio] Unknown 0 0 Hz Ch-0 Bit-0 => HDMI-SPDIF 2 8000 Hz Ch-1 Bit-8 \n")) << log();
    check(2);
    EXPECT_TRUE(log_has("] [Fix Audio] Unknown 0 0 Hz Ch-0 => HDMI-SPDIF 2 8000 Hz Ch-1\n")) << log();
    EXPECT_EQ(unit.read_file(kSdp), "a=rtpmap:98 PCMA/8000/1\n");
    EXPECT_FALSE(log_has("FPGA [")) << "the fixed profile read the board";
    EXPECT_EQ(get("reported_format"), "source=0 bits=0 codec=0 channels=0 rate=0\n") << "the fixed profile reports nothing";

    // No audio: the file goes, the servers are restarted all the same.
    start_server("streamhostM", 1);
    ctl({"set", "fixed_audio.codec=8"});
    check(3);
    EXPECT_FALSE(sdp_exists());
    EXPECT_TRUE(log_has("] streamhostM task [")) << log();
    EXPECT_EQ(pidof("streamhostM"), "");
}

// Sequences of register values and segment settings, each step run by forced checks: what
// is reported after it, what the SDP file says, and whether the step applied a format.
TEST_F(FormatMonitor, SequencesThroughRegisterAndSegment)
{
    ctl({"create"});
    ctl({"set", "audio_source_select=256", "channel_mode=1", "audio_codec=1", "rate_mode=0"});
    unit.write_reg16(0x28, 0x0003);
    start_aucast();
    check(2);
    ASSERT_EQ(unit.read_file(kSdp), "a=rtpmap:98 L16/48000/2\n");

    struct Step {
        const char* what;
        int reg; // -1 leaves the register as it is
        std::vector<std::vector<std::string>> sets; // before each check, in turn
        int checks;
        const char* reported;
        const char* sdp; // "" when there is no file
        bool applied;
    };
    const Step steps[] = {
        {"register low bits 0: no usable source", 0x0100, {{}}, 3,
         "source=255 bits=16 codec=8 channels=2 rate=48000", "", true},
        {"register low bits 1: the same", 0x0001, {{}}, 3,
         "source=255 bits=16 codec=8 channels=2 rate=48000", "", false},
        {"source select other than 256 leaves the register unread", 0x0002, {{"audio_source_select=0"}}, 3,
         "source=0 bits=16 codec=1 channels=2 rate=48000", "a=rtpmap:98 L16/48000/2\n", true},
        {"mono", -1, {{"channel_mode=2"}}, 3,
         "source=0 bits=16 codec=1 channels=1 rate=48000", "a=rtpmap:98 L16/48000/1\n", true},
        {"channel mode outside 1 to 3 keeps the channel count", -1, {{"channel_mode=7"}}, 3,
         "source=0 bits=16 codec=1 channels=1 rate=48000", "a=rtpmap:98 L16/48000/1\n", false},
        {"a format flipping back and forth is never applied", -1, {{"channel_mode=1"}, {"channel_mode=2"}}, 6,
         "source=0 bits=16 codec=1 channels=1 rate=48000", "a=rtpmap:98 L16/48000/1\n", false},
    };
    for (const Step& s : steps) {
        size_t fixes = count_of(log(), "[Fix Audio]");
        for (int i = 0; i < s.checks; ++i) {
            const std::vector<std::string>& set = s.sets[static_cast<size_t>(i) % s.sets.size()];
            if (!set.empty()) {
                std::vector<std::string> args{"set"};
                args.insert(args.end(), set.begin(), set.end());
                ctl(args);
            }
            // The register after the segment: the 2 s timer may check at any moment, and
            // must not see the new register under the old source selection.
            if (i == 0 && s.reg >= 0)
                unit.write_reg16(0x28, static_cast<uint16_t>(s.reg));
            check();
        }
        EXPECT_EQ(get("reported_format"), std::string(s.reported) + "\n") << s.what;
        EXPECT_EQ(sdp_exists() ? unit.read_file(kSdp) : "", s.sdp) << s.what;
        EXPECT_EQ(count_of(log(), "[Fix Audio]"), fixes + (s.applied ? 1 : 0)) << s.what << "\n" << log();
    }
    // The register was read only while audio_source_select was 256.
    EXPECT_EQ(count_of(log(), "FPGA ["), 3u) << log();
}

TEST(RegisterWindow, MissingDevMemEndsWithStatusZeroBeforeTheSegment)
{
    SimUnit unit("missing_devmem");
    ASSERT_EQ(unit.sh("umount /dev/mem && rm /dev/mem").status, 0);
    RunResult r = unit.run({bin_path("aucast")});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string log = unit.read_file(kLog);
    EXPECT_NE(log.find("] Error: /dev/mem does not exist\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("shmget"), std::string::npos) << log;
}
