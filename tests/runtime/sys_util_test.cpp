// System helpers: conversions as tables, the file helpers, the serial speed on a
// pseudo-terminal, locks against another process and sleeps through a signal.
#include "sys_util.h"

#include "dbg.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes to files below g_fail_dir fail with EIO from the g_fail_from-th on (counted from
// 1), as on a failing disk; 0 lets every write through.
char g_fail_dir[64];
int g_fail_from = 0;
int g_dir_writes = 0;

bool below_fail_dir(int fd)
{
    char link[32], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    size_t dir_len = strlen(g_fail_dir);
    return n > static_cast<ssize_t>(dir_len) && memcmp(target, g_fail_dir, dir_len) == 0 && target[dir_len] == '/';
}

} // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n)
{
    if (g_fail_from > 0 && below_fail_dir(fd) && ++g_dir_writes >= g_fail_from) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_write, fd, buf, n);
}

namespace {

std::string mac_text(const uint8_t m[6])
{
    char s[18];
    snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return s;
}

class Files : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/sysutil.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string make(const std::string& name, const std::string& content)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i * 7 % 26);
    return s;
}

} // namespace

TEST(Conversions, MulticastMac)
{
    struct Case {
        uint8_t addr[4];
        const char* mac;
    };
    const Case cases[] = {
        {{239, 129, 2, 3}, "01:00:5E:01:02:03"},
        {{224, 0, 0, 1}, "01:00:5E:00:00:01"},
        {{239, 255, 255, 255}, "01:00:5E:7F:FF:FF"},
    };
    for (const Case& c : cases) {
        uint8_t out[6];
        mcast_mac(c.addr, out);
        EXPECT_EQ(mac_text(out), c.mac);
    }
}

TEST(Conversions, Checksum8MakesTheBytesSumToZero)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t sum;
    };
    const Case cases[] = {
        {{0x01, 0x02, 0x03, 0x55}, 0xFA}, // the last byte is where the checksum goes
        {{0xFF, 0x01, 0x00}, 0x00},
        {{0x80, 0x7F, 0x00}, 0x01},
        {{0x42}, 0x00},
        {{}, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checksum8(c.bytes.data(), c.bytes.size()), c.sum);
    }
}

