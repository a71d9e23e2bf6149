// Signed packages on the sandboxed device: the build with a signing key hands over only to a
// package exactly as the release team signed it; the build without one is unchanged.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// Prefix of the paths the device prints. The sealed tree's setup/check is named
// /mnt/ramdisk/setup/check in a refusal, so the tests build the expected text from this prefix and
// a path relative to the package. The trailing slash has to stay, because the relative paths carry
// no leading one.
const std::string ramdisk = "/mnt/ramdisk/";

// A plain package whose check script leaves a mark, sealed with fw-seal (signed unless told
// otherwise) under the build's key.
struct signed_package {
  // Must stay the first member. Members are initialized in declaration order, and the three paths
  // below are computed from this directory.
  temp_dir work;
  std::string plain = work / "plain";
  std::string sealed = work / "sealed";
  // The sandbox run leaves its copy of the RAM disk below this directory, so a file made at
  // /mnt/ramdisk/check.ran is looked for at results/ramdisk/check.ran.
  std::string results = work / "results";
  // Kept after the constructor because the block-flipping test needs the exact plaintext: it XORs
  // these bytes out of the ciphertext.
  std::string check_script;

  // The check script's first line is a comment of 53 letters; a nonzero variant writes its
  // number over the first letters, which changes every ciphertext block after the first.
  explicit signed_package(const std::vector<std::string>& seal_options = {"--sign",
                                                                          test_signing_key_file()},
                          bool with_image = true, bool with_trailer = true, int variant = 0) {
    // "#!/bin/sh" and its newline take bytes 0 to 9 and the # takes byte 10, so the letters fill
    // bytes 11 to 63 and the line ends at byte 64. Blocks 2 and 3 are therefore 16 letters 'A'
    // each. The flipping test depends on this layout, so changing the length breaks it.
    std::string comment(53, 'A');
    if (variant != 0) {
      std::string number = std::to_string(variant);
      // The digits start at byte 11, inside plaintext block 0, and CBC chaining carries the change
      // into the ciphertext blocks that follow. Variant 123 takes bytes 11 to 13 and leaves blocks
      // 2 and 3 as they were; the comment keeps its 53 characters.
      comment.replace(0, number.size(), number);
    }
    check_script = "#!/bin/sh\n#" + comment + "\n: >/mnt/ramdisk/check.ran\necho check ok\n";
    plain_tree tree(plain);
    tree.add_file("check", check_script, 0755);
    tree.add_file("patch", "#!/bin/sh\n: >/mnt/ramdisk/patch.ran\n", 0755);
    tree.add_file("bin/tool", random_bytes(5000));
    tree.add_file("bin/other", random_bytes(5000));
    // The one file sealed with a set-user-ID bit. The tests need it both to see that the bit
    // reaches the device and to see that its removal is noticed.
    tree.add_file("bin/helper", random_bytes(3000), 04755);
    EXPECT_EQ(symlink("tool", (plain + "/setup/bin/link").c_str()), 0);
    // Kept files go into the package as they stand rather than encrypted. That is why the rows
    // that tamper with setup/install or setup/manifest.mf write plain text there, while for
    // payload files they encrypt first.
    tree.add_kept_file("install", "control file\n");
    tree.add_kept_file("manifest.mf/list", "a control directory's file\n");
    tree.set_image(random_bytes(70000));
    std::vector<std::string> argv = {fw_seal_path(),   "seal",     "--quiet", "--key",
                                     build_key_file(), "--output", sealed};
    // A trailer is asked for only when there is an image to carry it, so a package made without an
    // image gets no trailer option, whatever with_trailer says.
    if (with_trailer && with_image)
      argv.insert(argv.end(), {"--image-trailer", "0011223344556677"});
    // The caller's options go in before the operands, which end the command line: the setup
    // directory first, then the image when there is one.
    argv.insert(argv.end(), seal_options.begin(), seal_options.end());
    argv.push_back(plain + "/setup");
    if (with_image)
      argv.push_back(plain + "/flash.bin");
    process_result result = run_process(argv);
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used
    // in a constructor. A failed seal thus marks the test as failed, but the test body still goes
    // on with whatever is there.
    EXPECT_EQ(result.status, 0) << result.err;
  }
  // Runs the given device build on the sealed package inside the sandbox. The extra arguments
  // follow the ones fw_unseal_command supplies. The results directory is the same for each call on
  // one object, so a test that looks for the scripts' marks should use a new package per run.
  process_result run(const std::string& binary, const std::vector<std::string>& args = {}) {
    sandbox_options options;
    options.package = sealed;
    options.results = results;
    std::vector<std::string> command = fw_unseal_command(binary);
    command.insert(command.end(), args.begin(), args.end());
    return run_in_sandbox(options, command);
  }
  // Looks for the mark of the check script, so it says that check was started, not that patch ran
  // or that the run succeeded. Tests that care about those look at patch.ran and at the exit
  // status themselves.
  bool handed_over() const { return path_exists(results + "/ramdisk/check.ran"); }
};

// The key ID that fw-seal keygen --signing -o reports on standard output.
std::string key_id_from(const std::string& keygen_out) {
  // "key ID " is 7 characters long, and the 16 characters after it are the ID. The npos case needs
  // its own answer: npos + 7 wraps round to 6, which would cut unrelated text out of the output.
  // The placeholder makes the later comparison fail with a readable message.
  size_t at = keygen_out.find("key ID ");
  return at == std::string::npos ? "(no key ID)" : keygen_out.substr(at + 7, 16);
}

// Fixture for the tests that run a device build in the sandbox. A skip raised in SetUp keeps the
// test body from running, so the bodies can rely on both the sandbox and the signed build being
// there. The CameraKind tests need no sandbox and so do without this fixture.
class SignedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (!path_exists(fw_unseal_signed_path()))
      GTEST_SKIP() << "this build makes no fw-unseal-signed";
  }
};

TEST_F(SignedPackage, ASignedPackageIsHandedOverByBothBuilds) {
  for (const std::string& binary : {fw_unseal_signed_path(), fw_unseal_path()}) {
    SCOPED_TRACE(binary);
    // A new package for each binary. The marks of the first run would otherwise make the second
    // look as if it had handed over too.
    signed_package package;
    process_result run = package.run(binary);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(package.handed_over());
    EXPECT_TRUE(path_exists(package.results + "/ramdisk/patch.ran"));
    // The exit status alone would not show a refusal that was printed and then ignored, so the
    // output is searched as well.
    EXPECT_EQ(run.out.find("Package not authentic"), std::string::npos) << run.out;
    // Compares the decrypted file with the original plaintext. The comparison sits inside
    // EXPECT_TRUE so that a failure does not print two 5000-byte random strings.
    EXPECT_TRUE(read_file(package.results + "/ramdisk/setup/bin/tool") ==
                read_file(package.plain + "/setup/bin/tool"));
    struct stat helper;
    ASSERT_EQ(stat((package.results + "/ramdisk/setup/bin/helper").c_str(), &helper), 0);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits next to the permissions
    // and drops the file type. With 0777, a lost 04000 bit would go unnoticed.
    EXPECT_EQ(helper.st_mode & 07777, 04755u);
  }
}

