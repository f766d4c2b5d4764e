// panelutil on a simulated unit against the display board stand-in (panelboard) on a
// pseudo-terminal: upgrades, the firmware directory and the USB stick, a silent or faulty
// board, the options, the log file and syslog.
#include "sim_harness.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kDev = "/tmp/ttyPANEL";
const char* const kLog = "/tmp/panel.log";

const std::string kHelp = "Usage: panelutil [opts] command [args]\n"
                          "Options:\n"
                          "\t-v\t\t - Increase program verbosity\n"
                          "\t-q\t\t - Run program silently\n"
                          "\t-l <log>\t - Log to log file\n"
                          "\t-d <dev>\t - Device port to use for communication\n"
                          "\t-t\t\t - Track and print time taken for operation\n"
                          "\t-h\t\t - Display this help information\n"
                          "Commands:\n"
                          "\tXmega-Upgrade <file>\t\t\t - Upgrade XMEGA firmware using <file>\n"
                          "\tXmega-Check <path>\t\t\t - Check firmware version against firmware in <dir>\n";

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string random_image(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string host_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The simulated unit of this test program, with the display board stand-in on its line and
// fixture mount and umount commands first in PATH: the USB stick is the unit's directory
// /tmp/stick when there is one, mounted with the options given (or the defaults, as mount
// does), and the options the kernel then shows for it go to /tmp/mount.flags. The first test that needs the unit names it after its suite,
// so that runs of this program side by side (by filter) each have their own.
class Panel {
public:
    static Panel& get()
    {
        static std::unique_ptr<Panel> panel;
        if (!panel)
            panel = std::make_unique<Panel>(
                std::string("panel_") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
        return *panel;
    }

    explicit Panel(const std::string& name)
        : unit(name)
    {
        const std::string bin = unit.host_path("/tmp/fixture-bin");
        std::filesystem::create_directories(bin);
        write_host_file(bin + "/mount", "#!/bin/sh\n"
                                        "opts=defaults\n"
                                        "if [ \"$1\" = -o ]; then opts=$2; shift 2; fi\n"
                                        "echo \"mount $*\" >> /tmp/mount.calls\n"
                                        "[ \"$*\" = \"/dev/sda1 /tmp/usbmnt\" ] || exit 1\n"
                                        "[ -d /tmp/stick ] || { echo 'mount: /dev/sda1: no medium found' >&2; exit 32; }\n"
                                        "if grep -q ' /tmp/usbmnt ' /proc/mounts; then\n"
                                        "  echo 'mount: /tmp/usbmnt: /dev/sda1 already mounted or mount point busy.' >&2\n"
                                        "  exit 32\n"
                                        "fi\n"
                                        "/bin/mount --bind /tmp/stick /tmp/usbmnt || exit 32\n"
                                        "/bin/mount -o \"remount,bind,$opts\" /tmp/usbmnt || { /bin/umount /tmp/usbmnt; exit 32; }\n"
                                        "grep ' /tmp/usbmnt ' /proc/mounts | cut -d' ' -f4 > /tmp/mount.flags\n");
        write_host_file(bin + "/umount", "#!/bin/sh\n"
                                         "echo \"umount $*\" >> /tmp/mount.calls\n"
                                         "exec /bin/umount \"$@\"\n");
        for (const char* f : {"/mount", "/umount"})
            std::filesystem::permissions(bin + f, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                                                      | std::filesystem::perms::group_exec);
    }

    // A board with these options, with fresh files, and the unit's fixtures cleared.
    void board(const std::vector<std::string>& options = {})
    {
        RunResult r = unit.sh("if [ -f /tmp/board.pid ]; then pid=$(cat /tmp/board.pid); kill $pid; "
                              "while kill -0 $pid 2>/dev/null; do sleep 0.01; done; fi; "
                              "if grep -q ' /tmp/usbmnt ' /proc/mounts; then umount /tmp/usbmnt; fi; "
                              "rm -rf /tmp/board.* /tmp/fw /tmp/fifo /tmp/fw.bin /tmp/stick /tmp/usbmnt /tmp/elsewhere /tmp/mount.calls /tmp/mount.flags " + std::string(kLog));
        if (r.status != 0)
            ADD_FAILURE() << r.out;
        std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ > /tmp/board.pid; exec \"$0\" \"$@\"",
                                      bin_path("panelboard"), "--link", kDev, "--trace", "/tmp/board.trace",
                                      "--summary", "/tmp/board.summary", "--image", "/tmp/board.bin"};
        argv.insert(argv.end(), options.begin(), options.end());
        const std::string out_name = "board" + std::to_string(++boards_) + ".out";
        unit.spawn(argv, out_name);
        std::string first;
        bool up = SimUnit::wait_for([&] {
            std::ifstream in(unit.dir() + "/" + out_name);
            return static_cast<bool>(std::getline(in, first)) && first.rfind("/dev/", 0) == 0 && in.good();
        }, 5s);
        if (!up)
            ADD_FAILURE() << "the board stand-in did not start: " << first;
        pts = first;
    }

    // panelutil with the given arguments.
    RunResult run(const std::vector<std::string>& args, int timeout_ms = 30000)
    {
        std::vector<std::string> argv{"/usr/bin/env", "PATH=/tmp/fixture-bin:/usr/bin:/bin", bin_path("panelutil")};
        argv.insert(argv.end(), args.begin(), args.end());
        return unit.run(argv, timeout_ms);
    }

    // A firmware directory inside the unit; no image when bin is empty.
    void firmware_dir(const std::string& dir, const std::string& ver, const std::string& bin = "")
    {
        std::filesystem::create_directories(unit.host_path(dir));
        write_host_file(unit.host_path(dir + "/firmware.ver"), ver);
        if (!bin.empty())
            write_host_file(unit.host_path(dir + "/firmware.bin"), bin);
    }

    std::string summary(const std::string& key) const
    {
        std::string text = "\n" + unit.read_file("/tmp/board.summary");
        size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos)
            return "";
        at += key.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    }
    std::string trace() const { return unit.read_file("/tmp/board.trace"); }
    std::string log() const { return unit.read_file(kLog); }
    std::string line_settings() { return unit.run({"/usr/bin/stty", "-g", "-F", pts}).out; }
    bool stick_mounted() { return has(unit.run({"/bin/cat", "/proc/mounts"}).out, " /tmp/usbmnt "); }

    SimUnit unit;
    std::string pts;

private:
    int boards_ = 0;
};

} // namespace

