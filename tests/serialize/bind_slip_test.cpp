// Binding slips a library user can make, and what insertion and loading do
// with each: a failure mark or a load error, never an element left empty
// without a word, never a read or write outside a record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/stream.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/files/file.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/parser.h"
#include "support/serialize_runtime.h"

namespace {

// An element that owns a string and a map of strings, with a 16-bit member
// directly in front of the map cell.
struct Entry {
    StringVar name;
    Packed<int16_t> port;
    Packed<HashMap*> tags;
};
static_assert(sizeof(Entry) == 18);

struct Top {
    Packed<HashMap*> map;         // of Entry
    Packed<LinkedList*> list[2];  // of Entry
    Packed<void*> array;          // of Entry
    Entry one;
};
static_assert(sizeof(Top) == 50 && offsetof(Top, one) == 32);

constexpr LayoutWord string_layout[] = {0, LAYOUT_END};
constexpr LayoutWord entry_layout[] = {
    0, LAYOUT_MAP, int64_t{offsetof(Entry, tags)}, 8, TYPE_STRING, string_layout, 8, LAYOUT_END};
constexpr LayoutWord top_layout[] = {
    LAYOUT_MAP, 0, int64_t{sizeof(Entry)}, TYPE_RECORD, entry_layout, 8,
    LAYOUT_LIST, 8, int64_t{sizeof(Entry)}, entry_layout, TYPE_RECORD,
    LAYOUT_ARRAY, 24, int64_t{sizeof(Entry)}, 1, TYPE_RECORD, entry_layout,
    LAYOUT_RECORD, 32, int64_t{sizeof(Entry)}, entry_layout,
    LAYOUT_END};
static_assert(layout_is_valid(entry_layout) && layout_is_valid(top_layout));

constinit auto entry_schema = schema("Entry")
                                  .string("name", 0)
                                  .scalar<TYPE_INT16>("port", 8)
                                  .map<TYPE_STRING>("tags", 10)
                                  .end();
// The slip: a 32-bit code over the 16-bit member reaches into the map cell.
constinit auto entry_wide_schema = schema("Entry")
                                       .string("name", 0)
                                       .scalar<TYPE_INT32>("port", 8)
                                       .map<TYPE_STRING>("tags", 10)
                                       .end();

constinit const auto top_unbound = schema("Top")
                                 .map<TYPE_RECORD>("map", 0)
                                 .list<TYPE_RECORD>("list", 8)
                                 .array<TYPE_RECORD>("array", 24)
                                 .record("one", 32)
                                 .end();
using TopSchema = std::remove_const_t<decltype(top_unbound)>;

constexpr const char* TOP_MEMBERS[] = {"map", "list", "array", "one"};

// The top schema with every member bound to `entry` except `skip`.
TopSchema top_schema(const RecordSchema* entry, const char* skip = nullptr) {
    TopSchema s = top_unbound;
    for (const char* m : TOP_MEMBERS) {
        if (!skip || std::strcmp(m, skip) != 0) {
            EXPECT_EQ(schema_bind_nested(s.data(), m, entry), 1);
        }
    }
    return s;
}

void fill(Entry* e, const char16* name, int16_t port) {
    ASSERT_NE(t16_assign(&e->name, name), 0);
    e->port = port;
    void* tag = map_add(e->tags.get(), u"t", MAP_ADD_NEW);
    ASSERT_NE(tag, nullptr);
    ASSERT_NE(t16_assign(static_cast<StringVar*>(tag), u"v"), 0);
}

class BindSlip : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_serialize_runtime(); }
    void SetUp() override {
        xml_init();
        std::memset(&top, 0, sizeof top);
        layout_init(&top, top_layout);
        fill(static_cast<Entry*>(map_add(top.map.get(), u"k", MAP_ADD_NEW)), u"m", 1);
        fill(static_cast<Entry*>(list_add(top.list[0].get())), u"l", 2);
        fill(static_cast<Entry*>(top.array.get()), u"a", 3);
        fill(&top.one, u"o", 4);
    }
    void TearDown() override {
        layout_free(&top, top_layout);
        load_report_free(&report);
        xml_free_all();
    }

    // Inserts the record into a fresh document 0; its failure mark.
    int32_t insert(const RecordSchema* schema) {
        xml_create_document(0);
        inserted = insert_record(xml_root(0), &top, schema);
        return xml_failed(0);
    }

    // The record as written with every schema bound, loaded with `schema`
    // into a fresh record of the same layout; the load's result.
    int32_t load(const RecordSchema* schema, Top* into) {
        auto good = top_schema(entry_schema.data());
        xml_create_document(1);
        insert_record(xml_root(1), &top, good.data());
        ws_push();
        const int32_t at = ws_pop();
        xml_compose_with_flags(1, 0, at);
        std::string xml;
        for (const char16* u = ws_address(at); *u; ++u) xml += static_cast<char>(*u);
        ws_truncate(at);
        xml_free_document(1);
        XmlParseError error{};
        EXPECT_NE(xml_parse(1, xml.data(), static_cast<int64_t>(xml.size()), &error), nullptr)
            << error.message << "\n" << xml;
        std::memset(into, 0, sizeof *into);
        layout_init(into, top_layout);
        return load_record(xml_root(1)->first_child.get(), into, sizeof *into, schema, top_layout,
                           &report);
    }

    // The one LOAD_SCHEMA error's path, or "" when there is not exactly one.
    std::string schema_error_path() const {
        std::string path;
        int found = 0;
        for (int32_t i = 0; i < report.count; ++i)
            if (report.messages[i].problem == LOAD_SCHEMA) {
                ++found;
                path = report.messages[i].path;
                EXPECT_EQ(report.messages[i].severity, LOAD_ERROR);
            }
        return found == 1 ? path : "";
    }

    static void free_documents() {
        for (int64_t n : {0, 1, 2}) xml_free_document(n);
    }

    Top top;
    XmlNode* inserted = nullptr;
    LoadReport report{};
};

