// UTF-16 text, string variables and code-page conversion.
//
// A Text16 is a sequence of char16 code units (platform byte order) ended by
// the unit 0; lengths count units. A string variable is an 8-byte cell that
// holds null (the empty text) or a Text16 in a plain heap block of its own of
// 2 x length + 10 bytes: the text, its terminator and 8 spare bytes, which
// keep the extra unit that t16_copy_words moves for odd lengths inside the
// block. The cell has alignment 1, so it may sit at any offset of a packed
// record and `t16_assign(&record.member, u"...")` needs no cast.
//
// Conversions run in two passes: a size pass with a null destination, then a
// write pass with exactly that capacity. Code pages: CODEPAGE_UTF8 (65001)
// and CODEPAGE_LATIN1 (0, byte value = code point); any other number gives 0.
// A null source converts to nothing (0).
//
// Outcomes chosen where inputs are odd or memory runs out:
// - The UTF-8 write pass never writes past its capacity: a character that
//   does not fit whole ends the pass before it.
// - t16_from_utf8_alloc of bytes that are not valid UTF-8 gives every unit
//   the conversion produced (the units before an invalid lead byte or an
//   unfinished sequence), terminated: its block has one unit to spare.
// - Byte and unit counts are computed in 64 bits. A conversion whose result
//   leaves the signed 32-bit range is refused: the size pass answers 0 and
//   nothing is written. The allocating copies refuse (null) a text whose
//   count or converted size leaves that range, rather than pass an empty
//   text off as its conversion.
// - Otherwise the allocating copies fall back to a new empty text when their
//   block cannot be had, and answer null only when even that allocation
//   fails.
// - t16_assign that cannot allocate or resize leaves the variable's old text
//   untouched and returns 0; a source inside the variable's own text is
//   copied to a fresh block before the old one is freed.
// - t16_init_copy that cannot allocate stores null (the empty text), so a
//   record copied byte for byte never shares the source's block.
// - t16_length of null is 0.
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/core/packed.h"
#include "runtime/core/utf8.h"

using char16 = char16_t;
using Text16 = char16*;

using StringVar = Packed<char16*>;
static_assert(sizeof(StringVar) == 8 && alignof(StringVar) == 1);

constexpr int32_t CODEPAGE_UTF8 = 65001;
constexpr int32_t CODEPAGE_LATIN1 = 0;

// Primitives.
int64_t t16_length(const char16* text) noexcept;
char16* t16_copy(char16* destination, const char16* source) noexcept;
char16* t16_copy_bounded(char16* destination, const char16* source, uint64_t n) noexcept;
int32_t t16_compare(const char16* a, const char16* b) noexcept;
int32_t t16_compare_nocase(const char16* a, const char16* b) noexcept;

// One unit as t16_compare_nocase folds it: the simple lower-case mapping
// that towlower gives under C.UTF-8 (Unicode's, as glibc 2.36 has it), read
// from a constant table, so a key means the same under every locale and on
// every machine; no locale is read or set. Units from 0x8000 up stay as
// they are. map_hash_nocase folds through it too, so keys that compare
// equal always hash alike. Folding keeps a text's length (one unit to one),
// and only the unit 0 folds to 0.
extern const uint8_t T16_FOLD_PAGES[256];       // page of 128 units -> block
extern const uint16_t T16_FOLD_BLOCKS[][128];   // what to add, modulo 2^16
inline uint32_t t16_fold_unit(char16 unit) noexcept {
    if (unit >= 0x8000) return unit;
    return static_cast<char16>(unit + T16_FOLD_BLOCKS[T16_FOLD_PAGES[unit >> 7]][unit & 127]);
}

