// Depth-first walk over a setup tree that decrypts every payload file in place.
#pragma once

#include "manifest/entry_rule.h"

struct unseal_run;

// Walks the tree on the root's own filesystem, under the key and IV of the slots. Returns -1
// when the directory cannot be opened, else 0 whatever became of its entries.
int decrypt_tree(const char* path);

// The device's walk: the root must be a directory itself, not a link, on the run's RAM disk,
// else one line says why and nothing is touched (-1). No directory or file of another
// filesystem is entered or decrypted, and no link is followed on the way down. What the walk
// learns (hard links, the hand-over scripts it decrypted) stays in the run.
int decrypt_tree_on(const char* path, unseal_run* run);
