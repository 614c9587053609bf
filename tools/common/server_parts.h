// Descriptions of the records that the server and host writers share:
// server_http, server_https, server_cache and memory, and the `host` record
// that both hold in a form of their own log_config.
//
// The four are held inline by `host` (and `server`), so their own layout
// references stay 0; server_cache and memory own no heap data and have no
// entry in a holder's layout.
#pragma once

#include "runtime/serialize/describe.h"
#include "tools/common/records.h"
#include "tools/common/status_codes.h"

inline constexpr auto server_http_description =
    describe<server_http>("server_http")
        .member<&server_http::enabled>("enabled")
        .member<&server_http::port>("port")
        .member<&server_http::binding>("binding")
        .member<&server_http::max_clients>("max_clients")
        .member<&server_http::reuse>("reuse")
        .member<&server_http::thread_id>("thread_id");

inline constexpr auto server_https_description =
    describe<server_https>("server_https")
        .member<&server_https::enabled>("enabled")
        .member<&server_https::port>("port")
        .member<&server_https::binding>("binding")
        .member<&server_https::max_clients>("max_clients")
        .member<&server_https::reuse>("reuse")
        .member<&server_https::CA>("CA")
        .member<&server_https::Certs>("Certs")
        .member<&server_https::key>("key")
        .member<&server_https::key_pass>("key_pass")
        .member<&server_https::thread_id>("thread_id");

inline constexpr auto server_cache_description =
    describe<server_cache>("server_cache")
        .member<&server_cache::time>("time")
        .member<&server_cache::maxsize>("maxsize")
        .member<&server_cache::current>("current")
        .member<&server_cache::enable>("enable");

inline constexpr auto memory_description =
    describe<memory>("memory")
        .member<&memory::MaxFileSize>("MaxFileSize")
        .member<&memory::DefaultBlockSize>("DefaultBlockSize");

static_assert(server_http_description.covers_record() &&
              server_https_description.covers_record() &&
              server_cache_description.covers_record() && memory_description.covers_record());

// A virtual host; each writer gives its own log_config (so the members from
// `mem` on stand at different offsets).
template <class log_config>
struct host_record {
    StringVar description;
    server_http http;
    server_https https;
    server_cache cache;
    log_config log;
    memory mem;
    StringVar defaultfile;
    StringVar basedir;
    MapCell status;  // of http_status_codes
};

template <class host, const auto& log_config_description>
constexpr auto describe_host() {
    return describe<host>("host")
        .template member<&host::description>("description")
        .template record<&host::http, server_http_description>("http")
        .template record<&host::https, server_https_description>("https")
        .template record<&host::cache, server_cache_description>("cache")
        .template record<&host::log, log_config_description>("log")
        .template record<&host::mem, memory_description>("mem")
        .template member<&host::defaultfile>("defaultfile")
        .template member<&host::basedir>("basedir")
        .template map<&host::status, http_status_codes_description>("status", CONFIG_MAP_BUCKETS);
}
