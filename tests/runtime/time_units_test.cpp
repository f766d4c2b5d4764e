// Times as counts of nanoseconds, microseconds and milliseconds, and back.
#include "time_units.h"

#include <gtest/gtest.h>

static_assert(usec_of(timespec_of_usec(-1)) == -1, "usable in constant expressions");

TEST(TimeUnits, CountsAndBackIn64Bits)
{
    struct Case {
        const char* what;
        int64_t sec;
        long nsec;
        int64_t ns, us, ms;
    };
    const Case cases[] = {
        {"zero", 0, 0, 0, 0, 0},
        {"less than a unit is dropped", 0, 999'999, 999'999, 999, 0},
        {"just under a second", 1, 999'999'999, 1'999'999'999, 1'999'999, 1'999},
        // Seconds past 2^31, and counts far past what 32 bits hold.
        {"after 2038", 4'102'444'800, 500'000'001, 4'102'444'800'500'000'001, 4'102'444'800'500'000,
         4'102'444'800'500},
        {"one ns before zero", -1, 999'999'999, -1, -1, -1},
        {"before zero", -3, 250'000'000, -2'750'000'000, -2'750'000, -2'750},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(c.sec);
        ts.tv_nsec = c.nsec;
        EXPECT_EQ(nsec_of(ts), c.ns);
        EXPECT_EQ(usec_of(ts), c.us);
        EXPECT_EQ(msec_of(ts), c.ms);

        // Back: the nanoseconds always in [0, 1e9), the microseconds' time a whole number of them.
        timespec back = timespec_of_nsec(c.ns);
        EXPECT_EQ(int64_t{back.tv_sec}, c.sec);
        EXPECT_EQ(back.tv_nsec, c.nsec);
        back = timespec_of_usec(c.us);
        EXPECT_EQ(int64_t{back.tv_sec}, c.sec);
        EXPECT_EQ(back.tv_nsec, c.nsec / 1000 * 1000);
    }
}
