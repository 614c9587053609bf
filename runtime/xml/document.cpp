#include "runtime/xml/document.h"

#include <expat.h>

#include <cassert>
#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/objects/block_pool.h"
#include "runtime/objects/registry.h"

// Weak, so that a program that never parses is not linked with expat: a
// parser can only have been attached by code that created it with expat,
// and then the release is linked in too.
#pragma weak XML_ParserFree

namespace {

constinit ObjectRegistry* g_documents = nullptr;
constinit BlockPool* g_nodes = nullptr;

// The last node appended by xml_create_node, so appending many children to
// one parent does not walk the child list each time. Trusted only after
// checking that it, or one of its nearest ancestors, is still the parent's
// last child (see last_child).
constinit XmlNode* g_last_appended = nullptr;

// How far last_child climbs from the cached node. Builders append an entry,
// then its members and their values a few levels down, then the next entry
// to the first parent; a short climb finds that entry again in constant time.
constexpr int CACHE_CLIMB_LEVELS = 16;

constexpr int32_t DOCUMENT_SLOTS = 8;
constexpr int32_t NODE_FIRST_CHUNK = 32;
constexpr int32_t NODE_LARGEST_CHUNK = 512;
constexpr int16_t PAIRS_PER_GROWTH = 4;

bool owned(const void* block) noexcept {
    return (reinterpret_cast<uintptr_t>(block) & 7) == 0;
}

void free_if_owned(void* block) noexcept {
    if (owned(block)) mem_free(block);
}

// The name "ID" in any case. Case folding maps a unit to one unit, so only a
// name of two units can be it; the others skip the comparison.
bool is_id_name(const char16* name) noexcept {
    return name[0] != 0 && name[1] != 0 && name[2] == 0 && t16_compare_nocase(name, u"ID") == 0;
}

// A page: [next page][bytes used of the data][data ...], in a SizedBlock
// whose length says how much data it has room for.
struct TextPage {
    void* next;
    uint64_t used;
};
constexpr uint64_t PAGE_DATA_BYTES = 65536;
// A text of more than this gets a page of its own, so a page is never left
// mostly empty by one long text.
constexpr uint64_t OWN_PAGE_BYTES = PAGE_DATA_BYTES / 4;
// Texts start 2 past a multiple of 8: borrowed to the ownership rule.
constexpr uint64_t TEXT_PHASE = 2;

inline unsigned char* page_data(TextPage* page) noexcept {
    return reinterpret_cast<unsigned char*>(page) + sizeof(TextPage);
}

inline uint64_t round_up8(uint64_t n) noexcept { return (n + 7) & ~uint64_t{7}; }

// Bytes a text may still take in a page: it starts TEXT_PHASE past the
// page's fill, which is a multiple of 8, as is the data size.
inline uint64_t page_free(TextPage* page) noexcept {
    const uint64_t rest = mem_length(page) - sizeof(TextPage) - page->used;
    return rest > TEXT_PHASE ? rest - TEXT_PHASE : 0;
}

// `bytes` of room in one of the document's pages, or null.
void* page_room(XmlDocument* document, uint64_t bytes) noexcept {
    auto* head = static_cast<TextPage*>(document->text_pages.get());
    const uint64_t taken = round_up8(bytes);
    if (head && bytes <= OWN_PAGE_BYTES && bytes <= page_free(head)) {
        unsigned char* at = page_data(head) + head->used + TEXT_PHASE;
        head->used += taken;
        return at;
    }
    const uint64_t data = bytes > OWN_PAGE_BYTES ? round_up8(bytes) + 8 : PAGE_DATA_BYTES;
    if (data > UINT64_MAX - sizeof(TextPage)) return nullptr;
    auto* page = static_cast<TextPage*>(mem_alloc_raw(sizeof(TextPage) + data));
    if (!page) return nullptr;
    page->used = taken;
    if (bytes > OWN_PAGE_BYTES && head) {
        // Behind the head, which stays the page that small texts fill.
        page->next = head->next;
        head->next = page;
    } else {
        page->next = head;
        document->text_pages = static_cast<void*>(page);
    }
    return page_data(page) + TEXT_PHASE;
}

void free_pages(XmlDocument* document) noexcept {
    for (void* page = document->text_pages.get(); page;) {
        void* next = static_cast<TextPage*>(page)->next;
        mem_free(page);
        page = next;
    }
    document->text_pages = nullptr;
}

// ---- node texts -------------------------------------------------------------
//
// The names, texts and pair strings this unit copies for nodes live in the
// document's node-text pages: SizedBlocks of [NodeTextPage][slots], each
// slot one cell's text alone: [2-byte slot size][text and NUL][padding to 8],
// so the text stands 2 past a multiple of 8 (borrowed, to the ownership
// rule). A page counts the bytes of its live slots; a text that is replaced
// or whose node is deleted gives its slot back, and a page whose count
// falls to 0 goes back to the heap (the page being filled starts over
// instead). A text too long for a shared page gets a page of its own (slot
// size 0). The pages are found from a text through the document's index of
// them, sorted by address, so nothing is ever read outside a page.

struct NodeTextPage {
    uint64_t live;  // bytes of the slots in use
    uint64_t used;  // bytes carved, from the start of the slots
};
constexpr uint64_t NODE_PAGE_SLOT_BYTES = 16384;
// A slot above this gets a page of its own.
constexpr uint64_t NODE_OWN_PAGE_SLOT = 4096;
// A text's room is used again for a new text that fits, unless it would
// leave more than half of a room of this size or more unused.
constexpr uint64_t REUSE_ANY_ROOM = 64;
constexpr uint64_t FIRST_INDEX_PAGES = 8;

inline unsigned char* slots_of(NodeTextPage* page) noexcept {
    return reinterpret_cast<unsigned char*>(page) + sizeof(NodeTextPage);
}

inline uint64_t slot_bytes_of(NodeTextPage* page, const void* text) noexcept {
    uint16_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(text) - TEXT_PHASE, sizeof size);
    return size ? size : page->used;
}

