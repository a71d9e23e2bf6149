// fw-seal, run as a command, against fw-unseal on the sandboxed device and against openssl.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "seal/fw_seal.h"
#include "seal/io/key_pair.h"
#include "seal/keys/key_file.h"
#include "seal/package/manifest_writer.h"
#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// The five words make 20 bytes, copied in the host's byte order. The string takes an explicit
// length because most of those bytes are zero: on a little-endian machine a plain C-string
// constructor would stop after the very first byte, 0x01.
std::string capability_blob() {
  const uint32_t words[5] = {0x02000001u, 1u << 10, 0, 0, 0};  // CAP_NET_BIND_SERVICE
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// Reads the attribute of the name itself, not of a link's target. An empty result covers three
// cases alike: no such attribute, an empty value, and a failed read, which includes a value longer
// than the 256-byte buffer. Callers that need to tell them apart must look for themselves.
std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
  return length < 0 ? "" : std::string(value, static_cast<size_t>(length));
}

// A plain package: payload at several depths, control files, a link, a FIFO, a device node,
// a hard-linked pair, a set-user-ID helper with a file capability and an attribute, and an
// image.
struct plain_package {
  // Declaration order matters from here to `plaintexts`: members are initialised in the order they
  // are declared, and `tree`, `key` and `sealed` build their paths from `work`, while `root`,
  // `setup` and `image` come from `tree`. Moving one above its source would read an object that is
  // not constructed yet.
  temp_dir work;
  plain_tree tree{work / "package"};
  std::string root = tree.root;
  std::string setup = tree.setup();
  std::string image = tree.image();
  std::string key = work / "key";
  // A path and no more: the constructor does not create it, because sealing with --output refuses
  // a directory that exists.
  std::string sealed = work / "sealed";
  // Names relative to the setup directory. With bin/helper, which the constructor adds, they are 9
  // files of the tree; the image makes 10, the number that the summaries of seal and verify are
  // checked for. The second name of hard-a does not raise it, since a hard-linked pair counts as
  // one file.
  std::vector<std::string> payload = {"check",   "patch", "bin/tool", "lib/a/b/c/deep.so",
                                      ".hidden", "empty", "blocks32", "hard-a"};
  // Control files, which sealing leaves as they are. They are the "4 control files" of the summary
  // line, and they are not among the files that expect_sealed_once decrypts.
  std::vector<std::string> untouched = {"install", "release-list", "sign.sf", "manifest.mf"};
  // A reference into `tree`, so that a test which adds a file and records its content here changes
  // the one map that expect_sealed_once walks. A copied plain_package would still refer to the
  // first one's map, so pass it by reference.
  std::map<std::string, std::string>& plaintexts = tree.plaintexts;  // relative to the root

  // Builds the tree in an order that the later steps rely on: hard-a must exist before it can be
  // linked, and its plaintext must be recorded before it is copied for the second name. The key is
  // made last, outside the package root, so that it is not part of what is sealed.
  plain_package() {
    for (const std::string& name : payload) {
      // The sizes cover the edges of block padding. An empty file becomes one whole block of
      // padding; 32 bytes are exactly two blocks, so a third is added and the sealed file has 48;
      // the rest follow the length of the name, for example bin/tool with 100 + 8 * 999 = 8092
      // bytes.
      std::string content = name == "empty"      ? ""
                            : name == "blocks32" ? random_bytes(32)
                            : name == "check"    ? "#!/bin/sh\necho check ok\n"
                            : name == "patch"    ? "#!/bin/sh\necho patch ok\n"
                                                 : random_bytes(100 + name.size() * 999);
      // The two scripts need their execute bits, or sealing would refuse the tree unless told to
      // allow unusual scripts. The others get 0640, a mode that differs from the scripts', so that
      // a mode lost on the way shows in a snapshot.
      tree.add_file(name, content, name == "check" || name == "patch" ? 0755 : 0640);
    }
    for (const std::string& name : untouched)
      tree.add_kept_file(name, "control " + name + "\n");
    make_dirs(setup + "/sub");
    link((setup + "/hard-a").c_str(), (setup + "/sub/hard-b").c_str());
    // Both names of the linked pair get an entry, so expect_sealed_once reads the file through
    // each of them. Had the file been sealed once per name, its decryption would still be
    // ciphertext and both checks would fail.
    plaintexts["setup/sub/hard-b"] = plaintexts["setup/hard-a"];
    symlink("check", (setup + "/link").c_str());
    mkfifo((setup + "/fifo").c_str(), 0644);
    mknod((setup + "/null-device").c_str(), S_IFCHR | 0600, makedev(1, 3));
    tree.add_file("bin/helper", "#!/bin/sh\necho helper\n", 04755);
    std::string capability = capability_blob();
    // Setting this attribute takes privilege, and the result is not looked at. Where the kernel
    // refuses, the helper has no capability, `attribute` gives an empty string, and the round-trip
    // test leaves out its comparison.
    lsetxattr((setup + "/bin/helper").c_str(), "security.capability", capability.data(),
              capability.size(), 0);
    // The length 9 is that of "release-7" without its terminating zero, which is why the value can
    // later be compared with a plain string literal.
    lsetxattr((setup + "/bin/helper").c_str(), "user.origin", "release-7", 9, 0);
    // 300000 bytes are 18750 whole blocks of 16, so the sealed image gains a full block of padding
    // and then the 8 bytes of the trailer: 300024 in all.
    tree.set_image(random_bytes(300000));
    // A constructor cannot use ASSERT_EQ, which returns a value-less `return` from the function
    // around it. When key generation fails, the test is marked as failed here but goes on, and the
    // commands that need the key fail after it.
    EXPECT_EQ(fw_seal({"keygen", "-o", key}).status, 0);
  }
  // Tests change these arguments by position: 7 is the output directory and 9 the image. Keep the
  // order, and make such changes before inserting further options behind the command name, because
  // an insertion moves everything after it.
  std::vector<std::string> seal_output(const std::string& key_file) const {
    return {"seal",     "--quiet", "--key", key_file, "--image-trailer", "0102030405060708",
            "--output", sealed,    setup,   image};
  }
  // Positions count here as well: 4 is the key file and 6 the trailer, which tests replace to make
  // a re-run that is no longer the same command.
  std::vector<std::string> seal_in_place() const {
    return {"seal", "--quiet", "--in-place", "--key", key, "--image-trailer", "0102030405060708",
            setup,  image};
  }
  // `root_dir` may be the plain root after an in-place seal, the sealed copy, or a broken copy of
  // it; each has the same layout. An empty `under` means the package's own key. Tests insert their
  // options at position 1, so the value of the first inserted option is then found at position 2.
  std::vector<std::string> verify(const std::string& root_dir,
                                  const std::string& under = "") const {
    return {"verify", "--key", under.empty() ? key : under, root_dir + "/setup",
            root_dir + "/flash.bin"};
  }
  // Each payload file, sealed exactly once under the key: its decryption is the plaintext.
  void expect_sealed_once(const std::string& root_dir) const {
    // Decrypting one time tells the three outcomes apart: a file left plain or cut short fails to
    // decrypt or gives other bytes, a file sealed twice gives ciphertext, and one sealed once
    // gives the recorded plaintext. The 8 bytes of the trailer are cut from the image first,
    // because they follow its ciphertext and are no part of it.
    key_pair pair;
    pair = read_test_key(key);
    for (const auto& [relative, plaintext] : plaintexts) {
      std::string content = read_file(root_dir + "/" + relative);
      if (relative == "flash.bin")
        content = content.substr(0, content.size() - 8);
      bool ok = false;
      std::string decrypted = evp_decrypt(pair, content, &ok);
      EXPECT_TRUE(ok && decrypted == plaintext) << relative << " is not sealed exactly once";
    }
  }
};

std::string fw_unseal_device_key() {
  return build_key_file();
}

