// Block pool allocator.
//
// A BlockPool hands out blocks of one fixed size from chunks (SizedBlocks),
// so small records cost no heap call each. Memory layout of a chunk:
//
//   [ PoolChunk header, 40 bytes ][ slot 0 ][ slot 1 ] ... [ slot capacity-1 ]
//   slot = [ 64-bit header word ][ payload, stride - 8 bytes ]
//                                 ^ the address users hold
//
// stride = block size rounded up to a multiple of 8, plus 8, so every slot
// and payload is 8-aligned. A slot's header word holds its chunk's address
// while the block is in use and the next free slot of the chunk while it is
// on the chunk's free list. Chunks live on two lists: open_chunks (can still
// give a block; pool_take serves from its first chunk) and full_chunks. A
// chunk is freed as soon as every block it handed out has come back, and
// total_blocks is always the sum of the capacities of the pool's chunks.
// Chunks are not zero-filled when allocated: a slot's payload is cleared
// when it is first taken (so pool_take still gives zeros there), and again
// on reuse only by pool_take_zeroed.
//
// Shared pools (flag 4) are found again by stride and exactly the same
// flags, in a process-wide list guarded by one recursive mutex that is
// created once through pthread_once; use_count counts the holders. Flags
// masked with 3 equal to 1 give a pool its own recursive mutex, held by
// pool_take, pool_give and pool_clear.
//
// Choices where the contract is open:
// - A new chunk always has room for at least one block, whatever the first
//   and largest chunk sizes are.
// - pool_create answers null for a block size so large that the stride
//   cannot be represented.
// - When a shared pool's entry is allocated but the pool itself cannot be,
//   the entry is freed again.
#pragma once

#include <pthread.h>

#include <cstdint>

struct PoolChunk {
    PoolChunk* next;
    PoolChunk* previous;
    unsigned char* free_list;  // first free slot of this chunk, or null
    int32_t capacity;
    int32_t handed_out;  // slots taken from the never-used area so far
    int32_t free_count;
    int32_t reserved;  // keeps the slots 8-aligned
};

static_assert(sizeof(PoolChunk) == 40);

struct BlockPool;

struct SharedPoolEntry {
    SharedPoolEntry* next;
    SharedPoolEntry* previous;
    BlockPool* pool;
    uint64_t stride;
    int32_t flags;  // as requested, flag 4 included
    int32_t use_count;
};

struct BlockPool {
    PoolChunk* full_chunks;
    PoolChunk* open_chunks;
    SharedPoolEntry* shared_entry;
    int64_t total_blocks;
    uint64_t stride;
    int32_t first_chunk_blocks;
    int32_t largest_chunk_blocks;
    int32_t locked;
    pthread_mutex_t mutex;  // initialised only when locked is 1
};

constexpr int32_t POOL_LOCKED = 1;
constexpr int32_t POOL_SHARED = 4;

BlockPool* pool_create(uint64_t block_size, int32_t first_chunk_blocks,
                       int32_t largest_chunk_blocks, int32_t flags) noexcept;
void* pool_take(BlockPool* pool) noexcept;
void* pool_take_zeroed(BlockPool* pool) noexcept;
void pool_give(BlockPool* pool, void* block) noexcept;
void pool_clear(BlockPool* pool) noexcept;
void pool_free(BlockPool* pool) noexcept;
