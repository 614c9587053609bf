#include "runtime/serialize/load.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/insert.h"
#include "runtime/xml/parser.h"

namespace {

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

bool named(const XmlNode* node, const char16* name) {
    const char16* own = node->name.get();
    return t16_compare(own ? own : u"", name) == 0;
}

// A schema name as its element name: less one leading '*' and one trailing
// '$', as insertion names elements.
bool member_named(const char* member, const char16* element) {
    if (*member == '*') ++member;
    size_t n = std::strlen(member);
    if (n > 0 && member[n - 1] == '$') --n;
    if (!element) element = u"";
    for (size_t i = 0; i < n; ++i, ++element)
        if (*element != static_cast<unsigned char>(member[i])) return false;
    return *element == 0;
}

const char16* attribute(const XmlNode* node, const char16* name) {
    for (int32_t i = 0; i < node->attribute_count.get(); ++i) {
        const char16* n = xml_attribute_name(node, i);
        if (n && t16_compare(n, name) == 0) return xml_attribute_value(node, i);
    }
    return nullptr;
}

// Where an element's value starts: the first non-blank character of its own
// text or its first CDATA section that is not blank, whichever comes first.
bool value_position(const XmlNode* element, int64_t* line, int64_t* column) noexcept {
    bool found = xml_text_position(element, line, column) != 0;
    for (const XmlNode* c = element->first_child.get(); c; c = c->next.get()) {
        int64_t l = 0, k = 0;
        if (c->kind.get() != NODE_CDATA || blank(c->text.get()) || !xml_node_position(c, &l, &k))
            continue;
        if (!found || l < *line || (l == *line && k < *column)) {
            *line = l;
            *column = k;
            found = true;
        }
        break;
    }
    return found;
}

struct Loader {
    LoadReport* report;
    const XmlNode* top;  // paths start here
    int32_t errors = 0;

    // The path of `node` from `top`, with `tail` (a member name) appended.
    void path(Utf8& out, const XmlNode* node, const char* tail) noexcept {
        constexpr int32_t MOST = 64;
        const XmlNode* chain[MOST];
        int32_t n = 0;
        bool cut = false;
        for (const XmlNode* at = node; at; at = at->parent.get()) {
            if (n == MOST) {
                cut = true;
                break;
            }
            chain[n++] = at;
            if (at == top) break;
        }
        if (cut) out.ascii(".../");
        for (int32_t i = n - 1; i >= 0; --i) {
            const XmlNode* at = chain[i];
            out.text(at->name.get(), 256);
            if (at != top && named(at, u"element")) {
                if (const char16* key = attribute(at, u"key")) {
                    out.ascii("[@key=\"");
                    out.text(key);
                    out.ascii("\"]");
                } else {
                    int64_t index = 1;
                    for (const XmlNode* s = at->prev.get(); s; s = s->prev.get())
                        if (s->kind.get() == NODE_ELEMENT && named(s, u"element")) ++index;
                    out.byte('[');
                    out.number(index);
                    out.byte(']');
                }
            }
            if (i > 0) out.byte('/');
        }
        if (tail) {
            out.byte('/');
            if (*tail == '*') ++tail;
            size_t len = std::strlen(tail);
            if (len > 0 && tail[len - 1] == '$') --len;
            for (size_t i = 0; i < len; ++i) out.byte(tail[i]);
        }
    }

