#include "runtime/containers/hash_map.h"

#include <cassert>
#include <cstring>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/block_pool.h"

namespace {

constexpr char16 EMPTY_KEY[1] = {0};

int32_t bucket_of_text(const HashMap* map, const char16* key) noexcept {
    const uint32_t hash = (map->flags & MAP_NOCASE) ? map_hash_nocase(key) : map_hash(key);
    return static_cast<int32_t>(hash % static_cast<uint32_t>(map->bucket_count));
}

// Negative keys wrap to large unsigned values, so every key has a bucket.
int32_t bucket_of_int(const HashMap* map, int64_t key) noexcept {
    return static_cast<int32_t>(static_cast<uint64_t>(key) %
                                static_cast<uint64_t>(map->bucket_count));
}

int32_t bucket_of_element(const HashMap* map, const MapElement* e) noexcept {
    return (map->flags & MAP_INT_KEYS) ? bucket_of_int(map, e->key.number)
                                       : bucket_of_text(map, e->key.text);
}

bool keys_equal(const HashMap* map, const char16* a, const char16* b) noexcept {
    return ((map->flags & MAP_NOCASE) ? t16_compare_nocase(a, b) : t16_compare(a, b)) == 0;
}

// The bucket block holds the chain heads and then one bit per bucket, set
// while its chain is not empty, so walks skip runs of empty buckets a word
// at a time. Chains only grow until map_clear empties them all.
uint64_t bucket_block_bytes(int32_t bucket_count) noexcept {
    const auto n = static_cast<uint64_t>(bucket_count);
    return n * sizeof(MapElement*) + (n + 63) / 64 * sizeof(uint64_t);
}

uint64_t* occupancy(const HashMap* map) noexcept {
    return reinterpret_cast<uint64_t*>(map->buckets + map->bucket_count);
}

// The head of bucket b's chain, or null while it is empty.
MapElement* head_of(const HashMap* map, int32_t b) noexcept {
    if (map->buckets != nullptr) return map->buckets[b];
    for (int32_t i = 0; i < map->few_count; ++i) {
        if (map->few_bucket[i] == b) return map->few_head[i];
    }
    return nullptr;
}

// The cell that holds the head of bucket b's chain, or null while it is
// empty.
MapElement** head_cell(HashMap* map, int32_t b) noexcept {
    if (map->buckets != nullptr) return map->buckets[b] != nullptr ? &map->buckets[b] : nullptr;
    for (int32_t i = 0; i < map->few_count; ++i) {
        if (map->few_bucket[i] == b) return &map->few_head[i];
    }
    return nullptr;
}

// Moves the few heads into a new bucket block. False, map unchanged, when
// the block cannot be had.
bool make_bucket_block(HashMap* map) noexcept {
    auto** heads = static_cast<MapElement**>(mem_alloc(bucket_block_bytes(map->bucket_count)));
    if (heads == nullptr) return false;
    map->buckets = heads;
    uint64_t* bits = occupancy(map);
    for (int32_t i = 0; i < map->few_count; ++i) {
        const int32_t b = map->few_bucket[i];
        heads[b] = map->few_head[i];
        bits[b >> 6] |= uint64_t{1} << (b & 63);
    }
    map->few_count = 0;
    return true;
}

// Whether bucket b can take an element: it has one already, or there is a
// bucket block or room among the few, or a bucket block can be made now.
bool room_for_head(HashMap* map, int32_t b) noexcept {
    if (map->buckets != nullptr || map->few_count < MAP_FEW || head_of(map, b) != nullptr) return true;
    return make_bucket_block(map);
}

// Puts e at the head of bucket b's chain, for which room_for_head said yes.
void push_head(HashMap* map, int32_t b, MapElement* e) noexcept {
    if (map->buckets != nullptr) {
        e->next = map->buckets[b];
        map->buckets[b] = e;
        occupancy(map)[b >> 6] |= uint64_t{1} << (b & 63);
        return;
    }
    int32_t i = 0;
    while (i < map->few_count && map->few_bucket[i] < b) ++i;
    if (i < map->few_count && map->few_bucket[i] == b) {
        e->next = map->few_head[i];
        map->few_head[i] = e;
        return;
    }
    assert(map->few_count < MAP_FEW);  // room_for_head made a bucket block otherwise
    for (int32_t j = map->few_count; j > i; --j) {
        map->few_bucket[j] = map->few_bucket[j - 1];
        map->few_head[j] = map->few_head[j - 1];
    }
    map->few_bucket[i] = b;
    map->few_head[i] = e;
    e->next = nullptr;
    ++map->few_count;
}

// The first non-empty bucket from `from` on, or bucket_count.
int32_t occupied_from(const HashMap* map, int32_t from) noexcept {
    if (from >= map->bucket_count) return map->bucket_count;
    if (map->buckets == nullptr) {
        for (int32_t i = 0; i < map->few_count; ++i) {
            if (map->few_bucket[i] >= from) return map->few_bucket[i];
        }
        return map->bucket_count;
    }
    const uint64_t* bits = occupancy(map);
    int32_t word = from >> 6;
    uint64_t rest = bits[word] & (~uint64_t{0} << (from & 63));
    const int32_t words = (map->bucket_count + 63) >> 6;
    while (rest == 0) {
        if (++word == words) return map->bucket_count;
        rest = bits[word];
    }
    return (word << 6) + __builtin_ctzll(rest);
}

// First element of bucket b whose key satisfies `matches`; it becomes the
// iteration's current element.
template <class Match>
void* find_in_bucket(HashMap* map, int32_t b, Match matches) noexcept {
    for (MapElement* e = head_of(map, b); e != nullptr; e = e->next) {
        if (matches(e)) {
            map->current = e;
            map->iter_bucket = b;
            return map_element_data(e);
        }
    }
    return nullptr;
}

// The element pool of a map that has none yet, found on its first add:
// most maps of a program's records stay empty, and a search of the shared
// pools each was much of what creating them cost. False, map unchanged,
// when it cannot be had.
bool have_storage(HashMap* map) noexcept {
    if (map->pool == nullptr) {
        map->pool = pool_create(map->element_size + sizeof(MapElement), 16, 65536, POOL_SHARED);
    }
    return map->pool != nullptr;
}

// Spreads the elements over `count` buckets, a multiple of the present
// count, so each chain's elements go to chains of their own (h mod count is
// h mod bucket_count plus a multiple of it). A chain turned round, then
// pushed element by element onto the heads of its new chains, leaves each
// of them newest first: the map iterates as one made with `count` buckets
// and filled in the same order. False, map unchanged, when the new block
// cannot be had.
bool rebucket(HashMap* map, int32_t count) noexcept {
    if (map->buckets == nullptr && map->few_count == 0) {
        map->bucket_count = count;
        return true;
    }
    auto** heads = static_cast<MapElement**>(mem_alloc(bucket_block_bytes(count)));
    if (heads == nullptr) return false;
    MapElement** const old = map->buckets;
    const int32_t old_count = map->bucket_count;
    // Chains of different buckets go to different new buckets, so the order
    // in which the old chains are spread does not matter.
    MapElement* chains[MAP_FEW] = {};
    const int32_t chain_count = old != nullptr ? old_count : map->few_count;
    for (int32_t i = 0; old == nullptr && i < chain_count; ++i) chains[i] = map->few_head[i];
    map->buckets = heads;
    map->bucket_count = count;
    map->few_count = 0;
    uint64_t* bits = occupancy(map);
    for (int32_t c = 0; c < chain_count; ++c) {
        MapElement* oldest_first = nullptr;
        for (MapElement* e = old != nullptr ? old[c] : chains[c]; e != nullptr;) {
            MapElement* next = e->next;
            e->next = oldest_first;
            oldest_first = e;
            e = next;
        }
        while (oldest_first != nullptr) {
            MapElement* e = oldest_first;
            oldest_first = e->next;
            const int32_t to = bucket_of_element(map, e);
            e->next = heads[to];
            heads[to] = e;
            bits[to >> 6] |= uint64_t{1} << (to & 63);
        }
    }
    mem_free(old);
    if (map->current != nullptr) map->iter_bucket = bucket_of_element(map, map->current);
    return true;
}

// The bucket count of a growing map that is to hold `elements`: doubled
// until the elements no longer pass it, up to MAP_MAX_BUCKETS.
int32_t buckets_to_fit(const HashMap* map, int64_t elements) noexcept {
    int32_t count = map->bucket_count;
    while (count < elements && count <= MAP_MAX_BUCKETS / 2) count *= 2;
    return count;
}

// Room for `elements` in a map with MAP_GROW. Saved positions name buckets
// of the present count, so a map with any of them waits until they are
// restored. False only when the bucket block could not be had; the map is
// then as it was and still serves, with longer chains.
bool make_room(HashMap* map, int64_t elements) noexcept {
    if (!(map->flags & MAP_GROW) || map->saved_positions != nullptr) return true;
    const int32_t count = buckets_to_fit(map, elements);
    return count == map->bucket_count || rebucket(map, count);
}

// False, map unchanged, when the element's bucket needs a bucket block
// that cannot be had. `unchecked`: the key was not looked up, so a chain
// that holds elements may now hold it twice.
bool link_at_head(HashMap* map, MapElement* e, bool unchecked) noexcept {
    make_room(map, int64_t{map->element_count} + 1);
    const int32_t b = bucket_of_element(map, e);
    if (!room_for_head(map, b)) return false;
    if (unchecked && head_of(map, b) != nullptr) map->flags |= MAP_MAY_REPEAT;
    push_head(map, b, e);
    ++map->element_count;
    map->current = e;
    map->iter_bucket = b;
    return true;
}

// Gives an element its fresh state: what it owned released (when reused),
// zeroed, initialised again.
void* refill(HashMap* map, void* element, bool reused) noexcept {
    if (reused && map->element_layout != nullptr) layout_free(element, map->element_layout);
    std::memset(element, 0, map->element_size);
    if (map->flags & MAP_INIT_ELEMENTS) layout_init(element, map->element_layout);
    return element;
}

// Scans for the first non-empty bucket from `from` on.
void* first_from(HashMap* map, int32_t from) noexcept {
    const int32_t b = occupied_from(map, from);
    if (b < map->bucket_count) {
        map->iter_bucket = b;
        map->current = head_of(map, b);
        return map_element_data(map->current);
    }
    map->iter_bucket = from;
    map->current = nullptr;
    return nullptr;
}

}  // namespace

