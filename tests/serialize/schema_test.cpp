#include "runtime/serialize/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

struct Member {
    uint8_t kind, type, flag;
    int32_t offset;
    std::string name;
};

std::vector<Member> walk(const RecordSchema* schema, const void* record = nullptr) {
    std::vector<Member> out;
    SchemaCursor c;
    schema_begin(&c, record, schema);
    while (schema_next(&c)) out.push_back({c.kind, c.type, c.flag, c.offset, c.member_name});
    return out;
}

uint64_t le64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

void expect_members(const std::vector<Member>& got, const std::vector<Member>& want) {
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

const std::vector<Member> headerfield_members = {
    {MEMBER_SCALAR, 8, 0, 0, "Fieldname"},
    {MEMBER_SCALAR, 8, 0, 8, "Fieldcontent"},
    {MEMBER_SCALAR, 21, 0, 16, "Fieldcontent_type"},
    {MEMBER_SCALAR, 21, 0, 24, "Fieldcontent_proc"},
    {MEMBER_MAP, 7, 0, 32, "Field_proc_parameters"},
};

TEST(Schema, HeaderfieldDescriptorBytesBindingAndWalk) {
    static_assert(sizeof headerfield_schema == 142);
    static_assert(sizeof headerfield_bytes - 1 == 142);
    // Walk once unbound, then bound: the references change nothing else.
    auto fresh = headerfield_schema;
    EXPECT_EQ(std::memcmp(fresh.data(), headerfield_bytes, 142), 0);
    expect_members(walk(fresh.data()), headerfield_members);

    static const int64_t layout[] = {0, 8, -1};
    schema_bind_layout(fresh.data(), layout);
    EXPECT_EQ(schema_nested_slot(fresh.data(), "Field_proc_parameters"), 0x85);
    EXPECT_EQ(schema_bind_nested(fresh.data(), "Field_proc_parameters", params_schema.data()), 1);
    EXPECT_EQ(le64(fresh.data() + 0x12), reinterpret_cast<uintptr_t>(layout));
    EXPECT_EQ(le64(fresh.data() + 0x85), reinterpret_cast<uintptr_t>(params_schema.data()));
    // Nothing but the two references moved.
    EXPECT_EQ(std::memcmp(fresh.data(), headerfield_bytes, 0x12), 0);
    EXPECT_EQ(std::memcmp(fresh.data() + 0x1A, headerfield_bytes + 0x1A, 0x85 - 0x1A), 0);
    EXPECT_EQ(fresh[0x8D], SCHEMA_END);

    expect_members(walk(fresh.data()), headerfield_members);

    SchemaCursor c;
    schema_begin(&c, nullptr, fresh.data());
    EXPECT_STREQ(c.record_name, "http_headerfield");
    EXPECT_STREQ(c.second_name, "");
    EXPECT_EQ(c.layout_ref, reinterpret_cast<uintptr_t>(layout));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(schema_next(&c), 1);
        EXPECT_EQ(c.nested, i == 4 ? params_schema.data() : nullptr);
    }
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
    EXPECT_EQ(schema_nested_slot(copy.data(), "Missing"), -1);
    EXPECT_EQ(std::memcmp(copy.data(), headerfield_schema.data(), copy.size()), 0);
    EXPECT_EQ(schema_bind_nested(nullptr, "x", nullptr), 0);
    schema_bind_layout(nullptr, nullptr);
}

TEST(Schema, EmptySchemaYieldsNothingAgainAndAgain) {
    constinit static auto empty = schema("empty").end();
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
    constinit static auto named = schema("rec", "alias").scalar<TYPE_INT8>("a", 3).end();
    SchemaCursor c;
    schema_begin(&c, nullptr, named.data());
    EXPECT_STREQ(c.second_name, "alias");
    expect_members(walk(named.data()), {{MEMBER_SCALAR, 1, 0, 3, "a"}});
}

// Every entry form, with the extras that follow some names.
TEST(Schema, EntryFormsAndExtras) {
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
    schema_begin(&c, record, forms.data());
    schema_next(&c);  // ptr$
    EXPECT_EQ(c.address, record);
    schema_next(&c);  // *fixed
    EXPECT_EQ(c.text_size, 12);
    schema_next(&c);  // fixedp: the earlier size stays
    EXPECT_EQ(c.text_size, 12);
    schema_next(&c);
    schema_next(&c);  // byte
    EXPECT_EQ(c.address, record + 32);
    schema_next(&c);  // wide
    EXPECT_EQ(c.address, record + 33);
    schema_next(&c);  // pairs
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.element_size, 2);
    schema_next(&c);  // names
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.element_size, 6);
    EXPECT_EQ(c.text_size, 6);
    schema_next(&c);  // items: a list of records carries a reference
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

TEST(Schema, ArrayEntrySkipsItsSpareByte) {
    // The byte after the element type is not read, whatever it holds.
    const uint8_t bytes[] = {'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             15, 5, 0xAB, 4, 0, 0, 0, 'g', 0,
                             1, 0xFC, 0xFF, 0xFF, 0xFF, 'n', 0,  // negative offset
                             0xFF};
    expect_members(walk(bytes), {{MEMBER_ARRAY, 5, 0, 4, "g"}, {MEMBER_SCALAR, 1, 0, -4, "n"}});
}

}  // namespace
