// fw-seal pack: a sealed package, judged as verify judges it, written as one release archive.
#pragma once

#include "seal/commands/command.h"

extern const command_entry pack_command;
