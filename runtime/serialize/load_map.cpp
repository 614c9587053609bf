// Map entries: each entry's key checked against those given before (a
// table per map nesting level, not the map's own chains), and the new
// entry placed behind this load's last one in its bucket, so a map written,
// loaded and written again reads the same.
#include <cassert>

#include "runtime/serialize/detail/load_message.h"
#include "runtime/serialize/detail/load_state.h"
#include "runtime/serialize/detail/load_text.h"

using namespace load_detail;

void LoadSink::begin_map(HashMap* map, const RecordSchema* schema) noexcept {
    if (!serves(schema, map->value_type, map->element_size, map->element_layout)) return pass_over();
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_MAP;
    f.checks_text = true;
    f.map = MapState{map, schema, map->element_count, nullptr, 0};
    assert(map_depth <= level_count);
    if (map_depth == level_count) {
        LoadLevel* grown = static_cast<LoadLevel*>(heap_resize(levels, sizeof(LoadLevel) * static_cast<uint64_t>(level_count + 1)));
        if (!grown) return no_memory(depth - 1), pass_over();
        levels = grown;
        std::memset(&levels[level_count], 0, sizeof(LoadLevel));
        ++level_count;
    }
    LoadLevel& level = levels[map_depth++];
    // A new stamp empties the level's tables; 0 is never a live stamp.
    if (++level.stamp == 0) {
        if (level.keys) std::memset(level.keys, 0, sizeof(KeySlot) * (level.key_mask + 1));
        if (level.tails) std::memset(level.tails, 0, sizeof(TailSlot) * static_cast<uint64_t>(level.tail_capacity));
        level.stamp = 1;
    }
    level.key_count = 0;
    level.tail_buckets = map->bucket_count;
    if (level.tail_capacity < map->bucket_count) {
        heap_free(level.tails);
        level.tails = static_cast<TailSlot*>(heap_alloc_zeroed(sizeof(TailSlot) * static_cast<uint64_t>(map->bucket_count)));
        level.tail_capacity = level.tails ? map->bucket_count : 0;
        if (!level.tails) {
            --map_depth;
            return no_memory(depth - 1), pass_over();
        }
    }
}


namespace {

bool keys_equal(const HashMap* map, const MapElement* e, const char16* key) noexcept {
    return ((map->flags & MAP_NOCASE) ? t16_compare_nocase(e->key.text, key)
                                      : t16_compare(e->key.text, key)) == 0;
}

// Doubles a level's key table (or makes its first).
bool grow_keys(LoadLevel& level) noexcept {
    uint64_t old_slots = level.keys ? level.key_mask + 1ull : 0;
    uint64_t slots = old_slots ? old_slots * 2 : 16;
    auto* keys = static_cast<KeySlot*>(heap_alloc_zeroed(sizeof(KeySlot) * slots));
    if (!keys) return false;
    uint32_t mask = static_cast<uint32_t>(slots - 1);
    for (uint64_t i = 0; i < old_slots; ++i) {
        const KeySlot& k = level.keys[i];
        if (k.stamp != level.stamp) continue;
        uint32_t at = k.hash & mask;
        while (keys[at].stamp == level.stamp) at = (at + 1) & mask;
        keys[at] = k;
    }
    heap_free(level.keys);
    level.keys = keys;
    level.key_mask = mask;
    return true;
}

// The key table's hash of a text or integer key.
uint32_t key_slot_hash(const HashMap* map, const char16* key, int64_t number) noexcept {
    if (map->flags & MAP_INT_KEYS) {
        const uint64_t u = static_cast<uint64_t>(number);
        return map_hash_mixed(static_cast<uint32_t>((u ^ (u >> 32)) * 2654435761u));
    }
    return map_hash_mixed((map->flags & MAP_NOCASE) ? map_hash_nocase(key) : map_hash(key));
}

// Whether `e` is one of the entries this load put into the level's map.
bool loaded_here(const LoadLevel& level, const HashMap* map, MapElement* e) noexcept {
    if (!level.keys) return false;
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    const uint32_t hash = key_slot_hash(map, int_keys ? nullptr : e->key.text, int_keys ? e->key.number : 0);
    for (uint32_t at = hash & level.key_mask; level.keys[at].stamp == level.stamp; at = (at + 1) & level.key_mask)
        if (level.keys[at].element == e) return true;
    return false;
}

}  // namespace

