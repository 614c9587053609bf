/*
 * Checks a small cache keyed by address, where find returns the slot for a key and the caller
 * fills it in. With probing, keys that collide move on to free slots, and find answers null once
 * none is left. Direct mapped, the home slot is returned even if another key holds it.
 */
#include "runtime/core/address_cache.h"

#include <gtest/gtest.h>

namespace {

// Keys 8 bytes apart take neighbouring home slots; 8 * SLOTS apart, the
// same one.
alignas(64) const char TEXTS[8 * 8 * 3] = {};

TEST(AddressCache, ProbingKeepsEveryKeyUntilFullThenNone) {
    AddressCache<char, int, 4> cache{};
    const char* same_home[] = {TEXTS, TEXTS + 32, TEXTS + 64, TEXTS + 96, TEXTS + 128};
    for (int k = 0; k < 4; ++k) {
        auto* slot = cache.find(same_home[k]);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->key, nullptr);
        *slot = {same_home[k], k};
    }
    EXPECT_EQ(cache.find(same_home[4]), nullptr);  // full: not kept
    for (int k = 0; k < 4; ++k) {
        auto* slot = cache.find(same_home[k]);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->key, same_home[k]);
        EXPECT_EQ(slot->value, k);
    }
}

TEST(AddressCache, DirectMappedGivesTheHomeSlotToTheNewKey) {
    AddressCache<char, int, 4, 1> cache{};
    auto* first = cache.find(TEXTS);
    *first = {TEXTS, 1};
    auto* next = cache.find(TEXTS + 8);
    EXPECT_NE(next, first);
    EXPECT_EQ(next->key, nullptr);
    auto* rival = cache.find(TEXTS + 32);  // the same home as TEXTS
    EXPECT_EQ(rival, first);
    // The slot still carries the old key, so a caller has to compare it before using the value.
    EXPECT_NE(rival->key, TEXTS + 32);
}

}  // namespace
