/*
 * Checks the packed byte descriptors that say where a record's members lie: the bytes the builder
 * writes, the cursor that walks them, the references bound into them later, and the checks of a
 * schema against a record size and a layout. Most walking tests flatten the cursor's steps into
 * Member rows with walk and compare them through expect_members. Binding writes an address into
 * the descriptor's own bytes, so the tests that bind the shared headerfield schema work on a copy.
 * The two schemas that refer to themselves are bound in place, before the table of faults is run.
 */
#include "runtime/serialize/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/containers/layout.h"
#include "support/headerfield_schema.h"

namespace {

// The descriptor byte by byte, references still 0.
const char headerfield_bytes[] =
    "http_headerfield\0"
    "\0"
    "\0\0\0\0\0\0\0\0"
    "\x08\x00\x00\x00\x00" "Fieldname\0"
    "\x08\x08\x00\x00\x00" "Fieldcontent\0"
    "\x15\x10\x00\x00\x00" "Fieldcontent_type\0"
    "\x15\x18\x00\x00\x00" "Fieldcontent_proc\0"
    "\x16\x07\x20\x00\x00\x00" "Field_proc_parameters\0" "\0\0\0\0\0\0\0\0"
    "\xFF";

// What the cursor reported for one entry. The name is copied into a std::string, so a row does not
// depend on the cursor after it has moved on.
struct Member {
    // The type is the code without its flag bit. A scalar entry opening with 0x88 is therefore
    // reported as type 8 with flag 0x80.
    uint8_t kind, type, flag;
    int32_t offset;
    std::string name;
};

// The record may be null because the fields kept here, offset included, describe the entry and not
// an address. A walk ends at the first 0 from schema_next.
std::vector<Member> walk(const RecordSchema* schema, const void* record = nullptr) {
    std::vector<Member> out;
    SchemaCursor c;
    schema_begin(&c, record, schema);
    while (schema_next(&c)) out.push_back({c.kind, c.type, c.flag, c.offset, c.member_name});
    return out;
}

// Reads eight bytes with the lowest first, going from the last byte down. The bytes 34 12 followed
// by six zeros give 0x1234. Reading byte by byte matters because the references lie at unaligned
// places such as 0x85.
uint64_t le64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

void expect_members(const std::vector<Member>& got, const std::vector<Member>& want) {
    // A different count ends the comparison here, since the loop below indexes both vectors by the
    // length of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].flag, want[i].flag);
        EXPECT_EQ(got[i].offset, want[i].offset);
        EXPECT_EQ(got[i].name, want[i].name);
    }
}

// The rows match the descriptor bytes above: 0x15 is code 21, and the last entry opens with 0x16
// for the map and then 7 for what the map holds, so its type is the element's code.
const std::vector<Member> headerfield_members = {
    {MEMBER_SCALAR, 8, 0, 0, "Fieldname"},
    {MEMBER_SCALAR, 8, 0, 8, "Fieldcontent"},
    {MEMBER_SCALAR, 21, 0, 16, "Fieldcontent_type"},
    {MEMBER_SCALAR, 21, 0, 24, "Fieldcontent_proc"},
    {MEMBER_MAP, 7, 0, 32, "Field_proc_parameters"},
};

