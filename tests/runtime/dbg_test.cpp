// Logger: time stamps, fault lines, rotation, the message cut, what was planted at its paths,
// the repeat limit and screen mode.
#include "dbg.h"

#include "test_support.h"
#include "unlink_race.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class FileLog : public ::testing::Test {
protected:
    std::string dir;
    std::string log;

    void SetUp() override
    {
        char tmpl[] = "/tmp/dbgtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/.print_test";
        dbg_to_file();
        dbg_set_logfile(log.c_str());
    }

    void TearDown() override
    {
        // End the current line so that the next test starts stamped.
        dbg_printf("\n");
        std::system(("rm -rf " + dir).c_str());
    }

    void write_file(const std::string& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    // Logs the text from a child process, which is killed when the logger still waits after
    // five seconds; false then.
    static bool log_without_waiting(const char* text)
    {
        pid_t pid = fork();
        if (pid == 0) {
            dbg_printf("%s", text);
            _exit(0);
        }
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return true;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
};

// What lies at path: opened without following a link or waiting for a FIFO's writer, its
// status, and its content when it is a regular file.
struct Found {
    bool opened = false;
    struct stat st {};
    std::string content;
};

Found look_at(const std::string& path)
{
    Found f;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return f;
    f.opened = fstat(fd, &f.st) == 0;
    if (f.opened && S_ISREG(f.st.st_mode)) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            f.content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return f;
}

const Pattern kStamp(R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\] )");

} // namespace

TEST_F(FileLog, StampsOnlyAtLineStarts)
{
    dbg_printf("[DBG] %s:%d ", "f", 10);
    dbg_printf("failed\n");
    dbg_printf("%s", "carry on\n"); // the format, not the text, decides
    dbg_printf("same line\n");
    dbg_printf("100%s\n", "%d");

    std::string text = slurp(log);
    std::istringstream lines(text);
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    TextMatch m = kStamp.search(l1);
    ASSERT_TRUE(m) << l1;
    EXPECT_EQ(m.position, 0u);
    EXPECT_EQ(m.suffix, "[DBG] f:10 failed");
    m = kStamp.search(l2);
    ASSERT_TRUE(m) << l2;
    EXPECT_EQ(m.suffix, "carry on");
    EXPECT_EQ(l3, "same line");
    EXPECT_NE(text.find("] 100%d\n"), std::string::npos) << "percent signs pass unchanged";
}

TEST_F(FileLog, PerrorLineForm)
{
    dbg_printf("[DBG] %s:%d ", "main", 42);
    errno = ENOENT;
    dbg_perror("shmget failed : ");
    std::string text = slurp(log);
    TextMatch m = kStamp.search(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m.suffix, "[DBG] main:42 shmget failed :  ::: No such file or directory\n");
}

// The report's prefix goes out first: the logger must hand the caller's error on intact,
// also when the log file does not exist yet or is rotated on the way.
TEST_F(FileLog, FaultReportNamesTheCallersError)
{
    for (bool rotate : {false, true}) {
        if (rotate)
            write_file(log, std::string(kLogRotateSize + 1, 'x'));
        errno = EACCES;
        dbg_printf("[DBG] %s:%d ", "open_device", 7);
        dbg_perror("open");
        EXPECT_NE(slurp(log).find("[DBG] open_device:7 open ::: Permission denied\n"), std::string::npos)
            << (rotate ? "after a rotation" : "on a fresh log");
    }
}

TEST_F(FileLog, RotatesAbove8192BytesOnly)
{
    const std::string bak = log + ".bak";
    struct Case {
        size_t size;
        bool rotates;
    };
    for (Case c : {Case{8192, false}, Case{8193, true}}) {
        std::string old(c.size - 1, 'x');
        old += '\n';
        write_file(log, old);
        write_file(bak, "previous backup\n");
        dbg_printf("fresh\n");
        std::string now = slurp(log);
        if (c.rotates) {
            EXPECT_EQ(slurp(bak), old) << c.size;
            EXPECT_EQ(now.find('x'), std::string::npos) << c.size;
            EXPECT_NE(now.find("fresh\n"), std::string::npos);
        } else {
            EXPECT_EQ(slurp(bak), "previous backup\n") << c.size;
            EXPECT_EQ(now.substr(0, old.size()), old) << c.size;
            EXPECT_GT(now.size(), old.size());
        }
    }
}

