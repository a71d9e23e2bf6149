// fw-seal, run as a command, against fw-unseal on the sandboxed device and against openssl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

process_result fw_seal(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {fw_seal_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// A plain package: payload at several depths, control files, a link, a FIFO, a device node,
// a hard-linked pair, and an image.
struct plain_package {
  temp_dir work;
  std::string root = work / "package";
  std::string setup = root + "/setup";
  std::string image = root + "/flash.bin";
  std::string key = work / "key";
  std::vector<std::string> payload = {"check",   "patch", "bin/tool", "lib/a/b/c/deep.so",
                                      ".hidden", "empty", "blocks32", "hard-a"};
  std::vector<std::string> untouched = {"install", "release-list", "sign.sf", "manifest.mf"};

  plain_package() {
    make_dirs(setup);
    for (const std::string& name : payload) {
      make_dirs((setup + "/" + name).substr(0, (setup + "/" + name).rfind('/')));
      std::string content = name == "empty"      ? ""
                            : name == "blocks32" ? random_bytes(32)
                            : name == "check"    ? "#!/bin/sh\necho check ok\n"
                            : name == "patch"    ? "#!/bin/sh\necho patch ok\n"
                                                 : random_bytes(100 + name.size() * 999);
      write_file(setup + "/" + name, content, name == "check" || name == "patch" ? 0755 : 0640);
    }
    for (const std::string& name : untouched)
      write_file(setup + "/" + name, "control " + name + "\n");
    make_dirs(setup + "/sub");
    link((setup + "/hard-a").c_str(), (setup + "/sub/hard-b").c_str());
    symlink("check", (setup + "/link").c_str());
    mkfifo((setup + "/fifo").c_str(), 0644);
    mknod((setup + "/null-device").c_str(), S_IFCHR | 0600, makedev(1, 3));
    write_file(image, random_bytes(300000));
    EXPECT_EQ(fw_seal({"keygen", "-o", key}).status, 0);
  }
  std::vector<std::string> all_payload() const {
    std::vector<std::string> paths;
    for (const std::string& name : payload)
      paths.push_back(setup + "/" + name);
    paths.push_back(setup + "/sub/hard-b");
    paths.push_back(image);
    return paths;
  }
};

TEST(FwSeal, RoundTripThroughTheDevice) {
  SKIP_WITHOUT_SANDBOX();
  plain_package plain;
  temp_dir copy;
  ASSERT_EQ(run_process({"cp", "-a", plain.root, copy / "original"}).status, 0);
  // fw-unseal decrypts with the build's key.
  std::string key = build_key_file();
  process_result sealed = fw_seal(
      {"seal", "--key", key, "--image-trailer", "0102030405060708", plain.setup, plain.image});
  ASSERT_EQ(sealed.status, 0) << sealed.out << sealed.err;
  EXPECT_EQ(sealed.out.rfind("sealed 9 files (", 0), 0u) << sealed.out;
  EXPECT_NE(sealed.out.find(" 0 failed; left alone: 4 control files, 1 links, 2 special files\n"),
            std::string::npos)
      << sealed.out;
  for (const std::string& path : plain.all_payload()) {
    EXPECT_FALSE(read_file(path) == read_file(copy / "original" + path.substr(plain.root.size())))
        << path << " was not sealed";
  }
  struct stat a, b;
  ASSERT_EQ(stat((plain.setup + "/hard-a").c_str(), &a), 0);
  ASSERT_EQ(stat((plain.setup + "/sub/hard-b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the hard links no longer share the sealed file";

  sandbox_options options;
  options.package = plain.root;
  options.results = copy / "results";
  process_result run = run_in_sandbox(options, fw_unseal_command());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Not a regular file, skipped /mnt/ramdisk/setup/fifo\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("Not a regular file, skipped /mnt/ramdisk/setup/null-device\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("Already decrypted through another link, skipped"), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - 18), "check ok\npatch ok\n") << run.out;
  std::map<std::string, std::string> original = tree_snapshot(copy / "original");
  std::map<std::string, std::string> unsealed = tree_snapshot(copy / "results/ramdisk");
  EXPECT_EQ(original.size(), unsealed.size());
  for (const auto& [path, description] : original) {
    EXPECT_TRUE(unsealed[path] == description) << path << " differs after the round trip";
  }
  struct stat mode;
  ASSERT_EQ(stat((copy / "results/ramdisk/setup/check").c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 07777, 0755u);
}

TEST(FwSeal, SealedFilesDecryptWithOpenssl) {
  plain_package plain;
  std::string original = read_file(plain.setup + "/bin/tool");
  ASSERT_EQ(fw_seal({"seal", "--quiet", "--key", plain.key, plain.setup}).status, 0);
  key_pair pair;
  ASSERT_EQ(read_key_file(plain.key.c_str(), &pair), 0);
  process_result decrypted =
      run_process({"openssl", "enc", "-d", "-aes-256-cbc", "-K", hex(pair.key, 32), "-iv",
                   hex(pair.iv, 16), "-in", plain.setup + "/bin/tool", "-out", plain.work / "out"});
  ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  EXPECT_TRUE(read_file(plain.work / "out") == original);
}

TEST(FwSeal, VerifyAcceptsOpensslAndNamesEveryBadFile) {
  plain_package plain;
  key_pair pair;
  ASSERT_EQ(read_key_file(plain.key.c_str(), &pair), 0);
  temp_dir dir;
  std::string setup = dir / "setup";
  make_dirs(setup);
  openssl_encrypt_file(pair, plain.image, setup + "/good");
  write_file(setup + "/wrong-key", ciphertext_rejected_by(pair, std::string(64, 'w')));
  std::string sealed = evp_encrypt(pair, random_bytes(1000));
  write_file(setup + "/truncated", sealed.substr(0, sealed.size() - 3));
  write_file(setup + "/unencrypted", "plain text\n");
  write_file(setup + "/empty", "");
  std::string before = read_file(setup + "/good");

  process_result result = fw_seal({"verify", "--key", plain.key, setup});
  EXPECT_EQ(result.status, 1);
  for (const std::string& line :
       {"FAIL " + setup +
            "/wrong-key: invalid padding under this key (wrong key, damaged or not sealed)\n",
        "FAIL " + setup + "/truncated: length 1005 is not a positive multiple of 16\n",
        "FAIL " + setup + "/unencrypted: length 11 is not a positive multiple of 16\n",
        "FAIL " + setup + "/empty: empty file\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "in\n" << result.out;
  }
  EXPECT_EQ(result.out.find("good"), std::string::npos);
  EXPECT_NE(result.out.find("verified 5 files, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(", 4 failures\n"), std::string::npos) << result.out;
  EXPECT_TRUE(read_file(setup + "/good") == before) << "verify changed a file";

  remove((setup + "/wrong-key").c_str());
  remove((setup + "/truncated").c_str());
  remove((setup + "/unencrypted").c_str());
  remove((setup + "/empty").c_str());
  EXPECT_EQ(fw_seal({"verify", "--quiet", "--key", plain.key, setup}).status, 0);
}

TEST(FwSeal, RefusesToSealTwiceUnlessForced) {
  plain_package plain;
  ASSERT_EQ(fw_seal({"seal", "--key", plain.key, plain.setup, plain.image}).status, 0);
  std::string once = read_file(plain.setup + "/bin/tool");
  process_result again = fw_seal({"seal", "--key", plain.key, plain.setup, plain.image});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("already looks sealed"), std::string::npos) << again.out;
  EXPECT_TRUE(read_file(plain.setup + "/bin/tool") == once);
  EXPECT_EQ(fw_seal({"seal", "--force", "--key", plain.key, plain.setup, plain.image}).status, 0);
  EXPECT_EQ(read_file(plain.setup + "/bin/tool").size(), once.size() + 16);
}

TEST(FwSeal, ShowsProgressOnlyOnATerminal) {
  plain_package plain;
  // script(1) gives fw-seal a terminal for its standard output and standard error.
  std::string command = shell_quote(fw_seal_path()) + " verify --key " + shell_quote(plain.key) +
                        " " + shell_quote(plain.setup);
  process_result on_terminal = run_process({"script", "-qfec", command, "/dev/null"});
  if (on_terminal.status == 127)
    GTEST_SKIP() << "no script(1) here";
  EXPECT_NE(on_terminal.out.find("\rverifying: 8/8 files"), std::string::npos) << on_terminal.out;
  process_result quiet = run_process({"script", "-qfec", command + " --quiet", "/dev/null"});
  EXPECT_EQ(quiet.out.find("verifying:"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("verified 8 files"), std::string::npos) << quiet.out;
  process_result piped = fw_seal({"verify", "--key", plain.key, plain.setup});
  EXPECT_EQ(piped.err.find("verifying:"), std::string::npos) << piped.err;
}

TEST(FwSeal, KeygenWritesAPrivateKeyAndNeverOverwrites) {
  temp_dir dir;
  std::string key = dir / "new.key";
  process_result made = fw_seal({"keygen", "-o", key});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat status;
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  key_pair pair;
  EXPECT_EQ(read_key_file(key.c_str(), &pair), 0);
  std::string first = read_file(key);
  process_result again = fw_seal({"keygen", "-o", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos);
  EXPECT_EQ(read_file(key), first);
  process_result to_stdout = fw_seal({"keygen"});
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_NE(to_stdout.out, first);
  EXPECT_EQ(to_stdout.out.size(), first.size());
}

TEST(FwSeal, UsageErrors) {
  temp_dir dir;
  std::vector<std::vector<std::string>> cases = {
      {},
      {"unseal"},
      {"seal", dir.path},
      {"seal", "--key", "k"},
      {"seal", "--key", "k", "a", "b", "c"},
      {"seal", "--key", "k", "--image-trailer", "xyz", "a", "b"},
      {"seal", "--key", "k", "--image-trailer", "0011223344556677", "a"},
      {"verify", "--key", "k", "--force", "a"},
      {"keygen", "extra"},
  };
  for (const std::vector<std::string>& args : cases) {
    process_result result = fw_seal(args);
    std::string shown;
    for (const std::string& arg : args)
      shown += arg + " ";
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_NE(result.err.find("usage: fw-seal"), std::string::npos) << shown;
  }
  for (const char* command : {"seal", "verify", "keygen"}) {
    process_result help = fw_seal({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: fw-seal ") + command, 0), 0u);
  }
  EXPECT_EQ(fw_seal({"--help"}).status, 0);
}

TEST(FwSeal, BadInputIsReportedAndHarmsNothing) {
  plain_package plain;
  std::string before = read_file(plain.setup + "/bin/tool");
  std::string bad_key = plain.work / "bad.key";
  write_file(bad_key, "key=0011\niv=00112233445566778899aabbccddeeff\n");
  struct bad_case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"seal", "--key", plain.work / "missing.key", plain.setup},
       "missing.key: cannot read the key file"},
      {{"seal", "--key", bad_key, plain.setup}, bad_key + ":1: malformed key line"},
      {{"seal", "--key", plain.key, plain.work / "no-such-dir"}, "no-such-dir: not a directory"},
      {{"seal", "--key", plain.key, plain.setup, plain.setup + "/bin/tool"},
       "the image lies inside the setup tree"},
      {{"verify", "--key", plain.key, plain.setup, plain.work / "no-image"},
       "the image is not a regular file"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.message);
    process_result result = fw_seal(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE((result.out + result.err).find(c.message), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ((result.out + result.err).find("0011\n"), std::string::npos);
  }
  EXPECT_TRUE(read_file(plain.setup + "/bin/tool") == before);

  // A directory that takes no new file: the file there fails and stays as it was.
  if (run_process({"chattr", "+i", plain.setup + "/bin"}).status != 0)
    return;
  process_result result = fw_seal({"seal", "--key", plain.key, plain.setup});
  run_process({"chattr", "-i", plain.setup + "/bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find(plain.setup + "/bin/tool: cannot create a file beside it"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(read_file(plain.setup + "/bin/tool") == before);
  EXPECT_NE(read_file(plain.setup + "/check"), "#!/bin/sh\necho check ok\n") << "the others go on";
}

TEST(FwSeal, InterruptedSealLeavesWholeFiles) {
  temp_dir dir;
  std::string setup = dir / "setup";
  make_dirs(setup);
  std::vector<std::string> plaintexts;
  for (int i = 0; i < 4; ++i) {
    plaintexts.push_back(random_bytes(40 << 20));
    write_file(setup + "/big" + std::to_string(i), plaintexts.back());
  }
  ASSERT_EQ(fw_seal({"keygen", "-o", dir / "key"}).status, 0);
  key_pair pair;
  ASSERT_EQ(read_key_file((dir / "key").c_str(), &pair), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(fw_seal_path().c_str(), "fw-seal", "seal", "--quiet", "--key", (dir / "key").c_str(),
          setup.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(150 * 1000);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  for (int i = 0; i < 4; ++i) {
    std::string content = read_file(setup + "/big" + std::to_string(i));
    bool plain = content == plaintexts[static_cast<size_t>(i)];
    bool sealed = content.size() == plaintexts[static_cast<size_t>(i)].size() + 16 &&
                  evp_decrypt(pair, content) == plaintexts[static_cast<size_t>(i)];
    EXPECT_TRUE(plain || sealed) << "big" << i << " is half sealed";
  }
  process_result listing = run_process({"ls", "-A", setup});
  EXPECT_EQ(listing.out, "big0\nbig1\nbig2\nbig3\n") << "a temporary file was left behind";
}

}  // namespace
