// Builds small encrypted packages on the host for end-to-end runs in the sandboxed device.
#pragma once

#include <map>
#include <string>

#include "tests/support/test_support.h"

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
