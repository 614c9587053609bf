// What the library writes, it reads back. The input describes up to three
// record types, built at run time as schema bytes and layout tables (every
// integer type, bools, floats, string variables, fixed texts, char16,
// nested records, fixed arrays, maps with text or integer keys,
// case-insensitive and growing maps, lists, arrays of one and two
// dimensions; names with '*', '$' and Latin-1 letters, now and then one
// given twice or one that is no XML name), and a record, map, list or array
// of them filled with texts of non-ASCII letters, surrogate pairs, lone
// surrogates, control characters, U+FFFE, blanks, tabs, CR, LF and markup
// characters, runs past 64 KiB, and map keys that are equal or fold alike.
// The data is made and written under one locale ("C", C.UTF-8 or the
// fuzzing step's comma locale) and loaded under another.
//
// Each is written by both paths (a document: insert_*, xml_format,
// xml_compose_to_file; and streaming, stream.h) in UTF-8, UTF-16 and single
// bytes, with no layout or with FORMAT_INDENT, and every file that was
// written without a failure is loaded back by both loaders (load.h over
// xml_parse, and stream_load.h from the bytes or the file). Checked: each
// load succeeds and gives a record equal to the one written (member by
// member, maps by key, lists and arrays in order, floats as their
// ten-decimal text reads back), or the write failed visibly (the document's
// failure mark, result 0). A write of data that holds nothing a file cannot
// hold (no lone surrogate, no character XML has no form for, no key twice
// by any folding, XML names only) must not fail. A schema that
// schema_check refuses is refused at bind time, and not written.
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/stream.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/parser.h"

namespace {

std::string dir;  // scratch_directory

// ---- the input ---------------------------------------------------------------

// The input's bytes, then bytes of a generator seeded by all of them: a
// short input still makes varied data (a map's fortieth key), and a
// mutation anywhere in it changes what comes after its end.
struct Source {
    Input in;
    uint32_t state;
    bool exhausted() const { return in.size == 0; }
    uint8_t byte() {
        if (in.size) return in.byte();
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<uint8_t>(state >> 24);
    }
    uint64_t word() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    static Source of(const uint8_t* data, size_t size) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
        return Source{Input{data, size}, h | 1};
    }
};

// ---- the random types --------------------------------------------------------

enum Form : uint8_t { SCALAR, FIXED, LIST, MAP, ARRAY, FORMS };

struct Field {
    Form form = SCALAR;
    uint8_t type = 0;
    bool boolean = false;  // TYPE_UINT8 with TYPE_FLAG_BOOL: 0 or 1
    int nested = -1;
    int32_t offset = 0;
    int32_t text_size = 0;  // fixed texts: bytes, even
    int32_t count = 0, stride = 0;  // fixed arrays
    int64_t value_size = 0;         // containers: bytes per element
    int32_t buckets = 1;
    uint32_t map_flags = 0;  // MAP_NOCASE, MAP_INT_KEYS, MAP_GROW
    int dims = 1;            // arrays
    std::string name;
};

struct RecordType {
    std::vector<Field> fields;
    int32_t size = 0;
    std::vector<uint8_t> schema;
    std::vector<LayoutWord> layout;
    bool owns = false;  // strings or containers somewhere inline
};

constexpr int TYPES = 3;
RecordType types[TYPES];
int type_count = 0;
// Whether some name of the types is not an XML name, or holds a letter
// above U+007F (which a single-byte file without its declaration cannot
// hold in a name).
bool bad_name = false, wide_name = false;

// Names (8-bit schema names are Latin-1): plain, with the '*' and '$' that
// insertion drops, non-ASCII ones, and names that are not XML names (the
// UTF-8 bytes of "élan" read as Latin-1 hold U+00A9). "a" and "*a", "b" and
// "b$" give one element name; they stand seven apart, so that the members
// of a record, named in turn from the list, have names of their own.
const char* const good_names[] = {"a",  "b",  "host", "element", "key",          "map", "list",
                                  "*a", "b$", "x.y",  "_z",      "n-1", "\xE9" "lan", ("\xDC" "ber$")};
const char* const bad_names[] = {"my rec", "1x", "", "a<b", "*", ("\xC3\xA9" "lan")};
constexpr size_t GOOD_NAMES = sizeof good_names / sizeof *good_names;

// The name of member `index` of a record whose names start at `first`; now
// and then any name, so that a record may hold one twice (which the bind
// step refuses) or one that is not an XML name.
const char* pick_name(Source& in, size_t first, size_t index) {
    const uint8_t b = in.byte();
    const char* name;
    if (b >= 0xF8) {
        bad_name = true;
        return bad_names[b % (sizeof bad_names / sizeof *bad_names)];
    }
    name = b >= 0xF0 ? good_names[b % GOOD_NAMES] : good_names[(first + index) % GOOD_NAMES];
    for (const char* c = name; *c; ++c) wide_name |= static_cast<unsigned char>(*c) >= 0x80;
    return name;
}

constexpr uint8_t scalar_codes[] = {TYPE_INT8,   TYPE_UINT8,  TYPE_INT16,      TYPE_UINT16, TYPE_INT32,
                                    TYPE_INT64,  TYPE_INT64_B, TYPE_FLOAT32,   TYPE_FLOAT64, TYPE_STRING,
                                    TYPE_STRING, TYPE_FIXED_TEXT, TYPE_CHAR16, TYPE_STRING};

