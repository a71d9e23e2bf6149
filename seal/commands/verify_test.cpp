// fw-seal verify: what it proves of a sealed package, what it names when a file is not what the
// manifest says, and what it shows on a terminal or a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "seal/io/key_pair.h"
#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// Each row breaks one file of a correctly sealed package; verify must name it.
TEST(FwSeal, VerifyProvesContent) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  key_pair pair = read_test_key(plain.key);
  process_result good = fw_seal(plain.verify(plain.sealed));
  ASSERT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("verified 10 files, "), std::string::npos) << good.out;

  // Under another key, yet ending in valid padding under this one: padding alone passes it.
  std::string valid_padding;
  for (uint32_t attempt = 1;; ++attempt) {
    key_pair other = pair;
    for (int i = 0; i < 4; ++i)
      other.key[28 + i] ^= static_cast<unsigned char>(attempt >> (8 * i));
    valid_padding = evp_encrypt(other, plain.plaintexts["setup/bin/tool"]);
    bool ok = false;
    evp_decrypt(pair, valid_padding, &ok);
    if (ok)
      break;
  }
  std::string tool = "setup/bin/tool";
  std::string changed = plain.plaintexts[tool];
  changed[0] ^= 1;
  struct broken_case {
    const char* name;
    std::string file;       // relative to the package root
    std::string content;    // written over it; "-" removes it
    std::string complaint;  // what the line naming it says
  } cases[] = {
      {"sealed twice", tool, evp_encrypt(pair, read_file(plain.sealed + "/" + tool)),
       "content differs from the manifest"},
      {"another key, valid padding", tool, valid_padding, "content differs from the manifest"},
      {"same size, one bit changed", tool, evp_encrypt(pair, changed),
       "content differs from the manifest (SHA-256 " + sha256_hex(changed) +
           ", the manifest says " + sha256_hex(plain.plaintexts[tool]) + ")"},
      {"truncated", tool, read_file(plain.sealed + "/" + tool).substr(0, 48), ""},
      {"garbage", tool, random_bytes(64), ""},
      {"added", "setup/bin/new", evp_encrypt(pair, "new\n"), "not in the manifest"},
      {"removed", tool, "-", "in the manifest, but missing from the package"},
      {"image cut", "flash.bin", read_file(plain.sealed + "/flash.bin").substr(16), ""},
  };
  for (const broken_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = plain.work / "broken";
    remove_tree(copy);
    ASSERT_EQ(run_process({"cp", "-a", plain.sealed, copy}).status, 0);
    if (c.content == "-") {
      ASSERT_EQ(unlink((copy + "/" + c.file).c_str()), 0);
    } else {
      write_file(copy + "/" + c.file, c.content);
    }
    process_result result = fw_seal(plain.verify(copy));
    EXPECT_EQ(result.status, 1) << result.out;
    std::string named = "fw-seal: " + copy + "/" + c.file + ": ";
    EXPECT_NE(result.err.find(named + c.complaint), std::string::npos) << named << "\n"
                                                                       << result.err;
    EXPECT_NE(result.out.find(", 1 failure\n"), std::string::npos) << result.out;
  }
}

// Below a control directory every entry is judged as the manifest records it, however many
// there are.
TEST(FwSeal, VerifyJudgesEveryEntryBelowAControlDirectory) {
  plain_package plain;
  std::string control = plain.setup + "/manifest.mf";
  remove_tree(control);
  make_dirs(control);
  for (int i = 0; i < 64; ++i)
    write_file(control + "/list-" + std::to_string(i), "kept " + std::to_string(i) + "\n");
  make_dirs(control + "/more");
  write_file(control + "/more/last", "kept last\n");
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  process_result good = fw_seal(plain.verify(plain.sealed));
  EXPECT_EQ(good.status, 0) << good.out << good.err;

  std::string changed = plain.sealed + "/setup/manifest.mf/more/last";
  ASSERT_EQ(chmod(changed.c_str(), 0600), 0);
  process_result refused = fw_seal(plain.verify(plain.sealed));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("fw-seal: " + changed + ": "), std::string::npos) << refused.err;
  EXPECT_NE(refused.out.find(", 1 failure\n"), std::string::npos) << refused.out;
}

