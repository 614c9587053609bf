// The workspace producers on arbitrary inputs. The input is a list of
// operations, each rendering at a position at or below the top; after each
// one the text at the position must be terminated at the top, the top must
// not lie below the position, and the texts below the position must be
// unchanged, however the block grew, moved or shrank in between.
#include <charconv>
#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"

namespace {

// The workspace content from 0 to the top, as this target last saw it.
std::u16string shadow;

// Set while a producer runs with the heap made to fail: a reservation that
// needs a larger block then fails, and the producer leaves the empty text.
bool failing = false;

bool same(const std::u16string& got, const std::u16string& want) {
    return got == want || (failing && got.empty());
}

std::u16string text_at(int32_t at) {
    const StringWorkspace& ws = ws_state();
    CHECK(ws.top >= at);
    CHECK(ws.top + 2 <= ws.capacity + 10);  // the terminator lies inside the block
    const char16* p = ws_address(at);
    size_t units = static_cast<size_t>(ws.top - at) / 2;
    CHECK(p[units] == 0);
    return std::u16string(p, units);
}

// After a producer at `at`: what lies below is untouched, the text is
// terminated at the top; the shadow then takes the new text.
std::u16string settle(int32_t at) {
    CHECK(std::u16string(ws_address(0), at / 2) == shadow.substr(0, at / 2));
    std::u16string text = text_at(at);
    shadow.resize(at / 2);
    shadow += text;
    return text;
}

std::u16string widen(const char* s) {
    std::u16string out;
    while (*s) out += char16(static_cast<unsigned char>(*s++));
    return out;
}

// The fixed-point text of a double: `precision` decimals (ten for -1, with
// trailing zeros and a bare point removed). Made with std::to_chars, which
// knows no locale and shares nothing with the C library's printf.
std::u16string expected_double(int32_t precision, double x) {
    if (std::isnan(x)) return u"NaN";
    if (std::isinf(x)) return x > 0 ? u"+Infinity" : u"-Infinity";
    if (x == 0) x = 0;
    int32_t p = precision == -1 ? 10 : precision < 0 ? 0 : precision > 512 ? 512 : precision;
    static char buffer[1100];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, p);
    CHECK(r.ec == std::errc());
    std::string s(buffer, r.ptr);
    if (precision == -1 && s.back() == '0' && s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return widen(s.c_str());
}

// The form of a finite number's text: an optional minus, digits, and a
// point followed by digits, nothing else; read back, it is within half a
// unit of its last decimal of the value.
void check_number_form(const std::u16string& text, int32_t precision, double x) {
    if (!std::isfinite(x)) return;
    std::string s;
    for (char16 u : text) s += static_cast<char>(u < 128 ? u : '?');
    size_t i = s[0] == '-' ? 1 : 0, digits = 0, point = std::string::npos;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] == '.' && point == std::string::npos && digits > 0) point = k;
        else CHECK(s[k] >= '0' && s[k] <= '9');
        if (s[k] != '.') ++digits;
    }
    CHECK(digits > 0 && s.back() != '.');
    if (precision == -1) CHECK(point == std::string::npos || s.back() != '0');
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    CHECK(r.ec == std::errc() && r.ptr == s.data() + s.size());
    int32_t p = precision == -1 ? 10 : precision < 0 ? 0 : precision > 17 ? 17 : precision;
    CHECK(std::fabs(back - x) <= 0.5000001 * std::pow(10.0, -p) + std::fabs(x) * 1e-15);
}

}  // namespace

