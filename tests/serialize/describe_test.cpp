/*
 * Checks descriptions of records at compile time and at run time. Static assertions test order and
 * coverage, then the schema and layout derived from a description are compared with tables written
 * by hand, and binding is checked to link each schema to those nested in it. The later tests put
 * the tables to use: a record is filled, inserted into document 0, composed as text, loaded back
 * and written again, and the two texts must agree. Equality, copying and release by description
 * are then measured against the same composed text. A schema has to be bound before it is used to
 * insert or load, and a loaded record is started and freed with the same layout.
 */
#include "runtime/serialize/describe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/describe_ops.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "support/layout_text.h"
#include "support/serialize_runtime.h"

namespace {

// The string comes first and the number after it, so the sole owned member lies at offset 0.
struct Tag {
    StringVar name;
    Packed<int64_t> weight;
};
struct Limits {  // owns nothing
    Packed<int32_t> low;
    Packed<int32_t> high;
};
// The number comes first here, which puts the string at offset 8; a layout that took offset 0 for
// granted would fail.
struct Point {
    Packed<double> x;
    StringVar label;
};
// A member of every kind a description takes, packed.
struct Sample {
    int8_t i8;
    uint8_t u8;
    Packed<int16_t> i16;
    Packed<uint16_t> u16;
    Packed<char16_t> c16;
    Packed<int32_t> i32;
    Packed<int64_t> i64;
    Packed<float> f32;
    Packed<double> f64;
    StringVar s;
    // An array of char16_t units is described as one fixed text of 8 bytes, while the array of
    // numbers below it becomes 3 elements of 2 bytes each.
    Packed<char16_t> fixed[4];
    Packed<int16_t> triple[3];
    StringVar names[2];
    Limits limits;
    Point point;
    Point points[2];
    MapCell tags;    // of Tag
    MapCell counts;  // of int64
    MapCell words;   // of strings
    ListCell history;  // of Tag
    ListCell ports;    // of int32
};
// With an alignment of 1 there is no padding, so the members can account for each byte of the
// record; covers_record below depends on it.
static_assert(alignof(Sample) == 1);

inline constexpr auto tag_description =
    describe<Tag>("tag").member<&Tag::name>("name").member<&Tag::weight>("weight");
inline constexpr auto limits_description =
    describe<Limits>("limits").member<&Limits::low>("low").member<&Limits::high>("high");
// The $ is not part of the element name: the member is written as <label>.
inline constexpr auto point_description =
    describe<Point>("point").member<&Point::x>("x").member<&Point::label>("label$");
// The three maps give their bucket argument in three ways: a bare count, a count joined with
// flags, and the ready-made growing setting. The layout test and the flag checks further down
// expect each in its own form.
inline constexpr auto sample_description =
    describe<Sample>("sample")
        .member<&Sample::i8>("i8")
        .member<&Sample::u8>("u8")
        .member<&Sample::i16>("i16")
        .member<&Sample::u16>("u16")
        .member<&Sample::c16>("c16")
        .member<&Sample::i32>("i32")
        .member<&Sample::i64>("i64")
        .member<&Sample::f32>("f32")
        .member<&Sample::f64>("f64")
        .member<&Sample::s>("s")
        .member<&Sample::fixed>("fixed")
        .member<&Sample::triple>("triple")
        .member<&Sample::names>("names")
        .record<&Sample::limits, limits_description>("limits")
        .record<&Sample::point, point_description>("point")
        .record<&Sample::points, point_description>("points")
        .map<&Sample::tags, tag_description>("tags", 16)
        .map<&Sample::counts, Packed<int64_t>>("counts", layout_map_buckets(16, MAP_NOCASE))
        .map<&Sample::words, StringVar>("words", MAP_GROWING)
        .list<&Sample::history, tag_description>("history")
        .list<&Sample::ports, Packed<int32_t>>("ports");
// Holds only while each member of Sample is described; a member added to the record but not here
// stops the build at this line.
static_assert(sample_description.covers_record());

// A record with the compiler's own alignment: offsets are not sums of sizes.
struct Plain {
    // One byte followed by a member aligned to 8, so where int64_t has that alignment the count
    // stands at offset 8 and not 1.
    int8_t flag;
    int64_t count;
    double ratio;
    char16_t code;
    StringVar name;
};
inline constexpr auto plain_description = describe<Plain>("plain")
                                               .member<&Plain::flag>("flag")
                                               .member<&Plain::count>("count")
                                               .member<&Plain::ratio>("ratio")
                                               .member<&Plain::code>("code")
                                               .member<&Plain::name>("name");
// The padding after flag belongs to no member, so the bytes are not covered although the order is
// right.
static_assert(!plain_description.covers_record() && plain_description.ordered);
// Naming every member is the weaker demand: it allows for padding, so Plain meets it where it
// fails the byte-for-byte one.
static_assert(sample_description.names_every_member() && plain_description.names_every_member());
// A record whose own members are all described, holding one that is not.
struct HalfLimits {
    Limits limits;
};
// Describes 4 of the 8 bytes of Limits. The holder below names its one member, yet the answer must
// be no, so the question has to go down into nested descriptions.
inline constexpr auto low_only = describe<Limits>("l").member<&Limits::low>("low");
static_assert(!describe<HalfLimits>("h").record<&HalfLimits::limits, low_only>("limits").names_every_member());
static_assert(describe<HalfLimits>("h").record<&HalfLimits::limits, limits_description>("limits")
                  .names_every_member());
// The gap left by count, from the end of flag at 1 to ratio at 16, is wider than alignment alone
// explains, since 8 would already do for a double.
static_assert(!describe<Plain>("p").member<&Plain::flag>("flag").member<&Plain::ratio>("ratio")
                   .names_every_member());
// A member missing at the end shows in the size: code ends at 26, which rounds up to 32, while
// Plain takes 40 with its name.
static_assert(!describe<Plain>("p")
                   .member<&Plain::flag>("flag")
                   .member<&Plain::count>("count")
                   .member<&Plain::ratio>("ratio")
                   .member<&Plain::code>("code")
                   .names_every_member());

// Order and coverage as the descriptions see them.
static_assert(!describe<Limits>("l").member<&Limits::high>("high").member<&Limits::low>("low")
                   .ordered);
static_assert(!describe<Limits>("l").member<&Limits::low>("low").covers_record());
// The sizes add up to 12 for a record of 8 bytes, so coverage cannot be a mere sum that is large
// enough; a member given twice spoils it.
static_assert(!describe<Limits>("l")
                   .member<&Limits::low>("low")
                   .member<&Limits::low>("again")
                   .member<&Limits::high>("high")
                   .covers_record());

// The same record by hand, with offsetof and explicit TypeCodes.
constexpr auto sample_by_hand =
    schema("sample")
        .scalar<TYPE_INT8>("i8", offsetof(Sample, i8))
        .scalar<TYPE_UINT8>("u8", offsetof(Sample, u8))
        .scalar<TYPE_INT16>("i16", offsetof(Sample, i16))
        .scalar<TYPE_UINT16>("u16", offsetof(Sample, u16))
        .scalar<TYPE_CHAR16>("c16", offsetof(Sample, c16))
        .scalar<TYPE_INT32>("i32", offsetof(Sample, i32))
        .scalar<TYPE_INT64_B>("i64", offsetof(Sample, i64))
        .scalar<TYPE_FLOAT32>("f32", offsetof(Sample, f32))
        .scalar<TYPE_FLOAT64>("f64", offsetof(Sample, f64))
        .string("s", offsetof(Sample, s))
        .scalar<TYPE_FIXED_TEXT>("fixed", offsetof(Sample, fixed), 8)
        .fixed_array<TYPE_INT16>("triple", offsetof(Sample, triple), 3, 2)
        .fixed_array<TYPE_STRING>("names", offsetof(Sample, names), 2, 8)
        .record("limits", offsetof(Sample, limits))
        .record("point", offsetof(Sample, point))
        .fixed_array<TYPE_RECORD>("points", offsetof(Sample, points), 2, sizeof(Point))
        .map<TYPE_RECORD>("tags", offsetof(Sample, tags))
        .map<TYPE_INT64_B>("counts", offsetof(Sample, counts))
        .map<TYPE_STRING>("words", offsetof(Sample, words))
        .list<TYPE_RECORD>("history", offsetof(Sample, history))
        .list<TYPE_INT32>("ports", offsetof(Sample, ports))
        .end();

// Lists what has to be freed, so the weight does not appear: the single entry is the offset of the
// string.
constexpr LayoutWord tag_by_hand[] = {0, LAYOUT_END};
constexpr LayoutWord point_by_hand[] = {8, LAYOUT_END};
// The value of such a map is the string itself, so it lies at offset 0 of the element.
constexpr LayoutWord string_by_hand[] = {0, LAYOUT_END};
// A bare number is the offset of a string, so the array of two names gives two entries 8 bytes
// apart. A marker word opens an entry with more parts. For a map these are offset, element size,
// type, element layout, and one word with the flags in the upper 32 bits and the bucket count in
// the lower. The limits own nothing and have no entry, and a null element layout says the same of
// numbers.
constexpr LayoutWord sample_layout_by_hand[] = {
    int64_t{offsetof(Sample, s)},
    int64_t{offsetof(Sample, names)},
    int64_t{offsetof(Sample, names) + 8},
    LAYOUT_RECORD, int64_t{offsetof(Sample, point)}, int64_t{sizeof(Point)}, point_by_hand,
    LAYOUT_RECORDS, 2, int64_t{offsetof(Sample, points)}, int64_t{sizeof(Point)}, point_by_hand,
    LAYOUT_MAP, int64_t{offsetof(Sample, tags)}, int64_t{sizeof(Tag)}, TYPE_RECORD, tag_by_hand, 16,
    LAYOUT_MAP, int64_t{offsetof(Sample, counts)}, 8, TYPE_INT64_B, nullptr,
        (int64_t{MAP_NOCASE} << 32) | 16,
    LAYOUT_MAP, int64_t{offsetof(Sample, words)}, 8, TYPE_STRING, string_by_hand,
        (int64_t{MAP_GROW} << 32) | DESCRIBE_MAP_BUCKETS,
    LAYOUT_LIST, int64_t{offsetof(Sample, history)}, int64_t{sizeof(Tag)}, tag_by_hand, TYPE_RECORD,
    LAYOUT_LIST, int64_t{offsetof(Sample, ports)}, 4, nullptr, TYPE_INT32,
    LAYOUT_END};
static_assert(layout_is_valid(sample_layout_by_hand));

TEST(Describe, SchemaAndLayoutAreThoseWrittenByHand) {
    EXPECT_EQ(sample_description.schema.end(), sample_by_hand);
    // Compared as text, because the nested tables of the two sides are separate arrays: their
    // addresses differ even when their content agrees.
    EXPECT_EQ(layout_text(describe_layout<sample_description>), layout_text(sample_layout_by_hand));
    // A record that owns nothing has an empty table and no entry in its holder's.
    EXPECT_EQ(layout_text(describe_layout<limits_description>), "[END]");

    constexpr auto plain_by_hand = schema("plain")
                                       .scalar<TYPE_INT8>("flag", offsetof(Plain, flag))
                                       .scalar<TYPE_INT64_B>("count", offsetof(Plain, count))
                                       .scalar<TYPE_FLOAT64>("ratio", offsetof(Plain, ratio))
                                       .scalar<TYPE_CHAR16>("code", offsetof(Plain, code))
                                       .string("name", offsetof(Plain, name))
                                       .end();
    EXPECT_EQ(plain_description.schema.end(), plain_by_hand);
}

// The nested reference of the first member called `name`, and the layout
// reference of the schema it names.
struct Nested {
    const RecordSchema* schema;
    uint64_t layout_ref;
};
// Gives null and 0 both for a member without a nested schema and for a name that is not found, so
// a misspelt name in the table below fails only in the rows that expect a schema.
Nested nested_of(const RecordSchema* schema, const char* name) {
    SchemaCursor c;
    // No record is passed, as the walk needs nothing but the schema.
    schema_begin(&c, nullptr, schema);
    while (schema_next(&c)) {
        if (std::strcmp(c.member_name, name) != 0) continue;
        if (c.nested == nullptr) return {nullptr, 0};
        // A second cursor, opened on the nested schema and never advanced: beginning is enough to
        // make its layout reference readable.
        SchemaCursor inner;
        schema_begin(&inner, nullptr, c.nested);
        return {c.nested, inner.layout_ref};
    }
    return {nullptr, 0};
}

// Brings a pointer to the integer form in which a schema keeps its layout reference.
uint64_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Describe, BindingReachesEveryNestedSchema) {
    // Comes before anything is read, since the references checked below are addresses that the
    // binding puts in.
    describe_bind<sample_description>();
    const RecordSchema* sample = describe_schema<sample_description>.data();
    SchemaCursor c;
    schema_begin(&c, nullptr, sample);
    EXPECT_EQ(c.layout_ref, address(describe_layout<sample_description>));

    const RecordSchema* point = describe_schema<point_description>.data();
    const RecordSchema* tag = describe_schema<tag_description>.data();
    // Strings of a record held inline are reached through the layout of its holder, so the point
    // has no reference of its own. Elements of maps and lists are made one at a time while loading
    // and need the layout of their own type.
    const struct {
        const char* member;
        const RecordSchema* schema;
        uint64_t layout_ref;  // inline records keep 0; map elements get theirs
    } cases[] = {
        {"limits", describe_schema<limits_description>.data(), 0},
        {"point", point, 0},
        {"points", point, 0},
        {"tags", tag, address(describe_layout<tag_description>)},
        {"counts", nullptr, 0},
        {"history", tag, address(describe_layout<tag_description>)},
        {"i64", nullptr, 0},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.member);
        const Nested n = nested_of(sample, e.member);
        EXPECT_EQ(n.schema, e.schema);
        EXPECT_EQ(n.layout_ref, e.layout_ref);
    }
    // The binding passes the check against the record's layout and size.
    SchemaCheck check{};
    // The layout and the size are handed in separately, so this also tests that they fit the
    // schema. The member may be null when no single one is to blame, hence the guard in the
    // message.
    EXPECT_EQ(schema_check(sample, describe_layout<sample_description>, sizeof(Sample), &check), 1)
        << schema_fault_text(check.fault) << " " << (check.member ? check.member : "");
    describe_bind<plain_description>();
    EXPECT_EQ(schema_check(describe_schema<plain_description>.data(),
                           describe_layout<plain_description>, sizeof(Plain), &check),
              1)
        << schema_fault_text(check.fault) << " " << (check.member ? check.member : "");
    // Binding again changes nothing.
    const auto before = describe_schema<sample_description>;
    describe_bind<sample_description>();
    EXPECT_EQ(describe_schema<sample_description>, before);
}

class DescribeRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_serialize_runtime(); }
    // The documents outlive single tests, because the writing helper leaves the last one in place
    // for the loader.
    static void TearDownTestSuite() { xml_free_all(); }
};

// `record` inserted into a new document 0 and composed; the document stays.
template <const auto& D>
std::string write(const void* record) {
    // The insertion follows the references from one schema to the next, so the binding comes
    // first.
    describe_bind<D>();
    xml_free_document(0);
    if (xml_create_document(0) == nullptr) return "(no document)";
    insert_record(xml_root(0), record, describe_schema<D>.data());
    // Pushing and popping at once gives the offset of the free top of the workspace. The composer
    // writes its text there, the text is converted, and the truncation afterwards gives the space
    // back; converting after the truncation would read released space.
    ws_push();
    const int32_t at = ws_pop();
    xml_compose_with_flags(0, COMPOSE_NO_DECLARATION, at);
    char* utf8 = t16_to_utf8_alloc(ws_address(at));
    std::string text = utf8 ? utf8 : "(no text)";
    text_free(utf8);
    ws_truncate(at);
    return text;
}

// Writes `original`, loads the element into a fresh record and writes that
// again: both texts must be the same, with no problem reported.
template <const auto& D, class R>
void expect_round_trip(const R& original) {
    // Also leaves document 0 filled with the element that is loaded below. The second write
    // replaces that document, so the load has to come between the two.
    const std::string first = write<D>(&original);
    R loaded;
    // The numbers start at zero and the containers are then made by the layout; without the
    // clearing, a member that the loader missed would hold stray bytes.
    std::memset(&loaded, 0, sizeof loaded);
    layout_init(&loaded, describe_layout<D>);
    LoadReport report{};
    EXPECT_EQ(load_record(xml_root(0)->first_child.get(), &loaded, sizeof loaded,
                          describe_schema<D>.data(), describe_layout<D>, &report),
              1);
    // The first message is read only when there is one.
    EXPECT_EQ(report.errors + report.warnings, 0) << (report.count ? report.messages[0].text : "");
    load_report_free(&report);
    EXPECT_EQ(write<D>(&loaded), first);
    layout_free(&loaded, describe_layout<D>);
}

