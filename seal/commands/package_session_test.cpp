// How a command takes its package: SETUP_DIR [IMAGE], or the package directory that seal
// --output makes, for verify, inspect and sign; a seal one level too high is told where.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

TEST(FwSeal, APackageDirectoryStandsForSetupDirAndImage) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  const std::string setup = plain.sealed + "/setup";
  const std::string image = plain.sealed + "/flash.bin";
  // The same words as SETUP_DIR IMAGE give, with or without a trailing slash.
  for (const std::string command : {"verify", "inspect"}) {
    process_result both = fw_seal({command, "--key", plain.key, setup, image});
    ASSERT_EQ(both.status, 0) << both.err;
    for (const std::string& dir : {plain.sealed, plain.sealed + "/"}) {
      SCOPED_TRACE(command + " " + dir);
      process_result one = fw_seal({command, "--key", plain.key, dir});
      EXPECT_EQ(one.status, 0) << one.err;
      EXPECT_EQ(one.out, both.out);
      EXPECT_EQ(one.err, both.err);
    }
  }
  process_result trailer =
      fw_seal({"verify", "--key", plain.key, "--image-trailer", "0102030405060708", plain.sealed});
  EXPECT_EQ(trailer.status, 0) << trailer.err;

  // sign takes it too, and the signature is the package's.
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "signer"}).status, 0);
  process_result sign = fw_seal(
      {"sign", "--quiet", "--key", plain.key, "--sign", plain.work / "signer", plain.sealed});
  EXPECT_EQ(sign.status, 0) << sign.err;
  process_result signed_verify = fw_seal(
      {"verify", "--key", plain.key, "--signing-key", plain.work / "signer.pub", setup, image});
  EXPECT_EQ(signed_verify.status, 0) << signed_verify.out << signed_verify.err;

  // The image is DIR/flash.bin: a changed one is named, a missing one is no IMAGE.
  std::string sealed_image = read_file(image);
  std::string changed = sealed_image;
  changed[100] ^= 1;
  write_file(image, changed);
  process_result damaged = fw_seal({"verify", "--key", plain.key, plain.sealed});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find(image + ": "), std::string::npos) << damaged.err;
  ASSERT_EQ(unlink(image.c_str()), 0);
  process_result no_image = fw_seal({"verify", "--key", plain.key, plain.sealed});
  EXPECT_EQ(no_image.status, 1);
  EXPECT_NE(no_image.err.find("flash.bin: in the manifest, but no IMAGE was given"),
            std::string::npos)
      << no_image.err;
  EXPECT_EQ(
      fw_seal({"verify", "--key", plain.key, "--image-trailer", "0102030405060708", plain.sealed})
          .status,
      2)
      << "--image-trailer with no image to judge";
}

// A directory with a check, a patch or a manifest of its own is a setup tree, even when it
// holds a directory named setup.
TEST(FwSeal, ASetupTreeWithADirectoryNamedSetupStaysASetupTree) {
  for (const std::string own : {"check", "patch", ".fw-manifest"}) {
    SCOPED_TRACE(own);
    temp_dir work;
    std::string dir = work / "tree";
    make_dirs(dir + "/setup");
    write_file(dir + "/" + own, "not sealed, not 16 bytes");
    ASSERT_EQ(fw_seal({"keygen", "-o", work / "key"}).status, 0);
    process_result verify = fw_seal({"verify", "--key", work / "key", dir});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find(dir + "/" + own + ": "), std::string::npos) << verify.err;
    EXPECT_EQ(verify.err.find(dir + "/setup"), std::string::npos) << verify.err;
  }
}

TEST(FwSeal, ASealOneLevelTooHighNamesTheSetupTree) {
  plain_package plain;
  for (const std::string& given : {plain.root, plain.root + "/", plain.root + "//"}) {
    SCOPED_TRACE(given);
    for (bool allowed : {false, true}) {
      std::vector<std::string> args = {"seal",     "--quiet",    "--key", plain.key,
                                       "--output", plain.sealed, given};
      if (allowed)
        args.insert(args.begin() + 1, "--allow-unusual-scripts");
      process_result refused = fw_seal(args);
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("did you mean " + plain.root + "/setup?"), std::string::npos)
          << refused.err;
      EXPECT_EQ(refused.err.find("--allow-unusual-scripts"), std::string::npos) << refused.err;
      EXPECT_FALSE(path_exists(plain.sealed));
    }
  }
}

}  // namespace
