// Arbitrary bytes read as a configuration file: parsed, then loaded against
// each of the three kinds (status-code map, server, host) with the writers'
// own schemas; some loads have one heap request fail.
//
// Checked for every input: a parse that fails leaves no document; a parsed
// document composes to XML that parses again and composes to the same text.
// For every load: an error leaves the record in its start state (it writes
// back exactly as a fresh record does); a load without error writes back, by
// the writers' path, to XML that parses and loads again without error and
// then writes back the same bytes. Leaks are caught by LeakSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "fuzz/compose_text.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/load.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/parser.h"
#include "tools/config-check/config_check.h"

namespace {

constexpr ConfigKind kinds[] = {CONFIG_STATUS_CODES, CONFIG_SERVER, CONFIG_HOST};
std::string start_bytes[3];  // what a fresh record of each kind writes

// The writers' path: insert into document 2, lay out, compose.
std::string write_back(ConfigRecord* record) {
    CHECK(xml_create_document(2) != nullptr);
    CHECK(config_insert(xml_root(2), record) != nullptr);
    xml_format(2, FORMAT_LAYOUT);
    CHECK(!xml_failed(2));
    std::string out = compose_utf8(2);
    xml_free_document(2);
    return out;
}

XmlDocument* parse(int64_t number, const std::string& bytes) {
    return xml_parse(number, bytes.data(), static_cast<int64_t>(bytes.size()), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config_start();
    for (int i = 0; i < 3; ++i) {
        ConfigRecord fresh;
        config_init(&fresh, kinds[i]);
        start_bytes[i] = write_back(&fresh);
        config_release(&fresh);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XmlParseError error{};
    if (!xml_parse(0, data, static_cast<int64_t>(size), &error)) {
        CHECK(error.code != XML_ERROR_NONE && error.message != nullptr);
        CHECK(xml_document(0) == nullptr);
        return 0;
    }
    std::string composed = compose_utf8(0);
    CHECK(parse(1, composed) != nullptr);
    CHECK(compose_utf8(1) == composed);
    xml_free_document(1);

    const XmlNode* root = xml_document(0)->root_element.get();
    for (int i = 0; i < 3; ++i) {
        ConfigRecord record;
        config_init(&record, kinds[i]);
        LoadReport report{};
        // One input in four has one heap request of its loads fail.
        bool injected = size % 4 == 1;
        if (injected) heap_fail_at(static_cast<int64_t>((size / 4 + i * 7) % 97), false);
        int32_t loaded = config_load(root, &record, &report);
        heap_fail_off();
        CHECK(loaded == (report.errors == 0 ? 1 : 0) || (injected && !loaded));
        for (int32_t m = 0; m < report.count; ++m)
            CHECK(report.messages[m].path != nullptr && report.messages[m].text != nullptr &&
                  std::strchr(report.messages[m].text, '\n') == nullptr);
        load_report_free(&report);

        std::string written = write_back(&record);
        if (!loaded) {
            CHECK(written == start_bytes[i]);
        } else {
            CHECK(config_kind_of(root) == kinds[i]);
            CHECK(parse(1, written) != nullptr);
            ConfigRecord again;
            config_init(&again, kinds[i]);
            CHECK(config_load(xml_document(1)->root_element.get(), &again, nullptr) == 1);
            CHECK(write_back(&again) == written);
            config_release(&again);
            xml_free_document(1);
        }
        config_release(&record);
    }
    xml_free_document(0);
    return 0;
}
