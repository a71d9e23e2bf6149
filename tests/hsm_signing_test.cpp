// Signing with a key that never leaves a token: SoftHSM stands in for the release team's HSM.
// The test makes a fresh token of its own, generates the P-256 key inside it, builds a device
// that trusts the token's public key, signs a package through fw-seal's --sign-command and the
// openssl PKCS#11 engine, and runs it on that device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

const char softhsm_module[] = "/usr/lib/softhsm/libsofthsm2.so";

std::string engine_path() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so",
                           "/usr/lib/aarch64-linux-gnu/engines-3/pkcs11.so",
                           "/usr/lib/arm-linux-gnueabihf/engines-3/pkcs11.so"}) {
    if (path_exists(path))
      return path;
  }
  return "";
}

TEST(HsmSigning, APackageSignedInsideATokenIsTakenByADeviceThatTrustsIt) {
  SKIP_WITHOUT_SANDBOX();
  if (std::string(UNSEAL_TEST_EMULATOR).size() > 0)
    GTEST_SKIP() << "the device for the token's key is built for the host";
  if (!path_exists(softhsm_module) || engine_path().empty() ||
      run_process({"sh", "-c", "command -v softhsm2-util && command -v pkcs11-tool"}).status != 0)
    GTEST_SKIP() << "needs softhsm2, opensc and libengine-pkcs11-openssl";
  temp_dir work;
  make_dirs(work / "tokens");
  write_file(work / "softhsm2.conf",
             "directories.tokendir = " + work / "tokens" + "\nobjectstore.backend = file\n");
  process_options hsm;
  hsm.environment = {"SOFTHSM2_CONF=" + work / "softhsm2.conf"};
  auto run = [&](const std::vector<std::string>& argv) {
    process_result result = run_process(argv, hsm);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.out << result.err;
    return result;
  };
  run({"softhsm2-util", "--init-token", "--free", "--label", "fw", "--pin", "1234", "--so-pin",
       "5678"});
  run({"pkcs11-tool", "--module", softhsm_module, "--login", "--pin", "1234", "--keypairgen",
       "--key-type", "EC:prime256v1", "--id", "01", "--label", "release"});
  process_result objects = run({"pkcs11-tool", "--module", softhsm_module, "--login", "--pin",
                                "1234", "--list-objects", "--type", "privkey"});
  EXPECT_NE(objects.out.find("never extractable"), std::string::npos)
      << "the private key could leave the token\n"
      << objects.out;
  run({"pkcs11-tool", "--module", softhsm_module, "--read-object", "--type", "pubkey", "--id", "01",
       "-o", work / "release.der"});
  run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", work / "release.der", "-out",
       work / "release.pub"});
  ASSERT_TRUE(path_exists(work / "release.pub"));

  // A device that trusts the token's key and nothing else.
  std::string device = work / "device";
  process_result configured =
      run({"cmake", "-S", source_dir(), "-B", device, "-DUNSEAL_TESTS=OFF", "-DUNSEAL_BENCH=OFF",
           "-DUNSEAL_HOST_TOOLS=OFF", "-DUNSEAL_SIGNED_VARIANT=OFF",
           "-DUNSEAL_KEY_FILE=" + build_key_file(), "-DUNSEAL_VERIFIER_PATH=" + verifier_path(),
           "-DUNSEAL_SIGNING_PUBLIC_KEY=" + work / "release.pub"});
  ASSERT_EQ(configured.status, 0);
  ASSERT_EQ(run({"cmake", "--build", device, "-j2", "--target", "fw-unseal"}).status, 0);

  write_file(work / "engine.cnf",
             "openssl_conf = openssl_init\n[openssl_init]\nengines = engines\n[engines]\n"
             "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\ndynamic_path = " +
                 engine_path() + "\nMODULE_PATH = " + softhsm_module + "\ninit = 0\n");
  std::string sign_command = "OPENSSL_CONF=" + shell_quote(work / "engine.cnf") +
                             " openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "
                             "'pkcs11:token=fw;object=release;type=private;pin-value=1234'";
  plain_tree tree(work / "plain");
  tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
  tree.add_file("payload", random_bytes(4000));
  tree.set_image(random_bytes(20000));
  std::vector<std::string> seal =
      tree.seal_output({"--quiet", "--key", build_key_file(), "--image-trailer", "0011223344556677",
                        "--sign-command", sign_command, "--signing-key", work / "release.pub"},
                       work / "sealed");
  seal.insert(seal.begin(), fw_seal_path());
  run(seal);

  sandbox_options options;
  options.package = work / "sealed";
  options.results = work / "results";
  process_result unsealed = run_in_sandbox(options, {device + "/fw-unseal"});
  EXPECT_EQ(unsealed.status, 0) << unsealed.out << unsealed.err;
  EXPECT_TRUE(path_exists(work / "results/ramdisk/patch.ran")) << "not handed over";
}

}  // namespace
