/*
 * Exercises the runtime's dynamic arrays through their owner cells: byte records whose first word
 * holds the data pointer and whose following words take dimension sizes in and give strides back.
 * Each test fills the size words, allocates, and then checks three places that must agree: the
 * cell, the header found from the data pointer, and the elements. Allocating into a cell that
 * already holds an array replaces that array, and freeing clears the cell's pointer but leaves its
 * stride words. Copies are checked with and without reallocation, for plain values and for records
 * that own strings or arrays. Several checks on released memory rest on LeakSanitizer and not on
 * an expectation.
 */
#include "runtime/containers/dyn_array.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"

namespace {

// A record owning a string, and one owning an array of two 64-bit values.
struct Item {
    Packed<int64_t> number;
    StringVar name;
};
// The 8 is the offset of `name`, behind the 8-byte number. The number needs no entry because it
// owns nothing.
constexpr LayoutWord item_layout[] = {8, LAYOUT_END};

// An array owned at offset 1, with the same values array_alloc takes: element size 8, two
// elements, value type 13, no layout for the elements.
constexpr LayoutWord pair_holder_layout[] = {LAYOUT_ARRAY, 1, 8, 2, 13, nullptr, LAYOUT_END};
static_assert(layout_is_valid(pair_holder_layout));
// One leading byte plus an 8-byte pointer. The holders are packed, so the pointer of holder i
// stands at 9 * i + 1, and for i = 3 that is byte 28.
constexpr int64_t PAIR_HOLDER_SIZE = 9;

class ArrayTest : public ::testing::Test {
protected:
    void SetUp() override { array_bind_hooks(); }
    // A failed ASSERT leaves a test early, so an injected heap failure still armed at that point
    // is switched off here before the next test runs.
    void TearDown() override { heap_fail_off(); }

    // Owner cells at odd offsets of a packed record, room for 4 words each.
    unsigned char record[80] = {};
    unsigned char* cell = record + 3;
    unsigned char* other = record + 41;

    // Word 0 is the data pointer; words from 1 up are the sizes before an allocation and the
    // strides after it.
    static int64_t word(const unsigned char* at, int k) { return load_unaligned<int64_t>(at + 8 * k); }
    // Writing starts at word 1, so the pointer in word 0 survives and the next allocation on the
    // cell still finds the array it has to replace.
    static void set_words(unsigned char* at, std::initializer_list<int64_t> sizes) {
        int k = 1;
        for (int64_t s : sizes) store_unaligned(at + 8 * k++, s);
    }
    static void* data_of(const unsigned char* at) { return load_unaligned<void*>(at); }
    static void expect_strides(const unsigned char* at, int64_t first, int64_t second) {
        EXPECT_EQ(word(at, 1), first);
        EXPECT_EQ(word(at, 2), second);
    }
};

int64_t* numbers(void* data) { return static_cast<int64_t*>(data); }

void fill(void* data, int64_t count, int64_t first) {
    for (int64_t i = 0; i < count; i++) numbers(data)[i] = first + i;
}

// A 2 x 3 array of 64-bit values first, first + 1, ... in the cell.
void* two_by_three(unsigned char* cell, int64_t first) {
    // The sizes must be in the cell before the call, which reads them from there and leaves the
    // strides 3 and 1 in their place.
    store_unaligned<int64_t>(cell + 8, 2);
    store_unaligned<int64_t>(cell + 16, 3);
    void* data = array_alloc_dims(2, 8, 13, nullptr, cell);
    if (data != nullptr) fill(data, 6, first);
    return data;
}

TEST_F(ArrayTest, OneDimensionHeaderAndBounds) {
    void* data = array_alloc(8, 3, 13, nullptr, cell);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data_of(cell), data);
    const DynArray* header = array_header(data);
    EXPECT_EQ(header->dimension_count.get(), 1);
    EXPECT_EQ(header->element_count.get(), 3);
    EXPECT_EQ(header->element_size.get(), 8u);
    EXPECT_EQ(header->value_type.get(), 13);
    EXPECT_EQ(header->owner_cell.get(), cell);
    // Header and elements share one heap block; the 24 is three elements of 8 bytes.
    EXPECT_EQ(mem_length(header), sizeof(DynArray) + 24);
    for (int i = 0; i < 3; i++) EXPECT_EQ(numbers(data)[i], 0);
    // With one dimension the bound is the same whatever dimension is asked.
    for (int32_t k : {1, 2, 0, -1}) EXPECT_EQ(array_dim_size(data, k), 2) << k;
    EXPECT_EQ(array_upper_bound(data), 2);
    array_free(data);
    EXPECT_EQ(data_of(cell), nullptr);
}

