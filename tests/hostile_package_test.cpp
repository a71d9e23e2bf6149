// Hostile packages on the sandboxed device, one row each: fw-unseal must touch nothing outside
// the RAM disk, survive, name every file it could not decrypt, and still hand over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"

namespace {

// Runs fw-unseal in a sandbox on packages built to mislead it and compares the RAM disk, the flash
// and the output with what was expected. In the first test a builder function fills a hostile_run
// with files, sandbox flags and expectations, and one loop runs the device and checks them. The
// other two tests cover the hand-over rule with scripts that leave marker files, so that a marker
// proves a script ran. The last one also puts the package to fw-seal verify, which must reach the
// device's verdict with the same reason. The flash is filled and its snapshot taken before the
// device starts, since the check for changes compares against it.
constexpr size_t sparse_bytes = 16 << 20;

// One row's package, the way to run it and what must come of it. A builder fills it before the
// run; the loop only reads the expectations. Paths in `decrypted` and `untouched` are relative to
// the RAM disk, so files of the tree start with "setup/".
struct hostile_run {
  test_package package;
  // Initialised from package.work, so `package` has to be declared before it.
  std::string flash = package.work / "flash";  // the device's persistent storage
  // Extra sandbox flags. After "--bind" come a path on the flash and the place on the RAM disk
  // where it is mounted.
  std::vector<std::string> flags;
  process_options process;
  // Chooses the fw-unseal build that reads the UNSEAL_TEST_ variables; without it, a race planned
  // in process.environment would not happen.
  bool with_fault_seams = false;
  // The expected exit status: 0 for a hand-over, 255 for a refused one.
  int status = 0;
  std::map<std::string, std::string> decrypted;  // RAM-disk path -> its plaintext afterwards
  std::map<std::string, std::string> untouched;  // RAM-disk path -> its bytes as they came
  std::vector<std::string> lines;                // each a whole line of standard output
  std::vector<std::string> error_lines;          // each a whole line of standard error

