// Texts of every width written through both write paths in every encoding
// and read back through both loaders: the same texts, or a failed write
// that leaves the old file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/stream.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/parser.h"
#include "support/serialize_runtime.h"
#include "support/temp_files.h"

namespace {

// A text in an element and map keys in the "key" attribute.
struct Rec {
    StringVar text;
    // The values are strings too, but the texts under test go in as keys; make gives each entry
    // the value "v".
    Packed<HashMap*> map;  // of strings
};

constexpr LayoutWord string_layout[] = {0, LAYOUT_END};
// The first 0 is the offset of text, and the map's entry carries its own offset and string_layout
// for the elements. layout_init, layout_free and both load_record calls work from this table, so
// it has to change together with Rec and rec_schema.
constexpr LayoutWord rec_layout[] = {
    0, LAYOUT_MAP, int64_t{offsetof(Rec, map)}, 8, TYPE_STRING, string_layout, 16, LAYOUT_END};
static_assert(layout_is_valid(rec_layout));

// Both writers and both loaders take this one schema, so a name or offset changed here changes
// writing and reading alike. constinit has it built at compile time, before any test code runs.
constinit auto rec_schema =
    schema("rec").string("text", offsetof(Rec, text)).map<TYPE_STRING>("map", offsetof(Rec, map)).end();

// Null becomes an empty string, so a member that was never assigned compares equal to one holding
// no characters.
std::u16string str(const char16* t) { return t ? std::u16string(t) : std::u16string(); }

class TextRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_serialize_runtime();
        file_init();
    }
    static void TearDownTestSuite() { xml_free_all(); }
    // A fatal failure in SetUp keeps the test body from running, so nothing is written when there
    // is no temporary directory.
    void SetUp() override { ASSERT_FALSE(files.dir.empty()); }
    // A failed ASSERT leaves the test at once, perhaps with the replacement still open; this
    // closes it.
    void TearDown() override { file_close_all(); }

    static void fresh(Rec* r) {
        // The old bytes are overwritten without being freed, so a record that already owns strings
        // or a map has to go through layout_free first.
        std::memset(r, 0, sizeof *r);
        layout_init(r, rec_layout);
    }
    // A record holding `text` as its text, or as the one key of its map.
    static void make(Rec* r, const char16* text, bool as_key) {
        fresh(r);
        t16_assign(&r->text, as_key ? u"t" : text);
        // map_add hands back the place of the new value, which is filled in afterwards. ASSERT_NE
        // may only be used in a function returning void, which is why the record is an out
        // parameter.
        auto* value = static_cast<StringVar*>(map_add(r->map.get(), as_key ? text : u"k", 0));
        ASSERT_NE(value, nullptr);
        t16_assign(value, u"v");
    }
    // The record's text and its map's entries, for comparing.
    static std::u16string contents(const Rec& r) {
        // The text "ab" gives "ab|k=v;" when it is the record's text and "t|ab=v;" when it is the
        // key. The record made here has a single entry, so the order of the walk cannot affect the
        // comparison.
        std::u16string out = str(r.text.get()) + u'|';
        MapWalk walk;
        map_walk_begin(r.map.get(), &walk);
        while (void* v = map_walk_next(&walk))
            out += str(map_element_key(v)) + u'=' + str(load_unaligned<char16*>(v)) + u';';
        return out;
    }

    TempFiles files{"text_round_trip_test"};
};

