/*
 * Hands out fixed-size blocks cut from larger chunks and takes them back. A slot's header word
 * points to its chunk while a caller holds the block, and to the next free slot once it is
 * returned, so pool_give finds the chunk without a search. Chunks that can still serve a block sit
 * on the open list and the others on the full list; take and pool_give move them between the two.
 * Pools created as shared are also kept in a counted global list, where requests with equal stride
 * and flags get the same pool.
 */
#include "runtime/objects/block_pool.h"

#include <cstring>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/recursive_mutex.h"

namespace {

// Sits in front of each payload and holds one pointer, whose meaning depends on whether the slot
// is held or free.
constexpr uint64_t SLOT_HEADER_BYTES = 8;

inline unsigned char* slot_at(PoolChunk* chunk, uint64_t stride, int64_t index) noexcept {
    return reinterpret_cast<unsigned char*>(chunk) + sizeof(PoolChunk) + uint64_t(index) * stride;
}

// The slot whose payload a user holds.
inline unsigned char* slot_of(void* block) noexcept {
    return static_cast<unsigned char*>(block) - SLOT_HEADER_BYTES;
}

inline void* payload_of(unsigned char* slot) noexcept { return slot + SLOT_HEADER_BYTES; }

// Header words are read and written as bytes: no pointer of another type is
// ever formed over them.
inline void* header_word(const unsigned char* slot) noexcept { return load_unaligned<void*>(slot); }
inline void set_header_word(unsigned char* slot, const void* value) noexcept {
    store_unaligned(slot, value);
}

// The chunk must not be on a list already, since both of its links are overwritten.
void push_front(PoolChunk** list, PoolChunk* chunk) noexcept {
    chunk->previous = nullptr;
    chunk->next = *list;
    if (*list != nullptr) (*list)->previous = chunk;
    *list = chunk;
}

// `list` must be the list that holds the chunk: a chunk without a previous one is taken for its
// head, and *list is rewritten.
void unlink(PoolChunk** list, PoolChunk* chunk) noexcept {
    if (chunk->previous == nullptr) {
        *list = chunk->next;
    } else {
        chunk->previous->next = chunk->next;
    }
    if (chunk->next != nullptr) chunk->next->previous = chunk->previous;
    chunk->next = nullptr;
    chunk->previous = nullptr;
}

void free_chunks(PoolChunk* chunk) noexcept {
    while (chunk != nullptr) {
        // Read before mem_free, because the link lives inside the chunk being released.
        PoolChunk* next = chunk->next;
        mem_free(chunk);
        chunk = next;
    }
}

// Holds the pool's mutex for a scope, so early returns release it too. For a pool created without
// locking it does nothing, and the callers must keep threads apart themselves.
class PoolLock {
  public:
    explicit PoolLock(BlockPool* pool) noexcept : pool_(pool) {
        if (pool_->locked) pthread_mutex_lock(&pool_->mutex);
    }
    ~PoolLock() {
        if (pool_->locked) pthread_mutex_unlock(&pool_->mutex);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

  private:
    BlockPool* pool_;
};

// The shared pool list and the mutex that guards it and every use_count.
constinit pthread_once_t shared_once = PTHREAD_ONCE_INIT;
constinit pthread_mutex_t shared_mutex{};
constinit SharedPoolEntry* shared_head = nullptr;

void init_shared_list() noexcept {
    init_recursive_mutex(&shared_mutex);
    shared_head = nullptr;
}

// Capacity of the next chunk: about a sixteenth of the pool, a multiple of
// 16, no less than the first chunk size and no more than the largest.
int32_t next_chunk_blocks(const BlockPool* pool) noexcept {
    // With 1000 blocks in the pool, 1000 >> 4 is 62, rounded down to 48. With 100 blocks it gives
    // 6, rounded down to 0, so the first chunk size is used.
    const int32_t g = int32_t(pool->total_blocks >> 4) & ~15;
    const int32_t n = pool->first_chunk_blocks > g
                          ? pool->first_chunk_blocks
                          : (g < pool->largest_chunk_blocks ? g : pool->largest_chunk_blocks);
    return n < 1 ? 1 : n;
}

// Sets up an empty free list only. The caller fills in capacity and handed_out, and push_front the
// links.
PoolChunk* allocate_chunk(uint64_t stride, int32_t blocks) noexcept {
    // Keeps the size computed below from wrapping round to a small allocation.
    const uint64_t room = (UINT64_MAX - sizeof(PoolChunk)) / stride;
    if (uint64_t(blocks) > room) return nullptr;
    // Not zero-filled: a slot is cleared when it is first taken, so no byte
    // is cleared twice for pool_take_zeroed.
    auto* chunk = static_cast<PoolChunk*>(mem_alloc_raw(sizeof(PoolChunk) + uint64_t(blocks) * stride));
    if (chunk != nullptr) {
        chunk->free_list = nullptr;
        chunk->free_count = 0;
        chunk->reserved = 0;
    }
    return chunk;
}

BlockPool* create_private_pool(uint64_t stride, int32_t first, int32_t largest,
                               int32_t flags) noexcept {
    // The lists, total_blocks and shared_entry are not set here: the code relies on mem_alloc
    // giving zeroed memory.
    auto* pool = static_cast<BlockPool*>(mem_alloc(sizeof(BlockPool)));
    if (pool == nullptr) return nullptr;
    pool->stride = stride;
    pool->first_chunk_blocks = first;
    pool->largest_chunk_blocks = largest;
    pool->locked = (flags & 3) == POOL_LOCKED ? 1 : 0;
    if (pool->locked) init_recursive_mutex(&pool->mutex);
    return pool;
}

void free_private_pool(BlockPool* pool) noexcept {
    // pool_clear locks and unlocks the mutex itself, so it has to finish before the mutex is
    // destroyed.
    pool_clear(pool);
    if (pool->locked) pthread_mutex_destroy(&pool->mutex);
    mem_free(pool);
}

}  // namespace

BlockPool* pool_create(uint64_t block_size, int32_t first_chunk_blocks,
                       int32_t largest_chunk_blocks, int32_t flags) noexcept {
    // Beyond this limit, rounding up and adding the header would overflow the stride.
    if (block_size > UINT64_MAX - 15) return nullptr;
    // A block size of 20 is rounded to 24 and gets a stride of 32. Sizes 17 to 24 share that
    // stride, and so can share a pool.
    const uint64_t stride = ((block_size + 7) & ~uint64_t(7)) + SLOT_HEADER_BYTES;

    if ((flags & POOL_SHARED) == 0) {
        return create_private_pool(stride, first_chunk_blocks, largest_chunk_blocks, flags);
    }

    pthread_once(&shared_once, init_shared_list);
    // Held over both the search and the insertion, so two threads asking for the same pool cannot
    // each create one.
    pthread_mutex_lock(&shared_mutex);
    for (SharedPoolEntry* entry = shared_head; entry != nullptr; entry = entry->next) {
        // The chunk sizes are not compared: a later caller gets the pool with the sizes its first
        // creator chose.
        if (entry->stride == stride && entry->flags == flags) {
            entry->use_count += 1;
            pthread_mutex_unlock(&shared_mutex);
            return entry->pool;
        }
    }
    BlockPool* pool = nullptr;
    auto* entry = static_cast<SharedPoolEntry*>(mem_alloc(sizeof(SharedPoolEntry)));
    if (entry != nullptr) {
        pool = create_private_pool(stride, first_chunk_blocks, largest_chunk_blocks,
                                   flags & ~POOL_SHARED);
        if (pool == nullptr) {
            mem_free(entry);
        } else {
            pool->shared_entry = entry;
            entry->pool = pool;
            entry->stride = stride;
            entry->flags = flags;
            entry->use_count = 1;
            entry->next = shared_head;
            if (shared_head != nullptr) shared_head->previous = entry;
            shared_head = entry;
        }
    }
    pthread_mutex_unlock(&shared_mutex);
    return pool;
}

namespace {

// A slot never used before is always cleared (pool_take promises zeros
// there); a reused one only when `clear_reused` asks for it.
void* take(BlockPool* pool, bool clear_reused) noexcept {
    if (pool == nullptr) return nullptr;
    PoolLock lock(pool);
    const uint64_t stride = pool->stride;
    PoolChunk* chunk = pool->open_chunks;
    unsigned char* slot;
    bool clear = true;

    if (chunk != nullptr) {
        // Returned slots go out first, the latest returned before the others; unused slots are
        // touched only when the free list is empty.
        if (chunk->free_count > 0) {
            slot = chunk->free_list;
            chunk->free_list = static_cast<unsigned char*>(header_word(slot));
            chunk->free_count -= 1;
            clear = clear_reused;
        } else {
            slot = slot_at(chunk, stride, chunk->handed_out);
            // Counts the slots ever used in this chunk and does not go down when a block comes
            // back.
            chunk->handed_out += 1;
        }
        // Keeps the rule that a chunk on the open list has a slot to give, which lets the code
        // above use the list's head without searching.
        if (chunk->free_count == 0 && chunk->handed_out >= chunk->capacity) {
            unlink(&pool->open_chunks, chunk);
            push_front(&pool->full_chunks, chunk);
        }
    } else {
        int32_t blocks = next_chunk_blocks(pool);
        chunk = allocate_chunk(stride, blocks);
        // When memory for a full chunk cannot be had, a chunk of one block may still fit.
        if (chunk == nullptr) {
            blocks = 1;
            chunk = allocate_chunk(stride, blocks);
        }
        if (chunk == nullptr) return nullptr;
        chunk->capacity = blocks;
        chunk->handed_out = 1;
        pool->total_blocks += blocks;
        // A chunk of one block is used up by this very call, so it goes straight to the full list.
        push_front(blocks <= 1 ? &pool->full_chunks : &pool->open_chunks, chunk);
        slot = slot_at(chunk, stride, 0);
    }

    // Needed for a reused slot as well, whose header held the free-list link until now.
    set_header_word(slot, chunk);
    void* block = payload_of(slot);
    if (clear) std::memset(block, 0, size_t(stride - SLOT_HEADER_BYTES));
    return block;
}

}  // namespace

void* pool_take(BlockPool* pool) noexcept { return take(pool, false); }

void* pool_take_zeroed(BlockPool* pool) noexcept { return take(pool, true); }

// The block must come from this pool and be held at the time: its header is trusted to point to
// its chunk.
void pool_give(BlockPool* pool, void* block) noexcept {
    if (pool == nullptr || block == nullptr) return;
    PoolLock lock(pool);
    unsigned char* slot = slot_of(block);
    auto* chunk = static_cast<PoolChunk*>(header_word(slot));

    set_header_word(slot, chunk->free_list);
    chunk->free_list = slot;
    chunk->free_count += 1;

    // Every slot used so far is back, so the chunk's memory is released. A chunk of one block goes
    // from full to empty in one step and is still on the full list; a larger one was moved to the
    // open list by an earlier return, or had never filled up.
    if (chunk->free_count == chunk->handed_out) {
        unlink(chunk->capacity == 1 ? &pool->full_chunks : &pool->open_chunks, chunk);
        pool->total_blocks -= chunk->capacity;
        // The returned slot lies inside this chunk, so nothing may touch it from here on.
        mem_free(chunk);
    } else if (chunk->free_count == 1 && chunk->handed_out >= chunk->capacity) {
        unlink(&pool->full_chunks, chunk);
        push_front(&pool->open_chunks, chunk);
    }
}

// Blocks still held become invalid, but the pool stays usable: with total_blocks at 0, chunk sizes
// grow again from the start.
void pool_clear(BlockPool* pool) noexcept {
    if (pool == nullptr) return;
    PoolLock lock(pool);
    free_chunks(pool->open_chunks);
    free_chunks(pool->full_chunks);
    pool->open_chunks = nullptr;
    pool->full_chunks = nullptr;
    pool->total_blocks = 0;
}

void pool_free(BlockPool* pool) noexcept {
    if (pool == nullptr) return;
    SharedPoolEntry* entry = pool->shared_entry;
    if (entry == nullptr) {
        free_private_pool(pool);
        return;
    }
    // The mutex is already initialised, because a pool with a shared entry came through
    // pool_create's pthread_once.
    pthread_mutex_lock(&shared_mutex);
    entry->use_count -= 1;
    if (entry->use_count > 0) {
        pthread_mutex_unlock(&shared_mutex);
        return;
    }
    pool->shared_entry = nullptr;
    // Still under the shared mutex, so pool_create cannot find the entry and hand out a pool that
    // is being freed.
    free_private_pool(pool);
    if (entry->previous == nullptr) {
        shared_head = entry->next;
    } else {
        entry->previous->next = entry->next;
    }
    if (entry->next != nullptr) entry->next->previous = entry->previous;
    mem_free(entry);
    pthread_mutex_unlock(&shared_mutex);
}