TEST(Schema, HeaderfieldDescriptorBytesBindingAndWalk) {
    // The header takes 17 + 1 + 8 = 26 bytes for the two names and the layout reference. The
    // entries take 15, 18, 23, 23 and 28, the last one's reference takes 8 and the end mark 1,
    // which makes 142.
    static_assert(sizeof headerfield_schema == 142);
    // The string literal adds a terminator that is not part of the descriptor, hence the 1 taken
    // off.
    static_assert(sizeof headerfield_bytes - 1 == 142);
    // Walk once unbound, then bound: the references change nothing else.
    auto fresh = headerfield_schema;
    EXPECT_EQ(std::memcmp(fresh.data(), headerfield_bytes, 142), 0);
    expect_members(walk(fresh.data()), headerfield_members);

    // Only the address of this array is compared below; its words play no part in the expected
    // results.
    static const int64_t layout[] = {0, 8, -1};
    schema_bind_layout(fresh.data(), layout);
    // The slot is a byte offset from the start of the descriptor: 26 for the header and 15 + 18 +
    // 23 + 23 + 28 for the entries up to the end of the last name give 133, or 0x85.
    EXPECT_EQ(schema_nested_slot(fresh.data(), "Field_proc_parameters"), 0x85);
    EXPECT_EQ(schema_bind_nested(fresh.data(), "Field_proc_parameters", params_schema.data()), 1);
    // The layout reference follows the 17 bytes of the record name and the single byte of the
    // empty second name, so it starts at 18, or 0x12.
    EXPECT_EQ(le64(fresh.data() + 0x12), reinterpret_cast<uintptr_t>(layout));
    EXPECT_EQ(le64(fresh.data() + 0x85), reinterpret_cast<uintptr_t>(params_schema.data()));
    // Nothing but the two references moved.
    EXPECT_EQ(std::memcmp(fresh.data(), headerfield_bytes, 0x12), 0);
    // Starts just behind the eight bytes of the layout reference and stops just before the nested
    // one, so the range covers all the bytes between the two.
    EXPECT_EQ(std::memcmp(fresh.data() + 0x1A, headerfield_bytes + 0x1A, 0x85 - 0x1A), 0);
    EXPECT_EQ(fresh[0x8D], SCHEMA_END);

    expect_members(walk(fresh.data()), headerfield_members);

    SchemaCursor c;
    schema_begin(&c, nullptr, fresh.data());
    // The header fields are filled by schema_begin, so they can be read before the first
    // schema_next.
    EXPECT_STREQ(c.record_name, "http_headerfield");
    EXPECT_STREQ(c.second_name, "");
    EXPECT_EQ(c.layout_ref, reinterpret_cast<uintptr_t>(layout));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(schema_next(&c), 1);
        // The cursor has to report null for members without a reference, and the bound address for
        // the fifth member only.
        EXPECT_EQ(c.nested, i == 4 ? params_schema.data() : nullptr);
    }
    // After the last member the cursor stands on the end mark. Further calls answer 0 and must not
    // move it, otherwise a repeated call would run on into whatever lies behind the descriptor.
    const uint8_t* end = c.next;
    EXPECT_EQ(end, fresh.data() + 0x8D);
    EXPECT_EQ(schema_next(&c), 0);
    EXPECT_EQ(schema_next(&c), 0);
    EXPECT_EQ(c.next, end);
}

TEST(Schema, BindingAnUnknownMemberChangesNothing) {
    auto copy = headerfield_schema;
    // Only TypeCode-7 members carry a reference.
    EXPECT_EQ(schema_bind_nested(copy.data(), "Fieldname", params_schema.data()), 0);
    EXPECT_EQ(schema_bind_nested(copy.data(), "Missing", params_schema.data()), 0);
    // A slot is a byte offset, so a missing member is told by -1, while the bind calls answer 0.
    EXPECT_EQ(schema_nested_slot(copy.data(), "Missing"), -1);
    EXPECT_EQ(std::memcmp(copy.data(), headerfield_schema.data(), copy.size()), 0);
    // Both bind functions accept a null schema and leave it at that.
    EXPECT_EQ(schema_bind_nested(nullptr, "x", nullptr), 0);
    schema_bind_layout(nullptr, nullptr);
}

