/*
 * Exercises layout tables, arrays of words that say where a record keeps its strings, nested
 * records, maps, lists and arrays, and the calls that follow them to initialise, copy and free a
 * record. The tests take raw byte buffers or packed structs through init, fill, copy and free, and
 * read the cells back with unaligned loads. Lists and arrays are reached through the global
 * container_hooks, which the fixture resets before each test, so a test that needs them binds them
 * first. Leaks and double frees show up in the leak check and sanitizers rather than in the
 * expectations.
 */
#include "runtime/containers/layout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"

namespace {

// The status-code records: a global map of 50-byte records, each holding
// five strings, two plain bytes and a map of 40-byte records.
struct Field {
    StringVar name;
    StringVar value;
    unsigned char plain[24];
};
// Two 8-byte string cells and 24 plain bytes. L1 names this 40 as the element size of its map, so
// the struct, L2 and that number have to change together.
static_assert(sizeof(Field) == 40);
// A bare number in a table is the byte offset of a string cell. The plain bytes from 16 on are not
// listed; they are copied as they stand.
constexpr LayoutWord L2[] = {0, 8, LAYOUT_END};

// Packed members leave no padding: 5 * 8 = 40 bytes of strings, the two bytes at 40 and 41, then
// the map pointer at 42, which is not a multiple of eight.
struct Status {
    StringVar text[5];
    uint8_t b40, b41;
    Packed<HashMap*> fields;
};
static_assert(sizeof(Status) == 50 && offsetof(Status, fields) == 42);
// After the five string offsets, LAYOUT_MAP is followed by the cell offset 42, element size 40,
// value type 7, element layout L2 and bucket count 512. StatusCodeRecordsInitCopyAndFree reads the
// same operands back from the created maps.
constexpr LayoutWord L1[] = {0, 8, 16, 24, 32, LAYOUT_MAP, 42, 40, 7, L2, 512, LAYOUT_END};
constexpr LayoutWord OUTER[] = {LAYOUT_MAP, 0, 50, 7, L1, 512, LAYOUT_END};
static_assert(layout_is_valid(L2) && layout_is_valid(L1) && layout_is_valid(OUTER));
// A table word takes eight bytes whether it holds an offset, a marker or a pointer to another
// table.
static_assert(sizeof(L1) == 12 * 8 && sizeof(OUTER) == 7 * 8);

// A string, a map and a plain word in 16 bytes: the record of the fixed
// array below.
constexpr LayoutWord CELL[] = {0, LAYOUT_MAP, 8, 8, 5, nullptr, 1, LAYOUT_END};
// Plain bytes 0..7, three 16-byte records at 8, 24, 40, plain tail 56..63.
constexpr LayoutWord ROW[] = {LAYOUT_RECORDS, 3, 8, 16, CELL, LAYOUT_END};
// The operands after LAYOUT_RECORDS are the count 3, the first offset 8, the record size 16 and
// the table of one record, so record i starts at 8 + 16 * i.
static_assert(layout_is_valid(CELL) && layout_is_valid(ROW));

// A null cell comes back as a marker text, which keeps it apart from an empty string in
// comparisons and failure messages.
std::u16string text_at(const void* cell) {
    const char16* t = load_unaligned<const char16*>(cell);
    return t == nullptr ? u"<null>" : std::u16string(t);
}
// Map cells sit at offsets such as 3, 13 and 42 in these tests, so the pointer has to be loaded
// unaligned.
HashMap* map_at(const void* cell) { return load_unaligned<HashMap*>(cell); }
unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }

class LayoutTest : public ::testing::Test {
protected:
    // Each test sees exactly the hooks it binds: the map hooks.
    void SetUp() override {
        // The hooks are global: without this reset, those bound by an earlier test would still be
        // active and lists would appear where UnboundContainerKindsArePassedOver expects null
        // cells.
        container_hooks = ContainerHooks{};
        map_bind_hooks();
    }
    // An ASSERT that fails between heap_fail_at and heap_fail_off leaves the test early; this
    // keeps the forced failure out of the next test.
    void TearDown() override { heap_fail_off(); }
};

