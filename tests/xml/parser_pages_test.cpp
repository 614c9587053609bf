// Documents larger than the parser's 64 KiB pieces, whose texts, attribute
// values and names end exactly at, just before and just after a boundary:
// the parser gathers texts in buffers that double up to and past 64 Ki
// units, copies names and attribute values into 64 KiB pages, and the
// streaming load reads a file 64 KiB at a time. Each document is parsed
// into a tree and loaded by both loaders (over the tree, and from bytes and
// from a file); all must give the values written. Under AddressSanitizer an
// overrun at the end of any of those blocks fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml/document.h"
#include "runtime/xml/parser.h"
#include "support/serialize_runtime.h"
#include "support/temp_files.h"
#include "support/xml_fixture.h"

namespace {

constexpr int64_t PAGE = 65536;

// The record: a string member of any name, then a map of strings.
struct Record {
    StringVar text;
    Packed<HashMap*> map;
};
constexpr LayoutWord string_layout[] = {0, LAYOUT_END};
constexpr LayoutWord record_layout[] = {0, LAYOUT_MAP, 8, 8, TYPE_STRING, string_layout, 64, LAYOUT_END};

// Schema bytes of the record with its string member named `member`.
std::vector<uint8_t> record_schema(const std::string& member) {
    std::vector<uint8_t> s = {'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    s.push_back(TYPE_STRING);
    s.insert(s.end(), {0, 0, 0, 0});
    s.insert(s.end(), member.begin(), member.end());
    s.push_back(0);
    s.insert(s.end(), {TYPE_MAP, TYPE_STRING, 8, 0, 0, 0, 'm', 0, SCHEMA_END});
    schema_bind_layout(s.data(), record_layout);
    return s;
}

// What a document holds, as the loaders must read it back.
struct Expected {
    std::string member;  // element name of the string member (ASCII)
    std::u16string text;
    std::map<std::u16string, std::u16string> entries;
};

std::string utf8(const std::u16string& s) {
    char* bytes = t16_to_utf8_alloc(s.c_str());
    std::string out = bytes ? bytes : "";
    text_free(bytes);
    return out;
}

std::string document(const Expected& e, const std::string& before = "") {
    std::string out = "<r>" + before + "<" + e.member + ">" + utf8(e.text) + "</" + e.member + "><m>";
    for (const auto& [key, value] : e.entries)
        out += "<element key=\"" + utf8(key) + "\">" + utf8(value) + "</element>";
    return out + "</m></r>";
}

std::u16string text16(const char16* t) { return t ? std::u16string(t) : std::u16string(); }

class ParserPagesTest : public XmlFixture {
protected:
    void SetUp() override {
        XmlFixture::SetUp();
        start_serialize_runtime();
    }

    // Parsed and loaded four ways: every way gives `e`.
    void check(const std::string& xml, const Expected& e) {
        const std::vector<uint8_t> schema = record_schema(e.member);
        TempFiles files("parser_pages_test");
        ASSERT_FALSE(files.dir.empty());
        const std::string path = files.dir + "/doc.xml";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(xml.data(), 1, xml.size(), f), xml.size());
        std::fclose(f);

        XmlParseError error{};
        ASSERT_NE(xml_parse(1, xml.data(), static_cast<int64_t>(xml.size()), &error), nullptr) << error.message;
        const XmlNode* root = xml_document(1)->root_element.get();
        const XmlNode* member = root->first_child.get();
        while (member && member->kind.get() != NODE_ELEMENT) member = member->next.get();
        ASSERT_NE(member, nullptr);
        EXPECT_TRUE(utf8(text16(member->name.get())) == e.member) << "name of " << e.member.size() << " bytes";
        EXPECT_TRUE(text16(member->text.get()) == e.text);
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(way == 0 ? "over the tree" : way == 1 ? "from bytes" : "from a file");
            Record rec{};
            layout_init(&rec, record_layout);
            LoadReport report{};
            int32_t ok;
            if (way == 0) {
                ok = load_record(root, &rec, sizeof rec, schema.data(), record_layout, &report);
            } else {
                const XmlSource source = way == 1 ? XmlSource{nullptr, xml.data(), static_cast<int64_t>(xml.size())}
                                                  : XmlSource{path.c_str(), nullptr, 0};
                ok = load_record(source, &rec, sizeof rec, schema.data(), record_layout, &report, &error);
            }
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(report.count, 0) << (report.count ? report.messages[0].text : "");
            EXPECT_TRUE(text16(rec.text.get()) == e.text) << "text of " << t16_length(rec.text.get()) << " units";
            HashMap* map = rec.map.get();
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(map->element_count, static_cast<int32_t>(e.entries.size()));
            for (const auto& [key, value] : e.entries) {
                void* v = map_find(map, key.c_str());
                ASSERT_NE(v, nullptr) << "key of " << key.size() << " units";
                EXPECT_TRUE(text16(load_unaligned<const char16*>(v)) == value);
            }
            load_report_free(&report);
            layout_free(&rec, record_layout);
        }
        xml_free_document(1);
    }
};

