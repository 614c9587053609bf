// The common second half of every writer's run: the filled global record
// becomes document 0, is laid out, composed to UTF-16 in the workspace,
// copied into the output text and written to file 0 as UTF-8; then the
// closing line and program_end, which flushes the file.
//
// Only the document's creation is tested: without a document the file is
// still created and stays empty, the closing line is printed and the exit
// status is 0. A file that cannot be created (missing directory) receives
// nothing; the run ends the same way.
#pragma once

#include "runtime/core/text16.h"
#include "runtime/xml/document.h"

// Adds the program's record under the root node of document 0.
using InsertRecord = void (*)(XmlNode* root) noexcept;

// The composed document; null until a document was composed.
extern constinit StringVar output_text;

[[noreturn]] void write_config_file(InsertRecord insert, const char16* path,
                                    const char16* closing_line) noexcept;
