/*
 * Checks the UTF-16 text runtime: conversion to and from UTF-8 and single bytes, comparison and
 * case folding, raw copies, string variables that own a heap block, allocating copies, and the XML
 * name predicate. The converters work in two passes: a call with a null output answers the size,
 * and a second call with a buffer of that size writes. The tables run both and place marker values
 * behind the buffer to catch overruns. Tests of exhausted memory use heap_fail_at to make
 * allocations fail, and the fixture switches that off again. The XML name tests take bare units
 * and a count and need no fixture.
 */
#include "runtime/core/text16.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <locale.h>

#include <string>
#include <vector>

#include "runtime/core/sized_block.h"
#include "support/heap_probe.h"

namespace {

using Units = std::u16string;
using Bytes = std::string;

class Text16Test : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a forced allocation failure does not carry
    // over into the next test.
    void TearDown() override { heap_fail_off(); }
};

// --- encoding ---------------------------------------------------------------

struct EncodeCase {
    const char* name;
    int32_t codepage;
    Units units;     // the source; a terminator follows
    int32_t count;   // -1: the whole text with its terminator
    // A high surrogate without its partner ends the count at that point instead of turning it into
    // 0: ab, D800, c asks for 2 bytes.
    int32_t size;    // size pass
    int32_t written; // write pass with capacity = size
    Bytes bytes;     // the bytes written
    // The 64-byte buffer lets the pass run on to the end of the source, so errors that the exact
    // capacity hides show up here.
    int32_t roomy;   // write pass with more room than the size pass asked
};

TEST_F(Text16Test, EncodeBothPasses) {
    // The range boundaries row adds up to 1 + 2 + 2 + 3 + 3 = 11 bytes: the last one-byte unit,
    // the first and last two-byte units, and the first and last three-byte units. Expected bytes
    // that end in a NUL are built with an explicit length, as a plain literal would stop at it.
    const EncodeCase cases[] = {
        {"e acute with terminator", CODEPAGE_UTF8, u"\u00E9", -1, 3, 3, Bytes("\xC3\xA9\0", 3), 3},
        {"euro", CODEPAGE_UTF8, u"\u20AC", 1, 3, 3, "\xE2\x82\xAC", 3},
        {"surrogate pair", CODEPAGE_UTF8, u"\xD83D\xDE00", 2, 4, 4, "\xF0\x9F\x98\x80", 4},
        {"lone low surrogate", CODEPAGE_UTF8, u"\xDC00", 1, 3, 3, "\xED\xB0\x80", 3},
        {"range boundaries", CODEPAGE_UTF8, u"\u007F\u0080\u07FF\u0800\uFFFF", 5, 11, 11,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", 11},
        // With capacity = size the pass stops at the capacity before it
        // meets the bad pair; given more room it answers 0.
        {"high surrogate before a letter", CODEPAGE_UTF8, u"ab\xD800" u"c", 4, 2, 2, "ab", 0},
        {"high surrogate before the terminator", CODEPAGE_UTF8, u"ab\xD800", -1, 2, 2, "ab", 0},
        {"high surrogate ends the range", CODEPAGE_UTF8, u"ab\xD800", 3, 2, 2, "ab", 2},
        {"empty range", CODEPAGE_UTF8, u"ab", 0, 0, 0, "", 0},
        {"single bytes drop what does not fit", CODEPAGE_LATIN1, u"a\u00E9\u20AC" u"b", 4, 3, 3, "a\xE9" "b", 3},
        {"single bytes drop surrogates", CODEPAGE_LATIN1, u"\xD83D\xDE00" u"z", -1, 2, 2, Bytes("z\0", 2), 2},
        {"unknown code page", 1252, u"abc", 3, 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t16_to_multibyte(c.codepage, c.units.c_str(), c.count, nullptr, 0), c.size);
        // Eight marker bytes lie behind the exact capacity. They also keep the vector from being
        // empty in rows of size 0, so those rows get a real buffer and run a write pass with
        // capacity 0.
        std::vector<char> out(static_cast<size_t>(c.size) + 8, '\x55');
        const int32_t written = t16_to_multibyte(c.codepage, c.units.c_str(), c.count, out.data(), c.size);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(Bytes(out.data(), static_cast<size_t>(written)), c.bytes);
        EXPECT_EQ(out[static_cast<size_t>(c.size)], '\x55');  // nothing beyond the capacity
        char roomy[64];
        EXPECT_EQ(t16_to_multibyte(c.codepage, c.units.c_str(), c.count, roomy, sizeof roomy), c.roomy);
    }
}

TEST_F(Text16Test, EncodeNeverPassesASmallCapacity) {
    // A character that does not fit whole is not started.
    char out[8];
    std::memset(out, 0x55, sizeof out);
    // The euro sign needs three bytes and one is already taken by a: 1 + 3 is over the capacity of
    // 3, so the pass stops at 1 and leaves out[1] alone.
    EXPECT_EQ(t16_to_multibyte(CODEPAGE_UTF8, u"a\u20AC", 2, out, 3), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], '\x55');
    // The same rule for a pair: 1 + 4 bytes do not fit into 4.
    EXPECT_EQ(t16_to_multibyte(CODEPAGE_UTF8, u"a\xD83D\xDE00", 3, out, 4), 1);
    // A buffer with capacity 0 is still a write pass and answers 0. It is the null pointer that
    // asks for the size, which would be 2 here.
    EXPECT_EQ(t16_to_multibyte(CODEPAGE_UTF8, u"ab", 2, out, 0), 0);
    std::memset(out, 0x55, sizeof out);
    // Single bytes can be cut after any unit, here after two of three.
    EXPECT_EQ(t16_to_multibyte(CODEPAGE_LATIN1, u"abc", 3, out, 2), 2);
    EXPECT_EQ(out[2], '\x55');
}

