#include "tools/httpconfig-writer/server_config.h"

#include <iterator>

#include "runtime/containers/hash_map.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "tools/common/bind_check.h"
#include "tools/common/writer.h"

namespace httpconfig {

constinit server server_config{};

namespace {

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

constinit const ProgramStart start{bind_checked<server_description>, &server_config,
                                   describe_layout<server_description>,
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