uint32_t map_hash(const char16* key) noexcept {
    uint32_t h = 0;
    if (key == nullptr) return h;
    for (; *key != 0; ++key) h = h * 65599u + *key;
    return h;
}

uint32_t map_hash_nocase(const char16* key) noexcept {
    uint32_t h = 0;
    if (key == nullptr) return h;
    // Only the unit 0 folds to 0, so the key ends where its text ends.
    for (; *key != 0; ++key) h = h * 65599u + t16_fold_unit(*key);
    return h;
}

namespace {

uint32_t whole_hash(const HashMap* map, const MapElement* e) noexcept {
    if (map->flags & MAP_INT_KEYS) {
        const auto u = static_cast<uint64_t>(e->key.number);
        return map_hash_mixed(static_cast<uint32_t>(u ^ (u >> 32)));
    }
    return map_hash_mixed((map->flags & MAP_NOCASE) ? map_hash_nocase(e->key.text) : map_hash(e->key.text));
}

bool same_key(const HashMap* map, const MapElement* a, const MapElement* b) noexcept {
    if (map->flags & MAP_INT_KEYS) return a->key.number == b->key.number;
    return keys_equal(map, a->key.text, b->key.text);
}

// Puts e into the check's table of its chain; false when e's key is there.
bool table_put(MapKeyCheck* check, const MapElement* e) noexcept {
    const uint32_t hash = whole_hash(check->map, e);
    uint32_t at = hash & check->mask;
    for (; check->table[at].stamp == check->stamp; at = (at + 1) & check->mask) {
        const MapKeySlot& slot = check->table[at];
        if (slot.hash == hash && same_key(check->map, slot.element, e)) return false;
    }
    check->table[at] = {hash, check->stamp, e};
    return true;
}

// Room in the table for one more element of the chain: doubled (the
// chain's slots moved over) once it would be half full. False when the
// larger table cannot be had.
bool table_room(MapKeyCheck* check) noexcept {
    const uint64_t slots = check->table != nullptr ? uint64_t{check->mask} + 1 : 0;
    if (2 * (uint64_t{check->count} + 1) <= slots) return true;
    const uint64_t grown = slots != 0 ? 2 * slots : 64;
    if (grown > (uint64_t{1} << 31)) return false;
    auto* table = static_cast<MapKeySlot*>(mem_alloc(grown * sizeof(MapKeySlot)));
    if (table == nullptr) return false;
    MapKeySlot* const old = check->table;
    check->table = table;
    check->mask = static_cast<uint32_t>(grown - 1);
    for (uint64_t i = 0; i < slots; ++i) {
        if (old[i].stamp != check->stamp) continue;
        uint32_t at = old[i].hash & check->mask;
        while (table[at].stamp == check->stamp) at = (at + 1) & check->mask;
        table[at] = old[i];
    }
    mem_free(old);
    return true;
}

}  // namespace

