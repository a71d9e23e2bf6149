// The real fw-unseal, run on the sandboxed device.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// Splits as std::getline does: "a\nb\n" gives {"a", "b"} with no empty part after the last
// separator, "a;;b" keeps the empty middle part, and empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);)
    parts.push_back(part);
  return parts;
}

class EndToEnd : public ::testing::Test {
 protected:
  // A skip raised here keeps gtest from running the test body, so the tests of this fixture need
  // no check of their own.
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }

  // A package with scripts, payload at several depths and an image with its trailer.
  void make_standard_package(int check_status = 0) {
    package.add_standard_scripts(check_status);
    package.add_payload("bin/tool", random_bytes(3000), 0755);
    package.add_payload("lib/modules/deep/driver.ko", random_bytes(70000), 0644, false);
    package.add_payload(".config", "setting=1\n");
    // The sizes cover both padding situations for 16-byte blocks: 3000 leaves 8 bytes over, while
    // 70000 and 200000 divide exactly. The plaintext is kept because expect_payload_decrypted()
    // compares against it.
    image = random_bytes(200000);
    package.set_image(image, "TRAILER!");
  }

  // args go to fw-unseal after its own command line, while flags go to the sandbox around it and
  // set up faults or extras there. A "-d" passed as a flag would not reach the tool.
  process_result run(const std::vector<std::string>& args = {},
                     const std::vector<std::string>& flags = {},
                     const process_options& process = {}) {
    sandbox_options options;
    options.package = package.root;
    options.results = package.results;
    options.flags = flags;
    options.process = process;
    std::vector<std::string> command = fw_unseal_command();
    command.insert(command.end(), args.begin(), args.end());
    return run_in_sandbox(options, command);
  }

  // Walks package.plaintexts, so a file written straight into package.root is not checked. The
  // image must equal the plaintext exactly, so a trailer left on the end fails too. EXPECT_TRUE on
  // == keeps a failure from printing large binary strings.
  void expect_payload_decrypted() {
    for (const auto& [relative, plaintext] : package.plaintexts) {
      EXPECT_TRUE(package.result("setup/" + relative) == plaintext) << relative;
    }
    EXPECT_TRUE(package.result("flash.bin") == image) << "the image";
  }

  // Being different from the plaintext is not enough, since a half-written file would pass that.
  // Each file must also still equal its sealed source under package.root.
  void expect_nothing_decrypted() {
    for (const auto& [relative, plaintext] : package.plaintexts) {
      EXPECT_FALSE(package.result("setup/" + relative) == plaintext) << relative;
      EXPECT_EQ(package.result("setup/" + relative),
                read_file(package.root + "/setup/" + relative));
    }
    EXPECT_EQ(package.result("flash.bin"), read_file(package.root + "/flash.bin"));
  }

  // Looks for the check script's trace and not patch.ran, because a check that ends with a
  // non-zero status keeps patch from running although the hand-over took place.
  bool handed_over() { return package.result_exists("check.stdin"); }

  test_package package;
  // Must hold the same bytes that were given to package.set_image(); a test that sets its own
  // image has to update both.
  std::string image;
};

TEST_F(EndToEnd, DecryptsTheWholePackageAndHandsOver) {
  make_standard_package();
  process_result result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  // An exact match: besides showing check before patch, it shows that the tool prints nothing of
  // its own on success.
  EXPECT_EQ(result.out, "check: running\npatch: running\n");
  EXPECT_EQ(result.err, "");
  expect_payload_decrypted();
  EXPECT_TRUE(package.result_exists("patch.ran"));
}

TEST_F(EndToEnd, ExitStatusIsTheScriptsOwn) {
  // The 3 becomes the status of check, stops patch, and must come out as the status of the whole
  // run. Decryption comes before the hand-over, so the payload is still expected in plain form.
  make_standard_package(3);
  process_result result = run();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "check: running\n");
  EXPECT_FALSE(package.result_exists("patch.ran"));
  expect_payload_decrypted();
}

