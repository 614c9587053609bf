#include "tools/config-check/config_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <expat.h>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "runtime/console/console.h"
#include "runtime/xml/parser.h"
#include "tools/common/cli.h"
#include "tools/common/status_codes.h"
#include "tools/config-check/columns.h"
#include "tools/config-check/sarif.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"

// All kinds share the one byte buffer of ConfigRecord, so a record that outgrows it must stop the
// build.
static_assert(sizeof(httpconfig::server) <= CONFIG_RECORD_BYTES &&
              sizeof(hostconfig::host) <= CONFIG_RECORD_BYTES &&
              sizeof(MapCell) <= CONFIG_RECORD_BYTES);

namespace {

struct KindInfo {
    const char16* root;
    int64_t size;
    const ProgramStart* program;  // its layout and schema binding
    const RecordSchema* schema;   // of the record, or of the map's values
};

// Indexed by ConfigKind, so the rows must keep the order of its values. CONFIG_UNKNOWN has no row.
constinit const KindInfo kinds[] = {
    {u"map", sizeof(MapCell), &statuscodes::start, http_status_codes_schema.data()},
    {u"server", sizeof(httpconfig::server), &httpconfig::start, httpconfig::server_schema.data()},
    {u"host", sizeof(hostconfig::host), &hostconfig::start, hostconfig::host_schema.data()},
};

// There is no range check: a caller holding the result of config_kind_of must rule out
// CONFIG_UNKNOWN first.
const KindInfo& info(ConfigKind kind) noexcept { return kinds[kind]; }

// Valid for CONFIG_STATUS_CODES alone, whose buffer starts with the map cell; the other kinds keep
// record members there.
HashMap* map_of(ConfigRecord* record) noexcept {
    return load_unaligned<HashMap*>(record->bytes);
}

// "FILE:LINE:COLUMN: " for a problem with a place, "FILE: " for one without
// (memory that ran out before the parser had a place): editors read 0 as no
// line at all.
bool has_place(const ReportProblem& p) noexcept { return p.line > 0 && p.column > 0; }

void print_text(std::FILE* out, const ReportProblem& p, ColumnUnit unit) noexcept {
    if (has_place(p)) {
        std::fprintf(out, "%s:%lld:%lld: ", p.file, static_cast<long long>(p.line),
                     static_cast<long long>(unit == COLUMN_DISPLAY ? p.display_column : p.byte_column));
    } else {
        std::fprintf(out, "%s: ", p.file);
    }
    std::fprintf(out, "%s: ", p.severity == LOAD_ERROR ? "error" : "warning");
    if (p.path[0] != 0) std::fprintf(out, "%s: ", p.path);
    std::fprintf(out, "%s\n", p.message);
}

void print_json_string(std::FILE* out, const char* text) noexcept {
    std::putc('"', out);
    while (*text != 0) {
        const auto c = static_cast<unsigned char>(*text);
        if (c == '"' || c == '\\') {
            std::putc('\\', out);
            std::putc(c, out);
        } else if (c < 0x20) {
            switch (c) {
            case '\b': std::fputs("\\b", out); break;
            case '\f': std::fputs("\\f", out); break;
            case '\n': std::fputs("\\n", out); break;
            case '\r': std::fputs("\\r", out); break;
            case '\t': std::fputs("\\t", out); break;
            default: std::fprintf(out, "\\u%04x", c);
            }
        } else if (c >= 0x80) {
            // A well-formed UTF-8 character is copied whole. A byte that starts none becomes
            // U+FFFD and the scan resumes at the next byte, so a damaged name cannot make the JSON
            // invalid.
            const int32_t length = cli_utf8_character(text);
            if (length == 0) {
                std::fputs("\\ufffd", out);
            } else {
                std::fwrite(text, 1, static_cast<size_t>(length), out);
                // The shared step below adds the last byte: a three-byte character moves 2 here
                // and 1 there.
                text += length - 1;
            }
        } else {
            std::putc(c, out);
        }
        ++text;
    }
    std::putc('"', out);
}

void print_json(std::FILE* out, const ReportProblem& p) noexcept {
    const bool place = has_place(p);
    std::fputs("  {\"file\": ", out);
    print_json_string(out, p.file);
    std::fprintf(out,
                 ", \"line\": %lld, \"column\": %lld, \"byte-column\": %lld, \"display-column\": %lld, "
                 "\"severity\": \"%s\", \"kind\": ",
                 static_cast<long long>(place ? p.line : 0), static_cast<long long>(place ? p.column : 0),
                 static_cast<long long>(place ? p.byte_column : 0),
                 static_cast<long long>(place ? p.display_column : 0),
                 p.severity == LOAD_ERROR ? "error" : "warning");
    print_json_string(out, p.kind);
    std::fputs(", \"path\": ", out);
    print_json_string(out, p.path);
    std::fputs(", \"message\": ", out);
    print_json_string(out, p.message);
    std::fputs("}", out);
}

const char* load_kind(int32_t problem) noexcept {
    switch (problem) {
    case LOAD_MALFORMED: return "malformed";
    case LOAD_RANGE: return "range";
    case LOAD_UNKNOWN: return "unknown-element";
    case LOAD_DUPLICATE: return "duplicate";
    case LOAD_MISSING: return "missing";
    case LOAD_NESTING: return "nesting";
    case LOAD_NO_MEMORY: return "no-memory";
    case LOAD_NOT_READ: return "not-read";
    case LOAD_SCHEMA: return "schema";
    case LOAD_ATTRIBUTE: return "attribute";
    case LOAD_NO_CONTAINER: return "no-container";
    default: return "other";
    }
}

// A problem of the file as a whole, at a place or without one.
void report_file_problem(ReportSink* sink, const char* path, int64_t line, int64_t column,
                         const char* kind, const char* message) noexcept {
    report_problem(sink, {path, line, column, LOAD_ERROR, kind, "", message});
}

void report_unknown_root(ReportSink* sink, const char* path, const char* name, int64_t line,
                         int64_t column) noexcept {
    static constexpr char FORM[] = "unknown kind of file: root element \"%s\" is none of map, server, host";
    const char* shown = name ? name : "";
    // sizeof FORM already counts the final zero and the two characters of %s, so the name always
    // fits.
    const uint64_t size = sizeof FORM + std::strlen(shown);
    auto* message = static_cast<char*>(heap_alloc(size));
    if (message != nullptr) std::snprintf(message, size, FORM, shown);
    // If the allocation failed, the fixed wording still reports the problem, just without the
    // name.
    report_file_problem(sink, path, line, column, "unknown-kind",
                        message ? message : "unknown kind of file: the root element is none of map, server, host");
    heap_free(message);
}

// Standard input, read to its end: a pipe cannot be read twice, and the
// loader reads its text again to find the places of its messages.
struct Input {
    char* bytes = nullptr;
    int64_t size = 0;
    ~Input() { heap_free(bytes); }
    // 0, or the errno of the failed read (ENOMEM when memory ran out).
    int read_stdin() noexcept {
        int64_t capacity = 0;
        for (;;) {
            if (size == capacity) {
                const int64_t grown = capacity == 0 ? 65536 : capacity * 2;
                void* block = heap_resize(bytes, static_cast<uint64_t>(grown));
                if (!block) return ENOMEM;
                bytes = static_cast<char*>(block);
                capacity = grown;
            }
            const ssize_t n = read(0, bytes + size, static_cast<size_t>(capacity - size));
            if (n == 0) return 0;
            if (n < 0 && errno != EINTR) return errno;
            if (n > 0) size += n;
        }
    }
};

}  // namespace