// Strings do not count as owned data, not even inside a nested record. A map, list or array makes
// the answer 1, also when it is found only in a nested table. A null table answers 0.
TEST_F(LayoutTest, OwnsData) {
    static constexpr LayoutWord strings[] = {0, 8, LAYOUT_END};
    static constexpr LayoutWord nested_strings[] = {LAYOUT_RECORD, 0, 16, strings, LAYOUT_END};
    // LAYOUT_RECORD takes offset 8, size 50 and the table L1; the map is found only by descending
    // into L1.
    static constexpr LayoutWord nested_map[] = {0, LAYOUT_RECORD, 8, 50, L1, LAYOUT_END};
    // List operands are the cell offset 0, element size 8, element layout and value type 5.
    static constexpr LayoutWord list[] = {LAYOUT_LIST, 0, 8, nullptr, 5, LAYOUT_END};
    // Array operands are the cell offset 16, element size 8, count 3, value type 5 and element
    // layout.
    static constexpr LayoutWord array[] = {8, LAYOUT_ARRAY, 16, 8, 3, 5, nullptr, LAYOUT_END};
    // This entry has a variable length: the second operand, 2, says how many sizes close it, here
    // 2 and 3. A walk needs that number to find the next entry.
    static constexpr LayoutWord dims[] = {LAYOUT_ARRAY_DIMS, 0, 2, 8, 5, nullptr, 2, 3, LAYOUT_END};
    struct Case {
        const RecordLayout* layout;
        int32_t owns;
    } cases[] = {{nullptr, 0}, {strings, 0}, {nested_strings, 0}, {L2, 0},   {L1, 1},
                 {OUTER, 1},   {nested_map, 1}, {ROW, 1},         {list, 1}, {array, 1},
                 {dims, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(layout_owns_data(c.layout), c.owns);
    }
}

TEST_F(LayoutTest, StatusCodeRecordsInitCopyAndFree) {
    unsigned char global[8] = {};
    layout_init(global, OUTER);
    HashMap* codes = map_at(global);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(codes->element_size, 50u);
    EXPECT_EQ(codes->value_type, 7);
    EXPECT_EQ(codes->element_layout, L1);
    EXPECT_EQ(codes->bucket_count, 512);
    // A map records the address of the cell that points to it. The copy further down must name its
    // own cell, not the source's.
    EXPECT_EQ(codes->owner_cell, static_cast<void*>(global));
    // L1 contains a map, so new elements of the outer map have to be initialised. The inner map's
    // elements hold just strings and plain bytes, and its flags are 0.
    EXPECT_EQ(codes->flags, MAP_INIT_ELEMENTS);

    // Adding the element also creates its inner map, because MAP_INIT_ELEMENTS has the layout
    // applied to it; that is why fields is expected to be non-null straight away.
    Status* ok = static_cast<Status*>(map_get_or_add(codes, u"200"));
    HashMap* fields = ok->fields.get();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->element_size, 40u);
    EXPECT_EQ(fields->element_layout, L2);
    EXPECT_EQ(fields->flags, 0u);
    EXPECT_EQ(fields->owner_cell, static_cast<void*>(&ok->fields));
    // Five different texts, text0 to text4, so that a string copied to the wrong offset is
    // noticed.
    for (int i = 0; i < 5; ++i) t16_assign(&ok->text[i], (u"text" + std::u16string(1, u'0' + i)).c_str());
    ok->b40 = 0x40;
    ok->b41 = 0x41;
    Field* f = static_cast<Field*>(map_add(fields, u"Server", MAP_ADD_NEW));
    t16_assign(&f->name, u"Server");
    t16_assign(&f->value, u"Varoka");
    f->plain[3] = 9;

    // The destination owns strings and a map of its own, all replaced.
    Status* missing = static_cast<Status*>(map_get_or_add(codes, u"404"));
    t16_assign(&missing->text[0], u"old");
    map_add(missing->fields.get(), u"stale", MAP_ADD_NEW);
    // The size 50 is needed besides the table, as b40 and b41 are not listed in L1 and travel as
    // plain bytes.
    layout_copy(missing, 50, L1, ok);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(text_at(&missing->text[i]), text_at(&ok->text[i]));
        EXPECT_NE(missing->text[i].get(), ok->text[i].get());
    }
    EXPECT_EQ(missing->b40, 0x40);
    EXPECT_EQ(missing->b41, 0x41);
    HashMap* copied = missing->fields.get();
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, fields);
    EXPECT_EQ(copied->owner_cell, static_cast<void*>(&missing->fields));
    // One element, not two: the old map was replaced, and the source's entries were not merged
    // into it.
    EXPECT_EQ(copied->element_count, 1);
    EXPECT_EQ(map_find(copied, u"stale"), nullptr);
    Field* g = static_cast<Field*>(map_find(copied, u"Server"));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(text_at(&g->value), u"Varoka");
    // The copy goes down through L2 as well, so strings inside the inner map's elements get blocks
    // of their own.
    EXPECT_NE(g->value.get(), f->value.get());
    EXPECT_EQ(g->plain[3], 9);

    // Nothing past the record size is written.
    unsigned char buffer[60];
    // layout_init leaves string cells untouched, so they must be null before layout_copy replaces
    // them. The ten 0xAA bytes behind the record are the guard.
    std::memset(buffer, 0, 50);
    std::memset(buffer + 50, 0xAA, 10);
    layout_init(buffer, L1);
    layout_copy(buffer, 50, L1, ok);
    for (int i = 50; i < 60; ++i) EXPECT_EQ(buffer[i], 0xAA);
    layout_free(buffer, L1);
    EXPECT_EQ(map_at(buffer + 42), nullptr);

    // ok is still an element of codes, and freeing global walks it again. By then its map cell is
    // null and the memset has cleared the string cells, so nothing is released twice.
    layout_free(ok, L1);
    EXPECT_EQ(ok->fields.get(), nullptr);
    std::memset(static_cast<void*>(ok), 0, sizeof *ok);  // a freed record is zeroed before reuse

    // Freeing the global releases every record and every inner map (the
    // leak check sees the rest).
    layout_free(global, OUTER);
    EXPECT_EQ(map_at(global), nullptr);
}

