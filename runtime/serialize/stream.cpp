#include "runtime/serialize/stream.h"

#include <charconv>
#include <cstring>

#include "runtime/core/address_cache.h"
#include "runtime/core/char_class.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/walk.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/text_rules.h"

namespace {

constexpr uint32_t STREAM_FLAGS = FORMAT_WHITESPACE | FORMAT_CRLF | FORMAT_LAYOUT | FORMAT_INDENT;
// xml_format's indentation step.
constexpr int64_t STEP = 2;


// How the UTF-8 fast paths treat each ASCII unit of a leaf's text or of a
// key: copied as its byte, a blank (in text: copied unless the join rules
// take it), or anything else (a reference, a line break, the end, a
// non-ASCII unit), which the general path writes.
constexpr uint8_t OTHER = 0;
constexpr uint8_t PLAIN = 1;
constexpr uint8_t BLANK = 2;
struct PlainTable {
    uint8_t text[128];
    uint8_t attribute[128];
};
constexpr PlainTable make_plain_table() noexcept {
    PlainTable t{};
    for (int c = 0x20; c < 0x7F; ++c) t.text[c] = t.attribute[c] = PLAIN;
    for (unsigned char c : "<>&") t.text[c] = t.attribute[c] = OTHER;
    for (unsigned char c : "'\"") t.attribute[c] = OTHER;
    t.text[static_cast<unsigned char>(' ')] = BLANK;
    return t;
}
constexpr PlainTable PLAIN_UNITS = make_plain_table();

// Units copied between two checks of the room.
constexpr int64_t PLAIN_RUN = 32;

// Copies `text` up to its NUL as bytes to `out` while every unit is plain
// by `kinds`; with JOIN a blank right after a blank ends the copy (the start
// tag counts as a character, so a first blank is kept). Answers the end of
// the bytes, or null for any other text or when the room before `limit`
// runs out (the room is checked once a run, so the last PLAIN_RUN bytes
// before `limit` are never used); the caller then keeps nothing of it.
template <bool JOIN>
unsigned char* copy_plain(const char16* text, unsigned char* out, const unsigned char* limit,
                          const uint8_t (&kinds)[128]) noexcept {
    int64_t last_blank = -2;  // the start tag counts as a character
    for (int64_t at = 0;; at += PLAIN_RUN, out += PLAIN_RUN) {
        if (limit - out < PLAIN_RUN) return nullptr;
#pragma GCC unroll 8
        for (int64_t i = 0; i < PLAIN_RUN; ++i) {
            const char16 c = text[at + i];
            if (c > 127) return nullptr;
            const uint8_t kind = kinds[c];
            if (kind != PLAIN) {
                if (kind != BLANK) return c == 0 ? out + i : nullptr;
                if (JOIN && at + i == last_blank + 1) return nullptr;
                last_blank = at + i;
            }
            out[i] = static_cast<unsigned char>(c);
        }
    }
}

// A short piece of markup in the output encoding, encoded once per call by
// the writer's own encoder, so its bytes are the composer's.
struct Piece {
    int32_t length;
    unsigned char bytes[96];
};
constexpr int32_t SHORT_PIECE = 32;

bool encode_piece(XmlWriter* w, Piece* piece, const char16* text, int32_t count) noexcept {
    XmlWriter scratch{piece->bytes, sizeof piece->bytes, w->encode, nullptr, piece->bytes, 0, 0};
    scratch.newline_kind = w->newline_kind;
    if (!w->encode(text, count, ESCAPE_NONE, &scratch)) return false;
    piece->length = static_cast<int32_t>(scratch.cur - piece->bytes);
    return true;
}

// An element name (schema_element_name) and, when it is short, its start
// and end tags' bytes.
struct NameEntry;
struct StreamName {
    const char* start;
    uint64_t length;
    const NameEntry* cached;  // null: written unit by unit
};

struct NameEntry {
    StreamName name;  // cached: this entry
    Piece open;       // "<name"
    Piece close;      // "</name>"
};
// Open elements point at their entries: an entry, once kept, stays.
constexpr uint32_t NAME_CACHE = 32;
constexpr uint64_t CACHED_NAME_UNITS = 24;

struct StreamElement {
    StreamName name;
    int32_t depth;   // the top element 0, the document's root -1
    uint8_t state;   // START: the start tag is still open
    bool ok;
    explicit operator bool() const noexcept { return ok; }
};
constexpr uint8_t START = 0;
constexpr uint8_t PARENT = 1;  // children written
constexpr uint8_t DONE = 2;    // text and end tag written

// What the formatter would do to a leaf's text, and the file writer's
// output. Any failure ends the walk: the result is 0.
class StreamSink {
public:
    using Element = StreamElement;
    using Name = StreamName;

