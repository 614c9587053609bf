#include "runtime/xml/parser.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/objects/registry.h"

static_assert(sizeof(XML_Char) == sizeof(char16), "expat must be built with 16-bit characters");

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
    void* next;
    uint64_t magic;
    int64_t count;
    NodePlace entries[1];
};
constexpr uint64_t PLACE_TABLE_HEAD = offsetof(PlaceTable, entries);
static_assert(PLACE_TABLE_HEAD == 24 && sizeof(NodePlace) == 40);

uint64_t place_hash(const XmlNode* node) noexcept {
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node)) >> 3) * 0x9E37'79B9'7F4A'7C15ull >> 20;
}

const NodePlace* find_place(const XmlNode* node) noexcept {
    if (!node) return nullptr;
    XmlDocument* document = xml_document(node->document.get());
    if (!document) return nullptr;
    for (void* block = document->extra_blocks.get(); block; block = load_unaligned<void*>(block)) {
        if (mem_length(block) < PLACE_TABLE_HEAD) continue;
        auto* table = static_cast<const PlaceTable*>(block);
        if (table->magic != PLACES_MAGIC) continue;
        const auto* index = reinterpret_cast<const unsigned char*>(table->entries + table->count);
        const uint64_t mask = load_unaligned<uint64_t>(index);
        const auto* slots = reinterpret_cast<const uint32_t*>(index + 8);
        for (uint64_t at = place_hash(node) & mask; slots[at] != 0; at = (at + 1) & mask)
            if (table->entries[slots[at] - 1].node == node) return &table->entries[slots[at] - 1];
    }
    return nullptr;
}

// ---- expat's heap goes through the runtime's -----------------------------

void* parser_malloc(size_t n) { return heap_alloc(n); }
void* parser_realloc(void* p, size_t n) { return heap_resize(p, n); }
void parser_free(void* p) { heap_free(p); }
const XML_Memory_Handling_Suite parser_memory{parser_malloc, parser_realloc, parser_free};

// ---- building the tree ----------------------------------------------------

struct Frame {
    XmlNode* node;
    int64_t text_start;  // where its text begins in the shared text buffer
    int64_t placed;      // units of its text that stand before its last child
    int64_t place;       // its entry in the position table, -1 for the root
};

