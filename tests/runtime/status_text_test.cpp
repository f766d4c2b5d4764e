// The status text: JSON strings from any bytes, and a buffer that runs out marks the text full
// without a byte written past its end.
#include "status_file.h"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace {

// What status_json_string makes of text in a buffer of the given size, with a guard byte
// after it; "<full>" when the text did not fit.
std::string json_of(const std::string& text, size_t max_len, size_t size = 256)
{
    std::array<char, 257> buf;
    buf.fill('#');
    StatusText t;
    status_text_start(t, buf.data(), size);
    status_json_string(t, text.data(), max_len);
    EXPECT_EQ(buf[size], '#') << "written past the end";
    if (t.full)
        return "<full>";
    EXPECT_EQ(buf[status_text_length(t)], '\0');
    return std::string(buf.data(), status_text_length(t));
}

} // namespace

TEST(StatusText, JsonStringsFromAnyBytes)
{
    struct Case {
        const char* what;
        std::string text;
        size_t max_len;
        size_t size;
        std::string json;
    };
    const Case cases[] = {
        {"plain", "cam 2", 16, 256, "\"cam 2\""},
        {"empty", "", 16, 256, "\"\""},
        {"quote and backslash", "a\"b\\c", 16, 256, "\"a\\\"b\\\\c\""},
        {"control and high bytes", std::string("\x01x\x1f\x7f\xff", 5), 16, 256,
         "\"\\u0001x\\u001f\\u007f\\u00ff\""},
        {"stops at the NUL", std::string("ab\0cd", 5), 16, 256, "\"ab\""},
        {"stops at max_len", "abcdef", 3, 256, "\"abc\""},
        {"escape at max_len's last byte", "ab\"cd", 3, 256, "\"ab\\\"\""},
        {"exact fit with its terminator", "abc", 16, 6, "\"abc\""},
        {"one byte short", "abc", 16, 5, "<full>"},
        {"escape one byte short", "a\x01", 16, 9, "<full>"},
        {"escape exact fit", "a\x01", 16, 10, "\"a\\u0001\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json_of(c.text, c.max_len, c.size), c.json);
    }
}

TEST(StatusText, FullStaysFullAndKeepsWhatFitted)
{
    std::array<char, 16> buf;
    StatusText t;
    status_text_start(t, buf.data(), buf.size());
    status_printf(t, "{\"n\": %d, ", 7);
    status_json_string(t, "a long text that cannot fit", 64);
    EXPECT_TRUE(t.full);
    size_t kept = status_text_length(t);
    EXPECT_LT(kept, buf.size());
    // Nothing after the first refusal lands, even what would fit now.
    status_printf(t, "}");
    status_json_string(t, "", 1);
    EXPECT_EQ(status_text_length(t), kept);
    EXPECT_EQ(std::string(buf.data(), kept), std::string("{\"n\": 7, \"a long text").substr(0, kept));
}

TEST(StatusText, TextsAndNumbersPutAsTheyAre)
{
    std::array<char, 128> buf;
    StatusText t;
    status_text_start(t, buf.data(), buf.size());
    for (uint64_t v : {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{65535}, UINT64_MAX}) {
        status_put(t, " ");
        status_put_uint(t, v);
    }
    status_put(t, "");
    ASSERT_FALSE(t.full);
    EXPECT_EQ(std::string(buf.data()), " 0 7 10 65535 18446744073709551615");

    // A number is put whole or not at all.
    status_text_start(t, buf.data(), 3);
    status_put_uint(t, 123);
    EXPECT_TRUE(t.full);
    EXPECT_EQ(status_text_length(t), 0u);
}
