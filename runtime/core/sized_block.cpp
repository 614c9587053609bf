/*
 * Hands out heap blocks in two layers: the heap operations wrap malloc, calloc, realloc and free,
 * and the mem operations add a length header on top of them. Each allocation or resize that
 * reaches the heap layer first takes a number from a shared atomic counter, which decides whether
 * it is made to fail, and a null result is then tallied. The mem functions step back from the data
 * address to the header before calling down, and write the new length once the block is there.
 */
#include "runtime/core/sized_block.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t HEADER_BYTES = sizeof(uint64_t);

// Failure injection: the request whose number equals fail_at fails; with
// fail_persistent so does every later one. -1 disables it.
constinit std::atomic<int64_t> request_count{0};
constinit std::atomic<int64_t> fail_at{-1};
constinit std::atomic<bool> fail_persistent{false};
constinit std::atomic<int64_t> failure_count{0};

void* counted(void* block) noexcept {
    if (block == nullptr) failure_count.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// Takes a number even while injection is off, so the count stays right for a later heap_fail_at.
// The atomic increment gives concurrent requests distinct numbers.
bool request_fails() noexcept {
    const int64_t number = request_count.fetch_add(1, std::memory_order_relaxed);
    const int64_t target = fail_at.load(std::memory_order_relaxed);
    if (target < 0) return false;
    return number == target || (number > target && fail_persistent.load(std::memory_order_relaxed));
}

// The header sits just before the data a holder keeps.
inline unsigned char* header_of(const void* data) noexcept {
    return static_cast<unsigned char*>(const_cast<void*>(data)) - HEADER_BYTES;
}

inline void* data_of(void* header, uint64_t length) noexcept {
    std::memcpy(header, &length, sizeof length);
    return static_cast<unsigned char*>(header) + HEADER_BYTES;
}

}  // namespace

// Turns the relative n into an absolute request number: after 10 requests, n = 2 stores 12, so
// numbers 10 and 11 pass and 12 fails.
void heap_fail_at(int64_t n, bool persistent) noexcept {
    fail_persistent.store(persistent, std::memory_order_relaxed);
    fail_at.store(n < 0 ? -1 : request_count.load(std::memory_order_relaxed) + n,
                  std::memory_order_relaxed);
}

void heap_fail_off() noexcept { fail_at.store(-1, std::memory_order_relaxed); }

int64_t heap_request_count() noexcept { return request_count.load(std::memory_order_relaxed); }

int64_t heap_failure_count() noexcept { return failure_count.load(std::memory_order_relaxed); }

// A size of 0 becomes 1, so null can only mean failure.
void* heap_alloc(uint64_t n) noexcept {
    return counted(request_fails() ? nullptr : std::malloc(n == 0 ? 1 : n));
}

void* heap_alloc_zeroed(uint64_t n) noexcept {
    return counted(request_fails() ? nullptr : std::calloc(1, n == 0 ? 1 : n));
}

// With size 0, realloc might free the block and return null, which callers would take for a
// failure that kept it.
void* heap_resize(void* address, uint64_t n) noexcept {
    return counted(request_fails() ? nullptr : std::realloc(address, n == 0 ? 1 : n));
}

void* heap_resize_zeroed(void* address, int64_t old_size, int64_t new_size) noexcept {
    if (new_size < 0) return nullptr;
    void* moved = heap_resize(address, static_cast<uint64_t>(new_size));
    if (moved != nullptr && new_size > old_size) {
        const int64_t from = old_size < 0 ? 0 : old_size;
        std::memset(static_cast<unsigned char*>(moved) + from, 0, static_cast<size_t>(new_size - from));
    }
    return moved;
}

void heap_free(void* address) noexcept { std::free(address); }

void* mem_alloc(uint64_t n) noexcept {
    // The sum with the header would wrap to a tiny block. This refusal comes before the heap
    // layer, so neither counter moves.
    if (n > UINT64_MAX - HEADER_BYTES) return nullptr;
    void* header = heap_alloc_zeroed(n + HEADER_BYTES);
    return header == nullptr ? nullptr : data_of(header, n);
}

void* mem_alloc_raw(uint64_t n) noexcept {
    if (n > UINT64_MAX - HEADER_BYTES) return nullptr;
    void* header = heap_alloc(n + HEADER_BYTES);
    return header == nullptr ? nullptr : data_of(header, n);
}

void* mem_resize(void* data, uint64_t n) noexcept {
    // The limit is the signed range, since heap_resize_zeroed takes int64_t sizes.
    if (data == nullptr || n > static_cast<uint64_t>(INT64_MAX) - HEADER_BYTES) return nullptr;
    // Read before the resize, which may release the old block. Growing 10 to 16 passes 18 and 24,
    // so block bytes 18 to 23 are cleared, which are data bytes 10 to 15.
    const uint64_t old_length = mem_length(data);
    void* header = heap_resize_zeroed(header_of(data), static_cast<int64_t>(old_length + HEADER_BYTES),
                                      static_cast<int64_t>(n + HEADER_BYTES));
    return header == nullptr ? nullptr : data_of(header, n);
}

void* mem_resize_raw(void* data, uint64_t n) noexcept {
    if (data == nullptr || n > UINT64_MAX - HEADER_BYTES) return nullptr;
    void* header = heap_resize(header_of(data), n + HEADER_BYTES);
    return header == nullptr ? nullptr : data_of(header, n);
}

void mem_free(void* data) noexcept {
    // Null must be caught before header_of, which would turn it into a bogus non-null address.
    if (data != nullptr) heap_free(header_of(data));
}

uint64_t mem_length(const void* data) noexcept {
    uint64_t length;
    std::memcpy(&length, header_of(data), sizeof length);
    return length;
}

void* mem_copy(void* destination, const void* source, uint64_t n) noexcept {
    if (n != 0) std::memcpy(destination, source, n);
    return destination;
}
