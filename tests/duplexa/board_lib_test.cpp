// Board library on a simulated unit: the stores through fixture scripts that keep them in
// files, board files in the unit's /etc, identity and FPGA version registers in the register
// file, and the process, lock and file helpers.
#include "board_lib.h"

#include "board_window.h"
#include "dbg.h"
#include "env_store.h"
#include "path_under.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Where the unit's register file holds bank 2 (its physical address).
constexpr off_t kBank2 = 0xF8000000;

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void put_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

void install_script(const std::string& name)
{
    put_file("/usr/local/bin/" + name, slurp(path_under(FIXTURE_DIR, name)), 0755);
}

// A register of bank 2 in the unit's register file, in the processor's order.
void set_reg(unsigned offset, uint16_t value)
{
    int fd = open("/dev/mem", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, 2, kBank2 + offset), 2);
    close(fd);
}

// Texts that a shell would take apart; they must reach the stores and come back unchanged.
const char* const kAwkwardValues[] = {
    "plain",
    "two words  and blanks",
    "'single' and \"double\" quotes",
    "$HOME ${PATH} $(id) $$",
    "a;b; touch /tmp/injected",
    "`touch /tmp/injected`",
    "back\\slash \\n and | & > < *",
    "",
};

// Keys that would run a command if they went through a shell.
const char* const kHostileTexts[] = {
    "; touch /tmp/injected",
    "$(touch /tmp/injected)",
    "`touch /tmp/injected`",
    "x && touch /tmp/injected",
    "x | touch /tmp/injected",
    "-x; touch /tmp/injected",
};

class Board : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // As the intercom maps its banks at start (it ends the process without /dev/mem).
        map_board_banks();
        for (const char* s : {"envstore.sh", "env.s", "env.d", "env.fs", "env.fd", "env.u"})
            install_script(s);
    }

    void SetUp() override
    {
        std::system("rm -rf /var/envstore /tmp/injected /etc/unitType /etc/version /etc/buildDate /etc/.appSource");
        install_script("env.d");
        install_script("env.fd");
        install_script("env.u");
        env_cache_setup(1);
        dbg_to_screen();
    }

    std::string cache2() const { return env_fd_cache_file(); }
};

} // namespace

TEST_F(Board, WritersAndReadersOfBothStoresAgree)
{
    for (const char* v : kAwkwardValues) {
        char got[kEnvValueMax];
        EXPECT_EQ(env_set_text("TEXT", v), 1);
        memset(got, 'x', sizeof got);
        ASSERT_EQ(env_query("TEXT", got), 1) << v;
        EXPECT_STREQ(got, v);
        EXPECT_EQ(env_query_equals("TEXT", v), 1) << v;

        EXPECT_EQ(env2_set_text("TEXT2", v), 1);
        memset(got, 'x', sizeof got);
        ASSERT_EQ(env2_query("TEXT2", got), 1) << v;
        EXPECT_STREQ(got, v);
        unlink(cache2().c_str());
        memset(got, 'x', sizeof got);
        ASSERT_EQ(env2_cache_get("TEXT2", got), 1) << v;
        EXPECT_STREQ(got, v);

        env_cache_setup(1);
        EXPECT_EQ(env_cache_equals("TEXT", v), 1) << v;
        EXPECT_FALSE(exists("/tmp/injected")) << v;
    }
    EXPECT_EQ(slurp("/var/envstore/env"), "TEXT=\n") << "one line per variable, replaced in place";

    env_set_hex("HEX", 0xBEEFu);
    env_set_dec("DEC", -42);
    env2_set_hex("HEX2", 0x1Au);
    env2_set_dec("DEC2", 2147483647);
    EXPECT_EQ(slurp("/var/envstore/env"), "TEXT=\nHEX=beef\nDEC=-42\n");
    EXPECT_EQ(slurp("/var/envstore/env2"), "TEXT2=\nHEX2=1a\nDEC2=2147483647\n");
    unlink(cache2().c_str());
    char got[kEnvValueMax];
    ASSERT_EQ(env2_cache_get("HEX2", got), 1);
    EXPECT_STREQ(got, "1a");
    EXPECT_EQ(env2_cache_get("HEX", got), 0) << "the other store's key";
    EXPECT_EQ(env2_cache_get("DEC", got), 0);

    // A name alone: the fixture takes it as a removal.
    EXPECT_EQ(env_set("HEX"), 1);
    EXPECT_EQ(env_query("HEX", got), 0);

    // Exact and case-sensitive.
    env_cache_setup(1);
    EXPECT_EQ(env_cache_equals("DEC", "-42"), 1);
    EXPECT_EQ(env_cache_equals("DEC", "-4"), 0);
    EXPECT_EQ(env_cache_equals("dec", "-42"), 0);
    EXPECT_EQ(env_cache_equals("MISSING", ""), 0);
    EXPECT_EQ(env_query_equals("DEC", "-42 "), 0);
    EXPECT_EQ(env_query_equals("MISSING", ""), 0);
}