void config_start() noexcept {
    locale_init();
    // Its reports carry the system's messages whenever a file cannot be read.
    locale_messages();
    ws_init();
    // All three kinds are bound, because a file's kind is known only once its root element has
    // been read.
    for (ConfigKind kind : {CONFIG_STATUS_CODES, CONFIG_SERVER, CONFIG_HOST})
        info(kind).program->bind_schemas();
    array_bind_hooks();
    list_bind_hooks();
    map_bind_hooks();
    xml_init();
}

namespace {

ConfigKind kind_named(const char16* name) noexcept {
    for (ConfigKind kind : {CONFIG_STATUS_CODES, CONFIG_SERVER, CONFIG_HOST})
        if (t16_compare(name, info(kind).root) == 0) return kind;
    return CONFIG_UNKNOWN;
}

// The map kind passes the HashMap itself, without size or layout; the others pass the buffer with
// both. The target points into the record's data, so the record must have been through config_init
// and must outlive the load.
LoadTarget target_of(ConfigRecord* record) noexcept {
    const KindInfo& k = info(record->kind);
    // A status-code map that could not be created loads nothing (0).
    if (record->kind == CONFIG_STATUS_CODES) return LoadTarget{LOAD_MAP, map_of(record), 0, k.schema, nullptr};
    return LoadTarget{LOAD_RECORD, record->bytes, k.size, k.schema, k.program->global_layout};
}

// The file's root element decides the record it is loaded into.
struct Choice {
    ConfigRecord* record;
    // Set together with config_init, so it also tells whether the record has to be released.
    bool known;
    char* root;  // UTF-8, for the message about an unknown kind
    int64_t line, column;
};

// Called back by load_chosen with the root element's name. It returns 1 with *target filled, or 0
// for an unknown root, whose name and place stay in the Choice for the later message.
int32_t choose(void* user, const char16* root, int64_t line, int64_t column, LoadTarget* target) {
    Choice& c = *static_cast<Choice*>(user);
    ConfigKind kind = kind_named(root);
    if (kind == CONFIG_UNKNOWN) {
        // This copy belongs to the Choice; config_check_file frees it. It may be null, which
        // report_unknown_root shows as an empty name.
        c.root = t16_to_utf8_alloc(root);
        c.line = line;
        c.column = column;
        return 0;
    }
    c.known = true;
    // Must come before target_of: the map kind's target is the HashMap that config_init creates.
    config_init(c.record, kind);
    *target = target_of(c.record);
    return 1;
}

}  // namespace