TEST_F(BindSlip, BoundSchemasWriteAndLoadEverything) {
    auto good = top_schema(entry_schema.data());
    SchemaCheck check;
    ASSERT_EQ(schema_check(good.data(), top_layout, sizeof(Top), &check), 1);
    EXPECT_EQ(check.extent, 50);
    EXPECT_EQ(insert(good.data()), 0);
    Top loaded;
    EXPECT_EQ(load(good.data(), &loaded), 1);
    EXPECT_EQ(report.errors, 0);
    EXPECT_EQ(loaded.one.port.get(), 4);
    EXPECT_EQ(map_find(load_unaligned<Entry*>(&loaded.array)->tags.get(), u"t") != nullptr, true);
    layout_free(&loaded, top_layout);
}

// Each container or inline record left unbound: insertion marks the
// document, loading reports the element that could not be read and leaves
// the record in its start state.
TEST_F(BindSlip, UnboundNestedSchemaIsMarkedAndRefused) {
    struct Case {
        const char* member;
        const char* path;
    };
    for (const Case& c : {Case{"map", "Top/map"}, Case{"list", "Top/list"},
                          Case{"array", "Top/array"}, Case{"one", "Top/one"}}) {
        SCOPED_TRACE(c.member);
        auto slip = top_schema(entry_schema.data(), c.member);
        SchemaCheck check;
        EXPECT_EQ(schema_check(slip.data(), top_layout, sizeof(Top), &check), 0);
        EXPECT_EQ(check.fault, SCHEMA_FAULT_UNBOUND);
        EXPECT_STREQ(check.member, c.member);

        EXPECT_EQ(insert(slip.data()), 1);
        Top loaded;
        EXPECT_EQ(load(slip.data(), &loaded), 0);
        EXPECT_EQ(schema_error_path(), c.path);
        EXPECT_EQ(loaded.one.name.get(), nullptr);  // back to the start state
        EXPECT_EQ(loaded.map.get()->element_count, 0);
        layout_free(&loaded, top_layout);
        load_report_free(&report);
        free_documents();
    }
}

