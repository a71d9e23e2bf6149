// fw-seal keygen, and the key files fw-seal reads: a sealing key, a signing key pair, a key file
// others can read, and the key-file format read alike by fw-seal and by the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "seal/io/key_pair.h"
#include "seal/keys/key_file.h"
#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

TEST(FwSeal, KeygenWritesWholeNewPrivateFilesOnly) {
  temp_dir dir;
  std::string key = dir / "new.key";
  process_result made = fw_seal({"keygen", "-o", key});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat status;
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  key_pair pair = read_test_key(key);
  // Beside a key file, the fingerprint is a plain line on standard output.
  EXPECT_EQ(made.out, "key fingerprint " + key_fingerprint(pair) + "\n");
  EXPECT_EQ(made.err, "");
  std::string first = read_file(key);
  process_result again = fw_seal({"keygen", "--output=" + key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos);
  EXPECT_EQ(read_file(key), first);
  // The key itself on standard output: that stream is a key file, the fingerprint goes aside.
  process_result to_stdout = fw_seal({"keygen"});
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_NE(to_stdout.out, first);
  EXPECT_EQ(to_stdout.out.size(), first.size());
  temp_dir printed_dir;
  std::string printed = printed_dir / "printed.key";
  write_file(printed, to_stdout.out);
  EXPECT_EQ(to_stdout.err,
            "fw-seal: key fingerprint " + key_fingerprint(read_test_key(printed)) + "\n");

  // A full disk: a message, and no file left that would block the retry.
  std::string full = dir / "full.key";
  std::vector<std::string> args = {"keygen", "-o", full};
  process_result failed = fw_seal_faulted(args, "UNSEAL_TEST_FAULT=write:1:28");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("cannot write (28:No space left on device)"), std::string::npos)
      << failed.err;
  EXPECT_FALSE(path_exists(full));
  EXPECT_EQ(run_process({"ls", "-A", dir.path}).out, "new.key\n");
  EXPECT_EQ(fw_seal(args).status, 0);
}

// A signing key pair: a P-256 private key only its owner reads, the public key beside it, and
// the key ID openssl computes from it; never overwritten, and no private key on a terminal.
TEST(FwSeal, KeygenWritesASigningKeyPair) {
  temp_dir dir;
  std::string name = dir / "release";
  process_result made = fw_seal({"keygen", "--signing", "-o", name});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat status;
  ASSERT_EQ(stat(name.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(name).find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(read_file(name + ".pub").find("BEGIN PUBLIC KEY"), std::string::npos);
  process_result curve =
      run_process({"openssl", "pkey", "-pubin", "-in", name + ".pub", "-noout", "-text"});
  EXPECT_NE(curve.out.find("prime256v1"), std::string::npos) << curve.out;
  // The key ID: the start of the SHA-256 of the DER public key, as openssl computes it too.
  std::string id = openssl_key_id(name + ".pub");
  EXPECT_EQ(made.out, name + ".pub: key ID " + id + "\n");
  EXPECT_EQ(made.err, "");
  std::string first = read_file(name);
  EXPECT_EQ(fw_seal({"keygen", "--signing", "-o", name}).status, 1);
  EXPECT_EQ(read_file(name), first) << "a signing key was overwritten";
  EXPECT_EQ(fw_seal({"keygen", "--signing"}).status, 2) << "a private key on a terminal";
}

// A key file that others can read still seals, with a warning that names it.
TEST(FwSeal, WarnsOfAKeyFileOthersCanRead) {
  plain_package plain;
  ASSERT_EQ(chmod(plain.key.c_str(), 0644), 0);
  process_result sealed = fw_seal(plain.seal_output(plain.key));
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_NE(sealed.err.find("fw-seal: warning: " + plain.key +
                            ": the key file is readable by group or others (mode 0644)"),
            std::string::npos)
      << sealed.err;
  ASSERT_EQ(chmod(plain.key.c_str(), 0600), 0);
  EXPECT_EQ(fw_seal(plain.verify(plain.sealed)).err.find("warning"), std::string::npos);
  process_result missing = fw_seal({"verify", "--key", plain.work / "none", plain.setup});
  EXPECT_EQ(
      missing.err.rfind("fw-seal: " + (plain.work / "none") + ": cannot read the key file", 0), 0u)
      << missing.err;
}

// One table of key files through both readers, fw-seal's and the build's: they must take
// the same key from each file, or refuse it alike.
TEST(KeyFiles, FwSealAndTheBuildReadThemAlike) {
  const std::string key = std::string(64, 'a').replace(0, 4, "0123");
  const std::string iv = std::string(32, 'b').replace(0, 4, "4567");
  struct key_file_case {
    const char* name;
    std::string content;
  } cases[] = {
      {"plain", "key=" + key + "\niv=" + iv + "\n"},
      {"CRLF", "key=" + key + "\r\niv=" + iv + "\r\n"},
      {"tabs and blanks", "\tkey \t= " + key + "\t\n  iv=\t" + iv + " \n"},
      {"comments and salt", "# release key\nsalt=0011\nkey=" + key + "\n#iv=00\niv=" + iv + "\n"},
      {"a byte-order mark", "\xef\xbb\xbfkey=" + key + "\niv=" + iv + "\n"},
      {"duplicate key", "key=" + key + "\nkey=" + key + "\niv=" + iv + "\n"},
      {"a long comment hiding a key", "#" + std::string(600, 'x') + "key=" + std::string(64, 'f') +
                                          "\nkey=" + key + "\niv=" + iv + "\n"},
      {"a long key line", "key=" + key + std::string(600, ' ') + "\niv=" + iv + "\n"},
      {"upper case", "key=" + std::string(64, 'A') + "\niv=" + iv + "\n"},
      {"no iv", "key=" + key + "\n"},
      {"short key", "key=0123\niv=" + iv + "\n"},
  };
  temp_dir dir;
  for (const key_file_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "case.key";
    write_file(path, c.content);
    key_pair pair;
    std::vector<std::string> warnings;
    std::string err;
    bool ours = read_key_file(path.c_str(), &pair, &warnings, &err);
    process_result build =
        run_process({"cmake", "-DKEY_FILE=" + path, "-P",
                     std::string(UNSEAL_TEST_SOURCE_DIR) + "/tests/read_key_file.cmake"});
    bool build_took = build.status == 0;
    EXPECT_EQ(ours, build_took) << err << build.out << build.err;
    if (ours && build_took) {
      EXPECT_EQ(build.out, hex(pair.key, 32) + " " + hex(pair.iv, 16) + "\n");
    }
  }
}

}  // namespace
