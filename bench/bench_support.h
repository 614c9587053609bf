// What the benchmarks of statuscodes-writer's work share: its start-up
// steps without the console, and a temporary directory for their files.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/serialize/insert.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "tools/common/status_codes.h"
#include "tools/statuscodes-writer/status_table.h"

// program_start's steps that the work relies on, in its order, without the
// console; the writer's map is then empty and ready.
inline void statuscodes_setup() {
    ws_init();
    statuscodes::start.bind_schemas();
    file_init();
    array_bind_hooks();
    list_bind_hooks();
    map_bind_hooks();
    xml_init();
    layout_init(statuscodes::start.global_record, statuscodes::start.global_layout);
}

// The writers' path (tools/common/writer.cpp) over the writer's map, without
// the console and the process end: document 0 made, filled by insert_map and
// laid out; when that succeeded, composed straight into `path` (none when
// null) as UTF-8 through a replacement (temporary file, sync, rename); then
// the document is
// freed again, so rounds can repeat. Change this when writer.cpp changes;
// the pipeline benchmark's check compares its bytes with the writer's own.
// False when the writer would have failed. `replace` false writes the target
// in place without a sync, which shows what the replacement costs.
// The steps statuscodes_write times when asked: each mark is the clock
// after that step.
enum WriteStep { STEP_INSERT, STEP_FORMAT, STEP_COMPOSE, STEP_COMMIT, STEP_FREE, STEP_COUNT };
inline constexpr const char* WRITE_STEP_NAMES[STEP_COUNT] = {
    "insert_map", "xml_format", "compose to file", "commit (flush, sync, rename)", "free"};
struct WriteClock {
    std::chrono::steady_clock::time_point start, marks[STEP_COUNT];
};

inline bool statuscodes_write(const char16* path, bool replace = true, WriteClock* clock = nullptr) {
    auto mark = [clock](WriteStep step) {
        if (clock) clock->marks[step] = std::chrono::steady_clock::now();
    };
    if (clock) clock->start = std::chrono::steady_clock::now();
    bool ok = false;
    if (xml_create_document(0)) {
        insert_map(xml_root(0), statuscodes::status_codes.get(), http_status_codes_schema.data());
        mark(STEP_INSERT);
        xml_format(0, FORMAT_LAYOUT);
        mark(STEP_FORMAT);
        ok = xml_failed(0) == 0;
    }
    if (path == nullptr) {
        // Composing goes straight into the file, so without one the work
        // ends with the laid-out document.
    } else if (ok && !replace) {
        ok = file_create(0, path) != 0 &&
             xml_compose_to_file(0, 0, FILE_UTF8, COMPOSE_DECLARE_UTF16) != 0;
        mark(STEP_COMPOSE);
        file_close(0);
    } else if (ok) {
        ok = file_replace_create(0, path, 0) != 0;
        if (ok && xml_compose_to_file(0, 0, FILE_UTF8, COMPOSE_DECLARE_UTF16) == 0) {
            file_replace_discard(0);
            ok = false;
        }
        mark(STEP_COMPOSE);
        if (ok) ok = file_replace_commit(0, nullptr) != 0;
    }
    mark(STEP_COMMIT);
    xml_free_document(0);
    mark(STEP_FREE);
    return ok;
}

// A fresh directory under /tmp, removed with everything in it when the
// object goes; `path` is empty when none could be made.
class TempDir {
public:
    // Under $VAROKA_BENCH_TMPDIR when set (a parent's directory, so that
    // what a killed child leaves goes with the parent's), else /tmp.
    explicit TempDir(const char* prefix = "varoka-bench") {
        const char* base = getenv("VAROKA_BENCH_TMPDIR");
        std::string name = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (mkdtemp(name.data())) path = name;
    }
    ~TempDir() {
        if (path.empty()) return;
        // Depth first, so each directory is empty by the time it is removed.
        nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path;
};