    StreamSink(XmlWriter* w, uint32_t flags, int32_t newline_kind) noexcept
        : w_(w), flags_(flags), layout_((flags & (FORMAT_LAYOUT | FORMAT_INDENT)) != 0),
          keep_values_((flags & FORMAT_INDENT) != 0), newline_kind_(newline_kind) {
        w_->newline_kind = newline_kind;
        if (layout_) flags_ |= FORMAT_JOIN_BREAKS | FORMAT_JOIN_BLANKS;
        const char16* nl = newline_kind == NEWLINE_CRLF ? u"\r\n" : newline_kind == NEWLINE_CR ? u"\r" : u"\n";
        char16 line[48];
        int32_t n = 0;
        for (; nl[n]; ++n) line[n] = nl[n];
        nl_units_ = n;
        for (; n < 40; ++n) line[n] = u' ';
        line[n] = 0;
        ok_ = encode_piece(w, &line_, line, -1) && encode_piece(w, &lt_, u"<", -1) &&
              encode_piece(w, &gt_, u">", -1) && encode_piece(w, &empty_end_, u"/>", -1) &&
              encode_piece(w, &end_open_, u"</", -1) && encode_piece(w, &key_, u" key=\"", -1) &&
              encode_piece(w, &equals_, u"=\"", -1) && encode_piece(w, &space_, u" ", -1) &&
              encode_piece(w, &quote_, u"\"", -1);
        unit_bytes_ = space_.length;
        nl_bytes_ = line_.length - (40 - nl_units_) * unit_bytes_;
        utf8_ = w->encode == xml_encode_utf8 && !(flags_ & FORMAT_DROP_BLANKS);
    }
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;
    ~StreamSink() { heap_free(scratch_); }

    bool ok() const noexcept { return ok_; }
    bool stopped() const noexcept { return !ok_; }
    // A name that is not an XML Name is not valid (the walk fails its
    // element), nor is the walk's unset one.
    static bool valid(const Name& name) noexcept { return name.start != nullptr; }

    Name name(const char* schema_name) noexcept {
        auto* slot = schema_name ? names_.find(schema_name) : nullptr;
        if (slot && slot->key == schema_name) return slot->value.name;
        const SchemaElementName element = schema_element_name(schema_name);
        if (!schema_element_name_valid(element)) return Name{};
        const char* start = element.start;
        const uint64_t length = element.length;
        Name name{start, length, nullptr};
        if (length > CACHED_NAME_UNITS || !slot) return name;
        char16 units[CACHED_NAME_UNITS + 4];
        NameEntry& e = slot->value;
        units[0] = u'<';
        for (uint64_t k = 0; k < length; ++k) units[k + 1] = static_cast<uint8_t>(start[k]);
        if (!encode_piece(w_, &e.open, units, static_cast<int32_t>(length + 1))) return name;
        units[0] = u'<';
        units[1] = u'/';
        for (uint64_t k = 0; k < length; ++k) units[k + 2] = static_cast<uint8_t>(start[k]);
        units[length + 2] = u'>';
        if (!encode_piece(w_, &e.close, units, static_cast<int32_t>(length + 3))) return name;
        slot->key = schema_name;
        name.cached = &e;
        e.name = name;
        return name;
    }

