// UTF-8 and single-byte conversions in both directions. Every write pass
// goes into a block of exactly the capacity it is given, so ASan reports any
// write past it; results are compared with a small reference of the
// conversion rules kept here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "runtime/core/text16.h"

namespace {

enum class End { Whole, Stopped, Refused };  // Refused: the write pass answers 0

struct Decoded {
    std::u16string units;
    std::string pair_starts;  // 1 where a surrogate pair begins (an encoded
                              // surrogate value stays one unit of its own)
    End end = End::Whole;
};

Decoded reference_decode(const unsigned char* s, size_t count) {
    Decoded out;
    size_t i = 0;
    while (i < count) {
        unsigned b = s[i];
        uint32_t value;
        size_t more;
        if (b < 0x80) { value = b; more = 0; }
        else if (b < 0xC0 || b >= 0xF8) { out.end = End::Refused; return out; }
        else if (b < 0xE0) { value = b & 0x1F; more = 1; }
        else if (b < 0xF0) { value = b & 0x0F; more = 2; }
        else { value = b & 0x07; more = 3; }
        if (count - i - 1 < more) { out.end = End::Stopped; return out; }
        ++i;
        for (size_t k = 0; k < more; ++k) {
            unsigned c = s[i++];
            if ((c & 0xC0) != 0x80) break;  // consumed and lost
            value = value << 6 | (c & 0x3F);
        }
        if (value <= 0xFFFF) {
            out.units += char16(value);
            out.pair_starts += '\0';
        } else if (value <= 0x10FFFF) {
            out.units += char16(0xD800 | ((value - 0x10000) >> 10));
            out.units += char16(0xDC00 | ((value - 0x10000) & 0x3FF));
            out.pair_starts += "\1";
            out.pair_starts += '\0';
        } else {
            out.end = End::Stopped;
            return out;
        }
    }
    return out;
}

struct Encoded {
    std::string bytes;
    End end = End::Whole;
};

Encoded reference_encode(const char16* s, size_t count) {
    Encoded out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = s[i];
        if (u < 0x80) {
            out.bytes += char(u);
        } else if (u < 0x800) {
            out.bytes += char(0xC0 | (u >> 6));
            out.bytes += char(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == count) { out.end = End::Stopped; return out; }
            uint32_t low = s[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) { out.end = End::Refused; return out; }
            uint32_t cp = 0x10000 + ((u & 0x3FF) << 10 | (low & 0x3FF));
            out.bytes += char(0xF0 | (cp >> 18));
            out.bytes += char(0x80 | ((cp >> 12) & 0x3F));
            out.bytes += char(0x80 | ((cp >> 6) & 0x3F));
            out.bytes += char(0x80 | (cp & 0x3F));
            ++i;
        } else {
            out.bytes += char(0xE0 | (u >> 12));
            out.bytes += char(0x80 | ((u >> 6) & 0x3F));
            out.bytes += char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Length in bytes of the longest prefix of whole UTF-8 characters within cap.
size_t whole_bytes_within(const std::string& bytes, size_t cap) {
    size_t n = 0;
    while (n < bytes.size()) {
        unsigned lead = static_cast<unsigned char>(bytes[n]);
        size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (n + width > cap) break;
        n += width;
    }
    return n;
}

// Units of the longest prefix within cap that does not split a pair.
size_t whole_units_within(const Decoded& decoded, size_t cap) {
    size_t n = 0;
    while (n < decoded.units.size()) {
        size_t width = decoded.pair_starts[n] ? 2 : 1;
        if (n + width > cap) break;
        n += width;
    }
    return n;
}

void check_decode_utf8(const unsigned char* data, size_t size, size_t cut) {
    const char* source = reinterpret_cast<const char*>(data);
    Decoded want = reference_decode(data, size);
    int32_t count = static_cast<int32_t>(size);
    int32_t n = t16_from_multibyte(CODEPAGE_UTF8, source, count, nullptr, 0);
    CHECK(static_cast<size_t>(n) == want.units.size());

    char16* exact = static_cast<char16*>(malloc(sizeof(char16) * n));
    int32_t w = t16_from_multibyte(CODEPAGE_UTF8, source, count, exact, n);
    CHECK(w <= n);
    if (want.end == End::Refused) CHECK(w == 0 || w == n);
    else CHECK(w == n);
    CHECK(memcmp(exact, want.units.data(), sizeof(char16) * w) == 0);
    free(exact);

    // A capacity below the size: nothing past it, and what is written is a
    // prefix that never splits a pair.
    if (n > 0) {
        int32_t cap = static_cast<int32_t>(cut % n);
        char16* small = static_cast<char16*>(malloc(sizeof(char16) * cap));
        int32_t ws = t16_from_multibyte(CODEPAGE_UTF8, source, count, small, cap);
        CHECK(ws <= cap);
        if (want.end != End::Refused) CHECK(static_cast<size_t>(ws) == whole_units_within(want, cap));
        CHECK(memcmp(small, want.units.data(), sizeof(char16) * ws) == 0);
        free(small);
    }
}

void check_decode_alloc(const unsigned char* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the allocating copy reads up to the first NUL
    Decoded want = reference_decode(reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
    std::u16string expect = want.units.c_str();

    char16* copy = t16_from_utf8_alloc(text.c_str());
    CHECK(copy != nullptr);
    size_t len = 0;
    while (copy[len] != 0) ++len;  // ASan reports a missing terminator
    CHECK(std::u16string(copy, len) == expect);
    text_free(copy);

    // count -1 covers the terminator the same way
    int32_t n = t16_from_multibyte(CODEPAGE_UTF8, text.c_str(), -1, nullptr, 0);
    CHECK(static_cast<size_t>(n) == want.units.size());

    char16* latin = t16_from_latin1_alloc(text.c_str());
    CHECK(latin != nullptr);
    for (size_t i = 0; i <= text.size(); ++i)
        CHECK(latin[i] == static_cast<unsigned char>(text.c_str()[i]));
    text_free(latin);
}

void check_encode(int32_t codepage, const char16* units, size_t count, size_t cut) {
    Encoded want;
    if (codepage == CODEPAGE_UTF8) {
        want = reference_encode(units, count);
    } else {
        for (size_t i = 0; i < count; ++i)
            if (units[i] <= 0xFF) want.bytes += char(units[i]);
    }
    int32_t c = static_cast<int32_t>(count);
    int32_t n = t16_to_multibyte(codepage, units, c, nullptr, 0);
    CHECK(static_cast<size_t>(n) == want.bytes.size());

    char* exact = static_cast<char*>(malloc(n));
    int32_t w = t16_to_multibyte(codepage, units, c, exact, n);
    CHECK(w <= n);
    if (want.end == End::Refused) CHECK(w == 0 || w == n);
    else CHECK(w == n);
    CHECK(memcmp(exact, want.bytes.data(), w) == 0);
    free(exact);

    if (n > 0) {
        int32_t cap = static_cast<int32_t>(cut % n);
        char* small = static_cast<char*>(malloc(cap));
        int32_t ws = t16_to_multibyte(codepage, units, c, small, cap);
        CHECK(ws <= cap);
        if (codepage == CODEPAGE_UTF8 && want.end != End::Refused)
            CHECK(static_cast<size_t>(ws) == whole_bytes_within(want.bytes, cap));
        if (codepage == CODEPAGE_LATIN1) CHECK(ws == cap);
        CHECK(memcmp(small, want.bytes.data(), ws) == 0);
        free(small);
    }
}

void check_encode_alloc(const char16* units, size_t count) {
    std::u16string text(units, count);
    text = text.c_str();
    Encoded want = reference_encode(text.c_str(), text.size() + 1);
    // A surrogate pair broken before the terminator: the write pass, given
    // the size as capacity, fills it before it meets the break, so the text
    // in front of the break survives; answering 0 there would leave it empty.
    std::string expect = want.bytes.c_str();

    char* utf8 = t16_to_utf8_alloc(text.c_str());
    CHECK(utf8 != nullptr);
    // reading up to the NUL: ASan reports a missing one
    CHECK(expect == utf8 || (want.end == End::Refused && utf8[0] == 0));
    text_free(utf8);

    char* latin = t16_to_latin1_alloc(text.c_str());
    CHECK(latin != nullptr);
    std::string narrow;
    for (char16 u : text) if (u <= 0xFF) narrow += char(u);
    CHECK(narrow == latin);
    text_free(latin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t cut = data[0];
    ++data;
    --size;

    check_decode_utf8(data, size, cut);
    check_decode_alloc(data, size);

    // The same bytes as 16-bit units, lone surrogates and all.
    size_t count = size / 2;
    char16* units = static_cast<char16*>(malloc(sizeof(char16) * (count + 1)));
    memcpy(units, data, sizeof(char16) * count);
    units[count] = 0;
    check_encode(CODEPAGE_UTF8, units, count, cut);
    check_encode(CODEPAGE_LATIN1, units, count, cut);
    check_encode_alloc(units, count);

    // Copies: the whole text with its terminator into a block of exactly
    // that size; bounded to n units, padded with 0 units when shorter and
    // without a terminator when not. Comparisons against std's.
    {
        size_t length = 0;
        while (length < count && units[length]) ++length;
        CHECK(t16_length(units) == static_cast<int64_t>(length) && t16_length(nullptr) == 0);
        auto* copy = static_cast<char16*>(malloc(sizeof(char16) * (length + 1)));
        CHECK(t16_copy(copy, units) == copy && std::u16string(copy) == std::u16string(units, length));
        size_t n = cut % 24;
        auto* bounded = static_cast<char16*>(malloc(sizeof(char16) * (n + 1)));
        bounded[n] = 0x5A5A;
        t16_copy_bounded(bounded, units, n);
        for (size_t i = 0; i < n; ++i) CHECK(bounded[i] == (i < length ? units[i] : 0));
        CHECK(bounded[n] == 0x5A5A);
        // the sign of the comparison: units compared as signed 16-bit
        // numbers, so those from 0x8000 up sort below the terminator
        std::u16string a(units, length), b(copy);
        if (length > 0 && (cut & 1)) b[length / 2] = char16(b[length / 2] ^ (cut << 8 | 1));
        if (cut & 2) b.resize(b.size() / 2);
        int32_t got = t16_compare(a.c_str(), b.c_str());
        int want = 0;
        for (size_t i = 0;; ++i) {
            int32_t x = static_cast<int16_t>(a.c_str()[i]), y = static_cast<int16_t>(b.c_str()[i]);
            if (x != y) {
                want = x < y ? -1 : 1;
                break;
            }
            if (x == 0) break;
        }
        CHECK((got < 0) == (want < 0) && (got > 0) == (want > 0));
        free(bounded);
        free(copy);
    }

    // Unknown code pages convert nothing.
    CHECK(t16_to_multibyte(1252, units, static_cast<int32_t>(count), nullptr, 0) == 0);
    CHECK(t16_from_multibyte(1252, reinterpret_cast<const char*>(data), static_cast<int32_t>(size),
                             nullptr, 0) == 0);
    free(units);
    return 0;
}