bool is_blank(uint32_t u) { return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n'; }

// Grows a plain heap array to hold `need` items of `size` bytes; false when
// it cannot.
bool reserve(void** array, int64_t* capacity, int64_t need, uint64_t size) noexcept {
    if (need <= *capacity) return true;
    int64_t grown = std::max<int64_t>(need, *capacity < 16 ? 16 : *capacity * 2);
    void* block = heap_resize(*array, static_cast<uint64_t>(grown) * size);
    if (!block) return false;
    *array = block;
    *capacity = grown;
    return true;
}

struct Parse {
    XML_Parser parser = nullptr;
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

    int32_t error = 0;  // ours, when a handler stopped the parser
    int64_t error_line = 0, error_column = 0;
    int32_t in_doctype = 0;
    bool after_cr = false;  // the last whitespace outside the root ended in CR

    ~Parse() {
        heap_free(frames);
        heap_free(text);
        heap_free(scratch);
        mem_free(places);
    }

    void fail(int32_t code) noexcept {
        if (error) return;
        error = code;
        error_line = static_cast<int64_t>(XML_GetCurrentLineNumber(parser));
        error_column = static_cast<int64_t>(XML_GetCurrentColumnNumber(parser)) + 1;
        XML_StopParser(parser, XML_FALSE);
    }

    const char16* copy(const XML_Char* s, int64_t n) noexcept {
        if (!reserve(reinterpret_cast<void**>(&scratch), &scratch_capacity, n + 1, sizeof(char16)))
            return nullptr;
        std::memcpy(scratch, s, static_cast<uint64_t>(n) * sizeof(char16));
        scratch[n] = 0;
        return scratch;
    }
    const char16* copy(const XML_Char* s) noexcept {
        int64_t n = 0;
        while (s[n]) ++n;
        return copy(s, n);
    }

    bool append_text(const XML_Char* s, int64_t n) noexcept {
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
        p.line = static_cast<int64_t>(XML_GetCurrentLineNumber(parser));
        p.column = static_cast<int64_t>(XML_GetCurrentColumnNumber(parser)) + 1;
        p.text_line = p.text_column = 0;
        places->count = count + 1;
        return count;
    }

    // A new last child of the top node, standing after the text gathered so
    // far; null after a failure (already reported).
    XmlNode* add_child(NodeKind kind, const XML_Char* name) noexcept {
        if (error) return nullptr;
        after_cr = false;
        const char16* name16 = nullptr;
        if (name && !(name16 = copy(name))) return fail(XML_ERROR_NO_MEMORY), nullptr;
        int64_t place = add_place();
        if (place < 0) return fail(XML_ERROR_NO_MEMORY), nullptr;
        Frame& parent = frames[depth - 1];
        int64_t gathered = text_length - parent.text_start;
        int64_t offset = gathered - parent.placed;
        if (offset > INT32_MAX) return fail(XML_PARSE_TOO_LARGE), nullptr;
        XmlNode* node = xml_create_node(parent.node, name16, POSITION_LAST, kind);
        if (!node || (name && !node->name.get())) return fail(XML_ERROR_NO_MEMORY), nullptr;
        node->offset = static_cast<int32_t>(offset);
        parent.placed = gathered;
        places->entries[place].node = node;
        return node;
    }

    bool push(XmlNode* node, int64_t place) noexcept {
        if (!reserve(reinterpret_cast<void**>(&frames), &frame_capacity, depth + 1, sizeof(Frame)))
            return fail(XML_ERROR_NO_MEMORY), false;
        frames[depth++] = Frame{node, text_length, 0, place};
        return true;
    }

    void pop() noexcept {
        if (error || depth <= 1) return;
        if (!close_text(frames[--depth])) fail(XML_ERROR_NO_MEMORY);
    }
};

Parse& state(void* user) { return *static_cast<Parse*>(user); }

// A terminated copy of `s` in the document's text pages, or null.
char16* page_copy(XmlDocument* document, const XML_Char* s) noexcept {
    uint64_t length = 0;
    while (s[length]) ++length;
    auto* copy = static_cast<char16*>(xml_page_room(document, (length + 1) * sizeof(char16)));
    if (copy) {
        std::memcpy(copy, s, length * sizeof(char16));
        copy[length] = 0;
    }
    return copy;
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    Parse& p = state(user);
    XmlNode* node = p.add_child(NODE_ELEMENT, name);
    if (!node) return;
    // expat has refused duplicate names, so the pairs go to the node in one
    // array from the document's pages: no search and no growth per pair.
    int64_t count = 0;
    while (attributes[2 * count]) ++count;
    if (count > INT16_MAX) return p.fail(XML_PARSE_TOO_LARGE);
    if (count > 0) {
        auto* pairs = static_cast<XmlAttribute*>(
            xml_page_room(p.document, static_cast<uint64_t>(count) * sizeof(XmlAttribute)));
        if (!pairs) return p.fail(XML_ERROR_NO_MEMORY);
        for (int64_t i = 0; i < count; ++i) {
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

void XMLCALL on_end(void* user, const XML_Char*) { state(user).pop(); }

void XMLCALL on_text(void* user, const XML_Char* s, int length) {
    Parse& p = state(user);
    if (p.error) return;
    Frame& top = p.frames[p.depth - 1];
    if (top.place >= 0 && top.node->kind.get() == NODE_ELEMENT) {
        NodePlace& place = p.places->entries[top.place];
        if (place.text_line == 0)
            xml_text_start(p.parser, s, length, &place.text_line, &place.text_column);
    }
    if (!p.append_text(s, length)) p.fail(XML_ERROR_NO_MEMORY);
}

// Outside the root element only whitespace reaches here (and the pieces of
// a DOCTYPE, which are dropped). It comes as it stands in the file, so line
// breaks are normalised here as expat does for text: CR LF and a lone CR
// become LF.
void XMLCALL on_other(void* user, const XML_Char* s, int length) {
    Parse& p = state(user);
    if (p.error || p.depth != 1 || p.in_doctype) return;
    for (int i = 0; i < length; ++i)
        if (!is_blank(s[i])) return;
    for (int i = 0; i < length; ++i) {
        XML_Char u = s[i];
        if (u == u'\n' && p.after_cr) {
            p.after_cr = false;
            continue;
        }
        p.after_cr = u == u'\r';
        if (p.after_cr) u = u'\n';
        if (!p.append_text(&u, 1)) return p.fail(XML_ERROR_NO_MEMORY);
    }
}

void XMLCALL on_comment(void* user, const XML_Char* data) {
    Parse& p = state(user);
    XmlNode* node = p.add_child(NODE_COMMENT, nullptr);
    if (!node) return;
    const char16* text = p.copy(data);
    if (!text || (*text && !xml_set_text(node, text))) p.fail(XML_ERROR_NO_MEMORY);
}

void XMLCALL on_pi(void* user, const XML_Char* target, const XML_Char* data) {
    Parse& p = state(user);
    XmlNode* node = p.add_child(NODE_PI, target);
    if (!node) return;
    const char16* text = p.copy(data);
    if (!text || (*text && !xml_set_text(node, text))) p.fail(XML_ERROR_NO_MEMORY);
}

void XMLCALL on_cdata_start(void* user) {
    Parse& p = state(user);
    if (XmlNode* node = p.add_child(NODE_CDATA, nullptr)) p.push(node, p.places->count - 1);
}

void XMLCALL on_cdata_end(void* user) { state(user).pop(); }

void XMLCALL on_declaration(void* user, const XML_Char*, const XML_Char*, int standalone) {
    state(user).document->standalone = standalone;
}

void XMLCALL on_doctype_start(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    state(user).in_doctype = 1;
}

void XMLCALL on_doctype_end(void* user) { state(user).in_doctype = 0; }

// Reached for a reference to an entity that was not declared where expat
// could not tell (a DTD it did not read).
void XMLCALL on_skipped_entity(void* user, const XML_Char*, int) {
    state(user).fail(XML_ERROR_UNDEFINED_ENTITY);
}

void set_error(XmlParseError* error, int32_t code, int64_t line, int64_t column,
               const char* message, int32_t sys_errno = 0) noexcept {
    if (!error) return;
    error->code = code;
    error->sys_errno = sys_errno;
    error->line = line;
    error->column = column;
    error->message = message;
}

const char* own_message(int32_t code) noexcept {
    if (code == XML_PARSE_TOO_LARGE) return "element too large for the document model";
    const XML_LChar* text = XML_ErrorString(static_cast<XML_Error>(code));
    return text ? text : "unknown error";
}

// Starts a document and its parser for text whose first bytes are these.
bool begin(Parse& p, int64_t number, const unsigned char* first, int64_t size,
           XmlParseError* error) noexcept {
    XmlDocument* document = xml_create_document(number);
    if (!document) {
        set_error(error, XML_ERROR_NO_MEMORY, 0, 0, own_message(XML_ERROR_NO_MEMORY));
        return false;
    }
    p.document = document;
    p.number = number == OBJECT_ANY ? document->root.get()->document.get() : number;
    p.parser = xml_parser_for(first, size);
    if (!p.parser || !p.push(document->root.get(), -1)) {
        if (p.parser) XML_ParserFree(p.parser);
        xml_free_document(p.number);
        set_error(error, XML_ERROR_NO_MEMORY, 0, 0, own_message(XML_ERROR_NO_MEMORY));
        return false;
    }
    document->parser = p.parser;
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, on_start, on_end);
    XML_SetCharacterDataHandler(p.parser, on_text);
    XML_SetCommentHandler(p.parser, on_comment);
    XML_SetProcessingInstructionHandler(p.parser, on_pi);
    XML_SetCdataSectionHandler(p.parser, on_cdata_start, on_cdata_end);
    XML_SetXmlDeclHandler(p.parser, on_declaration);
    XML_SetDoctypeDeclHandler(p.parser, on_doctype_start, on_doctype_end);
    XML_SetSkippedEntityHandler(p.parser, on_skipped_entity);
    XML_SetDefaultHandlerExpand(p.parser, on_other);
    return true;
}

// Feeds bytes (the last piece when `final`); false after an error, which
// frees the document.
bool feed(Parse& p, const char* bytes, int64_t size, bool final, XmlParseError* error) noexcept {
    constexpr int64_t PIECE = int64_t{1} << 30;  // expat takes an int length
    do {
        int64_t n = std::min(size, PIECE);
        bool last = final && n == size;
        if (XML_Parse(p.parser, bytes, static_cast<int>(n), last) == XML_STATUS_ERROR || p.error) {
            if (p.error) {
                set_error(error, p.error, p.error_line, p.error_column, own_message(p.error));
            } else {
                XML_Error code = XML_GetErrorCode(p.parser);
                set_error(error, code, static_cast<int64_t>(XML_GetCurrentLineNumber(p.parser)),
                          static_cast<int64_t>(XML_GetCurrentColumnNumber(p.parser)) + 1,
                          own_message(code));
            }
            xml_free_document(p.number);
            p.document = nullptr;
            return false;
        }
        bytes += n;
        size -= n;
    } while (size > 0);
    return true;
}

// The position table's index behind its entries: XML_ERROR_NONE, or why
// not (the table is then as it was).
int32_t index_places(Parse& p) noexcept {
    const int64_t count = p.places->count;
    if (count >= int64_t{UINT32_MAX}) return XML_PARSE_TOO_LARGE;
    uint64_t slots = 4;
    while (slots * 3 < static_cast<uint64_t>(count) * 4) slots *= 2;
    const uint64_t head = PLACE_TABLE_HEAD + static_cast<uint64_t>(count) * sizeof(NodePlace);
    void* block = mem_resize(p.places, head + 8 + slots * sizeof(uint32_t));
    if (!block) return XML_ERROR_NO_MEMORY;
    p.places = static_cast<PlaceTable*>(block);
    p.place_capacity = count;
    unsigned char* index = static_cast<unsigned char*>(block) + head;
    store_unaligned<uint64_t>(index, slots - 1);
    auto* slot = reinterpret_cast<uint32_t*>(index + 8);
    std::memset(slot, 0, slots * sizeof(uint32_t));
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
        set_error(error, code, 0, 0, own_message(code));
        return nullptr;
    }
    if (p.places) {
        p.places->magic = PLACES_MAGIC;
        p.places->next = p.document->extra_blocks.get();
        p.document->extra_blocks = static_cast<void*>(p.places);
        p.places = nullptr;
    }
    set_error(error, XML_ERROR_NONE, 0, 0, own_message(XML_ERROR_NONE));
    return p.document;
}

bool ascii_prefix_nocase(const unsigned char* at, const unsigned char* end, const char* word) {
    for (; *word; ++word, ++at) {
        if (at == end) return false;
        unsigned char c = *at;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(*word)) return false;
    }
    return true;
}

// ---- single-byte encodings --------------------------------------------------
//
// Encodings expat does not know itself reach this handler with their
// declared name. One that the platform's iconv converts byte by byte (the
// windows code pages, the ISO-8859 parts under all their aliases) becomes
// expat's 256-entry table, built here: each byte converted alone, -1 for a
// byte it does not define. An encoding in which some byte only begins a
// character (Shift_JIS, EUC, GB18030, the stateful ISO-2022 and UTF-7) is
// refused, and so is one that moves the ASCII characters XML is made of
// (EBCDIC): expat checks the table and reports "unknown encoding".

bool single_byte_table(const char* name, int* map) noexcept {
    iconv_t convert = iconv_open("UTF-32LE", name);
    if (convert == reinterpret_cast<iconv_t>(-1)) return false;
    bool single = true;
    for (int byte = 0; byte < 256 && single; ++byte) {
        iconv(convert, nullptr, nullptr, nullptr, nullptr);  // the initial state for each byte
        char in = static_cast<char>(byte);
        unsigned char out[8];
        char* in_at = &in;
        char* out_at = reinterpret_cast<char*>(out);
        size_t in_left = 1, out_left = sizeof out;
        const size_t done = iconv(convert, &in_at, &in_left, &out_at, &out_left);
        if (done == static_cast<size_t>(-1) && errno == EINVAL) single = false;
        // One character, or the byte is not defined.
        map[byte] = done != static_cast<size_t>(-1) && in_left == 0 && out_left == sizeof out - 4
                        ? static_cast<int>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24)
                        : -1;
    }
    iconv_close(convert);
    return single;
}

