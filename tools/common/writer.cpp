#include "tools/common/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/console/console.h"
#include "runtime/startup/lifecycle.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/formatter.h"
#include "tools/common/cli.h"

namespace {

constinit bool filling_failed = false;
constinit const char* program_name = nullptr;
// The output option: null for the fixed path.
constinit const char* output_name = nullptr;
// The compose flag of the declaration: COMPOSE_DECLARE_UTF16, or 0 for the
// true one (--declare=UTF-8).
constinit int32_t declaration_flag = COMPOSE_DECLARE_UTF16;
constinit bool output_is_stdout = false;
// Standard output was closed when the program started.
constinit bool stdout_was_closed = false;

const char* cause_of(int32_t error) noexcept {
    return error == 0 || error == ENOMEM ? "out of memory" : console_error_text(error);
}

// `path` names the fixed target; a target from the command line is named as
// it was given.
[[noreturn]] void fail(const char16* path, int32_t error) noexcept {
    if (output_is_stdout)
        console_print_failure_bytes(program_name, "standard output", cause_of(error));
    else if (output_name != nullptr)
        console_print_failure_bytes(program_name, output_name, cause_of(error));
    else
        console_print_failure(program_name, path, cause_of(error));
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

bool fill_has_failed() noexcept { return filling_failed; }

void fill_text(StringVar* variable, const char16* text) noexcept {
    if (t16_assign(variable, text) == 0) fill_failed();
}

void writer_set_options(const char* program, const WriterOptions& options) noexcept {
    program_name = program;
    declaration_flag = options.declare_utf8 ? 0 : COMPOSE_DECLARE_UTF16;
    const char* output = options.output;
    output_name = output;
    output_is_stdout = output != nullptr && output[0] == '-' && output[1] == 0;
    if (!output_is_stdout) return;
    console_lines_to_stderr = true;
    stdout_was_closed = fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
}

namespace {

// The output option's name as a path; it lives as long as the process.
constinit char16* option_path = nullptr;

// Document 0 composed into the open file 0, which `finish` then closes
// (checked) or `abandon` drops after a failed write. Ends the run.
[[noreturn]] void compose_and_finish(const char16* path, void (*abandon)(int64_t) noexcept,
                                     int32_t (*finish)(int64_t, int32_t*) noexcept,
                                     const char16* closing_line) noexcept {
    if (xml_compose_to_file(0, 0, FILE_UTF8, declaration_flag) == 0) {
        // The file refused a write (its error says why), or the composition
        // ran out of memory (no error).
        const int32_t error = file_error(0);
        abandon(0);
        fail(path, error);
    }
    int32_t error = 0;
    if (finish(0, &error) == 0) fail(path, error);
    console_print_line(closing_line);
    program_end();
}

// The document as the file's bytes on standard output, through a stream of
// our own on a copy of the descriptor, so that closing it reports every
// failed write and leaves descriptor 1 alone.
[[noreturn]] void write_to_stdout(const char16* closing_line) noexcept {
    if (stdout_was_closed) fail(nullptr, EBADF);
    const int descriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (descriptor < 0) fail(nullptr, errno);
    FILE* stream = fdopen(descriptor, "w");
    if (stream == nullptr) {
        const int error = errno;
        close(descriptor);
        fail(nullptr, error);
    }
    if (file_attach(0, stream, FileAccess::create, 0) == 0) {
        std::fclose(stream);
        fail(nullptr, ENOMEM);
    }
    compose_and_finish(nullptr, file_close, file_close_checked, closing_line);
}

// The option's name as the runtime's path; null with the cause in *error.
char16* output_path(int32_t* error) noexcept {
    if (!cli_is_utf8(output_name)) {
        *error = EILSEQ;
        return nullptr;
    }
    char16* path = t16_from_utf8_alloc(output_name);
    // A name that is not empty converts to a text that is not empty; the
    // empty one is the fallback of a conversion that ran out of memory.
    if (path == nullptr || path[0] == 0) {
        text_free(path);
        *error = ENOMEM;
        return nullptr;
    }
    return path;
}

}  // namespace

void write_config_file(InsertRecord insert, const char16* path,
                       const char16* closing_line) noexcept {
    if (filling_failed || !build_document(insert)) fail(path, ENOMEM);
    if (output_is_stdout) write_to_stdout(closing_line);
    if (output_name != nullptr) {
        int32_t error = 0;
        option_path = output_path(&error);
        if (option_path == nullptr) fail(nullptr, error);
        path = option_path;
    }
    if (file_replace_create(0, path, 0) == 0) fail(path, errno);
    compose_and_finish(path, file_replace_discard, file_replace_commit, closing_line);
}
