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

// Integers are written into a buffer of the caller's, which cannot fail;
// the text is the decimal form int_to_text gives.
struct IntText {
    char16 units[24];
    explicit IntText(int64_t value) noexcept { i64_to_t16(units, value); }
};

void set_int_text(XmlNode* element, int64_t value) noexcept {
    xml_set_text(element, IntText(value).units);
}

// Floats are rendered at the workspace top, which is set back at once; the
// text stays readable there until the next reservation, and the node copies
// it before anything else reserves. A float's text is never empty, so an
// empty one is a workspace that could not serve.
void set_double_text(XmlNode* element, double value) noexcept {
    const int32_t at = ws_position();
    double_to_text(-1, at, value);
    ws_set_position(at);
    const char16* text = ws_address(at);
    if (!text || text[0] == 0) {
        xml_mark_failed(element);
        return;
    }
    xml_set_text(element, text);
}

// A fixed-length text may stand at an odd offset, so its units are copied
// bytewise into the workspace and terminated there; the text is then the
// units up to the first NUL, at most size / 2 of them.
void set_fixed_text(XmlNode* element, int64_t size, const void* address) noexcept {
    const int64_t units = size > 0 ? size / 2 : 0;
    // ws_reserve refuses whatever a position cannot address
    char16* room = nullptr;
    if (units <= INT32_MAX) {
        const int32_t at = ws_position();
        room = ws_reserve(static_cast<int32_t>(units), at);
        ws_set_position(at);
    }
    if (!room) {
        xml_mark_failed(element);
        return;
    }
    std::memcpy(room, address, static_cast<size_t>(units) * sizeof(char16));
    room[units] = 0;
    xml_set_text(element, room);
}

// Fills an element from one value: an address member as its decimal, a
// nested record by its schema, anything else by its scalar text form.
void fill_value(XmlNode* element, uint8_t type, uint8_t flag, int64_t size,
                const uint8_t* address, const RecordSchema* nested) noexcept {
    if (flag & TYPE_FLAG_POINTER)
        set_int_text(element, load_unaligned<int64_t>(address));
    else if (type == TYPE_RECORD && !nested)
        xml_mark_failed(element);  // an unbound schema reference: the record cannot be walked
    else if (type == TYPE_RECORD)
        insert_members(element, address, nested);
    else
        set_scalar_text(element, type, size, address);
}

// A container element: with a schema its record members, else its scalar.
void fill_entry(XmlNode* element, const uint8_t* value, const RecordSchema* schema,
                int32_t value_type, int64_t size) noexcept {
    if (schema)
        insert_members(element, value, schema);
    else
        set_scalar_text(element, value_type, size, value);
}

XmlNode* append_entry_element(XmlNode* parent) noexcept {
    return create_member_element(parent, "element", POSITION_LAST);
}

void walk_map(XmlNode* into, HashMap* map, const RecordSchema* schema) noexcept {
    MapElement* const current = map->current;
    const int32_t iter_bucket = map->iter_bucket;
    MapPosition* const saved_before = map->saved_positions;
    map_save_position(map);
    const bool saved = map->saved_positions != saved_before;
    // The walk still runs and restores the position itself, but the map
    // could not do what it was asked.
    if (!saved) xml_mark_failed(into);

    map_reset(map);
    while (void* value = map_next(map)) {
        XmlNode* child = append_entry_element(into);
        if (!child) continue;
        if (map->flags & MAP_INT_KEYS)
            xml_set_attribute(child, u"key", IntText(map_element_int_key(value)).units);
        else
            xml_set_attribute(child, u"key", map_element_key(value));
        fill_entry(child, bytes_at(value), schema, map->value_type,
                   static_cast<int64_t>(map->element_size));
    }

    if (saved) {
        map_restore_position(map);
    } else {
        map->current = current;
        map->iter_bucket = iter_bucket;
    }
}