TEST(Schema, EmptySchemaYieldsNothingAgainAndAgain) {
    constinit static auto empty = schema("empty").end();
    // Six bytes for "empty" and its terminator, one for the empty second name, eight for the
    // layout reference and one for the end mark.
    static_assert(sizeof empty == 6 + 1 + 8 + 1);
    SchemaCursor c;
    schema_begin(&c, nullptr, empty.data());
    EXPECT_STREQ(c.record_name, "empty");
    EXPECT_EQ(c.layout_ref, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(schema_next(&c), 0);

    // A null schema walks as an empty one.
    schema_begin(&c, nullptr, nullptr);
    EXPECT_EQ(schema_next(&c), 0);
    EXPECT_EQ(schema_next(nullptr), 0);
}

TEST(Schema, SecondNameIsSkipped) {
    // If the header were measured without "alias", its letters would be taken for the layout
    // reference and the first entries, and the member at offset 3 would not be found.
    constinit static auto named = schema("rec", "alias").scalar<TYPE_INT8>("a", 3).end();
    SchemaCursor c;
    schema_begin(&c, nullptr, named.data());
    EXPECT_STREQ(c.second_name, "alias");
    expect_members(walk(named.data()), {{MEMBER_SCALAR, 1, 0, 3, "a"}});
}

// Every entry form, with the extras that follow some names.
TEST(Schema, EntryFormsAndExtras) {
    // Names are kept as written, with their * and $. The offsets serve only to tell the members
    // apart and to place some at odd addresses. A walk does not check storage, so they need not
    // describe a usable record.
    constinit static auto forms =
        schema("forms")
            .scalar<TYPE_STRING | TYPE_FLAG_POINTER>("ptr$", 0)      // no size after the name
            .scalar<TYPE_FIXED_TEXT>("*fixed", 8, 12)                // i32 size follows
            .scalar<TYPE_FIXED_TEXT | TYPE_FLAG_POINTER>("fixedp", 20)  // nothing follows
            .scalar<TYPE_LIST | TYPE_FLAG_POINTER>("listp", 28)      // 0x8E: a scalar
            .scalar<TYPE_INT8>("byte", 32)
            .scalar<TYPE_INT64_B>("wide", 33)                        // adjacent, odd offset
            .fixed_array<TYPE_INT16>("pairs", 41, 3, 2)
            .fixed_array<TYPE_FIXED_TEXT>("names", 47, 2, 6, 6)
            .list<TYPE_RECORD>("items", 59)
            .array<TYPE_INT32>("grid", 75)
            .record("inner", 83)
            .end();
    // The pointer flag changes the form as well as the flag column: TYPE_LIST with the flag is a
    // scalar of type 14, while the real list below is MEMBER_LIST and reports the code of its
    // elements, 7.
    const std::vector<Member> want = {
        {MEMBER_SCALAR, 8, 0x80, 0, "ptr$"},
        {MEMBER_SCALAR, 10, 0, 8, "*fixed"},
        {MEMBER_SCALAR, 10, 0x80, 20, "fixedp"},
        {MEMBER_SCALAR, 14, 0x80, 28, "listp"},
        {MEMBER_SCALAR, 1, 0, 32, "byte"},
        {MEMBER_SCALAR, 21, 0, 33, "wide"},
        {MEMBER_FIXED_ARRAY, 3, 0, 41, "pairs"},
        {MEMBER_FIXED_ARRAY, 10, 0, 47, "names"},
        {MEMBER_LIST, 7, 0, 59, "items"},
        {MEMBER_ARRAY, 5, 0, 75, "grid"},
        {MEMBER_SCALAR, 7, 0, 83, "inner"},
    };
    uint8_t record[100] = {};
    expect_members(walk(forms.data(), record), want);

    SchemaCursor c;
    // With a record given, the cursor also offers each member's address, which is the record's
    // start plus the offset.
    schema_begin(&c, record, forms.data());
    schema_next(&c);  // ptr$
    EXPECT_EQ(c.address, record);
    schema_next(&c);  // *fixed
    EXPECT_EQ(c.text_size, 12);
    schema_next(&c);  // fixedp: the earlier size stays
    // An address member of fixed text has no size in its entry, so text_size still holds the 12 of
    // the member before. A reader must look at the flag before it uses text_size.
    EXPECT_EQ(c.text_size, 12);
    schema_next(&c);
    schema_next(&c);  // byte
    EXPECT_EQ(c.address, record + 32);
    schema_next(&c);  // wide
    EXPECT_EQ(c.address, record + 33);
    schema_next(&c);  // pairs
    // Three elements, each two bytes after the one before.
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.element_size, 2);
    schema_next(&c);  // names
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.element_size, 6);
    // The row of fixed texts brings a size of its own, which replaces the 12 left by *fixed.
    EXPECT_EQ(c.text_size, 6);
    schema_next(&c);  // items: a list of records carries a reference
    // The entry has room for a reference, but nothing was bound. The slot therefore exists while
    // the cursor reports null.
    EXPECT_EQ(c.nested, nullptr);
    EXPECT_GE(schema_nested_slot(forms.data(), "items"), 0);
    schema_next(&c);  // grid
    schema_next(&c);  // inner
    EXPECT_EQ(c.address, record + 83);
    EXPECT_EQ(schema_next(&c), 0);
}

