#include "runtime/containers/hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/block_pool.h"

namespace {

// The map's owner cell at an odd offset, as in a packed record.
struct Owner {
    unsigned char pad;
    Packed<HashMap*> map;
};

// An element type that owns a string and a map of 8-byte values.
struct Rec {
    StringVar name;
    Packed<HashMap*> inner;
    Packed<int64_t> n;
};
static_assert(sizeof(Rec) == 24);
constexpr LayoutWord REC_LAYOUT[] = {0, LAYOUT_MAP, 8, 8, 5, nullptr, 4, LAYOUT_END};
static_assert(layout_is_valid(REC_LAYOUT));

using Keys = std::vector<std::u16string>;

class HashMapTest : public ::testing::Test {
protected:
    void SetUp() override { map_bind_hooks(); }
    void TearDown() override {
        heap_fail_off();
        map_free(owner.map.get());
        map_free(other.map.get());
    }

    HashMap* make(int32_t buckets, uint64_t element_size = 8, const RecordLayout* layout = nullptr,
                  Owner* cell = nullptr) {
        if (cell == nullptr) cell = &owner;
        return map_create(element_size, 5, layout, &cell->map, buckets);
    }

    static Keys keys_in_order(HashMap* map) {
        Keys keys;
        map_reset(map);
        while (void* e = map_next(map)) keys.emplace_back(map_element_key(e));
        return keys;
    }

    static void add_all(HashMap* map, const Keys& keys) {
        for (const auto& k : keys) ASSERT_NE(map_add(map, k.c_str(), MAP_ADD_NEW), nullptr);
    }

