// Hash map and block pool, each beside the standard library doing the same
// work: std::unordered_map<std::u16string, int64_t> for the map, malloc and
// free for the pool.
//
// DoNotOptimize gets const references only: its read-write form (the
// "+m,r" constraint of this library version) is miscompiled by GCC and
// corrupted pointers that were used afterwards.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/containers/hash_map.h"
#include "runtime/objects/block_pool.h"

namespace {

constexpr int32_t TYPE_INT64 = 21;

// "key_0000000", "key_0000001", ...: eleven units, too long for the short
// string buffer, so both maps copy every key to the heap.
std::vector<std::u16string> text_keys(int64_t n) {
    std::vector<std::u16string> keys;
    keys.reserve(static_cast<size_t>(n));
    char digits[32];
    for (int64_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "key_%07lld", static_cast<long long>(i));
        keys.emplace_back(digits, digits + std::strlen(digits));
    }
    return keys;
}

HashMap* filled_map(HashMap** cell, int32_t buckets, const std::vector<std::u16string>& keys) {
    HashMap* map = map_create(sizeof(int64_t), TYPE_INT64, nullptr, cell, buckets);
    int64_t i = 0;
    for (const std::u16string& key : keys) {
        void* value = map_get_or_add(map, key.c_str());
        std::memcpy(value, &i, sizeof i);
        ++i;
    }
    return map;
}

int64_t longest_chain(const HashMap* map) {
    int64_t longest = 0;
    for (int32_t b = 0; b < map->bucket_count; ++b) {
        int64_t length = 0;
        for (const MapElement* e = map->buckets[b]; e; e = e->next) ++length;
        if (length > longest) longest = length;
    }
    return longest;
}

// Finds every key once; the sum keeps the lookups from being optimised away.
int64_t sum_of_finds(HashMap* map, const std::vector<std::u16string>& keys) {
    int64_t sum = 0;
    for (const std::u16string& key : keys) {
        int64_t value;
        std::memcpy(&value, map_find(map, key.c_str()), sizeof value);
        sum += value;
    }
    return sum;
}

