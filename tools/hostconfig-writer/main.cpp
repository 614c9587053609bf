/*
 * Handles the command line, then starts the program, fills the global host record and writes it,
 * in that order.
 */
#include "tools/common/cli.h"
#include "tools/common/writer.h"
#include "tools/hostconfig-writer/host_config.h"

namespace {

constexpr CliText COMMAND_LINE{
    "hostconfig-writer",
    "Writes the default virtual host of the Varoka web server as XML: HTTP and\n"
    "HTTPS ports and bindings, certificate and key files, cache, log files and\n"
    "memory limits.\n",
    "../cfg/hosts/default_host.xml",
};

}  // namespace

int main(int argc, char** argv) {
    WriterOptions options;
    // A status other than CLI_RUN becomes the exit code before any configuration work begins.
    if (const int32_t status = cli_handle(argc, argv, COMMAND_LINE, &options); status != CLI_RUN)
        return status;
    writer_set_options(COMMAND_LINE.name, options);
    program_start(hostconfig::start);
    hostconfig::fill_host_config();
    // Does not return, so main needs no return statement after it.
    hostconfig::write_host_config();
}
