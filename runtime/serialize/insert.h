// Insertion of records and containers into an XML document tree.
//
// A record becomes an element named after its schema's record type with one
// child per schema member, in schema order, always one even when the member
// is empty (null string, null or empty container, TypeCode without a text
// form). Maps, lists and arrays become a "map", "list" or "array" element
// with one "element" child per entry: map entries in the map's iteration
// order with a "key" attribute, list elements first to last, array elements
// in storage order, with one index attribute per dimension ("a", "b", ...)
// when the array has more than one. Members that are records or containers
// are written recursively, so recursion depth follows the schema nesting.
//
// The walk of schemas, maps, lists and arrays is the one streaming insertion
// uses too (walk.h, stream.h); this unit is its document sink.
//
// What is written reads back: a tree that insertion did not mark failed,
// laid out with FORMAT_INDENT or not at all and composed in any encoding,
// loads (load.h, stream_load.h) into records equal to the ones inserted.
// What would not, marks the document failed instead: a map that holds a
// key twice (added with MAP_ADD_NEW; map_keys_unique), a name that is not
// an XML name.
//
// Element names drop one leading '*' and one trailing '$' of the schema name
// (schema_element_name). A name that is then not an XML Name (empty, a
// blank, a ':', ...) gives no element and marks the document, as a name
// that could not be had does.
//
// The serializer keeps no state between calls. It uses the string workspace
// only as scratch space for float texts and leaves its top where it found
// it. A map walk runs with a cursor of its own, so the map's iteration
// position (and any position the caller saved) is left as it was. Record
// members may stand at any offset and are read with memcpy.
//
// Memory: the names, texts and "key" pairs of the elements it creates are
// written straight into room from the document's text pages
// (xml_page_room), which the nodes borrow and the document frees with
// itself. Each schema is decoded once per call (up to 8 schemas and 96
// members; beyond that members are decoded as they come), each name
// converted to 16 bits once per call and shared by all the elements of that
// name, and each text's length computed once. So an insertion makes no heap
// request per element beyond the node pool's chunks and the document's
// pages.
//
// Failure: an element that cannot be created (exhausted memory, a second
// element under a document's root) is skipped with its content, and the
// walk goes on; the entry points return null when their own element cannot
// be created. Whatever is skipped or left incomplete (an element, a name, a
// text, an attribute, a record member whose schema is not bound) sets the
// document's failure mark (xml_failed), so a caller can tell a whole tree
// from a partial one.
//
// Choices where the outcome is open, and guards:
// - A null parent, or a null schema for insert_record, gives null (the
//   latter marks the parent's document).
// - A name for which no room can be had gives no element rather than one
//   with an empty name.
// - Maps with integer keys write the key in decimal.
// - An array header with fewer than one dimension is walked as one
//   dimension. Index attributes beyond the 26th dimension continue "aa",
//   "ab", ..., "az", "ba", ... so they stay letters; they are copied into
//   the nodes (xml_set_attribute), not borrowed.
// - A fixed-length text of negative size is taken as empty.
#pragma once

#include <cstdint>

#include "runtime/serialize/schema.h"
#include "runtime/xml/document.h"

struct HashMap;
struct LinkedList;

XmlNode* insert_record(XmlNode* parent, const void* record, const RecordSchema* schema) noexcept;
XmlNode* insert_record_at(XmlNode* parent, const void* record, const RecordSchema* schema,
                          NodePosition position) noexcept;

XmlNode* insert_map(XmlNode* parent, HashMap* map, const RecordSchema* schema) noexcept;
XmlNode* insert_map_at(XmlNode* parent, HashMap* map, const RecordSchema* schema,
                       NodePosition position) noexcept;

XmlNode* insert_list(XmlNode* parent, LinkedList* list, const RecordSchema* schema) noexcept;
XmlNode* insert_list_at(XmlNode* parent, LinkedList* list, const RecordSchema* schema,
                        NodePosition position) noexcept;

// `data` is the address of the array's first element (its header lies in
// front of it), or null.
XmlNode* insert_array(XmlNode* parent, const void* data, const RecordSchema* schema) noexcept;
XmlNode* insert_array_at(XmlNode* parent, const void* data, const RecordSchema* schema,
                         NodePosition position) noexcept;

// An element child named after an 8-bit schema name, or null.
XmlNode* create_member_element(XmlNode* parent, const char* name, NodePosition position) noexcept;
// One child of `element` per member of `schema`, read from `record`.
void insert_members(XmlNode* element, const void* record, const RecordSchema* schema) noexcept;
// The text form of the scalar of TypeCode `type` at `address`; `size` is the
// byte size of a fixed-length text (TypeCode 10) and is unused otherwise.
void set_scalar_text(XmlNode* element, int32_t type, int64_t size, const void* address) noexcept;