// TYPE_INT32 over the 16-bit member: every path refuses before a byte of
// the map cell after it is read or written.
TEST_F(BindSlip, TypeCodeWiderThanItsMemberIsCaughtBeforeAnyByte) {
    auto slip = top_schema(entry_wide_schema.data());
    SchemaCheck check;
    ASSERT_EQ(schema_check(slip.data(), top_layout, sizeof(Top), &check), 0);
    EXPECT_EQ(check.fault, SCHEMA_FAULT_OVERLAP);
    EXPECT_STREQ(check.record, "Entry");
    EXPECT_STREQ(check.member, "tags");
    EXPECT_STREQ(check.other, "port");
    char line[128];
    schema_check_describe(&check, line, sizeof line);
    EXPECT_STREQ(line, "record \"Entry\", member \"tags\": its storage overlaps member \"port\"");

    EXPECT_EQ(insert(slip.data()), 1);
    ASSERT_NE(inserted, nullptr);
    EXPECT_EQ(inserted->first_child.get(), nullptr);  // not a member was read

    Top loaded;
    EXPECT_EQ(load(slip.data(), &loaded), 0);
    EXPECT_EQ(schema_error_path(), "Top");
    ASSERT_NE(loaded.one.tags.get(), nullptr);  // the cell is intact
    EXPECT_EQ(loaded.one.tags.get()->element_count, 0);
    layout_free(&loaded, top_layout);

    // The map of such records at the top.
    xml_create_document(2);
    const XmlNode* top_map = insert_map(xml_root(2), top.map.get(), entry_wide_schema.data());
    ASSERT_NE(top_map, nullptr);
    EXPECT_EQ(top_map->first_child.get(), nullptr);
    EXPECT_EQ(xml_failed(2), 1);
}

// Containers whose elements the schema cannot describe: records without a
// schema, members reaching past the container's element size, and (for
// loading, which would leave strings and containers nothing owns) records
// that own data in a container made without an element layout. Writing such
// a container reads only what is there, as for any null member.
TEST_F(BindSlip, ContainersTheSchemaCannotServeAreMarkedAndRefused) {
    HashMap* no_layout = nullptr;
    HashMap* narrow = nullptr;
    ASSERT_NE(map_create(sizeof(Entry), TYPE_RECORD, nullptr, &no_layout, 8), nullptr);
    ASSERT_NE(map_create(10, TYPE_RECORD, string_layout, &narrow, 8), nullptr);
    for (HashMap* m : {no_layout, narrow}) {
        auto* e = static_cast<Entry*>(map_add(m, u"k", MAP_ADD_NEW));
        ASSERT_NE(e, nullptr);
        t16_assign(&e->name, u"x");
    }
    struct Case {
        const char* what;
        HashMap* map;
        const RecordSchema* schema;
        const char* message;
        bool written;  // insertion writes it unmarked
    };
    const Case cases[] = {
        {"records without a schema", top.map.get(), nullptr,
         "the elements are records, and no schema for them is bound", false},
        {"no element layout", no_layout, entry_schema.data(),
         "the elements hold strings or containers, and the container has no element layout", true},
        {"elements too small", narrow, entry_schema.data(),
         "the schema's members reach 18 bytes into elements of 10", false},
    };
    const std::string xml =
        "<map><element key=\"k\"><name>x</name><port>1</port><tags/></element></map>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xml_create_document(0);
        XmlNode* map = insert_map(xml_root(0), c.map, c.schema);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(xml_failed(0), c.written ? 0 : 1);
        EXPECT_EQ(map->first_child.get() != nullptr, c.written);

        HashMap* target = nullptr;
        map_create(c.map->element_size, TYPE_RECORD, c.map->element_layout, &target, 8);
        ASSERT_NE(xml_parse(1, xml.data(), static_cast<int64_t>(xml.size()), nullptr), nullptr);
        EXPECT_EQ(load_map(xml_root(1)->first_child.get(), target, c.schema, &report), 0);
        ASSERT_EQ(report.count, 1);
        EXPECT_EQ(report.messages[0].problem, LOAD_SCHEMA);
        EXPECT_STREQ(report.messages[0].text, c.message);
        EXPECT_STREQ(report.messages[0].path, "map");
        EXPECT_EQ(report.messages[0].line, 1);
        EXPECT_EQ(target->element_count, 0);
        map_free(target);
        load_report_free(&report);
        free_documents();
    }
    // Without a layout the map cannot free the string its element holds.
    t16_release(static_cast<Entry*>(map_find(no_layout, u"k"))->name.get());
    map_free(no_layout);
    map_free(narrow);
}

// ---- names ----------------------------------------------------------------------

struct Pair {
    Packed<int32_t> a;
    Packed<int32_t> b;
};
struct Holder {
    int8_t x;
    Pair pair;
};
static_assert(sizeof(Holder) == 9);