ConfigKind config_kind_named(const char16* name) noexcept { return kind_named(name); }

const RecordSchema* config_schema(ConfigKind kind) noexcept { return info(kind).schema; }

void report_json_string(std::FILE* out, const char* text) noexcept { print_json_string(out, text); }

// A null pointer, a node that is not an element and an element without a name all count as
// unknown.
ConfigKind config_kind_of(const XmlNode* element) noexcept {
    if (!element || element->kind.get() != NODE_ELEMENT || !element->name.get())
        return CONFIG_UNKNOWN;
    return kind_named(element->name.get());
}

// Zeroing makes every string cell the empty text before layout_init creates the maps. Earlier
// contents are overwritten, not freed, so a record in use needs config_release first.
void config_init(ConfigRecord* record, ConfigKind kind) noexcept {
    record->kind = kind;
    std::memset(record->bytes, 0, sizeof record->bytes);
    layout_init(record->bytes, info(kind).program->global_layout);
}

// The kind must still be the one given to config_init, since it selects the layout to free.
// Afterwards the map cells are null, so the record needs config_init again before another load.
void config_release(ConfigRecord* record) noexcept {
    layout_free(record->bytes, info(record->kind).program->global_layout);
    std::memset(record->bytes, 0, sizeof record->bytes);
}

// Loads from an element already parsed. The overload below reads from a source and so has a parse
// error to return as well.
int32_t config_load(const XmlNode* element, ConfigRecord* record, LoadReport* report) noexcept {
    LoadTarget t = target_of(record);
    if (t.kind == LOAD_MAP) return load_map(element, static_cast<HashMap*>(t.target), t.schema, report);
    return load_record(element, t.target, t.record_size, t.schema, t.layout, report);
}

int32_t config_load(const XmlSource& source, ConfigRecord* record, LoadReport* report,
                    XmlParseError* error) noexcept {
    LoadTarget t = target_of(record);
    if (t.kind == LOAD_MAP)
        return load_map(source, static_cast<HashMap*>(t.target), t.schema, report, error);
    return load_record(source, t.target, t.record_size, t.schema, t.layout, report, error);
}

XmlNode* config_insert(XmlNode* parent, ConfigRecord* record) noexcept {
    const KindInfo& k = info(record->kind);
    if (record->kind == CONFIG_STATUS_CODES) return insert_map(parent, map_of(record), k.schema);
    return insert_record(parent, record->bytes, k.schema);
}

void report_begin(ReportSink* sink) noexcept {
    sink->problems = 0;
    sink->warnings = 0;
    if (sink->format == REPORT_JSON) std::fputs("[", sink->out);
    if (sink->format == REPORT_SARIF) sarif_begin(sink->out);
}

void report_problem(ReportSink* sink, const ReportProblem& given) noexcept {
    ReportProblem problem = given;
    if (problem.byte_column == 0 || problem.display_column == 0) {
        int64_t byte = problem.column, display = problem.column;
        if (sink->columns && has_place(problem)) sink->columns->find(problem.line, problem.column, &byte, &display);
        if (problem.byte_column == 0) problem.byte_column = byte;
        if (problem.display_column == 0) problem.display_column = display;
    }
    if (sink->format == REPORT_JSON) {
        std::fputs(sink->problems == 0 ? "\n" : ",\n", sink->out);
        print_json(sink->out, problem);
    } else if (sink->format == REPORT_SARIF) {
        sarif_result(sink->out, problem, sink->problems == 0, sink->standard_input);
    } else {
        print_text(sink->out, problem, sink->unit);
    }
    ++sink->problems;
    if (problem.severity != LOAD_ERROR) ++sink->warnings;
}