TEST_F(LayoutTest, NullLayoutCopiesTheRecordBytes) {
    unsigned char source[24], destination[24];
    for (int i = 0; i < 24; ++i) source[i] = static_cast<unsigned char>(i + 1);
    std::memset(destination, 0xEE, sizeof destination);
    // Without a table the record is plain memory: 16 of the 24 bytes are copied, and byte 16 keeps
    // its 0xEE.
    layout_copy(destination, 16, nullptr, source);
    EXPECT_EQ(std::memcmp(destination, source, 16), 0);
    EXPECT_EQ(destination[16], 0xEE);
}

TEST_F(LayoutTest, StringsOnly) {
    // Strings at 1 and 12 (gap 9..11, tail 20..23).
    static constexpr LayoutWord strings[] = {1, 12, LAYOUT_END};
    unsigned char source[24], destination[24], before[24];
    for (int i = 0; i < 24; ++i) source[i] = static_cast<unsigned char>(0xA0 + i);
    std::memset(destination, 0, sizeof destination);
    // The pattern bytes under the two string cells would be taken for pointers, so both cells are
    // set to null before the table is applied.
    store_unaligned<char16*>(source + 1, nullptr);
    store_unaligned<char16*>(source + 12, nullptr);
    std::memcpy(before, source, sizeof before);
    layout_init(source, strings);
    EXPECT_EQ(std::memcmp(before, source, sizeof source), 0) << "nothing to initialise";

    t16_assign(reinterpret_cast<StringVar*>(source + 1), u"one");
    t16_assign(reinterpret_cast<StringVar*>(source + 12), u"twelve");
    // Only the second cell of the destination holds a text, so one copy covers both filling a null
    // cell and replacing an old string.
    t16_assign(reinterpret_cast<StringVar*>(destination + 12), u"replaced");
    layout_copy(destination, 24, strings, source);
    EXPECT_EQ(text_at(destination + 1), u"one");
    EXPECT_EQ(text_at(destination + 12), u"twelve");
    EXPECT_NE(load_unaligned<char16*>(destination + 1), load_unaligned<char16*>(source + 1));
    // The strings take 1..8 and 12..19. Byte 0, the gap and the tail belong to no cell and have to
    // arrive as plain bytes.
    EXPECT_EQ(destination[0], source[0]);
    EXPECT_EQ(std::memcmp(destination + 9, source + 9, 3), 0);
    EXPECT_EQ(std::memcmp(destination + 20, source + 20, 4), 0);

    // Onto itself: nothing happens, the texts stay where they are.
    char16* one = load_unaligned<char16*>(source + 1);
    // Releasing the destination's strings before copying would destroy the source here, so equal
    // addresses need care of their own.
    layout_copy(source, 24, strings, source);
    EXPECT_EQ(load_unaligned<char16*>(source + 1), one);
    EXPECT_EQ(text_at(source + 1), u"one");

    layout_free(source, strings);
    layout_free(destination, strings);
}

