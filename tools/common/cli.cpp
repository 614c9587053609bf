#include "tools/common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef VAROKA_VERSION
#error "the build defines VAROKA_VERSION from the project version"
#endif

const char* const cli_version = VAROKA_VERSION;

namespace {

void print_usage(std::FILE* stream, const CliText& text) noexcept {
    std::fprintf(stream, "Usage: %s [--help | --version]\n", text.name);
}

void print_help(const CliText& text) noexcept {
    print_usage(stdout, text);
    std::printf("\n%s\n", text.summary);
    std::printf(
        "Output file, relative to the working directory:\n"
        "  %s\n"
        "An existing file is replaced only once the new one is complete; a missing\n"
        "directory is not created. The file declares encoding=\"UTF-16\" and holds\n"
        "UTF-8 bytes. One line goes to standard output before the work and, when\n"
        "the file was written, one after it.\n"
        "\n"
        "Options:\n"
        "  --help     print this text and exit\n"
        "  --version  print the version and exit\n"
        "\n"
        "Exit status:\n"
        "  0  the file was written\n"
        "  1  the file could not be written; the reason is on standard error\n"
        "  2  usage error; nothing is written\n",
        text.output);
}

}  // namespace

int32_t cli_finish_output(const char* name) noexcept {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", name, std::strerror(error));
    return 1;
}

int32_t cli_handle(int argc, char** argv, const CliText& text) noexcept {
    if (argc <= 1) return CLI_RUN;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(text);
        return cli_finish_output(text.name);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", text.name, cli_version);
        return cli_finish_output(text.name);
    }
    if (argc == 2)
        std::fprintf(stderr, "%s: unknown argument '%s'\n", text.name, argv[1]);
    else
        std::fprintf(stderr, "%s: takes at most one argument\n", text.name);
    print_usage(stderr, text);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", text.name);
    return 2;
}
