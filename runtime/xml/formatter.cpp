#include "runtime/xml/formatter.h"

#include <cstdint>

#include "runtime/core/char_class.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/xml/text_rules.h"

namespace {

constexpr char16 CR = u'\r';
constexpr char16 LF = u'\n';



inline bool owned(const void* block) noexcept {
    return block != nullptr && reinterpret_cast<uintptr_t>(block) % 8 == 0;
}

inline Text16 text_of(const XmlNode* node) noexcept { return node->text.get(); }
inline XmlNode* first_of(const XmlNode* node) noexcept { return node->first_child.get(); }
inline XmlNode* next_of(const XmlNode* node) noexcept { return node->next.get(); }
inline NodeKind kind_of(const XmlNode* node) noexcept { return node->kind.get(); }
inline bool is_root(const XmlNode* node) noexcept { return kind_of(node) == NODE_ROOT; }
inline bool is_verbatim(const XmlNode* node) noexcept {
    return kind_of(node) == NODE_CDATA || kind_of(node) == NODE_PI;
}
inline int64_t offset_of(const XmlNode* node) noexcept {
    const int32_t offset = node->offset.get();
    return offset < 0 ? 0 : offset;
}

inline bool is_empty(const char16* text) noexcept { return text == nullptr || text[0] == 0; }

bool has_break(const char16* text) noexcept {
    if (text == nullptr) return false;
    for (;; ++text) {
        const char16 c = *text;
        if (c > CR) continue;  // most units: one test each
        if (c == 0) return false;
        if (is_cr_or_lf(c)) return true;
    }
}

// True when a container's text holds a unit other than a blank or a line
// break: mixed content, whose texts are values to a layout that keeps them.
bool has_content(const char16* text) noexcept {
    if (text == nullptr) return false;
    for (;; ++text) {
        const char16 c = *text;
        if (c > u' ') return true;
        if (c == 0) return false;
        if (!is_space_or_tab(c) && !is_cr_or_lf(c)) return true;
    }
}

// Under FORMAT_INDENT: a node whose text the layout keeps as it is, with its
// whole subtree. Only containers of element-only content are laid out.
bool keeps_text(const XmlNode* node) noexcept {
    return first_of(node) == nullptr || is_verbatim(node) || has_content(text_of(node));
}

// Length and the number of CR and LF units (an upper bound of the breaks).
void measure(const char16* text, int64_t* length, int64_t* breaks) noexcept {
    int64_t n = 0, b = 0;
    for (; text[n] != 0; ++n)
        if (is_cr_or_lf(text[n])) ++b;
    *length = n;
    *breaks = b;
}

// a * b + c on non-negative numbers, or -1 when it leaves the int64 range.
int64_t checked_mul_add(int64_t a, int64_t b, int64_t c) noexcept {
    int64_t product, sum;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum))
        return -1;
    return sum;
}

// A working text of `units` units (terminator included) for `node`, or null
// (a size that overflowed is passed as -1). Without it the node keeps its old
// layout, so its document is marked.
char16* working_block(XmlNode* node, int64_t units) noexcept {
    char16* block = units <= 0 || units > INT64_MAX / 2
                        ? nullptr
                        : static_cast<char16*>(mem_alloc(static_cast<uint64_t>(units) * 2));
    if (block == nullptr) xml_mark_failed(node);
    return block;
}

// Puts a finished working text in place of the node's text: copied into the
// old block when that is owned and can be resized, else into a new block;
// when neither is possible the working block itself becomes the text.
void install_text(XmlNode* node, char16* work, int64_t length) noexcept {
    work[length] = 0;
    const uint64_t bytes = static_cast<uint64_t>(length + 1) * 2;
    Text16 old = text_of(node);
    void* destination;
    if (owned(old)) {
        destination = mem_resize(old, bytes);
        if (destination == nullptr) {
            mem_free(old);  // a failed resize keeps the old block: it must not leak
            node->text = work;
            return;
        }
    } else {
        destination = mem_alloc(bytes);
        if (destination == nullptr) {
            node->text = work;
            xml_release_text(node, old);
            return;
        }
        xml_release_text(node, old);
    }
    mem_copy(destination, work, bytes);
    mem_free(work);
    node->text = static_cast<Text16>(destination);
}

// Appends to a working text sized in advance.
struct TextOut {
    char16* at;
    int64_t length;
    int32_t newline_kind;