TEST_F(LayoutTest, NullSourceMembersClearTheDestination) {
    // A string at 0 and a map at 8.
    static constexpr LayoutWord record[] = {0, LAYOUT_MAP, 8, 8, 5, nullptr, 16, LAYOUT_END};
    unsigned char source[16] = {}, destination[16] = {};
    layout_init(destination, record);
    ASSERT_NE(map_at(destination + 8), nullptr);
    map_add(map_at(destination + 8), u"k", MAP_ADD_NEW);
    t16_assign(reinterpret_cast<StringVar*>(destination), u"text");
    // Freeing a record whose cells are null is allowed and leaves them null.
    layout_free(source, record);  // the source's map is gone, its string null
    ASSERT_EQ(map_at(source + 8), nullptr);

    // A null in the source means absent, not "leave as is": the destination's text and map are
    // released and their cells cleared, which is why no layout_free follows.
    layout_copy(destination, 16, record, source);
    EXPECT_EQ(load_unaligned<char16*>(destination), nullptr);
    EXPECT_EQ(map_at(destination + 8), nullptr);
}

TEST_F(LayoutTest, MapInsideANestedRecord) {
    static constexpr LayoutWord inner[] = {LAYOUT_MAP, 5, 16, 7, nullptr, 4, LAYOUT_END};
    // The nested record starts at 8 and its map cell lies at 5 within it, so the cell is at 8 + 5
    // = 13 of the outer record.
    static constexpr LayoutWord outer[] = {0, LAYOUT_RECORD, 8, 24, inner, LAYOUT_END};
    unsigned char record[32] = {};
    layout_init(record, outer);
    HashMap* map = map_at(record + 13);
    ASSERT_NE(map, nullptr);
    // The owner is the real address inside the outer record, not a position relative to the nested
    // one.
    EXPECT_EQ(map->owner_cell, static_cast<void*>(record + 13));
    EXPECT_EQ(map->element_size, 16u);
    EXPECT_EQ(map->bucket_count, 4);
    layout_free(record, outer);
    EXPECT_EQ(map_at(record + 13), nullptr);
}

