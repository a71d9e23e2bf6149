// fw-seal keygen: a new key file, or a new signing key pair.
#pragma once

#include "seal/commands/command.h"

extern const command_entry keygen_command;