int32_t width(uint8_t type, int32_t text_size, int nested) {
    switch (type) {
    case TYPE_INT8: case TYPE_UINT8: return 1;
    case TYPE_INT16: case TYPE_UINT16: case TYPE_CHAR16: return 2;
    case TYPE_INT32: case TYPE_FLOAT32: return 4;
    case TYPE_RECORD: return types[nested].size;
    case TYPE_FIXED_TEXT: return text_size;
    default: return 8;
    }
}

const LayoutWord string_layout[] = {0, LAYOUT_END};

// The layout of a container's elements: the nested type's, the string
// entry, or none.
const RecordLayout* element_layout(const Field& f) {
    if (f.type == TYPE_RECORD) return types[f.nested].owns ? types[f.nested].layout.data() : nullptr;
    return f.type == TYPE_STRING ? string_layout : nullptr;
}

void write_schema(RecordType& t, const std::string& name) {
    std::vector<uint8_t>& s = t.schema;
    auto bytes = [&s](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        s.insert(s.end(), b, b + n);
    };
    auto word = [&](int32_t v) {
        uint8_t b[4];
        store_unaligned(b, v);
        bytes(b, 4);
    };
    s.clear();
    bytes(name.c_str(), name.size() + 1);
    s.push_back(0);
    s.resize(s.size() + 8, 0);
    for (const Field& f : t.fields) {
        static constexpr uint8_t lead[] = {0, SCHEMA_FIXED_ARRAY, TYPE_LIST, TYPE_MAP, TYPE_ARRAY};
        if (f.form != SCALAR) s.push_back(lead[f.form]);
        s.push_back(static_cast<uint8_t>(f.type | (f.boolean ? TYPE_FLAG_BOOL : 0)));
        if (f.form == ARRAY) s.push_back(0);
        word(f.offset);
        if (f.form == FIXED) {
            word(f.count);
            word(f.stride);
        }
        bytes(f.name.c_str(), f.name.size() + 1);
        if (f.type == TYPE_RECORD) {
            uint8_t b[8];
            store_unaligned(b, reinterpret_cast<uint64_t>(types[f.nested].schema.data()));
            bytes(b, 8);
        } else if (f.type == TYPE_FIXED_TEXT) {
            word(f.text_size);
        }
    }
    s.push_back(SCHEMA_END);
}

void write_layout(RecordType& t) {
    std::vector<LayoutWord>& l = t.layout;
    l.clear();
    for (const Field& f : t.fields) {
        if (f.form == SCALAR || f.form == FIXED) {
            const int32_t n = f.form == SCALAR ? 1 : f.count;
            const int32_t step = f.form == SCALAR ? 0 : f.stride;
            if (f.type == TYPE_STRING) {
                for (int32_t i = 0; i < n; ++i) l.push_back(f.offset + i * step);
            } else if (f.type == TYPE_RECORD && types[f.nested].owns && n > 0) {
                const RecordType& r = types[f.nested];
                if (f.form == SCALAR) l.insert(l.end(), {LAYOUT_RECORD, f.offset, r.size, r.layout.data()});
                else l.insert(l.end(), {LAYOUT_RECORDS, f.count, f.offset, f.stride, r.layout.data()});
            }
        } else if (f.form == LIST) {
            l.insert(l.end(), {LAYOUT_LIST, f.offset, f.value_size, element_layout(f), f.type});
        } else if (f.form == MAP) {
            l.insert(l.end(), {LAYOUT_MAP, f.offset, f.value_size, f.type, element_layout(f),
                               layout_map_buckets(f.buckets, f.map_flags)});
        } else if (f.dims == 1) {
            l.insert(l.end(), {LAYOUT_ARRAY, f.offset, f.value_size, 1, f.type, element_layout(f)});
        } else {
            l.insert(l.end(), {LAYOUT_ARRAY_DIMS, f.offset, 2, f.value_size, f.type, element_layout(f), 1, 1});
        }
    }
    t.owns = !l.empty();
    l.push_back(LAYOUT_END);
}

uint32_t pick_map_flags(Source& in, bool int_keys_allowed) {
    const uint8_t b = in.byte();
    uint32_t flags = 0;
    if (int_keys_allowed && b % 5 == 0) flags |= MAP_INT_KEYS;
    else if (b & 0x10) flags |= MAP_NOCASE;
    if (b & 0x20) flags |= MAP_GROW;
    return flags;
}

