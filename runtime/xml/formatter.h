// The XML formatter: rewrites the whitespace in a document's texts.
//
// Line breaks and indentation are ordinary units of the node texts (each
// element's text is one string, its children standing at `offset`s in it),
// so formatting rewrites those texts and recomputes every child's offset so
// that the children stay between the same characters. Passes, in order:
// the whitespace pass (in place, only ever shortens), then one of the
// layout, the re-indentation or the CR LF conversion.
//
// A line break is CR LF, a lone CR or a lone LF; blanks are space and tab.
// Replaced texts follow the document's ownership rule: a text is owned only
// when its address is a multiple of 8; only then is the old block resized.
// A replaced text is let go with xml_release_text (an owned block freed, a
// slot the document copied given back, other borrowed texts left). The
// layout of a container without text, the most common one, is written into
// a slot of the document's pages (xml_text_slot), so it costs no heap block
// of its own and goes when the document does. Every walk is iterative, so tree depth is bounded by memory only,
// never by the call stack; each pass is linear in the size of the document.
//
// The whitespace pass rewrites texts in place (it only shortens them). Its
// one allocation is its own stack: a level for each node on the path down
// from where the pass started (how far that node's text has been read and
// rewritten), in a SizedBlock that doubles as the tree gets deeper, freed
// when the pass returns. The other passes climb by parent links.
//
// Choices where the outcome is open:
// - A negative indentation step is taken as 0; a negative offset as 0.
// - A CR LF pair is one line break only when both units lie in the same
//   segment of a parent's text (the units before one child), except in the
//   layout, which reads a CR at the end of a segment together with the LF
//   that follows it; the next segment then runs its `offset` units from
//   just after that LF.
// - When an owned text cannot be resized to take its new content, the old
//   block is freed and the working block becomes the node's text, so
//   nothing leaks.
// - A newline kind other than 1 (CR LF) and 4 (CR) is written as LF.
// - When the whitespace pass cannot grow its stack, the node it was about
//   to enter is left as it was, with its subtree, and counts as markup (the
//   first blank or line break after it is kept); the rest of the document
//   is passed as usual. If not even the first level can be had, nothing
//   changes.
// - The whitespace pass writes a unit only where it changes, so a borrowed
//   text that is already in form is never written to.
// - xml_layout and xml_reindent given a null node start at the document's
//   root.
#pragma once

#include <cstdint>

#include "runtime/xml/document.h"

constexpr uint32_t FORMAT_CRLF = 0x001;
constexpr uint32_t FORMAT_LF = 0x002;
constexpr uint32_t FORMAT_CR = 0x004;
constexpr uint32_t FORMAT_DROP_BREAKS = 0x008;
constexpr uint32_t FORMAT_JOIN_BREAKS = 0x010;
constexpr uint32_t FORMAT_DROP_BLANKS = 0x020;
constexpr uint32_t FORMAT_JOIN_BLANKS = 0x040;
// FORMAT_LAYOUT lays the whole document out again, one element per line,
// with the document's newline kind and the indentation step; it implies
// FORMAT_JOIN_BREAKS and FORMAT_JOIN_BLANKS for every text, so it changes
// values: "two  blanks" becomes "two blanks", "a \t b" becomes "a b", and a
// text with a line break is laid out on indented lines of its own.
constexpr uint32_t FORMAT_LAYOUT = 0x080;
constexpr uint32_t FORMAT_REINDENT = 0x100;
// FORMAT_INDENT lays out element-only content exactly as FORMAT_LAYOUT does
// (same indentation, line breaks, newline kind, empty elements as <name/>),
// and nothing else: a node without children (leaf texts, comments, CDATA,
// PIs, raw text), and a container whose text holds anything besides blanks
// and line breaks (mixed content), keep their texts, offsets and whole
// subtrees exactly, other flags notwithstanding. The whitespace state still
// runs through them as under FORMAT_LAYOUT, so where FORMAT_LAYOUT would
// leave every kept text as it is (one-line texts without runs of blanks,
// as the writers' records hold) both give the same tree. The document
// remembers it (values_kept), and the composer then writes raw only the
// line breaks of element-only content: a CR in a kept text is a reference in
// a CR LF or CR document too, so every text reads back as it was. Implies
// FORMAT_LAYOUT; FORMAT_REINDENT is ignored with it.
constexpr uint32_t FORMAT_INDENT = 0x200;

constexpr int32_t NEWLINE_CRLF = 1;
constexpr int32_t NEWLINE_LF = 2;
constexpr int32_t NEWLINE_CR = 4;

// Carried through the whole document by the whitespace pass.
struct XmlSpaceState {
    int32_t after_break;  // the last kept character was a line break
    int32_t after_char;   // the last kept character was neither blank nor a break
};

void xml_format(int64_t number, uint32_t flags) noexcept;
void xml_format_step(int64_t number, uint32_t flags, int32_t step) noexcept;

void xml_normalize_space(XmlNode* node, uint32_t flags, XmlSpaceState* state) noexcept;
void xml_convert_crlf(XmlNode* node) noexcept;
void xml_layout(XmlDocument* document, XmlNode* node, uint32_t flags, int32_t indentation,
                int32_t step, int32_t newline_kind) noexcept;
void xml_reindent(XmlDocument* document, XmlNode* node, uint32_t flags, int32_t indentation,
                  int32_t step) noexcept;