int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    // Encoding names are ASCII letters, digits, '.', '_' and '-'.
    char ascii[64];
    int n = 0;
    for (; name[n] != 0; ++n) {
        const char16 c = name[n];
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'-';
        if (!allowed || n + 1 == sizeof ascii) return XML_STATUS_ERROR;
        ascii[n] = static_cast<char>(c);
    }
    ascii[n] = 0;
    if (!single_byte_table(ascii, info->map)) return XML_STATUS_ERROR;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

}  // namespace

bool xml_text_start(XML_Parser parser, const XML_Char* s, int length, int64_t* line,
                    int64_t* column) noexcept {
    // Blank pieces (the layout between elements, most of them) never ask
    // expat where they stand.
    int first = 0;
    while (first < length && is_blank(s[first])) ++first;
    if (first == length) return false;
    int64_t l = static_cast<int64_t>(XML_GetCurrentLineNumber(parser));
    int64_t c = static_cast<int64_t>(XML_GetCurrentColumnNumber(parser));
    for (int i = 0; i < length; ++i) {
        if (s[i] == u'\n') {
            ++l;
            c = 0;
        } else if (is_blank(s[i])) {
            ++c;
        } else {
            *line = l;
            *column = c + 1;
            return true;
        }
    }
    return false;
}

XML_Parser xml_parser_for(const unsigned char* first, int64_t size) noexcept {
    const char* encoding = xml_detect_encoding(first, size);
    XML_Char name16[16] = {};
    if (encoding)
        for (int i = 0; encoding[i] && i < 15; ++i) name16[i] = static_cast<XML_Char>(encoding[i]);
    XML_Parser parser = XML_ParserCreate_MM(encoding ? name16 : nullptr, &parser_memory, nullptr);
    if (!parser) return nullptr;
    // External entities are never loaded.
    XML_SetExternalEntityRefHandler(parser, [](XML_Parser, const XML_Char*, const XML_Char*,
                                               const XML_Char*, const XML_Char*) {
        return static_cast<int>(XML_STATUS_ERROR);
    });
    XML_SetUnknownEncodingHandler(parser, on_unknown_encoding, nullptr);
    return parser;
}