// A full 64 KiB image: the board ends up with the same bytes and a CRC that matches the one
// announced; the line has the settings it had before.
TEST(PanelUpgrade, FullImageReachesTheBoard)
{
    Panel& p = Panel::get();
    p.board();
    const std::string image = random_image(65536, 10);
    write_host_file(p.unit.host_path("/tmp/fw.bin"), image);
    std::string before = p.line_settings();
    RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xu", "/tmp/fw.bin"});
    EXPECT_EQ(r.status, 0) << r.out << p.log();
    EXPECT_EQ(p.unit.read_file("/tmp/board.bin"), image);
    EXPECT_EQ(p.summary("crc_match"), "yes");
    EXPECT_EQ(p.summary("cmd_0x12"), "705");
    EXPECT_EQ(p.summary("bad_trailers"), "0");
    EXPECT_EQ(p.summary("disconnects"), "1");
    EXPECT_TRUE(has(p.log(), "XMEGA upgraded successfully\n")) << p.log();
    EXPECT_EQ(p.line_settings(), before);
}

// Data frames the board does not answer restart the pass, three times at most; the board
// does not answer the finish command: the upgrade still stands.
TEST(PanelUpgrade, FailedPagesAndFinish)
{
    struct Case {
        const char* name;
        std::vector<std::string> board;
        int status;
        size_t page_errors;
        bool aborted;
        const char* starts;
    };
    // A 200-byte image is three data frames a pass: the second of each pass goes unanswered.
    const Case cases[] = {
        {"three_failures", {"--drop", "0x12:2", "--drop", "0x12:4", "--drop", "0x12:6"}, 0, 3, false, "4"},
        {"four_failures", {"--drop", "0x12:2", "--drop", "0x12:4", "--drop", "0x12:6", "--drop", "0x12:8"}, 255, 4,
         true, "4"},
        {"silent_finish", {"--drop", "0x13:*"}, 0, 0, false, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel& p = Panel::get();
        p.board(c.board);
        const std::string image = random_image(200, 20);
        write_host_file(p.unit.host_path("/tmp/fw.bin"), image);
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xu", "/tmp/fw.bin"});
        std::string log = p.log();
        EXPECT_EQ(r.status, c.status) << r.out << log;
        EXPECT_EQ(count_of(log, "Error programming XMEGA firmware page\n"), c.page_errors) << log;
        EXPECT_EQ(has(log, "Too many upgrade failures, aborting\n"), c.aborted) << log;
        EXPECT_EQ(has(log, "XMEGA upgraded successfully\n"), !c.aborted) << log;
        EXPECT_EQ(p.summary("starts"), c.starts);
        // Every pass announces the same CRC.
        std::string trace = p.trace();
        size_t first = trace.find("12 34 11 00 02 ");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(count_of(trace, trace.substr(first, 21)), count_of(trace, "12 34 11 "));
        if (!c.aborted) {
            EXPECT_EQ(p.unit.read_file("/tmp/board.bin"), c.board[1] == "0x13:*" ? "" : image);
            EXPECT_EQ(p.summary("data_bytes"), "200");
        }
        if (c.board[1] == "0x13:*") {
            EXPECT_EQ(p.summary("cmd_0x13"), "3");
        } else if (!c.aborted) {
            EXPECT_EQ(p.summary("crc_match"), "yes");
        } else {
            EXPECT_EQ(p.summary("cmd_0x13"), "");
        }
    }
}

// The board takes 1.8 s to answer the start of an upgrade (it erases its flash first): that
// is inside the start command's 3 s, so the start goes out once and the upgrade stands.
TEST(PanelUpgrade, SlowStartIsWaitedFor)
{
    Panel& p = Panel::get();
    p.board({"--delay-cmd", "0x11:1800"});
    const std::string image = random_image(300, 35);
    write_host_file(p.unit.host_path("/tmp/fw.bin"), image);
    auto t0 = Clock::now();
    RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xu", "/tmp/fw.bin"});
    auto took = Clock::now() - t0;
    std::string log = p.log();
    EXPECT_EQ(r.status, 0) << r.out << log;
    EXPECT_EQ(p.summary("cmd_0x11"), "1") << log;
    EXPECT_FALSE(has(log, "Error programming XMEGA firmware page\n")) << log;
    EXPECT_TRUE(has(log, "XMEGA upgraded successfully\n")) << log;
    EXPECT_TRUE(p.unit.read_file("/tmp/board.bin") == image) << "the board holds the image";
    EXPECT_EQ(p.summary("crc_match"), "yes");
    EXPECT_GE(took, 1800ms);
}

// The board hangs up in the middle of an upgrade: the failure is reported, without waiting
// out every time-out on a line that is gone.
TEST(PanelUpgrade, HangUpMidwayFails)
{
    Panel& p = Panel::get();
    p.board({"--hangup", "0x12:1"});
    write_host_file(p.unit.host_path("/tmp/fw.bin"), random_image(500, 30));
    auto t0 = Clock::now();
    RunResult r = p.run({"-d", kDev, "-l", kLog, "xu", "/tmp/fw.bin"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(p.log(), "Error programming XMEGA firmware page\nFailed to start XMEGA upgrade\n");
    EXPECT_LT(Clock::now() - t0, 5s);
}

// What is no image never reaches the board, from a file or from a directory: the start
// frame of an empty one would wipe the display with a CRC the board accepts. A FIFO is
// opened without waiting for a writer. An image beyond the flash's size still goes whole.
TEST(PanelUpgrade, OnlyRealImagesAreSent)
{
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int status;
        const char* log;
    };
    const Case cases[] = {
        {"empty_file", {"xu", "/tmp/fw/empty.bin"}, 1, "Unable to read XMEGA firmware file\n"},
        {"fifo", {"xu", "/tmp/fw/pipe"}, 1, "Unable to read XMEGA firmware file\n"},
        {"directory", {"xu", "/tmp/fw"}, 1, "Unable to read XMEGA firmware file\n"},
        {"empty_in_directory", {"xc", "/tmp/fw"}, 1, "Upgrading to: 6.0\nUnable to read XMEGA firmware file\n"},
        {"fifo_in_directory", {"xc", "/tmp/fifo"}, 1, "Upgrading to: 6.0\nUnable to read XMEGA firmware file\n"},
        {"beyond_the_flash", {"xu", "/tmp/fw/big.bin"}, 0, nullptr},
    };
    const std::string big = random_image(70000, 25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel& p = Panel::get();
        p.board();
        p.firmware_dir("/tmp/fw", "6.0");
        write_host_file(p.unit.host_path("/tmp/fw/firmware.bin"), "");
        write_host_file(p.unit.host_path("/tmp/fw/empty.bin"), "");
        write_host_file(p.unit.host_path("/tmp/fw/big.bin"), big);
        p.firmware_dir("/tmp/fifo", "6.0");
        RunResult made = p.unit.sh("mkfifo /tmp/fw/pipe /tmp/fifo/firmware.bin");
        ASSERT_EQ(made.status, 0) << made.out;
        std::vector<std::string> args{"-v", "-d", kDev, "-l", kLog};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = p.run(args, 10000);
        std::string log = p.log();
        EXPECT_EQ(r.status, c.status) << r.out << log;
        if (c.log) {
            EXPECT_EQ(log, c.log);
            EXPECT_EQ(p.summary("cmd_0x11"), "");
            EXPECT_EQ(p.summary("cmd_0x13"), "");
        } else {
            EXPECT_TRUE(has(log, "XMEGA upgraded successfully\n")) << log;
            EXPECT_EQ(p.unit.read_file("/tmp/board.bin"), big);
            EXPECT_EQ(p.summary("cmd_0x12"), "753");
            EXPECT_EQ(p.summary("crc_match"), "yes");
        }
    }
}

// No answer at all: nine link checks (about 9 s), exit status 1, nothing else sent, and the
// line, here standard input and output as without -d, gets its settings back.
TEST(PanelSilentDisplay, GivesUpAndRestoresTheLine)
{
    Panel& p = Panel::get();
    p.board({"--silent"});
    p.firmware_dir("/tmp/fw", "5.7");
    std::string before = p.line_settings();
    auto t0 = Clock::now();
    RunResult r = p.unit.sh(bin_path("panelutil") + " -t -v -l " + kLog + " xc /tmp/fw <" + p.pts + " >" + p.pts,
                            30000);
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_GE(took, 8500ms);
    EXPECT_LT(took, 20s);
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += "12 34 00 00 00 00 00\n";
    EXPECT_EQ(p.trace(), nine);
    EXPECT_EQ(p.line_settings(), before);
    EXPECT_EQ(p.log(), "") << "no time is reported on this path";
}

// Replies in two pieces, slow replies and replies longer than asked for are understood:
// the board's own version is found and no upgrade is started.
TEST(PanelCheck, OddRepliesStillReadTheVersion)
{
    const std::vector<std::string> boards[] = {
        {"--split", "150"}, // 12 34 10 00 07 05 | 07 ...
        {"--delay", "400"},
        {"--extra", "20"},
    };
    for (const auto& board : boards) {
        SCOPED_TRACE(board[0]);
        Panel& p = Panel::get();
        p.board(board);
        p.firmware_dir("/tmp/fw", "5.7", "never sent");
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(p.log(), "Firmware up-to-date: 5.7\n");
        EXPECT_EQ(p.summary("starts"), "0");
    }
}

// The directory's version against the board's (5.7, or 5.0 for the case that says so).
TEST(PanelCheck, VersionFiles)
{
    struct Case {
        const char* name;
        const char* board_version;
        const char* ver;
        const char* message;
    };
    const Case cases[] = {
        {"same", "5.7", "5.7\n", "Firmware up-to-date: 5.7\n"},
        {"older", "5.7", "5.3\n", "Upgrading to: 5.3\n"},
        {"newer", "5.7", "6.0\n", "Upgrading to: 6.0\n"},
        {"no_dot", "5.7", "5\n", "Upgrading to: 5.0\n"},
        {"no_dot_same", "5.0", "5", "Firmware up-to-date: 5.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel& p = Panel::get();
        p.board({"--version", c.board_version});
        const std::string image = random_image(300, 40);
        p.firmware_dir("/tmp/fw", c.ver, image);
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::string log = p.log();
        EXPECT_EQ(log.rfind(c.message, 0), 0u) << log;
        bool upgrade = has(c.message, "Upgrading");
        EXPECT_EQ(p.unit.read_file("/tmp/board.bin"), upgrade ? image : "");
        EXPECT_EQ(has(log, "XMEGA upgraded successfully\n"), upgrade) << log;
        // The stick is tried only when the directory has nothing newer.
        EXPECT_EQ(p.unit.read_file("/tmp/mount.calls"), upgrade ? "" : "mount /dev/sda1 /tmp/usbmnt\n");
    }
}

// The directory has the board's version: the USB stick is tried, and its firmware is
// used when its version differs.
TEST(PanelCheck, UsbStick)
{
    struct Case {
        const char* name;
        const char* stick_ver; // no stick when null
        bool dir_given;
        const char* message;
        const char* calls;
        bool mounted_after;
    };
    const Case cases[] = {
        {"absent", nullptr, true, "Firmware up-to-date: 5.7\n", "mount /dev/sda1 /tmp/usbmnt\n", false},
        {"same_version", "5.7", true, "Firmware up-to-date: 5.7\n",
         "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n", false},
        {"other_version", "6.1", true, "Upgrading to: 6.1\n",
         "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n", false},
        {"no_directory_word", "4.2", false, "Upgrading to: 4.2\n",
         "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel& p = Panel::get();
        p.board();
        p.firmware_dir("/tmp/fw", "5.7", random_image(100, 50));
        const std::string stick_image = random_image(400, 51);
        if (c.stick_ver)
            p.firmware_dir("/tmp/stick", c.stick_ver, stick_image);
        std::vector<std::string> args{"-v", "-d", kDev, "-l", kLog, "xc"};
        if (c.dir_given)
            args.push_back("/tmp/fw");
        RunResult r = p.run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        std::string log = p.log();
        EXPECT_EQ(log.rfind(c.message, 0), 0u) << log;
        EXPECT_EQ(p.unit.read_file("/tmp/mount.calls"), c.calls);
        EXPECT_EQ(p.stick_mounted(), c.mounted_after);
        if (has(c.message, "Upgrading")) {
            EXPECT_EQ(p.unit.read_file("/tmp/board.bin"), stick_image);
        }
    }
}

// The stick is mounted read-only, and nothing on it is run as its owner, run at all or opened
// as a device: a set-user-id program on it is no way up for a local user while it is there.
TEST(PanelCheck, StickIsMountedReadOnlyNosuidNodevNoexec)
{
    Panel& p = Panel::get();
    p.board();
    p.firmware_dir("/tmp/fw", "5.7");
    p.firmware_dir("/tmp/stick", "5.7");
    RunResult planted = p.unit.sh("cp /bin/true /tmp/stick/rootshell && chmod 4755 /tmp/stick/rootshell");
    ASSERT_EQ(planted.status, 0) << planted.out;
    RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(p.unit.read_file("/tmp/mount.calls"), "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n");
    std::string shown = p.unit.read_file("/tmp/mount.flags");
    if (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    const std::vector<std::string> flags = split(shown, ',');
    for (const char* want : {"ro", "nosuid", "nodev", "noexec"})
        EXPECT_NE(std::find(flags.begin(), flags.end(), want), flags.end()) << want << " missing from " << shown;
}

// What stands at a version file's name, in the directory or on the stick, is read only when it
// is a regular file: a FIFO does not hang the tool, and neither it nor a directory is taken
// for a version. The line names the file, and no upgrade starts.
TEST(PanelCheck, VersionFilesThatAreNoRegularFiles)
{
    struct Case {
        const char* name;
        const char* plant;
        const char* log;
        const char* calls;
    };
    const Case cases[] = {
        {"fifo_in_directory", "rm /tmp/fw/firmware.ver && mkfifo /tmp/fw/firmware.ver",
         "Unable to read XMEGA firmware version file /tmp/fw/firmware.ver\n", ""},
        {"directory_in_directory", "rm /tmp/fw/firmware.ver && mkdir /tmp/fw/firmware.ver",
         "Unable to read XMEGA firmware version file /tmp/fw/firmware.ver\n", ""},
        {"fifo_on_the_stick", "mkdir /tmp/stick && mkfifo /tmp/stick/firmware.ver",
         "Unable to read XMEGA firmware version file /tmp/usbmnt/firmware.ver\n",
         "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel& p = Panel::get();
        p.board();
        p.firmware_dir("/tmp/fw", "5.7", random_image(100, 55));
        RunResult planted = p.unit.sh(c.plant);
        ASSERT_EQ(planted.status, 0) << planted.out;
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"}, 10000);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(p.log(), c.log);
        EXPECT_EQ(p.summary("starts"), "0");
        EXPECT_EQ(p.summary("cmd_0x11"), "");
        EXPECT_EQ(p.unit.read_file("/tmp/mount.calls"), c.calls);
        EXPECT_FALSE(p.stick_mounted());
    }
}

// A stick with the board's own firmware is released after the check, so that the same
// stick, later holding a newer firmware, is searched again and used.
TEST(PanelCheck, StickSearchedAgainAfterAnUpToDateCheck)
{
    Panel& p = Panel::get();
    p.board();
    p.firmware_dir("/tmp/fw", "5.7");
    p.firmware_dir("/tmp/stick", "5.7", random_image(100, 52));
    const std::vector<std::string> args{"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"};
    RunResult r = p.run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(p.log(), "Firmware up-to-date: 5.7\n");
    EXPECT_FALSE(p.stick_mounted());

    const std::string image = random_image(400, 53);
    p.firmware_dir("/tmp/stick", "5.8", image);
    r = p.run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(p.log().rfind("Upgrading to: 5.8\n", 0), 0u) << p.log();
    EXPECT_TRUE(p.unit.read_file("/tmp/board.bin") == image) << "the stick's image reached the board";
    EXPECT_FALSE(p.stick_mounted());
    EXPECT_EQ(p.unit.read_file("/tmp/mount.calls"), "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n"
                                                     "mount /dev/sda1 /tmp/usbmnt\numount /tmp/usbmnt\n");

    // The fixture refuses a second mount on a busy mount point, as mount does.
    ASSERT_EQ(p.unit.sh("PATH=/tmp/fixture-bin:$PATH; mount /dev/sda1 /tmp/usbmnt").status, 0);
    RunResult again = p.unit.sh("PATH=/tmp/fixture-bin:$PATH; mount /dev/sda1 /tmp/usbmnt");
    EXPECT_EQ(again.status, 32) << again.out;
    EXPECT_EQ(p.unit.sh("umount /tmp/usbmnt").status, 0);
}

// A mount point that someone else put there, a link or a directory not of root's, is not
// mounted on: the stick is not searched, and the link's target stays as it was.
TEST(PanelCheck, PlantedMountPointIsNotUsed)
{
    const char* const plants[] = {
        "mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/usbmnt",
        "mkdir /tmp/elsewhere /tmp/usbmnt && chown 1000:1000 /tmp/usbmnt",
    };
    for (const char* plant : plants) {
        SCOPED_TRACE(plant);
        Panel& p = Panel::get();
        p.board();
        p.firmware_dir("/tmp/fw", "5.7");
        p.firmware_dir("/tmp/stick", "6.1", random_image(400, 54));
        RunResult planted = p.unit.sh(plant);
        ASSERT_EQ(planted.status, 0) << planted.out;
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(p.log(), "/tmp/usbmnt is not a directory of root's: the USB stick is not searched\n"
                           "Firmware up-to-date: 5.7\n");
        EXPECT_EQ(p.unit.read_file("/tmp/mount.calls"), "");
        EXPECT_FALSE(p.stick_mounted());
        EXPECT_EQ(p.unit.run({"/bin/ls", "-A", "/tmp/elsewhere"}).out, "");
    }
}

TEST(PanelCommandLine, HelpLeavesTheLineAlone)
{
    Panel& p = Panel::get();
    p.board();
    std::string before = p.line_settings();
    RunResult r = p.run({"-d", kDev, "-h", "xc", "/tmp/fw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(p.summary("frames"), "0");
    EXPECT_EQ(p.line_settings(), before);
}

TEST(PanelCommandLine, UsageErrorsPrintTheHelp)
{
    Panel& p = Panel::get();
    p.board();
    const std::vector<std::string> cases[] = {
        {"-x", "xc", "/tmp/fw"}, {"xc", "-d"}, {"-d"}, {}, {"-v", "-q"}, {"-d", kDev, "xmega-frobnicate"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args)
            shown += a + " ";
        RunResult r = p.run(args);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, kHelp) << shown;
    }
    EXPECT_EQ(p.summary("frames"), "0");
}

// Commands in any case; the board keeps serving one run after the other.
TEST(PanelCommandLine, CommandWordsIgnoreCase)
{
    Panel& p = Panel::get();
    p.board();
    p.firmware_dir("/tmp/fw", "5.7");
    write_host_file(p.unit.host_path("/tmp/fw.bin"), random_image(150, 60));
    for (const char* word : {"xc", "XC", "Xmega-Check", "xmega-check", "XMEGA-CHECK"}) {
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, word, "/tmp/fw"});
        EXPECT_EQ(r.status, 0) << word << r.out;
        EXPECT_EQ(p.log(), "Firmware up-to-date: 5.7\n") << word;
    }
    for (const char* word : {"xu", "XU", "Xmega-Upgrade", "xmega-upgrade"}) {
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, word, "/tmp/fw.bin"});
        EXPECT_EQ(r.status, 0) << word << r.out;
        EXPECT_TRUE(has(p.log(), "XMEGA upgraded successfully\n")) << word << p.log();
    }
    EXPECT_EQ(p.summary("finishes"), "4");
    // A missing image file is a failure, told only by the status.
    RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xu", "/tmp/none.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(p.log(), "");
    EXPECT_EQ(p.run({"-d", "/tmp/no-such-line", "xc", "/tmp/fw"}).status, 1);
}

// -q and -v in the order given, -v capped at 3; the log file is emptied first. The
// directory names a version without an image: one message of each level.
TEST(PanelCommandLine, LogLevels)
{
    Panel& p = Panel::get();
    p.board();
    p.firmware_dir("/tmp/fw", "9.9");
    struct Case {
        std::vector<std::string> opts;
        int level;
    };
    const Case cases[] = {
        {{}, 1}, {{"-q"}, 0}, {{"-v"}, 2}, {{"-v", "-v"}, 3}, {{"-v", "-v", "-v", "-v"}, 3},
        {{"-q", "-v"}, 1}, {{"-v", "-v", "-q"}, 0},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.opts)
            shown += a + " ";
        write_host_file(p.unit.host_path(kLog), "left over\n");
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
        RunResult r = p.run(args);
        EXPECT_EQ(r.status, 1) << shown << r.out;
        std::string log = p.log();
        EXPECT_FALSE(has(log, "left over")) << shown;
        EXPECT_EQ(has(log, "Unable to read XMEGA firmware file\n"), c.level >= 1) << shown << log;
        EXPECT_EQ(has(log, "Upgrading to: 9.9\n"), c.level >= 2) << shown << log;
        EXPECT_EQ(has(log, "Send: 0x12 0x34 0x00 0x00 0x00 0x00 0x00 \n"), c.level >= 3) << shown << log;
        EXPECT_EQ(has(log, "Receive: 0x12 0x34 0x10 0x00 0x07 0x05 0x07 "), c.level >= 3) << shown << log;
    }
}

TEST(PanelCommandLine, TotalTime)
{
    Panel& p = Panel::get();
    p.board({"--delay", "150"});
    p.firmware_dir("/tmp/fw", "5.7");
    RunResult r = p.run({"-t", "-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string log = p.log();
    TextMatch m = search_text(log, "Total time: (\\d+\\.\\d)s\n$");
    ASSERT_TRUE(m) << log;
    // Four exchanges of 150 ms at least.
    EXPECT_GE(std::stod(m[1]), 0.5) << log;
}

// Without -l the messages go to syslog as panelutil, with its process id, at LOG_INFO of
// LOG_USER.
TEST(PanelCommandLine, SyslogWithoutLogFile)
{
    Panel& p = Panel::get();
    p.board();
    p.firmware_dir("/tmp/fw", "5.7");
    p.unit.spawn({bin_path("logsink"), "/dev/log"}, "syslog.out");
    const std::string sink_out = p.unit.dir() + "/syslog.out";
    ASSERT_TRUE(SimUnit::wait_for([&] { return has(host_text(sink_out), "ready"); }, 5s));
    RunResult r = p.run({"-v", "-d", kDev, "xc", "/tmp/fw"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string got;
    bool seen = SimUnit::wait_for([&] { return has(got = host_text(sink_out), "Firmware up-to-date: 5.7"); }, 5s);
    EXPECT_TRUE(seen) << got;
    EXPECT_TRUE(search_text(got, "<14>.*panelutil\\[[0-9]+\\]: Firmware up-to-date: 5.7"))
        << got;
}

// The board's faults during a check against its own version: the exit status, the time
// the retries cost (a time-out is a second, three sends per exchange), the frames the
// board saw, and the line's settings afterwards. Without an answer to the read-out of the
// versions the board counts as 0.0 and an upgrade is wanted, which finds no image.
TEST(PanelFaults, StatusTimeAndLine)
{
    struct Case {
        const char* name;
        std::vector<std::string> board;
        int status;
        std::chrono::milliseconds at_least, below;
        const char* log;
        size_t frames; // frames the board saw, the end of the connection (0x02) included
        bool line_left; // the board keeps its end open: the settings can be read after
    };
    const Case cases[] = {
        {"no_reply_to_first_link_check", {"--drop", "0x00:1"}, 0, 900ms, 2500ms, "Firmware up-to-date: 5.7\n", 5, true},
        {"versions_never_answered", {"--drop", "0x10:*"}, 1, 2900ms, 4500ms, "Upgrading to: 5.7\nUnable to read XMEGA firmware file\n", 6, true},
        {"foreign_reply_once", {"--foreign", "0x10:1"}, 0, 900ms, 2500ms, "Firmware up-to-date: 5.7\n", 5, true},
        {"reply_in_pieces", {"--split", "300"}, 0, 800ms, 3000ms, "Firmware up-to-date: 5.7\n", 4, true},
        {"slow_replies", {"--delay", "800"}, 0, 3200ms, 5000ms, "Firmware up-to-date: 5.7\n", 4, true},
        // The first send waits out its time-out on the dead line; the later sends fail at once.
        {"hang_up_at_versions", {"--hangup", "0x10:1"}, 1, 900ms, 3000ms,
         "Upgrading to: 5.7\nUnable to read XMEGA firmware file\n", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel& p = Panel::get();
        p.board(c.board);
        p.firmware_dir("/tmp/fw", "5.7");
        std::string before = p.line_settings();
        auto t0 = Clock::now();
        RunResult r = p.run({"-v", "-d", kDev, "-l", kLog, "xc", "/tmp/fw"});
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        std::string after = c.line_left ? p.line_settings() : "";
        printf("fault %-30s status %d, %lld ms, %zu frames, line %s\n", c.name, r.status,
               static_cast<long long>(took.count()), count_of(p.trace(), "\n"),
               c.line_left ? (after == before ? "restored" : "CHANGED") : "gone");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(p.log(), c.log);
        EXPECT_EQ(count_of(p.trace(), "\n"), c.frames) << p.trace();
        if (c.line_left) {
            EXPECT_EQ(after, before);
        }
    }
}