// Follows one package through both programs: seal a copy, run the device program on that copy in
// the sandbox, and compare the unpacked tree with the plain one. The snapshot taken at the start
// also shows that sealing to another directory leaves its source alone.
TEST(FwSeal, SealedCopyRoundTripsThroughTheDeviceWithItsMetadata) {
  SKIP_WITHOUT_SANDBOX();
  plain_package plain;
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  std::string capability = attribute(plain.setup + "/bin/helper", "security.capability");
  // fw-unseal decrypts with the build's key.
  process_result sealed = fw_seal(plain.seal_output(fw_unseal_device_key()));
  ASSERT_EQ(sealed.status, 0) << sealed.out << sealed.err;
  // `rfind(text, 0)` can match only at position 0, so a result of 0 means "starts with". The same
  // idiom is used throughout these tests. The 10 files are the 8 payload names, the helper and the
  // image; sub/hard-b shares its inode with hard-a and is not counted again.
  EXPECT_EQ(sealed.out.rfind("sealed 10 files (", 0), 0u) << sealed.out;
  EXPECT_NE(sealed.out.find("left alone: 4 control files, 1 link, 2 special files\n"),
            std::string::npos)
      << sealed.out;
  EXPECT_EQ(tree_snapshot(plain.root), before) << "the plain tree changed";
  struct stat a, b;
  ASSERT_EQ(stat((plain.sealed + "/setup/hard-a").c_str(), &a), 0);
  ASSERT_EQ(stat((plain.sealed + "/setup/sub/hard-b").c_str(), &b), 0);
  // Equal inode numbers are enough, as both files lie in the same directory tree. Two separately
  // written files of equal content would pass a comparison of bytes and fail here.
  EXPECT_EQ(a.st_ino, b.st_ino) << "the hard links no longer share the sealed file";

  temp_dir results;
  sandbox_options options;
  options.package = plain.sealed;
  options.results = results.path;
  process_result run = run_in_sandbox(options, fw_unseal_command());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The two lines are 9 bytes each, so the last 18 bytes must be exactly the output of check
  // followed by that of patch. This shows that the scripts ran after decryption, and in this
  // order.
  EXPECT_EQ(run.out.substr(run.out.size() - 18), "check ok\npatch ok\n") << run.out;
  std::map<std::string, std::string> unsealed = tree_snapshot(results / "ramdisk");
  // The manifest exists only because the package was sealed. It has to leave the snapshot before
  // the comparison, or the unpacked tree would differ from the plain one by that name.
  unsealed.erase("setup/" + std::string(manifest_file_name));
  EXPECT_EQ(unsealed, tree_snapshot(plain.root)) << "content, mode or links differ";
  std::string helper = results / "ramdisk/setup/bin/helper";
  // Empty when this host did not let the capability be set; there is then nothing that could have
  // been lost.
  if (!capability.empty()) {
    EXPECT_EQ(attribute(helper, "security.capability"), capability) << "the capability is gone";
  }
  EXPECT_EQ(attribute(helper, "user.origin"), "release-7");
  struct stat original_status, helper_status, sealed_status;
  ASSERT_EQ(stat((plain.setup + "/bin/helper").c_str(), &original_status), 0);
  ASSERT_EQ(stat(helper.c_str(), &helper_status), 0);
  // The mask keeps the set-user-ID bit as well as the permissions. With 0777 a helper that had
  // lost it would still pass.
  EXPECT_EQ(helper_status.st_mode & 07777, 04755u);
  // The sealed copy keeps the times; the device's decryption writes the file anew.
  ASSERT_EQ(stat((plain.sealed + "/setup/bin/helper").c_str(), &sealed_status), 0);
  // Seconds and nanoseconds are compared separately, so a copy that kept whole seconds only would
  // be noticed.
  EXPECT_EQ(sealed_status.st_mtim.tv_sec, original_status.st_mtim.tv_sec);
  EXPECT_EQ(sealed_status.st_mtim.tv_nsec, original_status.st_mtim.tv_nsec);
  ASSERT_EQ(stat((results / "ramdisk/setup/hard-a").c_str(), &a), 0);
  ASSERT_EQ(stat((results / "ramdisk/setup/sub/hard-b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// Checks the format with tools that share no code with fw-seal: openssl decrypts the files with
// the raw key and IV, and sha256sum reads the manifest. A mistake made alike in sealing and
// verifying would go unseen by fw-seal's own verify, but not by these.
TEST(FwSeal, OpensslReadsTheSealedFilesAndSha256sumTheManifest) {
  plain_package plain;
  // Several chunks of 1 MiB and a part: the digest runs beside the cipher, buffer by buffer.
  std::string big = random_bytes((3 << 20) + 100);
  // Written straight into the tree without an entry in `plaintexts`, which is why the decrypted
  // file is compared with `big` itself further down.
  write_file(plain.setup + "/bin/big", big);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  key_pair pair;
  pair = read_test_key(plain.key);
  std::string clear = plain.work / "clear";
  make_dirs(clear + "/setup/bin");
  // The manifest is among the files decrypted: it is sealed under the same key and IV as the
  // payload, and openssl must read it in the same way.
  for (const char* relative : {"setup/bin/tool", "setup/bin/big", "setup/.fw-manifest"}) {
    process_result decrypted = run_process(
        {"openssl", "enc", "-d", "-aes-256-cbc", "-K", hex(pair.key, 32), "-iv", hex(pair.iv, 16),
         "-in", plain.sealed + "/" + relative, "-out", clear + "/" + relative});
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  }
  EXPECT_TRUE(read_file(clear + "/setup/bin/tool") == plain.plaintexts["setup/bin/tool"]);
  EXPECT_TRUE(read_file(clear + "/setup/bin/big") == big);
  // The manifest's digest lines check the plain package, as they will the decrypted one.
  std::string manifest = read_file(clear + "/setup/.fw-manifest");
  EXPECT_EQ(manifest.rfind("# fw-seal manifest 2\n", 0), 0u) << manifest;
  // The line breaks on both sides make the match a whole line. A longer fingerprint, or the same
  // words inside another line, would not satisfy it.
  EXPECT_NE(manifest.find("\n# sealing-key " + key_fingerprint(pair) + "\n"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\n# image-trailer yes\n"), std::string::npos) << manifest;
  // sed drops the header lines, which begin with "#", and leaves the digest lines for sha256sum.
  // The command runs in the plain root because the names in the manifest are relative to it, as in
  // setup/bin/big and flash.bin.
  process_result checked =
      run_process({"sh", "-c",
                   "cd " + shell_quote(plain.root) + " && sed '/^#/d' " +
                       shell_quote(clear + "/setup/.fw-manifest") + " | sha256sum -c -"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The second name of the linked pair has a digest line of its own, although the seal summary
  // counts the pair as one file.
  EXPECT_NE(checked.out.find("setup/sub/hard-b: OK"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("flash.bin: OK"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("setup/bin/big: OK"), std::string::npos) << checked.out;
}

// Each row breaks one file of a correctly sealed package; verify must name it.
TEST(FwSeal, VerifyProvesContent) {
  // Seals once, confirms that the sealed copy verifies, then breaks a fresh copy of it for each
  // row. Without the good run first, a verify that refused everything would pass the whole table.
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  key_pair pair;
  pair = read_test_key(plain.key);
  process_result good = fw_seal(plain.verify(plain.sealed));
  ASSERT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("verified 10 files, "), std::string::npos) << good.out;

  // Under another key, yet ending in valid padding under this one: padding alone passes it.
  std::string valid_padding;
  // Searches for a key that differs from the right one and still yields valid padding. The bits of
  // `attempt` are folded into the last four key bytes: attempt 258, which is 0x102, flips bit 1 of
  // byte 28 and bit 0 of byte 29. Counting starts at 1 so that the key does differ. About one key
  // in 256 will do, so the loop ends after some hundreds of tries.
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
  // One flipped bit keeps the length and, once encrypted under the right key, the padding valid.
  // Nothing but the digest can tell this file from the real one.
  changed[0] ^= 1;
  // Rows with an empty complaint must be named, but the reason is left open. 48 bytes of a longer
  // file and 64 random bytes both have a valid length, and chance decides whether padding or
  // digest gives them away. The image that lost its first 16 bytes still ends in valid padding, as
  // CBC needs just the block before to decrypt one.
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
    // The copy must not exist when cp runs: given an existing directory, cp would put the package
    // inside it, and verify would then read the previous row's files.
    remove_tree(copy);
    ASSERT_EQ(run_process({"cp", "-a", plain.sealed, copy}).status, 0);
    if (c.content == "-") {
      ASSERT_EQ(unlink((copy + "/" + c.file).c_str()), 0);
    } else {
      write_file(copy + "/" + c.file, c.content);
    }
    process_result result = fw_seal(plain.verify(copy));
    EXPECT_EQ(result.status, 1) << result.out;
    // The line must give the full path of the broken file, followed by the row's complaint. An
    // empty complaint adds nothing to the search, so the path alone has to match.
    std::string named = "fw-seal: " + copy + "/" + c.file + ": ";
    EXPECT_NE(result.err.find(named + c.complaint), std::string::npos) << named << "\n"
                                                                       << result.err;
    // One broken file must give one failure. This catches a verify that goes on to report files
    // that are intact.
    EXPECT_NE(result.out.find(", 1 failure\n"), std::string::npos) << result.out;
  }
}

// Under a key the package was not sealed with, verify names that key by its fingerprint.
TEST(FwSeal, VerifyUnderAnotherKeyNamesItsFingerprint) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  std::string other = plain.work / "other.key";
  ASSERT_EQ(fw_seal({"keygen", "-o", other}).status, 0);
  key_pair pair;
  pair = read_test_key(other);
  process_result result = fw_seal(plain.verify(plain.sealed, other));
  EXPECT_EQ(result.status, 1);
  size_t named = result.err.find(".fw-manifest: ");
  EXPECT_NE(named, std::string::npos) << result.err;
  // The search starts at the manifest's own line, so a fingerprint printed earlier in the output
  // does not count. The fingerprint expected is that of the key given to verify, not of the one
  // that sealed the package.
  EXPECT_NE(result.err.find("under this key (fingerprint " + key_fingerprint(pair) + ")", named),
            std::string::npos)
      << result.err;
  // One wrong key in 256 leaves the manifest in valid padding; it still names the key.
  write_file(plain.sealed + "/setup/.fw-manifest", evp_encrypt(pair, "# not a manifest\n"));
  // The replacement was encrypted under the other key on purpose: it decrypts with valid padding
  // on each run of the test, and the refusal must come from its text. Waiting for chance would
  // make the case appear in few runs.
  process_result readable = fw_seal(plain.verify(plain.sealed, other));
  EXPECT_EQ(readable.status, 1);
  EXPECT_NE(readable.err.find("; not a manifest under this key (fingerprint " +
                              key_fingerprint(pair) + "): another key, damaged or not sealed"),
            std::string::npos)
      << readable.err;
}

// What `python3` makes of a JSON document: one line per entry, the name's bytes in hex (from
// name_hex where the name is not UTF-8) and its SHA-256 or "-"; "invalid" when it does not
// parse.
std::string entries_of_json(const std::string& json, const std::string& work,
                            const std::string& key = "name") {
  // Names come out in hex, so that a blank or a newline in a name cannot break the one line per
  // entry that callers search for. `key` picks the field, "name" or "path". The columns are the
  // name, the digest or "-", and the verdict, which stays empty for documents without one. Both
  // files are written over on each call.
  write_file(work + "/out.json", json);
  write_file(work + "/read.py",
             "import json, sys\n"
             "doc = json.load(open(sys.argv[1]))\n"
             "k = sys.argv[2]\n"
             "for e in doc['entries']:\n"
             "    name = bytes.fromhex(e[k + '_hex']) if k + '_hex' in e else e[k].encode()\n"
             "    print(name.hex(), e.get('sha256') or '-', e.get('ok', ''))\n");
  process_result read = run_process({"python3", work + "/read.py", work + "/out.json", key});
  return read.status == 0 ? read.out : "invalid: " + read.err;
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

// The odd name holds bytes that are not UTF-8, a newline, double quotes and a backslash, which are
// the things a JSON string must escape or cannot carry. python3 serves as the independent reader:
// a document it cannot parse comes back as "invalid" and stops the test.
TEST(FwSeal, InspectAndVerifySpeakJson) {
  plain_package plain;
  const std::string odd = "setup/odd \xff\xfe name\nwith \"quotes\" and \\";
  write_file(plain.root + "/" + odd, "odd content");
  plain.plaintexts[odd] = "odd content";
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  process_result inspected = fw_seal({"inspect", "--json", "--key", plain.key,
                                      plain.sealed + "/setup", plain.sealed + "/flash.bin"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  std::string listed = entries_of_json(inspected.out, plain.work.path);
  ASSERT_EQ(listed.rfind("invalid", 0), std::string::npos) << listed << inspected.out;
  // Every file with its plaintext's digest, and the link, the FIFO, the device node, the
  // directories and the control files by name.
  for (const auto& [name, content] : plain.plaintexts) {
    // The same form as a line of the reader script: name in hex, one blank, digest. Finding it
    // proves that the digest stands beside its own name and not merely somewhere in the document.
    std::string line = hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + " " +
                       sha256_of(content);
    EXPECT_NE(listed.find(line), std::string::npos) << name << "\n" << listed;
  }
  for (const std::string name :
       {"setup", "setup/link", "setup/fifo", "setup/install", "setup/sub"}) {
    // The blank after the hex ends the name. Without it "setup" would be found as the beginning of
    // "setup/link", and a missing entry for the directory itself would go unnoticed.
    EXPECT_NE(
        listed.find(hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + " "),
        std::string::npos)
        << name;
  }
  EXPECT_NE(inspected.out.find("\"sealing_key\": \""), std::string::npos);

  key_pair pair;
  pair = read_test_key(plain.key);
  // Properly encrypted under the right key, yet with other content, so the one failure comes from
  // comparing with the manifest and not from a file that cannot be decrypted.
  write_file(plain.sealed + "/setup/bin/tool", evp_encrypt(pair, "another tool"));
  process_result verified = fw_seal({"verify", "--json", "--key", plain.key,
                                     plain.sealed + "/setup", plain.sealed + "/flash.bin"});
  EXPECT_EQ(verified.status, 1);
  std::string verdicts = entries_of_json(verified.out, plain.work.path, "path");
  std::string tool = plain.sealed + "/setup/bin/tool";
  // In the verify document the entry has no digest, hence the "-", and its verdict prints as
  // Python's False.
  EXPECT_NE(verdicts.find(hex(reinterpret_cast<const unsigned char*>(tool.data()), tool.size()) +
                          " - False"),
            std::string::npos)
      << verdicts;
  // Looks for a second failed entry, starting just after the first. Were there no first one, the
  // sum would wrap round to 0 and this check would pass, but the expectation before it has then
  // failed already.
  EXPECT_EQ(verdicts.find(" - False", verdicts.find(" - False") + 1), std::string::npos)
      << "more than the one file named\n"
      << verdicts;
}

// Schema 2: one document on every path, an error included; every entry by its name in the
// package and, in verify, its path here; names and targets that are not UTF-8 in hex as well.
// And -q keeps standard output to the summary.
TEST(FwSeal, JsonIsOneDocumentOnEveryPath) {
  // Runs verify and inspect through success, a failed verdict and errors, and parses whatever each
  // printed on standard output. Any stray text beside the document would make python3 reject it.
  plain_package plain;
  const std::string odd_target = "to \xff\xfe";
  ASSERT_EQ(symlink(odd_target.c_str(), (plain.setup + "/odd-link").c_str()), 0);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  // Prints one line for each fact the test looks at. The first line ends in whether the document
  // has an "error" member, so "schema 2 verify False" means a verdict was reached and "True" that
  // the command could not get that far.
  write_file(plain.work / "read.py",
             "import json, sys\n"
             "doc = json.load(open(sys.argv[1]))\n"
             "print('schema', doc['schema'], doc['command'], 'error' in doc)\n"
             "for e in doc.get('entries', []):\n"
             "    if e.get('type') == 'link' and 'target_hex' in e:\n"
             "        print('target', bytes.fromhex(e['target_hex']).hex())\n"
             "    if 'path' in e and e['name'] == 'setup/bin/tool':\n"
             "        print('path', e['path'], e['ok'])\n"
             "for k in ('signature', 'security_version', 'compatible'):\n"
             "    if k in doc: print(k, json.dumps(doc[k]))\n");
  // Gives the reader's lines, or "invalid:" with the whole document and python's message, so that
  // a failed expectation shows what was printed.
  auto read = [&](const std::string& json) {
    write_file(plain.work / "doc.json", json);
    process_result parsed =
        run_process({"python3", plain.work / "read.py", plain.work / "doc.json"});
    return parsed.status == 0 ? parsed.out : "invalid: " + json + parsed.err;
  };
  std::vector<std::string> package = {plain.sealed + "/setup", plain.sealed + "/flash.bin"};
  process_result inspected =
      fw_seal({"inspect", "--json", "--key", plain.key, package[0], package[1]});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(read(inspected.out)
                .find("target " + hex(reinterpret_cast<const unsigned char*>(odd_target.data()),
                                      odd_target.size())),
            std::string::npos)
      << read(inspected.out);
  process_result verified =
      fw_seal({"verify", "--json", "--key", plain.key, package[0], package[1]});
  EXPECT_EQ(verified.status, 0) << verified.err;
  std::string doc = read(verified.out);
  EXPECT_EQ(doc.rfind("schema 2 verify False\n", 0), 0u) << doc;
  EXPECT_NE(doc.find("path " + plain.sealed + "/setup/bin/tool True\n"), std::string::npos) << doc;
  // The three lines appear in the order of the script's last loop, whatever their order in the
  // document. They are the values of a package sealed without a signature, a security version or a
  // list of models.
  EXPECT_NE(doc.find("signature \"not signed\"\nsecurity_version 0\ncompatible []\n"),
            std::string::npos)
      << doc;
  // A tree that is not there is judged as the device would judge it: refused.
  process_result missing =
      fw_seal({"verify", "--json", "--key", plain.key, plain.work / "missing"});
  // The status is 1 as for an error, but the document is a verdict: no "error" member, and
  // "verified" is false. The rows after this one are the opposite case.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(read(missing.out).rfind("schema 2 verify False\n", 0), 0u) << missing.out;
  EXPECT_NE(missing.out.find("\"verified\": false"), std::string::npos) << missing.out;
  // A key file that is not there, an unsealed tree and a missing tree given to inspect. Their
  // output is compared as a whole, so an error document may hold no entries and none of the three
  // members that a verdict carries.
  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"verify", "--json", "--key", plain.work / "no-key", package[0]},
        std::vector<std::string>{"inspect", "--json", "--key", plain.key, plain.setup},
        std::vector<std::string>{"inspect", "--json", "--key", plain.key,
                                 plain.work / "missing"}}) {
    SCOPED_TRACE(failing[0] + " " + failing.back());
    process_result failed = fw_seal(failing);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read(failed.out), "schema 2 " + failing[0] + " True\n") << failed.out;
  }
  process_result quiet = fw_seal({"verify", "--quiet", "--key", plain.key, package[0], package[1]});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out.rfind("verified ", 0), 0u) << quiet.out;
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
}

// Builds a tree by hand with openssl, so there is no manifest to compare with. Verify can then
// judge a file by its length and its padding alone, and has to say that it did no more, even when
// it passes.
TEST(FwSeal, VerifyWithoutAManifestChecksPaddingAndSaysSo) {
  plain_package plain;
  key_pair pair;
  pair = read_test_key(plain.key);
  temp_dir dir;
  std::string setup = dir / "setup";
  make_dirs(setup);
  openssl_encrypt_file(pair, plain.image, setup + "/good");
  process_result passed = fw_seal({"verify", "--key", plain.key, setup});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_NE(passed.err.find("no manifest; checked padding only"), std::string::npos) << passed.err;
  // One file for each of the two things that can still be noticed: a valid length with bad
  // padding, and a length that is no multiple of 16. "plain text" and its newline are 11 bytes,
  // the number in the message.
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
  // The count covers files that failed as well as the good one: 1 + 2 = 3.
  EXPECT_NE(failed.out.find("verified 3 files, "), std::string::npos) << failed.out;
}

// Verifies the same package three times: without a trailer, with the right one and with one whose
// last byte differs. The options are written once as two arguments and once with "=", so both
// spellings are covered.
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
  EXPECT_NE(wrong.err.find("its trailer is not the one given"), std::string::npos) << wrong.err;
}

// An in-place seal interrupted at one call, then run again as it was: the package ends
// sealed exactly once, or the re-run refuses and verify agrees. Each plan names the file or
// step it interrupts, and the table runs once more on a tree whose names hold blanks, tabs,
// backslashes and newlines.
TEST(FwSeal, InterruptedInPlaceSealsFinishOnARerun) {
  // Each row runs on a new package: one interrupted run, the same command again, then verify. Rows
  // cover the points where the tree, the record and the manifest disagree with each other, as
  // those are what a re-run has to sort out.
  struct interruption {
    const char* name;
    // Names the call to interrupt, the path it acts on, a number and, for a signal, whether it
    // comes before or after the call. For UNSEAL_TEST_SIGNAL the number is the signal, which ties
    // it to `status`: 9 gives 128 + 9 = 137 and 15 gives 143. For UNSEAL_TEST_FAULT it is the
    // error the call returns, 28 being a full disk.
    std::string plan;
    int status;                   // of the interrupted run
    bool add_file_after = false;  // the tree changes before the re-run: refused
    // Zero keeps the image of the package. A row that sets it must interrupt the sealing of the
    // image, since the checks made for it expect the image to be plain still.
    size_t image_bytes = 0;       // a larger image, so that a signal lands inside it
  } cases[] = {
      {"SIGKILL before the record is complete",
       "UNSEAL_TEST_SIGNAL=write:setup/.fw-seal.journal@2:9:before", 128 + SIGKILL},
      {"SIGKILL before a sealed file replaces its plaintext",
       "UNSEAL_TEST_SIGNAL=rename:setup/bin/tool:9:before", 128 + SIGKILL},
      {"SIGKILL right after, before the record says so",
       "UNSEAL_TEST_SIGNAL=rename:setup/bin/tool:9:after", 128 + SIGKILL},
      {"SIGKILL between the names of a hard-linked file",
       "UNSEAL_TEST_SIGNAL=rename:setup/sub/hard-b:9:before", 128 + SIGKILL},
      {"SIGKILL before the manifest is in place",
       "UNSEAL_TEST_SIGNAL=rename:setup/.fw-manifest:9:before", 128 + SIGKILL},
      {"SIGKILL after the manifest, before the record goes",
       "UNSEAL_TEST_SIGNAL=rename:setup/.fw-manifest:9:after", 128 + SIGKILL},
      {"SIGKILL at the very end, once the record is gone",
       "UNSEAL_TEST_SIGNAL=unlink:setup/.fw-seal.journal:9:after", 128 + SIGKILL},
      {"SIGTERM: the file in hand is finished", "UNSEAL_TEST_SIGNAL=rename:setup/blocks32:15:after",
       128 + SIGTERM},
      {"SIGINT once a file is written out",
       "UNSEAL_TEST_SIGNAL=fsync:setup/lib/a/b/c/deep.so:2:after", 128 + SIGINT},
      {"SIGHUP inside a large file", "UNSEAL_TEST_SIGNAL=write:package/flash.bin@2:1:after",
       128 + SIGHUP, false, 5 << 20},
      {"a full disk", "UNSEAL_TEST_FAULT=write:setup/lib/a/b/c/deep.so:28", 1},
      {"a file added after the interruption", "UNSEAL_TEST_SIGNAL=rename:setup/bin/tool:9:after",
       128 + SIGKILL, true},
  };
  for (bool odd_names : {false, true}) {
    for (const interruption& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (odd_names ? ", odd names" : ""));
      plain_package plain;
      if (odd_names) {
        for (const std::string name : {"a b.txt", "tab\there", "back\\slash", "new\nline"}) {
          write_file(plain.setup + "/" + name, "named " + name);
          plain.plaintexts["setup/" + name] = "named " + name;
        }
      }
      if (c.image_bytes != 0) {
        // The map is changed along with the file, or expect_sealed_once would compare the sealed
        // image with the bytes of the old one.
        plain.plaintexts["flash.bin"] = random_bytes(c.image_bytes);
        write_file(plain.image, plain.plaintexts["flash.bin"]);
      }
      process_result first = fw_seal_faulted(plain.seal_in_place(), c.plan);
      EXPECT_EQ(first.status, c.status) << first.err;
      // SIGKILL cannot be caught, so a killed run has no chance to print advice. The other rows,
      // the full disk among them, must end with the line that says how to go on.
      if (c.status != 128 + SIGKILL) {
        EXPECT_NE(first.err.find("; run the same command again to finish\n"), std::string::npos)
            << first.err;
      }
      if (c.image_bytes != 0) {
        // The image is still its plaintext, so the interrupted run had not put anything in its
        // place. The search for a leftover part stays at the top level of the root, where the
        // image lies; the record inside the setup directory is deeper and is meant to remain for
        // the re-run.
        EXPECT_EQ(read_file(plain.image), plain.plaintexts["flash.bin"])
            << "the image was replaced by a part of its sealed form";
        EXPECT_EQ(run_process({"find", plain.root, "-maxdepth", "1", "-name", ".fw-seal.*"}).out,
                  "")
            << "a part was left behind";
      }
      if (c.add_file_after)
        write_file(plain.setup + "/late", "added by hand\n");
      // Verify runs right after the re-run for all rows, before the branch below, because a
      // refused package must fail it just as a finished one must pass.
      process_result again = fw_seal(plain.seal_in_place());
      process_result verified = fw_seal(plain.verify(plain.root));
      if (c.add_file_after) {
        // The file added by hand is not in the record, so the re-run must not guess whether it
        // belongs. The row ends here: the checks that follow hold for a finished package.
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("late: not in the record of the interrupted run"),
                  std::string::npos)
            << again.err;
        EXPECT_EQ(verified.status, 1) << "verify passes a refused package";
        continue;
      }
      EXPECT_EQ(again.status, 0) << first.err << again.err;
      // The record counts each file once, however the run before it ended.
      std::string files = std::to_string(plain.plaintexts.size() - 1);
      EXPECT_EQ(again.out.rfind("sealed " + files + " files (", 0), 0u) << again.out;
      EXPECT_EQ(verified.status, 0) << verified.err;
      plain.expect_sealed_once(plain.root);
      // Covers the record, and temporary files under either of the two forms their names may take.
      // The manifest begins with .fw-manifest and does not match, as it has to stay.
      process_result leftovers =
          run_process({"find", plain.root, "-name", ".fw-seal*", "-o", "-name", "*.fw-seal-*"});
      EXPECT_EQ(leftovers.out, "") << "fw-seal's own files were left behind";
      struct stat a, b;
      ASSERT_EQ(stat((plain.setup + "/hard-a").c_str(), &a), 0);
      ASSERT_EQ(stat((plain.setup + "/sub/hard-b").c_str(), &b), 0);
      // One row kills the run between the two names of this pair. The re-run must then join the
      // second name to the sealed file and not write a new one.
      EXPECT_EQ(a.st_ino, b.st_ino) << "the hard links were split";
    }
  }
}

// The record of an in-place run holds for every name, every key and every second run: a
// re-run finishes only what this record, this key and this content say.
TEST(FwSeal, TheInPlaceRecordHoldsForEveryNameKeyAndRun) {
  // Kills the run with bin/tool already replaced by its sealed form and the record not yet saying
  // so. The tree is then part plain and part sealed, and it is the starting point of several
  // blocks below.
  const std::string killed_after_a_file = "UNSEAL_TEST_SIGNAL=rename:setup/bin/tool:9:after";
  {
    SCOPED_TRACE("names with a blank, a tab, a backslash and a newline");
    plain_package plain;
    for (const std::string name : {"a b.txt", "tab\there", "back\\slash", "new\nline"}) {
      write_file(plain.setup + "/" + name, "named " + name);
      plain.plaintexts["setup/" + name] = "named " + name;
    }
    EXPECT_NE(fw_seal_faulted(plain.seal_in_place(), killed_after_a_file).status, 0);
    process_result again = fw_seal(plain.seal_in_place());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fw_seal(plain.verify(plain.root)).status, 0);
    plain.expect_sealed_once(plain.root);
  }
  {
    SCOPED_TRACE("a re-run under another key");
    plain_package plain;
    EXPECT_NE(fw_seal_faulted(plain.seal_in_place(), killed_after_a_file).status, 0);
    std::string other = plain.work / "other.key";
    ASSERT_EQ(fw_seal({"keygen", "-o", other}).status, 0);
    // Taken after the interruption, as the half-sealed tree is the state that a refused re-run
    // must hand back unchanged. Finishing it under a second key would leave a package that no
    // single key opens.
    std::map<std::string, std::string> before = tree_snapshot(plain.root);
    std::vector<std::string> rerun = plain.seal_in_place();
    rerun[4] = other;
    process_result refused = fw_seal(rerun);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the interrupted run sealed under the key "), std::string::npos)
        << refused.err;
    EXPECT_TRUE(tree_snapshot(plain.root) == before) << "the tree was touched";
  }
  {
    SCOPED_TRACE("sealed files restored to plain text");
    plain_package plain;
    // Killed once the record marks its first file sealed.
    EXPECT_NE(fw_seal_faulted(plain.seal_in_place(),
                              "UNSEAL_TEST_SIGNAL=write:setup/.fw-seal.journal@3:9:after")
                  .status,
              0);
    // Puts the plain content back under all names while the record stays. The record now claims a
    // sealed file that is plain, as after restoring a backup over an interrupted run.
    for (const auto& [relative, plaintext] : plain.plaintexts)
      write_file(plain.root + "/" + relative, plaintext);
    // The re-run has to decrypt what the record calls sealed before it believes it. Going by the
    // record alone would skip the file and write a manifest over a package with plain files in it.
    process_result refused = fw_seal(plain.seal_in_place());
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find("the record says it is sealed, but it does not decrypt"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(path_exists(plain.setup + "/.fw-manifest")) << "a manifest of plain files";
  }
  // 64 hex digits, the right shape for a SHA-256. The rows that use it fail for the reason they
  // are named after and not for the digest.
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::string record;
    // The line the message must name, counted from 1. Three header lines are written before
    // `record`, so its first line is 4: "file" is on 4, "ready" on 5 and "sealed" on 6. In the row
    // whose record lacks the file, "sealed 1" follows a single "file" line; files are numbered
    // from 0, so 0 would have been the valid number.
    int line;
  } damaged[] = {
      {"a size that is no number", "file abc " + digest + " setup/bin/tool\n", 4},
      {"a sealed line without a number", "file 3 " + digest + " setup/bin/tool\nready\nsealed \n",
       6},
      {"a number beyond every count",
       "file 3 " + digest + " setup/bin/tool\nready\nsealed 99999999999999999999999\n", 6},
      {"a file the record does not have", "file 3 " + digest + " setup/bin/tool\nready\nsealed 1\n",
       6},
      {"a short digest", "file 3 abc setup/bin/tool\n", 4},
      {"an unknown escape", "file 3 " + digest + " setup/bin\\q\n", 4},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    write_file(plain.setup + "/.fw-seal.journal",
               "fw-seal journal 2\nkey 0123456789abcdef\ntrailer 0102030405060708\n" + c.record);
    // Holds the damaged record too, so the comparison after the run shows that neither the tree
    // nor the record was changed or removed.
    std::map<std::string, std::string> before = tree_snapshot(plain.root);
    process_result refused = fw_seal(plain.seal_in_place());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("damaged at line " + std::to_string(c.line)), std::string::npos)
        << refused.err;
    EXPECT_TRUE(tree_snapshot(plain.root) == before) << "the tree was touched";
  }
  {
    SCOPED_TRACE("two runs started together, one of them killed");
    plain_package plain;
    process_result killed;
    process_result other;
    // Each thread writes its own result, and both are read after the joins, so they need no lock.
    // Which of the two runs gets the tree first is left to chance, and the checks below have to
    // accept either order.
    std::thread first(
        [&] { killed = fw_seal_faulted(plain.seal_in_place(), killed_after_a_file); });
    std::thread second([&] { other = fw_seal(plain.seal_in_place()); });
    first.join();
    second.join();
    // Each ran alone, or was refused at once; whatever is left, one more run finishes.
    for (const process_result* run : {&killed, &other}) {
      // The four endings allowed: finished, killed as planned, turned away while the other held
      // the tree, or turned away because a manifest was there already. Anything else means that
      // the runs got in each other's way.
      EXPECT_TRUE(run->status == 0 || run->status == 128 + SIGKILL ||
                  run->err.find("another fw-seal is sealing this tree") != std::string::npos ||
                  run->err.find("already sealed (it has a manifest") != std::string::npos)
          << run->status << run->err;
    }
    // A zero status of the run without a fault means that it sealed the tree whole or finished
    // what the killed one had left. In the other case it was turned away, and one more run, with
    // nobody else at work, has to complete the job.
    if (other.status != 0) {
      process_result again = fw_seal(plain.seal_in_place());
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(fw_seal(plain.verify(plain.root)).status, 0);
    plain.expect_sealed_once(plain.root);
  }
  {
    SCOPED_TRACE("a second run at once");
    plain_package plain;
    // Stands in for a running fw-seal by holding the lock on the setup directory itself. O_CLOEXEC
    // matters: such a lock belongs to the open file description, and a child that inherited the
    // descriptor would keep the lock alive past the close below.
    int held = open(plain.setup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::map<std::string, std::string> before = tree_snapshot(plain.root);
    process_result refused = fw_seal(plain.seal_in_place());
    close(held);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("another fw-seal is sealing this tree"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(tree_snapshot(plain.root) == before) << "the tree was touched";
  }
}

// A sealed copy interrupted or failed anywhere leaves no package behind, and a run a signal
// stopped ends by that signal.
TEST(FwSeal, InterruptedOutputLeavesNoPackage) {
  // After each interruption the output name must still be free, the plain tree unchanged, and the
  // same command must succeed on a second try. Unlike an in-place run, this one has nothing to
  // resume: the re-run seals the copy from the start.
  const struct {
    const char* plan;
    int status;
  } cases[] = {
      {"UNSEAL_TEST_SIGNAL=write:setup/bin/tool:9:before", 128 + SIGKILL},
      {"UNSEAL_TEST_FAULT=write:setup/bin/tool:28", 1},
      {"UNSEAL_TEST_SIGNAL=write:setup/bin/tool:15:after", 128 + SIGTERM},
      {"UNSEAL_TEST_SIGNAL=write:flash.bin@1:2:after", 128 + SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    plain_package plain;
    // A large image, so that the signal lands inside it.
    plain.plaintexts["flash.bin"] = random_bytes(3 << 20);
    write_file(plain.image, plain.plaintexts["flash.bin"]);
    std::map<std::string, std::string> before = tree_snapshot(plain.root);
    process_result first = fw_seal_faulted(plain.seal_output(plain.key), c.plan);
    EXPECT_EQ(first.status, c.status) << first.err;
    // Only a caught signal leads to this message. A killed run cannot print, and the full disk is
    // reported as an error of its own.
    if (c.status == 128 + SIGTERM || c.status == 128 + SIGINT) {
      EXPECT_NE(first.err.find("fw-seal: interrupted; nothing was written to "), std::string::npos)
          << first.err;
    }
    EXPECT_FALSE(path_exists(plain.sealed)) << "a partial package took the name";
    // A run that was killed could not remove its unfinished directory, so the listing is checked
    // for the other rows here. For the killed one it is checked after the re-run, which has to
    // clear away what it finds.
    if (c.status != 128 + SIGKILL) {
      EXPECT_EQ(run_process({"ls", "-A", plain.work.path}).out, "key\npackage\n")
          << "something was left beside the output";
    }
    EXPECT_EQ(tree_snapshot(plain.root), before);
    process_result again = fw_seal(plain.seal_output(plain.key));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fw_seal(plain.verify(plain.sealed)).status, 0);
    plain.expect_sealed_once(plain.sealed);
    // What a killed run left, no live run holds: the next run removed it.
    EXPECT_EQ(run_process({"ls", "-A", plain.work.path}).out, "key\npackage\nsealed\n");
  }
}

// Four separate reasons to refuse a tree, and between them the nearest cases that must still be
// sealed, or accepted as done. Wherever the tree is at risk of being changed, it is compared with
// a snapshot or read back.
TEST(FwSeal, RefusesWhatWouldBeSealedTwiceOrIsNotItsOwn) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_in_place()).status, 0);
  std::map<std::string, std::string> sealed = tree_snapshot(plain.root);
  // The same command again finds its own finished work (it may have been killed just before it
  // said so) and seals nothing twice; another command finds a sealed tree.
  process_result again = fw_seal(plain.seal_in_place());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("sealed 10 files (", 0), 0u) << again.out;
  EXPECT_EQ(tree_snapshot(plain.root), sealed);
  std::vector<std::string> other_trailer = plain.seal_in_place();
  // Position 6 is the trailer. A last byte of 09 where the package has 08 makes this another
  // command, so the manifest is no longer the one it would write, and the tree counts as somebody
  // else's sealed package.
  other_trailer[6] = "0102030405060709";
  process_result other = fw_seal(other_trailer);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("already sealed (it has a manifest"), std::string::npos) << other.err;
  std::string output = plain.work / "out";
  std::vector<std::string> copy = {"seal", "--key", plain.key, "--output", output, plain.setup};
  process_result from_sealed = fw_seal(copy);
  // Sealing from a sealed tree into a new directory would give a copy sealed twice, so it is
  // refused just as in place, and the source stays as it was.
  EXPECT_EQ(from_sealed.status, 1);
  EXPECT_EQ(tree_snapshot(plain.root), sealed);

  // Half sealed by other means: no record to finish it from.
  plain_package half;
  key_pair pair;
  pair = read_test_key(half.key);
  // Two files encrypted directly, with neither record nor manifest to explain them. The refusal
  // can rest on nothing but their padding under this key.
  for (const char* relative : {"setup/bin/tool", "setup/.hidden"})
    write_file(half.root + "/" + relative, evp_encrypt(pair, half.plaintexts[relative]));
  process_result refused = fw_seal(half.seal_in_place());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("files look sealed already (valid padding under this key)"),
            std::string::npos)
      << refused.err;
  // A file whose last block ends in one byte of valid padding is what chance gives a plain
  // tree once in 255 files: it is sealed, even as the only file of its tree.
  plain_package chance;
  key_pair chance_key;
  chance_key = read_test_key(chance.key);
  // 15 bytes leave room for a single byte of padding, so the ciphertext is one block of 16. Used
  // as a payload file, it is a stand-alone example of content whose last block decrypts to one
  // valid padding byte.
  const std::string one_byte_of_padding = evp_encrypt(chance_key, std::string(15, 'x'));
  write_file(chance.setup + "/bin/tool", one_byte_of_padding);
  EXPECT_EQ(fw_seal(chance.seal_in_place()).status, 0);
  // A tree with one payload file and neither check nor patch, hence the option for unusual
  // scripts. Here the lucky file is the whole tree, so a gate that went by the share of files that
  // look sealed would refuse it.
  plain_tree alone(chance.work / "alone");
  alone.add_file("payload", one_byte_of_padding);
  process_result lone = fw_seal({"seal", "--quiet", "--allow-unusual-scripts", "--key", chance.key,
                                 "--output", chance.work / "alone-sealed", alone.setup()});
  EXPECT_EQ(lone.status, 0) << lone.err;
  EXPECT_EQ(fw_seal({"verify", "--key", chance.key, chance.work / "alone-sealed/setup"}).status, 0);

  // A name fw-seal keeps for itself, found without a record of fw-seal's: not removed.
  plain_package reserved;
  // Lies in a subdirectory, so the search for reserved names has to cover the whole tree and not
  // just its top. Content is read back afterwards, because removing such a name as a leftover
  // would destroy a file that fw-seal did not make.
  write_file(reserved.setup + "/bin/.fw-seal.tmp", "the user's own\n");
  process_result kept = fw_seal(reserved.seal_in_place());
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("a name fw-seal keeps for its own temporary files"), std::string::npos);
  EXPECT_EQ(read_file(reserved.setup + "/bin/.fw-seal.tmp"), "the user's own\n");

  // An existing output directory, even an empty one, is never written into.
  plain_package fresh;
  make_dirs(fresh.sealed);
  process_result existing = fw_seal(fresh.seal_output(fresh.key));
  EXPECT_EQ(existing.status, 1);
  EXPECT_NE(existing.err.find("exists; fw-seal writes a package only into a new directory"),
            std::string::npos)
      << existing.err;
}

