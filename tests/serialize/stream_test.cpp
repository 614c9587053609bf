/*
 * Writes records, maps, lists and arrays to a file directly as XML and holds the result against
 * the longer way: build a document, insert, format and compose it. The fixture fills one awkward
 * record, mixed, for each test, and via_document and via_stream turn a call into the bytes of a
 * closed file. Equal bytes are required where both ways succeed, and where the document is marked
 * failed the stream must answer 0 with a cause. Nested schemas are bound once for the suite,
 * before a test uses them. Strings inside the containers are released by hand before the
 * containers themselves.
 */
#include "runtime/serialize/stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/schema.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "support/headerfield_schema.h"
#include "support/serialize_runtime.h"
#include "support/temp_files.h"

namespace {

// A record of every member form, with members at odd offsets.
constexpr int32_t MIXED_SIZE = 160;
// The members are packed without padding, so many are unaligned: i16 lies at 3 and f32 at 13. All
// access to them has to go through load_unaligned and store_unaligned. The inline header starts at
// 114 and takes 40 bytes, which ends at 154, within MIXED_SIZE.
constinit auto mixed_schema = schema("*mixed$")
                                  .scalar<TYPE_INT8>("i8", 0)
                                  .scalar<TYPE_UINT8>("u8", 1)
                                  .scalar<TYPE_INT16>("i16", 3)
                                  .scalar<TYPE_UINT16>("u16$", 5)
                                  .scalar<TYPE_CHAR16>("c", 7)
                                  .scalar<TYPE_INT32>("i32", 9)
                                  .scalar<TYPE_FLOAT32>("f32", 13)
                                  .scalar<TYPE_FLOAT64>("f64", 17)
                                  .scalar<TYPE_INT64>("i64", 25)
                                  .string("s", 33)
                                  .scalar<TYPE_FIXED_TEXT>("fixed", 41, 10)
                                  .fixed_array<TYPE_INT16>("*fa", 51, 3, 2)
                                  .map<TYPE_RECORD>("fields", 57)
                                  .list<TYPE_STRING>("texts", 65)
                                  .array<TYPE_INT32>("grid", 81)
                                  .scalar<TYPE_INT32 | TYPE_FLAG_POINTER>("address", 105)
                                  .scalar<0>("none", 113)
                                  .record("header", 114)
                                  .end();

// Texts the layout treats each in its own way.
const char16* const TEXTS[] = {
    u"", u"  ", u"two  blanks", u" lead", u"trail ", u"\ttab", u"a\nb", u"\n",
    u"a\r\nb\rc\n", u"x\n  \n", u"  \n lead", u"<&>\"'", u"caf\u00e9 \u20ac \U0001F600",
    u"a\rb", u"a\n\n\nb", u"tail\r",
};

class Stream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_serialize_runtime();
        file_init();
        // The schemas are shared by the tests of this suite, so they are bound once. A binding
        // stores the address of the nested schema, and the order of these three calls therefore
        // does not matter.
        schema_bind_nested(headerfield_schema.data(), "Field_proc_parameters", params_schema.data());
        schema_bind_nested(mixed_schema.data(), "header", headerfield_schema.data());
        schema_bind_nested(mixed_schema.data(), "fields", headerfield_schema.data());
    }
    static void TearDownTestSuite() { xml_free_all(); }

    void SetUp() override {
        ASSERT_FALSE(files.dir.empty());
        // Noted before the record is filled, so workspace left in use by the filling would show up
        // in TearDown as well.
        top = ws_position();
        fill_mixed();
    }
    void TearDown() override {
        // Comes first because a test that stops early may leave heap failures switched on, and the
        // cleanup below should not run under them.
        heap_fail_off();
        file_close_all();
        // Each test has to leave the workspace at the position where it found it, whether its
        // calls succeeded or failed.
        EXPECT_EQ(ws_position(), top);
        free_mixed();
    }
    std::u16string path(const char* name) const { return files.path(name); }
    static std::string read_all(const std::u16string& p) { return TempFiles::read_all(p); }

    // The document path into a file: create, insert into the root, format,
    // compose. *ok: no failure mark and the composition succeeded.
    std::string via_document(const std::function<void(XmlNode*)>& insert, uint32_t format_flags,
                             int32_t encoding, int32_t compose_flags, bool* ok) {
        const std::u16string p = path("document.xml");
        EXPECT_NE(xml_create_document(5), nullptr);
        // The content goes under the root of document 5, the same number that is formatted,
        // composed and freed below.
        insert(xml_root(5));
        xml_format(5, format_flags);
        EXPECT_NE(file_create(1, p.c_str()), 0);
        *ok = !xml_failed(5) && xml_compose_to_file(5, 1, encoding, compose_flags) == 1;
        // The file is closed before it is read back, so bytes still held in its buffer are on disk
        // by then.
        file_close(1);
        xml_free_document(5);
        return read_all(p);
    }
    // The callback gets the number of an open file and its answer goes to *result. The file is
    // read back even after a 0, which lets a test show that a refused call wrote nothing.
    std::string via_stream(const std::function<int32_t(int64_t)>& stream, int32_t* result) {
        const std::u16string p = path("stream.xml");
        EXPECT_NE(file_create(2, p.c_str()), 0);
        *result = stream(2);
        file_close(2);
        return read_all(p);
    }

    void fill_mixed() {
        // Zeroes the string, map, list and array cells too, so each starts out as null before
        // something is assigned to it or created in it. The members that are not set below stay 0.
        std::memset(mixed, 0, sizeof mixed);
        mixed[0] = 0xFF;  // -1
        mixed[1] = 0xFF;  // 255
        store_unaligned<int16_t>(mixed + 3, -32768);
        store_unaligned<uint16_t>(mixed + 5, 65535);
        store_unaligned<char16>(mixed + 7, u'A');
        store_unaligned<int32_t>(mixed + 9, 2147483647);
        store_unaligned<float>(mixed + 13, 0.1f);
        store_unaligned<double>(mixed + 17, -2.5);
        store_unaligned<int64_t>(mixed + 25, INT64_MIN);
        t16_assign(reinterpret_cast<StringVar*>(mixed + 33), u" two  words\there\n");
        // Five units take exactly the 10 bytes of the member, so no terminator is stored. A reader
        // must stop at the member's size.
        const char16 fixed[] = u"ab\ncd";
        std::memcpy(mixed + 41, fixed, 10);
        // Stores -1, 0 and 1, two bytes apart.
        for (int i = 0; i < 3; ++i) store_unaligned<int16_t>(mixed + 51 + 2 * i, static_cast<int16_t>(i - 1));
        // The map's elements are 40 bytes, the size of a headerfield record, and the cell at 57
        // receives the map.
        HashMap* fields = map_create(40, TYPE_RECORD, nullptr, mixed + 57, 4);
        ASSERT_NE(fields, nullptr);
        // The keys become attribute values, so they include quotes, an ampersand, a tab and an
        // empty key, which need care there.
        for (const char16* key : {u"Server", u"a&b", u"x\ty", u"", u"say \"hi\"", u"it's", u"a>b"}) {
            auto* f = static_cast<uint8_t*>(map_add(fields, key, MAP_ADD_NEW));
            ASSERT_NE(f, nullptr);
            // Offsets 0, 8 and 16 are Fieldname, Fieldcontent and Fieldcontent_type of the
            // headerfield schema.
            t16_assign(reinterpret_cast<StringVar*>(f), key);
            t16_assign(reinterpret_cast<StringVar*>(f + 8), u"text/html;  charset=utf-8");
            store_unaligned<int64_t>(f + 16, 7);
        }
        LinkedList* texts = list_create(8, mixed + 65, nullptr, TYPE_STRING);
        ASSERT_NE(texts, nullptr);
        for (const char16* t : TEXTS) t16_assign(static_cast<StringVar*>(list_add(texts)), t);
        // Plain units and single blanks longer than the file writer's first
        // buffer: a text that meets the buffer's end before its own.
        std::u16string plain;
        while (plain.size() < 6000) plain += u"plain words ";
        // The loop adds 12 units at a time and stops at 6000, so this text also ends in a blank.
        t16_assign(static_cast<StringVar*>(list_add(texts)), plain.c_str());
        // A blank pair, a markup character, a non-ASCII unit and a single
        // blank at every place of a text longer than two runs of eight units.
        for (size_t at = 0; at <= 18; ++at) {
            // The 18 letters give 19 places, from before the first letter to behind the last. With
            // five pieces that makes 95 texts.
            const std::u16string letters = u"abcdefghijklmnopqr";
            for (const char16* piece : {u"  ", u"<", u"\u00e9", u" ", u"\t"}) {
                const std::u16string t = letters.substr(0, at) + piece + letters.substr(at);
                t16_assign(static_cast<StringVar*>(list_add(texts)), t.c_str());
            }
        }
        // The extents 2 and 3 go in before the array is allocated, because the call below is given
        // only the number of dimensions and the element size and has to find the extents in the
        // cell. The cell takes 24 bytes, from 81 to 105.
        store_unaligned<int64_t>(mixed + 81 + 8, 2);
        store_unaligned<int64_t>(mixed + 81 + 16, 3);
        auto* grid = static_cast<uint8_t*>(array_alloc_dims(2, 4, TYPE_INT32, nullptr, mixed + 81));
        ASSERT_NE(grid, nullptr);
        for (int i = 0; i < 6; ++i) store_unaligned<int32_t>(grid + 4 * i, i * 11);
        // An arbitrary number, not the address of an int32. A writer that followed the pointer
        // would read from a place that means nothing here.
        store_unaligned<int64_t>(mixed + 105, 0x1234);
        t16_assign(reinterpret_cast<StringVar*>(mixed + 114), u"Fieldname\r\n value");
    }
    // The containers were created with a null layout, so they have not been told of the strings in
    // their elements. These are released one by one first, while the elements can still be
    // reached.
    void free_mixed() {
        HashMap* fields = load_unaligned<HashMap*>(mixed + 57);
        // The initialiser has map_walk_begin fill w through its address and then yields w itself.
        // The condition fetches the next element and ends the loop on null.
        for (MapWalk w = (map_walk_begin(fields, &w), w); void* f = map_walk_next(&w);) {
            t16_release(load_unaligned<char16*>(f));
            t16_release(load_unaligned<char16*>(static_cast<uint8_t*>(f) + 8));
        }
        map_free(fields);
        LinkedList* texts = load_unaligned<LinkedList*>(mixed + 65);
        for (unsigned char* e = list_first_element(texts); e; e = list_next_element(e))
            t16_release(load_unaligned<char16*>(e));
        list_free(texts);
        array_free(load_unaligned<void*>(mixed + 81));
        t16_release(load_unaligned<char16*>(mixed + 33));
        t16_release(load_unaligned<char16*>(mixed + 114));
    }

    TempFiles files{"stream_test"};
    int32_t top = 0;
    // The aligned start makes the odd offsets of the schema odd addresses as well.
    alignas(8) uint8_t mixed[MIXED_SIZE];
};