// Lengths in units around the boundaries: half a page (a page of 16-bit
// units' bytes), a page, two and four pages.
std::vector<int64_t> boundary_lengths() {
    std::vector<int64_t> out;
    for (int64_t n : {PAGE / 2, PAGE, 2 * PAGE, 4 * PAGE})
        for (int64_t d : {-1, 0, 1}) out.push_back(n + d);
    return out;
}

// One text, attribute value or name of each length, of ASCII and of
// letters that take two UTF-8 bytes.
TEST_F(ParserPagesTest, LongTextsValuesAndNamesAtPageBoundaries) {
    struct Case {
        const char* what;
        int which;  // 0 text, 1 attribute value, 2 element name, 3 value of an entry
    };
    const Case cases[] = {{"text", 0}, {"attribute value", 1}, {"element name", 2}, {"entry value", 3}};
    for (const Case& c : cases) {
        for (int64_t n : boundary_lengths()) {
            for (char16 unit : {u'x', char16(0xE9)}) {
                if (c.which == 2 && unit != u'x') continue;  // the schema's names are ASCII here
                SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(n) + " units of " +
                             std::to_string(unsigned(unit)));
                const std::u16string run(static_cast<size_t>(n), unit);
                Expected e{"s", u"t", {{u"k", u"v"}}};
                if (c.which == 0) e.text = run;
                if (c.which == 1) e.entries = {{run, u"v"}, {u"k", u"w"}};
                if (c.which == 2) e.member = std::string(static_cast<size_t>(n), 'n');
                if (c.which == 3) e.entries = {{u"k", run}};
                check(document(e), e);
            }
        }
    }
}

// Texts, names and values that end at, one byte before and one after a
// byte offset of a 64 KiB piece of the file, with a comment in front that
// moves them there.
TEST_F(ParserPagesTest, TextsValuesAndNamesEndingAtFileBoundaries) {
    for (int64_t boundary : {PAGE, 2 * PAGE, 3 * PAGE}) {
        for (int64_t d : {-1, 0, 1}) {
            for (int which = 0; which < 3; ++which) {
                SCOPED_TRACE("ends at " + std::to_string(boundary + d) + ", kind " + std::to_string(which));
                Expected e{"s", u"t", {{u"k", u"v"}}};
                // The bytes up to the end of the piece of interest, with a
                // filler comment of `fill` bytes in front.
                const std::string head = "<r><!---->";
                std::string xml;
                int64_t fixed;
                if (which == 0) {  // the text's last byte ends at the offset
                    fixed = static_cast<int64_t>(head.size() + 3);  // "<s>"
                    e.text = std::u16string(static_cast<size_t>(boundary + d - fixed), u'y');
                } else if (which == 1) {  // the element name's last byte
                    fixed = static_cast<int64_t>(head.size() + 1);
                    e.member = std::string(static_cast<size_t>(boundary + d - fixed), 'n');
                } else {  // the attribute value's last byte
                    fixed = static_cast<int64_t>(head.size() + std::string("<s>t</s><m><element key=\"").size());
                    e.entries = {{std::u16string(static_cast<size_t>(boundary + d - fixed), u'z'), u"v"}};
                }
                xml = document(e, "<!---->");
                const size_t at = which == 0   ? xml.find("</s>")
                                  : which == 1 ? xml.find('>', head.size())
                                               : xml.find("\">");
                ASSERT_EQ(static_cast<int64_t>(at), boundary + d);
                check(xml, e);
            }
        }
    }
}

// Many keys of one length, so that the copy pages fill up in even steps and
// each page's last copy ends at its last byte, or some bytes before it, or
// does not fit and goes to the next page: which of these a length gives
// depends on the pages' sizes and alignment, so the lengths run through all
// the remainders of several 8-byte steps, over a few pages each.
TEST_F(ParserPagesTest, PagesFilledWithKeysOfOneLength) {
    static constexpr char16 letters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.";
    for (size_t length = 2; length <= 40; ++length) {
        SCOPED_TRACE("keys of " + std::to_string(length) + " units");
        Expected e{"s", u"t", {}};
        const size_t entries = std::min<size_t>(4096, static_cast<size_t>(3 * PAGE) / (32 + 2 * length));
        for (size_t i = 0; i < entries; ++i) {
            std::u16string key(length, u'k');
            key[0] = letters[i % 64];
            key[1] = letters[i / 64 % 64];
            e.entries.emplace(key, std::u16string(1, u'v'));
        }
        check(document(e), e);
    }
}

}  // namespace
