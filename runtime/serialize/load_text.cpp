// Text to value: each scalar's text form read back.
#include "runtime/serialize/detail/load_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/containers/layout.h"
#include "runtime/core/packed.h"
#include "runtime/serialize/load.h"

namespace load_detail {

// A null pointer counts as blank, just as an empty text does. parse_integer relies on this to
// accept nothing but blanks behind a run of digits.
bool blank(const char16* s) noexcept {
    for (; s && *s; ++s)
        if (!is_xml_space(*s)) return false;
    return true;
}

namespace {

// Trims blanks and copies ASCII into `out` (terminated); false for a unit
// above ASCII or a text longer than `capacity` - 1.
bool trimmed_ascii(const char16* s, char* out, int64_t capacity) noexcept {
    while (*s && is_xml_space(*s)) ++s;
    // The length is taken after the leading blanks are skipped, so blanks at either end do not
    // count against `capacity`. A text made up of blanks alone gives an empty string and true,
    // which leaves the callers to refuse it.
    int64_t n = t16_length(s);
    while (n > 0 && is_xml_space(s[n - 1])) --n;
    if (n >= capacity) return false;
    for (int64_t i = 0; i < n; ++i) {
        if (s[i] >= 0x80) return false;
        out[i] = static_cast<char>(s[i]);
    }
    out[n] = 0;
    return true;
}

}  // namespace

// Bounds are inclusive, and `value` is written only when NUMBER_OK comes back. `low` is signed and
// `high` unsigned so that one routine can cover both the lowest signed and the highest unsigned
// limits. `s` must not be null.
NumberResult parse_integer(const char16* s, int64_t low, uint64_t high, bool boolean,
                           int64_t* value) noexcept {
    char ascii[64];
    if (!trimmed_ascii(s, ascii, sizeof ascii)) {
        // Long texts of digits are out of range, anything else is malformed.
        while (*s && is_xml_space(*s)) ++s;
        if (*s == u'-' || *s == u'+') ++s;
        bool digits = *s != 0;
        for (; *s && !is_xml_space(*s); ++s)
            if (*s < u'0' || *s > u'9') digits = false;
        // The scan stopped at the first blank, so the rest has to be blank too. Seventy digits
        // give NUMBER_RANGE, while seventy digits followed by a second word give NUMBER_MALFORMED.
        return digits && blank(s) ? NUMBER_RANGE : NUMBER_MALFORMED;
    }
    if (boolean && std::strcmp(ascii, "true") == 0) return *value = 1, NUMBER_OK;
    if (boolean && std::strcmp(ascii, "false") == 0) return *value = 0, NUMBER_OK;
    const char* at = ascii;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    if (*at < '0' || *at > '9') return NUMBER_MALFORMED;
    uint64_t magnitude = 0;
    // Overflow is only noted here and the loop runs on, because a bad character further along
    // takes precedence: twenty nines followed by "x" are malformed, not out of range.
    bool overflow = false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<uint64_t>(*at - '0'), &magnitude))
            overflow = true;
    }
    if (*at) return NUMBER_MALFORMED;
    if (overflow) return NUMBER_RANGE;
    if (negative) {
        // Adding 1 before negating keeps the lowest 64-bit value from overflowing. For a low of
        // -128 this is 127 + 1 = 128, so "-128" passes and "-129" does not. With a low of 0 the
        // limit is 0, and "-0" is still read as zero.
        uint64_t limit = low < 0 ? static_cast<uint64_t>(-(low + 1)) + 1 : 0;
        if (magnitude > limit) return NUMBER_RANGE;
        *value = magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude);
        return NUMBER_OK;
    }
    if (magnitude > high) return NUMBER_RANGE;
    *value = static_cast<int64_t>(magnitude);
    return NUMBER_OK;
}

// Takes decimal or exponent notation and the spellings of infinity and NaN compared below, which
// are case-sensitive. An empty text fails the test for a leading digit.
NumberResult parse_float(const char16* s, double* value) noexcept {
    char ascii[512];
    if (!trimmed_ascii(s, ascii, sizeof ascii)) return NUMBER_MALFORMED;
    if (std::strcmp(ascii, "+Infinity") == 0 || std::strcmp(ascii, "Infinity") == 0)
        return *value = HUGE_VAL, NUMBER_OK;
    if (std::strcmp(ascii, "-Infinity") == 0) return *value = -HUGE_VAL, NUMBER_OK;
    if (std::strcmp(ascii, "NaN") == 0) return *value = NAN, NUMBER_OK;
    const char* at = ascii;
    // from_chars does not accept a leading plus, so it is stepped over here. The next test then
    // has to refuse "+-5", which would otherwise be read as -5.
    if (*at == '+') ++at;
    if (at != ascii && *at == '-') return NUMBER_MALFORMED;
    // from_chars also reads "inf" and "nan"; only digits may start a number here.
    const char* digits = *at == '-' ? at + 1 : at;
    if (!((*digits >= '0' && *digits <= '9') || (*digits == '.' && digits[1] >= '0' && digits[1] <= '9')))
        return NUMBER_MALFORMED;
    const char* end = ascii + std::strlen(ascii);
    auto r = std::from_chars(at, end, *value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) return NUMBER_RANGE;
    // Stopping before the end means something trails the number, as in "1.5x" or "1 2".
    if (r.ec != std::errc() || r.ptr != end) return NUMBER_MALFORMED;
    return NUMBER_OK;
}

