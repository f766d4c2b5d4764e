// Process helpers on a simulated unit: lookups and kills by name, programs started
// without a shell, and the temporary files in /tmp.
#include "proc_util.h"

#include "dbg.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The child has ended and waits to be reaped (it is left for the code under test to reap).
bool child_has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool gone(pid_t pid)
{
    // The kill leaves a zombie of our own child: reaping it proves it died of SIGKILL.
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

// A child that waits to be killed.
pid_t start_sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

// A sleeper with the given id, through the PID namespace's last-id counter (the test runs in
// a unit's own namespace, where it may set it); -1 when that id does not come out.
pid_t start_sleeper_at(pid_t want)
{
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string before = std::to_string(want - 1);
    bool set = write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size());
    close(fd);
    if (!set)
        return -1;
    pid_t pid = start_sleeper();
    if (pid != want && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool free_id(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Like gone, but gives up after two seconds instead of waiting for a child that was spared.
bool killed_soon(pid_t pid)
{
    int st = 0;
    for (int i = 0; i < 200; ++i) {
        pid_t got = waitpid(pid, &st, WNOHANG);
        if (got == pid)
            return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        if (got < 0)
            return false;
        usleep(10000);
    }
    return false;
}

class ProcUtil : public ::testing::Test {
protected:
    std::string log = "/tmp/proc_util_test.log";

    void SetUp() override
    {
        unlink(log.c_str());
        log_to_file(log);
    }
    void TearDown() override { dbg_to_screen(); }
};

} // namespace

TEST_F(ProcUtil, KillTaskKillsEveryInstanceAndListsThem)
{
    pid_t a = start_standin("streamhost");
    pid_t b = start_standin("streamhost");
    pid_t other = start_standin("streamhostM");
    // pidof needs the programs to have exec'd.
    for (int i = 0; i < 200 && find_task_pid("streamhostM") == 0; ++i)
        usleep(5000);
    pid_t first = find_task_pid("streamhost");
    EXPECT_TRUE(first == a || first == b) << first;

    pid_t last = kill_task("streamhost");
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(gone(b));
    // pidof lists the newest first; the line shows every id in its order.
    const std::string listed = std::to_string(b) + " " + std::to_string(a);
    EXPECT_EQ(last, a);
    EXPECT_NE(slurp(log).find("] streamhost task [" + listed + "] killed\n"), std::string::npos) << slurp(log);
    EXPECT_EQ(find_task_pid("streamhostM"), other) << "a name is matched whole";

    // Nothing left to kill: no kill, no line.
    std::string before = slurp(log);
    EXPECT_EQ(kill_task("streamhost"), 0);
    EXPECT_EQ(find_task_pid("streamhost"), 0);
    EXPECT_EQ(slurp(log), before);

    EXPECT_EQ(find_pid_ps("streamhostM"), other);
    EXPECT_EQ(kill_task("streamhostM"), other);
    EXPECT_TRUE(gone(other));
}

// pidof's output is read whole, and only whole numbers are killed: a number cut by a short
// read, or run into other text, or too large for a process id, must not become the id of a
// process that was never listed. Every id written here is a child of this test, inside the
// unit's own PID namespace, so that a wrong kill hits nothing else.
TEST_F(ProcUtil, KillTaskKillsOnlyWholeListedNumbers)
{
    // A decoy D and a sleeper whose id is D followed by one more digit.
    pid_t decoy = -1, longer = -1;
    for (pid_t d = 1200; d < 3200 && longer < 0; d += 37) {
        if (!free_id(d) || !free_id(d * 10 + 7))
            continue;
        decoy = start_sleeper_at(d);
        longer = decoy > 0 ? start_sleeper_at(d * 10 + 7) : -1;
        if (longer < 0 && decoy > 0) {
            kill(decoy, SIGKILL);
            waitpid(decoy, nullptr, 0);
        }
    }
    ASSERT_GT(longer, 0) << "could not place sleepers at chosen ids";
    std::vector<pid_t> fill;
    for (int i = 0; i < 6; ++i)
        fill.push_back(start_sleeper());
    const std::string d = std::to_string(decoy);
    const std::string big = std::to_string(4294967296LL + decoy); // wraps onto the decoy in 32 bits

    struct Case {
        const char* what;
        std::string output;        // what the stand-in pidof prints
        std::vector<pid_t> killed; // the decoy must survive every case
    };
    // 200 characters: ids, then the longer id across the 127th character so that its first
    // digits are the decoy's, then an id that comes only after it.
    std::string cut_line;
    for (size_t i = 0; cut_line.size() + 8 < 127 - d.size(); ++i)
        cut_line += std::to_string(fill[i % 3]) + " ";
    cut_line.append(127 - d.size() - cut_line.size(), ' ');
    cut_line += std::to_string(longer) + " ";
    while (cut_line.size() < 200)
        cut_line += std::to_string(fill[3]) + " ";
    const Case cases[] = {
        {"number across the 127th character", cut_line + "\n", {fill[0], fill[1], fill[2], longer, fill[3]}},
        {"words that only start with digits",
         std::to_string(fill[4]) + " " + d + "x -" + d + " +" + d + " " + d + ".0 " + big + " 0 " +
             std::to_string(fill[5]) + "\n",
         {fill[4], fill[5]}},
    };

    char bin[] = "/tmp/pidof_standin.XXXXXX";
    ASSERT_NE(mkdtemp(bin), nullptr);
    const std::string out = std::string(bin) + "/output";
    {
        std::ofstream script(std::string(bin) + "/pidof");
        script << "#!/bin/sh\ncat " << out << "\n";
    }
    ASSERT_EQ(chmod((std::string(bin) + "/pidof").c_str(), 0755), 0);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (std::string(bin) + ":" + path).c_str(), 1);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(out) << c.output;
        }
        EXPECT_EQ(kill_task("streamhost"), c.killed.back());
        for (pid_t pid : c.killed)
            EXPECT_TRUE(killed_soon(pid)) << pid;
        EXPECT_EQ(waitpid(decoy, nullptr, WNOHANG), 0) << "the decoy " << decoy << " was killed";
    }
    setenv("PATH", path.c_str(), 1);
    fill.push_back(decoy);
    fill.push_back(longer);
    for (pid_t pid : fill) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + std::string(bin)).c_str());
}