// Types from the last to the first, so each nests only later ones.
void make_types(Source& in) {
    bad_name = wide_name = false;
    type_count = 1 + in.byte() % TYPES;
    for (int ti = type_count - 1; ti >= 0; --ti) {
        RecordType& t = types[ti];
        t = RecordType{};
        int32_t at = 0;
        const size_t first = in.byte();
        for (int n = 1 + in.byte() % 6; n > 0; --n) {
            Field f;
            const uint8_t b = in.byte();
            f.form = static_cast<Form>(b % FORMS);
            const bool record = (b & 0x08) && ti + 1 < type_count;
            f.type = record ? TYPE_RECORD : scalar_codes[in.byte() % sizeof scalar_codes];
            if (record) f.nested = ti + 1 + in.byte() % (type_count - ti - 1);
            f.boolean = f.type == TYPE_UINT8 && (f.form == SCALAR || f.form == FIXED) && (b & 0x80);
            if (f.type == TYPE_FIXED_TEXT) f.text_size = 2 * (1 + in.byte() % 6);
            f.name = pick_name(in, first, t.fields.size());
            at += in.byte() % 2;  // members at any offset
            f.offset = at;
            const int32_t w = width(f.type, f.text_size, f.nested);
            if (f.form == SCALAR) {
                at += w;
            } else if (f.form == FIXED) {
                f.count = 1 + in.byte() % 3;
                f.stride = w + in.byte() % 2;
                at += f.count * f.stride;
            } else {
                f.value_size = w;
                f.buckets = 1 + in.byte() % 4;
                if (f.form == MAP) f.map_flags = pick_map_flags(in, true);
                if (f.form == ARRAY) f.dims = 1 + in.byte() % 2;
                at += f.form == LIST ? 16 : f.form == ARRAY && f.dims == 2 ? 24 : 8;
            }
            t.fields.push_back(f);
        }
        t.size = at + in.byte() % 2;
        write_layout(t);
        write_schema(t, pick_name(in, in.byte(), 0));
        schema_bind_layout(t.schema.data(), t.layout.data());
    }
}

// ---- values ------------------------------------------------------------------

int64_t budget_entries = 0;
int64_t budget_units = 0;

std::u16string make_text(Source& in) {
    static constexpr char16 units[] = {
        u'a', u'Z', u'I', u'i', u' ', u' ', u'\t', u'\n', u'\r', u'<', u'&', u'>', u'"', u'\'', u'0',
        0xE9, 0xC9, 0x131, 0x130, 0x142, 0x141, 0x20AC, 0x3B1, 0xFF21, 0xD83D, 0xDE00, 0xD800, 0xDC00,
        0x01, 0xFFFE};
    std::u16string s;
    const uint8_t length = in.byte();
    for (int n = length % 12; n > 0; --n) {
        const uint8_t b = in.byte();
        char16 u = units[b % (sizeof units / sizeof *units)];
        if (b >= 0xF8 && budget_units > 0 && in.byte() < 32) {
            // A long run, to make files of several 64 KiB pages.
            const int64_t run = std::min<int64_t>(budget_units, 1 + in.byte() * 300);
            budget_units -= run;
            s.append(static_cast<size_t>(run), u >= 0xD800 && u <= 0xDFFF ? u'a' : u);
            continue;
        }
        if (u == 0xD83D) {
            s += u;
            u = 0xDE00;  // a pair
        } else if (u == 0xDE00) {
            u = 0xFF21;
        }
        s += u;
    }
    return s;
}

// Map keys: a few words in their own case or upper case, so that keys are
// often equal, or equal only under a folding (ASCII letters under every
// locale; é, α and İ only under a UTF-8 one), or any text.
std::u16string make_key(Source& in) {
    static const char16* const words[] = {u"info", u"\u00E9t\u00E9", u"\u03B1 k", u"<i&>"};
    const uint8_t b = in.byte();
    if ((b >> 2) % 4 == 3) return make_text(in);
    std::u16string k = words[b % 4];
    if ((b >> 2) % 4 != 0) {
        for (char16& u : k) {
            if (u >= u'a' && u <= u'z') u = static_cast<char16>(u - u'a' + u'A');
            else if (u == 0xE9) u = 0xC9;
            else if (u == 0x3B1) u = 0x391;
        }
        // The dotted capital I, which folds to i under a UTF-8 locale.
        if ((b >> 2) % 4 == 2 && k.find(u'I') != std::u16string::npos) k[k.find(u'I')] = 0x130;
    }
    return k;
}

void fill_record(const RecordType& t, uint8_t* r, Source& in);

void fill_value(uint8_t type, int32_t size, int nested, uint8_t* at, Source& in) {
    switch (type) {
    case TYPE_RECORD: fill_record(types[nested], at, in); break;
    case TYPE_STRING:
        if (in.byte() % 4 == 0) return;
        CHECK(t16_assign(reinterpret_cast<StringVar*>(at), make_text(in).c_str()) != 0);
        break;
    case TYPE_FIXED_TEXT: {
        const std::u16string s = make_text(in);
        for (int32_t i = 0; i + 1 < size; i += 2) {
            const char16 u = static_cast<size_t>(i / 2) < s.size() ? s[i / 2] : 0;
            std::memcpy(at + i, &u, 2);
        }
        // What follows a NUL is not written: keep the rest zero. (A pair
        // that the size cuts leaves a lone surrogate.)
        bool ended = false;
        for (int32_t i = 0; i + 1 < size; i += 2) {
            char16 u;
            std::memcpy(&u, at + i, 2);
            if (u == 0) ended = true;
            if (ended) std::memset(at + i, 0, 2);
        }
        break;
    }
    case TYPE_FLOAT32:
    case TYPE_FLOAT64: {
        const uint8_t b = in.byte();
        double v;
        if (b % 4 == 0) {
            const uint64_t bits = in.word();
            if (type == TYPE_FLOAT64) std::memcpy(&v, &bits, 8);
            else {
                float f;
                const uint32_t low = static_cast<uint32_t>(bits);
                std::memcpy(&f, &low, 4);
                v = f;
            }
        } else {
            v = static_cast<double>(static_cast<int16_t>(in.word())) / (1 << (b % 12));
        }
        if (type == TYPE_FLOAT64) store_unaligned(at, v);
        else store_unaligned(at, static_cast<float>(v));
        break;
    }
    default:
        for (int32_t i = 0; i < size; ++i) at[i] = in.byte();
        break;
    }
}

