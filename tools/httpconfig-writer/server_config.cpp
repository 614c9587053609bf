#include "tools/httpconfig-writer/server_config.h"

#include <iterator>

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
// could not be had.
config_loader* config_entry(const char16* key) noexcept {
    return static_cast<config_loader*>(map_get_or_add(server_config.config_file.get(), key));
}

void config_text(const char16* key, StringVar config_loader::*member, const char16* text) noexcept {
    config_loader* e = config_entry(key);
    if (e == nullptr) return fill_failed();
    fill_text(&(e->*member), text);
}

void insert_server(XmlNode* root) noexcept {
    insert_record(root, &server_config, server_schema.data());
}

}  // namespace

constinit const ProgramStart start{bind_schemas, &server_config, server_layout,
                                   CONSOLE_HTTPCONFIG_WRITER};

void fill_server_config() noexcept {
    fill_text(&server_config.version, u"V0.9");

    static constexpr char16 prefix[] = u"Varoka Webserver ";
    ws_push();
    ws_append_text(prefix);
    ws_append_text(server_config.version.get());
    t16_assign_ws(&server_config.identifikation, ws_pop());
    // The workspace cuts a text it cannot grow for, and the copy keeps the
    // variable as it was: only the whole length shows both went right.
    if (t16_length(server_config.identifikation.get()) !=
        int64_t(std::size(prefix) - 1) + t16_length(server_config.version.get())) {
        fill_failed();
    }

    config_text(u"status_xml", &config_loader::name, u"cfg/default_http_status_codes.xml");
    config_text(u"status_xml", &config_loader::type, u"file");
    config_text(u"hosts_dir", &config_loader::name, u"cfg/server/");
    config_text(u"hosts_dir", &config_loader::type, u"dir");

    server_config.type = 0;
    server_config.global_max_cli_memory = 0;
    server_config.global_max_cli_threads = 0;
}

void write_server_config() noexcept {
    write_config_file(insert_server, u"../cfg/default_http_config.xml",
                      CONSOLE_HTTPCONFIG_WRITER.closing);
}

}  // namespace httpconfig