void map_key_check_begin(MapKeyCheck* check, const HashMap* map) noexcept {
    *check = MapKeyCheck{};
    if (map != nullptr && (map->flags & MAP_MAY_REPEAT)) check->map = map;
    check->bucket = -1;
}

int32_t map_key_check(MapKeyCheck* check, const void* element, int32_t bucket) noexcept {
    if (check->map == nullptr) return 1;
    const MapElement* e = map_element_header(const_cast<void*>(element));
    if (bucket != check->bucket) {
        // A new chain: the table's slots of the last one stop being live.
        check->bucket = bucket;
        check->count = 0;
        if (++check->stamp == 0) {
            if (check->table != nullptr)
                std::memset(check->table, 0, (uint64_t{check->mask} + 1) * sizeof(MapKeySlot));
            check->stamp = 1;
        }
    }
    // The first elements of a chain, whose keys the walk has just read, are
    // compared directly; a longer chain goes by hash through the table.
    if (check->count < MAP_CHECK_FEW) {
        for (uint32_t i = 0; i < check->count; ++i)
            if (same_key(check->map, check->few[i], e)) return 0;
        check->few[check->count++] = e;
        return 1;
    }
    if (check->count == MAP_CHECK_FEW) {
        for (uint32_t i = 0; i < MAP_CHECK_FEW; ++i) {
            if (!table_room(check)) return -1;
            table_put(check, check->few[i]);
        }
    }
    if (!table_room(check)) return -1;
    if (!table_put(check, e)) return 0;
    ++check->count;
    return 1;
}