// Two threads log side by side through several rotations, starting on a missing file, in
// rounds. The log and its backup must hold an unbroken tail of what was written: every line
// whole and stamped, and of each thread a run of consecutive lines that ends with its last
// (a line kept means every later line is kept too).
TEST_F(FileLog, TwoThreadsAcrossRotationsLoseNoKeptLine)
{
    constexpr int kRounds = 20;
    constexpr int kLinesEach = 200; // some 30 KiB a round: three rotations or so
    const std::string bak = dbg_get_bakfile();
    const std::string pad(40, '.');
    const Pattern kLine(R"(t([01]) ([0-9]{6}) \.+)");
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(log.c_str());
        unlink(bak.c_str());
        std::atomic<int> ready{0};
        auto writer = [&](int t) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            for (int i = 0; i < kLinesEach; ++i)
                dbg_printf("t%d %06d %s\n", t, i, pad.c_str());
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();

        const std::string old_part = slurp(bak);
        EXPECT_GT(old_part.size(), static_cast<size_t>(kLogRotateSize)) << "the backup holds a whole log";
        std::istringstream in(old_part + slurp(log));
        int next[2] = {-1, -1};
        bool broken = false;
        for (std::string l; std::getline(in, l) && !broken;) {
            std::string rest;
            if (TextMatch m = kStamp.search(l); m && m.position == 0)
                rest = m.suffix;
            TextMatch f = kLine.match(rest);
            if (!f) {
                ADD_FAILURE() << "not a whole stamped line: " << l;
                broken = true;
                break;
            }
            int t = std::stoi(f[1]), i = std::stoi(f[2]);
            if (next[t] >= 0 && i != next[t]) {
                ADD_FAILURE() << "thread " << t << ": line " << i << " follows line " << next[t] - 1;
                broken = true;
            }
            next[t] = i + 1;
        }
        for (int t = 0; t < 2 && !broken; ++t) {
            if (next[t] >= 0) {
                EXPECT_EQ(next[t], kLinesEach) << "thread " << t << ": the last lines are missing";
            }
        }
        if (broken || HasFailure())
            break;
    }
}

TEST_F(FileLog, CutsMessagesAt4094Characters)
{
    std::string big(5000, 'a');
    dbg_printf("%s", big.c_str());
    std::string text = slurp(log);
    TextMatch m = kStamp.search(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m.suffix, std::string(4094, 'a'));
}