// CBC is malleable: flipping bits of one ciphertext block writes 16 chosen bytes into the
// next plaintext block, with no key. Here a comment line of check becomes a command.
TEST_F(SignedPackage, AFlippedBlockRunsAsRootOnlyWithoutTheSigningKey) {
  // Exactly 16 bytes, one cipher block: a newline to end the comment, the two characters ":>", and
  // the 13 characters of /mnt/ramdisk/. The 16 letters of block 3 complete the path, and the
  // newline at byte 64 ends the command.
  const std::string command = "\n:>/mnt/ramdisk/";  // followed by "AAAA...": a file name
  key_pair key = build_key();
  // The plain build goes first and acts as the control: there the injected command must run, which
  // shows that the refusal by the signed build stops something that really works.
  for (bool signed_build : {false, true}) {
    SCOPED_TRACE(signed_build ? "signed build" : "plain build");
    // The flipped block itself decrypts to 16 bytes no one chooses. They stay inside the
    // comment only if they hold no line end (or NUL, which a shell may take as one); the test
    // knows the build's key, so it picks a variant of the script for which they do.
    for (int variant = 0;; ++variant) {
      // A bound on the search, so that a script for which no variant fits fails the test instead
      // of looping forever. Around 88 in 100 random 16-byte blocks hold neither of the two
      // unwanted bytes, so a few tries are normally enough.
      ASSERT_LT(variant, 200) << "no variant of the script keeps the flipped block a comment";
      signed_package package({"--sign", test_signing_key_file()}, true, true, variant);
      std::string path = package.sealed + "/setup/check";
      std::string sealed = read_file(path);
      // Plaintext block 2 (bytes 32 to 47) is all 'A'; its chaining value is ciphertext block 1.
      for (size_t i = 0; i < 16; ++i) {
        // In CBC, plaintext block 2 is the decryption of ciphertext block 2 XORed with ciphertext
        // block 1. XORing the known plaintext and the wanted one into block 1 therefore yields the
        // wanted one. For i = 0 that is 'A' (0x41) with newline (0x0a), so the byte is changed by
        // 0x4b.
        sealed[16 + i] =
            static_cast<char>(sealed[16 + i] ^ package.check_script[32 + i] ^ command[i]);
      }
      bool decrypts = false;
      std::string flipped = evp_decrypt(key, sealed, &decrypts);
      ASSERT_TRUE(decrypts);
      // Checks the arithmetic before the device is involved: block 2 must now read as the command.
      // If the layout of the script shifts, the test stops here and not with a puzzling result
      // from the sandbox.
      ASSERT_EQ(flipped.substr(32, 16), command);
      // Block 1 as it decrypts after the change, bytes 16 to 31 of the script. They belong to the
      // comment line, so a newline among them would end the comment early and the rest would be
      // run as a command.
      std::string garbled = flipped.substr(16, 16);
      if (garbled.find('\n') != std::string::npos || garbled.find('\0') != std::string::npos)
        continue;
      write_file(path, sealed, 0755);
      process_result run = package.run(signed_build ? fw_unseal_signed_path() : fw_unseal_path());
      // The file name is the 16 letters of block 3, which the shell reads directly after
      // /mnt/ramdisk/.
      bool injected = path_exists(package.results + "/ramdisk/" + std::string(16, 'A'));
      if (signed_build) {
        EXPECT_EQ(run.status, 255) << run.out << run.err;
        EXPECT_FALSE(injected) << "the injected command ran";
        EXPECT_FALSE(package.handed_over());
        // The whole line is expected, with the reason. A refusal for some other cause, such as a
        // missing signature, must not pass for the detection of changed content.
        EXPECT_NE(run.out.find("Package not authentic: " + ramdisk +
                               "setup/check (content differs from the manifest)\n"),
                  std::string::npos)
            << run.out;
      } else {
        EXPECT_TRUE(injected) << "the attack did not work, so this test shows nothing\n" << run.out;
      }
      // One fitting variant settles the matter for this build; the variant loop has no other
      // successful end.
      break;
    }
  }
}

TEST_F(SignedPackage, EveryTamperedPackageIsRefusedAndNamed) {
  temp_dir keys;
  process_result made = run_process({fw_seal_path(), "keygen", "--signing", "-o", keys / "other"});
  ASSERT_EQ(made.status, 0);
  // The refusal names the signer by its ID, and this key is generated anew for each run, so the
  // expected text has to be taken from keygen's output.
  std::string other_id = key_id_from(made.out);
  // Handed to the tamper functions as an argument. They are plain function pointers, so their
  // lambdas cannot capture it.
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
       "setup/.fw-signature (signed by the key " + other_id +
           ", which this device does not trust)"},
      {"a file added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair& k) {
         // Encrypted under the build's key, so it decrypts like any payload file. Only its absence
         // from the manifest can give it away.
         write_file(p.sealed + "/setup/bin/added", evp_encrypt(k, "new\n"));
       },
       "setup/bin/added (not in the manifest)"},
      {"a file removed",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) { unlink((p.sealed + "/setup/bin/tool").c_str()); },
       "setup/bin/tool (missing)"},
      {"a file truncated",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair& k) {
         std::string plain = evp_decrypt(k, read_file(p.sealed + "/setup/bin/tool"));
         // The shortened plaintext of 4000 bytes is encrypted again rather than the ciphertext
         // being cut. The file therefore still decrypts with proper padding, and it is the
         // comparison with the manifest that has to refuse it.
         write_file(p.sealed + "/setup/bin/tool", evp_encrypt(k, plain.substr(0, 4000)));
       },
       "setup/bin/tool (content differs from the manifest)"},
      {"two files swapped",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         // Both files keep bytes that fw-seal wrote and the manifest lists. Only the pairing of
         // name and content is wrong, so a check of the contents without their paths would miss
         // this.
         std::string tool = read_file(p.sealed + "/setup/bin/tool");
         write_file(p.sealed + "/setup/bin/tool", read_file(p.sealed + "/setup/bin/other"));
         write_file(p.sealed + "/setup/bin/other", tool);
       },
       "setup/bin/other (content differs from the manifest)"},
      {"the image's trailer flag changed",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair& k) {
         std::string path = p.sealed + "/setup/.fw-manifest";
         std::string text = evp_decrypt(k, read_file(path));
         // Both strings are 17 characters long, the new one thanks to its trailing space, so the
         // rest of the manifest keeps its place. If the text were not found, replace would throw
         // std::out_of_range and the row would not pass by accident.
         text.replace(text.find("image-trailer yes"), 17, "image-trailer no ");
         write_file(path, evp_encrypt(k, text));
       },
       "setup/.fw-signature (the signature does not match the manifest under its key)"},
      {"the manifest edited",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair& k) {
         std::string path = p.sealed + "/setup/.fw-manifest";
         std::string text = evp_decrypt(k, read_file(path));
         // Flips the lowest bit of the single character before the two spaces that precede the
         // path. The expected refusal concerns the signature, so it makes no difference to the row
         // whether the changed line could still be read as an entry.
         text[text.rfind("  setup/bin/tool") - 1] ^= 1;
         write_file(path, evp_encrypt(k, text));
       },
       "setup/.fw-signature (the signature does not match the manifest under its key)"},
      {"a set-user-ID bit added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         ASSERT_EQ(chmod((p.sealed + "/setup/bin/tool").c_str(), 04755), 0);
       },
       "setup/bin/tool (mode 4755, the manifest says 0644)"},
      {"a set-user-ID bit removed",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         ASSERT_EQ(chmod((p.sealed + "/setup/bin/helper").c_str(), 0755), 0);
       },
       "setup/bin/helper (mode 0755, the manifest says 4755)"},
      {"a capability added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         // The capability is stored in an extended attribute, so content, mode and owner of the
         // file stay as sealed. The refusal has to come from looking at the attribute itself.
         std::string capability = file_capability(10);  // CAP_NET_BIND_SERVICE
         ASSERT_EQ(setxattr((p.sealed + "/setup/bin/other").c_str(), "security.capability",
                            capability.data(), capability.size(), 0),
                   0);
       },
       "setup/bin/other (a file capability the manifest does not list)"},
      {"an owner changed",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         ASSERT_EQ(lchown((p.sealed + "/setup/bin/tool").c_str(), 1000, 1000), 0);
       },
       "setup/bin/tool (owner 1000:1000, the manifest says 0:0)"},
      {"a link added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         ASSERT_EQ(symlink("/etc/shadow", (p.sealed + "/setup/bin/shadow").c_str()), 0);
       },
       "setup/bin/shadow (not in the manifest)"},
      {"a link retargeted",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         std::string link = p.sealed + "/setup/bin/link";
         // symlink does not replace an existing name, so the old link has to go first.
         ASSERT_EQ(unlink(link.c_str()), 0);
         ASSERT_EQ(symlink("/etc/shadow", link.c_str()), 0);
       },
       "setup/bin/link (link target differs from the manifest)"},
      {"a control file rewritten",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         write_file(p.sealed + "/setup/install", "#!/bin/sh\nreboot\n");
       },
       "setup/install (content differs from the manifest)"},
      {"a file below a control directory added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         write_file(p.sealed + "/setup/manifest.mf/added", "more\n");
       },
       "setup/manifest.mf/added (not in the manifest)"},
      {"an attribute added to a package sealed with --all-xattrs",
       {"--sign", test_signing_key_file(), "--all-xattrs"},
       [](signed_package& p, const key_pair&) {
         // The row works only because of --all-xattrs. A package sealed without that option takes
         // the same attribute without complaint, as a row of VerifyAndTheDeviceGiveOneVerdict
         // shows.
         ASSERT_EQ(setxattr((p.sealed + "/setup/bin/tool").c_str(), "trusted.fwtest", "1", 1, 0),
                   0);
       },
       "setup/bin/tool (extended attributes differ from the manifest)"},
      {"a FIFO added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         ASSERT_EQ(mkfifo((p.sealed + "/setup/fifo").c_str(), 0644), 0);
       },
       "setup/fifo (not in the manifest)"},
      {"check swapped for a link to a control file holding a script",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         // The replacement script leaves the same mark as the real check would. If the device
         // followed the link, handed_over() would be true and the row would fail. The entry is
         // judged by its type, a link where a payload file is listed.
         write_file(p.sealed + "/setup/install", "#!/bin/sh\n: >/mnt/ramdisk/check.ran\n", 0755);
         ASSERT_EQ(unlink((p.sealed + "/setup/check").c_str()), 0);
         ASSERT_EQ(symlink("install", (p.sealed + "/setup/check").c_str()), 0);
       },
       "setup/check (a link entry, the manifest lists a payload entry)"},
      {"the manifest replaced by a FIFO",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair&) {
         std::string manifest = p.sealed + "/setup/.fw-manifest";
         ASSERT_EQ(unlink(manifest.c_str()), 0);
         // Opening a FIFO for reading normally waits until a writer comes. The device has to see
         // that this is no regular file before it reads, or the run would hang instead of
         // refusing.
         ASSERT_EQ(mkfifo(manifest.c_str(), 0644), 0);
       },
       "setup/.fw-manifest (missing or not a regular file)"},
      {"a signature far too large",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair& k) {
         // The 4096 random bytes are properly encrypted under the build's key, so the refusal
         // cannot be put down to a file that fails to decrypt.
         write_file(p.sealed + "/setup/.fw-signature", evp_encrypt(k, random_bytes(4096)));
       },
       "setup/.fw-signature (not a sealed file)"},
      {"a format-1 package",
       {"--sign", test_signing_key_file(), "--manifest-format", "1"},
       nullptr,
       "setup/.fw-manifest (manifest format 1 does not cover the whole tree; seal the package "
       "again)"},
      {"the image replaced, with -d",
       {"--sign", test_signing_key_file()},
       [](signed_package& p, const key_pair& k) {
         // The new image is encrypted under the right key and followed by eight bytes in the
         // trailer's place, so its form is right and only the content differs from what was
         // sealed.
         write_file(p.sealed + "/flash.bin", evp_encrypt(k, "another image") + "TRAILER!");
       },
       "flash.bin (content differs from the manifest)",
       {"-d"}},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed anew for each row, because the tampering changes the package on disk and cannot be
    // undone.
    signed_package package(c.seal_options);
    if (c.tamper != nullptr)
      c.tamper(package, aes);
    process_result run = package.run(fw_unseal_signed_path(), c.args);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_FALSE(package.handed_over());
    // The search includes the opening words and the final newline, so the reason has to match to
    // its end. Other refusal lines may stand around it: swapping two files concerns both, and the
    // row asks for one of them.
    EXPECT_NE(run.out.find("Package not authentic: " + ramdisk + c.line + "\n"), std::string::npos)
        << run.out;
  }
}

