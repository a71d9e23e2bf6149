// fw-seal seal, run as a command: a sealed copy or a tree sealed in place, against fw-unseal on
// the sandboxed device and against openssl; what it refuses, and how an interrupted run ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "manifest/package_rules.h"
#include "seal/io/key_pair.h"
#include "tests/support/package_builder.h"
#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// A plan that kills an in-place seal once its first file is sealed, before its record says so.
const std::string in_place_killed_after_a_file = "UNSEAL_TEST_SIGNAL=rename:setup/bin/tool:9:after";

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
  return length < 0 ? "" : std::string(value, static_cast<size_t>(length));
}

std::string fw_unseal_device_key() {
  return build_key_file();
}

TEST(FwSeal, SealedCopyRoundTripsThroughTheDeviceWithItsMetadata) {
  SKIP_WITHOUT_SANDBOX();
  plain_package plain;
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  std::string capability = attribute(plain.setup + "/bin/helper", "security.capability");
  // fw-unseal decrypts with the build's key.
  process_result sealed = fw_seal(plain.seal_output(fw_unseal_device_key()));
  ASSERT_EQ(sealed.status, 0) << sealed.out << sealed.err;
  EXPECT_EQ(sealed.out.rfind("sealed 10 files (", 0), 0u) << sealed.out;
  EXPECT_NE(sealed.out.find("left alone: 4 control files, 1 link, 2 special files\n"),
            std::string::npos)
      << sealed.out;
  EXPECT_EQ(tree_snapshot(plain.root), before) << "the plain tree changed";
  struct stat a, b;
  ASSERT_EQ(stat((plain.sealed + "/setup/hard-a").c_str(), &a), 0);
  ASSERT_EQ(stat((plain.sealed + "/setup/sub/hard-b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the hard links no longer share the sealed file";

  temp_dir results;
  sandbox_options options;
  options.package = plain.sealed;
  options.results = results.path;
  process_result run = run_in_sandbox(options, fw_unseal_command());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.substr(run.out.size() - 18), "check ok\npatch ok\n") << run.out;
  std::map<std::string, std::string> unsealed = tree_snapshot(results / "ramdisk");
  unsealed.erase("setup/" + std::string(manifest_file_name));
  EXPECT_EQ(unsealed, tree_snapshot(plain.root)) << "content, mode or links differ";
  std::string helper = results / "ramdisk/setup/bin/helper";
  if (!capability.empty()) {
    EXPECT_EQ(attribute(helper, "security.capability"), capability) << "the capability is gone";
  }
  EXPECT_EQ(attribute(helper, "user.origin"), "release-7");
  struct stat original_status, helper_status, sealed_status;
  ASSERT_EQ(stat((plain.setup + "/bin/helper").c_str(), &original_status), 0);
  ASSERT_EQ(stat(helper.c_str(), &helper_status), 0);
  EXPECT_EQ(helper_status.st_mode & 07777, 04755u);
  // The sealed copy keeps the times; the device's decryption writes the file anew.
  ASSERT_EQ(stat((plain.sealed + "/setup/bin/helper").c_str(), &sealed_status), 0);
  EXPECT_EQ(sealed_status.st_mtim.tv_sec, original_status.st_mtim.tv_sec);
  EXPECT_EQ(sealed_status.st_mtim.tv_nsec, original_status.st_mtim.tv_nsec);
  ASSERT_EQ(stat((results / "ramdisk/setup/hard-a").c_str(), &a), 0);
  ASSERT_EQ(stat((results / "ramdisk/setup/sub/hard-b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(FwSeal, OpensslReadsTheSealedFilesAndSha256sumTheManifest) {
  plain_package plain;
  // Several chunks of 1 MiB and a part: the digest runs beside the cipher, buffer by buffer.
  std::string big = random_bytes((3 << 20) + 100);
  write_file(plain.setup + "/bin/big", big);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  key_pair pair = read_test_key(plain.key);
  std::string clear = plain.work / "clear";
  make_dirs(clear + "/setup/bin");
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
  EXPECT_NE(manifest.find("\n# sealing-key " + key_fingerprint(pair) + "\n"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\n# image-trailer yes\n"), std::string::npos) << manifest;
  process_result checked =
      run_process({"sh", "-c",
                   "cd " + shell_quote(plain.root) + " && sed '/^#/d' " +
                       shell_quote(clear + "/setup/.fw-manifest") + " | sha256sum -c -"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("setup/sub/hard-b: OK"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("flash.bin: OK"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("setup/bin/big: OK"), std::string::npos) << checked.out;
}

// An in-place seal interrupted at one call, then run again as it was: the package ends
// sealed exactly once, or the re-run refuses and verify agrees. Each plan names the file or
// step it interrupts, and the table runs once more on a tree whose names hold blanks, tabs,
// backslashes and newlines.
TEST(FwSeal, InterruptedInPlaceSealsFinishOnARerun) {
  struct interruption {
    const char* name;
    std::string plan;
    int status;                   // of the interrupted run
    bool add_file_after = false;  // the tree changes before the re-run: refused
    size_t image_bytes = 0;       // a larger image, so that a signal lands inside it
  } cases[] = {
      {"SIGKILL before the record is complete",
       "UNSEAL_TEST_SIGNAL=write:setup/.fw-seal.journal@2:9:before", 128 + SIGKILL},
      {"SIGKILL before a sealed file replaces its plaintext",
       "UNSEAL_TEST_SIGNAL=rename:setup/bin/tool:9:before", 128 + SIGKILL},
      {"SIGKILL right after, before the record says so", in_place_killed_after_a_file,
       128 + SIGKILL},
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
      {"a file added after the interruption", in_place_killed_after_a_file, 128 + SIGKILL, true},
  };
  for (bool odd_names : {false, true}) {
    for (const interruption& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (odd_names ? ", odd names" : ""));
      plain_package plain;
      if (odd_names)
        plain.add_odd_names();
      if (c.image_bytes != 0) {
        plain.plaintexts["flash.bin"] = random_bytes(c.image_bytes);
        write_file(plain.image, plain.plaintexts["flash.bin"]);
      }
      process_result first = fw_seal_faulted(plain.seal_in_place(), c.plan);
      EXPECT_EQ(first.status, c.status) << first.err;
      if (c.status != 128 + SIGKILL) {
        EXPECT_NE(first.err.find("; run the same command again to finish\n"), std::string::npos)
            << first.err;
      }
      if (c.image_bytes != 0) {
        EXPECT_EQ(read_file(plain.image), plain.plaintexts["flash.bin"])
            << "the image was replaced by a part of its sealed form";
        EXPECT_EQ(run_process({"find", plain.root, "-maxdepth", "1", "-name", ".fw-seal.*"}).out,
                  "")
            << "a part was left behind";
      }
      if (c.add_file_after)
        write_file(plain.setup + "/late", "added by hand\n");
      process_result again = fw_seal(plain.seal_in_place());
      process_result verified = fw_seal(plain.verify(plain.root));
      if (c.add_file_after) {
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
      process_result leftovers =
          run_process({"find", plain.root, "-name", ".fw-seal*", "-o", "-name", "*.fw-seal-*"});
      EXPECT_EQ(leftovers.out, "") << "fw-seal's own files were left behind";
      struct stat a, b;
      ASSERT_EQ(stat((plain.setup + "/hard-a").c_str(), &a), 0);
      ASSERT_EQ(stat((plain.setup + "/sub/hard-b").c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino) << "the hard links were split";
    }
  }
}

// A re-run finishes only what the record was written under: another key is refused.
TEST(FwSeal, AnInPlaceRerunUnderAnotherKeyIsRefused) {
  plain_package plain;
  process_result killed = fw_seal_faulted(plain.seal_in_place(), in_place_killed_after_a_file);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  std::string other = plain.work / "other.key";
  ASSERT_EQ(fw_seal({"keygen", "-o", other}).status, 0);
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  process_result refused = fw_seal(plain.seal_in_place(other));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the interrupted run sealed under the key "), std::string::npos)
      << refused.err;
  EXPECT_TRUE(tree_snapshot(plain.root) == before) << "the tree was touched";
}

// A run that signs ends signed: its re-run without the signer, or with another, is refused by
// the key ID it needs, and with it the package ends signed.
TEST(FwSeal, AnInterruptedSignedInPlaceSealIsFinishedOnlyBySigning) {
  plain_package plain;
  std::string release = plain.work / "release";
  std::string other = plain.work / "other";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", release}).status, 0);
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", other}).status, 0);
  process_result id = run_process(
      {"sh", "-c", "openssl pkey -pubin -in \"$0\" -outform DER | sha256sum | cut -c1-16",
       release + ".pub"});
  ASSERT_EQ(id.status, 0);
  std::string release_id = id.out.substr(0, 16);
  auto signed_by = [&](const std::string& key) {
    std::vector<std::string> args = plain.seal_in_place();
    args.insert(args.begin() + 1, {"--sign", key});
    return args;
  };
  process_result killed = fw_seal_faulted(signed_by(release), in_place_killed_after_a_file);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  for (const std::vector<std::string>& rerun : {plain.seal_in_place(), signed_by(other)}) {
    process_result refused = fw_seal(rerun);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the interrupted run signs with the key " + release_id +
                               "; run it again with the same signers"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(tree_snapshot(plain.root) == before) << "the tree was touched";
  }
  process_result finished = fw_seal(signed_by(release));
  ASSERT_EQ(finished.status, 0) << finished.err;
  std::vector<std::string> verify = plain.verify(plain.root);
  verify.insert(verify.begin() + 1, {"--signing-key", release + ".pub"});
  process_result verified = fw_seal(verify);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A file the record marks sealed must still decrypt: written back in plain text, the re-run
// refuses rather than write a manifest of plain files.
TEST(FwSeal, AnInPlaceRerunRefusesSealedFilesRestoredToPlainText) {
  plain_package plain;
  // Killed once the record marks its first file sealed.
  EXPECT_NE(fw_seal_faulted(plain.seal_in_place(),
                            "UNSEAL_TEST_SIGNAL=write:setup/.fw-seal.journal@3:9:after")
                .status,
            0);
  for (const auto& [relative, plaintext] : plain.plaintexts)
    write_file(plain.root + "/" + relative, plaintext);
  process_result refused = fw_seal(plain.seal_in_place());
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("the record says it is sealed, but it does not decrypt"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(path_exists(plain.setup + "/.fw-manifest")) << "a manifest of plain files";
}

// A damaged record stops the run before it touches the tree, and the command names the record
// and its line (the lines the reader refuses are checked in in_place_record_test.cpp).
TEST(FwSeal, ADamagedInPlaceRecordIsRefusedByItsLine) {
  plain_package plain;
  std::string record = plain.setup + "/.fw-seal.journal";
  // Well formed but for its last line, which marks sealed a file the record does not have.
  const std::string head =
      "fw-seal journal 3\nkey 0123456789abcdef\ntrailer 0102030405060708\ntemporaries 0a1b2c\n";
  write_file(record,
             head + "file 3 " + std::string(64, 'a') + " setup/bin/tool\nready\nsealed 1\n");
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  process_result refused = fw_seal(plain.seal_in_place());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(record + ": damaged at line 7"), std::string::npos) << refused.err;
  EXPECT_TRUE(tree_snapshot(plain.root) == before) << "the tree was touched";
}

// Two in-place runs started together, one of them killed: each ran alone or was refused at
// once, and whatever is left, one more run finishes.
TEST(FwSeal, TwoInPlaceRunsStartedTogetherEndSealedOnce) {
  plain_package plain;
  process_result killed;
  process_result other;
  std::thread first(
      [&] { killed = fw_seal_faulted(plain.seal_in_place(), in_place_killed_after_a_file); });
  std::thread second([&] { other = fw_seal(plain.seal_in_place()); });
  first.join();
  second.join();
  for (const process_result* run : {&killed, &other}) {
    EXPECT_TRUE(run->status == 0 || run->status == 128 + SIGKILL ||
                run->err.find("another fw-seal is sealing this tree") != std::string::npos ||
                run->err.find("already sealed (it has a manifest") != std::string::npos)
        << run->status << run->err;
  }
  if (other.status != 0) {
    process_result again = fw_seal(plain.seal_in_place());
    EXPECT_EQ(again.status, 0) << again.err;
  }
  EXPECT_EQ(fw_seal(plain.verify(plain.root)).status, 0);
  plain.expect_sealed_once(plain.root);
}

// A run that finds the tree locked by another is refused at once and touches nothing.
TEST(FwSeal, AnInPlaceRunIsRefusedWhileAnotherHoldsTheTree) {
  plain_package plain;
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

// A sealed copy interrupted or failed anywhere leaves no package behind, and a run a signal
// stopped ends by that signal.
TEST(FwSeal, InterruptedOutputLeavesNoPackage) {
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
    if (c.status == 128 + SIGTERM || c.status == 128 + SIGINT) {
      EXPECT_NE(first.err.find("fw-seal: interrupted; nothing was written to "), std::string::npos)
          << first.err;
    }
    EXPECT_FALSE(path_exists(plain.sealed)) << "a partial package took the name";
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

// A tree sealed in place: the same command again finds its own finished work (it may have been
// killed just before it said so) and seals nothing twice; another command finds a sealed tree.
TEST(FwSeal, ATreeSealedInPlaceIsNotSealedAgain) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_in_place()).status, 0);
  std::map<std::string, std::string> sealed = tree_snapshot(plain.root);
  process_result again = fw_seal(plain.seal_in_place());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("sealed 10 files (", 0), 0u) << again.out;
  EXPECT_EQ(tree_snapshot(plain.root), sealed);
  process_result other_trailer =
      fw_seal({"seal", "--quiet", "--in-place", "--key", plain.key, "--image-trailer",
               "0102030405060709", plain.setup, plain.image});
  EXPECT_EQ(other_trailer.status, 1);
  EXPECT_NE(other_trailer.err.find("already sealed (it has a manifest"), std::string::npos)
      << other_trailer.err;
  process_result from_sealed =
      fw_seal({"seal", "--key", plain.key, "--output", plain.work / "out", plain.setup});
  EXPECT_EQ(from_sealed.status, 1);
  EXPECT_EQ(tree_snapshot(plain.root), sealed);
}

// Half sealed by other means: no record to finish it from.
TEST(FwSeal, ATreeHalfSealedWithoutARecordIsRefused) {
  plain_package half;
  key_pair pair = read_test_key(half.key);
  for (const char* relative : {"setup/bin/tool", "setup/.hidden"})
    write_file(half.root + "/" + relative, evp_encrypt(pair, half.plaintexts[relative]));
  process_result refused = fw_seal(half.seal_in_place());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("files look sealed already (valid padding under this key)"),
            std::string::npos)
      << refused.err;
}

// A file whose last block ends in one byte of valid padding is what chance gives a plain tree
// once in 255 files: it is sealed, even as the only file of its tree.
TEST(FwSeal, AFileEndingInOneByteOfValidPaddingIsSealed) {
  plain_package chance;
  key_pair chance_key = read_test_key(chance.key);
  const std::string one_byte_of_padding = evp_encrypt(chance_key, std::string(15, 'x'));
  write_file(chance.setup + "/bin/tool", one_byte_of_padding);
  EXPECT_EQ(fw_seal(chance.seal_in_place()).status, 0);
  plain_tree alone(chance.work / "alone");
  alone.add_file("payload", one_byte_of_padding);
  process_result lone = fw_seal({"seal", "--quiet", "--allow-unusual-scripts", "--key", chance.key,
                                 "--output", chance.work / "alone-sealed", alone.setup()});
  EXPECT_EQ(lone.status, 0) << lone.err;
  // The file verifies; the tree has no scripts for the device to hand over to, and only they
  // are named.
  std::string sealed = chance.work / "alone-sealed/setup";
  process_result verified = fw_seal({"verify", "--key", chance.key, sealed});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err,
            "fw-seal: " + sealed + "/check: missing; the device does not hand over to it\n" +
                "fw-seal: " + sealed + "/patch: missing; the device does not hand over to it\n")
      << verified.err;
}

// A signed device takes the manifest and signature only with mode 0644: fw-seal gives them that
// under any umask, sealing a copy or in place and signing again.
TEST(FwSeal, TheManifestAndSignatureGetMode0644WhateverTheUmask) {
  plain_package plain;
  std::string signing = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  auto under_umask = [](const std::vector<std::string>& args) {
    std::string command = "umask 077 && exec " + shell_quote(fw_seal_path());
    for (const std::string& arg : args)
      command += " " + shell_quote(arg);
    return run_process({"/bin/sh", "-c", command});
  };
  auto own_modes = [](const std::string& setup) {
    std::string modes;
    for (const char* name : {"/.fw-manifest", "/.fw-signature"}) {
      struct stat status;
      char mode[8] = "none";
      if (lstat((setup + name).c_str(), &status) == 0)
        snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
      modes += std::string(modes.empty() ? "" : " ") + mode;
    }
    return modes;
  };
  std::vector<std::string> copy = plain.seal_output(plain.key);
  copy.insert(copy.begin() + 1, {"--sign", signing});
  process_result sealed = under_umask(copy);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(own_modes(plain.sealed + "/setup"), "0644 0644");
  process_result signed_again =
      under_umask({"sign", "--quiet", "--key", plain.key, "--sign", signing,
                   plain.sealed + "/setup", plain.sealed + "/flash.bin"});
  ASSERT_EQ(signed_again.status, 0) << signed_again.err;
  EXPECT_EQ(own_modes(plain.sealed + "/setup"), "0644 0644");
  std::vector<std::string> in_place = plain.seal_in_place();
  in_place.insert(in_place.begin() + 1, {"--sign", signing});
  process_result sealed_in_place = under_umask(in_place);
  ASSERT_EQ(sealed_in_place.status, 0) << sealed_in_place.err;
  EXPECT_EQ(own_modes(plain.setup), "0644 0644");
}

// A name fw-seal keeps for itself, found without a record of fw-seal's: not removed.
TEST(FwSeal, ANameFwSealKeepsForItselfIsLeftToItsOwner) {
  plain_package reserved;
  write_file(reserved.setup + "/bin/.fw-seal.tmp", "the user's own\n");
  process_result kept = fw_seal(reserved.seal_in_place());
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("a name fw-seal keeps for its own temporary files"), std::string::npos);
  EXPECT_EQ(read_file(reserved.setup + "/bin/.fw-seal.tmp"), "the user's own\n");
}

// An existing output directory, even an empty one, is never written into.
TEST(FwSeal, AnExistingOutputDirectoryIsNeverWrittenInto) {
  plain_package fresh;
  make_dirs(fresh.sealed);
  process_result existing = fw_seal(fresh.seal_output(fresh.key));
  EXPECT_EQ(existing.status, 1);
  EXPECT_NE(existing.err.find("exists; fw-seal writes a package only into a new directory"),
            std::string::npos)
      << existing.err;
}

// The gate counts files whose last blocks are the same once: five zero-filled files, under a
// key their last block has valid padding under, are one chance, not five.
TEST(FwSeal, TheAlreadySealedGateCountsEqualLastBlocksOnce) {
  temp_dir work;
  key_pair pair = {};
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
  for (int i = 0; i < 5; ++i)
    tree.add_file("zeros/" + std::to_string(i), std::string(4096, '\0'));
  process_result sealed =
      fw_seal(tree.seal_output({"--quiet", "--key", work / "key"}, work / "out"));
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(fw_seal({"verify", "--quiet", "--key", work / "key", work / "out/setup"}).status, 0);
}

// An image is read as it stands or without a trailer, whichever its length allows; an image
// sealed already is refused, or named in a warning, never sealed twice in silence.
TEST(FwSeal, TheAlreadySealedGateCountsWhatChanceGives) {
  temp_dir keys;
  ASSERT_EQ(fw_seal({"keygen", "-o", keys / "key"}).status, 0);
  key_pair pair = read_test_key(keys / "key");
  for (int padding = 1; padding <= 16; ++padding) {
    for (bool sealed_with_trailer : {false, true}) {
      for (bool run_with_trailer : {false, true}) {
        SCOPED_TRACE("padding " + std::to_string(padding) +
                     (sealed_with_trailer ? ", sealed with a trailer" : "") +
                     (run_with_trailer ? ", sealed again with one" : ""));
        temp_dir work;
        plain_tree tree(work / "plain");
        tree.add_scripts("exit 0\n", "exit 0\n");
        tree.set_image(evp_encrypt(pair, random_bytes(32 - padding)) +
                       (sealed_with_trailer ? "TRAILER!" : ""));
        std::vector<std::string> options = {"--quiet", "--key", keys / "key"};
        if (run_with_trailer)
          options.insert(options.end(), {"--image-trailer", "0102030405060708"});
        process_result again = fw_seal(tree.seal_output(options, work / "out"));
        bool refused = again.status == 1 &&
                       again.err.find("1 of 1 file looks sealed already") != std::string::npos;
        bool warned = again.status == 0 &&
                      again.err.find("flash.bin ends in " + std::to_string(padding) + " byte") !=
                          std::string::npos;
        EXPECT_TRUE(refused || warned) << again.status << "\n" << again.err;
        EXPECT_EQ(refused, padding >= 5) << "chance gives 4 bytes of padding now and then";
      }
    }
  }
}

// seal --output OUTPUT of the plain package with the image `image`.
std::vector<std::string> seal_into(const plain_package& plain, const std::string& output,
                                   const std::string& image) {
  return {"seal",     "--quiet", "--key",     plain.key, "--image-trailer", "0102030405060708",
          "--output", output,    plain.setup, image};
}

// What fw-seal refuses before it writes anything: each row leaves the plain tree, the work
// directory and the output name as they were.
TEST(FwSeal, RefusedBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    // Prepares the package and gives the command that is refused.
    void (*prepare)(plain_package& plain, std::vector<std::string>* args);
    std::string complaint;
  } cases[] = {
      {"an output directory inside the setup tree",
       [](plain_package& p, std::vector<std::string>* args) {
         *args = seal_into(p, p.setup + "/sealed", p.image);
       },
       "lies inside the setup tree"},
      {"the same, written with a slash",
       [](plain_package& p, std::vector<std::string>* args) {
         *args = seal_into(p, p.setup + "/sub/../sealed/", p.image);
       },
       "lies inside the setup tree"},
      {"an output directory that holds the tree and the image",
       [](plain_package& p, std::vector<std::string>* args) {
         *args = seal_into(p, p.root, p.image);
       },
       "holds the setup tree"},
      {"an output directory that holds the image",
       [](plain_package& p, std::vector<std::string>* args) {
         std::string elsewhere = p.work / "elsewhere";
         make_dirs(elsewhere);
         ASSERT_EQ(rename(p.image.c_str(), (elsewhere + "/flash.bin").c_str()), 0);
         *args = seal_into(p, elsewhere, elsewhere + "/flash.bin");
       },
       "holds the image"},
      {"a copy of a tree that lost its manifest",
       [](plain_package& p, std::vector<std::string>* args) {
         ASSERT_EQ(fw_seal(p.seal_in_place()).status, 0);
         ASSERT_EQ(unlink((p.setup + "/.fw-manifest").c_str()), 0);
         *args = p.seal_output(p.key);
         args->insert(args->begin() + 1, "--allow-unusual-scripts");
       },
       "sealed already (valid padding under this key)"},
      {"a check whose first line ends in CR",
       [](plain_package& p, std::vector<std::string>* args) {
         write_file(p.setup + "/check", "#!/bin/sh\r\necho check ok\r\n", 0755);
         *args = p.seal_output(p.key);
       },
       "its first line ends in CR"},
      {"a public key given to sign with",
       [](plain_package& p, std::vector<std::string>* args) {
         std::string release = p.work / "release";
         ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", release}).status, 0);
         *args = p.seal_output(p.key);
         args->insert(args->begin() + 1, {"--sign", release + ".pub"});
       },
       "is not a PEM private key; nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    std::vector<std::string> args;
    ASSERT_NO_FATAL_FAILURE(c.prepare(plain, &args));
    std::map<std::string, std::string> before = tree_snapshot(plain.work.path);
    process_result refused = fw_seal(args);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find(c.complaint), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.rfind("fw-seal: ", 0), 0u) << refused.err;
    EXPECT_TRUE(tree_snapshot(plain.work.path) == before) << "something was written";
  }
}

TEST(FwSeal, TheImageMayNotBeAHardLinkOfThePayload) {
  plain_package plain;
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
    void (*spoil)(const std::string& setup);
    const char* complaint;
  } cases[] = {
      {"check missing", [](const std::string& s) { unlink((s + "/check").c_str()); },
       "check: missing"},
      {"patch not executable", [](const std::string& s) { chmod((s + "/patch").c_str(), 0644); },
       "patch: not executable"},
      {"check a link",
       [](const std::string& s) {
         rename((s + "/check").c_str(), (s + "/real-check").c_str());
         symlink("real-check", (s + "/check").c_str());
       },
       "check: not a regular file"},
      {"patch no script",
       [](const std::string& s) {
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
    anyway.insert(anyway.begin() + 1, "--allow-unusual-scripts");
    EXPECT_EQ(fw_seal(anyway).status, 0);
  }
}

}  // namespace

// A log (standard error that is no terminal) shows progress only with --progress: a line at
// each tenth the run crosses, in order, and one at the end; --quiet does not hide what
// --progress asked for.
TEST(FwSeal, ProgressGoesToALogOnlyWhenAskedFor) {
  temp_dir work;
  plain_tree tree(work / "plain");
  tree.add_scripts("exit 0\n", "exit 0\n");
  tree.add_file("bin/tool", random_bytes(100000));
  tree.set_image(random_bytes(4 << 20));  // four reads of a MiB
  std::string key = work / "key";
  ASSERT_EQ(fw_seal({"keygen", "-o", key}).status, 0);
  std::string sealed = work / "sealed";
  std::string archive = work / "release.pkg";
  const struct {
    const char* verb;
    std::vector<std::string> args;
  } commands[] = {
      {"sealing", tree.seal_output({"--key", key}, sealed)},
      {"verifying", {"verify", "--key", key, sealed}},
      {"packing", {"pack", "--key", key, "-o", archive, sealed}},
      {"verifying", {"verify", "--key", key, archive}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> with = c.args;
    with.insert(with.begin() + 1, {"--progress", "--quiet"});
    process_result shown = fw_seal(with);
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::vector<int> percents;
    std::string last;
    for (size_t at = 0, end; (end = shown.err.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = shown.err.substr(at, end - at);
      std::string head = std::string(c.verb) + ": ";
      ASSERT_EQ(line.rfind(head, 0), 0u) << shown.err;
      percents.push_back(atoi(line.c_str() + head.size()));
      last = line;
    }
    ASSERT_GE(percents.size(), 3u) << "four reads cross at least two tenths before the end\n"
                                   << shown.err;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()) &&
                std::adjacent_find(percents.begin(), percents.end()) == percents.end())
        << shown.err;
    EXPECT_EQ(percents.back(), 100) << shown.err;
    for (int percent : percents)
      EXPECT_EQ(percent % 10, 0) << shown.err;
    if (c.args[0] == "seal") {
      EXPECT_NE(last.find(", 4/4 files, 4.1/4.1 MiB"), std::string::npos) << last;
      remove_tree(sealed);
    }
    if (c.args[0] == "pack")
      unlink(archive.c_str());
    // The same command without it writes what it always did: no progress in a log.
    process_result plain_run = fw_seal(c.args);
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    EXPECT_EQ(plain_run.err.find("%, "), std::string::npos) << plain_run.err;
  }
}
