/*
 * Arrays are handled by data address alone: shape, element layout and owner cell are read from the
 * header just before the data, and strides from the cell itself. Allocation first releases
 * whatever the cell holds, then records the cell in the new header, and release goes back through
 * that record to null the data word. The multi-dimensional path turns the sizes in the cell into
 * strides and leaves the block to the one-dimensional path. A cell must therefore hold null or a
 * live array before it is allocated into, and must stay at its address while its array lives.
 */
#include "runtime/containers/dyn_array.h"

#include "runtime/core/sized_block.h"

namespace {

constexpr uint64_t WORD = sizeof(int64_t);

// Word k of an owner cell (0: the data address, 1..n: sizes or strides).
int64_t cell_word(const unsigned char* cell, int64_t k) noexcept {
    return load_unaligned<int64_t>(cell + k * WORD);
}
void set_cell_word(unsigned char* cell, int64_t k, int64_t value) noexcept {
    store_unaligned(cell + k * WORD, value);
}

unsigned char* element_at(void* data, uint64_t element_size, int64_t i) noexcept {
    return static_cast<unsigned char*>(data) + static_cast<uint64_t>(i) * element_size;
}

}  // namespace

void* array_alloc(uint64_t element_size, int64_t element_count, int32_t value_type,
                  const RecordLayout* element_layout, void* owner_cell) noexcept {
    if (owner_cell == nullptr) return nullptr;
    auto* cell = static_cast<unsigned char*>(owner_cell);
    // Comes before the count check, so a count of 0 serves to empty the cell. An uninitialised
    // data word would be taken for an array here and freed.
    array_free(load_unaligned<void*>(cell));
    if (element_count <= 0) return nullptr;

    uint64_t data_bytes;
    // The second test keeps the header's 40 bytes from wrapping the sum, which would give a tiny
    // block for a huge count.
    if (__builtin_mul_overflow(static_cast<uint64_t>(element_count), element_size, &data_bytes) ||
        data_bytes > UINT64_MAX - sizeof(DynArray)) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(mem_alloc(sizeof(DynArray) + data_bytes));
    if (block == nullptr) return nullptr;

    // mem_alloc has zeroed the data.
    auto* header = reinterpret_cast<DynArray*>(block);
    header->dimension_count = 1;
    header->element_size = element_size;
    header->element_layout = element_layout;
    header->owner_cell = cell;
    header->element_count = element_count;
    header->value_type = value_type;
    unsigned char* data = block + sizeof(DynArray);
    store_unaligned<void*>(cell, data);

    if (layout_owns_data(element_layout) == 1) {
        for (int64_t i = 0; i < element_count; i++) {
            layout_init(element_at(data, element_size, i), element_layout);
        }
    }
    return data;
}

void* array_alloc_dims(int64_t dimension_count, uint64_t element_size, int32_t value_type,
                       const RecordLayout* element_layout, void* owner_cell) noexcept {
    if (owner_cell == nullptr || dimension_count > INT32_MAX || dimension_count < INT32_MIN) {
        return nullptr;
    }
    auto* cell = static_cast<unsigned char*>(owner_cell);

    // From the last dimension back: each word takes the product of the sizes
    // after it, which is the same as reading the sizes first to last.
    // Products of invalid sizes wrap rather than overflow; they are written
    // but never used for an allocation.
    uint64_t stride = 1;
    // Kept beside stride because stride may wrap unnoticed, while this product reports overflow.
    // Sizes 3, 4, 5 leave the words 20, 5, 1 and a total of 60.
    int64_t total = 1;
    bool valid = true;
    for (int64_t k = dimension_count; k >= 1; k--) {
        const int64_t size = cell_word(cell, k);
        set_cell_word(cell, k, static_cast<int64_t>(stride));
        stride *= static_cast<uint64_t>(size);
        if (size <= 0 || __builtin_mul_overflow(total, size, &total)) valid = false;
    }
    if (!valid) return nullptr;

    void* data = array_alloc(element_size, total, value_type, element_layout, cell);
    // array_alloc has set the count to 1 and written only word 0 of the cell, so the strides
    // stored above survive.
    if (data != nullptr) array_header(data)->dimension_count = static_cast<int32_t>(dimension_count);
    return data;
}