TEST_F(ProcUtil, ShellCharactersInANameRunNothingButTheLookup)
{
    pid_t victim = start_standin("streamhost");
    for (int i = 0; i < 200 && find_task_pid("streamhost") == 0; ++i)
        usleep(5000);
    for (const char* name : {"streamhost;touch /tmp/pwned", "streamhost && touch /tmp/pwned",
                             "$(touch /tmp/pwned)", "`touch /tmp/pwned`", "x|touch /tmp/pwned",
                             "-s streamhost"}) {
        EXPECT_EQ(find_task_pid(name), 0) << name;
        EXPECT_EQ(kill_task(name), 0) << name;
        EXPECT_EQ(find_pid_ps(name), 0) << name;
        EXPECT_FALSE(exists("/tmp/pwned")) << name;
    }
    EXPECT_EQ(find_task_pid("streamhost"), victim) << "a stand-in was killed by a crafted name";
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
}

// Whatever another user planted at the names in /tmp that pidof's output once went through
// (a directory, a link), a lookup still finds the program and a kill still kills it: the
// output comes through a pipe, and nothing is written in /tmp. A pidof that cannot be run
// is said in the log rather than taken for "not running".
TEST_F(ProcUtil, PidofOutputNeedsNoNameInTmp)
{
    const std::string target = "/tmp/precious";
    {
        std::ofstream(target) << "keep\n";
    }
    const std::string me = std::to_string(getpid());
    for (const char* plant : {"directory", "symlink"}) {
        SCOPED_TRACE(plant);
        for (const char* base : {"/tmp/.pidof.", "/tmp/.killall."}) {
            std::system(("rm -rf " + std::string(base) + me).c_str());
            if (std::string(plant) == "directory")
                ASSERT_EQ(mkdir((base + me).c_str(), 0777), 0);
            else
                ASSERT_EQ(symlink(target.c_str(), (base + me).c_str()), 0);
        }
        pid_t sh = start_standin("streamhost");
        for (int i = 0; i < 200 && find_task_pid("streamhost") == 0; ++i)
            usleep(5000);
        EXPECT_EQ(find_task_pid("streamhost"), sh);
        EXPECT_EQ(kill_task("streamhost"), sh);
        EXPECT_TRUE(killed_soon(sh));
        EXPECT_EQ(slurp(target), "keep\n");
        kill(sh, SIGKILL);
        waitpid(sh, nullptr, WNOHANG);
    }

    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(find_task_pid("streamhost"), 0);
    EXPECT_EQ(kill_task("streamhost"), 0);
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(slurp(log).find("] pidof could not be run (status 127)\n"), std::string::npos) << slurp(log);
}

