// Numbered object registry.
//
// An ObjectRegistry owns the storage of runtime objects that programs name
// by an object id: either a number n >= 0, or, for an object allocated with
// OBJECT_ANY, the object's own address. An object is live while its first
// 64-bit word is non-zero; the registry never writes that word itself.
//
//   numbered object n:  slots[n] -> zero-filled SizedBlock of item_size bytes.
//                       The storage stays in its slot for the rest of the run;
//                       release only zeroes it.
//   OBJECT_ANY object:  SizedBlock of [next][previous][object ...] in a chain
//                       from the newest (any_chain) to the oldest; the id is
//                       the address just past the two header words. Release
//                       unlinks and frees the block.
//
// Invariants: slot_count only grows and `slots` has exactly slot_count
// entries; a non-null slot never changes; every chain block holds a live
// object.
//
// Choices where the contract is open:
// - Ids are checked: an id that is neither a number in range nor the
//   address of a chain object makes registry_get answer null and
//   registry_release do nothing (numbered lookups stay constant-time; only
//   other ids walk the chain). registry_allocate answers null for numbers
//   below -1.
// - registry_create answers null for an item size below 8 (there must be a
//   first word) or initial slots below 1, and when memory is exhausted
//   (nothing is left allocated then).
// - A slot table that cannot grow is kept as it was: slot_count is unchanged
//   and registry_allocate answers null.
// - registry_free_all stops when a callback leaves the chain head it was
//   given in place, instead of calling it for that object forever.
#pragma once

#include <cstdint>

constexpr int64_t OBJECT_ANY = -1;

// Disposes of one object: frees what it holds and calls registry_release
// with the same id.
using RegistryFreeCallback = void (*)(int64_t id);

struct ObjectRegistry {
    int32_t item_size;
    int32_t growth_step;
    int64_t slot_count;
    void** slots;  // SizedBlock of slot_count object addresses
    void* any_chain;  // newest chain block (its header), or null
    RegistryFreeCallback free_callback;
    int64_t cursor;
};

static_assert(sizeof(ObjectRegistry) == 48);

ObjectRegistry* registry_create(int32_t item_size, int32_t initial_slots,
                                RegistryFreeCallback free_callback) noexcept;
// Creates the registry into *cell unless it already holds one; serialised by
// a process-wide recursive mutex of its own.
void registry_create_once(ObjectRegistry** cell, int32_t item_size, int32_t initial_slots,
                          RegistryFreeCallback free_callback) noexcept;
void* registry_allocate(ObjectRegistry* registry, int64_t number) noexcept;
void* registry_get(ObjectRegistry* registry, int64_t id) noexcept;
void* registry_find(ObjectRegistry* registry, int64_t id) noexcept;
void registry_release(ObjectRegistry* registry, int64_t id) noexcept;
void registry_reset(ObjectRegistry* registry) noexcept;
void* registry_next(ObjectRegistry* registry, int64_t* id) noexcept;
void registry_free_all(ObjectRegistry* registry) noexcept;
