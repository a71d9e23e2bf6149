// The plain package fw-seal's command tests seal: one of each kind of entry a setup tree holds,
// the key it is sealed under, and the command lines that seal and verify it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"

// Payload at several depths, control files, a link, a FIFO, a device node, a hard-linked pair,
// a set-user-ID helper with a file capability and an attribute, and an image.
struct plain_package {
  temp_dir work;
  plain_tree tree{work / "package"};
  std::string root = tree.root;
  std::string setup = tree.setup();
  std::string image = tree.image();
  std::string key = work / "key";
  std::string sealed = work / "sealed";
  std::vector<std::string> payload = {"check",   "patch", "bin/tool", "lib/a/b/c/deep.so",
                                      ".hidden", "empty", "blocks32", "hard-a"};
  std::vector<std::string> untouched = {"install", "release-list", "sign.sf", "manifest.mf"};
  std::map<std::string, std::string>& plaintexts = tree.plaintexts;  // relative to the root

  plain_package();

  // seal --output into `sealed`, under `key_file`.
  std::vector<std::string> seal_output(const std::string& key_file) const;
  // seal --in-place, under `key` or `key_file`.
  std::vector<std::string> seal_in_place() const { return seal_in_place(key); }
  std::vector<std::string> seal_in_place(const std::string& key_file) const;
  // verify of the package at `root_dir`, under `key` or `under`.
  std::vector<std::string> verify(const std::string& root_dir, const std::string& under = "") const;
  // Names with a blank, a tab, a backslash and a newline, added to the payload.
  void add_odd_names();
  // Each payload file, sealed exactly once under the key: its decryption is the plaintext.
  void expect_sealed_once(const std::string& root_dir) const;
};
