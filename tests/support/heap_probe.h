// The size of a plain heap block, for tests of exact allocation sizes.
// Under AddressSanitizer the allocator knows the size requested; otherwise
// only a lower bound (the usable size) is available.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its interface headers are not always installed).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);
inline constexpr bool HEAP_SIZE_EXACT = true;
inline size_t heap_block_size(const void* block) { return __sanitizer_get_allocated_size(block); }
#else
#include <malloc.h>
inline constexpr bool HEAP_SIZE_EXACT = false;
inline size_t heap_block_size(const void* block) { return malloc_usable_size(const_cast<void*>(block)); }
#endif

// Expect a block of exactly `bytes` where that can be seen, at least that many otherwise.
#define EXPECT_HEAP_BLOCK_SIZE(block, bytes)                 \
    do {                                                     \
        if (HEAP_SIZE_EXACT) {                               \
            EXPECT_EQ(heap_block_size(block), size_t(bytes)); \
        } else {                                             \
            EXPECT_GE(heap_block_size(block), size_t(bytes)); \
        }                                                    \
    } while (0)
