// Cells for byte-packed records, and the memory helpers that go with them.
//
// Records of this system follow each member with the next without padding,
// so a 64-bit member may stand at any byte offset. A Packed<T> is a T stored
// in alignment-1 bytes: the compiler lays records out exactly like their
// layout tables, `&record.member` is always a valid pointer, and every load
// and store goes through memcpy, never through a misaligned T*.
#pragma once

#include <cstdint>
#include <cstring>

template <class T>
struct Packed {
    unsigned char bytes[sizeof(T)];

    T get() const noexcept {
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    Packed& operator=(T value) noexcept {
        std::memcpy(bytes, &value, sizeof value);
        return *this;
    }
};

static_assert(alignof(Packed<int64_t>) == 1 && sizeof(Packed<int64_t>) == 8);

// Unaligned load and store of a T at any address.
template <class T>
inline T load_unaligned(const void* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
inline void store_unaligned(void* at, T value) noexcept {
    std::memcpy(at, &value, sizeof value);
}

// Asks for the cache line at `address` before it is read (any address: a
// prefetch never faults and reads nothing the program sees). The empty asm
// keeps it: a loop that only loads addresses and prefetches them has no
// effect the compiler must keep, and is dropped whole.
inline void fetch_ahead(const void* address) noexcept {
    __builtin_prefetch(address);
    asm volatile("" : : "r"(address));
}