// The forms the headerfield descriptor does not show, byte for byte.
TEST(Schema, BuilderWritesEachEntryForm) {
    constexpr auto built = schema("r")
                               .fixed_array<TYPE_INT16>("f", 2, 3, 4)
                               .list<TYPE_INT8>("l", 0x102)
                               .array<TYPE_INT32>("a", 9)
                               .scalar<TYPE_FIXED_TEXT>("t", 5, 6)
                               .record("n", 7)
                               .end();
    // Numbers are four bytes, lowest first: the offset 0x102 of "l" shows as 2, 1, 0, 0. A fixed
    // array puts offset, count and step before its name, an array has one extra byte after its
    // element code, a fixed text has its size behind the name, and a record has eight zero bytes
    // there for the reference.
    const uint8_t want[] = {'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0xFE, 3, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 'f', 0,
                            14, 1, 2, 1, 0, 0, 'l', 0,
                            15, 5, 0, 9, 0, 0, 0, 'a', 0,
                            10, 5, 0, 0, 0, 't', 0, 6, 0, 0, 0,
                            7, 7, 0, 0, 0, 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0xFF};
    static_assert(sizeof built == sizeof want);
    EXPECT_EQ(std::memcmp(built.data(), want, sizeof want), 0);
}

// If the byte 0xAB were taken as part of the offset, "g" would be at 0x4AB and not at 4. The
// second entry shows that offsets are signed: FC FF FF FF is -4.
TEST(Schema, ArrayEntrySkipsItsSpareByte) {
    // The byte after the element type is not read, whatever it holds.
    const uint8_t bytes[] = {'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             15, 5, 0xAB, 4, 0, 0, 0, 'g', 0,
                             1, 0xFC, 0xFF, 0xFF, 0xFF, 'n', 0,  // negative offset
                             0xFF};
    expect_members(walk(bytes), {{MEMBER_ARRAY, 5, 0, 4, "g"}, {MEMBER_SCALAR, 1, 0, -4, "n"}});
}

// ---- checking a binding ---------------------------------------------------

constexpr LayoutWord strings_layout[] = {0, LAYOUT_END};
// A plain number in a layout is the offset of a string. After LAYOUT_MAP come the map's offset,
// the size of its elements, their type and the layout of an element: here a map at 16 whose 8-byte
// elements each hold a string at 0.
constexpr LayoutWord params_layout[] = {8, LAYOUT_MAP, 16, 8, TYPE_STRING, strings_layout, 512,
                                        LAYOUT_END};
// Strings at 0 and 8 and a map at 32, whose 32-byte elements are records laid out by
// params_layout. This has to agree with the headerfield descriptor member by member.
constexpr LayoutWord headerfield_layout[] = {0, 8, LAYOUT_MAP, 32, 32, TYPE_RECORD, params_layout,
                                             512, LAYOUT_END};

TEST(SchemaCheck, BoundHeaderfieldIsSoundAndMeasured) {
    auto bound = headerfield_schema;
    ASSERT_EQ(schema_bind_nested(bound.data(), "Field_proc_parameters", params_schema.data()), 1);
    SchemaCheck check;
    ASSERT_EQ(schema_check(bound.data(), headerfield_layout, 40, &check), 1);
    EXPECT_EQ(check.fault, SCHEMA_SOUND);
    // The map is the last member and takes 8 bytes at offset 32, so the record reaches to 40. A
    // size of exactly 40 passes and 39 does not.
    EXPECT_EQ(check.extent, 40);
    EXPECT_EQ(check.owns_data, 1);
    // One byte short of its members.
    EXPECT_EQ(schema_check(bound.data(), headerfield_layout, 39, &check), 0);
    EXPECT_EQ(check.fault, SCHEMA_FAULT_OUTSIDE);
    EXPECT_STREQ(check.member, "Field_proc_parameters");
    // The storage check alone neither needs the nested schema nor a layout.
    EXPECT_EQ(schema_check_storage(headerfield_schema.data(), &check), 1);
    EXPECT_EQ(check.extent, 40);
    // The unbound schema passed the storage check just above, but the full check has to look into
    // the map's records and cannot without the reference.
    EXPECT_EQ(schema_check(headerfield_schema.data(), headerfield_layout, 40, &check), 0);
    EXPECT_EQ(check.fault, SCHEMA_FAULT_UNBOUND);
}