// The gate counts what chance gives a plain tree: files whose last blocks are the same count
// once, and an image is read as it stands or without a trailer, whichever its length allows;
// an image sealed already is refused, or named in a warning, never sealed twice in silence.
TEST(FwSeal, TheAlreadySealedGateCountsWhatChanceGives) {
  {
    SCOPED_TRACE("five zero-filled files under a key their last block has valid padding under");
    temp_dir work;
    key_pair pair = {};
    // Looks for a key under which a block of zeros decrypts to valid padding, about one in 256, so
    // 20000 tries leave practically no chance of finding none. 32 zero bytes can stand for the
    // 4096 of the files: in CBC the last block depends on itself and the block before, and both
    // are zeros in either case. The IV has no part in it.
    bool found = false;
    for (int tries = 0; tries < 20000 && !found; ++tries) {
      std::string bytes = random_bytes(sizeof pair.key + sizeof pair.iv);
      memcpy(pair.key, bytes.data(), sizeof pair.key);
      memcpy(pair.iv, bytes.data() + sizeof pair.key, sizeof pair.iv);
      evp_decrypt(pair, std::string(32, '\0'), &found);
    }
    ASSERT_TRUE(found) << "no key found";
    write_file(work / "key", key_file_text(pair), 0600);
    plain_tree tree(work / "plain");
    tree.add_scripts("exit 0\n", "exit 0\n");
    // All five files end in the same block, so all five have valid padding, or none has. Counted
    // one by one they would look like a sealed tree; as one piece of evidence they must not stop
    // the seal.
    for (int i = 0; i < 5; ++i)
      tree.add_file("zeros/" + std::to_string(i), std::string(4096, '\0'));
    process_result sealed =
        fw_seal(tree.seal_output({"--quiet", "--key", work / "key"}, work / "out"));
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(fw_seal({"verify", "--quiet", "--key", work / "key", work / "out/setup"}).status, 0);
  }
  temp_dir keys;
  ASSERT_EQ(fw_seal({"keygen", "-o", keys / "key"}).status, 0);
  key_pair pair;
  pair = read_test_key(keys / "key");
  // Tries all lengths that padding can have. 32 - padding random bytes always encrypt to 32: 31
  // bytes with 1 of padding, 16 bytes with a whole block of it.
  for (int padding = 1; padding <= 16; ++padding) {
    for (bool sealed_with_trailer : {false, true}) {
      for (bool run_with_trailer : {false, true}) {
        SCOPED_TRACE("padding " + std::to_string(padding) +
                     (sealed_with_trailer ? ", sealed with a trailer" : "") +
                     (run_with_trailer ? ", sealed again with one" : ""));
        temp_dir work;
        plain_tree tree(work / "plain");
        tree.add_scripts("exit 0\n", "exit 0\n");
        // The image is 32 bytes without a trailer and 40 with one. As 40 is not a multiple of 16,
        // the length shows that the last 8 bytes have to be set aside before the padding can be
        // read. Whether the second command names a trailer must make no difference.
        tree.set_image(evp_encrypt(pair, random_bytes(32 - padding)) +
                       (sealed_with_trailer ? "TRAILER!" : ""));
        std::vector<std::string> options = {"--quiet", "--key", keys / "key"};
        if (run_with_trailer)
          options.insert(options.end(), {"--image-trailer", "0102030405060708"});
        process_result again = fw_seal(tree.seal_output(options, work / "out"));
        bool refused = again.status == 1 &&
                       again.err.find("1 of 1 file looks sealed already") != std::string::npos;
        // The search text stops at "byte" and so fits both the singular, for 1, and the plural.
        bool warned = again.status == 0 &&
                      again.err.find("flash.bin ends in " + std::to_string(padding) + " byte") !=
                          std::string::npos;
        EXPECT_TRUE(refused || warned) << again.status << "\n" << again.err;
        // Fixes the boundary: up to 4 bytes of padding give a warning and the seal goes ahead,
        // from 5 on it is refused. With the expectation before it, no length from 1 to 16 may pass
        // without a word.
        EXPECT_EQ(refused, padding >= 5) << "chance gives 4 bytes of padding now and then";
      }
    }
  }
}