TEST_F(Board, SecondStoreCacheIsDumpedOnceAndAgainWhenEmpty)
{
    env2_set_text("A", "1");
    unlink(cache2().c_str());
    char got[kEnvValueMax];
    ASSERT_EQ(env2_cache_get("A", got), 1);
    env2_set_text("A", "2");
    ASSERT_EQ(env2_cache_get("A", got), 1);
    EXPECT_STREQ(got, "1") << "the dump is kept while it has content";
    put_file(cache2(), "");
    ASSERT_EQ(env2_cache_get("A", got), 1);
    EXPECT_STREQ(got, "2") << "an empty dump is made again";
    EXPECT_EQ(slurp(cache2()), "A=2\n");
}

TEST_F(Board, QueriesTakeTheTextAfterTheFirstEquals)
{
    struct Case {
        const char* printed;
        const char* value;
    };
    const Case cases[] = {
        {"no equals sign here", "no equals sign here"},
        {"K=a=b=c", "a=b=c"},
        {"K=value \r", "value"},
        {"K=", ""},
    };
    for (const Case& c : cases) {
        put_file("/usr/local/bin/env.d", std::string("#!/bin/sh\nprintf '%s\\n' '") + c.printed + "'\necho second line\n", 0755);
        char got[kEnvValueMax];
        ASSERT_EQ(env_query("K", got), 1) << c.printed;
        EXPECT_STREQ(got, c.value);
    }

    // The value is cut to the caller's buffer.
    put_file("/usr/local/bin/env.d", "#!/bin/sh\necho K=abcdef\n", 0755);
    char small[4];
    ASSERT_EQ(env_query("K", small), 1);
    EXPECT_STREQ(small, "abc");
    // Outside its cache mode the intercom's own lookup asks the store per key, through here.
    env_cache_setup(0);
    char whole[16];
    ASSERT_EQ(env_get("K", whole), 1);
    EXPECT_STREQ(whole, "abcdef");

    // Nothing printed (the key is missing, or the script fails and says so on its error output).
    put_file("/usr/local/bin/env.d", "#!/bin/sh\necho no such key >&2\nexit 1\n", 0755);
    char got[kEnvValueMax];
    EXPECT_EQ(env_query("K", got), 0);
    unlink("/usr/local/bin/env.d");
    EXPECT_EQ(env_query("K", got), 0) << "no script at all";

    // The second store's print is read through a 128-byte buffer.
    env2_set_text("LONG", std::string(200, 'v').c_str());
    ASSERT_EQ(env2_query("LONG", got), 1);
    EXPECT_EQ(std::string(got), std::string(127 - 5, 'v'));
}

TEST_F(Board, TextsOfTheCallerNeverRunAnything)
{
    const std::string spaced = "/tmp/a file; with blanks";
    put_file(spaced, "first line\n");
    for (const char* t : kHostileTexts) {
        char got[kEnvValueMax] = {};
        env_set_text(t, "v");
        env2_set_text(t, "v");
        env_set_hex(t, 1);
        env_set(t);
        EXPECT_EQ(env_query(t, got), 0) << t;
        EXPECT_EQ(env2_query(t, got), 1) << "stored under its own name: " << t;
        EXPECT_STREQ(got, "v");
        char line[kBoardLineMax] = {};
        EXPECT_EQ(read_file_line(t, line), 0) << t;
        EXPECT_EQ(path_listed(t), 0) << t;
        EXPECT_EQ(pidof_first(t), 0) << t;
        EXPECT_FALSE(exists("/tmp/injected")) << t;
    }
    // A path with blanks and a semicolon is just a path.
    char line[kBoardLineMax] = {};
    EXPECT_EQ(read_file_line(spaced.c_str(), line), 1);
    EXPECT_STREQ(line, "first line");
    EXPECT_EQ(path_listed(spaced.c_str()), 1);
}