// Schemas bound to themselves or each other while the table is built.
constinit auto self_inline = schema("Self").scalar<TYPE_INT8>("n", 0).record("me", 1).end();
// A map takes 8 bytes in its record whatever it holds, so this record is 1 + 8 = 9 bytes although
// it refers to itself. In the schema above the inner record lies inline, which would have no
// finite size.
constinit auto self_mapped = schema("Tree").scalar<TYPE_INT8>("n", 0).map<TYPE_RECORD>("kids", 1).end();
constexpr LayoutWord tree_layout[] = {LAYOUT_MAP, 1, 9, TYPE_RECORD, nullptr, 8, LAYOUT_END};

TEST(SchemaCheck, EachFaultNamesItsMember) {
    // Both references must be in place before the table is run, because two of its rows expect the
    // answer for a bound schema that meets itself.
    schema_bind_nested(self_inline.data(), "me", self_inline.data());
    schema_bind_nested(self_mapped.data(), "kids", self_mapped.data());
    // The 32-bit member covers bytes 0 to 3, so a member at 3 shares its last byte.
    static constexpr auto overlap = schema("R").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT8>("b", 3).end();
    // Elements of 4 bytes set 2 bytes apart run into each other, which is why the row expects the
    // member to be named as overlapping itself.
    static constexpr auto wide_row = schema("R").fixed_array<TYPE_INT32>("row", 0, 3, 2).end();
    static constexpr auto negative = schema("R").scalar<TYPE_INT8>("a", -1).end();
    static constexpr auto bad_text = schema("R").scalar<TYPE_FIXED_TEXT>("t", 0, -2).end();
    // The text covers bytes 0 to 7, and the byte at 6 lies inside it.
    static constexpr auto text_then = schema("R").scalar<TYPE_FIXED_TEXT>("t", 0, 8).scalar<TYPE_INT8>("b", 6).end();
    static constexpr auto one_string = schema("R").scalar<TYPE_INT8>("a", 0).string("s", 1).end();
    static constexpr auto string_map = schema("R").map<TYPE_STRING>("m", 0).end();
    static constexpr auto int_map = schema("R").map<TYPE_INT32>("m", 0).end();
    static constexpr auto address = schema("R").scalar<TYPE_STRING | TYPE_FLAG_POINTER>("p", 0).scalar<TYPE_INT8>("b", 8).end();
    // Both members start at 0, and the schema still passes because code 2 takes up no storage.
    static constexpr auto unknown_code = schema("R").scalar<2>("x", 0).scalar<TYPE_INT8>("b", 0).end();
    static constexpr auto string_row = schema("R").fixed_array<TYPE_STRING>("r", 0, 2, 8).end();
    static constexpr auto blank_member = schema("R").scalar<TYPE_INT8>("a", 0).scalar<TYPE_INT8>("my b", 1).end();
    static constexpr auto blank_record = schema("my rec").scalar<TYPE_INT8>("a", 0).end();
    // An element name is the member name without a leading * and a trailing $, and here nothing is
    // left of it.
    static constexpr auto empty_member = schema("R").scalar<TYPE_INT8>("*$", 0).end();
    static constexpr auto colon_member = schema("R").scalar<TYPE_INT8>("x:a", 0).end();
    static constexpr auto latin1_member = schema("R").scalar<TYPE_INT8>("\xE9t\xE9", 0).end();
    static constexpr auto repeated = schema("R").scalar<TYPE_INT8>("a", 0).scalar<TYPE_INT8>("b", 1)
                                         .scalar<TYPE_INT8>("a", 2).end();
    // Both names come down to "a", so the two elements could not be told apart. The fault still
    // quotes the names as they are written in the schema.
    static constexpr auto repeated_by_rule = schema("R").scalar<TYPE_INT8>("*a", 0).scalar<TYPE_INT8>("a$", 1).end();
    // The element names are "a", "ab" and "b". They must be compared over their full length, since
    // "a" is also the start of "ab".
    static constexpr auto prefix_names = schema("R").scalar<TYPE_INT8>("a", 0).scalar<TYPE_INT8>("ab", 1)
                                             .scalar<TYPE_INT8>("*b$", 2).end();
    // Matches a row of two strings 8 bytes apart: every element needs its own offset, and
    // strings_layout lists only the one at 0.
    static constexpr LayoutWord strings_at_0_8[] = {0, 8, LAYOUT_END};
    static constexpr LayoutWord string_at_1[] = {1, LAYOUT_END};
    static constexpr LayoutWord string_at_2[] = {2, LAYOUT_END};
    static constexpr LayoutWord list_at_0[] = {LAYOUT_LIST, 0, 8, strings_layout, TYPE_STRING, LAYOUT_END};
    static constexpr LayoutWord map_no_elements[] = {LAYOUT_MAP, 0, 8, TYPE_STRING, nullptr, 8, LAYOUT_END};
    static constexpr LayoutWord map_of_strings[] = {LAYOUT_MAP, 0, 8, TYPE_STRING, strings_layout, 8, LAYOUT_END};
    static constexpr LayoutWord map_of_int32[] = {LAYOUT_MAP, 0, 4, TYPE_INT32, nullptr, 8, LAYOUT_END};
    // Differs from the layout above only in the element size: 1 byte cannot hold an int32 value of
    // 4.
    static constexpr LayoutWord map_of_int8[] = {LAYOUT_MAP, 0, 1, TYPE_INT32, nullptr, 8, LAYOUT_END};
    struct Case {
        const char* what;
        const uint8_t* schema;
        const LayoutWord* layout;
        // A size of 0 sets no limit. The row for address members reaches to 9 bytes and passes
        // with it.
        int64_t size;
        int32_t fault;  // SCHEMA_SOUND: passes
        // Null when the fault concerns the record as a whole. The other name is set only where two
        // members clash, and a row that runs into itself appears in both.
        const char* member;
        const char* other;
    };
    const Case cases[] = {
        {"no schema", nullptr, nullptr, 0, SCHEMA_FAULT_NULL, nullptr, nullptr},
        {"32-bit member over the next byte", overlap.data(), nullptr, 0, SCHEMA_FAULT_OVERLAP, "b", "a"},
        {"row elements wider than their step", wide_row.data(), nullptr, 0, SCHEMA_FAULT_OVERLAP, "row", "row"},
        {"negative offset", negative.data(), nullptr, 0, SCHEMA_FAULT_OUTSIDE, "a", nullptr},
        {"negative text size", bad_text.data(), nullptr, 0, SCHEMA_FAULT_OUTSIDE, "t", nullptr},
        {"fixed text is as wide as its size", text_then.data(), nullptr, 0, SCHEMA_FAULT_OVERLAP, "b", "t"},
        {"address members are 8 bytes", address.data(), nullptr, 0, SCHEMA_SOUND, nullptr, nullptr},
        {"codes without a text form take no room", unknown_code.data(), nullptr, 0, SCHEMA_SOUND, nullptr, nullptr},
        {"string, no layout", one_string.data(), nullptr, 9, SCHEMA_FAULT_NO_LAYOUT, "s", nullptr},
        {"string, layout elsewhere", one_string.data(), string_at_2, 9, SCHEMA_FAULT_NO_LAYOUT, "s", nullptr},
        {"string, listed", one_string.data(), string_at_1, 9, SCHEMA_SOUND, nullptr, nullptr},
        {"map where the layout has a list", string_map.data(), list_at_0, 8, SCHEMA_FAULT_MISMATCH, "m", nullptr},
        {"map of strings without element layout", string_map.data(), map_no_elements, 8, SCHEMA_FAULT_NO_LAYOUT, "m", nullptr},
        {"map of strings", string_map.data(), map_of_strings, 8, SCHEMA_SOUND, nullptr, nullptr},
        {"map of another value type", int_map.data(), map_of_strings, 8, SCHEMA_FAULT_MISMATCH, "m", nullptr},
        {"map of int32", int_map.data(), map_of_int32, 8, SCHEMA_SOUND, nullptr, nullptr},
        {"map elements narrower than their values", int_map.data(), map_of_int8, 8, SCHEMA_FAULT_MISMATCH, "m", nullptr},
        {"row of strings, each listed", string_row.data(), strings_at_0_8, 16, SCHEMA_SOUND, nullptr, nullptr},
        {"row of strings, one listed", string_row.data(), strings_layout, 16, SCHEMA_FAULT_NO_LAYOUT, "r", nullptr},
        {"record holding itself inline", self_inline.data(), nullptr, 0, SCHEMA_FAULT_CIRCULAR, nullptr, nullptr},
        {"record holding a map of itself", self_mapped.data(), tree_layout, 9, SCHEMA_SOUND, nullptr, nullptr},
        {"member name with a blank", blank_member.data(), nullptr, 0, SCHEMA_FAULT_NAME, "my b", nullptr},
        {"record name with a blank", blank_record.data(), nullptr, 0, SCHEMA_FAULT_NAME, nullptr, nullptr},
        {"member name empty by the rule", empty_member.data(), nullptr, 0, SCHEMA_FAULT_NAME, "*$", nullptr},
        {"member name with a colon", colon_member.data(), nullptr, 0, SCHEMA_FAULT_NAME, "x:a", nullptr},
        {"member name of Latin-1 letters", latin1_member.data(), nullptr, 0, SCHEMA_SOUND, nullptr, nullptr},
        {"two members named alike", repeated.data(), nullptr, 0, SCHEMA_FAULT_REPEATED, "a", "a"},
        {"two members named alike by the rule", repeated_by_rule.data(), nullptr, 0, SCHEMA_FAULT_REPEATED, "a$", "*a"},
        {"names that share a prefix", prefix_names.data(), nullptr, 0, SCHEMA_SOUND, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaCheck check;
        EXPECT_EQ(schema_check(c.schema, c.layout, c.size, &check), c.fault == SCHEMA_SOUND);
        EXPECT_EQ(check.fault, c.fault);
        // A sound schema has no member to name, so the fields below are compared for faults only.
        if (c.fault == SCHEMA_SOUND) continue;
        EXPECT_STREQ(check.member, c.member);
        EXPECT_STREQ(check.other, c.other);
        // Only storage faults and repeated names stop the storage check.
        const bool storage = c.fault == SCHEMA_FAULT_OVERLAP || c.fault == SCHEMA_FAULT_OUTSIDE ||
                             c.fault == SCHEMA_FAULT_CIRCULAR || c.fault == SCHEMA_FAULT_NULL ||
                             c.fault == SCHEMA_FAULT_REPEATED;
        // The report may be left out by passing null. Faults of names, layouts or types do not
        // touch storage, so those schemas must still pass here.
        EXPECT_EQ(schema_check_storage(c.schema, nullptr), storage ? 0 : 1);
    }
}

TEST(SchemaCheck, DescribeNamesRecordMemberAndFault) {
    char line[160];
    const SchemaCheck overlap{SCHEMA_FAULT_OVERLAP, "R", "b", "a", 0, 0};
    // The answer is the length of the line without its terminator.
    EXPECT_EQ(schema_check_describe(&overlap, line, sizeof line),
              int64_t(std::strlen("record \"R\", member \"b\": its storage overlaps member \"a\"")));
    EXPECT_STREQ(line, "record \"R\", member \"b\": its storage overlaps member \"a\"");
    // Without a member the line goes straight from the record's name to the fault.
    const SchemaCheck whole{SCHEMA_FAULT_CIRCULAR, "Self", nullptr, nullptr, 0, 0};
    schema_check_describe(&whole, line, sizeof line);
    EXPECT_STREQ(line, "record \"Self\": records hold themselves, or nest too deeply");
    const SchemaCheck repeated{SCHEMA_FAULT_REPEATED, "R", "a$", "*a", 0, 0};
    schema_check_describe(&repeated, line, sizeof line);
    EXPECT_STREQ(line, "record \"R\", member \"a$\": its element name is that of member \"*a\"");
    const SchemaCheck name{SCHEMA_FAULT_NAME, "my rec", nullptr, nullptr, 0, 0};
    schema_check_describe(&name, line, sizeof line);
    EXPECT_STREQ(line, "record \"my rec\": its element name is not an XML name");
    // Cut to the room given, and terminated.
    schema_check_describe(&overlap, line, 7);
    // A room of 7 bytes holds six characters and the terminator.
    EXPECT_STREQ(line, "record");
}

}  // namespace