  // Takes a path relative to setup, unlike raw and link, whose paths start at the package root. It
  // also records the plaintext as expected; a builder that cannot foresee the outcome calls
  // package.add_payload directly.
  void payload(const std::string& relative, const std::string& plaintext) {
    package.add_payload(relative, plaintext);
    decrypted["setup/" + relative] = plaintext;
  }
  // Writes the bytes as they are, with no encryption, and expects to find them unchanged after the
  // run.
  void raw(const std::string& relative, const std::string& content) {
    std::string path = package.root + "/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
    untouched[relative] = content;
  }
  // A failed ASSERT here returns from this method only, and the builder that called it goes on.
  void link(const std::string& relative, const std::string& target) {
    std::string path = package.root + "/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
};

// Old sealed copies on flash, which the key would turn into plaintext there, and files that
// end in valid padding under the key, which a decryption would cut short.
void fill_flash(hostile_run& run) {
  make_dirs(run.flash + "/old-setup/lib");
  write_file(run.flash + "/old-setup/check", evp_encrypt(build_key(), "#!/bin/sh\nexit 0\n"));
  write_file(run.flash + "/old-setup/lib/old.ko", evp_encrypt(build_key(), random_bytes(5000)));
  write_file(run.flash + "/old-setup/lib/settings", evp_encrypt(build_key(), "mode=1\n"));
  write_file(run.flash + "/old-image", evp_encrypt(build_key(), random_bytes(20000)));
}

// Scripts that hand over, one payload file and an image with its trailer.
void standard_package(hostile_run& run) {
  run.package.add_standard_scripts();
  run.decrypted["setup/check"] = run.package.plaintexts["check"];
  run.decrypted["setup/patch"] = run.package.plaintexts["patch"];
  run.payload("bin/tool", random_bytes(3000));
  std::string image = random_bytes(30000);
  // The image is expected back without its trailer: only the 30000 bytes of `image` are recorded
  // for flash.bin.
  run.package.set_image(image, "TRAILER!");
  run.decrypted["flash.bin"] = image;
}

// rmdir takes an empty directory only, so it has to come before anything is put into setup. The
// link's target is the flash as the device sees it. Skipping the setup tree must not keep the
// image from being decrypted.
void setup_root_links_to_flash(hostile_run& run) {
  rmdir((run.package.root + "/setup").c_str());
  run.link("setup", "/mnt/flash/old-setup");
  std::string image = random_bytes(1000);
  run.package.set_image(image, "TRAILER!");
  run.decrypted["flash.bin"] = image;
  // The old check script on flash was not decrypted by this run, so nothing is handed over.
  run.lines = {"Not a directory of the RAM disk, skipped /mnt/ramdisk/setup (a symbolic link)",
               "Hand-over refused: /mnt/ramdisk/setup/check (not decrypted in this run)"};
  run.status = 255;
}

// The same escape without a link: a bind mount looks like an ordinary directory, and only its
// being on another filesystem gives it away.
void setup_root_is_a_mount(hostile_run& run) {
  run.flags = {"--bind", "old-setup", "setup"};
  std::string image = random_bytes(1000);
  run.package.set_image(image, "TRAILER!");
  run.decrypted["flash.bin"] = image;
  run.lines = {"Not on the RAM disk, skipped /mnt/ramdisk/setup (another filesystem)",
               "Hand-over refused: /mnt/ramdisk/setup/check (not decrypted in this run)"};
  run.status = 255;
}

// Here the scripts themselves are decrypted, so skipping the mounted directory does not stop the
// hand-over and the status stays 0.
void subdirectory_is_a_mount(hostile_run& run) {
  standard_package(run);
  run.flags = {"--bind", "old-setup/lib", "setup/lib"};
  run.lines = {"Not on the RAM disk, skipped /mnt/ramdisk/setup/lib (another filesystem)"};
}

// standard_package has already put flash.bin into the package and into the expectations, so both
// are taken back before the link replaces it. Failing to open the image does not stop the
// hand-over.
void image_links_to_flash(hostile_run& run) {
  standard_package(run);
  run.decrypted.erase("flash.bin");
  unlink((run.package.root + "/flash.bin").c_str());
  run.link("flash.bin", "/mnt/flash/old-image");
  run.lines = {"Open file fail /mnt/ramdisk/flash.bin (40:Too many levels of symbolic links)"};
}

// As with the link, the image is removed from the package and the expectations. What is mounted in
// its place decrypts under the key, so going on would rewrite the flash.
void image_is_a_mount(hostile_run& run) {
  standard_package(run);
  run.decrypted.erase("flash.bin");
  unlink((run.package.root + "/flash.bin").c_str());
  run.flags = {"--bind", "old-image", "flash.bin"};
  run.lines = {"Not on the RAM disk, skipped /mnt/ramdisk/flash.bin (another filesystem)"};
}

// module.ko goes in through package.add_payload, which records no expectation, because whether it
// is decrypted depends on the order of the listing. The comparison of the flash and the line on
// standard error decide this row.
void directory_swapped_for_a_link(hostile_run& run) {
  standard_package(run);
  // Between the walk's status read of setup/lib and its open, lib becomes a link to flash.
  // What was lib, now lib.moved, may still be met later in the listing and decrypted there.
  run.package.add_payload("lib/module.ko", random_bytes(4000));
  run.with_fault_seams = true;
  run.process.environment = {"UNSEAL_TEST_SWAP_DIRECTORY=lib:/mnt/flash/old-setup/lib"};
  run.error_lines = {"Can't open /mnt/ramdisk/setup/lib"};
}

// A file of holes that ends in one block of valid padding: its plaintext needs every page.
void add_sparse_file(hostile_run& run, const std::string& relative) {
  // The last block is chained to the zero block before it, so it is made with a zero IV and
  // decrypts to nothing but padding.
  key_pair zero_chain = build_key();
  memset(zero_chain.iv, 0, sizeof zero_chain.iv);
  std::string last_block = evp_encrypt(zero_chain, "");  // follows a block of zeros
  std::string path = run.package.root + "/" + relative;
  make_dirs(path.substr(0, path.rfind('/')));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Leaves a hole of 16777200 bytes. The block written after it brings the length to 16777216, and
  // a successful decryption cuts the file back to 16777200.
  ASSERT_EQ(ftruncate(fd, sparse_bytes - 16), 0);
  ASSERT_EQ(pwrite(fd, last_block.data(), 16, sparse_bytes - 16), 16);
  close(fd);
}

// Three files of 16 MiB need 48 MiB once their holes are filled. Which of them is refused depends
// on the order of the walk, so no line is expected here; the loop in the test checks the three
// files for this row.
void sparse_files_overfill_the_ramdisk(hostile_run& run) {
  standard_package(run);
  for (const char* name : {"a", "b", "c"})
    add_sparse_file(run, std::string("setup/sparse/") + name);
  // 40 MiB holds the package, and the holes of at most two of the three files.
  run.flags = {"--ramdisk-size", "40M", "--keep-ramdisk-size"};
}

// The file has to be mapped before it is cut, so that the loss is met during decryption and not as
// an empty file at the start. The standard scripts are decrypted as usual and the hand-over goes
// on.
void file_cut_while_mapped(hostile_run& run) {
  standard_package(run);
  run.package.add_payload("data/cut-me", random_bytes(3 << 20));
  run.untouched["setup/data/cut-me"] = "";  // cut to nothing by the other party
  run.with_fault_seams = true;
  run.process.environment = {"UNSEAL_TEST_CUT_MAPPING=/setup/data/cut-me"};
  run.lines = {
      "Decrypt fail /mnt/ramdisk/setup/data/cut-me (the file was cut short while it was "
      "decrypted)"};
}

void wrong_key_and_cut_files(hostile_run& run) {
  standard_package(run);
  // Bytes under a wrong key still end in valid padding about once in 256 times, so the row needs
  // ciphertext known to be rejected by the build key.
  run.raw("setup/bad/wrong-key", ciphertext_rejected_by(build_key(), random_bytes(700)));
  std::string sealed = evp_encrypt(build_key(), random_bytes(900));
  // 900 bytes are sealed to 912; without the last 5 there are 907, which is not a multiple of 16.
  run.raw("setup/bad/cut", sealed.substr(0, sealed.size() - 5));
  // Mapping a length of zero fails with EINVAL, so an empty file is reported by mmap and not by
  // the length check.
  run.raw("setup/bad/empty", "");
  run.lines = {
      "Decrypt fail /mnt/ramdisk/setup/bad/wrong-key (invalid padding)",
      "Decrypt fail /mnt/ramdisk/setup/bad/cut (length is not a positive multiple of 16)",
      "Mmap file fail /mnt/ramdisk/setup/bad/empty (22:Invalid argument)",
  };
}

// A name chosen to forge a line of the log is shown escaped, on the line that names it.
void name_forges_a_line(hostile_run& run) {
  standard_package(run);
  // The slashes make this a chain of directories, the first of them with a newline in its name.
  // Printed raw, the path would start a second line that reads "Package ok".
  run.raw("setup/bad\nPackage ok: /mnt/ramdisk/setup/x",
          ciphertext_rejected_by(build_key(), random_bytes(100)));
  // ESC [2K tells a terminal to erase the current line, which would hide the failure from someone
  // watching the log.
  run.raw("setup/\x1b[2Khidden", ciphertext_rejected_by(build_key(), random_bytes(100)));
  run.lines = {
      "Decrypt fail /mnt/ramdisk/setup/bad\\nPackage ok: /mnt/ramdisk/setup/x (invalid padding)",
      "Decrypt fail /mnt/ramdisk/setup/\\033[2Khidden (invalid padding)",
  };
}

// Two names share one file, so after the first failure the second name is skipped with a line of
// its own. Which name the walk meets first is not fixed, so the loop in the test works out the
// expected lines from the output.
void hard_linked_pair_fails(hostile_run& run) {
  standard_package(run);
  run.raw("setup/pair/first", ciphertext_rejected_by(build_key(), random_bytes(300)));
  std::string first = run.package.root + "/setup/pair/first";
  std::string second = run.package.root + "/setup/pair/second";
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  run.untouched["setup/pair/second"] = run.untouched["setup/pair/first"];
}

// `build` also identifies the row: the loop compares it with two of the builders to add checks
// whose outcome depends on the order of the walk.
struct hostile_case {
  const char* name;
  void (*build)(hostile_run&);
};

// Text after the last newline is dropped, so an unfinished line never counts as printed: "a\nb"
// gives only "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Compares whole lines, so a longer line that merely contains the text does not match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& candidate : lines) {
    if (candidate == line)
      return true;
  }
  return false;
}

