/*
 * Passes the command line to run and returns its exit status.
 */
#include "tools/varoka-config/config_edit.h"

int main(int argc, char** argv) { return varoka_config::run(argc, argv); }
