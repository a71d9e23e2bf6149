/*
 * Reduces a file's status to the few fields that tell one state of it from another, and compares
 * two such records.
 */
#include "seal/io/file_ledger.h"

bool same_identity(const file_identity& a, const file_identity& b) {
  // A rewrite in place to the same size shows only in the change time.
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.change_time.tv_sec == b.change_time.tv_sec &&
         a.change_time.tv_nsec == b.change_time.tv_nsec;
}

bool identity_of(const std::string& path, file_identity* out) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return false;
  *out = identity_in(status);
  return true;
}

file_identity identity_in(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_ctim};
}
