#include "tools/statuscodes-writer/status_table.h"

#include "runtime/containers/hash_map.h"
#include "runtime/serialize/insert.h"
#include "tools/common/status_codes.h"
#include "tools/common/bind_check.h"
#include "tools/common/writer.h"

namespace statuscodes {

constinit MapCell status_codes{};

namespace {

struct StatusEntry {
    const char16* code;  // the key and the status
    const char16* file;
    const char16* header;
    const char16* message;
    int8_t integrated;  // template and content
};

// In the order they are added; an empty text is assigned, not left null.
constexpr StatusEntry status_entries[] = {
    {u"200", u"", u"200 Ok", u"", 0},
    {u"303", u"", u"303 See Other", u"", 0},
    {u"400", u"integrated", u"400 Bad Request", u"400 Bad Request", 1},
    {u"403", u"integrated", u"403 Forbidden", u"403 Forbidden", 1},
    {u"404", u"integrated", u"404 Not Found", u"404 Not Found", 1},
    {u"500", u"integrated", u"500 Internal Server Error", u"500 Internal Server Error", 1},
    {u"501", u"integrated", u"501 Not Implemented", u"501 Not Implemented", 1},
    {u"502", u"integrated", u"502 Bad Gateway", u"502 Bad Gateway", 1},
    {u"503", u"integrated", u"503 Service Unavailable", u"503 Service Unavailable", 1},
};

// Each field takes its entry afresh; null when the map or the entry could
// not be had.
http_status_codes* entry(const char16* key) noexcept {
    return static_cast<http_status_codes*>(map_get_or_add(status_codes.get(), key));
}

// False at the first field that could not be set.
bool add_entry(const StatusEntry& e) noexcept {
    http_status_codes* r = entry(e.code);
    if (r == nullptr || t16_assign(&r->status, e.code) == 0) return false;
    if ((r = entry(e.code)) == nullptr || t16_assign(&r->file, e.file) == 0) return false;
    if ((r = entry(e.code)) == nullptr || t16_assign(&r->header, e.header) == 0) return false;
    if ((r = entry(e.code)) == nullptr || t16_assign(&r->message, e.message) == 0) return false;
    if ((r = entry(e.code)) == nullptr) return false;
    r->template_ = e.integrated;
    if ((r = entry(e.code)) == nullptr) return false;
    r->content = e.integrated;
    return true;
}

void insert_status_codes(XmlNode* root) noexcept {
    insert_map(root, status_codes.get(), http_status_codes_schema.data());
}

}  // namespace

constinit const ProgramStart start{
    bind_checked<http_status_codes_description>, &status_codes,
    describe_map_layout<http_status_codes_description, CONFIG_MAP_BUCKETS>,
    CONSOLE_STATUSCODES_WRITER};

void fill_status_codes() noexcept {
    for (const StatusEntry& e : status_entries) {
        if (!add_entry(e)) return fill_failed();
    }
}

void write_status_codes() noexcept {
    write_config_file(insert_status_codes, u"../cfg/default_http_status_codes.xml",
                      CONSOLE_STATUSCODES_WRITER.closing);
}

}  // namespace statuscodes