// Every form of the top element, as the document path writes it and as
// the stream does.
struct Top {
    const char* name;
    std::function<void(XmlNode*)> insert;
    // Takes the file number, the encoding, the format flags and the compose flags, in that order.
    std::function<int32_t(int64_t, int32_t, uint32_t, int32_t)> stream;
};

// Runs six top elements through 16 sets of format flags and six outputs, 576 comparisons in all.
// The null map and the null record belong to them: both ways must write the same for those too.
TEST_F(Stream, BytesEqualTheDocumentPath) {
    // These pointers are borrowed from mixed, which the fixture still frees in TearDown.
    HashMap* fields = load_unaligned<HashMap*>(mixed + 57);
    LinkedList* texts = load_unaligned<LinkedList*>(mixed + 65);
    void* grid = load_unaligned<void*>(mixed + 81);
    const Top tops[] = {
        {"record", [&](XmlNode* r) { insert_record(r, mixed, mixed_schema.data()); },
         [&](int64_t f, int32_t e, uint32_t ff, int32_t cf) {
             return xml_stream_record(f, mixed, mixed_schema.data(), e, ff, cf);
         }},
        {"map of records", [&](XmlNode* r) { insert_map(r, fields, headerfield_schema.data()); },
         [&](int64_t f, int32_t e, uint32_t ff, int32_t cf) {
             return xml_stream_map(f, fields, headerfield_schema.data(), e, ff, cf);
         }},
        {"list of texts", [&](XmlNode* r) { insert_list(r, texts, nullptr); },
         [&](int64_t f, int32_t e, uint32_t ff, int32_t cf) {
             return xml_stream_list(f, texts, nullptr, e, ff, cf);
         }},
        {"array", [&](XmlNode* r) { insert_array(r, grid, nullptr); },
         [&](int64_t f, int32_t e, uint32_t ff, int32_t cf) {
             return xml_stream_array(f, grid, nullptr, e, ff, cf);
         }},
        {"null map", [&](XmlNode* r) { insert_map(r, nullptr, nullptr); },
         [&](int64_t f, int32_t e, uint32_t ff, int32_t cf) {
             return xml_stream_map(f, nullptr, nullptr, e, ff, cf);
         }},
        {"null record", [&](XmlNode* r) { insert_record(r, nullptr, mixed_schema.data()); },
         [&](int64_t f, int32_t e, uint32_t ff, int32_t cf) {
             return xml_stream_record(f, nullptr, mixed_schema.data(), e, ff, cf);
         }},
    };
    // FORMAT_REINDENT stands here only together with FORMAT_LAYOUT or FORMAT_INDENT. Without
    // either of them the stream refuses it, as a later test shows.
    const uint32_t format_flags[] = {
        FORMAT_LAYOUT, FORMAT_LAYOUT | FORMAT_CRLF, FORMAT_LAYOUT | FORMAT_CR,
        FORMAT_LAYOUT | FORMAT_LF | FORMAT_CRLF, FORMAT_LAYOUT | FORMAT_DROP_BLANKS,
        FORMAT_LAYOUT | FORMAT_DROP_BREAKS, FORMAT_LAYOUT | FORMAT_REINDENT, 0, FORMAT_CRLF,
        FORMAT_CR | FORMAT_JOIN_BLANKS, FORMAT_LF | FORMAT_JOIN_BREAKS, FORMAT_DROP_BREAKS,
        FORMAT_INDENT, FORMAT_INDENT | FORMAT_CRLF | FORMAT_DROP_BLANKS, FORMAT_INDENT | FORMAT_CR,
        FORMAT_INDENT | FORMAT_REINDENT,
    };
    const struct {
        int32_t encoding, compose_flags;
    } outputs[] = {
        {FILE_UTF8, COMPOSE_DECLARE_UTF16}, {FILE_UTF8, COMPOSE_BOM}, {FILE_UTF16, COMPOSE_BOM},
        {FILE_SINGLE_BYTE, 0}, {FILE_SINGLE_BYTE, COMPOSE_DECLARE_UTF16}, {0, COMPOSE_NO_DECLARATION},
    };
    for (const Top& t : tops) {
        for (uint32_t ff : format_flags) {
            for (const auto& o : outputs) {
                SCOPED_TRACE(std::string(t.name) + ", format flags " + std::to_string(ff) +
                             ", encoding " + std::to_string(o.encoding) + ", compose flags " +
                             std::to_string(o.compose_flags));
                bool ok;
                const std::string expected = via_document(t.insert, ff, o.encoding, o.compose_flags, &ok);
                // The expected bytes mean something only if the document was inserted and composed
                // without failure, so this is settled before the stream is run.
                ASSERT_TRUE(ok);
                int32_t result;
                const std::string got = via_stream(
                    [&](int64_t f) { return t.stream(f, o.encoding, ff, o.compose_flags); }, &result);
                EXPECT_EQ(result, 1);
                // Ends the test at the first combination that differs, and the trace above names
                // it.
                ASSERT_EQ(got, expected);
            }
        }
    }
}

