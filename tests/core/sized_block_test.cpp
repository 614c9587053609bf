/*
 * Checks the mem_ functions, whose blocks know their own length, and the heap_ functions, which
 * share the same failure injection. Tests fill a block with a known pattern, resize it, and look
 * at which bytes survived and which were cleared. Resizing may move a block, so the returned
 * pointer replaces the old one, except after a null result, when the old block is still valid and
 * still has to be freed.
 */
#include "runtime/core/sized_block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Heap failure injection is process-wide: switch it off whatever a test did.
class SizedBlockTest : public ::testing::Test {
protected:
    void TearDown() override { heap_fail_off(); }
};

TEST_F(SizedBlockTest, AllocZeroFillsAndRecordsLength) {
    // Zero is included because an empty block must still be a real, non-null pointer with length 0
    // that can be freed.
    for (uint64_t n : {0ULL, 1ULL, 37ULL, 4096ULL}) {
        SCOPED_TRACE(n);
        auto* data = static_cast<unsigned char*>(mem_alloc(n));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(mem_length(data), n);
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(data[i], 0) << i;
        mem_free(data);
    }
    auto* raw = mem_alloc_raw(5);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(mem_length(raw), 5u);
    mem_free(raw);
}

TEST_F(SizedBlockTest, NullIsHarmless) {
    // Resizing null is refused here, unlike realloc, which would allocate. The unchanged request
    // count shows the heap was not even asked.
    const int64_t before = heap_request_count();
    EXPECT_EQ(mem_resize(nullptr, 10), nullptr);
    EXPECT_EQ(mem_resize_raw(nullptr, 10), nullptr);
    EXPECT_EQ(heap_request_count(), before);  // nothing was allocated
    mem_free(nullptr);
    heap_free(nullptr);
    EXPECT_EQ(mem_copy(nullptr, nullptr, 0), nullptr);
}

TEST_F(SizedBlockTest, ShrinkThenGrowClearsExactlyTheGrownBytes) {
    auto* data = static_cast<unsigned char*>(mem_alloc(10));
    ASSERT_NE(data, nullptr);
    std::memset(data, 0xAB, 10);

    data = static_cast<unsigned char*>(mem_resize(data, 3));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mem_length(data), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data[i], 0xAB) << i;  // shrinking clears nothing

    // Bytes 3 to 9 held 0xAB before the shrink. Growing from the recorded length 3 must clear
    // them, or old data would reappear.
    data = static_cast<unsigned char*>(mem_resize(data, 10));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mem_length(data), 10u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data[i], 0xAB) << i;
    for (int i = 3; i < 10; ++i) EXPECT_EQ(data[i], 0) << i;
    mem_free(data);
}

TEST_F(SizedBlockTest, RawResizeKeepsContentsAndSetsLength) {
    auto* data = static_cast<unsigned char*>(mem_alloc(4));
    ASSERT_NE(data, nullptr);
    std::memcpy(data, "wxyz", 4);
    data = static_cast<unsigned char*>(mem_resize_raw(data, 100));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mem_length(data), 100u);
    EXPECT_EQ(std::memcmp(data, "wxyz", 4), 0);
    mem_free(data);
}

TEST_F(SizedBlockTest, FailedResizeLeavesTheBlockUntouched) {
    auto* data = static_cast<unsigned char*>(mem_alloc(8));
    ASSERT_NE(data, nullptr);
    std::memcpy(data, "12345678", 8);
    for (auto resize : {mem_resize, mem_resize_raw}) {
        // A one-shot failure is used up by the first resize, so it is armed again for the second
        // function.
        heap_fail_at(0, false);
        EXPECT_EQ(resize(data, 1000), nullptr);
        EXPECT_EQ(mem_length(data), 8u);
        EXPECT_EQ(std::memcmp(data, "12345678", 8), 0);
    }
    mem_free(data);
}

TEST_F(SizedBlockTest, FailureInjectionCountsRequests) {
    // Request 1 from now fails once; with persistence every later one too.
    heap_fail_at(1, false);
    // Counting starts at 0: this request passes, the next one is number 1 and fails, and the third
    // passes again.
    void* first = mem_alloc(1);
    void* second = mem_alloc(1);
    void* third = mem_alloc(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    mem_free(first);
    mem_free(third);

    // With persistence, failures reach both the mem_ and the heap_ functions until switched off.
    heap_fail_at(0, true);
    EXPECT_EQ(mem_alloc(1), nullptr);
    EXPECT_EQ(heap_alloc(1), nullptr);
    EXPECT_EQ(heap_alloc_zeroed(1), nullptr);
    heap_fail_off();
    void* again = heap_alloc(1);
    EXPECT_NE(again, nullptr);
    heap_free(again);
}

TEST_F(SizedBlockTest, HeapResizeZeroedClearsFromTheOldSize) {
    auto* block = static_cast<unsigned char*>(heap_alloc(4));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xCD, 4);
    // The caller supplies the old size, and it is deliberately 2 although 4 bytes were allocated.
    block = static_cast<unsigned char*>(heap_resize_zeroed(block, 2, 12));
    ASSERT_NE(block, nullptr);
    // The bytes from the old size on are cleared, even those that held data.
    EXPECT_EQ(block[0], 0xCD);
    EXPECT_EQ(block[1], 0xCD);
    for (int i = 2; i < 12; ++i) EXPECT_EQ(block[i], 0) << i;
    heap_free(block);
}

}  // namespace
