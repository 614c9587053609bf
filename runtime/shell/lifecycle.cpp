#include "runtime/shell/lifecycle.h"

#include <cstdlib>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/shell/console.h"
#include "runtime/xml/document.h"

namespace {

// The global record that program_start prepared, until shutdown releases it.
constinit void* started_record = nullptr;
constinit const RecordLayout* started_layout = nullptr;

}  // namespace

void program_start(const ProgramStart& program) noexcept {
    locale_init();
    ws_init();
    if (program.bind_schemas) program.bind_schemas();
    file_init();
    array_bind_hooks();
    list_bind_hooks();
    map_bind_hooks();
    xml_init();
    console_init();
    if (program.global_record && program.global_layout) {
        layout_init(program.global_record, program.global_layout);
        started_record = program.global_record;
        started_layout = program.global_layout;
    }
    console_open(program.texts.title);
    console_print_line(program.texts.opening);
}

int32_t runtime_shutdown() noexcept {
    console_restore();
    xml_free_all();
    file_close_all();
    if (started_record) {
        layout_free(started_record, started_layout);
        started_record = nullptr;
    }
    return 0;
}

void program_end() noexcept {
    runtime_shutdown();
    std::exit(exit_status);
}