void map_key_check_end(MapKeyCheck* check) noexcept {
    mem_free(check->table);
    *check = MapKeyCheck{};
}

int32_t map_keys_unique(const HashMap* map) noexcept {
    MapKeyCheck check;
    map_key_check_begin(&check, map);
    int32_t result = 1;
    if (check.map != nullptr) {
        MapWalk walk;
        map_walk_begin(map, &walk);
        while (result == 1) {
            void* element = map_walk_next(&walk);
            if (element == nullptr) break;
            result = map_key_check(&check, element, walk.bucket);
        }
    }
    map_key_check_end(&check);
    return result;
}

HashMap* map_create(uint64_t element_size, int32_t value_type, const RecordLayout* element_layout,
                    void* owner_cell, int32_t bucket_count) noexcept {
    if (owner_cell == nullptr) return nullptr;
    map_free(load_unaligned<HashMap*>(owner_cell));
    store_unaligned<HashMap*>(owner_cell, nullptr);
    // The block size, element_size + 16, must not wrap.
    if (element_size > UINT64_MAX - sizeof(MapElement)) return nullptr;

    HashMap* map = static_cast<HashMap*>(mem_alloc(sizeof(HashMap)));
    if (map == nullptr) return nullptr;
    if (bucket_count < 1) bucket_count = 1;
    map->buckets = nullptr;
    map->few_count = 0;
    map->pool = nullptr;
    map->element_size = element_size;
    map->value_type = value_type;
    map->element_layout = element_layout;
    map->bucket_count = bucket_count;
    map->owner_cell = owner_cell;
    map->current = nullptr;
    map->element_count = 0;
    map->flags = layout_owns_data(element_layout) ? MAP_INIT_ELEMENTS : 0;
    map->saved_positions = nullptr;
    map->iter_bucket = 0;
    store_unaligned<HashMap*>(owner_cell, map);
    return map;
}

