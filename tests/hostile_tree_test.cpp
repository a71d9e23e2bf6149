// Hostile setup trees on the sandboxed device: each run must end without a crash or a hang,
// leave every file either untouched or exactly decrypted, and report what it skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Counts of the regular files that sealing left in the tree, as compare() sorts them after a run.
struct outcome {
  int decrypted = 0;
  int untouched = 0;
  std::vector<std::string> broken;  // neither
};

// A test fills setup() with add(), then calls seal_and_run(), which records the tree before and
// after sealing, and then compare(), which judges the device's copy against both records.
// compare() is meaningless before seal_and_run(), since `plain` and `sealed` are still empty then.
class HostileTree : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }

  std::string setup() const { return root + "/setup"; }
  // `relative` may name directories that do not exist yet; they are made first. Returns the full
  // path.
  std::string add(const std::string& relative, const std::string& content) {
    std::string path = setup() + "/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
    return path;
  }

  // Seals the tree with fw-seal under the build's key (unless `seal_tree` is false: the test
  // sealed it itself) together with an image, then runs fw-unseal -d on it, or `command` when
  // given, on the sandboxed device.
  process_result seal_and_run(const std::vector<std::string>& command = {}, bool seal_tree = true) {
    // Scripts for the hand-over, which -d skips; they are not part of what is compared.
    for (const char* script : {"check", "patch"}) {
      std::string text = "#!/bin/sh\nexit 0\n";
      // With `seal_tree` false fw-seal never sees these scripts, so they are encrypted here like
      // the rest of the tree.
      add(script, seal_tree ? text : evp_encrypt(build_key(), text));
    }
    // Must come before sealing, which works in place. With `seal_tree` false nothing changes the
    // tree in between, so `plain` and `sealed` come out equal.
    plain = tree_snapshot(setup());
    write_file(root + "/flash.bin", "the package image");
    // A tree the test sealed itself must not be sealed twice, so fw-seal gets an empty directory
    // and only the image is left for it to work on.
    std::string tree_to_seal = seal_tree ? setup() : work / "nothing";
    make_dirs(tree_to_seal);
    process_result sealing =
        run_process({fw_seal_path(), "seal", "--quiet", "--in-place", "--allow-unusual-scripts",
                     "--key", build_key_file(), "--image-trailer", "0000000000000000", tree_to_seal,
                     root + "/flash.bin"});
    // Status 1 is accepted as well as 0. A higher one fails the test but still lets the run go on.
    EXPECT_LE(sealing.status, 1) << sealing.out << sealing.err;
    sealed = tree_snapshot(setup());
    for (auto* tree : {&plain, &sealed}) {
      for (const char* name : {".fw-manifest", "check", "patch"})
        tree->erase(name);  // fw-seal's own and the scripts, decrypted with the rest
    }
    sandbox_options options;
    options.package = root;
    options.results = work / "results";
    std::vector<std::string> run = command;
    // A caller's `command` is run as it stands, so it has to pass -d itself.
    if (run.empty()) {
      run = fw_unseal_command();
      run.push_back("-d");
    }
    return run_in_sandbox(options, run);
  }

  outcome compare() {
    std::map<std::string, std::string> after = tree_snapshot(work / "results/ramdisk/setup");
    for (const char* name : {".fw-manifest", "check", "patch"})
      after.erase(name);
    outcome result;
    // Checked before the loop, because looking up a missing path with [] inserts it and would
    // change the sizes.
    EXPECT_EQ(after.size(), plain.size()) << "entries appeared or disappeared";
    for (const auto& [path, description] : sealed) {
      // Each description starts with the file's mode as a decimal number, which stoul reads up to
      // the first non-digit. Directories, links and devices are not counted.
      if (!S_ISREG(static_cast<mode_t>(std::stoul(description))))
        continue;
      // The second condition keeps a file that sealing did not change from counting as decrypted;
      // it falls through to untouched.
      if (after[path] == plain[path] && plain[path] != description) {
        ++result.decrypted;
      } else if (after[path] == description) {
        ++result.untouched;
      } else {
        result.broken.push_back(path);
      }
    }
    // The message is evaluated only on failure, so broken[0] is not read from an empty vector.
    EXPECT_TRUE(result.broken.empty())
        << result.broken.size() << " entries are neither, e.g. " << result.broken[0];
    return result;
  }

  // Declared before `root`, whose initializer uses it.
  temp_dir work{"/dev/shm"};
  std::string root = work / "package";
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> sealed;
};

