// The scripts that the hand-over runs, check and patch: only files that this run decrypted.
// A script that is missing, plain text, under another key, or a link to anything this run did
// not decrypt would otherwise run as root.
#pragma once

#include "decrypt/decrypt_file.h"

// Before the walk: which file each script names now, followed through its links with a status
// read only (never opened). One identity per script; nothing grows with the package.
void expect_handover_scripts();
// A file that this run decrypted.
void note_handover_script(const decrypted_file& file);
// Before the hand-over: each script must still name a regular file that this run decrypted.
// Returns 0, or -1 after one "Hand-over refused: PATH (reason)" line per script.
int check_handover_scripts();
