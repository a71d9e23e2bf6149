// The ledger of the files a run wrote or read: what each file was when fw-seal let go of it, so
// that a judgment that follows takes its content from the ledger and catches a file another
// process changed or replaced since, without reading its content again.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>

// What a file was when fw-seal let go of it: a write, a change of its metadata or another file
// in its place gives another identity.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec change_time = {};
};
bool same_identity(const file_identity& a, const file_identity& b);
// The identity of the entry at `path` (not followed); false when it has none.
bool identity_of(const std::string& path, file_identity* out);
// The identity the status `status` gives.
file_identity identity_in(const struct stat& status);

// A file as the run wrote or read it, by its name in the manifest.
struct written_file {
  file_identity identity;
  int64_t plain_bytes = 0;
  std::string sha256_hex;  // of the plaintext
  std::string problem;     // why its content is not what it should be; "" when it is
};
using written_files = std::map<std::string, written_file>;
