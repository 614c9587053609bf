/*
 * Writes the report as a SARIF log, piece by piece and straight to the stream, without building it
 * in memory. sarif_begin writes the tool, its rules and the base directory and leaves the results
 * array open, sarif_result adds one element to it, and sarif_end closes what is still open. They
 * must be called in that order on the same stream, because each one continues the brackets the
 * last left open. The rule table ties them together: a result refers to a rule by its position
 * there.
 */
#include "tools/config-check/sarif.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "runtime/core/sized_block.h"
#include "runtime/serialize/load.h"
#include "tools/common/cli.h"
#include "tools/config-check/config_check.h"

namespace {

// One entry of the table below, whose order is also the order of the printed rules. The level is
// written without escaping, so it must hold nothing that JSON would need escaped.
struct Rule {
    const char* id;  // the kind, as the JSON form names it
    const char* level;
    const char* description;
};

// Every kind config-check reports (config_check.h).
constexpr Rule rules[] = {
    {"unreadable", "error", "The file cannot be opened or read."},
    {"syntax", "error", "The text is not well-formed XML, or is in an encoding that cannot be read."},
    {"too-large", "error", "An element holds more than the document model can."},
    {"unknown-kind", "error", "The root element is none of map, server and host."},
    {"malformed", "error", "A value is not in its member's form, such as a letter in a number."},
    {"range", "error", "A value is beyond what its member's type holds."},
    {"unknown-element", "error", "An element names no member of its record."},
    {"duplicate", "error", "A member or a map key is given more than once."},
    {"missing", "warning", "A member is left out; it keeps its start value."},
    {"nesting", "error", "Text where elements belong, or an element where text belongs."},
    {"not-read", "warning", "A member that holds an address is not read; it keeps its value."},
    {"schema", "error", "A record schema cannot serve its record, so nothing of it is read."},
    {"attribute", "error",
     "An attribute of the XML Schema instance namespace (xsi:nil, xsi:type, ...) that the files' schemas refuse."},
    {"no-memory", "error", "Memory ran out while the file was checked."},
    {"no-container", "error", "A map, list or array of the records was not created (memory ran out), so its content is not read."},
};

void string(std::FILE* out, const char* text) noexcept { report_json_string(out, text); }

// A path as a URI reference: unreserved bytes and "/" as they are, every
// other byte percent-encoded.
void uri_path(std::FILE* out, const char* path) noexcept {
    // Read as unsigned bytes because a negative char would be widened and print as "%FFFFFFC3"
    // instead of "%C3". A space becomes "%20", and a colon "%3A", so a relative name such as "a:b"
    // cannot be taken for a URI scheme.
    for (const auto* at = reinterpret_cast<const unsigned char*>(path); *at; ++at) {
        const unsigned char c = *at;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            std::putc(c, out);
        } else {
            std::fprintf(out, "%%%02X", c);
        }
    }
}

// The position doubles as ruleIndex, since sarif_begin prints the table in this same order. A kind
// outside the table gives -1, and its result then carries the ruleId alone.
int64_t rule_index(const char* kind) noexcept {
    for (size_t i = 0; i < sizeof rules / sizeof rules[0]; ++i)
        if (std::strcmp(rules[i].id, kind) == 0) return static_cast<int64_t>(i);
    return -1;
}

}  // namespace

