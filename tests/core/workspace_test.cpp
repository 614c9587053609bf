#include "runtime/core/workspace.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/core/sized_block.h"
#include "support/heap_probe.h"

namespace {

using Units = std::u16string;

// Every test starts from a fresh workspace with an empty position stack.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws_init();
        while (ws_state().depth > 0) ws_pop();
    }
    void TearDown() override {
        heap_fail_off();
        ws_free();
    }
    static Units text_at(int32_t at) { return Units(ws_address(at)); }
    // Renders something at a non-zero, even position.
    static int32_t prefix() {
        ws_append_text(u"pre");
        return ws_position();
    }
};

TEST_F(WorkspaceTest, ReservationGrowsAndShrinks) {
    EXPECT_EQ(ws_state().capacity, 16);
    EXPECT_EQ(ws_state().top, 0);
    EXPECT_HEAP_BLOCK_SIZE(ws_state().base, 16);

    // need 10 stays below capacity - 4
    EXPECT_EQ(ws_reserve(5, 0), ws_address(0));
    EXPECT_EQ(ws_state().capacity, 16);
    EXPECT_EQ(ws_position(), 10);

    ws_set_position(0);
    ws_reserve(6, 0);
    EXPECT_EQ(ws_state().capacity, 16396);
    EXPECT_HEAP_BLOCK_SIZE(ws_state().base, 16406);
    EXPECT_EQ(ws_position(), 12);

    // The need is measured from the top, not from `at`.
    ws_set_position(16000);
    ws_reserve(200, 0);
    EXPECT_EQ(ws_state().capacity, 16400 + 16384);
    EXPECT_EQ(ws_position(), 400);

    ws_set_position(0);
    ws_reserve(600000, 0);
    const int64_t large = 1200000 + 16384;
    EXPECT_EQ(ws_state().capacity, large);
    ws_address(0)[0] = u'k';

    // Above 1 MiB: a need above it shrinks to the need, a small one to 1 MiB.
    ws_set_position(0);
    ws_reserve(550000, 0);
    EXPECT_EQ(ws_state().capacity, 1100000);
    ws_set_position(0);
    ws_reserve(50, 0);
    EXPECT_EQ(ws_state().capacity, 1048576);
    EXPECT_HEAP_BLOCK_SIZE(ws_state().base, 1048586);
    EXPECT_EQ(ws_address(0)[0], u'k');
    ws_reserve(50, 0);
    EXPECT_EQ(ws_state().capacity, 1048576);  // at the limit: unchanged

    // A position above the top is measured from itself, so the room is there
    // (measured from the top, 120 bytes, the block would not grow).
    ws_reserve(10, 1048568);
    EXPECT_EQ(ws_state().capacity, 1048588 + 16384);
    EXPECT_EQ(ws_position(), 1048588);
    ws_address(1048568)[10] = 0;  // the terminator after the reserved units
}

TEST_F(WorkspaceTest, ReservationThatCannotGrowChangesNothing) {
    ws_append_text(u"kept");
    const StringWorkspace before = ws_state();

    heap_fail_at(0, true);
    EXPECT_EQ(ws_reserve(100, 8), nullptr);
    // Beyond the signed 32-bit positions: refused before any allocation.
    heap_fail_off();
    const int64_t requests = heap_request_count();
    EXPECT_EQ(ws_reserve(INT32_MAX / 2, 8), nullptr);
    EXPECT_EQ(ws_reserve(-1, 8), nullptr);
    EXPECT_EQ(heap_request_count(), requests);

    EXPECT_EQ(ws_state().base, before.base);
    EXPECT_EQ(ws_state().capacity, before.capacity);
    EXPECT_EQ(ws_state().top, before.top);
    EXPECT_EQ(text_at(0), u"kept");
}

