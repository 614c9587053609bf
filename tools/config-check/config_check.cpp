#include "tools/config-check/config_check.h"

#include <algorithm>
#include <cstring>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "runtime/shell/console.h"
#include "runtime/xml/parser.h"
#include "tools/common/status_codes.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"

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

constinit const KindInfo kinds[] = {
    {u"map", sizeof(MapCell), &statuscodes::start, http_status_codes_schema.data()},
    {u"server", sizeof(httpconfig::server), &httpconfig::start, httpconfig::server_schema.data()},
    {u"host", sizeof(hostconfig::host), &hostconfig::start, hostconfig::host_schema.data()},
};

const KindInfo& info(ConfigKind kind) noexcept { return kinds[kind]; }

HashMap* map_of(ConfigRecord* record) noexcept {
    return load_unaligned<HashMap*>(record->bytes);
}

// "FILE:LINE:COLUMN: " for a problem with a place, "FILE: " for one without
// (memory that ran out before the parser had a place): editors read 0 as no
// line at all.
void print_place(std::FILE* out, const char* path, int64_t line, int64_t column) noexcept {
    if (line > 0 && column > 0) {
        std::fprintf(out, "%s:%lld:%lld: ", path, static_cast<long long>(line),
                     static_cast<long long>(column));
    } else {
        std::fprintf(out, "%s: ", path);
    }
}

}  // namespace

void config_start() noexcept {
    locale_init();
    // Its reports carry the system's messages whenever a file cannot be read.
    locale_messages();
    ws_init();
    for (ConfigKind kind : {CONFIG_STATUS_CODES, CONFIG_SERVER, CONFIG_HOST})
        info(kind).program->bind_schemas();
    array_bind_hooks();
    list_bind_hooks();
    map_bind_hooks();
    xml_init();
}

ConfigKind config_kind_of(const XmlNode* element) noexcept {
    if (!element || element->kind.get() != NODE_ELEMENT || !element->name.get())
        return CONFIG_UNKNOWN;
    for (ConfigKind kind : {CONFIG_STATUS_CODES, CONFIG_SERVER, CONFIG_HOST})
        if (t16_compare(element->name.get(), info(kind).root) == 0) return kind;
    return CONFIG_UNKNOWN;
}

void config_init(ConfigRecord* record, ConfigKind kind) noexcept {
    record->kind = kind;
    std::memset(record->bytes, 0, sizeof record->bytes);
    layout_init(record->bytes, info(kind).program->global_layout);
}

void config_release(ConfigRecord* record) noexcept {
    layout_free(record->bytes, info(record->kind).program->global_layout);
    std::memset(record->bytes, 0, sizeof record->bytes);
}

int32_t config_load(const XmlNode* element, ConfigRecord* record, LoadReport* report) noexcept {
    const KindInfo& k = info(record->kind);
    // A status-code map that could not be created loads nothing (0).
    if (record->kind == CONFIG_STATUS_CODES) return load_map(element, map_of(record), k.schema, report);
    return load_record(element, record->bytes, k.size, k.schema, k.program->global_layout, report);
}

XmlNode* config_insert(XmlNode* parent, ConfigRecord* record) noexcept {
    const KindInfo& k = info(record->kind);
    if (record->kind == CONFIG_STATUS_CODES) return insert_map(parent, map_of(record), k.schema);
    return insert_record(parent, record->bytes, k.schema);
}

int32_t config_check_file(const char* path, int64_t number, std::FILE* out) noexcept {
    XmlParseError error{};
    if (!xml_parse_file(number, path, &error)) {
        if (error.code == XML_PARSE_IO) {
            std::fprintf(out, "%s: error: cannot read the file: %s\n", path, error.message);
        } else {
            print_place(out, path, error.line, error.column);
            std::fprintf(out, "error: %s\n", error.message);
        }
        return 0;
    }
    XmlNode* root = xml_document(number)->root_element.get();
    ConfigKind kind = config_kind_of(root);
    if (kind == CONFIG_UNKNOWN) {
        int64_t line = 0, column = 0;
        xml_node_position(root, &line, &column);
        char* name = root ? t16_to_utf8_alloc(root->name.get()) : nullptr;
        print_place(out, path, line, column);
        std::fprintf(out,
                     "error: unknown kind of file: root element \"%s\" is none of map, server, "
                     "host\n",
                     name ? name : "");
        text_free(name);
        xml_free_document(number);
        return 0;
    }
    ConfigRecord record;
    config_init(&record, kind);
    LoadReport report{};
    int32_t ok = config_load(root, &record, &report);
    config_release(&record);
    // In the order of the file, as compilers list them.
    std::stable_sort(report.messages, report.messages + report.count,
                     [](const LoadMessage& a, const LoadMessage& b) {
                         return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
    for (int32_t i = 0; i < report.count; ++i) {
        const LoadMessage& m = report.messages[i];
        print_place(out, path, m.line, m.column);
        std::fprintf(out, "%s: %s: %s\n", m.severity == LOAD_ERROR ? "error" : "warning", m.path,
                     m.text);
    }
    if (report.lost > 0)
        std::fprintf(out, "%s: error: %d more problems could not be listed (out of memory)\n",
                     path, report.lost);
    if (!ok && report.errors == 0)
        std::fprintf(out, "%s: error: the file could not be loaded (out of memory)\n", path);
    load_report_free(&report);
    xml_free_document(number);
    return ok;
}
