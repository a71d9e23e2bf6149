// The scripts that the hand-over runs, check and patch: only files that this run decrypted.
// A script that is missing, plain text, under another key, or a link to anything this run did
// not decrypt would otherwise run as root.
#pragma once

#include <sys/types.h>

#include "base/package_layout.h"
#include "decrypt/decrypt_file.h"

struct handover_script {
  const char* path;
  bool known;  // the status read before the walk found a file
  dev_t device;
  ino_t inode;
  bool decrypted;
};

// The run's record of both scripts: one identity each, nothing that grows with the package.
struct handover_scripts {
  handover_script each[2] = {
      {handover_check_path, false, 0, 0, false},
      {handover_patch_path, false, 0, 0, false},
  };
};

// Before the walk: which file each script names now, followed through its links with a status
// read only (never opened).
void expect_handover_scripts(handover_scripts* scripts);
// A file that this run decrypted.
void note_handover_script(handover_scripts* scripts, const decrypted_file& file);
// Before the hand-over: each script must still name a regular file that this run decrypted.
// Returns 0, or -1 after one "Hand-over refused: PATH (reason)" line per script.
int check_handover_scripts(const handover_scripts& scripts);
