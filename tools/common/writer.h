// The common second half of every writer's run: the filled global record
// becomes document 0, is laid out and composed straight into a new file as
// UTF-8 under a declaration that names UTF-16 (the bytes of composing UTF-16
// and converting it), or UTF-8 with --declare=UTF-8 (the same bytes but for
// the declaration's name); the new file replaces the target only when every
// byte of it was written, synced and closed (runtime/files/replace.h).
//
// Success is the closing line and status 0. Anything that went wrong on the
// way (a fill step that failed, a document that could not be made or was
// marked failed, a composition that failed, any file error) ends the run with
// one line on standard error, "PROGRAM: cannot write FILE: CAUSE", no closing
// line and status 1; the old file, or the absence of one, stays as it was.
//
// The output option changes only where the bytes go. Another path is written
// the same way, under the same console lines (a name that is not UTF-8 is
// refused with EILSEQ: files are opened by their UTF-8 form, so it would
// name another file). Standard output gets the bytes as they are, with
// every write and the final flush checked; the console lines then go to
// standard error, and a failure names "standard output".
#pragma once

#include "runtime/core/text16.h"
#include "runtime/xml/document.h"
#include "tools/common/cli.h"

// Adds the program's record under the root node of document 0.
using InsertRecord = void (*)(XmlNode* root) noexcept;

// A fill step that could not do what it was asked calls this; the run then
// fails without writing.
void fill_failed() noexcept;
// Whether a fill step of this process called fill_failed.
bool fill_has_failed() noexcept;
// t16_assign that reports its failure through fill_failed.
void fill_text(StringVar* variable, const char16* text) noexcept;

// The program's name (for its failure line) and the options its command
// line gave (cli_handle). Called before program_start, which it must precede
// for the output "-": the console lines move to standard error, and a
// standard output that is closed is noted as such before the start-up puts
// /dev/null in its place.
void writer_set_options(const char* program, const WriterOptions& options) noexcept;

[[noreturn]] void write_config_file(InsertRecord insert, const char16* path,
                                    const char16* closing_line) noexcept;
