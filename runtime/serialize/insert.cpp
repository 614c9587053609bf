#include "runtime/serialize/insert.h"

#include <cstring>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"

namespace {

const uint8_t* bytes_at(const void* address) noexcept {
    return static_cast<const uint8_t*>(address);
}

// ---- one insertion's names, texts and decoded schemas -----------------------
//
// Names, texts and key pairs are written straight into room from the
// document's text pages (xml_page_room), which the nodes borrow and the
// document frees with itself.

// A single piece above this is refused rather than risk a wrapping size.
constexpr uint64_t PIECE_LIMIT = uint64_t{1} << 62;
constexpr int NAME_SLOTS = 32;  // a power of 2
constexpr int PLAN_SCHEMAS = 8;
constexpr int PLAN_MEMBERS = 96;

// One schema member as the walk needs it. Kept per builder for the schemas
// it meets, so each record's members are read from this table rather than
// decoded from the schema's bytes again.
struct MemberPlan {
    const char16* name;  // the element name, in the document's pages (null: no room)
    const RecordSchema* nested;
    int32_t offset;
    int32_t count;
    int32_t element_size;
    int32_t text_size;
    uint8_t kind;
    uint8_t type;
    uint8_t flag;
};

struct SchemaPlan {
    const RecordSchema* schema;
    const MemberPlan* members;
    int32_t count;
};

// One insertion's room in the document's pages, with the element names it
// converted (each distinct schema name, by address, once per builder) and
// the schemas it decoded.
class Builder {
public:
    explicit Builder(const XmlNode* node) noexcept
        : document_(node ? xml_document(node->document.get()) : nullptr) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // `bytes` of room in the document's text pages, or null.
    void* take(uint64_t bytes) noexcept {
        return bytes > PIECE_LIMIT ? nullptr : xml_page_room(document_, bytes);
    }

    // The first `units` units at `text` (any alignment), terminated.
    char16* copy(const void* text, uint64_t units) noexcept {
        if (units == 0 && empty_) return empty_;
        if (units >= PIECE_LIMIT / sizeof(char16)) return nullptr;
        auto* piece = static_cast<char16*>(take((units + 1) * sizeof(char16)));
        if (!piece) return nullptr;
        if (units) std::memcpy(piece, text, units * sizeof(char16));
        piece[units] = 0;
        if (units == 0) empty_ = piece;
        return piece;
    }

    // The element name of an 8-bit schema name: one leading '*' and one
    // trailing '$' dropped, each byte one unit. Null when no room can be had.
    const char16* name(const char* schema_name) noexcept {
        const uintptr_t key = reinterpret_cast<uintptr_t>(schema_name);
        uint32_t i = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15u) >> 59) & (NAME_SLOTS - 1);
        for (int probes = 0; probes < NAME_SLOTS; ++probes, i = (i + 1) & (NAME_SLOTS - 1)) {
            if (names_[i].name && names_[i].key == schema_name) return names_[i].name;
            if (!names_[i].name) break;
        }
        const char16* converted = convert(schema_name);
        if (converted && !names_[i].name) names_[i] = {schema_name, converted};
        return converted;
    }

    // The decoded members of `schema`, or null when they do not fit the
    // builder's table or a name has no room (the caller then decodes
    // member by member).
    const SchemaPlan* plan(const RecordSchema* schema) noexcept {
        for (int i = 0; i < plan_count_; ++i)
            if (plans_[i].schema == schema) return &plans_[i];
        if (plan_count_ == PLAN_SCHEMAS) return nullptr;
        SchemaCursor cursor;
        schema_begin(&cursor, nullptr, schema);
        const int first = member_count_;
        while (schema_next(&cursor)) {
            if (member_count_ == PLAN_MEMBERS || !(members_[member_count_] = decode(cursor)).name) {
                member_count_ = first;
                return nullptr;
            }
            ++member_count_;
        }
        plans_[plan_count_] = {schema, members_ + first, member_count_ - first};
        return &plans_[plan_count_++];
    }

    MemberPlan decode(const SchemaCursor& cursor) noexcept {
        return {name(cursor.member_name), cursor.nested, cursor.offset, cursor.count,
                cursor.element_size, cursor.text_size, cursor.kind, cursor.type, cursor.flag};
    }

