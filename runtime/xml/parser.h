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
// Encoding: a byte-order mark decides (EF BB BF, FF FE, FE FF); text that
// starts with the ASCII bytes "<?xml" and declares a UTF-16 encoding is read
// as UTF-8, because 16-bit text cannot start with those bytes (the writers'
// own files are such text); otherwise the declaration decides, UTF-8 when
// there is none. Besides the encodings expat knows (UTF-8, UTF-16,
// ISO-8859-1, US-ASCII), a declaration may name any single-byte encoding the
// platform's iconv converts that keeps ASCII where it is: windows-1252 and
// the other windows code pages, ISO-8859-1 under its aliases (latin1, l1,
// ISO_8859-1, ...), ISO-8859-2 to -16. Its table is built from iconv when
// the parser meets the name; any other name is XML_ERROR_UNKNOWN_ENCODING.
//
// Positions: every node made from markup remembers the line and column
// (both from 1; columns count characters) where its markup starts, and an
// element also where the first non-blank character of its text stands. The
// table lives in a block of the document's `extra_blocks` chain and goes with
// the document; xml_node_position reads it.
//
// Ownership and failure: the expat handle stays in the document's `parser`
// slot and is freed with the document. Every heap request, expat's included,
// goes through the runtime's heap (so tests can fail any one of them). On a
// parse error, an unreadable file or exhausted memory, the result is null,
// the error record says what and where, and no document is left at the
// number (a document that was there before is gone too, as with
// xml_create_document). External entities are never loaded: a reference to
// one, or to an entity that was not declared, is an error.
#pragma once

#include <cstdint>

#include "runtime/xml/document.h"

// Codes beyond expat's XML_Error values.
constexpr int32_t XML_PARSE_IO = -1;         // the file could not be opened or read
constexpr int32_t XML_PARSE_TOO_LARGE = -2;  // an element holds more than the model can

struct XmlParseError {
    int32_t code;         // XML_ERROR_NONE (0) after success, an XML_Error, or the codes above
    int32_t sys_errno;    // XML_PARSE_IO: the errno of the failed call
    int64_t line;         // from 1; 0 when there is no place (a file that cannot be opened)
    int64_t column;       // from 1, in characters
    const char* message;  // static text: expat's message, or the system's for XML_PARSE_IO
};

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

// An expat parser as xml_parse makes its own for text whose first bytes are
// these (the encoding chosen as above, every heap request through the
// runtime's heap, external entities refused, single-byte encodings served as
// above), with no other handlers; null
// for lack of memory. The caller
// frees it with XML_ParserFree. For readers that do not build a document.
XML_Parser xml_parser_for(const unsigned char* first, int64_t size) noexcept;
// In a character data handler: where the first non-blank character of this
// piece of text stands (as xml_text_position gives it); false when the piece
// is blank.
bool xml_text_start(XML_Parser parser, const XML_Char* s, int length, int64_t* line,
                    int64_t* column) noexcept;
// The message of an XmlParseError code.
const char* xml_parse_message(int32_t code) noexcept;

// The encoding name given to expat for these first bytes, or null to let
// the declaration decide (see above).
const char* xml_detect_encoding(const unsigned char* bytes, int64_t size) noexcept;
// The encoding the parser reads text with these first bytes in, by name
// into `name` (room for `capacity` bytes, at least 9): the one chosen above,
// UTF-16 by its first zero byte, else the declared one, else "UTF-8". 0 when
// the declaration's name does not fit or is not closed.
int32_t xml_text_encoding(const unsigned char* bytes, int64_t size, char* name, int64_t capacity) noexcept;
