// What the unit tests share: reading a file, the logger into a file or captured, a loopback
// receiver, the stand-in programs and a count of open descriptors.
#include "test_support.h"

#include "dbg.h"
#include "path_under.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void log_to_file(const std::string& path)
{
    dbg_to_file();
    dbg_set_logfile(path.c_str());
}

std::string logged(const std::function<void()>& f)
{
    dbg_to_screen();
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

std::string standin_path(const std::string& name) { return path_under(STANDIN_BIN_DIR, name); }

pid_t start_standin(const std::string& name, const std::vector<std::string>& args)
{
    std::string path = standin_path(name);
    std::vector<char*> argv{const_cast<char*>(name.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int open_fd_count()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

UdpPeer::UdpPeer(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() { close(fd_); }

std::vector<uint8_t> UdpPeer::recv(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

std::vector<std::vector<uint8_t>> UdpPeer::drain()
{
    std::vector<std::vector<uint8_t>> all;
    for (auto d = recv(50); !d.empty(); d = recv(50))
        all.push_back(std::move(d));
    return all;
}
