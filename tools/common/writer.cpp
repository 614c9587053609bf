#include "tools/common/writer.h"

#include <cerrno>
#include <cstring>

#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/shell/console.h"
#include "runtime/shell/lifecycle.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/formatter.h"

// Aligned so that leak checkers see the text it holds.
alignas(8) constinit StringVar output_text{};

namespace {

constinit bool filling_failed = false;

const char* cause_of(int32_t error) noexcept {
    return error == 0 || error == ENOMEM ? "out of memory" : std::strerror(error);
}

[[noreturn]] void fail(const char16* path, int32_t error) noexcept {
    console_print_failure(path, cause_of(error));
    exit_status = 1;
    program_end();
}

// The document composed into output_text; false when any step of it failed.
bool compose_document(InsertRecord insert) noexcept {
    if (xml_create_document(0) == nullptr) return false;
    insert(xml_root(0));
    xml_format(0, FORMAT_LAYOUT);
    ws_push();
    ws_push();
    xml_compose(0, ws_pop());
    t16_assign_ws(&output_text, ws_pop());
    const char16* text = output_text.get();
    return xml_failed(0) == 0 && text != nullptr && text[0] != 0;
}

}  // namespace

void fill_failed() noexcept { filling_failed = true; }

void fill_text(StringVar* variable, const char16* text) noexcept {
    if (t16_assign(variable, text) == 0) fill_failed();
}

void write_config_file(InsertRecord insert, const char16* path,
                       const char16* closing_line) noexcept {
    if (filling_failed || !compose_document(insert)) fail(path, ENOMEM);
    if (file_replace_create(0, path, 0) == 0) fail(path, errno);
    if (file_write_string(0, output_text.get()) <= 0) {
        // Nothing reached the file: the text could not be encoded, or the
        // file refused it.
        const int32_t error = file_error(0);
        file_replace_discard(0);
        fail(path, error);
    }
    int32_t error = 0;
    if (file_replace_commit(0, &error) == 0) fail(path, error);
    console_print_line(closing_line);
    program_end();
}