TEST_F(EndToEnd, DashDDecryptsButDoesNotHandOver) {
  make_standard_package();
  // The second list shows that whatever follows a leading -d is ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d"}, std::vector<std::string>{"-d", "more", "-x"}}) {
    SCOPED_TRACE(args.size());
    process_result result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_FALSE(handed_over());
    expect_payload_decrypted();
  }
}

TEST_F(EndToEnd, ArgumentsThatOnlyResembleDashDHandOver) {
  make_standard_package();
  // The match is exact and looks at the first argument alone: "-dd" and "-d " fail it by one
  // character, and {"x", "-d"} has the right text in the wrong place.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-D"}, {"-dd"}, {"--d"}, {"-d "}, {""}, {"x", "-d"}}) {
    SCOPED_TRACE("first argument '" + args[0] + "'");
    process_result result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(handed_over());
  }
}

TEST_F(EndToEnd, GuardRefusesARamDiskOnPersistentStorage) {
  make_standard_package();
  // Run with and without -d, because -d must not get past the guard.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-d"}}) {
    SCOPED_TRACE(args.size());
    process_result result = run(args, {"--ramdisk-on-disk"});
    EXPECT_EQ(result.status, 255);
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // "0x" depends on the filesystem below the sandbox and is left out.
    EXPECT_EQ(
        result.out.rfind("Upgrade refused: /mnt/ramdisk is not a RAM disk (filesystem type 0x", 0),
        0u)
        << result.out;
    EXPECT_FALSE(handed_over());
    expect_nothing_decrypted();
    // The services were stopped before the guard looked.
    EXPECT_NE(package.calls().find(" stop pkg="), std::string::npos) << package.calls();
  }
}

// With no scripts decrypted there is nothing to hand over to; -d still ends with status 0.
TEST_F(EndToEnd, MissingTreeAndImageAreReportedAndNothingIsHandedOver) {
  // Nothing was added to the package, so flash.bin is absent as well and both inputs are missing
  // at once.
  remove_tree(package.root + "/setup");
  const std::string reports =
      "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\n"
      "Hand-over refused: /mnt/ramdisk/setup/check (missing)\n"
      "Hand-over refused: /mnt/ramdisk/setup/patch (missing)\n";
  process_result result = run();
  EXPECT_EQ(result.out, reports);
  EXPECT_EQ(result.err, "Can't open /mnt/ramdisk/setup\n");
  EXPECT_EQ(result.status, 255);

  // The same reports are expected with -d, including the two about the scripts; only the exit
  // status differs.
  process_result dash_d = run({"-d"});
  EXPECT_EQ(dash_d.status, 0);
  EXPECT_EQ(dash_d.out, reports);
  EXPECT_EQ(dash_d.err, "Can't open /mnt/ramdisk/setup\n");
}