private:
    struct NameSlot {
        const char* key;
        const char16* name;
    };

    const char16* convert(const char* name) noexcept {
        if (name && name[0] == '*') ++name;
        uint64_t length = name ? std::strlen(name) : 0;
        if (length > 0 && name[length - 1] == '$') --length;
        if (length >= PIECE_LIMIT / sizeof(char16)) return nullptr;
        auto* piece = static_cast<char16*>(take((length + 1) * sizeof(char16)));
        if (!piece) return nullptr;
        for (uint64_t k = 0; k < length; ++k) piece[k] = static_cast<uint8_t>(name[k]);
        piece[length] = 0;
        return piece;
    }

    XmlDocument* document_;
    char16* empty_ = nullptr;
    NameSlot names_[NAME_SLOTS] = {};
    SchemaPlan plans_[PLAN_SCHEMAS];
    MemberPlan members_[PLAN_MEMBERS];
    int plan_count_ = 0;
    int member_count_ = 0;
};

// ---- texts ------------------------------------------------------------------

// A copy of `units` units at `text` in the document's pages becomes the
// element's text.
void set_text(Builder& b, XmlNode* element, const void* text, uint64_t units) noexcept {
    char16* copy = b.copy(text, units);
    if (!copy) {
        xml_mark_failed(element);
        return;
    }
    xml_set_text_borrowing(element, copy);
}

// The decimal form of an integer (what int_to_text writes), in a buffer of
// the caller's.
struct IntText {
    char16 units[24];
    uint64_t length;
    explicit IntText(int64_t value) noexcept
        : length(static_cast<uint64_t>(t16_length(i64_to_t16(units, value)))) {}
};

void set_int_text(Builder& b, XmlNode* element, int64_t value) noexcept {
    const IntText text(value);
    set_text(b, element, text.units, text.length);
}

// Floats are rendered at the workspace top, which is set back at once; the
// text is copied out before anything else reserves. A float's text is never
// empty, so an empty one is a workspace that could not serve.
void set_double_text(Builder& b, XmlNode* element, double value) noexcept {
    const int32_t at = ws_position();
    double_to_text(-1, at, value);
    ws_set_position(at);
    const char16* text = ws_address(at);
    if (!text || text[0] == 0) {
        xml_mark_failed(element);
        return;
    }
    set_text(b, element, text, static_cast<uint64_t>(t16_length(text)));
}

// The units of a fixed-length text up to the first NUL, at most size / 2 of
// them. The field may stand at an odd offset, so units are read bytewise.
void set_fixed_text(Builder& b, XmlNode* element, int64_t size, const void* address) noexcept {
    const uint64_t limit = size > 0 ? static_cast<uint64_t>(size) / 2 : 0;
    const uint8_t* field = bytes_at(address);
    uint64_t units = 0;
    while (units < limit && load_unaligned<char16>(field + units * sizeof(char16)) != 0) ++units;
    set_text(b, element, field, units);
}

void set_scalar(Builder& b, XmlNode* element, int32_t type, int64_t size,
                const void* address) noexcept {
    switch (type) {
    case TYPE_INT8: set_int_text(b, element, load_unaligned<int8_t>(address)); break;
    case TYPE_INT16: set_int_text(b, element, load_unaligned<int16_t>(address)); break;
    case TYPE_INT32: set_int_text(b, element, load_unaligned<int32_t>(address)); break;
    case TYPE_INT64:
    case TYPE_INT64_B: set_int_text(b, element, load_unaligned<int64_t>(address)); break;
    case TYPE_UINT8: set_int_text(b, element, load_unaligned<uint8_t>(address)); break;
    case TYPE_CHAR16:
    case TYPE_UINT16: set_int_text(b, element, load_unaligned<uint16_t>(address)); break;
    case TYPE_FLOAT32: set_double_text(b, element, load_unaligned<float>(address)); break;
    case TYPE_FLOAT64: set_double_text(b, element, load_unaligned<double>(address)); break;
    case TYPE_STRING: {
        const char16* text = load_unaligned<const char16*>(address);
        set_text(b, element, text, static_cast<uint64_t>(t16_length(text)));
        break;
    }
    case TYPE_FIXED_TEXT: set_fixed_text(b, element, size, address); break;
    default: break;  // no text form
    }
}

// ---- elements -------------------------------------------------------------

XmlNode* member_element(Builder& b, XmlNode* parent, const char* name,
                        NodePosition position) noexcept {
    if (!parent) return nullptr;
    const char16* converted = b.name(name);
    if (!converted) {
        xml_mark_failed(parent);
        return nullptr;
    }
    return xml_create_node_borrowing(parent, converted, position, NODE_ELEMENT);
}

XmlNode* entry_element(Builder& b, XmlNode* parent) noexcept {
    return member_element(b, parent, "element", POSITION_LAST);
}

// The "key" attribute of a map entry: one pair, its array, name and value
// all in the document's pages.
void set_key(Builder& b, XmlNode* element, const char16* key, uint64_t units) noexcept {
    auto* pair = static_cast<XmlAttribute*>(b.take(sizeof(XmlAttribute)));
    const char16* name = b.name("key");
    char16* value = b.copy(key, units);
    if (!pair || !name || !value) {
        xml_mark_failed(element);
        return;
    }
    pair->name = const_cast<Text16>(name);
    pair->value = value;
    xml_adopt_attributes(element, pair, 1);
}

