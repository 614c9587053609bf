// Command-line handling of the programs, done at the very top of main,
// before program_start, so that a request for help or a wrong argument
// touches no file, terminal or locale.
//
// A program takes either no argument (it does its work) or exactly one of
// --help and --version. Anything else is a usage error: the usage goes to
// standard error and the status is 2, with nothing else written.
#pragma once

#include <cstdint>

// What --help tells about one writer.
struct CliText {
    const char* name;     // the program's name as users type it
    const char* summary;  // what the file holds: a paragraph, ending in a line feed
    const char* output;   // the file it writes, relative to the working directory
};

// The programs' version, from the build.
extern const char* const cli_version;

// Returned by cli_handle when the program should go on with its work.
constexpr int32_t CLI_RUN = -1;

// CLI_RUN without arguments; otherwise answers the arguments and returns the
// exit status: 0 after --help or --version, 1 when that text could not be
// written to standard output, 2 for a usage error.
int32_t cli_handle(int argc, char** argv, const CliText& text) noexcept;

// Standard output flushed: 0, or 1 after a line on standard error saying why
// it could not be written. When a program's output is its whole result (help,
// version, a checker's report), a closed or full standard output must not end
// in status 0.
int32_t cli_finish_output(const char* name) noexcept;
