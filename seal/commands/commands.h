// fw-seal's commands, each defined in a file of its own name.
#pragma once

#include "seal/commands/command.h"

// A new key file, or a new signing key pair.
extern const command_entry keygen_command;
// A plain package sealed into a new directory, into a release archive, or in place.
extern const command_entry seal_command;
// A sealed package judged as a device would judge it, nothing written.
extern const command_entry verify_command;
// Signs, or signs again, a package sealed already.
extern const command_entry sign_command;
// What a sealed package says about itself, or a device build of fw-unseal.
extern const command_entry inspect_command;
// The public key of a signing key on a token, as a NAME.pub.
extern const command_entry pubkey_command;
// A sealed package, judged as verify judges it, written as one release archive.
extern const command_entry pack_command;
