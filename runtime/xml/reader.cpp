#include "runtime/xml/reader.h"

#include <expat.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "runtime/core/char_class.h"
#include "runtime/core/sized_block.h"

static_assert(sizeof(XML_Char) == sizeof(char16), "expat must be built with 16-bit characters");

namespace {

// ---- expat's heap goes through the runtime's -----------------------------

void* parser_malloc(size_t n) { return heap_alloc(n); }
void* parser_realloc(void* p, size_t n) { return heap_resize(p, n); }
void parser_free(void* p) { heap_free(p); }
const XML_Memory_Handling_Suite parser_memory{parser_malloc, parser_realloc, parser_free};

bool ascii_prefix_nocase(const unsigned char* at, const unsigned char* end, const char* word) {
    for (; *word; ++word, ++at) {
        if (at == end) return false;
        unsigned char c = *at;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(*word)) return false;
    }
    return true;
}

// ---- single-byte encodings --------------------------------------------------
//
// Encodings expat does not know itself reach this handler with their
// declared name. One that the platform's iconv converts byte by byte (the
// windows code pages, the ISO-8859 parts under all their aliases) becomes
// expat's 256-entry table, built here: each byte converted alone, -1 for a
// byte it does not define. An encoding in which some byte only begins a
// character (Shift_JIS, EUC, GB18030, the stateful ISO-2022 and UTF-7) is
// refused, and so is one that moves the ASCII characters XML is made of
// (EBCDIC): expat checks the table and reports "unknown encoding".

bool single_byte_table(const char* name, int* map) noexcept {
    iconv_t convert = iconv_open("UTF-32LE", name);
    if (convert == reinterpret_cast<iconv_t>(-1)) return false;
    bool single = true;
    for (int byte = 0; byte < 256 && single; ++byte) {
        iconv(convert, nullptr, nullptr, nullptr, nullptr);  // the initial state for each byte
        char in = static_cast<char>(byte);
        unsigned char out[8];
        char* in_at = &in;
        char* out_at = reinterpret_cast<char*>(out);
        size_t in_left = 1, out_left = sizeof out;
        const size_t done = iconv(convert, &in_at, &in_left, &out_at, &out_left);
        if (done == static_cast<size_t>(-1) && errno == EINVAL) single = false;
        // One character, or the byte is not defined.
        map[byte] = done != static_cast<size_t>(-1) && in_left == 0 && out_left == sizeof out - 4
                        ? static_cast<int>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24)
                        : -1;
    }
    iconv_close(convert);
    return single;
}

int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    // Encoding names are ASCII letters, digits, '.', '_' and '-'.
    char ascii[64];
    int n = 0;
    for (; name[n] != 0; ++n) {
        const char16 c = name[n];
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'-';
        if (!allowed || n + 1 == sizeof ascii) return XML_STATUS_ERROR;
        ascii[n] = static_cast<char>(c);
    }
    ascii[n] = 0;
    if (!single_byte_table(ascii, info->map)) return XML_STATUS_ERROR;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}


// ---- expat's events, handed on ----------------------------------------------
//
// expat's 16-bit units are read in place: they are written inside expat
// before each handler is called, so no access of ours overlaps one of its.

XmlReader& reader_of(void* user) { return *static_cast<XmlReader*>(user); }
const char16* units(const XML_Char* s) { return reinterpret_cast<const char16*>(s); }

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    XmlReader& r = reader_of(user);
    int64_t count = 0;
    while (attributes[2 * count]) ++count;
    if (count > INT16_MAX) return xml_reader_fail(&r, XML_PARSE_TOO_LARGE);
    r.events->start(r.user, units(name), reinterpret_cast<const char16* const*>(attributes),
                    static_cast<int32_t>(count));
}

void XMLCALL on_end(void* user, const XML_Char*) {
    XmlReader& r = reader_of(user);
    r.events->end(r.user);
}

void XMLCALL on_text(void* user, const XML_Char* s, int length) {
    XmlReader& r = reader_of(user);
    r.events->text(r.user, units(s), length);
}

void XMLCALL on_cdata_start(void* user) {
    XmlReader& r = reader_of(user);
    r.events->cdata_start(r.user);
}

void XMLCALL on_cdata_end(void* user) {
    XmlReader& r = reader_of(user);
    r.events->cdata_end(r.user);
}

void XMLCALL on_comment(void* user, const XML_Char* data) {
    XmlReader& r = reader_of(user);
    r.events->comment(r.user, units(data));
}