TEST(Conversions, ParseMac)
{
    struct Case {
        const char* text;
        const char* mac; // null: rejected
    };
    const Case cases[] = {
        {"00:1a:2B:3c:4D:5e", "00:1A:2B:3C:4D:5E"},
        {"ff:ff:ff:ff:ff:ff and more", "FF:FF:FF:FF:FF:FF"},
        {"00-1a-2b-3c-4d-5e", nullptr},
        {"00:1a:2b:3c:4d:5", nullptr}, // 16 characters
        {"00:1a:2b:3c:4d:5g", nullptr},
        {"0:01a:2b:3c:4d:5e", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        uint8_t out[6] = {};
        EXPECT_EQ(parse_mac(c.text, out), c.mac ? 1 : 0) << c.text;
        if (c.mac) {
            EXPECT_EQ(mac_text(out), c.mac);
        }
    }
}

TEST(Conversions, HexTextsAndBytes)
{
    struct Case {
        const char* text;
        int ok;
        std::vector<uint8_t> bytes; // with the terminating zero
    };
    const Case cases[] = {
        {"0aFF10", 1, {0x0A, 0xFF, 0x10, 0}},
        {"", 1, {0}},
        {"abc", 0, {}}, // odd length
        {"1g", 0, {}},
        {" 1", 0, {}},
        {"-1", 0, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(hex_to_bytes(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.text;
        }
    }

    const uint8_t bytes[] = {0x0A, 0xFF, 0x01, 0x00, 0x33};
    char text[16];
    bytes_to_hex(bytes, text);
    EXPECT_STREQ(text, "0AFF01") << "stops at the first zero byte";
}

TEST(Conversions, SameSubnet)
{
    struct Case {
        const char *a, *mask, *b;
        int same;
    };
    const Case cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.200", 1},
        {"192.168.1.10", "255.255.255.0", "192.168.2.10", 0},
        {"10.1.2.3", "255.0.0.0", "10.200.0.1", 1},
        {"10.1.2.3", "255.255.255.255", "10.1.2.3", 1},
        {"no address", "255.255.255.0", "also none", 0}, // never one network
        {"192.168.1.10", "mask", "192.168.1.10", 0},
        {"192.168.1.10", "0.0.0.0", "10.9.8.7", 1}, // the empty mask: one network for all
        {"192.168.1.10", "0.0.0.0\n", "10.9.8.7", 1},
        {"0.1.2.3", "0.0.0.0", "10.9.8.7", 0}, // an address still may not begin with 0
        {"192.168.1.10", "0.0.0.0.0", "10.9.8.7", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_subnet(c.a, c.mask, c.b), c.same) << c.a << " " << c.mask << " " << c.b;
    }
}

TEST(Conversions, NumbersFromText)
{
    uint8_t u8 = 0;
    EXPECT_EQ(str_to_u8("0x1FF", &u8, 16), 1);
    EXPECT_EQ(u8, 0xFF);
    EXPECT_EQ(str_to_u8("300", &u8, 10), 1);
    EXPECT_EQ(u8, 44);
    EXPECT_EQ(str_to_u8("x", &u8, 10), 0);

    double d = 0;
    EXPECT_EQ(str_to_double("-1.25e2x", &d), 1);
    EXPECT_EQ(d, -125.0);
    EXPECT_EQ(str_to_double("abc", &d), 0);
}

TEST(Conversions, SettingTexts)
{
    struct Case {
        const char* (*text)(int);
        int (*parse)(const char*, int*);
        const char* one;
        const char* zero;
        const char* one_other_case;
    };
    const Case cases[] = {
        {on_off_text, parse_on_off, "On", "Off", "oN"},
        {enable_text, parse_enable, "ENABLE", "DISABLE", "enable"},
        {bool_text, parse_bool, "1", "0", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text(1), c.one);
        EXPECT_STREQ(c.text(0), c.zero);
        EXPECT_STREQ(c.text(2), "Unknown");
        EXPECT_STREQ(c.text(-1), "Unknown");
        int v = -1;
        EXPECT_EQ(c.parse(c.one_other_case, &v), 1) << c.one_other_case;
        EXPECT_EQ(v, 1);
        EXPECT_EQ(c.parse(c.zero, &v), 1);
        EXPECT_EQ(v, 0);
        v = 7;
        EXPECT_EQ(c.parse("maybe", &v), 0);
        EXPECT_EQ(v, 7) << "an unrecognised text leaves the value";
    }
}

TEST(Conversions, SplitWords)
{
    struct Case {
        const char* text;
        int ok;
        int count;
        const char* last;
    };
    const Case cases[] = {
        {"a b c d e f g h i j", 1, 10, "j"},
        {"  set  speed\t115200 ", 1, 3, "115200"},
        {"a b c d e f g h i j k", 0, 10, nullptr},
        {"", 0, 0, nullptr},
        {"   ", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        char text[64];
        copy_text(text, c.text, sizeof text);
        int count = -1;
        char* words[kMaxWords] = {};
        std::string log = logged([&] { EXPECT_EQ(split_words(text, &count, words), c.ok) << c.text; });
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(log, c.count == 10 && !c.ok ? "Too many argument\n" : "") << c.text;
        if (c.last) {
            EXPECT_STREQ(words[c.count - 1], c.last);
        }
    }
}

TEST(Conversions, CopiesAndCase)
{
    struct Case {
        size_t size;
        const char* expect;
    };
    for (const Case& c : {Case{1, ""}, Case{4, "abc"}, Case{7, "abcdef"}, Case{64, "abcdef"}}) {
        char out[64];
        memset(out, 'x', sizeof out);
        copy_text(out, "abcdef", c.size);
        EXPECT_STREQ(out, c.expect) << c.size;
    }

    for (size_t n = 0; n <= 9; ++n) {
        uint8_t src[9], dst[11];
        for (size_t i = 0; i < sizeof src; ++i)
            src[i] = static_cast<uint8_t>(0x10 + i);
        memset(dst, 0xEE, sizeof dst);
        copy_words(dst + 1, src, n);
        EXPECT_EQ(memcmp(dst + 1, src, n), 0) << n;
        EXPECT_EQ(dst[0], 0xEE);
        EXPECT_EQ(dst[1 + n], 0xEE) << "nothing written past n = " << n;
    }

    char text[] = "Mixed Case 1!";
    str_upper(text);
    EXPECT_STREQ(text, "MIXED CASE 1!");
    str_lower(text);
    EXPECT_STREQ(text, "mixed case 1!");
    EXPECT_EQ(char_upper('q'), 'Q');
    EXPECT_EQ(char_upper('#'), '#');
}

TEST(Rounding, Table)
{
    struct Case {
        double x;
        int32_t r;
    };
    const Case cases[] = {
        {2.5, 3}, {-2.5, -3}, {2.49, 2}, {-0.4, 0}, {0.0, 0},
        {2147483647.4, 2147483647}, {-2147483648.4, INT32_MIN},
        {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {NAN, INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_to_int(c.x), c.r) << c.x;
    }

    struct DecCase {
        double x;
        int n;
        double r;
    };
    const DecCase dec[] = {
        {3.14159, 2, 3.14}, {3.14159, 0, 3.0}, {2.5, 0, 3.0}, {-1.25, 1, -1.3},
        {3.14159, -1, 3.14159}, {0.125, 2, 0.13},
    };
    for (const DecCase& c : dec) {
        EXPECT_DOUBLE_EQ(round_decimals(c.x, c.n), c.r) << c.x << " n=" << c.n;
    }
}

TEST_F(Files, DropHead)
{
    struct Case {
        size_t size;
        uint64_t n;
    };
    // Below, at and above the size; and a file longer than the copy buffer.
    const Case cases[] = {{25, 10}, {25, 24}, {25, 25}, {25, 100}, {10000, 4096}, {10000, 5001}, {10000, 1}};
    for (const Case& c : cases) {
        std::string content = pattern(c.size);
        std::string path = make("drop", content);
        int ok = -1;
        std::string log = logged([&] { ok = file_drop_head(path.c_str(), c.n); });
        EXPECT_EQ(ok, 1);
        size_t left = c.n >= c.size ? 0 : c.size - c.n;
        EXPECT_EQ(slurp(path), content.substr(c.size - left)) << c.size << " - " << c.n;
        char expect[96];
        snprintf(expect, sizeof expect, "debug: buffer_size=%llu\ntruncate %zu -> %zu bytes\n",
                 static_cast<unsigned long long>(c.n < 4096 ? c.n : 4096), c.size, left);
        EXPECT_EQ(log, expect);
    }

    std::string path = make("keep", "0123456789");
    std::string log = logged([&] { EXPECT_EQ(file_drop_head(path.c_str(), 0), 0); });
    EXPECT_NE(log.find("invalid reduce size !\n"), std::string::npos) << log;
    EXPECT_EQ(slurp(path), "0123456789");

    std::string missing = dir + "/missing";
    log = logged([&] { EXPECT_EQ(file_drop_head(missing.c_str(), 3), 0); });
    EXPECT_NE(log.find("can not open file ! (filename=\"" + missing + "\")\n"), std::string::npos) << log;
}

// A copy that fails midway leaves the file as it was, and no half-made file beside it; the
// file is neither followed through a link nor split from its other names.
TEST_F(Files, DropHeadFailsWhole)
{
    const std::string content = pattern(10000);
    // 1000 bytes a write, nine writes for what is kept: a failure early, and at the last one.
    for (int fail_from : {3, 9}) {
        std::string path = make("drop", content);
        snprintf(g_fail_dir, sizeof g_fail_dir, "%s", dir.c_str());
        g_dir_writes = 0;
        g_fail_from = fail_from;
        int ok = -1;
        std::string log = logged([&] { ok = file_drop_head(path.c_str(), 1000); });
        g_fail_from = 0;
        EXPECT_EQ(ok, 0) << fail_from;
        EXPECT_NE(log.find("write ::: "), std::string::npos) << log;
        EXPECT_TRUE(slurp(path) == content) << "changed after a failure at write " << fail_from;
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        EXPECT_EQ(names, std::vector<std::string>{"drop"});
    }

    // What is kept keeps the file's mode.
    std::string path = make("mode", content);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    logged([&] { EXPECT_EQ(file_drop_head(path.c_str(), 9000), 1); });
    EXPECT_EQ(slurp(path), content.substr(9000));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::string target = make("target", content);
    std::string link = dir + "/link", other = dir + "/other";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
    for (const std::string& name : {link, other}) {
        logged([&] { EXPECT_EQ(file_drop_head(name.c_str(), 10), 0) << name; });
        EXPECT_TRUE(slurp(target) == content) << name << " changed its target";
    }
}

TEST_F(Files, LinesInAndOut)
{
    char line[kFileLineMax];
    std::string path = dir + "/line";
    write_line_file(path.c_str(), "hello world");
    EXPECT_EQ(slurp(path), "hello world\n");
    ASSERT_EQ(read_line_file(path.c_str(), line), 1);
    EXPECT_STREQ(line, "hello world\n");

    write_int_file(path.c_str(), -42);
    EXPECT_EQ(slurp(path), "-42\n") << "the file is emptied first";

    std::string two_lines(200, 'z');
    two_lines += "\nnext\n"; // not as a temporary + "...": GCC 12 then warns of a bound it makes up
    std::string longer = make("long", two_lines);
    ASSERT_EQ(read_line_file(longer.c_str(), line), 1);
    EXPECT_EQ(std::string(line), std::string(127, 'z'));

    EXPECT_EQ(read_line_file(make("empty", "").c_str(), line), 0);
    EXPECT_EQ(read_line_file((dir + "/missing").c_str(), line), 0);
    // A file that cannot be opened: nothing is written and the calls return.
    write_line_file((dir + "/no/such/dir").c_str(), "x");
    write_int_file((dir + "/no/such/dir").c_str(), 1);

    std::string log = logged([&] { dump_file(make("dump", "one\ntwo\n").c_str()); });
    EXPECT_EQ(log, "one\ntwo\n");
    log = logged([&] { dump_file((dir + "/missing").c_str()); });
    EXPECT_EQ(log, "");
}

TEST(HexDump, SixteenToALine)
{
    uint8_t bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<uint8_t>(0xF0 + i);
    std::string log = logged([&] { hex_dump(bytes, sizeof bytes); });
    EXPECT_EQ(log, "00000000 : f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n"
                   "00000010 : 00 \n");
    EXPECT_EQ(logged([&] { hex_dump(bytes, 0); }), "\n");
}

TEST(SerialSpeed, PseudoTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);

    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfsetospeed(&tio, B9600);
    cfsetispeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

    EXPECT_EQ(set_serial_speed(fd, 300), 0);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600)) << "an unsupported speed leaves the line";

    EXPECT_EQ(set_serial_speed(fd, 115200), 1);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

    EXPECT_EQ(set_serial_speed(-1, 115200), 0);
    close(fd);
    close(master);
}

TEST_F(Files, LockAgainstAnotherProcess)
{
    std::string path = make("lock", "x");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        char c = lock_fd(fd) ? 'L' : 'F';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(unlock_fd(fd) ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    int fd = open(path.c_str(), O_RDWR);
    EXPECT_EQ(lock_fd(fd), 0) << "held by the other process";
    ASSERT_EQ(write(release[1], "r", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the child's unlock";
    EXPECT_EQ(lock_fd(fd), 1);
    EXPECT_EQ(unlock_fd(fd), 1);
    close(fd);
    EXPECT_EQ(lock_fd(-1), 0);
}

namespace {
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }
} // namespace

TEST(SleepUsec, ThroughASignal)
{
    struct sigaction sa{};
    sa.sa_handler = on_alarm; // no SA_RESTART: the sleep is cut short
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval it{};
    it.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    sleep_usec(250000);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(g_alarms, 1);
    EXPECT_GE(took.count(), 250000);
    EXPECT_LT(took.count(), 2000000);
}
