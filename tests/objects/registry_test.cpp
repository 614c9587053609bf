/*
 * Tests a registry that hands out fixed-size objects, either under a number that indexes a slot
 * table or, for OBJECT_ANY, on a chain where the object's address serves as its id. An object
 * counts as live once its first word is set, so tests mostly allocate and mark it in one step
 * through live(). The fixture's callback logs the id and releases the object through the global
 * current, which must therefore point at the registry under test. Some tests swap the callback or
 * arm heap failures, and TearDown disarms these before it frees the storage.
 */
#include "runtime/objects/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/core/sized_block.h"

namespace {

constexpr int32_t ITEM = 24;

// Callbacks are plain functions, so they report through this log.
std::vector<int64_t> calls;
// The callback receives an id and no registry, so the fixture sets this before a test can trigger
// a disposal.
ObjectRegistry* current = nullptr;

void record_and_release(int64_t id) {
    calls.push_back(id);
    registry_release(current, id);
}

void record_only(int64_t id) { calls.push_back(id); }

// Writes 8 bytes, so the object must be at least that large; the bytes after them keep their
// values.
void make_live(void* object) {
    const uint64_t one = 1;
    std::memcpy(object, &one, sizeof one);
}

// Registries are never destroyed by the runtime; tests give back everything.
void destroy(ObjectRegistry* registry) {
    while (registry->any_chain != nullptr) {
        int64_t id = 0;
        // With the cursor past the last slot, registry_next goes straight to the head of the
        // chain. Each release unlinks that head, which is what ends the loop.
        registry->cursor = registry->slot_count;
        void* object = registry_next(registry, &id);
        // A test may have left the first word zero, so it is set again before the release.
        make_live(object);
        registry_release(registry, id);
    }
    // Releasing a numbered object leaves its storage in the slot, so the slots are freed here, and
    // before the table that holds their addresses.
    for (int64_t n = 0; n < registry->slot_count; ++n) mem_free(registry->slots[n]);
    mem_free(registry->slots);
    mem_free(registry);
}

class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        registry = registry_create(ITEM, 8, record_and_release);
        ASSERT_NE(registry, nullptr);
        current = registry;
    }
    void TearDown() override {
        // A test that ends early can leave a failure armed, which would otherwise strike a later
        // test's allocations.
        heap_fail_off();
        destroy(registry);
        current = nullptr;
    }
    void* live(int64_t number) {
        void* object = registry_allocate(registry, number);
        if (object != nullptr) make_live(object);
        return object;
    }
    ObjectRegistry* registry = nullptr;
};

TEST_F(Registry, NewRegistryAnswersNullThenFindsLiveObject) {
    EXPECT_EQ(registry->slot_count, 8);
    for (int64_t n = 0; n < 8; ++n) EXPECT_EQ(registry_get(registry, n), nullptr) << n;

    auto* object = static_cast<unsigned char*>(registry_allocate(registry, 0));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(mem_length(object), uint64_t(ITEM));
    for (int i = 0; i < ITEM; ++i) EXPECT_EQ(object[i], 0) << i;
    EXPECT_EQ(registry_get(registry, 0), nullptr) << "not live until its first word is set";
    make_live(object);
    EXPECT_EQ(registry_get(registry, 0), object);
    EXPECT_EQ(registry_find(registry, 0), object);
}

TEST_F(Registry, NumberBeyondTableGrowsByStep) {
    void* object = live(20);
    ASSERT_NE(object, nullptr);
    // The table grows to the requested number plus the step of 8 given at creation: 20 + 8 = 28,
    // so slots 0 to 27 exist.
    EXPECT_EQ(registry->slot_count, 28);
    EXPECT_EQ(mem_length(registry->slots), 28 * sizeof(void*));
    for (int64_t n = 8; n < 28; ++n) {
        if (n != 20) {
            EXPECT_EQ(registry->slots[n], nullptr) << n;
        }
    }
    EXPECT_EQ(registry_get(registry, 20), object);
}

