/*
 * Checks that records, maps, lists and arrays written as XML by the insertion functions can be
 * loaded back, and that bad input is reported with an exact place, path and text. Most tests fill
 * `Rec` through the `Load` fixture, which parses text into document 0 and loads its root element;
 * writing goes through document 1, so both can exist at once. The streaming tests hand an
 * `XmlSource` straight to the loader and compare the outcome with the parsed route. A load returns
 * 1 for success and 0 for an error, and an error puts the target back to its start state. A record
 * made with `fresh` owns containers and strings, so `layout_free` has to come before it is made
 * anew or goes out of scope.
 */
#include "runtime/serialize/load.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/parser.h"
#include "support/serialize_runtime.h"

namespace {

// A record with a member of every kind the loader reads.
struct Inner {
    // Sits at offset 0, which `inner_layout` and `inner_schema` both state as a plain number; `n`
    // follows at 8. Moving either member means changing those tables too.
    StringVar name;
    Packed<int64_t> n;
};
struct Rec {
    int8_t i8;
    uint8_t u8;
    Packed<int16_t> i16;
    Packed<uint16_t> u16;
    Packed<char16> c16;
    Packed<int32_t> i32;
    Packed<int64_t> i64;
    Packed<float> f32;
    Packed<double> f64;
    StringVar s;
    // Four UTF-16 units held in place, with no room kept for a terminator: "abcd" fills it
    // completely. Comparisons therefore use an explicit length or all 8 bytes, not a terminated
    // string.
    char16 fixed[4];
    Packed<void*> ptr;
    Inner inner;
    Packed<HashMap*> map;  // of Inner under text keys
    // The list takes two pointer-sized cells; the tests reach the list itself through `list[0]`.
    Packed<LinkedList*> list[2];  // of int32
    Packed<void*> array;  // of int64
    // Part of the record itself, so its three elements need no allocation and no layout entry. A
    // fourth element in the XML is a range error.
    Packed<int16_t> triple[3];
};

// One string at offset 0. Because that is all it says, the tests also pass it for maps whose
// elements are bare 8-byte strings, not just for `Inner`.
constexpr LayoutWord inner_layout[] = {0, LAYOUT_END};
// Lists the members that own memory: the string, the nested record's string, and the three
// containers. The scalars, the fixed text, the pointer and `triple` are absent because zero bytes
// are their whole start state and nothing has to be freed for them. A new member that owns memory
// must be added here as well as to the schema.
constexpr LayoutWord rec_layout[] = {
    int64_t{offsetof(Rec, s)},
    LAYOUT_RECORD, int64_t{offsetof(Rec, inner)}, int64_t{sizeof(Inner)}, inner_layout,
    LAYOUT_MAP, int64_t{offsetof(Rec, map)}, int64_t{sizeof(Inner)}, TYPE_RECORD, inner_layout, 8,
    LAYOUT_LIST, int64_t{offsetof(Rec, list)}, 4, nullptr, TYPE_INT32,
    LAYOUT_ARRAY, int64_t{offsetof(Rec, array)}, 8, 0, TYPE_INT64_B, nullptr,
    LAYOUT_END};
// A malformed table stops the build here, before `layout_init` or `layout_free` could walk it at
// run time.
static_assert(layout_is_valid(rec_layout));

// Constant-initialized but not const, since `SetUpTestSuite` passes the tables' data to
// `schema_bind_nested` at run time.
constinit auto inner_schema =
    schema("inner").string("name", 0).scalar<TYPE_INT64_B>("n", 8).end();
// The order of the members matters to the tests: warnings for missing members of one record come
// in this order. The `$` in "s$" and the `*` in "*ptr" are not part of the element names, which
// are `s` and `ptr`. "fixed" gives its size in bytes, 8 for four units, while "triple" gives a
// count of 3 and an element size of 2.
constinit auto rec_schema =
    schema("rec")
        .scalar<TYPE_INT8>("i8", offsetof(Rec, i8))
        .scalar<TYPE_UINT8>("u8", offsetof(Rec, u8))
        .scalar<TYPE_INT16>("i16", offsetof(Rec, i16))
        .scalar<TYPE_UINT16>("u16", offsetof(Rec, u16))
        .scalar<TYPE_CHAR16>("c16", offsetof(Rec, c16))
        .scalar<TYPE_INT32>("i32", offsetof(Rec, i32))
        .scalar<TYPE_INT64>("i64", offsetof(Rec, i64))
        .scalar<TYPE_FLOAT32>("f32", offsetof(Rec, f32))
        .scalar<TYPE_FLOAT64>("f64", offsetof(Rec, f64))
        .string("s$", offsetof(Rec, s))
        .scalar<TYPE_FIXED_TEXT>("fixed", offsetof(Rec, fixed), 8)
        .scalar<TYPE_INT64_B | TYPE_FLAG_POINTER>("*ptr", offsetof(Rec, ptr))
        .record("inner", offsetof(Rec, inner))
        .map<TYPE_RECORD>("map", offsetof(Rec, map))
        .list<TYPE_INT32>("list", offsetof(Rec, list))
        .array<TYPE_INT64_B>("array", offsetof(Rec, array))
        .fixed_array<TYPE_INT16>("triple", offsetof(Rec, triple), 3, 2)
        .end();

// A null string and an empty one both come out empty, so comparisons through this helper cannot
// tell them apart. Tests that care about the difference look at `get()` directly.
std::u16string str(const char16* t) { return t ? std::u16string(t) : std::u16string(); }

// Each test starts with `rec` in its start state and an empty report. Only these two are released
// by the fixture; a test that makes other records, maps or reports frees them itself.
class Load : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_serialize_runtime();
        // The record and map members of `rec_schema` name no schema for their contents. These
        // calls tie both to `inner_schema`, and must run before the first insert or load that uses
        // `rec_schema`.
        schema_bind_nested(rec_schema.data(), "inner", inner_schema.data());
        schema_bind_nested(rec_schema.data(), "map", inner_schema.data());
    }
    static void TearDownTestSuite() { xml_free_all(); }
    void SetUp() override { fresh(&rec); }
    void TearDown() override {
        // Runs first and unconditionally, so a test that an assertion ended early cannot leave
        // allocation failures switched on for the next one.
        heap_fail_off();
        layout_free(&rec, rec_layout);
        load_report_free(&report);
    }
    // Gives the start state that a failed load must restore: zero bytes first, then `layout_init`,
    // which creates the containers the layout names. It frees nothing, so calling it on a filled
    // record without `layout_free` would lose what the record owned.
    static void fresh(Rec* r) {
        std::memset(r, 0, sizeof *r);
        layout_init(r, rec_layout);
    }

    // Parses `xml` as document 0 and loads its root element into `rec`.
    int32_t load(const std::string& xml) {
        // Drops the messages of an earlier load, so a test may call this many times and still
        // check exact counts.
        load_report_free(&report);
        XmlParseError error{};
        if (!xml_parse(0, xml.data(), static_cast<int64_t>(xml.size()), &error)) {
            // ADD_FAILURE is used because the ASSERT macros return without a value and do not
            // compile in a function that returns one. The -1 keeps text that did not parse apart
            // from a load that failed, which gives 0.
            ADD_FAILURE() << "parse: " << error.message << " at " << error.line << ":" << error.column;
            return -1;
        }
        return load_record(xml_root(0)->first_child.get(), &rec, sizeof rec, rec_schema.data(),
                           rec_layout, &report);
    }

    // Problems other than the warnings for members left out.
    std::vector<LoadMessage> problems() const {
        // Keeps the report's order, so a test that expects one problem can look at the first entry
        // without wading through warnings for the members its short XML leaves out.
        std::vector<LoadMessage> out;
        for (int32_t i = 0; i < report.count; ++i)
            if (report.messages[i].problem != LOAD_MISSING) out.push_back(report.messages[i]);
        return out;
    }

    Rec rec;
    LoadReport report{};
};

