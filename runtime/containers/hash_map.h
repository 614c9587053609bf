// Hash map of fixed-size elements under text or integer keys.
//
// A map has a fixed number of buckets (unless it has MAP_GROW), each a
// singly linked chain. Every element is one block of a shared pool
// (element size + 16 bytes) laid out as
//
//     [ next ][ key ][ element: element_size bytes ]
//                     ^ the address users get and layouts work on
//
// The key word holds the map's own copy of the key text (a SizedBlock of
// 2 x length + 2 bytes) or, with MAP_INT_KEYS, the integer itself. New
// elements go to the head of their chain; iteration runs over the buckets
// from 0 upward and each chain from its head, so newest first within a
// bucket. The map lives in one owner cell (an 8-byte cell at any offset) and
// clears it when freed.
//
// Chain heads are kept in one of two forms. While at most MAP_FEW buckets
// have elements, their numbers and heads stand in the map itself (few_bucket
// ascending, few_head beside), and there is no bucket block, so a map of a
// handful of entries holds no block of heads whatever its bucket count. The
// add that would occupy one bucket more makes the
// bucket block: bucket_count heads, then one bit per bucket, set while its
// chain is not empty, so iterations and walks skip runs of empty buckets a
// word at a time. Either way chains only grow until map_clear, which empties
// them all and keeps a block it made. A map has no pool until its first
// element is added.
//
// Iteration states: idle (current null, iter_bucket not -1: after create and
// after the end; map_next gives null), ready (after map_reset), on an
// element. Lookups and adds move the iteration to the element they return.
//
// Choices of this implementation:
// - MAP_NOCASE keys hash through the comparison's own folding of every unit
//   (t16_fold_unit: C.UTF-8's lower-case mapping from a constant table,
//   units from 0x8000 up unchanged), so keys that compare equal always
//   share a bucket. Neither reads the locale: a map's keys and buckets are
//   the same under every LC_CTYPE.
// - A negative integer key picks its bucket as the key taken as an unsigned
//   64-bit number modulo the bucket count (for keys >= 0 that is the signed
//   remainder).
// - Text operations on a map with MAP_INT_KEYS and integer operations on a
//   map without it return null: the key word would otherwise be freed or
//   compared as the wrong kind.
// - map_create returns null (cell null, nothing held) when the map's own
//   block cannot be had; map_add returns null, map unchanged, when the bucket
//   block (at the add that needs it), the pool, the element's block or the
//   key copy cannot be had;
//   map_copy stops at the first element it cannot add and returns 0, keeping
//   what it copied so far and the source's position.
// - map_copy returns 0 and changes nothing when the element sizes differ
//   (the copies would overrun their blocks). A map copied onto itself with
//   clear-first stays as it is; without, each element is copied once.
// - map_clear turns saved positions that name an element into ended
//   iterations, so restoring one never reaches a freed element.
// - Every operation accepts a null map (null / 0 / nothing).
// - MAP_GROW spreads the elements over twice the buckets in one pass when
//   an add would pass the count: a chain keeps its order within each new
//   chain, so elements are not moved in the pool and keys are not copied,
//   only hashed again. A growth whose bucket block cannot be had is left
//   out and the add goes on (the map serves as it is, with longer chains);
//   the next add tries again. A map with saved positions waits until they
//   are restored, so a restored iteration goes on through the buckets it
//   was in. map_copy into a growing map takes the room for all the copies
//   first; onto itself, it copies nothing (0) when that room cannot be had.
//
// Pool payloads are 8-aligned, so the element header is read in place.
#pragma once

#include <cstdint>

#include "runtime/containers/layout.h"
#include "runtime/core/text16.h"

struct BlockPool;

constexpr uint32_t MAP_NOCASE = 1;
constexpr uint32_t MAP_INIT_ELEMENTS = 2;
constexpr uint32_t MAP_INT_KEYS = 4;
// The bucket count doubles whenever the element count would pass it, so
// chains stay short however many elements come; the iteration order is
// then that of a map made with the current count. Set it after map_create
// like the other flags; maps without it keep their count and their order.
constexpr uint32_t MAP_GROW = 8;
// Set by the map itself (never by its user) when an add without a lookup
// put a key into a chain that already held elements, so the map may hold
// that key twice; map_clear takes it away. Writers check such a map's keys
// as they write it (MapKeyCheck).
constexpr uint32_t MAP_MAY_REPEAT = 16;

// The modes of map_add and map_add_int.
// MAP_ADD_NEW: a new element without looking the key up (the fast way to
// fill a map whose keys are known to be distinct); a key that was there
// already then stands twice, and a write of the map fails.
// MAP_ADD_REPLACE: the element of an equal key, freed of what it owned,
// zeroed and initialised again, or a new element (map_replace).
constexpr int32_t MAP_ADD_NEW = 0;
constexpr int32_t MAP_ADD_REPLACE = 1;
// Growth stops here: one more doubling would leave the signed 32-bit range.
constexpr int32_t MAP_MAX_BUCKETS = int32_t{1} << 30;
// Occupied buckets whose heads a map keeps in itself, before it needs a
// bucket block.
constexpr int32_t MAP_FEW = 4;

// The two-word hidden header in front of every element.
struct MapElement {
    MapElement* next;
    union {
        char16* text;
        int64_t number;
    } key;
};
static_assert(sizeof(MapElement) == 16);

// A saved iteration position (a SizedBlock).
struct MapPosition {
    MapPosition* older;
    MapElement* current;
    int32_t iter_bucket;
};

