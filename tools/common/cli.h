// Command-line handling of the programs, done at the very top of main,
// before program_start, so that a request for help or a wrong argument
// touches no file, terminal or locale.
//
// A writer takes either exactly one of --help and --version, or at most one
// output option (-o FILE, -oFILE, --output=FILE, --output FILE) and at most
// one declaration option (--declare=UTF-16, the default, or --declare=UTF-8;
// also --declare NAME; the name in any case); without an output option it
// writes its fixed path. FILE "-" is standard output. "--" ends the options:
// a writer takes no operand, so any argument after it is an error. Anything
// else is a usage error: the usage goes to standard error and the status is
// 2, with nothing else written.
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

// --version of every program: "NAME VERSION", the copyright line (LICENSE's)
// and the licence, on standard output; then the status of
// cli_finish_output(name).
int32_t cli_print_version(const char* name) noexcept;

// Returned by cli_handle when the program should go on with its work.
constexpr int32_t CLI_RUN = -1;

// What a writer's command line asks of its run.
struct WriterOptions {
    // The output option's FILE as given ("-" for standard output), or null
    // for the fixed path.
    const char* output = nullptr;
    // --declare=UTF-8: the declaration names the encoding the bytes are in.
    // Otherwise it names UTF-16 over the same UTF-8 bytes, as the server
    // reads them.
    bool declare_utf8 = false;
};

// CLI_RUN when the program should do its work, with *options as the
// arguments gave them. Otherwise answers the arguments and returns the exit
// status: 0 after --help or --version, 1 when that text could not be written
// to standard output, 2 for a usage error.
int32_t cli_handle(int argc, char** argv, const CliText& text, WriterOptions* options) noexcept;

// Standard output flushed: 0, or 1 after a line on standard error saying why
// it could not be written. When a program's output is its whole result (help,
// version, a checker's report), a closed or full standard output must not end
// in status 0.
int32_t cli_finish_output(const char* name) noexcept;

// Length in bytes of the well-formed UTF-8 character at `bytes` (1 to 4:
// shortest form, no surrogate, at most U+10FFFF), or 0 when the bytes there
// are not one (a terminator included). Names and texts from outside need not
// be UTF-8; this tells where they are not.
int32_t cli_utf8_character(const char* bytes) noexcept;
// Whether the whole NUL-terminated text is well-formed UTF-8.
bool cli_is_utf8(const char* text) noexcept;
