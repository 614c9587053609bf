/*
 * Checks a pool that hands out fixed-size blocks from chunks, through its calls and its visible
 * fields. A take uses a chunk on the open list or adds a new one, a chunk without free blocks
 * moves to the full list, and a give can bring it back or release it once it is empty. The tests
 * follow total_blocks and the two lists through these steps, then cover sharing between creators,
 * failing allocations and use from several threads. Several tests set the chunk sizes small so
 * that the slot a take returns can be predicted.
 */
#include "runtime/objects/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/core/sized_block.h"

namespace {

// The 8 bytes before a block hold a pointer to its chunk while the block is taken, so call this
// before giving the block back. memcpy reads them without an aliasing problem.
PoolChunk* chunk_of(void* block) {
    PoolChunk* chunk;
    std::memcpy(&chunk, static_cast<unsigned char*>(block) - 8, sizeof chunk);
    return chunk;
}

// Takes blocks one at a time and records the capacity of every new chunk,
// until the pool holds at least `until` blocks.
std::vector<int64_t> chunk_sizes(BlockPool* pool, int64_t until, std::vector<void*>& taken) {
    std::vector<int64_t> sizes;
    while (pool->total_blocks < until) {
        const int64_t before = pool->total_blocks;
        taken.push_back(pool_take(pool));
        if (pool->total_blocks != before) sizes.push_back(pool->total_blocks - before);
    }
    return sizes;
}

void give_all(BlockPool* pool, std::vector<void*>& taken) {
    for (void* block : taken) pool_give(pool, block);
    taken.clear();
}

void expect_no_chunks(const BlockPool* pool) {
    EXPECT_EQ(pool->total_blocks, 0);
    EXPECT_EQ(pool->open_chunks, nullptr);
    EXPECT_EQ(pool->full_chunks, nullptr);
}

TEST(BlockPool, StrideIsRoundedSizePlusHeader) {
    struct Case {
        uint64_t size, stride;
    } cases[] = {{80, 88}, {66, 80}, {8, 16}, {5, 16}, {0, 8}};
    for (const Case& c : cases) {
        BlockPool* pool = pool_create(c.size, 4, 4, 0);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->stride, c.stride) << c.size;
        void* a = pool_take(pool);
        void* b = pool_take(pool);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
        // Both blocks come from the first chunk of four, so their distance is exactly one stride.
        EXPECT_EQ(static_cast<unsigned char*>(b) - static_cast<unsigned char*>(a),
                  int64_t(c.stride));
        pool_free(pool);
    }
}

TEST(BlockPool, NodePoolChunksGrowWithThePool) {
    BlockPool* pool = pool_create(80, 32, 512, 0);
    std::vector<void*> taken;
    const std::vector<int64_t> sizes = chunk_sizes(pool, 10000, taken);
    ASSERT_GT(sizes.size(), 31u);
    // The expected sizes agree with total_blocks / 16 rounded down to a multiple of 16, held
    // between 32 and 512. At 736 blocks that is 46, so 32; at 768 it is 48; at 1056 it is 66, so
    // 64.
    for (size_t i = 0; i < 24; ++i) EXPECT_EQ(sizes[i], 32) << i;  // up to 768 blocks
    for (size_t i = 24; i < 30; ++i) EXPECT_EQ(sizes[i], 48) << i;  // 768 .. 1056
    EXPECT_EQ(sizes[30], 64);
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_GE(sizes[i], sizes[i - 1]);
    EXPECT_EQ(sizes.back(), 512) << "capped at the largest chunk";
    EXPECT_EQ(chunk_of(taken[32])->capacity, 32) << "the 33rd take makes a second chunk";
    EXPECT_NE(chunk_of(taken[32]), chunk_of(taken[31]));
    give_all(pool, taken);
    expect_no_chunks(pool);
    pool_free(pool);
}

TEST(BlockPool, MapPoolChunksGrowWithThePool) {
    BlockPool* pool = pool_create(40 + 16, 16, 65536, 4);
    std::vector<void*> taken;
    const std::vector<int64_t> sizes = chunk_sizes(pool, 800, taken);
    ASSERT_GT(sizes.size(), 40u);
    // The same progression from a smaller start: at 496 blocks a sixteenth is 31, so 16; at 512 it
    // is 32; at 768 it is 48.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(sizes[i], 16) << i;  // up to 512 blocks
    for (size_t i = 32; i < 40; ++i) EXPECT_EQ(sizes[i], 32) << i;  // 512 .. 768
    EXPECT_EQ(sizes[40], 48);
    give_all(pool, taken);
    pool_free(pool);
}

TEST(BlockPool, FreedChunksShrinkTheNextChunkSize) {
    BlockPool* pool = pool_create(8, 16, 65536, 0);
    void* only = pool_take(pool);
    EXPECT_EQ(pool->total_blocks, 16);
    pool_give(pool, only);
    expect_no_chunks(pool);  // a chunk goes as soon as its blocks are back
    pool_take(pool);
    EXPECT_EQ(pool->total_blocks, 16);
    pool_free(pool);
}