    void put(char16 c) noexcept { at[length++] = c; }
    void run(const char16* text, int64_t n) noexcept {
        for (int64_t i = 0; i < n; ++i) put(text[i]);
    }
    void spaces(int64_t n) noexcept {
        for (; n > 0; --n) put(u' ');
    }
    void newline() noexcept {
        if (newline_kind == NEWLINE_CRLF) {
            put(CR);
            put(LF);
        } else {
            put(newline_kind == NEWLINE_CR ? CR : LF);
        }
    }
    void line(int64_t indentation) noexcept {
        newline();
        spaces(indentation);
    }
    // Takes back up to n spaces just written.
    void unspace(int64_t n) noexcept {
        for (; n > 0 && length > 0 && at[length - 1] == u' '; --n) --length;
    }
};

inline int64_t newline_length(int32_t newline_kind) noexcept {
    return newline_kind == NEWLINE_CRLF ? 2 : 1;
}

// Pre-order walk of the subtree of `top`. visit(node) handles one node and
// answers whether to go into its children; down(node) is called before going
// into a node's children, up(node) after leaving them.
template <class Visit, class Down, class Up>
void walk(XmlNode* top, Visit visit, Down down, Up up) noexcept {
    XmlNode* node = top;
    for (;;) {
        xml_fetch_ahead(node);
        XmlNode* child = visit(node) ? first_of(node) : nullptr;
        if (child != nullptr) {
            down(node);
            node = child;
            continue;
        }
        while (node != top && next_of(node) == nullptr) {
            node = node->parent.get();
            up(node);
        }
        if (node == top) return;
        node = next_of(node);
    }
}

// ---------------------------------------------------------------------------
// CR LF conversion

// Converts text[*at .. end) (ending early at the NUL) with every break as
// CR LF; writes to `out` unless it is null. Answers the units produced.
int64_t crlf_run(const char16* text, int64_t* at, int64_t end, char16* out) noexcept {
    struct Units {
        char16* out;
        int64_t n;
        void run(const char16* units, int64_t k) noexcept {
            if (out != nullptr)
                for (int64_t i = 0; i < k; ++i) out[n + i] = units[i];
            n += k;
        }
        void newline() noexcept {
            if (out != nullptr) {
                out[n] = CR;
                out[n + 1] = LF;
            }
            n += 2;
        }
    } units{out, 0};
    xml_crlf_runs(text, at, end, units);
    return units.n;
}

// One pass over a node's text by segments: measures when `out` is null,
// otherwise writes and sets the children's offsets.
int64_t crlf_text(XmlNode* node, const char16* text, char16* out) noexcept {
    int64_t p = 0, n = 0;
    for (XmlNode* child = first_of(node); child != nullptr; child = next_of(child)) {
        const int64_t written = crlf_run(text, &p, p + offset_of(child), out ? out + n : nullptr);
        if (out != nullptr) child->offset = static_cast<int32_t>(written);
        n += written;
    }
    return n + crlf_run(text, &p, INT64_MAX, out ? out + n : nullptr);
}

void crlf_node(XmlNode* node) noexcept {
    Text16 text = text_of(node);
    if (!has_break(text)) return;
    const int64_t length = crlf_text(node, text, nullptr);
    char16* converted = working_block(node, length + 1);
    if (converted == nullptr) return;
    crlf_text(node, text, converted);
    xml_release_text(node, text);
    node->text = converted;
}

// ---------------------------------------------------------------------------
// Whitespace pass

uint32_t flags_for(const XmlNode* node, uint32_t flags) noexcept {
    switch (kind_of(node)) {
        case NODE_CDATA:
        case NODE_PI:
            return flags & ~(FORMAT_DROP_BREAKS | FORMAT_JOIN_BREAKS | FORMAT_DROP_BLANKS |
                             FORMAT_JOIN_BLANKS);
        case NODE_RAW:
            return flags & ~(FORMAT_DROP_BREAKS | FORMAT_DROP_BLANKS);
        default:
            return flags;
    }
}

// Rewrites the rest of a text from (read, write) and ends it with a NUL.
template <bool WRITE = true>
void space_tail(char16* text, int64_t read, int64_t write, uint32_t flags,
                XmlSpaceState* state) noexcept {
    write = xml_space_run<WRITE>(text, &read, INT64_MAX, write, flags, state);
    xml_space_put<WRITE>(text, write, 0);
}

inline void count_as_markup(XmlSpaceState* state) noexcept {
    state->after_char = 1;
    state->after_break = 0;
}

