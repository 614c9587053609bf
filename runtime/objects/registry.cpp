/*
 * Gives out storage for objects by id, from a growable slot table for numbers and a doubly linked
 * chain for OBJECT_ANY. Lookup and release share one dispatch: an id within slot_count goes to the
 * table, any other id is searched for in the chain. Iteration uses a single cursor kept in the
 * registry, so registry_reset must precede a fresh walk and two walks cannot overlap. Disposal
 * goes through the free callback, which is expected to call registry_release. Only
 * registry_create_once takes a lock; the other functions take none.
 */
#include "runtime/objects/registry.h"

#include <pthread.h>

#include <cstring>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/recursive_mutex.h"

namespace {

// Header of an OBJECT_ANY block; the object follows it.
struct ChainHeader {
    ChainHeader* next;      // next older block
    ChainHeader* previous;  // next newer block
};

constexpr int64_t CHAIN_HEADER_BYTES = sizeof(ChainHeader);

inline void* object_of(ChainHeader* block) noexcept {
    return reinterpret_cast<unsigned char*>(block) + CHAIN_HEADER_BYTES;
}

// Released numbered storage stays in its slot with a zero first word, so a non-null slot alone
// does not prove an object exists.
inline bool is_live(const void* object) noexcept {
    return object != nullptr && load_unaligned<uint64_t>(object) != 0;
}

inline bool in_numbered_range(const ObjectRegistry* registry, int64_t id) noexcept {
    return id >= 0 && id < registry->slot_count;
}

// The chain block whose object has address `id`, or null. Only ever compares
// addresses, so an arbitrary id is never dereferenced.
ChainHeader* chain_block_of(const ObjectRegistry* registry, int64_t id) noexcept {
    for (auto* block = static_cast<ChainHeader*>(registry->any_chain); block != nullptr;
         block = block->next) {
        if (reinterpret_cast<int64_t>(object_of(block)) == id) return block;
    }
    return nullptr;
}

constinit pthread_once_t create_once_control = PTHREAD_ONCE_INIT;
constinit pthread_mutex_t create_once_mutex{};

void init_create_once_mutex() noexcept { init_recursive_mutex(&create_once_mutex); }

}  // namespace

ObjectRegistry* registry_create(int32_t item_size, int32_t initial_slots,
                                RegistryFreeCallback free_callback) noexcept {
    if (item_size < 8 || initial_slots < 1) return nullptr;
    auto* registry = static_cast<ObjectRegistry*>(mem_alloc(sizeof(ObjectRegistry)));
    if (registry == nullptr) return nullptr;
    // any_chain and cursor are not assigned here, so they depend on mem_alloc returning zeroed
    // memory, as do the slots, where null means no storage yet.
    registry->item_size = item_size;
    registry->growth_step = initial_slots;
    registry->slot_count = initial_slots;
    registry->free_callback = free_callback;
    registry->slots = static_cast<void**>(mem_alloc(uint64_t(initial_slots) * sizeof(void*)));
    if (registry->slots == nullptr) {
        mem_free(registry);
        return nullptr;
    }
    return registry;
}

void registry_create_once(ObjectRegistry** cell, int32_t item_size, int32_t initial_slots,
                          RegistryFreeCallback free_callback) noexcept {
    if (cell == nullptr) return;
    pthread_once(&create_once_control, init_create_once_mutex);
    pthread_mutex_lock(&create_once_mutex);
    // The test runs under the lock, so concurrent callers create one registry. A failed creation
    // leaves *cell null and a later call tries again.
    if (*cell == nullptr) *cell = registry_create(item_size, initial_slots, free_callback);
    pthread_mutex_unlock(&create_once_mutex);
}