// What fw-seal refuses before it writes anything: each row leaves the plain tree, the work
// directory and the output name as they were.
TEST(FwSeal, RefusedBeforeAnythingIsWritten) {
  struct refusal {
    const char* name;
    std::string complaint;
  };
  // The name is more than a label here: the chain in the loop compares it to choose how to prepare
  // the tree. A new row needs a branch of its own, or it falls into the last one and is run as the
  // signing-key case.
  const refusal cases[] = {
      {"an output directory inside the setup tree", "lies inside the setup tree"},
      {"the same, written with a slash", "lies inside the setup tree"},
      {"an output directory that holds the tree and the image", "holds the setup tree"},
      {"an output directory that holds the image", "holds the image"},
      {"a copy of a tree that lost its manifest", "sealed already (valid padding under this key)"},
      {"a check whose first line ends in CR", "its first line ends in CR"},
      {"a public key given to sign with", "is not a PEM private key; nothing was written"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    std::vector<std::string> args = plain.seal_output(plain.key);
    std::string name = c.name;
    if (name == "an output directory inside the setup tree") {
      args[7] = plain.setup + "/sealed";
    } else if (name == "the same, written with a slash") {
      // The path goes through an existing subdirectory and back out, and ends in a slash. A
      // comparison of the text alone could miss that it names the same place as the row before.
      args[7] = plain.setup + "/sub/../sealed/";
    } else if (name == "an output directory that holds the tree and the image") {
      args[7] = plain.root;
    } else if (name == "an output directory that holds the image") {
      std::string elsewhere = plain.work / "elsewhere";
      make_dirs(elsewhere);
      // Moves the image out of the package root, so that the output directory holds the image but
      // not the setup tree. Position 9 has to follow the move, or the command would fail for a
      // missing image.
      ASSERT_EQ(rename(plain.image.c_str(), (elsewhere + "/flash.bin").c_str()), 0);
      args[7] = elsewhere;
      args[9] = elsewhere + "/flash.bin";
    } else if (name == "a copy of a tree that lost its manifest") {
      ASSERT_EQ(fw_seal(plain.seal_in_place()).status, 0);
      ASSERT_EQ(unlink((plain.setup + "/.fw-manifest").c_str()), 0);
      // The check and patch of a sealed tree are ciphertext and no longer start with "#!". Without
      // this option the refusal could be about the scripts, and the gate for sealed files would
      // not be what is tested.
      args.insert(args.begin() + 1, "--allow-unusual-scripts");
    } else if (name == "a check whose first line ends in CR") {
      write_file(plain.setup + "/check", "#!/bin/sh\r\necho check ok\r\n", 0755);
    } else {
      std::string release = plain.work / "release";
      ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", release}).status, 0);
      args.insert(args.begin() + 1, {"--sign", release + ".pub"});
    }
    // Taken after the row has prepared its tree, and of the whole work directory: it covers the
    // package, the key, the output name and anything that might be left beside them.
    std::map<std::string, std::string> before = tree_snapshot(plain.work.path);
    process_result refused = fw_seal(args);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find(c.complaint), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.rfind("fw-seal: ", 0), 0u) << refused.err;
    EXPECT_TRUE(tree_snapshot(plain.work.path) == before) << "something was written";
  }
}

