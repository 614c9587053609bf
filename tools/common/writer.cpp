#include "tools/common/writer.h"

#include <cerrno>

#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/shell/console.h"
#include "runtime/shell/lifecycle.h"
#include "runtime/xml/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/formatter.h"

namespace {

constinit bool filling_failed = false;

const char* cause_of(int32_t error) noexcept {
    return error == 0 || error == ENOMEM ? "out of memory" : console_error_text(error);
}

[[noreturn]] void fail(const char16* path, int32_t error) noexcept {
    console_print_failure(path, cause_of(error));
    exit_status = 1;
    program_end();
}

// Document 0 built and laid out; false when any step of it failed.
bool build_document(InsertRecord insert) noexcept {
    if (xml_create_document(0) == nullptr) return false;
    insert(xml_root(0));
    xml_format(0, FORMAT_LAYOUT);
    return xml_failed(0) == 0;
}

}  // namespace

void fill_failed() noexcept { filling_failed = true; }

void fill_text(StringVar* variable, const char16* text) noexcept {
    if (t16_assign(variable, text) == 0) fill_failed();
}

void write_config_file(InsertRecord insert, const char16* path,
                       const char16* closing_line) noexcept {
    if (filling_failed || !build_document(insert)) fail(path, ENOMEM);
    if (file_replace_create(0, path, 0) == 0) fail(path, errno);
    if (xml_compose_to_file(0, 0, FILE_UTF8, COMPOSE_DECLARE_UTF16) == 0) {
        // The file refused a write (its error says why), or the composition
        // ran out of memory (no error).
        const int32_t error = file_error(0);
        file_replace_discard(0);
        fail(path, error);
    }
    int32_t error = 0;
    if (file_replace_commit(0, &error) == 0) fail(path, error);
    console_print_line(closing_line);
    program_end();
}
