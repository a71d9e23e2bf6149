// The one builder of test packages: a plain tree for fw-seal to seal, or a package encrypted
// on the host (openssl enc or the library) for end-to-end runs in the sandboxed device.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// A plain package at `root`: ROOT/setup and, once set, ROOT/flash.bin. Every payload file and
// the image are recorded by their name relative to ROOT ("setup/bin/tool", "flash.bin").
struct plain_tree {
  std::string root;
  std::map<std::string, std::string> plaintexts;

  explicit plain_tree(const std::string& root_dir) : root(root_dir) { make_dirs(root + "/setup"); }
  std::string setup() const { return root + "/setup"; }
  std::string image() const { return root + "/flash.bin"; }

  // A payload file of the setup tree; its directories are made as needed.
  void add_file(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    std::string path = setup() + "/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content, mode);
    chmod(path.c_str(), mode);  // the set-user-ID bits survive the umask
    plaintexts["setup/" + relative] = content;
  }
  // A file the device leaves as it is (a control file): not recorded.
  void add_kept_file(const std::string& relative, const std::string& content) {
    std::string path = setup() + "/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
  }
  // check and patch as /bin/sh scripts with these bodies.
  void add_scripts(const std::string& check_body, const std::string& patch_body) {
    add_file("check", "#!/bin/sh\n" + check_body, 0755);
    add_file("patch", "#!/bin/sh\n" + patch_body, 0755);
  }
  void set_image(const std::string& content) {
    write_file(image(), content);
    plaintexts["flash.bin"] = content;
  }
  // fw-seal seal --output OUTDIR with `options` (--key and the rest) on this tree.
  std::vector<std::string> seal_output(const std::vector<std::string>& options,
                                       const std::string& outdir) const {
    std::vector<std::string> argv = {"seal"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--output", outdir, setup()});
    if (plaintexts.count("flash.bin") != 0)
      argv.push_back(image());
    return argv;
  }
};

struct test_package {
  temp_dir work;
  std::string root = work / "package";  // becomes /mnt/ramdisk
  std::string results = work / "results";
  std::map<std::string, std::string> plaintexts;  // payload, relative to the setup tree

  test_package() { make_dirs(root + "/setup"); }

  // A sealed payload file of the setup tree; openssl enc or the library encrypts it.
  void add_payload(const std::string& relative, const std::string& plaintext, mode_t mode = 0644,
                   bool through_openssl = true) {
    std::string path = root + "/setup/" + relative;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path,
               through_openssl ? openssl_encrypt(build_key(), plaintext)
                               : evp_encrypt(build_key(), plaintext),
               mode);
    plaintexts[relative] = plaintext;
  }
  void add_script(const std::string& name, const std::string& body) {
    add_payload(name, "#!/bin/sh\n" + body, 0755);
  }
  // The usual check and patch scripts: they say that they ran and what their input is.
  void add_standard_scripts(int check_status = 0) {
    add_script("check",
               "echo \"check: running\"\n"
               "readlink /proc/self/fd/0 >/mnt/ramdisk/check.stdin\n"
               "exit " +
                   std::to_string(check_status) + "\n");
    add_script("patch", "echo \"patch: running\"\ntouch /mnt/ramdisk/patch.ran\n");
  }
  void set_image(const std::string& plaintext, const std::string& trailer) {
    write_file(root + "/flash.bin", evp_encrypt(build_key(), plaintext) + trailer);
  }
  std::string result(const std::string& relative) const {
    return read_file(results + "/ramdisk/" + relative);
  }
  bool result_exists(const std::string& relative) const {
    return path_exists(results + "/ramdisk/" + relative);
  }
  std::string calls() const { return read_file(results + "/calls.log"); }
};