class HostilePackage : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running at all.
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

// A row may fail files but must not crash, change the flash or leave a failure unnamed. Expected
// lines have to be present, and other lines are allowed, since the output also depends on the rest
// of the package.
TEST_F(HostilePackage, NothingOutsideTheRamdiskNoCrashEveryFailureNamed) {
  const hostile_case cases[] = {
      {"the setup root is a link to flash", setup_root_links_to_flash},
      {"the setup root is another filesystem", setup_root_is_a_mount},
      {"a subdirectory is a mount point", subdirectory_is_a_mount},
      {"the image is a link to flash", image_links_to_flash},
      {"the image is another filesystem", image_is_a_mount},
      {"a directory swapped for a link before it is opened", directory_swapped_for_a_link},
      {"sparse files overfill the RAM disk", sparse_files_overfill_the_ramdisk},
      {"a file cut short while it is mapped", file_cut_while_mapped},
      {"wrong-key, cut and empty files", wrong_key_and_cut_files},
      {"a hard-linked pair whose first name fails", hard_linked_pair_fails},
      {"names that forge or hide a line", name_forges_a_line},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    hostile_run run;
    fill_flash(run);
    c.build(run);
    // Taken once the package is built and before the device runs, so that a difference can only
    // come from the run.
    std::map<std::string, std::string> flash_before = tree_snapshot(run.flash);

    sandbox_options options;
    options.package = run.package.root;
    options.results = run.package.results;
    options.flash = run.flash;
    options.flags = run.flags;
    options.process = run.process;
    process_result result = run_in_sandbox(
        options, fw_unseal_command(run.with_fault_seams ? fw_unseal_faults_path() : ""));

    EXPECT_EQ(result.status, run.status) << result.out << result.err;
    // The flash is compared in the copy the sandbox leaves among the results.
    EXPECT_EQ(tree_snapshot(run.package.results + "/flash"), flash_before)
        << "a file outside the RAM disk changed";
    std::vector<std::string> out = lines_of(result.out);
    std::vector<std::string> err = lines_of(result.err);
    for (const std::string& line : run.lines)
      EXPECT_TRUE(has_line(out, line)) << "missing: " << line << "\n" << result.out;
    for (const std::string& line : run.error_lines)
      EXPECT_TRUE(has_line(err, line)) << "missing: " << line << "\n" << result.err;
    for (const auto& [relative, plaintext] : run.decrypted)
      EXPECT_TRUE(run.package.result(relative) == plaintext) << relative << " not decrypted";
    for (const auto& [relative, content] : run.untouched)
      EXPECT_TRUE(run.package.result(relative) == content) << relative << " changed";
    // An exit status of 0 does not prove a hand-over by itself; the mark left by the patch script
    // does.
    if (run.status == 0) {
      EXPECT_TRUE(run.package.result_exists("patch.ran")) << "no hand-over";
    }

    // Whatever failed is named: no failure line without a path, none of a bare library line.
    for (const std::string& line : out) {
      // rfind with position 0 matches only at the start of the line.
      if (line.rfind("Decrypt fail", 0) == 0) {
        EXPECT_NE(line.find("/mnt/ramdisk/"), std::string::npos) << line;
      }
      EXPECT_NE(line.rfind("Package ok", 0), 0u) << "a forged line";
    }
    // A sparse file must end in one of two states: refused with its line and still 16777216 bytes
    // long, or decrypted and 16 bytes shorter. A file in between would have been changed although
    // there was no room for it.
    if (c.build == sparse_files_overfill_the_ramdisk) {
      int refused = 0;
      for (const char* name : {"a", "b", "c"}) {
        std::string path = std::string("/mnt/ramdisk/setup/sparse/") + name;
        std::string after = run.package.result(std::string("setup/sparse/") + name);
        if (has_line(out, "Decrypt fail " + path +
                              " (no space for its holes, 28:No space left on device)")) {
          ++refused;
          EXPECT_EQ(after.size(), sparse_bytes) << path << " changed although refused";
        } else {
          EXPECT_EQ(after.size(), sparse_bytes - 16) << path << " neither refused nor decrypted";
        }
      }
      // 48 MiB of holes cannot fit in 40 MiB, so a run that refuses none has not been tested for
      // lack of space.
      EXPECT_GE(refused, 1) << result.out;
    }
    // The name that failed is read from the output and the other one must be reported as skipped.
    // If neither failed, the check for "second" fails the row.
    if (c.build == hard_linked_pair_fails) {
      bool first_failed =
          has_line(out, "Decrypt fail /mnt/ramdisk/setup/pair/first (invalid padding)");
      std::string failed = first_failed ? "first" : "second";
      std::string other = first_failed ? "second" : "first";
      EXPECT_TRUE(
          has_line(out, "Decrypt fail /mnt/ramdisk/setup/pair/" + failed + " (invalid padding)"))
          << result.out;
      EXPECT_TRUE(has_line(out,
                           "Decryption failed through another link, skipped "
                           "/mnt/ramdisk/setup/pair/" +
                               other))
          << result.out;
    }
  }
}

}  // namespace