// A growing map spread its elements over more buckets. Each chain kept its
// order, so this load's entries still come first in every chain, in file
// order: a bucket's tail is the last of them there, found by one walk. The
// first entry's bucket is found again as well. False when the tails'
// room cannot be had.
bool LoadSink::retail(LoadFrame& parent, LoadLevel& level, HashMap* map) noexcept {
    if (level.tail_capacity < map->bucket_count) {
        auto* tails = static_cast<TailSlot*>(
            heap_alloc_zeroed(sizeof(TailSlot) * static_cast<uint64_t>(map->bucket_count)));
        if (!tails) return false;
        heap_free(level.tails);
        level.tails = tails;
        level.tail_capacity = map->bucket_count;
    } else {
        std::memset(level.tails, 0, sizeof(TailSlot) * static_cast<uint64_t>(level.tail_capacity));
    }
    level.tail_buckets = map->bucket_count;
    // Elements the map held before the load stand behind this load's own.
    const bool all_loaded = parent.map.held == 0;
    MapWalk walk;
    map_walk_begin(map, &walk);
    while (void* value = map_walk_next(&walk)) {
        MapElement* e = map_element_header(value);
        if (!all_loaded && !loaded_here(level, map, e)) continue;
        level.tails[walk.bucket] = TailSlot{e, level.stamp};
        if (e == parent.map.first) parent.map.first_bucket = walk.bucket;
    }
    return true;
}

// Keys are looked up in the level's table, not in the map's chains; a new
// element goes after the last one this load put in its bucket, so a bucket
// lists its keys in file order, before those it held already, as a map
// written from it and loaded again holds them.
void LoadSink::map_entry(LoadFrame& parent, const char16* key) noexcept {
    // The open map's level is the innermost one.
    assert(parent.role == ROLE_MAP && map_depth > 0 && map_depth <= level_count);
    HashMap* map = parent.map.map;
    LoadLevel& level = levels[map_depth - 1];
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    int64_t number = 0;
    auto duplicate = [&] {
        Utf8 t;
        t.ascii("duplicate key \"");
        t.text(key);
        t.byte('"');
        say(*this, LOAD_ERROR, LOAD_DUPLICATE, frames[depth - 1].place, depth - 1, t);
        pass_over();
    };
    if (int_keys && parse_integer(key, INT64_MIN, INT64_MAX, false, &number) != NUMBER_OK) {
        Utf8 t;
        t.ascii("key \"");
        t.text(key);
        t.ascii("\" is not an integer");
        say(*this, LOAD_ERROR, LOAD_MALFORMED, frames[depth - 1].place, depth - 1, t);
        return pass_over();
    }
    const uint32_t hash = key_slot_hash(map, key, number);
    // Keys the map held before the load are found in its own chains.
    if (parent.map.held > 0 && (int_keys ? map_find_int(map, number) : map_find(map, key)))
        return duplicate();
    // The probe that finds no duplicate ends on the new key's slot.
    uint32_t at = hash & level.key_mask;
    if (level.keys) {
        for (; level.keys[at].stamp == level.stamp; at = (at + 1) & level.key_mask) {
            const KeySlot& k = level.keys[at];
            if (k.hash != hash) continue;
            if (int_keys ? k.element->key.number == number : keys_equal(map, k.element, key))
                return duplicate();
        }
    }
    if ((level.key_count + 1) * 4 > (level.keys ? level.key_mask + 1ll : 0) * 3) {
        if (!grow_keys(level)) return no_memory(depth - 1), pass_over();
        at = hash & level.key_mask;
        while (level.keys[at].stamp == level.stamp) at = (at + 1) & level.key_mask;
    }
    void* value = int_keys ? map_add_int(map, number, MAP_ADD_NEW) : map_add(map, key, MAP_ADD_NEW);
    if (!value) return no_memory(depth - 1), pass_over();
    MapElement* e = map_element_header(value);
    level.keys[at] = KeySlot{e, hash, level.stamp};
    ++level.key_count;
    // The new element heads its chain, so the tails found after a growth
    // are those of the entries before it.
    if (map->bucket_count != level.tail_buckets && !retail(parent, level, map))
        return no_memory(depth - 1), pass_over();
    // map_add put it at its bucket's head; it moves behind this load's last one there.
    int32_t b = map->iter_bucket;
    TailSlot& tail = level.tails[b];
    if (tail.stamp == level.stamp) map_move_behind(map, value, map_element_data(tail.element));
    tail = TailSlot{e, level.stamp};
    if (!parent.map.first) {
        parent.map.first = e;
        parent.map.first_bucket = b;
    }
    begin_entry(parent.map.nested, static_cast<uint8_t>(map->value_type),
                static_cast<int64_t>(map->element_size), static_cast<unsigned char*>(value));
}


void LoadSink::end_map(LoadFrame& f) noexcept {
    assert(map_depth > 0);
    --map_depth;
    // The iteration stands on the first entry of the file, as after adding
    // the entries from the last to the first.
    if (f.map.first) {
        f.map.map->current = f.map.first;
        f.map.map->iter_bucket = f.map.first_bucket;
    }
}

