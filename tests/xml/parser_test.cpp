/*
 * Checks how XML bytes or a file become a document tree, mostly by parsing into document 0 and
 * then either walking the nodes or composing the tree back to text. Composing back is the stricter
 * check, since it compares the whole output, blanks included. A new parse replaces document 0 and
 * a failed one leaves none, so node pointers are good only until the next parse. The last tests
 * also watch the heap request counter, both to bound the cost of a parse and to make a chosen
 * request fail.
 */
#include "runtime/xml/parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "support/xml_fixture.h"

namespace {

using ParserTest = XmlFixture;

// A file that cannot be opened gives an empty string, so a comparison with composed text fails
// instead of crashing.
std::string read_file(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

// Document `number` composed (its declaration names UTF-16) and converted to UTF-8.
std::string compose_utf8(int64_t number) {
    // The push and the pop straight after it serve only to obtain a workspace offset. The text is
    // composed at that offset, found again through it, and dropped by truncating back to it, so
    // repeated calls do not pile up text.
    ws_push();
    int32_t at = ws_pop();
    xml_compose(number, at);
    char* utf8 = t16_to_utf8_alloc(ws_address(at));
    // A failed conversion gives an empty string, which the caller's comparison then reports.
    std::string out = utf8 ? utf8 : "";
    text_free(utf8);
    ws_truncate(at);
    return out;
}

// The length is passed explicitly because UTF-16 input has zero bytes inside it, where a
// terminated string would appear to end. It also lets the empty document be tested as zero bytes.
XmlDocument* parse(const std::string& bytes, XmlParseError* error = nullptr) {
    return xml_parse(0, bytes.data(), static_cast<int64_t>(bytes.size()), error);
}

// The declaration says UTF-16 although the tests put it before UTF-8 bytes, which the parser
// accepts. Composing writes this same declaration, so input that starts with it can be compared
// whole with the output of compose_utf8.
const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

TEST_F(ParserTest, WrittenFilesComposeBackToTheirBytes) {
    for (const char* name :
         {"default_http_status_codes.xml", "default_http_config.xml", "default_host.xml"}) {
        SCOPED_TRACE(name);
        std::string path = std::string(VAROKA_TEST_DATA) + "/" + name;
        XmlParseError error{};
        ASSERT_NE(xml_parse_file(0, path.c_str(), &error), nullptr) << error.message;
        EXPECT_EQ(error.code, XML_ERROR_NONE);
        // Byte equality also covers blanks, quoting and the order of attributes and children:
        // whatever the tree lost or moved would show here.
        EXPECT_EQ(compose_utf8(0), read_file(path));
    }
}

// An element keeps its character data as one joined text, and each child stores an offset saying
// where it sat in it. The offset counts the units of the parent's text since the previous child,
// or since the start for the first child.
TEST_F(ParserTest, MixedContentKeepsEveryChildInItsPlace) {
    const std::string body =
        "<a k=\"v &amp; &quot;w&quot;\">x<b/>y<!--c--><![CDATA[<z>]]><?pi some data?>w &lt; "
        "&#233;<e>t</e></a>";
    ASSERT_NE(parse(DECLARATION + "\n" + body + "\n"), nullptr);
    XmlNode* root = xml_root(0);
    // One line feed follows the declaration and one follows the element. Both belong to the text
    // of the node above it, and the element's offset of 1 puts it between them.
    EXPECT_EQ(std::u16string(root->text.get()), u"\n\n");
    XmlNode* a = root->first_child.get();
    EXPECT_EQ(a->offset.get(), 1);
    // The runs "x", "y" and "w < é" are joined, with references already expanded. CDATA content is
    // not part of this text; it stays in its own child.
    EXPECT_EQ(std::u16string(a->text.get()), u"xyw < \u00e9");
    EXPECT_EQ(std::u16string(xml_attribute_value(a, 0)), u"v & \"w\"");
    // A null name or text means that the field is not checked for that child. The offsets follow
    // the runs: "x" before b gives 1, "y" before the comment gives 1, nothing before the CDATA and
    // the instruction gives 0, and the five units of "w < é" before e give 5.
    struct Child {
        NodeKind kind;
        int32_t offset;
        const char16* name;
        const char16* text;
    } expected[] = {{NODE_ELEMENT, 1, u"b", nullptr}, {NODE_COMMENT, 1, nullptr, u"c"},
                    {NODE_CDATA, 0, nullptr, u"<z>"},  {NODE_PI, 0, u"pi", u"some data"},
                    {NODE_ELEMENT, 5, u"e", u"t"}};
    XmlNode* child = a->first_child.get();
    for (const Child& c : expected) {
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->kind.get(), c.kind);
        EXPECT_EQ(child->offset.get(), c.offset);
        if (c.name) {
            EXPECT_EQ(std::u16string(child->name.get()), c.name);
        }
        if (c.text) {
            EXPECT_EQ(std::u16string(child->text.get()), c.text);
        }
        child = child->next.get();
    }
    // Text runs are not nodes of their own, so the chain ends after the five marked-up children.
    EXPECT_EQ(child, nullptr);
    // The numeric reference comes back as the character itself, two bytes in UTF-8, while the
    // characters that need escaping are escaped again.
    EXPECT_EQ(compose_utf8(0), DECLARATION + "\n" +
                                   "<a k=\"v &amp; &quot;w&quot;\">x<b/>y<!--c--><![CDATA[<z>]]>"
                                   "<?pi some data?>w &lt; \xc3\xa9<e>t</e></a>\n");
}

TEST_F(ParserTest, NodesRememberWhereTheirMarkupAndTextStart) {
    ASSERT_NE(parse("<?xml version=\"1.0\"?>\n<r>\n  <p>\n    80a</p>\n\t<!--n--><q a=\"1\"/></r>"),
              nullptr);
    XmlNode* r = xml_root(0)->first_child.get();
    XmlNode* p = r->first_child.get();
    XmlNode* comment = p->next.get();
    XmlNode* q = comment->next.get();
    struct Case {
        const XmlNode* node;
        int64_t line, column;
    } cases[] = {{r, 2, 1}, {p, 3, 3}, {comment, 5, 2}, {q, 5, 10}};
    for (const Case& c : cases) {
        int64_t line = -1, column = -1;
        EXPECT_EQ(xml_node_position(c.node, &line, &column), 1);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(column, c.column);
    }
    int64_t line = 0, column = 0;
    EXPECT_EQ(xml_text_position(p, &line, &column), 1);
    EXPECT_EQ(line, 4);
    EXPECT_EQ(column, 5);
    EXPECT_EQ(xml_text_position(r, &line, &column), 0);  // only blanks
    EXPECT_EQ(xml_text_position(q, &line, &column), 0);

    // A node added after parsing has no place.
    XmlNode* added = xml_append_element(q, u"new");
    EXPECT_EQ(xml_node_position(added, &line, &column), 0);
    EXPECT_EQ(line, 0);
    // A null node is accepted, and so are null outputs.
    EXPECT_EQ(xml_node_position(nullptr, nullptr, nullptr), 0);
}

// The place is where expat stopped, counted from 1. In the truncated case that is the end of
// input, column 6 after the five characters of the last line; for the mismatched tag it is the
// name inside the end tag, and for the duplicate it is the second attribute's name.
TEST_F(ParserTest, ErrorsGiveExpatsMessageAndPlaceAndLeaveNoDocument) {
    struct Case {
        const char* name;
        std::string text;
        int32_t code;
        int64_t line, column;
    } cases[] = {
        {"truncated", "<r>\n  <p>1</p>\n  <q>", XML_ERROR_NO_ELEMENTS, 3, 6},
        {"mismatched tag", "<r>\n  <p>1</q>\n</r>", XML_ERROR_TAG_MISMATCH, 2, 9},
        {"undefined entity", "<r>\n <p>&nbsp;</p></r>", XML_ERROR_UNDEFINED_ENTITY, 2, 5},
        {"duplicate attribute", "<r a=\"1\" a=\"2\"/>", XML_ERROR_DUPLICATE_ATTRIBUTE, 1, 10},
        {"empty", "", XML_ERROR_NO_ELEMENTS, 1, 1},
        {"two roots", "<r/><s/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, 1, 5},
        {"external entity",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"/etc/passwd\">]>\n<r>&x;</r>",
         XML_ERROR_EXTERNAL_ENTITY_HANDLING, 2, 4},
        {"entity of an unread DTD", "<!DOCTYPE r SYSTEM \"r.dtd\">\n<r>&x;</r>",
         XML_ERROR_UNDEFINED_ENTITY, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a document already under the number, the null check at the end of the loop shows
        // that a failed parse removes the old tree too, and does not merely decline to add a new
        // one.
        ASSERT_NE(xml_create_document(0), nullptr);  // replaced, then gone
        XmlParseError error{};
        EXPECT_EQ(parse(c.text, &error), nullptr);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.column, c.column);
        EXPECT_STREQ(error.message, XML_ErrorString(static_cast<XML_Error>(c.code)));
        EXPECT_EQ(xml_document(0), nullptr);
    }
}

TEST_F(ParserTest, AFileThatCannotBeOpenedIsAnInputError) {
    XmlParseError error{};
    EXPECT_EQ(xml_parse_file(0, "/nonexistent/dir/x.xml", &error), nullptr);
    EXPECT_EQ(error.code, XML_PARSE_IO);
    EXPECT_EQ(error.sys_errno, ENOENT);
    EXPECT_EQ(error.line, 0);
    EXPECT_EQ(xml_document(0), nullptr);
}

// Writes each unit as two bytes and adds no byte order mark, so callers put one in front when they
// want it. U+20AC becomes 20 AC in big-endian order and AC 20 in little-endian.
std::string utf16(const std::u16string& text, bool big_endian) {
    std::string bytes;
    for (char16 u : text) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}

// Every case encodes the same text. Its last letter and its euro sign take two and three bytes in
// UTF-8 but one unit each in UTF-16, so a wrong choice of encoding would alter the text or fail
// the parse.
TEST_F(ParserTest, ByteOrderMarkDecidesThenTheDeclarationUnlessItMislabelsAsciiText) {
    const std::u16string body = u"<r>caf\u00e9 \u20ac</r>";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-16 LE with a mark", "\xff\xfe" + utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, false)},
        {"UTF-16 BE with a mark", "\xfe\xff" + utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, true)},
        {"UTF-16 mark over a UTF-8 declaration", "\xff\xfe" + utf16(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body, false)},
        {"UTF-8 mark over a UTF-16 declaration", "\xef\xbb\xbf" + DECLARATION + "<r>caf\xc3\xa9 \xe2\x82\xac</r>"},
        {"UTF-16 declared over UTF-8 bytes", DECLARATION + "<r>caf\xc3\xa9 \xe2\x82\xac</r>"},
        {"utf-16le declared over UTF-8 bytes", "<?xml version='1.0' encoding = 'utf-16le'?><r>caf\xc3\xa9 \xe2\x82\xac</r>"},
        {"no declaration", "<r>caf\xc3\xa9 \xe2\x82\xac</r>"},
        {"UTF-16 without a mark", utf16(body, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmlParseError error{};
        ASSERT_NE(parse(c.bytes, &error), nullptr) << error.message << " at " << error.column;
        EXPECT_EQ(std::u16string(xml_root(0)->first_child.get()->text.get()), u"caf\u00e9 \u20ac");
    }
    // A single-byte encoding the declaration names is honoured.
    ASSERT_NE(parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xe9</r>"), nullptr);
    EXPECT_EQ(std::u16string(xml_root(0)->first_child.get()->text.get()), u"\u00e9");
    // The same bytes without the declaration are not UTF-8.
    XmlParseError error{};
    // In UTF-8 the byte E9 opens a three-byte sequence, and the "<" after it cannot continue one.
    EXPECT_EQ(parse("<r>\xe9</r>", &error), nullptr);
    EXPECT_EQ(error.code, XML_ERROR_INVALID_TOKEN);
}

// Encodings expat does not know are read through tables built from iconv:
// a byte of each that only that encoding gives its character, and one byte
// the encoding leaves undefined, where there is one.
TEST_F(ParserTest, SingleByteEncodingsAreReadByTheirTables) {
    struct Case {
        const char* encoding;
        unsigned char byte;
        char16 character;
        int undefined;  // a byte the encoding does not define, or -1
    } cases[] = {
        {"windows-1252", 0x80, u'\u20ac', 0x81},
        {"WINDOWS-1252", 0x9f, u'\u0178', 0x8d},
        {"cp1252", 0x93, u'\u201c', 0x90},
        {"latin1", 0xe9, u'\u00e9', -1},
        {"ISO_8859-1", 0xff, u'\u00ff', -1},
        {"l1", 0xa4, u'\u00a4', -1},
        {"ISO8859-1", 0xe9, u'\u00e9', -1},
        {"IBM819", 0xe9, u'\u00e9', -1},
        {"iso-ir-100", 0xe9, u'\u00e9', -1},
        {"csISOLatin1", 0xe9, u'\u00e9', -1},
        {"ISO-8859-15", 0xa4, u'\u20ac', -1},
        {"latin-9", 0xbd, u'\u0153', -1},
        {"ISO-8859-2", 0xa1, u'\u0104', -1},
        {"ISO-8859-3", 0xa1, u'\u0126', 0xa5},
        {"ISO-8859-4", 0xa1, u'\u0104', -1},
        {"ISO-8859-5", 0xb0, u'\u0410', -1},
        {"ISO-8859-6", 0xc7, u'\u0627', 0xa1},
        {"ISO-8859-7", 0xc1, u'\u0391', 0xd2},
        {"ISO-8859-8", 0xe0, u'\u05d0', 0xa1},
        {"ISO-8859-9", 0xd0, u'\u011e', -1},
        {"ISO-8859-10", 0xa1, u'\u0104', -1},
        {"ISO-8859-11", 0xa1, u'\u0e01', 0xdb},
        {"ISO-8859-13", 0xa1, u'\u201d', -1},
        {"ISO-8859-14", 0xa1, u'\u1e02', -1},
        {"ISO-8859-16", 0xa4, u'\u20ac', -1},
        {"windows-1251", 0xc0, u'\u0410', 0x98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        // The head stops inside the attribute value, so the byte under test can be placed both
        // there and in the element's text.
        const std::string head = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?>\n<r a='";
        XmlParseError error{};
        ASSERT_NE(parse(head + static_cast<char>(c.byte) + "'>x" + static_cast<char>(c.byte) + "</r>", &error),
                  nullptr)
            << error.message;
        const XmlNode* r = xml_root(0)->first_child.get();
        EXPECT_EQ(std::u16string(r->text.get()), std::u16string(u"x") + c.character);
        const XmlAttribute* a = r->attributes.get();
        // A missing attribute or value becomes an empty string, so the comparison fails without a
        // null being read.
        const std::u16string value = a && a[0].value.get() ? a[0].value.get() : u"";
        EXPECT_EQ(value, std::u16string(1, c.character));
        if (c.undefined >= 0) {
            // This parse goes to document 0 as well and drops the first tree, so r and its
            // attributes must be checked before it.
            EXPECT_EQ(parse(head + "'>x" + static_cast<char>(c.undefined) + "</r>", &error), nullptr);
            EXPECT_EQ(error.code, XML_ERROR_INVALID_TOKEN);
            EXPECT_EQ(error.line, 2);
            EXPECT_EQ(error.column, 10);  // the byte, after "<r a=''>x"
        }
    }
    // Encodings that are not single bytes over ASCII, and names iconv does
    // not know, stay unknown.
    for (const char* encoding : {"Shift_JIS", "EUC-JP", "GB18030", "ISO-2022-JP", "UTF-7", "IBM037",
                                 "UCS-4", "no-such-encoding", "x"}) {
        SCOPED_TRACE(encoding);
        XmlParseError error{};
        EXPECT_EQ(parse(std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?><r>x</r>", &error),
                  nullptr);
        // The content is plain ASCII, so only the encoding's name can be the reason for refusal.
        EXPECT_EQ(error.code, XML_ERROR_UNKNOWN_ENCODING);
    }
}

// The value has three states: 1 for yes, 0 for no, and -1 when the declaration does not say or
// there is no declaration.
TEST_F(ParserTest, StandaloneDeclarationIsKept) {
    struct Case {
        const char* declaration;
        int32_t standalone;
    } cases[] = {{"<?xml version=\"1.0\" standalone=\"yes\"?>", 1},
                 {"<?xml version=\"1.0\" standalone=\"no\"?>", 0},
                 {"<?xml version=\"1.0\"?>", -1},
                 {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declaration);
        XmlDocument* document = parse(std::string(c.declaration) + "<r/>");
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->standalone.get(), c.standalone);
    }
}

TEST_F(ParserTest, LineBreaksAroundTheRootBecomeLineFeeds) {
    // As inside elements: CR LF and a lone CR read as LF.
    ASSERT_NE(parse(DECLARATION + "\r\n\r<r>a\r\nb\rc</r>\r\n<!--x-->\r"), nullptr);
    // Two breaks before the root element, one after it and one after the comment give four line
    // feeds. A CR LF pair counts once.
    EXPECT_EQ(std::u16string(xml_root(0)->text.get()), u"\n\n\n\n");
    EXPECT_EQ(compose_utf8(0), DECLARATION + "\n\n<r>a\nb\nc</r>\n<!--x-->\n");
}

TEST_F(ParserTest, ADoctypeIsDroppedAfterItsEntitiesAreExpanded) {
    ASSERT_NE(parse("<!DOCTYPE r [\n<!ENTITY e \"ent\">\n]>\n<r>&e;</r>"), nullptr);
    // The single line feed is the one after the doctype; those inside it go with it. The output
    // carries a declaration although the input had none.
    EXPECT_EQ(compose_utf8(0), DECLARATION + "\n<r>ent</r>");
}

// An element's attributes come in one piece (expat has already refused
// duplicates): however many there are, they cost the same few heap requests
// and come back in their order. Added one at a time, each would search the
// names before it and the array would grow every few pairs: quadratic in
// the count. The second element shows the model's own cost, as expat has
// met its names before.
TEST_F(ParserTest, ManyAttributesAreTakenInOnePiece) {
    std::string element = "<e";
    for (int i = 0; i < 16000; ++i) element += " a" + std::to_string(i) + "=\"" + std::to_string(i % 7) + "\"";
    element += "/>";
    int64_t requests[2] = {};
    for (int elements = 1; elements <= 2; ++elements) {
        SCOPED_TRACE(elements);
        std::string text = DECLARATION + "\n\n<r>";
        for (int k = 0; k < elements; ++k) text += element;
        text += "</r>\n";
        // The count is read right around the parse, since composing the document for comparison
        // may make requests of its own.
        const int64_t before = heap_request_count();
        ASSERT_NE(parse(text), nullptr);
        requests[elements - 1] = heap_request_count() - before;
        const XmlNode* e = xml_document(0)->root_element.get()->first_child.get();
        ASSERT_EQ(e->attribute_count.get(), 16000);
        EXPECT_EQ(compose_utf8(0), text);
        xml_free_document(0);
    }
    // The subtraction cancels what both parses pay, including expat's first meeting with the
    // names. A single request per attribute would already leave a difference of 16000.
    EXPECT_LT(requests[1] - requests[0], 100) << requests[0] << " then " << requests[1];
}

// Runs the same parse again and again, failing request 0, then 1, and so on, until a run ends
// before reaching the chosen request. Each step the parser takes that needs memory thus gets its
// turn to fail.
TEST_F(ParserTest, ExhaustedMemoryAtAnyRequestFailsCleanly) {
    const std::string text = DECLARATION + "\n\n<r a=\"1\" b=\"2\">\n  <p>x &amp; y</p>\n  <!--c-->"
                             "<![CDATA[d]]><?p i?>\n  <q/>\n</r>\n";
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        int64_t before = heap_request_count();
        heap_fail_at(n, false);
        XmlParseError error{};
        XmlDocument* document = parse(text, &error);
        // Requests are numbered from 0, so a count of at most n means request n was never made. If
        // a parse makes 50, the run with n = 49 still hits the last one, and n = 50 ends the loop.
        // The count must be taken before composing adds to it.
        bool done = heap_request_count() - before <= n;
        // Failing is switched off before the checks, because composing needs memory itself.
        heap_fail_off();
        // A parse may survive a refused request, but then the tree must be complete. Otherwise it
        // must report lack of memory and leave no document; a partial tree is never accepted.
        if (document) {
            EXPECT_EQ(compose_utf8(0), text);
        } else {
            EXPECT_EQ(error.code, XML_ERROR_NO_MEMORY);
            EXPECT_EQ(xml_document(0), nullptr);
        }
        xml_free_document(0);
        if (done) {
            // The run that met no failure has to succeed, or the loop could end without one good
            // parse.
            EXPECT_NE(document, nullptr);
            break;
        }
    }
}

}  // namespace