void fill_map(HashMap* map, const Field& f, Source& in) {
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    const int32_t w = static_cast<int32_t>(f.value_size);
    for (int n = in.byte() % 6 == 0 ? 40 : in.byte() % 5; n > 0 && budget_entries > 0; --n, --budget_entries) {
        const uint8_t how = in.byte();
        // MAP_ADD_NEW keeps a second element under a key already present.
        const int32_t mode = how % 3 != 0 ? MAP_ADD_REPLACE : MAP_ADD_NEW;
        void* v;
        if (int_keys) {
            const int64_t key = how & 0x80 ? static_cast<int64_t>(in.word()) : static_cast<int8_t>(in.byte()) % 24;
            v = map_add_int(map, key, mode);
        } else {
            std::u16string key = n > 8 ? make_key(in) + std::u16string(1, char16(u'a' + n % 26)) : make_key(in);
            v = map_add(map, key.c_str(), mode);
        }
        CHECK(v != nullptr);
        fill_value(f.type, w, f.nested, static_cast<uint8_t*>(v), in);
    }
}

void fill_container(const Field& f, uint8_t* cell, Source& in) {
    const int32_t w = static_cast<int32_t>(f.value_size);
    if (f.form == MAP) {
        HashMap* map = load_unaligned<HashMap*>(cell);
        CHECK(map != nullptr);
        fill_map(map, f, in);
    } else if (f.form == LIST) {
        LinkedList* list = load_unaligned<LinkedList*>(cell);
        CHECK(list != nullptr);
        for (int n = in.byte() % 5; n > 0 && budget_entries > 0; --n, --budget_entries) {
            void* v = list_add(list);
            CHECK(v != nullptr);
            fill_value(f.type, w, f.nested, static_cast<uint8_t*>(v), in);
        }
    } else {
        void* data;
        if (f.dims == 1) {
            data = array_alloc(static_cast<uint64_t>(f.value_size), 1 + in.byte() % 4, f.type, element_layout(f), cell);
        } else {
            store_unaligned<int64_t>(cell + 8, 1 + in.byte() % 3);
            store_unaligned<int64_t>(cell + 16, 1 + in.byte() % 3);
            data = array_alloc_dims(2, static_cast<uint64_t>(f.value_size), f.type, element_layout(f), cell);
        }
        CHECK(data != nullptr);
        const int64_t count = array_header(data)->element_count.get();
        for (int64_t k = 0; k < count && budget_entries > 0; ++k, --budget_entries)
            fill_value(f.type, w, f.nested, static_cast<uint8_t*>(data) + k * f.value_size, in);
    }
}

// A record initialised by its layout (its containers made), filled.
void fill_record(const RecordType& t, uint8_t* r, Source& in) {
    for (const Field& f : t.fields) {
        uint8_t* at = r + f.offset;
        const int32_t w = width(f.type, f.text_size, f.nested);
        if (f.form == SCALAR || f.form == FIXED) {
            const int32_t n = f.form == SCALAR ? 1 : f.count;
            for (int32_t i = 0; i < n; ++i) {
                uint8_t* item = at + i * f.stride;
                if (f.boolean) *item = in.byte() & 1;  // a C++ bool holds 0 or 1
                else if (f.type == TYPE_RECORD) fill_record(types[f.nested], item, in);
                else fill_value(f.type, w, f.nested, item, in);
            }
        } else {
            fill_container(f, at, in);
        }
    }
}

// ---- what must hold after a write: checks of the data ----------------------