    // Records one problem at `node` (its text's place when `at_text`).
    void problem(LoadSeverity severity, LoadProblem kind, const XmlNode* node, bool at_text,
                 const char* tail, Utf8& text) noexcept {
        if (severity == LOAD_ERROR) ++errors;
        if (!report) return;
        if (severity == LOAD_ERROR) {
            ++report->errors;
        } else {
            ++report->warnings;
        }
        LoadMessage m{severity, kind, 0, 0, nullptr, nullptr};
        if (!(at_text && value_position(node, &m.line, &m.column)))
            xml_node_position(node, &m.line, &m.column);
        Utf8 where;
        path(where, node, tail);
        m.path = where.take();
        m.text = text.take();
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

    void error(LoadProblem kind, const XmlNode* node, Utf8& text, bool at_text = false) noexcept {
        problem(LOAD_ERROR, kind, node, at_text, nullptr, text);
    }
    void error(LoadProblem kind, const XmlNode* node, const char* text,
               bool at_text = false) noexcept {
        Utf8 t;
        t.ascii(text);
        error(kind, node, t, at_text);
    }
    void no_memory(const XmlNode* node) noexcept { error(LOAD_NO_MEMORY, node, "out of memory"); }

    // A schema check that failed, as a problem at `x`.
    void unsound(const XmlNode* x, const SchemaCheck& check) noexcept {
        char line[512];
        schema_check_describe(&check, line, sizeof line);
        Utf8 t;
        t.ascii("the schema cannot serve this element: ");
        t.ascii(line);
        error(LOAD_SCHEMA, x, t);
    }
    // Whether `schema` describes the `size`-byte elements (made with
    // `layout`) of the container at `x`; else an error there.
    bool serves(const XmlNode* x, const RecordSchema* schema, int32_t value_type, uint64_t size,
                const RecordLayout* layout) noexcept {
        if (!schema) {
            if (value_type != TYPE_RECORD) return true;
            error(LOAD_SCHEMA, x, "the elements are records, and no schema for them is bound");
            return false;
        }
        SchemaCheck check;
        if (!schema_check_storage(schema, &check)) {
            unsound(x, check);
            return false;
        }
        if (check.extent > 0 && static_cast<uint64_t>(check.extent) > size) {
            Utf8 t;
            t.ascii("the schema's members reach ");
            t.number(check.extent);
            t.ascii(" bytes into elements of ");
            t.number(static_cast<int64_t>(size));
            error(LOAD_SCHEMA, x, t);
            return false;
        }
        if (check.owns_data && !layout) {
            error(LOAD_SCHEMA, x,
                  "the elements hold strings or containers, and the container has no element layout");
            return false;
        }
        return true;
    }

    void load_members(const XmlNode* element, void* record, const RecordSchema* schema) noexcept;
    void load_value(const XmlNode* m, uint8_t type, uint8_t flag, int64_t size,
                    const RecordSchema* nested, unsigned char* address) noexcept;
    void load_scalar(const XmlNode* m, uint8_t type, int64_t size, unsigned char* address) noexcept;
    void load_fixed_array(const XmlNode* m, const SchemaCursor& c) noexcept;
    void load_map_entries(const XmlNode* x, HashMap* map, const RecordSchema* schema) noexcept;
    void load_list_entries(const XmlNode* x, LinkedList* list, const RecordSchema* schema) noexcept;
    void load_array_entries(const XmlNode* x, unsigned char* cell, uint8_t type,
                            const RecordSchema* schema) noexcept;

    // Elements named "element" in order; anything else (other elements,
    // text) under a container element is reported. Calls fill(child, i).
    // Backwards for maps: see load_map_entries.
    template <class Fill>
    void each_entry(const XmlNode* x, Fill fill, bool backwards = false) noexcept;
    // A value element must hold text only.
    bool value_only(const XmlNode* m) noexcept;
    // Complains about non-blank text of a container or record element.
    void no_text(const XmlNode* x) noexcept;

    // The element at the top of a load is named as insertion names it.
    bool named_as(const XmlNode* element, const char* name) noexcept {
        if (element->kind.get() == NODE_ELEMENT && member_named(name, element->name.get()))
            return true;
        Utf8 t;
        t.ascii("expected \"");
        t.ascii(name);
        t.ascii("\", found \"");
        t.text(element->name.get());
        t.byte('"');
        error(LOAD_NESTING, element, t);
        return false;
    }
};

// ---- the text of a value element ------------------------------------------

// A value element's whole text: its own, with the CDATA sections spliced in
// at their places. Points into the node when there is nothing to splice.
struct ValueText {
    const char16* text = u"";
    char16* owned = nullptr;
    ~ValueText() { heap_free(owned); }

