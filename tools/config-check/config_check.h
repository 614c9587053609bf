// config-check: reads the three kinds of configuration file back with the
// writers' own schemas and layouts, and reports every problem in the form
// compilers use, FILE:LINE:COLUMN: error: MESSAGE (or warning:).
//
// The kind of a file is its root element: "map" the status-code table,
// "server" the server-wide configuration, "host" a virtual host. A file is
// read as xml_parse_file reads it (a UTF-16 declaration over ASCII bytes
// reads as UTF-8, as the writers write it) and loaded as it is parsed into a
// record of that kind in its start state, which is released again afterwards.
//
// config_start binds the schemas of all three writers (they share the
// status-code and server-part schemas, which every writer binds to the same
// addresses) and sets up what loading needs: the numeric "C" locale, the
// workspace, the container hooks and the document registry. It touches
// neither the terminal nor any file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/serialize/load.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml/document.h"

enum ConfigKind : int32_t {
    CONFIG_UNKNOWN = -1,
    CONFIG_STATUS_CODES = 0,  // <map>, the statuscodes-writer's file
    CONFIG_SERVER = 1,        // <server>, the httpconfig-writer's file
    CONFIG_HOST = 2,          // <host>, the hostconfig-writer's file
};

// Room for the record of any kind (the host record is the largest).
constexpr int64_t CONFIG_RECORD_BYTES = 272;

// A record of one kind, in storage the caller provides.
struct ConfigRecord {
    ConfigKind kind;
    alignas(8) unsigned char bytes[CONFIG_RECORD_BYTES];
};

void config_start() noexcept;

// The kind a root element names, or CONFIG_UNKNOWN.
ConfigKind config_kind_of(const XmlNode* element) noexcept;
// The same from the root element's name.
ConfigKind config_kind_named(const char16* name) noexcept;
// The schema a kind loads with: of the record, or of the status-code map's
// values (http_status_codes).
const RecordSchema* config_schema(ConfigKind kind) noexcept;

// Zero-fills the record and initialises it by the kind's layout (its maps
// exist, empty); config_release gives back what it owns.
void config_init(ConfigRecord* record, ConfigKind kind) noexcept;
void config_release(ConfigRecord* record) noexcept;

// Loads the element into the record (in its start state); 1 without error.
int32_t config_load(const XmlNode* element, ConfigRecord* record, LoadReport* report) noexcept;
// The same straight from a file or bytes, loaded as they are parsed
// (stream_load.h); 0 also when the text is not XML (`error` says so).
int32_t config_load(const XmlSource& source, ConfigRecord* record, LoadReport* report,
                    XmlParseError* error) noexcept;
// Inserts the record under `parent` as its writer does; the new element or null.
XmlNode* config_insert(XmlNode* parent, ConfigRecord* record) noexcept;

// Where the problems of a run go, in one of three forms:
// - text, one line per problem as compilers write them:
//   FILE:LINE:COLUMN: SEVERITY: [PATH: ]MESSAGE, or FILE: ... without a place,
//   COLUMN in bytes (the default) or display cells (columns.h);
// - JSON, one array of objects {"file", "line", "column", "byte-column",
//   "display-column", "severity", "kind", "path", "message"} for the whole
//   run ("column" in characters; line and columns 0 without a place, path ""
//   for a problem of the whole file), one object a line;
// - SARIF 2.1.0 (sarif.h), one run for the whole run.
// Strings are UTF-8 as JSON wants them: quotes, backslashes and control
// characters escaped; bytes that are not UTF-8 (a file name may hold any)
// become U+FFFD each, since a JSON text can only hold characters.
enum ReportFormat : int32_t {
    REPORT_TEXT = 0,
    REPORT_JSON = 1,
    REPORT_SARIF = 2,
};

// The column of the text form.
enum ColumnUnit : int32_t {
    COLUMN_BYTE = 0,
    COLUMN_DISPLAY = 1,
};

class ColumnFinder;

struct ReportSink {
    std::FILE* out;
    ReportFormat format;
    int64_t problems;  // reported so far
    int64_t warnings;  // of those, warnings (for --strict)
    ColumnUnit unit = COLUMN_BYTE;
    // While a file is checked: its columns, and whether it is standard input.
    ColumnFinder* columns = nullptr;
    bool standard_input = false;
};

// The kinds of problem, as "kind" names them: the loader's (malformed,
// range, unknown-element, duplicate, missing, nesting, no-memory, not-read,
// schema, attribute, no-container)
// and the file's own (unreadable, syntax, too-large, unknown-kind).
struct ReportProblem {
    const char* file;
    int64_t line;    // from 1; 0 with the column when there is no place
    int64_t column;  // in characters, as the parser counts them
    int32_t severity;  // LoadSeverity
    const char* kind;
    const char* path;  // "" when the problem is the file's as a whole
    const char* message;
    // From the sink's ColumnFinder when 0 (the character column without one).
    int64_t byte_column = 0, display_column = 0;
};

// JSON and SARIF open their document here and close it at the end; text
// writes nothing.
void report_begin(ReportSink* sink) noexcept;
void report_problem(ReportSink* sink, const ReportProblem& problem) noexcept;
void report_end(ReportSink* sink) noexcept;
// A JSON string of the UTF-8 text, escaped as the reports escape theirs.
void report_json_string(std::FILE* out, const char* text) noexcept;

// Checks one file, reporting its problems to `sink` (FILE as given; "-" is
// standard input, read to its end and named "<stdin>"); 1 when it has no
// error, 0 otherwise. The file is loaded as it is parsed
// (stream_load.h), so no document is made and `number` is not used.
int32_t config_check_file(const char* path, int64_t number, ReportSink* sink) noexcept;
// The same in the text form on `out`.
int32_t config_check_file(const char* path, int64_t number, std::FILE* out) noexcept;
// Checks text from `source` the same way, naming it `name` in the messages.
// With `keep`, a record that loaded without error stays there for the caller
// to release (config_release); otherwise keep->kind is CONFIG_UNKNOWN and
// nothing is kept.
int32_t config_check_source(const XmlSource& source, const char* name, ReportSink* sink,
                            ConfigRecord* keep) noexcept;