// Node-text pages of all documents: while there are none, no text can be a
// slot, and the borrowing forms and the formatter need not find a document.
constinit int64_t g_node_pages = 0;

// The node's document when texts may be slots in it, else null.
XmlDocument* slot_document(const XmlNode* node) noexcept {
    return g_node_pages == 0 ? nullptr : xml_document(node->document.get());
}

// The node-text page that holds `text`, or null.
NodeTextPage* node_page_of(const XmlDocument* document, const void* text) noexcept {
    const int32_t count = document ? document->node_page_count.get() : 0;
    if (count == 0 || !text) return nullptr;
    void** index = document->node_pages.get();
    const auto at = reinterpret_cast<uintptr_t>(text);
    int32_t low = 0, high = count;  // the first page above `at` is found at `low`
    while (low < high) {
        const int32_t mid = low + (high - low) / 2;
        if (reinterpret_cast<uintptr_t>(index[mid]) <= at) low = mid + 1;
        else high = mid;
    }
    if (low == 0) return nullptr;
    auto* page = static_cast<NodeTextPage*>(index[low - 1]);
    const uintptr_t end = reinterpret_cast<uintptr_t>(page) + mem_length(page);
    return at > reinterpret_cast<uintptr_t>(slots_of(page)) && at < end ? page : nullptr;
}

bool index_page(XmlDocument* document, void* page) noexcept {
    void** index = document->node_pages.get();
    const int32_t count = document->node_page_count.get();
    const uint64_t room = index ? mem_length(index) / sizeof(void*) : 0;
    if (static_cast<uint64_t>(count) == room) {
        if (count == INT32_MAX) return false;
        const uint64_t bytes = (room ? 2 * room : FIRST_INDEX_PAGES) * sizeof(void*);
        auto* grown = static_cast<void**>(index ? mem_resize_raw(index, bytes) : mem_alloc_raw(bytes));
        if (!grown) return false;
        document->node_pages = grown;
        index = grown;
    }
    int32_t at = count;
    while (at > 0 && reinterpret_cast<uintptr_t>(index[at - 1]) > reinterpret_cast<uintptr_t>(page)) {
        index[at] = index[at - 1];
        --at;
    }
    index[at] = page;
    document->node_page_count = count + 1;
    ++g_node_pages;
    return true;
}

void drop_page(XmlDocument* document, NodeTextPage* page) noexcept {
    void** index = document->node_pages.get();
    const int32_t count = document->node_page_count.get();
    int32_t at = 0;
    while (at < count && index[at] != page) ++at;
    for (; at + 1 < count; ++at) index[at] = index[at + 1];
    document->node_page_count = count - 1;
    --g_node_pages;
    if (document->node_page_head.get() == page) document->node_page_head = nullptr;
    mem_free(page);
}