void sarif_begin(std::FILE* out) noexcept {
    std::fputs("{\n  \"$schema\": \"https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/"
               "sarif-schema-2.1.0.json\",\n  \"version\": \"2.1.0\",\n  \"runs\": [\n    {\n"
               "      \"tool\": {\"driver\": {\"name\": \"config-check\", \"version\": ",
               out);
    string(out, cli_version);
    std::fputs(", \"rules\": [", out);
    for (size_t i = 0; i < sizeof rules / sizeof rules[0]; ++i) {
        const Rule& r = rules[i];
        std::fputs(i == 0 ? "\n        {\"id\": " : ",\n        {\"id\": ", out);
        string(out, r.id);
        std::fputs(", \"shortDescription\": {\"text\": ", out);
        string(out, r.description);
        std::fprintf(out, "}, \"defaultConfiguration\": {\"level\": \"%s\"}}", r.level);
    }
    std::fputs("\n      ]}},\n", out);
    char directory[PATH_MAX];
    // Without an absolute directory the whole base entry is left out; the text before and after it
    // still joins into valid JSON.
    if (getcwd(directory, sizeof directory) && directory[0] == '/') {
        std::fputs("      \"originalUriBaseIds\": {\"%SRCROOT%\": {\"uri\": \"file://", out);
        uri_path(out, directory);
        if (directory[1] != 0) std::putc('/', out);
        std::fputs("\", \"description\": {\"text\": \"the working directory of config-check\"}}},\n", out);
    }
    std::fputs("      \"columnKind\": \"unicodeCodePoints\",\n      \"results\": [", out);
}

// `first` decides whether a comma precedes the element, so it must be true for exactly the first
// result of the run.
void sarif_result(std::FILE* out, const ReportProblem& p, bool first, bool standard_input) noexcept {
    const int64_t index = rule_index(p.kind);
    std::fputs(first ? "\n        {\"ruleId\": " : ",\n        {\"ruleId\": ", out);
    string(out, p.kind);
    if (index >= 0) std::fprintf(out, ", \"ruleIndex\": %lld", static_cast<long long>(index));
    // The level comes from the problem itself, not from the rule's default; any severity other
    // than LOAD_ERROR is written as a warning.
    std::fprintf(out, ", \"level\": \"%s\", \"message\": {\"text\": ", p.severity == LOAD_ERROR ? "error" : "warning");
    // The path leads the text, as in the other forms.
    const size_t path_length = std::strlen(p.path);
    // Two bytes for ": " and one for the terminating zero: a path of 14 bytes and a message of 10
    // need 27.
    const size_t size = path_length + 2 + std::strlen(p.message) + 1;
    char* text = path_length > 0 ? static_cast<char*>(heap_alloc(size)) : nullptr;
    if (text) std::snprintf(text, size, "%s: %s", p.path, p.message);
    // With no path, or when the allocation failed, the message stands alone; the path still
    // appears under logicalLocations below.
    string(out, text ? text : p.message);
    heap_free(text);
    std::fputs("}, \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {", out);
    // Standard input has no URI, so only a description is written and the given name is not used.
    if (standard_input) {
        std::fputs("\"description\": {\"text\": \"standard input\"}", out);
    } else if (p.file[0] == '/') {
        std::fputs("\"uri\": \"file://", out);
        uri_path(out, p.file);
        std::fputs("\"", out);
    } else {
        // Relative to the base that sarif_begin describes: "conf/a b.xml" is written as
        // "conf/a%20b.xml".
        std::fputs("\"uri\": \"", out);
        uri_path(out, p.file);
        std::fputs("\", \"uriBaseId\": \"%SRCROOT%\"", out);
    }
    std::fputs("}", out);
    // SARIF counts lines and columns from 1, so a problem without a place gets no region instead
    // of zeros. The column is the one in characters, to agree with the columnKind written at the
    // start.
    if (p.line > 0 && p.column > 0)
        std::fprintf(out, ", \"region\": {\"startLine\": %lld, \"startColumn\": %lld}",
                     static_cast<long long>(p.line), static_cast<long long>(p.column));
    std::fputs("}", out);
    if (path_length > 0) {
        std::fputs(", \"logicalLocations\": [{\"fullyQualifiedName\": ", out);
        string(out, p.path);
        std::fputs(", \"kind\": \"element\"}]", out);
    }
    std::fputs("}]}", out);
}

// Both strings close the same brackets; `any` only chooses the line break, so that an empty run
// prints "[]".
void sarif_end(std::FILE* out, bool any) noexcept {
    std::fputs(any ? "\n      ]\n    }\n  ]\n}\n" : "]\n    }\n  ]\n}\n", out);
}