void report_end(ReportSink* sink) noexcept {
    if (sink->format == REPORT_JSON) std::fputs(sink->problems == 0 ? "]\n" : "\n]\n", sink->out);
    if (sink->format == REPORT_SARIF) sarif_end(sink->out, sink->problems > 0);
}

int32_t config_check_file(const char* path, int64_t number, std::FILE* out) noexcept {
    ReportSink sink{out, REPORT_TEXT, 0, 0};
    return config_check_file(path, number, &sink);
}

int32_t config_check_file(const char* given, int64_t, ReportSink* sink) noexcept {
    const bool from_stdin = std::strcmp(given, "-") == 0;
    const char* path = from_stdin ? "<stdin>" : given;
    Input input;
    sink->standard_input = from_stdin;
    if (from_stdin) {
        if (const int failed = input.read_stdin(); failed != 0) {
            char message[512];
            std::snprintf(message, sizeof message, "cannot read the file: %s",
                          failed == ENOMEM ? "out of memory" : std::strerror(failed));
            report_file_problem(sink, path, 0, 0, failed == ENOMEM ? "no-memory" : "unreadable", message);
            sink->standard_input = false;
            return 0;
        }
    }
    const XmlSource source = from_stdin ? XmlSource{nullptr, input.bytes, input.size} : XmlSource{given, nullptr, 0};
    const int32_t ok = config_check_source(source, path, sink, nullptr);
    sink->standard_input = false;
    return ok;
}

namespace {
int32_t check_source(const XmlSource& source, const char* path, ReportSink* sink, ConfigRecord* keep) noexcept;
}  // namespace

int32_t config_check_source(const XmlSource& source, const char* path, ReportSink* sink,
                            ConfigRecord* keep) noexcept {
    ColumnFinder columns(source);
    ColumnFinder* outer = sink->columns;
    sink->columns = &columns;
    const int32_t ok = check_source(source, path, sink, keep);
    sink->columns = outer;
    return ok;
}

namespace {

int32_t check_source(const XmlSource& source, const char* path, ReportSink* sink,
                     ConfigRecord* keep) noexcept {
    XmlParseError error{};
    ConfigRecord record;
    Choice choice{keep ? keep : &record, false, nullptr, 0, 0};
    if (keep) keep->kind = CONFIG_UNKNOWN;
    LoadReport report{};
    int32_t ok = load_chosen(source, choose, &choice, &report, &error);
    if (choice.known && !(keep && ok)) {
        config_release(choice.record);
        choice.record->kind = CONFIG_UNKNOWN;
    }
    if (error.code != XML_ERROR_NONE) {
        if (error.code == XML_PARSE_IO) {
            char message[512];
            std::snprintf(message, sizeof message, "cannot read the file: %s", error.message);
            report_file_problem(sink, path, 0, 0, "unreadable", message);
        } else {
            const char* kind = error.code == XML_PARSE_TOO_LARGE     ? "too-large"
                               : error.code == XML_ERROR_NO_MEMORY ? "no-memory"
                                                                   : "syntax";
            report_file_problem(sink, path, error.line, error.column, kind, error.message);
        }
        text_free(choice.root);
        load_report_free(&report);
        return 0;
    }
    if (!choice.known) {
        report_unknown_root(sink, path, choice.root, choice.line, choice.column);
        text_free(choice.root);
        return 0;
    }
    // The report is in file order, as compilers list their messages.
    for (int32_t i = 0; i < report.count; ++i) {
        const LoadMessage& m = report.messages[i];
        report_problem(sink, {path, m.line, m.column, m.severity, load_kind(m.problem), m.path, m.text});
    }
    if (report.lost > 0) {
        // An error line, so the run fails even when only warnings were lost.
        char message[96];
        std::snprintf(message, sizeof message, "%d more problems could not be listed (out of memory)",
                      report.lost);
        report_file_problem(sink, path, 0, 0, "no-memory", message);
        ok = 0;
    }
    if (!ok && report.errors == 0)
        report_file_problem(sink, path, 0, 0, "no-memory", "the file could not be loaded (out of memory)");
    load_report_free(&report);
    return ok;
}

}  // namespace