    bool read(const XmlNode* m) noexcept {
        const char16* own = m->text.get();
        bool spliced = false;
        int64_t total = t16_length(own);
        for (const XmlNode* c = m->first_child.get(); c; c = c->next.get()) {
            if (c->kind.get() == NODE_CDATA) {
                spliced = true;
                total += t16_length(c->text.get());
            }
        }
        if (!spliced) {
            text = own ? own : u"";
            return true;
        }
        owned = static_cast<char16*>(heap_alloc(static_cast<uint64_t>(total + 1) * sizeof(char16)));
        if (!owned) return false;
        int64_t length = t16_length(own), place = 0, n = 0;
        auto put = [&](const char16* s, int64_t count) {
            if (count <= 0) return;
            std::memcpy(owned + n, s, static_cast<uint64_t>(count) * sizeof(char16));
            n += count;
        };
        for (const XmlNode* c = m->first_child.get(); c; c = c->next.get()) {
            int64_t run = c->offset.get() < 0 ? 0 : c->offset.get();
            if (run > length - place) run = length - place;
            put(own + place, run);
            place += run;
            if (c->kind.get() == NODE_CDATA) put(c->text.get(), t16_length(c->text.get()));
        }
        put(own + place, length - place);
        owned[n] = 0;
        text = owned;
        return true;
    }
};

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

// ---- the walk ------------------------------------------------------------------

void Loader::no_text(const XmlNode* x) noexcept {
    if (!blank(x->text.get())) error(LOAD_NESTING, x, "text where an element was expected", true);
    for (const XmlNode* c = x->first_child.get(); c; c = c->next.get())
        if (c->kind.get() == NODE_CDATA && !blank(c->text.get()))
            error(LOAD_NESTING, c, "text where an element was expected");
}

bool Loader::value_only(const XmlNode* m) noexcept {
    for (const XmlNode* c = m->first_child.get(); c; c = c->next.get()) {
        if (c->kind.get() == NODE_ELEMENT) {
            Utf8 t;
            t.ascii("element \"");
            t.text(c->name.get());
            t.ascii("\" where a value was expected");
            error(LOAD_NESTING, c, t);
            return false;
        }
    }
    return true;
}

template <class Fill>
void Loader::each_entry(const XmlNode* x, Fill fill, bool backwards) noexcept {
    no_text(x);
    int64_t index = 0;
    const XmlNode* c = x->first_child.get();
    if (backwards)
        while (c && c->next.get()) c = c->next.get();
    for (; c; c = backwards ? c->prev.get() : c->next.get()) {
        if (c->kind.get() != NODE_ELEMENT) continue;
        if (!named(c, u"element")) {
            Utf8 t;
            t.ascii("expected \"element\", found \"");
            t.text(c->name.get());
            t.byte('"');
            error(LOAD_NESTING, c, t);
            continue;
        }
        fill(c, index++);
    }
}

void Loader::load_scalar(const XmlNode* m, uint8_t type, int64_t size,
                         unsigned char* address) noexcept {
    const IntegerType* integer = integer_type(type);
    bool textual = type == TYPE_STRING || type == TYPE_FIXED_TEXT;
    if (!integer && !textual && type != TYPE_FLOAT32 && type != TYPE_FLOAT64) return;  // no text form
    if (!value_only(m)) return;
    ValueText v;
    if (!v.read(m)) return no_memory(m);
    if (type == TYPE_STRING) {
        StringVar* cell = reinterpret_cast<StringVar*>(address);
        if (!t16_assign(cell, v.text)) no_memory(m);
        return;
    }
    if (type == TYPE_FIXED_TEXT) {
        int64_t units = size < 0 ? 0 : size / 2;
        int64_t length = t16_length(v.text);
        if (length > units) {
            Utf8 t;
            t.ascii("text of ");
            t.number(length);
            t.ascii(" characters does not fit in ");
            t.number(units);
            return error(LOAD_RANGE, m, t, true);
        }
        std::memset(address, 0, static_cast<size_t>(size < 0 ? 0 : size));
        std::memcpy(address, v.text, static_cast<size_t>(length) * sizeof(char16));
        return;
    }
    Utf8 t;
    t.byte('"');
    t.text(v.text);
    t.byte('"');
    if (integer) {
        int64_t value = 0;
        NumberResult r = parse_integer(v.text, integer->low, integer->high,
                                       integer->bytes == 1, &value);
        if (r == NUMBER_MALFORMED) {
            t.ascii(" is not an integer");
            return error(LOAD_MALFORMED, m, t, true);
        }
        if (r == NUMBER_RANGE) {
            t.ascii(" is out of range for ");
            t.ascii(integer->name);
            return error(LOAD_RANGE, m, t, true);
        }
        switch (integer->bytes) {
            case 1: store_unaligned<int8_t>(address, static_cast<int8_t>(value)); break;
            case 2: store_unaligned<int16_t>(address, static_cast<int16_t>(value)); break;
            case 4: store_unaligned<int32_t>(address, static_cast<int32_t>(value)); break;
            default: store_unaligned<int64_t>(address, value); break;
        }
        return;
    }
    double value = 0;
    NumberResult r = parse_float(v.text, &value);
    if (r == NUMBER_OK && type == TYPE_FLOAT32 && std::isfinite(value) && std::fabs(value) > FLT_MAX)
        r = NUMBER_RANGE;
    if (r == NUMBER_MALFORMED) {
        t.ascii(" is not a number");
        return error(LOAD_MALFORMED, m, t, true);
    }
    if (r == NUMBER_RANGE) {
        t.ascii(type == TYPE_FLOAT32 ? " is out of range for a 32-bit float"
                                     : " is out of range for a 64-bit float");
        return error(LOAD_RANGE, m, t, true);
    }
    if (type == TYPE_FLOAT32) {
        store_unaligned<float>(address, static_cast<float>(value));
    } else {
        store_unaligned<double>(address, value);
    }
}

void Loader::load_value(const XmlNode* m, uint8_t type, uint8_t flag, int64_t size,
                        const RecordSchema* nested, unsigned char* address) noexcept {
    if (flag & TYPE_FLAG_POINTER) {
        Utf8 t;
        t.ascii("an address is not read back; the member keeps its value");
        problem(LOAD_WARNING, LOAD_NOT_READ, m, false, nullptr, t);
        return;
    }
    if (type == TYPE_RECORD) {
        if (nested) {
            load_members(m, address, nested);
        } else {
            error(LOAD_SCHEMA, m, "a record whose schema is not bound");
        }
        return;
    }
    load_scalar(m, type, size, address);
}

void Loader::load_fixed_array(const XmlNode* m, const SchemaCursor& c) noexcept {
    unsigned char* base = const_cast<unsigned char*>(c.address);
    int64_t given = 0;
    each_entry(m, [&](const XmlNode* e, int64_t i) {
        given = i + 1;
        if (i >= c.count) {
            Utf8 t;
            t.ascii("more than ");
            t.number(c.count);
            t.ascii(" elements");
            if (i == c.count) error(LOAD_RANGE, e, t);
            return;
        }
        load_value(e, c.type, c.flag, c.text_size, c.nested, base + i * int64_t{c.element_size});
    });
    if (given < c.count) {
        Utf8 t;
        t.number(given);
        t.ascii(" of ");
        t.number(c.count);
        t.ascii(" elements given; the others keep their start values");
        problem(LOAD_WARNING, LOAD_MISSING, m, false, nullptr, t);
    }
}

// The entry after `e` with the same key: the one a duplicate is reported at.
const XmlNode* later_twin(const XmlNode* e, const char16* key) {
    for (const XmlNode* s = e->next.get(); s; s = s->next.get()) {
        if (s->kind.get() != NODE_ELEMENT || !named(s, u"element")) continue;
        const char16* k = attribute(s, u"key");
        if (k && t16_compare(k, key) == 0) return s;
    }
    return e;
}

// Entries are added from the last to the first: a bucket lists its newest
// entry first, so this gives keys that share a bucket their order in the
// file, and the map iterates (and is written again) as the file has it.
void Loader::load_map_entries(const XmlNode* x, HashMap* map, const RecordSchema* schema) noexcept {
    if (!serves(x, schema, map->value_type, map->element_size, map->element_layout)) return;
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    auto duplicate = [&](const XmlNode* e, const char16* key) {
        Utf8 t;
        t.ascii("duplicate key \"");
        t.text(key);
        t.byte('"');
        error(LOAD_DUPLICATE, later_twin(e, key), t);
    };
    each_entry(
        x,
        [&](const XmlNode* e, int64_t) {
            const char16* key = attribute(e, u"key");
            if (!key) return error(LOAD_MALFORMED, e, "map entry without a \"key\" attribute");
            void* value;
            if (int_keys) {
                int64_t number = 0;
                if (parse_integer(key, INT64_MIN, INT64_MAX, false, &number) != NUMBER_OK) {
                    Utf8 t;
                    t.ascii("key \"");
                    t.text(key);
                    t.ascii("\" is not an integer");
                    return error(LOAD_MALFORMED, e, t);
                }
                if (map_find_int(map, number)) return duplicate(e, key);
                value = map_add_int(map, number, 0);
            } else {
                if (map_find(map, key)) return duplicate(e, key);
                value = map_add(map, key, 0);
            }
            if (!value) return no_memory(e);
            if (schema) return load_members(e, value, schema);
            load_scalar(e, static_cast<uint8_t>(map->value_type),
                        static_cast<int64_t>(map->element_size), static_cast<unsigned char*>(value));
        },
        true);
}

void Loader::load_list_entries(const XmlNode* x, LinkedList* list,
                               const RecordSchema* schema) noexcept {
    if (!serves(x, schema, list->value_type.get(), list_element_size(list),
                list->element_layout.get()))
        return;
    each_entry(x, [&](const XmlNode* e, int64_t) {
        void* value = list_add(list);
        if (!value) return no_memory(e);
        if (schema) return load_members(e, value, schema);
        load_scalar(e, static_cast<uint8_t>(list->value_type.get()),
                    static_cast<int64_t>(list_element_size(list)), static_cast<unsigned char*>(value));
    });
}

void Loader::load_array_entries(const XmlNode* x, unsigned char* cell, uint8_t type,
                                const RecordSchema* schema) noexcept {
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
        int64_t size = scalar_size(type, 0);
        if (size <= 0) return error(LOAD_NO_MEMORY, x, "the array does not exist and its elements' size is unknown");
        element_size = static_cast<uint64_t>(size);
        value_type = type;
        element_layout = nullptr;
    }
    if (data && !serves(x, schema, value_type, element_size, element_layout)) return;
    uint8_t scalar_type = static_cast<uint8_t>(value_type);
    int64_t count = 0;
    for (const XmlNode* c = x->first_child.get(); c; c = c->next.get())
        if (c->kind.get() == NODE_ELEMENT && named(c, u"element")) ++count;

