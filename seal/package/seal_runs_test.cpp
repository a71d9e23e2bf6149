// fw-seal runs that meet: two on one tree or beside one image, and another process changing a
// package while fw-seal writes it. A run paused at a precise call (UNSEAL_TEST_PAUSE) stands in
// for bad timing, so every case is deterministic.
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"

namespace {

// A fw-seal run started with a plan that pauses it, and its end.
struct paused_run {
  std::string gate;
  std::string out;
  std::string err;
  int pid = -1;

  paused_run(const temp_dir& work, const std::string& name, const std::vector<std::string>& args,
             const std::string& pause)
      : gate(work / (name + ".gate")), out(work / (name + ".out")), err(work / (name + ".err")) {
    process_options options;
    options.environment = {"UNSEAL_TEST_PAUSE=" + pause + ":" + gate};
    pid = start_process(fw_seal_faults_command(args), out, err, options);
  }
  bool reached() const { return wait_for_gate(gate); }
  process_result finish() {
    open_gate(gate);
    process_result result;
    result.status = wait_for_process(pid);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }
};

// Paths that match `pattern`.
std::vector<std::string> matching(const std::string& pattern) {
  glob_t found = {};
  std::vector<std::string> paths;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i)
      paths.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return paths;
}

plain_tree package_in(const std::string& root, const std::string& image = "") {
  plain_tree tree(root);
  tree.add_scripts("exit 0\n", "exit 0\n");
  tree.add_file("bin/tool", random_bytes(20000));
  tree.add_file("lib/data", random_bytes(3000));
  if (image.empty()) {
    tree.set_image(random_bytes(40000));
  } else {
    write_file(image, random_bytes(40000));
    tree.plaintexts["flash.bin"] = read_file(image);
  }
  return tree;
}

// Each of the tree's files decrypts to its plaintext: sealed exactly once, nothing lost.
void expect_sealed_once(const plain_tree& tree, const std::string& setup,
                        const std::string& image) {
  for (const auto& [relative, plaintext] : tree.plaintexts) {
    std::string content =
        relative == "flash.bin" ? read_file(image) : read_file(setup + "/" + relative.substr(6));
    if (relative == "flash.bin")
      content = content.substr(0, content.size() - 8);
    bool ok = false;
    std::string decrypted = evp_decrypt(build_key(), content, &ok);
    EXPECT_TRUE(ok && decrypted == plaintext) << relative << " is not its plaintext sealed once";
  }
}

const std::vector<std::string> trailer = {"--image-trailer", "0102030405060708"};

std::vector<std::string> seal_args(const std::string& mode, const std::string& setup,
                                   const std::string& image, const std::string& output = "") {
  std::vector<std::string> args = {"seal", "--quiet", "--key", build_key_file()};
  args.insert(args.end(), trailer.begin(), trailer.end());
  if (output.empty()) {
    args.push_back(mode);
  } else {
    args.insert(args.end(), {mode, output});
  }
  args.insert(args.end(), {setup, image});
  return args;
}