int64_t array_dim_size(const void* data, int32_t dimension) noexcept {
    if (data == nullptr) return -1;
    const DynArray* header = array_header(data);
    const int32_t dimensions = header->dimension_count.get();
    // A one-dimensional cell may be a single word with no strides to read, so the header's count
    // answers.
    if (dimensions == 1) return header->element_count.get() - 1;
    if (dimension <= 0 || dimension > dimensions) return -1;

    const unsigned char* cell = header->owner_cell.get();
    if (dimension == dimensions) return cell_word(cell, dimension - 1) - 1;
    const int64_t stride = cell_word(cell, dimension);
    if (stride <= 0) return -1;
    // The stride one dimension further out, divided by this one's, gives the size. With strides
    // 20, 5, 1 and 60 elements, dimension 1 gives 60 / 20 - 1 = 2 and dimension 2 gives 20 / 5 - 1
    // = 3.
    const int64_t outer = dimension == 1 ? header->element_count.get() : cell_word(cell, dimension - 1);
    return outer / stride - 1;
}

int64_t array_upper_bound(const void* data) noexcept { return array_dim_size(data, 1); }

int32_t array_copy(void* source, void* destination, int32_t reallocate) noexcept {
    if (source == nullptr || destination == nullptr) return 0;
    if (source == destination) return 1;
    const DynArray* from = array_header(source);
    const int32_t dimensions = from->dimension_count.get();
    if (array_header(destination)->dimension_count.get() != dimensions) return 0;

    const uint64_t size = from->element_size.get();
    const int64_t count = from->element_count.get();
    const RecordLayout* layout = from->element_layout.get();
    if (reallocate != 0) {
        // The owner cell is read from the old header before array_alloc frees that block.
        // Afterwards the caller's destination pointer is stale, and the new address has to be
        // taken from the cell.
        destination = array_alloc(size, count, from->value_type.get(), layout,
                                  array_header(destination)->owner_cell.get());
        if (destination == nullptr) return 0;
        array_header(destination)->dimension_count = dimensions;
    }
    DynArray* to = array_header(destination);
    // Shapes are compared before anything is written, so a failed copy
    // leaves the destination's stride words alone.
    if (to->element_count.get() != count || to->element_size.get() != size) return 0;

    if (dimensions > 1) {
        // Starts at word 1 so the destination keeps its own data address. Only total counts were
        // compared, so a 2 by 6 array can be copied into a 3 by 4 one, which then takes the
        // source's strides.
        mem_copy(to->owner_cell.get() + WORD, from->owner_cell.get() + WORD,
                 static_cast<uint64_t>(dimensions) * WORD);
    }
    if (layout == nullptr) {
        mem_copy(destination, source, static_cast<uint64_t>(count) * size);
    } else {
        for (int64_t i = 0; i < count; i++) {
            layout_copy(element_at(destination, size, i), static_cast<int64_t>(size), layout,
                        element_at(source, size, i));
        }
    }
    return 1;
}

int32_t array_assign(void* source, void* destination) noexcept {
    return array_copy(source, destination, 1);
}

void array_free(void* data) noexcept {
    if (data == nullptr) return;
    DynArray* header = array_header(data);
    const RecordLayout* layout = header->element_layout.get();
    const uint64_t size = header->element_size.get();
    const int64_t count = header->element_count.get();
    if (layout != nullptr) {
        for (int64_t i = 0; i < count; i++) layout_free(element_at(data, size, i), layout);
    }
    // The cell's address is stored in the block, so this has to come before mem_free.
    store_unaligned<void*>(header->owner_cell.get(), nullptr);
    mem_free(header);
}

void array_bind_hooks() noexcept {
    container_hooks.hook_array_alloc = array_alloc;
    container_hooks.hook_array_alloc_dims = array_alloc_dims;
    container_hooks.hook_array_copy = array_copy;
    container_hooks.hook_array_free = array_free;
}