TEST_F(Registry, ReallocatingLiveNumberDisposesOnceAndKeepsAddress) {
    void* first = live(5);
    EXPECT_TRUE(calls.empty());
    // Number 5 is live, so allocating it again runs the callback first; its release clears the
    // object, and the same storage is then handed out.
    void* second = registry_allocate(registry, 5);
    EXPECT_EQ(second, first);
    EXPECT_EQ(calls, std::vector<int64_t>{5});
    EXPECT_EQ(registry_get(registry, 5), nullptr) << "the callback released it";

    // Without a callback the storage comes back as it was.
    registry->free_callback = nullptr;
    auto* object = static_cast<unsigned char*>(live(5));
    object[ITEM - 1] = 0x5A;
    EXPECT_EQ(registry_allocate(registry, 5), object);
    EXPECT_EQ(object[0], 1);
    EXPECT_EQ(object[ITEM - 1], 0x5A);
    registry->free_callback = record_and_release;
}

TEST_F(Registry, ReleaseZeroesNumberedObjectAndIterationSkipsIt) {
    auto* a = static_cast<unsigned char*>(live(2));
    live(4);
    // Fills bytes 8 to 23 and leaves the live word alone, so the loop below shows that release
    // clears the whole object.
    std::memset(a + 8, 0x77, ITEM - 8);
    registry_release(registry, 2);
    for (int i = 0; i < ITEM; ++i) ASSERT_EQ(a[i], 0) << i;
    EXPECT_EQ(registry->slots[2], a) << "storage stays in its slot";
    EXPECT_EQ(registry_get(registry, 2), nullptr);

    int64_t id = -7;
    registry_reset(registry);
    EXPECT_NE(registry_next(registry, &id), nullptr);
    EXPECT_EQ(id, 4);
    EXPECT_EQ(registry_next(registry, &id), nullptr);
}

TEST_F(Registry, FreeAllCallsNumbersAscendingThenChainNewestFirst) {
    // New chain objects go in at the head, so disposal meets them in reverse order of allocation.
    // Numbers 3 and 1 are allocated in descending order to show that slot order decides.
    void* oldest = live(OBJECT_ANY);
    void* middle = live(OBJECT_ANY);
    void* newest = live(OBJECT_ANY);
    live(3);
    live(1);
    EXPECT_EQ(registry_get(registry, reinterpret_cast<int64_t>(middle)), middle);

    registry_free_all(registry);
    const std::vector<int64_t> expected = {1, 3, reinterpret_cast<int64_t>(newest),
                                           reinterpret_cast<int64_t>(middle),
                                           reinterpret_cast<int64_t>(oldest)};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(registry->any_chain, nullptr);
    EXPECT_EQ(registry->slot_count, 8) << "table and numbered storage remain";
    EXPECT_NE(registry->slots[3], nullptr);
}

TEST_F(Registry, FreeAllStopsWhenCallbackKeepsChainObject) {
    live(OBJECT_ANY);
    void* head = live(OBJECT_ANY);
    // This callback leaves the object on the chain, so the head never changes; registry_free_all
    // must stop after one call instead of looping on it.
    registry->free_callback = record_only;
    registry_free_all(registry);
    EXPECT_EQ(calls, std::vector<int64_t>{reinterpret_cast<int64_t>(head)});
    registry->free_callback = record_and_release;
}

TEST_F(Registry, ReleasingChainObjectsRelinksTheChain) {
    void* only = live(OBJECT_ANY);
    registry_release(registry, reinterpret_cast<int64_t>(only));
    EXPECT_EQ(registry->any_chain, nullptr);

    // The chain now reads d, c, b, a. Removing d and b leaves c, a, the order the callback log
    // must show.
    void* a = live(OBJECT_ANY);
    void* b = live(OBJECT_ANY);
    void* c = live(OBJECT_ANY);
    void* d = live(OBJECT_ANY);
    registry_release(registry, reinterpret_cast<int64_t>(d));  // the head
    registry_release(registry, reinterpret_cast<int64_t>(b));  // a middle one
    int64_t id = 0;
    registry->cursor = registry->slot_count;
    EXPECT_EQ(registry_next(registry, &id), c) << "the next one became the head";
    EXPECT_EQ(registry_get(registry, reinterpret_cast<int64_t>(a)), a);
    EXPECT_EQ(registry_get(registry, reinterpret_cast<int64_t>(b)), nullptr);

    registry_free_all(registry);
    const std::vector<int64_t> expected = {reinterpret_cast<int64_t>(c),
                                           reinterpret_cast<int64_t>(a)};
    EXPECT_EQ(calls, expected);
}

