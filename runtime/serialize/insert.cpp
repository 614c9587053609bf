#include "runtime/serialize/insert.h"

#include <cstring>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/address_cache.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/walk.h"

namespace {

// ---- one insertion's names, texts and decoded schemas -----------------------
//
// Names, texts and key pairs are written straight into room from the
// document's text pages (xml_page_room), which the nodes borrow and the
// document frees with itself.

// A single piece above this is refused rather than risk a wrapping size.
constexpr uint64_t PIECE_LIMIT = uint64_t{1} << 62;
constexpr uint32_t NAME_SLOTS = 32;

// One insertion's room in the document's pages, with the element names it
// converted (each distinct schema name, by address, once per builder).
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

    // The element name of an 8-bit schema name (schema_element_name). Null
    // when it is not an XML Name or no room can be had.
    const char16* name(const char* schema_name) noexcept {
        auto* slot = schema_name ? names_.find(schema_name) : nullptr;
        if (slot && slot->key == schema_name) return slot->value;
        const char16* converted = convert(schema_name);
        if (converted && slot) *slot = {schema_name, converted};
        return converted;
    }

private:
    const char16* convert(const char* schema_name) noexcept {
        const SchemaElementName name = schema_element_name(schema_name);
        const uint64_t length = name.length;
        if (!schema_element_name_valid(name) || length >= PIECE_LIMIT / sizeof(char16)) return nullptr;
        auto* piece = static_cast<char16*>(take((length + 1) * sizeof(char16)));
        if (!piece) return nullptr;
        for (uint64_t k = 0; k < length; ++k) piece[k] = static_cast<uint8_t>(name.start[k]);
        piece[length] = 0;
        return piece;
    }

    XmlDocument* document_;
    char16* empty_ = nullptr;
    AddressCache<char, const char16*, NAME_SLOTS> names_{};
};

// ---- the document sink ------------------------------------------------------

// Elements become nodes of the document; an element, name, text or pair that
// cannot be made is skipped and marks the document.
class DocumentSink {
public:
    using Element = XmlNode*;
    using Name = const char16*;

    explicit DocumentSink(const XmlNode* node) noexcept : b_(node) {}

    static bool valid(Name name) noexcept { return name != nullptr; }
    static constexpr bool stopped() noexcept { return false; }

    Name name(const char* schema_name) noexcept { return b_.name(schema_name); }

    Element open(XmlNode* parent, Name name) noexcept {
        return xml_create_node_borrowing(parent, name, POSITION_LAST, NODE_ELEMENT);
    }
    static void close(XmlNode*) noexcept {}
    static void fail(XmlNode* element) noexcept { xml_mark_failed(element); }

    // The "key" attribute of a map entry: one pair, its array, name and
    // value all in the document's pages.
    void key(XmlNode* element, const char16* key, uint64_t units) noexcept {
        auto* pair = static_cast<XmlAttribute*>(b_.take(sizeof(XmlAttribute)));
        const char16* name = b_.name("key");
        char16* value = b_.copy(key, units);
        if (!pair || !name || !value) {
            xml_mark_failed(element);
            return;
        }
        pair->name = const_cast<Text16>(name);
        pair->value = value;
        xml_adopt_attributes(element, pair, 1);
    }

    // Index attributes are copied into the node (they are few).
    static void index(XmlNode* element, int32_t dimension, int64_t value) noexcept {
        char16 name[8];
        dimension_name(dimension, name);
        xml_set_attribute(element, name, IntText(value).units);
    }

    // A copy of `units` units at `text` in the document's pages becomes
    // the element's text.
    void text(XmlNode* element, const void* text, uint64_t units) noexcept {
        char16* copy = b_.copy(text, units);
        if (!copy) {
            xml_mark_failed(element);
            return;
        }
        xml_set_text_borrowing(element, copy);
    }

    void string(XmlNode* element, const char16* text) noexcept {
        this->text(element, text, static_cast<uint64_t>(t16_length(text)));
    }

    void int_text(XmlNode* element, int64_t value) noexcept {
        const IntText text(value);
        this->text(element, text.units, text.length);
    }