void members(Builder& b, XmlNode* element, const uint8_t* record,
             const RecordSchema* schema) noexcept;

// Fills an element from one value: an address member as its decimal, a
// nested record by its schema, anything else by its scalar text form.
void fill_value(Builder& b, XmlNode* element, uint8_t type, uint8_t flag, int64_t size,
                const uint8_t* address, const RecordSchema* nested) noexcept {
    if (flag & TYPE_FLAG_POINTER)
        set_int_text(b, element, load_unaligned<int64_t>(address));
    else if (type == TYPE_RECORD && !nested)
        xml_mark_failed(element);  // an unbound schema reference: the record cannot be walked
    else if (type == TYPE_RECORD)
        members(b, element, address, nested);
    else
        set_scalar(b, element, type, size, address);
}

// A container element: with a schema its record members, else its scalar.
void fill_entry(Builder& b, XmlNode* element, const uint8_t* value, const RecordSchema* schema,
                int32_t value_type, int64_t size) noexcept {
    if (schema)
        members(b, element, value, schema);
    else
        set_scalar(b, element, value_type, size, value);
}

// The map's own iteration position is never touched, so a caller's
// iteration in progress stays as it was.
void walk_map(Builder& b, XmlNode* into, const HashMap* map, const RecordSchema* schema) noexcept {
    const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
    const auto size = static_cast<int64_t>(map->element_size);
    MapWalk walk;
    map_walk_begin(map, &walk);
    while (void* value = map_walk_next(&walk)) {
        XmlNode* child = entry_element(b, into);
        if (!child) continue;
        if (int_keys) {
            const IntText key(map_element_int_key(value));
            set_key(b, child, key.units, key.length);
        } else {
            const char16* key = map_element_key(value);
            set_key(b, child, key, static_cast<uint64_t>(t16_length(key)));
        }
        fill_entry(b, child, bytes_at(value), schema, map->value_type, size);
    }
}

void walk_list(Builder& b, XmlNode* into, LinkedList* list, const RecordSchema* schema) noexcept {
    const int64_t size = static_cast<int64_t>(list_element_size(list));
    for (unsigned char* e = list_first_element(list); e; e = list_next_element(e)) {
        XmlNode* child = entry_element(b, into);
        if (child) fill_entry(b, child, e, schema, list->value_type.get(), size);
    }
}

}  // namespace

void dimension_name(int32_t k, char16 (&name)[8]) noexcept {
    char16 reversed[8];
    int n = 0;
    int64_t rest = k;
    do {
        reversed[n++] = static_cast<char16>(u'a' + rest % 26);
        rest = rest / 26 - 1;
    } while (rest >= 0 && n < 7);
    for (int i = 0; i < n; ++i) name[i] = reversed[n - 1 - i];
    name[n] = 0;
}