TEST_F(Board, CommitWritesTheStoresOneThreadAtATime)
{
    env_set_text("A", "1");
    env2_set_text("B", "2");
    std::string log = logged([] { EXPECT_EQ(env_commit(), 0); });
    EXPECT_EQ(log, "") << "the script's output is discarded";
    EXPECT_EQ(slurp("/var/envstore/flash.env"), "A=1\n");
    EXPECT_EQ(slurp("/var/envstore/flash.env2"), "B=2\n");

    // A slow flash: a second thread waits for the first and says so.
    put_file("/usr/local/bin/env.u",
             "#!/bin/sh\nd=/var/envstore\n[ -e $d/busy ] && echo overlap >> $d/commits\n"
             "touch $d/busy; sleep 0.4; rm $d/busy; echo commit >> $d/commits\n",
             0755);
    unlink("/var/envstore/commits");
    log = logged([] {
        std::thread other([] { env_commit(); });
        env_commit();
        other.join();
    });
    EXPECT_EQ(slurp("/var/envstore/commits"), "commit\ncommit\n");
    EXPECT_NE(log.find("fail to pthread_mutex_trylock for flash\n"), std::string::npos) << log;
}

TEST_F(Board, Identity)
{
    struct Case {
        uint16_t model, role, revision;
        bool with_files;
        const char* name;
        const char* identity;
    };
    const Case cases[] = {
        {0x3632, 0x2D54, 0x102, false, "A", "Kelo62xxT,A,102,,,,"},
        {0x3634, 0x2D52, 0x101, true, "Unit 7",
         "Kelo64xxR,Unit 7,101,V2.3.4-build,2024-05-06 12:00,00:1a:2b:3c:4d:5e,git@repo:app.git"},
        {0x3632, 0x0000, 0x104, false, "x", "Kelo62xxR,x,104,,,,"}, // neither "-T" nor "-R"
        {0x1234, 0x2D54, 0xFFFE, false, "", "Kelo??xxT,,FFFFFFFE,,,,"},
    };
    for (const Case& c : cases) {
        set_reg(kRegModelCode, c.model);
        set_reg(kRegUnitRole, c.role);
        set_reg(kRegHwRevision, c.revision);
        std::system("rm -rf /var/envstore /etc/version /etc/buildDate /etc/.appSource");
        if (c.with_files) {
            put_file("/etc/version", "V2.3.4-build\r\nsecond\n");
            put_file("/etc/buildDate", "2024-05-06 12:00\r\n");
            put_file("/etc/.appSource", "git@repo:\x01\x0b" "app.git\n"); // control characters dropped
            env_set_text("ethaddr", "00:1a:2b:3c:4d:5e");
        }
        env_cache_setup(1);
        char out[kIdentityMax];
        int n = make_identity(c.name, out);
        EXPECT_STREQ(out, c.identity);
        EXPECT_EQ(n, static_cast<int>(strlen(c.identity)));
    }

    // Parts longer than their fields are cut to them.
    put_file("/etc/version", std::string(100, 'v') + "\n");
    put_file("/etc/buildDate", std::string(100, 'd') + "\n");
    env_set_text("ethaddr", std::string(100, 'e').c_str());
    env_cache_setup(1);
    set_reg(kRegModelCode, kModel62);
    set_reg(kRegUnitRole, kRoleTransmitter);
    set_reg(kRegHwRevision, 0x102);
    char out[kIdentityMax];
    make_identity("B", out);
    EXPECT_EQ(std::string(out), "Kelo62xxT,B,102," + std::string(63, 'v') + "," + std::string(31, 'd') + ","
                                    + std::string(31, 'e') + ",");
    std::string long_name(kIdentityMax * 2, 'n');
    EXPECT_EQ(make_identity(long_name.c_str(), out), kIdentityMax - 1) << "cut to the buffer";
}

