#include "runtime/xml/composer.h"

#include <cstring>

#include "runtime/core/address_cache.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/utf8.h"
#include "runtime/core/workspace.h"

namespace {

constexpr int32_t ENCODING_UTF8 = 2;
constexpr int32_t ENCODING_UTF16 = 25;
constexpr int32_t REGION_UNITS = 2048;

// Which ASCII units need more than a plain copy: replaced in text, replaced
// in attribute values, or the terminator, which ends every scan. Besides the
// markup characters, a reader turns a tab, LF or CR in an attribute value
// into a space and a CR in text into LF, so those are written as references
// and come back unchanged. A CR in text also stops a run because it may be
// the document's own line break, which is written raw (layout_break).
// The other control characters are no XML characters (not even as
// references): in text and attribute values they stop a run and fail the
// encoder.
constexpr uint8_t IN_TEXT = 1;
constexpr uint8_t IN_ATTRIBUTE = 2;
constexpr uint8_t STOP = 4;

struct SpecialTable {
    uint8_t bits[128];
};

constexpr SpecialTable make_special_table() noexcept {
    SpecialTable table{};
    for (unsigned char c : "<>&\r") table.bits[c] |= IN_TEXT | IN_ATTRIBUTE;
    for (unsigned char c : "'\"\n\t") table.bits[c] |= IN_ATTRIBUTE;
    for (unsigned char c = 1; c < 0x20; ++c)
        if (c != '\t' && c != '\n' && c != '\r') table.bits[c] |= IN_TEXT | IN_ATTRIBUTE;
    table.bits[0] = STOP;  // the loops above also met each literal's NUL
    return table;
}

constexpr SpecialTable SPECIAL = make_special_table();

// The bits of SPECIAL that stop a plain run in the mode.
inline uint8_t stop_mask(EscapeMode mode) noexcept {
    if (mode == ESCAPE_TEXT) return IN_TEXT | STOP;
    if (mode == ESCAPE_ATTRIBUTE) return IN_ATTRIBUTE | STOP;
    return STOP;
}

inline bool special_ascii(char16 u, uint8_t mask) noexcept { return (SPECIAL.bits[u] & mask) != 0; }

// The same with the mask known when compiling: without escaping only the
// terminator stops a run, which needs no table.
template <uint8_t MASK>
inline bool special(char16 u) noexcept {
    if constexpr (MASK == STOP)
        return u == 0;
    else
        return special_ascii(u, MASK);
}

struct Replacement {
    const char* text;
    int32_t length;
};

// The replacement for u in the mode, or a null text when u is written as is.
Replacement escape(char16 u, EscapeMode mode) noexcept {
    if (u >= 128 || !special_ascii(u, stop_mask(mode) & ~STOP)) return {nullptr, 0};
    switch (u) {
        case u'<': return {"&lt;", 4};
        case u'>': return {"&gt;", 4};
        case u'&': return {"&amp;", 5};
        case u'\'': return {"&apos;", 6};
        case u'"': return {"&quot;", 6};
        case u'\n': return {"&#10;", 5};
        case u'\r': return {"&#13;", 5};
        case u'\t': return {"&#9;", 4};
        default: return {nullptr, 0};
    }
}

// Room for k more bytes, growing once if needed. A growth that answers 1 but
// leaves too little room counts as failed, so no write ever overruns.
// Markup strings and element names go out whole, and may be longer than
// one growth adds (a caller's writer may grow by little more than 12 bytes):
// grow again while each growth adds room.
bool make_room(XmlWriter* writer, int32_t k) noexcept {
    while (writer->room < k) {
        const int32_t before = writer->room;
        if (!writer->grow || !writer->grow(writer) || writer->room <= before) return false;
    }
    return true;
}

void advance(XmlWriter* writer, int64_t k) noexcept {
    writer->cur += k;
    writer->room -= static_cast<int32_t>(k);
}

constexpr int32_t NEWLINE_CRLF = 1;
constexpr int32_t NEWLINE_CR = 4;

// The units from the CR at text[i] that form the line break of the writer's
// newline kind, so that a laid-out document keeps its CR LF or CR line ends:
// 2 for CR LF in a CR LF document (both within the limit), 1 for any CR in a
// CR document, 0 when the CR is written as a reference. text[i + 1] is at
// worst the terminator.
inline int64_t layout_break(const XmlWriter* w, const char16* text, int64_t i,
                            int64_t limit) noexcept {
    if (w->newline_kind == NEWLINE_CR) return 1;
    return w->newline_kind == NEWLINE_CRLF && i + 1 < limit && text[i + 1] == u'\n' ? 2 : 0;
}

// A lone surrogate (a high one without its low one within the limit, or a
// low one on its own) is no character, and U+FFFE and U+FFFF are no XML
// characters: XML cannot hold them in any encoding, and a parser refuses
// the bytes that encode them, so every encoder fails on them. The code
// point of the pair at text[i], or 0 for a lone surrogate.
inline bool is_last_two(uint32_t u) noexcept { return u >= 0xFFFE; }
inline uint32_t pair_at(const char16* text, int64_t i, int64_t limit) noexcept {
    const uint32_t high = text[i];
    if (!utf16_is_high_surrogate(high) || i + 1 >= limit || !utf16_is_low_surrogate(text[i + 1])) return 0;
    return utf16_pair(high, text[i + 1]);
}
// The code point of the character at text[i] (a unit from 0x80 up) and the
// units it takes, or 0 when it is none XML can hold.
inline uint32_t character_at(const char16* text, int64_t i, int64_t limit, int32_t* consumed) noexcept {
    const uint32_t u = text[i];
    *consumed = 1;
    if (utf16_is_surrogate(u)) {
        *consumed = 2;
        return pair_at(text, i, limit);
    }
    return is_last_two(u) ? 0 : u;
}

// Each output form: which units copy straight through (`plain`, the run
// scan), how a run of them is written, how a replacement is written, and how
// one other unit is written in the mode (answering the units it consumed, 0
// on failure). Runs are written in pieces that fit the room, growing between
// pieces.
struct Utf16Out {
    static constexpr int32_t UNIT_BYTES = 2;
    template <uint8_t MASK>
    static bool plain(char16 u) noexcept {
        return u >= 128 ? !utf16_is_surrogate(u) && !is_last_two(u) : !special<MASK>(u);
    }
    template <uint8_t MASK>
    static int64_t copy_plain(unsigned char* out, const char16* text, int64_t n) noexcept {
        int64_t i = 0;
        for (; i < n && plain<MASK>(text[i]); ++i) store_unaligned<char16>(out + 2 * i, text[i]);
        return i;
    }
    static bool ascii(XmlWriter* w, const char* text, int32_t length) noexcept {
        if (!make_room(w, 2 * length)) return false;
        for (int32_t i = 0; i < length; ++i)
            store_unaligned<char16>(w->cur + 2 * i, static_cast<char16>(text[i]));
        advance(w, 2 * length);
        return true;
    }
    // Only surrogates, U+FFFE and U+FFFF come here: a pair is copied, the
    // rest fails.
    static int32_t unit(XmlWriter* w, const char16* text, int64_t i, int64_t limit, EscapeMode) noexcept {
        if (!pair_at(text, i, limit) || !make_room(w, 4)) return 0;
        store_unaligned<char16>(w->cur, text[i]);
        store_unaligned<char16>(w->cur + 2, text[i + 1]);
        advance(w, 4);
        return 2;
    }
};

// One byte for each plain unit, for the two byte forms.
template <class Out, uint8_t MASK>
int64_t narrow_plain(unsigned char* out, const char16* text, int64_t n) noexcept {
    int64_t i = 0;
    for (; i < n && Out::template plain<MASK>(text[i]); ++i)
        out[i] = static_cast<unsigned char>(text[i]);
    return i;
}

struct Utf8Out {
    static constexpr int32_t UNIT_BYTES = 1;
    template <uint8_t MASK>
    static bool plain(char16 u) noexcept {
        return u < 128 && !special<MASK>(u);
    }
    template <uint8_t MASK>
    static int64_t copy_plain(unsigned char* out, const char16* text, int64_t n) noexcept {
        return narrow_plain<Utf8Out, MASK>(out, text, n);
    }
    static bool ascii(XmlWriter* w, const char* text, int32_t length) noexcept {
        if (!make_room(w, length)) return false;
        std::memcpy(w->cur, text, static_cast<size_t>(length));
        advance(w, length);
        return true;
    }
    static int32_t unit(XmlWriter* w, const char16* text, int64_t i, int64_t limit, EscapeMode) noexcept {
        // Only units from 0x80 up come here.
        int32_t consumed;
        const uint32_t cp = character_at(text, i, limit, &consumed);
        if (!cp) return 0;
        unsigned char bytes[4];
        const int32_t n = utf8_put(cp, bytes);
        if (!make_room(w, n)) return 0;
        std::memcpy(w->cur, bytes, static_cast<size_t>(n));
        advance(w, n);
        return consumed;
    }
};

// Single bytes up to TOP: ISO-8859-1 (TOP 0xFF) where the declaration says
// so, and ASCII (TOP 0x7F) where it does not (none, or one that names
// UTF-16), since a reader then takes the bytes as UTF-8.
template <uint32_t TOP>
struct SingleByteOut {
    static constexpr int32_t UNIT_BYTES = 1;
    template <uint8_t MASK>
    static bool plain(char16 u) noexcept {
        return u <= TOP && (u >= 128 || !special<MASK>(u));
    }
    template <uint8_t MASK>
    static int64_t copy_plain(unsigned char* out, const char16* text, int64_t n) noexcept {
        return narrow_plain<SingleByteOut, MASK>(out, text, n);
    }
    static bool ascii(XmlWriter* w, const char* text, int32_t length) noexcept {
        return Utf8Out::ascii(w, text, length);
    }
    // Only units above TOP come here: they have no byte. In text and
    // attribute values a character reference stands for the character (a
    // pair for its code point), which reads back exactly; names, comments,
    // CDATA sections, instructions and raw text have no references, so the
    // write fails there.
    static int32_t unit(XmlWriter* w, const char16* text, int64_t i, int64_t limit,
                        EscapeMode mode) noexcept {
        if (mode == ESCAPE_NONE) return 0;
        int32_t consumed;
        const uint32_t cp = character_at(text, i, limit, &consumed);
        if (!cp) return 0;
        char reference[12] = "&#x";
        int32_t n = 3;
        int shift = 20;  // from the highest of six hex digits down to the first one not 0
        while ((cp >> shift) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4)
            reference[n++] = "0123456789ABCDEF"[(cp >> shift) & 0xF];
        reference[n++] = ';';
        return ascii(w, reference, n) ? consumed : 0;
    }
};
using Latin1Out = SingleByteOut<0xFF>;
using AsciiOut = SingleByteOut<0x7F>;

// The loop all three encoders share: count -1 is the whole text, any other
// count a limit that never reaches past the NUL. Plain units are copied
// straight into the room in one tight loop, which stops at the first unit
// that needs more or when the room is used up; only that unit is looked at
// on its own.
template <class Out, uint8_t MASK>
[[gnu::noinline]] int32_t encode_masked(const char16* text, int64_t i, int64_t limit, EscapeMode mode,
                                        XmlWriter* w) noexcept {
    while (i < limit) {
        const int64_t fit = w->room / Out::UNIT_BYTES;
        const int64_t n =
            Out::template copy_plain<MASK>(w->cur, text + i, limit - i < fit ? limit - i : fit);
        advance(w, n * Out::UNIT_BYTES);
        i += n;
        if (i == limit) break;
        if (Out::template plain<MASK>(text[i])) {  // the room ran out
            if (!make_room(w, Out::UNIT_BYTES)) return 0;
            continue;
        }
        if (text[i] == 0) break;
        if constexpr (MASK == (IN_TEXT | STOP)) {
            if (text[i] == u'\r') {
                if (const int64_t raw = layout_break(w, text, i, limit)) {
                    if (!Out::ascii(w, "\r\n", static_cast<int32_t>(raw))) return 0;
                    i += raw;
                    continue;
                }
            }
        }
        Replacement r = escape(text[i], mode);
        if (r.text) {
            if (!Out::ascii(w, r.text, r.length)) return 0;
            ++i;
            continue;
        }
        // The one ASCII unit left: a control character XML cannot hold.
        if (text[i] < 128) return 0;
        int32_t consumed = Out::unit(w, text, i, limit, mode);
        if (consumed == 0) return 0;
        i += consumed;
    }
    return 1;
}

// The common case inline at the caller: a run of plain units that fits the
// room and ends at the terminator or the count. Anything else goes on in the
// loop above from where the run stopped.
template <class Out, uint8_t MASK>
inline int32_t encode_run(const char16* text, int64_t limit, EscapeMode mode, XmlWriter* w) noexcept {
    const int64_t fit = w->room / Out::UNIT_BYTES;
    const int64_t n = Out::template copy_plain<MASK>(w->cur, text, limit < fit ? limit : fit);
    advance(w, n * Out::UNIT_BYTES);
    if (n == limit || (n < fit && text[n] == 0)) return 1;
    return encode_masked<Out, MASK>(text, n, limit, mode, w);
}

template <class Out>
[[gnu::always_inline]] inline int32_t encode_with(const char16* text, int32_t count, EscapeMode mode,
                                                  XmlWriter* w) noexcept {
    if (!w) return 0;
    if (!text || count < -1) return 1;
    const int64_t limit = count < 0 ? INT64_MAX : count;
    if (mode == ESCAPE_TEXT) return encode_run<Out, IN_TEXT | STOP>(text, limit, mode, w);
    if (mode == ESCAPE_ATTRIBUTE) return encode_run<Out, IN_ATTRIBUTE | STOP>(text, limit, mode, w);
    return encode_run<Out, STOP>(text, limit, mode, w);
}

// How the walk reaches the encoder: through the writer's pointer, or, for
// the composer's own encoders, by a direct call that the compiler inlines
// into the walk (one walk for each).
// Markup is written by the policies too: the composer's own encoders copy
// its ASCII bytes at once.
struct Markup {
    const char* bytes;
    int32_t length;
};

template <size_t N>
constexpr Markup markup(const char (&bytes)[N]) noexcept {
    return {bytes, static_cast<int32_t>(N - 1)};
}

// Encoded element names by the address of their text, for one walk. Trees
// built from records share one name text among all elements of a member, so
// most names are found here and copied as bytes. The tree does not change
// while it is written, so an address stands for the same name throughout.
struct NameEntry {
    int32_t length;
    unsigned char bytes[52];
};
using NameCache = AddressCache<char16, NameEntry, 64, 1>;

struct ThroughWriter {
    static bool name(XmlWriter* w, NameCache&, const char16* name) noexcept {
        return w->encode(name, -1, ESCAPE_NONE, w) != 0;
    }
    static bool encode(const char16* text, int32_t count, EscapeMode mode, XmlWriter* w) noexcept {
        return w->encode(text, count, mode, w) != 0;
    }
    static bool markup(XmlWriter* w, const Markup& m) noexcept {
        char16 units[16];  // the longest piece is "<![CDATA["
        for (int32_t i = 0; i < m.length; ++i) units[i] = static_cast<char16>(m.bytes[i]);
        units[m.length] = 0;
        return w->encode(units, -1, ESCAPE_NONE, w) != 0;
    }
};

template <class Out>
struct Direct {
    static bool encode(const char16* text, int32_t count, EscapeMode mode, XmlWriter* w) noexcept {
        return encode_with<Out>(text, count, mode, w) != 0;
    }
    static bool markup(XmlWriter* w, const Markup& m) noexcept {
        return Out::ascii(w, m.bytes, m.length);
    }
    static bool name(XmlWriter* w, NameCache& cache, const char16* name) noexcept {
        if (!name) return true;
        NameCache::Slot& slot = *cache.find(name);
        NameEntry& e = slot.value;
        if (slot.key != name) {
            // Encoded into the entry; a name too long for it is written directly.
            XmlWriter scratch{e.bytes, sizeof e.bytes, nullptr, nullptr, e.bytes, 0, 0};
            if (!encode_masked<Out, STOP>(name, 0, INT64_MAX, ESCAPE_NONE, &scratch)) {
                slot.key = nullptr;
                return encode(name, -1, ESCAPE_NONE, w);
            }
            slot.key = name;
            e.length = static_cast<int32_t>(scratch.cur - e.bytes);
        }
        if (!make_room(w, e.length)) return false;
        std::memcpy(w->cur, e.bytes, static_cast<size_t>(e.length));
        advance(w, e.length);
        return true;
    }
};

template <class E>
bool put(XmlWriter* w, const char16* text, EscapeMode mode = ESCAPE_NONE) noexcept {
    return E::encode(text, -1, mode, w);
}

template <class E>
bool put(XmlWriter* w, const Markup& m) noexcept {
    return E::markup(w, m);
}

bool is_empty(const char16* text) noexcept { return !text || text[0] == 0; }

// The running place in a container's text while its children are written.
struct Level {
    XmlNode* node;
    int64_t place;
    int64_t length;
    int32_t newline_kind;  // the writer's kind while this container's runs are written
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
template <class E>
bool write_run_before(XmlWriter* w, Level& level, const XmlNode* child) noexcept {
    int32_t offset = child->offset.get();
    if (offset <= 0 || level.place >= level.length) return true;
    const char16* text = level.node->text.get();
    if (!E::encode(text + level.place, offset, ESCAPE_TEXT, w)) return false;
    level.place += offset;
    return true;
}

template <class E>
bool write_rest(XmlWriter* w, const Level& level) noexcept {
    if (level.place >= level.length) return true;
    return put<E>(w, level.node->text.get() + level.place, ESCAPE_TEXT);
}

template <class E>
bool write_attributes(XmlWriter* w, const XmlNode* node) noexcept {
    XmlAttribute* pairs = node->attributes.get();
    if (!pairs) return true;
    for (int32_t i = 0; i < node->attribute_count.get(); ++i) {
        if (!put<E>(w, markup(" ")) || !put<E>(w, pairs[i].name.get()) ||
            !put<E>(w, markup("=\"")) || !put<E>(w, pairs[i].value.get(), ESCAPE_ATTRIBUTE) ||
            !put<E>(w, markup("\"")))
            return false;
    }
    return true;
}

template <class E>
bool write_end_tag(XmlWriter* w, NameCache& names, const XmlNode* node) noexcept {
    if (node->kind.get() == NODE_ROOT) return true;
    return put<E>(w, markup("</")) && E::name(w, names, node->name.get()) && put<E>(w, markup(">"));
}

// Writes a node up to its first child. Sets *child to that child, or to null
// when the node has been written completely.
template <class E>
bool open_node(XmlWriter* w, NameCache& names, XmlNode* node, XmlNode** child) noexcept {
    *child = nullptr;
    const char16* text = node->text.get();
    NodeKind kind = node->kind.get();
    switch (kind) {
        case NODE_COMMENT:
            return put<E>(w, markup("<!--")) && put<E>(w, text) && put<E>(w, markup("-->"));
        case NODE_CDATA:
            return put<E>(w, markup("<![CDATA[")) && put<E>(w, text) && put<E>(w, markup("]]>"));
        case NODE_RAW: return put<E>(w, text);
        case NODE_PI:
            return put<E>(w, markup("<?")) && put<E>(w, node->name.get()) &&
                   put<E>(w, markup(" ")) && put<E>(w, text) && put<E>(w, markup("?>"));
        default: break;
    }
    XmlNode* first = node->first_child.get();
    if (kind != NODE_ROOT) {
        if (!put<E>(w, markup("<")) || !E::name(w, names, node->name.get())) return false;
        if (node->attribute_count.get() > 0 && !write_attributes<E>(w, node)) return false;
        if (!first && is_empty(text)) return put<E>(w, markup("/>"));
        if (!put<E>(w, markup(">"))) return false;
    }
    if (first) {
        *child = first;
        return true;
    }
    return put<E>(w, text, ESCAPE_TEXT) && write_end_tag<E>(w, names, node);
}

// Whether a container's text is only blanks and line breaks.
bool is_layout_text(const char16* text) noexcept {
    for (; text && *text; ++text)
        if (*text != u' ' && *text != u'\t' && *text != u'\r' && *text != u'\n') return false;
    return true;
}

// Iterative walk: a container is opened, its children are written one by one
// with the runs of its text between them, then it is closed. Levels hold the
// open containers, so parent links are never trusted for the way back.
// With `values_kept` (a document laid out by FORMAT_INDENT) the raw line
// breaks of the newline kind are those of element-only content only: leaf
// texts and mixed content, with all below it, are written with the kind 0.
template <class E>
bool walk_tree(XmlNode* node, XmlWriter* writer, bool values_kept) noexcept {
    LevelStack levels;
    NameCache names{};
    const int32_t kind = writer->newline_kind;
    const bool split = values_kept && kind != 0;
    for (;;) {
        XmlNode* child;
        xml_fetch_ahead(node);
        if (split) writer->newline_kind = 0;
        if (!open_node<E>(writer, names, node, &child)) return false;
        if (child) {
            const char16* text = node->text.get();
            int32_t level_kind = kind;
            if (split && ((!levels.empty() && levels.top().newline_kind == 0) || !is_layout_text(text)))
                level_kind = 0;
            if (!levels.push({node, 0, text ? t16_length(text) : 0, level_kind})) return false;
            writer->newline_kind = level_kind;
            if (!write_run_before<E>(writer, levels.top(), child)) return false;
            node = child;
            continue;
        }
        // `node` is complete: move to its next sibling, or close containers.
        for (;;) {
            if (levels.empty()) {
                writer->newline_kind = kind;
                return true;
            }
            Level& level = levels.top();
            writer->newline_kind = level.newline_kind;
            if (XmlNode* next = node->next.get()) {
                if (!write_run_before<E>(writer, level, next)) return false;
                node = next;
                break;
            }
            if (!write_rest<E>(writer, level) || !write_end_tag<E>(writer, names, level.node))
                return false;
            node = level.node;
            levels.pop();
        }
    }
}

bool write_tree(XmlNode* node, XmlWriter* writer, bool values_kept) noexcept {
    if (writer->encode == xml_encode_utf8) return walk_tree<Direct<Utf8Out>>(node, writer, values_kept);
    if (writer->encode == xml_encode_utf16)
        return walk_tree<Direct<Utf16Out>>(node, writer, values_kept);
    if (writer->encode == xml_encode_latin1)
        return walk_tree<Direct<Latin1Out>>(node, writer, values_kept);
    if (writer->encode == xml_encode_ascii) return walk_tree<Direct<AsciiOut>>(node, writer, values_kept);
    return walk_tree<ThroughWriter>(node, writer, values_kept);
}

const char16* declaration_head(int32_t encoding) noexcept {
    if (encoding == ENCODING_UTF16) return u"<?xml version=\"1.0\" encoding=\"UTF-16\"";
    if (encoding == ENCODING_UTF8) return u"<?xml version=\"1.0\" encoding=\"UTF-8\"";
    return u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"";
}

bool write_prolog(XmlWriter* writer, int32_t encoding, int32_t flags, int32_t standalone) noexcept {
    if (encoding == ENCODING_UTF16)
        writer->encode = xml_encode_utf16;
    else if (encoding == ENCODING_UTF8)
        writer->encode = xml_encode_utf8;
    else if (flags & (COMPOSE_NO_DECLARATION | COMPOSE_DECLARE_UTF16))
        writer->encode = xml_encode_ascii;
    else
        writer->encode = xml_encode_latin1;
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
        const char16* head =
            declaration_head(flags & COMPOSE_DECLARE_UTF16 ? ENCODING_UTF16 : encoding);
        if (!put<ThroughWriter>(writer, head)) return false;
        if (standalone == 0 && !put<ThroughWriter>(writer, u" standalone=\"no\"")) return false;
        if (standalone == 1 && !put<ThroughWriter>(writer, u" standalone=\"yes\"")) return false;
        if (!put<ThroughWriter>(writer, u"?>")) return false;
    }
    return true;
}

bool write_document(XmlDocument* document, XmlWriter* writer, int32_t encoding,
                    int32_t flags) noexcept {
    if (!write_prolog(writer, encoding, flags, document->standalone.get())) return false;
    writer->newline_kind = document->newline_kind.get();
    XmlNode* root = document->root.get();
    return !root || write_tree(root, writer, document->values_kept.get() != 0);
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

int32_t xml_encode_ascii(const char16* text, int32_t count, EscapeMode mode,
                         XmlWriter* writer) noexcept {
    return encode_with<AsciiOut>(text, count, mode, writer);
}

int32_t xml_writer_grow(XmlWriter* writer) noexcept {
    if (!writer) return 0;
    const int64_t used = writer->cur - writer->start;
    const int32_t top = ws_position();
    // A reservation counts from the top, which stands at the region's end:
    // the top goes back to the region's start so the region counts once.
    ws_set_position(writer->position);
    // The region doubles, so a long text costs a few reallocations; near the
    // workspace's limit smaller steps are tried down to the first region's.
    for (int64_t step = writer->reserved > REGION_UNITS ? writer->reserved : REGION_UNITS;
         step >= REGION_UNITS; step /= 2) {
        const int64_t reserved = writer->reserved + step;
        if (reserved > INT32_MAX / 2) continue;
        auto* start = reinterpret_cast<unsigned char*>(
            ws_reserve(static_cast<int32_t>(reserved), writer->position));
        if (!start) continue;
        writer->reserved = static_cast<int32_t>(reserved);
        writer->start = start;
        writer->cur = start + used;
        writer->room = static_cast<int32_t>(2 * reserved - used);
        return 1;
    }
    ws_set_position(top);
    return 0;
}

int32_t xml_write_node(XmlNode* node, XmlWriter* writer) noexcept {
    if (!node) return writer && writer->encode ? 1 : 0;
    const XmlDocument* document = xml_document(node->document.get());
    const bool values_kept = document && document->values_kept.get() != 0;
    if (writer) {
        writer->newline_kind = document ? document->newline_kind.get() : 0;
        // A subtree inside mixed content is all values.
        for (const XmlNode* n = node; values_kept && !xml_is_detached(n) && n->parent.get();
             n = n->parent.get())
            if (!is_layout_text(n->parent.get()->text.get())) writer->newline_kind = 0;
    }
    if (!writer || !writer->encode || !write_tree(node, writer, values_kept)) {
        xml_mark_failed(node);
        return 0;
    }
    return 1;
}

int32_t xml_write_prolog(XmlWriter* writer, int32_t encoding, int32_t flags,
                         int32_t standalone) noexcept {
    return writer && write_prolog(writer, encoding, flags, standalone) ? 1 : 0;
}

int32_t xml_write_document(XmlDocument* document, XmlWriter* writer, int32_t encoding,
                           int32_t flags) noexcept {
    if (!document) return 0;
    if (!writer || !write_document(document, writer, encoding, flags)) {
        document->failed = 1;
        return 0;
    }
    return 1;
}

void xml_compose_with_flags(int64_t number, int32_t flags, int32_t position) noexcept {
    XmlDocument* document = xml_document(number);
    if (document) {
        auto* area = reinterpret_cast<unsigned char*>(ws_reserve(REGION_UNITS, position));
        if (!area) {
            document->failed = 1;
        } else {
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