// Every member kind of Sample given a value; the maps get keys k1, k2, k3.
// False when an element could not be added.
bool fill_sample(Sample* s) {
    // The integers sit at the ends of their ranges, where a wrong width or sign shows. The
    // fractions are exact in binary, so their text does not depend on rounding.
    s->i8 = -128;
    s->u8 = 255;
    s->i16 = -32768;
    s->u16 = 65535;
    s->c16 = u'A';
    s->i32 = INT32_MIN;
    s->i64 = INT64_MIN;
    s->f32 = -0.125f;
    s->f64 = 2.5;
    // Holds the characters that have to be escaped in XML.
    t16_assign(&s->s, u"a < b & \"c\"");
    // Two of the four units stay zero, so the text ends after "ab". In the same way the middle
    // number below and the first of the names are left unset, to cover gaps in arrays.
    s->fixed[0] = u'a';
    s->fixed[1] = u'b';
    s->triple[0] = 1;
    s->triple[2] = -1;
    t16_assign(&s->names[1], u"second");
    s->limits.low = -5;
    s->limits.high = 5;
    s->point.x = 0.5;
    t16_assign(&s->point.label, u"here");
    t16_assign(&s->points[1].label, u"there");
    for (const char16* key : {u"k1", u"k2", u"k3"}) {
        auto* t = static_cast<Tag*>(map_add(s->tags.get(), key, MAP_ADD_NEW));
        if (!t) return false;
        t16_assign(&t->name, key);
        // The second unit of the key is its digit: '1' is 49, so k1 has weight 49, count -49 and
        // port 8049.
        t->weight = key[1];
        // The values of this map are bare numbers in the element, which need not be aligned, so
        // they are stored through a helper and not through an int64_t pointer.
        store_unaligned<int64_t>(map_add(s->counts.get(), key, MAP_ADD_NEW), -key[1]);
        t16_assign(static_cast<StringVar*>(map_add(s->words.get(), key, MAP_ADD_NEW)), u"word");
        auto* h = static_cast<Tag*>(list_add(s->history.list.get()));
        if (!h) return false;
        t16_assign(&h->name, key);
        store_unaligned<int32_t>(list_add(s->ports.list.get()), 8000 + key[1]);
    }
    return true;
}

