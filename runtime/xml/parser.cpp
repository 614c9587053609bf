#include "runtime/xml/parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/char_class.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/registry.h"

namespace {

// ---- the position table -------------------------------------------------
//
// One SizedBlock in the document's extra_blocks chain:
//     [ next block ][ PLACES_MAGIC ][ count ][ NodePlace ... ][ mask ][ slots ]
// Entries stay in the order the parser made the nodes; once parsing ends
// an index by node address (open addressing, each slot an entry's number
// plus one, 0 empty, at most three in four used) follows them, so a lookup
// is a probe or two and nothing is sorted.

constexpr uint64_t PLACES_MAGIC = 0x5845'4C50'4F53'0001;  // tags the block among others

struct NodePlace {
    const XmlNode* node;
    int64_t line, column;
    int64_t text_line, text_column;  // 0: no non-blank text
};

struct PlaceTable {
    // Must stay the first member: find_place steps along the chain by loading a pointer from the
    // start of each block, whatever kind of block it is.
    void* next;
    uint64_t magic;
    int64_t count;
    // Declared with one element but as long as the block allows; sizes are computed as
    // PLACE_TABLE_HEAD plus a number of entries, never with sizeof(PlaceTable).
    NodePlace entries[1];
};
constexpr uint64_t PLACE_TABLE_HEAD = offsetof(PlaceTable, entries);
static_assert(PLACE_TABLE_HEAD == 24 && sizeof(NodePlace) == 40);

uint64_t place_hash(const XmlNode* node) noexcept {
    // The low three address bits are dropped first, and the shift after the multiplication
    // discards the 20 weakest bits of the product. Both the build and the lookup mask this result,
    // so they must keep using the same function.
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node)) >> 3) * 0x9E37'79B9'7F4A'7C15ull >> 20;
}

const NodePlace* find_place(const XmlNode* node) noexcept {
    if (!node) return nullptr;
    XmlDocument* document = xml_document(node->document.get());
    if (!document) return nullptr;
    for (void* block = document->extra_blocks.get(); block; block = load_unaligned<void*>(block)) {
        // Blocks of other kinds share the chain and may be shorter than a table's head, so the
        // length is checked before the magic is read.
        if (mem_length(block) < PLACE_TABLE_HEAD) continue;
        auto* table = static_cast<const PlaceTable*>(block);
        if (table->magic != PLACES_MAGIC) continue;
        // The index has no pointer of its own; it is found from the count, which therefore must
        // not change once the index is built.
        const auto* index = reinterpret_cast<const unsigned char*>(table->entries + table->count);
        const uint64_t mask = load_unaligned<uint64_t>(index);
        const auto* slots = reinterpret_cast<const uint32_t*>(index + 8);
        // Linear probing that stops at the first empty slot. It ends even for an unknown node
        // because index_places leaves at least a quarter of the slots empty.
        for (uint64_t at = place_hash(node) & mask; slots[at] != 0; at = (at + 1) & mask)
            if (table->entries[slots[at] - 1].node == node) return &table->entries[slots[at] - 1];
    }
    return nullptr;
}

// ---- building the tree ----------------------------------------------------

struct Frame {
    XmlNode* node;
    // Index into Parse::text and not a pointer, since the buffer may move when it grows.
    int64_t text_start;  // where its text begins in the shared text buffer
    int64_t placed;      // units of its text that stand before its last child
    int64_t place;       // its entry in the position table, -1 for the root
};

// Grows a plain heap array to hold `need` items of `size` bytes; false when
// it cannot.
bool reserve(void** array, int64_t* capacity, int64_t need, uint64_t size) noexcept {
    if (need <= *capacity) return true;
    // Doubling keeps repeated appends linear overall, and a larger need wins: with capacity 16, a
    // need of 17 gives 32 and a need of 100 gives 100.
    int64_t grown = std::max<int64_t>(need, *capacity < 16 ? 16 : *capacity * 2);
    void* block = heap_resize(*array, static_cast<uint64_t>(grown) * size);
    // On failure the old array and its capacity are untouched, so it is still valid and ~Parse
    // frees it.
    if (!block) return false;
    *array = block;
    *capacity = grown;
    return true;
}

