// A whole format-2 manifest of every kind of entry, and its parse, for the tests of the
// manifest library.
#pragma once

#include <stdlib.h>

#include <string>

#include "manifest/manifest_format.h"

// 64 hex digits, the written length of a SHA-256.
inline const std::string digest_a(64, 'a');
inline const std::string digest_b(64, 'b');

// Tests replace phrases of this text, such as "all-xattrs no", so those must stay findable.
inline const std::string header =
    "# fw-seal manifest 2\n"
    "# fw-seal-version 0.2.0\n"
    "# sealing-key 0123456789abcdef\n"
    "# security-version 3\n"
    "# compatible cam-a\n"
    "# compatible cam-b\n"
    "# release 1.4.2\n"
    "# image-trailer yes\n"
    "# image yes\n"
    "# all-xattrs no\n";
// Sorted by unescaped name, as the parser demands. The C++ literal doubles the backslashes once
// more: the manifest itself reads bin\\odd\nname.
inline const std::string entries =
    "# entry payload 0644 0 0 300 - - flash.bin\n"
    "# entry dir 0755 0 0 - - - setup\n"
    "# entry payload 4755 0 0 17 01000002 - setup/bin\\\\odd\\nname\n"
    "# entry link 0777 0 0 2e2e2f78 - - setup/link\n"
    "# entry char 0600 0 0 1:3 - - setup/null\n"
    "# entry plain 0644 1000 100 5 - - setup/release-list\n";
// One line for each payload or plain entry, in entry order; the escaped name needs the backslash
// in front.
inline const std::string digests = digest_a + "  flash.bin\n" + "\\" + digest_b +
                                   "  setup/bin\\\\odd\\nname\n" + digest_a +
                                   "  setup/release-list\n";

// Has to stay in place once parsed, since its destructor frees the storage.
struct parse_result {
  int status;
  parsed_manifest manifest;
  manifest_problem problem;
  std::string text;  // the records point into it
  void* storage = nullptr;
  ~parse_result() { free(storage); }
};

// Parses a copy, because the parser writes into its text.
inline void parse(const std::string& text, parse_result* out) {
  out->text = text;
  out->status = parse_manifest_text(out->text.data(), out->text.size(), &out->manifest,
                                    &out->storage, &out->problem);
}