// The start tag counts as a character: one blank at the start of an
// element's text survives joining. The root has no tag.
void enter_text(const XmlNode* node, XmlSpaceState* state) noexcept {
    if (!is_root(node)) count_as_markup(state);
}

// Passes a node without children: its whole text is one tail.
void space_leaf(XmlNode* node, uint32_t flags, XmlSpaceState* state, bool dry) noexcept {
    char16* text = text_of(node);
    if (is_empty(text)) return;
    enter_text(node, state);
    if (dry)
        space_tail<false>(text, 0, 0, flags_for(node, flags), state);
    else
        space_tail(text, 0, 0, flags_for(node, flags), state);
}

// A node whose children the pass is inside: the child being passed (null
// once the tail is reached) and how far the node's text has been read and
// rewritten. A node without text only hands its state through. A dry level
// (a text that FORMAT_INDENT keeps, and everything below it) is read for
// the state but neither written nor given new offsets.
struct SpaceLevel {
    XmlNode* node;
    XmlNode* child;
    int64_t read;
    int64_t write;
    bool has_text;
    bool dry;
};

// One level per node from the top of the pass down to the current one, in a
// SizedBlock that doubles when the tree is deeper than it has room for.
struct SpaceStack {
    SpaceLevel* levels;
    int64_t depth;
    int64_t capacity;
};

constexpr int64_t FIRST_LEVELS = 16;

// Pushes a level for `node`, before its first child; false when the stack
// cannot grow.
bool push_level(SpaceStack* stack, XmlNode* node, bool dry) noexcept {
    if (stack->depth == stack->capacity) {
        const int64_t capacity = stack->capacity == 0 ? FIRST_LEVELS : 2 * stack->capacity;
        const uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(SpaceLevel);
        void* grown = stack->levels == nullptr ? mem_alloc(bytes) : mem_resize(stack->levels, bytes);
        if (grown == nullptr) return false;
        stack->levels = static_cast<SpaceLevel*>(grown);
        stack->capacity = capacity;
    }
    stack->levels[stack->depth++] = SpaceLevel{node, first_of(node), 0, 0, !is_empty(text_of(node)), dry};
    return true;
}

// Rewrites the level's next piece of text: the segment before its child,
// whose offset becomes the rewritten length, or the tail and the NUL.
void space_segment(SpaceLevel* level, uint32_t flags, XmlSpaceState* state) noexcept {
    if (!level->has_text) return;
    char16* text = text_of(level->node);
    const uint32_t own = flags_for(level->node, flags);
    const int64_t start = level->write;
    if (level->dry) {
        const int64_t end = level->child == nullptr ? INT64_MAX : level->read + offset_of(level->child);
        level->write = xml_space_run<false>(text, &level->read, end, start, own, state);
        return;
    }
    if (level->child == nullptr) {
        space_tail(text, level->read, start, own, state);
        return;
    }
    const int64_t end = level->read + offset_of(level->child);
    level->write = xml_space_run(text, &level->read, end, start, own, state);
    level->child->offset = static_cast<int32_t>(level->write - start);
}

// Below a container without text every child stands at offset 0. Each is
// set as the pass reaches it rather than in a sweep of its own, so a wide
// container's children are visited once.
inline void clear_offset(SpaceLevel* level) noexcept {
    if (!level->has_text && !level->dry && level->child != nullptr) level->child->offset = 0;
}

// Whether the pass only reads `node` (see SpaceLevel): under FORMAT_INDENT,
// a node that keeps its text or stands below one that does.
bool is_dry(const SpaceStack* stack, const XmlNode* node, uint32_t flags) noexcept {
    if (!(flags & FORMAT_INDENT)) return false;
    if (stack->depth > 0 && stack->levels[stack->depth - 1].dry) return true;
    return keeps_text(node);
}

// Starts a node; answers its first child, to be passed next, or null when
// the node is done. A node that cannot get a level is left as it was, with
// its subtree, and counts as markup.
XmlNode* space_enter(SpaceStack* stack, XmlNode* node, uint32_t flags, XmlSpaceState* state) noexcept {
    xml_fetch_ahead(node);
    const bool dry = is_dry(stack, node, flags);
    if (first_of(node) == nullptr) {
        space_leaf(node, flags, state, dry);
        return nullptr;
    }
    if (!push_level(stack, node, dry)) {
        xml_mark_failed(node);
        count_as_markup(state);
        return nullptr;
    }
    SpaceLevel* level = &stack->levels[stack->depth - 1];
    if (level->has_text) enter_text(node, state);
    clear_offset(level);
    space_segment(level, flags, state);
    return level->child;
}