    if (dimensions == 1) {
        if (!data || array_header(data)->element_count.get() != count) {
            data = array_alloc(element_size, count, value_type, element_layout, cell);
            if (count > 0 && !data) return no_memory(x);
        }
        each_entry(x, [&](const XmlNode* e, int64_t i) {
            unsigned char* at = static_cast<unsigned char*>(data) + i * static_cast<int64_t>(element_size);
            if (schema) return load_members(e, at, schema);
            load_scalar(e, scalar_type, static_cast<int64_t>(element_size), at);
        });
        return;
    }

    // Several dimensions: the sizes are the largest indexes given, plus one.
    constexpr int64_t MOST_DIMENSIONS = 32;
    if (dimensions > MOST_DIMENSIONS) return error(LOAD_RANGE, x, "too many dimensions");
    int64_t sizes[MOST_DIMENSIONS] = {};
    bool valid = true;
    auto index_of = [&](const XmlNode* e, int64_t k, int64_t* index) {
        char16 name[8];
        dimension_name(static_cast<int32_t>(k), name);
        const char16* v = attribute(e, name);
        if (!v || parse_integer(v, 0, INT32_MAX, false, index) != NUMBER_OK) {
            Utf8 t;
            t.ascii("index attribute \"");
            t.text(name);
            t.ascii("\" missing or not an index");
            error(LOAD_MALFORMED, e, t);
            return false;
        }
        return true;
    };
    each_entry(x, [&](const XmlNode* e, int64_t) {
        for (int64_t k = 0; k < dimensions; ++k) {
            int64_t index = 0;
            if (!index_of(e, k, &index)) {
                valid = false;
                return;
            }
            if (index + 1 > sizes[k]) sizes[k] = index + 1;
        }
    });
    if (!valid || count == 0) {
        if (valid) array_free(data);
        return;
    }
    int64_t total = 1;
    for (int64_t k = 0; k < dimensions; ++k) {
        if (__builtin_mul_overflow(total, sizes[k], &total) || total > (int64_t{1} << 32))
            return error(LOAD_RANGE, x, "the array's indexes are too large");
        store_unaligned<int64_t>(cell + 8 * (k + 1), sizes[k]);
    }
    data = array_alloc_dims(dimensions, element_size, value_type, element_layout, cell);
    if (!data) return no_memory(x);
    unsigned char* seen = static_cast<unsigned char*>(heap_alloc_zeroed(static_cast<uint64_t>(total)));
    if (!seen) return no_memory(x);
    for (const XmlNode* e = x->first_child.get(); e; e = e->next.get()) {
        if (e->kind.get() != NODE_ELEMENT || !named(e, u"element")) continue;
        int64_t at = 0;
        for (int64_t k = 0; k < dimensions; ++k) {
            int64_t index = 0;
            index_of(e, k, &index);
            at = at * sizes[k] + index;
        }
        if (seen[at]) {
            error(LOAD_DUPLICATE, e, "an element at these indexes was given before");
            continue;
        }
        seen[at] = 1;
        unsigned char* address = static_cast<unsigned char*>(data) + at * static_cast<int64_t>(element_size);
        if (schema) {
            load_members(e, address, schema);
        } else {
            load_scalar(e, scalar_type, static_cast<int64_t>(element_size), address);
        }
    }
    heap_free(seen);
}

void Loader::load_members(const XmlNode* element, void* record, const RecordSchema* schema) noexcept {
    no_text(element);
    // Which members were given; schemas of this system have a handful, a
    // larger one takes a heap block.
    SchemaCursor c;
    schema_begin(&c, record, schema);
    int64_t members = 0;
    while (schema_next(&c)) ++members;
    unsigned char small[64] = {};
    unsigned char* seen = small;
    if (members > static_cast<int64_t>(sizeof small)) {
        seen = static_cast<unsigned char*>(heap_alloc_zeroed(static_cast<uint64_t>(members)));
        if (!seen) return no_memory(element);
    }
    for (const XmlNode* m = element->first_child.get(); m; m = m->next.get()) {
        if (m->kind.get() != NODE_ELEMENT) continue;
        schema_begin(&c, record, schema);
        int64_t index = 0;
        bool found = false;
        while (schema_next(&c)) {
            if (member_named(c.member_name, m->name.get())) {
                found = true;
                break;
            }
            ++index;
        }
        if (!found) {
            Utf8 t;
            t.ascii("unknown element \"");
            t.text(m->name.get());
            t.byte('"');
            error(LOAD_UNKNOWN, m, t);
            continue;
        }
        if (seen[index]) {
            Utf8 t;
            t.byte('"');
            t.text(m->name.get());
            t.ascii("\" given more than once");
            error(LOAD_DUPLICATE, m, t);
            continue;
        }
        seen[index] = 1;
        unsigned char* address = const_cast<unsigned char*>(c.address);
        if (c.kind != MEMBER_SCALAR && c.kind != MEMBER_FIXED_ARRAY && c.type == TYPE_RECORD &&
            !c.nested) {
            error(LOAD_SCHEMA, m, "the elements are records, and no schema for them is bound");
            continue;
        }
        switch (c.kind) {
            case MEMBER_FIXED_ARRAY:
                load_fixed_array(m, c);
                break;
            case MEMBER_MAP: {
                HashMap* map = load_unaligned<HashMap*>(address);
                if (!map) {
                    error(LOAD_NO_MEMORY, m, "the map was not created");
                } else {
                    load_map_entries(m, map, c.nested);
                }
                break;
            }
            case MEMBER_LIST: {
                LinkedList* list = load_unaligned<LinkedList*>(address);
                if (!list) {
                    error(LOAD_NO_MEMORY, m, "the list was not created");
                } else {
                    load_list_entries(m, list, c.nested);
                }
                break;
            }
            case MEMBER_ARRAY:
                load_array_entries(m, address, c.type, c.nested);
                break;
            default:
                load_value(m, c.type, c.flag, c.text_size, c.nested, address);
                break;
        }
    }
    schema_begin(&c, record, schema);
    for (int64_t index = 0; schema_next(&c); ++index) {
        if (seen[index]) continue;
        // A member of a map or list that was not created is an error even
        // when it is not given: the record would differ from its start state.
        if ((c.kind == MEMBER_MAP || c.kind == MEMBER_LIST) && !load_unaligned<void*>(c.address)) {
            error(LOAD_NO_MEMORY, element, "a container of the record was not created");
            continue;
        }
        Utf8 t;
        t.ascii("missing element \"");
        const char* name = c.member_name[0] == '*' ? c.member_name + 1 : c.member_name;
        size_t len = std::strlen(name);
        if (len > 0 && name[len - 1] == '$') --len;
        for (size_t i = 0; i < len; ++i) t.byte(name[i]);
        t.ascii("\"; it keeps its start value");
        problem(LOAD_WARNING, LOAD_MISSING, element, false, c.member_name, t);
    }
    if (seen != small) heap_free(seen);
}

int32_t finish(const Loader& l) noexcept { return l.errors == 0 ? 1 : 0; }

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
    Loader l{report, element};
    SchemaCursor c;
    schema_begin(&c, record, schema);
    SchemaCheck check;
    if (!schema_check_storage(schema, &check)) {
        l.unsound(element, check);
    } else if (record_size > 0 && check.extent > record_size) {
        l.error(LOAD_SCHEMA, element, "the schema's members reach past the end of the record");
    } else if (check.owns_data && !layout) {
        l.error(LOAD_SCHEMA, element, "the record holds strings or containers, and no layout is given");
    } else if (l.named_as(element, c.record_name)) {
        l.load_members(element, record, schema);
    }
    if (l.errors) {
        if (layout) layout_free(record, layout);
        if (record_size > 0) std::memset(record, 0, static_cast<size_t>(record_size));
        if (layout) layout_init(record, layout);
    }
    return finish(l);
}

