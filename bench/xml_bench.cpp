// XML documents of N elements: building the tree, laying it out
// (FORMAT_LAYOUT) and composing it into the workspace, at sizes ten times
// apart so the time per node shows whether each pass stays linear. The peer
// is expat parsing the composed UTF-16 text.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/core/workspace.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"

namespace {

// The shape the serializer makes: one document element holding items of
// four elements each,
//   <item key="I"><name>entry I</name><value>I</value><empty/></item>
constexpr int64_t ELEMENTS_PER_ITEM = 4;

enum class Linking {
    // Every element with xml_append_element, item after item, as the
    // serializer does it.
    append,
    // Each item inserted directly after the previous one.
    after_previous,
};

void build_document(int64_t elements, Linking linking) {
    xml_create_document(0);
    XmlNode* config = xml_append_element(xml_root(0), u"config");
    XmlNode* previous = nullptr;
    char16 number[24];
    char16 entry[32] = u"entry ";
    constexpr int32_t ENTRY_PREFIX = 6;
    for (int64_t i = 0; i < elements / ELEMENTS_PER_ITEM; ++i) {
        XmlNode* item = linking == Linking::append || !previous
                            ? xml_append_element(config, u"item")
                            : xml_create_element(config, u"item", previous);
        i64_to_t16(number, i);
        i64_to_t16(entry + ENTRY_PREFIX, i);
        xml_set_attribute(item, u"key", number);
        xml_set_text(xml_append_element(item, u"name"), entry);
        xml_set_text(xml_append_element(item, u"value"), number);
        xml_append_element(item, u"empty");
        previous = item;
    }
}

void xml_setup() {
    ws_init();
    xml_init();
}
void xml_teardown() {
    xml_free_all();
    ws_free();
}

// The composed text of document 0, copied out of the workspace.
std::u16string composed_text() {
    const int32_t at = ws_position();
    xml_compose(0, at);
    std::u16string text(ws_address(at), static_cast<size_t>(ws_position() - at) / 2);
    ws_set_position(at);
    return text;
}

// Arguments: element count, linking (0 append, 1 after the previous item).
// Each round builds the document and frees it again.
void BM_xml_build(benchmark::State& state) {
    const int64_t elements = state.range(0);
    const auto linking = static_cast<Linking>(state.range(1));
    xml_setup();
    for (auto _ : state) {
        build_document(elements, linking);
        xml_free_document(0);
    }
    xml_teardown();
    state.SetLabel(linking == Linking::append ? "append" : "after previous");
    state.SetItemsProcessed(state.iterations() * elements);
}

using Clock = std::chrono::steady_clock;

// Argument: element count. Only xml_format is timed; each round lays out a
// fresh document.
void BM_xml_format(benchmark::State& state) {
    const int64_t elements = state.range(0);
    xml_setup();
    for (auto _ : state) {
        build_document(elements, Linking::after_previous);
        const Clock::time_point start = Clock::now();
        xml_format(0, FORMAT_LAYOUT);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        xml_free_document(0);
    }
    xml_teardown();
    state.SetItemsProcessed(state.iterations() * elements);
}

// Argument: element count. Composes one laid-out document again and again
// at the same workspace position.
void BM_xml_compose(benchmark::State& state) {
    const int64_t elements = state.range(0);
    xml_setup();
    build_document(elements, Linking::after_previous);
    xml_format(0, FORMAT_LAYOUT);
    int64_t units = 0;
    for (auto _ : state) {
        const int32_t at = ws_position();
        xml_compose(0, at);
        units = (ws_position() - at) / 2;
        ws_set_position(at);
    }
    xml_teardown();
    state.counters["text_units"] = static_cast<double>(units);
    state.SetItemsProcessed(state.iterations() * elements);
}

void XMLCALL count_element(void* user_data, const XML_Char*, const XML_Char**) {
    ++*static_cast<int64_t*>(user_data);
}

// The elements expat reports in `text`, or -1 when it fails.
int64_t expat_parse(const std::u16string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    int64_t count = 0;
    XML_SetUserData(parser, &count);
    XML_SetStartElementHandler(parser, count_element);
    const auto bytes = static_cast<int>(2 * text.size());
    if (XML_Parse(parser, reinterpret_cast<const char*>(text.data()), bytes, 1) != XML_STATUS_OK)
        count = -1;
    XML_ParserFree(parser);
    return count;
}

// Argument: element count. expat parses the text that BM_xml_compose makes,
// with a start-element handler that counts.
void BM_expat_parse(benchmark::State& state) {
    const int64_t elements = state.range(0);
    xml_setup();
    build_document(elements, Linking::after_previous);
    xml_format(0, FORMAT_LAYOUT);
    const std::u16string text = composed_text();
    xml_teardown();
    // The document element and every element of every item.
    if (expat_parse(text) != elements / ELEMENTS_PER_ITEM * ELEMENTS_PER_ITEM + 1) {
        state.SkipWithError("expat did not read every composed element");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(expat_parse(text));
    state.counters["text_units"] = static_cast<double>(text.size());
    state.SetItemsProcessed(state.iterations() * elements);
}

void element_counts(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1000, 10000, 100000}) b->Arg(n);
}
void build_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t linking : {0, 1})
        for (int64_t n : {1000, 10000, 100000}) b->Args({n, linking});
}

BENCHMARK(BM_xml_build)->Apply(build_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xml_format)->Apply(element_counts)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xml_compose)->Apply(element_counts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_expat_parse)->Apply(element_counts)->Unit(benchmark::kMicrosecond);

}  // namespace
