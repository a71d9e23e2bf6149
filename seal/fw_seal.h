// fw-seal's command line, beside its main so that a test build can start it as well.
#pragma once

#include <span>
#include "seal/commands/command.h"

// Returns the exit status: 0 success, 1 refused or failed, 2 usage error.
int fw_seal_main(int argc, char** argv);

// Every command, in the order fw-seal's help lists them: their tables, for the tests that hold
// the help, the manual and the README to them.
std::span<const command_entry* const> fw_seal_commands();