// Whether a text holds a unit a file cannot hold.
bool unwritable(const char16* s, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const char16 u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return true;
        // No form in XML 1.0, not even a reference.
        if (u == 0xFFFE || u == 0xFFFF || (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r')) return true;
    }
    return false;
}

// A folding that takes every pair of keys a case-insensitive map may fold
// alike, for the letters the texts are made of and their neighbours: ASCII,
// Latin-1, Latin Extended-A, Greek, fullwidth Latin, and the Turkish I's.
// (No locale object: newlocale under LOCPATH leaks a block of the C
// library's.)
char16 wide_fold(char16 u) {
    if (u == 0x130 || u == 0x131) return u'i';
    if ((u >= u'A' && u <= u'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7) || (u >= 0x391 && u <= 0x3A9))
        return static_cast<char16>(u + 0x20);
    if (u >= 0xFF21 && u <= 0xFF3A) return static_cast<char16>(u + 0x20);
    if (u >= 0x100 && u <= 0x17F) return static_cast<char16>((u >= 0x139 && u <= 0x148) || u >= 0x179 ? u + (u & 1) : u | 1);
    return u;
}

std::u16string wide_fold(const char16* k) {
    std::u16string out;
    for (; *k; ++k) out += wide_fold(*k);
    return out;
}

struct Scan {
    bool clean = true;  // nothing a file cannot hold, no key twice
};

void scan_record(const RecordType& t, const uint8_t* r, Scan& s);

void scan_value(uint8_t type, int32_t size, int nested, const uint8_t* at, Scan& s) {
    if (type == TYPE_RECORD) {
        scan_record(types[nested], at, s);
    } else if (type == TYPE_STRING) {
        const char16* text = load_unaligned<const char16*>(at);
        if (text && unwritable(text, t16_length(text))) s.clean = false;
    } else if (type == TYPE_FIXED_TEXT) {
        std::u16string text;
        for (int32_t i = 0; i + 1 < size; i += 2) {
            char16 u;
            std::memcpy(&u, at + i, 2);
            if (u == 0) break;
            text += u;
        }
        if (unwritable(text.data(), static_cast<int64_t>(text.size()))) s.clean = false;
    }
}

void scan_container(const Field& f, const uint8_t* cell, Scan& s) {
    const int32_t w = static_cast<int32_t>(f.value_size);
    if (f.form == MAP) {
        HashMap* map = load_unaligned<HashMap*>(cell);
        if (!map) return;
        std::map<std::u16string, int> folded;
        std::map<int64_t, int> numbers;
        MapWalk walk;
        map_walk_begin(map, &walk);
        while (void* v = map_walk_next(&walk)) {
            if (map->flags & MAP_INT_KEYS) {
                if (numbers[map_element_int_key(v)]++) s.clean = false;
            } else {
                const char16* key = map_element_key(v);
                if (unwritable(key, t16_length(key))) s.clean = false;
                if (folded[wide_fold(key)]++) s.clean = false;
            }
            scan_value(f.type, w, f.nested, static_cast<const uint8_t*>(v), s);
        }
    } else if (f.form == LIST) {
        for (unsigned char* v = list_first_element(load_unaligned<LinkedList*>(cell)); v; v = list_next_element(v))
            scan_value(f.type, w, f.nested, v, s);
    } else if (const void* data = load_unaligned<const void*>(cell)) {
        const int64_t count = array_header(data)->element_count.get();
        for (int64_t k = 0; k < count; ++k) scan_value(f.type, w, f.nested, static_cast<const uint8_t*>(data) + k * w, s);
    }
}

void scan_record(const RecordType& t, const uint8_t* r, Scan& s) {
    for (const Field& f : t.fields) {
        const int32_t w = width(f.type, f.text_size, f.nested);
        if (f.form == SCALAR) scan_value(f.type, w, f.nested, r + f.offset, s);
        else if (f.form == FIXED)
            for (int32_t i = 0; i < f.count; ++i) scan_value(f.type, w, f.nested, r + f.offset + i * f.stride, s);
        else scan_container(f, r + f.offset, s);
    }
}

// ---- equality ----------------------------------------------------------------

std::string difference;  // where two records differ, for the report

// What a float reads back as: the ten-decimal text the number formatter
// writes, read as the member's type.
double float_text_value(double v, bool single) {
    if (std::isnan(v) || std::isinf(v)) return v;
    // Both ways without the locale: the target may run under a comma one.
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 10).ptr;
    if (single) {
        float f = 0;
        std::from_chars(text, end, f);
        return static_cast<double>(f);
    }
    double d = 0;
    std::from_chars(text, end, d);
    return d;
}

bool same_float(double written, double loaded, bool single) {
    if (std::isnan(written)) return std::isnan(loaded);
    const double expected = float_text_value(written, single);
    if (expected == loaded) return true;
    // A float read as a double, then narrowed.
    return single && static_cast<double>(static_cast<float>(float_text_value(written, false))) == loaded;
}

bool same_record(const RecordType& t, const uint8_t* a, const uint8_t* b, const std::string& path);

std::u16string text_of(const char16* t) { return t ? std::u16string(t) : std::u16string(); }

bool same_value(uint8_t type, int32_t size, int nested, const uint8_t* a, const uint8_t* b, const std::string& path) {
    bool same;
    switch (type) {
    case TYPE_RECORD: return same_record(types[nested], a, b, path);
    case TYPE_STRING:
        same = text_of(load_unaligned<const char16*>(a)) == text_of(load_unaligned<const char16*>(b));
        break;
    case TYPE_FLOAT32:
        same = same_float(load_unaligned<float>(a), load_unaligned<float>(b), true);
        break;
    case TYPE_FLOAT64:
        same = same_float(load_unaligned<double>(a), load_unaligned<double>(b), false);
        break;
    default: same = std::memcmp(a, b, static_cast<size_t>(size)) == 0; break;
    }
    if (!same && difference.empty()) {
        difference = path + " (TypeCode " + std::to_string(type) + ")";
        if ((type == TYPE_FLOAT32 || type == TYPE_FLOAT64) && std::getenv("FUZZ_VERBOSE")) {
            const double x = type == TYPE_FLOAT32 ? load_unaligned<float>(a) : load_unaligned<double>(a);
            const double y = type == TYPE_FLOAT32 ? load_unaligned<float>(b) : load_unaligned<double>(b);
            char values[128];
            std::snprintf(values, sizeof values, "\n  %.17g (%a) written, %.17g (%a) loaded", x, x, y, y);
            difference += values;
        }
        if (type == TYPE_STRING && std::getenv("FUZZ_VERBOSE")) {
            // The units written and loaded, for the report.
            for (const uint8_t* s : {a, b}) {
                difference += "\n  ";
                for (char16 u : text_of(load_unaligned<const char16*>(s)).substr(0, 200)) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "%x ", static_cast<unsigned>(u));
                    difference += hex;
                }
            }
        }
    }
    return same;
}

