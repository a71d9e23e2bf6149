/*
 * Builds trees of encrypted files on disk, walks them, then compares the files' bytes, the return
 * value and the printed text with what the walk should leave. The sealed tree keeps the plaintext
 * of what it writes, so one check at the end of a test covers the whole tree. Most tests run the
 * path-only walk below a temporary directory. The sandboxed ones use the device's fixed setup
 * path, because control files are recognised by full path, and the last prepares a run itself and
 * hands it to the device's walk. Injected faults and call counters show what the walk opened and
 * how it carries on after a failure.
 */
#include "decrypt/decrypt_tree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "base/crypto_library.h"
#include "base/package_layout.h"
#include "decrypt/handover_scripts.h"
#include "decrypt/key_material.h"
#include "decrypt/unseal_run.h"
#include "tests/support/fault_seams.h"
#include "tests/support/test_support.h"

namespace {

captured walk_capturing(const std::string& root) {
  return capture_output([&] { return decrypt_tree(root.c_str()); });
}

// A tree of sealed files, remembered by path with their plaintext.
struct sealed_tree {
  std::string root;
  std::map<std::string, std::string> plaintexts;
  // Chooses which of the two helpers seals the files added from then on, so it must be set before
  // the first add.
  bool through_openssl = false;

  // Empty plaintext asks for random content whose length follows the number of files so far: the
  // first gets 40 bytes, the second 41, the fiftieth 89, and the next starts again at 40.
  std::string add(const std::string& relative, const std::string& plaintext = "") {
    std::string path = root + "/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    std::string content = plaintext.empty() ? random_bytes(40 + plaintexts.size() % 50) : plaintext;
    write_file(path, through_openssl ? openssl_encrypt(build_key(), content)
                                     : evp_encrypt(build_key(), content));
    plaintexts[path] = content;
    return path;
  }
  // Every file decrypted, except those named in `still_sealed`.
  void expect_decrypted(const std::vector<std::string>& still_sealed = {}) const {
    for (const auto& [path, plaintext] : plaintexts) {
      // Paths are compared as whole strings, so the list must hold them as add returned them, root
      // included.
      bool sealed = std::find(still_sealed.begin(), still_sealed.end(), path) != still_sealed.end();
      std::string content = read_file(path);
      if (sealed) {
        // The expected bytes are made by encrypting again, so this relies on evp_encrypt giving
        // the same output for the same key and plaintext.
        EXPECT_TRUE(content == evp_encrypt(build_key(), plaintext)) << path << " was changed";
      } else {
        EXPECT_TRUE(content == plaintext) << path << " was not decrypted";
      }
    }
  }
};

class DecryptTree : public ::testing::Test {
 protected:
  // Files are sealed under build_key() while decrypt_tree reads the key and IV slots; the tests
  // need the two to agree before the first walk.
  static void SetUpTestSuite() { use_build_key_material(); }
  void SetUp() override {
    tree.root = dir / "setup";
    make_dirs(tree.root);
  }
  // A failed ASSERT leaves a test early, so faults are also cleared here and cannot reach the next
  // test.
  void TearDown() override { clear_faults(); }
  temp_dir dir;
  sealed_tree tree;
};

TEST_F(DecryptTree, EmptyRoot) {
  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out + run.err, "");
}

// The open in walk_root fails. The line about a symbolic link belongs to the device's walk, so
// here the message goes to stderr and stdout stays empty.
TEST_F(DecryptTree, MissingRoot) {
  std::string missing = dir / "missing";
  captured run = walk_capturing(missing);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.err, "Can't open " + missing + "\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(DecryptTree, DecryptsEveryPayloadFileAtEveryDepth) {
  tree.through_openssl = true;
  for (const char* name :
       {"check", "patch", "bin/tool", "lib/deep/er/data.bin", ".hidden", "...", ".d/.e",
        "a name with spaces", "new\nline", "\xff\xfe-latin", "sub/install", "sub/release-list",
        "sub/sign.sf", "sub/manifest.mf", "install", "manifest.mf"}) {
    // The name "..." must be decrypted like the rest: the walk passes over exact matches of "."
    // and "..", not whatever starts with a dot.
    tree.add(name);
  }
  tree.add(std::string(255, 'n'));
  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out + run.err, "");
  // Outside /mnt/ramdisk/setup, names at the root that look like control files are payload.
  tree.expect_decrypted();
}