TEST_F(HostileTree, HundredThousandFiles) {
  for (int dir = 0; dir < 100; ++dir) {
    for (int file = 0; file < 1000; ++file) {
      // Each file's text is unique, e.g. d3/f7 holds "file 3007", so content written to the wrong
      // file would show.
      add("d" + std::to_string(dir) + "/f" + std::to_string(file),
          "file " + std::to_string(dir * 1000 + file));
    }
  }
  process_result run = seal_and_run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  outcome result = compare();
  EXPECT_EQ(result.decrypted, 100000);
}

TEST_F(HostileTree, ChainOfDirectoriesToThePathLimit) {
  // fw-seal refuses such a tree, so it is sealed file by file here.
  std::string relative;
  std::vector<std::string> plaintexts;
  for (int level = 0; level < 100; ++level) {
    relative += "dddddddddd/";
    plaintexts.push_back("level " + std::to_string(level));
    add(relative + "f", evp_encrypt(build_key(), plaintexts.back()));
  }
  // compare() cannot count decrypted files here, as `plain` holds the ciphertext too; the loop
  // below checks each file against its known plaintext instead.
  process_result run = seal_and_run({}, false);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Path too long, skipped "), std::string::npos) << run.out;
  int decrypted = 0;
  int untouched = 0;
  relative.clear();
  for (int level = 0; level < 100; ++level) {
    relative += "dddddddddd/";
    std::string after = read_file(work / "results/ramdisk/setup/" + relative + "f");
    decrypted += after == plaintexts[static_cast<size_t>(level)];
    // Relies on evp_encrypt giving the same bytes again for the same key and text.
    untouched += after == evp_encrypt(build_key(), plaintexts[static_cast<size_t>(level)]);
  }
  // The device path /mnt/ramdisk/setup/ takes 19 characters; 11 per level fit 91 levels.
  EXPECT_EQ(decrypted, 91);
  // The deepest decrypted file has a path of 19 + 91 * 11 + 1 = 1021 characters. One level further
  // it would be 1032, so the last nine stay sealed.
  EXPECT_EQ(untouched, 9);
}

TEST_F(HostileTree, AwkwardNames) {
  // 255 bytes is the longest name Linux file systems commonly take. The others would trip code
  // that splits on lines or spaces, expects UTF-8, or passes names to a shell or an option parser.
  for (const std::string& name :
       {std::string(255, 'n'), std::string("new\nline"), std::string("  spaces  "),
        std::string("\xff\xfe\x80 latin"), std::string("-d"), std::string("*"),
        std::string("$(reboot)"), std::string("..."), std::string(".hidden")}) {
    add(name, "named " + name);
    // Cut to 200 bytes because the "dir " prefix would push the longest name past 255.
    add("dir " + name.substr(0, 200) + "/inner", "inner " + name);
  }
  process_result run = seal_and_run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  // Nine names, each used for one file and for one directory with a file in it.
  EXPECT_EQ(compare().decrypted, 18);
}

