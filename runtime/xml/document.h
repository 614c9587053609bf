// The XML document model: numbered documents holding a mixed-content tree.
//
// An XmlDocument lives in the process-wide document registry (120-byte
// items, 8 initial slots, free callback xml_free_document) and is named by
// its number, or by its own address when created with OBJECT_ANY. It owns
// its NODE_ROOT node and through it the whole tree. Nodes are 80-byte blocks
// of one process-wide node pool.
//
// Mixed content: an element or the root holds one text of its own; each
// child records in `offset` how many units of the parent's text (counted
// from the previous child's place) stand before it.
//
// Ownership: a node owns its name, text, attribute array and the strings of
// every pair, all SizedBlocks, but only when a block's address is a multiple
// of 8; any other pointer is borrowed and is never freed or resized.
//
// Node texts: the names, texts and pair strings that this unit copies for a
// node of a live document are slots of pages the document owns, each slot
// one cell's text alone, at an address 2 past a multiple of 8 (borrowed, to
// the ownership rule, so nothing else frees or resizes them); so are the
// texts that others write in place into slots from xml_text_slot (the
// formatter's layouts of containers without text). A new text
// for a cell is written over the old one when it fits there and leaves
// little unused (under 64 bytes of room, or less than half of it left over);
// otherwise the old slot is given back. Each page counts the bytes of its
// live slots and goes back to the heap when none is left, so a document
// edited for a long time, and one whose nodes are created and deleted
// (xml_delete_node), holds memory by what it holds now. Freeing the document
// gives back its pages, not its texts.
//
// Room pages: builders write names, texts and pairs in place into room from
// other pages of the document (xml_page_room) and give them to nodes with
// the borrowing forms; such room may be shared by many nodes, so it stays
// until the document is freed. Texts that others put into nodes (the
// formatter's layouts, callers' own blocks) follow the ownership rule.
//
// Invariants: children form a doubly linked list from `first_child` through
// `next` (first child's `prev` is null); only root and element nodes have
// children; every linked node carries its tree's document number; while
// `root_element` is set, the root has no other element child.
// Debug builds assert them where a node is linked.
//
// Records are byte-packed with alignment-1 cells, so they may stand at any
// address; attribute arrays that are borrowed may be unaligned too, which is
// why a pair is two Packed cells.
//
// xml_init may run again after xml_free_all: the registry is kept, the node
// pool is made anew.
//
// Choices where the outcome is open:
// - xml_create_node refuses (null) a parent that is neither root nor element:
//   such a node could be linked nowhere and no document would free it.
// - Names a file cannot hold are refused, and the document marked: an
//   element (xml_create_node, xml_create_element, xml_append_element) or a
//   rename (xml_set_name, which then keeps the old name) whose name is not
//   an XML Name, and an attribute (xml_set_attribute) likewise; null and
//   the empty name are not. ':' is allowed here, so a parsed document's
//   prefixed names and xmlns pairs stay writable. xml_create_node_named,
//   the borrowing forms and xml_adopt_attributes take names as they are
//   given: they serve builders that check their names once (insertion
//   checks each schema name once, insert.h; the parser's names are read as
//   names by expat), not once per element. Processing instruction targets are
//   not checked.
// - When the document registry cannot give an object, the root node just
//   taken is given back to the pool at once.
// - When the attribute array cannot be grown (or already holds 32767 pairs),
//   the node is left unchanged and xml_set_attribute returns 0.
// - An unlinked node keeps its parent, prev and next values, but it is no
//   longer a child of anything: unlinking it again does nothing, and as a
//   position it appends at the end. Those links are never followed again
//   (its neighbours and old parent may be deleted since): the node is marked
//   NODE_DETACHED, which is what tells it apart. The document remembers it and frees its
//   subtree with the tree, so its texts do not outlive the document, unless
//   xml_delete_node frees it before.
// - A borrowing form given a slot of the document (another node's copied
//   text) copies it: a slot belongs to one cell. xml_adopt_attributes takes
//   pairs as they are, so they must not hold such slots either.
// - A document keeps a sticky failure mark: once an operation on it failed
//   (a node, name, text or attribute that could not be made or was refused,
//   or any caller's xml_mark_failed), what would be written from it is not
//   what was asked for. Callers check xml_failed before they trust a tree.
// - Freeing a tree walks it iteratively (no recursion), so depth is
//   unbounded. A new name, text or value is copied before the old block is
//   freed, so setting a node's own text again is safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/packed.h"
#include "runtime/core/text16.h"

struct ObjectRegistry;
struct BlockPool;
struct XML_ParserStruct;  // expat's parser (XML_Parser), freed with the document

