// Start-up and shutdown sequences shared by every program.
//
// program_start first makes the process safe to run: descriptors 0-2 that
// are closed are opened on /dev/null (before anything else opens a file),
// SIGPIPE and SIGXFSZ are ignored (a console that went away or a file-size
// limit become write errors), and SIGINT, SIGTERM, SIGHUP and SIGQUIT, unless
// ignored when we started, get a handler that restores the terminal, removes
// the temporary file of an open replacement and ends the process by the same
// signal. Then it creates the runtime's process-wide state in the one order
// the later steps rely on: locale, string workspace, the program's schema
// links, file registry, container hooks, document registry and node pool,
// console, the containers of the program's global record, then the console
// opens with the title and prints the opening line. The programs differ only
// in what a ProgramStart holds.
//
// runtime_init is the start for a program that uses the runtime as a
// library: the process-wide state of the steps above, from locale to
// document registry and node pool, in that order, and nothing else: no
// descriptor or signal changes, no console, no terminal, no global record
// (layout_init and layout_free of its records are the caller's). A library
// program that replaces files also calls file_replace_protect (replace.h).
// It answers 1, or 0 with errno ENOMEM when some part of that state could
// not be had: the calls that need it then fail as out of memory, and
// runtime_init may be called again. A file opened before any start fails
// with EINVAL, never ENOMEM. runtime_shutdown ends either start.
//
// runtime_shutdown restores the terminal first, then frees every document
// and the node pool, then discards a replacement never committed, then
// flushes and closes every file, so buffered file
// bytes reach the platform after the program's closing line. Last it
// releases the global record through its layout (once; a second shutdown
// leaves it alone). The records are packed, so many of their strings and
// containers sit at unaligned offsets where leak checkers (valgrind,
// LeakSanitizer) cannot see the pointers; left to the process's end they
// would all be reported as lost. Nothing of that release reaches the output
// (the documents are gone and the files closed by then), and the record is
// not used again: its string cells keep the freed addresses, and
// program_end exits at once.
// The workspace and the two registries are left for the process to end
// with. runtime_shutdown always answers 0: nothing of it can fail (the
// discard and the closes report nothing), and records the program holds may
// still be released after it (the container hooks stay). program_end exits
// with exit_status (1 when the program's work failed, else 0).
#pragma once

#include <cstdint>

#include "runtime/containers/layout.h"
#include "runtime/console/console.h"

struct ProgramStart {
    // Stores the nested schema and layout references of the program's
    // schemas; runs before anything could insert a record.
    void (*bind_schemas)() noexcept;
    // The program's global record (zero-filled) and its layout.
    void* global_record;
    const RecordLayout* global_layout;
    // The title and opening line are used here; the closing line is the
    // program's to print after its work.
    ConsoleTexts texts;
};

void program_start(const ProgramStart& program) noexcept;
// `bind_schemas` may be null.
int32_t runtime_init(void (*bind_schemas)() noexcept) noexcept;
int32_t runtime_shutdown() noexcept;
[[noreturn]] void program_end() noexcept;
