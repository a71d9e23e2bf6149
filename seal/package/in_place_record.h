// The record of an in-place run (setup/.fw-seal.journal): what every file held before it was
// sealed, and which files are sealed, so that a re-run of the same command can finish the job.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct recorded_file {
  int64_t size = 0;
  std::string sha256_hex;          // of the plaintext
  std::vector<std::string> names;  // as in the manifest; the first is the one sealed
};

struct in_place_record {
  bool ready = false;  // written in full: sealing may have begun
  std::string key;     // the fingerprint of the key it seals under; "" in version 1
  std::string trailer;
  std::string tag;  // the run's temporaries (temporary_names.h); "" in version 1
  // The IDs of the keys the run signs with, sorted; none for a run that does not sign (and
  // in version 1, which did not record them).
  std::vector<std::string> signers;
  std::vector<recorded_file> files;
  std::set<size_t> sealed;  // indexes into `files`
};

// Everything up to and without the line "ready".
std::string record_text(const in_place_record& record);
// Fills `out`, or says in `err` why the text is no record of fw-seal's ("damaged at line N").
// It never trusts a number or a name it has not checked, and never throws. A last line cut
// short by an interruption is ignored.
bool parse_record(const std::string& text, in_place_record* out, std::string* err);

// Where the record of the tree at `setup_dir` lies.
std::string record_path(const std::string& setup_dir);
// Writes a new record, its text and then "ready", created new and written out to the disk; a
// record it created and could not finish is removed again.
bool write_new_record(const std::string& setup_dir, const in_place_record& record,
                      std::string* err);
// The record at the top of the tree, read and parsed.
bool read_record(const std::string& setup_dir, in_place_record* out, std::string* err);
// A record of fw-seal 0.1.0 (version 1) becomes one of this version, with a tag for the
// temporaries this run makes, so that a re-run after another interruption knows them: written
// beside and renamed over the old one.
bool upgrade_record(const std::string& setup_dir, in_place_record* record, std::string* err);