// XML names. The ranges of XML 1.0 (5th edition) NameStartChar and NameChar,
// over units: a high surrogate followed by a low one is one character of
// #x10000-#xEFFFF, which both allow; a lone surrogate is no character.
// ':' counts only with `colon`: names this library writes are used without
// namespaces, and to a namespace-aware reader a colon makes a prefix that no
// declaration binds, so they refuse it; a parsed document's names (prefixed
// names, xmlns attributes) keep it. Units may be char (each byte one unit,
// 0..255, as schema names are taken) or char16. constexpr, so a description
// checks its literals at compile time with the same predicate.
namespace t16_detail {

struct UnitRange {
    uint32_t first, last;
};
inline constexpr UnitRange NAME_START_RANGES[] = {
    {'A', 'Z'},       {'_', '_'},       {'a', 'z'},       {0xC0, 0xD6},     {0xD8, 0xF6},
    {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F},
    {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};
inline constexpr UnitRange NAME_MORE_RANGES[] = {
    {'-', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
};

constexpr bool in_ranges(uint32_t c, const UnitRange* ranges, int n) noexcept {
    for (int i = 0; i < n; ++i)
        if (c >= ranges[i].first && c <= ranges[i].last) return true;
    return false;
}

}  // namespace t16_detail

constexpr bool t16_is_name_start_char(uint32_t c, bool colon = false) noexcept {
    using namespace t16_detail;
    return (colon && c == ':') ||
           in_ranges(c, NAME_START_RANGES, sizeof NAME_START_RANGES / sizeof NAME_START_RANGES[0]);
}

constexpr bool t16_is_name_char(uint32_t c, bool colon = false) noexcept {
    using namespace t16_detail;
    return t16_is_name_start_char(c, colon) ||
           in_ranges(c, NAME_MORE_RANGES, sizeof NAME_MORE_RANGES / sizeof NAME_MORE_RANGES[0]);
}

namespace t16_detail {

// ASCII units by the ranges above: 2 may start a name, 1 may follow, 0 neither.
struct AsciiNameTable {
    uint8_t kind[128];
};
constexpr AsciiNameTable make_ascii_name_table() noexcept {
    AsciiNameTable t{};
    for (uint32_t c = 0; c < 128; ++c)
        t.kind[c] = t16_is_name_start_char(c) ? 2 : t16_is_name_char(c) ? 1 : 0;
    return t;
}
inline constexpr AsciiNameTable ASCII_NAME_UNITS = make_ascii_name_table();

}  // namespace t16_detail

// Whether the n units at `name` are an XML Name (none is not).
template <class Unit>
constexpr bool t16_is_xml_name(const Unit* name, int64_t n, bool colon = false) noexcept {
    static_assert(sizeof(Unit) <= sizeof(char16), "units are bytes or 16-bit units");
    if (!name || n <= 0) return false;
    for (int64_t i = 0; i < n; ++i) {
        const bool first = i == 0;
        uint32_t c = static_cast<std::make_unsigned_t<Unit>>(name[i]);
        if (c < 128 && c != ':') {
            if (t16_detail::ASCII_NAME_UNITS.kind[c] <= (first ? 1 : 0)) return false;
            continue;
        }
        if (utf16_is_surrogate(c)) {
            const uint32_t low = i + 1 < n ? static_cast<std::make_unsigned_t<Unit>>(name[i + 1]) : 0;
            if (!utf16_is_high_surrogate(c) || !utf16_is_low_surrogate(low)) return false;
            c = utf16_pair(c, low);
            ++i;
        }
        if (!(first ? t16_is_name_start_char(c, colon) : t16_is_name_char(c, colon))) return false;
    }
    return true;
}

// String variables.
int64_t t16_assign(StringVar* variable, const char16* source) noexcept;
void t16_init_copy(StringVar* variable, const char16* source) noexcept;
void t16_release(const char16* text) noexcept;
void t16_copy_words(char16* destination, const char16* source, int32_t n) noexcept;

// Conversions. Counts are signed 32-bit; -1 means the whole text with its
// terminator. Capacities: bytes for the encoder, units for the decoder.
int32_t t16_to_multibyte(int32_t codepage, const char16* source, int32_t count, char* destination,
                         int32_t capacity) noexcept;
int32_t t16_from_multibyte(int32_t codepage, const char* source, int32_t count, char16* destination,
                           int32_t capacity) noexcept;

// Length in bytes of the well-formed UTF-8 character at `bytes` (1 to 4:
// shortest form, no surrogate, at most U+10FFFF), or 0 when the bytes there
// are not one (a terminator included).
int32_t utf8_character_length(const char* bytes) noexcept;
// Whether the whole NUL-terminated text is well-formed UTF-8: a path must
// be, since files are opened by their UTF-8 form.
bool utf8_is_valid(const char* text) noexcept;

// Allocating copies (plain heap, released with text_free).
char* t16_to_utf8_alloc(const char16* text) noexcept;
char* t16_to_latin1_alloc(const char16* text) noexcept;
char16* t16_from_latin1_alloc(const char* bytes) noexcept;
char16* t16_from_utf8_alloc(const char* bytes) noexcept;
char* t16_to_native(const char16* text) noexcept;
void native_free(char* native) noexcept;
void text_free(void* copy) noexcept;