// The manifest says whether the package has an image and a trailer; the device holds it to
// both, and names what does not fit.
TEST_F(SignedPackage, TheImageIsWhatTheManifestSays) {
  {
    SCOPED_TRACE("sealed without an image");
    // Without an image there is neither a trailer option nor an image operand, and the sealed
    // package has no flash.bin.
    signed_package package({"--sign", test_signing_key_file()}, false);
    process_result run = package.run(fw_unseal_signed_path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(package.handed_over());
    // The host tool must agree that the absent image is in order. It is given the setup directory
    // alone, with no image operand.
    process_result verified =
        run_process({fw_seal_path(), "verify", "--quiet", "--key", build_key_file(),
                     "--signing-key", test_signing_key_file() + ".pub", package.sealed + "/setup"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
  {
    SCOPED_TRACE("sealed without an image, and one added");
    signed_package package({"--sign", test_signing_key_file()}, false);
    // Encrypted under the build's key with eight bytes after it, so the image looks right in
    // itself. The device must refuse it only because the manifest records none.
    write_file(package.sealed + "/flash.bin", evp_encrypt(build_key(), "an image") + "TRAILER!");
    process_result run = package.run(fw_unseal_signed_path());
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_NE(
        run.out.find("Package not authentic: " + ramdisk + "flash.bin (not in the manifest)\n"),
        std::string::npos)
        << run.out;
  }
  {
    SCOPED_TRACE("sealed without the trailer this device expects");
    signed_package package({"--sign", test_signing_key_file()}, true, false);
    process_result run = package.run(fw_unseal_signed_path());
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_FALSE(package.handed_over());
    // Compared as a whole and not searched: this line must be all that the device prints.
    EXPECT_EQ(run.out,
              "Package not authentic: " + ramdisk +
                  "flash.bin (sealed without an image trailer, this device expects one)\n");
  }
}

// Below a control directory the signed device reads only the RAM disk: a filesystem mounted
// there is refused, the control directory itself or one within it, whatever it holds.
TEST_F(SignedPackage, AControlDirectoryIsReadOnlyOnTheRamDisk) {
  const struct {
    const char* name;
    // The first row mounts over a directory the package already has. The second needs a new
    // directory to mount on, which is what the added flag is for.
    const char* mount_point;  // below /mnt/ramdisk; made after sealing when not in the package
    bool added;
    std::string out;
  } cases[] = {
      {"the control directory", "setup/manifest.mf", false,
       "Package not authentic: /mnt/ramdisk/setup/manifest.mf (cannot be read on the RAM disk)\n"
       "Package not authentic: /mnt/ramdisk/setup/manifest.mf (missing)\n"
       "Package not authentic: /mnt/ramdisk/setup/manifest.mf/list (missing)\n"},
      {"a directory within it", "setup/manifest.mf/sub", true,
       "Package not authentic: /mnt/ramdisk/setup/manifest.mf/sub (cannot be read on the RAM "
       "disk)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_package package;
    // Done after sealing, so the manifest does not list the directory. The expected output still
    // has only the line about not being readable on the RAM disk, without a second one saying that
    // it is not in the manifest.
    if (c.added)
      make_dirs(package.sealed + "/" + c.mount_point);
    temp_dir flash;
    make_dirs(flash / "control");
    // The same bytes as the sealed manifest.mf/list. In the first row the mounted directory thus
    // holds just what the manifest lists, and it is refused for lying on another filesystem, with
    // the listed entries reported as missing.
    write_file(flash / "control/list", "a control directory's file\n");
    sandbox_options options;
    options.package = package.sealed;
    options.results = package.results;
    options.flash = flash.path;
    // The source "control" is the directory made below the flash directory above; the mount point
    // is relative to the RAM disk.
    options.flags = {"--bind", "control", c.mount_point};
    process_result run = run_in_sandbox(options, fw_unseal_command(fw_unseal_signed_path()));
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_FALSE(package.handed_over());
    EXPECT_EQ(run.out, c.out);
  }
}

// fw-seal's verify judges a package as the signed device does: the same verdict, and the same
// entry named, for every row.
TEST_F(SignedPackage, VerifyAndTheDeviceGiveOneVerdict) {
  struct verdict_case {
    const char* name;
    std::vector<std::string> seal_options;
    void (*tamper)(signed_package&);
    // Only the path is compared and not the reason, since the two programs may word their reasons
    // differently.
    std::string entry;  // named by both, "" when both take the package
  } cases[] = {
      {"untouched", {"--sign", test_signing_key_file()}, nullptr, ""},
      {"unsigned", {}, nullptr, "setup/.fw-signature"},
      {"format 1",
       {"--sign", test_signing_key_file(), "--manifest-format", "1"},
       nullptr,
       "setup/.fw-manifest"},
      {"set-user-ID added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) { chmod((p.sealed + "/setup/bin/other").c_str(), 04644); },
       "setup/bin/other"},
      {"link retargeted",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) {
         unlink((p.sealed + "/setup/bin/link").c_str());
         EXPECT_EQ(symlink("other", (p.sealed + "/setup/bin/link").c_str()), 0);
       },
       "setup/bin/link"},
      {"control file rewritten",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) { write_file(p.sealed + "/setup/install", "changed\n"); },
       "setup/install"},
      {"FIFO added",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) {
         EXPECT_EQ(mkfifo((p.sealed + "/setup/bin/fifo").c_str(), 0644), 0);
       },
       "setup/bin/fifo"},
      {"file removed",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) { unlink((p.sealed + "/setup/bin/other").c_str()); },
       "setup/bin/other"},
      {"an attribute added, sealed without --all-xattrs",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) {
         // The counterpart of the --all-xattrs row in the refusal test. Here the package was
         // sealed without that option, so both programs must accept the added attribute.
         EXPECT_EQ(setxattr((p.sealed + "/setup/bin/tool").c_str(), "trusted.fwtest", "1", 1, 0),
                   0);
       },
       ""},
      {"the manifest an empty sealed file",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) {
         // A sealed file that decrypts to nothing. Both programs must name the signature, not the
         // manifest, as the entry at fault.
         write_file(p.sealed + "/setup/.fw-manifest", openssl_encrypt(build_key(), ""));
       },
       "setup/.fw-signature"},
      {"directory mode changed",
       {"--sign", test_signing_key_file()},
       [](signed_package& p) { chmod((p.sealed + "/setup/bin").c_str(), 0777); },
       "setup/bin"},
  };
  for (const verdict_case& c : cases) {
    SCOPED_TRACE(c.name);
    signed_package package(c.seal_options);
    if (c.tamper != nullptr)
      c.tamper(package);
    process_result verified =
        run_process({fw_seal_path(), "verify", "--quiet", "--key", build_key_file(),
                     "--signing-key", test_signing_key_file() + ".pub", package.sealed + "/setup",
                     package.sealed + "/flash.bin"});
    // Run after verify on the same tampered package, so the two verdicts are about the same files.
    process_result device = package.run(fw_unseal_signed_path(), {"-d"});
    bool taken = c.entry.empty();
    // The two programs have different failure codes: verify ends with 1, the device with 255. Each
    // is pinned, so a crash or a usage error is not taken for a refusal.
    EXPECT_EQ(verified.status, taken ? 0 : 1) << verified.out << verified.err;
    EXPECT_EQ(device.status, taken ? 0 : 255) << device.out << device.err;
    if (!taken) {
      std::string host_path = package.sealed + "/" + c.entry;
      // verify may name an entry by its full host path or by its path within the package, and
      // either form will do. The ": " after the name keeps setup/bin from being satisfied by a
      // message about setup/bin/tool; the " (" in the device's line does the same.
      bool verify_names_it =
          verified.err.find("fw-seal: " + host_path + ": ") != std::string::npos ||
          verified.err.find("fw-seal: " + c.entry + ": ") != std::string::npos;
      EXPECT_TRUE(verify_names_it) << verified.err;
      EXPECT_NE(device.out.find("Package not authentic: " + ramdisk + c.entry + " ("),
                std::string::npos)
          << device.out;
    }
  }
}

