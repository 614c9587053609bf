// One whole run of statuscodes-writer's work in-process: the status-code
// map made empty by its layout, filled, serialized, laid out and composed
// straight into a replacement file in a temporary directory (the writers'
// path, bench_support.h). The peer writes the same 2294 bytes with stdio,
// which is the floor any writer of that file pays; the same work without
// the file (filled, serialized, laid out) shows the runtime's own share.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/insert.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "tools/common/status_codes.h"
#include "tools/statuscodes-writer/status_table.h"

namespace {

std::vector<char> read_file(const std::string& path) {
    std::vector<char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

void program_teardown() {
    layout_free(statuscodes::start.global_record, statuscodes::start.global_layout);
    xml_free_all();
    file_close_all();
    ws_free();
}

// A null path leaves out the file, and with it the composition, which goes
// straight into the file.
void write_status_codes_file(const char16* path) {
    statuscodes::fill_status_codes();
    statuscodes_write(path);
    // The next round starts from the empty map of start-up again.
    layout_free(statuscodes::start.global_record, statuscodes::start.global_layout);
    layout_init(statuscodes::start.global_record, statuscodes::start.global_layout);
}

// Argument: 1 with the file, 0 without it.
void BM_statuscodes_work(benchmark::State& state) {
    TempDir dir;
    if (dir.path.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string file = dir.path + "/program.xml";
    const std::u16string path = widen(file);
    statuscodes_setup();
    write_status_codes_file(path.c_str());
    if (read_file(file) != read_file(VAROKA_TEST_DATA "/default_http_status_codes.xml")) {
        state.SkipWithError("the written file differs from the golden copy");
    } else {
        const char16* round_path = state.range(0) ? path.c_str() : nullptr;
        for (auto _ : state) write_status_codes_file(round_path);
    }
    state.SetLabel(state.range(0) ? "with file" : "without file");
    program_teardown();
}

void BM_stdio_write_same_bytes(benchmark::State& state) {
    TempDir dir;
    if (dir.path.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string file = dir.path + "/stdio.xml";
    const std::vector<char> bytes = read_file(VAROKA_TEST_DATA "/default_http_status_codes.xml");
    for (auto _ : state) {
        FILE* f = std::fopen(file.c_str(), "w+");
        benchmark::DoNotOptimize(std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
}

BENCHMARK(BM_statuscodes_work)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stdio_write_same_bytes)->Unit(benchmark::kMicrosecond);

}  // namespace