    // The document's root, whose only child the top element is.
    Element root() const noexcept { return {{"", 0, nullptr}, -1, PARENT, true}; }

    Element open(Element& parent, const Name& name) noexcept {
        if (!ok_) return Element{};
        if (parent.state == START) {
            put(gt_);
            parent.state = PARENT;
        }
        if (layout_) line(STEP * (parent.depth + 1));
        if (name.cached) {
            put(name.cached->open);
        } else {
            put(lt_);
            put_name(name);
        }
        return {name, parent.depth + 1, START, ok_};
    }

    void close(Element& e) noexcept {
        if (e.state == START) {
            put(empty_end_);
        } else if (e.state == PARENT) {
            if (layout_) line(STEP * e.depth);
            end_tag(e);
        }
        e.state = DONE;
    }

    void fail(Element&) noexcept { ok_ = false; }

    void key(Element&, const char16* key, uint64_t) noexcept {
        put(key_);
        if (unsigned char* out = utf8_ && ok_ ? copy_plain<false>(key, w_->cur, w_->cur + w_->room,
                                                                 PLAIN_UNITS.attribute)
                                               : nullptr) {
            w_->room -= static_cast<int32_t>(out - w_->cur);
            w_->cur = out;
        } else {
            encode(key, -1, ESCAPE_ATTRIBUTE);
        }
        put(quote_);
    }

    void index(Element&, int32_t dimension, int64_t value) noexcept {
        char16 name[8];
        dimension_name(dimension, name);
        put(space_);
        encode(name, -1, ESCAPE_NONE);
        put(equals_);
        encode(IntText(value).units, -1, ESCAPE_ATTRIBUTE);
        put(quote_);
    }

    void string(Element& e, const char16* text) noexcept {
        if (!ok_ || !text || !text[0]) return;  // an empty text leaves an empty element
        if (!utf8_ || !plain_utf8(e, text)) this->text(e, text, static_cast<uint64_t>(t16_length(text)));
    }

    void int_text(Element& e, int64_t value) noexcept {
        // Digits and a sign: the formatter leaves them as they are, and in
        // UTF-8 they are their ASCII bytes.
        if (utf8_ && ok_ && w_->room > 32) {
            w_->cur[0] = '>';
            const std::to_chars_result r = std::to_chars(reinterpret_cast<char*>(w_->cur) + 1,
                                                         reinterpret_cast<char*>(w_->cur) + 32, value);
            const auto n = static_cast<int32_t>(reinterpret_cast<unsigned char*>(r.ptr) - w_->cur);
            w_->cur += n;
            w_->room -= n;
            end_tag(e);
            e.state = DONE;
            return;
        }
        const IntText text(value);
        put(gt_);
        encode(text.units, -1, ESCAPE_TEXT);
        end_tag(e);
        e.state = DONE;
    }

    void double_text(Element& e, double value) noexcept {
        const int32_t at = ws_position();
        double_to_text(-1, at, value);
        ws_set_position(at);
        const char16* text = ws_address(at);
        if (!text || text[0] == 0) {
            ok_ = false;  // the workspace could not serve
            return;
        }
        put(gt_);
        encode(text, -1, ESCAPE_TEXT);
        end_tag(e);
        e.state = DONE;
    }

    void text(Element& e, const void* at, uint64_t units) noexcept;

    // Raw output for the document's own line breaks.
    void newline() noexcept { put_bytes(line_.bytes, nl_bytes_); }
    void put(const Piece& piece) noexcept { put_prefix(piece, piece.length); }

private:
    // The first n bytes of a piece. With room for the whole piece it is
    // copied by one of two fixed sizes (most tags and indentations fit the
    // smaller), and only n bytes are kept.
    void put_prefix(const Piece& piece, int32_t n) noexcept {
        if (ok_ && w_->room >= static_cast<int32_t>(sizeof piece.bytes)) {
            if (n <= SHORT_PIECE)
                std::memcpy(w_->cur, piece.bytes, SHORT_PIECE);
            else
                std::memcpy(w_->cur, piece.bytes, sizeof piece.bytes);
            w_->cur += n;
            w_->room -= n;
            return;
        }
        put_bytes(piece.bytes, n);
    }

