// Conversions of texts whose sizes pass the 32-bit range (several GiB of
// memory; run one at a time under the `large` label).
#include "runtime/core/text16.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(Text16Large, Utf8SizesBeyondThe32BitRangeAreRefused) {
    // Three bytes a unit: 1,431,655,766 units need 2^32 + 2 bytes, which a
    // 32-bit count would wrap to 2.
    constexpr int32_t UNITS = 1431655766;
    auto* text = static_cast<char16*>(std::malloc((static_cast<size_t>(UNITS) + 1) * 2));
    ASSERT_NE(text, nullptr);
    for (int64_t i = 0; i < UNITS; ++i) text[i] = 0x4E00;
    text[UNITS] = 0;

    struct Case {
        int32_t count;
        int32_t size;
    } cases[] = {
        {UNITS, 0},
        {715827882, 2147483646},  // the largest count whose size still fits
        {715827883, 0},           // 2147483649 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(t16_to_multibyte(CODEPAGE_UTF8, text, c.count, nullptr, 0), c.size);
    }

    // The write pass stays within its capacity whatever the count.
    char out[8];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(t16_to_multibyte(CODEPAGE_UTF8, text, UNITS, out, 6), 6);
    EXPECT_EQ(std::memcmp(out, "\xE4\xB8\x80\xE4\xB8\x80\x55\x55", 8), 0);

    // The whole text with its terminator (the count -1 of the copies): the
    // allocating copy refuses instead of passing off an empty text.
    EXPECT_EQ(t16_to_utf8_alloc(text), nullptr);
    std::free(text);
}

}  // namespace
