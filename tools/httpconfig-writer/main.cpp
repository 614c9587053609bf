/*
 * Handles the command line, then starts the program, fills the server-wide configuration and
 * writes it, in that order.
 */
#include "tools/common/cli.h"
#include "tools/common/writer.h"
#include "tools/httpconfig-writer/server_config.h"

namespace {

constexpr CliText COMMAND_LINE{
    "httpconfig-writer",
    "Writes the default server-wide configuration of the Varoka web server as\n"
    "XML: version and identification, the configuration files (status codes,\n"
    "hosts directory), log and memory settings.\n",
    "../cfg/default_http_config.xml",
};

}  // namespace

int main(int argc, char** argv) {
    WriterOptions options;
    // `status` lives only within this condition; when it is CLI_RUN, the parsed options go on to
    // the writer.
    if (const int32_t status = cli_handle(argc, argv, COMMAND_LINE, &options); status != CLI_RUN)
        return status;
    writer_set_options(COMMAND_LINE.name, options);
    program_start(httpconfig::start);
    // Has to precede the write below, which takes no arguments.
    httpconfig::fill_server_config();
    httpconfig::write_server_config();
}