void XMLCALL on_instruction(void* user, const XML_Char* target, const XML_Char* data) {
    XmlReader& r = reader_of(user);
    r.events->instruction(r.user, units(target), units(data));
}

void XMLCALL on_declaration(void* user, const XML_Char*, const XML_Char*, int standalone) {
    XmlReader& r = reader_of(user);
    r.events->declaration(r.user, standalone);
}

// DOCTYPE pieces reach the default handler too; they are not `other`.
void XMLCALL on_doctype_start(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    reader_of(user).in_doctype = true;
}

void XMLCALL on_doctype_end(void* user) { reader_of(user).in_doctype = false; }

void XMLCALL on_other(void* user, const XML_Char* s, int length) {
    XmlReader& r = reader_of(user);
    if (!r.in_doctype) r.events->other(r.user, units(s), length);
}

// Reached for a reference to an entity that was not declared where expat
// could not tell (a DTD it did not read).
void XMLCALL on_skipped_entity(void* user, const XML_Char*, int) {
    xml_reader_fail(&reader_of(user), XML_ERROR_UNDEFINED_ENTITY);
}

// Where the value of the ASCII declaration's encoding pseudo-attribute
// starts (after its quote), or null.
const unsigned char* declared_encoding(const unsigned char* bytes, int64_t size) noexcept {
    const unsigned char* end = bytes + size;
    if (size < 6 || std::memcmp(bytes, "<?xml", 5) != 0 || !is_xml_space(bytes[5])) return nullptr;
    // The encoding pseudo-attribute of the declaration, before its "?>".
    for (const unsigned char* at = bytes + 6; at + 1 < end && !(at[0] == '?' && at[1] == '>'); ++at) {
        if (!ascii_prefix_nocase(at, end, "encoding") || !is_xml_space(at[-1])) continue;
        at += 8;
        while (at < end && is_xml_space(*at)) ++at;
        if (at == end || *at != '=') return nullptr;
        ++at;
        while (at < end && is_xml_space(*at)) ++at;
        if (at == end || (*at != '"' && *at != '\'')) return nullptr;
        return at + 1;
    }
    return nullptr;
}

}  // namespace

const char* xml_parse_message(int32_t code) noexcept {
    if (code == XML_PARSE_TOO_LARGE) return "element too large for the document model";
    const XML_LChar* text = XML_ErrorString(static_cast<XML_Error>(code));
    return text ? text : "unknown error";
}

void xml_set_parse_error(XmlParseError* error, int32_t code, int64_t line, int64_t column,
                         int32_t sys_errno) noexcept {
    if (!error) return;
    error->code = code;
    error->sys_errno = sys_errno;
    error->line = line;
    error->column = column;
    error->message = code == XML_PARSE_IO ? std::strerror(sys_errno) : xml_parse_message(code);
}

XML_Parser xml_parser_for(const unsigned char* first, int64_t size) noexcept {
    const char* encoding = xml_detect_encoding(first, size);
    XML_Char name16[16] = {};
    if (encoding)
        for (int i = 0; encoding[i] && i < 15; ++i) name16[i] = static_cast<XML_Char>(encoding[i]);
    XML_Parser parser = XML_ParserCreate_MM(encoding ? name16 : nullptr, &parser_memory, nullptr);
    if (!parser) return nullptr;
    // External entities are never loaded.
    XML_SetExternalEntityRefHandler(parser, [](XML_Parser, const XML_Char*, const XML_Char*,
                                               const XML_Char*, const XML_Char*) {
        return static_cast<int>(XML_STATUS_ERROR);
    });
    XML_SetUnknownEncodingHandler(parser, on_unknown_encoding, nullptr);
    return parser;
}

bool xml_reader_open(XmlReader* reader, const unsigned char* first, int64_t size,
                     const XmlEvents* events, void* user) noexcept {
    *reader = XmlReader{};
    reader->events = events;
    reader->user = user;
    XML_Parser parser = xml_parser_for(first, size);
    if (!parser) return false;
    reader->parser = parser;
    XML_SetUserData(parser, reader);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
    XML_SetSkippedEntityHandler(parser, on_skipped_entity);
    if (events->comment) XML_SetCommentHandler(parser, on_comment);
    if (events->instruction) XML_SetProcessingInstructionHandler(parser, on_instruction);
    if (events->declaration) XML_SetXmlDeclHandler(parser, on_declaration);
    if (events->other) {
        XML_SetDoctypeDeclHandler(parser, on_doctype_start, on_doctype_end);
        XML_SetDefaultHandlerExpand(parser, on_other);
    }
    return true;
}

