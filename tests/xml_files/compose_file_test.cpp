#include "runtime/xml_files/compose_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "support/temp_files.h"
#include "support/xml_fixture.h"

namespace {

class ComposeFileTest : public XmlFixture {
protected:
    void SetUp() override {
        XmlFixture::SetUp();
        file_init();
        char pattern[] = "/tmp/compose_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        file_buffer_size = 4096;
        file_close_all();
        XmlFixture::TearDown();
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::u16string path(const char* name) const {
        const std::string p = dir + "/" + name;
        return std::u16string(p.begin(), p.end());
    }
    static std::string read_all(const std::u16string& path) { return TempFiles::read_all(path); }
    // The writers' former path: UTF-16 into the workspace, copied into a
    // string variable, written to the file as UTF-8.
    std::string through_text(const char* name) {
        const std::u16string p = path(name);
        ws_push();
        ws_push();
        xml_compose(0, ws_pop());
        StringVar text{};
        t16_assign_ws(&text, ws_pop());
        EXPECT_NE(file_create(1, p.c_str()), 0);
        EXPECT_GT(file_write_string(1, text.get()), 0);
        file_close(1);
        t16_release(text.get());
        return read_all(p);
    }
    std::string streamed(const char* name, int32_t encoding = 2) {
        const std::u16string p = path(name);
        EXPECT_NE(file_create(1, p.c_str()), 0);
        EXPECT_EQ(xml_compose_to_file(0, 1, encoding, COMPOSE_DECLARE_UTF16), 1);
        file_close(1);
        return read_all(p);
    }
    std::string dir;
};

// Documents that cover the declaration, escaping, every kind of node,
// characters of one to four UTF-8 bytes, a layout,
// and texts long enough to cross the stream buffer many times.
void build(int which) {
    xml_create_document(0);
    XmlNode* root = xml_root(0);
    XmlNode* cfg = xml_append_element(root, u"cfg");
    switch (which) {
        case 0:
            break;
        case 1:
            xml_set_attribute(cfg, u"note", u"say \"hi\"\t<&>\n\r");
            xml_set_text(xml_append_element(cfg, u"v"), u"1 < 2 & ok\r\t'\"");
            xml_append_element(cfg, u"empty");
            xml_set_text(xml_append_element(cfg, u"w"), u"caf\u00e9 \u20ac \U0001F600 \u07ff");
            xml_set_text(xml_create_node(cfg, nullptr, POSITION_LAST, NODE_COMMENT), u"a & b");
            xml_set_text(xml_create_node(cfg, nullptr, POSITION_LAST, NODE_CDATA), u"<\u00e9>");
            xml_set_text(xml_create_node(cfg, u"pi", POSITION_LAST, NODE_PI), u"x");
            xml_format(0, FORMAT_LAYOUT);
            break;
        case 2: {
            std::u16string long_text;
            for (int i = 0; i < 40000; ++i) long_text += i % 7 ? u"ab\u00e9" : u"&\u4e00\U0001F600";
            for (int i = 0; i < 5; ++i) {
                XmlNode* e = xml_append_element(cfg, u"entry");
                xml_set_attribute(e, u"key", long_text.c_str() + 2 * i);  // never inside a pair
                xml_set_text(e, long_text.c_str() + 7 * i);
            }
            xml_format(0, FORMAT_LAYOUT);
            break;
        }
    }
}

TEST_F(ComposeFileTest, StreamedBytesEqualTheTextPath) {
    for (int which = 0; which < 3; ++which) {
        for (int32_t buffer : {4096, 0, 7}) {
            SCOPED_TRACE(testing::Message() << "document " << which << " file buffer " << buffer);
            file_buffer_size = buffer;
            build(which);
            const std::string expected = through_text("text.xml");
            ASSERT_EQ(expected.compare(0, 39, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), 0);
            EXPECT_TRUE(streamed("streamed.xml") == expected);
            EXPECT_EQ(xml_failed(0), 0);
        }
    }
}

// A small document makes no heap request; a long one (several MiB, far past
// the stack buffer) takes exactly one larger buffer. With any request of
// the call failing, once or from then on, the bytes stay the same.
TEST_F(ComposeFileTest, LargerBufferIsOptionalAndLeavesTheBytes) {
    const std::u16string p = path("streamed.xml");
    // Streams document 0 with request `fail_at` of the call failing (-1:
    // none); answers the call's requests and leaves the bytes in `bytes`.
    auto stream = [&](int64_t fail_at, bool persistent, std::string* bytes) {
        EXPECT_NE(file_create(1, p.c_str()), 0);
        if (fail_at >= 0) heap_fail_at(fail_at, persistent);
        const int64_t before = heap_request_count();
        EXPECT_EQ(xml_compose_to_file(0, 1, 2, COMPOSE_DECLARE_UTF16), 1);
        const int64_t requests = heap_request_count() - before;
        heap_fail_off();
        file_close(1);
        *bytes = read_all(p);
        EXPECT_EQ(xml_failed(0), 0);
        return requests;
    };
    std::string bytes;
    build(1);
    const std::string small = through_text("text.xml");
    EXPECT_EQ(stream(-1, false, &bytes), 0);
    EXPECT_TRUE(bytes == small);

    build(2);
    const std::string large = through_text("text.xml");
    ASSERT_GT(large.size(), size_t{512} * 1024);
    const int64_t requests = stream(-1, false, &bytes);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(bytes == large);
    for (int64_t at = 0; at < requests; ++at) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(testing::Message() << "request " << at << " persistent " << persistent);
            stream(at, persistent, &bytes);
            EXPECT_TRUE(bytes == large);
        }
    }
}

