// Dynamic arrays of fixed-size elements, of one or more dimensions.
//
// Header and data are one SizedBlock; users hold the data address and the
// header sits just before it:
//
//     [ DynArray header, 40 bytes ][ element 0 ][ element 1 ] ...
//                                   ^ data: what users hold and pass
//
// The array lives in an owner cell: one word (the data address) for a
// one-dimensional array; n + 1 words for n dimensions, where words 1..n hold
// the dimension sizes before allocation and the strides after it (word k =
// product of the sizes k+1..n, word n = 1). Elements are stored with the
// last dimension varying fastest. array_free sets the data word to null and
// leaves the stride words as they are.
//
// Choices where the outcome is open, and guards:
// - array_alloc and array_alloc_dims refuse (null, nothing touched) a null
//   owner cell. array_alloc refuses an element count whose byte count does
//   not fit in 64 bits, after freeing the array the cell held, as for a
//   count of 0. array_alloc_dims treats a product of sizes that overflows
//   like an invalid size (the held array stays, the words take the strides),
//   and refuses a dimension count outside the 32-bit range.
// - array_copy without reallocation also requires equal element sizes, and
//   compares the shapes before it writes anything: a copy that fails leaves
//   the destination, stride words included, as it was.
// - array_copy of an array onto itself does nothing and returns 1 (with
//   reallocation it would free its own source).
// - array_copy with reallocation that cannot get the new array returns 0;
//   the old destination is already freed, so the cell's data word is null.
#pragma once

#include <cstdint>

#include "runtime/containers/layout.h"
#include "runtime/core/packed.h"

struct DynArray {
    Packed<int32_t> dimension_count;
    Packed<uint64_t> element_size;
    Packed<const RecordLayout*> element_layout;
    Packed<unsigned char*> owner_cell;
    Packed<int64_t> element_count;  // all dimensions together
    Packed<int32_t> value_type;
};
static_assert(sizeof(DynArray) == 40 && alignof(DynArray) == 1);

// The header of an array, from its data address (not null).
inline DynArray* array_header(const void* data) noexcept {
    return reinterpret_cast<DynArray*>(static_cast<unsigned char*>(const_cast<void*>(data)) -
                                       sizeof(DynArray));
}

void* array_alloc(uint64_t element_size, int64_t element_count, int32_t value_type,
                  const RecordLayout* element_layout, void* owner_cell) noexcept;
void* array_alloc_dims(int64_t dimension_count, uint64_t element_size, int32_t value_type,
                       const RecordLayout* element_layout, void* owner_cell) noexcept;
// Largest index of dimension k (from 1), or -1 for a null array or a
// dimension out of range.
int64_t array_dim_size(const void* data, int32_t dimension) noexcept;
int64_t array_upper_bound(const void* data) noexcept;
int32_t array_copy(void* source, void* destination, int32_t reallocate) noexcept;
int32_t array_assign(void* source, void* destination) noexcept;
void array_free(void* data) noexcept;

// Puts array_alloc, array_alloc_dims, array_copy and array_free into
// container_hooks.
void array_bind_hooks() noexcept;
