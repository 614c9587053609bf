#include "runtime/xml/document.h"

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

// The name "ID" in any case. towlower maps a unit to one unit, so only a
// name of two units can be it, and other names never wait for the
// character classes to be loaded.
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

// An exact-size copy, in a page of the node's document when it has one and
// an owned SizedBlock otherwise; null gives the empty text, failure null.
Text16 copy_text(const XmlNode* node, const char16* text) noexcept {
    if (!text) text = u"";
    XmlDocument* document = node ? xml_document(node->document.get()) : nullptr;
    // Most texts are short: copied straight into the current page while
    // their length is found, in one pass; a text that does not fit there
    // is measured to the end and placed as any other.
    auto* head = document ? static_cast<TextPage*>(document->text_pages.get()) : nullptr;
    uint64_t copied = 0;
    if (head) {
        const uint64_t free_bytes = page_free(head);
        const uint64_t limit = (free_bytes < OWN_PAGE_BYTES ? free_bytes : OWN_PAGE_BYTES) / 2;
        auto* out = reinterpret_cast<char16*>(page_data(head) + head->used + TEXT_PHASE);
        for (; copied < limit; ++copied) {
            out[copied] = text[copied];
            if (text[copied] == 0) {
                head->used += round_up8(2 * (copied + 1));
                return out;
            }
        }
    }
    const uint64_t bytes = 2 * (copied + static_cast<uint64_t>(t16_length(text + copied)) + 1);
    void* copy = document ? page_room(document, bytes) : mem_alloc(bytes);
    if (copy) std::memcpy(copy, text, bytes);
    return static_cast<Text16>(copy);
}

void mark(XmlDocument* document) noexcept {
    if (document) document->failed = 1;
}

// Copies before freeing, so a cell may be set from its own current text.
// A failed copy leaves the cell null and marks the node's document.
Text16 replace_text(XmlNode* node, Packed<Text16>* cell, const char16* text) noexcept {
    Text16 copy = copy_text(node, text);
    free_if_owned(cell->get());
    *cell = copy;
    if (!copy) xml_mark_failed(node);
    return copy;
}

// True when `node` is really in `parent`'s child list. An unlinked node still
// names its old parent and neighbours, but no neighbour points back at it.
bool is_child_of(const XmlNode* node, const XmlNode* parent) noexcept {
    if (node->parent.get() != parent) return false;
    XmlNode* prev = node->prev.get();
    return prev ? prev->next.get() == node : parent->first_child.get() == node;
}

XmlNode* last_child(XmlNode* parent) noexcept {
    XmlNode* last = g_last_appended;
    for (int level = 0; last && level < CACHE_CLIMB_LEVELS; ++level, last = last->parent.get()) {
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
    XmlNode* first = parent->first_child.get();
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
    if (!node->next.get()) g_last_appended = node;
}

void free_node(XmlNode* node) noexcept {
    free_if_owned(node->name.get());
    free_if_owned(node->text.get());
    if (XmlAttribute* pairs = node->attributes.get()) {
        for (int32_t i = 0; i < node->attribute_count.get(); ++i) {
            free_if_owned(pairs[i].name.get());
            free_if_owned(pairs[i].value.get());
        }
        free_if_owned(pairs);
    }
    pool_give(g_nodes, node);
}

// Post-order without recursion: descend by first_child (cutting the link so
// a node reads as a leaf once its children are gone), then free and move to
// the next sibling or back up to the parent.
void free_tree(XmlNode* top) noexcept {
    XmlNode* node = top;
    for (;;) {
        if (XmlNode* child = node->first_child.get()) {
            node->first_child = nullptr;
            node = child;
            continue;
        }
        XmlNode* next = node->next.get();
        XmlNode* parent = node->parent.get();
        free_node(node);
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

}  // namespace

XmlNode* xml_create_node(XmlNode* parent, const char16* name, NodePosition position,
                         NodeKind kind) noexcept {
    XmlNode* node = new_linked_node(parent, position, kind);
    xml_set_name(node, name);
    return node;
}

void* xml_page_room(XmlDocument* document, uint64_t bytes) noexcept {
    return document ? page_room(document, bytes) : nullptr;
}

XmlNode* xml_create_node_borrowing(XmlNode* parent, const char16* name, NodePosition position,
                                   NodeKind kind) noexcept {
    if (!name || owned(name)) return xml_create_node(parent, name, position, kind);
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
    replace_text(node, &node->name, name);
}

Text16 xml_set_text(XmlNode* node, const char16* text) noexcept {
    if (!node) return nullptr;
    return replace_text(node, &node->text, text);
}

Text16 xml_set_text_borrowing(XmlNode* node, const char16* text) noexcept {
    if (!node) return nullptr;
    if (!text || owned(text)) return xml_set_text(node, text);
    free_if_owned(node->text.get());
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
    if (node->kind.get() != NODE_ELEMENT) {
        xml_mark_failed(node);
        return 0;
    }
    if (!name) name = u"";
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

void xml_unlink_node(XmlNode* node) noexcept {
    if (!node) return;
    XmlNode* parent = node->parent.get();
    if (!parent || !is_child_of(node, parent)) return;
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
    XmlDocument* document = xml_document(node->document.get());
    if (!document) return;
    if (document->root_element.get() == node) document->root_element = nullptr;
    remember_detached(document, node);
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
    g_last_appended = nullptr;
    registry_release(g_documents, number);
}
