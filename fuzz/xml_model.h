// A model of the XML tree kept apart from the runtime's, with a composer and
// a formatter of its own, for the targets that check documents.
//
// The model is a plain tree (std::u16string texts, vectors of children with
// their offsets). Nothing here reads the runtime's nodes except `mirror`
// (which copies a runtime tree into a model, to resynchronise after a step
// that ran out of memory) and `same_tree` (which compares the two). The
// composer finds each child's place from the running sum of the offsets
// clamped to the text's length; the formatter follows the documented rules
// step by step on the model's strings. A null text or name reads as empty
// in both trees, so the model keeps only strings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"

namespace model {

using u16 = std::u16string;

struct Node {
    NodeKind kind = NODE_ELEMENT;
    u16 name, text;
    std::vector<std::pair<u16, u16>> attributes;
    int32_t offset = 0;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;

    Node* add(NodeKind k, const u16& n, size_t at) {
        auto node = std::make_unique<Node>();
        node->kind = k;
        // Only elements and processing instructions take names.
        if (k == NODE_ELEMENT || k == NODE_PI) node->name = n;
        node->parent = this;
        Node* raw = node.get();
        children.insert(children.begin() + static_cast<long>(at), std::move(node));
        return raw;
    }
    size_t index_in_parent() const {
        for (size_t i = 0; i < parent->children.size(); ++i)
            if (parent->children[i].get() == this) return i;
        CHECK(false);
        return 0;
    }
};

inline u16 str(const char16* t) { return t ? u16(t) : u16(); }

// ---- comparing and copying the runtime's tree ----------------------------

inline std::unique_ptr<Node> mirror(const XmlNode* x) {
    auto m = std::make_unique<Node>();
    m->kind = x->kind.get();
    m->name = str(x->name.get());
    m->text = str(x->text.get());
    m->offset = x->offset.get();
    for (int32_t i = 0; i < x->attribute_count.get(); ++i)
        m->attributes.emplace_back(str(xml_attribute_name(x, i)), str(xml_attribute_value(x, i)));
    for (XmlNode* k = x->first_child.get(); k; k = k->next.get()) {
        m->children.push_back(mirror(k));
        m->children.back()->parent = m.get();
    }
    return m;
}

// Iterative, so trees thousands of levels deep compare without recursion.
inline bool same_tree(const XmlNode* x, const Node* m, bool offsets = true) {
    std::vector<std::pair<const XmlNode*, const Node*>> todo{{x, m}};
    while (!todo.empty()) {
        auto [a, b] = todo.back();
        todo.pop_back();
        if (a->kind.get() != b->kind || str(a->name.get()) != b->name || str(a->text.get()) != b->text)
            return false;
        if (offsets && a->offset.get() != b->offset) return false;
        if (a->attribute_count.get() != static_cast<int32_t>(b->attributes.size())) return false;
        for (int32_t i = 0; i < a->attribute_count.get(); ++i)
            if (str(xml_attribute_name(a, i)) != b->attributes[i].first ||
                str(xml_attribute_value(a, i)) != b->attributes[i].second)
                return false;
        size_t i = 0;
        for (XmlNode* k = a->first_child.get(); k; k = k->next.get(), ++i) {
            if (i >= b->children.size()) return false;
            todo.push_back({k, b->children[i].get()});
        }
        if (i != b->children.size()) return false;
    }
    return true;
}

// Every node's positive offsets add up to no more than its text's length:
// the trees the formatter is built for.
inline bool offsets_sound(const Node* n) {
    std::vector<const Node*> todo{n};
    while (!todo.empty()) {
        const Node* a = todo.back();
        todo.pop_back();
        int64_t sum = 0;
        for (auto& k : a->children) {
            if (k->offset < 0) return false;
            sum += k->offset;
            todo.push_back(k.get());
        }
        if (sum > static_cast<int64_t>(a->text.size())) return false;
    }
    return true;
}

inline bool blank(char16 u) { return u == u' ' || u == u'\t'; }
inline bool breaks(char16 u) { return u == u'\r' || u == u'\n'; }

// ---- composing ---------------------------------------------------------

// Output in one of the three encodings. Each piece is escaped and encoded
// on its own, as the composer hands pieces to its encoder: a surrogate pair
// split between two pieces is not joined. A lone surrogate, U+FFFE and
// U+FFFF (any encoding), in text and attribute values a control character
// other than tab, LF and CR, and in single bytes a unit above `top` outside
// text and attribute values fail the composition: `failed` is set, the
// output ends before that unit and later pieces add nothing.
struct Sink {
    int32_t encoding = 25;
    int32_t newline_kind = 2;  // of the document written
    u16 units;
    std::string bytes;
    bool failed = false;
    // Single bytes: the highest unit written as its byte (0x7F where no
    // declaration names ISO-8859-1, so that a reader takes the bytes as
    // UTF-8).
    uint32_t top = 0xFF;