TEST_F(ArrayTest, CountOfZeroOrLessFreesTheHeldArray) {
    for (int64_t count : {0, -1}) {
        SCOPED_TRACE(count);
        ASSERT_NE(array_alloc(8, 3, 13, nullptr, cell), nullptr);
        EXPECT_EQ(array_alloc(8, count, 13, nullptr, cell), nullptr);
        EXPECT_EQ(data_of(cell), nullptr);  // LeakSanitizer checks the old one went
    }
}

TEST_F(ArrayTest, DimensionsGiveStridesAndSizes) {
    struct Case {
        std::vector<int64_t> sizes;
        int64_t count;
        std::vector<int64_t> strides;
    };
    const Case cases[] = {
        {{2, 3}, 6, {3, 1}},
        {{2, 3, 4}, 24, {12, 4, 1}},
        {{5}, 5, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The sizes are written afresh for each case because the previous allocation turned these
        // words into strides. A stride is the product of the later sizes: 2, 3, 4 gives 3 * 4 =
        // 12, then 4, then 1.
        for (size_t k = 0; k < c.sizes.size(); k++) store_unaligned(cell + 8 * (k + 1), c.sizes[k]);
        const auto n = static_cast<int64_t>(c.sizes.size());
        void* data = array_alloc_dims(n, 8, 13, nullptr, cell);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data_of(cell), data);
        EXPECT_EQ(array_header(data)->dimension_count.get(), n);
        EXPECT_EQ(array_header(data)->element_count.get(), c.count);
        for (size_t k = 0; k < c.strides.size(); k++) {
            EXPECT_EQ(word(cell, static_cast<int>(k + 1)), c.strides[k]) << k;
            EXPECT_EQ(array_dim_size(data, static_cast<int32_t>(k + 1)), c.sizes[k] - 1) << k;
        }
        // Only arrays of several dimensions answer -1 for a dimension outside 1 to n; with one
        // dimension the number asked for is ignored, so that case is left out.
        if (n > 1) {
            EXPECT_EQ(array_dim_size(data, static_cast<int32_t>(n + 1)), -1);
            EXPECT_EQ(array_dim_size(data, 0), -1);
        }
        EXPECT_EQ(array_upper_bound(data), c.sizes[0] - 1);
        array_free(data);
        EXPECT_EQ(data_of(cell), nullptr);
        EXPECT_EQ(word(cell, 1), c.strides[0]);  // stride words stay
    }
}

TEST_F(ArrayTest, InvalidSizeAllocatesNothingAndKeepsTheHeldArray) {
    void* held = two_by_three(cell, 0);
    ASSERT_NE(held, nullptr);
    // A zero size, a negative size, and two valid sizes whose product overflows 64 bits.
    for (auto sizes : {std::initializer_list<int64_t>{4, 0}, {-1, 3}, {INT64_MAX, 2}}) {
        set_words(cell, sizes);
        const int64_t requests = heap_request_count();
        EXPECT_EQ(array_alloc_dims(2, 8, 13, nullptr, cell), nullptr);
        // An unchanged request count shows that the refusal comes before the heap is asked, not
        // from a request that failed.
        EXPECT_EQ(heap_request_count(), requests);
        EXPECT_EQ(data_of(cell), held);
        // The words are rewritten even when the allocation is refused: 4, 0 becomes 0, 1. Trying
        // again therefore needs the sizes stored again.
        expect_strides(cell, *(sizes.begin() + 1), 1);  // already strides
    }
    array_free(held);
}