enum NodeKind : uint16_t {
    NODE_ROOT = 0,
    NODE_ELEMENT = 1,
    NODE_COMMENT = 2,
    NODE_CDATA = 3,
    NODE_RAW = 4,
    NODE_PI = 5,
};

struct XmlNode;

// One attribute: name then value. Alignment 1, because a borrowed array
// may stand at any address.
struct XmlAttribute {
    Packed<Text16> name;
    Packed<Text16> value;
};
static_assert(sizeof(XmlAttribute) == 16 && alignof(XmlAttribute) == 1);

struct XmlNode {
    Packed<XmlNode*> parent;
    Packed<XmlNode*> first_child;
    Packed<XmlNode*> prev;
    Packed<XmlNode*> next;
    Packed<Text16> name;
    Packed<Text16> text;
    Packed<XmlAttribute*> attributes;
    Packed<int64_t> document;
    Packed<int32_t> offset;
    Packed<NodeKind> kind;
    Packed<int16_t> id_index;
    Packed<int16_t> attribute_count;
    Packed<int16_t> spare_pairs;
    // NODE_DETACHED once xml_unlink_node took the node out of its tree.
    Packed<uint16_t> state;
};
constexpr uint16_t NODE_DETACHED = 1;
constexpr uint64_t XML_NODE_BLOCK_SIZE = 80;
static_assert(sizeof(XmlNode) <= XML_NODE_BLOCK_SIZE && alignof(XmlNode) == 1);
static_assert(offsetof(XmlNode, document) == 56 && offsetof(XmlNode, offset) == 64 &&
              offsetof(XmlNode, kind) == 68 && offsetof(XmlNode, spare_pairs) == 74);

struct XmlDocument {
    Packed<uint64_t> live;
    Packed<XmlNode*> root;
    Packed<XmlNode*> root_element;
    Packed<int32_t> mode;
    Packed<int32_t> standalone;
    Packed<int32_t> newline_kind;
    // Keeps the pointers below at 8-aligned offsets of the (8-aligned) item,
    // where leak checkers look for references.
    Packed<int32_t> padding;
    Packed<void*> extra_blocks;
    Packed<XML_ParserStruct*> parser;
    // Nodes taken out of the tree by xml_unlink_node: an owned SizedBlock of
    // node addresses, so that their subtrees are freed with the document.
    Packed<XmlNode**> detached;
    Packed<int32_t> detached_count;
    // Nonzero once any operation on this document failed (see xml_failed).
    Packed<int32_t> failed;
    // The pages xml_page_room carves room from (see "Room pages" above): a chain
    // of SizedBlocks, the newest first.
    Packed<void*> text_pages;
    // Nonzero after a layout that kept every value (FORMAT_INDENT): only the
    // whitespace of element-only content is layout, and the composer writes
    // every other CR as a reference, whatever the newline kind.
    Packed<int32_t> values_kept;
    Packed<int32_t> node_page_count;
    // The pages of the texts this unit copies for nodes (see "Node texts"):
    // an owned SizedBlock of node_page_count page addresses in ascending
    // order, and the page being filled.
    Packed<void**> node_pages;
    Packed<void*> node_page_head;
};
constexpr int32_t XML_DOCUMENT_ITEM_SIZE = 120;
static_assert(sizeof(XmlDocument) <= XML_DOCUMENT_ITEM_SIZE && alignof(XmlDocument) == 1);
static_assert(offsetof(XmlDocument, failed) == 68 && offsetof(XmlDocument, text_pages) == 72);
static_assert(offsetof(XmlDocument, extra_blocks) % 8 == 0 && offsetof(XmlDocument, parser) % 8 == 0 &&
              offsetof(XmlDocument, detached) % 8 == 0 && offsetof(XmlDocument, text_pages) % 8 == 0 &&
              offsetof(XmlDocument, node_pages) % 8 == 0 && offsetof(XmlDocument, node_page_head) % 8 == 0);

// Where xml_create_node links the new node: POSITION_LAST, POSITION_FIRST
// (equally a null node), or an existing node to insert after. A node that is
// not a child of the parent appends at the end.
enum XmlPosition : intptr_t {
    POSITION_FIRST = 0,
    POSITION_LAST = -1,
};

struct NodePosition {
    intptr_t value;
    constexpr NodePosition(XmlPosition position) noexcept : value(position) {}
    NodePosition(XmlNode* after) noexcept : value(reinterpret_cast<intptr_t>(after)) {}
};

void xml_init() noexcept;
void xml_free_all() noexcept;

XmlDocument* xml_create_document(int64_t number) noexcept;
XmlNode* xml_root(int64_t number) noexcept;

XmlNode* xml_create_node(XmlNode* parent, const char16* name, NodePosition position,
                         NodeKind kind) noexcept;
