// Sized memory blocks and the runtime's heap family.
//
// A SizedBlock is a heap block whose data is preceded by a 64-bit header
// holding the data length last requested:
//
//     [ uint64 length ][ data ... length bytes ]
//                       ^ holders keep and pass this address
//
// mem_alloc zero-fills; mem_resize zero-fills exactly the grown bytes; a
// failed resize leaves the old block untouched. mem_free accepts null.
//
// The plain heap operations (heap_*) serve blocks without a header (texts,
// the string workspace). A block of one family is never released with the
// other family's operation.
//
// Every heap request of the runtime passes through this unit, so a test can
// make any allocation fail on purpose (heap_fail_at).
#pragma once

#include <cstdint>

void* mem_alloc(uint64_t n) noexcept;
void* mem_alloc_raw(uint64_t n) noexcept;
void* mem_resize(void* data, uint64_t n) noexcept;
void* mem_resize_raw(void* data, uint64_t n) noexcept;
void mem_free(void* data) noexcept;
void* mem_copy(void* destination, const void* source, uint64_t n) noexcept;

// The data length recorded in the header of a SizedBlock (data not null).
uint64_t mem_length(const void* data) noexcept;

void* heap_alloc(uint64_t n) noexcept;
void* heap_alloc_zeroed(uint64_t n) noexcept;
void* heap_resize_zeroed(void* address, int64_t old_size, int64_t new_size) noexcept;
// Plain reallocation without clearing (the string variables' resize).
void* heap_resize(void* address, uint64_t n) noexcept;
void heap_free(void* address) noexcept;

// Failure injection for tests. Requests are counted from the call on:
// request number `n` (0 = the next one) fails; with `persistent` every later
// request fails too, until heap_fail_off. Frees are not counted.
void heap_fail_at(int64_t n, bool persistent) noexcept;
void heap_fail_off() noexcept;
// Number of allocation requests (alloc, alloc_zeroed, resize) made so far.
int64_t heap_request_count() noexcept;
// Number of those requests that answered null (injected or real): a call
// that failed while it grew knows that memory ran out.
int64_t heap_failure_count() noexcept;