// Another process changes what fw-seal has written, just before fw-seal writes the manifest:
// the seal fails naming the entry, --output leaves nothing, and --in-place leaves its record
// and no manifest until the fault is mended.
TEST(SealRuns, ASealEndsWithTheJudgmentOfWhatItWrote) {
  const struct {
    const char* name;
    bool in_place;
    void (*change)(const std::string& setup);
    std::string named;
    void (*mend)(const std::string& setup);
  } cases[] = {
      {"a sealed file written again", false,
       [](const std::string& setup) {
         std::string path = setup + "/bin/tool";
         write_file(path, random_bytes(read_file(path).size()));
       },
       "bin/tool: changed since fw-seal wrote it", nullptr},
      {"a set-user-ID bit set", false,
       [](const std::string& setup) { ASSERT_EQ(chmod((setup + "/lib/data").c_str(), 04644), 0); },
       "lib/data: changed since fw-seal wrote it", nullptr},
      {"a FIFO added", false,
       [](const std::string& setup) { ASSERT_EQ(mkfifo((setup + "/lib/fifo").c_str(), 0644), 0); },
       "lib/fifo: not in the manifest", nullptr},
      {"a payload file added in place", true,
       [](const std::string& setup) { write_file(setup + "/lib/added", "added meanwhile\n"); },
       "lib/added: not in the ",
       [](const std::string& setup) { ASSERT_EQ(unlink((setup + "/lib/added").c_str()), 0); }},
      {"a sealed file written again in place", true,
       [](const std::string& setup) {
         std::string path = setup + "/bin/tool";
         write_file(path, random_bytes(read_file(path).size()));
       },
       "bin/tool: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir work;
    plain_tree tree = package_in(work / "plain");
    std::string sealed = work / "sealed";
    std::vector<std::string> args = c.in_place
                                        ? seal_args("--in-place", tree.setup(), tree.image())
                                        : seal_args("--output", tree.setup(), tree.image(), sealed);
    paused_run run(work, "seal", args, "rename:setup/.fw-manifest");
    ASSERT_TRUE(run.reached());
    std::vector<std::string> building = matching(sealed + ".fw-seal-*");
    std::string written_setup = c.in_place ? tree.setup() : building.at(0) + "/setup";
    c.change(written_setup);
    process_result ended = run.finish();
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(ended.err.find(c.named), std::string::npos) << ended.err;
    if (!c.in_place) {
      EXPECT_FALSE(path_exists(sealed)) << "a package that is not what was sealed took the name";
      EXPECT_TRUE(matching(sealed + "*").empty()) << "the work directory was left";
      continue;
    }
    EXPECT_TRUE(path_exists(tree.setup() + "/.fw-seal.journal")) << "the record went";
    EXPECT_FALSE(path_exists(tree.setup() + "/.fw-manifest")) << "the tree looks finished";
    process_result again = fw_seal(args);
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find(c.named), std::string::npos) << "another fault named\n" << again.err;
    if (c.mend == nullptr)
      continue;
    c.mend(tree.setup());
    process_result mended = fw_seal(args);
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(fw_seal({"verify", "--key", build_key_file(), tree.setup(), tree.image()}).status, 0);
    expect_sealed_once(tree, tree.setup(), tree.image());
  }
}

// Two copies into one OUTDIR at once: the second leaves the first's work directory alone (its
// lock shows a live run), one of them takes the name, and the other says so and leaves nothing.
TEST(SealRuns, ALiveRunsWorkDirectoryIsNotTakenForAStaleOne) {
  temp_dir work;
  plain_tree tree = package_in(work / "plain");
  std::string sealed = work / "sealed";
  std::vector<std::string> args = seal_args("--output", tree.setup(), tree.image(), sealed);
  paused_run first(work, "first", args, "rename:setup/.fw-manifest");
  ASSERT_TRUE(first.reached());
  process_result second = fw_seal(args);
  EXPECT_EQ(second.status, 0) << second.err;
  process_result ended = first.finish();
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_NE(ended.err.find("cannot rename the sealed package to "), std::string::npos)
      << "the first run lost its work directory\n"
      << ended.err;
  EXPECT_EQ(matching(sealed + "*"), std::vector<std::string>{sealed});
  EXPECT_EQ(fw_seal({"verify", "--key", build_key_file(), sealed + "/setup", sealed + "/flash.bin"})
                .status,
            0);
}

