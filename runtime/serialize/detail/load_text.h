// Text to value: how the loader reads each scalar's text form, apart from
// any document (tests/serialize/load_text_test.cpp reads it by a table).
// Internal: not installed.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/char_class.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/detail/load_message.h"

namespace load_detail {

// Blank is XML's white space (is_xml_space): what numbers may have around
// them and elements between them.
// Whether a terminated text is blank throughout (null is).
bool blank(const char16* s) noexcept;
// Whether `n` units hold a unit that is not blank.
inline bool nonblank(const char16* s, int64_t n) noexcept {
    int64_t i = 0;
    // Indentation: four spaces at a time.
    constexpr uint64_t SPACES = 0x0020002000200020ull;
    for (uint64_t four; i + 4 <= n; i += 4) {
        std::memcpy(&four, s + i, 8);
        if (four != SPACES) break;
    }
    for (; i < n; ++i)
        if (!is_xml_space(s[i])) return true;
    return false;
}

enum NumberResult { NUMBER_OK, NUMBER_MALFORMED, NUMBER_RANGE };

// A decimal integer in [low, high]; `boolean` takes "true" and "false" too.
NumberResult parse_integer(const char16* s, int64_t low, uint64_t high, bool boolean,
                           int64_t* value) noexcept;
// A float as the number formatter writes it ("+Infinity", "-Infinity" and
// "NaN" included).
NumberResult parse_float(const char16* s, double* value) noexcept;

struct IntegerType {
    uint8_t type;
    int64_t low;
    uint64_t high;
    int32_t bytes;
    const char* name;
};
// The integer TypeCodes' ranges; null for another TypeCode.
const IntegerType* integer_type(uint8_t type) noexcept;

// Bytes of one scalar of this TypeCode in a record, 0 when it has no fixed size.
int64_t scalar_size(uint8_t type, int64_t text_size) noexcept;

// Whether a TypeCode has a text form the loader reads.
bool has_text_form(uint8_t type) noexcept;

// Reads the terminated text of a scalar that is no string into `address`
// (`size`: a fixed text's bytes; `flag` may hold TYPE_FLAG_BOOL). 0 when it
// was stored; else the problem (LOAD_MALFORMED or LOAD_RANGE), `why` its
// message, and `address` untouched.
int32_t read_value(const char16* text, uint8_t type, uint8_t flag, int64_t size,
                   unsigned char* address, Utf8& why) noexcept;

}  // namespace load_detail
