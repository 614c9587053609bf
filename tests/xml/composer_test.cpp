#include "runtime/xml/composer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/objects/registry.h"
#include "runtime/xml/document.h"
#include "support/xml_fixture.h"

namespace {

using ComposerTest = XmlFixture;

// Composes document `number` into the workspace at a position above some
// unrelated text, and checks the workspace contract on the way.
std::u16string compose(int64_t number, int32_t flags = 0) {
    ws_truncate(0);
    ws_append_text(u"keep");
    ws_push();
    int32_t at = ws_pop();
    xml_compose_with_flags(number, flags, at);
    const char16* text = ws_address(at);
    std::u16string result(text);
    EXPECT_EQ(ws_position(), at + 2 * static_cast<int32_t>(result.size()));
    EXPECT_EQ(std::u16string(ws_address(0), 4), u"keep");
    return result;
}

// A writer over a fixed buffer that grows by a few bytes at a time, so the
// encoders meet the end of their room often; `limit` bounds the growth.
struct BufferWriter {
    XmlWriter writer;
    unsigned char bytes[8192];
    int32_t limit;

    explicit BufferWriter(int32_t initial_room, int32_t limit_bytes = 8192) : limit(limit_bytes) {
        writer = XmlWriter{bytes, initial_room, nullptr, grow, bytes, 0, 0};
    }
    static int32_t grow(XmlWriter* w) {
        auto* self = reinterpret_cast<BufferWriter*>(w);
        int32_t end = static_cast<int32_t>(w->cur - w->start) + w->room + 13;
        if (end > self->limit) return 0;
        w->room += 13;
        return 1;
    }
    std::string output() const { return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(writer.cur - bytes)); }
};

std::string write_document(int64_t number, int32_t encoding, int32_t flags, int32_t room = 16) {
    BufferWriter out(room);
    EXPECT_EQ(xml_write_document(xml_document(number), &out.writer, encoding, flags), 1);
    return out.output();
}

void build_worked_example() {
    xml_create_document(0);
    XmlNode* cfg = xml_append_element(xml_root(0), u"cfg");
    xml_set_attribute(cfg, u"note", u"say \"hi\"");
    xml_set_text(xml_append_element(cfg, u"v"), u"1 < 2 & ok");
    xml_append_element(cfg, u"empty");
    xml_set_text(xml_append_element(cfg, u"w"), u"caf\u00e9 \u20ac");
}

constexpr char16 MARKUP16[] =
    u"<cfg note=\"say &quot;hi&quot;\"><v>1 &lt; 2 &amp; ok</v><empty/><w>caf\u00e9 \u20ac</w></cfg>";
constexpr char MARKUP8[] = "<cfg note=\"say &quot;hi&quot;\"><v>1 &lt; 2 &amp; ok</v><empty/><w>";

