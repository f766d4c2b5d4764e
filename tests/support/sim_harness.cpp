// A simulated unit for integration tests, driving sim/unit/simunit.
#include "sim_harness.h"

#include "board_facts.h"
#include "path_under.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// In a forked child before it execs: it dies with the test (also when the test is killed at its
// time limit), so that nothing it started outside a unit outlives the test. Only system calls:
// the parent has threads.
void die_with_parent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
}

// Starts args (made by exec_args) in a session of its own, dying with this process, with no
// input and its output in the file log; returns its pid, or -1 when the fork fails.
pid_t start_logged(const std::vector<char*>& args, const std::string& log)
{
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        die_with_parent(parent);
        setsid();
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0U, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// execv's argument array over argv's strings, which must outlive it.
std::vector<char*> exec_args(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs argv on the host, returning its status and merged output; kills it at the time limit.
RunResult run_host(const std::vector<std::string>& argv, int timeout_ms)
{
    // Made before the fork: the tests have threads, and a child of a program with threads
    // may only make system calls until it execs (under the emulator, malloc can hang).
    std::vector<char*> args = exec_args(argv);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        die_with_parent(parent);
        setpgid(0, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Descriptors of the test runner must not leak into the unit's programs.
        close_range(3, ~0U, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    // Also here: the child may not have reached its own setpgid when the time is up.
    setpgid(pid, pid);
    close(fds[1]);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The child itself too: one that hangs before it execs (the emulator's fork in a
            // program with threads can) is in no group of its own yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            r.out += "\n[killed at the time limit]\n";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

} // namespace

std::vector<std::string> as_user(int uid)
{
    const std::string id = std::to_string(uid);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

std::string as_user_sh(int uid)
{
    std::string line;
    for (const std::string& w : as_user(uid))
        line += w + " ";
    return line;
}

std::string bin_path(const std::string& name) { return path_under(UNIT_BIN_DIR, name); }
std::string simunit_path() { return UNIT_SIMUNIT; }

SimUnit::SimUnit(const std::string& dir_name)
    : dir_(path_under(UNIT_SIM_ROOT, dir_name))
{
    run_host({"/bin/rm", "-rf", dir_}, 20000);
    // `simunit hold` keeps the unit while it runs, and it runs as a child that dies with this
    // process: however the test ends, the unit and everything in it end too.
    std::vector<std::string> hold{simunit_path(), "hold", dir_, "--keep", UNIT_KEEP_DIR};
    // A cross build's stand-ins are links into the native build, wherever that lies.
    if (UNIT_HOST_TOOLS_KEEP[0] != '\0')
        hold.insert(hold.end(), {"--keep", UNIT_HOST_TOOLS_KEEP});
    std::vector<char*> args = exec_args(hold);
    const std::string log = dir_ + ".hold.log";
    hold_pid_ = start_logged(args, log);
    if (hold_pid_ < 0)
        throw std::runtime_error("cannot fork to start a unit");
    // The unit is up once its holder.pid is written, the last step of its start.
    auto started = [&] {
        std::ifstream in(dir_ + "/holder.pid");
        return std::getline(in, holder_) && !holder_.empty();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!started()) {
        int st = 0;
        if (waitpid(hold_pid_, &st, WNOHANG) == hold_pid_ || std::chrono::steady_clock::now() > deadline) {
            if (kill(hold_pid_, SIGKILL) == 0)
                waitpid(hold_pid_, &st, 0);
            hold_pid_ = -1;
            std::ifstream in(log);
            std::stringstream ss;
            ss << in.rdbuf();
            throw std::runtime_error("simunit hold did not start a unit in " + dir_ + ": " + ss.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Tests enter their units hundreds of times a run: straight through nsenter, without the
// shells of `simunit exec` (the working directory, the build tree, is visible in the unit).
std::vector<std::string> SimUnit::enter_argv(const std::string& wd) const
{
    std::vector<std::string> argv{"/usr/bin/nsenter", "-t", holder_};
    if (geteuid() != 0)
        argv.insert(argv.end(), {"--user", "--preserve-credentials"});
    // Without --wd, entering the unit's root would start the program in "/".
    argv.insert(argv.end(), {"--net", "--mount", "--ipc", "--uts", "--pid", "--root", "--wd=" + wd, "--"});
    return argv;
}

SimUnit::~SimUnit()
{
    run_host({simunit_path(), "stop", dir_}, 20000);
    // Its unshare gone, `simunit hold` returns; a hold that does not is killed.
    if (hold_pid_ > 0) {
        int st = 0;
        for (int i = 0; i < 500 && waitpid(hold_pid_, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (kill(hold_pid_, SIGKILL) == 0)
            waitpid(hold_pid_, &st, 0);
    }
    // nsenter stops itself when its program is stopped, and a stopped nsenter would stay
    // behind with its program a zombie: whatever spawn started and is still there goes now.
    for (int fd : spawned_) {
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        close(fd);
    }
}

RunResult SimUnit::run(const std::vector<std::string>& argv, int timeout_ms)
{
    char cwd[4096];
    std::vector<std::string> full = enter_argv(getcwd(cwd, sizeof cwd) ? cwd : "/");
    full.insert(full.end(), argv.begin(), argv.end());
    return run_host(full, timeout_ms);
}

RunResult SimUnit::sh(const std::string& script, int timeout_ms)
{
    return run({"/bin/sh", "-c", script}, timeout_ms);
}

void SimUnit::spawn(const std::vector<std::string>& argv, const std::string& log_name)
{
    std::string log = dir_ + "/" + log_name;
    unlink((log + ".pid").c_str());
    unlink((log + ".end").c_str());
    // Opened here, so that the end lands in this unit's file even when the next unit of the
    // same name has replaced the folder.
    int end_fd = open((log + ".end").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The unit keeps dir() visible: nsenter starts the program there (--wd), so a core file
    // lands beside the output. The shell's own id is the program's once it execs; the core limit
    // is raised only for the program, so that nsenter, which dies of the program's signal,
    // leaves none. All made before the fork (see run_host).
    std::vector<std::string> full = enter_argv(dir_);
    full.insert(full.end(), {"/bin/sh", "-c",
                             "echo $$ > \"$0.pid\"; ulimit -S -c \"$(ulimit -H -c)\" 2>/dev/null; "
                             "exec \"$@\"",
                             log_name});
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args = exec_args(full);
    pid_t pid = start_logged(args, log);
    // Taken before the waiter can reap it, so that the descriptor names this child for good.
    if (pid > 0) {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0)
            spawned_.push_back(fd);
    }
    // nsenter ends as its child did, with the same status or signal: that is the program's
    // end, kept in its output (the unit's stop ends it with signal 9 too).
    std::thread([pid, end_fd] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        char line[96];
        if (WIFSIGNALED(st))
            snprintf(line, sizeof line, "signal %d (%s)\n", WTERMSIG(st), strsignal(WTERMSIG(st)));
        else
            snprintf(line, sizeof line, "exit status %d\n", WEXITSTATUS(st));
        if (end_fd >= 0) {
            ssize_t n = write(end_fd, line, strlen(line));
            (void)n;
            close(end_fd);
        }
    }).detach();
}

int SimUnit::spawned_pid(const std::string& log_name) const
{
    std::ifstream in(dir_ + "/" + log_name + ".pid");
    int pid = 0;
    in >> pid;
    return pid;
}

std::string SimUnit::spawned_end(const std::string& log_name) const
{
    std::ifstream in(dir_ + "/" + log_name + ".end");
    std::string end;
    if (!std::getline(in, end) || end.empty())
        return "";
    // Cores as the kernel names them by default ("core", "core.PID") and as the emulator
    // names the program's ("qemu_NAME_DATE_PID.core").
    DIR* d = opendir(dir_.c_str());
    for (dirent* e; d && (e = readdir(d));) {
        std::string name = e->d_name;
        if (name == "core" || name.rfind("core.", 0) == 0 || (name.size() > 5 && name.ends_with(".core")))
            end += ", core file " + dir_ + "/" + name;
    }
    if (d)
        closedir(d);
    return end;
}

std::string SimUnit::host_path(const std::string& unit_path) const
{
    for (const char* top : {"/tmp/", "/var/"})
        if (unit_path.rfind(top, 0) == 0)
            return dir_ + unit_path.substr(0, 4) + "/" + unit_path.substr(5);
    if (unit_path == kDevMemPath)
        return dir_ + "/mem";
    // The unit's own layer over the host's /etc and /usr/local/bin (fixture files).
    for (const char* top : {"/etc/", "/usr/local/bin/"})
        if (unit_path.rfind(top, 0) == 0)
            return dir_ + "/root" + unit_path;
    throw std::runtime_error("not a path of the simulated unit: " + unit_path);
}

std::string SimUnit::read_file(const std::string& unit_path) const
{
    // Tests read what they may have planted: a FIFO left at the path (by a daemon whose check
    // has gone) must fail the test, not block it.
    int fd = open(host_path(unit_path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? "[a symbolic link at " + unit_path + "]" : "";
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "[not a regular file at " + unit_path + "]";
    }
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

std::vector<std::string> SimUnit::argv_for_anyone(const std::string& name)
{
    std::string dir = "/tmp/.for-anyone";
    std::string copy = dir + "/" + name;
    std::string program = path_under(UNIT_TARGET_BIN_DIR, name);
    RunResult r = run_host({"/bin/sh", "-c", "mkdir -p -m 755 \"$1\" && install -m 755 \"$2\" \"$3\"", "sh",
                            host_path(dir), program, host_path(copy)},
                           20000);
    if (r.status != 0)
        throw std::runtime_error("cannot copy " + program + " into the unit: " + r.out);
    std::vector<std::string> emulator = split(UNIT_EMULATOR, '|');
    emulator.erase(std::remove(emulator.begin(), emulator.end(), std::string()), emulator.end());
    if (emulator.empty())
        return {copy};
    // As the build's wrappers do: the program keeps its own name for its log mode and pidof.
    std::string script = "exec -a \"$0\"";
    for (const std::string& w : emulator)
        script += " '" + w + "'";
    script += " -0 \"$0\" \"$0\" \"$@\"";
    return {"/bin/bash", "-c", script, copy};
}

void SimUnit::write_reg16(unsigned offset, uint16_t value)
{
    int fd = open((dir_ + "/mem").c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, &value, 2, static_cast<off_t>(kFpgaPhysBase + offset)) == 2;
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("cannot write the register file");
}

void link_units(SimUnit& a, const std::string& addr_a, SimUnit& b, const std::string& addr_b)
{
    RunResult r = run_host({simunit_path(), "link", a.dir(), addr_a, b.dir(), addr_b}, 20000);
    if (r.status != 0)
        throw std::runtime_error("simunit link failed: " + r.out);
}

bool SimUnit::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream ss(text);
    for (std::string part; std::getline(ss, part, sep);)
        parts.push_back(part);
    return parts;
}

long file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}