TEST(BlockPool, GivenBlocksAreReusedLastInFirstOut) {
    BlockPool* pool = pool_create(24, 8, 8, 0);
    void* a = pool_take(pool);
    void* b = pool_take(pool);
    void* c = pool_take(pool);
    pool_give(pool, a);
    EXPECT_EQ(pool_take(pool), a);
    pool_give(pool, b);
    pool_give(pool, a);
    // The block given last comes back first, and given blocks go out before slots that were never
    // used. Because c stays taken throughout, the chunk never empties and the addresses remain
    // valid to compare.
    EXPECT_EQ(pool_take(pool), a);
    EXPECT_EQ(pool_take(pool), b);
    void* fresh = pool_take(pool);
    // a, b and c fill the first three slots, so the fourth lies one stride after c: 24 + 8 = 32
    // bytes.
    EXPECT_EQ(static_cast<unsigned char*>(fresh) - static_cast<unsigned char*>(c), 32)
        << "then the never-used slots";

    // The reused block is filled with a nonzero byte first, so that the zeros read below must come
    // from pool_take_zeroed.
    std::memset(a, 0xAB, 24);
    pool_give(pool, a);
    auto* zeroed = static_cast<unsigned char*>(pool_take_zeroed(pool));
    ASSERT_EQ(zeroed, a);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(zeroed[i], 0) << i;
    pool_free(pool);
}

// Chunks come from the heap without zero-filling; a slot is cleared when it
// is first taken. The heap is dirtied first so that stale bytes would show.
TEST(BlockPool, NeverUsedSlotsAreZero) {
    // 64 slots of 104 + 8 bytes take 7168, so a dirtied area of 8192 is large enough for the
    // allocator to reuse for the chunk.
    void* dirty = std::malloc(8192);
    std::memset(dirty, 0xAB, 8192);
    std::free(dirty);
    for (auto take : {pool_take, pool_take_zeroed}) {
        BlockPool* pool = pool_create(100, 64, 64, 0);
        for (int k = 0; k < 64; ++k) {
            auto* block = static_cast<unsigned char*>(take(pool));
            ASSERT_NE(block, nullptr);
            // Looks at 104 bytes, not 100: the padding from rounding the size up has to be zero
            // too.
            for (int i = 0; i < 104; ++i) ASSERT_EQ(block[i], 0) << k << " " << i;
        }
        pool_free(pool);
    }
}

TEST(BlockPool, FullChunkGettingBlockBackServesNext) {
    BlockPool* pool = pool_create(8, 2, 2, 0);
    void* a = pool_take(pool);
    void* b = pool_take(pool);
    PoolChunk* first = chunk_of(a);
    EXPECT_EQ(pool->full_chunks, first);
    EXPECT_EQ(pool->open_chunks, nullptr);
    void* c = pool_take(pool);  // second chunk, one slot still never used
    EXPECT_EQ(pool->open_chunks, chunk_of(c));

    pool_give(pool, a);
    // The chunk that got a block back goes ahead of the second chunk, which was already open, so
    // the next take returns a and fills it again.
    EXPECT_EQ(pool->open_chunks, first);
    EXPECT_EQ(pool->full_chunks, nullptr);
    EXPECT_EQ(pool_take(pool), a);
    EXPECT_EQ(pool->full_chunks, first);

    pool_give(pool, c);  // the second chunk empties and goes
    // Two chunks of two made 4 blocks; giving c back leaves only the full first chunk.
    EXPECT_EQ(pool->total_blocks, 2);
    pool_give(pool, a);
    pool_give(pool, b);
    expect_no_chunks(pool);
    pool_free(pool);
}

TEST(BlockPool, SharedPoolsAreFoundByStrideAndExactFlags) {
    BlockPool* p66 = pool_create(66, 16, 65536, 4);
    BlockPool* p70 = pool_create(70, 1, 1, 4);
    ASSERT_NE(p66, nullptr);
    // Both sizes round to 72 and so to a stride of 80. With equal flags the second call returns
    // the existing pool, and its own chunk sizes of 1 are ignored.
    EXPECT_EQ(p70, p66);
    ASSERT_NE(p66->shared_entry, nullptr);
    EXPECT_EQ(p66->shared_entry->use_count, 2);
    EXPECT_EQ(p66->shared_entry->stride, 80u);
    EXPECT_EQ(p66->first_chunk_blocks, 16) << "the first creator's sizes";

    pool_free(p70);
    // Freeing one of two references only lowers the count, so the pool must still serve blocks.
    void* block = pool_take(p66);
    ASSERT_NE(block, nullptr);
    pool_give(p66, block);
    EXPECT_EQ(p66->shared_entry->use_count, 1);
    pool_free(p66);

    BlockPool* again = pool_create(66, 16, 65536, 4);
    EXPECT_EQ(again->shared_entry->use_count, 1) << "created afresh";
    pool_free(again);

    BlockPool* shared = pool_create(80, 32, 512, 4);
    BlockPool* unshared = pool_create(80, 32, 512, 0);
    BlockPool* locked = pool_create(80, 32, 512, 5);
    EXPECT_NE(shared, unshared);
    EXPECT_NE(shared, locked);
    EXPECT_EQ(unshared->shared_entry, nullptr);
    EXPECT_EQ(shared->locked, 0);
    EXPECT_EQ(locked->locked, 1);
    // Both calls return the same pool and each adds a reference, though neither pointer is kept.
    // With the next call the count is 3, which is why the loop below frees flagged three times.
    EXPECT_EQ(pool_create(80, 32, 512, 0x104), pool_create(80, 32, 512, 0x104));
    BlockPool* flagged = pool_create(80, 32, 512, 0x104);
    EXPECT_NE(flagged, shared);
    EXPECT_EQ(flagged->shared_entry->use_count, 3);
    for (BlockPool* pool : {shared, unshared, locked, flagged, flagged, flagged}) pool_free(pool);
}

