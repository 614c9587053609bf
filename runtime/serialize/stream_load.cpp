#include "runtime/serialize/stream_load.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/serialize/load_events.h"

static_assert(sizeof(XML_Char) == sizeof(char16), "expat must be built with 16-bit characters");

namespace {

struct Stream {
    XML_Parser parser = nullptr;
    LoadSink sink;
    LoadReport* report = nullptr;
    LoadChoose choose = nullptr;
    void* user = nullptr;
    bool loading = false;  // the root was chosen
    bool chosen = false;   // the root was seen

    // Per open element: whether its text's first non-blank character was
    // placed yet.
    uint8_t* placed = nullptr;
    int64_t depth = 0, placed_capacity = 0;
    bool in_cdata = false;

    int32_t error = 0;  // ours, when a handler stopped the parser
    int64_t error_line = 0, error_column = 0;

    ~Stream() {
        heap_free(placed);
        if (parser) XML_ParserFree(parser);
    }

    LoadPlace here() const noexcept {
        return LoadPlace{static_cast<int64_t>(XML_GetCurrentLineNumber(parser)),
                         static_cast<int64_t>(XML_GetCurrentColumnNumber(parser)) + 1};
    }

    void fail(int32_t code) noexcept {
        if (error) return;
        error = code;
        LoadPlace at = here();
        error_line = at.line;
        error_column = at.column;
        XML_StopParser(parser, XML_FALSE);
    }
};

Stream& state(void* user) { return *static_cast<Stream*>(user); }

// expat's 16-bit units, read in place: they are written inside expat before
// each handler is called, so no access of ours overlaps one of its.
const char16* units(const XML_Char* s) { return reinterpret_cast<const char16*>(s); }

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    Stream& s = state(user);
    // What xml_parse refuses, so is refused here.
    int64_t count = 0;
    while (attributes[2 * count]) ++count;
    if (count > INT16_MAX) return s.fail(XML_PARSE_TOO_LARGE);
    LoadPlace place = s.here();
    if (!s.chosen) {
        s.chosen = true;
        LoadTarget target{};
        if (s.choose(s.user, units(name), place.line, place.column, &target)) {
            s.sink.open(target, s.report);
            s.loading = true;
        }
    }
    if (s.depth == s.placed_capacity) {
        int64_t grown = s.placed_capacity < 64 ? 64 : s.placed_capacity * 2;
        void* block = heap_resize(s.placed, static_cast<uint64_t>(grown));
        if (!block) return s.fail(XML_ERROR_NO_MEMORY);
        s.placed = static_cast<uint8_t*>(block);
        s.placed_capacity = grown;
    }
    s.placed[s.depth++] = 0;
    if (s.loading) s.sink.start(units(name), reinterpret_cast<const char16* const*>(attributes), place);
}

void XMLCALL on_end(void* user, const XML_Char*) {
    Stream& s = state(user);
    --s.depth;
    if (s.loading) s.sink.end();
}

void XMLCALL on_text(void* user, const XML_Char* text, int length) {
    Stream& s = state(user);
    if (!s.loading || s.sink.skip > 0) return;
    if (!s.in_cdata && !s.placed[s.depth - 1]) {
        LoadPlace at{};
        if (xml_text_start(s.parser, text, length, &at.line, &at.column)) {
            s.placed[s.depth - 1] = 1;
            s.sink.text_place(at);
        }
    }
    s.sink.text(units(text), length);
}

void XMLCALL on_cdata_start(void* user) {
    Stream& s = state(user);
    s.in_cdata = true;
    if (s.loading) s.sink.cdata_start(s.here());
}

void XMLCALL on_cdata_end(void* user) {
    Stream& s = state(user);
    s.in_cdata = false;
    if (s.loading) s.sink.cdata_end();
}

void XMLCALL on_skipped_entity(void* user, const XML_Char*, int) {
    state(user).fail(XML_ERROR_UNDEFINED_ENTITY);
}

void set_error(XmlParseError* error, int32_t code, int64_t line, int64_t column,
               int32_t sys_errno = 0) noexcept {
    if (!error) return;
    error->code = code;
    error->sys_errno = sys_errno;
    error->line = line;
    error->column = column;
    error->message = code == XML_PARSE_IO ? std::strerror(sys_errno) : xml_parse_message(code);
}

bool begin(Stream& s, const unsigned char* first, int64_t size, XmlParseError* error) noexcept {
    s.parser = xml_parser_for(first, size);
    if (!s.parser) {
        set_error(error, XML_ERROR_NO_MEMORY, 0, 0);
        return false;
    }
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetCharacterDataHandler(s.parser, on_text);
    XML_SetCdataSectionHandler(s.parser, on_cdata_start, on_cdata_end);
    XML_SetSkippedEntityHandler(s.parser, on_skipped_entity);
    return true;
}

// After XML_Parse or XML_ParseBuffer: false (the error set) when it failed.
bool parsed(Stream& s, XML_Status status, XmlParseError* error) noexcept {
    if (status != XML_STATUS_ERROR && !s.error) return true;
    if (s.error) {
        set_error(error, s.error, s.error_line, s.error_column);
    } else {
        XML_Error code = XML_GetErrorCode(s.parser);
        LoadPlace at = s.here();
        set_error(error, code, at.line, at.column);
    }
    return false;
}

