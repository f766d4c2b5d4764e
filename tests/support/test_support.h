// What the unit tests share: reading a file, the logger into a file or captured, a loopback
// receiver, the stand-in programs and a count of open descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Whole content of a file, or "" when it cannot be read.
std::string slurp(const std::string& path);

// Sends the logger into the file at path (file mode, as the daemons run).
void log_to_file(const std::string& path);
// Runs f with the logger on standard output and gives what it logged.
std::string logged(const std::function<void()>& f);

// Path of a stand-in program of sim/ (pcmsend, streamhost, ...) as the tests run it.
std::string standin_path(const std::string& name);
// Starts the stand-in with its name as argv[0] and the given arguments; not waited for.
pid_t start_standin(const std::string& name, const std::vector<std::string>& args = {});

// Descriptors open in this process.
int open_fd_count();

// A UDP socket on 127.0.0.1 with a port of the kernel's choice, or a fixed one.
class UdpPeer {
public:
    explicit UdpPeer(uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    // One datagram, or an empty vector when none comes within the time.
    std::vector<uint8_t> recv(int timeout_ms = 500);
    // Every datagram already queued (each waited for up to 50 ms).
    std::vector<std::vector<uint8_t>> drain();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
