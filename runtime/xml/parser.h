// Reading XML text into a numbered document, with expat (16-bit characters).
//
// xml_parse and xml_parse_file build the same mixed-content tree the rest of
// the model uses: an element's character data is its one text, and every
// child (element, comment, CDATA section, processing instruction) records in
// `offset` how many units of that text stand between it and the previous
// child. The root node's text is the whitespace around the top-level nodes.
// Composing a parsed document therefore gives back equivalent XML (the
// declaration is the composer's own, `standalone` is kept, a DOCTYPE is
// dropped after its internal entities have been expanded, `<e></e>` comes
// back as `<e/>`).
//
// Encoding: as reader.h chooses it.
//
// Positions: every node made from markup remembers the line and column
// (both from 1; columns count characters) where its markup starts, and an
// element also where the first non-blank character of its text stands. The
// table lives in a block of the document's `extra_blocks` chain and goes with
// the document; xml_node_position reads it.
//
// Ownership and failure: the reader's expat handle stays in the document's
// `parser` slot and is freed with the document. Every heap request, expat's
// included, goes through the runtime's heap (so tests can fail any one of
// them). On a parse error, an unreadable file or exhausted memory, the
// result is null, the error record says what and where, and no document is
// left at the number (a document that was there before is gone too, as with
// xml_create_document). External entities are never loaded: a reference to
// one, or to an entity that was not declared, is an error.
#pragma once

#include <cstdint>

#include <expat.h>  // XmlParseError codes are its XML_Error values

#include "runtime/xml/document.h"
#include "runtime/xml/reader.h"

// `error` may be null. `number` is a document number or OBJECT_ANY. The
// path is opened as its bytes, UTF-8 or not (a checker reads the names it
// is given, whatever their encoding).
XmlDocument* xml_parse(int64_t number, const void* bytes, int64_t size,
                       XmlParseError* error) noexcept;
XmlDocument* xml_parse_file(int64_t number, const char* path, XmlParseError* error) noexcept;

// Where a parsed node's markup starts. 1 with line and column set, 0 for a
// node that was not parsed (or null), leaving both at 0.
int32_t xml_node_position(const XmlNode* node, int64_t* line, int64_t* column) noexcept;
// Where the first non-blank character of a parsed element's own text stands
// (blank: space, tab, CR, LF). 0 when the text has none.
int32_t xml_text_position(const XmlNode* node, int64_t* line, int64_t* column) noexcept;