void* map_find(HashMap* map, const char16* key) noexcept {
    if (map == nullptr || (map->flags & MAP_INT_KEYS)) return nullptr;
    if (key == nullptr) key = EMPTY_KEY;
    return find_in_bucket(map, bucket_of_text(map, key),
                          [&](const MapElement* e) { return keys_equal(map, e->key.text, key); });
}

void* map_find_int(HashMap* map, int64_t key) noexcept {
    if (map == nullptr || !(map->flags & MAP_INT_KEYS)) return nullptr;
    return find_in_bucket(map, bucket_of_int(map, key),
                          [&](const MapElement* e) { return e->key.number == key; });
}

namespace {

// map_add and map_add_int; `looked_up`: the caller knows the key is absent.
void* add_text(HashMap* map, const char16* key, int32_t mode, bool looked_up) noexcept {
    if (map == nullptr || (map->flags & MAP_INT_KEYS)) return nullptr;
    if (key == nullptr) key = EMPTY_KEY;
    if (mode == MAP_ADD_REPLACE) {
        if (void* found = map_find(map, key)) return refill(map, found, true);
        looked_up = true;
    }
    if (!have_storage(map)) return nullptr;
    MapElement* e = static_cast<MapElement*>(pool_take(map->pool));
    if (e == nullptr) return nullptr;
    const uint64_t units = static_cast<uint64_t>(t16_length(key)) + 1;
    // Written whole at once, so not zero-filled first.
    char16* copy = static_cast<char16*>(mem_alloc_raw(units * sizeof(char16)));
    if (copy == nullptr) {
        pool_give(map->pool, e);
        return nullptr;
    }
    std::memcpy(copy, key, units * sizeof(char16));
    e->key.text = copy;
    if (!link_at_head(map, e, !looked_up)) {
        mem_free(copy);
        pool_give(map->pool, e);
        return nullptr;
    }
    return refill(map, map_element_data(e), false);
}

void* add_int(HashMap* map, int64_t key, int32_t mode, bool looked_up) noexcept {
    if (map == nullptr || !(map->flags & MAP_INT_KEYS)) return nullptr;
    if (mode == MAP_ADD_REPLACE) {
        if (void* found = map_find_int(map, key)) return refill(map, found, true);
        looked_up = true;
    }
    if (!have_storage(map)) return nullptr;
    MapElement* e = static_cast<MapElement*>(pool_take(map->pool));
    if (e == nullptr) return nullptr;
    e->key.number = key;
    if (!link_at_head(map, e, !looked_up)) {
        pool_give(map->pool, e);
        return nullptr;
    }
    return refill(map, map_element_data(e), false);
}

}  // namespace

void* map_add(HashMap* map, const char16* key, int32_t mode) noexcept {
    return add_text(map, key, mode, false);
}

void* map_add_int(HashMap* map, int64_t key, int32_t mode) noexcept {
    return add_int(map, key, mode, false);
}

void* map_get_or_add(HashMap* map, const char16* key) noexcept {
    if (void* found = map_find(map, key)) return found;
    return add_text(map, key, MAP_ADD_NEW, true);
}

void* map_replace(HashMap* map, const char16* key) noexcept { return map_add(map, key, MAP_ADD_REPLACE); }

void* map_replace_int(HashMap* map, int64_t key) noexcept {
    return map_add_int(map, key, MAP_ADD_REPLACE);
}

void map_reset(HashMap* map) noexcept {
    if (map == nullptr) return;
    map->current = nullptr;
    map->iter_bucket = -1;
}

