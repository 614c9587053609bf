#include "tools/statuscodes-writer/status_table.h"

int main() {
    program_start(statuscodes::start);
    statuscodes::fill_status_codes();
    statuscodes::write_status_codes();
}