TEST_F(Registry, IdsThatNameNoObjectAreRejectedWithoutDereferencing) {
    void* chained = live(OBJECT_ANY);
    // An unmapped address: any read through it would crash the test.
    const int64_t bogus = 0x1000;
    // The word holds 1, as a live object's would, so the address can be rejected only because it
    // is not on the chain. Its value is checked afterwards to show that release did not clear it.
    uint64_t stack_word = 1;
    const int64_t foreign = reinterpret_cast<int64_t>(&stack_word);
    // With 8 slots the valid numbers are 0 to 7, so 8 is the first one past the table.
    for (int64_t id : {bogus, foreign, int64_t(8), int64_t(-5), OBJECT_ANY, INT64_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(registry_get(registry, id), nullptr);
        EXPECT_EQ(registry_find(registry, id), nullptr);
        registry_release(registry, id);
    }
    EXPECT_EQ(stack_word, 1u);
    EXPECT_EQ(registry_get(registry, reinterpret_cast<int64_t>(chained)), chained);
    EXPECT_EQ(registry_allocate(registry, -2), nullptr);
    // Adding the growth step to this number would overflow, so the request must fail with the
    // table unchanged.
    EXPECT_EQ(registry_allocate(registry, INT64_MAX), nullptr);
    EXPECT_EQ(registry->slot_count, 8);

    // registry_find accepts a chain address without looking at its first word.
    std::memset(chained, 0, ITEM);
    EXPECT_EQ(registry_get(registry, reinterpret_cast<int64_t>(chained)), nullptr);
    EXPECT_EQ(registry_find(registry, reinterpret_cast<int64_t>(chained)), chained);
}

TEST_F(Registry, ExhaustedMemoryLeavesRegistryUsable) {
    void* zero = live(0);

    // The index counts requests from zero, so 0 fails the next one. With false the failure strikes
    // once: the allocations at the end succeed without heap_fail_off.
    heap_fail_at(0, false);  // the slot table's growth
    EXPECT_EQ(registry_allocate(registry, 100), nullptr);
    EXPECT_EQ(registry->slot_count, 8);
    EXPECT_EQ(registry_get(registry, 0), zero) << "the old table is kept";

    // Request 0 grows the table to 100 + 8 = 108 slots and request 1, the object, fails. The
    // larger table stays, with slot 100 still null.
    heap_fail_at(1, false);  // the object after a successful growth
    EXPECT_EQ(registry_allocate(registry, 100), nullptr);
    EXPECT_EQ(registry->slot_count, 108);
    EXPECT_EQ(registry->slots[100], nullptr);
    EXPECT_EQ(registry_get(registry, 0), zero);

    heap_fail_at(0, false);
    void* head = registry->any_chain;
    EXPECT_EQ(registry_allocate(registry, OBJECT_ANY), nullptr);
    EXPECT_EQ(registry->any_chain, head);

    EXPECT_NE(live(100), nullptr);
    EXPECT_NE(live(OBJECT_ANY), nullptr);
}

TEST(RegistryCreate, RejectsBadSizesAndFailsCleanly) {
    EXPECT_EQ(registry_create(4, 8, nullptr), nullptr);
    EXPECT_EQ(registry_create(24, 0, nullptr), nullptr);
    // Creation makes two heap requests, so failing index 0 and then 1 covers both.
    for (int64_t failing : {0, 1}) {
        heap_fail_at(failing, false);
        EXPECT_EQ(registry_create(24, 8, nullptr), nullptr) << failing;
    }
    heap_fail_off();
}

TEST(RegistryCreate, RacingThreadsCreateOneRegistry) {
    // Whether the threads collide depends on timing, so the race is repeated; the go flag holds
    // them back until all eight have been created.
    for (int round = 0; round < 20; ++round) {
        ObjectRegistry* cell = nullptr;
        std::atomic<bool> go{false};
        const int64_t before = heap_request_count();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                registry_create_once(&cell, 40, 16, nullptr);
            });
        }
        go.store(true);
        for (auto& thread : threads) thread.join();
        ASSERT_NE(cell, nullptr);
        // Two requests for eight callers mean that the losing threads allocated nothing, not even
        // a registry they then threw away.
        EXPECT_EQ(heap_request_count() - before, 2) << "one record and one slot table";
        EXPECT_EQ(cell->item_size, 40);
        destroy(cell);
    }
}

}  // namespace