    // Floats are rendered at the workspace top, which is set back at once;
    // the text is copied out before anything else reserves. A float's text
    // is never empty, so an empty one is a workspace that could not serve.
    void double_text(XmlNode* element, double value) noexcept {
        const int32_t at = ws_position();
        double_to_text(-1, at, value);
        ws_set_position(at);
        const char16* text = ws_address(at);
        if (!text || text[0] == 0) {
            xml_mark_failed(element);
            return;
        }
        this->text(element, text, static_cast<uint64_t>(t16_length(text)));
    }

private:
    Builder b_;
};

using DocumentWalk = SchemaWalk<DocumentSink>;

XmlNode* member_element(DocumentSink& sink, XmlNode* parent, const char* name,
                        NodePosition position) noexcept {
    if (!parent) return nullptr;
    const char16* converted = sink.name(name);
    if (!converted) {
        if (!schema_element_name_valid(schema_element_name(name))) write_slip_note(WRITE_INVALID_NAME);
        xml_mark_failed(parent);
        return nullptr;
    }
    return xml_create_node_borrowing(parent, converted, position, NODE_ELEMENT);
}

}  // namespace

XmlNode* create_member_element(XmlNode* parent, const char* name, NodePosition position) noexcept {
    DocumentSink sink(parent);
    return member_element(sink, parent, name, position);
}

void set_scalar_text(XmlNode* element, int32_t type, int64_t size, const void* address) noexcept {
    if (!element || !address) return;
    DocumentSink sink(element);
    DocumentWalk(sink).scalar(element, type, size, address);
}

void insert_members(XmlNode* element, const void* record, const RecordSchema* schema) noexcept {
    if (!element || !record || !schema) return;
    DocumentSink sink(element);
    DocumentWalk(sink).members(element, static_cast<const uint8_t*>(record), schema);
}

XmlNode* insert_record_at(XmlNode* parent, const void* record, const RecordSchema* schema,
                          NodePosition position) noexcept {
    if (!schema) {
        xml_mark_failed(parent);
        return nullptr;
    }
    SchemaCursor cursor;
    schema_begin(&cursor, record, schema);
    DocumentSink sink(parent);
    XmlNode* element = member_element(sink, parent, cursor.record_name, position);
    if (element && record) DocumentWalk(sink).members(element, static_cast<const uint8_t*>(record), schema);
    return element;
}

XmlNode* insert_record(XmlNode* parent, const void* record, const RecordSchema* schema) noexcept {
    return insert_record_at(parent, record, schema, POSITION_LAST);
}

XmlNode* insert_map_at(XmlNode* parent, HashMap* map, const RecordSchema* schema,
                       NodePosition position) noexcept {
    DocumentSink sink(parent);
    XmlNode* element = member_element(sink, parent, "map", position);
    if (element && map) DocumentWalk(sink).map(element, map, schema);
    return element;
}

XmlNode* insert_map(XmlNode* parent, HashMap* map, const RecordSchema* schema) noexcept {
    return insert_map_at(parent, map, schema, POSITION_LAST);
}

XmlNode* insert_list_at(XmlNode* parent, LinkedList* list, const RecordSchema* schema,
                        NodePosition position) noexcept {
    DocumentSink sink(parent);
    XmlNode* element = member_element(sink, parent, "list", position);
    if (element && list) DocumentWalk(sink).list(element, list, schema);
    return element;
}

XmlNode* insert_list(XmlNode* parent, LinkedList* list, const RecordSchema* schema) noexcept {
    return insert_list_at(parent, list, schema, POSITION_LAST);
}

XmlNode* insert_array_at(XmlNode* parent, const void* data, const RecordSchema* schema,
                         NodePosition position) noexcept {
    DocumentSink sink(parent);
    XmlNode* element = member_element(sink, parent, "array", position);
    if (element && data) DocumentWalk(sink).array(element, data, schema);
    return element;
}

XmlNode* insert_array(XmlNode* parent, const void* data, const RecordSchema* schema) noexcept {
    return insert_array_at(parent, data, schema, POSITION_LAST);
}