// Compares with a text written out by hand, so the layout is pinned down even if both ways of
// writing should change together.
TEST_F(Stream, LaysOutOneElementPerLine) {
    HashMap* fields = nullptr;
    ASSERT_NE(map_create(40, TYPE_RECORD, nullptr, &fields, 4), nullptr);
    auto* f = static_cast<uint8_t*>(map_add(fields, u"k", MAP_ADD_NEW));
    // The doubled blank must come out as one. The line break in the next text moves it onto lines
    // of its own, one level deeper than its element.
    t16_assign(reinterpret_cast<StringVar*>(f), u"a  b");
    t16_assign(reinterpret_cast<StringVar*>(f + 8), u"one\ntwo");
    int32_t result;
    const std::string got = via_stream(
        [&](int64_t file) {
            // The bytes are written as UTF-8 while the declaration names UTF-16.
            // COMPOSE_DECLARE_UTF16 changes only what the declaration says.
            return xml_stream_map(file, fields, headerfield_schema.data(), FILE_UTF8, FORMAT_LAYOUT,
                                  COMPOSE_DECLARE_UTF16);
        },
        &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got,
              "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
              "\n"
              "<map>\n"
              "  <element key=\"k\">\n"
              "    <Fieldname>a b</Fieldname>\n"
              "    <Fieldcontent>\n"
              "      one\n"
              "      two\n"
              "    </Fieldcontent>\n"
              "    <Fieldcontent_type>0</Fieldcontent_type>\n"
              "    <Fieldcontent_proc>0</Fieldcontent_proc>\n"
              "    <Field_proc_parameters/>\n"
              "  </element>\n"
              "</map>\n");
    t16_release(load_unaligned<char16*>(f));
    t16_release(load_unaligned<char16*>(f + 8));
    map_free(fields);
}