// The package's own files are taken only as fw-seal writes them: regular files of mode 0644,
// owned by root or by the owner the manifest records for the setup tree (seal --owner). verify,
// told the device by its keys or by its binary, refuses and names the same file.
TEST_F(SignedPackage, TheManifestAndSignatureAreTakenOnlyAsFwSealWritesThem) {
  const std::vector<std::string> signing = {"--sign", test_signing_key_file()};
  const std::vector<std::string> owned = {"--sign", test_signing_key_file(), "--owner",
                                          "1000:1000"};
  struct own_files_case {
    const char* name;
    std::vector<std::string> seal_options;
    void (*change)(signed_package&);
    std::string entry;   // named by both, "" when both take the package
    // Left empty for the rows with a wrong file type. The device then has to say "missing or not a
    // regular file", while verify must only name the file.
    std::string reason;  // the device's, which verify gives too; "" where verify words its own
  } cases[] = {
      {"untouched", signing, nullptr, "", ""},
      {"the manifest of mode 0600", signing,
       [](signed_package& p) {
         ASSERT_EQ(chmod((p.sealed + "/setup/.fw-manifest").c_str(), 0600), 0);
       },
       "setup/.fw-manifest", "mode 0600, fw-seal gives it 0644"},
      {"the signature of mode 0755", signing,
       [](signed_package& p) {
         ASSERT_EQ(chmod((p.sealed + "/setup/.fw-signature").c_str(), 0755), 0);
       },
       "setup/.fw-signature", "mode 0755, fw-seal gives it 0644"},
      {"the manifest owned by 5:5", signing,
       [](signed_package& p) {
         ASSERT_EQ(lchown((p.sealed + "/setup/.fw-manifest").c_str(), 5, 5), 0);
       },
       "setup/.fw-manifest", "owner 5:5, fw-seal gives it 0:0"},
      {"a FIFO in place of the signature", signing,
       [](signed_package& p) {
         std::string signature = p.sealed + "/setup/.fw-signature";
         ASSERT_EQ(unlink(signature.c_str()), 0);
         ASSERT_EQ(mkfifo(signature.c_str(), 0644), 0);
       },
       "setup/.fw-signature", ""},
      {"a directory in place of the signature", signing,
       [](signed_package& p) {
         std::string signature = p.sealed + "/setup/.fw-signature";
         ASSERT_EQ(unlink(signature.c_str()), 0);
         make_dirs(signature);
       },
       "setup/.fw-signature", ""},
      {"a symbolic link in place of the manifest, to the manifest", signing,
       [](signed_package& p) {
         std::string manifest = p.sealed + "/setup/.fw-manifest";
         // The manifest moves one level up, out of setup, and the link resolves from setup to that
         // very file. Reading through the link would give the right bytes with a valid signature,
         // so only the type of the entry can lead to the refusal.
         ASSERT_EQ(rename(manifest.c_str(), (p.sealed + "/manifest").c_str()), 0);
         ASSERT_EQ(symlink("../manifest", manifest.c_str()), 0);
       },
       "setup/.fw-manifest", ""},
      {"sealed with --owner 1000:1000, everything owned so", owned,
       [](signed_package& p) {
         ASSERT_EQ(run_process({"chown", "-R", "-h", "1000:1000", p.sealed}).status, 0);
         // Without this the helper's mode would differ from the manifest, and the row that is
         // meant to be accepted would be refused for a reason that has nothing to do with owners.
         ASSERT_EQ(chmod((p.sealed + "/setup/bin/helper").c_str(), 04755), 0);  // chown cleared it
       },
       "", ""},
      {"sealed with --owner 1000:1000, the signature owned by 1001:1001", owned,
       [](signed_package& p) {
         ASSERT_EQ(run_process({"chown", "-R", "-h", "1000:1000", p.sealed}).status, 0);
         ASSERT_EQ(chmod((p.sealed + "/setup/bin/helper").c_str(), 04755), 0);
         // Has to come after the recursive chown, which would otherwise reset it to 1000:1000. The
         // expected reason then names both owners that would have been accepted.
         ASSERT_EQ(lchown((p.sealed + "/setup/.fw-signature").c_str(), 1001, 1001), 0);
       },
       "setup/.fw-signature",
       "owner 1001:1001, fw-seal gives it 0:0 or the setup tree's 1000:1000"},
  };
  for (const own_files_case& c : cases) {
    SCOPED_TRACE(c.name);
    signed_package package(c.seal_options);
    if (c.change != nullptr) {
      // An ASSERT inside the lambda only leaves the lambda. This wrapper turns such a failure into
      // the end of the test, so no verdict is taken on a package that was only half changed.
      ASSERT_NO_FATAL_FAILURE(c.change(package));
    }
    bool taken = c.entry.empty();
    // Two ways to tell verify about the same device: by its public key, or by the device binary
    // together with the kind of camera. Both must give the same verdict and name the same file.
    const std::vector<std::string> devices[] = {
        {"--signing-key", test_signing_key_file() + ".pub"},
        {"--device", fw_unseal_signed_path(), "--verifier", "no"}};
    for (const std::vector<std::string>& device : devices) {
      std::vector<std::string> args = {"verify", "--quiet", "--key", build_key_file()};
      args.insert(args.end(), device.begin(), device.end());
      args.insert(args.end(), {package.sealed + "/setup", package.sealed + "/flash.bin"});
      process_result verified = fw_seal(args);
      EXPECT_EQ(verified.status, taken ? 0 : 1) << device[0] << "\n" << verified.err;
      // With an empty reason the text ends after the ": ", so whatever wording verify uses is
      // accepted. It is looked up only in rows that expect a refusal.
      std::string named = "fw-seal: " + package.sealed + "/" + c.entry + ": " + c.reason;
      if (!taken) {
        EXPECT_NE(verified.err.find(named), std::string::npos) << named << "\n" << verified.err;
      }
    }
    process_result run = package.run(fw_unseal_signed_path(), {"-d"});
    EXPECT_EQ(run.status, taken ? 0 : 255) << run.out << run.err;
    if (taken) {
      EXPECT_EQ(run.out.find("Package not authentic"), std::string::npos) << run.out;
    } else {
      std::string line = "Package not authentic: " + ramdisk + c.entry + " (" +
                         (c.reason.empty() ? "missing or not a regular file" : c.reason) + ")\n";
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
  }
}

// What fw-seal calls good is what the device takes: every row is sealed (and changed after
// sealing where it says so); when the seal reports success, verify and the signed device both
// take the package, and where either refuses it, both do, naming the same entry.
struct verdict_fixture {
  temp_dir work;
  // Built from work, so it must stay below it; setup_operand further down is taken from this tree
  // in turn. The order of these members is part of how they are initialized.
  plain_tree tree{work / "plain"};
  std::string sealed = work / "sealed";
  std::string results = work / "results";
  // The setup directory as it is given to fw-seal. It is kept apart from tree.setup() so that a
  // row can name the same directory through a symbolic link.
  std::string setup_operand = tree.setup();
  std::vector<std::string> as_user;  // what fw-seal runs behind: setpriv, to seal as a user
  bool trailer = true;               // sealed with --image-trailer
  // Used twice: for verify's --verifier answer and for the sandbox flag. Since both come from this
  // one field, the host tool and the device always judge the same kind of camera.
  bool device_has_verifier = false;  // the sandboxed device, and verify --verifier
  std::string device = fw_unseal_signed_path();

  verdict_fixture() {
    tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
    tree.add_file("bin/tool", random_bytes(3000));
    tree.set_image(random_bytes(5000));
  }
  // A directory whose path on the device is 940 characters long, "setup/deep/ddd.../ddd...".
  std::string deep_directory(const std::string& top = "deep") {
    std::string relative = top;
    // The 19 is the length of "/mnt/ramdisk/setup/". From "deep" (4 characters) the loop adds 200
    // at a time up to 804, and stops because 1004 would pass the 921 that are available.
    while (relative.size() + 200 < 940 - 19)
      relative += "/" + std::string(199, 'd');
    // Fills up to exactly 921: after 804 characters that is a slash and 116 letters. Each
    // component stays below the usual limit of 255 bytes for one name, so the directories can be
    // created.
    relative += "/" + std::string(940 - 19 - relative.size() - 1, 'e');
    // Always creates the directory in the plain tree. A second call with the same top gives the
    // same relative path again, which is how a row finds the directory in the sealed package
    // later.
    make_dirs(tree.setup() + "/" + relative);
    return relative;
  }
};

// A name that puts an entry of the 940-character directory over 1023 characters.
const std::string long_name = "n" + std::string(99, 'o');

TEST_F(SignedPackage, WhatSealCallsGoodVerifyAndTheDeviceTake) {
  struct one_verdict_case {
    const char* name;
    void (*prepare)(verdict_fixture&);  // the plain tree, before sealing
    std::vector<std::string> seal_options;
    void (*after)(verdict_fixture&);  // the sealed package, after sealing
    std::string seal_refusal;         // in fw-seal's message; "" when the seal succeeds
    std::string device_line;          // the signed device's refusal; "" when it takes it
  };
  const std::vector<std::string> signing = {"--sign", test_signing_key_file()};
  const one_verdict_case cases[] = {
      {"a deep tree", [](verdict_fixture& f) { f.deep_directory(); }, signing, nullptr, "", ""},
      {"a link, a FIFO, a device node and a file at paths too long, added after signing",
       [](verdict_fixture& f) { f.deep_directory(); }, signing,
       [](verdict_fixture& f) {
         // The same directory inside the sealed package. An entry there is 940 characters, a slash
         // and a name of 101, so 1042 on the device and over the limit of 1023. The first letters
         // l, f, b and r keep the four entries apart.
         std::string dir = f.sealed + "/setup/" + f.deep_directory();
         EXPECT_EQ(symlink("/etc/shadow", (dir + "/l" + long_name).c_str()), 0);
         EXPECT_EQ(mkfifo((dir + "/f" + long_name).c_str(), 0644), 0);
         EXPECT_EQ(mknod((dir + "/b" + long_name).c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
         write_file(dir + "/r" + long_name, evp_encrypt(build_key(), "added\n"));
       },
       "", "an entry whose path is over 1023 characters: "},
      {"a link at a path too long in the plain tree",
       [](verdict_fixture& f) {
         std::string dir = f.tree.setup() + "/" + f.deep_directory();
         EXPECT_EQ(symlink("target", (dir + "/l" + long_name).c_str()), 0);
       },
       signing, nullptr, "path too long for the device", ""},
      {"a FIFO at a path too long in the plain tree",
       [](verdict_fixture& f) {
         std::string dir = f.tree.setup() + "/" + f.deep_directory();
         EXPECT_EQ(mkfifo((dir + "/f" + long_name).c_str(), 0644), 0);
       },
       signing, nullptr, "path too long for the device", ""},
      {"a file at a path too long below a control directory",
       [](verdict_fixture& f) {
         // The limit holds below a control directory as well, although its files are not
         // encrypted.
         std::string dir = f.tree.setup() + "/" + f.deep_directory("manifest.mf");
         write_file(dir + "/r" + long_name, "kept as it stands\n");
       },
       signing, nullptr, "path too long for the device", ""},
      {"SETUP_DIR named through a symbolic link",
       [](verdict_fixture& f) {
         EXPECT_EQ(symlink(f.tree.setup().c_str(), (f.work / "link-to-setup").c_str()), 0);
         f.setup_operand = f.work / "link-to-setup/";
       },
       signing, nullptr, "", ""},
      {"a payload file whose sealed form would reach 2 GiB",
       [](verdict_fixture& f) {
         std::string path = f.tree.setup() + "/huge";
         // Creates the empty file first, as truncate works only on a file that exists.
         write_file(path, "");
         // The size is 2147483632, already a multiple of 16, so the padding takes a whole extra
         // block and the sealed form reaches 2147483648, which is 2 to the power of 31. The shift
         // is done in 64 bits because that value does not fit a 32-bit int.
         EXPECT_EQ(truncate(path.c_str(), (int64_t{1} << 31) - 16), 0);  // sparse
       },
       signing, nullptr, "huge: too large: 2147483632 bytes take 2147483648 sealed", ""},
      {"an unsigned manifest over the limit",
       [](verdict_fixture& f) {
         // Three names of 250 letters make each entry's path long, so fewer files are needed. With
         // "setup/" and a file name of 196 characters a path has 955, or 968 with the device's
         // prefix, which is still under 1023. The refusal must therefore come from the size of the
         // manifest.
         std::string dir = f.tree.setup() + "/" + std::string(250, 'a') + "/" +
                           std::string(250, 'b') + "/" + std::string(250, 'c');
         make_dirs(dir);
         // Counting from 100000 keeps every number at six digits and so all names equally long.
         // 8400 paths of 955 characters come to about 8 million bytes before anything else in the
         // manifest is counted.
         for (int i = 0; i < 8400; ++i)
           write_file(dir + "/" + std::to_string(100000 + i) + std::string(190, 'f'), "");
       },
       {},
       nullptr,
       "the manifest would take ",
       ""},
      {"a seal by a user other than root of a file owned by root",
       [](verdict_fixture& f) {
         // The whole work directory goes to the user first, and bin/tool is then given back to
         // root. In the other order the recursive chown would take the file along and leave
         // nothing to refuse.
         ASSERT_EQ(run_process({"chown", "-R", "65534:65534", f.work.path}).status, 0);
         ASSERT_EQ(chmod(f.work.path.c_str(), 0755), 0);
         ASSERT_EQ(lchown((f.tree.setup() + "/bin/tool").c_str(), 0, 0), 0);
         f.as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
       },
       {},
       nullptr,
       "tool: owned by 0:0, which fw-seal running as user 65534 cannot give what it writes",
       ""},
      {"sealed without a trailer, for a device without the package verifier",
       [](verdict_fixture& f) { f.trailer = false; }, signing, nullptr, "",
       "flash.bin (sealed without an image trailer, this device expects one)"},
      {"sealed without a trailer, for a device with the package verifier",
       [](verdict_fixture& f) {
         f.trailer = false;
         f.device_has_verifier = true;
       },
       signing, nullptr, "", ""},
      {"sealed with a trailer, for a device with the package verifier",
       [](verdict_fixture& f) { f.device_has_verifier = true; }, signing, nullptr, "",
       "flash.bin (sealed with an image trailer, this device expects none)"},
      {"signed by the fleet's second key, for the fleet's device",
       [](verdict_fixture& f) { f.device = binary_dir() + "/fw-unseal-fleet"; },
       {"--sign", binary_dir() + "/test-signing/second.key", "--security-version", "3",
        "--compatible", "cam-a"},
       nullptr,
       "",
       ""},
      {"signed by the fleet's second key, for a device that trusts only the first",
       nullptr,
       {"--sign", binary_dir() + "/test-signing/second.key"},
       nullptr,
       "",
       "which this device does not trust"},
      {"below the fleet device's floor",
       [](verdict_fixture& f) { f.device = binary_dir() + "/fw-unseal-fleet"; },
       {"--sign", test_signing_key_file(), "--security-version", "2", "--compatible", "cam-a"},
       nullptr,
       "",
       "security version 2 is below this device's 3"},
      {"the temporary of a sign killed before its rename", nullptr, signing,
       [](verdict_fixture& f) {
         // Signs the already signed package again and is killed just before the new signature is
         // renamed into place. What stays behind is the temporary file, and the device must refuse
         // it as it would any other added entry.
         process_result killed = fw_seal_faulted(
             {"sign", "--quiet", "--key", build_key_file(), "--sign", test_signing_key_file(),
              f.sealed + "/setup", f.sealed + "/flash.bin"},
             "UNSEAL_TEST_SIGNAL=rename:setup/.fw-signature:9:before");
         // A process killed by signal 9 is reported as 128 + 9 = 137. The check makes sure that
         // the signing really was interrupted and did not finish or fail earlier.
         EXPECT_EQ(killed.status, 128 + 9);
       },
       "", "setup/.fw-seal."},
      {"a directory named as fw-seal names its temporaries, added after sealing", nullptr, signing,
       [](verdict_fixture& f) {
         make_dirs(f.sealed + "/setup/bin/.fw-seal.tmp");
         // The file inside is encrypted under the build's key, so nothing about it but its place
         // gives a reason to refuse. A name like those of fw-seal's temporaries earns no exception
         // on the device.
         write_file(f.sealed + "/setup/bin/.fw-seal.tmp/x", evp_encrypt(build_key(), "x"));
       },
       "", "setup/bin/.fw-seal.tmp (not in the manifest)"},
      {"a directory named as fw-seal names its temporaries, in the plain tree",
       [](verdict_fixture& f) { make_dirs(f.tree.setup() + "/bin/.fw-seal.tmp"); }, signing,
       nullptr, "a name fw-seal keeps for its own temporary files", ""},
  };
  for (const one_verdict_case& c : cases) {
    SCOPED_TRACE(c.name);
    verdict_fixture f;
    if (c.prepare != nullptr)
      c.prepare(f);
    std::string key = build_key_file();
    if (!f.as_user.empty()) {
      // The user's own copy of the key.
      key = f.work / "key";
      write_file(key, read_file(build_key_file()), 0600);
      // The copy is made after the prepare step, so the recursive chown there has not covered it.
      // With mode 0600 the user could not read it while root owned it.
      ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
    }
    // When a row sets as_user, setpriv and its options come first and fw-seal follows as the
    // command to run; otherwise the list is empty and fw-seal is started directly.
    std::vector<std::string> argv = f.as_user;
    argv.insert(argv.end(),
                {fw_seal_path(), "seal", "--quiet", "--key", key, "--output", f.sealed});
    if (f.trailer)
      argv.insert(argv.end(), {"--image-trailer", "0011223344556677"});
    argv.insert(argv.end(), c.seal_options.begin(), c.seal_options.end());
    argv.insert(argv.end(), {f.setup_operand, f.tree.image()});
    process_result sealed = run_process(argv);
    if (!c.seal_refusal.empty()) {
      EXPECT_EQ(sealed.status, 1) << sealed.err;
      EXPECT_NE(sealed.err.find(c.seal_refusal), std::string::npos) << sealed.err;
      // A refusal must come with no output directory at all, so that nobody can pick up a package
      // that was only partly written.
      EXPECT_FALSE(path_exists(f.sealed)) << "a refused seal wrote a package";
      continue;
    }
    // From here on the package itself is judged, which makes sense only if it was sealed. The
    // message of a failed seal is printed.
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    if (c.after != nullptr)
      c.after(f);
    // verify judges as the device build itself does, for the sandbox's kind of device.
    process_result verified =
        run_process({fw_seal_path(), "verify", "--quiet", "--key", build_key_file(), "--device",
                     f.device, "--verifier", f.device_has_verifier ? "yes" : "no",
                     f.sealed + "/setup", f.sealed + "/flash.bin"});
    sandbox_options options;
    options.package = f.sealed;
    options.results = f.results;
    // Has to follow the same field as verify's --verifier above. The expected verdict on the
    // trailer depends on the kind of camera, and the two programs would otherwise disagree for no
    // fault of theirs.
    if (f.device_has_verifier)
      options.flags.push_back("--verifier");
    std::vector<std::string> command = fw_unseal_command(f.device);
    command.push_back("-d");
    process_result device = run_in_sandbox(options, command);
    bool taken = c.device_line.empty();
    EXPECT_EQ(verified.status, taken ? 0 : 1) << verified.out << verified.err;
    EXPECT_EQ(device.status, taken ? 0 : 255) << device.out << device.err;
    if (!taken) {
      EXPECT_NE(device.out.find("Package not authentic: "), std::string::npos) << device.out;
      // Only part of the line is compared, because some rows cannot give all of it: the name of a
      // leftover temporary, for example, is known only up to "setup/.fw-seal.".
      EXPECT_NE(device.out.find(c.device_line), std::string::npos) << device.out;
    }
  }
}

// verify --device reads the keys and the rules from the device binary's own note, which must
// be a build for the key given.
TEST_F(SignedPackage, VerifyTakesTheDeviceFromItsBinary) {
  // The empty list replaces the default options, which would sign the package. One package serves
  // all the calls here, since each of them only asks for a verdict.
  signed_package package(std::vector<std::string>{});  // unsigned
  temp_dir other;
  ASSERT_EQ(fw_seal({"keygen", "-o", other / "key"}).status, 0);
  write_file(other / "not-a-binary", "#!/bin/sh\n");
  // Changes just the device and the key from call to call. The package and its two operands stay
  // the same, so a different verdict can come only from what the binary says or from the key.
  auto verify_as = [&](const std::string& device, const std::string& key) {
    return fw_seal({"verify", "--quiet", "--key", key, "--device", device, "--verifier", "no",
                    package.sealed + "/setup", package.sealed + "/flash.bin"});
  };
  process_result unsigned_device = verify_as(fw_unseal_path(), build_key_file());
  EXPECT_EQ(unsigned_device.status, 0) << unsigned_device.err;
  // The same unsigned package that the plain build accepts. The signed build's note must make
  // verify ask for a signature.
  process_result signed_device = verify_as(fw_unseal_signed_path(), build_key_file());
  EXPECT_EQ(signed_device.status, 1);
  EXPECT_NE(signed_device.err.find(".fw-signature: not signed"), std::string::npos)
      << signed_device.err;
  // A failing verdict says nothing of the device's note, which was read.
  EXPECT_EQ(signed_device.err.find("version note"), std::string::npos) << signed_device.err;
  // The key is a valid one but not the one this binary was built with. The message has to name the
  // binary and the fingerprint it records, so a mix-up of keys is not mistaken for a bad package.
  process_result other_key = verify_as(fw_unseal_signed_path(), other / "key");
  EXPECT_EQ(other_key.status, 1);
  EXPECT_NE(other_key.err.find("fw-unseal-signed: built with the key " UNSEAL_TEST_KEY_FINGERPRINT
                               ", not with this one ("),
            std::string::npos)
      << other_key.err;
  process_result not_a_device = verify_as(other / "not-a-binary", build_key_file());
  EXPECT_EQ(not_a_device.status, 1);
  EXPECT_NE(not_a_device.err.find("not-a-binary: not a device build of fw-unseal"),
            std::string::npos)
      << not_a_device.err;
  process_result both =
      fw_seal({"verify", "--key", build_key_file(), "--device", fw_unseal_signed_path(),
               "--security-floor", "2", package.sealed + "/setup"});
  // Status 2 and not 1: a rule given by hand next to --device is turned down as wrong usage,
  // before there is any verdict on the package.
  EXPECT_EQ(both.status, 2) << both.err;
}

// A device build may record which kind of camera it is for: one with the package verifier (its
// image carries no trailer) or one without. verify and pack then judge for that kind; without
// the record, --device needs --verifier to say it, and a --verifier that contradicts the record
// is refused. The device itself still finds out when it runs.
TEST(CameraKind, ADeviceBuildIsJudgedForTheKindOfCameraItRecords) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  // Both packages are unsigned, to fit the notes written below, and differ only in the trailer.
  // They are sealed once and shared by the rows.
  signed_package with_trailer(std::vector<std::string>{}, true, true);
  signed_package without_trailer(std::vector<std::string>{}, true, false);
  temp_dir devices;
  const std::string note =
      "fw-unseal " UNSEAL_TEST_PROJECT_VERSION " aes-key " UNSEAL_TEST_KEY_FINGERPRINT " unsigned";
  for (const char* kind : {"none", "no", "yes"}) {
    // Writes one file per kind, named none, no and yes; the one called none gets the note without
    // the verifier part. The comparison goes through std::string because == on two char pointers
    // would compare addresses.
    ASSERT_NO_FATAL_FAILURE(write_device_note(
        devices / kind,
        note + (kind == std::string("none") ? "" : std::string(" verifier ") + kind)));
  }
  const struct {
    const char* name;
    const char* device;
    std::vector<std::string> verifier;
    bool trailer;
    std::string refusal;  // on standard error; "" when the package is taken
  } cases[] = {
      {"without the verifier, a trailer", "no", {}, true, ""},
      {"without the verifier, no trailer",
       "no",
       {},
       false,
       "/flash.bin: sealed without an image trailer, this device expects one"},
      {"with the verifier, a trailer",
       "yes",
       {},
       true,
       "/flash.bin: sealed with an image trailer, this device expects none"},
      {"with the verifier, no trailer", "yes", {}, false, ""},
      {"recorded, and --verifier agrees", "no", {"--verifier", "no"}, true, ""},
      {"recorded, and --verifier contradicts it",
       "no",
       {"--verifier", "yes"},
       true,
       devices / "no" +
           ": built for a camera that lacks the package verifier, not for one that has the "
           "package verifier (--verifier yes)"},
      {"not recorded, and no --verifier",
       "none",
       {},
       true,
       devices / "none" +
           ": its version note does not say whether its camera has the package verifier; give "
           "--verifier yes or no"},
      {"not recorded, --verifier says", "none", {"--verifier", "no"}, true, ""},
      {"not recorded, --verifier says the other kind",
       "none",
       {"--verifier", "yes"},
       true,
       "/flash.bin: sealed with an image trailer, this device expects none"},
  };
  int archives = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const signed_package& package = c.trailer ? with_trailer : without_trailer;
    bool taken = c.refusal.empty();
    // Each row is put to both commands, so pack cannot be more lenient than verify about the kind
    // of camera.
    for (const char* command : {"verify", "pack"}) {
      SCOPED_TRACE(command);
      // The number goes up on each pass, so no archive written by an earlier row can make a later
      // check for its existence succeed.
      std::string archive = devices / ("release-" + std::to_string(++archives) + ".pkg");
      std::vector<std::string> args = {command,          "--quiet",  "--key",
                                       build_key_file(), "--device", devices / c.device};
      args.insert(args.end(), c.verifier.begin(), c.verifier.end());
      // pack takes the package directory as one operand, while verify takes the setup directory
      // and the image separately.
      if (command == std::string("pack")) {
        args.insert(args.end(), {"-o", archive, package.sealed});
      } else {
        args.insert(args.end(), {package.sealed + "/setup", package.sealed + "/flash.bin"});
      }
      process_result run = fw_seal(args);
      EXPECT_EQ(run.status, taken ? 0 : 1) << run.out << run.err;
      if (!taken) {
        EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      }
      if (command == std::string("pack")) {
        // The archive must exist exactly when the package is accepted. A refused pack may not
        // leave a file behind.
        EXPECT_EQ(path_exists(archive), taken);
      }
    }
  }
}

// seal --archive --device judges the archive as that device build would: a package for the
// other kind of camera is refused before anything is written, and one the device would refuse
// for its keys is not written either.
TEST(CameraKind, SealArchiveForADeviceWritesOnlyWhatThatDeviceTakes) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  signed_package made;  // for its plain tree
  temp_dir work;
  const std::string note =
      "fw-unseal " UNSEAL_TEST_PROJECT_VERSION " aes-key " UNSEAL_TEST_KEY_FINGERPRINT " unsigned";
  ASSERT_NO_FATAL_FAILURE(write_device_note(work / "no", note + " verifier no"));
  ASSERT_NO_FATAL_FAILURE(write_device_note(work / "yes", note + " verifier yes"));
  // The rows keep references to these two lists, not copies, so both have to be declared before
  // the table and live as long as it does.
  const std::vector<std::string> trailer = {"--image-trailer", "0011223344556677"};
  const std::vector<std::string> no_options;
  const struct {
    const char* name;
    std::string device;
    const std::vector<std::string>& options;
    std::string refusal;  // "" when the archive is written
  } cases[] = {
      {"for the kind the device records", work / "no", trailer, ""},
      {"without a trailer, for a device that expects one", work / "no", no_options,
       work / "no" + ": built for a camera that lacks the package verifier, whose image carries a "
                     "trailer: give --image-trailer; nothing was written"},
      {"with a trailer, for a device that expects none", work / "yes", trailer,
       work / "yes" + ": built for a camera that has the package verifier, whose image carries no "
                      "trailer: seal without --image-trailer; nothing was written"},
      {"unsigned, for a signed device", fw_unseal_signed_path(), trailer,
       ":setup/.fw-signature: not signed\nfw-seal: the device would refuse the archive; nothing "
       "was written to "},
  };
  int archives = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signed device build is optional, and this test has no fixture that skips when it is
    // missing. Only the row that needs it is passed over.
    if (!path_exists(c.device))
      continue;
    std::string archive = work / ("release-" + std::to_string(++archives) + ".pkg");
    std::vector<std::string> args = {"seal",     "--quiet", "--key",     build_key_file(),
                                     "--device", c.device,  "--archive", archive};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {made.plain + "/setup", made.plain + "/flash.bin"});
    process_result sealed = fw_seal(args);
    bool written = c.refusal.empty();
    EXPECT_EQ(sealed.status, written ? 0 : 1) << sealed.out << sealed.err;
    // Checked in both directions: a success without an archive is as wrong as a refusal that
    // leaves one.
    EXPECT_EQ(path_exists(archive), written);
    if (!written) {
      EXPECT_NE(sealed.err.find(c.refusal), std::string::npos) << sealed.err;
    }
  }
}