TEST_F(ArrayTest, DimensionCountOfZeroOrLessGivesOneElement) {
    for (int64_t n : {0, -2}) {
        SCOPED_TRACE(n);
        set_words(cell, {7, 7});
        void* data = array_alloc_dims(n, 8, 13, nullptr, cell);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(array_header(data)->element_count.get(), 1);
        // The header keeps the count as it was passed, even -2, while the element count is 1 as
        // for an empty product.
        EXPECT_EQ(array_header(data)->dimension_count.get(), n);
        EXPECT_EQ(word(cell, 1), 7);  // no size was read or replaced
        EXPECT_EQ(array_dim_size(data, 1), -1);
        array_free(data);
    }
}

TEST_F(ArrayTest, CopyWithoutReallocationComparesShapes) {
    void* source = two_by_three(cell, 10);

    set_words(other, {3, 2});
    void* destination = array_alloc_dims(2, 8, 13, nullptr, other);
    // Shapes match when dimension count, element count and element size agree, so 2 x 3 may be
    // copied into 3 x 2. The destination takes the source's strides, 3 and 1 instead of 2 and 1,
    // and so reads as 2 x 3 afterwards: its upper bounds become 1 and 2.
    EXPECT_EQ(array_copy(source, destination, 0), 1);
    expect_strides(other, 3, 1);
    for (int i = 0; i < 6; i++) EXPECT_EQ(numbers(destination)[i], 10 + i);
    EXPECT_EQ(array_dim_size(destination, 1), 1);
    EXPECT_EQ(array_dim_size(destination, 2), 2);

    // Five elements in two dimensions: refused, and the destination keeps its
    // own stride words and elements.
    set_words(other, {5, 1});
    destination = array_alloc_dims(2, 8, 13, nullptr, other);
    fill(destination, 5, 100);
    EXPECT_EQ(array_copy(source, destination, 0), 0);
    expect_strides(other, 1, 1);
    EXPECT_EQ(numbers(destination)[0], 100);
    EXPECT_EQ(array_dim_size(destination, 1), 4);
    array_free(destination);

    // Other dimension count, other element size.
    destination = array_alloc(8, 6, 13, nullptr, other);
    // Six elements of 8 bytes, as in the source, so the dimension count alone causes the refusal.
    EXPECT_EQ(array_copy(source, destination, 0), 0);
    set_words(other, {2, 3});
    destination = array_alloc_dims(2, 4, 5, nullptr, other);
    EXPECT_EQ(array_copy(source, destination, 0), 0);
    array_free(destination);

    EXPECT_EQ(array_copy(nullptr, source, 1), 0);
    EXPECT_EQ(array_copy(source, nullptr, 0), 0);
    array_free(source);
}

TEST_F(ArrayTest, CopyWithReallocationTakesTheSourceShape) {
    void* source = two_by_three(cell, 1);
    set_words(other, {5, 1});
    array_alloc_dims(2, 4, 5, nullptr, other);

    EXPECT_EQ(array_assign(source, data_of(other)), 1);
    // Reallocation gives the destination a new block, so its address has to be read again from the
    // cell; the pointer passed in is no longer valid.
    void* destination = data_of(other);
    ASSERT_NE(destination, nullptr);
    const DynArray* header = array_header(destination);
    EXPECT_EQ(header->dimension_count.get(), 2);
    EXPECT_EQ(header->element_count.get(), 6);
    EXPECT_EQ(header->element_size.get(), 8u);
    EXPECT_EQ(header->value_type.get(), 13);
    EXPECT_EQ(header->owner_cell.get(), other);
    expect_strides(other, 3, 1);
    for (int i = 0; i < 6; i++) EXPECT_EQ(numbers(destination)[i], 1 + i);

    // No memory for the new array: refused, the old destination is gone.
    heap_fail_at(0, false);
    EXPECT_EQ(array_assign(source, destination), 0);
    heap_fail_off();
    EXPECT_EQ(data_of(other), nullptr);

    // Onto itself: nothing to do (reallocating would free the source).
    EXPECT_EQ(array_assign(source, source), 1);
    EXPECT_EQ(data_of(cell), source);
    EXPECT_EQ(numbers(source)[5], 6);
    array_free(source);
}