TEST_F(WorkspaceTest, ProducersFailCleanlyWhenTheWorkspaceCannotGrow) {
    const int32_t at = prefix();
    heap_fail_at(0, true);
    struct Producer {
        const char* name;
        void (*run)(int32_t at);
    };
    const Producer producers[] = {
        {"int_to_text", [](int32_t p) { int_to_text(-42, p); }},
        {"double_to_text", [](int32_t p) { double_to_text_default(p, 2.5); }},
        {"from utf8", [](int32_t p) { EXPECT_EQ(t16_from_utf8_ws("long enough to grow", p), 0); }},
        {"from latin1", [](int32_t p) { t16_from_latin1_ws("long enough to grow", p); }},
    };
    for (const auto& producer : producers) {
        SCOPED_TRACE(producer.name);
        ws_address(at)[0] = u'z';
        producer.run(at);
        EXPECT_EQ(ws_position(), at);
        EXPECT_EQ(text_at(at), u"");
        EXPECT_EQ(text_at(0), u"pre");
    }
    ws_append_text(u"a text that needs more room than there is");
    EXPECT_EQ(ws_position(), at);
    EXPECT_EQ(text_at(0), u"pre");
}

TEST_F(WorkspaceTest, WorksWithoutABlock) {
    ws_free();
    EXPECT_EQ(ws_address(0), nullptr);
    ws_truncate(0);     // nothing to store into
    ws_append_text(nullptr);
    int_to_text(7, 0);  // the reservation allocates a block
    EXPECT_EQ(text_at(0), u"7");

    ws_free();
    heap_fail_at(0, false);
    ws_init();  // no block: the next reservation tries again
    EXPECT_EQ(ws_state().base, nullptr);
    ws_append_text(u"ok");
    EXPECT_EQ(text_at(0), u"ok");
}

TEST_F(WorkspaceTest, PositionOperations) {
    ws_append_text(u"abcdef");
    EXPECT_EQ(ws_position(), 12);
    ws_release(2);
    EXPECT_EQ(ws_position(), 8);
    ws_truncate(4);
    EXPECT_EQ(ws_position(), 4);
    EXPECT_EQ(text_at(0), u"ab");
    ws_set_position(10);
    EXPECT_EQ(ws_position(), 10);
    EXPECT_EQ(ws_address(6), ws_address(0) + 3);
}

TEST_F(WorkspaceTest, PositionStack) {
    ws_set_position(2);
    ws_push();
    ws_set_position(6);
    ws_push();
    ws_set_position(10);
    EXPECT_EQ(ws_peek(), 6);
    EXPECT_EQ(ws_pop(), 6);
    EXPECT_EQ(ws_position(), 10);
    EXPECT_EQ(ws_pop_reset(), 2);
    EXPECT_EQ(ws_position(), 2);

    ws_set_position(4);
    ws_push();
    ws_set_position(8);
    EXPECT_EQ(ws_pop_address(), ws_address(4));
    EXPECT_EQ(ws_position(), 8);
    ws_push();
    ws_set_position(12);
    EXPECT_EQ(ws_pop_reset_address(), ws_address(8));
    EXPECT_EQ(ws_position(), 8);
    EXPECT_EQ(ws_state().depth, 0);
}

TEST_F(WorkspaceTest, PositionStackOverflowAndUnderflow) {
    // Pushes past 100 are counted, not saved, so later pops stay paired.
    for (int32_t i = 0; i < 102; ++i) {
        ws_set_position(2 * i);
        ws_push();
    }
    EXPECT_EQ(ws_state().depth, 102);
    ws_set_position(1000);
    EXPECT_EQ(ws_peek(), 1000);
    EXPECT_EQ(ws_pop(), 1000);
    EXPECT_EQ(ws_pop_reset(), 1000);
    for (int32_t i = 99; i >= 0; --i) ASSERT_EQ(ws_pop(), 2 * i);
    // An empty stack answers the top and stays empty.
    EXPECT_EQ(ws_pop(), 1000);
    EXPECT_EQ(ws_pop_reset(), 1000);
    EXPECT_EQ(ws_peek(), 1000);
    EXPECT_EQ(ws_state().depth, 0);
    EXPECT_EQ(ws_position(), 1000);
}

