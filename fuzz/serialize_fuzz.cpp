// The serializer on random record types. The input describes up to four
// record types (members of every form and TypeCode, at packed offsets, with
// names that carry '*' and '$'), which this target writes as schema bytes
// with an encoder of its own and as layout tables; then records, maps, lists
// and arrays of those types filled with random values, inserted at various
// positions under one element.
//
// Checked: the schema cursor yields each member as described; the element
// tree equals a model built here from the description and the values (names,
// texts, "key" and index attributes, order of map entries from the keys and
// bucket counts); after formatting with flags 128 the tree equals the model
// formatter's, and the composed text the model composer's. Numbers are
// checked against std::to_chars, never against the runtime's own printing.
// Some inputs make heap requests fail during insertion: the tree must then
// stay sound and everything must still be freed.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/xml_model.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/schema.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"

namespace {

using model::u16;

enum Form : uint8_t { SCALAR, FIXED, LIST, MAP, ARRAY };

struct Member {
    Form form = SCALAR;
    uint8_t type = 0;      // TypeCode, bits 0..5
    bool pointer = false;  // TYPE_FLAG_POINTER on the (element) type byte
    int32_t offset = 0;
    std::string name;
    int32_t text_size = 0;  // TypeCode 10 without the flag
    int nested = -1;        // record type of TypeCode 7
    int32_t count = 0, element_size = 0;  // fixed arrays
    int64_t elem_size = 0;                // container elements
    int32_t buckets = 1;
    bool int_keys = false;
    std::vector<int64_t> dims;  // arrays: sizes of each dimension
};

struct Type {
    std::string name, second;
    std::vector<Member> members;
    int32_t size = 0;
    std::vector<uint8_t> schema;
    std::vector<LayoutWord> layout;
    size_t nested_slot[16];  // byte offset of each member's nested reference
};

constexpr int MAX_TYPES = 4;
Type types[MAX_TYPES];
int type_count = 0;
constexpr LayoutWord string_layout[] = {0, LAYOUT_END};
static_assert(layout_is_valid(string_layout));

constexpr uint8_t scalar_codes[] = {1, 3, 5, 8, 8, 9, 10, 11, 12, 13, 21, 24, 25, 0, 2, 6, 20, 30};

// Bytes a value of TypeCode `type` takes in a record.
int32_t width_of(uint8_t type, bool pointer, int32_t text_size, int nested) {
    if (pointer) return 8;
    switch (type) {
    case 1: case 24: return 1;
    case 3: case 25: case 11: return 2;
    case 5: case 9: return 4;
    case 8: case 12: case 13: case 21: return 8;
    case 10: return text_size;
    case 7: return types[nested].size;
    default: return 3;
    }
}

// Does a value of this kind own a string (and so need a layout)?
bool is_string(uint8_t type, bool pointer) { return type == TYPE_STRING && !pointer; }

const RecordLayout* element_layout_of(uint8_t type, bool pointer, int nested) {
    if (pointer) return nullptr;
    if (type == TYPE_RECORD) return types[nested].layout.data();
    if (type == TYPE_STRING) return string_layout;
    return nullptr;
}

// ---- schema bytes, written here without the constexpr builder ------------

void put_i32(std::vector<uint8_t>& s, int32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
void put_name(std::vector<uint8_t>& s, const std::string& n) {
    s.insert(s.end(), n.begin(), n.end());
    s.push_back(0);
}

void encode(Type& t) {
    auto& s = t.schema;
    s.clear();
    put_name(s, t.name);
    put_name(s, t.second);
    for (int i = 0; i < 8; ++i) s.push_back(0);
    size_t i = 0;
    for (Member& m : t.members) {
        uint8_t type_byte = static_cast<uint8_t>(m.type | (m.pointer ? TYPE_FLAG_POINTER : 0));
        switch (m.form) {
        case SCALAR: s.push_back(type_byte); put_i32(s, m.offset); break;
        case FIXED:
            s.push_back(SCHEMA_FIXED_ARRAY);
            s.push_back(type_byte);
            put_i32(s, m.offset);
            put_i32(s, m.count);
            put_i32(s, m.element_size);
            break;
        case LIST: s.push_back(TYPE_LIST); s.push_back(type_byte); put_i32(s, m.offset); break;
        case MAP: s.push_back(TYPE_MAP); s.push_back(type_byte); put_i32(s, m.offset); break;
        case ARRAY:
            s.push_back(TYPE_ARRAY);
            s.push_back(type_byte);
            s.push_back(0x5A);  // never read
            put_i32(s, m.offset);
            break;
        }
        put_name(s, m.name);
        t.nested_slot[i++] = s.size();
        if (m.type == TYPE_RECORD) {
            for (int k = 0; k < 8; ++k) s.push_back(0);
        } else if (m.type == TYPE_FIXED_TEXT && !m.pointer) {
            put_i32(s, m.text_size);
        }
    }
    s.push_back(SCHEMA_END);
}

void build_layout(Type& t) {
    auto& l = t.layout;
    l.clear();
    for (Member& m : t.members) {
        const RecordLayout* el = element_layout_of(m.type, m.pointer, m.nested);
        switch (m.form) {
        case SCALAR:
            if (is_string(m.type, m.pointer)) l.push_back(m.offset);
            else if (m.type == TYPE_RECORD && !m.pointer)
                l.insert(l.end(), {LAYOUT_RECORD, m.offset, types[m.nested].size, el});
            break;
        case FIXED:
            if (el) l.insert(l.end(), {LAYOUT_RECORDS, m.count, m.offset, m.element_size, el});
            break;
        case LIST: l.insert(l.end(), {LAYOUT_LIST, m.offset, m.elem_size, el, m.type}); break;
        case MAP: l.insert(l.end(), {LAYOUT_MAP, m.offset, m.elem_size, m.type, el, m.buckets}); break;
        case ARRAY:
            if (m.dims.size() == 1) {
                l.insert(l.end(), {LAYOUT_ARRAY, m.offset, m.elem_size, m.dims[0], m.type, el});
            } else {
                l.insert(l.end(), {LAYOUT_ARRAY_DIMS, m.offset, static_cast<int64_t>(m.dims.size()),
                                   m.elem_size, m.type, el});
                for (int64_t d : m.dims) l.push_back(d);
            }
            break;
        }
    }
    l.push_back(LAYOUT_END);
}

// The element name a schema name gives (one leading * and one trailing $ dropped).
u16 stripped(const std::string& name);

std::string make_name(Input& in) {
    static const char* const names[] = {"a", "status", "Field_proc", "x1", "element", "map", "value", "ID"};
    uint8_t b = in.byte();
    std::string n = names[b % 8];
    if (b & 0x40) n += "2";
    if (b & 0x10) n = "*" + n;
    if (b & 0x20) n += "$";
    return n;
}

// Types are made from the last to the first, so a type refers only to later
// ones and nesting ends.
void make_types(Input& in) {
    type_count = 1 + in.byte() % MAX_TYPES;
    for (int ti = type_count - 1; ti >= 0; --ti) {
        Type& t = types[ti];
        t = Type{};
        t.name = make_name(in);
        if (in.byte() % 8 == 0) t.second = "2nd";
        int n = in.byte() % 9;
        int32_t at = 0;
        for (int i = 0; i < n; ++i) {
            Member m;
            uint8_t f = in.byte();
            m.name = make_name(in);
            // A schema whose element names repeat is refused whole (the unit
            // tests show it); here every member is written.
            for (bool repeated = true; repeated;) {
                repeated = false;
                for (const Member& other : t.members) repeated = repeated || stripped(other.name) == stripped(m.name);
                if (repeated) m.name = (m.name.back() == '$' ? m.name.substr(0, m.name.size() - 1) + "x$" : m.name + "x");
            }
            m.form = static_cast<Form>(f % 5);
            bool record = (f & 0x20) && ti + 1 < type_count;
            m.type = record ? TYPE_RECORD : scalar_codes[in.byte() % sizeof scalar_codes];
            if (record) m.nested = ti + 1 + in.byte() % (type_count - ti - 1);
            m.pointer = m.form != ARRAY && m.form != LIST && m.form != MAP && (f & 0xC0) == 0xC0;
            if (m.type == TYPE_FIXED_TEXT && !m.pointer) m.text_size = in.byte() % 10;
            at += in.byte() % 2;  // a gap now and then
            m.offset = at;
            int32_t w = width_of(m.type, m.pointer, m.text_size, m.nested);
            switch (m.form) {
            case SCALAR: at += w; break;
            case FIXED:
                m.count = in.byte() % 4;
                m.element_size = w + in.byte() % 2;
                at += m.count * m.element_size;
                break;
            case LIST: case MAP: case ARRAY:
                m.elem_size = w > 0 ? w : 1;
                m.buckets = in.byte() % 4 == 0 ? 512 : 1 + in.byte() % 4;
                m.int_keys = m.form == MAP && in.byte() % 4 == 0;
                if (m.form == ARRAY) {
                    int nd = 1 + in.byte() % 3;
                    for (int d = 0; d < nd; ++d) m.dims.push_back(1 + in.byte() % 3);
                }
                at += m.form == LIST ? 16 : m.form == ARRAY ? 8 * (m.dims.size() == 1 ? 1 : 1 + static_cast<int32_t>(m.dims.size())) : 8;
                break;
            }
            t.members.push_back(m);
        }
        t.size = at + in.byte() % 3;
        encode(t);
        build_layout(t);
        // Nested references: most written by the binding call, some by hand.
        uint8_t* s = t.schema.data();
        for (size_t i = 0; i < t.members.size(); ++i) {
            Member& m = t.members[i];
            if (m.type != TYPE_RECORD) continue;
            const uint8_t* nested = types[m.nested].schema.data();
            bool first_of_name = true;
            for (size_t j = 0; j < i; ++j)
                if (t.members[j].type == TYPE_RECORD && t.members[j].name == m.name) first_of_name = false;
            if (first_of_name) {
                CHECK(schema_nested_slot(s, m.name.c_str()) == static_cast<int64_t>(t.nested_slot[i]));
                CHECK(schema_bind_nested(s, m.name.c_str(), nested) == 1);
            } else {
                store_unaligned(s + t.nested_slot[i], reinterpret_cast<uint64_t>(nested));
            }
        }
        CHECK(schema_nested_slot(s, "no such member") == -1);
        schema_bind_layout(s, t.layout.data());
    }
}

// The cursor yields what was described, field by field.
void check_cursor(const Type& t, const uint8_t* record) {
    SchemaCursor c;
    schema_begin(&c, record, t.schema.data());
    CHECK(c.record_name == t.name && c.second_name == t.second);
    CHECK(c.layout_ref == reinterpret_cast<uint64_t>(t.layout.data()));
    for (const Member& m : t.members) {
        CHECK(schema_next(&c) == 1);
        static constexpr uint8_t kinds[] = {MEMBER_SCALAR, MEMBER_FIXED_ARRAY, MEMBER_LIST, MEMBER_MAP, MEMBER_ARRAY};
        CHECK(c.kind == kinds[m.form] && c.type == m.type && c.flag == (m.pointer ? 0x80 : 0));
        CHECK(c.offset == m.offset && c.address == record + m.offset && c.member_name == m.name);
        if (m.form == FIXED) CHECK(c.count == m.count && c.element_size == m.element_size);
        if (m.type == TYPE_FIXED_TEXT && !m.pointer) CHECK(c.text_size == m.text_size);
        CHECK(c.nested == (m.type == TYPE_RECORD ? types[m.nested].schema.data() : nullptr));
    }
    CHECK(schema_next(&c) == 0 && schema_next(&c) == 0);
}

// ---- values ------------------------------------------------------------

std::vector<std::unique_ptr<uint8_t[]>> buffers;
int64_t budget = 0;  // container entries left for this input

// What was put into each container, for the model.
struct Entry {
    u16 key;
    int64_t int_key = 0;
    uint8_t* value;
};
std::map<const void*, std::vector<Entry>> contents;
std::map<const void*, int> filled_by;  // which top-level thing each container is in
int filling = 0;

u16 make_text(Input& in) {
    static constexpr char16 alphabet[] = {u'a', u'Z', u' ', u'\n', u'<', u'&', 0xE9, 0x20AC, u'0'};
    u16 s;
    int n = in.byte() % 6;
    for (int i = 0; i < n; ++i) s += alphabet[in.byte() % 9];
    return s;
}

void fill_record(const Type& t, uint8_t* r, Input& in, int depth);

void fill_value(uint8_t type, bool pointer, int32_t size, int nested, uint8_t* at, Input& in, int depth) {
    if (pointer) {
        store_unaligned(at, in.word());
    } else if (type == TYPE_RECORD) {
        fill_record(types[nested], at, in, depth + 1);
    } else if (type == TYPE_STRING) {
        if (in.byte() % 4 == 0) return;  // stays null
        u16 s = make_text(in);
        CHECK(t16_assign(reinterpret_cast<StringVar*>(at), s.c_str()) != 0);
    } else if (type == TYPE_FIXED_TEXT) {
        for (int32_t i = 0; i + 1 < size; i += 2) {
            uint8_t b = in.byte();
            char16 u = b % 4 == 0 ? 0 : static_cast<char16>(u'a' + b % 26);
            std::memcpy(at + i, &u, 2);
        }
    } else {
        for (int32_t i = 0; i < size; ++i) at[i] = in.byte();
        // floats: mostly plain values, sometimes any bits
        if (type == 12 && in.byte() % 2) store_unaligned(at, static_cast<double>(static_cast<int8_t>(in.byte())) / 8);
        if (type == 9 && in.byte() % 2) store_unaligned(at, static_cast<float>(static_cast<int8_t>(in.byte())) / 4);
    }
}

void fill_container(const Member& m, uint8_t* cell, Input& in, int depth) {
    const int32_t w = width_of(m.type, false, m.text_size, m.nested);
    if (m.form == MAP) {
        HashMap* map = load_unaligned<HashMap*>(cell);
        if (!map) return;
        if (m.int_keys) map->flags |= MAP_INT_KEYS;
        auto& entries = contents[map];
        filled_by[map] = filling;
        int n = in.byte() % 5;
        for (int i = 0; i < n && budget > 0; ++i, --budget) {
            Entry e;
            static const char16* const keys[] = {u"", u"404", u"k", u"K", u"b\u00e9", u"200", u"x", u"kk"};
            if (m.int_keys) e.int_key = static_cast<int8_t>(in.byte());
            else e.key = keys[in.byte() % 8];
            // A map holding a key twice is not written (the unit tests show
            // it), so each key is added once.
            bool held = false;
            for (const Entry& other : entries) held = held || (other.key == e.key && other.int_key == e.int_key);
            if (held) continue;
            e.value = static_cast<uint8_t*>(m.int_keys ? map_add_int(map, e.int_key, MAP_ADD_NEW)
                                                       : map_add(map, e.key.c_str(), MAP_ADD_NEW));
            CHECK(e.value != nullptr);
            fill_value(m.type, false, w, m.nested, e.value, in, depth);
            entries.push_back(e);
        }
    } else if (m.form == LIST) {
        LinkedList* list = load_unaligned<LinkedList*>(cell);
        if (!list) return;
        auto& entries = contents[list];
        int n = in.byte() % 5;
        for (int i = 0; i < n && budget > 0; ++i, --budget) {
            Entry e;
            e.value = static_cast<uint8_t*>(list_add(list));
            CHECK(e.value != nullptr);
            fill_value(m.type, false, w, m.nested, e.value, in, depth);
            entries.push_back(e);
        }
    } else {
        uint8_t* data = load_unaligned<uint8_t*>(cell);
        if (!data) return;
        int64_t total = 1;
        for (int64_t d : m.dims) total *= d;
        for (int64_t i = 0; i < total; ++i) fill_value(m.type, false, w, m.nested, data + i * m.elem_size, in, depth);
    }
}

void fill_record(const Type& t, uint8_t* r, Input& in, int depth) {
    for (const Member& m : t.members) {
        uint8_t* at = r + m.offset;
        int32_t w = width_of(m.type, m.pointer, m.text_size, m.nested);
        switch (m.form) {
        case SCALAR: fill_value(m.type, m.pointer, w, m.nested, at, in, depth); break;
        case FIXED:
            for (int32_t i = 0; i < m.count; ++i)
                fill_value(m.type, m.pointer, w, m.nested, at + i * m.element_size, in, depth);
            break;
        default:
            // Some containers go away again: a null member gives an empty element.
            if (in.byte() % 8 == 0) {
                if (m.form == MAP) map_free(load_unaligned<HashMap*>(at));
                else if (m.form == LIST) list_free(load_unaligned<LinkedList*>(at));
                else array_free(load_unaligned<void*>(at));
                CHECK(load_unaligned<void*>(at) == nullptr);
            } else {
                fill_container(m, at, in, depth);
            }
        }
    }
}

// ---- the model of the element tree -------------------------------------

u16 widen(const std::string& s) { return u16(s.begin(), s.end()); }

u16 stripped(const std::string& name) {
    std::string n = name;
    if (!n.empty() && n[0] == '*') n.erase(0, 1);
    if (!n.empty() && n.back() == '$') n.pop_back();
    return widen(n);
}

// While the model of a loaded record is built: address members were not
// read (they hold 0), and "-0" reads back as a zero that prints as "0".
bool reloaded = false;

u16 float_text(double x) {
    if (std::isnan(x)) return u"NaN";
    if (std::isinf(x)) return x > 0 ? u"+Infinity" : u"-Infinity";
    if (x == 0) x = 0;
    char buffer[400];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 10);
    CHECK(r.ec == std::errc());
    std::string s(buffer, r.ptr);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    if (reloaded && s == "-0") s = "0";
    return widen(s);
}

// The text of a scalar, or false when its TypeCode has none.
bool scalar_text(uint8_t type, int64_t size, const uint8_t* a, u16& out) {
    switch (type) {
    case 1: out = widen(std::to_string(load_unaligned<int8_t>(a))); return true;
    case 3: out = widen(std::to_string(load_unaligned<int16_t>(a))); return true;
    case 5: out = widen(std::to_string(load_unaligned<int32_t>(a))); return true;
    case 13: case 21: out = widen(std::to_string(load_unaligned<int64_t>(a))); return true;
    case 24: out = widen(std::to_string(load_unaligned<uint8_t>(a))); return true;
    case 11: case 25: out = widen(std::to_string(load_unaligned<uint16_t>(a))); return true;
    case 9: out = float_text(load_unaligned<float>(a)); return true;
    case 12: out = float_text(load_unaligned<double>(a)); return true;
    case 8: out = model::str(load_unaligned<const char16*>(a)); return true;
    case 10:
        out.clear();
        for (int64_t i = 0; i + 1 < size; i += 2) {
            char16 u = load_unaligned<char16>(a + i);
            if (u == 0) break;
            out += u;
        }
        return true;
    default: return false;
    }
}

void expect_members(model::Node* into, const Type& t, const uint8_t* r);

void expect_value(model::Node* e, uint8_t type, bool pointer, int64_t size, int nested, const uint8_t* a) {
    if (pointer) e->text = reloaded ? u"0" : widen(std::to_string(load_unaligned<int64_t>(a)));
    else if (type == TYPE_RECORD) expect_members(e, types[nested], a);
    else scalar_text(type, size, a, e->text);
}

uint32_t hash(const u16& key) {
    uint32_t h = 0;
    for (char16 u : key) h = h * 65599u + u;
    return h;
}

void expect_container(model::Node* into, const Member& m, const void* container) {
    if (m.form == ARRAY) {
        const uint8_t* data = static_cast<const uint8_t*>(container);
        std::vector<int64_t> index(m.dims.size(), 0);
        int64_t total = 1;
        for (int64_t d : m.dims) total *= d;
        for (int64_t i = 0; i < total; ++i) {
            model::Node* e = into->add(NODE_ELEMENT, u"element", into->children.size());
            expect_value(e, m.type, false, m.elem_size, m.nested, data + i * m.elem_size);
            if (m.dims.size() > 1) {
                // row-major: the index of each dimension from the element number
                int64_t rest = i;
                for (size_t d = m.dims.size(); d-- > 0;) {
                    index[d] = rest % m.dims[d];
                    rest /= m.dims[d];
                }
                for (size_t d = 0; d < m.dims.size(); ++d)
                    e->attributes.emplace_back(u16(1, char16(u'a' + d)), widen(std::to_string(index[d])));
            }
        }
        return;
    }
    auto found = contents.find(container);
    if (found == contents.end()) return;
    std::vector<Entry> order = found->second;
    if (m.form == MAP) {
        // buckets ascending, each bucket newest first
        std::vector<Entry> sorted;
        for (int32_t b = 0; b < m.buckets; ++b)
            for (auto it = order.rbegin(); it != order.rend(); ++it) {
                uint32_t bucket = m.int_keys ? static_cast<uint32_t>(static_cast<uint64_t>(it->int_key) % static_cast<uint64_t>(m.buckets))
                                             : hash(it->key) % static_cast<uint32_t>(m.buckets);
                if (bucket == static_cast<uint32_t>(b)) sorted.push_back(*it);
            }
        order = sorted;
    }
    for (const Entry& entry : order) {
        model::Node* e = into->add(NODE_ELEMENT, u"element", into->children.size());
        if (m.form == MAP)
            e->attributes.emplace_back(u"key", m.int_keys ? widen(std::to_string(entry.int_key)) : entry.key);
        expect_value(e, m.type, false, m.elem_size, m.nested, entry.value);
    }
}

void expect_members(model::Node* into, const Type& t, const uint8_t* r) {
    for (const Member& m : t.members) {
        model::Node* e = into->add(NODE_ELEMENT, stripped(m.name), into->children.size());
        const uint8_t* at = r + m.offset;
        int32_t w = width_of(m.type, m.pointer, m.text_size, m.nested);
        switch (m.form) {
        case SCALAR: expect_value(e, m.type, m.pointer, w, m.nested, at); break;
        case FIXED:
            for (int32_t i = 0; i < m.count; ++i) {
                model::Node* k = e->add(NODE_ELEMENT, u"element", e->children.size());
                expect_value(k, m.type, m.pointer, w, m.nested, at + i * m.element_size);
            }
            break;
        default:
            if (const void* c = load_unaligned<const void*>(at)) expect_container(e, m, c);
        }
    }
}

// ---- the top-level things inserted -------------------------------------

struct Top {
    int kind;  // 0 record, 1 map, 2 list, 3 array
    uint8_t* record = nullptr;  // kinds 0 and the holder of 1..3
    Member member;              // kinds 1..3: the container's description
    bool null = false;
    std::vector<LayoutWord> holder;  // kinds 1..3: the holder's layout
    XmlNode* element = nullptr;      // what insertion made
};

// ---- loading back --------------------------------------------------------

// A type reads back as it was written when its members' names are distinct
// (elements are matched by name) and no map in it has integer keys (a map
// made by a layout has text keys).
bool loadable_type(int ti) {
    const Type& t = types[ti];
    for (size_t i = 0; i < t.members.size(); ++i) {
        const Member& m = t.members[i];
        for (size_t j = 0; j < i; ++j)
            if (stripped(t.members[j].name) == stripped(m.name)) return false;
        if (m.int_keys) return false;
        if (m.type == TYPE_RECORD && !m.pointer && !loadable_type(m.nested)) return false;
    }
    return true;
}

// Whether some map in what was filled holds one key twice (which loads as
// an error).
bool duplicate_keys(int thing) {
    for (auto& [container, entries] : contents)
        if (filled_by.count(container) && filled_by[container] == thing)
        for (size_t i = 0; i < entries.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (entries[j].key == entries[i].key && entries[i].int_key == entries[j].int_key) return true;
    return false;
}

// Loads what insertion made into a fresh target, inserts that into document
// 1 and compares it with the model of the values written (or, after an
// error, of a fresh target).
void check_load(Top& t, bool duplicates) {
    if (t.null || !t.element) return;
    const bool records = t.kind == 0 || t.member.type == TYPE_RECORD;
    if (records && !loadable_type(0)) return;
    if (t.kind == 1 && t.member.int_keys) return;
    const RecordSchema* schema = records ? types[0].schema.data() : nullptr;
    const int32_t size = t.kind == 0 ? types[0].size : 32;
    std::vector<uint8_t> fresh(static_cast<size_t>(size) + 1, 0);
    const RecordLayout* layout = t.kind == 0 ? types[0].layout.data() : t.holder.data();
    layout_init(fresh.data(), layout);
    LoadReport report{};
    int32_t ok = 0;
    switch (t.kind) {
    case 0: ok = load_record(t.element, fresh.data(), size, schema, layout, &report); break;
    case 1: ok = load_map(t.element, load_unaligned<HashMap*>(fresh.data()), schema, &report); break;
    case 2: ok = load_list(t.element, load_unaligned<LinkedList*>(fresh.data()), schema, &report); break;
    case 3: ok = load_array(t.element, fresh.data(), schema, &report); break;
    }
    const bool want = !duplicates;

    if (ok != static_cast<int32_t>(want) && getenv("FUZZ_VERBOSE"))
        for (int32_t i = 0; i < report.count; ++i)
            fprintf(stderr, "load: %s: %s\n", report.messages[i].path, report.messages[i].text);
    CHECK(ok == static_cast<int32_t>(want));
    CHECK(report.errors == 0 || !want);
    load_report_free(&report);

    XmlDocument* again = xml_create_document(1);
    CHECK(again != nullptr);
    XmlNode* e = nullptr;
    model::Node me;
    me.kind = NODE_ELEMENT;
    const void* c = t.kind == 0 ? nullptr : load_unaligned<void*>(fresh.data());
    switch (t.kind) {
    case 0: e = insert_record(again->root.get(), fresh.data(), schema); me.name = stripped(types[0].name); break;
    case 1: e = insert_map(again->root.get(), static_cast<HashMap*>(const_cast<void*>(c)), schema); me.name = u"map"; break;
    case 2: e = insert_list(again->root.get(), static_cast<LinkedList*>(const_cast<void*>(c)), schema); me.name = u"list"; break;
    case 3: e = insert_array(again->root.get(), c, schema); me.name = u"array"; break;
    }
    CHECK(e != nullptr);
    // The model of what was written: from the original values when the
    // load succeeded, else from a fresh target.
    reloaded = true;
    auto saved = contents;
    if (want) {
        if (t.kind == 0) expect_members(&me, types[0], t.record);
        else expect_container(&me, t.member, load_unaligned<void*>(t.record));
    } else if (t.kind == 0) {
        // a record goes back to its start state; a map or list is cleared
        // and an array freed, so they give elements without children
        std::vector<uint8_t> start(static_cast<size_t>(size) + 1, 0);
        layout_init(start.data(), layout);
        expect_members(&me, types[0], start.data());
        layout_free(start.data(), layout);
    }
    reloaded = false;
    if (!model::same_tree(e, &me) && getenv("FUZZ_VERBOSE")) {
        model::Sink a, b;
        model::compose_node(a, model::mirror(e).get());
        model::compose_node(b, &me);
        fprintf(stderr, "got:  %s\nwant: %s\n", std::string(a.units.begin(), a.units.end()).c_str(),
                std::string(b.units.begin(), b.units.end()).c_str());
    }
    CHECK(model::same_tree(e, &me));
    xml_free_document(1);
    layout_free(fresh.data(), layout);
}

bool failing = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A comma-decimal locale for numbers, when one is asked for: their texts
    // must keep a decimal point all the same.
    if (const char* name = getenv("FUZZ_COMMA_LOCALE")) CHECK(setlocale(LC_ALL, name) != nullptr);
    ws_init();
    xml_init();
    map_bind_hooks();
    list_bind_hooks();
    array_bind_hooks();
    // The encoder here and the constexpr builder agree on one descriptor.
    static constinit auto built = schema("rec", "s")
                                      .scalar<TYPE_INT8>("a", 0)
                                      .scalar<TYPE_FIXED_TEXT>("t", 1, 6)
                                      .record("*r$", 7)
                                      .fixed_array<TYPE_STRING>("f", 9, 2, 8)
                                      .list<TYPE_RECORD>("l", 25)
                                      .map<TYPE_FIXED_TEXT>("m", 41, 4)
                                      .array<TYPE_INT16>("v", 49)
                                      .scalar<TYPE_FIXED_TEXT | TYPE_FLAG_POINTER>("p", 57)
                                      .end();
    // The same descriptor built again at run time (from an offset the
    // compiler cannot know, so that it does not fold the calls).
    volatile int32_t base = 0;
    const int32_t o = base;
    auto again = schema("rec", "s")
                     .scalar<TYPE_INT8>("a", o)
                     .scalar<TYPE_FIXED_TEXT>("t", o + 1, 6)
                     .record("*r$", o + 7)
                     .fixed_array<TYPE_STRING>("f", o + 9, 2, 8)
                     .list<TYPE_RECORD>("l", o + 25)
                     .map<TYPE_FIXED_TEXT>("m", o + 41, 4)
                     .array<TYPE_INT16>("v", o + 49)
                     .scalar<TYPE_FIXED_TEXT | TYPE_FLAG_POINTER>("p", o + 57)
                     .string("s", o + 65)
                     .end();
    CHECK(std::equal(built.begin(), built.end() - 1, again.begin()));
    Type t;
    t.name = "rec";
    t.second = "s";
    auto add = [&](Form f, uint8_t type, int32_t offset, const char* name, int32_t text_size = 0) {
        Member m;
        m.form = f;
        m.type = type & TYPE_CODE_MASK;
        m.pointer = type & TYPE_FLAG_POINTER;
        m.offset = offset;
        m.name = name;
        m.text_size = text_size;
        if (f == FIXED) m.count = 2, m.element_size = 8;
        t.members.push_back(m);
    };
    add(SCALAR, TYPE_INT8, 0, "a");
    add(SCALAR, TYPE_FIXED_TEXT, 1, "t", 6);
    add(SCALAR, TYPE_RECORD, 7, "*r$");
    add(FIXED, TYPE_STRING, 9, "f");
    add(LIST, TYPE_RECORD, 25, "l");
    add(MAP, TYPE_FIXED_TEXT, 41, "m", 4);
    add(ARRAY, TYPE_INT16, 49, "v");
    add(SCALAR, TYPE_FIXED_TEXT | TYPE_FLAG_POINTER, 57, "p");
    encode(t);
    // The array entry's unused byte is free; the builder writes 0 there.
    std::vector<uint8_t> bytes(built.begin(), built.end());
    for (size_t i = 0; i + 2 < t.schema.size(); ++i)
        if (t.schema[i] == TYPE_ARRAY && t.schema[i + 1] == TYPE_INT16 && t.schema[i + 2] == 0x5A) t.schema[i + 2] = 0;
    CHECK(bytes == t.schema);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    make_types(in);
    budget = 64;
    failing = false;

    XmlDocument* doc = xml_create_document(0);
    CHECK(doc != nullptr);
    model::Document m;
    XmlNode* top = xml_create_node(doc->root.get(), u"top", POSITION_LAST, NODE_ELEMENT);
    CHECK(top != nullptr);
    model::Node* mtop = m.root->add(NODE_ELEMENT, u"top", 0);

    std::vector<Top> things;
    int n = 1 + in.byte() % 4;
    for (int i = 0; i < n; ++i) {
        Top t;
        filling = i;
        uint8_t b = in.byte();
        t.kind = b % 4;
        t.null = b % 16 >= 13;
        const Type& type0 = types[0];
        if (t.kind == 0) {
            buffers.push_back(std::make_unique<uint8_t[]>(type0.size + 1));
            t.record = buffers.back().get();
            std::memset(t.record, 0, type0.size + 1);
            layout_init(t.record, type0.layout.data());
            fill_record(type0, t.record, in, 0);
            check_cursor(type0, t.record);
        } else {
            // A container of records of the first type, or of scalars, in a
            // holder of its own made by a one-entry layout.
            Member& c = t.member;
            c.form = t.kind == 1 ? MAP : t.kind == 2 ? LIST : ARRAY;
            bool records = b & 0x40;
            c.type = records ? TYPE_RECORD : scalar_codes[in.byte() % sizeof scalar_codes];
            c.nested = records ? 0 : -1;
            if (c.type == TYPE_FIXED_TEXT) c.text_size = 2 * (in.byte() % 4);
            c.elem_size = std::max<int64_t>(1, width_of(c.type, false, c.text_size, c.nested));
            c.buckets = in.byte() % 2 ? 512 : 1 + in.byte() % 3;
            c.int_keys = c.form == MAP && in.byte() % 4 == 0;
            int nd = 1 + in.byte() % 3;
            for (int d = 0; d < nd; ++d) c.dims.push_back(1 + in.byte() % 3);
            const RecordLayout* el = element_layout_of(c.type, false, c.nested);
            std::vector<LayoutWord> holder;
            if (c.form == MAP) holder = {LAYOUT_MAP, 0, c.elem_size, c.type, el, c.buckets, LAYOUT_END};
            else if (c.form == LIST) holder = {LAYOUT_LIST, 0, c.elem_size, el, c.type, LAYOUT_END};
            else if (nd == 1) holder = {LAYOUT_ARRAY, 0, c.elem_size, c.dims[0], c.type, el, LAYOUT_END};
            else {
                holder = {LAYOUT_ARRAY_DIMS, 0, nd, c.elem_size, c.type, el};
                for (int64_t d : c.dims) holder.push_back(d);
                holder.push_back(LAYOUT_END);
            }
            buffers.push_back(std::make_unique<uint8_t[]>(32));
            t.record = buffers.back().get();
            std::memset(t.record, 0, 32);
            layout_init(t.record, holder.data());
            t.holder = holder;
            fill_container(c, t.record, in, 0);
        }
        things.push_back(t);
    }

    if (in.byte() % 8 == 0) {
        uint8_t k = in.byte();
        heap_fail_at(k % 64, k & 0x80);
        failing = true;
    }
    for (Top& t : things) {
        // at the end, the start, or after one of the children so far
        uint8_t w = in.byte();
        size_t count = mtop->children.size();
        size_t at = w % 3 == 0 || count == 0 ? count : w % 3 == 1 ? 0 : 1 + w / 3 % count;
        NodePosition position = at == count ? NodePosition(POSITION_LAST) : NodePosition(POSITION_FIRST);
        if (at != count && at != 0) {
            // (after a failed insertion the tree has fewer children)
            XmlNode* after = top->first_child.get();
            for (size_t i = 1; i < at && after; ++i) after = after->next.get();
            position = after ? NodePosition(after) : NodePosition(POSITION_LAST);
        }
        const void* c = t.kind == 0 ? nullptr : (t.null ? nullptr : load_unaligned<void*>(t.record));
        const RecordSchema* schema = t.member.type == TYPE_RECORD ? types[0].schema.data() : nullptr;
        XmlNode* got = nullptr;
        u16 name;
        // the plain forms append
        const bool plain = at == count && (w & 0x80);
        auto* map = static_cast<HashMap*>(const_cast<void*>(c));
        auto* list = static_cast<LinkedList*>(const_cast<void*>(c));
        const uint8_t* record = t.null ? nullptr : t.record;
        switch (t.kind) {
        case 0:
            got = plain ? insert_record(top, record, types[0].schema.data())
                        : insert_record_at(top, record, types[0].schema.data(), position);
            name = stripped(types[0].name);
            break;
        case 1:
            got = plain ? insert_map(top, map, schema) : insert_map_at(top, map, schema, position);
            name = u"map";
            break;
        case 2:
            got = plain ? insert_list(top, list, schema) : insert_list_at(top, list, schema, position);
            name = u"list";
            break;
        case 3:
            got = plain ? insert_array(top, c, schema) : insert_array_at(top, c, schema, position);
            name = u"array";
            break;
        }
        if (failing) {
            if (got) CHECK(model::str(got->name.get()) == name);
        } else {
            CHECK(got != nullptr && model::str(got->name.get()) == name);
        }
        t.element = got;
        model::Node* e = mtop->add(NODE_ELEMENT, name, at);
        if (t.kind == 0 && !t.null) expect_members(e, types[0], t.record);
        if (t.kind != 0 && c) expect_container(e, t.member, c);
    }
    heap_fail_off();
    // Whatever came out differently is marked on the document.
    const bool same = model::same_tree(doc->root.get(), m.root.get());
    if (!failing) CHECK(same && !xml_failed(0));
    else if (!same) CHECK(xml_failed(0));
    // One root element only: a second record under the root is refused.
    CHECK(insert_record(doc->root.get(), things[0].record, types[0].schema.data()) == nullptr);
    CHECK(insert_record(nullptr, things[0].record, types[0].schema.data()) == nullptr);
    CHECK(ws_state().depth == 0);

    CHECK(xml_failed(0));
    if (!failing) {
        // Each thing read back from its elements and written again.
        for (size_t i = 0; i < things.size(); ++i) check_load(things[i], duplicate_keys(static_cast<int>(i)));
        uint32_t flags = in.byte() % 4 == 0 ? in.byte() | FORMAT_LAYOUT : FORMAT_LAYOUT;
        xml_format(0, flags);
        model::format(m, flags, 2);
        CHECK(model::same_tree(doc->root.get(), m.root.get()));
        ws_set_position(0);
        xml_compose(0, 0);
        CHECK(u16(ws_address(0), ws_state().top / 2) == model::compose16(m));
    } else {
        xml_format(0, FORMAT_LAYOUT);
        ws_set_position(0);
        xml_compose(0, 0);
    }
    ws_set_position(0);

    // The pieces the entry points are made of, called on their own.
    if (!failing && things[0].kind == 0) {
        XmlNode* e = create_member_element(top, "*direct$", POSITION_FIRST);
        CHECK(e != nullptr && model::str(e->name.get()) == u"direct");
        insert_members(e, things[0].record, types[0].schema.data());
        model::Node me;
        me.name = u"direct";
        expect_members(&me, types[0], things[0].record);
        CHECK(model::same_tree(e, &me));
        // a scalar of any TypeCode from the bytes of the record
        uint8_t type = in.byte() % 32;
        int64_t size = in.byte() % 8;
        XmlNode* x = create_member_element(top, "x", POSITION_LAST);
        const uint8_t bytes[8] = {1, 0x80, 0x7F, 0xFF, 0x41, 0, 0x20, 0};
        const uint8_t* at = type == TYPE_STRING ? reinterpret_cast<const uint8_t*>(&things[0].record) : bytes;
        set_scalar_text(x, type, size, type == TYPE_STRING ? nullptr : at);
        model::Node mx;
        mx.name = u"x";
        if (type != TYPE_STRING) scalar_text(type, size, at, mx.text);
        CHECK(model::same_tree(x, &mx));
    }

    xml_free_document(0);
    for (Top& t : things) {
        if (t.kind == 0) {
            layout_free(t.record, types[0].layout.data());
        } else if (t.member.form == MAP) {
            map_free(load_unaligned<HashMap*>(t.record));
        } else if (t.member.form == LIST) {
            list_free(load_unaligned<LinkedList*>(t.record));
        } else {
            array_free(load_unaligned<void*>(t.record));
        }
    }
    buffers.clear();
    contents.clear();
    filled_by.clear();
    return 0;
}
