// The file system of a simulated unit, laid in one process: what `simunit`'s init does with
// a dozen mount, mkdir and ln programs, done here with the system calls themselves. Tests
// start hundreds of units a run, and those programs were a good part of its processor time.
// simunit runs it as the unit's first process, inside the unit's new namespaces, when
// $SIMUNIT_MOUNTS names it; without that it does the same steps in the shell.
//
// usage: simunit_mounts DIR [KEEP]...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "simunit_mounts: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

bool is_dir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void mkdir_p(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + part);
    }
}

void mount_or_fail(const char* source, const std::string& target, const char* type, unsigned long flags,
                   const char* data)
{
    if (mount(source, target.c_str(), type, flags, data) != 0)
        fail(std::string("mount ") + (source ? source : "") + " on " + target);
}

void bind(const std::string& from, const std::string& to, bool recursive = false)
{
    mount_or_fail(from.c_str(), to, nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr);
}

// An empty file to bind a device or file over.
void touch(const std::string& p)
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create " + p);
    close(fd);
}

void link_or_fail(const char* target, const std::string& name)
{
    if (symlink(target, name.c_str()) != 0)
        fail("symlink " + name);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) == "--help") {
        fprintf(argc < 2 ? stderr : stdout,
                "usage: simunit_mounts DIR [KEEP]...\n"
                "Lays a simulated unit's /dev, /etc, /usr/local/bin, /var and /tmp from DIR, keeping\n"
                "each KEEP folder below /tmp or /var visible; run by simunit inside the unit's\n"
                "namespaces.\n");
        return argc < 2 ? 2 : 0;
    }
    // The unit's folder and the kept ones may lie below /tmp or /var, which are covered
    // below: each is reached through a descriptor opened first.
    int dir_fd = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        fail(std::string("open ") + argv[1]);
    const std::string d = "/proc/self/fd/" + std::to_string(dir_fd);
    std::vector<std::pair<int, std::string>> keep;
    for (int i = 2; i < argc; ++i) {
        if (!is_dir(argv[i]))
            continue;
        int fd = open(argv[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail(std::string("open ") + argv[i]);
        keep.emplace_back(fd, argv[i]);
    }

    const char* overlays[] = {"/etc", "/usr/local/bin"};
    mkdir_p(d + "/.hostdev");
    for (const char* o : overlays) {
        if (is_dir(o)) {
            mkdir_p(d + "/root" + o);
            mkdir_p(d + "/.work" + o);
        }
    }

    // /dev: a fresh tmpfs with the usual nodes bound from the host, the register file as
    // /dev/mem and the test's own device stand-ins.
    const std::string hostdev = d + "/.hostdev";
    bind("/dev", hostdev, true);
    mount_or_fail("simdev", "/dev", "tmpfs", 0, "mode=755");
    for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        if (!exists(hostdev + "/" + n))
            continue;
        touch(std::string("/dev/") + n);
        bind(hostdev + "/" + n, std::string("/dev/") + n);
    }
    if (mkdir("/dev/pts", 0755) != 0 || mkdir("/dev/shm", 0755) != 0)
        fail("mkdir /dev/pts, /dev/shm");
    bind(hostdev + "/pts", "/dev/pts", true);
    // New pseudo-terminals come from the pts instance itself: a bound copy of the host's
    // /dev/ptmx would look for its instance beside the copy and find none.
    link_or_fail("pts/ptmx", "/dev/ptmx");
    mount_or_fail("simshm", "/dev/shm", "tmpfs", 0, "mode=1777");
    link_or_fail("/proc/self/fd", "/dev/fd");
    link_or_fail("/proc/self/fd/0", "/dev/stdin");
    link_or_fail("/proc/self/fd/1", "/dev/stdout");
    link_or_fail("/proc/self/fd/2", "/dev/stderr");
    touch("/dev/mem");
    bind(d + "/mem", "/dev/mem");
    if (DIR* devs = opendir((d + "/dev").c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(devs)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        closedir(devs);
        for (const std::string& name : names) {
            const std::string from = d + "/dev/" + name, to = "/dev/" + name;
            if (is_dir(from))
                mkdir_p(to);
            else
                touch(to);
            bind(from, to);
        }
    }
    if (umount2(hostdev.c_str(), MNT_DETACH) != 0)
        fail("umount " + hostdev);

    // /etc and /usr/local/bin: the host's files with the unit's own laid over them, so that
    // fixtures (board files, platform scripts) never touch the host.
    for (const char* o : overlays) {
        if (!is_dir(o))
            continue;
        std::string options = std::string("lowerdir=") + o + ",upperdir=" + d + "/root" + o + ",workdir=" + d +
                              "/.work" + o;
        if (mount("simroot", o, "overlay", 0, options.c_str()) != 0) {
            fprintf(stderr, "cannot lay DIR/root%s over %s (overlay file system)\n", o, o);
            return 1;
        }
    }

    bind(d + "/var", "/var");
    bind(d + "/tmp", "/tmp");
    if (chmod("/tmp", 01777) != 0)
        fail("chmod /tmp");
    for (const auto& [fd, path] : keep) {
        if (path.rfind("/tmp/", 0) != 0 && path.rfind("/var/", 0) != 0)
            continue;
        mkdir_p(path);
        bind("/proc/self/fd/" + std::to_string(fd), path);
    }
    return 0;
}
