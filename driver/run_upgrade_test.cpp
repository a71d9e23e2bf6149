#include "driver/run_upgrade.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/package_layout.h"
#include "decrypt/key_material.h"
#include "tests/support/fault_seams.h"
#include "tests/support/test_support.h"

namespace {

// run_upgrade never releases the key material; a test that runs it twice does.
void release_key_material() {
  free(key_slot);
  free(iv_slot);
  key_slot = nullptr;
  iv_slot = nullptr;
}

// run_upgrade itself, inside the sandboxed device: when the key material cannot be built the
// run ends with -1 before any file is touched.
TEST(SandboxedRunUpgrade, KeyMaterialFailureTouchesNothing) {
  SKIP_OUTSIDE_SANDBOX();
  make_dirs(setup_root_path);
  std::string payload = evp_encrypt(build_key(), "payload");
  std::string image = evp_encrypt(build_key(), "image") + "trailer!";
  write_file(std::string(setup_root_path) + "/payload", payload);
  write_file(package_image_path, image);
  for (int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    char program[] = "fw-unseal";
    char* argv[] = {program, nullptr};
    testing::internal::CaptureStdout();
    inject_fault(fault_call::calloc_call, failing_call, ENOMEM);
    int result = run_upgrade(1, argv);
    clear_faults();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(read_file(std::string(setup_root_path) + "/payload") == payload);
    EXPECT_TRUE(read_file(package_image_path) == image);
  }
}

// A hand-over that fails is reported and is no success; with -d execl is never called.
TEST(SandboxedRunUpgrade, FailedExecIsAnError) {
  SKIP_OUTSIDE_SANDBOX();
  remove_tree(setup_root_path);
  unlink(package_image_path);
  make_dirs(setup_root_path);
  char program[] = "fw-unseal";
  char dash_d[] = "-d";
  char* plain_argv[] = {program, nullptr};
  char* dash_d_argv[] = {program, dash_d, nullptr};
  struct exec_case {
    int argc;
    char** argv;
    int result;
    std::string out;
  } cases[] = {
      {1, plain_argv, -1, "Exec fail /bin/sh (8:Exec format error)\n"},
      {2, dash_d_argv, 0, ""},
  };
  for (const exec_case& c : cases) {
    SCOPED_TRACE(c.argc);
    // Scripts that this run decrypts, so the hand-over is tried.
    write_file(std::string(setup_root_path) + "/check", evp_encrypt(build_key(), "exit 0\n"));
    write_file(std::string(setup_root_path) + "/patch", evp_encrypt(build_key(), "exit 0\n"));
    int execs = fault_call_count(fault_call::execl_call);
    inject_fault(fault_call::execl_call, 1, ENOEXEC);
    testing::internal::CaptureStdout();
    int result = run_upgrade(c.argc, c.argv);
    std::string out = testing::internal::GetCapturedStdout();
    release_key_material();
    EXPECT_EQ(fault_call_count(fault_call::execl_call) - execs, c.argc == 1 ? 1 : 0);
    clear_faults();
    EXPECT_EQ(result, c.result);
    // The image is missing; its report comes first.
    std::string image_report =
        "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\n";
    EXPECT_EQ(out, image_report + c.out);
  }
}

// run_upgrade notes the image it decrypted as the walk notes the tree's files: a script that
// links to the decrypted image may be handed over, one that links to an image left as it was
// may not (with -d the refusal is written all the same).
TEST(SandboxedRunUpgrade, AScriptLinkedToTheImageIsTakenOnlyWhenTheImageWasDecrypted) {
  SKIP_OUTSIDE_SANDBOX();
  const std::string check = handover_check_path;
  const std::string patch = handover_patch_path;
  struct image_case {
    const char* name;
    std::string image;
    std::string out;
  } cases[] = {
      {"decrypted", evp_encrypt(build_key(), "#!/bin/sh\nexit 0\n") + "trailer!", ""},
      {"left as it was", "#!/bin/sh\nexit 0\n",
       "Decrypt fail /mnt/ramdisk/flash.bin (length is not a positive multiple of 16)\n"
       "Hand-over refused: " +
           check + " (a symbolic link to something that was not decrypted)\n"},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(setup_root_path);
    make_dirs(setup_root_path);
    // The image keeps its trailer: the device has no package verifier here.
    unlink(verifier_path().c_str());
    write_file(package_image_path, c.image);
    ASSERT_EQ(symlink(package_image_path, check.c_str()), 0);
    write_file(patch, evp_encrypt(build_key(), "exit 0\n"));
    char program[] = "fw-unseal";
    char dash_d[] = "-d";
    char* argv[] = {program, dash_d, nullptr};
    testing::internal::CaptureStdout();
    int result = run_upgrade(2, argv);
    std::string out = testing::internal::GetCapturedStdout();
    release_key_material();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, c.out);
  }
  remove_tree(setup_root_path);
  unlink(package_image_path);
}

}  // namespace
