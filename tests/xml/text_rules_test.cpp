#include "runtime/xml/text_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the rules hand an output, as one string: runs as they are, each
// line as "|" and its indentation, each CR LF newline as "~".
struct Trace {
    std::u16string out;
    void run(const char16* text, int64_t n) { out.append(text, static_cast<size_t>(n)); }
    void line(int64_t indentation) { out += u"|" + std::u16string(indentation > 0 ? indentation : 0, u' '); }
    void newline() { out += u"~"; }
};

TEST(TextRules, LeafLayout) {
    struct Case {
        std::u16string text;
        bool root;
        std::u16string expected;
    } cases[] = {
        {u"a\nb", false, u"|    a|    b|  "},
        {u"  a\r\n  b  \n", false, u"|    a|    b  |  "},  // a break at the end closes at the leaf's column
        {u"\na", false, u"|    a|  "},                   // a text that starts with a break
        {u"\n\n", false, u"|    |  "},
        {u"  ", false, u"|  "},                           // blanks only: the closing line alone
        {u"a\nb", true, u"|    a|    b"},                // the root: no closing line
        {u"a\n", true, u"|    a|    "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        Trace t;
        xml_layout_leaf(c.text.c_str(), static_cast<int64_t>(c.text.size()), 4, 2, c.root, t);
        EXPECT_EQ(t.out, c.expected);
    }
}

TEST(TextRules, CrLfRunsStopAtTheEndOrTheNul) {
    const char16 text[] = u"a\rb\r\nc\nd\0e";
    Trace t;
    int64_t at = 0;
    xml_crlf_runs(text, &at, 11, t);
    EXPECT_EQ(t.out, u"a~b~c~d");
    EXPECT_EQ(at, 8);
    Trace cut;
    at = 0;
    xml_crlf_runs(text, &at, 4, cut);  // a CR at the end is a break of its own
    EXPECT_EQ(cut.out, u"a~b~");
}

TEST(TextRules, WhitespacePassAndWhatItKeeps) {
    struct Case {
        std::u16string text;
        uint32_t flags;
        std::u16string expected;
        bool kept;
    } cases[] = {
        {u" a  b\t", FORMAT_JOIN_BLANKS, u" a b\t", false},  // the start tag counts as a character
        {u" a b", FORMAT_JOIN_BLANKS, u" a b", true},
        {u"a \r\n\r\nb", FORMAT_JOIN_BREAKS | FORMAT_LF, u"a \nb", false},
        {u"a b", FORMAT_DROP_BLANKS, u"ab", false},
        {u"a\nb", FORMAT_DROP_BREAKS, u"ab", false},
        {u"a\nb", 0, u"a\nb", true},          // no rule at all
        {u"a\nb", FORMAT_CRLF, u"a\nb", false},  // no whitespace rule, but the break becomes CR LF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        std::u16string text = c.text;
        XmlSpaceState state{0, 1};
        int64_t read = 0;
        const int64_t n = xml_space_run(text.data(), &read, static_cast<int64_t>(text.size()), 0, c.flags, &state);
        EXPECT_EQ(text.substr(0, static_cast<size_t>(n)), c.expected);
        EXPECT_EQ(xml_leaf_text_kept(c.text.c_str(), c.text.size(), c.flags), c.kept);
    }
}

}  // namespace
