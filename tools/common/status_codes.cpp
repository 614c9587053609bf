/*
 * Lists, for each status-code record, the offsets of the cells that own heap data, and binds these
 * layouts and the nested schemas to the record schemas. The layouts chain: head_fields leads to
 * http_headerfield, its map to http_headerfield_params, and that one's map to single strings. Each
 * bind function attaches just its own level, so a complete tree needs all three called.
 */
#include "tools/common/status_codes.h"

// A map element that is one string variable.
constexpr RecordLayout string_element_layout[] = {0, LAYOUT_END};

// Type and Content_integer own no heap data and have no entry. The map entry at offset 16 goes on
// with what its elements need: size 8, their type, their layout and the bucket count.
constexpr RecordLayout http_headerfield_params_layout[] = {
    word(offsetof(http_headerfield_params, Content_string)),
    LAYOUT_MAP, word(offsetof(http_headerfield_params, Content_Maps)),
        word(sizeof(StringVar)), TYPE_STRING, string_element_layout, CONFIG_MAP_BUCKETS,
    LAYOUT_END};

constexpr RecordLayout http_headerfield_layout[] = {
    word(offsetof(http_headerfield, Fieldname)),
    word(offsetof(http_headerfield, Fieldcontent)),
    LAYOUT_MAP, word(offsetof(http_headerfield, Field_proc_parameters)),
        word(sizeof(http_headerfield_params)), TYPE_RECORD, http_headerfield_params_layout,
        CONFIG_MAP_BUCKETS,
    LAYOUT_END};

// The strings stand at 0, 8, 16, 24 and 32. The single bytes at 40 and 41 own nothing and are
// skipped, which puts the map at 42.
constexpr RecordLayout http_status_codes_layout[] = {
    word(offsetof(http_status_codes, status)),
    word(offsetof(http_status_codes, file)),
    word(offsetof(http_status_codes, header)),
    word(offsetof(http_status_codes, message)),
    word(offsetof(http_status_codes, message_body)),
    LAYOUT_MAP, word(offsetof(http_status_codes, head_fields)),
        word(sizeof(http_headerfield)), TYPE_RECORD, http_headerfield_layout, CONFIG_MAP_BUCKETS,
    LAYOUT_END};

static_assert(layout_is_valid(string_element_layout) &&
              layout_is_valid(http_headerfield_params_layout) &&
              layout_is_valid(http_headerfield_layout) &&
              layout_is_valid(http_status_codes_layout));

void bind_headerfield_params() noexcept {
    schema_bind_layout(http_headerfield_params_schema.data(), http_headerfield_params_layout);
}

void bind_headerfield() noexcept {
    schema_bind_layout(http_headerfield_schema.data(), http_headerfield_layout);
    schema_bind_nested(http_headerfield_schema.data(), "Field_proc_parameters",
                       http_headerfield_params_schema.data());
}

void bind_status_codes() noexcept {
    schema_bind_layout(http_status_codes_schema.data(), http_status_codes_layout);
    schema_bind_nested(http_status_codes_schema.data(), "head_fields",
                       http_headerfield_schema.data());
}