    Owner owner{};
    Owner other{};
};

const Keys STATUS_ORDER = {u"400", u"403", u"404", u"303", u"200",
                           u"500", u"501", u"502", u"503"};

TEST_F(HashMapTest, HashAndBucketsOfTheStatusKeys) {
    struct Case {
        const char16* key;
        uint32_t bucket;
    } cases[] = {{u"200", 306}, {u"303", 182}, {u"400", 52},  {u"403", 55},  {u"404", 56},
                 {u"500", 437}, {u"501", 438}, {u"502", 439}, {u"503", 440}, {u"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u16string(c.key).size());
        EXPECT_EQ(map_hash(c.key) % 512, c.bucket);
        EXPECT_EQ(map_hash_nocase(c.key) % 512, c.bucket);
    }
    EXPECT_EQ(map_hash(nullptr), 0u);
    EXPECT_EQ(map_hash(u"ab"), 97u * 65599u + 98u);
    // Wraps in 32 bits.
    EXPECT_EQ(map_hash(u"zzzzzz"), [] {
        uint32_t h = 0;
        for (int i = 0; i < 6; ++i) h = h * 65599u + 'z';
        return h;
    }());
}

TEST_F(HashMapTest, OrderFollowsBucketsWhateverTheOrderOfAdding) {
    const Keys forward = {u"200", u"303", u"400", u"403", u"404", u"500", u"501", u"502", u"503"};
    const Keys backward(forward.rbegin(), forward.rend());
    for (const Keys* adding : {&forward, &backward, &STATUS_ORDER}) {
        HashMap* map = make(512);
        add_all(map, *adding);
        EXPECT_EQ(keys_in_order(map), STATUS_ORDER);
        EXPECT_EQ(map->element_count, 9);
    }
    HashMap* map = make(512);
    add_all(map, {u"hosts_dir", u"status_xml"});
    EXPECT_EQ(keys_in_order(map), (Keys{u"status_xml", u"hosts_dir"}));
    map_free(map);
    add_all(make(512), {u"status_xml", u"hosts_dir"});
    EXPECT_EQ(keys_in_order(owner.map.get()), (Keys{u"status_xml", u"hosts_dir"}));
}

TEST_F(HashMapTest, OneBucketIteratesNewestFirstAndLookupsKeepTheOrder) {
    for (int32_t buckets : {1, 0, -7}) {
        SCOPED_TRACE(buckets);
        HashMap* map = make(buckets);
        EXPECT_EQ(map->bucket_count, 1);
        void* k2 = nullptr;
        ASSERT_NE(map_add(map, u"k1", MAP_ADD_NEW), nullptr);
        ASSERT_NE(k2 = map_add(map, u"k2", MAP_ADD_NEW), nullptr);
        ASSERT_NE(map_add(map, u"k3", MAP_ADD_NEW), nullptr);
        EXPECT_EQ(keys_in_order(map), (Keys{u"k3", u"k2", u"k1"}));
        EXPECT_EQ(map_get_or_add(map, u"k2"), k2);
        EXPECT_EQ(map_find(map, u"k2"), k2);
        EXPECT_EQ(keys_in_order(map), (Keys{u"k3", u"k2", u"k1"}));
        EXPECT_EQ(map->element_count, 3);
    }
}

// An element moves behind another of its chain from the head or from
// within; a move onto itself or to where it stands changes nothing.
TEST_F(HashMapTest, MoveBehindReordersOneChain) {
    struct Case {
        const char* name;
        const char16* element;
        const char16* after;
        Keys order;
    };
    const Case cases[] = {
        {"head behind the last", u"k4", u"k1", {u"k3", u"k2", u"k1", u"k4"}},
        {"head behind the next", u"k4", u"k3", {u"k3", u"k4", u"k2", u"k1"}},
        {"inner behind the last", u"k3", u"k1", {u"k4", u"k2", u"k1", u"k3"}},
        {"last behind the head", u"k1", u"k4", {u"k4", u"k1", u"k3", u"k2"}},
        {"where it stands", u"k3", u"k4", {u"k4", u"k3", u"k2", u"k1"}},
        {"onto itself", u"k2", u"k2", {u"k4", u"k3", u"k2", u"k1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashMap* map = make(1);
        add_all(map, {u"k1", u"k2", u"k3", u"k4"});
        map_move_behind(map, map_find(map, c.element), map_find(map, c.after));
        EXPECT_EQ(keys_in_order(map), c.order);
        EXPECT_EQ(map->element_count, 4);
        for (const auto& k : c.order) EXPECT_NE(map_find(map, k.c_str()), nullptr);
        map_free(map);
    }
}

TEST_F(HashMapTest, NullAndEmptyKeysAreOneKeyInBucketZero) {
    HashMap* map = make(512);
    ASSERT_NE(map_add(map, u"404", MAP_ADD_NEW), nullptr);
    void* empty = map_add(map, nullptr, MAP_ADD_NEW);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(std::u16string(map_element_key(empty)), u"");
    EXPECT_EQ(map_get_or_add(map, u""), empty);
    EXPECT_EQ(map->iter_bucket, 0);
    EXPECT_EQ(map_find(map, nullptr), empty);
    EXPECT_EQ(keys_in_order(map), (Keys{u"", u"404"}));
}

TEST_F(HashMapTest, IterationStates) {
    HashMap* map = make(512);
    EXPECT_EQ(map_next(map), nullptr) << "a new map is idle";
    map_reset(map);
    EXPECT_EQ(map_next(map), nullptr) << "empty map";
    add_all(map, {u"200", u"500"});
    EXPECT_EQ(map_next(map), nullptr) << "the ended iteration stays ended";
    EXPECT_EQ(keys_in_order(map), (Keys{u"200", u"500"}));
    EXPECT_EQ(map_next(map), nullptr);
    EXPECT_EQ(map_next(map), nullptr);
    EXPECT_EQ(keys_in_order(map), (Keys{u"200", u"500"})) << "reset restarts";
    EXPECT_EQ(map_next(nullptr), nullptr);
    map_reset(nullptr);
}

// A map holds no pool until its first add and no bucket block until more
// than MAP_FEW of its buckets have elements; until then every operation sees
// the same buckets and the same order as with a block.
TEST_F(HashMapTest, AMapWithoutElementsHoldsNoBuckets) {
    HashMap* map = make(512, sizeof(Rec), REC_LAYOUT);
    EXPECT_EQ(map->buckets, nullptr);
    EXPECT_EQ(map->pool, nullptr);
    EXPECT_EQ(map_find(map, u"200"), nullptr);
    map_reset(map);
    EXPECT_EQ(map_next(map), nullptr);
    MapWalk walk;
    map_walk_begin(map, &walk);
    EXPECT_EQ(map_walk_next(&walk), nullptr);
    map_save_position(map);
    map_clear(map);
    map_restore_position(map);
    EXPECT_EQ(map_next(map), nullptr);
    HashMap* copy = make(512, sizeof(Rec), REC_LAYOUT, &other);
    EXPECT_EQ(map_copy(map, copy, 1), 1);
    EXPECT_EQ(map_copy(copy, map, 0), 1);
    EXPECT_EQ(copy->buckets, nullptr) << "copying nothing makes no block";
    EXPECT_EQ(map->buckets, nullptr);

    HashMap* ints = make(8, 8, nullptr, &other);  // frees `copy`
    ints->flags |= MAP_INT_KEYS;
    EXPECT_EQ(map_find_int(ints, 3), nullptr);
    EXPECT_EQ(ints->buckets, nullptr);
    ASSERT_NE(map_replace_int(ints, 3), nullptr);
    EXPECT_EQ(ints->buckets, nullptr);
    EXPECT_NE(ints->pool, nullptr);

    // Four of the status keys (each in a bucket of its own) are held
    // without a block, a fifth makes one; the order is the same all along,
    // and so are lookups, walks and copies.
    const Keys first_four = {u"500", u"200", u"404", u"400"};
    add_all(map, first_four);
    EXPECT_EQ(map->buckets, nullptr);
    EXPECT_EQ(keys_in_order(map), (Keys{u"400", u"404", u"200", u"500"}));
    map_find(map, u"404");
    EXPECT_EQ(map_element_key(map_next(map)), std::u16string(u"200"));
    HashMap* few_copy = make(512, sizeof(Rec), REC_LAYOUT, &other);
    ASSERT_EQ(map_copy(map, few_copy, 1), 1);
    EXPECT_EQ(keys_in_order(few_copy), keys_in_order(map));
    EXPECT_EQ(few_copy->buckets, nullptr);
    add_all(map, {u"404"});  // a second element in an occupied bucket
    EXPECT_EQ(map->buckets, nullptr);
    add_all(map, {u"303", u"403", u"501", u"502", u"503"});
    EXPECT_NE(map->buckets, nullptr);
    EXPECT_EQ(keys_in_order(map),
              (Keys{u"400", u"403", u"404", u"404", u"303", u"200", u"500", u"501", u"502", u"503"}));
    MapWalk all;
    map_walk_begin(map, &all);
    Keys walked;
    while (void* e = map_walk_next(&all)) walked.emplace_back(map_element_key(e));
    EXPECT_EQ(walked, keys_in_order(map));
    // The record's own map exists, bucketless, with the record.
    Rec* rec = static_cast<Rec*>(map_find(map, u"200"));
    ASSERT_NE(rec->inner.get(), nullptr);
    EXPECT_EQ(rec->inner.get()->buckets, nullptr);
}

TEST_F(HashMapTest, LookupsMoveTheIteration) {
    HashMap* map = make(512);
    add_all(map, STATUS_ORDER);
    map_reset(map);
    EXPECT_EQ(std::u16string(map_element_key(map_next(map))), u"400");
    ASSERT_NE(map_find(map, u"500"), nullptr);
    EXPECT_EQ(std::u16string(map_element_key(map_next(map))), u"501");
    EXPECT_EQ(map_find(map, u"999"), nullptr) << "a miss leaves the position";
    EXPECT_EQ(std::u16string(map_element_key(map_next(map))), u"502");
    ASSERT_NE(map_add(map, u"x", MAP_ADD_NEW), nullptr);  // bucket 120, between 56 and 182
    EXPECT_EQ(std::u16string(map_element_key(map_next(map))), u"303");
}

TEST_F(HashMapTest, SavedPositionsNest) {
    HashMap* map = make(512);
    add_all(map, STATUS_ORDER);
    map_reset(map);
    map_next(map);
    map_next(map);  // on 403
    map_save_position(map);
    EXPECT_EQ(keys_in_order(map).size(), 9u);
    map_save_position(map);  // the ended state
    map_find(map, u"200");
    map_restore_position(map);
    EXPECT_EQ(map_next(map), nullptr);
    map_restore_position(map);
    EXPECT_EQ(std::u16string(map_element_key(map_next(map))), u"404");
    map_restore_position(map);  // empty stack: nothing
    EXPECT_EQ(std::u16string(map_element_key(map_next(map))), u"303");
    map_save_position(nullptr);
    map_restore_position(nullptr);
    map_save_position(map);  // released by map_free
}

TEST_F(HashMapTest, ModeZeroAddsDuplicatesTheNewestFoundFirst) {
    HashMap* map = make(512);
    void* older = map_add(map, u"k", MAP_ADD_NEW);
    store_unaligned<int64_t>(older, 1);
    void* newer = map_add(map, u"k", MAP_ADD_NEW);
    ASSERT_NE(newer, older);
    EXPECT_EQ(load_unaligned<int64_t>(newer), 0);
    EXPECT_EQ(map->element_count, 2);
    EXPECT_EQ(map_find(map, u"k"), newer);
    EXPECT_EQ(map_get_or_add(map, u"k"), newer);
    EXPECT_EQ(keys_in_order(map), (Keys{u"k", u"k"}));
}

// An add that does not look its key up marks the map when the key's chain
// held elements; map_keys_unique then searches only such a map, a chain at
// a time (pair by pair, or sorted by hash past 16 elements).
TEST_F(HashMapTest, KeysAddedWithoutALookupAreCheckedBeforeAWrite) {
    struct Case {
        const char* name;
        int32_t buckets;
        uint32_t flags;
        std::vector<std::u16string> keys;  // added with MAP_ADD_NEW, in order
        bool marked;
        int32_t unique;
    };
    std::vector<std::u16string> many;
    for (int i = 0; i < 200; ++i) many.push_back(u"k" + std::u16string(1, char16(u'A' + i % 26)) + char16(u'0' + i / 26));
    std::vector<std::u16string> many_repeat = many;
    many_repeat.push_back(many[123]);
    const Case cases[] = {
        {"distinct keys in their own buckets", 512, 0, {u"a", u"b"}, false, 1},
        {"distinct keys in one chain", 1, 0, {u"a", u"b", u"c"}, true, 1},
        {"a repeated key", 512, 0, {u"a", u"b", u"a"}, true, 0},
        {"keys equal but for case", 512, MAP_NOCASE, {u"Info", u"INFO"}, true, 0},
        {"keys unequal but for case, case kept", 512, 0, {u"Info", u"INFO"}, false, 1},
        {"a long chain of distinct keys", 1, 0, many, true, 1},
        {"a long chain with a repeat", 1, 0, many_repeat, true, 0},
        {"a long case-insensitive chain of distinct keys", 1, MAP_NOCASE, many, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashMap* map = make(c.buckets);
        map->flags |= c.flags;
        for (const auto& k : c.keys) ASSERT_NE(map_add(map, k.c_str(), MAP_ADD_NEW), nullptr);
        EXPECT_EQ((map->flags & MAP_MAY_REPEAT) != 0, c.marked);
        EXPECT_EQ(map_keys_unique(map), c.unique);
        map_clear(map);
        EXPECT_EQ(map->flags & MAP_MAY_REPEAT, 0u);
        EXPECT_EQ(map_keys_unique(map), 1);
    }
    // Integer keys, and the adds that look up first, which never mark.
    HashMap* ints = make(1);
    ints->flags |= MAP_INT_KEYS;
    for (int64_t k : {5, -5, 7}) map_add_int(ints, k, MAP_ADD_NEW);
    EXPECT_EQ(map_keys_unique(ints), 1);
    map_add_int(ints, -5, MAP_ADD_NEW);
    EXPECT_EQ(map_keys_unique(ints), 0);
    HashMap* looked_up = make(1, 8, nullptr, &other);
    for (const char16* k : {u"a", u"b", u"a"}) map_get_or_add(looked_up, k);
    map_replace(looked_up, u"b");
    map_replace(looked_up, u"c");
    EXPECT_EQ(looked_up->flags & MAP_MAY_REPEAT, 0u);
    // A copy into an empty map repeats only what the source repeats.
    Owner copy_cell{};
    HashMap* copy = make(1, 8, nullptr, &copy_cell);
    EXPECT_EQ(map_copy(looked_up, copy, 1), 1);
    EXPECT_EQ(copy->flags & MAP_MAY_REPEAT, 0u);
    EXPECT_EQ(map_copy(looked_up, copy, 0), 1);  // each key a second time
    EXPECT_EQ(map_keys_unique(copy), 0);
    map_free(copy);
}

TEST_F(HashMapTest, ReplaceReusesTheElementFreedZeroedAndInitialised) {
    HashMap* map = make(512, sizeof(Rec), REC_LAYOUT);
    EXPECT_EQ(map->flags, MAP_INIT_ELEMENTS);
    Rec* rec = static_cast<Rec*>(map_add(map, u"k", MAP_ADD_NEW));
    ASSERT_NE(rec, nullptr);
    HashMap* inner = rec->inner.get();
    ASSERT_NE(inner, nullptr) << "new elements are initialised";
    EXPECT_EQ(inner->owner_cell, static_cast<void*>(&rec->inner));
    t16_assign(&rec->name, u"owned text");
    map_add(inner, u"a", MAP_ADD_NEW);
    rec->n = 42;

    EXPECT_EQ(map_replace(map, u"k"), rec);
    EXPECT_EQ(rec->name.get(), nullptr);
    EXPECT_EQ(rec->n.get(), 0);
    ASSERT_NE(rec->inner.get(), nullptr);
    EXPECT_EQ(rec->inner.get()->element_count, 0);
    EXPECT_EQ(map->element_count, 1);

    Rec* added = static_cast<Rec*>(map_replace(map, u"new"));
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added, rec);
    EXPECT_EQ(map->element_count, 2);
    // Both inner maps and the string are released by map_free (leak check).
}

TEST_F(HashMapTest, ClearReleasesEverythingAndTheMapStaysUsable) {
    HashMap* map = make(4, sizeof(Rec), REC_LAYOUT);
    for (const char16* k : {u"a", u"b", u"c", u"d", u"e"}) {
        Rec* rec = static_cast<Rec*>(map_add(map, k, MAP_ADD_NEW));
        t16_assign(&rec->name, k);
        map_add(rec->inner.get(), k, MAP_ADD_NEW);
    }
    map_save_position(map);  // on "e"
    map_clear(map);
    EXPECT_EQ(map->element_count, 0);
    EXPECT_EQ(map->pool->total_blocks, 0) << "every block went back to the pool";
    if (map->buckets != nullptr) {
        for (int32_t b = 0; b < map->bucket_count; ++b) EXPECT_EQ(map->buckets[b], nullptr);
    }
    EXPECT_EQ(map->few_count, 0);
    EXPECT_EQ(keys_in_order(map), Keys{});
    // A position saved on an element that no longer exists restores as ended.
    map_restore_position(map);
    EXPECT_EQ(map_next(map), nullptr);
    add_all(map, {u"z"});
    EXPECT_EQ(keys_in_order(map), Keys{u"z"});
}

// A walk with its own cursor meets the elements in the iteration order, for
// bucket counts on and off the 64-bucket words of the occupancy bits, and
// leaves the map's position as it was.
TEST_F(HashMapTest, WalksFollowTheIterationOrderAndLeaveThePositionAlone) {
    Keys many;
    for (int i = 0; i < 300; ++i) many.push_back(u"k" + std::u16string(1, char16(u'a' + i % 26)) +
                                                 std::u16string(1, char16(u'0' + i / 26)));
    for (int32_t buckets : {1, 4, 63, 64, 65, 100, 512, 1000}) {
        for (const Keys* keys : {&STATUS_ORDER, static_cast<const Keys*>(&many)}) {
            SCOPED_TRACE(std::to_string(buckets) + " buckets, " + std::to_string(keys->size()) +
                         " keys");
            HashMap* map = make(buckets);
            add_all(map, *keys);
            const Keys expected = keys_in_order(map);
            map_find(map, (*keys)[1].c_str());
            MapElement* const current = map->current;
            const int32_t bucket = map->iter_bucket;

            Keys walked;
            MapWalk walk;
            map_walk_begin(map, &walk);
            while (void* e = map_walk_next(&walk)) walked.emplace_back(map_element_key(e));
            EXPECT_EQ(map_walk_next(&walk), nullptr);
            EXPECT_EQ(walked, expected);
            EXPECT_EQ(map->current, current);
            EXPECT_EQ(map->iter_bucket, bucket);

            // Cleared, the walk and the iteration find nothing, and what is
            // added afterwards alone.
            map_clear(map);
            map_walk_begin(map, &walk);
            EXPECT_EQ(map_walk_next(&walk), nullptr);
            add_all(map, {u"z"});
            EXPECT_EQ(keys_in_order(map), Keys{u"z"});
        }
    }
    MapWalk none;
    map_walk_begin(nullptr, &none);
    EXPECT_EQ(map_walk_next(&none), nullptr);
}

TEST_F(HashMapTest, CreateAndFreeManageTheOwnerCell) {
    HashMap* first = make(8);
    ASSERT_EQ(owner.map.get(), first);
    EXPECT_EQ(first->owner_cell, static_cast<void*>(&owner.map));
    EXPECT_EQ(first->iter_bucket, 0);
    add_all(first, {u"a"});
    HashMap* second = make(8);  // frees the first
    EXPECT_EQ(owner.map.get(), second);
    EXPECT_EQ(second->element_count, 0);
    map_free(second);
    EXPECT_EQ(owner.map.get(), nullptr);
    map_free(nullptr);
    EXPECT_EQ(map_create(8, 5, nullptr, nullptr, 8), nullptr);

    // An element size whose block size (size + 16) would wrap is refused,
    // after the cell's old map is freed.
    make(8);
    EXPECT_EQ(make(8, UINT64_MAX - 8), nullptr);
    EXPECT_EQ(owner.map.get(), nullptr);
}

TEST_F(HashMapTest, MapsOfOneElementSizeShareAPool) {
    HashMap* a = make(8, 24);
    HashMap* b = make(8, 24, nullptr, &other);
    add_all(a, {u"x"});
    add_all(b, {u"y"});
    EXPECT_EQ(a->pool, b->pool);
    EXPECT_EQ(a->pool->shared_entry->use_count, 2);
    HashMap* c = make(8, 25, nullptr, &other);  // frees b
    add_all(c, {u"z"});
    EXPECT_NE(c->pool, a->pool);
    EXPECT_EQ(a->pool->shared_entry->use_count, 1);
}

TEST_F(HashMapTest, CopyReversesEachBucketAndKeepsTheSourcePosition) {
    HashMap* source = make(1);
    add_all(source, {u"k1", u"k2", u"k3"});
    for (int i = 1; i <= 3; ++i) {
        store_unaligned<int64_t>(map_find(source, (u"k" + std::u16string(1, u'0' + i)).c_str()), i);
    }
    map_reset(source);
    map_next(source);
    void* at = map_next(source);  // on k2

    HashMap* copy = make(1, 8, nullptr, &other);
    EXPECT_EQ(map_copy(source, copy, 0), 1);
    EXPECT_EQ(keys_in_order(copy), (Keys{u"k1", u"k2", u"k3"}));
    EXPECT_EQ(load_unaligned<int64_t>(map_find(copy, u"k3")), 3);
    EXPECT_EQ(source->current, map_element_header(at));
    EXPECT_EQ(std::u16string(map_element_key(map_next(source))), u"k1");

    // Assigning replaces the destination's elements; copying adds to them.
    EXPECT_EQ(map_assign(source, copy), 1);
    EXPECT_EQ(keys_in_order(copy), (Keys{u"k1", u"k2", u"k3"}));
    EXPECT_EQ(map_copy(source, copy, 0), 1);
    EXPECT_EQ(copy->element_count, 6);

    EXPECT_EQ(map_copy(nullptr, copy, 0), 0);
    EXPECT_EQ(map_copy(source, nullptr, 1), 0);
    EXPECT_EQ(map_assign(nullptr, nullptr), 0);
}

TEST_F(HashMapTest, CopyRefusesElementsOfAnotherSize) {
    HashMap* source = make(8, 16);
    add_all(source, {u"a"});
    HashMap* small = make(8, 8, nullptr, &other);
    add_all(small, {u"b"});
    EXPECT_EQ(map_assign(source, small), 0);
    EXPECT_EQ(keys_in_order(small), Keys{u"b"});
}

TEST_F(HashMapTest, CopyOntoItself) {
    HashMap* map = make(1);
    add_all(map, {u"a", u"b"});
    EXPECT_EQ(map_assign(map, map), 1);
    EXPECT_EQ(keys_in_order(map), (Keys{u"b", u"a"}));
    // Each element is copied once, the copies ahead of the originals.
    EXPECT_EQ(map_copy(map, map, 0), 1);
    EXPECT_EQ(keys_in_order(map), (Keys{u"a", u"b", u"b", u"a"}));
}

TEST_F(HashMapTest, CopyOfRecordsIsDeep) {
    HashMap* source = make(16, sizeof(Rec), REC_LAYOUT);
    Rec* rec = static_cast<Rec*>(map_add(source, u"r", MAP_ADD_NEW));
    t16_assign(&rec->name, u"name");
    rec->n = 7;
    store_unaligned<int64_t>(map_add(rec->inner.get(), u"x", MAP_ADD_NEW), 99);

    HashMap* copy = make(16, sizeof(Rec), REC_LAYOUT, &other);
    ASSERT_EQ(map_copy(source, copy, 0), 1);
    Rec* dup = static_cast<Rec*>(map_find(copy, u"r"));
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup->name.get(), rec->name.get());
    EXPECT_EQ(std::u16string(dup->name.get()), u"name");
    EXPECT_EQ(dup->n.get(), 7);
    ASSERT_NE(dup->inner.get(), rec->inner.get());
    EXPECT_EQ(load_unaligned<int64_t>(map_find(dup->inner.get(), u"x")), 99);
    EXPECT_EQ(dup->inner.get()->owner_cell, static_cast<void*>(&dup->inner));
}

TEST_F(HashMapTest, NoCaseKeys) {
    HashMap* map = make(512);
    map->flags |= MAP_NOCASE;
    void* e = map_add(map, u"Server_Name", MAP_ADD_NEW);
    EXPECT_EQ(map_find(map, u"SERVER_NAME"), e);
    EXPECT_EQ(map_get_or_add(map, u"server_name"), e);
    EXPECT_EQ(map_hash_nocase(u"ABC"), map_hash(u"abc"));
    EXPECT_EQ(std::u16string(map_element_key(e)), u"Server_Name") << "the first spelling is kept";
    EXPECT_EQ(map_hash_nocase(nullptr), 0u);

    // The hash folds every unit as the comparison does, letters above 255
    // too, whatever the locale; units from 0x8000 up never.
    const char16 upper[] = {0x100, 'X', 0};
    const char16 lower[] = {0x101, 'x', 0};
    const char16 high[] = {0xFF21, 0};  // FULLWIDTH A, negative to the comparison
    const char16 high_lower[] = {0xFF41, 0};
    ASSERT_EQ(t16_compare_nocase(upper, lower), 0);
    EXPECT_EQ(map_hash_nocase(upper), map_hash_nocase(lower));
    EXPECT_EQ(map_hash_nocase(upper), map_hash(u"\u0101x"));
    EXPECT_NE(t16_compare_nocase(high, high_lower), 0);
    EXPECT_EQ(map_hash_nocase(high), map_hash(high));
    void* u = map_add(map, upper, MAP_ADD_NEW);
    EXPECT_EQ(map_find(map, lower), u);
    EXPECT_EQ(map_get_or_add(map, lower), u);
    EXPECT_EQ(map->element_count, 2);
}

// Unit for unit, keys that compare equal ignoring case hash alike: every
// one-unit key sorted by the comparison, each run of equal ones checked.
TEST_F(HashMapTest, NoCaseHashFoldsWhatTheComparisonFolds) {
    std::vector<std::u16string> keys;
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) keys.push_back(std::u16string(1, char16(unit)));
    std::sort(keys.begin(), keys.end(), [](const std::u16string& a, const std::u16string& b) {
        return t16_compare_nocase(a.c_str(), b.c_str()) < 0;
    });
    int64_t equal_pairs = 0;
    for (size_t i = 1; i < keys.size(); ++i) {
        if (t16_compare_nocase(keys[i - 1].c_str(), keys[i].c_str()) != 0) continue;
        ++equal_pairs;
        ASSERT_EQ(map_hash_nocase(keys[i - 1].c_str()), map_hash_nocase(keys[i].c_str()))
            << std::hex << "U+" << uint32_t(keys[i - 1][0]) << " and U+" << uint32_t(keys[i][0]);
    }
    // The 1024 units below 0x8000 that fold, less the 80 Cherokee capitals
    // whose lower case lies from 0x8000 up, where the comparison keeps
    // units as they are.
    EXPECT_EQ(equal_pairs, 944);
}

TEST_F(HashMapTest, IntegerKeys) {
    HashMap* map = make(512);
    map->flags |= MAP_INT_KEYS;
    struct Case {
        int64_t key;
        int32_t bucket;
    } cases[] = {{5, 5}, {512, 0}, {1000, 488}, {-1, 511}, {-512, 0}, {INT64_MIN, 0},
                 {INT64_MAX, 511}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        void* e = map_add_int(map, c.key, MAP_ADD_NEW);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(map->iter_bucket, c.bucket);
        EXPECT_EQ(map_element_int_key(e), c.key);
        store_unaligned<int64_t>(e, c.key);
    }
    for (const auto& c : cases) {
        void* e = map_find_int(map, c.key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(load_unaligned<int64_t>(e), c.key);
    }
    void* five = map_find_int(map, 5);
    EXPECT_EQ(map_replace_int(map, 5), five);
    EXPECT_EQ(load_unaligned<int64_t>(five), 0);
    EXPECT_EQ(map_find_int(map, 6), nullptr);
    EXPECT_EQ(map->element_count, 7);

    // Keys of the other kind are refused rather than misread.
    EXPECT_EQ(map_add(map, u"5", MAP_ADD_NEW), nullptr);
    EXPECT_EQ(map_find(map, u"5"), nullptr);
    HashMap* text = make(8, 8, nullptr, &other);
    EXPECT_EQ(map_add_int(text, 5, MAP_ADD_NEW), nullptr);
    EXPECT_EQ(map_find_int(text, 5), nullptr);
    EXPECT_EQ(map_copy(map, text, 0), 0);

    // Copies keep integer keys, and clearing never frees them as texts.
    HashMap* ints = make(512, 8, nullptr, &other);
    ints->flags |= MAP_INT_KEYS;
    ASSERT_EQ(map_copy(map, ints, 0), 1);
    EXPECT_EQ(load_unaligned<int64_t>(map_find_int(ints, -1)), -1);
    map_clear(map);
}

// Keys of the text forms k0, k1, ... (text) or the numbers themselves.
std::u16string numbered_key(int i) {
    const std::string digits = "k" + std::to_string(i);
    return std::u16string(digits.begin(), digits.end());
}

// Adds key i of the given kind; the element holds i.
void* add_numbered(HashMap* map, int i) {
    const bool ints = (map->flags & MAP_INT_KEYS) != 0;
    void* e = ints ? map_add_int(map, i * 7 - 40, MAP_ADD_NEW) : map_add(map, numbered_key(i).c_str(), MAP_ADD_NEW);
    if (e != nullptr) store_unaligned<int64_t>(e, i);
    return e;
}

void* find_numbered(HashMap* map, int i) {
    return (map->flags & MAP_INT_KEYS) ? map_find_int(map, i * 7 - 40)
                                       : map_find(map, numbered_key(i).c_str());
}

// The values in iteration order.
std::vector<int64_t> values_in_order(HashMap* map) {
    std::vector<int64_t> values;
    map_reset(map);
    while (void* e = map_next(map)) values.push_back(load_unaligned<int64_t>(e));
    return values;
}

// After every add, a growing map has the smallest doubled bucket count that
// its elements do not pass, finds every key, and iterates (and walks) as a
// fixed map with that count filled in the same order.
TEST_F(HashMapTest, GrowingMapsDoubleAndIterateAsFixedOnesOfTheirCount) {
    struct Case {
        const char* name;
        int32_t start;
        uint32_t flags;
        int keys;
    } cases[] = {
        {"text keys from 1 bucket", 1, 0, 300},
        {"text keys from 0 buckets", 0, 0, 70},
        {"text keys from 3 buckets", 3, 0, 200},
        {"case-insensitive keys", 2, MAP_NOCASE, 150},
        {"integer keys, some negative", 1, MAP_INT_KEYS, 260},
        {"512 buckets", 512, 0, 1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashMap* map = make(c.start);
        map->flags |= MAP_GROW | c.flags;
        int32_t expected_count = map->bucket_count;
        for (int i = 0; i < c.keys; ++i) {
            ASSERT_NE(add_numbered(map, i), nullptr);
            if (i + 1 > expected_count) expected_count *= 2;
            ASSERT_EQ(map->bucket_count, expected_count) << i + 1 << " elements";
            // Each doubling, and a few steps between them, in full.
            if ((i & (i + 1)) != 0 && i % 37 != 0 && i + 1 != c.keys) continue;
            HashMap* fixed = make(expected_count, 8, nullptr, &other);
            fixed->flags |= c.flags;
            for (int j = 0; j <= i; ++j) add_numbered(fixed, j);
            const std::vector<int64_t> order = values_in_order(map);
            EXPECT_EQ(order, values_in_order(fixed)) << i + 1 << " elements";
            std::vector<int64_t> walked;
            MapWalk walk;
            map_walk_begin(map, &walk);
            while (void* e = map_walk_next(&walk)) walked.push_back(load_unaligned<int64_t>(e));
            EXPECT_EQ(walked, order);
            for (int j = 0; j <= i; ++j) {
                void* e = find_numbered(map, j);
                ASSERT_NE(e, nullptr) << j;
                EXPECT_EQ(load_unaligned<int64_t>(e), j);
            }
            EXPECT_EQ(find_numbered(map, i + 1), nullptr);
        }
        EXPECT_EQ(map->element_count, c.keys);
        // Cleared, it keeps its count and fills again in the same order.
        map_clear(map);
        EXPECT_EQ(map->bucket_count, expected_count);
        for (int i = 0; i < c.keys; ++i) add_numbered(map, i);
        EXPECT_EQ(map->bucket_count, expected_count);
    }
}

// A restored iteration must go on through the buckets it was saved in, so
// a map with saved positions grows only once they are restored; a lookup
// during an iteration lands on the element in the current buckets.
TEST_F(HashMapTest, GrowthWaitsForSavedPositions) {
    HashMap* map = make(1);
    map->flags |= MAP_GROW;
    for (int i = 0; i < 4; ++i) add_numbered(map, i);
    ASSERT_EQ(map->bucket_count, 4);
    const std::vector<int64_t> before = values_in_order(map);
    map_reset(map);
    map_next(map);
    map_save_position(map);
    for (int i = 4; i < 20; ++i) add_numbered(map, i);
    EXPECT_EQ(map->bucket_count, 4);
    std::vector<int64_t> now;
    MapWalk walk;
    map_walk_begin(map, &walk);
    while (void* e = map_walk_next(&walk)) now.push_back(load_unaligned<int64_t>(e));
    map_restore_position(map);
    // The iteration goes on after the element it was on, as in a fixed map.
    std::vector<int64_t> rest;
    while (void* e = map_next(map)) rest.push_back(load_unaligned<int64_t>(e));
    const auto after = std::find(now.begin(), now.end(), before[0]) + 1;
    EXPECT_EQ(rest, std::vector<int64_t>(after, now.end()));
    EXPECT_GT(rest.size(), 3u);
    add_numbered(map, 20);
    EXPECT_EQ(map->bucket_count, 32) << "one growth to fit the elements";
    for (int i = 0; i <= 20; ++i) ASSERT_NE(find_numbered(map, i), nullptr);
    void* found = find_numbered(map, 3);
    EXPECT_EQ(map_element_data(map->current), found);
    EXPECT_EQ(static_cast<uint32_t>(map->iter_bucket), map_hash(u"k3") % 32);
}

TEST_F(HashMapTest, CopiesIntoGrowingMaps) {
    HashMap* source = make(512);
    for (int i = 0; i < 40; ++i) add_numbered(source, i);
    HashMap* copy = make(1, 8, nullptr, &other);
    copy->flags |= MAP_GROW;
    ASSERT_EQ(map_copy(source, copy, 0), 1);
    EXPECT_EQ(copy->bucket_count, 64);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(load_unaligned<int64_t>(find_numbered(copy, i)), i);

    // Onto itself: every element once more, the map's position kept on the
    // element it was on, in its bucket of the grown count.
    ASSERT_EQ(map_assign(source, copy), 1);
    find_numbered(copy, 5);
    MapElement* at = copy->current;
    ASSERT_EQ(map_copy(copy, copy, 0), 1);
    EXPECT_EQ(copy->element_count, 80);
    EXPECT_EQ(copy->bucket_count, 128);
    EXPECT_EQ(copy->current, at);
    EXPECT_EQ(static_cast<uint32_t>(copy->iter_bucket), map_hash(u"k5") % 128);
    std::vector<int64_t> values = values_in_order(copy);
    std::sort(values.begin(), values.end());
    std::vector<int64_t> twice;
    for (int i = 0; i < 40; ++i) twice.insert(twice.end(), {i, i});
    EXPECT_EQ(values, twice);

    // A record's growing map, copied with the record, grows too.
    HashMap* records = make(4, sizeof(Rec), REC_LAYOUT);
    Rec* rec = static_cast<Rec*>(map_add(records, u"r", MAP_ADD_NEW));
    rec->inner.get()->flags |= MAP_GROW;
    HashMap* records_copy = make(4, sizeof(Rec), REC_LAYOUT, &other);
    ASSERT_EQ(map_copy(records, records_copy, 0), 1);
    HashMap* inner = static_cast<Rec*>(map_find(records_copy, u"r"))->inner.get();
    ASSERT_NE(inner, nullptr);
    for (int i = 0; i < 20; ++i) add_numbered(inner, i);
    EXPECT_EQ(inner->bucket_count, 32);
}

// Walks a failure through every heap request an operation makes (each
// request n failing, and every one after it), then lets it succeed.
template <class Op>
void for_each_failure(Op op) {
    for (int64_t n = 0; n < 64; ++n) {
        heap_fail_at(n, true);
        const bool done = op(n);
        heap_fail_off();
        if (done) return;
    }
    ADD_FAILURE() << "the operation never succeeded";
}

TEST_F(HashMapTest, ExhaustedMemory) {
    // Create: the cell ends up null when the map's block fails.
    for_each_failure([&](int64_t) {
        HashMap* map = make(8, 40, REC_LAYOUT);
        if (map == nullptr) {
            EXPECT_EQ(owner.map.get(), nullptr);
        }
        return map != nullptr;
    });
    HashMap* map = owner.map.get();
    add_all(map, {u"a"});

    // A first add: bucket block, the pool (no other map of this element
    // size holds one), its chunk, key copy; a failed one leaves the map
    // empty.
    HashMap* fresh = make(8, 8, nullptr, &other);
    for_each_failure([&](int64_t) {
        void* e = map_add(fresh, u"a", MAP_ADD_NEW);
        if (e == nullptr) {
            EXPECT_EQ(fresh->element_count, 0);
            EXPECT_EQ(keys_in_order(fresh), Keys{});
        }
        return e != nullptr;
    });
    EXPECT_EQ(keys_in_order(fresh), Keys{u"a"});
    map_free(fresh);

    // The add that needs the bucket block: a failed one leaves the few
    // buckets as they were.
    HashMap* few = make(8, 8, nullptr, &other);
    add_all(few, {u"d", u"b", u"a", u"c"});
    for_each_failure([&](int64_t) {
        void* e = map_add(few, u"e", MAP_ADD_NEW);
        if (e == nullptr) {
            EXPECT_EQ(few->buckets, nullptr);
            EXPECT_EQ(keys_in_order(few), (Keys{u"a", u"b", u"c", u"d"}));
        }
        return e != nullptr;
    });
    EXPECT_EQ(keys_in_order(few), (Keys{u"a", u"b", u"c", u"d", u"e"}));
    map_free(few);

    // Add: pool block, key copy, the element's own map.
    int32_t added = 1;
    for_each_failure([&](int64_t) {
        void* e = map_add(map, u"b", MAP_ADD_NEW);
        if (e == nullptr) {
            EXPECT_EQ(map->element_count, added);
            return false;
        }
        ++added;
        // The element exists even when its own map could not be made.
        return load_unaligned<HashMap*>(static_cast<unsigned char*>(e) + 8) != nullptr;
    });
    EXPECT_EQ(map->element_count, added);
    EXPECT_EQ(keys_in_order(map).size(), static_cast<size_t>(added));

    // Copy: stops with 0, the source keeps its position.
    map_find(map, u"a");
    MapElement* at = map->current;
    for_each_failure([&](int64_t) {
        HashMap* copy = make(8, 40, REC_LAYOUT, &other);
        if (copy == nullptr) return false;
        const int32_t ok = map_copy(map, copy, 0);
        EXPECT_EQ(map->current, at);
        EXPECT_LE(copy->element_count, map->element_count);
        return ok == 1;
    });
    EXPECT_EQ(other.map.get()->element_count, map->element_count);

    // A growing add: its key copy failing leaves the map as it was; its
    // bucket block failing leaves the growth out, the element added and
    // the map whole; the next add grows it.
    HashMap* growing = make(8, 8, nullptr, &other);
    growing->flags |= MAP_GROW;
    for (int i = 0; i < 8; ++i) add_numbered(growing, i);
    bool served_ungrown = false;
    int elements = 8;
    for_each_failure([&](int64_t) {
        void* e = add_numbered(growing, elements);
        if (e != nullptr) ++elements;
        EXPECT_EQ(growing->element_count, elements);
        served_ungrown = served_ungrown || (e != nullptr && growing->bucket_count == 8);
        return growing->bucket_count == 16;
    });
    EXPECT_TRUE(served_ungrown);
    for (int i = 0; i < elements; ++i) {
        void* e = find_numbered(growing, i);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(load_unaligned<int64_t>(e), i);
    }
    EXPECT_EQ(values_in_order(growing).size(), static_cast<size_t>(elements));

    // Save: nothing saved, nothing changes.
    heap_fail_at(0, false);
    map_save_position(map);
    EXPECT_EQ(map->saved_positions, nullptr);
}

}  // namespace
