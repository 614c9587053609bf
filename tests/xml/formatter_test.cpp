#include "runtime/xml/formatter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/objects/registry.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/parser.h"
#include "support/xml_fixture.h"

namespace {

class FormatterTest : public XmlFixture {
protected:
    void SetUp() override {
        XmlFixture::SetUp();
        xml_create_document(0);
    }
};

const std::u16string DECLARATION = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

std::u16string text(const XmlNode* node) {
    const char16* t = node->text.get();
    return t ? std::u16string(t) : std::u16string();
}

XmlNode* add(XmlNode* parent, NodeKind kind, const char16* name, const char16* content,
             int32_t offset = 0) {
    XmlNode* node = xml_create_node(parent, name, POSITION_LAST, kind);
    EXPECT_NE(node, nullptr);
    if (content) xml_set_text(node, content);
    node->offset = offset;
    return node;
}

XmlNode* element(XmlNode* parent, const char16* name, const char16* content = nullptr,
                 int32_t offset = 0) {
    return add(parent, NODE_ELEMENT, name, content, offset);
}

std::u16string composed() {
    const int32_t at = ws_position();
    xml_compose(0, at);
    std::u16string result(ws_address(at));
    ws_set_position(at);
    return result;
}

// The tree as the serializer builds it: no text in containers, one-line
// texts in leaves, the empty element with an empty text.
void build_worked_example() {
    XmlNode* config = element(xml_root(0), u"config");
    XmlNode* a = element(config, u"item");
    xml_set_attribute(a, u"key", u"a");
    element(a, u"name", u"first  entry");
    element(a, u"value", u"10");
    element(a, u"empty", u"");
    XmlNode* b = element(config, u"item");
    xml_set_attribute(b, u"key", u"b");
    element(b, u"name", u"second");
}

std::u16string worked_example(const std::u16string& nl, int step) {
    struct Line {
        int level;
        const char16* markup;
    };
    static const Line lines[] = {
        {0, u"<config>"},
        {1, u"<item key=\"a\">"},
        {2, u"<name>first entry</name>"},
        {2, u"<value>10</value>"},
        {2, u"<empty/>"},
        {1, u"</item>"},
        {1, u"<item key=\"b\">"},
        {2, u"<name>second</name>"},
        {1, u"</item>"},
        {0, u"</config>"},
    };
    std::u16string out = DECLARATION + nl + nl;
    for (const Line& line : lines) out += std::u16string(line.level * step, u' ') + line.markup + nl;
    return out;
}

TEST_F(FormatterTest, WorkedExampleLayout) {
    build_worked_example();
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(composed(), worked_example(u"\n", 2));

    XmlNode* root = xml_root(0);
    XmlNode* config = root->first_child.get();
    XmlNode* item = config->first_child.get();
    EXPECT_EQ(text(root), u"\n\n\n");
    EXPECT_EQ(config->offset.get(), 2);
    EXPECT_EQ(text(config), u"\n  \n  \n");
    EXPECT_EQ(text(item), u"\n    \n    \n    \n  ");
    for (XmlNode* k = config->first_child.get(); k; k = k->next.get()) EXPECT_EQ(k->offset.get(), 3);
    for (XmlNode* k = item->first_child.get(); k; k = k->next.get()) EXPECT_EQ(k->offset.get(), 5);
    EXPECT_EQ(text(item->first_child.get()), u"first entry");
    EXPECT_EQ(xml_document(0)->newline_kind.get(), NEWLINE_LF);
}

TEST_F(FormatterTest, LayoutByNewlineKindAndStep) {
    struct Case {
        uint32_t flags;
        int32_t step;
        const char16* nl;
        int32_t kind;
    };
    const Case cases[] = {
        {FORMAT_LAYOUT | FORMAT_CRLF, 2, u"\r\n", NEWLINE_CRLF},
        {FORMAT_LAYOUT | FORMAT_CR, 2, u"\r", NEWLINE_CR},
        {FORMAT_LAYOUT | FORMAT_LF | FORMAT_CR, 2, u"\n", NEWLINE_LF},
        {FORMAT_LAYOUT | FORMAT_CRLF | FORMAT_CR, 2, u"\r\n", NEWLINE_CRLF},
        {FORMAT_LAYOUT, 4, u"\n", NEWLINE_LF},
        {FORMAT_LAYOUT, 0, u"\n", NEWLINE_LF},
        {FORMAT_LAYOUT, -3, u"\n", NEWLINE_LF},  // a negative step counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " step " << c.step);
        xml_create_document(0);
        build_worked_example();
        xml_format_step(0, c.flags, c.step);
        EXPECT_EQ(composed(), worked_example(c.nl, c.step < 0 ? 0 : c.step));
        EXPECT_EQ(xml_document(0)->newline_kind.get(), c.kind);
    }
}

// FORMAT_INDENT gives the worked example's layout under every newline kind
// and step, but keeps the two blanks of "first  entry".
TEST_F(FormatterTest, IndentLaysOutElementOnlyContentAsTheLayoutDoes) {
    struct Case {
        uint32_t flags;
        int32_t step;
        const char16* nl;
    };
    const Case cases[] = {{FORMAT_INDENT, 2, u"\n"},
                          {FORMAT_INDENT | FORMAT_CRLF, 2, u"\r\n"},
                          {FORMAT_INDENT | FORMAT_CR, 4, u"\r"},
                          {FORMAT_INDENT | FORMAT_LAYOUT | FORMAT_REINDENT, 0, u"\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        xml_create_document(0);
        build_worked_example();
        xml_format_step(0, c.flags, c.step);
        std::u16string expected = worked_example(c.nl, c.step);
        expected.replace(expected.find(u"first entry"), 11, u"first  entry");
        EXPECT_EQ(composed(), expected);
    }
}

// Texts as they were set, and what the parser reads back from a composed
// document. Element-only content may differ (it is layout); every other
// text, offset and name must be equal.
void expect_same_values(const XmlNode* a, const XmlNode* b, const std::string& path,
                        bool in_mixed = false) {
    SCOPED_TRACE(path);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->kind.get(), b->kind.get());
    bool layout = !in_mixed && a->first_child.get() != nullptr;
    for (const char16* t = a->text.get(); layout && t && *t; ++t)
        layout = *t == u' ' || *t == u'\t' || *t == u'\r' || *t == u'\n';
    if (!layout) {
        EXPECT_EQ(text(a), text(b));
    }
    for (int32_t i = 0; i < a->attribute_count.get(); ++i)
        EXPECT_EQ(std::u16string(xml_attribute_value(a, i)), std::u16string(xml_attribute_value(b, i)));
    const XmlNode* kb = b->first_child.get();
    int i = 0;
    for (const XmlNode* ka = a->first_child.get(); ka; ka = ka->next.get(), kb = kb->next.get(), ++i) {
        ASSERT_NE(kb, nullptr);
        if (!layout) {
            EXPECT_EQ(ka->offset.get(), kb->offset.get());
        }
        expect_same_values(ka, kb, path + "/" + std::to_string(i), !layout);
    }
    EXPECT_EQ(kb, nullptr);
}

// Every text FORMAT_INDENT keeps, under each newline kind: composed and
// parsed back equal, blanks, tabs and every kind of line break included,
// in leaves, attribute values and mixed content (and below it).
TEST_F(FormatterTest, IndentKeepsEveryTextThroughComposingAndParsing) {
    const char16* texts[] = {u"two  blanks", u"a \t b", u"  lead", u"trail \t", u"   ",
                             u"a\nb",       u"a\r\nb", u"a\rb",   u"\r\n",     u"\n\n",
                             u"x\r\r\ny\n\r", u"\t",     u"<&>"};
    for (uint32_t nl : {0u, FORMAT_CRLF, FORMAT_CR}) {
        SCOPED_TRACE(testing::Message() << "newline flags " << nl);
        xml_create_document(0);
        XmlNode* config = element(xml_root(0), u"config", u"\n\n   \n");
        XmlNode* list = element(config, u"list", nullptr, 1);
        for (const char16* t : texts) {
            XmlNode* e = element(list, u"e", t);
            xml_set_attribute(e, u"v", t);
        }
        XmlNode* mixed = element(config, u"p", u"Hello  \r\n, world\r ");
        XmlNode* bold = element(mixed, u"b", u" x\r\n", 7);
        element(element(bold, u"inner", u"\r\n  "), u"i", u"y  z", 1);
        add(config, NODE_COMMENT, nullptr, u" a\n  b ");
        std::vector<const char16*> kept;
        for (XmlNode* e = list->first_child.get(); e; e = e->next.get()) kept.push_back(e->text.get());

        xml_format(0, FORMAT_INDENT | nl);
        // Kept texts are not even rewritten in place.
        size_t i = 0;
        for (XmlNode* e = list->first_child.get(); e; e = e->next.get(), ++i) EXPECT_EQ(e->text.get(), kept[i]);
        EXPECT_EQ(text(mixed), u"Hello  \r\n, world\r ");
        EXPECT_EQ(bold->offset.get(), 7);

        const std::u16string out = composed();
        ASSERT_NE(xml_parse(1, out.data(), static_cast<int64_t>(out.size() * 2), nullptr), nullptr)
            << std::string(out.begin(), out.end());
        expect_same_values(xml_root(0)->first_child.get(), xml_root(1)->first_child.get(), "config");
        xml_free_document(1);
    }
}

// Texts the layout replaces go back to the document: a document edited and
// laid out again and again keeps to a page or two of texts.
TEST_F(FormatterTest, ReplacedTextsAreGivenBack) {
    XmlNode* e = element(element(xml_root(0), u"r"), u"e");
    for (int i = 0; i < 5000; ++i) {
        xml_set_text(e, i % 2 ? u"first line\nsecond line of the text" : u"one\r\ntwo");
        xml_format(0, i % 3 ? FORMAT_LAYOUT : FORMAT_CRLF);
    }
    EXPECT_LE(xml_document(0)->node_page_count.get(), 2);
    EXPECT_EQ(xml_failed(0), 0);
}

TEST_F(FormatterTest, NewlineKindIsRememberedBetweenCalls) {
    build_worked_example();
    xml_format(0, FORMAT_CR);  // no break in the tree: only the kind changes
    EXPECT_EQ(xml_document(0)->newline_kind.get(), NEWLINE_CR);
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(composed(), worked_example(u"\r", 2));

    xml_format(0, FORMAT_LF);
    EXPECT_EQ(xml_document(0)->newline_kind.get(), NEWLINE_LF);

    xml_create_document(0);
    build_worked_example();
    xml_document(0)->newline_kind = 3;  // an unknown kind is kept and written as LF
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(composed(), worked_example(u"\n", 2));
    EXPECT_EQ(xml_document(0)->newline_kind.get(), 3);

    xml_document(0)->newline_kind = 0;  // an unset kind reads as LF
    xml_format(0, 0);
    EXPECT_EQ(xml_document(0)->newline_kind.get(), NEWLINE_LF);

    xml_format(7, FORMAT_LAYOUT);  // no such document
    xml_format_step(OBJECT_ANY, FORMAT_LAYOUT, 2);
}

// An element at column 2 (under the root element) holding one text.
TEST_F(FormatterTest, LeafTextsInTheLayout) {
    struct Case {
        const char16* before;
        const char16* after;
    };
    const Case cases[] = {
        {u"a\nb", u"\n    a\n    b\n  "},
        {u"a\r\nb\rc", u"\n    a\n    b\n    c\n  "},
        {u"\n", u"\n  "},
        {u"  \n\n  x  \n", u"\n    x \n  "},
        {u"   ", u" "},
        {u"two  words", u"two words"},
        {u"\tx", u"\tx"},
        {u"x\t \ty", u"x\ty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml_create_document(0);
        XmlNode* e = element(element(xml_root(0), u"r"), u"e", c.before);
        xml_format(0, FORMAT_LAYOUT);
        EXPECT_EQ(text(e), c.after);
    }
    xml_create_document(0);
    element(element(xml_root(0), u"r"), u"e", u"a\nb");
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(composed(), DECLARATION + u"\n\n<r>\n  <e>\n    a\n    b\n  </e>\n</r>\n");
}

// An element r at column 0 with a text around one child e.
TEST_F(FormatterTest, MixedTextsInTheLayout) {
    struct Case {
        const char16* before;
        int32_t offset;
        const char16* child_text;
        const char16* after;
        int32_t new_offset;
    };
    const Case cases[] = {
        {u"\n", 1, nullptr, u"\n  \n", 3},
        {u"xy", 1, nullptr, u"\n  x\n  y\n", 7},
        {u" \n  x", 4, u"c", u"\n  x\n", 3},
        {u"x \n  ", 4, nullptr, u"\n  x \n   \n", 8},
        // CR at the end of the segment, its LF after the child: the pair is
        // read as one break, and the line is still closed.
        {u"\r\n", 1, u"c", u"\n  \n  \n", 6},
        {u"xy", -5, nullptr, u"\n  xy\n", 3},  // a negative offset counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml_create_document(0);
        XmlNode* r = element(xml_root(0), u"r", c.before);
        XmlNode* e = element(r, u"e", c.child_text, c.offset);
        xml_format(0, FORMAT_LAYOUT);
        EXPECT_EQ(text(r), c.after);
        EXPECT_EQ(e->offset.get(), c.new_offset);
    }
}

TEST_F(FormatterTest, RootChildrenAndRootTexts) {
    XmlNode* root = xml_root(0);
    add(root, NODE_COMMENT, nullptr, u"a");
    element(root, u"r");
    add(root, NODE_COMMENT, nullptr, u"b");
    add(root, NODE_COMMENT, nullptr, u"c");
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(composed(), DECLARATION + u"\n\n<!--a-->\n\n<r/>\n\n<!--b-->\n<!--c-->\n");

    xml_create_document(0);
    xml_set_text(xml_root(0), u"abc");
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(text(xml_root(0)), u"\nabc");

    xml_create_document(0);
    xml_set_text(xml_root(0), u"abc");
    XmlNode* r = element(xml_root(0), u"r", nullptr, 3);
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(text(xml_root(0)), u"\n\nabc\n");
    EXPECT_EQ(r->offset.get(), 6);
    EXPECT_EQ(composed(), DECLARATION + u"\n\nabc\n<r/>");
}

// A parent r whose text is cut into segments by its children; each row
// gives the segments before and after, and the children's texts.
TEST_F(FormatterTest, WhitespacePassKeepsChildrenBetweenTheSameCharacters) {
    struct Case {
        uint32_t flags;
        std::vector<std::u16string> segments;
        std::vector<std::u16string> children;  // one text per child ("" for none)
        std::vector<std::u16string> expected;
        std::vector<std::u16string> expected_children;
    };
    const std::u16string many(40000, u' ');  // removed units beyond one 15-bit unit
    const Case cases[] = {
        {FORMAT_JOIN_BLANKS, {u"  a  ", u"  b  ", u"  c  "}, {u"  x  y", u""},
         {u" a ", u" b ", u" c "}, {u" x y", u""}},
        {FORMAT_DROP_BLANKS, {u"\t a \n", u" b ", u" "}, {u"x y", u""}, {u"a\n", u"b", u""},
         {u"xy", u""}},
        {FORMAT_DROP_BREAKS, {u"a\r\nb", u"\n", u"\r"}, {u"", u""}, {u"ab", u"", u""}, {u"", u""}},
        {FORMAT_JOIN_BREAKS, {u"\n\na"}, {}, {u"\na"}, {}},
        // Line breaks after a child whose text is empty or ends with a break
        // follow the one before it.
        {FORMAT_JOIN_BREAKS, {u"\n", u"\n\n"}, {u""}, {u"\n", u""}, {u""}},
        {FORMAT_JOIN_BREAKS, {u"\n", u"\n\n"}, {u"x\n"}, {u"\n", u""}, {u"x\n"}},
        {FORMAT_JOIN_BREAKS, {u"\n", u"\n\n"}, {u"x"}, {u"\n", u"\n"}, {u"x"}},
        {FORMAT_JOIN_BREAKS, {u"\n\n", u"\r\n\r\n", u"\n"}, {u"", u""}, {u"\n", u"", u""},
         {u"", u""}},
        {FORMAT_LF, {u"a\r\nb", u"\r", u"\r\n\n"}, {u"\r\r\n", u""}, {u"a\nb", u"\n", u"\n\n"},
         {u"\n\n", u""}},
        {FORMAT_CR, {u"a\nb", u"\r\n"}, {u"\n"}, {u"a\rb", u"\r"}, {u"\r"}},
        {FORMAT_LF | FORMAT_CR, {u"\r\n"}, {}, {u"\n"}, {}},
        // A CR LF split by a child is two lone breaks.
        {FORMAT_JOIN_BREAKS, {u"\r", u"\n"}, {u"x"}, {u"\r", u"\n"}, {u"x"}},
        {FORMAT_DROP_BLANKS, {many + u"a", many, u"b" + many}, {many + u"x", u""},
         {u"a", u"", u"b"}, {u"x", u""}},
        {FORMAT_DROP_BLANKS | FORMAT_DROP_BREAKS, {u" \n ", u"", u"\n"}, {u"", u"\n"},
         {u"", u"", u""}, {u"", u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml_create_document(0);
        std::u16string whole;
        for (const auto& s : c.segments) whole += s;
        XmlNode* r = element(xml_root(0), u"r", whole.c_str());
        std::vector<XmlNode*> kids;
        for (size_t i = 0; i < c.children.size(); ++i)
            kids.push_back(element(r, u"k", c.children[i].c_str(),
                                   static_cast<int32_t>(c.segments[i].size())));
        xml_format(0, c.flags);
        std::u16string expected;
        for (const auto& s : c.expected) expected += s;
        EXPECT_EQ(text(r), expected);
        for (size_t i = 0; i < kids.size(); ++i) {
            EXPECT_EQ(kids[i]->offset.get(), static_cast<int32_t>(c.expected[i].size())) << i;
            EXPECT_EQ(text(kids[i]), c.expected_children[i]) << i;
        }
    }
}

// State flows through a child without text into its own children, and
// the root does not count as a character.
TEST_F(FormatterTest, WhitespaceStateAcrossTheTree) {
    XmlNode* root = xml_root(0);
    xml_set_text(root, u"  \n\n");
    XmlNode* r = element(root, u"r", nullptr, 2);
    XmlNode* k = element(r, u"k", u"\n\n x");
    xml_format(0, FORMAT_JOIN_BREAKS | FORMAT_JOIN_BLANKS);
    EXPECT_EQ(text(root), u"\n");
    EXPECT_EQ(r->offset.get(), 0);
    EXPECT_EQ(text(k), u"\nx");

    XmlSpaceState state{1, 0};
    xml_set_text(k, u"\n a");  // an element's text starts after a character
    xml_normalize_space(k, FORMAT_JOIN_BREAKS | FORMAT_JOIN_BLANKS, &state);
    EXPECT_EQ(text(k), u"\na");
    EXPECT_EQ(state.after_char, 1);
    EXPECT_EQ(state.after_break, 0);
}

TEST_F(FormatterTest, CrLfConversion) {
    XmlNode* r = element(xml_root(0), u"r", u"a\nb\r\n\rc");
    XmlNode* e = element(r, u"e", u"\r\n", 2);
    XmlNode* raw = add(r, NODE_RAW, nullptr, u"x\ny");
    xml_format(0, FORMAT_CRLF);
    EXPECT_EQ(text(r), u"a\r\nb\r\n\r\nc");
    EXPECT_EQ(e->offset.get(), 3);
    EXPECT_EQ(raw->offset.get(), 0);
    EXPECT_EQ(text(e), u"\r\n");  // already CR LF: same content
    EXPECT_EQ(text(raw), u"x\r\ny");
    EXPECT_EQ(xml_document(0)->newline_kind.get(), NEWLINE_CRLF);

    // The whitespace pass runs first (the second CR of "a\r\r" is joined
    // away), then the conversion.
    xml_set_text(r, u"a\r\r\n");
    xml_format(0, FORMAT_CRLF | FORMAT_LF | FORMAT_JOIN_BREAKS);
    EXPECT_EQ(text(r), u"a\r\n\r\n");
    EXPECT_EQ(e->offset.get(), 3);
}

TEST_F(FormatterTest, Reindentation) {
    XmlNode* root = xml_root(0);
    XmlNode* r = element(root, u"r", u"\n\n\t x\n ");
    XmlNode* a = element(r, u"a", u"x\n   y", 1);
    XmlNode* b = element(r, u"b", u"z", 4);
    element(b, u"c", u"\n", 1);
    xml_format(0, FORMAT_REINDENT);
    EXPECT_EQ(composed(), DECLARATION + u"<r>\n  <a>x\n    y</a>\n  x<b>z<c>\n  </c></b>\n</r>");
    EXPECT_EQ(a->offset.get(), 3);
    EXPECT_EQ(b->offset.get(), 4);

    // Lone breaks become CR LF with FORMAT_CRLF; a text with a break in the
    // root indents the root's children too.
    xml_create_document(0);
    xml_set_text(xml_root(0), u"\n\n");
    r = element(xml_root(0), u"r", u"\r\ny\rz", 2);
    xml_format_step(0, FORMAT_REINDENT | FORMAT_CRLF, 3);
    EXPECT_EQ(text(xml_root(0)), u"\r\n   \r\n   ");
    EXPECT_EQ(r->offset.get(), 10);
    EXPECT_EQ(text(r), u"\r\n      y\r\n      z");
}

TEST_F(FormatterTest, VerbatimNodes) {
    struct Case {
        NodeKind kind;
        uint32_t flags;
        const char16* after;
    };
    const char16* before = u"  a  \n\n b\r";
    const Case cases[] = {
        {NODE_CDATA, FORMAT_LAYOUT, before},
        {NODE_PI, FORMAT_LAYOUT, before},
        {NODE_CDATA, FORMAT_DROP_BLANKS | FORMAT_DROP_BREAKS | FORMAT_REINDENT, before},
        {NODE_PI, FORMAT_JOIN_BLANKS | FORMAT_JOIN_BREAKS, before},
        {NODE_CDATA, FORMAT_LAYOUT | FORMAT_CRLF, u"  a  \r\n\r\n b\r\n"},
        {NODE_PI, FORMAT_REINDENT | FORMAT_CRLF, u"  a  \r\n\r\n b\r\n"},
        {NODE_PI, FORMAT_LF, u"  a  \n\n b\n"},
        {NODE_CDATA, FORMAT_CR, u"  a  \r\r b\r"},
        // Raw text keeps its blanks and breaks from being dropped, not joined.
        {NODE_RAW, FORMAT_DROP_BLANKS | FORMAT_DROP_BREAKS, before},
        {NODE_RAW, FORMAT_JOIN_BLANKS | FORMAT_JOIN_BREAKS, u" a \nb\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml_create_document(0);
        XmlNode* r = element(xml_root(0), u"r");
        XmlNode* v = add(r, c.kind, c.kind == NODE_PI ? u"pi" : nullptr, before);
        xml_format(0, c.flags);
        EXPECT_EQ(text(v), c.after);
    }
}

// Texts whose address is not a multiple of 8 belong to someone else; these
// lie in read-only memory, so a write into them would fault.
alignas(8) const char16 READ_ONLY[] = u"_a\nb\0";
alignas(8) const char16 READ_ONLY_NAMES[] = u"_r\0e";  // "r" and "e"
alignas(8) const char16 READ_ONLY_BREAK[] = u"__\n";

TEST_F(FormatterTest, BorrowedTextsAreNeitherWrittenNorFreed) {
    char16* leaf = const_cast<char16*>(READ_ONLY + 1);   // "a\nb"
    char16* empty = const_cast<char16*>(READ_ONLY + 5);  // ""
    XmlNode* r = element(xml_root(0), u"r");
    XmlNode* e = element(r, u"e");
    e->text = leaf;
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(text(e), u"\n    a\n    b\n  ");
    EXPECT_NE(e->text.get(), leaf);

    xml_release_text(r, r->text.get());
    r->text = empty;
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(text(r), u"\n  \n");
    EXPECT_NE(r->text.get(), empty);
}

// Allocation requests of xml_format(0, FORMAT_LAYOUT) on root > r > e with
// e's text "a\nb", every name and text borrowed so that the document has no
// text page yet: 0 the whitespace pass's stack (that pass has nothing to
// change here), 1 the page that the root's layout text takes a slot of, 2
// the document's index of its pages (r's text is a slot of that page too),
// 3 e's working text, 4 the block for e's new text.
TEST_F(FormatterTest, FailedAllocationsKeepValidTexts) {
    struct Case {
        int64_t request;
        const char16* root;
        const char16* r;
        const char16* e;
        bool marked;  // the document's failure mark afterwards
    };
    const Case cases[] = {
        {0, u"\n\n\n", u"\n  \n", u"\n    a\n    b\n  ", true},
        {1, u"", u"", u"a\nb", true},  // the root's text became null, nothing below was laid out
        {2, u"", u"", u"a\nb", true},
        {3, u"\n\n\n", u"\n  \n", u"a\nb", true},
        {4, u"\n\n\n", u"\n  \n", u"\n    a\n    b\n  ", false},  // the working text took over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request);
        xml_create_document(0);
        XmlNode* r = xml_create_node_borrowing(xml_root(0), READ_ONLY_NAMES + 1, POSITION_LAST, NODE_ELEMENT);
        XmlNode* e = xml_create_node_borrowing(r, READ_ONLY_NAMES + 3, POSITION_LAST, NODE_ELEMENT);
        xml_set_text_borrowing(e, READ_ONLY + 1);
        heap_fail_at(c.request, false);
        xml_format(0, FORMAT_LAYOUT);
        heap_fail_off();
        EXPECT_EQ(text(xml_root(0)), c.root);
        EXPECT_EQ(text(r), c.r);
        EXPECT_EQ(text(e), c.e);
        EXPECT_EQ(xml_failed(0) != 0, c.marked);
        if (c.request == 1) {
            EXPECT_EQ(xml_root(0)->text.get(), nullptr);
        }
    }

    // The conversion goes on below a node it could not convert.
    xml_create_document(0);
    XmlNode* r = element(xml_root(0), u"r", u"a\nb");
    XmlNode* e = element(r, u"e", u"c\nd", 1);
    heap_fail_at(0, false);
    xml_format(0, FORMAT_CRLF);
    heap_fail_off();
    EXPECT_EQ(text(r), u"a\nb");
    EXPECT_EQ(e->offset.get(), 1);
    EXPECT_EQ(text(e), u"c\r\nd");
    EXPECT_NE(xml_failed(0), 0);
}

// root ("\n", borrowed) > r > a, b, every name borrowed, so the document has
// no text page yet. Requests: 0 the whitespace pass's stack, 1 and 2 the
// root's working text and new block, 3 the page for r's layout text. The
// layout sets r's children's offsets while it counts them; without the room
// they are back at 0, as the whitespace pass left them.
TEST_F(FormatterTest, ContainerWithoutRoomKeepsItsChildrenAtZero) {
    XmlNode* root = xml_root(0);
    xml_set_text_borrowing(root, READ_ONLY_BREAK + 2);
    XmlNode* r = xml_create_node_borrowing(root, READ_ONLY_NAMES + 1, POSITION_LAST, NODE_ELEMENT);
    XmlNode* a = xml_create_node_borrowing(r, READ_ONLY_NAMES + 3, POSITION_LAST, NODE_ELEMENT);
    XmlNode* b = xml_create_node_borrowing(r, READ_ONLY_NAMES + 3, POSITION_LAST, NODE_ELEMENT);
    heap_fail_at(3, false);
    xml_format(0, FORMAT_LAYOUT);
    heap_fail_off();
    EXPECT_EQ(r->text.get(), nullptr);
    EXPECT_EQ(a->offset.get(), 0);
    EXPECT_EQ(b->offset.get(), 0);
    EXPECT_NE(xml_failed(0), 0);

    // With the room: one line each, the slot given back when r goes.
    xml_create_document(0);
    r = element(xml_root(0), u"r");
    element(r, u"a");
    element(r, u"b");
    xml_format(0, FORMAT_LAYOUT);
    EXPECT_EQ(text(r), u"\n  \n  \n");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r->text.get()) % 8, 2u);
    for (XmlNode* k = r->first_child.get(); k; k = k->next.get()) EXPECT_EQ(k->offset.get(), 3);
}

// A chain of elements, each holding "\n", its child, "\n\n" (the innermost
// only "\n\n"), passed with FORMAT_JOIN_BREAKS while the whitespace pass's
// stack cannot be had, or cannot grow past its first block. Passed whole,
// every text would be "\n": the breaks after each child follow the child's.
TEST_F(FormatterTest, WhitespaceStackThatCannotGrow) {
    constexpr int DEPTH = 40;  // deeper than the stack's first block
    auto build = [] {
        std::vector<XmlNode*> chain;
        XmlNode* node = xml_root(0);
        for (int i = 0; i < DEPTH; ++i) {
            node = element(node, u"e", i + 1 < DEPTH ? u"\n\n\n" : u"\n\n", i == 0 ? 0 : 1);
            chain.push_back(node);
        }
        return chain;
    };
    std::vector<XmlNode*> chain = build();
    const std::u16string plain = composed();
    heap_fail_at(0, false);
    xml_format(0, FORMAT_JOIN_BREAKS);
    EXPECT_EQ(composed(), plain);  // no stack at all: nothing changes

    xml_create_document(0);
    chain = build();
    heap_fail_at(1, false);
    xml_format(0, FORMAT_JOIN_BREAKS);
    heap_fail_off();
    // The node that found no room is left as it was, with its subtree, and
    // counts as markup: its parent keeps one of the breaks after it.
    int parent = 0;
    while (parent < DEPTH && text(chain[parent]) == u"\n") ++parent;
    ASSERT_GT(parent, 0);
    ASSERT_LT(parent, DEPTH - 2);
    EXPECT_EQ(text(chain[parent]), u"\n\n");
    for (int i = parent + 1; i + 1 < DEPTH; ++i) ASSERT_EQ(text(chain[i]), u"\n\n\n") << i;
    EXPECT_EQ(text(chain[DEPTH - 1]), u"\n\n");
    for (int i = 1; i < DEPTH; ++i) ASSERT_EQ(chain[i]->offset.get(), 1) << i;
}

// Every request of a pass made to fail, once or from then on: the document
// stays composable, only whitespace differs, nothing leaks, and a document
// whose text differs from the unfailed one is marked failed.
TEST_F(FormatterTest, EveryFailurePointLeavesAComposableDocument) {
    auto strip = [](std::u16string s) {
        std::u16string kept;
        for (char16 c : s)
            if (c != u' ' && c != u'\n' && c != u'\r' && c != u'\t') kept += c;
        return kept;
    };
    auto mixed = [] {
        build_worked_example();
        XmlNode* config = xml_root(0)->first_child.get();
        xml_set_text(config, u"\n x\n y ");
        config->first_child.get()->offset = 3;
        add(config, NODE_CDATA, nullptr, u"c\nd");
    };
    const std::function<void()> builders[] = {build_worked_example, mixed};
    for (uint32_t flags : {FORMAT_LAYOUT, FORMAT_LAYOUT | FORMAT_CRLF, FORMAT_REINDENT | FORMAT_CRLF,
                           FORMAT_CRLF}) {
        for (const auto& build : builders) {
            xml_create_document(0);
            build();
            const std::u16string plain = strip(composed());
            xml_format(0, flags);
            const std::u16string formatted = composed();
            for (bool persistent : {false, true}) {
                for (int64_t n = 0;; ++n) {
                    SCOPED_TRACE(testing::Message() << "flags " << flags << " request " << n
                                                    << (persistent ? " on" : ""));
                    xml_create_document(0);
                    build();
                    const int64_t before = heap_request_count();
                    heap_fail_at(n, persistent);
                    xml_format(0, flags);
                    heap_fail_off();
                    const int64_t used = heap_request_count() - before;
                    const std::u16string result = composed();
                    EXPECT_EQ(strip(result), plain);
                    if (result != formatted) {
                        EXPECT_NE(xml_failed(0), 0);
                    }
                    if (n >= used) break;
                }
            }
        }
    }
}

// Deep trees: every walk is iterative. Each level holds "\n", its child,
// then "  \n"; the innermost element holds "x".
TEST_F(FormatterTest, DeepTreesDoNotRecurse) {
    constexpr int DEPTH = 100000;
    auto build = [] {
        xml_create_document(0);
        XmlNode* node = element(xml_root(0), u"e", u"\n  \n");
        for (int i = 1; i < DEPTH; ++i) {
            node = element(node, u"e", i + 1 < DEPTH ? u"\n  \n" : u"x", 1);
        }
        return node;
    };
    XmlNode* leaf = build();
    xml_format_step(0, FORMAT_LAYOUT, 0);
    for (XmlNode* n = leaf->parent.get(); n != xml_root(0); n = n->parent.get()) {
        ASSERT_EQ(text(n), u"\n \n");
        ASSERT_EQ(n->first_child.get()->offset.get(), 1);
    }

    build();
    xml_format_step(0, FORMAT_REINDENT, 0);
    leaf = build();
    xml_format(0, FORMAT_CRLF);
    for (XmlNode* n = leaf->parent.get(); n != xml_root(0); n = n->parent.get()) {
        ASSERT_EQ(text(n), u"\r\n  \r\n");
        ASSERT_EQ(n->first_child.get()->offset.get(), 2);
    }
}

}  // namespace