// --- decoding ---------------------------------------------------------------

struct DecodeCase {
    const char* name;
    int32_t codepage;
    Bytes bytes;     // count is their length
    int32_t size;    // size pass
    // Can be 0 although units were written: an invalid lead byte fails the write pass, while the
    // size pass counts the units before it.
    int32_t written; // write pass with capacity = size
    Units units;     // the units written (also when the pass answers 0)
};

TEST_F(Text16Test, DecodeBothPasses) {
    // In the broken sequence row the lead byte C3 carries the bits 3, and 41 is no continuation
    // byte. The result is the bits gathered so far, U+0003, and the 41 is used up instead of being
    // decoded as a letter. F4 90 80 80 would be 0x110000, one above the last code point, so that
    // text ends after a.
    const DecodeCase cases[] = {
        {"e acute", CODEPAGE_UTF8, "\xC3\xA9", 1, 1, u"\u00E9"},
        {"four bytes make a pair", CODEPAGE_UTF8, "\xF0\x9F\x98\x80", 2, 2, u"\xD83D\xDE00"},
        {"overlong NUL", CODEPAGE_UTF8, "\xC0\x80", 1, 1, Units(1, u'\0')},
        {"encoded surrogate", CODEPAGE_UTF8, "\xED\xA0\x80", 1, 1, u"\xD800"},
        {"broken sequence consumes its byte", CODEPAGE_UTF8, "\xC3\x41", 1, 1, u"\u0003"},
        {"above U+10FFFF ends it", CODEPAGE_UTF8, "a\xF4\x90\x80\x80" "b", 1, 1, u"a"},
        {"short sequence at the end", CODEPAGE_UTF8, "a\xE2\x82", 1, 1, u"a"},
        {"continuation byte first", CODEPAGE_UTF8, "\x80", 0, 0, u""},
        {"invalid lead byte later", CODEPAGE_UTF8, "ab\xF8" "c", 2, 0, u"ab"},
        {"with terminator", CODEPAGE_UTF8, Bytes("a\0", 2), 2, 2, Units(u"a\0", 2)},
        {"single bytes", CODEPAGE_LATIN1, "a\xE9\xFF", 3, 3, u"a\u00E9\u00FF"},
        {"unknown code page", 1252, "abc", 0, 0, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte length is passed instead of -1, so a NUL inside the input is decoded like other
        // bytes and does not end it.
        const auto count = static_cast<int32_t>(c.bytes.size());
        EXPECT_EQ(t16_from_multibyte(c.codepage, c.bytes.data(), count, nullptr, 0), c.size);
        std::vector<char16> out(static_cast<size_t>(c.size) + 4, u'\x5555');
        EXPECT_EQ(t16_from_multibyte(c.codepage, c.bytes.data(), count, out.data(), c.size), c.written);
        // The length comes from the row, because the returned count can be 0 with units already in
        // the buffer.
        EXPECT_EQ(Units(out.data(), c.units.size()), c.units);
        EXPECT_EQ(out[static_cast<size_t>(c.size)], u'\x5555');
    }
}

// Each side of every boundary of the two encodings, in both directions: the
// units to UTF-8 and to single bytes, and those bytes back to the units.
// Single bytes hold up to U+00FF; what is above is dropped (so there is
// nothing to decode).
TEST_F(Text16Test, BoundariesInBothDirections) {
    struct Case {
        Units units;
        Bytes utf8;
        Bytes single;
    } cases[] = {
        {u"\u007F", "\x7F", "\x7F"},
        {u"\u0080", "\xC2\x80", "\x80"},
        {u"\u00FF", "\xC3\xBF", "\xFF"},
        {u"\u0100", "\xC4\x80", ""},
        {u"\u07FF", "\xDF\xBF", ""},
        {u"\u0800", "\xE0\xA0\x80", ""},
        {u"\uD7FF", "\xED\x9F\xBF", ""},
        {u"\uE000", "\xEE\x80\x80", ""},
        {u"\uFFFF", "\xEF\xBF\xBF", ""},
        {u"\xD800\xDC00", "\xF0\x90\x80\x80", ""},  // U+10000
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", ""},  // U+10FFFF
        {u"\xDC00", "\xED\xB0\x80", ""},            // a lone low surrogate
        {u"\xDFFF", "\xED\xBF\xBF", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.units[0]));
        const auto count = static_cast<int32_t>(c.units.size());
        // Runs the row once for each code page, paired with the bytes expected from it.
        for (const auto& [codepage, bytes] : {std::pair{CODEPAGE_UTF8, c.utf8}, std::pair{CODEPAGE_LATIN1, c.single}}) {
            SCOPED_TRACE(codepage);
            const auto size = static_cast<int32_t>(bytes.size());
            EXPECT_EQ(t16_to_multibyte(codepage, c.units.c_str(), count, nullptr, 0), size);
            char out[8] = {};
            EXPECT_EQ(t16_to_multibyte(codepage, c.units.c_str(), count, out, size), size);
            EXPECT_EQ(Bytes(out, size_t(size)), bytes);
            if (bytes.empty()) continue;
            // The way back must give the same number of units, 2 for a pair. Lone low surrogates
            // survive it too: DC00 becomes ED B0 80 and returns as DC00.
            EXPECT_EQ(t16_from_multibyte(codepage, bytes.data(), size, nullptr, 0), count);
            char16 back[4] = {};
            EXPECT_EQ(t16_from_multibyte(codepage, bytes.data(), size, back, count), count);
            EXPECT_EQ(Units(back, size_t(count)), c.units);
        }
    }
}

