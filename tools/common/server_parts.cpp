/*
 * Links the members of a host schema that are records or maps to their schemas; `log` comes from
 * the caller, since each writer has its own log_config.
 */
#include "tools/common/server_parts.h"

void bind_host_members(RecordSchema* host_schema, const RecordSchema* log_config_schema) noexcept {
    schema_bind_nested(host_schema, "http", server_http_schema.data());
    schema_bind_nested(host_schema, "https", server_https_schema.data());
    schema_bind_nested(host_schema, "cache", server_cache_schema.data());
    schema_bind_nested(host_schema, "log", log_config_schema);
    schema_bind_nested(host_schema, "mem", memory_schema.data());
    schema_bind_nested(host_schema, "status", http_status_codes_schema.data());
}