    void put(const u16& text, EscapeMode mode) {
        if (failed) return;
        u16 t;
        for (size_t i = 0; i < text.size(); ++i) {
            const char16 u = text[i];
            const char16* r = nullptr;
            // Markup characters in text and values; quotes, LF and tab in
            // values; CR in both (what a reader would otherwise normalise),
            // except the document's own line break in text.
            const bool layout = mode == ESCAPE_TEXT &&
                                (newline_kind == 4 ||
                                 (newline_kind == 1 && i + 1 < text.size() && text[i + 1] == u'\n'));
            if (mode != ESCAPE_NONE) {
                if (u == u'<') r = u"&lt;";
                else if (u == u'>') r = u"&gt;";
                else if (u == u'&') r = u"&amp;";
                else if (u == u'\r' && !layout) r = u"&#13;";
            }
            if (mode == ESCAPE_ATTRIBUTE) {
                if (u == u'\'') r = u"&apos;";
                else if (u == u'"') r = u"&quot;";
                else if (u == u'\n') r = u"&#10;";
                else if (u == u'\t') r = u"&#9;";
            }
            if (r) t += r;
            else t += u;
        }
        for (size_t i = 0; i < t.size(); ++i) {
            const uint32_t u = t[i];
            uint32_t cp = u;
            size_t n = 1;
            if (u >= 0xFFFE || (mode != ESCAPE_NONE && u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r')) {
                failed = true;
                return;
            }
            if (u >= 0xD800 && u <= 0xDFFF) {
                if (u > 0xDBFF || i + 1 == t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF) {
                    failed = true;
                    return;
                }
                cp = 0x10000 + ((u - 0xD800) << 10) + (t[i + 1] - 0xDC00);
                n = 2;
            }
            if (encoding == 25) {
                units += t.substr(i, n);
                i += n - 1;
                continue;
            }
            i += n - 1;
            if (encoding != 2) {
                if (cp <= top) {
                    bytes += static_cast<char>(cp);
                } else if (mode == ESCAPE_NONE) {
                    failed = true;
                    return;
                } else {
                    char reference[16];
                    std::snprintf(reference, sizeof reference, "&#x%X;", cp);
                    bytes += reference;
                }
                continue;
            }
            if (cp < 0x80) {
                bytes += static_cast<char>(cp);
            } else if (cp < 0x800) {
                bytes += static_cast<char>(0xC0 | cp >> 6);
                bytes += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                bytes += static_cast<char>(0xE0 | cp >> 12);
                bytes += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
                bytes += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                bytes += static_cast<char>(0xF0 | cp >> 18);
                bytes += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
                bytes += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
                bytes += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
    }
    void markup(const u16& text) { put(text, ESCAPE_NONE); }
};

// Explicit stack of (node, next child) frames, so deep trees compose too.
// With `values_kept` (FORMAT_INDENT) only the line breaks of element-only
// content are written raw: leaves and mixed content, with all below it, are
// written as in an LF document.
inline void compose_node(Sink& out, const Node* top, bool values_kept = false) {
    struct Frame {
        const Node* node;
        size_t next;    // next child to write
        int64_t sum;    // offsets seen so far
        size_t written; // text units written so far
        int32_t kind;   // the newline kind for this node's text
    };
    std::vector<Frame> stack;
    const int32_t doc_kind = out.newline_kind;
    auto kind_for = [&](const Node* n) {
        if (!values_kept) return doc_kind;
        if (!stack.empty() && stack.back().kind == 0) return 0;
        bool layout = !n->children.empty();
        for (char16 u : n->text)
            if (!blank(u) && !breaks(u)) layout = false;
        return layout ? doc_kind : 0;
    };
    auto open = [&](const Node* n) {
        switch (n->kind) {
        case NODE_COMMENT: out.markup(u"<!--" + n->text + u"-->"); return;
        case NODE_CDATA: out.markup(u"<![CDATA[" + n->text + u"]]>"); return;
        case NODE_RAW: out.markup(n->text); return;
        case NODE_PI: out.markup(u"<?" + n->name + u" " + n->text + u"?>"); return;
        case NODE_ROOT: stack.push_back({n, 0, 0, 0, kind_for(n)}); return;
        default:
            out.markup(u"<" + n->name);
            for (auto& [name, value] : n->attributes) {
                out.markup(u" " + name + u"=\"");
                out.put(value, ESCAPE_ATTRIBUTE);
                out.markup(u"\"");
            }
            if (n->children.empty() && n->text.empty()) {
                out.markup(u"/>");
                return;
            }
            out.markup(u">");
            stack.push_back({n, 0, 0, 0, kind_for(n)});
        }
    };
    open(top);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Node* n = f.node;
        const size_t length = n->text.size();
        out.newline_kind = f.kind;
        if (f.next < n->children.size()) {
            const Node* k = n->children[f.next++].get();
            if (k->offset > 0) {
                f.sum += k->offset;
                size_t cut = f.sum < static_cast<int64_t>(length) ? static_cast<size_t>(f.sum) : length;
                if (cut > f.written) out.put(n->text.substr(f.written, cut - f.written), ESCAPE_TEXT);
                if (cut > f.written) f.written = cut;
            }
            open(k);
            continue;
        }
        if (f.written < length) out.put(n->text.substr(f.written), ESCAPE_TEXT);
        if (n->kind != NODE_ROOT) out.markup(u"</" + n->name + u">");
        stack.pop_back();
    }
    out.newline_kind = doc_kind;
}

struct Document {
    std::unique_ptr<Node> root;
    int32_t standalone = -1;
    int32_t newline_kind = NEWLINE_LF;
    bool values_kept = false;  // laid out by FORMAT_INDENT
    Document() : root(std::make_unique<Node>()) { root->kind = NODE_ROOT; }
};

// `room`: bytes of the writer's first region (the mark is written only when
// it fits there).
inline void compose(Sink& out, const Document& doc, int32_t flags, int32_t room) {
    out.newline_kind = doc.newline_kind;
    if (out.encoding != 2 && out.encoding != 25 && (flags & (COMPOSE_NO_DECLARATION | COMPOSE_DECLARE_UTF16)))
        out.top = 0x7F;
    if (flags & COMPOSE_BOM) {
        if (out.encoding == 25 && room >= 2) out.units += char16(0xFEFF);
        else if (out.encoding == 2 && room >= 3) out.bytes += "\xEF\xBB\xBF";
    }
    if (!(flags & COMPOSE_NO_DECLARATION)) {
        const int32_t named = flags & COMPOSE_DECLARE_UTF16 ? 25 : out.encoding;
        out.markup(named == 25  ? u"<?xml version=\"1.0\" encoding=\"UTF-16\""
                   : named == 2 ? u"<?xml version=\"1.0\" encoding=\"UTF-8\""
                                       : u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"");
        if (doc.standalone == 0) out.markup(u" standalone=\"no\"");
        if (doc.standalone == 1) out.markup(u" standalone=\"yes\"");
        out.markup(u"?>");
    }
    compose_node(out, doc.root.get(), doc.values_kept);
}

// The workspace form: a failed composition leaves the empty text.
inline u16 compose16(const Document& doc, int32_t flags = 0) {
    Sink s;
    compose(s, doc, flags, 4096);
    return s.failed ? u16() : s.units;
}

// ---- formatting --------------------------------------------------------

inline bool has_break(const u16& s) {
    for (char16 u : s)
        if (breaks(u)) return true;
    return false;
}

// Length of the line break at s[i] within s[i, end): 2 for CR LF, 1 for a
// lone CR or LF, 0 for anything else.
inline size_t break_at(const u16& s, size_t i, size_t end) {
    if (i >= end || !breaks(s[i])) return 0;
    return s[i] == u'\r' && i + 1 < end && s[i + 1] == u'\n' ? 2 : 1;
}

// The segments of a parent's text: before child k, [start, end); the tail
// after the last child. A negative offset counts as 0; a segment ends early
// at the end of the text.
inline std::vector<std::pair<size_t, size_t>> segments(const Node* n) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t at = 0, length = n->text.size();
    for (auto& k : n->children) {
        size_t want = k->offset > 0 ? static_cast<size_t>(k->offset) : 0;
        size_t end = at + want < length ? at + want : length;
        out.push_back({at, end});
        at = end;
    }
    out.push_back({at, length});
    return out;
}

struct SpaceState {
    bool after_break = false, after_char = false;
};

inline uint32_t kind_mask(NodeKind kind, uint32_t flags) {
    if (kind == NODE_CDATA || kind == NODE_PI) return flags & ~0x78u;
    if (kind == NODE_RAW) return flags & ~(FORMAT_DROP_BREAKS | FORMAT_DROP_BLANKS);
    return flags;
}

inline u16 space_rewrite(const u16& s, size_t from, size_t to, uint32_t f, SpaceState& st) {
    u16 out;
    for (size_t i = from; i < to;) {
        size_t b = break_at(s, i, to);
        if (b) {
            bool drop = (f & FORMAT_DROP_BREAKS) || ((f & FORMAT_JOIN_BREAKS) && st.after_break);
            if (!drop) {
                if (f & FORMAT_LF) out += u'\n';
                else if (f & FORMAT_CR) out += u'\r';
                else out += s.substr(i, b);
                st.after_break = true;
                st.after_char = false;
            }
            i += b;
            continue;
        }
        char16 u = s[i++];
        if (blank(u)) {
            bool drop = (f & FORMAT_DROP_BLANKS) || ((f & FORMAT_JOIN_BLANKS) && !st.after_char);
            if (!drop) {
                out += u;
                st.after_break = st.after_char = false;
            }
        } else {
            out += u;
            st.after_break = false;
            st.after_char = true;
        }
    }
    return out;
}

// Under FORMAT_INDENT: a node that keeps its text and its whole subtree (a
// leaf, CDATA, a PI, or a container whose text is not only blanks and breaks).
inline bool keeps(const Node* n) {
    if (n->children.empty() || n->kind == NODE_CDATA || n->kind == NODE_PI) return true;
    for (char16 u : n->text)
        if (!blank(u) && !breaks(u)) return true;
    return false;
}

// The whitespace pass (recursive; the format target keeps its trees within
// a few hundred levels). A dry node only moves the state.
inline void normalize(Node* n, uint32_t flags, SpaceState& st, bool dry = false) {
    const uint32_t f = kind_mask(n->kind, flags);
    dry = dry || ((flags & FORMAT_INDENT) && keeps(n));
    if (n->text.empty()) {
        for (auto& k : n->children) {
            if (!dry) k->offset = 0;
            normalize(k.get(), flags, st, dry);
        }
        return;
    }
    if (n->kind != NODE_ROOT) {
        st.after_char = true;
        st.after_break = false;
    }
    auto seg = segments(n);
    u16 result;
    std::vector<int32_t> offsets;
    for (size_t i = 0; i < n->children.size(); ++i) {
        u16 piece = space_rewrite(n->text, seg[i].first, seg[i].second, f, st);
        offsets.push_back(static_cast<int32_t>(piece.size()));
        result += piece;
        normalize(n->children[i].get(), flags, st, dry);
        st.after_char = true;
    }
    result += space_rewrite(n->text, seg.back().first, seg.back().second, f, st);
    if (dry) return;
    n->text = result;
    for (size_t i = 0; i < n->children.size(); ++i) n->children[i]->offset = offsets[i];
}

inline u16 crlf_rewrite(const u16& s, size_t from, size_t to) {
    u16 out;
    for (size_t i = from; i < to;) {
        size_t b = break_at(s, i, to);
        if (b) {
            out += u"\r\n";
            i += b;
        } else {
            out += s[i++];
        }
    }
    return out;
}

inline void convert_crlf_text(Node* n) {
    if (!has_break(n->text)) return;
    auto seg = segments(n);
    u16 result;
    for (size_t i = 0; i < n->children.size(); ++i) {
        u16 piece = crlf_rewrite(n->text, seg[i].first, seg[i].second);
        n->children[i]->offset = static_cast<int32_t>(piece.size());
        result += piece;
    }
    result += crlf_rewrite(n->text, seg.back().first, seg.back().second);
    n->text = result;
}

inline void convert_crlf(Node* n) {
    convert_crlf_text(n);
    for (auto& k : n->children) convert_crlf(k.get());
}

struct Layout {
    u16 nl;
    int32_t step;
    uint32_t flags;