TEST_F(Text16Test, DecodeEdgesOfCountAndCapacity) {
    EXPECT_EQ(t16_from_multibyte(CODEPAGE_UTF8, "ab", -1, nullptr, 0), 3);  // terminator counted
    // A null source answers 0 even with a positive count, and a count of 0 does not add a
    // terminator.
    EXPECT_EQ(t16_from_multibyte(CODEPAGE_UTF8, nullptr, 3, nullptr, 0), 0);
    EXPECT_EQ(t16_from_multibyte(CODEPAGE_LATIN1, "ab", 0, nullptr, 0), 0);
    char16 out[4] = {u'x', u'x', u'x', u'x'};
    // A pair needs room for both units.
    EXPECT_EQ(t16_from_multibyte(CODEPAGE_UTF8, "\xF0\x9F\x98\x80", 4, out, 1), 0);
    EXPECT_EQ(out[0], u'x');
    // Each byte becomes one unit, so capacity 2 takes a and b and stops.
    EXPECT_EQ(t16_from_multibyte(CODEPAGE_LATIN1, "abc", 3, out, 2), 2);
    EXPECT_EQ(out[2], u'x');
}

// --- primitives -------------------------------------------------------------

TEST_F(Text16Test, ComparisonSigns) {
    struct Case {
        Units a, b;
        // Just the sign is compared; how large a nonzero answer is does not matter to the test.
        int sign;
    };
    // A unit from 0x8000 up compares as a negative 16-bit number: FF01 counts as -255, below the
    // terminator 0, so ab sorts after ab followed by FF01. 4E2D is positive and sorts above the
    // terminator.
    const Case ordinal[] = {
        {u"ab", u"ab", 0},
        {u"ab", u"ab\uFF01", 1},  // units from 0x8000 up order below the terminator
        {u"ab", u"ab\u4E2D", -1},
        {u"\u8000", u"a", -1},
        {u"a", u"b", -1},
        {u"", u"", 0},
    };
    for (const auto& c : ordinal) {
        const int32_t result = t16_compare(c.a.c_str(), c.b.c_str());
        // Reduces the answer to -1, 0 or 1 for the comparison with the expected sign.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << std::string(c.a.begin(), c.a.end());
    }
    // Letters are folded before they are compared, so ABC equals abc. Units from 0x8000 up keep
    // their negative order and still come before the letters.
    const Case nocase[] = {
        {u"ABC", u"abc", 0},
        {u"ABC", u"abd", -1},
        {u"abc", u"AB", 1},
        {u"a\u8000", u"A\u8000", 0},
        {u"\u8000", u"a", -1},
    };
    for (const auto& c : nocase) {
        const int32_t result = t16_compare_nocase(c.a.c_str(), c.b.c_str());
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << std::string(c.a.begin(), c.a.end());
    }
}