// A key file that others can read still seals, with a warning that names it.
TEST(FwSeal, WarnsOfAKeyFileOthersCanRead) {
  // Shows the warning at mode 0644 and its absence at 0600. The mode must not change the outcome,
  // so the seal has to succeed with the warning on standard error.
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

TEST(FwSeal, TheImageMayNotBeAHardLinkOfThePayload) {
  plain_package plain;
  // Replaces the image with a second name of bin/tool. The image's path still lies outside the
  // setup tree, so a check of paths finds nothing wrong; that both names are one file shows in the
  // inode alone.
  unlink(plain.image.c_str());
  ASSERT_EQ(link((plain.setup + "/bin/tool").c_str(), plain.image.c_str()), 0);
  process_result result = fw_seal(plain.seal_output(plain.key));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("the image is a hard link of a file of the setup tree"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(path_exists(plain.sealed));
}

TEST(FwSeal, TheScriptsMustBeScriptsTheDeviceCanRun) {
  struct script_case {
    const char* name;
    // Turns a good package into the row's bad one, given the setup directory. A plain function
    // pointer is enough, as the lambdas capture nothing.
    void (*spoil)(const std::string& setup);
    const char* complaint;
  } cases[] = {
      {"check missing", [](const std::string& s) { unlink((s + "/check").c_str()); },
       "check: missing"},
      {"patch not executable", [](const std::string& s) { chmod((s + "/patch").c_str(), 0644); },
       "patch: not executable"},
      {"check a link",
       [](const std::string& s) {
         // The link leads to a perfectly good script, so it is refused for being a link and not
         // for what it points to.
         rename((s + "/check").c_str(), (s + "/real-check").c_str());
         symlink("real-check", (s + "/check").c_str());
       },
       "check: not a regular file"},
      {"patch no script",
       [](const std::string& s) {
         // The literal is split after \x7f because E is a hex digit: written in one piece, the
         // escape would take it in and no longer mean the single byte 0x7f.
         write_file(s + "/patch",
                    "\x7f"
                    "ELF",
                    0755);
       },
       "patch: does not start with \"#!\""},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    c.spoil(plain.setup);
    process_result refused = fw_seal(plain.seal_output(plain.key));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(c.complaint), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--allow-unusual-scripts"), std::string::npos);
    std::vector<std::string> anyway = plain.seal_output(plain.key);
    // The same spoiled tree is sealed to the same output name. That this works also shows that the
    // refused run left no directory there, since an existing one would be turned down.
    anyway.insert(anyway.begin() + 1, "--allow-unusual-scripts");
    EXPECT_EQ(fw_seal(anyway).status, 0);
  }
}

TEST(FwSeal, NamesAreShownEscaped) {
  plain_package plain;
  // A file name that tries to print a false summary line of its own, then clears the terminal line
  // and returns to its start. Shown raw, it could make a failed verify look like a passed one.
  std::string forged = "x\nverified 9 files, 144 bytes, 0 failures\n\x1b[2K\r";
  key_pair pair;
  pair = read_test_key(plain.key);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  write_file(plain.sealed + "/setup/" + forged, evp_encrypt(pair, "extra"));
  process_result result = fw_seal(plain.verify(plain.sealed));
  EXPECT_EQ(result.status, 1);
  // The expected form keeps the name on one line: a newline becomes \n, a blank gets a backslash,
  // the carriage return is \r and the escape byte is written in octal as \033. The doubled
  // backslashes are those of the C++ literal.
  EXPECT_NE(
      result.err.find("x\\nverified\\ 9\\ files,\\ 144\\ bytes,\\ 0\\ failures\\n\\033[2K\\r: "
                      "not in the manifest"),
      std::string::npos)
      << result.err;
  // With its blanks escaped, the name no longer contains this text, and the true summary counts
  // one failure, so neither may bring it to standard output.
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
  // 127 is how a command that could not be found ends, so the test is skipped on a host without
  // that tool and not failed.
  if (on_terminal.status == 127)
    GTEST_SKIP() << "no script(1) here";
  // The carriage return lets each update write over the one before it. The image is not given to
  // this command, so the total is the 9 files of the tree.
  EXPECT_NE(on_terminal.out.find("\rverifying: 9/9 files"), std::string::npos) << on_terminal.out;
  process_result quiet = run_process({"script", "-qfec", command + " --quiet", "/dev/null"});
  EXPECT_EQ(quiet.out.find("verifying:"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("verified 9 files"), std::string::npos) << quiet.out;
  // The same command with its output in a pipe must print no progress, without being told to be
  // quiet.
  process_result piped = fw_seal({"verify", "--key", plain.key, plain.sealed + "/setup"});
  EXPECT_EQ(piped.err.find("verifying:"), std::string::npos) << piped.err;
}

TEST(FwSeal, KeygenWritesWholeNewPrivateFilesOnly) {
  temp_dir dir;
  std::string key = dir / "new.key";
  process_result made = fw_seal({"keygen", "-o", key});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat status;
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  // Read and write for the owner and nothing for others, which is also the mode that draws no
  // warning when the key is used.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  key_pair pair;
  pair = read_test_key(key);
  // Compares the whole of standard error: the fingerprint is printed, and nothing else, least of
  // all the key.
  EXPECT_EQ(made.err, "fw-seal: key fingerprint " + key_fingerprint(pair) + "\n");
  std::string first = read_file(key);
  process_result again = fw_seal({"keygen", "--output=" + key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos);
  EXPECT_EQ(read_file(key), first);
  process_result to_stdout = fw_seal({"keygen"});
  EXPECT_EQ(to_stdout.status, 0);
  // A second key must differ in content but not in size, as the file has a fixed layout.
  EXPECT_NE(to_stdout.out, first);
  EXPECT_EQ(to_stdout.out.size(), first.size());

  // A full disk: a message, and no file left that would block the retry.
  std::string full = dir / "full.key";
  std::vector<std::string> args = {"keygen", "-o", full};
  // The write fails with error 28. Because keygen refuses to write over an existing file, a
  // partial one left behind would block the same command from ever succeeding; the last line of
  // the test runs it again to show that the name is free.
  process_result failed = fw_seal_faulted(args, "UNSEAL_TEST_FAULT=write:1:28");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("cannot write (28:No space left on device)"), std::string::npos)
      << failed.err;
  EXPECT_FALSE(path_exists(full));
  EXPECT_EQ(run_process({"ls", "-A", dir.path}).out, "new.key\n");
  EXPECT_EQ(fw_seal(args).status, 0);
}

TEST(FwSeal, SigningKeysAndSignedManifests) {
  plain_package plain;
  std::string name = plain.work / "release";
  // With --signing, one name gives two files: the private key under the name itself and the public
  // key with .pub added.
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
  process_result der = run_process(
      {"sh", "-c",
       "openssl pkey -pubin -in " + shell_quote(name + ".pub") + " -outform DER | sha256sum"});
  // 16 hex digits, the first 8 bytes of the digest. This ID is also what verify prints further
  // down when a package was signed by a key other than the one expected.
  std::string id = der.out.substr(0, 16);
  EXPECT_NE(made.err.find(": key ID " + id + "\n"), std::string::npos) << made.err;
  std::string first = read_file(name);
  EXPECT_EQ(fw_seal({"keygen", "--signing", "-o", name}).status, 1);
  EXPECT_EQ(read_file(name), first) << "a signing key was overwritten";
  // The expected status is 2, a usage error, and not the 1 of a command that failed: without an
  // output name this is turned down before any key is made.
  EXPECT_EQ(fw_seal({"keygen", "--signing"}).status, 2) << "a private key on a terminal";

  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--sign", name});
  ASSERT_EQ(fw_seal(seal).status, 0);
  std::vector<std::string> verify = plain.verify(plain.sealed);
  verify.insert(verify.begin() + 1, {"--signing-key", name + ".pub"});
  EXPECT_EQ(fw_seal(verify).status, 0);
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "other"}).status, 0);
  // Position 2 is the public key's path, because the two arguments were inserted just after the
  // command name. The rest of the command stays the same, so a different result can come only from
  // the key, or below from the removed signature.
  verify[2] = plain.work / "other.pub";
  process_result other = fw_seal(verify);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find(".fw-signature: signed by the key " + id + ", not by " +
                           plain.work / "other.pub ("),
            std::string::npos)
      << other.err;
  unlink((plain.sealed + "/setup/.fw-signature").c_str());
  verify[2] = name + ".pub";
  process_result unsigned_package = fw_seal(verify);
  // Once a public key is given, a missing signature is a failure. An unsigned package passes only
  // when verify is not asked about signatures.
  EXPECT_EQ(unsigned_package.status, 1);
  EXPECT_NE(unsigned_package.err.find(".fw-signature: not signed"), std::string::npos)
      << unsigned_package.err;
}