TEST_F(EndToEnd, FailedHandOverIsAnError) {
  make_standard_package();
  // The failure shows up only when the shell is started, after decryption, so the payload is
  // expected in plain form despite status 255. With -d the shell is never needed, hence status 0
  // below.
  process_result result = run({}, {"--shell-not-executable"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "Exec fail /bin/sh (13:Permission denied)\n");
  expect_payload_decrypted();
  EXPECT_EQ(run({"-d"}, {"--shell-not-executable"}).status, 0);
}

TEST_F(EndToEnd, ToolMessagesComeBeforeTheScriptsOutput) {
  make_standard_package();
  // Written directly, so it is not in package.plaintexts. Its 28 bytes, like the 5 of "short"
  // below, are not a multiple of 16, so both fail on length before any key matters.
  write_file(package.root + "/setup/zz-not-sealed", "plain text, never encrypted\n");
  write_file(package.root + "/flash.bin", "short");
  // Stdio buffers fully on a pipe, and exec discards what was not flushed. Messages left in the
  // buffer would be missing from the output compared below.
  process_result result = run();  // standard output is a pipe here
  EXPECT_EQ(
      result.out,
      "Decrypt fail /mnt/ramdisk/setup/zz-not-sealed (length is not a positive multiple of 16)\n"
      "Decrypt fail /mnt/ramdisk/flash.bin (length is not a positive multiple of 16)\n"
      "check: running\npatch: running\n");
  // A file that cannot be decrypted keeps its old content.
  EXPECT_EQ(package.result("setup/zz-not-sealed"), "plain text, never encrypted\n");
}

TEST_F(EndToEnd, VerifierPresentMeansNoTrailer) {
  if (verifier_path().rfind("/mnt/", 0) != 0) {
    GTEST_SKIP() << "the verifier path " << verifier_path() << " is not in the sandbox";
  }
  package.add_standard_scripts();
  // With an empty trailer the whole file is ciphertext. Cutting off eight bytes, the length of
  // "TRAILER!", would leave a length that is no multiple of 16, and decryption would fail.
  image = random_bytes(1 << 20);
  package.set_image(image, "");
  process_result result = run({}, {"--verifier"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  expect_payload_decrypted();
}

// What the preparation did, as the stand-in init scripts, killall and mount recorded it.
std::string expected_calls(bool package_file, bool web_upgrade_killed) {
  // Each recorded line but the mount one ends with whether the package file existed at that
  // moment, which lets a plain string comparison check when it was removed.
  std::string before = package_file ? " pkg=present\n" : " pkg=absent\n";
  std::string calls = "killall -9 " UNSEAL_TEST_EVENT_DAEMON + before;
  for (const std::string& service : split(UNSEAL_TEST_STOPPED_SERVICES, ';')) {
    calls += "init " + service + " stop" + before;
  }
  if (web_upgrade_killed) {
    // Always "absent", even if the run began with a package file: it must be gone after the
    // services stop and before these programs are killed.
    for (const std::string& program : split(UNSEAL_TEST_WEB_UPGRADE_PROGRAMS, ';')) {
      calls += "killall -9 " + program + " pkg=absent\n";
    }
  }
  return calls + "mount /mnt/ramdisk -o remount,size=2G\n";
}

TEST_F(EndToEnd, PreparationRunsInOrderAndRemovesThePackageFile) {
  make_standard_package();
  // calls() is compared with the calls of a single run, so the record must not build up from one
  // iteration to the next.
  for (bool package_file : {true, false}) {
    SCOPED_TRACE(package_file);
    if (package_file)
      write_file(package.root + "/flash.pkg", "received package");
    process_result result = run({"-d"});
    // Takes the file out of the source package, which the next iteration reuses and expects to be
    // without it.
    if (package_file)
      unlink((package.root + "/flash.pkg").c_str());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(package.calls(), expected_calls(package_file, true));
    EXPECT_FALSE(package.result_exists("flash.pkg"));
    // The size lies beside the results directory, hence "../". The 2G of the remount is 2 * 1024 *
    // 1024 * 1024 = 2147483648 bytes.
    EXPECT_EQ(package.result("../ramdisk.size"), "2147483648\n");
  }
}

TEST_F(EndToEnd, IsOnvifOneSparesTheWebUpgradePath) {
  make_standard_package();
  temp_dir input;
  std::string stdin_file = input / "stdin";
  write_file(stdin_file, "typed input\n");
  // Only the exact text "1" spares the path. "01" and "1 " are there because a numeric parse such
  // as atoi would read both as 1.
  struct onvif_case {
    const char* value;  // null: unset
    bool spared;
  } cases[] = {{nullptr, false}, {"1", true},   {"", false},    {"0", false},
               {"01", false},    {"1 ", false}, {"true", false}};
  for (const onvif_case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("'") + c.value + "'");
    process_options process;
    process.stdin_path = stdin_file;
    // Unset in every case, so that a value in the tester's own environment cannot leak into the
    // null case.
    process.unset = {"IS_ONVIF"};
    if (c.value != nullptr)
      process.environment = {std::string("IS_ONVIF=") + c.value};
    process_result result = run({}, {}, process);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(package.calls(), expected_calls(false, !c.spared));
    // check.stdin holds the name of the script's standard input: the file given here when the path
    // is spared, /dev/null otherwise.
    EXPECT_EQ(package.result("check.stdin"), (c.spared ? stdin_file : "/dev/null") + "\n");
  }
}

TEST_F(EndToEnd, FailingSegmentsDoNotStopTheOthers) {
  make_standard_package();
  std::vector<std::string> services = split(UNSEAL_TEST_STOPPED_SERVICES, ';');
  // Uses the second service, so the configured list needs at least two; services before and after
  // the gap show that the sequence carries on.
  process_result result = run({"-d"}, {"--missing-service", services[1], "--failing-killall"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  std::string expected = expected_calls(false, true);
  std::string missing_line = "init " + services[1] + " stop pkg=absent\n";
  // A missing service has no script to record its call, so its line is taken out. It must match
  // the format of expected_calls() exactly: if find() returned npos, erase() would throw. The
  // killall lines stay, since a failing killall still records its call.
  expected.erase(expected.find(missing_line), missing_line.size());
  EXPECT_EQ(package.calls(), expected);
  expect_payload_decrypted();
}

TEST_F(EndToEnd, FailingRemountIsShownAndTheRunGoesOn) {
  make_standard_package();
  process_result result = run({}, {"--ramdisk-not-mounted"});
  // Looks for just one word, as the rest of the wording may differ between mount programs.
  EXPECT_NE(result.err.find("mount"), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "check: running\npatch: running\n");
  expect_payload_decrypted();
}

// A package sealed under another key: every file is named in its own line, and one line after
// them all names the manifest and this device's key. Only the manifest's padding tells: a
// package without one, or with one file under another key, gets no such line.
TEST(WrongKey, APackageUnderAnotherKeyIsNamedOnceAfterEveryFilesOwnLine) {
  SKIP_WITHOUT_SANDBOX();
  // Has no newline at the end, because it is compared with lines that split() has already cut.
  const std::string wrong_key_line =
      "Wrong key: /mnt/ramdisk/setup/.fw-manifest does not decrypt under this device's key "
      "(fingerprint " UNSEAL_TEST_KEY_FINGERPRINT ")";
  enum class made { fw_seal, fw_seal_signed, openssl_enc, one_file_only, no_manifest };
  const struct {
    const char* name;
    made how;
    bool signed_device;
    bool named;
  } cases[] = {
      {"sealed by fw-seal under another key", made::fw_seal, false, true},
      {"sealed and signed under another key, on a signed device", made::fw_seal_signed, true, true},
      {"made with openssl enc under another key", made::openssl_enc, false, true},
      {"one file under another key, the manifest under this one", made::one_file_only, false,
       false},
      {"no manifest, every file under another key", made::no_manifest, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signed binary is optional in a build, so only its case is passed over and the others
    // still run.
    if (c.signed_device && !path_exists(fw_unseal_signed_path()))
      continue;  // this build makes no signed device
    temp_dir work;
    plain_tree plain(work / "plain");
    plain.add_scripts("exit 0\n", "exit 0\n");
    plain.add_file("bin/tool", random_bytes(3000));
    plain.set_image(random_bytes(20000));
    std::string sealed = work / "sealed";
    if (c.how == made::fw_seal || c.how == made::fw_seal_signed || c.how == made::one_file_only) {
      // A key of its own, drawn again in the rare case that the manifest still ends in valid
      // padding under the device's key.
      std::string key_file = c.how == made::one_file_only ? build_key_file() : work / "other.key";
      // A wrong key yields valid padding by chance about once in 256 tries, mostly through a last
      // byte of 0x01. The tool could not tell such a manifest from a good one, so a new key is
      // drawn.
      for (int attempt = 0; attempt < 8; ++attempt) {
        remove_tree(sealed);
        if (c.how != made::one_file_only) {
          unlink(key_file.c_str());
          ASSERT_EQ(fw_seal({"keygen", "-o", key_file}).status, 0);
        }
        std::vector<std::string> options = {"--quiet", "--key", key_file, "--image-trailer",
                                            "0011223344556677"};
        if (c.how == made::fw_seal_signed)
          options.insert(options.end(), {"--sign", test_signing_key_file()});
        process_result seal = fw_seal(plain.seal_output(options, sealed));
        ASSERT_EQ(seal.status, 0) << seal.err;
        bool accepted = false;
        // Only the accepted flag matters; the decrypted text is dropped.
        evp_decrypt(build_key(), read_file(sealed + "/setup/.fw-manifest"), &accepted);
        // With the device's own key the manifest is meant to be accepted, so that case leaves
        // after one round.
        if (c.how == made::one_file_only || !accepted)
          break;
      }
      // Replaced after sealing, so the manifest stays readable under the device's key while this
      // one file does not.
      if (c.how == made::one_file_only) {
        std::string tool = sealed + "/setup/bin/tool";
        write_file(tool,
                   ciphertext_rejected_by(build_key(), read_file(plain.setup() + "/bin/tool")));
      }
    } else {
      // Every file encrypted on the host under a key the device rejects.
      test_package package;
      // Unlike in test_package, these names start at the package root, as in "setup/bin/tool", and
      // include the image. The image is left for later because it needs a trailer after its
      // ciphertext.
      for (const auto& [name, plaintext] : plain.plaintexts) {
        if (name == "flash.bin")
          continue;
        std::string path = package.root + "/" + name;
        make_dirs(path.substr(0, path.rfind('/')));
        write_file(path, ciphertext_rejected_by(build_key(), plaintext), 0755);
      }
      if (c.how == made::openssl_enc) {
        write_file(package.root + "/setup/.fw-manifest",
                   ciphertext_rejected_by(build_key(), "# fw-seal manifest 2\n"));
      }
      write_file(package.root + "/flash.bin",
                 ciphertext_rejected_by(build_key(), plain.plaintexts["flash.bin"]) + "TRAILER!");
      // Moves the tree to where fw_seal would have put it, so the code below serves both branches.
      // rename() works only within one filesystem.
      ASSERT_EQ(rename(package.root.c_str(), sealed.c_str()), 0);
    }
    sandbox_options options;
    options.package = sealed;
    options.results = work / "results";
    std::vector<std::string> command =
        fw_unseal_command(c.signed_device ? fw_unseal_signed_path() : "");
    command.push_back("-d");
    process_result run = run_in_sandbox(options, command);
    std::vector<std::string> lines = split(run.out, '\n');
    // The zero defaults also catch a missing line: named_at stays 0 and cannot be greater than
    // last_file_line.
    size_t named = 0;
    size_t named_at = 0;
    size_t last_file_line = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("Wrong key: ", 0) == 0) {
        EXPECT_EQ(lines[i], wrong_key_line);
        ++named;
        named_at = i;
      }
      // Signed and unsigned devices word their per-file reports differently, so either form counts
      // as a file's own line.
      if (lines[i].rfind("Decrypt fail ", 0) == 0 ||
          lines[i].rfind("Package not authentic: ", 0) == 0) {
        last_file_line = i;
      }
    }
    EXPECT_EQ(named, c.named ? 1u : 0u) << run.out;
    if (c.named) {
      EXPECT_GT(named_at, last_file_line) << run.out;
      // Each file keeps its own line.
      std::string first_line = c.signed_device
                                   ? "Package not authentic: /mnt/ramdisk/setup/.fw-manifest "
                                     "(does not decrypt)"
                                   : "Decrypt fail /mnt/ramdisk/setup/bin/tool (invalid padding)";
      EXPECT_NE(std::find(lines.begin(), lines.end(), first_line), lines.end()) << run.out;
    }
  }
}

// The sandbox's internal flag, passed by hand on the host, must mount nothing.
TEST(Sandbox, RefusesItsInternalFlagOutsideANewNamespace) {
  // Lists the mounts of this process's namespace. A child that mounted something without a
  // namespace of its own would change this list.
  std::string before = read_file("/proc/self/mountinfo");
  // Started directly, without the sandbox's normal entry. The command is "true", which would end
  // with 0 if it were reached, so status 2 shows the refusal came first.
  process_result run = run_process({sandbox_path(), "--inside", "--", "true"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--inside is internal; not in a new mount namespace"), std::string::npos)
      << run.err;
  EXPECT_EQ(read_file("/proc/self/mountinfo"), before) << "something was mounted on the host";
}

}  // namespace