    // A leaf's text that is all plain ASCII units and single blanks, which
    // every whitespace rule and the layout leave as they are, copied as its
    // bytes in one pass with its tags. False, nothing written, for any other
    // text or too little room: the general path then writes it.
    bool plain_utf8(Element& e, const char16* text) noexcept;
    // Room for n more bytes; the file writer grows by at least a page.
    bool room(int32_t n) noexcept {
        while (w_->room < n) {
            const int32_t before = w_->room;
            if (!w_->grow || !w_->grow(w_) || w_->room <= before) return ok_ = false;
        }
        return true;
    }

    void put_bytes(const unsigned char* bytes, int32_t n) noexcept {
        if (!ok_ || !room(n)) return;
        std::memcpy(w_->cur, bytes, static_cast<size_t>(n));
        w_->cur += n;
        w_->room -= n;
    }

    void encode(const char16* text, int32_t count, EscapeMode mode) noexcept {
        if (ok_ && !w_->encode(text, count, mode, w_)) ok_ = false;
    }

    // NL and `spaces` blanks.
    // Inlined into every caller: the tags' own lines are the hot ones.
    [[gnu::always_inline]] void line(int64_t spaces) noexcept {
        const int64_t first = spaces < 40 - nl_units_ ? spaces : 40 - nl_units_;
        put_prefix(line_, nl_bytes_ + static_cast<int32_t>(first) * unit_bytes_);
        for (spaces -= first; spaces > 0 && ok_; spaces -= 32) {
            const int64_t n = spaces < 32 ? spaces : 32;
            put_bytes(line_.bytes + nl_bytes_, static_cast<int32_t>(n) * unit_bytes_);
        }
    }

    // A name too long for the cache, a few units at a time (names are
    // bytes, so a piece never splits a character).
    void put_name(const Name& name) noexcept {
        char16 units[64];
        for (uint64_t k = 0; k < name.length && ok_;) {
            int32_t n = 0;
            for (; n < 64 && k < name.length; ++n, ++k) units[n] = static_cast<uint8_t>(name.start[k]);
            encode(units, n, ESCAPE_NONE);
        }
    }

    void end_tag(const Element& e) noexcept {
        if (e.name.cached) {
            put(e.name.cached->close);
        } else {
            put(end_open_);
            put_name(e.name);
            put(gt_);
        }
    }

    // The output of the formatter's rules for one text (text_rules.h).
    struct LeafOut {
        StreamSink* sink;
        void run(const char16* text, int64_t n) noexcept {
            sink->encode(text, static_cast<int32_t>(n), ESCAPE_TEXT);
        }
        void line(int64_t spaces) noexcept { sink->line(spaces); }
        void newline() noexcept { sink->newline(); }
    };
    char16* scratch(uint64_t units) noexcept;

