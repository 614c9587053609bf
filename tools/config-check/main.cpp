#include <cstdio>
#include <cstring>

#include "runtime/xml/document.h"
#include "tools/common/cli.h"
#include "tools/config-check/config_check.h"

namespace {

constexpr const char* HELP =
    "Usage: config-check [--] FILE...\n"
    "       config-check --help | --version\n"
    "\n"
    "Reads Varoka configuration files back the way the writers wrote them and\n"
    "reports every problem. The kind of each FILE is its root element:\n"
    "  <map>     the HTTP status codes (default_http_status_codes.xml)\n"
    "  <server>  the server configuration (default_http_config.xml)\n"
    "  <host>    a virtual host (hosts/default_host.xml)\n"
    "A file that declares encoding=\"UTF-16\" over ASCII bytes, as the writers\n"
    "write it, is read as UTF-8; a byte-order mark decides otherwise.\n"
    "\n"
    "One line per problem on standard output, the form compilers use:\n"
    "  FILE:LINE:COLUMN: error: MESSAGE\n"
    "  FILE:LINE:COLUMN: warning: MESSAGE\n"
    "(FILE: error: MESSAGE when the file cannot be read at all, or for a problem\n"
    "with no place, such as memory that ran out). Errors: XML that\n"
    "does not parse, an unknown root or member element, a malformed number, a\n"
    "value out of its member's range, a member or map key given twice, text where\n"
    "elements belong. Warnings: a member left out, which keeps its default.\n"
    "Messages name the element's path, e.g. host/http/port. Good files print\n"
    "nothing.\n"
    "\n"
    "Exit status:\n"
    "  0  every file loaded without error (warnings allowed)\n"
    "  1  some file has an error or could not be read\n"
    "  2  usage error: no FILE, or an unknown option\n"
    "\n"
    "\"--\" ends the options: every argument after it is a FILE.\n";

int usage_error() {
    std::fputs("Usage: config-check FILE...\nTry 'config-check --help' for more information.\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // "--" ends the options: every argument after it names a file.
    int options_end = 1;
    while (options_end < argc && std::strcmp(argv[options_end], "--") != 0) ++options_end;
    for (int i = 1; i < options_end; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(HELP, stdout);
            return cli_finish_output("config-check");
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("config-check %s\n", cli_version);
            return cli_finish_output("config-check");
        }
    }
    for (int i = 1; i < options_end; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != 0) {
            std::fprintf(stderr, "config-check: unknown option '%s'\n", argv[i]);
            return usage_error();
        }
    }
    const int files = argc - 1 - (options_end < argc ? 1 : 0);
    if (files == 0) {
        std::fputs("config-check: no file given\n", stderr);
        return usage_error();
    }
    config_start();
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (i != options_end && !config_check_file(argv[i], 0, stdout)) status = 1;
    xml_free_all();
    return cli_finish_output("config-check") != 0 ? 1 : status;
}
