// fw-seal inspect: what a sealed package says about itself.
#pragma once

#include "seal/commands/command.h"

extern const command_entry inspect_command;
