// Text to value without a document: each TypeCode's text form, its
// blanks, its limits and the message of a text it refuses.
#include "runtime/serialize/detail/load_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/schema.h"

namespace {

using namespace load_detail;

// One row holds the text, type code and flag given to read_value and what must come back. A
// refused row is judged by kind and message alone. A stored row is also judged by integer or real,
// whichever fits the type, and the other stays 0.
struct Case {
    uint8_t type, flag;
    const char16* text;
    int32_t kind;         // 0: stored
    const char* message;  // for a refused text
    int64_t integer;      // stored, for an integer TypeCode or a bool
    double real;          // stored, for a float
};

TEST(LoadText, ScalarsByTheirTextForm) {
    const Case cases[] = {
        {TYPE_INT8, 0, u" -128\t", 0, "", -128, 0},
        {TYPE_INT8, 0, u"true", 0, "", 1, 0},
        {TYPE_INT8, 0, u"128", LOAD_RANGE, "\"128\" is out of range for a signed 8-bit integer", 0, 0},
        {TYPE_UINT8, 0, u"-1", LOAD_RANGE, "\"-1\" is out of range for an unsigned 8-bit integer", 0, 0},
        {TYPE_UINT8, 0, u"-0", 0, "", 0, 0},
        {TYPE_UINT8, TYPE_FLAG_BOOL, u" false ", 0, "", 0, 0},
        {TYPE_UINT8, TYPE_FLAG_BOOL, u"2", LOAD_MALFORMED, "\"2\" is not a boolean (0, 1, true or false)", 0, 0},
        {TYPE_INT16, 0, u"true", LOAD_MALFORMED, "\"true\" is not an integer", 0, 0},
        {TYPE_CHAR16, 0, u"65535", 0, "", 65535, 0},
        {TYPE_INT32, 0, u"1 2", LOAD_MALFORMED, "\"1 2\" is not an integer", 0, 0},
        {TYPE_INT64, 0, u"-9223372036854775808", 0, "", INT64_MIN, 0},
        {TYPE_INT64_B, 0, u"9223372036854775808", LOAD_RANGE,
         "\"9223372036854775808\" is out of range for a signed 64-bit integer", 0, 0},
        // Digits beyond any buffer are out of range, not malformed.
        {TYPE_INT32, 0, u"1000000000000000000000000000000000000000000000000000000000000000000000", LOAD_RANGE,
         "\"1000000000000000000000000000000000000000000000000000000000000000...\" is out of range for a "
         "signed 32-bit integer", 0, 0},
        {TYPE_FLOAT64, 0, u"+Infinity", 0, "", 0, HUGE_VAL},
        {TYPE_FLOAT64, 0, u"-Infinity", 0, "", 0, -HUGE_VAL},
        {TYPE_FLOAT64, 0, u" 1.5e3 ", 0, "", 0, 1500},
        {TYPE_FLOAT64, 0, u"inf", LOAD_MALFORMED, "\"inf\" is not a number", 0, 0},
        {TYPE_FLOAT64, 0, u"+-1", LOAD_MALFORMED, "\"+-1\" is not a number", 0, 0},
        {TYPE_FLOAT64, 0, u"1e999", LOAD_RANGE, "\"1e999\" is out of range for a 64-bit float", 0, 0},
        {TYPE_FLOAT32, 0, u"1e39", LOAD_RANGE, "\"1e39\" is out of range for a 32-bit float", 0, 0},
        {TYPE_FLOAT32, 0, u".25", 0, "", 0, 0.25},
    };
    for (const Case& c : cases) {
        // Each char16 unit is narrowed to a char for the trace, which works because the table's
        // texts are plain ASCII.
        SCOPED_TRACE(std::to_string(c.type) + " " + std::string(c.text, c.text + t16_length(c.text)));
        // The pattern shows whether read_value wrote: a refused text must leave the first byte at
        // 0xAA.
        unsigned char cell[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        Utf8 why;
        const int32_t kind = read_value(c.text, c.type, c.flag, 0, cell, why);
        EXPECT_EQ(kind, c.kind);
        // A stored text leaves no message, so take() may give null, which is compared as an empty
        // string. The buffer belongs to the caller once taken and goes back through heap_free.
        char* message = why.take();
        EXPECT_STREQ(message ? message : "", c.message);
        heap_free(message);
        if (c.kind != 0) {
            EXPECT_EQ(cell[0], 0xAA);  // a refused text leaves the value
            continue;
        }
        if (c.type == TYPE_FLOAT64) {
            EXPECT_EQ(load_unaligned<double>(cell), c.real);
        } else if (c.type == TYPE_FLOAT32) {
            // The expected double is narrowed first, so both sides have passed through the same
            // precision.
            EXPECT_EQ(load_unaligned<float>(cell), static_cast<float>(c.real));
        } else {
            const IntegerType* t = integer_type(c.type);
            ASSERT_NE(t, nullptr);
            int64_t v = 0;
            // The width picks the load, and for one and two bytes the type code also picks the
            // sign. The byte 0x80 is -128 as TYPE_INT8 but would be 128 unsigned, and 0xFFFF as
            // TYPE_CHAR16 must widen to 65535, not to -1.
            switch (t->bytes) {
                case 1: v = c.type == TYPE_INT8 ? load_unaligned<int8_t>(cell) : load_unaligned<uint8_t>(cell); break;
                case 2: v = c.type == TYPE_INT16 ? load_unaligned<int16_t>(cell) : load_unaligned<uint16_t>(cell); break;
                case 4: v = load_unaligned<int32_t>(cell); break;
                default: v = load_unaligned<int64_t>(cell); break;
            }
            EXPECT_EQ(v, c.integer);
        }
    }
}

TEST(LoadText, FixedTextsFillTheirRoomOrAreRefused) {
    char16 room[4];
    // With every byte at 0x55, the zeros found after "ab" can only come from the call.
    std::memset(room, 0x55, sizeof room);
    Utf8 why;
    // The room is given in bytes: 8 here, which is four char16 units. The text "ab" takes two of
    // them.
    EXPECT_EQ(read_value(u"ab", TYPE_FIXED_TEXT, 0, sizeof room, reinterpret_cast<unsigned char*>(room), why), 0);
    EXPECT_EQ(room[0], u'a');
    EXPECT_EQ(room[1], u'b');
    EXPECT_EQ(room[2], 0);  // the rest is zeroed
    EXPECT_EQ(room[3], 0);
    // Five units need 10 bytes and only 8 are there, so the text is refused, not cut. The message
    // counts characters, not bytes.
    EXPECT_EQ(read_value(u"abcde", TYPE_FIXED_TEXT, 0, sizeof room, reinterpret_cast<unsigned char*>(room), why),
              LOAD_RANGE);
    char* message = why.take();
    EXPECT_STREQ(message, "text of 5 characters does not fit in 4");
    heap_free(message);
    EXPECT_EQ(room[0], u'a');
}

}  // namespace
