// Configuration record types shared by the writers.
//
// Every record is byte-packed: each member follows the previous one without
// padding, so a 64-bit member may stand at an odd offset. All cells have
// alignment 1 (Packed<T>, int8_t, StringVar), so the compiler lays the
// structs out byte for byte; the static_asserts below fix those offsets, and
// each record's description (runtime/serialize/describe.h) takes them from
// its member pointers.
// String cells own their text (null is the empty text); map cells hold the
// HashMap that layout_init created, which clears the cell when freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/containers/hash_map.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/describe.h"

static_assert(sizeof(MapCell) == 8 && alignof(MapCell) == 1);

struct http_headerfield_params {
    Packed<int64_t> Type;
    StringVar Content_string;
    MapCell Content_Maps;  // of strings
    Packed<int64_t> Content_integer;
};
static_assert(sizeof(http_headerfield_params) == 32 && alignof(http_headerfield_params) == 1);
static_assert(offsetof(http_headerfield_params, Type) == 0 &&
              offsetof(http_headerfield_params, Content_string) == 8 &&
              offsetof(http_headerfield_params, Content_Maps) == 16 &&
              offsetof(http_headerfield_params, Content_integer) == 24);

struct http_headerfield {
    StringVar Fieldname;
    StringVar Fieldcontent;
    Packed<int64_t> Fieldcontent_type;
    Packed<int64_t> Fieldcontent_proc;
    MapCell Field_proc_parameters;  // of http_headerfield_params
};
static_assert(sizeof(http_headerfield) == 40 && alignof(http_headerfield) == 1);
static_assert(offsetof(http_headerfield, Fieldname) == 0 &&
              offsetof(http_headerfield, Fieldcontent) == 8 &&
              offsetof(http_headerfield, Fieldcontent_type) == 16 &&
              offsetof(http_headerfield, Fieldcontent_proc) == 24 &&
              offsetof(http_headerfield, Field_proc_parameters) == 32);

struct http_status_codes {
    StringVar status;
    StringVar file;
    StringVar header;
    StringVar message;
    StringVar message_body;
    int8_t template_;  // "template" is a keyword; the schema carries the real name
    int8_t content;
    MapCell head_fields;  // of http_headerfield
};
static_assert(sizeof(http_status_codes) == 50 && alignof(http_status_codes) == 1);
static_assert(offsetof(http_status_codes, status) == 0 && offsetof(http_status_codes, file) == 8 &&
              offsetof(http_status_codes, header) == 16 &&
              offsetof(http_status_codes, message) == 24 &&
              offsetof(http_status_codes, message_body) == 32 &&
              offsetof(http_status_codes, template_) == 40 &&
              offsetof(http_status_codes, content) == 41 &&
              offsetof(http_status_codes, head_fields) == 42);

struct server_http {
    Packed<int64_t> enabled;
    Packed<int64_t> port;
    StringVar binding;
    Packed<int64_t> max_clients;
    int8_t reuse;
    Packed<int64_t> thread_id;
};
static_assert(sizeof(server_http) == 41 && alignof(server_http) == 1);
static_assert(offsetof(server_http, enabled) == 0 && offsetof(server_http, port) == 8 &&
              offsetof(server_http, binding) == 16 && offsetof(server_http, max_clients) == 24 &&
              offsetof(server_http, reuse) == 32 && offsetof(server_http, thread_id) == 33);

struct server_https {
    Packed<int64_t> enabled;
    Packed<int64_t> port;
    StringVar binding;
    Packed<int64_t> max_clients;
    int8_t reuse;
    StringVar CA;
    StringVar Certs;
    StringVar key;
    StringVar key_pass;
    Packed<int64_t> thread_id;
};
static_assert(sizeof(server_https) == 73 && alignof(server_https) == 1);
static_assert(offsetof(server_https, enabled) == 0 && offsetof(server_https, port) == 8 &&
              offsetof(server_https, binding) == 16 && offsetof(server_https, max_clients) == 24 &&
              offsetof(server_https, reuse) == 32 && offsetof(server_https, CA) == 33 &&
              offsetof(server_https, Certs) == 41 && offsetof(server_https, key) == 49 &&
              offsetof(server_https, key_pass) == 57 && offsetof(server_https, thread_id) == 65);

struct server_cache {
    Packed<int64_t> time;
    Packed<int64_t> maxsize;
    Packed<int64_t> current;
    Packed<int64_t> enable;
};
static_assert(sizeof(server_cache) == 32 && alignof(server_cache) == 1);
static_assert(offsetof(server_cache, time) == 0 && offsetof(server_cache, maxsize) == 8 &&
              offsetof(server_cache, current) == 16 && offsetof(server_cache, enable) == 24);

struct memory {
    Packed<int64_t> MaxFileSize;
    Packed<int64_t> DefaultBlockSize;
};
static_assert(sizeof(memory) == 16 && alignof(memory) == 1);
static_assert(offsetof(memory, MaxFileSize) == 0 && offsetof(memory, DefaultBlockSize) == 8);
