/*
 * Turns the command line into options, then creates, fills and writes the status-code table, in
 * that order. When cli_handle answers anything but CLI_RUN, its status ends the program before a
 * map exists.
 */
#include "tools/common/cli.h"
#include "tools/common/writer.h"
#include "tools/statuscodes-writer/status_table.h"

namespace {

constexpr CliText COMMAND_LINE{
    "statuscodes-writer",
    "Writes the default HTTP status codes of the Varoka web server as XML: the\n"
    "codes 400, 403, 404, 303, 200, 500, 501, 502 and 503, each with its file,\n"
    "header and message texts.\n",
    "../cfg/default_http_status_codes.xml",
};

}  // namespace

int main(int argc, char** argv) {
    WriterOptions options;
    if (const int32_t status = cli_handle(argc, argv, COMMAND_LINE, &options); status != CLI_RUN)
        return status;
    writer_set_options(COMMAND_LINE.name, options);
    program_start(statuscodes::start);
    statuscodes::fill_status_codes();
    // Does not return, so no statement follows it.
    statuscodes::write_status_codes();
}