TEST_F(LayoutTest, FixedArrayOfRecords) {
    unsigned char source[64] = {}, destination[64] = {};
    layout_init(source, ROW);
    layout_init(destination, ROW);
    for (int i = 0; i < 3; ++i) {
        unsigned char* cell = source + 8 + 16 * i;
        SCOPED_TRACE(i);
        HashMap* map = map_at(cell + 8);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->owner_cell, static_cast<void*>(cell + 8));
        t16_assign(reinterpret_cast<StringVar*>(cell), (u"s" + std::u16string(1, u'0' + i)).c_str());
        // The values 100, 101 and 102 differ by record, so a copy that repeats or swaps records
        // fails below.
        store_unaligned<int64_t>(map_add(map, u"k", MAP_ADD_NEW), 100 + i);
    }
    for (int i = 0; i < 8; ++i) source[i] = static_cast<unsigned char>(0x10 + i);
    for (int i = 56; i < 64; ++i) source[i] = static_cast<unsigned char>(0x50 + i);

    layout_copy(destination, 64, ROW, source);
    EXPECT_EQ(std::memcmp(destination, source, 8), 0) << "bytes before the array";
    EXPECT_EQ(std::memcmp(destination + 56, source + 56, 8), 0) << "the tail";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        unsigned char* cell = destination + 8 + 16 * i;
        EXPECT_EQ(text_at(cell), u"s" + std::u16string(1, u'0' + i));
        HashMap* map = map_at(cell + 8);
        ASSERT_NE(map, nullptr);
        // Record i of the source starts at 8 + 16 * i and its map pointer eight bytes later, hence
        // 16 + 16 * i.
        EXPECT_NE(map, map_at(source + 16 + 16 * i));
        EXPECT_EQ(load_unaligned<int64_t>(map_find(map, u"k")), 100 + i);
    }

    layout_free(source, ROW);
    layout_free(destination, ROW);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(map_at(source + 16 + 16 * i), nullptr);
        EXPECT_EQ(map_at(destination + 16 + 16 * i), nullptr);
    }
}

TEST_F(LayoutTest, CopiedMapsKeepTheKeyFlags) {
    static constexpr LayoutWord ints[] = {LAYOUT_MAP, 3, 8, 5, nullptr, 512, LAYOUT_END};
    unsigned char source[11] = {}, destination[11] = {};
    layout_init(source, ints);
    HashMap* map = map_at(source + 3);
    // The flag is set while the map is still empty, before the first integer key goes in. The
    // table has no operand for it, so a copy can take it only from the source map.
    map->flags |= MAP_INT_KEYS;
    // A negative key, zero, and one above the 512 buckets; the values are twice the keys: -6, 0
    // and 1400.
    for (int64_t k : {-3, 0, 700}) store_unaligned<int64_t>(map_add_int(map, k, MAP_ADD_NEW), k * 2);

    layout_copy(destination, 11, ints, source);
    HashMap* copy = map_at(destination + 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->flags & MAP_INT_KEYS, MAP_INT_KEYS);
    EXPECT_EQ(copy->element_count, 3);
    for (int64_t k : {-3, 0, 700}) {
        void* e = map_find_int(copy, k);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(load_unaligned<int64_t>(e), k * 2);
    }
    // Freeing both must not release the integers as texts (sanitizers).
    layout_free(source, ints);
    layout_free(destination, ints);

    // layout_free left both map cells null, so the same buffers can serve a second round, now with
    // text keys.
    layout_init(source, ints);
    map_at(source + 3)->flags |= MAP_NOCASE;
    map_add(map_at(source + 3), u"Host", MAP_ADD_NEW);
    layout_copy(destination, 11, ints, source);
    // The key was added as Host, so this lookup succeeds only if MAP_NOCASE came across with the
    // copy.
    EXPECT_NE(map_find(map_at(destination + 3), u"HOST"), nullptr);
    layout_free(source, ints);
    layout_free(destination, ints);
}

