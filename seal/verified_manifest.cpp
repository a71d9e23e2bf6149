/*
 * Decrypts a package's manifest, parses it, and then tells entry by entry whether the package
 * agrees with it. read_verified_manifest has to succeed before entry_problem is called, because it
 * fills the parsed records and sizes the met flags that entry_problem indexes. Those flags are the
 * state shared between calls: a record whose flag is still false after all entries were compared
 * was answered by none. open_package_manifest wraps the read for callers that want the reason
 * reported rather than returned.
 */
#include "seal/verified_manifest.h"

#include "seal/file_io.h"
#include "seal/hex_text.h"
#include "seal/shown_name.h"
#include "seal/streams.h"
#include "seal/tree_manifest.h"

std::string entry_problem(verified_manifest* manifest, const std::string& name,
                          const manifest_entry& described, const std::string& path) {
  const manifest_record* record = find_manifest_record(manifest->parsed, name.c_str());
  if (record == nullptr)
    return "not in the manifest (added after sealing?)";
  // The record found lies in the parsed.records array, so the pointer difference is its position
  // there and also its slot in met.
  size_t index = static_cast<size_t>(record - manifest->parsed.records);
  if (manifest->met[index])
    return "met twice";
  // Set before the comparison, so an entry that differs still counts as met, and a second one of
  // that name is caught.
  manifest->met[index] = true;
  unsigned char sha256[sha256_bytes];
  observed_entry found = observed_from(described, sha256);
  char scratch[96];
  const char* why = entry_mismatch(*record, found, scratch, sizeof scratch);
  if (why == nullptr && manifest->parsed.info.all_xattrs)
    why = xattrs_mismatch(*record, path.c_str());
  if (why == nullptr)
    return "";
  std::string reason = why;
  std::string recorded_digest =
      record->has_digest ? hex_text(record->sha256, sha256_bytes) : std::string();
  // Two entries of different kinds get no size or digest detail, as the difference in kind is
  // reason enough.
  bool content_differs = record->has_digest && record->kind == found.kind &&
                         (found.size != record->size || described.sha256_hex != recorded_digest);
  if (content_differs) {
    // Say what differs: the size, or else the digest.
    reason +=
        found.size != record->size
            ? " (" + std::to_string(found.size) + " bytes, the manifest says " +
                  std::to_string(record->size) + ")"
            : " (SHA-256 " + described.sha256_hex + ", the manifest says " + recorded_digest + ")";
  }
  return reason;
}

int read_verified_manifest(const package_listing& listing, const key_pair& key,
                           verified_manifest* out, std::string* problem) {
  *problem = open_text(listing.setup_dir + "/" + manifest_file_name, key, largest_sealed_manifest,
                       &out->text);
  if (!problem->empty())
    return -1;
  out->parsed_text = out->text;
  void* records = nullptr;
  manifest_problem parse_problem;
  int result = parse_manifest_text(out->parsed_text.data(), out->parsed_text.size(), &out->parsed,
                                   &records, &parse_problem);
  // Taken over before the result is looked at, so records from a failed parse are released too.
  out->records.reset(records);
  if (result != 0) {
    // Under another key one manifest in 256 still ends in valid padding: then it is garbage.
    *problem = (parse_problem.line == 0
                    ? std::string(parse_problem.what)
                    : "line " + std::to_string(parse_problem.line) + ": " + parse_problem.what) +
               "; not a manifest under this key (fingerprint " + key_fingerprint(key) +
               "): another key, damaged or not sealed";
    return -1;
  }
  out->met.assign(out->parsed.count, false);
  return 0;
}

// The manifest of a package that must have one, for sign and inspect: 0, or -1 after a message.
int open_package_manifest(const package_listing& listing, const key_pair& key,
                          verified_manifest* out) {
  std::string path = listing.setup_dir + "/" + manifest_file_name;
  if (!listing.has_manifest && !listing.problems.empty()) {
    // What kept the listing from finding one: not a directory, say.
    for (const std::string& listed : listing.problems)
      report(listed);
    return -1;
  }
  std::string problem =
      listing.has_manifest ? "" : "missing; the package was not sealed by fw-seal";
  // A missing manifest has filled problem already, so nothing is decrypted then; a failed read
  // fills it for the report below.
  if (problem.empty() && read_verified_manifest(listing, key, out, &problem) == 0)
    return 0;
  report(shown_name(path) + ": " + problem);
  return -1;
}