struct HashMap {
    MapElement* current;
    // SizedBlock of bucket_count chain heads, then one bit per bucket that is
    // set while the bucket's chain is not empty; null while the heads are
    // the few below.
    MapElement** buckets;
    const RecordLayout* element_layout;
    int32_t iter_bucket;
    int32_t few_count;  // occupied buckets in few_bucket, while buckets is null
    uint64_t element_size;
    int32_t value_type;
    int32_t bucket_count;
    int32_t element_count;
    uint32_t flags;
    void* owner_cell;
    MapPosition* saved_positions;
    BlockPool* pool;
    int32_t few_bucket[MAP_FEW];  // ascending
    MapElement* few_head[MAP_FEW];
};

// Header of an element from its user address, and back.
inline MapElement* map_element_header(void* element) noexcept {
    return reinterpret_cast<MapElement*>(static_cast<unsigned char*>(element) - sizeof(MapElement));
}
inline unsigned char* map_element_data(MapElement* header) noexcept {
    return reinterpret_cast<unsigned char*>(header) + sizeof(MapElement);
}
// The key of an element of a text-keyed map (never null), or of an
// integer-keyed one.
inline const char16* map_element_key(void* element) noexcept {
    return map_element_header(element)->key.text;
}
inline int64_t map_element_int_key(void* element) noexcept {
    return map_element_header(element)->key.number;
}

// A walk over a map in its iteration order (buckets from 0, each chain from
// its head) with a cursor of the caller's: the map's own position, saved
// positions included, is left alone, and the walk ends after the map's
// element_count elements instead of looking at every empty bucket after the
// last one. The map must not change during the walk.
struct MapWalk {
    const HashMap* map;
    MapElement* element;  // the element last returned, or null
    int32_t bucket;       // the bucket of `element` (-1 before the first)
    int32_t left;         // elements not yet returned
};
void map_walk_begin(const HashMap* map, MapWalk* walk) noexcept;
// The next element, or null at the end.
void* map_walk_next(MapWalk* walk) noexcept;

// While a map keeps its chain heads in itself (no bucket block): how many
// buckets have elements, and the first element of the i-th of them in
// bucket order. 0 for a null map or one with a bucket block. For walks that
// fetch a small map's first entries ahead.
inline int32_t map_few_count(const HashMap* map) noexcept {
    return map && !map->buckets ? map->few_count : 0;
}
inline MapElement* map_few_head(const HashMap* map, int32_t i) noexcept { return map->few_head[i]; }

// Moves `element` to stand right behind `after`, an element of the same
// bucket's chain; nothing when either is null or they are one. A chain is
// otherwise newest first: this keeps an order of the caller's own, with no
// search when `element` heads its chain (as one just added does).
void map_move_behind(HashMap* map, void* element, void* after) noexcept;

HashMap* map_create(uint64_t element_size, int32_t value_type, const RecordLayout* element_layout,
                    void* owner_cell, int32_t bucket_count) noexcept;
void* map_find(HashMap* map, const char16* key) noexcept;
void* map_add(HashMap* map, const char16* key, int32_t mode) noexcept;
void* map_get_or_add(HashMap* map, const char16* key) noexcept;
void* map_replace(HashMap* map, const char16* key) noexcept;
void* map_find_int(HashMap* map, int64_t key) noexcept;
void* map_add_int(HashMap* map, int64_t key, int32_t mode) noexcept;
void* map_replace_int(HashMap* map, int64_t key) noexcept;
void map_reset(HashMap* map) noexcept;
void* map_next(HashMap* map) noexcept;
void map_save_position(HashMap* map) noexcept;
void map_restore_position(HashMap* map) noexcept;
void map_clear(HashMap* map) noexcept;
void map_free(HashMap* map) noexcept;
int32_t map_copy(HashMap* source, HashMap* destination, int32_t clear_first) noexcept;
int32_t map_assign(HashMap* source, HashMap* destination) noexcept;
uint32_t map_hash(const char16* key) noexcept;
// A key hash with its bits spread, for tables probed by the low bits: the
// keys of one chain share map_hash's low bits (their bucket).
inline uint32_t map_hash_mixed(uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// Finds a key that stands twice in a map while a walk meets its elements,
// so a write that must not put a key twice reads each key once. Equal keys
// share a chain, so each chain is searched on its own: its first
// MAP_CHECK_FEW elements key by key, the rest by hash through a table that
// the chain's length sizes. Only a map with MAP_MAY_REPEAT is searched; the
// map is not changed. Elements must come as a MapWalk gives them, each with
// the walk's bucket.
constexpr uint32_t MAP_CHECK_FEW = 4;
struct MapKeySlot {
    uint32_t hash;
    uint32_t stamp;  // live while it is the check's stamp
    const MapElement* element;
};
struct MapKeyCheck {
    const HashMap* map;  // null: nothing to search
    int32_t bucket;      // the chain met last
    uint32_t count;      // its elements so far
    uint32_t stamp;      // one per chain
    uint32_t mask;       // table slots - 1
    const MapElement* few[MAP_CHECK_FEW];
    MapKeySlot* table;   // a SizedBlock, once a chain is longer than few
};
void map_key_check_begin(MapKeyCheck* check, const HashMap* map) noexcept;
// 1 while no key stood twice, 0 when this element's key stood before in
// its chain, -1 when the room for the search could not be had.
int32_t map_key_check(MapKeyCheck* check, const void* element, int32_t bucket) noexcept;
void map_key_check_end(MapKeyCheck* check) noexcept;
// The same over the whole map: 1, 0 or -1.
int32_t map_keys_unique(const HashMap* map) noexcept;
uint32_t map_hash_nocase(const char16* key) noexcept;

// Puts map_create, map_copy and map_free into container_hooks.
void map_bind_hooks() noexcept;