TEST(BlockPool, ExhaustedMemory) {
    // A failed chunk is retried as a chunk of one block, even when the chunk
    // that failed already had one block.
    for (int32_t first : {32, 1}) {
        SCOPED_TRACE(first);
        BlockPool* pool = pool_create(16, first, 512, 0);
        heap_fail_at(0, false);
        void* single = pool_take(pool);
        ASSERT_NE(single, nullptr);
        // Only the first allocation fails, so the retry gives a chunk with one block, which is
        // full at once.
        EXPECT_EQ(pool->total_blocks, 1);
        EXPECT_EQ(pool->full_chunks, chunk_of(single));

        // Now the allocations keep failing, the retry included. The takes must return null and
        // leave the counts and lists as they were.
        heap_fail_at(0, true);
        EXPECT_EQ(pool_take(pool), nullptr);
        EXPECT_EQ(pool_take_zeroed(pool), nullptr);
        heap_fail_off();
        EXPECT_EQ(pool->total_blocks, 1);
        EXPECT_EQ(pool->open_chunks, nullptr);

        void* next = pool_take(pool);
        // The shortage does not stick: the next chunk has the configured size again.
        EXPECT_EQ(chunk_of(next)->capacity, first);
        pool_give(pool, single);
        pool_give(pool, next);
        EXPECT_EQ(pool->total_blocks, 0);
        pool_free(pool);
    }

    for (int64_t failing : {0, 1}) {  // the shared entry, then the pool record
        heap_fail_at(failing, false);
        EXPECT_EQ(pool_create(16, 16, 65536, 4), nullptr) << failing;
    }
    heap_fail_at(0, false);
    EXPECT_EQ(pool_create(16, 16, 65536, 0), nullptr);
    heap_fail_off();
    BlockPool* shared = pool_create(16, 16, 65536, 4);
    // Failing at 1 strikes after the entry was made, so it has to be undone. A leftover with this
    // stride and these flags would be found here and counted above 1.
    EXPECT_EQ(shared->shared_entry->use_count, 1) << "no entry was left behind";
    pool_free(shared);
}

TEST(BlockPool, ChunkSizesBelowOneStillHoldABlock) {
    BlockPool* pool = pool_create(8, 0, 0, 0);
    void* a = pool_take(pool);
    void* b = pool_take(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A requested size of 0 is treated as 1, so two takes make two chunks.
    EXPECT_EQ(pool->total_blocks, 2);
    pool_give(pool, a);
    pool_give(pool, b);
    EXPECT_EQ(pool->total_blocks, 0);
    pool_free(pool);
}

TEST(BlockPool, OwnMutexKeepsPoolConsistentAcrossThreads) {
    BlockPool* pool = pool_create(24, 16, 256, 1);
    ASSERT_EQ(pool->locked, 1);
    std::vector<std::thread> threads;
    std::atomic<int> corrupted{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([pool, t, &corrupted] {
            std::vector<unsigned char*> held;
            for (int round = 0; round < 2000; ++round) {
                for (int i = 0; i < 8; ++i) {
                    auto* block = static_cast<unsigned char*>(pool_take(pool));
                    // Each thread fills its blocks with its own nonzero number and checks them
                    // after taking all eight. If another thread held the same block, its number
                    // could show up in the check.
                    std::memset(block, t + 1, 24);
                    held.push_back(block);
                }
                for (unsigned char* block : held) {
                    for (int i = 0; i < 24; ++i) {
                        if (block[i] != t + 1) corrupted.fetch_add(1);
                    }
                    pool_give(pool, block);
                }
                held.clear();
            }
        });
    }
    // The pool's fields and the counter are read only once the threads have ended, and the pool
    // must outlive them.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(corrupted.load(), 0) << "no block was handed to two threads";
    expect_no_chunks(pool);
    pool_free(pool);
}

}  // namespace
