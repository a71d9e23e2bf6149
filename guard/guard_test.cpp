/*
 * Runs guard_check against real mounts at the RAM disk's path, and guard_lock_down in a child
 * process that reports through its exit status.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/package_layout.h"
#include "tests/support/test_support.h"

namespace {

std::string check_capturing(int* result) {
  captured run = capture_output([] { return guard_check(); });
  *result = run.result;
  return run.out;
}

// The sandbox gives this test a private /mnt, so it may mount and unmount the RAM disk.
TEST(SandboxedGuard, CheckPassesOnlyOnARamDisk) {
  SKIP_OUTSIDE_SANDBOX();
  // guard_check returns 0 or -1, so -2 cannot be mistaken for its answer.
  int result = -2;
  EXPECT_EQ(check_capturing(&result), "");
  EXPECT_EQ(result, 0);

  // The bind mount shows the temporary directory's own filesystem at ramdisk_path, so that
  // directory must not itself be on tmpfs or ramfs.
  temp_dir disk;
  ASSERT_EQ(mount(disk.path.c_str(), ramdisk_path, nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(check_capturing(&result).rfind("Upgrade refused: /mnt/ramdisk is not a RAM disk", 0),
            0u);
  EXPECT_EQ(result, -1);
  ASSERT_EQ(umount(ramdisk_path), 0);

  ASSERT_EQ(mount("ramfs", ramdisk_path, "ramfs", 0, nullptr), 0);
  EXPECT_EQ(check_capturing(&result), "");
  EXPECT_EQ(result, 0);
  ASSERT_EQ(umount(ramdisk_path), 0);

  // A mount point cannot be removed, so the tmpfs that the mounts above only covered has to go
  // before rmdir.
  ASSERT_EQ(umount(ramdisk_path), 0);  // the sandbox's own tmpfs
  ASSERT_EQ(rmdir(ramdisk_path), 0);
  EXPECT_EQ(check_capturing(&result),
            "Upgrade refused: /mnt/ramdisk is missing (2:No such file or directory)\n");
  EXPECT_EQ(result, -1);
}

TEST(Guard, LockDownForbidsCoreDumpsAndAttaching) {
  // The lock-down lasts for the life of a process, so a child takes it and the test runner stays
  // as it was.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    guard_lock_down();
    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    bool locked = prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    // _exit keeps the child from running the test runner's exit handlers or flushing its copied
    // output buffers.
    _exit(locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