void free_node_pages(XmlDocument* document) noexcept {
    void** index = document->node_pages.get();
    for (int32_t i = 0; i < document->node_page_count.get(); ++i) mem_free(index[i]);
    g_node_pages -= document->node_page_count.get();
    mem_free(index);
    document->node_pages = nullptr;
    document->node_page_count = 0;
    document->node_page_head = nullptr;
}

// A new empty page with room for `slot_bytes` of slots, in the index; null
// when either cannot be had.
NodeTextPage* new_node_page(XmlDocument* document, uint64_t slot_bytes) noexcept {
    auto* page = static_cast<NodeTextPage*>(mem_alloc_raw(sizeof(NodeTextPage) + slot_bytes));
    if (!page) return nullptr;
    if (!index_page(document, page)) {
        mem_free(page);
        return nullptr;
    }
    page->used = 0;
    page->live = 0;
    return page;
}

// A slot for a text of `bytes` (NUL included); answers the text's place.
char16* take_slot(XmlDocument* document, uint64_t bytes) noexcept {
    if (bytes > UINT64_MAX / 2) return nullptr;
    const uint64_t slot = round_up8(bytes + TEXT_PHASE);
    auto* page = static_cast<NodeTextPage*>(document->node_page_head.get());
    uint16_t size = static_cast<uint16_t>(slot);
    if (slot > NODE_OWN_PAGE_SLOT) {
        page = new_node_page(document, slot);
        size = 0;
    } else if (!page || page->used + slot > NODE_PAGE_SLOT_BYTES) {
        page = new_node_page(document, NODE_PAGE_SLOT_BYTES);
        if (page) document->node_page_head = page;
    }
    if (!page) return nullptr;
    unsigned char* at = slots_of(page) + page->used;
    std::memcpy(at, &size, sizeof size);
    page->used += slot;
    page->live += slot;
    return reinterpret_cast<char16*>(at + TEXT_PHASE);
}

void give_slot(XmlDocument* document, NodeTextPage* page, const void* text) noexcept {
    page->live -= slot_bytes_of(page, text);
    if (page->live != 0) return;
    if (page == document->node_page_head.get())
        page->used = 0;  // filled again from its start
    else
        drop_page(document, page);
}

// Frees a text a cell lets go of: an owned block, or a slot of the node's
// document; anything else is borrowed and stays.
void release_text(XmlDocument* document, void* text) noexcept {
    if (owned(text)) {
        mem_free(text);
    } else if (NodeTextPage* page = document ? node_page_of(document, text) : nullptr) {
        give_slot(document, page, text);
    }
}

// Bytes `text` may take in place: its block when owned, its slot when it
// has one, else 0.
uint64_t room_of(const XmlDocument* document, void* text, NodeTextPage** page) noexcept {
    *page = nullptr;
    if (!text) return 0;
    if (owned(text)) return mem_length(text);
    *page = node_page_of(document, text);
    if (!*page) return 0;
    const uint64_t slot = slot_bytes_of(*page, text);
    return slot - TEXT_PHASE;
}

uint64_t text_bytes(const char16* text) noexcept {
    uint64_t n = 0;
    while (text[n]) ++n;
    return 2 * (n + 1);
}

// A copy in a slot of the node's document (an owned SizedBlock when the node
// has none); null gives the empty text, failure null.
Text16 copy_text(const XmlNode* node, const char16* text) noexcept {
    if (!text) text = u"";
    XmlDocument* document = node ? xml_document(node->document.get()) : nullptr;
    const uint64_t bytes = text_bytes(text);
    void* copy = document ? take_slot(document, bytes) : mem_alloc(bytes);
    if (copy) std::memcpy(copy, text, bytes);
    return static_cast<Text16>(copy);
}

void mark(XmlDocument* document) noexcept {
    if (document) document->failed = 1;
}

// A new text for a cell: written over the old one when it fits there and
// wastes little, else copied anew before the old one is let go, so a cell
// may be set from its own current text. A failed copy leaves the cell null
// and marks the node's document.
Text16 replace_text(XmlNode* node, Packed<Text16>* cell, const char16* text) noexcept {
    if (!text) text = u"";
    Text16 old = cell->get();
    XmlDocument* document = xml_document(node->document.get());
    NodeTextPage* page;
    const uint64_t room = room_of(document, old, &page);
    const uint64_t bytes = text_bytes(text);
    if (room >= bytes && (room < REUSE_ANY_ROOM || room - bytes < room / 2)) {
        std::memmove(old, text, bytes);
        return old;
    }
    Text16 copy = copy_text(node, text);
    if (owned(old))
        mem_free(old);
    else if (page)
        give_slot(document, page, old);
    *cell = copy;
    if (!copy) mark(document);
    return copy;
}