struct Parse {
    XmlReader reader;  // its parser goes with the document
    XmlDocument* document = nullptr;
    int64_t number = 0;

    Frame* frames = nullptr;
    int64_t depth = 0, frame_capacity = 0;
    // The texts of all open nodes, each after its parent's (a stack).
    char16* text = nullptr;
    int64_t text_length = 0, text_capacity = 0;
    // A terminated copy of a name or value from expat.
    char16* scratch = nullptr;
    int64_t scratch_capacity = 0;
    // The table's SizedBlock (PlaceTable), linked to the document at the end.
    PlaceTable* places = nullptr;
    int64_t place_capacity = 0;

    bool after_cr = false;  // the last whitespace outside the root ended in CR

    // Runs on success and failure alike. The position table is freed here only if finish has not
    // handed it over; the document and the parser are not released here.
    ~Parse() {
        heap_free(frames);
        heap_free(text);
        heap_free(scratch);
        mem_free(places);
    }

    void fail(int32_t code) noexcept { xml_reader_fail(&reader, code); }
    bool failed() const noexcept { return reader.error != 0; }

    const char16* copy(const char16* s, int64_t n) noexcept {
        if (!reserve(reinterpret_cast<void**>(&scratch), &scratch_capacity, n + 1, sizeof(char16)))
            return nullptr;
        std::memcpy(scratch, s, static_cast<uint64_t>(n) * sizeof(char16));
        scratch[n] = 0;
        return scratch;
    }
    const char16* copy(const char16* s) noexcept {
        int64_t n = 0;
        while (s[n]) ++n;
        return copy(s, n);
    }

    bool append_text(const char16* s, int64_t n) noexcept {
        if (!reserve(reinterpret_cast<void**>(&text), &text_capacity, text_length + n + 1,
                     sizeof(char16)))
            return false;
        std::memcpy(text + text_length, s, static_cast<uint64_t>(n) * sizeof(char16));
        text_length += n;
        return true;
    }

    // Gives the top node the text gathered for it and drops that text.
    bool close_text(Frame& frame) noexcept {
        bool ok = true;
        // A node that gathered nothing is given no text at all. Otherwise its text is the tail of
        // the buffer: with "ab" from the parent and "xyz" from the child, text_start is 2, the
        // child gets "xyz" and the length falls back to 2, so the parent continues after "ab".
        if (text_length > frame.text_start) {
            text[text_length] = 0;
            ok = xml_set_text(frame.node, text + frame.text_start) != nullptr;
        }
        text_length = frame.text_start;
        return ok;
    }

    int64_t add_place() noexcept {
        int64_t count = places ? places->count : 0;
        if (count == place_capacity) {
            int64_t grown = place_capacity < 64 ? 64 : place_capacity * 2;
            void* block = places ? mem_resize(places, PLACE_TABLE_HEAD + grown * sizeof(NodePlace))
                                 : mem_alloc(PLACE_TABLE_HEAD + grown * sizeof(NodePlace));
            if (!block) return -1;
            places = static_cast<PlaceTable*>(block);
            place_capacity = grown;
        }
        NodePlace& p = places->entries[count];
        xml_reader_place(&reader, &p.line, &p.column);
        p.text_line = p.text_column = 0;
        places->count = count + 1;
        return count;
    }

    // A new last child of the top node, standing after the text gathered so
    // far; null after a failure (already reported).
    XmlNode* add_child(NodeKind kind, const char16* name) noexcept {
        if (failed()) return nullptr;
        after_cr = false;
        const char16* name16 = nullptr;
        if (name && !(name16 = copy(name))) return fail(XML_ERROR_NO_MEMORY), nullptr;
        int64_t place = add_place();
        if (place < 0) return fail(XML_ERROR_NO_MEMORY), nullptr;
        Frame& parent = frames[depth - 1];
        int64_t gathered = text_length - parent.text_start;
        int64_t offset = gathered - parent.placed;
        if (offset > INT32_MAX) return fail(XML_PARSE_TOO_LARGE), nullptr;
        XmlNode* node = xml_create_node_named(parent.node, name16, POSITION_LAST, kind);
        if (!node || (name && !node->name.get())) return fail(XML_ERROR_NO_MEMORY), nullptr;
        node->offset = static_cast<int32_t>(offset);
        parent.placed = gathered;
        places->entries[place].node = node;
        return node;
    }