namespace {

// Packages made without the key: the hand-over runs only scripts that this run decrypted.
struct handover_case {
  // One package and the scripts it must be refused for. An empty `refused` together with empty
  // `args` means that both scripts run; a single entry is enough to keep both from running.
  const char* name;
  void (*build)(test_package&);
  // Each entry is the end of the line: the script's name and the reason in brackets.
  std::vector<std::string> refused;  // the scripts named by "Hand-over refused" lines
  std::vector<std::string> args = {};
};

// Each script leaves a mark of its own, so the results tell which of them ran. Constants at
// namespace scope need no capture, which lets the rows' lambdas convert to plain function
// pointers.
const std::string marking_check = "#!/bin/sh\ntouch /mnt/ramdisk/ran.check\n";
const std::string marking_patch = "#!/bin/sh\ntouch /mnt/ramdisk/ran.patch\n";

void sealed_scripts(test_package& package) {
  package.add_payload("check", marking_check, 0755);
  package.add_payload("patch", marking_patch, 0755);
}

// Refusal is decided for both scripts before either starts: with a good check and a missing patch,
// no mark of check may appear.
TEST_F(HostilePackage, OnlyScriptsThisRunDecryptedAreHandedOver) {
  const std::string refused = "Hand-over refused: /mnt/ramdisk/setup/";
  const handover_case cases[] = {
      {"plain-text scripts",
       [](test_package& p) {
         // Written without encryption, so the file is runnable as it stands but nothing shows that
         // it was made with the key.
         write_file(p.root + "/setup/check", marking_check, 0755);
         write_file(p.root + "/setup/patch", marking_patch, 0755);
       },
       {"check (not decrypted in this run)", "patch (not decrypted in this run)"}},
      {"plain-text scripts, with -d",
       [](test_package& p) {
         // With -d nothing is handed over and the status is 0, yet the refusals are still printed.
         write_file(p.root + "/setup/check", marking_check, 0755);
         write_file(p.root + "/setup/patch", marking_patch, 0755);
       },
       {"check (not decrypted in this run)", "patch (not decrypted in this run)"},
       {"-d"}},
      {"links to /bin/true and to a control file holding a script",
       [](test_package& p) {
         // A link inside the tree is judged by what it leads to. `install` is a runnable script
         // there, but it was not decrypted in this run, so the link gains nothing by staying
         // inside.
         write_file(p.root + "/setup/install", marking_patch, 0755);
         ASSERT_EQ(symlink("/bin/true", (p.root + "/setup/check").c_str()), 0);
         ASSERT_EQ(symlink("install", (p.root + "/setup/patch").c_str()), 0);
       },
       {"check (a symbolic link to something that was not decrypted)",
        "patch (a symbolic link to something that was not decrypted)"}},
      {"patch under another key",
       [](test_package& p) {
         // Check is genuine here and only patch is refused, yet neither script may run.
         p.add_payload("check", marking_check, 0755);
         write_file(p.root + "/setup/patch", ciphertext_rejected_by(build_key(), marking_patch),
                    0755);
       },
       {"patch (not decrypted in this run)"}},
      {"patch missing",
       [](test_package& p) { p.add_payload("check", marking_check, 0755); },
       {"patch (missing)"}},
      {"check is a FIFO",
       [](test_package& p) {
         p.add_payload("patch", marking_patch, 0755);
         // Opening a FIFO to read waits until someone writes to it, so the device has to look at
         // the file's type and not just open it.
         ASSERT_EQ(mkfifo((p.root + "/setup/check").c_str(), 0755), 0);
       },
       {"check (not a regular file)"}},
      {"the genuine package", sealed_scripts, {}},
      {"check is a link to a script of the tree that was decrypted",
       [](test_package& p) {
         // The accepted counterpart of the refused links: the target was decrypted in this run, so
         // the link may stand for the script.
         p.add_payload("bin/check-impl", marking_check, 0755);
         p.add_payload("patch", marking_patch, 0755);
         ASSERT_EQ(symlink("bin/check-impl", (p.root + "/setup/check").c_str()), 0);
       },
       {}},
  };
  for (const handover_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_package package;
    c.build(package);
    package.set_image(random_bytes(1000), "TRAILER!");
    sandbox_options options;
    options.package = package.root;
    options.results = package.results;
    std::vector<std::string> command = fw_unseal_command();
    command.insert(command.end(), c.args.begin(), c.args.end());
    process_result result = run_in_sandbox(options, command);

    // The only row with arguments is the one for -d, so having arguments is enough to tell it.
    bool dash_d = !c.args.empty();
    bool handed_over = c.refused.empty() && !dash_d;
    // The condition groups as (nothing refused or -d) ? 0 : 255.
    EXPECT_EQ(result.status, c.refused.empty() || dash_d ? 0 : 255) << result.out << result.err;
    EXPECT_EQ(package.result_exists("ran.check"), handed_over) << result.out;
    EXPECT_EQ(package.result_exists("ran.patch"), handed_over) << result.out;
    std::vector<std::string> out = lines_of(result.out);
    for (const std::string& script : c.refused)
      EXPECT_TRUE(has_line(out, refused + script)) << "missing: " << script << "\n" << result.out;
    // A hand-over must not come with a refusal in the log, whatever script that line might name.
    if (c.refused.empty()) {
      EXPECT_EQ(result.out.find("Hand-over refused"), std::string::npos) << result.out;
    }
  }
}

}  // namespace