// True when `node` is really in `parent`'s child list. An unlinked node still
// names its old parent and neighbours, but no neighbour points back at it.
bool is_child_of(const XmlNode* node, const XmlNode* parent) noexcept {
    if (node->parent.get() != parent || xml_is_detached(node)) return false;
    XmlNode* prev = node->prev.get();
    return prev ? prev->next.get() == node : parent->first_child.get() == node;
}

XmlNode* last_child(XmlNode* parent) noexcept {
    XmlNode* last = g_last_appended;
    // A detached node's parent may be gone: the climb stops there.
    for (int level = 0; last && level < CACHE_CLIMB_LEVELS; ++level,
             last = xml_is_detached(last) ? nullptr : last->parent.get()) {
        if (last->parent.get() != parent) continue;
        if (last->next.get() == nullptr && is_child_of(last, parent)) return last;
        break;
    }
    last = parent->first_child.get();
    while (XmlNode* next = last->next.get()) last = next;
    return last;
}

void insert_after(XmlNode* node, XmlNode* before) noexcept {
    XmlNode* after = before->next.get();
    node->prev = before;
    node->next = after;
    before->next = node;
    if (after) after->prev = node;
}

bool is_container(const XmlNode* node) noexcept {
    NodeKind kind = node->kind.get();
    return kind == NODE_ROOT || kind == NODE_ELEMENT;
}

void link_node(XmlNode* node, XmlNode* parent, NodePosition position, XmlDocument* document) noexcept {
    // The tree's invariants (document.h), which every walk relies on.
    assert(is_container(parent) && node->kind.get() != NODE_ROOT);
    assert(!(parent == document->root.get() && node->kind.get() == NODE_ELEMENT &&
             document->root_element.get()));
    assert(parent->document.get() == document->root.get()->document.get());
    XmlNode* first = parent->first_child.get();
    assert(!first || !first->prev.get());
    if (!first) {
        parent->first_child = node;
    } else if (position.value == POSITION_FIRST) {
        node->next = first;
        first->prev = node;
        parent->first_child = node;
    } else {
        auto* after = reinterpret_cast<XmlNode*>(position.value);
        bool named = position.value != POSITION_LAST && is_child_of(after, parent);
        insert_after(node, named ? after : last_child(parent));
    }
    node->parent = parent;
    if (!document->root_element.get() && node->kind.get() == NODE_ELEMENT &&
        parent == document->root.get())
        document->root_element = node;
    // A new node has no subtree, so only its own number needs setting.
    node->document = parent->document.get();
    assert(node->prev.get() ? node->prev.get()->next.get() == node : parent->first_child.get() == node);
    assert(!node->next.get() || node->next.get()->prev.get() == node);
    if (!node->next.get()) g_last_appended = node;
}

// With a document, the node's slots go back to its pages one by one (a node
// deleted from a living document); without, only owned blocks are freed,
// and the pages go with the document.
void free_node(XmlNode* node, XmlDocument* document) noexcept {
    auto let_go = [document](void* text) {
        if (document)
            release_text(document, text);
        else
            free_if_owned(text);
    };
    let_go(node->name.get());
    let_go(node->text.get());
    if (XmlAttribute* pairs = node->attributes.get()) {
        for (int32_t i = 0; i < node->attribute_count.get(); ++i) {
            let_go(pairs[i].name.get());
            let_go(pairs[i].value.get());
        }
        free_if_owned(pairs);
    }
    pool_give(g_nodes, node);
}

// Post-order without recursion: descend by first_child (cutting the link so
// a node reads as a leaf once its children are gone), then free and move to
// the next sibling or back up to the parent.
void free_tree(XmlNode* top, XmlDocument* document = nullptr) noexcept {
    XmlNode* node = top;
    for (;;) {
        xml_fetch_ahead(node);
        if (XmlNode* child = node->first_child.get()) {
            node->first_child = nullptr;
            node = child;
            continue;
        }
        XmlNode* next = node->next.get();
        XmlNode* parent = node->parent.get();
        free_node(node, document);
        if (node == top) return;
        node = next ? next : parent;
    }
}