// Back in the top level after its child's subtree; answers the next child
// to pass, or null when the level's node is done (its level is popped).
XmlNode* space_resume(SpaceStack* stack, uint32_t flags, XmlSpaceState* state) noexcept {
    SpaceLevel* level = &stack->levels[stack->depth - 1];
    if (level->has_text) state->after_char = 1;  // the child's markup counts as a character
    level->child = next_of(level->child);
    clear_offset(level);
    space_segment(level, flags, state);
    if (level->child == nullptr) --stack->depth;
    return level->child;
}

// ---------------------------------------------------------------------------
// Layout

// Copies a tail text[p ..] for the layout: breaks become NL and the
// indentation, the blanks after them are skipped. Ending right after a
// break takes the last step spaces back; ending after a character closes the
// line at the node's own column. The root gets neither.
void layout_tail(const char16* text, int64_t p, TextOut* out, int64_t ind, int64_t step,
                 bool root) noexcept {
    while (text[p] != 0) {
        if (is_cr_or_lf(text[p])) {
            p += xml_break_length(text, p, INT64_MAX);
            out->line(ind);
            while (is_space_or_tab(text[p])) ++p;
            if (text[p] == 0) {
                if (!root) out->unspace(step);
                return;
            }
        } else {
            out->put(text[p++]);
        }
    }
    if (!root) out->line(ind - step);
}

// Whether the root writes an empty line before this child.
bool blank_line_before(const XmlNode* node, const XmlNode* child) noexcept {
    if (!is_root(node)) return false;
    const XmlNode* prev = child->prev.get();
    return prev == nullptr || kind_of(child) == NODE_ELEMENT || kind_of(prev) == NODE_ELEMENT;
}

// Layout of a node without text but with children: written straight into a
// slot of the document (see xml_text_slot) of exactly the right size. Below
// the root every child stands after one NL and the indentation, so one pass
// over the children counts them and sets their offsets, and the text is then
// written without them: a container of a million entries is not walked
// twice. When no room can be had the offsets go back to 0, as the
// whitespace pass left them for a container without text.
bool layout_children_only(XmlNode* node, int64_t ind, int64_t step, int32_t newline_kind) noexcept {
    const int64_t nl = newline_length(newline_kind);
    const bool root = is_root(node);
    const int64_t closing = root || ind - step < 0 ? 0 : ind - step;
    const int64_t spaces = ind < 0 ? 0 : ind;
    int64_t units = nl + closing + 1;
    int64_t children = 0;
    if (root) {
        for (XmlNode* k = first_of(node); k != nullptr && units >= 0; k = next_of(k))
            units = checked_mul_add(blank_line_before(node, k) ? 2 : 1, nl, units + spaces);
    } else {
        const auto each = static_cast<int32_t>(nl + spaces);
        for (XmlNode* k = first_of(node); k != nullptr; k = next_of(k)) {
            k->offset = each;
            ++children;
        }
        units = checked_mul_add(children, nl + spaces, units);
    }
    xml_release_text(node, text_of(node));
    // Most texts a layout writes are these: a slot of the document's pages
    // costs no heap request of its own and goes with the document's pages.
    char16* text = units > 0 ? xml_text_slot(node, static_cast<uint64_t>(units)) : nullptr;
    node->text = text;
    if (text == nullptr) {
        if (!root)
            for (XmlNode* k = first_of(node); k != nullptr; k = next_of(k)) k->offset = 0;
        xml_mark_failed(node);
        return false;
    }
    TextOut out{text, 0, newline_kind};
    if (root) {
        for (XmlNode* k = first_of(node); k != nullptr; k = next_of(k)) {
            const int64_t start = out.length;
            if (blank_line_before(node, k)) out.newline();
            out.line(ind);
            k->offset = static_cast<int32_t>(out.length - start);
        }
    } else {
        for (int64_t i = 0; i < children; ++i) out.line(ind);
    }
    out.line(closing);
    text[out.length] = 0;  // a slot is not cleared
    return true;
}

