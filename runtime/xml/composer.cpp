#include "runtime/xml/composer.h"

#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"

namespace {

constexpr int32_t ENCODING_UTF8 = 2;
constexpr int32_t ENCODING_UTF16 = 25;
constexpr int32_t REGION_UNITS = 2048;

struct Replacement {
    const char* text;
    int32_t length;
};

// The replacement for u in the mode, or a null text when u is written as is.
Replacement escape(char16 u, EscapeMode mode) noexcept {
    if (mode == ESCAPE_TEXT || mode == ESCAPE_ATTRIBUTE) {
        switch (u) {
            case u'<': return {"&lt;", 4};
            case u'>': return {"&gt;", 4};
            case u'&': return {"&amp;", 5};
            default: break;
        }
    }
    if (mode == ESCAPE_ATTRIBUTE) {
        switch (u) {
            case u'\'': return {"&apos;", 6};
            case u'"': return {"&quot;", 6};
            case u'\n': return {"&#10;", 5};
            case u'\r': return {"&#13;", 5};
            default: break;
        }
    }
    return {nullptr, 0};
}

// Room for k more bytes, growing once if needed.
bool make_room(XmlWriter* writer, int32_t k) noexcept {
    return writer->room >= k || (writer->grow && writer->grow(writer));
}

void advance(XmlWriter* writer, int32_t k) noexcept {
    writer->cur += k;
    writer->room -= k;
}

struct Utf16Out {
    static bool ascii(XmlWriter* w, const char* text, int32_t length) noexcept {
        if (!make_room(w, 2 * length)) return false;
        for (int32_t i = 0; i < length; ++i)
            store_unaligned<char16>(w->cur + 2 * i, static_cast<char16>(text[i]));
        advance(w, 2 * length);
        return true;
    }
    // Writes the unit at text[i]; answers the units consumed, 0 on failure.
    static int32_t unit(XmlWriter* w, const char16* text, int64_t i, int64_t) noexcept {
        if (!make_room(w, 2)) return 0;
        store_unaligned<char16>(w->cur, text[i]);
        advance(w, 2);
        return 1;
    }
};

struct Utf8Out {
    static bool ascii(XmlWriter* w, const char* text, int32_t length) noexcept {
        if (!make_room(w, length)) return false;
        std::memcpy(w->cur, text, static_cast<size_t>(length));
        advance(w, length);
        return true;
    }
    static int32_t unit(XmlWriter* w, const char16* text, int64_t i, int64_t limit) noexcept {
        uint32_t u = text[i];
        unsigned char bytes[4];
        int32_t n;
        int32_t consumed = 1;
        if (u < 0x80) {
            bytes[0] = static_cast<unsigned char>(u);
            n = 1;
        } else if (u < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            n = 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && (limit < 0 || i + 1 < limit) &&
                   text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 4;
            consumed = 2;
        } else {
            bytes[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            n = 3;
        }
        if (!make_room(w, n)) return 0;
        std::memcpy(w->cur, bytes, static_cast<size_t>(n));
        advance(w, n);
        return consumed;
    }
};

struct Latin1Out {
    static bool ascii(XmlWriter* w, const char* text, int32_t length) noexcept {
        return Utf8Out::ascii(w, text, length);
    }
    static int32_t unit(XmlWriter* w, const char16* text, int64_t i, int64_t) noexcept {
        if (!make_room(w, 1)) return 0;
        char16 u = text[i];
        *w->cur = static_cast<unsigned char>(u <= 0xFF ? u : u' ');
        advance(w, 1);
        return 1;
    }
};

// The loop all three encoders share: count -1 is the whole text, any other
// count a limit that never reaches past the NUL.
template <class Out>
int32_t encode_with(const char16* text, int32_t count, EscapeMode mode, XmlWriter* w) noexcept {
    if (!w) return 0;
    if (!text || count < -1) return 1;
    int64_t limit = count;
    for (int64_t i = 0; (limit < 0 || i < limit) && text[i] != 0;) {
        Replacement r = escape(text[i], mode);
        if (r.text) {
            if (!Out::ascii(w, r.text, r.length)) return 0;
            ++i;
            continue;
        }
        int32_t consumed = Out::unit(w, text, i, limit);
        if (consumed == 0) return 0;
        i += consumed;
    }
    return 1;
}

bool put(XmlWriter* w, const char16* text, EscapeMode mode = ESCAPE_NONE) noexcept {
    return w->encode(text, -1, mode, w) != 0;
}

bool is_empty(const char16* text) noexcept { return !text || text[0] == 0; }

// The running place in a container's text while its children are written.
struct Level {
    XmlNode* node;
    int64_t place;
    int64_t length;
};

// A stack of levels on the C stack, spilling to the heap for deep trees.
class LevelStack {
public:
    LevelStack() noexcept = default;
    LevelStack(const LevelStack&) = delete;
    LevelStack& operator=(const LevelStack&) = delete;
    ~LevelStack() {
        if (items_ != local_) mem_free(items_);
    }
    bool push(const Level& level) noexcept {
        if (depth_ == capacity_ && !grow()) return false;
        items_[depth_++] = level;
        return true;
    }
    bool empty() const noexcept { return depth_ == 0; }
    Level& top() noexcept { return items_[depth_ - 1]; }
    void pop() noexcept { --depth_; }

private:
    bool grow() noexcept {
        uint64_t bytes = 2 * static_cast<uint64_t>(capacity_) * sizeof(Level);
        void* grown = items_ == local_ ? mem_alloc(bytes) : mem_resize(items_, bytes);
        if (!grown) return false;
        if (items_ == local_) std::memcpy(grown, local_, sizeof local_);
        items_ = static_cast<Level*>(grown);
        capacity_ *= 2;
        return true;
    }
    static constexpr int64_t LOCAL_LEVELS = 64;
    Level local_[LOCAL_LEVELS];
    Level* items_ = local_;
    int64_t capacity_ = LOCAL_LEVELS;
    int64_t depth_ = 0;
};

// Before child K: the next `offset` units of the container's text.
bool write_run_before(XmlWriter* w, Level& level, const XmlNode* child) noexcept {
    int32_t offset = child->offset.get();
    if (offset <= 0 || level.place >= level.length) return true;
    const char16* text = level.node->text.get();
    if (!w->encode(text + level.place, offset, ESCAPE_TEXT, w)) return false;
    level.place += offset;
    return true;
}

bool write_rest(XmlWriter* w, const Level& level) noexcept {
    if (level.place >= level.length) return true;
    return put(w, level.node->text.get() + level.place, ESCAPE_TEXT);
}

bool write_attributes(XmlWriter* w, const XmlNode* node) noexcept {
    XmlAttribute* pairs = node->attributes.get();
    if (!pairs) return true;
    for (int32_t i = 0; i < node->attribute_count.get(); ++i) {
        if (!put(w, u" ") || !put(w, pairs[i].name.get()) || !put(w, u"=\"") ||
            !put(w, pairs[i].value.get(), ESCAPE_ATTRIBUTE) || !put(w, u"\""))
            return false;
    }
    return true;
}

bool write_end_tag(XmlWriter* w, const XmlNode* node) noexcept {
    if (node->kind.get() == NODE_ROOT) return true;
    return put(w, u"</") && put(w, node->name.get()) && put(w, u">");
}

// Writes a node up to its first child. Sets *child to that child, or to null
// when the node has been written completely.
bool open_node(XmlWriter* w, XmlNode* node, XmlNode** child) noexcept {
    *child = nullptr;
    const char16* text = node->text.get();
    NodeKind kind = node->kind.get();
    switch (kind) {
        case NODE_COMMENT: return put(w, u"<!--") && put(w, text) && put(w, u"-->");
        case NODE_CDATA: return put(w, u"<![CDATA[") && put(w, text) && put(w, u"]]>");
        case NODE_RAW: return put(w, text);
        case NODE_PI:
            return put(w, u"<?") && put(w, node->name.get()) && put(w, u" ") && put(w, text) &&
                   put(w, u"?>");
        default: break;
    }
    XmlNode* first = node->first_child.get();
    if (kind != NODE_ROOT) {
        if (!put(w, u"<") || !put(w, node->name.get())) return false;
        if (node->attribute_count.get() > 0 && !write_attributes(w, node)) return false;
        if (!first && is_empty(text)) return put(w, u"/>");
        if (!put(w, u">")) return false;
    }
    if (first) {
        *child = first;
        return true;
    }
    return put(w, text, ESCAPE_TEXT) && write_end_tag(w, node);
}

}  // namespace

int32_t xml_encode_utf16(const char16* text, int32_t count, EscapeMode mode,
                         XmlWriter* writer) noexcept {
    return encode_with<Utf16Out>(text, count, mode, writer);
}

int32_t xml_encode_utf8(const char16* text, int32_t count, EscapeMode mode,
                        XmlWriter* writer) noexcept {
    return encode_with<Utf8Out>(text, count, mode, writer);
}

int32_t xml_encode_latin1(const char16* text, int32_t count, EscapeMode mode,
                          XmlWriter* writer) noexcept {
    return encode_with<Latin1Out>(text, count, mode, writer);
}

int32_t xml_writer_grow(XmlWriter* writer) noexcept {
    if (!writer) return 0;
    int64_t used = writer->cur - writer->start;
    int32_t reserved = writer->reserved + REGION_UNITS;
    auto* start = reinterpret_cast<unsigned char*>(ws_reserve(reserved, writer->position));
    if (!start) return 0;
    writer->reserved = reserved;
    writer->start = start;
    writer->cur = start + used;
    writer->room = static_cast<int32_t>(2 * static_cast<int64_t>(reserved) - used);
    return 1;
}

// Iterative walk: a container is opened, its children are written one by one
// with the runs of its text between them, then it is closed. Levels hold the
// open containers, so parent links are never trusted for the way back.
int32_t xml_write_node(XmlNode* node, XmlWriter* writer) noexcept {
    if (!writer || !writer->encode) return 0;
    if (!node) return 1;
    LevelStack levels;
    for (;;) {
        XmlNode* child;
        if (!open_node(writer, node, &child)) return 0;
        if (child) {
            const char16* text = node->text.get();
            if (!levels.push({node, 0, text ? t16_length(text) : 0})) return 0;
            if (!write_run_before(writer, levels.top(), child)) return 0;
            node = child;
            continue;
        }
        // `node` is complete: move to its next sibling, or close containers.
        for (;;) {
            if (levels.empty()) return 1;
            Level& level = levels.top();
            if (XmlNode* next = node->next.get()) {
                if (!write_run_before(writer, level, next)) return 0;
                node = next;
                break;
            }
            if (!write_rest(writer, level) || !write_end_tag(writer, level.node)) return 0;
            node = level.node;
            levels.pop();
        }
    }
}

int32_t xml_write_document(XmlDocument* document, XmlWriter* writer, int32_t encoding,
                           int32_t flags) noexcept {
    if (!document || !writer) return 0;
    const char16* head;
    if (encoding == ENCODING_UTF16) {
        writer->encode = xml_encode_utf16;
        head = u"<?xml version=\"1.0\" encoding=\"UTF-16\"";
    } else if (encoding == ENCODING_UTF8) {
        writer->encode = xml_encode_utf8;
        head = u"<?xml version=\"1.0\" encoding=\"UTF-8\"";
    } else {
        writer->encode = xml_encode_latin1;
        head = u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"";
    }
    if (flags & COMPOSE_BOM) {
        // Written only into room already there: the mark never grows the region.
        if (encoding == ENCODING_UTF16 && writer->room >= 2) {
            store_unaligned<char16>(writer->cur, 0xFEFF);
            advance(writer, 2);
        } else if (encoding == ENCODING_UTF8 && writer->room >= 3) {
            std::memcpy(writer->cur, "\xEF\xBB\xBF", 3);
            advance(writer, 3);
        }
    }
    if (!(flags & COMPOSE_NO_DECLARATION)) {
        if (!put(writer, head)) return 0;
        int32_t standalone = document->standalone.get();
        if (standalone == 0 && !put(writer, u" standalone=\"no\"")) return 0;
        if (standalone == 1 && !put(writer, u" standalone=\"yes\"")) return 0;
        if (!put(writer, u"?>")) return 0;
    }
    XmlNode* root = document->root.get();
    return root ? xml_write_node(root, writer) : 1;
}

void xml_compose_with_flags(int64_t number, int32_t flags, int32_t position) noexcept {
    XmlDocument* document = xml_document(number);
    if (document) {
        auto* area = reinterpret_cast<unsigned char*>(ws_reserve(REGION_UNITS, position));
        if (area) {
            XmlWriter writer{area, 2 * REGION_UNITS, nullptr, xml_writer_grow, area, REGION_UNITS,
                             position};
            if (xml_write_document(document, &writer, ENCODING_UTF16, flags)) {
                int64_t used = writer.cur - writer.start;
                // The workspace keeps spare room past every reservation, so the
                // NUL fits even when the last reserved unit is used.
                store_unaligned<char16>(writer.cur, 0);
                ws_release(static_cast<int32_t>(writer.reserved - used / 2));
                return;
            }
        }
    }
    ws_truncate(position);
}

void xml_compose(int64_t number, int32_t position) noexcept {
    xml_compose_with_flags(number, 0, position);
}