// One-time set-up, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A comma-decimal locale, when one is asked for: number texts must keep
    // their decimal point all the same.
    if (const char* name = getenv("FUZZ_COMMA_LOCALE")) {
        CHECK(setlocale(LC_ALL, name) != nullptr);
        CHECK(std::string(localeconv()->decimal_point) == ",");
    }
    ws_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    ws_set_position(0);
    shadow.clear();
    bool grown = false;  // one large text per input keeps runs fast

    while (in.size > 0) {
        uint8_t op = in.byte();
        // A position at or below the top, in even bytes.
        int32_t top = ws_position();
        int32_t back = (in.byte() % 4 == 0) ? 2 * (in.byte() % (top / 2 + 1)) : 0;
        int32_t at = top - back;
        if (op >= 0xF0 && op % 8 < 5) {
            heap_fail_at(0, true);
            failing = true;
        }
        switch (op % 8) {
        case 0: {
            int64_t v = static_cast<int64_t>(in.word());
            int_to_text(v, at);
            char expect[32] = {};
            std::to_chars(expect, expect + sizeof expect, v);
            CHECK(same(settle(at), widen(expect)));
            // the fixed-buffer forms
            char16 units[32];
            char16* end = i64_to_t16(units, v);
            CHECK(end == units && std::u16string(units) == widen(expect));
            char unsigned_text[32] = {};
            std::to_chars(unsigned_text, unsigned_text + sizeof unsigned_text, static_cast<uint64_t>(v));
            CHECK(u64_to_t16(units, static_cast<uint64_t>(v)) == units && std::u16string(units) == widen(unsigned_text));
            char small[16] = {}, small_expect[16] = {};
            i32_to_ascii(static_cast<int32_t>(v), small);
            std::to_chars(small_expect, small_expect + sizeof small_expect, static_cast<int32_t>(v));
            CHECK(std::strcmp(small, small_expect) == 0);
            break;
        }
        case 1: {
            uint64_t bits = in.word();
            double x;
            memcpy(&x, &bits, sizeof x);
            int32_t precision = static_cast<int8_t>(in.byte());
            if (precision == -128) precision = 600;
            if (precision == -1 && (op & 0x40)) double_to_text_default(at, x);
            else double_to_text(precision, at, x);
            std::u16string text = settle(at);
            CHECK(same(text, expected_double(precision, x)));
            if (!failing) check_number_form(text, precision, x);
            break;
        }
        case 2: {
            std::string bytes = in.bytes(64);
            t16_from_latin1_ws(bytes.c_str(), at);
            CHECK(same(settle(at), widen(bytes.c_str())));
            break;
        }
        case 3: {
            std::string bytes = in.bytes(64);
            // file names and other platform texts are UTF-8 too
            int32_t units = (op & 0x40) ? t16_from_native_ws(bytes.c_str(), at) : t16_from_utf8_ws(bytes.c_str(), at);
            heap_fail_off();  // for the reference copy below
            std::u16string text = settle(at);
            // Valid text counts its units with the terminator; what is kept
            // of invalid text is never more than the conversion produced.
            CHECK(static_cast<size_t>(units) >= text.size());
            char16* reference = t16_from_utf8_alloc(bytes.c_str());
            // (an overlong C0 80 decodes to a 0 unit inside the text)
            std::u16string shown = text.c_str();
            CHECK(shown == std::u16string(reference).substr(0, shown.size()));
            text_free(reference);
            break;
        }
        case 4: {
            // Appending always goes to the top, whatever `at` says.
            std::string bytes = in.bytes(32);
            std::u16string piece = widen(bytes.c_str());
            int32_t before = ws_position();
            int times = in.byte() % 8 == 0 ? 1 + in.byte() : 1;
            for (int i = 0; i < times; ++i) ws_append_text(piece.c_str());
            std::u16string expect;
            for (int i = 0; i < times; ++i) expect += piece;
            std::u16string got = settle(before);
            if (failing) {
                // the pieces that found room, whole
                CHECK(got.size() % (piece.empty() ? 1 : piece.size()) == 0 && expect.compare(0, got.size(), got) == 0);
            } else {
                CHECK(got == expect);
            }
            break;
        }
        case 5: {
            if (op & 0x40) {
                // the text from `at` to the top copied into a string
                // variable, which it replaces; the top goes back to `at`
                std::string bytes = in.bytes(40);
                t16_from_latin1_ws(bytes.c_str(), at);
                std::u16string text = settle(at);
                static StringVar variable;
                if (in.byte() & 1) t16_assign(&variable, u"old text");
                t16_assign_ws(&variable, at);
                CHECK(ws_position() == at);
                CHECK(variable.get() != nullptr && std::u16string(variable.get()) == text);
                shadow.resize(at / 2);
                t16_release(variable.get());
                variable = nullptr;
                break;
            }
            ws_append_text(nullptr);
            CHECK(settle(ws_position()).empty());
            break;
        }
        case 6: {
            // A large text makes the block grow past 1 MiB; the next small
            // reservation gives the memory back.
            if (op < 0xF0 && (op & 0x40)) {
                // a freed workspace comes back at the next reservation
                ws_free();
                shadow.clear();
                int_to_text(42, 0);
                CHECK(settle(0) == u"42");
                break;
            }
            // (rare: a megabyte per input would dominate the run time)
            if (grown || op < 0xF0 || in.byte() % 16 != 0) break;
            grown = true;
            int32_t units = 524288 + in.byte() * 256;
            ws_reserve(units, at);
            CHECK(ws_state().capacity > 1048576);
            char16* p = ws_address(at);
            for (int32_t i = 0; i < units; ++i) p[i] = char16('a' + i % 26);
            p[units] = 0;
            settle(at);
            int32_t back_to = 2 * (in.byte() % 64);
            if (back_to > at) back_to = at;
            ws_set_position(back_to);
            shadow.resize(back_to / 2);
            int_to_text(7, back_to);
            CHECK(settle(back_to) == u"7");
            CHECK(ws_state().capacity <= 1048576);
            break;
        }
        case 7: {
            // Nested pushes, past the stack's 100 entries: pops stay paired,
            // the saved ones answer their positions, the others the top.
            int depth = in.byte() % 128;
            int32_t saved[128];
            for (int i = 0; i < depth; ++i) {
                saved[i] = ws_position();
                ws_push();
                ws_append_text(u"p");
            }
            if (depth > 0) settle(saved[0]);
            for (int i = depth - 1; i >= 0; --i) {
                int32_t top_now = ws_position();
                const int32_t want = i < WS_STACK_ENTRIES ? saved[i] : top_now;
                CHECK(ws_peek() == want);
                // the forms that answer the position, or its address, and
                // that move the top there or leave it
                switch (i % 4) {
                case 0: CHECK(ws_pop_reset() == want && ws_position() == want); break;
                case 1: CHECK(ws_pop_reset_address() == ws_address(want) && ws_position() == want); break;
                case 2:
                    CHECK(ws_pop() == want && ws_position() == top_now);
                    ws_set_position(want);
                    break;
                default:
                    CHECK(ws_pop_address() == ws_address(want) && ws_position() == top_now);
                    ws_set_position(want);
                }
            }
            CHECK(ws_state().depth == 0);
            shadow.resize(ws_position() / 2);
            break;
        }
        }
        heap_fail_off();
        failing = false;
    }
    return 0;
}