TEST_F(Board, FpgaVersionComparisons)
{
    struct Case {
        uint16_t year_month, day; // BCD
        int within, at_least;     // against 2010/05/01
        const char* logged;
    };
    const Case cases[] = {
        {0x1005, 0x0100, 1, 1, "fpga version is 2010/5/1\n"},
        {0x1004, 0x3000, -1, 0, "fpga version is 2010/4/30\n"}, // day 30 > 1
        {0x0912, 0x0100, -1, 0, "fpga version is 2009/12/1\n"}, // month 12 > 5
        {0x0904, 0x0100, 1, 0, "fpga version is 2009/4/1\n"},
        {0x1101, 0x0100, -1, 1, "fpga version is 2011/1/1\n"},
        {0x1005, 0x0200, -1, 1, "fpga version is 2010/5/2\n"},
    };
    for (const Case& c : cases) {
        set_reg(kRegFpgaVersionHi, c.year_month);
        set_reg(kRegFpgaVersionLo, c.day);
        std::string log = logged([&] { EXPECT_EQ(fpga_version_within(2010, 5, 1), c.within) << c.logged; });
        EXPECT_EQ(log, c.logged);
        log = logged([&] { EXPECT_EQ(fpga_version_at_least(2010, 5, 1), c.at_least) << c.logged; });
        EXPECT_EQ(log, c.logged);
    }
    set_reg(kRegFpgaVersionHi, 0x1005);
    set_reg(kRegFpgaVersionLo, 0x0100);
    EXPECT_EQ(logged([] { print_fpga_version(); }), "\n\nFPGA_Version:10050100\n");
    set_reg(kRegFpgaVersionHi, 0xABCD);
    set_reg(kRegFpgaVersionLo, 0x00EF);
    EXPECT_EQ(logged([] { print_fpga_version(); }), "\n\nFPGA_Version:ABCD00EF\n");
}

TEST_F(Board, BoardFiles)
{
    char type[kBoardLineMax];
    EXPECT_EQ(read_unit_type(type), 0);
    EXPECT_STREQ(type, "quarro");
    put_file("/etc/unitType", "Q62-T \r\nsecond line\n");
    EXPECT_EQ(read_unit_type(type), 1);
    EXPECT_STREQ(type, "Q62-T");

    char line[kBoardLineMax] = {};
    put_file("/tmp/f", "ab\tc\r\nnext\n");
    EXPECT_EQ(read_file_line("/tmp/f", line), 1);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(read_file_line("/tmp/missing", line), 0);
    put_file("/tmp/empty", "");
    EXPECT_EQ(read_file_line("/tmp/empty", line), 0);

    char first[kBoardLineMax];
    memset(first, 0, sizeof first);
    EXPECT_EQ(read_first_line("/tmp/f", first), 1);
    EXPECT_STREQ(first, "ab\tc\r\n") << "the characters as read";
    EXPECT_EQ(read_first_line("/tmp/empty", first), 0);
    EXPECT_EQ(read_first_line("/tmp/missing", first), 0);

    put_file("/tmp/words", "alpha\nbeta gamma\n");
    EXPECT_EQ(file_contains("gam", "/tmp/words"), 1);
    EXPECT_EQ(file_contains("delta", "/tmp/words"), 0);
    EXPECT_EQ(file_contains("alpha", "/tmp/missing"), 0);

    EXPECT_EQ(path_listed("/tmp/words"), 1);
    EXPECT_EQ(path_listed("/tmp/missing"), 0);
}

TEST_F(Board, AddressText)
{
    struct Case {
        const char* host;
        int result;
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, "127.0.0.1", "IPv4 address: 127.0.0.1 (127.0.0.1)\n"},
        {"::1", 0, "::1", "IPv6 address: ::1 (::1)\n"},
        {"no-such-host.invalid", -1, "", ""},
    };
    for (const Case& c : cases) {
        char out[kAddressTextMax] = {};
        std::string log = logged([&] { EXPECT_EQ(address_text(c.host, out), c.result) << c.host; });
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(log, c.logged);
    }
}