TEST_F(FileLog, DoesNotFollowAPlantedLink)
{
    std::string target = dir + "/victim";
    write_file(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    dbg_printf("through the link?\n");
    EXPECT_EQ(slurp(target), "keep\n");
}

// What a local user may have put at the log's paths in /tmp beforehand: a hard link to a file
// of theirs, a file of their own for us to fill, a FIFO that nobody reads. The logger neither
// writes through it nor waits on it: the name becomes a fresh file of ours with one link,
// the log's lines in it (at the backup, the rotated log).
TEST_F(FileLog, ReplacesWhatWasPlantedAtItsPaths)
{
    enum class Plant { HardLink, ForeignFile, Fifo };
    struct Case {
        const char* name;
        Plant plant;
        bool at_backup;
    };
    const Case cases[] = {
        {"hard link at the log", Plant::HardLink, false},
        {"hard link at the backup", Plant::HardLink, true},
        {"another user's file at the log", Plant::ForeignFile, false},
        {"another user's file at the backup", Plant::ForeignFile, true},
        {"FIFO at the log", Plant::Fifo, false},
        {"FIFO at the backup", Plant::Fifo, true},
    };
    const std::string bak = log + ".bak";
    const std::string victim = dir + "/victim";
    std::string old_log(kLogRotateSize + 1, 'x');
    old_log.back() = '\n';
    // Whatever a case leaves at the paths goes with it, also when it fails, so that no
    // later line waits on a FIFO.
    struct Clear {
        const std::string& log;
        const std::string& bak;
        ~Clear()
        {
            unlink(log.c_str());
            unlink(bak.c_str());
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant == Plant::ForeignFile && geteuid() != 0)
            continue; // giving a file to another user takes root
        Clear clear{log, bak};
        write_file(victim, "keep\n");
        if (c.at_backup)
            write_file(log, old_log);
        const std::string& at = c.at_backup ? bak : log;
        switch (c.plant) {
        case Plant::HardLink:
            ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
            break;
        case Plant::ForeignFile:
            write_file(at, "theirs\n");
            ASSERT_EQ(chown(at.c_str(), UNIT_OTHER_UID, UNIT_OTHER_UID), 0);
            ASSERT_EQ(chmod(at.c_str(), 0666), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            break;
        }

        if (!log_without_waiting("fresh\n")) {
            ADD_FAILURE() << "the logger waited on what was planted";
            continue;
        }
        EXPECT_TRUE(slurp(victim) == "keep\n") << "written through the link";
        Found f = look_at(at);
        ASSERT_TRUE(f.opened);
        EXPECT_TRUE(S_ISREG(f.st.st_mode));
        EXPECT_EQ(f.st.st_uid, geteuid());
        EXPECT_EQ(f.st.st_nlink, 1u);
        if (c.at_backup)
            EXPECT_TRUE(f.content == old_log) << "not the rotated log";
        else
            EXPECT_NE(f.content.find("] fresh\n"), std::string::npos) << f.content;
        EXPECT_EQ(f.content.find("theirs"), std::string::npos);
        EXPECT_NE(look_at(log).content.find("] fresh\n"), std::string::npos);
    }
}

// A link planted in the moment between the logger's unlink of a name that was not its own
// and its creation of a fresh one is not written through: that line is lost instead.
TEST_F(FileLog, LinkPlantedAfterItsUnlinkIsNotWrittenThrough)
{
    const std::string victim = dir + "/victim";
    const std::string other = dir + "/other";
    for (PlantedLink kind : {PlantedLink::Hard, PlantedLink::Symbolic}) {
        SCOPED_TRACE(kind == PlantedLink::Hard ? "hard link" : "symbolic link");
        unlink(log.c_str());
        write_file(victim, "keep\n");
        // A name with two links is no file of ours: the logger unlinks it.
        write_file(other, "");
        ASSERT_EQ(link(other.c_str(), log.c_str()), 0);
        arm_unlink_race(log.c_str(), victim.c_str(), kind);
        dbg_printf("through the race?\n");
        EXPECT_EQ(disarm_unlink_race(), 1) << "the race was not run";
        EXPECT_EQ(slurp(victim), "keep\n");
    }
}

// A flooded site writes a burst in each window, then leads its next report with one line
// that counts what it held back; a two-call report passes or stops whole, and each site
// counts for itself.
TEST_F(FileLog, RepeatLimitPerSite)
{
    auto report = [](DbgRepeat& site, int64_t at_ms, const char* what) {
        if (dbg_repeat_ok_at(site, at_ms)) {
            dbg_printf("[DBG] %s:%d ", "f", 10);
            dbg_printf("%s\n", what);
        }
    };
    DbgRepeat a, b;
    const int64_t t0 = 5000;
    for (int i = 0; i < 1000; ++i)
        report(a, t0 + i, "a");
    report(b, t0 + 1000, "b");
    report(a, t0 + kDbgRepeatWindowMs - 1, "a");
    report(a, t0 + kDbgRepeatWindowMs, "a again");

    std::vector<std::string> lines;
    std::istringstream in(slurp(log));
    for (std::string l; std::getline(in, l);) {
        TextMatch m = kStamp.search(l);
        ASSERT_TRUE(m && m.position == 0) << l;
        lines.push_back(m.suffix);
    }
    std::vector<std::string> want(kDbgRepeatBurst, "[DBG] f:10 a");
    want.push_back("[DBG] f:10 b");
    want.push_back(std::to_string(1000 - kDbgRepeatBurst + 1) + " more reports like the next one left out");
    want.push_back("[DBG] f:10 a again");
    EXPECT_EQ(lines, want);

    // On the monotonic clock: a flood within a moment passes the burst alone.
    DbgRepeat c;
    int passed = 0;
    for (int i = 0; i < 100; ++i)
        passed += dbg_repeat_ok(c);
    EXPECT_EQ(passed, kDbgRepeatBurst);
    EXPECT_EQ(c.left_out, 100 - kDbgRepeatBurst);
}

TEST(ScreenLog, WritesToStandardOutputOnly)
{
    dbg_setup_from_name("/usr/bin/aucast_to_screen", "/tmp/.print_screen_test_never");
    ::testing::internal::CaptureStdout();
    dbg_printf("hello %d\n", 7);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "hello 7\n");
    EXPECT_EQ(get_file_size("/tmp/.print_screen_test_never"), -1);

    dbg_setup_from_name("/usr/bin/aucast", "/tmp/x");
    EXPECT_STREQ(dbg_get_logfile(), "/tmp/x");
    EXPECT_STREQ(dbg_get_bakfile(), "/tmp/x.bak");
}

TEST(TrimRight, RemovesTrailingBlanksAndLineEnds)
{
    struct Case {
        const char* in;
        const char* out;
        int len;
    };
    for (Case c : {Case{"abc \r\n", "abc", 6}, Case{"   ", "", 3}, Case{"", "", 0}, Case{"a b", "a b", 3}}) {
        char buf[16];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(trim_right(buf), c.len) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
}
