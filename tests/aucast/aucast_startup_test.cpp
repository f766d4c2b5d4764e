// aucast start-up, log mode and command mailbox on a simulated unit.
#include "aucast_on_unit.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A unit with the control application's segment and a running aucast.
class RunningService : public ::testing::Test {
protected:
    SimUnit unit{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    void SetUp() override
    {
        ASSERT_EQ(unit.run({unitctl(), "create"}).status, 0);
        std::string why;
        ASSERT_TRUE(start_aucast(unit, &why)) << why;
    }

    std::string get(const std::string& field)
    {
        RunResult r = unit.run({unitctl(), "get", field});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
};

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_fd(int fd)
{
    std::string text;
    char buf[256];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

} // namespace

// The log is a hidden file: whoever starts the daemon by hand also reads why on stderr.
TEST(AucastStartup, MissingSegmentEndsWithStatusZero)
{
    SimUnit unit("missing_segment");
    RunResult r = unit.sh(bin_path("aucast") + " 2>/tmp/stderr");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string log = unit.read_file("/tmp/.print_aucast");
    EXPECT_NE(log.find("shmget failed :  ::: No such file or directory\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("sockRxOpen"), std::string::npos) << "went on past the segment";
    EXPECT_EQ(unit.read_file("/tmp/stderr"),
              "aucast: no configuration segment (key 1005): No such file or directory; the control application makes it\n");
}

// --version and --help answer on stdout with status 0 before anything is touched: no
// segment needed, no log, no status file; other arguments are ignored as before.
TEST(AucastStartup, AnswersVersionAndHelpBeforeTouchingAnything)
{
    struct Case {
        const char* args;
        const char* pattern;
    };
    for (Case c : {Case{"--version", "^aucast [0-9][A-Za-z0-9.+~]*\n$"},
                   Case{"extra --version --help", "^aucast [0-9][A-Za-z0-9.+~]*\n$"},
                   Case{"--help", "^usage: aucast.*/tmp/.print_aucast.*/var/run/aucast.status"}}) {
        SimUnit unit("info_option");
        RunResult r = unit.sh(bin_path("aucast") + " " + c.args + " 2>/tmp/stderr");
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.out;
        EXPECT_TRUE(search_text(r.out, c.pattern, {Syntax::Extended})) << c.args << ": " << r.out;
        EXPECT_EQ(unit.read_file("/tmp/stderr"), "") << c.args;
        EXPECT_EQ(file_size(unit.host_path("/tmp/.print_aucast")), -1) << c.args;
        EXPECT_EQ(file_size(unit.host_path("/var/run")), -1) << c.args;
    }
}

// The segment must hold the fields up to the tag's first byte; the tag's room beyond that
// is the control application's choice.
TEST(AucastStartup, SegmentSizeAtItsLowerBound)
{
    struct Case {
        int size;
        bool runs;
    };
    for (Case c : {Case{13000, false}, Case{13860, false}, Case{13861, true}}) {
        SimUnit unit("segment_" + std::to_string(c.size));
        ASSERT_EQ(unit.run({unitctl(), "create", "--size", std::to_string(c.size)}).status, 0);
        if (!c.runs) {
            RunResult r = unit.run({bin_path("aucast")});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(unit.read_file("/tmp/.print_aucast")
                          .find("shm segment too small : " + std::to_string(c.size) + " bytes, need 13861"),
                      std::string::npos) << c.size;
            continue;
        }
        std::string why;
        EXPECT_TRUE(start_aucast(unit, &why)) << c.size << ": " << why;
        RunResult r = unit.run({unitctl(), "add", "127.0.0.1", "5004", "5005", "RTSP"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(SimUnit::wait_for([&] { return aucast_log_has(unit, "add_decoder(i-0, n-1) 127.0.0.1:5004"); }, 2s))
            << unit.read_file("/tmp/.print_aucast");
    }
}

// Another program holds the intake port: the service cannot receive frames and ends.
TEST(AucastStartup, IntakePortTakenEndsWithStatusOne)
{
    SimUnit unit("intake_taken");
    ASSERT_EQ(unit.run({unitctl(), "create"}).status, 0);
    unit.spawn({bin_path("udpsink"), "18005"}, "udpsink.out");
    ASSERT_TRUE(SimUnit::wait_for([&] { return unit.run({"/bin/cat", "/proc/net/udp"}).out.find(":4655 ") != std::string::npos; }, 5s));
    RunResult r = unit.run({bin_path("aucast")});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string log = aucast_log(unit);
    EXPECT_NE(log.find("] fail to sockRxOpen for pcmtap\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Audio]"), std::string::npos) << "went on past the intake socket";
}

TEST(AucastStartup, ScreenModeFollowsTheProgramName)
{
    SimUnit unit("screen_mode");
    RunResult r = unit.sh("ln -s " + bin_path("aucast") + " /tmp/aucast_to_screen && /tmp/aucast_to_screen");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("shmget failed :  ::: "), std::string::npos) << r.out;
    // No time stamp in screen mode, and nothing written to the log file.
    EXPECT_EQ(r.out.rfind("shmget", 0), 0u) << r.out;
    EXPECT_EQ(unit.read_file("/tmp/.print_aucast"), "");
}

TEST(AucastStartup, ClosedStandardDescriptorsAreNotReusedForSockets)
{
    SimUnit unit("closed_fds");
    ASSERT_EQ(unit.run({unitctl(), "create"}).status, 0);
    unit.sh(bin_path("aucast") + " <&- >&- 2>&- &");
    // Looked at once it serves, and all at once: on its way there (the loader's files, under
    // the emulator) and on its way out the descriptors pass through states of their own.
    ASSERT_TRUE(SimUnit::wait_for([&] { return aucast_log_has(unit, "[Audio] "); }, 10s)) << aucast_log(unit);
    RunResult r = unit.sh("p=$(pidof aucast) && ls -l /proc/$p/fd/ && kill -0 $p");
    ASSERT_EQ(r.status, 0) << r.out << aucast_log(unit);
    EXPECT_TRUE(search_text(r.out, " 0 -> /dev/null\n")) << r.out;
    EXPECT_TRUE(search_text(r.out, " [3-9] -> socket:")) << r.out;
}

// Whatever was planted at the log paths in /tmp, aucast neither waits on it nor writes into it
// nor lets its lines go where another user reads them: it serves, its log is a fresh file of
// its own, and the planted object keeps its content.
TEST(AucastStartup, PlantedLogPathsAreReplacedNeverUsed)
{
    enum class Plant { Fifo, ForeignFile, HardLink, Symlink, Directory };
    struct Case {
        const char* name;
        Plant plant;
        bool at_bak; // the backup's path, reached by the first line's rotation
    };
    const Case cases[] = {
        {"fifo_log", Plant::Fifo, false},         {"fifo_bak", Plant::Fifo, true},
        {"foreign_log", Plant::ForeignFile, false}, {"hardlink_bak", Plant::HardLink, true},
        {"symlink_log", Plant::Symlink, false},   {"directory_log", Plant::Directory, false},
    };
    const std::string secret = "not the service's\n";
    const std::string full_log(9000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit(std::string("planted_") + c.name);
        ASSERT_EQ(unit.run({unitctl(), "create"}).status, 0);
        const std::string log = unit.host_path(kAucastLogPath);
        const std::string at = c.at_bak ? log + ".bak" : log;
        const std::string victim = unit.host_path("/tmp/victim");
        if (c.at_bak)
            write_text(log, full_log);
        int held = -1; // the foreign file stays open here, to be looked at once its name is gone
        switch (c.plant) {
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            break;
        case Plant::ForeignFile:
            write_text(at, secret);
            ASSERT_EQ(chown(at.c_str(), 4321, 4321), 0);
            ASSERT_EQ(chmod(at.c_str(), 0666), 0);
            held = open(at.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            break;
        case Plant::HardLink:
            write_text(victim, secret);
            ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
            break;
        case Plant::Symlink:
            write_text(victim, secret);
            ASSERT_EQ(symlink("/tmp/victim", at.c_str()), 0);
            break;
        case Plant::Directory:
            ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
            break;
        }

        unit.spawn({bin_path("aucast")}, "aucast.out");
        // It serves: the start-up message is posted and a command is acknowledged.
        RunResult r = unit.run({unitctl(), "mbx", "--wait", "5000"});
        EXPECT_EQ(r.out, "type=3 len=4 code=25\n");
        r = unit.run({unitctl(), "check", "--timeout", "5000"});
        EXPECT_EQ(r.status, 0) << r.out;

        struct stat st;
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        if (c.plant == Plant::Directory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(unit.run({"/bin/ls", "-A", kAucastLogPath}).out, "");
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
            << std::oct << st.st_mode << std::dec << " uid " << st.st_uid << " links " << st.st_nlink;
        std::string now = unit.read_file(c.at_bak ? std::string(kAucastLogPath) + ".bak" : kAucastLogPath);
        EXPECT_EQ(now.find(secret), std::string::npos);
        if (c.at_bak) {
            EXPECT_EQ(now, full_log) << "the backup holds the rotated log";
        } else {
            EXPECT_NE(now.find("RX-127.0.0.1:18005"), std::string::npos) << now;
        }
        if (held >= 0) {
            EXPECT_EQ(read_fd(held), secret);
            close(held);
        }
        if (c.plant == Plant::HardLink || c.plant == Plant::Symlink) {
            EXPECT_EQ(unit.read_file("/tmp/victim"), secret);
        }
    }
}

TEST_F(RunningService, PostsTheStartUpMessageOnQueueThree)
{
    RunResult r = unit.run({unitctl(), "mbx", "--wait", "2000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "type=3 len=4 code=25\n");
}

TEST_F(RunningService, AcknowledgesEveryCommandCode)
{
    for (int code : {0, 1, 2, 3, 4, 5, 6, 99}) {
        RunResult r = unit.run({unitctl(), "cmd", std::to_string(code), "--timeout", "5000"});
        EXPECT_EQ(r.status, 0) << "code " << code << ": " << r.out;
        EXPECT_EQ(get("cmd_flag"), "0\n");
        // One 100 ms select bounds the wait. The poster's own measure of it leaves out the
        // tool's start, which under the emulator on a busy machine alone can take a second.
        long took = -1;
        sscanf(r.out.c_str(), "command %*d acknowledged in %ld ms", &took);
        EXPECT_GE(took, 0) << r.out;
        EXPECT_LT(took, 1000) << "code " << code;
    }
}

TEST_F(RunningService, LeavesAFlagOtherThanOneAlone)
{
    ASSERT_EQ(unit.run({unitctl(), "set", "cmd_code=4", "cmd_flag=2"}).status, 0);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(get("cmd_flag"), "2\n");
}

// A daemon that died says why by itself: how it ended stays beside its output, with its core
// file where the machine writes one (the unit's folder is its working directory).
TEST_F(RunningService, ADeadDaemonLeavesItsEndAndItsCore)
{
    int pid = aucast_pid(unit);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(aucast_end(unit), "") << "still running";
    // A signal whose default is a core dump and that no sanitizer takes for a finding of its own.
    ASSERT_EQ(unit.sh("kill -QUIT " + std::to_string(pid)).status, 0);
    std::string end;
    ASSERT_TRUE(SimUnit::wait_for([&] { return !(end = aucast_end(unit)).empty(); }, 10s));
    EXPECT_EQ(end.rfind("signal 3 (Quit)", 0), 0u) << end;
#ifndef SANITIZED_DAEMONS
    // Only where the hard limit and the kernel's pattern let a core be written in place (a
    // sanitized daemon turns its own cores off).
    RunResult limit = unit.sh("ulimit -H -c; cat /proc/sys/kernel/core_pattern");
    if (limit.out.rfind("0\n", 0) != 0 && limit.out.find("\ncore") != std::string::npos) {
        EXPECT_NE(end.find(", core file "), std::string::npos) << end << "\n" << limit.out;
    }
#endif
}