TEST_F(WorkspaceTest, IntegerTexts) {
    struct Case {
        int64_t value;
        Units text;
    };
    const Case cases[] = {
        {0, u"0"},
        {-1, u"-1"},
        {1234567, u"1234567"},
        {std::numeric_limits<int64_t>::max(), u"9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), u"-9223372036854775808"},
    };
    const int32_t at = prefix();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int_to_text(c.value, at);
        EXPECT_EQ(text_at(at), c.text);
        EXPECT_EQ(ws_position(), at + 2 * static_cast<int32_t>(c.text.size()));

        char16 buffer[24];
        EXPECT_EQ(i64_to_t16(buffer, c.value), buffer);
        EXPECT_EQ(Units(buffer), c.text);
    }
    char16 buffer[24];
    EXPECT_EQ(Units(u64_to_t16(buffer, std::numeric_limits<uint64_t>::max())), u"18446744073709551615");
    EXPECT_EQ(Units(u64_to_t16(buffer, 0)), u"0");

    char ascii[16];
    for (auto [value, text] : {std::pair{INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}, {0, "0"}}) {
        i32_to_ascii(value, ascii);
        EXPECT_STREQ(ascii, text);
    }
}

TEST_F(WorkspaceTest, FloatingTexts) {
    struct Case {
        int32_t precision;
        double value;
        Units text;
    };
    const double nan_with_payload = std::bit_cast<double>(0xFFF8000000001234ULL);
    const Case cases[] = {
        {-1, 1.5, u"1.5"},
        {-1, 2.0, u"2"},
        {-1, 100.0, u"100"},
        {-1, 0.1, u"0.1"},
        {-1, 1.0 / 3.0, u"0.3333333333"},
        {-1, -0.0, u"0"},
        {-1, 0.00000000001, u"0"},
        {-1, -0.00000000001, u"-0"},  // only an exact zero loses its sign
        {-1, -2.25, u"-2.25"},
        {2, 3.14159, u"3.14"},
        {2, 2.5, u"2.50"},  // trailing zeros stay with an explicit precision
        {0, 7.0, u"7"},
        {-5, 7.25, u"7"},
        {2, -0.0, u"0.00"},
        {-1, HUGE_VAL, u"+Infinity"},
        {-1, -HUGE_VAL, u"-Infinity"},
        {3, std::nan(""), u"NaN"},
        {-1, nan_with_payload, u"NaN"},
    };
    const int32_t at = prefix();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.precision) + " " + std::to_string(c.value));
        double_to_text(c.precision, at, c.value);
        EXPECT_EQ(text_at(at), c.text);
        EXPECT_EQ(ws_position(), at + 2 * static_cast<int32_t>(c.text.size()));
    }
    double_to_text_default(at, 0.25);
    EXPECT_EQ(text_at(at), u"0.25");

    // Precision above 512 is 512; the widest text fits the reserved room.
    double_to_text(600, at, -1e308);
    const Units widest = text_at(at);
    EXPECT_EQ(widest.size(), 1u + 309 + 1 + 512);
    EXPECT_EQ(widest.substr(0, 12), u"-10000000000");
    EXPECT_EQ(widest.substr(widest.size() - 3), u"000");
}

TEST_F(WorkspaceTest, FormatText) {
    EXPECT_EQ(format_text(nullptr, u"%lli", 12345LL), 5);
    EXPECT_EQ(format_text(nullptr, u"\u00E9%d", 7), 3);  // bytes of UTF-8

    char16 out[32];
    EXPECT_EQ(format_text(out, u"%lli", 12345LL), 5);
    EXPECT_EQ(Units(out), u"12345");
    EXPECT_EQ(format_text(out, u"\u00E9%d\u20AC", 7), 3);
    EXPECT_EQ(Units(out), u"\u00E97\u20AC");
    EXPECT_EQ(format_text(out, u""), 0);
    EXPECT_EQ(Units(out), u"");

    // The byte buffer is the second request: failing it leaves the
    // destination untouched.
    std::memcpy(out, u"keep", 10);
    heap_fail_at(1, false);
    EXPECT_EQ(format_text(out, u"%d", 99), 0);
    EXPECT_EQ(Units(out), u"keep");
}