constinit auto pair_schema = schema("pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("b", 4).end();
// The slips: "a" twice, plainly and by the naming rule.
constinit auto pair_twice_schema =
    schema("pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("a", 4).end();
constinit auto pair_by_rule_schema =
    schema("pair").scalar<TYPE_INT32>("*a", 0).scalar<TYPE_INT32>("a$", 4).end();
using HolderSchema = decltype(schema("holder").scalar<TYPE_INT8>("x", 0).record("pair", 1).end());

// A schema with two members of one element name reaches the writers and
// the loaders unchecked: insertion marks the document, streaming answers
// 0, and the document loader and the streaming one both refuse it,
// wherever it stands (the record at the top, a record inside one, the
// records of a map), and the record keeps its start state.
TEST_F(BindSlip, RepeatedElementNamesAreRefusedByTheCheckAndBothLoaders) {
    struct Case {
        const char* what;
        const RecordSchema* pair;  // the schema the pairs are loaded with
        bool refused;
        const char* member;  // the later member of the repeated name
    };
    const Case cases[] = {
        {"distinct names", pair_schema.data(), false, nullptr},
        {"one name twice", pair_twice_schema.data(), true, "a"},
        {"one name twice by the rule", pair_by_rule_schema.data(), true, "a$"},
    };
    const std::string pair_xml = "<pair><a>1</a><b>2</b></pair>";
    const std::string holder_xml = "<holder><x>3</x><pair><a>1</a><b>2</b></pair></holder>";
    const std::string map_xml = "<map><element key=\"k\"><a>1</a><b>2</b></element></map>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaCheck check;
        EXPECT_EQ(schema_check(c.pair, nullptr, sizeof(Pair), &check), c.refused ? 0 : 1);
        if (c.refused) {
            EXPECT_EQ(check.fault, SCHEMA_FAULT_REPEATED);
            EXPECT_STREQ(check.member, c.member);
        }
        HolderSchema holder_schema = schema("holder").scalar<TYPE_INT8>("x", 0).record("pair", 1).end();
        ASSERT_EQ(schema_bind_nested(holder_schema.data(), "pair", c.pair), 1);
        const Holder written{3, {}};
        ASSERT_NE(xml_create_document(1), nullptr);
        insert_record(xml_root(1), &written, holder_schema.data());
        EXPECT_EQ(xml_failed(1) != 0, c.refused);
        xml_free_document(1);
        file_init();
        ASSERT_NE(file_create(2, u"/dev/null"), 0);
        EXPECT_EQ(xml_stream_record(2, &written, holder_schema.data(), FILE_UTF8, FORMAT_INDENT, 0),
                  c.refused ? 0 : 1);
        file_close(2);

        // Each target by both loaders: the document's element, then the bytes.
        for (int streamed = 0; streamed < 2; ++streamed) {
            SCOPED_TRACE(streamed ? "streaming" : "document");
            auto run = [&](const std::string& xml, auto&& document, auto&& stream) {
                load_report_free(&report);
                if (streamed) return stream(XmlSource{nullptr, xml.data(), static_cast<int64_t>(xml.size())});
                EXPECT_NE(xml_parse(1, xml.data(), static_cast<int64_t>(xml.size()), nullptr), nullptr);
                return document(xml_root(1)->first_child.get());
            };
            auto expect_refused = [&](int32_t result, const char* path) {
                EXPECT_EQ(result, c.refused ? 0 : 1);
                if (!c.refused) return;
                EXPECT_EQ(schema_error_path(), path);
                ASSERT_EQ(report.count, 1);
                EXPECT_NE(std::strstr(report.messages[0].text, "its element name is that of member"), nullptr)
                    << report.messages[0].text;
            };

            Pair pair{};
            expect_refused(run(pair_xml,
                               [&](const XmlNode* e) {
                                   return load_record(e, &pair, sizeof pair, c.pair, nullptr, &report);
                               },
                               [&](const XmlSource& x) {
                                   return load_record(x, &pair, sizeof pair, c.pair, nullptr, &report, nullptr);
                               }),
                           "pair");
            EXPECT_EQ(pair.a.get(), c.refused ? 0 : 1);
            EXPECT_EQ(pair.b.get(), c.refused ? 0 : 2);

            Holder holder{};
            expect_refused(run(holder_xml,
                               [&](const XmlNode* e) {
                                   return load_record(e, &holder, sizeof holder, holder_schema.data(),
                                                      nullptr, &report);
                               },
                               [&](const XmlSource& x) {
                                   return load_record(x, &holder, sizeof holder, holder_schema.data(),
                                                      nullptr, &report, nullptr);
                               }),
                           "holder");
            EXPECT_EQ(holder.pair.a.get(), c.refused ? 0 : 1);

            HashMap* map = nullptr;
            ASSERT_NE(map_create(sizeof(Pair), TYPE_RECORD, nullptr, &map, 8), nullptr);
            expect_refused(run(map_xml,
                               [&](const XmlNode* e) { return load_map(e, map, c.pair, &report); },
                               [&](const XmlSource& x) { return load_map(x, map, c.pair, &report, nullptr); }),
                           "map");
            EXPECT_EQ(map->element_count, c.refused ? 0 : 1);
            map_free(map);
            free_documents();
        }
        load_report_free(&report);
    }
}

// A name that is not an XML Name: the check refuses it, insertion makes no
// element of it and marks the document, and a valid Latin-1 name (its
// bytes as units) is written and read back by both loaders.
TEST_F(BindSlip, NamesThatAreNotXmlNamesAreRefusedBeforeTheyAreWritten) {
    static constinit auto blank_member =
        schema("pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("my b", 4).end();
    static constinit auto blank_record =
        schema("my pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("b", 4).end();
    static constinit auto colon_member =
        schema("pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("x:b", 4).end();
    static constinit auto digit_member =
        schema("pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("2b", 4).end();
    static constinit auto latin1 =
        schema("pair").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT32>("*\xE9t\xE9$", 4).end();
    struct Case {
        const char* what;
        const RecordSchema* pair;
        bool refused;
        const char* member;  // null: the record's own name
    };
    const Case cases[] = {
        {"a blank in a member's name", blank_member.data(), true, "my b"},
        {"a blank in the record's name", blank_record.data(), true, nullptr},
        {"a colon", colon_member.data(), true, "x:b"},
        {"a digit first", digit_member.data(), true, "2b"},
        {"Latin-1 letters", latin1.data(), false, nullptr},
    };
    Pair pair{};
    pair.a = 1;
    pair.b = -2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaCheck check;
        EXPECT_EQ(schema_check(c.pair, nullptr, sizeof(Pair), &check), c.refused ? 0 : 1);
        if (c.refused) {
            EXPECT_EQ(check.fault, SCHEMA_FAULT_NAME);
            EXPECT_STREQ(check.member, c.member);
        }

        // At the top and as a record inside another.
        HolderSchema holder_schema = schema("holder").scalar<TYPE_INT8>("x", 0).record("pair", 1).end();
        ASSERT_EQ(schema_bind_nested(holder_schema.data(), "pair", c.pair), 1);
        Holder holder{};
        holder.x = 3;
        holder.pair = pair;
        xml_create_document(0);
        XmlNode* top_pair = insert_record(xml_root(0), &pair, c.pair);
        EXPECT_EQ(xml_failed(0), c.refused ? 1 : 0);
        xml_create_document(2);
        insert_record(xml_root(2), &holder, holder_schema.data());
        // The record's own name is written only at the top.
        EXPECT_EQ(xml_failed(2), c.refused && c.member ? 1 : 0);
        if (c.refused) {
            if (!c.member) {
                EXPECT_EQ(top_pair, nullptr);
            } else {
                ASSERT_NE(top_pair, nullptr);
                EXPECT_EQ(top_pair->first_child.get()->next.get(), nullptr);  // "a" alone
            }
            free_documents();
            continue;
        }
        ws_push();
        const int32_t at = ws_pop();
        xml_compose_with_flags(0, 0, at);
        char* utf8 = t16_to_utf8_alloc(ws_address(at));
        const std::string xml = utf8;
        text_free(utf8);
        ws_truncate(at);
        EXPECT_NE(xml.find("<pair><a>1</a><\xC3\xA9t\xC3\xA9>-2</\xC3\xA9t\xC3\xA9></pair>"), std::string::npos)
            << xml;
        Pair from_document{}, from_stream{};
        ASSERT_NE(xml_parse(1, xml.data(), static_cast<int64_t>(xml.size()), nullptr), nullptr);
        EXPECT_EQ(load_record(xml_root(1)->first_child.get(), &from_document, sizeof(Pair), c.pair,
                              nullptr, &report), 1);
        load_report_free(&report);
        EXPECT_EQ(load_record(XmlSource{nullptr, xml.data(), static_cast<int64_t>(xml.size())},
                              &from_stream, sizeof(Pair), c.pair, nullptr, &report, nullptr), 1);
        for (const Pair* p : {&from_document, &from_stream}) {
            EXPECT_EQ(p->a.get(), 1);
            EXPECT_EQ(p->b.get(), -2);
        }
        free_documents();
    }
}

}  // namespace