const char* xml_parse_message(int32_t code) noexcept { return own_message(code); }

namespace {

// Where the value of the ASCII declaration's encoding pseudo-attribute
// starts (after its quote), or null.
const unsigned char* declared_encoding(const unsigned char* bytes, int64_t size) noexcept {
    const unsigned char* end = bytes + size;
    if (size < 6 || std::memcmp(bytes, "<?xml", 5) != 0 || !is_blank(bytes[5])) return nullptr;
    // The encoding pseudo-attribute of the declaration, before its "?>".
    for (const unsigned char* at = bytes + 6; at + 1 < end && !(at[0] == '?' && at[1] == '>'); ++at) {
        if (!ascii_prefix_nocase(at, end, "encoding") || !is_blank(at[-1])) continue;
        at += 8;
        while (at < end && is_blank(*at)) ++at;
        if (at == end || *at != '=') return nullptr;
        ++at;
        while (at < end && is_blank(*at)) ++at;
        if (at == end || (*at != '"' && *at != '\'')) return nullptr;
        return at + 1;
    }
    return nullptr;
}

}  // namespace

const char* xml_detect_encoding(const unsigned char* bytes, int64_t size) noexcept {
    if (!bytes) return nullptr;
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return "UTF-8";
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return "UTF-16LE";
    if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return "UTF-16BE";
    const unsigned char* name = declared_encoding(bytes, size);
    return name && ascii_prefix_nocase(name, bytes + size, "utf-16") ? "UTF-8" : nullptr;
}