TEST_F(ArrayTest, RecordElementsAreCopiedDeeplyAndFreed) {
    void* source = array_alloc(sizeof(Item), 3, 7, item_layout, cell);
    ASSERT_NE(source, nullptr);
    auto* items = static_cast<Item*>(source);
    for (int i = 0; i < 3; i++) {
        items[i].number = i;
        t16_assign(&items[i].name, i == 1 ? u"one" : u"other");
    }
    void* destination = array_alloc(sizeof(Item), 3, 7, item_layout, other);
    ASSERT_EQ(array_copy(source, destination, 0), 1);
    auto* copies = static_cast<Item*>(destination);
    EXPECT_EQ(copies[2].number.get(), 2);
    // Different addresses with equal text show that the string was duplicated; a shared one would
    // be freed twice by the two array_free calls below.
    EXPECT_NE(copies[1].name.get(), items[1].name.get());
    EXPECT_EQ(t16_compare(copies[1].name.get(), u"one"), 0);

    array_free(source);  // LeakSanitizer checks the strings went with it
    array_free(destination);
    EXPECT_EQ(data_of(cell), nullptr);
    EXPECT_EQ(data_of(other), nullptr);
}

TEST_F(ArrayTest, ElementsOwningArraysAreInitialisedAndFreed) {
    set_words(cell, {2, 2});
    void* data = array_alloc_dims(2, PAIR_HOLDER_SIZE, 7, pair_holder_layout, cell);
    ASSERT_NE(data, nullptr);
    auto* holders = static_cast<unsigned char*>(data);
    for (int i = 0; i < 4; i++) {
        // No call here allocates these inner arrays: allocating the outer one made a pair for each
        // of the 2 * 2 holders, as the layout describes.
        void* pair = load_unaligned<void*>(holders + i * PAIR_HOLDER_SIZE + 1);
        ASSERT_NE(pair, nullptr) << i;
        EXPECT_EQ(array_header(pair)->element_count.get(), 2);
        numbers(pair)[1] = i;
    }
    void* copy = array_alloc(PAIR_HOLDER_SIZE, 4, 7, pair_holder_layout, other);
    // The array was made with one dimension, which a copy from a two-dimensional source would
    // refuse. Setting the count by hand makes the shapes match, four elements each, and the copy
    // then brings the stride 2 into the cell's first size word.
    array_header(copy)->dimension_count = 2;
    ASSERT_EQ(array_copy(data, copy, 0), 1);
    void* copied_pair = load_unaligned<void*>(static_cast<unsigned char*>(copy) + 3 * PAIR_HOLDER_SIZE + 1);
    EXPECT_NE(copied_pair, load_unaligned<void*>(holders + 3 * PAIR_HOLDER_SIZE + 1));
    EXPECT_EQ(numbers(copied_pair)[1], 3);
    EXPECT_EQ(word(other, 1), 2);

    array_free(data);
    array_free(copy);
    EXPECT_EQ(data_of(cell), nullptr);
    EXPECT_EQ(word(cell, 1), 2);
}

TEST_F(ArrayTest, RefusedAndFailedAllocations) {
    heap_fail_at(0, false);
    EXPECT_EQ(array_alloc(8, 3, 13, nullptr, cell), nullptr);
    EXPECT_EQ(data_of(cell), nullptr);

    // Byte counts that do not fit in 64 bits never reach the heap.
    const int64_t requests = heap_request_count();
    EXPECT_EQ(array_alloc(UINT64_MAX / 2, 3, 13, nullptr, cell), nullptr);
    EXPECT_EQ(array_alloc(2, INT64_MAX, 13, nullptr, cell), nullptr);
    set_words(cell, {INT64_MAX / 2, INT64_MAX / 2});
    EXPECT_EQ(array_alloc_dims(2, 1, 13, nullptr, cell), nullptr);
    EXPECT_EQ(array_alloc(8, 3, 13, nullptr, nullptr), nullptr);
    // This count has to be refused before any size word is read, since the cell has room for only
    // a few.
    EXPECT_EQ(array_alloc_dims(int64_t{INT32_MAX} + 1, 8, 13, nullptr, cell), nullptr);
    EXPECT_EQ(heap_request_count(), requests);

    EXPECT_EQ(array_dim_size(nullptr, 1), -1);
    EXPECT_EQ(array_upper_bound(nullptr), -1);
    array_free(nullptr);
}

}  // namespace