TEST_F(LayoutTest, CopiedContainersTakeTheSourcesParameters) {
    // SetUp binds the map hooks alone; without these two calls the list and array entries would be
    // passed over.
    list_bind_hooks();
    array_bind_hooks();
    static constexpr LayoutWord record[] = {LAYOUT_LIST, 0, 8, nullptr, 5, LAYOUT_MAP, 16, 8, 5,
                                            nullptr, 512, LAYOUT_ARRAY, 24, 8, 3, 5, nullptr,
                                            LAYOUT_END};
    static_assert(layout_is_valid(record));
    unsigned char source[32] = {}, destination[32] = {};
    // The destination first gets containers with the table's parameters, so the copy has to
    // replace them instead of filling them.
    layout_init(destination, record);
    // The source's containers were made with other parameters than the table's.
    ASSERT_NE(list_create(16, source, L2, 7), nullptr);
    ASSERT_NE(map_create(24, 7, L2, source + 16, 4), nullptr);
    ASSERT_NE(array_alloc(16, 5, 7, L2, source + 24), nullptr);

    layout_copy(destination, 32, record, source);
    const LinkedList* list = load_unaligned<LinkedList*>(destination);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_element_size(list), 16u);
    EXPECT_EQ(list->element_layout.get(), L2);
    EXPECT_EQ(list->value_type.get(), 7);
    const HashMap* map = map_at(destination + 16);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->element_size, 24u);
    EXPECT_EQ(map->value_type, 7);
    EXPECT_EQ(map->element_layout, L2);
    EXPECT_EQ(map->bucket_count, 4);
    void* array = load_unaligned<void*>(destination + 24);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array_header(array)->element_size.get(), 16u);
    EXPECT_EQ(array_header(array)->element_count.get(), 5);
    EXPECT_EQ(array_header(array)->value_type.get(), 7);
    EXPECT_EQ(array_header(array)->element_layout.get(), L2);

    layout_free(source, record);
    layout_free(destination, record);
}

TEST_F(LayoutTest, ContainersThatCannotBeMadeStayAbsent) {
    unsigned char global[8] = {};
    heap_fail_at(0, true);
    layout_init(global, OUTER);
    heap_fail_off();
    EXPECT_EQ(map_at(global), nullptr);
    layout_free(global, OUTER);  // an absent map is no map

    // A copy whose allocations run out at any point leaves the destination
    // consistent and leak-free.
    unsigned char source[50] = {}, destination[50] = {};
    layout_init(source, L1);
    t16_assign(reinterpret_cast<StringVar*>(source), u"text");
    for (const char16* k : {u"a", u"b", u"c"}) map_add(map_at(source + 42), k, MAP_ADD_NEW);
    // n is the number of allocations that succeed before the heap runs out. The rounds copy into
    // the same destination, which may hold what the last round left, until the map arrives with
    // its three elements. The limit of 64 ends the loop if that does not happen.
    for (int64_t n = 0;; ++n) {
        ASSERT_LT(n, 64);
        heap_fail_at(n, true);
        layout_copy(destination, 50, L1, source);
        heap_fail_off();
        HashMap* copy = map_at(destination + 42);
        if (copy != nullptr && copy->element_count == 3) break;
        // A copy cut short may lack elements or the whole map, but must not pile new elements on
        // top of earlier ones.
        EXPECT_LE(copy == nullptr ? 0 : copy->element_count, 3);
    }
    EXPECT_EQ(text_at(destination), u"text");
    layout_free(source, L1);
    layout_free(destination, L1);
}

TEST_F(LayoutTest, UnboundContainerKindsArePassedOver) {
    static constexpr LayoutWord mixed[] = {LAYOUT_LIST, 0, 8, nullptr, 5, LAYOUT_MAP, 16, 8, 5, nullptr, 8,
                                    LAYOUT_ARRAY, 24, 8, 3, 5, nullptr, LAYOUT_END};
    unsigned char record[32] = {};
    // Just the map hooks are bound. The walk still has to step over the operands of the list
    // entry, or it would not find the map entry behind it.
    layout_init(record, mixed);
    EXPECT_EQ(load_unaligned<void*>(record), nullptr);
    EXPECT_NE(map_at(record + 16), nullptr);
    EXPECT_EQ(load_unaligned<void*>(record + 24), nullptr);
    layout_free(record, mixed);
    EXPECT_EQ(map_at(record + 16), nullptr);
}