TEST_F(Stream, FlagsItCannotReproduceAreRefusedBeforeAnyByte) {
    // The last two sets add one more bit to FORMAT_LAYOUT and FORMAT_INDENT, which are accepted by
    // themselves, so the added bit is what causes the refusal.
    for (uint32_t ff : {FORMAT_REINDENT, FORMAT_REINDENT | FORMAT_CRLF, FORMAT_LAYOUT | 0x8000u,
                        FORMAT_INDENT | 0x400u}) {
        SCOPED_TRACE(ff);
        int32_t result;
        const std::string got = via_stream(
            [&](int64_t file) { return xml_stream_record(file, mixed, mixed_schema.data(), 0, ff, 0); },
            &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(xml_stream_cause(), WRITE_BAD_CALL);
        // Not even the XML declaration may be written, so the flags have to be checked before
        // output starts.
        EXPECT_EQ(got, "");
    }
}

TEST_F(Stream, FailsWhereTheDocumentPathFails) {
    // A nested schema that was never bound: the document is marked failed,
    // and the stream answers 0.
    constinit static auto unbound = schema("outer").scalar<TYPE_INT8>("a", 0).record("inner", 1).end();
    const uint8_t record[4] = {1, 2, 3, 4};
    bool ok;
    // The returned bytes are dropped, since only the failure mark of the document matters.
    via_document([&](XmlNode* r) { insert_record(r, record, unbound.data()); }, FORMAT_LAYOUT, 0, 0, &ok);
    EXPECT_FALSE(ok);
    int32_t result;
    via_stream([&](int64_t f) { return xml_stream_record(f, record, unbound.data(), 0, FORMAT_LAYOUT, 0); },
               &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(xml_stream_cause(), WRITE_UNBOUND);
    // No schema, no file.
    via_stream([&](int64_t f) { return xml_stream_record(f, record, nullptr, 0, FORMAT_LAYOUT, 0); },
               &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(xml_stream_cause(), WRITE_BAD_CALL);
    // No file was created under the number 77 here, so the call is refused although a null map by
    // itself can be written.
    EXPECT_EQ(xml_stream_map(77, nullptr, nullptr, 0, FORMAT_LAYOUT, 0), 0);
    EXPECT_EQ(xml_stream_cause(), WRITE_BAD_CALL);
    // A map that holds a key twice would give a file that does not load.
    for (uint32_t flags : {0u, MAP_NOCASE}) {
        HashMap* twice = nullptr;
        ASSERT_NE(map_create(4, TYPE_INT32, nullptr, &twice, 512), nullptr);
        // The flag is set while the map is still empty, so all three keys are added under the same
        // rule.
        twice->flags |= flags;
        // MAP_ADD_NEW adds an entry even when the key is already there. Without the flag "a" is in
        // the map twice; with MAP_NOCASE "a" and "A" count as the same key.
        for (const char16* k : {u"a", u"b", flags ? u"A" : u"a"}) map_add(twice, k, MAP_ADD_NEW);
        via_document([&](XmlNode* r) { insert_map(r, twice, nullptr); }, FORMAT_LAYOUT, 0, 0, &ok);
        EXPECT_FALSE(ok);
        via_stream([&](int64_t f) { return xml_stream_map(f, twice, nullptr, 0, FORMAT_LAYOUT, 0); },
                   &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(xml_stream_cause(), WRITE_DUPLICATE_KEY);
        map_free(twice);
    }

    // A device that refuses the bytes: 0, with the file's error, once the
    // bytes go beyond what the buffers hold.
    unsigned char cell[16] = {};  // a list's owner cell holds its current node too
    LinkedList* many = list_create(8, cell, nullptr, TYPE_STRING);
    ASSERT_NE(many, nullptr);
    // 20000 texts of 14 characters are 280000 characters before any markup, far more than a write
    // buffer would keep back.
    for (int i = 0; i < 20000; ++i) t16_assign(static_cast<StringVar*>(list_add(many)), u"a line of text");
    // On Linux this device can be opened for writing but refuses written data with ENOSPC, so the
    // failure comes in the middle of the output.
    ASSERT_NE(file_create(3, u"/dev/full"), 0);
    EXPECT_EQ(xml_stream_list(3, many, nullptr, 0, FORMAT_LAYOUT, 0), 0);
    // Asked for while the file is still open. The stream itself reports only that the file failed,
    // and the reason is kept with the file.
    EXPECT_EQ(file_error(3), ENOSPC);
    EXPECT_EQ(xml_stream_cause(), WRITE_FILE);
    file_close(3);
    for (unsigned char* e = list_first_element(many); e; e = list_next_element(e))
        t16_release(load_unaligned<char16*>(e));
    list_free(many);
}

// A name that is not an XML Name (here with a blank): the document is
// marked, the stream answers 0, wherever the name stands; names longer
// than the stream's cache of tags are checked as well.
TEST_F(Stream, NamesThatAreNotXmlNamesFailBothPaths) {
    constinit static auto record_name = schema("my rec").scalar<TYPE_INT8>("a", 0).end();
    constinit static auto member_name = schema("rec").scalar<TYPE_INT8>("a", 0).scalar<TYPE_INT8>("b c", 1).end();
    constinit static auto long_name =
        schema("rec").scalar<TYPE_INT8>("a_name_longer_than_any_cached_one x", 0).end();
    // Differs from the name above in a single character, an underscore for the blank. Its success
    // shows that the name above is refused for the blank and not for its length.
    constinit static auto long_good =
        schema("rec").scalar<TYPE_INT8>("a_name_longer_than_any_cached_one_x", 0).end();
    // Without its * and $ the second name is "v w", so the blank is still there.
    constinit static auto entry_name = schema("entry").scalar<TYPE_INT8>("v", 0).scalar<TYPE_INT8>("*v w$", 1).end();
    const uint8_t record[2] = {1, 2};
    HashMap* map = nullptr;
    ASSERT_NE(map_create(2, TYPE_RECORD, nullptr, &map, 4), nullptr);
    ASSERT_NE(map_add(map, u"k", 0), nullptr);
    struct Case {
        const char* what;
        std::function<void(XmlNode*)> insert;
        std::function<int32_t(int64_t)> stream;
        bool ok;
    };
    // Builds both calls from one schema and one record, so the two ways cannot be given different
    // data by mistake.
    auto as_record = [&](const char* what, const RecordSchema* s, bool ok) {
        return Case{what, [=](XmlNode* r) { insert_record(r, record, s); },
                    [=](int64_t f) { return xml_stream_record(f, record, s, 0, FORMAT_LAYOUT, 0); }, ok};
    };
    const Case cases[] = {
        as_record("record name", record_name.data(), false),
        as_record("member name", member_name.data(), false),
        as_record("long member name", long_name.data(), false),
        as_record("long valid name", long_good.data(), true),
        {"a map entry's member", [=](XmlNode* r) { insert_map(r, map, entry_name.data()); },
         [=](int64_t f) { return xml_stream_map(f, map, entry_name.data(), 0, FORMAT_LAYOUT, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok;
        const std::string document = via_document(c.insert, FORMAT_LAYOUT, 0, 0, &ok);
        EXPECT_EQ(ok, c.ok);
        int32_t result;
        const std::string streamed = via_stream(c.stream, &result);
        EXPECT_EQ(result, c.ok ? 1 : 0);
        // The cause belongs to the latest call: the valid long name must report WRITE_DONE
        // although the case before it failed.
        EXPECT_EQ(xml_stream_cause(), c.ok ? WRITE_DONE : WRITE_INVALID_NAME);
        // After a failure the file may hold part of the output, so the bytes are compared only for
        // names that pass.
        if (c.ok) {
            EXPECT_EQ(streamed, document);
        }
    }
    map_free(map);
}

// Repeats the same stream with the failure placed at heap request 0, 1, 2 and so on, until a run
// ends before it gets to the chosen request. No request may be left whose failure gives a short
// file together with an answer of 1.
TEST_F(Stream, EveryFailedHeapRequestGivesZeroOrTheWholeFile) {
    int32_t result;
    const std::string whole = via_stream(
        [&](int64_t f) { return xml_stream_record(f, mixed, mixed_schema.data(), 0, FORMAT_LAYOUT, 0); },
        &result);
    ASSERT_EQ(result, 1);
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        const std::u16string p = path("failing.xml");
        ASSERT_NE(file_create(4, p.c_str()), 0);
        // The counter runs on across the whole program, so only the difference from here tells how
        // many requests this run made.
        const int64_t before = heap_request_count();
        heap_fail_at(k, true);
        result = xml_stream_record(4, mixed, mixed_schema.data(), 0, FORMAT_LAYOUT, 0);
        heap_fail_off();
        // Requests count from 0, so number k was made only if there were more than k. With three
        // requests, k = 2 is still reached and k = 3 is not.
        const bool reached = heap_request_count() - before > k;
        file_close(4);
        // A run may get past a failed request, but then its file has to be complete.
        if (result) {
            EXPECT_EQ(read_all(p), whole);
        } else {
            EXPECT_EQ(xml_stream_cause(), WRITE_NO_MEMORY);  // never a slip
        }
        // The chosen request never came, so nothing failed in this run. It must succeed, and
        // larger values of k would only repeat it.
        if (!reached) {
            EXPECT_EQ(result, 1);
            break;
        }
    }
}

}  // namespace