TEST_F(DecryptTree, LinksAreSkippedAndNothingIsDecryptedThroughThem) {
  std::string inside = tree.add("inside");
  std::string in_dir = tree.add("dir/file");
  // This second tree lies beside the walked root, so its files can be reached from the walk
  // through the symbolic links alone.
  sealed_tree outside;
  outside.root = dir / "outside";
  std::string outside_file = outside.add("file");
  std::string outside_dir_file = outside.add("dir/file");
  ASSERT_EQ(symlink(inside.c_str(), (tree.root + "/to-inside").c_str()), 0);
  ASSERT_EQ(symlink(outside_file.c_str(), (tree.root + "/to-outside").c_str()), 0);
  ASSERT_EQ(symlink((tree.root + "/dir").c_str(), (tree.root + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside.root + "/dir").c_str(), (tree.root + "/to-outside-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree.root + "/dangling").c_str()), 0);
  // A link to itself and a dangling one make a stat that follows links fail. The walk reads the
  // status of the link itself, so neither prints "Unable to stat file".
  ASSERT_EQ(symlink("loop", (tree.root + "/loop").c_str()), 0);

  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out + run.err, "");
  tree.expect_decrypted();  // each once, under its own path
  outside.expect_decrypted({outside_file, outside_dir_file});
  (void)in_dir;
}

TEST_F(DecryptTree, SpecialFilesAreNotOpened) {
  if (geteuid() != 0)
    GTEST_SKIP() << "making a device node needs root";
  tree.add("regular");
  std::string fifo = tree.root + "/fifo";
  std::string device = tree.root + "/device";
  std::string socket_path = tree.root + "/socket";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
  int sock = bound_socket(socket_path);

  // The count is read before the walk and subtracted afterwards, so opens made while building the
  // tree do not matter.
  int opens = fault_call_count(fault_call::open_call);
  captured run = walk_capturing(tree.root);
  close(sock);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(fault_call_count(fault_call::open_call) - opens, 1)
      << "only the regular file is opened";
  // Directory order is not fixed, so each line is searched for rather than the whole output
  // compared.
  for (const std::string& path : {fifo, device, socket_path}) {
    EXPECT_NE(run.out.find("Not a regular file, skipped " + path + "\n"), std::string::npos)
        << run.out;
  }
  tree.expect_decrypted();
}

TEST_F(DecryptTree, HardLinkedFileIsDecryptedOnce) {
  std::string first = tree.add("a/file");
  make_dirs(tree.root + "/b");
  std::string second = tree.root + "/b/same";
  // The second name raises the link count to 2, which takes decrypt_entry past its shortcut for
  // single-link files and into the inode record. Without that record the second name would run the
  // decryptor over plaintext.
  ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(read_file(first) == tree.plaintexts[first]);
  EXPECT_TRUE(read_file(second) == tree.plaintexts[first]);
  // Whichever name the walk meets second is the one reported.
  bool reported = run.out == "Already decrypted through another link, skipped " + second + "\n" ||
                  run.out == "Already decrypted through another link, skipped " + first + "\n";
  EXPECT_TRUE(reported) << run.out;
}

TEST_F(DecryptTree, FailuresDoNotStopTheWalk) {
  for (int i = 0; i < 4; ++i)
    tree.add("dir" + std::to_string(i) + "/file");
  // The occurrence counts calls from 1. For fdopendir, 1 would be the root and make the walk
  // return -1, so 2 is used to hit the first subdirectory. DIR stands for whichever directory the
  // fault met, as the order is not fixed.
  struct walk_fault {
    fault_call call;
    int occurrence;
    int error;
    std::string expected_out;
    std::string expected_err;
  } cases[] = {
      // The root is opened by path; the first openat is one of the subdirectories.
      {fault_call::openat_call, 1, EACCES, "", "Can't open DIR\n"},
      {fault_call::fdopendir_call, 2, ENOMEM, "", "Can't open DIR\n"},
      {fault_call::fstatat_call, 1, ENOENT, "Unable to stat file: DIR\n", ""},
  };
  for (const walk_fault& c : cases) {
    SCOPED_TRACE(fault_call_name(c.call));
    // The previous case left its files decrypted, so the tree and the remembered plaintexts are
    // both rebuilt.
    tree.plaintexts.clear();
    remove_tree(tree.root);
    make_dirs(tree.root);
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i)
      files.push_back(tree.add("dir" + std::to_string(i) + "/file"));
    // The fault is armed after the tree is built and cleared before the files are read back, so it
    // can hit nothing but the walk.
    inject_fault(c.call, c.occurrence, c.error);
    captured run = walk_capturing(tree.root);
    clear_faults();
    EXPECT_EQ(run.result, 0);
    // Exactly one directory was left alone; the others were decrypted.
    std::vector<std::string> sealed;
    for (const std::string& file : files) {
      if (read_file(file) != tree.plaintexts[file])
        sealed.push_back(file);
    }
    // Must be an ASSERT, since the next line reads the first element.
    ASSERT_EQ(sealed.size(), 1u);
    std::string skipped_dir = sealed[0].substr(0, sealed[0].rfind('/'));
    std::string out = c.expected_out, err = c.expected_err;
    for (std::string* text : {&out, &err}) {
      if (size_t at = text->find("DIR"); at != std::string::npos)
        text->replace(at, 3, skipped_dir);
    }
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    tree.expect_decrypted(sealed);
  }
}

// The walk ignores what became of a single file, so its result tells nothing about failures; they
// show in the output. The files are written directly, not through add, because they have no sealed
// form.
TEST_F(DecryptTree, EveryFileFailingStillGivesZero) {
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    std::string path = tree.root + "/plain" + std::to_string(i);
    write_file(path, "not encrypted " + std::to_string(i));
    files.push_back(path);
  }
  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(read_file(files[static_cast<size_t>(i)]), "not encrypted " + std::to_string(i));
    EXPECT_NE(run.out.find("Decrypt fail " + files[static_cast<size_t>(i)]), std::string::npos);
  }
}