void* registry_allocate(ObjectRegistry* registry, int64_t number) noexcept {
    if (registry == nullptr || number < OBJECT_ANY) return nullptr;

    if (number == OBJECT_ANY) {
        auto* block = static_cast<ChainHeader*>(
            mem_alloc(uint64_t(registry->item_size) + CHAIN_HEADER_BYTES));
        if (block == nullptr) return nullptr;
        auto* head = static_cast<ChainHeader*>(registry->any_chain);
        // previous is left unassigned and must read as null, because registry_release takes a null
        // previous to mean the chain head.
        block->next = head;
        if (head != nullptr) head->previous = block;
        registry->any_chain = block;
        return object_of(block);
    }

    if (number >= registry->slot_count) {
        // The count is committed only once the table has grown, so a failed
        // growth leaves the old table and count in place.
        const int64_t limit = INT64_MAX / int64_t(sizeof(void*)) - registry->growth_step;
        // Keeps both the sum and the byte count below from overflowing.
        if (number > limit) return nullptr;
        // Growth is measured from the requested number, not the old count: with 16 slots and a
        // step of 16, number 40 gives 56 slots.
        const int64_t grown = number + registry->growth_step;
        void* slots = mem_resize(registry->slots, uint64_t(grown) * sizeof(void*));
        if (slots == nullptr) return nullptr;
        registry->slots = static_cast<void**>(slots);
        registry->slot_count = grown;
    }

    // If this allocation fails the slot stays null, so the same number can be tried again.
    if (registry->slots[number] == nullptr) {
        void* storage = mem_alloc(uint64_t(registry->item_size));
        registry->slots[number] = storage;
        return storage;
    }

    // Reached for any slot that has storage, even after a release, so the callback must cope with
    // an object already zeroed. Without a callback the old contents are returned unchanged.
    if (registry->free_callback != nullptr) registry->free_callback(number);
    // Read the slot again: the callback may have grown the table.
    return registry->slots[number];
}

void* registry_get(ObjectRegistry* registry, int64_t id) noexcept {
    if (registry == nullptr) return nullptr;
    void* object = nullptr;
    if (in_numbered_range(registry, id)) {
        object = registry->slots[id];
    } else if (ChainHeader* block = chain_block_of(registry, id)) {
        object = object_of(block);
    }
    return is_live(object) ? object : nullptr;
}

void* registry_find(ObjectRegistry* registry, int64_t id) noexcept {
    if (registry == nullptr) return nullptr;
    if (in_numbered_range(registry, id)) return registry_get(registry, id);
    ChainHeader* block = chain_block_of(registry, id);
    // Unlike registry_get, a chain object is returned even while its first word is still zero.
    return block == nullptr ? nullptr : object_of(block);
}

void registry_release(ObjectRegistry* registry, int64_t id) noexcept {
    if (registry == nullptr) return;
    if (in_numbered_range(registry, id)) {
        if (registry->slots[id] != nullptr) {
            std::memset(registry->slots[id], 0, size_t(registry->item_size));
        }
        return;
    }
    ChainHeader* block = chain_block_of(registry, id);
    if (block == nullptr) return;
    // No newer neighbour means this block is the head, so any_chain itself must move to the next
    // older one.
    if (block->previous == nullptr) {
        registry->any_chain = block->next;
    } else {
        block->previous->next = block->next;
    }
    if (block->next != nullptr) block->next->previous = block->previous;
    mem_free(block);
}

void registry_reset(ObjectRegistry* registry) noexcept {
    if (registry != nullptr) registry->cursor = 0;
}

void* registry_next(ObjectRegistry* registry, int64_t* id) noexcept {
    if (registry == nullptr) return nullptr;
    while (registry->cursor >= 0 && registry->cursor < registry->slot_count) {
        const int64_t number = registry->cursor;
        void* storage = registry->slots[number];
        if (is_live(storage)) {
            if (id != nullptr) *id = number;
            // Advanced before returning, so the caller may release this object and continue.
            registry->cursor = number + 1;
            return storage;
        }
        registry->cursor = number + 1;
    }
    // Past the numbered slots every call yields the current chain head.
    auto* head = static_cast<ChainHeader*>(registry->any_chain);
    // The cursor does not move along the chain: a caller makes progress only by releasing the
    // object it was given.
    if (head == nullptr) return nullptr;
    void* object = object_of(head);
    if (id != nullptr) *id = reinterpret_cast<int64_t>(object);
    return object;
}

// Does nothing without a callback. The registry, its slot table and the numbered storage remain
// allocated, and the cursor is left past the numbered slots.
void registry_free_all(ObjectRegistry* registry) noexcept {
    if (registry == nullptr || registry->free_callback == nullptr) return;
    registry_reset(registry);
    int64_t id = 0;
    while (void* object = registry_next(registry, &id)) {
        registry->free_callback(id);
        // A callback that kept the chain object it was given would be handed
        // it again forever. (Numbered storage is never a chain object.)
        auto* head = static_cast<ChainHeader*>(registry->any_chain);
        if (head != nullptr && object_of(head) == object) break;
    }
}