TEST_F(WorkspaceTest, AssignFromTheWorkspace) {
    const int32_t p = prefix();
    ws_append_text(u"xyz");
    ASSERT_EQ(ws_position(), p + 6);
    StringVar variable{};
    variable = nullptr;
    t16_assign_ws(&variable, p);
    ASSERT_NE(variable.get(), nullptr);
    EXPECT_EQ(Units(variable.get()), u"xyz");
    EXPECT_HEAP_BLOCK_SIZE(variable.get(), 16);
    EXPECT_EQ(ws_position(), p);

    // Joining texts between a push and its pop.
    const int32_t before = ws_position();
    ws_push();
    ws_append_text(u"ab");
    ws_append_text(nullptr);  // stores a terminator, moves nothing
    ws_append_text(u"cd");
    t16_assign_ws(&variable, ws_pop());
    EXPECT_EQ(Units(variable.get()), u"abcd");
    EXPECT_EQ(ws_position(), before);

    // Nothing between `at` and the top: the empty text.
    t16_assign_ws(&variable, ws_position());
    EXPECT_EQ(Units(variable.get()), u"");

    // No memory: the variable keeps its text, the top still goes back.
    ws_append_text(u"lost");
    heap_fail_at(0, true);
    t16_assign_ws(&variable, p);
    EXPECT_EQ(Units(variable.get()), u"");
    EXPECT_EQ(ws_position(), p);
    heap_fail_off();
    t16_release(variable.get());
}

TEST_F(WorkspaceTest, AppendMayUseTheWorkspaceItself) {
    ws_append_text(u"abc");
    // Appending a text that lives in the block, while the block grows.
    for (int i = 0; i < 12; ++i) ws_append_text(ws_address(0));
    EXPECT_EQ(ws_position(), 2 * 3 * 4096);
    EXPECT_EQ(Units(ws_address(0)).size(), 3u * 4096);
}

TEST_F(WorkspaceTest, TextsFromBytes) {
    const int32_t at = prefix();
    EXPECT_EQ(Units(t16_from_latin1_ws("a\xE9", at)), u"a\u00E9");
    EXPECT_EQ(ws_position(), at + 4);
    EXPECT_EQ(Units(t16_from_latin1_ws(nullptr, at)), u"");
    EXPECT_EQ(ws_position(), at);

    struct Case {
        const char* name;
        const char* bytes;
        int32_t result;
        Units text;
    };
    const Case cases[] = {
        {"valid", "\xC3\xA9\xE2\x82\xAC", 3, u"\u00E9\u20AC"},
        {"null", nullptr, 1, u""},
        {"empty", "", 1, u""},
        // Invalid input keeps the units produced, terminated, top at the end.
        {"invalid first byte", "\x80", 1, u""},
        {"invalid later byte", "ab\x80" "c", 3, u"ab"},
        {"cut sequence", "ab\xF0\x9F", 3, u"ab"},
        {"sequence eats the terminator", "a\xE2\x82", 3, u"a\u0082"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t16_from_utf8_ws(c.bytes, at), c.result);
        EXPECT_EQ(text_at(at), c.text);
        EXPECT_EQ(ws_position(), at + 2 * static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(text_at(0).substr(0, 3), u"pre");
    }
    EXPECT_EQ(t16_from_native_ws("n\xC3\xA9", at), 3);
    EXPECT_EQ(text_at(at), u"n\u00E9");
}

}  // namespace