void walk_list(XmlNode* into, LinkedList* list, const RecordSchema* schema) noexcept {
    const int64_t size = static_cast<int64_t>(list_element_size(list));
    for (unsigned char* e = list_first_element(list); e; e = list_next_element(e)) {
        XmlNode* child = append_entry_element(into);
        if (child) fill_entry(child, e, schema, list->value_type.get(), size);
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

void walk_array(XmlNode* into, const void* data, const RecordSchema* schema) noexcept {
    const DynArray* header = array_header(data);
    const int32_t dims = header->dimension_count.get();
    const int64_t size = static_cast<int64_t>(header->element_size.get());
    const int64_t count = header->element_count.get();
    const int32_t value_type = header->value_type.get();
    const uint8_t* base = bytes_at(data);

    if (dims <= 1) {
        for (int64_t k = 0; k < count; ++k) {
            XmlNode* child = append_entry_element(into);
            if (child) fill_entry(child, base + k * size, schema, value_type, size);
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
        XmlNode* child = append_entry_element(into);
        if (child) {
            fill_entry(child, base + k * size, schema, value_type, size);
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

}  // namespace

XmlNode* create_member_element(XmlNode* parent, const char* name, NodePosition position) noexcept {
    if (!parent) return nullptr;
    if (name && name[0] == '*') ++name;
    char16* converted = t16_from_latin1_alloc(name);
    // The conversion answers an empty text when its copy cannot be had.
    if (!converted || (converted[0] == 0 && name && name[0] != 0)) {
        text_free(converted);
        xml_mark_failed(parent);
        return nullptr;
    }
    const int64_t length = t16_length(converted);
    if (length > 0 && converted[length - 1] == u'$') converted[length - 1] = 0;
    XmlNode* element = xml_create_node(parent, converted, position, NODE_ELEMENT);
    text_free(converted);
    // A node whose name copy failed would be written as a nameless tag:
    // take it out again and count the element as not created. The document
    // marks both failures itself.
    if (element && !element->name.get()) {
        xml_unlink_node(element);
        return nullptr;
    }
    return element;
}

void set_scalar_text(XmlNode* element, int32_t type, int64_t size, const void* address) noexcept {
    if (!element || !address) return;
    switch (type) {
    case TYPE_INT8: set_int_text(element, load_unaligned<int8_t>(address)); break;
    case TYPE_INT16: set_int_text(element, load_unaligned<int16_t>(address)); break;
    case TYPE_INT32: set_int_text(element, load_unaligned<int32_t>(address)); break;
    case TYPE_INT64:
    case TYPE_INT64_B: set_int_text(element, load_unaligned<int64_t>(address)); break;
    case TYPE_UINT8: set_int_text(element, load_unaligned<uint8_t>(address)); break;
    case TYPE_CHAR16:
    case TYPE_UINT16: set_int_text(element, load_unaligned<uint16_t>(address)); break;
    case TYPE_FLOAT32: set_double_text(element, load_unaligned<float>(address)); break;
    case TYPE_FLOAT64: set_double_text(element, load_unaligned<double>(address)); break;
    case TYPE_STRING: xml_set_text(element, load_unaligned<const char16*>(address)); break;
    case TYPE_FIXED_TEXT: set_fixed_text(element, size, address); break;
    default: break;  // no text form
    }
}

void insert_members(XmlNode* element, const void* record, const RecordSchema* schema) noexcept {
    if (!element || !record || !schema) return;
    SchemaCursor cursor;
    schema_begin(&cursor, record, schema);
    while (schema_next(&cursor)) {
        XmlNode* member = create_member_element(element, cursor.member_name, POSITION_LAST);
        if (!member) continue;
        const uint8_t* address = cursor.address;
        switch (cursor.kind) {
        case MEMBER_SCALAR:
            fill_value(member, cursor.type, cursor.flag, cursor.text_size, address, cursor.nested);
            break;
        case MEMBER_FIXED_ARRAY:
            for (int32_t i = 0; i < cursor.count; ++i) {
                XmlNode* child = append_entry_element(member);
                if (child)
                    fill_value(child, cursor.type, cursor.flag, cursor.text_size,
                               address + static_cast<int64_t>(i) * cursor.element_size,
                               cursor.nested);
            }
            break;
        case MEMBER_ARRAY:
            if (const void* data = load_unaligned<const void*>(address))
                walk_array(member, data, cursor.nested);
            break;
        case MEMBER_LIST:
            if (LinkedList* list = load_unaligned<LinkedList*>(address))
                walk_list(member, list, cursor.nested);
            break;
        case MEMBER_MAP:
            if (HashMap* map = load_unaligned<HashMap*>(address))
                walk_map(member, map, cursor.nested);
            break;
        default: break;
        }
    }
}

XmlNode* insert_record_at(XmlNode* parent, const void* record, const RecordSchema* schema,
                          NodePosition position) noexcept {
    if (!schema) {
        xml_mark_failed(parent);
        return nullptr;
    }
    SchemaCursor cursor;
    schema_begin(&cursor, record, schema);
    XmlNode* element = create_member_element(parent, cursor.record_name, position);
    if (element && record) insert_members(element, record, schema);
    return element;
}

XmlNode* insert_record(XmlNode* parent, const void* record, const RecordSchema* schema) noexcept {
    return insert_record_at(parent, record, schema, POSITION_LAST);
}

XmlNode* insert_map_at(XmlNode* parent, HashMap* map, const RecordSchema* schema,
                       NodePosition position) noexcept {
    XmlNode* element = create_member_element(parent, "map", position);
    if (element && map) walk_map(element, map, schema);
    return element;
}

XmlNode* insert_map(XmlNode* parent, HashMap* map, const RecordSchema* schema) noexcept {
    return insert_map_at(parent, map, schema, POSITION_LAST);
}

XmlNode* insert_list_at(XmlNode* parent, LinkedList* list, const RecordSchema* schema,
                        NodePosition position) noexcept {
    XmlNode* element = create_member_element(parent, "list", position);
    if (element && list) walk_list(element, list, schema);
    return element;
}

XmlNode* insert_list(XmlNode* parent, LinkedList* list, const RecordSchema* schema) noexcept {
    return insert_list_at(parent, list, schema, POSITION_LAST);
}

XmlNode* insert_array_at(XmlNode* parent, const void* data, const RecordSchema* schema,
                         NodePosition position) noexcept {
    XmlNode* element = create_member_element(parent, "array", position);
    if (element && data) walk_array(element, data, schema);
    return element;
}

XmlNode* insert_array(XmlNode* parent, const void* data, const RecordSchema* schema) noexcept {
    return insert_array_at(parent, data, schema, POSITION_LAST);
}
