// httpconfig-writer: the server-wide default configuration, one `server`
// record written to ../cfg/default_http_config.xml.
//
// The global `server` record starts zero-filled; layout_init creates its
// three maps (hosts, status, config_file; 512 buckets each). Only
// config_file gets entries; each assignment takes its entry afresh with
// map_get_or_add; an entry or text that cannot be had (exhausted memory)
// makes the run fail without writing. The numbers stay 0. `host` and
// `log_config` are this writer's own forms (258 and 64 bytes); the host
// writer's differ.
#pragma once

#include "runtime/startup/lifecycle.h"
#include "tools/common/server_parts.h"

namespace httpconfig {

struct log_config {
    StringVar DebuglogUUID;
    Packed<int64_t> Debugdisable;
    StringVar Accesslog;
    StringVar AccesslogUUID;
    StringVar Errorlog;
    StringVar ErrorlogUUID;
    StringVar Cachelog;
    StringVar CachelogUUID;
};
static_assert(sizeof(log_config) == 64 && alignof(log_config) == 1);
static_assert(offsetof(log_config, DebuglogUUID) == 0 && offsetof(log_config, Debugdisable) == 8 &&
              offsetof(log_config, Accesslog) == 16 && offsetof(log_config, AccesslogUUID) == 24 &&
              offsetof(log_config, Errorlog) == 32 && offsetof(log_config, ErrorlogUUID) == 40 &&
              offsetof(log_config, Cachelog) == 48 && offsetof(log_config, CachelogUUID) == 56);

using host = host_record<log_config>;
static_assert(sizeof(host) == 258 && alignof(host) == 1);
static_assert(offsetof(host, description) == 0 && offsetof(host, http) == 8 &&
              offsetof(host, https) == 49 && offsetof(host, cache) == 122 &&
              offsetof(host, log) == 154 && offsetof(host, mem) == 218 &&
              offsetof(host, defaultfile) == 234 && offsetof(host, basedir) == 242 &&
              offsetof(host, status) == 250);

struct config_loader {
    StringVar name;
    StringVar type;
};
static_assert(sizeof(config_loader) == 16 && alignof(config_loader) == 1);
static_assert(offsetof(config_loader, name) == 0 && offsetof(config_loader, type) == 8);

struct server {
    MapCell hosts;        // of host
    MapCell status;       // of http_status_codes
    MapCell config_file;  // of config_loader
    log_config log;
    memory mem;
    Packed<int64_t> global_max_cli_threads;
    Packed<int64_t> global_max_cli_memory;
    StringVar version;
    StringVar identifikation;
    Packed<int64_t> type;
};
static_assert(sizeof(server) == 144 && alignof(server) == 1);
static_assert(offsetof(server, hosts) == 0 && offsetof(server, status) == 8 &&
              offsetof(server, config_file) == 16 && offsetof(server, log) == 24 &&
              offsetof(server, mem) == 88 && offsetof(server, global_max_cli_threads) == 104 &&
              offsetof(server, global_max_cli_memory) == 112 && offsetof(server, version) == 120 &&
              offsetof(server, identifikation) == 128 && offsetof(server, type) == 136);

// The program's own descriptions; describe_bind of the global record's
// description binds every schema the program uses.
inline constexpr auto log_config_description =
    describe<log_config>("log_config")
        .member<&log_config::DebuglogUUID>("DebuglogUUID")
        .member<&log_config::Debugdisable>("Debugdisable")
        .member<&log_config::Accesslog>("Accesslog")
        .member<&log_config::AccesslogUUID>("AccesslogUUID")
        .member<&log_config::Errorlog>("Errorlog")
        .member<&log_config::ErrorlogUUID>("ErrorlogUUID")
        .member<&log_config::Cachelog>("Cachelog")
        .member<&log_config::CachelogUUID>("CachelogUUID");

inline constexpr auto host_description = describe_host<host, log_config_description>();

inline constexpr auto config_loader_description =
    describe<config_loader>("config_loader")
        .member<&config_loader::name>("name")
        .member<&config_loader::type>("type");

inline constexpr auto server_description =
    describe<server>("server")
        .map<&server::hosts, host_description>("hosts", CONFIG_MAP_BUCKETS)
        .map<&server::status, http_status_codes_description>("status", CONFIG_MAP_BUCKETS)
        .map<&server::config_file, config_loader_description>("config_file", CONFIG_MAP_BUCKETS)
        .record<&server::log, log_config_description>("log")
        .record<&server::mem, memory_description>("mem")
        .member<&server::global_max_cli_threads>("global_max_cli_threads")
        .member<&server::global_max_cli_memory>("global_max_cli_memory")
        .member<&server::version>("version")
        .member<&server::identifikation>("identifikation")
        .member<&server::type>("type");

static_assert(log_config_description.covers_record() && host_description.covers_record() &&
              config_loader_description.covers_record() && server_description.covers_record());

inline constexpr auto& server_schema = describe_schema<server_description>;

extern constinit server server_config;
extern const ProgramStart start;

// Version, identification, the two config_file entries, the numbers.
void fill_server_config() noexcept;
// Document, file, closing line, program_end.
[[noreturn]] void write_server_config() noexcept;

}  // namespace httpconfig