bool same_container(const Field& f, const uint8_t* ca, const uint8_t* cb, const std::string& path) {
    const int32_t w = static_cast<int32_t>(f.value_size);
    auto differ = [&](const std::string& what) {
        if (difference.empty()) difference = path + ": " + what;
        return false;
    };
    if (f.form == MAP) {
        HashMap* a = load_unaligned<HashMap*>(ca);
        HashMap* b = load_unaligned<HashMap*>(cb);
        const int32_t na = a ? a->element_count : 0, nb = b ? b->element_count : 0;
        if (na != nb) return differ(std::to_string(na) + " entries written, " + std::to_string(nb) + " loaded");
        if (na == 0) return true;
        const bool int_keys = (a->flags & MAP_INT_KEYS) != 0;
        std::map<std::u16string, void*> texts;
        std::map<int64_t, void*> numbers;
        MapWalk walk;
        map_walk_begin(b, &walk);
        while (void* v = map_walk_next(&walk)) {
            if (int_keys) numbers[map_element_int_key(v)] = v;
            else texts[map_element_key(v)] = v;
        }
        map_walk_begin(a, &walk);
        while (void* v = map_walk_next(&walk)) {
            void* other;
            if (int_keys) {
                auto it = numbers.find(map_element_int_key(v));
                if (it == numbers.end()) return differ("key " + std::to_string(map_element_int_key(v)) + " not loaded");
                other = it->second;
            } else {
                auto it = texts.find(map_element_key(v));
                if (it == texts.end()) return differ("a key not loaded");
                other = it->second;
            }
            if (!same_value(f.type, w, f.nested, static_cast<uint8_t*>(v), static_cast<uint8_t*>(other), path + "/element"))
                return false;
        }
        return true;
    }
    if (f.form == LIST) {
        LinkedList* a = load_unaligned<LinkedList*>(ca);
        LinkedList* b = load_unaligned<LinkedList*>(cb);
        const int64_t na = a ? a->element_count.get() : 0, nb = b ? b->element_count.get() : 0;
        if (na != nb) return differ(std::to_string(na) + " elements written, " + std::to_string(nb) + " loaded");
        int k = 1;
        for (unsigned char *x = list_first_element(a), *y = list_first_element(b); x && y;
             x = list_next_element(x), y = list_next_element(y), ++k)
            if (!same_value(f.type, w, f.nested, x, y, path + "/element[" + std::to_string(k) + "]")) return false;
        return true;
    }
    const void* a = load_unaligned<const void*>(ca);
    const void* b = load_unaligned<const void*>(cb);
    const int64_t na = a ? array_header(a)->element_count.get() : 0;
    const int64_t nb = b ? array_header(b)->element_count.get() : 0;
    if (na != nb) return differ(std::to_string(na) + " array elements written, " + std::to_string(nb) + " loaded");
    if (na == 0) return true;
    for (int32_t d = 1; d <= f.dims; ++d)
        if (array_dim_size(a, d) != array_dim_size(b, d)) return differ("dimension " + std::to_string(d));
    for (int64_t k = 0; k < na; ++k)
        if (!same_value(f.type, w, f.nested, static_cast<const uint8_t*>(a) + k * w,
                        static_cast<const uint8_t*>(b) + k * w, path + "/element[" + std::to_string(k + 1) + "]"))
            return false;
    return true;
}

bool same_record(const RecordType& t, const uint8_t* a, const uint8_t* b, const std::string& path) {
    for (const Field& f : t.fields) {
        const std::string at = path + "/" + f.name;
        const int32_t w = width(f.type, f.text_size, f.nested);
        if (f.form == SCALAR) {
            if (!same_value(f.type, w, f.nested, a + f.offset, b + f.offset, at)) return false;
        } else if (f.form == FIXED) {
            for (int32_t i = 0; i < f.count; ++i)
                if (!same_value(f.type, w, f.nested, a + f.offset + i * f.stride, b + f.offset + i * f.stride,
                                at + "[" + std::to_string(i + 1) + "]"))
                    return false;
        } else if (!same_container(f, a + f.offset, b + f.offset, at)) {
            return false;
        }
    }
    return true;
}

// ---- the thing written: a record of type 0, or a container of its records
// or of scalars, in a holder of its own ------------------------------------

struct Top {
    int kind = 0;  // 0 record, 1 map, 2 list, 3 array
    Field field;   // the container, as if it were a member at offset 0
    const RecordSchema* schema = nullptr;
};

struct Holder {
    const Top& top;
    std::vector<uint64_t> storage;

    explicit Holder(const Top& t) : top(t) {
        storage.assign(static_cast<size_t>(types[0].size / 8 + 4), 0);
        uint8_t* r = bytes();
        const Field& f = top.field;
        switch (top.kind) {
        case 0:
            layout_init(r, types[0].layout.data());
            break;
        case 1:
            CHECK(map_create(static_cast<uint64_t>(f.value_size), f.type, element_layout(f), r, f.buckets));
            load_unaligned<HashMap*>(r)->flags |= f.map_flags;
            break;
        case 2: CHECK(list_create(static_cast<uint64_t>(f.value_size), r, element_layout(f), f.type)); break;
        default:
            if (f.dims == 1) {
                CHECK(array_alloc(static_cast<uint64_t>(f.value_size), 1, f.type, element_layout(f), r));
            } else {
                store_unaligned<int64_t>(r + 8, 1);
                store_unaligned<int64_t>(r + 16, 1);
                CHECK(array_alloc_dims(2, static_cast<uint64_t>(f.value_size), f.type, element_layout(f), r));
            }
            break;
        }
    }
    Holder(const Holder&) = delete;
    ~Holder() {
        uint8_t* r = bytes();
        switch (top.kind) {
        case 0: layout_free(r, types[0].layout.data()); break;
        case 1: map_free(load_unaligned<HashMap*>(r)); break;
        case 2: list_free(load_unaligned<LinkedList*>(r)); break;
        default: array_free(load_unaligned<void*>(r)); break;
        }
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }

