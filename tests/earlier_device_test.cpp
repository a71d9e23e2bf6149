// A signed device built before packages could carry several signatures reads one signature
// only. Built here from the repository's history, it takes a package with one signature that
// today's fw-seal writes, and refuses one with two, as it always refused what it cannot read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// The last commit whose device reads the signature file of one signature alone.
const char earlier_commit[] = "61c2146031404c04d050f8243f2158ad131018da";

std::string signing_key() {
  return binary_dir() + "/test-signing/signing.key";
}

TEST(EarlierDevice, TakesOneSignatureAndRefusesTwo) {
  SKIP_WITHOUT_SANDBOX();
  if (std::string(UNSEAL_TEST_EMULATOR).size() > 0)
    GTEST_SKIP() << "the earlier device is built for the host";
  if (run_process(
          {"git", "-C", source_dir(), "cat-file", "-e", std::string(earlier_commit) + "^{commit}"})
          .status != 0) {
    GTEST_SKIP() << "the repository's history (commit " << earlier_commit << ") is not here";
  }
  temp_dir work;
  make_dirs(work / "source");
  process_result unpacked =
      run_process({"sh", "-c",
                   "git -C " + shell_quote(source_dir()) + " archive " + earlier_commit +
                       " | tar -x -C " + shell_quote(work / "source")});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  process_result configured =
      run_process({"cmake", "-S", work / "source", "-B", work / "build", "-DUNSEAL_TESTS=OFF",
                   "-DUNSEAL_HOST_TOOLS=OFF", "-DUNSEAL_BENCH=OFF", "-DUNSEAL_SIGNED_VARIANT=OFF",
                   "-DUNSEAL_KEY_FILE=" + build_key_file(),
                   "-DUNSEAL_SIGNING_PUBLIC_KEY=" + signing_key() + ".pub"});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  process_result built =
      run_process({"cmake", "--build", work / "build", "--target", "fw-unseal", "-j2"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::string earlier_device = work / "build/fw-unseal";

  const struct {
    const char* name;
    std::vector<std::string> signers;
    std::string refusal;  // "" when handed over
  } cases[] = {
      {"one signature", {signing_key()}, ""},
      {"two signatures",
       {signing_key(), binary_dir() + "/test-signing/second.key"},
       "Package not authentic: /mnt/ramdisk/setup/.fw-signature (not a signature of this "
       "format)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir package;
    plain_tree tree(package / "plain");
    tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
    tree.add_file("bin/tool", random_bytes(3000));
    tree.set_image(random_bytes(5000));
    std::vector<std::string> options = {"--quiet", "--key", build_key_file(), "--image-trailer",
                                        "0011223344556677"};
    for (const std::string& key : c.signers)
      options.insert(options.end(), {"--sign", key});
    process_result sealed = fw_seal(tree.seal_output(options, package / "sealed"));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    sandbox_options sandbox;
    sandbox.package = package / "sealed";
    sandbox.results = package / "results";
    process_result run = run_in_sandbox(sandbox, fw_unseal_command(earlier_device));
    bool taken = c.refusal.empty();
    EXPECT_EQ(run.status, taken ? 0 : 255) << run.out << run.err;
    EXPECT_EQ(path_exists(package / "results/ramdisk/check.ran"), taken) << run.out;
    if (!taken) {
      EXPECT_NE(run.out.find(c.refusal), std::string::npos) << run.out;
    }
  }
}

}  // namespace
