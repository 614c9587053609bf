// A reverse proxy's upstream servers kept in an XML file: described once,
// filled, written with the atomic replacement, read back with the loader.
#include <cstdio>
#include <cstring>

#include "runtime/containers/hash_map.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/serialize/describe.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/shell/lifecycle.h"
#include "runtime/xml/compose_file.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/parser.h"

struct tag {
    StringVar name;
    Packed<int32_t> weight;
};
struct upstream {
    StringVar host;
    Packed<int32_t> port;
    MapCell tags;  // of tag, by name
};
struct proxy {
    StringVar name;
    MapCell upstreams;  // of upstream, by name
};

inline constexpr auto tag_description =
    describe<tag>("tag").member<&tag::name>("name").member<&tag::weight>("weight");
inline constexpr auto upstream_description = describe<upstream>("upstream")
                                                 .member<&upstream::host>("host")
                                                 .member<&upstream::port>("port")
                                                 .map<&upstream::tags, tag_description>("tags", MAP_GROWING);
inline constexpr auto proxy_description =
    describe<proxy>("proxy")
        .member<&proxy::name>("name")
        .map<&proxy::upstreams, upstream_description>("upstreams", MAP_GROWING);

// Every call that can fail answers null or 0; one flag collects them.
bool ok = true;
void check(bool result) { ok = ok && result; }

void add_upstream(proxy* p, const char16* name, const char16* host, int32_t port,
                  const char16* tag_name, int32_t weight) {
    auto* u = static_cast<upstream*>(map_add(p->upstreams.get(), name, MAP_ADD_REPLACE));
    if (u == nullptr) return check(false);
    check(t16_assign(&u->host, host) != 0);
    u->port = port;
    auto* t = static_cast<tag*>(map_add(u->tags.get(), tag_name, MAP_ADD_REPLACE));
    if (t == nullptr) return check(false);
    check(t16_assign(&t->name, tag_name) != 0);
    t->weight = weight;
}

// Writes `p` to `path`: either the whole new file or the old one stays.
bool write(const proxy* p, const char16* path) {
    if (xml_create_document(0) == nullptr) return false;
    insert_record(xml_root(0), p, describe_schema<proxy_description>.data());
    xml_format(0, FORMAT_INDENT);  // indented; every text kept as it is
    if (xml_failed(0) || file_replace_create(0, path, 0) == 0) return false;
    if (xml_compose_to_file(0, 0, FILE_UTF8, 0) == 0) {
        file_replace_discard(0);
        return false;
    }
    int32_t error = 0;
    const bool committed = file_replace_commit(0, &error) != 0;
    xml_free_document(0);
    return committed;
}

// Loads the file's root element into `p`, printing every problem.
bool read(proxy* p, const char* path) {
    XmlParseError parse{};
    if (xml_parse_file(1, path, &parse) == nullptr) {
        std::printf("%s:%lld:%lld: error: %s\n", path, (long long)parse.line,
                    (long long)parse.column, parse.message);
        return false;
    }
    LoadReport report{};
    const int32_t loaded =
        load_record(xml_root(1)->first_child.get(), p, sizeof *p,
                    describe_schema<proxy_description>.data(),
                    describe_layout<proxy_description>, &report);
    for (int32_t i = 0; i < report.count; ++i) {
        const LoadMessage& m = report.messages[i];
        std::printf("%s:%lld:%lld: %s: %s: %s\n", path, (long long)m.line, (long long)m.column,
                    m.severity == LOAD_ERROR ? "error" : "warning", m.path, m.text);
    }
    load_report_free(&report);
    xml_free_document(1);
    return loaded != 0;
}

int main() {
    // The runtime's process-wide state, with the description's schema
    // references; then signals that would leave a temporary file behind.
    if (runtime_init(describe_bind<proxy_description>) == 0) return 1;
    file_replace_protect();

    proxy written{};
    layout_init(&written, describe_layout<proxy_description>);
    check(t16_assign(&written.name, u"edge") != 0);
    add_upstream(&written, u"backend-1", u"10.0.0.1", 8080, u"primary", 10);
    add_upstream(&written, u"backend-2", u"10.0.0.2", 8081, u"two  blanks", 1);
    if (!ok || !write(&written, u"upstreams.xml")) {
        std::fputs("cannot write upstreams.xml\n", stderr);
        return 1;
    }

    proxy loaded{};
    layout_init(&loaded, describe_layout<proxy_description>);
    if (read(&loaded, "upstreams.xml")) {
        auto* u = static_cast<upstream*>(map_find(loaded.upstreams.get(), u"backend-2"));
        auto* t = u ? static_cast<tag*>(map_find(u->tags.get(), u"two  blanks")) : nullptr;
        std::printf("read %d upstreams; backend-2 port %d, tag \"two  blanks\" weight %d\n",
                    loaded.upstreams.get()->element_count, u ? u->port.get() : -1,
                    t ? t->weight.get() : -1);
    }

    // A file with faults: every problem is printed, and the record is left
    // as it was before the load.
    std::FILE* f = std::fopen("broken.xml", "w");
    if (f == nullptr) return 1;
    std::fputs("<proxy>\n"
               "  <name>edge</name>\n"
               "  <upstreams>\n"
               "    <element key=\"a\"><host>h</host><port>80a</port><tags/></element>\n"
               "    <element key=\"b\"><host>h</host><port>99999999999</port></element>\n"
               "  </upstreams>\n"
               "  <timeout>5</timeout>\n"
               "</proxy>\n",
               f);
    std::fclose(f);
    proxy broken{};
    layout_init(&broken, describe_layout<proxy_description>);
    if (!read(&broken, "broken.xml"))
        std::printf("broken.xml not loaded; %d upstreams kept\n",
                    broken.upstreams.get()->element_count);

    layout_free(&written, describe_layout<proxy_description>);
    layout_free(&loaded, describe_layout<proxy_description>);
    layout_free(&broken, describe_layout<proxy_description>);
    runtime_shutdown();  // documents freed, files closed
    return 0;
}