    XmlWriter* w_;
    uint32_t flags_;
    bool layout_;
    // Leaf texts are values: written as they are, and with no line break of
    // the layout in them, so every CR is a reference.
    bool keep_values_;
    int32_t newline_kind_;
    bool ok_ = false;
    bool utf8_ = false;  // UTF-8 output, blanks not dropped: the fast paths apply
    int32_t nl_units_ = 1, nl_bytes_ = 1, unit_bytes_ = 1;
    Piece line_, lt_, gt_, empty_end_, end_open_, key_, equals_, space_, quote_;
    AddressCache<char, NameEntry, NAME_CACHE> names_{};
    char16* scratch_ = nullptr;
    uint64_t scratch_units_ = 0;
};

bool StreamSink::plain_utf8(Element& e, const char16* text) noexcept {
    unsigned char* const begin = w_->cur;
    // The start tag's '>' and the text; the end tag follows on its own.
    const unsigned char* const limit = begin + w_->room;
    if (begin == limit) return false;
    *begin = '>';
    unsigned char* const out = flags_ & FORMAT_JOIN_BLANKS
                                   ? copy_plain<true>(text, begin + 1, limit, PLAIN_UNITS.text)
                                   : copy_plain<false>(text, begin + 1, limit, PLAIN_UNITS.text);
    if (!out) return false;
    const auto n = static_cast<int32_t>(out - begin);
    w_->cur = out;
    w_->room -= n;
    end_tag(e);
    e.state = DONE;
    return true;
}

char16* StreamSink::scratch(uint64_t units) noexcept {
    if (units <= scratch_units_) return scratch_;
    if (units > (uint64_t{1} << 40)) return nullptr;
    auto* grown = static_cast<char16*>(heap_resize(scratch_, units * sizeof(char16)));
    if (!grown) return nullptr;
    scratch_ = grown;
    scratch_units_ = units;
    return grown;
}

void StreamSink::text(Element& e, const void* at, uint64_t n) noexcept {
    if (!ok_ || n == 0) return;  // an empty text leaves an empty element
    const auto* units = static_cast<const char16*>(at);
    const bool aligned = reinterpret_cast<uintptr_t>(at) % alignof(char16) == 0;
    if (keep_values_) {
        if (!aligned || n > INT32_MAX) {
            char16* copy = n <= INT32_MAX ? scratch(n) : nullptr;
            if (!copy) {
                ok_ = false;
                return;
            }
            std::memcpy(copy, at, n * sizeof(char16));
            units = copy;
        }
        put(gt_);
        w_->newline_kind = 0;
        encode(units, static_cast<int32_t>(n), ESCAPE_TEXT);
        w_->newline_kind = newline_kind_;
        end_tag(e);
        e.state = DONE;
        return;
    }
    // A fixed-length text comes as a count: the encoders take counts as
    // 32-bit numbers, and its size is one.
    if (aligned && n <= INT32_MAX && xml_leaf_text_kept(units, n, flags_)) {
        put(gt_);
        encode(units, static_cast<int32_t>(n), ESCAPE_TEXT);
        end_tag(e);
        e.state = DONE;
        return;
    }
    char16* copy = scratch(n);
    if (!copy) {
        ok_ = false;
        return;
    }
    std::memcpy(copy, at, n * sizeof(char16));
    uint64_t m = n;
    if (flags_ & FORMAT_WHITESPACE) {
        // As for a leaf: its start tag counts as a character.
        XmlSpaceState state{0, 1};
        int64_t read = 0;
        m = static_cast<uint64_t>(xml_space_run(copy, &read, static_cast<int64_t>(n), 0, flags_, &state));
    }
    if (m == 0) return;  // nothing left: an empty element
    if (m > INT32_MAX) {
        ok_ = false;
        return;
    }
    bool breaks = false;
    for (uint64_t i = 0; i < m && !breaks; ++i) breaks = is_cr_or_lf(copy[i]);
    put(gt_);
    if (breaks && layout_) {
        LeafOut out{this};
        xml_layout_leaf(copy, static_cast<int64_t>(m), STEP * (e.depth + 1), STEP, false, out);
    } else if (breaks && (flags_ & FORMAT_CRLF)) {
        // Every line break as CR LF, which is this document's own.
        LeafOut out{this};
        int64_t at = 0;
        xml_crlf_runs(copy, &at, static_cast<int64_t>(m), out);
    } else {
        encode(copy, static_cast<int32_t>(m), ESCAPE_TEXT);
    }
    end_tag(e);
    e.state = DONE;
}

using StreamWalk = SchemaWalk<StreamSink>;

int32_t newline_kind_of(uint32_t flags) noexcept {
    if (flags & FORMAT_CRLF) return NEWLINE_CRLF;
    if (flags & FORMAT_LF) return NEWLINE_LF;
    if (flags & FORMAT_CR) return NEWLINE_CR;
    return NEWLINE_LF;  // a new document's
}

constinit int32_t last_cause = WRITE_DONE;

// Why a write that began at `failures` heap failures did not succeed: a
// slip the walk noted, else the file's error, else memory; the encoders
// refuse nothing else.
int32_t cause_of_failure(int64_t file, int64_t failures) noexcept {
    if (write_slip() != WRITE_DONE) return write_slip();
    if (file_error(file) != 0) return WRITE_FILE;
    if (heap_failure_count() != failures) return WRITE_NO_MEMORY;
    return WRITE_UNREPRESENTABLE;
}

// The whole document: prolog, the top element named `top` filled by
// `fill`, and the root's line breaks around it.
template <class Fill>
int32_t stream(int64_t file, const char* top, int32_t encoding, uint32_t format_flags,
               int32_t compose_flags, Fill fill) noexcept {
    last_cause = WRITE_BAD_CALL;
    const bool layout = (format_flags & (FORMAT_LAYOUT | FORMAT_INDENT)) != 0;
    if (format_flags & ~(STREAM_FLAGS | (layout ? FORMAT_REINDENT : 0))) return 0;
    write_slip_reset();
    const int64_t failures = heap_failure_count();
    XmlFileWriter out;
    encoding = xml_file_writer_begin(&out, file, encoding);
    if (encoding == 0) return 0;  // no such file
    bool done = xml_write_prolog(&out.writer, encoding, compose_flags, -1) != 0;
    if (done) {
        StreamSink sink(&out.writer, format_flags, newline_kind_of(format_flags));
        // An empty line between the declaration and the top element.
        if (layout) sink.newline();
        StreamElement root = sink.root();
        const StreamName name = sink.name(top);
        StreamElement element = StreamSink::valid(name) ? sink.open(root, name) : StreamElement{};
        if (!StreamSink::valid(name)) {
            write_slip_note(WRITE_INVALID_NAME);  // a stream's names fail for nothing else
            sink.fail(root);
        }
        if (element) {
            StreamWalk walk(sink);
            fill(walk, element);
            sink.close(element);
        }
        if (layout) sink.newline();
        done = sink.ok();
    }
    const int32_t written = xml_file_writer_end(&out, done);
    last_cause = written ? WRITE_DONE : cause_of_failure(file, failures);
    return written;
}

}  // namespace