    bool push(XmlNode* node, int64_t place) noexcept {
        if (!reserve(reinterpret_cast<void**>(&frames), &frame_capacity, depth + 1, sizeof(Frame)))
            return fail(XML_ERROR_NO_MEMORY), false;
        // The new node's text starts at the present end of the buffer, on top of what its
        // ancestors have gathered.
        frames[depth++] = Frame{node, text_length, 0, place};
        return true;
    }

    void pop() noexcept {
        if (failed() || depth <= 1) return;
        if (!close_text(frames[--depth])) fail(XML_ERROR_NO_MEMORY);
    }
};

Parse& state(void* user) { return *static_cast<Parse*>(user); }

// A terminated copy of `s` in the document's text pages, or null.
char16* page_copy(XmlDocument* document, const char16* s) noexcept {
    uint64_t length = 0;
    while (s[length]) ++length;
    auto* copy = static_cast<char16*>(xml_page_room(document, (length + 1) * sizeof(char16)));
    if (copy) {
        std::memcpy(copy, s, length * sizeof(char16));
        copy[length] = 0;
    }
    return copy;
}

void on_start(void* user, const char16* name, const char16* const* attributes, int32_t count) noexcept {
    Parse& p = state(user);
    XmlNode* node = p.add_child(NODE_ELEMENT, name);
    if (!node) return;
    // expat has refused duplicate names, so the pairs go to the node in one
    // array from the document's pages: no search and no growth per pair.
    if (count > 0) {
        auto* pairs = static_cast<XmlAttribute*>(
            xml_page_room(p.document, static_cast<uint64_t>(count) * sizeof(XmlAttribute)));
        if (!pairs) return p.fail(XML_ERROR_NO_MEMORY);
        for (int32_t i = 0; i < count; ++i) {
            char16* name16 = page_copy(p.document, attributes[2 * i]);
            char16* value16 = page_copy(p.document, attributes[2 * i + 1]);
            if (!name16 || !value16) return p.fail(XML_ERROR_NO_MEMORY);
            pairs[i].name = name16;
            pairs[i].value = value16;
        }
        if (xml_adopt_attributes(node, pairs, static_cast<int16_t>(count)) != count)
            return p.fail(XML_ERROR_NO_MEMORY);
    }
    p.push(node, p.places->count - 1);
}

void on_end(void* user) noexcept { state(user).pop(); }

void on_text(void* user, const char16* s, int32_t length) noexcept {
    Parse& p = state(user);
    if (p.failed()) return;
    Frame& top = p.frames[p.depth - 1];
    if (top.place >= 0 && top.node->kind.get() == NODE_ELEMENT) {
        NodePlace& place = p.places->entries[top.place];
        if (place.text_line == 0)
            xml_reader_text_start(&p.reader, s, length, &place.text_line, &place.text_column);
    }
    if (!p.append_text(s, length)) p.fail(XML_ERROR_NO_MEMORY);
}

// Outside the root element only whitespace reaches here (and the pieces of
// a DOCTYPE, which are dropped). It comes as it stands in the file, so line
// breaks are normalised here as expat does for text: CR LF and a lone CR
// become LF.
void on_other(void* user, const char16* s, int32_t length) noexcept {
    Parse& p = state(user);
    if (p.failed() || p.depth != 1) return;
    for (int i = 0; i < length; ++i)
        if (!is_xml_space(s[i])) return;
    for (int i = 0; i < length; ++i) {
        char16 u = s[i];
        if (u == u'\n' && p.after_cr) {
            p.after_cr = false;
            continue;
        }
        p.after_cr = u == u'\r';
        if (p.after_cr) u = u'\n';
        if (!p.append_text(&u, 1)) return p.fail(XML_ERROR_NO_MEMORY);
    }
}

