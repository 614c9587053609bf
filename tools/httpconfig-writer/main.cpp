#include "tools/httpconfig-writer/server_config.h"

int main() {
    program_start(httpconfig::start);
    httpconfig::fill_server_config();
    httpconfig::write_server_config();
}
