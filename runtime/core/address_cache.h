#pragma once

// Values worked out from a text, kept by the text's address for one pass
// over texts that do not move or change meanwhile (the names of a tree or a
// schema), so that the work is done once per text rather than once per use.
// SLOTS slots (a power of two); a key is looked for in the PROBES slots from
// its home on. With PROBES 1 the table is direct-mapped and a new key takes
// its home slot from the one there; with more, a key that finds none of its
// slots free is not kept, and a value once kept stays where it is.

#include <cstdint>

// An aggregate: a cache starts with every slot free once value-initialized
// ({}).
template <class Key, class Value, uint32_t SLOTS, uint32_t PROBES = SLOTS>
struct AddressCache {
    static_assert(SLOTS >= 2 && (SLOTS & (SLOTS - 1)) == 0, "a power of two");
    static_assert(PROBES >= 1 && PROBES <= SLOTS, "probes within the table");

    struct Slot {
        const Key* key;  // null: free
        Value value;
    };

    // The slot for `key` (not null): the one that holds it (slot->key ==
    // key), else the first free one it may take, else, direct-mapped, its
    // home; null when its slots all hold other keys.
    Slot* find(const Key* key) noexcept {
        uint32_t i = home(key);
        if constexpr (PROBES == 1) return &slots_[i];
        for (uint32_t p = 0; p < PROBES; ++p, i = (i + 1) & (SLOTS - 1))
            if (slots_[i].key == key || slots_[i].key == nullptr) return &slots_[i];
        return nullptr;
    }

    // Texts side by side (names made one after another, strings of one
    // table) take slots side by side.
    static uint32_t home(const Key* key) noexcept {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) >> 3) & (SLOTS - 1);
    }

    Slot slots_[SLOTS];  // not to be touched but through find
};
