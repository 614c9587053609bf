// The writers' record descriptions give the schema bytes and layout tables
// that the files were always written with: both are rendered as text
// (schemas as their bytes before binding, layouts followed through their
// nested tables) and compared with tests/data/writer_descriptions.txt, which
// holds what the hand-written tables of earlier versions rendered.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/serialize/describe.h"
#include "support/layout_text.h"
#include "tools/common/server_parts.h"
#include "tools/common/status_codes.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"

namespace {

std::string hex(const uint8_t* bytes, size_t size) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, i % 32 == 31 ? "%02x\n" : "%02x ", bytes[i]);
        out += b;
    }
    if (size % 32 != 0) out.back() = '\n';
    return out;
}

template <size_t N>
std::string schema_text(const char* name, const std::array<uint8_t, N>& bytes) {
    return std::string("schema ") + name + " " + std::to_string(N) + "\n" +
           hex(bytes.data(), N);
}

template <const auto& D>
std::string derived(const char* name) {
    // The description's own bytes: never bound, whatever a test did before.
    return schema_text(name, D.schema.end());
}

std::string layout_entry(const char* name, const RecordLayout* layout) {
    return std::string("layout ") + name + "\n" + layout_text(layout) + "\n";
}

std::string golden() {
    std::FILE* f = std::fopen(VAROKA_TEST_DATA "/writer_descriptions.txt", "rb");
    if (f == nullptr) return "(missing)";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
}

std::string derived_descriptions() {
    std::string out;
    out += derived<http_headerfield_params_description>("http_headerfield_params");
    out += derived<http_headerfield_description>("http_headerfield");
    out += derived<http_status_codes_description>("http_status_codes");
    out += derived<server_http_description>("server_http");
    out += derived<server_https_description>("server_https");
    out += derived<server_cache_description>("server_cache");
    out += derived<memory_description>("memory");
    out += derived<httpconfig::log_config_description>("httpconfig log_config");
    out += derived<httpconfig::host_description>("httpconfig host");
    out += derived<httpconfig::config_loader_description>("httpconfig config_loader");
    out += derived<httpconfig::server_description>("httpconfig server");
    out += derived<hostconfig::log_config_description>("hostconfig log_config");
    out += derived<hostconfig::host_description>("hostconfig host");
    // Each program's global layout reaches every other layout it uses.
    out += layout_entry("statuscodes global",
                       describe_map_layout<http_status_codes_description, CONFIG_MAP_BUCKETS>);
    out += layout_entry("httpconfig global", describe_layout<httpconfig::server_description>);
    out += layout_entry("hostconfig global", describe_layout<hostconfig::host_description>);
    return out;
}

TEST(Descriptions, DerivedSchemasAndLayoutsAreTheGoldenOnes) {
    EXPECT_EQ(derived_descriptions(), golden());
}

}  // namespace