// As xml_create_node, for a builder whose names are XML Names already (the
// parser's: expat has read them as names): the name is copied, not checked.
XmlNode* xml_create_node_named(XmlNode* parent, const char16* name, NodePosition position,
                               NodeKind kind) noexcept;
XmlNode* xml_create_element(XmlNode* parent, const char16* name, NodePosition position) noexcept;
XmlNode* xml_append_element(XmlNode* parent, const char16* name) noexcept;

void xml_set_name(XmlNode* node, const char16* name) noexcept;
Text16 xml_set_text(XmlNode* node, const char16* text) noexcept;
// After an addition: the new attribute count (0 when the array could not
// grow). After a replacement: the new value text's address, or 0. On a node
// that is not an element: 0, and nothing changes.
intptr_t xml_set_attribute(XmlNode* node, const char16* name, const char16* value) noexcept;

// Room for `bytes` carved from the document's room pages (see "Room pages"),
// or null: for builders that write names, texts and pairs in place and give
// them to nodes with the borrowing forms below. It lives until the document
// is freed.
void* xml_page_room(XmlDocument* document, uint64_t bytes) noexcept;
// Borrowing forms: a pointer whose address is not a multiple of 8 (such as
// room from xml_page_room) is taken as it is, and the node never frees it,
// so it must live as long as the document; a null or 8-aligned one is
// copied as by the plain form.
XmlNode* xml_create_node_borrowing(XmlNode* parent, const char16* name, NodePosition position,
                                   NodeKind kind) noexcept;
Text16 xml_set_text_borrowing(XmlNode* node, const char16* text) noexcept;
// Gives an element that has no attributes the `count` pairs at `pairs`, an
// array not at a multiple of 8 whose names and values are borrowed or owned
// by the usual rule. The array is never grown in place: a later addition
// moves the pairs into an owned array. Anything else is refused (0, and the
// document is marked); the result is `count`.
int32_t xml_adopt_attributes(XmlNode* node, XmlAttribute* pairs, int16_t count) noexcept;

// Lets go of a text that `node` held and no longer does (for code that puts
// texts into nodes itself, as the formatter does): an owned block is freed,
// a slot of the node's document given back, anything else left alone.
void xml_release_text(XmlNode* node, Text16 text) noexcept;
// Uninitialised room for a text of `units` units (terminator included) in a
// slot of the node's document, for code that writes a node's new text in
// place (the formatter's layouts): the node takes it as its text, and
// xml_release_text gives it back. A node of no live document gets an owned
// SizedBlock instead. Null when neither can be had (nothing is marked).
char16* xml_text_slot(XmlNode* node, uint64_t units) noexcept;

void xml_unlink_node(XmlNode* node) noexcept;
// Removes a node for good: unlinks it (or forgets it, if it was unlinked
// before) and frees it with its subtree now, giving back every text the
// document copied for them. Refuses the root (nothing happens). Pointers
// into the subtree are invalid afterwards.
void xml_delete_node(XmlNode* node) noexcept;

// Asks for the memory a page past `node`, for walks over whole trees. Nodes
// are handed out in the order they are made, so a walk in document order
// meets them at rising addresses: the page ahead, with its address
// translation, is then on its way before the walk gets there.
constexpr uintptr_t XML_FETCH_AHEAD_BYTES = 4096;
inline void xml_fetch_ahead(const XmlNode* node) noexcept {
    fetch_ahead(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(node) + XML_FETCH_AHEAD_BYTES));
}

// Whether xml_unlink_node took the node out of its tree (its own parent,
// prev and next are then stale and must not be followed).
inline bool xml_is_detached(const XmlNode* node) noexcept {
    return (node->state.get() & NODE_DETACHED) != 0;
}

// Nonzero when document `number` does not exist, or when any operation on
// it failed since it was created. The mark is sticky until the number is
// created again.
int32_t xml_failed(int64_t number) noexcept;
// Marks the document that `node`'s tree belongs to (null node, or one of no
// live document: nothing).
void xml_mark_failed(XmlNode* node) noexcept;
void xml_free_document(int64_t number) noexcept;

// The document registry (null before xml_init) and a live document by its
// number or address (null when there is none).
ObjectRegistry* xml_documents() noexcept;
XmlDocument* xml_document(int64_t number) noexcept;
// The node pool, for tests of its use.
BlockPool* xml_node_pool() noexcept;

// Pair i of a node (i below attribute_count).
inline Text16 xml_attribute_name(const XmlNode* node, int32_t i) noexcept {
    XmlAttribute* pairs = node->attributes.get();
    return pairs[i].name.get();
}
inline Text16 xml_attribute_value(const XmlNode* node, int32_t i) noexcept {
    XmlAttribute* pairs = node->attributes.get();
    return pairs[i].value.get();
}