void remember_detached(XmlDocument* document, XmlNode* node) noexcept {
    XmlNode** list = document->detached.get();
    int32_t count = document->detached_count.get();
    uint64_t room = list ? mem_length(list) / sizeof(XmlNode*) : 0;
    if (static_cast<uint64_t>(count) == room) {
        uint64_t bytes = (room ? 2 * room : 8) * sizeof(XmlNode*);
        auto* grown = static_cast<XmlNode**>(list ? mem_resize(list, bytes) : mem_alloc(bytes));
        if (!grown) return;  // the node then stays until the pool is freed
        document->detached = grown;
        list = grown;
    }
    list[count] = node;
    document->detached_count = count + 1;
}

}  // namespace

void xml_init() noexcept {
    if (!g_documents)
        g_documents = registry_create(XML_DOCUMENT_ITEM_SIZE, DOCUMENT_SLOTS, xml_free_document);
    if (!g_nodes) g_nodes = pool_create(XML_NODE_BLOCK_SIZE, NODE_FIRST_CHUNK, NODE_LARGEST_CHUNK, 0);
}

void xml_free_all() noexcept {
    if (g_documents) registry_free_all(g_documents);
    pool_free(g_nodes);
    g_nodes = nullptr;
    g_last_appended = nullptr;
}

ObjectRegistry* xml_documents() noexcept { return g_documents; }

BlockPool* xml_node_pool() noexcept { return g_nodes; }

XmlDocument* xml_document(int64_t number) noexcept {
    if (!g_documents) return nullptr;
    return static_cast<XmlDocument*>(registry_get(g_documents, number));
}

XmlDocument* xml_create_document(int64_t number) noexcept {
    if (!g_documents || !g_nodes || number < OBJECT_ANY) return nullptr;
    auto* root = static_cast<XmlNode*>(pool_take_zeroed(g_nodes));
    if (!root) return nullptr;
    auto* document = static_cast<XmlDocument*>(registry_allocate(g_documents, number));
    if (!document) {
        pool_give(g_nodes, root);
        return nullptr;
    }
    document->live = 1;
    document->root = root;
    document->mode = 2;
    document->standalone = -1;
    document->newline_kind = 2;
    document->failed = 0;
    document->values_kept = 0;
    document->node_pages = nullptr;
    document->node_page_count = 0;
    document->node_page_head = nullptr;
    root->kind = NODE_ROOT;
    root->id_index = -1;
    root->document = number == OBJECT_ANY ? reinterpret_cast<intptr_t>(document) : number;
    return document;
}

XmlNode* xml_root(int64_t number) noexcept {
    XmlDocument* document = xml_document(number);
    return document ? document->root.get() : nullptr;
}

namespace {

// A new node of `kind` linked under `parent`, still without a name.
XmlNode* new_linked_node(XmlNode* parent, NodePosition position, NodeKind kind) noexcept {
    if (!parent) return nullptr;
    XmlDocument* document = xml_document(parent->document.get());
    if (!document) return nullptr;
    // Every refusal below leaves out a node the caller meant to write.
    if (kind == NODE_ROOT || !is_container(parent) ||
        (kind == NODE_ELEMENT && parent == document->root.get() && document->root_element.get())) {
        mark(document);
        return nullptr;
    }
    auto* node = static_cast<XmlNode*>(pool_take_zeroed(g_nodes));
    if (!node) {
        mark(document);
        return nullptr;
    }
    node->kind = kind;
    node->id_index = -1;
    link_node(node, parent, position, document);
    return node;
}

bool has_name(const XmlNode* node) noexcept {
    NodeKind kind = node->kind.get();
    return kind == NODE_ELEMENT || kind == NODE_PI;
}

// An element's or attribute's name that a file can hold: an XML Name, ':'
// allowed (a parsed document keeps its prefixed names and xmlns pairs).
bool is_xml_name(const char16* name) noexcept {
    return t16_is_xml_name(name, t16_length(name), true);
}

}  // namespace

XmlNode* xml_create_node(XmlNode* parent, const char16* name, NodePosition position,
                         NodeKind kind) noexcept {
    if (kind == NODE_ELEMENT && !is_xml_name(name)) {
        xml_mark_failed(parent);
        return nullptr;
    }
    return xml_create_node_named(parent, name, position, kind);
}