TEST_F(ComposerTest, WorkedExampleInAllThreeEncodings) {
    build_worked_example();
    std::u16string utf16 = compose(0, COMPOSE_BOM);
    EXPECT_EQ(utf16, u"\ufeff<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + std::u16string(MARKUP16));
    EXPECT_EQ(utf16.size(), 122u);

    std::string utf8 = write_document(0, 2, COMPOSE_BOM);
    EXPECT_EQ(utf8, "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(MARKUP8) +
                        "caf\xC3\xA9 \xE2\x82\xAC</w></cfg>");
    EXPECT_EQ(utf8.size(), 126u);

    std::string latin1 = write_document(0, 24, COMPOSE_BOM);
    EXPECT_EQ(latin1, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + std::string(MARKUP8) +
                          "caf\xE9 &#x20AC;</w></cfg>");
    EXPECT_EQ(latin1.size(), 132u);

    // Without a declaration that names ISO-8859-1 a reader takes single
    // bytes as UTF-8: every character above U+007F is a reference.
    for (int32_t flags : {COMPOSE_NO_DECLARATION, COMPOSE_DECLARE_UTF16}) {
        SCOPED_TRACE(flags);
        const std::string head = flags == COMPOSE_DECLARE_UTF16 ? "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" : "";
        EXPECT_EQ(write_document(0, 24, flags), head + MARKUP8 + "caf&#xE9; &#x20AC;</w></cfg>");
    }
}

TEST_F(ComposerTest, ByteOrderMarkOnlyIntoRoomAlreadyThere) {
    xml_create_document(0);
    EXPECT_EQ(write_document(0, 2, COMPOSE_BOM | COMPOSE_NO_DECLARATION, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(write_document(0, 2, COMPOSE_BOM | COMPOSE_NO_DECLARATION, 2), "");
    EXPECT_EQ(compose(0, COMPOSE_BOM | COMPOSE_NO_DECLARATION), u"\ufeff");
}

TEST_F(ComposerTest, DeclarationAndStandalone) {
    const std::u16string head = u"<?xml version=\"1.0\" encoding=\"UTF-16\"";
    struct Case {
        int32_t standalone;
        int32_t flags;
        std::u16string expected;
    } cases[] = {
        {-1, 0, head + u"?>"},
        {0, 0, head + u" standalone=\"no\"?>"},
        {1, 0, head + u" standalone=\"yes\"?>"},
        {2, 0, head + u"?>"},
        {0, COMPOSE_NO_DECLARATION, u""},
        {1, COMPOSE_NO_DECLARATION | 8, u""},
    };
    XmlDocument* doc = xml_create_document(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standalone * 100 + c.flags);
        doc->standalone = c.standalone;
        EXPECT_EQ(compose(0, c.flags), c.expected);
    }
    doc->standalone = 0;
    EXPECT_EQ(write_document(0, 2, 0), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>");
}

TEST_F(ComposerTest, EachKindOfNode) {
    struct Case {
        NodeKind kind;
        const char16* name;
        const char16* text;
        std::u16string expected;
    } cases[] = {
        {NODE_ELEMENT, u"e", nullptr, u"<e/>"},
        {NODE_ELEMENT, u"e", u"", u"<e/>"},
        {NODE_ELEMENT, u"e", u"x", u"<e>x</e>"},
        {NODE_PI, u"tgt", u"", u"<?tgt ?>"},
        {NODE_PI, u"tgt", u"a<b", u"<?tgt a<b?>"},
        {NODE_COMMENT, nullptr, u"", u"<!---->"},
        {NODE_COMMENT, nullptr, u" a&b ", u"<!-- a&b -->"},
        {NODE_CDATA, nullptr, u"<&>", u"<![CDATA[<&>]]>"},
        {NODE_RAW, nullptr, u"<raw & \"x\">", u"<raw & \"x\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        xml_create_document(0);
        XmlNode* node = xml_create_node(xml_root(0), c.name, POSITION_LAST, c.kind);
        if (c.text) xml_set_text(node, c.text);
        EXPECT_EQ(compose(0, COMPOSE_NO_DECLARATION), c.expected);
    }
    // A null name (a failed copy) is written as an empty one.
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    xml_set_attribute(e, u"a", u"1");
    e->name = nullptr;  // the old name stays in the document's page
    EXPECT_EQ(compose(0, COMPOSE_NO_DECLARATION), u"< a=\"1\"/>");
    // Kinds beyond the known ones are written as elements.
    xml_create_document(0);
    XmlNode* odd = xml_append_element(xml_root(0), u"k");
    xml_set_text(xml_append_element(odd, u"c"), u"t");
    odd->kind = static_cast<NodeKind>(9);
    EXPECT_EQ(compose(0, COMPOSE_NO_DECLARATION), u"<k><c>t</c></k>");
}

// Besides markup, what a reader would normalise is written as a reference:
// a tab, LF or CR in an attribute value, a CR in text. Comments and other
// verbatim texts are never escaped.
TEST_F(ComposerTest, EscapingDependsOnTheContext) {
    const char16* tricky = u"\"'<>&\n\r\t";
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    xml_set_attribute(e, u"a", tricky);
    xml_set_attribute(e, u"b", u"plain");
    xml_set_text(e, tricky);
    xml_set_text(xml_create_node(e, nullptr, POSITION_LAST, NODE_COMMENT), tricky);
    const std::string expected =
        "<e a=\"&quot;&apos;&lt;&gt;&amp;&#10;&#13;&#9;\" b=\"plain\"><!--\"'<>&\n\r\t-->"
        "\"'&lt;&gt;&amp;\n&#13;\t</e>";
    EXPECT_EQ(compose(0, COMPOSE_NO_DECLARATION), std::u16string(expected.begin(), expected.end()));
    for (int32_t encoding : {2, 24}) {
        SCOPED_TRACE(encoding);
        EXPECT_EQ(write_document(0, encoding, COMPOSE_NO_DECLARATION, 0), expected);
    }
}

// UTF-16 output: the units as they lie in memory.
std::string in_memory(const std::u16string& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), 2 * units.size());
}

// A unit above 0xFF in single bytes is a character reference in text and
// attribute values (a pair one reference of its code point) and fails
// anywhere else; what XML cannot hold (a lone surrogate, U+FFFE, U+FFFF, a
// control character in a value) fails in every encoding, with what came
// before it written.
TEST_F(ComposerTest, EncodersConvertEachUnit) {
    struct Case {
        XmlEncoder encode;
        EscapeMode mode;
        const char16* text;
        int32_t count;
        int32_t result;
        std::string expected;
    } cases[] = {
        {xml_encode_latin1, ESCAPE_TEXT, u"\u00e9\u20ac\u00ff\u0100\u0142", -1, 1, "\xE9&#x20AC;\xFF&#x100;&#x142;"},
        {xml_encode_latin1, ESCAPE_ATTRIBUTE, u"\U0001F600\U0010FFFF\U00010000", -1, 1, "&#x1F600;&#x10FFFF;&#x10000;"},
        {xml_encode_latin1, ESCAPE_NONE, u"ab\u0142", -1, 0, "ab"},  // a name or a comment
        {xml_encode_latin1, ESCAPE_NONE, u"ab\u00ff", -1, 1, "ab\xFF"},
        {xml_encode_latin1, ESCAPE_TEXT, u"a\xd800x", -1, 0, "a"},
        {xml_encode_latin1, ESCAPE_TEXT, u"a\xdc00", -1, 0, "a"},
        {xml_encode_latin1, ESCAPE_TEXT, u"a\xdc00\xd800", -1, 0, "a"},  // a reversed pair
        {xml_encode_latin1, ESCAPE_TEXT, u"a\U0001F600", 2, 0, "a"},  // the pair is cut by the count
        {xml_encode_ascii, ESCAPE_ATTRIBUTE, u"\x7f\x80\u00ff\U0001F600", -1, 1, "\x7F&#x80;&#xFF;&#x1F600;"},
        {xml_encode_ascii, ESCAPE_NONE, u"ab\u00e9", -1, 0, "ab"},
        {xml_encode_latin1, ESCAPE_TEXT, u"abc", 2, 1, "ab"},
        {xml_encode_latin1, ESCAPE_TEXT, u"ab", 10, 1, "ab"},  // never past the NUL
        {xml_encode_latin1, ESCAPE_TEXT, u"ab", -2, 1, ""},
        {xml_encode_latin1, ESCAPE_TEXT, nullptr, -1, 1, ""},
        {xml_encode_utf8, ESCAPE_TEXT, u"\u20ac\U0001F600", -1, 1, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {xml_encode_utf8, ESCAPE_TEXT, u"\u007f\u0080\u07ff\u0800\ufffd", -1, 1, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD"},
        // No XML characters: U+FFFE and U+FFFF anywhere, the other control
        // characters in text and values.
        {xml_encode_utf8, ESCAPE_NONE, u"x\uffff", -1, 0, "x"},
        {xml_encode_utf16, ESCAPE_TEXT, u"x\ufffe", -1, 0, in_memory(u"x")},
        {xml_encode_latin1, ESCAPE_ATTRIBUTE, u"x\uffff", -1, 0, "x"},
        {xml_encode_utf8, ESCAPE_TEXT, u"x\x01", -1, 0, "x"},
        {xml_encode_utf16, ESCAPE_ATTRIBUTE, u"x\x1f", -1, 0, in_memory(u"x")},
        {xml_encode_latin1, ESCAPE_TEXT, u"x\x0b", -1, 0, "x"},
        {xml_encode_utf8, ESCAPE_NONE, u"x\x01", -1, 1, "x\x01"},
        {xml_encode_utf8, ESCAPE_TEXT, u"\t\n\x7f", -1, 1, "\t\n\x7f"},
        {xml_encode_utf8, ESCAPE_TEXT, u"x\xd800x", -1, 0, "x"},
        {xml_encode_utf8, ESCAPE_ATTRIBUTE, u"x\xdc00", -1, 0, "x"},
        {xml_encode_utf8, ESCAPE_NONE, u"x\xdc00\xd800", -1, 0, "x"},
        {xml_encode_utf8, ESCAPE_TEXT, u"\U0001F600", 1, 0, ""},  // the pair is cut by the count
        {xml_encode_utf8, ESCAPE_TEXT, u"a&b", 2, 1, "a&amp;"},
        {xml_encode_utf16, ESCAPE_NONE, u"\U0001F600<", -1, 1, in_memory(u"\U0001F600<")},
        {xml_encode_utf16, ESCAPE_TEXT, u"x\xd800x", -1, 0, in_memory(u"x")},
        {xml_encode_utf16, ESCAPE_ATTRIBUTE, u"x\xdc00", -1, 0, in_memory(u"x")},
        {xml_encode_utf16, ESCAPE_TEXT, u"\U0001F600", 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        BufferWriter out(0);
        EXPECT_EQ(c.encode(c.text, c.count, c.mode, &out.writer), c.result);
        EXPECT_EQ(out.output(), c.expected);
    }
}

TEST_F(ComposerTest, FailedGrowthStopsTheComposition) {
    build_worked_example();
    BufferWriter out(0, 40);
    EXPECT_EQ(xml_write_document(xml_document(0), &out.writer, 2, 0), 0);
    EXPECT_EQ(out.output(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><");  // what fitted stays

    BufferWriter tiny(0, 0);
    EXPECT_EQ(xml_encode_utf16(u"a", -1, ESCAPE_NONE, &tiny.writer), 0);
    EXPECT_EQ(xml_encode_utf8(u"&", -1, ESCAPE_TEXT, &tiny.writer), 0);
    EXPECT_EQ(tiny.writer.cur, tiny.bytes);
}

// Element names are encoded once per walk and then copied: names shared by
// many elements, names that share a slot of that store, names too long for
// it, and names of many-byte characters give the bytes of encoding each name
// afresh (an encoder the walk only reaches through the writer's pointer).
int32_t utf8_through_pointer(const char16* t, int32_t n, EscapeMode m, XmlWriter* w) noexcept {
    return xml_encode_utf8(t, n, m, w);
}
int32_t utf16_through_pointer(const char16* t, int32_t n, EscapeMode m, XmlWriter* w) noexcept {
    return xml_encode_utf16(t, n, m, w);
}
int32_t latin1_through_pointer(const char16* t, int32_t n, EscapeMode m, XmlWriter* w) noexcept {
    return xml_encode_latin1(t, n, m, w);
}

TEST_F(ComposerTest, NamesWriteAsEncodedWhateverTheirSharing) {
    // Names of a character of two or three UTF-8 bytes (one byte in single
    // bytes, where a name above 0xFF cannot be written: see below), of four.
    struct Case {
        XmlEncoder direct;
        XmlEncoder through;
        char16 wide;
    } cases[] = {
        {xml_encode_utf8, utf8_through_pointer, u'\u20ac'},
        {xml_encode_utf16, utf16_through_pointer, u'\u20ac'},
        {xml_encode_latin1, latin1_through_pointer, u'\u00e9'},
    };
    static unsigned char direct_bytes[1 << 17], through_bytes[1 << 17];
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        xml_create_document(0);
        XmlNode* top = xml_append_element(xml_root(0), u"top");
        // One name text shared by many elements, at an address no node owns.
        alignas(8) static char16 shared[] = u"_shared\u00e9";
        std::vector<std::u16string> names;
        for (int length = 1; length <= 70; length += 3) {
            std::u16string name;
            for (int i = 0; i < length; ++i) name += i % 5 == 4 ? c.wide : static_cast<char16>(u'a' + i % 26);
            names.push_back(name);
            if (length % 2 && c.direct != xml_encode_latin1) names.push_back(u"\U0001F600" + name);
        }
        for (int round = 0; round < 3; ++round) {
            for (const std::u16string& name : names) {
                XmlNode* e = xml_append_element(top, name.c_str());
                XmlNode* inner = xml_append_element(e, u"x");
                inner->name = shared + 1;
                xml_set_text(inner, u"x");
            }
        }
        XmlWriter direct{direct_bytes, sizeof direct_bytes, c.direct, nullptr, direct_bytes, 0, 0};
        XmlWriter through{through_bytes, sizeof through_bytes, c.through, nullptr, through_bytes, 0, 0};
        ASSERT_EQ(xml_write_node(xml_root(0), &direct), 1);
        ASSERT_EQ(xml_write_node(xml_root(0), &through), 1);
        ASSERT_EQ(direct.cur - direct_bytes, through.cur - through_bytes);
        EXPECT_EQ(std::memcmp(direct_bytes, through_bytes, static_cast<size_t>(direct.cur - direct_bytes)), 0);
    }
    // A name with a character that single bytes cannot hold fails the
    // write, long or short, cached or not, after the bytes before it; in
    // an attribute name too.
    for (const char16* name : {u"\u0142", u"ab\u0142", u"a_name_longer_than_the_fifty_two_bytes_of_one_entry_\u0142"}) {
        for (bool attribute : {false, true}) {
            SCOPED_TRACE(testing::Message() << (attribute ? "attribute " : "element ") << static_cast<int>(std::u16string(name).size()));
            xml_create_document(0);
            XmlNode* e = xml_append_element(xml_root(0), attribute ? u"e" : name);
            if (attribute) xml_set_attribute(e, name, u"v");
            for (XmlEncoder encode : {xml_encode_latin1, latin1_through_pointer}) {
                XmlWriter w{direct_bytes, sizeof direct_bytes, encode, nullptr, direct_bytes, 0, 0};
                EXPECT_EQ(xml_write_node(xml_root(0), &w), 0);
                EXPECT_NE(xml_failed(0), 0);
                const std::u16string before = attribute ? u"<e " + std::u16string(name) : u"<" + std::u16string(name);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(direct_bytes), static_cast<size_t>(w.cur - direct_bytes)),
                          std::string(before.begin(), before.end() - 1));
            }
        }
    }
}

// In a CR LF document a pair is layout only where it is written as one: a
// child between CR and LF leaves the CR a reference. A node written on its
// own takes the kind of its document, whatever the writer held, and an
// encoder reached through the writer's pointer writes the same.
TEST_F(ComposerTest, LayoutBreaksBelongToTheNodesDocument) {
    xml_create_document(0);
    xml_document(0)->newline_kind = 1;
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    xml_set_text(e, u"a\r\nb\r\nc");
    xml_append_element(e, u"x")->offset = 2;
    const std::string expected = "<e>a&#13;<x/>\nb\r\nc</e>";
    EXPECT_EQ(compose(0, COMPOSE_NO_DECLARATION), std::u16string(expected.begin(), expected.end()));
    for (XmlEncoder encode : {xml_encode_utf8, utf8_through_pointer}) {
        BufferWriter out(16);
        out.writer.encode = encode;
        out.writer.newline_kind = 2;
        ASSERT_EQ(xml_write_node(e, &out.writer), 1);
        EXPECT_EQ(out.output(), expected);
    }
}

TEST_F(ComposerTest, TextRunsFollowTheChildOffsets) {
    struct Case {
        const char16* text;
        int32_t offsets[2];
        std::u16string expected;
    } cases[] = {
        {u"abcdef", {2, 3}, u"<e>ab<x/>cde<y/>f</e>"},
        {u"abcdef", {0, 0}, u"<e><x/><y/>abcdef</e>"},
        {u"abc", {5, 1}, u"<e>abc<x/><y/></e>"},  // offset beyond the text
        {u"a<c", {2, -4}, u"<e>a&lt;<x/><y/>c</e>"},
        {nullptr, {3, 3}, u"<e><x/><y/></e>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        xml_create_document(0);
        XmlNode* e = xml_append_element(xml_root(0), u"e");
        if (c.text) xml_set_text(e, c.text);
        xml_append_element(e, u"x")->offset = c.offsets[0];
        xml_append_element(e, u"y")->offset = c.offsets[1];
        EXPECT_EQ(compose(0, COMPOSE_NO_DECLARATION), c.expected);
    }
    // The root's own text lies between the top-level nodes.
    xml_create_document(0);
    XmlNode* root = xml_root(0);
    xml_set_text(root, u"\n\n");
    xml_append_element(root, u"e")->offset = 1;
    EXPECT_EQ(compose(0), u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<e/>\n");
}

TEST_F(ComposerTest, LongTextsGrowTheRegion) {
    // Plain units, then replacements that expand fivefold across several
    // growths of the region.
    for (char16 unit : {u'x', u'&'}) {
        SCOPED_TRACE(static_cast<int>(unit));
        std::u16string text(5000, unit);
        std::u16string expected_text = unit == u'&' ? std::u16string() : text;
        if (unit == u'&')
            for (int i = 0; i < 5000; ++i) expected_text += u"&amp;";
        xml_create_document(0);
        xml_set_text(xml_append_element(xml_root(0), u"e"), text.c_str());
        std::u16string out = compose(0, COMPOSE_NO_DECLARATION);
        EXPECT_EQ(out, u"<e>" + expected_text + u"</e>");
    }
}

TEST_F(ComposerTest, DeepTreesComposeWithoutRecursion) {
    constexpr int DEPTH = 200000;
    xml_create_document(0);
    XmlNode* node = xml_root(0);
    for (int i = 0; i < DEPTH; ++i) node = xml_append_element(node, u"d");
    xml_set_text(node, u"x");
    std::u16string expected;
    for (int i = 0; i < DEPTH; ++i) expected += u"<d>";
    expected += u"x";
    for (int i = 0; i < DEPTH; ++i) expected += u"</d>";
    EXPECT_TRUE(compose(0, COMPOSE_NO_DECLARATION) == expected);
}

TEST_F(ComposerTest, FailureLeavesTheEmptyText) {
    xml_create_document(0);
    std::u16string big(30000, u'x');
    xml_set_text(xml_append_element(xml_root(0), u"e"), big.c_str());

    EXPECT_EQ(compose(7), u"");  // no such document
    EXPECT_EQ(compose(OBJECT_ANY), u"");

    // The first region fits; a later growth of the workspace fails.
    ws_reserve(2048, 0);
    ws_truncate(0);
    EXPECT_EQ(xml_failed(0), 0);
    heap_fail_at(0, true);
    EXPECT_EQ(compose(0), u"");
    heap_fail_off();
    EXPECT_NE(xml_failed(0), 0);  // never a silent empty text
    EXPECT_EQ(compose(0).size(), 30000u + 7 + 39);

    // A text XML cannot hold (a lone surrogate) fails the workspace form,
    // which leaves the empty text and the mark.
    xml_create_document(0);
    xml_set_text(xml_append_element(xml_root(0), u"e"), u"a\xD800" u"b");
    EXPECT_EQ(compose(0), u"");
    EXPECT_NE(xml_failed(0), 0);

    // A writer that cannot grow marks the document too.
    xml_create_document(0);
    xml_set_text(xml_append_element(xml_root(0), u"e"), u"text");
    BufferWriter out(0, 20);
    EXPECT_EQ(xml_write_document(xml_document(0), &out.writer, 2, 0), 0);
    EXPECT_NE(xml_failed(0), 0);
}

// The declaration, markup and element names are longer than one growth of
// a writer that grows by 13 bytes at a time; the composition grows again
// until they fit and gives the bytes of ample room.
TEST_F(ComposerTest, SmallGrowthStepsStillComposeWhole) {
    build_worked_example();
    XmlNode* cfg = xml_root(0)->first_child.get();
    xml_append_element(cfg, u"a_name_far_longer_than_one_growth_of_the_writer");
    for (int32_t encoding : {2, 25, 24}) {
        SCOPED_TRACE(encoding);
        BufferWriter ample(8192);
        ASSERT_EQ(xml_write_document(xml_document(0), &ample.writer, encoding, 0), 1);
        BufferWriter small(0);
        ASSERT_EQ(xml_write_document(xml_document(0), &small.writer, encoding, 0), 1);
        EXPECT_EQ(small.output(), ample.output());
    }
    EXPECT_EQ(xml_failed(0), 0);
}

// Runs of plain units are copied in pieces that fit the room: any room and
// any growth step give the same bytes as writing into ample room, for every
// encoder, mode and count, across replacements, multi-byte characters and
// surrogates that a piece boundary may split.
TEST_F(ComposerTest, RunsGiveTheSameBytesWhateverTheRoom) {
    // Pairs as pieces of their own; every eighth round lone surrogates and
    // other units XML cannot hold too, which fail the text at the same unit
    // whatever the room.
    const char16* const alphabet[] = {u"a", u"Z", u" ", u"<", u"&", u"\"", u"'", u"\n", u"\r",
                                      u"\t", u"\x7f", u"\x80", u"\xe9", u"\xff", u"\u0100",
                                      u"\u20ac", u"\U0001F600", u"\xdc00", u"\xd83d", u"\x01", u"\xffff"};
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    const XmlEncoder encoders[] = {xml_encode_utf16, xml_encode_utf8, xml_encode_latin1, xml_encode_ascii};
    for (int round = 0; round < 200; ++round) {
        std::u16string text;
        const uint32_t pieces = next() % 300;
        const uint32_t letters = std::size(alphabet) - (round % 8 == 0 ? 0 : 4);
        for (uint32_t i = 0; i < pieces; ++i) {
            // Long plain runs as well as dense special characters.
            text += next() % 4 ? alphabet[next() % 3] : alphabet[next() % letters];
        }
        const uint32_t length = static_cast<uint32_t>(text.size());
        const int32_t count = next() % 3 == 0 ? -1 : static_cast<int32_t>(next() % (length + 5));
        // The newline kind decides how a CR in text is written.
        const int32_t kind = round % 3 == 0 ? 2 : round % 3 == 1 ? 1 : 4;
        for (XmlEncoder encode : encoders) {
            for (EscapeMode mode : {ESCAPE_TEXT, ESCAPE_ATTRIBUTE, ESCAPE_NONE}) {
                SCOPED_TRACE(testing::Message() << "round " << round << " mode " << mode);
                BufferWriter ample(8192);
                ample.writer.newline_kind = kind;
                const int32_t result = encode(text.c_str(), count, mode, &ample.writer);
                BufferWriter tight(static_cast<int32_t>(next() % 7));
                tight.writer.newline_kind = kind;
                ASSERT_EQ(encode(text.c_str(), count, mode, &tight.writer), result);
                ASSERT_EQ(tight.output(), ample.output());
            }
        }
    }
}

}  // namespace
