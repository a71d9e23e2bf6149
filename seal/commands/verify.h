// fw-seal verify: a sealed package judged as a device would judge it, nothing written.
#pragma once

#include "seal/commands/command.h"

extern const command_entry verify_command;