// The fold table is C.UTF-8's lower-case mapping, unit for unit, read
// through a locale object of the test's own; units from 0x8000 up stay.
TEST_F(Text16Test, FoldingIsTheUtf8LocalesLowerCase) {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // newlocale returns null when the system has no such locale, and towlower_l must not be given
    // a null one.
    ASSERT_NE(utf8, nullptr);
    int32_t differing = 0;
    // The counter is wider than a unit, because a 16-bit one would wrap from 0xFFFF to 0 and the
    // loop would not end. Unit 0 is checked on its own below.
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
        const uint32_t expected = unit >= 0x8000 ? unit : static_cast<uint32_t>(towlower_l(unit, utf8));
        // The right side of && runs only for a unit that differs, so differing counts mismatches.
        // The first five are reported and the rest just counted, which keeps a wrong table from
        // flooding the output.
        if (t16_fold_unit(static_cast<char16>(unit)) != expected && ++differing <= 5)
            ADD_FAILURE() << std::hex << "U+" << unit << " folds to " << t16_fold_unit(char16(unit))
                          << ", C.UTF-8 gives " << expected;
    }
    EXPECT_EQ(differing, 0) << "regenerate runtime/core/case_fold_table.inc (scripts/case_fold_table.cpp)";
    EXPECT_EQ(t16_fold_unit(0), 0u);
    freelocale(utf8);
}

TEST_F(Text16Test, CopiesAndLength) {
    EXPECT_EQ(t16_length(u"abc"), 3);
    EXPECT_EQ(t16_length(u""), 0);
    // Null counts as an empty text here.
    EXPECT_EQ(t16_length(nullptr), 0);

    char16 out[8];
    std::fill(std::begin(out), std::end(out), u'x');
    EXPECT_EQ(t16_copy(out, u"ab"), out);
    // The terminator lands at index 2, and the x at index 3 shows that nothing was written behind
    // it.
    EXPECT_EQ(Units(out, 4), Units(u"ab\0x", 4));

    struct Case {
        const char16* source;
        uint64_t n;
        Units expected;  // the first 6 units of the destination
    };
    // Exactly n units are written: ab with n = 4 is padded with two zeros, abcdef with n = 4 fills
    // all four, and n = 0 writes nothing. A caller whose source may be longer than n has to
    // terminate the text itself.
    const Case bounded[] = {
        {u"ab", 4, Units(u"ab\0\0xx", 6)},
        {u"abcdef", 4, u"abcdxx"},  // no terminator
        {u"ab", 0, u"xxxxxx"},
    };
    for (const auto& c : bounded) {
        SCOPED_TRACE(c.n);
        std::fill(std::begin(out), std::end(out), u'x');
        EXPECT_EQ(t16_copy_bounded(out, c.source, c.n), out);
        EXPECT_EQ(Units(out, 6), c.expected);
    }
}