TEST_F(HostileTree, LinkLoopsAndHardLinksAcrossDirectories) {
  add("x/a", "one file, three names");
  make_dirs(setup() + "/y");
  make_dirs(setup() + "/z/deeper");
  ASSERT_EQ(link((setup() + "/x/a").c_str(), (setup() + "/y/b").c_str()), 0);
  ASSERT_EQ(link((setup() + "/x/a").c_str(), (setup() + "/z/deeper/c").c_str()), 0);
  // These two links point at each other and never resolve; the next two lead back up into the
  // tree, so a walk that followed them would go round in circles.
  ASSERT_EQ(symlink("loop-b", (setup() + "/loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (setup() + "/loop-b").c_str()), 0);
  ASSERT_EQ(symlink("..", (setup() + "/x/up").c_str()), 0);
  ASSERT_EQ(symlink(".", (setup() + "/self").c_str()), 0);
  add("plain", "an ordinary file");
  process_result run = seal_and_run();
  EXPECT_EQ(run.status, 0);
  int reported = 0;
  // Stepping `at` by one moves the search past the match just found; without it the loop would
  // find the same one forever.
  for (size_t at = 0;
       (at = run.out.find("Already decrypted through another link", at)) != std::string::npos;
       ++at) {
    ++reported;
  }
  // Whichever name is reached first is decrypted, and the other two are reported. Decrypting the
  // shared content again would ruin it.
  EXPECT_EQ(reported, 2) << run.out;
  outcome result = compare();
  EXPECT_EQ(result.decrypted, 4);  // three names of one file, and the plain one
}

TEST_F(HostileTree, SpecialFiles) {
  add("regular", "payload");
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so opening it
  // could hang the run.
  ASSERT_EQ(mkfifo((setup() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mknod((setup() + "/watchdog").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((setup() + "/flash-partition").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  // The socket stays bound and open until the run is over.
  int sock = bound_socket(setup() + "/socket");
  process_result run = seal_and_run();
  close(sock);
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"fifo", "watchdog", "flash-partition", "socket"}) {
    EXPECT_NE(
        run.out.find(std::string("Not a regular file, skipped /mnt/ramdisk/setup/") + name + "\n"),
        std::string::npos)
        << name << " in " << run.out;
  }
  outcome result = compare();
  EXPECT_EQ(result.decrypted, 1);
}

TEST_F(HostileTree, TooFewDescriptorsToOpenDirectories) {
  std::string relative;
  for (int level = 0; level < 20; ++level) {
    relative += "level" + std::to_string(level) + "/";
    add(relative + "f", "level " + std::to_string(level));
  }
  // The last "sh" becomes $0, so "$@" is exactly the fw-unseal command appended below. With a
  // limit of 10, descriptors 0 to 9 are all there are, too few to hold one open for each of the 20
  // nested levels.
  std::vector<std::string> command = {"/bin/sh", "-c", "ulimit -n 10 && exec \"$@\" -d", "sh"};
  std::vector<std::string> unseal = fw_unseal_command();
  command.insert(command.end(), unseal.begin(), unseal.end());
  process_result run = seal_and_run(command);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Can't open /mnt/ramdisk/setup/level0/"), std::string::npos) << run.err;
  outcome result = compare();
  // How deep the walk gets is left open: some files must be decrypted, some left sealed, and
  // compare() checks that none is half done.
  EXPECT_GT(result.decrypted, 0);
  EXPECT_GT(result.untouched, 0);
}

TEST_F(HostileTree, EveryFileUnderAWrongKey) {
  // Without authentication, one wrong-key file in 256 still ends in valid padding and is
  // decrypted to garbage; the files here are made so that none does.
  for (int i = 0; i < 20; ++i) {
    add("dir" + std::to_string(i % 3) + "/f" + std::to_string(i),
        ciphertext_rejected_by(build_key(), random_bytes(100 + static_cast<size_t>(i))));
  }
  process_result run = seal_and_run({}, false);
  EXPECT_EQ(run.status, 0);
  outcome result = compare();
  // `plain` equals `sealed` here, so this says that all 20 files kept their bytes although
  // decryption failed.
  EXPECT_EQ(result.untouched, 20);
  EXPECT_NE(run.err.find("bad decrypt"), std::string::npos) << run.err;
}

TEST_F(HostileTree, SparseFileOfTwoGibibytes) {
  add("small", "beside the huge one");
  // The huge file is made on the device, after both snapshots, so it is never sealed; it is
  // removed again or compare() would find an extra entry. The status is saved first, so that stat
  // and rm don't replace it.
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "truncate -s 2G /mnt/ramdisk/setup/huge && \"$@\" -d; status=$?; "
      "stat -c '%s %b' /mnt/ramdisk/setup/huge >/mnt/ramdisk/huge.stat; "
      "rm -f /mnt/ramdisk/setup/huge; exit $status",
      "sh"};
  std::vector<std::string> unseal = fw_unseal_command();
  command.insert(command.end(), unseal.begin(), unseal.end());
  process_result run = seal_and_run(command);
  EXPECT_EQ(run.status, 0);
  // 2 GiB is 2^31 bytes, exactly one over the limit.
  EXPECT_EQ(run.out,
            "File too large /mnt/ramdisk/setup/huge (2147483648 bytes, the limit is 2147483647)\n");
  // Full size and no allocated blocks: the file is still sparse, so nothing was written into it.
  EXPECT_EQ(read_file(work / "results/ramdisk/huge.stat"), "2147483648 0\n");
  EXPECT_EQ(compare().decrypted, 1);
}

}  // namespace