TEST_F(DecryptTree, PathsPastTheBufferAreSkipped) {
  // Four nested levels of 200 characters, then one name that fills the 1023 characters of the
  // path buffer exactly and one that is a character too long.
  std::string relative;
  for (int level = 0; level < 4; ++level) {
    relative += std::string(200, static_cast<char>('a' + level)) + "/";
    tree.add(relative + "f");
  }
  std::string deep_dir = tree.root + "/" + relative.substr(0, relative.size() - 1);
  // Keeps the subtractions below from wrapping around: a directory of 999 characters still leaves
  // 23 for the fitting name.
  ASSERT_LT(deep_dir.size(), 1000u);
  // With a directory of 834 characters, the name gets 188, and 834 + 1 + 188 makes 1023. The name
  // of x below gets 189 and reaches 1024, which the walk refuses.
  std::string fitting = tree.add(relative + std::string(1023 - deep_dir.size() - 1, 'y'));
  ASSERT_EQ(fitting.size(), 1023u);
  std::string name(1024 - deep_dir.size() - 1, 'x');
  std::string too_long = deep_dir + "/" + name;
  write_file(too_long, "left alone");
  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "Path too long, skipped " + name + " in " + deep_dir + "\n");
  EXPECT_EQ(read_file(too_long), "left alone");
  tree.expect_decrypted();
}

TEST_F(DecryptTree, DeepAndBroadTrees) {
  std::string relative;
  for (int level = 0; level < 200; ++level)
    relative += "d/";
  // The walk keeps a directory stream open at each level it is in, so at the bottom 201 are open
  // at once, the root's included.
  tree.add(relative + "bottom");
  for (int i = 0; i < 10000; ++i)
    tree.add("wide/f" + std::to_string(i), "file " + std::to_string(i));
  captured run = walk_capturing(tree.root);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out + run.err, "");
  tree.expect_decrypted();
}