    static u16 spaces(int64_t n) { return n > 0 ? u16(static_cast<size_t>(n), u' ') : u16(); }
    void drop_spaces(u16& out, int64_t n) const {
        // the line break wrote ind spaces; take the last `n` of them away
        size_t k = n > 0 ? static_cast<size_t>(n) : 0;
        CHECK(out.size() >= k);
        out.resize(out.size() - k);
    }

    // Copies s[i, end) with each line break written as NL and ind spaces,
    // the blanks after it skipped. Returns whether it ended right after such
    // a break (its spaces included); `i` is left where reading stopped, which
    // is past `end` when a CR at the end was read with the LF after it
    // (`limit` is where the text really ends).
    bool copy_run(const u16& s, size_t& i, size_t end, size_t limit, int64_t ind, u16& out) const {
        bool after_break = false;
        while (i < end) {
            if (breaks(s[i])) {
                size_t b = break_at(s, i, limit);
                i += b;
                out += nl + spaces(ind);
                while (i < end && blank(s[i])) ++i;
                after_break = true;
            } else {
                out += s[i++];
                after_break = false;
            }
        }
        return after_break;
    }

    void run(Node* n, int64_t ind) const {
        if ((flags & FORMAT_INDENT) && keeps(n)) return;
        if (n->kind == NODE_CDATA || n->kind == NODE_PI) {
            if (flags & FORMAT_CRLF) convert_crlf_text(n);
            return;
        }
        const bool root = n->kind == NODE_ROOT;
        auto root_gap = [&](size_t i) {
            return root && (i == 0 || n->children[i]->kind == NODE_ELEMENT ||
                            n->children[i - 1]->kind == NODE_ELEMENT);
        };
        if (n->text.empty()) {
            if (n->children.empty()) return;
            u16 out;
            for (size_t i = 0; i < n->children.size(); ++i) {
                size_t before = out.size();
                if (root_gap(i)) out += nl;
                out += nl + spaces(ind);
                n->children[i]->offset = static_cast<int32_t>(out.size() - before);
                run(n->children[i].get(), ind + step);
            }
            out += nl;
            if (!root) out += spaces(ind - step);
            n->text = out;
            return;
        }
        if (n->children.empty() && (n->kind == NODE_ELEMENT || n->kind == NODE_COMMENT) && !has_break(n->text))
            return;
        const u16& s = n->text;
        const size_t length = s.size();
        u16 out;
        size_t at = 0;
        for (size_t c = 0; c < n->children.size(); ++c) {
            Node* k = n->children[c].get();
            size_t want = k->offset > 0 ? static_cast<size_t>(k->offset) : 0;
            size_t end = at + want < length ? at + want : length;
            size_t before = out.size();
            size_t i = at;
            while (i < end && blank(s[i])) ++i;
            bool left = i < end;
            bool done = false;
            if (left && !breaks(s[i])) out += nl + spaces(ind);
            if (root_gap(c)) {
                out += nl;
                if (!left) {
                    out += nl + spaces(ind);
                    done = true;
                }
            }
            if (!done && !left) {
                out += nl + spaces(ind);
                done = true;
            }
            if (!done) {
                bool after_break = copy_run(s, i, end, length, ind, out);
                if (!after_break || i > end) out += nl + spaces(ind);
            }
            at = i > end ? i : end;
            k->offset = static_cast<int32_t>(out.size() - before);
            run(k, ind + step);
        }
        if (n->children.empty()) {
            size_t i = 0;
            while (i < length && blank(s[i])) ++i;
            if (i < length && breaks(s[i])) {
                tail(s, i, ind, root, out);
            } else {
                out += nl + spaces(ind);
                if (i == length) {
                    if (!root) drop_spaces(out, step);
                } else {
                    tail(s, i, ind, root, out);
                }
            }
        } else if (at >= length) {
            if (!root) out += nl + spaces(ind - step);
        } else {
            tail(s, at, ind, root, out);
        }
        n->text = out;
    }