TEST_F(ProcUtil, RunProgramSplitsAtBlanksWithoutPathSearch)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int fds[2] = {open("/dev/null", O_RDONLY), p[1]};
    pid_t pid = run_program("/bin/echo a  b", fds, 0);
    ASSERT_GT(pid, 1);
    close(p[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    char buf[64] = {};
    EXPECT_EQ(read(p[0], buf, sizeof buf - 1), 5);
    EXPECT_STREQ(buf, "a  b\n") << "two blanks make an empty argument";
    close(p[0]);
    close(fds[0]);

    EXPECT_EQ(run_program(nullptr, nullptr, 0), 1);
    EXPECT_EQ(spawn_shell(nullptr), 1);
}

namespace {

// A program run through start_argv with a pipe on each of its three descriptors.
struct Ran {
    int status = -1;
    std::string out, err;
};

Ran run_argv(const char* program)
{
    Ran r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    if (write(in[1], "in\n", 3) != 3)
        return r;
    close(in[1]);
    const char* argv[] = {program, "arg", nullptr};
    pid_t pid = start_argv(argv, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid > 0 && waitpid(pid, &r.status, 0) != pid)
        r.status = -1;
    char buf[64];
    for (auto [fd, text] : {std::pair{out[0], &r.out}, std::pair{err[0], &r.err}}) {
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text->append(buf, static_cast<size_t>(n));
        close(fd);
    }
    return r;
}

// A script that reads a line and says it on both outputs, in a folder added to PATH.
class StartedPrograms : public ProcUtil {
protected:
    char bin[32] = "/tmp/start_argv.XXXXXX";
    std::string path;

    void SetUp() override
    {
        ProcUtil::SetUp();
        ASSERT_NE(mkdtemp(bin), nullptr);
        path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (path + ":" + bin).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", path.c_str(), 1);
        std::system(("rm -rf " + std::string(bin)).c_str());
        ProcUtil::TearDown();
    }
    std::string script(const char* name, const char* first_line)
    {
        std::string file = std::string(bin) + "/" + name;
        std::ofstream(file) << first_line << "read x\necho \"out $x $1\"\necho \"err $x\" >&2\nexit 4\n";
        chmod(file.c_str(), 0755);
        return file;
    }
};

} // namespace

TEST_F(StartedPrograms, GetTheirThreeDescriptorsAndAPathSearch)
{
    const std::string file = script("said", "#!/bin/sh\n");
    for (const char* program : {file.c_str(), "said"}) {
        SCOPED_TRACE(program);
        Ran r = run_argv(program);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4) << r.status;
        EXPECT_EQ(r.out, "out in arg\n");
        EXPECT_EQ(r.err, "err in\n");
    }
}

// When the exec fails: a script without a "#!" line runs through the shell, as execvp runs
// it, and a program that cannot be run leaves a child that ends with the status its callers
// look for (127 from start_argv, 1 from run_program).
TEST_F(StartedPrograms, WhenTheExecFails)
{
    const std::string file = script("plain", "");
    for (const char* program : {file.c_str(), "plain"}) {
        SCOPED_TRACE(program);
        Ran r = run_argv(program);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4) << r.status;
        EXPECT_EQ(r.out, "out in arg\n");
        EXPECT_EQ(r.err, "err in\n");
    }
    for (const char* program : {"/bin/no-such-program", "no-such-program"}) {
        Ran r = run_argv(program);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) << program << " " << r.status;
        EXPECT_EQ(r.out + r.err, "") << program;
    }
    for (const char* cmd : {"ls -l", "/bin/no-such-program"}) {
        pid_t pid = run_program(cmd, nullptr, 0);
        ASSERT_GT(pid, 1);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << cmd;
    }
}

TEST_F(ProcUtil, ReapChildrenSaysWhileOneRuns)
{
    EXPECT_EQ(reap_children(-1), 0);
    pid_t quick = spawn_shell("exit 3");
    pid_t slow = spawn_shell("sleep 5");
    ASSERT_GT(quick, 1);
    ASSERT_GT(slow, 1);
    // The quick child has ended once it is a zombie; a busy machine may take a while.
    for (int i = 0; i < 200 && !child_has_ended(quick); ++i)
        usleep(10000);
    EXPECT_EQ(reap_children(-1), 1);
    EXPECT_EQ(reap_children(quick), 0) << "the finished child was reaped";
    kill(slow, SIGKILL);
    usleep(50000);
    EXPECT_EQ(reap_children(slow), 0);
}

TEST_F(ProcUtil, TextFilesAndWords)
{
    write_text_file("/tmp/words", "alpha beta");
    EXPECT_EQ(slurp("/tmp/words"), "alpha beta\n");
    write_text_file("/tmp/words", "gamma");
    EXPECT_EQ(slurp("/tmp/words"), "gamma\n");
    EXPECT_EQ(file_has_word("/tmp/words", "amm"), 1);
    EXPECT_EQ(file_has_word("/tmp/words", "alpha"), 0);
    EXPECT_EQ(file_has_word("/tmp/missing", "gamma"), 0);

    // A link planted at the path is not followed: its target keeps its content.
    write_text_file("/tmp/target", "kept");
    ASSERT_EQ(symlink("/tmp/target", "/tmp/planted"), 0);
    write_text_file("/tmp/planted", "written");
    EXPECT_EQ(slurp("/tmp/target"), "kept\n");
}