namespace {

// The hand-over rule in every verify: what the device refuses to hand over to, verify fails in
// the device's words, for a package sealed by another tool (openssl enc, no manifest) and for
// one fw-seal sealed, as a tree and as the archive seal --archive writes.
struct handover_tree {
  // Holds the row's files, including the sealed tree, the archive and the results. It is declared
  // first because `plain` is initialised from it.
  temp_dir work;
  std::string plain = work / "plain";  // the package as built; without a manifest, it ships
  // Has to be set before the first call of payload, which decides by it whether to encrypt.
  bool by_fw_seal = false;

  // The path on the host of a file in the plain tree, whichever tool seals it later.
  std::string path(const std::string& relative) const { return plain + "/setup/" + relative; }
  // A file the device decrypts: encrypted by openssl enc now, or left to fw-seal.
  void payload(const std::string& relative, const std::string& plaintext, mode_t mode = 0644) {
    make_dirs(path(relative).substr(0, path(relative).rfind('/')));
    write_file(path(relative), by_fw_seal ? plaintext : openssl_encrypt(build_key(), plaintext),
               mode);
  }
  // The target is stored as given and need not exist, which the rows with a dangling or looping
  // link use.
  void link(const std::string& relative, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), path(relative).c_str()), 0) << relative;
  }
};