namespace {

void walk_array(Builder& b, XmlNode* into, const void* data, const RecordSchema* schema) noexcept {
    const DynArray* header = array_header(data);
    const int32_t dims = header->dimension_count.get();
    const int64_t size = static_cast<int64_t>(header->element_size.get());
    const int64_t count = header->element_count.get();
    const int32_t value_type = header->value_type.get();
    const uint8_t* base = bytes_at(data);

    if (dims <= 1) {
        for (int64_t k = 0; k < count; ++k) {
            XmlNode* child = entry_element(b, into);
            if (child) fill_entry(b, child, base + k * size, schema, value_type, size);
        }
        return;
    }

    // Index and upper bound of every dimension, indices from 0; small shapes
    // stay on the stack (mem_alloc zero-fills the others).
    int64_t local[2 * 8] = {};
    const uint64_t bytes = 2 * sizeof(int64_t) * static_cast<uint64_t>(dims);
    int64_t* index = dims <= 8 ? local : static_cast<int64_t*>(mem_alloc(bytes));
    if (!index) {
        xml_mark_failed(into);
        return;
    }
    int64_t* bound = index + dims;
    for (int32_t d = 0; d < dims; ++d) bound[d] = array_dim_size(data, d + 1);

    for (int64_t k = 0; k < count; ++k) {
        XmlNode* child = entry_element(b, into);
        if (child) {
            fill_entry(b, child, base + k * size, schema, value_type, size);
            for (int32_t d = 0; d < dims; ++d) {
                char16 name[8];
                dimension_name(d, name);
                xml_set_attribute(child, name, IntText(index[d]).units);
            }
        }
        // Odometer: the last index runs fastest; the first is never wrapped.
        int32_t d = dims - 1;
        while (d > 0 && index[d] >= bound[d]) index[d--] = 0;
        ++index[d];
    }
    if (index != local) mem_free(index);
}

// One member's element under `element`, filled from the record.
void fill_member(Builder& b, XmlNode* element, const uint8_t* record, const MemberPlan& m) noexcept {
    if (!m.name) {
        xml_mark_failed(element);
        return;
    }
    XmlNode* member = xml_create_node_borrowing(element, m.name, POSITION_LAST, NODE_ELEMENT);
    if (!member) return;
    const uint8_t* address = record + m.offset;
    switch (m.kind) {
    case MEMBER_SCALAR:
        fill_value(b, member, m.type, m.flag, m.text_size, address, m.nested);
        break;
    case MEMBER_FIXED_ARRAY:
        for (int32_t i = 0; i < m.count; ++i) {
            XmlNode* child = entry_element(b, member);
            if (child)
                fill_value(b, child, m.type, m.flag, m.text_size,
                           address + static_cast<int64_t>(i) * m.element_size, m.nested);
        }
        break;
    case MEMBER_ARRAY:
        if (const void* data = load_unaligned<const void*>(address))
            walk_array(b, member, data, m.nested);
        break;
    case MEMBER_LIST:
        if (LinkedList* list = load_unaligned<LinkedList*>(address))
            walk_list(b, member, list, m.nested);
        break;
    case MEMBER_MAP:
        if (const HashMap* map = load_unaligned<HashMap*>(address))
            walk_map(b, member, map, m.nested);
        break;
    default: break;
    }
}

void members(Builder& b, XmlNode* element, const uint8_t* record,
             const RecordSchema* schema) noexcept {
    if (const SchemaPlan* plan = b.plan(schema)) {
        for (int32_t k = 0; k < plan->count; ++k) fill_member(b, element, record, plan->members[k]);
        return;
    }
    SchemaCursor cursor;
    schema_begin(&cursor, record, schema);
    while (schema_next(&cursor)) fill_member(b, element, record, b.decode(cursor));
}

}  // namespace

XmlNode* create_member_element(XmlNode* parent, const char* name, NodePosition position) noexcept {
    Builder b(parent);
    return member_element(b, parent, name, position);
}

void set_scalar_text(XmlNode* element, int32_t type, int64_t size, const void* address) noexcept {
    if (!element || !address) return;
    Builder b(element);
    set_scalar(b, element, type, size, address);
}

void insert_members(XmlNode* element, const void* record, const RecordSchema* schema) noexcept {
    if (!element || !record || !schema) return;
    Builder b(element);
    members(b, element, bytes_at(record), schema);
}

XmlNode* insert_record_at(XmlNode* parent, const void* record, const RecordSchema* schema,
                          NodePosition position) noexcept {
    if (!schema) {
        xml_mark_failed(parent);
        return nullptr;
    }
    SchemaCursor cursor;
    schema_begin(&cursor, record, schema);
    Builder b(parent);
    XmlNode* element = member_element(b, parent, cursor.record_name, position);
    if (element && record) members(b, element, bytes_at(record), schema);
    return element;
}

XmlNode* insert_record(XmlNode* parent, const void* record, const RecordSchema* schema) noexcept {
    return insert_record_at(parent, record, schema, POSITION_LAST);
}

XmlNode* insert_map_at(XmlNode* parent, HashMap* map, const RecordSchema* schema,
                       NodePosition position) noexcept {
    Builder b(parent);
    XmlNode* element = member_element(b, parent, "map", position);
    if (element && map) walk_map(b, element, map, schema);
    return element;
}

XmlNode* insert_map(XmlNode* parent, HashMap* map, const RecordSchema* schema) noexcept {
    return insert_map_at(parent, map, schema, POSITION_LAST);
}

XmlNode* insert_list_at(XmlNode* parent, LinkedList* list, const RecordSchema* schema,
                        NodePosition position) noexcept {
    Builder b(parent);
    XmlNode* element = member_element(b, parent, "list", position);
    if (element && list) walk_list(b, element, list, schema);
    return element;
}

XmlNode* insert_list(XmlNode* parent, LinkedList* list, const RecordSchema* schema) noexcept {
    return insert_list_at(parent, list, schema, POSITION_LAST);
}

XmlNode* insert_array_at(XmlNode* parent, const void* data, const RecordSchema* schema,
                         NodePosition position) noexcept {
    Builder b(parent);
    XmlNode* element = member_element(b, parent, "array", position);
    if (element && data) walk_array(b, element, data, schema);
    return element;
}

XmlNode* insert_array(XmlNode* parent, const void* data, const RecordSchema* schema) noexcept {
    return insert_array_at(parent, data, schema, POSITION_LAST);
}
