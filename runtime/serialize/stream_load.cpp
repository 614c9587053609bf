#include "runtime/serialize/stream_load.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/char_class.h"
#include "runtime/core/sized_block.h"
#include "runtime/serialize/detail/load_events.h"
#include "runtime/xml/reader.h"

namespace {

// Asking expat for a line and column at every element is most of what the
// load adds to the parse, and a load without problems never uses them. So
// each element start, piece of text and CDATA section is numbered as it
// comes, places are kept as those numbers, and when the load's report has
// messages the text is parsed once more to find where the events they name
// stand (the same parser over the same bytes gives the same events, and
// expat's own places for them). A file that is not a regular file cannot be
// read twice: its places are asked for as the events come.
struct Stream {
    XmlReader reader;
    const XmlSource* source = nullptr;
    bool numbered = false;  // places as event numbers
    int64_t event = 0;      // the events so far
    struct stat file_seen {};  // the regular file read first, to read the same again

    // When finding places: the wanted events in order, their places.
    bool finding = false;
    const int64_t* wanted = nullptr;
    LoadPlace* found = nullptr;
    int64_t wanted_count = 0, next_wanted = 0;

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

    ~Stream() {
        heap_free(placed);
        xml_reader_close(&reader);
    }

    LoadPlace here() const noexcept {
        LoadPlace at;
        xml_reader_place(&reader, &at.line, &at.column);
        return at;
    }

    // The place of the event being reported, or its number.
    LoadPlace mark() const noexcept { return numbered ? LoadPlace{-event, 0} : here(); }

    // When finding places: whether the event just counted is wanted (then
    // `found` is to be filled at next_wanted - 1).
    bool wants() noexcept {
        if (next_wanted == wanted_count || wanted[next_wanted] != event) return false;
        ++next_wanted;
        return true;
    }
    void found_all() noexcept {
        if (next_wanted == wanted_count) xml_reader_stop(&reader);
    }