// At the device's own root, the four control files are left as they are.
class SandboxedTree : public DecryptTree {
 protected:
  // Replaces the base SetUp rather than extending it: the root must be the fixed path, since the
  // same names below a temporary directory are plain payload.
  void SetUp() override {
    SKIP_OUTSIDE_SANDBOX();
    remove_tree(setup_root_path);
    tree.root = setup_root_path;
    make_dirs(tree.root);
  }
  void TearDown() override {
    remove_tree(setup_root_path);
    DecryptTree::TearDown();
  }
};

TEST_F(SandboxedTree, ControlFilesStayAtTheRootOnly) {
  std::vector<std::string> controls;
  for (int i = 0; i < control_file_count; ++i) {
    if (i == 1)
      continue;
    // Index 1 is left out of this loop because that name is created below as a directory.
    controls.push_back(tree.add(control_file_name(i)));
  }
  // A control-file path that is a directory is not walked.
  controls.push_back(tree.add(std::string(control_file_name(1)) + "/inside"));
  for (int i = 0; i < control_file_count; ++i)
    tree.add(std::string("sub/") + control_file_name(i));
  tree.add("check");

  // Counts directory streams: the root and sub make 2, and entering the control directory would
  // make it 3.
  int streams = fault_call_count(fault_call::fdopendir_call);
  captured run = walk_capturing(setup_root_path);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out + run.err, "");
  tree.expect_decrypted(controls);
  // Not even opened: a build that checks no packages reads only the root and sub.
  EXPECT_EQ(fault_call_count(fault_call::fdopendir_call) - streams, 2);
}

TEST_F(SandboxedTree, TrailingSlashMatchesNoControlFile) {
  for (int i = 0; i < control_file_count; ++i)
    tree.add(control_file_name(i));
  // The walk joins root and name with its own slash, so the paths get a double slash and no longer
  // equal a control file's path. The files are then decrypted as payload.
  captured run = walk_capturing(std::string(setup_root_path) + "/");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out + run.err, "");
  tree.expect_decrypted();
}

// The device's walk notes in the run each hand-over script it decrypted, under whichever name
// it met the file; a script it could not decrypt stays refused.
TEST_F(SandboxedTree, TheWalkNotesTheScriptsItDecryptsInTheRun) {
  const std::string check = handover_check_path;
  const std::string patch = handover_patch_path;
  struct script_case {
    const char* name;
    std::function<void()> make_patch;
    std::string refusals;
  } cases[] = {
      {"plain text", [&] { write_file(patch, "#!/bin/sh\nexit 0\n", 0755); },
       "Hand-over refused: " + patch + " (not decrypted in this run)\n"},
      {"a second name of the decrypted check",
       [&] { ASSERT_EQ(link(check.c_str(), patch.c_str()), 0); }, ""},
      {"a link to a decrypted file",
       [&] {
         tree.add("bin/real-patch");
         ASSERT_EQ(symlink("bin/real-patch", patch.c_str()), 0);
       },
       ""},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(setup_root_path);
    make_dirs(setup_root_path);
    tree.plaintexts.clear();
    // Comes before make_patch, because the hard-link case needs the check script to exist.
    tree.add("check", "#!/bin/sh\nexit 0\n");
    c.make_patch();
    struct stat ramdisk;
    ASSERT_EQ(stat(ramdisk_path, &ramdisk), 0);
    unseal_run run;
    // The device's walk refuses a root whose filesystem differs from this one, and unlike
    // decrypt_tree it does not fill in the keys, so both are set before it starts.
    run.device = ramdisk.st_dev;
    run.keys = {key_slot, iv_slot};
    // Prepares the script record before the walk, which adds to it as files are decrypted.
    expect_handover_scripts(&run.scripts);
    captured walk = capture_output([&] { return decrypt_tree_on(setup_root_path, &run); });
    EXPECT_EQ(walk.result, 0) << walk.out << walk.err;
    tree.expect_decrypted();
    // Captured apart from the walk, so the refusal text can be compared exactly.
    captured checked = capture_output([&] { return check_handover_scripts(run.scripts); });
    EXPECT_EQ(checked.result, c.refusals.empty() ? 0 : -1);
    EXPECT_EQ(checked.out, c.refusals);
  }
}

}  // namespace