TEST_F(Board, ProcessesAndShell)
{
    unlink("/tmp/boardsleep");
    ASSERT_EQ(symlink("/bin/sleep", "/tmp/boardsleep"), 0);
    pid_t child = fork();
    if (child == 0) {
        execl("/tmp/boardsleep", "boardsleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && pidof_first("boardsleep") == 0; ++i)
        usleep(5000);
    EXPECT_EQ(pidof_first("boardsleep"), child);
    EXPECT_EQ(pidof_first("no-such-program"), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    int st = run_shell("exit 3");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    st = run_shell("kill -TERM $$");
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    EXPECT_EQ(run_shell(nullptr), 1);

    // Output of the command is read to its end, so everything after it runs too.
    EXPECT_EQ(run_command("seq 1 100000; touch /tmp/after_output"), 1);
    EXPECT_TRUE(exists("/tmp/after_output"));
    std::string longer = "touch /tmp/cut_command; : " + std::string(140, 'a');
    EXPECT_EQ(run_command(longer.c_str()), 0);
    EXPECT_FALSE(exists("/tmp/cut_command")) << "a command too long for its buffer is not run";
    EXPECT_EQ(run_command(nullptr), 0);

    // Measured on the time of day, the clock it counts on: a slewed clock
    // makes the monotonic second a little longer or shorter than its own.
    auto start = std::chrono::system_clock::now();
    EXPECT_EQ(wait_seconds(0), 0);
    EXPECT_EQ(wait_seconds(1), 0);
    auto took = std::chrono::system_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(Board, Ppp0Present)
{
    std::system("ip link del ppp0 2>/dev/null");
    EXPECT_EQ(ppp0_present(), 0);
    EXPECT_FALSE(exists("/tmp/infPPP0"));
    ASSERT_EQ(std::system("ip link add ppp0 type veth peer name ppp0-peer"), 0);
    EXPECT_EQ(ppp0_present(), 1);
    EXPECT_FALSE(exists("/tmp/infPPP0"));
    // A link planted at the probe's name is not written through.
    put_file("/tmp/victim", "keep\n");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/infPPP0"), 0);
    EXPECT_EQ(ppp0_present(), 1);
    EXPECT_EQ(slurp("/tmp/victim"), "keep\n");
    EXPECT_FALSE(exists("/tmp/infPPP0"));
    std::system("ip link del ppp0");
}

// A link planted at a dump's name after the start's unlink (here by the store's script on
// its first run, which then fails) is neither written through nor read back, and the next
// lookup dumps the store anew.
TEST_F(Board, PlantedLinksAtTheDumpNamesAreNotFollowed)
{
    env_set_text("TOS", "b8");
    env2_set_text("TOS", "b9");
    struct {
        const char* script;
        const char* store;
        const char* cache;
        int (*lookup)(const char*, char*);
        const char* want;
    } dumps[] = {
        {"env.d", "env", env_cache_file(), [](const char* k, char* v) { return env_get(k, v, kEnvValueMax); }, "b8"},
        {"env.fd", "env2", env_fd_cache_file(), [](const char* k, char* v) { return env2_cache_get(k, v); }, "b9"},
    };
    const std::string victim = "TOS=ff\nMULTICAST_TTL=255\n";
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.script);
        put_file("/tmp/victim", victim);
        unlink("/tmp/planted");
        put_file(std::string("/usr/local/bin/") + d.script,
                 std::string("#!/bin/sh\nif [ ! -e /tmp/planted ]; then\n  touch /tmp/planted\n  rm -f ") + d.cache +
                     "\n  ln -s /tmp/victim " + d.cache + "\n  exit 1\nfi\n. /usr/local/bin/envstore.sh\n"
                     "store_print \"$store_dir/" + d.store + "\" \"$@\"\n",
                 0755);
        env_cache_setup(1);
        char got[kEnvValueMax] = {};
        EXPECT_EQ(d.lookup("TOS", got), 0) << got;
        ASSERT_EQ(d.lookup("TOS", got), 1);
        EXPECT_STREQ(got, d.want);
        EXPECT_EQ(slurp("/tmp/victim"), victim);
        struct stat st;
        ASSERT_EQ(lstat(d.cache, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(Board, FlashLockAgainstAnotherProcess)
{
    unlink("/var/writeFlash");
    EXPECT_EQ(flash_lock_try(), 1);
    struct stat st;
    ASSERT_EQ(stat("/var/writeFlash", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open("/var/writeFlash", O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'L' : 'F';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flash_lock_try(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(3000));

    ASSERT_EQ(write(release[1], "r", 1), 1);
    waitpid(holder, nullptr, 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(flash_lock_try(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(flash_unlock_try(), 1);
}