// Document 1 composed (no layout) as UTF-8; the document is freed.
std::string compose_and_free(int32_t flags = 0) {
    ws_push();
    // The position `at` serves three times: the text is composed there, read back from there, and
    // the workspace is cut back to it afterwards, so repeated calls leave nothing behind.
    int32_t at = ws_pop();
    xml_compose_with_flags(1, flags, at);
    char* utf8 = t16_to_utf8_alloc(ws_address(at));
    // Copied into the string before `text_free` releases the converted buffer.
    std::string out = utf8;
    text_free(utf8);
    ws_truncate(at);
    xml_free_document(1);
    return out;
}

// `r` inserted as document 1 and composed.
std::string write(Rec* r) {
    // Document 0 stays untouched, so a record can be written while the document it was loaded from
    // is still in place. `compose_and_free` frees document 1 again, which lets the next call
    // create it afresh.
    xml_create_document(1);
    insert_record(xml_root(1), r, rec_schema.data());
    return compose_and_free();
}

TEST_F(Load, EveryMemberKindComesBackAsWritten) {
    Rec out;
    fresh(&out);
    // The integer members take limits of their types, so a conversion with the wrong width or sign
    // shows up: -128 and 255 both need 8 bits but differ in signedness. The two floating values,
    // -0.125 and 2.5, are exact in binary and can be compared with ==.
    out.i8 = -128;
    out.u8 = 255;
    out.i16 = -32768;
    out.u16 = 65535;
    out.c16 = u'A';
    out.i32 = INT32_MIN;
    out.i64 = INT64_MIN;
    out.f32 = -0.125f;
    out.f64 = 2.5;
    // Covers characters that XML has to escape, a tab, a two-byte UTF-8 character, and one outside
    // the basic plane that takes a surrogate pair in UTF-16.
    t16_assign(&out.s, u"a < b & \"c\"\t\u00e9\U0001F600");
    // Only two of the four units are text. The later comparison of all 8 bytes checks that the
    // loader also leaves zeros behind a short text.
    std::memcpy(out.fixed, u"ab\0\0", 8);
    // Any non-null address will do. It is written out but not read back, which is the single
    // warning expected below.
    out.ptr = &out;
    t16_assign(&out.inner.name, u"in");
    out.inner.n = 7;
    for (const char16* key : {u"k1", u"k2", u"k3"}) {
        auto* e = static_cast<Inner*>(map_add(out.map.get(), key, MAP_ADD_NEW));
        t16_assign(&e->name, key);
        // The second character of the key, so "k1", "k2" and "k3" give 49, 50 and 51 and a value
        // attached to the wrong key is noticed.
        e->n = key[1];
    }
    // Deliberately unsorted: the list has to come back as 3, 1, 2, in the order of its elements.
    for (int32_t v : {3, 1, 2}) store_unaligned<int32_t>(list_add(out.list[0].get()), v);
    auto* numbers = static_cast<int64_t*>(array_alloc(8, 4, TYPE_INT64_B, nullptr, &out.array));
    for (int i = 0; i < 4; ++i) store_unaligned<int64_t>(numbers + i, INT64_MAX - i);
    out.triple[0] = 1;
    out.triple[2] = -1;

    std::string text = write(&out);
    // The text is attached to the failure message, as the written XML is what one needs to see
    // when it does not load.
    ASSERT_EQ(load(text), 1) << text;
    EXPECT_EQ(report.errors, 0);
    // A count of exactly one also shows that no member was reported missing, since those are
    // warnings too.
    ASSERT_EQ(report.warnings, 1);  // the address is not read back
    EXPECT_EQ(report.messages[0].problem, LOAD_NOT_READ);
    EXPECT_STREQ(report.messages[0].path, "rec/ptr");

    EXPECT_EQ(rec.i8, -128);
    EXPECT_EQ(rec.u8, 255);
    EXPECT_EQ(rec.i16.get(), -32768);
    EXPECT_EQ(rec.u16.get(), 65535);
    EXPECT_EQ(rec.c16.get(), u'A');
    EXPECT_EQ(rec.i32.get(), INT32_MIN);
    EXPECT_EQ(rec.i64.get(), INT64_MIN);
    EXPECT_EQ(rec.f32.get(), -0.125f);
    EXPECT_EQ(rec.f64.get(), 2.5);
    EXPECT_EQ(str(rec.s.get()), str(out.s.get()));
    EXPECT_EQ(std::memcmp(rec.fixed, out.fixed, 8), 0);
    EXPECT_EQ(rec.ptr.get(), nullptr);
    EXPECT_EQ(str(rec.inner.name.get()), u"in");
    EXPECT_EQ(rec.inner.n.get(), 7);
    // The count is checked along with the lookups: finding all three keys would not reveal an
    // extra entry.
    EXPECT_EQ(rec.map.get()->element_count, 3);
    for (const char16* key : {u"k1", u"k2", u"k3"}) {
        auto* e = static_cast<Inner*>(map_find(rec.map.get(), key));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(str(e->name.get()), key);
        EXPECT_EQ(e->n.get(), key[1]);
    }
    std::vector<int32_t> list;
    for (unsigned char* e = list_first_element(rec.list[0].get()); e; e = list_next_element(e))
        list.push_back(load_unaligned<int32_t>(e));
    EXPECT_EQ(list, (std::vector<int32_t>{3, 1, 2}));
    void* array = rec.array.get();
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array_header(array)->element_count.get(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(load_unaligned<int64_t>(static_cast<int64_t*>(array) + i), INT64_MAX - i);
    EXPECT_EQ(rec.triple[0].get(), 1);
    EXPECT_EQ(rec.triple[2].get(), -1);
    // Writing the loaded record gives the same text, but for the address.
    rec.ptr = out.ptr.get();
    EXPECT_EQ(write(&rec), text);
    rec.ptr = nullptr;
    // `out` is local to the test, and the fixture releases only `rec`.
    layout_free(&out, rec_layout);
}

TEST_F(Load, ScalarTextsAreReadByTheirMembersTypeAndRange) {
    // Each case loads one member on its own. For the text and floating members `expect` stays 0,
    // because the value read for them further down is 0 whatever was loaded; their contents are
    // checked after the loop.
    struct Case {
        const char* member;
        const char* text;
        int32_t problem;  // 0: loads
        int64_t expect;   // integers: the value read
    } cases[] = {
        {"i8", "127", 0, 127},          {"i8", "-128", 0, -128},       {"i8", "128", LOAD_RANGE, 0},
        {"i8", "true", 0, 1},           {"i8", "false", 0, 0},         {"i8", " 42\n ", 0, 42},
        {"u8", "255", 0, 255},          {"u8", "256", LOAD_RANGE, 0},  {"u8", "-1", LOAD_RANGE, 0},
        {"u8", "-0", 0, 0},             {"i16", "-32769", LOAD_RANGE, 0},
        {"u16", "65535", 0, 65535},     {"c16", "65536", LOAD_RANGE, 0},
        {"i32", "2147483648", LOAD_RANGE, 0},
        {"i64", "9223372036854775807", 0, INT64_MAX},
        {"i64", "-9223372036854775808", 0, INT64_MIN},
        {"i64", "9223372036854775808", LOAD_RANGE, 0},
        {"i64", "123456789012345678901234567890123456789012345678901234567890123456789", LOAD_RANGE, 0},
        {"i64", "+5", 0, 5},            {"i64", "80a", LOAD_MALFORMED, 0},
        {"i64", "", LOAD_MALFORMED, 0}, {"i64", "4 2", LOAD_MALFORMED, 0},
        {"i64", "0x10", LOAD_MALFORMED, 0}, {"i64", "1.0", LOAD_MALFORMED, 0},
        {"i64", "true", LOAD_MALFORMED, 0}, {"i64", "\xd9\xa3", LOAD_MALFORMED, 0},
        {"f64", "+Infinity", 0, 0},     {"f64", "-Infinity", 0, 0},    {"f64", "NaN", 0, 0},
        {"f64", "0.1000000015", 0, 0},  {"f64", "1e400", LOAD_RANGE, 0},
        {"f64", "inf", LOAD_MALFORMED, 0}, {"f64", "1,5", LOAD_MALFORMED, 0},
        {"f64", "+-1", LOAD_MALFORMED, 0}, {"f32", "1e39", LOAD_RANGE, 0},
        {"fixed", "abcd", 0, 0},        {"fixed", "abcde", LOAD_RANGE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.text);
        std::string xml = std::string("<rec>\n  <") + c.member + ">" + c.text + "</" + c.member + ">\n</rec>";
        int32_t result = load(xml);
        std::vector<LoadMessage> found = problems();
        if (c.problem == 0) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(found.empty());
        } else {
            EXPECT_EQ(result, 0);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].problem, c.problem);
            EXPECT_EQ(found[0].line, 2);
            // At the value, or at the element when it is empty.
            EXPECT_EQ(found[0].column, *c.text ? 5 + static_cast<int64_t>(std::strlen(c.member)) : 3);
            EXPECT_EQ(std::string(found[0].path), std::string("rec/") + c.member);
        }
        // After a failed load the member holds its start value, so only successful cases have a
        // value to compare.
        if (result != 1) continue;
        std::string m = c.member;
        int64_t got = m == "i8" ? rec.i8 : m == "u8" ? rec.u8 : m == "i16" ? rec.i16.get()
                    : m == "u16" ? rec.u16.get() : m == "c16" ? rec.c16.get()
                    : m == "i32" ? rec.i32.get() : m == "i64" ? rec.i64.get() : 0;
        EXPECT_EQ(got, c.expect);
    }
    // The float forms the number formatter writes.
    ASSERT_EQ(load("<rec><f64>-Infinity</f64><f32>NaN</f32></rec>"), 1);
    // HUGE_VAL is positive infinity here, so this checks for negative infinity itself and not
    // merely a very large negative number.
    EXPECT_EQ(rec.f64.get(), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(rec.f32.get()));
    ASSERT_EQ(load("<rec><f32>0.1000000015</f32><fixed>abcd</fixed></rec>"), 1);
    // The decimal text has ten digits but lies nearest to the float 0.1f, so reading it at float
    // precision gives back the same value exactly.
    EXPECT_EQ(rec.f32.get(), 0.1f);
    EXPECT_EQ(std::u16string(rec.fixed, 4), u"abcd");
    // A string gathered from several pieces (references, CDATA, more text
    // than its first room), with other values read before and after it.
    const std::string many(300, 'x');
    // The pieces are plain text, an entity reference, a CDATA section, a character reference that
    // becomes a surrogate pair, and 300 more characters. The values on both sides show that
    // gathering the string neither disturbs what was read before it nor leaks into what comes
    // after.
    ASSERT_EQ(load("<rec><i32>7</i32><s>a&amp;b<![CDATA[<c>]]>&#x10000;" + many + "</s><fixed>ab</fixed></rec>"), 1);
    EXPECT_EQ(std::u16string(rec.s.get()), u"a&b<c>\U00010000" + std::u16string(300, u'x'));
    EXPECT_EQ(rec.i32.get(), 7);
    EXPECT_EQ(std::u16string(rec.fixed, 2), u"ab");
    ASSERT_EQ(load("<rec><s></s></rec>"), 1);
    // An empty element gives an empty string, not a null one. Null is what a member left out
    // keeps.
    ASSERT_NE(rec.s.get(), nullptr);
    EXPECT_EQ(std::u16string(rec.s.get()), u"");
    // The parser gives a text of many lines in many pieces: the string
    // keeps about the room of its text, not what gathering it took.
    std::string lines = "<rec><s>";
    // 40000 lines of three characters make 120000 UTF-16 units, which need 240002 bytes with the
    // terminator. The limit below allows 8192 bytes on top of that, far less than a buffer left at
    // double size would take.
    for (int i = 0; i < 40000; ++i) lines += "ab\n";
    lines += "</s></rec>";
    Rec big;
    fresh(&big);
    ASSERT_EQ(load_record(XmlSource{nullptr, lines.data(), static_cast<int64_t>(lines.size())}, &big,
                          sizeof big, rec_schema.data(), rec_layout, nullptr, nullptr),
              1);
    ASSERT_EQ(t16_length(big.s.get()), 120000);
    EXPECT_LT(malloc_usable_size(big.s.get()), 120001u * 2 + 8192);  // a large block is whole pages
    layout_free(&big, rec_layout);
}

