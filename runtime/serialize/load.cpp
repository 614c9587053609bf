#include "runtime/serialize/load.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load_events.h"
#include "runtime/xml/parser.h"

namespace {

// Containers that their creation left null.
constexpr char MAP_NOT_CREATED[] = "the map was not created (out of memory)";
constexpr char LIST_NOT_CREATED[] = "the list was not created (out of memory)";

// ---- a growable UTF-8 text (plain heap) ----------------------------------

struct Utf8 {
    char* bytes = nullptr;
    int64_t length = 0, capacity = 0;
    bool failed = false;

    ~Utf8() { heap_free(bytes); }
    char* take() noexcept {
        char* out = failed ? nullptr : bytes;
        if (failed) heap_free(bytes);
        bytes = nullptr;
        length = capacity = 0;
        return out;
    }
    void byte(char c) noexcept {
        if (failed) return;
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
    void ascii(const char* s) noexcept {
        while (s && *s) byte(*s++);
    }
    void number(int64_t v) noexcept {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits - 1, v);
        *r.ptr = 0;
        ascii(digits);
    }
    void code_point(uint32_t cp) noexcept {
        if (cp < 0x80) {
            byte(static_cast<char>(cp));
        } else if (cp < 0x800) {
            byte(static_cast<char>(0xC0 | (cp >> 6)));
            byte(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            byte(static_cast<char>(0xE0 | (cp >> 12)));
            byte(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            byte(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            byte(static_cast<char>(0xF0 | (cp >> 18)));
            byte(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            byte(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            byte(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // A text from the document: control characters, quotes and backslashes
    // escaped so a message stays one line; at most `most` units, then "...".
    void text(const char16* s, int64_t most = 64) noexcept {
        int64_t n = 0;
        for (; s && *s; ++s, ++n) {
            if (n == most) {
                ascii("...");
                return;
            }
            uint32_t u = *s;
            if (u >= 0xD800 && u < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
                code_point(0x10000 + ((u - 0xD800) << 10) + (s[1] - 0xDC00));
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
};

// ---- walking the document ---------------------------------------------------

bool is_blank(char16 u) { return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n'; }

bool blank(const char16* s) {
    for (; s && *s; ++s)
        if (!is_blank(*s)) return false;
    return true;
}


// ---- numbers -------------------------------------------------------------------

enum NumberResult { NUMBER_OK, NUMBER_MALFORMED, NUMBER_RANGE };

// Trims blanks and copies ASCII into `out` (terminated); false for a unit
// above ASCII or a text longer than `capacity` - 1.
bool trimmed_ascii(const char16* s, char* out, int64_t capacity) {
    while (*s && is_blank(*s)) ++s;
    int64_t n = t16_length(s);
    while (n > 0 && is_blank(s[n - 1])) --n;
    if (n >= capacity) return false;
    for (int64_t i = 0; i < n; ++i) {
        if (s[i] >= 0x80) return false;
        out[i] = static_cast<char>(s[i]);
    }
    out[n] = 0;
    return true;
}

NumberResult parse_integer(const char16* s, int64_t low, uint64_t high, bool boolean,
                           int64_t* value) {
    char ascii[64];
    if (!trimmed_ascii(s, ascii, sizeof ascii)) {
        // Long texts of digits are out of range, anything else is malformed.
        while (*s && is_blank(*s)) ++s;
        if (*s == u'-' || *s == u'+') ++s;
        bool digits = *s != 0;
        for (; *s && !is_blank(*s); ++s)
            if (*s < u'0' || *s > u'9') digits = false;
        return digits && blank(s) ? NUMBER_RANGE : NUMBER_MALFORMED;
    }
    if (boolean && std::strcmp(ascii, "true") == 0) return *value = 1, NUMBER_OK;
    if (boolean && std::strcmp(ascii, "false") == 0) return *value = 0, NUMBER_OK;
    const char* at = ascii;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    if (*at < '0' || *at > '9') return NUMBER_MALFORMED;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<uint64_t>(*at - '0'), &magnitude))
            overflow = true;
    }
    if (*at) return NUMBER_MALFORMED;
    if (overflow) return NUMBER_RANGE;
    if (negative) {
        uint64_t limit = low < 0 ? static_cast<uint64_t>(-(low + 1)) + 1 : 0;
        if (magnitude > limit) return NUMBER_RANGE;
        *value = magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude);
        return NUMBER_OK;
    }
    if (magnitude > high) return NUMBER_RANGE;
    *value = static_cast<int64_t>(magnitude);
    return NUMBER_OK;
}

NumberResult parse_float(const char16* s, double* value) {
    char ascii[512];
    if (!trimmed_ascii(s, ascii, sizeof ascii)) return NUMBER_MALFORMED;
    if (std::strcmp(ascii, "+Infinity") == 0 || std::strcmp(ascii, "Infinity") == 0)
        return *value = HUGE_VAL, NUMBER_OK;
    if (std::strcmp(ascii, "-Infinity") == 0) return *value = -HUGE_VAL, NUMBER_OK;
    if (std::strcmp(ascii, "NaN") == 0) return *value = NAN, NUMBER_OK;
    const char* at = ascii;
    if (*at == '+') ++at;
    if (at != ascii && *at == '-') return NUMBER_MALFORMED;
    // from_chars also reads "inf" and "nan"; only digits may start a number here.
    const char* digits = *at == '-' ? at + 1 : at;
    if (!((*digits >= '0' && *digits <= '9') || (*digits == '.' && digits[1] >= '0' && digits[1] <= '9')))
        return NUMBER_MALFORMED;
    const char* end = ascii + std::strlen(ascii);
    auto r = std::from_chars(at, end, *value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) return NUMBER_RANGE;
    if (r.ec != std::errc() || r.ptr != end) return NUMBER_MALFORMED;
    return NUMBER_OK;
}

struct IntegerType {
    uint8_t type;
    int64_t low;
    uint64_t high;
    int32_t bytes;
    const char* name;
};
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

const IntegerType* integer_type(uint8_t type) {
    for (const IntegerType& t : integer_types)
        if (t.type == type) return &t;
    return nullptr;
}

// Bytes of one scalar of this TypeCode in a record, 0 when it has no fixed size.
int64_t scalar_size(uint8_t type, int64_t text_size) {
    if (const IntegerType* t = integer_type(type)) return t->bytes;
    if (type == TYPE_FLOAT32) return 4;
    if (type == TYPE_FLOAT64 || type == TYPE_STRING) return 8;
    if (type == TYPE_FIXED_TEXT) return text_size;
    return 0;
}

}  // namespace

// ---- the loader's state ---------------------------------------------------------

struct LoadMember {
    const char* name;     // as the schema has it
    const char* element;  // the element name (schema_element_name)
    int32_t length;
    uint32_t hash;
    uint8_t kind, type, flag;
    int32_t offset, count, element_size, text_size;
    const RecordSchema* nested;
};

// A schema's members by element name, made once per load and schema.
struct LoadMemberTable {
    const RecordSchema* schema;
    LoadMember* members;
    int32_t count;
    int32_t* slots;  // member index + 1, 0 empty
    uint32_t mask;
    SchemaCheck storage;  // schema_check_storage's verdict
    bool sound;
};

enum FrameRole : uint8_t {
    ROLE_RECORD,     // members by schema
    ROLE_VALUE,      // a scalar's text
    ROLE_MAP,
    ROLE_LIST,
    ROLE_FIXED,       // a fixed array's elements
    ROLE_ARRAY,       // an array, recorded until its end
    ROLE_ARRAY_LOAD,  // an array's recorded content loaded again
    ROLE_NO_ARRAY,    // an array that does not exist at the top
};

struct LoadFrame {
    uint8_t role;
    bool checks_text;  // its own text and CDATA sections must be blank
    bool text_nonblank;
    bool dead;         // a value that held an element
    bool report_foreign;  // ROLE_ARRAY_LOAD: children not named "element" are reported
    LoadPlace place, text_at, cdata_at;
    int64_t name_at;  // in the names buffer
    int64_t key_at;   // in the names buffer, -1 without a key
    // Its xmlns:PREFIX declarations, in the names buffer after its name and
    // key: each a unit that is 1 for the XML Schema instance namespace, then
    // the prefix, terminated.
    int64_t bindings_at, bindings_end;
    int64_t index;    // among the parent's "element" children, from 1; 0 for another name
    int64_t elements;  // its own "element" children so far
    int64_t cdata_errors_from;
    unsigned char* address;
    const LoadMemberTable* members;
    uint64_t seen_small;  // which members were given (a heap block for a large schema)
    uint64_t* seen_big;
    uint8_t type, flag;
    int64_t size;
    const RecordSchema* nested;
    void* container;
    int64_t count, given;
    // ROLE_ARRAY: the recorded events. ROLE_ARRAY_LOAD: where the next
    // entry goes (null: passed over).
    unsigned char* events;
    int64_t events_length, events_capacity;
    unsigned char* slot;
};

struct KeySlot {
    MapElement* element;
    uint32_t hash;
    uint32_t stamp;  // live when it is the level's current stamp
};
struct TailSlot {
    MapElement* element;
    uint32_t stamp;
};

// What the maps open at one nesting level use; made once, reused by the
// next map at that level (a new stamp empties both tables).
struct LoadLevel {
    KeySlot* keys;
    uint32_t key_mask;
    int64_t key_count;
    TailSlot* tails;
    int64_t tail_capacity;
    int32_t tail_buckets;  // the map's bucket count the tails were kept for
    uint32_t stamp;
};

namespace {

// Grows a plain heap array to hold `need` items of `size` bytes; false when
// it cannot.
template <class T>
bool reserve(T** array, int64_t* capacity, int64_t need) noexcept {
    if (need <= *capacity) return true;
    int64_t grown = *capacity < 16 ? 16 : *capacity * 2;
    if (grown < need) grown = need;
    void* block = heap_resize(*array, static_cast<uint64_t>(grown) * sizeof(T));
    if (!block) return false;
    *array = static_cast<T*>(block);
    *capacity = grown;
    return true;
}

// Member names by their length and three of their units: no loop over the
// name (the lookup compares it anyway), and distinct enough for a schema.
template <class Unit>
uint32_t name_hash(const Unit* s, int64_t n) noexcept {
    auto unit = [&](int64_t i) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(s[i])); };
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u;
    if (n > 0) h ^= unit(0) ^ (unit(n - 1) << 8) ^ (unit(n / 2) << 16);
    h *= 0x85EBCA6Bu;
    return h ^ (h >> 15);
}

bool same_name(const LoadMember& m, const char16* element) noexcept {
    for (int32_t i = 0; i < m.length; ++i, ++element)
        if (*element != static_cast<unsigned char>(m.element[i])) return false;
    return *element == 0;
}

// A schema name as its element name (see LoadMember::element).
bool named_as(const char* schema_name, const char16* element) noexcept {
    const SchemaElementName name = schema_element_name(schema_name);
    if (!element) element = u"";
    for (uint64_t i = 0; i < name.length; ++i, ++element)
        if (*element != static_cast<unsigned char>(name.start[i])) return false;
    return *element == 0;
}

bool is_element(const char16* name) noexcept {
    return name && name[0] == u'e' && t16_compare(name, u"element") == 0;
}

const char16* attribute(const char16* const* attributes, const char16* name) noexcept {
    for (; attributes && attributes[0]; attributes += 2)
        if (t16_compare(attributes[0], name) == 0) return attributes[1];
    return nullptr;
}

bool nonblank(const char16* s, int64_t n) noexcept {
    for (int64_t i = 0; i < n; ++i)
        if (!is_blank(s[i])) return true;
    return false;
}

bool before(LoadPlace a, LoadPlace b) noexcept {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Messages in file order; equal places keep the order they were found in.
// The report is nearly sorted (a missing member is found at its record's
// end but stands at its start), so a sorted run is checked for first.
void sort_messages(LoadMessage* m, int64_t n) noexcept {
    auto less = [](const LoadMessage& a, const LoadMessage& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    };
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

// Recorded events of an array: a tag in two bytes, then the fields (8-byte
// numbers, read with memcpy; texts as a length and their units), so every
// text starts at an even offset and is read in place.
enum EventTag : uint8_t { EVENT_START = 1, EVENT_TEXT, EVENT_PLACE, EVENT_CDATA, EVENT_CDATA_END, EVENT_END };

struct EventReader {
    const unsigned char* at;
    const unsigned char* end;
    int64_t i64() noexcept {
        int64_t v;
        std::memcpy(&v, at, 8);
        at += 8;
        return v;
    }
    // A text recorded as its length and units; points into the record.
    const char16* text(int64_t* n) noexcept {
        *n = i64();
        const char16* s = reinterpret_cast<const char16*>(at);
        at += *n * 2;
        return s;
    }
};

}  // namespace

// ---- frames, paths and problems --------------------------------------------------

void LoadSink::push(const char16* name, const char16* key, int64_t index, LoadPlace place,
                    int64_t name_length) noexcept {
    const int64_t n = !name ? 0 : name_length >= 0 ? name_length : t16_length(name);
    const int64_t k = key ? t16_length(key) : 0;
    // Without a frame, or without its name (which every path below it
    // names), the element cannot be followed: it is passed over, an error
    // whose message is lost.
    if (!reserve(&frames, &frame_capacity, depth + 1) ||
        !reserve(&names, &names_capacity, names_length + n + k + 2)) {
        ++errors;
        if (report) ++report->errors, ++report->lost;
        skip = 1;
        return;
    }
    LoadFrame& f = frames[depth];
    std::memset(&f, 0, sizeof f);
    f.place = place;
    f.index = index;
    f.key_at = -1;
    f.name_at = names_length;
    f.cdata_errors_from = cdata_error_count;
    std::memcpy(names + names_length, name, static_cast<size_t>(n) * 2);
    names[names_length + n] = 0;
    names_length += n + 1;
    if (key) {
        f.key_at = names_length;
        std::memcpy(names + names_length, key, static_cast<size_t>(k) * 2);
        names[names_length + k] = 0;
        names_length += k + 1;
    }
    ++depth;
}

void LoadSink::pop() noexcept {
    LoadFrame& f = frames[depth - 1];
    heap_free(f.seen_big);
    heap_free(f.events);
    names_length = f.name_at;
    cdata_error_count = f.cdata_errors_from;
    --depth;
}

// The element just pushed is not loaded: it and what it holds are passed over.
void LoadSink::pass_over() noexcept {
    pop();
    skip = 1;
}

namespace {

const char16* frame_name(const LoadSink& s, const LoadFrame& f) noexcept { return s.names + f.name_at; }

// The path of frame `at` from the top (with an unnamed CDATA node below it,
// and a member name appended).
void frame_path(const LoadSink& s, Utf8& out, int64_t at, bool cdata, const char* tail) noexcept {
    constexpr int64_t MOST = 64;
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
        if (i < at || cdata) out.byte('/');
    }
    if (tail) {
        out.byte('/');
        const SchemaElementName name = schema_element_name(tail);
        for (uint64_t i = 0; i < name.length; ++i) out.byte(name.start[i]);
    }
}

// Where a frame's value starts: the first non-blank character of its own
// text or its first non-blank CDATA section, whichever comes first; its
// start tag when it has neither.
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

}  // namespace

void LoadSink::problem(LoadSeverity severity, LoadProblem kind, LoadPlace place, int64_t frame,
                       bool cdata, const char* tail, const char* text, int64_t n) noexcept {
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
    if (!m.path || !m.text || report->count == report->capacity) {
        heap_free(m.path);
        heap_free(m.text);
        ++report->lost;
        return;
    }
    report->messages[report->count++] = m;
}

void LoadSink::error_at(LoadProblem kind, int64_t frame, const char* text, int64_t n) noexcept {
    problem(LOAD_ERROR, kind, frames[frame].place, frame, false, nullptr, text, n);
}
void LoadSink::error_at(LoadProblem kind, int64_t frame, const char* text) noexcept {
    error_at(kind, frame, text, static_cast<int64_t>(std::strlen(text)));
}
void LoadSink::no_memory(int64_t frame) noexcept { error_at(LOAD_NO_MEMORY, frame, "out of memory"); }

namespace {

// A message about the frame at `at` whose text is `t`. A text that could
// not be composed loses the message (counted in `lost`), never leaves it
// without its text.
void say(LoadSink& s, LoadSeverity severity, LoadProblem kind, LoadPlace place, int64_t at,
         Utf8& t, const char* tail = nullptr, bool cdata = false) {
    char* text = t.take();
    s.problem(severity, kind, place, at, cdata, tail, text, text ? static_cast<int64_t>(std::strlen(text)) : -1);
    heap_free(text);
}

}  // namespace

// ---- schemas --------------------------------------------------------------------

const LoadMemberTable* LoadSink::members_of(const RecordSchema* schema) noexcept {
    for (int32_t i = 0; i < table_count; ++i)
        if (tables[i].schema == schema) return &tables[i];
    int64_t capacity = table_capacity;
    if (!reserve(&tables, &capacity, table_count + 1)) return nullptr;
    table_capacity = static_cast<int32_t>(capacity);
    SchemaCursor c;
    schema_begin(&c, nullptr, schema);
    int32_t count = 0;
    while (schema_next(&c)) ++count;
    uint32_t slots = 8;
    while (slots < 2u * static_cast<uint32_t>(count)) slots *= 2;
    LoadMemberTable t{schema, nullptr, count, nullptr, slots - 1, {}, false};
    t.sound = schema_check_storage(schema, &t.storage) != 0;
    t.members = static_cast<LoadMember*>(heap_alloc(sizeof(LoadMember) * static_cast<uint64_t>(count ? count : 1)));
    t.slots = static_cast<int32_t*>(heap_alloc_zeroed(sizeof(int32_t) * slots));
    if (!t.members || !t.slots) {
        heap_free(t.members);
        heap_free(t.slots);
        return nullptr;
    }
    schema_begin(&c, nullptr, schema);
    for (int32_t i = 0; schema_next(&c); ++i) {
        LoadMember& m = t.members[i];
        m.name = c.member_name;
        const SchemaElementName element = schema_element_name(c.member_name);
        m.element = element.start;
        const size_t n = element.length;
        m.length = static_cast<int32_t>(n);
        m.hash = name_hash(m.element, m.length);
        m.kind = c.kind;
        m.type = c.type;
        m.flag = c.flag | c.boolean;
        m.offset = c.offset;
        m.count = c.count;
        m.element_size = c.element_size;
        m.text_size = c.text_size;
        m.nested = c.nested;
        // Names are distinct in a sound schema (the storage check refuses
        // repeated ones), so each takes the first free slot.
        uint32_t at = m.hash & t.mask;
        while (t.slots[at] != 0) at = (at + 1) & t.mask;
        t.slots[at] = i + 1;
    }
    tables[table_count] = t;
    return &tables[table_count++];
}

namespace {

int32_t find_member(const LoadMemberTable* t, const char16* name, int64_t length) noexcept {
    uint32_t hash = name_hash(name, length);
    for (uint32_t at = hash & t->mask;; at = (at + 1) & t->mask) {
        int32_t i = t->slots[at];
        if (i == 0) return -1;
        const LoadMember& m = t->members[i - 1];
        if (m.hash == hash && same_name(m, name)) return i - 1;
    }
}

}  // namespace

// ---- schema checks ------------------------------------------------------------------

const SchemaCheck* LoadSink::storage_of(const RecordSchema* schema) noexcept {
    const LoadMemberTable* t = members_of(schema);
    return t ? &t->storage : nullptr;
}

void LoadSink::unsound(int64_t at, const SchemaCheck& check) noexcept {
    char line[512];
    schema_check_describe(&check, line, sizeof line);
    Utf8 t;
    t.ascii("the schema cannot serve this element: ");
    t.ascii(line);
    say(*this, LOAD_ERROR, LOAD_SCHEMA, frames[at].place, at, t);
}

// Whether `schema` describes the `size`-byte elements (made with `layout`)
// of the container of the top frame; else an error there.
bool LoadSink::serves(const RecordSchema* schema, int32_t value_type, uint64_t size,
                      const RecordLayout* layout) noexcept {
    const int64_t at = depth - 1;
    if (!schema) {
        if (value_type != TYPE_RECORD) return true;
        error_at(LOAD_SCHEMA, at, "the elements are records, and no schema for them is bound");
        return false;
    }
    const SchemaCheck* check = storage_of(schema);
    if (!check) return no_memory(at), false;
    if (check->fault != SCHEMA_SOUND) {
        unsound(at, *check);
        return false;
    }
    if (check->extent > 0 && static_cast<uint64_t>(check->extent) > size) {
        Utf8 t;
        t.ascii("the schema's members reach ");
        t.number(check->extent);
        t.ascii(" bytes into elements of ");
        t.number(static_cast<int64_t>(size));
        say(*this, LOAD_ERROR, LOAD_SCHEMA, frames[at].place, at, t);
        return false;
    }
    if (check->owns_data && !layout) {
        error_at(LOAD_SCHEMA, at,
                 "the elements hold strings or containers, and the container has no element layout");
        return false;
    }
    return true;
}

// ---- what each element becomes --------------------------------------------------

void LoadSink::begin_record(const RecordSchema* schema, unsigned char* record) noexcept {
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_RECORD;
    f.checks_text = true;
    f.address = record;
    f.members = members_of(schema);
    if (!f.members) return no_memory(depth - 1), pass_over();
    if (!f.members->sound) return unsound(depth - 1, f.members->storage), pass_over();
    if (f.members->count > 64) {
        f.seen_big = static_cast<uint64_t*>(heap_alloc_zeroed(8 * static_cast<uint64_t>((f.members->count + 63) / 64)));
        if (!f.seen_big) return no_memory(depth - 1), pass_over();
    }
}

// A scalar element's value, as insertion writes it for its TypeCode; one
// without a text form is passed over.
void LoadSink::begin_scalar(uint8_t type, int64_t size, unsigned char* address,
                            uint8_t flag) noexcept {
    bool known = integer_type(type) || type == TYPE_STRING || type == TYPE_FIXED_TEXT ||
                 type == TYPE_FLOAT32 || type == TYPE_FLOAT64;
    if (!known) return pass_over();
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_VALUE;
    f.type = type;
    f.flag = flag & TYPE_FLAG_BOOL;
    f.size = size;
    f.address = address;
    value_length = 0;
}

void LoadSink::begin_value(uint8_t type, uint8_t flag, int64_t size, const RecordSchema* nested,
                           unsigned char* address) noexcept {
    if (flag & TYPE_FLAG_POINTER) {
        const char t[] = "an address is not read back; the member keeps its value";
        problem(LOAD_WARNING, LOAD_NOT_READ, frames[depth - 1].place, depth - 1, false, nullptr, t,
                sizeof t - 1);
        return pass_over();
    }
    if (type == TYPE_RECORD) {
        if (nested) return begin_record(nested, address);
        error_at(LOAD_SCHEMA, depth - 1, "a record whose schema is not bound");
        return pass_over();
    }
    begin_scalar(type, size, address, flag);
}

// An entry of a map, list or array: a record when there is a schema.
void LoadSink::begin_entry(const RecordSchema* schema, uint8_t type, int64_t size,
                           unsigned char* address) noexcept {
    if (schema) return begin_record(schema, address);
    begin_scalar(type, size, address);
}

void LoadSink::begin_map(HashMap* map, const RecordSchema* schema) noexcept {
    if (!serves(schema, map->value_type, map->element_size, map->element_layout)) return pass_over();
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_MAP;
    f.checks_text = true;
    f.container = map;
    f.nested = schema;
    f.count = map->element_count;
    if (map_depth == level_count) {
        LoadLevel* grown = static_cast<LoadLevel*>(heap_resize(levels, sizeof(LoadLevel) * static_cast<uint64_t>(level_count + 1)));
        if (!grown) return no_memory(depth - 1), pass_over();
        levels = grown;
        std::memset(&levels[level_count], 0, sizeof(LoadLevel));
        ++level_count;
    }
    LoadLevel& level = levels[map_depth++];
    // A new stamp empties the level's tables; 0 is never a live stamp.
    if (++level.stamp == 0) {
        if (level.keys) std::memset(level.keys, 0, sizeof(KeySlot) * (level.key_mask + 1));
        if (level.tails) std::memset(level.tails, 0, sizeof(TailSlot) * static_cast<uint64_t>(level.tail_capacity));
        level.stamp = 1;
    }
    level.key_count = 0;
    level.tail_buckets = map->bucket_count;
    if (level.tail_capacity < map->bucket_count) {
        heap_free(level.tails);
        level.tails = static_cast<TailSlot*>(heap_alloc_zeroed(sizeof(TailSlot) * static_cast<uint64_t>(map->bucket_count)));
        level.tail_capacity = level.tails ? map->bucket_count : 0;
        if (!level.tails) {
            --map_depth;
            return no_memory(depth - 1), pass_over();
        }
    }
}

void LoadSink::begin_list(LinkedList* list, const RecordSchema* schema) noexcept {
    if (!serves(schema, list->value_type.get(), list_element_size(list), list->element_layout.get()))
        return pass_over();
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_LIST;
    f.checks_text = true;
    f.container = list;
    f.nested = schema;
}

void LoadSink::begin_array(unsigned char* cell, uint8_t type, const RecordSchema* schema) noexcept {
    void* data = load_unaligned<void*>(cell);
    if (!data && scalar_size(type, 0) <= 0) {
        error_at(LOAD_NO_MEMORY, depth - 1,
                 "the array was not created (out of memory) and its elements' size is unknown");
        return pass_over();
    }
    if (data) {
        const DynArray* header = array_header(data);
        if (!serves(schema, header->value_type.get(), header->element_size.get(), header->element_layout.get()))
            return pass_over();
    }
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_ARRAY;
    f.checks_text = true;
    f.address = cell;
    f.type = type;
    f.nested = schema;
    recording = true;
    record_depth = 0;
}

void LoadSink::begin_member(const LoadMember& m, unsigned char* record) noexcept {
    unsigned char* address = record + m.offset;
    LoadFrame& f = frames[depth - 1];
    if (m.kind != MEMBER_SCALAR && m.kind != MEMBER_FIXED_ARRAY && m.type == TYPE_RECORD && !m.nested) {
        error_at(LOAD_SCHEMA, depth - 1, "the elements are records, and no schema for them is bound");
        return pass_over();
    }
    switch (m.kind) {
        case MEMBER_FIXED_ARRAY:
            f.role = ROLE_FIXED;
            f.checks_text = true;
            f.address = address;
            f.type = m.type;
            f.flag = m.flag;
            f.size = m.text_size;
            f.nested = m.nested;
            f.count = m.count;
            f.given = m.element_size;  // the stride, until the end
            f.container = nullptr;
            return;
        case MEMBER_MAP: {
            HashMap* map = load_unaligned<HashMap*>(address);
            if (!map) return error_at(LOAD_NO_MEMORY, depth - 1, MAP_NOT_CREATED), pass_over();
            return begin_map(map, m.nested);
        }
        case MEMBER_LIST: {
            LinkedList* list = load_unaligned<LinkedList*>(address);
            if (!list) return error_at(LOAD_NO_MEMORY, depth - 1, LIST_NOT_CREATED), pass_over();
            return begin_list(list, m.nested);
        }
        case MEMBER_ARRAY:
            return begin_array(address, m.type, m.nested);
        default:
            return begin_value(m.type, m.flag, m.text_size, m.nested, address);
    }
}

// ---- map entries ------------------------------------------------------------------

namespace {

bool keys_equal(const HashMap* map, const MapElement* e, const char16* key) noexcept {
    return ((map->flags & MAP_NOCASE) ? t16_compare_nocase(e->key.text, key)
                                      : t16_compare(e->key.text, key)) == 0;
}

// Doubles a level's key table (or makes its first).
bool grow_keys(LoadLevel& level) noexcept {
    uint64_t old_slots = level.keys ? level.key_mask + 1ull : 0;
    uint64_t slots = old_slots ? old_slots * 2 : 16;
    auto* keys = static_cast<KeySlot*>(heap_alloc_zeroed(sizeof(KeySlot) * slots));
    if (!keys) return false;
    uint32_t mask = static_cast<uint32_t>(slots - 1);
    for (uint64_t i = 0; i < old_slots; ++i) {
        const KeySlot& k = level.keys[i];
        if (k.stamp != level.stamp) continue;
        uint32_t at = k.hash & mask;
        while (keys[at].stamp == level.stamp) at = (at + 1) & mask;
        keys[at] = k;
    }
    heap_free(level.keys);
    level.keys = keys;
    level.key_mask = mask;
    return true;
}

// The key table's hash of a text or integer key.
uint32_t key_slot_hash(const HashMap* map, const char16* key, int64_t number) noexcept {
    if (map->flags & MAP_INT_KEYS) {
        const uint64_t u = static_cast<uint64_t>(number);
        return map_hash_mixed(static_cast<uint32_t>((u ^ (u >> 32)) * 2654435761u));
    }
    return map_hash_mixed((map->flags & MAP_NOCASE) ? map_hash_nocase(key) : map_hash(key));
}

// Whether `e` is one of the entries this load put into the level's map.
bool loaded_here(const LoadLevel& level, const HashMap* map, MapElement* e) noexcept {
    if (!level.keys) return false;
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    const uint32_t hash = key_slot_hash(map, int_keys ? nullptr : e->key.text, int_keys ? e->key.number : 0);
    for (uint32_t at = hash & level.key_mask; level.keys[at].stamp == level.stamp; at = (at + 1) & level.key_mask)
        if (level.keys[at].element == e) return true;
    return false;
}

}  // namespace

// A growing map spread its elements over more buckets. Each chain kept its
// order, so this load's entries still come first in every chain, in file
// order: a bucket's tail is the last of them there, found by one walk. The
// first entry's bucket is found again as well. False when the tails'
// room cannot be had.
bool LoadSink::retail(LoadFrame& parent, LoadLevel& level, HashMap* map) noexcept {
    if (level.tail_capacity < map->bucket_count) {
        auto* tails = static_cast<TailSlot*>(
            heap_alloc_zeroed(sizeof(TailSlot) * static_cast<uint64_t>(map->bucket_count)));
        if (!tails) return false;
        heap_free(level.tails);
        level.tails = tails;
        level.tail_capacity = map->bucket_count;
    } else {
        std::memset(level.tails, 0, sizeof(TailSlot) * static_cast<uint64_t>(level.tail_capacity));
    }
    level.tail_buckets = map->bucket_count;
    // Elements the map held before the load stand behind this load's own.
    const bool all_loaded = parent.count == 0;
    MapWalk walk;
    map_walk_begin(map, &walk);
    while (void* value = map_walk_next(&walk)) {
        MapElement* e = map_element_header(value);
        if (!all_loaded && !loaded_here(level, map, e)) continue;
        level.tails[walk.bucket] = TailSlot{e, level.stamp};
        if (reinterpret_cast<unsigned char*>(e) == parent.slot) parent.given = walk.bucket;
    }
    return true;
}

// Keys are looked up in the level's table, not in the map's chains; a new
// element goes after the last one this load put in its bucket, so a bucket
// lists its keys in file order, before those it held already, as a map
// written from it and loaded again holds them.
void LoadSink::map_entry(LoadFrame& parent, const char16* key) noexcept {
    HashMap* map = static_cast<HashMap*>(parent.container);
    LoadLevel& level = levels[map_depth - 1];
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    int64_t number = 0;
    auto duplicate = [&] {
        Utf8 t;
        t.ascii("duplicate key \"");
        t.text(key);
        t.byte('"');
        say(*this, LOAD_ERROR, LOAD_DUPLICATE, frames[depth - 1].place, depth - 1, t);
        pass_over();
    };
    if (int_keys && parse_integer(key, INT64_MIN, INT64_MAX, false, &number) != NUMBER_OK) {
        Utf8 t;
        t.ascii("key \"");
        t.text(key);
        t.ascii("\" is not an integer");
        say(*this, LOAD_ERROR, LOAD_MALFORMED, frames[depth - 1].place, depth - 1, t);
        return pass_over();
    }
    const uint32_t hash = key_slot_hash(map, key, number);
    // Keys the map held before the load are found in its own chains.
    if (parent.count > 0 && (int_keys ? map_find_int(map, number) : map_find(map, key)))
        return duplicate();
    // The probe that finds no duplicate ends on the new key's slot.
    uint32_t at = hash & level.key_mask;
    if (level.keys) {
        for (; level.keys[at].stamp == level.stamp; at = (at + 1) & level.key_mask) {
            const KeySlot& k = level.keys[at];
            if (k.hash != hash) continue;
            if (int_keys ? k.element->key.number == number : keys_equal(map, k.element, key))
                return duplicate();
        }
    }
    if ((level.key_count + 1) * 4 > (level.keys ? level.key_mask + 1ll : 0) * 3) {
        if (!grow_keys(level)) return no_memory(depth - 1), pass_over();
        at = hash & level.key_mask;
        while (level.keys[at].stamp == level.stamp) at = (at + 1) & level.key_mask;
    }
    void* value = int_keys ? map_add_int(map, number, MAP_ADD_NEW) : map_add(map, key, MAP_ADD_NEW);
    if (!value) return no_memory(depth - 1), pass_over();
    MapElement* e = map_element_header(value);
    level.keys[at] = KeySlot{e, hash, level.stamp};
    ++level.key_count;
    // The new element heads its chain, so the tails found after a growth
    // are those of the entries before it.
    if (map->bucket_count != level.tail_buckets && !retail(parent, level, map))
        return no_memory(depth - 1), pass_over();
    // map_add put it at its bucket's head; it moves behind this load's last one there.
    int32_t b = map->iter_bucket;
    TailSlot& tail = level.tails[b];
    if (tail.stamp == level.stamp) map_move_behind(map, value, map_element_data(tail.element));
    tail = TailSlot{e, level.stamp};
    if (!parent.slot) {
        parent.slot = reinterpret_cast<unsigned char*>(e);
        parent.given = b;
    }
    begin_entry(parent.nested, static_cast<uint8_t>(map->value_type),
                static_cast<int64_t>(map->element_size), static_cast<unsigned char*>(value));
}

// ---- XML Schema instance attributes ---------------------------------------------
//
// A schema validator refuses xsi:nil on an element that is not nillable
// (none is) and xsi:type naming another type than the element's; the
// loader refuses both, and every other attribute of that namespace on a
// member. The root may carry the location hints (xsi:schemaLocation,
// xsi:noNamespaceSchemaLocation) by which editors find a schema. The
// parser does not resolve namespaces, so the frames keep the prefixes their
// elements bind.

namespace {

constexpr char16 INSTANCE_NAMESPACE[] = u"http://www.w3.org/2001/XMLSchema-instance";

// The prefix of an attribute name "PREFIX:LOCAL" (its length, 0 for none).
int64_t prefix_length(const char16* name) noexcept {
    for (int64_t i = 0; name[i]; ++i)
        if (name[i] == u':') return i;
    return 0;
}

bool starts_as(const char16* name, const char16* prefix, int64_t n) noexcept {
    for (int64_t i = 0; i < n; ++i)
        if (name[i] != prefix[i]) return false;
    return true;
}

}  // namespace

void LoadSink::instance_attributes(const char16* const* attributes, LoadPlace place, int64_t at) noexcept {
    if (!attributes || !attributes[0]) return;
    LoadFrame* f = &frames[at];
    f->bindings_at = f->bindings_end = names_length;
    for (const char16* const* a = attributes; a[0]; a += 2) {
        const char16* name = a[0];
        if (prefix_length(name) != 5 || !starts_as(name, u"xmlns:", 6)) continue;
        const int64_t n = t16_length(name + 6);
        if (!reserve(&names, &names_capacity, names_length + n + 2)) return no_memory(at);
        f = &frames[at];
        names[names_length] = t16_compare(a[1], INSTANCE_NAMESPACE) == 0 ? 1 : 0;
        std::memcpy(names + names_length + 1, name + 6, static_cast<size_t>(n) * 2);
        names[names_length + 1 + n] = 0;
        names_length += n + 2;
        f->bindings_end = names_length;
    }
    // Whether the prefix is bound to the instance namespace, by the
    // innermost element that binds it.
    auto instance = [&](const char16* name, int64_t n) {
        for (int64_t d = at; d >= 0; --d) {
            const LoadFrame& g = frames[d];
            for (int64_t i = g.bindings_at; i < g.bindings_end;) {
                const char16* bound = names + i + 1;
                const int64_t k = t16_length(bound);
                if (k == n && starts_as(name, bound, n)) return names[i] == 1;
                i += k + 2;
            }
        }
        return false;
    };
    for (const char16* const* a = attributes; a[0]; a += 2) {
        const char16* name = a[0];
        const int64_t n = prefix_length(name);
        if (n == 0 || (n == 5 && starts_as(name, u"xmlns", 5)) || !instance(name, n)) continue;
        const char16* local = name + n + 1;
        const bool nil = t16_compare(local, u"nil") == 0;
        const bool type = t16_compare(local, u"type") == 0;
        if (at == 0 && !nil && !type &&
            (t16_compare(local, u"schemaLocation") == 0 || t16_compare(local, u"noNamespaceSchemaLocation") == 0))
            continue;
        Utf8 t;
        t.ascii("attribute \"");
        t.text(name);
        t.ascii(nil    ? "\": the element is not nillable"
                : type ? "\": the element's type is fixed by its schema"
                       : "\" of the XML Schema instance namespace is not allowed here");
        say(*this, LOAD_ERROR, LOAD_ATTRIBUTE, place, at, t);
    }
}

// ---- events -------------------------------------------------------------------------

bool LoadSink::open(const LoadTarget& t, LoadReport* r) noexcept {
    target = t;
    report = r;
    if (r) {
        first_message = r->count;
        first_errors = r->errors;
        first_warnings = r->warnings;
        first_lost = r->lost;
    }
    return true;
}

void LoadSink::start(const char16* name, const char16* const* attributes, LoadPlace place) noexcept {
    if (skip) {
        ++skip;
        return;
    }
    if (recording) {
        int64_t n = t16_length(name);
        int64_t pairs = 0;
        while (attributes && attributes[2 * pairs]) ++pairs;
        bool ok = record(EVENT_START, &place.line, 8) && record(0, &place.column, 8) &&
                  record(0, &n, 8) && record(0, name, n * 2) && record(0, &pairs, 8);
        for (int64_t i = 0; ok && i < 2 * pairs; ++i) {
            int64_t k = t16_length(attributes[i]);
            ok = record(0, &k, 8) && record(0, attributes[i], k * 2);
        }
        ++record_depth;
        return;
    }
    if (depth == 0) {
        push(name, nullptr, 0, place);
        if (skip) return;
        const char* expected = "";
        if (target.kind == LOAD_RECORD) {
            SchemaCursor c;
            schema_begin(&c, target.target, target.schema);
            expected = c.record_name ? c.record_name : "";
        } else {
            expected = target.kind == LOAD_MAP ? "map" : target.kind == LOAD_LIST ? "list" : "array";
        }
        // A record's schema is checked before its name.
        if (target.kind == LOAD_RECORD) {
            const SchemaCheck* check = storage_of(target.schema);
            if (!check) return no_memory(0), pass_over();
            if (check->fault != SCHEMA_SOUND) return unsound(0, *check), pass_over();
            if (target.record_size > 0 && check->extent > target.record_size) {
                error_at(LOAD_SCHEMA, 0, "the schema's members reach past the end of the record");
                return pass_over();
            }
            if (check->owns_data && !target.layout) {
                error_at(LOAD_SCHEMA, 0, "the record holds strings or containers, and no layout is given");
                return pass_over();
            }
        }
        if (failed_top || !named_as(expected, name)) {
            Utf8 t;
            t.ascii("expected \"");
            t.ascii(expected);
            t.ascii("\", found \"");
            t.text(name);
            t.byte('"');
            say(*this, LOAD_ERROR, LOAD_NESTING, place, 0, t);
            failed_top = true;
            return pass_over();
        }
        instance_attributes(attributes, place, 0);
        LoadFrame& f = frames[0];
        // A chosen map or list whose creation failed (load_chosen).
        if ((target.kind == LOAD_MAP || target.kind == LOAD_LIST) && !target.target) {
            error_at(LOAD_NO_MEMORY, 0, target.kind == LOAD_MAP ? MAP_NOT_CREATED : LIST_NOT_CREATED);
            return pass_over();
        }
        switch (target.kind) {
            case LOAD_RECORD:
                return begin_record(target.schema, static_cast<unsigned char*>(target.target));
            case LOAD_MAP: {
                return begin_map(static_cast<HashMap*>(target.target), target.schema);
            }
            case LOAD_LIST:
                return begin_list(static_cast<LinkedList*>(target.target), target.schema);
            default: {
                unsigned char* cell = static_cast<unsigned char*>(target.target);
                if (load_unaligned<void*>(cell)) return begin_array(cell, 0, target.schema);
                // Without an array there is no element type to make one with.
                f.role = ROLE_NO_ARRAY;
                f.checks_text = true;
                return;
            }
        }
    }
    LoadFrame* parent = &frames[depth - 1];
    bool entry = is_element(name);
    int64_t index = entry ? ++parent->elements : 0;
    const char16* key = entry ? attribute(attributes, u"key") : nullptr;
    const int64_t name_length = t16_length(name);
    push(name, key, index, place, name_length);
    if (skip) return;
    parent = &frames[depth - 2];
    const int64_t at = depth - 1;
    instance_attributes(attributes, place, at);
    // The element is reported by its name and passed over.
    auto refuse = [&](LoadProblem kind, const char* before, const char* after) {
        Utf8 t;
        t.ascii(before);
        t.text(name);
        t.ascii(after);
        say(*this, LOAD_ERROR, kind, place, at, t);
        pass_over();
    };
    auto foreign = [&] { refuse(LOAD_NESTING, "expected \"element\", found \"", "\""); };
    switch (parent->role) {
        case ROLE_RECORD: {
            int32_t i = find_member(parent->members, name, name_length);
            if (i < 0) return refuse(LOAD_UNKNOWN, "unknown element \"", "\"");
            uint64_t bit = uint64_t{1} << (i & 63);
            uint64_t* seen = parent->seen_big ? parent->seen_big : &parent->seen_small;
            if (seen[i >> 6] & bit) return refuse(LOAD_DUPLICATE, "\"", "\" given more than once");
            seen[i >> 6] |= bit;
            return begin_member(parent->members->members[i], parent->address);
        }
        case ROLE_VALUE:
            if (parent->dead) return pass_over();
            parent->dead = true;
            return refuse(LOAD_NESTING, "element \"", "\" where a value was expected");
        case ROLE_MAP:
            if (!entry) return foreign();
            if (!key) {
                error_at(LOAD_MALFORMED, at, "map entry without a \"key\" attribute");
                return pass_over();
            }
            return map_entry(*parent, key);
        case ROLE_LIST: {
            if (!entry) return foreign();
            auto* list = static_cast<LinkedList*>(parent->container);
            void* value = list_add(list);
            if (!value) return no_memory(at), pass_over();
            return begin_entry(parent->nested, static_cast<uint8_t>(list->value_type.get()),
                               static_cast<int64_t>(list_element_size(list)),
                               static_cast<unsigned char*>(value));
        }
        case ROLE_FIXED: {
            if (!entry) return foreign();
            int64_t i = index - 1;
            if (i >= parent->count) {
                if (i == parent->count) {
                    Utf8 t;
                    t.ascii("more than ");
                    t.number(parent->count);
                    t.ascii(" elements");
                    say(*this, LOAD_ERROR, LOAD_RANGE, place, at, t);
                }
                return pass_over();
            }
            unsigned char* address = parent->address + i * parent->given;
            return begin_value(parent->type, parent->flag, parent->size, parent->nested, address);
        }
        case ROLE_ARRAY_LOAD: {
            if (!entry) {
                if (parent->report_foreign) return foreign();
                return pass_over();
            }
            unsigned char* address = parent->slot;
            if (!address) return pass_over();
            return begin_entry(parent->nested, parent->type, parent->size, address);
        }
        case ROLE_NO_ARRAY:
            if (!entry) return foreign();
            if (index == 1) error_at(LOAD_NO_MEMORY, at, "the array was not created (out of memory)");
            return pass_over();
        default:
            return pass_over();
    }
}

void LoadSink::text(const char16* s, int64_t n) noexcept {
    if (skip || depth == 0 || n <= 0) return;
    if (recording && record_depth > 0) {
        record(EVENT_TEXT, &n, 8) && record(0, s, n * 2);
        return;
    }
    LoadFrame& f = frames[depth - 1];
    if (in_cdata && !cdata_nonblank) cdata_nonblank = nonblank(s, n);
    if (f.role == ROLE_VALUE) {
        if (f.dead) return;
        const bool string = f.type == TYPE_STRING;
        char16*& into = string ? string_value : value;
        int64_t& capacity = string ? string_capacity : value_capacity;
        if (!reserve(&into, &capacity, value_length + n + 1)) {
            f.dead = true;
            no_memory(depth - 1);
            return;
        }
        std::memcpy(into + value_length, s, static_cast<size_t>(n) * 2);
        value_length += n;
        return;
    }
    if (!in_cdata && !f.text_nonblank) f.text_nonblank = nonblank(s, n);
}

void LoadSink::text_place(LoadPlace place) noexcept {
    if (skip || depth == 0) return;
    if (recording && record_depth > 0) {
        record(EVENT_PLACE, &place.line, 8);
        record(0, &place.column, 8);
        return;
    }
    LoadFrame& f = frames[depth - 1];
    if (f.text_at.line == 0) f.text_at = place;
}

void LoadSink::cdata_start(LoadPlace place) noexcept {
    if (skip || depth == 0) return;
    if (recording && record_depth > 0) {
        record(EVENT_CDATA, &place.line, 8);
        record(0, &place.column, 8);
        return;
    }
    in_cdata = true;
    cdata_nonblank = false;
    cdata_place = place;
}

void LoadSink::cdata_end() noexcept {
    if (skip || depth == 0) return;
    if (recording && record_depth > 0) {
        record(EVENT_CDATA_END, nullptr, 0);
        return;
    }
    in_cdata = false;
    if (!cdata_nonblank) return;
    LoadFrame& f = frames[depth - 1];
    if (f.cdata_at.line == 0 && f.role == ROLE_VALUE) f.cdata_at = cdata_place;
    if (!f.checks_text) return;
    if (f.cdata_at.line == 0) f.cdata_at = cdata_place;
    if (reserve(&cdata_errors, &cdata_error_capacity, cdata_error_count + 1)) {
        cdata_errors[cdata_error_count++] = cdata_place;
    } else {
        ++errors;
        if (report) ++report->errors, ++report->lost;
    }
}

void LoadSink::end() noexcept {
    if (skip) {
        --skip;
        return;
    }
    if (depth == 0) return;
    if (recording) {
        if (record_depth > 0) {
            --record_depth;
            record(EVENT_END, nullptr, 0);
            return;
        }
        recording = false;
    }
    LoadFrame& f = frames[depth - 1];
    switch (f.role) {
        case ROLE_VALUE: end_value(f); break;
        case ROLE_RECORD: end_record(f); break;
        case ROLE_MAP: end_map(f); break;
        case ROLE_ARRAY: end_array(f); break;
        case ROLE_FIXED:
            if (f.elements < f.count) {
                Utf8 t;
                t.number(f.elements);
                t.ascii(" of ");
                t.number(f.count);
                t.ascii(" elements given; the others keep their start values");
                say(*this, LOAD_WARNING, LOAD_MISSING, f.place, depth - 1, t);
            }
            break;
        default: break;
    }
    LoadFrame& g = frames[depth - 1];
    if (g.checks_text) {
        if (g.text_nonblank) {
            const char t[] = "text where an element was expected";
            problem(LOAD_ERROR, LOAD_NESTING, value_place(g), depth - 1, false, nullptr, t, sizeof t - 1);
        }
        for (int64_t i = g.cdata_errors_from; i < cdata_error_count; ++i) {
            const char t[] = "text where an element was expected";
            problem(LOAD_ERROR, LOAD_NESTING, cdata_errors[i], depth - 1, true, nullptr, t, sizeof t - 1);
        }
    }
    pop();
}

// ---- the ends of elements ---------------------------------------------------------

void LoadSink::end_value(LoadFrame& f) noexcept {
    if (f.dead) return;
    const int64_t at = depth - 1;
    const uint8_t type = f.type;
    unsigned char* address = f.address;
    if (type == TYPE_STRING) {
        // The gathered block becomes the string; a text too long for a
        // string variable is refused as assigning it would be.
        if (value_length >= INT32_MAX || !reserve(&string_value, &string_capacity, value_length + 1))
            return no_memory(at);
        string_value[value_length] = 0;
        // A text gathered from many pieces may have twice the room it needs;
        // the record keeps only a little more than its text (and the larger
        // block when giving the rest back fails).
        if (string_capacity > value_length + 1 + 16) {
            if (void* fitted = heap_resize(string_value, static_cast<uint64_t>(value_length + 1) * 2))
                string_value = static_cast<char16*>(fitted);
        }
        auto* variable = reinterpret_cast<StringVar*>(address);
        heap_free(variable->get());
        *variable = string_value;
        string_value = nullptr;
        string_capacity = 0;
        return;
    }
    if (!reserve(&value, &value_capacity, value_length + 1)) return no_memory(at);
    value[value_length] = 0;
    const char16* text = value;
    LoadPlace place = value_place(f);
    if (type == TYPE_FIXED_TEXT) {
        int64_t units = f.size < 0 ? 0 : f.size / 2;
        int64_t length = t16_length(text);
        if (length > units) {
            Utf8 t;
            t.ascii("text of ");
            t.number(length);
            t.ascii(" characters does not fit in ");
            t.number(units);
            return say(*this, LOAD_ERROR, LOAD_RANGE, place, at, t);
        }
        std::memset(address, 0, static_cast<size_t>(f.size < 0 ? 0 : f.size));
        std::memcpy(address, text, static_cast<size_t>(length) * sizeof(char16));
        return;
    }
    // A number that cannot be read: its text quoted, then why.
    auto refuse = [&](NumberResult r, const char* malformed, const char* range, const char* type_name) {
        Utf8 t;
        t.byte('"');
        t.text(text);
        t.byte('"');
        t.ascii(r == NUMBER_MALFORMED ? malformed : range);
        if (r != NUMBER_MALFORMED) t.ascii(type_name);
        say(*this, LOAD_ERROR, r == NUMBER_MALFORMED ? LOAD_MALFORMED : LOAD_RANGE, place, at, t);
    };
    if (f.flag & TYPE_FLAG_BOOL) {
        // xs:boolean's four forms, blanks around them allowed.
        char word[8];
        const bool ok = trimmed_ascii(text, word, sizeof word);
        const bool one = ok && (std::strcmp(word, "1") == 0 || std::strcmp(word, "true") == 0);
        if (!one && !(ok && (std::strcmp(word, "0") == 0 || std::strcmp(word, "false") == 0)))
            return refuse(NUMBER_MALFORMED, " is not a boolean (0, 1, true or false)", "", "");
        store_unaligned<uint8_t>(address, one ? 1 : 0);
        return;
    }
    if (const IntegerType* integer = integer_type(type)) {
        int64_t v = 0;
        NumberResult r = parse_integer(text, integer->low, integer->high, integer->bytes == 1, &v);
        if (r != NUMBER_OK) return refuse(r, " is not an integer", " is out of range for ", integer->name);
        switch (integer->bytes) {
            case 1: store_unaligned<int8_t>(address, static_cast<int8_t>(v)); break;
            case 2: store_unaligned<int16_t>(address, static_cast<int16_t>(v)); break;
            case 4: store_unaligned<int32_t>(address, static_cast<int32_t>(v)); break;
            default: store_unaligned<int64_t>(address, v); break;
        }
        return;
    }
    double v = 0;
    NumberResult r = parse_float(text, &v);
    if (r == NUMBER_OK && type == TYPE_FLOAT32 && std::isfinite(v) && std::fabs(v) > FLT_MAX)
        r = NUMBER_RANGE;
    if (r != NUMBER_OK)
        return refuse(r, " is not a number", " is out of range for ",
                      type == TYPE_FLOAT32 ? "a 32-bit float" : "a 64-bit float");
    if (type == TYPE_FLOAT32) {
        store_unaligned<float>(address, static_cast<float>(v));
    } else {
        store_unaligned<double>(address, v);
    }
}

void LoadSink::end_record(LoadFrame& f) noexcept {
    const LoadMemberTable* t = f.members;
    const uint64_t* seen = f.seen_big ? f.seen_big : &f.seen_small;
    for (int32_t i = 0; i < t->count; ++i) {
        if (seen[i >> 6] & (uint64_t{1} << (i & 63))) continue;
        const LoadMember& m = t->members[i];
        // A member of a map or list that was not created is an error even
        // when it is not given: the record would differ from its start state.
        if ((m.kind == MEMBER_MAP || m.kind == MEMBER_LIST) &&
            !load_unaligned<void*>(f.address + m.offset)) {
            error_at(LOAD_NO_MEMORY, depth - 1, "a container of the record was not created (out of memory)");
            continue;
        }
        Utf8 text;
        text.ascii("missing element \"");
        for (int32_t k = 0; k < m.length; ++k) text.byte(m.element[k]);
        text.ascii("\"; it keeps its start value");
        say(*this, LOAD_WARNING, LOAD_MISSING, f.place, depth - 1, text, m.name);
    }
}

void LoadSink::end_map(LoadFrame& f) noexcept {
    --map_depth;
    // The iteration stands on the first entry of the file, as after adding
    // the entries from the last to the first.
    if (f.slot) {
        HashMap* map = static_cast<HashMap*>(f.container);
        map->current = reinterpret_cast<MapElement*>(f.slot);
        map->iter_bucket = static_cast<int32_t>(f.given);
    }
}

// ---- arrays ---------------------------------------------------------------------------

bool LoadSink::record(uint8_t tag, const void* bytes, int64_t n) noexcept {
    // Nothing is pushed while recording: the array is the top frame.
    LoadFrame* f = &frames[depth - 1];
    if (f->dead) return false;
    int64_t need = f->events_length + n + (tag ? 2 : 0);
    if (!reserve(&f->events, &f->events_capacity, need)) {
        // The array cannot be loaded; one error says so.
        f->dead = true;
        ++errors;
        if (report) ++report->errors, ++report->lost;
        return false;
    }
    if (tag) {
        f->events[f->events_length++] = tag;
        f->events[f->events_length++] = 0;
    }
    if (n > 0) std::memcpy(f->events + f->events_length, bytes, static_cast<size_t>(n));
    f->events_length += n;
    return true;
}

namespace {

struct ArrayEntry {
    const unsigned char* start;  // its EVENT_START
    const unsigned char* after;  // behind its EVENT_END
    int64_t attributes;  // its first name in the attribute list
};

}  // namespace

void LoadSink::end_array(LoadFrame& f) noexcept {
    const int64_t at = depth - 1;
    if (f.dead) return;
    unsigned char* cell = f.address;
    void* data = load_unaligned<void*>(cell);
    int64_t dimensions = 1;
    uint64_t element_size;
    int32_t value_type;
    const RecordLayout* element_layout;
    if (data) {
        const DynArray* header = array_header(data);
        dimensions = header->dimension_count.get() < 1 ? 1 : header->dimension_count.get();
        element_size = header->element_size.get();
        value_type = header->value_type.get();
        element_layout = header->element_layout.get();
    } else {
        element_size = static_cast<uint64_t>(scalar_size(f.type, 0));
        value_type = f.type;
        element_layout = nullptr;
    }
    // The events move to a local: replaying them may record a nested array.
    unsigned char* events = f.events;
    int64_t length = f.events_length;
    f.events = nullptr;
    f.events_length = f.events_capacity = 0;

    // The direct children, with their attributes (in a block of their own).
    int64_t children = 0;
    const char16** attrs = nullptr;
    int64_t attrs_length = 0, attrs_capacity = 0;
    ArrayEntry* entries = nullptr;
    int64_t entry_capacity = 0;
    bool ok = true;
    {
        EventReader r{events, events + length};
        int64_t level = 0;
        while (ok && r.at < r.end) {
            uint8_t tag = *r.at;
            r.at += 2;
            if (tag == EVENT_START) {
                const unsigned char* start = r.at - 2;
                r.i64();
                r.i64();
                int64_t n;
                r.text(&n);
                int64_t pairs = r.i64();
                int64_t from = attrs_length;
                ok = level > 0 || reserve(&attrs, &attrs_capacity, attrs_length + 2 * pairs + 1);
                for (int64_t i = 0; i < 2 * pairs; ++i) {
                    int64_t k;
                    const char16* s = r.text(&k);
                    (void)s;
                    if (level == 0 && ok) attrs[attrs_length++] = reinterpret_cast<const char16*>(r.at - k * 2 - 8);
                }
                if (level == 0 && ok) {
                    attrs[attrs_length++] = nullptr;
                    ok = reserve(&entries, &entry_capacity, children + 1);
                    if (ok) entries[children++] = ArrayEntry{start, nullptr, from};
                }
                ++level;
            } else if (tag == EVENT_TEXT) {
                int64_t n;
                r.text(&n);
            } else if (tag == EVENT_PLACE || tag == EVENT_CDATA) {
                r.i64();
                r.i64();
            } else if (tag == EVENT_END) {
                if (--level == 0) entries[children - 1].after = r.at;
            }
        }
    }
    if (!ok) {
        no_memory(at);
        heap_free(attrs);
        heap_free(entries);
        heap_free(events);
        return;
    }
    // Recorded attributes are length-prefixed; terminated copies for lookups.
    // (Their units are followed by the next field, so each is copied.)
    char16* attr_texts = nullptr;
    int64_t attr_texts_length = 0, attr_texts_capacity = 0;
    int64_t total_units = 0;
    for (int64_t i = 0; i < attrs_length; ++i)
        if (attrs[i]) {
            int64_t k;
            std::memcpy(&k, attrs[i], 8);
            total_units += k + 1;
        }
    if (!reserve(&attr_texts, &attr_texts_capacity, total_units + 1)) {
        no_memory(at);
        heap_free(attrs);
        heap_free(entries);
        heap_free(events);
        return;
    }
    for (int64_t i = 0; i < attrs_length; ++i) {
        if (!attrs[i]) continue;
        int64_t k;
        std::memcpy(&k, attrs[i], 8);
        char16* copy = attr_texts + attr_texts_length;
        std::memcpy(copy, reinterpret_cast<const unsigned char*>(attrs[i]) + 8, static_cast<size_t>(k) * 2);
        copy[k] = 0;
        attr_texts_length += k + 1;
        attrs[i] = copy;
    }

    auto entry_name = [&](const ArrayEntry& e, int64_t* n) {
        EventReader r{e.start + 18, nullptr};
        return r.text(n);
    };
    auto named_element = [&](const ArrayEntry& e) {
        int64_t n;
        const char16* s = entry_name(e, &n);
        return n == 7 && std::memcmp(s, u"element", 14) == 0;
    };
    int64_t count = 0;
    for (int64_t i = 0; i < children; ++i) count += named_element(entries[i]) ? 1 : 0;

    // Feeds one recorded child to the loader with this frame as its parent.
    auto feed = [&](const ArrayEntry& e) {
        EventReader r{e.start, e.after};
        char16* name = nullptr;
        int64_t name_capacity = 0;
        while (r.at < r.end) {
            uint8_t tag = *r.at;
            r.at += 2;
            if (tag == EVENT_START) {
                LoadPlace place{r.i64(), r.i64()};
                int64_t n;
                const char16* s = r.text(&n);
                int64_t pairs = r.i64();
                // Names and attributes again as terminated texts.
                const char16** list = static_cast<const char16**>(heap_alloc(sizeof(char16*) * static_cast<uint64_t>(2 * pairs + 1)));
                int64_t units = n + 1;
                const unsigned char* mark = r.at;
                for (int64_t i = 0; i < 2 * pairs; ++i) {
                    int64_t k;
                    r.text(&k);
                    units += k + 1;
                }
                r.at = mark;
                if (!list || !reserve(&name, &name_capacity, units)) {
                    heap_free(list);
                    for (int64_t i = 0; i < 2 * pairs; ++i) {
                        int64_t k;
                        r.text(&k);
                    }
                    no_memory(at);
                    start(u"", nullptr, place);
                    continue;
                }
                int64_t used = 0;
                auto put = [&](const char16* src, int64_t k) {
                    char16* d = name + used;
                    std::memcpy(d, src, static_cast<size_t>(k) * 2);
                    d[k] = 0;
                    used += k + 1;
                    return d;
                };
                const char16* own = put(s, n);
                for (int64_t i = 0; i < 2 * pairs; ++i) {
                    int64_t k;
                    const char16* a = r.text(&k);
                    list[i] = put(a, k);
                }
                list[2 * pairs] = nullptr;
                start(own, list, place);
                heap_free(list);
            } else if (tag == EVENT_TEXT) {
                int64_t n;
                const char16* s = r.text(&n);
                text(s, n);
            } else if (tag == EVENT_PLACE) {
                LoadPlace place{r.i64(), r.i64()};
                text_place(place);
            } else if (tag == EVENT_CDATA) {
                LoadPlace place{r.i64(), r.i64()};
                cdata_start(place);
            } else if (tag == EVENT_CDATA_END) {
                cdata_end();
            } else if (tag == EVENT_END) {
                end();
            }
        }
        heap_free(name);
    };
    auto release = [&] {
        heap_free(attr_texts);
        heap_free(attrs);
        heap_free(entries);
        heap_free(events);
    };

    LoadFrame* self = &frames[at];
    self->role = ROLE_ARRAY_LOAD;
    self->nested = f.nested;
    self->type = static_cast<uint8_t>(value_type);
    self->size = static_cast<int64_t>(element_size);
    self->elements = 0;
    self->report_foreign = true;
    if (dimensions == 1) {
        if (!data || array_header(data)->element_count.get() != count) {
            data = array_alloc(element_size, count, value_type, element_layout, cell);
            if (count > 0 && !data) {
                self->checks_text = false;
                return no_memory(at), release();
            }
        }
        int64_t i = 0;
        for (int64_t c = 0; c < children; ++c) {
            self = &frames[at];
            if (named_element(entries[c])) {
                self->slot = static_cast<unsigned char*>(data) + i++ * static_cast<int64_t>(element_size);
            } else {
                self->slot = nullptr;
            }
            feed(entries[c]);
        }
        return release();
    }

    // Several dimensions: the sizes are the largest indexes given, plus one.
    constexpr int64_t MOST_DIMENSIONS = 32;
    if (dimensions > MOST_DIMENSIONS) {
        self->checks_text = false;
        return error_at(LOAD_RANGE, at, "too many dimensions"), release();
    }
    int64_t sizes[MOST_DIMENSIONS] = {};
    bool valid = true;
    // Each child is looked at once for its indexes (with a frame of its own,
    // so a problem names its path), then loaded.
    auto index_of = [&](const ArrayEntry& e, int64_t k, int64_t* index) {
        char16 name[8];
        dimension_name(static_cast<int32_t>(k), name);
        const char16* v = attribute(attrs + e.attributes, name);
        return v && parse_integer(v, 0, INT32_MAX, false, index) == NUMBER_OK;
    };
    int64_t element_index = 0;
    for (int64_t c = 0; c < children; ++c) {
        const ArrayEntry& e = entries[c];
        int64_t n;
        const char16* s = entry_name(e, &n);
        (void)s;
        EventReader r{e.start + 2, nullptr};
        LoadPlace place{r.i64(), r.i64()};
        bool entry = named_element(e);
        const char16* key = entry ? attribute(attrs + e.attributes, u"key") : nullptr;
        // Its name, terminated, for its frame.
        char16* own = static_cast<char16*>(heap_alloc(static_cast<uint64_t>(n + 1) * 2));
        if (!own) {
            no_memory(at);
            valid = false;
            break;
        }
        std::memcpy(own, s, static_cast<size_t>(n) * 2);
        own[n] = 0;
        push(own, key, entry ? ++element_index : 0, place);
        if (skip) {
            heap_free(own);
            skip = 0;
            continue;
        }
        if (!entry) {
            Utf8 t;
            t.ascii("expected \"element\", found \"");
            t.text(own);
            t.byte('"');
            say(*this, LOAD_ERROR, LOAD_NESTING, place, depth - 1, t);
            heap_free(own);
            pop();
            continue;
        }
        heap_free(own);
        for (int64_t k = 0; k < dimensions; ++k) {
            int64_t index = 0;
            if (!index_of(e, k, &index)) {
                char16 name[8];
                dimension_name(static_cast<int32_t>(k), name);
                Utf8 t;
                t.ascii("index attribute \"");
                t.text(name);
                t.ascii("\" missing or not an index");
                say(*this, LOAD_ERROR, LOAD_MALFORMED, place, depth - 1, t);
                valid = false;
                break;
            }
            if (index + 1 > sizes[k]) sizes[k] = index + 1;
        }
        pop();
    }
    if (!valid || count == 0) {
        if (valid) array_free(data);
        return release();
    }
    int64_t total = 1;
    for (int64_t k = 0; k < dimensions; ++k) {
        if (__builtin_mul_overflow(total, sizes[k], &total) || total > (int64_t{1} << 32))
            return error_at(LOAD_RANGE, at, "the array's indexes are too large"), release();
        store_unaligned<int64_t>(cell + 8 * (k + 1), sizes[k]);
    }
    data = array_alloc_dims(dimensions, element_size, value_type, element_layout, cell);
    if (!data) return no_memory(at), release();
    unsigned char* seen = static_cast<unsigned char*>(heap_alloc_zeroed(static_cast<uint64_t>(total)));
    if (!seen) return no_memory(at), release();
    frames[at].report_foreign = false;
    frames[at].elements = 0;
    for (int64_t c = 0; c < children; ++c) {
        const ArrayEntry& e = entries[c];
        self = &frames[at];
        self->slot = nullptr;
        if (named_element(e)) {
            int64_t place_at = 0;
            for (int64_t k = 0; k < dimensions; ++k) {
                int64_t index = 0;
                index_of(e, k, &index);
                place_at = place_at * sizes[k] + index;
            }
            if (seen[place_at]) {
                // Reported at the entry, then passed over.
                EventReader r{e.start + 2, nullptr};
                LoadPlace place{r.i64(), r.i64()};
                const char16* key = attribute(attrs + e.attributes, u"key");
                push(u"element", key, ++self->elements, place);
                if (skip) {
                    skip = 0;
                    continue;
                }
                error_at(LOAD_DUPLICATE, depth - 1, "an element at these indexes was given before");
                pop();
                continue;
            }
            seen[place_at] = 1;
            self->slot = static_cast<unsigned char*>(data) + place_at * static_cast<int64_t>(element_size);
        }
        feed(e);
    }
    heap_free(seen);
    release();
}

int32_t LoadSink::close(bool discard) noexcept {
    // An input that ended early leaves frames open.
    while (depth > 0) {
        if (frames[depth - 1].role == ROLE_MAP) --map_depth;
        pop();
    }
    skip = 0;
    recording = false;
    if (errors || discard) {
        switch (target.kind) {
            case LOAD_RECORD:
                if (target.layout) layout_free(target.target, target.layout);
                if (target.record_size > 0) std::memset(target.target, 0, static_cast<size_t>(target.record_size));
                if (target.layout) layout_init(target.target, target.layout);
                break;
            case LOAD_MAP: map_clear(static_cast<HashMap*>(target.target)); break;
            case LOAD_LIST: list_clear(static_cast<LinkedList*>(target.target)); break;
            default: array_free(load_unaligned<void*>(target.target)); break;
        }
    }
    if (report && discard) {
        for (int32_t i = first_message; i < report->count; ++i) {
            heap_free(report->messages[i].path);
            heap_free(report->messages[i].text);
        }
        report->count = first_message;
        report->errors = first_errors;
        report->warnings = first_warnings;
        report->lost = first_lost;
    } else if (report) {
        if (resolve && report->count > first_message &&
            !resolve(resolve_user, report->messages + first_message, report->count - first_message)) {
            static constexpr char UNPLACED[] =
                "messages without a line and column: their places could not be found (out of memory)";
            problem(LOAD_WARNING, LOAD_NO_MEMORY, LoadPlace{}, -1, false, nullptr, UNPLACED,
                    sizeof UNPLACED - 1);
        }
        sort_messages(report->messages + first_message, report->count - first_message);
    }
    return errors == 0 && !discard ? 1 : 0;
}

LoadSink::~LoadSink() {
    while (depth > 0) pop();
    heap_free(frames);
    heap_free(names);
    heap_free(value);
    heap_free(string_value);
    heap_free(cdata_errors);
    for (int32_t i = 0; i < table_count; ++i) {
        heap_free(tables[i].members);
        heap_free(tables[i].slots);
    }
    heap_free(tables);
    for (int32_t i = 0; i < level_count; ++i) {
        heap_free(levels[i].keys);
        heap_free(levels[i].tails);
    }
    heap_free(levels);
}

// ---- the loader over a document ---------------------------------------------------

namespace {

// Gives the loader the events a parse of `top`'s markup would give.
// Elements the loader passes over are not entered.
struct TreeFeed {
    LoadSink& sink;
    const char16** attributes = nullptr;
    int64_t attribute_capacity = 0;
    struct Open {
        const XmlNode* node;
        const XmlNode* next;  // the child to give next
        int64_t taken, length;  // units of its text given, and all of them
    };
    Open* open = nullptr;
    int64_t depth = 0, capacity = 0;

    ~TreeFeed() {
        heap_free(attributes);
        heap_free(open);
    }

    // False, with nothing given, when the element's attributes cannot be.
    bool start(const XmlNode* node) noexcept {
        int64_t count = node->attribute_count.get();
        const char16* const* pairs = nullptr;
        if (count > 0 && !reserve(&attributes, &attribute_capacity, 2 * count + 1)) return false;
        if (count > 0) {
            for (int64_t i = 0; i < count; ++i) {
                const char16* name = xml_attribute_name(node, static_cast<int32_t>(i));
                const char16* value = xml_attribute_value(node, static_cast<int32_t>(i));
                attributes[2 * i] = name ? name : u"";
                attributes[2 * i + 1] = value ? value : u"";
            }
            attributes[2 * count] = nullptr;
            pairs = attributes;
        }
        LoadPlace place{};
        xml_node_position(node, &place.line, &place.column);
        const char16* name = node->name.get();
        sink.start(name ? name : u"", pairs, place);
        LoadPlace text{};
        if (xml_text_position(node, &text.line, &text.column)) sink.text_place(text);
        return true;
    }

    // False when the loader passes over the element (it has ended it).
    bool enter(const XmlNode* node) noexcept {
        if (!start(node)) {
            // Given without its attributes it would read as another element
            // (a map entry without its key): an error of memory, unless the
            // loader passes over it anyway.
            if (sink.skip > 0) return false;
            if (sink.depth > 0) {
                sink.no_memory(sink.depth - 1);
            } else {
                sink.errors++;
                if (sink.report) ++sink.report->errors, ++sink.report->lost;
            }
            return false;
        }
        if (sink.skip > 0) {
            sink.end();
            return false;
        }
        if (!reserve(&open, &capacity, depth + 1)) {
            // The rest of it cannot be given; the load fails.
            sink.errors++;
            if (sink.report) ++sink.report->errors, ++sink.report->lost;
            sink.end();
            return false;
        }
        open[depth++] = Open{node, node->first_child.get(), 0, t16_length(node->text.get())};
        return true;
    }

    void run(const XmlNode* top) noexcept {
        if (!enter(top)) return;
        while (depth > 0) {
            Open& o = open[depth - 1];
            const char16* own = o.node->text.get();
            const XmlNode* c = o.next;
            if (!c) {
                if (o.length > o.taken) sink.text(own + o.taken, o.length - o.taken);
                --depth;
                sink.end();
                continue;
            }
            o.next = c->next.get();
            int64_t run = c->offset.get() < 0 ? 0 : c->offset.get();
            if (run > o.length - o.taken) run = o.length - o.taken;
            if (run > 0) sink.text(own + o.taken, run);
            o.taken += run;
            if (c->kind.get() == NODE_ELEMENT) {
                enter(c);
            } else if (c->kind.get() == NODE_CDATA) {
                LoadPlace place{};
                xml_node_position(c, &place.line, &place.column);
                sink.cdata_start(place);
                sink.text(c->text.get() ? c->text.get() : u"", t16_length(c->text.get()));
                sink.cdata_end();
            }
        }
    }
};

int32_t load_tree(const XmlNode* element, const LoadTarget& target, LoadReport* report) noexcept {
    LoadSink sink;
    sink.open(target, report);
    // Only an element can be the one insertion made.
    if (element->kind.get() != NODE_ELEMENT) sink.failed_top = true;
    {
        TreeFeed feed{sink};
        feed.run(element);
    }
    return sink.close(false);
}

}  // namespace

void load_report_free(LoadReport* report) noexcept {
    if (!report) return;
    for (int32_t i = 0; i < report->count; ++i) {
        heap_free(report->messages[i].path);
        heap_free(report->messages[i].text);
    }
    heap_free(report->messages);
    *report = LoadReport{};
}

int32_t load_record(const XmlNode* element, void* record, int64_t record_size,
                    const RecordSchema* schema, const RecordLayout* layout,
                    LoadReport* report) noexcept {
    if (!element || !record || !schema) return 0;
    return load_tree(element, LoadTarget{LOAD_RECORD, record, record_size, schema, layout}, report);
}

int32_t load_map(const XmlNode* element, HashMap* map, const RecordSchema* schema,
                 LoadReport* report) noexcept {
    if (!element || !map) return 0;
    return load_tree(element, LoadTarget{LOAD_MAP, map, 0, schema, nullptr}, report);
}

int32_t load_list(const XmlNode* element, LinkedList* list, const RecordSchema* schema,
                  LoadReport* report) noexcept {
    if (!element || !list) return 0;
    return load_tree(element, LoadTarget{LOAD_LIST, list, 0, schema, nullptr}, report);
}

int32_t load_array(const XmlNode* element, void* owner_cell, const RecordSchema* schema,
                   LoadReport* report) noexcept {
    if (!element || !owner_cell) return 0;
    return load_tree(element, LoadTarget{LOAD_ARRAY, owner_cell, 0, schema, nullptr}, report);
}