// A signed device hands over only to scripts that are regular files of the manifest, so a
// signed seal refuses what it would refuse, whatever --allow-unusual-scripts says.
TEST(FwSeal, ASignedSealRefusesScriptsASignedDeviceWouldRefuse) {
  plain_package plain;
  std::string signing = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  ASSERT_EQ(unlink((plain.setup + "/patch").c_str()), 0);
  // The patch script becomes a link to a valid script. That is unusual but works on an unsigned
  // package, while a manifest has no digest for a link's content, so a signature would not cover
  // what runs.
  ASSERT_EQ(symlink("check", (plain.setup + "/patch").c_str()), 0);
  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--sign", signing, "--allow-unusual-scripts"});
  process_result refused = fw_seal(seal);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find(plain.setup + "/patch: missing or not a regular file; a signed device"),
      std::string::npos)
      << refused.err;
  EXPECT_FALSE(path_exists(plain.sealed)) << "something was written";
  // Removes two arguments, --sign and its key, and leaves --allow-unusual-scripts in place. The
  // same tree and output name must then work, which shows that the signature alone made the
  // difference.
  seal.erase(seal.begin() + 1, seal.begin() + 3);  // unsigned, the scripts are the package's affair
  EXPECT_EQ(fw_seal(seal).status, 0);
}