int32_t xml_text_encoding(const unsigned char* bytes, int64_t size, char* name, int64_t capacity) noexcept {
    if (!bytes || !name || capacity < 9) return 0;
    const char* chosen = xml_detect_encoding(bytes, size);
    // Without a mark, 16-bit text starts with "<" and a zero byte.
    if (!chosen && size >= 2 && bytes[0] == '<' && bytes[1] == 0) chosen = "UTF-16LE";
    if (!chosen && size >= 2 && bytes[0] == 0 && bytes[1] == '<') chosen = "UTF-16BE";
    if (const unsigned char* at = chosen ? nullptr : declared_encoding(bytes, size)) {
        const unsigned char* end = bytes + size;
        int64_t n = 0;
        while (at + n < end && at[n] != at[-1] && n + 1 < capacity) ++n;
        if (at + n == end || at[n] != at[-1]) return 0;
        std::memcpy(name, at, static_cast<size_t>(n));
        name[n] = 0;
        return 1;
    }
    std::strcpy(name, chosen ? chosen : "UTF-8");
    return 1;
}

XmlDocument* xml_parse(int64_t number, const void* bytes, int64_t size,
                       XmlParseError* error) noexcept {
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
        set_error(error, XML_PARSE_IO, 0, 0, std::strerror(code), code);
        return nullptr;
    }
    constexpr int64_t CHUNK = 65536;
    char* buffer = static_cast<char*>(heap_alloc(CHUNK));
    if (!buffer) {
        std::fclose(file);
        set_error(error, XML_ERROR_NO_MEMORY, 0, 0, own_message(XML_ERROR_NO_MEMORY));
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
                set_error(error, XML_PARSE_IO, 0, 0, std::strerror(code), code);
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
    const NodePlace* place = find_place(node);
    if (line) *line = place ? place->line : 0;
    if (column) *column = place ? place->column : 0;
    return place != nullptr;
}

int32_t xml_text_position(const XmlNode* node, int64_t* line, int64_t* column) noexcept {
    const NodePlace* place = find_place(node);
    bool found = place && place->text_line > 0;
    if (line) *line = found ? place->text_line : 0;
    if (column) *column = found ? place->text_column : 0;
    return found;
}
