// fw-seal pubkey: the public key of a signing key on a token, as a NAME.pub.
#pragma once

#include "seal/commands/command.h"

extern const command_entry pubkey_command;
