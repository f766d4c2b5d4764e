// A timespec as a count of microseconds, milliseconds or nanoseconds and back, in 64 bits
// whatever the width of time_t and long.
#pragma once

#include <cstdint>
#include <ctime>

// The whole units in the time; the part below one unit is dropped (for a timespec whose
// nanoseconds lie in [0, 1e9), as the clocks give them, that is toward earlier times).
constexpr int64_t nsec_of(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }
constexpr int64_t usec_of(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1'000; }
constexpr int64_t msec_of(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000 + ts.tv_nsec / 1'000'000; }

// The time of a count of nanoseconds, its nanoseconds in [0, 1e9) even for a negative count,
// as clock_nanosleep and the clock setters want them.
constexpr timespec timespec_of_nsec(int64_t ns)
{
    int64_t sec = ns / 1'000'000'000;
    int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest);
    return ts;
}

constexpr timespec timespec_of_usec(int64_t us)
{
    int64_t sec = us / 1'000'000;
    int64_t rest = us % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest * 1'000);
    return ts;
}