TEST_F(Load, StructuralProblemsNameTheirPlaceAndPath) {
    struct Case {
        const char* name;
        const char* xml;
        int32_t severity, problem;
        int64_t line, column;
        const char* path;
        const char* text;
    } cases[] = {
        {"unknown element", "<rec>\n  <i8>1</i8>\n  <port>1</port>\n</rec>", LOAD_ERROR, LOAD_UNKNOWN,
         3, 3, "rec/port", "unknown element \"port\""},
        {"member twice", "<rec>\n  <i8>1</i8><i8>2</i8>\n</rec>", LOAD_ERROR, LOAD_DUPLICATE, 2, 13,
         "rec/i8", "\"i8\" given more than once"},
        {"duplicate key",
         "<rec><map>\n  <element key=\"a\"><n>1</n></element>\n  <element key=\"a\"><n>2</n></element>\n</map></rec>",
         LOAD_ERROR, LOAD_DUPLICATE, 3, 3, "rec/map/element[@key=\"a\"]", "duplicate key \"a\""},
        {"entry without a key", "<rec><map><element><n>1</n></element></map></rec>", LOAD_ERROR,
         LOAD_MALFORMED, 1, 11, "rec/map/element[1]", "map entry without a \"key\" attribute"},
        {"text where an element was expected", "<rec>\n  <inner>\n    oops\n  </inner>\n</rec>",
         LOAD_ERROR, LOAD_NESTING, 3, 5, "rec/inner", "text where an element was expected"},
        {"element where a value was expected", "<rec><i8>1<b/></i8></rec>", LOAD_ERROR, LOAD_NESTING, 1,
         11, "rec/i8/b", "element \"b\" where a value was expected"},
        {"entry that is not an element", "<rec><list><item>1</item></list></rec>", LOAD_ERROR,
         LOAD_NESTING, 1, 12, "rec/list/item", "expected \"element\", found \"item\""},
        {"wrong record", "<host/>", LOAD_ERROR, LOAD_NESTING, 1, 1, "host",
         "expected \"rec\", found \"host\""},
        {"value in a nested map entry", "<rec><map><element key=\"x&#10;y\"><n>8O</n></element></map></rec>",
         LOAD_ERROR, LOAD_MALFORMED, 1, 37, "rec/map/element[@key=\"x\\x0ay\"]/n", "\"8O\" is not an integer"},
        {"too many in a fixed array",
         "<rec><triple><element>1</element><element>2</element><element>3</element><element>4</element></triple></rec>",
         LOAD_ERROR, LOAD_RANGE, 1, 74, "rec/triple/element[4]", "more than 3 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The return value follows from errors alone; a case that gave only a warning would have
        // to load.
        EXPECT_EQ(load(c.xml), c.severity == LOAD_ERROR ? 0 : 1);
        std::vector<LoadMessage> found = problems();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].severity, c.severity);
        EXPECT_EQ(found[0].problem, c.problem);
        EXPECT_EQ(found[0].line, c.line);
        EXPECT_EQ(found[0].column, c.column);
        EXPECT_STREQ(found[0].path, c.path);
        EXPECT_STREQ(found[0].text, c.text);
    }
}

