// Signed packages on the sandboxed device: the build with a signing key hands over only to a
// package exactly as the release team signed it; the build without one is unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

const std::string ramdisk = "/mnt/ramdisk/";

std::string signing_key() {
  return binary_dir() + "/test-signing/signing.key";
}

std::string fw_unseal_signed() {
  return binary_dir() + "/fw-unseal-signed";
}

// A plain package whose check script leaves a mark, sealed with fw-seal (signed unless told
// otherwise) under the build's key.
struct signed_package {
  temp_dir work;
  std::string plain = work / "plain";
  std::string sealed = work / "sealed";
  std::string results = work / "results";
  std::string check_script =
      "#!/bin/sh\n#" + std::string(53, 'A') + "\n: >/mnt/ramdisk/check.ran\necho check ok\n";

  explicit signed_package(const std::vector<std::string>& seal_options = {"--sign",
                                                                          signing_key()}) {
    make_dirs(plain + "/setup/bin");
    write_file(plain + "/setup/check", check_script, 0755);
    write_file(plain + "/setup/patch", "#!/bin/sh\n: >/mnt/ramdisk/patch.ran\n", 0755);
    write_file(plain + "/setup/bin/tool", random_bytes(5000));
    write_file(plain + "/setup/bin/other", random_bytes(5000));
    write_file(plain + "/setup/install", "control file\n");
    write_file(plain + "/flash.bin", random_bytes(70000));
    std::vector<std::string> argv = {
        fw_seal_path(),     "seal",     "--quiet", "--key", build_key_file(), "--image-trailer",
        "0011223344556677", "--output", sealed};
    argv.insert(argv.end(), seal_options.begin(), seal_options.end());
    argv.insert(argv.end(), {plain + "/setup", plain + "/flash.bin"});
    process_result result = run_process(argv);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  process_result run(const std::string& binary, const std::vector<std::string>& args = {}) {
    sandbox_options options;
    options.package = sealed;
    options.results = results;
    std::vector<std::string> command = fw_unseal_command(binary);
    command.insert(command.end(), args.begin(), args.end());
    return run_in_sandbox(options, command);
  }
  bool handed_over() const { return path_exists(results + "/ramdisk/check.ran"); }
};

class SignedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (!path_exists(fw_unseal_signed()))
      GTEST_SKIP() << "this build makes no fw-unseal-signed";
  }
};

TEST_F(SignedPackage, ASignedPackageIsHandedOverByBothBuilds) {
  for (const std::string& binary : {fw_unseal_signed(), fw_unseal_path()}) {
    SCOPED_TRACE(binary);
    signed_package package;
    process_result run = package.run(binary);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(package.handed_over());
    EXPECT_TRUE(path_exists(package.results + "/ramdisk/patch.ran"));
    EXPECT_EQ(run.out.find("Package not authentic"), std::string::npos) << run.out;
    EXPECT_TRUE(read_file(package.results + "/ramdisk/setup/bin/tool") ==
                read_file(package.plain + "/setup/bin/tool"));
  }
}

