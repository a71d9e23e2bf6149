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
// The last commit whose device build knew a key by the encoding its key file held it in.
const char encoding_id_commit[] = "403916ef5eb4dd642b824f2c644d4c369f7dee87";

std::string signing_key() {
  return binary_dir() + "/test-signing/signing.key";
}

// Whether the repository's history holds `commit`; why not in `reason`.
bool history_holds(const char* commit, std::string* reason) {
  if (run_process({"git", "-C", source_dir(), "cat-file", "-e", std::string(commit) + "^{commit}"})
          .status == 0) {
    return true;
  }
  *reason = std::string("the repository's history (commit ") + commit + ") is not here";
  return false;
}

// The signed fw-unseal of `commit`, built in `work` to trust `public_key`; "" after a failure.
std::string build_earlier_device(const char* commit, const temp_dir& work,
                                 const std::string& public_key) {
  make_dirs(work / "source");
  process_result unpacked =
      run_process({"sh", "-c",
                   "git -C " + shell_quote(source_dir()) + " archive " + commit + " | tar -x -C " +
                       shell_quote(work / "source")});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  process_result configured = run_process(
      {"cmake", "-S", work / "source", "-B", work / "build", "-DUNSEAL_TESTS=OFF",
       "-DUNSEAL_HOST_TOOLS=OFF", "-DUNSEAL_BENCH=OFF", "-DUNSEAL_SIGNED_VARIANT=OFF",
       "-DUNSEAL_KEY_FILE=" + build_key_file(), "-DUNSEAL_SIGNING_PUBLIC_KEY=" + public_key});
  EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
  process_result built =
      run_process({"cmake", "--build", work / "build", "--target", "fw-unseal", "-j2"});
  EXPECT_EQ(built.status, 0) << built.out << built.err;
  bool made = unpacked.status == 0 && configured.status == 0 && built.status == 0;
  return made ? work / "build/fw-unseal" : "";
}

TEST(EarlierDevice, TakesOneSignatureAndRefusesTwo) {
  SKIP_WITHOUT_SANDBOX();
  if (std::string(UNSEAL_TEST_EMULATOR).size() > 0)
    GTEST_SKIP() << "the earlier device is built for the host";
  std::string reason;
  if (!history_holds(earlier_commit, &reason))
    GTEST_SKIP() << reason;
  temp_dir work;
  std::string earlier_device = build_earlier_device(earlier_commit, work, signing_key() + ".pub");
  ASSERT_FALSE(earlier_device.empty());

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

// A device built earlier from a key file that holds the point compressed knows the key by the
// ID of that encoding, which fw-seal no longer writes: it refuses a package signed today, and
// verify --device says so, judging by the IDs the device's note records; a signature filed under
// the earlier ID, as fw-seal wrote it then, it takes, and verify with it.
TEST(EarlierDevice, KnowsACompressedKeyByTheIdOfItsEncoding) {
  SKIP_WITHOUT_SANDBOX();
  if (std::string(UNSEAL_TEST_EMULATOR).size() > 0)
    GTEST_SKIP() << "the earlier device is built for the host";
  std::string reason;
  if (!history_holds(encoding_id_commit, &reason))
    GTEST_SKIP() << reason;
  temp_dir work;
  std::string compressed = work / "signing.compressed.pub";
  openssl_convert_point(signing_key() + ".pub", "compressed", compressed);
  std::string earlier_device = build_earlier_device(encoding_id_commit, work, compressed);
  ASSERT_FALSE(earlier_device.empty());
  std::string id = openssl_key_id(compressed);
  std::string earlier_id = openssl_encoding_id(compressed);
  ASSERT_NE(id, earlier_id);

  plain_tree tree(work / "plain");
  tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
  tree.add_file("bin/tool", random_bytes(3000));
  tree.set_image(random_bytes(5000));
  std::string sealed = work / "sealed";
  process_result made =
      fw_seal(tree.seal_output({"--quiet", "--key", build_key_file(), "--image-trailer",
                                "0011223344556677", "--sign", signing_key()},
                               sealed));
  ASSERT_EQ(made.status, 0) << made.err;
  std::string signature_file = sealed + "/setup/.fw-signature";
  std::string today = evp_decrypt(build_key(), read_file(signature_file));
  std::string head = "fw-seal signature 2\nkey-id " + id + "\n";
  ASSERT_EQ(today.compare(0, head.size(), head), 0) << today;
  std::string then = "fw-seal signature 2\nkey-id " + earlier_id + "\n" + today.substr(head.size());
  const struct {
    const char* name;
    std::string text;
    std::string refusal;  // "" when handed over
  } cases[] = {
      {"signed today", today, "signed by the key " + id + ", which this device does not trust"},
      {"filed under the earlier ID", then, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(signature_file, openssl_encrypt(build_key(), c.text));
    sandbox_options sandbox;
    sandbox.package = sealed;
    sandbox.results = work / "results";
    process_result run = run_in_sandbox(sandbox, fw_unseal_command(earlier_device));
    bool taken = c.refusal.empty();
    EXPECT_EQ(run.status, taken ? 0 : 255) << run.out << run.err;
    EXPECT_EQ(path_exists(work / "results/ramdisk/check.ran"), taken) << run.out;
    if (!taken) {
      EXPECT_NE(run.out.find("Package not authentic: /mnt/ramdisk/setup/.fw-signature (" +
                             c.refusal + ")\n"),
                std::string::npos)
          << run.out;
    }
    process_result verified = fw_seal({"verify", "--quiet", "--key", build_key_file(), "--device",
                                       earlier_device, sealed + "/setup", sealed + "/flash.bin"});
    EXPECT_EQ(verified.status, taken ? 0 : 1) << verified.err;
    if (!taken) {
      EXPECT_NE(verified.err.find("signed by the key " + id + ", not by"), std::string::npos)
          << verified.err;
    }
  }
}

}  // namespace
