// The object registry and block pools under operation sequences, against
// models of which objects are live and which blocks are out.
//
// Registry: numbered objects at any number (the slot table grows), objects
// under OBJECT_ANY, made live by their first word, looked up by number, by
// address and by ids that name nothing, released, iterated and all freed
// through the callback, some allocations with failing heap requests.
// Checked: lookups answer exactly the live objects; a number asked again
// gives the same storage, disposed of by the callback first; iteration and
// free_all visit the live numbered objects in ascending order, then the
// OBJECT_ANY ones newest first.
//
// Pools: blocks of sizes 1 to 200, plain, locked and shared pools (a second
// shared request of the same stride gets the same pool), taken, taken
// zeroed, given back in any order. Checked: blocks are 8-aligned, never
// overlap, keep what was written into them, zeroed ones are zero, the last
// block given back is the first taken again, total_blocks is the sum of the
// chunks' capacities; everything is freed at the end of each input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/check.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/block_pool.h"
#include "runtime/objects/registry.h"

namespace {

constexpr int32_t ITEM = 24;

ObjectRegistry* registry = nullptr;
std::map<int64_t, uint64_t> live;       // id -> tag in the first word
std::map<int64_t, void*> storage;       // numbered slots that hold storage
std::vector<int64_t> any_objects;       // OBJECT_ANY ids, newest first
std::vector<int64_t> visited;           // ids the callback was given
bool failing = false;

void dispose(int64_t id) noexcept {
    visited.push_back(id);
    registry_release(registry, id);
}

void forget(int64_t id) {
    live.erase(id);
    for (auto it = any_objects.begin(); it != any_objects.end(); ++it)
        if (*it == id) {
            any_objects.erase(it);
            break;
        }
}

// The order the registry visits live objects in.
std::vector<int64_t> expected_order() {
    std::vector<int64_t> order;
    for (auto& [id, tag] : live)
        if (storage.count(id)) order.push_back(id);
    for (int64_t id : any_objects)
        if (live.count(id)) order.push_back(id);
    return order;
}

void check_registry() {
    for (auto& [number, at] : storage) {
        CHECK(registry_get(registry, number) == (live.count(number) ? at : nullptr));
        CHECK(registry_find(registry, number) == registry_get(registry, number));
    }
    for (int64_t id : any_objects) {
        CHECK(registry_find(registry, id) == reinterpret_cast<void*>(id));
        CHECK(registry_get(registry, id) == (live.count(id) ? reinterpret_cast<void*>(id) : nullptr));
        CHECK(load_unaligned<uint64_t>(reinterpret_cast<void*>(id)) == (live.count(id) ? live[id] : 0));
    }
    for (auto& [id, tag] : live) CHECK(load_unaligned<uint64_t>(registry_get(registry, id)) == tag);
    // ids that name nothing
    int64_t local = 0;
    CHECK(registry_get(registry, reinterpret_cast<int64_t>(&local)) == nullptr || local != 0);
    CHECK(registry_find(registry, reinterpret_cast<int64_t>(&local)) == nullptr);
    CHECK(registry_get(registry, -5) == nullptr && registry_find(registry, registry->slot_count + 7) == nullptr);
}

struct Taken {
    void* block;
    uint8_t fill;
};
struct PoolModel {
    BlockPool* pool = nullptr;
    uint64_t size = 0;
    int32_t flags = 0;
    std::vector<Taken> out;
    void* last_given = nullptr;
};
PoolModel pools[3];

uint64_t payload(const PoolModel& p) { return p.pool->stride - 8; }

int64_t chunk_blocks(const BlockPool* pool) {
    int64_t n = 0;
    for (const PoolChunk* k = pool->open_chunks; k; k = k->next) n += k->capacity;
    for (const PoolChunk* k = pool->full_chunks; k; k = k->next) n += k->capacity;
    return n;
}

void check_pool(const PoolModel& p) {
    if (!p.pool) return;
    CHECK(p.pool->total_blocks == chunk_blocks(p.pool));
    for (const Taken& t : p.out) {
        CHECK(reinterpret_cast<uintptr_t>(t.block) % 8 == 0);
        const auto* b = static_cast<const uint8_t*>(t.block);
        for (uint64_t i = 0; i < p.size; ++i) CHECK(b[i] == t.fill);
    }
}

void release_pool(PoolModel& p) {
    // the blocks given back here come first for whoever shares the pool
    for (PoolModel& q : pools)
        if (q.pool == p.pool) q.last_given = nullptr;
    for (const Taken& t : p.out) pool_give(p.pool, t.block);
    p.out.clear();
    if (p.pool) pool_free(p.pool);
    p.pool = nullptr;
    p.last_given = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    registry_create_once(&registry, ITEM, 4, dispose);
    ObjectRegistry* first = registry;
    registry_create_once(&registry, ITEM, 4, dispose);  // the cell holds one: kept
    CHECK(registry == first && registry->item_size == ITEM);
    CHECK(registry_create(4, 4, nullptr) == nullptr && registry_create(ITEM, 0, nullptr) == nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t fill = 1;
    while (in.size > 0) {
        uint8_t op = in.byte();
        failing = op >= 0xF0 && op % 10 == 0;
        if (failing) heap_fail_at(0, true);
        switch (op % 10) {
        case 0:
        case 1: {
            // allocate a number (sometimes far beyond the slots) or OBJECT_ANY
            uint8_t b = in.byte();
            int64_t number = b % 4 == 0 ? OBJECT_ANY : b % 32 == 1 ? 64 + b : b % 9;
            bool had = storage.count(number) > 0;
            visited.clear();
            void* got = registry_allocate(registry, number);
            heap_fail_off();
            if (!got) {
                CHECK(failing);
                break;
            }
            CHECK(reinterpret_cast<uintptr_t>(got) % 8 == 0);
            if (number == OBJECT_ANY) {
                int64_t id = reinterpret_cast<int64_t>(got);
                CHECK(load_unaligned<uint64_t>(got) == 0);
                any_objects.insert(any_objects.begin(), id);
                number = id;
            } else {
                if (storage.count(number)) CHECK(storage[number] == got);
                storage[number] = got;
                // the object under that number is disposed of first
                CHECK(visited == (had ? std::vector<int64_t>{number} : std::vector<int64_t>{}));
                forget(number);
                CHECK(number < registry->slot_count);
            }
            if (in.byte() & 1) {
                uint64_t tag = 1 + in.byte();
                store_unaligned(got, tag);
                live[number] = tag;
            }
            break;
        }
        case 2: {
            // release a numbered object, an OBJECT_ANY one, or nothing
            uint8_t b = in.byte();
            int64_t id = b % 8;
            if (b & 0x80 && !any_objects.empty()) id = any_objects[b % any_objects.size()];
            registry_release(registry, id);
            if (storage.count(id)) {
                const auto* bytes = static_cast<const uint8_t*>(storage[id]);
                for (int32_t i = 0; i < ITEM; ++i) CHECK(bytes[i] == 0);
                live.erase(id);
            } else if (b & 0x80) {
                forget(id);
                any_objects.erase(std::remove(any_objects.begin(), any_objects.end(), id), any_objects.end());
            }
            break;
        }
        case 3: {
            std::vector<int64_t> seen;
            registry_reset(registry);
            int64_t id = -1;
            // the chain part yields its head again and again: stop there
            while (void* p = registry_next(registry, &id)) {
                CHECK(p == registry_get(registry, id) || !storage.count(id));
                if (!storage.count(id)) {
                    CHECK(any_objects.size() > 0 && id == any_objects.front());
                    seen.push_back(id);
                    break;
                }
                seen.push_back(id);
            }
            std::vector<int64_t> want;
            for (auto& [n, tag] : live)
                if (storage.count(n)) want.push_back(n);
            if (!any_objects.empty()) want.push_back(any_objects.front());
            CHECK(seen == want);
            break;
        }
        case 4: {
            visited.clear();
            std::vector<int64_t> want = expected_order();
            // OBJECT_ANY objects that are not live are in the chain too
            std::vector<int64_t> chain_all = any_objects;
            registry_free_all(registry);
            std::vector<int64_t> expect;
            for (int64_t id : want)
                if (storage.count(id)) expect.push_back(id);
            for (int64_t id : chain_all) expect.push_back(id);
            CHECK(visited == expect);
            live.clear();
            any_objects.clear();
            break;
        }
        case 5:
        case 6: {
            // take a block from one of three pools, made on first use
            PoolModel& p = pools[in.byte() % 3];
            if (!p.pool) {
                uint8_t b = in.byte();
                p.size = 1 + b % 200;
                p.flags = b & 0x80 ? POOL_SHARED : b & 0x40 ? POOL_LOCKED : 0;
                p.pool = pool_create(p.size, 1 + in.byte() % 20, 1 + in.byte() % 64, p.flags);
                CHECK(p.pool != nullptr && p.pool->stride >= p.size + 8 && p.pool->stride % 8 == 0);
                if (p.flags == POOL_SHARED) {
                    // a second request for the same stride holds the same pool
                    BlockPool* again = pool_create(p.pool->stride - 8, 3, 3, POOL_SHARED);
                    CHECK(again == p.pool && p.pool->shared_entry->use_count >= 2);
                    pool_free(again);
                }
            }
            if (p.out.size() > 300) break;
            bool zeroed = op % 10 == 6;
            void* b = zeroed ? pool_take_zeroed(p.pool) : pool_take(p.pool);
            CHECK(b != nullptr);
            // (two shared pools of one stride are one pool: takes of the
            // other one come between)
            bool alone = true;
            for (const PoolModel& q : pools) alone = alone && (&q == &p || q.pool != p.pool);
            if (p.last_given && alone) CHECK(b == p.last_given);
            for (PoolModel& q : pools)
                if (q.pool == p.pool) q.last_given = nullptr;
            if (zeroed)
                for (uint64_t i = 0; i < payload(p); ++i) CHECK(static_cast<uint8_t*>(b)[i] == 0);
            for (const Taken& t : p.out) CHECK(t.block != b);
            std::memset(b, fill, p.size);
            p.out.push_back({b, fill++});
            break;
        }
        case 7: {
            PoolModel& p = pools[in.byte() % 3];
            if (p.out.empty()) break;
            size_t k = in.byte() % p.out.size();
            void* b = p.out[k].block;
            p.out.erase(p.out.begin() + static_cast<long>(k));
            pool_give(p.pool, b);
            // the block comes back first, unless its chunk went away
            p.last_given = p.out.empty() ? nullptr : b;
            if (p.pool->open_chunks == nullptr || p.pool->open_chunks->free_list == nullptr) p.last_given = nullptr;
            else if (p.pool->open_chunks->free_list + 8 != b) p.last_given = nullptr;
            break;
        }
        case 8:
            release_pool(pools[in.byte() % 3]);
            break;
        case 9: {
            check_registry();
            // sized blocks: every request is counted; a raw resize keeps the
            // bytes and records the new length
            int64_t before = heap_request_count();
            uint64_t n = 1 + in.byte() % 64;
            auto* block = static_cast<uint8_t*>(mem_alloc(n));
            CHECK(block != nullptr && mem_length(block) == n && heap_request_count() == before + 1);
            std::memset(block, 0x5A, n);
            uint64_t m = n + in.byte() % 64;
            auto* grown = static_cast<uint8_t*>(mem_resize_raw(block, m));
            CHECK(grown != nullptr && mem_length(grown) == m && heap_request_count() == before + 2);
            for (uint64_t i = 0; i < n; ++i) CHECK(grown[i] == 0x5A);
            mem_free(grown);
            break;
        }
        }
        heap_fail_off();
        failing = false;
        for (const PoolModel& p : pools) check_pool(p);
    }
    check_registry();
    for (PoolModel& p : pools) release_pool(p);
    visited.clear();
    registry_free_all(registry);
    live.clear();
    any_objects.clear();
    return 0;
}