namespace {

// Each row gives the type code, its inclusive limits, its width in bytes and the words used in a
// range message. The width also steers read_value: it picks the store, and a width of 1 lets
// "true" and "false" through as 1 and 0.
constexpr IntegerType integer_types[] = {
    {TYPE_INT8, INT8_MIN, INT8_MAX, 1, "a signed 8-bit integer"},
    {TYPE_UINT8, 0, UINT8_MAX, 1, "an unsigned 8-bit integer"},
    {TYPE_INT16, INT16_MIN, INT16_MAX, 2, "a signed 16-bit integer"},
    {TYPE_UINT16, 0, UINT16_MAX, 2, "an unsigned 16-bit integer"},
    {TYPE_CHAR16, 0, UINT16_MAX, 2, "a character code"},
    {TYPE_INT32, INT32_MIN, INT32_MAX, 4, "a signed 32-bit integer"},
    {TYPE_INT64, INT64_MIN, INT64_MAX, 8, "a signed 64-bit integer"},
    {TYPE_INT64_B, INT64_MIN, INT64_MAX, 8, "a signed 64-bit integer"},
};

}  // namespace

const IntegerType* integer_type(uint8_t type) noexcept {
    for (const IntegerType& t : integer_types)
        if (t.type == type) return &t;
    return nullptr;
}

// Gives the bytes a value takes in storage. `text_size` matters for fixed text alone and is passed
// back as it is, and 0 means that the code has no scalar size here.
int64_t scalar_size(uint8_t type, int64_t text_size) noexcept {
    if (const IntegerType* t = integer_type(type)) return t->bytes;
    if (type == TYPE_FLOAT32) return 4;
    if (type == TYPE_FLOAT64 || type == TYPE_STRING) return 8;
    if (type == TYPE_FIXED_TEXT) return text_size;
    return 0;
}


bool has_text_form(uint8_t type) noexcept {
    return integer_type(type) || type == TYPE_STRING || type == TYPE_FIXED_TEXT ||
           type == TYPE_FLOAT32 || type == TYPE_FLOAT64;
}

namespace {

// A number that cannot be read: its text quoted, then why.
int32_t refused(Utf8& why, const char16* text, NumberResult r, const char* malformed, const char* range,
                const char* type_name) noexcept {
    why.byte('"');
    why.text(text);
    why.byte('"');
    why.ascii(r == NUMBER_MALFORMED ? malformed : range);
    if (r != NUMBER_MALFORMED) why.ascii(type_name);
    return r == NUMBER_MALFORMED ? LOAD_MALFORMED : LOAD_RANGE;
}

}  // namespace

// Returns 0 on success. On failure it returns a load code, adds the reason to `why` and leaves
// `address` untouched, since each branch finishes its tests before it stores. `address` may be
// unaligned.
int32_t read_value(const char16* text, uint8_t type, uint8_t flag, int64_t size,
                   unsigned char* address, Utf8& why) noexcept {
    if (type == TYPE_FIXED_TEXT) {
        // `size` is in bytes and a character takes two, so 20 bytes hold 10 characters. A text of
        // exactly 10 fits and is then stored without a terminator.
        int64_t units = size < 0 ? 0 : size / 2;
        int64_t length = t16_length(text);
        if (length > units) {
            why.ascii("text of ");
            why.number(length);
            why.ascii(" characters does not fit in ");
            why.number(units);
            return LOAD_RANGE;
        }
        // Clearing the whole field first means that a shorter text leaves no remains of the old
        // content behind it.
        std::memset(address, 0, static_cast<size_t>(size < 0 ? 0 : size));
        std::memcpy(address, text, static_cast<size_t>(length) * sizeof(char16));
        return 0;
    }
    // The flag is tested before the type, so a boolean is held to its own four forms and written
    // as a single byte whatever integer code it carries.
    if (flag & TYPE_FLAG_BOOL) {
        // xs:boolean's four forms, blanks around them allowed.
        char word[8];
        const bool ok = trimmed_ascii(text, word, sizeof word);
        const bool one = ok && (std::strcmp(word, "1") == 0 || std::strcmp(word, "true") == 0);
        if (!one && !(ok && (std::strcmp(word, "0") == 0 || std::strcmp(word, "false") == 0)))
            return refused(why, text, NUMBER_MALFORMED, " is not a boolean (0, 1, true or false)", "", "");
        store_unaligned<uint8_t>(address, one ? 1 : 0);
        return 0;
    }
    if (const IntegerType* integer = integer_type(type)) {
        int64_t v = 0;
        NumberResult r = parse_integer(text, integer->low, integer->high, integer->bytes == 1, &v);
        if (r != NUMBER_OK) return refused(why, text, r, " is not an integer", " is out of range for ", integer->name);
        // The narrowing casts keep the low bytes, so unsigned types can share the signed stores:
        // 200 for an unsigned byte is stored as 0xC8.
        switch (integer->bytes) {
            case 1: store_unaligned<int8_t>(address, static_cast<int8_t>(v)); break;
            case 2: store_unaligned<int16_t>(address, static_cast<int16_t>(v)); break;
            case 4: store_unaligned<int32_t>(address, static_cast<int32_t>(v)); break;
            default: store_unaligned<int64_t>(address, v); break;
        }
        return 0;
    }
    double v = 0;
    NumberResult r = parse_float(text, &v);
    // The test comes before narrowing because converting a finite double beyond the float range is
    // undefined: 1e39 is refused here. isfinite lets a written infinity through.
    if (r == NUMBER_OK && type == TYPE_FLOAT32 && std::isfinite(v) && std::fabs(v) > FLT_MAX)
        r = NUMBER_RANGE;
    if (r != NUMBER_OK)
        return refused(why, text, r, " is not a number", " is out of range for ",
                       type == TYPE_FLOAT32 ? "a 32-bit float" : "a 64-bit float");
    if (type == TYPE_FLOAT32) {
        store_unaligned<float>(address, static_cast<float>(v));
    } else {
        store_unaligned<double>(address, v);
    }
    return 0;
}

}  // namespace load_detail
