#include "runtime/core/text16.h"

#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/core/utf8.h"

// T16_FOLD_PAGES and T16_FOLD_BLOCKS, declared in text16.h.
#include "runtime/core/case_fold_table.inc"

namespace {

// Bytes of the block behind a string variable holding `length` units.
inline uint64_t variable_block_bytes(int64_t length) noexcept {
    return 2 * static_cast<uint64_t>(length) + 10;
}

// Byte length of a NUL-terminated byte text, or -1 when it does not fit a
// signed 32-bit count together with its terminator.
int32_t byte_count(const char* bytes) noexcept {
    const size_t length = std::strlen(bytes);
    return length >= INT32_MAX ? -1 : static_cast<int32_t>(length);
}

int32_t unit_count(const char16* text) noexcept {
    const int64_t length = t16_length(text);
    return length >= INT32_MAX ? -1 : static_cast<int32_t>(length);
}

// --- encoding -------------------------------------------------------------

int32_t latin1_encode(const char16* source, int32_t count, char* destination, int32_t capacity) noexcept {
    if (destination == nullptr) {
        int32_t size = 0;
        for (int32_t i = 0; i < count; ++i) size += source[i] <= 0xFF;
        return size;
    }
    if (capacity <= 0 || count <= 0) return 0;
    int32_t written = 0;
    for (int32_t i = 0; i < count && written < capacity; ++i) {
        if (source[i] <= 0xFF) destination[written++] = static_cast<char>(source[i]);
    }
    return written;
}

// Sizes are counted in 64 bits: three bytes a unit pass the 32-bit range
// long before the unit count does. The size pass stops as soon as the size
// is past INT32_MAX (the caller refuses it); the write pass never passes its
// capacity, so its result always fits.
int64_t utf8_encode(const char16* source, int32_t count, char* destination, int32_t capacity) noexcept {
    const bool writing = destination != nullptr;
    if (writing && (count <= 0 || capacity <= 0)) return 0;
    int64_t size = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t cp = source[i];
        // ASCII first: most texts are nothing else. The pass ends as soon as
        // the capacity is reached, so here there is room for one byte.
        if (cp < 0x80) {
            if (writing) destination[size] = static_cast<char>(cp);
            ++size;
            if (writing ? size >= capacity : size > INT32_MAX) return size;
            continue;
        }
        // A high surrogate needs its low one; a low one on its own is
        // written as its code point.
        if (utf16_is_high_surrogate(cp)) {
            if (i + 1 == count) return size;  // a pair cut by the range end
            const uint32_t low = source[i + 1];
            if (!utf16_is_low_surrogate(low)) return writing ? 0 : size;
            cp = utf16_pair(cp, low);
            ++i;
        }
        unsigned char bytes[4];
        const int32_t length = utf8_put(cp, bytes);
        if (writing) {
            // A character that does not fit whole ends the pass before it.
            if (length > capacity - size) return size;
            std::memcpy(destination + size, bytes, static_cast<size_t>(length));
        }
        size += length;
        if (writing ? size >= capacity : size > INT32_MAX) return size;
    }
    return size;
}

// --- decoding -------------------------------------------------------------

int32_t latin1_decode(const char* source, int32_t count, char16* destination, int32_t capacity) noexcept {
    if (destination == nullptr) return count;
    if (count <= 0 || capacity <= 0) return 0;
    const int32_t n = count < capacity ? count : capacity;
    for (int32_t i = 0; i < n; ++i) destination[i] = static_cast<uint8_t>(source[i]);
    return n;
}

int32_t utf8_decode(const char* source, int32_t count, char16* destination, int32_t capacity) noexcept {
    const bool writing = destination != nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(source);
    int32_t units = 0;
    int32_t i = 0;
    while (i < count) {
        uint32_t value;
        const int32_t length = utf8_read_lenient(bytes + i, count - i, &value);
        if (length == UTF8_NO_LEAD) return writing ? 0 : units;
        if (length == UTF8_CUT) return units;
        const int32_t needed = value > 0xFFFF ? 2 : 1;
        if (writing) {
            if (capacity - units < needed) return units;
            if (needed == 1) {
                destination[units] = static_cast<char16>(value);
            } else {
                destination[units] = static_cast<char16>(0xD800 | ((value - 0x10000) >> 10));
                destination[units + 1] = static_cast<char16>(0xDC00 | ((value - 0x10000) & 0x3FF));
            }
        }
        units += needed;
        i += length;
    }
    return units;
}

