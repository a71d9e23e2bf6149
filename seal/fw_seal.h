// fw-seal's command line, beside its main so that a test build can start it as well.
#pragma once

#include "seal/commands/command.h"

// Returns the exit status: 0 success, 1 refused or failed, 2 usage error.
int fw_seal_main(int argc, char** argv);

// The command of that name (keygen, seal, verify, sign, inspect), null for none: its table and
// help, for the tests that hold the two together.
const command_entry* find_command(const char* name);
// fw-seal's own help.
const char* fw_seal_tool_help();