void* map_next(HashMap* map) noexcept {
    if (map == nullptr) return nullptr;
    if (map->current != nullptr) {
        map->current = map->current->next;
        if (map->current != nullptr) return map_element_data(map->current);
        return first_from(map, map->iter_bucket + 1);
    }
    if (map->iter_bucket == -1) return first_from(map, 0);
    return nullptr;
}

void map_walk_begin(const HashMap* map, MapWalk* walk) noexcept {
    walk->map = map;
    walk->element = nullptr;
    walk->bucket = -1;
    walk->left = map != nullptr ? map->element_count : 0;
    // A small map's chain heads are in its header, so all of its first
    // elements can be asked for at once instead of one miss after another.
    if (map != nullptr && map->buckets == nullptr) {
        for (int32_t i = 0; i < map->few_count; ++i) fetch_ahead(map->few_head[i]);
    }
}

void* map_walk_next(MapWalk* walk) noexcept {
    if (walk->left <= 0) return nullptr;
    MapElement* e = walk->element ? walk->element->next : nullptr;
    const bool chain_head = e == nullptr;
    if (chain_head) {
        const HashMap* map = walk->map;
        walk->bucket = occupied_from(map, walk->bucket + 1);
        if (walk->bucket >= map->bucket_count) {
            walk->left = 0;
            return nullptr;
        }
        e = head_of(map, walk->bucket);
    }
    walk->element = e;
    --walk->left;
    // Chains are pointer chases through memory that a large map leaves far
    // out of cache, so the walk asks for elements before they are needed.
    // At a chain's head only the next element's address is known. Further
    // on, the next element was asked for a step ago and is in cache by now:
    // it gives the address of the one after it and of its own key, which
    // are asked for in turn, a whole step ahead of their use.
    if (MapElement* next = e->next) {
        if (chain_head) {
            __builtin_prefetch(next);
        } else {
            if (MapElement* after = next->next) {
                __builtin_prefetch(after);
                __builtin_prefetch(reinterpret_cast<const char*>(after) + 64);
            }
            if (!(walk->map->flags & MAP_INT_KEYS)) __builtin_prefetch(next->key.text);
        }
    }
    return map_element_data(e);
}

void map_save_position(HashMap* map) noexcept {
    if (map == nullptr) return;
    MapPosition* saved = static_cast<MapPosition*>(mem_alloc(sizeof(MapPosition)));
    if (saved == nullptr) return;
    saved->older = map->saved_positions;
    saved->current = map->current;
    saved->iter_bucket = map->iter_bucket;
    map->saved_positions = saved;
}

void map_restore_position(HashMap* map) noexcept {
    if (map == nullptr || map->saved_positions == nullptr) return;
    MapPosition* saved = map->saved_positions;
    map->saved_positions = saved->older;
    map->current = saved->current;
    map->iter_bucket = saved->iter_bucket;
    mem_free(saved);
}

void map_clear(HashMap* map) noexcept {
    if (map == nullptr) return;
    for (int32_t b = occupied_from(map, 0); b < map->bucket_count; b = occupied_from(map, b + 1)) {
        for (MapElement* e = head_of(map, b); e != nullptr;) {
            MapElement* next = e->next;
            if (!(map->flags & MAP_INT_KEYS)) mem_free(e->key.text);
            if (map->element_layout != nullptr) layout_free(map_element_data(e), map->element_layout);
            pool_give(map->pool, e);
            e = next;
        }
        if (map->buckets != nullptr) map->buckets[b] = nullptr;
    }
    if (map->buckets != nullptr) {
        std::memset(occupancy(map), 0,
                    static_cast<size_t>((map->bucket_count + 63) / 64) * sizeof(uint64_t));
    }
    map->few_count = 0;
    // A saved position on an element would name a freed block; it becomes
    // an ended iteration (its bucket is not -1 while it names an element).
    for (MapPosition* saved = map->saved_positions; saved != nullptr; saved = saved->older) {
        saved->current = nullptr;
    }
    map_reset(map);
    map->element_count = 0;
    map->flags &= ~MAP_MAY_REPEAT;
}