void xml_reader_close(XmlReader* reader) noexcept {
    if (reader->parser) XML_ParserFree(reader->parser);
    reader->parser = nullptr;
}

void xml_reader_place(const XmlReader* reader, int64_t* line, int64_t* column) noexcept {
    *line = static_cast<int64_t>(XML_GetCurrentLineNumber(reader->parser));
    *column = static_cast<int64_t>(XML_GetCurrentColumnNumber(reader->parser)) + 1;
}

void xml_reader_fail(XmlReader* reader, int32_t code) noexcept {
    if (reader->error) return;
    reader->error = code;
    xml_reader_place(reader, &reader->error_line, &reader->error_column);
    XML_StopParser(reader->parser, XML_FALSE);
}

void xml_reader_stop(XmlReader* reader) noexcept { XML_StopParser(reader->parser, XML_FALSE); }

namespace {

// After XML_Parse or XML_ParseBuffer: false (the error set) when it failed.
bool parsed(const XmlReader* reader, XML_Status status, XmlParseError* error) noexcept {
    if (status != XML_STATUS_ERROR && !reader->error) return true;
    if (reader->error) {
        xml_set_parse_error(error, reader->error, reader->error_line, reader->error_column);
    } else {
        int64_t line = 0, column = 0;
        xml_reader_place(reader, &line, &column);
        xml_set_parse_error(error, XML_GetErrorCode(reader->parser), line, column);
    }
    return false;
}

}  // namespace

bool xml_reader_feed(XmlReader* reader, const char* bytes, int64_t size, bool final,
                     XmlParseError* error) noexcept {
    constexpr int64_t PIECE = int64_t{1} << 30;  // expat takes an int length
    do {
        int64_t n = size < PIECE ? size : PIECE;
        bool last = final && n == size;
        if (!parsed(reader, XML_Parse(reader->parser, bytes, static_cast<int>(n), last), error))
            return false;
        bytes += n;
        size -= n;
    } while (size > 0);
    return true;
}

void* xml_reader_buffer(XmlReader* reader, int32_t size) noexcept {
    return XML_GetBuffer(reader->parser, size);
}

bool xml_reader_feed_buffer(XmlReader* reader, int32_t length, bool final, XmlParseError* error) noexcept {
    return parsed(reader, XML_ParseBuffer(reader->parser, length, final), error);
}

bool xml_reader_text_start(const XmlReader* reader, const char16* s, int32_t length, int64_t* line,
                           int64_t* column) noexcept {
    // Blank pieces (the layout between elements, most of them) never ask
    // expat where they stand.
    int32_t first = 0;
    while (first < length && is_xml_space(s[first])) ++first;
    if (first == length) return false;
    int64_t l = static_cast<int64_t>(XML_GetCurrentLineNumber(reader->parser));
    int64_t c = static_cast<int64_t>(XML_GetCurrentColumnNumber(reader->parser));
    for (int32_t i = 0; i < length; ++i) {
        if (s[i] == u'\n') {
            ++l;
            c = 0;
        } else if (is_xml_space(s[i])) {
            ++c;
        } else {
            *line = l;
            *column = c + 1;
            return true;
        }
    }
    return false;
}

const char* xml_detect_encoding(const unsigned char* bytes, int64_t size) noexcept {
    if (!bytes) return nullptr;
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return "UTF-8";
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return "UTF-16LE";
    if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return "UTF-16BE";
    const unsigned char* name = declared_encoding(bytes, size);
    return name && ascii_prefix_nocase(name, bytes + size, "utf-16") ? "UTF-8" : nullptr;
}

int32_t xml_text_encoding(const unsigned char* bytes, int64_t size, char* name, int64_t capacity) noexcept {
    if (!bytes || !name || capacity < 9) return 0;
    const char* chosen = xml_detect_encoding(bytes, size);
    // Without a mark, 16-bit text starts with "<" and a zero byte.
    if (!chosen && size >= 2 && bytes[0] == '<' && bytes[1] == 0) chosen = "UTF-16LE";
    if (!chosen && size >= 2 && bytes[0] == 0 && bytes[1] == '<') chosen = "UTF-16BE";
    if (const unsigned char* at = chosen ? nullptr : declared_encoding(bytes, size)) {
        const unsigned char* end = bytes + size;
        int64_t n = 0;
        while (at + n < end && at[n] != at[-1] && n + 1 < capacity) ++n;
        if (at + n == end || at[n] != at[-1]) return 0;
        std::memcpy(name, at, static_cast<size_t>(n));
        name[n] = 0;
        return 1;
    }
    std::strcpy(name, chosen ? chosen : "UTF-8");
    return 1;
}
