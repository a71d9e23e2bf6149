#include "driver/run_upgrade.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "decrypt/package_layout.h"
#include "tests/support/fault_seams.h"
#include "tests/support/test_support.h"

namespace {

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

}  // namespace
