// The check of a signed package's tree: every entry the walk and the image meet is compared
// with the signed manifest (signed_manifest.h) and tallied, and after them the tally must be
// complete. A build without a signing key gets the inline stand-ins below.
#pragma once

#include <sys/stat.h>

#include "decrypt/decrypt_file.h"
#include "decrypt/signed_manifest.h"

#if UNSEAL_SIGNED

// Every decryption hands its record here, a failed one null, to be compared with its manifest
// entry. Returns the entry the file met, -1 for none.
long check_decrypted_file(signed_package* package, const char* path, const decrypted_file* file);
// A package sealed without an image must have none.
void check_image_absent(signed_package* package);
// The walk shows every entry it does not decrypt: each directory it enters, the root and the
// control directories too (check_directory), and, as it stands, every other entry it leaves
// alone: control files, links, special files and what lies below a control directory.
void check_directory(signed_package* package, const char* path, const struct stat& status);
void check_kept_entry(signed_package* package, int dir_fd, const char* name, const char* path,
                      const struct stat& status, bool control);
// An entry of the directory `path` whose own path would not fit, which the walk cannot even
// look at: a signed package holds none.
void check_too_long_entry(signed_package* package, const char* path, const char* name);
// The other names of a hard-linked file, which is decrypted once: the entry its first name met.
void check_other_name(signed_package* package, const char* path, long first_entry,
                      const struct stat& status);
// After the walk and the image: every entry met, nothing else found, the scripts regular
// files of the manifest. Returns 0, or -1 after one line per reason.
int finish_authenticity_check(signed_package* package);

#else

inline long check_decrypted_file(signed_package*, const char*, const decrypted_file*) {
  return -1;
}
inline void check_image_absent(signed_package*) {}
inline void check_directory(signed_package*, const char*, const struct stat&) {}
inline void check_kept_entry(signed_package*, int, const char*, const char*, const struct stat&,
                             bool) {}
inline void check_too_long_entry(signed_package*, const char*, const char*) {}
inline void check_other_name(signed_package*, const char*, long, const struct stat&) {}
inline int finish_authenticity_check(signed_package*) {
  return 0;
}

#endif
