// Schemas and layouts of the records that the server and host writers share:
// server_http, server_https, server_cache and memory, and the `host` record
// that both hold in a form of their own log_config.
//
// server_http, server_https, server_cache and memory have no nested record,
// and their schemas' layout references stay 0. server_cache and memory own
// no heap data and have no layout; they are copied as plain bytes.
#pragma once

#include "runtime/containers/layout.h"
#include "runtime/serialize/schema.h"
#include "tools/common/records.h"
#include "tools/common/status_codes.h"

inline constinit auto server_http_schema =
    schema("server_http")
        .scalar<TYPE_INT64_B>("enabled", offsetof(server_http, enabled))
        .scalar<TYPE_INT64_B>("port", offsetof(server_http, port))
        .string("binding", offsetof(server_http, binding))
        .scalar<TYPE_INT64_B>("max_clients", offsetof(server_http, max_clients))
        .scalar<TYPE_INT8>("reuse", offsetof(server_http, reuse))
        .scalar<TYPE_INT64_B>("thread_id", offsetof(server_http, thread_id))
        .end();

inline constinit auto server_https_schema =
    schema("server_https")
        .scalar<TYPE_INT64_B>("enabled", offsetof(server_https, enabled))
        .scalar<TYPE_INT64_B>("port", offsetof(server_https, port))
        .string("binding", offsetof(server_https, binding))
        .scalar<TYPE_INT64_B>("max_clients", offsetof(server_https, max_clients))
        .scalar<TYPE_INT8>("reuse", offsetof(server_https, reuse))
        .string("CA", offsetof(server_https, CA))
        .string("Certs", offsetof(server_https, Certs))
        .string("key", offsetof(server_https, key))
        .string("key_pass", offsetof(server_https, key_pass))
        .scalar<TYPE_INT64_B>("thread_id", offsetof(server_https, thread_id))
        .end();

inline constinit auto server_cache_schema =
    schema("server_cache")
        .scalar<TYPE_INT64_B>("time", offsetof(server_cache, time))
        .scalar<TYPE_INT64_B>("maxsize", offsetof(server_cache, maxsize))
        .scalar<TYPE_INT64_B>("current", offsetof(server_cache, current))
        .scalar<TYPE_INT64_B>("enable", offsetof(server_cache, enable))
        .end();

inline constinit auto memory_schema =
    schema("memory")
        .scalar<TYPE_INT64_B>("MaxFileSize", offsetof(memory, MaxFileSize))
        .scalar<TYPE_INT64_B>("DefaultBlockSize", offsetof(memory, DefaultBlockSize))
        .end();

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

// Defined here, one copy in each file that uses them: a host layout's
// static_assert must see their definitions, because the sanitizer build does
// not take the address of an object defined elsewhere as non-null at compile
// time.
constexpr RecordLayout server_http_layout[] = {word(offsetof(server_http, binding)), LAYOUT_END};

constexpr RecordLayout server_https_layout[] = {
    word(offsetof(server_https, binding)),
    word(offsetof(server_https, CA)),
    word(offsetof(server_https, Certs)),
    word(offsetof(server_https, key)),
    word(offsetof(server_https, key_pass)),
    LAYOUT_END};

static_assert(layout_is_valid(server_http_layout) && layout_is_valid(server_https_layout));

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

template <class host>
constexpr auto host_schema_for() {
    return schema("host")
        .string("description", offsetof(host, description))
        .record("http", offsetof(host, http))
        .record("https", offsetof(host, https))
        .record("cache", offsetof(host, cache))
        .record("log", offsetof(host, log))
        .record("mem", offsetof(host, mem))
        .string("defaultfile", offsetof(host, defaultfile))
        .string("basedir", offsetof(host, basedir))
        .map<TYPE_RECORD>("status", offsetof(host, status))
        .end();
}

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

// server_cache and memory own nothing, so they have no entry.
template <class host, const RecordLayout* log_config_layout>
constexpr RecordLayout host_layout_for[] = {
    word(offsetof(host, description)),
    LAYOUT_RECORD, word(offsetof(host, http)), word(sizeof(server_http)), server_http_layout,
    LAYOUT_RECORD, word(offsetof(host, https)), word(sizeof(server_https)), server_https_layout,
    LAYOUT_RECORD, word(offsetof(host, log)), word(sizeof(host::log)), log_config_layout,
    word(offsetof(host, defaultfile)),
    word(offsetof(host, basedir)),
    LAYOUT_MAP, word(offsetof(host, status)), word(sizeof(http_status_codes)), TYPE_RECORD,
        http_status_codes_layout, CONFIG_MAP_BUCKETS,
    LAYOUT_END};

// The nested references of a host schema, in the order both writers bind
// them: http, https, cache, log (each writer has its own log_config), mem,
// status.
void bind_host_members(RecordSchema* host_schema, const RecordSchema* log_config_schema) noexcept;
