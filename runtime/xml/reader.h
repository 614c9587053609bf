// One reader of XML events over expat (16-bit characters), for the tree
// builder (parser.h) and the loads that read without a document
// (stream_load.h). What expat is asked for and what is refused beyond its
// own errors lives here once: the encoding chosen for the first bytes, every
// heap request through the runtime's heap, external entities never loaded,
// an entity that was not declared refused (XML_ERROR_UNDEFINED_ENTITY),
// an element with more than INT16_MAX attributes refused (XML_PARSE_TOO_LARGE).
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
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"

struct XML_ParserStruct;  // expat's parser (XML_Parser), opaque here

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

// What a reader calls, each with the `user` it was opened with. Strings are
// terminated unless a length is given, and live only during the call. The
// first five are required; the others may be null (then expat is not asked
// for those events at all).
struct XmlEvents {
    // An element starts: `attributes` holds `count` name, value pairs, then null.
    void (*start)(void* user, const char16* name, const char16* const* attributes, int32_t count) noexcept;
    // A piece of character data (one text may come in several pieces).
    void (*text)(void* user, const char16* s, int32_t length) noexcept;
    void (*cdata_start)(void* user) noexcept;
    void (*cdata_end)(void* user) noexcept;
    void (*end)(void* user) noexcept;
    void (*comment)(void* user, const char16* data) noexcept;
    void (*instruction)(void* user, const char16* target, const char16* data) noexcept;
    // The XML declaration: `standalone` -1 when absent, else 0 or 1.
    void (*declaration)(void* user, int32_t standalone) noexcept;
    // Text outside elements and other markup none of the above reports
    // (never the pieces of a DOCTYPE), as it stands in the file.
    void (*other)(void* user, const char16* s, int32_t length) noexcept;
};

// A reader lives in its caller; its fields are the reader's own.
struct XmlReader {
    XML_ParserStruct* parser = nullptr;
    const XmlEvents* events = nullptr;
    void* user = nullptr;
    int32_t error = 0;  // the first refusal (xml_reader_fail), 0 for none
    int64_t error_line = 0, error_column = 0;
    bool in_doctype = false;
};

// Makes the parser for text whose first bytes are these; false for lack of
// memory. The caller frees the parser with xml_reader_close, or hands
// `reader->parser` to one that frees it (XML_ParserFree).
bool xml_reader_open(XmlReader* reader, const unsigned char* first, int64_t size,
                     const XmlEvents* events, void* user) noexcept;
void xml_reader_close(XmlReader* reader) noexcept;
// Parses bytes (the last piece when `final`); false when the text is not
// well-formed, a handler refused it or stopped the reader, `error` (may be
// null) then says what and where.
bool xml_reader_feed(XmlReader* reader, const char* bytes, int64_t size, bool final,
                     XmlParseError* error) noexcept;
// The parser's own buffer for the next `size` bytes (null for lack of
// memory), then parsing the `length` bytes read into it.
void* xml_reader_buffer(XmlReader* reader, int32_t size) noexcept;
bool xml_reader_feed_buffer(XmlReader* reader, int32_t length, bool final, XmlParseError* error) noexcept;
// From a handler: refuses the text with `code` at the current place and
// stops (the first refusal is kept); or stops with no refusal of its own
// (the feed then fails with XML_ERROR_ABORTED). An empty element whose
// start refused or stopped still gets its end event.
void xml_reader_fail(XmlReader* reader, int32_t code) noexcept;
void xml_reader_stop(XmlReader* reader) noexcept;
// From a handler: where the event's markup starts (line and column from 1;
// columns count characters).
void xml_reader_place(const XmlReader* reader, int64_t* line, int64_t* column) noexcept;
// From the text handler: where the first non-blank character (not space,
// tab, CR, LF) of this piece stands; false when the piece is blank.
bool xml_reader_text_start(const XmlReader* reader, const char16* s, int32_t length, int64_t* line,
                           int64_t* column) noexcept;

// An expat parser as a reader makes it, with no handlers; null for lack of
// memory. The caller frees it with XML_ParserFree. For readers that ask
// expat for what the events do not give (byte offsets).
XML_ParserStruct* xml_parser_for(const unsigned char* first, int64_t size) noexcept;
// The message of an XmlParseError code.
const char* xml_parse_message(int32_t code) noexcept;
// Fills `error` (may be null) with a code, a place and its message (the
// system's for XML_PARSE_IO, by `sys_errno`).
void xml_set_parse_error(XmlParseError* error, int32_t code, int64_t line, int64_t column,
                         int32_t sys_errno = 0) noexcept;

// The encoding name given to expat for these first bytes, or null to let
// the declaration decide (see above).
const char* xml_detect_encoding(const unsigned char* bytes, int64_t size) noexcept;
// The encoding the parser reads text with these first bytes in, by name
// into `name` (room for `capacity` bytes, at least 9): the one chosen above,
// UTF-16 by its first zero byte, else the declared one, else "UTF-8". 0 when
// the declaration's name does not fit or is not closed.
int32_t xml_text_encoding(const unsigned char* bytes, int64_t size, char* name, int64_t capacity) noexcept;
