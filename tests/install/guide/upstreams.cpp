// A reverse proxy's upstream servers kept in an XML file: described once,
// filled, written with the atomic replacement, read back with the loader.
#include <cstdio>

#include "runtime/files/replace.h"
#include "runtime/serialize/describe_file.h"
#include "runtime/startup/lifecycle.h"

struct tag { StringVar name; Packed<int32_t> weight; };
struct upstream { StringVar host; Packed<int32_t> port; MapCell tags; };  // tags: of tag, by name
struct proxy { StringVar name; MapCell upstreams; };  // upstreams: of upstream, by name

inline constexpr auto tag_description =
    describe<tag>("tag").member<&tag::name>("name").member<&tag::weight>("weight");
inline constexpr auto upstream_description =
    describe<upstream>("upstream").member<&upstream::host>("host").member<&upstream::port>("port")
        .map<&upstream::tags, tag_description>("tags", MAP_GROWING);
inline constexpr auto proxy_description = describe<proxy>("proxy").member<&proxy::name>("name")
    .map<&proxy::upstreams, upstream_description>("upstreams", MAP_GROWING);

// An upstream with one tag; false when memory ran out.
bool add_upstream(proxy* p, const char16* name, const char16* host, int32_t port,
                  const char16* tag_name, int32_t weight) {
    auto* u = static_cast<upstream*>(map_add(p->upstreams.get(), name, MAP_ADD_REPLACE));
    auto* t = u ? static_cast<tag*>(map_add(u->tags.get(), tag_name, MAP_ADD_REPLACE)) : nullptr;
    if (t == nullptr) return false;
    u->port = port;
    t->weight = weight;
    return t16_assign(&u->host, host) != 0 && t16_assign(&t->name, tag_name) != 0;
}

// Loads `path` into `p`, printing every problem in file order; on an error
// `p` stays as it was.
bool read(proxy* p, const char* path) {
    LoadReport report{};
    const DescribeResult result = describe_read_file<proxy_description>(path, p, &report);
    load_report_print(stdout, path, &report);
    if (!result && result.cause != READ_LOAD_ERROR) std::printf("%s\n", result.message);
    load_report_free(&report);
    return result.ok();
}

int main() {
    // The runtime's process-wide state; then signals that would leave a
    // temporary file behind.
    if (runtime_init(nullptr) == 0) return 1;
    file_replace_protect();

    // Started here (maps made), released when they go.
    DescribedRecord<proxy_description> written, loaded, broken;
    if (t16_assign(&written->name, u"edge") == 0 ||
        !add_upstream(written.get(), u"backend-1", u"10.0.0.1", 8080, u"primary", 10) ||
        !add_upstream(written.get(), u"backend-2", u"10.0.0.2", 8081, u"two  blanks", 1)) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
    // Either the whole new file or the old one stays (UTF-8, indented, every
    // text kept); the message names the cause.
    if (const DescribeResult w = describe_write_file<proxy_description>("upstreams.xml", *written); !w) {
        std::fprintf(stderr, "%s\n", w.message);
        return 1;
    }

    if (read(loaded.get(), "upstreams.xml")) {
        auto* u = static_cast<upstream*>(map_find(loaded->upstreams.get(), u"backend-2"));
        auto* t = u ? static_cast<tag*>(map_find(u->tags.get(), u"two  blanks")) : nullptr;
        std::printf("read %d upstreams; backend-2 port %d, tag \"two  blanks\" weight %d\n",
                    loaded->upstreams.get()->element_count, u ? u->port.get() : -1,
                    t ? t->weight.get() : -1);
        if (!describe_equal<proxy_description>(*written, *loaded)) std::puts("read back changed");
    }

    // A file with faults: every problem is printed, and the record is left
    // as it was before the load.
    const char* faults = "<proxy>\n"
                         "  <name>edge</name>\n"
                         "  <upstreams>\n"
                         "    <element key=\"a\"><host>h</host><port>80a</port><tags/></element>\n"
                         "    <element key=\"b\"><host>h</host><port>99999999999</port></element>\n"
                         "  </upstreams>\n"
                         "  <timeout>5</timeout>\n"
                         "</proxy>\n";
    std::FILE* f = std::fopen("broken.xml", "w");
    if (f == nullptr || std::fputs(faults, f) < 0 || std::fclose(f) != 0) return 1;
    if (!read(broken.get(), "broken.xml"))
        std::printf("broken.xml not loaded; %d upstreams kept\n",
                    broken->upstreams.get()->element_count);

    runtime_shutdown();  // documents freed, files closed
    return 0;
}