void map_free(HashMap* map) noexcept {
    if (map == nullptr) return;
    map_clear(map);
    pool_free(map->pool);
    mem_free(map->buckets);
    while (map->saved_positions != nullptr) {
        MapPosition* saved = map->saved_positions;
        map->saved_positions = saved->older;
        mem_free(saved);
    }
    store_unaligned<HashMap*>(map->owner_cell, nullptr);
    mem_free(map);
}

int32_t map_copy(HashMap* source, HashMap* destination, int32_t clear_first) noexcept {
    if (source == nullptr || destination == nullptr) return 0;
    // Elements of another size would be written past their blocks.
    if (source->element_size != destination->element_size) return 0;
    // Clearing a map before copying it onto itself would destroy the source.
    if (source == destination && clear_first != 0) return 1;
    MapElement* const saved_current = source->current;
    const int32_t saved_bucket = source->iter_bucket;
    const int32_t saved_count = source->bucket_count;
    if (clear_first != 0) map_clear(destination);
    // A growing destination takes its room before the walk: the walk's
    // cursor must not see the map it walks spread over new buckets, so a
    // map copied onto itself that cannot grow first copies nothing.
    if (!make_room(destination, int64_t{destination->element_count} + source->element_count) &&
        source == destination) {
        return 0;
    }

    // The walk keeps its own cursor: each add moves the destination's
    // iteration (the source's too, when both are one map), and a copy lands
    // at the head of its bucket, behind the cursor, so a map copied onto
    // itself copies each of its elements once. The walk meets only the
    // elements counted at its start, so it ends after the last of them.
    const bool int_keys = (source->flags & MAP_INT_KEYS) != 0;
    // Into an empty map, the copies repeat a key only where the source does.
    const bool looked_up = destination->element_count == 0;
    const bool source_may_repeat = (source->flags & MAP_MAY_REPEAT) != 0;
    int32_t result = 1;
    int32_t left = source->element_count;
    for (int32_t b = occupied_from(source, 0); b < source->bucket_count && result && left > 0;
         b = occupied_from(source, b + 1)) {
        for (MapElement* e = head_of(source, b); e != nullptr && left > 0; e = e->next, --left) {
            void* copy = int_keys ? add_int(destination, e->key.number, MAP_ADD_NEW, looked_up)
                                  : add_text(destination, e->key.text, MAP_ADD_NEW, looked_up);
            if (copy == nullptr) {
                result = 0;
                break;
            }
            layout_copy(copy, static_cast<int64_t>(source->element_size), source->element_layout,
                        map_element_data(e));
        }
    }
    if (source_may_repeat) destination->flags |= MAP_MAY_REPEAT;
    source->current = saved_current;
    source->iter_bucket = saved_bucket;
    // Grown under the copy (a map copied onto itself): the element is where
    // its key now puts it.
    if (source->bucket_count != saved_count && saved_current != nullptr) {
        source->iter_bucket = bucket_of_element(source, saved_current);
    }
    return result;
}

void map_move_behind(HashMap* map, void* element, void* after) noexcept {
    if (map == nullptr || element == nullptr || after == nullptr || element == after) return;
    MapElement* e = map_element_header(element);
    MapElement* a = map_element_header(after);
    if (a->next == e) return;
    const int32_t b = map->current == e ? map->iter_bucket : bucket_of_element(map, e);
    MapElement** link = head_cell(map, b);
    // A chain's head needs no search: the element just added is one.
    while (link != nullptr && *link != nullptr && *link != e) link = &(*link)->next;
    if (link == nullptr || *link == nullptr) return;
    assert(bucket_of_element(map, a) == b);  // `after` stands in the same chain
    *link = e->next;
    e->next = a->next;
    a->next = e;
}

int32_t map_assign(HashMap* source, HashMap* destination) noexcept {
    return map_copy(source, destination, 1);
}

void map_bind_hooks() noexcept {
    container_hooks.hook_map_free = map_free;
    container_hooks.hook_map_copy = map_copy;
    container_hooks.hook_map_create = map_create;
}
