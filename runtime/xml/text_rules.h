#pragma once

// The formatter's rules for one text, over any output: the whitespace pass
// (the FORMAT_ flags of formatter.h) and the layout of a leaf's text. The
// formatter applies them to the texts of a document; the stream sink to
// texts on their way to the file, so a streamed document is the one the
// formatter would make.

#include <cstdint>

#include "runtime/core/char_class.h"
#include "runtime/core/text16.h"
#include "runtime/xml/formatter.h"

// The flags of the whitespace pass.
constexpr uint32_t FORMAT_WHITESPACE = FORMAT_LF | FORMAT_CR | FORMAT_DROP_BREAKS | FORMAT_JOIN_BREAKS |
                                       FORMAT_DROP_BLANKS | FORMAT_JOIN_BLANKS;

// Length in units of a break at text[at], which holds CR or LF; a pair
// counts only when its LF lies before `end`.
inline int64_t xml_break_length(const char16* text, int64_t at, int64_t end) noexcept {
    return text[at] == u'\r' && at + 1 < end && text[at + 1] == u'\n' ? 2 : 1;
}

// A unit is stored only where it changes, so a borrowed text already in
// form is never written to.
template <bool WRITE>
inline void xml_space_put(char16* text, int64_t at, char16 c) noexcept {
    if constexpr (WRITE) {
        if (text[at] != c) text[at] = c;
    }
}

// Rewrites text[*read .. end) (ending early at the NUL) in place from
// `write` on, by the character rules; answers the new write position.
// Without WRITE nothing is stored: the run only moves the state as the
// rewrite would (texts that FORMAT_INDENT keeps). Internal linkage, so
// that each unit's copy is fitted to its own callers.
template <bool WRITE = true>
static int64_t xml_space_run(char16* text, int64_t* read, int64_t end, int64_t write, uint32_t flags,
                             XmlSpaceState* state) noexcept {
    int64_t r = *read, w = write;
    while (r < end && text[r] != 0) {
        // Runs of characters above the space are kept as they are: skipped
        // while nothing before them was removed, moved down otherwise.
        if (text[r] > u' ') {
            if (w == r || !WRITE) {
                const int64_t from = r;
                do ++r; while (r < end && text[r] > u' ');
                w += r - from;
            } else {
                do text[w++] = text[r++]; while (r < end && text[r] > u' ');
            }
            state->after_break = 0;
            state->after_char = 1;
            continue;
        }
        const char16 c = text[r];
        if (is_cr_or_lf(c)) {
            const int64_t n = xml_break_length(text, r, end);
            r += n;
            if ((flags & FORMAT_DROP_BREAKS) || ((flags & FORMAT_JOIN_BREAKS) && state->after_break))
                continue;
            if (flags & FORMAT_LF) {
                xml_space_put<WRITE>(text, w++, u'\n');
            } else if (flags & FORMAT_CR) {
                xml_space_put<WRITE>(text, w++, u'\r');
            } else {
                xml_space_put<WRITE>(text, w++, c);
                if (n == 2) xml_space_put<WRITE>(text, w++, u'\n');
            }
            state->after_break = 1;
            state->after_char = 0;
        } else if (is_space_or_tab(c)) {
            ++r;
            if ((flags & FORMAT_DROP_BLANKS) || ((flags & FORMAT_JOIN_BLANKS) && !state->after_char))
                continue;
            xml_space_put<WRITE>(text, w++, c);
            state->after_break = 0;
            state->after_char = 0;
        } else {
            ++r;
            xml_space_put<WRITE>(text, w++, c);
            state->after_break = 0;
            state->after_char = 1;
        }
    }
    *read = r;
    return w;
}

// The layout of a leaf's text[0 .. m) after the whitespace pass, one that
// holds a line break (or, for a node that is no element or comment, only
// blanks): every break becomes a line at `ind`, the blanks after a break
// go, a text that starts with a character starts on a line of its own, and
// the closing line comes at ind - step. The root has no tags, so no closing
// line: a break at the end stays at `ind`. `out` takes run(text, n), a run
// of the text's units, and line(indentation), a newline and that many
// blanks (none when negative).
template <class Out>
void xml_layout_leaf(const char16* text, int64_t m, int64_t ind, int64_t step, bool root, Out& out) noexcept {
    const int64_t closing = root ? ind : ind - step;
    int64_t p = 0;
    while (p < m && is_space_or_tab(text[p])) ++p;
    if (p == m) {
        out.line(closing);
        return;
    }
    if (!is_cr_or_lf(text[p])) out.line(ind);
    int64_t run = p;
    while (p < m) {
        if (!is_cr_or_lf(text[p])) {
            ++p;
            continue;
        }
        if (p > run) out.run(text + run, p - run);
        p += xml_break_length(text, p, m);
        while (p < m && is_space_or_tab(text[p])) ++p;
        if (p == m) {
            out.line(closing);
            return;
        }
        out.line(ind);
        run = p;
    }
    if (p > run) out.run(text + run, p - run);
    if (!root) out.line(closing);
}

// The CR LF conversion of text[*at .. end) (ending early at the NUL):
// out.run(text, n) takes each run of units between breaks, out.newline()
// each break (CR LF, CR or LF), which becomes CR LF. *at ends where the
// text was left.
template <class Out>
void xml_crlf_runs(const char16* text, int64_t* at, int64_t end, Out& out) noexcept {
    int64_t p = *at, run = p;
    while (p < end && text[p] != 0) {
        if (!is_cr_or_lf(text[p])) {
            ++p;
            continue;
        }
        if (p > run) out.run(text + run, p - run);
        out.newline();
        p += xml_break_length(text, p, end);
        run = p;
    }
    if (p > run) out.run(text + run, p - run);
    *at = p;
}

// Whether the rules under `flags` leave a leaf's text[0 .. n) exactly as it
// is: with no whitespace flag and no FORMAT_CRLF, any text; otherwise a
// text without line breaks and with no blank that the whitespace pass
// takes.
inline bool xml_leaf_text_kept(const char16* text, uint64_t n, uint32_t flags) noexcept {
    if (!(flags & FORMAT_WHITESPACE)) {
        if (!(flags & FORMAT_CRLF)) return true;
        for (uint64_t i = 0; i < n; ++i)
            if (is_cr_or_lf(text[i])) return false;
        return true;
    }
    bool after_blank = false;  // the start tag counts as a character
    for (uint64_t i = 0; i < n; ++i) {
        const char16 c = text[i];
        if (c > u' ') {
            after_blank = false;
        } else if (is_cr_or_lf(c)) {
            return false;
        } else if (is_space_or_tab(c)) {
            if ((flags & FORMAT_DROP_BLANKS) || ((flags & FORMAT_JOIN_BLANKS) && after_blank))
                return false;
            after_blank = true;
        } else {
            after_blank = false;
        }
    }
    return true;
}