// Under a key the package was not sealed with, verify names that key by its fingerprint.
TEST(FwSeal, VerifyUnderAnotherKeyNamesItsFingerprint) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  std::string other = plain.work / "other.key";
  ASSERT_EQ(fw_seal({"keygen", "-o", other}).status, 0);
  key_pair pair = read_test_key(other);
  process_result result = fw_seal(plain.verify(plain.sealed, other));
  EXPECT_EQ(result.status, 1);
  size_t named = result.err.find(".fw-manifest: ");
  EXPECT_NE(named, std::string::npos) << result.err;
  EXPECT_NE(result.err.find("under this key (fingerprint " + key_fingerprint(pair) + ")", named),
            std::string::npos)
      << result.err;
  // One wrong key in 256 leaves the manifest in valid padding; it still names the key.
  write_file(plain.sealed + "/setup/.fw-manifest", evp_encrypt(pair, "# not a manifest\n"));
  process_result readable = fw_seal(plain.verify(plain.sealed, other));
  EXPECT_EQ(readable.status, 1);
  EXPECT_NE(readable.err.find("; not a manifest under this key (fingerprint " +
                              key_fingerprint(pair) + "): another key, damaged or not sealed"),
            std::string::npos)
      << readable.err;
}

TEST(FwSeal, VerifyWithoutAManifestChecksPaddingAndSaysSo) {
  plain_package plain;
  key_pair pair = read_test_key(plain.key);
  temp_dir dir;
  std::string setup = dir / "setup";
  make_dirs(setup);
  openssl_encrypt_file(pair, plain.image, setup + "/good");
  // Scripts the device hands over to, sealed by another tool as well.
  for (const char* script : {"check", "patch"})
    write_file(setup + "/" + script, openssl_encrypt(pair, "#!/bin/sh\nexit 0\n"), 0755);
  process_result passed = fw_seal({"verify", "--key", plain.key, setup});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_NE(passed.err.find("no manifest; checked padding only"), std::string::npos) << passed.err;
  write_file(setup + "/wrong-key", ciphertext_rejected_by(pair, std::string(64, 'w')));
  write_file(setup + "/unencrypted", "plain text\n");
  process_result failed = fw_seal({"verify", "--key", plain.key, setup});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(setup + "/wrong-key: invalid padding under this key"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find(setup + "/unencrypted: length 11 is not a positive multiple of 16"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.out.find("verified 5 files, "), std::string::npos) << failed.out;
}

TEST(FwSeal, TheTrailerComesFromTheManifest) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  // verify needs no trailer option; given one, it checks its bytes.
  EXPECT_EQ(fw_seal(plain.verify(plain.sealed)).status, 0);
  std::vector<std::string> same = plain.verify(plain.sealed);
  same.insert(same.begin() + 1, {"--image-trailer", "0102030405060708"});
  EXPECT_EQ(fw_seal(same).status, 0);
  std::vector<std::string> other = plain.verify(plain.sealed);
  other.insert(other.begin() + 1, {"--image-trailer=0102030405060799"});
  process_result wrong = fw_seal(other);
  EXPECT_EQ(wrong.status, 1);
  // Both values, so a wrong value is told from a wrong image.
  EXPECT_NE(wrong.err.find("flash.bin: its trailer is not the one given: expected "
                           "0102030405060799, found 0102030405060708\n"),
            std::string::npos)
      << wrong.err;
}

TEST(FwSeal, NamesAreShownEscaped) {
  plain_package plain;
  std::string forged = "x\nverified 9 files, 144 bytes, 0 failures\n\x1b[2K\r";
  key_pair pair = read_test_key(plain.key);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  write_file(plain.sealed + "/setup/" + forged, evp_encrypt(pair, "extra"));
  process_result result = fw_seal(plain.verify(plain.sealed));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(
      result.err.find("x\\nverified\\ 9\\ files,\\ 144\\ bytes,\\ 0\\ failures\\n\\033[2K\\r: "
                      "not in the manifest"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("0 failures"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
}

TEST(FwSeal, ShowsProgressOnlyOnATerminal) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  // script(1) gives fw-seal a terminal for its standard output and standard error.
  std::string command = shell_quote(fw_seal_path()) + " verify --key " + shell_quote(plain.key) +
                        " " + shell_quote(plain.sealed + "/setup");
  process_result on_terminal = run_process({"script", "-qfec", command, "/dev/null"});
  if (on_terminal.status == 127)
    GTEST_SKIP() << "no script(1) here";
  EXPECT_NE(on_terminal.out.find("\rverifying: 9/9 files"), std::string::npos) << on_terminal.out;
  process_result quiet = run_process({"script", "-qfec", command + " --quiet", "/dev/null"});
  EXPECT_EQ(quiet.out.find("verifying:"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("verified 9 files"), std::string::npos) << quiet.out;
  process_result piped = fw_seal({"verify", "--key", plain.key, plain.sealed + "/setup"});
  EXPECT_EQ(piped.err.find("verifying:"), std::string::npos) << piped.err;
}

// -q keeps standard output to the one line of the summary.
TEST(FwSeal, QuietVerifyPrintsOnlyItsSummary) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  process_result quiet = fw_seal({"verify", "--quiet", "--key", plain.key, plain.sealed + "/setup",
                                  plain.sealed + "/flash.bin"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out.rfind("verified ", 0), 0u) << quiet.out;
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
}

}  // namespace
