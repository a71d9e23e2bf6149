/*
 * Builds one package on disk and keeps the plaintext of its payload, keyed by path relative to the
 * root, so that a test can compare what sealing made of it. The constructor fills the tree and
 * generates the key. The command-line methods only return arguments, which the caller has to run,
 * and expect_sealed_once decrypts a result against the recorded plaintexts.
 */
#include "tests/support/plain_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "seal/io/key_pair.h"

plain_package::plain_package() {
  for (const std::string& name : payload) {
    // Sizes cover the padding cases: "blocks32" is two whole AES blocks and so gains a full block
    // of padding, while "bin/tool", 8 characters long, gets 100 + 8 * 999 = 8092 bytes, which is
    // no multiple of 16.
    std::string content = name == "empty"      ? ""
                          : name == "blocks32" ? random_bytes(32)
                          : name == "check"    ? "#!/bin/sh\necho check ok\n"
                          : name == "patch"    ? "#!/bin/sh\necho patch ok\n"
                                               : random_bytes(100 + name.size() * 999);
    tree.add_file(name, content, name == "check" || name == "patch" ? 0755 : 0640);
  }
  for (const std::string& name : untouched)
    tree.add_kept_file(name, "control " + name + "\n");
  make_dirs(setup + "/sub");
  // hard-a must exist by now. The second name does not pass through add_file, so its plaintext is
  // recorded by hand.
  link((setup + "/hard-a").c_str(), (setup + "/sub/hard-b").c_str());
  plaintexts["setup/sub/hard-b"] = plaintexts["setup/hard-a"];
  symlink("check", (setup + "/link").c_str());
  mkfifo((setup + "/fifo").c_str(), 0644);
  mknod((setup + "/null-device").c_str(), S_IFCHR | 0600, makedev(1, 3));
  tree.add_file("bin/helper", "#!/bin/sh\necho helper\n", 04755);
  std::string capability = file_capability(10);  // CAP_NET_BIND_SERVICE
  // Set after the content, since Linux drops a file's capability when the file is written.
  lsetxattr((setup + "/bin/helper").c_str(), "security.capability", capability.data(),
            capability.size(), 0);
  lsetxattr((setup + "/bin/helper").c_str(), "user.origin", "release-7", 9, 0);
  tree.set_image(random_bytes(300000));
  EXPECT_EQ(fw_seal({"keygen", "-o", key}).status, 0);
}

std::vector<std::string> plain_package::seal_output(const std::string& key_file) const {
  return {"seal",     "--quiet", "--key", key_file, "--image-trailer", "0102030405060708",
          "--output", sealed,    setup,   image};
}

std::vector<std::string> plain_package::seal_in_place(const std::string& key_file) const {
  return {"seal", "--quiet", "--in-place", "--key", key_file, "--image-trailer", "0102030405060708",
          setup,  image};
}

std::vector<std::string> plain_package::verify(const std::string& root_dir,
                                               const std::string& under) const {
  return {"verify", "--key", under.empty() ? key : under, root_dir + "/setup",
          root_dir + "/flash.bin"};
}

void plain_package::add_odd_names() {
  for (const std::string name : {"a b.txt", "tab\there", "back\\slash", "new\nline"}) {
    write_file(setup + "/" + name, "named " + name);
    plaintexts["setup/" + name] = "named " + name;
  }
}

void plain_package::expect_sealed_once(const std::string& root_dir) const {
  key_pair pair = read_test_key(key);
  for (const auto& [relative, plaintext] : plaintexts) {
    std::string content = read_file(root_dir + "/" + relative);
    // The trailer of 16 hex digits is 8 bytes that are not ciphertext; left on, they would break
    // the block length.
    if (relative == "flash.bin")
      content = content.substr(0, content.size() - 8);
    bool ok = false;
    std::string decrypted = evp_decrypt(pair, content, &ok);
    // A file sealed twice can still decrypt without error, but to the inner ciphertext, so the
    // comparison is needed as well as `ok`.
    EXPECT_TRUE(ok && decrypted == plaintext) << relative << " is not sealed exactly once";
  }
}