int32_t xml_stream_cause() noexcept { return last_cause; }

int32_t xml_stream_record(int64_t file, const void* record, const RecordSchema* schema,
                          int32_t encoding, uint32_t format_flags, int32_t compose_flags) noexcept {
    if (!schema) {
        last_cause = WRITE_BAD_CALL;
        return 0;
    }
    SchemaCursor cursor;
    schema_begin(&cursor, record, schema);
    return stream(file, cursor.record_name, encoding, format_flags, compose_flags,
                  [&](StreamWalk& walk, StreamElement& e) {
                      if (record) walk.members(e, static_cast<const uint8_t*>(record), schema);
                  });
}

int32_t xml_stream_map(int64_t file, HashMap* map, const RecordSchema* schema, int32_t encoding,
                       uint32_t format_flags, int32_t compose_flags) noexcept {
    return stream(file, "map", encoding, format_flags, compose_flags,
                  [&](StreamWalk& walk, StreamElement& e) {
                      if (map) walk.map(e, map, schema);
                  });
}

int32_t xml_stream_list(int64_t file, LinkedList* list, const RecordSchema* schema,
                        int32_t encoding, uint32_t format_flags, int32_t compose_flags) noexcept {
    return stream(file, "list", encoding, format_flags, compose_flags,
                  [&](StreamWalk& walk, StreamElement& e) {
                      if (list) walk.list(e, list, schema);
                  });
}

int32_t xml_stream_array(int64_t file, const void* data, const RecordSchema* schema,
                         int32_t encoding, uint32_t format_flags, int32_t compose_flags) noexcept {
    return stream(file, "array", encoding, format_flags, compose_flags,
                  [&](StreamWalk& walk, StreamElement& e) {
                      if (data) walk.array(e, data, schema);
                  });
}