TEST_F(Text16Test, CopyWordsMovesWholeWordsThenTerminates) {
    struct Case {
        int32_t n;
        Units expected;  // the first 6 units of the destination
    };
    // With n = 2 the unit at index 3 keeps its x, so a word is two units. An odd count is rounded
    // up to whole words: n = 3 moves abcd, and the terminator then lands on the d. In each row the
    // last unit written is the one at index n.
    const Case cases[] = {
        {0, Units(u"\0xxxxx", 6)},
        {2, Units(u"ab\0xxx", 6)},
        {3, Units(u"abc\0xx", 6)},  // the fourth unit travelled along, then was overwritten
        {4, Units(u"abcd\0x", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        char16 out[8];
        std::fill(std::begin(out), std::end(out), u'x');
        // The source has seven units, more than the largest n, so the extra unit moved for an odd
        // count is read from inside the text.
        t16_copy_words(out, u"abcdefg", c.n);
        EXPECT_EQ(Units(out, 6), c.expected);
    }
}

// --- string variables -------------------------------------------------------

TEST_F(Text16Test, AssignSizesTheBlockAndCountsBytes) {
    StringVar variable{};
    variable = nullptr;
    // The answer is the byte count with the terminator, (3 + 1) * 2 = 8, and the heap block is
    // eight bytes larger. The eleven units of the longer text give 24 and 32 in the same way.
    EXPECT_EQ(t16_assign(&variable, u"abc"), 8);
    ASSERT_NE(variable.get(), nullptr);
    EXPECT_EQ(Units(variable.get()), u"abc");
    EXPECT_HEAP_BLOCK_SIZE(variable.get(), 16);

    EXPECT_EQ(t16_assign(&variable, u"longer text"), 24);
    EXPECT_EQ(Units(variable.get()), u"longer text");
    EXPECT_HEAP_BLOCK_SIZE(variable.get(), 32);

    // An empty text still has a block of its own holding the terminator, 2 bytes and 8 more, so
    // the variable is not null as it is after assigning null.
    EXPECT_EQ(t16_assign(&variable, u""), 2);
    EXPECT_EQ(Units(variable.get()), u"");
    EXPECT_HEAP_BLOCK_SIZE(variable.get(), 10);

    // Assigning null clears the variable, yet the answer is 2 as for an empty text. An answer of 0
    // is kept for a missing variable and, as tested further down, a failed allocation.
    EXPECT_EQ(t16_assign(&variable, nullptr), 2);
    EXPECT_EQ(variable.get(), nullptr);
    EXPECT_EQ(t16_assign(nullptr, u"x"), 0);
}

TEST_F(Text16Test, AssignFromItsOwnText) {
    StringVar variable{};
    variable = nullptr;
    t16_assign(&variable, u"a rather long text that moves");
    // The source is the very block being replaced, so its text has to be copied before the block
    // is released. 29 units and the terminator make 60 bytes.
    EXPECT_EQ(t16_assign(&variable, variable.get()), 60);
    EXPECT_EQ(Units(variable.get()), u"a rather long text that moves");
    // Offset 24 is where the last word starts: 5 units and the terminator make 12 bytes. The
    // source lies inside the old block without being equal to its start, so comparing the two
    // pointers would not reveal the overlap.
    EXPECT_EQ(t16_assign(&variable, variable.get() + 24), 12);  // its own tail
    EXPECT_EQ(Units(variable.get()), u"moves");
    t16_release(variable.get());
}

TEST_F(Text16Test, AssignUnderExhaustedHeapKeepsTheOldText) {
    StringVar variable{};
    variable = nullptr;
    // With 0 and true the next allocation and those after it fail; with false, as in InitCopy, a
    // single one does.
    heap_fail_at(0, true);
    EXPECT_EQ(t16_assign(&variable, u"abc"), 0);
    EXPECT_EQ(variable.get(), nullptr);
    heap_fail_off();

    t16_assign(&variable, u"abc");
    heap_fail_at(0, true);
    // The new block has to be obtained before the old one is given up; that is how a failure can
    // answer 0 and leave abc readable.
    EXPECT_EQ(t16_assign(&variable, u"a much longer text than before"), 0);
    EXPECT_EQ(Units(variable.get()), u"abc");
    // Assigning a variable to itself is no shortcut: it allocates too, so it fails here, and the
    // text must survive.
    EXPECT_EQ(t16_assign(&variable, variable.get()), 0);
    EXPECT_EQ(Units(variable.get()), u"abc");
    heap_fail_off();
    t16_release(variable.get());
    // Releasing null is allowed, so a variable without a text needs no check first.
    t16_release(nullptr);
}

TEST_F(Text16Test, InitCopy) {
    StringVar variable{};
    variable = nullptr;
    t16_init_copy(&variable, nullptr);
    EXPECT_EQ(variable.get(), nullptr);
    t16_init_copy(&variable, u"hello");
    ASSERT_NE(variable.get(), nullptr);
    EXPECT_EQ(Units(variable.get()), u"hello");
    // (5 + 1) * 2 = 12 bytes of text and eight more.
    EXPECT_HEAP_BLOCK_SIZE(variable.get(), 20);

    // A record copied byte for byte holds the source's pointer; a failed
    // copy must not leave it there.
    StringVar copied = variable;
    heap_fail_at(0, false);
    // copied holds a pointer that variable owns. The call must not release it, since variable
    // still uses it and is released once at the end; the cell is simply overwritten.
    t16_init_copy(&copied, variable.get());
    EXPECT_EQ(copied.get(), nullptr);
    t16_release(variable.get());
}

// --- allocating copies ------------------------------------------------------

TEST_F(Text16Test, ToBytesCopies) {
    struct Case {
        const char* name;
        char* (*convert)(const char16*);
        const char16* text;
        Bytes expected;
    };
    // A null source gives an empty text, not null. A high surrogate without its partner ends the
    // UTF-8 result at that point, so what came before it is kept, and nothing is left when the bad
    // pair comes first.
    const Case cases[] = {
        {"utf8 of null", t16_to_utf8_alloc, nullptr, ""},
        {"utf8", t16_to_utf8_alloc, u"\u00E9\u20AC\xD83D\xDE00", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"utf8 with unpaired high surrogate", t16_to_utf8_alloc, u"ab\xD800" u"c", "ab"},
        {"utf8 ending in a high surrogate", t16_to_utf8_alloc, u"ab\xD800", "ab"},
        {"utf8, bad pair first", t16_to_utf8_alloc, u"\xD800" u"c", ""},
        {"native", t16_to_native, u"dir/\u00E9.xml", "dir/\xC3\xA9.xml"},
        {"single bytes", t16_to_latin1_alloc, u"a\u00E9\u20AC" u"b", "a\xE9" "b"},
        {"single bytes of null", t16_to_latin1_alloc, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* copy = c.convert(c.text);
        ASSERT_NE(copy, nullptr);
        // Reads up to the first NUL, so the comparison relies on the copy being terminated.
        EXPECT_EQ(Bytes(copy), c.expected);
        native_free(copy);
    }
}

TEST_F(Text16Test, FromBytesCopies) {
    struct Case {
        const char* name;
        char16* (*convert)(const char*);
        const char* bytes;
        Units expected;
    };
    // These copies decode the terminator as part of the range. In the row where a sequence eats
    // it, E2 announces three bytes and the third is the NUL; the bits gathered so far, 2 and 2,
    // make (2 << 6) | 2 = U+0082. In the cut row F0 announces four bytes, but with the NUL there
    // are just three, so the text ends after ab.
    const Case cases[] = {
        {"single bytes", t16_from_latin1_alloc, "a\xE9\xFF", u"a\u00E9\u00FF"},
        {"single bytes of null", t16_from_latin1_alloc, nullptr, u""},
        {"single bytes, empty", t16_from_latin1_alloc, "", u""},
        {"utf8", t16_from_utf8_alloc, "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"utf8 of null", t16_from_utf8_alloc, nullptr, u""},
        // Invalid input: the units produced before the fault, terminated
        // inside the block (ASan watches the bound).
        {"utf8, invalid first byte", t16_from_utf8_alloc, "\x80" "abc", u""},
        {"utf8, invalid later byte", t16_from_utf8_alloc, "ab\x80" "cd", u"ab"},
        {"utf8, cut sequence", t16_from_utf8_alloc, "ab\xF0\x9F", u"ab"},
        {"utf8, sequence eats the terminator", t16_from_utf8_alloc, "a\xE2\x82", u"a\u0082"},
        {"utf8, above U+10FFFF", t16_from_utf8_alloc, "x\xF7\xBF\xBF\xBF", u"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char16* copy = c.convert(c.bytes);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(Units(copy), c.expected);
        text_free(copy);
    }
}

TEST_F(Text16Test, CopiesUnderExhaustedHeap) {
    // One failure: the empty fallback still comes; persistent failure: null.
    heap_fail_at(0, false);
    // The allocation for the converted text fails and a second one, for the empty text, succeeds.
    // A caller cannot tell this result from the copy of an empty source.
    char* bytes = t16_to_utf8_alloc(u"abc");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes), "");
    text_free(bytes);

    // A single failure is used up by the allocation it hits, so it is armed again for each
    // converter.
    heap_fail_at(0, false);
    char16* units = t16_from_utf8_alloc("abc");
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(Units(units), u"");
    text_free(units);

    heap_fail_at(0, false);
    units = t16_from_latin1_alloc("abc");
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(Units(units), u"");
    text_free(units);

    heap_fail_at(0, true);
    EXPECT_EQ(t16_to_latin1_alloc(u"abc"), nullptr);
    EXPECT_EQ(t16_from_utf8_alloc("abc"), nullptr);
    // Even a null source needs an allocation for its empty result, so it answers null here as
    // well.
    EXPECT_EQ(t16_from_latin1_alloc(nullptr), nullptr);
}

// --- XML names ------------------------------------------------------------------

// Every edge of the NameStartChar and NameChar ranges, from both sides: as
// a name of its own (a start character) and after "a" (a name character).
TEST(XmlName, EdgesOfEveryRange) {
    struct Case {
        char16 unit;
        // start: valid as the first character; name: valid after it. No row has start without
        // name, because start characters are name characters too.
        bool start, name;
    };
    // Rows sit on both sides of an edge: 0x37D and 0x37F are in, 0x37E between them is out. The
    // surrogates between D7FF and E000 are left to PairsColonsAndCounts. The colon is refused here
    // because the calls below do not ask for it.
    const Case cases[] = {
        {u' ', false, false},  {u'\t', false, false}, {u',', false, false},  {u'-', false, true},
        {u'.', false, true},   {u'/', false, false},  {u'0', false, true},   {u'9', false, true},
        {u':', false, false},  {u';', false, false},  {u'@', false, false},  {u'A', true, true},
        {u'Z', true, true},    {u'[', false, false},  {u'^', false, false},  {u'_', true, true},
        {u'`', false, false},  {u'a', true, true},    {u'z', true, true},    {u'{', false, false},
        {0x7F, false, false},  {0xA0, false, false},  {0xB6, false, false},  {0xB7, false, true},
        {0xB8, false, false},  {0xBF, false, false},  {0xC0, true, true},    {0xD6, true, true},
        {0xD7, false, false},  {0xD8, true, true},    {0xF6, true, true},    {0xF7, false, false},
        {0xF8, true, true},    {0x2FF, true, true},   {0x300, false, true},  {0x36F, false, true},
        {0x370, true, true},   {0x37D, true, true},   {0x37E, false, false}, {0x37F, true, true},
        {0x1FFF, true, true},  {0x2000, false, false}, {0x200B, false, false}, {0x200C, true, true},
        {0x200D, true, true},  {0x200E, false, false}, {0x203E, false, false}, {0x203F, false, true},
        {0x2040, false, true}, {0x2041, false, false}, {0x206F, false, false}, {0x2070, true, true},
        {0x218F, true, true},  {0x2190, false, false}, {0x2BFF, false, false}, {0x2C00, true, true},
        {0x2FEF, true, true},  {0x2FF0, false, false}, {0x3000, false, false}, {0x3001, true, true},
        {0xD7FF, true, true},  {0xE000, false, false}, {0xF8FF, false, false}, {0xF900, true, true},
        {0xFDCF, true, true},  {0xFDD0, false, false}, {0xFDEF, false, false}, {0xFDF0, true, true},
        {0xFFFD, true, true},  {0xFFFE, false, false}, {0xFFFF, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << uint32_t{c.unit});
        // No terminator follows the unit, so the predicate has to stop at the count.
        const char16 alone[] = {c.unit};
        const char16 after_a[] = {u'a', c.unit};
        EXPECT_EQ(t16_is_xml_name(alone, 1), c.start);
        EXPECT_EQ(t16_is_xml_name(after_a, 2), c.name);
        if (c.unit <= 0xFF) {  // bytes are the same units
            // Where char is signed, units from 0x80 up become negative in the cast, so the
            // predicate has to read them as unsigned: the byte B7 must be judged like U+00B7.
            const char byte_alone[] = {static_cast<char>(c.unit)};
            const char byte_after_a[] = {'a', static_cast<char>(c.unit)};
            EXPECT_EQ(t16_is_xml_name(byte_alone, 1), c.start);
            EXPECT_EQ(t16_is_xml_name(byte_after_a, 2), c.name);
        }
    }
}

// Surrogate pairs are one character of #x10000-#xEFFFF; a lone or reversed
// surrogate, or a pair cut by the count, is none. ':' only when asked for.
TEST(XmlName, PairsColonsAndCounts) {
    struct Case {
        const char* what;
        std::u16string units;
        int64_t n;  // -1: all of them
        bool colon;
        bool name;
    };
    // The cut pair is x, D800, DC00: a count of 2 ends between the surrogates and leaves a lone
    // high one. The text ab c passes with count 2 because the space at index 2 is not looked at.
    const Case cases[] = {
        {"U+10000 starts", u"\U00010000x", -1, false, true},
        {"U+EFFFF follows", u"x\U000EFFFF", -1, false, true},
        {"U+F0000 is outside", u"x\U000F0000", -1, false, false},
        {"lone high", u"x\xD800", -1, false, false},
        {"lone high before a letter", u"x\xD800y", -1, false, false},
        {"lone low", u"\xDC00x", -1, false, false},
        {"reversed pair", u"x\xDC00\xD800", -1, false, false},
        {"pair cut by the count", u"x\U00010000", 2, false, false},
        {"count below the text", u"ab c", 2, false, true},
        {"empty", u"", 0, false, false},
        {"negative count", u"a", -5, false, false},
        {"colon refused", u"a:b", -1, false, false},
        {"colon asked for", u"a:b", -1, true, true},
        {"colon starts when asked for", u":a", -1, true, true},
        {"NUL inside", std::u16string(u"a\0b", 3), -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only -1 is replaced by the full length. The row with -5 hands its negative count to the
        // predicate, which has to refuse it.
        const int64_t n = c.n == -1 ? static_cast<int64_t>(c.units.size()) : c.n;
        EXPECT_EQ(t16_is_xml_name(c.units.data(), n, c.colon), c.name);
    }
    // The cast says which unit type is meant, which a bare nullptr could not. A null text is
    // refused although the count is positive.
    EXPECT_FALSE(t16_is_xml_name(static_cast<const char16*>(nullptr), 3));
    // The compiler evaluates the same predicate.
    static_assert(t16_is_xml_name("tag_1", 5) && !t16_is_xml_name("my rec", 6));
}

}  // namespace
