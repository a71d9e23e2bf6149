#include "guard/guard.h"

#include <errno.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include "base/package_layout.h"

int guard_check() {
  struct statfs filesystem;
  if (statfs(ramdisk_path, &filesystem) != 0) {
    int err = errno;
    printf("Upgrade refused: %s is missing (%d:%s)\n", ramdisk_path, err, strerror(err));
    return -1;
  }
  // Decrypted files must never land on persistent storage.
  // The type is a signed word on 32-bit targets; the magic numbers are 32-bit patterns.
  const uint32_t type = static_cast<uint32_t>(filesystem.f_type);
  if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) {
    printf("Upgrade refused: %s is not a RAM disk (filesystem type 0x%lx)\n", ramdisk_path,
           static_cast<unsigned long>(type));
    return -1;
  }
  return 0;
}

void guard_lock_down() {
  const struct rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
    int err = errno;
    printf("Lock-down fail: core dumps (%d:%s)\n", err, strerror(err));
    exit(1);
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    int err = errno;
    printf("Lock-down fail: dumpable (%d:%s)\n", err, strerror(err));
    exit(1);
  }
}