    void fill(Source& in) {
        if (top.kind == 0) fill_record(types[0], bytes(), in);
        else fill_container(top.field, bytes(), in);
    }
    bool clean() {
        Scan s;
        if (top.kind == 0) scan_record(types[0], bytes(), s);
        else scan_container(top.field, bytes(), s);
        return s.clean;
    }
    bool same(Holder& other) {
        difference.clear();
        if (top.kind == 0) return same_record(types[0], bytes(), other.bytes(), "");
        return same_container(top.field, bytes(), other.bytes(), "");
    }

    void insert(XmlNode* root) {
        uint8_t* r = bytes();
        switch (top.kind) {
        case 0: insert_record(root, r, top.schema); break;
        case 1: insert_map(root, load_unaligned<HashMap*>(r), top.schema); break;
        case 2: insert_list(root, load_unaligned<LinkedList*>(r), top.schema); break;
        default: insert_array(root, load_unaligned<void*>(r), top.schema); break;
        }
    }
    int32_t stream(int64_t file, int32_t encoding, uint32_t format, int32_t compose) {
        uint8_t* r = bytes();
        switch (top.kind) {
        case 0: return xml_stream_record(file, r, top.schema, encoding, format, compose);
        case 1: return xml_stream_map(file, load_unaligned<HashMap*>(r), top.schema, encoding, format, compose);
        case 2: return xml_stream_list(file, load_unaligned<LinkedList*>(r), top.schema, encoding, format, compose);
        default: return xml_stream_array(file, load_unaligned<void*>(r), top.schema, encoding, format, compose);
        }
    }
    int32_t load(const XmlNode* element, LoadReport* report) {
        uint8_t* r = bytes();
        switch (top.kind) {
        case 0: return load_record(element, r, types[0].size, top.schema, types[0].layout.data(), report);
        case 1: return load_map(element, load_unaligned<HashMap*>(r), top.schema, report);
        case 2: return load_list(element, load_unaligned<LinkedList*>(r), top.schema, report);
        default: return load_array(element, r, top.schema, report);
        }
    }
    int32_t load(const XmlSource& source, LoadReport* report, XmlParseError* error) {
        uint8_t* r = bytes();
        switch (top.kind) {
        case 0: return load_record(source, r, types[0].size, top.schema, types[0].layout.data(), report, error);
        case 1: return load_map(source, load_unaligned<HashMap*>(r), top.schema, report, error);
        case 2: return load_list(source, load_unaligned<LinkedList*>(r), top.schema, report, error);
        default: return load_array(source, r, top.schema, report, error);
        }
    }
};

// ---- files -------------------------------------------------------------------

int64_t create_file(int64_t number, const std::string& path) {
    const std::u16string p(path.begin(), path.end());
    return file_create(number, p.c_str());
}

const char* comma_locale = nullptr;

// The locales a program may run under: "C", a UTF-8 one and the comma-decimal
// one of the fuzzing step when it is there.
void use_locale(uint8_t choice) {
    const char* name = choice % 3 == 1 ? "C.UTF-8" : choice % 3 == 2 && comma_locale ? comma_locale : "C";
    if (!std::setlocale(LC_ALL, name)) std::setlocale(LC_ALL, "C");
}

[[noreturn]] void finding(const char* what, const char* path, int32_t encoding, uint32_t format,
                          int32_t compose, const LoadReport* report, const std::string& file) {
    std::fprintf(stderr, "roundtrip: %s (written %s, encoding %d, format 0x%x, compose %d)\n", what, path,
                 encoding, format, compose);
    if (!difference.empty()) std::fprintf(stderr, "roundtrip: differs at %s\n", difference.c_str());
    if (report)
        for (int32_t i = 0; i < report->count && i < 5; ++i)
            std::fprintf(stderr, "roundtrip: %lld:%lld %s: %s\n", static_cast<long long>(report->messages[i].line),
                         static_cast<long long>(report->messages[i].column), report->messages[i].path,
                         report->messages[i].text);
    if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "%s\n", file.substr(0, 4000).c_str());
    CHECK(!"round trip");
    std::abort();
}