// The process ID a sign command wrote to `path` as it started; 0 when fw-seal, `fw`, ended first.
int pid_written_to(const std::string& path, int fw) {
  // Polls every 10 ms until one of two things happens: the file holds a whole line, or fw-seal has
  // ended. The newline is what shows that the number is complete; a file read in the middle of a
  // write could give a shortened ID, and the caller would then signal a stranger.
  for (;;) {
    std::string text = path_exists(path) ? read_file(path) : "";
    if (!text.empty() && text.back() == '\n')
      return atoi(text.c_str());
    siginfo_t info = {};
    // WNOWAIT looks at the ended child without reaping it, so the caller can still collect its
    // status and memory. With WNOHANG the call also returns 0 when nothing has ended; `info` was
    // zeroed, so si_pid is then 0 and does not match.
    if (waitid(P_PID, static_cast<id_t>(fw), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == fw)
      return 0;
    usleep(10000);
  }
}

// Waits for fw-seal: its status and peak memory. One still running after a minute is killed
// and counted as hung, so that a fault fails the test instead of stalling it.
int wait_for_fw_seal(int fw, long* peak_kib, bool* hung) {
  *hung = true;
  // 6000 waits of 10 ms make the minute. The check does not reap the process, so wait_for_process
  // after the loop still finds it, whether it ended by itself or is killed there.
  for (int waits = 0; waits < 6000 && *hung; ++waits) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(fw), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == fw) {
      *hung = false;
    } else {
      usleep(10000);
    }
  }
  if (*hung)
    kill(fw, SIGKILL);
  return wait_for_process(fw, peak_kib);
}

// A sign command that writes too much, hangs or ignores signals is ended, by seal --output and
// by sign alike: fw-seal reads at most 64 KiB of what it writes, passes SIGINT, SIGTERM and
// SIGHUP on to it, kills it a second later if it is still there, reaps it and ends by the
// signal; --sign-timeout ends it the same way. fw-seal stays small, and nothing is written.
TEST(FwSeal, ASignCommandIsBoundedAndStoppable) {
  // Runs the table twice, through seal --output and through sign, as both start the sign command.
  // fw-seal is started in the background here, because the test has to signal it and measure it
  // while the command is running.
  temp_dir keys;
  std::string signing = keys / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  // Every command first writes its process ID to $PID_FILE. The trapping one writes the name
  // of the signal it is given to $GOT_FILE, ends its sleep and exits.
  const std::string pid_first = R"(echo $$ >"$PID_FILE"; )";
  // The traps are set before the process ID is written, and the test waits for that ID, so no
  // signal can arrive while they are missing. The sleep runs in the background with `wait` in
  // front, since a shell puts off a trap until a foreground command has ended, which here could
  // take 60 seconds.
  const std::string trapping =
      R"(for s in INT TERM HUP; do )"
      R"(trap "kill \$! 2>/dev/null; echo $s >\"\$GOT_FILE\"; exit 1" $s; done; )" +
      pid_first + "sleep 60 & wait";
  const std::string too_much = "the sign command wrote more than 65536 bytes";
  const std::string interrupted = "the sign command was interrupted";
  struct command_case {
    const char* name;
    std::string command;
    std::vector<std::string> options;
    int signal;  // sent to fw-seal once the command runs; 0: none
    int status;
    std::string complaint;
    // Empty when the command is expected to receive no signal that it records, as for the one that
    // ignores SIGTERM and has to be killed.
    std::string got;  // what the command wrote to $GOT_FILE
  } cases[] = {
      {"300 MB on its standard output",
       pid_first + "head -c 300000000 /dev/zero",
       {},
       0,
       1,
       too_much + "; a DER signature takes at most 72",
       ""},
      {"a byte more than 64 KiB", pid_first + "head -c 65537 /dev/zero", {}, 0, 1, too_much, ""},
      {"64 KiB, all read",
       pid_first + "head -c 65536 /dev/zero",
       {},
       0,
       1,
       "what the signer gave is not a DER ECDSA signature",
       ""},
      {"SIGTERM", trapping, {}, SIGTERM, 128 + SIGTERM, interrupted, "TERM\n"},
      {"SIGINT", trapping, {}, SIGINT, 128 + SIGINT, interrupted, "INT\n"},
      {"SIGHUP", trapping, {}, SIGHUP, 128 + SIGHUP, interrupted, "HUP\n"},
      {"SIGTERM to a command that ignores it",
       "trap '' TERM; " + pid_first + "while :; do sleep 1; done",
       {},
       SIGTERM,
       128 + SIGTERM,
       interrupted,
       ""},
      {"longer than --sign-timeout",
       trapping,
       {"--sign-timeout", "1"},
       0,
       1,
       "the sign command took longer than 1 second",
       "TERM\n"},
  };
  for (bool sealing : {true, false}) {
    for (const command_case& c : cases) {
      SCOPED_TRACE(std::string(sealing ? "seal --output: " : "sign: ") + c.name);
      plain_package plain;
      std::vector<std::string> args = plain.seal_output(plain.key);
      if (!sealing) {
        // Signed already: a failed sign leaves the old signature.
        std::vector<std::string> signed_seal = args;
        signed_seal.insert(signed_seal.begin() + 1, {"--sign", signing});
        ASSERT_EQ(fw_seal(signed_seal).status, 0);
        // The sign form takes the place of the seal arguments. The package it works on has just
        // been sealed and signed, so the snapshot below includes a signature that a failed run
        // must leave alone.
        args = {"sign",
                "--quiet",
                "--key",
                plain.key,
                plain.sealed + "/setup",
                plain.sealed + "/flash.bin"};
      }
      args.insert(args.begin() + 1,
                  {"--sign-command", c.command, "--signing-key", signing + ".pub"});
      args.insert(args.begin() + 1, c.options.begin(), c.options.end());
      // start_process is given the whole command line, program first, unlike the fw_seal helper,
      // which takes the arguments alone. It is put in front last, because the insertions before it
      // count positions from the command name.
      args.insert(args.begin(), fw_seal_path());
      std::map<std::string, std::string> before = tree_snapshot(plain.work.path);
      // A directory apart from the package's work directory: the output, the process ID and the
      // signal's name are written while fw-seal runs and would otherwise show up in the snapshot
      // as changes.
      temp_dir run;
      process_options files;
      files.environment = {"PID_FILE=" + run / "pid", "GOT_FILE=" + run / "got"};
      // A child counts the memory it had as a copy of this process before its exec: a trivial
      // one started the same way is the floor the bound stands on.
      long floor_kib = 0;
      wait_for_process(start_process({"true"}, run / "true.out", run / "true.err"), &floor_kib);
      int fw = start_process(args, run / "out", run / "err", files);
      int command = pid_written_to(run / "pid", fw);
      // Sent only once the command is known to run. The test for a positive ID also keeps out 0,
      // the result when fw-seal ended first.
      if (c.signal != 0 && command > 0)
        kill(fw, c.signal);
      long peak_kib = 0;
      bool hung = false;
      int status = wait_for_fw_seal(fw, &peak_kib, &hung);
      std::string err = read_file(run / "err");
      EXPECT_FALSE(hung) << "fw-seal did not end\n" << err;
      EXPECT_EQ(status, c.status) << err;
      EXPECT_NE(err.find(c.complaint), std::string::npos) << err;
      EXPECT_GT(command, 0) << "the command never started\n" << err;
      // Signal 0 checks that a process exists without sending anything. A command that has ended
      // but was not reaped would still be found, so ESRCH shows that fw-seal both stopped and
      // collected it.
      bool gone = command <= 0 || (kill(command, 0) != 0 && errno == ESRCH);
      EXPECT_TRUE(gone) << "the sign command was left running";
      if (!gone)
        kill(command, SIGKILL);
      EXPECT_EQ(path_exists(run / "got") ? read_file(run / "got") : "", c.got);
      // 64 * 1024 KiB are 64 MiB above the floor. Holding the 300 MB that the first command writes
      // would go far beyond that, so this row shows that the output is dropped and not gathered.
      EXPECT_LT(peak_kib, floor_kib + 64 * 1024) << "fw-seal's peak memory, in KiB";
      if (sealing) {
        EXPECT_FALSE(path_exists(plain.sealed)) << "a package took the name";
      }
      EXPECT_TRUE(tree_snapshot(plain.work.path) == before) << "something was written";
    }
  }
  {
    SCOPED_TRACE("a command that signs, within its time");
    plain_package plain;
    // Reads what is to be signed from its standard input and writes the DER signature to its
    // standard output, which is all that fw-seal asks of a sign command.
    std::string command = "openssl dgst -sha256 -sign " + shell_quote(signing);
    std::vector<std::string> seal = plain.seal_output(plain.key);
    seal.insert(seal.begin() + 1, {"--sign-command", command, "--signing-key", signing + ".pub",
                                   "--sign-timeout", "60"});
    process_result sealed = fw_seal(seal);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::vector<std::string> verify = plain.verify(plain.sealed);
    verify.insert(verify.begin() + 1, {"--signing-key", signing + ".pub"});
    EXPECT_EQ(fw_seal(verify).status, 0);
    // Signs the finished package once more through the sign command. The earlier signature has to
    // be replaced, and verify with the same public key must pass again.
    process_result signed_again =
        fw_seal({"sign", "--quiet", "--key", plain.key, "--sign-command", command, "--signing-key",
                 signing + ".pub", "--sign-timeout", "60", plain.sealed + "/setup",
                 plain.sealed + "/flash.bin"});
    EXPECT_EQ(signed_again.status, 0) << signed_again.err;
    EXPECT_EQ(fw_seal(verify).status, 0);
  }
}

