// A scripted display board on the far end of a pseudo-terminal: it records every frame it
// is sent and answers each as its script says, in pieces with pauses if asked.
#pragma once

#include "common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A reply frame as the board sends it.
inline Bytes reply_frame(uint8_t cmd, const Bytes& payload = {})
{
    Bytes f(payload.size() + 7, 0);
    f[0] = 0x12;
    f[1] = 0x34;
    f[2] = cmd;
    f[3] = static_cast<uint8_t>(payload.size() >> 8);
    f[4] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 5);
    return f;
}

// What the board sends back for one frame: pieces written 30 ms apart; none for silence.
using Answer = std::vector<Bytes>;
// Given the frame and how many frames of its command came before it.
using Script = std::function<Answer(const Bytes& frame, int nth_of_cmd)>;

// The board's plain answer: an empty reply of the same command.
inline Answer echo_answer(const Bytes& frame, int) { return {reply_frame(frame[2])}; }

class PanelPeer {
public:
    explicit PanelPeer(Script script = echo_answer)
        : script_(std::move(script))
    {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty failed";
        thread_ = std::thread([this] { serve(); });
    }
    ~PanelPeer()
    {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    PanelPeer(const PanelPeer&) = delete;
    PanelPeer& operator=(const PanelPeer&) = delete;

    // The descriptor the library uses as its line.
    int line() const { return slave_; }

    // Puts bytes on the line unasked, as a late answer to an earlier request would be.
    void inject(const Bytes& bytes)
    {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ADD_FAILURE() << "peer write failed";
    }

    std::vector<Bytes> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<Bytes> frames_of(uint8_t cmd)
    {
        std::vector<Bytes> out;
        for (const Bytes& f : frames())
            if (f[2] == cmd)
                out.push_back(f);
        return out;
    }

private:
    void serve()
    {
        Bytes in;
        int count[256] = {};
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[4096];
            ssize_t got = read(master_, buf, sizeof buf);
            if (got <= 0)
                continue;
            in.insert(in.end(), buf, buf + got);
            while (in.size() >= 5) {
                size_t len = static_cast<size_t>(in[3] << 8 | in[4]);
                if (in.size() < len + 7)
                    break;
                Bytes frame(in.begin(), in.begin() + static_cast<long>(len + 7));
                in.erase(in.begin(), in.begin() + static_cast<long>(len + 7));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(frame);
                }
                Answer answer = script_(frame, count[frame[2]]++);
                for (size_t i = 0; i < answer.size(); ++i) {
                    if (i > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    if (write(master_, answer[i].data(), answer[i].size()) != static_cast<ssize_t>(answer[i].size()))
                        ADD_FAILURE() << "peer write failed";
                }
            }
        }
    }

    Script script_;
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> frames_;
    std::thread thread_;
};

// Collects what the library logs, at every level up to the context's.
[[gnu::format(printf, 4, 0)]] inline void collect_log(vk_display_ctx* ctx, void* user, int level,
                                                      const char* format, va_list args)
{
    if (ctx->log_level < level)
        return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string*>(user) += text;
}

// A context connected to the peer's line, logging into log.
inline void connect_to(vk_display_ctx& ctx, PanelPeer& peer, std::string& log, int level = 2)
{
    vk_display_init(&ctx, peer.line(), peer.line());
    vk_display_set_log_level(&ctx, level);
    vk_display_set_log_function(&ctx, collect_log, &log);
    vk_display_connect(&ctx);
}

inline size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}