// Texts converted to bytes: size pass, one block of size + 1 bytes, write
// pass, NUL at the end of what was written. Falls back to an empty text; a
// text whose count or size leaves the 32-bit range is refused (null).
char* encode_alloc(int32_t codepage, const char16* text) noexcept {
    if (text != nullptr) {
        const int32_t length = unit_count(text);
        if (length < 0) return nullptr;
        const int64_t size = codepage == CODEPAGE_UTF8
                                 ? utf8_encode(text, length + 1, nullptr, 0)
                                 : t16_to_multibyte(codepage, text, length + 1, nullptr, 0);
        if (size > INT32_MAX) return nullptr;
        if (size > 0) {
            auto* copy = static_cast<char*>(heap_alloc(static_cast<uint64_t>(size) + 1));
            if (copy != nullptr) {
                const int32_t written = t16_to_multibyte(codepage, text, length + 1, copy,
                                                         static_cast<int32_t>(size));
                copy[written] = '\0';
                return copy;
            }
        }
    }
    auto* empty = static_cast<char*>(heap_alloc(1));
    if (empty != nullptr) empty[0] = '\0';
    return empty;
}

char16* empty_text_alloc() noexcept {
    auto* empty = static_cast<char16*>(heap_alloc(sizeof(char16)));
    if (empty != nullptr) empty[0] = 0;
    return empty;
}

}  // namespace

// --- primitives -------------------------------------------------------------

int64_t t16_length(const char16* text) noexcept {
    if (text == nullptr) return 0;
    int64_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

char16* t16_copy(char16* destination, const char16* source) noexcept {
    int64_t i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++] != 0);
    return destination;
}

char16* t16_copy_bounded(char16* destination, const char16* source, uint64_t n) noexcept {
    uint64_t i = 0;
    for (; i < n && source[i] != 0; ++i) destination[i] = source[i];
    for (; i < n; ++i) destination[i] = 0;
    return destination;
}

int32_t t16_compare(const char16* a, const char16* b) noexcept {
    for (int64_t i = 0;; ++i) {
        const int32_t ua = static_cast<int16_t>(a[i]);
        const int32_t ub = static_cast<int16_t>(b[i]);
        if (ua != ub) return ua - ub;
        if (ua == 0) return 0;
    }
}

int32_t t16_compare_nocase(const char16* a, const char16* b) noexcept {
    // Units from 0x8000 up take part as negative numbers, as in t16_compare.
    const auto mapped = [](char16 unit) noexcept {
        return unit >= 0x8000 ? static_cast<int32_t>(static_cast<int16_t>(unit))
                              : static_cast<int32_t>(t16_fold_unit(unit));
    };
    for (int64_t i = 0;; ++i) {
        const int32_t la = mapped(a[i]);
        const int32_t lb = mapped(b[i]);
        if (la != lb) return la - lb;
        if (a[i] == 0) return 0;
    }
}

// --- string variables -------------------------------------------------------

void t16_copy_words(char16* destination, const char16* source, int32_t n) noexcept {
    if (n < 0) n = 0;
    // ceil(n / 2) words: for odd n one unit past the text travels along; the
    // terminator below overwrites it.
    std::memcpy(destination, source, static_cast<size_t>((n + 1) / 2) * 4);
    destination[n] = 0;
}

int64_t t16_assign(StringVar* variable, const char16* source) noexcept {
    if (variable == nullptr) return 0;
    char16* current = variable->get();
    if (source == nullptr) {
        heap_free(current);
        *variable = nullptr;
        return 2;
    }
    const int32_t length = unit_count(source);
    if (length < 0) return 0;
    const uint64_t bytes = variable_block_bytes(length);

    // A source inside the variable's own text would be freed or moved by
    // the reallocation: copy into a fresh block first.
    const auto at = reinterpret_cast<uintptr_t>(source);
    const auto from = reinterpret_cast<uintptr_t>(current);
    const bool aliased = current != nullptr && at >= from &&
                         at <= from + 2 * static_cast<uint64_t>(t16_length(current));
    auto* block = static_cast<char16*>(current == nullptr || aliased ? heap_alloc(bytes)
                                                                      : heap_resize(current, bytes));
    if (block == nullptr) return 0;  // the variable keeps its old text
    t16_copy_words(block, source, length);
    if (aliased) heap_free(current);
    *variable = block;
    return 2 * static_cast<int64_t>(length) + 2;
}

