// Intercom parameter file: line matching, control characters in values, CR LF endings,
// repeated keys, long lines, and the file that cannot be opened.
#include "para_file.h"

#include "dbg.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class ParaFile : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    std::string log;

    void SetUp() override
    {
        char tmpl[] = "/tmp/paratest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/duplexa_para";
        log = dir + "/.print_duplexa";
        dbg_to_file();
        dbg_set_logfile(log.c_str());
    }

    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    void write(const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    // Result and value of one lookup, the value buffer zeroed as the daemon does.
    std::pair<int, std::string> get(const char* key)
    {
        char value[kParaValueSize];
        memset(value, 0, sizeof value);
        int found = para_get(path.c_str(), key, value);
        return {found, value};
    }
};

} // namespace

TEST_F(ParaFile, ValuesAsTheDaemonReadsThem)
{
    const std::string long_value(240, 'x');
    write("# intercom\r\n"
          "WAIT=on \r\n"
          "OUT_DEST = 10.0.0.9\r\n"
          "OUT_DEST_2=10.0.0.8\r\n"
          "OUT_DEST=192.168.1.\t20\r\n"
          "OUT_DEST=10.0.0.7\r\n"
          "out_src=10.0.0.6\r\n"
          "OUT_SRC=10.0.0.1\r\n"
          "IN_DEST=239.1.1.1\n"
          "IN_SRC=\r\n"
          "LONG=" + long_value + std::string(20, 'y') + "\n"
          "yyyyLONG=no\n"
          "LAST=end");
    struct Case {
        const char* key;
        int found;
        std::string value;
    } cases[] = {
        {"WAIT", 1, "on "},                 // the blank stays, so WAIT is not "on"
        {"OUT_DEST", 1, "192.168.1.20"},    // blanks around '=' never match; tab and CR LF dropped; first wins
        {"OUT_SRC", 1, "10.0.0.1"},         // keys are case-sensitive
        {"IN_DEST", 1, "239.1.1.1"},        // LF line among CR LF lines
        {"IN_SRC", 1, ""},                  // found, empty
        {"LONG", 1, long_value + std::string(10, 'y')}, // a read takes at most 255 characters
        {"LAST", 1, "end"},                 // no line end at the end of the file
        {"OUT", 0, ""},
        {"MISSING", 0, ""},
    };
    for (const Case& c : cases) {
        auto [found, value] = get(c.key);
        EXPECT_EQ(found, c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

TEST_F(ParaFile, TheRestOfALongLineIsTestedAsALineOfItsOwn)
{
    // The piece after the first 255 characters begins with "IN_DEST=".
    write("X=" + std::string(253, 'a') + "IN_DEST=10.1.1.1\n");
    auto [found, value] = get("IN_DEST");
    EXPECT_EQ(found, 1);
    EXPECT_EQ(value, "10.1.1.1");
}

TEST_F(ParaFile, AFileThatCannotBeOpenedCountsAsNotFound)
{
    auto [found, value] = get("OUT_DEST");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(value, "");
    EXPECT_NE(slurp(log).find("can't open " + path + "!!!\n"), std::string::npos) << slurp(log);
}

TEST(CopyPrintable, DropsEveryByteUpToThirteenAndWritesNoTerminator)
{
    const char src[] = {'a', 0, 1, '\t', '\n', 11, 12, '\r', 13, ' ', 14, '~', static_cast<char>(0xE9), 'z'};
    char dst[16];
    memset(dst, '#', sizeof dst);
    copy_printable(dst, src, sizeof src);
    EXPECT_EQ(std::string(dst, 7), std::string("a \x0e~\xe9z#", 7));
    EXPECT_EQ(dst[6], '#');
}