XmlNode* xml_create_node_named(XmlNode* parent, const char16* name, NodePosition position,
                               NodeKind kind) noexcept {
    XmlNode* node = new_linked_node(parent, position, kind);
    if (node && has_name(node)) replace_text(node, &node->name, name);
    return node;
}

void* xml_page_room(XmlDocument* document, uint64_t bytes) noexcept {
    return document ? page_room(document, bytes) : nullptr;
}

XmlNode* xml_create_node_borrowing(XmlNode* parent, const char16* name, NodePosition position,
                                   NodeKind kind) noexcept {
    XmlDocument* document;
    if (!name || owned(name) || (parent && (document = slot_document(parent)) && node_page_of(document, name)))
        return xml_create_node(parent, name, position, kind);
    XmlNode* node = new_linked_node(parent, position, kind);
    if (node && has_name(node)) node->name = const_cast<Text16>(name);
    return node;
}

XmlNode* xml_create_element(XmlNode* parent, const char16* name, NodePosition position) noexcept {
    return xml_create_node(parent, name, position, NODE_ELEMENT);
}

XmlNode* xml_append_element(XmlNode* parent, const char16* name) noexcept {
    return xml_create_node(parent, name, POSITION_LAST, NODE_ELEMENT);
}

void xml_set_name(XmlNode* node, const char16* name) noexcept {
    if (!node) return;
    NodeKind kind = node->kind.get();
    if (kind != NODE_ELEMENT && kind != NODE_PI) return;
    if (kind == NODE_ELEMENT && !is_xml_name(name)) return xml_mark_failed(node);
    replace_text(node, &node->name, name);
}

Text16 xml_set_text(XmlNode* node, const char16* text) noexcept {
    if (!node) return nullptr;
    return replace_text(node, &node->text, text);
}

Text16 xml_set_text_borrowing(XmlNode* node, const char16* text) noexcept {
    if (!node) return nullptr;
    XmlDocument* document = slot_document(node);
    // A slot of the document belongs to one cell: lending it out would free
    // it twice.
    if (!text || owned(text) || (document && node_page_of(document, text))) return xml_set_text(node, text);
    release_text(document, node->text.get());
    node->text = const_cast<Text16>(text);
    return node->text.get();
}

int32_t xml_adopt_attributes(XmlNode* node, XmlAttribute* pairs, int16_t count) noexcept {
    if (!node) return 0;
    if (node->kind.get() != NODE_ELEMENT || node->attribute_count.get() != 0 || owned(pairs) ||
        count <= 0) {
        xml_mark_failed(node);
        return 0;
    }
    free_if_owned(node->attributes.get());
    node->attributes = pairs;
    node->attribute_count = count;
    node->spare_pairs = 0;
    // As if the pairs had been added one by one: the last "ID" names the index.
    for (int16_t i = 0; i < count; ++i) {
        Text16 name = pairs[i].name.get();
        if (name && is_id_name(name)) node->id_index = i;
    }
    return count;
}

intptr_t xml_set_attribute(XmlNode* node, const char16* name, const char16* value) noexcept {
    if (!node) return 0;
    if (node->kind.get() != NODE_ELEMENT || !is_xml_name(name)) {
        xml_mark_failed(node);
        return 0;
    }
    XmlAttribute* pairs = node->attributes.get();
    int16_t count = node->attribute_count.get();
    for (int32_t i = 0; i < count; ++i) {
        Text16 pair_name = pairs[i].name.get();
        if (t16_compare(pair_name ? pair_name : u"", name) == 0)
            return reinterpret_cast<intptr_t>(replace_text(node, &pairs[i].value, value));
    }
    if (count == INT16_MAX) {  // the count could not record another pair
        xml_mark_failed(node);
        return 0;
    }
    if (node->spare_pairs.get() > 0) {
        node->spare_pairs = static_cast<int16_t>(node->spare_pairs.get() - 1);
    } else {
        // A failed growth leaves the node exactly as it was.
        uint64_t bytes = sizeof(XmlAttribute) * static_cast<uint64_t>(count + PAIRS_PER_GROWTH);
        XmlAttribute* grown;
        if (!pairs) {
            grown = static_cast<XmlAttribute*>(mem_alloc(bytes));
        } else if (owned(pairs)) {
            grown = static_cast<XmlAttribute*>(mem_resize(pairs, bytes));
        } else {
            grown = static_cast<XmlAttribute*>(mem_alloc(bytes));
            if (grown) mem_copy(grown, pairs, sizeof(XmlAttribute) * static_cast<uint64_t>(count));
        }
        if (!grown) {
            xml_mark_failed(node);
            return 0;
        }
        pairs = grown;
        node->attributes = grown;
        node->spare_pairs = static_cast<int16_t>(PAIRS_PER_GROWTH - 1);
    }
    XmlAttribute* pair = pairs + count;
    pair->name = copy_text(node, name);
    pair->value = copy_text(node, value);
    if (!pair->name.get() || !pair->value.get()) xml_mark_failed(node);
    if (is_id_name(name)) node->id_index = count;
    node->attribute_count = static_cast<int16_t>(count + 1);
    return count + 1;
}