// Arguments: bucket count, number of keys.
void BM_map_insert(benchmark::State& state) {
    map_bind_hooks();
    const auto buckets = static_cast<int32_t>(state.range(0));
    const std::vector<std::u16string> keys = text_keys(state.range(1));
    for (auto _ : state) {
        HashMap* cell = nullptr;
        HashMap* map = filled_map(&cell, buckets, keys);
        benchmark::DoNotOptimize(std::as_const(map));
        map_free(map);
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

// Argument: number of keys.
void BM_unordered_map_insert(benchmark::State& state) {
    const std::vector<std::u16string> keys = text_keys(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::u16string, int64_t> map;
        int64_t i = 0;
        for (const std::u16string& key : keys) map.try_emplace(key, i++);
        benchmark::DoNotOptimize(std::as_const(map));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Argument: number of keys. A map that starts with one bucket and grows
// (MAP_GROW): every doubling spreads all the elements again, so the time
// per key stays flat only if the doublings cost linear time in all.
void BM_map_insert_grow(benchmark::State& state) {
    map_bind_hooks();
    const std::vector<std::u16string> keys = text_keys(state.range(0));
    int32_t buckets = 0;
    int64_t longest = 0;
    for (auto _ : state) {
        HashMap* cell = nullptr;
        HashMap* map = map_create(sizeof(int64_t), TYPE_INT64, nullptr, &cell, 1);
        map->flags |= MAP_GROW;
        int64_t i = 0;
        for (const std::u16string& key : keys) {
            void* value = map_get_or_add(map, key.c_str());
            std::memcpy(value, &i, sizeof i);
            ++i;
        }
        benchmark::DoNotOptimize(std::as_const(map));
        buckets = map->bucket_count;
        state.PauseTiming();
        longest = longest_chain(map);
        state.ResumeTiming();
        map_free(map);
    }
    state.counters["buckets"] = buckets;
    state.counters["longest_chain"] = static_cast<double>(longest);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_map_find(benchmark::State& state) {
    map_bind_hooks();
    const auto buckets = static_cast<int32_t>(state.range(0));
    const std::vector<std::u16string> keys = text_keys(state.range(1));
    HashMap* cell = nullptr;
    HashMap* map = filled_map(&cell, buckets, keys);
    for (auto _ : state) {
        const int64_t sum = sum_of_finds(map, keys);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["longest_chain"] = static_cast<double>(longest_chain(map));
    map_free(map);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

// A case-insensitive map filled with the keys as they are and searched with
// them upper-cased, so every lookup hashes and compares through the
// lower-case mapping.
void BM_map_find_nocase(benchmark::State& state) {
    map_bind_hooks();
    const auto buckets = static_cast<int32_t>(state.range(0));
    const std::vector<std::u16string> keys = text_keys(state.range(1));
    std::vector<std::u16string> upper = keys;
    for (std::u16string& key : upper)
        for (char16_t& unit : key)
            if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
    HashMap* cell = nullptr;
    HashMap* map = map_create(sizeof(int64_t), TYPE_INT64, nullptr, &cell, buckets);
    map->flags |= MAP_NOCASE;
    int64_t i = 0;
    for (const std::u16string& key : keys) {
        std::memcpy(map_get_or_add(map, key.c_str()), &i, sizeof i);
        ++i;
    }
    for (auto _ : state) {
        const int64_t sum = sum_of_finds(map, upper);
        benchmark::DoNotOptimize(sum);
    }
    map_free(map);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_unordered_map_find(benchmark::State& state) {
    const std::vector<std::u16string> keys = text_keys(state.range(0));
    std::unordered_map<std::u16string, int64_t> map;
    int64_t i = 0;
    for (const std::u16string& key : keys) map.try_emplace(key, i++);
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::u16string& key : keys) sum += map.find(key)->second;
        benchmark::DoNotOptimize(std::as_const(sum));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The two kinds of pool the runtime makes: map and list elements (here of
// an 8-byte value, so 24-byte blocks) and XML nodes.
struct PoolKind {
    const char* label;
    uint64_t block_size;
    int32_t first_chunk_blocks;
    int32_t largest_chunk_blocks;
};
constexpr PoolKind pool_kinds[] = {
    {"map element 24 B", 24, 16, 65536},
    {"xml node 80 B", 80, 32, 512},
};

BlockPool* kind_pool(const PoolKind& kind) {
    return pool_create(kind.block_size, kind.first_chunk_blocks, kind.largest_chunk_blocks, 0);
}

// Arguments: pool kind, number of blocks. Takes them all, then gives them
// all back, so every chunk is freed and made again in the next round.
void BM_pool_batch(benchmark::State& state) {
    const PoolKind& kind = pool_kinds[state.range(0)];
    std::vector<void*> blocks(static_cast<size_t>(state.range(1)));
    BlockPool* pool = kind_pool(kind);
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = pool_take(pool);
            benchmark::DoNotOptimize(std::as_const(block));
        }
        for (void* block : blocks) pool_give(pool, block);
    }
    pool_free(pool);
    state.SetLabel(kind.label);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_malloc_batch(benchmark::State& state) {
    const PoolKind& kind = pool_kinds[state.range(0)];
    std::vector<void*> blocks(static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = std::malloc(kind.block_size);
            benchmark::DoNotOptimize(std::as_const(block));
        }
        for (void* block : blocks) std::free(block);
    }
    state.SetLabel(kind.label);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

constexpr int64_t RESIDENT_BLOCKS = 1024;

// Argument: pool kind. One take and one give per round while 1024 blocks
// stay in use; the last of them was given back beforehand, so the serving
// chunk has a free slot and never empties.
void BM_pool_churn(benchmark::State& state) {
    const PoolKind& kind = pool_kinds[state.range(0)];
    BlockPool* pool = kind_pool(kind);
    std::vector<void*> resident(RESIDENT_BLOCKS + 1);
    for (void*& block : resident) block = pool_take(pool);
    pool_give(pool, resident.back());
    resident.pop_back();
    for (auto _ : state) {
        void* block = pool_take(pool);
        benchmark::DoNotOptimize(std::as_const(block));
        pool_give(pool, block);
    }
    for (void* block : resident) pool_give(pool, block);
    pool_free(pool);
    state.SetLabel(kind.label);
}

void BM_malloc_churn(benchmark::State& state) {
    const PoolKind& kind = pool_kinds[state.range(0)];
    std::vector<void*> resident(RESIDENT_BLOCKS);
    for (void*& block : resident) block = std::malloc(kind.block_size);
    for (auto _ : state) {
        void* block = std::malloc(kind.block_size);
        benchmark::DoNotOptimize(std::as_const(block));
        std::free(block);
    }
    for (void* block : resident) std::free(block);
    state.SetLabel(kind.label);
}

// Argument: pool kind. One take and one give on a pool holding no other
// block: the give empties the chunk, which is freed, so every round makes
// and frees a whole zeroed chunk.
void BM_pool_lone_block(benchmark::State& state) {
    const PoolKind& kind = pool_kinds[state.range(0)];
    BlockPool* pool = kind_pool(kind);
    for (auto _ : state) {
        void* block = pool_take(pool);
        benchmark::DoNotOptimize(std::as_const(block));
        pool_give(pool, block);
    }
    pool_free(pool);
    state.SetLabel(kind.label);
}

void BM_malloc_lone_block(benchmark::State& state) {
    const PoolKind& kind = pool_kinds[state.range(0)];
    for (auto _ : state) {
        void* block = std::malloc(kind.block_size);
        benchmark::DoNotOptimize(std::as_const(block));
        std::free(block);
    }
    state.SetLabel(kind.label);
}

void map_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t buckets : {512, 65536})
        for (int64_t n : {1000, 10000, 100000}) b->Args({buckets, n});
}
void key_counts(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1000, 10000, 100000}) b->Arg(n);
}
void batch_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t kind : {0, 1})
        for (int64_t n : {1000, 100000}) b->Args({kind, n});
}

BENCHMARK(BM_map_insert)->Apply(map_sizes);
BENCHMARK(BM_unordered_map_insert)->Apply(key_counts);
BENCHMARK(BM_map_insert_grow)->Arg(100000)->Arg(1000000);
// The bucket counts the growing map ends with, fixed from the start: what
// the doublings cost on top.
BENCHMARK(BM_map_insert)->Args({131072, 100000})->Args({1048576, 1000000});
BENCHMARK(BM_unordered_map_insert)->Arg(1000000);
BENCHMARK(BM_map_find)->Apply(map_sizes);
BENCHMARK(BM_unordered_map_find)->Apply(key_counts);
BENCHMARK(BM_map_find_nocase)->Args({65536, 1000})->Args({65536, 10000})->Args({65536, 100000});
BENCHMARK(BM_pool_batch)->Apply(batch_sizes);
BENCHMARK(BM_malloc_batch)->Apply(batch_sizes);
BENCHMARK(BM_pool_churn)->Arg(0)->Arg(1);
BENCHMARK(BM_malloc_churn)->Arg(0)->Arg(1);
BENCHMARK(BM_pool_lone_block)->Arg(0)->Arg(1);
BENCHMARK(BM_malloc_lone_block)->Arg(0)->Arg(1);

}  // namespace
