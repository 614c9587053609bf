// Each caller of the UTF-8 units keeps its own rule for a text that holds a
// lone surrogate, side by side: the conversion to UTF-8 stops at a lone high
// surrogate and writes a lone low one as its code point; the XML encoder
// fails on either, with what came before written; the reader back from
// UTF-8 takes a surrogate's bytes as the unit; the command-line check
// refuses them.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/text16.h"
#include "runtime/xml/composer.h"
#include "tools/common/cli.h"

namespace {

std::string to_utf8(const char16* text) {
    char* bytes = t16_to_utf8_alloc(text);
    std::string out = bytes ? bytes : "(null)";
    text_free(bytes);
    return out;
}

std::u16string from_utf8(const std::string& bytes) {
    char16* units = t16_from_utf8_alloc(bytes.c_str());
    std::u16string out = units;
    text_free(units);
    return out;
}

TEST(SurrogateRules, EachCallerKeepsItsOwn) {
    struct Case {
        const char16* text;
        std::string t16;        // t16_to_utf8_alloc
        int32_t composed;       // xml_encode_utf8's result
        std::string composer;   // and its bytes
        std::string bytes;      // the bytes of the units, each as its code point
        bool cli;               // cli_is_utf8 of those bytes
    } cases[] = {
        {u"A\xD800" u"B", "A", 0, "A", "A\xED\xA0\x80" "B", false},
        {u"A\xDC00" u"B", "A\xED\xB0\x80" "B", 0, "A", "A\xED\xB0\x80" "B", false},
        {u"A\xD800", "A", 0, "A", "A\xED\xA0\x80", false},
        {u"A\xDC00\xD800" u"B", "A\xED\xB0\x80", 0, "A", "A\xED\xB0\x80\xED\xA0\x80" "B", false},
        {u"A\U0001F600" u"B", "A\xF0\x9F\x98\x80" "B", 1, "A\xF0\x9F\x98\x80" "B", "A\xF0\x9F\x98\x80" "B", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        EXPECT_EQ(to_utf8(c.text), c.t16);

        unsigned char out[64];
        XmlWriter writer{out, sizeof out, nullptr, nullptr, out, 0, 0};
        EXPECT_EQ(xml_encode_utf8(c.text, -1, ESCAPE_TEXT, &writer), c.composed);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(writer.cur - out)), c.composer);

        EXPECT_EQ(cli_is_utf8(c.bytes.c_str()), c.cli);
        if (c.cli) continue;
        // The lenient reader gives back each unit, lone surrogates too.
        EXPECT_EQ(from_utf8(c.bytes), std::u16string(c.text));
    }
}

}  // namespace