// Layout of the segment before one child (the next `offset` units from *at).
void layout_segment(XmlNode* node, XmlNode* child, const char16* text, int64_t* at, TextOut* out,
                    int64_t ind) noexcept {
    int64_t p = *at;
    const int64_t end = p + offset_of(child);
    const int64_t start = out->length;
    while (p < end && is_space_or_tab(text[p])) ++p;
    const bool left = p < end && text[p] != 0;
    if (left && !is_cr_or_lf(text[p])) out->line(ind);
    if (blank_line_before(node, child)) out->newline();
    if (!left) {
        out->line(ind);
    } else {
        bool closed = false;
        while (p < end && text[p] != 0) {
            if (is_cr_or_lf(text[p])) {
                // The LF of a CR LF pair is taken even past the segment's end.
                p += xml_break_length(text, p, INT64_MAX);
                out->line(ind);
                while (p < end && is_space_or_tab(text[p])) ++p;
                if (p == end) {
                    closed = true;
                    break;
                }
            } else {
                out->put(text[p++]);
            }
        }
        if (!closed) out->line(ind);
    }
    child->offset = static_cast<int32_t>(out->length - start);
    *at = p;
}

// A leaf's text, which holds a line break: not the common case, kept out
// of the walk's own code.
[[gnu::noinline]] void layout_leaf(const char16* text, int64_t length, int64_t ind, int64_t step, bool root,
                                   TextOut* out) noexcept {
    xml_layout_leaf(text, length, ind, step, root, *out);
}

// Lays out one node; answers whether its children are to be laid out.
bool layout_node(XmlNode* node, uint32_t flags, int64_t ind, int64_t step,
                 int32_t newline_kind) noexcept {
    if ((flags & FORMAT_INDENT) && keeps_text(node)) return false;
    if (is_verbatim(node)) {
        if (flags & FORMAT_CRLF) crlf_node(node);
        return false;
    }
    Text16 text = text_of(node);
    XmlNode* first = first_of(node);
    if (is_empty(text)) return first != nullptr && layout_children_only(node, ind, step, newline_kind);
    const NodeKind kind = kind_of(node);
    if (first == nullptr && (kind == NODE_ELEMENT || kind == NODE_COMMENT) && !has_break(text))
        return false;

    // Every break, every child (at most three line starts each) and the two
    // closing lines may add a newline and the indentation.
    int64_t length, breaks, children = 0;
    measure(text, &length, &breaks);
    for (XmlNode* k = first; k != nullptr; k = next_of(k)) ++children;
    const int64_t lines = breaks + 3 * children + 2;
    const int64_t line_units = newline_length(newline_kind) + (ind < 0 ? 0 : ind);
    const int64_t units = checked_mul_add(lines, line_units, length + 1);
    char16* work = working_block(node, units);
    if (work == nullptr) return false;

    const bool root = is_root(node);
    TextOut out{work, 0, newline_kind};
    int64_t p = 0;
    if (first != nullptr) {
        for (XmlNode* k = first; k != nullptr; k = next_of(k))
            layout_segment(node, k, text, &p, &out, ind);
        if (text[p] != 0)
            layout_tail(text, p, &out, ind, step, root);
        else if (!root)
            out.line(ind - step);
    } else {
        layout_leaf(text, length, ind, step, root, &out);
    }
    install_text(node, work, out.length);
    return true;
}

// ---------------------------------------------------------------------------
// Re-indentation

// Copies text[*at .. end) (ending early at the NUL): every break followed by
// `count` spaces, the blanks after it skipped. Answers whether it ended
// right after a break and its spaces.
bool reindent_run(const char16* text, int64_t* at, int64_t end, TextOut* out, int64_t count,
                  bool crlf) noexcept {
    int64_t p = *at;
    bool after_break = false;
    while (p < end && text[p] != 0) {
        const char16 c = text[p];
        if (is_cr_or_lf(c)) {
            const int64_t n = xml_break_length(text, p, end);
            p += n;
            if (n == 2 || crlf) {
                out->put(CR);
                out->put(LF);
            } else {
                out->put(c);
            }
            out->spaces(count);
            while (p < end && is_space_or_tab(text[p])) ++p;
            after_break = true;
        } else {
            out->put(c);
            ++p;
            after_break = false;
        }
    }
    *at = p;
    return after_break;
}

