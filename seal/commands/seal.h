// fw-seal seal: a plain package sealed into a new directory, or in place.
#pragma once

#include "seal/commands/command.h"

extern const command_entry seal_command;