TEST_F(ComposeFileTest, FileEncodingAndOtherEncodings) {
    build(1);
    const std::u16string p = path("f.xml");
    // Encoding 0 takes the file's own (UTF-16 here); the flag declares UTF-16
    // in every encoding, and its absence names the encoding written.
    ASSERT_NE(file_create(1, p.c_str(), FILE_UTF16), 0);
    EXPECT_EQ(xml_compose_to_file(0, 1, 0, COMPOSE_DECLARE_UTF16), 1);
    file_close(1);
    ws_push();
    const int32_t at = ws_pop();
    xml_compose(0, at);
    const std::u16string utf16(ws_address(at));
    ws_set_position(at);
    EXPECT_TRUE(read_all(p) == std::string(reinterpret_cast<const char*>(utf16.data()), 2 * utf16.size()));

    ASSERT_NE(file_create(1, p.c_str()), 0);
    EXPECT_EQ(xml_compose_to_file(0, 1, 24, 0), 1);
    file_close(1);
    EXPECT_EQ(read_all(p).compare(0, 43, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"), 0);
}

// The line break of the document's own newline kind is layout and stays raw
// in element text; any other CR there, and every CR, LF and tab in attribute
// values, is a reference. Checked in the workspace form (UTF-16) and streamed
// to a file in UTF-8 and UTF-16.
TEST_F(ComposeFileTest, TextLineBreaksFollowTheDocumentsNewlineKind) {
    struct Case {
        int32_t kind;
        const char16* text;
        const char* expected;  // the element's text as written
    } cases[] = {
        {NEWLINE_CRLF, u"a\r\nb", "a\r\nb"},
        {NEWLINE_CRLF, u"a\rb", "a&#13;b"},
        {NEWLINE_CRLF, u"a\nb", "a\nb"},
        {NEWLINE_CRLF, u"\r\r\n\n\r", "&#13;\r\n\n&#13;"},
        {NEWLINE_LF, u"a\r\nb", "a&#13;\nb"},
        {NEWLINE_LF, u"a\rb", "a&#13;b"},
        {NEWLINE_LF, u"a\nb", "a\nb"},
        {NEWLINE_CR, u"a\r\nb", "a\r\nb"},
        {NEWLINE_CR, u"a\rb", "a\rb"},
        {NEWLINE_CR, u"a\nb", "a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " case " << (&c - cases));
        xml_create_document(0);
        XmlNode* e = xml_append_element(xml_root(0), u"e");
        xml_set_attribute(e, u"v", u"\r\n\t");
        xml_set_text(e, c.text);
        xml_document(0)->newline_kind = c.kind;
        const std::string expected =
            std::string("<e v=\"&#13;&#10;&#9;\">") + c.expected + "</e>";
        const std::u16string expected16(expected.begin(), expected.end());

        ws_push();
        const int32_t at = ws_pop();
        xml_compose_with_flags(0, COMPOSE_NO_DECLARATION, at);
        EXPECT_EQ(std::u16string(ws_address(at)), expected16);
        ws_set_position(at);

        const std::u16string p = path("kind.xml");
        for (int32_t encoding : {2, 25}) {
            SCOPED_TRACE(encoding);
            ASSERT_NE(file_create(1, p.c_str(), encoding == 25 ? FILE_UTF16 : 0), 0);
            EXPECT_EQ(xml_compose_to_file(0, 1, encoding, COMPOSE_NO_DECLARATION), 1);
            file_close(1);
            EXPECT_EQ(read_all(p), encoding == 2 ? expected
                                                 : std::string(reinterpret_cast<const char*>(expected16.data()),
                                                               2 * expected16.size()));
        }
    }
}

TEST_F(ComposeFileTest, FailuresAreReportedAndMarked) {
    build(2);
    EXPECT_EQ(xml_compose_to_file(5, 1, 2, 0), 0);  // no such document
    EXPECT_EQ(xml_failed(0), 0);
    EXPECT_EQ(xml_compose_to_file(0, 1, 2, 0), 0);  // no such file
    EXPECT_NE(xml_failed(0), 0);

    // A device that refuses every write: the document is larger than the
    // buffers, so a write fails while composing.
    for (int32_t buffer : {4096, 0}) {
        SCOPED_TRACE(buffer);
        file_buffer_size = buffer;
        build(2);
        ASSERT_NE(file_create(1, u"/dev/full"), 0);
        EXPECT_EQ(xml_compose_to_file(0, 1, 2, COMPOSE_DECLARE_UTF16), 0);
        EXPECT_NE(xml_failed(0), 0);
        EXPECT_NE(file_error(1), 0);
        file_close(1);
    }
}

}  // namespace
