/*
 * Checks that records, maps, lists and arrays are written as XML elements with the right names,
 * texts, key and index attributes and order, and that a failure along the way leaves a tidy tree
 * and a marked document. A test builds its data with the container calls, passes it with a schema
 * to an insert function, and compares the result of tree() with literal markup. The fixture gives
 * each test document 0 with one element to insert under, while tests that read the failure mark or
 * need an empty root create document 1. Schemas that hold nested records must be bound before an
 * insertion uses them. Failure injection is switched on just around the call under test, and the
 * workspace position must end where it began.
 */
#include "runtime/serialize/insert.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/schema.h"
#include "runtime/xml/document.h"
#include "support/headerfield_schema.h"
#include "support/serialize_runtime.h"

namespace {

// A null pointer and an empty text both come back as "", so a caller that cares about the
// difference has to test the pointer itself. Units of 128 and above turn into '?', which keeps
// expected strings in plain ASCII.
std::string narrow(const char16* text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// The tree as markup. A null text shows as <x/>, an empty one as <x></x>,
// so the two stay apart.
std::string tree(const XmlNode* node) {
    const std::string name = narrow(node->name.get());
    std::string s = "<" + name;
    for (int32_t i = 0; i < node->attribute_count.get(); ++i)
        s += " " + narrow(xml_attribute_name(node, i)) + "=\"" +
             narrow(xml_attribute_value(node, i)) + "\"";
    const char16* text = node->text.get();
    const XmlNode* child = node->first_child.get();
    // The pointer is tested here, not the length: a node whose text is present but empty goes on
    // to the long form <x></x>.
    if (!text && !child) return s + "/>";
    // A node with children and no text passes null to narrow(), which adds nothing. Own text comes
    // before the children, and nothing is escaped, so expected strings hold the raw characters.
    s += ">" + narrow(text);
    for (; child; child = child->next.get()) s += tree(child);
    return s + "</" + name + ">";
}

// Counts direct children only; elements nested deeper are not included.
int32_t child_count(const XmlNode* node) {
    int32_t n = 0;
    for (const XmlNode* c = node->first_child.get(); c; c = c->next.get()) ++n;
    return n;
}

// Every test in the suite starts from a new document 0, in which holder is the root's one element.
// Elements inserted by a test therefore go under holder, since the root refuses a second one.
class Insert : public ::testing::Test {
protected:
    // Runs once, before the first SetUp, because the document and workspace calls there depend on
    // a started runtime.
    static void SetUpTestSuite() {
        start_serialize_runtime();
    }
    // Free every document before the process ends, so the leak checker
    // reports only what the tests themselves lose.
    static void TearDownTestSuite() { xml_free_all(); }
    void SetUp() override {
        ASSERT_NE(xml_create_document(0), nullptr);
        root = xml_root(0);
        // A root element to hang several test elements under.
        holder = xml_create_node(root, u"t", POSITION_LAST, NODE_ELEMENT);
        ASSERT_NE(holder, nullptr);
        // Taken last, so that whatever SetUp itself does to the workspace is not counted against
        // the test.
        top = ws_position();
    }
    void TearDown() override {
        // A test that returns early could leave failure injection armed; it is switched off before
        // anything else so that the next test's SetUp does not meet it.
        heap_fail_off();
        EXPECT_EQ(ws_position(), top);  // the serializer leaves the workspace as it found it
    }
    XmlNode* root = nullptr;
    XmlNode* holder = nullptr;
    int32_t top = 0;
};

// ---- scalar text forms ------------------------------------------------

TEST_F(Insert, EveryScalarTextForm) {
    struct Case {
        const char* what;
        int32_t type;
        int64_t size;
        // The value as it lies in memory, little-endian. For example, 0xD4 0xFE is 0xFED4, which
        // as a signed 16-bit number is -300. Bytes not listed are zero.
        unsigned char bytes[16];
        const char16* text;  // null: no text at all
    };
    const char16 abc[] = u"abc";
    const char16 empty[] = u"";
    // A string value is a pointer to its text, so these hold the eight bytes of the pointer and
    // not the characters.
    unsigned char abc_ref[8], empty_ref[8];
    const char16* p = abc;
    std::memcpy(abc_ref, &p, 8);
    p = empty;
    std::memcpy(empty_ref, &p, 8);
    const double inf = INFINITY, two_half = 2.5, three = 3.0, minus_inf = -INFINITY;
    const float f = 2.5f;
    // For fixed text the size counts bytes, two to a unit. Size 8 allows four units, so the 'X'
    // behind "abcd" must not appear; size 5 allows two whole units and gives "ab"; zero and
    // negative sizes give an empty text. Types without a scalar form must leave the text null,
    // which differs from the empty text of a null string.
    Case cases[] = {
        {"int8 -1", TYPE_INT8, 0, {0xFF}, u"-1"},
        {"int16", TYPE_INT16, 0, {0xD4, 0xFE}, u"-300"},
        {"int32", TYPE_INT32, 0, {0x90, 0xEE, 0xFE, 0xFF}, u"-70000"},
        {"int64 min", TYPE_INT64, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}, u"-9223372036854775808"},
        {"int64 21", TYPE_INT64_B, 0, {0x39, 0x30}, u"12345"},
        {"uint8 255", TYPE_UINT8, 0, {0xFF}, u"255"},
        {"char16 A", TYPE_CHAR16, 0, {'A', 0}, u"65"},
        {"uint16 max", TYPE_UINT16, 0, {0xFF, 0xFF}, u"65535"},
        {"float32 2.5", TYPE_FLOAT32, 0, {}, u"2.5"},
        {"float64 2.5", TYPE_FLOAT64, 0, {}, u"2.5"},
        {"float64 3", TYPE_FLOAT64, 0, {}, u"3"},
        {"float64 +inf", TYPE_FLOAT64, 0, {}, u"+Infinity"},
        {"float64 -inf", TYPE_FLOAT64, 0, {}, u"-Infinity"},
        {"string null", TYPE_STRING, 0, {}, u""},
        {"string empty", TYPE_STRING, 0, {}, u""},
        {"string abc", TYPE_STRING, 0, {}, u"abc"},
        {"fixed two of four", TYPE_FIXED_TEXT, 8, {'a', 0, 'b', 0}, u"ab"},
        {"fixed four of four", TYPE_FIXED_TEXT, 8, {'a', 0, 'b', 0, 'c', 0, 'd', 0, 'X', 0}, u"abcd"},
        {"fixed stops at NUL", TYPE_FIXED_TEXT, 8, {'a', 0, 0, 0, 'c', 0}, u"a"},
        {"fixed size 0", TYPE_FIXED_TEXT, 0, {'a', 0}, u""},
        {"fixed odd size", TYPE_FIXED_TEXT, 5, {'a', 0, 'b', 0, 'c', 0}, u"ab"},
        {"fixed negative size", TYPE_FIXED_TEXT, -4, {'a', 0}, u""},
        {"no form 0", 0, 0, {1}, nullptr},
        {"no form 2", 2, 0, {1}, nullptr},
        {"no form record", TYPE_RECORD, 0, {1}, nullptr},
        {"no form list", TYPE_LIST, 0, {1}, nullptr},
        {"no form map", TYPE_MAP, 0, {1}, nullptr},
        {"no form 23", 23, 0, {1}, nullptr},
        {"no form 26", 26, 0, {1}, nullptr},
    };
    // Fills the rows whose bytes come from a variable. The indices are positions in the table
    // above, so a row added or removed before "string abc" means renumbering these lines. Row 13,
    // the null string, is left out on purpose: its zero bytes already are a null pointer.
    std::memcpy(cases[8].bytes, &f, 4);
    std::memcpy(cases[9].bytes, &two_half, 8);
    std::memcpy(cases[10].bytes, &three, 8);
    std::memcpy(cases[11].bytes, &inf, 8);
    std::memcpy(cases[12].bytes, &minus_inf, 8);
    std::memcpy(cases[14].bytes, empty_ref, 8);
    std::memcpy(cases[15].bytes, abc_ref, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Values at an odd address, as packed records hold them.
        unsigned char record[17] = {};
        // The record has one byte in front and exactly room for the 16 bytes of the image after
        // it.
        std::memcpy(record + 1, c.bytes, sizeof c.bytes);
        XmlNode* x = xml_create_node(holder, u"x", POSITION_LAST, NODE_ELEMENT);
        ASSERT_NE(x, nullptr);
        set_scalar_text(x, c.type, c.size, record + 1);
        if (c.text == nullptr) {
            EXPECT_EQ(x->text.get(), nullptr);
        } else {
            // Has to come before the comparison, because narrow() would turn a missing text into
            // "" and let the empty cases pass.
            ASSERT_NE(x->text.get(), nullptr);
            EXPECT_EQ(narrow(x->text.get()), narrow(c.text));
        }
        // Checked for each case as well as in TearDown, so that a workspace left unbalanced is
        // reported under the type that caused it.
        EXPECT_EQ(ws_position(), top);
    }
}

// One leading '*' and one trailing '$' go; what is left must be an XML Name
// (bytes as units, no ':'), else there is no element and the document is
// marked.
TEST_F(Insert, ElementNamesDropOneLeadingStarAndOneTrailingDollar) {
    // "**x" loses one star and keeps the other, which is no name character, so it is refused; "*$"
    // has nothing left. 0xE9 is a letter and may stand anywhere, 0xB7 is allowed only after the
    // first character, and 0xD7 not at all. The literal "\xB7" "a" is split because the hex escape
    // would otherwise take the 'a' as a further digit.
    const struct {
        const char* name;
        const char* element;  // null: refused
    } cases[] = {
        {"plain", "plain"}, {"*star", "star"},   {"dollar$", "dollar"}, {"*both$", "both"},
        {"_a.b-c9", "_a.b-c9"}, {"\xE9t\xE9", "?t?"}, {"a\xB7", "a?"},
        {"**x", nullptr},   {"y$$", nullptr},    {"mid*dle$x", nullptr}, {"my rec", nullptr},
        {"", nullptr},      {"*$", nullptr},     {nullptr, nullptr},     {"a:b", nullptr},
        {"1st", nullptr},   {"-x", nullptr},     {".x", nullptr},        {"\xB7" "a", nullptr},
        {"a\xD7", nullptr}, {"tab\t", nullptr}, {"a<b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // A new document for each name starts without a failure mark; with a shared one, the mark
        // of an earlier refusal would hide one that was not set.
        ASSERT_NE(xml_create_document(1), nullptr);
        XmlNode* parent = xml_create_node(xml_root(1), u"t", POSITION_LAST, NODE_ELEMENT);
        XmlNode* e = create_member_element(parent, c.name, POSITION_LAST);
        EXPECT_EQ(xml_failed(1), c.element ? 0 : 1);
        if (!c.element) {
            // A refusal must leave no trace in the tree: no node is returned and none stays
            // attached to the parent.
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(parent->first_child.get(), nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(narrow(e->name.get()), c.element);
        EXPECT_EQ(e->kind.get(), NODE_ELEMENT);
    }
    xml_free_document(1);
    // Positions are those of xml_create_node.
    XmlNode* first = create_member_element(holder, "first", POSITION_FIRST);
    EXPECT_EQ(holder->first_child.get(), first);
    EXPECT_EQ(create_member_element(nullptr, "x", POSITION_LAST), nullptr);
}

// ---- records ----------------------------------------------------------

struct Inner {
    Packed<int32_t> n;
    unsigned char tag[4];  // two char16 units
};
// The schema below gives the offsets 0 and 4 as plain numbers, so this stops the build if padding
// ever moves the members.
static_assert(sizeof(Inner) == 8);

// Holds a member of each form a schema can describe, packed without gaps so that wide values start
// at odd offsets. The offsets in the comments are the ones sample_schema repeats; change both
// together.
struct Sample {
    int8_t flag;                 // 0
    Packed<int64_t> wide;        // 1, odd
    Packed<void*> where;         // 9, address member
    Inner inner;                 // 17
    Packed<int16_t> pair[3];     // 25
    unsigned char names[8];      // 31, two texts of two units
    StringVar label;             // 39
    Packed<HashMap*> table;      // 47
    Packed<HashMap*> no_table;   // 55
    unsigned char list[16];      // 63
    Packed<void*> values;        // 79
    Packed<char16> letter;       // 87
};
// The last member starts at 87 and takes two bytes, so 89 leaves no room for padding anywhere
// before it.
static_assert(sizeof(Sample) == 89);

constinit auto inner_schema = schema("Inner")
                                  .scalar<TYPE_INT32>("n", 0)
                                  .scalar<TYPE_FIXED_TEXT>("tag", 4, 4)
                                  .end();

// The star in "*wide" and the dollar in "where$" are there to be dropped from the element names.
// The pointer flag on "where$" makes the member an address that is written as a number, though its
// base type is string. In the fixed arrays the first number is the offset, then come the element
// count and the element's size in bytes. The array is not const because the nested schemas are
// bound to it at run time.
constinit auto sample_schema = schema("Sample")
                                   .scalar<TYPE_INT8>("flag", 0)
                                   .scalar<TYPE_INT64_B>("*wide", 1)
                                   .scalar<TYPE_STRING | TYPE_FLAG_POINTER>("where$", 9)
                                   .record("inner", 17)
                                   .fixed_array<TYPE_INT16>("pair", 25, 3, 2)
                                   .fixed_array<TYPE_FIXED_TEXT>("names", 31, 2, 4, 4)
                                   .string("label", 39)
                                   .map<TYPE_INT32>("table", 47)
                                   .map<TYPE_RECORD>("no_table", 55)
                                   .list<TYPE_RECORD>("list", 63)
                                   .array<TYPE_INT8>("values", 79)
                                   .scalar<TYPE_CHAR16>("letter", 87)
                                   .end();

TEST_F(Insert, RecordMembersInSchemaOrder) {
    // Must precede the insertion: a nested record without a bound schema is written as an empty
    // element and marks the document. "no_table" can stay unbound here because its map is null and
    // has no entries to write.
    ASSERT_EQ(schema_bind_nested(sample_schema.data(), "inner", inner_schema.data()), 1);
    ASSERT_EQ(schema_bind_nested(sample_schema.data(), "list", inner_schema.data()), 1);

    Sample s = {};
    s.flag = -1;
    s.wide = -5;
    // Any number would do, since the member is written as a decimal address and not followed.
    s.where = reinterpret_cast<void*>(uintptr_t{4096});
    s.inner.n = 7;
    // Copies two units and no terminator, so the text fills its field and its end is known from
    // the schema's size alone.
    std::memcpy(s.inner.tag, u"ok", 4);
    s.pair[0] = 1;
    s.pair[1] = -2;
    s.pair[2] = 3;
    // Four units, with the NUL, spread over two fields of two: the first gets "ab", full and
    // unterminated, the second gets "c" and the NUL.
    std::memcpy(s.names, u"abc", 8);
    t16_assign(&s.label, u"hi");
    // The map is stored through the address of the record's own member, which is where the schema
    // entry at offset 47 finds it.
    HashMap* table = map_create(4, TYPE_INT32, nullptr, &s.table, 512);
    ASSERT_NE(table, nullptr);
    store_unaligned<int32_t>(map_add(table, u"k", MAP_ADD_NEW), 9);
    // The list is set up on the record's own sixteen bytes, so that the schema entry at offset 63
    // reaches it.
    LinkedList* list = list_create(sizeof(Inner), s.list, nullptr, TYPE_RECORD);
    ASSERT_NE(list, nullptr);
    Inner* item = static_cast<Inner*>(list_add(list));
    item->n = 11;
    void* values = array_alloc(1, 2, TYPE_INT8, nullptr, &s.values);
    ASSERT_NE(values, nullptr);
    static_cast<int8_t*>(values)[0] = 4;
    static_cast<int8_t*>(values)[1] = 5;
    s.letter = u'A';

    XmlNode* e = insert_record(holder, &s, sample_schema.data());
    ASSERT_NE(e, nullptr);
    // Containers inside a record take the member's name, not "map" or "list". Map entries carry
    // their key as an attribute, while list and array entries are bare. The null map gives
    // <no_table/>, and the list item's tag, which was not set, gives an empty but present text.
    EXPECT_EQ(tree(e),
              "<Sample>"
              "<flag>-1</flag>"
              "<wide>-5</wide>"
              "<where>4096</where>"
              "<inner><n>7</n><tag>ok</tag></inner>"
              "<pair><element>1</element><element>-2</element><element>3</element></pair>"
              "<names><element>ab</element><element>c</element></names>"
              "<label>hi</label>"
              "<table><element key=\"k\">9</element></table>"
              "<no_table/>"
              "<list><element><n>11</n><tag></tag></element></list>"
              "<values><element>4</element><element>5</element></values>"
              "<letter>65</letter>"
              "</Sample>");

    // A null record gives the element alone.
    EXPECT_EQ(tree(insert_record(holder, nullptr, sample_schema.data())), "<Sample/>");

    // The record does not release what its members point to, so the test frees each piece itself;
    // the markup was compared before this.
    t16_release(s.label.get());
    map_free(table);
    list_free(list);
    array_free(values);
}

// The root already has holder as its element, so inserting there must return null and change
// neither the root nor holder. The last check is a different refusal: the parent is fine, but a
// record without a schema cannot be written.
TEST_F(Insert, RecordUnderARootThatHasItsElementAddsNothing) {
    const int32_t before = child_count(root);
    Inner inner = {};
    EXPECT_EQ(insert_record(root, &inner, inner_schema.data()), nullptr);
    EXPECT_EQ(insert_map(root, nullptr, nullptr), nullptr);
    EXPECT_EQ(child_count(root), before);
    EXPECT_EQ(root->first_child.get(), holder);
    EXPECT_EQ(child_count(holder), 0);
    EXPECT_EQ(insert_record(holder, &inner, nullptr), nullptr);
}

TEST_F(Insert, AtFormsPlaceTheElement) {
    XmlNode* a = insert_list(holder, nullptr, nullptr);
    XmlNode* b = insert_array_at(holder, nullptr, nullptr, POSITION_FIRST);
    // Passing a node as the position places the new element right after it. Step by step the
    // children are: list; array, list; array, map, list; array, map, Inner, list; and finally one
    // more list at the end.
    XmlNode* c = insert_map_at(holder, nullptr, nullptr, b);
    XmlNode* d = insert_record_at(holder, nullptr, inner_schema.data(), c);
    XmlNode* e = insert_list_at(holder, nullptr, nullptr, POSITION_LAST);
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_EQ(tree(holder), "<t><array/><map/><Inner/><list/><list/></t>");
}

// ---- the status-code table --------------------------------------------

struct http_headerfield_params {
    Packed<int64_t> Type;
    StringVar Content_string;
    Packed<HashMap*> Content_Maps;
    Packed<int64_t> Content_integer;
};
// Offsets are 0, 8, 16, 24 and 32; the map pointer at 32 is the one headerfield_layout names.
struct http_headerfield {
    StringVar Fieldname, Fieldcontent;
    Packed<int64_t> Fieldcontent_type, Fieldcontent_proc;
    Packed<HashMap*> Field_proc_parameters;
};
struct http_status_codes {
    StringVar status, file, header, message, message_body;
    // The two single bytes sit at 40 and 41 and push the map pointer to 42, which is why it has to
    // be a packed member. The underscore avoids the C++ keyword; the schema uses the plain name
    // "template" for the element.
    int8_t template_, content;
    Packed<HashMap*> head_fields;
};
// The schemas and layouts address these structs by literal offsets and sizes, so a change of size
// has to stop the build.
static_assert(sizeof(http_headerfield_params) == 32 && sizeof(http_headerfield) == 40 &&
              sizeof(http_status_codes) == 50);

// In these layouts a bare number is the offset of a string member. LAYOUT_MAP is followed by the
// map's offset, its element size and type, the layout of its elements and its bucket count. Plain
// integer members are not listed.
constexpr LayoutWord string_layout[] = {0, LAYOUT_END};
constexpr LayoutWord params_layout[] = {8, LAYOUT_MAP, 16, 8, TYPE_STRING, string_layout, 512,
                                        LAYOUT_END};
constexpr LayoutWord headerfield_layout[] = {0, 8, LAYOUT_MAP, 32, 32, TYPE_RECORD,
                                             params_layout, 512, LAYOUT_END};
// Reads as: strings at 0, 8, 16, 24 and 32, then at 42 a map of 40-byte records, the size of
// http_headerfield, in 512 buckets. The layouts are defined from the innermost out because each
// refers to the one before.
constexpr LayoutWord status_layout[] = {0, 8, 16, 24, 32, LAYOUT_MAP, 42, 40, TYPE_RECORD,
                                        headerfield_layout, 512, LAYOUT_END};

constinit auto status_schema = schema("http_status_codes")
                                   .string("status", 0)
                                   .string("file", 8)
                                   .string("header", 16)
                                   .string("message", 24)
                                   .string("message_body", 32)
                                   .scalar<TYPE_INT8>("template", 40)
                                   .scalar<TYPE_INT8>("content", 41)
                                   .map<TYPE_RECORD>("head_fields", 42)
                                   .end();

// Links the three schemas to their layouts and to each other, from parameters to header fields to
// status codes. Each user of the status table calls it again, so the tests do not depend on the
// order in which they run.
void bind_status_schemas() {
    schema_bind_layout(params_schema.data(), params_layout);
    schema_bind_layout(headerfield_schema.data(), headerfield_layout);
    schema_bind_nested(headerfield_schema.data(), "Field_proc_parameters", params_schema.data());
    schema_bind_layout(status_schema.data(), status_layout);
    schema_bind_nested(status_schema.data(), "head_fields", headerfield_schema.data());
}

// Leaves message_body and head_fields alone, so the output also covers a string that was not set
// and a map without entries. The returned pointer must outlast later additions:
// three_status_codes() adds 404 before it fills in the 200 entry.
http_status_codes* add_status(HashMap* map, const char16* key, const char16* header) {
    auto* e = static_cast<http_status_codes*>(map_get_or_add(map, key));
    t16_assign(&e->status, key);
    t16_assign(&e->file, u"integrated");
    t16_assign(&e->header, header);
    t16_assign(&e->message, header);
    e->template_ = 1;
    e->content = 1;
    return e;
}

const char* const entry_404 =
    "<element key=\"404\">"
    "<status>404</status><file>integrated</file><header>404 Not Found</header>"
    "<message>404 Not Found</message><message_body></message_body>"
    "<template>1</template><content>1</content><head_fields/>"
    "</element>";

TEST_F(Insert, StatusCodeMapWithOneEntry) {
    bind_status_schemas();
    ASSERT_NE(xml_create_document(0), nullptr);  // a fresh document: "map" is its element
    root = xml_root(0);
    HashMap* codes = nullptr;
    // An element's size, 50, equals sizeof(http_status_codes). The layout passed here is what
    // gives every new entry its nested map.
    ASSERT_NE(map_create(50, TYPE_RECORD, status_layout, &codes, 512), nullptr);
    add_status(codes, u"404", u"404 Not Found");

    XmlNode* map = insert_map(root, codes, status_schema.data());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(xml_document(0)->root_element.get(), map);
    EXPECT_EQ(tree(map), std::string("<map>") + entry_404 + "</map>");

    // The eight members, each a child, in schema order.
    XmlNode* entry = map->first_child.get();
    // Walks the names and the siblings side by side; the null check after the loop is what proves
    // that there is no ninth member.
    const char* names[] = {"status",  "file",         "header",   "message",
                           "message_body", "template", "content", "head_fields"};
    XmlNode* m = entry->first_child.get();
    for (const char* name : names) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(narrow(m->name.get()), name);
        m = m->next.get();
    }
    EXPECT_EQ(m, nullptr);
    map_free(codes);
}

// Three entries added 503, 200, 404; 200 has a header field with one
// parameter that holds a one-string map.
HashMap* three_status_codes(HashMap** cell) {
    // The map is handed out through cell as well as returned, and the caller has to free it. Null
    // means that creation failed.
    bind_status_schemas();
    HashMap* codes = map_create(50, TYPE_RECORD, status_layout, cell, 512);
    if (!codes) return nullptr;
    add_status(codes, u"503", u"503 Service Unavailable");
    http_status_codes* ok = add_status(codes, u"200", u"200 Ok");
    add_status(codes, u"404", u"404 Not Found");
    // No map is created here: the layout has already given the new 200 entry an empty head_fields
    // map. The same holds for Field_proc_parameters and Content_Maps further down.
    auto* field = static_cast<http_headerfield*>(map_get_or_add(ok->head_fields.get(), u"Server"));
    t16_assign(&field->Fieldname, u"Server");
    field->Fieldcontent_type = 2;
    auto* param = static_cast<http_headerfield_params*>(
        map_get_or_add(field->Field_proc_parameters.get(), u"p"));
    param->Content_integer = -1;
    // In a map of strings the element is the string variable itself, not a record around it.
    t16_assign(static_cast<StringVar*>(map_get_or_add(param->Content_Maps.get(), u"x")), u"y");
    return codes;
}

TEST_F(Insert, MapsInBucketOrderWithNestedRecordsAndStrings) {
    HashMap* codes = nullptr;
    ASSERT_NE(three_status_codes(&codes), nullptr);
    // Written by bucket: 404 (56), 200 (306), 503 (440).
    XmlNode* map = insert_map(holder, codes, status_schema.data());
    ASSERT_NE(map, nullptr);
    const std::string text = tree(map);
    // Members that were not set show up too: numbers as 0 and strings as empty texts.
    const std::string head_200 =
        "<head_fields><element key=\"Server\">"
        "<Fieldname>Server</Fieldname><Fieldcontent></Fieldcontent>"
        "<Fieldcontent_type>2</Fieldcontent_type><Fieldcontent_proc>0</Fieldcontent_proc>"
        "<Field_proc_parameters><element key=\"p\">"
        "<Type>0</Type><Content_string></Content_string>"
        "<Content_Maps><element key=\"x\">y</element></Content_Maps>"
        "<Content_integer>-1</Content_integer>"
        "</element></Field_proc_parameters>"
        "</element></head_fields>";
    // The entries were added as 503, 200, 404, so a walk in order of insertion would fail these
    // comparisons.
    const size_t at404 = text.find("key=\"404\""), at200 = text.find("key=\"200\""),
                 at503 = text.find("key=\"503\"");
    ASSERT_NE(at404, std::string::npos);
    EXPECT_LT(at404, at200);
    EXPECT_LT(at200, at503);
    EXPECT_NE(text.find(head_200), std::string::npos) << text;
    EXPECT_EQ(child_count(map), 3);
    map_free(codes);
}

// ---- plain maps, lists, arrays -----------------------------------------

TEST_F(Insert, MapsOfValuesKeysAndEmptiness) {
    HashMap* values = nullptr;
    ASSERT_NE(map_create(4, TYPE_INT32, nullptr, &values, 512), nullptr);
    // A map without entries and a null map look the same in the output.
    EXPECT_EQ(tree(insert_map(holder, values, nullptr)), "<map/>");
    EXPECT_EQ(tree(insert_map(holder, nullptr, nullptr)), "<map/>");

    // "ab" and "ij" share a bucket of 512 and are written newest first; "aa"
    // lies in the bucket before.
    ASSERT_EQ(map_hash(u"ab") % 512, map_hash(u"ij") % 512);
    // The order expected below rests on these hash values. Should map_hash change, the test stops
    // here with the reason instead of failing on the markup.
    ASSERT_LT(map_hash(u"aa") % 512, map_hash(u"ab") % 512);
    store_unaligned<int32_t>(map_add(values, u"ab", MAP_ADD_NEW), 1);
    store_unaligned<int32_t>(map_add(values, u"ij", MAP_ADD_NEW), 2);
    store_unaligned<int32_t>(map_add(values, u"aa", MAP_ADD_NEW), 3);
    EXPECT_EQ(tree(insert_map(holder, values, nullptr)),
              "<map><element key=\"aa\">3</element><element key=\"ij\">2</element>"
              "<element key=\"ab\">1</element></map>");
    map_free(values);

    // Integer keys are written in decimal.
    HashMap* numbered = nullptr;
    // With a single bucket both keys share it, so the newest entry, 7, is written before -5
    // whatever their hashes are.
    ASSERT_NE(map_create(1, TYPE_UINT8, nullptr, &numbered, 1), nullptr);
    // Set before the first entry goes in, so that all keys of this map are numbers.
    numbered->flags |= MAP_INT_KEYS;
    // 200 does not fit a signed byte; written as one it would show as -56.
    store_unaligned<uint8_t>(map_add_int(numbered, -5, MAP_ADD_NEW), 200);
    store_unaligned<uint8_t>(map_add_int(numbered, 7, MAP_ADD_NEW), 0);
    EXPECT_EQ(tree(insert_map(holder, numbered, nullptr)),
              "<map><element key=\"7\">0</element><element key=\"-5\">200</element></map>");
    map_free(numbered);
}

TEST_F(Insert, MapWalkLeavesTheCallersIterationAlone) {
    HashMap* values = nullptr;
    // One bucket makes the order of iteration depend only on the order of insertion.
    ASSERT_NE(map_create(4, TYPE_INT32, nullptr, &values, 1), nullptr);
    for (int32_t i = 0; i < 3; ++i)
        store_unaligned<int32_t>(map_add(values, i == 0 ? u"a" : i == 1 ? u"b" : u"c", MAP_ADD_NEW), i);
    // Iterates c, b, a. The caller stands on c with a position of its own saved.
    map_reset(values);
    void* c = map_next(values);
    map_save_position(values);
    // Keeps the head of the saved positions, so that the loop can tell whether an insertion pushed
    // one without taking it off again or removed the caller's.
    MapPosition* callers = values->saved_positions;

    // With every allocation failing from each point in turn, the walk
    // never disturbs the caller's state.
    for (int64_t n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        heap_fail_at(n, false);
        insert_map(holder, values, nullptr);
        heap_fail_off();
        // values->current refers to an entry's header while map_next returned its element, hence
        // the conversion before comparing.
        EXPECT_EQ(values->current, map_element_header(c));
        EXPECT_EQ(values->saved_positions, callers);
        EXPECT_EQ(ws_position(), top);
    }
    // The caller's iteration goes on from c to b as if no insertion had happened. Restoring then
    // takes off the one position saved above and leaves none.
    EXPECT_EQ(narrow(map_element_key(map_next(values))), "b");
    map_restore_position(values);
    EXPECT_EQ(values->saved_positions, nullptr);
    map_free(values);
}

TEST_F(Insert, FailedElementsAreSkippedAndTheRestKeepsItsOrder) {
    Inner items[3] = {};
    LinkedList* list = list_create(sizeof(Inner), nullptr, nullptr, TYPE_RECORD);
    ASSERT_NE(list, nullptr);
    for (int32_t i = 0; i < 3; ++i) {
        items[i].n = i;
        std::memcpy(list_add(list), &items[i], sizeof(Inner));
    }
    // The undisturbed result serves as the upper limit for the size of the damaged ones.
    const std::string whole = tree(insert_list(holder, list, inner_schema.data()));
    for (int64_t n = 0; n < 200; ++n) {
        SCOPED_TRACE(n);
        heap_fail_at(n, false);
        XmlNode* e = insert_list(holder, list, inner_schema.data());
        heap_fail_off();
        // The failure hit the <list> element itself, so there is no tree to examine.
        if (!e) continue;
        const std::string got = tree(e);
        // Whatever failed was left out whole: no nameless element remains.
        EXPECT_LE(got.size(), whole.size());
        // Six characters with the closing bracket also rule out "<list/>", a list that lost all
        // its entries.
        EXPECT_EQ(got.substr(0, 6), "<list>");
        EXPECT_EQ(got.find("<>"), std::string::npos) << got;
        EXPECT_EQ(got.find("</>"), std::string::npos) << got;
        EXPECT_EQ(got.find("< "), std::string::npos) << got;
        // One failed request loses one entry at most: the walk goes on, in order.
        size_t at = 0;
        int32_t found = 0;
        // An item counts as found only if its text is there as well: a lost text leaves <n/>,
        // which does not match. With one request failed, two of the three must remain, and their
        // positions in the string must rise.
        for (const char* item : {"<n>0</n>", "<n>1</n>", "<n>2</n>"}) {
            const size_t p = got.find(item);
            if (p == std::string::npos) continue;
            EXPECT_GE(p, at) << got;
            at = p;
            ++found;
        }
        EXPECT_GE(found, 2) << got;
    }
    list_free(list);
}

TEST_F(Insert, ListsFirstToLast) {
    EXPECT_EQ(tree(insert_list(holder, nullptr, nullptr)), "<list/>");
    LinkedList* list = list_create(2, nullptr, nullptr, TYPE_INT16);
    ASSERT_NE(list, nullptr);
    // A list without entries gives the same markup as a null one.
    EXPECT_EQ(tree(insert_list(holder, list, nullptr)), "<list/>");
    for (int16_t v : {30, -10, 20}) store_unaligned<int16_t>(list_add(list), v);
    EXPECT_EQ(tree(insert_list(holder, list, nullptr)),
              "<list><element>30</element><element>-10</element><element>20</element></list>");
    list_free(list);
}

TEST_F(Insert, OneDimensionalArrays) {
    void* data = nullptr;
    ASSERT_NE(array_alloc(4, 3, TYPE_INT32, nullptr, &data), nullptr);
    for (int32_t k = 0; k < 3; ++k) static_cast<int32_t*>(data)[k] = 10 * (k + 1);
    EXPECT_EQ(tree(insert_array(holder, data, nullptr)),
              "<array><element>10</element><element>20</element><element>30</element></array>");
    array_free(data);

    // Records, written by their schema.
    ASSERT_NE(array_alloc(sizeof(Inner), 2, TYPE_RECORD, nullptr, &data), nullptr);
    // Element 0 is left as allocated, and the output expects it to be zero: n is 0 and the tag is
    // empty.
    static_cast<Inner*>(data)[1].n = 5;
    EXPECT_EQ(tree(insert_array(holder, data, inner_schema.data())),
              "<array><element><n>0</n><tag></tag></element>"
              "<element><n>5</n><tag></tag></element></array>");
    array_free(data);
    EXPECT_EQ(tree(insert_array(holder, nullptr, nullptr)), "<array/>");

    // A header without dimensions is walked as one dimension.
    unsigned char cell[8] = {};
    // In these cells the dimension sizes start at byte 8. With no dimensions there are none to
    // store, so eight bytes are enough.
    ASSERT_NE(data = array_alloc_dims(0, 1, TYPE_INT8, nullptr, cell), nullptr);
    ASSERT_EQ(array_header(data)->dimension_count.get(), 0);
    static_cast<int8_t*>(data)[0] = -7;
    EXPECT_EQ(tree(insert_array(holder, data, nullptr)), "<array><element>-7</element></array>");
    array_free(data);
}

// Each element's value is its position in memory, which ties the index attributes to the storage
// order: the last index runs fastest. With sizes 2 and 3, value 4 lies at a = 4 / 3 = 1 and b = 4
// % 3 = 1. A dimension of size 1 still gets its attribute, which stays 0.
TEST_F(Insert, MultiDimensionalArraysCarryTheirIndices) {
    const struct {
        int64_t sizes[3];
        int32_t n;
        const char* expected;
    } cases[] = {
        {{2, 2}, 2,
         "<array><element a=\"0\" b=\"0\">0</element><element a=\"0\" b=\"1\">1</element>"
         "<element a=\"1\" b=\"0\">2</element><element a=\"1\" b=\"1\">3</element></array>"},
        {{2, 3}, 2,
         "<array><element a=\"0\" b=\"0\">0</element><element a=\"0\" b=\"1\">1</element>"
         "<element a=\"0\" b=\"2\">2</element><element a=\"1\" b=\"0\">3</element>"
         "<element a=\"1\" b=\"1\">4</element><element a=\"1\" b=\"2\">5</element></array>"},
        {{2, 1, 2}, 3,
         "<array><element a=\"0\" b=\"0\" c=\"0\">0</element>"
         "<element a=\"0\" b=\"0\" c=\"1\">1</element>"
         "<element a=\"1\" b=\"0\" c=\"0\">2</element>"
         "<element a=\"1\" b=\"0\" c=\"1\">3</element></array>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        unsigned char cell[4 * 8] = {};
        // Size k goes to byte 8 * (k + 1), after the first eight bytes of the cell, which leaves
        // room for up to three dimensions.
        for (int32_t k = 0; k < c.n; ++k) store_unaligned<int64_t>(cell + 8 * (k + 1), c.sizes[k]);
        void* data = array_alloc_dims(c.n, 1, TYPE_UINT8, nullptr, cell);
        ASSERT_NE(data, nullptr);
        // The count is taken from the header, which keeps the filling loop right for any set of
        // sizes in the table.
        const int64_t count = array_header(data)->element_count.get();
        for (int64_t k = 0; k < count; ++k) static_cast<uint8_t*>(data)[k] = static_cast<uint8_t>(k);
        EXPECT_EQ(tree(insert_array(holder, data, nullptr)), c.expected);
        array_free(data);
    }
}

// An element lost to a failed request must not shift the indices of those after it. The 2 by 3
// array holds 0 to 5 in storage order, so each surviving value tells which indices it should
// carry.
TEST_F(Insert, IndicesAdvancePastElementsThatFailed) {
    unsigned char cell[3 * 8] = {};
    store_unaligned<int64_t>(cell + 8, 2);
    store_unaligned<int64_t>(cell + 16, 3);
    void* data = array_alloc_dims(2, 1, TYPE_UINT8, nullptr, cell);
    ASSERT_NE(data, nullptr);
    for (uint8_t k = 0; k < 6; ++k) static_cast<uint8_t*>(data)[k] = k;
    for (int64_t n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        heap_fail_at(n, false);
        XmlNode* e = insert_array(holder, data, nullptr);
        heap_fail_off();
        if (!e) continue;
        // Every element that was written carries the indices of its value.
        for (XmlNode* c = e->first_child.get(); c; c = c->next.get()) {
            const std::string value = narrow(c->text.get());
            // A failure may also cost an element its text or an attribute. Without the value there
            // is nothing to compare the indices with, so such elements are passed over.
            if (value.empty() || c->attribute_count.get() != 2) continue;
            // Values stay below 10, so the first character is the whole number. Value 5, for
            // example, must carry a = 1 and b = 2.
            const int k = value[0] - '0';
            const std::string a = narrow(xml_attribute_value(c, 0));
            const std::string b = narrow(xml_attribute_value(c, 1));
            // An attribute can be present while its value was lost, so an empty one is not
            // compared.
            if (!a.empty()) {
                EXPECT_EQ(a, std::to_string(k / 3)) << value;
            }
            if (!b.empty()) {
                EXPECT_EQ(b, std::to_string(k % 3)) << value;
            }
        }
    }
    array_free(data);
}

// ---- names and texts kept by the document ------------------------------

bool borrowed(const void* p) { return p && reinterpret_cast<uintptr_t>(p) % 8 != 0; }

// Judges by address: borrowed() takes a pointer that is not a multiple of 8 for a piece inside a
// page. Text and attributes are optional and are tested only where present, and of the attributes
// the first pair stands for the rest.
void expect_all_borrowed(const XmlNode* node) {
    EXPECT_TRUE(borrowed(node->name.get())) << narrow(node->name.get());
    if (node->text.get()) {
        EXPECT_TRUE(borrowed(node->text.get())) << narrow(node->name.get());
    }
    if (node->attribute_count.get()) {
        EXPECT_TRUE(borrowed(node->attributes.get()));
        EXPECT_TRUE(borrowed(xml_attribute_name(node, 0)));
        EXPECT_TRUE(borrowed(xml_attribute_value(node, 0)));
    }
    for (const XmlNode* c = node->first_child.get(); c; c = c->next.get()) expect_all_borrowed(c);
}

// The serializer's names, texts and key pairs are carved from the
// document's pages and borrowed by the nodes, so an insertion makes no heap
// request per element, and the tree stays fully editable. LeakSanitizer and
// the allocator report a piece freed or lost.
TEST_F(Insert, TreesBorrowTheirNamesAndTextsFromTheDocument) {
    HashMap* codes = nullptr;
    ASSERT_NE(three_status_codes(&codes), nullptr);
    ASSERT_NE(xml_create_document(1), nullptr);
    // Counted after document 1 exists, so the difference covers the insertion alone.
    const int64_t before = heap_request_count();
    XmlNode* map = insert_map(xml_root(1), codes, status_schema.data());
    const int64_t requests = heap_request_count() - before;
    ASSERT_NE(map, nullptr);
    expect_all_borrowed(map);
    // 60 elements: a page, and at most a few chunks of the node pool.
    EXPECT_LE(requests, 4);

    // Borrowed texts and pairs are replaced and added to like owned ones.
    XmlNode* entry = map->first_child.get();
    XmlNode* status = entry->first_child.get();
    // The old text belongs to the document's pages, so replacing it must not free it as a separate
    // block.
    xml_set_text(status, u"changed");
    xml_set_attribute(entry, u"extra", u"1");
    // An existing name has its value replaced in place, so key stays ahead of the extra attribute
    // added just before.
    xml_set_attribute(entry, u"key", u"k2");
    // Sixty characters reach just past the changed parts and end inside "integrated".
    EXPECT_EQ(tree(entry).substr(0, 60),
              "<element key=\"k2\" extra=\"1\"><status>changed</status><file>in");

    // A text far beyond a page is whole.
    const std::u16string big(600000, u'x');
    struct Labelled {
        StringVar label;
    } labelled = {};
    t16_assign(&labelled.label, big.c_str());
    // Static so that the schema can be constinit, like those at namespace scope.
    static constinit auto labelled_schema = schema("L").string("label", 0).end();
    XmlNode* e = insert_record(map, &labelled, labelled_schema.data());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::u16string(e->first_child.get()->text.get()), big);
    EXPECT_EQ(xml_failed(1), 0);
    // The source string can go before the document does, because the element's text lies in the
    // document's own pages.
    t16_release(labelled.label.get());
    xml_free_document(1);
    map_free(codes);
}

// A schema of more members than the serializer keeps decoded per call is
// walked entry by entry instead, with the same result.
constexpr int BIG_MEMBERS = 120;
// Writes the schema bytes by hand: the name with its NUL, one more zero byte, eight bytes for the
// layout, then ten bytes per member and the end mark. A member is one type byte, four of offset,
// and a four-letter name with its NUL. That makes 13 + 120 * 10 + 1 = 1214 bytes, filled exactly.
constinit auto big_schema = [] {
    std::array<uint8_t, 4 + 1 + 8 + BIG_MEMBERS * 10 + 1> bytes{};
    size_t at = 0;
    for (char c : {'B', 'i', 'g', '\0', '\0'}) bytes[at++] = static_cast<uint8_t>(c);
    at += 8;  // layout reference
    for (int i = 0; i < BIG_MEMBERS; ++i) {
        bytes[at++] = TYPE_UINT8;
        // The offsets run to 119 and fit the low byte; the three bytes skipped next are already
        // zero.
        bytes[at++] = static_cast<uint8_t>(i);  // offset, little-endian
        at += 3;
        bytes[at++] = 'm';
        bytes[at++] = static_cast<uint8_t>('0' + i / 100 % 10);
        bytes[at++] = static_cast<uint8_t>('0' + i / 10 % 10);
        bytes[at++] = static_cast<uint8_t>('0' + i % 10);
        bytes[at++] = 0;
    }
    // The loop has advanced to the last byte of the array, so no increment is needed.
    bytes[at] = SCHEMA_END;
    return bytes;
}();

TEST_F(Insert, RecordsOfManyMembers) {
    uint8_t record[BIG_MEMBERS];
    std::string expected = "<Big>";
    for (int i = 0; i < BIG_MEMBERS; ++i) {
        // The sum wraps past 255: member 55 holds 255 and member 56 holds 0. The expected text is
        // made from the stored byte and so wraps with it.
        record[i] = static_cast<uint8_t>(200 + i);
        const std::string name = "m" + std::to_string(i / 100 % 10) + std::to_string(i / 10 % 10) + std::to_string(i % 10);
        expected += "<" + name + ">" + std::to_string(record[i]) + "</" + name + ">";
    }
    expected += "</Big>";
    // The second round shows that writing a record leaves nothing behind that changes the next
    // one.
    for (int round = 0; round < 2; ++round) {
        XmlNode* e = insert_record(holder, record, big_schema.data());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tree(e), expected);
    }
}

// ---- the document's failure mark ---------------------------------------

// Every heap request of an insertion is failed in turn, each time into a
// fresh document: a run that is not marked gives the whole tree, and a run
// whose failure point was not reached is not marked. (A failed request may
// be recovered, as the node pool's one-block chunk does.)
TEST_F(Insert, EveryFailedRequestMarksTheDocument) {
    HashMap* codes = nullptr;
    ASSERT_NE(three_status_codes(&codes), nullptr);

    Sample s = {};
    ASSERT_EQ(schema_bind_nested(sample_schema.data(), "inner", inner_schema.data()), 1);
    ASSERT_EQ(schema_bind_nested(sample_schema.data(), "list", inner_schema.data()), 1);
    t16_assign(&s.label, u"hi");
    ASSERT_NE(map_create(4, TYPE_INT32, nullptr, &s.table, 512), nullptr);
    store_unaligned<int32_t>(map_add(s.table.get(), u"k", MAP_ADD_NEW), 9);
    // Two dimensions of size 2, so the array case also covers the requests made for index
    // attributes.
    unsigned char cell[3 * 8] = {};
    store_unaligned<int64_t>(cell + 8, 2);
    store_unaligned<int64_t>(cell + 16, 2);
    void* grid = array_alloc_dims(2, 8, TYPE_FLOAT64, nullptr, cell);
    ASSERT_NE(grid, nullptr);

    // Lambdas without captures convert to plain function pointers, which lets one loop drive three
    // insert functions; the data comes in as void* and is cast back inside.
    const struct {
        const char* what;
        XmlNode* (*insert)(XmlNode* parent, void* what);
        void* data;
    } cases[] = {
        {"status map",
         [](XmlNode* p, void* m) { return insert_map(p, static_cast<HashMap*>(m), status_schema.data()); },
         codes},
        {"record of every member form",
         [](XmlNode* p, void* r) { return insert_record(p, r, sample_schema.data()); }, &s},
        {"array with index attributes",
         [](XmlNode* p, void* a) { return insert_array(p, a, nullptr); }, grid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(xml_create_document(1), nullptr);
        // A run without failures gives the tree that unmarked runs are compared with.
        XmlNode* whole = c.insert(xml_root(1), c.data);
        ASSERT_NE(whole, nullptr);
        const std::string expected = tree(whole);
        EXPECT_EQ(xml_failed(1), 0);
        bool reached = true;
        // Ends by itself. If an insertion makes five requests, n from 0 to 4 hits one of them; at
        // n = 5 the count is not above n, so that round is the last and must be unmarked.
        for (int64_t n = 0; reached; ++n) {
            SCOPED_TRACE(n);
            ASSERT_NE(xml_create_document(1), nullptr);
            XmlNode* into = xml_root(1);
            // Taken after the new document is made, so that neither the count nor the failure
            // point includes its requests.
            const int64_t before = heap_request_count();
            heap_fail_at(n, false);
            XmlNode* e = c.insert(into, c.data);
            heap_fail_off();
            reached = heap_request_count() - before > n;
            const bool failed = xml_failed(1) != 0;
            if (!reached) {
                EXPECT_FALSE(failed);
            }
            // An unmarked document promises a complete tree. A marked one may have any part
            // missing, so its content is not compared.
            if (!failed) {
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(tree(e), expected);
            }
            EXPECT_EQ(ws_position(), top);
        }
        xml_free_document(1);
    }
    map_free(codes);
    map_free(s.table.get());
    t16_release(s.label.get());
    array_free(grid);
}

// Skipped work that is no heap failure marks the document too.
TEST_F(Insert, RefusedAndUnwalkableElementsMarkTheDocument) {
    struct Unbound {
        Inner inner;
    } unbound = {};
    // Deliberately left without a bound schema for "inner". Being static, it can be used in the
    // lambda below without a capture.
    static constinit auto unbound_schema = schema("Unbound").record("inner", 0).end();
    const struct {
        const char* what;
        void (*run)(XmlNode* root, void* data);
    } cases[] = {
        {"second element under the root",
         [](XmlNode* root, void*) {
             // The first insertion takes the root's only place, so the list after it is refused.
             insert_map(root, nullptr, nullptr);
             EXPECT_EQ(insert_list(root, nullptr, nullptr), nullptr);
         }},
        {"no schema for a record",
         [](XmlNode* root, void* data) { EXPECT_EQ(insert_record(root, data, nullptr), nullptr); }},
        {"nested record without its schema",
         [](XmlNode* root, void* data) {
             // The outer record is still written, with the nested element left empty; the lost
             // content shows only in the mark.
             EXPECT_EQ(tree(insert_record(root, data, unbound_schema.data())),
                       "<Unbound><inner/></Unbound>");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(xml_create_document(1), nullptr);
        c.run(xml_root(1), &unbound);
        EXPECT_NE(xml_failed(1), 0);
    }
    xml_free_document(1);
}

// A text that cannot be had (no room in the document's pages, or for a
// float no workspace) is left out and marks the document.
TEST_F(Insert, TextsWithoutRoomMarkTheDocument) {
    const double value = 2.5;
    const char16 fixed[2] = {u'a', u'b'};
    // A string value is passed as the address of the pointer, so the table below holds &text and
    // not text.
    const char16* text = u"abc";
    const int64_t number = 7;
    // Aligned to 8 and used from the second unit on, so the name's address is 2 past a multiple of
    // 8, as a borrowed piece's would be. The zero after 'x' ends the name.
    alignas(8) static char16 name[4] = {0, u'x', 0, 0};  // borrowed: no page needed
    const struct {
        int32_t type;
        const void* value;
    } cases[] = {{TYPE_FLOAT64, &value}, {TYPE_FIXED_TEXT, fixed}, {TYPE_STRING, &text},
                 {TYPE_INT64, &number}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_NE(xml_create_document(1), nullptr);
        XmlNode* x = xml_create_node_borrowing(xml_root(1), name + 1, POSITION_LAST, NODE_ELEMENT);
        ASSERT_NE(x, nullptr);
        // A page that already existed could have room for the text, and then no request would be
        // made that could fail.
        ASSERT_EQ(xml_document(1)->text_pages.get(), nullptr);
        ws_free();  // the next reservation must allocate a block
        heap_fail_at(0, true);
        // Size 4 is for the fixed text, two units without a terminator; the other types have their
        // own width.
        set_scalar_text(x, c.type, 4, c.value);
        heap_fail_off();
        EXPECT_EQ(x->text.get(), nullptr);
        EXPECT_NE(xml_failed(1), 0);
        // Comes after heap_fail_off(), so that it does not run into the forced failure. The next
        // case and the check in TearDown need the workspace set up again.
        ws_init();
    }
    xml_free_document(1);
}

// Shows how the names go on after z: index 25 is "z", 26 is "aa" and 27 is "ab". With all sizes 1
// the array has a single element that carries all 28 attributes.
TEST_F(Insert, ManyDimensionsKeepLetterNames) {
    // 28 dimensions of size 1: one element, attributes a..z, aa, ab.
    unsigned char cell[29 * 8] = {};
    for (int32_t k = 1; k <= 28; ++k) store_unaligned<int64_t>(cell + 8 * k, 1);
    void* data = array_alloc_dims(28, 1, TYPE_UINT8, nullptr, cell);
    ASSERT_NE(data, nullptr);
    XmlNode* e = insert_array(holder, data, nullptr);
    ASSERT_NE(e, nullptr);
    XmlNode* only = e->first_child.get();
    ASSERT_NE(only, nullptr);
    ASSERT_EQ(only->attribute_count.get(), 28);
    EXPECT_EQ(narrow(xml_attribute_name(only, 0)), "a");
    EXPECT_EQ(narrow(xml_attribute_name(only, 25)), "z");
    EXPECT_EQ(narrow(xml_attribute_name(only, 26)), "aa");
    EXPECT_EQ(narrow(xml_attribute_name(only, 27)), "ab");
    array_free(data);
}

}  // namespace