void t16_init_copy(StringVar* variable, const char16* source) noexcept {
    if (variable == nullptr || source == nullptr) return;
    const int32_t length = unit_count(source);
    char16* block = length < 0 ? nullptr : static_cast<char16*>(heap_alloc(variable_block_bytes(length)));
    if (block != nullptr) t16_copy_words(block, source, length);
    *variable = block;
}

void t16_release(const char16* text) noexcept { heap_free(const_cast<char16*>(text)); }

// --- conversions ------------------------------------------------------------

int32_t t16_to_multibyte(int32_t codepage, const char16* source, int32_t count, char* destination,
                         int32_t capacity) noexcept {
    if (source == nullptr) return 0;
    if (count == -1) {
        count = unit_count(source);
        if (count < 0) return 0;
        ++count;
    }
    if (count <= 0) return 0;
    if (codepage == CODEPAGE_UTF8) {
        const int64_t size = utf8_encode(source, count, destination, capacity);
        return size > INT32_MAX ? 0 : static_cast<int32_t>(size);
    }
    if (codepage == CODEPAGE_LATIN1) return latin1_encode(source, count, destination, capacity);
    return 0;
}

int32_t t16_from_multibyte(int32_t codepage, const char* source, int32_t count, char16* destination,
                           int32_t capacity) noexcept {
    if (source == nullptr) return 0;
    if (count == -1) {
        count = byte_count(source);
        if (count < 0) return 0;
        ++count;
    }
    if (count <= 0) return 0;
    if (codepage == CODEPAGE_UTF8) return utf8_decode(source, count, destination, capacity);
    if (codepage == CODEPAGE_LATIN1) return latin1_decode(source, count, destination, capacity);
    return 0;
}

char* t16_to_utf8_alloc(const char16* text) noexcept { return encode_alloc(CODEPAGE_UTF8, text); }

char* t16_to_latin1_alloc(const char16* text) noexcept { return encode_alloc(CODEPAGE_LATIN1, text); }

char16* t16_from_latin1_alloc(const char* bytes) noexcept {
    const int32_t count = bytes == nullptr ? 0 : byte_count(bytes);
    if (count < 0) return nullptr;
    if (count == 0) return empty_text_alloc();
    const int32_t size = t16_from_multibyte(CODEPAGE_LATIN1, bytes, count, nullptr, 0);
    auto* copy = static_cast<char16*>(heap_alloc((static_cast<uint64_t>(size) + 1) * sizeof(char16)));
    if (copy == nullptr) return empty_text_alloc();
    const int32_t written = t16_from_multibyte(CODEPAGE_LATIN1, bytes, count, copy, size);
    copy[written] = 0;
    return copy;
}

char16* t16_from_utf8_alloc(const char* bytes) noexcept {
    if (bytes == nullptr) bytes = "";
    const int32_t length = byte_count(bytes);
    if (length < 0) return nullptr;
    const int32_t size = t16_from_multibyte(CODEPAGE_UTF8, bytes, length + 1, nullptr, 0);
    if (size <= 0) return empty_text_alloc();
    // One unit more than the conversion needs, so a text whose conversion
    // stops before the terminator can still be terminated in its block.
    auto* copy = static_cast<char16*>(heap_alloc((static_cast<uint64_t>(size) + 1) * sizeof(char16)));
    if (copy == nullptr) return empty_text_alloc();
    // An invalid lead byte makes the write pass answer 0, but the units in
    // front of it are written all the same: they become the text.
    t16_from_multibyte(CODEPAGE_UTF8, bytes, length + 1, copy, size);
    copy[size] = 0;
    return copy;
}

char* t16_to_native(const char16* text) noexcept { return t16_to_utf8_alloc(text); }

void native_free(char* native) noexcept { text_free(native); }

void text_free(void* copy) noexcept { heap_free(copy); }

int32_t utf8_character_length(const char* bytes) noexcept {
    uint32_t cp;
    return utf8_read_strict(bytes, &cp);
}

bool utf8_is_valid(const char* text) noexcept {
    while (*text != 0) {
        const int32_t length = utf8_character_length(text);
        if (length == 0) return false;
        text += length;
    }
    return true;
}