    void fail(int32_t code) noexcept { xml_reader_fail(&reader, code); }
};

Stream& state(void* user) { return *static_cast<Stream*>(user); }

bool blank_units(const char16* s, int32_t n) noexcept {
    for (int i = 0; i < n; ++i)
        if (!is_xml_space(s[i])) return false;
    return true;
}

// The handlers that find places: they count the events as the loading
// handlers do.
void find_start(void* user, const char16*, const char16* const*, int32_t) noexcept {
    Stream& s = state(user);
    ++s.event;
    if (!s.wants()) return;
    s.found[s.next_wanted - 1] = s.here();
    s.found_all();
}

void find_text(void* user, const char16* text, int32_t length) noexcept {
    Stream& s = state(user);
    ++s.event;
    if (!s.wants()) return;
    LoadPlace& at = s.found[s.next_wanted - 1];
    if (!xml_reader_text_start(&s.reader, text, length, &at.line, &at.column)) at = LoadPlace{};
    s.found_all();
}

void find_cdata(void* user) noexcept { find_start(user, nullptr, nullptr, 0); }
void find_end(void*) noexcept {}

void on_start(void* user, const char16* name, const char16* const* attributes, int32_t) noexcept {
    Stream& s = state(user);
    ++s.event;
    // The root's place is given to `choose` as a line and column.
    LoadPlace place = s.chosen ? s.mark() : s.here();
    if (!s.chosen) {
        s.chosen = true;
        LoadTarget target{};
        if (s.choose(s.user, name, place.line, place.column, &target)) {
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
    if (s.loading) s.sink.start(name, attributes, place);
}

void on_end(void* user) noexcept {
    Stream& s = state(user);
    --s.depth;
    if (s.loading) s.sink.end();
}

void on_text(void* user, const char16* text, int32_t length) noexcept {
    Stream& s = state(user);
    ++s.event;
    if (!s.loading || s.sink.skip > 0) return;
    if (!s.in_cdata && !s.placed[s.depth - 1]) {
        LoadPlace at{};
        if (s.numbered) {
            if (!blank_units(text, length)) {
                s.placed[s.depth - 1] = 1;
                s.sink.text_place(s.mark());
            }
        } else if (xml_reader_text_start(&s.reader, text, length, &at.line, &at.column)) {
            s.placed[s.depth - 1] = 1;
            s.sink.text_place(at);
        }
    }
    s.sink.text(text, length);
}

void on_cdata_start(void* user) noexcept {
    Stream& s = state(user);
    ++s.event;
    s.in_cdata = true;
    if (s.loading) s.sink.cdata_start(s.mark());
}

void on_cdata_end(void* user) noexcept {
    Stream& s = state(user);
    s.in_cdata = false;
    if (s.loading) s.sink.cdata_end();
}

// Both sets are the same events to the reader, so both count the same events.
const XmlEvents load_events{on_start, on_text, on_cdata_start, on_cdata_end, on_end,
                            nullptr, nullptr, nullptr, nullptr};
const XmlEvents find_events{find_start, find_text, find_cdata, find_end, find_end,
                            nullptr, nullptr, nullptr, nullptr};

bool begin(Stream& s, const unsigned char* first, int64_t size, XmlParseError* error) noexcept {
    if (xml_reader_open(&s.reader, first, size, s.finding ? &find_events : &load_events, &s)) return true;
    xml_set_parse_error(error, XML_ERROR_NO_MEMORY, 0, 0);
    return false;
}

bool read_bytes(Stream& s, const char* bytes, int64_t size, XmlParseError* error) noexcept {
    s.numbered = true;
    if (!begin(s, reinterpret_cast<const unsigned char*>(bytes), size, error)) return false;
    return xml_reader_feed(&s.reader, bytes, size, true, error);
}

// The first piece is read into a block of ours (it chooses the encoding),
// the others straight into the parser's buffer.
bool read_file(Stream& s, const char* path, XmlParseError* error) noexcept {
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        xml_set_parse_error(error, XML_PARSE_IO, 0, 0, path ? errno : EINVAL);
        return false;
    }
    // Only a regular file that is as it was is read again.
    struct stat st {};
    bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    if (s.finding) {
        // A file replaced under its name (renamed over it) is another inode.
        const struct stat& seen = s.file_seen;
        if (!regular || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
            st.st_size != seen.st_size || st.st_mtim.tv_sec != seen.st_mtim.tv_sec ||
            st.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
            std::fclose(file);
            return false;
        }
    } else if (regular) {
        s.numbered = true;
        s.file_seen = st;
    }
    constexpr int64_t CHUNK = 65536;
    bool ok = false;
    char* first = static_cast<char*>(heap_alloc(CHUNK));
    if (!first) {
        xml_set_parse_error(error, XML_ERROR_NO_MEMORY, 0, 0);
    } else {
        int64_t n = static_cast<int64_t>(std::fread(first, 1, CHUNK, file));
        bool final = n < CHUNK && std::feof(file);
        if (std::ferror(file)) {
            xml_set_parse_error(error, XML_PARSE_IO, 0, 0, errno);
        } else if (begin(s, reinterpret_cast<unsigned char*>(first), n, error)) {
            ok = xml_reader_feed(&s.reader, first, n, final, error);
            while (ok && !final) {
                void* buffer = xml_reader_buffer(&s.reader, static_cast<int32_t>(CHUNK));
                if (!buffer) {
                    xml_set_parse_error(error, XML_ERROR_NO_MEMORY, 0, 0);
                    ok = false;
                    break;
                }
                n = static_cast<int64_t>(std::fread(buffer, 1, CHUNK, file));
                if (std::ferror(file)) {
                    xml_set_parse_error(error, XML_PARSE_IO, 0, 0, errno);
                    ok = false;
                    break;
                }
                final = n < CHUNK && std::feof(file);
                ok = xml_reader_feed_buffer(&s.reader, static_cast<int32_t>(n), final, error);
            }
        }
    }
    heap_free(first);
    std::fclose(file);
    return ok;
}

bool read_source(Stream& s, const XmlSource& source, XmlParseError* error) noexcept {
    s.source = &source;
    return source.path ? read_file(s, source.path, error)
                       : read_bytes(s, source.bytes ? static_cast<const char*>(source.bytes) : "",
                                    source.bytes && source.size > 0 ? source.size : 0, error);
}

// The messages' event numbers made places, by a second parse of the same
// text. Events it cannot find (the file changed, memory ran out) are left
// without a place; false when memory ran out.
bool resolve(void* user, LoadMessage* messages, int64_t count) noexcept {
    const Stream& loaded = *static_cast<const Stream*>(user);
    int64_t n = 0;
    for (int64_t i = 0; i < count; ++i) n += (messages[i].line < 0) + (messages[i].column < 0);
    if (n == 0) return true;
    bool complete = true;
    auto* wanted = static_cast<int64_t*>(heap_alloc(sizeof(int64_t) * static_cast<uint64_t>(n)));
    auto* found = static_cast<LoadPlace*>(heap_alloc_zeroed(sizeof(LoadPlace) * static_cast<uint64_t>(n)));
    if (wanted && found) {
        n = 0;
        for (int64_t i = 0; i < count; ++i) {
            if (messages[i].line < 0) wanted[n++] = -messages[i].line;
            if (messages[i].column < 0) wanted[n++] = -messages[i].column;
        }
        std::sort(wanted, wanted + n);
        n = std::unique(wanted, wanted + n) - wanted;
        Stream again;
        again.finding = true;
        again.wanted = wanted;
        again.found = found;
        again.wanted_count = n;
        again.file_seen = loaded.file_seen;
        XmlParseError again_error{};
        read_source(again, *loaded.source, &again_error);
        complete = again_error.code != XML_ERROR_NO_MEMORY;
    } else {
        complete = false;
    }
    auto place_of = [&](int64_t event) {
        if (!wanted || !found) return LoadPlace{};
        const int64_t* at = std::lower_bound(wanted, wanted + n, event);
        return at != wanted + n && *at == event ? found[at - wanted] : LoadPlace{};
    };
    for (int64_t i = 0; i < count; ++i) {
        LoadMessage& m = messages[i];
        if (m.line >= 0) continue;
        LoadPlace place = place_of(-m.line);
        if (m.column < 0) {
            // The earlier of a text and a CDATA section (the text when they stand together).
            LoadPlace cdata = place_of(-m.column);
            bool text_first = place.line != cdata.line ? place.line < cdata.line : place.column <= cdata.column;
            if (place.line == 0 || (cdata.line != 0 && !text_first)) place = cdata;
        }
        m.line = place.line;
        m.column = place.column;
    }
    heap_free(wanted);
    heap_free(found);
    return complete;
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
    s.sink.resolve = resolve;
    s.sink.resolve_user = &s;
    bool ok = read_source(s, source, error);
    if (!s.numbered) s.sink.resolve = nullptr;
    if (ok) xml_set_parse_error(error, XML_ERROR_NONE, 0, 0);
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