TEST_F(DescribeRoundTrip, EveryMemberKindComesBack) {
    Sample s;
    std::memset(&s, 0, sizeof s);
    layout_init(&s, describe_layout<sample_description>);
    ASSERT_TRUE(fill_sample(&s));
    // The maps are made as described: counts fold case, words grow.
    EXPECT_EQ(s.tags.get()->flags & (MAP_NOCASE | MAP_GROW), 0u);
    EXPECT_EQ(s.counts.get()->flags & (MAP_NOCASE | MAP_GROW), MAP_NOCASE);
    EXPECT_EQ(s.counts.get()->bucket_count, 16);
    // The key was added as k2; the lookup succeeds because this map was described with MAP_NOCASE.
    EXPECT_NE(map_find(s.counts.get(), u"K2"), nullptr);
    EXPECT_EQ(s.words.get()->flags & (MAP_NOCASE | MAP_GROW), MAP_GROW);
    for (int i = 0; i < 500; ++i) {
        // Two letters after the w, the second changing after 26 keys, give 500 distinct keys from
        // "waa" to "wft".
        const std::u16string key = u"w" + std::u16string(1, char16(u'a' + i % 26)) + char16(u'a' + i / 26);
        t16_assign(static_cast<StringVar*>(map_get_or_add(s.words.get(), key.c_str())), key.c_str());
    }
    // The 500 keys and the 3 from the filling make 503 entries, which the map has grown to 512
    // buckets to hold.
    EXPECT_EQ(s.words.get()->bucket_count, 512);
    const std::string text = write<sample_description>(&s);
    // A few fragments are checked by hand, since a round trip alone would also pass if writer and
    // loader shared the same mistake.
    for (const char* part : {"<label>here</label>", "<element key=\"k2\"><name>k2</name>",
                             "<high>5</high>", "<fixed>ab</fixed>", "<f32>-0.125</f32>",
                             "<ports><element>8049</element>"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    expect_round_trip<sample_description>(s);
    layout_free(&s, describe_layout<sample_description>);

    // Has no containers, so clearing it is enough to start it; that is also why releasing its one
    // string at the end frees all it owns.
    Plain p{};
    p.flag = 1;
    p.count = -7;
    p.ratio = 0.25;
    p.code = u'z';
    t16_assign(&p.name, u"plain");
    // A single char16_t is written as its number, so 'z' becomes 122, while the array of such
    // units above is written as text.
    EXPECT_EQ(write<plain_description>(&p),
              "<plain><flag>1</flag><count>-7</count><ratio>0.25</ratio><code>122</code>"
              "<name>plain</name></plain>");
    expect_round_trip<plain_description>(p);
    t16_release(p.name.get());
}

// describe_equal against the composed texts: a record and its copy are
// equal and write the same; each change to one member kind makes them
// unequal and writes differently, except where the written form cannot see
// it (a null string and the empty one, units after a fixed text's NUL).
TEST_F(DescribeRoundTrip, EqualityCopyAndLifetimeFromTheDescription) {
    DescribedRecord<sample_description> original;
    ASSERT_TRUE(fill_sample(original.get()));
    struct Case {
        const char* name;
        void (*change)(Sample*);
        // Serves two checks: the answer of describe_equal, and whether the two records compose to
        // the same text.
        bool still_equal;
    };
    // In the true rows after the first something does change in memory: a null string becomes an
    // empty one, or a unit behind the terminating NUL is set. The row for a map key adds k4 with
    // no value, so the maps differ in size, and the row for scalars finds k1 by K1.
    const Case cases[] = {
        {"nothing", [](Sample*) {}, true},
        {"int8", [](Sample* s) { s->i8 = 0; }, false},
        {"uint8", [](Sample* s) { s->u8 = 254; }, false},
        {"int16", [](Sample* s) { s->i16 = 1; }, false},
        {"uint16", [](Sample* s) { s->u16 = 1; }, false},
        {"char16", [](Sample* s) { s->c16 = u'B'; }, false},
        {"int32", [](Sample* s) { s->i32 = 0; }, false},
        {"int64", [](Sample* s) { s->i64 = 0; }, false},
        {"float", [](Sample* s) { s->f32 = 0.125f; }, false},
        {"double", [](Sample* s) { s->f64 = 2.25; }, false},
        {"string unit", [](Sample* s) { t16_assign(&s->s, u"a < b & \"C\""); }, false},
        {"string shorter", [](Sample* s) { t16_assign(&s->s, u"a < b"); }, false},
        {"empty string for null", [](Sample* s) { t16_assign(&s->names[0], u""); }, true},
        {"fixed text", [](Sample* s) { s->fixed[1] = u'c'; }, false},
        {"fixed text after its NUL", [](Sample* s) { s->fixed[3] = u'z'; }, true},
        {"fixed array", [](Sample* s) { s->triple[1] = 7; }, false},
        {"string array", [](Sample* s) { t16_assign(&s->names[1], u"other"); }, false},
        {"nested record", [](Sample* s) { s->limits.high = 6; }, false},
        {"nested record's string", [](Sample* s) { t16_assign(&s->point.label, u"Here"); }, false},
        {"array of records", [](Sample* s) { s->points[1].x = 1; }, false},
        {"map value", [](Sample* s) { static_cast<Tag*>(map_find(s->tags.get(), u"k2"))->weight = 0; }, false},
        {"map key", [](Sample* s) { map_add(s->words.get(), u"k4", MAP_ADD_REPLACE); }, false},
        {"map of scalars", [](Sample* s) { store_unaligned<int64_t>(map_find(s->counts.get(), u"K1"), 0); }, false},
        {"list element", [](Sample* s) {
             auto* first = static_cast<Tag*>(static_cast<void*>(list_first_element(s->history.list.get())));
             t16_assign(&first->name, u"k3");
         }, false},
        {"list of scalars", [](Sample* s) { store_unaligned<int32_t>(list_add(s->ports.list.get()), 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps the changes apart. A copy that shared a string or a
        // container with the original would change both, and the rows that expect a difference
        // would fail.
        DescribedRecord<sample_description> copy;
        ASSERT_TRUE((describe_copy<sample_description>(copy.get(), *original)));
        EXPECT_TRUE((describe_equal<sample_description>(*copy, *original)));
        c.change(copy.get());
        EXPECT_EQ((describe_equal<sample_description>(*copy, *original)), c.still_equal);
        // Asked both ways round, because an entry that only one side has, such as k4, must be
        // noticed from either side.
        EXPECT_EQ((describe_equal<sample_description>(*original, *copy)), c.still_equal);
        EXPECT_EQ(write<sample_description>(copy.get()) == write<sample_description>(original.get()),
                  c.still_equal);
    }

    // Maps compare by key, whatever the order their entries were added in;
    // a map without case finds its keys so.
    DescribedRecord<sample_description> reordered;
    ASSERT_TRUE((describe_copy<sample_description>(reordered.get(), *original)));
    // Emptied and not rebuilt, so the maps keep their flags and the capital keys below still match
    // the small ones.
    map_clear(reordered->tags.get());
    map_clear(reordered->counts.get());
    for (const char16* key : {u"k3", u"k1", u"k2"}) {
        auto* t = static_cast<Tag*>(map_add(reordered->tags.get(), key, MAP_ADD_NEW));
        ASSERT_NE(t, nullptr);
        t16_assign(&t->name, key);
        t->weight = key[1];
    }
    // The digit is the same under the capital letter, so K3 gets -51 just as k3 did.
    for (const char16* key : {u"K3", u"K1", u"K2"})
        store_unaligned<int64_t>(map_add(reordered->counts.get(), key, MAP_ADD_NEW), -key[1]);
    EXPECT_TRUE((describe_equal<sample_description>(*reordered, *original)));

    // Released and started again: equal to a record never filled.
    describe_free<sample_description>(reordered.get());
    // The release has to come first and the new start after it; the record is compared next and
    // freed once more by its destructor, and both need it in its started state.
    describe_init<sample_description>(reordered.get());
    DescribedRecord<sample_description> empty;
    EXPECT_TRUE((describe_equal<sample_description>(*reordered, *empty)));
    // Guards the check before it: an equality that always said yes would pass there and fail here.
    EXPECT_FALSE((describe_equal<sample_description>(*reordered, *original)));
}

}  // namespace
