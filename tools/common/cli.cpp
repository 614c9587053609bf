/*
 * Turns a writer's command line into its options, or answers it on the spot. The parser walks the
 * arguments once and returns either the value that tells the caller to go on, with the options
 * filled in, or an exit status after printing. Complaints and the short usage go to standard error
 * with status 2; help and version go to standard output and take their status from a final flush,
 * so a failed write there gives 1 and not 0.
 */
#include "tools/common/cli.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/text16.h"

#if !defined(VAROKA_VERSION) || !defined(VAROKA_COPYRIGHT)
#error "the build defines VAROKA_VERSION and VAROKA_COPYRIGHT (from LICENSE)"
#endif

const char* const cli_version = VAROKA_VERSION;

namespace {

void print_usage(std::FILE* stream, const CliText& text) noexcept {
    std::fprintf(stream,
                 "Usage: %s [-o FILE | --output=FILE] [--declare=UTF-16|UTF-8] [--]\n"
                 "       %s --help | --version\n",
                 text.name, text.name);
}

// Leaves its text in stdout's buffer; the caller must follow with cli_finish_output, which is
// where a failed write is noticed.
void print_help(const CliText& text) noexcept {
    print_usage(stdout, text);
    std::printf("\n%s\n", text.summary);
    std::printf(
        "Output file, relative to the working directory, unless -o names another:\n"
        "  %s\n"
        "An existing file is replaced only once the new one is complete; a missing\n"
        "directory is not created. The file declares encoding=\"UTF-16\" and holds\n"
        "UTF-8 bytes, unless --declare=UTF-8 is given. One line goes to standard\n"
        "output before the work and, when the file was written, one after it.\n"
        "\n"
        "Options:\n"
        "  -o FILE, --output=FILE\n"
        "             write FILE instead, in the same way; FILE \"-\" writes the\n"
        "             XML to standard output and the two lines to standard error\n"
        "             (./- names a file called \"-\")\n"
        "  --declare=UTF-16, --declare=UTF-8\n"
        "             the encoding the first line declares: UTF-16 (the default,\n"
        "             as the server reads the files) or UTF-8, the true one, for\n"
        "             editors and XML tools; the bytes are UTF-8 either way\n"
        "  --         end of the options\n"
        "  --help     print this text and exit\n"
        "  --version  print the version, copyright and licence, and exit\n"
        "\n"
        "Exit status:\n"
        "  0  the file was written\n"
        "  1  the file could not be written; the reason is on standard error\n"
        "  2  usage error; nothing is written\n",
        text.output);
}

// The caller prints the particular complaint first; this adds the usage and gives the status that
// the help text lists for usage errors.
int32_t usage_error(const CliText& text) noexcept {
    print_usage(stderr, text);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", text.name);
    return 2;
}

// A text shorter than the prefix is a plain mismatch, since strncmp stops at its terminating NUL.
bool starts_with(const char* text, const char* prefix) noexcept {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The value of --declare: 1 for UTF-8, 0 for UTF-16 (in any case), -1 for
// anything else.
int32_t declared_encoding(const char* value) noexcept {
    // Only the letter case is free: "utf-8" gives 1, but "UTF8" without the hyphen gives -1.
    if (strcasecmp(value, "UTF-8") == 0) return 1;
    if (strcasecmp(value, "UTF-16") == 0) return 0;
    return -1;
}

}  // namespace

int32_t cli_print_version(const char* name) noexcept {
    std::printf("%s %s\n"
                "Copyright (C) %s\n"
                "License MIT: you are free to use, change and redistribute it.\n"
                "There is NO WARRANTY, to the extent permitted by law.\n",
                name, cli_version, VAROKA_COPYRIGHT);
    return cli_finish_output(name);
}

int32_t cli_finish_output(const char* name) noexcept {
    // The flush brings out errors still hidden by buffering, and ferror catches a write that
    // failed earlier even if this flush succeeds.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    // Saved first, because the fprintf below may change errno before strerror reads it.
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", name, std::strerror(error));
    return 1;
}

// The output name is kept as a pointer into argv, not copied, so argv must outlive the options.
// After a usage error the options may be partly filled.
int32_t cli_handle(int argc, char** argv, const CliText& text, WriterOptions* options) noexcept {
    *options = WriterOptions{};
    bool declared = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0) {
            // Every argument after it would be an operand, and a writer takes none.
            if (i + 1 < argc) {
                std::fprintf(stderr, "%s: unexpected operand '%s'\n", text.name, argv[i + 1]);
                return usage_error(text);
            }
            break;
        }
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "--version") == 0) {
            // Accepted only as the sole argument: "-o f --help" is a usage error. In "-o --help"
            // this test is not reached, since -o has already taken the word as its file name.
            if (argc != 2) {
                std::fprintf(stderr, "%s: '%s' takes no other argument\n", text.name, argument);
                return usage_error(text);
            }
            if (std::strcmp(argument, "--version") == 0) return cli_print_version(text.name);
            print_help(text);
            return cli_finish_output(text.name);
        }
        // As getopt takes them: the value is the rest of the argument, or
        // the next argument whatever it looks like.
        const char* value = nullptr;
        const char* option = argument;
        if (std::strcmp(argument, "--declare") == 0 || starts_with(argument, "--declare=")) {
            // "--declare" is 9 characters long, so index 9 holds either '=' or the terminating
            // NUL. As the last argument without '=', it leaves the value null, which is refused
            // below.
            if (argument[9] == '=')
                value = argument + 10;
            else if (i + 1 < argc)
                value = argv[++i];
            const int32_t utf8 = value == nullptr ? -1 : declared_encoding(value);
            if (utf8 < 0) {
                std::fprintf(stderr, "%s: option '--declare' takes UTF-16 or UTF-8\n", text.name);
                return usage_error(text);
            }
            if (declared) {
                std::fprintf(stderr, "%s: only one declaration may be given\n", text.name);
                return usage_error(text);
            }
            // A separate flag is needed because declare_utf8 is also false after an explicit
            // UTF-16, so it cannot show a repeated option.
            declared = true;
            options->declare_utf8 = utf8 == 1;
            continue;
        }
        if (std::strcmp(argument, "-o") == 0 || std::strcmp(argument, "--output") == 0) {
            if (i + 1 < argc) value = argv[++i];
        } else if (starts_with(argument, "--output=")) {
            option = "--output";
            value = argument + std::strlen("--output=");
        } else if (starts_with(argument, "-o")) {
            // The exact "-o" was matched above, so something follows here: "-oa.xml" names
            // "a.xml", and "-o=a.xml" names "=a.xml".
            option = "-o";
            value = argument + 2;
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", text.name, argument);
            return usage_error(text);
        }
        // Catches both a last "-o" with nothing after it and an empty value such as "--output=".
        if (value == nullptr || value[0] == 0) {
            std::fprintf(stderr, "%s: option '%s' needs a file name\n", text.name, option);
            return usage_error(text);
        }
        // A null output means that no name has been given yet, and it stays null for the caller if
        // none comes.
        if (options->output != nullptr) {
            std::fprintf(stderr, "%s: only one output file may be given\n", text.name);
            return usage_error(text);
        }
        options->output = value;
    }
    return CLI_RUN;
}

int32_t cli_utf8_character(const char* bytes) noexcept { return utf8_character_length(bytes); }

bool cli_is_utf8(const char* text) noexcept { return utf8_is_valid(text); }
