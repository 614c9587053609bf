#include "tools/httpconfig-writer/server_config.h"

#include "runtime/containers/hash_map.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "tools/common/server_parts.h"
#include "tools/common/status_codes.h"
#include "tools/common/writer.h"

namespace httpconfig {

constinit server server_config{};

namespace {

constexpr RecordLayout log_config_layout[] = {
    word(offsetof(log_config, DebuglogUUID)),
    word(offsetof(log_config, Accesslog)),
    word(offsetof(log_config, AccesslogUUID)),
    word(offsetof(log_config, Errorlog)),
    word(offsetof(log_config, ErrorlogUUID)),
    word(offsetof(log_config, Cachelog)),
    word(offsetof(log_config, CachelogUUID)),
    LAYOUT_END};

constexpr RecordLayout config_loader_layout[] = {
    word(offsetof(config_loader, name)), word(offsetof(config_loader, type)), LAYOUT_END};

constexpr const RecordLayout* host_layout = host_layout_for<host, log_config_layout>;

constexpr RecordLayout server_layout[] = {
    LAYOUT_MAP, word(offsetof(server, hosts)), word(sizeof(host)), TYPE_RECORD, host_layout,
        CONFIG_MAP_BUCKETS,
    LAYOUT_MAP, word(offsetof(server, status)), word(sizeof(http_status_codes)), TYPE_RECORD,
        http_status_codes_layout, CONFIG_MAP_BUCKETS,
    LAYOUT_MAP, word(offsetof(server, config_file)), word(sizeof(config_loader)), TYPE_RECORD,
        config_loader_layout, CONFIG_MAP_BUCKETS,
    LAYOUT_RECORD, word(offsetof(server, log)), word(sizeof(log_config)), log_config_layout,
    word(offsetof(server, version)),
    word(offsetof(server, identifikation)),
    LAYOUT_END};

static_assert(layout_is_valid(log_config_layout) && layout_is_valid(config_loader_layout) &&
              layout_is_valid(host_layout_for<host, log_config_layout>) &&
              layout_is_valid(server_layout));

void bind_schemas() noexcept {
    bind_headerfield_params();
    schema_bind_layout(server_schema.data(), server_layout);
    schema_bind_nested(server_schema.data(), "hosts", host_schema.data());
    schema_bind_nested(server_schema.data(), "status", http_status_codes_schema.data());
    schema_bind_nested(server_schema.data(), "config_file", config_loader_schema.data());
    schema_bind_nested(server_schema.data(), "log", log_config_schema.data());
    schema_bind_nested(server_schema.data(), "mem", memory_schema.data());
    bind_headerfield();
    schema_bind_layout(config_loader_schema.data(), config_loader_layout);
    schema_bind_layout(host_schema.data(), host_layout);
    bind_host_members(host_schema.data(), log_config_schema.data());
    bind_status_codes();
}

// Each assignment takes its entry afresh; null when the map or the entry
// could not be had, and that assignment is then skipped.
config_loader* config_entry(const char16* key) noexcept {
    return static_cast<config_loader*>(map_get_or_add(server_config.config_file.get(), key));
}

void insert_server(XmlNode* root) noexcept {
    insert_record(root, &server_config, server_schema.data());
}

}  // namespace

constinit const ProgramStart start{bind_schemas, &server_config, server_layout,
                                   CONSOLE_HTTPCONFIG_WRITER};

void fill_server_config() noexcept {
    t16_assign(&server_config.version, u"V0.9");

    ws_push();
    ws_append_text(u"Varoka Webserver ");
    ws_append_text(server_config.version.get());
    t16_assign_ws(&server_config.identifikation, ws_pop());

    if (config_loader* e = config_entry(u"status_xml"))
        t16_assign(&e->name, u"cfg/default_http_status_codes.xml");
    if (config_loader* e = config_entry(u"status_xml")) t16_assign(&e->type, u"file");
    if (config_loader* e = config_entry(u"hosts_dir")) t16_assign(&e->name, u"cfg/server/");
    if (config_loader* e = config_entry(u"hosts_dir")) t16_assign(&e->type, u"dir");

    server_config.type = 0;
    server_config.global_max_cli_memory = 0;
    server_config.global_max_cli_threads = 0;
}

void write_server_config() noexcept {
    write_config_file(insert_server, u"../cfg/default_http_config.xml",
                      CONSOLE_HTTPCONFIG_WRITER.closing);
}

}  // namespace httpconfig
