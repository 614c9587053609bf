#pragma once

// One character of UTF-8, both ways, and the UTF-16 surrogate tests. These
// are the units; what a whole text does with a lone surrogate, a cut pair or
// a bad byte is each caller's own rule, written at the caller.

#include <cstdint>

constexpr bool utf16_is_surrogate(uint32_t unit) noexcept { return (unit & 0xF800) == 0xD800; }
constexpr bool utf16_is_high_surrogate(uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool utf16_is_low_surrogate(uint32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
// The code point of a high and a low surrogate.
constexpr uint32_t utf16_pair(uint32_t high, uint32_t low) noexcept {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The UTF-8 bytes of code point `cp` (at most U+10FFFF) into out[0..3];
// answers how many (1 to 4). A surrogate code point is written in its three
// bytes: whether a text may hold one is the caller's rule.
inline int32_t utf8_put(uint32_t cp, unsigned char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// Strict reader: the length in bytes (1 to 4) of the well-formed character
// at `bytes` (shortest form, no surrogate, at most U+10FFFF), its code point
// in *cp; 0 when the bytes there are none (a terminator included: the bytes
// are NUL-terminated, and a NUL is never a continuation byte).
inline int32_t utf8_read_strict(const char* bytes, uint32_t* cp) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    if (b[0] == 0) return 0;
    if (b[0] < 0x80) {
        *cp = b[0];
        return 1;
    }
    int32_t length;
    uint32_t value;
    uint32_t least;  // the smallest value of that length: anything below is overlong
    if (b[0] >= 0xC2 && b[0] <= 0xDF) {
        length = 2, value = b[0] & 0x1Fu, least = 0x80;
    } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
        length = 3, value = b[0] & 0x0Fu, least = 0x800;
    } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
        length = 4, value = b[0] & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (int32_t i = 1; i < length; ++i) {
        if ((b[i] & 0xC0) != 0x80) return 0;
        value = value << 6 | (b[i] & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || utf16_is_surrogate(value)) return 0;
    *cp = value;
    return length;
}

// Lenient reader, for texts taken as they come: overlong forms and
// surrogate code points are read as their value, and a byte that is no
// continuation where one is due ends the character with the value so far
// (that byte consumed, the rest of the due bytes not). Of the `available`
// bytes at `b`: answers the bytes consumed with the code point in *cp;
// UTF8_NO_LEAD for a byte that starts no character (a continuation byte, or
// 0xF8 and up); UTF8_CUT for a character whose due bytes pass `available`
// or whose value passes U+10FFFF.
constexpr int32_t UTF8_NO_LEAD = 0;
constexpr int32_t UTF8_CUT = -1;
inline int32_t utf8_read_lenient(const unsigned char* b, int64_t available, uint32_t* cp) noexcept {
    const uint32_t lead = b[0];
    int32_t follow;
    uint32_t value;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    if (lead < 0xC0 || lead >= 0xF8) return UTF8_NO_LEAD;
    if (lead < 0xE0) {
        follow = 1, value = lead & 0x1F;
    } else if (lead < 0xF0) {
        follow = 2, value = lead & 0x0F;
    } else {
        follow = 3, value = lead & 0x07;
    }
    if (available - 1 < follow) return UTF8_CUT;
    int32_t next = 1;
    for (int32_t k = 0; k < follow; ++k) {
        const uint32_t byte = b[next++];
        if ((byte & 0xC0) != 0x80) break;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value > 0x10FFFF) return UTF8_CUT;
    *cp = value;
    return next;
}
