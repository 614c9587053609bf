// The XML composer: a document tree to text, through an XmlWriter.
//
// A writer holds the output place (`cur`, with `room` bytes before the end
// of its region), the encoder for the output encoding and a growth
// operation. Encoders (UTF-16 in machine order, UTF-8, single bytes) apply
// one of three escape modes. They copy runs of units that need neither
// escaping nor encoding at once, in pieces that fit the room, and call
// `grow` once whenever the room falls short of the next piece (at most 12
// bytes for a single replacement or character).
// The workspace form (xml_compose, xml_compose_with_flags) writes UTF-16
// straight into the string workspace: a region of 2048 units at the caller's
// position, doubled whenever it runs short, trimmed to the text at the end,
// with a NUL unit just past the top. On any failure the workspace holds the
// empty text at the position.
//
// Escaping: markup characters in text and attribute values, quotes in
// attribute values, and every character that a reader would otherwise
// normalise (a CR in text; a tab, LF or CR in an attribute value), so the
// value read back is the value written. The one exception is the line
// break of the document's own newline kind in element text, which is the
// formatter's layout and is written raw: in a CR LF document a CR directly
// followed by LF (a lone CR still as "&#13;"), in a CR document every CR.
// In an LF document (the default) every CR in text is a reference. After a
// layout that kept the values (FORMAT_INDENT, the document's values_kept)
// only element-only content is layout: leaf texts and mixed content, with
// everything below it, write every CR as a reference. The
// writer carries the kind (`newline_kind`, set by xml_write_document from
// the document and by xml_write_node from the node's document), so an
// encoder called through the writer's pointer sees it too.
//
// Characters: a lone surrogate (a high surrogate without its low one
// within the count, or a low one on its own, as when a count or a child
// cuts a pair) is no character, and XML cannot hold it in any encoding: an
// encoder that meets one answers 0, with the bytes before it written. So
// do U+FFFE and U+FFFF, and in text and attribute values the control
// characters other than tab, LF and CR, which XML 1.0 has no form for, not
// even a reference (names, comments and the other verbatim texts are
// written as given, but for the surrogates and these two). In
// single bytes a character above U+00FF is written in text and attribute
// values as a character reference of its code point in hex (`&#x142;`, a
// pair as one: `&#x1F600;`), which a reader takes back as the character;
// in a name, a comment, a CDATA section, an instruction or raw text
// (ESCAPE_NONE) it has no form, and the encoder answers 0. Single bytes
// without a declaration that names ISO-8859-1 are read as UTF-8, so there
// the same holds for every character above U+007F (xml_encode_ascii).
//
// A composition that fails (a writer that cannot grow, an encoder that
// answers 0, a workspace that
// cannot hold the text, a level stack that cannot grow) marks the document
// failed, besides its 0 result.
//
// The composer adds no whitespace of its own, walks the tree iteratively
// (first-child and sibling links, plus a small stack of the open containers
// with their running text places, which spills to the heap for deep trees)
// and does not change the document.
//
// Choices where the outcome is open:
// - xml_writer_grow answers 0 when the workspace cannot grow, so the
//   composition fails and leaves the empty text. It reserves the region
//   from the region's own position: the text may take up the whole
//   workspace below its 2 GiB limit.
// - A growth that answers 1 but leaves less room than the next write needs
//   counts as a failed one.
// - An encoder count below -1 writes nothing.
// - A CR LF pair that a child splits (the CR ends the run before it) or
//   that a count cuts is no line break in the output: its CR is written
//   "&#13;" in a CR LF document too.
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"
#include "runtime/xml/document.h"

enum EscapeMode : int32_t {
    ESCAPE_TEXT = 0,
    ESCAPE_ATTRIBUTE = 1,
    ESCAPE_NONE = 2,
};

constexpr int32_t COMPOSE_BOM = 1;
constexpr int32_t COMPOSE_NO_DECLARATION = 2;
// The declaration names UTF-16 whatever the output encoding: composing
// straight to UTF-8 with it gives the bytes of composing UTF-16 and then
// converting, which is what the configuration files hold.
constexpr int32_t COMPOSE_DECLARE_UTF16 = 4;

struct XmlWriter;

using XmlEncoder = int32_t (*)(const char16* text, int32_t count, EscapeMode mode,
                               XmlWriter* writer);
// Makes more room (moving `cur` and `room`) and answers 1, or answers 0.
using XmlGrow = int32_t (*)(XmlWriter* writer);

struct XmlWriter {
    unsigned char* cur;
    int32_t room;
    XmlEncoder encode;
    XmlGrow grow;
    unsigned char* start;
    int32_t reserved;  // units reserved in the workspace (workspace form only)
    int32_t position;  // workspace byte position of the region (workspace form only)
    // The newline kind of the document being written (see Escaping above);
    // 0 or any kind but 1 and 4 writes every CR in text as a reference.
    int32_t newline_kind = 0;
};

void xml_compose(int64_t number, int32_t position) noexcept;
void xml_compose_with_flags(int64_t number, int32_t flags, int32_t position) noexcept;

int32_t xml_write_document(XmlDocument* document, XmlWriter* writer, int32_t encoding,
                           int32_t flags) noexcept;
int32_t xml_write_node(XmlNode* node, XmlWriter* writer) noexcept;
// What xml_write_document writes before the tree: chooses the writer's
// encoder for `encoding`, then the byte-order mark and the declaration by
// the flags, with `standalone` as a document's (-1: none). For writers that
// produce the rest of a document themselves.
int32_t xml_write_prolog(XmlWriter* writer, int32_t encoding, int32_t flags,
                         int32_t standalone) noexcept;

int32_t xml_encode_utf16(const char16* text, int32_t count, EscapeMode mode,
                         XmlWriter* writer) noexcept;
int32_t xml_encode_utf8(const char16* text, int32_t count, EscapeMode mode,
                        XmlWriter* writer) noexcept;
int32_t xml_encode_latin1(const char16* text, int32_t count, EscapeMode mode,
                          XmlWriter* writer) noexcept;
// Single bytes that a reader takes as UTF-8: every unit above 0x7F is
// written as xml_encode_latin1 writes those above 0xFF. The prolog chooses
// it for a single-byte encoding without a declaration that names
// ISO-8859-1 (COMPOSE_NO_DECLARATION, COMPOSE_DECLARE_UTF16).
int32_t xml_encode_ascii(const char16* text, int32_t count, EscapeMode mode,
                         XmlWriter* writer) noexcept;

int32_t xml_writer_grow(XmlWriter* writer) noexcept;