TEST_F(Load, MissingMembersWarnAndKeepTheirStartValues) {
    ASSERT_EQ(load("<rec>\n  <i8>5</i8>\n  <inner><n>3</n></inner>\n</rec>"), 1);
    EXPECT_EQ(report.errors, 0);
    // Every other member of rec, and inner's name.
    EXPECT_EQ(report.warnings, 15 + 1);
    // Searched by path, because the report mixes the warnings of `rec` itself with those of the
    // nested record.
    const LoadMessage* name = nullptr;
    for (int32_t i = 0; i < report.count; ++i)
        if (std::strcmp(report.messages[i].path, "rec/inner/name") == 0) name = &report.messages[i];
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->severity, LOAD_WARNING);
    EXPECT_EQ(name->problem, LOAD_MISSING);
    // The place is the start tag of `inner`, the record that lacks the member, since an element
    // that is not there has no place of its own.
    EXPECT_EQ(name->line, 3);
    EXPECT_EQ(name->column, 3);
    EXPECT_STREQ(name->text, "missing element \"name\"; it keeps its start value");
    EXPECT_EQ(rec.i8, 5);
    EXPECT_EQ(rec.inner.n.get(), 3);
    // A start value of null for a string but a created, empty map for a container: both are what
    // `fresh` produces.
    EXPECT_EQ(rec.inner.name.get(), nullptr);
    EXPECT_NE(rec.map.get(), nullptr);
}

TEST_F(Load, AnErrorPutsTheRecordBackToItsStartState) {
    // Loaded members before and after the error are undone; errors go on
    // being collected.
    ASSERT_EQ(load("<rec><s>kept?</s><map><element key=\"a\"><name>x</name></element></map>"
                   "<i8>300</i8><i64>1</i64><i32>x</i32></rec>"),
              0);
    // Both `i8` (300 is out of range) and `i32` ("x" is not a number) are counted, so the load did
    // not stop at the first of them.
    EXPECT_EQ(report.errors, 2);
    EXPECT_EQ(rec.s.get(), nullptr);
    EXPECT_EQ(rec.i64.get(), 0);
    // Going back to the start state empties the map but keeps it, so the record can be loaded
    // again without `layout_init`.
    ASSERT_NE(rec.map.get(), nullptr);
    EXPECT_EQ(rec.map.get()->element_count, 0);
}

TEST_F(Load, ContainersAtTheTop) {
    // A map of strings, a list of records, an array of two dimensions.
    HashMap* strings = nullptr;
    // The elements are single strings of 8 bytes, so no element schema is passed when loading;
    // `inner_layout` tells the map that each element owns the string at offset 0.
    map_create(8, TYPE_STRING, inner_layout, &strings, 16);
    // The size is the byte count without the terminator, 57 for this text. It has to be changed
    // together with the literal.
    ASSERT_NE(xml_parse(0, "<map><element key=\"a\">x</element><element key=\"b\"/></map>", 57, nullptr), nullptr);
    EXPECT_EQ(load_map(xml_root(0)->first_child.get(), strings, nullptr, &report), 1);
    EXPECT_EQ(strings->element_count, 2);
    EXPECT_EQ(str(load_unaligned<char16*>(map_find(strings, u"a"))), u"x");
    // The element must be the one insertion makes for a map.
    ASSERT_NE(xml_parse(0, "<list><element key=\"c\"/></list>", 31, nullptr), nullptr);
    EXPECT_EQ(load_map(xml_root(0)->first_child.get(), strings, nullptr, &report), 0);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.messages[0].problem, LOAD_NESTING);
    EXPECT_STREQ(report.messages[0].text, "expected \"map\", found \"list\"");
    EXPECT_EQ(strings->element_count, 0);  // cleared: back to the start state
    load_report_free(&report);
    map_free(strings);

    Packed<LinkedList*> cell[2] = {};
    // Unlike the string map, the elements here are records, so the load below needs `inner_schema`
    // to know their members.
    list_create(sizeof(Inner), cell, inner_layout, TYPE_RECORD);
    std::string xml = "<list><element><name>p</name><n>1</n></element><element><name>q</name><n>2</n></element></list>";
    ASSERT_NE(xml_parse(0, xml.data(), static_cast<int64_t>(xml.size()), nullptr), nullptr);
    EXPECT_EQ(load_list(xml_root(0)->first_child.get(), cell[0].get(), inner_schema.data(), &report), 1);
    auto* second = reinterpret_cast<Inner*>(list_next_element(list_first_element(cell[0].get())));
    EXPECT_EQ(str(second->name.get()), u"q");
    EXPECT_EQ(second->n.get(), 2);
    list_free(cell[0].get());

    // 2 x 3 int32, given out of order; the array is made to the indexes' size.
    unsigned char dims[24] = {};
    store_unaligned<int64_t>(dims + 8, 1);
    store_unaligned<int64_t>(dims + 16, 1);
    ASSERT_NE(array_alloc_dims(2, 4, TYPE_INT32, nullptr, dims), nullptr);
    std::string cells;
    // Row 1 is written before row 0, so elements have to be placed by their `a` and `b` attributes
    // and not by their position in the text.
    for (int a = 1; a >= 0; --a)
        for (int b = 0; b < 3; ++b)
            cells += "<element a=\"" + std::to_string(a) + "\" b=\"" + std::to_string(b) + "\">" +
                     std::to_string(10 * a + b) + "</element>";
    xml = "<array>" + cells + "</array>";
    ASSERT_NE(xml_parse(0, xml.data(), static_cast<int64_t>(xml.size()), nullptr), nullptr);
    EXPECT_EQ(load_array(xml_root(0)->first_child.get(), dims, nullptr, &report), 1);
    // Read from `dims` again after the load, because the array was remade for the larger size.
    void* data = load_unaligned<void*>(dims);
    ASSERT_NE(data, nullptr);
    // These give the highest index, not the count: 1 and 2 for an array of 2 x 3.
    EXPECT_EQ(array_dim_size(data, 1), 1);
    EXPECT_EQ(array_dim_size(data, 2), 2);
    // The last index runs fastest in storage. Element 4, for example, is a = 1 and b = 1 and must
    // hold 11.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(load_unaligned<int32_t>(static_cast<int32_t*>(data) + i), 10 * (i / 3) + i % 3);
    // Inserting it again gives the same elements in storage order.
    xml_create_document(1);
    insert_array(xml_root(1), data, nullptr);
    std::string text = compose_and_free(COMPOSE_NO_DECLARATION);
    std::string expected;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 3; ++b)
            expected += "<element a=\"" + std::to_string(a) + "\" b=\"" + std::to_string(b) + "\">" +
                        std::to_string(10 * a + b) + "</element>";
    EXPECT_EQ(text, "<array>" + expected + "</array>");
    array_free(data);

    // Without an array there is nothing to take the element type from.
    void* none = nullptr;
    // Document 0 still holds the valid array from above, so the failure comes from the null target
    // alone.
    EXPECT_EQ(load_array(xml_root(0)->first_child.get(), &none, nullptr, &report), 0);
    EXPECT_EQ(none, nullptr);
}