void on_comment(void* user, const char16* data) noexcept {
    Parse& p = state(user);
    XmlNode* node = p.add_child(NODE_COMMENT, nullptr);
    if (!node) return;
    const char16* text = p.copy(data);
    if (!text || (*text && !xml_set_text(node, text))) p.fail(XML_ERROR_NO_MEMORY);
}

void on_instruction(void* user, const char16* target, const char16* data) noexcept {
    Parse& p = state(user);
    XmlNode* node = p.add_child(NODE_PI, target);
    if (!node) return;
    const char16* text = p.copy(data);
    if (!text || (*text && !xml_set_text(node, text))) p.fail(XML_ERROR_NO_MEMORY);
}

void on_cdata_start(void* user) noexcept {
    Parse& p = state(user);
    if (XmlNode* node = p.add_child(NODE_CDATA, nullptr)) p.push(node, p.places->count - 1);
}

void on_cdata_end(void* user) noexcept { state(user).pop(); }

void on_declaration(void* user, int32_t standalone) noexcept {
    state(user).document->standalone = standalone;
}

const XmlEvents tree_events{on_start, on_text, on_cdata_start, on_cdata_end, on_end,
                            on_comment, on_instruction, on_declaration, on_other};

// Starts a document and its reader for text whose first bytes are these.
bool begin(Parse& p, int64_t number, const unsigned char* first, int64_t size,
           XmlParseError* error) noexcept {
    XmlDocument* document = xml_create_document(number);
    if (!document) {
        xml_set_parse_error(error, XML_ERROR_NO_MEMORY, 0, 0);
        return false;
    }
    p.document = document;
    p.number = number == OBJECT_ANY ? document->root.get()->document.get() : number;
    if (!xml_reader_open(&p.reader, first, size, &tree_events, &p) || !p.push(document->root.get(), -1)) {
        xml_reader_close(&p.reader);
        xml_free_document(p.number);
        xml_set_parse_error(error, XML_ERROR_NO_MEMORY, 0, 0);
        return false;
    }
    document->parser = p.reader.parser;
    return true;
}

// Feeds bytes (the last piece when `final`); false after an error, which
// frees the document.
bool feed(Parse& p, const char* bytes, int64_t size, bool final, XmlParseError* error) noexcept {
    if (xml_reader_feed(&p.reader, bytes, size, final, error)) return true;
    xml_free_document(p.number);
    p.document = nullptr;
    return false;
}

// The position table's index behind its entries: XML_ERROR_NONE, or why
// not (the table is then as it was).
int32_t index_places(Parse& p) noexcept {
    const int64_t count = p.places->count;
    // Slots store the entry number plus one in 32 bits, so the largest count accepted still fits.
    if (count >= int64_t{UINT32_MAX}) return XML_PARSE_TOO_LARGE;
    // A power of two, so that slots - 1 serves as the mask. Three entries fit in 4 slots exactly
    // at the limit; four need 8, and 100 need 256.
    uint64_t slots = 4;
    while (slots * 3 < static_cast<uint64_t>(count) * 4) slots *= 2;
    const uint64_t head = PLACE_TABLE_HEAD + static_cast<uint64_t>(count) * sizeof(NodePlace);
    // One resize drops the unused entries and makes room for the mask and slots directly behind
    // the last used one.
    void* block = mem_resize(p.places, head + 8 + slots * sizeof(uint32_t));
    if (!block) return XML_ERROR_NO_MEMORY;
    p.places = static_cast<PlaceTable*>(block);
    p.place_capacity = count;
    unsigned char* index = static_cast<unsigned char*>(block) + head;
    store_unaligned<uint64_t>(index, slots - 1);
    auto* slot = reinterpret_cast<uint32_t*>(index + 8);
    std::memset(slot, 0, slots * sizeof(uint32_t));
    // Every slot was cleared first, and entries that collide take the next free slot, wrapping at
    // the end, just as find_place searches.
    for (int64_t i = 0; i < count; ++i) {
        uint64_t at = place_hash(p.places->entries[i].node) & (slots - 1);
        while (slot[at] != 0) at = (at + 1) & (slots - 1);
        slot[at] = static_cast<uint32_t>(i + 1);
    }
    return XML_ERROR_NONE;
}

