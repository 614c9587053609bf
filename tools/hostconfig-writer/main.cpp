#include "tools/hostconfig-writer/host_config.h"

int main() {
    program_start(hostconfig::start);
    hostconfig::fill_host_config();
    hostconfig::write_host_config();
}