bool read_bytes(Stream& s, const char* bytes, int64_t size, XmlParseError* error) noexcept {
    if (!begin(s, reinterpret_cast<const unsigned char*>(bytes), size, error)) return false;
    constexpr int64_t PIECE = int64_t{1} << 30;  // expat takes an int length
    do {
        int64_t n = size < PIECE ? size : PIECE;
        if (!parsed(s, XML_Parse(s.parser, bytes, static_cast<int>(n), n == size), error))
            return false;
        bytes += n;
        size -= n;
    } while (size > 0);
    return true;
}

// The first piece is read into a block of ours (it chooses the encoding),
// the others straight into the parser's buffer.
bool read_file(Stream& s, const char* path, XmlParseError* error) noexcept {
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        set_error(error, XML_PARSE_IO, 0, 0, path ? errno : EINVAL);
        return false;
    }
    constexpr int64_t CHUNK = 65536;
    bool ok = false;
    char* first = static_cast<char*>(heap_alloc(CHUNK));
    if (!first) {
        set_error(error, XML_ERROR_NO_MEMORY, 0, 0);
    } else {
        int64_t n = static_cast<int64_t>(std::fread(first, 1, CHUNK, file));
        bool final = n < CHUNK && std::feof(file);
        if (std::ferror(file)) {
            set_error(error, XML_PARSE_IO, 0, 0, errno);
        } else if (begin(s, reinterpret_cast<unsigned char*>(first), n, error)) {
            ok = parsed(s, XML_Parse(s.parser, first, static_cast<int>(n), final), error);
            while (ok && !final) {
                void* buffer = XML_GetBuffer(s.parser, static_cast<int>(CHUNK));
                if (!buffer) {
                    set_error(error, XML_ERROR_NO_MEMORY, 0, 0);
                    ok = false;
                    break;
                }
                n = static_cast<int64_t>(std::fread(buffer, 1, CHUNK, file));
                if (std::ferror(file)) {
                    set_error(error, XML_PARSE_IO, 0, 0, errno);
                    ok = false;
                    break;
                }
                final = n < CHUNK && std::feof(file);
                ok = parsed(s, XML_ParseBuffer(s.parser, static_cast<int>(n), final), error);
            }
        }
    }
    heap_free(first);
    std::fclose(file);
    return ok;
}

// With a `fixed` target the load begins before the text, so text that is
// not XML puts it back as an error does, wherever the parse stops.
int32_t run(const XmlSource& source, LoadChoose choose, void* user, const LoadTarget* fixed,
            LoadReport* report, XmlParseError* error) noexcept {
    Stream s;
    s.report = report;
    s.choose = choose;
    s.user = user;
    if (fixed) {
        s.sink.open(*fixed, report);
        s.loading = s.chosen = true;
    }
    bool ok = source.path
                  ? read_file(s, source.path, error)
                  : read_bytes(s, source.bytes ? static_cast<const char*>(source.bytes) : "",
                               source.bytes && source.size > 0 ? source.size : 0, error);
    if (ok) set_error(error, XML_ERROR_NONE, 0, 0);
    if (!s.loading) return 0;
    return s.sink.close(!ok);
}

int32_t run_fixed(const XmlSource& source, const LoadTarget& target, LoadReport* report,
                  XmlParseError* error) noexcept {
    return run(source, nullptr, nullptr, &target, report, error);
}

}  // namespace

int32_t load_record(const XmlSource& source, void* record, int64_t record_size,
                    const RecordSchema* schema, const RecordLayout* layout, LoadReport* report,
                    XmlParseError* error) noexcept {
    if (!record || !schema) return 0;
    return run_fixed(source, LoadTarget{LOAD_RECORD, record, record_size, schema, layout}, report, error);
}

int32_t load_map(const XmlSource& source, HashMap* map, const RecordSchema* schema,
                 LoadReport* report, XmlParseError* error) noexcept {
    if (!map) return 0;
    return run_fixed(source, LoadTarget{LOAD_MAP, map, 0, schema, nullptr}, report, error);
}

int32_t load_list(const XmlSource& source, LinkedList* list, const RecordSchema* schema,
                  LoadReport* report, XmlParseError* error) noexcept {
    if (!list) return 0;
    return run_fixed(source, LoadTarget{LOAD_LIST, list, 0, schema, nullptr}, report, error);
}

int32_t load_array(const XmlSource& source, void* owner_cell, const RecordSchema* schema,
                   LoadReport* report, XmlParseError* error) noexcept {
    if (!owner_cell) return 0;
    return run_fixed(source, LoadTarget{LOAD_ARRAY, owner_cell, 0, schema, nullptr}, report, error);
}

int32_t load_chosen(const XmlSource& source, LoadChoose choose, void* user, LoadReport* report,
                    XmlParseError* error) noexcept {
    if (!choose) return 0;
    return run(source, choose, user, nullptr, report, error);
}
