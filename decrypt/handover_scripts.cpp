/*
 * Holds each script to the device and inode its path leads to before the walk, so that a path
 * pointed elsewhere later is refused. The order of calls matters: expect_handover_scripts fills
 * the record, note_handover_script marks its entries as files are decrypted, and
 * check_handover_scripts resolves each path afresh and compares it with the record.
 */
#include "decrypt/handover_scripts.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "base/shown_name.h"
#include "manifest/package_rules.h"

namespace {

// Why the script may not run, or null when it may.
const char* refusal(const handover_script& script) {
  handover_finding found;
  struct stat entry;
  if (lstat(script.path, &entry) != 0) {
    // An lstat that fails for another reason than ENOENT is passed on as unreadable, not as
    // missing.
    found.missing = errno == ENOENT;
    found.readable = false;
    return handover_refusal(found);
  }
  found.link = S_ISLNK(entry.st_mode);
  struct stat target;
  found.readable = stat(script.path, &target) == 0;
  found.regular = found.readable && S_ISREG(target.st_mode);
  // The very file the walk decrypted: the one the script named before the walk began.
  found.decrypted = found.regular && script.known && target.st_dev == script.device &&
                    target.st_ino == script.inode && script.decrypted;
  return handover_refusal(found);
}

}  // namespace

void expect_handover_scripts(handover_scripts* scripts) {
  for (handover_script& script : scripts->each) {
    struct stat target;
    script.known = stat(script.path, &target) == 0 && S_ISREG(target.st_mode);
    script.device = script.known ? target.st_dev : 0;
    script.inode = script.known ? target.st_ino : 0;
    script.decrypted = false;
  }
}

void note_handover_script(handover_scripts* scripts, const decrypted_file& file) {
  for (handover_script& script : scripts->each) {
    // No early exit: both paths may lead to one inode, and one decryption then marks both.
    if (script.known && file.device == script.device && file.inode == script.inode)
      script.decrypted = true;
  }
}

int check_handover_scripts(const handover_scripts& scripts) {
  int result = 0;
  for (const handover_script& script : scripts.each) {
    if (const char* reason = refusal(script)) {
      printf("Hand-over refused: %s (%s)\n", show_name(script.path), reason);
      result = -1;
    }
  }
  return result;
}
