#include "runtime/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string put(uint32_t cp) {
    unsigned char bytes[4];
    const int32_t n = utf8_put(cp, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

// The length boundaries both ways; a surrogate code point is written (its
// callers decide whether a text may hold one) but the strict reader refuses
// its bytes.
TEST(Utf8, EncoderAndStrictReaderAtEachBoundary) {
    struct Case {
        uint32_t cp;
        std::string bytes;
        bool strict;  // the strict reader gives the code point back
    } cases[] = {
        {0x01, "\x01", true},
        {0x7F, "\x7F", true},
        {0x80, "\xC2\x80", true},
        {0x7FF, "\xDF\xBF", true},
        {0x800, "\xE0\xA0\x80", true},
        {0xD7FF, "\xED\x9F\xBF", true},
        {0xD800, "\xED\xA0\x80", false},
        {0xDFFF, "\xED\xBF\xBF", false},
        {0xE000, "\xEE\x80\x80", true},
        {0xFFFF, "\xEF\xBF\xBF", true},
        {0x10000, "\xF0\x90\x80\x80", true},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp);
        EXPECT_EQ(put(c.cp), c.bytes);
        uint32_t cp = 0;
        EXPECT_EQ(utf8_read_strict(c.bytes.c_str(), &cp), c.strict ? static_cast<int32_t>(c.bytes.size()) : 0);
        if (c.strict) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(Utf8, StrictReaderRefusesWhatIsNoCharacter) {
    const char* cases[] = {
        "",                  // the terminator
        "\x80",              // a continuation byte
        "\xC3",              // cut by the terminator
        "\xC3(",             // no continuation where one is due
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xF0\x8F\xBF\xBF",  // overlong
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFF",
    };
    for (const char* bytes : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
        uint32_t cp = 0;
        EXPECT_EQ(utf8_read_strict(bytes, &cp), 0);
    }
}

// The lenient reader takes what the strict one refuses where a value can be
// had, and says which of its two failures it met.
TEST(Utf8, LenientReader) {
    struct Case {
        std::string bytes;
        int64_t available;
        int32_t result;
        uint32_t cp;
    } cases[] = {
        {"A", 1, 1, 0x41},
        {std::string("\0", 1), 1, 1, 0},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\xC0\xAF", 2, 2, 0x2F},            // overlong, read as its value
        {"\xED\xA0\x80", 3, 3, 0xD800},      // a surrogate code point
        {"\xC3(", 2, 2, 0x03},               // the byte that is no continuation is consumed
        {"\xE2(\xA1", 3, 2, 0x02},           // and ends the character
        {"\x80", 1, UTF8_NO_LEAD, 0},
        {"\xF8\x80\x80\x80\x80", 5, UTF8_NO_LEAD, 0},
        {"\xE2\x82\xAC", 2, UTF8_CUT, 0},    // the due bytes pass what is available
        {"\xF4\x90\x80\x80", 4, UTF8_CUT, 0},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        uint32_t cp = 0;
        EXPECT_EQ(utf8_read_lenient(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.available, &cp),
                  c.result);
        if (c.result > 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(Utf16, SurrogatesAndPairs) {
    EXPECT_FALSE(utf16_is_surrogate(0xD7FF));
    EXPECT_TRUE(utf16_is_surrogate(0xD800) && utf16_is_high_surrogate(0xDBFF) && !utf16_is_low_surrogate(0xDBFF));
    EXPECT_TRUE(utf16_is_surrogate(0xDFFF) && utf16_is_low_surrogate(0xDC00) && !utf16_is_high_surrogate(0xDC00));
    EXPECT_FALSE(utf16_is_surrogate(0xE000));
    EXPECT_EQ(utf16_pair(0xD800, 0xDC00), 0x10000u);
    EXPECT_EQ(utf16_pair(0xD83D, 0xDE00), 0x1F600u);
    EXPECT_EQ(utf16_pair(0xDBFF, 0xDFFF), 0x10FFFFu);
}

}  // namespace