// A map, list or array that was not created is a problem of its own kind,
// given or not; its text still says why it is absent.
TEST_F(Load, AbsentContainersAreTheirOwnProblem) {
    struct Case {
        const char* xml;
        const char* text;
    } cases[] = {
        {"<rec><map><element key=\"a\"/></map></rec>", "the map was not created (out of memory)"},
        {"<rec><list><element>1</element></list></rec>", "the list was not created (out of memory)"},
        {"<rec></rec>", "a container of the record was not created (out of memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // Both containers are freed and nulled by hand to bring about the state a failed creation
        // would leave. The record is otherwise intact.
        map_free(rec.map.get());
        rec.map = nullptr;
        list_free(rec.list[0].get());
        rec.list[0] = nullptr;
        EXPECT_EQ(load(c.xml), 0);
        // With two containers absent a load may report more than one problem. All of them must be
        // of this kind, but only one has to carry the expected text.
        bool named = false;
        for (const LoadMessage& m : problems()) {
            SCOPED_TRACE(m.text);
            EXPECT_EQ(m.problem, LOAD_NO_CONTAINER);
            named = named || std::strcmp(m.text, c.text) == 0;
        }
        EXPECT_TRUE(named);
        // Releases what is left and creates the containers anew, so the next case can free them
        // again.
        layout_free(&rec, rec_layout);
        fresh(&rec);
    }
    // An array at the top without its data: nothing gives its element type.
    void* none = nullptr;
    ASSERT_NE(xml_parse(0, "<array><element>1</element></array>", 35, nullptr), nullptr);
    load_report_free(&report);
    EXPECT_EQ(load_array(xml_root(0)->first_child.get(), &none, nullptr, &report), 0);
    ASSERT_EQ(report.count, 1);
    EXPECT_EQ(report.messages[0].problem, LOAD_NO_CONTAINER);
    EXPECT_STREQ(report.messages[0].text, "the array was not created (out of memory)");
}

// Keys in one bucket iterate newest first; loading keeps the order of the
// file, so a map written, loaded and written again reads the same.
TEST_F(Load, KeysThatShareABucketKeepTheirOrder) {
    HashMap* written = nullptr;
    HashMap* loaded = nullptr;
    // A single bucket forces all keys into one chain, which makes the order of iteration depend on
    // insertion alone.
    map_create(8, TYPE_STRING, inner_layout, &written, 1);
    map_create(8, TYPE_STRING, inner_layout, &loaded, 1);
    for (const char16* key : {u"c", u"a", u"b"}) t16_assign(static_cast<StringVar*>(map_add(written, key, MAP_ADD_NEW)), key);
    auto compose = [](HashMap* map) {
        xml_create_document(1);
        insert_map(xml_root(1), map, nullptr);
        return compose_and_free(COMPOSE_NO_DECLARATION);
    };
    std::string text = compose(written);
    // Added as c, a, b and iterated newest first, the map is written as b, a, c. Adding those in
    // file order would turn the chain round, so the loader has to add them from the last to the
    // first to get the same text again.
    EXPECT_EQ(text, "<map><element key=\"b\">b</element><element key=\"a\">a</element>"
                    "<element key=\"c\">c</element></map>");
    ASSERT_NE(xml_parse(0, text.data(), static_cast<int64_t>(text.size()), nullptr), nullptr);
    EXPECT_EQ(load_map(xml_root(0)->first_child.get(), loaded, nullptr, &report), 1);
    EXPECT_EQ(compose(loaded), text);
    // The same map is then filled by the streaming loader, so it must be empty first; otherwise
    // its keys would count as duplicates.
    map_clear(loaded);
    EXPECT_EQ(load_map(XmlSource{nullptr, text.data(), static_cast<int64_t>(text.size())}, loaded,
                       nullptr, &report, nullptr),
              1);
    EXPECT_EQ(compose(loaded), text);
    map_free(written);
    map_free(loaded);
}

// A growing map spreads its chains over new buckets while the load fills
// it: both loaders keep every entry, and the map holds what adding the
// file's entries from the last to the first (after what it held) gives.
TEST_F(Load, GrowingMapsTakeAnyNumberOfEntries) {
    struct Case {
        const char* name;
        uint32_t flags;
        int entries;
        int held;  // entries the map has before the load
    };
    const Case cases[] = {
        {"text keys", MAP_GROW, 10000, 0},
        {"after entries it held", MAP_GROW, 3000, 5},
        {"case-insensitive", MAP_GROW | MAP_NOCASE, 3000, 0},
        {"integer keys", MAP_GROW | MAP_INT_KEYS, 10000, 0},
        {"integer keys after entries it held", MAP_GROW | MAP_INT_KEYS, 3000, 7},
    };
    auto compose = [](HashMap* map) {
        xml_create_document(1);
        insert_map(xml_root(1), map, nullptr);
        return compose_and_free(COMPOSE_NO_DECLARATION);
    };
    // Integer keys run from -900 upwards in steps of 37, so both signs occur and no two are equal.
    // Held entries use indexes from `c.entries` on: with 3000 entries the first held key is
    // "key3000", which cannot clash with a loaded one.
    auto key_of = [](const Case& c, int i) {
        return (c.flags & MAP_INT_KEYS) ? std::to_string(i * 37 - 900) : "key" + std::to_string(i);
    };
    auto add = [](HashMap* map, const std::string& key, const std::string& value) {
        // Widening byte by byte is enough because the keys and values are plain ASCII.
        std::u16string k(key.begin(), key.end()), v(value.begin(), value.end());
        void* e = (map->flags & MAP_INT_KEYS) ? map_add_int(map, std::stoll(key), MAP_ADD_NEW)
                                              : map_add(map, k.c_str(), MAP_ADD_NEW);
        ASSERT_NE(e, nullptr);
        t16_assign(static_cast<StringVar*>(e), v.c_str());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<map>";
        for (int i = 0; i < c.entries; ++i)
            text += "<element key=\"" + key_of(c, i) + "\">v" + std::to_string(i) + "</element>";
        text += "</map>";
        HashMap* expected = nullptr;
        map_create(8, TYPE_STRING, inner_layout, &expected, 64);
        // The flags are set while the map is still empty, before any key has been hashed or
        // compared under other rules.
        expected->flags |= c.flags;
        for (int i = 0; i < c.held; ++i) add(expected, key_of(c, c.entries + i), "held");
        // Builds the reference by hand, from the last entry to the first after the held ones.
        // Comparing the composed text then checks the order within the chains and not only which
        // entries exist.
        for (int i = c.entries - 1; i >= 0; --i) add(expected, key_of(c, i), "v" + std::to_string(i));
        const std::string want = compose(expected);
        for (int streaming = 0; streaming < 2; ++streaming) {
            SCOPED_TRACE(streaming ? "streaming" : "document");
            HashMap* map = nullptr;
            map_create(8, TYPE_STRING, inner_layout, &map, 64);
            map->flags |= c.flags;
            for (int i = 0; i < c.held; ++i) add(map, key_of(c, c.entries + i), "held");
            int32_t loaded;
            if (streaming) {
                loaded = load_map(XmlSource{nullptr, text.data(), static_cast<int64_t>(text.size())},
                                  map, nullptr, &report, nullptr);
            } else {
                ASSERT_NE(xml_parse(0, text.data(), static_cast<int64_t>(text.size()), nullptr), nullptr);
                loaded = load_map(xml_root(0)->first_child.get(), map, nullptr, &report);
            }
            EXPECT_EQ(loaded, 1);
            EXPECT_EQ(report.count, 0);
            EXPECT_EQ(map->element_count, c.entries + c.held);
            // Equal bucket counts show that the loaded map grew just as the one filled by single
            // additions did, from the same 64 buckets.
            EXPECT_EQ(map->bucket_count, expected->bucket_count);
            EXPECT_EQ(compose(map), want);
            load_report_free(&report);
            map_free(map);
        }
        map_free(expected);
    }
}

TEST_F(Load, ExhaustedMemoryAtAnyRequestGivesAnErrorAndLeavesNothing) {
    std::string xml =
        "<rec><s>text</s><inner><name>n</name><n>1</n></inner>"
        "<map><element key=\"a\"><name>x</name><n>1</n></element><element key=\"b\"><name>y</name></element></map>"
        "<list><element>1</element><element>2</element></list><array><element>5</element></array>"
        "<i64>80a</i64></rec>";
    // The broken text ends in "80a" for `i64`, so it fails even with enough memory, and errors of
    // both kinds meet. The other variant cuts that member off and should load once no request
    // fails.
    for (bool broken : {true, false}) {
        std::string text = broken ? xml : xml.substr(0, xml.find("<i64>")) + "</rec>";
        // Fails request 0, then 1, and so on, with a newly parsed document and a fresh record each
        // time. The loop has no upper bound of its own and ends when a load finishes without
        // reaching the failing request.
        for (int64_t n = 0;; ++n) {
            SCOPED_TRACE(std::to_string(broken) + " at request " + std::to_string(n));
            ASSERT_NE(xml_parse(0, text.data(), static_cast<int64_t>(text.size()), nullptr), nullptr);
            load_report_free(&report);
            layout_free(&rec, rec_layout);
            fresh(&rec);
            // Taken after parsing and `fresh`, so only the requests of the load itself are
            // counted.
            int64_t before = heap_request_count();
            heap_fail_at(n, false);
            int32_t result = load_record(xml_root(0)->first_child.get(), &rec, sizeof rec,
                                         rec_schema.data(), rec_layout, &report);
            // If the load makes 20 requests, n = 19 still hits the last one, while n = 20 leaves
            // 20 <= 20 and is the run without a failure. That run must give the plain result of
            // the text.
            bool done = heap_request_count() - before <= n;
            // Switched off before the checks, whose own strings and messages should not meet the
            // failure.
            heap_fail_off();
            if (result == 0) {
                EXPECT_GT(report.errors, 0);
                EXPECT_EQ(rec.s.get(), nullptr);
                // Memory may have run out while the start state was being restored, so a null map
                // is accepted; one that exists must be empty.
                if (rec.map.get()) {
                    EXPECT_EQ(rec.map.get()->element_count, 0);
                }
            } else {
                // A load may still succeed although a request failed, but then the record must be
                // complete, and the broken text must not be the one that loaded.
                EXPECT_FALSE(broken);
                EXPECT_EQ(str(rec.s.get()), u"text");
                EXPECT_EQ(rec.map.get()->element_count, 2);
            }
            if (done) {
                EXPECT_EQ(result, broken ? 0 : 1);
                break;
            }
        }
    }
}

// Everything a report holds, one line a message.
std::string describe(const LoadReport& r) {
    std::string out = std::to_string(r.errors) + " errors, " + std::to_string(r.warnings) +
                      " warnings, " + std::to_string(r.lost) + " lost\n";
    for (int32_t i = 0; i < r.count; ++i) {
        const LoadMessage& m = r.messages[i];
        out += std::to_string(m.line) + ":" + std::to_string(m.column) + " " +
               std::to_string(m.severity) + "/" + std::to_string(m.problem) + " " + m.path + ": " +
               m.text + "\n";
    }
    return out;
}

// The same text loaded by parsing it into a document and loading its root,
// and straight from the parser, gives the same record and the same report;
// text that is not XML fails as the parse fails and leaves the start state.
// XML Schema instance attributes on a member, an array's element (recorded
// before it is loaded) and a map entry; below, the prefix is bound to
// another namespace, and an unbound one is a plain name.
constexpr const char* XSI_CASE =
    "<rec xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<i8 xsi:nil=\"true\">1</i8><array><element>1</element><element xsi:type=\"x\">2</element></array>\n"
    "<map><element key=\"a\" xsi:schemaLocation=\"u a.xsd\"><n>1</n></element></map>\n"
    "<inner xmlns:xsi=\"urn:other\"><n xsi:nil=\"1\">2</n></inner><s i:nil=\"1\">t</s></rec>";

TEST_F(Load, StreamingGivesWhatParsingAndLoadingGive) {
    const char* cases[] = {
        "<rec>\n  <i8>1</i8>\n  <port>1</port>\n</rec>",
        "<rec><i8>1</i8><i8>2</i8><u8>true</u8><i16>-32769</i16><u16> 7 </u16><c16>65</c16>"
        "<i32>x</i32><i64>-9223372036854775808</i64><f32>1e39</f32><f64>-Infinity</f64></rec>",
        "<rec><s>a<![CDATA[ <b> ]]>c<!-- x --><?pi y?>d</s><fixed>abcde</fixed><fixed>ab</fixed></rec>",
        "<rec>\n  <inner>\n    oops <![CDATA[ ]]><![CDATA[x]]>\n  <name>n</name></inner>\n</rec>",
        "<rec><map>\n  <element key=\"a\"><n>1</n></element>\n  <element key=\"a\"><n>x</n></element>\n"
        "  <element><n>1</n></element><item/><element key=\"b\"><name>q</name><bad/></element></map></rec>",
        "<rec><i8>1<b/><c/></i8><ptr>5</ptr><list><element>1</element><element>2147483648</element>"
        "<item>3</item></list></rec>",
        "<rec><array><element>1</element><element>x</element><element>3</element></array>"
        "<triple><element>1</element><element>2</element><element>3</element><element>4</element>"
        "<element>5</element></triple></rec>",
        "<rec><triple><element>1</element></triple><inner><n>7</n><n>8</n></inner></rec>",
        "<host/>",
        "<rec>text<i8>1</i8></rec>",
        "<rec><i32>7</i32><s>a&amp;b<![CDATA[<c>]]>&#x10000;xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</s>"
        "<fixed>ab</fixed><inner><name>n</name></inner></rec>",
        // A value's place: the first of its text and its CDATA sections.
        "<rec><i32>\n <![CDATA[ 1x ]]> 2</i32><i16><![CDATA[ ]]>\n  7x</i16><i64> 5 <![CDATA[x]]></i64></rec>",
        "<!DOCTYPE rec [<!ENTITY e \"x<![CDATA[y]]>z\">]>\n<rec><i32>&e;</i32><inner>&e;</inner></rec>",
        "<rec><i8>1</i8></rec><!-- after -->",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<rec>\r\n  <s>\u00e9\r\nx</s>\r\n</rec>",
        XSI_CASE,
        // Not XML: no record, no messages.
        "<rec><i8>1</i8><i32>x</i32>",
        "<rec><i8>&undefined;</i8></rec>",
        "<rec><i8>1</i9></rec>",
    };
    // Every text goes through both routes into separate records and reports. The parse error's
    // code, line and column must agree as well, including the case where there is none.
    for (const char* xml : cases) {
        SCOPED_TRACE(xml);
        int64_t size = static_cast<int64_t>(std::strlen(xml));
        XmlParseError parsed{}, streamed{};
        Rec a, b;
        fresh(&a);
        fresh(&b);
        LoadReport ra{}, rb{};
        // Stays -1 if the text does not parse, which selects the branch where the streamed load
        // must return 0 and leave its report empty, even if it met a bad value before the syntax
        // error.
        int32_t from_document = -1;
        if (xml_parse(0, xml, size, &parsed))
            from_document = load_record(xml_root(0)->first_child.get(), &a, sizeof a, rec_schema.data(),
                                        rec_layout, &ra);
        int32_t from_stream = load_record(XmlSource{nullptr, xml, size}, &b, sizeof b, rec_schema.data(),
                                          rec_layout, &rb, &streamed);
        EXPECT_EQ(streamed.code, parsed.code);
        EXPECT_EQ(streamed.line, parsed.line);
        EXPECT_EQ(streamed.column, parsed.column);
        if (from_document < 0) {
            EXPECT_EQ(from_stream, 0);
            EXPECT_EQ(rb.count + rb.errors + rb.warnings, 0);
        } else {
            EXPECT_EQ(from_stream, from_document);
            EXPECT_EQ(describe(rb), describe(ra));
            // The places must not go backwards, though several messages may share one, as the
            // warnings for missing members do at their record's start tag.
            for (int32_t i = 1; i < ra.count; ++i) {
                const LoadMessage& p = ra.messages[i - 1];
                const LoadMessage& q = ra.messages[i];
                EXPECT_TRUE(p.line < q.line || (p.line == q.line && p.column <= q.column)) << describe(ra);
            }
        }
        // Compared also when the text failed: both records are then in their start state and have
        // to be written alike.
        EXPECT_EQ(write(&b), write(&a));
        load_report_free(&ra);
        load_report_free(&rb);
        layout_free(&a, rec_layout);
        layout_free(&b, rec_layout);
    }
}

TEST_F(Load, InstanceAttributesAreErrorsWhereTheirNamespaceIsBound) {
    Rec r;
    fresh(&r);
    // Hides the fixture's report of the same name, so the test frees this one itself.
    LoadReport report{};
    EXPECT_EQ(load_record(XmlSource{nullptr, XSI_CASE, static_cast<int64_t>(std::strlen(XSI_CASE))}, &r, sizeof r,
                          rec_schema.data(), rec_layout, &report, nullptr),
              0);
    std::string attributes;
    for (int32_t i = 0; i < report.count; ++i) {
        const LoadMessage& m = report.messages[i];
        // Other messages, such as those for missing members, are left out, so the text below lists
        // the attribute errors alone. The rebound prefix on `inner` and the unbound one on `s`
        // must add nothing to it.
        if (m.problem != LOAD_ATTRIBUTE) continue;
        attributes += std::to_string(m.line) + ":" + std::to_string(m.column) + " " + m.path + ": " + m.text + "\n";
    }
    EXPECT_EQ(attributes,
              "2:1 rec/i8: attribute \"xsi:nil\": the element is not nillable\n"
              "2:53 rec/array/element[2]: attribute \"xsi:type\": the element's type is fixed by its schema\n"
              "3:6 rec/map/element[@key=\"a\"]: attribute \"xsi:schemaLocation\" of the XML Schema instance "
              "namespace is not allowed here\n");
    load_report_free(&report);
    layout_free(&r, rec_layout);
}

// A missing member is found at its record's end but stands at its start, so
// it comes before the problems inside the record; a file loads as its bytes.
TEST_F(Load, MessagesComeInFileOrderAndFilesStreamAsBytes) {
    std::string xml = "<rec>\n <inner>\n  <n>x</n>\n </inner>\n <i8>300</i8>\n</rec>\n";
    ASSERT_EQ(load(xml), 0);
    std::vector<std::string> order;
    for (int32_t i = 0; i < report.count; ++i)
        order.push_back(std::to_string(report.messages[i].line) + ":" + report.messages[i].path);
    ASSERT_GE(order.size(), 4u);
    // `i8` is given, though out of range, so the first member in schema order that counts as
    // missing is `u8`.
    EXPECT_EQ(order[0], "1:rec/u8");  // the warnings for rec, at its start tag
    EXPECT_EQ(order[order.size() - 3], "2:rec/inner/name");
    EXPECT_EQ(order[order.size() - 2], "3:rec/inner/n");
    EXPECT_EQ(order[order.size() - 1], "5:rec/i8");

    std::string path = ::testing::TempDir() + "/stream_load_test.xml";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // More than one piece of the file, so the parser's own buffer is read into.
    std::string big = "<map>";
    for (int i = 0; i < 5000; ++i)
        big += "<element key=\"k" + std::to_string(i) + "\"><name>v" + std::to_string(i) + "</name></element>\n";
    // Repeats a key from near the start as the very last entry, so the load has nearly 5000
    // records in the map when it fails and all of them have to be undone.
    big += "<element key=\"k7\"/></map>";
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    HashMap* from_file = nullptr;
    HashMap* from_bytes = nullptr;
    map_create(sizeof(Inner), TYPE_RECORD, inner_layout, &from_file, 64);
    map_create(sizeof(Inner), TYPE_RECORD, inner_layout, &from_bytes, 64);
    LoadReport rf{}, rb{};
    XmlParseError error{};
    // The result is 0 while the parse error stays 0: the text is proper XML and the failure lies
    // in its contents.
    EXPECT_EQ(load_map(XmlSource{path.c_str(), nullptr, 0}, from_file, inner_schema.data(), &rf, &error), 0);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(load_map(XmlSource{nullptr, big.data(), static_cast<int64_t>(big.size())}, from_bytes,
                       inner_schema.data(), &rb, nullptr),
              0);
    EXPECT_EQ(describe(rf), describe(rb));
    EXPECT_EQ(rf.errors, 1);
    EXPECT_EQ(from_file->element_count, 0);  // the duplicate key undid the load
    // A pipe cannot be read twice for the places; they come as it is read.
    std::string small = "<map>\n <element key=\"a\"><n>x</n></element>\n <element key=\"a\"/></map>";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Qualified because the `write` for records above hides the system call. The text is small
    // enough for the pipe to take it whole before anyone reads, and closing this end afterwards
    // lets the reader see the end of the input.
    ASSERT_EQ(::write(ends[1], small.data(), small.size()), static_cast<ssize_t>(small.size()));
    close(ends[1]);
    LoadReport rp{}, rs{};
    // The map is used again without clearing, as the failed load left it empty. The reading end is
    // closed only after the load, since the path refers to that open descriptor.
    EXPECT_EQ(load_map(XmlSource{("/dev/fd/" + std::to_string(ends[0])).c_str(), nullptr, 0}, from_file,
                       inner_schema.data(), &rp, &error),
              0);
    close(ends[0]);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(load_map(XmlSource{nullptr, small.data(), static_cast<int64_t>(small.size())}, from_bytes,
                       inner_schema.data(), &rs, nullptr),
              0);
    EXPECT_EQ(describe(rp), describe(rs));
    // One error for "x" as a number and one for the repeated key.
    EXPECT_EQ(rp.errors, 2);
    load_report_free(&rp);
    load_report_free(&rs);
    // A file that cannot be opened is told by the error code, not by a message; no report is
    // passed here.
    EXPECT_EQ(load_map(XmlSource{"/nonexistent/x.xml", nullptr, 0}, from_file, nullptr, nullptr, &error), 0);
    EXPECT_EQ(error.code, XML_PARSE_IO);
    load_report_free(&rf);
    load_report_free(&rb);
    map_free(from_file);
    map_free(from_bytes);
    std::remove(path.c_str());
}

// The places of a file's messages come from reading it a second time. A
// file renamed over the name while it was read is another file then, even
// with the same bytes and times: its messages get no place, never another
// file's.
TEST_F(Load, AFileReplacedDuringTheLoadGivesNoPlaces) {
    // Handed through the loader's user pointer, because the callback is a lambda without captures
    // and can reach the test's state in no other way.
    struct Swap {
        std::string path, other;
        LoadTarget target;
        bool rename_first;
    };
    const std::string dir = ::testing::TempDir();
    Rec r;
    fresh(&r);
    Swap swap{dir + "/replaced_during_load.xml", dir + "/replaced_during_load.new",
              LoadTarget{LOAD_RECORD, &r, sizeof r, rec_schema.data(), rec_layout}, false};
    const std::string text = "<rec>\n  <i8>300</i8>\n</rec>";
    // Runs once the first reading has begun, as the loader asks which target the root element
    // belongs to. Renaming at this moment means the open file and the file now under the name
    // differ.
    auto choose = [](void* user, const char16*, int64_t, int64_t, LoadTarget* target) -> int32_t {
        auto* s = static_cast<Swap*>(user);
        if (s->rename_first) std::rename(s->other.c_str(), s->path.c_str());
        *target = s->target;
        return 1;
    };
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "kept");
        // Both files are written anew each time round, with equal contents, as the replaced case
        // uses up the second one.
        for (const std::string* name : {&swap.path, &swap.other}) {
            std::FILE* f = std::fopen(name->c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        struct stat first {};
        ASSERT_EQ(stat(swap.path.c_str(), &first), 0);
        // Copies the access and modification times, so with equal size and bytes only the file's
        // identity tells the two apart.
        const struct timespec times[2] = {first.st_atim, first.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, swap.other.c_str(), times, 0), 0);
        swap.rename_first = replaced;
        LoadReport report{};
        XmlParseError error{};
        EXPECT_EQ(load_chosen(XmlSource{swap.path.c_str(), nullptr, 0}, choose, &swap, &report, &error), 0);
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(report.errors, 1);
        ASSERT_GT(report.count, 0);
        // The out-of-range value is placed by the second reading; the
        // missing members stand at the root, whose place the first gave.
        for (int32_t i = 0; i < report.count; ++i) {
            const LoadMessage& m = report.messages[i];
            if (m.problem == LOAD_RANGE) {
                EXPECT_EQ(m.line, replaced ? 0 : 2);
                EXPECT_EQ(m.column, replaced ? 0 : 7);
            } else {
                EXPECT_EQ(m.line, 1) << m.path;
            }
        }
        load_report_free(&report);
    }
    layout_free(&r, rec_layout);
    std::remove(swap.path.c_str());
    // After the replaced case this name no longer exists and the call simply fails; it matters
    // when the test ends early.
    std::remove(swap.other.c_str());
}

}  // namespace