// The loops nest seven texts, two places, nine outputs, two formats and two write paths, 504
// writes in all. Throughout, 1 is the replacement file, 2 the document being composed and 3 the
// document parsed back.
TEST_F(TextRoundTrip, EveryTextComesBackOrTheWriteFailsAndKeepsTheOldFile) {
    struct Text {
        const char* name;
        const char16* text;
        // The expected outcome, the same for every output. Unpaired surrogates, U+0001 and U+FFFF
        // are not characters of XML 1.0, and a character reference to them is not allowed either,
        // so no encoding can help.
        bool writable;
    } texts[] = {
        {"characters of one to four UTF-8 bytes", u"caf\u00e9 \u20ac \u0142 \U0001F600", true},
        {"a lone high surrogate", u"a\xD800z", false},
        {"a lone low surrogate", u"a\xDC00z", false},
        {"a reversed pair", u"a\xDC00\xD800z", false},
        {"a high surrogate at the end", u"a\xD800", false},
        {"a control character", u"a\x01z", false},
        {"U+FFFF", u"a\uFFFFz", false},
    };
    // Single bytes that no declaration names ISO-8859-1 are read as UTF-8:
    // there every character above U+007F is a reference.
    const struct Output {
        const char* name;
        int32_t encoding, compose_flags;
        // Null skips the byte check. With ISO-8859-1 declared, U+00E9 is the single byte E9;
        // otherwise it has to appear as &#xE9;, while U+20AC is a reference in both cases.
        const char* written;  // the first text as the file holds it, for single bytes
    } outputs[] = {
        {"UTF-8", FILE_UTF8, 0, nullptr},
        {"UTF-8 declared UTF-16", FILE_UTF8, COMPOSE_DECLARE_UTF16, nullptr},
        {"UTF-8 without a declaration", FILE_UTF8, COMPOSE_NO_DECLARATION, nullptr},
        {"UTF-16 with its mark", FILE_UTF16, COMPOSE_BOM, nullptr},
        {"UTF-16", FILE_UTF16, 0, nullptr},
        {"UTF-16 without a declaration", FILE_UTF16, COMPOSE_NO_DECLARATION, nullptr},
        {"ISO-8859-1", FILE_SINGLE_BYTE, 0, "caf\xE9 &#x20AC; &#x142; &#x1F600;"},
        {"single bytes without a declaration", FILE_SINGLE_BYTE, COMPOSE_NO_DECLARATION,
         "caf&#xE9; &#x20AC; &#x142; &#x1F600;"},
        {"single bytes declared UTF-16", FILE_SINGLE_BYTE, COMPOSE_DECLARE_UTF16,
         "caf&#xE9; &#x20AC; &#x142; &#x1F600;"},
    };
    const std::u16string path = files.path("rec.xml");
    // Narrowed one unit at a time, which gives the right name only while the path is ASCII.
    const std::string path8(path.begin(), path.end());
    const std::string old = "the old file";
    for (const Text& t : texts) {
        for (bool as_key : {false, true}) {
            Rec written;
            make(&written, t.text, as_key);
            // Taken once before any writing; the same record then serves all 36 writes of this
            // text and place, so a writer that altered it would show up as a mismatch.
            const std::u16string expected = contents(written);
            for (const Output& o : outputs) {
                // Indenting adds white space between elements, and none of it may end up in the
                // loaded text or key.
                for (uint32_t format_flags : {0u, uint32_t{FORMAT_INDENT}}) {
                    for (bool streamed : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << t.name << (as_key ? " in a key" : " in a text") << ", " << o.name
                                     << ", format flags " << format_flags << (streamed ? ", streamed" : ", document"));
                        // Put back on every pass, because a successful pass before this one has
                        // replaced the file. Otherwise a failed write could not be told from a
                        // leftover result.
                        FILE* f = std::fopen(path8.c_str(), "wb");
                        ASSERT_NE(f, nullptr);
                        std::fputs(old.c_str(), f);
                        std::fclose(f);

                        ASSERT_NE(file_replace_create(1, path.c_str(), 0), 0);
                        bool ok;
                        if (streamed) {
                            ok = xml_stream_record(1, &written, rec_schema.data(), o.encoding,
                                                   format_flags, o.compose_flags) == 1;
                            // The cause has to be the text itself, so a write that failed for
                            // another reason, such as a file error, does not pass as the expected
                            // refusal.
                            EXPECT_EQ(xml_stream_cause(), ok ? WRITE_DONE : WRITE_UNREPRESENTABLE);
                        } else {
                            ASSERT_NE(xml_create_document(2), nullptr);
                            insert_record(xml_root(2), &written, rec_schema.data());
                            xml_format(2, format_flags);
                            // The tree is built and formatted first, and the text is judged by the
                            // result of composing. xml_failed has to be asked before the document
                            // is freed.
                            ok = xml_compose_to_file(2, 1, o.encoding, o.compose_flags) == 1;
                            EXPECT_EQ(xml_failed(2) != 0, !ok);
                            xml_free_document(2);
                        }
                        EXPECT_EQ(ok, t.writable);
                        if (ok) {
                            ASSERT_EQ(file_replace_commit(1, nullptr), 1);
                        } else {
                            // The old file must still be whole after the discard. There is nothing
                            // new to load, so the pass ends here.
                            file_replace_discard(1);
                            EXPECT_EQ(TempFiles::read_all(path), old);
                            continue;
                        }
                        const std::string bytes = TempFiles::read_all(path);
                        // The loop variable is a reference into the array, so this address test is
                        // true for the first text alone, the one the expected bytes were written
                        // for.
                        if (o.written && &t == texts) {
                            EXPECT_NE(bytes.find(o.written), std::string::npos);
                        }

                        // Parsed and loaded from the tree.
                        XmlParseError error{};
                        ASSERT_NE(xml_parse(3, bytes.data(), static_cast<int64_t>(bytes.size()), &error), nullptr)
                            << error.message;
                        Rec loaded;
                        fresh(&loaded);
                        LoadReport report{};
                        // insert_record was given the root as parent, so the record's element is
                        // the root's first child. A report count of 0 means that the loader had
                        // nothing to note.
                        EXPECT_EQ(load_record(xml_root(3)->first_child.get(), &loaded, sizeof loaded,
                                              rec_schema.data(), rec_layout, &report),
                                  1);
                        EXPECT_EQ(report.count, 0);
                        EXPECT_EQ(contents(loaded), expected);
                        load_report_free(&report);
                        // Strings and map have to be released before fresh clears their pointers
                        // for the second load.
                        layout_free(&loaded, rec_layout);
                        xml_free_document(3);

                        // Loaded as the file streams past.
                        fresh(&loaded);
                        // This load gets the path instead of the bytes and uses neither document 3
                        // nor its tree, so the two loaders are checked independently.
                        EXPECT_EQ(load_record(XmlSource{path8.c_str(), nullptr, 0}, &loaded, sizeof loaded,
                                              rec_schema.data(), rec_layout, &report, &error),
                                  1);
                        EXPECT_EQ(report.count, 0);
                        EXPECT_EQ(contents(loaded), expected);
                        load_report_free(&report);
                        layout_free(&loaded, rec_layout);
                    }
                }
            }
            layout_free(&written, rec_layout);
        }
    }
}

}  // namespace