// A fleet's device trusts two keys, takes nothing below security version 3 and is the model
// cam-a; fw-seal's verify, told the same floor and model, gives the same verdict.
TEST_F(SignedPackage, AFleetDeviceTakesOnlyNewEnoughPackagesForItsModelFromItsKeys) {
  std::string fleet = binary_dir() + "/fw-unseal-fleet";
  std::string second = binary_dir() + "/test-signing/second.key";
  temp_dir keys;
  // A key in good order that the fleet device does not list. The row that uses it has the right
  // version and model, so only the signer can be the reason for the refusal.
  process_result made = run_process({fw_seal_path(), "keygen", "--signing", "-o", keys / "third"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string third_id = key_id_from(made.out);
  struct fleet_case {
    const char* name;
    std::vector<std::string> seal_options;
    std::string refusal;  // "" when handed over; the device names the first rule it fails
    // Filled in for the row that breaks two rules at once. The device stops at the first of them,
    // whereas verify has to report both.
    std::vector<std::string> verify_problems = {};  // of the manifest: verify names every one
  } cases[] = {
      {"version 3",
       {"--sign", test_signing_key_file(), "--security-version", "3", "--compatible", "cam-a"},
       ""},
      {"version 4 under the second key",
       {"--sign", second, "--security-version", "4", "--compatible", "cam-a"},
       ""},
      {"made for two models",
       {"--sign", second, "--security-version", "3", "--compatible", "cam-b", "--compatible",
        "cam-a", "--release", "1.4.2"},
       ""},
      {"version 2",
       {"--sign", test_signing_key_file(), "--security-version", "2", "--compatible", "cam-a"},
       "setup/.fw-manifest (security version 2 is below this device's 3)"},
      {"no version",
       {"--sign", test_signing_key_file(), "--compatible", "cam-a"},
       "setup/.fw-manifest (security version 0 is below this device's 3)"},
      {"another model",
       {"--sign", test_signing_key_file(), "--security-version", "3", "--compatible", "cam-b"},
       "setup/.fw-manifest (made for cam-b, this device is cam-a)"},
      {"no model",
       {"--sign", test_signing_key_file(), "--security-version", "3"},
       "setup/.fw-manifest (made for no model, this device is cam-a)"},
      {"version 2 for another model",
       {"--sign", test_signing_key_file(), "--security-version", "2", "--compatible", "cam-b"},
       "setup/.fw-manifest (security version 2 is below this device's 3)",
       {"security version 2 is below this device's 3", "made for cam-b, this device is cam-a"}},
      {"a third key",
       {"--sign", keys / "third", "--security-version", "3", "--compatible", "cam-a"},
       "setup/.fw-signature (signed by the key " + third_id +
           ", which this device does not trust)"},
  };
  for (const fleet_case& c : cases) {
    SCOPED_TRACE(c.name);
    signed_package package(c.seal_options);
    process_result run = package.run(fleet);
    bool taken = c.refusal.empty();
    EXPECT_EQ(run.status, taken ? 0 : 255) << run.out << run.err;
    EXPECT_EQ(package.handed_over(), taken) << run.out;
    if (!taken) {
      EXPECT_NE(run.out.find("Package not authentic: " + ramdisk + c.refusal + "\n"),
                std::string::npos)
          << run.out;
      // The output must not mention decrypting at all, which shows that the refusal came before
      // the payload was touched.
      EXPECT_EQ(run.out.find("Decrypt"), std::string::npos) << "decrypted before refusing";
      // The first and the last occurrence are at the same position only if the text occurs once,
      // so the device has printed a single refusal.
      EXPECT_EQ(run.out.find("Package not authentic: "), run.out.rfind("Package not authentic: "))
          << "the device names one rule\n"
          << run.out;
    }
    // Each row begins with --sign and the key, so element 1 is the key's path; a new row has to
    // keep that order. For the third key, verify is given the first key's public half, which does
    // not fit the signature, and so refuses too.
    std::string signer = c.seal_options[1] == second ? second : test_signing_key_file();
    process_result verified = run_process(
        {fw_seal_path(), "verify", "--quiet", "--key", build_key_file(), "--signing-key",
         signer + ".pub", "--security-floor", "3", "--expect-compatible", "cam-a",
         package.sealed + "/setup", package.sealed + "/flash.bin"});
    EXPECT_EQ(verified.status, taken ? 0 : 1) << verified.out << verified.err;
    for (const std::string& problem : c.verify_problems) {
      EXPECT_NE(verified.err.find("/setup/.fw-manifest: " + problem + "\n"), std::string::npos)
          << verified.err;
    }
  }
}

// Signing with a key kept off the build host: a package sealed unsigned is signed in place by a
// command, or by a signature made elsewhere from the printed payload; a wrong signer changes
// nothing.
TEST_F(SignedPackage, APackageIsSignedByACommandOrASignatureMadeElsewhere) {
  std::string key = test_signing_key_file();
  // The sign command is run by a shell, reads the payload on standard input and writes the
  // signature to standard output, which is what openssl dgst does without file names. The key's
  // path is quoted so that the shell takes it as one word.
  std::string sign_with_key = "openssl dgst -sha256 -sign " + shell_quote(key);
  temp_dir other;
  ASSERT_EQ(run_process({fw_seal_path(), "keygen", "--signing", "-o", other / "other"}).status, 0);
  // Signs in place: the package that is passed in is changed, and the same object can be run on
  // the device afterwards.
  auto sign = [](signed_package& p, const std::vector<std::string>& how) {
    std::vector<std::string> argv = {fw_seal_path(), "sign", "--quiet", "--key", build_key_file()};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.insert(argv.end(), {p.sealed + "/setup", p.sealed + "/flash.bin"});
    return run_process(argv);
  };
  {
    SCOPED_TRACE("through openssl dgst");
    signed_package package(std::vector<std::string>{});
    process_result signed_now =
        sign(package, {"--sign-command", sign_with_key, "--signing-key", key + ".pub"});
    EXPECT_EQ(signed_now.status, 0) << signed_now.out << signed_now.err;
    process_result run = package.run(fw_unseal_signed_path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(package.handed_over());
  }
  {
    SCOPED_TRACE("the payload printed, signed elsewhere, then attached");
    signed_package package(std::vector<std::string>{});
    process_result payload = sign(package, {"--print-payload"});
    ASSERT_EQ(payload.status, 0) << payload.err;
    // rfind with a start position of 0 can match only at the very beginning, so this asks whether
    // the payload starts with the header line.
    EXPECT_EQ(payload.out.rfind("# fw-seal manifest 2\n", 0), 0u);
    // Written exactly as printed. The signature covers these bytes, so a changed or added newline
    // would make it worthless when it is attached.
    write_file(package.work / "payload", payload.out);
    ASSERT_EQ(run_process({"openssl", "dgst", "-sha256", "-sign", key, "-out",
                           package.work / "payload.sig", package.work / "payload"})
                  .status,
              0);
    process_result attached =
        sign(package, {"--signature", package.work / "payload.sig", "--signing-key", key + ".pub"});
    EXPECT_EQ(attached.status, 0) << attached.err;
    process_result run = package.run(fw_unseal_signed_path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(package.handed_over());
  }
  const struct {
    const char* name;
    std::vector<std::string> how;
    std::string complaint;
  } refused[] = {
      {"a command that signs with another key",
       {"--sign-command", "openssl dgst -sha256 -sign " + shell_quote(other / "other"),
        "--signing-key", key + ".pub"},
       "the signature does not match the manifest under " + key + ".pub"},
      {"a command that fails",
       {"--sign-command", "exit 3", "--signing-key", key + ".pub"},
       "the sign command failed (status 3)"},
      {"a command that writes no signature",
       {"--sign-command", "cat >/dev/null; echo not DER", "--signing-key", key + ".pub"},
       "not a DER ECDSA signature"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Already signed with the right key, so there is a good signature to lose. An attempt that
    // fails has to leave it as it was.
    signed_package package({"--sign", key});
    // Taken before the attempt and compared afterwards. It covers the tree, so a leftover
    // temporary file would show up as well as a replaced signature.
    std::map<std::string, std::string> before = tree_snapshot(package.sealed);
    process_result result = sign(package, c.how);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.complaint), std::string::npos) << result.err;
    EXPECT_TRUE(tree_snapshot(package.sealed) == before) << "the package changed";
  }
  {
    SCOPED_TRACE("a tree changed after sealing is never signed");
    signed_package package(std::vector<std::string>{});
    // The set-user-ID bit makes the tree differ from its manifest while the manifest itself is
    // intact. Signing the manifest without comparing the tree would succeed, and this block rules
    // that out.
    ASSERT_EQ(chmod((package.sealed + "/setup/bin/tool").c_str(), 04755), 0);
    process_result result =
        sign(package, {"--sign-command", sign_with_key, "--signing-key", key + ".pub"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("nothing was signed"), std::string::npos) << result.err;
    // The package was sealed unsigned, so a signature file could only come from this attempt.
    EXPECT_FALSE(path_exists(package.sealed + "/setup/.fw-signature"));
  }
}

}  // namespace
