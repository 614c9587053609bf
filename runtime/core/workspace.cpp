#include "runtime/core/workspace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/core/sized_block.h"

namespace {

constinit StringWorkspace workspace{};
// Bytes the block really has: 16 for the first block, capacity + 10 after
// any growth or shrink, 0 while there is none. Every store checks it.
constinit int64_t block_bytes = 0;

constexpr int64_t GROWTH_STEP = 0x4000;
constexpr int64_t SHRINK_LIMIT = 0x100000;
constexpr int64_t SLACK_BYTES = 10;
constexpr int64_t INITIAL_BYTES = 16;
// Positions travel as signed 32-bit numbers: the block never outgrows them.
constexpr int64_t MAX_CAPACITY = INT32_MAX - SLACK_BYTES;

inline bool fits(int64_t at, int64_t bytes) noexcept {
    return workspace.base != nullptr && at >= 0 && at + bytes <= block_bytes;
}

inline char16* unit_at(int64_t at) noexcept {
    return reinterpret_cast<char16*>(workspace.base + at);
}

// Stores a terminator at `at` when the block has that unit.
void terminate_at(int64_t at) noexcept {
    if (fits(at, 2)) *unit_at(at) = 0;
}

bool resize_block(int64_t capacity) noexcept {
    void* moved = heap_resize(workspace.base, static_cast<uint64_t>(capacity + SLACK_BYTES));
    if (moved == nullptr) return false;
    workspace.base = static_cast<char*>(moved);
    workspace.capacity = capacity;
    block_bytes = capacity + SLACK_BYTES;
    return true;
}

int32_t pop_entry() noexcept {
    if (workspace.depth <= 0) return static_cast<int32_t>(workspace.top);
    --workspace.depth;
    // Entries pushed past the stack's end were counted, not saved.
    if (workspace.depth >= WS_STACK_ENTRIES) return static_cast<int32_t>(workspace.top);
    return static_cast<int32_t>(workspace.stack[workspace.depth]);
}

// Decimal digits of a magnitude, most significant first; returns the count.
int32_t decimal_digits(uint64_t magnitude, char* out) noexcept {
    char reversed[20];
    int32_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    for (int32_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

// Sign and digits of a signed value as bytes, without terminator.
int32_t signed_decimal(int64_t value, char* out) noexcept {
    int32_t n = 0;
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        out[n++] = '-';
        magnitude = 0 - magnitude;
    }
    return n + decimal_digits(magnitude, out + n);
}

char16* widen(const char* ascii, int32_t n, char16* destination) noexcept {
    for (int32_t i = 0; i < n; ++i) destination[i] = static_cast<char16>(ascii[i]);
    destination[n] = 0;
    return destination;
}

// A formatter under a locale with decimal commas wrote one.
void replace_first_comma(char16* text, int32_t length) noexcept {
    for (int32_t i = 0; i < length; ++i) {
        if (text[i] == u',') {
            text[i] = u'.';
            return;
        }
    }
}

// Drops the trailing zeros of a fraction, and its point if nothing is left
// of it; returns the new length. A text without a point keeps its zeros.
int32_t trim_zero_decimals(char16* text, int32_t length) noexcept {
    if (length == 0 || text[length - 1] != u'0') return length;
    bool has_point = false;
    for (int32_t i = 0; i < length && !has_point; ++i) has_point = text[i] == u'.';
    if (!has_point) return length;
    while (text[length - 1] == u'0') --length;  // stops at the point at the latest
    if (text[length - 1] == u'.') --length;
    text[length] = 0;
    return length;
}

// Units from `at` up to the top, cut to the block: the copy by words may
// read one unit past the text, so that unit must lie inside too.
int32_t units_up_to_top(int64_t at) noexcept {
    if (workspace.base == nullptr) return 0;
    const int64_t end = workspace.top < block_bytes - 2 ? workspace.top : block_bytes - 2;
    return end > at ? static_cast<int32_t>((end - at) / 2) : 0;
}

int32_t text_length32(const char16* text) noexcept {
    const int64_t length = t16_length(text);
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

}  // namespace

const StringWorkspace& ws_state() noexcept { return workspace; }

void ws_init() noexcept {
    heap_free(workspace.base);
    workspace.base = static_cast<char*>(heap_alloc(INITIAL_BYTES));
    workspace.top = 0;
    // Without a block every reservation tries to allocate one.
    workspace.capacity = workspace.base == nullptr ? 0 : INITIAL_BYTES;
    block_bytes = workspace.base == nullptr ? 0 : INITIAL_BYTES;
}

void ws_free() noexcept {
    heap_free(workspace.base);
    workspace.base = nullptr;
    workspace.capacity = 0;
    workspace.top = 0;
    block_bytes = 0;
}

char16* ws_reserve(int32_t n, int32_t at) noexcept {
    if (n < 0 || at < 0) return nullptr;
    // Measured from the top, or from `at` should a caller give one above it.
    const int64_t from = at > workspace.top ? at : workspace.top;
    const int64_t need = from + 2 * static_cast<int64_t>(n);
    if (need > INT32_MAX) return nullptr;
    if (workspace.base == nullptr || need >= workspace.capacity - 4) {
        if (need + GROWTH_STEP > MAX_CAPACITY || !resize_block(need + GROWTH_STEP)) return nullptr;
    } else if (workspace.capacity > SHRINK_LIMIT) {
        // A failed shrink keeps the larger block, which still has the room.
        resize_block(need > SHRINK_LIMIT ? need : SHRINK_LIMIT);
    }
    workspace.top = at + 2 * static_cast<int64_t>(n);
    return unit_at(at);
}

char16* ws_address(int32_t at) noexcept {
    return workspace.base == nullptr ? nullptr : unit_at(at);
}

int32_t ws_position() noexcept { return static_cast<int32_t>(workspace.top); }

void ws_set_position(int32_t position) noexcept { workspace.top = position < 0 ? 0 : position; }

void ws_release(int32_t n) noexcept {
    const int64_t top = workspace.top - 2 * static_cast<int64_t>(n);
    workspace.top = top < 0 ? 0 : top;
}

void ws_truncate(int32_t at) noexcept {
    if (at < 0) return;
    workspace.top = at;
    terminate_at(at);
}

void ws_push() noexcept {
    if (workspace.depth < WS_STACK_ENTRIES) workspace.stack[workspace.depth] = workspace.top;
    if (workspace.depth < INT32_MAX) ++workspace.depth;
}

int32_t ws_pop() noexcept { return pop_entry(); }

int32_t ws_pop_reset() noexcept {
    const int32_t position = pop_entry();
    workspace.top = position;
    return position;
}

char16* ws_pop_reset_address() noexcept { return ws_address(ws_pop_reset()); }

char16* ws_pop_address() noexcept { return ws_address(pop_entry()); }

int32_t ws_peek() noexcept {
    const int32_t depth = workspace.depth;
    if (depth <= 0 || depth > WS_STACK_ENTRIES) return static_cast<int32_t>(workspace.top);
    return static_cast<int32_t>(workspace.stack[depth - 1]);
}

// --- formatting -------------------------------------------------------------

int32_t format_text(char16* destination, const char16* format, ...) noexcept {
    char* utf8_format = t16_to_utf8_alloc(format);
    if (utf8_format == nullptr) return 0;
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, utf8_format, arguments);
    int32_t result = 0;
    if (length >= 0 && length < INT32_MAX) {
        if (destination == nullptr) {
            result = length;
        } else if (auto* bytes = static_cast<char*>(heap_alloc(static_cast<uint64_t>(length) + 1))) {
            std::vsnprintf(bytes, static_cast<size_t>(length) + 1, utf8_format, copy);
            const int32_t size = t16_from_multibyte(CODEPAGE_UTF8, bytes, length + 1, nullptr, 0);
            t16_from_multibyte(CODEPAGE_UTF8, bytes, length + 1, destination, 0x1FFFFFFF);
            // Output that is not valid UTF-8 keeps what was decoded before the
            // fault, terminated.
            if (size > 0 && destination[size - 1] == 0) {
                result = size - 1;
            } else {
                destination[size] = 0;
                result = size;
            }
            heap_free(bytes);
        }
    }
    va_end(copy);
    va_end(arguments);
    text_free(utf8_format);
    return result;
}

// --- numbers as text --------------------------------------------------------

void int_to_text(int64_t value, int32_t at) noexcept {
    char16* text = ws_reserve(64, at);
    if (text == nullptr) return ws_truncate(at);  // the empty text at `at`
    char digits[21];
    const int32_t length = signed_decimal(value, digits);
    widen(digits, length, text);
    ws_release(64 - length);
}

void double_to_text(int32_t precision, int32_t at, double value) noexcept {
    char16* text = ws_reserve(1024, at);
    if (text == nullptr) return ws_truncate(at);  // the empty text at `at`

    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const char* special = nullptr;
    if (bits == 0x7FF0000000000000ULL) {
        special = "+Infinity";
    } else if (bits == 0xFFF0000000000000ULL) {
        special = "-Infinity";
    } else if ((bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL) {
        special = "NaN";
    }
    if (special != nullptr) {
        const auto length = static_cast<int32_t>(std::strlen(special));
        widen(special, length, text);
        workspace.top = at + 2 * static_cast<int64_t>(length);
        return;
    }

    const char16* format = u"%.10f";
    char16 built[8] = {};  // "%.512f" at the widest
    if (precision != -1) {
        format_text(built, u"%%.%df", precision < 0 ? 0 : precision > 512 ? 512 : precision);
        format = built;
    }
    if (value == 0) value = 0.0;  // negative zero loses its sign

    text[0] = 0;  // a failed formatting leaves the empty text
    int32_t length = format_text(text, format, value);
    replace_first_comma(text, length);
    if (precision == -1) length = trim_zero_decimals(text, length);
    workspace.top = at + 2 * static_cast<int64_t>(length);
}

void double_to_text_default(int32_t at, double value) noexcept { double_to_text(-1, at, value); }

char16* i64_to_t16(char16* destination, int64_t value) noexcept {
    if (destination == nullptr) return nullptr;
    char digits[21];
    return widen(digits, signed_decimal(value, digits), destination);
}

char16* u64_to_t16(char16* destination, uint64_t value) noexcept {
    if (destination == nullptr) return nullptr;
    char digits[20];
    return widen(digits, decimal_digits(value, digits), destination);
}

void i32_to_ascii(int32_t value, char* destination) noexcept {
    if (destination == nullptr) return;
    destination[signed_decimal(value, destination)] = '\0';
}

// --- texts into and out of the workspace ------------------------------------

void t16_assign_ws(StringVar* variable, int32_t at) noexcept {
    if (at < 0) at = 0;
    const int32_t units = units_up_to_top(at);
    workspace.top = at;
    if (variable == nullptr) return;
    char16* current = variable->get();
    const uint64_t size = 2 * static_cast<uint64_t>(units) + 10;
    auto* block = static_cast<char16*>(current == nullptr ? heap_alloc(size) : heap_resize(current, size));
    if (block == nullptr) return;  // the variable keeps its old text
    if (units > 0) {
        t16_copy_words(block, unit_at(at), units);
    } else {
        block[0] = 0;
    }
    *variable = block;
}

char16* t16_from_latin1_ws(const char* bytes, int32_t at) noexcept {
    const size_t length = bytes == nullptr ? 0 : std::strlen(bytes);
    const int32_t n = length > INT32_MAX / 2 ? 0 : static_cast<int32_t>(length);
    char16* text = ws_reserve(n, at);
    if (text == nullptr) {
        ws_truncate(at);
        return fits(at, 2) ? unit_at(at) : nullptr;
    }
    if (n > 0) t16_from_multibyte(CODEPAGE_LATIN1, bytes, n, text, n);
    text[n] = 0;
    return text;
}

int32_t t16_from_utf8_ws(const char* bytes, int32_t at) noexcept {
    if (bytes == nullptr) bytes = "";
    const size_t length = std::strlen(bytes);
    // Bytes beyond a 32-bit count cannot be converted: refused as a
    // reservation that fails is.
    const int32_t count = length >= INT32_MAX ? 0 : static_cast<int32_t>(length) + 1;
    const int32_t n = t16_from_multibyte(CODEPAGE_UTF8, bytes, count, nullptr, 0);
    char16* text = count == 0 ? nullptr : ws_reserve(n > 0 ? n - 1 : 0, at);
    if (text == nullptr) {
        ws_truncate(at);
        return 0;
    }
    if (n <= 0) {
        text[0] = 0;
        return 1;
    }
    t16_from_multibyte(CODEPAGE_UTF8, bytes, count, text, n);
    if (text[n - 1] == 0) return n;
    // The conversion stopped before the terminator: keep every unit it
    // produced and terminate them. The reservation leaves at least the 10
    // bytes of slack beyond at + 2(n - 1), so the unit at n fits.
    text[n] = 0;
    workspace.top = at + 2 * static_cast<int64_t>(n);
    return n + 1;
}

int32_t t16_from_native_ws(const char* bytes, int32_t at) noexcept { return t16_from_utf8_ws(bytes, at); }

void ws_append_text(const char16* text) noexcept {
    const int32_t at = static_cast<int32_t>(workspace.top);
    if (text != nullptr) {
        const int32_t n = text_length32(text);
        // A text that lives in the workspace itself may move with the block.
        const auto address = reinterpret_cast<uintptr_t>(text);
        const auto base = reinterpret_cast<uintptr_t>(workspace.base);
        const bool inside = workspace.base != nullptr && address >= base &&
                            address < base + static_cast<uint64_t>(block_bytes);
        char16* room = ws_reserve(n, at);
        if (room != nullptr) {
            if (inside) {
                // Source and destination may touch: no word copy here.
                std::memmove(room, unit_at(static_cast<int64_t>(address - base)), 2 * static_cast<size_t>(n));
                room[n] = 0;
            } else {
                t16_copy_words(room, text, n);
            }
            return;
        }
    }
    // A null text, or one that found no room: the text so far stays
    // terminated and the top stays where it is.
    terminate_at(at);
}
