// hostconfig-writer: the configuration of the default virtual host, one
// `host` record written to ../cfg/hosts/default_host.xml. The hosts
// directory is not created.
//
// The global `host` record starts zero-filled; layout_init creates its empty
// status map (512 buckets). `host` (266 bytes) and `log_config` (72 bytes)
// are this writer's own forms, with file names beside the log UUIDs.
#pragma once

#include "runtime/startup/lifecycle.h"
#include "tools/common/server_parts.h"

namespace hostconfig {

struct log_config {
    StringVar DebuglogUUID;
    StringVar DebuglogFile;
    Packed<int64_t> Debugdisable;
    StringVar AccesslogFile;
    StringVar AccesslogUUID;
    StringVar ErrorlogFile;
    StringVar ErrorlogUUID;
    StringVar CachelogFile;
    StringVar CachelogUUID;
};
static_assert(sizeof(log_config) == 72 && alignof(log_config) == 1);
static_assert(offsetof(log_config, DebuglogUUID) == 0 && offsetof(log_config, DebuglogFile) == 8 &&
              offsetof(log_config, Debugdisable) == 16 &&
              offsetof(log_config, AccesslogFile) == 24 &&
              offsetof(log_config, AccesslogUUID) == 32 &&
              offsetof(log_config, ErrorlogFile) == 40 &&
              offsetof(log_config, ErrorlogUUID) == 48 &&
              offsetof(log_config, CachelogFile) == 56 &&
              offsetof(log_config, CachelogUUID) == 64);

using host = host_record<log_config>;
static_assert(sizeof(host) == 266 && alignof(host) == 1);
static_assert(offsetof(host, description) == 0 && offsetof(host, http) == 8 &&
              offsetof(host, https) == 49 && offsetof(host, cache) == 122 &&
              offsetof(host, log) == 154 && offsetof(host, mem) == 226 &&
              offsetof(host, defaultfile) == 242 && offsetof(host, basedir) == 250 &&
              offsetof(host, status) == 258);

// The program's own descriptions; describe_bind of the global record's
// description binds every schema the program uses.
inline constexpr auto log_config_description =
    describe<log_config>("log_config")
        .member<&log_config::DebuglogUUID>("DebuglogUUID")
        .member<&log_config::DebuglogFile>("DebuglogFile")
        .member<&log_config::Debugdisable>("Debugdisable")
        .member<&log_config::AccesslogFile>("AccesslogFile")
        .member<&log_config::AccesslogUUID>("AccesslogUUID")
        .member<&log_config::ErrorlogFile>("ErrorlogFile")
        .member<&log_config::ErrorlogUUID>("ErrorlogUUID")
        .member<&log_config::CachelogFile>("CachelogFile")
        .member<&log_config::CachelogUUID>("CachelogUUID");

inline constexpr auto host_description = describe_host<host, log_config_description>();

static_assert(log_config_description.covers_record() && host_description.covers_record());

inline constexpr auto& host_schema = describe_schema<host_description>;

extern constinit host host_config;
extern const ProgramStart start;

// The members of the default host, in the order they are set.
void fill_host_config() noexcept;
// Document, file, closing line, program_end.
[[noreturn]] void write_host_config() noexcept;

}  // namespace hostconfig
