// fw-seal's command line, beside its main so that a test build can start it as well.
#pragma once

// Returns the exit status: 0 success, 1 refused or failed, 2 usage error.
int fw_seal_main(int argc, char** argv);

struct option;
// A command's long options (keygen, seal, verify, sign, inspect; the table ends in a null
// name) and its help, for the test that holds the two together.
const struct option* fw_seal_options(const char* command);
const char* fw_seal_help(const char* command);