// The root's own text, then the position table indexed and handed to the
// document.
XmlDocument* finish(Parse& p, XmlParseError* error) noexcept {
    int32_t code = p.close_text(p.frames[0]) ? XML_ERROR_NONE : XML_ERROR_NO_MEMORY;
    if (code == XML_ERROR_NONE && p.places) code = index_places(p);
    if (code != XML_ERROR_NONE) {
        xml_free_document(p.number);
        xml_set_parse_error(error, code, 0, 0);
        return nullptr;
    }
    if (p.places) {
        p.places->magic = PLACES_MAGIC;
        p.places->next = p.document->extra_blocks.get();
        p.document->extra_blocks = static_cast<void*>(p.places);
        p.places = nullptr;
    }
    xml_set_parse_error(error, XML_ERROR_NONE, 0, 0);
    return p.document;
}

}  // namespace

XmlDocument* xml_parse(int64_t number, const void* bytes, int64_t size,
                       XmlParseError* error) noexcept {
    // Null or a negative size is treated as empty input, which expat then rejects with an ordinary
    // parse error.
    if (!bytes || size < 0) size = 0;
    const char* text = bytes ? static_cast<const char*>(bytes) : "";
    Parse p;
    if (!begin(p, number, reinterpret_cast<const unsigned char*>(text), size, error)) return nullptr;
    if (!feed(p, text, size, true, error)) return nullptr;
    return finish(p, error);
}

XmlDocument* xml_parse_file(int64_t number, const char* path, XmlParseError* error) noexcept {
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        int code = path ? errno : EINVAL;
        xml_set_parse_error(error, XML_PARSE_IO, 0, 0, code);
        return nullptr;
    }
    constexpr int64_t CHUNK = 65536;
    char* buffer = static_cast<char*>(heap_alloc(CHUNK));
    if (!buffer) {
        std::fclose(file);
        xml_set_parse_error(error, XML_ERROR_NO_MEMORY, 0, 0);
        return nullptr;
    }
    XmlDocument* result = nullptr;
    {
        Parse p;
        bool started = false, ok = true;
        for (;;) {
            int64_t n = static_cast<int64_t>(std::fread(buffer, 1, CHUNK, file));
            if (std::ferror(file)) {
                int code = errno;
                if (started) xml_free_document(p.number);
                xml_set_parse_error(error, XML_PARSE_IO, 0, 0, code);
                ok = false;
                break;
            }
            bool final = n < CHUNK && std::feof(file);
            if (!started) {
                if (!begin(p, number, reinterpret_cast<unsigned char*>(buffer), n, error)) {
                    ok = false;
                    break;
                }
                started = true;
            }
            if (!feed(p, buffer, n, final, error)) {
                ok = false;
                break;
            }
            if (final) break;
        }
        if (ok) result = finish(p, error);
    }
    heap_free(buffer);
    std::fclose(file);
    return result;
}

int32_t xml_node_position(const XmlNode* node, int64_t* line, int64_t* column) noexcept {
    // Nodes that did not come from the parser have no entry; they give 0 for both values and a
    // return of 0. Either output may be null.
    const NodePlace* place = find_place(node);
    if (line) *line = place ? place->line : 0;
    if (column) *column = place ? place->column : 0;
    return place != nullptr;
}

int32_t xml_text_position(const XmlNode* node, int64_t* line, int64_t* column) noexcept {
    const NodePlace* place = find_place(node);
    // Having an entry is not enough: elements without non-blank text of their own, and nodes of
    // other kinds, keep text_line at 0 and are reported as not found.
    bool found = place && place->text_line > 0;
    if (line) *line = found ? place->text_line : 0;
    if (column) *column = found ? place->text_column : 0;
    return found;
}