// CBC is malleable: flipping bits of one ciphertext block writes 16 chosen bytes into the
// next plaintext block, with no key. Here a comment line of check becomes a command.
TEST_F(SignedPackage, AFlippedBlockRunsAsRootOnlyWithoutTheSigningKey) {
  const std::string command = "\n:>/mnt/ramdisk/";  // followed by "AAAA...": a file name
  for (bool signed_build : {false, true}) {
    SCOPED_TRACE(signed_build ? "signed build" : "plain build");
    signed_package package;
    std::string path = package.sealed + "/setup/check";
    std::string sealed = read_file(path);
    // Plaintext block 2 (bytes 32 to 47) is all 'A'; its chaining value is ciphertext block 1.
    for (size_t i = 0; i < 16; ++i) {
      sealed[16 + i] =
          static_cast<char>(sealed[16 + i] ^ package.check_script[32 + i] ^ command[i]);
    }
    write_file(path, sealed, 0755);
    process_result run = package.run(signed_build ? fw_unseal_signed() : fw_unseal_path());
    bool injected = path_exists(package.results + "/ramdisk/" + std::string(16, 'A'));
    if (signed_build) {
      EXPECT_EQ(run.status, 255) << run.out << run.err;
      EXPECT_FALSE(injected) << "the injected command ran";
      EXPECT_FALSE(package.handed_over());
      EXPECT_NE(run.out.find("Package not authentic: " + ramdisk +
                             "setup/check (content differs from the manifest)\n"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_TRUE(injected) << "the attack did not work, so this test shows nothing\n" << run.out;
    }
  }
}

TEST_F(SignedPackage, EveryTamperedPackageIsRefusedAndNamed) {
  temp_dir keys;
  ASSERT_EQ(run_process({fw_seal_path(), "keygen", "--signing", "-o", keys / "other"}).status, 0);
  key_pair aes = build_key();
  struct refused_case {
    const char* name;
    std::vector<std::string> seal_options;
    void (*tamper)(signed_package&, const key_pair&);
    std::string line;  // expected on standard output, with the path
    std::vector<std::string> args = {};
  } cases[] = {
      {"unsigned", {}, nullptr, "setup/.fw-signature (missing or not a regular file)"},
      {"signed by another key",
       {"--sign", keys / "other"},
       nullptr,
       "setup/.fw-signature (the signature does not match the manifest under the built-in key)"},
      {"a file added",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair& k) {
         write_file(p.sealed + "/setup/bin/added", evp_encrypt(k, "new\n"));
       },
       "setup/bin/added (not in the manifest)"},
      {"a file removed",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair&) { unlink((p.sealed + "/setup/bin/tool").c_str()); },
       "setup/bin/tool (missing)"},
      {"a file truncated",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair& k) {
         std::string plain = evp_decrypt(k, read_file(p.sealed + "/setup/bin/tool"));
         write_file(p.sealed + "/setup/bin/tool", evp_encrypt(k, plain.substr(0, 4000)));
       },
       "setup/bin/tool (content differs from the manifest)"},
      {"two files swapped",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair&) {
         std::string tool = read_file(p.sealed + "/setup/bin/tool");
         write_file(p.sealed + "/setup/bin/tool", read_file(p.sealed + "/setup/bin/other"));
         write_file(p.sealed + "/setup/bin/other", tool);
       },
       "setup/bin/other (content differs from the manifest)"},
      {"the image's trailer flag changed",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair& k) {
         std::string path = p.sealed + "/setup/.fw-manifest";
         std::string text = evp_decrypt(k, read_file(path));
         text.replace(text.find("image-trailer yes"), 17, "image-trailer no ");
         write_file(path, evp_encrypt(k, text));
       },
       "setup/.fw-signature (the signature does not match the manifest under the built-in key)"},
      {"the manifest edited",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair& k) {
         std::string path = p.sealed + "/setup/.fw-manifest";
         std::string text = evp_decrypt(k, read_file(path));
         text[text.rfind("  setup/bin/tool") - 1] ^= 1;
         write_file(path, evp_encrypt(k, text));
       },
       "setup/.fw-signature (the signature does not match the manifest under the built-in key)"},
      {"the image replaced, with -d",
       {"--sign", signing_key()},
       [](signed_package& p, const key_pair& k) {
         write_file(p.sealed + "/flash.bin", evp_encrypt(k, "another image") + "TRAILER!");
       },
       "flash.bin (content differs from the manifest)",
       {"-d"}},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    signed_package package(c.seal_options);
    if (c.tamper != nullptr)
      c.tamper(package, aes);
    process_result run = package.run(fw_unseal_signed(), c.args);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_FALSE(package.handed_over());
    EXPECT_NE(run.out.find("Package not authentic: " + ramdisk + c.line + "\n"), std::string::npos)
        << run.out;
  }
}

}  // namespace