// --signature reads a pipe to its end, however slowly it is written, and never more than the
// room of a signature: a writer that goes on forever is refused after 1025 bytes.
TEST(FwSeal, SignTakesASignatureFromAPipe) {
  plain_package plain;
  std::string signing = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  std::vector<std::string> package = {plain.sealed + "/setup", plain.sealed + "/flash.bin"};
  std::vector<std::string> payload = {"sign", "--print-payload", "--key", plain.key};
  payload.insert(payload.end(), package.begin(), package.end());
  temp_dir pipes;
  // The payload as fw-seal prints it, saved byte for byte for openssl to sign. This is the route
  // for a key that fw-seal has no access to: print, sign elsewhere, bring the signature back.
  write_file(pipes / "payload", fw_seal(payload).out);
  ASSERT_EQ(run_process({"openssl", "dgst", "-sha256", "-sign", signing, "-out", pipes / "sig",
                         pipes / "payload"})
                .status,
            0);
  const struct {
    const char* name;
    // The row in two parts keeps the pipe open over its pause by redirecting the whole shell, so
    // the reader sees a delay and not an end. `head -c 10` gives bytes 1 to 10 and `tail -c +11`
    // the rest from byte 11; a reader that stopped at its first short read would get 10 bytes of
    // the signature.
    std::string writer;  // sh script; $FIFO is the pipe, $SIG the signature
    int status;
    std::string complaint;
  } cases[] = {
      {"opened a second late", R"(sleep 1; exec cat "$SIG" >"$FIFO")", 0, ""},
      {"in two parts a second apart",
       R"(exec >"$FIFO"; head -c 10 "$SIG"; sleep 1; exec tail -c +11 "$SIG")", 0, ""},
      {"without end", R"(exec cat /dev/zero >"$FIFO")", 1,
       "(a DER signature of at most 1024 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = pipes / "fifo";
    // Each row gets a new pipe, so nothing from the writer before it can be left in it.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::map<std::string, std::string> before = tree_snapshot(plain.sealed);
    process_options places;
    places.environment = {"FIFO=" + fifo, "SIG=" + pipes / "sig"};
    int writer = start_process({"sh", "-c", c.writer}, pipes / "out", pipes / "err", places);
    std::vector<std::string> sign = {"sign",        "--quiet", "--key",         plain.key,
                                     "--signature", fifo,      "--signing-key", signing + ".pub"};
    sign.insert(sign.end(), package.begin(), package.end());
    process_result result = fw_seal(sign);
    // A writer may still be blocked, for instance in opening the pipe when fw-seal stopped before
    // reading. Killing it keeps the wait that follows from lasting forever; one that has ended is
    // not reaped yet, so its ID is still its own.
    kill(writer, SIGKILL);
    wait_for_process(writer);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.complaint), std::string::npos) << result.err;
    std::vector<std::string> verify = plain.verify(plain.sealed);
    verify.insert(verify.begin() + 1, {"--signing-key", signing + ".pub"});
    if (c.status == 0) {
      EXPECT_EQ(fw_seal(verify).status, 0) << "not signed";
    } else {
      // The rows before it have signed this package, so an endless writer must leave their
      // signature as it is, not remove or shorten it.
      EXPECT_TRUE(tree_snapshot(plain.sealed) == before) << "the package changed";
    }
  }
}

// Every option a command takes names itself in its own lines of the help.
TEST(FwSeal, EachHelpListsEveryOption) {
  for (const char* name : {"keygen", "seal", "verify", "sign", "inspect"}) {
    SCOPED_TRACE(name);
    const command_spec* command = find_command(name);
    ASSERT_NE(command, nullptr);
    // Walks the same table of options that the test links against, so a newly added option is
    // covered without a change here.
    for (size_t i = 0; i < command->option_count; ++i) {
      const option_spec& spec = command->options[i];
      std::string help = spec.help;
      std::string long_name = std::string("--") + spec.name;
      size_t at = help.find(long_name);
      // The name must end where it was found. Without the look at the next character, "--sign"
      // would be satisfied by "--sign-command" or "--signing-key", and an option could be missing
      // from its own help text.
      EXPECT_TRUE(at != std::string::npos &&
                  (at + long_name.size() == help.size() ||
                   !(isalnum(static_cast<unsigned char>(help[at + long_name.size()])) ||
                     help[at + long_name.size()] == '-')))
          << long_name;
      if (spec.short_name != 0) {
        EXPECT_NE(help.find(std::string("-") + spec.short_name + ", "), std::string::npos);
      }
    }
  }
}

TEST(FwSeal, UsageErrors) {
  temp_dir dir;
  // Covers missing and unknown commands, missing or surplus operands, options that exclude each
  // other, options that need another one, and malformed values. The paths are mostly made up: each
  // row must be turned down while reading the command line, before any file is looked for.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"unseal"},
      {"seal", dir.path},
      {"seal", "--key", "k"},
      {"seal", "--key", "k", "--in-place", "a", "b", "c"},
      {"seal", "--key", "k", "a"},
      {"seal", "--key", "k", "--in-place", "--output", "o", "a"},
      {"seal", "--key", "k", "--in-place", "--image-trailer", "xyz", "a", "b"},
      {"seal", "--key", "k", "--in-place", "--image-trailer", "0011223344556677", "a"},
      {"verify", "--key", "k", "--force", "a"},
      {"verify", "--key", "k", "--output", "o", "a"},
      {"keygen", "extra"},
      {"seal", "--key", "k", "--in-place", "--sign-timeout", "0", "a"},
      {"sign", "--key", "k", "--sign-timeout", "1x", "a"},
      {"seal", "--key", "k", "--in-place", "--sign-timeout", "5", "a"},
  };
  for (const std::vector<std::string>& args : cases) {
    process_result result = fw_seal(args);
    std::string shown;
    for (const std::string& arg : args)
      shown += arg + " ";
    // 2 is kept for a wrong command line; 1 is what a well-formed command returns when it fails.
    EXPECT_EQ(result.status, 2) << shown;
    // One line of what was wrong, the command's usage, and where the whole help is.
    EXPECT_EQ(result.err.rfind("fw-seal: ", 0), 0u) << shown << result.err;
    size_t usage = result.err.find("\nusage: fw-seal ");
    // The usage line must begin at the very first newline, which means that the complaint before
    // it is a single line.
    EXPECT_EQ(usage, result.err.find('\n')) << shown << result.err;
    // With no command or an unknown one, the closing hint names fw-seal alone, since there is no
    // command whose help could be suggested.
    std::string command = args.empty() || args[0] == "unseal" ? "" : args[0] + " ";
    std::string last = "Try 'fw-seal " + command + "--help'\n";
    // The distance from the last occurrence to the end equals the length of the text, so the
    // output ends with the hint.
    EXPECT_EQ(result.err.size() - result.err.rfind(last), last.size()) << shown << result.err;
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 4) << shown << result.err;
  }
  process_result sibling = fw_seal({"verify", "--key", "k", "--in-place", "a"});
  EXPECT_EQ(sibling.status, 2);
  EXPECT_EQ(sibling.err.rfind("fw-seal: --in-place is for seal, not verify", 0), 0u) << sibling.err;
  // Zero, a sign, a fraction, nothing at all and a number too large must get the same message. The
  // rest of the command is complete, so the value is the one thing left to complain about.
  for (const char* seconds : {"0", "-1", "1.5", "", "99999999999"}) {
    process_result timeout = fw_seal({"sign", "--key", "k", "--sign-command", "true",
                                      "--signing-key", "k.pub", "--sign-timeout", seconds, "a"});
    EXPECT_EQ(timeout.status, 2) << seconds;
    EXPECT_EQ(
        timeout.err.rfind("fw-seal: --sign-timeout takes a number of seconds, 1 or more\n", 0), 0u)
        << seconds << ": " << timeout.err;
  }
  for (const char* command : {"seal", "verify", "keygen", "sign", "inspect"}) {
    process_result help = fw_seal({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: fw-seal ") + command, 0), 0u);
    // The text printed by the program is compared with what the linked function gives, so the two
    // come from the same table and no copy of the help has to be kept here.
    EXPECT_EQ(help.out, command_help(*find_command(command)));
  }
  EXPECT_EQ(fw_seal({"--help"}).status, 0);
  process_result version = fw_seal({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("fw-seal ", 0), 0u);
  EXPECT_NE(version.out.find('.'), std::string::npos) << version.out;
}

TEST(FwSeal, BadInputIsReportedAndHarmsNothing) {
  plain_package plain;
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  std::string bad_key = plain.work / "bad.key";
  // The key line is well formed but holds 2 bytes where 32 are needed. Its digits are chosen so
  // that the loop below can look for them in the output.
  write_file(bad_key, "key=0011\niv=00112233445566778899aabbccddeeff\n");
  std::string out = plain.sealed;
  struct bad_case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"seal", "--key", plain.work / "missing.key", "-o", out, plain.setup},
       "missing.key: cannot read the key file"},
      {{"seal", "--key=" + bad_key, "-o", out, plain.setup}, bad_key + ":1: malformed key line"},
      {{"seal", "-k", plain.key, "-o", out, plain.work / "no-such-dir"},
       "no-such-dir: not a directory"},
      {{"seal", "--key", plain.key, "-o", out, plain.setup, plain.setup + "/bin/tool"},
       "the image lies inside the setup tree"},
      {{"verify", "--key", plain.key, plain.setup, plain.work / "no-image"},
       "the image is not a regular file"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.message);
    process_result result = fw_seal(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
    // Messages belong on standard error. Somebody who redirects standard output must not find an
    // error there in place of results.
    EXPECT_EQ(result.out.find(c.message), std::string::npos) << "an error on standard output";
    // Searches both streams for the digits of the bad key line: the complaint may name the file
    // and the line, but must not repeat what the line says.
    EXPECT_EQ((result.out + result.err).find("0011\n"), std::string::npos);
  }
  EXPECT_EQ(tree_snapshot(plain.root), before);
  EXPECT_FALSE(path_exists(out));
}

// One table of key files through both readers, fw-seal's and the build's: they must take
// the same key from each file, or refuse it alike.
TEST(KeyFiles, FwSealAndTheBuildReadThemAlike) {
  // 64 and 32 hex digits, for 32 bytes of key and 16 of IV. The beginnings differ from the rest
  // and from each other, so a reader that swaps the two or loses the first digits gives a visibly
  // different result.
  const std::string key = std::string(64, 'a').replace(0, 4, "0123");
  const std::string iv = std::string(32, 'b').replace(0, 4, "4567");
  // No row says whether the file should be accepted. The table fixes agreement alone, so a change
  // of the rules has to be made in both readers, and a row that both refuse passes.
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
    std::string warning;
    std::string err;
    // Called directly and not through the command, which gives the parsed bytes for the
    // comparison. The other reader is a CMake script and has to be run as a process.
    bool ours = read_key_file(path.c_str(), &pair, &warning, &err);
    process_result build =
        run_process({"cmake", "-DKEY_FILE=" + path, "-P",
                     std::string(UNSEAL_TEST_SOURCE_DIR) + "/tests/read_key_file.cmake"});
    bool build_took = build.status == 0;
    EXPECT_EQ(ours, build_took) << err << build.out << build.err;
    if (ours && build_took) {
      // Accepting the same file is not enough: both must have taken the same bytes from it. The
      // row with a key hidden in a long comment, for example, would show here if one reader picked
      // up the run of f digits.
      EXPECT_EQ(build.out, hex(pair.key, 32) + " " + hex(pair.iv, 16) + "\n");
    }
  }
}

}  // namespace
