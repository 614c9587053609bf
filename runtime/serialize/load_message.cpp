// The loader's messages: their wording's text, the paths of frames, the
// report they go into, and its order.
#include "runtime/serialize/detail/load_message.h"

#include <charconv>
#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/core/utf8.h"
#include "runtime/serialize/detail/load_state.h"
#include "runtime/serialize/schema.h"

namespace load_detail {

// Frees a text nobody took; take() clears the pointer, so a block handed over is not freed again
// here.
Utf8::~Utf8() { heap_free(bytes); }

// The caller owns the returned block and frees it with heap_free. A null result means an append
// ran out of memory: the partial text is dropped rather than handed out cut short.
char* Utf8::take() noexcept {
    char* out = failed ? nullptr : bytes;
    if (failed) heap_free(bytes);
    bytes = nullptr;
    length = capacity = 0;
    return out;
}

// After a failed growth each later append does nothing, so callers compose a whole message without
// checks and learn the outcome from take().
void Utf8::byte(char c) noexcept {
    if (failed) return;
    // Two bytes are needed, for the character and the terminator kept after it. With capacity 64,
    // length 62 still fits (bytes 62 and 63); at length 63 the block grows to 128.
    if (length + 2 > capacity) {
        int64_t grown = capacity < 64 ? 64 : capacity * 2;
        char* block = static_cast<char*>(heap_resize(bytes, static_cast<uint64_t>(grown)));
        if (!block) {
            failed = true;
            return;
        }
        bytes = block;
        capacity = grown;
    }
    bytes[length++] = c;
    bytes[length] = 0;
}

void Utf8::ascii(const char* s) noexcept {
    while (s && *s) byte(*s++);
}

// A negative n reads up to the terminating zero. Each byte is one code point, so 0xE9 goes out as
// two UTF-8 bytes; without the unsigned cast it could turn negative and become a huge code point.
void Utf8::latin1(const char* s, int64_t n) noexcept {
    for (int64_t i = 0; s && (n < 0 ? s[i] != 0 : i < n); ++i) code_point(static_cast<unsigned char>(s[i]));
}

void Utf8::number(int64_t v) noexcept {
    // The longest int64_t takes 20 characters with its sign. One place is held back because
    // to_chars writes no terminator.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits - 1, v);
    *r.ptr = 0;
    ascii(digits);
}

void Utf8::code_point(uint32_t cp) noexcept {
    unsigned char bytes[4];
    const int32_t n = utf8_put(cp, bytes);
    for (int32_t i = 0; i < n; ++i) byte(static_cast<char>(bytes[i]));
}

// Quotes, backslashes and control characters are escaped, so a name from the input cannot break
// the message: a line feed, 0x0A, becomes \x0a. A negative limit never equals n and so sets none.
void Utf8::text(const char16* s, int64_t most) noexcept {
    int64_t n = 0;
    for (; s && *s; ++s, ++n) {
        // Tested only when another character follows, so a text of exactly `most` characters gets
        // no dots. A surrogate pair counts as one.
        if (n == most) {
            ascii("...");
            return;
        }
        uint32_t u = *s;
        if (utf16_is_high_surrogate(u) && utf16_is_low_surrogate(s[1])) {
            code_point(utf16_pair(u, s[1]));
            ++s;
        } else if (u < 0x20 || u == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            ascii("\\x");
            byte(hex[u >> 4]);
            byte(hex[u & 15]);
        } else if (u == '"' || u == '\\') {
            byte('\\');
            byte(static_cast<char>(u));
        } else {
            code_point(u);
        }
    }
}

namespace {

bool before(LoadPlace a, LoadPlace b) noexcept {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

}  // namespace

// The report is nearly sorted (a missing member is found at its record's
// end but stands at its start), so a sorted run is checked for first.
void sort_messages(LoadMessage* m, int64_t n) noexcept {
    auto less = [](const LoadMessage& a, const LoadMessage& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    };
    // Ends at the first message that stands before its predecessor; everything below i is in
    // order, which the insertion sort relies on. Zero or one message returns at once.
    int64_t i = 1;
    while (i < n && !less(m[i], m[i - 1])) ++i;
    if (i >= n) return;
    auto* buffer = static_cast<LoadMessage*>(heap_alloc(static_cast<uint64_t>(n) * sizeof(LoadMessage)));
    if (!buffer) {
        // Insertion, for want of room to merge.
        for (; i < n; ++i) {
            LoadMessage x = m[i];
            int64_t j = i;
            for (; j > 0 && less(x, m[j - 1]); --j) m[j] = m[j - 1];
            m[j] = x;
        }
        return;
    }
    // Merges runs of 1, 2, 4 and so on. With n = 5 the last pass merges 0..4 with 4..5. On a tie
    // the left run goes first, so messages at the same place stay in the order they were reported.
    for (int64_t width = 1; width < n; width *= 2) {
        for (int64_t lo = 0; lo < n; lo += 2 * width) {
            int64_t mid = lo + width < n ? lo + width : n;
            int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t a = lo, b = mid, k = lo;
            while (a < mid && b < hi) buffer[k++] = less(m[b], m[a]) ? m[b++] : m[a++];
            while (a < mid) buffer[k++] = m[a++];
            while (b < hi) buffer[k++] = m[b++];
        }
        std::memcpy(m, buffer, static_cast<size_t>(n) * sizeof(LoadMessage));
    }
    heap_free(buffer);
}

namespace {

// Names are kept as offsets, since the block that holds them may move when it grows.
const char16* frame_name(const LoadSink& s, const LoadFrame& f) noexcept { return s.names + f.name_at; }

// The path of frame `at` from the top (with an unnamed CDATA node below it,
// and a member name appended).
void frame_path(const LoadSink& s, Utf8& out, int64_t at, bool cdata, const char* tail) noexcept {
    constexpr int64_t MOST = 64;
    // Only the last 64 nodes are written. For at = 99 without CDATA there are 100 nodes, so ".../"
    // is followed by frames 36 to 99; with CDATA its unnamed node takes one of the 64 and the
    // frames start at 37.
    int64_t nodes = at + 1 + (cdata ? 1 : 0);
    int64_t first = 0;
    if (nodes > MOST) {
        out.ascii(".../");
        first = nodes - MOST;
    }
    for (int64_t i = first; i <= at; ++i) {
        const LoadFrame& f = s.frames[i];
        const char16* name = frame_name(s, f);
        out.text(name, 256);
        // Entries are told apart by their key, or else by their position counted from 1. The top
        // frame has no siblings and gets neither.
        if (i > 0 && is_element(name)) {
            if (f.key_at >= 0) {
                out.ascii("[@key=\"");
                out.text(s.names + f.key_at);
                out.ascii("\"]");
            } else {
                out.byte('[');
                out.number(f.index);
                out.byte(']');
            }
        }
        // With CDATA the path ends in a slash, behind which the unnamed node stands.
        if (i < at || cdata) out.byte('/');
    }
    if (tail) {
        out.byte('/');
        const SchemaElementName name = schema_element_name(tail);
        out.latin1(name.start, static_cast<int64_t>(name.length));
    }
}

}  // namespace

LoadPlace value_place(const LoadFrame& f) noexcept {
    bool text = f.text_at.line != 0, cdata = f.cdata_at.line != 0;
    if (text && cdata) {
        // Event numbers: the choice is made once their places are known.
        if (f.text_at.line < 0 && f.cdata_at.line < 0) return LoadPlace{f.text_at.line, f.cdata_at.line};
        return before(f.cdata_at, f.text_at) ? f.cdata_at : f.text_at;
    }
    if (text) return f.text_at;
    if (cdata) return f.cdata_at;
    return f.place;
}

void say(LoadSink& s, LoadSeverity severity, LoadProblem kind, LoadPlace place, int64_t at,
         Utf8& t, const char* tail, bool cdata) noexcept {
    char* text = t.take();
    // A length of -1 passes on that composing failed, so the message is counted as lost. problem()
    // copies the text, which is why it is freed here.
    s.problem(severity, kind, place, at, cdata, tail, text, text ? static_cast<int64_t>(std::strlen(text)) : -1);
    heap_free(text);
}

}  // namespace load_detail

using namespace load_detail;

void LoadSink::problem(LoadSeverity severity, LoadProblem kind, LoadPlace place, int64_t frame,
                       bool cdata, const char* tail, const char* text, int64_t n) noexcept {
    // Counted even without a report, because close() decides by this number whether the target
    // keeps what was loaded.
    if (severity == LOAD_ERROR) ++errors;
    if (!report) return;
    if (severity == LOAD_ERROR) {
        ++report->errors;
    } else {
        ++report->warnings;
    }
    LoadMessage m{severity, kind, place.line, place.column, nullptr, nullptr};
    Utf8 where;
    if (frame >= 0) {
        frame_path(*this, where, frame, cdata, tail);
    } else {
        where.byte(0);  // the load as a whole: the path ""
    }
    m.path = where.take();
    // n < 0: the text could not be composed.
    m.text = n < 0 ? nullptr : static_cast<char*>(heap_alloc(static_cast<uint64_t>(n) + 1));
    if (m.text) {
        std::memcpy(m.text, text, static_cast<size_t>(n));
        m.text[n] = 0;
    }
    if (m.path && m.text && report->count == report->capacity) {
        int32_t grown = report->capacity < 8 ? 8 : report->capacity * 2;
        void* block = heap_resize(report->messages, sizeof(LoadMessage) * static_cast<uint64_t>(grown));
        if (block) {
            report->messages = static_cast<LoadMessage*>(block);
            report->capacity = grown;
        }
    }
    // A message that cannot be stored still counts as an error or warning, and also as lost.
    // Otherwise the report takes over both blocks, and load_report_free releases them.
    if (!m.path || !m.text || report->count == report->capacity) {
        heap_free(m.path);
        heap_free(m.text);
        ++report->lost;
        return;
    }
    report->messages[report->count++] = m;
}

// The frame must still be open, as its place and path are read from it; report before calling
// pass_over().
void LoadSink::error_at(LoadProblem kind, int64_t frame, const char* text, int64_t n) noexcept {
    problem(LOAD_ERROR, kind, frames[frame].place, frame, false, nullptr, text, n);
}
void LoadSink::error_at(LoadProblem kind, int64_t frame, const char* text) noexcept {
    error_at(kind, frame, text, static_cast<int64_t>(std::strlen(text)));
}
void LoadSink::no_memory(int64_t frame) noexcept { error_at(LOAD_NO_MEMORY, frame, "out of memory"); }

// Needs no memory and no frame, so a failure that cannot be described still makes the load fail.
void LoadSink::lost_error() noexcept {
    ++errors;
    if (report) ++report->errors, ++report->lost;
}

void load_report_free(LoadReport* report) noexcept {
    if (!report) return;
    for (int32_t i = 0; i < report->count; ++i) {
        heap_free(report->messages[i].path);
        heap_free(report->messages[i].text);
    }
    heap_free(report->messages);
    *report = LoadReport{};
}