namespace {

// Schema names are bytes, each one character: a Latin-1 name comes back in
// the report's texts and paths as UTF-8, as everything in a report does.
TEST_F(Load, SchemaNamesInMessagesAreUtf8) {
    // The record owns no memory, so the loads below pass a null layout and nothing has to be freed
    // afterwards.
    struct Latin {
        uint8_t n;
    } latin{};
    // The names hold one Latin-1 byte for the accented letter, while the XML spells it with the
    // two bytes C3 A9. The element can only match if the schema's name is converted and not
    // compared byte for byte.
    static constinit auto latin_schema = schema("r\xE9").scalar<TYPE_UINT8>("\xE9lan", 0).end();
    const std::string xml = "<r\xC3\xA9><x/></r\xC3\xA9>";
    for (int streaming = 0; streaming < 2; ++streaming) {
        SCOPED_TRACE(streaming ? "streaming" : "document");
        load_report_free(&report);
        if (streaming) {
            load_record(XmlSource{nullptr, xml.data(), static_cast<int64_t>(xml.size())}, &latin, sizeof latin,
                        latin_schema.data(), nullptr, &report, nullptr);
        } else {
            ASSERT_NE(xml_parse(0, xml.data(), static_cast<int64_t>(xml.size()), nullptr), nullptr);
            load_record(xml_root(0)->first_child.get(), &latin, sizeof latin, latin_schema.data(), nullptr,
                        &report);
        }
        // Guards the loop: without it the test would pass if no message for a missing member came
        // at all.
        bool missing = false;
        for (int32_t i = 0; i < report.count; ++i) {
            const LoadMessage& m = report.messages[i];
            if (m.problem != LOAD_MISSING) continue;
            missing = true;
            EXPECT_STREQ(m.text, "missing element \"\xC3\xA9lan\"; it keeps its start value");
            EXPECT_STREQ(m.path, "r\xC3\xA9/\xC3\xA9lan");
        }
        EXPECT_TRUE(missing);
    }
    // A top element of another name names the schema's record in UTF-8 too.
    load_report_free(&report);
    const std::string other = "<q/>";
    load_record(XmlSource{nullptr, other.data(), static_cast<int64_t>(other.size())}, &latin, sizeof latin,
                latin_schema.data(), nullptr, &report, nullptr);
    ASSERT_GE(report.count, 1);
    // The name expected comes from the schema and the one found from the text; this covers the
    // first, where the conversion is needed.
    EXPECT_STREQ(report.messages[0].text, "expected \"r\xC3\xA9\", found \"q\"");
}

}  // namespace
