// fw-seal sign: signs, or signs again, a package sealed already.
#pragma once

#include "seal/commands/command.h"

extern const command_entry sign_command;