// One form the check script can take, and the reason for refusing it that the device and verify
// have to share.
struct handover_row {
  const char* name;
  // Called before sealing, with by_fw_seal already set and the setup directory and patch in place.
  void (*build)(handover_tree&);
  // Written over the package that ships, after fw-seal sealed it: plain text where a sealed
  // file would be (no archive then).
  void (*after)(const std::string& setup);
  std::string refusal;  // the device's reason for check; "" when it hands over
};

// Only check varies between the rows, so its mark is the one that tells whether the device handed
// over.
const std::string ran_check = "#!/bin/sh\ntouch /mnt/ramdisk/ran.check\n";

// Each row is run twice, once encrypted file by file with openssl enc and once sealed by fw-seal,
// to show that the verdict does not depend on the tool. Verify exits with 1 where the device exits
// with 255, so both are derived from the row's refusal.
TEST_F(HostilePackage, VerifyRefusesWhatTheHandOverRefuses) {
  const handover_row rows[] = {
      {"check missing", [](handover_tree&) {}, nullptr, "missing"},
      {"check a link to /bin/true", [](handover_tree& t) { t.link("check", "/bin/true"); }, nullptr,
       "a symbolic link to something that was not decrypted"},
      {"check a directory", [](handover_tree& t) { make_dirs(t.path("check")); }, nullptr,
       "not a regular file"},
      {"check a FIFO",
       [](handover_tree& t) { ASSERT_EQ(mkfifo(t.path("check").c_str(), 0755), 0); }, nullptr,
       "not a regular file"},
      {"check plain text", [](handover_tree&) {},
       [](const std::string& setup) { write_file(setup + "/check", ran_check, 0755); },
       "not decrypted in this run"},
      {"check a link to a control file that holds a script",
       [](handover_tree& t) {
         // Written with write_file and not payload, so it ships as plain text even when the other
         // files are encrypted by openssl.
         write_file(t.path("install"), ran_check, 0755);
         t.link("check", "install");
       },
       nullptr, "a symbolic link to something that was not decrypted"},
      {"check a link that leads nowhere", [](handover_tree& t) { t.link("check", "bin/none"); },
       nullptr, "a symbolic link that leads nowhere"},
      {"check a link that loops",
       [](handover_tree& t) {
         // The two links point at each other, so following them never reaches a file; the reason
         // given is the same as for a target that does not exist.
         t.link("check", "loop");
         t.link("loop", "check");
       },
       nullptr, "a symbolic link that leads nowhere"},
      {"check a link to a decrypted file of the tree",
       [](handover_tree& t) {
         t.payload("bin/check-impl", ran_check, 0755);
         t.link("check", "bin/check-impl");
       },
       nullptr, ""},
      {"check a link by the device's path, through a linked directory, to a decrypted file",
       [](handover_tree& t) {
         // `lib` leads to bin, so lib/.. is setup again and the path ends at bin/check-impl.
         // Verify has to take /mnt/ramdisk/setup for the root of the tree it was given, since that
         // path belongs to the device and not to the host.
         t.payload("bin/check-impl", ran_check, 0755);
         t.link("lib", "bin");
         t.link("check", "/mnt/ramdisk/setup/lib/../lib/check-impl");
       },
       nullptr, ""},
      {"check a decrypted file", [](handover_tree& t) { t.payload("check", ran_check, 0755); },
       nullptr, ""},
  };
  const std::string refused = "Hand-over refused: /mnt/ramdisk/setup/check (";
  for (const handover_row& row : rows) {
    for (bool by_fw_seal : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (by_fw_seal ? ", sealed by fw-seal" : ", openssl enc"));
      handover_tree tree;
      // Set before the first payload; otherwise fw-seal would be given files that are encrypted
      // already.
      tree.by_fw_seal = by_fw_seal;
      make_dirs(tree.plain + "/setup");
      tree.payload("patch", "#!/bin/sh\ntouch /mnt/ramdisk/ran.patch\n", 0755);
      // A fatal failure inside a builder only leaves the builder; this wrapper ends the test as
      // well, so that a half-built package is not judged.
      ASSERT_NO_FATAL_FAILURE(row.build(tree));
      // Without fw-seal the tree ships just as it was built.
      std::string package = tree.plain;
      std::string archive = tree.work / "package.tar";
      if (by_fw_seal) {
        package = tree.work / "sealed";
        for (std::string to : {"--output", "--archive"}) {
          // `after` writes into a directory and cannot reach into an archive, so such a row is
          // judged as a tree only.
          if (to == "--archive" && row.after != nullptr)
            continue;
          process_result sealed =
              fw_seal({"seal", "--quiet", "--allow-unusual-scripts", "--key", build_key_file(), to,
                       to == "--output" ? package : archive, tree.plain + "/setup"});
          ASSERT_EQ(sealed.status, 0) << sealed.err;
        }
      }
      if (row.after != nullptr)
        row.after(package + "/setup");

      std::vector<std::string> judged = {package + "/setup"};
      // The archive exists only when fw-seal wrote one for this row, so the openssl variant and
      // rows with `after` have a single operand.
      if (path_exists(archive))
        judged.push_back(archive);
      bool taken = row.refusal.empty();
      for (const std::string& operand : judged) {
        SCOPED_TRACE("verify " + operand);
        process_result verified = fw_seal({"verify", "--key", build_key_file(), operand});
        EXPECT_EQ(verified.status, taken ? 0 : 1) << verified.err;
        // Verify names a file in an archive as "package.tar:setup/check" and one in a tree by its
        // path, so the start of the line depends on the operand.
        std::string line = "fw-seal: " + (operand == archive ? operand + ":setup" : operand) +
                           "/check: " + row.refusal + "; the device does not hand over to it";
        if (taken) {
          // A package that is taken must draw no remark about check at all, not even one that
          // leaves the status at 0.
          EXPECT_EQ(verified.err.find("/check: "), std::string::npos) << verified.err;
        } else {
          EXPECT_TRUE(has_line(lines_of(verified.err), line)) << line << "\n" << verified.err;
        }
      }
      sandbox_options options;
      // The device is given the directory in both variants; the archive is judged by verify alone.
      options.package = package;
      options.results = tree.work / "results";
      process_result device = run_in_sandbox(options, fw_unseal_command());
      EXPECT_EQ(device.status, taken ? 0 : 255) << device.out << device.err;
      // The mark and not just the status decides, so a device that refused in words but still ran
      // check would fail here.
      EXPECT_EQ(path_exists(tree.work / "results/ramdisk/ran.check"), taken) << device.out;
      if (taken) {
        EXPECT_EQ(device.out.find("Hand-over refused"), std::string::npos) << device.out;
      } else {
        // The reason comes from the same field as in the verify check, so a change of wording in
        // only one of the two programs fails the row.
        EXPECT_TRUE(has_line(lines_of(device.out), refused + row.refusal + ")")) << device.out;
      }
    }
  }
}

}  // namespace
