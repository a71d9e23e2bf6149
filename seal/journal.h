// The record of an in-place run (setup/.fw-seal.journal): what every file held before it was
// sealed, and which files are sealed, so that a re-run of the same command can finish the job.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct journal_file {
  int64_t size = 0;
  std::string sha256_hex;          // of the plaintext
  std::vector<std::string> names;  // as in the manifest; the first is the one sealed
};

struct journal {
  bool ready = false;  // written in full: sealing may have begun
  std::string key;     // the fingerprint of the key it seals under; "" in version 1
  std::string trailer;
  std::string tag;  // the run's temporaries (temporary_names.h); "" before version 3
  std::vector<journal_file> files;
  std::set<size_t> sealed;  // indexes into `files`
};

// Everything up to and without the line "ready".
std::string journal_text(const journal& record);
// Returns "" and fills `out`, or why the text is no record of fw-seal's ("damaged at line N").
// It never trusts a number or a name it has not checked, and never throws. A last line cut
// short by an interruption is ignored.
std::string parse_journal(const std::string& text, journal* out);