TEST_F(LayoutTest, ListsAndArraysThroughTheirHooks) {
    list_bind_hooks();
    array_bind_hooks();
    // A list at 3 (two words), an array of 3 words at 19, a 2 x 3 array at 27
    // (data word and two dimension words), plain tail 51..55.
    static constexpr LayoutWord record[] = {LAYOUT_LIST,  3, 8, nullptr, 5,       LAYOUT_ARRAY, 19, 8, 3,
                                     5,            nullptr,  LAYOUT_ARRAY_DIMS, 27, 2, 8, 5, nullptr,
                                     2,            3,        LAYOUT_END};
    // The cells follow each other without gaps: list 3..18, array 19..26, the grid's data pointer
    // 27..34, its dimension words 35..42 and 43..50.
    static_assert(layout_is_valid(record));
    unsigned char source[56] = {}, destination[56] = {};
    layout_init(source, record);
    layout_init(destination, record);

    LinkedList* list = load_unaligned<LinkedList*>(source + 3);
    ASSERT_NE(list, nullptr);
    for (int64_t v : {1, 2, 3}) store_unaligned<int64_t>(list_add(list), v);
    void* array = load_unaligned<void*>(source + 19);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array_header(array)->element_count.get(), 3);
    void* grid = load_unaligned<void*>(source + 27);
    ASSERT_NE(grid, nullptr);
    // In a 2 x 3 array a step in the first dimension passes 3 elements and a step in the second
    // passes 1.
    EXPECT_EQ(load_unaligned<int64_t>(source + 35), 3) << "strides replace the sizes";
    EXPECT_EQ(load_unaligned<int64_t>(source + 43), 1);
    // Six elements in one run, 10 to 15; the last, at byte 5 * 8 = 40, is the 15 looked up in the
    // copy.
    for (int i = 0; i < 6; ++i) store_unaligned<int64_t>(bytes(grid) + 8 * i, 10 + i);
    store_unaligned<int64_t>(bytes(array) + 16, 77);
    source[51] = 0x51;

    layout_copy(destination, 56, record, source);
    LinkedList* list_copy_ = load_unaligned<LinkedList*>(destination + 3);
    ASSERT_NE(list_copy_, nullptr);
    EXPECT_NE(list_copy_, list);
    int64_t expected = 1;
    for (unsigned char* e = list_first_element(list_copy_); e; e = list_next_element(e)) {
        EXPECT_EQ(load_unaligned<int64_t>(e), expected++);
    }
    // The walk expects 1, 2, 3 in order; ending at 4 shows that no element was missing or extra.
    EXPECT_EQ(expected, 4);
    void* array_copy_ = load_unaligned<void*>(destination + 19);
    ASSERT_NE(array_copy_, nullptr);
    EXPECT_NE(array_copy_, array);
    EXPECT_EQ(load_unaligned<int64_t>(bytes(array_copy_) + 16), 77);
    void* grid_copy = load_unaligned<void*>(destination + 27);
    ASSERT_NE(grid_copy, nullptr);
    EXPECT_EQ(array_header(grid_copy)->dimension_count.get(), 2);
    EXPECT_EQ(array_header(grid_copy)->element_count.get(), 6);
    // Dimensions are numbered from 1, and the answer is one below the size: 1 and 2 for sizes 2
    // and 3.
    EXPECT_EQ(array_dim_size(grid_copy, 1), 1);
    EXPECT_EQ(array_dim_size(grid_copy, 2), 2);
    EXPECT_EQ(load_unaligned<int64_t>(bytes(grid_copy) + 40), 15);
    EXPECT_EQ(destination[51], 0x51);

    layout_free(source, record);
    layout_free(destination, record);
    // Both words of the list are cleared, at 3 and at 11, along with the data cells of the two
    // arrays.
    for (unsigned char* r : {source, destination}) {
        EXPECT_EQ(load_unaligned<void*>(r + 3), nullptr);
        EXPECT_EQ(load_unaligned<void*>(r + 11), nullptr);
        EXPECT_EQ(load_unaligned<void*>(r + 19), nullptr);
        EXPECT_EQ(load_unaligned<void*>(r + 27), nullptr);
    }
}

}  // namespace