// Both loaders over one file: each must succeed with a record equal to the
// written one.
void check_loads(Holder& written, const std::string& file, const char* path, int32_t encoding, uint32_t format,
                 int32_t compose, uint8_t load_locale, bool from_path, const std::string& file_path) {
    use_locale(load_locale);
    {
        Holder loaded(written.top);
        XmlParseError error{};
        LoadReport report{};
        if (!xml_parse(5, file.data(), static_cast<int64_t>(file.size()), &error))
            finding("the file does not parse", path, encoding, format, compose, nullptr, file);
        const int32_t ok = loaded.load(xml_document(5)->root_element.get(), &report);
        xml_free_document(5);
        if (!ok || report.errors != 0) finding("load_record over xml_parse refuses the file", path, encoding, format, compose, &report, file);
        if (!written.same(loaded)) finding("the document load differs", path, encoding, format, compose, &report, file);
        load_report_free(&report);
    }
    {
        Holder loaded(written.top);
        XmlParseError error{};
        LoadReport report{};
        const XmlSource source = from_path ? XmlSource{file_path.c_str(), nullptr, 0}
                                           : XmlSource{nullptr, file.data(), static_cast<int64_t>(file.size())};
        const int32_t ok = loaded.load(source, &report, &error);
        if (!ok || report.errors != 0) finding("the streaming load refuses the file", path, encoding, format, compose, &report, file);
        if (!written.same(loaded)) finding("the streaming load differs", path, encoding, format, compose, &report, file);
        load_report_free(&report);
    }
    std::setlocale(LC_ALL, "C");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ws_init();
    xml_init();
    file_init();
    map_bind_hooks();
    list_bind_hooks();
    array_bind_hooks();
    comma_locale = std::getenv("FUZZ_COMMA_LOCALE");
    dir = scratch_directory("roundtrip_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source in = Source::of(data, size);
    make_types(in);
    budget_entries = 64;
    budget_units = 200000;

    Top top;
    top.kind = in.byte() % 4;
    if (top.kind != 0) {
        Field& f = top.field;
        f.form = top.kind == 1 ? MAP : top.kind == 2 ? LIST : ARRAY;
        const bool records = in.byte() % 2 == 0;
        f.type = records ? TYPE_RECORD : scalar_codes[in.byte() % sizeof scalar_codes];
        f.nested = records ? 0 : -1;
        if (f.type == TYPE_FIXED_TEXT) f.text_size = 2 * (1 + in.byte() % 6);
        f.value_size = width(f.type, f.text_size, f.nested);
        f.buckets = 1 + in.byte() % 8;
        if (f.form == MAP) f.map_flags = pick_map_flags(in, true);
        if (f.form == ARRAY) f.dims = 1 + in.byte() % 2;
        top.schema = records ? types[0].schema.data() : nullptr;
    } else {
        top.schema = types[0].schema.data();
    }

    // Layouts that keep values. FORMAT_CRLF or FORMAT_CR alone is the CR LF
    // conversion of every text, which changes them by design.
    static constexpr uint32_t formats[] = {0, FORMAT_INDENT, FORMAT_INDENT | FORMAT_CRLF, FORMAT_INDENT | FORMAT_CR};
    const uint32_t format = formats[in.byte() % 4];
    const uint8_t compose_choice = in.byte();
    const uint8_t write_locale = in.byte(), load_locale = in.byte();
    const bool from_path = in.byte() % 4 == 0;

    // A schema the check refuses is refused at bind time: nothing to write.
    SchemaCheck checked;
    if (!schema_check(types[0].schema.data(), types[0].layout.data(), types[0].size, &checked)) return 0;

    use_locale(write_locale);
    Holder written(top);
    written.fill(in);
    const bool clean = written.clean();

    static constexpr int32_t encodings[] = {FILE_UTF8, FILE_UTF16, FILE_SINGLE_BYTE};
    for (int32_t encoding : encodings) {
        // Compose flags a file of this encoding can be read back with: a
        // single-byte file has no byte-order mark and declares ISO-8859-1,
        // or nothing (it is then ASCII with references); a UTF-16 one
        // without a declaration needs the mark.
        int32_t compose = compose_choice & (COMPOSE_BOM | COMPOSE_NO_DECLARATION | COMPOSE_DECLARE_UTF16);
        if (encoding == FILE_SINGLE_BYTE) compose &= COMPOSE_NO_DECLARATION;
        if (encoding == FILE_UTF16 && (compose & COMPOSE_NO_DECLARATION)) compose |= COMPOSE_BOM;

        // Through a document.
        use_locale(write_locale);
        const std::string document_path = dir + "/document.xml";
        CHECK(create_file(1, document_path) != 0);
        bool document_ok = false;
        if (xml_create_document(0)) {
            written.insert(xml_root(0));
            xml_format(0, format);
            document_ok = xml_compose_to_file(0, 1, encoding, compose) == 1 && !xml_failed(0);
        }
        xml_free_document(0);
        document_ok = file_close_checked(1, nullptr) != 0 && document_ok;
        const std::string by_document = read_whole_file(document_path);

        // Streaming.
        use_locale(write_locale);
        const std::string stream_path = dir + "/stream.xml";
        CHECK(create_file(2, stream_path) != 0);
        bool stream_ok = written.stream(2, encoding, format, compose) == 1;
        stream_ok = file_close_checked(2, nullptr) != 0 && stream_ok;
        const std::string by_stream = read_whole_file(stream_path);
        std::setlocale(LC_ALL, "C");

        const bool holdable =
            clean && !bad_name && !(wide_name && encoding == FILE_SINGLE_BYTE && (compose & COMPOSE_NO_DECLARATION));
        if (holdable && (!document_ok || !stream_ok)) {
            finding(document_ok ? "the stream failed a write of data a file can hold"
                                : "the document failed a write of data a file can hold",
                    document_ok ? "by streaming" : "through a document", encoding, format, compose, nullptr,
                    document_ok ? by_stream : by_document);
        }
        if (document_ok)
            check_loads(written, by_document, "through a document", encoding, format, compose, load_locale, from_path,
                        document_path);
        if (stream_ok)
            check_loads(written, by_stream, "by streaming", encoding, format, compose, load_locale, from_path,
                        stream_path);
    }
    std::setlocale(LC_ALL, "C");
    return 0;
}
