// Environment store lookup through the cached dump: runs inside a simulated unit, whose
// /usr/local/bin/env.d is the test's own script and whose /tmp holds the cache.
#include "env_store.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kRuns = "/tmp/env_d.runs";

// The store's script prints the given lines and counts its runs; status is its exit status.
void store_script(const std::string& lines, int status = 0)
{
    std::ofstream(kEnvDumpScript) << "#!/bin/sh\necho run >> " << kRuns << "\nprintf '%s' '" << lines
                                  << "'\nexit " << status << "\n";
    chmod(kEnvDumpScript, 0755);
    unlink(kRuns.c_str());
    env_cache_setup(1);
}

int script_runs()
{
    std::string s = slurp(kRuns);
    int n = 0;
    for (size_t at = 0; (at = s.find("run\n", at)) != std::string::npos; at += 4)
        ++n;
    return n;
}

std::pair<int, std::string> get(const char* key)
{
    char value[32];
    memset(value, 0, sizeof value);
    int found = env_get(key, value);
    return {found, value};
}

} // namespace

TEST(EnvStore, LookupsInTheCachedDump)
{
    store_script("INTERCOMM=0\r\nTOS=0xB8  \r\nGAIN=first\nGAIN=second\nALC_2=x\nEMPTY=\n"
                 "LONG=0123456789012345678901234567890123456789\nlower=1\n");
    struct {
        const char* key;
        int found;
        const char* value;
    } cases[] = {
        {"INTERCOMM", 1, "0"},   // CR LF ending removed
        {"TOS", 1, "0xB8"},      // trailing blanks removed
        {"GAIN", 1, "first"},    // the first line wins
        {"ALC", 0, ""},          // a longer name is another key
        {"EMPTY", 1, ""},
        {"LONG", 1, "0123456789012345678901234567890"}, // cut to the caller's 32 bytes
        {"LOWER", 0, ""},
        {"MULTICAST_TTL", 0, ""},
    };
    for (const auto& c : cases) {
        auto [found, value] = get(c.key);
        EXPECT_EQ(found, c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    // One dump per run, into the cache named after the program.
    EXPECT_EQ(script_runs(), 1);
    EXPECT_EQ(std::string(env_cache_file()), "/tmp/.env.d.result.env_store_test");
    EXPECT_EQ(std::string(env_fd_cache_file()), "/tmp/.env.fd.result.env_store_test");
    EXPECT_NE(slurp(env_cache_file()).find("GAIN=second"), std::string::npos);
}

TEST(EnvStore, AFailingDumpFindsNothingAndIsTriedAgainOnEveryLookup)
{
    store_script("", 1);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(get("INTERCOMM").first, 0);
        EXPECT_EQ(script_runs(), i);
    }
    // Once the store answers, its dump is kept.
    store_script("INTERCOMM=1\n");
    EXPECT_EQ(get("INTERCOMM"), std::make_pair(1, std::string("1")));
    EXPECT_EQ(get("TOS").first, 0);
    EXPECT_EQ(script_runs(), 1);
}

TEST(EnvStore, SetupDeletesBothCacheFiles)
{
    store_script("A=1\n");
    ASSERT_EQ(get("A").first, 1);
    std::ofstream(env_fd_cache_file()) << "B=2\n";
    env_cache_setup(1);
    EXPECT_NE(access(env_cache_file(), F_OK), 0);
    EXPECT_NE(access(env_fd_cache_file(), F_OK), 0);
}