    void tail(const u16& s, size_t i, int64_t ind, bool root, u16& out) const {
        bool after_break = copy_run(s, i, s.size(), s.size(), ind, out);
        if (root) return;
        if (after_break) drop_spaces(out, step);
        else out += nl + spaces(ind - step);
    }
};

inline void reindent_run(const u16& s, size_t from, size_t to, bool tail, int64_t count, int32_t step,
                         uint32_t flags, u16& out) {
    bool after_break = false;
    for (size_t i = from; i < to;) {
        size_t b = break_at(s, i, to);
        if (b) {
            if (b == 2 || (flags & FORMAT_CRLF)) out += u"\r\n";
            else out += s[i];
            i += b;
            out += Layout::spaces(count);
            while (i < to && blank(s[i])) ++i;
            after_break = true;
        } else {
            out += s[i++];
            after_break = false;
        }
    }
    if (tail && after_break) out.resize(out.size() - static_cast<size_t>(step));
}

inline void reindent(Node* n, int64_t count, int32_t step, uint32_t flags) {
    if (n->kind == NODE_CDATA || n->kind == NODE_PI) {
        if (flags & FORMAT_CRLF) convert_crlf_text(n);
        return;
    }
    if (!has_break(n->text)) {
        for (auto& k : n->children) reindent(k.get(), count, step, flags);
        return;
    }
    count += step;
    auto seg = segments(n);
    u16 out;
    for (size_t i = 0; i < n->children.size(); ++i) {
        size_t before = out.size();
        reindent_run(n->text, seg[i].first, seg[i].second, false, count, step, flags, out);
        n->children[i]->offset = static_cast<int32_t>(out.size() - before);
    }
    reindent_run(n->text, seg.back().first, seg.back().second, true, count, step, flags, out);
    n->text = out;
    for (auto& k : n->children) reindent(k.get(), count, step, flags);
}

inline void format(Document& doc, uint32_t flags, int32_t step) {
    if (step < 0) step = 0;
    if (flags & FORMAT_INDENT) flags |= FORMAT_LAYOUT;
    if (flags & FORMAT_LAYOUT) flags |= FORMAT_JOIN_BREAKS | FORMAT_JOIN_BLANKS;
    doc.values_kept = (flags & FORMAT_INDENT) != 0;
    if (flags & 0x7E) {
        SpaceState st;
        normalize(doc.root.get(), flags, st);
    }
    if (flags & FORMAT_CRLF) doc.newline_kind = NEWLINE_CRLF;
    else if (flags & FORMAT_LF) doc.newline_kind = NEWLINE_LF;
    else if (flags & FORMAT_CR) doc.newline_kind = NEWLINE_CR;
    else if (doc.newline_kind == 0) doc.newline_kind = NEWLINE_LF;
    if (flags & FORMAT_LAYOUT) {
        Layout l;
        l.nl = doc.newline_kind == NEWLINE_CRLF ? u"\r\n" : doc.newline_kind == NEWLINE_CR ? u"\r" : u"\n";
        l.step = step;
        l.flags = flags;
        l.run(doc.root.get(), 0);
    } else if (flags & FORMAT_REINDENT) {
        reindent(doc.root.get(), 0, step, flags);
    } else if (flags & FORMAT_CRLF) {
        convert_crlf(doc.root.get());
    }
}

}  // namespace model