// Re-indents one node; answers whether to go into its children, and the
// count they get.
bool reindent_node(XmlNode* node, uint32_t flags, int64_t count, int64_t step,
                   int64_t* children_count) noexcept {
    *children_count = count;
    if (is_verbatim(node)) {
        if (flags & FORMAT_CRLF) crlf_node(node);
        return false;
    }
    Text16 text = text_of(node);
    if (!has_break(text)) return true;
    count += step;
    int64_t length, breaks;
    measure(text, &length, &breaks);
    const int64_t units = checked_mul_add(breaks, 2 + (count < 0 ? 0 : count), length + 1);
    char16* work = working_block(node, units);
    if (work == nullptr) return false;

    const bool crlf = flags & FORMAT_CRLF;
    TextOut out{work, 0, NEWLINE_CRLF};
    int64_t p = 0;
    for (XmlNode* k = first_of(node); k != nullptr; k = next_of(k)) {
        const int64_t start = out.length;
        reindent_run(text, &p, p + offset_of(k), &out, count, crlf);
        k->offset = static_cast<int32_t>(out.length - start);
    }
    if (reindent_run(text, &p, INT64_MAX, &out, count, crlf)) out.unspace(step);
    install_text(node, work, out.length);
    *children_count = count;
    return true;
}

}  // namespace

void xml_normalize_space(XmlNode* node, uint32_t flags, XmlSpaceState* state) noexcept {
    if (node == nullptr || state == nullptr) return;
    SpaceStack stack{nullptr, 0, 0};
    XmlNode* next = space_enter(&stack, node, flags, state);
    while (next != nullptr || stack.depth > 0)
        next = next != nullptr ? space_enter(&stack, next, flags, state)
                               : space_resume(&stack, flags, state);
    mem_free(stack.levels);
}

void xml_convert_crlf(XmlNode* node) noexcept {
    if (node == nullptr) return;
    walk(
        node, [](XmlNode* n) { crlf_node(n); return true; }, [](XmlNode*) {}, [](XmlNode*) {});
}

void xml_layout(XmlDocument* document, XmlNode* node, uint32_t flags, int32_t indentation,
                int32_t step, int32_t newline_kind) noexcept {
    if (node == nullptr && document != nullptr) node = document->root.get();
    if (node == nullptr) return;
    const int64_t by = step < 0 ? 0 : step;
    int64_t ind = indentation;
    walk(
        node, [&](XmlNode* n) { return layout_node(n, flags, ind, by, newline_kind); },
        [&](XmlNode*) { ind += by; }, [&](XmlNode*) { ind -= by; });
}

void xml_reindent(XmlDocument* document, XmlNode* node, uint32_t flags, int32_t indentation,
                  int32_t step) noexcept {
    if (node == nullptr && document != nullptr) node = document->root.get();
    if (node == nullptr) return;
    const int64_t by = step < 0 ? 0 : step;
    int64_t count = indentation, children_count = indentation;
    walk(
        node, [&](XmlNode* n) { return reindent_node(n, flags, count, by, &children_count); },
        [&](XmlNode*) { count = children_count; },
        // A node that added a step did so because its text holds a break,
        // which its new text still does.
        [&](XmlNode* n) {
            if (has_break(text_of(n))) count -= by;
        });
}

void xml_format_step(int64_t number, uint32_t flags, int32_t step) noexcept {
    XmlDocument* document = xml_document(number);
    if (document == nullptr) return;
    XmlNode* root = document->root.get();
    if (flags & FORMAT_INDENT) flags |= FORMAT_LAYOUT;
    if (flags & FORMAT_LAYOUT) flags |= FORMAT_JOIN_BREAKS | FORMAT_JOIN_BLANKS;
    document->values_kept = (flags & FORMAT_INDENT) ? 1 : 0;
    if ((flags & FORMAT_WHITESPACE) && root != nullptr) {
        XmlSpaceState state{0, 0};
        xml_normalize_space(root, flags, &state);
    }
    int32_t newline_kind = document->newline_kind.get();
    if (flags & FORMAT_CRLF)
        newline_kind = NEWLINE_CRLF;
    else if (flags & FORMAT_LF)
        newline_kind = NEWLINE_LF;
    else if (flags & FORMAT_CR)
        newline_kind = NEWLINE_CR;
    else if (newline_kind == 0)
        newline_kind = NEWLINE_LF;
    document->newline_kind = newline_kind;
    if (root == nullptr) return;
    if (flags & FORMAT_LAYOUT)
        xml_layout(document, root, flags, 0, step, newline_kind);
    else if (flags & FORMAT_REINDENT)
        xml_reindent(document, root, flags, 0, step);
    else if (flags & FORMAT_CRLF)
        xml_convert_crlf(root);
}

void xml_format(int64_t number, uint32_t flags) noexcept { xml_format_step(number, flags, 2); }