// Two signs at once: the second is refused while the first holds the tree, so the signature
// in place is the one whose run said "signed", and one added beside it keeps it. And a manifest
// replaced while the signer runs is not signed.
TEST(SealRuns, ASignatureIsTheOneItsRunReports) {
  temp_dir work;
  std::string first_key = work / "first";
  std::string second_key = work / "second";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", first_key}).status, 0);
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", second_key}).status, 0);
  plain_tree tree = package_in(work / "plain");
  std::string sealed = work / "sealed";
  ASSERT_EQ(fw_seal(seal_args("--output", tree.setup(), tree.image(), sealed)).status, 0);
  std::vector<std::string> package = {sealed + "/setup", sealed + "/flash.bin"};
  auto sign_args = [&](const std::vector<std::string>& how) {
    std::vector<std::string> args = {"sign", "--quiet", "--key", build_key_file()};
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.end(), package.begin(), package.end());
    return args;
  };
  auto verifies_under = [&](const std::string& key) {
    std::vector<std::string> args = {"verify",         "--quiet",       "--key",
                                     build_key_file(), "--signing-key", key + ".pub"};
    args.insert(args.end(), package.begin(), package.end());
    return fw_seal(args).status == 0;
  };
  {
    SCOPED_TRACE("two at once");
    paused_run first(work, "first", sign_args({"--sign", first_key}), "rename:setup/.fw-signature");
    ASSERT_TRUE(first.reached());
    process_result second = fw_seal(sign_args({"--sign", second_key}));
    process_result ended = first.finish();
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("another fw-seal is sealing this tree"), std::string::npos)
        << second.err;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_TRUE(verifies_under(first_key)) << "the run that said signed is not the signature kept";
    EXPECT_TRUE(matching(sealed + "/setup/.fw-seal.*").empty()) << "a temporary was left";
  }
  {
    SCOPED_TRACE("two appending at once");
    paused_run first(work, "append", sign_args({"--append", "--sign", second_key}),
                     "rename:setup/.fw-signature");
    ASSERT_TRUE(first.reached());
    process_result second = fw_seal(sign_args({"--append", "--sign", first_key}));
    process_result ended = first.finish();
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("another fw-seal is sealing this tree"), std::string::npos)
        << second.err;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_TRUE(verifies_under(first_key)) << "the signature kept beside the new one was lost";
    EXPECT_TRUE(verifies_under(second_key)) << "the run that said signed is not in the file";
  }
  {
    SCOPED_TRACE("the manifest replaced while the signer runs");
    temp_dir other_work;
    plain_tree other = package_in(other_work / "plain");
    ASSERT_EQ(
        fw_seal(seal_args("--output", other.setup(), other.image(), other_work / "sealed")).status,
        0);
    std::string swap = "cp " + shell_quote(other_work / "sealed/setup/.fw-manifest") + " " +
                       shell_quote(sealed + "/setup/.fw-manifest") +
                       "; openssl dgst -sha256 -sign " + shell_quote(second_key);
    std::string before = read_file(sealed + "/setup/.fw-signature");
    process_result signed_now =
        fw_seal(sign_args({"--sign-command", swap, "--signing-key", second_key + ".pub"}));
    EXPECT_EQ(signed_now.status, 1) << signed_now.err;
    EXPECT_NE(signed_now.err.find(".fw-manifest: changed while it was signed"), std::string::npos)
        << signed_now.err;
    EXPECT_EQ(read_file(sealed + "/setup/.fw-signature"), before) << "the signature changed";
    EXPECT_TRUE(matching(sealed + "/setup/.fw-seal.*").empty()) << "a temporary was left";
  }
}

// Two in-place runs whose images lie in one directory, one of them resuming an interrupted
// run: neither takes the other's temporary for its own, and no plaintext is lost.
TEST(SealRuns, TwoRunsBesideOneImageDirectoryKeepToTheirOwn) {
  temp_dir work;
  make_dirs(work / "images");
  plain_tree a = package_in(work / "a", work / "images/a.bin");
  plain_tree b = package_in(work / "b", work / "images/b.bin");
  std::vector<std::string> seal_a = seal_args("--in-place", a.setup(), work / "images/a.bin");
  std::vector<std::string> seal_b = seal_args("--in-place", b.setup(), work / "images/b.bin");
  // A is killed with its image sealed beside itself, not yet renamed into place.
  EXPECT_EQ(fw_seal_faulted(seal_a, "UNSEAL_TEST_SIGNAL=rename:images/a.bin:9:before").status,
            128 + 9);
  ASSERT_FALSE(matching(work / "images/.fw-seal.*").empty()) << "A left nothing to clean up";
  // B pauses with its own image sealed beside it; A's re-run cleans up and finishes meanwhile.
  paused_run run_b(work, "b", seal_b, "rename:images/b.bin");
  ASSERT_TRUE(run_b.reached());
  process_result resumed_a = fw_seal(seal_a);
  process_result ended_b = run_b.finish();
  EXPECT_EQ(resumed_a.status, 0) << resumed_a.err;
  EXPECT_EQ(ended_b.status, 0) << ended_b.err;
  for (const plain_tree* tree : {&a, &b}) {
    std::string image = work / (tree == &a ? "images/a.bin" : "images/b.bin");
    EXPECT_EQ(fw_seal({"verify", "--key", build_key_file(), tree->setup(), image}).status, 0);
    expect_sealed_once(*tree, tree->setup(), image);
  }
  EXPECT_TRUE(matching(work / "images/.fw-seal.*").empty()) << "a temporary was left";
}

}  // namespace