int32_t load_map(const XmlNode* element, HashMap* map, const RecordSchema* schema,
                 LoadReport* report) noexcept {
    if (!element || !map) return 0;
    Loader l{report, element};
    if (l.named_as(element, "map")) l.load_map_entries(element, map, schema);
    if (l.errors) map_clear(map);
    return finish(l);
}

int32_t load_list(const XmlNode* element, LinkedList* list, const RecordSchema* schema,
                  LoadReport* report) noexcept {
    if (!element || !list) return 0;
    Loader l{report, element};
    if (l.named_as(element, "list")) l.load_list_entries(element, list, schema);
    if (l.errors) list_clear(list);
    return finish(l);
}

int32_t load_array(const XmlNode* element, void* owner_cell, const RecordSchema* schema,
                   LoadReport* report) noexcept {
    if (!element || !owner_cell) return 0;
    Loader l{report, element};
    unsigned char* cell = static_cast<unsigned char*>(owner_cell);
    if (l.named_as(element, "array")) {
        if (load_unaligned<void*>(cell)) {
            l.load_array_entries(element, cell, 0, schema);
        } else {
            // Without an array there is no element type to make one with.
            l.each_entry(element, [&](const XmlNode* e, int64_t i) {
                if (i == 0) l.error(LOAD_NO_MEMORY, e, "the array does not exist");
            });
        }
    }
    if (l.errors) array_free(load_unaligned<void*>(cell));
    return finish(l);
}