void xml_release_text(XmlNode* node, Text16 text) noexcept {
    if (node) release_text(slot_document(node), text);
}

char16* xml_text_slot(XmlNode* node, uint64_t units) noexcept {
    if (!node || units == 0 || units > UINT64_MAX / 4) return nullptr;
    XmlDocument* document = xml_document(node->document.get());
    const uint64_t bytes = units * sizeof(char16);
    return static_cast<char16*>(document ? take_slot(document, bytes) : mem_alloc_raw(bytes));
}

namespace {

// Takes a node out of its parent's child list; false when it is in none.
bool unlink_links(XmlNode* node) noexcept {
    XmlNode* parent = node->parent.get();
    if (!parent || !is_child_of(node, parent)) return false;
    XmlNode* prev = node->prev.get();
    XmlNode* next = node->next.get();
    if (prev) {
        prev->next = next;
        if (next) next->prev = prev;
    } else {
        parent->first_child = next;
        if (next) next->prev = nullptr;
    }
    if (g_last_appended == node) g_last_appended = nullptr;
    return true;
}

void forget_detached(XmlDocument* document, XmlNode* node) noexcept {
    XmlNode** list = document->detached.get();
    const int32_t count = document->detached_count.get();
    for (int32_t i = 0; i < count; ++i) {
        if (list[i] != node) continue;
        list[i] = list[count - 1];
        document->detached_count = count - 1;
        return;
    }
}

}  // namespace

void xml_unlink_node(XmlNode* node) noexcept {
    if (!node || !unlink_links(node)) return;
    node->state = static_cast<uint16_t>(node->state.get() | NODE_DETACHED);
    XmlDocument* document = xml_document(node->document.get());
    if (!document) return;
    if (document->root_element.get() == node) document->root_element = nullptr;
    remember_detached(document, node);
}

void xml_delete_node(XmlNode* node) noexcept {
    if (!node || node->kind.get() == NODE_ROOT) return;
    XmlDocument* document = xml_document(node->document.get());
    if (!document) return;
    if (xml_is_detached(node))
        forget_detached(document, node);
    else
        unlink_links(node);
    if (document->root_element.get() == node) document->root_element = nullptr;
    // The cache must not name a node of the subtree.
    for (const XmlNode* n = g_last_appended; n; n = xml_is_detached(n) ? nullptr : n->parent.get()) {
        if (n != node) continue;
        g_last_appended = nullptr;
        break;
    }
    free_tree(node, document);
}

int32_t xml_failed(int64_t number) noexcept {
    XmlDocument* document = xml_document(number);
    return document ? document->failed.get() : 1;
}

void xml_mark_failed(XmlNode* node) noexcept {
    if (node) mark(xml_document(node->document.get()));
}

void xml_free_document(int64_t number) noexcept {
    if (!g_documents) return;
    if (number == OBJECT_ANY) {
        registry_free_all(g_documents);
        return;
    }
    XmlDocument* document = xml_document(number);
    if (!document) return;
    if (XML_Parser parser = document->parser.get(); parser && &XML_ParserFree != nullptr)
        XML_ParserFree(parser);
    if (XmlNode* root = document->root.get()) free_tree(root);
    if (XmlNode** detached = document->detached.get()) {
        for (int32_t i = 0; i < document->detached_count.get(); ++i)
            free_tree(detached[i]);
        mem_free(detached);
    }
    for (void* block = document->extra_blocks.get(); block;) {
        void* next = load_unaligned<void*>(block);
        mem_free(block);
        block = next;
    }
    free_pages(document);
    free_node_pages(document);
    g_last_appended = nullptr;
    registry_release(g_documents, number);
}
